/* Start-up of the DOS program (.COM, tiny model).
 *
 * DOS enters a .COM at PSP:0100h with CS = DS = ES = SS = the program
 * segment prefix and SP near the top of the segment.  The compiled code
 * (g++ -m16) addresses memory through 32-bit registers and assumes a flat
 * segment with the string direction ascending, so before main:
 *   - clear the high half of ESP (DOS leaves it undefined);
 *   - clear the direction flag;
 *   - clear .bss, which has no room in the file.
 * main's int result leaves through DOS "terminate with return code" as the
 * program's exit status.  Port 61h's gate and speaker bits go back to what
 * the program found: the waits keep channel 2's gate on while it runs.
 *
 * The code needs a 386 or later.  Every PC with a PCI bus has one, so there
 * is no processor check: the classic flags test can misjudge a 386 running
 * DOS in virtual-8086 mode under a memory manager, which is worse than
 * useless here. */

    .code16

DOS_INT             = 0x21
DOS_EXIT            = 0x4C
/* Port 61h: bit 0 timer channel 2's gate, bit 1 the speaker's data, bits 2
 * and 3 the parity and channel check enables; bits 4-7 read as status and
 * are written 0. */
SPEAKER_PORT        = 0x61
SPEAKER_BITS        = 0x03
SPEAKER_CHECKS      = 0x0C

    .section .text.start, "ax", @progbits
    .globl _start
    .type _start, @function
_start:
    cld

    movzwl  %sp, %esp

    movw    $__bss_start, %di
    movw    $__bss_end, %cx
    subw    %di, %cx
    xorb    %al, %al
    rep stosb                   /* ES = DS: the program's segment */

    inb     $SPEAKER_PORT, %al  /* after .bss is clear: the bits as found */
    andb    $SPEAKER_BITS, %al
    movb    %al, speaker_bits_found

    calll   main

    pushw   %ax                 /* main's result */
    inb     $SPEAKER_PORT, %al
    andb    $SPEAKER_CHECKS, %al
    orb     speaker_bits_found, %al
    outb    %al, $SPEAKER_PORT
    popw    %ax
    movb    $DOS_EXIT, %ah      /* al = main's result */
    int     $DOS_INT

    .section .bss
speaker_bits_found:
    .byte   0

    .section .note.GNU-stack, "", @progbits
