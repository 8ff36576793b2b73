// How fast the core runs CPU-bound code: simulated instructions per wall
// second and simulated cycles per wall second, against a 50 MHz M3.
//
// The programs (assembled with arm-none-eabi-as, the words below):
//
//   alu:  ldr r0, =10000000          mem:  ldr r0, =100000           call: ldr r0, =1000000
//     1:  adds r1, r1, r2                  mov.w r6, #0x20000000       4:  bl f
//         eors r3, r1                  2:  movs r7, #0                     subs r0, #1
//         lsls r4, r3, #2              3:  ldr r1, [r6, r7]                bne 4b
//         add.w r5, r4, r1, ror #3         adds r2, r2, r1                 bkpt #0
//         subs r0, #1                      str r2, [r6, r7]            f:  push {r4, lr}
//         bne 1b                           adds r7, #4                     adds r4, r0, #1
//         bkpt #0                          cmp r7, #128                    mul.w r1, r4, r4
//                                          bne 3b                          pop {r4, pc}
//                                          subs r0, #1
//                                          bne 2b
//                                          bkpt #0
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "sim/bus/bus.h"
#include "sim/core/cpu.h"

namespace {

const std::uint16_t kCode[] = {
    0x4810, 0x1889, 0x404B, 0x009C, 0xEB04, 0x05F1, 0x3801, 0xD1F8, 0xBE00, 0x480D, 0xF04F, 0x5600, 0x2700, 0x59F1,
    0x1852, 0x51F2, 0x3704, 0x2F80, 0xD1F9, 0x3801, 0xD1F6, 0xBE00, 0x4807, 0xF000, 0xF803, 0x3801, 0xD1FB, 0xBE00,
    0xB510, 0x1C44, 0xFB04, 0xF104, 0xBD10, 0x0000, 0x9680, 0x0098, 0x86A0, 0x0001, 0x4240, 0x000F,
};
constexpr std::uint32_t kBase = 0x100;

struct Program {
    const char* name;
    std::uint32_t entry;  // offset in kCode
};

// Best of a few runs: the machine may be shared.
void measure(const Program& p, bool with_stop_address) {
    double best = 1e9;
    std::uint64_t insns = 0, cycles = 0;
    bool finished = true;
    for (int rep = 0; rep < 5; ++rep) {
        sim::Clock clock;
        sim::Bus bus(clock);
        sim::Cpu cpu(bus, clock);
        const std::uint32_t sp = 0x20002000, reset = kBase + p.entry + 1;
        std::memcpy(&bus.flash[0], &sp, 4);
        std::memcpy(&bus.flash[4], &reset, 4);
        std::memcpy(&bus.flash[kBase], kCode, sizeof kCode);
        cpu.reset();
        if (with_stop_address) cpu.add_stop_address(0x4);  // never reached: the harness always has one
        auto t0 = std::chrono::steady_clock::now();
        sim::StopReason why = cpu.run(~0ull);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, s);
        insns = cpu.instructions();
        cycles = clock.cycles;
        finished &= why == sim::StopReason::BkptInstruction;
    }
    double mips = double(insns) / best / 1e6, mcps = double(cycles) / best / 1e6;
    std::printf("%-5s %-15s %11llu insns %11llu cycles %7.3f s  %7.1f MIPS  %7.1f Mcycles/s  %5.1fx real time at 50 MHz%s\n",
                p.name, with_stop_address ? "(stop address)" : "", (unsigned long long)insns,
                (unsigned long long)cycles, best, mips, mcps, mcps / 50.0, finished ? "" : "  (did not finish!)");
}

}  // namespace

int main() {
    const Program programs[] = {{"alu", 0}, {"mem", 0x12}, {"call", 0x2C}};
    for (int pass = 0; pass < 2; ++pass)
        for (auto& p : programs) measure(p, pass == 1);
    return 0;
}
