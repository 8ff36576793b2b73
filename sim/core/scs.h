// The System Control Space at 0xE000E000 as the core's own bus device:
// SysTick (its own class, below), NVIC (44 interrupts, 3 priority bits) and
// the System Control Block registers that the Cortex-M3 has.
#pragma once

#include "../bus/device.h"
#include "../bus/register_table.h"

namespace sim::core {

struct Core;

// SysTick, the System Control Space's timer. It counts processor cycles
// (CLKSOURCE 0 and 1 alike) and is computed from the core's cycle count when
// read: the counter holds val0 at cycle base and counts down from there,
// reloading from LOAD on the cycle after it reaches 0. It reaches 0 (sets
// COUNTFLAG, pends the SysTick exception with TICKINT) at
// base + val0 + k * (LOAD + 1).
class SysTick {
public:
    static constexpr std::uint64_t kNever = ~0ull;
    explicit SysTick(Core& core) : core_(core) {}
    void reset();
    std::uint32_t ctrl() const { return ctrl_; }  // CSR's own bits, without COUNTFLAG
    // Register accesses made at processor cycle `now`.
    std::uint32_t ctrl_read(std::uint64_t now);  // CSR, COUNTFLAG cleared by the read
    std::uint32_t ctrl_peek(std::uint64_t now) const;  // CSR as a debugger reads it: COUNTFLAG kept
    void ctrl_write(std::uint32_t v, std::uint64_t now);
    std::uint32_t load() const { return load_; }
    void load_write(std::uint32_t v, std::uint32_t mask, std::uint64_t now);
    std::uint32_t value(std::uint64_t cycle) const;  // CVR at a cycle
    void value_write(std::uint64_t now);  // any write clears the counter and COUNTFLAG
    bool running() const { return ctrl_ & 1; }
    bool interrupt_enabled() const { return (ctrl_ & 3) == 3; }
    // The next cycle at which it pends the exception (kNever: none), and the
    // pending itself, once the core's cycle count has reached it.
    std::uint64_t next_pend() const { return next_pend_; }
    void service();

private:
    std::uint64_t crossing_at_or_after(std::uint64_t from) const;
    void fold_countflag(std::uint64_t now);
    void rebase(std::uint64_t now);
    void reschedule(std::uint64_t now);
    Core& core_;
    std::uint32_t ctrl_ = 0, load_ = 0;
    std::uint32_t val0_ = 0;         // counter value at base_
    std::uint64_t base_ = 0;         // cycle at which the counter held val0_ (while enabled)
    std::uint64_t flag_from_ = 0;    // COUNTFLAG covers wraps after this cycle
    bool flag_ = false;              // COUNTFLAG latched while disabled
    std::uint64_t next_pend_ = kNever;
};

class Scs : public Device {
public:
    // Register offsets from 0xE000E000; the NVIC's are the first of arrays.
    enum Offset : std::uint32_t {
        ICTR = 0x004, SYST_CSR = 0x010, SYST_RVR = 0x014, SYST_CVR = 0x018, SYST_CALIB = 0x01C,
        NVIC_ISER = 0x100, NVIC_ICER = 0x180, NVIC_ISPR = 0x200, NVIC_ICPR = 0x280, NVIC_IABR = 0x300,
        NVIC_IPR = 0x400,
        CPUID = 0xD00, ICSR = 0xD04, VTOR = 0xD08, AIRCR = 0xD0C, SCR = 0xD10, CCR = 0xD14,
        SHPR1 = 0xD18, SHPR2 = 0xD1C, SHPR3 = 0xD20, SHCSR = 0xD24, CFSR = 0xD28, HFSR = 0xD2C,
        DFSR = 0xD30, MMFAR = 0xD34, BFAR = 0xD38, STIR = 0xF00,
    };
    // The register map, one row per register or array (scs.cpp), under the
    // names the register trace prints. The accesses themselves are decoded
    // in read_word() and write_word().
    using Register = sim::Register<>;
    static const RegisterTable<Register>& registers() { return kTable; }

    explicit Scs(Core& core) : core_(core), systick(core) {}
    const char* name() const override { return "SCS"; }
    bool read(std::uint32_t offset, unsigned size, std::uint32_t& value, const AccessTime& at) override;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value, const AccessTime& at) override;
    // As read(), but SYST_CSR's COUNTFLAG is left as it is.
    bool debug_read(std::uint32_t offset, unsigned size, std::uint32_t& value, const AccessTime& at) override;
    Ticks next_change(std::uint32_t offset) override;

private:
    // now: the processor cycle of the access.
    std::uint32_t read_word(std::uint32_t offset, std::uint64_t now);
    // mask: the bytes that the access covers (within the word)
    void write_word(std::uint32_t offset, std::uint32_t value, std::uint32_t mask, std::uint64_t now);
    static const Register kRegisters[];
    static const RegisterTable<Register> kTable;
    Core& core_;

public:
    SysTick systick;
};

}  // namespace sim::core
