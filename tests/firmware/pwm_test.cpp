// PWM1_Init on the real image: the clock it puts on PB0 and the registers
// it leaves, foreign bits included.
#include "fixture.h"

#include <cmath>

namespace fwtest {
namespace {

struct RateCase {
    unsigned period;
    double hz;
};

class PwmRate : public testing::TestWithParam<RateCase> {};

TEST_P(PwmRate, Pb0CarriesASquareWaveOfTheRateForThePeriod) {
    const auto c = GetParam();
    Board b;
    b.clock_50mhz();
    ASSERT_TRUE(b.call("PWM1_Init", {c.period}).returned());
    // Let the output run for a few cycles of the wave, then measure it.
    b.m.cpu().set_settle_detection(false);
    const double cycle_s = 1.0 / c.hz;
    b.m.run(std::uint64_t(4 * cycle_s * 50e6) + 1000);
    const auto spans = b.m.board().camera_clock_stretches(b.m.clock().now());
    ASSERT_FALSE(spans.empty());
    const auto& last = spans.back();
    EXPECT_NEAR(last.hz, c.hz, c.hz * 1e-6);
    EXPECT_NEAR(last.duty, 0.5, 1e-9);
    // Each level lasts period + 1 PWM clocks of 40 ns.
    std::vector<sim::signal::Edge> edges;
    b.m.board().pin_changes(sim::BoardPin::CameraClock, last.start, b.m.clock().now(), edges);
    ASSERT_GE(edges.size(), 3u);
    const double level_ns = sim::ticks_to_seconds(edges[2].time - edges[1].time) * 1e9;
    EXPECT_NEAR(level_ns, 40.0 * (c.period + 1), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Pwm, PwmRate,
                         testing::Values(RateCase{1, 6.25e6}, RateCase{2, 12.5e6 / 3}, RateCase{65535, 12.5e6 / 65536}),
                         [](const auto& info) { return "Period" + std::to_string(info.param.period); });

// The registers PWM1_Init touches, read back.
struct Snapshot {
    std::uint32_t rcgc0, rcgc2, rcc, enable, ctl, gena, load;
    std::uint32_t afsel, den, dr8r, odr, dir, pur;
    bool operator==(const Snapshot&) const = default;
};

// The PWM unit's own registers can be read only once its clock is on.
Snapshot snapshot(Board& b, bool pwm_clocked = true) {
    using namespace addr;
    auto pwm = [&](std::uint32_t a) { return pwm_clocked ? b.reg(a) : 0u; };
    return {b.reg(RCGC0), b.reg(RCGC2), b.reg(RCC), pwm(PWMENABLE), pwm(PWM1CTL), pwm(PWM1GENA), pwm(PWM1LOAD),
            b.reg(GPIOB + AFSEL), b.reg(GPIOB + DEN), b.reg(GPIOB + DR8R), b.reg(GPIOB + ODR), b.reg(GPIOB + DIR),
            b.reg(GPIOB + PUR)};
}

TEST(Pwm, SetsItsBitsAndLeavesEveryForeignBitAlone) {
    Board b;
    b.clock_50mhz();
    ASSERT_TRUE(b.call("I2C_Init").returned());  // PB2/PB3 handed to I2C first, as in Camera_Init
    // Foreign bits set everywhere the driver shares a register.
    b.set_reg(addr::RCGC0, b.reg(addr::RCGC0) | 0x00010000);  // ADC
    b.set_reg(addr::RCGC2, b.reg(addr::RCGC2) | 0x14);        // ports C and E
    b.set_reg(addr::GPIOB + addr::DIR, 0x70);
    b.set_reg(addr::GPIOB + addr::PUR, 0x30);
    const Snapshot before = snapshot(b, false);
    ASSERT_TRUE(b.call("PWM1_Init", {1}).returned());
    const Snapshot after = snapshot(b);

    EXPECT_EQ(after.ctl, 0x01u);
    EXPECT_EQ(after.gena, 0x01u);
    EXPECT_EQ(after.load, 1u);
    EXPECT_EQ(after.enable, 0x04u) << "from its reset value 0";
    EXPECT_EQ(after.rcgc0, before.rcgc0 | (1u << 20));
    EXPECT_EQ(after.rcgc2, before.rcgc2 | 0x02);
    EXPECT_EQ(after.rcc, (before.rcc | (1u << 20)) & ~(7u << 17)) << "system clock fields survive";
    EXPECT_EQ(after.afsel, before.afsel | 0x01) << "PB2/PB3 keep their I2C set-up, PB7 its debug function";
    EXPECT_EQ(after.den, before.den | 0x01);
    EXPECT_EQ(after.dr8r, before.dr8r | 0x01);
    EXPECT_EQ(after.odr, before.odr);
    EXPECT_EQ(after.dir, before.dir);
    EXPECT_EQ(after.pur, before.pur);
    EXPECT_EQ(after.afsel & 0x80, 0x80u) << "PB7's reset-time debug setting";
    EXPECT_EQ(after.afsel & 0x0C, 0x0Cu);

    // The switch to the running rate changes only the reload value.
    ASSERT_TRUE(b.call("PWM1_Init", {2}).returned());
    Snapshot expected = after;
    expected.load = 2;
    EXPECT_EQ(snapshot(b), expected);
    EXPECT_EQ(b.reg(addr::RCC) & 0x07C03FF3, kClockWord) << "the 50 MHz set-up survives both calls";
}

TEST(Pwm, TwoCallsWithTheSamePeriodLeaveTheStateOfOne) {
    Board once, twice;
    for (Board* b : {&once, &twice}) b->clock_50mhz();
    ASSERT_TRUE(once.call("PWM1_Init", {2}).returned());
    ASSERT_TRUE(twice.call("PWM1_Init", {2}).returned());
    ASSERT_TRUE(twice.call("PWM1_Init", {2}).returned());
    EXPECT_EQ(snapshot(once), snapshot(twice));
}

}  // namespace
}  // namespace fwtest
