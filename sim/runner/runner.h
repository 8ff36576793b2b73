// One run of the firmware on the simulated board, as `tessmere-sim run`
// does it, in three parts: the plan (plan.h: options and inputs checked),
// the session (session.h: the machine, its watchers and the loop, giving a
// record of the run) and the renderers (render.h: the summary, the terminal
// report, the frame files). The command line only parses options into
// RunOptions; tests and benchmarks call run() directly.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/common/input_error.h"
#include "sim/runner/options.h"

namespace sim {

struct RunResult {
    std::string stop_reason;  // "frames", "time-limit", "settled", "lockup", "exited", "debugger", "interrupted", ...
    std::string stop_detail;  // one line for people
    int exit_code = 0;        // what the command line exits with
    std::string failure;      // why exit_code is 1 or more, one line for people ("" for 0)
    unsigned frames = 0;
    std::uint64_t cycles = 0;
    std::uint64_t skipped_cycles = 0;  // of cycles, jumped over by skipping ahead (for benchmarks)
    double sim_time_s = 0;
    std::vector<std::uint8_t> frame;  // the frame buffer at the end (empty for an image without one)
    nlohmann::json summary;
};

// Throws InputError for bad input, before anything runs or is written.
RunResult run(const RunOptions& options, std::ostream& out);

}  // namespace sim
