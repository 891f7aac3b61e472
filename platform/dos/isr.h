// Real-mode interrupt entry.  Included by platform.h on the DOS target.
//
//   INTERRUPT_HANDLER(isr) { ... }       the handler's body, plain C++
//   setvect(n, INTERRUPT_VECTOR(isr));   installs its entry
//
// The macro defines the body as extern "C" void isr_body(void) and, in front
// of it, an entry stub isr_entry that the vector points at.  A hardware
// interrupt may land anywhere: in the program, in DOS, in the BIOS, on
// another program's stack, with DS and ES pointing anywhere.  The stub saves
// the interrupted SS:ESP without touching that stack, moves to the private
// stack in the program's segment in one instruction (lss: SS from CS, ESP at
// the top of the stack with its high half clear), saves the eight 32-bit
// registers and goes on in dos_isr_common
// (isr_entry.S), which saves the segment registers and the flags, loads DS
// and ES with the program's segment, clears the direction flag, calls the
// body with a 32-bit call, restores everything and returns with iret.
//
// The handler runs with interrupts disabled throughout and must not enable
// them: it is never re-entered, which is what lets every handler share one
// private stack.
#ifndef PLATFORM_DOS_ISR_H
#define PLATFORM_DOS_ISR_H

#include "../types.h"

// The far address CS:entry of an entry stub: the program's code segment in
// the high word, the offset in the low word.
inline U32 dos_far_code_pointer(const void *entry)
{
    U16 code_segment;
    asm("movw %%cs, %0" : "=r"(code_segment));
    return static_cast<U32>(code_segment) << 16 |
           static_cast<U16>(reinterpret_cast<__UINTPTR_TYPE__>(entry));
}

#define DOS_ISR_STRINGIFY(x) #x

// The stub is 16-bit code inside the compiler's output, which g++ -m16
// assembles as .code16gcc; it switches to .code16 and back.
#define INTERRUPT_HANDLER(name)                                               \
    extern "C" void name##_body(void);                                        \
    extern "C" const char name##_entry[];                                     \
    asm(".pushsection .text\n"                                                \
        ".code16\n"                                                           \
        ".globl " DOS_ISR_STRINGIFY(name##_entry) "\n"                        \
        ".type " DOS_ISR_STRINGIFY(name##_entry) ", @function\n"              \
        DOS_ISR_STRINGIFY(name##_entry) ":\n"                                 \
        "    movl  %esp, %cs:dos_isr_saved_esp\n"                             \
        "    movw  %ss, %cs:dos_isr_saved_ss\n"                               \
        "    movw  %cs, %cs:dos_isr_stack_ss\n"                               \
        "    lssl  %cs:dos_isr_stack_esp, %esp\n"                             \
        "    pushal\n"                                                        \
        "    movl  $" DOS_ISR_STRINGIFY(name##_body) ", %eax\n"               \
        "    jmp   dos_isr_common\n"                                          \
        ".code16gcc\n"                                                        \
        ".popsection\n");                                                     \
    extern "C" void name##_body(void)

#define INTERRUPT_VECTOR(name) dos_far_code_pointer(name##_entry)

#endif
