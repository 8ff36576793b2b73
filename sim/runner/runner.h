// One run of the firmware on the simulated board, as `tessmere-sim run`
// does it: load the image and the scene, run from reset until enough
// frames are captured, the time limit passes or the firmware settles, and
// write what was asked for (frames, summary, waveform). The command line
// only parses options into RunOptions; tests and benchmarks call run()
// directly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/board/board.h"
#include "sim/core/cycles.h"

namespace sim {

struct RunOptions {
    std::string firmware;                       // the ELF
    std::string scene = "pattern:testcard";     // a picture, a raw stream or pattern:NAME
    std::string scene_raw;                      // a raw stream (taken as it stands)
    camera::Mode mode = camera::Mode::Timed;
    unsigned frames = 1;                        // stop after this many captures
    double max_time_s = 10.0;                   // simulated seconds
    bool skip = true;                           // skip ahead over provable waits
    core::Bound timing = core::Bound::Typical;  // the end of the manual's cycle ranges taken
    std::optional<std::uint16_t> gdb_port;      // serve gdb instead of running freely
    // Serve the live view on 127.0.0.1:PORT (0 picks one); after the run the
    // page stays up with the final state until SIGINT or SIGTERM.
    std::optional<std::uint16_t> serve_port;
    bool serve_linger = true;  // false: close the view when the run ends (benchmarks)

    // Outputs; "" = none. out_png may hold a %d pattern: one file per frame.
    std::string out_png, out_pgm, out_raw, json;
    std::string vcd, vcd_pins, vcd_window;
    std::string vcd_max_size;  // "" = 1G; the waveform stops at this size
    std::string vcd_timescale;  // --vcd-timescale: "" = the coarsest exact unit, else 1 ns
    bool vcd_bus = false;       // --vcd-bus: PD[7:0] also as a VCD vector
    bool quiet = false;
    bool i2c_log = false;  // print each transfer as it ends
    bool preview = false;  // print the frame in the terminal
    // Flag firmware writes outside its own RAM (frame and line buffers, the
    // driverlib word, the stack, the run-time's data) and a stack deeper
    // than its 256 bytes: summary key "memory_watch".
    bool watch_memory = true;

    // The board and its faults; scene and mode above fill board.scene and
    // board.camera_mode.
    BoardConfig board;
};

// Problems with the user's input: a missing or malformed file, a bad
// option. The command line prints the message and exits with status 2.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct RunResult {
    std::string stop_reason;  // "frames", "time-limit", "settled", "lockup", "exited", "halted"
    std::string stop_detail;  // one line for people
    unsigned frames = 0;
    std::uint64_t cycles = 0;
    double sim_time_s = 0;
    std::vector<std::uint8_t> frame;  // Camera_Picture at the end
    nlohmann::json summary;
};

// Throws InputError for bad input; writes nothing half-done.
RunResult run(const RunOptions& options, std::ostream& out);

}  // namespace sim
