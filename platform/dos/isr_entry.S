/* The shared half of every interrupt entry made with INTERRUPT_HANDLER
 * (platform/dos/isr.h), and the private stack the entries run on.
 *
 * A handler's own stub has already saved the interrupted SS:ESP in
 * dos_isr_saved_esp / dos_isr_saved_ss, moved to the private stack (SS from
 * CS, ESP at dos_isr_stack_top with its high half clear, loaded together
 * from dos_isr_stack_esp / dos_isr_stack_ss), saved the eight 32-bit
 * registers with pushal and put its body's address in EAX.  Here the
 * segment registers and the 32-bit flags are saved, DS and ES are loaded
 * with the program's segment and the direction flag is cleared, as the
 * compiled body expects; the body is called with a 32-bit near call (g++
 * -m16 code returns with a 32-bit ret); then everything is restored, the
 * interrupted stack included, and the handler returns with iret.
 *
 * One stack and one save area serve every handler: a handler runs with
 * interrupts disabled from its entry to its iret and never enables them, so
 * no handler is ever re-entered and no two run at the same time. */

    .code16

DOS_ISR_STACK_SIZE = 2048

    .text
    .globl dos_isr_common
    .type dos_isr_common, @function
dos_isr_common:
    pushw   %ds
    pushw   %es
    pushw   %fs
    pushw   %gs
    pushfl
    movw    %cs, %dx
    movw    %dx, %ds
    movw    %dx, %es
    cld
    calll   *%eax
    popfl
    popw    %gs
    popw    %fs
    popw    %es
    popw    %ds
    popal
    lssl    %cs:dos_isr_saved_esp, %esp
    iretw
    .size dos_isr_common, . - dos_isr_common

    .data
    .balign 4
    /* The private stack's pointer, as lss takes it: offset, then segment
     * (the stub stores CS there, the program's segment wherever DOS loaded
     * it). */
    .globl dos_isr_stack_esp, dos_isr_stack_ss
dos_isr_stack_esp:
    .long   dos_isr_stack_top
dos_isr_stack_ss:
    .word   0

    .bss
    .balign 4
    /* The interrupted stack pointer, as lss takes it: offset, then segment. */
    .globl dos_isr_saved_esp, dos_isr_saved_ss
dos_isr_saved_esp:
    .skip   4
dos_isr_saved_ss:
    .skip   2
    .balign 16
dos_isr_stack:
    .skip   DOS_ISR_STACK_SIZE
    .globl dos_isr_stack_top
dos_isr_stack_top:

    .section .note.GNU-stack, "", @progbits
