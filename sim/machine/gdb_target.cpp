/*
 * Carries out a debugger's requests on the simulated core: register, memory, breakpoint and
 * watchpoint calls go straight to the cpu, with gdb's numbers and kinds converted first. Running
 * is the part with logic. A continue is cut into slices so that the halt flag, which another
 * thread may set, is looked at between them; each slice's result goes to the observer, then to the
 * stop hook, and only what neither the hook nor the loop absorbs is translated into gdb's terms.
 */
#include "sim/machine/gdb_target.h"

#include <chrono>
#include <thread>

namespace sim {

namespace {

// Leaves r unset on false, so callers must test the result first. Numbers 16 to 24 end up there,
// as does anything above control (31).
bool special_of(unsigned regno, SpecialReg& r) {
    switch (regno) {
        case gdb::reg::xpsr: r = SpecialReg::XPSR; return true;
        case gdb::reg::msp: r = SpecialReg::MSP; return true;
        case gdb::reg::psp: r = SpecialReg::PSP; return true;
        case gdb::reg::primask: r = SpecialReg::PRIMASK; return true;
        case gdb::reg::basepri: r = SpecialReg::BASEPRI; return true;
        case gdb::reg::faultmask: r = SpecialReg::FAULTMASK; return true;
        case gdb::reg::control: r = SpecialReg::CONTROL; return true;
        default: return false;
    }
}

WatchKind watch_kind(gdb::WatchKind k) {
    switch (k) {
        case gdb::WatchKind::Write: return WatchKind::Write;
        case gdb::WatchKind::Read: return WatchKind::Read;
        default: return WatchKind::Access;
    }
}

// Cycles the core runs between two looks at the halt flag: about a
// millisecond of host time, so a Ctrl-C is answered at once.
constexpr std::uint64_t kSlice = 200'000;

}  // namespace

bool MachineTarget::read_register(unsigned regno, std::uint32_t& value) {
    SpecialReg r;
    if (regno <= 15) value = m_.cpu().reg(regno);
    else if (special_of(regno, r)) value = m_.cpu().special(r);
    else return false;
    return true;
}

bool MachineTarget::write_register(unsigned regno, std::uint32_t value) {
    SpecialReg r;
    if (regno <= 15) m_.cpu().set_reg(regno, value);
    else if (special_of(regno, r)) m_.cpu().set_special(r, value);
    else return false;
    return true;
}

bool MachineTarget::read_memory(std::uint32_t addr, std::uint8_t* out, std::size_t len) {
    return m_.cpu().read_memory(addr, out, std::uint32_t(len));
}

bool MachineTarget::write_memory(std::uint32_t addr, const std::uint8_t* data, std::size_t len) {
    return m_.cpu().write_memory(addr, data, std::uint32_t(len));
}

// Takes the details from the core's last stop, so it must be called before the core runs again.
// Reasons without a case of their own reach gdb as a plain SIGTRAP.
gdb::StopReason MachineTarget::translate(StopReason why) {
    gdb::StopReason s;
    const StopInfo& info = m_.cpu().last_stop();
    switch (why) {
        case StopReason::Breakpoint: s.kind = gdb::StopKind::Breakpoint; break;
        case StopReason::Watchpoint:
            s.kind = gdb::StopKind::Watchpoint;
            s.data_addr = info.watch_addr;
            s.watch = info.watch_write ? gdb::WatchKind::Write : gdb::WatchKind::Read;
            break;
        case StopReason::Step: s.kind = gdb::StopKind::Step; break;
        case StopReason::Halted: s.kind = gdb::StopKind::Interrupted; break;
        case StopReason::Exited:
            s.kind = gdb::StopKind::Exited;
            s.exit_code = info.exit_code;
            break;
        case StopReason::Lockup:
            s.kind = gdb::StopKind::Trap;
            s.signal = gdb::sig::kSegv;
            break;
        default:
            s.kind = gdb::StopKind::Trap;
            s.signal = gdb::sig::kTrap;
            break;
    }
    return s;
}

// The observer's final call comes after the stop is settled, for a step as well as a continue.
gdb::StopReason MachineTarget::resume(gdb::ResumeMode mode) {
    const gdb::StopReason why = run_until_stop(mode);
    if (observer_) observer_(true);
    return why;
}

gdb::StopReason MachineTarget::run_until_stop(gdb::ResumeMode mode) {
    if (mode == gdb::ResumeMode::Step) {
        const StopReason why = m_.cpu().step();
        // The hook is told of the step but its answer is not used: gdb asked for one instruction
        // and gets its stop.
        if (on_stop_) on_stop_(why);
        return translate(why);
    }
    for (;;) {
        // Checked before the first slice too, so a halt already pending on entry stops the target
        // without running an instruction. Every continue below comes back through here, so a hook
        // that keeps answering true cannot hold off a Ctrl-C.
        if (halt_requested()) return translate(StopReason::Halted);
        const StopReason why = m_.cpu().run(kSlice);
        if (observer_) observer_(false);
        if (on_stop_ && on_stop_(why)) continue;
        switch (why) {
            case StopReason::CycleLimit: continue;
            // On the board the core would go on spinning in the trap or the
            // poll (or sleeping): so does the target, until gdb interrupts.
            case StopReason::Trap:
            case StopReason::PollSettled:
            case StopReason::Sleeping:
                while (!halt_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                // Reported as Interrupted, not as a trap, since it is the halt request that ends
                // the wait.
                return translate(StopReason::Halted);
            default: return translate(why);
        }
    }
}

bool MachineTarget::set_breakpoint(gdb::BreakKind, std::uint32_t addr, std::uint32_t) {
    // Bit 0 marks Thumb code and is not part of the instruction's address: 0x08000101 becomes
    // 0x08000100. Clearing masks the same way, so both name the same breakpoint.
    m_.cpu().add_breakpoint(addr & ~1u);
    return true;
}

bool MachineTarget::clear_breakpoint(gdb::BreakKind, std::uint32_t addr, std::uint32_t) {
    m_.cpu().remove_breakpoint(addr & ~1u);
    return true;
}

bool MachineTarget::set_watchpoint(gdb::WatchKind kind, std::uint32_t addr, std::uint32_t length) {
    m_.cpu().add_watchpoint(addr, length, watch_kind(kind));
    return true;
}

bool MachineTarget::clear_watchpoint(gdb::WatchKind kind, std::uint32_t addr, std::uint32_t length) {
    m_.cpu().remove_watchpoint(addr, length, watch_kind(kind));
    return true;
}

bool MachineTarget::reset() {
    m_.reset();
    return true;
}

}  // namespace sim
