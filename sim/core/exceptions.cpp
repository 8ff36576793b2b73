// The ARMv7-M exception model: priorities and masking, entry (stacking) and
// return (EXC_RETURN), fault escalation to HardFault, lockup, SVC, BKPT and
// semihosting, WFI/WFE.
#include <cstdio>

#include "core.h"
#include "scs.h"

namespace sim::core {

namespace {
std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}
const char* exception_name(int n) {
    switch (n) {
    case 0: return "thread mode";
    case kExcReset: return "Reset";
    case kExcNmi: return "NMI";
    case kExcHardFault: return "HardFault";
    case kExcMemManage: return "MemManage";
    case kExcBusFault: return "BusFault";
    case kExcUsageFault: return "UsageFault";
    case kExcSvc: return "SVCall";
    case kExcDebugMon: return "DebugMonitor";
    case kExcPendSv: return "PendSV";
    case kExcSysTick: return "SysTick";
    default: return n >= kExcIrq0 ? "IRQ" : "reserved";
    }
}
}  // namespace

std::string describe_exception(int n) {
    char b[64];
    if (n >= kExcIrq0) std::snprintf(b, sizeof b, "IRQ %d (exception %d)", n - kExcIrq0, n);
    else std::snprintf(b, sizeof b, "%s (exception %d)", exception_name(n), n);
    return b;
}

// --- priorities ---

int Core::exception_priority(int n) const {
    if (n == kExcReset) return -3;
    if (n == kExcNmi) return -2;
    if (n == kExcHardFault) return -1;
    return prio[std::size_t(n)];
}

int Core::group_priority(int n) const {
    int p = exception_priority(n);
    if (p < 0) return p;
    unsigned sub_bits = aircr_prigroup + 1;  // PRIGROUP n: bits [n:0] are subpriority
    return int(unsigned(p) & (0xFFu << sub_bits) & 0xFF);
}

int Core::exec_priority(bool with_primask) const {
    int p = 256;
    for (int n = 1; n < kNumExceptions; ++n)
        if (active[std::size_t(n)]) p = std::min(p, group_priority(n));
    if (basepri) {
        unsigned sub_bits = aircr_prigroup + 1;
        p = std::min(p, int(unsigned(basepri) & (0xFFu << sub_bits) & 0xFF));
    }
    if (with_primask && primask) p = std::min(p, 0);
    if (faultmask) p = std::min(p, -1);
    return p;
}

// A pending exception may be entered if it is enabled where that applies.
static bool can_pend(const Core& c, int n) {
    if (n >= kExcIrq0) return c.irq_enabled[std::size_t(n - kExcIrq0)];
    if (n == kExcMemManage) return c.shcsr & kShcsrMemFaultEna;
    if (n == kExcBusFault) return c.shcsr & kShcsrBusFaultEna;
    if (n == kExcUsageFault) return c.shcsr & kShcsrUsgFaultEna;
    return true;
}

int Core::best_pending() const {
    int best = 0, best_p = 1 << 20;
    for (int n = 1; n < kNumExceptions; ++n) {
        if (!pending[std::size_t(n)] || !can_pend(*this, n)) continue;
        int p = exception_priority(n);
        if (p < best_p) {
            best = n;
            best_p = p;
        }
    }
    return best;
}

bool Core::take_pending() {
    int n = best_pending();
    if (!n || group_priority(n) >= exec_priority()) return false;
    exception_entry(n, pc);
    return true;
}

// The one timed source of exceptions is SysTick (next_event).
std::uint64_t Core::preempting_arrival(std::uint64_t end) const {
    const std::uint64_t at = next_event();
    if (at >= end) return kNeverCycle;
    return group_priority(kExcSysTick) < exec_priority() ? at : kNeverCycle;
}

void Core::interrupt_at(std::uint64_t cycle) {
    clk.cycles = cycle;
    --icount;
    next = pc;
    service_events();
    take_pending();
}

bool Core::wake_condition() const {
    int n = best_pending();
    return n && group_priority(n) < exec_priority(false);
}

// Could an exception that the core knows of preempt the current code, now
// or later? (Device interrupts that are enabled could be raised at any time.)
bool Core::could_preempt_later() const {
    int ep = exec_priority();
    int n = best_pending();
    if (n && group_priority(n) < ep) return true;
    if (scs->systick.interrupt_enabled() && group_priority(kExcSysTick) < ep) return true;
    for (int i = 0; i < kNumIrqs; ++i)
        if (irq_enabled[std::size_t(i)] && group_priority(kExcIrq0 + i) < ep) return true;
    return false;
}

