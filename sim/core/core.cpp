// The run loop, reset, the memory slow paths and the decode cache.
#include "core.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "scs.h"
#ifdef SIM_HAVE_JIT
#include "jit/engine.h"
#else
namespace sim::core::jit {
class Engine {};  // never made: this host has no translator
}  // namespace sim::core::jit
#endif

namespace sim::core {

namespace {
// The inner loop returns to the outer one at least this often (halt requests).
constexpr std::uint64_t kChunk = 1u << 16;

std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}
}  // namespace

Core::Core(Bus& b, Clock& c) : bus(b), clk(c) {
    flash_dec.resize(kFlashSize / 2);
    sram_dec.resize(kSramSize / 2);
    invalidate_all();
    scs = std::make_unique<Scs>(*this);
    bus.map(0xE000E000, 0x1000, scs.get());
    bus.set_sram_write_hook([this](std::uint32_t addr, unsigned size) {
        std::uint32_t o = addr - kSramBase;
        if (o < kSramSize) sram_written(o, size);
    });
    semihost_out = [](std::string_view s) {
        std::fwrite(s.data(), 1, s.size(), stdout);
        std::fflush(stdout);
    };
}

Core::~Core() { bus.set_sram_write_hook(nullptr); }

bool Core::set_engine_jit(bool on) {
#ifdef SIM_HAVE_JIT
    if (on && !jit) jit = std::make_unique<jit::Engine>(*this);
    if (!on) jit.reset();
    return true;
#else
    return !on;
#endif
}

// ---------------------------------------------------------------------------
// Decode cache
// ---------------------------------------------------------------------------

void Core::invalidate_all() {
    for (auto& d : flash_dec) reset_entry(d);
    for (auto& d : sram_dec) reset_entry(d);
    code_line.fill(0);
    patched.clear();
    poll_loops.clear();
    loop_pc = 0xFFFFFFFF;
    chains.clear();
    std::fill(chain_at.begin(), chain_at.end(), std::uint16_t(0));
    chain_next = 0xFFFFFFFF;
    chain_info = nullptr;
}

void Core::invalidate_range(std::uint32_t addr, std::uint32_t len) {
    // Flash changes only under the debugger; what was decoded there may
    // depend on far-away code (loop shapes, branch refills): start afresh.
    if (addr < kFlashSize) {
        invalidate_all();
        return;
    }
    // A 32-bit instruction starting one halfword before the range overlaps
    // it; a 16-bit one there does not (and may be the store doing this).
    std::uint32_t lo = (addr & ~1u) - 2, hi = addr + len;
    for (std::uint32_t a = lo; a != hi && a - lo < hi - lo; a += 2) {
        Decoded* d = entry(a);
        if (!d || (a == lo && d->len == 2 && !patched.count(a))) continue;
        reset_entry(*d);
        patched.erase(a);
    }
}

// ---------------------------------------------------------------------------
// Reset and state helpers
// ---------------------------------------------------------------------------

void Core::reset() {
    for (auto& v : r) v = 0;
    fn_ = fz = fc = fv = fq = 0;
    itstate = 0;
    ici = 0;
    primask = faultmask = false;
    basepri = 0;
    control = 0;
    ipsr = 0;
    excl_valid = false;
    event_reg = false;
    pending.fill(false);
    active.fill(false);
    prio.fill(0);
    irq_enabled.fill(false);
    vtor = 0;
    aircr_prigroup = 0;
    ccr = 0;  // STKALIGN resets to 0 on r1p1 (the revision CPUID reports): 4-byte aligned frames
    shcsr = cfsr = hfsr = mmfar = bfar = dfsr = scr = 0;
    scs->systick.reset();
    locked = sleeping = false;
    skipped = 0;
    stop_pending = false;
    ls_icount = kNoLs;
    jump_icount = icount;  // the first instruction is reached through the reset vector, not by falling through
    stable_read = {};
    invalidate_all();
    std::uint32_t sp = 0, entry_pc = 0;
    std::memcpy(&sp, &bus.flash[0], 4);
    std::memcpy(&entry_pc, &bus.flash[4], 4);
    r[13] = sp & ~3u;
    sp_other = 0;
    r[14] = 0xFFFFFFFF;
    pc = next = entry_pc & ~1u;
    tbit = entry_pc & 1;
    if (!tbit) attention();
}

