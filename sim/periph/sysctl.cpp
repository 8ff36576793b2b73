// System control: clock tree, PLL lock, clock gating (see sysctl.h).
#include "sim/periph/sysctl.h"

namespace sim::periph {

namespace {

constexpr std::uint32_t kRccValid = Sysctl::RCC_MOSCDIS | Sysctl::RCC_IOSCDIS | Sysctl::RCC_OSCSRC |
                                    Sysctl::RCC_XTAL | Sysctl::RCC_PLLVER | Sysctl::RCC_BYPASS |
                                    Sysctl::RCC_OEN | Sysctl::RCC_PWRDN | Sysctl::RCC_PWMDIV |
                                    Sysctl::RCC_USEPWMDIV | Sysctl::RCC_USESYSDIV |
                                    Sysctl::RCC_SYSDIV | Sysctl::RCC_ACG;
constexpr std::uint32_t kRisValid = 0x7F;  // PLLFRIS, BORRIS, LDORIS, MOFRIS, IOFRIS, CLRIS, PLLLRIS

struct Known {
    std::uint32_t offset;
    const char* name;
};
// Registers the chip has and the model stores without acting on them.
constexpr Known kKnown[] = {
    {0x030, "PBORCTL"}, {0x034, "LDOPCTL"}, {0x040, "SRCR0"},     {0x044, "SRCR1"},
    {0x048, "SRCR2"},   {0x05C, "RESC"},    {0x064, "PLLCFG"},    {0x110, "SCGC0"},
    {0x114, "SCGC1"},   {0x118, "SCGC2"},   {0x120, "DCGC0"},     {0x124, "DCGC1"},
    {0x128, "DCGC2"},   {0x144, "DSLPCLKCFG"}, {0x150, "CLKVCLR"}, {0x160, "LDOARST"},
};
// Capability registers: known, read 0.
constexpr Known kCapabilities[] = {{0x008, "DC0"}, {0x010, "DC1"}, {0x014, "DC2"}, {0x018, "DC3"}, {0x01C, "DC4"}};

const Known* lookup(const Known* table, std::size_t n, std::uint32_t offset) {
    for (std::size_t i = 0; i < n; ++i)
        if (table[i].offset == offset) return &table[i];
    return nullptr;
}

}  // namespace

Sysctl::Sysctl(Clock& clock, Reports& reports) : RegisterDevice("sysctl", clock, reports) { reset(); }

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

bool Sysctl::gate_enabled(unsigned reg, unsigned bit) const { return reg < 3 && bit < 32 && ((rcgc_[reg] >> bit) & 1); }

std::uint32_t Sysctl::pwm_ticks_per_clock() const { return pwm_tpc_; }

bool Sysctl::pll_locked() const { return locked_ || lock_time_ <= now(); }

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

void Sysctl::restart_pll(Ticks t) {
    locked_ = false;
    lock_time_ = kNever;
    if (rcc_ & RCC_PWRDN) return;
    if (pll_can_lock()) {
        lock_time_ = t + kPllLockTime;
        return;
    }
    if (pll_never_locks_)
        log(Issue::Config, "PLL powered; it will not lock (fault injection)");
    else
        log(Issue::Config, "PLL powered with XTAL " + hex((rcc_ & RCC_XTAL) >> 6, 1) + " and OSCSRC " +
                               std::to_string((rcc_ & RCC_OSCSRC) >> 4) +
                               ": it does not lock (only the main oscillator with XTAL 0xB, 6 MHz, is modelled)");
}

void Sysctl::advance() {
    const Ticks t = now();
    if (!locked_ && lock_time_ <= t) {
        locked_ = true;
        plllris_ = true;
        lock_time_ = kNever;
        update(t);
    }
}

void Sysctl::sync() { advance(); }

void Sysctl::update(Ticks t) {
    const std::uint32_t div = ((rcc_ & RCC_SYSDIV) >> 23) + 1;
    const std::uint32_t osc = oscillator_ticks();
    std::uint32_t tpc;
    if (rcc_ & RCC_BYPASS) {
        tpc = (rcc_ & RCC_USESYSDIV) ? osc * div : osc;
    } else if (locked_ && !(rcc_ & (RCC_OEN | RCC_PWRDN))) {
        tpc = kPllTicks * div;
        if (div < 4) log(Issue::Config, "system clock " + std::to_string(200 / div) + " MHz is above the chip's 50 MHz");
    } else {
        log(Issue::Config, "PLL selected (BYPASS clear) while not locked, powered down or with OEN set: the system clock stays on the oscillator");
        tpc = (rcc_ & RCC_USESYSDIV) ? osc * div : osc;
    }
    std::uint32_t pwm = tpc;
    if (rcc_ & RCC_USEPWMDIV) {
        const std::uint32_t pwmdiv = (rcc_ & RCC_PWMDIV) >> 17;
        pwm = tpc * (pwmdiv >= 5 ? 64u : (2u << pwmdiv));
    }
    const bool changed = tpc != sys_tpc_ || pwm != pwm_tpc_;
    if (tpc != sys_tpc_) {
        sys_tpc_ = tpc;
        clock().set_ticks_per_cycle(tpc);
    }
    pwm_tpc_ = pwm;
    if (changed)
        for (auto& l : listeners_) l(t);
}

Ticks Sysctl::next_change(std::uint32_t offset) {
    if (offset == RIS || offset == MISC) return locked_ ? kNever : lock_time_;
    return kNever;
}

std::uint32_t Sysctl::peek32(std::uint32_t offset) {
    switch (offset) {
    case RIS: return plllris_ ? RIS_PLLLRIS : 0;
    case MISC: return (plllris_ ? RIS_PLLLRIS : 0) & imc_;
    default: return read32(offset);
    }
}

std::uint32_t Sysctl::read32(std::uint32_t offset) {
    advance();
    switch (offset) {
    case DID0: return kDid0;
    case DID1: return kDid1;
    case RIS: return plllris_ ? RIS_PLLLRIS : 0;
    case IMC: return imc_;
    case MISC: return (plllris_ ? RIS_PLLLRIS : 0) & imc_;
    case RCC: return rcc_;
    case RCGC0: return rcgc_[0];
    case RCGC1: return rcgc_[1];
    case RCGC2: return rcgc_[2];
    default: break;
    }
    if (auto k = lookup(kCapabilities, std::size(kCapabilities), offset)) {
        log(Issue::Unmodelled, std::string(k->name) + " (reads 0)");
        return 0;
    }
    if (auto k = lookup(kKnown, std::size(kKnown), offset)) {
        log(Issue::Unmodelled, k->name);
        return known_[offset / 4];
    }
    log(Issue::UnknownRegister, "read at " + hex(offset, 3));
    return 0;
}

void Sysctl::write32(std::uint32_t offset, std::uint32_t value, std::uint32_t) {
    advance();
    const Ticks t = now();
    switch (offset) {
    case DID0:
    case DID1:
    case RIS:
        log(Issue::ReadOnly, offset == RIS ? "RIS" : "DID");
        return;
    case IMC:
        check_reserved("IMC", value, kRisValid);
        imc_ = value & kRisValid;
        if (imc_) log(Issue::Unmodelled, "system control interrupt (IMC set; no interrupt line)");
        return;
    case MISC:
        check_reserved("MISC", value, kRisValid);
        if (value & RIS_PLLLRIS) plllris_ = false;
        return;
    case RCC: {
        check_reserved("RCC", value, kRccValid);
        const std::uint32_t old = rcc_;
        rcc_ = value & kRccValid;
        const std::uint32_t changed = old ^ rcc_;
        if (changed & (RCC_PLLVER | RCC_ACG)) log(Issue::Unmodelled, "RCC PLLVER/ACG");
        if (((rcc_ & RCC_OSCSRC) >> 4) == 3) log(Issue::Config, "RCC OSCSRC 3 is reserved (taken as the main oscillator)");
        if ((rcc_ & RCC_MOSCDIS) && ((rcc_ & RCC_OSCSRC) >> 4) != 1 && ((rcc_ & RCC_OSCSRC) >> 4) != 2)
            log(Issue::Config, "main oscillator disabled while in use (the model keeps it running)");
        if ((rcc_ & RCC_IOSCDIS) && (((rcc_ & RCC_OSCSRC) >> 4) == 1 || ((rcc_ & RCC_OSCSRC) >> 4) == 2))
            log(Issue::Config, "internal oscillator disabled while in use (the model keeps it running)");
        if ((changed & RCC_PWRDN) || (!(rcc_ & RCC_PWRDN) && (changed & (RCC_XTAL | RCC_OSCSRC | RCC_MOSCDIS))))
            restart_pll(t);
        update(t);
        return;
    }
    case RCGC0:
    case RCGC1:
    case RCGC2: {
        const unsigned r = (offset - RCGC0) / 4;
        const bool diff = rcgc_[r] != value;
        rcgc_[r] = value;
        if (diff)
            for (auto& l : listeners_) l(t);
        return;
    }
    default: break;
    }
    if (auto k = lookup(kCapabilities, std::size(kCapabilities), offset)) {
        log(Issue::ReadOnly, k->name);
        return;
    }
    if (auto k = lookup(kKnown, std::size(kKnown), offset)) {
        log(Issue::Unmodelled, k->name);
        known_[offset / 4] = value;
        return;
    }
    log(Issue::UnknownRegister, "write at " + hex(offset, 3));
}

}  // namespace sim::periph
