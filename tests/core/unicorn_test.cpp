// The executor against Unicorn (QEMU's Cortex-M3 as a library): a table of
// cases per instruction group, then random streams of plain instructions
// (under the interpreter, and the streams under the translator too).
// After each case or stream: r0-r14, the N Z C V Q flags and all of SRAM
// must be equal.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include "tests/common/unicorn_reference.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "sim/core/core.h"

namespace {

using namespace coretest;

using reference::kFlagMask;

using reference::State;
using reference::diff;

using reference::Reference;

// Our core on a bare machine; the code ends in BKPT.
struct Ours {
    // One machine serves all runs of this object. The code from write_code() stays in its memory
    // between runs, while run() and load() set the CPU and SRAM again each time.
    Machine m;
    // With the translator: each stream runs twice from the same state, the
    // first pass making the start hot, the second through its blocks.
    bool jit = false;
    void write_code(std::uint32_t addr, const void* data, std::size_t len) {
        m.cpu.write_memory(addr, data, std::uint32_t(len));
    }
    // True only when the core stopped on a BKPT and the PC still points at `end`, so a stray BKPT
    // elsewhere counts as a failure. `out` is filled even when the run ended badly, but stays
    // untouched when the engine cannot be selected.
    bool run(const State& s, std::uint32_t start, std::uint32_t end, State& out) {
        m.cpu.reset();
        if (jit) {
            if (!m.cpu.set_engine(sim::Cpu::Engine::Jit)) return false;
            load(s, start);
            // The result of this first pass is dropped. Only the second pass is judged and copied
            // to `out`.
            m.cpu.run(100000);
        }
        // The warm-up pass has changed registers, flags and SRAM, so the full start state is
        // loaded again. There is no second reset() between the passes.
        load(s, start);
        auto why = m.cpu.run(100000);
        // Only r0-r14 are copied. The PC is checked in the return value instead.
        for (unsigned i = 0; i < 15; ++i) out.r[i] = m.cpu.reg(i);
        out.flags = m.cpu.xpsr() & kFlagMask;
        std::copy(m.bus.sram.begin(), m.bus.sram.end(), out.sram.begin());
        return why == sim::StopReason::BkptInstruction && m.cpu.pc() == end;
    }
    void load(const State& s, std::uint32_t start) {
        std::copy(s.sram.begin(), s.sram.end(), m.bus.sram.begin());
        for (unsigned i = 0; i < 15; ++i) m.cpu.set_reg(i, s.r[i]);
        // Bit 24 is the Thumb bit. Cortex-M runs only Thumb code and faults on the first
        // instruction without it. The other xPSR bits are written as zero, so no IT block is
        // pending at the start.
        m.cpu.set_special(sim::SpecialReg::XPSR, (s.flags & kFlagMask) | (1u << 24));
        m.cpu.set_reg(15, start);
    }
};

// Builds one of four start states. k = 0 gives small numbers (r0 = 1, r1 = 4, up to r12 = 37), 1
// and 2 give edge values in two arrangements, and any other k gives mixed bit patterns. The result
// depends on k alone, so a failing preset can be repeated.
State preset(int k) {
    State s;
    // The positions matter, because the table cases name fixed registers. With k = 1, r3 =
    // 0x80000000 and r4 = 0xFFFFFFFF, so `sdiv r1, r3, r4` is the overflowing division, and r0 = 0
    // makes `udiv r10, r11, r0` a division by zero. The values 31, 32 and 33 sit around the shift
    // count where a 32-bit register runs empty.
    static const std::uint32_t edge[13] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 2, 31, 32, 0xFFFF, 0x8000, 0x12345678, 0xFFFFFFFE, 33};
    for (int i = 0; i < 13; ++i) {
        switch (k) {
        case 0: s.r[i] = std::uint32_t(i * 3 + 1); break;
        case 1: s.r[i] = edge[i]; break;
        // The same values moved by five places: r0 = edge[5] = 2, r8 = edge[0] = 0 and r12 =
        // edge[4] = 0xFFFFFFFF. Each register thus meets a different edge value than with k = 1.
        case 2: s.r[i] = edge[(i + 5) % 13]; break;
        default: s.r[i] = 0x9E3779B9u * std::uint32_t(i + 1) ^ 0x5A5A1234u; break;
        }
    }
    // The stack pointer lies inside SRAM, as the cases push below it and also read and write at
    // small offsets above it.
    s.r[13] = 0x20001000;
    s.r[14] = 0x12345679;
    // k = 1 sets N, Z, C, V and Q, k = 2 only C, k = 3 Z and V, and k = 0 none. Carry-using and
    // conditional cases therefore see different inputs.
    s.flags = k == 1 ? 0xF8000000u : k == 2 ? 0x20000000u : k == 3 ? 0x50000000u : 0;
    // 7 is odd, so the bytes take 256 different values before the pattern repeats (3, 10, 17,
    // ...). A load from a slightly wrong address or with the wrong width then gives a visibly
    // different value.
    for (std::size_t i = 0; i < s.sram.size(); ++i) s.sram[i] = std::uint8_t(i * 7 + 3);
    return s;
}

