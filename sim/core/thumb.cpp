// Thumb-2 (ARMv7-M) decoding and execution.
//
// Decoding is data: kTable below has one row per encoding, in the bit order
// of the architecture manual and grouped as it groups them (16-bit first,
// then 32-bit). A row is: name, bit pattern, operand extractor, executors,
// cycle class, properties. The first row whose pattern matches and whose
// extractor accepts the operands wins; rows that overlap on purpose are
// listed in kDeliberateOverlaps (higher priority first), and a test checks
// that no other pair of rows overlaps. Whatever no row takes is UNDEFINED
// (a UsageFault), which covers the DSP and floating-point encodings the
// Cortex-M3 lacks (the coprocessor space raises NOCP as on silicon).
//
// Each instruction is decoded once into its cache entry (Decoded); the run
// loop calls the executor through the entry's pointer.
#include <bit>
#include <cstdio>
#include <cstdlib>

#include "alu.h"
#include "core.h"

namespace sim::core {

namespace {

// ---------------------------------------------------------------------------
// Executors
// ---------------------------------------------------------------------------

// Executors return the address of the next instruction. Most are written
// as plain bodies and adapted: `seq` for those that never change the flow
// (the next instruction follows), `via` for those that may (loads of PC,
// faults, exceptions): they leave the next address in Core::next.
template <void (*F)(Core&, const Decoded&)>
std::uint32_t seq(Core& c, const Decoded& d, std::uint32_t pc) {
    // The body's effect on Core::next is not looked at, so a body that can fault or branch must
    // not be wrapped in `seq`: its new address would be lost and execution would go on at pc +
    // len.
    F(c, d);
    return pc + d.len;
}
template <void (*F)(Core&, const Decoded&)>
std::uint32_t via(Core& c, const Decoded& d, std::uint32_t pc) {
    // The fall-through address is stored before the body runs, so a body that does nothing special
    // continues at the following instruction, while one that branches or faults simply overwrites
    // it. x_blx also reads this preset value to form its return address.
    c.next = pc + d.len;
    F(c, d);
    return c.next;
}
// `mem`: a body that returns false when it faulted (Core::next then holds
// the handler's address).
template <bool (*F)(Core&, const Decoded&)>
std::uint32_t mem(Core& c, const Decoded& d, std::uint32_t pc) {
    // The success path never touches Core::next, which keeps ordinary loads and stores as cheap as
    // `seq`. In return, the body must set Core::next itself before it reports a fault, as x_ld and
    // x_st do.
    if (F(c, d)) [[likely]] return pc + d.len;
    return c.next;
}

// The order matters: is_logical() tests op <= TEQ, so the operations that take C from the shifter
// and leave V alone must come before ADD. A new operation has to be placed on the right side of
// that boundary.
enum class Op : std::uint8_t { AND, BIC, ORR, ORN, EOR, MOV, MVN, TST, TEQ, ADD, ADC, SUB, SBC, RSB, CMP, CMN };
// Where the second operand comes from: Decoded::imm, a plain register, a register shifted by a
// packed constant, or a register shifted by the low byte of another register (Decoded::ra).
enum class Src : std::uint8_t { Imm, Reg, ImmShift, RegShift };
constexpr std::uint8_t kImmCarry = 1;  // Decoded::aux of a modified immediate that sets C

// Selects the flag rule in x_dp: logical operations set C from the shifter or the modified
// immediate and leave V unchanged, whereas arithmetic ones take both from add_with_carry.
constexpr bool is_logical(Op op) { return op <= Op::TEQ; }
// Comparisons compute their result for the flags alone, so x_dp never writes rd for them. Their
// rows in the table accordingly use only the flag-setting form, S = true.
constexpr bool is_compare(Op op) { return op == Op::TST || op == Op::TEQ || op == Op::CMP || op == Op::CMN; }

// One body serves every data-processing instruction; the operation, operand source and S bit are
// template arguments, so each table entry points to a version in which those choices are already
// settled. Shifts are expressed as MOV with a shifted operand, and ADR as MOV of an address
// computed at decode time.
template <Op op, Src src, bool S>
void x_dp(Core& c, const Decoded& d) {
    // Starts as the current C so that an operand source producing no carry of its own (a plain
    // register, or an immediate without kImmCarry) leaves C unchanged after a flag-setting logical
    // operation.
    std::uint8_t carry = c.fc;
    std::uint32_t b;
    if constexpr (src == Src::Imm) {
        b = d.imm;
        // Only logical operations that set flags can observe the immediate's carry. It equals bit
        // 31 of the expanded value, so the extractor needs to store just one flag: with imm =
        // 0x80000000 and kImmCarry set, C becomes 1.
        if constexpr (is_logical(op) && S)
            if (d.aux & kImmCarry) carry = std::uint8_t(d.imm >> 31);
    } else if constexpr (src == Src::Reg) {
        b = c.r[d.rm];
    } else if constexpr (src == Src::ImmShift) {
        b = shift_imm_c(c.r[d.rm], d.shift, carry);
    } else {
        // The shift amount is the low byte of ra, so it ranges from 0 to 255 and can exceed the
        // register width; shift_c receives it unreduced. Only the low two bits of Decoded::shift
        // are used here, as the shift type.
        b = shift_c(c.r[d.rm], d.shift & 3, c.r[d.ra] & 0xFF, carry);
    }
    // Read before rd is written, because the two-operand forms use the same register for both. MOV
    // and MVN fetch it as well but ignore the value.
    const std::uint32_t a = c.r[d.rn];
    std::uint32_t res;
    // Preloaded with the shifter carry and the old V. Logical operations leave both as they are,
    // while the arithmetic cases below have add_with_carry replace them.
    std::uint8_t cc = carry, vv = c.fv;
    // Subtraction is done as a + ~b + 1, which gives the ARM meaning of C as "no borrow". For 5 -
    // 3 the sum is 5 + 0xFFFFFFFC + 1, so the result is 2 with C = 1; 3 - 5 gives 0xFFFFFFFE with
    // C = 0. ADC and SBC feed in c.fc, the carry from before this instruction, not the shifter's
    // carry.
    if constexpr (op == Op::AND || op == Op::TST) res = a & b;
    else if constexpr (op == Op::BIC) res = a & ~b;
    else if constexpr (op == Op::ORR) res = a | b;
    else if constexpr (op == Op::ORN) res = a | ~b;
    else if constexpr (op == Op::EOR || op == Op::TEQ) res = a ^ b;
    else if constexpr (op == Op::MOV) res = b;
    else if constexpr (op == Op::MVN) res = ~b;
    else if constexpr (op == Op::ADD || op == Op::CMN) res = add_with_carry(a, b, 0, cc, vv);
    else if constexpr (op == Op::ADC) res = add_with_carry(a, b, c.fc, cc, vv);
    else if constexpr (op == Op::SUB || op == Op::CMP) res = add_with_carry(a, ~b, 1, cc, vv);
    else if constexpr (op == Op::SBC) res = add_with_carry(a, ~b, c.fc, cc, vv);
    else res = add_with_carry(~a, b, 1, cc, vv);  // RSB
    // V is written for arithmetic operations only. A logical instruction between an arithmetic one
    // and a signed conditional branch therefore keeps the earlier V.
    if constexpr (S) {
        c.set_nz(res);
        c.fc = cc;
        if constexpr (!is_logical(op)) c.fv = vv;
    }
    // Written after the operands have been read and the flags computed, so rd may be the same
    // register as rn, rm or ra.
    if constexpr (!is_compare(op)) c.r[d.rd] = res;
}

// ADD pc, rm / MOV pc, rm: a branch that ignores bit 0.
void x_add_pc(Core& c, const Decoded& d) { c.branch(c.pc + 4 + c.r[d.rm]); }
// When rm is PC itself, decode_raw puts x_pc_then in front, which refreshes r[15] before this body
// reads it.
void x_mov_pc(Core& c, const Decoded& d) { c.branch(c.r[d.rm]); }

// The low 32 bits of a product are the same for signed and unsigned operands, so one unsigned
// multiplication covers both and wraps without undefined behaviour. The flag-setting form changes
// N and Z only; C and V keep their values.
template <bool S>
void x_mul(Core& c, const Decoded& d) {
    std::uint32_t r = c.r[d.rn] * c.r[d.rm];
    if constexpr (S) c.set_nz(r);
    c.r[d.rd] = r;
}
void x_mla(Core& c, const Decoded& d) { c.r[d.rd] = c.r[d.rn] * c.r[d.rm] + c.r[d.ra]; }
// The product is subtracted from ra, not the other way round, and wraps modulo 2^32: with ra = 10,
// rn = 3 and rm = 4 the result is 0xFFFFFFFE.
void x_mls(Core& c, const Decoded& d) { c.r[d.rd] = c.r[d.ra] - c.r[d.rn] * c.r[d.rm]; }

// Long multiplies: rd = RdLo, ra = RdHi.
template <bool Signed, bool Acc>
void x_lmul(Core& c, const Decoded& d) {
    // Both operands are copied first because either destination may be the same register as a
    // source, and because the cycle cost at the end depends on the original values.
    std::uint32_t a = c.r[d.rn], b = c.r[d.rm];
    std::uint64_t r;
    // Each operand is widened with its sign before the multiplication, so -1 times 2 yields
    // 0xFFFFFFFFFFFFFFFE. Casting the result to unsigned lets the accumulation below wrap modulo
    // 2^64.
    if constexpr (Signed) r = std::uint64_t(std::int64_t(std::int32_t(a)) * std::int64_t(std::int32_t(b)));
    else r = std::uint64_t(a) * b;
    // The 64-bit accumulator is assembled from RdHi:RdLo, so this must happen before either half
    // is overwritten by the result.
    if constexpr (Acc) r += (std::uint64_t(c.r[d.ra]) << 32) | c.r[d.rd];
    c.r[d.rd] = std::uint32_t(r);
    c.r[d.ra] = std::uint32_t(r >> 32);
    // The row's base cost does not cover the part that depends on the operand values, so it is
    // added at execution time. The same arrangement is used for divisions.
    c.clk.cycles += long_mul_extra(a, b, Signed);
}

// Needs the `via` adapter because a division by zero may raise a fault. Both signed and unsigned
// forms truncate towards zero, so -7 / 2 gives -3, and neither changes the flags.
template <bool Signed>
void x_div(Core& c, const Decoded& d) {
    std::uint32_t n = c.r[d.rn], m = c.r[d.rm], q;
    // Bit 4 of CCR selects between the two architectural outcomes: a UsageFault with rd untouched,
    // or a quotient of 0. The zero-quotient path adds no operand-dependent cycles.
    if (m == 0) {
        if (c.ccr & (1u << 4)) return c.usage_fault(kCfsrDivbyzero);
        c.r[d.rd] = 0;
        return;
    }
    if constexpr (Signed) {
        auto sn = std::int32_t(n), sm = std::int32_t(m);
        // INT32_MIN / -1 overflows, which is undefined behaviour in C++ and traps on some hosts.
        // The architecture's result is the wrapped value 0x80000000, which is n itself, so that
        // pair never reaches the host's division.
        q = (sn == INT32_MIN && sm == -1) ? n : std::uint32_t(sn / sm);
        // The extra cycles are computed from the quotient's magnitude, so 100 / 5 and -100 / 5
        // cost the same. The unsigned negation also copes with 0x80000000, which maps to itself.
        c.clk.cycles += div_extra(std::int32_t(q) < 0 ? 0u - q : q);
    } else {
        q = n / m;
        c.clk.cycles += div_extra(q);
    }
    c.r[d.rd] = q;
}

// Extends with rotation (shift = rotation in bits).
template <bool Signed, unsigned Bits>
void x_ext(Core& c, const Decoded& d) {
    // The rotation comes before the truncation, so it chooses which byte or halfword is extended.
    // With rm = 0x0000F100 and a rotation of 8, the low byte is 0xF1; the signed byte form gives
    // 0xFFFFFFF1 and the unsigned one 0xF1.
    std::uint32_t v = ror32(c.r[d.rm], d.shift);
    if constexpr (Bits == 8) v = Signed ? std::uint32_t(std::int32_t(std::int8_t(v))) : (v & 0xFF);
    else v = Signed ? std::uint32_t(std::int32_t(std::int16_t(v))) : (v & 0xFFFF);
    c.r[d.rd] = v;
}

// Zero is handled separately because __builtin_clz is undefined for it, whereas the instruction
// returns 32.
void x_clz(Core& c, const Decoded& d) { std::uint32_t v = c.r[d.rm]; c.r[d.rd] = v ? unsigned(__builtin_clz(v)) : 32u; }
void x_rbit(Core& c, const Decoded& d) {
    std::uint32_t v = c.r[d.rm], r = 0;
    // Bit i of the source lands in bit 31 - i of the result, so 0x00000001 becomes 0x80000000. The
    // result is collected in a local, which lets rd equal rm.
    for (int i = 0; i < 32; ++i) r |= ((v >> i) & 1) << (31 - i);
    c.r[d.rd] = r;
}
void x_rev(Core& c, const Decoded& d) { c.r[d.rd] = __builtin_bswap32(c.r[d.rm]); }
// Swaps the bytes within each halfword independently: 0x11223344 becomes 0x22114433.
void x_rev16(Core& c, const Decoded& d) {
    std::uint32_t v = c.r[d.rm];
    c.r[d.rd] = ((v & 0x00FF00FFu) << 8) | ((v & 0xFF00FF00u) >> 8);
}
// Swaps the two low bytes and sign-extends the resulting halfword; the upper half of the source is
// ignored. For rm = 0x00001280 the swapped halfword is 0x8012 and the result is 0xFFFF8012.
void x_revsh(Core& c, const Decoded& d) {
    std::uint32_t v = c.r[d.rm];
    c.r[d.rd] = std::uint32_t(std::int32_t(std::int16_t(std::uint16_t(((v & 0xFF) << 8) | ((v >> 8) & 0xFF)))));
}

void x_movw(Core& c, const Decoded& d) { c.r[d.rd] = d.imm; }
// Replaces only the upper halfword, so it reads rd as well as writing it. After MOVW has loaded
// 0x1000, a MOVT of 0x2000 leaves 0x20001000.
void x_movt(Core& c, const Decoded& d) { c.r[d.rd] = (c.r[d.rd] & 0xFFFF) | (d.imm << 16); }

// Bit fields: imm = lsb | (width or msb) << 8.
template <bool Signed>
void x_bfx(Core& c, const Decoded& d) {
    // w_bfx guarantees a width from 1 to 32 with lsb + width at most 32. The width needs six bits
    // because 32 itself is possible, though only with lsb = 0.
    unsigned lsb = d.imm & 31, width = (d.imm >> 8) & 63;
    std::uint32_t v = c.r[d.rn] >> lsb;
    // A full-width field is the whole register and needs neither mask nor sign extension; skipping
    // it also avoids a shift by 32, which C++ leaves undefined. For width 4 and v = 0xA, the
    // signed form finds bit 3 set and produces 0xFFFFFFFA.
    if (width < 32) {
        v &= (1u << width) - 1;
        if (Signed && (v >> (width - 1)) & 1) v |= ~((1u << width) - 1);
    }
    c.r[d.rd] = v;
}
void x_bfi(Core& c, const Decoded& d) {
    unsigned lsb = d.imm & 31, msb = (d.imm >> 8) & 31;
    // The mask covers bits lsb to msb inclusive: lsb = 4 and msb = 7 give ((1 << 4) - 1) << 4 =
    // 0xF0. A span of all 32 bits is singled out because 1u << 32 would be undefined. w_bfi has
    // already declined msb < lsb, so the difference cannot wrap.
    std::uint32_t mask = (msb - lsb == 31 ? ~0u : ((1u << (msb - lsb + 1)) - 1)) << lsb;
    std::uint32_t src = d.rn == 15 ? 0 : c.r[d.rn] << lsb;  // rn 15: BFC
    // Bits of rd outside the field survive. For example, inserting 0x5 at bits 7:4 of 0xFFFFFFFF
    // gives 0xFFFFFF5F.
    c.r[d.rd] = (c.r[d.rd] & ~mask) | (src & mask);
}

// SSAT/USAT: imm = saturation bit count, shift = packed immediate shift.
template <bool Signed>
void x_sat(Core& c, const Decoded& d) {
    // The shift helper needs somewhere to put its carry out, but saturation does not affect C, so
    // that value is dropped.
    std::uint8_t dummy = 0;
    std::uint32_t v = shift_imm_c(c.r[d.rn], d.shift, dummy);
    bool sat;
    c.r[d.rd] = Signed ? signed_sat(std::int32_t(v), d.imm, sat) : unsigned_sat(std::int32_t(v), d.imm, sat);
    // Q is sticky: saturation only ever sets it here, and it stays set across later unsaturated
    // results until software writes it through MSR.
    if (sat) c.fq = 1;
}

// --- loads and stores ---

enum class Am : std::uint8_t { Off, Pre, Post, Reg, Lit };
// The signed sizes exist for loads only. x_st treats every size other than W and H as a byte, so
// it is meant to be instantiated with W, H or B.
enum class Sz : std::uint8_t { W, H, SH, B, SB };

// Returns the address to access and, for the pre- and post-indexed modes, stores the updated base
// in wb without touching the register; the caller commits it once the access has succeeded. With
// rn = 0x100 and imm = 4, Pre accesses 0x104 and Post accesses 0x100, and both leave wb = 0x104.
// Negative offsets arrive as two's complement and wrap correctly.
template <Am am>
inline std::uint32_t address(Core& c, const Decoded& d, std::uint32_t& wb) {
    if constexpr (am == Am::Off) return c.r[d.rn] + d.imm;
    else if constexpr (am == Am::Pre) { wb = c.r[d.rn] + d.imm; return wb; }
    else if constexpr (am == Am::Post) { wb = c.r[d.rn] + d.imm; return c.r[d.rn]; }
    else if constexpr (am == Am::Reg) return c.r[d.rn] + (c.r[d.rm] << d.shift);
    else return d.imm;
}

// Returns false when the access failed, in which case callers discard v. Narrow signed loads are
// widened here, so the callers can always write v to the register as it stands: a halfword of
// 0x8000 read as SH becomes 0xFFFF8000.
template <Sz sz>
inline bool load(Core& c, std::uint32_t a, std::uint32_t& v) {
    if constexpr (sz == Sz::W) return c.read32(a, v);
    else if constexpr (sz == Sz::H) return c.read16(a, v);
    else if constexpr (sz == Sz::B) return c.read8(a, v);
    else if constexpr (sz == Sz::SH) { bool ok = c.read16(a, v); v = std::uint32_t(std::int32_t(std::int16_t(v))); return ok; }
    else { bool ok = c.read8(a, v); v = std::uint32_t(std::int32_t(std::int8_t(v))); return ok; }
}

// Back-to-back loads and stores pipeline (cycles.h): one cycle less, and the
// data phase moves one cycle earlier, into the previous transfer's shadow.
inline void pipeline(Core& c, const Decoded& d, bool uses_rm) {
    // The discount applies only if the immediately preceding instruction was a transfer that
    // called mark_ls, and if its loaded register is not needed to form this address. After LDR r1,
    // LDR r2, [r3] is one cycle cheaper, but LDR r2, [r1] is not, because it has to wait for r1.
    // The index register counts only when the mode really uses it.
    std::uint8_t p = c.ls_reg;
    if (c.ls_icount == c.icount - 1 && p != d.rn && !(uses_rm && p == d.rm)) {
        c.clk.cycles -= 1;
        c.insn_start -= 1;
    }
}
// Called after a successful transfer to record its instruction number and the register it loaded.
// It is what makes the next instruction eligible in pipeline(); an instruction that does not call
// it breaks the run, because icount then moves on by more than one.
inline void mark_ls(Core& c, std::uint8_t reg) {
    c.ls_icount = c.icount;
    c.ls_reg = reg;
}

// The shared body of loads that do not target PC. The address is formed and the timing adjusted
// before the access; the registers are changed only after it has succeeded, so a faulting load
// leaves both base and destination as they were.
template <Sz sz, Am am>
bool x_ld(Core& c, const Decoded& d) {
    std::uint32_t wb = 0, v;
    std::uint32_t a = address<am>(c, d, wb);
    // Must come before the access, since it moves insn_start back and with it the moment of the
    // data phase. Literal loads carry kNoReg as rn, which can never match the previously loaded
    // register, so they always qualify after another transfer.
    pipeline(c, d, am == Am::Reg);
    if (!load<sz>(c, a, v)) [[unlikely]] {
        // `mem` leaves Core::next unset, unlike `via`, so it is pointed at this instruction before
        // mem_fault runs. Without this, a stale address from an earlier instruction would still be
        // there when the fault is handled.
        c.next = c.pc;
        c.mem_fault(a);
        return false;
    }
    // Writing the base first could clobber nothing useful: w_ls_imm8 declines writeback forms in
    // which the base and the loaded register are the same.
    if constexpr (am == Am::Pre || am == Am::Post) c.r[d.rn] = wb;
    c.r[d.rd] = v;
    mark_ls(c, d.rd);
    return true;
}

// LDR pc, [...]: any addressing mode (Decoded::aux holds the Am), an
// interworking branch, so also an exception return in handler mode.
void x_ld_pc(Core& c, const Decoded& d) {
    std::uint32_t wb = 0, a, v;
    switch (Am(d.aux)) {
    case Am::Off: a = address<Am::Off>(c, d, wb); break;
    case Am::Pre: a = address<Am::Pre>(c, d, wb); break;
    case Am::Post: a = address<Am::Post>(c, d, wb); break;
    case Am::Reg: a = address<Am::Reg>(c, d, wb); break;
    default: a = d.imm; break;
    }
    if (!c.read32(a, v)) return c.mem_fault(a);
    // The base has to be updated before the branch. In LDR pc, [sp], #4 within a handler, the
    // loaded value may start an exception return, which must find the stack pointer already past
    // the popped word.
    if (Am(d.aux) == Am::Pre || Am(d.aux) == Am::Post) c.r[d.rn] = wb;
    c.bx_write(v);
}

// Same order as x_ld: address, timing, access, then writeback, so a failed store leaves the base
// register unchanged. The stored value is read before the writeback.
template <Sz sz, Am am>
bool x_st(Core& c, const Decoded& d) {
    std::uint32_t wb = 0;
    std::uint32_t a = address<am>(c, d, wb);
    std::uint32_t v = c.r[d.rd];
    // Offset stores are left out because their rows are priced as Cost::StoreImm and not
    // Cost::Store. They still call mark_ls below, so a transfer that follows them can be
    // discounted.
    if constexpr (am != Am::Off) pipeline(c, d, am == Am::Reg);
    bool ok;
    if constexpr (sz == Sz::W) ok = c.write32(a, v);
    else if constexpr (sz == Sz::H) ok = c.write16(a, v);
    else ok = c.write8(a, v);
    if (!ok) [[unlikely]] {
        c.next = c.pc;
        c.mem_fault(a);
        return false;
    }
    if constexpr (am == Am::Pre || am == Am::Post) c.r[d.rn] = wb;
    // 16 is no register number, so the dependency test in pipeline() can never match it: a store
    // loads nothing that the next address could have to wait for.
    mark_ls(c, 16);
    return true;
}

// LDRD/STRD: rd = Rt, ra = Rt2.
template <Am am, bool L>
void x_dual(Core& c, const Decoded& d) {
    std::uint32_t wb = 0;
    std::uint32_t a = address<am>(c, d, wb);
    // Doubleword transfers require word alignment whatever the unaligned-access settings are, so
    // this check is made before memory is touched.
    if (a & 3) return c.usage_fault(kCfsrUnaligned);
    if constexpr (L) {
        // Both words are read before either register is written. The pair can therefore include
        // the base register in the offset form, and a fault on the second word leaves both
        // destinations unchanged.
        std::uint32_t v1, v2;
        if (!c.read32(a, v1)) return c.mem_fault(a);
        if (!c.read32(a + 4, v2)) return c.mem_fault(a + 4);
        if constexpr (am == Am::Pre || am == Am::Post) c.r[d.rn] = wb;
        c.r[d.rd] = v1;
        c.r[d.ra] = v2;
    } else {
        // A store cannot be held back in the same way: if the second word faults, the first is
        // already in memory. The base is still unmodified, so executing the instruction again
        // writes the same two addresses.
        if (!c.write32(a, c.r[d.rd])) return c.mem_fault(a);
        if (!c.write32(a + 4, c.r[d.ra])) return c.mem_fault(a + 4);
        if constexpr (am == Am::Pre || am == Am::Post) c.r[d.rn] = wb;
    }
}

// Opens the exclusive monitor: after a successful load, the exact address is remembered for the
// STREX that should follow. A later LDREX replaces the remembered address, since there is only
// one. A fault leaves the monitor as it was.
template <Sz sz>
void x_ldrex(Core& c, const Decoded& d) {
    std::uint32_t a = c.r[d.rn] + d.imm, v;
    if ((sz == Sz::W && (a & 3)) || (sz == Sz::H && (a & 1))) return c.usage_fault(kCfsrUnaligned);
    if (!load<sz>(c, a, v)) return c.mem_fault(a);
    c.excl_valid = true;
    c.excl_addr = a;
    c.r[d.rd] = v;
}
// STREX: rd = Rt, ra = status register.
template <Sz sz>
void x_strex(Core& c, const Decoded& d) {
    std::uint32_t a = c.r[d.rn] + d.imm;
    if ((sz == Sz::W && (a & 3)) || (sz == Sz::H && (a & 1))) return c.usage_fault(kCfsrUnaligned);
    // The store happens only if the monitor is open for this very address; otherwise memory is
    // left alone. Status 0 means stored and 1 means not stored, which is what software retry loops
    // test.
    if (c.excl_valid && c.excl_addr == a) {
        bool ok = sz == Sz::W ? c.write32(a, c.r[d.rd]) : sz == Sz::H ? c.write16(a, c.r[d.rd]) : c.write8(a, c.r[d.rd]);
        if (!ok) return c.mem_fault(a);
        c.r[d.ra] = 0;
    } else {
        c.r[d.ra] = 1;
    }
    // Success and refusal both close the monitor, so a second STREX without a new LDREX reports 1.
    c.excl_valid = false;
}
void x_clrex(Core& c, const Decoded&) { c.excl_valid = false; }

// LDM/STM (also PUSH/POP): imm = register list.
template <bool Wb, bool Db>
void x_ldm(Core& c, const Decoded& d) {
    std::uint32_t list = d.imm, n = unsigned(std::popcount(list)), base = c.r[d.rn];
    std::uint32_t a = Db ? base - 4 * n : base;
    if (a & 3) return c.usage_fault(kCfsrUnaligned);
    // Values are gathered here first and moved into the registers only once every read has
    // succeeded. A fault halfway through therefore changes no register, and the whole instruction
    // can be repeated from the original base.
    std::uint32_t vals[16];
    for (std::uint32_t m = list; m; m &= m - 1) {
        unsigned i = unsigned(std::countr_zero(m));
        if (!c.read32(a, vals[i])) return c.mem_fault(a);
        a += 4;
    }
    // Bit 15 is masked out because PC cannot simply be assigned; it goes through bx_write at the
    // end. In the 16-bit LDM with the base in its own list, the extractor picks the form without
    // writeback, so the loaded value stands.
    for (std::uint32_t m = list & 0x7FFF; m; m &= m - 1) {
        unsigned i = unsigned(std::countr_zero(m));
        c.r[i] = vals[i];
    }
    // Precedes the branch for the sake of POP {..., pc}: if the popped value triggers an exception
    // return, the stack pointer must already be above the popped words.
    if constexpr (Wb) c.r[d.rn] = Db ? base - 4 * n : base + 4 * n;
    if (list & 0x8000) c.bx_write(vals[15]);
}
template <bool Wb, bool Db>
void x_stm(Core& c, const Decoded& d) {
    std::uint32_t list = d.imm, n = unsigned(std::popcount(list)), base = c.r[d.rn];
    std::uint32_t a = Db ? base - 4 * n : base;
    if (a & 3) return c.usage_fault(kCfsrUnaligned);
    for (std::uint32_t m = list; m; m &= m - 1) {
        unsigned i = unsigned(std::countr_zero(m));
        if (!c.write32(a, c.r[i])) return c.mem_fault(a);
        a += 4;
    }
    // The base changes only after the last store. A base that is part of the list is thus stored
    // with its original value, and a fault leaves it intact although earlier words may already
    // have been written.
    if constexpr (Wb) c.r[d.rn] = Db ? base - 4 * n : base + 4 * n;
}

// --- branches: imm = target, aux = condition ---

// Direct branches carry their refill P in Decoded::shift when the target is
// in flash (known at decode time); 0 means: look at the target now.
inline std::uint32_t branch_direct(Core& c, const Decoded& d) {
    // The refill cost is charged only here, hence only for taken branches; the callers return pc +
    // len directly when the condition fails. A target outside flash may hold different code each
    // time, so its cost is asked for at every execution.
    c.clk.cycles += d.shift ? d.shift : c.refill(d.imm);
    return d.imm;
}
std::uint32_t x_b(Core& c, const Decoded& d, std::uint32_t) { return branch_direct(c, d); }
std::uint32_t x_bcond(Core& c, const Decoded& d, std::uint32_t pc) {
    return c.cond_pass(d.aux) ? branch_direct(c, d) : pc + d.len;
}
// Same behaviour as x_bcond, but the condition is a template argument, so the test for a given
// branch is fixed at compile time instead of being read from the entry. decode_raw swaps these in
// through kBcondByCond.
template <unsigned cond>
std::uint32_t x_bcond_c(Core& c, const Decoded& d, std::uint32_t pc) {
    return c.cond_pass(cond) ? branch_direct(c, d) : pc + d.len;
}
// Indexed by the condition code. There are 14 entries because both conditional-branch extractors
// decline codes 14 and 15, so decode_raw can index with aux directly.
const Exec kBcondByCond[14] = {x_bcond_c<0>, x_bcond_c<1>, x_bcond_c<2>,  x_bcond_c<3>,  x_bcond_c<4>,
                               x_bcond_c<5>, x_bcond_c<6>, x_bcond_c<7>,  x_bcond_c<8>,  x_bcond_c<9>,
                               x_bcond_c<10>, x_bcond_c<11>, x_bcond_c<12>, x_bcond_c<13>};
std::uint32_t x_bl(Core& c, const Decoded& d, std::uint32_t pc) {
    // Bit 0 marks the return address as Thumb code, without which a later BX lr would not return
    // normally. For a BL at 0x100 the link value is 0x105.
    c.r[14] = (pc + d.len) | 1;
    return branch_direct(c, d);
}
// Kept outside the `via` adapter so that an ordinary function return takes the short path at the
// bottom: strip bit 0, charge the refill, go.
std::uint32_t x_bx(Core& c, const Decoded& d, std::uint32_t pc) {
    std::uint32_t v = c.r[d.rm];
    if (!(v & 1) || (c.ipsr != 0 && (v >> 28) == 0xF)) {  // Thumb bit clear, or an exception return
        // The uncommon cases need bx_write, which reports its destination through Core::next. This
        // function is not wrapped in `via`, so it has to preset that field and return it itself.
        c.next = pc + d.len;
        c.bx_write(v);
        return c.next;
    }
    v &= ~1u;
    c.clk.cycles += c.refill(v);
    return v;
}
void x_blx(Core& c, const Decoded& d) {
    // The target is read before the link register is written; in BLX lr they are the same register
    // and the old value is the one to jump to.
    std::uint32_t t = c.r[d.rm];
    c.r[14] = c.next | 1;  // via: next is the following instruction
    c.bx_write(t);
}
template <bool NonZero>
std::uint32_t x_cbz(Core& c, const Decoded& d, std::uint32_t pc) {
    // Tests the register directly and neither reads nor changes the flags. The target is always
    // ahead of the instruction, see t_cbz.
    return (c.r[d.rn] != 0) == NonZero ? branch_direct(c, d) : pc + d.len;
}
template <bool H>
void x_tb(Core& c, const Decoded& d) {
    // The table holds bytes, or halfwords when H is set, in which case the index is doubled. Each
    // entry counts halfwords from pc + 4: at pc = 0x100 an entry of 3 leads to 0x104 + 6 = 0x10A.
    std::uint32_t a = c.r[d.rn] + (H ? c.r[d.rm] << 1 : c.r[d.rm]), v;
    if (!(H ? c.read16(a, v) : c.read8(a, v))) return c.mem_fault(a);
    c.branch(c.pc + 4 + 2 * v);
}

// Branches recognised as loops at decode time (settled detection, skipping).
std::uint32_t x_b_self(Core& c, const Decoded& d, std::uint32_t pc) {
    if (!c.cond_pass(d.aux)) return pc + d.len;
    c.self_branch();
    // When the call asks for this instruction to be abandoned, the branch's own address is
    // returned and no refill is charged, so the branch counts as not yet executed. x_b_poll
    // follows the same protocol.
    if (c.abort_insn) return pc;
    return branch_direct(c, d);
}
std::uint32_t x_b_poll(Core& c, const Decoded& d, std::uint32_t pc) {
    if (!c.cond_pass(d.aux)) return pc + d.len;
    // Runs only when the loop is about to go round again. The description of the loop that
    // classify_loop stored under this branch address is what makes the loop's loads known without
    // decoding them again.
    c.poll_branch_taken(d);
    if (c.abort_insn) return pc;
    return branch_direct(c, d);
}
std::uint32_t x_bne_delay(Core& c, const Decoded& d, std::uint32_t pc) {
    // classify_loop installs this only for condition NE, so testing Z directly is enough.
    // Decoded::ra then holds the number of the register that the loop counts down.
    if (c.fz) return pc + d.len;
    c.delay_branch_taken(d);
    return branch_direct(c, d);
}

// --- system ---

// IT blocks run outside the fast loop (see Core::exec_it).
void x_it(Core& c, const Decoded& d) {
    // Set by an instruction that itself lies outside the block; it takes effect from the next
    // instruction. While it is nonzero, fn_it is the executor to use, as x_lazy shows.
    c.itstate = std::uint8_t(d.imm);
    c.attention();
}

// An instruction that reads PC as a register: the fast loop does not keep
// r[15] up to date, so set it first (fn_it holds the real executor).
std::uint32_t x_pc_then(Core& c, const Decoded& d, std::uint32_t pc) {
    // PC reads as the instruction's address plus 4, whatever its length. Only entries that name
    // r15 as rn or rm pay for this store.
    c.r[15] = pc + 4;
    return d.fn_it(c, d, pc);
}
void x_nop(Core&, const Decoded&) {}
void x_sev(Core& c, const Decoded&) { c.event_reg = true; }
void x_wfi(Core& c, const Decoded&) { c.wait_for_interrupt(false); }
void x_wfe(Core& c, const Decoded&) { c.wait_for_interrupt(true); }
void x_svc(Core& c, const Decoded&) { c.svc(); }
void x_bkpt(Core& c, const Decoded& d) { c.semihost_or_bkpt(d.imm); }
void x_undef(Core& c, const Decoded&) { c.undefined(); }
void x_nocp(Core& c, const Decoded&) { c.usage_fault(kCfsrNocp); }
void x_fetch_fault(Core& c, const Decoded&) { c.fetch_fault(c.pc, true); }

// Handler mode (a nonzero exception number) is always privileged; thread mode is privileged only
// while bit 0 of CONTROL is clear.
bool privileged(const Core& c) { return c.ipsr != 0 || !(c.control & 1); }

void x_cps(Core& c, const Decoded& d) {
    // Without privilege the instruction is ignored silently and raises no fault. x_msr treats the
    // special registers other than the flags in the same way.
    if (!privileged(c)) return;
    bool disable = d.aux;
    if (d.imm & 2) c.primask = disable;
    if (d.imm & 1) {
        // Clearing FAULTMASK is always allowed, but setting it is accepted only when the current
        // execution priority is above -1; in a HardFault or NMI handler the request has no effect.
        if (!disable) c.faultmask = false;
        else if (c.exec_priority() > -1) c.faultmask = true;
    }
    // The masks decide which pending exceptions may be taken, so the core is told to look again
    // after they may have changed.
    c.attention();
}

void x_mrs(Core& c, const Decoded& d) {
    std::uint32_t v = 0;
    unsigned sysm = d.imm;
    switch (sysm) {
    // The low SYSm values are combinations: bit 2 clear includes the flags, and bit 0 set includes
    // the exception number. SYSm 3 returns both, 5 only the exception number, and 6 reads as zero
    // because no other status is exposed.
    case 0: case 1: case 2: case 3: case 5: case 6: case 7:
        if (!(sysm & 4)) v |= c.apsr();
        if (sysm & 1) v |= std::uint32_t(c.ipsr);
        break;
    // An unprivileged read of either stack pointer gives 0 and raises no fault.
    case 8: v = privileged(c) ? c.get_msp() : 0; break;
    case 9: v = privileged(c) ? c.get_psp() : 0; break;
    case 16: v = c.primask; break;
    case 17: case 18: v = c.basepri; break;
    case 19: v = c.faultmask; break;
    case 20: v = c.control; break;
    default: break;
    }
    c.r[d.rd] = v;
}

// MSR: rn, imm = SYSm, aux = mask (bits 11:10 of the second halfword).
void x_msr(Core& c, const Decoded& d) {
    std::uint32_t v = c.r[d.rn];
    unsigned sysm = d.imm;
    if (sysm <= 7) {
        // Status writes reach only the five flags in bits 31 to 27; the exception number cannot be
        // changed this way. This path is open to unprivileged code and returns before attention(),
        // since flags do not affect which exceptions can be taken.
        if (!(sysm & 4) && (d.aux & 2)) {
            c.fn_ = std::uint8_t(v >> 31); c.fz = (v >> 30) & 1; c.fc = (v >> 29) & 1;
            c.fv = (v >> 28) & 1; c.fq = (v >> 27) & 1;
        }
        return;
    }
    if (!privileged(c)) return;
    switch (sysm) {
    case 8: c.set_msp(v); break;
    case 9: c.set_psp(v); break;
    case 16: c.primask = v & 1; break;
    // Only the top three bits of the byte are kept, so a write of 0x5F is stored as 0x40. The
    // write is unconditional, in contrast to SYSm 18 below.
    case 17: c.basepri = std::uint8_t(v & 0xE0); break;
    case 18: {
        auto nb = std::uint8_t(v & 0xE0);
        // This form can only tighten the mask. A lower nonzero number blocks more, and 0 means no
        // masking at all, so 0 is never accepted as a new value and any nonzero value replaces a
        // current 0. With BASEPRI = 0x40, writing 0x60 is ignored and writing 0x20 is taken.
        if (nb != 0 && (nb < c.basepri || c.basepri == 0)) c.basepri = nb;
        break;
    }
    case 19:
        if (!(v & 1)) c.faultmask = false;
        else if (c.exec_priority() > -1) c.faultmask = true;
        break;
    case 20: c.set_control(v); break;
    default: break;
    }
    c.attention();
}

// Entry not decoded yet: decode it in place, then execute it.
std::uint32_t x_lazy(Core& c, const Decoded& d0, std::uint32_t pc) {
    // The reference points into the decode cache, so overwriting it means that the next visit goes
    // straight to the real executor.
    auto& d = const_cast<Decoded&>(d0);
    c.decode_into(pc, d);
    // An undecoded entry carries zero cycles (see reset_entry), so the cost that has just been
    // found out is added here for this first execution. Later executions do not pass through this
    // function.
    c.clk.cycles += d.cycles;
    // If decode_into found a breakpoint at this address, the entry now holds x_break and the stop
    // happens at once, on the first visit.
    return (c.itstate ? d.fn_it : d.fn)(c, d, pc);
}

// Entry under a breakpoint or stop address.
std::uint32_t x_break(Core& c, const Decoded& d, std::uint32_t pc) {
    // The current instruction is withdrawn before the stop is recorded, and returning pc leaves
    // the program standing on it, not yet executed. An address that is both a breakpoint and a
    // stop address is reported as a breakpoint.
    c.abort_current(d);
    if (c.breakpoints.count(pc)) c.set_stop(StopReason::Breakpoint, "breakpoint");
    else c.set_stop(StopReason::StopAddress, "stop address");
    return pc;
}

// ---------------------------------------------------------------------------
// Operand extractors: fill Decoded from the encoding; return the executor
// variant (index into Row::exec) or -1 to decline (UNPREDICTABLE operands).
// ---------------------------------------------------------------------------

constexpr std::uint32_t bits(std::uint32_t v, unsigned hi, unsigned lo) { return (v >> lo) & ((2u << (hi - lo)) - 1); }
// Returns 0 or 1. In the extractors it is often shifted and joined with bits() by |, which works
// unparenthesised because << binds more tightly.
constexpr std::uint32_t bit(std::uint32_t v, unsigned n) { return (v >> n) & 1; }
// Flipping the sign bit and subtracting its weight extends the sign without a signed shift. For v
// = 0x1FE and width 9, 0x1FE ^ 0x100 = 0xFE, and 0xFE - 0x100 = 0xFFFFFFFE, that is -2. Bits above
// the width must be zero on entry.
constexpr std::uint32_t sext(std::uint32_t v, unsigned width) {
    std::uint32_t m = 1u << (width - 1);
    return (v ^ m) - m;
}
// Literal addresses are relative to PC rounded down to a word, so the same encoding reaches the
// same literal from either halfword of a word.
constexpr std::uint32_t align4(std::uint32_t v) { return v & ~3u; }
inline std::uint8_t R(std::uint32_t v) { return std::uint8_t(v); }
// Besides marking the absent base, the value keeps two later tests from firing: it is not 15, so
// decode_raw does not insert x_pc_then, and it equals no loaded register, so pipeline() sees no
// dependency.
constexpr std::uint8_t kNoReg = 0xFF;  // "no base register" (PC-relative with a decode-time address)

using Extract = int (*)(std::uint32_t raw, std::uint32_t pc, Decoded& d);

// --- 16-bit ---
template <unsigned type>
int t_shift_imm(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 2, 0)); d.rm = R(bits(r, 5, 3)); d.shift = pack_imm_shift(type, bits(r, 10, 6));
    return 0;
}
int t_addsub_reg(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 2, 0)); d.rn = R(bits(r, 5, 3)); d.rm = R(bits(r, 8, 6));
    return 0;
}
int t_addsub_imm3(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 2, 0)); d.rn = R(bits(r, 5, 3)); d.imm = bits(r, 8, 6);
    return 0;
}
int t_imm8(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = d.rn = R(bits(r, 10, 8)); d.imm = bits(r, 7, 0);
    return 0;
}
int t_dp(std::uint32_t r, std::uint32_t, Decoded& d) {  // Rdn = Rdn op Rm
    d.rd = d.rn = R(bits(r, 2, 0)); d.rm = R(bits(r, 5, 3));
    return 0;
}
int t_neg(std::uint32_t r, std::uint32_t, Decoded& d) {  // RSBS Rd, Rn, #0
    d.rd = R(bits(r, 2, 0)); d.rn = R(bits(r, 5, 3)); d.imm = 0;
    return 0;
}
int t_mul(std::uint32_t r, std::uint32_t, Decoded& d) {  // Rdm = Rn * Rdm
    d.rd = d.rm = R(bits(r, 2, 0)); d.rn = R(bits(r, 5, 3));
    return 0;
}
template <unsigned type>
int t_shift_reg(std::uint32_t r, std::uint32_t, Decoded& d) {  // Rdn = Rdn shift Rm
    d.rd = d.rm = R(bits(r, 2, 0)); d.ra = R(bits(r, 5, 3)); d.shift = type;
    return 0;
}
int t_hi(std::uint32_t r, std::uint32_t, Decoded& d) {
    // The destination number is split: bit 7 of the encoding supplies its top bit. With that bit
    // set and 101 in the low field, rd = 5 | 8 = 13. PC as destination belongs to the row before
    // this one; if that row declined it, this one must as well, so ADD pc, pc ends up undefined.
    d.rd = d.rn = R(bits(r, 2, 0) | bit(r, 7) << 3); d.rm = R(bits(r, 6, 3));
    return d.rd == 15 ? -1 : 0;
}
int t_add_pc(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rm = R(bits(r, 6, 3));
    return d.rm == 15 ? -1 : 0;
}
int t_mov_hi(std::uint32_t r, std::uint32_t, Decoded& d) {
    // Unlike t_hi, PC is accepted as a source: decode_raw then routes the instruction through
    // x_pc_then. PC as a destination never gets here, because the preceding row takes it.
    d.rd = R(bits(r, 2, 0) | bit(r, 7) << 3); d.rm = R(bits(r, 6, 3));
    return 0;
}
int t_cmp_hi(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rn = R(bits(r, 2, 0) | bit(r, 7) << 3); d.rm = R(bits(r, 6, 3));
    // Two low registers are declined because that comparison has its own shorter-range encoding
    // (T1), and the architecture leaves this form unpredictable for them.
    return (d.rn < 8 && d.rm < 8) || d.rn == 15 || d.rm == 15 ? -1 : 0;
}
int t_bx(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rm = R(bits(r, 6, 3));
    return 0;
}
int t_blx(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rm = R(bits(r, 6, 3));
    return d.rm == 15 ? -1 : 0;
}
int t_ldr_lit(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    // Resolved to an absolute address at decode time, which is possible because a cache entry
    // belongs to one address. At pc = 0x102 with a field of 3, align4(0x106) + 12 = 0x110.
    d.rd = R(bits(r, 10, 8)); d.rn = kNoReg; d.imm = align4(pc + 4) + bits(r, 7, 0) * 4;
    return 0;
}
int t_ls_reg(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 2, 0)); d.rn = R(bits(r, 5, 3)); d.rm = R(bits(r, 8, 6)); d.shift = 0;
    return 0;
}
template <unsigned scale>
int t_ls_imm(std::uint32_t r, std::uint32_t, Decoded& d) {
    // The field counts units of the access size, so its reach grows with it: up to 31 bytes for
    // bytes, 62 for halfwords and 124 for words.
    d.rd = R(bits(r, 2, 0)); d.rn = R(bits(r, 5, 3)); d.imm = bits(r, 10, 6) << scale;
    return 0;
}
int t_ls_sp(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 10, 8)); d.rn = 13; d.imm = bits(r, 7, 0) * 4;
    return 0;
}
int t_adr(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    d.rd = R(bits(r, 10, 8)); d.imm = align4(pc + 4) + bits(r, 7, 0) * 4;
    return 0;
}
int t_add_sp_imm8(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 10, 8)); d.rn = 13; d.imm = bits(r, 7, 0) * 4;
    return 0;
}
int t_sp_imm7(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = d.rn = 13; d.imm = bits(r, 6, 0) * 4;
    return 0;
}
int t_cbz(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    // The offset is assembled from a split 6-bit field and is never negative: 0 to 126 bytes
    // beyond pc + 4. That is why these branches cannot close a loop and need no loop
    // classification.
    d.rn = R(bits(r, 2, 0)); d.imm = pc + 4 + (bit(r, 9) << 6 | bits(r, 7, 3) << 1);
    return 0;
}
int t_ext(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 2, 0)); d.rm = R(bits(r, 5, 3)); d.shift = 0;
    return 0;
}
int t_push(std::uint32_t r, std::uint32_t, Decoded& d) {
    // Bit 8 of the encoding stands for LR and is moved to position 14, so the list has one bit per
    // register number, as x_stm expects. An empty list is declined.
    d.rn = 13; d.imm = bits(r, 7, 0) | bit(r, 8) << 14;
    return d.imm ? 0 : -1;
}
int t_pop(std::uint32_t r, std::uint32_t, Decoded& d) {
    // As in t_push, except that the extra bit stands for PC and goes to position 15, which x_ldm
    // handles as a branch after the other registers.
    d.rn = 13; d.imm = bits(r, 7, 0) | bit(r, 8) << 15;
    return d.imm ? 0 : -1;
}
int t_cps(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.aux = std::uint8_t(bit(r, 4)); d.imm = bits(r, 1, 0);
    return d.imm ? 0 : -1;
}
int t_rev(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 2, 0)); d.rm = R(bits(r, 5, 3));
    return 0;
}
int t_imm8_only(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.imm = bits(r, 7, 0);
    return 0;
}
int t_it(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.imm = bits(r, 7, 0);
    // A zero mask denotes a hint and not an IT block; the earlier hint rows take all of those. A
    // first condition of 15 is unpredictable and declined.
    return (d.imm & 0xF) == 0 || (d.imm >> 4) == 0xF ? -1 : 0;
}
int t_none(std::uint32_t, std::uint32_t, Decoded&) { return 0; }
int t_stm(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rn = R(bits(r, 10, 8)); d.imm = bits(r, 7, 0);
    return d.imm ? 0 : -1;
}
int t_ldm(std::uint32_t r, std::uint32_t, Decoded& d) {  // writeback unless Rn is in the list
    d.rn = R(bits(r, 10, 8)); d.imm = bits(r, 7, 0);
    if (!d.imm) return -1;
    // The variant picks the executor: 0 has no writeback, 1 has it. When the base is itself
    // loaded, the loaded value must win, so variant 0 is chosen.
    return (d.imm >> d.rn) & 1 ? 0 : 1;
}
int t_bcond(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    // The doubled 8-bit field is a signed 9-bit offset, from -256 to 254. A field of 0xFE gives
    // 0x1FC, which extends to -4, so the target is pc itself: the branch-to-self that
    // classify_loop looks for.
    d.aux = std::uint8_t(bits(r, 11, 8)); d.imm = pc + 4 + sext(bits(r, 7, 0) << 1, 9);
    return d.aux >= 14 ? -1 : 0;
}
int t_b(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    // Condition 14 means always, which lets the loop executors treat this like a conditional
    // branch. The offset covers -2048 to 2046 bytes.
    d.aux = 14; d.imm = pc + 4 + sext(bits(r, 10, 0) << 1, 12);
    return 0;
}

