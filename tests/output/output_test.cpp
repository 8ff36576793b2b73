// Frame buffer outputs: PNG, PGM, raw, numbered names, atomic writing and
// the terminal preview.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <stb_image.h>

#include "tests/common/scratch_dir.h"
#include "sim/output/frame_output.h"

namespace {

namespace fs = std::filesystem;
namespace output = sim::output;
using Bytes = std::vector<std::uint8_t>;

// A scratch folder of this process, removed at the end of the test.
// This program's scratch folders.
struct ScratchDir : testutil::ScratchDir {
    explicit ScratchDir(const std::string& name) : testutil::ScratchDir("output-test", name) {}
};

// Reads the file in binary through istreambuf_iterator, which skips no whitespace, so each byte
// arrives unchanged. A file that cannot be opened gives an empty vector and no error of its own. A
// missing output therefore shows up as a failed comparison in the calling test.
Bytes read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Lists one folder level by bare file name, so a folder counts as one entry and its contents do
// not appear. The sort is needed because directory_iterator promises no order, while the tests
// compare against fixed lists.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> n;
    for (const auto& e : fs::directory_iterator(dir)) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
}

// A frame whose pixel (x, y) has level (x + 3y) mod 16.
Bytes ramp_frame() {
    // 94 lines of 64 bytes, with two 4-bit pixels in a byte.
    Bytes f(6016);
    // The left pixel of each pair goes into the high four bits. At x = 0, y = 1 the levels are 3
    // and 4, so byte 64 becomes 0x34. Neighbouring pixels differ, so swapped halves or a wrong
    // line length would show in the checks.
    for (int y = 0; y < 94; ++y)
        for (int x = 0; x < 128; x += 2)
            f[y * 64 + x / 2] = std::uint8_t(((x + 3 * y) % 16) << 4 | ((x + 1 + 3 * y) % 16));
    return f;
}

TEST(FrameOutput, PngReadsBackAsEightBitGrayLevelTimesSeventeen) {
    const ScratchDir scratch("png");
    const std::string& dir = scratch.path;
    const Bytes frame = ramp_frame();
    // No format is passed, so the .png ending decides.
    output::write_frame(dir + "/f.png", frame);
    int w = 0, h = 0, n = 0;
    // The final 0 asks stb_image to keep the channel count of the file. With one channel, px holds
    // one byte per pixel, which the index y * 128 + x below relies on.
    stbi_uc* px = stbi_load((dir + "/f.png").c_str(), &w, &h, &n, 0);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 128);
    EXPECT_EQ(h, 94);
    EXPECT_EQ(n, 1);
    // 17 is 255 / 15, so level 0 gives 0 and level 15 gives 255 with even steps between. ASSERT
    // stops at the first wrong pixel instead of reporting up to 12032 of them.
    for (int y = 0; y < 94; ++y)
        for (int x = 0; x < 128; ++x) ASSERT_EQ(px[y * 128 + x], ((x + 3 * y) % 16) * 17) << x << "," << y;
    stbi_image_free(px);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"f.png"}) << "no temporary file left";
}

TEST(FrameOutput, PgmIsBinaryP5WithMaxval255) {
    const ScratchDir scratch("pgm");
    const std::string& dir = scratch.path;
    const Bytes frame = ramp_frame();
    output::write_frame(dir + "/f.pgm", frame);
    const Bytes pgm = read_all(dir + "/f.pgm");
    const std::string header = "P5\n128 94\n255\n";
    // This has to be an ASSERT, because the lines below index up to the last pixel and would read
    // past the end of a shorter file.
    ASSERT_EQ(pgm.size(), header.size() + 128 * 94);
    EXPECT_EQ(std::string(pgm.begin(), pgm.begin() + header.size()), header);
    EXPECT_EQ(pgm[header.size() + 0], 0);
    // Pixel (1, 0) has level 1 and comes from the low half of byte 0, which pins the order of the
    // two pixels in a byte.
    EXPECT_EQ(pgm[header.size() + 1], 17);
    EXPECT_EQ(pgm[header.size() + 128 + 0], 3 * 17);      // (0, 1)
    EXPECT_EQ(pgm[header.size() + 93 * 128 + 127], 6 * 17);  // (127, 93): (127 + 279) % 16 = 6
    // The in-memory conversion must give the same bytes as the pixel part of the file, so the two
    // cannot drift apart unnoticed.
    EXPECT_EQ(output::frame_to_gray8(frame), Bytes(pgm.begin() + header.size(), pgm.end()));
}

TEST(FrameOutput, RawIsTheFrameAsItStands) {
    const ScratchDir scratch("raw");
    const std::string& dir = scratch.path;
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(3);
    Bytes frame(6016);
    for (auto& b : frame) b = std::uint8_t(rng());
    output::write_frame(dir + "/f.raw", frame);
    EXPECT_EQ(read_all(dir + "/f.raw"), frame);
    // An explicit format stands in for the extension, so a path ending in .bin can still be
    // written as raw.
    output::write_frame(dir + "/f.bin", frame, output::FrameFormat::Raw);
    EXPECT_EQ(read_all(dir + "/f.bin"), frame);
}

