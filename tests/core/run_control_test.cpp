// Run control: breakpoints, stop addresses, watchpoints, halt, step,
// semihosting, self-modifying SRAM code, settled detection and skipping.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "harness.h"
#include "sim/bus/device.h"

namespace {

using namespace coretest;
using sim::StopReason;

TEST(Breakpoints, StopBeforeTheInstructionAndResumePastIt) {
    Machine m(R"(
_start:
    movs r0, #1
here:
    movs r0, #2
    movs r0, #3
    bkpt #0
)");
    m.cpu.add_breakpoint(m.sym("here"));
    EXPECT_EQ(m.run(), StopReason::Breakpoint);
    EXPECT_EQ(m.cpu.pc(), m.sym("here"));
    EXPECT_EQ(m.r(0), 1u);
    EXPECT_EQ(m.cpu.instructions(), 1u);
    EXPECT_EQ(m.clock.cycles, 1u);
    EXPECT_EQ(m.run(), StopReason::BkptInstruction) << "resuming executes the instruction under the breakpoint";
    EXPECT_EQ(m.r(0), 3u);
    m.cpu.reset();
    m.cpu.remove_breakpoint(m.sym("here"));
    EXPECT_EQ(m.run(), StopReason::BkptInstruction);
}

TEST(Breakpoints, StopAddressReturnsFromACall) {
    Machine m(R"(
_start:
    b .
func:
    adds r0, r0, r1
    bx lr
ret:
    nop
)");
    m.cpu.add_stop_address(m.sym("ret"));
    m.cpu.set_reg(0, 40);
    m.cpu.set_reg(1, 2);
    m.cpu.set_reg(14, m.sym("ret") | 1);
    m.cpu.set_reg(15, m.sym("func"));
    EXPECT_EQ(m.run(), StopReason::StopAddress);
    EXPECT_EQ(m.r(0), 42u);
    EXPECT_EQ(m.cpu.pc(), m.sym("ret"));
}

TEST(Breakpoints, ABreakpointInsideAnItBlockStopsBeforeTheConditionIsTested) {
    Machine m("_start:\n cmp r0, r0\n ite ne\n movne r1, #1\nelse:\n moveq r2, #2\n bkpt #0\n");
    m.cpu.add_breakpoint(m.sym("else"));
    EXPECT_EQ(m.run(), StopReason::Breakpoint);
    EXPECT_EQ(m.cpu.pc(), m.sym("else"));
    EXPECT_EQ(m.run(), StopReason::BkptInstruction);
    EXPECT_EQ(m.r(2), 2u);
    EXPECT_EQ(m.r(1), 0u);
}

TEST(Watchpoints, StopAfterTheAccessThatTouchedTheRange) {
    Machine m(R"(
_start:
    ldr r1, =0x20000100
    movs r0, #7
    str r0, [r1, #8]
    ldr r2, [r1, #12]
store:
    str r0, [r1, #2]
after:
    ldr r3, [r1, #10]
after2:
    bkpt #0
)");
    m.cpu.add_watchpoint(0x20000102, 2, sim::WatchKind::Write);
    m.cpu.add_watchpoint(0x2000010A, 1, sim::WatchKind::Read);
    EXPECT_EQ(m.run(), StopReason::Watchpoint);
    EXPECT_EQ(m.cpu.pc(), m.sym("after"));
    EXPECT_EQ(m.cpu.last_stop().watch_addr, 0x20000102u);
    EXPECT_TRUE(m.cpu.last_stop().watch_write);
    EXPECT_EQ(m.word(0x20000100), 0x00070000u) << "the store completed";
    EXPECT_EQ(m.run(), StopReason::Watchpoint);
    EXPECT_EQ(m.cpu.pc(), m.sym("after2"));
    EXPECT_FALSE(m.cpu.last_stop().watch_write);
    m.cpu.clear_watchpoints();
    EXPECT_EQ(m.run(), StopReason::BkptInstruction);
}

TEST(RunControl, HaltRequestFromAnotherThreadStopsTheRun) {
    Machine m("_start:\n1: adds r0, #1\n b 1b\n");
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m.cpu.request_halt();
    });
    EXPECT_EQ(m.run(~0ull), StopReason::Halted);
    t.join();
    EXPECT_GT(m.r(0), 0u);
}

TEST(RunControl, CycleLimitStopsAtTheFirstBoundaryAtOrPastIt) {
    Machine m("_start:\n1: adds r0, #1\n b 1b\n");  // 3 cycles a pass
    EXPECT_EQ(m.run(10), StopReason::CycleLimit);
    EXPECT_EQ(m.clock.cycles, 10u);  // 1 + 2 + 1 + 2 + 1 + 2 + 1 = 10
    EXPECT_EQ(m.cpu.instructions(), 7u);
    EXPECT_EQ(m.run(2), StopReason::CycleLimit);
    EXPECT_EQ(m.clock.cycles, 12u);
}

TEST(RunControl, StepExecutesOneInstructionAtATime) {
    Machine m("_start:\n movs r0, #1\n ldr r1, =0x20000000\n str r0, [r1]\n cmp r0, #1\n it eq\n moveq r2, #9\n bkpt #0\n");
    for (int i = 0; i < 6; ++i) EXPECT_EQ(m.cpu.step(), StopReason::Step);
    EXPECT_EQ(m.cpu.instructions(), 6u);
    EXPECT_EQ(m.r(2), 9u);
    EXPECT_EQ(m.word(0x20000000), 1u);
    EXPECT_EQ(m.cpu.step(), StopReason::BkptInstruction);
    EXPECT_EQ(m.cpu.instructions(), 6u);
}

TEST(RunControl, RegistersAndStackPointersThroughTheApi) {
    Machine m("_start:\n bkpt #0\n");
    m.cpu.set_special(sim::SpecialReg::PSP, 0x20000400);
    EXPECT_EQ(m.r(13), 0x20002000u);
    m.cpu.set_special(sim::SpecialReg::CONTROL, 2);
    EXPECT_EQ(m.r(13), 0x20000400u) << "thread mode on the process stack";
    EXPECT_EQ(m.cpu.special(sim::SpecialReg::MSP), 0x20002000u);
    m.cpu.set_special(sim::SpecialReg::PRIMASK, 1);
    EXPECT_EQ(m.cpu.primask(), 1u);
    m.cpu.set_special(sim::SpecialReg::XPSR, 0xF0000000u | (1u << 24));
    EXPECT_EQ(m.cpu.xpsr() >> 28, 0xFu);
}

TEST(Semihosting, ExitAndExtendedExitStopWithTheStatus) {
    Machine a("_start:\n movs r0, #0x18\n ldr r1, =0x20026\n bkpt #0xAB\n b .\n");
    EXPECT_EQ(a.run(), StopReason::Exited);
    EXPECT_EQ(a.cpu.exit_code(), 0);
    Machine b(R"(
_start:
    movs r0, #0x20
    adr r1, block
    bkpt #0xAB
    b .
.balign 4
block: .word 0x20026, 3
)");
    EXPECT_EQ(b.run(), StopReason::Exited);
    EXPECT_EQ(b.cpu.exit_code(), 3);
    EXPECT_EQ(b.cpu.last_stop().exit_code, 3);
}

TEST(Semihosting, WriteCallsReachTheOutput) {
    Machine m(R"(
_start:
    movs r0, #4
    adr r1, text
    bkpt #0xAB
    movs r0, #3
    adr r1, bang
    bkpt #0xAB
    bkpt #1
.balign 4
text: .asciz "hello "
.balign 4
bang: .ascii "!"
)");
    std::string out;
    m.cpu.set_semihost_output([&](std::string_view s) { out += s; });
    EXPECT_EQ(m.run(), StopReason::BkptInstruction);
    EXPECT_EQ(m.cpu.last_stop().bkpt_imm, 1u);
    EXPECT_EQ(out, "hello !");
}

// Code copied to SRAM, run, patched by a halfword store and by a bit-band
// store, run again: the decoded copy must follow.
TEST(SelfModifying, StoresToSramCodeAreSeen) {
    Machine m(R"(
_start:
    ldr r4, =0x20000200
    ldr r0, =0x2005       @ movs r0, #5
    strh r0, [r4]
    ldr r0, =0x4770       @ bx lr
    strh r0, [r4, #2]
    adds r5, r4, #1
    blx r5
    mov r6, r0            @ 5
    ldr r0, =0x2009       @ movs r0, #9
    strh r0, [r4]
    blx r5
    mov r7, r0            @ 9
    ldr r1, =0x22000000 + 0x200 * 32 + 1 * 4   @ bit 1 of the immediate byte
    movs r0, #1
    str r0, [r1]
    blx r5
    mov r8, r0            @ 11
    bkpt #0
)");
    ASSERT_EQ(m.run(), StopReason::BkptInstruction) << m.cpu.last_stop().message;
    EXPECT_EQ(m.r(6), 5u);
    EXPECT_EQ(m.r(7), 9u);
    EXPECT_EQ(m.r(8), 11u);
}

TEST(SelfModifying, DebuggerWritesToFlashAreSeen) {
    Machine m("_start:\n movs r0, #1\n bkpt #0\n");
    ASSERT_EQ(m.run(), StopReason::BkptInstruction);
    std::uint16_t movs7 = 0x2007;
    m.cpu.write_memory(m.sym("_start"), &movs7, 2);
    m.cpu.set_reg(15, m.sym("_start"));
    ASSERT_EQ(m.run(), StopReason::BkptInstruction);
    EXPECT_EQ(m.r(0), 7u);
}

// ---------------------------------------------------------------------------
// Settled detection and skipping
// ---------------------------------------------------------------------------

// A status register whose bit 0 rises at a given time (kNever: never).
// A write ORs its value in. With `stable_reads` (set before mapping) the bus
// may read it directly, and is told that a read holds its value until `at`.
struct Flag : sim::Device {
    sim::Clock* clock = nullptr;
    sim::Ticks at = sim::kNever;
    int reads = 0;
    bool stable_reads = false;
    std::uint32_t written = 0;
    const char* name() const override { return "flag"; }
    std::uint32_t value_at(sim::Ticks t) const { return (t >= at ? 1 : 0) | written; }
    bool read(std::uint32_t, unsigned, std::uint32_t& v, const sim::AccessTime& when) override {
        ++reads;
        v = value_at(when.time);
        return true;
    }
    bool write(std::uint32_t, unsigned, std::uint32_t v, const sim::AccessTime&) override {
        written |= v;
        return true;
    }
    sim::Ticks next_change(std::uint32_t) override { return clock->now() >= at ? sim::kNever : at; }
    FastRead fast_read() override {
        if (!stable_reads) return {};
        return {[](Device& d, std::uint32_t, sim::Ticks t, sim::Ticks& until) {
                    auto& f = static_cast<Flag&>(d);
                    ++f.reads;
                    until = t < f.at ? f.at : sim::kNever;
                    return f.value_at(t);
                },
                4};
    }
};

const char* kPoll = R"(
_start:
    ldr r1, =0x40008000
    movs r2, #3
wait:
    ldr r0, [r1]
    tst r0, #1
    beq wait
    adds r2, #1
    bkpt #0
)";

// The shape GCC gives a rotated wait loop: an exit branch inside the body.
const char* kPollRotated = R"(
_start:
    ldr r1, =0x40008000
    movs r2, #3
wait:
    ldr r0, [r1]
    lsls r0, r0, #31
    bmi done
    ldr r0, [r1]
    lsls r0, r0, #31
    bpl wait
done:
    adds r2, #1
    bkpt #0
)";

struct Outcome {
    StopReason why;
    std::uint64_t cycles, insns;
    std::uint32_t regs[16];
    std::vector<std::uint64_t> stops;  // cycle count at each stop
};

Outcome run_poll(bool skip, sim::Ticks at, std::uint64_t chunk, const char* src = kPoll) {
    Machine m(src);
    Flag flag;
    flag.clock = &m.clock;
    flag.at = at;
    m.bus.map(0x40008000, 0x1000, &flag);
    m.cpu.set_skip(skip);
    Outcome o{};
    for (int i = 0; i < 100000; ++i) {
        o.why = m.run(chunk);
        o.stops.push_back(m.clock.cycles);
        if (o.why != StopReason::CycleLimit) break;
    }
    o.cycles = m.clock.cycles;
    o.insns = m.cpu.instructions();
    for (unsigned r = 0; r < 16; ++r) o.regs[r] = m.r(r);
    if (skip) {
        EXPECT_GT(m.cpu.skipped_cycles(), 0u);
    }
    EXPECT_EQ(flag.reads > 0, true);
    return o;
}

void expect_same(const Outcome& a, const Outcome& b) {
    EXPECT_EQ(a.why, b.why);
    EXPECT_EQ(a.cycles, b.cycles);
    EXPECT_EQ(a.insns, b.insns);
    for (int r = 0; r < 16; ++r) EXPECT_EQ(a.regs[r], b.regs[r]) << "r" << r;
    EXPECT_EQ(a.stops, b.stops);
}

TEST(Settle, PollLoopOnAnInputThatNeverChangesStops) {
    Machine m(kPoll);
    Flag flag;
    flag.clock = &m.clock;
    m.bus.map(0x40008000, 0x1000, &flag);
    EXPECT_EQ(m.run(~0ull), StopReason::PollSettled);
    EXPECT_EQ(m.cpu.pc(), m.sym("wait") + 6) << "at the branch";
    EXPECT_LT(flag.reads, 5);
    EXPECT_NE(m.cpu.last_stop().message.find("poll loop"), std::string::npos);
}

TEST(Settle, SkippingAPollLoopChangesNothingObservable) {
    const sim::Ticks at = sim::microseconds(200'000);  // 1.2 million cycles at 6 MHz
    auto plain = run_poll(false, at, ~0ull);
    auto skipped = run_poll(true, at, ~0ull);
    EXPECT_EQ(plain.why, StopReason::BkptInstruction);
    expect_same(plain, skipped);
    EXPECT_EQ(plain.regs[2], 4u);
}

// A read the bus calls stable is not made again before its value can
// change: the poll reaches the device twice (before and at or after the
// change), and ends on the same cycle as with every read made, whether the
// change falls on a read's data phase or between two.
TEST(StableRead, APollSeesTheChangeAtTheFirstReadAtOrAfterIt) {
    auto poll = [](bool stable, sim::Ticks at) {
        Machine m(kPoll);
        Flag flag;
        flag.clock = &m.clock;
        flag.at = at;
        flag.stable_reads = stable;
        m.bus.map(0x40008000, 0x1000, &flag);
        m.cpu.set_skip(false);
        EXPECT_EQ(m.run(~0ull), StopReason::BkptInstruction);
        return std::pair{m.clock.cycles, flag.reads};
    };
    // Reads of the loop come 6 cycles (600 ticks at 6 MHz) apart: steps of
    // 50 ticks put the change on a data phase and in between.
    for (sim::Ticks at = 3000; at < 4800; at += 50) {
        const auto [plain_cycles, plain_reads] = poll(false, at);
        const auto [cached_cycles, cached_reads] = poll(true, at);
        EXPECT_EQ(cached_cycles, plain_cycles) << "change at " << at;
        EXPECT_GT(plain_reads, 3) << at;
        EXPECT_EQ(cached_reads, 2) << at;
    }
}

// Any write to a device drops what was stable: the read after it reaches
// the device and sees what the write did.
TEST(StableRead, AWriteBetweenTwoReadsDropsIt) {
    Machine m(R"(
_start:
    ldr r1, =0x40008000
    ldr r0, [r1]          @ 0, stable until a write
    ldr r3, [r1]          @ 0, not read again
    movs r2, #2
    str r2, [r1]
    ldr r4, [r1]          @ 2: read again
    bkpt #0
)");
    Flag flag;
    flag.clock = &m.clock;
    flag.stable_reads = true;
    m.bus.map(0x40008000, 0x1000, &flag);
    ASSERT_EQ(m.run(), StopReason::BkptInstruction);
    EXPECT_EQ(m.r(0), 0u);
    EXPECT_EQ(m.r(3), 0u);
    EXPECT_EQ(m.r(4), 2u);
    EXPECT_EQ(flag.reads, 2);
}

// An observer of peripheral reads (the mmio trace) sees every read: none is
// left out as stable, also when it starts to look after a read was.
TEST(StableRead, AnObserverSeesEveryRead) {
    Machine m(R"(
_start:
    ldr r1, =0x40008000
    ldr r0, [r1]
    ldr r0, [r1]
    bkpt #0
again:
    ldr r0, [r1]
    ldr r0, [r1]
    ldr r0, [r1]
    bkpt #0
)");
    Flag flag;
    flag.clock = &m.clock;
    flag.stable_reads = true;
    m.bus.map(0x40008000, 0x1000, &flag);
    ASSERT_EQ(m.run(), StopReason::BkptInstruction);
    EXPECT_EQ(flag.reads, 1);
    int seen = 0;
    m.bus.add_observer([&](const sim::Access& a) { seen += !a.write; });
    m.cpu.set_reg(15, m.sym("again"));
    ASSERT_EQ(m.run(), StopReason::BkptInstruction);
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(flag.reads, 4);
}

TEST(Settle, RotatedPollLoopWithAnExitInsideSettlesAndSkips) {
    Machine m(kPollRotated);
    Flag flag;
    flag.clock = &m.clock;
    m.bus.map(0x40008000, 0x1000, &flag);
    EXPECT_EQ(m.run(~0ull), StopReason::PollSettled);
    const sim::Ticks at = sim::microseconds(50'000);
    auto plain = run_poll(false, at, ~0ull, kPollRotated);
    EXPECT_EQ(plain.why, StopReason::BkptInstruction);
    expect_same(plain, run_poll(true, at, ~0ull, kPollRotated));
    expect_same(run_poll(false, at, 4999, kPollRotated), run_poll(true, at, 4999, kPollRotated));
}

TEST(Settle, SkippingAPollLoopUnderCycleLimitsStopsAtTheSameCycles) {
    const sim::Ticks at = sim::microseconds(20'000);
    expect_same(run_poll(false, at, 7919), run_poll(true, at, 7919));
}

// A wait written out as a chain of identical looks, then a rolled wait for
// a slower input; `first` is the first look, each look is `stride` bytes.
const char* kChainCbnz = R"(
_start:
    ldr r1, =0x40008000
    movs r2, #3
first:
    .rept 24
    ldr r0, [r1]
    cbnz r0, seen
    .endr
wait:
    ldr r0, [r1]
    cmp r0, #0
    beq wait
seen:
    adds r2, #1
    bkpt #0
)";
// The same with a byte load and a compare between the load and the branch.
const char* kChainCompare = R"(
_start:
    ldr r1, =0x40008000
    movs r2, #3
first:
    .rept 24
    ldrb r0, [r1]
    cmp r0, #0
    bne seen
    .endr
wait:
    ldr r0, [r1]
    cmp r0, #0
    beq wait
seen:
    adds r2, #1
    bkpt #0
)";

struct ChainRun {
    Outcome o;
    std::vector<std::uint32_t> stop_pcs;
    std::vector<std::uint64_t> stop_insns;
    std::uint64_t skipped = 0;
    int reads = 0;
};

ChainRun run_chain(const char* src, bool skip, sim::Ticks at, std::uint64_t chunk, sim::core::Bound bound,
                   std::uint32_t breakpoint = 0) {
    Machine m(src);
    Flag flag;
    flag.clock = &m.clock;
    flag.at = at;
    m.bus.map(0x40008000, 0x1000, &flag);
    m.cpu.set_skip(skip);
    m.cpu.set_timing(bound);
    if (breakpoint) m.cpu.add_breakpoint(breakpoint);
    ChainRun c;
    for (int i = 0; i < 10000; ++i) {
        c.o.why = m.run(chunk);
        c.o.stops.push_back(m.clock.cycles);
        c.stop_pcs.push_back(m.cpu.pc());
        c.stop_insns.push_back(m.cpu.instructions());
        if (c.o.why != StopReason::CycleLimit) break;
    }
    c.o.cycles = m.clock.cycles;
    c.o.insns = m.cpu.instructions();
    for (unsigned r = 0; r < 16; ++r) c.o.regs[r] = m.r(r);
    c.o.regs[15] ^= m.cpu.xpsr() & 0xF8000000u;  // flags too
    c.skipped = m.cpu.skipped_cycles();
    c.reads = flag.reads;
    return c;
}

void expect_same_run(const ChainRun& plain, const ChainRun& skipped) {
    expect_same(plain.o, skipped.o);
    EXPECT_EQ(plain.stop_pcs, skipped.stop_pcs);
    EXPECT_EQ(plain.stop_insns, skipped.stop_insns);
}

// Skipping looks of a chain lands where running them does: the input rises
// inside the chain, after it (in the rolled wait) or before it, the run
// stops at limits that fall inside the chain, under each timing bound.
TEST(Settle, SkippingLooksOfAChainChangesNothingObservable) {
    using sim::core::Bound;
    for (const char* src : {kChainCbnz, kChainCompare})
        for (Bound bound : {Bound::Best, Bound::Typical, Bound::Worst})
            for (sim::Ticks at : {sim::Ticks(4150), sim::Ticks(9000), sim::Ticks(40000), sim::Ticks(0)})
                for (std::uint64_t chunk : {~0ull, 1ull, 2ull, 7ull, 10ull, 29ull}) {
                    SCOPED_TRACE(testing::Message() << (src == kChainCbnz ? "cbnz" : "compare") << " bound "
                                                    << int(bound) << " at " << at << " chunk " << chunk);
                    const ChainRun plain = run_chain(src, false, at, chunk, bound);
                    const ChainRun skipped = run_chain(src, true, at, chunk, bound);
                    EXPECT_EQ(plain.o.why, StopReason::BkptInstruction);
                    EXPECT_EQ(plain.o.regs[2], 4u);
                    expect_same_run(plain, skipped);
                    if (chunk == ~0ull && at == 4150) {
                        EXPECT_GT(skipped.skipped, 0u) << "the looks before the rise are jumped";
                        EXPECT_LT(skipped.reads, plain.reads);
                    }
                }
}

// An input that never changes: the chain is jumped to its last look, and the
// rolled wait behind it settles at the same cycle as without skipping.
TEST(Settle, AChainOnAnInputThatNeverChangesIsJumpedToItsEnd) {
    for (const char* src : {kChainCbnz, kChainCompare}) {
        const ChainRun plain = run_chain(src, false, sim::kNever, ~0ull, sim::core::Bound::Typical);
        const ChainRun skipped = run_chain(src, true, sim::kNever, ~0ull, sim::core::Bound::Typical);
        EXPECT_EQ(plain.o.why, StopReason::PollSettled);
        expect_same_run(plain, skipped);
        EXPECT_GE(plain.reads, 24);
        EXPECT_LT(skipped.reads, 8) << "two looks, the last look and the rolled wait's passes";
    }
}

// A breakpoint inside the chain stops the run on it, as without skipping;
// run on from there, the rest matches too.
TEST(Settle, ABreakpointInsideAChainStopsThere) {
    Machine probe(kChainCbnz);
    const std::uint32_t first = probe.sym("first");
    for (std::uint32_t at : {first + 15 * 4, first + 15 * 4 + 2, first + 23 * 4 + 2}) {
        SCOPED_TRACE(at);
        const ChainRun plain = run_chain(kChainCbnz, false, 40000, ~0ull, sim::core::Bound::Typical, at);
        const ChainRun skipped = run_chain(kChainCbnz, true, 40000, ~0ull, sim::core::Bound::Typical, at);
        EXPECT_EQ(plain.o.why, StopReason::Breakpoint);
        EXPECT_EQ(plain.stop_pcs.back(), at);
        expect_same_run(plain, skipped);
    }
}

// A single step executes one instruction, in a chain as anywhere else.
TEST(Settle, SingleStepsThroughAChainSkipNothing) {
    for (bool skip : {false, true}) {
        SCOPED_TRACE(skip);
        Machine m(kChainCbnz);
        Flag flag;
        flag.clock = &m.clock;
        m.bus.map(0x40008000, 0x1000, &flag);
        m.cpu.set_skip(skip);
        for (int i = 0; i < 12; ++i) ASSERT_EQ(m.cpu.step(), StopReason::Step);
        EXPECT_EQ(m.cpu.pc(), m.sym("first") + 5 * 4) << "five looks and two instructions before them";
        EXPECT_EQ(m.cpu.instructions(), 12u);
        EXPECT_EQ(m.cpu.skipped_cycles(), 0u);
    }
}

const char* kDelay = R"(
_start:
    ldr r0, =300001
    movs r3, #0
1:  subs r0, r0, #1
    bne 1b
    movs r3, #1
    bkpt #0
)";

Outcome run_program(const char* src, bool skip, std::uint64_t chunk, int max_runs = 100000) {
    Machine m(src);
    m.cpu.set_skip(skip);
    Outcome o{};
    for (int i = 0; i < max_runs; ++i) {
        o.why = m.run(chunk);
        o.stops.push_back(m.clock.cycles);
        if (o.why != StopReason::CycleLimit) break;
    }
    o.cycles = m.clock.cycles;
    o.insns = m.cpu.instructions();
    for (unsigned r = 0; r < 16; ++r) o.regs[r] = m.r(r);
    o.regs[15] ^= m.cpu.xpsr() & 0xF8000000u;  // flags too
    if (skip) {
        EXPECT_GT(m.cpu.skipped_cycles(), 0u);
    }
    return o;
}

TEST(Settle, SkippingADelayLoopIsExact) {
    auto plain = run_program(kDelay, false, ~0ull);
    auto skipped = run_program(kDelay, true, ~0ull);
    EXPECT_EQ(plain.why, StopReason::BkptInstruction);
    EXPECT_EQ(plain.cycles, 2u + 1u + 300001u * 3u - 1u + 1u);
    expect_same(plain, skipped);
    expect_same(run_program(kDelay, false, 10007), run_program(kDelay, true, 10007));
}

TEST(Settle, BranchToItselfIsATrapUnlessSomethingCanPreemptIt) {
    Machine m("_start:\n movs r0, #1\nhere: b here\n");
    EXPECT_EQ(m.run(~0ull), StopReason::Trap);
    EXPECT_EQ(m.cpu.last_stop().exception, 0);
    EXPECT_EQ(m.cpu.pc(), m.sym("here"));
    EXPECT_EQ(m.clock.cycles, 1u) << "stopped before the branch";
}

// Waiting in `b .` for SysTick: the core skips to each tick exactly.
const char* kTicks = R"(
_start:
    ldr r0, =0xE000E010
    ldr r1, =4999
    str r1, [r0, #4]
    movs r1, #7
    str r1, [r0]
    movs r4, #0
idle: b idle
V15:
    adds r4, #1
    bx lr
)";

TEST(Settle, WaitingForSysTickInABranchToItselfSkipsExactly) {
    auto plain = run_program(kTicks, false, 123457, 10);
    auto skipped = run_program(kTicks, true, 123457, 10);
    EXPECT_EQ(plain.why, StopReason::CycleLimit);
    EXPECT_EQ(plain.regs[4], std::uint32_t(plain.cycles / 5000)) << "one tick per 5000 cycles";
    expect_same(plain, skipped);
}

}  // namespace

// A poll pass compares only the registers the loop writes. Each loop here
// waits on an input that never changes but leaves one register different
// after every pass, written in a way the comparison must see: it must never
// be found settled. The last one is the control: nothing changes, it settles.
TEST(Settle, APassThatChangesARegisterIsNotTheSameAsTheOneBefore) {
    struct Case {
        const char* name;
        const char* body;
        bool settles;
    };
    const Case cases[] = {
        {.name = "Rd of an ALU operation", .body = R"(
    adds r3, r3, #1
)", .settles = false},
        // {r3:r4} += 2^32: RdLo stays, RdHi counts.
        {.name = "RdHi of a long multiply", .body = R"(
    umlal r4, r3, r6, r7
)", .settles = false},
        {.name = "nothing", .body = R"(
    adds r4, r6, #1
)", .settles = true},
        // A register stepped by constants only counts when the steps do
        // not cancel, nor when something else sets it each pass.
        {.name = "a register stepped up and back down", .body = R"(
    adds r3, r3, #1
    subs r3, r3, #1
)", .settles = true},
        {.name = "a register set, then stepped", .body = R"(
    movs r3, #5
    adds r3, r3, #1
)", .settles = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m(std::string(R"(
_start:
    ldr r1, =0x40008000
    movs r3, #0
    movs r4, #0
    mov r6, #0x10000
    mov r7, #0x10000
wait:
    ldr r0, [r1]
)") + c.body + R"(
    tst r0, #1
    beq wait
    bkpt #0
)");
        Flag flag;
        flag.clock = &m.clock;
        m.bus.map(0x40008000, 0x1000, &flag);
        EXPECT_EQ(m.run(200'000), c.settles ? StopReason::PollSettled : StopReason::CycleLimit);
    }
}

// A loop with a branch out of it, where the code out there writes a register
// and comes back in with the same number of instructions as a pass: the
// passes differ, though the loop itself writes only r0.
TEST(Settle, APassThatLeftTheLoopAndCameBackIsComparedWhole) {
    Machine m(R"(
_start:
    ldr r1, =0x40008000
    movs r3, #0
wait:
    ldr r0, [r1]
    tst r0, #1
    beq out
    nop
    nop
back:
    nop
    b wait
out:
    adds r3, r3, #1
    b back
)");
    Flag flag;
    flag.clock = &m.clock;
    m.bus.map(0x40008000, 0x1000, &flag);
    EXPECT_EQ(m.run(200'000), StopReason::CycleLimit);
    EXPECT_GT(m.r(3), 1000u);
}

// The debugger writes a register the loop does not write before each step:
// no pass is the same as the one before while it does; once it stops, the
// loop settles.
TEST(Settle, ARegisterSetByTheDebuggerMakesThePassDiffer) {
    Machine m(kPoll);
    Flag flag;
    flag.clock = &m.clock;
    m.bus.map(0x40008000, 0x1000, &flag);
    for (std::uint32_t i = 0; i < 300; ++i) {
        m.cpu.set_reg(5, i);
        ASSERT_EQ(m.cpu.step(), StopReason::Step) << "step " << i;
    }
    EXPECT_EQ(m.run(200'000), StopReason::PollSettled);
}

// With skipping and settle detection both off a loop keeps its plain branch;
// switching either on again between runs brings the loop's checks back.
TEST(Settle, SwitchingSettleDetectionOffAndOnAgainBetweenRuns) {
    Machine m(kPoll);
    Flag flag;
    flag.clock = &m.clock;
    m.bus.map(0x40008000, 0x1000, &flag);
    m.cpu.set_settle_detection(false);
    EXPECT_EQ(m.run(100'000), StopReason::CycleLimit);
    const std::uint64_t insns = m.cpu.instructions();
    m.cpu.set_settle_detection(true);
    EXPECT_EQ(m.run(100'000), StopReason::PollSettled);
    EXPECT_LT(m.cpu.instructions() - insns, 10u);
    m.cpu.set_settle_detection(false);
    m.cpu.set_skip(true);
    EXPECT_EQ(m.run(100'000), StopReason::CycleLimit);
    EXPECT_GT(m.cpu.skipped_cycles(), 50'000u) << "skipped ahead, not run";
}

// The first register the loop writes changes for the first passes, then
// stays (a shift right that sets no flags): the passes before are only
// recorded, and the first pass that is the same as the one before is found
// settled (31 passes later from 0xFFFFFFFF than from 1), or skipped exactly
// as it is run.
const char* kPollShifting = R"(
_start:
    ldr r1, =0x40008000
    ldr r3, =start
    ldr r3, [r3]
wait:
    lsr.w r3, r3, #1
    ldr r0, [r1]
    tst r0, #1
    beq wait
    adds r2, #1
    bkpt #0
    .align 2
start:
    .word 0xFFFFFFFF
)";

TEST(Settle, APollLoopWhoseRegistersStopChangingSettlesAtTheFirstSamePass) {
    std::uint64_t insns[2] = {};
    const std::uint32_t starts[2] = {1, 0xFFFFFFFF};
    for (int i = 0; i < 2; ++i) {
        Machine m(kPollShifting);
        Flag flag;
        flag.clock = &m.clock;
        m.bus.map(0x40008000, 0x1000, &flag);
        m.cpu.set_reg(15, m.sym("wait"));
        m.cpu.set_reg(1, 0x40008000);
        m.cpu.set_reg(3, starts[i]);
        ASSERT_EQ(m.run(100'000), StopReason::PollSettled);
        insns[i] = m.cpu.instructions();
    }
    EXPECT_EQ(insns[1] - insns[0], 31u * 4);
    const sim::Ticks at = sim::microseconds(20'000);
    const Outcome plain = run_poll(false, at, ~0ull, kPollShifting);
    EXPECT_EQ(plain.why, StopReason::BkptInstruction);
    expect_same(plain, run_poll(true, at, ~0ull, kPollShifting));
    expect_same(run_poll(false, at, 997, kPollShifting), run_poll(true, at, 997, kPollShifting));
}