// --- 32-bit: raw = first halfword << 16 | second halfword ---
inline std::uint32_t h1(std::uint32_t r) { return r >> 16; }
inline std::uint32_t h2(std::uint32_t r) { return r & 0xFFFF; }
// Collects the scattered i:imm3:imm8 fields into 12 bits. Some rows expand the result as a
// modified immediate, others use it as a plain number from 0 to 4095.
inline std::uint32_t imm12_of(std::uint32_t r) { return bit(r, 26) << 11 | bits(r, 14, 12) << 8 | bits(r, 7, 0); }
// The shift amount is split into imm3 (bits 14:12) and imm2 (bits 7:6): 010 and 11 combine to 2 *
// 4 + 3 = 11.
inline unsigned imm5_of(std::uint32_t r) { return bits(r, 14, 12) << 2 | bits(r, 7, 6); }

int w_dp_imm_common(std::uint32_t r, Decoded& d) {
    d.rn = R(bits(r, 19, 16)); d.rd = R(bits(r, 11, 8));
    bool carry;
    // The expansion can reject a pattern, in which case the row is declined. It also says whether
    // the value carries into C; that goes to aux, since only flag-setting logical operations will
    // use it.
    if (!thumb_expand_imm(imm12_of(r), d.imm, carry)) return -1;
    d.aux = carry ? kImmCarry : 0;
    // The S bit serves as the variant, matching the DP macro's order: index 0 leaves the flags
    // alone, index 1 sets them. Rows for comparisons have a null pointer at index 0.
    return int(bit(r, 20));
}
int w_dp_imm(std::uint32_t r, std::uint32_t, Decoded& d) {
    int v = w_dp_imm_common(r, d);
    // PC in either field means a different instruction: rd = 15 with S set is a comparison, and rn
    // = 15 turns ORR into MOV and ORN into MVN. Those rows stand earlier in the table, so what
    // still arrives here with PC is declined.
    return d.rd == 15 || d.rn == 15 ? -1 : v;
}
int w_dp_imm_cmp(std::uint32_t r, std::uint32_t, Decoded& d) {
    int v = w_dp_imm_common(r, d);
    // The pattern fixes rd at 15 for comparisons, so only rn is checked; x_dp does not write rd
    // for them.
    return d.rn == 15 ? -1 : v;
}
int w_dp_imm_mov(std::uint32_t r, std::uint32_t, Decoded& d) {
    int v = w_dp_imm_common(r, d);
    return d.rd == 15 ? -1 : v;
}
int w_dp_reg_common(std::uint32_t r, Decoded& d) {
    d.rn = R(bits(r, 19, 16)); d.rd = R(bits(r, 11, 8)); d.rm = R(bits(r, 3, 0));
    d.shift = pack_imm_shift(bits(r, 5, 4), imm5_of(r));
    return d.rm == 15 ? -1 : int(bit(r, 20));
}
int w_dp_reg(std::uint32_t r, std::uint32_t, Decoded& d) {
    int v = w_dp_reg_common(r, d);
    return d.rd == 15 || d.rn == 15 ? -1 : v;
}
int w_dp_reg_cmp(std::uint32_t r, std::uint32_t, Decoded& d) {
    int v = w_dp_reg_common(r, d);
    return d.rn == 15 ? -1 : v;
}
int w_dp_reg_mov(std::uint32_t r, std::uint32_t, Decoded& d) {
    int v = w_dp_reg_common(r, d);
    return d.rd == 15 ? -1 : v;
}
int w_addw(std::uint32_t r, std::uint32_t, Decoded& d) {
    // The 12-bit field is used unexpanded, so every offset from 0 to 4095 can be encoded, and the
    // flags are never set. Subtraction shares this layout; the difference lies in the executor of
    // its row.
    d.rn = R(bits(r, 19, 16)); d.rd = R(bits(r, 11, 8)); d.imm = imm12_of(r);
    return d.rd == 15 ? -1 : 0;
}
int w_subw(std::uint32_t r, std::uint32_t pc, Decoded& d) { return w_addw(r, pc, d); }
int w_adr_add(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    d.rd = R(bits(r, 11, 8)); d.imm = align4(pc + 4) + imm12_of(r);
    return d.rd == 15 ? -1 : 0;
}
int w_adr_sub(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    d.rd = R(bits(r, 11, 8)); d.imm = align4(pc + 4) - imm12_of(r);
    return d.rd == 15 ? -1 : 0;
}
// The architecture's BadReg(): SP and PC are UNPREDICTABLE as these
// operands; LR (r14) is an ordinary register.
inline bool bad_reg(unsigned r) { return r == 13 || r == 15; }

