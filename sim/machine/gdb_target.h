// The GDB server's view of a Machine: gdb's register numbers, memory,
// breakpoints and watchpoints mapped onto the core.
#pragma once

#include <functional>

#include "sim/gdb/target.h"
#include "sim/machine/machine.h"

namespace sim {

class MachineTarget final : public gdb::Target {
public:
    // on_stop sees every stop of the core while gdb runs or steps it; true
    // means "run on" (the owner handled it: a slice's end, a frame's end),
    // and gdb never hears of it.
    using StopHook = std::function<bool(StopReason)>;
    explicit MachineTarget(Machine& machine, StopHook on_stop = nullptr) : m_(machine), on_stop_(std::move(on_stop)) {}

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

    bool killed() const { return killed_; }

    // Called between slices of a continue (stopped = false) and once the
    // target has stopped for gdb (stopped = true), e.g. to show the run.
    void observe(std::function<void(bool stopped)> observer) { observer_ = std::move(observer); }

private:
    gdb::StopReason run_until_stop(gdb::ResumeMode mode);
    std::function<void(bool)> observer_;
    gdb::StopReason translate(StopReason why);
    Machine& m_;
    StopHook on_stop_;
    bool killed_ = false;
};

}  // namespace sim