// ---------------------------------------------------------------------------
// Tables per instruction group: snippets assembled by the toolchain.
// ---------------------------------------------------------------------------

struct Group {
    const char* name;
    // A case may hold several instructions and must run on to its own end, where the test puts a
    // BKPT. All cases of a group are assembled as one source, so labels inside a case have to be
    // numeric local ones such as `1:` with `1f`.
    std::vector<const char*> cases;
};

// Cases that access memory through an ordinary register load its address themselves with
// movw/movt, since the presets put arbitrary values in r0-r12. Cases based on SP rely on the
// preset's r13.
const Group kGroups[] = {
    {"shift, add, subtract, move, compare (16-bit)",
     {"lsls r0, r1, #3", "lsls r0, r1, #0", "lsrs r2, r3, #1", "lsrs r2, r3, #32", "asrs r4, r3, #31", "asrs r4, r5, #32",
      "adds r0, r1, r2", "subs r0, r1, r2", "adds r3, r4, #7", "subs r3, r4, #7", "movs r5, #200", "cmp r2, #31",
      "adds r6, #255", "subs r6, #1", "cmp r4, #0"}},
    {"data processing (16-bit)",
     {"ands r0, r1", "eors r0, r2", "lsls r1, r7", "lsrs r1, r6", "asrs r3, r7", "adcs r2, r4", "sbcs r2, r4",
      "rors r5, r6", "tst r3, r4", "rsbs r0, r2, #0", "cmp r3, r4", "cmn r3, r4", "orrs r6, r7", "muls r1, r2, r1",
      "bics r5, r3", "mvns r2, r3"}},
    {"high registers and extends (16-bit)",
     {"add r8, r1", "add r1, r9", "mov r10, r3", "mov r2, r12", "cmp r9, r1", "cmp r2, r11", "add r1, pc",
      "sxth r0, r3", "sxtb r1, r4", "uxth r2, r3", "uxtb r3, r12", "rev r0, r3", "rev16 r1, r4", "revsh r2, r10",
      "adr r0, 1f\n nop\n.balign 4\n1:", "add r3, sp, #16"}},
    {"data processing, modified immediate",
     {"and r0, r1, #0xFF", "ands r0, r1, #0x80000000", "bic r2, r3, #0x00FF00FF", "orr r4, r5, #0xFF00FF00",
      "orrs r4, r5, #0x3FC", "orn r6, r7, #0xAB", "eors r8, r9, #0x11111111", "adds r10, r11, #0x7F000000",
      "adc r0, r12, #1", "sbcs r1, r2, #0x55", "subs r3, r4, #0xE0000000", "rsbs r5, r6, #0", "mov r7, #0x00AB00AB",
      "movs r8, #0xF0000000", "mvns r9, #0x3F", "tst r10, #0x100", "teq r11, #0xFF000000", "cmn r12, #5",
      "cmp r0, #0x10000"}},
    {"data processing, shifted register",
     {"and r0, r1, r2, lsl #4", "ands r0, r1, r2, lsr #1", "bics r3, r4, r5, asr #31", "orr r6, r7, r8, ror #8",
      "orrs r6, r7, r8, rrx", "orn r9, r10, r11, lsl #31", "eors r12, r0, r1, lsr #32", "add r1, r2, r3, asr #32",
      "adds r4, r5, r6, lsl #1", "adcs r7, r8, r9, ror #31", "sbc r10, r11, r12", "subs r0, r1, r2, lsl #2",
      "rsb r3, r4, r5, lsr #3", "movs r6, r7, lsl #5", "mov.w r8, r9, asr #2", "mvns r10, r11, ror #4",
      "lsl.w r0, r1, #7", "lsrs.w r2, r3, #32", "asr.w r4, r5, #1", "rors.w r6, r7, #13", "rrxs r8, r9",
      "tst.w r1, r2, lsl #3", "teq r3, r4, asr #1", "cmn.w r5, r6, ror #2", "cmp.w r7, r8, lsr #9"}},
    {"data processing, plain immediate",
     {"addw r0, r1, #0xFFF", "subw r2, r3, #0x123", "movw r4, #0xBEEF", "movt r5, #0xCAFE", "ssat r6, #8, r7",
      "ssat r6, #1, r8, lsl #3", "ssat r0, #32, r1, asr #4", "usat r9, #8, r10", "usat r11, #0, r12",
      "usat r1, #31, r2, asr #1", "sbfx r3, r4, #4, #8", "sbfx r3, r4, #0, #32", "ubfx r5, r6, #31, #1",
      "ubfx r5, r6, #3, #17", "bfi r7, r8, #4, #12", "bfi r7, r8, #0, #32", "bfc r9, #8, #8", "adr.w r10, 1f\n1:",
      "add.w r11, sp, #0x400"}},
    {"data processing, register",
     {"lsl.w r0, r1, r2", "lsls.w r3, r4, r5", "lsr.w r6, r7, r8", "asrs.w r9, r10, r11", "ror.w r12, r0, r1",
      "rors.w r2, r3, r4", "sxth.w r5, r6, ror #8", "uxth.w r7, r8, ror #16", "sxtb.w r9, r10, ror #24",
      "uxtb.w r11, r12", "rev.w r0, r1", "rev16.w r2, r3", "rbit r4, r5", "revsh.w r6, r7", "clz r8, r9",
      "clz r10, r0"}},
    {"LR as an ordinary operand (only SP and PC are excluded)",
     {"uxtb.w lr, r9", "movw lr, #0x1234", "movt lr, #0xABCD", "mul lr, r1, r2", "clz lr, r3", "ubfx lr, r4, #3, #5",
      "add.w lr, r1, r2, lsl #2", "sdiv lr, r4, r5", "usat lr, #8, r6", "mla r0, lr, r1, r2", "rbit r3, lr",
      "movw r6, #0x800\n movt r6, #0x2000\n movs r0, #5\n mov lr, r0\n strb.w ip, [r6, lr]\n ldrb.w r1, [r6, lr]",
      "movw lr, #0x808\n movt lr, #0x2000\n ldr.w r0, [lr, #4]\n str.w r1, [lr, #8]"}},
    {"multiply, long multiply, divide",
     {"mul r0, r1, r2", "mla r3, r4, r5, r6", "mls r7, r8, r9, r10", "smull r0, r1, r2, r3", "umull r4, r5, r6, r7",
      "smlal r8, r9, r10, r11", "umlal r12, r0, r1, r2", "sdiv r3, r4, r5", "udiv r6, r7, r8", "sdiv r9, r3, r0",
      "udiv r10, r11, r0", "sdiv r1, r3, r4"}},
    {"loads and stores, immediate and register",
     {"movw r1, #0x800\n movt r1, #0x2000\n ldr r0, [r1, #4]\n ldrb r2, [r1, #5]\n ldrh r3, [r1, #6]",
      "movw r1, #0x800\n movt r1, #0x2000\n movs r2, #3\n movs r4, #6\n movs r6, #9\n ldrsb r0, [r1, r2]\n ldrsh r3, [r1, r4]\n ldr r5, [r1, r6]",
      "movw r1, #0x800\n movt r1, #0x2000\n str r2, [r1, #8]\n strb r3, [r1, #13]\n strh r4, [r1, #14]",
      "movw r1, #0x800\n movt r1, #0x2000\n movs r0, #8\n movs r2, #13\n movs r5, #17\n str r2, [r1, r0]\n strb r3, [r1, r2]\n strh r4, [r1, r5]",
      "movw r1, #0x900\n movt r1, #0x2000\n ldr.w r0, [r1, #0xFFF]\n ldrb.w r2, [r1, #-255]\n ldrsh.w r3, [r1, #77]",
      "movw r1, #0x900\n movt r1, #0x2000\n ldr r0, [r1, #4]!\n ldrb r2, [r1], #-3\n ldrsb r3, [r1, #1]!",
      "movw r1, #0x900\n movt r1, #0x2000\n str r2, [r1, #-8]!\n strh r3, [r1], #6\n strb r4, [r1, #255]!",
      "movw r1, #0x900\n movt r1, #0x2000\n movs r2, #5\n ldr.w r0, [r1, r2, lsl #2]\n str.w r3, [r1, r2, lsl #3]",
      "movw r1, #0x901\n movt r1, #0x2000\n ldr r0, [r1]\n ldrh r2, [r1, #2]\n str r3, [r1, #4]",
      "ldr r0, 1f\n ldr.w r2, 1f\n ldrh.w r3, 1f\n ldrsb.w r4, 1f\n b 2f\n.balign 4\n1: .word 0x8081F0F1\n2:",
      "ldr r0, [sp, #8]\n str r1, [sp, #12]\n ldrt r2, [sp, #4]\n strt r3, [sp, #16]\n ldrbt r4, [sp, #1]",
      "pld [r1, #4]\n pli [r2]\n pld [r3, r4]"}},
    {"load and store multiple, dual, exclusive",
     {"push {r0, r1, r4, lr}\n pop {r5, r6, r7, r8}", "push {r0-r7}\n pop {r1, r2, r3}",
      "push.w {r0, r8, r12}\n pop.w {r1, r9, r10}",
      "movw r1, #0x800\n movt r1, #0x2000\n stmia r1!, {r2, r3, r4}\n ldmia r1!, {r5, r6}",
      "movw r1, #0x800\n movt r1, #0x2000\n ldmia r1, {r0, r1, r2}",
      "movw r9, #0x800\n movt r9, #0x2000\n stmdb r9!, {r0, r4, r8, r12}\n ldmdb r9, {r1, r2}\n ldm.w r9, {r3, r10, r11}",
      "movw r1, #0x804\n movt r1, #0x2000\n strd r2, r3, [r1, #8]\n ldrd r4, r5, [r1, #-4]!\n ldrd r6, r7, [r1], #16",
      "ldrd r0, r1, 1f\n b 2f\n.balign 4\n1: .word 0x11111111, 0x22222222\n2:",
      "movw r1, #0x800\n movt r1, #0x2000\n ldrex r0, [r1]\n strex r2, r3, [r1]\n strex r4, r5, [r1]",
      "movw r1, #0x800\n movt r1, #0x2000\n ldrexb r0, [r1]\n strexb r2, r3, [r1]\n ldrexh r4, [r1]\n clrex\n strexh r5, r6, [r1]",
      "movw r1, #0x800\n movt r1, #0x2000\n ldrex r0, [r1, #16]\n strex r2, r3, [r1, #16]"}},
    {"branches and IT blocks",
     {"cmp r0, r1\n ite eq\n moveq r2, #1\n movne r2, #2", "cmp r1, r0\n itte gt\n addgt r3, r4\n subgt r5, r6\n lsrle r7, r8, #2",
      "adds r0, r1\n it mi\n addmi r2, r3\n adds r4, r5", "cmp r0, #1\n b.n 1f\n movs r0, #9\n1: bne 2f\n movs r1, #7\n2:",
      "movs r2, #0\n cbz r2, 1f\n movs r3, #1\n1: cbnz r2, 2f\n movs r4, #4\n2:",
      "bl 1f\n b 2f\n1: mov r5, lr\n bx lr\n2:",
      "movs r2, #2\n tbb [pc, r2]\n.byte 2, 3, 4, 5\n movs r3, #1\n movs r3, #2\n movs r3, #3\n movs r3, #4\n movs r3, #5",
      "movs r2, #1\n tbh [pc, r2, lsl #1]\n.hword 2, 3\n movs r3, #1\n movs r3, #2\n movs r3, #3",
      "adr r1, 1f + 1\n blx r1\n b 2f\n.balign 2\n1: movs r6, #6\n bx lr\n2:",
      "movs r0, #0\n cmp r0, #0\n itttt eq\n addeq r1, #1\n addeq r2, #1\n addeq r3, #1\n addeq r4, #1",
      "msr apsr_nzcvq, r3\n mrs r4, apsr", "subs r0, r0, r0\n it ne\n movne r1, #1\n itt eq\n moveq r2, #5\n addeq r2, r2"}},
    {"saturation flag and apsr",
     {"ssat r0, #4, r1\n mrs r2, apsr", "usat r3, #4, r4\n mrs r5, apsr", "msr apsr_nzcvq, r1\n ssat r2, #16, r3"}},
};

