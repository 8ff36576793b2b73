// Fault injection on the simulated board. Every fault is a setting of the
// BoardConfig (the board builds its devices from it), so a harness may set
// the fields itself:
//
//   sim::BoardConfig b;
//   b.camera_faults.push_back(sim::camera::StuckFault::byte_ready_at(1, 10, 100, false));
//   b.camera_i2c.stretches.push_back({.byte = 0, .ticks = sim::kNever});
//
// or name it as the command line does (`tessmere-sim run --fault FAULT`):
//
//   camera-absent                no camera on the board
//   no-camera-clock              the camera clock's pad is not connected to the camera
//   pll-never-locks              the PLL never reports its lock
//   i2c-refuse-address           the camera does not acknowledge its address
//   i2c-refuse-byte=K            ... nor data byte K (1 = the register byte)
//   scl-low=B:TIME               the camera holds SCL low at byte B (0 = the
//                                address byte) for TIME, or `forever`
//   frame-start=LEVEL@F          frame-start stuck from the blanking before frame F
//   byte-ready=LEVEL@F:L:K       byte-ready stuck from sample K of line L of frame F
//   line-ready=LEVEL@F:L         line-ready stuck after line L of frame F (L = 93:
//                                after the last line)
//
// LEVEL is high or low. Options follow after commas: `until=TIME` (a stuck
// input lets go at that simulated time), `transfer=N` (an I2C fault applies
// to transfer N only, counted from 0). TIME is a number with s, ms, us or
// ns. Faults add up: several refusals or stretches, each on every transfer
// or on its own, several stuck inputs (from a later point, a later fault
// takes over). Two that would take the same place with different effects
// (SCL held at one byte of one transfer for two times, an input stuck high
// and low from one point) are refused, the message naming both. Camera timing: `--camera-timing clocks_per_byte=2,strobe_half_clocks=1`
// (fields of camera::Timing).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "sim/board/board.h"
#include "sim/common/clock.h"

namespace sim::faults {

// A malformed fault or timing description; the message names it.
struct Error : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Adds the fault that `desc` names to `board`.
void apply(BoardConfig& board, std::string_view desc);
// Sets fields of the camera timing from "name=value,name=value".
void apply_timing(camera::Timing& timing, std::string_view desc);
// "2ms", "0.5s", "750us", "100ns"; "forever" gives kNever.
Ticks parse_duration(std::string_view text);

// The grammar above, for --help.
const char* grammar();

}  // namespace sim::faults
