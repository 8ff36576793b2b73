// Where a run has settled, and skipping ahead over loops whose outcome is
// known. Every skip lands exactly where running would have: the cycle
// count, the instruction count, the registers and the flags are the same.
//
//   - A branch to itself (the trap of an exception): if nothing the core
//     knows of can preempt it, the run stops (Trap). Otherwise, with skip
//     on, whole passes are jumped up to the next timed event.
//   - A poll loop (decoded as: a straight run of loads without writeback,
//     ALU operations and conditional branches out of the loop, then a
//     backward branch): when two consecutive passes
//     end with the same registers and flags, every later pass is the same
//     until a polled input changes. Bus::next_change() of each polled
//     address says when that may be: kNever for all and nothing can preempt
//     -> the run stops (PollSettled); a known time and skip on -> the passes
//     that end before it are jumped.
//   - A counted delay loop (SUBS rX, rX, #1; BNE back to it), with skip on:
//     all passes but the last two are jumped, and rX and the flags are set
//     as those passes would leave them.
#include <cstdio>

#include "core.h"
#include "decode.h"

namespace sim::core {

std::uint64_t Core::skip_limit() const { return std::min(limit, next_event()); }

bool Core::break_in(std::uint32_t lo, std::uint32_t hi) const {
    for (auto a : breakpoints) if (a >= lo && a <= hi) return true;
    for (auto a : stop_addrs) if (a >= lo && a <= hi) return true;
    return false;
}

namespace {
// Enabled device interrupts that could preempt: their time is unknown.
bool async_irq_possible(const Core& c) {
    int ep = 0;
    bool have_ep = false;  // the execution priority matters only once an interrupt is enabled
    for (int i = 0; i < kNumIrqs; ++i) {
        if (!c.irq_enabled[std::size_t(i)]) continue;
        if (!have_ep) ep = c.exec_priority(), have_ep = true;
        if (c.group_priority(kExcIrq0 + i) < ep) return true;
    }
    return false;
}

// How many whole passes of `cycles` cycles, from the current instruction's
// start, land strictly before `until` (a run limit or an event: running
// would stop or take the event at the first boundary at or past it, so the
// pass that reaches it must run for real). ~0: no bound.
std::uint64_t passes_before(const Core& c, std::uint64_t until, std::uint64_t cycles) {
    if (until == Core::kNeverCycle) return ~0ull;
    if (until <= c.insn_start + 1 || cycles == 0) return 0;
    return (until - 1 - c.insn_start) / cycles;
}

void jump(Core& c, std::uint64_t k, std::uint64_t cycles, std::uint64_t insns) {
    c.clk.cycles += k * cycles;
    c.insn_start += k * cycles;
    c.icount += k * insns;
    c.skipped += k * cycles;
}
}  // namespace

void Core::self_branch() {
    if (settle_on && !could_preempt_later()) {
        abort_current(*entry(pc));
        set_stop(StopReason::Trap, "branch to itself in " + describe_exception(ipsr));
        stop.exception = ipsr;
        return;
    }
    if (!skip_on || async_irq_possible(*this) || !watches.empty()) return;
    std::uint64_t pass = 1 + refill(pc);  // B to itself: 1 + P
    std::uint64_t k = passes_before(*this, skip_limit(), pass);
    if (k == ~0ull) return;
    if (k) jump(*this, k, pass, 1);
}

void Core::poll_branch_taken(const Decoded&) {
    if (!settle_on && !skip_on) return;
    if (loop_pc != pc) {
        auto it = poll_loops.find(pc);
        if (it == poll_loops.end()) return;
        loop_info = &it->second;  // entries stay put until the cache is dropped (which resets loop_pc)
        loop_recheck = 0;
    }
    const PollLoop& loop = *loop_info;
    std::uint32_t flags = apsr();
    // Before loop_recheck there is nothing to ask: only the pass is recorded.
    bool same_pass = loop_pc == pc && insn_start >= loop_recheck && loop_events == exc_events &&
                     icount - loop_icount == loop.instructions && flags == loop_flags &&
                     std::memcmp(loop_regs, r, sizeof loop_regs) == 0;
    if (same_pass) {
        std::uint64_t pass = insn_start - loop_cycles;
        // Ask from the end of the previous pass, before any load of this
        // one: an input that changed after its load but before this branch
        // must not be taken as unchanged until its next change.
        Ticks t = kNever;
        const std::uint64_t now_cycles = clk.cycles;
        clk.cycles = loop_cycles;
        for (auto& l : loop.loads) {
            std::uint32_t a = l.mode == 0 ? r[l.base] + l.offset : l.mode == 1 ? r[l.base] + (r[l.index] << l.shift) : l.offset;
            t = std::min(t, bus.next_change(a));
            if (t == 0) break;
        }
        clk.cycles = now_cycles;
        if (t == kNever && settle_on && !could_preempt_later() && !break_in(loop.start, loop.branch)) {
            abort_current(*entry(pc));
            char where[32];
            std::snprintf(where, sizeof where, "0x%08X", loop.start);
            set_stop(StopReason::PollSettled, std::string("poll loop at ") + where + " waits for an input that cannot change");
            loop_pc = 0xFFFFFFFF;
            return;
        }
        if (t != 0) {
            std::uint64_t tc = t == kNever ? kNeverCycle : clk.cycle_at_or_after(t);
            if (skip_on && !async_irq_possible(*this) && watches.empty() && !break_in(loop.start, loop.branch)) {
                std::uint64_t k = passes_before(*this, std::min(tc, skip_limit()), pass);
                if (k && k != ~0ull) jump(*this, k, pass, loop.instructions);
            } else {
                loop_recheck = tc;  // nothing to learn before the input may change
            }
        } else {
            loop_recheck = insn_start + 1024;  // unknown: ask again later
        }
    }
    loop_pc = pc;
    loop_cycles = insn_start;
    loop_icount = icount;
    loop_events = exc_events;
    loop_flags = flags;
    std::memcpy(loop_regs, r, sizeof loop_regs);
}

void Core::delay_branch_taken(const Decoded& d) {
    if (!skip_on || async_irq_possible(*this)) return;
    std::uint32_t m = r[d.rn];
    if (m < 3 || break_in(d.imm, pc)) return;
    std::uint64_t pass = 2 + refill(d.imm);  // BNE taken (1 + P) + SUBS (1)
    std::uint64_t k = passes_before(*this, skip_limit(), pass);
    if (k == ~0ull) k = m - 2;
    k = std::min<std::uint64_t>(k, m - 2);
    if (!k) return;
    jump(*this, k, pass, 2);
    std::uint32_t v = m - std::uint32_t(k);  // as left by SUBS of v + 1
    r[d.rn] = v;
    fn_ = std::uint8_t(v >> 31);
    fz = 0;
    fc = 1;
    fv = v == 0x7FFFFFFFu;
}

// ---------------------------------------------------------------------------
// Loop shapes, found when a backward branch is decoded (flash only: flash
// cannot change under the loop). The executors installed here call the
// run-time side above.
// ---------------------------------------------------------------------------

void Core::classify_loop(std::uint32_t branch_pc, std::uint32_t target, Decoded& d) {
    if (target == branch_pc) {
        d.fn = d.fn_it = loop_executor(LoopExec::SelfBranch);
        return;
    }
    if (branch_pc - target > 64) return;
    // Counted delay loop: 1: SUBS rX, rX, #1 ; BNE 1b
    Decoded t;
    int ti = decode_raw(bus, target, t, *ct);
    if (d.cond == 1 && ti >= 0 && (row_props(ti) & kSubsImm) && target + t.len == branch_pc && t.imm == 1 &&
        t.rd == t.rn && t.rd < 13 && sets_flags(t)) {
        d.rn = t.rd;  // the counted register
        d.fn = d.fn_it = loop_executor(LoopExec::DelayBranch);
        return;
    }
    // Poll loop: a straight run of pure instructions (loads without writeback,
    // ALU operations, conditional branches out of the loop), then this branch.
    PollLoop loop;
    loop.start = target;
    loop.branch = branch_pc;
    unsigned count = 0;
    for (std::uint32_t a = target; a < branch_pc; a += t.len) {
        int i = decode_raw(bus, a, t, *ct);
        if (i < 0) return;
        bool exits = ((row_props(i) & kBranchRel) && t.cond != 14) || is_compare_and_branch(t);
        if (exits && (t.imm < target || t.imm > branch_pc)) {
            ++count;
            continue;
        }
        std::uint16_t p = row_props(i);
        if (!(p & kPure)) return;
        if (p & (kLoadOff | kLoadReg | kLoadLit)) {
            PollLoop::Load l{};
            l.mode = (p & kLoadOff) ? 0 : (p & kLoadReg) ? 1 : 2;
            l.base = t.rn;
            l.index = t.rm;
            l.shift = t.shift;
            l.offset = t.imm;
            loop.loads.push_back(l);
        }
        ++count;
    }
    if (loop.loads.empty()) return;
    loop.instructions = count + 1;
    poll_loops[branch_pc] = loop;
    d.fn = d.fn_it = loop_executor(LoopExec::PollBranch);
}

}  // namespace sim::core