int w_movw(std::uint32_t r, std::uint32_t, Decoded& d) {
    // Builds a 16-bit value from imm4:i:imm3:imm8. For 0x1234 the fields are 1, 0, 2 and 0x34.
    // MOVT uses the same extractor, and x_movt moves the value to the upper half.
    d.rd = R(bits(r, 11, 8)); d.imm = bits(r, 19, 16) << 12 | bit(r, 26) << 11 | bits(r, 14, 12) << 8 | bits(r, 7, 0);
    return bad_reg(d.rd) ? -1 : 0;
}
int w_sat(std::uint32_t r, std::uint32_t, Decoded& d, bool is_signed) {
    d.rd = R(bits(r, 11, 8)); d.rn = R(bits(r, 19, 16));
    unsigned sh = bit(r, 21), imm5 = imm5_of(r);
    if (sh && imm5 == 0) return -1;  // SSAT16/USAT16 (DSP)
    d.shift = pack_imm_shift(sh ? kAsr : kLsl, imm5);
    // The signed form encodes the bit count minus one, because saturating to 0 signed bits makes
    // no sense: a field of 7 means 8 bits, the range -128 to 127. The unsigned form stores the
    // count directly and may be 0.
    d.imm = bits(r, 4, 0) + (is_signed ? 1 : 0);
    return bad_reg(d.rd) || bad_reg(d.rn) ? -1 : 0;
}
int w_ssat(std::uint32_t r, std::uint32_t pc, Decoded& d) { return w_sat(r, pc, d, true); }
int w_usat(std::uint32_t r, std::uint32_t pc, Decoded& d) { return w_sat(r, pc, d, false); }
int w_bfx(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 11, 8)); d.rn = R(bits(r, 19, 16));
    // The encoding holds width - 1, so widths run from 1 to 32. A field that would extend past bit
    // 31 is declined, which x_bfx relies on when it masks and extends.
    unsigned lsb = imm5_of(r), width = bits(r, 4, 0) + 1;
    d.imm = lsb | width << 8;
    return lsb + width > 32 || bad_reg(d.rd) || bad_reg(d.rn) ? -1 : 0;
}
int w_bfi(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 11, 8)); d.rn = R(bits(r, 19, 16));
    unsigned lsb = imm5_of(r), msb = bits(r, 4, 0);
    d.imm = lsb | msb << 8;
    // rn = 15 is let through on purpose: it is how BFC is encoded, and x_bfi then inserts zeros.
    // This encoding gives the top bit of the field, not its width, so the order of the two has to
    // be checked.
    return msb < lsb || bad_reg(d.rd) || d.rn == 13 ? -1 : 0;
}
int w_bcond(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    d.aux = std::uint8_t(bits(r, 25, 22));
    // The bits are reordered as S:J2:J1:imm6:imm11:0, a signed 21-bit offset reaching about 1 MB
    // either way. Unlike in w_b_offset, J1 and J2 are used as they stand. Codes 14 and 15 in the
    // condition field belong to the miscellaneous control instructions.
    std::uint32_t off = bit(r, 26) << 20 | bit(r, 11) << 19 | bit(r, 13) << 18 | bits(r, 21, 16) << 12 | bits(r, 10, 0) << 1;
    d.imm = pc + 4 + sext(off, 21);
    return d.aux >= 14 ? -1 : 0;
}
std::uint32_t w_b_offset(std::uint32_t r) {
    // The two upper offset bits are stored XORed with the sign and inverted. For a short forward
    // branch S = 0 and J1 = J2 = 1, so both come out as 0; for a short backward one S = 1 and J1 =
    // J2 = 1 give 1, as sign extension requires. The range is about 16 MB either way.
    std::uint32_t s = bit(r, 26), i1 = !(bit(r, 13) ^ s), i2 = !(bit(r, 11) ^ s);
    return sext(s << 24 | i1 << 23 | i2 << 22 | bits(r, 25, 16) << 12 | bits(r, 10, 0) << 1, 25);
}
int w_b(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    d.aux = 14; d.imm = pc + 4 + w_b_offset(r);
    return 0;
}
int w_msr(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rn = R(bits(r, 19, 16)); d.imm = bits(r, 7, 0); d.aux = std::uint8_t(bits(r, 11, 10));
    if (bad_reg(d.rn)) return -1;
    if (d.imm <= 7) return d.aux == 2 ? 0 : -1;  // only the nzcvq mask exists without DSP
    return d.aux == 2 ? 0 : -1;
}
int w_mrs(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 11, 8)); d.imm = bits(r, 7, 0);
    return bad_reg(d.rd) ? -1 : 0;
}
int w_hint(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.imm = bits(r, 7, 0);
    return 0;
}
int w_barrier(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.imm = bits(r, 7, 4);
    // The option field separates CLREX (2), which must close the exclusive monitor, from DSB, DMB
    // and ISB (4 to 6), which do nothing in this model and run as a NOP.
    return d.imm == 2 ? 0 : (d.imm >= 4 && d.imm <= 6) ? 1 : -1;
}
int w_ls_imm12(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 15, 12)); d.rn = R(bits(r, 19, 16)); d.imm = bits(r, 11, 0);
    // Variant 3 stands for a load into PC. Only the word rows provide an executor for it; a row
    // with a null or missing entry there is passed over by match_row.
    return d.rd == 15 ? 3 : 0;
}
int w_st_imm12(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    int v = w_ls_imm12(r, pc, d);
    return v == 3 || d.rn == 15 ? -1 : 0;
}
// Immediate 8 with P U W: variant 0 offset, 1 pre-indexed, 2 post-indexed, 3 load to PC.
int w_ls_imm8(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 15, 12)); d.rn = R(bits(r, 19, 16));
    unsigned p = bit(r, 10), u = bit(r, 9), w = bit(r, 8);
    // P = W = 0 is not a valid form, and P = U = 1 with W = 0 is the unprivileged access, which
    // has its own row. PC as base belongs to the literal loads.
    if ((!p && !w) || (p && u && !w) || d.rn == 15) return -1;
    // A downward offset is stored negated modulo 2^32, so address() only ever has to add: an
    // offset of 4 with U = 0 becomes 0xFFFFFFFC.
    d.imm = u ? bits(r, 7, 0) : 0u - bits(r, 7, 0);
    int mode = p && !w ? 0 : p ? 1 : 2;
    // With writeback the base and the transferred register would compete for the same destination,
    // so the combination is declined.
    if (w && d.rn == d.rd) return -1;
    // x_ld_pc is a single function for all modes and learns the mode from aux; the other variants
    // have it built into their executor.
    if (d.rd == 15) { d.aux = std::uint8_t(mode == 0 ? Am::Off : mode == 1 ? Am::Pre : Am::Post); return 3; }
    return mode;
}
int w_ld_imm8(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    int v = w_ls_imm8(r, pc, d);
    if (v == 0) d.cycles = base_cycles(Cost::Load);
    return v;
}
int w_st_imm8(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    int v = w_ls_imm8(r, pc, d);
    if (v == 3) return -1;
    // The row is priced as Cost::Store for its indexed variants. The offset variant costs the same
    // as the other immediate-offset stores, so the figure preset by match_row is replaced.
    if (v == 0) d.cycles = base_cycles(Cost::StoreImm);
    return v;
}
int w_ld_imm8_narrow(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    int v = w_ls_imm8(r, pc, d);
    return v == 3 ? -1 : v;
}
int w_ls_t(std::uint32_t r, std::uint32_t, Decoded& d) {  // unprivileged: as the offset form here
    d.rd = R(bits(r, 15, 12)); d.rn = R(bits(r, 19, 16)); d.imm = bits(r, 7, 0);
    return bad_reg(d.rd) || d.rn == 15 ? -1 : 0;
}
int w_ls_reg(std::uint32_t r, std::uint32_t, Decoded& d) {
    // The index is scaled by 1, 2, 4 or 8 through the two-bit shift field, whatever the access
    // size.
    d.rd = R(bits(r, 15, 12)); d.rn = R(bits(r, 19, 16)); d.rm = R(bits(r, 3, 0)); d.shift = std::uint8_t(bits(r, 5, 4));
    if (bad_reg(d.rm) || d.rn == 15) return -1;
    if (d.rd == 15) { d.aux = std::uint8_t(Am::Reg); return 3; }
    return 0;
}
int w_st_reg(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    int v = w_ls_reg(r, pc, d);
    return v == 3 ? -1 : v;
}
int w_ld_lit(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    d.rd = R(bits(r, 15, 12)); d.rn = kNoReg;
    // Bit 23 chooses the direction, so literals can lie up to 4095 bytes before or after the
    // aligned PC. The 16-bit form can only reach forward.
    d.imm = bit(r, 23) ? align4(pc + 4) + bits(r, 11, 0) : align4(pc + 4) - bits(r, 11, 0);
    if (d.rd == 15) { d.aux = std::uint8_t(Am::Lit); return 3; }
    return 0;
}
int w_ld_lit_narrow(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    int v = w_ld_lit(r, pc, d);
    return v == 3 ? -1 : v;
}
// PLD/PLI and the unallocated halfword hints (Rt = 15): executed as NOP.
int w_mem_hint(std::uint32_t r, std::uint32_t, Decoded&) {
    unsigned rn = bits(r, 19, 16), op2 = bits(r, 11, 6);
    if (bit(r, 23) || rn == 15) return 0;       // imm12 / literal
    if ((op2 >> 2) == 0x30) return 0;           // imm8 with P=1 U=0 W=0
    if (op2 == 0) return bad_reg(bits(r, 3, 0)) ? -1 : 0;  // register
    return -1;
}
int w_ldm(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rn = R(bits(r, 19, 16)); d.imm = bits(r, 15, 0);
    bool w = bit(r, 21);
    // The architecture leaves single-register lists and lists with both LR and PC unpredictable
    // here, so they are declined. The popcount test also rules out an empty list.
    if (d.rn == 15 || (d.imm & 0xC000) == 0xC000 || std::popcount(d.imm) < 2) return -1;
    // Here a written-back base inside the list is declined, unlike the 16-bit form, where t_ldm
    // resolves the same situation by dropping the writeback.
    if (w && ((d.imm >> d.rn) & 1)) return -1;
    return w ? 1 : 0;
}
int w_stm(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rn = R(bits(r, 19, 16)); d.imm = bits(r, 15, 0);
    bool w = bit(r, 21);
    if (d.rn == 15 || std::popcount(d.imm) < 2) return -1;
    if (w && ((d.imm >> d.rn) & 1)) return -1;
    return w ? 1 : 0;
}
// LDRD/STRD: variant 0 offset, 1 pre, 2 post, 3 literal.
int w_dual(std::uint32_t r, std::uint32_t pc, Decoded& d) {
    d.rd = R(bits(r, 15, 12)); d.ra = R(bits(r, 11, 8)); d.rn = R(bits(r, 19, 16));
    unsigned p = bit(r, 24), u = bit(r, 23), w = bit(r, 21);
    std::uint32_t off = bits(r, 7, 0) * 4;
    d.imm = u ? off : 0u - off;
    if (bad_reg(d.rd) || bad_reg(d.ra)) return -1;
    if (d.rn == 15) {
        // A PC base is meaningful only for a plain load: the instruction must be an LDRD, with the
        // offset applied and no writeback.
        if (!p || w || !bit(r, 20)) return -1;
        // From here on imm is the final address, and rn is replaced by kNoReg so that decode_raw
        // does not treat the instruction as one that reads r15.
        d.imm = align4(pc + 4) + d.imm;
        d.rn = kNoReg;
        return 3;
    }
    if (w && (d.rn == d.rd || d.rn == d.ra)) return -1;
    return p && !w ? 0 : p ? 1 : 2;
}
int w_ldrex(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 15, 12)); d.rn = R(bits(r, 19, 16)); d.imm = bits(r, 7, 0) * 4;
    return bad_reg(d.rd) || d.rn == 15 ? -1 : 0;
}
int w_strex(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 15, 12)); d.ra = R(bits(r, 11, 8)); d.rn = R(bits(r, 19, 16)); d.imm = bits(r, 7, 0) * 4;
    // The status register must differ from both the base and the data register; otherwise writing
    // 0 or 1 would destroy a value that a retry of the sequence still needs.
    return bad_reg(d.rd) || bad_reg(d.ra) || d.rn == 15 || d.ra == d.rn || d.ra == d.rd ? -1 : 0;
}
int w_ldrex_bh(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 15, 12)); d.rn = R(bits(r, 19, 16)); d.imm = 0;
    return bad_reg(d.rd) || d.rn == 15 ? -1 : 0;
}
int w_strex_bh(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 15, 12)); d.ra = R(bits(r, 3, 0)); d.rn = R(bits(r, 19, 16)); d.imm = 0;
    return bad_reg(d.rd) || bad_reg(d.ra) || d.rn == 15 || d.ra == d.rn || d.ra == d.rd ? -1 : 0;
}
int w_tb(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rn = R(bits(r, 19, 16)); d.rm = R(bits(r, 3, 0));
    // PC is allowed as the table base, the usual case of a table placed directly after the
    // instruction. decode_raw then adds x_pc_then, so r[15] reads as pc + 4, which is exactly
    // where such a table begins.
    return d.rn == 13 || bad_reg(d.rm) ? -1 : 0;
}
int w_shift_reg(std::uint32_t r, std::uint32_t, Decoded& d) {  // Rd = Rn shift Rm
    // The type comes from the encoding bits that differ between the four shift rows, which is why
    // LSL, LSR, ASR and ROR can share one extractor and one pair of executors.
    d.rd = R(bits(r, 11, 8)); d.rm = R(bits(r, 19, 16)); d.ra = R(bits(r, 3, 0)); d.shift = std::uint8_t(bits(r, 22, 21));
    return bad_reg(d.rd) || bad_reg(d.rm) || bad_reg(d.ra) ? -1 : int(bit(r, 20));
}
int w_ext(std::uint32_t r, std::uint32_t, Decoded& d) {
    // The two-bit field counts bytes, so the stored rotation is 0, 8, 16 or 24 bits.
    d.rd = R(bits(r, 11, 8)); d.rm = R(bits(r, 3, 0)); d.shift = std::uint8_t(bits(r, 5, 4) * 8);
    return bad_reg(d.rd) || bad_reg(d.rm) ? -1 : 0;
}
int w_misc(std::uint32_t r, std::uint32_t, Decoded& d) {  // REV, RBIT, CLZ: both Rm copies must agree
    d.rd = R(bits(r, 11, 8)); d.rm = R(bits(r, 3, 0));
    return bad_reg(d.rd) || bad_reg(d.rm) || bits(r, 19, 16) != d.rm ? -1 : 0;
}
int w_mul(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 11, 8)); d.rn = R(bits(r, 19, 16)); d.rm = R(bits(r, 3, 0)); d.ra = R(bits(r, 15, 12));
    // ra = 15 is not declined because that value in the accumulator field marks a plain MUL, whose
    // row comes before the one for MLA.
    return bad_reg(d.rd) || bad_reg(d.rn) || bad_reg(d.rm) || d.ra == 13 ? -1 : 0;
}
int w_lmul(std::uint32_t r, std::uint32_t, Decoded& d) {  // rd = RdLo, ra = RdHi
    d.rd = R(bits(r, 15, 12)); d.ra = R(bits(r, 11, 8)); d.rn = R(bits(r, 19, 16)); d.rm = R(bits(r, 3, 0));
    // The two halves of the result need separate registers; writing both to one would lose half of
    // the product.
    return bad_reg(d.rd) || bad_reg(d.ra) || bad_reg(d.rn) || bad_reg(d.rm) || d.rd == d.ra ? -1 : 0;
}
int w_div(std::uint32_t r, std::uint32_t, Decoded& d) {
    d.rd = R(bits(r, 11, 8)); d.rn = R(bits(r, 19, 16)); d.rm = R(bits(r, 3, 0));
    return bad_reg(d.rd) || bad_reg(d.rn) || bad_reg(d.rm) ? -1 : 0;
}

