// Cycle costs of the Cortex-M3, after the instruction timing of its technical
// reference manual. This is the one place where they are written down; the
// encoding table names a Cost class per encoding, the executors add only the
// run-time parts listed in the rules below.
//
// Base cost per class (cycles):
//
//   Alu          1   data processing, moves, shifts, extends, bit fields,
//                    CLZ/RBIT/REV, SSAT/USAT, MRS/MSR, CPS, IT, hints,
//                    barriers, CLREX, SVC, BKPT, WFI/WFE (before sleeping),
//                    an instruction skipped by its IT condition
//   Mul          1   MUL
//   Mla          2   MLA, MLS
//   LongMul      3   UMULL, SMULL, UMLAL, SMLAL: 3 + one per operand whose
//                    magnitude needs more than 16 bits (3..5)
//   Div          2   SDIV, UDIV: 2 + (significant bits of the quotient) / 4,
//                    capped at 12 (2..10 in practice); 2 for a divide by zero
//   Load         2   LDR/LDRB/LDRH/LDRSB/LDRSH (any addressing mode), LDREX*
//   StoreImm     1   STR/STRB/STRH with an immediate offset (no writeback)
//   Store        2   every other single store, STREX*
//   Dual         3   LDRD/STRD (1 + N, N = 2)
//   Multiple   1+N   LDM/STM/PUSH/POP, N registers
//   Branch       1   B, B<cond>, BL, BX, BLX, CBZ/CBNZ: +P when taken
//                    (B and BL are always taken: 1+P)
//   Table        2   TBB/TBH: 2+P
//
// Run-time rules:
//
//   P (pipeline refill) = 1, or 2 when the branch target is a 32-bit
//     instruction on an address that is not word-aligned (its second halfword
//     needs another fetch).
//   Pipelining: a single load or store (the Load and Store classes, not
//     StoreImm, Dual or Multiple) that directly follows a single load or store
//     costs one cycle less, unless its address registers include the register
//     that the previous instruction loaded.
//   A load of PC (LDR pc, POP {..pc}, LDM {..pc}) adds P; so does any other
//     write of PC (ADD pc / MOV pc: 1+P).
//   Exception entry 12 (after the instruction that raised it or at the
//     boundary where it is taken); exception return 12, added to the cost of
//     the returning instruction without its P.
//   WFI/WFE sleep: the counter runs on to the cycle where the waking
//     interrupt is raised.
//
// Data phase: the k-th bus transfer of an instruction (k = 0, 1, ...) is made
// at the instruction's start cycle + 1 + k; devices see Clock::now() of that
// cycle. A pipelined load or store makes its transfer at its start cycle
// (its address phase overlapped the previous transfer), so back-to-back
// transfers are one cycle apart. Exception stacking transfers use the cycle
// the entry starts + 1 + k.
#pragma once

#include <cstdint>

namespace sim::core {

enum class Cost : std::uint8_t { Alu, Mul, Mla, LongMul, Div, Load, StoreImm, Store, Dual, Multiple, Branch, Table };

inline constexpr std::uint8_t base_cycles(Cost c, unsigned nregs = 0) {
    switch (c) {
    case Cost::Alu: return 1;
    case Cost::Mul: return 1;
    case Cost::Mla: return 2;
    case Cost::LongMul: return 3;
    case Cost::Div: return 2;
    case Cost::Load: return 2;
    case Cost::StoreImm: return 1;
    case Cost::Store: return 2;
    case Cost::Dual: return 3;
    case Cost::Multiple: return std::uint8_t(1 + nregs);
    case Cost::Branch: return 1;
    case Cost::Table: return 2;
    }
    return 1;
}

inline constexpr unsigned kExceptionEntryCycles = 12;
inline constexpr unsigned kExceptionReturnCycles = 12;
inline constexpr unsigned kDivMaxCycles = 12;

// Extra cycles of a long multiply: one per operand above 16 bits.
inline constexpr unsigned long_mul_extra(std::uint32_t a, std::uint32_t b, bool is_signed) {
    auto big = [is_signed](std::uint32_t x) {
        if (is_signed && std::int32_t(x) < 0) x = 0u - x;
        return x > 0xFFFFu ? 1u : 0u;
    };
    return big(a) + big(b);
}

// Extra cycles of a divide beyond its base 2.
inline constexpr unsigned div_extra(std::uint32_t quotient_magnitude) {
    unsigned bits = quotient_magnitude ? 32u - unsigned(__builtin_clz(quotient_magnitude)) : 0u;
    unsigned c = 2 + bits / 4;
    return (c > kDivMaxCycles ? kDivMaxCycles : c) - 2;
}

}  // namespace sim::core
