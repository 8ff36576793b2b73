/*
 * Turns an address into a register name in two stages. register_name() reduces the address to its
 * aligned word, undoing a bit-band alias first, and appends the bit or byte; word_name() finds the
 * block in kBlocks and asks its lookup function about the offset. An empty string means "no name"
 * between the levels: from a lookup it leads to block plus offset, from word_name() to an empty
 * result.
 */
#include "register_names.h"

#include <fmt/format.h>

#include <string_view>

#include "sim/core/scs.h"
#include "sim/periph/gpio.h"
#include "sim/periph/i2c.h"
#include "sim/periph/pwm.h"
#include "sim/periph/sysctl.h"

namespace sim::trace {
namespace {

// A register's name in a device's table: NAME, or NAMEi for register i of
// an array; "" when the table has none at offset.
template <class Row>
std::string name_in(const RegisterTable<Row>& table, std::uint32_t offset) {
    const auto found = table.lookup(offset);
    if (!found.row) return "";
    return found.row->count > 1 ? fmt::format("{}{}", found.row->name, found.index) : std::string(found.row->name);
}
template <class Device>
std::string model_name(std::uint32_t offset) {
    return name_in(Device::registers(), offset);
}
std::string i2c_name(std::uint32_t offset) {
    return name_in(offset < periph::I2cMaster::kWindow ? periph::I2cMaster::registers()
                                                       : periph::I2cMaster::slave_registers(),
                   offset);
}

// The name of a register of PWM generator n (0x040 + 0x40 n): the model
// declares generator 1's rows as "PWM1LOAD", ...; the three generators share
// the layout, so the trace says "PWM.GEN<n>.LOAD".
std::string pwm_generator_name(std::uint32_t offset) {
    // Folds the offset onto generator 1's rows: 0x0D0 is 0x90 past the first generator, so it is
    // looked up at GEN1 + 0x10 and printed as GEN2 (0x90 / 0x40). An offset below 0x40 would wrap,
    // so callers check the range first.
    const std::string n = model_name<periph::Pwm>(periph::Pwm::GEN1 + (offset - 0x40) % 0x40);
    if (n.empty()) return "";
    const std::string_view prefix = "PWM1";
    std::string_view s = n;
    if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
    return fmt::format("PWM.GEN{}.{}", (offset - 0x40) / 0x40, s);
}

enum class Kind : std::uint8_t { Plain, Gpio, Pwm, Scs };
struct Block {
    std::uint32_t base, size;
    const char* name;
    std::string (*lookup)(std::uint32_t offset);  // null: no register names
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
    {0xE000E000, 0x1000, "SCS", model_name<core::Scs>, Kind::Scs},
};

std::string word_name(std::uint32_t addr) {
    for (const Block& b : kBlocks) {
        // Unsigned subtraction tests both ends at once: an address below the base wraps to a huge
        // offset and fails the size test too.
        if (addr - b.base >= b.size) continue;
        const std::uint32_t off = addr - b.base;
        // The address bits above the lowest two are the mask of a DATA access: offset 0x070 gives
        // DATA[0x1C].
        if (b.kind == Kind::Gpio && off < periph::GpioPort::DATA_END)
            return fmt::format("{}.DATA[0x{:02X}]", b.name, (off >> 2) & 0xFF);
        if (b.kind == Kind::Pwm && off >= 0x40 && off < 0x100) {
            if (std::string n = pwm_generator_name(off); !n.empty()) return n;
        }
        // Also reached by a generator offset that got no name above. SCS names are used as the
        // table has them, without the block's name in front.
        if (std::string n = b.lookup ? b.lookup(off) : ""; !n.empty())
            return b.kind == Kind::Scs ? n : fmt::format("{}.{}", b.name, n);
        return fmt::format("{}+0x{:03X}", b.name, off);
    }
    return "";
}

}  // namespace

std::string register_name(std::uint32_t addr) {
    if (addr >= 0x42000000 && addr < 0x44000000) {  // peripheral bit-band alias: one bit of a byte
        // Each bit has its own 4-byte alias word, so 32 alias bytes stand for one real byte.
        // 0x420A0208 is 0xA0208 into the alias: byte 0x40005010, remainder 8, so bit 2. The byte's
        // place in its word then adds 0, 8, 16 or 24.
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
