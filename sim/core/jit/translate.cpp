// The x86-64 translator (engine.h says what a block holds). Xbyak, from
// Debian (libxbyak-dev), emits the code: a header-only assembler whose
// calls read like the instructions they emit, with labels, and nothing to
// link; asmjit would give a register allocator this translator does not
// need, as the guest registers stay in Core::r.
//
// Registers inside a block: rbx the Core, r12 the cycle count and r13 the
// instruction count as they were at the block's start or its last call-out
// (the translator keeps the offsets from them), r14 the address of the
// cycle counter. Everything else is scratch between instructions.
#include <xbyak/xbyak.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <stdexcept>

#include "../decode.h"
#include "engine.h"
#include "forms.h"

namespace sim::core::jit {

bool available() { return true; }

namespace {

// Where the fields the code touches sit in a Core (Core is no standard
// layout type, so offsetof does not apply: measured on the object).
struct Offsets {
    std::int32_t r, fn, fz, fc, fv, icount, insn_start, pc, until, jump_icount, ls_icount, ls_reg, ls_base, code_epoch,
        code_line;
    std::int32_t quiet_window, access_insn, access_index, access_wait, abort_insn;
    std::int32_t sram_lim[5], flash_lim[5], sram_wlim[5], sram_qlim[5];  // by access size (1, 2, 4)
    explicit Offsets(const Core& c) {
        const auto at = [&c](const void* p) {
            return std::int32_t(static_cast<const char*>(p) - reinterpret_cast<const char*>(&c));
        };
        r = at(&c.r[0]); fn = at(&c.fn_); fz = at(&c.fz); fc = at(&c.fc); fv = at(&c.fv);
        icount = at(&c.icount); insn_start = at(&c.insn_start); pc = at(&c.pc); until = at(&c.until);
        jump_icount = at(&c.jump_icount); ls_icount = at(&c.ls_icount); ls_reg = at(&c.ls_reg); ls_base = at(&c.ls_base);
        code_epoch = at(&c.code_epoch); code_line = at(&c.code_line[0]);
        sram_lim[1] = at(&c.sram_lim1); sram_lim[2] = at(&c.sram_lim2); sram_lim[4] = at(&c.sram_lim4);
        flash_lim[1] = at(&c.flash_lim1); flash_lim[2] = at(&c.flash_lim2); flash_lim[4] = at(&c.flash_lim4);
        sram_wlim[1] = at(&c.sram_wlim1); sram_wlim[2] = at(&c.sram_wlim2); sram_wlim[4] = at(&c.sram_wlim4);
        sram_qlim[1] = at(&c.sram_qlim1); sram_qlim[2] = at(&c.sram_qlim2); sram_qlim[4] = at(&c.sram_qlim4);
        quiet_window = at(&c.sram_quiet_window); access_insn = at(&c.access_insn); abort_insn = at(&c.abort_insn);
        access_index = at(&c.access_index); access_wait = at(&c.access_wait);
    }
};

constexpr unsigned kMaxInsns = 32;

// A block's call of an executor (Engine::kThrown: it threw; Engine::hold
// keeps what).
std::uint32_t call_executor(Core& c, const Decoded& d, std::uint32_t pc) {
    try {
        return d.fn(c, d, pc);
    } catch (...) {
        c.jit->hold(std::current_exception());
        return Engine::kThrown;
    }
}

unsigned size_of(Sz s) { return s == Sz::W ? 4 : (s == Sz::H || s == Sz::SH) ? 2 : 1; }
bool is_logical(Op op) { return op <= Op::TEQ; }
bool is_compare(Op op) { return op == Op::TST || op == Op::TEQ || op == Op::CMP || op == Op::CMN; }
bool is_branch(Kind k) { return k == Kind::B || k == Kind::Bcond || k == Kind::Cbz || k == Kind::Cbnz; }

// One guest instruction of a block, as planned.
struct Item {
    std::uint32_t pc = 0;
    const Decoded* live = nullptr;  // its entry in the decode cache
    Decoded d{};                    // the entry as translated
    Form f{};
    bool inline_ = false;
    int adj = 0;         // the pipelining or stall rule's change of its cost and start
    bool updates = false;  // a load or store that writes its base back
    bool dynamic = false;  // a load or store whose timing rule is applied at run time (adj 0)
    bool in_it = false;    // an instruction of an IT block taken whole: runs when `cond` passes
    std::uint8_t cond = 14;
};

// What the interpreter's state is at a point of the block, relative to r12/r13.
struct State {
    std::int64_t coff = 0, ioff = 0, last_start = 0;
    std::uint32_t last_pc = 0;
    bool dirty = false;  // instructions ran since the registers were last written back
};

struct Exit {
    Xbyak::Label label;
    State st;
    std::uint32_t next;
};

}  // namespace

class Translator : public Xbyak::CodeGenerator {
public:
    explicit Translator(Core& c) : Xbyak::CodeGenerator(kCodeSize), core_(c), o_(c) {}
    static constexpr std::size_t kCodeSize = 8u << 20;
    bool room() const { return getSize() + 64 * 1024 < kCodeSize; }
    void clear() { reset(); }

