// Real-mode interrupt entry.  Included by platform.h on the DOS target.
//
//   INTERRUPT_HANDLER(isr) { ... }       the handler's body, plain C++
//   setvect(n, INTERRUPT_VECTOR(isr));   installs its entry
//
// The macro defines the body as extern "C" void isr_body(void) and, in front
// of it, an entry stub isr_entry that the vector points at.  A hardware
// interrupt may land anywhere: in the program, in DOS, in the BIOS, on
// another program's stack, with DS and ES pointing anywhere.  The stub
//   - saves the interrupted SS:ESP without touching that stack and moves to
//     the private stack in the program's segment in one instruction (lss:
//     SS the program's segment, ESP the top of the stack with its high half
//     clear; isr_entry.S);
//   - saves the eight 32-bit registers and the four data segment registers,
//     loads DS and ES with the program's segment and clears the direction
//     flag, as the compiled body expects;
//   - calls the body with a 32-bit near call (g++ -m16 code returns with a
//     32-bit ret), restores everything, the interrupted stack included, and
//     returns with iret.
// The flags need no saving of their own: the interrupt pushed them and iret
// takes them back, the interrupted code's direction flag included.  The
// stack's segment is stored once, when INTERRUPT_VECTOR makes the vector,
// rather than on every interrupt.  About twenty instructions from the
// vector to the body and back to the interrupted code.
//
// The handler runs with interrupts disabled throughout and must not enable
// them: it is never re-entered, which is what lets every handler share one
// private stack.
#ifndef PLATFORM_DOS_ISR_H
#define PLATFORM_DOS_ISR_H

#include "../types.h"

extern "C" U16 dos_isr_stack_ss;  // isr_entry.S: the segment half of the private stack's pointer

// The far address CS:entry of an entry stub: the program's code segment in
// the high word, the offset in the low word.  The program's segment is also
// the private stack's.
inline U32 dos_isr_vector(const void *entry)
{
    U16 code_segment;
    asm("movw %%cs, %0" : "=r"(code_segment));
    dos_isr_stack_ss = code_segment;
    return static_cast<U32>(code_segment) << 16 |
           static_cast<U16>(reinterpret_cast<__UINTPTR_TYPE__>(entry));
}

#define DOS_ISR_STRINGIFY(x) #x

// The stub is 16-bit code inside the compiler's output, which g++ -m16
// assembles as .code16gcc; it switches to .code16 and back.
#define INTERRUPT_HANDLER(name)                                               \
    extern "C" void name##_body(void);                                        \
    extern "C" const char name##_entry[];                                     \
    asm(".pushsection .text." DOS_ISR_STRINGIFY(name##_entry) ",\"ax\",@progbits\n" \
        ".code16\n"                                                           \
        ".globl " DOS_ISR_STRINGIFY(name##_entry) "\n"                        \
        ".type " DOS_ISR_STRINGIFY(name##_entry) ", @function\n"              \
        DOS_ISR_STRINGIFY(name##_entry) ":\n"                                 \
        "    movl  %esp, %cs:dos_isr_saved_esp\n"                             \
        "    movw  %ss, %cs:dos_isr_saved_ss\n"                               \
        "    lssl  %cs:dos_isr_stack_esp, %esp\n"                             \
        "    pushal\n"                                                        \
        "    pushw %ds\n"                                                     \
        "    pushw %es\n"                                                     \
        "    pushw %fs\n"                                                     \
        "    pushw %gs\n"                                                     \
        "    movw  %cs, %ax\n"                                                \
        "    movw  %ax, %ds\n"                                                \
        "    movw  %ax, %es\n"                                                \
        "    cld\n"                                                           \
        "    calll " DOS_ISR_STRINGIFY(name##_body) "\n"                      \
        "    popw  %gs\n"                                                     \
        "    popw  %fs\n"                                                     \
        "    popw  %es\n"                                                     \
        "    popw  %ds\n"                                                     \
        "    popal\n"                                                         \
        "    lssl  %cs:dos_isr_saved_esp, %esp\n"                             \
        "    iretw\n"                                                         \
        ".size " DOS_ISR_STRINGIFY(name##_entry) ", . - " DOS_ISR_STRINGIFY(name##_entry) "\n" \
        ".code16gcc\n"                                                        \
        ".popsection\n");                                                     \
    extern "C" void name##_body(void)

#define INTERRUPT_VECTOR(name) dos_isr_vector(name##_entry)

#endif
