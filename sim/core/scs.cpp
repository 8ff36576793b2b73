// System Control Space registers and the SysTick timer (scs.h).
#include "scs.h"

#include "core.h"

namespace sim::core {

namespace {
constexpr std::uint32_t kCpuid = 0x411FC231;  // Cortex-M3 r1p1
constexpr std::uint8_t kPrioMask = 0xE0;       // 3 priority bits implemented
}  // namespace

// --- SysTick ---

void SysTick::reset() {
    // With ctrl_ at 0 the counter is stopped, so the cycle marks just need to start at the
    // present: time before the reset can neither count down nor set COUNTFLAG later.
    ctrl_ = load_ = val0_ = 0;
    base_ = flag_from_ = core_.clk.cycles;
    flag_ = false;
    next_pend_ = kNever;
}

// First cycle >= from at which the counter reaches 0, or kNever.
std::uint64_t SysTick::crossing_at_or_after(std::uint64_t from) const {
    if (!(ctrl_ & 1)) return kNever;
    std::uint64_t period = std::uint64_t(load_) + 1;
    // A zero counter with a zero LOAD has nothing to count from, so it stays at 0 without another
    // crossing.
    if (val0_ == 0 && load_ == 0) return kNever;
    // A counter standing at 0 has already had its crossing, so the next one comes a full period
    // later. With val0_ 0 and load_ 9 that is base_ + 10; with val0_ 3 it is base_ + 3.
    std::uint64_t first = base_ + val0_ + (val0_ == 0 ? period : 0);
    if (from <= first) return first;
    // With LOAD 0 the counter stops after running down val0_ once, so first is its last crossing.
    if (load_ == 0) return kNever;
    // Rounds up to whole periods, so a crossing exactly at from is returned. With load_ 9 and
    // first 103, from 104 gives k = (1 + 9) / 10 = 1 and the result 113; from 113 also gives 113.
    std::uint64_t k = (from - first + period - 1) / period;
    return first + k * period;
}

// CVR in closed form from the cycles elapsed since base_. While disabled the stored val0_ is the
// frozen count. t must not be before base_, since the unsigned difference would wrap.
std::uint32_t SysTick::value(std::uint64_t t) const {
    if (!(ctrl_ & 1)) return val0_;
    std::uint64_t e = t - base_;
    if (e <= val0_) return std::uint32_t(val0_ - e);
    if (load_ == 0) return 0;
    // u counts the cycles since the latest reload, and the reload itself takes the cycle after 0.
    // With val0_ 3 and load_ 9, e = 3 reads 0, e = 4 gives u = 0 and reads 9, and e = 13 gives u =
    // 9 and reads 0 again.
    std::uint64_t u = (e - val0_ - 1) % (std::uint64_t(load_) + 1);
    return std::uint32_t(load_ - u);
}

// Latches a crossing in the span after flag_from_ up to and including now, then moves the mark so
// that the same crossing is not counted twice. It depends on the current ctrl_, load_, val0_ and
// base_, so it has to run before any of them changes.
void SysTick::fold_countflag(std::uint64_t now) {
    if (now > flag_from_ && crossing_at_or_after(flag_from_ + 1) <= now) flag_ = true;
    flag_from_ = now;
}

// Makes now the new origin without changing what the counter reads. The order matters: COUNTFLAG
// is folded and the value taken from the old origin before base_ moves. On a disabled counter this
// keeps val0_ and moves base_ up, so the stopped time is not counted once it is enabled.
void SysTick::rebase(std::uint64_t now) {
    fold_countflag(now);
    val0_ = value(now);
    base_ = now;
}

void SysTick::reschedule(std::uint64_t now) {
    // Both ENABLE and TICKINT must be set for a crossing to pend the exception. Starting at now +
    // 1 leaves just crossings later than the register write.
    next_pend_ = (ctrl_ & 3) == 3 ? crossing_at_or_after(now + 1) : kNever;
    core_.attention();
}

void SysTick::ctrl_write(std::uint32_t v, std::uint64_t now) {
    // The time up to now must be settled under the old enable bit before ctrl_ is replaced;
    // otherwise a start would count the stopped cycles and a stop would lose the elapsed ones.
    rebase(now);
    ctrl_ = v & 7;
    reschedule(now);
}

void SysTick::load_write(std::uint32_t v, std::uint32_t mask, std::uint64_t now) {
    // A running counter is settled under the old LOAD first, so the current countdown goes on and
    // the new LOAD takes effect at the next reload. A stopped one needs no rebase here, because
    // ctrl_write() does it on enabling.
    if (ctrl_ & 1) rebase(now);
    load_ = ((load_ & ~mask) | v) & 0xFFFFFF;
    reschedule(now);
}

void SysTick::value_write(std::uint64_t now) {
    rebase(now);
    val0_ = 0;
    // Cleared after rebase(), which may just have latched a crossing into it.
    flag_ = false;
    reschedule(now);
}

std::uint32_t SysTick::ctrl_read(std::uint64_t now) {
    fold_countflag(now);
    std::uint32_t v = ctrl_ | (flag_ ? 1u << 16 : 0);
    flag_ = false;
    return v;
}

std::uint32_t SysTick::ctrl_peek(std::uint64_t now) const {
    // The same test as fold_countflag(), worked out without storing the result, so peeking does
    // not alter what the next ctrl_read() returns.
    const bool flag = flag_ || (now > flag_from_ && crossing_at_or_after(flag_from_ + 1) <= now);
    return ctrl_ | (flag ? 1u << 16 : 0);
}

// Several crossings may have passed since the last call. They merge into one pending exception, as
// pending holds a single flag, and the next one is sought after the current cycle.
void SysTick::service() {
    if (core_.clk.cycles >= next_pend_) {
        core_.pending[kExcSysTick] = true;
        next_pend_ = crossing_at_or_after(core_.clk.cycles + 1);
        core_.attention();
    }
}

std::uint64_t Core::next_event() const { return scs->systick.next_pend(); }
void Core::service_events() { scs->systick.service(); }

// --- the registers ---

// The NVIC arrays span the whole of their ranges (lines past kNumIrqs read 0).
const Scs::Register Scs::kRegisters[] = {
    {.offset = ICTR, .name = "SCnSCB.ICTR", .access = RegisterAccess::ReadOnly},
    {.offset = SYST_CSR, .name = "SysTick.CTRL"},
    {.offset = SYST_RVR, .name = "SysTick.LOAD"},
    {.offset = SYST_CVR, .name = "SysTick.VAL"},
    {.offset = SYST_CALIB, .name = "SysTick.CALIB", .access = RegisterAccess::ReadOnly},
    {.offset = NVIC_ISER, .name = "NVIC.ISER", .count = 32},
    {.offset = NVIC_ICER, .name = "NVIC.ICER", .count = 32},
    {.offset = NVIC_ISPR, .name = "NVIC.ISPR", .count = 32},
    {.offset = NVIC_ICPR, .name = "NVIC.ICPR", .count = 32},
    {.offset = NVIC_IABR, .name = "NVIC.IABR", .access = RegisterAccess::ReadOnly, .count = 8},
    {.offset = NVIC_IPR, .name = "NVIC.IPR", .count = 64},
    {.offset = CPUID, .name = "SCB.CPUID", .access = RegisterAccess::ReadOnly},
    {.offset = ICSR, .name = "SCB.ICSR"},
    {.offset = VTOR, .name = "SCB.VTOR"},
    {.offset = AIRCR, .name = "SCB.AIRCR"},
    {.offset = SCR, .name = "SCB.SCR"},
    {.offset = CCR, .name = "SCB.CCR"},
    {.offset = SHPR1, .name = "SCB.SHPR1"},
    {.offset = SHPR2, .name = "SCB.SHPR2"},
    {.offset = SHPR3, .name = "SCB.SHPR3"},
    {.offset = SHCSR, .name = "SCB.SHCSR"},
    {.offset = CFSR, .name = "SCB.CFSR"},
    {.offset = HFSR, .name = "SCB.HFSR"},
    {.offset = DFSR, .name = "SCB.DFSR"},
    {.offset = MMFAR, .name = "SCB.MMFAR"},
    {.offset = BFAR, .name = "SCB.BFAR"},
    {.offset = STIR, .name = "SCB.STIR", .access = RegisterAccess::WriteOnly},
};
// Stays below kRegisters, so that the rows are initialized before the table is constructed from
// them.
const RegisterTable<Scs::Register> Scs::kTable{kRegisters};

// Narrow reads fetch the whole aligned word and take their bytes out of it. A byte read at 0xD23
// reads SHPR3 and shifts by 24, giving the SysTick priority. The access is expected to stay within
// one word.
bool Scs::read(std::uint32_t offset, unsigned size, std::uint32_t& value, const AccessTime& at) {
    std::uint32_t w = read_word(offset & ~3u, at.cycle);
    unsigned sh = 8 * (offset & 3);
    value = size == 4 ? w : (w >> sh) & (size == 2 ? 0xFFFFu : 0xFFu);
    return true;
}

bool Scs::debug_read(std::uint32_t offset, unsigned size, std::uint32_t& value, const AccessTime& at) {
    // Offset 0x010 is SYST_CSR, which must go round read_word() because ctrl_read() there clears
    // COUNTFLAG.
    const std::uint32_t w = (offset & ~3u) == 0x010 ? systick.ctrl_peek(at.cycle) : read_word(offset & ~3u, at.cycle);
    unsigned sh = 8 * (offset & 3);
    value = size == 4 ? w : (w >> sh) & (size == 2 ? 0xFFFFu : 0xFFu);
    return true;
}

// Moves the data into its byte lane and passes a mask of the bytes covered, so write_word() can
// keep the rest. A byte write of 0x40 at 0xD23 becomes value 0x40000000 with mask 0xFF000000.
bool Scs::write(std::uint32_t offset, unsigned size, std::uint32_t value, const AccessTime& at) {
    unsigned sh = 8 * (offset & 3);
    std::uint32_t mask = size == 4 ? ~0u : ((size == 2 ? 0xFFFFu : 0xFFu) << sh);
    write_word(offset & ~3u, value << sh, mask, at.cycle);
    return true;
}

Ticks Scs::next_change(std::uint32_t offset) {
    offset &= ~3u;
    // COUNTFLAG and the count follow from the cycle number while the timer runs, with no write to
    // announce a change.
    if ((offset == SYST_CSR || offset == SYST_CVR) && systick.running()) return 0;  // running SysTick
    return kNever;
}

std::uint32_t Scs::read_word(std::uint32_t off, std::uint64_t now) {
    Core& c = core_;
    // Packs one flag per interrupt into a word whose bit 0 is interrupt first. Callers get first
    // from the byte offset times 8: ISER + 4 starts at interrupt 32, and with 44 interrupts its
    // bits 12 to 31 read 0.
    auto bits_of = [&](auto&& pred, unsigned first) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < 32; ++i)
            if (first + i < unsigned(kNumIrqs) && pred(first + i)) v |= 1u << i;
        return v;
    };
    if (off >= NVIC_ISER && off < NVIC_ISER + 8)
        return bits_of([&](unsigned i) { return c.irq_enabled[i]; }, (off - NVIC_ISER) * 8);
    // The clear registers read the same state as their set counterparts.
    if (off >= NVIC_ICER && off < NVIC_ICER + 8)
        return bits_of([&](unsigned i) { return c.irq_enabled[i]; }, (off - NVIC_ICER) * 8);
    if (off >= NVIC_ISPR && off < NVIC_ISPR + 8)
        return bits_of([&](unsigned i) { return c.pending[kExcIrq0 + i]; }, (off - NVIC_ISPR) * 8);
    if (off >= NVIC_ICPR && off < NVIC_ICPR + 8)
        return bits_of([&](unsigned i) { return c.pending[kExcIrq0 + i]; }, (off - NVIC_ICPR) * 8);
    if (off >= NVIC_IABR && off < NVIC_IABR + 8)
        return bits_of([&](unsigned i) { return c.active[kExcIrq0 + i]; }, (off - NVIC_IABR) * 8);
    // One priority byte per interrupt, so the byte offset is the interrupt number: the word at
    // NVIC_IPR + 40 holds interrupts 40 to 43.
    if (off >= NVIC_IPR && off < NVIC_IPR + kNumIrqs) {
        std::uint32_t v = 0;
        for (unsigned b = 0; b < 4; ++b) {
            unsigned irq = off - NVIC_IPR + b;
            if (irq < unsigned(kNumIrqs)) v |= std::uint32_t(c.prio[kExcIrq0 + irq]) << (8 * b);
        }
        return v;
    }
    switch (off) {
    case ICTR: return 1;  // ICTR: up to 64 interrupt lines
    case SYST_CSR: return systick.ctrl_read(now);
    case SYST_RVR: return systick.load();
    case SYST_CVR: return systick.value(now);
    case SYST_CALIB: return 0;
    case CPUID: return kCpuid;
    case ICSR: {
        int pend = c.best_pending();
        int actives = 0;
        for (int n = 1; n < kNumExceptions; ++n) actives += c.active[std::size_t(n)];
        bool isr_pending = false;
        for (int i = 0; i < kNumIrqs; ++i) isr_pending |= c.pending[std::size_t(kExcIrq0 + i)];
        // RETTOBASE is set when at most one exception is active, that is, when no other one is
        // preempted beneath it. ISRPENDING covers the external interrupts alone, while the pending
        // number comes from best_pending() and may be a system exception.
        return std::uint32_t(c.ipsr) | (actives <= 1 ? kIcsrRetToBase : 0) | (std::uint32_t(pend) << kIcsrVectPendingShift) |
               (isr_pending ? kIcsrIsrPending : 0) | (c.pending[kExcSysTick] ? kIcsrPendStSet : 0) |
               (c.pending[kExcPendSv] ? kIcsrPendSvSet : 0) | (c.pending[kExcNmi] ? kIcsrNmiPendSet : 0);
    }
    case VTOR: return c.vtor;
    case AIRCR: return kAircrVectKeyStat << 16 | (c.aircr_prigroup << kAircrPrigroupShift);
    case SCR: return c.scr;
    case CCR: return c.ccr;
    case SHPR1: return std::uint32_t(c.prio[4]) | std::uint32_t(c.prio[5]) << 8 | std::uint32_t(c.prio[6]) << 16;
    case SHPR2: return std::uint32_t(c.prio[11]) << 24;
    case SHPR3: return std::uint32_t(c.prio[12]) | std::uint32_t(c.prio[14]) << 16 | std::uint32_t(c.prio[15]) << 24;
    case SHCSR: {
        // shcsr stores just the enable bits; the active and pended bits are gathered from the
        // exception arrays on each read, so they have no second copy to keep in step.
        std::uint32_t v = c.shcsr & kShcsrEnables;
        const std::pair<int, unsigned> act[] = {{kExcMemManage, 0}, {kExcBusFault, 1}, {kExcUsageFault, 3},
                                                {kExcSvc, 7}, {kExcDebugMon, 8}, {kExcPendSv, 10}, {kExcSysTick, 11}};
        for (auto [n, b] : act)
            if (c.active[std::size_t(n)]) v |= 1u << b;
        if (c.pending[kExcUsageFault]) v |= kShcsrUsgFaultPended;
        if (c.pending[kExcMemManage]) v |= kShcsrMemFaultPended;
        if (c.pending[kExcBusFault]) v |= kShcsrBusFaultPended;
        if (c.pending[kExcSvc]) v |= kShcsrSvcallPended;
        return v;
    }
    case CFSR: return c.cfsr;
    case HFSR: return c.hfsr;
    case DFSR: return c.dfsr;
    case MMFAR: return c.mmfar;
    case BFAR: return c.bfar;
    // Reserved offsets and the write-only STIR read as 0, and read() still reports success.
    default: return 0;
    }
}

