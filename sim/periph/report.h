// Diagnostics of the device models: bad guest accesses, use of bits or
// registers that are known but not modelled, and doubtful configurations.
//
// Each report is kept once per (device, category, message) with a count and
// the time of its first occurrence, so a poll loop that hammers a reserved
// bit costs one entry. A sink, if set, sees each report the first time it
// happens, as it happens; the run summary lists them all (device_reports)
// at the end. The run goes on after every report; bad configuration of the board itself (not of the
// guest) throws at construction instead.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "sim/common/clock.h"

namespace sim::periph {

enum class Issue : std::uint8_t {
    UnknownRegister,  // an offset where the device has no register
    ReadOnly,         // a write to a read-only register (dropped)
    WriteOnly,        // a read of a write-only register (reads 0)
    ReservedBits,     // non-zero write to reserved bits (dropped)
    Unmodelled,       // a register or bit the chip has and the model does not implement
    AccessSize,       // a byte or halfword access, or an unaligned one
    BadCommand,       // a command the unit cannot take in its state (I2C while busy, ...)
    Config,           // a setting the model accepts but that the chip would not run with
    Contention,       // a pad driven one way while something outside pulls it the other
};

const char* issue_name(Issue issue);

struct Report {
    std::string device;
    Issue issue;
    std::string what;
    Ticks first = 0;          // time of the first occurrence
    std::uint64_t count = 0;  // occurrences so far
};

class Reports {
public:
    void log(const std::string& device, Issue issue, const std::string& what, Ticks t);
    // All reports in the order of their first occurrence.
    const std::vector<Report>& all() const { return reports_; }
    std::size_t count(Issue issue) const;
    void set_sink(std::function<void(const Report&)> sink) { sink_ = std::move(sink); }
    void clear();

private:
    std::vector<Report> reports_;
    std::map<std::tuple<std::string, Issue, std::string>, std::size_t> index_;
    std::function<void(const Report&)> sink_;
};

}  // namespace sim::periph
