// Unicorn as the reference CPU of the core: a Cortex-M3 with the board's
// flash and SRAM, and the state the two are compared on (r0-r14, the NZCVQ
// flags and all of SRAM). Shared by the core tests and the differential
// fuzzer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <unicorn/unicorn.h>

#include "sim/bus/bus.h"

namespace reference {

inline constexpr std::uint32_t kFlagMask = 0xF8000000;  // N Z C V Q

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

// Unicorn as a Cortex-M3 with the board's flash and SRAM.
class Reference {
public:
    Reference() {
        if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_) != UC_ERR_OK) throw std::runtime_error("uc_open");
        uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3);
        uc_mem_map(uc_, 0, sim::kFlashSize, UC_PROT_ALL);
        uc_mem_map(uc_, sim::kSramBase, sim::kSramSize, UC_PROT_ALL);
    }
    ~Reference() { uc_close(uc_); }
    void write_code(std::uint32_t addr, const void* data, std::size_t len) {
        uc_mem_write(uc_, addr, data, len);
        uc_ctl_remove_cache(uc_, addr, addr + len);
    }
    // Runs [start, end) from state s; false if Unicorn stopped with an error.
    bool run(const State& s, std::uint32_t start, std::uint32_t end, State& out) {
        uc_mem_write(uc_, sim::kSramBase, s.sram.data(), s.sram.size());
        static const int regs[15] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,
                                     UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,
                                     UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
        for (int i = 0; i < 15; ++i) uc_reg_write(uc_, regs[i], &s.r[i]);
        std::uint32_t psr = (s.flags & kFlagMask) | (1u << 24);
        uc_reg_write(uc_, UC_ARM_REG_XPSR, &psr);
        uc_err e = uc_emu_start(uc_, start | 1, end, 0, 10000);
        for (int i = 0; i < 15; ++i) uc_reg_read(uc_, regs[i], &out.r[i]);
        uc_reg_read(uc_, UC_ARM_REG_XPSR, &psr);
        out.flags = psr & kFlagMask;
        uc_mem_read(uc_, sim::kSramBase, out.sram.data(), out.sram.size());
        std::uint32_t pc = 0;
        uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
        return e == UC_ERR_OK && (pc & ~1u) == end;
    }

private:
    uc_engine* uc_ = nullptr;
};

}  // namespace reference