    // Plans and emits the block at `start`; false: nothing to translate there.
    bool build(std::uint32_t start, Block& b);
    // The block's instructions from `start`, each with how it runs and its
    // timing; `end` is where the block goes on when it ends by falling through.
    std::vector<Item> plan(std::uint32_t start, std::uint32_t& end);
    // The plan of one instruction (inline or a call, and the pipelining or
    // address stall it takes) behind `prev` (null: first in the block).
    void plan_item(Item& it, const Item* prev);
    // The cycles of the segment from item s up to the start of the call-out
    // that ends it, or of its last instruction.
    std::int64_t span(const std::vector<Item>& items, std::size_t s) const;
    // The inline code of one instruction (not a call); `rest` is span() of the
    // items after it, `last` whether it ends the block.
    void emit_inline(const Item& it, const State& st, const State& after, std::uint32_t next, bool last, std::int64_t rest);
    // The instructions of the IT block from q under ITSTATE `itstate`, as
    // in_it items; false when one of them cannot be taken so.
    bool it_block(std::uint32_t q, std::uint8_t itstate, std::vector<Item>& body);

private:
    Core& core_;
    Offsets o_;
    std::deque<Exit> exits_;  // labels must not move once used
    Xbyak::Label* ret_ = nullptr;  // the block's epilogue, eax = the next address

    Xbyak::Address R(unsigned i) { return dword[rbx + o_.r + 4 * int(i)]; }
    Xbyak::Address F(std::int32_t off) { return byte[rbx + off]; }

    void write_back(const State& s) {
        if (!s.dirty) return;
        lea(rax, ptr[r12 + std::int32_t(s.coff)]);
        mov(qword[r14], rax);
        lea(rax, ptr[r13 + std::int32_t(s.ioff)]);
        mov(qword[rbx + o_.icount], rax);
        lea(rax, ptr[r12 + std::int32_t(s.last_start)]);
        mov(qword[rbx + o_.insn_start], rax);
        mov(dword[rbx + o_.pc], s.last_pc);
    }
    void leave(const State& s, std::uint32_t next) {
        write_back(s);
        mov(eax, next);
        jmp(*ret_, T_NEAR);
    }
    // Leaves for `next` after instructions ran, straight into the block
    // there when it is translated and its span fits before until (the
    // fast loop's own test, Core::inner_loop); else back to the fast loop.
    void leave_chained(const State& s, std::uint32_t next) {
        write_back(s);
        mov(eax, next);
        const Block* const* slot = core_.jit->slot_of(next);
        if (!slot) {
            jmp(*ret_, T_NEAR);
            return;
        }
        mov(rsi, reinterpret_cast<std::uintptr_t>(slot));
        mov(rsi, qword[rsi]);
        test(rsi, rsi);
        jz(*ret_, T_NEAR);
        mov(ecx, dword[rsi + offsetof(Block, span)]);
        add(rcx, qword[r14]);
        cmp(rcx, qword[rbx + o_.until]);
        jae(*ret_, T_NEAR);
        jmp(qword[rsi + offsetof(Block, entry)]);
    }
    Xbyak::Label& side_exit(const State& s, std::uint32_t next) {
        exits_.emplace_back();
        exits_.back().st = s;
        exits_.back().next = next;
        return exits_.back().label;
    }

