// The executors of the Thumb-2 instructions: one function (or template) per
// operation, called through Decoded::fn with the operands its extractor
// filled in (operands.h). The encoding table (table.cpp) instantiates them;
// nothing else includes this header.
//
// An encoding row names its executors by the variant they serve (Executors
// below): the extractor returns the Variant that the operands ask for, and
// the row's executor of that name is the one decoded; a row without it
// declines the encoding.
#pragma once

#include <bit>
#include <cstdio>
#include <cstdlib>

#include "alu.h"
#include "core.h"

namespace sim::core {

// Which of a row's executors an encoding's operands select.
enum class Variant : std::int8_t {
    Decline = -1,  // UNPREDICTABLE or not this row's operands: the next row may take it
    Base,          // the plain form (offset addressing, flags left alone, no writeback)
    SetFlags,      // S = 1 (16-bit rows: outside an IT block)
    Writeback,     // LDM/STM with the base register updated
    Pre,           // pre-indexed with writeback
    Post,          // post-indexed
    ToPc,          // a load whose destination is PC: an interworking branch
    Literal,       // PC-relative (LDRD literal)
};

// A row's executors by variant (nullptr: the row has no such form).
struct Executors {
    Exec base = nullptr, set_flags = nullptr, writeback = nullptr, pre = nullptr, post = nullptr, to_pc = nullptr,
         literal = nullptr;
    constexpr Exec of(Variant v) const {
        switch (v) {
        case Variant::Base: return base;
        case Variant::SetFlags: return set_flags;
        case Variant::Writeback: return writeback;
        case Variant::Pre: return pre;
        case Variant::Post: return post;
        case Variant::ToPc: return to_pc;
        case Variant::Literal: return literal;
        case Variant::Decline: break;
        }
        return nullptr;
    }
};

namespace {


// Executors return the address of the next instruction. Most are written
// as plain bodies and adapted: `seq` for those that never change the flow
// (the next instruction follows), `via` for those that may (loads of PC,
// faults, exceptions): they leave the next address in Core::next.
template <void (*F)(Core&, const Decoded&)>
std::uint32_t seq(Core& c, const Decoded& d, std::uint32_t pc) {
    const std::uint32_t next = pc + d.len;  // before the body: a store may reset this very entry
    F(c, d);
    return next;
}
template <void (*F)(Core&, const Decoded&)>
std::uint32_t via(Core& c, const Decoded& d, std::uint32_t pc) {
    c.next = pc + d.len;
    F(c, d);
    return c.next;
}
// `mem`: a body that returns false when it faulted (Core::next then holds
// the handler's address).
template <bool (*F)(Core&, const Decoded&)>
std::uint32_t mem(Core& c, const Decoded& d, std::uint32_t pc) {
    const std::uint32_t next = pc + d.len;  // before the body: a store may reset this very entry
    if (F(c, d)) [[likely]] return next;
    return c.next;
}

enum class Op : std::uint8_t { AND, BIC, ORR, ORN, EOR, MOV, MVN, TST, TEQ, ADD, ADC, SUB, SBC, RSB, CMP, CMN };
// ImmLsl, ImmLsr, ImmAsr: ImmShift of that type, chosen at decode time so
// that the executor need not look at the type (ROR and RRX keep ImmShift).
enum class Src : std::uint8_t { Imm, Reg, ImmShift, RegShift, ImmLsl, ImmLsr, ImmAsr };

constexpr bool is_logical(Op op) { return op <= Op::TEQ; }
constexpr bool is_compare(Op op) { return op == Op::TST || op == Op::TEQ || op == Op::CMP || op == Op::CMN; }

template <Op op, Src src, bool S>
void x_dp(Core& c, const Decoded& d) {
    std::uint8_t carry = c.fc;
    std::uint32_t b;
    if constexpr (src == Src::Imm) {
        b = d.imm;
        if constexpr (is_logical(op) && S)
            if (d.imm_carry) carry = std::uint8_t(d.imm >> 31);
    } else if constexpr (src == Src::Reg) {
        b = c.r[d.rm];
    } else if constexpr (src == Src::ImmShift) {
        b = shift_imm_c(c.r[d.rm], d.shift, carry);
    } else if constexpr (src == Src::ImmLsl) {
        const unsigned n = d.shift >> 2;  // 0..31
        b = c.r[d.rm] << n;
        if constexpr (S && is_logical(op))
            if (n) carry = std::uint8_t((c.r[d.rm] >> (32 - n)) & 1);
    } else if constexpr (src == Src::ImmLsr) {
        const unsigned n = d.shift >> 2;  // 1..32
        b = std::uint32_t(std::uint64_t(c.r[d.rm]) >> n);
        if constexpr (S && is_logical(op)) carry = std::uint8_t((c.r[d.rm] >> (n - 1)) & 1);
    } else if constexpr (src == Src::ImmAsr) {
        const unsigned n = d.shift >> 2;  // 1..32
        const auto x = std::int32_t(c.r[d.rm]);
        b = std::uint32_t(x >> (n > 31 ? 31 : n));
        if constexpr (S && is_logical(op)) carry = std::uint8_t((x >> (n - 1)) & 1);
    } else {
        b = shift_c(c.r[d.rm], d.shift & 3, c.r[d.rs] & 0xFF, carry);
    }
    const std::uint32_t a = c.r[d.rn];
    std::uint32_t res;
    std::uint8_t cc = carry, vv = c.fv;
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
    if constexpr (S) {
        c.set_nz(res);
        c.fc = cc;
        if constexpr (!is_logical(op)) c.fv = vv;
    }
    if constexpr (!is_compare(op)) c.r[d.rd] = res;
}

// ADD pc, rm / MOV pc, rm: a branch that ignores bit 0.
void x_add_pc(Core& c, const Decoded& d) { c.branch(c.pc + 4 + c.r[d.rm]); }
void x_mov_pc(Core& c, const Decoded& d) { c.branch(c.r[d.rm]); }

template <bool S>
void x_mul(Core& c, const Decoded& d) {
    std::uint32_t r = c.r[d.rn] * c.r[d.rm];
    if constexpr (S) c.set_nz(r);
    c.r[d.rd] = r;
}
void x_mla(Core& c, const Decoded& d) { c.r[d.rd] = c.r[d.rn] * c.r[d.rm] + c.r[d.ra]; }
void x_mls(Core& c, const Decoded& d) { c.r[d.rd] = c.r[d.ra] - c.r[d.rn] * c.r[d.rm]; }

// Long multiplies: rd = RdLo, rd_hi = RdHi.
template <bool Signed, bool Acc>
void x_lmul(Core& c, const Decoded& d) {
    std::uint32_t a = c.r[d.rn], b = c.r[d.rm];
    std::uint64_t r;
    if constexpr (Signed) r = std::uint64_t(std::int64_t(std::int32_t(a)) * std::int64_t(std::int32_t(b)));
    else r = std::uint64_t(a) * b;
    if constexpr (Acc) {
        r += (std::uint64_t(c.r[d.rd_hi]) << 32) | c.r[d.rd];
        if (!c.ct->long_mac) c.clk.cycles += long_mac_extra(a, b, c.r[d.rd_hi], c.r[d.rd], Signed);
    } else {
        if (!c.ct->long_mul) c.clk.cycles += long_mul_extra(a, b, Signed);
    }
    c.r[d.rd] = std::uint32_t(r);
    c.r[d.rd_hi] = std::uint32_t(r >> 32);
}

// An exception that pends while the divide runs abandons it (cycles.h):
// nothing is written, and the return runs it again.
template <bool Signed>
void x_div(Core& c, const Decoded& d) {
    std::uint32_t n = c.r[d.rn], m = c.r[d.rm], q;
    if (m == 0) {
        if (c.ccr & kCcrDiv0Trp) return c.usage_fault(kCfsrDivbyzero);
        if (c.ct->div) c.clk.cycles -= c.ct->div - kDivMinCycles;  // a divide by zero ends at once
        q = 0;
    } else if constexpr (Signed) {
        auto sn = std::int32_t(n), sm = std::int32_t(m);
        q = (sn == INT32_MIN && sm == -1) ? n : std::uint32_t(sn / sm);
        if (!c.ct->div) c.clk.cycles += div_extra(std::int32_t(q) < 0 ? 0u - q : q);
    } else {
        q = n / m;
        if (!c.ct->div) c.clk.cycles += div_extra(q);
    }
    if (c.clk.cycles > c.until) [[unlikely]] {
        if (const std::uint64_t at = c.preempting_arrival(c.clk.cycles); at != Core::kNeverCycle) return c.interrupt_at(at);
    }
    c.r[d.rd] = q;
}

// Extends with rotation (shift = rotation in bits).
template <bool Signed, unsigned Bits>
void x_ext(Core& c, const Decoded& d) {
    std::uint32_t v = ror32(c.r[d.rm], d.shift);
    if constexpr (Bits == 8) v = Signed ? std::uint32_t(std::int32_t(std::int8_t(v))) : (v & 0xFF);
    else v = Signed ? std::uint32_t(std::int32_t(std::int16_t(v))) : (v & 0xFFFF);
    c.r[d.rd] = v;
}

void x_clz(Core& c, const Decoded& d) { std::uint32_t v = c.r[d.rm]; c.r[d.rd] = v ? unsigned(__builtin_clz(v)) : 32u; }
void x_rbit(Core& c, const Decoded& d) {
    std::uint32_t v = c.r[d.rm], r = 0;
    for (int i = 0; i < 32; ++i) r |= ((v >> i) & 1) << (31 - i);
    c.r[d.rd] = r;
}
void x_rev(Core& c, const Decoded& d) { c.r[d.rd] = __builtin_bswap32(c.r[d.rm]); }
void x_rev16(Core& c, const Decoded& d) {
    std::uint32_t v = c.r[d.rm];
    c.r[d.rd] = ((v & 0x00FF00FFu) << 8) | ((v & 0xFF00FF00u) >> 8);
}
void x_revsh(Core& c, const Decoded& d) {
    std::uint32_t v = c.r[d.rm];
    c.r[d.rd] = std::uint32_t(std::int32_t(std::int16_t(std::uint16_t(((v & 0xFF) << 8) | ((v >> 8) & 0xFF)))));
}

void x_movw(Core& c, const Decoded& d) { c.r[d.rd] = d.imm; }
void x_movt(Core& c, const Decoded& d) { c.r[d.rd] = (c.r[d.rd] & 0xFFFF) | (d.imm << 16); }

// Bit fields: imm = lsb | (width or msb) << 8.
template <bool Signed>
void x_bfx(Core& c, const Decoded& d) {
    unsigned lsb = d.imm & 31, width = (d.imm >> 8) & 63;
    std::uint32_t v = c.r[d.rn] >> lsb;
    if (width < 32) {
        v &= (1u << width) - 1;
        if (Signed && (v >> (width - 1)) & 1) v |= ~((1u << width) - 1);
    }
    c.r[d.rd] = v;
}
void x_bfi(Core& c, const Decoded& d) {
    unsigned lsb = d.imm & 31, msb = (d.imm >> 8) & 31;
    std::uint32_t mask = (msb - lsb == 31 ? ~0u : ((1u << (msb - lsb + 1)) - 1)) << lsb;
    std::uint32_t src = d.rn == 15 ? 0 : c.r[d.rn] << lsb;  // rn 15: BFC
    c.r[d.rd] = (c.r[d.rd] & ~mask) | (src & mask);
}

// SSAT/USAT: imm = saturation bit count, shift = packed immediate shift.
template <bool Signed>
void x_sat(Core& c, const Decoded& d) {
    std::uint8_t dummy = 0;
    std::uint32_t v = shift_imm_c(c.r[d.rn], d.shift, dummy);
    bool sat;
    c.r[d.rd] = Signed ? signed_sat(std::int32_t(v), d.imm, sat) : unsigned_sat(std::int32_t(v), d.imm, sat);
    if (sat) c.fq = 1;
}

// --- loads and stores ---

enum class Am : std::uint8_t { Off, Pre, Post, Reg, Lit };
enum class Sz : std::uint8_t { W, H, SH, B, SB };

template <Am am>
inline std::uint32_t address(Core& c, const Decoded& d, std::uint32_t& wb) {
    if constexpr (am == Am::Off) return c.r[d.rn] + d.imm;
    else if constexpr (am == Am::Pre) { wb = c.r[d.rn] + d.imm; return wb; }
    else if constexpr (am == Am::Post) { wb = c.r[d.rn] + d.imm; return c.r[d.rn]; }
    else if constexpr (am == Am::Reg) return c.r[d.rn] + (c.r[d.rm] << d.shift);
    else return d.imm;
}

template <Sz sz>
inline bool load(Core& c, std::uint32_t a, std::uint32_t& v) {
    if constexpr (sz == Sz::W) return c.read32(a, v);
    else if constexpr (sz == Sz::H) return c.read16(a, v);
    else if constexpr (sz == Sz::B) return c.read8(a, v);
    else if constexpr (sz == Sz::SH) { bool ok = c.read16(a, v); v = std::uint32_t(std::int32_t(std::int16_t(v))); return ok; }
    else { bool ok = c.read8(a, v); v = std::uint32_t(std::int32_t(std::int8_t(v))); return ok; }
}

// Any load or store whose address registers include the result of the
// data-processing instruction right before it, reached by falling through,
// stalls a cycle (cycles.h: no forwarding path), which delays its data
// phase too. Decoding found the neighbour (kTimingAddressStall).
[[gnu::always_inline]] inline void address_stall(Core& c, const Decoded& d) {
    if (address_stalls(d, c.jump_icount != c.icount - 1)) [[unlikely]] {
        c.clk.cycles += c.ct->address_stall;
        c.insn_start += c.ct->address_stall;
    }
}
// A load or store directly behind a single load pipelines (cycles.h): one
// cycle less, and the data phase moves one cycle earlier, into the previous
// transfer's shadow; not when its address uses a register that load wrote.
// Behind anything else the address stall may apply.
[[gnu::always_inline]] inline void pipeline(Core& c, const Decoded& d, bool uses_rm) {
    if (c.ls_icount == c.icount - 1) {
        if (pipelines_behind(c.ls_reg, c.ls_base, Core::kLsStore, d, uses_rm)) {
            c.clk.cycles -= c.ct->pipelined;
            c.insn_start -= c.ct->pipelined;
        }
    } else {
        address_stall(c, d);
    }
}
[[gnu::always_inline]] inline void mark_ls(Core& c, std::uint8_t reg, std::uint8_t base = Core::kLsNoBase) {
    c.ls_icount = c.icount;
    c.ls_reg = reg;
    c.ls_base = base;
}
template <Sz sz>
constexpr unsigned size_of() { return sz == Sz::W ? 4 : (sz == Sz::H || sz == Sz::SH) ? 2 : 1; }
// An unaligned halfword or word costs one or two more cycles, of which a
// store may hide some behind the write buffer (cycles.h).
template <Sz sz, bool store>
inline void unaligned(Core& c, std::uint32_t a) {
    if constexpr (size_of<sz>() > 1)
        if (a & (size_of<sz>() - 1)) [[unlikely]] c.clk.cycles += unaligned_extra(*c.ct, a, size_of<sz>(), store);
}

// load's counterpart for a load executor's whole way: an aligned word or byte load
// of a peripheral (a GPIO DATA poll) takes read_slow's common case inline.
template <Sz sz>
[[gnu::always_inline]] inline bool load_whole(Core& c, std::uint32_t a, std::uint32_t& v) {
    if constexpr (sz == Sz::W || sz == Sz::B)
        if (is_peripheral(a) && !(a & (size_of<sz>() - 1))) return c.read_device(a, size_of<sz>(), v);
    return load<sz>(c, a, v);
}

// The address a (and the base to write back, wb) as x_load computed them.
template <Sz sz, Am am>
bool x_ld(Core& c, const Decoded& d, std::uint32_t a, std::uint32_t wb) {
    std::uint32_t v;
    constexpr bool update = am == Am::Pre || am == Am::Post;
    pipeline(c, d, am == Am::Reg);
    unaligned<sz, false>(c, a);
    if (!load_whole<sz>(c, a, v)) [[unlikely]] {
        c.next = c.pc;
        c.mem_fault(a);
        return false;
    }
    if constexpr (update) c.r[d.rn] = wb;
    c.r[d.rd] = v;
    mark_ls(c, d.rd, update ? d.rn : Core::kLsNoBase);
    return true;
}

// The common single load and store, with no call on their way: an aligned
// access that the flash or SRAM array serves directly, and for a store no
// decoded code in its line and no observer of the write. Whatever else
// (unaligned, a device, a watchpoint, the memory watch, code written, a
// fault) takes the whole executor above from the start, so the quick way
// decides before it changes anything. Without a call, the quick way needs
// no stack frame.
template <Sz sz>
[[gnu::always_inline]] inline bool quick_load(const Core& c, std::uint32_t a, std::uint32_t& v) {
    constexpr unsigned n = size_of<sz>();
    if constexpr (n > 1)
        if (a & (n - 1)) return false;
    const std::uint32_t o = a - kSramBase;
    const std::uint8_t* p;
    if (o < (n == 4 ? c.sram_lim4 : n == 2 ? c.sram_lim2 : c.sram_lim1)) p = &c.bus.sram[o];
    else if (a < (n == 4 ? c.flash_lim4 : n == 2 ? c.flash_lim2 : c.flash_lim1)) p = &c.bus.flash[a];
    else return false;
    if constexpr (n == 4) std::memcpy(&v, p, 4);
    else if constexpr (n == 2) {
        std::uint16_t h;
        std::memcpy(&h, p, 2);
        v = sz == Sz::SH ? std::uint32_t(std::int32_t(std::int16_t(h))) : h;
    } else {
        v = sz == Sz::SB ? std::uint32_t(std::int32_t(std::int8_t(*p))) : *p;
    }
    return true;
}

template <Sz sz, Am am>
[[gnu::noinline]] std::uint32_t x_ld_whole(Core& c, const Decoded& d, std::uint32_t pc, std::uint32_t a, std::uint32_t wb) {
    const std::uint32_t next = pc + d.len;
    if (x_ld<sz, am>(c, d, a, wb)) [[likely]] return next;
    return c.next;
}
template <Sz sz, Am am>
std::uint32_t x_load(Core& c, const Decoded& d, std::uint32_t pc) {
    std::uint32_t wb = 0, v;
    const std::uint32_t a = address<am>(c, d, wb);
    if (!quick_load<sz>(c, a, v)) [[unlikely]] return x_ld_whole<sz, am>(c, d, pc, a, wb);
    constexpr bool update = am == Am::Pre || am == Am::Post;
    pipeline(c, d, am == Am::Reg);
    if constexpr (update) c.r[d.rn] = wb;
    c.r[d.rd] = v;
    mark_ls(c, d.rd, update ? d.rn : Core::kLsNoBase);
    return pc + d.len;
}

// LDR pc, [...]: an interworking branch, so also an exception return in
// handler mode. One executor per addressing mode, chosen at decode time
// (kLdPcByAm).
template <Am am>
void x_ld_pc(Core& c, const Decoded& d) {
    std::uint32_t wb = 0, v;
    const std::uint32_t a = address<am>(c, d, wb);
    address_stall(c, d);
    if (!c.read32(a, v)) return c.mem_fault(a);
    if constexpr (am == Am::Pre || am == Am::Post) c.r[d.rn] = wb;
    // Blocking: the load, then a refill of 3 (an exception return adds its own cost).
    const bool exc_return = c.ipsr != 0 && (v >> 28) == 0xF;
    c.bx_write(v, false);
    if (!exc_return) c.clk.cycles += c.ct->ldr_pc_refill;
}
constexpr Exec kLdPcByAm[] = {via<x_ld_pc<Am::Off>>, via<x_ld_pc<Am::Pre>>, via<x_ld_pc<Am::Post>>, via<x_ld_pc<Am::Reg>>,
                          via<x_ld_pc<Am::Lit>>};

// The timing rules of a single store before its transfer (cycles.h), for
// the whole and the quick way alike.
template <Am am>
[[gnu::always_inline]] inline void store_timing(Core& c, const Decoded& d) {
    if constexpr (am != Am::Off) pipeline(c, d, am == Am::Reg);
    else address_stall(c, d);
}

template <Sz sz, Am am>
bool x_st(Core& c, const Decoded& d) {
    std::uint32_t wb = 0;
    std::uint32_t a = address<am>(c, d, wb);
    std::uint32_t v = c.r[d.rd];
    store_timing<am>(c, d);
    unaligned<sz, true>(c, a);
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
    mark_ls(c, Core::kLsStore);
    return true;
}

template <Sz sz, Am am>
[[gnu::noinline]] std::uint32_t x_st_whole(Core& c, const Decoded& d, std::uint32_t pc) {
    return mem<x_st<sz, am>>(c, d, pc);
}
template <Sz sz, Am am>
std::uint32_t x_store(Core& c, const Decoded& d, std::uint32_t pc) {
    constexpr unsigned n = size_of<sz>();
    std::uint32_t wb = 0;
    const std::uint32_t a = address<am>(c, d, wb);
    const std::uint32_t o = a - kSramBase;
    // A write that the memory watch lets pass stays quick too (it is a bus
    // transfer of the instruction then, as Core::quiet_write counts it).
    const bool plain = o < (n == 4 ? c.sram_wlim4 : n == 2 ? c.sram_wlim2 : c.sram_wlim1);
    const bool quick = !(a & (n - 1)) && (plain || o < (n == 4 ? c.sram_qlim4 : n == 2 ? c.sram_qlim2 : c.sram_qlim1)) &&
                       !(c.code_line[o >> 6] | c.code_line[(o + n - 1) >> 6]) &&
                       (plain || c.sram_quiet_window->holds(a, n, c.r[13]) || c.sram_quiet(c.sram_quiet_ctx, a, n));
    if (!quick) [[unlikely]] return x_st_whole<sz, am>(c, d, pc);
    const std::uint32_t v = c.r[d.rd];
    store_timing<am>(c, d);
    if (!plain) c.count_quiet_transfer();
    if constexpr (n == 4) std::memcpy(&c.bus.sram[o], &v, 4);
    else if constexpr (n == 2) {
        const std::uint16_t h = std::uint16_t(v);
        std::memcpy(&c.bus.sram[o], &h, 2);
    } else c.bus.sram[o] = std::uint8_t(v);
    if constexpr (am == Am::Pre || am == Am::Post) c.r[d.rn] = wb;
    mark_ls(c, Core::kLsStore);
    return pc + d.len;
}

// LDRD/STRD: rd = Rt, rt2 = Rt2.
template <Am am, bool L>
void x_dual(Core& c, const Decoded& d) {
    std::uint32_t wb = 0;
    std::uint32_t a = address<am>(c, d, wb);
    if (a & 3) return c.usage_fault(kCfsrUnaligned);
    address_stall(c, d);
    if constexpr (L) {
        std::uint32_t v1, v2;
        if (!c.read32(a, v1)) return c.mem_fault(a);
        if (!c.read32(a + 4, v2)) return c.mem_fault(a + 4);
        if constexpr (am == Am::Pre || am == Am::Post) c.r[d.rn] = wb;
        c.r[d.rd] = v1;
        c.r[d.rt2] = v2;
    } else {
        if (!c.write32(a, c.r[d.rd])) return c.mem_fault(a);
        if (!c.write32(a + 4, c.r[d.rt2])) return c.mem_fault(a + 4);
        if constexpr (am == Am::Pre || am == Am::Post) c.r[d.rn] = wb;
    }
}

// LDREX and STREX pipeline exactly as LDR (cycles.h): behind a load, and a
// load or store behind them; STREX counts as a load of its status register.
template <Sz sz>
void x_ldrex(Core& c, const Decoded& d) {
    std::uint32_t a = c.r[d.rn] + d.imm, v;
    if ((sz == Sz::W && (a & 3)) || (sz == Sz::H && (a & 1))) return c.usage_fault(kCfsrUnaligned);
    pipeline(c, d, false);
    if (!load<sz>(c, a, v)) return c.mem_fault(a);
    c.excl_valid = true;
    c.excl_addr = a;
    c.r[d.rd] = v;
    mark_ls(c, d.rd);
}
// STREX: rd = Rt, rd_status = the status register.
template <Sz sz>
void x_strex(Core& c, const Decoded& d) {
    std::uint32_t a = c.r[d.rn] + d.imm;
    if ((sz == Sz::W && (a & 3)) || (sz == Sz::H && (a & 1))) return c.usage_fault(kCfsrUnaligned);
    pipeline(c, d, false);
    mark_ls(c, d.rd_status);
    if (c.excl_valid && c.excl_addr == a) {
        bool ok = sz == Sz::W ? c.write32(a, c.r[d.rd]) : sz == Sz::H ? c.write16(a, c.r[d.rd]) : c.write8(a, c.r[d.rd]);
        if (!ok) return c.mem_fault(a);
        c.r[d.rd_status] = 0;
    } else {
        c.r[d.rd_status] = 1;
    }
    c.excl_valid = false;
}
// CLREX (option 2), or a barrier, 1+B (cycles.h): DSB (4) and DMB (5) wait
// for the write buffer to drain; ISB (6) refills the pipeline from the
// instruction after it (nothing else to order in this model).
void x_barrier(Core& c, const Decoded& d) {
    if (d.imm == 2) {
        c.excl_valid = false;
    } else if (d.imm == 6) {
        c.clk.cycles += c.refill(c.pc + d.len);
        c.jump_icount = c.icount;
    } else {
        c.clk.cycles += c.ct->barrier_drain;
    }
}

// LDM/STM (also PUSH/POP): imm = register list, transferred from the
// lowest register (at the lowest address) up.
//
// Interruptible (cycles.h): an exception that pends during the transfers
// and preempts stops the instruction before the first transfer whose data
// phase it precedes; the registers loaded so far are written, and the next
// register's number goes into ICI, which the exception stacks with xPSR.
// The return continues from that register. The base is written back when
// the instruction completes, except by STMDB (PUSH), which writes it back
// with its first transfer, so that an exception taken during it stacks
// its frame below what was stored; a continued STMDB finds its base
// written back already. An LDM that loaded its own base, and one inside an
// IT block (whose state shares ICI's bits), is restarted instead.
struct MultiTransfer {
    unsigned first, stop;  // list positions: continued from `first`, interrupted before `stop` (n: not)
    std::uint64_t at;      // the cycle the exception pends at
};
inline unsigned list_position(std::uint32_t list, unsigned reg) { return unsigned(std::popcount(list & ((1u << reg) - 1))); }
inline unsigned list_register(std::uint32_t list, unsigned pos) {
    for (; pos; --pos) list &= list - 1;
    return unsigned(std::countr_zero(list));
}
// Where the transfers of n registers of `list` start (a continuation, with
// its restart cost) and where an exception stops them.
inline MultiTransfer multi_transfer(Core& c, std::uint32_t list, unsigned n) {
    MultiTransfer t{0, n, Core::kNeverCycle};
    if (c.ici && ((list >> c.ici) & 1)) [[unlikely]] {
        t.first = list_position(list, c.ici);
        // restart + the registers left, in place of 1 + n
        c.clk.cycles = c.clk.cycles - (1 + t.first) + c.ct->restart;
        c.insn_start += c.ct->restart - 1u;
    }
    if (c.clk.cycles > c.until) [[unlikely]] {
        t.at = c.preempting_arrival(c.clk.cycles);
        // The transfer at position p has its data phase at insn_start + 1 + (p - first).
        if (t.at != Core::kNeverCycle) t.stop = std::min<unsigned>(n - 1, t.first + unsigned(t.at > c.insn_start + 1 ? t.at - c.insn_start - 1 : 0));
    }
    return t;
}
// Takes the exception that stopped a multiple transfer before position
// `stop` (0: nothing done, the instruction starts again).
inline void interrupt_multi(Core& c, std::uint32_t list, const MultiTransfer& t) {
    c.ici = std::uint8_t(t.stop && !c.itstate ? list_register(list, t.stop) : 0);
    c.interrupt_at(t.at);
}

template <bool Wb, bool Db>
void x_ldm(Core& c, const Decoded& d) {
    std::uint32_t list = d.imm, n = unsigned(std::popcount(list)), base = c.r[d.rn];
    std::uint32_t a = Db ? base - 4 * n : base;
    if (a & 3) return c.usage_fault(kCfsrUnaligned);
    address_stall(c, d);
    MultiTransfer t = multi_transfer(c, list, n);
    std::uint32_t vals[16];
    std::uint32_t todo = list;
    for (unsigned p = 0; p < t.first; ++p) todo &= todo - 1;
    a += 4 * t.first;
    for (unsigned p = t.first; p < t.stop; ++p, todo &= todo - 1) {
        const unsigned i = unsigned(std::countr_zero(todo));
        if (!c.read32(a, vals[i])) return c.mem_fault(a);
        a += 4;
    }
    // The registers transferred now, and for an interrupted load those
    // before `stop` only.
    std::uint32_t done = list & ~todo;
    for (unsigned p = 0; p < t.first; ++p) done &= done - 1;
    if (t.stop < n) [[unlikely]] {
        if (((done >> d.rn) & 1) || c.itstate) t.stop = 0;
        else
            for (std::uint32_t m = done; m; m &= m - 1) c.r[std::countr_zero(m)] = vals[std::countr_zero(m)];
        return interrupt_multi(c, list, t);
    }
    for (std::uint32_t m = done & 0x7FFF; m; m &= m - 1) {
        unsigned i = unsigned(std::countr_zero(m));
        c.r[i] = vals[i];
    }
    if constexpr (Wb) c.r[d.rn] = Db ? base - 4 * n : base + 4 * n;
    if (list & 0x8000) c.bx_write(vals[15]);
}
template <bool Wb, bool Db>
void x_stm(Core& c, const Decoded& d) {
    std::uint32_t list = d.imm, n = unsigned(std::popcount(list)), base = c.r[d.rn];
    // A continued STMDB with writeback wrote its base back with its first transfer.
    const bool based_low = Wb && Db && c.ici && ((list >> c.ici) & 1);
    std::uint32_t a = Db && !based_low ? base - 4 * n : base;
    if (a & 3) return c.usage_fault(kCfsrUnaligned);
    address_stall(c, d);
    const MultiTransfer t = multi_transfer(c, list, n);
    std::uint32_t todo = list;
    for (unsigned p = 0; p < t.first; ++p) todo &= todo - 1;
    const std::uint32_t low = a;
    a += 4 * t.first;
    for (unsigned p = t.first; p < t.stop; ++p, todo &= todo - 1) {
        const unsigned i = unsigned(std::countr_zero(todo));
        if (!c.write32(a, c.r[i])) return c.mem_fault(a);
        a += 4;
    }
    if (t.stop < n) [[unlikely]] {
        if (Wb && Db && t.first == 0 && t.stop > 0 && !c.itstate) c.r[d.rn] = low;
        return interrupt_multi(c, list, t);
    }
    if constexpr (Wb) c.r[d.rn] = Db ? low : base + 4 * n;
}

// --- branches: imm = target, cond = condition, refill = P of a target in flash ---

// Direct branches carry their refill P in Decoded::refill when the target
// is in flash (known at decode time); 0 means: look at the target now.
[[gnu::always_inline]] inline std::uint32_t branch_direct(Core& c, const Decoded& d) {
    c.clk.cycles += c.branch_refill(d);
    c.jump_icount = c.icount;
    return d.imm;
}
std::uint32_t x_b(Core& c, const Decoded& d, std::uint32_t) { return branch_direct(c, d); }
std::uint32_t x_bcond(Core& c, const Decoded& d, std::uint32_t pc) {
    return c.cond_pass(d.cond) ? branch_direct(c, d) : pc + d.len;
}
template <unsigned cond>
std::uint32_t x_bcond_c(Core& c, const Decoded& d, std::uint32_t pc) {
    return c.cond_pass(cond) ? branch_direct(c, d) : pc + d.len;
}
const Exec kBcondByCond[14] = {x_bcond_c<0>, x_bcond_c<1>, x_bcond_c<2>,  x_bcond_c<3>,  x_bcond_c<4>,
                               x_bcond_c<5>, x_bcond_c<6>, x_bcond_c<7>,  x_bcond_c<8>,  x_bcond_c<9>,
                               x_bcond_c<10>, x_bcond_c<11>, x_bcond_c<12>, x_bcond_c<13>};
std::uint32_t x_bl(Core& c, const Decoded& d, std::uint32_t pc) {
    c.r[14] = (pc + d.len) | 1;
    return branch_direct(c, d);
}
std::uint32_t x_bx(Core& c, const Decoded& d, std::uint32_t pc) {
    std::uint32_t v = c.r[d.rm];
    if (!(v & 1) || (c.ipsr != 0 && (v >> 28) == 0xF)) {  // Thumb bit clear, or an exception return
        c.next = pc + d.len;
        c.bx_write(v);
        return c.next;
    }
    v &= ~1u;
    c.clk.cycles += c.refill(v);
    c.jump_icount = c.icount;
    return v;
}
void x_blx(Core& c, const Decoded& d) {
    std::uint32_t t = c.r[d.rm];
    c.r[14] = c.next | 1;  // via: next is the following instruction
    c.bx_write(t);
}
template <bool NonZero>
std::uint32_t x_cbz(Core& c, const Decoded& d, std::uint32_t pc) {
    return (c.r[d.rn] != 0) == NonZero ? branch_direct(c, d) : pc + d.len;
}
template <bool H>
void x_tb(Core& c, const Decoded& d) {
    std::uint32_t a = c.r[d.rn] + (H ? c.r[d.rm] << 1 : c.r[d.rm]), v;
    address_stall(c, d);
    if (!(H ? c.read16(a, v) : c.read8(a, v))) return c.mem_fault(a);
    // Blocking, as LDR pc: the load and the add, then a refill of 3.
    c.next = c.pc + 4 + 2 * v;
    c.clk.cycles += c.ct->table_refill;
    c.jump_icount = c.icount;
}

// Branches recognised as loops at decode time (settled detection, skipping).
std::uint32_t x_b_self(Core& c, const Decoded& d, std::uint32_t pc) {
    if (!c.cond_pass(d.cond)) return pc + d.len;
    c.self_branch();
    if (c.abort_insn) return pc;
    return branch_direct(c, d);
}
std::uint32_t x_b_poll(Core& c, const Decoded& d, std::uint32_t pc) {
    if (!c.cond_pass(d.cond)) return pc + d.len;
    if (!c.record_if_new_pass(pc)) {
        c.poll_branch_taken(d);
        if (c.abort_insn) return pc;
    }
    return branch_direct(c, d);
}
std::uint32_t x_bne_delay(Core& c, const Decoded& d, std::uint32_t pc) {
    if (c.fz) return pc + d.len;
    c.delay_branch_taken(d);
    return branch_direct(c, d);
}
// The branch of a look in a chain: CBZ/CBNZ or B<cond>. When it falls
// through, skipping may move pc on to the branch of a later look.
template <bool NonZero>
std::uint32_t x_cbz_chain(Core& c, const Decoded& d, std::uint32_t) {
    if ((c.r[d.rn] != 0) == NonZero) return branch_direct(c, d);
    if (c.skip_on) c.chain_look_passed();
    return c.pc + d.len;
}
std::uint32_t x_bcond_chain(Core& c, const Decoded& d, std::uint32_t) {
    if (c.cond_pass(d.cond)) return branch_direct(c, d);
    if (c.skip_on) c.chain_look_passed();
    return c.pc + d.len;
}

// --- system ---

// IT: its executor runs the block's instructions too (Core::run_it_block),
// so that a block stays in the fast loop; a single step takes x_it_one,
// which only sets ITSTATE (one_instruction_form). An IT decoded as folded
// (0 cycles, behind a 16-bit instruction) folds only when it follows that
// instruction by falling through (cycles.h).
void x_it_one(Core& c, const Decoded& d) {
    if (d.cycles == 0 && c.jump_icount == c.icount - 1) c.clk.cycles += c.ct->alu;
    c.itstate = std::uint8_t(d.imm);
}
std::uint32_t x_it(Core& c, const Decoded& d, std::uint32_t pc) {
    x_it_one(c, d);
    return c.run_it_block(pc + d.len);
}

// An instruction that reads PC as a register: the fast loop does not keep
// r[15] up to date, so set it first (fn_it holds the real executor).
std::uint32_t x_pc_then(Core& c, const Decoded& d, std::uint32_t pc) {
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

bool privileged(const Core& c) { return c.ipsr != 0 || !(c.control & 1); }

void x_cps(Core& c, const Decoded& d) {
    if (!privileged(c)) return;
    bool disable = d.cps_disable;
    if (d.imm & 2) c.primask = disable;
    if (d.imm & 1) {
        if (!disable) c.faultmask = false;
        else if (c.exec_priority() > -1) c.faultmask = true;
    }
    c.attention();
}

void x_mrs(Core& c, const Decoded& d) {
    std::uint32_t v = 0;
    unsigned sysm = d.imm;
    switch (sysm) {
    case 0: case 1: case 2: case 3: case 5: case 6: case 7:
        if (!(sysm & 4)) v |= c.apsr();
        if (sysm & 1) v |= std::uint32_t(c.ipsr);
        break;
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

// MSR: rn, imm = SYSm, msr_mask = bits 11:10 of the second halfword.
void x_msr(Core& c, const Decoded& d) {
    std::uint32_t v = c.r[d.rn];
    unsigned sysm = d.imm;
    if (sysm <= 7) {
        if (!(sysm & 4) && (d.msr_mask & 2)) {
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
    case 17: c.basepri = std::uint8_t(v & 0xE0); break;
    case 18: {
        auto nb = std::uint8_t(v & 0xE0);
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
    auto& d = const_cast<Decoded&>(d0);
    c.decode_into(pc, d);
    c.clk.cycles += d.cycles;
    return (c.itstate ? d.fn_it : d.fn)(c, d, pc);
}

// Entry under a breakpoint or stop address.
std::uint32_t x_break(Core& c, const Decoded& d, std::uint32_t pc) {
    c.abort_current(d);
    if (c.breakpoints.count(pc)) c.set_stop(StopReason::Breakpoint, "breakpoint");
    else c.set_stop(StopReason::StopAddress, "stop address");
    return pc;
}

}  // namespace
}  // namespace sim::core
