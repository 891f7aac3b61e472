/* pcrun's boot loader: one flat image from 7C00h, where the BIOS loads the
 * boot sector; the parameter block starts the second sector. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS
{
    . = 0x7C00;
    .boot : { KEEP(*(.text.boot)) }
    . = 0x7E00;
    .params : { KEEP(*(.text.params)) }
    .main : { *(.text.main) *(.text .text.* .data .data.* .rodata .rodata.*) }
    __loader_end = .;
    __loader_sectors = (__loader_end - 0x7C00 + 511) / 512;
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}