void Scs::write_word(std::uint32_t off, std::uint32_t value, std::uint32_t mask, std::uint64_t now) {
    Core& c = core_;
    std::uint32_t v = value & mask;
    // Acts on the 1 bits alone, so writing 0 leaves an interrupt as it was, and bits past the last
    // interrupt are ignored.
    auto for_bits = [&](unsigned first, auto&& fn) {
        for (unsigned i = 0; i < 32; ++i)
            if ((v >> i) & 1 && first + i < unsigned(kNumIrqs)) fn(first + i);
    };
    // Bytes outside the access keep their priority. The unimplemented low bits are dropped on
    // storing, so 0x35 is kept as 0x20 and reads back that way.
    auto set_prio = [&](int n, unsigned byte) {
        if (mask & (0xFFu << (8 * byte))) c.prio[std::size_t(n)] = std::uint8_t((value >> (8 * byte)) & kPrioMask);
    };
    // Placed ahead of the decoding because the branches below return directly.
    c.attention();
    if (off >= NVIC_ISER && off < NVIC_ISER + 8) return for_bits((off - NVIC_ISER) * 8, [&](unsigned i) { c.irq_enabled[i] = true; });
    if (off >= NVIC_ICER && off < NVIC_ICER + 8) return for_bits((off - NVIC_ICER) * 8, [&](unsigned i) { c.irq_enabled[i] = false; });
    if (off >= NVIC_ISPR && off < NVIC_ISPR + 8) return for_bits((off - NVIC_ISPR) * 8, [&](unsigned i) { c.pending[kExcIrq0 + i] = true; });
    if (off >= NVIC_ICPR && off < NVIC_ICPR + 8) return for_bits((off - NVIC_ICPR) * 8, [&](unsigned i) { c.pending[kExcIrq0 + i] = false; });
    if (off >= NVIC_IPR && off < NVIC_IPR + kNumIrqs) {
        for (unsigned b = 0; b < 4; ++b)
            if (off - NVIC_IPR + b < unsigned(kNumIrqs)) set_prio(int(kExcIrq0 + off - NVIC_IPR + b), b);
        return;
    }
    switch (off) {
    // Merges with ctrl() and not ctrl_read(), so a partial write does not consume COUNTFLAG.
    case SYST_CSR: systick.ctrl_write((systick.ctrl() & ~mask) | v, now); return;
    case SYST_RVR: systick.load_write(v, mask, now); return;
    case SYST_CVR: systick.value_write(now); return;
    case ICSR:
        // Zero bits change nothing. Where a set and a clear bit are written together, the clear
        // comes later and wins; the NMI has no clear bit here.
        if (v & kIcsrNmiPendSet) c.pending[kExcNmi] = true;
        if (v & kIcsrPendSvSet) c.pending[kExcPendSv] = true;
        if (v & kIcsrPendSvClr) c.pending[kExcPendSv] = false;
        if (v & kIcsrPendStSet) c.pending[kExcSysTick] = true;
        if (v & kIcsrPendStClr) c.pending[kExcSysTick] = false;
        return;
    // Bits 0 to 6 are forced to 0, which keeps the vector table on a 128-byte boundary: writing
    // 0x20000123 stores 0x20000100.
    case VTOR: c.vtor = ((c.vtor & ~mask) | v) & 0x3FFFFF80u; return;
    case AIRCR:
        // Needs a full-word write with the key in the upper half; anything else is dropped without
        // an error. Reads return a different constant, kAircrVectKeyStat, in that half.
        if (mask != ~0u || (value >> 16) != kAircrVectKey) return;
        c.aircr_prigroup = (value >> kAircrPrigroupShift) & 7;
        if (value & (kAircrVectReset | kAircrSysResetReq)) c.set_stop(StopReason::ResetRequested, "reset requested through AIRCR");
        return;
    case SCR: c.scr = ((c.scr & ~mask) | v) & kScrImplemented; return;
    case CCR:
        c.ccr = ((c.ccr & ~mask) | v) & kCcrImplemented;
        // Runs after ccr is stored, so that it works from the new value.
        c.update_fast_paths();
        return;
    case SHPR1: set_prio(kExcMemManage, 0); set_prio(kExcBusFault, 1); set_prio(kExcUsageFault, 2); return;
    case SHPR2: set_prio(kExcSvc, 3); return;
    case SHPR3: set_prio(kExcDebugMon, 0); set_prio(kExcPendSv, 2); set_prio(kExcSysTick, 3); return;
    case SHCSR: {
        std::uint32_t n = (c.shcsr & ~mask) | v;
        c.shcsr = n & kShcsrEnables;
        c.pending[kExcUsageFault] = n & kShcsrUsgFaultPended;
        c.pending[kExcMemManage] = n & kShcsrMemFaultPended;
        c.pending[kExcBusFault] = n & kShcsrBusFaultPended;
        c.pending[kExcSvc] = n & kShcsrSvcallPended;
        return;
    }
    // Writing 1 clears a fault bit and 0 keeps it. A halfword write of 2 at 0xD2A gives v =
    // 0x00020000 and leaves the lower half untouched.
    case CFSR: c.cfsr &= ~v; return;
    case HFSR: c.hfsr &= ~(v & kHfsrWritable); return;
    case DFSR: c.dfsr &= ~v; return;
    case MMFAR: c.mmfar = (c.mmfar & ~mask) | v; return;
    case BFAR: c.bfar = (c.bfar & ~mask) | v; return;
    case STIR:
        // The number counts external interrupts from 0, so 5 pends kExcIrq0 + 5. Numbers past the
        // last interrupt are ignored, and the interrupt need not be enabled to become pending.
        if ((value & 0x1FF) < unsigned(kNumIrqs)) c.pending[std::size_t(kExcIrq0 + (value & 0x1FF))] = true;
        return;
    // Writes to read-only registers such as CPUID and NVIC_IABR end here and are dropped.
    default: return;
    }
}

}  // namespace sim::core
