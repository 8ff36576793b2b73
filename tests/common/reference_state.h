// The state that the core is compared on against Unicorn, the reference
// CPU: r0-r14, the NZCVQ flags and all of SRAM. Shared by the core tests
// and the differential fuzzer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/bus/bus.h"

namespace reference {

struct State {
    std::uint32_t r[15] = {};
    std::uint32_t flags = 0;
    std::vector<std::uint8_t> sram = std::vector<std::uint8_t>(sim::kSramSize);
};

// One line per register or flag that differs, and the first SRAM byte
// that does; "" when the states agree.
inline std::string diff(const State& ours, const State& unicorn) {
    std::string s;
    char line[96];
    for (int i = 0; i < 15; ++i)
        if (ours.r[i] != unicorn.r[i]) {
            std::snprintf(line, sizeof line, "  r%d: ours 0x%08X, unicorn 0x%08X\n", i, ours.r[i], unicorn.r[i]);
            s += line;
        }
    if (ours.flags != unicorn.flags) {
        std::snprintf(line, sizeof line, "  NZCVQ: ours 0x%08X, unicorn 0x%08X\n", ours.flags, unicorn.flags);
        s += line;
    }
    for (std::size_t i = 0; i < ours.sram.size(); ++i)
        if (ours.sram[i] != unicorn.sram[i]) {
            std::snprintf(line, sizeof line, "  sram[0x%04zX]: ours 0x%02X, unicorn 0x%02X\n", i, ours.sram[i],
                          unicorn.sram[i]);
            s += line;
            break;
        }
    return s;
}

}  // namespace reference