// --- entry and return ---

void Core::exception_entry(int n, std::uint32_t return_addr) {
    insn_start = clk.cycles;
    clk.cycles += ct->entry;
    std::uint32_t sp = r[13];
    bool align = (ccr & kCcrStkAlign) && (sp & 4);
    std::uint32_t frame = (sp - 32) & ~(align ? 4u : 0u);
    std::uint32_t psr = (xpsr() & ~kXpsrFrameAligned) | (align ? kXpsrFrameAligned : 0u);
    const std::uint32_t words[8] = {r[0], r[1], r[2], r[3], r[12], r[14], return_addr, psr};
    bool stacked = true;
    for (unsigned i = 0; i < 8 && stacked; ++i) stacked = write32(frame + 4 * i, words[i]);
    r[13] = frame;
    r[14] = ipsr != 0 ? kExcReturnHandler : (control & 2) ? kExcReturnThreadPsp : kExcReturnThreadMsp;
    bool from_thread_psp = using_psp();
    if (from_thread_psp) std::swap(r[13], sp_other);  // handlers run on MSP
    ipsr = n;
    active[std::size_t(n)] = true;
    pending[std::size_t(n)] = false;
    itstate = 0;
    ici = 0;
    excl_valid = false;
    ++exc_events;
    loop_pc = 0xFFFFFFFF;
    ls_icount = kNoLs;
    jump_icount = icount;
    attention();
    if (!stacked) {
        // A stacking error is a derived bus fault, taken on top of this entry.
        cfsr |= kCfsrStkerr;
        // stop_pending is left alone: a stop already requested is kept.
        int target = kExcHardFault;
        if ((shcsr & kShcsrBusFaultEna) && group_priority(kExcBusFault) < exec_priority()) target = kExcBusFault;
        if (target == kExcHardFault) {
            hfsr |= kHfsrForced;
            if (exec_priority() <= -1) return lockup("stacking error while entering " + describe_exception(n));
        }
        return exception_entry(target, return_addr);
    }
    // Late arrival: an exception of higher priority that pended while this
    // one was stacked takes the entry over; this one stays pending.
    service_events();
    if (const int late = best_pending(); late && late != n && exception_priority(late) < exception_priority(n)) {
        active[std::size_t(n)] = false;
        pending[std::size_t(n)] = true;
        ipsr = n = late;
        active[std::size_t(n)] = true;
        pending[std::size_t(n)] = false;
    }
    enter_handler(n, return_addr);
}

// A tail-chain into exception m from the return whose EXC_RETURN is exc,
// starting now: 6 cycles to its handler. Late arrival: an exception of
// higher priority that pends during them takes the tail-chain over (its
// vector is fetched), and m stays pending.
void Core::tail_chain(int m, std::uint32_t exc) {
    insn_start = clk.cycles;
    clk.cycles += ct->tail_chain;
    service_events();
    if (const int late = best_pending(); late && late != m && exception_priority(late) < exception_priority(m)) m = late;
    r[14] = exc;
    ipsr = m;
    active[std::size_t(m)] = true;
    pending[std::size_t(m)] = false;
    itstate = 0;
    ici = 0;
    enter_handler(m, pc);
}

// The vector fetch of an entry, also of a tail-chained one.
void Core::enter_handler(int n, std::uint32_t return_addr) {
    std::uint32_t vector;
    if (!read32(vtor + 4u * unsigned(n), vector)) {
        hfsr |= kHfsrVecttbl;
        if (n == kExcHardFault || exec_priority() <= -1) return lockup("vector table read failed");
        return exception_entry(kExcHardFault, return_addr);
    }
    tbit = vector & 1;
    pc = next = vector & ~1u;
    if (!tbit) attention();
    if (exception_observer) exception_observer(n, true, return_addr, pc);
}

