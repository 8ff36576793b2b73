// Inside of the core: architectural state, the decoded-instruction cache and
// the memory fast paths. Only the core's own sources and its tests include
// this header; everyone else uses cpu.h.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../bus/bus.h"
#include "cpu.h"
#include "cycles.h"

namespace sim::core {

struct Core;
struct Decoded;

// P for a branch to `target` under the column ct (cycles.h): the first
// halfword there decides, read from flash or SRAM (elsewhere: 1, as a
// fetch from there faults anyway).
inline unsigned refill_at(const Bus& bus, const CycleTable& ct, std::uint32_t target) {
    if (ct.refill) return ct.refill;
    if (!(target & 2)) return 1;
    std::uint16_t h;
    if (target < kFlashSize - 1) std::memcpy(&h, &bus.flash[target], 2);
    else if (target - kSramBase < kSramSize - 1) std::memcpy(&h, &bus.sram[target - kSramBase], 2);
    else return 1;
    return refill_cycles(ct, target, h);
}
// Executes the instruction at pc; returns the address of the next one.
using Exec = std::uint32_t (*)(Core&, const Decoded&, std::uint32_t pc);

// One decoded instruction, cached per halfword address of flash and SRAM.
// Each field has one meaning; the named members of a union are the roles
// one byte plays in different formats (a format sets and reads only its
// own). Fields a format does not use stay zero.
struct alignas(32) Decoded {
    Exec fn;            // executor
    Exec fn_it;         // executor inside an IT block (16-bit ALU ops set no flags there)
    std::uint32_t imm;  // the immediate: a constant, an offset, a branch target, a register list
    std::uint8_t rd;    // destination register (Rt of loads and stores, RdLo of long multiplies)
    std::uint8_t rn;    // first operand or base register (a delay loop's branch: the counted register)
    std::uint8_t rm;    // second operand or index register
    union {             // the fourth register of the formats that have one
        std::uint8_t ra;         // MLA/MLS: the accumulator
        std::uint8_t rt2;        // LDRD/STRD: the second transfer register
        std::uint8_t rd_hi;      // long multiplies: RdHi
        std::uint8_t rs;         // register-controlled shifts: the register holding the amount
        std::uint8_t rd_status;  // STREX: the status register
    };
    std::uint8_t len;     // 2 or 4 bytes
    std::uint8_t cycles;  // base cost (cycles.h)
    std::uint8_t shift;   // operand shift: type (bits 1:0) and amount (bits 7:2), an extend's rotation,
                          // a register offset's scale (alu.h pack_imm_shift)
    std::uint8_t refill;  // direct branches into flash: the target's refill P (0: found at run time)
    std::uint8_t cond;    // branches: the condition (14: always)
    union {               // a format's one option
        std::uint8_t imm_carry;    // modified immediates: the constant sets C (to its bit 31)
        std::uint8_t addressing;   // loads of PC, while decoding: the addressing mode (which picks
                                   // the executor; the byte then holds `timing`)
        std::uint8_t cps_disable;  // CPS: 1 for CPSID
        std::uint8_t msr_mask;     // MSR: the mask field (bits 11:10 of the second halfword)
        std::uint8_t timing;       // every load and store: kTiming* flags (cycles.h rules that
                                   // depend on the neighbours in memory)
    };
    std::uint16_t enc;    // index of the encoding-table row that took it (0xFFFF: none)
};
static_assert(sizeof(Decoded) == 32);

// Decoded::timing flags, found at decode time from the neighbours in memory
// (cycles.h): the instruction before it is a data-processing instruction
// that writes one of its address registers (a stall when reached by falling
// through).
enum : std::uint8_t { kTimingAddressStall = 1 };

// The pipelining and address-stall rules (cycles.h) as predicates of what
// the instruction before left, for the executors at run time and the
// translator at translate time alike. ls_reg and ls_base: the registers the
// single load or store just before wrote (PipelineState); uses_rm: the
// address is Rn + Rm.
inline bool address_stalls(const Decoded& d, bool fell_through) { return (d.timing & kTimingAddressStall) && fell_through; }
inline bool pipelines_behind(std::uint8_t p, std::uint8_t b, std::uint8_t store_mark, const Decoded& d, bool uses_rm) {
    return p != store_mark && p != d.rn && b != d.rn && !(uses_rm && (p == d.rm || b == d.rm));
}

// Exception numbers.
enum : int {
    kExcReset = 1, kExcNmi = 2, kExcHardFault = 3, kExcMemManage = 4, kExcBusFault = 5,
    kExcUsageFault = 6, kExcSvc = 11, kExcDebugMon = 12, kExcPendSv = 14, kExcSysTick = 15,
    kExcIrq0 = 16,
};
inline constexpr int kNumIrqs = 44;
inline constexpr int kNumExceptions = kExcIrq0 + kNumIrqs;  // 60

// Configurable Fault Status Register bits.
enum : std::uint32_t {
    kCfsrIaccviol = 1u << 0, kCfsrMmarValid = 1u << 7,
    kCfsrIbuserr = 1u << 8, kCfsrPreciserr = 1u << 9, kCfsrUnstkerr = 1u << 11,
    kCfsrStkerr = 1u << 12, kCfsrBfarValid = 1u << 15,
    kCfsrUndefinstr = 1u << 16, kCfsrInvstate = 1u << 17, kCfsrInvpc = 1u << 18,
    kCfsrNocp = 1u << 19, kCfsrUnaligned = 1u << 24, kCfsrDivbyzero = 1u << 25,
};
inline constexpr std::uint32_t kHfsrForced = 1u << 30, kHfsrVecttbl = 1u << 1;
inline constexpr std::uint32_t kHfsrWritable = kHfsrForced | 1u << 31 | kHfsrVecttbl;  // write 1 to clear (DEBUGEVT too)

// Configuration and Control Register bits, and those that exist.
inline constexpr std::uint32_t kCcrNonBaseThrdEna = 1u << 0,  // an exception return may go to thread mode with handlers active
    kCcrUserSetMPend = 1u << 1, kCcrUnalignTrp = 1u << 3, kCcrDiv0Trp = 1u << 4, kCcrBfHfNmIgn = 1u << 8,
    kCcrStkAlign = 1u << 9,  // exception frames are 8-byte aligned
    kCcrImplemented = kCcrNonBaseThrdEna | kCcrUserSetMPend | kCcrUnalignTrp | kCcrDiv0Trp | kCcrBfHfNmIgn | kCcrStkAlign;
// System Handler Control and State Register bits: the fault handlers'
// enables (the rest is read from the exceptions' pending and active state).
inline constexpr std::uint32_t kShcsrMemFaultEna = 1u << 16, kShcsrBusFaultEna = 1u << 17, kShcsrUsgFaultEna = 1u << 18,
    kShcsrEnables = kShcsrMemFaultEna | kShcsrBusFaultEna | kShcsrUsgFaultEna, kShcsrUsgFaultPended = 1u << 12,
    kShcsrMemFaultPended = 1u << 13, kShcsrBusFaultPended = 1u << 14, kShcsrSvcallPended = 1u << 15;
// Interrupt Control and State Register bits.
inline constexpr std::uint32_t kIcsrRetToBase = 1u << 11, kIcsrVectPendingShift = 12, kIcsrIsrPending = 1u << 22,
    kIcsrPendStClr = 1u << 25, kIcsrPendStSet = 1u << 26, kIcsrPendSvClr = 1u << 27, kIcsrPendSvSet = 1u << 28,
    kIcsrNmiPendSet = 1u << 31;
// Application Interrupt and Reset Control Register: the key of a write and
// as read back, the reset requests, PRIGROUP.
inline constexpr std::uint32_t kAircrVectKey = 0x05FA, kAircrVectKeyStat = 0xFA05, kAircrVectReset = 1u << 0,
    kAircrSysResetReq = 1u << 2, kAircrPrigroupShift = 8;
inline constexpr std::uint32_t kScrImplemented = 0x16;  // SLEEPONEXIT, SLEEPDEEP, SEVONPEND
// xPSR bits beyond the flags, IT/ICI and the exception number: T, and the
// stacked frame's "realigned by 4" mark.
inline constexpr std::uint32_t kXpsrThumb = 1u << 24, kXpsrFrameAligned = 1u << 9, kXpsrException = 0x1FF;
// EXC_RETURN: to handler mode; to thread mode on the main or the process stack.
inline constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1u, kExcReturnThreadMsp = 0xFFFFFFF9u,
                               kExcReturnThreadPsp = 0xFFFFFFFDu;

// A poll loop found at decode time: its loads (base register + offset, or a
// fixed address when base == 0xFF) and its extent.
struct PollLoop {
    std::uint32_t start = 0, branch = 0;
    unsigned instructions = 0;  // per pass, the branch included
    // The registers a pass may write, which are all that two passes can
    // leave different (nothing else writes a register between two passes
    // but an exception, which counts in exc_events, and the debugger, which
    // marks the recorded pass stale). A loop with a branch out of it keeps
    // all fifteen: code out there may write any register and come back.
    std::uint8_t written[15] = {};
    unsigned n_written = 0;
    struct Load {
        std::uint8_t mode;   // 0: base + offset, 1: base + (index << shift), 2: offset alone
        std::uint8_t base, index, shift;
        std::uint32_t offset;
        std::uint32_t address(const std::uint32_t* r) const {
            return mode == 0 ? r[base] + offset : mode == 1 ? r[base] + (r[index] << shift) : offset;
        }
    };
    std::vector<Load> loads;
};

// A chain of looks found at decode time: N >= 2 identical looks back to
// back, each a pure load into one register, maybe a compare of it that
// writes no register, and a conditional branch on it that leaves the look
// (a wait written out straight instead of as a loop). While the branches
// fall through, each look leaves the same registers and flags as the one
// before, until the loaded input changes.
struct LookChain {
    std::uint32_t first = 0;      // the first look's load
    std::uint32_t stride = 0;     // bytes per look
    std::uint32_t looks = 0;      // N
    std::uint32_t branch_at = 0;  // the branch's offset in a look
    unsigned instructions = 0;    // per look, the branch included
    std::uint8_t value = 0;       // the register each look loads
    PollLoop::Load load{};        // what each look reads
    std::uint32_t branch(std::uint32_t i) const { return first + i * stride + branch_at; }
};

class Scs;
namespace jit { class Engine; }

// The architectural state: registers, flags, execution state, the masks.
struct ArchState {
    std::uint32_t r[16] = {};  // r[15] holds the current instruction + 4 while it executes
    std::uint32_t sp_other = 0;  // the banked SP not in r[13]
    std::uint32_t pc = 0;      // address of the instruction to execute
    std::uint32_t next = 0;    // address of the following one (executors set it to branch)
    std::uint8_t fn_ = 0, fz = 0, fc = 0, fv = 0, fq = 0;
    std::uint8_t itstate = 0;
    // ICI: the register an interrupted LDM/STM continues from (0: none).
    // The architecture keeps it in ITSTATE's bits (bits 7:4, with 3:0
    // zero); here it has its own field, valid for the one instruction
    // after the exception return that restored it.
    std::uint8_t ici = 0;
    bool tbit = true;
    bool primask = false, faultmask = false;
    std::uint8_t basepri = 0;
    std::uint32_t control = 0;  // bit 0 nPRIV, bit 1 SPSEL
    int ipsr = 0;
    bool excl_valid = false;
    std::uint32_t excl_addr = 0;
    bool event_reg = false;


