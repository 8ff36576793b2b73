// The session of a run: the machine built from the plan, the watchers on
// it (memory watch, waveform, frame ends), and the loop that runs it, freely
// or under gdb. It produces a record of the run, which the renderers turn
// into the summary, the report and the files.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/bus/bus.h"
#include "sim/runner/plan.h"
#include "sim/view/view_server.h"

namespace sim {

// The waveform as written.
struct VcdRecord {
    std::string timescale;  // "10 ns"
    bool exact = false;     // every edge exact in that unit
    std::uint64_t changes = 0;
    std::uint64_t max_bytes = 0;  // --vcd-max-size
    std::optional<Ticks> cut_at;  // when the size limit stopped it
    std::string save_file;        // the GTKWave file beside it; none beside a device, a FIFO or "-"
};

// What the memory watch saw.
struct WatchRecord {
    std::string watching;  // "symbols" or "sections": how the image's own RAM was found
    std::uint64_t stray_writes = 0;
    std::optional<Access> first;
    std::string first_function;
    bool stack_overflow = false;
    std::uint32_t stack_high_water = 0, stack_size = 0;
    std::optional<std::uint32_t> lowest_sp;
};

// The trace as written.
struct TraceRecord {
    std::vector<std::string> categories;
    std::string file;  // "": the output
    std::uint64_t lines = 0;
    std::uint64_t max_bytes = 0;  // --trace-max-size
    std::optional<Ticks> cut_at;  // when the size limit stopped it
};

struct RunRecord {
    std::string stop_reason;  // "frames", "time-limit", "settled", "lockup", "exited", "debugger", "interrupted", ...
    std::string stop_detail;  // one line for people
    int exit_code = 0;        // of the command line
    std::optional<int> exit_status;  // the firmware's, when it exited by semihosting
    unsigned frames = 0;
    std::uint64_t cycles = 0, instructions = 0;
    std::uint64_t skipped_cycles = 0;  // jumped over by skipping ahead (part of cycles)
    Ticks end = 0;
    std::uint32_t pc = 0;
    std::string pc_function;
    unsigned exception = 0, primask = 0;
    std::uint32_t stack_high_water = 0;
    std::optional<std::vector<std::uint8_t>> frame;  // the frame buffer at the end

    std::optional<WatchRecord> watch;  // none: the watch was off

    bool camera_present = false;
    camera::Fidelity fidelity;
    std::vector<signal::I2cTransfer> i2c;
    std::vector<signal::Span> pb0_clock;
    std::vector<camera::RegisterWrite> camera_writes;
    std::vector<Parameter> parameters;
    std::vector<periph::Report> device_reports;
    std::vector<std::string> bus_reports;
    std::optional<VcdRecord> vcd;  // with its GTKWave save file beside it
    std::optional<TraceRecord> trace;
    std::optional<view::Snapshot> view_end;  // with a live view: its state at the end
    std::vector<std::string> written;  // numbered frames written as they ended (the waveform is --vcd)
    // --expect: each expectation the run did not meet, and why.
    struct Unmet {
        std::string name, reason;
    };
    std::vector<Unmet> unmet;
    std::vector<std::string> notes;    // what happened to the run's settings on the way (monitor timing)
};

// Runs the plan. Progress and transfers (--i2c-log) go to `out`, the gdb
// server's address to standard error (also with --quiet); throws only for what no plan can foresee (an output that fails to
// be written).
// With a live view, the session publishes what it runs to it, and the
// record's view_end holds the last snapshot (for the runner to add the summary).
RunRecord run_session(const RunPlan& plan, std::ostream& out, view::Server* live = nullptr);

// From a signal handler: stop the running session at the next instruction
// boundary (stop_reason "interrupted", exit code 128 + signal). A signal
// that comes while the plan is made stops the session as it starts.
void interrupt_session(int signal) noexcept;
// The signal that interrupted the session (or came after it), 0 if none.
int session_signal() noexcept;

// From the start of a process's first session on: the run makes outputs,
// and a signal must stop it through interrupt_session() to keep them.
// Before, a signal handler may end the process at once: nothing is written.
bool session_begun() noexcept;

// Forgets a signal of an earlier run (run() calls it first).
void clear_interrupt() noexcept;

}  // namespace sim
