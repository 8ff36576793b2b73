/*
 * Turns a packed 4-bit frame into picture files, numbered output names and terminal text. A write
 * goes from write_frame() through the size check and, for PNG and PGM, an encoder built on
 * frame_to_gray8(); the finished bytes reach write_file_atomic() in one piece. The numbered-name
 * functions share parse_numbered(), and matching a name formats it again to prove the match.
 * preview() averages frame_level() over blocks of pixels. Nothing is kept between calls.
 */
#include "frame_output.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <stb_image_write.h>
#include <unistd.h>

namespace sim::output {
namespace {

// `where` is the name the error carries: the path when a file is written, else "frame". The pixel
// loops index without bounds checks, so this has to run before them.
void check_frame(std::span<const std::uint8_t> frame, const std::string& where) {
    if (frame.size() != kPictureBytes)
        throw Error(where, fmt::format("frame of {} bytes, expected {} (94 lines of 64 bytes)", frame.size(), kPictureBytes));
}

// A dot before the last slash belongs to a folder, so "run.d/frame" has no extension and gives an
// empty string. Only A to Z are lowered, whatever the locale.
std::string lower_extension(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string e = path.substr(dot);
    for (char& c : e)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return e;
}

// stb hands over the encoded bytes through this callback; context is the vector in encode_png(),
// and appending keeps the result right however many calls the data comes in.
void png_sink(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    const auto* p = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), p, p + size);
}

// Parsed numbered pattern: text before and after the one conversion.
struct Numbered {
    std::string head, tail;
    int width = 0;
    bool zero = false;
    bool numbered = false;
};

// Literal text goes to head until the conversion is met, then `out` moves to tail. "a%%b%03d.png"
// gives head "a%b", zero set, width 3 and tail ".png".
Numbered parse_numbered(std::string_view pattern) {
    Numbered n;
    std::string* out = &n.head;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            *out += pattern[i];
            continue;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            *out += '%';
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool zero = false;
        if (j < pattern.size() && pattern[j] == '0') {
            zero = true;
            ++j;
        }
        // The loop stops once width reaches 100, which keeps the int from overflowing on a long
        // run of digits; "%100d" stops at 100 and is refused below, so 99 is the widest.
        int width = 0;
        while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && width < 100) width = width * 10 + (pattern[j++] - '0');
        if (j >= pattern.size() || pattern[j] != 'd' || width >= 100)
            throw Error(std::string(pattern), "bad numbered name: only %d, %Nd or %0Nd (and %% for a percent sign) may follow %");
        if (n.numbered) throw Error(std::string(pattern), "bad numbered name: more than one %d");
        n.numbered = true;
        n.zero = zero;
        n.width = width;
        out = &n.tail;
        i = j;
    }
    return n;
}

}  // namespace

FrameFormat format_from_path(const std::string& path) {
    const std::string e = lower_extension(path);
    if (e == ".png") return FrameFormat::Png;
    if (e == ".pgm") return FrameFormat::Pgm;
    if (e == ".raw" || e == ".bin") return FrameFormat::Raw;
    throw Error(path, "unknown picture type: the name must end in .png, .pgm, .raw or .bin");
}

// No bounds check here: the caller keeps x in 0..127, y in 0..93 and the frame at full size. Pixel
// (5, 1) is in byte 64 + 2 = 66 and, as x is odd, in its low nibble.
int frame_level(std::span<const std::uint8_t> frame, int x, int y) {
    const std::uint8_t b = frame[std::size_t(y) * (kPictureWidth / 2) + x / 2];
    return (x & 1) ? (b & 0x0F) : (b >> 4);
}

std::vector<std::uint8_t> frame_to_gray8(std::span<const std::uint8_t> frame) {
    check_frame(frame, "frame");
    std::vector<std::uint8_t> g(std::size_t(kPictureWidth) * kPictureHeight);
    for (std::size_t i = 0; i < kPictureBytes; ++i) {
        g[2 * i] = std::uint8_t((frame[i] >> 4) * 17);
        g[2 * i + 1] = std::uint8_t((frame[i] & 0x0F) * 17);
    }
    return g;
}

std::vector<std::uint8_t> encode_png(std::span<const std::uint8_t> frame) {
    const std::vector<std::uint8_t> g = frame_to_gray8(frame);
    std::vector<std::uint8_t> out;
    if (!stbi_write_png_to_func(png_sink, &out, kPictureWidth, kPictureHeight, 1, g.data(), kPictureWidth))
        throw Error("frame", "PNG encoding failed");
    return out;
}

std::vector<std::uint8_t> encode_pgm(std::span<const std::uint8_t> frame) {
    const std::vector<std::uint8_t> g = frame_to_gray8(frame);
    const std::string header = fmt::format("P5\n{} {}\n255\n", kPictureWidth, kPictureHeight);
    std::vector<std::uint8_t> out(header.begin(), header.end());
    out.insert(out.end(), g.begin(), g.end());
    return out;
}

