// Test image module: a module that defines a device trap of its own.
extern "C" void GPIOPortA_Handler(void) {
    for (;;) {
        __asm__ volatile("nop");
    }
}