    // --- flags and conditions ---
    bool cond_pass(unsigned cond) const {
        switch (cond) {
        case 0: return fz;
        case 1: return !fz;
        case 2: return fc;
        case 3: return !fc;
        case 4: return fn_;
        case 5: return !fn_;
        case 6: return fv;
        case 7: return !fv;
        case 8: return fc && !fz;
        case 9: return !fc || fz;
        case 10: return fn_ == fv;
        case 11: return fn_ != fv;
        case 12: return !fz && fn_ == fv;
        case 13: return fz || fn_ != fv;
        default: return true;
        }
    }
    void set_nz(std::uint32_t v) { fn_ = std::uint8_t(v >> 31); fz = v == 0; }
    void it_advance() {
        if ((itstate & 7) == 0) itstate = 0;
        else itstate = std::uint8_t((itstate & 0xE0) | ((itstate << 1) & 0x1F));
    }

    std::uint32_t apsr() const { return std::uint32_t(fn_) << 31 | std::uint32_t(fz) << 30 | std::uint32_t(fc) << 29 | std::uint32_t(fv) << 28 | std::uint32_t(fq) << 27; }
    bool using_psp() const { return ipsr == 0 && (control & 2); }
    std::uint32_t get_msp() const { return using_psp() ? sp_other : r[13]; }
    std::uint32_t get_psp() const { return using_psp() ? r[13] : sp_other; }
    void set_msp(std::uint32_t v) { (using_psp() ? sp_other : r[13]) = v & ~3u; }
    void set_psp(std::uint32_t v) { (using_psp() ? r[13] : sp_other) = v & ~3u; }
};

// The exception state: pending and active exceptions, priorities, the fault
// status registers and the System Control Block registers behind them.
struct ExceptionState {
    std::array<bool, kNumExceptions> pending{}, active{};
    std::array<std::uint8_t, kNumExceptions> prio{};  // configured priority (bits 7:5 implemented)
    std::array<bool, kNumIrqs> irq_enabled{};
    std::uint32_t vtor = 0, aircr_prigroup = 0, ccr = kCcrStkAlign, shcsr = 0;
    std::uint32_t cfsr = 0, hfsr = 0, mmfar = 0, bfar = 0, dfsr = 0, scr = 0;
};

// What the cycle rules remember between instructions (cycles.h): the last
// single load or store, the last jump, the run's timing bound.
struct PipelineState {
    // Pipelining: the instruction count and loaded registers (destination
    // and updated base; kLsStore: a store) of the last single load or store.
    static constexpr std::uint64_t kNoLs = ~0ull >> 1;
    static constexpr std::uint8_t kLsStore = 16, kLsNoBase = 0xFE;
    std::uint64_t ls_icount = kNoLs;
    std::uint8_t ls_reg = 0xFF, ls_base = kLsNoBase;
    // The instruction count of the last instruction after which the next
    // did not follow by falling through (a taken branch, a write of PC, an
    // exception entry or return, an instruction skipped by IT): the
    // address-dependency stall needs the instruction before to have run.
    std::uint64_t jump_icount = kNoLs;
    // The timing bound of the run and its column of the cycle table.
    Bound bound = Bound::Typical;
    const CycleTable* ct = &cycle_table(Bound::Typical);
    // Wait cycles of each peripheral transfer: the run's own when it set
    // one, else the bound's column.
    std::optional<std::uint8_t> wait_set;
    std::uint8_t peripheral_wait = 0;
};

// The memory fast path: which accesses may go straight to the flash and SRAM
// arrays, and the data-phase bookkeeping of the bus transfers of an
// instruction.
struct MemoryPaths {
    // Memory fast-path limits: offset < lim_N means an N-byte access may go
    // straight to the array (0 disables the fast path: watchpoints and
    // unaligned trapping for all accesses, the memory watch for writes).
    std::uint32_t sram_lim4 = 0, sram_lim2 = 0, sram_lim1 = 0;
    std::uint32_t flash_lim4 = 0, flash_lim2 = 0, flash_lim1 = 0;
    std::uint32_t sram_wlim4 = 0, sram_wlim2 = 0, sram_wlim1 = 0;  // writes
    // With an SRAM-write observer that has a quiet test (the memory watch):
    // a write that passes it stays on the fast path (as a bus transfer).
    std::uint32_t sram_qlim4 = 0, sram_qlim2 = 0, sram_qlim1 = 0;
    SramWriteQuiet sram_quiet = nullptr;
    const void* sram_quiet_ctx = nullptr;
    // Where that test is known to say quiet (never nullptr: an empty window).
    const SramQuietWindow* sram_quiet_window = &kNoQuietWindow;
    static constexpr SramQuietWindow kNoQuietWindow{};
    std::array<std::uint8_t, kSramSize / 64 + 1> code_line{};  // SRAM lines holding decoded code
    unsigned access_index = 0;       // bus transfers so far in this instruction (data phase)
    unsigned access_wait = 0;        // wait cycles of those transfers
    std::uint64_t access_insn = ~0ull;  // insn_start that access_index belongs to
    bool fault_unaligned = false;    // the last failed access failed on alignment (UNALIGN_TRP)
    // The last peripheral word read that the bus called stable: the same
    // read at a time before `until` gives `value` with no effect, while the
    // bus's epoch is `epoch` (no device written, no observer or mapping
    // changed). until 0: empty. Emptied at the start of every run.
    struct StableRead {
        std::uint32_t addr = 0, value = 0;
        Ticks until = 0;
        std::uint64_t epoch = 0;
    } stable_read;
};

// The decoded-instruction cache, per halfword of flash and SRAM, with the
// entries saved under breakpoints and the poll loops found at decode time.
struct DecodeCache {
    std::vector<Decoded> flash_dec, sram_dec;
    Decoded* entry(std::uint32_t addr) {
        if (addr < kFlashSize) return &flash_dec[addr >> 1];
        if (addr - kSramBase < kSramSize) return &sram_dec[(addr - kSramBase) >> 1];
        return nullptr;
    }