void write_frame(const std::string& path, std::span<const std::uint8_t> frame, FrameFormat format) {
    // Checked here although the encoders check too: this error names the path, and the raw case
    // has no other check.
    check_frame(frame, path);
    switch (format) {
    case FrameFormat::Png: write_file_atomic(path, encode_png(frame)); break;
    case FrameFormat::Pgm: write_file_atomic(path, encode_pgm(frame)); break;
    case FrameFormat::Raw: write_file_atomic(path, frame); break;
    }
}

void write_frame(const std::string& path, std::span<const std::uint8_t> frame) {
    write_frame(path, frame, format_from_path(path));
}

bool is_numbered_pattern(std::string_view pattern) { return parse_numbered(pattern).numbered; }

std::string numbered_path(std::string_view pattern, unsigned long number) {
    const Numbered n = parse_numbered(pattern);
    if (!n.numbered) throw Error(std::string(pattern), "bad numbered name: no %d in it");
    // The width is a minimum: 7 with %3d gives two spaces and "7", while 1234 with %03d stays
    // "1234".
    const std::string digits = n.zero ? fmt::format("{:0{}}", number, n.width) : fmt::format("{:>{}}", number, n.width);
    return n.head + digits + n.tail;
}

std::optional<unsigned long> numbered_match(std::string_view pattern, std::string_view name) {
    const Numbered n = parse_numbered(pattern);
    // The size test asks for at least one character between head and tail, and so keeps the two
    // from overlapping and the subtraction below from wrapping.
    if (!n.numbered || name.size() <= n.head.size() + n.tail.size() || !name.starts_with(n.head) ||
        !name.ends_with(n.tail))
        return std::nullopt;
    std::string_view digits = name.substr(n.head.size(), name.size() - n.head.size() - n.tail.size());
    while (!n.zero && digits.size() > 1 && digits.front() == ' ') digits.remove_prefix(1);
    unsigned long number = 0;
    // from_chars takes no sign or leading blank for an unsigned value and reports overflow; the
    // end check refuses trailing characters.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (numbered_path(pattern, number) != name) return std::nullopt;  // "7" for %03d, "007" for %d
    return number;
}

PreviewStyle preview_style_for(int fd) {
    if (!::isatty(fd)) return PreviewStyle::Ascii;
    const char* ct = std::getenv("COLORTERM");
    if (ct && (std::strcmp(ct, "truecolor") == 0 || std::strcmp(ct, "24bit") == 0)) return PreviewStyle::TrueColor;
    return PreviewStyle::Ansi256;
}

std::string preview(std::span<const std::uint8_t> frame, const PreviewOptions& options) {
    check_frame(frame, "frame");
    if (options.columns < 1 || options.rows < 1 || options.columns > 1000 || options.rows > 1000)
        throw Error("preview", fmt::format("bad size {} x {}", options.columns, options.rows));
    const bool half = options.style != PreviewStyle::Ascii;
    const int cols = options.columns, prow = half ? options.rows * 2 : options.rows;
    // Mean level of each preview pixel over the frame pixels it covers
    // (each preview pixel takes at least one frame pixel).
    auto mean = [&](int c, int r) {
        // With 64 columns, cell 3 covers x 6 and 7. With 1000 columns, cells 0 to 7 all show x 0,
        // as max() keeps each cell at least one pixel wide.
        const int x0 = c * kPictureWidth / cols, x1 = std::max(x0 + 1, (c + 1) * kPictureWidth / cols);
        const int y0 = r * kPictureHeight / prow, y1 = std::max(y0 + 1, (r + 1) * kPictureHeight / prow);
        int sum = 0, n = 0;
        for (int y = y0; y < y1 && y < kPictureHeight; ++y)
            for (int x = x0; x < x1 && x < kPictureWidth; ++x) sum += frame_level(frame, x, y), ++n;
        // Rounds halves up: a sum of 10 over 4 pixels gives (20 + 4) / 8 = 3.
        return n ? (sum * 2 + n) / (2 * n) : 0;
    };
    std::string out;
    static constexpr char kRamp[] = " .:-=+*#%@";
    for (int r = 0; r < options.rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            if (!half) {
                // Scales 0..15 to the ten characters, rounding down: level 8 gives index 4, '=',
                // and only level 15 reaches '@'.
                out += kRamp[mean(c, r) * 9 / 15];
                continue;
            }
            const int top = mean(c, 2 * r), bottom = mean(c, 2 * r + 1);
            if (options.style == PreviewStyle::TrueColor) {
                out += fmt::format("\x1b[38;2;{0};{0};{0}m\x1b[48;2;{1};{1};{1}m", top * 17, bottom * 17);
            } else {
                // 256-colour gray: 16 black, 232..255 the 24-step ramp, 231 white.
                // Step k of the ramp is 8 + 10k, so level L (L x 17) is nearest step (17L - 3) / 10.
                auto code = [](int level) {
                    // Level 8 is gray 136: (136 - 3) / 10 = 13, so code 245, whose gray is 138.
                    return level == 0 ? 16 : level == 15 ? 231 : 232 + std::min(23, std::max(0, (17 * level - 3) / 10));
                };
                out += fmt::format("\x1b[38;5;{}m\x1b[48;5;{}m", code(top), code(bottom));
            }
            out += "\u2580";  // upper half block: foreground on top
        }
        if (half) out += "\x1b[0m";
        out += '\n';
    }
    return out;
}

}  // namespace sim::output
