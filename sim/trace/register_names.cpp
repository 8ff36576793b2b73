#include "register_names.h"

#include <fmt/format.h>

#include <string_view>

#include "sim/periph/gpio.h"
#include "sim/periph/i2c.h"
#include "sim/periph/pwm.h"
#include "sim/periph/sysctl.h"

namespace sim::trace {
namespace {

struct Reg {
    std::uint32_t offset;
    const char* name;
};

// The I2C0 slave (0x40020800) and the System Control Space have no device
// model with a register table: the slave window is mapped as unmodelled and
// the core answers the SCS itself. Their names are kept here.
constexpr Reg kI2cSlave[] = {
    {0x800, "SOAR"}, {0x804, "SCSR"}, {0x808, "SDR"},  {0x80C, "SIMR"}, {0x810, "SRIS"},
    {0x814, "SMIS"}, {0x818, "SICR"},
};
// Offsets from 0xE000E000.
constexpr Reg kScs[] = {
    {0x004, "SCnSCB.ICTR"}, {0x010, "SysTick.CTRL"}, {0x014, "SysTick.LOAD"}, {0x018, "SysTick.VAL"},
    {0x01C, "SysTick.CALIB"}, {0xD00, "SCB.CPUID"}, {0xD04, "SCB.ICSR"}, {0xD08, "SCB.VTOR"},
    {0xD0C, "SCB.AIRCR"}, {0xD10, "SCB.SCR"}, {0xD14, "SCB.CCR"}, {0xD18, "SCB.SHPR1"}, {0xD1C, "SCB.SHPR2"},
    {0xD20, "SCB.SHPR3"}, {0xD24, "SCB.SHCSR"}, {0xD28, "SCB.CFSR"}, {0xD2C, "SCB.HFSR"}, {0xD30, "SCB.DFSR"},
    {0xD34, "SCB.MMFAR"}, {0xD38, "SCB.BFAR"}, {0xF00, "SCB.STIR"},
};

// A name from a table of rows with .offset and .name: a device model's
// registers() or one of the lists above.
template <class Rows>
const char* find(const Rows& rows, std::uint32_t offset) {
    for (const auto& r : rows)
        if (r.offset == offset) return r.name;
    return nullptr;
}
template <class Device>
const char* model_name(std::uint32_t offset) {
    return find(Device::registers(), offset);
}
const char* i2c_name(std::uint32_t offset) {
    return offset < periph::I2cMaster::kWindow ? model_name<periph::I2cMaster>(offset) : find(kI2cSlave, offset);
}
const char* scs_name(std::uint32_t offset) { return find(kScs, offset); }

// The name of a register of PWM generator n (0x040 + 0x40 n): the model
// declares generator 1's rows as "PWM1LOAD", ...; the three generators share
// the layout, so the trace says "PWM.GEN<n>.LOAD".
std::string pwm_generator_name(std::uint32_t offset) {
    const char* n = model_name<periph::Pwm>(periph::Pwm::GEN1 + (offset - 0x40) % 0x40);
    if (!n) return "";
    const std::string_view prefix = "PWM1";
    std::string_view s = n;
    if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
    return fmt::format("PWM.GEN{}.{}", (offset - 0x40) / 0x40, s);
}

enum class Kind : std::uint8_t { Plain, Gpio, Pwm, Scs };
struct Block {
    std::uint32_t base, size;
    const char* name;
    const char* (*lookup)(std::uint32_t offset);  // null: no register names
    Kind kind = Kind::Plain;
};
constexpr auto kGpio = model_name<periph::GpioPort>;
constexpr Block kBlocks[] = {
    {0x40000000, 0x1000, "WATCHDOG", nullptr},
    {0x40004000, 0x1000, "GPIOA", kGpio, Kind::Gpio},
    {0x40005000, 0x1000, "GPIOB", kGpio, Kind::Gpio},
    {0x40006000, 0x1000, "GPIOC", kGpio, Kind::Gpio},
    {0x40007000, 0x1000, "GPIOD", kGpio, Kind::Gpio},
    {0x40008000, 0x1000, "SSI0", nullptr},
    {0x4000C000, 0x1000, "UART0", nullptr},
    {0x4000D000, 0x1000, "UART1", nullptr},
    {0x40020000, 0x1000, "I2C0", i2c_name},
    {0x40024000, 0x1000, "GPIOE", kGpio, Kind::Gpio},
    {0x40028000, 0x1000, "PWM", model_name<periph::Pwm>, Kind::Pwm},
    {0x4002C000, 0x1000, "QEI0", nullptr},
    {0x40030000, 0x1000, "TIMER0", nullptr},
    {0x40031000, 0x1000, "TIMER1", nullptr},
    {0x40032000, 0x1000, "TIMER2", nullptr},
    {0x40038000, 0x1000, "ADC", nullptr},
    {0x4003C000, 0x1000, "COMP", nullptr},
    {0x400FD000, 0x1000, "FLASH", nullptr},
    {0x400FE000, 0x1000, "SYSCTL", model_name<periph::Sysctl>},
    {0xE000E000, 0x1000, "SCS", scs_name, Kind::Scs},
};

std::string word_name(std::uint32_t addr) {
    for (const Block& b : kBlocks) {
        if (addr - b.base >= b.size) continue;
        const std::uint32_t off = addr - b.base;
        if (b.kind == Kind::Gpio && off < periph::GpioPort::DATA_END)
            return fmt::format("{}.DATA[0x{:02X}]", b.name, (off >> 2) & 0xFF);
        if (b.kind == Kind::Scs && off >= 0x100 && off < 0x500) {  // NVIC: 32 lines a word, 4 per priority word
            static constexpr const char* kNvic[] = {"ISER", "ICER", "ISPR", "ICPR", "IABR"};
            if (off < 0x300) return fmt::format("NVIC.{}{}", kNvic[(off - 0x100) / 0x80], (off & 0x7F) / 4);
            if (off < 0x320) return fmt::format("NVIC.IABR{}", (off & 0x1F) / 4);
            if (off >= 0x400) return fmt::format("NVIC.IPR{}", (off - 0x400) / 4);
        }
        if (b.kind == Kind::Pwm && off >= 0x40 && off < 0x100) {
            if (std::string n = pwm_generator_name(off); !n.empty()) return n;
        }
        if (const char* n = b.lookup ? b.lookup(off) : nullptr)
            return b.kind == Kind::Scs ? std::string(n) : fmt::format("{}.{}", b.name, n);
        return fmt::format("{}+0x{:03X}", b.name, off);
    }
    return "";
}

}  // namespace

std::string register_name(std::uint32_t addr) {
    if (addr >= 0x42000000 && addr < 0x44000000) {  // peripheral bit-band alias: one bit of a byte
        const std::uint32_t byte = 0x40000000 + (addr - 0x42000000) / 32;
        const unsigned bit = (addr - 0x42000000) % 32 / 4 + 8 * (byte & 3);
        const std::string word = word_name(byte & ~3u);
        return word.empty() ? "" : fmt::format("{} bit {} (bit-band)", word, bit);
    }
    const std::string word = word_name(addr & ~3u);
    if (word.empty() || (addr & 3) == 0) return word;
    return fmt::format("{} byte {}", word, addr & 3);
}

}  // namespace sim::trace
