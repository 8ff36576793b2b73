// A GTKWave save file (.gtkw) for a VCD: which file to open and which of
// its signals to show, in named groups, so that `gtkwave run.vcd run.gtkw`
// opens on a laid-out view instead of an empty one.
//
// A trace is a signal of the dump, or a bus that GTKWave puts together
// from 1-bit signals (most significant first) and shows in hex; so a bus
// needs no vector in the VCD, which libsigrok 0.5 could not read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "atomic_file.h"  // Error
#include "vcd.h"          // Timescale

namespace sim::output {

struct GtkwTrace {
    std::string name;                  // a signal of the dump, or the bus's name
    std::vector<std::string> members;  // empty: a signal; else a bus of these
};

struct GtkwGroup {
    std::string name;  // shown as the group's heading
    std::vector<GtkwTrace> traces;
};

// The save file's text. vcd_file is written as given (GTKWave also finds it
// beside the save file); scope is the VCD's $scope module name; the view
// opens at `timestart`, counted as gtkw_time() gives it (a windowed dump
// starts at its window, not at 0).
std::string gtkw_text(const std::string& vcd_file, const std::string& scope, const std::vector<GtkwGroup>& groups,
                      std::uint64_t timestart = 0);
// Written atomically; throws Error.
void write_gtkw(const std::string& path, const std::string& vcd_file, const std::string& scope,
                const std::vector<GtkwGroup>& groups, std::uint64_t timestart = 0);
// A time as GTKWave counts it for a dump in `unit`: in the unit's SI
// prefix (a "10 ns" dump counts in ns), rounded as the dump rounds it.
std::uint64_t gtkw_time(Ticks t, Timescale unit);
// "out/run.vcd" -> "out/run.gtkw"; a name without ".vcd" gets ".gtkw" added.
std::string gtkw_path_for(const std::string& vcd_path);

}  // namespace sim::output
