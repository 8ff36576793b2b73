// Cycle counts: each snippet runs from reset to a BKPT (which costs nothing:
// the run stops before it); the expected count follows the rules written
// down in sim/core/cycles.h.
#include <gtest/gtest.h>

#include "harness.h"
#include "sim/bus/device.h"

namespace {

using namespace coretest;

// Counts under the three bounds: best, typical, worst (cycles.h). A fixed
// cost has the same count in all three.
struct CycleCase {
    // Doubles as the gtest case name once its punctuation is replaced, so two rows must not differ
    // in punctuation alone.
    const char* name;
    // Placed between the _start label and the closing BKPT. A label such as V11 makes the code
    // after it the handler of that exception number.
    const char* code;
    // Totals for the whole snippet, counted from reset, so set-up instructions such as a MOVS that
    // loads an operand are included.
    std::uint64_t best, typical, worst;
};
// P is the cost of refilling the pipeline after a branch. The typical refill depends on the
// target, so typical counts are written as plain totals: a taken branch costs 1 + 1 = 2, or 1 + 2
// = 3 when it lands on an unaligned 32-bit instruction.
constexpr std::uint64_t P1 = 1, P3 = 3;  // the refill at the ends of its range

const CycleCase kCycles[] = {
    {.name = "ALU operations cost 1",
     .code = "movs r0, #1\n adds r0, #2\n lsls r1, r0, #3\n add.w r2, r1, r0, ror #3\n mvn r3, #7",
     .best = 5, .typical = 5, .worst = 5},
    {.name = "LDR costs 2", .code = "ldr r0, [sp, #-16]", .best = 2, .typical = 2, .worst = 2},
    {.name = "back-to-back loads pipeline", .code = "ldr r0, [sp, #-16]\n ldr r1, [sp, #-12]\n ldrb r2, [sp, #-7]",
     .best = 4, .typical = 4, .worst = 4},
    {.name = "a load whose address the previous load wrote does not", .code = "ldr r0, [sp, #-8]\n ldr r1, [r0]",
     .best = 4, .typical = 4, .worst = 4},
    {.name = "nothing pipelines behind a store", .code = "str r0, [sp, #-8]\n ldr r1, [sp, #-8]",
     .best = 1 + 2, .typical = 1 + 2, .worst = 1 + 2},
    {.name = "nothing pipelines behind a register-offset store",
     .code = "sub sp, #16\n movs r2, #0\n nop\n str r1, [sp, r2]\n ldr r0, [sp, #-8]",
     .best = 1 + 1 + 1 + 2 + 2, .typical = 7, .worst = 7},
    {.name = "STR with an immediate offset costs 1", .code = "str r0, [sp, #-4]\n str r1, [sp, #-8]",
     .best = 2, .typical = 2, .worst = 2},
    {.name = "a load then STR immediate", .code = "ldr r0, [sp, #-16]\n str r1, [sp, #-4]",
     .best = 3, .typical = 3, .worst = 3},
    {.name = "STR pre-indexed costs 2", .code = "str r0, [sp, #-4]!", .best = 2, .typical = 2, .worst = 2},
    {.name = "a register-offset store pipelines behind a load",
     .code = "sub sp, #16\n movs r2, #0\n nop\n ldr r0, [sp, #-16]\n str r1, [sp, r2]",
     .best = 1 + 1 + 1 + 2 + 1, .typical = 6, .worst = 6},
    {.name = "a store addressed by the loaded register does not",
     .code = "movs r2, #0\n ldr r0, [sp, #-16]\n str r1, [r0, r2]", .best = 1 + 2 + 2, .typical = 5, .worst = 5},
    {.name = "an address from the instruction before stalls a cycle", .code = "mov r1, sp\n ldr r0, [r1, #-8]",
     .best = 1 + 2 + 1, .typical = 4, .worst = 4},
    {.name = "so does a register offset from it", .code = "sub sp, #16\n nop\n movs r2, #0\n ldr r0, [sp, r2]",
     .best = 1 + 1 + 1 + 2 + 1, .typical = 6, .worst = 6},
    {.name = "and a one-cycle store's address", .code = "mov r1, sp\n str r0, [r1, #-4]",
     .best = 1 + 1 + 1, .typical = 3, .worst = 3},
    // The load is a 32-bit instruction on an address 2 mod 4: a typical refill of 2.
    {.name = "no stall when the load is reached by a branch",
     .code = "mov r1, sp\n b 2f\n1: mov r1, sp\n2: ldr r0, [r1, #-8]",
     .best = 1 + (1 + P1) + 2, .typical = 1 + 3 + 2, .worst = 1 + (1 + P3) + 2},
    {.name = "a base-update load pipelines as any load, whatever follows it",
     .code = "mov r3, sp\n nop\n ldr r0, [sp, #-16]\n ldr r1, [r3, #-4]!\n movs r2, #1",
     .best = 1 + 1 + 2 + 1 + 1, .typical = 6, .worst = 6},
    // The conversion loop's byte: a post-indexed sample load, then the
    // table loads indexed by the samples loaded before it.
    {.name = "a table load behind a post-indexed load pipelines",
     .code = "sub r1, sp, #8\n nop\n ldrb r2, [r1, #-4]\n ldrb r0, [r1], #-4\n ldrb r2, [r4, r2]\n ldrb r0, [r4, r0]",
     .best = 1 + 1 + 2 + 1 + 1 + 1, .typical = 7, .worst = 7},
    {.name = "a load behind it does not pipeline on the updated base",
     .code = "mov r3, sp\n nop\n ldr r1, [r3, #-8]!\n ldr r2, [r3]", .best = 1 + 1 + 2 + 2, .typical = 6, .worst = 6},
    {.name = "but pipelines on another base", .code = "mov r3, sp\n nop\n ldr r1, [r3, #-8]!\n ldr r2, [sp, #-4]",
     .best = 1 + 1 + 2 + 1, .typical = 5, .worst = 5},
    {.name = "LDR [pc, #imm] may contend with the fetch", .code = "ldr r0, =0x12345678\n nop",
     .best = 2 + 1, .typical = 3, .worst = 3 + 1},
    {.name = "an unaligned word on a halfword boundary adds 1", .code = "mov r1, sp\n nop\n ldr r0, [r1, #-6]",
     .best = 1 + 1 + 3, .typical = 5, .worst = 5},
    {.name = "an unaligned word on a byte boundary adds 2", .code = "mov r1, sp\n nop\n ldr r0, [r1, #-7]",
     .best = 1 + 1 + 4, .typical = 6, .worst = 6},
    // A store may hide the extra cycles behind the write buffer: none at
    // best, all at worst, one typical.
    {.name = "an unaligned halfword store adds 0..1", .code = "mov r1, sp\n nop\n strh r0, [r1, #-7]",
     .best = 1 + 1 + 1, .typical = 1 + 1 + 1 + 1, .worst = 1 + 1 + 1 + 1},
    {.name = "an unaligned word store on a halfword boundary adds 0..1", .code = "mov r1, sp\n nop\n str r0, [r1, #-6]",
     .best = 3, .typical = 4, .worst = 4},
    {.name = "an unaligned word store on a byte boundary adds 0..2", .code = "mov r1, sp\n nop\n str r0, [r1, #-7]",
     .best = 3, .typical = 4, .worst = 5},
    {.name = "LDRD/STRD do not pipeline with their neighbours",
     .code = "ldr r0, [sp, #-16]\n ldrd r2, r3, [sp, #-8]\n ldr r1, [sp, #-12]\n strd r2, r3, [sp, #-8]",
     .best = 2 + 3 + 2 + 3, .typical = 10, .worst = 10},
    {.name = "PUSH and POP cost 1+N", .code = "push {r0-r3}\n pop {r0-r3}", .best = 10, .typical = 10, .worst = 10},
    {.name = "taken branch costs 1+P", .code = "b 1f\n1:", .best = 1 + P1, .typical = 2, .worst = 1 + P3},
    {.name = "branch to an unaligned 32-bit instruction costs 1+2", .code = "b 1f\n.balign 4\n nop\n1: mov.w r0, r1",
     .best = (1 + P1) + 1, .typical = 3 + 1, .worst = (1 + P3) + 1},
    {.name = "branch to an aligned 32-bit instruction costs 1+1", .code = "b 1f\n.balign 4\n1: mov.w r0, r1",
     .best = 2 + 1, .typical = 2 + 1, .worst = (1 + P3) + 1},
    {.name = "conditional branch not taken costs 1", .code = "movs r0, #0\n bne 1f\n1:",
     .best = 2, .typical = 2, .worst = 2},
    {.name = "conditional branch taken costs 1+P", .code = "movs r0, #0\n beq 1f\n nop\n1:",
     .best = 1 + 1 + P1, .typical = 3, .worst = 1 + 1 + P3},
    {.name = "BL and BX cost 1+P each", .code = "bl 1f\n b 2f\n1: bx lr\n2:",
     .best = 3 * (1 + P1), .typical = 6, .worst = 3 * (1 + P3)},
    {.name = "CBZ taken 1+P, CBNZ not taken 1", .code = "movs r0, #0\n cbz r0, 1f\n nop\n1: cbnz r0, 2f\n2:",
     .best = 1 + (1 + P1) + 1, .typical = 4, .worst = 1 + (1 + P3) + 1},
    // (A NOP between the index's MOVS and the table branch: no address stall.)
    {.name = "TBB is at least 6", .code = "movs r0, #1\n nop\n tbb [pc, r0]\n.byte 1, 2\n nop\n nop",
     .best = 1 + 1 + 6 + 1, .typical = 9, .worst = 9},
    {.name = "TBH is at least 6", .code = "movs r0, #1\n nop\n tbh [pc, r0, lsl #1]\n.hword 2, 3\n nop\n nop",
     .best = 1 + 1 + 6 + 1, .typical = 9, .worst = 9},
    {.name = "POP into PC costs 1+N+P", .code = "adr r0, 1f + 1\n push {r0}\n pop {pc}\n nop\n.balign 2\n1:",
     .best = 1 + 2 + (2 + P1), .typical = 6, .worst = 1 + 2 + (2 + P3)},
    {.name = "LDR into PC is at least 5",
     .code = "adr r0, 1f + 1\n str r0, [sp, #-4]\n ldr pc, [sp, #-4]\n nop\n.balign 2\n1:",
     .best = 1 + 1 + 5, .typical = 7, .worst = 7},
    {.name = "MOV PC costs 1+P", .code = "adr r0, 1f\n mov pc, r0\n nop\n.balign 2\n1:",
     .best = 1 + 1 + P1, .typical = 3, .worst = 1 + 1 + P3},
    {.name = "MUL 1, MLA and MLS 2", .code = "mul r0, r1, r2\n mla r0, r1, r2, r3\n mls r0, r1, r2, r3",
     .best = 5, .typical = 5, .worst = 5},
    {.name = "long multiply of small operands costs 3..5", .code = "movs r0, #200\n movs r1, #7\n umull r2, r3, r0, r1",
     .best = 2 + 3, .typical = 2 + 3, .worst = 2 + 5},
    {.name = "long multiply: one large operand", .code = "mvn r0, #0\n movs r1, #7\n umull r2, r3, r0, r1",
     .best = 2 + 3, .typical = 2 + 4, .worst = 2 + 5},
    {.name = "long multiply: two large operands", .code = "mvn r0, #0\n mov r1, r0\n umull r2, r3, r0, r1",
     .best = 2 + 3, .typical = 2 + 5, .worst = 2 + 5},
    {.name = "signed long multiply of small negatives", .code = "mvn r0, #4\n movs r1, #7\n smull r2, r3, r0, r1",
     .best = 2 + 3, .typical = 2 + 3, .worst = 2 + 5},
    {.name = "multiply-accumulate of small operands costs 4..7",
     .code = "movs r0, #3\n movs r1, #7\n smlal r2, r3, r0, r1", .best = 2 + 4, .typical = 2 + 4, .worst = 2 + 7},
    {.name = "multiply-accumulate: two large operands", .code = "mvn r0, #0\n mov r1, r0\n umlal r2, r3, r0, r1",
     .best = 2 + 4, .typical = 2 + 6, .worst = 2 + 7},
    {.name = "multiply-accumulate: and a wide accumulator",
     .code = "mvn r0, #0\n mov r1, r0\n mov r3, r0\n umlal r2, r3, r0, r1",
     .best = 3 + 4, .typical = 3 + 7, .worst = 3 + 7},
    {.name = "divide with a 6-bit quotient", .code = "movs r0, #100\n movs r1, #3\n udiv r2, r0, r1",
     .best = 2 + 2, .typical = 2 + 3, .worst = 2 + 12},
    {.name = "divide with a 32-bit quotient", .code = "mvn r0, #0\n movs r1, #1\n udiv r2, r0, r1",
     .best = 2 + 2, .typical = 2 + 10, .worst = 2 + 12},
    {.name = "divide by zero costs 2", .code = "movs r0, #100\n movs r1, #0\n sdiv r2, r0, r1",
     .best = 4, .typical = 4, .worst = 4},
    {.name = "IT folds at best; a skipped instruction costs 1",
     .code = "cmp r0, r0\n ite ne\n movne r1, #1\n moveq r2, #2", .best = 3, .typical = 4, .worst = 4},
    {.name = "IT does not fold behind a 32-bit instruction", .code = "nop.w\n it ne\n addne r0, r0, #1",
     .best = 1 + 1 + 1, .typical = 3, .worst = 3},
    {.name = "nor when a branch reaches it", .code = "b 1f\n nop\n1: it ne\n addne r0, r0, #1",
     .best = (1 + P1) + 1 + 1, .typical = 2 + 1 + 1, .worst = (1 + P3) + 1 + 1},

    // Any load or store whose address the data-processing instruction just
    // before it made stalls a cycle, whatever its form.
    {.name = "TBB behind the instruction that made its index stalls", .code = "movs r0, #0\n tbb [pc, r0]\n.byte 1, 0",
     .best = 1 + 6 + 1, .typical = 8, .worst = 8},
    {.name = "so does TBH", .code = "movs r0, #0\n tbh [pc, r0, lsl #1]\n.hword 2, 0",
     .best = 1 + 6 + 1, .typical = 8, .worst = 8},
    {.name = "LDM behind the instruction that made its base", .code = "adds r0, r5, #0\n ldm r0, {r1-r4}",
     .best = 1 + 5 + 1, .typical = 7, .worst = 7},
    {.name = "PUSH behind an instruction that moved SP", .code = "sub sp, #0\n push {r1}",
     .best = 1 + 2 + 1, .typical = 4, .worst = 4},
    {.name = "POP behind an instruction that moved SP", .code = "sub sp, #8\n pop {r0, r1}",
     .best = 1 + 3 + 1, .typical = 5, .worst = 5},
    {.name = "LDRD and STRD", .code = "mov r1, sp\n ldrd r2, r3, [r1, #-8]\n mov r1, sp\n strd r2, r3, [r1, #-8]",
     .best = 2 * (1 + 3 + 1), .typical = 10, .worst = 10},
    {.name = "LDR into PC",
     .code = "adr r0, 1f + 1\n str r0, [sp, #-4]\n mov r1, sp\n ldr pc, [r1, #-4]\n nop\n.balign 2\n1:",
     .best = 1 + 1 + 1 + 5 + 1, .typical = 9, .worst = 9},
    {.name = "LDREX and STREX", .code = "sub r1, sp, #8\n ldrex r0, [r1]\n sub r1, sp, #8\n strex r2, r0, [r1]",
     .best = 2 * (1 + 2 + 1), .typical = 8, .worst = 8},

    // LDREX and STREX pipeline exactly as LDR: behind a load, and a load or
    // store behind either (STREX, unlike a store, as a load of its status).
    {.name = "LDR behind LDREX pipelines", .code = "ldrex r1, [r0]\n ldr r2, [r0, #4]",
     .best = 2 + 1, .typical = 3, .worst = 3},
    {.name = "LDREX and STREX behind loads pipeline, and a load behind STREX",
     .code = "sub r0, sp, #8\n nop\n ldr r1, [r0, #4]\n ldrex r2, [r0]\n strex r3, r1, [r0]\n ldr r4, [r0]",
     .best = 1 + 1 + 2 + 1 + 1 + 1, .typical = 7, .worst = 7},
    {.name = "a load addressed by STREX's status does not",
     .code = "sub r0, sp, #8\n nop\n ldrex r1, [r0]\n strex r3, r1, [r0]\n ldrb r4, [r3]",
     .best = 1 + 1 + 2 + 1 + 2, .typical = 7, .worst = 7},

    // Barriers and the system instructions, 1+B and 1..2. ISB's B is a
    // refill (typical: 2 here, the next instruction being 32-bit on an
    // address 2 mod 4); DMB's and DSB's the write buffer's drain.
    {.name = "ISB costs 1+P", .code = "nop\n isb\n mov.w r0, r1",
     .best = 1 + (1 + P1) + 1, .typical = 1 + 3 + 1, .worst = 1 + (1 + P3) + 1},
    {.name = "DMB and DSB cost 1+B", .code = "dmb\n dsb", .best = 2, .typical = 2, .worst = 4},
    {.name = "CPSID, MRS, MSR and CPSIE cost 1 or 2", .code = "cpsid i\n mrs r0, primask\n msr primask, r0\n cpsie i",
     .best = 4, .typical = 4, .worst = 8},
    {.name = "SVC, entry 12, return 12", .code = "svc #0\n b 1f\nV11: bx lr\n1:",
     .best = 1 + 12 + 1 + 12 + (1 + P1), .typical = 28, .worst = 1 + 12 + 1 + 12 + (1 + P3)},
    // The SVC handler pends PendSV; its return tail-chains into it (6 instead of 12 + 12).
    {.name = "a return with an exception pending tail-chains in 6",
     .code = "svc #0\n b 1f\nV11: ldr r0, =0xE000ED04\n mov r1, #0x10000000\n str r1, [r0]\n bx lr\nV14: bx lr\n1:",
     .best = 1 + 12 + (2 + 1 + 1) + (1 + 6) + (1 + 12) + (1 + P1), .typical = 39, .worst = 1 + 12 + (3 + 1 + 1) + (1 + 6) + (1 + 12) + (1 + P3)},
};

// Carries no state of its own; it exists so that the table can be attached to the test below.
class Cycles : public ::testing::TestWithParam<CycleCase> {};

TEST_P(Cycles, FollowTheManualUnderEachBound) {
    const CycleCase& c = GetParam();
    // Pairs each timing bound with its column of the row, so that a single loop checks the three
    // counts.
    const std::pair<sim::core::Bound, std::uint64_t> runs[] = {
        {sim::core::Bound::Best, c.best}, {sim::core::Bound::Typical, c.typical}, {sim::core::Bound::Worst, c.worst}};
    for (const auto& [bound, cycles] : runs) {
        // A new machine for each bound starts the clock at 0 and resets registers and memory, so
        // nothing from the run before leaks into the count.
        Machine m(std::string("_start:\n ") + c.code + "\n bkpt #0\n");
        // Must come before run(), since the bound decides what each instruction is charged.
        m.cpu.set_timing(bound);
        // The stop reason is checked first because a snippet that faults also leaves a cycle
        // count, which would mean nothing. A failure here ends the test for the remaining bounds
        // too.
        ASSERT_EQ(m.run(), sim::StopReason::BkptInstruction) << m.cpu.last_stop().message;
        // The BKPT adds nothing, so the clock holds exactly the cost of the snippet.
        EXPECT_EQ(m.clock.cycles, cycles) << sim::core::bound_name(bound);
    }
}

// gtest accepts letters, digits and underscores in a case name and rejects duplicates. "MUL 1, MLA
// and MLS 2" becomes "MUL_1__MLA_and_MLS_2", with two underscores for the comma and the space.
INSTANTIATE_TEST_SUITE_P(Table, Cycles, ::testing::ValuesIn(kCycles), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.name; *p; ++p) n += std::isalnum(*p) ? *p : '_';
    return n;
});

