// Main module: the system clock, the camera set-up, then frames for ever.
#include "camera.h"
#include "driverlib/sysctl.h"

// Helpers of the start-up module, which has no header.
extern "C" void DisableInterrupts(void);
extern "C" void EnableInterrupts(void);

int main(void) {
    // 50 MHz: PLL from the 6 MHz crystal on the main oscillator, / 4.
    SysCtlClockSet(0x01C002C0);
    Camera_Init();
    for (;;) {
        DisableInterrupts();
        Camera_Capture();
        EnableInterrupts();
    }
}