    // Counts every reset of an entry: translated code (jit/) is valid while
    // it stays what it was when the code was made.
    std::uint64_t code_epoch = 0;
    std::unordered_map<std::uint32_t, Decoded> patched;  // original entries under a break
    std::unordered_map<std::uint32_t, PollLoop> poll_loops;
    // Chains of looks, and per flash halfword the chain whose look branches
    // there (index + 1; 0: none; empty until the first chain is found).
    std::deque<LookChain> chains;  // stable addresses: the run-time side keeps a pointer
    std::vector<std::uint16_t> chain_at;
};

// Run control: the limits of the fast loop and of the run, counters, the
// stop and its reason, breakpoints, stop addresses, watchpoints, skipping and
// settle detection.
struct RunControl {
    std::uint64_t until = 0;      // the inner loop runs while clk.cycles < until
    std::uint64_t limit = 0;      // end of the current run()
    std::uint64_t icount = 0;
    std::uint64_t exc_events = 0;  // exception entries + returns (for IT and loop bookkeeping)
    bool locked = false, sleeping = false;
    bool stop_pending = false;
    StopInfo stop;
    std::atomic<bool> halt{false};
    bool skip_on = false, settle_on = true;
    std::uint64_t skipped = 0;
    int exit_code_ = 0;
    std::function<void(std::string_view)> semihost_out;
    Cpu::ExceptionObserver exception_observer;  // traces only: tested once per exception event

