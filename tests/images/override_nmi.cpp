// Test image module: defines a function named like a private core trap,
// which must not take that trap's entry. GPIOPortB_Handler calls it, so
// the linker keeps it in the image.
extern "C" __attribute__((noinline)) void NMI_Handler(void) {
    for (;;) {
        __asm__ volatile("nop");
    }
}

extern "C" void GPIOPortB_Handler(void) { NMI_Handler(); }
