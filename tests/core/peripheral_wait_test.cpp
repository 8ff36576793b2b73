// The peripheral bus wait: each bound's own, or the run's (0 to
// kMaxPeripheralWait, under any bound). A wait of N delays a peripheral
// transfer's data phase by N, every later transfer of the instruction with
// it, and the instruction's end; memory transfers never wait.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"
#include "sim/bus/device.h"

namespace {

using namespace coretest;
using sim::core::Bound;

struct Stamp final : sim::Device {
    std::vector<std::uint64_t> cycles;
    const char* name() const override { return "stamp"; }
    bool read(std::uint32_t, unsigned, std::uint32_t& v, const sim::AccessTime& when) override {
        cycles.push_back(when.cycle);
        v = 0;
        return true;
    }
    bool write(std::uint32_t, unsigned, std::uint32_t, const sim::AccessTime& when) override {
        cycles.push_back(when.cycle);
        return true;
    }
};

// No literal load and no branch: the same count under every bound but for
// the wait. An SRAM load and store in between wait for nothing.
constexpr const char* kProgram = R"(
_start:
    movw r1, #0x8000      @ 1: 0..1
    movt r1, #0x4000      @ 1: 1..2
    mov r3, sp            @ 1: 2..3
    ldr r2, [r1]          @ 2 + N: transfer at 3 + 1 + N, ends at 5 + N
    nop                   @ 1: nothing pipelines behind it
    str r2, [r3, #-4]     @ 1: SRAM, no wait
    nop
    stm r1!, {r2, r3}     @ 3 + 2N: starts at 8 + N, transfers at 8 + N + 1 + N and 8 + N + 2 + 2N
    bkpt #0
)";

struct WaitCase {
    Bound bound;
    std::optional<unsigned> set;  // nullopt: the bound's own
    unsigned wait;                // the wait the run must use
};

void PrintTo(const WaitCase& c, std::ostream* os) {
    *os << sim::core::bound_name(c.bound) << ", wait " << (c.set ? std::to_string(*c.set) : "not set");
}

class PeripheralWait : public testing::TestWithParam<WaitCase> {};

TEST_P(PeripheralWait, DelaysEachPeripheralTransferAndTheRestOfItsInstruction) {
    const auto& c = GetParam();
    Machine m(kProgram);
    m.cpu.set_timing(c.bound);
    m.cpu.set_peripheral_wait(c.set);
    ASSERT_EQ(m.cpu.peripheral_wait(), c.wait);
    Stamp dev;
    m.bus.map(0x40008000, 0x1000, &dev);
    ASSERT_EQ(m.run(), sim::StopReason::BkptInstruction);
    const std::uint64_t n = c.wait, stm = 8 + n;
    EXPECT_EQ(dev.cycles, (std::vector<std::uint64_t>{4 + n, stm + 1 + n, stm + 2 + 2 * n}));
    EXPECT_EQ(m.clock.cycles, stm + 3 + 2 * n);
}

INSTANTIATE_TEST_SUITE_P(
    BoundsAndWaits, PeripheralWait,
    testing::Values(WaitCase{.bound = Bound::Best, .set = std::nullopt, .wait = 0},
                    WaitCase{.bound = Bound::Typical, .set = std::nullopt, .wait = 0},
                    WaitCase{.bound = Bound::Worst, .set = std::nullopt, .wait = 1},
                    WaitCase{.bound = Bound::Best, .set = 3, .wait = 3},
                    WaitCase{.bound = Bound::Typical, .set = 2, .wait = 2},
                    WaitCase{.bound = Bound::Worst, .set = 0, .wait = 0},
                    WaitCase{.bound = Bound::Worst, .set = 3, .wait = 3},
                    WaitCase{.bound = Bound::Best, .set = sim::core::kMaxPeripheralWait,
                             .wait = sim::core::kMaxPeripheralWait}),
    [](const testing::TestParamInfo<WaitCase>& i) {
        return std::string(sim::core::bound_name(i.param.bound)) + "_" + (i.param.set ? "set" : "default") +
               std::to_string(i.param.wait);
    });

TEST(PeripheralWaitSetting, HoldsAcrossABoundChangeAndGoesBackToTheBoundsOwn) {
    Machine m("_start:\n bkpt #0\n");
    m.cpu.set_peripheral_wait(2);
    m.cpu.set_timing(Bound::Worst);
    EXPECT_EQ(m.cpu.peripheral_wait(), 2u);
    m.cpu.set_timing(Bound::Best);
    EXPECT_EQ(m.cpu.peripheral_wait(), 2u);
    m.cpu.set_peripheral_wait(std::nullopt);
    EXPECT_EQ(m.cpu.peripheral_wait(), 0u);
    m.cpu.set_timing(Bound::Worst);
    EXPECT_EQ(m.cpu.peripheral_wait(), 1u);
    EXPECT_THROW(m.cpu.set_peripheral_wait(sim::core::kMaxPeripheralWait + 1), std::invalid_argument);
    EXPECT_EQ(m.cpu.peripheral_wait(), 1u);
}

}  // namespace
