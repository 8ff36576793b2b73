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

// Sums list the costs in program order: three pipelined loads are 2 + 1 + 1 = 4. Loads and stores
// use negative offsets from SP because SP starts at the top of SRAM. A NOP between an instruction
// that writes a base register and the access using it keeps the address stall out of the count;
// dropping it adds a cycle. Divide rows depend on quotient length: 100 / 3 = 33 has 6 bits and
// typically costs 3, while 0xFFFFFFFF / 1 has 32 bits and costs 10.
const CycleCase kCycles[] = {
    {"ALU operations cost 1", "movs r0, #1\n adds r0, #2\n lsls r1, r0, #3\n add.w r2, r1, r0, ror #3\n mvn r3, #7", 5, 5, 5},
    {"LDR costs 2", "ldr r0, [sp, #-16]", 2, 2, 2},
    {"back-to-back loads pipeline", "ldr r0, [sp, #-16]\n ldr r1, [sp, #-12]\n ldrb r2, [sp, #-7]", 4, 4, 4},
    {"a load whose address the previous load wrote does not", "ldr r0, [sp, #-8]\n ldr r1, [r0]", 4, 4, 4},
    {"nothing pipelines behind a store", "str r0, [sp, #-8]\n ldr r1, [sp, #-8]", 1 + 2, 1 + 2, 1 + 2},
    {"nothing pipelines behind a register-offset store",
     "sub sp, #16\n movs r2, #0\n nop\n str r1, [sp, r2]\n ldr r0, [sp, #-8]", 1 + 1 + 1 + 2 + 2, 7, 7},
    {"STR with an immediate offset costs 1", "str r0, [sp, #-4]\n str r1, [sp, #-8]", 2, 2, 2},
    {"a load then STR immediate", "ldr r0, [sp, #-16]\n str r1, [sp, #-4]", 3, 3, 3},
    {"STR pre-indexed costs 2", "str r0, [sp, #-4]!", 2, 2, 2},
    {"a register-offset store pipelines behind a load",
     "sub sp, #16\n movs r2, #0\n nop\n ldr r0, [sp, #-16]\n str r1, [sp, r2]", 1 + 1 + 1 + 2 + 1, 6, 6},
    {"a store addressed by the loaded register does not",
     "movs r2, #0\n ldr r0, [sp, #-16]\n str r1, [r0, r2]", 1 + 2 + 2, 5, 5},
    {"an address from the instruction before stalls a cycle", "mov r1, sp\n ldr r0, [r1, #-8]", 1 + 2 + 1, 4, 4},
    {"so does a register offset from it", "sub sp, #16\n nop\n movs r2, #0\n ldr r0, [sp, r2]", 1 + 1 + 1 + 2 + 1, 6, 6},
    {"and a one-cycle store's address", "mov r1, sp\n str r0, [r1, #-4]", 1 + 1 + 1, 3, 3},
    // The load is a 32-bit instruction on an address 2 mod 4: a typical refill of 2.
    {"no stall when the load is reached by a branch",
     "mov r1, sp\n b 2f\n1: mov r1, sp\n2: ldr r0, [r1, #-8]", 1 + (1 + P1) + 2, 1 + 3 + 2, 1 + (1 + P3) + 2},
    {"a base-update load does not pipeline",
     "mov r3, sp\n nop\n ldr r0, [sp, #-16]\n ldr r1, [r3, #-4]!\n movs r2, #1", 1 + 1 + 2 + 2 + 1, 7, 7},
    {"unless the next instruction writes no register",
     "mov r3, sp\n nop\n ldr r0, [sp, #-16]\n ldr r1, [r3, #-4]!\n cmp r1, #0", 1 + 1 + 2 + 1 + 1, 6, 6},
    {"a load behind it does not pipeline on the updated base",
     "mov r3, sp\n nop\n ldr r1, [r3, #-8]!\n ldr r2, [r3]", 1 + 1 + 2 + 2, 6, 6},
    {"but pipelines on another base", "mov r3, sp\n nop\n ldr r1, [r3, #-8]!\n ldr r2, [sp, #-4]", 1 + 1 + 2 + 1, 5, 5},
    {"LDR [pc, #imm] may contend with the fetch", "ldr r0, =0x12345678\n nop", 2 + 1, 3, 3 + 1},
    {"an unaligned word on a halfword boundary adds 1", "mov r1, sp\n nop\n ldr r0, [r1, #-6]", 1 + 1 + 3, 5, 5},
    {"an unaligned word on a byte boundary adds 2", "mov r1, sp\n nop\n ldr r0, [r1, #-7]", 1 + 1 + 4, 6, 6},
    {"an unaligned halfword adds 1", "mov r1, sp\n nop\n strh r0, [r1, #-7]", 1 + 1 + 2, 4, 4},
    {"LDRD/STRD do not pipeline with their neighbours",
     "ldr r0, [sp, #-16]\n ldrd r2, r3, [sp, #-8]\n ldr r1, [sp, #-12]\n strd r2, r3, [sp, #-8]", 2 + 3 + 2 + 3, 10, 10},
    {"PUSH and POP cost 1+N", "push {r0-r3}\n pop {r0-r3}", 10, 10, 10},
    {"taken branch costs 1+P", "b 1f\n1:", 1 + P1, 2, 1 + P3},
    {"branch to an unaligned 32-bit instruction costs 1+2",
     "b 1f\n.balign 4\n nop\n1: mov.w r0, r1", (1 + P1) + 1, 3 + 1, (1 + P3) + 1},
    {"branch to an aligned 32-bit instruction costs 1+1", "b 1f\n.balign 4\n1: mov.w r0, r1", 2 + 1, 2 + 1, (1 + P3) + 1},
    {"conditional branch not taken costs 1", "movs r0, #0\n bne 1f\n1:", 2, 2, 2},
    {"conditional branch taken costs 1+P", "movs r0, #0\n beq 1f\n nop\n1:", 1 + 1 + P1, 3, 1 + 1 + P3},
    {"BL and BX cost 1+P each", "bl 1f\n b 2f\n1: bx lr\n2:", 3 * (1 + P1), 6, 3 * (1 + P3)},
    {"CBZ taken 1+P, CBNZ not taken 1", "movs r0, #0\n cbz r0, 1f\n nop\n1: cbnz r0, 2f\n2:", 1 + (1 + P1) + 1, 4,
     1 + (1 + P3) + 1},
    {"TBB is at least 6", "movs r0, #1\n tbb [pc, r0]\n.byte 1, 2\n nop\n nop", 1 + 6 + 1, 8, 8},
    {"TBH is at least 6", "movs r0, #1\n tbh [pc, r0, lsl #1]\n.hword 2, 3\n nop\n nop", 1 + 6 + 1, 8, 8},
    {"POP into PC costs 1+N+P", "adr r0, 1f + 1\n push {r0}\n pop {pc}\n nop\n.balign 2\n1:", 1 + 2 + (2 + P1), 6,
     1 + 2 + (2 + P3)},
    {"LDR into PC is at least 5", "adr r0, 1f + 1\n str r0, [sp, #-4]\n ldr pc, [sp, #-4]\n nop\n.balign 2\n1:",
     1 + 1 + 5, 7, 7},
    {"MOV PC costs 1+P", "adr r0, 1f\n mov pc, r0\n nop\n.balign 2\n1:", 1 + 1 + P1, 3, 1 + 1 + P3},
    {"MUL 1, MLA and MLS 2", "mul r0, r1, r2\n mla r0, r1, r2, r3\n mls r0, r1, r2, r3", 5, 5, 5},
    {"long multiply of small operands costs 3..5", "movs r0, #200\n movs r1, #7\n umull r2, r3, r0, r1", 2 + 3, 2 + 3, 2 + 5},
    {"long multiply: one large operand", "mvn r0, #0\n movs r1, #7\n umull r2, r3, r0, r1", 2 + 3, 2 + 4, 2 + 5},
    {"long multiply: two large operands", "mvn r0, #0\n mov r1, r0\n umull r2, r3, r0, r1", 2 + 3, 2 + 5, 2 + 5},
    {"signed long multiply of small negatives", "mvn r0, #4\n movs r1, #7\n smull r2, r3, r0, r1", 2 + 3, 2 + 3, 2 + 5},
    {"multiply-accumulate of small operands costs 4..7", "movs r0, #3\n movs r1, #7\n smlal r2, r3, r0, r1", 2 + 4, 2 + 4,
     2 + 7},
    {"multiply-accumulate: two large operands", "mvn r0, #0\n mov r1, r0\n umlal r2, r3, r0, r1", 2 + 4, 2 + 6, 2 + 7},
    {"multiply-accumulate: and a wide accumulator", "mvn r0, #0\n mov r1, r0\n mov r3, r0\n umlal r2, r3, r0, r1",
     3 + 4, 3 + 7, 3 + 7},
    {"divide with a 6-bit quotient", "movs r0, #100\n movs r1, #3\n udiv r2, r0, r1", 2 + 2, 2 + 3, 2 + 12},
    {"divide with a 32-bit quotient", "mvn r0, #0\n movs r1, #1\n udiv r2, r0, r1", 2 + 2, 2 + 10, 2 + 12},
    {"divide by zero costs 2", "movs r0, #100\n movs r1, #0\n sdiv r2, r0, r1", 4, 4, 4},
    {"IT folds at best; a skipped instruction costs 1", "cmp r0, r0\n ite ne\n movne r1, #1\n moveq r2, #2", 3, 4, 4},
    {"SVC, entry 12, return 12", "svc #0\n b 1f\nV11: bx lr\n1:", 1 + 12 + 1 + 12 + (1 + P1), 28, 1 + 12 + 1 + 12 + (1 + P3)},
    // The SVC handler pends PendSV; its return tail-chains into it (6 instead of 12 + 12).
    {"a return with an exception pending tail-chains in 6",
     "svc #0\n b 1f\nV11: ldr r0, =0xE000ED04\n mov r1, #0x10000000\n str r1, [r0]\n bx lr\nV14: bx lr\n1:",
     1 + 12 + (2 + 1 + 1) + (1 + 6) + (1 + 12) + (1 + P1), 39, 1 + 12 + (3 + 1 + 1) + (1 + 6) + (1 + 12) + (1 + P3)},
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
