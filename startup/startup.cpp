// Start-up module: the vector table, the reset entry, one trap for every
// other exception and interrupt, and the interrupt-mask helpers.
//
// Every trap is a function of its own (its own address) that branches to
// itself. The core's own traps and Reset_Handler are private to this
// module; PendSV, SysTick and the 44 device traps are weak, so a module that
// defines a function of the same name takes that entry at link time.
// The functions are naked: nothing touches the stack before the run-time
// start-up has set the stack pointer, and each helper is exactly its one
// (or two) core instructions and a return.

extern "C" {
// Defined by the linker script at the first address above the stack.
extern unsigned long __STACK_TOP;
// The run-time start-up entry (runtime/).
void _start(void);
}

// Internal linkage with C names, so that the symbols read as the traps' names.
extern "C" {

static __attribute__((naked)) void Reset_Handler(void) { __asm__ volatile("b _start"); }

static __attribute__((naked)) void NMI_Handler(void) { __asm__ volatile("1: b 1b"); }
static __attribute__((naked)) void HardFault_Handler(void) { __asm__ volatile("1: b 1b"); }
static __attribute__((naked)) void MemManage_Handler(void) { __asm__ volatile("1: b 1b"); }
static __attribute__((naked)) void BusFault_Handler(void) { __asm__ volatile("1: b 1b"); }
static __attribute__((naked)) void UsageFault_Handler(void) { __asm__ volatile("1: b 1b"); }
static __attribute__((naked)) void SVC_Handler(void) { __asm__ volatile("1: b 1b"); }
static __attribute__((naked)) void DebugMon_Handler(void) { __asm__ volatile("1: b 1b"); }

}  // extern "C"

#define WEAK_TRAP(name) \
    extern "C" __attribute__((weak, naked)) void name(void) { __asm__ volatile("1: b 1b"); }

WEAK_TRAP(PendSV_Handler)
WEAK_TRAP(SysTick_Handler)
WEAK_TRAP(GPIOPortA_Handler)
WEAK_TRAP(GPIOPortB_Handler)
WEAK_TRAP(GPIOPortC_Handler)
WEAK_TRAP(GPIOPortD_Handler)
WEAK_TRAP(GPIOPortE_Handler)
WEAK_TRAP(UART0_Handler)
WEAK_TRAP(UART1_Handler)
WEAK_TRAP(SSI0_Handler)
WEAK_TRAP(I2C0_Handler)
WEAK_TRAP(PWMFault_Handler)
WEAK_TRAP(PWM0_Handler)
WEAK_TRAP(PWM1_Handler)
WEAK_TRAP(PWM2_Handler)
WEAK_TRAP(Quadrature0_Handler)
WEAK_TRAP(ADC0_Handler)
WEAK_TRAP(ADC1_Handler)
WEAK_TRAP(ADC2_Handler)
WEAK_TRAP(ADC3_Handler)
WEAK_TRAP(WDT_Handler)
WEAK_TRAP(Timer0A_Handler)
WEAK_TRAP(Timer0B_Handler)
WEAK_TRAP(Timer1A_Handler)
WEAK_TRAP(Timer1B_Handler)
WEAK_TRAP(Timer2A_Handler)
WEAK_TRAP(Timer2B_Handler)
WEAK_TRAP(Comp0_Handler)
WEAK_TRAP(Comp1_Handler)
WEAK_TRAP(Comp2_Handler)
WEAK_TRAP(SysCtl_Handler)
WEAK_TRAP(FlashCtl_Handler)
WEAK_TRAP(GPIOPortF_Handler)
WEAK_TRAP(GPIOPortG_Handler)
WEAK_TRAP(GPIOPortH_Handler)
WEAK_TRAP(UART2_Handler)
WEAK_TRAP(SSI1_Handler)
WEAK_TRAP(Timer3A_Handler)
WEAK_TRAP(Timer3B_Handler)
WEAK_TRAP(I2C1_Handler)
WEAK_TRAP(Quadrature1_Handler)
WEAK_TRAP(CAN0_Handler)
WEAK_TRAP(CAN1_Handler)
WEAK_TRAP(CAN2_Handler)
WEAK_TRAP(Ethernet_Handler)
WEAK_TRAP(Hibernate_Handler)

extern "C" {

__attribute__((naked)) void DisableInterrupts(void) {
    __asm__ volatile("cpsid i\n bx lr");
}

__attribute__((naked)) void EnableInterrupts(void) {
    __asm__ volatile("cpsie i\n bx lr");
}

// Returns PRIMASK as it was, then masks interrupts.
__attribute__((naked)) unsigned long StartCritical(void) {
    __asm__ volatile("mrs r0, primask\n cpsid i\n bx lr");
}

// Restores the PRIMASK that StartCritical returned: pairs nest.
__attribute__((naked)) void EndCritical(unsigned long primask) {
    (void)primask;
    __asm__ volatile("msr primask, r0\n bx lr");
}

__attribute__((naked)) void WaitForInterrupt(void) {
    __asm__ volatile("wfi\n bx lr");
}

}  // extern "C"

using Handler = void (*)(void);

extern "C" {
extern const Handler g_pfnVectors[60];
__attribute__((section(".intvecs"), used)) const Handler g_pfnVectors[60] = {
    reinterpret_cast<Handler>(&__STACK_TOP),  // initial stack pointer
    Reset_Handler,
    NMI_Handler,  // 2
    HardFault_Handler,  // 3
    MemManage_Handler,  // 4
    BusFault_Handler,  // 5
    UsageFault_Handler,  // 6
    nullptr,  // 7 reserved
    nullptr,  // 8 reserved
    nullptr,  // 9 reserved
    nullptr,  // 10 reserved
    SVC_Handler,  // 11
    DebugMon_Handler,  // 12
    nullptr,  // 13 reserved
    PendSV_Handler,  // 14
    SysTick_Handler,  // 15
    GPIOPortA_Handler,  // 16
    GPIOPortB_Handler,  // 17
    GPIOPortC_Handler,  // 18
    GPIOPortD_Handler,  // 19
    GPIOPortE_Handler,  // 20
    UART0_Handler,  // 21
    UART1_Handler,  // 22
    SSI0_Handler,  // 23
    I2C0_Handler,  // 24
    PWMFault_Handler,  // 25
    PWM0_Handler,  // 26
    PWM1_Handler,  // 27
    PWM2_Handler,  // 28
    Quadrature0_Handler,  // 29
    ADC0_Handler,  // 30
    ADC1_Handler,  // 31
    ADC2_Handler,  // 32
    ADC3_Handler,  // 33
    WDT_Handler,  // 34
    Timer0A_Handler,  // 35
    Timer0B_Handler,  // 36
    Timer1A_Handler,  // 37
    Timer1B_Handler,  // 38
    Timer2A_Handler,  // 39
    Timer2B_Handler,  // 40
    Comp0_Handler,  // 41
    Comp1_Handler,  // 42
    Comp2_Handler,  // 43
    SysCtl_Handler,  // 44
    FlashCtl_Handler,  // 45
    GPIOPortF_Handler,  // 46
    GPIOPortG_Handler,  // 47
    GPIOPortH_Handler,  // 48
    UART2_Handler,  // 49
    SSI1_Handler,  // 50
    Timer3A_Handler,  // 51
    Timer3B_Handler,  // 52
    I2C1_Handler,  // 53
    Quadrature1_Handler,  // 54
    CAN0_Handler,  // 55
    CAN1_Handler,  // 56
    CAN2_Handler,  // 57
    Ethernet_Handler,  // 58
    Hibernate_Handler,  // 59
};
}
