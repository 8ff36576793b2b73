// System control: the one call of the platform's driver library that the
// firmware uses.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Sets the system clock from a configuration word laid out as the RCC
// register (SYSDIV, USESYSDIV, PWRDN, OEN, BYPASS, XTAL, OSCSRC, IOSCDIS,
// MOSCDIS). RCC's PWM divider fields keep their values.
void SysCtlClockSet(unsigned long ulConfig);

// The system clock rate in Hz that the last SysCtlClockSet selected
// (0 until it has run).
extern unsigned long g_ulSysCtlClockRate;

#ifdef __cplusplus
}
#endif