// ---------------------------------------------------------------------------
// The encoding table
// ---------------------------------------------------------------------------

enum : std::uint16_t {
    // The executor pair is ordered by the DP macro, so exec[1] is the flag-setting one. decode_raw
    // places the two in fn and fn_it, which means that no executor has to check for an IT block at
    // run time.
    kItNoFlags = 1 << 0,  // 16-bit: sets flags outside an IT block only (exec[1] outside, exec[0] inside)
    kPure = 1 << 1,       // no store, no side effect, no PC write: may stand in a poll loop
    // The three load properties tell classify_loop how a load's address is formed, so that it can
    // be recomputed later from the registers.
    kLoadOff = 1 << 2,    // pure load, address Rn + imm
    kLoadReg = 1 << 3,    // pure load, address Rn + (Rm << shift)
    kLoadLit = 1 << 4,    // pure load, address imm
    kBranchRel = 1 << 5,  // direct branch: imm = target, aux = condition (14: always)
    // Marks only the shape. classify_loop still checks that the amount is 1, that source and
    // destination agree, and that the flags are really set, since the 32-bit row also covers SUB
    // without S.
    kSubsImm = 1 << 6,    // SUBS Rd, Rn, #imm (delay-loop candidate)
};

struct Row {
    const char* name;
    const char* pattern;
    Extract extract;
    // Indexed by the extractor's return value. A null slot means that the row does not take that
    // variant, and the search goes on with the next row. Rows with kItNoFlags use slots 0 and 1
    // for the form without and with flags.
    Exec exec[4];
    Cost cost;
    std::uint16_t props;
    // These three fields are derived from the pattern by parse_pattern when the program starts, so
    // the table text remains the only place where an encoding is written down.
    std::uint32_t mask = 0, match = 0;
    std::uint8_t len = 0;
};