// ITSTATE and ICI share the bits xPSR[26:25] and [15:10] (IT[1:0] and
// IT[7:2]); ICI has IT[3:0] zero and its register in IT[7:4].
std::uint32_t Core::xpsr() const {
    std::uint32_t it = itstate ? itstate : std::uint32_t(ici) << 4;
    return apsr() | (tbit ? kXpsrThumb : 0) | ((it & 3) << 25) | ((it >> 2) << 10) | std::uint32_t(ipsr);
}

void Core::set_epsr_it(std::uint32_t v) {
    const auto it = std::uint8_t(((v >> 25) & 3) | (((v >> 10) & 0x3F) << 2));
    const bool is_ici = it && !(it & 0xF);
    itstate = is_ici ? 0 : it;
    ici = is_ici ? std::uint8_t(it >> 4) : 0;
    if (ici) attention();  // the next instruction runs outside the fast loop
}

void Core::set_xpsr(std::uint32_t v) {
    fn_ = (v >> 31) & 1; fz = (v >> 30) & 1; fc = (v >> 29) & 1; fv = (v >> 28) & 1; fq = (v >> 27) & 1;
    set_epsr_it(v);
    tbit = (v >> 24) & 1;
    if (!tbit) attention();
}

void Core::set_mode(int new_ipsr) {
    bool was_psp = using_psp();
    ipsr = new_ipsr;
    if (using_psp() != was_psp) std::swap(r[13], sp_other);
}

void Core::set_control(std::uint32_t v) {
    bool was_psp = using_psp();
    control = (control & ~1u) | (v & 1);
    if (ipsr == 0) control = (control & ~2u) | (v & 2);
    if (using_psp() != was_psp) std::swap(r[13], sp_other);
}

void Core::set_stop(StopReason why, std::string message) {
    stop_pending = true;
    stop.reason = why;
    stop.message = std::move(message);
    attention();
}

void Core::update_fast_paths() {
    // The memory watch sees SRAM writes only: reads keep their fast path.
    const bool plain = watches.empty() && !(ccr & kCcrUnalignTrp);
    const bool observed = bus.sram_writes_observed();
    const bool plain_writes = plain && !observed;
    sram_quiet = observed ? bus.sram_write_quiet() : nullptr;
    sram_quiet_ctx = bus.sram_write_quiet_ctx();
    sram_quiet_window = observed && bus.sram_write_quiet_window() ? bus.sram_write_quiet_window() : &kNoQuietWindow;
    const bool quiet_writes = plain && sram_quiet;
    sram_lim4 = plain ? kSramSize - 3 : 0;
    sram_lim2 = plain ? kSramSize - 1 : 0;
    sram_lim1 = plain ? kSramSize : 0;
    flash_lim4 = plain ? kFlashSize - 3 : 0;
    flash_lim2 = plain ? kFlashSize - 1 : 0;
    flash_lim1 = plain ? kFlashSize : 0;
    sram_wlim4 = plain_writes ? sram_lim4 : 0;
    sram_wlim2 = plain_writes ? sram_lim2 : 0;
    sram_wlim1 = plain_writes ? sram_lim1 : 0;
    sram_qlim4 = quiet_writes ? sram_lim4 : 0;
    sram_qlim2 = quiet_writes ? sram_lim2 : 0;
    sram_qlim1 = quiet_writes ? sram_lim1 : 0;
}

void Core::prepare_run() {
    update_fast_paths();
    stable_read = {};  // the board may have changed between runs
    stop_pending = false;
    abort_insn = false;
    stop = StopInfo{};
}

// ---------------------------------------------------------------------------
// Memory slow paths: peripherals, watchpoints, unaligned trapping
// ---------------------------------------------------------------------------

