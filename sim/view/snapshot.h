// The live view's snapshot of a machine: what the page shows, read off the
// board and the core at one moment. Kept apart from the server so that the
// server knows nothing of the machine and the runner only decides when.
#pragma once

#include <string>

#include "sim/machine/machine.h"
#include "sim/view/view_server.h"

namespace sim::view {

struct RunState {
    std::string state = "running";  // "running", "stopped", "ended"
    unsigned frames = 0;
    std::string stop_reason, stop_detail;
    std::string summary_json;  // the run summary, when there is one
};

// How much of the pins' recent past the page draws.
inline constexpr double kPinWindowSeconds = 2e-3;

Snapshot make_snapshot(Machine& m, const RunState& run);

}  // namespace sim::view
