// What a run is asked to do, as `tessmere-sim run` takes it: one field per
// command-line option, under the option's name (`--max-time` is max_time).
// A plain struct, so that the command line, the tests, the benchmarks and
// the Python bindings fill it the same way; make_plan() checks it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/cpu.h"
#include "sim/core/cycles.h"

namespace sim {

enum class GdbDetach : std::uint8_t { RunOn, End };  // in the order of --gdb-detach's choices

struct RunOptions {
    std::string firmware;                    // the ELF
    std::string scene = "pattern:testcard";  // a picture, a raw stream or pattern:NAME
    std::optional<std::string> scene_raw;    // a raw stream (taken as it stands)
    camera::Mode mode = camera::Mode::Timed;
    // Stop after this many captures (not given: 1). A run that ends before
    // them fails, unless a time limit that was given ended it.
    std::optional<unsigned> frames;
    // "exact,frames": what the run must reach, else it exits 1 and says why
    // (exact: the capture took every byte once; frames: all the frames
    // asked for were captured, whatever stopped the run).
    std::optional<std::string> expect;
    // Simulated seconds; not given: 10, or a second per frame asked for
    // when that is more.
    std::optional<double> max_time;
    bool skip = true;                   // skip ahead over provable waits (`--no-skip` clears it)
    core::Bound timing = core::Bound::Typical;  // the end of the manual's cycle ranges taken
    // Wait cycles of each peripheral transfer (0 to core::kMaxPeripheralWait),
    // under any bound; not given: the bound's own (0, or 1 under worst).
    std::optional<unsigned> peripheral_wait;
    Cpu::Engine engine = Cpu::kDefaultEngine;  // interp or jit (same answers)
    std::optional<std::uint16_t> gdb;   // serve gdb on 127.0.0.1:PORT (0: any free port)
    bool gdb_keep = false;              // serve the next gdb after one detaches
    // After gdb detaches: the target runs on to the run's limits, as a
    // board does, or the run ends there.
    GdbDetach gdb_detach = GdbDetach::RunOn;
    // Serve the live view on 127.0.0.1:PORT (--serve; 0 picks one); after the
    // run the page stays up with the final state until SIGINT or SIGTERM.
    std::optional<std::uint16_t> serve_port;
    bool serve_linger = true;  // false: close the view when the run ends (benchmarks)
    // Pace the run to this many times real time (--realtime[=X]; 0: never).
    // Not given: real time while a page of the live view is open, else unpaced.
    std::optional<double> realtime;

    // The files a scenario's list of scenes read (pictures, raw streams,
    // folders): inputs that no output may replace.
    std::vector<std::string> scene_files;

    // Outputs; not given = none. The frame outputs may hold a %d pattern:
    // one file per frame.
    std::optional<std::string> out_png, out_pgm, out_raw, json;
    std::optional<std::string> vcd, vcd_pins, vcd_window;
    std::optional<std::string> vcd_max_size;   // the waveform stops at this size ("1G" when not given)
    std::optional<std::string> vcd_timescale;  // the coarsest exact unit, else 1 ns, when not given
    bool vcd_bus = false;                      // PD[7:0] also as a VCD vector
    // "insn,mmio,exc,i2c[,FILE]": what to trace, and where (the output when no file).
    std::optional<std::string> trace, trace_window;
    std::optional<std::string> trace_max_size;  // the trace stops at this size ("1G" when not given)
    bool quiet = false;
    bool i2c_log = false;  // print each transfer as it ends
    bool preview = false;  // print the frame in the terminal
    bool color = true;     // colours in the terminal (off for NO_COLOR or a non-terminal)
    // Check the firmware's writes against the RAM it owns and its stack's
    // depth (summary key "memory_watch"); `--no-memory-watch` clears it.
    bool watch_memory = true;

    // The scenario file the other fields were filled from (`--scenario`),
    // for the summary; scenario::apply() reads it.
    std::optional<std::string> scenario;

    // Fault descriptions and camera timing, as `--fault` and `--camera-timing` take them.
    std::vector<std::string> fault;
    std::string camera_timing;

    // The board; the plan puts the scene, the mode, the faults and the
    // camera timing into it.
    BoardConfig board;
};

// The wait cycles of a peripheral transfer that a run with these options uses.
inline unsigned peripheral_wait_of(const RunOptions& o) {
    return o.peripheral_wait.value_or(core::cycle_table(o.timing).peripheral_wait);
}

}  // namespace sim