TEST(FrameOutput, FormatByExtension) {
    // The extension is matched without regard to case.
    EXPECT_EQ(output::format_from_path("out/a.PNG"), output::FrameFormat::Png);
    EXPECT_EQ(output::format_from_path("a.pgm"), output::FrameFormat::Pgm);
    EXPECT_EQ(output::format_from_path("a.raw"), output::FrameFormat::Raw);
    // Only the ending of the file name counts: in "dir.png/file" the dot belongs to the folder,
    // and "a.png.tmp" ends in .tmp. An unknown or absent extension is an error, with no fallback
    // to a default format.
    for (const char* bad : {"a.jpg", "a", "dir.png/file", "a.png.tmp"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(output::format_from_path(bad), output::Error);
    }
}

TEST(FrameOutput, ErrorsLeaveNoFileBehind) {
    const ScratchDir scratch("errors");
    const std::string& dir = scratch.path;
    // A frame of the wrong size.
    try {
        // One byte short of a full frame. The message must name the path, the size received and
        // the size expected.
        output::write_frame(dir + "/short.png", Bytes(6015));
        // Reached only if write_frame returns normally; without it a missing exception would pass
        // silently.
        FAIL();
    } catch (const output::Error& e) {
        EXPECT_EQ(std::string(e.what()), dir + "/short.png: frame of 6015 bytes, expected 6016 (94 lines of 64 bytes)");
    }
    // A folder that does not exist, and a "folder" that is a file.
    try {
        output::write_frame(dir + "/missing/f.png", ramp_frame());
        FAIL();
    } catch (const output::Error& e) {
        EXPECT_EQ(std::string(e.what()), dir + "/missing/f.png: cannot create: No such file or directory");
    }
    // The unnamed stream is destroyed at the end of this statement, so the file is closed and in
    // place before the next line uses its name as a folder.
    std::ofstream(dir + "/plain") << "x";
    EXPECT_THROW(output::write_frame(dir + "/plain/f.pgm", ramp_frame()), output::Error);
    // Renaming over a folder fails at the very end: the temporary file goes.
    fs::create_directories(dir + "/taken.raw/inside");
    EXPECT_THROW(output::write_frame(dir + "/taken.raw", ramp_frame()), output::Error);
    // Both entries were made by the test itself. The single listing covers the failures above
    // together: neither a destination nor a temporary file may remain from them.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"plain", "taken.raw"}));
}

TEST(FrameOutput, AtomicFileReplacesOnlyOnCommit) {
    const ScratchDir scratch("atomic");
    const std::string& dir = scratch.path;
    const std::string path = dir + "/out.txt";
    output::write_file_atomic(path, std::string_view("old contents\n"));
    {
        // The inner scope makes the destructor run before the checks that follow it.
        output::AtomicFile f(path);
        f.write(std::string_view("half of the new"));
        EXPECT_EQ(names_in(dir).size(), 2u) << "the temporary file sits beside the destination";
        // destroyed without commit
    }
    // The old text is intact, so the partial write went to the temporary file and never touched
    // the destination.
    EXPECT_EQ(read_all(path), Bytes({'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't', 's', '\n'}));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.txt"});
    output::AtomicFile g(path);
    g.write(std::string_view("new"));
    g.commit();
    EXPECT_EQ(read_all(path), Bytes({'n', 'e', 'w'}));
    // g is still alive here, so the temporary name must be gone as soon as commit returns, without
    // waiting for the destructor.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.txt"});
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::others_read, fs::perms::others_read)
        << "an output is a normal file, not a private temporary one";
}

TEST(FrameOutput, NumberedNames) {
    struct Case {
        const char* pattern;
        unsigned long n;
        const char* want;
    };
    // The width is a minimum: 1234 under %03d keeps its four digits. %4d pads with spaces, and %%
    // stands for one literal percent sign.
    const Case cases[] = {
        {"out/frame-%03d.png", 7, "out/frame-007.png"},  {"out/frame-%03d.png", 1234, "out/frame-1234.png"},
        {"f%d.pgm", 12, "f12.pgm"},                     {"f%4d.raw", 5, "f   5.raw"},
        {"100%%-%02d.png", 3, "100%-03.png"},           {"%d", 0, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_TRUE(output::is_numbered_pattern(c.pattern));
        EXPECT_EQ(output::numbered_path(c.pattern, c.n), c.want);
        EXPECT_EQ(output::numbered_match(c.pattern, c.want), c.n) << "the name back to its number";
    }
    // Names of another width, padding or text are no frame of the pattern.
    for (const auto& [pattern, name] : std::vector<std::pair<const char*, const char*>>{
             {"f-%03d.png", "f-7.png"}, {"f-%d.png", "f-007.png"}, {"f-%d.png", "f-.png"}, {"f-%d.png", "f-1x.png"},
             {"f-%d.png", "f-+1.png"}, {"f-%d.png", "g-1.png"}, {"f-%4d.raw", "f-5.raw"}, {"f-%d.png", "f-1.pngx"},
             {"f-%d.png", "f-99999999999999999999999.png"}}) {
        SCOPED_TRACE(name);
        // A name matches only if it is exactly what the pattern would print for that number.
        // "f-7.png" fails under %03d because 7 prints as 007, and "f-007.png" fails under %d
        // because 7 prints as 7. A number too large to hold gives nullopt and does not wrap round.
        EXPECT_EQ(output::numbered_match(pattern, name), std::nullopt);
    }
    EXPECT_FALSE(output::is_numbered_pattern("out/frame.png"));
    // An escaped percent sign is not a number field, so this name has nowhere to put the frame
    // number.
    EXPECT_FALSE(output::is_numbered_pattern("100%%.png"));
    // A usable pattern has exactly one %d, with at most a zero flag and a moderate width. Missing,
    // repeated, cut-off or other conversions throw, as do the minus flag and a width of 1000.
    for (const char* bad : {"frame.png", "f-%s.png", "f-%d-%d.png", "f-%", "f-%x.png", "f-%-3d.png", "f-%1000d"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(output::numbered_path(bad, 1), output::Error);
    }
}

// ---- preview ---------------------------------------------------------------

// Left half white (15) above row 45 and level 5 from it, right half black (0).
Bytes halves_frame() {
    // Zero-filled, so the right half is already black. Bytes 0 to 31 of a line hold pixels 0 to
    // 63; 0xFF is two pixels of level 15 and 0x55 two of level 5.
    Bytes f(6016, 0);
    for (int y = 0; y < 94; ++y)
        for (int j = 0; j < 32; ++j) f[y * 64 + j] = y < 45 ? 0xFF : 0x55;
    return f;
}

std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> v;
    std::size_t start = 0;
    // Each pass stores the text up to the next newline and moves start just past it. Text after
    // the last newline is not stored, and the check below reports it.
    for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) v.push_back(s.substr(start, nl - start));
    EXPECT_EQ(start, s.size()) << "every line ends with a newline";
    return v;
}

TEST(FramePreview, AsciiRampShowsTheLevels) {
    // With no options the preview is ASCII, 64 columns by 24 lines.
    const auto lines = lines_of(output::preview(halves_frame()));
    ASSERT_EQ(lines.size(), 24u);
    EXPECT_EQ(lines[0], std::string(32, '@') + std::string(32, ' '));
    EXPECT_EQ(lines[23], std::string(32, '-') + std::string(32, ' '));  // level 5 -> step 3 of " .:-=+*#%@"
    const auto small = lines_of(output::preview(halves_frame(), {output::PreviewStyle::Ascii, 8, 4}));
    ASSERT_EQ(small.size(), 4u);
    EXPECT_EQ(small[0], "@@@@    ");
    // A size with no columns is refused, as is a frame that is not 6016 bytes long.
    EXPECT_THROW(output::preview(halves_frame(), {output::PreviewStyle::Ascii, 0, 4}), output::Error);
    EXPECT_THROW(output::preview(Bytes(100)), output::Error);
}

TEST(FramePreview, HalfBlocksCarryTwoPixelRowsPerLine) {
    const std::string tc = output::preview(halves_frame(), {output::PreviewStyle::TrueColor, 64, 24});
    const auto lines = lines_of(tc);
    ASSERT_EQ(lines.size(), 24u);
    // U+2580 fills the upper half of a character cell. The foreground colour therefore paints the
    // upper pixel and the background colour the lower one.
    const std::string white_on_white = "\x1b[38;2;255;255;255m\x1b[48;2;255;255;255m\u2580";
    const std::string black = "\x1b[38;2;0;0;0m\x1b[48;2;0;0;0m\u2580";
    std::string want0;
    for (int i = 0; i < 32; ++i) want0 += white_on_white;
    for (int i = 0; i < 32; ++i) want0 += black;
    // Each line ends with a colour reset, so the background does not run on into the following
    // terminal text.
    EXPECT_EQ(lines[0], want0 + "\x1b[0m");
    // Line 11 shows frame rows 43..44 on top and 45..46 below: white over level 5.
    EXPECT_EQ(lines[11].rfind("\x1b[38;2;255;255;255m\x1b[48;2;85;85;85m\u2580", 0), 0u);
    // rfind with position 0 can match only at the start, so this is a prefix test. Both halves are
    // level 5, and 5 x 17 = 85.
    EXPECT_EQ(lines[12].rfind("\x1b[38;2;85;85;85m\x1b[48;2;85;85;85m\u2580", 0), 0u);
    const std::string c256 = output::preview(halves_frame(), {output::PreviewStyle::Ansi256, 64, 24});
    // 85 is nearest step 8 of the gray ramp (8 + 10 x 8 = 88); white is 231.
    EXPECT_EQ(lines_of(c256)[23].rfind("\x1b[38;5;240m\x1b[48;5;240m\u2580", 0), 0u);
    // White comes from the colour cube, whose last entry is 16 + 36 x 5 + 6 x 5 + 5 = 231; the
    // gray ramp stops at 238 and has no pure white.
    EXPECT_EQ(lines_of(c256)[0].rfind("\x1b[38;5;231m\x1b[48;5;231m\u2580", 0), 0u);
}

}  // namespace
