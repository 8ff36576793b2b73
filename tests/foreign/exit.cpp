// An image that is not the camera firmware: none of its symbols, its own
// vector table and linker script (the benchmark images'). It fills a buffer
// of its own in SRAM, says so over semihosting and leaves by SYS_EXIT with
// the reason it is built with (EXIT_REASON), or ends as END_BY says: 1 a
// BKPT instruction, 2 a reset requested through AIRCR, 3 a wait for ever.
#include <stdint.h>

extern "C" uint32_t __stack_top;

namespace {

volatile uint8_t buffer[64];

uint32_t semihost(uint32_t op, const void* arg) {
    register uint32_t r0 __asm__("r0") = op;
    register const void* r1 __asm__("r1") = arg;
    __asm__ volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

// Through a scratch array on the stack, so that the stack is used too.
__attribute__((noinline)) void fill(volatile uint8_t* out, unsigned n) {
    volatile uint8_t scratch[16];
    for (unsigned i = 0; i < n; ++i) {
        scratch[i % 16] = uint8_t(i * 7);
        out[i] = scratch[i % 16];
    }
}

}  // namespace

extern "C" [[noreturn]] void Reset() {
    fill(buffer, sizeof buffer);
    semihost(0x04, "foreign image\n");  // SYS_WRITE0
#if END_BY == 1
    __asm__ volatile("bkpt 1");
#elif END_BY == 2
    *reinterpret_cast<volatile uint32_t*>(0xE000ED0C) = 0x05FA0004;  // AIRCR: VECTKEY, SYSRESETREQ
#elif END_BY == 0
    semihost(0x18, reinterpret_cast<const void*>(uintptr_t(EXIT_REASON)));  // SYS_EXIT
#endif
    for (;;) {
    }
}

extern "C" __attribute__((section(".vectors"), used)) void* const kVectors[4] = {
    &__stack_top, reinterpret_cast<void*>(&Reset), reinterpret_cast<void*>(&Reset), reinterpret_cast<void*>(&Reset)};
