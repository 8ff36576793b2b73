/* Memory map of the simulator benchmark images: a four-word vector table at
 * 0, code and constants behind it, zero-initialised data (which the images
 * set themselves) at the start of SRAM, the stack at its top. The same
 * LM3S811 memory as the firmware: 64 KB flash, 8 KB SRAM. */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 64K
    SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 8K
}

ENTRY(Reset)

SECTIONS
{
    .vectors 0x00000000 : { KEEP(*(.vectors)) } > FLASH
    .text : { *(.text .text.*) *(.rodata .rodata.*) . = ALIGN(4); } > FLASH
    .bss (NOLOAD) : { *(.bss .bss.* COMMON) } > SRAM
    __stack_top = ORIGIN(SRAM) + LENGTH(SRAM);
    /DISCARD/ : { *(.ARM.exidx*) *(.comment) }
}
