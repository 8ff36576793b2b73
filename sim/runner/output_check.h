// Every output of a command checked before anything runs or is written:
// alone (a name that can be written, see output::resolve_output), against
// every input, and against every other output. Names are compared by what
// they stand for, not by how they are spelt: a name that exists by the
// file it reaches (device and inode, through any symbolic link), a name
// that does not exist yet by its normalised path (the links of its folders,
// and a dangling link of its own, followed). An output that would replace
// an input, or two outputs that would write one file, are refused.
//
// A numbered output (a %d in its name) stands for the name of each frame
// it will write, frames 1 to `last`: each of those names that exists
// already (a read-only file, a folder, an input, another output) is found
// by listing the output's folder once, so an open-ended count costs what
// one frame costs.
#pragma once

#include <limits>
#include <string>
#include <vector>

namespace sim {

struct NamedInput {
    std::string what;  // "the firmware", "the scenario"
    std::string path;  // a folder stands for every file in it
};

struct NamedOutput {
    std::string option;  // "--json"
    std::string path;    // "-" is standard output
    std::string part;    // what of the option's output this is ("its GTKWave save file"), or ""
    bool numbered = false;  // path is a pattern: frames 1..last
    unsigned long last = 0;
};

// Every frame of a run whose count is open (a debugger decides).
inline constexpr unsigned long kOpenEnded = std::numeric_limits<unsigned long>::max();

// Throws InputError: "--json: s.toml: is the scenario (s.toml); an output
// never replaces an input", "--out-raw and --json name the same file: x",
// "--out-png (frame 2): f-2.png: is read-only; not replaced".
void check_outputs_against_inputs(const std::vector<NamedInput>& inputs, const std::vector<NamedOutput>& outputs);

}  // namespace sim