    // The interpreter's own step of an instruction (the fast loop's
    // CORE_STEP) from state `st`: pc, insn_start, cycles and icount written
    // first, the executor called through its entry; then r12/r13 hold the
    // counts it left, and eax the next address.
    void emit_call(const Item& it, const State& st) {
        lea(rax, ptr[r12 + std::int32_t(st.coff)]);
        mov(qword[rbx + o_.insn_start], rax);
        mov(rsi, reinterpret_cast<std::uintptr_t>(it.live));
        movzx(ecx, byte[rsi + offsetof(Decoded, cycles)]);
        add(rax, rcx);
        mov(qword[r14], rax);
        lea(rax, ptr[r13 + std::int32_t(st.ioff + 1)]);
        mov(qword[rbx + o_.icount], rax);
        mov(dword[rbx + o_.pc], it.pc);
        mov(rdi, rbx);
        mov(edx, it.pc);
        mov(rax, reinterpret_cast<std::uintptr_t>(&call_executor));
        call(rax);
        mov(r12, qword[r14]);
        mov(r13, qword[rbx + o_.icount]);
    }
    // After a call: on only when the instruction fell through to `next`, no
    // entry was reset, and the rest of the segment (`rest` cycles to the
    // start of its last instruction) fits before until; else leave with the
    // state the call left.
    void emit_go_on(std::uint32_t next, std::int64_t rest) {
        cmp(eax, next);
        jne(*ret_, T_NEAR);
        mov(rcx, core_.code_epoch);
        cmp(qword[rbx + o_.code_epoch], rcx);
        jne(side_exit(State{}, next), T_NEAR);
        lea(rax, ptr[r12 + std::int32_t(rest)]);
        cmp(rax, qword[rbx + o_.until]);
        jae(side_exit(State{}, next), T_NEAR);
    }
    // Code emitted after the block's body (the slow ways of loads and stores).
    std::deque<Xbyak::Label> labels_;
    std::vector<std::function<void()>> deferred_;

