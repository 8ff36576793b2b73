// The public face of the core: run control, registers, breakpoints.
#include "cpu.h"

#include "core.h"

namespace sim {

using core::Core;

const char* to_string(StopReason reason) {
    switch (reason) {
    case StopReason::CycleLimit: return "cycle-limit";
    case StopReason::Halted: return "halted";
    case StopReason::Step: return "step";
    case StopReason::Breakpoint: return "breakpoint";
    case StopReason::StopAddress: return "stop-address";
    case StopReason::Watchpoint: return "watchpoint";
    case StopReason::BkptInstruction: return "bkpt-instruction";
    case StopReason::Exited: return "exited";
    case StopReason::Trap: return "trap";
    case StopReason::PollSettled: return "poll-settled";
    case StopReason::Sleeping: return "sleeping";
    case StopReason::Lockup: return "lockup";
    case StopReason::ResetRequested: return "reset-requested";
    }
    // Reached only by a value that matches no enumerator, such as one cast from an integer. With
    // no default case in the switch, compilers can warn when a new reason is left out.
    return "unknown";
}

const char* stop_name(StopReason reason) {
    switch (reason) {
    case StopReason::Trap:
    case StopReason::PollSettled:
    case StopReason::Sleeping: return "settled";
    default: return to_string(reason);
    }
}

Cpu::Cpu(Bus& bus, Clock& clock) : core_(std::make_unique<Core>(bus, clock)) {}
// Defined here, where core.h makes Core a complete type. The header only forward-declares it, and
// unique_ptr cannot delete an incomplete type.
Cpu::~Cpu() = default;

void Cpu::reset() { core_->reset(); }
StopReason Cpu::run(std::uint64_t max_cycles) { return core_->run(max_cycles); }
StopReason Cpu::step() { return core_->step(); }
// Refers to the core's own record, so a caller that needs the details after running again must
// copy them first.
const StopInfo& Cpu::last_stop() const { return core_->stop; }

// The PC is kept apart from the r array, so 15 is answered first; numbers above 15 read as 0.
std::uint32_t Cpu::reg(unsigned n) const {
    if (n == 15) return core_->pc;
    return n < 15 ? core_->r[n] : 0;
}

void Cpu::set_reg(unsigned n, std::uint32_t value) {
    Core& c = *core_;
    if (n == 15) {
        // Bit 0 is dropped, so 0x08000101 sets 0x08000100. Both pc and next take the new address,
        // leaving neither pointing at the old path.
        c.pc = c.next = value & ~1u;
        // An odd value, which no halfword-aligned instruction address can equal.
        c.loop_pc = 0xFFFFFFFF;
        c.jump_icount = c.icount;  // the next instruction does not follow the one before it in memory
    } else if (n < 15) {
        // SP stays word-aligned: writing 0x20001003 stores 0x20001000. The comparison below uses
        // this masked value, so a write that changes nothing is not reported to the core.
        const std::uint32_t v = n == 13 ? value & ~3u : value;
        if (c.r[n] != v) c.registers_set_from_outside();
        c.r[n] = v;
    }
}

std::uint32_t Cpu::special(SpecialReg r) const {
    const Core& c = *core_;
    switch (r) {
    case SpecialReg::XPSR: return c.xpsr();
    case SpecialReg::MSP: return c.get_msp();
    case SpecialReg::PSP: return c.get_psp();
    case SpecialReg::PRIMASK: return c.primask;
    case SpecialReg::BASEPRI: return c.basepri;
    case SpecialReg::FAULTMASK: return c.faultmask;
    case SpecialReg::CONTROL: return c.control;
    }
    return 0;
}

void Cpu::set_special(SpecialReg r, std::uint32_t v) {
    Core& c = *core_;
    // Several cases below can replace the SP in use, directly or by switching stacks. Keeping the
    // old value lets one check after the switch catch them all.
    const std::uint32_t sp = c.r[13];
    switch (r) {
    case SpecialReg::XPSR:
        c.set_xpsr(v);
        // The low nine bits of xPSR are the exception number: 0x0100000F gives 15, SysTick.
        c.set_mode(int(v & 0x1FF));
        break;
    case SpecialReg::MSP: c.set_msp(v); break;
    case SpecialReg::PSP: c.set_psp(v); break;
    case SpecialReg::PRIMASK: c.primask = v & 1; break;
    // Only the top three bits are kept, so 0x5F becomes 0x40.
    case SpecialReg::BASEPRI: c.basepri = std::uint8_t(v & 0xE0); break;
    case SpecialReg::FAULTMASK: c.faultmask = v & 1; break;
    case SpecialReg::CONTROL: {
        bool was_psp = c.using_psp();
        c.control = v & 3;
        // r[13] holds the SP in use and sp_other the one banked out. They trade places only when
        // the selection really changed; swapping otherwise would exchange the values of MSP and
        // PSP.
        if (c.using_psp() != was_psp) std::swap(c.r[13], c.sp_other);
        break;
    }
    }
    if (c.r[13] != sp) c.registers_set_from_outside();
    // Called whichever register was written, since the masks and the current exception number help
    // decide which pending exceptions can be taken.
    c.attention();
}

// Resets the decoded entry for addr and forgets its patched mark, so a changed breakpoint or stop
// address takes effect. Callers update their set first, then call this. An address with no entry
// needs nothing.
static void rebreak(Core& c, std::uint32_t addr) {
    if (core::Decoded* d = c.entry(addr & ~1u)) {
        c.reset_entry(*d);
        c.patched.erase(addr & ~1u);
    }
}

void Cpu::add_breakpoint(std::uint32_t addr) { core_->breakpoints.insert(addr & ~1u); rebreak(*core_, addr); }
void Cpu::remove_breakpoint(std::uint32_t addr) { core_->breakpoints.erase(addr & ~1u); rebreak(*core_, addr); }
void Cpu::clear_breakpoints() {
    // The copy is needed because rebreak() must run after the set is emptied, when the addresses
    // would otherwise be lost. Stop addresses are a separate set and survive this.
    auto old = core_->breakpoints;
    core_->breakpoints.clear();
    for (auto a : old) rebreak(*core_, a);
}
void Cpu::add_stop_address(std::uint32_t addr) { core_->stop_addrs.insert(addr & ~1u); rebreak(*core_, addr); }
void Cpu::remove_stop_address(std::uint32_t addr) { core_->stop_addrs.erase(addr & ~1u); rebreak(*core_, addr); }
void Cpu::clear_stop_addresses() {
    auto old = core_->stop_addrs;
    core_->stop_addrs.clear();
    for (auto a : old) rebreak(*core_, a);
}

void Cpu::add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
    // A length of 0 watches one byte. Duplicates are not merged.
    core_->watches.push_back({addr, len ? len : 1, kind});
}
// Address, length and kind must all match, with 0 again meaning 1. Only the first match goes, so a
// watchpoint added twice must be removed twice.
void Cpu::remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
    auto& w = core_->watches;
    for (auto it = w.begin(); it != w.end(); ++it)
        if (it->addr == addr && it->len == (len ? len : 1) && it->kind == kind) {
            w.erase(it);
            return;
        }
}
void Cpu::clear_watchpoints() { core_->watches.clear(); }

