// What the translator needs to know of an executor: which of the simple
// forms it is (the operation, the operand source, the flags; the load or
// store size and addressing; the branch kind). The encoding table
// (table.cpp) answers, since only it sees the executors themselves; an
// executor that is none of these forms is called as it is.
#pragma once

#include <cstdint>

#include "../core.h"

namespace sim::core::jit {

// It: an IT instruction whose block the translator takes whole (never from
// the table: the translator decides it).
enum class Kind : std::uint8_t { None, Nop, Dp, Movw, Movt, Ext, Mul, Mla, Mls, Load, Store, B, Bcond, Cbz, Cbnz, It };
// The same values as the executors' own enums (table.cpp checks).
enum class Op : std::uint8_t { AND, BIC, ORR, ORN, EOR, MOV, MVN, TST, TEQ, ADD, ADC, SUB, SBC, RSB, CMP, CMN };
enum class Src : std::uint8_t { Imm, Reg, ImmShift, RegShift, ImmLsl, ImmLsr, ImmAsr };
enum class Am : std::uint8_t { Off, Pre, Post, Reg, Lit };
enum class Sz : std::uint8_t { W, H, SH, B, SB };

struct Form {
    Kind kind = Kind::None;
    Op op = Op::AND;
    Src src = Src::Imm;
    bool set_flags = false;
    Sz sz = Sz::W;  // Load, Store; Ext: H, SH, B or SB
    Am am = Am::Off;
    std::uint8_t cond = 14;  // Bcond: 0..13 from the executor, 0xFF: from Decoded::cond
};

Form form_of(Exec fn);

}  // namespace sim::core::jit
