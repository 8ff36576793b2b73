// The quick way of single loads and stores (served straight from the flash
// and SRAM arrays) against the whole way through the bus, which every load
// and store takes while a watchpoint is set anywhere: the same program ends
// in the same state, cycle and instruction counts included, on either way,
// with an observer of SRAM writes that lets them pass, and stepped.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "harness.h"

namespace {

using coretest::Machine;
using sim::StopReason;

using State = coretest::EndState;

State state_of(Machine& m, StopReason why) { return coretest::end_state(m, why, true); }

struct Case {
    const char* name;
    const char* source;
};

// Each loop mixes the neighbours the cycle rules look at: a load behind a
// load (pipelined, or not when it uses the loaded register), an address
// made by the instruction just before (a stall), base updates, register
// offsets, every size and sign, literals and tables in flash.
const Case kCases[] = {
    {"loads and stores of every size behind every neighbour", R"(
_start:
    ldr r4, =0x20000100
    movs r7, #40
    movs r0, #0
1:  adds r0, r0, r7
    str r0, [r4]
    adds r6, r4, #8
    str r7, [r6, #4]        @ its base made just before: a stall
    strb r0, [r4, #1]
    strh r7, [r4, #6]
    ldr r1, [r4]
    ldr r2, [r4, #4]        @ behind a load: pipelined
    ldr r3, [r6, #4]
    ldrb r3, [r4, #1]
    ldrh r5, [r4, #6]
    ldrsb r3, [r4, #1]
    ldrsh r5, [r4, #2]
    ldr r1, [r4, r7]
    ldr r3, [r4, #4]!
    cmp r3, #0
    ldr r2, [r4], #-4
    adds r2, #1
    str r2, [r4, r7]
    strb r2, [r4, r7]
    ldr r2, [r4, #8]!
    str r1, [r4, #-8]!
    strh r1, [r4], #2
    subs r4, #2
    push {r0-r3}
    pop {r0-r3}
    subs r7, #1
    bne 1b
    bkpt #0
)"},
    {"loads from flash: literals, tables, a pointer chain", R"(
_start:
    adr r4, table
    movs r7, #31
    movs r0, #0
1:  ldrb r1, [r4, r7]
    ldrsb r2, [r4, r7]
    lsls r3, r7, #1
    ldrh r5, [r4, r3]
    ldrsh r6, [r4, r3]
    add r0, r0, r1
    add r0, r0, r2
    add r0, r0, r5
    add r0, r0, r6
    ldr r1, =0x12345678
    eors r0, r1
    ldr r2, [r4]            @ the chain: each load's address is the load before
    ldr r2, [r2]
    ldr r2, [r2]
    add r0, r0, r2
    subs r7, #1
    bpl 1b
    bkpt #0
    .align 2
table:
    .word table + 4, table + 8, table + 12, 0x89ABCDEF
    .byte 0x80, 0x7F, 0xFF, 0x01, 0x55, 0xAA, 0x00, 0xF0, 0x0F, 0x33, 0xCC, 0x99
    .byte 0x81, 0x7E, 0xFE, 0x02, 0x56, 0xA9, 0x01, 0xEF, 0x10, 0x34, 0xCB, 0x98
    .byte 0x82, 0x7D, 0xFD, 0x03, 0x57, 0xA8, 0x02, 0xEE, 0x11, 0x35, 0xCA, 0x97
    .byte 0x83, 0x7C, 0xFC, 0x04, 0x58, 0xA7, 0x03, 0xED, 0x12, 0x36, 0xC9, 0x96
    .byte 0x84, 0x7B, 0xFB, 0x05, 0x59, 0xA6, 0x04, 0xEC, 0x13, 0x37, 0xC8, 0x95
    .byte 0x85, 0x7A, 0xFA, 0x06
)"},
    {"unaligned accesses, and stores into code that runs", R"(
_start:
    ldr r5, =0x20000400
    adr r6, code
    ldmia r6!, {r0, r1}
    stmia r5!, {r0, r1}     @ the routine into SRAM
    ldr r4, =0x20000100
    ldr r5, =0x20000400
    movs r3, #0
    movs r7, #20
1:  ldr r0, [r4, #1]        @ unaligned: a cycle or two more
    ldrh r1, [r4, #3]
    str r7, [r4, #2]
    strh r7, [r4, #5]
    strb r7, [r5]           @ the immediate of its movs: the routine changes every pass
    adds r0, r5, #1
    blx r0
    adds r3, r3, r2
    subs r7, #1
    bne 1b
    bkpt #0
    .align 2
code:
    movs r2, #0
    bx lr
    nop
    nop
)"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Lets every SRAM write pass: it stays on the quick way.
bool all_quiet(const void*, std::uint32_t, unsigned) { return true; }

enum class Ways { Quick, Whole, ObservedQuiet };

State run_with(const Case& c, Ways ways, bool stepped) {
    Machine m(c.source);
    if (ways == Ways::Whole) m.cpu.add_watchpoint(0x20001000, 4, sim::WatchKind::Access);  // never touched
    if (ways == Ways::ObservedQuiet) {
        m.bus.add_observer([](const sim::Access&) {}, sim::kObserveSramWrites, all_quiet, nullptr);
        m.bus.set_watch_memory(true);
    }
    StopReason why = StopReason::Step;
    if (!stepped) why = m.run(1'000'000);
    else
        for (int i = 0; i < 1'000'000 && why == StopReason::Step; ++i) why = m.cpu.step();
    return state_of(m, why);
}

class MemoryPaths : public ::testing::TestWithParam<Case> {};

TEST_P(MemoryPaths, QuickAndWholeWaysEndInTheSameState) {
    const State quick = run_with(GetParam(), Ways::Quick, false);
    EXPECT_EQ(quick.why, StopReason::BkptInstruction);
    EXPECT_EQ(quick, run_with(GetParam(), Ways::Whole, false));
    EXPECT_EQ(quick, run_with(GetParam(), Ways::ObservedQuiet, false));
    EXPECT_EQ(quick, run_with(GetParam(), Ways::Quick, true));
    EXPECT_EQ(quick, run_with(GetParam(), Ways::Whole, true));
}

INSTANTIATE_TEST_SUITE_P(Cases, MemoryPaths, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

}  // namespace