// Each group becomes one program, loaded into a fresh reference and a fresh core. Every case then
// runs from its own start label under presets 0 to 3, both sides beginning from the same `in`.
TEST(UnicornTable, EveryGroupMatchesTheReference) {
    int cases = 0, runs = 0, mismatches = 0;
    for (const Group& g : kGroups) {
        std::string src;
        // Case 0 becomes `case0:`, its text, then `end0: bkpt #0`. The two labels give the start
        // address and the address where both cores must stop.
        for (std::size_t i = 0; i < g.cases.size(); ++i)
            src += "case" + std::to_string(i) + ":\n " + g.cases[i] + "\nend" + std::to_string(i) + ": bkpt #0\n";
        Program p = assemble_raw(src, 0x1000);
        Reference ref;
        ref.write_code(0, p.flash.data(), p.flash.size());
        Ours ours;
        ours.write_code(0, p.flash.data(), p.flash.size());
        for (std::size_t i = 0; i < g.cases.size(); ++i) {
            std::uint32_t start = p.sym("case" + std::to_string(i)), end = p.sym("end" + std::to_string(i));
            ++cases;
            for (int k = 0; k < 4; ++k) {
                // Any failure below is reported with the group, the snippet and the preset, enough
                // to rebuild the single failing run.
                SCOPED_TRACE(std::string(g.name) + ": \"" + g.cases[i] + "\" preset " + std::to_string(k));
                State in = preset(k), a, b;
                // A run that misses its end leaves nothing worth comparing, so ASSERT leaves the
                // whole test here. A difference in state uses EXPECT further down and lets the
                // remaining cases run.
                ASSERT_TRUE(ours.run(in, start, end, a)) << "our core did not reach the end: "
                                                         << ours.m.cpu.last_stop().message;
                ASSERT_TRUE(ref.run(in, start, end, b)) << "unicorn did not reach the end";
                std::string d = diff(a, b);
                ++runs;
                if (!d.empty()) ++mismatches;
                EXPECT_EQ(d, "");
            }
        }
    }
    std::printf("[ unicorn  ] %d table cases, %d runs, %d mismatches\n", cases, runs, mismatches);
}