// The order of the pair is the S bit: index 0 leaves the flags, index 1 sets them. The 32-bit
// extractors return that bit directly.
#define DP(op, src) {seq<x_dp<Op::op, Src::src, false>>, seq<x_dp<Op::op, Src::src, true>>}
#define E1(f) {f}
// Slots follow the numbering of w_ls_imm8: offset, pre-indexed, post-indexed, load to PC. The byte
// and halfword rows use this macro too, but their extractor declines variant 3, so the last slot
// serves word loads only.
#define LD(sz) {mem<x_ld<Sz::sz, Am::Off>>, mem<x_ld<Sz::sz, Am::Pre>>, mem<x_ld<Sz::sz, Am::Post>>, via<x_ld_pc>}
#define ST(sz) {mem<x_st<Sz::sz, Am::Off>>, mem<x_st<Sz::sz, Am::Pre>>, mem<x_st<Sz::sz, Am::Post>>}

constexpr std::uint16_t kPureAlu = kPure;

// Not const, because TableInit fills in mask, match and len. Rows are tried from the top, so a
// more specific encoding has to stand before the general one it overlaps; moving a row can change
// what is decoded without any error at build time.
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
    {"CMP (immediate) T1", "001 01 nnn iiiiiiii", t_imm8, {seq<x_dp<Op::CMP, Src::Imm, true>>}, Cost::Alu, kPureAlu},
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
    {"TST (register) T1", "010000 1000 mmm nnn", t_dp, {seq<x_dp<Op::TST, Src::Reg, true>>}, Cost::Alu, kPureAlu},
    {"RSB (immediate) T1", "010000 1001 nnn ddd", t_neg, DP(RSB, Imm), Cost::Alu, kItNoFlags | kPureAlu},
    {"CMP (register) T1", "010000 1010 mmm nnn", t_dp, {seq<x_dp<Op::CMP, Src::Reg, true>>}, Cost::Alu, kPureAlu},
    {"CMN (register) T1", "010000 1011 mmm nnn", t_dp, {seq<x_dp<Op::CMN, Src::Reg, true>>}, Cost::Alu, kPureAlu},
    {"ORR (register) T1", "010000 1100 mmm ddd", t_dp, DP(ORR, Reg), Cost::Alu, kItNoFlags | kPureAlu},
    {"MUL T1", "010000 1101 nnn ddd", t_mul, {seq<x_mul<false>>, seq<x_mul<true>>}, Cost::Mul, kItNoFlags | kPureAlu},
    {"BIC (register) T1", "010000 1110 mmm ddd", t_dp, DP(BIC, Reg), Cost::Alu, kItNoFlags | kPureAlu},
    {"MVN (register) T1", "010000 1111 mmm ddd", t_dp, DP(MVN, Reg), Cost::Alu, kItNoFlags | kPureAlu},

    // ===== 16-bit: special data processing, branch and exchange =====
    {"ADD (register) T2 to PC", "010001 00 1 mmmm 111", t_add_pc, E1(via<x_add_pc>), Cost::Branch, 0},
    {"ADD (register) T2", "010001 00 D mmmm ddd", t_hi, {seq<x_dp<Op::ADD, Src::Reg, false>>}, Cost::Alu, kPureAlu},
    {"CMP (register) T2", "010001 01 N mmmm nnn", t_cmp_hi, {seq<x_dp<Op::CMP, Src::Reg, true>>}, Cost::Alu, kPureAlu},
    {"MOV (register) T1 to PC", "010001 10 1 mmmm 111", t_bx, E1(via<x_mov_pc>), Cost::Branch, 0},
    {"MOV (register) T1", "010001 10 D mmmm ddd", t_mov_hi, {seq<x_dp<Op::MOV, Src::Reg, false>>}, Cost::Alu, kPureAlu},
    {"BX T1", "010001 11 0 mmmm 000", t_bx, E1(x_bx), Cost::Branch, 0},
    {"BLX (register) T1", "010001 11 1 mmmm 000", t_blx, E1(via<x_blx>), Cost::Branch, 0},

    // ===== 16-bit: loads and stores =====
    {"LDR (literal) T1", "01001 ttt iiiiiiii", t_ldr_lit, {mem<x_ld<Sz::W, Am::Lit>>}, Cost::Load, kPure | kLoadLit},
    {"STR (register) T1", "0101 000 mmm nnn ttt", t_ls_reg, {mem<x_st<Sz::W, Am::Reg>>}, Cost::Store, 0},
    {"STRH (register) T1", "0101 001 mmm nnn ttt", t_ls_reg, {mem<x_st<Sz::H, Am::Reg>>}, Cost::Store, 0},
    {"STRB (register) T1", "0101 010 mmm nnn ttt", t_ls_reg, {mem<x_st<Sz::B, Am::Reg>>}, Cost::Store, 0},
    {"LDRSB (register) T1", "0101 011 mmm nnn ttt", t_ls_reg, {mem<x_ld<Sz::SB, Am::Reg>>}, Cost::Load, kPure | kLoadReg},
    {"LDR (register) T1", "0101 100 mmm nnn ttt", t_ls_reg, {mem<x_ld<Sz::W, Am::Reg>>}, Cost::Load, kPure | kLoadReg},
    {"LDRH (register) T1", "0101 101 mmm nnn ttt", t_ls_reg, {mem<x_ld<Sz::H, Am::Reg>>}, Cost::Load, kPure | kLoadReg},
    {"LDRB (register) T1", "0101 110 mmm nnn ttt", t_ls_reg, {mem<x_ld<Sz::B, Am::Reg>>}, Cost::Load, kPure | kLoadReg},
    {"LDRSH (register) T1", "0101 111 mmm nnn ttt", t_ls_reg, {mem<x_ld<Sz::SH, Am::Reg>>}, Cost::Load, kPure | kLoadReg},
    {"STR (immediate) T1", "0110 0 iiiii nnn ttt", t_ls_imm<2>, {mem<x_st<Sz::W, Am::Off>>}, Cost::StoreImm, 0},
    {"LDR (immediate) T1", "0110 1 iiiii nnn ttt", t_ls_imm<2>, {mem<x_ld<Sz::W, Am::Off>>}, Cost::Load, kPure | kLoadOff},
    {"STRB (immediate) T1", "0111 0 iiiii nnn ttt", t_ls_imm<0>, {mem<x_st<Sz::B, Am::Off>>}, Cost::StoreImm, 0},
    {"LDRB (immediate) T1", "0111 1 iiiii nnn ttt", t_ls_imm<0>, {mem<x_ld<Sz::B, Am::Off>>}, Cost::Load, kPure | kLoadOff},
    {"STRH (immediate) T1", "1000 0 iiiii nnn ttt", t_ls_imm<1>, {mem<x_st<Sz::H, Am::Off>>}, Cost::StoreImm, 0},
    {"LDRH (immediate) T1", "1000 1 iiiii nnn ttt", t_ls_imm<1>, {mem<x_ld<Sz::H, Am::Off>>}, Cost::Load, kPure | kLoadOff},
    {"STR (immediate) T2", "1001 0 ttt iiiiiiii", t_ls_sp, {mem<x_st<Sz::W, Am::Off>>}, Cost::StoreImm, 0},
    {"LDR (immediate) T2", "1001 1 ttt iiiiiiii", t_ls_sp, {mem<x_ld<Sz::W, Am::Off>>}, Cost::Load, kPure | kLoadOff},

    // ===== 16-bit: PC- and SP-relative addresses =====
    {"ADR T1", "10100 ddd iiiiiiii", t_adr, {seq<x_dp<Op::MOV, Src::Imm, false>>}, Cost::Alu, kPureAlu},
    {"ADD (SP plus immediate) T1", "10101 ddd iiiiiiii", t_add_sp_imm8, {seq<x_dp<Op::ADD, Src::Imm, false>>}, Cost::Alu, kPureAlu},

    // ===== 16-bit: miscellaneous =====
    {"ADD (SP plus immediate) T2", "1011 0000 0 iiiiiii", t_sp_imm7, {seq<x_dp<Op::ADD, Src::Imm, false>>}, Cost::Alu, 0},
    {"SUB (SP minus immediate) T1", "1011 0000 1 iiiiiii", t_sp_imm7, {seq<x_dp<Op::SUB, Src::Imm, false>>}, Cost::Alu, 0},
    {"CBZ T1", "1011 0 0 i 1 iiiii nnn", t_cbz, E1(x_cbz<false>), Cost::Branch, 0},
    {"CBNZ T1", "1011 1 0 i 1 iiiii nnn", t_cbz, E1(x_cbz<true>), Cost::Branch, 0},
    {"SXTH T1", "1011 0010 00 mmm ddd", t_ext, {seq<x_ext<true, 16>>}, Cost::Alu, kPureAlu},
    {"SXTB T1", "1011 0010 01 mmm ddd", t_ext, {seq<x_ext<true, 8>>}, Cost::Alu, kPureAlu},
    {"UXTH T1", "1011 0010 10 mmm ddd", t_ext, {seq<x_ext<false, 16>>}, Cost::Alu, kPureAlu},
    {"UXTB T1", "1011 0010 11 mmm ddd", t_ext, {seq<x_ext<false, 8>>}, Cost::Alu, kPureAlu},
    {"PUSH T1", "1011 010 M rrrrrrrr", t_push, {via<x_stm<true, true>>}, Cost::Multiple, 0},
    {"CPS T1", "1011 0110 011 m 0 0 I F", t_cps, E1(via<x_cps>), Cost::Alu, 0},
    {"REV T1", "1011 1010 00 mmm ddd", t_rev, E1(seq<x_rev>), Cost::Alu, kPureAlu},
    {"REV16 T1", "1011 1010 01 mmm ddd", t_rev, E1(seq<x_rev16>), Cost::Alu, kPureAlu},
    {"REVSH T1", "1011 1010 11 mmm ddd", t_rev, E1(seq<x_revsh>), Cost::Alu, kPureAlu},
    {"POP T1", "1011 110 P rrrrrrrr", t_pop, {via<x_ldm<true, false>>}, Cost::Multiple, 0},
    {"BKPT T1", "1011 1110 iiiiiiii", t_imm8_only, E1(via<x_bkpt>), Cost::Alu, 0},
    {"NOP T1", "1011 1111 0000 0000", t_none, E1(seq<x_nop>), Cost::Alu, kPureAlu},
    {"YIELD T1", "1011 1111 0001 0000", t_none, E1(seq<x_nop>), Cost::Alu, kPureAlu},
    {"WFE T1", "1011 1111 0010 0000", t_none, E1(seq<x_wfe>), Cost::Alu, 0},
    {"WFI T1", "1011 1111 0011 0000", t_none, E1(seq<x_wfi>), Cost::Alu, 0},
    {"SEV T1", "1011 1111 0100 0000", t_none, E1(seq<x_sev>), Cost::Alu, 0},
    {"hint (unallocated) T1", "1011 1111 oooo 0000", t_none, E1(seq<x_nop>), Cost::Alu, kPureAlu},
    {"IT T1", "1011 1111 cccc mmmm", t_it, E1(seq<x_it>), Cost::Alu, 0},

    // ===== 16-bit: multiple loads and stores, branches, supervisor call =====
    {"STM T1", "11000 nnn rrrrrrrr", t_stm, {via<x_stm<true, false>>}, Cost::Multiple, 0},
    {"LDM T1", "11001 nnn rrrrrrrr", t_ldm, {via<x_ldm<false, false>>, via<x_ldm<true, false>>}, Cost::Multiple, 0},
    {"UDF T1", "1101 1110 iiiiiiii", t_none, E1(via<x_undef>), Cost::Alu, 0},
    {"SVC T1", "1101 1111 iiiiiiii", t_imm8_only, E1(via<x_svc>), Cost::Alu, 0},
    {"B T1", "1101 cccc iiiiiiii", t_bcond, E1(x_bcond), Cost::Branch, kBranchRel},
    {"B T2", "11100 iiiiiiiiiii", t_b, E1(x_b), Cost::Branch, kBranchRel},

    // ===== 32-bit: load/store multiple =====
    {"STM T2", "1110 1000 10 W 0 nnnn | 0 M 0 rrrrrrrrrrrrr", w_stm, {via<x_stm<false, false>>, via<x_stm<true, false>>}, Cost::Multiple, 0},
    {"LDM T2", "1110 1000 10 W 1 nnnn | P M 0 rrrrrrrrrrrrr", w_ldm, {via<x_ldm<false, false>>, via<x_ldm<true, false>>}, Cost::Multiple, 0},
    {"STMDB T1", "1110 1001 00 W 0 nnnn | 0 M 0 rrrrrrrrrrrrr", w_stm, {via<x_stm<false, true>>, via<x_stm<true, true>>}, Cost::Multiple, 0},
    {"LDMDB T1", "1110 1001 00 W 1 nnnn | P M 0 rrrrrrrrrrrrr", w_ldm, {via<x_ldm<false, true>>, via<x_ldm<true, true>>}, Cost::Multiple, 0},

    // ===== 32-bit: load/store dual or exclusive, table branch =====
    {"STREX T1", "1110 1000 0100 nnnn | tttt dddd iiiiiiii", w_strex, {via<x_strex<Sz::W>>}, Cost::Store, 0},
    {"LDREX T1", "1110 1000 0101 nnnn | tttt 1111 iiiiiiii", w_ldrex, {via<x_ldrex<Sz::W>>}, Cost::Load, 0},
    {"STRD (immediate) T1 post", "1110 100 0 U 1 1 0 nnnn | tttt TTTT iiiiiiii", w_dual, {nullptr, nullptr, via<x_dual<Am::Post, false>>}, Cost::Dual, 0},
    {"LDRD (immediate) T1 post", "1110 100 0 U 1 1 1 nnnn | tttt TTTT iiiiiiii", w_dual, {nullptr, nullptr, via<x_dual<Am::Post, true>>}, Cost::Dual, 0},
    {"STRD (immediate) T1", "1110 100 1 U 1 W 0 nnnn | tttt TTTT iiiiiiii", w_dual, {via<x_dual<Am::Off, false>>, via<x_dual<Am::Pre, false>>}, Cost::Dual, 0},
    {"LDRD (immediate) T1", "1110 100 1 U 1 W 1 nnnn | tttt TTTT iiiiiiii", w_dual, {via<x_dual<Am::Off, true>>, via<x_dual<Am::Pre, true>>, nullptr, via<x_dual<Am::Lit, true>>}, Cost::Dual, 0},
    {"STREXB T1", "1110 1000 1100 nnnn | tttt 1111 0100 dddd", w_strex_bh, {via<x_strex<Sz::B>>}, Cost::Store, 0},
    {"STREXH T1", "1110 1000 1100 nnnn | tttt 1111 0101 dddd", w_strex_bh, {via<x_strex<Sz::H>>}, Cost::Store, 0},
    {"TBB T1", "1110 1000 1101 nnnn | 1111 0000 0000 mmmm", w_tb, E1(via<x_tb<false>>), Cost::Table, 0},
    {"TBH T1", "1110 1000 1101 nnnn | 1111 0000 0001 mmmm", w_tb, E1(via<x_tb<true>>), Cost::Table, 0},
    {"LDREXB T1", "1110 1000 1101 nnnn | tttt 1111 0100 1111", w_ldrex_bh, {via<x_ldrex<Sz::B>>}, Cost::Load, 0},
    {"LDREXH T1", "1110 1000 1101 nnnn | tttt 1111 0101 1111", w_ldrex_bh, {via<x_ldrex<Sz::H>>}, Cost::Load, 0},

    // ===== 32-bit: data processing (shifted register) =====
    {"TST (register) T2", "1110 101 0000 1 nnnn | 0 iii 1111 ii tt mmmm", w_dp_reg_cmp, {nullptr, seq<x_dp<Op::TST, Src::ImmShift, true>>}, Cost::Alu, kPureAlu},
    {"AND (register) T2", "1110 101 0000 S nnnn | 0 iii dddd ii tt mmmm", w_dp_reg, DP(AND, ImmShift), Cost::Alu, kPureAlu},
    {"BIC (register) T2", "1110 101 0001 S nnnn | 0 iii dddd ii tt mmmm", w_dp_reg, DP(BIC, ImmShift), Cost::Alu, kPureAlu},
    {"MOV (register, shifted) T3", "1110 101 0010 S 1111 | 0 iii dddd ii tt mmmm", w_dp_reg_mov, DP(MOV, ImmShift), Cost::Alu, kPureAlu},
    {"ORR (register) T2", "1110 101 0010 S nnnn | 0 iii dddd ii tt mmmm", w_dp_reg, DP(ORR, ImmShift), Cost::Alu, kPureAlu},
    {"MVN (register) T2", "1110 101 0011 S 1111 | 0 iii dddd ii tt mmmm", w_dp_reg_mov, DP(MVN, ImmShift), Cost::Alu, kPureAlu},
    {"ORN (register) T1", "1110 101 0011 S nnnn | 0 iii dddd ii tt mmmm", w_dp_reg, DP(ORN, ImmShift), Cost::Alu, kPureAlu},
    {"TEQ (register) T1", "1110 101 0100 1 nnnn | 0 iii 1111 ii tt mmmm", w_dp_reg_cmp, {nullptr, seq<x_dp<Op::TEQ, Src::ImmShift, true>>}, Cost::Alu, kPureAlu},
    {"EOR (register) T2", "1110 101 0100 S nnnn | 0 iii dddd ii tt mmmm", w_dp_reg, DP(EOR, ImmShift), Cost::Alu, kPureAlu},
    {"CMN (register) T2", "1110 101 1000 1 nnnn | 0 iii 1111 ii tt mmmm", w_dp_reg_cmp, {nullptr, seq<x_dp<Op::CMN, Src::ImmShift, true>>}, Cost::Alu, kPureAlu},
    {"ADD (register) T3", "1110 101 1000 S nnnn | 0 iii dddd ii tt mmmm", w_dp_reg, DP(ADD, ImmShift), Cost::Alu, kPureAlu},
    {"ADC (register) T2", "1110 101 1010 S nnnn | 0 iii dddd ii tt mmmm", w_dp_reg, DP(ADC, ImmShift), Cost::Alu, kPureAlu},
    {"SBC (register) T2", "1110 101 1011 S nnnn | 0 iii dddd ii tt mmmm", w_dp_reg, DP(SBC, ImmShift), Cost::Alu, kPureAlu},
    {"CMP (register) T3", "1110 101 1101 1 nnnn | 0 iii 1111 ii tt mmmm", w_dp_reg_cmp, {nullptr, seq<x_dp<Op::CMP, Src::ImmShift, true>>}, Cost::Alu, kPureAlu},
    {"SUB (register) T2", "1110 101 1101 S nnnn | 0 iii dddd ii tt mmmm", w_dp_reg, DP(SUB, ImmShift), Cost::Alu, kPureAlu},
    {"RSB (register) T1", "1110 101 1110 S nnnn | 0 iii dddd ii tt mmmm", w_dp_reg, DP(RSB, ImmShift), Cost::Alu, kPureAlu},

    // ===== 32-bit: coprocessor space (no coprocessors on the M3) =====
    {"coprocessor (T1)", "1110 11xx xxxx xxxx | xxxx xxxx xxxx xxxx", t_none, E1(via<x_nocp>), Cost::Alu, 0},
    {"coprocessor (T2)", "1111 11xx xxxx xxxx | xxxx xxxx xxxx xxxx", t_none, E1(via<x_nocp>), Cost::Alu, 0},

    // ===== 32-bit: data processing (modified immediate) =====
    {"TST (immediate) T1", "11110 i 0 0000 1 nnnn | 0 iii 1111 iiiiiiii", w_dp_imm_cmp, {nullptr, seq<x_dp<Op::TST, Src::Imm, true>>}, Cost::Alu, kPureAlu},
    {"AND (immediate) T1", "11110 i 0 0000 S nnnn | 0 iii dddd iiiiiiii", w_dp_imm, DP(AND, Imm), Cost::Alu, kPureAlu},
    {"BIC (immediate) T1", "11110 i 0 0001 S nnnn | 0 iii dddd iiiiiiii", w_dp_imm, DP(BIC, Imm), Cost::Alu, kPureAlu},
    {"MOV (immediate) T2", "11110 i 0 0010 S 1111 | 0 iii dddd iiiiiiii", w_dp_imm_mov, DP(MOV, Imm), Cost::Alu, kPureAlu},
    {"ORR (immediate) T1", "11110 i 0 0010 S nnnn | 0 iii dddd iiiiiiii", w_dp_imm, DP(ORR, Imm), Cost::Alu, kPureAlu},
    {"MVN (immediate) T1", "11110 i 0 0011 S 1111 | 0 iii dddd iiiiiiii", w_dp_imm_mov, DP(MVN, Imm), Cost::Alu, kPureAlu},
    {"ORN (immediate) T1", "11110 i 0 0011 S nnnn | 0 iii dddd iiiiiiii", w_dp_imm, DP(ORN, Imm), Cost::Alu, kPureAlu},
    {"TEQ (immediate) T1", "11110 i 0 0100 1 nnnn | 0 iii 1111 iiiiiiii", w_dp_imm_cmp, {nullptr, seq<x_dp<Op::TEQ, Src::Imm, true>>}, Cost::Alu, kPureAlu},
    {"EOR (immediate) T1", "11110 i 0 0100 S nnnn | 0 iii dddd iiiiiiii", w_dp_imm, DP(EOR, Imm), Cost::Alu, kPureAlu},
    {"CMN (immediate) T1", "11110 i 0 1000 1 nnnn | 0 iii 1111 iiiiiiii", w_dp_imm_cmp, {nullptr, seq<x_dp<Op::CMN, Src::Imm, true>>}, Cost::Alu, kPureAlu},
    {"ADD (immediate) T3", "11110 i 0 1000 S nnnn | 0 iii dddd iiiiiiii", w_dp_imm, DP(ADD, Imm), Cost::Alu, kPureAlu},
    {"ADC (immediate) T1", "11110 i 0 1010 S nnnn | 0 iii dddd iiiiiiii", w_dp_imm, DP(ADC, Imm), Cost::Alu, kPureAlu},
    {"SBC (immediate) T1", "11110 i 0 1011 S nnnn | 0 iii dddd iiiiiiii", w_dp_imm, DP(SBC, Imm), Cost::Alu, kPureAlu},
    {"CMP (immediate) T2", "11110 i 0 1101 1 nnnn | 0 iii 1111 iiiiiiii", w_dp_imm_cmp, {nullptr, seq<x_dp<Op::CMP, Src::Imm, true>>}, Cost::Alu, kPureAlu},
    {"SUB (immediate) T3", "11110 i 0 1101 S nnnn | 0 iii dddd iiiiiiii", w_dp_imm, DP(SUB, Imm), Cost::Alu, kPureAlu | kSubsImm},
    {"RSB (immediate) T2", "11110 i 0 1110 S nnnn | 0 iii dddd iiiiiiii", w_dp_imm, DP(RSB, Imm), Cost::Alu, kPureAlu},

    // ===== 32-bit: data processing (plain binary immediate) =====
    {"ADR T3", "11110 i 1 0000 0 1111 | 0 iii dddd iiiiiiii", w_adr_add, {seq<x_dp<Op::MOV, Src::Imm, false>>}, Cost::Alu, kPureAlu},
    {"ADD (immediate) T4", "11110 i 1 0000 0 nnnn | 0 iii dddd iiiiiiii", w_addw, {seq<x_dp<Op::ADD, Src::Imm, false>>}, Cost::Alu, kPureAlu},
    {"MOV (immediate) T3", "11110 i 1 0010 0 iiii | 0 iii dddd iiiiiiii", w_movw, E1(seq<x_movw>), Cost::Alu, kPureAlu},
    {"ADR T2", "11110 i 1 0101 0 1111 | 0 iii dddd iiiiiiii", w_adr_sub, {seq<x_dp<Op::MOV, Src::Imm, false>>}, Cost::Alu, kPureAlu},
    {"SUB (immediate) T4", "11110 i 1 0101 0 nnnn | 0 iii dddd iiiiiiii", w_subw, {seq<x_dp<Op::SUB, Src::Imm, false>>}, Cost::Alu, kPureAlu},
    {"MOVT T1", "11110 i 1 0110 0 iiii | 0 iii dddd iiiiiiii", w_movw, E1(seq<x_movt>), Cost::Alu, kPureAlu},
    {"SSAT T1", "11110 0 1 100 s 0 nnnn | 0 iii dddd ii 0 sssss", w_ssat, E1(seq<x_sat<true>>), Cost::Alu, 0},
    {"SBFX T1", "11110 0 1 1010 0 nnnn | 0 iii dddd ii 0 wwwww", w_bfx, E1(seq<x_bfx<true>>), Cost::Alu, kPureAlu},
    {"BFI T1", "11110 0 1 1011 0 nnnn | 0 iii dddd ii 0 mmmmm", w_bfi, E1(seq<x_bfi>), Cost::Alu, kPureAlu},
    {"USAT T1", "11110 0 1 110 s 0 nnnn | 0 iii dddd ii 0 sssss", w_usat, E1(seq<x_sat<false>>), Cost::Alu, 0},
    {"UBFX T1", "11110 0 1 1110 0 nnnn | 0 iii dddd ii 0 wwwww", w_bfx, E1(seq<x_bfx<false>>), Cost::Alu, kPureAlu},

    // ===== 32-bit: branches and miscellaneous control =====
    {"MSR T1", "11110 0 1110 0 0 nnnn | 10 0 0 mm 00 ssssssss", w_msr, E1(via<x_msr>), Cost::Alu, 0},
    {"NOP T2", "11110 0 1110 1 0 1111 | 10 0 0 0 000 0000 0000", t_none, E1(seq<x_nop>), Cost::Alu, kPureAlu},
    {"YIELD T2", "11110 0 1110 1 0 1111 | 10 0 0 0 000 0000 0001", t_none, E1(seq<x_nop>), Cost::Alu, kPureAlu},
    {"WFE T2", "11110 0 1110 1 0 1111 | 10 0 0 0 000 0000 0010", t_none, E1(seq<x_wfe>), Cost::Alu, 0},
    {"WFI T2", "11110 0 1110 1 0 1111 | 10 0 0 0 000 0000 0011", t_none, E1(seq<x_wfi>), Cost::Alu, 0},
    {"SEV T2", "11110 0 1110 1 0 1111 | 10 0 0 0 000 0000 0100", t_none, E1(seq<x_sev>), Cost::Alu, 0},
    {"hint (unallocated) T2", "11110 0 1110 1 0 1111 | 10 0 0 0 000 oooo oooo", w_hint, E1(seq<x_nop>), Cost::Alu, kPureAlu},
    {"CLREX / DSB / DMB / ISB T1", "11110 0 1110 1 1 1111 | 10 0 0 1111 oooo xxxx", w_barrier, {seq<x_clrex>, seq<x_nop>}, Cost::Alu, 0},
    {"MRS T1", "11110 0 1111 1 0 1111 | 10 0 0 dddd ssssssss", w_mrs, E1(seq<x_mrs>), Cost::Alu, 0},
    {"B T3", "11110 S cccc iiiiii | 10 J 0 J iiiiiiiiiii", w_bcond, E1(x_bcond), Cost::Branch, kBranchRel},
    {"B T4", "11110 S iiiiiiiiii | 10 J 1 J iiiiiiiiiii", w_b, E1(x_b), Cost::Branch, kBranchRel},
    {"BL T1", "11110 S iiiiiiiiii | 11 J 1 J iiiiiiiiiii", w_b, E1(x_bl), Cost::Branch, 0},

    // ===== 32-bit: store single data item =====
    {"STRB (immediate) T2", "11111 000 1000 nnnn | tttt iiiiiiiiiiii", w_st_imm12, {mem<x_st<Sz::B, Am::Off>>}, Cost::StoreImm, 0},
    {"STRBT T1", "11111 000 0000 nnnn | tttt 1110 iiiiiiii", w_ls_t, {mem<x_st<Sz::B, Am::Off>>}, Cost::StoreImm, 0},
    {"STRB (immediate) T3", "11111 000 0000 nnnn | tttt 1 PUW iiiiiiii", w_st_imm8, ST(B), Cost::Store, 0},
    {"STRB (register) T2", "11111 000 0000 nnnn | tttt 000000 ii mmmm", w_st_reg, {mem<x_st<Sz::B, Am::Reg>>}, Cost::Store, 0},
    {"STRH (immediate) T2", "11111 000 1010 nnnn | tttt iiiiiiiiiiii", w_st_imm12, {mem<x_st<Sz::H, Am::Off>>}, Cost::StoreImm, 0},
    {"STRHT T1", "11111 000 0010 nnnn | tttt 1110 iiiiiiii", w_ls_t, {mem<x_st<Sz::H, Am::Off>>}, Cost::StoreImm, 0},
    {"STRH (immediate) T3", "11111 000 0010 nnnn | tttt 1 PUW iiiiiiii", w_st_imm8, ST(H), Cost::Store, 0},
    {"STRH (register) T2", "11111 000 0010 nnnn | tttt 000000 ii mmmm", w_st_reg, {mem<x_st<Sz::H, Am::Reg>>}, Cost::Store, 0},
    {"STR (immediate) T3", "11111 000 1100 nnnn | tttt iiiiiiiiiiii", w_st_imm12, {mem<x_st<Sz::W, Am::Off>>}, Cost::StoreImm, 0},
    {"STRT T1", "11111 000 0100 nnnn | tttt 1110 iiiiiiii", w_ls_t, {mem<x_st<Sz::W, Am::Off>>}, Cost::StoreImm, 0},
    {"STR (immediate) T4", "11111 000 0100 nnnn | tttt 1 PUW iiiiiiii", w_st_imm8, ST(W), Cost::Store, 0},
    {"STR (register) T2", "11111 000 0100 nnnn | tttt 000000 ii mmmm", w_st_reg, {mem<x_st<Sz::W, Am::Reg>>}, Cost::Store, 0},

    // ===== 32-bit: load byte, load halfword, memory hints =====
    {"PLD / PLI", "11111 00 x x 001 nnnn | 1111 xxxxxxxxxxxx", w_mem_hint, E1(seq<x_nop>), Cost::Alu, kPureAlu},
    {"LDRB (literal) T1", "11111 000 U 001 1111 | tttt iiiiiiiiiiii", w_ld_lit_narrow, {mem<x_ld<Sz::B, Am::Lit>>}, Cost::Load, kPure | kLoadLit},
    {"LDRB (immediate) T2", "11111 000 1 001 nnnn | tttt iiiiiiiiiiii", w_ls_imm12, {mem<x_ld<Sz::B, Am::Off>>}, Cost::Load, kPure | kLoadOff},
    {"LDRBT T1", "11111 000 0 001 nnnn | tttt 1110 iiiiiiii", w_ls_t, {mem<x_ld<Sz::B, Am::Off>>}, Cost::Load, 0},
    {"LDRB (immediate) T3", "11111 000 0 001 nnnn | tttt 1 PUW iiiiiiii", w_ld_imm8_narrow, LD(B), Cost::Load, 0},
    {"LDRB (register) T2", "11111 000 0 001 nnnn | tttt 000000 ii mmmm", w_ls_reg, {mem<x_ld<Sz::B, Am::Reg>>}, Cost::Load, kPure | kLoadReg},
    {"LDRSB (literal) T1", "11111 001 U 001 1111 | tttt iiiiiiiiiiii", w_ld_lit_narrow, {mem<x_ld<Sz::SB, Am::Lit>>}, Cost::Load, kPure | kLoadLit},
    {"LDRSB (immediate) T1", "11111 001 1 001 nnnn | tttt iiiiiiiiiiii", w_ls_imm12, {mem<x_ld<Sz::SB, Am::Off>>}, Cost::Load, kPure | kLoadOff},
    {"LDRSBT T1", "11111 001 0 001 nnnn | tttt 1110 iiiiiiii", w_ls_t, {mem<x_ld<Sz::SB, Am::Off>>}, Cost::Load, 0},
    {"LDRSB (immediate) T2", "11111 001 0 001 nnnn | tttt 1 PUW iiiiiiii", w_ld_imm8_narrow, LD(SB), Cost::Load, 0},
    {"LDRSB (register) T2", "11111 001 0 001 nnnn | tttt 000000 ii mmmm", w_ls_reg, {mem<x_ld<Sz::SB, Am::Reg>>}, Cost::Load, kPure | kLoadReg},
    {"memory hint (halfword)", "11111 00 x x 011 nnnn | 1111 xxxxxxxxxxxx", w_mem_hint, E1(seq<x_nop>), Cost::Alu, kPureAlu},
    {"LDRH (literal) T1", "11111 000 U 011 1111 | tttt iiiiiiiiiiii", w_ld_lit_narrow, {mem<x_ld<Sz::H, Am::Lit>>}, Cost::Load, kPure | kLoadLit},
    {"LDRH (immediate) T2", "11111 000 1 011 nnnn | tttt iiiiiiiiiiii", w_ls_imm12, {mem<x_ld<Sz::H, Am::Off>>}, Cost::Load, kPure | kLoadOff},
    {"LDRHT T1", "11111 000 0 011 nnnn | tttt 1110 iiiiiiii", w_ls_t, {mem<x_ld<Sz::H, Am::Off>>}, Cost::Load, 0},
    {"LDRH (immediate) T3", "11111 000 0 011 nnnn | tttt 1 PUW iiiiiiii", w_ld_imm8_narrow, LD(H), Cost::Load, 0},
    {"LDRH (register) T2", "11111 000 0 011 nnnn | tttt 000000 ii mmmm", w_ls_reg, {mem<x_ld<Sz::H, Am::Reg>>}, Cost::Load, kPure | kLoadReg},
    {"LDRSH (literal) T1", "11111 001 U 011 1111 | tttt iiiiiiiiiiii", w_ld_lit_narrow, {mem<x_ld<Sz::SH, Am::Lit>>}, Cost::Load, kPure | kLoadLit},
    {"LDRSH (immediate) T1", "11111 001 1 011 nnnn | tttt iiiiiiiiiiii", w_ls_imm12, {mem<x_ld<Sz::SH, Am::Off>>}, Cost::Load, kPure | kLoadOff},
    {"LDRSHT T1", "11111 001 0 011 nnnn | tttt 1110 iiiiiiii", w_ls_t, {mem<x_ld<Sz::SH, Am::Off>>}, Cost::Load, 0},
    {"LDRSH (immediate) T2", "11111 001 0 011 nnnn | tttt 1 PUW iiiiiiii", w_ld_imm8_narrow, LD(SH), Cost::Load, 0},
    {"LDRSH (register) T2", "11111 001 0 011 nnnn | tttt 000000 ii mmmm", w_ls_reg, {mem<x_ld<Sz::SH, Am::Reg>>}, Cost::Load, kPure | kLoadReg},

    // ===== 32-bit: load word =====
    {"LDR (literal) T2", "11111 000 U 101 1111 | tttt iiiiiiiiiiii", w_ld_lit, {mem<x_ld<Sz::W, Am::Lit>>, nullptr, nullptr, via<x_ld_pc>}, Cost::Load, kPure | kLoadLit},
    {"LDR (immediate) T3", "11111 000 1 101 nnnn | tttt iiiiiiiiiiii", w_ls_imm12, {mem<x_ld<Sz::W, Am::Off>>, nullptr, nullptr, via<x_ld_pc>}, Cost::Load, kPure | kLoadOff},
    {"LDRT T1", "11111 000 0 101 nnnn | tttt 1110 iiiiiiii", w_ls_t, {mem<x_ld<Sz::W, Am::Off>>}, Cost::Load, 0},
    {"LDR (immediate) T4", "11111 000 0 101 nnnn | tttt 1 PUW iiiiiiii", w_ld_imm8, LD(W), Cost::Load, 0},
    {"LDR (register) T2", "11111 000 0 101 nnnn | tttt 000000 ii mmmm", w_ls_reg, {mem<x_ld<Sz::W, Am::Reg>>, nullptr, nullptr, via<x_ld_pc>}, Cost::Load, kPure | kLoadReg},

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
    {"MUL T2", "11111 0110 000 nnnn | 1111 dddd 0000 mmmm", w_mul, {seq<x_mul<false>>}, Cost::Mul, kPureAlu},
    {"MLA T1", "11111 0110 000 nnnn | aaaa dddd 0000 mmmm", w_mul, E1(seq<x_mla>), Cost::Mla, kPureAlu},
    {"MLS T1", "11111 0110 000 nnnn | aaaa dddd 0001 mmmm", w_mul, E1(seq<x_mls>), Cost::Mla, kPureAlu},

    // ===== 32-bit: long multiply, divide =====
    {"SMULL T1", "11111 0111 000 nnnn | llll hhhh 0000 mmmm", w_lmul, {seq<x_lmul<true, false>>}, Cost::LongMul, kPureAlu},
    {"SDIV T1", "11111 0111 001 nnnn | 1111 dddd 1111 mmmm", w_div, E1(via<x_div<true>>), Cost::Div, 0},
    {"UMULL T1", "11111 0111 010 nnnn | llll hhhh 0000 mmmm", w_lmul, {seq<x_lmul<false, false>>}, Cost::LongMul, kPureAlu},
    {"UDIV T1", "11111 0111 011 nnnn | 1111 dddd 1111 mmmm", w_div, E1(via<x_div<false>>), Cost::Div, 0},
    {"SMLAL T1", "11111 0111 100 nnnn | llll hhhh 0000 mmmm", w_lmul, {seq<x_lmul<true, true>>}, Cost::LongMul, kPureAlu},
    {"UMLAL T1", "11111 0111 110 nnnn | llll hhhh 0000 mmmm", w_lmul, {seq<x_lmul<false, true>>}, Cost::LongMul, kPureAlu},
};