void Cpu::request_halt() { core_->halt.store(true); }
std::atomic<bool>& Cpu::halt_flag() { return core_->halt; }

// set_loop_checks() takes both switches together, so each setter passes the other's current value
// to preserve it.
void Cpu::set_skip(bool on) { core_->set_loop_checks(on, core_->settle_on); }
bool Cpu::jit_available() {
#ifdef SIM_HAVE_JIT
    return true;
#else
    return false;
#endif
}
bool Cpu::set_engine(Engine engine) { return core_->set_engine_jit(engine == Engine::Jit); }
Cpu::Engine Cpu::engine() const { return core_->jit ? Engine::Jit : Engine::Interp; }
void Cpu::set_timing(core::Bound bound) { core_->set_bound(bound); }
core::Bound Cpu::timing() const { return core_->bound; }
void Cpu::set_peripheral_wait(std::optional<unsigned> wait) { core_->set_peripheral_wait(wait); }
unsigned Cpu::peripheral_wait() const { return core_->peripheral_wait; }
bool Cpu::skip() const { return core_->skip_on; }
void Cpu::set_settle_detection(bool on) { core_->set_loop_checks(core_->skip_on, on); }
std::uint64_t Cpu::skipped_cycles() const { return core_->skipped; }

int Cpu::exception_number() const { return core_->ipsr; }
// The range check comes before the cast, which would turn a negative number into a huge index.
// Number 0 is thread mode, not an exception, and gives false.
bool Cpu::exception_active(int n) const { return n > 0 && n < core::kNumExceptions && core_->active[std::size_t(n)]; }
bool Cpu::exception_pending(int n) const { return n > 0 && n < core::kNumExceptions && core_->pending[std::size_t(n)]; }
std::uint64_t Cpu::instructions() const { return core_->icount; }
bool Cpu::locked_up() const { return core_->locked; }
bool Cpu::sleeping() const { return core_->sleeping; }
int Cpu::exit_code() const { return core_->exit_code_; }

void Cpu::set_irq_pending(unsigned irq) {
    if (irq < unsigned(core::kNumIrqs)) {
        // External interrupts start at exception 16 in ARMv7-M, so irq 5 pends exception 21, the
        // number exception_pending() expects. An irq out of range is ignored.
        core_->pending[std::size_t(core::kExcIrq0 + int(irq))] = true;
        core_->attention();
    }
}

bool Cpu::read_memory(std::uint32_t addr, void* data, std::uint32_t len) {
    Bus& bus = core_->bus;
    return bus.debug_read(addr, static_cast<std::uint8_t*>(data), len, access_now(bus.clock()));
}

bool Cpu::write_memory(std::uint32_t addr, const void* data, std::uint32_t len) {
    Bus& bus = core_->bus;
    if (!bus.debug_write(addr, static_cast<const std::uint8_t*>(data), len, access_now(bus.clock()))) return false;
    // Done only after a successful write, so instructions decoded from the old bytes are not
    // executed again.
    core_->invalidate_range(addr, len);
    return true;
}

void Cpu::invalidate_code() { core_->invalidate_all(); }
void Cpu::invalidate_code(std::uint32_t addr, std::uint32_t len) { core_->invalidate_range(addr, len); }

void Cpu::set_semihost_output(std::function<void(std::string_view)> out) { core_->semihost_out = std::move(out); }
void Cpu::set_exception_observer(ExceptionObserver observer) { core_->exception_observer = std::move(observer); }
bool Cpu::has_stop_address(std::uint32_t addr) const { return core_->stop_addrs.count(addr) != 0; }

}  // namespace sim
