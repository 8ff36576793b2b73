// The firmware's register map (hw/) and the simulator's name the same
// addresses and bits: a register or field moved on one side only would make
// the firmware talk to a register the model does not hold there.
#include <gtest/gtest.h>

#include <cstdint>

#include "hw/lm3s811.h"
#include "sim/periph/gpio.h"
#include "sim/periph/i2c.h"
#include "sim/periph/pwm.h"
#include "sim/periph/sysctl.h"

namespace {

using sim::periph::GpioPort, sim::periph::I2cMaster, sim::periph::Pwm, sim::periph::Sysctl;

// One row of the comparison: the same quantity as each side states it. Both values are widened to
// 64 bits, so constants of different integer types can share a table and are compared as one type.
struct Same {
    const char* name;
    std::uint64_t firmware, simulator;
};

// googletest finds this through the argument's namespace and prints a parameter by its name;
// without it the struct would be dumped as raw bytes.
void PrintTo(const Same& s, std::ostream* os) { *os << s.name; }

// Rows mix three kinds of value: full register addresses, port bases and offsets within a port.
// The simulator's full addresses are built as base plus offset, with the generator's offset
// between them for the PWM1 registers. GPIOD DATA carries its bit mask in the address: 0xFF << 2
// adds 0x3FC to the port's base.
const Same kAddresses[] = {
    {"RIS", hw::sysctl::RIS.addr, Sysctl::kBase + Sysctl::RIS},
    {"MISC", hw::sysctl::MISC.addr, Sysctl::kBase + Sysctl::MISC},
    {"RCC", hw::sysctl::RCC.addr, Sysctl::kBase + Sysctl::RCC},
    {"RCGC0", hw::sysctl::RCGC0.addr, Sysctl::kBase + Sysctl::RCGC0},
    {"RCGC1", hw::sysctl::RCGC1.addr, Sysctl::kBase + Sysctl::RCGC1},
    {"RCGC2", hw::sysctl::RCGC2.addr, Sysctl::kBase + Sysctl::RCGC2},
    {"GPIOA", hw::GPIOA.base, GpioPort::base_of('A')},
    {"GPIOB", hw::GPIOB.base, GpioPort::base_of('B')},
    {"GPIOD", hw::GPIOD.base, GpioPort::base_of('D')},
    {"GPIO DIR", hw::GpioPort::DIR_OFFSET, GpioPort::DIR},
    {"GPIO AFSEL", hw::GpioPort::AFSEL_OFFSET, GpioPort::AFSEL},
    {"GPIO DR8R", hw::GpioPort::DR8R_OFFSET, GpioPort::DR8R},
    {"GPIO ODR", hw::GpioPort::ODR_OFFSET, GpioPort::ODR},
    {"GPIO DEN", hw::GpioPort::DEN_OFFSET, GpioPort::DEN},
    {"GPIOB DEN", hw::GPIOB.DEN().addr, GpioPort::base_of('B') + GpioPort::DEN},
    {"GPIOD DATA", hw::GPIOD.data(0xFF).addr, GpioPort::base_of('D') + (0xFFu << 2)},
    {"I2C MSA", hw::i2c0::MSA.addr, I2cMaster::kBase + I2cMaster::MSA},
    {"I2C MCS", hw::i2c0::MCS.addr, I2cMaster::kBase + I2cMaster::MCS},
    {"I2C MDR", hw::i2c0::MDR.addr, I2cMaster::kBase + I2cMaster::MDR},
    {"I2C MTPR", hw::i2c0::MTPR.addr, I2cMaster::kBase + I2cMaster::MTPR},
    {"I2C MCR", hw::i2c0::MCR.addr, I2cMaster::kBase + I2cMaster::MCR},
    {"PWM ENABLE", hw::pwm::ENABLE.addr, Pwm::kBase + Pwm::ENABLE},
    {"PWM1CTL", hw::pwm::PWM1CTL.addr, Pwm::kBase + Pwm::GEN1 + Pwm::G_CTL},
    {"PWM1LOAD", hw::pwm::PWM1LOAD.addr, Pwm::kBase + Pwm::GEN1 + Pwm::G_LOAD},
    {"PWM1GENA", hw::pwm::PWM1GENA.addr, Pwm::kBase + Pwm::GEN1 + Pwm::G_GENA},
};

// Fields are compared as masks in place, so a wrong width shows as well as a wrong position. In
// the two shift rows, mask & (0u - mask) keeps just the lowest set bit: a mask of 12 gives 4,
// which equals 1u << 2.
const Same kFields[] = {
    {"RIS_PLLLRIS", hw::sysctl::RIS_PLLLRIS, Sysctl::RIS_PLLLRIS},
    {"RCC_MOSCDIS", hw::sysctl::RCC_MOSCDIS, Sysctl::RCC_MOSCDIS},
    {"RCC_IOSCDIS", hw::sysctl::RCC_IOSCDIS, Sysctl::RCC_IOSCDIS},
    {"RCC_OSCSRC", hw::sysctl::RCC_OSCSRC, Sysctl::RCC_OSCSRC},
    {"RCC_XTAL", hw::sysctl::RCC_XTAL, Sysctl::RCC_XTAL},
    {"RCC_BYPASS", hw::sysctl::RCC_BYPASS, Sysctl::RCC_BYPASS},
    {"RCC_OEN", hw::sysctl::RCC_OEN, Sysctl::RCC_OEN},
    {"RCC_PWRDN", hw::sysctl::RCC_PWRDN, Sysctl::RCC_PWRDN},
    {"RCC_PWMDIV", hw::sysctl::RCC_PWMDIV, Sysctl::RCC_PWMDIV},
    {"RCC_USEPWMDIV", hw::sysctl::RCC_USEPWMDIV, Sysctl::RCC_USEPWMDIV},
    {"RCC_USESYSDIV", hw::sysctl::RCC_USESYSDIV, Sysctl::RCC_USESYSDIV},
    {"RCC_SYSDIV", hw::sysctl::RCC_SYSDIV, Sysctl::RCC_SYSDIV},
    // A shift is the lowest bit of its field.
    {"RCC_XTAL_SHIFT", 1u << hw::sysctl::RCC_XTAL_SHIFT, Sysctl::RCC_XTAL & (0u - Sysctl::RCC_XTAL)},
    {"RCC_SYSDIV_SHIFT", 1u << hw::sysctl::RCC_SYSDIV_SHIFT, Sysctl::RCC_SYSDIV & (0u - Sysctl::RCC_SYSDIV)},
    {"RCGC0_PWM", hw::sysctl::RCGC0_PWM, Sysctl::RCGC0_PWM},
    {"RCGC1_I2C0", hw::sysctl::RCGC1_I2C0, Sysctl::RCGC1_I2C0},
    {"RCGC2_GPIOA", hw::sysctl::RCGC2_GPIOA, Sysctl::RCGC2_GPIOA},
    {"RCGC2_GPIOB", hw::sysctl::RCGC2_GPIOB, Sysctl::RCGC2_GPIOB},
    {"RCGC2_GPIOD", hw::sysctl::RCGC2_GPIOD, Sysctl::RCGC2_GPIOD},
    {"MCS_RUN", hw::i2c0::MCS_RUN, I2cMaster::CMD_RUN},
    {"MCS_START", hw::i2c0::MCS_START, I2cMaster::CMD_START},
    {"MCS_STOP", hw::i2c0::MCS_STOP, I2cMaster::CMD_STOP},
    {"MCS_BUSY", hw::i2c0::MCS_BUSY, I2cMaster::BUSY},
    {"MCS_ERROR", hw::i2c0::MCS_ERROR, I2cMaster::ERROR},
    {"MCS_ADRACK", hw::i2c0::MCS_ADRACK, I2cMaster::ADRACK},
    {"MCS_DATACK", hw::i2c0::MCS_DATACK, I2cMaster::DATACK},
    {"MCR_MFE", hw::i2c0::MCR_MFE, I2cMaster::MCR_MFE},
    {"ENABLE_PWM2", hw::pwm::ENABLE_PWM2, Pwm::ENABLE_PWM2},
    {"CTL_ENABLE", hw::pwm::CTL_ENABLE, Pwm::CTL_ENABLE},
    {"GEN_ACT_ZERO_INVERT", hw::pwm::GEN_ACT_ZERO_INVERT, Pwm::Invert},
};

// Holds no state; it exists so that both tables below can feed the one test body.
class RegisterMap : public testing::TestWithParam<Same> {};

TEST_P(RegisterMap, FirmwareAndSimulatorAgree) {
    // std::hex stays in force for both numbers of the message, since the values EXPECT_EQ prints
    // by itself are decimal.
    EXPECT_EQ(GetParam().firmware, GetParam().simulator) << std::hex << "firmware 0x" << GetParam().firmware
                                                          << ", simulator 0x" << GetParam().simulator;
}

// Turns a row's name into a test name. googletest accepts only letters, digits and underscores
// there, so "GPIO DIR" becomes GPIO_DIR. Spaces are all that is replaced: a new row's name must
// hold no other punctuation, and must differ from the other names in its table.
auto name = [](const auto& info) {
    std::string n = info.param.name;
    for (char& c : n)
        if (c == ' ') c = '_';
    return n;
};
// Each row becomes a test of its own, so one mismatch does not hide the next and a single register
// can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Addresses, RegisterMap, testing::ValuesIn(kAddresses), name);
// The separate prefix keeps these test names apart from those of the address table.
INSTANTIATE_TEST_SUITE_P(Fields, RegisterMap, testing::ValuesIn(kFields), name);

}  // namespace