#undef DP
#undef E1
#undef LD
#undef ST

// Pairs of rows that overlap on purpose; the first of each pair has priority
// (stands earlier in the table).
const std::pair<const char*, const char*> kDeliberateOverlaps[] = {
    {"ADD (register) T2 to PC", "ADD (register) T2"},
    {"MOV (register) T1 to PC", "MOV (register) T1"},
    {"NOP T1", "hint (unallocated) T1"}, {"YIELD T1", "hint (unallocated) T1"},
    {"WFE T1", "hint (unallocated) T1"}, {"WFI T1", "hint (unallocated) T1"},
    {"SEV T1", "hint (unallocated) T1"},
    {"NOP T1", "IT T1"}, {"YIELD T1", "IT T1"}, {"WFE T1", "IT T1"}, {"WFI T1", "IT T1"},
    {"SEV T1", "IT T1"}, {"hint (unallocated) T1", "IT T1"},
    {"UDF T1", "B T1"}, {"SVC T1", "B T1"},
    {"TST (register) T2", "AND (register) T2"},
    {"MOV (register, shifted) T3", "ORR (register) T2"},
    {"MVN (register) T2", "ORN (register) T1"},
    {"TEQ (register) T1", "EOR (register) T2"},
    {"CMN (register) T2", "ADD (register) T3"},
    {"CMP (register) T3", "SUB (register) T2"},
    {"TST (immediate) T1", "AND (immediate) T1"},
    {"MOV (immediate) T2", "ORR (immediate) T1"},
    {"MVN (immediate) T1", "ORN (immediate) T1"},
    {"TEQ (immediate) T1", "EOR (immediate) T1"},
    {"CMN (immediate) T1", "ADD (immediate) T3"},
    {"CMP (immediate) T2", "SUB (immediate) T3"},
    {"ADR T3", "ADD (immediate) T4"},
    {"ADR T2", "SUB (immediate) T4"},
    {"MSR T1", "B T3"},
    {"NOP T2", "hint (unallocated) T2"}, {"YIELD T2", "hint (unallocated) T2"},
    {"WFE T2", "hint (unallocated) T2"}, {"WFI T2", "hint (unallocated) T2"},
    {"SEV T2", "hint (unallocated) T2"},
    {"NOP T2", "B T3"}, {"YIELD T2", "B T3"}, {"WFE T2", "B T3"}, {"WFI T2", "B T3"},
    {"SEV T2", "B T3"}, {"hint (unallocated) T2", "B T3"},
    {"CLREX / DSB / DMB / ISB T1", "B T3"}, {"MRS T1", "B T3"},
    {"STRBT T1", "STRB (immediate) T3"}, {"STRHT T1", "STRH (immediate) T3"}, {"STRT T1", "STR (immediate) T4"},
    {"PLD / PLI", "LDRB (literal) T1"}, {"PLD / PLI", "LDRB (immediate) T2"}, {"PLD / PLI", "LDRBT T1"},
    {"PLD / PLI", "LDRB (immediate) T3"}, {"PLD / PLI", "LDRB (register) T2"},
    {"PLD / PLI", "LDRSB (literal) T1"}, {"PLD / PLI", "LDRSB (immediate) T1"}, {"PLD / PLI", "LDRSBT T1"},
    {"PLD / PLI", "LDRSB (immediate) T2"}, {"PLD / PLI", "LDRSB (register) T2"},
    {"LDRB (literal) T1", "LDRB (immediate) T2"}, {"LDRB (literal) T1", "LDRBT T1"},
    {"LDRB (literal) T1", "LDRB (immediate) T3"}, {"LDRB (literal) T1", "LDRB (register) T2"},
    {"LDRBT T1", "LDRB (immediate) T3"},
    {"LDRSB (literal) T1", "LDRSB (immediate) T1"}, {"LDRSB (literal) T1", "LDRSBT T1"},
    {"LDRSB (literal) T1", "LDRSB (immediate) T2"}, {"LDRSB (literal) T1", "LDRSB (register) T2"},
    {"LDRSBT T1", "LDRSB (immediate) T2"},
    {"memory hint (halfword)", "LDRH (literal) T1"}, {"memory hint (halfword)", "LDRH (immediate) T2"},
    {"memory hint (halfword)", "LDRHT T1"}, {"memory hint (halfword)", "LDRH (immediate) T3"},
    {"memory hint (halfword)", "LDRH (register) T2"}, {"memory hint (halfword)", "LDRSH (literal) T1"},
    {"memory hint (halfword)", "LDRSH (immediate) T1"}, {"memory hint (halfword)", "LDRSHT T1"},
    {"memory hint (halfword)", "LDRSH (immediate) T2"}, {"memory hint (halfword)", "LDRSH (register) T2"},
    {"LDRH (literal) T1", "LDRH (immediate) T2"}, {"LDRH (literal) T1", "LDRHT T1"},
    {"LDRH (literal) T1", "LDRH (immediate) T3"}, {"LDRH (literal) T1", "LDRH (register) T2"},
    {"LDRHT T1", "LDRH (immediate) T3"},
    {"LDRSH (literal) T1", "LDRSH (immediate) T1"}, {"LDRSH (literal) T1", "LDRSHT T1"},
    {"LDRSH (literal) T1", "LDRSH (immediate) T2"}, {"LDRSH (literal) T1", "LDRSH (register) T2"},
    {"LDRSHT T1", "LDRSH (immediate) T2"},
    {"LDR (literal) T2", "LDR (immediate) T3"}, {"LDR (literal) T2", "LDRT T1"},
    {"LDR (literal) T2", "LDR (immediate) T4"}, {"LDR (literal) T2", "LDR (register) T2"},
    {"LDRT T1", "LDR (immediate) T4"},
    {"MUL T2", "MLA T1"},
};

