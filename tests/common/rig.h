// A small test bench for the device models: one clock, system control at
// 50 MHz, GPIO ports, the PWM unit and the I2C master on a bus, reached
// through their Device interface the way the bus reaches them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "sim/common/clock.h"
#include "sim/periph/gpio.h"
#include "sim/periph/i2c.h"
#include "sim/signal/i2c_bus.h"
#include "sim/periph/pwm.h"
#include "sim/periph/report.h"
#include "sim/periph/sysctl.h"

namespace sim::periph::test {

// Accesses at the device clock's present time, made by no instruction.
inline std::uint32_t rd(RegisterDevice& d, std::uint32_t off) {
    std::uint32_t v = 0;
    EXPECT_TRUE(d.read(off, 4, v, access_now(d.clock()))) << d.name() << " read " << off;
    return v;
}
inline void wr(RegisterDevice& d, std::uint32_t off, std::uint32_t v) {
    EXPECT_TRUE(d.write(off, 4, v, access_now(d.clock()))) << d.name() << " write " << off;
}
inline void set_bits(RegisterDevice& d, std::uint32_t off, std::uint32_t bits) { wr(d, off, rd(d, off) | bits); }

// Moves the clock on by whole processor cycles.
inline void run_cycles(Clock& c, std::uint64_t n) { c.cycles += n; }
// Moves the clock on to the first cycle at or after t.
inline void run_until(Clock& c, Ticks t) { c.cycles = c.cycle_at_or_after(t); }

// The clock sequence of the firmware's SysCtlClockSet(0x01C002C0): the
// oscillator first, the PLL powered and waited for, then 200 MHz / 4.
inline void clock_50mhz(Sysctl& s, Clock& c) {
    std::uint32_t rcc = rd(s, Sysctl::RCC);
    rcc = (rcc | Sysctl::RCC_BYPASS) & ~Sysctl::RCC_USESYSDIV;
    wr(s, Sysctl::RCC, rcc);
    wr(s, Sysctl::MISC, Sysctl::RIS_PLLLRIS);
    rcc &= ~(Sysctl::RCC_PWRDN | Sysctl::RCC_OEN);
    wr(s, Sysctl::RCC, rcc);
    while (!(rd(s, Sysctl::RIS) & Sysctl::RIS_PLLLRIS)) run_cycles(c, 10);
    rcc = (rcc & ~(Sysctl::RCC_SYSDIV | Sysctl::RCC_BYPASS)) | (3u << 23) | Sysctl::RCC_USESYSDIV;
    wr(s, Sysctl::RCC, rcc);
}

struct Rig {
    Clock clock;
    Reports reports;
    Sysctl sysctl{clock, reports};
    GpioPort pa{'A', clock, reports}, pb{'B', clock, reports}, pd{'D', clock, reports};
    Pwm pwm{clock, reports, sysctl};
    signal::I2cBus bus;
    I2cMaster i2c{clock, reports, sysctl, bus};

    // Wired as on the board: PWM2 on PB0, SCL/SDA on PB2/PB3 and the bus
    // wires there too.
    explicit Rig(bool at_50mhz = true) {
        pb.connect(0, pwm.PWM2);
        pb.connect(2, i2c.SCL);
        pb.connect(3, i2c.SDA);
        pb.connect(2, bus.scl_line());
        pb.connect(3, bus.sda_line());
        if (at_50mhz) clock_50mhz(sysctl, clock);
    }
    // The PB0 pad, which clocks the camera.
    const signal::Waveform& pb0() const { return pb.drive(0); }

    // The register accesses of the firmware's PWM1_Init(period).
    void pwm1_init(std::uint16_t period, bool route = true) {
        set_bits(sysctl, Sysctl::RCGC0, Sysctl::RCGC0_PWM);
        set_bits(sysctl, Sysctl::RCGC2, 0x02);
        if (route) {
            set_bits(pb, GpioPort::AFSEL, 0x01);
            set_bits(pb, GpioPort::DEN, 0x01);
        }
        set_bits(pb, GpioPort::DR8R, 0x01);
        set_bits(sysctl, Sysctl::RCC, Sysctl::RCC_USEPWMDIV);
        wr(sysctl, Sysctl::RCC, rd(sysctl, Sysctl::RCC) & ~Sysctl::RCC_PWMDIV);
        wr(pwm, Pwm::GEN1 + Pwm::G_CTL, 0);
        wr(pwm, Pwm::GEN1 + Pwm::G_GENA, 0x01);
        wr(pwm, Pwm::GEN1 + Pwm::G_LOAD, period);
        set_bits(pwm, Pwm::GEN1 + Pwm::G_CTL, Pwm::CTL_ENABLE);
        set_bits(pwm, Pwm::ENABLE, Pwm::ENABLE_PWM2);
    }

    // The register accesses of the firmware's I2C_Init().
    void i2c_init() {
        set_bits(sysctl, Sysctl::RCGC1, Sysctl::RCGC1_I2C0);
        set_bits(sysctl, Sysctl::RCGC2, 0x02);
        set_bits(pb, GpioPort::AFSEL, 0x0C);
        set_bits(pb, GpioPort::ODR, 0x0C);
        set_bits(pb, GpioPort::DEN, 0x0C);
        wr(i2c, I2cMaster::MCR, 0x10);
        wr(i2c, I2cMaster::MTPR, 0x18);
    }
};

}  // namespace sim::periph::test
