// Cycle counts: each snippet runs from reset to a BKPT (which costs nothing:
// the run stops before it); the expected count follows the rules written
// down in sim/core/cycles.h.
#include <gtest/gtest.h>

#include "harness.h"
#include "sim/bus/device.h"

namespace {

using namespace coretest;

struct CycleCase {
    const char* name;
    const char* code;
    std::uint64_t cycles;
};

const CycleCase kCycles[] = {
    {"ALU operations cost 1", "movs r0, #1\n adds r0, #2\n lsls r1, r0, #3\n add.w r2, r1, r0, ror #3\n mvn r3, #7", 5},
    {"LDR costs 2", "ldr r0, [sp, #-16]", 2},
    {"back-to-back loads pipeline", "ldr r0, [sp, #-16]\n ldr r1, [sp, #-12]\n ldrb r2, [sp, #-7]", 2 + 1 + 1},
    {"a load whose address depends on the previous load does not", "ldr r0, [sp, #-8]\n ldr r1, [r0]", 2 + 2},
    {"a load after a store pipelines", "str r0, [sp, #-8]\n ldr r1, [sp, #-8]", 1 + 1},
    {"STR with an immediate offset costs 1", "str r0, [sp, #-4]\n str r1, [sp, #-8]", 1 + 1},
    {"a load then STR immediate", "ldr r0, [sp, #-16]\n str r1, [sp, #-4]", 2 + 1},
    {"STR pre-indexed costs 2", "str r0, [sp, #-4]!", 2},
    {"STR register offset after a load pipelines", "movs r2, #0\n sub sp, #16\n ldr r0, [sp]\n str r1, [sp, r2]", 1 + 1 + 2 + 1},
    {"a store addressed by the loaded register does not", "movs r2, #0\n ldr r0, [sp, #-16]\n str r1, [r0, r2]", 1 + 2 + 2},
    {"PUSH and POP cost 1+N", "push {r0-r3}\n pop {r0-r3}", 5 + 5},
    {"LDRD/STRD cost 3", "strd r0, r1, [sp, #-8]\n ldrd r2, r3, [sp, #-8]", 3 + 3},
    {"taken branch costs 1+P", "b 1f\n1:", 2},
    {"branch to an unaligned 32-bit instruction costs 1+2",
     "b 1f\n.balign 4\n nop\n1: mov.w r0, r1", 3 + 1},
    {"branch to an aligned 32-bit instruction costs 1+1", "b 1f\n.balign 4\n1: mov.w r0, r1", 2 + 1},
    {"conditional branch not taken costs 1", "movs r0, #0\n bne 1f\n1:", 1 + 1},
    {"conditional branch taken costs 1+P", "movs r0, #0\n beq 1f\n nop\n1:", 1 + 2},
    {"BL and BX cost 1+P each", "bl 1f\n b 2f\n1: bx lr\n2:", 2 + 2 + 2},
    {"CBZ taken 1+P, CBNZ not taken 1", "movs r0, #0\n cbz r0, 1f\n nop\n1: cbnz r0, 2f\n2:", 1 + 2 + 1},
    {"TBB costs 2+P", "movs r0, #1\n tbb [pc, r0]\n.byte 1, 2\n nop\n nop", 1 + 3 + 1},
    {"POP into PC adds P", "adr r0, 1f + 1\n push {r0}\n pop {pc}\n nop\n.balign 2\n1:", 1 + 2 + 3},
    {"LDR into PC costs 2+P", "adr r0, 1f + 1\n str r0, [sp, #-4]\n ldr pc, [sp, #-4]\n nop\n.balign 2\n1:", 1 + 1 + 3},
    {"MOV PC costs 1+P", "adr r0, 1f\n mov pc, r0\n nop\n.balign 2\n1:", 1 + 2},
    {"MUL 1, MLA and MLS 2", "mul r0, r1, r2\n mla r0, r1, r2, r3\n mls r0, r1, r2, r3", 1 + 2 + 2},
    {"long multiply of small operands costs 3", "movs r0, #200\n movs r1, #7\n umull r2, r3, r0, r1", 2 + 3},
    {"long multiply: one large operand 4", "mvn r0, #0\n movs r1, #7\n umull r2, r3, r0, r1", 2 + 4},
    {"long multiply: two large operands 5", "mvn r0, #0\n mov r1, r0\n umlal r2, r3, r0, r1\n", 2 + 5},
    {"signed long multiply of small negatives costs 3", "mvn r0, #4\n movs r1, #7\n smull r2, r3, r0, r1", 2 + 3},
    {"divide with a 6-bit quotient", "movs r0, #100\n movs r1, #3\n udiv r2, r0, r1", 2 + 3},
    {"divide with a 32-bit quotient", "mvn r0, #0\n movs r1, #1\n udiv r2, r0, r1", 2 + 10},
    {"divide by zero costs 2", "movs r0, #100\n movs r1, #0\n sdiv r2, r0, r1", 2 + 2},
    {"an instruction skipped by IT costs 1", "cmp r0, r0\n ite ne\n movne r1, #1\n moveq r2, #2", 4},
    {"SVC, entry, return", "svc #0\n b 1f\nV11: bx lr\n1:", 1 + 12 + 1 + 12 + 2},
};

class Cycles : public ::testing::TestWithParam<CycleCase> {};

TEST_P(Cycles, FollowTheTimingRules) {
    const CycleCase& c = GetParam();
    Machine m(std::string("_start:\n ") + c.code + "\n bkpt #0\n");
    ASSERT_EQ(m.run(), sim::StopReason::BkptInstruction) << m.cpu.last_stop().message;
    EXPECT_EQ(m.clock.cycles, c.cycles);
}

INSTANTIATE_TEST_SUITE_P(Table, Cycles, ::testing::ValuesIn(kCycles), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.name; *p; ++p) n += std::isalnum(*p) ? *p : '_';
    return n;
});

// Devices see each transfer at the instruction's start + 1 + k (pipelined:
// one earlier), in ticks of the clock.
struct Stamp : sim::Device {
    sim::Clock* clock;
    std::vector<std::uint64_t> cycles;
    const char* name() const override { return "stamp"; }
    bool read(std::uint32_t, unsigned, std::uint32_t& v) override { cycles.push_back(clock->cycles); v = 0; return true; }
    bool write(std::uint32_t, unsigned, std::uint32_t) override { cycles.push_back(clock->cycles); return true; }
};

TEST(DataPhase, TransfersAreTimestampedAtStartPlusOnePlusK) {
    Machine m(R"(
_start:
    ldr r1, =0x40008000   @ 2
    movs r0, #0           @ 1: at 3
    ldr r2, [r1]          @ starts at 3: transfer at 4, costs 2
    ldr r3, [r1, #4]      @ pipelined: starts at 5, transfer at 5
    stm r1!, {r2, r3}     @ starts at 6: transfers at 7 and 8
    bkpt #0
)");
    Stamp dev;
    dev.clock = &m.clock;
    m.bus.map(0x40008000, 0x1000, &dev);
    ASSERT_EQ(m.run(), sim::StopReason::BkptInstruction);
    EXPECT_EQ(dev.cycles, (std::vector<std::uint64_t>{4, 5, 7, 8}));
    EXPECT_EQ(m.clock.cycles, 9u);
}

TEST(DataPhase, TimeFollowsTheClockFrequency) {
    Machine m("_start:\n movs r0, #0\n bkpt #0\n");
    m.clock.set_ticks_per_cycle(12);  // 50 MHz
    ASSERT_EQ(m.run(), sim::StopReason::BkptInstruction);
    EXPECT_EQ(m.clock.now(), 12u);
}

}  // namespace
