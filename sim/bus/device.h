// What the bus needs of a peripheral model.
//
// Each device owns one or more 4 KB windows of the peripheral space; the bus
// passes it the offset within its window and the moment of the access.
// Devices take the time of an access from that moment, not from the shared
// Clock (the core's counter is already past the access's data phase); they
// never call the core.
#pragma once

#include <cstdint>
#include "../common/clock.h"

namespace sim {

// The moment of one access: the time and the processor cycle of its data
// phase, and the instruction that makes it (pc 0: not the core's, e.g. a
// debugger's read). `time` is the Clock's time at `cycle`.
struct AccessTime {
    Ticks time = 0;
    std::uint64_t cycle = 0;
    std::uint32_t pc = 0;
};
// An access at the clock's present moment, made by no instruction.
inline AccessTime access_now(const Clock& clock) { return {clock.now(), clock.cycles, 0}; }

class Device {
public:
    virtual ~Device() = default;
    virtual const char* name() const = 0;

    // size is 1, 2 or 4; offset is the byte offset in the window; at: when
    // and by whom. Return false to raise a bus fault (a precise data abort)
    // in the core.
    virtual bool read(std::uint32_t offset, unsigned size, std::uint32_t& value, const AccessTime& at) = 0;
    virtual bool write(std::uint32_t offset, unsigned size, std::uint32_t value, const AccessTime& at) = 0;

    // A debugger's read (gdb, a script, the live view): the value read()
    // would give at `at`, with no effect that the firmware or the run's
    // records could see: no stream moves on, no read is counted, nothing
    // is reported, no clear-on-read bit clears. (A device may bring its
    // own state up to the time asked, as any question about the present
    // does.) false where read() would be a bus fault. The default is
    // read(), for a device whose reads have no effect.
    virtual bool debug_read(std::uint32_t offset, unsigned size, std::uint32_t& value, const AccessTime& at) {
        return read(offset, size, value, at);
    }

    // For skipping ahead: the earliest time at which a read of `offset`
    // could give another value than it gives now, kNever when it cannot
    // change without a write by the core, 0 (the default) when unknown.
    virtual Ticks next_change(std::uint32_t offset) { (void)offset; return 0; }

    virtual void reset() {}

    // Registers the bus may read directly: a word read at an aligned offset
    // below `limit` is fn(*this, offset, time, stable_until), with the same
    // effects as read() but without its checks. Asked once, when the device
    // is mapped. fn sets stable_until to a time up to which (exclusive) the
    // same read would give the same value and have no effect at all, as
    // long as nothing is written to any device (kNever: until a write);
    // to 0 when it cannot tell, or the read has an effect.
    struct FastRead {
        std::uint32_t (*fn)(Device&, std::uint32_t offset, Ticks time, Ticks& stable_until) = nullptr;
        std::uint32_t limit = 0;
    };
    virtual FastRead fast_read() { return {}; }
};

// Clock gating of the peripheral windows, answered by the system control
// model: the live word of gating register RCGC<reg> (null: no such
// register). The bus keeps the pointer and tests the bit on each access,
// so that a write of the register takes effect at once, without a call.
class ClockGate {
public:
    virtual ~ClockGate() = default;
    virtual const std::uint32_t* gate_word(unsigned reg) const = 0;
};

}  // namespace sim
