// Cycle costs of the Cortex-M3, after the instruction timing and the
// load/store timing notes of its technical reference manual. This is the one
// place where they are written down: the encoding table names a Cost class
// per encoding, decoding takes its base cost from kCycleTable, and the
// executors add only the run-time parts listed in the rules below, each
// figure from kCycleTable (the settle passes that skip loops sum the same
// entries). A block builder can sum the same figures at decode time: every
// rule depends only on the instruction, its neighbours in memory, whether it
// was reached by falling through, and (at run time) its operands and
// addresses.
//
// Where each rule is applied: the refill P by refill_cycles (here) through
// refill_at (core.h), for every branch and the decoder alike; the address
// stall found by neighbour_timing (table.cpp, from the rows' kNoWrite and
// kRegOffset properties) and applied by address_stall (executors.h);
// pipelining by pipeline (executors.h).
//
// The manual gives some costs as ranges. Each range has a best and a worst
// value, and a typical one (the model's own choice inside the range); a run
// picks one column for all of them (Bound, `tessmere-sim run --timing`), so
// that a claim such as "the capture is exact" can be checked at both ends.
//
// Base cost per class (cycles):
//
//   Alu          1   data processing, moves, shifts, extends, bit fields,
//                    CLZ/RBIT/REV, SSAT/USAT, hints, CLREX, SVC, BKPT,
//                    WFI/WFE (before sleeping), an instruction skipped by
//                    its IT condition
//   System    1..2   MRS, MSR, CPSID/CPSIE (typical: 1)
//   Barrier      1   DMB, DSB, ISB: 1+B, B added at run time (below)
//   It       0..1   IT: folds (0) onto a 16-bit instruction before it that
//                    it follows by falling through, under the best bound only
//   Mul          1   MUL
//   Mla          2   MLA, MLS
//   LongMul   3..5   UMULL, SMULL (typical: 3 + one per operand whose
//                    magnitude needs more than 16 bits)
//   LongMac   4..7   UMLAL, SMLAL (typical: 4 + one per such operand, + one
//                    when the 64-bit accumulator needs more than 32 bits)
//   Div      2..12   SDIV, UDIV (typical: 2 + significant bits of the
//                    quotient / 4, capped at 12; 2 for a divide by zero)
//   Load         2   LDR/LDRB/LDRH/LDRSB/LDRSH (any addressing mode), LDREX*
//   StoreImm     1   STR/STRB/STRH with an immediate offset, no writeback
//                    (the store buffer takes the data phase)
//   Store        2   every other single store, STREX*
//   Dual         3   LDRD/STRD (the two words pipeline together)
//   Multiple   1+N   LDM/STM/PUSH/POP, N registers
//   Branch       1   B, B<cond>, BL, BX, BLX, CBZ/CBNZ: +P when taken
//                    (B and BL are always taken: 1+P)
//   Table        3   TBB/TBH: load 2 + add 1, then a blocking refill (below)
//
// Run-time rules (the row of kCycleTable that holds each figure in brackets):
//
//   P, the pipeline refill of a taken branch or other write of PC, 1..3 by
//     the alignment and width of the target [refill]. Typical: 1, or 2 when
//     the target is a 32-bit instruction on an address that is not
//     word-aligned (its second halfword needs another fetch).
//   LDR pc,[...] is blocking: 2 for the load and 3 for the refill, at least 5
//     [ldr_pc_refill]; TBB/TBH: 3 + 3, at least 6 [table_refill]. POP/LDM
//     with PC: 1+N+P; ADD pc / MOV pc: 1+P.
//   Barriers, 1+B: B of ISB is a pipeline refill, P of the instruction
//     after it [refill]; B of DMB and DSB is the draining of the write
//     buffer, 0 at best and typical, at worst one buffered store's data
//     phase [barrier_drain] (the manual gives only the minimum, 0).
//   Pipelining of single loads and stores (Load and Store classes, LDREX
//     and STREX included; StoreImm is 1 already; Dual and Multiple never
//     pipeline with their neighbours): a load or a store directly behind a
//     single *load* costs one less [pipelined], unless its address
//     registers include the register that load wrote (its destination, or
//     its base when it updated it). STREX counts as a load here (the
//     manual: it "is treated more like an LDR"), its status register as
//     the one it wrote. Nothing is pipelined behind any other store.
//   Address dependency: any load or store (single, LDRD/STRD, LDM/STM,
//     PUSH/POP with SP as their base, TBB/TBH, LDR pc, LDREX/STREX) whose
//     address registers include the result of the data-processing
//     instruction directly before it (reached by falling through) stalls
//     one cycle [address_stall]: there is no forwarding path.
//   LDR Rx,[pc,#imm] may contend with the fetch unit for a cycle
//     [literal_contention].
//   An unaligned access (single loads and stores): a halfword on an odd
//     address or a word on an address that is 2 mod 4 adds 1, a word on an
//     odd address adds 2 [unaligned_half, unaligned_byte]. A store may hide
//     some of it behind the write buffer: 0 at best, at worst all of it,
//     typical one cycle [unaligned_store_half, unaligned_store_byte].
//   A transfer to a peripheral (0x40000000-0x5FFFFFFF, bit-band alias
//     included) may wait on the bus [peripheral_wait]. The manual leaves
//     this to the chip; the column is each bound's default: none under best
//     and typical, one wait cycle per transfer under worst (the APB
//     bridge's setup phase), the model's own assumption. This family's
//     successor documents APB GPIO changing every two clocks, so a run may
//     set its own wait, 0 to kMaxPeripheralWait, under any bound
//     (Core::set_peripheral_wait): the wait is the chip's, the bound the
//     core's ranges, and a claim is checked at each wait under both bounds.
//   Exception entry 12 (after the instruction that raised it or at the
//     boundary where it is taken) [entry]; exception return 12, added to the
//     cost of the returning instruction without its P [exit]. A return with
//     an exception pending that may preempt the context it would return to
//     tail-chains instead: 6 cycles from the return to the next handler, no
//     unstacking or stacking [tail_chain].
//   Late arrival: an exception of higher priority that pends during the
//     stacking of an entry takes the entry over (same 12 cycles, its vector
//     is fetched); one that pends during a tail-chain takes the tail-chain
//     over (same 6 cycles); the first one stays pending and tail-chains
//     after it. One that pends during the 12 unstacking cycles of a return
//     and may preempt the context returned to ends the unstacking where it
//     is and is tail-chained: its handler starts 6 cycles after it pends.
//   Interruptible instructions: an exception that pends during an LDM, STM,
//     PUSH or POP and preempts is taken at once; the transfers whose data
//     phase came before it are done, and the next register's number is
//     kept in the ICI bits of the stacked xPSR. The return continues the
//     instruction from that register: [restart] cycles, 1..2, plus one per
//     register left (and P when PC is loaded). An exception during a
//     divide abandons it; the return runs it again from the start.
//   WFI/WFE sleep: the counter runs on to the cycle where the waking
//     interrupt is raised.
//
// Data phase: the k-th bus transfer of an instruction (k = 0, 1, ...) is made
// at the instruction's start cycle + 1 + k, plus the wait cycles of its
// earlier transfers; devices are given that cycle and its time. A pipelined load
// or store makes its transfer at its start cycle (its address phase
// overlapped the previous transfer), so back-to-back transfers are one cycle
// apart. Exception stacking transfers use the cycle the entry starts + 1 + k.
#pragma once

