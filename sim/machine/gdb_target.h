// The GDB server's view of a Machine: gdb's register numbers, memory,
// breakpoints and watchpoints mapped onto the core, and the monitor
// commands of a board simulator (timing, fidelity, frames N).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "sim/gdb/target.h"
#include "sim/machine/machine.h"

namespace sim {

class MachineTarget final : public gdb::Target {
public:
    // What the owner makes of a stop of the core while gdb runs or steps it.
    enum class Verdict : std::uint8_t {
        RunOn,   // handled (a slice's end, a frame's end): gdb never hears of it
        Report,  // the target's own answer (a breakpoint, a step; a settled core waits for Ctrl-C)
        EndRun,  // the run has reached its end: gdb is told, then the session ends
    };
    struct Hooks {
        std::function<Verdict(StopReason)> on_stop;
        // Cycles the core may run before the run's limit (a time limit).
        std::function<std::uint64_t()> cycles_left;
        // Frames captured so far, for `monitor frames N`.
        std::function<unsigned()> frames;
        // Why the run ends, for gdb's console, and the status it ends with.
        std::function<std::string()> end_message;
        std::function<int()> end_status;
        // `monitor timing`: the bound changed (for the run's record).
        std::function<void(core::Bound)> timing_changed;
        // `monitor reset`: why not now ("" when it may), and that it happened.
        std::function<std::string()> reset_refused;
        std::function<void()> on_reset;
        // Called between slices of a continue (stopped = false) and once the
        // target has stopped for gdb (stopped = true), e.g. to show the run.
        std::function<void(bool stopped)> observe;
    };
    explicit MachineTarget(Machine& machine, Hooks hooks = {}) : m_(machine), hooks_(std::move(hooks)) {}

    bool read_register(unsigned regno, std::uint32_t& value) override;
    bool write_register(unsigned regno, std::uint32_t value) override;
    bool read_memory(std::uint32_t addr, std::uint8_t* out, std::size_t len) override;
    bool write_memory(std::uint32_t addr, const std::uint8_t* data, std::size_t len) override;
    gdb::StopReason resume(gdb::ResumeMode mode) override;
    bool set_breakpoint(gdb::BreakKind kind, std::uint32_t addr, std::uint32_t length) override;
    bool clear_breakpoint(gdb::BreakKind kind, std::uint32_t addr, std::uint32_t length) override;
    bool set_watchpoint(gdb::WatchKind kind, std::uint32_t addr, std::uint32_t length) override;
    bool clear_watchpoint(gdb::WatchKind kind, std::uint32_t addr, std::uint32_t length) override;
    void kill() override { killed_ = true; }
    void detach() override {}
    bool reset() override;
    std::string reset_refusal() const override;
    std::optional<std::string> monitor(std::string_view command) override;
    std::string monitor_help() const override;

    bool killed() const { return killed_; }
    // The run reached its end under gdb (the stop told to gdb, or pending).
    bool ended() const { return ended_; }

private:
    // Continue or step until a stop gdb hears of; with `frames_to`, a
    // continue also stops once that many frames are captured.
    gdb::StopReason run_until_stop(gdb::ResumeMode mode, std::optional<unsigned> frames_to = std::nullopt);
    gdb::StopReason translate(StopReason why);
    gdb::StopReason end_of_run();
    Verdict verdict(StopReason why) { return hooks_.on_stop ? hooks_.on_stop(why) : Verdict::Report; }
    std::string run_frames(std::string_view count);
    std::string set_timing(std::string_view bound);
    std::string fidelity() const;

    Machine& m_;
    Hooks hooks_;
    bool killed_ = false;
    bool ended_ = false;
    // The end of the run, reached by a monitor command: the next resume
    // reports it.
    std::optional<gdb::StopReason> pending_end_;
};

}  // namespace sim
