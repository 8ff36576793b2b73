// Test image module: code that faults as the board's silicon would, for the
// fault matrix. The harness calls GatedAccess() and UndefinedInstruction()
// by symbol. Nothing in the firmware calls them, so this module's own port
// C trap (which replaces the weak one) refers to both: that keeps them in
// the image under --gc-sections. The trap itself is never entered, since no
// interrupt is enabled.
#include "hw/lm3s811.h"

extern "C" {

// Reads GPIO port C's DATA register with every pin in the mask. The
// firmware never turns on port C's clock (RCGC2 bit 2), so on the chip this
// load is a bus fault, which escalates to HardFault.
__attribute__((noinline)) unsigned long GatedAccess(void) {
    return *reinterpret_cast<volatile uint32_t*>(0x400063FCu);
}

// Executes a permanently undefined encoding (UDF #0): a usage fault, which
// escalates to HardFault.
__attribute__((noinline)) void UndefinedInstruction(void) {
    __asm__ volatile("udf #0");
}

void GPIOPortC_Handler(void) {
    GatedAccess();
    UndefinedInstruction();
}

}