void Core::check_watch(std::uint32_t addr, unsigned size, bool write) {
    for (auto& w : watches) {
        if (!(unsigned(w.kind) & (write ? 2u : 1u))) continue;
        if (addr < w.addr + w.len && w.addr < addr + size) {
            if (!stop_pending) {
                set_stop(StopReason::Watchpoint, std::string(write ? "write" : "read") + " of watched " + hex(addr));
                stop.watch_addr = addr;
                stop.watch_write = write;
            }
            return;
        }
    }
}

void Core::set_loop_checks(bool skip, bool settle) {
    const bool before = skip_on || settle_on;
    skip_on = skip;
    settle_on = settle;
    if ((skip || settle) != before) invalidate_all();  // the loop executors come and go at decode time
}

void Core::set_bound(Bound b) {
    bound = b;
    ct = &cycle_table(b);
    peripheral_wait = wait_set.value_or(ct->peripheral_wait);
    invalidate_all();  // decoded costs and refills follow the bound
}

void Core::set_peripheral_wait(std::optional<unsigned> wait) {
    if (wait && *wait > kMaxPeripheralWait)
        throw std::invalid_argument("peripheral wait " + std::to_string(*wait) + ": at most " + std::to_string(kMaxPeripheralWait));
    wait_set = wait ? std::optional<std::uint8_t>(std::uint8_t(*wait)) : std::nullopt;
    peripheral_wait = wait_set.value_or(ct->peripheral_wait);
    invalidate_all();  // the poll loops measured with the old wait
}

// The checks before a transfer that the fast paths leave out: unaligned
// trapping (false: the access faults) and watchpoints.
bool Core::checks_pass(std::uint32_t addr, unsigned size, bool write) {
    if ((ccr & kCcrUnalignTrp) && (addr & (size - 1))) {
        fault_unaligned = true;
        return false;
    }
    if (!watches.empty()) check_watch(addr, size, write);
    return true;
}

bool Core::read_slow(std::uint32_t addr, unsigned size, std::uint32_t& v) {
    if ((ccr & kCcrUnalignTrp) || !watches.empty()) [[unlikely]] {
        if (!checks_pass(addr, size, false)) return false;
    }
    return read_transfer(addr, size, v);
}

// The rest of read_transfer, apart so that a stable read needs no stack frame.
bool Core::read_bus(std::uint32_t addr, unsigned size, std::uint32_t& v, const AccessTime& at) {
    Ticks stable_until;
    const bool ok = bus.read(addr, size, v, at, stable_until);
    if (stable_until > at.time) stable_read = {addr, v, stable_until, bus.epoch()};
    end_transfer();
    return ok;
}

bool Core::write_slow(std::uint32_t addr, unsigned size, std::uint32_t v) {
    if ((ccr & kCcrUnalignTrp) || !watches.empty()) [[unlikely]] {
        if (!checks_pass(addr, size, true)) return false;
    }
    const bool ok = bus.write(addr, size, v, begin_transfer(addr));  // SRAM writes come back through the write hook
    end_transfer();
    return ok;
}

// ---------------------------------------------------------------------------
// Executing
// ---------------------------------------------------------------------------

// Inside an IT block: the condition decides, 16-bit ALU operations keep the
// flags, and ITSTATE advances after the instruction (unless it took or left
// an exception, which saved or restored ITSTATE itself).
inline std::uint32_t Core::exec_it(const Decoded& d0) {
    const Decoded* d = &d0;
    if (is_lazy(*d)) {
        Decoded& e = *entry(pc);
        decode_into(pc, e);
        clk.cycles += e.cycles;
        d = &e;
    }
    if (is_break(*d)) return d->fn(*this, *d, pc);
    unsigned cond = itstate >> 4;
    if (cond != 14 && !cond_pass(cond)) {
        clk.cycles -= d->cycles;
        clk.cycles += ct->alu;
        jump_icount = icount;  // skipped: it wrote nothing that the next one could wait for
        it_advance();
        return pc + d->len;
    }
    std::uint64_t events = exc_events;
    std::uint32_t n = d->fn_it(*this, *d, pc);
    if (exc_events == events && !abort_insn) it_advance();
    return n;
}