// Late arrival: SysTick (priority 0) pends while the SVC (priority 0x80) is
// being stacked; it takes the entry over (still 12 cycles) and the SVC
// tail-chains after it (6). Typical bound.
TEST(LateArrival, AHigherPriorityExceptionTakesOverTheEntry) {
    // The ranges in the assembly comments are start and end cycles. The SysTick handler uses r2
    // and r3 as the main code left them, so both must be loaded before the SVC. The results go to
    // r7 and r8, which the exception frame does not restore. Code added between the store that
    // starts the counter and the SVC moves the entry but not the moment SysTick pends, and with
    // enough of it SysTick would no longer arrive during the stacking.
    Machine m(R"(
_start:
    ldr r0, =0xE000ED1C     @ 0-2   SHPR2
    mov r1, #0x80000000     @ 2-3   SVCall priority 0x80, below SysTick's 0
    str r1, [r0]            @ 3-4
    ldr r0, =0xE000E014     @ 4-6   SYST_RVR
    movs r1, #11            @ 6-7
    str r1, [r0]            @ 7-8
    movs r2, #0             @ 8-9
    movs r6, #0             @ 9-10
    ldr r3, =0xE000E010     @ 10-12 SYST_CSR
    movs r1, #7             @ 12-13
    str r1, [r3]            @ 13-14 on at its data phase, 14: the counter reaches 0 at 14 + 12 = 26
    svc #0                  @ 14-15, entry 15-27: SysTick pends at 26, during the stacking
    bkpt #0
V15:
    str r2, [r3]            @ 27-28 SysTick off before it reaches 0 again (38)
    mov r7, r6              @ 28-29 r7: who ran before (0: nobody)
    movs r6, #15            @ 29-30
    bx lr                   @ 30-31, tail-chain 6: 37
V11:
    mov r8, r6              @ 37-38 r8: 15, SysTick ran first
    bx lr                   @ 38-39, return 12: 51
)");
    ASSERT_EQ(m.run(), sim::StopReason::BkptInstruction) << m.cpu.last_stop().message;
    // r6 holds the number of the last handler that ran. It was still 0 when SysTick's handler
    // copied it, and 15 when the SVC's handler did.
    EXPECT_EQ(m.r(7), 0u) << "SysTick's handler ran first";
    EXPECT_EQ(m.r(8), 15u) << "the SVC's handler ran after it";
    // The tail-chain of 6 stands in for a return of 12 and a new entry of 12. Without it the same
    // program would end at 51 - 6 + 24 = 69.
    EXPECT_EQ(m.clock.cycles, 51u);
}