    void emit_dp(const Item& it);
    void emit_address(const Item& it);  // eax = the address, edx = the written-back base
    void emit_load(const Item& it, Xbyak::Label& out);
    void emit_store(const Item& it, Xbyak::Label& out, std::int64_t start);
    void emit_cond(unsigned cond);  // eax = 1 when cond passes
    // For a dynamic load or store: the interpreter's pipeline() or
    // store_timing() from what memory says the instruction before left
    // (PipelineState), moving r12 by the cycles it adds or saves. Uses
    // rax, rcx, r10, r11.
    void emit_timing(const Item& it, const State& st);
    const State* timing_state_ = nullptr;  // the state emit_load/emit_store apply emit_timing with
};

void Translator::emit_dp(const Item& it) {
    const Decoded& d = it.d;
    const Op op = it.f.op;
    const bool S = it.f.set_flags;
    const unsigned n = d.shift >> 2;
    bool carry_dl = false;  // the shifter's carry, in dl (logical operations with S)
    // b into ecx.
    switch (it.f.src) {
    case Src::Imm: mov(ecx, d.imm); break;
    case Src::Reg: mov(ecx, R(d.rm)); break;
    case Src::ImmLsl: case Src::ImmLsr: case Src::ImmAsr: case Src::ImmShift: {
        // The executor's form, or for the general one (shift_imm_c) its type.
        const unsigned type = it.f.src == Src::ImmLsl ? 0 : it.f.src == Src::ImmLsr ? 1 : it.f.src == Src::ImmAsr ? 2 : d.shift & 3;
        const bool carry = S && is_logical(op);
        mov(ecx, R(d.rm));
        if (type == 0) {  // LSL 0..31
            if (n) {
                if (carry) { mov(edx, ecx); shr(edx, int(32 - n)); and_(edx, 1); carry_dl = true; }
                shl(ecx, int(n));
            }
        } else if (type == 1) {  // LSR 1..32
            if (carry) { mov(edx, ecx); if (n > 1) shr(edx, int(n - 1)); and_(edx, 1); carry_dl = true; }
            if (n >= 32) xor_(ecx, ecx);
            else shr(ecx, int(n));
        } else if (type == 2) {  // ASR 1..32
            if (carry) { mov(edx, ecx); if (n > 1) sar(edx, int(n - 1)); and_(edx, 1); carry_dl = true; }
            sar(ecx, int(n > 31 ? 31 : n));
        } else if (n == 0) {  // RRX: C into bit 31, bit 0 out
            if (carry) { mov(edx, ecx); and_(edx, 1); carry_dl = true; }
            movzx(esi, F(o_.fc));
            shl(esi, 31);
            shr(ecx, 1);
            or_(ecx, esi);
        } else {  // ROR 1..31: bit 31 of the result out
            ror(ecx, int(n));
            if (carry) { mov(edx, ecx); shr(edx, 31); carry_dl = true; }
        }
        break;
    }
    default: throw std::logic_error("jit: operand source not translated");
    }
    if (op != Op::MOV && op != Op::MVN) mov(eax, R(d.rn));
    bool nzcv = false, nz = false, inv_c = false;
    switch (op) {
    case Op::AND: case Op::TST: and_(eax, ecx); nz = true; break;
    case Op::BIC: not_(ecx); and_(eax, ecx); nz = true; break;
    case Op::ORR: or_(eax, ecx); nz = true; break;
    case Op::ORN: not_(ecx); or_(eax, ecx); nz = true; break;
    case Op::EOR: case Op::TEQ: xor_(eax, ecx); nz = true; break;
    case Op::MOV: mov(eax, ecx); nz = true; break;
    case Op::MVN: mov(eax, ecx); not_(eax); nz = true; break;
    case Op::ADD: case Op::CMN: add(eax, ecx); nzcv = true; break;
    case Op::ADC:
        movzx(esi, F(o_.fc)); bt(esi, 0); adc(eax, ecx); nzcv = true; break;
    case Op::SUB: case Op::CMP: sub(eax, ecx); nzcv = true; inv_c = true; break;
    case Op::SBC:
        movzx(esi, F(o_.fc)); xor_(esi, 1); bt(esi, 0); sbb(eax, ecx); nzcv = true; inv_c = true; break;
    case Op::RSB: sub(ecx, eax); mov(eax, ecx); nzcv = true; inv_c = true; break;
    }
    if (S) {
        if (nzcv) {
            sets(F(o_.fn)); setz(F(o_.fz));
            if (inv_c) setnc(F(o_.fc)); else setc(F(o_.fc));
            seto(F(o_.fv));
        } else if (nz) {
            test(eax, eax); sets(F(o_.fn)); setz(F(o_.fz));
            if (it.f.src == Src::Imm && d.imm_carry) mov(F(o_.fc), std::uint8_t(d.imm >> 31));
            else if (carry_dl) mov(F(o_.fc), dl);
        }
    }
    if (!is_compare(op)) mov(R(d.rd), eax);
}

void Translator::emit_address(const Item& it) {
    const Decoded& d = it.d;
    switch (it.f.am) {
    case Am::Off: mov(eax, R(d.rn)); if (d.imm) add(eax, d.imm); break;
    case Am::Pre: mov(eax, R(d.rn)); if (d.imm) add(eax, d.imm); mov(edx, eax); break;
    case Am::Post: mov(eax, R(d.rn)); lea(edx, ptr[eax + std::int32_t(d.imm)]); break;
    case Am::Reg: mov(eax, R(d.rm)); if (d.shift) shl(eax, d.shift); add(eax, R(d.rn)); break;
    case Am::Lit: mov(eax, d.imm); break;
    }
    if (it.updates) mov(r8d, edx);  // the base to write back, kept past the access
}

// The interpreter's quick load (executors.h quick_load), or `out` (before
// the instruction) for anything it would not take quickly.
void Translator::emit_load(const Item& it, Xbyak::Label& out) {
    const unsigned n = size_of(it.f.sz);
    emit_address(it);
    if (n > 1) { test(eax, n - 1); jnz(out, T_NEAR); }
    Xbyak::Label in_sram, loaded;
    lea(edx, ptr[eax - std::int32_t(kSramBase)]);
    cmp(edx, dword[rbx + o_.sram_lim[n]]);
    jb(in_sram);
    cmp(eax, dword[rbx + o_.flash_lim[n]]);
    jae(out, T_NEAR);
    mov(rsi, reinterpret_cast<std::uintptr_t>(core_.bus.flash.data()));
    add(rsi, rax);
    jmp(loaded);
    L(in_sram);
    mov(rsi, reinterpret_cast<std::uintptr_t>(core_.bus.sram.data()));
    add(rsi, rdx);
    L(loaded);
    if (it.dynamic) emit_timing(it, *timing_state_);
    switch (it.f.sz) {
    case Sz::W: mov(ecx, dword[rsi]); break;
    case Sz::H: movzx(ecx, word[rsi]); break;
    case Sz::SH: movsx(ecx, word[rsi]); break;
    case Sz::B: movzx(ecx, byte[rsi]); break;
    case Sz::SB: movsx(ecx, byte[rsi]); break;
    }
    if (it.updates) mov(R(it.d.rn), r8d);
    mov(R(it.d.rd), ecx);
}

// The interpreter's quick store (executors.h x_store): no observer of the
// write, or one whose quiet window holds it (a bus transfer of the
// instruction then, counted as Core::count_quiet_transfer counts it, with
// the instruction's start at r12 + `start`); else `out`.
void Translator::emit_store(const Item& it, Xbyak::Label& out, std::int64_t start) {
    const unsigned n = size_of(it.f.sz);
    emit_address(it);
    if (n > 1) { test(eax, n - 1); jnz(out, T_NEAR); }
    lea(edx, ptr[eax - std::int32_t(kSramBase)]);
    // No decoded code in the lines written.
    cmp(edx, kSramSize - (n - 1));
    jae(out, T_NEAR);
    mov(ecx, edx);
    shr(ecx, 6);
    movzx(esi, byte[rbx + rcx + o_.code_line]);
    lea(ecx, ptr[edx + std::int32_t(n - 1)]);
    shr(ecx, 6);
    or_(sil, byte[rbx + rcx + o_.code_line]);
    jnz(out, T_NEAR);
    Xbyak::Label plain, counted, timed;
    cmp(edx, dword[rbx + o_.sram_wlim[n]]);
    jb(plain, T_NEAR);
    cmp(edx, dword[rbx + o_.sram_qlim[n]]);
    jae(out, T_NEAR);
    mov(rsi, qword[rbx + o_.quiet_window]);
    cmp(eax, dword[rsi + offsetof(SramQuietWindow, lo)]);
    jb(out, T_NEAR);
    lea(ecx, ptr[eax + std::int32_t(n)]);
    cmp(ecx, dword[rsi + offsetof(SramQuietWindow, hi)]);
    ja(out, T_NEAR);
    mov(ecx, R(13));
    cmp(ecx, dword[rsi + offsetof(SramQuietWindow, sp_floor)]);
    jb(out, T_NEAR);
    if (it.dynamic) emit_timing(it, *timing_state_);
    lea(r9, ptr[r12 + std::int32_t(start)]);
    cmp(qword[rbx + o_.access_insn], r9);
    je(counted);
    mov(qword[rbx + o_.access_insn], r9);
    mov(dword[rbx + o_.access_index], 0);
    mov(dword[rbx + o_.access_wait], 0);
    L(counted);
    add(dword[rbx + o_.access_index], 1);
    if (it.dynamic) jmp(timed, T_NEAR);
    L(plain);
    if (it.dynamic) emit_timing(it, *timing_state_);
    L(timed);
    mov(rsi, reinterpret_cast<std::uintptr_t>(core_.bus.sram.data()));
    mov(ecx, R(it.d.rd));
    switch (n) {
    case 4: mov(dword[rsi + rdx], ecx); break;
    case 2: mov(word[rsi + rdx], cx); break;
    default: mov(byte[rsi + rdx], cl); break;
    }
    if (it.updates) mov(R(it.d.rn), r8d);
}

void Translator::emit_timing(const Item& it, const State& st) {
    const CycleTable& ct = *core_.ct;
    const bool uses_rm = it.f.am == Am::Reg;
    const bool pipelining_rule = it.f.kind == Kind::Load || it.f.am != Am::Off;
    Xbyak::Label done, no_ls;
    xor_(r10d, r10d);
    lea(rax, ptr[r13 + std::int32_t(st.ioff)]);  // icount - 1 as the instruction sees it
    if (pipelining_rule) {
        cmp(qword[rbx + o_.ls_icount], rax);
        jne(no_ls);
        movzx(ecx, F(o_.ls_reg));
        movzx(r11d, F(o_.ls_base));
        // pipelines_behind(ls_reg, ls_base, kLsStore, d, uses_rm)
        cmp(cl, Core::kLsStore); je(done, T_NEAR);
        cmp(cl, it.d.rn); je(done, T_NEAR);
        cmp(r11b, it.d.rn); je(done, T_NEAR);
        if (uses_rm) {
            cmp(cl, it.d.rm); je(done, T_NEAR);
            cmp(r11b, it.d.rm); je(done, T_NEAR);
        }
        mov(r10, -std::int64_t(ct.pipelined));
        jmp(done, T_NEAR);
    }
    L(no_ls);
    if (address_stalls(it.d, true)) {  // and jump_icount != icount - 1
        cmp(qword[rbx + o_.jump_icount], rax);
        je(done, T_NEAR);
        mov(r10d, ct.address_stall);
    }
    L(done);
    add(r12, r10);
}

void Translator::emit_cond(unsigned cond) {
    switch (cond >> 1) {
    case 0: movzx(eax, F(o_.fz)); break;
    case 1: movzx(eax, F(o_.fc)); break;
    case 2: movzx(eax, F(o_.fn)); break;
    case 3: movzx(eax, F(o_.fv)); break;
    case 4: movzx(eax, F(o_.fz)); xor_(eax, 1); and_(al, F(o_.fc)); break;                      // HI: C and not Z
    case 5: movzx(eax, F(o_.fn)); xor_(al, F(o_.fv)); xor_(eax, 1); break;                      // GE: N == V
    default: movzx(eax, F(o_.fn)); xor_(al, F(o_.fv)); or_(al, F(o_.fz)); xor_(eax, 1); break;  // GT
    }
    if (cond & 1) xor_(eax, 1);
}

bool Translator::it_block(std::uint32_t q, std::uint8_t itstate, std::vector<Item>& body) {
    Core& c = core_;
    const bool in_flash = q < kFlashSize;
    ArchState advance;  // ITSTATE's advance, as Core::exec_it makes it
    advance.itstate = itstate;
    while (advance.itstate) {
        const Decoded* e = c.entry(q);
        if (!e || is_lazy(*e) || is_break(*e) || e->len == 0 || c.breakpoints.count(q) || c.stop_addrs.count(q)) return false;
        if ((q < kFlashSize) != in_flash) return false;
        Item b;
        b.pc = q;
        b.live = e;
        b.d = *e;
        b.f = form_of(e->fn_it);
        b.in_it = true;
        b.inline_ = true;
        b.cond = std::uint8_t(advance.itstate >> 4);
        const Kind k = b.f.kind;
        const bool alu = k == Kind::Dp || k == Kind::Movw || k == Kind::Movt || k == Kind::Ext || k == Kind::Mul || k == Kind::Nop;
        if (!alu || e->cycles != c.ct->alu || e->rn == 15 || e->rm == 15) return false;
        if (k != Kind::Nop && !(k == Kind::Dp && is_compare(b.f.op)) && e->rd == 15) return false;
        body.push_back(b);
        q += e->len;
        advance.it_advance();
    }
    return !body.empty();
}

void Translator::plan_item(Item& it, const Item* prev) {
    const CycleTable& ct = *core_.ct;
    switch (it.f.kind) {
    case Kind::Dp:
        it.inline_ = is_compare(it.f.op) || it.d.rd != 15;
        break;
    case Kind::Nop: it.inline_ = true; break;
    case Kind::Movw: case Kind::Movt: case Kind::Ext: case Kind::Mul: case Kind::Mla: case Kind::Mls: it.inline_ = it.d.rd != 15; break;
    case Kind::Load: case Kind::Store: {
        it.inline_ = it.d.rd != 15 && (it.f.kind == Kind::Store || it.d.rd != 13);
        // First in the block or behind a call: what the instruction
        // before left is known only at run time (emit_timing).
        it.dynamic = it.inline_ && !(prev && prev->inline_ && !prev->in_it);
        it.updates = it.f.am == Am::Pre || it.f.am == Am::Post;
        // The rules of the interpreter's pipeline() and store_timing(),
        // with what the instruction before (inline, fallen through) left.
        const bool uses_rm = it.f.am == Am::Reg;
        const bool pipelining_rule = it.f.kind == Kind::Load || it.f.am != Am::Off;
        if (it.inline_ && !it.dynamic) {
            const bool prev_ls = prev->f.kind == Kind::Load || prev->f.kind == Kind::Store;
            if (pipelining_rule && prev_ls) {
                const std::uint8_t pr = prev->f.kind == Kind::Store ? Core::kLsStore : prev->d.rd;
                const std::uint8_t pb = prev->f.kind == Kind::Load && prev->updates ? prev->d.rn : Core::kLsNoBase;
                if (pipelines_behind(pr, pb, Core::kLsStore, it.d, uses_rm)) it.adj = -int(ct.pipelined);
            } else if (address_stalls(it.d, true)) {
                it.adj = int(ct.address_stall);
            }
        }
        break;
    }
    case Kind::B: case Kind::Bcond: case Kind::Cbz: case Kind::Cbnz: it.inline_ = it.d.refill != 0; break;
    case Kind::None: case Kind::It: break;
    }
}

std::vector<Item> Translator::plan(std::uint32_t start, std::uint32_t& end) {
    Core& c = core_;
    std::vector<Item> items;
    std::uint32_t p = start;
    while (items.size() < kMaxInsns) {
        const Decoded* e = c.entry(p);
        if (!e || is_lazy(*e) || is_break(*e) || e->len == 0 || c.breakpoints.count(p) || c.stop_addrs.count(p)) break;
        if ((p < kFlashSize) != (start < kFlashSize)) break;
        Item it;
        it.pc = p;
        it.live = e;
        it.d = *e;
        const Exec own = one_instruction_form(e->fn);
        it.f = form_of(own ? own : e->fn);
        const Item* prev = items.empty() ? nullptr : &items.back();
        plan_item(it, prev);
        if (is_it(it.d)) {
            // IT runs its block in its executor; what follows the call is
            // never reached by falling through. Taken whole instead when
            // the instruction before fell through to it (the folding rule
            // of x_it_one then adds nothing) and every instruction of the
            // block is inline data processing that costs an ALU cycle run
            // or skipped and reads no PC: the block's conditions are known
            // from ITSTATE here, and ITSTATE is back to 0 at its end.
            std::vector<Item> body;
            if (prev && prev->inline_ && !prev->in_it && it_block(p + e->len, std::uint8_t(it.d.imm), body)) {
                it.inline_ = true;
                it.f.kind = Kind::It;
                items.push_back(it);
                p = body.back().pc + body.back().d.len;
                for (Item& b : body) items.push_back(b);
                continue;
            }
            items.push_back(it);
            break;
        }
        items.push_back(it);
        if (it.inline_ && is_branch(it.f.kind)) break;
        p += e->len;
    }
    end = p;  // where the block goes on when it ends by falling through
    return items;
}

std::int64_t Translator::span(const std::vector<Item>& items, std::size_t s) const {
    const CycleTable& ct = *core_.ct;
    std::int64_t sum = 0;
    for (std::size_t i = s; i < items.size(); ++i) {
        if (!items[i].inline_ || i + 1 == items.size()) return sum;
        // At most an address stall more where the rule is applied at run time.
        sum += items[i].d.cycles + items[i].adj + (items[i].dynamic && address_stalls(items[i].d, true) ? ct.address_stall : 0);
    }
    return sum;
}

void Translator::emit_inline(const Item& it, const State& st, const State& after, std::uint32_t next, bool last,
                             std::int64_t rest) {
    switch (it.f.kind) {
    case Kind::It: mov(F(o_.abort_insn), 0); break;
    case Kind::Dp: emit_dp(it); break;
    case Kind::Nop: break;
    case Kind::Movw: mov(R(it.d.rd), it.d.imm); break;
    case Kind::Movt:
        mov(eax, R(it.d.rd)); and_(eax, 0xFFFF); or_(eax, it.d.imm << 16); mov(R(it.d.rd), eax);
        break;
    case Kind::Mul: case Kind::Mla: case Kind::Mls:  // the low 32 bits; MUL with S sets N and Z
        mov(eax, R(it.d.rn));
        imul(eax, R(it.d.rm));
        if (it.f.kind == Kind::Mla) add(eax, R(it.d.ra));
        if (it.f.kind == Kind::Mls) { mov(ecx, R(it.d.ra)); sub(ecx, eax); mov(eax, ecx); }
        if (it.f.set_flags) { test(eax, eax); sets(F(o_.fn)); setz(F(o_.fz)); }
        mov(R(it.d.rd), eax);
        break;
    case Kind::Ext:  // rotated right by `shift` bits, then extended
        mov(eax, R(it.d.rm));
        if (it.d.shift & 31) ror(eax, it.d.shift & 31);
        switch (it.f.sz) {
        case Sz::B: movzx(eax, al); break;
        case Sz::SB: movsx(eax, al); break;
        case Sz::H: movzx(eax, ax); break;
        default: movsx(eax, ax); break;
        }
        mov(R(it.d.rd), eax);
        break;
    case Kind::Load: case Kind::Store: {
        // What the quick way does not take (a device, unaligned, a
        // watch, code in the line) the executor does, out of line; the
        // block goes on behind it with r12/r13 moved so that the
        // offsets of the quick way hold.
        Xbyak::Label& slow = labels_.emplace_back();
        Xbyak::Label& join = labels_.emplace_back();
        timing_state_ = &st;
        if (it.f.kind == Kind::Load) emit_load(it, slow);
        else emit_store(it, slow, after.last_start);
        lea(rax, ptr[r13 + std::int32_t(after.ioff)]);
        mov(qword[rbx + o_.ls_icount], rax);
        const bool load = it.f.kind == Kind::Load;
        mov(F(o_.ls_reg), load ? it.d.rd : Core::kLsStore);
        mov(F(o_.ls_base), load && it.updates ? it.d.rn : Core::kLsNoBase);
        L(join);
        deferred_.push_back([this, it, st, after, next, last, rest, &slow, &join] {
            L(slow);
            emit_call(it, st);
            if (last) {
                jmp(*ret_, T_NEAR);
                return;
            }
            emit_go_on(next, rest);
            sub(r12, std::int32_t(after.coff));
            sub(r13, std::int32_t(after.ioff));
            jmp(join, T_NEAR);
        });
        break;
    }
    case Kind::B: case Kind::Bcond: case Kind::Cbz: case Kind::Cbnz: {
        const unsigned cond = it.f.kind == Kind::Bcond ? (it.f.cond == 0xFF ? it.d.cond : it.f.cond) : 14;
        Xbyak::Label not_taken;
        if (it.f.kind == Kind::Cbz || it.f.kind == Kind::Cbnz) {
            cmp(R(it.d.rn), 0);
            if (it.f.kind == Kind::Cbz) jne(not_taken, T_NEAR);
            else je(not_taken, T_NEAR);
        } else if (cond < 14) {
            emit_cond(cond);
            test(eax, eax);
            jz(not_taken, T_NEAR);
        }
        State taken = after;
        taken.coff += it.d.refill;
        lea(rax, ptr[r13 + std::int32_t(after.ioff)]);
        mov(qword[rbx + o_.jump_icount], rax);
        leave_chained(taken, it.d.imm);
        L(not_taken);
        leave_chained(after, next);
        break;
    }
    case Kind::None: break;
    }
}

bool Translator::build(std::uint32_t start, Block& b) {
    Core& c = core_;
    std::uint32_t end = 0;
    const std::vector<Item> items = plan(start, end);
    if (items.empty()) return false;

    b.span = std::uint32_t(span(items, 0));
    b.start = start;
    b.insns = unsigned(items.size());

    exits_.clear();
    deferred_.clear();
    labels_.clear();
    Xbyak::Label epilogue;
    ret_ = &epilogue;
    align(16);
    const std::uint8_t* code = getCurr();
    push(rbx); push(r12); push(r13); push(r14); push(r15);
    mov(rbx, rdi);
    const std::uint8_t* entry = getCurr();
    mov(r14, reinterpret_cast<std::uintptr_t>(&c.clk.cycles));
    mov(r12, qword[r14]);
    mov(r13, qword[rbx + o_.icount]);
    State st;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item& it = items[i];
        const std::uint32_t next = it.pc + it.d.len;
        if (!it.inline_) {
            emit_call(it, st);
            st = State{};
            if (i + 1 == items.size()) { jmp(*ret_, T_NEAR); break; }
            emit_go_on(next, span(items, i + 1));
            continue;
        }
        State after = st;
        after.last_start = st.coff + it.adj;
        after.coff = st.coff + it.d.cycles + it.adj;
        after.ioff = st.ioff + 1;
        after.last_pc = it.pc;
        after.dirty = true;
        // An instruction of an IT block: as Core::run_it_block and
        // exec_it run it (r[15] set, the condition tested, a skipped one
        // an ALU cycle that the next instruction sees as a jump).
        Xbyak::Label skipped, it_done;
        if (it.in_it) {
            mov(R(15), it.pc + 4);
            if (it.cond < 14) {
                emit_cond(it.cond);
                test(eax, eax);
                jz(skipped, T_NEAR);
            }
        }
        const bool last = i + 1 == items.size();
        emit_inline(it, st, after, next, last, last ? 0 : span(items, i + 1));
        if (it.in_it && it.cond < 14) {
            jmp(it_done, T_NEAR);
            L(skipped);
            lea(rax, ptr[r13 + std::int32_t(after.ioff)]);
            mov(qword[rbx + o_.jump_icount], rax);
            L(it_done);
        }
        st = after;
        if (i + 1 == items.size() && !is_branch(it.f.kind)) leave_chained(st, end);
    }
    // Deferred code may add exits; exits add nothing.
    for (std::size_t k = 0; k < deferred_.size(); ++k) deferred_[k]();
    for (Exit& x : exits_) {
        L(x.label);
        leave(x.st, x.next);
    }
    L(epilogue);
    pop(r15); pop(r14); pop(r13); pop(r12); pop(rbx);
    ret();
    b.code = reinterpret_cast<Block::Code>(const_cast<std::uint8_t*>(code));
    b.entry = entry;
    b.bytes = code;
    b.size = std::size_t(getCurr() - code);
    return true;
}

Engine::Engine(Core& core)
    : core_(core), epoch_(core.code_epoch), slots_((kFlashSize + kSramSize) / 2), tr_(std::make_unique<Translator>(core)) {}
Engine::~Engine() = default;

void Engine::flush() {
    epoch_ = core_.code_epoch;
    std::fill(slots_.begin(), slots_.end(), Slot{});
    blocks_.clear();
    tr_->clear();
}

const Block* Engine::translate(std::uint32_t p, Slot& s) {
    if (!tr_->room()) {
        flush();
        return nullptr;
    }
    auto b = std::make_unique<Block>();
    if (!tr_->build(p, *b)) {
        s.heat = 0;  // not decoded yet: later
        return nullptr;
    }
    s.block = b.get();
    blocks_.push_back(std::move(b));
    return s.block;
}

const Block* Engine::find(std::uint32_t p) const {
    for (const auto& b : blocks_)
        if (b->start == p) return b.get();
    return nullptr;
}

}  // namespace sim::core::jit
