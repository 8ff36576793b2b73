// System control: reset state, PLL lock, system and PWM clocks, gating.
#include <gtest/gtest.h>

#include "tests/common/rig.h"

namespace sim::periph::test {
namespace {

// The device changes the clock's rate and files reports through these objects, so they are
// declared first and thus built before it and destroyed after it.
struct SysctlBench : ::testing::Test {
    Clock clock;
    Reports reports;
    Sysctl s{clock, reports};
};

TEST_F(SysctlBench, ResetsToTheOscillatorWithThePllOff) {
    EXPECT_EQ(rd(s, Sysctl::RCC), 0x078E3AC0u);
    EXPECT_EQ(rd(s, Sysctl::RIS), 0u);
    // Time is kept at 600 million ticks per second, so a cycle at 6 MHz is 100 ticks. SYSDIV is
    // nonzero at reset but has no effect while USESYSDIV is clear.
    EXPECT_EQ(clock.ticks_per_cycle, 100u);  // 6 MHz
    EXPECT_EQ(s.system_hz(), 6'000'000u);
    EXPECT_EQ(s.next_change(Sysctl::RIS), kNever);
    for (unsigned r = 0; r < 3; ++r) EXPECT_EQ(rd(s, Sysctl::RCGC0 + 4 * r), 0u);
    EXPECT_EQ(rd(s, Sysctl::DID1) >> 16 & 0xFF, 0x11u);
}

TEST_F(SysctlBench, PllLocksHalfAMillisecondAfterPowerUpAndTheLockFlagLatches) {
    // Moving off time zero first shows that the lock is timed from the power-up write and not from
    // the start of the clock.
    run_cycles(clock, 1000);
    const Ticks powered = clock.now();
    // BYPASS stays set, so the system keeps running from the oscillator and a cycle stays at 100
    // ticks through the wait.
    wr(s, Sysctl::RCC, 0x078E3AC0 & ~(Sysctl::RCC_PWRDN | Sysctl::RCC_OEN));
    EXPECT_EQ(s.next_change(Sysctl::RIS), powered + Sysctl::kPllLockTime);
    run_until(clock, powered + Sysctl::kPllLockTime - clock.ticks_per_cycle);  // one cycle before
    EXPECT_EQ(rd(s, Sysctl::RIS), 0u);
    run_until(clock, powered + Sysctl::kPllLockTime);
    EXPECT_EQ(rd(s, Sysctl::RIS), Sysctl::RIS_PLLLRIS);
    // Once the flag is latched nothing further is due, so the register has no next change.
    EXPECT_EQ(s.next_change(Sysctl::RIS), kNever);
    // MISC masks with IMC on read; writing 1 clears the raw bit.
    EXPECT_EQ(rd(s, Sysctl::MISC), 0u);
    wr(s, Sysctl::IMC, Sysctl::RIS_PLLLRIS);
    EXPECT_EQ(rd(s, Sysctl::MISC), Sysctl::RIS_PLLLRIS);
    wr(s, Sysctl::MISC, Sysctl::RIS_PLLLRIS);
    EXPECT_EQ(rd(s, Sysctl::RIS), 0u);
    // Clearing the raw flag only acknowledges the event; the PLL itself stays locked.
    EXPECT_TRUE(s.pll_locked());
}

TEST_F(SysctlBench, ClearingTheFlagBeforeTheLockDoesNotLoseIt) {
    wr(s, Sysctl::RCC, 0x078E3AC0 & ~(Sysctl::RCC_PWRDN | Sysctl::RCC_OEN));
    run_cycles(clock, 100);
    // The flag is not set yet, so this clear has nothing to remove and must not cancel the pending
    // lock.
    wr(s, Sysctl::MISC, Sysctl::RIS_PLLLRIS);
    run_until(clock, s.next_change(Sysctl::RIS));
    EXPECT_EQ(rd(s, Sysctl::RIS), Sysctl::RIS_PLLLRIS);
}

TEST_F(SysctlBench, FirmwareClockSequenceGives50MHz) {
    clock_50mhz(s, clock);
    // The value holds SYSDIV 3 with USESYSDIV, the crystal field as at reset, and BYPASS, PWRDN
    // and OEN clear. The PLL's 200 MHz divided by 3 + 1 gives 50 MHz. PWMDIV keeps its reset bits.
    EXPECT_EQ(rd(s, Sysctl::RCC) & 0x07FFFFFF, 0x01C002C0u | (0x078E3AC0 & (Sysctl::RCC_PWMDIV)));
    EXPECT_EQ(s.system_hz(), 50'000'000u);
    EXPECT_EQ(clock.ticks_per_cycle, 12u);
    const Ticks t = clock.now();
    run_cycles(clock, 50);  // a microsecond
    EXPECT_EQ(clock.now() - t, microseconds(1));
}

struct ClockCase {
    const char* name;
    std::uint32_t rcc;      // written after the PLL has locked (where it is powered)
    std::uint64_t hz;       // system clock
    std::uint32_t pwm_tpc;  // ticks per PWM clock
};

class ClockTable : public ::testing::TestWithParam<ClockCase> {};

// The PLL is powered with its output on, but BYPASS is still set: a case must also clear BYPASS to
// run from the PLL.
constexpr std::uint32_t kPllOn = 0x078E3AC0 & ~(Sysctl::RCC_PWRDN | Sysctl::RCC_OEN);
// The field holds the divisor minus one: sysdiv(4) divides by 5, so 200 MHz becomes 40 MHz and a
// cycle 15 ticks.
constexpr std::uint32_t sysdiv(std::uint32_t d) { return d << 23; }

// With BYPASS clear the divider applies even without USESYSDIV, as in pll_divider_forced: 200 / 10
// = 20 MHz. The PWM clock equals the system clock unless USEPWMDIV is set; then PWMDIV 0 divides
// by 2, 4 by 32 and 7 by 64.
const ClockCase kClockCases[] = {
    {.name = "main_oscillator", .rcc = 0x078E3AC0, .hz = 6'000'000, .pwm_tpc = 100},
    {.name = "main_oscillator_divided", .rcc = (0x078E3AC0 & ~Sysctl::RCC_SYSDIV) | sysdiv(1) | Sysctl::RCC_USESYSDIV,
     .hz = 3'000'000, .pwm_tpc = 200},
    {.name = "internal_oscillator", .rcc = 0x078E3AC0 | (1u << 4), .hz = 15'000'000, .pwm_tpc = 40},
    {.name = "internal_oscillator_quarter", .rcc = 0x078E3AC0 | (2u << 4), .hz = 3'750'000, .pwm_tpc = 160},
    {.name = "pll_50mhz",
     .rcc = (kPllOn & ~Sysctl::RCC_SYSDIV & ~Sysctl::RCC_BYPASS) | sysdiv(3) | Sysctl::RCC_USESYSDIV, .hz = 50'000'000,
     .pwm_tpc = 12},
    {.name = "pll_40mhz",
     .rcc = (kPllOn & ~Sysctl::RCC_SYSDIV & ~Sysctl::RCC_BYPASS) | sysdiv(4) | Sysctl::RCC_USESYSDIV, .hz = 40'000'000,
     .pwm_tpc = 15},
    {.name = "pll_divider_forced", .rcc = (kPllOn & ~Sysctl::RCC_SYSDIV & ~Sysctl::RCC_BYPASS) | sysdiv(9),
     .hz = 20'000'000, .pwm_tpc = 30},
    {.name = "pll_output_disabled_stays_on_oscillator",
     .rcc = (kPllOn & ~Sysctl::RCC_SYSDIV & ~Sysctl::RCC_BYPASS) | Sysctl::RCC_OEN | sysdiv(3) | Sysctl::RCC_USESYSDIV,
     .hz = 1'500'000, .pwm_tpc = 400},
    {.name = "pwm_divider_2",
     .rcc = (kPllOn & ~Sysctl::RCC_SYSDIV & ~Sysctl::RCC_BYPASS & ~Sysctl::RCC_PWMDIV) | sysdiv(3) | Sysctl::RCC_USESYSDIV | Sysctl::RCC_USEPWMDIV,
     .hz = 50'000'000, .pwm_tpc = 24},
    {.name = "pwm_divider_32",
     .rcc = (kPllOn & ~Sysctl::RCC_SYSDIV & ~Sysctl::RCC_BYPASS & ~Sysctl::RCC_PWMDIV) | (4u << 17) | sysdiv(3) | Sysctl::RCC_USESYSDIV | Sysctl::RCC_USEPWMDIV,
     .hz = 50'000'000, .pwm_tpc = 12 * 32},
    {.name = "pwm_divider_64",
     .rcc = (kPllOn & ~Sysctl::RCC_SYSDIV & ~Sysctl::RCC_BYPASS) | sysdiv(3) | Sysctl::RCC_USESYSDIV | Sysctl::RCC_USEPWMDIV,
     .hz = 50'000'000, .pwm_tpc = 12 * 64},
};

TEST_P(ClockTable, SystemAndPwmClock) {
    const ClockCase& c = GetParam();
    Clock clock;
    Reports reports;
    Sysctl s{clock, reports};
    // Cases that leave the PLL off must skip this, as no lock would ever come to wait for. The
    // others need it, or clearing BYPASS would leave them on the oscillator.
    if (!(c.rcc & Sysctl::RCC_PWRDN)) {  // power the PLL from the oscillator and let it lock
        wr(s, Sysctl::RCC, 0x078E3AC0 & ~Sysctl::RCC_PWRDN);
        run_until(clock, s.next_change(Sysctl::RIS));
        // The read makes the device notice the lock before the case's own RCC value is written.
        rd(s, Sysctl::RIS);
    }
    wr(s, Sysctl::RCC, c.rcc);
    EXPECT_EQ(s.system_hz(), c.hz);
    // The device's own figure and the rate it has set on the shared clock must agree.
    EXPECT_EQ(clock.hz(), c.hz);
    EXPECT_EQ(s.pwm_ticks_per_clock(), c.pwm_tpc);
}

INSTANTIATE_TEST_SUITE_P(Rcc, ClockTable, ::testing::ValuesIn(kClockCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An access is made at its data phase, which the core's counter has
// passed when the device sees it: a clock change written by it, and the
// PLL lock it starts, count from that moment, not from the clock's now().
TEST_F(SysctlBench, AWriteTakesEffectAtItsAccessTimeNotAtTheClocksNow) {
    run_cycles(clock, 1000);
    const AccessTime at{clock.now(), clock.cycles, 0x1234};
    run_cycles(clock, 3);  // the rest of the instruction, already counted
    // Oscillator divided by SYSDIV + 1 = 2 (200 ticks a cycle), PLL powered.
    const std::uint32_t rcc = (0x078E3AC0 & ~(Sysctl::RCC_SYSDIV | Sysctl::RCC_PWRDN | Sysctl::RCC_OEN)) |
                              (1u << 23) | Sysctl::RCC_USESYSDIV;
    // Called directly so that the access time can lie 3 cycles behind the clock.
    ASSERT_TRUE(s.write(Sysctl::RCC, 4, rcc, at));
    EXPECT_EQ(clock.ticks_per_cycle, 200u);
    // Those cycles were first counted at 100 ticks each, so the write must move now() from 300 to
    // 600 ticks after the access.
    EXPECT_EQ(clock.now(), at.time + 3 * 200) << "the 3 cycles after the write run at the new rate";
    EXPECT_EQ(s.pll_lock_time(), at.time + Sysctl::kPllLockTime);
}

TEST_F(SysctlBench, PllSelectedBeforeLockWaitsForTheLock) {
    wr(s, Sysctl::RCC, (kPllOn & ~Sysctl::RCC_SYSDIV & ~Sysctl::RCC_BYPASS) | sysdiv(3) | Sysctl::RCC_USESYSDIV);
    EXPECT_EQ(s.system_hz(), 1'500'000u);  // the oscillator through the divider, until the lock
    EXPECT_EQ(reports.count(Issue::Config), 1u);
    run_until(clock, s.pll_lock_time());
    rd(s, Sysctl::RIS);  // the lock is observed at the next access
    EXPECT_EQ(s.system_hz(), 50'000'000u);
}

struct NoLockCase {
    const char* name;
    std::uint32_t rcc;
    bool knob;
};
// Three separate causes: a crystal setting other than the 6 MHz one, the internal oscillator as
// reference, and the forced fault with otherwise good settings.
class NoLock : public ::testing::TestWithParam<NoLockCase> {};
const NoLockCase kNoLock[] = {
    {.name = "xtal_8mhz", .rcc = (kPllOn & ~Sysctl::RCC_XTAL) | (0xEu << 6), .knob = false},
    {.name = "internal_oscillator_reference", .rcc = kPllOn | (1u << 4), .knob = false},
    {.name = "fault_knob", .rcc = kPllOn, .knob = true},
};
TEST_P(NoLock, PllNeverLocksAndThePollCanSettle) {
    Clock clock;
    Reports reports;
    Sysctl s{clock, reports};
    s.set_pll_never_locks(GetParam().knob);
    wr(s, Sysctl::RCC, GetParam().rcc);
    EXPECT_EQ(s.next_change(Sysctl::RIS), kNever);
    // Even at the internal oscillator's 15 MHz this is over 60 ms, far beyond the normal lock
    // time.
    run_cycles(clock, 1'000'000);
    EXPECT_EQ(rd(s, Sysctl::RIS), 0u);
    // Selecting a PLL that has not locked must leave the system on its oscillator and report the
    // configuration.
    wr(s, Sysctl::RCC, GetParam().rcc & ~Sysctl::RCC_BYPASS);
    EXPECT_LT(s.system_hz(), 50'000'000u);
    EXPECT_GE(reports.count(Issue::Config), 1u);
}
INSTANTIATE_TEST_SUITE_P(Rcc, NoLock, ::testing::ValuesIn(kNoLock),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SysctlBench, ClockGatesFollowRcgc) {
    wr(s, Sysctl::RCGC0, 1u << 20);
    wr(s, Sysctl::RCGC1, 1u << 12);
    // 0x09 sets bits 0 and 3. The checks below name a register by its index and then a bit, and
    // the clear bits show that neighbours and registers do not mix.
    wr(s, Sysctl::RCGC2, 0x09);
    EXPECT_TRUE(s.gate_enabled(0, 20));
    EXPECT_TRUE(s.gate_enabled(1, 12));
    EXPECT_TRUE(s.gate_enabled(2, 0));
    EXPECT_FALSE(s.gate_enabled(2, 1));
    EXPECT_TRUE(s.gate_enabled(2, 3));
    EXPECT_FALSE(s.gate_enabled(1, 0));
}

TEST_F(SysctlBench, BadAccessesAreLoggedOnceByCategory) {
    std::uint32_t v;
    EXPECT_TRUE(s.read(0x0F0, 4, v, access_now(clock)));  // no register there
    EXPECT_TRUE(s.read(0x0F0, 4, v, access_now(clock)));
    // An unknown register still completes the access and reads as zero; only the misaligned one
    // below fails.
    EXPECT_EQ(v, 0u);
    wr(s, Sysctl::RIS, 0xFF);                            // read-only
    wr(s, Sysctl::RCC, 0x078E3AC0 | 0xF0000000u);        // reserved bits
    // The reserved bits are dropped while the rest of the write is kept.
    EXPECT_EQ(rd(s, Sysctl::RCC), 0x078E3AC0u);
    EXPECT_FALSE(s.read(Sysctl::RCC + 1, 2, v, access_now(clock)));  // misaligned: bus fault
    EXPECT_EQ(reports.count(Issue::UnknownRegister), 1u);
    // count() gives the number of distinct entries, while an entry's own count gives its repeats:
    // two reads at 0x0F0 make one entry with count 2.
    EXPECT_EQ(reports.all()[0].count, 2u);
    EXPECT_EQ(reports.count(Issue::ReadOnly), 1u);
    EXPECT_EQ(reports.count(Issue::ReservedBits), 1u);
    EXPECT_EQ(reports.count(Issue::AccessSize), 1u);
}

}  // namespace
}  // namespace sim::periph::test