// Turns the readable pattern into a mask of fixed bits and their values. Letters only occupy a
// position, and spaces and bars are skipped. "1011 1111 cccc mmmm" gives mask 0xFF00, match 0xBF00
// and length 2.
bool parse_pattern(Row& row) {
    std::uint32_t mask = 0, match = 0;
    unsigned n = 0;
    for (const char* p = row.pattern; *p; ++p) {
        // Separators must be skipped before the shifts, or they would count as bit positions.
        if (*p == ' ' || *p == '|') continue;
        mask <<= 1;
        match <<= 1;
        if (*p == '0' || *p == '1') {
            mask |= 1;
            match |= unsigned(*p - '0');
        }
        ++n;
    }
    // Catches a row with a letter too many or too few, which would otherwise shift all the bits
    // before it and match the wrong encodings.
    if (n != 16 && n != 32) return false;
    row.mask = mask;
    row.match = match;
    row.len = std::uint8_t(n / 8);
    return true;
}

// Its constructor runs during static initialisation, after kTable because it is defined later in
// the same file. Decoding before that point would find rows of length 0 and match nothing.
struct TableInit {
    TableInit() {
        for (auto& row : kTable)
            if (!parse_pattern(row)) {
                std::fprintf(stderr, "encoding table: pattern of \"%s\" is not 16 or 32 bits\n", row.name);
                // A malformed row is a programming error in the table, so the program ends at
                // startup with the row's name instead of running with a decoder that has a hole.
                std::abort();
            }
    }
} table_init;

