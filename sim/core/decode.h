// What the decoder tells the rest of the core about an instruction beyond
// its Decoded entry: the properties of the encoding row that took it (for
// the loop classifier in settle.cpp) and the loop executors it installs.
#pragma once

#include <cstdint>

#include "core.h"

namespace sim::core {

// Properties of an encoding row.
enum : std::uint16_t {
    kItNoFlags = 1 << 0,  // 16-bit: sets flags outside an IT block only (set_flags outside, base inside)
    kPure = 1 << 1,       // no store, no side effect, no PC write: may stand in a poll loop
    kLoadOff = 1 << 2,    // pure load, address Rn + imm
    kLoadReg = 1 << 3,    // pure load, address Rn + (Rm << shift)
    kLoadLit = 1 << 4,    // pure load, address imm
    kBranchRel = 1 << 5,  // direct branch: imm = target, cond = condition (14: always)
    kSubsImm = 1 << 6,    // SUB Rd, Rn, #imm (delay-loop candidate, if it sets flags)
    kNoWrite = 1 << 7,    // writes no general-purpose register: no load or store waits for its result
    kRegOffset = 1 << 8,  // a single load or store addressed by Rn + Rm: Rm is an address register too
    kShiftForms = 1 << 9, // data processing by an immediate shift: an executor per shift type (table.cpp)
};

// Decodes the instruction at addr without touching any cache: the row
// index, -1 for UNDEFINED, -2 when its second halfword cannot be fetched.
// Costs come from the given column of the cycle table; with `neighbours`,
// the timing flags that depend on the instructions around it are found too.
int decode_raw(const Bus& bus, std::uint32_t addr, Decoded& d, const CycleTable& ct, bool neighbours = true);
std::uint16_t row_props(int row);  // 0 for a negative row

// Facts about a decoded entry that the loop classifier asks for.
bool sets_flags(const Decoded& d);           // outside an IT block
bool is_compare_and_branch(const Decoded& d);  // CBZ / CBNZ
bool is_cbnz(const Decoded& d);
// ADD or SUB of a constant to a register itself: true, and in `step` what
// it adds (modulo 2^32).
bool constant_step(const Decoded& d, std::uint32_t& step);

// Executors of the loop shapes (settle.cpp's run-time side).
// ChainCbz/ChainCbnz/ChainBcond: the branch of a look of a chain, by the
// branch's kind.
enum class LoopExec : std::uint8_t { SelfBranch, PollBranch, DelayBranch, ChainCbz, ChainCbnz, ChainBcond };
Exec loop_executor(LoopExec kind);

}  // namespace sim::core
