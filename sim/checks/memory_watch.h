// The memory watch: every SRAM write of the firmware, checked against the
// RAM that the firmware owns, and the depth of its stack.
//
// The RAM the firmware owns is its profile's (see firmware_profile.h): its
// sized data objects and its stack, or for an image without data symbols
// its own SRAM segments; a write anywhere else in SRAM is a stray write. A write
// counts as a stack write when it lies within the 64 bytes below the stack
// pointer or above it, up to the stack's top (a push of up to sixteen
// registers, or an exception frame, is written as the stack pointer
// moves); the lowest one gives the high-water mark, and a stack write below
// the stack's base, or a stack pointer below it, is an overflow.
//
//   machine.load(elf);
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
    bool stack_overflow() const { return overflow_ || (lowest_sp_ && *lowest_sp_ < stack_.base); }
    // Bytes below the stack's top that the deepest stack write reached.
    std::uint32_t stack_high_water() const { return lowest_stack_ >= stack_.end() ? 0 : stack_.end() - lowest_stack_; }
    // The stack watched: the profile's ({0, 0} when it has none).
    const MemoryRange& stack() const { return stack_; }
    // The lowest stack pointer seen at an SRAM write.
    std::optional<std::uint32_t> lowest_sp() const { return lowest_sp_; }

private:
    static constexpr std::uint32_t kPushReach = 64;
    Cpu& cpu_;
    // The owned range that the last quiet write fell in, clipped so that no
    // write in it counts as a stack write while SP stays at or above the
    // lowest SP then (quiet() keeps it; the core tests it inline).
    mutable SramQuietWindow window_;
    MemoryRange stack_;
    std::vector<MemoryRange> owned_;
    std::uint64_t stray_ = 0;
    std::optional<Access> first_;
    std::uint32_t lowest_stack_ = ~0u;
    std::optional<std::uint32_t> lowest_sp_;
    bool overflow_ = false;
};

}  // namespace sim::checks
