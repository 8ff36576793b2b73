// Register map of the parts of the LM3S811 that the firmware uses: system
// control, GPIO ports A, B and D, the I2C0 master and PWM generator 1.
// Names follow the chip's datasheet.
#pragma once

#include "reg.h"

namespace hw {

// System control.
namespace sysctl {
inline constexpr Reg RIS{0x400FE050};    // raw interrupt status
inline constexpr Reg MISC{0x400FE058};   // masked status; write 1 to clear a RIS bit
inline constexpr Reg RCC{0x400FE060};    // run-mode clock configuration
inline constexpr Reg RCGC0{0x400FE100};  // run-mode clock gating 0
inline constexpr Reg RCGC1{0x400FE104};  // run-mode clock gating 1
inline constexpr Reg RCGC2{0x400FE108};  // run-mode clock gating 2 (GPIO ports)

inline constexpr uint32_t RIS_PLLLRIS = 1u << 6;

// RCC fields.
inline constexpr uint32_t RCC_MOSCDIS = 1u << 0;
inline constexpr uint32_t RCC_IOSCDIS = 1u << 1;
inline constexpr uint32_t RCC_OSCSRC = 3u << 4;
inline constexpr uint32_t RCC_XTAL = 0xFu << 6;
inline constexpr uint32_t RCC_BYPASS = 1u << 11;
inline constexpr uint32_t RCC_OEN = 1u << 12;
inline constexpr uint32_t RCC_PWRDN = 1u << 13;
inline constexpr uint32_t RCC_PWMDIV = 7u << 17;
inline constexpr uint32_t RCC_USEPWMDIV = 1u << 20;
inline constexpr uint32_t RCC_USESYSDIV = 1u << 22;
inline constexpr uint32_t RCC_SYSDIV = 0xFu << 23;
inline constexpr unsigned RCC_XTAL_SHIFT = 6;
inline constexpr unsigned RCC_SYSDIV_SHIFT = 23;

inline constexpr uint32_t RCGC0_PWM = 1u << 20;
inline constexpr uint32_t RCGC1_I2C0 = 1u << 12;
inline constexpr uint32_t RCGC2_GPIOA = 1u << 0;
inline constexpr uint32_t RCGC2_GPIOB = 1u << 1;
inline constexpr uint32_t RCGC2_GPIOD = 1u << 3;
}  // namespace sysctl

// Pin masks: bit n of a port's registers is its pin n. Named by pin, so
// that a driver says which pins it touches (PB2 | PB3, not 0x0C).
inline constexpr uint32_t PA2 = 1u << 2, PA3 = 1u << 3, PA4 = 1u << 4;
inline constexpr uint32_t PB0 = 1u << 0, PB2 = 1u << 2, PB3 = 1u << 3;
inline constexpr uint32_t PD0_PD7 = 0xFFu;

// A GPIO port. DATA is address-masked: bits 9:2 of the address select the
// pins that a read returns and a write changes.
struct GpioPort {
    uintptr_t base;

    // Register offsets from the port's base.
    static constexpr uint32_t DIR_OFFSET = 0x400, AFSEL_OFFSET = 0x420, DR8R_OFFSET = 0x508,
                              ODR_OFFSET = 0x50C, DEN_OFFSET = 0x51C;

    constexpr Reg data(uint32_t pins) const { return Reg{base + (pins << 2)}; }
    constexpr Reg DIR() const { return Reg{base + DIR_OFFSET}; }
    constexpr Reg AFSEL() const { return Reg{base + AFSEL_OFFSET}; }
    constexpr Reg DR8R() const { return Reg{base + DR8R_OFFSET}; }
    constexpr Reg ODR() const { return Reg{base + ODR_OFFSET}; }
    constexpr Reg DEN() const { return Reg{base + DEN_OFFSET}; }
};

inline constexpr GpioPort GPIOA{0x40004000};
inline constexpr GpioPort GPIOB{0x40005000};
inline constexpr GpioPort GPIOD{0x40007000};

// I2C0 master.
namespace i2c0 {
inline constexpr Reg MSA{0x40020000};   // slave address, R/S in bit 0
inline constexpr Reg MCS{0x40020004};   // control (written) / status (read)
inline constexpr Reg MDR{0x40020008};   // data
inline constexpr Reg MTPR{0x4002000C};  // SCL timer period
inline constexpr Reg MCR{0x40020020};   // configuration

// MCS as written.
inline constexpr uint32_t MCS_RUN = 0x01;
inline constexpr uint32_t MCS_START = 0x02;
inline constexpr uint32_t MCS_STOP = 0x04;
// MCS as read.
inline constexpr uint32_t MCS_BUSY = 0x01;
inline constexpr uint32_t MCS_ERROR = 0x02;
inline constexpr uint32_t MCS_ADRACK = 0x04;
inline constexpr uint32_t MCS_DATACK = 0x08;
inline constexpr uint32_t MCS_ERROR_BITS = MCS_ERROR | MCS_ADRACK | MCS_DATACK;

inline constexpr uint32_t MCR_MFE = 0x10;
}  // namespace i2c0

// PWM unit: the enable register and generator 1.
namespace pwm {
inline constexpr Reg ENABLE{0x40028008};
inline constexpr Reg PWM1CTL{0x40028080};
inline constexpr Reg PWM1LOAD{0x40028090};
inline constexpr Reg PWM1GENA{0x400280A0};

inline constexpr uint32_t ENABLE_PWM2 = 1u << 2;
inline constexpr uint32_t CTL_ENABLE = 1u << 0;
inline constexpr uint32_t GEN_ACT_ZERO_INVERT = 0x01;
}  // namespace pwm

}  // namespace hw