void Core::exception_return(std::uint32_t exc) {
    int n = ipsr;
    std::uint32_t kind = exc & 0xF;
    bool valid = (exc | 0xF) == 0xFFFFFFFFu && (kind == 1 || kind == 9 || kind == 0xD) && active[std::size_t(n)];
    int others = 0;
    for (int i = 1; i < kNumExceptions; ++i) others += (i != n && active[std::size_t(i)]);
    if (valid && kind != 1 && others && !(ccr & kCcrNonBaseThrdEna)) valid = false;  // to thread with handlers active
    if (valid && kind == 1 && !others) valid = false;               // to handler with none to return to
    if (!valid) {
        next = pc;
        return fault(kExcUsageFault, kCfsrInvpc);
    }
    active[std::size_t(n)] = false;
    if (n != kExcNmi) faultmask = false;
    ++exc_events;
    excl_valid = false;
    loop_pc = 0xFFFFFFFF;
    ls_icount = kNoLs;
    jump_icount = icount;
    attention();
    // Tail-chaining: a pending exception that may preempt the context this
    // return would go back to is entered at once, without unstacking and
    // stacking the frame again (which stays as it is, with its EXC_RETURN).
    service_events();
    if (const int m = best_pending(); m && group_priority(m) < exec_priority()) return tail_chain(m, exc);
    // Late arrival during the unstacking: an exception that pends before
    // the 12 cycles are over and may preempt the context returned to ends
    // the unstacking there (the frame stays) and is tail-chained.
    const std::uint64_t unstack_end = clk.cycles + ct->exit;
    for (std::uint64_t at; (at = next_event()) < unstack_end;) {
        const std::uint64_t now = clk.cycles;
        clk.cycles = at;
        service_events();
        if (const int m = best_pending(); m && group_priority(m) < exec_priority()) return tail_chain(m, exc);
        clk.cycles = now;
    }
    clk.cycles += ct->exit;
    // Pop the frame from the stack the EXC_RETURN names.
    bool to_psp = kind == 0xD;
    std::uint32_t msp = r[13], psp = sp_other;  // in handler mode r[13] is MSP
    std::uint32_t frame = to_psp ? psp : msp;
    std::uint32_t w[8];
    bool ok = true;
    for (unsigned i = 0; i < 8 && ok; ++i) ok = read32(frame + 4 * i, w[i]);
    if (!ok) {
        // Unstacking error: the exception is deactivated, the fault is taken in its place.
        cfsr |= kCfsrUnstkerr;
        active[std::size_t(n)] = false;
        hfsr |= kHfsrForced;
        next = pc;
        if (exec_priority() <= -1) return lockup("unstacking error on exception return");
        return exception_entry(kExcHardFault, pc);
    }
    std::uint32_t psr = w[7];
    std::uint32_t new_sp = frame + 32 + ((psr & kXpsrFrameAligned) && (ccr & kCcrStkAlign) ? 4u : 0u);
    (to_psp ? psp : msp) = new_sp;
    r[0] = w[0]; r[1] = w[1]; r[2] = w[2]; r[3] = w[3]; r[12] = w[4]; r[14] = w[5];
    // Stack pointers: MSP in r[13] in handler mode, the PSP in r[13] in thread mode with SPSEL.
    int new_ipsr = kind == 1 ? int(psr & kXpsrException) : 0;
    if (kind != 1) control = (control & ~2u) | (to_psp ? 2u : 0u);
    ipsr = new_ipsr;
    if (using_psp()) { r[13] = psp; sp_other = msp; }
    else { r[13] = msp; sp_other = psp; }
    fn_ = (psr >> 31) & 1; fz = (psr >> 30) & 1; fc = (psr >> 29) & 1; fv = (psr >> 28) & 1; fq = (psr >> 27) & 1;
    set_epsr_it(psr);
    tbit = (psr >> 24) & 1;
    next = w[6] & ~1u;
    if (!tbit) attention();
    if (exception_observer) exception_observer(n, false, pc, next);
}

// --- faults ---

void Core::fault(int n, std::uint32_t bits, std::uint32_t addr, bool in_insn) {
    if (in_insn) {
        --icount;
        next = pc;
    }
    cfsr |= bits;
    if (bits & kCfsrBfarValid) bfar = addr;
    if (bits & kCfsrMmarValid) mmfar = addr;
    const std::uint32_t enable = n == kExcMemManage ? kShcsrMemFaultEna : n == kExcBusFault ? kShcsrBusFaultEna : kShcsrUsgFaultEna;
    int target = n;
    if (!(shcsr & enable) || group_priority(n) >= exec_priority()) {
        target = kExcHardFault;
        hfsr |= kHfsrForced;
    }
    if (target == kExcHardFault && exec_priority() <= -1) {
        const char* what = n == kExcBusFault ? "bus fault" : n == kExcMemManage ? "memory management fault" : "usage fault";
        std::string detail;
        if (bits & kCfsrBfarValid) detail = " at " + hex(addr);
        if (bits & kCfsrUndefinstr) detail = " (undefined instruction)";
        if (bits & kCfsrInvstate) detail = " (Thumb bit clear)";
        if (bits & kCfsrUnaligned) detail = " (unaligned access)";
        return lockup(std::string(what) + detail + " at pc " + hex(pc) + " in " + describe_exception(ipsr));
    }
    exception_entry(target, pc);
}

