// The whole image from reset: clock, camera set-up, then frames, compared
// with the frame computed on the host from the bytes the camera sent.
#include "fixture.h"

#include "sim/scene/expected_frame.h"
#include "sim/scene/scene.h"

namespace fwtest {
namespace {

// Lets the firmware run on from main by itself, in both camera modes and once with no camera. The
// parameterised test uses a stop address as its frame marker: each run goes on from the previous
// stop, so one board serves all three frames and their order matters. At each stop it checks first
// how the bus bytes were sampled, then the picture they gave.
struct ModeCase {
    const char* name;
    sim::camera::Mode mode;
};

class EndToEnd : public testing::TestWithParam<ModeCase> {};

TEST_P(EndToEnd, EachFrameIsTheHostConversionOfTheBytesSent) {
    sim::BoardConfig config;
    config.camera_mode = GetParam().mode;
    config.scene = noise(24064, 42);
    const auto more = sim::scene::pattern("bars");
    config.scene.insert(config.scene.end(), more.begin(), more.end());
    Board b(config);
    const std::uint32_t frame_end = b.m.symbol("EnableInterrupts");
    b.m.cpu().add_stop_address(frame_end);
    // The scene holds two frames, noise then bars, so the third pass checks the wrap: captures 0,
    // 1, 2 show scene frames 0, 1, 0.
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        const auto why = b.m.run(50'000'000);
        ASSERT_EQ(why, sim::StopReason::StopAddress) << b.m.cpu().last_stop().message;
        ASSERT_EQ(b.m.cpu().pc(), frame_end);
        const auto fid = b.m.board().fidelity();
        ASSERT_FALSE(fid.frames.empty());
        const auto& f = fid.frames.back();
        // Checked apart from the picture, since a byte missed or sampled twice could still give
        // the right gray level.
        EXPECT_EQ(f.multiple, 0u);
        EXPECT_EQ(f.missed, 0u);
        EXPECT_EQ(f.once, 24064u);
        // Capture n shows scene frame n: the first capture the first.
        const std::size_t shown = std::size_t(frame) % 2;
        EXPECT_EQ(f.scene, shown);
        const std::span<const std::uint8_t> sent(config.scene.data() + shown * 24064, 24064);
        const auto expected = sim::scene::expected_frame(sent);
        const auto got = b.m.frame_buffer();
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()));
    }
}

INSTANTIATE_TEST_SUITE_P(Firmware, EndToEnd,
                         testing::Values(ModeCase{"Lockstep", sim::camera::Mode::Lockstep},
                                         ModeCase{"Timed", sim::camera::Mode::Timed}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EndToEnd, WithoutACameraTheRunSettlesInTheFrameStartWaitWithInterruptsMasked) {
    sim::BoardConfig config;
    config.camera_present = false;
    config.camera_mode = sim::camera::Mode::Timed;
    Board b(config);
    const auto why = b.m.run(100'000'000);
    // Running out of the cycle limit would give another stop reason and fail here.
    EXPECT_EQ(why, sim::StopReason::PollSettled) << b.m.cpu().last_stop().message;
    const auto& capture = b.m.image().symbol("Camera_Capture");
    EXPECT_GE(b.m.cpu().pc(), capture.address());
    EXPECT_LT(b.m.cpu().pc(), capture.address() + capture.size);
    EXPECT_EQ(b.m.cpu().primask(), 1u);
    // No frame ever started, so the picture must still be all zeros.
    const auto picture = b.m.frame_buffer();
    EXPECT_TRUE(std::all_of(picture.begin(), picture.end(), [](std::uint8_t v) { return v == 0; }));
}

}  // namespace
}  // namespace fwtest
