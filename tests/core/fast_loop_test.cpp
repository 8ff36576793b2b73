// The fast loop against single steps: a program run freely (fused pairs,
// IT blocks run inside the loop) ends in the same state as the same program
// stepped one instruction at a time, and a run cut into short cycle limits
// stops at the instruction boundaries the steps reach. Each case puts one of
// the things that must come between two instructions (an interrupt, a
// fault, code written, the end of a run) where a fused pair or an IT block
// could hide it.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "harness.h"

namespace {

using coretest::Machine;
using sim::StopReason;

using coretest::EndState;

EndState state_of(Machine& m, StopReason why) { return coretest::end_state(m, why); }

struct Case {
    const char* name;
    const char* source;
};

// Every program ends in bkpt #0 (or a handler's bkpt #1).
const Case kCases[] = {
    {"compare and branch, subtract and branch, load and compare", R"(
_start:
    ldr r4, =0x20000100
    movs r0, #0
    movs r1, #40
1:  str r1, [r4, #4]
    ldr r2, [r4, #4]
    ldrb r3, [r4, #4]
    cmp r3, #7
    beq 2f
    adds r0, r0, r2
    tst r1, r0
    bne 3f
    adds r0, #3
3:  subs r1, r1, #1
    bne 1b
2:  lsls r5, r0, #28
    bmi 4f
    adds r5, #1
4:  bkpt #0
)"},
    {"SysTick pends inside straight runs", R"(
_start:
    ldr r0, =0xE000E010
    movs r1, #37
    str r1, [r0, #4]        @ reload: every 38 cycles
    str r1, [r0, #8]
    movs r1, #7
    str r1, [r0]            @ on, interrupt, processor clock
    movs r6, #0
    movs r7, #0
1:  adds r6, #1
    adds r5, r6, #2
    eors r5, r6
    adds r4, r5, r6
    lsls r4, r4, #1
    cmp r6, #200
    bne 1b
    movs r1, #0
    str r1, [r0]
    bkpt #0
V15:
    adds r7, #1             @ count the ticks; the flags of the interrupted code come back from the frame
    bx lr
)"},
    {"IT blocks with SysTick pending inside them", R"(
_start:
    ldr r0, =0xE000E010
    movs r1, #61
    str r1, [r0, #4]        @ reload: every 62 cycles
    str r1, [r0, #8]
    movs r1, #7
    str r1, [r0]
    movs r6, #0
    movs r7, #0
1:  adds r6, #1
    lsls r2, r6, #3
    cmp r2, #127
    it gt
    movgt r2, #127          @ the clamp of the conversion
    cmp r6, #40
    ittee lt
    addlt r3, r3, r2
    addlt r4, r4, #1
    subge r3, r3, r2
    subge r4, r4, #1
    cmp r6, #150
    bne 1b
    movs r1, #0
    str r1, [r0]
    bkpt #0
V15:
    adds r7, #1
    bx lr
)"},
    {"IT blocks that read PC and the SysTick counter", R"(
_start:
    ldr r0, =0xE000E010
    movs r1, #45
    str r1, [r0, #4]        @ reload: every 46 cycles
    str r1, [r0, #8]
    movs r1, #5
    str r1, [r0]            @ on, processor clock, no interrupt
    movs r6, #0
    movs r3, #0
1:  adds r6, #1
    tst r6, #1
    ite ne
    ldrne r5, [r0, #8]      @ the counter at this instruction's data phase
    addeq r3, r3, pc
    eors r3, r5
    cmp r6, #120
    bne 1b
    bkpt #0
)"},
    {"a fault in the middle of a straight run", R"(
_start:
    movs r1, #1
    ldr r2, =0x30000000
    adds r1, #1
    ldr r3, [r2]            @ no memory there: a bus fault, taken as HardFault
    adds r1, #1
    bkpt #0
V3:
    ldr r0, [sp, #24]       @ the stacked return address: the faulting load
    bkpt #1
)"},
    {"code overwritten ahead of itself in a running block", R"(
_start:
    ldr r4, =0x20000200
    adr r5, code
    ldmia r5!, {r0, r1, r2, r3}
    stmia r4!, {r0, r1, r2, r3}
    ldr r5, =0x20000201
    movs r6, #0
    ldr r0, =0x20000200
    blx r5
    ldr r0, =0x20000200
    blx r5
    bkpt #0
    .align 2
code:                      @ 16 bytes, copied to SRAM and called twice
    movw r1, #0x2202        @ movs r2, #2
    strh r1, [r0, #6]       @ over the next instruction (r0: the copy's own address)
    movs r2, #1
    adds r6, r6, r2
    bx lr
    nop
    nop
)"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FastLoop : public ::testing::TestWithParam<Case> {};

// Runs to the end with run(), and with step() alone.
TEST_P(FastLoop, RunEndsWhereSteppingEnds) {
    Machine ran(GetParam().source), stepped(GetParam().source);
    const StopReason why = ran.run(1'000'000);
    StopReason s = StopReason::Step;
    for (int i = 0; i < 1'000'000 && s == StopReason::Step; ++i) s = stepped.cpu.step();
    EXPECT_NE(why, StopReason::CycleLimit);
    EXPECT_EQ(state_of(ran, why), state_of(stepped, s));
}

// Cut into short runs, a run stops at the first boundary at or past each
// limit, as single steps would reach it.
TEST_P(FastLoop, ShortRunsStopAtTheBoundariesStepsReach) {
    for (std::uint64_t chunk : {1u, 2u, 3u, 5u}) {
        SCOPED_TRACE(chunk);
        Machine ran(GetParam().source), stepped(GetParam().source);
        StopReason why = StopReason::CycleLimit, s = StopReason::Step;
        for (int i = 0; i < 100'000 && why == StopReason::CycleLimit; ++i) {
            const std::uint64_t target = ran.clock.cycles + chunk;
            why = ran.run(chunk);
            while (s == StopReason::Step && stepped.clock.cycles < target) s = stepped.cpu.step();
            if (why == StopReason::CycleLimit) {
                ASSERT_EQ(s, StopReason::Step);
                ASSERT_EQ(state_of(ran, why), state_of(stepped, StopReason::CycleLimit)) << "after the run to " << target;
            }
        }
        EXPECT_EQ(state_of(ran, why), state_of(stepped, s));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FastLoop, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

// A breakpoint set on the second instruction of a pair that has already
// run fused stops there, in the state that stepping to it gives.
TEST(FastLoopRunControl, ABreakpointOnTheSecondOfAFusedPairStopsThere) {
    const char* src = R"(
_start:
    movs r0, #0
1:  adds r0, #1
    adds r1, r0, #2
    cmp r0, #100
mid:
    bne 1b
    bkpt #0
)";
    Machine ran(src), stepped(src);
    ASSERT_EQ(ran.run(50), StopReason::CycleLimit);
    while (stepped.clock.cycles < 50) ASSERT_EQ(stepped.cpu.step(), StopReason::Step);
    ASSERT_EQ(state_of(ran, StopReason::CycleLimit), state_of(stepped, StopReason::CycleLimit));
    ran.cpu.add_breakpoint(ran.sym("mid"));
    ASSERT_EQ(ran.run(1'000'000), StopReason::Breakpoint);
    do ASSERT_EQ(stepped.cpu.step(), StopReason::Step);
    while (stepped.cpu.pc() != stepped.sym("mid"));
    EXPECT_EQ(state_of(ran, StopReason::Breakpoint), state_of(stepped, StopReason::Breakpoint));
    ran.cpu.remove_breakpoint(ran.sym("mid"));
    EXPECT_EQ(ran.run(1'000'000), StopReason::BkptInstruction);
    EXPECT_EQ(ran.r(0), 100u);
}

}  // namespace
