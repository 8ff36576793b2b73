// System control of the LM3S811: the clock tree (main oscillator with a
// 6 MHz crystal, internal oscillator, PLL, system divider, PWM divider), the
// PLL lock status, and run-mode clock gating of the peripherals.
//
// Lines out: the system clock (it sets Clock::set_ticks_per_cycle on every
// change), the PWM clock (ticks per PWM clock), the clock gates RCGC0/1/2
// (as the bus's ClockGate), and change notifications for the PWM unit.
//
// Registers (offsets from 0x400FE000; declared once, in kRegisters):
//   DID0 0x000, DID1 0x004   device identification (read-only)
//   DC0 0x008, DC1-DC4 0x010-0x01C  capabilities: known, not modelled, read 0
//   PBORCTL 0x030, LDOPCTL 0x034, SRCR0-2 0x040-0x048, RESC 0x05C,
//   PLLCFG 0x064, SCGC0-2 0x110-0x118, DCGC0-2 0x120-0x128,
//   DSLPCLKCFG 0x144, CLKVCLR 0x150, LDOARST 0x160:
//                            known, not modelled: stored, read back, logged once
//   RIS  0x050  bit 6 PLLLRIS (PLL lock raw status); other bits known, read 0
//   IMC  0x054  interrupt mask: stored (no interrupt line is wired)
//   MISC 0x058  read: RIS & IMC; write 1 clears the RIS bit
//   RCC  0x060  reset 0x078E3AC0:
//          0 MOSCDIS, 1 IOSCDIS, 5:4 OSCSRC, 9:6 XTAL, 10 PLLVER (known, not
//          modelled), 11 BYPASS, 12 OEN, 13 PWRDN, 19:17 PWMDIV, 20 USEPWMDIV,
//          22 USESYSDIV, 26:23 SYSDIV, 27 ACG (known, not modelled);
//          3:2, 15:14, 16, 21, 31:28 reserved
//   RCGC0 0x100 (bit 20 PWM), RCGC1 0x104 (bit 12 I2C0), RCGC2 0x108
//          (bits 0-4 GPIO A-E): stored as written; other bits gate units
//          that are not modelled
//
// Clock tree, as modelled:
//   Oscillator (OSCSRC): 0 main oscillator, the board's 6 MHz crystal
//     whatever XTAL says; 1 internal oscillator, 15 MHz (the LM3S811's
//     nominal value; the real one is +-50 %); 2 internal / 4 = 3.75 MHz;
//     3 is reserved: logged, taken as the main oscillator.
//   PLL: powered while PWRDN is clear. It locks kPllLockTime after it was
//     powered (or after XTAL or OSCSRC changed while powered) if its
//     reference is the main oscillator and XTAL = 0xB (6 MHz), which gives
//     the 400 MHz VCO / 2 = 200 MHz output. Any other XTAL, or the internal
//     oscillator as reference, leaves it unlocked for ever (logged: the
//     chip's PLL would run off-frequency). The fault knob
//     set_pll_never_locks() keeps it unlocked in every case.
//     The lock time is an assumption: 0.5 ms, the datasheet's maximum
//     PLL lock time. (QEMU's model sets the lock flag at once.)
//   PLLLRIS latches when the PLL locks and stays set until MISC is written
//     with bit 6; a clear before the lock does not stop the later lock
//     from setting it.
//   System clock:
//     BYPASS set: the oscillator, divided by SYSDIV + 1 if USESYSDIV is set.
//     BYPASS clear, PLL locked, OEN clear: 200 MHz / (SYSDIV + 1); the
//       divider is used whether or not USESYSDIV is set (the chip forces it
//       when the PLL is selected). SYSDIV < 3 (above 50 MHz) is logged.
//     BYPASS clear while the PLL is not locked (or powered down, or OEN
//       set): logged as a configuration fault; the system clock stays on
//       the oscillator path (as with BYPASS set) and moves to the PLL when
//       the lock is next observed, i.e. at the first access to system
//       control at or after the lock time (or a call of sync()). The
//       chip's behaviour here is not defined by its datasheet.
//   PWM clock: the system clock, or with USEPWMDIV the system clock /
//     2^(PWMDIV + 1) for PWMDIV 0-4 and / 64 for PWMDIV 5-7.
//   MOSCDIS/IOSCDIS are stored; disabling the oscillator in use is logged
//     and the model keeps running from it.
#pragma once

#include <cstdint>
#include <span>
#include <functional>
#include <vector>

#include "sim/bus/device.h"
#include "sim/periph/register_device.h"