#include <cstdint>

namespace sim::core {

enum class Cost : std::uint8_t { Alu, System, Barrier, It, Mul, Mla, LongMul, LongMac, Div, Load, StoreImm, Store, Dual, Multiple, Branch, Table };

// Which end of every ranged cost a run takes.
enum class Bound : std::uint8_t { Best, Typical, Worst };
inline constexpr const char* bound_name(Bound b) {
    return b == Bound::Best ? "best" : b == Bound::Worst ? "worst" : "typical";
}

// One column of the manual's figures. Ranged rows differ between the columns;
// fixed rows are the same in all three.
struct CycleTable {
    // Base cost per Cost class (Multiple: 1, plus N at decode time).
    std::uint8_t alu, system, barrier, it, mul, mla, load, store_imm, store, dual, multiple, branch, table;
    // Ranged multiplies and divides: the fixed value of the bound, or 0 for
    // the operand-dependent rule (typical).
    std::uint8_t long_mul, long_mac, div;
    // Refill P: the fixed value, or 0 for the alignment rule (typical).
    std::uint8_t refill;
    std::uint8_t ldr_pc_refill, table_refill;
    std::uint8_t pipelined;  // cycles saved by a pipelined load or store
    std::uint8_t address_stall;
    std::uint8_t literal_contention;
    std::uint8_t unaligned_half, unaligned_byte;
    std::uint8_t peripheral_wait;
    std::uint8_t entry, exit, tail_chain;
    std::uint8_t barrier_drain;  // B of DMB and DSB
    std::uint8_t unaligned_store_half, unaligned_store_byte;
    std::uint8_t restart;        // a continued LDM/STM's cost before its remaining registers
};

//                                alu sys bar it mul mla ld stI st dual mult br tbl lmul lmac div  P  ldrpc tbP pipe stall lit ua1 ua2 wait entry exit tail drain us1 us2 rst
inline constexpr CycleTable kCycleTable[3] = {
    /* best    */ {1, 1, 1, 0, 1, 2, 2, 1, 2, 3, 1, 1, 3, 3, 4, 2, 1, 3, 3, 1, 1, 0, 1, 2, 0, 12, 12, 6, 0, 0, 0, 1},
    /* typical */ {1, 1, 1, 1, 1, 2, 2, 1, 2, 3, 1, 1, 3, 0, 0, 0, 0, 3, 3, 1, 1, 0, 1, 2, 0, 12, 12, 6, 0, 1, 1, 1},
    /* worst   */ {1, 2, 1, 1, 1, 2, 2, 1, 2, 3, 1, 1, 3, 5, 7, 12, 3, 3, 3, 1, 1, 1, 1, 2, 1, 12, 12, 6, 1, 1, 2, 2},
};
inline constexpr const CycleTable& cycle_table(Bound b) { return kCycleTable[unsigned(b)]; }

// The first halfword of a 32-bit Thumb instruction (bits 15:11 0b11101,
// 0b11110 or 0b11111); any other halfword is a 16-bit instruction.
inline constexpr bool is_wide_thumb(std::uint16_t first_halfword) { return (first_halfword >> 11) >= 0x1D; }

// P, the refill of a branch to `target`, whose first halfword is `h`.
inline constexpr unsigned refill_cycles(const CycleTable& t, std::uint32_t target, std::uint16_t h) {
    if (t.refill) return t.refill;
    return (target & 2) && is_wide_thumb(h) ? 2 : 1;
}

// The peripheral window, whose transfers may wait on the bus, and the most
// wait cycles a run may set for each of its transfers.
inline constexpr unsigned kMaxPeripheralWait = 8;
inline constexpr bool is_peripheral(std::uint32_t addr) { return addr - 0x40000000u < 0x20000000u; }

// The lower ends of the operand-dependent ranges: the typical bound's base,
// to which the executors add the operands' extra cycles.
inline constexpr std::uint8_t kLongMulMinCycles = 3, kLongMacMinCycles = 4, kDivMinCycles = 2;
inline constexpr unsigned kDivMaxCycles = 12;

inline constexpr std::uint8_t base_cycles(const CycleTable& t, Cost c, unsigned nregs = 0) {
    switch (c) {
    case Cost::Alu: return t.alu;
    case Cost::System: return t.system;
    case Cost::Barrier: return t.barrier;
    case Cost::It: return t.it;
    case Cost::Mul: return t.mul;
    case Cost::Mla: return t.mla;
    case Cost::LongMul: return t.long_mul ? t.long_mul : kLongMulMinCycles;
    case Cost::LongMac: return t.long_mac ? t.long_mac : kLongMacMinCycles;
    case Cost::Div: return t.div ? t.div : kDivMinCycles;
    case Cost::Load: return t.load;
    case Cost::StoreImm: return t.store_imm;
    case Cost::Store: return t.store;
    case Cost::Dual: return t.dual;
    case Cost::Multiple: return std::uint8_t(t.multiple + nregs);
    case Cost::Branch: return t.branch;
    case Cost::Table: return t.table;
    }
    return t.alu;
}

// Typical extra cycles of a long multiply: one per operand above 16 bits.
inline constexpr unsigned long_mul_extra(std::uint32_t a, std::uint32_t b, bool is_signed) {
    auto big = [is_signed](std::uint32_t x) {
        if (is_signed && std::int32_t(x) < 0) x = 0u - x;
        return x > 0xFFFFu ? 1u : 0u;
    };
    return big(a) + big(b);
}
// Typical extra cycles of a long multiply-accumulate: as a long multiply,
// and one more when the accumulator (hi:lo) needs more than 32 bits.
inline constexpr unsigned long_mac_extra(std::uint32_t a, std::uint32_t b, std::uint32_t hi, std::uint32_t lo, bool is_signed) {
    bool wide = is_signed ? hi != (std::int32_t(lo) < 0 ? 0xFFFFFFFFu : 0u) : hi != 0;
    return long_mul_extra(a, b, is_signed) + (wide ? 1u : 0u);
}

// Typical extra cycles of a divide beyond its base (kDivMinCycles).
inline constexpr unsigned div_extra(std::uint32_t quotient_magnitude) {
    unsigned bits = quotient_magnitude ? 32u - unsigned(__builtin_clz(quotient_magnitude)) : 0u;
    unsigned c = kDivMinCycles + bits / 4;
    return (c > kDivMaxCycles ? kDivMaxCycles : c) - kDivMinCycles;
}

// Extra cycles of an unaligned single load or store of `size` bytes at `addr`.
inline constexpr unsigned unaligned_extra(const CycleTable& t, std::uint32_t addr, unsigned size, bool store) {
    if (size == 1 || !(addr & (size - 1))) return 0;
    if (size == 4 && (addr & 1)) return store ? t.unaligned_store_byte : t.unaligned_byte;
    return store ? t.unaligned_store_half : t.unaligned_half;
}

}  // namespace sim::core
