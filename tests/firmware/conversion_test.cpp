// The capture's gray conversion on the real image, for every pair of bus
// bytes: six frames whose pixels run through all 65536 (x, y) pairs, each
// compared with the host's conversion of the bytes sent.
#include "fixture.h"

#include "sim/scene/expected_frame.h"

namespace fwtest {
namespace {

constexpr std::size_t kFrameBytes = 24064, kPixelsPerFrame = kFrameBytes / 2;

// Pixel i of the stream is the pair (x, y) = (i >> 8, i & 0xFF); the last
// frame is filled up with the pairs from the start again.
std::vector<std::uint8_t> all_pairs_scene(std::size_t frames) {
    std::vector<std::uint8_t> s(frames * kFrameBytes);
    for (std::size_t i = 0; i < s.size() / 2; ++i) {
        s[2 * i] = std::uint8_t((i >> 8) & 0xFF);
        s[2 * i + 1] = std::uint8_t(i & 0xFF);
    }
    return s;
}

TEST(Conversion, EveryPairOfBusBytesGivesTheHostsGrayLevel) {
    const std::size_t frames = (65536 + kPixelsPerFrame - 1) / kPixelsPerFrame;  // 6
    sim::BoardConfig config;
    config.scene = all_pairs_scene(frames);
    Board b(config);
    b.clock_50mhz();
    ASSERT_TRUE(b.call("Camera_Init").returned());
    for (std::size_t f = 0; f < frames; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        ASSERT_TRUE(b.call("Camera_Capture").returned());
        const std::span<const std::uint8_t> sent(config.scene.data() + f * kFrameBytes, kFrameBytes);
        const auto expected = sim::scene::expected_frame(sent);
        const auto got = b.m.frame_buffer();
        for (std::size_t j = 0; j < expected.size(); ++j) {
            const std::size_t pixel = f * kPixelsPerFrame + 2 * j;
            ASSERT_EQ(int(got[j]), int(expected[j]))
                << "byte " << j << ": pairs (" << int(sent[4 * j]) << ", " << int(sent[4 * j + 1]) << ") and ("
                << int(sent[4 * j + 2]) << ", " << int(sent[4 * j + 3]) << "), stream pixel " << pixel;
        }
    }
}

}  // namespace
}  // namespace fwtest
