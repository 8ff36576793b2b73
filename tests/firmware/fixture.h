// The real firmware image on the simulated board, for tests: load, boot to
// main, call functions of the image, read registers and memory, and drive
// input pins from a script.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/periph/gpio.h"
#include "sim/periph/i2c.h"
#include "sim/periph/pwm.h"
#include "sim/periph/sysctl.h"

namespace fwtest {

inline const std::string kFirmware = std::string(TESSMERE_BUILD_DIR) + "/tessmere.elf";

// Register addresses the tests look at, from the simulator's register maps.
namespace addr {
using sim::periph::GpioPort, sim::periph::I2cMaster, sim::periph::Pwm, sim::periph::Sysctl;
inline constexpr std::uint32_t RCC = Sysctl::kBase + Sysctl::RCC, RCGC0 = Sysctl::kBase + Sysctl::RCGC0,
                               RCGC1 = Sysctl::kBase + Sysctl::RCGC1, RCGC2 = Sysctl::kBase + Sysctl::RCGC2;
inline constexpr std::uint32_t GPIOA = GpioPort::base_of('A'), GPIOB = GpioPort::base_of('B'),
                               GPIOD = GpioPort::base_of('D');
inline constexpr std::uint32_t DIR = GpioPort::DIR, AFSEL = GpioPort::AFSEL, DR2R = GpioPort::DR2R,
                               DR4R = GpioPort::DR4R, DR8R = GpioPort::DR8R, ODR = GpioPort::ODR,
                               PUR = GpioPort::PUR, DEN = GpioPort::DEN;
inline constexpr std::uint32_t I2C_MSA = I2cMaster::kBase + I2cMaster::MSA, I2C_MCS = I2cMaster::kBase + I2cMaster::MCS,
                               I2C_MDR = I2cMaster::kBase + I2cMaster::MDR, I2C_MTPR = I2cMaster::kBase + I2cMaster::MTPR,
                               I2C_MCR = I2cMaster::kBase + I2cMaster::MCR;
inline constexpr std::uint32_t PWMENABLE = Pwm::kBase + Pwm::ENABLE, PWM1CTL = Pwm::kBase + Pwm::GEN1 + Pwm::G_CTL,
                               PWM1LOAD = Pwm::kBase + Pwm::GEN1 + Pwm::G_LOAD,
                               PWM1GENA = Pwm::kBase + Pwm::GEN1 + Pwm::G_GENA;
// DATA of one pin (or of a whole port): the pin mask is in address bits 9:2.
constexpr std::uint32_t data(std::uint32_t port, std::uint32_t pins) { return port + (pins << 2); }
inline constexpr std::uint32_t PA2 = data(GPIOA, 1u << 2), PA3 = data(GPIOA, 1u << 3), PA4 = data(GPIOA, 1u << 4),
                               PD = data(GPIOD, 0xFF);
inline constexpr std::uint32_t kPicture = 0x20000000, kTempLine = 0x20001780;
}  // namespace addr

inline constexpr std::uint32_t kClockWord = 0x01C002C0;

// Pins of a port driven by a test: the levels are a function of the mask
// read, the time, and how many reads with that same mask came before (so
// a script can say "PA4 reads high 10 times, then low").
class ScriptedInputs final : public sim::periph::PortInputs {
public:
    using Script = std::function<std::uint8_t(std::uint8_t mask, sim::Ticks t, unsigned earlier_reads)>;
    explicit ScriptedInputs(Script script, std::uint8_t driven = 0xFF) : script_(std::move(script)), driven_(driven) {}
    std::uint8_t driven() const override { return driven_; }
    std::uint8_t read(std::uint8_t mask, sim::Ticks t) override { return script_(mask, t, reads_[mask]++) & mask; }
    std::uint8_t peek(std::uint8_t mask, sim::Ticks t) const override { return script_(mask, t, reads_[mask]) & mask; }

private:
    Script script_;
    std::uint8_t driven_;
    unsigned reads_[256] = {};
};

struct Board {
    sim::Machine m;

    explicit Board(sim::BoardConfig config = {}, bool skip = true) : m({std::move(config), skip}) {
        m.load(kFirmware);
        EXPECT_TRUE(m.boot()) << "the image reaches main";
    }

    // The 50 MHz clock that main sets before anything else runs.
    void clock_50mhz() {
        auto r = m.call("SysCtlClockSet", {kClockWord});
        ASSERT_TRUE(r.returned()) << sim::to_string(r.reason);
        ASSERT_EQ(m.clock().hz(), 50'000'000u);
    }

    sim::Machine::CallResult call(std::string_view fn, std::initializer_list<std::uint32_t> args = {},
                                  std::uint64_t max_cycles = 200'000'000) {
        return m.call(fn, args, max_cycles);
    }

    std::uint32_t reg(std::uint32_t a) { return m.read_word(a); }
    void set_reg(std::uint32_t a, std::uint32_t v) {
        const std::uint8_t b[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
        m.write_memory(a, b);
    }

    // Peripheral accesses made while `fn` runs.
    std::vector<sim::Access> accesses_during(const std::function<void()>& fn) {
        m.clear_accesses();
        m.record_accesses(true);
        fn();
        m.record_accesses(false);
        return m.accesses();
    }
};

// The values written to (or read from) one address, in order.
inline std::vector<std::uint32_t> values(const std::vector<sim::Access>& acc, std::uint32_t address, bool write) {
    std::vector<std::uint32_t> v;
    for (const auto& a : acc)
        if (a.addr == address && a.write == write) v.push_back(a.value);
    return v;
}

// A deterministic pseudo-random stream of n bytes.
inline std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 1664525u + 1013904223u;
        b = std::uint8_t(seed >> 24);
    }
    return v;
}

}  // namespace fwtest
