// What the bus needs of a peripheral model.
//
// Each device owns one or more 4 KB windows of the peripheral space; the bus
// passes it the offset within its window. Devices read the time from the
// shared Clock when they are accessed; they never call the core.
#pragma once

#include <cstdint>
#include "../common/clock.h"

namespace sim {

class Device {
public:
    virtual ~Device() = default;
    virtual const char* name() const = 0;

    // size is 1, 2 or 4; offset is the byte offset in the window. Return
    // false to raise a bus fault (a precise data abort) in the core.
    virtual bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) = 0;
    virtual bool write(std::uint32_t offset, unsigned size, std::uint32_t value) = 0;

    // For skipping ahead: the earliest time at which a read of `offset`
    // could give another value than it gives now, kNever when it cannot
    // change without a write by the core, 0 (the default) when unknown.
    virtual Ticks next_change(std::uint32_t offset) { (void)offset; return 0; }

    virtual void reset() {}

    // Registers the bus may read directly: a word read at an aligned offset
    // below `limit` is fn(*this, offset), with the same effects as read()
    // but without its checks. Asked once, when the device is mapped.
    struct FastRead {
        std::uint32_t (*fn)(Device&, std::uint32_t offset) = nullptr;
        std::uint32_t limit = 0;
    };
    virtual FastRead fast_read() { return {}; }
};

// Clock gating of the peripheral windows, answered by the system control
// model: is the clock of the unit behind RCGC<reg> bit <bit> on?
class ClockGate {
public:
    virtual ~ClockGate() = default;
    virtual bool gate_enabled(unsigned reg, unsigned bit) const = 0;
};

}  // namespace sim
