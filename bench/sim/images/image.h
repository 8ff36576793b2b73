// The frame of a simulator benchmark image: its vector table (stack pointer,
// reset, and a HardFault that reports itself) and the way out, ARM
// semihosting SYS_EXIT_EXTENDED, which tessmere-sim, QEMU (-semihosting)
// and a Unicorn host (interrupt 7) all understand.
//
// An image defines Run(), which returns its exit status.
#pragma once

#include <stdint.h>

extern "C" uint32_t __stack_top;
unsigned Run();

namespace bench_image {

[[noreturn]] inline void Exit(uint32_t status) {
    // {reason = ADP_Stopped_ApplicationExit, status}
    static_assert(sizeof(uint32_t) == 4, "");
    volatile uint32_t block[2] = {0x20026, status};
    register uint32_t op __asm__("r0") = 0x20;  // SYS_EXIT_EXTENDED
    register const volatile uint32_t* arg __asm__("r1") = block;
    __asm__ volatile("bkpt 0xAB" : : "r"(op), "r"(arg) : "memory");
    for (;;) {
    }
}

}  // namespace bench_image

extern "C" [[noreturn]] void Reset() { bench_image::Exit(Run()); }
extern "C" [[noreturn]] void Fault() { bench_image::Exit(99); }

extern "C" __attribute__((section(".vectors"), used)) void* const kVectors[4] = {
    &__stack_top, reinterpret_cast<void*>(&Reset), reinterpret_cast<void*>(&Fault), reinterpret_cast<void*>(&Fault)};
