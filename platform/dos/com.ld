/* A DOS .COM program in the tiny model: code, constant data, data and BSS
 * share one 64 KB segment with the stack, and DOS loads the image at offset
 * 100h, after the program segment prefix.  The image is everything from
 * 100h to the end of .data; .bss takes no room in the file and the start-up
 * clears it.  The stack grows down from the top of the segment (DOS starts
 * a .COM with SP = FFFEh), so the image and BSS must leave it some room. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

COM_ORIGIN = 0x100;
/* Below this the stack has at least 4 KB above the BSS. */
COM_DATA_LIMIT = 0xF000;

SECTIONS
{
    . = COM_ORIGIN;

    .text : {
        KEEP(*(.text.start))          /* the start-up runs from offset 100h */
        *(.text .text.*)
    }

    .rodata : {
        *(.rodata .rodata.*)
        *(.data.rel.ro .data.rel.ro.*)
    }

    .data : {
        *(.data .data.*)
    }

    /* Nothing runs static constructors: the product has none, and any that
     * appeared would silently not run. */
    .init_array : {
        __init_array_start = .;
        KEEP(*(.init_array .init_array.* .ctors .ctors.*))
        __init_array_end = .;
    }

    .bss (NOLOAD) : {
        . = ALIGN(4);
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    }

    /DISCARD/ : {
        *(.comment)
        *(.note .note.*)
        *(.eh_frame .eh_frame_hdr)
        *(.fini_array .fini_array.* .dtors .dtors.*)
    }
}

ASSERT(__init_array_end == __init_array_start, "static constructors are not supported in the DOS program")
ASSERT(__bss_end <= COM_DATA_LIMIT, "the program and its data leave no room for the stack in the 64 KB segment")
