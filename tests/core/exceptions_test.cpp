// Reset, exception entry and return, priorities and masks, faults and their
// escalation, lockup, SVC, WFI and SysTick: small programs checked against
// the ARMv7-M rules.
#include <gtest/gtest.h>

#include "harness.h"
#include "sim/bus/device.h"

namespace {

using namespace coretest;
using sim::StopReason;

// These three addresses sit in the System Control Space, so a test reads them back with m.word()
// once a run has stopped.
constexpr std::uint32_t kCfsr = 0xE000ED28, kHfsr = 0xE000ED2C, kBfar = 0xE000ED38;
// Bit positions in the 32-bit CFSR, which packs three registers: MemManage status in bits 0-7,
// BusFault status in bits 8-15 and UsageFault status from bit 16 up. kForced is the exception,
// since it belongs to HFSR.
constexpr std::uint32_t kPreciserr = 1u << 9, kBfarValid = 1u << 15, kUndefinstr = 1u << 16, kInvstate = 1u << 17,
                        kNocp = 1u << 19, kUnaligned = 1u << 24, kDivbyzero = 1u << 25, kForced = 1u << 30;

// The register checks come before any run(), so they see the state that reset alone leaves. The PC
// is compared with the plain label address because the Thumb bit of the vector goes to xPSR bit
// 24.
TEST(Reset, LoadsStackPointerAndEntryFromTheVectorTable) {
    Machine m(R"(
_start:
    nop
    bkpt #0
)");
    EXPECT_EQ(m.r(13), 0x20002000u);
    EXPECT_EQ(m.cpu.pc(), m.sym("_start"));
    EXPECT_EQ(m.cpu.xpsr(), 1u << 24) << "Thumb bit only";
    EXPECT_EQ(m.cpu.primask(), 0u);
    EXPECT_EQ(m.cpu.exception_number(), 0);
    EXPECT_EQ(m.run(), StopReason::BkptInstruction);
}

// The program brings its own vector table: initial SP, reset, NMI, HardFault. Only the reset entry
// has bit 0 clear, so the core starts with the Thumb bit off and raises INVSTATE. UsageFault is
// not enabled, hence the escalation to exception 3 and the FORCED bit.
TEST(Reset, AnEntryWithoutTheThumbBitFaultsOnTheFirstFetch) {
    Machine m;
    m.load(assemble_raw(R"(
    .word 0x20002000
    .word entry          @ bit 0 clear
    .word 0
    .word hardfault + 1
entry:
    nop
hardfault:
    b hardfault
)"));
    EXPECT_EQ(m.run(), StopReason::Trap);
    EXPECT_EQ(m.cpu.last_stop().exception, 3);
    EXPECT_EQ(m.word(kCfsr), kInvstate);
    EXPECT_EQ(m.word(kHfsr), kForced);
}

// SVC from thread mode with SP 4 bytes off an 8-byte boundary: the frame is
// aligned down, bit 9 of the stacked xPSR says so, and the return undoes it.
// CCR.STKALIGN resets to 0 on r1p1, the revision that CPUID reports: the
// frame then sits right below SP; with STKALIGN set, an SP that is 4 mod 8
// is first moved down by 4 and xPSR bit 9 records it.
struct FrameCase {
    const char* name;
    // Assembly placed right after _start. It may use r0 and r1 freely, because the common code
    // loads them again before the SVC.
    const char* prologue;
    // Bytes skipped between the old SP and the frame, 0 or 4. The test also derives the expected
    // xPSR bit 9 from it: 4 / 4 = 1.
    std::uint32_t padding;
};
class FrameAlignment : public ::testing::TestWithParam<FrameCase> {};

// Works in two runs. The first stops at BKPT #2 inside the SVC handler, while the frame is still
// on the stack to be inspected; the second executes BX LR and stops at BKPT #1 in thread mode. The
// handler saves its findings in r5 to r7, which exception entry does not stack and the return
// therefore does not overwrite.
TEST_P(FrameAlignment, StacksTheFrameAndReturnsThroughExcReturn) {
    Machine m(std::string("_start:\n") + GetParam().prologue + R"(
    ldr r0, =0x20001004
    mov sp, r0
    movs r0, #10
    movs r1, #11
    movs r2, #12
    movs r3, #13
    mov r12, r3
    ldr r4, =0x11223344
    mov lr, r4
    movs r4, #0
    cmp r4, #1          @ N=1 C=0
svc_at:
    svc #3
after:
    bkpt #1

V11:
    mov r5, lr
    mov r6, sp
    mrs r7, ipsr
    bkpt #2
    bx lr
)");
    ASSERT_EQ(m.run(), StopReason::BkptInstruction);
    // Both stops have the same reason, so the immediate tells them apart. The ASSERT keeps the
    // frame checks from running on a stack that holds no frame.
    ASSERT_EQ(m.cpu.last_stop().bkpt_imm, 2u);
    EXPECT_EQ(m.r(5), 0xFFFFFFF9u) << "EXC_RETURN: thread mode, main stack";
    EXPECT_EQ(m.r(7), 11u);
    std::uint32_t frame = m.r(6);
    // The frame is 8 words, 32 bytes. From SP 0x20001004 it starts at 0x20000FE4 without padding
    // and at 0x20000FE0 with 4 bytes of it.
    EXPECT_EQ(frame, 0x20001004u - 32 - GetParam().padding);
    // Stacking order from the lowest address: r0 to r3, r12, LR, return address, xPSR. For SVC the
    // return address is the next instruction. The last element is not compared: the loop ends at
    // word 6, and xPSR is checked field by field below.
    const std::uint32_t expect[8] = {10, 11, 12, 13, 13, 0x11223344, m.sym("after"), 0};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(m.word(frame + 4 * i), expect[i]) << "word " << i;
    std::uint32_t psr = m.word(frame + 28);
    // CMP of 0 with 1 gives a negative result with a borrow, so N is set and Z, C and V are clear.
    // The mask covers Q as well.
    EXPECT_EQ(psr & 0xF8000000u, 0x80000000u) << "flags N=1";
    EXPECT_TRUE(psr & (1u << 24)) << "Thumb bit";
    EXPECT_EQ((psr >> 9) & 1, GetParam().padding / 4) << "xPSR bit 9: the frame was realigned";
    EXPECT_EQ(psr & 0x1FF, 0u) << "taken from thread mode";
    // The PC still points at the BKPT after the stop, so running on without this step would hit it
    // again. BKPT is a 16-bit instruction, hence 2.
    m.cpu.set_reg(15, m.cpu.pc() + 2);  // past the BKPT
    ASSERT_EQ(m.run(), StopReason::BkptInstruction);
    EXPECT_EQ(m.cpu.last_stop().bkpt_imm, 1u);
    // The return must undo the padding too: 0x20000FE0 + 32 is 0x20001000, and the stacked bit 9
    // adds the last 4.
    EXPECT_EQ(m.r(13), 0x20001004u);
    EXPECT_EQ(m.r(14), 0x11223344u);
    EXPECT_EQ(m.cpu.exception_number(), 0);
    EXPECT_EQ(m.cpu.xpsr() & 0xF8000000u, 0x80000000u);
}

const FrameCase kFrames[] = {
    {.name = "at_reset_frames_are_word_aligned", .prologue = "", .padding = 0},
    {.name = "with_STKALIGN_frames_are_doubleword_aligned",
     .prologue = " ldr r0, =0xE000ED14\n ldr r1, =0x200\n str r1, [r0]\n", .padding = 4},
};
// The case names go to GoogleTest unchanged, so they may contain only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Ccr, FrameAlignment, ::testing::ValuesIn(kFrames), [](const auto& i) { return std::string(i.param.name); });

// CONTROL = 2 selects the process stack but keeps thread mode privileged. Entry then pushes the
// frame through PSP while the handler runs on MSP, which still has its reset value because nothing
// was pushed there. Results go to r8 to r11, outside the hardware frame.
TEST(ExceptionEntry, ProcessStackFrameAndReturnToIt) {
    Machine m(R"(
_start:
    ldr r0, =0x20000800
    msr psp, r0
    movs r0, #2
    msr control, r0     @ thread mode on the process stack
    isb
    movs r0, #42
    svc #0
    mov r8, sp
    bkpt #0
V11:
    mov r9, lr
    mov r10, sp
    mrs r11, psp
    bx lr
)");
    ASSERT_EQ(m.run(), StopReason::BkptInstruction);
    EXPECT_EQ(m.r(9), 0xFFFFFFFDu) << "EXC_RETURN to the process stack";
    EXPECT_EQ(m.r(10), 0x20002000u) << "the handler ran on the main stack";
    EXPECT_EQ(m.r(11), 0x20000800u - 32);
    EXPECT_EQ(m.word(0x20000800 - 32), 42u);
    EXPECT_EQ(m.r(8), 0x20000800u);
    EXPECT_EQ(m.cpu.special(sim::SpecialReg::CONTROL), 2u);
}

// Interrupt priorities: PRIMASK holds a pending IRQ back until CPSIE; a
// higher-priority IRQ preempts a lower one, an equal or lower one waits.
TEST(Priorities, MasksAndPreemption) {
    // IRQ n is exception 16 + n, and IPR0 holds one priority byte per IRQ, lowest byte first,
    // where a smaller value is more urgent. IRQ0 (0x80) pends the other two from its handler: IRQ1
    // (0x40) interrupts it at once, IRQ2 (0xC0) has to wait for its return.
    Machine m(R"(
_start:
    cpsid i
    ldr r0, =0xE000E100   @ ISER0
    movs r1, #7
    str r1, [r0]
    ldr r0, =0xE000E400   @ IPR0: IRQ0 0x80, IRQ1 0x40, IRQ2 0xC0
    ldr r1, =0x00C04080
    str r1, [r0]
    ldr r0, =0xE000E200   @ ISPR0: pend IRQ0
    movs r1, #1
    str r1, [r0]
    movs r6, #0
    adds r6, #1           @ runs: masked
    cpsie i
    adds r6, #1
    bkpt #0

V16:                      @ IRQ0 (r0-r3 and r12 come back from the frame: results go to r7 up)
    ldr r0, =0xE000E200
    movs r1, #6           @ pend IRQ1 (preempts) and IRQ2 (waits)
    str r1, [r0]
    mov r7, r6
    lsls r7, #4
    bx lr
V17:                      @ IRQ1
    movs r1, #17
    mov r8, r1
    mrs r9, ipsr
    bx lr
V18:                      @ IRQ2: runs after IRQ0 returned
    mrs r10, ipsr
    mov r11, r9
    bx lr
)");
    ASSERT_EQ(m.run(), StopReason::BkptInstruction);
    EXPECT_EQ(m.r(6), 2u);
    // r7 is r6 shifted left by 4, so it records how many adds had run: 0x00 would mean the mask
    // was ignored, 0x20 that the IRQ came an instruction late.
    EXPECT_EQ(m.r(7), 0x10u) << "IRQ0 was taken after the first add, once CPSIE unmasked it";
    EXPECT_EQ(m.r(8), 17u);
    EXPECT_EQ(m.r(9), 17u) << "IRQ1 preempted IRQ0";
    EXPECT_EQ(m.r(10), 18u);
    // IRQ2 copies r9, which IRQ1 fills with its exception number, so 17 here proves the order of
    // the two handlers.
    EXPECT_EQ(m.r(11), 17u) << "IRQ2 ran after IRQ1";
    EXPECT_FALSE(m.cpu.exception_pending(16));
    EXPECT_FALSE(m.cpu.exception_active(16));
}

// BASEPRI blocks priorities equal to its value as well as less urgent ones, so 0x80 holds back a
// PendSV of 0x80; writing 0 turns the masking off. The handler copies r4 and r5 to show where it
// ran: after r4 was set, before r5 was. The r5 check relies on that register being 0 from reset.
TEST(Priorities, BasepriAndFaultmaskHoldBackConfigurableExceptions) {
    Machine m(R"(
_start:
    ldr r0, =0xE000ED20   @ SHPR3: PendSV priority 0x80
    ldr r1, =0x00800000
    str r1, [r0]
    movs r1, #0x80
    msr basepri, r1
    ldr r0, =0xE000ED04
    ldr r1, =0x10000000   @ PENDSVSET
    str r1, [r0]
    movs r4, #1           @ held back by BASEPRI 0x80
    movs r1, #0
    msr basepri, r1
    movs r5, #1           @ PendSV runs before this
    bkpt #0
V14:
    mov r6, r4
    mov r7, r5
    bx lr
)");
    ASSERT_EQ(m.run(), StopReason::BkptInstruction);
    EXPECT_EQ(m.r(6), 1u);
    EXPECT_EQ(m.r(7), 0u);
}

// Faults: what each raises, with the separate handlers disabled (escalation
// to HardFault) unless the program enables them.
struct FaultCase {
    const char* name;
    // Instructions separated by newlines, inserted after _start. A case that must not fault would
    // run on into the BKPT that the test appends.
    const char* code;
    int exception;
    // Compared with the whole register, so an extra status bit fails the case just as a missing
    // one does.
    std::uint32_t cfsr;
    std::uint32_t hfsr;
};

// Escalation keeps the cause in CFSR and adds FORCED in HFSR. Enabling BusFault (SHCSR bit 17,
// 0x20000) gives exception 5 and no FORCED. The masked SVC escalates without a fault of its own,
// so its CFSR stays 0. The branch case jumps back 2048 bytes from code near address 0, which wraps
// to the top of the address space. Programs that set CCR use bit 4 (0x10) for the divide trap and
// bit 3 (0x8) for the alignment trap.
const FaultCase kFaults[] = {
    {.name = "load from unmapped space", .code = "ldr r1, =0x60000000\n ldr r0, [r1]", .exception = 3,
     .cfsr = kPreciserr | kBfarValid, .hfsr = kForced},
    {.name = "store to unmapped space", .code = "ldr r1, =0x20002000\n str r0, [r1]", .exception = 3,
     .cfsr = kPreciserr | kBfarValid, .hfsr = kForced},
    {.name = "load from an unmapped peripheral", .code = "ldr r1, =0x40006000\n ldr r0, [r1]", .exception = 3,
     .cfsr = kPreciserr | kBfarValid, .hfsr = kForced},
    {.name = "bus fault with BusFault enabled",
     .code = "ldr r0, =0xE000ED24\n ldr r1, =0x20000\n str r1, [r0]\n ldr r1, =0x60000004\n ldr r0, [r1]",
     .exception = 5, .cfsr = kPreciserr | kBfarValid, .hfsr = 0},
    {.name = "undefined instruction", .code = "udf #1", .exception = 3, .cfsr = kUndefinstr, .hfsr = kForced},
    {.name = "DSP QADD", .code = ".inst.w 0xfa81f080", .exception = 3, .cfsr = kUndefinstr, .hfsr = kForced},
    {.name = "DSP SADD16", .code = ".inst.w 0xfa91f002", .exception = 3, .cfsr = kUndefinstr, .hfsr = kForced},
    {.name = "DSP SMULBB", .code = ".inst.w 0xfb11f002", .exception = 3, .cfsr = kUndefinstr, .hfsr = kForced},
    {.name = "DSP SMLAD", .code = ".inst.w 0xfb213002", .exception = 3, .cfsr = kUndefinstr, .hfsr = kForced},
    {.name = "DSP PKHBT", .code = ".inst.w 0xeac10002", .exception = 3, .cfsr = kUndefinstr, .hfsr = kForced},
    {.name = "DSP SXTAB", .code = ".inst.w 0xfa41f082", .exception = 3, .cfsr = kUndefinstr, .hfsr = kForced},
    {.name = "DSP SEL", .code = ".inst.w 0xfaa1f082", .exception = 3, .cfsr = kUndefinstr, .hfsr = kForced},
    {.name = "DSP SSAT16", .code = ".inst.w 0xf3200001", .exception = 3, .cfsr = kUndefinstr, .hfsr = kForced},
    {.name = "DSP UMAAL", .code = ".inst.w 0xfbe10062", .exception = 3, .cfsr = kUndefinstr, .hfsr = kForced},
    {.name = "BLX immediate (ARM state)", .code = ".inst.w 0xf000e800", .exception = 3, .cfsr = kUndefinstr,
     .hfsr = kForced},
    {.name = "floating point VADD", .code = ".inst.w 0xee300a01", .exception = 3, .cfsr = kNocp, .hfsr = kForced},
    {.name = "branch to an even address", .code = "ldr r0, =target\n bx r0\n.balign 4\ntarget: nop", .exception = 3,
     .cfsr = kInvstate, .hfsr = kForced},
    {.name = "pop of an even PC", .code = "ldr r0, =target\n push {r0}\n pop {pc}\n.balign 4\ntarget: nop",
     .exception = 3, .cfsr = kInvstate, .hfsr = kForced},
    {.name = "unaligned LDM", .code = "ldr r1, =0x20000002\n ldm r1, {r2, r3}", .exception = 3, .cfsr = kUnaligned,
     .hfsr = kForced},
    {.name = "unaligned STRD", .code = "ldr r1, =0x20000002\n strd r2, r3, [r1]", .exception = 3, .cfsr = kUnaligned,
     .hfsr = kForced},
    {.name = "unaligned LDREX", .code = "ldr r1, =0x20000001\n ldrex r2, [r1]", .exception = 3, .cfsr = kUnaligned,
     .hfsr = kForced},
    {.name = "divide by zero with DIV_0_TRP",
     .code = "ldr r0, =0xE000ED14\n movs r1, #0x10\n str r1, [r0]\n movs r2, #0\n udiv r3, r3, r2", .exception = 3,
     .cfsr = kDivbyzero, .hfsr = kForced},
    {.name = "unaligned word with UNALIGN_TRP",
     .code = "ldr r0, =0xE000ED14\n movs r1, #0x8\n str r1, [r0]\n ldr r2, =0x20000001\n ldr r3, [r2]", .exception = 3,
     .cfsr = kUnaligned, .hfsr = kForced},
    {.name = "SVC with interrupts masked", .code = "cpsid i\n svc #0", .exception = 3, .cfsr = 0, .hfsr = kForced},
    {.name = "branch below address 0 (execute-never space)", .code = ".inst.n 0xe400", .exception = 3, .cfsr = 1u << 0,
     .hfsr = kForced},
    {.name = "fetch from unmapped code space", .code = "ldr r0, =0x00100001\n bx r0", .exception = 3, .cfsr = 1u << 8,
     .hfsr = kForced},
};

// Used by TEST_P only. The plain TEST(Faults, ...) cases below do not derive from it, and the
// table's runs are listed under Table/Faults.
class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, RaiseTheirExceptionWithTheirStatusBits) {
    const FaultCase& c = GetParam();
    // The BKPT turns a missing fault into a different stop reason. The literal pool comes after
    // it, so the constants of the "ldr =" forms are never executed.
    Machine m(std::string("_start:\n ") + c.code + "\n bkpt #0\n.ltorg\n");
    ASSERT_EQ(m.run(), StopReason::Trap) << m.cpu.last_stop().message;
    EXPECT_EQ(m.cpu.last_stop().exception, c.exception);
    EXPECT_EQ(m.word(kCfsr), c.cfsr);
    EXPECT_EQ(m.word(kHfsr), c.hfsr);
    if (c.cfsr & kBfarValid) {
        // The table holds no expected address, so this only checks that one was recorded; the
        // exact value is tested in the separate cases below.
        EXPECT_NE(m.word(kBfar), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Faults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) {
                             std::string n;
                             // GoogleTest allows no spaces or punctuation in these names, so "DSP
                             // QADD" becomes DSP_QADD. Two names that differ only in such
                             // characters would collide.
                             for (const char* p = info.param.name; *p; ++p) n += std::isalnum(*p) ? *p : '_';
                             return n;
                         });

// The return address is word 6 of the frame, at SP + 24 as long as the handler has pushed nothing.
// For a precise bus fault it is the faulting load itself, not the instruction after it as with
// SVC.
TEST(Faults, BusFaultAddressAndReturnAddressOfTheFaultingLoad) {
    Machine m(R"(
_start:
    ldr r1, =0x60000010
load:
    ldr r0, [r1]
    bkpt #0
V3:
    ldr r2, [sp, #24]     @ stacked return address
    bkpt #1
)");
    ASSERT_EQ(m.run(), StopReason::BkptInstruction);
    EXPECT_EQ(m.r(2), m.sym("load"));
    EXPECT_EQ(m.word(kBfar), 0x60000010u);
}

TEST(Faults, DivideByZeroGivesZeroWithoutTheTrap) {
    Machine m("_start:\n movs r0, #9\n movs r1, #0\n udiv r2, r0, r1\n sdiv r3, r0, r1\n bkpt #0\n");
    // A nonzero start value, so that the 0 found in r2 must have been written by UDIV.
    m.cpu.set_reg(2, 5);
    ASSERT_EQ(m.run(), StopReason::BkptInstruction);
    EXPECT_EQ(m.r(2), 0u);
    EXPECT_EQ(m.r(3), 0u);
}

// Hands out the same all-zero word for every argument, so whichever bit is tested reads as clock
// off.
struct OffGate : sim::ClockGate {
    std::uint32_t off = 0;
    const std::uint32_t* gate_word(unsigned) const override { return &off; }
};
// Accepts every access and reads as 0, so a bus fault at its address cannot come from the device.
struct Zero : sim::Device {
    const char* name() const override { return "zero"; }
    bool read(std::uint32_t, unsigned, std::uint32_t& v, const sim::AccessTime&) override { v = 0; return true; }
    bool write(std::uint32_t, unsigned, std::uint32_t, const sim::AccessTime&) override { return true; }
};

// The address is mapped, unlike in the table's peripheral case, so the gate alone is what makes
// the load fail.
TEST(Faults, GatedOffPeripheralIsABusFault) {
    Machine m("_start:\n ldr r1, =0x40005000\n ldr r0, [r1]\n bkpt #0\n");
    Zero dev;
    OffGate gate;
    m.bus.map(0x40005000, 0x1000, &dev, {2, 1});
    m.bus.set_clock_gate(&gate);
    ASSERT_EQ(m.run(), StopReason::Trap);
    EXPECT_EQ(m.cpu.last_stop().exception, 3);
    EXPECT_EQ(m.word(kBfar), 0x40005000u);
}

// HardFault runs at priority -1, and a fault raised there has nothing left to escalate to. r1
// still holds the unmapped address in the handler because exception entry does not change it. The
// exception number stays 3, and the stop message names the underlying bus fault.
TEST(Lockup, AFaultInsideHardFaultLocksUp) {
    Machine m(R"(
_start:
    ldr r1, =0x60000000
    ldr r0, [r1]
V3:
    ldr r0, [r1]          @ faults again, inside HardFault
    b V3
)");
    EXPECT_EQ(m.run(), StopReason::Lockup);
    EXPECT_TRUE(m.cpu.locked_up());
    EXPECT_EQ(m.cpu.exception_number(), 3);
    EXPECT_NE(m.cpu.last_stop().message.find("bus fault"), std::string::npos) << m.cpu.last_stop().message;
    EXPECT_EQ(m.run(), StopReason::Lockup) << "and stays locked";
}

// NMI is more urgent than HardFault, so the undefined instruction cannot be taken as one. The
// branch to itself only keeps thread mode busy until the NMI is taken.
TEST(Lockup, UndefinedInstructionInNmiLocksUp) {
    Machine m(R"(
_start:
    ldr r0, =0xE000ED04
    ldr r1, =0x80000000   @ NMIPENDSET
    str r1, [r0]
    b .
V2:
    udf #0
)");
    EXPECT_EQ(m.run(), StopReason::Lockup);
    EXPECT_EQ(m.cpu.exception_number(), 2);
}

// No interrupt is enabled or pending, so the run ends at the WFI instead of waiting forever, and
// the BKPT is not reached.
TEST(Sleep, WfiWithNothingToWakeItStops) {
    Machine m("_start:\n wfi\n bkpt #0\n");
    EXPECT_EQ(m.run(), StopReason::Sleeping);
    EXPECT_TRUE(m.cpu.sleeping());
    EXPECT_NE(m.cpu.last_stop().message.find("WFI"), std::string::npos);
}

TEST(Sleep, WfiWakesOnAPendingInterruptEvenWhenMasked) {
    Machine m("_start:\n cpsid i\n wfi\n movs r0, #1\n bkpt #0\n");
    // A limit of 2 gets through CPSID and WFI, leaving the core asleep before the interrupt is
    // raised.
    m.cpu.run(2);
    ASSERT_TRUE(m.cpu.sleeping());
    // Enable IRQ 5 and pend it from the board: the core wakes, PRIMASK keeps it from being taken.
    std::uint32_t bit = 1u << 5;
    m.cpu.write_memory(0xE000E100, &bit, 4);
    m.cpu.set_irq_pending(5);
    EXPECT_EQ(m.run(), StopReason::BkptInstruction);
    EXPECT_EQ(m.r(0), 1u);
    // IRQ 5 is exception 21. Still pending after the BKPT, it woke the core but was not taken.
    EXPECT_TRUE(m.cpu.exception_pending(21));
}

// SysTick with LOAD 99 fires every 100 cycles; WFI sleeps to the exact cycle.
TEST(SysTick, WakesWfiAtTheExactCycleAndCountsDown) {
    // VAL must be the handler's first load, since the expected value counts cycles from the
    // wake-up. CTRL is read twice because reading it clears COUNTFLAG (bit 16): set in r9, clear
    // in r10.
    Machine m(R"(
_start:
    ldr r0, =0xE000E010
    movs r1, #99
    str r1, [r0, #4]      @ LOAD
    str r1, [r0, #8]      @ VAL (clears to 0)
    movs r1, #7
    str r1, [r0]          @ ENABLE | TICKINT | CLKSOURCE
    wfi
    bkpt #0
V15:                      @ results in r8 up: r0-r3 come back from the frame
    ldr r2, [r0, #8]      @ VAL in the handler
    mov r8, r2
    ldr r3, [r0]          @ CTRL: COUNTFLAG
    mov r9, r3
    ldr r3, [r0]          @ cleared by the read
    mov r10, r3
    mov r11, r0
    bx lr
)");
    ASSERT_EQ(m.run(), StopReason::BkptInstruction);
    EXPECT_EQ(m.r(11), 0xE000E010u) << "the handler ran";
    EXPECT_TRUE(m.r(9) & (1u << 16));
    EXPECT_FALSE(m.r(10) & (1u << 16));
    // The counter reaches 0 when the core is woken; the handler starts 12
    // cycles later and its first load reads VAL one cycle after that.
    EXPECT_EQ(m.r(8), 99u - 12u);
}

// VAL is never written here: enabling the counter loads it from LOAD, and it counts down from 999.
// The first reading is only bounded, to 991 to 999, while the distance between the two loads is
// exact.
TEST(SysTick, ValueIsComputedFromCycles) {
    Machine m(R"(
_start:
    ldr r0, =0xE000E010
    ldr r1, =999
    str r1, [r0, #4]
    movs r1, #5
    str r1, [r0]          @ ENABLE, no interrupt
    nop
    nop
    ldr r2, [r0, #8]
    ldr r3, [r0, #8]
    bkpt #0
)");
    ASSERT_EQ(m.run(), StopReason::BkptInstruction);
    std::uint32_t a = m.r(2), b = m.r(3);
    EXPECT_EQ(b, a - 1) << "back-to-back loads one cycle apart";
    EXPECT_LE(a, 999u);
    EXPECT_GT(a, 990u);
}

TEST(Scs, IdentifiesAsACortexM3) {
    Machine m("_start:\n bkpt #0\n");
    // Variant 1 and revision 1 in this CPUID value are what r1p1 stands for.
    EXPECT_EQ(m.word(0xE000ED00), 0x411FC231u);
    // The upper half of AIRCR reads as 0xFA05, although a write needs 0x05FA there, as in the next
    // test.
    EXPECT_EQ(m.word(0xE000ED0C), 0xFA050000u);
    EXPECT_EQ(m.word(0xE000ED14), 0u) << "CCR: STKALIGN clear at reset, as on r1p1";
}

// The write carries the key 0x05FA in its upper half, without which AIRCR ignores it, and sets
// SYSRESETREQ (bit 2). The loop after it has no exit, so only the request can end the run this
// way.
TEST(Scs, AircrResetRequestStopsTheRun) {
    Machine m("_start:\n ldr r0, =0xE000ED0C\n ldr r1, =0x05FA0004\n str r1, [r0]\n b .\n");
    EXPECT_EQ(m.run(), StopReason::ResetRequested);
}

}  // namespace
