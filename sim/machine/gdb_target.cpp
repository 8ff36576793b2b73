/*
 * Translates between gdb's requests and the simulated core: register numbers, watch kinds and
 * resume modes go in, the core's stop reasons come back as gdb's. Resuming and the frames command
 * share one loop, which runs the core in slices and consults the owner's hooks between them to
 * decide whether a stop is swallowed, reported or ends the run. A run's end met by a monitor
 * command is held in pending_end_, and the next resume delivers it without running the core. A
 * reset that is not refused clears that state, so the run can start over.
 */
#include "sim/machine/gdb_target.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

namespace sim {

namespace {

// Covers the registers past r0 to r15, which the callers take first. On false, r is left unset and
// must not be used.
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

// Setting and clearing a watchpoint both map the kind here, so a removal names the same kind as
// the insertion did.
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

// An unknown register number gives false and leaves value untouched.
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

// The address, direction and exit code come from the core's last stop, so this has to be called
// before the core runs again.
gdb::StopReason MachineTarget::translate(StopReason why) {
    gdb::StopReason s;
    const StopInfo& info = m_.cpu().last_stop();
    switch (why) {
        case StopReason::Breakpoint: s.kind = gdb::StopKind::Breakpoint; break;
        case StopReason::Watchpoint:
            s.kind = gdb::StopKind::Watchpoint;
            s.data_addr = info.watch_addr;
            // A watchpoint on any access is reported as the write or the read that hit it.
            s.watch = info.watch_write ? gdb::WatchKind::Write : gdb::WatchKind::Read;
            break;
        case StopReason::Step: s.kind = gdb::StopKind::Step; break;
        case StopReason::Halted: s.kind = gdb::StopKind::Interrupted; break;
        case StopReason::Exited:
            s.kind = gdb::StopKind::Exited;
            s.exit_code = info.exit_code;
            break;
        // A locked-up core shows in gdb as a segmentation fault, which tells it apart from the
        // plain trap below.
        case StopReason::Lockup:
            s.kind = gdb::StopKind::Trap;
            s.signal = gdb::sig::kSegv;
            break;
        // Trap, PollSettled and Sleeping land here when a frames command runs the core; run_frames
        // words this kind as settled firmware.
        default:
            s.kind = gdb::StopKind::Trap;
            s.signal = gdb::sig::kTrap;
            break;
    }
    return s;
}

// The final observe(true) follows every outcome, a single step and a stored end included.
// run_frames bypasses this method and so makes the same call itself.
gdb::StopReason MachineTarget::resume(gdb::ResumeMode mode) {
    const gdb::StopReason why = run_until_stop(mode);
    if (hooks_.observe) hooks_.observe(true);
    return why;
}

// Setting ended_ makes later frames commands refuse until a reset. The ends_session mark is what
// tells the owner's end of the run from an exit of the firmware, which translate reports without
// setting it.
gdb::StopReason MachineTarget::end_of_run() {
    ended_ = true;
    gdb::StopReason s;
    s.kind = gdb::StopKind::Exited;
    s.exit_code = hooks_.end_status ? hooks_.end_status() : 0;
    if (hooks_.end_message) s.message = hooks_.end_message();
    s.ends_session = true;
    return s;
}

gdb::StopReason MachineTarget::run_until_stop(gdb::ResumeMode mode, std::optional<unsigned> frames_to) {
    // The end was met earlier, so the core must not run past it: the stored stop is handed over
    // once and then forgotten.
    if (pending_end_) {
        const gdb::StopReason s = *pending_end_;
        pending_end_.reset();
        return s;
    }
    // gdb waits for an answer to each step, so RunOn is reported here just like Report; only
    // EndRun changes the answer.
    if (mode == gdb::ResumeMode::Step) {
        const StopReason why = m_.cpu().step();
        return verdict(why) == Verdict::EndRun ? end_of_run() : translate(why);
    }
    for (;;) {
        // Looked at before each slice, so a halt already requested stops the run without executing
        // anything.
        if (halt_requested()) return translate(StopReason::Halted);
        std::uint64_t slice = kSlice;
        if (hooks_.cycles_left) {
            const std::uint64_t left = hooks_.cycles_left();
            // With no cycles left the owner decides through the CycleLimit verdict. If it does not
            // end the run, the clamp below still gives the core one cycle, so the loop advances.
            // With 50,000 left the slice is 50,000; with 1,000,000 left it is 200,000.
            if (left == 0 && verdict(StopReason::CycleLimit) == Verdict::EndRun) return end_of_run();
            slice = std::clamp<std::uint64_t>(left, 1, kSlice);
        }
        const StopReason why = m_.cpu().run(slice);
        if (hooks_.observe) hooks_.observe(false);
        const Verdict v = verdict(why);
        if (v == Verdict::EndRun) return end_of_run();
        // Tested before RunOn is acted on: a frame's end is typically answered with RunOn, and
        // continuing first would run past the wanted frame. The stop is passed off as a halt, so
        // the caller has to compare frame counts to know that the goal was reached.
        if (frames_to && hooks_.frames && hooks_.frames() >= *frames_to) return translate(StopReason::Halted);
        if (v == Verdict::RunOn) continue;
        switch (why) {
            // Only the slice is used up, which gdb need not know.
            case StopReason::CycleLimit: continue;
            // On the board the core would go on spinning in the trap or the
            // poll (or sleeping): so does the target, until gdb interrupts.
            // A monitor command that runs it says so instead of waiting.
            case StopReason::Trap:
            case StopReason::PollSettled:
            case StopReason::Sleeping:
                if (frames_to) return translate(why);
                while (!halt_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                // The wait ends as an interrupt, not a trap. Simulated time stands still during
                // it, because the core is not run.
                return translate(StopReason::Halted);
            default: return translate(why);
        }
    }
}

// Bit 0 only marks Thumb code, so 0x101 and 0x100 mean the same instruction. Kind and length play
// no part: software and hardware breakpoints alike become breakpoints of the core.
bool MachineTarget::set_breakpoint(gdb::BreakKind, std::uint32_t addr, std::uint32_t) {
    m_.cpu().add_breakpoint(addr & ~1u);
    return true;
}

// Masks the address as set_breakpoint does, or the removal would miss a breakpoint given with bit
// 0 set.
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

// The refusal is asked for before anything changes. on_reset comes last, so the owner sees the
// machine already reset and the end of the run forgotten.
bool MachineTarget::reset() {
    if (!reset_refusal().empty()) return false;
    m_.reset();
    ended_ = false;
    pending_end_.reset();
    if (hooks_.on_reset) hooks_.on_reset();
    return true;
}

std::string MachineTarget::reset_refusal() const { return hooks_.reset_refused ? hooks_.reset_refused() : ""; }

// Splits at the first space: "timing best" gives "timing" and "best". Further spaces stay in the
// argument, so "frames  3" with two of them fails to parse as a number. An empty optional means
// the command is not one of these.
std::optional<std::string> MachineTarget::monitor(std::string_view command) {
    const std::size_t space = command.find(' ');
    const std::string_view verb = command.substr(0, space);
    const std::string_view arg = space == std::string_view::npos ? std::string_view() : command.substr(space + 1);
    if (verb == "frames") return run_frames(arg);
    if (verb == "timing") return set_timing(arg);
    if (verb == "fidelity" && arg.empty()) return fidelity();
    return std::nullopt;
}

std::string MachineTarget::monitor_help() const {
    return "  frames N            run on until N more frames are captured (then gdb's `maintenance flush "
           "register-cache`)\n"
           "  fidelity            how exactly the capture has read the camera's bytes so far\n"
           "  timing [best|typical|worst]   the bound of the manual's cycle ranges, or set it from now on\n"
           "registers change under reset and frames N: make gdb flushes gdb's cache after every monitor command\n";
}

std::string MachineTarget::run_frames(std::string_view count) {
    unsigned n = 0;
    const auto [p, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
    // The whole argument must be a number: "3x" leaves characters over, and "-1" does not parse as
    // unsigned.
    if (count.empty() || ec != std::errc() || p != count.data() + count.size() || n == 0 || n > 1'000'000)
        return "frames: give the number of frames to run, 1 to 1000000 (monitor frames 3)\n";
    if (!hooks_.frames) return "frames: this target counts no frames\n";
    if (ended_ || pending_end_) return "frames: the run has reached its end; continue ends it\n";
    // The goal is an absolute count: after 5 frames, "frames 3" runs to frame 8.
    const unsigned from = hooks_.frames(), to = from + n;
    const gdb::StopReason s = run_until_stop(gdb::ResumeMode::Continue, to);
    if (hooks_.observe) hooks_.observe(true);
    const std::string where = fmt::format("{:.6f} s simulated, pc 0x{:08x}", m_.sim_time_s(), m_.cpu().pc());
    if (s.ends_session) {
        // gdb does not see a stop from a monitor command, so the end is kept for the next resume
        // to report.
        pending_end_ = s;
        return fmt::format("frames: {}; the run has reached its end at frame {} ({}): continue ends it\n",
                           s.message, hooks_.frames(), where);
    }
    // Decided by the count, because reaching the goal and a Ctrl-C both come back as Interrupted.
    if (hooks_.frames() >= to) return fmt::format("frames: ran to frame {} ({} more); {}\n", hooks_.frames(), n, where);
    const char* why = s.kind == gdb::StopKind::Interrupted ? "interrupted"
                      : s.kind == gdb::StopKind::Trap      ? "the firmware has settled: no more frames come"
                                                           : "stopped";
    // The subtraction cannot wrap, as the count is below the goal here: stopped at frame 6 on the
    // way to 8, it is 2 short.
    return fmt::format("frames: {} at frame {}, {} short of {}; {}\n", why, hooks_.frames(), to - hooks_.frames(), to,
                       where);
}

std::string MachineTarget::set_timing(std::string_view bound) {
    const core::Bound bounds[] = {core::Bound::Best, core::Bound::Typical, core::Bound::Worst};
    // Without an argument this only reports and changes nothing.
    if (bound.empty())
        return fmt::format("timing: {} bound; peripheral transfers wait {} cycle(s)\n", core::bound_name(m_.cpu().timing()),
                           m_.cpu().peripheral_wait());
    for (core::Bound b : bounds) {
        if (bound != core::bound_name(b)) continue;
        m_.cpu().set_timing(b);
        // Called even when the chosen bound is the one already in force.
        if (hooks_.timing_changed) hooks_.timing_changed(b);
        return fmt::format("timing: {} bound from {:.6f} s simulated on; peripheral transfers wait {} cycle(s); the "
                           "run's summary notes the change\n",
                           core::bound_name(b), m_.sim_time_s(), m_.cpu().peripheral_wait());
    }
    // Echoes at most 40 characters of what was typed.
    return fmt::format("timing: '{}' is not best, typical or worst\n", bound.substr(0, 40));
}

std::string MachineTarget::fidelity() const {
    Board& board = m_.board();
    if (!board.camera()) return "fidelity: no camera on the board\n";
    const camera::Fidelity f = board.fidelity();
    std::string out = fmt::format("capture fidelity so far: {} (bytes once {}, twice or more {}, missed {}; {} "
                                  "reads, {} in blanking)\n",
                                  f.frames.empty() ? "no frame read" : f.exact() ? "exact" : "NOT exact", f.once,
                                  f.multiple, f.missed, f.total_reads, f.stray_reads);
    // Only the last three frames are listed: of 10, those at index 7, 8 and 9; with fewer than
    // three, all of them.
    const std::size_t shown = std::min<std::size_t>(f.frames.size(), 3);
    for (std::size_t i = f.frames.size() - shown; i < f.frames.size(); ++i) {
        const camera::FrameFidelity& fr = f.frames[i];
        out += fmt::format("  camera frame {}{}: once {}, twice or more {}, missed {}\n", fr.frame,
                           fr.complete ? "" : " (being sent)", fr.once, fr.multiple, fr.missed);
    }
    return out;
}

}  // namespace sim