    std::uint64_t insn_start = 0;    // cycle at which the current instruction started
    bool abort_insn = false;         // the current instruction did not execute (a stop before it)

    std::unordered_set<std::uint32_t> breakpoints, stop_addrs;
    struct Watch { std::uint32_t addr, len; WatchKind kind; };
    std::vector<Watch> watches;
    // Poll-loop bookkeeping at run time.
    std::uint32_t loop_pc = 0xFFFFFFFF;
    const PollLoop* loop_info = nullptr;  // poll_loops entry of loop_pc
    std::uint64_t loop_cycles = 0, loop_icount = 0, loop_events = 0;
    std::uint64_t loop_recheck = 0;
    std::uint32_t loop_regs[15] = {};
    std::uint32_t loop_flags = 0;
    // Chain bookkeeping at run time: the last look whose branch fell
    // through (its chain, the branch expected next, and what it left).
    const LookChain* chain_info = nullptr;
    std::uint32_t chain_next = 0xFFFFFFFF;
    std::uint64_t chain_cycles = 0, chain_icount = 0, chain_events = 0, chain_recheck = 0;
    std::uint32_t chain_value = 0, chain_addr = 0, chain_flags = 0;
};

// The core: the parts above, and everything that works across them.
struct Core : ArchState, ExceptionState, PipelineState, MemoryPaths, DecodeCache, RunControl {
    Core(Bus& bus, Clock& clock);
    ~Core();

