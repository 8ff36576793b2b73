// The board's windows on the address map. Kept apart from board.cpp so
// that code which builds a Board without a Bus needs no bus library.
#include "sim/board/board.h"
#include "sim/bus/bus.h"

namespace sim {

namespace {
using periph::Sysctl;
// The window's clock gate: a bit of RCGC0, RCGC1 or RCGC2.
constexpr Gate gate(std::uint32_t rcgc, std::uint32_t bit) {
    return Gate{int((rcgc - Sysctl::RCGC0) / 4), unsigned(__builtin_ctz(bit))};
}
}  // namespace

void Board::map(Bus& bus) {
    bus.set_clock_gate(sysctl_.get());
    for (char port = 'A'; port <= 'E'; ++port)
        bus.map(periph::GpioPort::base_of(port), 0x1000, &gpio(port), gate(Sysctl::RCGC2, Sysctl::rcgc2_gpio(port)));
    bus.map(periph::I2cMaster::kBase, periph::I2cMaster::kWindow, i2c_.get(), gate(Sysctl::RCGC1, Sysctl::RCGC1_I2C0));
    bus.map(periph::Pwm::kBase, 0x1000, pwm_.get(), gate(Sysctl::RCGC0, Sysctl::RCGC0_PWM));
    bus.map(Sysctl::kBase, 0x1000, sysctl_.get());
    struct Unmodelled {
        std::uint32_t base, size;
        const char* name;
    };
    static constexpr Unmodelled kUnmodelled[] = {
        {0x40000000, 0x1000, "watchdog"},  {0x40008000, 0x1000, "SSI0"},      {0x4000C000, 0x1000, "UART0"},
        {0x4000D000, 0x1000, "UART1"},     {0x40020800, 0x800, "I2C0 slave"}, {0x4002C000, 0x1000, "QEI0"},
        {0x40030000, 0x1000, "timer 0"},   {0x40031000, 0x1000, "timer 1"},   {0x40032000, 0x1000, "timer 2"},
        {0x40038000, 0x1000, "ADC"},       {0x4003C000, 0x1000, "analog comparator"},
        {0x400FD000, 0x1000, "flash control"},
    };
    for (const auto& u : kUnmodelled) bus.map_unmodelled(u.base, u.size, u.name);
}

}  // namespace sim
