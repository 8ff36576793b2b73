// Operand extractors of the Thumb-2 encodings: each fills a Decoded from the
// encoding's bits (the fields as the architecture manual names them) and
// returns the Variant of the row's executors that the operands select, or
// Variant::Decline for operands the row does not take (UNPREDICTABLE forms,
// or an encoding that a later row of its overlap group decodes). The
// encoding table (table.cpp) pairs each row with one; nothing else includes
// this header.
#pragma once

#include "executors.h"

namespace sim::core {
namespace {

// Callers pass bit 20 of the 32-bit encoding, the S bit, so one extractor serves both the plain
// and the flag-setting executor of a row.
constexpr Variant flags_if(std::uint32_t s) { return s ? Variant::SetFlags : Variant::Base; }


// Both ends are inclusive and hi must not be below lo. Building the mask from 2u rather than 1u
// keeps a full 32-bit field valid: 2u << 31 wraps to 0, and subtracting 1 gives all ones.
constexpr std::uint32_t bits(std::uint32_t v, unsigned hi, unsigned lo) { return (v >> lo) & ((2u << (hi - lo)) - 1); }
constexpr std::uint32_t bit(std::uint32_t v, unsigned n) { return (v >> n) & 1; }
// Flips the sign bit, then subtracts its weight. With width 9, 0x1FE becomes 0xFE and then 0xFE -
// 0x100 = 0xFFFFFFFE, that is -2. Bits of v above width must already be zero, or they spill into
// the result.
constexpr std::uint32_t sext(std::uint32_t v, unsigned width) {
    std::uint32_t m = 1u << (width - 1);
    return (v ^ m) - m;
}
// PC-relative data addresses count from the word-aligned PC, and PC reads as the instruction's
// address plus 4. An instruction at 0x102 therefore has base align4(0x106) = 0x104. Branch targets
// do not use this rounding.
constexpr std::uint32_t align4(std::uint32_t v) { return v & ~3u; }
inline std::uint8_t R(std::uint32_t v) { return std::uint8_t(v); }
// Lies outside 0 to 15, so it cannot be mistaken for a register number; d.imm then holds the whole
// address.
constexpr std::uint8_t kNoReg = 0xFF;  // "no base register" (PC-relative with a decode-time address)

using Extract = Variant (*)(std::uint32_t raw, std::uint32_t pc, Decoded& d);

// --- 16-bit ---
template <unsigned type>
Variant t_shift_imm(std::uint32_t r, std::uint32_t, Decoded& d) {
    // The 5-bit amount is passed on raw, zero included, so any special meaning of a zero amount is
    // up to pack_imm_shift.
    d.rd = R(bits(r, 2, 0)); d.rm = R(bits(r, 5, 3)); d.shift = pack_imm_shift(type, bits(r, 10, 6));
    return Variant::Base;
}
Variant t_addsub_reg(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 2, 0)); d.rn = R(bits(r, 5, 3)); d.rm = R(bits(r, 8, 6));
    return Variant::Base;
}
Variant t_addsub_imm3(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 2, 0)); d.rn = R(bits(r, 5, 3)); d.imm = bits(r, 8, 6);
    return Variant::Base;
}
Variant t_imm8(std::uint32_t r, std::uint32_t, Decoded& d) {
    // One field names both destination and first operand, so both are filled and an executor may
    // read either.
    d.rd = d.rn = R(bits(r, 10, 8)); d.imm = bits(r, 7, 0);
    return Variant::Base;
}
Variant t_dp(std::uint32_t r, std::uint32_t, Decoded& d) {  // Rdn = Rdn op Rm
    d.rd = d.rn = R(bits(r, 2, 0)); d.rm = R(bits(r, 5, 3));
    return Variant::Base;
}
Variant t_neg(std::uint32_t r, std::uint32_t, Decoded& d) {  // RSBS Rd, Rn, #0
    // The zero is stored as an ordinary immediate, so the negation is a reverse subtract: 0 - Rn.
    d.rd = R(bits(r, 2, 0)); d.rn = R(bits(r, 5, 3)); d.imm = 0;
    return Variant::Base;
}
Variant t_mul(std::uint32_t r, std::uint32_t, Decoded& d) {  // Rdm = Rn * Rdm
    d.rd = d.rm = R(bits(r, 2, 0)); d.rn = R(bits(r, 5, 3));
    return Variant::Base;
}
template <unsigned type>
Variant t_shift_reg(std::uint32_t r, std::uint32_t, Decoded& d) {  // Rdn = Rdn shift Rm
    // The value to shift goes in rm and the register holding the amount in rs, so the encoding's
    // Rm field lands in d.rs. d.shift is the bare shift type here, not the type and amount packed
    // by pack_imm_shift.
    d.rd = d.rm = R(bits(r, 2, 0)); d.rs = R(bits(r, 5, 3)); d.shift = type;
    return Variant::Base;
}
Variant t_hi(std::uint32_t r, std::uint32_t, Decoded& d) {
    // Bit 7 is the top bit of the register number, apart from the other three: low bits 101 with
    // bit 7 set give 8 + 5 = 13. A PC destination is declined, because writing it would be a
    // branch.
    d.rd = d.rn = R(bits(r, 2, 0) | bit(r, 7) << 3); d.rm = R(bits(r, 6, 3));
    return d.rd == 15 ? Variant::Decline : Variant::Base;
}
Variant t_add_pc(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rm = R(bits(r, 6, 3));
    return d.rm == 15 ? Variant::Decline : Variant::Base;
}
Variant t_mov_hi(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 2, 0) | bit(r, 7) << 3); d.rm = R(bits(r, 6, 3));
    return Variant::Base;
}
Variant t_cmp_hi(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rn = R(bits(r, 2, 0) | bit(r, 7) << 3); d.rm = R(bits(r, 6, 3));
    // Two low registers are declined because the other 16-bit CMP encoding covers that pair; at
    // least one register must be r8 or higher, and neither may be PC.
    return (d.rn < 8 && d.rm < 8) || d.rn == 15 || d.rm == 15 ? Variant::Decline : Variant::Base;
}
Variant t_bx(std::uint32_t r, std::uint32_t, Decoded& d) {
    // r15 is accepted as the branch register here, whereas t_blx declines it.
    d.rm = R(bits(r, 6, 3));
    return Variant::Base;
}
Variant t_blx(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rm = R(bits(r, 6, 3));
    return d.rm == 15 ? Variant::Decline : Variant::Base;
}
Variant t_ldr_lit(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    // The address is fully resolved at decode, so the Decoded is valid only for this pc. At pc
    // 0x1002 with an immediate of 3, align4(0x1006) + 12 = 0x1010.
    d.rd = R(bits(r, 10, 8)); d.rn = kNoReg; d.imm = align4(pc + 4) + bits(r, 7, 0) * 4;
    return Variant::Base;
}
Variant t_ls_reg(std::uint32_t r, std::uint32_t, Decoded& d) {
    // The 16-bit form has no index shift; the zero fills the same field that w_ls_reg takes from
    // its encoding.
    d.rd = R(bits(r, 2, 0)); d.rn = R(bits(r, 5, 3)); d.rm = R(bits(r, 8, 6)); d.shift = 0;
    return Variant::Base;
}
template <unsigned scale>
Variant t_ls_imm(std::uint32_t r, std::uint32_t, Decoded& d) {
    // scale is the log2 of the access size, so offsets are multiples of that size: with scale 2
    // the largest immediate, 31, reaches 124 bytes.
    d.rd = R(bits(r, 2, 0)); d.rn = R(bits(r, 5, 3)); d.imm = bits(r, 10, 6) << scale;
    return Variant::Base;
}
Variant t_ls_sp(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 10, 8)); d.rn = 13; d.imm = bits(r, 7, 0) * 4;
    return Variant::Base;
}
Variant t_adr(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    // The result is a constant once pc is known, so no base register is recorded.
    d.rd = R(bits(r, 10, 8)); d.imm = align4(pc + 4) + bits(r, 7, 0) * 4;
    return Variant::Base;
}
Variant t_add_sp_imm8(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 10, 8)); d.rn = 13; d.imm = bits(r, 7, 0) * 4;
    return Variant::Base;
}
Variant t_sp_imm7(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = d.rn = 13; d.imm = bits(r, 6, 0) * 4;
    return Variant::Base;
}
Variant t_cbz(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    // The offset is not sign-extended, so the branch only goes forward, by 0 to 126 bytes from pc
    // + 4. Bit 9 supplies offset bit 6: with bit 9 set and a 5-bit field of 1, the offset is 64 +
    // 2 = 66.
    d.rn = R(bits(r, 2, 0)); d.imm = pc + 4 + (bit(r, 9) << 6 | bits(r, 7, 3) << 1);
    return Variant::Base;
}
Variant t_ext(std::uint32_t r, std::uint32_t, Decoded& d) {
    // No rotation before the extension; w_ext fills the same field with a rotation in bits.
    d.rd = R(bits(r, 2, 0)); d.rm = R(bits(r, 5, 3)); d.shift = 0;
    return Variant::Base;
}
Variant t_push(std::uint32_t r, std::uint32_t, Decoded& d) {
    // d.imm is a register mask with bit n standing for rn. The extra bit 8 stands for LR and is
    // moved to bit 14, so the mask has the same layout as the 32-bit lists. An empty list is
    // declined.
    d.rn = 13; d.imm = bits(r, 7, 0) | bit(r, 8) << 14;
    return d.imm ? Variant::Base : Variant::Decline;
}
Variant t_pop(std::uint32_t r, std::uint32_t, Decoded& d) {
    // As in t_push, except that bit 8 stands for PC and goes to bit 15, which makes the pop a
    // return or jump.
    d.rn = 13; d.imm = bits(r, 7, 0) | bit(r, 8) << 15;
    return d.imm ? Variant::Base : Variant::Decline;
}
Variant t_cps(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.cps_disable = std::uint8_t(bit(r, 4)); d.imm = bits(r, 1, 0);
    // At least one of the two mask flags must be named; with neither, the instruction would have
    // no effect to select.
    return d.imm ? Variant::Base : Variant::Decline;
}
Variant t_rev(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 2, 0)); d.rm = R(bits(r, 5, 3));
    return Variant::Base;
}
Variant t_imm8_only(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.imm = bits(r, 7, 0);
    return Variant::Base;
}
Variant t_it(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.imm = bits(r, 7, 0);
    // A zero low nibble is not an IT at all but the space of the 16-bit hints such as NOP, and 15
    // is not a usable first condition.
    return (d.imm & 0xF) == 0 || (d.imm >> 4) == 0xF ? Variant::Decline : Variant::Base;
}
Variant t_none(std::uint32_t, std::uint32_t, Decoded&) { return Variant::Base; }
Variant t_stm(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rn = R(bits(r, 10, 8)); d.imm = bits(r, 7, 0);
    return d.imm ? Variant::Base : Variant::Decline;
}
Variant t_ldm(std::uint32_t r, std::uint32_t, Decoded& d) {  // writeback unless Rn is in the list
    d.rn = R(bits(r, 10, 8)); d.imm = bits(r, 7, 0);
    if (!d.imm) return Variant::Decline;
    // When the base is in the list, its loaded value must survive, so no writeback may overwrite
    // it. For base r1 and list {r0, r1}, d.imm is 3 and (3 >> 1) & 1 is 1, which selects Base.
    return (d.imm >> d.rn) & 1 ? Variant::Base : Variant::Writeback;
}
Variant t_bcond(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    // The doubled 8-bit field is 9 bits wide, hence the sign extension from 9. A field of 0xFE
    // gives 0x1FC, or -4, which cancels the + 4 and makes the instruction branch to itself.
    d.cond = std::uint8_t(bits(r, 11, 8)); d.imm = pc + 4 + sext(bits(r, 7, 0) << 1, 9);
    // Conditions 14 and 15 in this space encode UDF and SVC, not branches.
    return d.cond >= 14 ? Variant::Decline : Variant::Base;
}
Variant t_b(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    // Condition 14 means "always", so d.cond is valid for unconditional branches too. The 12-bit
    // offset spans -2048 to +2046 bytes.
    d.cond = 14; d.imm = pc + 4 + sext(bits(r, 10, 0) << 1, 12);
    return Variant::Base;
}

