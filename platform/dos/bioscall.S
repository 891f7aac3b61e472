/* void intcall(U8 int_no, const biosregs *in, biosregs *out)
 *
 * Issues software interrupt int_no with EAX, EBX, ECX, EDX, ESI, EDI and
 * EBP loaded from *in, and DS and ES from *in where they are nonzero (the
 * program's own segment where they are zero).  Everything the interrupt
 * returns is stored in *out: the eight 32-bit registers, DS, ES, FS, GS and
 * the flags (the carry flag is how the BIOS and DOS report a failure), all
 * captured before anything can change them.  in and out may be the same
 * record: *in is read completely before the interrupt.
 *
 * The flags are not loaded from *in: the interrupt runs with the caller's
 * flags, and the caller gets its own flags back (the interrupt flag and the
 * direction flag included), whatever the service did with them.
 *
 * Called from g++ -m16 -mregparm=3 code: 32-bit near call, int_no in AL,
 * in in EDX, out in ECX; EBX, ESI, EDI, EBP, DS and ES preserved.  out is
 * kept on the stack until the interrupt has returned.  The symbol is the
 * C++ name of intcall(U8, const biosregs *, biosregs *) as g++ mangles it.
 *
 * The interrupt number is an operand of the INT instruction.  Rather than
 * patch the instruction (self-modifying code: a prefetch hazard on the real
 * processor, a retranslation each time in an emulator), intcall goes
 * through a small table of stubs, "int n; ret", one for each vector the
 * runtime and the library call (the BIOS system services 15h, the keyboard
 * 16h, the PCI BIOS 1Ah, DOS 21h), found by a search of int_vectors.  Any
 * other vector gets the guard stub "stc; ret": nothing is called, and the
 * caller gets its registers back with carry set, as a BIOS answers a
 * function it does not have.  The stub's address and the return address
 * are pushed before the register image and the stub is entered with a ret
 * once every register is loaded, so nothing is kept outside the stack and
 * intcall may be re-entered. */

#include "biosregs_layout.h"

    .code16

/* The out argument, pushed after the registers saved on entry (flags, EBP,
 * EBX, ESI, EDI, DS, ES, FS, GS): the top of the stack until the interrupt. */
ARG_OUT         = 0

INT_OPCODE      = 0xCD
RET16_OPCODE    = 0xC3
STC_OPCODE      = 0xF9
NOP_OPCODE      = 0x90
INT_STUB_SIZE   = 3

    .text
#define INTCALL _Z7intcallhPK8biosregsPS_
    .globl INTCALL
    .type INTCALL, @function
INTCALL:
    pushfl
    pushl   %ebp
    pushl   %ebx
    pushl   %esi
    pushl   %edi
    pushw   %ds
    pushw   %es
    pushw   %fs
    pushw   %gs
    pushl   %ecx                        /* out */

    xorl    %ebx, %ebx
1:  cmpb    %al, int_vectors(%ebx)
    je      2f
    incl    %ebx
    cmpl    $INT_VECTOR_COUNT, %ebx
    jb      1b                          /* not found: EBX is the guard's index */
2:  leal    int_stubs(%ebx,%ebx,INT_STUB_SIZE - 1), %eax
    movl    %edx, %esi                  /* in */
    pushw   $.Lreturned
    pushw   %ax

    /* The register image, built on the stack in the order popal and the
     * segment pops take it back. */
    movw    %ds, %dx
    movw    BIOSREGS_DS(%esi), %ax
    testw   %ax, %ax
    jnz     2f
    movw    %dx, %ax
2:  pushw   %ax
    movw    BIOSREGS_ES(%esi), %ax
    testw   %ax, %ax
    jnz     3f
    movw    %dx, %ax
3:  pushw   %ax
    pushl   BIOSREGS_EAX(%esi)          /* the pushal image, top down */
    pushl   BIOSREGS_ECX(%esi)
    pushl   BIOSREGS_EDX(%esi)
    pushl   BIOSREGS_EBX(%esi)
    pushl   BIOSREGS_ESP(%esi)          /* skipped by popal */
    pushl   BIOSREGS_EBP(%esi)
    pushl   BIOSREGS_ESI(%esi)
    pushl   BIOSREGS_EDI(%esi)
    popal
    popw    %es
    popw    %ds
    retw                                /* to the stub, which returns below */

.Lreturned:
    /* The returned registers, in the layout of biosregs: the pushal image,
     * then GS, FS, ES, DS and the flags. */
    pushfl
    pushw   %ds
    pushw   %es
    pushw   %fs
    pushw   %gs
    pushal

    movw    %ss, %ax                    /* the program's segment */
    movw    %ax, %ds
    movw    %ax, %es
    movl    %esp, %esi
    movl    BIOSREGS_SIZE + ARG_OUT(%esp), %edi
    movl    $BIOSREGS_SIZE / 4, %ecx
    cld
    addr32 rep movsl
    addl    $BIOSREGS_SIZE + 4, %esp    /* the image and out */

    popw    %gs
    popw    %fs
    popw    %es
    popw    %ds
    popl    %edi
    popl    %esi
    popl    %ebx
    popl    %ebp
    popfl
    retl
    .size INTCALL, . - INTCALL

/* The vectors intcall serves; int_stubs + 3i is "int int_vectors[i]; ret",
 * and the entry after the last one the guard. */
int_vectors:
    .byte   0x15, 0x16, 0x1A, 0x21
INT_VECTOR_COUNT = . - int_vectors

int_stubs:
    .irp    vector, 0x15, 0x16, 0x1A, 0x21
    .byte   INT_OPCODE, \vector, RET16_OPCODE
    .endr
    .byte   STC_OPCODE, RET16_OPCODE, NOP_OPCODE

/* The stub table's layout as the search above indexes it: INT_STUB_SIZE
 * bytes a stub, one stub for each vector and the guard. */
    .if (. - int_stubs) != INT_STUB_SIZE * (INT_VECTOR_COUNT + 1)
    .error "intcall: the stub table does not match INT_STUB_SIZE"
    .endif
/* The copy of the returned registers moves whole dwords. */
    .if (BIOSREGS_SIZE % 4) != 0
    .error "intcall: BIOSREGS_SIZE is not a whole number of dwords"
    .endif

    .section .note.GNU-stack, "", @progbits
