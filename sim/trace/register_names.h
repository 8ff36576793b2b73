// Names of the LM3S811's peripheral and core registers by address, for the
// register-access trace: "GPIOD.DIR", "I2C0.MCS", "PWM.GEN1.LOAD",
// "SYSCTL.RCC", "SCB.VTOR", "GPIOA.DATA[0x1C]" (the address mask of a DATA
// access), and a bit-band alias as "GPIOB.DATA[0x04] bit 2 (bit-band)".
// An address of a known block without a named register is "UART0+0x024";
// one outside every block is "" .
//
// Every name comes from the register tables the models declare
// (sim/bus/register_table.h): GPIO, the I2C0 master and its slave's
// registers, PWM, SYSCTL and the System Control Space.
#pragma once

#include <cstdint>
#include <string>

namespace sim::trace {

std::string register_name(std::uint32_t addr);

}  // namespace sim::trace