// ---------------------------------------------------------------------------
// Random streams
// ---------------------------------------------------------------------------

enum : unsigned { kMem = 1, kIndex = 2 };

struct Template {
    // One character per bit, highest first; spaces and `|` are only for reading. `0` and `1` are
    // fixed. There must be 16 or 32 bits in all, otherwise generate() reports a test failure.
    const char* pattern;  // letters d n m t a l h T: registers; others random
    // kMem makes generate() load the base register with an SRAM address first, and kIndex does the
    // same for the index register with a small number. Templates based on SP or PC carry neither,
    // because those registers already hold usable addresses.
    unsigned flags;
};

// Plain instructions: no branches, no system instructions, no SP changes.
const Template kTemplates[] = {
    {"000 00 iiiii mmm ddd", 0}, {"000 01 iiiii mmm ddd", 0}, {"000 10 iiiii mmm ddd", 0},
    {"000 11 0 0 mmm nnn ddd", 0}, {"000 11 0 1 mmm nnn ddd", 0}, {"000 11 1 0 iii nnn ddd", 0},
    {"000 11 1 1 iii nnn ddd", 0}, {"001 00 ddd iiiiiiii", 0}, {"001 01 nnn iiiiiiii", 0},
    {"001 10 ddd iiiiiiii", 0}, {"001 11 ddd iiiiiiii", 0}, {"010000 oooo mmm ddd", 0},
    {"010001 00 0 mmmm ddd", 0}, {"010001 10 0 mmmm ddd", 0}, {"1011 0010 oo mmm ddd", 0},
    {"1011 1010 0o mmm ddd", 0}, {"1011 1010 11 mmm ddd", 0},
    {"0101 ooo mmm nnn ttt", kMem | kIndex}, {"011 oo iiiii nnn ttt", kMem}, {"1000 o iiiii nnn ttt", kMem},
    {"1001 o ttt iiiiiiii", 0}, {"01001 ttt iiiiiiii", 0}, {"10100 ddd iiiiiiii", 0},
    {"1011 010 o rrrrrrrr", 0}, {"1011 110 0 rrrrrrrr", 0},
    {"11000 nnn rrrrrrrr", kMem}, {"11001 nnn rrrrrrrr", kMem},
    {"1110 101 oooo S nnnn | 0 iii dddd ii tt mmmm", 0}, {"1110 101 0010 S 1111 | 0 iii dddd ii tt mmmm", 0},
    {"11110 i 0 oooo S nnnn | 0 iii dddd iiiiiiii", 0}, {"11110 i 0 0010 S 1111 | 0 iii dddd iiiiiiii", 0},
    {"11110 i 1 0000 0 nnnn | 0 iii dddd iiiiiiii", 0}, {"11110 i 1 0101 0 nnnn | 0 iii dddd iiiiiiii", 0},
    {"11110 i 1 0010 0 iiii | 0 iii dddd iiiiiiii", 0}, {"11110 i 1 0110 0 iiii | 0 iii dddd iiiiiiii", 0},
    {"11110 0 1 1 o 0 o 0 nnnn | 0 iii dddd ii 0 iiiii", 0}, {"11110 0 1 1 0 1 1 0 nnnn | 0 iii dddd ii 0 iiiii", 0},
    {"11110 0 1 1 o 1 0 0 nnnn | 0 iii dddd ii 0 iiiii", 0},
    {"11111 010 0 oo S nnnn | 1111 dddd 0000 mmmm", 0}, {"11111 010 0 o 0 o 1111 | 1111 dddd 10 ii mmmm", 0},
    {"11111 010 1001 mmmm | 1111 dddd 10 oo mmmm", 0}, {"11111 010 1011 mmmm | 1111 dddd 1000 mmmm", 0},
    {"11111 0110 000 nnnn | aaaa dddd 000 o mmmm", 0}, {"11111 0110 000 nnnn | 1111 dddd 0000 mmmm", 0},
    {"11111 0111 o o 0 nnnn | llll hhhh 0000 mmmm", 0}, {"11111 0111 0 o 1 nnnn | 1111 dddd 1111 mmmm", 0},
    {"11111 00 o 1 oo 1 nnnn | tttt iiiiiiiiiiii", kMem}, {"11111 00 o 0 oo 1 nnnn | tttt 1 ooo iiiiiiii", kMem},
    {"11111 00 o 0 oo 1 nnnn | tttt 000000 ii mmmm", kMem | kIndex},
    {"11111 000 1 oo 0 nnnn | tttt iiiiiiiiiiii", kMem}, {"11111 000 0 oo 0 nnnn | tttt 1 ooo iiiiiiii", kMem},
    {"11111 000 0 oo 0 nnnn | tttt 000000 ii mmmm", kMem | kIndex},
    {"11111 00 o o oo 1 1111 | tttt iiiiiiiiiiii", 0},
    {"1110 100 1 o 1 o o nnnn | tttt TTTT iiiiiiii", kMem}, {"1110 100 0 o 1 1 o nnnn | tttt TTTT iiiiiiii", kMem},
    {"1110 1000 10 o 0 nnnn | 0 o 0 rrrrrrrrrrrrr", kMem}, {"1110 1000 10 o 1 nnnn | 0 o 0 rrrrrrrrrrrrr", kMem},
    {"1110 1001 00 o 0 nnnn | 0 o 0 rrrrrrrrrrrrr", kMem}, {"1110 1001 00 o 1 nnnn | 0 o 0 rrrrrrrrrrrrr", kMem},
};

