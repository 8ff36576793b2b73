// The frame buffer as a picture: 128 x 94 pixels of 4-bit gray, two pixels
// per byte, the earlier (left) one in the high nibble, 94 lines of 64 bytes.
//
// Files: 8-bit gray PNG and binary PGM (P5, maxval 255) with each level
// multiplied by 17 (0 -> 0, 15 -> 255), or the kPictureBytes (6,016) as
// they stand. Every writer writes atomically (see atomic_file.h). A frame of
// another size is an Error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "atomic_file.h"
#include "sim/common/picture.h"

namespace sim::output {


enum class FrameFormat { Png, Pgm, Raw };

// By extension: .png, .pgm, .raw or .bin; anything else is an Error.
FrameFormat format_from_path(const std::string& path);

// 128 x 94 bytes of 8-bit gray, level x 17, row by row.
std::vector<std::uint8_t> frame_to_gray8(std::span<const std::uint8_t> frame);
// The gray level (0..15) of pixel (x, y).
int frame_level(std::span<const std::uint8_t> frame, int x, int y);

std::vector<std::uint8_t> encode_png(std::span<const std::uint8_t> frame);
std::vector<std::uint8_t> encode_pgm(std::span<const std::uint8_t> frame);

void write_frame(const std::string& path, std::span<const std::uint8_t> frame, FrameFormat format);
void write_frame(const std::string& path, std::span<const std::uint8_t> frame);  // by extension

// A numbered output name: the pattern holds exactly one %d conversion,
// optionally with a zero flag and width (%d, %3d, %03d), and any number of
// "%%" for a literal percent sign. "out/frame-%03d.png", 7 -> "out/frame-007.png".
// is_numbered_pattern() tells whether the pattern has a conversion;
// numbered_path() throws Error for a malformed pattern (e.g. "%s", two %d).
bool is_numbered_pattern(std::string_view pattern);
std::string numbered_path(std::string_view pattern, unsigned long number);
// The number n for which numbered_path(pattern, n) is `name`, if there is one
// ("frame-%03d.png", "frame-012.png" -> 12; "frame-12.png" -> none).
std::optional<unsigned long> numbered_match(std::string_view pattern, std::string_view name);

// A preview of the frame for a terminal.
enum class PreviewStyle {
    TrueColor,  // Unicode upper half blocks, 24-bit ANSI gray, 2 pixel rows per row
    Ansi256,    // the same with the 256-colour gray ramp
    Ascii,      // a plain ASCII ramp " .:-=+*#%@", one character per cell
};
struct PreviewOptions {
    PreviewStyle style = PreviewStyle::Ascii;
    int columns = 64;
    int rows = 24;
};
// Each cell (or half cell) shows the mean level of the pixels it covers.
// Every line ends with '\n'; ANSI styles reset the colours at each line end.
std::string preview(std::span<const std::uint8_t> frame, const PreviewOptions& options = {});

// TrueColor when fd is a terminal (Ansi256 when $COLORTERM does not say
// truecolor/24bit), Ascii otherwise.
PreviewStyle preview_style_for(int fd);

}  // namespace sim::output