namespace sim::periph {

class Sysctl final : public RegisterDevice, public ClockGate {
public:
    static constexpr std::uint32_t kBase = 0x400FE000;
    // Register offsets.
    static constexpr std::uint32_t DID0 = 0x000, DID1 = 0x004, RIS = 0x050, IMC = 0x054,
                                   MISC = 0x058, RESC = 0x05C, RCC = 0x060, PLLCFG = 0x064,
                                   RCGC0 = 0x100, RCGC1 = 0x104, RCGC2 = 0x108;
    // RCC fields.
    static constexpr std::uint32_t RCC_MOSCDIS = 1u << 0, RCC_IOSCDIS = 1u << 1,
                                   RCC_OSCSRC = 3u << 4, RCC_XTAL = 0xFu << 6,
                                   RCC_PLLVER = 1u << 10, RCC_BYPASS = 1u << 11,
                                   RCC_OEN = 1u << 12, RCC_PWRDN = 1u << 13,
                                   RCC_PWMDIV = 7u << 17, RCC_USEPWMDIV = 1u << 20,
                                   RCC_USESYSDIV = 1u << 22, RCC_SYSDIV = 0xFu << 23,
                                   RCC_ACG = 1u << 27;
    static constexpr std::uint32_t RIS_PLLLRIS = 1u << 6;
    static constexpr std::uint32_t RCGC0_PWM = 1u << 20, RCGC1_I2C0 = 1u << 12;
    static constexpr std::uint32_t RCGC2_GPIOA = 1u << 0, RCGC2_GPIOB = 1u << 1, RCGC2_GPIOC = 1u << 2,
                                   RCGC2_GPIOD = 1u << 3, RCGC2_GPIOE = 1u << 4;
    static constexpr std::uint32_t rcgc2_gpio(char port) { return 1u << unsigned(port - 'A'); }

    // Reset values and clock facts, in one place.
    static constexpr std::uint32_t kRccReset = 0x078E3AC0;
    static constexpr std::uint32_t kDid0 = 0x00020000;  // class Sandstorm, revision C0 (assumed)
    static constexpr std::uint32_t kDid1 = 0x0011002E;  // part 0x11 (LM3S811), 48-LQFP, industrial, RoHS (assumed)
    static constexpr std::uint32_t kXtal6MHz = 0xB;
    static constexpr std::uint32_t kMainOscTicks = 100;      // 6 MHz
    static constexpr std::uint32_t kInternalOscTicks = 40;   // 15 MHz
    static constexpr std::uint32_t kPllTicks = 3;            // 200 MHz
    static constexpr Ticks kPllLockTime = 300'000;           // 0.5 ms (assumption)

    Sysctl(Clock& clock, Reports& reports);

    void reset() override;
    Ticks next_change(std::uint32_t offset) override;
    const std::uint32_t* gate_word(unsigned reg) const override { return reg < 3 ? &rcgc_[reg] : nullptr; }
    bool gate_enabled(unsigned reg, unsigned bit) const { return reg < 3 && bit < 32 && ((rcgc_[reg] >> bit) & 1); }

    // Fault knob: the PLL never locks.
    void set_pll_never_locks(bool on) { pll_never_locks_ = on; }

    // Applies a lock that has come due (see "BYPASS clear while ...").
    void sync();

    // Derived state, for the other models and for tests.
    std::uint32_t rcc() const { return rcc_; }
    std::uint32_t system_ticks_per_cycle() const { return sys_tpc_; }
    std::uint64_t system_hz() const { return kTicksPerSecond / sys_tpc_; }
    std::uint32_t pwm_ticks_per_clock() const;  // ticks of one PWM clock
    bool pll_locked() const;
    Ticks pll_lock_time() const { return lock_time_; }  // kNever if not locking
    std::uint32_t rcgc(unsigned reg) const { return reg < 3 ? rcgc_[reg] : 0; }
    // Is the unit behind `bit` of the gating register at `rcgc` (RCGC0, RCGC1, RCGC2) clocked?
    bool clocked(std::uint32_t rcgc, std::uint32_t bit) const { return rcgc_[(rcgc - RCGC0) / 4 % 3] & bit; }

    // Called after the system clock, the PWM clock or a clock gate changed
    // (with the time of the change).
    void on_change(std::function<void(Ticks)> listener) { listeners_.push_back(std::move(listener)); }

protected:
    std::uint32_t read32(std::uint32_t offset, Ticks t) override;
    void write32(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes, Ticks t) override;
    std::uint32_t peek32(std::uint32_t offset, Ticks t) override;

public:
    // The register map, one row per register (sysctl.cpp); public so that
    // the register trace names registers from it.
    using Register = sim::Register<>;
    static const RegisterTable<Register>& registers() { return kTable; }

private:
    static const Register kRegisters[];
    static const RegisterTable<Register> kTable;

    void advance(Ticks t);    // applies a lock that is due by t
    void update(Ticks t);     // recomputes the clocks after a change at t
    void restart_pll(Ticks t);
    std::uint32_t oscillator_ticks() const;
    bool pll_can_lock() const;

    std::uint32_t rcc_ = kRccReset;
    std::uint32_t imc_ = 0;
    std::uint32_t rcgc_[3] = {0, 0, 0};
    std::uint32_t known_[0x200 / 4] = {};  // stored values of known, unmodelled registers
    bool plllris_ = false;
    bool locked_ = false;
    Ticks lock_time_ = kNever;
    std::uint32_t sys_tpc_ = kMainOscTicks;
    std::uint32_t pwm_tpc_ = kMainOscTicks;
    bool pll_never_locks_ = false;
    std::vector<std::function<void(Ticks)>> listeners_;
};

}  // namespace sim::periph