// --- 32-bit: raw = first halfword << 16 | second halfword ---
inline std::uint32_t h1(std::uint32_t r) { return r >> 16; }
inline std::uint32_t h2(std::uint32_t r) { return r & 0xFFFF; }
// Joins the scattered pieces i:imm3:imm8 into one 12-bit value. Some callers use it as a plain
// number, while w_dp_imm_common has it expanded first.
inline std::uint32_t imm12_of(std::uint32_t r) { return bit(r, 26) << 11 | bits(r, 14, 12) << 8 | bits(r, 7, 0); }
// The shift amount is split as imm3:imm2; fields of 2 and 1 give 2 * 4 + 1 = 9.
inline unsigned imm5_of(std::uint32_t r) { return bits(r, 14, 12) << 2 | bits(r, 7, 6); }

// Fills the fields shared by the immediate data-processing rows. It does not test rn or rd for 15,
// because the wrappers below differ on that; a Decline from here passes through them unchanged.
Variant w_dp_imm_common(std::uint32_t r, Decoded& d) {
    d.rn = R(bits(r, 19, 16)); d.rd = R(bits(r, 11, 8));
    bool carry;
    if (!thumb_expand_imm(imm12_of(r), d.imm, carry)) return Variant::Decline;
    // The carry from expanding the constant is kept with the operands, since it depends only on
    // the encoding and flag-setting logical operations need it.
    d.imm_carry = carry;
    return flags_if(bit(r, 20));
}
Variant w_dp_imm(std::uint32_t r, std::uint32_t, Decoded& d) {
    Variant v = w_dp_imm_common(r, d);
    // In this space Rd = 15 marks the compare and test forms and Rn = 15 the move forms, so the
    // plain three-operand row must leave both alone.
    return d.rd == 15 || d.rn == 15 ? Variant::Decline : v;
}
Variant w_dp_imm_cmp(std::uint32_t r, std::uint32_t, Decoded& d) {
    Variant v = w_dp_imm_common(r, d);
    // Rd goes untested because 15 is its expected value in a compare, which has no destination.
    return d.rn == 15 ? Variant::Decline : v;
}
Variant w_dp_imm_mov(std::uint32_t r, std::uint32_t, Decoded& d) {
    Variant v = w_dp_imm_common(r, d);
    // Rn goes untested because 15 there is what marks a move; the instruction has no first
    // operand.
    return d.rd == 15 ? Variant::Decline : v;
}
Variant w_dp_reg_common(std::uint32_t r, Decoded& d) {
    d.rn = R(bits(r, 19, 16)); d.rd = R(bits(r, 11, 8)); d.rm = R(bits(r, 3, 0));
    d.shift = pack_imm_shift(bits(r, 5, 4), imm5_of(r));
    // PC is declined as the shifted operand for all three register wrappers below, which add only
    // their own tests of rd and rn, matching the immediate rows.
    return d.rm == 15 ? Variant::Decline : flags_if(bit(r, 20));
}
Variant w_dp_reg(std::uint32_t r, std::uint32_t, Decoded& d) {
    Variant v = w_dp_reg_common(r, d);
    return d.rd == 15 || d.rn == 15 ? Variant::Decline : v;
}
Variant w_dp_reg_cmp(std::uint32_t r, std::uint32_t, Decoded& d) {
    Variant v = w_dp_reg_common(r, d);
    return d.rn == 15 ? Variant::Decline : v;
}
Variant w_dp_reg_mov(std::uint32_t r, std::uint32_t, Decoded& d) {
    Variant v = w_dp_reg_common(r, d);
    return d.rd == 15 ? Variant::Decline : v;
}
Variant w_addw(std::uint32_t r, std::uint32_t, Decoded& d) {
    // The 12 bits are used as they are, 0 to 4095, without the constant expansion that
    // w_dp_imm_common applies.
    d.rn = R(bits(r, 19, 16)); d.rd = R(bits(r, 11, 8)); d.imm = imm12_of(r);
    return d.rd == 15 ? Variant::Decline : Variant::Base;
}
// The fields are those of the add, and d.imm stays positive; the subtraction is left to the
// executor. In w_adr_sub, by contrast, it is already done at decode.
Variant w_subw(std::uint32_t r, std::uint32_t pc, Decoded& d) { return w_addw(r, pc, d); }
Variant w_adr_add(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    d.rd = R(bits(r, 11, 8)); d.imm = align4(pc + 4) + imm12_of(r);
    return d.rd == 15 ? Variant::Decline : Variant::Base;
}
Variant w_adr_sub(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    d.rd = R(bits(r, 11, 8)); d.imm = align4(pc + 4) - imm12_of(r);
    return d.rd == 15 ? Variant::Decline : Variant::Base;
}
// The architecture's BadReg(): SP and PC are UNPREDICTABLE as these
// operands; LR (r14) is an ordinary register.
inline bool bad_reg(unsigned r) { return r == 13 || r == 15; }

