// Camera clock output on PB0 from PWM generator 1.
//
// The generator counts down from `period` to 0 and inverts PWM2 at every
// zero, so each level lasts period + 1 PWM clocks; the PWM clock is the
// system clock / 2. Every register shared with another driver (RCGC0,
// RCGC2, RCC, port B) is changed by read-modify-write of our bits only.
#include "PWM.h"

#include "hw/lm3s811.h"

using namespace hw;

extern "C" void PWM1_Init(unsigned short period) {
    sysctl::RCGC0.set(sysctl::RCGC0_PWM);
    sysctl::RCGC2.set(sysctl::RCGC2_GPIOB);
    // Give the newly clocked units a moment before their registers are touched.
    volatile unsigned long delay = sysctl::RCGC2.read();
    (void)delay;

    GPIOB.AFSEL().set(PB0);  // PB0 driven by PWM2
    GPIOB.DEN().set(PB0);
    GPIOB.DR8R().set(PB0);   // 8 mA drive

    sysctl::RCC.set(sysctl::RCC_USEPWMDIV);
    sysctl::RCC.clear(sysctl::RCC_PWMDIV);  // PWM clock = system clock / 2

    pwm::PWM1CTL.write(0);  // stop; count down
    pwm::PWM1GENA.write(pwm::GEN_ACT_ZERO_INVERT);
    pwm::PWM1LOAD.write(period);
    pwm::PWM1CTL.set(pwm::CTL_ENABLE);
    pwm::ENABLE.set(pwm::ENABLE_PWM2);
}
