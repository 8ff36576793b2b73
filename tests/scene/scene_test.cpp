// Scenes: pictures and raw streams into 5:6:5 bytes, the built-in patterns
// through the firmware's own gray conversion, and the reference frame.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include "sim/scene/expected_frame.h"
#include "sim/scene/scene.h"

namespace {

namespace scene = sim::scene;
using Bytes = std::vector<std::uint8_t>;

// Files of this process, in a folder removed when the tests end.
std::string temp_path(const std::string& name) {
    static const struct Dir {
        std::string path = ::testing::TempDir() + "/scene-test-" + std::to_string(::getpid());
        Dir() { std::filesystem::create_directories(path); }
        ~Dir() { std::filesystem::remove_all(path); }
    } dir;
    return dir.path + "/" + name;
}

void write_bytes(const std::string& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

void sink(void* ctx, void* data, int size) {
    auto* out = static_cast<Bytes*>(ctx);
    out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

// The two bus bytes of pixel (x, y) of a stream.
std::pair<int, int> pixel(const scene::Stream& s, int x, int y) {
    return {s[std::size_t(y) * 256 + 2 * x], s[std::size_t(y) * 256 + 2 * x + 1]};
}

// The gray level of pixel (x, y) of a frame buffer.
int level(const scene::FrameBuffer& f, int x, int y) {
    const std::uint8_t b = f[std::size_t(y) * 64 + x / 2];
    return (x & 1) ? (b & 0x0F) : (b >> 4);
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string be32_text(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A PNG signature and header chunk declaring w x h (CRC left zero: the
// size must be refused before anything reads further), then IEND.
Bytes png_header(std::uint32_t w, std::uint32_t h, std::uint8_t depth = 8, std::uint8_t colour = 6) {
    std::string b("\x89PNG\r\n\x1a\n", 8);
    b += be32_text(13) + "IHDR" + be32_text(w) + be32_text(h) + char(depth) + char(colour) + std::string(3, '\0');
    b += be32_text(0) + be32_text(0) + "IEND" + be32_text(0);
    return text_bytes(b);
}

// A JPEG start, an APP0 segment and a frame header (SOF0 baseline, SOF2
// progressive) declaring w x h with three components, then garbage.
Bytes jpeg_header(std::uint16_t w, std::uint16_t h, std::uint8_t sof = 0xC0) {
    std::string b("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
    b += std::string("\xFF", 1) + char(sof) + std::string("\x00\x11\x08", 3);
    b += {char(h >> 8), char(h), char(w >> 8), char(w), 3};
    for (char id = 1; id <= 3; ++id) b += {id, 0x11, 0};
    return text_bytes(b + "garbage after the frame header");
}

// ---- pictures: known colours into known bus bytes -----------------------

// Four quadrants of known colours, 128 x 94: no scaling, so each pixel's
// bytes are the top 5/6/5 bits of its colour.
struct Quadrant {
    std::uint8_t r, g, b;
    int x, y;  // the bus bytes
};
const Quadrant kColour[4] = {
    {255, 0, 0, 0xF8, 0x00},     // red: R5 = 31
    {0, 255, 0, 0x07, 0xE0},     // green: G6 = 63
    {0, 0, 255, 0x00, 0x1F},     // blue: B5 = 31
    {200, 100, 50, 0xCB, 0x26},  // R5 = 25, G6 = 25, B5 = 6
};
const Quadrant kGray[4] = {
    {0, 0, 0, 0x00, 0x00}, {128, 128, 128, 0x84, 0x10}, {255, 255, 255, 0xFF, 0xFF}, {77, 77, 77, 0x4A, 0x69},
};

int quadrant(int x, int y) { return (y >= 47 ? 2 : 0) + (x >= 64 ? 1 : 0); }

enum class Format { Png, PngGray, PngGrayAlpha, PngRgba, Ppm6, Ppm3, Pgm5, Pgm2, Pgm16, Jpeg };
struct PictureCase {
    const char* name;
    Format format;
    bool gray;
};

Bytes make_picture(Format f, const Quadrant* q) {
    const int w = 128, h = 94;
    Bytes rgb(w * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Quadrant& c = q[quadrant(x, y)];
            rgb[(y * w + x) * 3 + 0] = c.r;
            rgb[(y * w + x) * 3 + 1] = c.g;
            rgb[(y * w + x) * 3 + 2] = c.b;
        }
    Bytes gray(w * h);
    for (int i = 0; i < w * h; ++i) gray[i] = rgb[i * 3];
    Bytes out;
    auto text = [&](const std::string& s) { out.insert(out.end(), s.begin(), s.end()); };
    switch (f) {
    case Format::Png: stbi_write_png_to_func(sink, &out, w, h, 3, rgb.data(), w * 3); break;
    case Format::PngGray: stbi_write_png_to_func(sink, &out, w, h, 1, gray.data(), w); break;
    case Format::PngGrayAlpha:
    case Format::PngRgba: {
        const int n = f == Format::PngRgba ? 4 : 2;
        Bytes px(w * h * n, 255);
        for (int i = 0; i < w * h; ++i)
            for (int c = 0; c < n - 1; ++c) px[i * n + c] = (n == 4 ? rgb[i * 3 + c] : gray[i]);
        stbi_write_png_to_func(sink, &out, w, h, n, px.data(), w * n);
        break;
    }
    case Format::Ppm6: text("P6\n# a comment\n128 94\n255\n"); out.insert(out.end(), rgb.begin(), rgb.end()); break;
    case Format::Ppm3:
        text("P3 128 94 255\n");
        for (std::uint8_t v : rgb) text(std::to_string(v) + (v % 3 ? " " : "\n"));
        break;
    case Format::Pgm5: text("P5 128 94 255\n"); out.insert(out.end(), gray.begin(), gray.end()); break;
    case Format::Pgm2:
        text("P2\n128 94\n# comment between header fields\n255\n");
        for (std::uint8_t v : gray) text(std::to_string(v) + " ");
        break;
    case Format::Pgm16:
        text("P5 128 94 65535\n");
        for (std::uint8_t v : gray) out.insert(out.end(), {v, v});  // v * 257
        break;
    case Format::Jpeg: stbi_write_jpg_to_func(sink, &out, w, h, 3, rgb.data(), 100); break;
    }
    return out;
}

class Pictures : public ::testing::TestWithParam<PictureCase> {};

TEST_P(Pictures, KnownColoursGiveTheirTopBits) {
    const PictureCase& c = GetParam();
    const Quadrant* q = c.gray ? kGray : kColour;
    const std::string path = temp_path(std::string(c.name) + ".img");
    write_bytes(path, make_picture(c.format, q));
    const scene::Stream s = scene::load(path);
    ASSERT_EQ(s.size(), 24064u);
    // Quadrant centres; JPEG is lossy, so it gets a small tolerance per
    // field away from the quadrant edges.
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const int x = (k & 1) ? 96 : 32, y = (k & 2) ? 70 : 23;
        const Quadrant& want = q[quadrant(x, y)];
        const auto [bx, by] = pixel(s, x, y);
        if (c.format == Format::Jpeg) {
            const int v = bx << 8 | by, w = want.x << 8 | want.y;
            EXPECT_NEAR(v >> 11, w >> 11, 1);
            EXPECT_NEAR((v >> 5) & 63, (w >> 5) & 63, 2);
            EXPECT_NEAR(v & 31, w & 31, 1);
        } else {
            EXPECT_EQ(bx, want.x);
            EXPECT_EQ(by, want.y);
        }
    }
    if (c.format != Format::Jpeg) {
        // Every pixel, not just the centres.
        for (int y = 0; y < 94; ++y)
            for (int x = 0; x < 128; ++x)
                ASSERT_EQ(pixel(s, x, y), std::make_pair(q[quadrant(x, y)].x, q[quadrant(x, y)].y)) << x << "," << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, Pictures,
                         ::testing::Values(PictureCase{"png", Format::Png, false}, PictureCase{"png_gray", Format::PngGray, true},
                                           PictureCase{"png_gray_alpha", Format::PngGrayAlpha, true},
                                           PictureCase{"png_rgba", Format::PngRgba, false}, PictureCase{"ppm_p6", Format::Ppm6, false},
                                           PictureCase{"ppm_p3", Format::Ppm3, false}, PictureCase{"pgm_p5", Format::Pgm5, true},
                                           PictureCase{"pgm_p2", Format::Pgm2, true}, PictureCase{"pgm_16bit", Format::Pgm16, true},
                                           PictureCase{"jpeg", Format::Jpeg, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Scenes, NetpbmSamplesAreScaledByMaxval) {
    // maxval 15: 8 -> 136, 5 -> 85; maxval 1000 in two bytes: 500 -> 128 (127.5 rounded up).
    EXPECT_EQ(scene::decode_bytes(text_bytes("P5 2 1 15\n\x08\x05"), "a.pgm").rgb, (Bytes{136, 136, 136, 85, 85, 85}));
    EXPECT_EQ(scene::decode_bytes([] {
                  Bytes b = text_bytes("P6 1 1 1000\n");
                  b.insert(b.end(), {0x01, 0xF4, 0x03, 0xE8, 0x00, 0x00});
                  return b;
              }(), "b.ppm").rgb, (Bytes{128, 255, 0}));
    EXPECT_EQ(scene::decode_bytes(text_bytes("P3 1 1 1 1 0 1"), "c.ppm").rgb, (Bytes{255, 0, 255}));
}

TEST(Scenes, AlphaIsCompositedOntoBlack) {
    const Bytes px = {255, 255, 255, 128, 255, 0, 0, 0};  // half-covered white, transparent red
    Bytes png;
    stbi_write_png_to_func(sink, &png, 2, 1, 4, px.data(), 8);
    const scene::Image img = scene::decode_bytes(png, "alpha.png");
    ASSERT_EQ(img.width, 2);
    EXPECT_EQ(img.rgb, (Bytes{128, 128, 128, 0, 0, 0}));
}

// ---- scaling ------------------------------------------------------------

TEST(Scenes, BoxFilterAveragesTheCoveredArea) {
    // 3 pixels into 2: each output pixel covers 1.5 source pixels.
    const scene::Image in{3, 1, {0, 0, 0, 90, 90, 90, 255, 255, 255}};
    const scene::Image out = scene::resize(in, 2, 1);
    EXPECT_EQ(out.rgb, (Bytes{30, 30, 30, 200, 200, 200}));  // (0 + 45) / 1.5, (45 + 255) / 1.5
    // Half-way values round to nearest: (0 + 255) / 2 = 127.5.
    EXPECT_EQ(scene::resize(scene::Image{2, 1, {0, 0, 0, 255, 255, 255}}, 1, 1).rgb, (Bytes{128, 128, 128}));
    // Up-scaling repeats: 1 x 2 into 2 x 4.
    const scene::Image up = scene::resize(scene::Image{1, 2, {10, 20, 30, 40, 50, 60}}, 2, 4);
    EXPECT_EQ(up.rgb, (Bytes{10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30, 40, 50, 60, 40, 50, 60, 40, 50, 60, 40, 50, 60}));
    EXPECT_THROW(scene::resize(in, 0, 1), scene::Error);
}

TEST(Scenes, PictureOfAnySizeIsStretchedToTheFrame) {
    // A picture at twice the size in 2 x 2 blocks gives exactly the stream
    // of the picture at frame size.
    std::mt19937 rng(7);
    scene::Image small{128, 94, Bytes(128 * 94 * 3)};
    for (auto& v : small.rgb) v = std::uint8_t(rng());
    scene::Image big{256, 188, Bytes(256 * 188 * 3)};
    for (int y = 0; y < 188; ++y)
        for (int x = 0; x < 256; ++x)
            for (int c = 0; c < 3; ++c) big.at(x, y)[c] = small.at(x / 2, y / 2)[c];
    EXPECT_EQ(scene::stream_from_image(big), scene::stream_from_image(small));
    // A 4 x 2 picture of four columns stretches into four bands of 32.
    const scene::Image tiny{4, 1, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}};
    const scene::Stream s = scene::stream_from_image(tiny);
    for (int y : {0, 93}) {
        EXPECT_EQ(pixel(s, 31, y), std::make_pair(0xF8, 0x00));
        EXPECT_EQ(pixel(s, 32, y), std::make_pair(0x07, 0xE0));
        EXPECT_EQ(pixel(s, 95, y), std::make_pair(0x00, 0x1F));
        EXPECT_EQ(pixel(s, 127, y), std::make_pair(0xFF, 0xFF));
    }
}

TEST(Scenes, StreamPictureRoundTrip) {
    std::mt19937 rng(11);
    scene::Stream s(24064);
    for (auto& v : s) v = std::uint8_t(rng());
    const scene::Image img = scene::image_from_stream(s);
    EXPECT_EQ(scene::stream_from_image(img), s);
    // Widening repeats the top bits: full fields are 255, empty ones 0.
    scene::Stream white(24064, 0xFF);
    EXPECT_EQ(scene::image_from_stream(white).rgb, Bytes(128 * 94 * 3, 255));
}

// ---- raw streams and errors -----------------------------------------------

TEST(Scenes, RawStreamsAreTakenAsTheyStand) {
    Bytes raw(24064);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = std::uint8_t(i * 7 + i / 256);
    raw[0] = 0x89, raw[1] = 'P', raw[2] = 'N', raw[3] = 'G';  // by its name, it is raw whatever it holds
    write_bytes(temp_path("frame.raw"), raw);
    EXPECT_EQ(scene::load(temp_path("frame.raw")), raw);
    write_bytes(temp_path("frame.BIN"), raw);
    EXPECT_EQ(scene::load(temp_path("frame.BIN")), raw);
    raw[0] = 0x12;
    write_bytes(temp_path("frame.dat"), raw);  // not a picture, and the right size
    EXPECT_EQ(scene::load(temp_path("frame.dat")), raw);
}

TEST(Scenes, RawStreamsOfSeveralFramesAreTakenWhole) {
    Bytes raw(3 * 24064);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = std::uint8_t(i * 13 + i / 24064);
    write_bytes(temp_path("three.raw"), raw);
    EXPECT_EQ(scene::load(temp_path("three.raw")), raw);
    write_bytes(temp_path("three.dat"), raw);  // no picture, a whole number of frames
    EXPECT_EQ(scene::load(temp_path("three.dat")), raw);
}

TEST(Scenes, AFolderIsItsPicturesAndStreamsInNameOrder) {
    const std::string dir = temp_path("folder");
    std::filesystem::create_directories(dir);
    Bytes two(2 * 24064);
    for (std::size_t i = 0; i < two.size(); ++i) two[i] = std::uint8_t(i * 5);
    write_bytes(dir + "/b-frames.raw", two);
    write_bytes(dir + "/a-gray.pgm", text_bytes("P5 2 1 255\n\x40\xC0"));
    write_bytes(dir + "/.hidden.raw", Bytes(24064, 0x11));
    write_bytes(dir + "/notes.txt", text_bytes("not a scene"));
    Bytes expected = scene::load(dir + "/a-gray.pgm");
    expected.insert(expected.end(), two.begin(), two.end());
    EXPECT_EQ(scene::load(dir), expected);

    // A picture's name on something that is not a file is refused, naming it.
    for (const char* kind : {"fifo", "device", "dangling"}) {
        SCOPED_TRACE(kind);
        const std::string odd = temp_path(std::string("odd-") + kind);
        std::filesystem::create_directories(odd);
        write_bytes(odd + "/a-gray.pgm", text_bytes("P5 2 1 255\n\x40\xC0"));
        const std::string bad = odd + "/b.pgm";
        if (kind == std::string("fifo")) ASSERT_EQ(::mkfifo(bad.c_str(), 0600), 0);
        if (kind == std::string("device")) std::filesystem::create_symlink("/dev/zero", bad);
        if (kind == std::string("dangling")) std::filesystem::create_symlink("missing.pgm", bad);
        try {
            scene::load(odd);
            FAIL() << "accepted";
        } catch (const scene::Error& e) {
            EXPECT_EQ(e.source(), bad);
            EXPECT_NE(e.problem().find("not a regular file"), std::string::npos) << e.what();
        }
    }

    const std::string empty = temp_path("no-pictures");
    std::filesystem::create_directories(empty);
    write_bytes(empty + "/notes.txt", text_bytes("not a scene"));
    try {
        scene::load(empty);
        FAIL() << "accepted";
    } catch (const scene::Error& e) {
        EXPECT_EQ(e.source(), empty);
        EXPECT_NE(e.problem().find("no pictures"), std::string::npos) << e.what();
    }
}

struct BadScene {
    const char* name;
    Bytes content;
    const char* message;
};

class BadScenes : public ::testing::TestWithParam<BadScene> {};

TEST_P(BadScenes, FailWithTheFileAndTheProblem) {
    const BadScene& c = GetParam();
    const std::string path = temp_path(c.name);
    write_bytes(path, c.content);
    try {
        scene::load(path);
        FAIL() << "accepted";
    } catch (const scene::Error& e) {
        EXPECT_EQ(e.source(), path);
        EXPECT_EQ(std::string(e.what()).rfind(path + ": ", 0), 0u) << e.what();
        EXPECT_NE(e.problem().find(c.message), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadScenes,
    ::testing::Values(
        BadScene{"short.raw", Bytes(24063), "raw stream of 24063 bytes, expected a whole number of frames of 24064 bytes (94 lines x 256 bytes)"},
        BadScene{"long.bin", Bytes(24065), "raw stream of 24065 bytes"},
        BadScene{"longer.raw", Bytes(2 * 24064 + 1), "raw stream of 48129 bytes"},
        BadScene{"empty.raw", Bytes(), "raw stream of 0 bytes"},
        BadScene{"notes.txt", text_bytes("hello"), "not a PNG, JPEG, PGM or PPM picture, nor a raw stream of frames of 24064 bytes (it has 5 bytes)"},
        BadScene{"broken.png", text_bytes("\x89PNG\r\n\x1a\n garbage"), "cannot decode PNG"},
        BadScene{"broken.jpg", text_bytes("\xFF\xD8\xFF\xE0 garbage"), "cannot decode JPEG"},
        BadScene{"bitmap.pbm", text_bytes("P4 8 8\n"), "PBM bitmaps (P1, P4) are not supported"},
        BadScene{"cut.pgm", text_bytes("P5 4 4 255\nabc"), "truncated: 3 bytes of pixel data, expected 16"},
        BadScene{"cutheader.ppm", text_bytes("P6 4"), "truncated: no height"},
        BadScene{"maxval.pgm", text_bytes("P5 1 1 0\nx"), "maxval 0 outside 1..65535"},
        BadScene{"sample.pgm", text_bytes("P2 2 1 15 3 16"), "sample 16 exceeds maxval 15"},
        BadScene{"word.pgm", text_bytes("P2 2 x 15"), "bad height: not a number"},
        BadScene{"zero.ppm", text_bytes("P6 0 5 255\n"), "empty picture (0 x 5)"},
        BadScene{"huge.ppm", text_bytes("P6 100000 100000 255\n"), "picture too large (100000 x 100000)"},
        // Declared sizes checked against the budget (64 M pixels, 256 MB)
        // before anything is allocated: a raw PNM's data must be there, a
        // plain one's could be; PNG and JPEG by their headers.
        BadScene{"big.ppm", text_bytes("P6 8192 8192 255\n"), "truncated: 0 bytes of pixel data, expected 201326592"},
        BadScene{"big-plain.ppm", text_bytes("P3 8192 8192 255\n1 2 3"), "cannot hold 201326592 samples"},
        BadScene{"big.png", png_header(8192, 8192), "picture too large (8192 x 8192): decoding it would take about"},
        BadScene{"big-gray.png", png_header(8192, 8192, 8, 0), "picture too large (8192 x 8192): decoding it"},
        BadScene{"wide.png", png_header(100000, 100000), "picture too large (100000 x 100000): over 64 M pixels"},
        BadScene{"big.jpg", jpeg_header(8000, 8000), "picture too large (8000 x 8000): decoding it would take about"},
        BadScene{"huge.jpg", jpeg_header(65535, 65535), "picture too large (65535 x 65535): over 64 M pixels"},
        BadScene{"progressive.jpg", jpeg_header(5000, 5000, 0xC2), "picture too large (5000 x 5000): decoding"},
        BadScene{"baseline.jpg", jpeg_header(5000, 5000, 0xC0), "cannot decode JPEG"},  // within the budget
        BadScene{"noheader.png", text_bytes(std::string("\x89PNG\r\n\x1a\n\0\0\0\0IEND\0\0\0\0", 20)),
                 "cannot decode PNG: it does not start with a header chunk (IHDR)"},
        // IHDR of a 1 x 1 picture, then an IDAT chunk that claims 2 GB.
        BadScene{"bomb.png",
                 text_bytes(std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x00\0\0\0", 21) +
                            std::string("\x90\x77\x53\xde", 4) + std::string("\x7f\xff\xff\xf0IDAT", 8) + "xxxx"),
                 "damaged PNG: the chunk at byte 33 runs past the end of the file"}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(Scenes, EndlessInputsAreReadOnlyUpToTheLimit) {
    struct Case {
        std::function<void()> read;
        std::string message;
    };
    const Case cases[] = {
        {[] { scene::read_raw("/dev/zero"); },
         "/dev/zero: larger than the 128 MB a raw stream may be"},
        {[] { scene::load("/dev/zero"); }, "/dev/zero: larger than the 128 MB a scene file may be"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            c.read();
            ADD_FAILURE() << "accepted";
        } catch (const scene::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(Scenes, MissingFileAndUnknownPattern) {
    const std::string missing = temp_path("nothing-here.png");
    try {
        scene::load(missing);
        FAIL();
    } catch (const scene::Error& e) {
        EXPECT_EQ(std::string(e.what()), missing + ": not found");
    }
    try {
        scene::load("pattern:stripes");
        FAIL();
    } catch (const scene::Error& e) {
        EXPECT_STREQ(e.what(), "pattern:stripes: no such pattern (known: gradient, bars, checker, testcard)");
    }
}

// ---- patterns, through the firmware's gray conversion ----------------------

TEST(Patterns, GrayCodesGiveEachLevel) {
    for (int l = 0; l < 16; ++l) {
        SCOPED_TRACE(l);
        const auto code = scene::gray_code(l);
        scene::Stream s(24064);
        for (std::size_t i = 0; i < s.size(); i += 2) s[i] = code[0], s[i + 1] = code[1];
        const scene::FrameBuffer f = scene::expected_frame(s);
        EXPECT_EQ(f[0], l * 17);
        EXPECT_EQ(f[6015], l * 17);
        // and it looks gray: the widened fields differ by little
        const scene::Image img = scene::image_from_stream(s);
        EXPECT_NEAR(img.rgb[0], img.rgb[1], 6);
        EXPECT_NEAR(img.rgb[2], img.rgb[1], 6);
    }
}

TEST(Patterns, GradientIsSixteenBandsOfRisingLevel) {
    const auto f = scene::expected_frame(scene::pattern("gradient"));
    for (int y = 0; y < 94; ++y)
        for (int x = 0; x < 128; ++x) ASSERT_EQ(level(f, x, y), x / 8) << x << "," << y;
}

TEST(Patterns, BarsShowEveryLevel) {
    const auto f = scene::expected_frame(scene::pattern("bars"));
    const int top[8] = {15, 13, 11, 9, 7, 5, 3, 0}, strip[8] = {14, 12, 10, 8, 6, 4, 2, 1};
    std::set<int> seen;
    for (int y = 0; y < 94; ++y)
        for (int x = 0; x < 128; ++x) {
            ASSERT_EQ(level(f, x, y), y < 70 ? top[x / 16] : strip[x / 16]) << x << "," << y;
            seen.insert(level(f, x, y));
        }
    EXPECT_EQ(seen.size(), 16u);
    // The bars are colours: yellow, cyan, magenta, red and blue are far from gray.
    const scene::Image img = scene::image_from_stream(scene::pattern("bars"));
    EXPECT_GT(img.at(24, 10)[1], 200);  // yellow: strong green and red,
    EXPECT_LT(img.at(24, 10)[2], 80);   // weak blue
    EXPECT_GT(img.at(88, 10)[0], 150);  // red
    EXPECT_EQ(img.at(88, 10)[1], 0);
}

TEST(Patterns, CheckerAlternatesWhiteAndBlackSquares) {
    const auto f = scene::expected_frame(scene::pattern("checker"));
    for (int y = 0; y < 94; ++y)
        for (int x = 0; x < 128; ++x) ASSERT_EQ(level(f, x, y), ((x / 8 + y / 8) % 2) ? 0 : 15) << x << "," << y;
}

TEST(Patterns, TestCardIsTheDefaultAndHoldsAllLevels) {
    EXPECT_EQ(scene::default_scene(), scene::pattern("testcard"));
    EXPECT_EQ(scene::load("pattern:testcard"), scene::default_scene());
    const auto f = scene::expected_frame(scene::default_scene());
    std::set<int> seen;
    for (int y = 0; y < 94; ++y)
        for (int x = 0; x < 128; ++x) seen.insert(level(f, x, y));
    EXPECT_EQ(seen.size(), 16u);
    for (int i = 0; i < 128; ++i) EXPECT_EQ(level(f, i, 0) + level(f, i, 93), 30) << i;  // white border
    for (int i = 0; i < 94; ++i) EXPECT_EQ(level(f, 0, i) + level(f, 127, i), 30) << i;
    EXPECT_EQ(level(f, 8, 7), 1);   // the ramp on top
    EXPECT_EQ(level(f, 8, 86), 14);  // reversed at the bottom
    EXPECT_EQ(level(f, 63, 20), 15);  // the ring above the centre
    EXPECT_EQ(level(f, 40, 47), 8);   // the disc left of the checkerboard
    // Left-right mirror symmetry of the circle: the ring's edge on both sides.
    EXPECT_EQ(level(f, 34, 47), 15);
    EXPECT_EQ(level(f, 93, 47), 15);
    for (const std::string& n : scene::pattern_names()) EXPECT_EQ(scene::load("pattern:" + n).size(), 24064u) << n;
}

// ---- the reference frame ---------------------------------------------------

TEST(ExpectedFrame, PlacesEachPixelInItsLineAndNibble) {
    scene::Stream s(24064, 0x00);
    // Pixel 0 of line 0: (0x07, 0xE0) -> 3; pixel 1: (0xFF, 0xFF) -> 15.
    s[0] = 0x07, s[1] = 0xE0, s[2] = 0xFF, s[3] = 0xFF;
    // Line 93, pixel 127 (the last two bytes): (0x84, 0x10) -> 9, low nibble of byte 6015.
    s[24062] = 0x84, s[24063] = 0x10;
    // Line 5, pixel 10: (0x20, 0x00) -> 1, high nibble of byte 5 * 64 + 5.
    s[5 * 256 + 20] = 0x20;
    const auto f = scene::expected_frame(s);
    EXPECT_EQ(f[0], 0x3F);
    EXPECT_EQ(f[6015], 0x09);
    EXPECT_EQ(f[5 * 64 + 5], 0x10);
    int nonzero = 0;
    for (std::uint8_t b : f) nonzero += b != 0;
    EXPECT_EQ(nonzero, 3);
    scene::FrameBuffer sevens;
    sevens.fill(0x77);
    EXPECT_EQ(scene::expected_frame(scene::Stream(24064, 0x84)), sevens);
    EXPECT_THROW(scene::expected_frame(scene::Stream(24063)), scene::Error);
}

}  // namespace