Variant w_movw(std::uint32_t r, std::uint32_t, Decoded& d) {
    // The 16-bit constant is spread as imm4:i:imm3:imm8. For 0x1234 the pieces are 1, 0, 2 and
    // 0x34.
    d.rd = R(bits(r, 11, 8)); d.imm = bits(r, 19, 16) << 12 | bit(r, 26) << 11 | bits(r, 14, 12) << 8 | bits(r, 7, 0);
    return bad_reg(d.rd) ? Variant::Decline : Variant::Base;
}
Variant w_sat(std::uint32_t r, std::uint32_t, Decoded& d, bool is_signed) {
    d.rd = R(bits(r, 11, 8)); d.rn = R(bits(r, 19, 16));
    unsigned sh = bit(r, 21), imm5 = imm5_of(r);
    if (sh && imm5 == 0) return Variant::Decline;  // SSAT16/USAT16 (DSP)
    d.shift = pack_imm_shift(sh ? kAsr : kLsl, imm5);
    // The signed form encodes its bit count minus one, the unsigned form the count itself. A field
    // of 7 means 8 bits, -128 to 127, for SSAT, but 7 bits, 0 to 127, for USAT.
    d.imm = bits(r, 4, 0) + (is_signed ? 1 : 0);
    return bad_reg(d.rd) || bad_reg(d.rn) ? Variant::Decline : Variant::Base;
}
Variant w_ssat(std::uint32_t r, std::uint32_t pc, Decoded& d) { return w_sat(r, pc, d, true); }
Variant w_usat(std::uint32_t r, std::uint32_t pc, Decoded& d) { return w_sat(r, pc, d, false); }
Variant w_bfx(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 11, 8)); d.rn = R(bits(r, 19, 16));
    unsigned lsb = imm5_of(r), width = bits(r, 4, 0) + 1;
    // Packs the lowest bit in the low byte and the width, 1 to 32, above it: lsb 4 with width 8
    // gives 0x804.
    d.imm = lsb | width << 8;
    // A field that would run past bit 31 is declined; lsb 24 with width 8 just fits, width 9 does
    // not.
    return lsb + width > 32 || bad_reg(d.rd) || bad_reg(d.rn) ? Variant::Decline : Variant::Base;
}
Variant w_bfi(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 11, 8)); d.rn = R(bits(r, 19, 16));
    unsigned lsb = imm5_of(r), msb = bits(r, 4, 0);
    // Unlike w_bfx, the upper byte holds the top bit's position, not the width, so the two
    // packings are not interchangeable.
    d.imm = lsb | msb << 8;
    // Only SP is declined as the source: Rn = 15 is how BFC, the clearing form, is encoded, and it
    // must pass.
    return msb < lsb || bad_reg(d.rd) || d.rn == 13 ? Variant::Decline : Variant::Base;
}
Variant w_bcond(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    d.cond = std::uint8_t(bits(r, 25, 22));
    // Bits 11 and 13 go straight into offset bits 19 and 18, without the inversion that w_b_offset
    // applies. The result is 21 bits wide with bit 26 as sign, a reach of about 1 MB either way.
    std::uint32_t off = bit(r, 26) << 20 | bit(r, 11) << 19 | bit(r, 13) << 18 | bits(r, 21, 16) << 12 | bits(r, 10, 0) << 1;
    d.imm = pc + 4 + sext(off, 21);
    // Condition values 14 and 15 belong to other instructions in this space, such as the system
    // ones.
    return d.cond >= 14 ? Variant::Decline : Variant::Base;
}
std::uint32_t w_b_offset(std::uint32_t r) {
    // Bits 13 and 11 are stored XORed with the sign and inverted. When both are 1, they decode to
    // copies of the sign: with s = 0, !(1 ^ 0) = 0, and with s = 1, !(1 ^ 1) = 1. The full 25-bit
    // offset reaches about 16 MB either way.
    std::uint32_t s = bit(r, 26), i1 = !(bit(r, 13) ^ s), i2 = !(bit(r, 11) ^ s);
    return sext(s << 24 | i1 << 23 | i2 << 22 | bits(r, 25, 16) << 12 | bits(r, 10, 0) << 1, 25);
}
Variant w_b(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    d.cond = 14; d.imm = pc + 4 + w_b_offset(r);
    return Variant::Base;
}
Variant w_msr(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rn = R(bits(r, 19, 16)); d.imm = bits(r, 7, 0); d.msr_mask = std::uint8_t(bits(r, 11, 10));
    if (bad_reg(d.rn)) return Variant::Decline;
    if (d.imm <= 7) return d.msr_mask == 2 ? Variant::Base : Variant::Decline;  // only the nzcvq mask exists without DSP
    return d.msr_mask == 2 ? Variant::Base : Variant::Decline;
}
Variant w_mrs(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 11, 8)); d.imm = bits(r, 7, 0);
    return bad_reg(d.rd) ? Variant::Decline : Variant::Base;
}
Variant w_hint(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.imm = bits(r, 7, 0);
    return Variant::Base;
}
Variant w_barrier(std::uint32_t r, std::uint32_t, Decoded& d) {
    // This field selects the operation, not the barrier's option: 2 is CLREX, 4 DSB, 5 DMB and 6
    // ISB. Other values are declined.
    d.imm = bits(r, 7, 4);
    return d.imm == 2 || (d.imm >= 4 && d.imm <= 6) ? Variant::Base : Variant::Decline;
}
Variant w_ls_imm12(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 15, 12)); d.rn = R(bits(r, 19, 16)); d.imm = bits(r, 11, 0);
    return d.rd == 15 ? Variant::ToPc : Variant::Base;
}
Variant w_st_imm12(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    Variant v = w_ls_imm12(r, pc, d);
    // Reuses the load's fields, but Rt = 15 means a jump only for a load; a store of PC is
    // declined, as is a PC base.
    return v == Variant::ToPc || d.rn == 15 ? Variant::Decline : Variant::Base;
}
// Immediate 8 with P U W: offset (Base), pre-indexed, post-indexed, or a load to PC.
Variant w_ls_imm8(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 15, 12)); d.rn = R(bits(r, 19, 16));
    unsigned p = bit(r, 10), u = bit(r, 9), w = bit(r, 8);
    // P = 0 with W = 0 is no valid form, and P = 1, U = 1, W = 0 is the unprivileged access that
    // w_ls_t extracts. What remains without writeback is therefore only the negative offset.
    if ((!p && !w) || (p && u && !w) || d.rn == 15) return Variant::Decline;
    // A downward offset is stored as its two's complement, so adding it modulo 2^32 subtracts: 4
    // with U = 0 becomes 0xFFFFFFFC.
    d.imm = u ? bits(r, 7, 0) : 0u - bits(r, 7, 0);
    Variant mode = p && !w ? Variant::Base : p ? Variant::Pre : Variant::Post;
    // Writeback and the transfer would compete for the same register.
    if (w && d.rn == d.rd) return Variant::Decline;
    if (d.rd == 15) {
        // ToPc takes up the returned Variant, so the addressing mode has to travel in d.addressing
        // instead.
        d.addressing = std::uint8_t(mode == Variant::Base ? Am::Off : mode == Variant::Pre ? Am::Pre : Am::Post);
        return Variant::ToPc;
    }
    return mode;
}
Variant w_ld_imm8(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    Variant v = w_ls_imm8(r, pc, d);
    // Only the offset form has its cost replaced here; the writeback forms and loads to PC leave
    // d.cycles as it was.
    if (v == Variant::Base) d.cycles = base_cycles(cycle_table(Bound::Typical), Cost::Load);  // the same in every bound
    return v;
}
Variant w_st_imm8(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    Variant v = w_ls_imm8(r, pc, d);
    if (v == Variant::ToPc) return Variant::Decline;
    if (v == Variant::Base) d.cycles = base_cycles(cycle_table(Bound::Typical), Cost::StoreImm);
    return v;
}
Variant w_ld_imm8_narrow(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    Variant v = w_ls_imm8(r, pc, d);
    // For byte and halfword loads, Rt = 15 marks a memory hint rather than a jump, so it is
    // declined here; w_mem_hint deals with such encodings.
    return v == Variant::ToPc ? Variant::Decline : v;
}
Variant w_ls_t(std::uint32_t r, std::uint32_t, Decoded& d) {  // unprivileged: as the offset form here
    d.rd = R(bits(r, 15, 12)); d.rn = R(bits(r, 19, 16)); d.imm = bits(r, 7, 0);
    return bad_reg(d.rd) || d.rn == 15 ? Variant::Decline : Variant::Base;
}
Variant w_ls_reg(std::uint32_t r, std::uint32_t, Decoded& d) {
    // d.shift is a bare left-shift amount of 0 to 3, not a packed type and amount.
    d.rd = R(bits(r, 15, 12)); d.rn = R(bits(r, 19, 16)); d.rm = R(bits(r, 3, 0)); d.shift = std::uint8_t(bits(r, 5, 4));
    if (bad_reg(d.rm) || d.rn == 15) return Variant::Decline;
    if (d.rd == 15) { d.addressing = std::uint8_t(Am::Reg); return Variant::ToPc; }
    return Variant::Base;
}
Variant w_st_reg(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    Variant v = w_ls_reg(r, pc, d);
    return v == Variant::ToPc ? Variant::Decline : v;
}
Variant w_ld_lit(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    d.rd = R(bits(r, 15, 12)); d.rn = kNoReg;
    // Bit 23 chooses the direction from the aligned PC. The sum is an absolute address, so no sign
    // is left for the executor to handle.
    d.imm = bit(r, 23) ? align4(pc + 4) + bits(r, 11, 0) : align4(pc + 4) - bits(r, 11, 0);
    if (d.rd == 15) { d.addressing = std::uint8_t(Am::Lit); return Variant::ToPc; }
    return Variant::Base;
}
Variant w_ld_lit_narrow(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    Variant v = w_ld_lit(r, pc, d);
    return v == Variant::ToPc ? Variant::Decline : v;
}
// PLD/PLI and the unallocated halfword hints (Rt = 15): executed as NOP.
Variant w_mem_hint(std::uint32_t r, std::uint32_t, Decoded&) {
    unsigned rn = bits(r, 19, 16), op2 = bits(r, 11, 6);
    if (bit(r, 23) || rn == 15) return Variant::Base;       // imm12 / literal
    if ((op2 >> 2) == 0x30) return Variant::Base;           // imm8 with P=1 U=0 W=0
    if (op2 == 0) return bad_reg(bits(r, 3, 0)) ? Variant::Decline : Variant::Base;  // register
    return Variant::Decline;
}
Variant w_ldm(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rn = R(bits(r, 19, 16)); d.imm = bits(r, 15, 0);
    bool w = bit(r, 21);
    // Declines a PC base, a list holding both LR and PC (bits 14 and 15, mask 0xC000), and lists
    // of fewer than two registers, the empty one included.
    if (d.rn == 15 || (d.imm & 0xC000) == 0xC000 || std::popcount(d.imm) < 2) return Variant::Decline;
    // Writeback with the base in the list is declined outright, whereas t_ldm accepts that list
    // and drops the writeback: here the encoding has its own W bit.
    if (w && ((d.imm >> d.rn) & 1)) return Variant::Decline;
    return w ? Variant::Writeback : Variant::Base;
}
Variant w_stm(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rn = R(bits(r, 19, 16)); d.imm = bits(r, 15, 0);
    bool w = bit(r, 21);
    if (d.rn == 15 || std::popcount(d.imm) < 2) return Variant::Decline;
    if (w && ((d.imm >> d.rn) & 1)) return Variant::Decline;
    return w ? Variant::Writeback : Variant::Base;
}
// LDRD/STRD: offset (Base), pre-indexed, post-indexed, or literal.
Variant w_dual(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    d.rd = R(bits(r, 15, 12)); d.rt2 = R(bits(r, 11, 8)); d.rn = R(bits(r, 19, 16));
    unsigned p = bit(r, 24), u = bit(r, 23), w = bit(r, 21);
    // The 8-bit field counts words, so the offset reaches 1020 bytes in either direction.
    std::uint32_t off = bits(r, 7, 0) * 4;
    d.imm = u ? off : 0u - off;
    if (bad_reg(d.rd) || bad_reg(d.rt2)) return Variant::Decline;
    if (d.rn == 15) {
        // A PC base is valid only for a load (bit 20) with P = 1 and no writeback, as PC cannot be
        // updated as a base.
        if (!p || w || !bit(r, 20)) return Variant::Decline;
        // d.imm already carries its sign, so one addition serves both directions. At pc 0x2002
        // with an offset of 8 and U = 0, 0x2004 - 8 = 0x1FFC.
        d.imm = align4(pc + 4) + d.imm;
        d.rn = kNoReg;
        return Variant::Literal;
    }
    // The base may not be either of the two transferred registers when it is also written back.
    if (w && (d.rn == d.rd || d.rn == d.rt2)) return Variant::Decline;
    return p && !w ? Variant::Base : p ? Variant::Pre : Variant::Post;
}
Variant w_ldrex(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 15, 12)); d.rn = R(bits(r, 19, 16)); d.imm = bits(r, 7, 0) * 4;
    return bad_reg(d.rd) || d.rn == 15 ? Variant::Decline : Variant::Base;
}
Variant w_strex(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 15, 12)); d.rd_status = R(bits(r, 11, 8)); d.rn = R(bits(r, 19, 16)); d.imm = bits(r, 7, 0) * 4;
    // The status register receives the success result, so it must differ from both the address and
    // the data register.
    return bad_reg(d.rd) || bad_reg(d.rd_status) || d.rn == 15 || d.rd_status == d.rn || d.rd_status == d.rd ? Variant::Decline : Variant::Base;
}
Variant w_ldrex_bh(std::uint32_t r, std::uint32_t, Decoded& d) {
    // The byte and halfword exclusives have no offset field, so it is set to zero for executors
    // that add one.
    d.rd = R(bits(r, 15, 12)); d.rn = R(bits(r, 19, 16)); d.imm = 0;
    return bad_reg(d.rd) || d.rn == 15 ? Variant::Decline : Variant::Base;
}
Variant w_strex_bh(std::uint32_t r, std::uint32_t, Decoded& d) {
    // The status register sits in bits 3 to 0 here, not in bits 11 to 8 as in w_strex.
    d.rd = R(bits(r, 15, 12)); d.rd_status = R(bits(r, 3, 0)); d.rn = R(bits(r, 19, 16)); d.imm = 0;
    return bad_reg(d.rd) || bad_reg(d.rd_status) || d.rn == 15 || d.rd_status == d.rn || d.rd_status == d.rd ? Variant::Decline : Variant::Base;
}
Variant w_tb(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rn = R(bits(r, 19, 16)); d.rm = R(bits(r, 3, 0));
    // PC is allowed as the table base, which places the table right after the instruction; only SP
    // is declined.
    return d.rn == 13 || bad_reg(d.rm) ? Variant::Decline : Variant::Base;
}
Variant w_shift_reg(std::uint32_t r, std::uint32_t, Decoded& d) {  // Rd = Rn shift Rm
    // Same roles as in t_shift_reg: the value goes in rm, though the encoding calls it Rn, the
    // amount register in rs, and d.shift is the bare type.
    d.rd = R(bits(r, 11, 8)); d.rm = R(bits(r, 19, 16)); d.rs = R(bits(r, 3, 0)); d.shift = std::uint8_t(bits(r, 22, 21));
    return bad_reg(d.rd) || bad_reg(d.rm) || bad_reg(d.rs) ? Variant::Decline : flags_if(bit(r, 20));
}
Variant w_ext(std::uint32_t r, std::uint32_t, Decoded& d) {
    // The 2-bit rotate field becomes a rotation in bits: 0, 8, 16 or 24.
    d.rd = R(bits(r, 11, 8)); d.rm = R(bits(r, 3, 0)); d.shift = std::uint8_t(bits(r, 5, 4) * 8);
    return bad_reg(d.rd) || bad_reg(d.rm) ? Variant::Decline : Variant::Base;
}
Variant w_misc(std::uint32_t r, std::uint32_t, Decoded& d) {  // REV, RBIT, CLZ: both Rm copies must agree
    d.rd = R(bits(r, 11, 8)); d.rm = R(bits(r, 3, 0));
    return bad_reg(d.rd) || bad_reg(d.rm) || bits(r, 19, 16) != d.rm ? Variant::Decline : Variant::Base;
}
Variant w_mul(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 11, 8)); d.rn = R(bits(r, 19, 16)); d.rm = R(bits(r, 3, 0)); d.ra = R(bits(r, 15, 12));
    // Ra = 15 must pass, because it is how a multiply without accumulate is encoded; only SP is
    // declined there.
    return bad_reg(d.rd) || bad_reg(d.rn) || bad_reg(d.rm) || d.ra == 13 ? Variant::Decline : Variant::Base;
}
Variant w_lmul(std::uint32_t r, std::uint32_t, Decoded& d) {  // rd = RdLo, rd_hi = RdHi
    d.rd = R(bits(r, 15, 12)); d.rd_hi = R(bits(r, 11, 8)); d.rn = R(bits(r, 19, 16)); d.rm = R(bits(r, 3, 0));
    // The two halves of the 64-bit result need different registers, or one would overwrite the
    // other.
    return bad_reg(d.rd) || bad_reg(d.rd_hi) || bad_reg(d.rn) || bad_reg(d.rm) || d.rd == d.rd_hi ? Variant::Decline : Variant::Base;
}
Variant w_div(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 11, 8)); d.rn = R(bits(r, 19, 16)); d.rm = R(bits(r, 3, 0));
    return bad_reg(d.rd) || bad_reg(d.rn) || bad_reg(d.rm) ? Variant::Decline : Variant::Base;
}

}  // namespace
}  // namespace sim::core
