// The Thumb-2 (ARMv7-M) encoding table and the decoder that reads it.
//
// Decoding is data: kTable below has one row per encoding, in the bit order
// of the architecture manual and grouped as it groups them (16-bit first,
// then 32-bit). A row is: name, bit pattern, operand extractor
// (operands.h), executors by variant (executors.h), cycle class
// (cycles.h), properties, and its overlap group. The first row whose
// pattern matches and whose extractor accepts the operands wins; rows that
// overlap on purpose share an overlap group (the earlier row has priority),
// and a test checks that no other pair of rows overlaps. Whatever no row
// takes is UNDEFINED (a UsageFault), which covers the DSP and
// floating-point encodings the Cortex-M3 lacks (the coprocessor space
// raises NOCP as on silicon).
//
// Each instruction is decoded once into its cache entry (Decoded); the run
// loop calls the executor through the entry's pointer. Backward branches in
// flash are handed to the loop classifier (settle.cpp).
#include <array>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "decode.h"
#include "jit/forms.h"
#include "operands.h"

namespace sim::core {

namespace {

// One encoding. Rows of the same overlap group may match the same bits on
// purpose (a special case carved out of a general encoding, a hint space);
// among them the earlier row has priority. Rows of different groups, or
// without one, never overlap (a test checks both).
struct Row {
    // Returned by encoding_name() and printed when a pattern is malformed. Matching never looks at
    // it, so renaming a row changes no decoding.
    const char* name;
    // One character per instruction bit, highest bit first. Only 0 and 1 are fixed; any other
    // letter is an operand bit that the mask leaves free. Spaces and | are separators and count
    // for nothing.
    const char* pattern;
    // Gets the raw bits and the pc, fills the operands into a Decoded and returns the variant.
    // Returning a variant for which exec has no executor is how a row turns an instruction down
    // after its bits have matched.
    Extract extract;
    Executors exec;
    // Gives more than the cycles: transfers(), data_processing() and is_it() sort instructions by
    // this class, so moving a row to another class also changes the stall and IT handling.
    Cost cost;
    // TableInit adds kShiftForms to this at startup, which is one reason kTable cannot be const.
    // The other flags are written by hand in the rows.
    std::uint16_t props;
    // Not read when decoding; priority comes from row order alone. It is handed out by
    // encoding_table() for the overlap check.
    const char* group = nullptr;  // overlap group
    // Derived from pattern by parse_pattern() at startup, never written by hand in a row. An
    // instruction fits when (raw & mask) == match.
    std::uint32_t mask = 0, match = 0;
    // In bytes, 2 or 4, the unit of Decoded::len. It stays 0 until the pattern is parsed, and a
    // row with 0 matches no instruction.
    std::uint8_t len = 0;
};

// Both flag variants of one operation. In rows with kItNoFlags, decode_raw() takes set_flags for
// use outside an IT block and base for use inside one; in other rows the variant returned by the
// extractor chooses.
#define DP(op, src) {.base = seq<x_dp<Op::op, Src::src, false>>, .set_flags = seq<x_dp<Op::op, Src::src, true>>}
// For an instruction with a single executor. set_flags stays empty, so sets_flags() answers false
// for such a row.
#define E1(f) {.base = f}
// The to_pc entry only has to be non-null, so that the row accepts the ToPc variant. decode_raw()
// then replaces it with the executor for the actual addressing mode, so index 0 here does not mean
// that mode is used.
#define LD(sz) {.base = x_load<Sz::sz, Am::Off>, .pre = x_load<Sz::sz, Am::Pre>, .post = x_load<Sz::sz, Am::Post>, .to_pc = kLdPcByAm[0]}
// Has no to_pc entry, unlike LD: a store never writes the PC, so that variant finds no executor
// here.
#define ST(sz) {.base = x_store<Sz::sz, Am::Off>, .pre = x_store<Sz::sz, Am::Pre>, .post = x_store<Sz::sz, Am::Post>}

// The same bit as kPure. The second name only tells a reader of the table that the row is pure
// without being a load; classify_loop() and parse_look() tell loads apart by the kLoad flags.
constexpr std::uint16_t kPureAlu = kPure;

// Order matters twice: the first fitting row wins, and a row's index becomes Decoded::enc. A new
// special case has to stand before the general row it is carved from. As an example, 0x2805 has
// the top bits 00101, so it fits "CMP (immediate) T1" (mask 0xF800, match 0x2800) with n = 0 and
// an immediate of 5. Leaving out kPure keeps an instruction out of poll loops and looks, as for
// the loads that may write back their base.
Row kTable[] = {
    // ===== 16-bit: shift (immediate), add, subtract, move, compare =====
    {"LSL (immediate) T1", "000 00 iiiii mmm ddd", t_shift_imm<kLsl>, DP(MOV, ImmShift), Cost::Alu, kItNoFlags | kPureAlu},
    {"LSR (immediate) T1", "000 01 iiiii mmm ddd", t_shift_imm<kLsr>, DP(MOV, ImmShift), Cost::Alu, kItNoFlags | kPureAlu},
    {"ASR (immediate) T1", "000 10 iiiii mmm ddd", t_shift_imm<kAsr>, DP(MOV, ImmShift), Cost::Alu, kItNoFlags | kPureAlu},
    {"ADD (register) T1", "000 11 0 0 mmm nnn ddd", t_addsub_reg, DP(ADD, Reg), Cost::Alu, kItNoFlags | kPureAlu},
    {"SUB (register) T1", "000 11 0 1 mmm nnn ddd", t_addsub_reg, DP(SUB, Reg), Cost::Alu, kItNoFlags | kPureAlu},
    {"ADD (immediate) T1", "000 11 1 0 iii nnn ddd", t_addsub_imm3, DP(ADD, Imm), Cost::Alu, kItNoFlags | kPureAlu},
    {"SUB (immediate) T1", "000 11 1 1 iii nnn ddd", t_addsub_imm3, DP(SUB, Imm), Cost::Alu, kItNoFlags | kPureAlu | kSubsImm},
    {"MOV (immediate) T1", "001 00 ddd iiiiiiii", t_imm8, DP(MOV, Imm), Cost::Alu, kItNoFlags | kPureAlu},
    {"CMP (immediate) T1", "001 01 nnn iiiiiiii", t_imm8, {seq<x_dp<Op::CMP, Src::Imm, true>>}, Cost::Alu, kPureAlu | kNoWrite},
    {"ADD (immediate) T2", "001 10 ddd iiiiiiii", t_imm8, DP(ADD, Imm), Cost::Alu, kItNoFlags | kPureAlu},
    {"SUB (immediate) T2", "001 11 ddd iiiiiiii", t_imm8, DP(SUB, Imm), Cost::Alu, kItNoFlags | kPureAlu | kSubsImm},

    // ===== 16-bit: data processing =====
    {"AND (register) T1", "010000 0000 mmm ddd", t_dp, DP(AND, Reg), Cost::Alu, kItNoFlags | kPureAlu},
    {"EOR (register) T1", "010000 0001 mmm ddd", t_dp, DP(EOR, Reg), Cost::Alu, kItNoFlags | kPureAlu},
    {"LSL (register) T1", "010000 0010 mmm ddd", t_shift_reg<kLsl>, DP(MOV, RegShift), Cost::Alu, kItNoFlags | kPureAlu},
    {"LSR (register) T1", "010000 0011 mmm ddd", t_shift_reg<kLsr>, DP(MOV, RegShift), Cost::Alu, kItNoFlags | kPureAlu},
    {"ASR (register) T1", "010000 0100 mmm ddd", t_shift_reg<kAsr>, DP(MOV, RegShift), Cost::Alu, kItNoFlags | kPureAlu},
    {"ADC (register) T1", "010000 0101 mmm ddd", t_dp, DP(ADC, Reg), Cost::Alu, kItNoFlags | kPureAlu},
    {"SBC (register) T1", "010000 0110 mmm ddd", t_dp, DP(SBC, Reg), Cost::Alu, kItNoFlags | kPureAlu},
    {"ROR (register) T1", "010000 0111 mmm ddd", t_shift_reg<kRor>, DP(MOV, RegShift), Cost::Alu, kItNoFlags | kPureAlu},
    {"TST (register) T1", "010000 1000 mmm nnn", t_dp, {seq<x_dp<Op::TST, Src::Reg, true>>}, Cost::Alu, kPureAlu | kNoWrite},
    {"RSB (immediate) T1", "010000 1001 nnn ddd", t_neg, DP(RSB, Imm), Cost::Alu, kItNoFlags | kPureAlu},
    {"CMP (register) T1", "010000 1010 mmm nnn", t_dp, {seq<x_dp<Op::CMP, Src::Reg, true>>}, Cost::Alu, kPureAlu | kNoWrite},
    {"CMN (register) T1", "010000 1011 mmm nnn", t_dp, {seq<x_dp<Op::CMN, Src::Reg, true>>}, Cost::Alu, kPureAlu | kNoWrite},
    {"ORR (register) T1", "010000 1100 mmm ddd", t_dp, DP(ORR, Reg), Cost::Alu, kItNoFlags | kPureAlu},
    {"MUL T1", "010000 1101 nnn ddd", t_mul, {.base = seq<x_mul<false>>, .set_flags = seq<x_mul<true>>}, Cost::Mul, kItNoFlags | kPureAlu},
    {"BIC (register) T1", "010000 1110 mmm ddd", t_dp, DP(BIC, Reg), Cost::Alu, kItNoFlags | kPureAlu},
    {"MVN (register) T1", "010000 1111 mmm ddd", t_dp, DP(MVN, Reg), Cost::Alu, kItNoFlags | kPureAlu},

    // ===== 16-bit: special data processing, branch and exchange =====
    {"ADD (register) T2 to PC", "010001 00 1 mmmm 111", t_add_pc, E1(via<x_add_pc>), Cost::Branch, 0, "ADD to PC"},
    {"ADD (register) T2", "010001 00 D mmmm ddd", t_hi, {seq<x_dp<Op::ADD, Src::Reg, false>>}, Cost::Alu, kPureAlu, "ADD to PC"},
    {"CMP (register) T2", "010001 01 N mmmm nnn", t_cmp_hi, {seq<x_dp<Op::CMP, Src::Reg, true>>}, Cost::Alu, kPureAlu | kNoWrite},
    {"MOV (register) T1 to PC", "010001 10 1 mmmm 111", t_bx, E1(via<x_mov_pc>), Cost::Branch, 0, "MOV to PC"},
    {"MOV (register) T1", "010001 10 D mmmm ddd", t_mov_hi, {seq<x_dp<Op::MOV, Src::Reg, false>>}, Cost::Alu, kPureAlu, "MOV to PC"},
    {"BX T1", "010001 11 0 mmmm 000", t_bx, E1(x_bx), Cost::Branch, kNoWrite},
    {"BLX (register) T1", "010001 11 1 mmmm 000", t_blx, E1(via<x_blx>), Cost::Branch, 0},

    // ===== 16-bit: loads and stores =====
    {"LDR (literal) T1", "01001 ttt iiiiiiii", t_ldr_lit, {x_load<Sz::W, Am::Lit>}, Cost::Load, kPure | kLoadLit},
    {"STR (register) T1", "0101 000 mmm nnn ttt", t_ls_reg, {x_store<Sz::W, Am::Reg>}, Cost::Store, kRegOffset},
    {"STRH (register) T1", "0101 001 mmm nnn ttt", t_ls_reg, {x_store<Sz::H, Am::Reg>}, Cost::Store, kRegOffset},
    {"STRB (register) T1", "0101 010 mmm nnn ttt", t_ls_reg, {x_store<Sz::B, Am::Reg>}, Cost::Store, kRegOffset},
    {"LDRSB (register) T1", "0101 011 mmm nnn ttt", t_ls_reg, {x_load<Sz::SB, Am::Reg>}, Cost::Load, kPure | kLoadReg | kRegOffset},
    {"LDR (register) T1", "0101 100 mmm nnn ttt", t_ls_reg, {x_load<Sz::W, Am::Reg>}, Cost::Load, kPure | kLoadReg | kRegOffset},
    {"LDRH (register) T1", "0101 101 mmm nnn ttt", t_ls_reg, {x_load<Sz::H, Am::Reg>}, Cost::Load, kPure | kLoadReg | kRegOffset},
    {"LDRB (register) T1", "0101 110 mmm nnn ttt", t_ls_reg, {x_load<Sz::B, Am::Reg>}, Cost::Load, kPure | kLoadReg | kRegOffset},
    {"LDRSH (register) T1", "0101 111 mmm nnn ttt", t_ls_reg, {x_load<Sz::SH, Am::Reg>}, Cost::Load, kPure | kLoadReg | kRegOffset},
    {"STR (immediate) T1", "0110 0 iiiii nnn ttt", t_ls_imm<2>, {x_store<Sz::W, Am::Off>}, Cost::StoreImm, 0},
    {"LDR (immediate) T1", "0110 1 iiiii nnn ttt", t_ls_imm<2>, {x_load<Sz::W, Am::Off>}, Cost::Load, kPure | kLoadOff},
    {"STRB (immediate) T1", "0111 0 iiiii nnn ttt", t_ls_imm<0>, {x_store<Sz::B, Am::Off>}, Cost::StoreImm, 0},
    {"LDRB (immediate) T1", "0111 1 iiiii nnn ttt", t_ls_imm<0>, {x_load<Sz::B, Am::Off>}, Cost::Load, kPure | kLoadOff},
    {"STRH (immediate) T1", "1000 0 iiiii nnn ttt", t_ls_imm<1>, {x_store<Sz::H, Am::Off>}, Cost::StoreImm, 0},
    {"LDRH (immediate) T1", "1000 1 iiiii nnn ttt", t_ls_imm<1>, {x_load<Sz::H, Am::Off>}, Cost::Load, kPure | kLoadOff},
    {"STR (immediate) T2", "1001 0 ttt iiiiiiii", t_ls_sp, {x_store<Sz::W, Am::Off>}, Cost::StoreImm, 0},
    {"LDR (immediate) T2", "1001 1 ttt iiiiiiii", t_ls_sp, {x_load<Sz::W, Am::Off>}, Cost::Load, kPure | kLoadOff},

    // ===== 16-bit: PC- and SP-relative addresses =====
    {"ADR T1", "10100 ddd iiiiiiii", t_adr, {seq<x_dp<Op::MOV, Src::Imm, false>>}, Cost::Alu, kPureAlu},
    {"ADD (SP plus immediate) T1", "10101 ddd iiiiiiii", t_add_sp_imm8, {seq<x_dp<Op::ADD, Src::Imm, false>>}, Cost::Alu, kPureAlu},

    // ===== 16-bit: miscellaneous =====
    {"ADD (SP plus immediate) T2", "1011 0000 0 iiiiiii", t_sp_imm7, {seq<x_dp<Op::ADD, Src::Imm, false>>}, Cost::Alu, 0},
    {"SUB (SP minus immediate) T1", "1011 0000 1 iiiiiii", t_sp_imm7, {seq<x_dp<Op::SUB, Src::Imm, false>>}, Cost::Alu, 0},
    {"CBZ T1", "1011 0 0 i 1 iiiii nnn", t_cbz, E1(x_cbz<false>), Cost::Branch, kNoWrite},
    {"CBNZ T1", "1011 1 0 i 1 iiiii nnn", t_cbz, E1(x_cbz<true>), Cost::Branch, kNoWrite},
    {"SXTH T1", "1011 0010 00 mmm ddd", t_ext, {seq<x_ext<true, 16>>}, Cost::Alu, kPureAlu},
    {"SXTB T1", "1011 0010 01 mmm ddd", t_ext, {seq<x_ext<true, 8>>}, Cost::Alu, kPureAlu},
    {"UXTH T1", "1011 0010 10 mmm ddd", t_ext, {seq<x_ext<false, 16>>}, Cost::Alu, kPureAlu},
    {"UXTB T1", "1011 0010 11 mmm ddd", t_ext, {seq<x_ext<false, 8>>}, Cost::Alu, kPureAlu},
    {"PUSH T1", "1011 010 M rrrrrrrr", t_push, {via<x_stm<true, true>>}, Cost::Multiple, 0},
    {"CPS T1", "1011 0110 011 m 0 0 I F", t_cps, E1(via<x_cps>), Cost::System, kNoWrite},
    {"REV T1", "1011 1010 00 mmm ddd", t_rev, E1(seq<x_rev>), Cost::Alu, kPureAlu},
    {"REV16 T1", "1011 1010 01 mmm ddd", t_rev, E1(seq<x_rev16>), Cost::Alu, kPureAlu},
    {"REVSH T1", "1011 1010 11 mmm ddd", t_rev, E1(seq<x_revsh>), Cost::Alu, kPureAlu},
    {"POP T1", "1011 110 P rrrrrrrr", t_pop, {via<x_ldm<true, false>>}, Cost::Multiple, 0},
    {"BKPT T1", "1011 1110 iiiiiiii", t_imm8_only, E1(via<x_bkpt>), Cost::Alu, kNoWrite},
    {"NOP T1", "1011 1111 0000 0000", t_none, E1(seq<x_nop>), Cost::Alu, kPureAlu | kNoWrite, "hints in IT T1"},
    {"YIELD T1", "1011 1111 0001 0000", t_none, E1(seq<x_nop>), Cost::Alu, kPureAlu | kNoWrite, "hints in IT T1"},
    {"WFE T1", "1011 1111 0010 0000", t_none, E1(seq<x_wfe>), Cost::Alu, kNoWrite, "hints in IT T1"},
    {"WFI T1", "1011 1111 0011 0000", t_none, E1(seq<x_wfi>), Cost::Alu, kNoWrite, "hints in IT T1"},
    {"SEV T1", "1011 1111 0100 0000", t_none, E1(seq<x_sev>), Cost::Alu, kNoWrite, "hints in IT T1"},
    {"hint (unallocated) T1", "1011 1111 oooo 0000", t_none, E1(seq<x_nop>), Cost::Alu, kPureAlu | kNoWrite, "hints in IT T1"},
    {"IT T1", "1011 1111 cccc mmmm", t_it, E1(x_it), Cost::It, kNoWrite, "hints in IT T1"},

    // ===== 16-bit: multiple loads and stores, branches, supervisor call =====
    {"STM T1", "11000 nnn rrrrrrrr", t_stm, {via<x_stm<true, false>>}, Cost::Multiple, 0},
    {"LDM T1", "11001 nnn rrrrrrrr", t_ldm, {.base = via<x_ldm<false, false>>, .writeback = via<x_ldm<true, false>>}, Cost::Multiple, 0},
    {"UDF T1", "1101 1110 iiiiiiii", t_none, E1(via<x_undef>), Cost::Alu, kNoWrite, "UDF and SVC in B T1"},
    {"SVC T1", "1101 1111 iiiiiiii", t_imm8_only, E1(via<x_svc>), Cost::Alu, kNoWrite, "UDF and SVC in B T1"},
    {"B T1", "1101 cccc iiiiiiii", t_bcond, E1(x_bcond), Cost::Branch, kBranchRel | kNoWrite, "UDF and SVC in B T1"},
    {"B T2", "11100 iiiiiiiiiii", t_b, E1(x_b), Cost::Branch, kBranchRel | kNoWrite},

    // ===== 32-bit: load/store multiple =====
    {"STM T2", "1110 1000 10 W 0 nnnn | 0 M 0 rrrrrrrrrrrrr", w_stm, {.base = via<x_stm<false, false>>, .writeback = via<x_stm<true, false>>}, Cost::Multiple, 0},
    {"LDM T2", "1110 1000 10 W 1 nnnn | P M 0 rrrrrrrrrrrrr", w_ldm, {.base = via<x_ldm<false, false>>, .writeback = via<x_ldm<true, false>>}, Cost::Multiple, 0},
    {"STMDB T1", "1110 1001 00 W 0 nnnn | 0 M 0 rrrrrrrrrrrrr", w_stm, {.base = via<x_stm<false, true>>, .writeback = via<x_stm<true, true>>}, Cost::Multiple, 0},
    {"LDMDB T1", "1110 1001 00 W 1 nnnn | P M 0 rrrrrrrrrrrrr", w_ldm, {.base = via<x_ldm<false, true>>, .writeback = via<x_ldm<true, true>>}, Cost::Multiple, 0},

    // ===== 32-bit: load/store dual or exclusive, table branch =====
    {"STREX T1", "1110 1000 0100 nnnn | tttt dddd iiiiiiii", w_strex, {via<x_strex<Sz::W>>}, Cost::Store, 0},
    {"LDREX T1", "1110 1000 0101 nnnn | tttt 1111 iiiiiiii", w_ldrex, {via<x_ldrex<Sz::W>>}, Cost::Load, 0},
    {"STRD (immediate) T1 post", "1110 100 0 U 1 1 0 nnnn | tttt TTTT iiiiiiii", w_dual, {.post = via<x_dual<Am::Post, false>>}, Cost::Dual, 0},
    {"LDRD (immediate) T1 post", "1110 100 0 U 1 1 1 nnnn | tttt TTTT iiiiiiii", w_dual, {.post = via<x_dual<Am::Post, true>>}, Cost::Dual, 0},
    {"STRD (immediate) T1", "1110 100 1 U 1 W 0 nnnn | tttt TTTT iiiiiiii", w_dual, {.base = via<x_dual<Am::Off, false>>, .pre = via<x_dual<Am::Pre, false>>}, Cost::Dual, 0},
    {"LDRD (immediate) T1", "1110 100 1 U 1 W 1 nnnn | tttt TTTT iiiiiiii", w_dual, {.base = via<x_dual<Am::Off, true>>, .pre = via<x_dual<Am::Pre, true>>, .literal = via<x_dual<Am::Lit, true>>}, Cost::Dual, 0},
    {"STREXB T1", "1110 1000 1100 nnnn | tttt 1111 0100 dddd", w_strex_bh, {via<x_strex<Sz::B>>}, Cost::Store, 0},
    {"STREXH T1", "1110 1000 1100 nnnn | tttt 1111 0101 dddd", w_strex_bh, {via<x_strex<Sz::H>>}, Cost::Store, 0},
    {"TBB T1", "1110 1000 1101 nnnn | 1111 0000 0000 mmmm", w_tb, E1(via<x_tb<false>>), Cost::Table, kNoWrite},
    {"TBH T1", "1110 1000 1101 nnnn | 1111 0000 0001 mmmm", w_tb, E1(via<x_tb<true>>), Cost::Table, kNoWrite},
    {"LDREXB T1", "1110 1000 1101 nnnn | tttt 1111 0100 1111", w_ldrex_bh, {via<x_ldrex<Sz::B>>}, Cost::Load, 0},
    {"LDREXH T1", "1110 1000 1101 nnnn | tttt 1111 0101 1111", w_ldrex_bh, {via<x_ldrex<Sz::H>>}, Cost::Load, 0},

    // ===== 32-bit: data processing (shifted register) =====
    {"TST (register) T2", "1110 101 0000 1 nnnn | 0 iii 1111 ii tt mmmm", w_dp_reg_cmp, {.set_flags = seq<x_dp<Op::TST, Src::ImmShift, true>>}, Cost::Alu, kPureAlu | kNoWrite, "TST (register)"},
    {"AND (register) T2", "1110 101 0000 S nnnn | 0 iii dddd ii tt mmmm", w_dp_reg, DP(AND, ImmShift), Cost::Alu, kPureAlu, "TST (register)"},
    {"BIC (register) T2", "1110 101 0001 S nnnn | 0 iii dddd ii tt mmmm", w_dp_reg, DP(BIC, ImmShift), Cost::Alu, kPureAlu},
    {"MOV (register, shifted) T3", "1110 101 0010 S 1111 | 0 iii dddd ii tt mmmm", w_dp_reg_mov, DP(MOV, ImmShift), Cost::Alu, kPureAlu, "MOV (register, shifted)"},
    {"ORR (register) T2", "1110 101 0010 S nnnn | 0 iii dddd ii tt mmmm", w_dp_reg, DP(ORR, ImmShift), Cost::Alu, kPureAlu, "MOV (register, shifted)"},
    {"MVN (register) T2", "1110 101 0011 S 1111 | 0 iii dddd ii tt mmmm", w_dp_reg_mov, DP(MVN, ImmShift), Cost::Alu, kPureAlu, "MVN (register)"},
    {"ORN (register) T1", "1110 101 0011 S nnnn | 0 iii dddd ii tt mmmm", w_dp_reg, DP(ORN, ImmShift), Cost::Alu, kPureAlu, "MVN (register)"},
    {"TEQ (register) T1", "1110 101 0100 1 nnnn | 0 iii 1111 ii tt mmmm", w_dp_reg_cmp, {.set_flags = seq<x_dp<Op::TEQ, Src::ImmShift, true>>}, Cost::Alu, kPureAlu | kNoWrite, "TEQ (register)"},
    {"EOR (register) T2", "1110 101 0100 S nnnn | 0 iii dddd ii tt mmmm", w_dp_reg, DP(EOR, ImmShift), Cost::Alu, kPureAlu, "TEQ (register)"},
    {"CMN (register) T2", "1110 101 1000 1 nnnn | 0 iii 1111 ii tt mmmm", w_dp_reg_cmp, {.set_flags = seq<x_dp<Op::CMN, Src::ImmShift, true>>}, Cost::Alu, kPureAlu | kNoWrite, "CMN (register)"},
    {"ADD (register) T3", "1110 101 1000 S nnnn | 0 iii dddd ii tt mmmm", w_dp_reg, DP(ADD, ImmShift), Cost::Alu, kPureAlu, "CMN (register)"},
    {"ADC (register) T2", "1110 101 1010 S nnnn | 0 iii dddd ii tt mmmm", w_dp_reg, DP(ADC, ImmShift), Cost::Alu, kPureAlu},
    {"SBC (register) T2", "1110 101 1011 S nnnn | 0 iii dddd ii tt mmmm", w_dp_reg, DP(SBC, ImmShift), Cost::Alu, kPureAlu},
    {"CMP (register) T3", "1110 101 1101 1 nnnn | 0 iii 1111 ii tt mmmm", w_dp_reg_cmp, {.set_flags = seq<x_dp<Op::CMP, Src::ImmShift, true>>}, Cost::Alu, kPureAlu | kNoWrite, "CMP (register)"},
    {"SUB (register) T2", "1110 101 1101 S nnnn | 0 iii dddd ii tt mmmm", w_dp_reg, DP(SUB, ImmShift), Cost::Alu, kPureAlu, "CMP (register)"},
    {"RSB (register) T1", "1110 101 1110 S nnnn | 0 iii dddd ii tt mmmm", w_dp_reg, DP(RSB, ImmShift), Cost::Alu, kPureAlu},

    // ===== 32-bit: coprocessor space (no coprocessors on the M3) =====
    {"coprocessor (T1)", "1110 11xx xxxx xxxx | xxxx xxxx xxxx xxxx", t_none, E1(via<x_nocp>), Cost::Alu, kNoWrite},
    {"coprocessor (T2)", "1111 11xx xxxx xxxx | xxxx xxxx xxxx xxxx", t_none, E1(via<x_nocp>), Cost::Alu, kNoWrite},

    // ===== 32-bit: data processing (modified immediate) =====
    {"TST (immediate) T1", "11110 i 0 0000 1 nnnn | 0 iii 1111 iiiiiiii", w_dp_imm_cmp, {.set_flags = seq<x_dp<Op::TST, Src::Imm, true>>}, Cost::Alu, kPureAlu | kNoWrite, "TST (immediate)"},
    {"AND (immediate) T1", "11110 i 0 0000 S nnnn | 0 iii dddd iiiiiiii", w_dp_imm, DP(AND, Imm), Cost::Alu, kPureAlu, "TST (immediate)"},
    {"BIC (immediate) T1", "11110 i 0 0001 S nnnn | 0 iii dddd iiiiiiii", w_dp_imm, DP(BIC, Imm), Cost::Alu, kPureAlu},
    {"MOV (immediate) T2", "11110 i 0 0010 S 1111 | 0 iii dddd iiiiiiii", w_dp_imm_mov, DP(MOV, Imm), Cost::Alu, kPureAlu, "MOV (immediate)"},
    {"ORR (immediate) T1", "11110 i 0 0010 S nnnn | 0 iii dddd iiiiiiii", w_dp_imm, DP(ORR, Imm), Cost::Alu, kPureAlu, "MOV (immediate)"},
    {"MVN (immediate) T1", "11110 i 0 0011 S 1111 | 0 iii dddd iiiiiiii", w_dp_imm_mov, DP(MVN, Imm), Cost::Alu, kPureAlu, "MVN (immediate)"},
    {"ORN (immediate) T1", "11110 i 0 0011 S nnnn | 0 iii dddd iiiiiiii", w_dp_imm, DP(ORN, Imm), Cost::Alu, kPureAlu, "MVN (immediate)"},
    {"TEQ (immediate) T1", "11110 i 0 0100 1 nnnn | 0 iii 1111 iiiiiiii", w_dp_imm_cmp, {.set_flags = seq<x_dp<Op::TEQ, Src::Imm, true>>}, Cost::Alu, kPureAlu | kNoWrite, "TEQ (immediate)"},
    {"EOR (immediate) T1", "11110 i 0 0100 S nnnn | 0 iii dddd iiiiiiii", w_dp_imm, DP(EOR, Imm), Cost::Alu, kPureAlu, "TEQ (immediate)"},
    {"CMN (immediate) T1", "11110 i 0 1000 1 nnnn | 0 iii 1111 iiiiiiii", w_dp_imm_cmp, {.set_flags = seq<x_dp<Op::CMN, Src::Imm, true>>}, Cost::Alu, kPureAlu | kNoWrite, "CMN (immediate)"},
    {"ADD (immediate) T3", "11110 i 0 1000 S nnnn | 0 iii dddd iiiiiiii", w_dp_imm, DP(ADD, Imm), Cost::Alu, kPureAlu, "CMN (immediate)"},
    {"ADC (immediate) T1", "11110 i 0 1010 S nnnn | 0 iii dddd iiiiiiii", w_dp_imm, DP(ADC, Imm), Cost::Alu, kPureAlu},
    {"SBC (immediate) T1", "11110 i 0 1011 S nnnn | 0 iii dddd iiiiiiii", w_dp_imm, DP(SBC, Imm), Cost::Alu, kPureAlu},
    {"CMP (immediate) T2", "11110 i 0 1101 1 nnnn | 0 iii 1111 iiiiiiii", w_dp_imm_cmp, {.set_flags = seq<x_dp<Op::CMP, Src::Imm, true>>}, Cost::Alu, kPureAlu | kNoWrite, "CMP (immediate)"},
    {"SUB (immediate) T3", "11110 i 0 1101 S nnnn | 0 iii dddd iiiiiiii", w_dp_imm, DP(SUB, Imm), Cost::Alu, kPureAlu | kSubsImm, "CMP (immediate)"},
    {"RSB (immediate) T2", "11110 i 0 1110 S nnnn | 0 iii dddd iiiiiiii", w_dp_imm, DP(RSB, Imm), Cost::Alu, kPureAlu},

    // ===== 32-bit: data processing (plain binary immediate) =====
    {"ADR T3", "11110 i 1 0000 0 1111 | 0 iii dddd iiiiiiii", w_adr_add, {seq<x_dp<Op::MOV, Src::Imm, false>>}, Cost::Alu, kPureAlu, "ADR T3"},
    {"ADD (immediate) T4", "11110 i 1 0000 0 nnnn | 0 iii dddd iiiiiiii", w_addw, {seq<x_dp<Op::ADD, Src::Imm, false>>}, Cost::Alu, kPureAlu, "ADR T3"},
    {"MOV (immediate) T3", "11110 i 1 0010 0 iiii | 0 iii dddd iiiiiiii", w_movw, E1(seq<x_movw>), Cost::Alu, kPureAlu},
    {"ADR T2", "11110 i 1 0101 0 1111 | 0 iii dddd iiiiiiii", w_adr_sub, {seq<x_dp<Op::MOV, Src::Imm, false>>}, Cost::Alu, kPureAlu, "ADR T2"},
    {"SUB (immediate) T4", "11110 i 1 0101 0 nnnn | 0 iii dddd iiiiiiii", w_subw, {seq<x_dp<Op::SUB, Src::Imm, false>>}, Cost::Alu, kPureAlu, "ADR T2"},
    {"MOVT T1", "11110 i 1 0110 0 iiii | 0 iii dddd iiiiiiii", w_movw, E1(seq<x_movt>), Cost::Alu, kPureAlu},
    {"SSAT T1", "11110 0 1 100 s 0 nnnn | 0 iii dddd ii 0 sssss", w_ssat, E1(seq<x_sat<true>>), Cost::Alu, 0},
    {"SBFX T1", "11110 0 1 1010 0 nnnn | 0 iii dddd ii 0 wwwww", w_bfx, E1(seq<x_bfx<true>>), Cost::Alu, kPureAlu},
    {"BFI T1", "11110 0 1 1011 0 nnnn | 0 iii dddd ii 0 mmmmm", w_bfi, E1(seq<x_bfi>), Cost::Alu, kPureAlu},
    {"USAT T1", "11110 0 1 110 s 0 nnnn | 0 iii dddd ii 0 sssss", w_usat, E1(seq<x_sat<false>>), Cost::Alu, 0},
    {"UBFX T1", "11110 0 1 1110 0 nnnn | 0 iii dddd ii 0 wwwww", w_bfx, E1(seq<x_bfx<false>>), Cost::Alu, kPureAlu},

    // ===== 32-bit: branches and miscellaneous control =====
    {"MSR T1", "11110 0 1110 0 0 nnnn | 10 0 0 mm 00 ssssssss", w_msr, E1(via<x_msr>), Cost::System, kNoWrite, "control in B T3"},
    {"NOP T2", "11110 0 1110 1 0 1111 | 10 0 0 0 000 0000 0000", t_none, E1(seq<x_nop>), Cost::Alu, kPureAlu | kNoWrite, "control in B T3"},
    {"YIELD T2", "11110 0 1110 1 0 1111 | 10 0 0 0 000 0000 0001", t_none, E1(seq<x_nop>), Cost::Alu, kPureAlu | kNoWrite, "control in B T3"},
    {"WFE T2", "11110 0 1110 1 0 1111 | 10 0 0 0 000 0000 0010", t_none, E1(seq<x_wfe>), Cost::Alu, kNoWrite, "control in B T3"},
    {"WFI T2", "11110 0 1110 1 0 1111 | 10 0 0 0 000 0000 0011", t_none, E1(seq<x_wfi>), Cost::Alu, kNoWrite, "control in B T3"},
    {"SEV T2", "11110 0 1110 1 0 1111 | 10 0 0 0 000 0000 0100", t_none, E1(seq<x_sev>), Cost::Alu, kNoWrite, "control in B T3"},
    {"hint (unallocated) T2", "11110 0 1110 1 0 1111 | 10 0 0 0 000 oooo oooo", w_hint, E1(seq<x_nop>), Cost::Alu, kPureAlu | kNoWrite, "control in B T3"},
    {"CLREX / DSB / DMB / ISB T1", "11110 0 1110 1 1 1111 | 10 0 0 1111 oooo xxxx", w_barrier, E1(seq<x_barrier>), Cost::Barrier, kNoWrite, "control in B T3"},
    {"MRS T1", "11110 0 1111 1 0 1111 | 10 0 0 dddd ssssssss", w_mrs, E1(seq<x_mrs>), Cost::System, 0, "control in B T3"},
    {"B T3", "11110 S cccc iiiiii | 10 J 0 J iiiiiiiiiii", w_bcond, E1(x_bcond), Cost::Branch, kBranchRel | kNoWrite, "control in B T3"},
    {"B T4", "11110 S iiiiiiiiii | 10 J 1 J iiiiiiiiiii", w_b, E1(x_b), Cost::Branch, kBranchRel | kNoWrite},
    {"BL T1", "11110 S iiiiiiiiii | 11 J 1 J iiiiiiiiiii", w_b, E1(x_bl), Cost::Branch, 0},

    // ===== 32-bit: store single data item =====
    {"STRB (immediate) T2", "11111 000 1000 nnnn | tttt iiiiiiiiiiii", w_st_imm12, {x_store<Sz::B, Am::Off>}, Cost::StoreImm, 0},
    {"STRBT T1", "11111 000 0000 nnnn | tttt 1110 iiiiiiii", w_ls_t, {x_store<Sz::B, Am::Off>}, Cost::StoreImm, 0, "STRBT"},
    {"STRB (immediate) T3", "11111 000 0000 nnnn | tttt 1 PUW iiiiiiii", w_st_imm8, ST(B), Cost::Store, 0, "STRBT"},
    {"STRB (register) T2", "11111 000 0000 nnnn | tttt 000000 ii mmmm", w_st_reg, {x_store<Sz::B, Am::Reg>}, Cost::Store, kRegOffset},
    {"STRH (immediate) T2", "11111 000 1010 nnnn | tttt iiiiiiiiiiii", w_st_imm12, {x_store<Sz::H, Am::Off>}, Cost::StoreImm, 0},
    {"STRHT T1", "11111 000 0010 nnnn | tttt 1110 iiiiiiii", w_ls_t, {x_store<Sz::H, Am::Off>}, Cost::StoreImm, 0, "STRHT"},
    {"STRH (immediate) T3", "11111 000 0010 nnnn | tttt 1 PUW iiiiiiii", w_st_imm8, ST(H), Cost::Store, 0, "STRHT"},
    {"STRH (register) T2", "11111 000 0010 nnnn | tttt 000000 ii mmmm", w_st_reg, {x_store<Sz::H, Am::Reg>}, Cost::Store, kRegOffset},
    {"STR (immediate) T3", "11111 000 1100 nnnn | tttt iiiiiiiiiiii", w_st_imm12, {x_store<Sz::W, Am::Off>}, Cost::StoreImm, 0},
    {"STRT T1", "11111 000 0100 nnnn | tttt 1110 iiiiiiii", w_ls_t, {x_store<Sz::W, Am::Off>}, Cost::StoreImm, 0, "STRT"},
    {"STR (immediate) T4", "11111 000 0100 nnnn | tttt 1 PUW iiiiiiii", w_st_imm8, ST(W), Cost::Store, 0, "STRT"},
    {"STR (register) T2", "11111 000 0100 nnnn | tttt 000000 ii mmmm", w_st_reg, {x_store<Sz::W, Am::Reg>}, Cost::Store, kRegOffset},

    // ===== 32-bit: load byte, load halfword, memory hints =====
    {"PLD / PLI", "11111 00 x x 001 nnnn | 1111 xxxxxxxxxxxx", w_mem_hint, E1(seq<x_nop>), Cost::Alu, kPureAlu | kNoWrite, "byte loads and hints"},
    {"LDRB (literal) T1", "11111 000 U 001 1111 | tttt iiiiiiiiiiii", w_ld_lit_narrow, {x_load<Sz::B, Am::Lit>}, Cost::Load, kPure | kLoadLit, "byte loads and hints"},
    {"LDRB (immediate) T2", "11111 000 1 001 nnnn | tttt iiiiiiiiiiii", w_ls_imm12, {x_load<Sz::B, Am::Off>}, Cost::Load, kPure | kLoadOff, "byte loads and hints"},
    {"LDRBT T1", "11111 000 0 001 nnnn | tttt 1110 iiiiiiii", w_ls_t, {x_load<Sz::B, Am::Off>}, Cost::Load, 0, "byte loads and hints"},
    {"LDRB (immediate) T3", "11111 000 0 001 nnnn | tttt 1 PUW iiiiiiii", w_ld_imm8_narrow, LD(B), Cost::Load, 0, "byte loads and hints"},
    {"LDRB (register) T2", "11111 000 0 001 nnnn | tttt 000000 ii mmmm", w_ls_reg, {x_load<Sz::B, Am::Reg>}, Cost::Load, kPure | kLoadReg | kRegOffset, "byte loads and hints"},
    {"LDRSB (literal) T1", "11111 001 U 001 1111 | tttt iiiiiiiiiiii", w_ld_lit_narrow, {x_load<Sz::SB, Am::Lit>}, Cost::Load, kPure | kLoadLit, "byte loads and hints"},
    {"LDRSB (immediate) T1", "11111 001 1 001 nnnn | tttt iiiiiiiiiiii", w_ls_imm12, {x_load<Sz::SB, Am::Off>}, Cost::Load, kPure | kLoadOff, "byte loads and hints"},
    {"LDRSBT T1", "11111 001 0 001 nnnn | tttt 1110 iiiiiiii", w_ls_t, {x_load<Sz::SB, Am::Off>}, Cost::Load, 0, "byte loads and hints"},
    {"LDRSB (immediate) T2", "11111 001 0 001 nnnn | tttt 1 PUW iiiiiiii", w_ld_imm8_narrow, LD(SB), Cost::Load, 0, "byte loads and hints"},
    {"LDRSB (register) T2", "11111 001 0 001 nnnn | tttt 000000 ii mmmm", w_ls_reg, {x_load<Sz::SB, Am::Reg>}, Cost::Load, kPure | kLoadReg | kRegOffset, "byte loads and hints"},
    {"memory hint (halfword)", "11111 00 x x 011 nnnn | 1111 xxxxxxxxxxxx", w_mem_hint, E1(seq<x_nop>), Cost::Alu, kPureAlu | kNoWrite, "halfword loads and hints"},
    {"LDRH (literal) T1", "11111 000 U 011 1111 | tttt iiiiiiiiiiii", w_ld_lit_narrow, {x_load<Sz::H, Am::Lit>}, Cost::Load, kPure | kLoadLit, "halfword loads and hints"},
    {"LDRH (immediate) T2", "11111 000 1 011 nnnn | tttt iiiiiiiiiiii", w_ls_imm12, {x_load<Sz::H, Am::Off>}, Cost::Load, kPure | kLoadOff, "halfword loads and hints"},
    {"LDRHT T1", "11111 000 0 011 nnnn | tttt 1110 iiiiiiii", w_ls_t, {x_load<Sz::H, Am::Off>}, Cost::Load, 0, "halfword loads and hints"},
    {"LDRH (immediate) T3", "11111 000 0 011 nnnn | tttt 1 PUW iiiiiiii", w_ld_imm8_narrow, LD(H), Cost::Load, 0, "halfword loads and hints"},
    {"LDRH (register) T2", "11111 000 0 011 nnnn | tttt 000000 ii mmmm", w_ls_reg, {x_load<Sz::H, Am::Reg>}, Cost::Load, kPure | kLoadReg | kRegOffset, "halfword loads and hints"},
    {"LDRSH (literal) T1", "11111 001 U 011 1111 | tttt iiiiiiiiiiii", w_ld_lit_narrow, {x_load<Sz::SH, Am::Lit>}, Cost::Load, kPure | kLoadLit, "halfword loads and hints"},
    {"LDRSH (immediate) T1", "11111 001 1 011 nnnn | tttt iiiiiiiiiiii", w_ls_imm12, {x_load<Sz::SH, Am::Off>}, Cost::Load, kPure | kLoadOff, "halfword loads and hints"},
    {"LDRSHT T1", "11111 001 0 011 nnnn | tttt 1110 iiiiiiii", w_ls_t, {x_load<Sz::SH, Am::Off>}, Cost::Load, 0, "halfword loads and hints"},
    {"LDRSH (immediate) T2", "11111 001 0 011 nnnn | tttt 1 PUW iiiiiiii", w_ld_imm8_narrow, LD(SH), Cost::Load, 0, "halfword loads and hints"},
    {"LDRSH (register) T2", "11111 001 0 011 nnnn | tttt 000000 ii mmmm", w_ls_reg, {x_load<Sz::SH, Am::Reg>}, Cost::Load, kPure | kLoadReg | kRegOffset, "halfword loads and hints"},

    // ===== 32-bit: load word =====
    {"LDR (literal) T2", "11111 000 U 101 1111 | tttt iiiiiiiiiiii", w_ld_lit, {.base = x_load<Sz::W, Am::Lit>, .to_pc = kLdPcByAm[0]}, Cost::Load, kPure | kLoadLit, "word loads"},
    {"LDR (immediate) T3", "11111 000 1 101 nnnn | tttt iiiiiiiiiiii", w_ls_imm12, {.base = x_load<Sz::W, Am::Off>, .to_pc = kLdPcByAm[0]}, Cost::Load, kPure | kLoadOff, "word loads"},
    {"LDRT T1", "11111 000 0 101 nnnn | tttt 1110 iiiiiiii", w_ls_t, {x_load<Sz::W, Am::Off>}, Cost::Load, 0, "word loads"},
    {"LDR (immediate) T4", "11111 000 0 101 nnnn | tttt 1 PUW iiiiiiii", w_ld_imm8, LD(W), Cost::Load, 0, "word loads"},
    {"LDR (register) T2", "11111 000 0 101 nnnn | tttt 000000 ii mmmm", w_ls_reg, {.base = x_load<Sz::W, Am::Reg>, .to_pc = kLdPcByAm[0]}, Cost::Load, kPure | kLoadReg | kRegOffset, "word loads"},

    // ===== 32-bit: data processing (register) =====
    {"LSL (register) T2", "11111 010 0 00 S nnnn | 1111 dddd 0000 mmmm", w_shift_reg, DP(MOV, RegShift), Cost::Alu, kPureAlu},
    {"LSR (register) T2", "11111 010 0 01 S nnnn | 1111 dddd 0000 mmmm", w_shift_reg, DP(MOV, RegShift), Cost::Alu, kPureAlu},
    {"ASR (register) T2", "11111 010 0 10 S nnnn | 1111 dddd 0000 mmmm", w_shift_reg, DP(MOV, RegShift), Cost::Alu, kPureAlu},
    {"ROR (register) T2", "11111 010 0 11 S nnnn | 1111 dddd 0000 mmmm", w_shift_reg, DP(MOV, RegShift), Cost::Alu, kPureAlu},
    {"SXTH T2", "11111 010 0000 1111 | 1111 dddd 10 rr mmmm", w_ext, {seq<x_ext<true, 16>>}, Cost::Alu, kPureAlu},
    {"UXTH T2", "11111 010 0001 1111 | 1111 dddd 10 rr mmmm", w_ext, {seq<x_ext<false, 16>>}, Cost::Alu, kPureAlu},
    {"SXTB T2", "11111 010 0100 1111 | 1111 dddd 10 rr mmmm", w_ext, {seq<x_ext<true, 8>>}, Cost::Alu, kPureAlu},
    {"UXTB T2", "11111 010 0101 1111 | 1111 dddd 10 rr mmmm", w_ext, {seq<x_ext<false, 8>>}, Cost::Alu, kPureAlu},
    {"REV T2", "11111 010 1001 mmmm | 1111 dddd 1000 mmmm", w_misc, E1(seq<x_rev>), Cost::Alu, kPureAlu},
    {"REV16 T2", "11111 010 1001 mmmm | 1111 dddd 1001 mmmm", w_misc, E1(seq<x_rev16>), Cost::Alu, kPureAlu},
    {"RBIT T1", "11111 010 1001 mmmm | 1111 dddd 1010 mmmm", w_misc, E1(seq<x_rbit>), Cost::Alu, kPureAlu},
    {"REVSH T2", "11111 010 1001 mmmm | 1111 dddd 1011 mmmm", w_misc, E1(seq<x_revsh>), Cost::Alu, kPureAlu},
    {"CLZ T1", "11111 010 1011 mmmm | 1111 dddd 1000 mmmm", w_misc, E1(seq<x_clz>), Cost::Alu, kPureAlu},

    // ===== 32-bit: multiply, multiply accumulate =====
    {"MUL T2", "11111 0110 000 nnnn | 1111 dddd 0000 mmmm", w_mul, {seq<x_mul<false>>}, Cost::Mul, kPureAlu, "MUL in MLA"},
    {"MLA T1", "11111 0110 000 nnnn | aaaa dddd 0000 mmmm", w_mul, E1(seq<x_mla>), Cost::Mla, kPureAlu, "MUL in MLA"},
    {"MLS T1", "11111 0110 000 nnnn | aaaa dddd 0001 mmmm", w_mul, E1(seq<x_mls>), Cost::Mla, kPureAlu},

    // ===== 32-bit: long multiply, divide =====
    {"SMULL T1", "11111 0111 000 nnnn | llll hhhh 0000 mmmm", w_lmul, {seq<x_lmul<true, false>>}, Cost::LongMul, kPureAlu},
    {"SDIV T1", "11111 0111 001 nnnn | 1111 dddd 1111 mmmm", w_div, E1(via<x_div<true>>), Cost::Div, 0},
    {"UMULL T1", "11111 0111 010 nnnn | llll hhhh 0000 mmmm", w_lmul, {seq<x_lmul<false, false>>}, Cost::LongMul, kPureAlu},
    {"UDIV T1", "11111 0111 011 nnnn | 1111 dddd 1111 mmmm", w_div, E1(via<x_div<false>>), Cost::Div, 0},
    {"SMLAL T1", "11111 0111 100 nnnn | llll hhhh 0000 mmmm", w_lmul, {seq<x_lmul<true, true>>}, Cost::LongMac, kPureAlu},
    {"UMLAL T1", "11111 0111 110 nnnn | llll hhhh 0000 mmmm", w_lmul, {seq<x_lmul<false, true>>}, Cost::LongMac, kPureAlu},
};

#undef DP
#undef E1
#undef LD
#undef ST

// Turns the pattern text into mask, match and len. Returns false, with the row untouched, unless
// the text describes exactly 16 or 32 bits.
bool parse_pattern(Row& row) {
    std::uint32_t mask = 0, match = 0;
    unsigned n = 0;
    for (const char* p = row.pattern; *p; ++p) {
        if (*p == ' ' || *p == '|') continue;
        // Each new character pushes the earlier ones up, so the first ends as the top bit. "1101
        // cccc iiiiiiii" becomes mask 0xF000 and match 0xD000, with the twelve letters leaving
        // zeros in both.
        mask <<= 1;
        match <<= 1;
        // A letter sets neither bit. match therefore never has a bit that mask lacks, without
        // which the comparison in match_row() could not succeed.
        if (*p == '0' || *p == '1') {
            mask |= 1;
            match |= unsigned(*p - '0');
        }
        ++n;
    }
    // Catches a missing or an extra character in a hand-written row. More than 32 bits would have
    // been shifted out of mask and match by now, but n still counts them.
    if (n != 16 && n != 32) return false;
    row.mask = mask;
    row.match = match;
    row.len = std::uint8_t(n / 8);
    return true;
}

// Data processing with an immediate shift: the executor of each shift
// type's own form, for the general executor (others are returned as they
// are), and back.
struct ShiftForms {
    // any looks at the shift type at run time; the other three have the type built in. There is no
    // member for ROR, which stays with any.
    Exec any, lsl, lsr, asr;
};
// One set for one operation with or without flag setting. All four members share op and S, so
// exchanging one for another never changes the operation or its effect on the flags.
template <Op op, bool S>
constexpr ShiftForms shift_forms() {
    return {seq<x_dp<op, Src::ImmShift, S>>, seq<x_dp<op, Src::ImmLsl, S>>, seq<x_dp<op, Src::ImmLsr, S>>,
            seq<x_dp<op, Src::ImmAsr, S>>};
}
// Expands to every operation without flags, followed by every operation with flags. The searches
// below go through the whole array, so nothing depends on that order.
template <std::size_t... I>
constexpr auto all_shift_forms(std::index_sequence<I...>) {
    return std::array<ShiftForms, 2 * sizeof...(I)>{shift_forms<Op(I), false>()..., shift_forms<Op(I), true>()...};
}
// Covers the Op values from 0 up to and including CMN. An operation added behind CMN in the enum
// would get no specialised forms, and its shifts would stay with the general executor.
constexpr auto kShiftFormTable = all_shift_forms(std::make_index_sequence<unsigned(Op::CMN) + 1>{});
// Swaps a general immediate-shift executor for the one of the given shift type. TableInit also
// uses it as a question: if the result for LSL differs from f, then f has shift forms.
Exec shift_form(Exec f, unsigned type) {
    // ROR has no form of its own, so the general executor goes on handling it.
    if (type == kRor) return f;
    for (const ShiftForms& s : kShiftFormTable)
        if (f == s.any) return type == kLsl ? s.lsl : type == kLsr ? s.lsr : s.asr;
    // Reached by executors that are not immediate-shift forms, and by an empty entry, since no
    // form in the table is null. Both come back unchanged.
    return f;
}
// Undoes shift_form(). A row holds only the general executor, while a decoded entry may hold a
// specialised one, so the two can be compared only after this step. A general form passes through
// as it is.
Exec general_form(Exec f) {
    for (const ShiftForms& s : kShiftFormTable)
        if (f == s.lsl || f == s.lsr || f == s.asr) return s.any;
    return f;
}

// Completes kTable during static initialisation. Nothing may decode before this object is
// constructed: the rows still have len 0 then, and every instruction would come out as UNDEFINED.
struct TableInit {
    TableInit() {
        for (auto& row : kTable) {
            if (!parse_pattern(row)) {
                // A malformed row is an error in the table itself, so the program ends at startup
                // and names the row instead of running with an encoding that can never match.
                std::fprintf(stderr, "encoding table: pattern of \"%s\" is not 16 or 32 bits\n", row.name);
                std::abort();
            }
            // Both executors have to be asked, since a row may have only one of them: "TST
            // (register) T2" has set_flags and no base. An empty entry compares equal to itself
            // and so does not set the flag.
            if (shift_form(row.exec.base, kLsl) != row.exec.base || shift_form(row.exec.set_flags, kLsl) != row.exec.set_flags)
                row.props |= kShiftForms;
        }
    }
} table_init;

// Also the bound for Decoded::enc: a value at or above it, such as the 0xFFFF of an UNDEFINED
// instruction, belongs to no row.
constexpr int kRows = int(sizeof kTable / sizeof kTable[0]);

// Index of the row that takes raw (with operands in d, the executor's variant
// in variant), or -1.
int match_row(std::uint32_t raw, unsigned len, std::uint32_t pc, Decoded& d, Variant& variant, const CycleTable& ct) {
    // A plain linear search from the top, which is what gives the earlier row of an overlap group
    // its priority. It runs when an entry is decoded, not each time the instruction executes.
    for (int i = 0; i < kRows; ++i) {
        const Row& row = kTable[i];
        // The length has to be compared too. The mask of a 16-bit row covers only the low half of
        // raw, so without this test the second halfword of a 32-bit instruction could match a
        // 16-bit row.
        if (row.len != len || (raw & row.mask) != row.match) continue;
        // The extractor works on a copy, so a row that turns the instruction down leaves none of
        // its operands behind for the next row. The copy starts from d and so already carries len.
        Decoded t = d;
        // Set before the extractor runs, so a value that an extractor writes to cycles is the one
        // that stays.
        t.cycles = base_cycles(ct, row.cost);
        const Variant v = row.extract(raw, pc, t);
        // The bits fit but this row has no executor for the variant, so the search goes on. "STRD
        // (immediate) T1 post", for example, has only a post executor and passes over every other
        // variant.
        if (!row.exec.of(v)) continue;
        d = t;
        variant = v;
        return i;
    }
    return -1;
}

// Reads a halfword of code from flash or SRAM, the only places it looks. For any other address it
// returns false and leaves h alone, so callers set h beforehand.
bool fetch16(const Bus& bus, std::uint32_t addr, std::uint16_t& h) {
    // Both bytes have to lie inside, hence the - 1: the last address accepted is kFlashSize - 2.
    // memcpy makes the read independent of the host's alignment rules.
    if (addr < kFlashSize - 1) { std::memcpy(&h, &bus.flash[addr], 2); return true; }
    // The subtraction is unsigned, so an address below kSramBase wraps to a huge offset and fails
    // the same comparison that catches one past the end.
    if (addr - kSramBase < kSramSize - 1) { std::memcpy(&h, &bus.sram[addr - kSramBase], 2); return true; }
    return false;
}

// A data-processing instruction (its result comes from the ALU, the
// multiplier or the divider; MRS's too) and so one whose result a load or
// store right behind it cannot have forwarded.
bool data_processing(int row) {
    // A compare has the Alu class as well, but it writes no register, so nothing behind it can be
    // waiting for its result. Negative rows, which are failed decodes, are refused here before
    // they are used as an index.
    if (row < 0 || (kTable[row].props & kNoWrite)) return false;
    // System is in the list for MRS only: the other rows of that class, MSR and CPS, carry
    // kNoWrite and have been turned away above.
    switch (kTable[row].cost) {
    case Cost::Alu: case Cost::System: case Cost::Mul: case Cost::Mla: case Cost::LongMul: case Cost::LongMac: case Cost::Div:
        return true;
    default: return false;
    }
}

// Every form of load and store: single, exclusive, dual, multiple, table branch.
bool transfers(Cost c) {
    // decode_raw() uses this to decide whether the timing byte is to be filled. An Alu row such as
    // PLD is not counted, although it encodes an address.
    switch (c) {
    case Cost::Load: case Cost::Store: case Cost::StoreImm: case Cost::Dual: case Cost::Multiple: case Cost::Table: return true;
    default: return false;
    }
}

// The address of the instruction before the one at addr in memory, or ~0u:
// the 32-bit instruction at addr - 4 if that halfword starts one, else the
// 16-bit one at addr - 2 (a halfword that only looks like the start of a
// 32-bit instruction can mislead this; it is the usual reading of code).
std::uint32_t previous_instruction(const Bus& bus, std::uint32_t addr) {
    std::uint16_t h = 0;
    // The 32-bit reading is tried first because the second half of a 32-bit instruction can look
    // like a complete 16-bit one. Trying addr - 2 first would then settle on the middle of an
    // instruction.
    if (addr >= 4 && fetch16(bus, addr - 4, h) && is_wide_thumb(h)) return addr - 4;
    // A halfword that starts a 32-bit instruction at addr - 2 would reach past addr, so it cannot
    // be the instruction that ends there.
    if (addr >= 2 && fetch16(bus, addr - 2, h) && !is_wide_thumb(h)) return addr - 2;
    // Nothing readable lies before addr, or what lies there does not end at addr. Callers take
    // this as "no neighbour known".
    return ~0u;
}

// The timing flags of a load or store at addr (Decoded::timing), from the
// instruction before it in memory: a data-processing instruction that
// writes one of its address registers (the base, and the index of the
// register-offset forms and of TBB/TBH) makes it stall.
std::uint8_t neighbour_timing(const Bus& bus, std::uint32_t addr, const Decoded& d, const Row& row, const CycleTable& ct) {
    // Looks at the order in memory, not at the path executed: a load that is reached by a branch
    // is still timed by the instruction that stands before it.
    const std::uint32_t prev = previous_instruction(bus, addr);
    if (prev == ~0u || d.rn == kNoReg) return 0;
    Decoded p;
    // The last argument switches the neighbour check off for this inner decode. With it on,
    // decoding the previous instruction would ask for the one before that, and so on backwards
    // through memory.
    const int pr = decode_raw(bus, prev, p, ct, false);
    // previous_instruction() judges by halfwords alone, so the decoded length is checked against
    // addr again here. If it does not fit, or the neighbour is no data-processing instruction, no
    // stall is assumed.
    if (pr < 0 || prev + p.len != addr || !data_processing(pr)) return 0;
    // Only the long multiplies write a second register. In other formats the rd_hi byte may hold
    // something else, and comparing it would report stalls that do not exist.
    const bool two = kTable[pr].cost == Cost::LongMul || kTable[pr].cost == Cost::LongMac;
    auto written = [&](std::uint8_t r) { return r == p.rd || (two && r == p.rd_hi); };
    // rm is an address register only in these rows. In the others it is not used for the address,
    // so a match with it must not count.
    const bool index = (row.props & kRegOffset) || row.cost == Cost::Table;
    // With ADDS r1, r1, #4 before it, LDR r0, [r1] gets the flag because its base was just
    // written. STR r1, [r2] does not: r1 is the data there, and only r2 forms the address.
    return written(d.rn) || (index && written(d.rm)) ? kTimingAddressStall : 0;
}

// IT folds onto a 16-bit instruction before it (best bound: the It class
// costs 0); behind a 32-bit one it costs an ALU cycle.
bool folds(const Bus& bus, std::uint32_t addr) {
    // True only if a 16-bit instruction ends right before addr. With no readable neighbour the
    // answer is false, and the IT is charged a cycle.
    const std::uint32_t prev = previous_instruction(bus, addr);
    return prev != ~0u && prev + 2 == addr;
}

}  // namespace

// Decodes without touching the cache. Returns the row index, -1 for
// UNDEFINED, -2 when the second halfword cannot be fetched.
int decode_raw(const Bus& bus, std::uint32_t addr, Decoded& d, const CycleTable& ct, bool neighbours) {
    // Starts from a fresh entry so that no field of an earlier decode survives. With neighbours
    // false, the surrounding code is not looked at and the timing that depends on it is left out.
    d = Decoded{};
    std::uint16_t hw1 = 0, hw2 = 0;
    fetch16(bus, addr, hw1);
    const bool wide = is_wide_thumb(hw1);
    d.len = wide ? 4 : 2;
    // Happens when a 32-bit instruction starts in the last halfword of flash or SRAM. The entry
    // gets an executor that raises the fetch fault, so the fault comes when the instruction is
    // executed and not while decoding.
    if (wide && !fetch16(bus, addr + 2, hw2)) {
        d.fn = d.fn_it = via<x_fetch_fault>;
        d.cycles = ct.alu;  // what is left to do is the fault
        return -2;
    }
    // The first halfword goes on top, the order in which the 32-bit patterns are written. A 16-bit
    // instruction stays in the low half.
    std::uint32_t raw = wide ? (std::uint32_t(hw1) << 16 | hw2) : hw1;
    Variant variant = Variant::Base;
    int i = match_row(raw, d.len, addr, d, variant, ct);
    if (i < 0) {
        d.fn = d.fn_it = via<x_undef>;
        d.cycles = ct.alu;  // what is left to do is the fault
        // Higher than any row index, so encoding_name() reports UNDEFINED and the helpers that
        // look up the row by enc stop at their bounds check.
        d.enc = 0xFFFF;
        return -1;
    }
    const Row& row = kTable[i];
    d.enc = std::uint16_t(i);
    // imm holds the register list here, and the time depends on how many bits are set: a list of
    // r0, r2 and r3 is 0x0D, which counts as three registers. The value set in match_row() did not
    // know the count.
    if (row.cost == Cost::Multiple) d.cycles = base_cycles(ct, Cost::Multiple, unsigned(std::popcount(d.imm)));
    // Added to the cycles of the Load class. The property marks single literal loads only; LDRD
    // has a literal variant too, but its row does not carry it.
    if (row.props & kLoadLit) d.cycles += ct.literal_contention;  // LDR Rx,[pc,#imm] against the fetch
    // Applies only where the cycle table gives IT a cost of 0. Behind a 16-bit CMP the IT then
    // stays free, and behind a 32-bit CMP it costs ct.alu. Without neighbours it stays at 0.
    if (row.cost == Cost::It && d.cycles == 0 && neighbours && !folds(bus, addr)) d.cycles = ct.alu;
    // These 16-bit encodings have no S bit: they set the flags outside an IT block and leave them
    // alone inside one. Both executors are therefore kept, in fn and fn_it, and the extractor's
    // variant is not used.
    if (row.props & kItNoFlags) {
        d.fn = row.exec.set_flags;
        d.fn_it = row.exec.base;
    } else {
        d.fn = d.fn_it = row.exec.of(variant);
    }
    // Has to come before the timing line below: that line stores into the same byte, after which
    // the addressing mode is gone.
    if (variant == Variant::ToPc) d.fn = d.fn_it = kLdPcByAm[d.addressing];  // the byte holds `timing` from here on
    // Written even when neighbours is false, as 0, because otherwise the addressing mode left in
    // the shared byte would be read as timing flags.
    if (transfers(row.cost)) d.timing = neighbours ? neighbour_timing(bus, addr, d, row, ct) : 0;
    // Specialisations: conditional branches per condition, the refill of a
    // branch into flash, PC read as a register.
    if (d.fn == x_bcond) d.fn = d.fn_it = kBcondByCond[d.cond];
    // fn and fn_it are exchanged separately because they can differ. LSLS r0, r1, #2 ends with the
    // flag-setting LSL form in fn and the one without flags in fn_it. The low two bits of shift
    // are the shift type.
    if (row.props & kShiftForms) {
        d.fn = shift_form(d.fn, d.shift & 3);
        d.fn_it = shift_form(d.fn_it, d.shift & 3);
    }
    // imm is the branch target here. BL, CBZ and CBNZ are named one by one because their rows lack
    // kBranchRel. A target outside flash gets no refill cost.
    if ((row.props & kBranchRel) || d.fn == x_bl || d.fn == x_cbz<false> || d.fn == x_cbz<true>)
        d.refill = d.imm < kFlashSize - 1 ? std::uint8_t(refill_at(bus, ct, d.imm)) : 0;
    // Swapped only where fn and fn_it are equal, because then nothing is lost: fn_it still holds
    // the instruction's own executor.
    if ((d.rn == 15 || d.rm == 15) && d.fn == d.fn_it) d.fn = x_pc_then;
    return i;
}

// Fills one cache entry. The order of the steps counts: loops and chains are classified first, so
// that a breakpoint saves the final executor, and pairs are formed last, so that they see the
// executors that will really run.
void Core::decode_into(std::uint32_t addr, Decoded& d) {
    int row = decode_raw(bus, addr, d, *ct);
    // Code in SRAM can be overwritten, so its lines are marked as holding code. It takes this
    // branch and never reaches the classifiers, which rely on code that cannot change.
    if (addr - kSramBase < kSramSize) {
        std::uint32_t o = addr - kSramBase;
        code_line[o >> 6] = 1;
        code_line[std::min<std::uint32_t>(o + d.len - 1, kSramSize - 1) >> 6] = 1;
    } else if (!skip_on && !settle_on) {
        // Neither skipping nor settle detection: no loop executor would do
        // anything, so a loop's branch stays the plain one (and pairs with
        // its compare). Switching either on decodes again (set_loop_checks).
    } else if (row >= 0 && (kTable[row].props & kBranchRel) && d.imm <= addr && d.imm < kFlashSize) {
        // A target equal to addr counts as backward, which is how a branch to itself gets here. BL
        // does not, since its row lacks kBranchRel. The classifier may leave d as it is; if it
        // installs a loop executor, that one is in no pair, so the branch is not fused.
        classify_loop(addr, d.imm, d);
    } else if (row >= 0 && (is_compare_and_branch(d) || ((kTable[row].props & kBranchRel) && d.cond != 14))) {
        // What remains are compare-and-branch instructions and conditional branches forward, the
        // two ways a look can end. An unconditional branch (cond 14) never ends one.
        classify_chain(addr, d);
    }
    if (breakpoints.count(addr) || stop_addrs.count(addr)) {
        // The complete entry is kept aside and the cache gets x_break in its place. The 0 for
        // cycles and len means that stopping costs no time, and the 0 length also keeps the entry
        // from being taken as the first half of a pair. Returning here leaves the entry out of
        // every new pair.
        patched[addr] = d;
        d.fn = d.fn_it = x_break;
        d.cycles = 0;
        d.len = 0;
        return;
    }
    // Pairs with the instruction before it and the one after it, where those
    // are decoded already (so the first pass of a loop runs unpaired).
    if (row < 0) return;
    // Both halves have to lie in the same memory, because x_pair() finds the second entry by
    // stepping on from the first and not by looking up its address.
    const bool in_flash = addr < kFlashSize;
    // An entry before this one fits only if it ends exactly at addr. For addr 0x100 that is an
    // entry at 0xFE of length 2 or one at 0xFC of length 4. Entries not yet decoded have length 0
    // and never fit.
    for (std::uint32_t back : {2u, 4u}) {
        Decoded* w = addr >= back ? entry(addr - back) : nullptr;
        if (w && w->len == back && ((addr - back) < kFlashSize) == in_flash)
            if (Exec f = fused_pair(*w, d)) w->fn = f;
    }
    // Comes after the loop above on purpose: fused_pair() looks at d.fn, and once d itself is
    // fused with its successor, the instruction before it would no longer find it in the table.
    const std::uint32_t second = addr + d.len;
    Decoded* e = entry(second);
    if (e && (second < kFlashSize) == in_flash)
        if (Exec f = fused_pair(d, *e)) d.fn = f;
}

// Puts an entry back to the state before decoding. The length of 0 stops decode_into() from
// pairing with it, and a pair that already includes it notices the changed fn when it runs.
void Core::reset_entry(Decoded& d) {
    ++code_epoch;
    d.fn = d.fn_it = x_lazy;
    d.cycles = 0;
    d.len = 0;
}

// Accepts the result of decode_raw() as it is. A failed decode has no properties, so it is not
// pure, and that ends the search for a loop or a look without a separate check.
std::uint16_t row_props(int row) { return row >= 0 && row < kRows ? kTable[row].props : 0; }

// Tells whether the instruction sets flags outside an IT block. classify_loop() needs this for the
// delay loop, whose BNE depends on the flags of the SUBS before it.
bool sets_flags(const Decoded& d) {
    if (d.enc >= kRows || !kTable[d.enc].exec.set_flags) return false;
    // A 32-bit SUB without its S bit has base in fn and gives false, while a 16-bit SUBS has
    // set_flags there and gives true. A fused or breakpoint entry gives false, so ask with a fresh
    // decode.
    return general_form(d.fn) == kTable[d.enc].exec.set_flags;  // any shift form
}
// Recognises the plain executors only. Once classify_chain() has installed a chain executor this
// answers false, so the kind has to be asked for before fn is replaced.
bool is_compare_and_branch(const Decoded& d) { return d.fn == x_cbz<false> || d.fn == x_cbz<true>; }
bool is_cbnz(const Decoded& d) { return d.fn == x_cbz<true>; }
// True if the instruction adds a fixed amount to one register and leaves the result there. step is
// written only when the answer is true.
bool constant_step(const Decoded& d, std::uint32_t& step) {
    if (d.rd != d.rn || d.rd >= 15) return false;
    // One match is enough. fn and fn_it may differ in flag setting, but both add the same amount.
    for (Exec f : {d.fn, d.fn_it}) {
        if (f == seq<x_dp<Op::ADD, Src::Imm, false>> || f == seq<x_dp<Op::ADD, Src::Imm, true>>) return step = d.imm, true;
        // A subtraction becomes an addition modulo 2^32: SUBS r3, #1 gives 0xFFFFFFFF.
        // classify_loop() can thus sum the steps of a pass, and a +1 and a -1 on the same register
        // cancel to 0.
        if (f == seq<x_dp<Op::SUB, Src::Imm, false>> || f == seq<x_dp<Op::SUB, Src::Imm, true>>) return step = 0u - d.imm, true;
    }
    return false;
}

// Lets the classifiers in settle.cpp install an executor by its kind. None of these is in the pair
// table or among the forms for the translator, so an entry that holds one is neither fused nor
// translated as an ordinary branch.
Exec loop_executor(LoopExec kind) {
    switch (kind) {
    case LoopExec::SelfBranch: return x_b_self;
    case LoopExec::PollBranch: return x_b_poll;
    case LoopExec::DelayBranch: return x_bne_delay;
    case LoopExec::ChainCbz: return x_cbz_chain<false>;
    case LoopExec::ChainCbnz: return x_cbz_chain<true>;
    case LoopExec::ChainBcond: return x_bcond_chain;
    }
    // Not reached for a value of the enum, since every kind listed above returns.
    return nullptr;
}

// An entry that has not been decoded since it was created or last reset.
bool is_lazy(const Decoded& d) { return d.fn == x_lazy; }

// ---------------------------------------------------------------------------
// Fused pairs, for the fast loop: the entry of the first instruction of a
// common pair (compare and branch, load and test) executes both: the first,
// then what the run loop does between two instructions (the time and
// attention check, the bookkeeping of the second), then the second, both
// executors inlined into one. The pair is checked again each time: if the
// second entry is no longer what was fused (a breakpoint, code written), the
// first runs alone and the loop goes on at the second's own entry. Single
// steps run the first's own executor (one_instruction_form); IT blocks run fn_it,
// which a pair leaves alone (a 16-bit ALU operation sets no flags there).
// ---------------------------------------------------------------------------

namespace {

// A and B are template arguments, so the compiler can inline both. The result is the pc after the
// last instruction that ran, whether that was one or two.
template <Exec A, Exec B>
std::uint32_t x_pair(Core& c, const Decoded& d, std::uint32_t pc) {
    // Read before A runs, so the check below compares with the length the pair started with,
    // whatever A does to the entry.
    const std::uint32_t len = d.len;
    const std::uint32_t n = A(c, d, pc);
    // Two bytes further is the next entry, four bytes the one after that. The pair runs on only if
    // A went straight ahead, time is left before until, and the second entry still holds B. That
    // last test also fails once the second instruction is itself fused with a third; the first
    // then runs alone and the second starts its own pair.
    const Decoded& d2 = (&d)[len >> 1];  // entries are per halfword
    // Faulted, the run must stop here, or the second entry has changed.
    if (n != pc + len || c.clk.cycles >= c.until || d2.fn != B) [[unlikely]] return n;
    c.pc = n;
    // Taken before the second instruction's cycles are added, so it marks that instruction's
    // start. The skipping code measures passes between such starts, and the order of these two
    // lines matters for it.
    c.insn_start = c.clk.cycles;
    c.clk.cycles += d2.cycles;
    // Counts the second instruction only; the first was counted before this executor was called. A
    // pair therefore adds two, and a loop's instruction count comes out the same fused or not.
    ++c.icount;
    return B(c, d2, n);
}

// a and b are the executors two neighbouring entries must hold, and fused is the one to put into
// the first entry.
struct Pair {
    Exec a, b, fused;
};

// Compare (or a flag-setting ALU operation) and a conditional branch.
constexpr Exec kFlagSetters[] = {
    seq<x_dp<Op::CMP, Src::Imm, true>>, seq<x_dp<Op::CMP, Src::Reg, true>>, seq<x_dp<Op::TST, Src::Reg, true>>,
    seq<x_dp<Op::SUB, Src::Imm, true>>, seq<x_dp<Op::MOV, Src::ImmShift, true>>, seq<x_dp<Op::TST, Src::Imm, true>>,
    seq<x_dp<Op::MOV, Src::ImmLsl, true>>, seq<x_dp<Op::MOV, Src::ImmLsr, true>>, seq<x_dp<Op::MOV, Src::ImmAsr, true>>,
};
// Loads, and the tests a poll puts behind them.
constexpr Exec kLoads[] = {
    x_load<Sz::W, Am::Off>, x_load<Sz::B, Am::Off>, x_load<Sz::H, Am::Off>,
    x_load<Sz::W, Am::Reg>, x_load<Sz::B, Am::Reg>,
};
// All of these are flag setters as well, so in a load, test and plain conditional branch the test
// pairs with the branch and the load runs alone. Load and test stay together where the branch has
// a loop or chain executor, which pairs with nothing.
constexpr Exec kTests[] = {
    seq<x_dp<Op::CMP, Src::Imm, true>>, seq<x_dp<Op::TST, Src::Reg, true>>, seq<x_dp<Op::MOV, Src::ImmShift, true>>,
    seq<x_dp<Op::CMP, Src::Reg, true>>, seq<x_dp<Op::MOV, Src::ImmLsl, true>>, seq<x_dp<Op::MOV, Src::ImmLsr, true>>,
    seq<x_dp<Op::MOV, Src::ImmAsr, true>>,
};

// One pair for each condition code from 0 to 13, all with the same flag setter. An unconditional
// branch is not among them.
template <std::size_t I, std::size_t... C>
constexpr void add_branches(Pair* out, std::index_sequence<C...>) {
    ((out[C] = Pair{kFlagSetters[I], x_bcond_c<C>, x_pair<kFlagSetters[I], x_bcond_c<C>>}), ...);
}
// Every setter has a block of 14 slots: setter 2 with condition 3 lands in slot 2 * 14 + 3 = 31.
template <std::size_t... I>
constexpr void add_setters(Pair* out, std::index_sequence<I...>) {
    (add_branches<I>(out + I * 14, std::make_index_sequence<14>{}), ...);
}
template <std::size_t L, std::size_t... T>
constexpr void add_tests(Pair* out, std::index_sequence<T...>) {
    ((out[T] = Pair{kLoads[L], kTests[T], x_pair<kLoads[L], kTests[T]>}), ...);
}
// The same layout for the loads, with one block per load as long as kTests: load 1 with test 2
// lands in slot 1 * 7 + 2 = 9 of this part.
template <std::size_t... L>
constexpr void add_loads(Pair* out, std::index_sequence<L...>) {
    (add_tests<L>(out + L * std::size(kTests), std::make_index_sequence<std::size(kTests)>{}), ...);
}

// Nine setters by 14 conditions give 126 pairs, five loads by seven tests give 35, so the table
// has 161. A new entry in one of the lists above makes it grow by itself.
constexpr std::size_t kBranchPairs = std::size(kFlagSetters) * 14, kPollPairs = std::size(kLoads) * std::size(kTests);
// Filled by the compiler, with the branch pairs first and the poll pairs behind them. The
// constructor has to write exactly as many slots as the two counts say, or null executors would be
// left in the table.
struct PairTable {
    Pair pairs[kBranchPairs + kPollPairs] = {};
    constexpr PairTable() {
        add_setters(pairs, std::make_index_sequence<std::size(kFlagSetters)>{});
        add_loads(pairs + kBranchPairs, std::make_index_sequence<std::size(kLoads)>{});
    }
};
constexpr PairTable kPairs;

}  // namespace

// Returns the executor for the two entries, or null if they do not form a pair. It goes by fn
// alone, so an entry that is already fused, lazy or stopped at a breakpoint is not found. That the
// entries are neighbours is for the caller to check.
Exec fused_pair(const Decoded& a, const Decoded& b) {
    for (const Pair& p : kPairs.pairs)
        if (p.a == a.fn && p.b == b.fn) return p.fused;
    return nullptr;
}

// Gives the executor that runs only the first instruction of what fn covers. Null means that fn is
// neither a pair nor IT, so there is nothing to replace.
Exec one_instruction_form(Exec fn) {
    if (fn == x_it) return seq<x_it_one>;
    for (const Pair& p : kPairs.pairs)
        if (p.fused == fn) return p.a;
    return nullptr;
}
// Goes by fn, which decode_into() replaces at a breakpoint. The instruction that belongs there is
// in patched.
bool is_break(const Decoded& d) { return d.fn == x_break; }
// Goes by the row and not by fn, so it still recognises an IT whose executor was replaced by a
// breakpoint: only fn, fn_it, cycles and len change there.
bool is_it(const Decoded& d) { return d.enc < kRows && kTable[d.enc].cost == Cost::It; }

// A copy of the rows without their extractors and executors, for code outside that checks the
// encodings. mask, match and len are already derived, and group is null for a row that overlaps
// with none.
std::vector<EncodingInfo> encoding_table() {
    std::vector<EncodingInfo> v;
    for (auto& row : kTable) v.push_back({row.name, row.pattern, row.group, row.mask, row.match, row.len, row.cost, row.props});
    return v;
}

const char* encoding_name(const Decoded& d) { return d.enc < kRows ? kTable[d.enc].name : "UNDEFINED"; }

// The forms the translator emits code for (jit/forms.h), by executor.
namespace {
// The functions below convert these enums by value, so both sides have to list their members in
// the same order. An enumerator added before the compared ones on one side only shifts the numbers
// and stops the build; two exchanged members would not be noticed.
static_assert(int(Op::CMN) == int(jit::Op::CMN) && int(Src::ImmAsr) == int(jit::Src::ImmAsr));
static_assert(int(Am::Lit) == int(jit::Am::Lit) && int(Sz::SB) == int(jit::Sz::SB));
using FormMap = std::unordered_map<Exec, jit::Form>;
// The function pointer is the key, so an entry's fn is enough to find its form. The variants with
// and without flags are separate functions and need an entry each.
template <Op op, Src src>
void add_dp(FormMap& m) {
    m[seq<x_dp<op, src, false>>] = {.kind = jit::Kind::Dp, .op = jit::Op(op), .src = jit::Src(src), .set_flags = false};
    m[seq<x_dp<op, src, true>>] = {.kind = jit::Kind::Dp, .op = jit::Op(op), .src = jit::Src(src), .set_flags = true};
}
// Shifts by a register are left out, so those instructions have no form. ImmShift is the general
// shift form, and after decode_raw() has specialised the others it remains only for ROR.
template <Op op>
void add_dp_srcs(FormMap& m) {
    add_dp<op, Src::Imm>(m);
    add_dp<op, Src::Reg>(m);
    add_dp<op, Src::ImmLsl>(m);
    add_dp<op, Src::ImmLsr>(m);
    add_dp<op, Src::ImmAsr>(m);
    add_dp<op, Src::ImmShift>(m);
}
// Registers the load and, where one exists, the store of the same size and mode.
template <Sz sz, Am am>
void add_ls(FormMap& m) {
    m[x_load<sz, am>] = {.kind = jit::Kind::Load, .sz = jit::Sz(sz), .am = jit::Am(am)};
    // A store has no signed sizes and no literal mode. The test happens at compile time, so
    // x_store is never instantiated for a combination it does not have.
    if constexpr (sz == Sz::W || sz == Sz::H || sz == Sz::B)
        if constexpr (am != Am::Lit) m[x_store<sz, am>] = {.kind = jit::Kind::Store, .sz = jit::Sz(sz), .am = jit::Am(am)};
}
// Loads into the PC have executors of their own (kLdPcByAm) and are not entered, so form_of() does
// not describe them as ordinary loads.
template <Sz sz>
void add_ls_modes(FormMap& m) {
    add_ls<sz, Am::Off>(m);
    add_ls<sz, Am::Pre>(m);
    add_ls<sz, Am::Post>(m);
    add_ls<sz, Am::Reg>(m);
    add_ls<sz, Am::Lit>(m);
}
// An executor missing here is not an error: form_of() returns an empty form for it. A new executor
// therefore gets a form only if it is added to this list.
FormMap make_forms() {
    FormMap m;
    // Sixteen operations with six operand sources, each with and without flags, make 192 entries.
    add_dp_srcs<Op::AND>(m); add_dp_srcs<Op::BIC>(m); add_dp_srcs<Op::ORR>(m); add_dp_srcs<Op::ORN>(m);
    add_dp_srcs<Op::EOR>(m); add_dp_srcs<Op::MOV>(m); add_dp_srcs<Op::MVN>(m); add_dp_srcs<Op::TST>(m);
    add_dp_srcs<Op::TEQ>(m); add_dp_srcs<Op::ADD>(m); add_dp_srcs<Op::ADC>(m); add_dp_srcs<Op::SUB>(m);
    add_dp_srcs<Op::SBC>(m); add_dp_srcs<Op::RSB>(m); add_dp_srcs<Op::CMP>(m); add_dp_srcs<Op::CMN>(m);
    // The plain no-operation only. WFE, WFI, SEV and the barriers have executors of their own and
    // get no form.
    m[seq<x_nop>] = {.kind = jit::Kind::Nop};
    m[seq<x_movw>] = {.kind = jit::Kind::Movw};
    m[seq<x_movt>] = {.kind = jit::Kind::Movt};
    m[seq<x_mul<false>>] = {.kind = jit::Kind::Mul};
    m[seq<x_mul<true>>] = {.kind = jit::Kind::Mul, .set_flags = true};
    m[seq<x_mla>] = {.kind = jit::Kind::Mla};
    m[seq<x_mls>] = {.kind = jit::Kind::Mls};
    // sz describes the part that is extended: B and H for zero extension from 8 and 16 bits, SB
    // and SH for sign extension.
    m[seq<x_ext<false, 8>>] = {.kind = jit::Kind::Ext, .sz = jit::Sz::B};
    m[seq<x_ext<true, 8>>] = {.kind = jit::Kind::Ext, .sz = jit::Sz::SB};
    m[seq<x_ext<false, 16>>] = {.kind = jit::Kind::Ext, .sz = jit::Sz::H};
    m[seq<x_ext<true, 16>>] = {.kind = jit::Kind::Ext, .sz = jit::Sz::SH};
    add_ls_modes<Sz::W>(m); add_ls_modes<Sz::H>(m); add_ls_modes<Sz::SH>(m); add_ls_modes<Sz::B>(m); add_ls_modes<Sz::SB>(m);
    // Plain branches only. A branch that was given a loop or chain executor is not found here, nor
    // is BL.
    m[x_b] = {.kind = jit::Kind::B};
    // This executor does not fix a condition, and 0xFF lies outside the 0 to 13 entered below.
    // decode_raw() replaces x_bcond by the executor of the condition, which carries the condition
    // in its form.
    m[x_bcond] = {.kind = jit::Kind::Bcond, .cond = 0xFF};
    for (unsigned c = 0; c < 14; ++c) m[kBcondByCond[c]] = {.kind = jit::Kind::Bcond, .cond = std::uint8_t(c)};
    m[x_cbz<false>] = {.kind = jit::Kind::Cbz};
    m[x_cbz<true>] = {.kind = jit::Kind::Cbnz};
    return m;
}
}  // namespace

// A fused pair has no form. one_instruction_form() gives the executor of its first instruction,
// which can be looked up here.
jit::Form jit::form_of(Exec fn) {
    // Built on the first call and only read afterwards. The language makes this initialisation
    // happen once, even if several threads call at the same time.
    static const FormMap forms = make_forms();
    const auto it = forms.find(fn);
    // An unknown executor gives a default Form, so callers need no separate result for "not
    // found".
    return it == forms.end() ? Form{} : it->second;
}

// Decodes without a Core, using the typical cycle table. The result is that of decode_raw(): the
// row index, -1 or -2. No loop, breakpoint or pair is applied, since only decode_into() does that.
int decode_for_test(const Bus& bus, std::uint32_t addr, Decoded& d) { return decode_raw(bus, addr, d, cycle_table(Bound::Typical)); }

}  // namespace sim::core
