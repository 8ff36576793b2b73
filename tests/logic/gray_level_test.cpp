// The capture's pure logic, run on the host: the same inline functions that
// Camera_Capture calls.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "camera.h"

namespace {

struct GrayCase {
    unsigned char x, y;
    int level;
};

// The worked examples, including both sides of the clamp and the row
// where all six green bits are set but green counts 14.
constexpr GrayCase kWorkedExamples[] = {
    {0x00, 0x00, 0}, {0xFF, 0xFF, 15}, {0xF9, 0x1F, 15}, {0xFA, 0x1F, 15},
    {0xF8, 0x1C, 14}, {0x84, 0x10, 9},  {0x07, 0xE0, 3},  {0x20, 0x00, 1},
};

TEST(GrayLevel, WorkedExamples) {
    for (const auto& c : kWorkedExamples) {
        SCOPED_TRACE(testing::Message() << std::hex << "x=0x" << int(c.x) << " y=0x" << int(c.y));
        EXPECT_EQ(camera::GrayLevel(c.x, c.y), c.level);
    }
}

TEST(GrayLevel, EqualsSumOverFourCappedAt15ForAllPairs) {
    for (int x = 0; x < 256; ++x) {
        for (int y = 0; y < 256; ++y) {
            const int s = (x >> 3) + ((x & 7) + (y >> 5)) + (y & 0x1F);
            const int expected = std::min(s / 4, 15);
            ASSERT_EQ(camera::GrayLevel(x, y), expected) << "x=" << x << " y=" << y;
        }
    }
}

// Converts one line of 256 bus bytes the way the capture does.
std::vector<unsigned char> ConvertLine(const std::array<unsigned char, 256>& line) {
    std::vector<unsigned char> out(64, 0xA5);
    int flag = 0, count = 0;
    unsigned char store = 0;
    for (int k = 0; k < 256; k += 2)
        camera::PackNibble(camera::GrayLevel(line[k], line[k + 1]), flag, store, count, out.data());
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(count, 64);
    return out;
}

TEST(PackNibble, EarlierPixelGoesToTheHighNibble) {
    unsigned char picture[2] = {0xEE, 0xEE};
    int flag = 0, count = 0;
    unsigned char store = 0;
    camera::PackNibble(camera::GrayLevel(0x07, 0xE0), flag, store, count, picture);
    EXPECT_EQ(count, 0) << "nothing is stored after the first half";
    EXPECT_EQ(picture[0], 0xEE);
    camera::PackNibble(camera::GrayLevel(0xFF, 0xFF), flag, store, count, picture);
    EXPECT_EQ(picture[0], 0x3F);
    EXPECT_EQ(picture[1], 0xEE) << "one byte per pair";
    EXPECT_EQ(count, 1);
    EXPECT_EQ(flag, 0);
}

TEST(PackNibble, ConstantBusesGiveConstantLines) {
    const struct { unsigned char bus, packed; } cases[] = {{0x00, 0x00}, {0xFF, 0xFF}, {0x84, 0x77}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.bus));
        std::array<unsigned char, 256> line;
        line.fill(c.bus);
        EXPECT_EQ(ConvertLine(line), std::vector<unsigned char>(64, c.packed));
    }
}

TEST(PackNibble, ByteJComesFromSamples4jTo4jPlus3) {
    std::array<unsigned char, 256> line{};
    // Only pixel 2j (samples 4j, 4j+1) and pixel 127 (samples 254, 255) are bright.
    const int j = 5;
    line[4 * j] = 0xFF;
    line[4 * j + 1] = 0xFF;
    line[254] = 0xFF;
    line[255] = 0xFF;
    auto out = ConvertLine(line);
    for (int b = 0; b < 64; ++b) {
        const unsigned char expected = b == j ? 0xF0 : b == 63 ? 0x0F : 0x00;
        EXPECT_EQ(out[b], expected) << "byte " << b;
    }
}

}  // namespace
