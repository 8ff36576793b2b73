// The plan of a run: the options checked and every input read before
// anything runs or is written. make_plan() is the one place where a bad
// option or input becomes an InputError: the image is loaded, the scene
// read, the faults parsed, and each output checked (its folder exists and
// is writable, no two outputs name one file, none is an input: see
// output_check.h; a numbered name is a valid pattern).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/common/clock.h"
#include "sim/common/input_error.h"
#include "sim/elf/elf_image.h"
#include "sim/machine/firmware_profile.h"
#include "sim/output/frame_output.h"
#include "sim/output/vcd.h"
#include "sim/runner/options.h"
#include "sim/trace/trace.h"

namespace sim {

struct RunPlan {
    RunOptions options;
    BoardConfig board;  // with the scene, mode, faults and camera timing
    elf::Image image;
    FirmwareProfile profile;
    std::string scene_name;            // as the summary gives it
    unsigned frames = 1;               // captures to stop after
    bool frames_asked = false;         // --frames given (the default time limit grows with it)
    std::vector<std::string> expect;   // --expect, checked: "exact", "frames"
    Ticks time_limit = 0;
    double time_limit_s = 0;
    // --out-png, --out-pgm and --out-raw with a %d in the name: one file per frame.
    struct FrameFiles {
        std::string option, pattern;
        output::FrameFormat format;
    };
    std::vector<FrameFiles> numbered;
    std::optional<output::VcdOptions> vcd;
    std::optional<trace::Options> trace;
    std::optional<std::string> watch_off;  // why the memory watch is off, when it is
};

RunPlan make_plan(const RunOptions& options);

}  // namespace sim