void Core::fetch_fault(std::uint32_t addr, bool in_insn) {
    // The Execute Never regions (peripherals, system space) fault as
    // MemManage; unmapped code and SRAM space as an instruction bus error.
    bool xn = (addr >= 0x40000000 && addr < 0x60000000) || addr >= 0xA0000000;
    if (!in_insn) next = pc;
    if (xn) fault(kExcMemManage, kCfsrIaccviol, addr, in_insn);
    else fault(kExcBusFault, kCfsrIbuserr, addr, in_insn);
    if (!in_insn) pc = next;
}

void Core::lockup(const std::string& why) {
    locked = true;
    next = pc;
    set_stop(StopReason::Lockup, "lockup: " + why);
}

void Core::svc() {
    if (itstate) it_advance();
    if (group_priority(kExcSvc) < exec_priority()) return exception_entry(kExcSvc, next);
    // An SVC that cannot be taken escalates like a fault.
    hfsr |= kHfsrForced;
    if (exec_priority() <= -1) {
        --icount;
        next = pc;
        return lockup("SVC in " + describe_exception(ipsr));
    }
    exception_entry(kExcHardFault, next);
}

// --- BKPT and semihosting ---

void Core::semihost_or_bkpt(std::uint32_t imm) {
    if (imm != 0xAB) {
        abort_current(*entry(pc));
        set_stop(StopReason::BkptInstruction, "BKPT #" + std::to_string(imm));
        stop.bkpt_imm = imm;
        return;
    }
    std::uint32_t op = r[0], arg = r[1];
    auto rd = [this](std::uint32_t a, std::uint32_t& v) { return bus.read(a, 4, v); };
    auto rd8 = [this](std::uint32_t a, std::uint8_t& c) {
        std::uint32_t v;
        if (!bus.read(a, 1, v)) return false;
        c = std::uint8_t(v);
        return true;
    };
    constexpr std::uint32_t kApplicationExit = 0x20026;
    switch (op) {
    case 0x18: {  // SYS_EXIT: r1 = reason
        exit_code_ = arg == kApplicationExit ? 0 : 1;
        set_stop(StopReason::Exited, "exited with status " + std::to_string(exit_code_));
        stop.exit_code = exit_code_;
        return;
    }
    case 0x20: {  // SYS_EXIT_EXTENDED: r1 -> {reason, status}
        std::uint32_t reason = 0, code = 0;
        rd(arg, reason);
        rd(arg + 4, code);
        exit_code_ = reason == kApplicationExit ? int(code) : 1;
        set_stop(StopReason::Exited, "exited with status " + std::to_string(exit_code_));
        stop.exit_code = exit_code_;
        return;
    }
    case 0x03: {  // SYS_WRITEC: r1 -> character
        std::uint8_t ch = 0;
        if (rd8(arg, ch) && semihost_out) semihost_out(std::string_view(reinterpret_cast<char*>(&ch), 1));
        return;
    }
    case 0x04: {  // SYS_WRITE0: r1 -> NUL-terminated string
        std::string s;
        std::uint8_t ch;
        for (std::uint32_t a = arg; s.size() < 65536 && rd8(a, ch) && ch; ++a) s.push_back(char(ch));
        if (semihost_out) semihost_out(s);
        return;
    }
    case 0x05: {  // SYS_WRITE: r1 -> {handle, buffer, length}; r0 = bytes not written
        std::uint32_t handle = 0, buf = 0, len = 0;
        rd(arg, handle);
        rd(arg + 4, buf);
        rd(arg + 8, len);
        std::string s;
        std::uint8_t ch;
        for (std::uint32_t i = 0; i < len && i < 65536 && rd8(buf + i, ch); ++i) s.push_back(char(ch));
        if (semihost_out && (handle == 1 || handle == 2)) semihost_out(s);
        r[0] = 0;
        return;
    }
    default:
        r[0] = 0xFFFFFFFF;  // unsupported call
        return;
    }
}

// --- sleep ---

void Core::wait_for_interrupt(bool wfe) {
    if (wfe && event_reg) {
        event_reg = false;
        return;
    }
    if (wake_condition()) return;
    sleeping = true;
    attention();
}

}  // namespace sim::core
