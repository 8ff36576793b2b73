// Test harness for the core: assembles small Thumb programs with the ARM
// toolchain (cached by source) and runs them on a bare machine (core + bus).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "sim/bus/bus.h"
#include "sim/common/clock.h"
#include "sim/core/cpu.h"

namespace coretest {

struct Program {
    std::vector<std::uint8_t> flash;  // loaded at 0
    std::vector<std::uint8_t> sram;   // section .sram, loaded at 0x20000000
    std::map<std::string, std::uint32_t> symbols;
    std::uint32_t sym(const std::string& name) const;
};

// Assembles `body` after a vector table: word 0 = 0x20002000, word 1 =
// _start, words 2..59 = labels V2..V59 (each defaults to its own `b .`).
// The body must define _start. Code in `.section .sram,"ax"` goes to SRAM.
Program assemble(const std::string& body);
// Assembles raw code only (no vector table), placed at `base`.
Program assemble_raw(const std::string& body, std::uint32_t base = 0);

struct Machine {
    sim::Clock clock;
    sim::Bus bus{clock};
    sim::Cpu cpu{bus, clock};
    Program prog;

    explicit Machine(const std::string& body);
    Machine() = default;
    void load(const Program& p);
    sim::StopReason run(std::uint64_t cycles = 1'000'000) { return cpu.run(cycles); }
    std::uint32_t r(unsigned n) const { return cpu.reg(n); }
    std::uint32_t word(std::uint32_t addr);
    std::uint32_t sym(const std::string& s) const { return prog.sym(s); }
};

// What two ways of running the same program must agree on at a stop: the
// reason, the cycle and instruction counts, the registers, xPSR, and with
// `with_sram` every SRAM byte (a copy of 8 KB: leave it out where a test
// compares after every instruction).
struct EndState {
    sim::StopReason why;
    std::uint64_t cycles, insns;
    std::array<std::uint32_t, 16> regs;
    std::uint32_t xpsr;
    std::vector<std::uint8_t> sram;
    bool operator==(const EndState&) const = default;
};
EndState end_state(Machine& m, sim::StopReason why, bool with_sram = false);
void PrintTo(const EndState& s, std::ostream* os);

}  // namespace coretest
