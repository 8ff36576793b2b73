// Built for the target only: the same register operations once through
// hw::Reg and once as hand-written volatile pointer code. The image tests
// compare the two functions' instructions.
#include "hw/lm3s811.h"

extern "C" void ViaReg(void) {
    hw::sysctl::RCGC2.set(0x09);
    hw::GPIOD.DIR().keep_only(0x00);
    hw::GPIOA.DIR().clear(0x1C);
    hw::i2c0::MTPR.write(0x18);
    while (hw::i2c0::MCS.read() & 0x01) {
    }
}

extern "C" void ViaPointer(void) {
    *(volatile uint32_t*)0x400FE108 |= 0x09;
    *(volatile uint32_t*)0x40007400 &= 0x00;
    *(volatile uint32_t*)0x40004400 &= ~0x1Cu;
    *(volatile uint32_t*)0x4002000C = 0x18;
    while (*(volatile uint32_t*)0x40020004 & 0x01) {
    }
}