constexpr int kRows = int(sizeof kTable / sizeof kTable[0]);

// Index of the row that takes raw (with operands in d), or -1.
int match_row(std::uint32_t raw, unsigned len, std::uint32_t pc, Decoded& d, int& variant) {
    for (int i = 0; i < kRows; ++i) {
        const Row& row = kTable[i];
        // The length is compared as well as the bits: a 16-bit opcode is held in a 32-bit value
        // with a zero upper half, so only rows of its own length are meaningful.
        if (row.len != len || (raw & row.mask) != row.match) continue;
        // Each candidate works on a copy. An extractor may fill several fields before it declines,
        // and those must not leak into the operands of the row that finally matches. The copy
        // keeps the length set by decode_raw.
        Decoded t = d;
        // Set before the extractor runs so that the extractor can override it, as w_st_imm8 does
        // for its offset variant.
        t.cycles = base_cycles(row.cost);
        int v = row.extract(raw, pc, t);
        if (v < 0 || !row.exec[v]) continue;
        d = t;
        variant = v;
        return i;
    }
    return -1;
}

// Returns the refill cost for a branch target: 2 when a 32-bit instruction starts in the upper
// halfword of a word, because it spans two words and both have to be fetched, otherwise 1. A wide
// instruction at 0x102 costs 2, at 0x104 it costs 1. Targets too close to the end to read a
// halfword count as 1.
unsigned refill_in(const std::uint8_t* mem, std::uint32_t size, std::uint32_t target) {
    if (!(target & 2) || target >= size - 1) return 1;
    std::uint16_t h;
    std::memcpy(&h, mem + target, 2);
    return (h >> 11) >= 0x1D ? 2 : 1;
}

bool fetch16(const Bus& bus, std::uint32_t addr, std::uint16_t& h) {
    // The bound is size - 1 because two bytes are read: the last valid start address is size - 2.
    if (addr < kFlashSize - 1) { std::memcpy(&h, &bus.flash[addr], 2); return true; }
    // The unsigned subtraction checks both ends at once; an address below the SRAM base wraps to a
    // very large number and fails the comparison.
    if (addr - kSramBase < kSramSize - 1) { std::memcpy(&h, &bus.sram[addr - kSramBase], 2); return true; }
    return false;
}

// Decodes without touching the cache. Returns the row index, -1 for
// UNDEFINED, -2 when the second halfword cannot be fetched.
int decode_raw(const Bus& bus, std::uint32_t addr, Decoded& d) {
    d = Decoded{};
    std::uint16_t hw1 = 0, hw2 = 0;
    fetch16(bus, addr, hw1);
    // A first halfword whose top five bits are 11101, 11110 or 11111 announces a 32-bit
    // instruction; every other value is a complete 16-bit one. refill_in uses the same test.
    bool wide = (hw1 >> 11) >= 0x1D;
    d.len = wide ? 4 : 2;
    if (wide && !fetch16(bus, addr + 2, hw2)) {
        // The entry is made to raise the fault when it is executed, not while it is being decoded.
        // Decoding may happen without execution, for instance when classify_loop examines the code
        // ahead of a branch.
        d.fn = d.fn_it = via<x_fetch_fault>;
        d.cycles = 1;
        return -2;
    }
    std::uint32_t raw = wide ? (std::uint32_t(hw1) << 16 | hw2) : hw1;
    int variant = 0;
    int i = match_row(raw, d.len, addr, d, variant);
    if (i < 0) {
        d.fn = d.fn_it = via<x_undef>;
        d.cycles = 1;
        // No row index can have this value, so encoding_name() recognises it and answers
        // "UNDEFINED".
        d.enc = 0xFFFF;
        return -1;
    }
    const Row& row = kTable[i];
    d.enc = std::uint16_t(i);
    // The cost of a multiple transfer depends on the number of registers, which is known only
    // after the extractor has stored the list in imm. This replaces the provisional figure from
    // match_row.
    if (row.cost == Cost::Multiple) d.cycles = base_cycles(Cost::Multiple, unsigned(std::popcount(d.imm)));
    if (row.props & kItNoFlags) {
        // These rows ignore the variant: both executors are kept and the choice between them is
        // made by whether the instruction runs in an IT block. In all other rows fn and fn_it
        // start out equal.
        d.fn = row.exec[1];
        d.fn_it = row.exec[0];
    } else {
        d.fn = d.fn_it = row.exec[variant];
    }
    // Specialisations: conditional branches per condition, the refill of a
    // branch into flash, PC read as a register.
    if (d.fn == x_bcond) d.fn = d.fn_it = kBcondByCond[d.aux];
    // BL, CBZ and CBNZ lack kBranchRel but also end in branch_direct, so they are named here. Each
    // of them must have shift set deliberately, because branch_direct takes any nonzero value
    // there as a cycle count. A target outside flash gets 0, which postpones the question to run
    // time.
    if ((row.props & kBranchRel) || d.fn == x_bl || d.fn == x_cbz<false> || d.fn == x_cbz<true>)
        d.shift = d.imm < kFlashSize - 1 ? std::uint8_t(refill_in(bus.flash.data(), kFlashSize, d.imm)) : 0;
    // Done last, so that fn_it already holds the final executor for x_pc_then to call. The
    // equality test leaves alone the rows that have two different executors; their 16-bit
    // encodings can name only r0 to r7.
    if ((d.rn == 15 || d.rm == 15) && d.fn == d.fn_it) d.fn = x_pc_then;
    return i;
}

}  // namespace

// ---------------------------------------------------------------------------
// Loop shapes, found when a backward branch is decoded (flash only: flash
// cannot change under the loop).
// ---------------------------------------------------------------------------

void Core::classify_loop(std::uint32_t branch_pc, std::uint32_t target, Decoded& d) {
    // Applies to conditional branches too: x_b_self still evaluates the condition from aux, which
    // the per-condition executor it replaces no longer needed.
    if (target == branch_pc) {
        d.fn = d.fn_it = x_b_self;
        return;
    }
    // Limits how much code is decoded for one branch. Longer loops are never classified and behave
    // as ordinary branches.
    if (branch_pc - target > 64) return;
    // Counted delay loop: 1: SUBS rX, rX, #1 ; BNE 1b
    Decoded t;
    int ti = decode_raw(bus, target, t);
    // The loop has to consist of exactly two instructions: a decrement by 1 that ends where the
    // branch begins, and a branch on NE (condition 1). SP, LR and PC are excluded as counters.
    // Comparing the executor makes sure that this is the flag-setting form, since otherwise Z
    // would not follow the counter.
    if (d.aux == 1 && ti >= 0 && (kTable[ti].props & kSubsImm) && target + t.len == branch_pc && t.imm == 1 &&
        t.rd == t.rn && t.rd < 13 && t.fn == seq<x_dp<Op::SUB, Src::Imm, true>>) {
        // The branch does not use ra itself, so the field carries the counter's register number to
        // delay_branch_taken through the entry.
        d.ra = t.rd;
        d.fn = d.fn_it = x_bne_delay;
        return;
    }
    // Poll loop: a straight run of pure instructions (loads without writeback,
    // ALU operations, conditional branches out of the loop), then this branch.
    PollLoop loop;
    loop.start = target;
    loop.branch = branch_pc;
    unsigned count = 0;
    // Steps by each instruction's own length, so 16-bit and 32-bit instructions may be mixed. The
    // code is decoded afresh into a local, leaving the cache entries of these instructions alone.
    for (std::uint32_t a = target; a < branch_pc; a += t.len) {
        int i = decode_raw(bus, a, t);
        // Covers both undefined instructions and ones that cannot be fetched completely; either
        // would fault, so the loop is not a plain poll.
        if (i < 0) return;
        bool exits = ((kTable[i].props & kBranchRel) && t.aux != 14) || t.fn == x_cbz<false> || t.fn == x_cbz<true>;
        // A branch that leaves the range [target, branch_pc] is a permitted way out of the loop.
        // One that stays inside would let instructions be skipped, so the run would no longer be
        // straight; it falls to the purity check below, and branch rows do not have kPure.
        if (exits && (t.imm < target || t.imm > branch_pc)) {
            ++count;
            continue;
        }
        if (!(kTable[i].props & kPure)) return;
        std::uint16_t p = kTable[i].props;
        if (p & (kLoadOff | kLoadReg | kLoadLit)) {
            PollLoop::Load l{};
            // 0 is base plus offset, 1 is base plus shifted index, 2 is an absolute address. The
            // fields a mode does not use are still copied but carry no meaning for it.
            l.mode = (p & kLoadOff) ? 0 : (p & kLoadReg) ? 1 : 2;
            l.base = t.rn;
            l.index = t.rm;
            l.shift = t.shift;
            l.offset = t.imm;
            loop.loads.push_back(l);
        }
        ++count;
    }
    // Without a load the loop does not look at memory, so it is not waiting for a value there to
    // change. It is left to run as ordinary code.
    if (loop.loads.empty()) return;
    // The closing branch is not visited by the walk above, so it is added here.
    loop.instructions = count + 1;
    // Keyed by the address of the branch, the one instruction of the loop whose executor is
    // changed. Decoding the same branch again replaces the description.
    poll_loops[branch_pc] = loop;
    d.fn = d.fn_it = x_b_poll;
}

void Core::decode_into(std::uint32_t addr, Decoded& d) {
    int row = decode_raw(bus, addr, d);
    if (addr - kSramBase < kSramSize) {
        std::uint32_t o = addr - kSramBase;
        code_line[o >> 6] = 1;
        code_line[std::min<std::uint32_t>(o + d.len - 1, kSramSize - 1) >> 6] = 1;
    } else if (row >= 0 && (kTable[row].props & kBranchRel) && d.imm <= addr && d.imm < kFlashSize) {
        classify_loop(addr, d.imm, d);
    }
    // Comes last, so the copy saved in `patched` is the finished decoding, including any loop
    // executor, and can be used when execution continues past the stop. The entry itself is
    // replaced by x_break with no cycles and no length, so stopping there costs no simulated time.
    if (breakpoints.count(addr) || stop_addrs.count(addr)) {
        patched[addr] = d;
        d.fn = d.fn_it = x_break;
        d.cycles = 0;
        d.len = 0;
    }
}

// Puts an entry back into the undecoded state, so the next execution passes through x_lazy and
// reads the instruction from memory again. Zero cycles are essential, because x_lazy adds the real
// cost itself. The remaining fields are stale until then and must not be relied on.
void Core::reset_entry(Decoded& d) {
    d.fn = d.fn_it = x_lazy;
    d.cycles = 0;
    d.len = 0;
}

// The executors have internal linkage, so code elsewhere cannot compare against them; these two
// predicates expose the states it may need to tell apart.
bool is_lazy(const Decoded& d) { return d.fn == x_lazy; }
bool is_break(const Decoded& d) { return d.fn == x_break; }

// Gives the encodings in table order, which is also their priority, with the masks derived from
// the patterns. This is what an overlap check needs: two rows of equal length overlap when their
// match values agree in all bits fixed by both masks.
std::vector<EncodingInfo> encoding_table() {
    std::vector<EncodingInfo> v;
    for (auto& row : kTable) v.push_back({row.name, row.mask, row.match, row.len});
    return v;
}

std::vector<std::pair<const char*, const char*>> deliberate_overlaps() {
    return {std::begin(kDeliberateOverlaps), std::end(kDeliberateOverlaps)};
}

// Valid only for an entry that has been decoded, since enc is assigned there. For an entry under a
// breakpoint it still names the original instruction, because decode_into replaces the executor
// and not this field.
const char* encoding_name(const Decoded& d) { return d.enc < kRows ? kTable[d.enc].name : "UNDEFINED"; }

// Returns the row index, -1 or -2 exactly as decode_raw does, without loop classification,
// breakpoints or SRAM line marking, which belong to decode_into.
int decode_for_test(const Bus& bus, std::uint32_t addr, Decoded& d) { return decode_raw(bus, addr, d); }

}  // namespace sim::core