    Bus& bus;
    Clock& clk;

    std::unique_ptr<Scs> scs;
    // The translating engine (jit/), when the run uses it; null: the
    // interpreter alone.
    std::unique_ptr<jit::Engine> jit;
    bool set_engine_jit(bool on);  // false: not available on this host
    void set_bound(Bound b);
    void set_peripheral_wait(std::optional<unsigned> wait);  // nullopt: the bound's own
    void set_loop_checks(bool skip, bool settle);  // skip_on and settle_on; re-decodes when the loops' executors change

    // --- decoded-instruction cache ---
    void reset_entry(Decoded& d);
    void invalidate_all();
    void invalidate_range(std::uint32_t addr, std::uint32_t len);

    // --- running ---
    void reset();
    StopReason run(std::uint64_t max_cycles);
    StopReason step();
    void inner_loop();
    void exec_one(bool ignore_break);  // one instruction, the way a debugger's step (or a trace) wants it
    std::uint32_t exec_it(const Decoded& d);
    std::uint32_t run_it_block(std::uint32_t p);
    void update_fast_paths();
    void prepare_run();
    void set_stop(StopReason why, std::string message = {});
    void attention() { until = 0; }

    // Decoding (table.cpp).
    // Also fuses it with its neighbours where they make a common pair
    // (fused_pair).
    void decode_into(std::uint32_t addr, Decoded& d);