// The entry of the halfword at byte offset `off` (even): one entry per
// halfword is half an entry's size per byte, which saves the shift.
inline Decoded* at(Decoded* table, std::uint32_t off) {
    return reinterpret_cast<Decoded*>(reinterpret_cast<char*>(table) + std::size_t(off) * (sizeof(Decoded) / 2));
}

// Why one instruction at a time and not blocks of them: two block designs
// were built and measured, both exact and both slower in host instructions
// per guest instruction (a run table the loop consults: +10..14 %; an
// executor that runs a straight run of register-only instructions: +5..28 %).
// Loads, stores and anything that can raise attention need pc, insn_start,
// cycles and icount exact, so only register-only runs could drop the
// bookkeeping, and those average 1.3 to 3.4 instructions in the benchmark
// images: entering a block costs more than the ~17 host instructions of
// dispatch it saves. What would pay is executor bodies compiled together
// per block (translation), not a cache of blocks of calls.
//
// One instruction of the fast loop. The decode tables are looked up through
// pointers held in registers (the tables are sized once, in the constructor,
// and never move), so an address inside flash or SRAM needs no null test.
#define CORE_STEP()                                              \
    do {                                                         \
        if (cycles >= until) goto done;                          \
        Decoded* d;                                              \
        if (p < kFlashSize) [[likely]] d = at(fdec, p);          \
        else if (p - kSramBase < kSramSize) d = at(sdec, p - kSramBase); \
        else [[unlikely]] goto fetch_fault_here;                 \
        pc = p;                                                  \
        insn_start = cycles;                                     \
        cycles += d->cycles;                                     \
        ++icount;                                                \
        p = d->fn(*this, *d, p);                                 \
    } while (0)

// The instructions of an IT block from p, one at a time as exec_one runs
// them (their condition tested, ITSTATE advanced), while the block lasts
// and the fast loop's time allows. The IT instruction's executor calls it,
// so that a block does not leave the fast loop; a block cut short by the
// time goes on in run(), through exec_one.
std::uint32_t Core::run_it_block(std::uint32_t p) {
    std::uint64_t& cycles = clk.cycles;
    while (itstate && cycles < until) {
        pc = p;
        Decoded* d = entry(p);
        if (!d) [[unlikely]] {
            fetch_fault(pc, false);
            return pc;
        }
        abort_insn = false;
        insn_start = cycles;
        cycles += d->cycles;
        ++icount;
        r[15] = p + 4;
        p = exec_it(*d);
    }
    return p;
}

// The fast loop.
void Core::inner_loop() {
    std::uint32_t p = pc;
    std::uint64_t& cycles = clk.cycles;  // keeps the Clock's address in a register
    Decoded* const fdec = flash_dec.data();
    Decoded* const sdec = sram_dec.data();
    for (;;) {
#ifdef SIM_HAVE_JIT
        // Translated blocks where there are (jit/engine.h): a block runs
        // whole when every instruction up to its first call-out starts
        // before `until`; the interpreter steps the rest.
        if (jit) {
            if (cycles >= until) goto done;
            if (const jit::Block* b = jit->block_at(p); b && cycles + b->span < until) {
                p = b->code(this);
                if (p == jit::Engine::kThrown) [[unlikely]] jit->rethrow();
                continue;
            }
            CORE_STEP();
            continue;
        }
#endif
        // Unrolled: each copy has its own indirect call, which the branch
        // predictor tells apart.
        CORE_STEP();
        CORE_STEP();
        CORE_STEP();
        CORE_STEP();
        continue;
    fetch_fault_here:
        pc = p;
        fetch_fault(pc, false);
        p = pc;
        continue;
    done:
        break;
    }
    pc = p;
}
#undef CORE_STEP

void Core::exec_one(bool ignore_break) {
    Decoded* d = entry(pc);
    if (!d) {
        fetch_fault(pc, false);
        return;
    }
    if (is_lazy(*d)) decode_into(pc, *d);  // so that its one-instruction form is known (a breakpoint's too)
    if (ignore_break && is_break(*d)) {
        auto it = patched.find(pc);
        if (it != patched.end()) d = &it->second;
    }
    abort_insn = false;
    insn_start = clk.cycles;
    clk.cycles += d->cycles;
    ++icount;
    r[15] = pc + 4;
    const std::uint64_t events = exc_events;
    if (itstate) pc = exec_it(*d);
    else {
        const Exec own = one_instruction_form(d->fn);  // not a fused pair, not a whole IT block
        pc = (own ? own : d->fn)(*this, *d, pc);
    }
    // ICI holds for the one instruction after the return that restored it
    // (an LDM/STM continued from it); an exception entry or return of this
    // instruction has set it as it should be after it.
    if (exc_events == events) ici = 0;
}