// A run of equal letters in a pattern: `pos` is its lowest bit, `width` its number of bits. A
// letter can own several fields, as `i` does in the modified immediate forms, at bits 26, 12 and
// 0.
struct Field {
    char letter;
    unsigned pos, width;
};

// Splits a pattern into its fixed bits and its letter fields. For "001 00 ddd iiiiiiii" it gives
// len = 16, fixed_mask = 0xF800, fixed = 0x2000 and the fields d (pos 8, width 3) and i (pos 0,
// width 8).
std::vector<Field> fields_of(const char* pattern, unsigned& len, std::uint32_t& fixed_mask, std::uint32_t& fixed) {
    std::string bitsv;
    for (const char* p = pattern; *p; ++p)
        if (*p != ' ' && *p != '|') bitsv.push_back(*p);
    len = unsigned(bitsv.size());
    fixed_mask = fixed = 0;
    std::vector<Field> f;
    for (unsigned i = 0; i < len; ++i) {
        unsigned pos = len - 1 - i;
        char c = bitsv[i];
        if (c == '0' || c == '1') {
            fixed_mask |= 1u << pos;
            fixed |= unsigned(c - '0') << pos;
            continue;
        }
        // A bit joins the previous field only when it has the same letter and sits directly below
        // it. A fixed bit or another letter in between starts a new field.
        if (!f.empty() && f.back().letter == c && f.back().pos == pos + 1) {
            f.back().pos = pos;
            ++f.back().width;
        } else {
            f.push_back({c, pos, 1});
        }
    }
    return f;
}

