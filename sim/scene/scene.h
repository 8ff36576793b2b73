// Scenes: what the camera sees, as the byte stream of one or more frames.
//
// A frame on the camera bus is 94 lines of 256 bytes: 128 pixels of 16-bit
// 5:6:5 colour per line, upper byte first (x = RRRRRGGG, y = GGGBBBBB).
// A scene comes from
//   - a picture: PNG, JPEG (decoded by stb_image) or PGM/PPM (P2, P3, P5,
//     P6, any maxval, read here), scaled to 128 x 94 and reduced to 5:6:5
//     by keeping the top 5/6/5 bits of R, G and B (gray: R = G = B);
//   - a raw stream of one or more frames of 94 x 256 = 24064 bytes, taken
//     as it stands (a file named *.raw or *.bin, or any file of a whole
//     number of frames that is not a picture);
//   - a folder: every picture and raw stream in it (.png, .jpg, .jpeg,
//     .pgm, .ppm, .pnm, .raw, .bin; hidden files left out), in the order
//     of their names, one after the other;
//   - a built-in pattern, "pattern:gradient", "pattern:bars",
//     "pattern:checker", or "pattern:testcard" (the default scene).
//
// Scaling stretches the picture to 128 x 94 (no letterbox) with an exact
// area-weighted box filter in integer arithmetic: each output pixel is the
// mean of the source area it covers, weighted by overlap, rounded to
// nearest. A 128 x 94 picture passes unchanged. Alpha is composited onto
// black. Values are filtered as stored (no gamma conversion).
//
// Errors are scene::Error, naming the file and the problem.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/common/file_error.h"

namespace sim::scene {

inline constexpr int kWidth = 128;            // pixels per line
inline constexpr int kHeight = 94;            // lines per frame
inline constexpr int kLineBytes = 2 * kWidth; // 256 bytes per line
inline constexpr std::size_t kStreamBytes = std::size_t(kLineBytes) * kHeight;  // 24064

// The most scene the readers take, all its frames together (about 5500
// frames): a sequence or a folder larger than this is an Error.
inline constexpr std::size_t kMaxSceneBytes = 128u << 20;

// Frames as the camera sends them, kStreamBytes each (the camera shows
// them in turn, one per frame the firmware reads: see sim/camera/camera.h).
using Stream = std::vector<std::uint8_t>;

// The source is the file, or the pattern's name.
class Error : public FileError {
public:
    using FileError::FileError;
    const std::string& source() const { return file(); }
};

// An 8-bit RGB picture, rows top to bottom, 3 bytes per pixel.
struct Image {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    std::uint8_t* at(int x, int y) { return &rgb[(std::size_t(y) * width + x) * 3]; }
    const std::uint8_t* at(int x, int y) const { return &rgb[(std::size_t(y) * width + x) * 3]; }
};

// A 5:6:5 pixel from 8-bit R, G, B: top 5/6/5 bits, as the two bus bytes
// {x, y}, upper byte first.
constexpr std::array<std::uint8_t, 2> to_565(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const unsigned v = (unsigned(r >> 3) << 11) | (unsigned(g >> 2) << 5) | unsigned(b >> 3);
    return {std::uint8_t(v >> 8), std::uint8_t(v & 0xFF)};
}

// Decodes a picture file (PNG, JPEG, PGM/PPM), by its contents, not its name.
Image decode_file(const std::string& path);
Image decode_bytes(std::span<const std::uint8_t> bytes, const std::string& name);

// The area-weighted box filter described above.
Image resize(const Image& in, int width, int height);

// Scales (when needed) and converts a picture into a stream.
Stream stream_from_image(const Image& image);

// The picture that a stream shows, each 5:6:5 field widened back to 8 bits
// by repeating its top bits (for previews and for tests).
Image image_from_stream(std::span<const std::uint8_t> stream);

// A raw stream file: a whole number of frames, or an Error.
Stream read_raw(const std::string& path);

// Built-in patterns. Each one is drawn from 5:6:5 colours chosen so that the
// firmware's gray conversion shows a clean picture (see patterns.cpp):
//   gradient  16 vertical bands, gray levels 0..15 left to right
//   bars      colour bars (white, yellow, cyan, green, magenta, red, blue,
//             black) at gray levels 15,13,11,9,7,5,3,0 over a strip of gray
//             steps 14,12,10,8,6,4,2,1: all 16 levels in one picture
//   checker   8 x 8 pixel squares of levels 15 and 0, white at top left
//   testcard  the default scene: gray ramp, colour bars, a ring and a
//             small checkerboard in its middle, a border
std::vector<std::string> pattern_names();
Stream pattern(std::string_view name);  // name without "pattern:"
Stream default_scene();                 // pattern("testcard")

// The one entry point for the command line: "pattern:NAME", a file (a
// picture or a raw stream) or a folder of them. With `names`, the name of
// each frame read is added to it, for reports: a pattern or a picture as
// named, "FILE#k" for frame k (from 0) of a raw stream of several, and
// for a folder those of its files.
Stream load(const std::string& spec, std::vector<std::string>* names = nullptr);
// Several of those, one after the other: the camera shows them in turn.
Stream load_sequence(std::span<const std::string> specs, std::vector<std::string>* names = nullptr);

// The 5:6:5 colour of a neutral-looking gray that the firmware turns into
// `level` (0..15), as its two bus bytes.
std::array<std::uint8_t, 2> gray_code(int level);

}  // namespace sim::scene
