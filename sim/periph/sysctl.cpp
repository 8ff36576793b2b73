// System control: clock tree, PLL lock, clock gating (see sysctl.h).
#include "sim/periph/sysctl.h"

namespace sim::periph {

namespace {

constexpr std::uint32_t kRccValid = Sysctl::RCC_MOSCDIS | Sysctl::RCC_IOSCDIS | Sysctl::RCC_OSCSRC |
                                    Sysctl::RCC_XTAL | Sysctl::RCC_PLLVER | Sysctl::RCC_BYPASS |
                                    Sysctl::RCC_OEN | Sysctl::RCC_PWRDN | Sysctl::RCC_PWMDIV |
                                    Sysctl::RCC_USEPWMDIV | Sysctl::RCC_USESYSDIV |
                                    Sysctl::RCC_SYSDIV | Sysctl::RCC_ACG;
constexpr std::uint32_t kRisValid = 0x7F;
constexpr std::uint32_t kAll = 0xFFFFFFFF;  // stored as written  // PLLFRIS, BORRIS, LDORIS, MOFRIS, IOFRIS, CLRIS, PLLLRIS

}  // namespace

// Every register the model knows, once: offset, name, what a write may set,
// access, and whether it is modelled. Reset values: RCC kRccReset, DID0/1
// their constants, the rest 0.
const Sysctl::Register Sysctl::kRegisters[] = {
    {.offset = DID0, .name = "DID0", .writable = 0, .access = Access::ReadOnly},
    {.offset = DID1, .name = "DID1", .writable = 0, .access = Access::ReadOnly},
    {.offset = 0x008, .name = "DC0", .writable = 0, .access = Access::ReadOnly, .model = Model::ReadsZero},
    {.offset = 0x010, .name = "DC1", .writable = 0, .access = Access::ReadOnly, .model = Model::ReadsZero},
    {.offset = 0x014, .name = "DC2", .writable = 0, .access = Access::ReadOnly, .model = Model::ReadsZero},
    {.offset = 0x018, .name = "DC3", .writable = 0, .access = Access::ReadOnly, .model = Model::ReadsZero},
    {.offset = 0x01C, .name = "DC4", .writable = 0, .access = Access::ReadOnly, .model = Model::ReadsZero},
    {.offset = 0x030, .name = "PBORCTL", .writable = kAll, .model = Model::Stored},
    {.offset = 0x034, .name = "LDOPCTL", .writable = kAll, .model = Model::Stored},
    {.offset = 0x040, .name = "SRCR0", .writable = kAll, .model = Model::Stored},
    {.offset = 0x044, .name = "SRCR1", .writable = kAll, .model = Model::Stored},
    {.offset = 0x048, .name = "SRCR2", .writable = kAll, .model = Model::Stored},
    {.offset = RIS, .name = "RIS", .writable = 0, .access = Access::ReadOnly},
    {.offset = IMC, .name = "IMC", .writable = kRisValid},
    {.offset = MISC, .name = "MISC", .writable = kRisValid},
    {.offset = RESC, .name = "RESC", .writable = kAll, .model = Model::Stored},
    {.offset = RCC, .name = "RCC", .writable = kRccValid},
    {.offset = PLLCFG, .name = "PLLCFG", .writable = kAll, .model = Model::Stored},
    {.offset = RCGC0, .name = "RCGC0", .writable = kAll},
    {.offset = RCGC1, .name = "RCGC1", .writable = kAll},
    {.offset = RCGC2, .name = "RCGC2", .writable = kAll},
    {.offset = 0x110, .name = "SCGC0", .writable = kAll, .model = Model::Stored},
    {.offset = 0x114, .name = "SCGC1", .writable = kAll, .model = Model::Stored},
    {.offset = 0x118, .name = "SCGC2", .writable = kAll, .model = Model::Stored},
    {.offset = 0x120, .name = "DCGC0", .writable = kAll, .model = Model::Stored},
    {.offset = 0x124, .name = "DCGC1", .writable = kAll, .model = Model::Stored},
    {.offset = 0x128, .name = "DCGC2", .writable = kAll, .model = Model::Stored},
    {.offset = 0x144, .name = "DSLPCLKCFG", .writable = kAll, .model = Model::Stored},
    {.offset = 0x150, .name = "CLKVCLR", .writable = kAll, .model = Model::Stored},
    {.offset = 0x160, .name = "LDOARST", .writable = kAll, .model = Model::Stored},
};
const RegisterTable<Sysctl::Register> Sysctl::kTable{kRegisters};

Sysctl::Sysctl(Clock& clock, Reports& reports) : RegisterDevice("sysctl", clock, reports) { reset(); }

// The clocks are set directly to what update() would derive from kRccReset: BYPASS set, OSCSRC 0
// and both dividers off give 100 ticks for each. Listeners are not called, and their list and the
// never-lock knob survive a reset.
void Sysctl::reset() {
    rcc_ = kRccReset;
    imc_ = 0;
    rcgc_[0] = rcgc_[1] = rcgc_[2] = 0;
    for (auto& k : known_) k = 0;
    plllris_ = false;
    locked_ = false;
    lock_time_ = kNever;
    sys_tpc_ = kMainOscTicks;
    pwm_tpc_ = kMainOscTicks;
    if (clock().ticks_per_cycle != sys_tpc_) clock().set_ticks_per_cycle(sys_tpc_);
}

std::uint32_t Sysctl::pwm_ticks_per_clock() const { return pwm_tpc_; }

// Being const, it cannot apply a lock, so one that is due but not yet seen by advance() counts as
// locked here. Until an access or sync() follows, this can be true while the system clock still
// runs from the oscillator.
bool Sysctl::pll_locked() const { return locked_ || lock_time_ <= now(); }

// The unit is ticks per cycle, so a slower source gives a larger number: the internal oscillator
// divided by four is 40 * 4 = 160 ticks.
std::uint32_t Sysctl::oscillator_ticks() const {
    switch ((rcc_ & RCC_OSCSRC) >> 4) {
    case 1: return kInternalOscTicks;
    case 2: return kInternalOscTicks * 4;
    default: return kMainOscTicks;  // 0, and the reserved 3 (logged on write)
    }
}

bool Sysctl::pll_can_lock() const {
    return !pll_never_locks_ && ((rcc_ & RCC_OSCSRC) >> 4) == 0 && ((rcc_ & RCC_XTAL) >> 6) == kXtal6MHz &&
           !(rcc_ & RCC_MOSCDIS);
}

// Drops the present lock and starts a new wait if the settings allow one. It does not recompute
// the clocks and leaves plllris_ as it was, so the caller must run update() afterwards, as the RCC
// write does.
void Sysctl::restart_pll(Ticks t) {
    locked_ = false;
    lock_time_ = kNever;
    if (rcc_ & RCC_PWRDN) return;
    if (pll_can_lock()) {
        lock_time_ = t + kPllLockTime;
        return;
    }
    if (pll_never_locks_)
        log(t, Issue::Config, "PLL powered; it will not lock (fault injection)");
    else
        log(t, Issue::Config, "PLL powered with XTAL " + hex((rcc_ & RCC_XTAL) >> 6, 1) + " and OSCSRC " +
                               std::to_string((rcc_ & RCC_OSCSRC) >> 4) +
                               ": it does not lock (only the main oscillator with XTAL 0xB, 6 MHz, is modelled)");
}

// read32 and write32 call this first, so the access that follows sees the lock. The clock switch
// is dated at t, not at the lock time: with a lock due at tick 300,000 and the first access at
// 310,000, the system clock changes at 310,000.
void Sysctl::advance(Ticks t) {
    if (!locked_ && lock_time_ <= t) {
        locked_ = true;
        plllris_ = true;
        lock_time_ = kNever;
        update(t);
    }
}

void Sysctl::sync() { advance(now()); }

void Sysctl::update(Ticks t) {
    // SYSDIV holds the divisor minus one. With the PLL in use, 3 gives div 4 and 3 * 4 = 12 ticks
    // per cycle, 50 MHz; 2 gives 9 ticks and is logged as 66 MHz, the integer quotient of 200 / 3.
    const std::uint32_t div = ((rcc_ & RCC_SYSDIV) >> 23) + 1;
    const std::uint32_t osc = oscillator_ticks();
    std::uint32_t tpc;
    if (rcc_ & RCC_BYPASS) {
        tpc = (rcc_ & RCC_USESYSDIV) ? osc * div : osc;
    } else if (locked_ && !(rcc_ & (RCC_OEN | RCC_PWRDN))) {
        tpc = kPllTicks * div;
        if (div < 4) log(t, Issue::Config, "system clock " + std::to_string(200 / div) + " MHz is above the chip's 50 MHz");
    } else {
        log(t, Issue::Config, "PLL selected (BYPASS clear) while not locked, powered down or with OEN set: the system clock stays on the oscillator");
        tpc = (rcc_ & RCC_USESYSDIV) ? osc * div : osc;
    }
    std::uint32_t pwm = tpc;
    if (rcc_ & RCC_USEPWMDIV) {
        const std::uint32_t pwmdiv = (rcc_ & RCC_PWMDIV) >> 17;
        pwm = tpc * (pwmdiv >= 5 ? 64u : (2u << pwmdiv));
    }
    // Compared before either field is overwritten. Both are stored before the listeners run, so a
    // listener that asks for the system or PWM clock gets the new values.
    const bool changed = tpc != sys_tpc_ || pwm != pwm_tpc_;
    if (tpc != sys_tpc_) {
        sys_tpc_ = tpc;
        clock().set_ticks_per_cycle_from(t, tpc);
    }
    pwm_tpc_ = pwm;
    if (changed)
        for (auto& l : listeners_) l(t);
}

// RIS and MISC can change without a write, and the one moment they do so is the lock. Other
// offsets hold until written, hence kNever.
Ticks Sysctl::next_change(std::uint32_t offset) {
    if (offset == RIS || offset == MISC) return locked_ ? kNever : lock_time_;
    return kNever;
}

std::uint32_t Sysctl::peek32(std::uint32_t offset, Ticks t) {
    switch (offset) {
    case RIS: return plllris_ ? RIS_PLLLRIS : 0;
    case MISC: return (plllris_ ? RIS_PLLLRIS : 0) & imc_;
    default: return read32(offset, t);
    }
}

std::uint32_t Sysctl::read32(std::uint32_t offset, Ticks t) {
    advance(t);
    const Register* r = row_to_read(kTable.find(offset), offset, t);
    if (!r) return 0;
    if (r->model == Model::Stored) {
        log(t, Issue::Unmodelled, r->name);
        return known_[offset / 4];
    }
    switch (offset) {
    case DID0: return kDid0;
    case DID1: return kDid1;
    case RIS: return plllris_ ? RIS_PLLLRIS : 0;
    case IMC: return imc_;
    case MISC: return (plllris_ ? RIS_PLLLRIS : 0) & imc_;
    case RCC: return rcc_;
    // Left for RCGC0 to RCGC2 alone: 0x104 gives index 1. A newly modelled register needs its own
    // case above, or its offset would index outside rcgc_.
    default: return rcgc_[(offset - RCGC0) / 4];
    }
}

void Sysctl::write32(std::uint32_t offset, std::uint32_t value, std::uint32_t, Ticks t) {
    // A lock already due is applied before the write, so it takes effect under the old RCC and
    // sets PLLLRIS even if this write powers the PLL down.
    advance(t);
    const Register* r = row_to_write(kTable.find(offset), offset, value, t);
    if (!r) return;
    value &= r->writable;
    if (r->model == Model::Stored) {
        log(t, Issue::Unmodelled, r->name);
        known_[offset / 4] = value;
        return;
    }
    switch (offset) {
    case IMC:
        imc_ = value;
        if (imc_) log(t, Issue::Unmodelled, "system control interrupt (IMC set; no interrupt line)");
        return;
    case MISC:
        // Clears the latched flag alone; locked_ stays, so the system clock keeps its source.
        if (value & RIS_PLLLRIS) plllris_ = false;
        return;
    case RCC: {
        const std::uint32_t old = rcc_;
        // Stored before the calls below because restart_pll and update read rcc_.
        rcc_ = value;
        const std::uint32_t changed = old ^ rcc_;
        if (changed & (RCC_PLLVER | RCC_ACG)) log(t, Issue::Unmodelled, "RCC PLLVER/ACG");
        if (((rcc_ & RCC_OSCSRC) >> 4) == 3) log(t, Issue::Config, "RCC OSCSRC 3 is reserved (taken as the main oscillator)");
        if ((rcc_ & RCC_MOSCDIS) && ((rcc_ & RCC_OSCSRC) >> 4) != 1 && ((rcc_ & RCC_OSCSRC) >> 4) != 2)
            log(t, Issue::Config, "main oscillator disabled while in use (the model keeps it running)");
        if ((rcc_ & RCC_IOSCDIS) && (((rcc_ & RCC_OSCSRC) >> 4) == 1 || ((rcc_ & RCC_OSCSRC) >> 4) == 2))
            log(t, Issue::Config, "internal oscillator disabled while in use (the model keeps it running)");
        // A change of PWRDN either way, or of the reference while powered, loses the lock;
        // rewriting the same value or changing SYSDIV alone keeps it. update() has to follow,
        // since a dropped lock moves a PLL-driven system clock back to the oscillator.
        if ((changed & RCC_PWRDN) || (!(rcc_ & RCC_PWRDN) && (changed & (RCC_XTAL | RCC_OSCSRC | RCC_MOSCDIS))))
            restart_pll(t);
        update(t);
        return;
    }
    default: {  // RCGC0-2
        const unsigned i = (offset - RCGC0) / 4;
        // Rewriting the same gates notifies nobody. A new word is in place before the listeners
        // run, so they can query it.
        const bool diff = rcgc_[i] != value;
        rcgc_[i] = value;
        if (diff)
            for (auto& l : listeners_) l(t);
        return;
    }
    }
}

}  // namespace sim::periph
