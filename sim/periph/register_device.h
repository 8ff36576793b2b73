// Common ground of the register-file device models: 32-bit registers on
// word offsets, byte and halfword accesses folded onto them, and the
// device's reports.
//
// A byte or halfword access at its natural alignment reaches the register
// that holds it (logged once as Issue::AccessSize, as the firmware never
// makes one); a read returns the lane, a write replaces the lane and keeps
// the other bits from peek32(). A misaligned access is a bus fault.
#pragma once

#include <cstdint>
#include <string>

#include "sim/bus/device.h"
#include "sim/bus/register_table.h"
#include "sim/common/clock.h"
#include "sim/periph/report.h"

namespace sim::periph {

// Each device declares its registers once, as rows of sim::Register in a
// sim::RegisterTable (sim/bus/register_table.h).
using Access = sim::RegisterAccess;
using Model = sim::RegisterModel;
using sim::RegisterTable;

class RegisterDevice : public Device {
public:
    RegisterDevice(std::string name, Clock& clock, Reports& reports)
        : name_(std::move(name)), clock_(clock), reports_(reports) {}
    const char* name() const override { return name_.c_str(); }

    bool read(std::uint32_t offset, unsigned size, std::uint32_t& value, const AccessTime& at) final;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value, const AccessTime& at) final;
    // debug32() of the word, nothing logged.
    bool debug_read(std::uint32_t offset, unsigned size, std::uint32_t& value, const AccessTime& at) final;

    Clock& clock() const { return clock_; }
    Reports& reports() const { return reports_; }

protected:
    // offset is word-aligned; t is the time of the access. lanes: the bits
    // that the access really wrote (0xFFFFFFFF for a word); value already
    // holds the other bits as peek32() gave them.
    virtual std::uint32_t read32(std::uint32_t offset, Ticks t) = 0;
    virtual void write32(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes, Ticks t) = 0;
    // The register's value at t without side effects (default: read32()).
    virtual std::uint32_t peek32(std::uint32_t offset, Ticks t) { return read32(offset, t); }
    // What a read of the register would give at t, for a debugger: called
    // with the device's reports off (default: read32(), for registers
    // whose reads have no other effect).
    virtual std::uint32_t debug32(std::uint32_t offset, Ticks t) { return read32(offset, t); }

    // A report of something that happened at t (none during a debugger's read).
    void log(Ticks t, Issue issue, const std::string& what) const {
        if (!debugging_) reports_.log(name_, issue, what, t);
    }
    // The present time, for what is asked between accesses (next_change, the
    // board's queries); an access uses its own time instead.
    Ticks now() const { return clock_.now(); }

    // A reserved-bits check for writes: logs if value has bits outside `valid`.
    void check_reserved(Ticks t, const char* reg, std::uint32_t value, std::uint32_t valid) const;

    // The checks every device makes on a row of its register table (null:
    // no register at offset), each logged: for a read, null when there is
    // no register, it is write-only or it reads 0 (the read gives 0); for a
    // write, null when there is no register or it is read-only (the write
    // is dropped), with value's bits outside the row's writable ones reported.
    template <class Row>
    const Row* row_to_read(const Row* r, std::uint32_t offset, Ticks t) const {
        if (!r) {
            log(t, Issue::UnknownRegister, "read at " + hex(offset, 3));
            return nullptr;
        }
        if (r->access == Access::WriteOnly) {
            log(t, Issue::WriteOnly, r->name);
            return nullptr;
        }
        if (r->model == Model::ReadsZero) {
            log(t, Issue::Unmodelled, std::string(r->name) + " (reads 0)");
            return nullptr;
        }
        return r;
    }
    template <class Row>
    const Row* row_to_write(const Row* r, std::uint32_t offset, std::uint32_t value, Ticks t) const {
        if (!r) {
            log(t, Issue::UnknownRegister, "write at " + hex(offset, 3));
            return nullptr;
        }
        if (r->access == Access::ReadOnly) {
            log(t, Issue::ReadOnly, r->name);
            return nullptr;
        }
        check_reserved(t, r->name, value, r->writable);
        return r;
    }
    static std::string hex(std::uint32_t v, int digits = 8);

private:
    std::string name_;
    Clock& clock_;
    Reports& reports_;
    bool debugging_ = false;  // inside debug_read()
};

}  // namespace sim::periph
