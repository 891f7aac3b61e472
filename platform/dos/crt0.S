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
 * program's exit status, after dos_runtime_end has put back what the
 * runtime changed on the PC's behalf (port 61h's gate).
 *
 * The code needs a 386 or later.  Every PC with a PCI bus has one, so there
 * is no processor check: the classic flags test can misjudge a 386 running
 * DOS in virtual-8086 mode under a memory manager, which is worse than
 * useless here. */

    .code16

DOS_INT             = 0x21
DOS_EXIT            = 0x4C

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

    calll   main
    movl    %eax, %ebx          /* main's result; ebx survives the call */
    calll   dos_runtime_end     /* port 61h's gate and speaker bits as found */
    movb    %bl, %al
    movb    $DOS_EXIT, %ah      /* al = main's result */
    int     $DOS_INT

    .section .note.GNU-stack, "", @progbits