    std::uint32_t xpsr() const;
    void set_xpsr(std::uint32_t v);  // flags, Q, IT/ICI, T; IPSR too (for the debugger)
    void set_epsr_it(std::uint32_t psr);  // ITSTATE or ICI from an xPSR value
    void set_control(std::uint32_t v);
    void set_mode(int new_ipsr);  // switches the SP bank as needed

    // --- branches ---
    // Pipeline refill P for a branch to target.
    unsigned refill(std::uint32_t target) const { return refill_at(bus, *ct, target); }
    // A direct branch's refill (the one decoded with it, or found now), and
    // its whole cost when taken.
    unsigned branch_refill(const Decoded& d) const { return d.refill ? d.refill : refill(d.imm); }
    unsigned taken_branch_cycles(const Decoded& d) const { return d.cycles + branch_refill(d); }
    // A taken branch to a Thumb address (bit 0 ignored): 1+P in total.
    void branch(std::uint32_t target) {
        next = target & ~1u;
        clk.cycles += refill(next);
        jump_icount = icount;
    }
    // BX-style write of PC: bit 0 picks the state; EXC_RETURN in handler mode.
    void bx_write(std::uint32_t v, bool add_refill = true) {
        if (ipsr != 0 && (v >> 28) == 0xF) { exception_return(v); return; }
        next = v & ~1u;
        jump_icount = icount;
        if (!(v & 1)) { tbit = false; attention(); }
        if (add_refill) clk.cycles += refill(next);
    }

