// SysCtlClockSet: switches the system clock in the order that keeps the
// core running on a stable clock throughout:
//   1. run from the oscillator (BYPASS set, system divider off);
//   2. select the crystal and oscillator source;
//   3. clear the lock flag, then power the PLL, and wait for it to lock
//      (clearing first means a PLL that locks at once cannot be missed);
//   4. set the divider and leave bypass.
// The PWM divider fields of RCC are never touched.
#include "sysctl.h"

#include "hw/lm3s811.h"

using namespace hw::sysctl;

extern "C" {
unsigned long g_ulSysCtlClockRate;
}

namespace {

constexpr uint32_t kOscillatorFields = RCC_XTAL | RCC_OSCSRC | RCC_IOSCDIS | RCC_MOSCDIS;
constexpr uint32_t kPllFields = RCC_PWRDN | RCC_OEN;
constexpr uint32_t kDividerFields = RCC_SYSDIV | RCC_USESYSDIV | RCC_BYPASS;

constexpr unsigned long kPllHz = 200000000;

// Crystal frequencies selected by RCC.XTAL.
constexpr unsigned long kCrystalHz[16] = {
    1000000, 1843200, 2000000, 2457600, 3579545, 3686400, 4000000, 4096000,
    4915200, 5000000, 5120000, 6000000, 6144000, 7372800, 8000000, 8192000,
};

unsigned long ClockRate(uint32_t rcc) {
    unsigned long source = kCrystalHz[(rcc & RCC_XTAL) >> RCC_XTAL_SHIFT];
    if (!(rcc & RCC_BYPASS)) source = kPllHz;
    if (rcc & RCC_USESYSDIV) source /= ((rcc & RCC_SYSDIV) >> RCC_SYSDIV_SHIFT) + 1;
    return source;
}

}  // namespace

extern "C" void SysCtlClockSet(unsigned long ulConfig) {
    uint32_t rcc = RCC.read();

    rcc |= RCC_BYPASS;
    rcc &= ~RCC_USESYSDIV;
    RCC.write(rcc);

    const bool pll_was_off = (rcc & kPllFields) != 0;
    const bool crystal_changes = ((rcc ^ ulConfig) & (RCC_XTAL | RCC_OSCSRC)) != 0;
    rcc = (rcc & ~kOscillatorFields) | (ulConfig & kOscillatorFields);
    RCC.write(rcc);

    const bool pll_wanted = (ulConfig & kPllFields) == 0;
    MISC.write(RIS_PLLLRIS);
    rcc = (rcc & ~kPllFields) | (ulConfig & kPllFields);
    RCC.write(rcc);
    if (pll_wanted && (pll_was_off || crystal_changes)) {
        while (!(RIS.read() & RIS_PLLLRIS)) {
        }
    }

    rcc = (rcc & ~kDividerFields) | (ulConfig & kDividerFields);
    RCC.write(rcc);

    g_ulSysCtlClockRate = ClockRate(rcc);
}
