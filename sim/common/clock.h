// The simulator's one clock.
//
// The core counts processor cycles; the system clock frequency (from the
// system control model) turns cycles into time. Time is kept in ticks of
// 1/600 us (a clock of 600 MHz), a unit in which every frequency of this
// board is a whole number of ticks per cycle: 6 MHz crystal = 100,
// 50 MHz = 12, 200 MHz / n = 3n, the PWM clock at 25 MHz = 24, PB0 at 6.25 MHz = 96 and 4.1667 MHz = 144.
// Devices never tick: an access brings its own time (the Clock's time at the
// access's data phase, see AccessTime) and they compute their state from it.
#pragma once

#include <cstdint>
#include <limits>

namespace sim {

using Ticks = std::uint64_t;
inline constexpr Ticks kTicksPerSecond = 600'000'000;
inline constexpr Ticks kNever = std::numeric_limits<Ticks>::max();

inline constexpr double ticks_to_seconds(Ticks t) { return double(t) / double(kTicksPerSecond); }
inline constexpr Ticks microseconds(std::uint64_t us) { return us * (kTicksPerSecond / 1'000'000); }

struct Clock {
    std::uint64_t cycles = 0;  // processor cycles since reset; the core adds to it

    // now() = base_ticks + (cycles - base_cycles) * ticks_per_cycle
    std::uint64_t base_cycles = 0;
    Ticks base_ticks = 0;
    std::uint32_t ticks_per_cycle = 100;  // 6 MHz, the oscillator after reset

    Ticks now() const { return base_ticks + (cycles - base_cycles) * ticks_per_cycle; }
    Ticks at_cycle(std::uint64_t c) const { return base_ticks + (c - base_cycles) * ticks_per_cycle; }
    std::uint64_t hz() const { return kTicksPerSecond / ticks_per_cycle; }

    // The first cycle count at which now() >= t (for skipping ahead).
    std::uint64_t cycle_at_or_after(Ticks t) const {
        if (t <= now()) return cycles;
        return base_cycles + (t - base_ticks + ticks_per_cycle - 1) / ticks_per_cycle;
    }

    // Called by the system control model when the system clock changes.
    void set_ticks_per_cycle(std::uint32_t tpc) { set_ticks_per_cycle_from(now(), tpc); }
    // The same, for a change made at time t (a cycle boundary at or after
    // the last change, at or before now(): a device access's data phase).
    // The cycles after t run at the new rate.
    void set_ticks_per_cycle_from(Ticks t, std::uint32_t tpc) {
        base_cycles += (t - base_ticks) / ticks_per_cycle;
        base_ticks = t;
        ticks_per_cycle = tpc;
    }

    void reset() { *this = Clock{}; }
};

}  // namespace sim
