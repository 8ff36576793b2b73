// The PWM unit: PB0 rates, routing to the pad, actions, counting, stretches.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/common/rig.h"

namespace sim::periph::test {
namespace {

// Rate and duty of PB0 measured from its edges over `cycles` rising edges
// starting at t.
struct Measured {
    // The zeros stay when the waveform has too few rising edges, which is what the kActions row
    // with a rate of 0 expects.
    double hz = 0, duty = 0;
    std::size_t rises = 0;
};
Measured measure(const signal::Waveform& w, Ticks from, std::size_t periods) {
    Measured m;
    // Measuring from one rising edge to another covers whole cycles, so the phase at the starting
    // time cannot skew the rate or duty.
    const Ticks r0 = w.nth_rising_edge_after(from, 1);
    if (r0 == kNever) return m;
    const Ticks rn = w.nth_rising_edge_after(from, 1 + periods);
    if (rn == kNever) return m;
    std::vector<signal::Edge> edges;
    // Starting one tick early keeps the edge at r0 in the list. An edge's level lasts until the
    // next edge, so the last edge serves only as an end.
    w.edges_between(r0 - 1, rn, edges);
    Ticks high = 0;
    for (std::size_t i = 0; i + 1 < edges.size(); ++i)
        if (edges[i].level) high += edges[i + 1].time - edges[i].time;
    m.hz = double(periods) * double(kTicksPerSecond) / double(rn - r0);
    m.duty = double(high) / double(rn - r0);
    m.rises = periods;
    return m;
}

// The output inverts once per counter pass, so a level lasts LOAD + 1 PWM clocks of 24 ticks. LOAD
// 1 gives 48 ticks per level and 96 per cycle: 6.25 MHz at 600 million ticks per second.
struct RateCase {
    std::uint16_t period;  // PWM1LOAD
    double hz;
    Ticks level_ticks;     // each level
};
class PwmRate : public ::testing::TestWithParam<RateCase> {};
const RateCase kRates[] = {
    {.period = 1, .hz = 6.25e6, .level_ticks = 48},  // 80 ns per level
    {.period = 2, .hz = 12.5e6 / 3, .level_ticks = 72},  // 120 ns
    {.period = 65535, .hz = 190.73486328125, .level_ticks = 65536 * 24},
};
TEST_P(PwmRate, SquareWaveOnPb0At50MHz) {
    Rig r;
    r.pwm1_init(GetParam().period);
    const Ticks t = r.clock.now();
    const Measured m = measure(r.pb0(), t, 4);
    EXPECT_NEAR(m.hz, GetParam().hz, GetParam().hz * 1e-9);
    EXPECT_DOUBLE_EQ(m.duty, 0.5);
    const Ticks e1 = r.pb0().next_edge_after(t);
    EXPECT_EQ(r.pb0().next_edge_after(e1) - e1, GetParam().level_ticks);
    // The same through a read of the pad.
    EXPECT_EQ(r.pb.pad_level(0, e1), r.pb0().level_at(e1));
    // An edge's time is the first tick at the new level, so the tick before it still reads the old
    // one.
    EXPECT_NE(r.pb.pad_level(0, e1), r.pb.pad_level(0, e1 - 1));
    EXPECT_EQ(r.pb.next_change(0x01 << 2), e1);  // a poll of PB0 may skip to its next edge
    EXPECT_EQ(rd(r.pwm, Pwm::GEN1 + Pwm::G_CTL), 0x01u);
    EXPECT_EQ(rd(r.pwm, Pwm::GEN1 + Pwm::G_GENA), 0x01u);
    EXPECT_EQ(rd(r.pwm, Pwm::GEN1 + Pwm::G_LOAD), GetParam().period);
}
INSTANTIATE_TEST_SUITE_P(Periods, PwmRate, ::testing::ValuesIn(kRates),
                         [](const auto& info) { return "period_" + std::to_string(info.param.period); });

struct RouteCase {
    const char* name;
    // Every gate defaults to on, so a row closes at most one of them and all_set is the control.
    bool enable = true, afsel = true, den = true;  // PWMENABLE's bit, PB0's AFSEL and DEN bits
};
class PwmRouting : public ::testing::TestWithParam<RouteCase> {};
const RouteCase kRoutes[] = {
    {.name = "all_set"},
    {.name = "no_enable", .enable = false},
    {.name = "no_afsel", .afsel = false},
    {.name = "no_den", .den = false},
};
TEST_P(PwmRouting, Pb0CarriesTheClockOnlyWithEnableAfselAndDen) {
    const RouteCase& c = GetParam();
    Rig r;
    // Passing false leaves the pad unrouted, so AFSEL and DEN are set only where the case asks for
    // them.
    r.pwm1_init(1, false);
    if (c.afsel) set_bits(r.pb, GpioPort::AFSEL, 1);
    if (c.den) set_bits(r.pb, GpioPort::DEN, 1);
    if (!c.enable) wr(r.pwm, Pwm::ENABLE, 0);
    const bool expect = c.enable && c.afsel && c.den;
    const Ticks t = r.clock.now();
    EXPECT_EQ(r.pb0().next_edge_after(t) != kNever, expect);
    EXPECT_EQ(r.pb0().frequency_at(t + 1000) > 0, expect);
    // The generator runs either way.
    EXPECT_NE(r.pwm.signal_a_at(t + 48), r.pwm.signal_a_at(t + 96));
}
INSTANTIATE_TEST_SUITE_P(Gates, PwmRouting, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PwmClock, GatedUnitAndDividerOffStopOrSpeedTheCounter) {
    Rig r;
    r.pwm1_init(1);
    const Ticks t = r.clock.now();
    EXPECT_GT(r.pb0().frequency_at(t), 0);
    // Without the divider the PWM clock is the system clock: twice the rate.
    wr(r.sysctl, Sysctl::RCC, rd(r.sysctl, Sysctl::RCC) & ~Sysctl::RCC_USEPWMDIV);
    // A PWM clock is now 12 ticks, so LOAD 1 gives 24 ticks per level and 48 per cycle: 600e6 / 48
    // = 12.5 MHz.
    EXPECT_DOUBLE_EQ(r.pb0().frequency_at(r.clock.now()), 12.5e6);
    run_cycles(r.clock, 7);
    wr(r.sysctl, Sysctl::RCGC0, 0);  // the unit's clock off: the counter stops
    const Ticks off = r.clock.now();
    EXPECT_EQ(r.pb0().next_edge_after(off), kNever);
    EXPECT_EQ(r.pwm.next_change(Pwm::GEN1 + Pwm::G_COUNT), kNever);
}

TEST(PwmClock, RestartAtANewPeriodIsRecordedAsStretches) {
    Rig r;
    const Ticks t0 = r.clock.now();
    r.pwm1_init(1);
    const Ticks t1 = r.clock.now();
    run_cycles(r.clock, 50'000);  // 1 ms
    r.pwm1_init(2);
    run_cycles(r.clock, 50'000);
    const auto spans = r.pb0().spans(r.clock.now());
    // At least three: idle before the first start, the run at LOAD 1 and the run at LOAD 2. The
    // restart may add a short idle one.
    ASSERT_GE(spans.size(), 3u);
    EXPECT_EQ(spans.front().hz, 0);
    EXPECT_LE(spans.front().end, t1);
    EXPECT_GE(spans.front().end, t0);
    std::vector<double> rates;
    for (const auto& s : spans)
        if (s.hz > 0) rates.push_back(s.hz);
    ASSERT_EQ(rates.size(), 2u);
    EXPECT_DOUBLE_EQ(rates[0], 6.25e6);
    EXPECT_NEAR(rates[1], 12.5e6 / 3, 1e-3);
    EXPECT_DOUBLE_EQ(spans.back().duty, 0.5);
    EXPECT_EQ(spans.back().end, r.clock.now());
    // The stop between the two runs lasts only the few writes in between.
    for (const auto& s : spans)
        if (s.hz == 0 && s.start > t1) {
            // 2 microseconds are 100 cycles at 50 MHz. The test on s.start leaves out the idle
            // span before the first run.
            EXPECT_LT(s.end - s.start, microseconds(2));
        }
}

struct ActionCase {
    const char* name;
    bool updown = false;  // count up and down instead of down
    std::uint16_t load = 0, cmpa = 0;
    // Two bits per event, from bit 0: counter at zero, at LOAD, at CMPA going up, at CMPA going
    // down. 1 inverts, 2 drives low, 3 drives high. So 0x08C is high at LOAD and low at CMPA going
    // down.
    std::uint32_t gena = 0;  // PWM1GENA: the actions
    double hz = 0, duty = 0;
};
// Counting down, a pass takes LOAD + 1 clocks; up and down, it takes 2 * LOAD. With LOAD 99 and
// CMPA 25 the output is high from 99 down to 25, 74 of 100 clocks. Up and down with LOAD 100 and
// CMPA 30, it is high for 2 * 70 of 200.
class PwmActions : public ::testing::TestWithParam<ActionCase> {};
// PWM clock 25 MHz.
const ActionCase kActions[] = {
    {.name = "invert_at_zero", .load = 4, .cmpa = 0, .gena = 0x001, .hz = 25e6 / 10, .duty = 0.5},
    {.name = "high_at_load_low_at_cmpa_down", .load = 99, .cmpa = 25, .gena = 0x08C, .hz = 25e6 / 100, .duty = 0.74},
    {.name = "high_at_zero_low_at_load", .load = 9, .cmpa = 0, .gena = 0x00B, .hz = 25e6 / 10, .duty = 0.1},
    {.name = "updown_high_up_low_down", .updown = true, .load = 100, .cmpa = 30, .gena = 0x0B0, .hz = 25e6 / 200,
     .duty = 0.7},
    {.name = "updown_invert_at_load", .updown = true, .load = 50, .cmpa = 0, .gena = 0x004, .hz = 25e6 / 200,
     .duty = 0.5},
    {.name = "cmpa_beyond_load_never_matches", .load = 9, .cmpa = 20, .gena = 0x0C0 | 0x003, .hz = 0, .duty = 0},
};
TEST_P(PwmActions, RateAndDuty) {
    const ActionCase& c = GetParam();
    Rig r;
    r.pwm1_init(1);
    // This write leaves the enable bit clear, so the generator stands still while LOAD, CMPA and
    // GENA change. The later set_bits starts it and keeps the mode bit.
    wr(r.pwm, Pwm::GEN1 + Pwm::G_CTL, c.updown ? Pwm::CTL_MODE : 0);
    wr(r.pwm, Pwm::GEN1 + Pwm::G_LOAD, c.load);
    wr(r.pwm, Pwm::GEN1 + Pwm::G_CMPA, c.cmpa);
    wr(r.pwm, Pwm::GEN1 + Pwm::G_GENA, c.gena);
    set_bits(r.pwm, Pwm::GEN1 + Pwm::G_CTL, Pwm::CTL_ENABLE);
    const Measured m = measure(r.pb0(), r.clock.now(), 3);
    EXPECT_NEAR(m.hz, c.hz, 1e-6);
    if (c.hz > 0) {
        EXPECT_NEAR(m.duty, c.duty, 1e-12);
    } else {
        // The action at zero may still raise the output once; looking a million ticks ahead skips
        // that edge, after which driving high changes nothing.
        EXPECT_EQ(r.pb0().next_edge_after(r.clock.now() + 1'000'000), kNever);
    }
}
INSTANTIATE_TEST_SUITE_P(Gena, PwmActions, ::testing::ValuesIn(kActions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PwmCounter, CountsDownAndTakesANewLoadAtZero) {
    Rig r;
    r.pwm1_init(9);  // 10 PWM clocks per pass, 24 ticks each
    const Ticks t = r.clock.now();
    std::vector<std::uint32_t> counts;
    for (int i = 0; i < 12; ++i) {
        // Sampling 12 ticks into each 24-tick PWM clock keeps the read away from the moment the
        // counter steps.
        run_until(r.clock, t + Ticks(i) * 24 + 12);
        counts.push_back(rd(r.pwm, Pwm::GEN1 + Pwm::G_COUNT));
    }
    // From reset the counter is 0; the first step reloads it.
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9}));
    // A new LOAD written mid-pass applies after the counter reaches zero.
    run_until(r.clock, t + 13 * 24 + 12);  // counter 7
    wr(r.pwm, Pwm::GEN1 + Pwm::G_LOAD, 3);
    EXPECT_EQ(rd(r.pwm, Pwm::GEN1 + Pwm::G_COUNT), 7u);
    std::vector<std::uint32_t> after;
    // The old pass runs on from 6 to 0, then passes of 4 clocks (3, 2, 1, 0) follow.
    for (int i = 14; i < 27; ++i) {
        run_until(r.clock, t + Ticks(i) * 24 + 12);
        after.push_back(rd(r.pwm, Pwm::GEN1 + Pwm::G_COUNT));
    }
    EXPECT_EQ(after, (std::vector<std::uint32_t>{6, 5, 4, 3, 2, 1, 0, 3, 2, 1, 0, 3, 2}));
    // LOAD 3 means 4 PWM clocks per level, hence 8 per output cycle.
    EXPECT_DOUBLE_EQ(r.pb0().frequency_at(r.clock.now()), 25e6 / 8);
}

}  // namespace
}  // namespace sim::periph::test
