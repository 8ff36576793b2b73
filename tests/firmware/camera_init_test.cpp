// Camera_Init and Delay2 on the real image.
#include "fixture.h"

namespace fwtest {
namespace {

// Checks Camera_Init by what it leaves on the I2C bus, on the camera clock and in the GPIO
// registers, and Delay2 by the CPU's instruction count. Each test builds its own Board, which has
// already run to main, so no state carries over. The Camera_Init tests call clock_50mhz first,
// because the expected camera clock rates assume a 50 MHz system clock; the Delay2 tests count
// instructions and need no clock set-up.
TEST(CameraInit, WritesTheThreeRegistersWithTheCameraClockedAt6_25MHz) {
    Board b;
    b.clock_50mhz();
    ASSERT_TRUE(b.call("Camera_Init").returned());
    const auto& t = b.m.board().i2c_transfers();
    ASSERT_EQ(t.size(), 3u) << "three transfers and nothing else";
    const std::vector<std::uint8_t> expected[] = {{0x02, 0xC0}, {0x03, 0x22}, {0x1E, 0x48}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t[i].address, 0x3C);
        EXPECT_FALSE(t[i].read);
        EXPECT_TRUE(t[i].address_ack);
        EXPECT_EQ(t[i].data, expected[i]);
        EXPECT_EQ(t[i].ack, (std::vector<bool>{true, true}));
        EXPECT_TRUE(t[i].stop);
    }
    const auto writes = b.m.board().camera_register_writes();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[2].reg, 0x1E);
    EXPECT_EQ(writes[2].value, 0x48);

    // 6.25 MHz from before the first transfer until after the third,
    // 4.1667 MHz from then on.
    const auto spans = b.m.board().camera_clock_stretches(b.m.clock().now());
    std::vector<sim::signal::Span> running;
    // Stretches at 0 Hz are dropped, so only the speeds of the running clock are compared.
    for (const auto& s : spans)
        if (s.hz > 0) running.push_back(s);
    ASSERT_EQ(running.size(), 2u);
    EXPECT_NEAR(running[0].hz, 6.25e6, 1);
    EXPECT_LT(running[0].start, t[0].start);
    EXPECT_GT(running[0].end, t[2].end);
    EXPECT_NEAR(running[1].hz, 12.5e6 / 3, 1);
    EXPECT_EQ(running[1].end, b.m.clock().now()) << "and runs on";
    EXPECT_NEAR(running[1].duty, 0.5, 1e-9);
}

TEST(CameraInit, WithTheCameraAbsentMakesAllThreeAttemptsAndReturns) {
    sim::BoardConfig config;
    config.camera_present = false;
    Board b(config);
    b.clock_50mhz();
    ASSERT_TRUE(b.call("Camera_Init").returned());
    const auto& t = b.m.board().i2c_transfers();
    ASSERT_EQ(t.size(), 3u);
    for (const auto& x : t) {
        EXPECT_FALSE(x.address_ack);
        EXPECT_TRUE(x.data.empty()) << "the early STOP follows the refused address";
    }
    // The period is LOAD + 1 ticks: 2 gives 3 ticks, and 12.5 MHz / 3 = 4.1667 MHz.
    EXPECT_EQ(b.reg(addr::PWM1LOAD), 2u) << "the clock was switched";
}

TEST(CameraInit, SetsUpTheCameraPinsAndOnlyThem) {
    Board b;
    b.clock_50mhz();
    // Port D all outputs; port A (PA0-PA5 on this chip) all outputs, with
    // PA0, PA1 and PA5 digitally enabled.
    b.set_reg(addr::RCGC2, 0x09);
    // Ports A and D must be clocked (bits 0 and 3 of RCGC2) before their registers can be preset.
    b.set_reg(addr::GPIOD + addr::DIR, 0xFF);
    b.set_reg(addr::GPIOA + addr::DIR, 0x3F);
    b.set_reg(addr::GPIOA + addr::DEN, 0x23);
    ASSERT_TRUE(b.call("Camera_Init").returned());
    EXPECT_EQ(b.reg(addr::GPIOD + addr::DIR), 0x00u);
    EXPECT_EQ(b.reg(addr::GPIOD + addr::DEN), 0xFFu);
    // PA2-PA4 are mask 0x1C: 0x3F & ~0x1C = 0x23 for DIR, and 0x23 | 0x1C = 0x3F for DEN below.
    EXPECT_EQ(b.reg(addr::GPIOA + addr::DIR), 0x23u) << "PA2-PA4 inputs, the others keep their direction";
    EXPECT_EQ(b.reg(addr::GPIOA + addr::DEN), 0x3Fu);
    EXPECT_EQ(b.reg(addr::GPIOA + addr::AFSEL), 0x00u);
    EXPECT_EQ(b.reg(addr::GPIOD + addr::AFSEL), 0x00u);
}

TEST(Delay2, MakesExactlyCountPasses) {
    Board b;
    for (std::uint32_t n : {1u, 2u, 50u, 1000u}) {
        SCOPED_TRACE(n);
        // The counter runs on across calls, so the count is a difference: n = 50 gives 2 x 50 + 1
        // = 101.
        const auto before = b.m.cpu().instructions();
        auto r = b.call("Delay2", {n});
        ASSERT_TRUE(r.returned());
        EXPECT_EQ(b.m.cpu().instructions() - before, 2 * std::uint64_t(n) + 1) << "n x (subs, bne) and the return";
        EXPECT_EQ(b.m.cpu().reg(0), 0u);
    }
}

TEST(Delay2, ACountOfZeroWrapsTo2To32Passes) {
    // Without skipping: a while into the loop, the count has wrapped.
    Board slow(sim::BoardConfig{}, /*skip=*/false);
    // At two instructions a pass, 30,000 cycles allow at most 15,000 passes, so r0 cannot fall to
    // 0xFFFF0000.
    auto r = slow.call("Delay2", {0}, 30'000);
    EXPECT_FALSE(r.returned());
    const std::uint32_t left = slow.m.cpu().reg(0);
    EXPECT_GT(left, 0xFFFF0000u) << "0 - 1 wrapped to 0xFFFFFFFF and counts down from there";

    // With the counted loop skipped exactly: all 2^32 passes, then the return.
    Board b;
    const auto before = b.m.cpu().instructions();
    // The default limit of 200,000,000 cycles is far below the 2^33 + 1 instructions expected, so
    // it is lifted.
    r = b.call("Delay2", {0}, ~0ull);
    ASSERT_TRUE(r.returned());
    EXPECT_EQ(b.m.cpu().instructions() - before, 2 * (std::uint64_t(1) << 32) + 1);
}

}  // namespace
}  // namespace fwtest