// Work between instructions: timed events, sleep, Thumb state, interrupts.
// Returns false when the run must stop.
static bool between(Core& c) {
    c.service_events();
    if (c.locked) {
        if (!c.stop_pending) c.set_stop(StopReason::Lockup, "lockup");
        return false;
    }
    if (c.sleeping) {
        if (c.wake_condition()) {
            c.sleeping = false;
        } else {
            std::uint64_t ev = c.next_event();
            if (ev == Core::kNeverCycle) {
                bool irqs = false;
                for (int i = 0; i < kNumIrqs; ++i) irqs |= c.irq_enabled[std::size_t(i)];
                c.set_stop(StopReason::Sleeping, irqs ? "asleep in WFI: only a device interrupt can wake the core"
                                                      : "asleep in WFI: no interrupt can ever wake the core");
                return false;
            }
            c.clk.cycles = std::max(c.clk.cycles, std::min(ev, c.limit));
            return true;
        }
    }
    if (!c.tbit) {
        c.fault(kExcUsageFault, kCfsrInvstate, 0, false);
        return !c.stop_pending;
    }
    if (c.take_pending()) return !c.stop_pending;
    return true;
}

StopReason Core::run(std::uint64_t max_cycles) {
    prepare_run();
    limit = max_cycles > ~0ull - clk.cycles ? ~0ull : clk.cycles + max_cycles;
    bool first = true;
    for (;;) {
        if (halt.exchange(false)) {
            set_stop(StopReason::Halted, "halt requested");
            break;
        }
        if (clk.cycles >= limit) {
            set_stop(StopReason::CycleLimit, "cycle limit");
            break;
        }
        if (!between(*this)) break;
        if (clk.cycles >= limit || stop_pending) continue;
        if (sleeping) continue;
        if (itstate || ici) {  // IT blocks and a continued LDM/STM: one instruction at a time, outside the fast loop
            exec_one(first);
            first = false;
            if (stop_pending) break;
            continue;
        }
        if (first) {
            first = false;
            Decoded* d = entry(pc);
            if (d && (is_break(*d) || (is_lazy(*d) && (breakpoints.count(pc) || stop_addrs.count(pc))))) {
                exec_one(true);
                if (stop_pending) break;
                continue;
            }
        }
        until = std::min({limit, clk.cycles + kChunk, next_event()});
        abort_insn = false;
        inner_loop();
        if (stop_pending) break;
    }
    stop.pc = pc;
    if (stop.reason != StopReason::Trap) stop.exception = ipsr;
    return stop.reason;
}

StopReason Core::step() {
    prepare_run();
    limit = clk.cycles;  // one instruction: nothing is skipped ahead (settle.cpp's skips stop at the limit)
    stop.reason = StopReason::Step;
    service_events();
    if (locked) {
        set_stop(StopReason::Lockup, "lockup");
    } else if (sleeping && !wake_condition()) {
        std::uint64_t ev = next_event();
        if (ev == kNeverCycle) set_stop(StopReason::Sleeping, "asleep in WFI: no interrupt can ever wake the core");
        else {
            clk.cycles = std::max(clk.cycles, ev);
            service_events();
            if (wake_condition()) sleeping = false;
        }
        if (!stop_pending && !sleeping) take_pending();
    } else {
        sleeping = false;
        if (!tbit) fault(kExcUsageFault, kCfsrInvstate, 0, false);
        else if (!take_pending()) exec_one(true);
    }
    if (!stop_pending) stop.reason = StopReason::Step;
    stop.pc = pc;
    if (stop.reason != StopReason::Trap) stop.exception = ipsr;
    return stop.reason;
}

}  // namespace sim::core
