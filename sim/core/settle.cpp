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
//   - A chain of looks (the same load, compare and branch written out N
//     times, a wait without a loop), with skip on: when two consecutive
//     looks' branches fall through with the same registers and flags, the
//     looks that end before the loaded input may change are jumped, never
//     past the chain's last look, and pc moves on to the look reached.
#include <bit>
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
// PollLoop::Load::mode of a pure load row.
std::uint8_t load_mode(std::uint16_t props) { return (props & kLoadOff) ? 0 : (props & kLoadReg) ? 1 : 2; }

// Enabled device interrupts that could preempt: their time is unknown.
bool async_irq_possible(const Core& c) {
    // Mostly none is enabled: test the flags eight at a time first.
    static_assert(sizeof(bool) == 1 && kNumIrqs % 4 == 0);
    const auto* e = reinterpret_cast<const unsigned char*>(c.irq_enabled.data());
    std::uint32_t any = 0;
    for (int i = 0; i < kNumIrqs; i += 4) {
        std::uint32_t x;
        std::memcpy(&x, e + i, 4);
        any |= x;
    }
    if (!any) return false;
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
    const std::uint64_t pass = taken_branch_cycles(*entry(pc));  // B to itself: 1 + P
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
                     icount - loop_icount == loop.instructions && flags == loop_flags && same_written(loop);
    if (same_pass) {
        std::uint64_t pass = insn_start - loop_cycles;
        // Ask from the end of the previous pass, before any load of this
        // one: an input that changed after its load but before this branch
        // must not be taken as unchanged until its next change.
        Ticks t = kNever;
        const std::uint64_t now_cycles = clk.cycles;
        clk.cycles = loop_cycles;
        for (auto& l : loop.loads) {
            t = std::min(t, bus.next_change(l.address(r)));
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
    record_written(loop);
}

bool Core::same_written(const PollLoop& loop) const {
    for (unsigned i = 0; i < loop.n_written; ++i)
        if (loop_regs[loop.written[i]] != r[loop.written[i]]) return false;
    return true;
}

void Core::delay_branch_taken(const Decoded& d) {
    if (!skip_on || async_irq_possible(*this)) return;
    std::uint32_t m = r[d.rn];
    if (m < 3 || break_in(d.imm, pc)) return;
    const std::uint64_t pass = taken_branch_cycles(d) + ct->alu;  // BNE taken (1 + P) + SUBS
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

void Core::chain_look_passed() {
    const LookChain* ch = chain_info;
    if (pc != chain_next) {  // entering a chain (or a look of one not reached from the look before)
        const std::uint16_t i = pc < kFlashSize && !chain_at.empty() ? chain_at[pc >> 1] : 0;
        if (!i) {
            chain_next = 0xFFFFFFFF;
            return;
        }
        ch = chain_info = &chains[i - 1u];
        chain_recheck = 0;
    }
    const std::uint32_t addr = ch->load.address(r);
    const std::uint32_t flags = apsr();
    const unsigned n = ch->instructions;
    // This look ran straight on from the previous look's branch and left
    // what that one left: it measured the cost of a look, and every later
    // look gives the same until the input changes.
    const bool same_look = pc == chain_next && icount - chain_icount == n && exc_events == chain_events &&
                           r[ch->value] == chain_value && addr == chain_addr && flags == chain_flags &&
                           insn_start >= chain_recheck;
    const std::uint32_t index = (pc - ch->first - ch->branch_at) / ch->stride;
    if (same_look && index + 1 < ch->looks && ls_icount == icount - (n - 1) && watches.empty() &&
        !async_irq_possible(*this)) {
        const std::uint64_t pass = insn_start - chain_cycles;
        // Asked from the end of the previous look, before this look's load
        // (as for a poll loop's pass).
        const std::uint64_t now_cycles = clk.cycles;
        clk.cycles = chain_cycles;
        const Ticks t = bus.next_change(addr);
        clk.cycles = now_cycles;
        if (t == 0) {
            chain_recheck = insn_start + 1024;  // unknown: ask again later
        } else {
            const std::uint64_t tc = t == kNever ? kNeverCycle : clk.cycle_at_or_after(t);
            std::uint64_t k = passes_before(*this, std::min(tc, skip_limit()), pass);
            k = std::min<std::uint64_t>(k, ch->looks - 1 - index);
            if (k && !break_in(pc + 1, pc + std::uint32_t(k) * ch->stride)) {
                jump(*this, k, pass, n);
                pc += std::uint32_t(k) * ch->stride;
                // The pipelining sees the last jumped look's load.
                ls_icount += k * n;
            }
        }
    }
    chain_next = pc + ch->stride;
    chain_cycles = insn_start;
    chain_icount = icount;
    chain_events = exc_events;
    chain_value = r[ch->value];
    chain_addr = addr;
    chain_flags = flags;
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
    // The registers a pass may write: each Rd in program order, then the
    // fourth register bytes (RdHi of a long multiply; for the other formats
    // one more register compared, which is only safe).
    std::uint8_t rd[15], extra[15];
    unsigned n_rd = 0, n_extra = 0;
    std::uint16_t seen = 0, seen_extra = 0;
    // Registers written only by constant steps, and what a pass adds to each.
    std::uint16_t stepped = 0, set = 0;
    std::uint32_t step[15] = {};
    bool leaves = false;
    for (std::uint32_t a = target; a < branch_pc; a += t.len) {
        int i = decode_raw(bus, a, t, *ct);
        if (i < 0) return;
        bool exits = ((row_props(i) & kBranchRel) && t.cond != 14) || is_compare_and_branch(t);
        if (exits && (t.imm < target || t.imm > branch_pc)) {
            leaves = true;
            ++count;
            continue;
        }
        std::uint16_t p = row_props(i);
        if (!(p & kPure)) return;
        if (!(p & kNoWrite)) {
            if (std::uint32_t s; constant_step(t, s)) stepped |= std::uint16_t(1u << t.rd), step[t.rd] += s;
            else if (t.rd < 15) set |= std::uint16_t(1u << t.rd);
            if (t.rd_hi < 15) set |= std::uint16_t(1u << t.rd_hi);
            if (t.rd < 15 && !(seen & (1u << t.rd))) seen |= std::uint16_t(1u << t.rd), rd[n_rd++] = t.rd;
            if (t.rd_hi < 15 && !(seen_extra & (1u << t.rd_hi))) seen_extra |= std::uint16_t(1u << t.rd_hi), extra[n_extra++] = t.rd_hi;
        }
        if (p & (kLoadOff | kLoadReg | kLoadLit)) {
            PollLoop::Load l{};
            l.mode = load_mode(p);
            l.base = t.rn;
            l.index = t.rm;
            l.shift = t.shift;
            l.offset = t.imm;
            loop.loads.push_back(l);
        }
        ++count;
    }
    if (loop.loads.empty()) return;
    // A counting loop: a register that each pass moves on by the same
    // nonzero step differs after every pass, so no two passes are the same
    // and there is nothing to find; the loop keeps its plain branch.
    for (std::uint16_t m = stepped & ~set; m; m &= std::uint16_t(m - 1))
        if (step[std::countr_zero(m)]) return;
    loop.instructions = count + 1;
    for (unsigned i = 0; i < n_rd; ++i) loop.written[loop.n_written++] = rd[i];
    for (unsigned i = 0; i < n_extra; ++i)
        if (!(seen & (1u << extra[i]))) seen |= std::uint16_t(1u << extra[i]), loop.written[loop.n_written++] = extra[i];
    if (leaves) {  // all fifteen
        loop.n_written = 0;
        for (std::uint8_t n = 0; n < 15; ++n) loop.written[loop.n_written++] = n;
    }
    poll_loops[branch_pc] = loop;
    d.fn = d.fn_it = loop_executor(LoopExec::PollBranch);
}

// ---------------------------------------------------------------------------
// Chains of looks, found when a look's branch is decoded (flash only: flash
// cannot change under the chain).
// ---------------------------------------------------------------------------

namespace {

// One look as it lies in memory from `start`: a pure load into a register
// (neither its base nor its index), at most one pure instruction that
// writes no register (a compare, a test), then CBZ/CBNZ on the loaded
// register or a B<cond>, not to the next instruction.
struct Look {
    Decoded load, test, branch;
    bool has_test = false;
    std::uint8_t mode = 0;  // PollLoop::Load::mode of the load
    std::uint32_t start = 0, branch_pc = 0, end = 0;

    // The same instructions (a branch's target aside: it is not taken while
    // the looks repeat).
    bool same_as(const Look& o) const {
        return end - start == o.end - o.start && branch_pc - start == o.branch_pc - o.start && has_test == o.has_test &&
               std::memcmp(&load, &o.load, sizeof load) == 0 && (!has_test || std::memcmp(&test, &o.test, sizeof test) == 0) &&
               branch.fn == o.branch.fn && branch.rn == o.branch.rn && branch.cond == o.branch.cond &&
               branch.cycles == o.branch.cycles && branch.enc == o.branch.enc;
    }
};

bool parse_look(const Bus& bus, const CycleTable& ct, std::uint32_t start, Look& look) {
    if (start >= kFlashSize) return false;
    look.start = start;
    const std::uint16_t lp = row_props(decode_raw(bus, start, look.load, ct));
    const Decoded& ld = look.load;
    if (!(lp & kPure) || !(lp & (kLoadOff | kLoadReg | kLoadLit)) || ld.rd >= 13 || ld.rd == ld.rn) return false;
    look.mode = load_mode(lp);
    if (look.mode == 1 && ld.rd == ld.rm) return false;
    std::uint32_t a = start + ld.len;
    Decoded t;
    std::uint16_t tp = row_props(decode_raw(bus, a, t, ct));
    look.has_test = false;
    if ((tp & kPure) && (tp & kNoWrite) && !(tp & kBranchRel)) {
        look.test = t;
        look.has_test = true;
        a += t.len;
        tp = row_props(decode_raw(bus, a, t, ct));
    }
    const bool cb = is_compare_and_branch(t) && t.rn == ld.rd;
    const bool bcond = (tp & kBranchRel) && t.cond != 14;
    if (!(cb || bcond) || t.imm == a + t.len) return false;
    look.branch = t;
    look.branch_pc = a;
    look.end = a + t.len;
    return look.end <= kFlashSize;
}

}  // namespace

void Core::classify_chain(std::uint32_t branch_pc, Decoded& d) {
    const auto install = [&d] {
        const LoopExec kind = !is_compare_and_branch(d) ? LoopExec::ChainBcond
                              : is_cbnz(d)              ? LoopExec::ChainCbnz
                                                        : LoopExec::ChainCbz;
        d.fn = d.fn_it = loop_executor(kind);
    };
    if (!chain_at.empty() && chain_at[branch_pc >> 1]) return install();  // found with another look of its chain
    // The look that ends in this branch: its load starts 1 to 4 halfwords before it.
    Look look;
    bool found = false;
    for (std::uint32_t back = 2; back <= 8 && !found; back += 2)
        found = branch_pc >= back && parse_look(bus, *ct, branch_pc - back, look) && look.branch_pc == branch_pc;
    if (!found) return;
    // The identical looks before and after it.
    const std::uint32_t stride = look.end - look.start;
    std::uint32_t first = look.start, last = look.start;
    Look other;
    while (first >= stride && parse_look(bus, *ct, first - stride, other) && other.same_as(look)) first -= stride;
    while (parse_look(bus, *ct, last + stride, other) && other.same_as(look)) last += stride;
    const std::uint32_t looks = (last - first) / stride + 1;
    if (looks < 2 || chains.size() >= 0xFFFF) return;
    LookChain& ch = chains.emplace_back();
    ch.first = first;
    ch.stride = stride;
    ch.looks = looks;
    ch.branch_at = look.branch_pc - look.start;
    ch.instructions = look.has_test ? 3 : 2;
    ch.value = look.load.rd;
    ch.load = {look.mode, look.load.rn, look.load.rm, look.load.shift, look.load.imm};
    if (chain_at.empty()) chain_at.assign(kFlashSize / 2, 0);
    for (std::uint32_t i = 0; i < looks; ++i) chain_at[ch.branch(i) >> 1] = std::uint16_t(chains.size());
    install();
}

}  // namespace sim::core