    // --- memory ---
    bool read_slow(std::uint32_t addr, unsigned size, std::uint32_t& v);
    // read_slow's common case, for a load executor to inline: no unaligned
    // trapping and no watchpoint to check, and a repeated read that the bus
    // called stable answered with no call at all. Same transfer, same
    // timing, same effects as read_slow.
    [[gnu::always_inline]] bool read_device(std::uint32_t addr, unsigned size, std::uint32_t& v) {
        if ((ccr & kCcrUnalignTrp) || !watches.empty()) [[unlikely]] return read_slow(addr, size, v);
        return read_transfer(addr, size, v);
    }
    // The transfer of a read past its checks. A read the bus called stable
    // gives the same again (a poll of an input nothing drives), without the
    // bus; begin_transfer's moment is kept in registers until the bus needs it.
    [[gnu::always_inline]] bool read_transfer(std::uint32_t addr, unsigned size, std::uint32_t& v) {
        const std::uint64_t data = begin_transfer_cycle(addr);
        const Ticks time = clk.at_cycle(data);
        if (addr == stable_read.addr && size == 4 && time < stable_read.until && bus.epoch() == stable_read.epoch) {
            v = stable_read.value;
            end_transfer();
            return true;
        }
        return read_bus(addr, size, v, AccessTime{time, data, pc});
    }
    // The data phase of a bus transfer (cycles.h): the k-th transfer of an
    // instruction is made at its start + 1 + k plus the wait cycles of the
    // transfers before it; a transfer to a peripheral may add wait cycles of
    // its own, which delay its data phase and the instruction. The device is
    // given that moment; the clock itself stays where the instruction has
    // brought it, and end_transfer adds the transfer's wait.
    AccessTime begin_transfer(std::uint32_t addr) {
        const std::uint64_t data = begin_transfer_cycle(addr);
        return {clk.at_cycle(data), data, pc};
    }
    // The same, giving the data phase's cycle alone.
    std::uint64_t begin_transfer_cycle(std::uint32_t addr) {
        first_transfer_resets();
        const unsigned w = is_peripheral(addr) ? peripheral_wait : 0;
        access_wait += w;
        transfer_wait = w;
        return std::min(clk.cycles + w, insn_start + 1 + access_index++ + access_wait);
    }
    void end_transfer() { clk.cycles += transfer_wait; }
    // The count of an instruction's transfers starts anew with each instruction.
    void first_transfer_resets() {
        if (access_insn != insn_start) { access_insn = insn_start; access_index = 0; access_wait = 0; }
    }
    // A write that an observer lets pass without the bus is still a
    // transfer of its instruction, with no wait.
    void count_quiet_transfer() {
        first_transfer_resets();
        ++access_index;
    }
    unsigned transfer_wait = 0;
    bool write_slow(std::uint32_t addr, unsigned size, std::uint32_t v);
    void sram_written(std::uint32_t off, unsigned size) {
        if (code_line[off >> 6] | code_line[(off + size - 1) >> 6]) invalidate_range(kSramBase + off, size);
    }
    bool read32(std::uint32_t a, std::uint32_t& v) {
        std::uint32_t o = a - kSramBase;
        if (o < sram_lim4) { std::memcpy(&v, &bus.sram[o], 4); return true; }
        if (a < flash_lim4) { std::memcpy(&v, &bus.flash[a], 4); return true; }
        return read_slow(a, 4, v);
    }
    bool read16(std::uint32_t a, std::uint32_t& v) {
        std::uint32_t o = a - kSramBase;
        std::uint16_t h;
        if (o < sram_lim2) { std::memcpy(&h, &bus.sram[o], 2); v = h; return true; }
        if (a < flash_lim2) { std::memcpy(&h, &bus.flash[a], 2); v = h; return true; }
        return read_slow(a, 2, v);
    }
    bool read8(std::uint32_t a, std::uint32_t& v) {
        std::uint32_t o = a - kSramBase;
        if (o < sram_lim1) { v = bus.sram[o]; return true; }
        if (a < flash_lim1) { v = bus.flash[a]; return true; }
        return read_slow(a, 1, v);
    }
    // A quiet write still counts as a bus transfer of its instruction, as
    // it would on the slow path.
    bool quiet_write(std::uint32_t a, unsigned size) {
        if (!sram_quiet_window->holds(a, size, r[13]) && !sram_quiet(sram_quiet_ctx, a, size)) return false;
        count_quiet_transfer();
        return true;
    }
    bool write32(std::uint32_t a, std::uint32_t v) {
        std::uint32_t o = a - kSramBase;
        if (o < sram_wlim4 || (o < sram_qlim4 && quiet_write(a, 4))) { std::memcpy(&bus.sram[o], &v, 4); sram_written(o, 4); return true; }
        return write_slow(a, 4, v);
    }
    bool write16(std::uint32_t a, std::uint32_t v) {
        std::uint32_t o = a - kSramBase;
        if (o < sram_wlim2 || (o < sram_qlim2 && quiet_write(a, 2))) { std::uint16_t h = std::uint16_t(v); std::memcpy(&bus.sram[o], &h, 2); sram_written(o, 2); return true; }
        return write_slow(a, 2, v);
    }
    bool write8(std::uint32_t a, std::uint32_t v) {
        std::uint32_t o = a - kSramBase;
        if (o < sram_wlim1 || (o < sram_qlim1 && quiet_write(a, 1))) { bus.sram[o] = std::uint8_t(v); sram_written(o, 1); return true; }
        return write_slow(a, 1, v);
    }
    void check_watch(std::uint32_t addr, unsigned size, bool write);
    [[gnu::noinline]] bool checks_pass(std::uint32_t addr, unsigned size, bool write);
    [[gnu::noinline]] bool read_bus(std::uint32_t addr, unsigned size, std::uint32_t& v, const AccessTime& at);