// Late arrival during the unstacking of a return: SysTick (priority 0)
// pends 4 cycles into the SVC handler's unstacking; the unstacking ends
// there and SysTick is tail-chained (6 cycles from its pending) instead of
// being entered after the whole unstacking (12 + 12). The same under every
// bound: no branch and no literal load in it.
TEST(LateArrival, DuringTheUnstackingIsTailChained) {
    for (const auto bound : {sim::core::Bound::Best, sim::core::Bound::Typical, sim::core::Bound::Worst}) {
        Machine m(R"(
_start:
    movw r0, #0xED1C        @ 0-1   SHPR2
    movt r0, #0xE000        @ 1-2
    mov r1, #0x80000000     @ 2-3   SVCall priority 0x80, below SysTick's 0
    str r1, [r0]            @ 3-4
    movw r3, #0xE010        @ 4-5   SYST_CSR
    movt r3, #0xE000        @ 5-6
    movs r1, #18            @ 6-7
    str r1, [r3, #4]        @ 7-8   SYST_RVR
    movs r1, #7             @ 8-9
    str r1, [r3]            @ 9-10  on at its data phase, 10: the counter reaches 0 at 10 + 19 = 29
    svc #0                  @ 10-11, entry 11-23
    bkpt #0
V11:
    nop                     @ 23-24
    bx lr                   @ 24-25, unstacking from 25: SysTick pends at 29
V15:
    mov r8, lr              @ 35-36 (29 + 6)
    movs r0, #0             @ 36-37
    str r0, [r3]            @ 37-38 SysTick off
    bx lr                   @ 38-39, return 12: 51
)");
        m.cpu.set_timing(bound);
        ASSERT_EQ(m.run(), sim::StopReason::BkptInstruction) << m.cpu.last_stop().message;
        EXPECT_EQ(m.r(8), 0xFFFFFFF9u) << "SysTick tail-chained from the SVC's return to thread mode";
        EXPECT_EQ(m.r(0), 0xE000ED1Cu) << "the SVC's frame was unstacked by SysTick's return";
        EXPECT_EQ(m.r(13), 0x20002000u);
        EXPECT_EQ(m.clock.cycles, 51u) << sim::core::bound_name(bound);
    }
}

// Late arrival during a tail-chain: the SVC handler pends PendSV (0xC0),
// its return tail-chains into it, and SysTick (0) pends 3 cycles into the
// tail-chain: it takes the tail-chain over (same 6 cycles) and PendSV
// tail-chains after it, instead of SysTick preempting PendSV's handler
// (12) and returning into it (12).
TEST(LateArrival, DuringATailChainTakesItOver) {
    for (const auto bound : {sim::core::Bound::Best, sim::core::Bound::Typical, sim::core::Bound::Worst}) {
        Machine m(R"(
_start:
    movw r0, #0xED1C        @ 0-1   SHPR2
    movt r0, #0xE000        @ 1-2
    mov r1, #0x80000000     @ 2-3   SVCall 0x80
    str r1, [r0]            @ 3-4
    mov r1, #0x00C00000     @ 4-5   SHPR3: PendSV 0xC0, SysTick 0
    str r1, [r0, #4]        @ 5-6
    movw r3, #0xE010        @ 6-7
    movt r3, #0xE000        @ 7-8
    movs r1, #20            @ 8-9
    str r1, [r3, #4]        @ 9-10
    movs r1, #7             @ 10-11
    str r1, [r3]            @ 11-12 on at 12: reaches 0 at 12 + 21 = 33
    svc #0                  @ 12-13, entry 13-25
    bkpt #0
V11:
    movw r0, #0xED04        @ 25-26 ICSR
    movt r0, #0xE000        @ 26-27
    mov r1, #0x10000000     @ 27-28 PENDSVSET
    str r1, [r0]            @ 28-29 PendSV pends: it cannot preempt the SVC
    bx lr                   @ 29-30, tail-chain to PendSV 30-36: SysTick pends at 33
V15:
    mov r8, r9              @ 36-37 r8: 0, PendSV has not run
    movs r0, #0             @ 37-38
    str r0, [r3]            @ 38-39 SysTick off
    bx lr                   @ 39-40, tail-chain to PendSV 40-46
V14:
    mov r9, lr              @ 46-47
    bx lr                   @ 47-48, return 12: 60
)");
        m.cpu.set_timing(bound);
        ASSERT_EQ(m.run(), sim::StopReason::BkptInstruction) << m.cpu.last_stop().message;
        EXPECT_EQ(m.r(8), 0u) << "SysTick's handler ran first";
        EXPECT_EQ(m.r(9), 0xFFFFFFF9u) << "PendSV's handler ran after it, tail-chained";
        EXPECT_EQ(m.r(13), 0x20002000u);
        EXPECT_EQ(m.clock.cycles, 60u) << sim::core::bound_name(bound);
    }
}

// Interruptible instructions. SysTick pends `arrival` cycles into the
// instruction at `multi`. An LDM, STM, PUSH or POP is stopped: the stacked
// xPSR's ICI bits name the register it continues from, and the return
// continues it (1..2 cycles to restart, then one per register left). A
// divide is abandoned and runs again whole; an LDM that loaded its own base,
// or one in an IT block (the IT state is stacked instead), is restarted. Each run ends in the state
// of the same run without the interrupt; its cycles are the instruction's
// start + arrival + entry 12 + the handler (23, its return included) +
// what the instruction still costs.
struct InterruptCase {
    const char* name;
    const char* setup;  // may set r0-r7 and SP
    const char* insn;   // defines `multi`, the instruction interrupted
    unsigned arrival;
    std::uint32_t epsr;       // the stacked xPSR's IT/ICI bits (ICI: register << 12)
    std::uint64_t rest[3];    // cycles of the instruction after the return: best, typical, worst
};
const InterruptCase kInterrupted[] = {
    // Data phases 1..7 cycles in: 3 registers loaded before SysTick pends at 4.
    {.name = "LDM continues", .setup = "adr r6, data", .insn = "multi: ldm r6!, {r0-r5, r7}", .arrival = 4,
     .epsr = 3u << 12, .rest = {1 + 4, 1 + 4, 2 + 4}},
    {.name = "POP continues", .setup = "ldr r6, =stack\n mov sp, r6", .insn = "multi: pop {r0-r5, r7}", .arrival = 4,
     .epsr = 3u << 12, .rest = {1 + 4, 1 + 4, 2 + 4}},
    {.name = "STM continues at the next register of its list",
     .setup = "ldr r6, =buffer\n adr r7, data\n ldm r7, {r0-r5}\n movs r7, #77",
     .insn = "multi: stmia r6!, {r0-r5, r7}", .arrival = 7, .epsr = 7u << 12, .rest = {1 + 1, 1 + 1, 2 + 1}},
    {.name = "PUSH continues",
     .setup = "ldr r6, =buffer + 28\n mov sp, r6\n adr r7, data\n ldm r7, {r0-r5}\n movs r7, #77",
     .insn = "multi: push {r0-r5, r7}", .arrival = 3, .epsr = 2u << 12, .rest = {1 + 5, 1 + 5, 2 + 5}},
    // r0, its base and first register, is loaded before SysTick pends: the
    // LDM starts again from its unchanged base.
    {.name = "LDM that loaded its base restarts", .setup = "adr r0, data", .insn = "multi: ldm r0, {r0-r5, r7}",
     .arrival = 4, .epsr = 0, .rest = {8, 8, 8}},
    {.name = "LDM in an IT block restarts", .setup = "adr r6, data\n cmp r6, r6",
     .insn = "it eq\nmulti: ldmeq r6!, {r0-r5, r7}", .arrival = 4, .epsr = 0x08u >> 2 << 10, .rest = {8, 8, 8}},
    {.name = "a divide is abandoned and runs again", .setup = "mvn r4, #0\n movs r2, #1",
     .insn = "multi: udiv r5, r4, r2", .arrival = 1, .epsr = 0, .rest = {2, 2 + 8, 12}},
};

class Interrupted : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(Interrupted, ContinuesOrRestartsAfterTheException) {
    const InterruptCase& c = GetParam();
    // r11: SYST_CSR's value (7: on with its interrupt, 5: without); SYST_RVR
    // is set from outside, for an arrival counted from the measured start.
    const std::string program = std::string("_start:\n movw r12, #0xE010\n movt r12, #0xE000\n ") + c.setup + R"(
on: str.w r11, [r12]
    nop
    )" + c.insn + R"(
    bkpt #0
V15:
    ldr r0, [sp, #28]       @ 2  the stacked xPSR
    mov r8, r0              @ 1
    ldr r0, [sp, #24]       @ 2  the stacked return address
    mov r9, r0              @ 1
    movs r0, #0             @ 1
    str.w r0, [r12]         @ 1  SysTick off
    mov r0, #0x02000000     @ 1
    str.w r0, [r12, #0xCF4] @ 1  ICSR PENDSTCLR: the wraps while it ran
    bx lr                   @ 1 + 12
    .ltorg
    .balign 4
data:
    .word 11, 12, 13, 14, 15, 16, 17
    .section .sram, "aw"
    .space 256
stack:
    .word 21, 22, 23, 24, 25, 26, 27
    .space 64               @ where the PUSH case's exception frame goes
buffer:
    .space 28
)";
    constexpr std::uint64_t kEntry = 12, kHandler = 23;
    const sim::core::Bound bounds[] = {sim::core::Bound::Best, sim::core::Bound::Typical, sim::core::Bound::Worst};
    for (unsigned b = 0; b < 3; ++b) {
        SCOPED_TRACE(sim::core::bound_name(bounds[b]));
        auto start = [&](std::uint32_t csr, std::uint32_t rvr) {
            auto m = std::make_unique<Machine>(program);
            m->cpu.set_timing(bounds[b]);
            m->cpu.set_reg(11, csr);
            m->cpu.write_memory(0xE000E014, &rvr, 4);
            return m;
        };
        // Where the enabling store and the instruction start.
        auto dry = start(5, 0xFFFFFF);
        dry->cpu.add_stop_address(dry->sym("on"));
        dry->cpu.add_stop_address(dry->sym("multi"));
        ASSERT_EQ(dry->run(), sim::StopReason::StopAddress);
        const std::uint64_t on = dry->clock.cycles;
        ASSERT_EQ(dry->run(), sim::StopReason::StopAddress);
        const std::uint64_t s = dry->clock.cycles;
        // On at the store's data phase (on + 1), the counter reaches 0 RVR + 1 later.
        const std::uint32_t rvr = std::uint32_t(s + c.arrival - (on + 1) - 1);

        auto plain = start(5, rvr);
        ASSERT_EQ(plain->run(), sim::StopReason::BkptInstruction) << plain->cpu.last_stop().message;
        auto m = start(7, rvr);
        ASSERT_EQ(m->run(), sim::StopReason::BkptInstruction) << m->cpu.last_stop().message;
        EXPECT_EQ(m->r(9), m->sym("multi")) << "the return address is the interrupted instruction";
        EXPECT_EQ(m->r(8) & 0x0600FC00u, c.epsr) << "IT/ICI bits of the stacked xPSR";
        EXPECT_EQ(m->clock.cycles, s + c.arrival + kEntry + kHandler + c.rest[b]);
        for (unsigned i : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 13u}) EXPECT_EQ(m->r(i), plain->r(i)) << "r" << i;
        for (const char* area : {"stack", "buffer"})
            for (std::uint32_t a = m->sym(area); a < m->sym(area) + 28; a += 4) EXPECT_EQ(m->word(a), plain->word(a)) << area;
        EXPECT_EQ(m->cpu.xpsr() & 0x0600FC00u, 0u) << "no IT or ICI state left";
        // One instruction at a time, as a debugger steps (the handler's
        // return and the continued instruction are two steps): the same.
        auto stepped = start(7, rvr);
        sim::StopReason why = sim::StopReason::Step;
        for (int i = 0; i < 1000 && why == sim::StopReason::Step; ++i) why = stepped->cpu.step();
        EXPECT_EQ(end_state(*stepped, why, true), end_state(*m, sim::StopReason::BkptInstruction, true));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Interrupted, ::testing::ValuesIn(kInterrupted), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.name; *p; ++p) n += std::isalnum(*p) ? *p : '_';
    return n;
});

// Devices see each transfer at the instruction's start + 1 + k (pipelined:
// one earlier), as a cycle and its time, with the address of the
// instruction that makes it.
struct Stamp : sim::Device {
    // Repeats the cycle field of each entry in at, so a test can compare the whole sequence with
    // one vector.
    std::vector<std::uint64_t> cycles;
    std::vector<sim::AccessTime> at;
    const char* name() const override { return "stamp"; }
    // Accepts any offset and size and reads as 0, so a program using this device cannot be stopped
    // by a refusal.
    bool read(std::uint32_t, unsigned, std::uint32_t& v, const sim::AccessTime& when) override {
        cycles.push_back(when.cycle);
        at.push_back(when);
        v = 0;
        return true;
    }
    bool write(std::uint32_t, unsigned, std::uint32_t, const sim::AccessTime& when) override {
        cycles.push_back(when.cycle);
        at.push_back(when);
        return true;
    }
};

TEST(DataPhase, TransfersAreTimestampedAtStartPlusOnePlusK) {
    // k counts the transfers within one instruction. The first load starts at 3 and transfers at 3
    // + 1 + 0 = 4. STM starts at 6 and transfers at 6 + 1 + 0 = 7 and 6 + 1 + 1 = 8.
    Machine m(R"(
_start:
    ldr r1, =0x40008000   @ 2
    movs r0, #0           @ 1: at 3
load1:
    ldr r2, [r1]          @ starts at 3: transfer at 4, costs 2
load2:
    ldr r3, [r1, #4]      @ pipelined: starts at 5, transfer at 5
store:
    stm r1!, {r2, r3}     @ starts at 6: transfers at 7 and 8
    bkpt #0
)");
    // Set before the run so that every stamp uses the same scale: the transfer at cycle 4 must
    // carry the time 4 * 12 = 48.
    m.clock.set_ticks_per_cycle(12);  // 50 MHz
    Stamp dev;
    m.bus.map(0x40008000, 0x1000, &dev);
    ASSERT_EQ(m.run(), sim::StopReason::BkptInstruction);
    EXPECT_EQ(dev.cycles, (std::vector<std::uint64_t>{4, 5, 7, 8}));
    // The costs add up to 2 + 1 + 2 + 1 + 3 = 9, where STM of two registers takes 1 + 2.
    EXPECT_EQ(m.clock.cycles, 9u);
    // Both transfers of the STM belong to one instruction and therefore carry the same address.
    const std::uint32_t pcs[] = {m.sym("load1"), m.sym("load2"), m.sym("store"), m.sym("store")};
    ASSERT_EQ(dev.at.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(dev.at[i].time, dev.cycles[i] * 12) << i;
        EXPECT_EQ(dev.at[i].pc, pcs[i]) << i;
    }
}

// Under the worst bound the literal load contends for a cycle and every
// peripheral transfer waits one, which moves each later transfer on by one.
TEST(DataPhase, PeripheralWaitsDelayTheirTransferAndTheRest) {
    Machine m(R"(
_start:
    ldr r1, =0x40008000   @ 2 + 1 contention: 0..3
    movs r0, #0           @ 3..4
    ldr r2, [r1]          @ starts at 4: transfer at 4 + 1 + 1 wait, ends at 7
    ldr r3, [r1, #4]      @ pipelined: starts at 6, transfer at 6 + 1 + 1, ends at 9
    stm r1!, {r2, r3}     @ starts at 9: transfers at 9 + 1 + 1 and 9 + 2 + 2, ends at 9 + 3 + 2
    bkpt #0
)");
    m.cpu.set_timing(sim::core::Bound::Worst);
    Stamp dev;
    m.bus.map(0x40008000, 0x1000, &dev);
    ASSERT_EQ(m.run(), sim::StopReason::BkptInstruction);
    // Without waits and contention these would be 4, 5, 7 and 8. The literal load delays
    // everything by 1 and each transfer adds its own wait, so the shifts grow as 2, 3, 4 and 5.
    EXPECT_EQ(dev.cycles, (std::vector<std::uint64_t>{6, 8, 11, 13}));
    // The 9 cycles of the undelayed run plus 1 of contention and 4 waits.
    EXPECT_EQ(m.clock.cycles, 14u);
}

TEST(DataPhase, TimeFollowsTheClockFrequency) {
    Machine m("_start:\n movs r0, #0\n bkpt #0\n");
    m.clock.set_ticks_per_cycle(12);  // 50 MHz
    ASSERT_EQ(m.run(), sim::StopReason::BkptInstruction);
    // One MOVS is one cycle, which is 12 ticks; now() counts ticks where clock.cycles counts
    // cycles.
    EXPECT_EQ(m.clock.now(), 12u);
}

}  // namespace
