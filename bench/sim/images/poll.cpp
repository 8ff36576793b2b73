// MMIO-bound: kPolls reads of one GPIO input (PA4, the camera's
// frame-start, at 0x40004040), three instructions a pass like the
// firmware's frame-start wait (load, a flag-setting count, branch back).
#include "image.h"

namespace {
constexpr uint32_t kPolls = 10'000'000;
}

unsigned Run() {
    // Port A's clock on (RCGC2 bit 0), read back once before the port is used.
    volatile uint32_t* const rcgc2 = reinterpret_cast<volatile uint32_t*>(0x400FE108);
    *rcgc2 = *rcgc2 | 1u;
    (void)*rcgc2;
    uint32_t port = 0x40004000, n = kPolls, v;
    __asm__ volatile(
        "1: ldr %[v], [%[port], #0x40]\n"
        "   subs %[n], %[n], #1\n"
        "   bne 1b\n"
        : [n] "+l"(n), [v] "=&l"(v)
        : [port] "l"(port)
        : "cc", "memory");
    return 0;
}
