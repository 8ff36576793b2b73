// The firmware's Camera_Capture as a timed loop over the GPIO ports, with
// the cycle counts of its compiled code at 50 MHz (a poll of an input is a
// load, a compare and a branch: 5 cycles while it waits; a sample is
// taken 6 cycles after the byte-ready poll that saw it high, and the next
// poll follows 3 cycles after the sample). A poll that could not see a
// change skips ahead to the time next_change() gives, as the core does.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/common/rig.h"

namespace sim::periph::test {

struct CaptureResult {
    std::vector<std::uint8_t> bytes;  // every sample, in order
    bool stuck = false;               // a wait whose input can never change
    int stuck_in = 0;                 // 1 frame-start high, 2 frame-start low, 3 byte-ready, 4 line-ready
    Ticks start = 0, end = 0;
};

struct FirmwareLoop {
    Clock& clock;
    GpioPort& pa;
    GpioPort& pd;
    std::uint64_t conversion_cycles = 2600;  // one line's gray conversion
    bool skip = true;

    // Polls `off` every 5 cycles while (value == wait_value); returns false if
    // it can never end. The poll's first read happens now.
    bool poll_while(std::uint32_t off, std::uint32_t wait_value, std::uint64_t first_period = 5) {
        std::uint64_t period = first_period;
        for (;;) {
            if (rd(pa, off) != wait_value) return true;
            if (skip) {
                const Ticks n = pa.next_change(off);
                if (n == kNever) return false;
                if (n != 0 && n > clock.now() + period * clock.ticks_per_cycle) {
                    // The next poll at or after n, on the loop's own rhythm.
                    const std::uint64_t polls = (clock.cycle_at_or_after(n) - clock.cycles - period + 4) / 5;
                    run_cycles(clock, period + polls * 5);
                    period = 5;
                    continue;
                }
            }
            run_cycles(clock, period);
            period = 5;
        }
    }

    CaptureResult capture() {
        CaptureResult r;
        r.start = clock.now();
        if (!poll_while(0x10 << 2, 0x10)) return stuck(r, 1);
        run_cycles(clock, 5);
        if (!poll_while(0x10 << 2, 0)) return stuck(r, 2);
        run_cycles(clock, 20);
        for (int line = 0; line < 94; ++line) {
            for (int k = 0; k < 256; ++k) {
                r.bytes.push_back(std::uint8_t(rd(pd, 0x3FC)));
                run_cycles(clock, 3);
                if (!poll_while(0x04 << 2, 0, 4)) return stuck(r, 3);
                run_cycles(clock, k == 255 ? 3 : 6);
            }
            run_cycles(clock, conversion_cycles);
            if (!poll_while(0x08 << 2, 0)) return stuck(r, 4);
            run_cycles(clock, 8);
        }
        r.end = clock.now();
        return r;
    }

    static CaptureResult stuck(CaptureResult& r, int where) {
        r.stuck = true;
        r.stuck_in = where;
        return r;
    }
};

}  // namespace sim::periph::test
