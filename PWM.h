// Camera clock output: PWM generator 1, signal PWM2 on PB0.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Starts (or restarts at a new rate) a 50 % square wave on PB0 of
// system clock / (4 x (period + 1)): 6.25 MHz for 1, 4.1667 MHz for 2.
void PWM1_Init(unsigned short period);

#ifdef __cplusplus
}
#endif
