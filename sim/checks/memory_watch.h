// The memory watch: every SRAM write of the firmware, checked against the
// RAM that the firmware owns, and the depth of its stack.
//
// The firmware owns Camera_Picture, tempLine, driverlib's word
// (g_ulSysCtlClockRate at 0x20001880), the 256-byte stack
// (0x20001884-0x20001984) and the run-time's 20 bytes (__rt_state at
// 0x20001984); a write anywhere else in SRAM is a stray write. A write
// counts as a stack write when it lies within the 64 bytes below the stack
// pointer or above it, up to the stack's top (a push of up to sixteen
// registers, or an exception frame, is written as the stack pointer
// moves); the lowest one gives the high-water mark, and a stack write below
// the stack's base, or a stack pointer below it, is an overflow.
//
//   sim::checks::MemoryWatch watch(machine);   // turns Bus::set_watch_memory on
//   machine.run(...);
//   watch.stray_writes(), watch.stack_overflow(), watch.stack_high_water()
//
// With the watch off the core keeps its fast paths; on, an SRAM write that
// changes nothing for the watch (see quiet()) keeps its fast path too, the
// others go through the bus to its observers.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/machine/machine.h"

namespace sim::checks {

class MemoryWatch {
public:
    explicit MemoryWatch(Machine& m);
    MemoryWatch(const MemoryWatch&) = delete;
    MemoryWatch& operator=(const MemoryWatch&) = delete;

    void on_access(const Access& a);
    static bool quiet(const void* ctx, std::uint32_t addr, unsigned size);

    std::uint64_t stray_writes() const { return stray_; }
    const std::optional<Access>& first_stray() const { return first_; }
    bool stack_overflow() const { return overflow_ || (lowest_sp_ && *lowest_sp_ < kStackBase); }
    // Bytes below the stack's top that the deepest stack write reached.
    std::uint32_t stack_high_water() const { return lowest_stack_ >= kStackTop ? 0 : kStackTop - lowest_stack_; }
    // The lowest stack pointer seen at an SRAM write.
    std::optional<std::uint32_t> lowest_sp() const { return lowest_sp_; }

private:
    static constexpr std::uint32_t kPushReach = 64;
    struct Range {
        std::uint32_t lo, hi;
    };
    Cpu& cpu_;
    std::vector<Range> owned_;
    std::uint64_t stray_ = 0;
    std::optional<Access> first_;
    std::uint32_t lowest_stack_ = ~0u;
    std::optional<std::uint32_t> lowest_sp_;
    bool overflow_ = false;
};

}  // namespace sim::checks
