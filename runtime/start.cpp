// Run-time start-up, entered by Reset_Handler with a plain jump.
//
//   1. stack pointer = __STACK_TOP rounded down to 8 (0x20001980);
//   2. the run-time's own data (.data, 20 bytes) set from flash, then the
//      static storage (.bss: Camera_Picture, tempLine, driverlib's word)
//      zero-filled;
//   3. main() called; no constructors exist to run;
//   4. should main return: _exit(1) records the status, then halts for ever.
#include <stdint.h>

extern "C" {
extern uint32_t __STACK_TOP;
extern uint32_t __data_start, __data_end, __data_load;
extern uint32_t __bss_start, __bss_end;
// The size of the static storage, which the linker script computes: an
// absolute symbol, whose address is the size.
extern const char __static_size[];
int main(void);

// The run-time's own data, kept from initial values in flash so that a
// debugger (or the frame-grab tool) can tell a live run from one that has
// left main. The addresses and the size come from the linker's symbols,
// which the compiler lays out as words for the linker to fill in: the
// initial values are in flash like the others, and nothing runs to set
// them (there are no constructors).
struct RuntimeState {
    uint32_t signature;    // "TSRT"
    uint32_t exit_status;  // 0xFFFFFFFF while main runs
    uint32_t stack_top;
    uint32_t static_base;
    uint32_t static_size;
};
__attribute__((used)) RuntimeState __rt_state = {
    0x54525354u,
    0xFFFFFFFFu,
    (uint32_t)&__STACK_TOP,
    (uint32_t)&__bss_start,
    (uint32_t)__static_size,
};

__attribute__((noreturn, used)) void _exit(int status);
__attribute__((naked, noreturn)) void _start(void);
}

extern "C" void _exit(int status) {
    __rt_state.exit_status = (uint32_t)status;
    for (;;) {
        __asm__ volatile("" ::: "memory");
    }
}

// Naked and written out in assembly: the stack pointer is set before
// anything could use the stack, and nothing is pushed before main, so main
// is entered with the stack pointer exactly at the rounded top.
extern "C" void _start(void) {
    __asm__ volatile(
        "    ldr  r0, =__STACK_TOP\n"
        "    bic  r0, r0, #7\n"
        "    mov  sp, r0\n"
        // The run-time's own data from its initial values in flash.
        "    ldr  r0, =__data_start\n"
        "    ldr  r1, =__data_end\n"
        "    ldr  r2, =__data_load\n"
        "1:  cmp  r0, r1\n"
        "    bhs  2f\n"
        "    ldr  r3, [r2], #4\n"
        "    str  r3, [r0], #4\n"
        "    b    1b\n"
        // Zero-fill the static storage.
        "2:  ldr  r0, =__bss_start\n"
        "    ldr  r1, =__bss_end\n"
        "    movs r3, #0\n"
        "3:  cmp  r0, r1\n"
        "    bhs  4f\n"
        "    str  r3, [r0], #4\n"
        "    b    3b\n"
        "4:  bl   main\n"
        "    movs r0, #1\n"
        "    bl   _exit\n"
        ".ltorg\n");
}
