/* The private stack that every interrupt entry made with INTERRUPT_HANDLER
 * (platform/dos/isr.h) runs on, and the save area of the interrupted stack
 * pointer.
 *
 * A handler's stub saves the interrupted SS:ESP in dos_isr_saved_esp /
 * dos_isr_saved_ss and loads SS:ESP from dos_isr_stack_esp /
 * dos_isr_stack_ss (ESP the top of the stack with its high half clear, SS
 * the program's segment, stored there by INTERRUPT_VECTOR).
 *
 * One stack and one save area serve every handler: a handler runs with
 * interrupts disabled from its entry to its iret and never enables them, so
 * no handler is ever re-entered and no two run at the same time. */

    .code16

DOS_ISR_STACK_SIZE = 2048

    .data
    .balign 4
    /* The private stack's pointer, as lss takes it: offset, then segment
     * (the program's segment wherever DOS loaded it). */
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

/* lss takes a 32-bit offset with the segment right after it: both pointers
 * must keep that layout. */
    .if (dos_isr_stack_ss - dos_isr_stack_esp) != 4
    .error "dos_isr_stack_ss must follow dos_isr_stack_esp"
    .endif
    .if (dos_isr_saved_ss - dos_isr_saved_esp) != 4
    .error "dos_isr_saved_ss must follow dos_isr_saved_esp"
    .endif

    .section .note.GNU-stack, "", @progbits
