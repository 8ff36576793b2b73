/* Memory map of the Tessmere image on the LM3S811.
 *
 * Flash: the vector table at 0, then code, constants and the run-time's
 * initialisation records. RAM, in this order from 0x20000000: Camera_Picture,
 * tempLine, driverlib's word (all zero-filled), the 256-byte stack, the
 * run-time's own 20 bytes of data. Every fixed address is asserted, so a
 * layout that drifts fails the link. */

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 64K
    SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 8K
}

ENTRY(_start)

SECTIONS
{
    .intvecs 0x00000000 :
    {
        KEEP(*(.intvecs))
    } > FLASH

    .text :
    {
        *(.text._start)
        /* Offered to other modules and called by tests only: keep them. */
        KEEP(*(.text.StartCritical .text.EndCritical .text.WaitForInterrupt))
        KEEP(*(.text.I2C_Send1 .text.I2C_Send3))
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > FLASH

    .bss (NOLOAD) :
    {
        __bss_start = .;
        KEEP(*(.bss.Camera_Picture))
        KEEP(*(.bss.tempLine))
        KEEP(*(.bss.g_ulSysCtlClockRate))
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > SRAM
    __static_size = __bss_end - __bss_start;

    .stack (NOLOAD) :
    {
        __STACK_BASE = .;
        . += 256;
    } > SRAM
    __STACK_TOP = .;

    .data :
    {
        __data_start = .;
        KEEP(*(.data .data.*))
        . = ALIGN(4);
        __data_end = .;
    } > SRAM AT > FLASH
    __data_load = LOADADDR(.data);

    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.init_array*) *(.fini_array*) }
}

ASSERT(ADDR(.intvecs) == 0x00000000, "the vector table must lie at 0")
ASSERT(SIZEOF(.intvecs) == 240, "the vector table must be 60 words")
ASSERT(g_pfnVectors == 0x00000000, "g_pfnVectors must lie at 0")
ASSERT(Camera_Picture == 0x20000000, "Camera_Picture must lie at 0x20000000")
ASSERT(tempLine == 0x20001780, "tempLine must lie at 0x20001780")
ASSERT(g_ulSysCtlClockRate == 0x20001880, "driverlib's word must lie at 0x20001880")
ASSERT(__bss_end == 0x20001884, "static storage must be 6276 bytes")
ASSERT(ADDR(.stack) == 0x20001884, "the stack must lie at 0x20001884")
ASSERT(SIZEOF(.stack) == 256, "the stack must be 256 bytes")
ASSERT(__STACK_BASE == 0x20001884, "__STACK_BASE must be 0x20001884")
ASSERT(__STACK_TOP == 0x20001984, "__STACK_TOP must be 0x20001984")
ASSERT(ADDR(.data) == 0x20001984, "the run-time data must lie at 0x20001984")
ASSERT(SIZEOF(.data) == 20, "the run-time data must be 20 bytes")