    // --- exceptions (exceptions.cpp) ---
    int exec_priority(bool with_primask = true) const;
    int group_priority(int n) const;
    int exception_priority(int n) const;
    int best_pending() const;  // highest-priority pending exception, 0 if none
    bool take_pending();       // enters the best pending exception if it preempts
    // Interruptible instructions (cycles.h): the cycle before `end` at
    // which an exception pends that preempts what runs now (kNeverCycle:
    // none), and taking it there, the current instruction not retired (it
    // is the return address; ici says where an LDM/STM goes on).
    std::uint64_t preempting_arrival(std::uint64_t end) const;
    void interrupt_at(std::uint64_t cycle);
    bool could_preempt_later() const;  // could anything the core knows of preempt, now or later?
    void exception_entry(int n, std::uint32_t return_addr);
    void exception_return(std::uint32_t exc_return);
    void tail_chain(int n, std::uint32_t exc_return);
    void enter_handler(int n, std::uint32_t return_addr);
    // A synchronous fault of the current instruction (return address = pc).
    // in_insn: raised by the executing instruction (which then did not retire).
    void fault(int n, std::uint32_t cfsr_bits, std::uint32_t addr = 0, bool in_insn = true);
    void bus_fault_data(std::uint32_t addr) { fault(kExcBusFault, kCfsrPreciserr | kCfsrBfarValid, addr); }
    void usage_fault(std::uint32_t bits) { fault(kExcUsageFault, bits); }
    void mem_fault(std::uint32_t addr) {
        if (fault_unaligned) { fault_unaligned = false; usage_fault(kCfsrUnaligned); }
        else bus_fault_data(addr);
    }
    // Undoes the bookkeeping of an instruction that stops the run before executing.
    void abort_current(const Decoded& d) {
        clk.cycles -= d.cycles;
        --icount;
        next = pc;
        abort_insn = true;
    }
    void undefined() { usage_fault(kCfsrUndefinstr); }
    void fetch_fault(std::uint32_t addr, bool in_insn);
    void lockup(const std::string& why);
    void svc();
    void semihost_or_bkpt(std::uint32_t imm);
    void wait_for_interrupt(bool wfe);
    bool wake_condition() const;
    void update_irq_attention() { attention(); }

    // Timed events: SysTick's next wrap that pends its exception (the SCS
    // owns SysTick, scs.h), and servicing it once the cycle count is there.
    static constexpr std::uint64_t kNeverCycle = ~0ull;
    std::uint64_t next_event() const;
    void service_events();

    // Settled detection and skipping (settle.cpp).
    void self_branch();
    void poll_branch_taken(const Decoded& d);
    bool same_written(const PollLoop& loop) const;
    void record_written(const PollLoop& loop) {
        for (unsigned i = 0; i < loop.n_written; ++i) loop_regs[loop.written[i]] = r[loop.written[i]];
    }
    // A pass that cannot be the same as the one before (its first written
    // register differs): it is only recorded, as poll_branch_taken would.
    bool record_if_new_pass(std::uint32_t branch_pc) {
        if (loop_pc != branch_pc) return false;
        const PollLoop& loop = *loop_info;
        const unsigned k = loop.written[0];
        if (loop_regs[k] == r[k]) return false;
        loop_cycles = insn_start;
        loop_icount = icount;
        loop_events = exc_events;
        loop_flags = apsr();
        record_written(loop);
        return true;
    }
    // A register changed between two instructions (the debugger): the pass
    // recorded last compares only what the loop writes, so it is not the
    // same as the next one any more.
    void registers_set_from_outside() { loop_events = ~0ull; }
    void delay_branch_taken(const Decoded& d);
    // A look of a chain whose branch fell through; may move pc on to a later look.
    void chain_look_passed();
    std::uint64_t skip_limit() const;
    bool break_in(std::uint32_t lo, std::uint32_t hi) const;
    void classify_loop(std::uint32_t branch_pc, std::uint32_t target, Decoded& d);
    void classify_chain(std::uint32_t branch_pc, Decoded& d);
};

std::string describe_exception(int n);  // "HardFault (exception 3)"
bool is_lazy(const Decoded& d);
bool is_break(const Decoded& d);
// An IT instruction, by its row's cost class (whatever executor it was decoded with).
bool is_it(const Decoded& d);
// The executor of the pair a, b (b directly behind a), or nullptr; and
// whether an executor is one of those.
Exec fused_pair(const Decoded& a, const Decoded& b);
// The executor that runs one instruction for fn, where fn runs more: a
// fused pair's first instruction's own, an IT instruction's without its
// block (nullptr: fn itself).
Exec one_instruction_form(Exec fn);
// Decodes the instruction at addr without touching any cache: the row index,
// -1 for UNDEFINED, -2 when its second halfword cannot be fetched.
int decode_for_test(const Bus& bus, std::uint32_t addr, Decoded& d);

// Encoding table access for tests (table.cpp).
struct EncodingInfo {
    const char* name;
    const char* pattern;  // as written in the table: fixed bits and field letters
    const char* group;    // overlap group, or nullptr
    std::uint32_t mask, match;
    std::uint8_t len;
    Cost cost;
    std::uint16_t props;  // decode.h
};
std::vector<EncodingInfo> encoding_table();
const char* encoding_name(const Decoded& d);

}  // namespace sim::core
