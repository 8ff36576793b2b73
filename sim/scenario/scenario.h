// Scenarios: a run described in a TOML file, `tessmere-sim run ELF
// --scenario FILE.toml`. Its keys are the names of the command-line
// options without their dashes, with the same values:
//
//   # scenarios/bars-then-checker.toml
//   scene = ["pattern:bars", { scene = "pattern:checker", frames = 2 }]
//   mode = "timed"
//   timing = "worst"
//   peripheral-wait = 2
//   frames = 3
//   max-time = "1s"
//   camera-timing = { clocks_per_byte = 20 }
//   fault = [{ fault = "line-ready=low@2:10", until = "400ms" }]
//   out-png = "out/bars-%03d.png"
//
// scene: one scene (a picture, a raw stream, a folder, pattern:NAME), or a
//   list of them shown in turn, one per frame read; an entry may be a table
//   { scene = ..., frames = N } to show it for N frames.
// fault: one description or a list; an entry may be a table { fault = ...,
//   until = TIME, transfer = N }, whose other keys are that fault's own
//   options.
// camera-timing: "name=value,..." or a table of fields.
// max-time: seconds, or a time with its unit ("250ms").
// Flags (no-camera, no-skip, quiet, ...) are true or false; frames,
// peripheral-wait and the ports (gdb, serve) whole numbers; the rest
// text. The keys are the option table's (sim/runner/option_table.h), so
// every run option is one.
//
// Relative paths of inputs (scene, scene-raw) are taken from the
// scenario's folder, so a scenario and its pictures travel together;
// outputs are relative to the working folder, as on the command line.
// An option given on the command line replaces the scenario's key of the
// same name (--fault replaces the scenario's list of faults).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "sim/runner/runner.h"

namespace sim::scenario {

// Tells whether the command line gave an option, by its name without
// dashes ("frames", "out-png"); those keys of the scenario are left alone.
using Given = std::function<bool(std::string_view option)>;

// Fills `options` from the scenario at `path` (faults and camera timing
// as their descriptions, as the command line gives them; options.scenario
// names the file). Bad input (a missing file,
// a TOML error, an unknown key, a value of the wrong kind, a scene or a
// fault that does not load) is an InputError "FILE:LINE:COLUMN: problem";
// `options` is then left as it was.
void apply(const std::string& path, RunOptions& options, const Given& given = {});

// The keys a scenario may hold, comma-separated (for --help).
std::string keys();

}  // namespace sim::scenario