bool is_reg(char c) { return std::strchr("dnmtalhT", c) != nullptr; }

// Encodes MOVW then MOVT to put the 32-bit `v` in rd, as four halfwords. For rd = 1 and v =
// 0x20000804 the result is F640 0104 F2C2 0100. Neither instruction touches the flags, so the
// set-up does not disturb flags passed between the random instructions.
std::vector<std::uint16_t> movw_movt(unsigned rd, std::uint32_t v) {
    // The 16-bit immediate is scattered: bits 15-12 go to the low end of the first halfword and
    // bit 11 to its bit 10, while bits 10-8 go to bits 14-12 of the second halfword and bits 7-0
    // to its low byte.
    auto enc = [rd](std::uint16_t base, std::uint32_t imm16) {
        std::uint16_t h1 = std::uint16_t(base | ((imm16 >> 11) & 1) << 10 | (imm16 >> 12));
        std::uint16_t h2 = std::uint16_t(((imm16 >> 8) & 7) << 12 | rd << 8 | (imm16 & 0xFF));
        return std::vector<std::uint16_t>{h1, h2};
    };
    // MOVW must come first, as it clears the upper half of the register. MOVT replaces only the
    // upper half.
    auto a = enc(0xF240, v & 0xFFFF), b = enc(0xF2C0, v >> 16);
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One instruction of a template (with the set-up of its address registers).
bool generate(const Template& t, std::mt19937& rng, sim::Bus& probe, std::vector<std::uint16_t>& out,
              std::string& what) {
    unsigned len;
    std::uint32_t fmask, fixed;
    auto fields = fields_of(t.pattern, len, fmask, fixed);
    if (len != 16 && len != 32) {
        ADD_FAILURE() << "template " << t.pattern << " has " << len << " bits";
        return false;
    }
    std::uint32_t enc = fixed;
    // Register chosen for each letter, indexed by character code; -1 means not drawn yet. A letter
    // that occurs twice keeps its first value, which encodings such as CLZ need because they hold
    // Rm in two places that must agree.
    int regs[128];
    for (int& v : regs) v = -1;
    for (auto& f : fields) {
        std::uint32_t v;
        if (is_reg(f.letter) && f.width == 4) {
            // Four-bit fields draw r0-r12 only, so SP, LR and PC never come from a register
            // letter.
            if (regs[int(f.letter)] < 0) regs[int(f.letter)] = int(rng() % 13);
            v = std::uint32_t(regs[int(f.letter)]);
        } else if (is_reg(f.letter) && f.width == 3) {
            if (regs[int(f.letter)] < 0) regs[int(f.letter)] = int(rng() % 8);
            v = std::uint32_t(regs[int(f.letter)]) & 7;
        } else if (f.letter == 'r') {
            // A register list, one bit per register. The 13-bit lists cover r0-r12; their patterns
            // fix the SP and PC bits at zero and leave the LR bit to the letter `o`.
            v = rng() & ((1u << f.width) - 1);
            if (f.width == 13) v &= 0x1FFF;
        } else {
            // Register letters with another width also end up here. The two-bit `tt` of the
            // shifted register forms is thus a random shift type and not a register.
            v = rng() & ((1u << f.width) - 1);
        }
        enc |= v << f.pos;
    }
    // Our decoder must accept it (it declines the UNPREDICTABLE forms).
    std::uint16_t hw[2] = {std::uint16_t(len == 32 ? enc >> 16 : enc), std::uint16_t(enc)};
    // A 32-bit Thumb instruction is stored with its upper halfword first. The probe bus only gives
    // the decoder something to read; nothing is executed on it.
    std::memcpy(&probe.flash[0x100], hw, len / 8);
    sim::core::Decoded d;
    // A refused encoding returns false before `out` or `what` is touched, and the caller draws
    // another template.
    if (sim::core::decode_for_test(probe, 0x100, d) < 0) return false;
    std::string name = sim::core::encoding_name(d);
    // The match is on any part of the decoded name, so a short entry also drops every longer name
    // that contains it. Check this when adding an entry or changing how encodings are named.
    for (const char* banned : {"BX", "BLX", "to PC", "B T", "BL ", "CBZ", "CBNZ", "TB", "IT", "SVC", "BKPT", "UDF",
                               "WF", "SEV", "CPS", "MSR", "MRS", "(SP plus", "(SP minus", "coprocessor", "STREX",
                               "LDREX", "hint"})
        if (name.find(banned) != std::string::npos) return false;
    if (len == 16 && name.rfind("ADD (register) T2", 0) == 0 && (d.rd >= 13 || d.rm >= 13)) return false;
    if (len == 16 && name.rfind("MOV (register) T1", 0) == 0 && (d.rd >= 13 || d.rm >= 13)) return false;
    // For these instructions d.imm is the register list. Bit 15 is PC, and loading it would jump
    // out of the stream.
    if (name.find("POP") != std::string::npos && (d.imm & 0x8000)) return false;
    if (name.find("LDM") != std::string::npos && (d.imm & 0x8000)) return false;
    // Bit 13 is SP. Keeping it out of the lists stops a random value from memory becoming the
    // stack pointer for later pushes and pops.
    if ((name.find("LDM") != std::string::npos || name.find("STM") != std::string::npos || name.find("PUSH") != std::string::npos ||
         name.find("POP") != std::string::npos) && (d.imm & 0x2000)) return false;
    std::vector<std::uint16_t> code;
    if (t.flags & kMem) {
        if (d.rn == 13 || d.rn == 15) return false;
        // The index is loaded after the base, so with one register for both it would overwrite the
        // address with a number below 64.
        if ((t.flags & kIndex) && d.rm == d.rn) return false;
        // A word-aligned address from 0x20000800 to 0x20000BFC. Load/store multiple and dual need
        // the alignment on a Cortex-M3. The largest 12-bit offset reaches 0x20001BFB and the
        // lowest dual offset, -1020, reaches 0x20000404.
        std::uint32_t base = 0x20000800 + (rng() % 0x100) * 4;
        auto s = movw_movt(d.rn, base);
        code.insert(code.end(), s.begin(), s.end());
        if (t.flags & kIndex) {
            // At most 63, which with the largest shift of 3 adds 504 to the base.
            auto x = movw_movt(d.rm, rng() % 64);
            code.insert(code.end(), x.begin(), x.end());
        }
    }
    if (len == 32) code.push_back(std::uint16_t(enc >> 16));
    code.push_back(std::uint16_t(enc));
    out.insert(out.end(), code.begin(), code.end());
    char buf[128];
    // Prints 4 hex digits for a 16-bit encoding and 8 for a 32-bit one. Together with the template
    // this lets a listing line be traced to its table entry.
    std::snprintf(buf, sizeof buf, "%s [%0*X] from %s", name.c_str(), int(len / 4), enc, t.pattern);
    what = buf;
    return true;
}

// Every stream runs from one start state on the reference, the interpreter and the translator.
// Both of our results are compared with the reference, not with each other.
TEST(UnicornRandom, StreamsMatchTheReference) {
    // CORE_TEST_SEED=<n> repeats a run.
    const char* fixed = std::getenv("CORE_TEST_SEED");
    const unsigned seed = fixed ? unsigned(std::strtoul(fixed, nullptr, 0)) : std::random_device{}();
    std::printf("[ unicorn  ] random streams, seed %u (CORE_TEST_SEED=%u repeats it)\n", seed, seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    // All choices come from this one generator, rejected draws included. Adding or reordering
    // templates or rng() calls therefore changes which streams a given seed produces.
    std::mt19937 rng(seed);
    Reference ref;
    Ours ours, translated;
    translated.jit = sim::Cpu::jit_available();
    sim::Clock probe_clock;
    sim::Bus probe(probe_clock);
    constexpr int kStreams = 3000, kPerStream = 12;
    // PC-relative loads can reach 4095 bytes back from the code. Starting at 0x2000 keeps those
    // addresses well above zero.
    constexpr std::uint32_t kCode = 0x2000;
    int instructions = 0, mismatches = 0;
    for (int s = 0; s < kStreams; ++s) {
        std::vector<std::uint16_t> code;
        std::vector<std::string> names;
        for (int i = 0; i < kPerStream;) {
            const Template& t = kTemplates[rng() % (sizeof kTemplates / sizeof kTemplates[0])];
            std::string what;
            // `i` advances only for an accepted instruction, so each stream has exactly 12 of
            // them. The movw/movt set-up comes on top and is not counted.
            if (!generate(t, rng, probe, code, what)) continue;
            names.push_back(what);
            ++i;
        }
        code.push_back(0xBE00);  // bkpt #0: the end of the stream
        // Address of the final BKPT. Twelve 16-bit instructions without set-up give code.size() =
        // 13, so end = 0x2000 + 24 = 0x2018.
        std::uint32_t end = kCode + std::uint32_t(code.size() - 1) * 2;
        // The 64 zero bytes clear part of what a longer earlier stream left behind the BKPT.
        // PC-relative loads may read past the code, so all three cores get exactly the same bytes.
        std::vector<std::uint8_t> bytes(code.size() * 2 + 64, 0);
        std::memcpy(bytes.data(), code.data(), code.size() * 2);
        ref.write_code(kCode, bytes.data(), bytes.size());
        ours.write_code(kCode, bytes.data(), bytes.size());
        // Each stream replaces the code at the same address. A translated block kept from the
        // previous stream would run the wrong instructions.
        translated.write_code(kCode, bytes.data(), bytes.size());
        State in = preset(int(rng() % 4)), a, b;
        // About half of r0-r12 become random and the others keep the preset's edge values. SP, LR
        // and SRAM stay as preset, while the flags are drawn afresh below.
        for (int i = 0; i < 13; ++i)
            if (rng() % 2) in.r[i] = rng();
        in.flags = rng() & kFlagMask;
        State t;
        bool ok_a = ours.run(in, kCode, end, a);
        bool ok_b = ref.run(in, kCode, end, b);
        // The translator where it is built (the interpreter again elsewhere).
        const bool ok_t = translated.run(in, kCode, end, t);
        instructions += kPerStream;
        std::string d = diff(a, b);
        // Differences of the translator are marked "jit: ". If it did not finish, the text says so
        // in place of the difference, and `d` is then non-empty, so the stream counts as a
        // mismatch.
        if (const std::string dt = diff(t, b); !dt.empty() || !ok_t) d += "jit: " + (ok_t ? dt : "did not finish\n");
        // A stream counts once, however many of the engines disagree. The failure lists its
        // instructions in order, without their set-up.
        if (!ok_a || !ok_b || !d.empty()) {
            ++mismatches;
            std::string listing;
            for (auto& nm : names) listing += "  " + nm + "\n";
            ADD_FAILURE() << "stream " << s << (ok_a ? "" : " (ours did not finish: " + ours.m.cpu.last_stop().message + ")")
                          << (ok_b ? "" : " (unicorn did not finish)") << "\n" << d << listing;
            // Gives up at the sixth mismatching stream, since one broken instruction would
            // otherwise fill the log.
            if (mismatches > 5) break;
        }
    }
    std::printf("[ unicorn  ] %d streams, %d random instructions compared, %d mismatching streams\n", kStreams,
                instructions, mismatches);
}

}  // namespace
