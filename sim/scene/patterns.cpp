// Built-in scenes, drawn straight in 5:6:5.
//
// The firmware's gray level is min(S / 4, 15) with S = red (0..31) + the two
// 3-bit halves of green added (0..14) + blue (0..31), so green counts for
// little and a plain 8-bit gray ramp would come out uneven. The colours here
// are chosen for the level that the firmware gives them:
//
//   gray_code(L): the neutral gray R = G = B = v whose level is L, with v
//   nearest to L x 17:
//     L  0   1   2   3   4   5   6   7   8   9  10  11  12  13  14  15
//     v  0  15  34  47  68  79  99 107 115 135 143 167 175 199 207 255
//
//   colour bars (5:6:5 fields R/G/B, S, level):
//     white   31/63/31  76  15      magenta 15/ 0/15  30   7
//     yellow  31/63/ 8  53  13      red     22/ 0/ 0  22   5
//     cyan     0/63/31  45  11      blue     0/ 0/14  14   3
//     green   11/63/11  36   9      black    0/ 0/ 0   0   0
#include <cmath>

#include <fmt/format.h>

#include "scene.h"

namespace sim::scene {
namespace {

constexpr std::uint8_t kGray[16] = {0, 15, 34, 47, 68, 79, 99, 107, 115, 135, 143, 167, 175, 199, 207, 255};

using Code = std::array<std::uint8_t, 2>;

constexpr Code fields(unsigned r5, unsigned g6, unsigned b5) {
    const unsigned v = r5 << 11 | g6 << 5 | b5;
    return {std::uint8_t(v >> 8), std::uint8_t(v & 0xFF)};
}

constexpr Code kBars[8] = {
    fields(31, 63, 31), fields(31, 63, 8), fields(0, 63, 31), fields(11, 63, 11),
    fields(15, 0, 15),  fields(22, 0, 0),  fields(0, 0, 14),  fields(0, 0, 0),
};
// Under the bars: the levels the bars leave out.
constexpr int kStripLevels[8] = {14, 12, 10, 8, 6, 4, 2, 1};

class Canvas {
public:
    Canvas() : s_(kStreamBytes, 0) {}
    void put(int x, int y, Code c) {
        if (x < 0 || x >= kWidth || y < 0 || y >= kHeight) return;
        s_[std::size_t(y) * kLineBytes + 2 * x] = c[0];
        s_[std::size_t(y) * kLineBytes + 2 * x + 1] = c[1];
    }
    void fill(int x0, int y0, int x1, int y1, Code c) {  // [x0, x1) x [y0, y1)
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) put(x, y, c);
    }
    Stream take() { return std::move(s_); }

private:
    Stream s_;
};

Stream gradient() {
    Canvas c;
    for (int band = 0; band < 16; ++band) c.fill(band * 8, 0, band * 8 + 8, kHeight, gray_code(band));
    return c.take();
}

void draw_bars(Canvas& c, int y0, int y1) {
    for (int i = 0; i < 8; ++i) c.fill(i * 16, y0, i * 16 + 16, y1, kBars[i]);
}

Stream bars() {
    Canvas c;
    const int split = 70;  // bars above, gray steps below (24 lines)
    draw_bars(c, 0, split);
    for (int i = 0; i < 8; ++i) c.fill(i * 16, split, i * 16 + 16, kHeight, gray_code(kStripLevels[i]));
    return c.take();
}

Stream checker() {
    Canvas c;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) c.put(x, y, gray_code(((x / 8 + y / 8) % 2) ? 0 : 15));
    return c.take();
}

// Gray ramp on top, colour bars in the middle with a white ring around a
// mid-gray disc holding a small checkerboard, the ramp reversed at the
// bottom, and a white border: every level, the colour channels, edges in
// both directions and a circle that shows the aspect ratio.
Stream testcard() {
    Canvas c;
    for (int band = 0; band < 16; ++band) {
        c.fill(band * 8, 0, band * 8 + 8, 14, gray_code(band));
        c.fill(band * 8, 80, band * 8 + 8, kHeight, gray_code(15 - band));
    }
    draw_bars(c, 14, 80);
    const double cx = 63.5, cy = 46.5;
    for (int y = 14; y < 80; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const double r = std::hypot(x - cx, y - cy);
            if (r < 26.0) {
                const bool inner = std::abs(x - cx) < 12 && std::abs(y - cy) < 12;
                const int level = inner ? ((((x - 52) / 4 + (y - 35) / 4) % 2) ? 0 : 15) : 8;
                c.put(x, y, gray_code(level));
            } else if (r < 30.0) {
                c.put(x, y, gray_code(15));
            }
        }
    c.fill(0, 0, kWidth, 1, gray_code(15));
    c.fill(0, kHeight - 1, kWidth, kHeight, gray_code(15));
    c.fill(0, 0, 1, kHeight, gray_code(15));
    c.fill(kWidth - 1, 0, kWidth, kHeight, gray_code(15));
    return c.take();
}

}  // namespace

std::array<std::uint8_t, 2> gray_code(int level) {
    const std::uint8_t v = kGray[level < 0 ? 0 : level > 15 ? 15 : level];
    return to_565(v, v, v);
}

std::vector<std::string> pattern_names() { return {"gradient", "bars", "checker", "testcard"}; }

Stream pattern(std::string_view name) {
    if (name == "gradient") return gradient();
    if (name == "bars") return bars();
    if (name == "checker") return checker();
    if (name == "testcard") return testcard();
    std::string known;
    for (const std::string& n : pattern_names()) known += (known.empty() ? "" : ", ") + n;
    throw Error(fmt::format("pattern:{}", name), fmt::format("no such pattern (known: {})", known));
}

Stream default_scene() { return testcard(); }

}  // namespace sim::scene
