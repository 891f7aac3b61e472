// ISRREGS.COM: a DOS program that checks the interrupt entry of
// INTERRUPT_HANDLER against real interrupts.
//
// It makes card 0 raise INT1 every 48 us, installs a handler on the card's
// line the way the production test does, and then spins in a loop that
// keeps known values in every register: EAX..EDI, EBP, ESP (its high half
// nonzero), DS, ES, FS, GS, a stack segment of its own and the flags
// (direction flag set among them).  Every few instructions the loop takes a
// snapshot and compares it with the pattern, until the handler has run
// INTERRUPTS_WANTED times.  The handler's body checks what the entry
// promises it (SS, DS and ES the program's segment, the high half of ESP
// clear, the direction flag clear), and then scribbles over every register
// it may, callee-saved ones and segment registers included, without telling
// the compiler, so that only the entry stub can put them back.
//
// Exit status: 0 when all is well; otherwise which check failed: 1 the
// flags, 2..9 EAX EBX ECX EDX ESI EDI EBP ESP, 10..14 DS ES FS GS SS, 15 the
// handler never ran often enough, and the kFail* codes below.
#include "driver/PCI_7E5C.h"
#include "platform/platform.h"

namespace {

constexpr U16 kInt1Period = 61;   // period clock ticks: about 48 us
constexpr U16 kModeSetup = 0x42;
constexpr U16 kModeTimersRun = 0x82;

constexpr U16 PIC_MASTER_MASK = 0x21;
constexpr U16 PIC_SLAVE_MASK = 0xA1;
constexpr U8 PIC_CASCADE_OPEN = 0xFB;

constexpr int kFailNoCard = 30;
constexpr int kFailNoLine = 31;
constexpr int kFailEntry = 32;   // the body found SS, DS, ES, ESP or DF wrong

}  // namespace

extern "C" {
volatile U16 isr_count;
volatile U16 isr_bad_entry;
U32 register_loop(void);
void scribble_registers(void);
}

// Every register but ESP and EBP (which the body's own epilogue may still
// use) gets junk; DS, ES, FS and GS too, and the direction flag is set.
asm(".pushsection .text\n"
    ".code16\n"
    ".globl scribble_registers\n"
    "scribble_registers:\n"
    "    movl  $0xBAD0BAD0, %eax\n"
    "    movl  %eax, %ebx\n"
    "    movl  %eax, %ecx\n"
    "    movl  %eax, %edx\n"
    "    movl  %eax, %esi\n"
    "    movl  %eax, %edi\n"
    "    movw  $0xBAD0, %ax\n"
    "    movw  %ax, %ds\n"
    "    movw  %ax, %es\n"
    "    movw  %ax, %fs\n"
    "    movw  %ax, %gs\n"
    "    std\n"
    "    retl\n"
    ".code16gcc\n"
    ".popsection\n");

INTERRUPT_HANDLER(tick)
{
    U16 cs, ss, ds, es;
    U32 esp, flags;
    asm volatile("movw %%cs, %0\n\t"
                 "movw %%ss, %1\n\t"
                 "movw %%ds, %2\n\t"
                 "movw %%es, %3\n\t"
                 "movl %%esp, %4\n\t"
                 "pushfl\n\t"
                 "popl %5"
                 : "=r"(cs), "=r"(ss), "=r"(ds), "=r"(es), "=r"(esp), "=r"(flags));
    if (ss != cs || ds != cs || es != cs || (esp >> 16) != 0 || (flags & 0x0400) != 0) isr_bad_entry = 1;

    isr_count = static_cast<U16>(isr_count + 1);
    _7E5C_CLR_IRQ1(0);
    U16 line = 0;
    _7E5C_Get_IRQ_Channel(0, &line);
    if (line >= 8) outpb(0xA0, 0x20);
    outpb(0x20, 0x20);
    scribble_registers();
}

// The loop.  Runs on a stack segment 64 KB above the program's, with the
// patterns below; returns 0, or the number of the check that failed.
#define PATTERN_EAX 0x11223344
#define PATTERN_EBX 0x55667788
#define PATTERN_ECX 0x99AABBCC
#define PATTERN_EDX 0xDDEEFF01
#define PATTERN_ESI 0x13579BDF
#define PATTERN_EDI 0x2468ACE0
#define PATTERN_EBP 0x0F1E2D3C
#define PATTERN_ESP 0x7E5C0F00
#define PATTERN_DS 0x2345
#define PATTERN_ES 0x3456
#define PATTERN_FS 0x4567
#define PATTERN_GS 0x5678
// CF ZF IF DF OF set, PF AF SF clear, and the always-one bit 1.
#define PATTERN_FLAGS 0x0E43
#define FLAGS_CHECKED 0x0FD7
#define MAX_CHECKS 5000000
#define INTERRUPTS_WANTED 300

#define STR(x) #x
#define XSTR(x) STR(x)
#define CHECK32(reg, n) \
    "    cmpl  $" XSTR(PATTERN_##reg) ", %cs:loop_snap + " #n " * 4\n" \
    "    movl  $" #n " + 1, %cs:loop_result\n" \
    "    jne   .Lloop_exit\n"
#define CHECK16(reg, n) \
    "    cmpw  $" XSTR(PATTERN_##reg) ", %cs:loop_snap + " #n " * 4\n" \
    "    movl  $" #n " + 1, %cs:loop_result\n" \
    "    jne   .Lloop_exit\n"

asm(".pushsection .bss\n"
    ".balign 4\n"
    "loop_saved_esp: .skip 4\n"
    "loop_saved_ss:  .skip 2\n"
    ".balign 4\n"
    "loop_snap:      .skip 14 * 4\n"
    "loop_result:    .skip 4\n"
    "loop_checks:    .skip 4\n"
    ".popsection\n"
    ".pushsection .text\n"
    ".code16\n"
    ".globl register_loop\n"
    "register_loop:\n"
    "    pushl %ebp\n"
    "    pushl %ebx\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    pushw %ds\n"
    "    pushw %es\n"
    "    pushw %fs\n"
    "    pushw %gs\n"
    "    pushfl\n"
    "    movl  %esp, %cs:loop_saved_esp\n"
    "    movw  %ss, %cs:loop_saved_ss\n"
    "    movw  %cs, %ax\n"
    "    addw  $0x1000, %ax\n"
    "    movw  %ax, %ss\n"
    "    movl  $" XSTR(PATTERN_ESP) ", %esp\n"
    "    movw  $" XSTR(PATTERN_DS) ", %ax\n"
    "    movw  %ax, %ds\n"
    "    movw  $" XSTR(PATTERN_ES) ", %ax\n"
    "    movw  %ax, %es\n"
    "    movw  $" XSTR(PATTERN_FS) ", %ax\n"
    "    movw  %ax, %fs\n"
    "    movw  $" XSTR(PATTERN_GS) ", %ax\n"
    "    movw  %ax, %gs\n"
    "    movl  $" XSTR(PATTERN_EAX) ", %eax\n"
    "    movl  $" XSTR(PATTERN_EBX) ", %ebx\n"
    "    movl  $" XSTR(PATTERN_ECX) ", %ecx\n"
    "    movl  $" XSTR(PATTERN_EDX) ", %edx\n"
    "    movl  $" XSTR(PATTERN_ESI) ", %esi\n"
    "    movl  $" XSTR(PATTERN_EDI) ", %edi\n"
    "    movl  $" XSTR(PATTERN_EBP) ", %ebp\n"
    "    pushl $" XSTR(PATTERN_FLAGS) "\n"
    "    popfl\n"
    ".Lloop_spin:\n"
    "    .rept 61\n"
    "    nop\n"
    "    .endr\n"
    "    pushfl\n"
    "    popl  %cs:loop_snap + 0 * 4\n"
    "    movl  %eax, %cs:loop_snap + 1 * 4\n"
    "    movl  %ebx, %cs:loop_snap + 2 * 4\n"
    "    movl  %ecx, %cs:loop_snap + 3 * 4\n"
    "    movl  %edx, %cs:loop_snap + 4 * 4\n"
    "    movl  %esi, %cs:loop_snap + 5 * 4\n"
    "    movl  %edi, %cs:loop_snap + 6 * 4\n"
    "    movl  %ebp, %cs:loop_snap + 7 * 4\n"
    "    movl  %esp, %cs:loop_snap + 8 * 4\n"
    "    movw  %ds, %cs:loop_snap + 9 * 4\n"
    "    movw  %es, %cs:loop_snap + 10 * 4\n"
    "    movw  %fs, %cs:loop_snap + 11 * 4\n"
    "    movw  %gs, %cs:loop_snap + 12 * 4\n"
    "    movw  %ss, %cs:loop_snap + 13 * 4\n"
    "    andl  $" XSTR(FLAGS_CHECKED) ", %cs:loop_snap + 0 * 4\n"
    "    cmpl  $" XSTR(PATTERN_FLAGS) ", %cs:loop_snap + 0 * 4\n"
    "    movl  $1, %cs:loop_result\n"
    "    jne   .Lloop_exit\n"
    CHECK32(EAX, 1)
    CHECK32(EBX, 2)
    CHECK32(ECX, 3)
    CHECK32(EDX, 4)
    CHECK32(ESI, 5)
    CHECK32(EDI, 6)
    CHECK32(EBP, 7)
    CHECK32(ESP, 8)
    CHECK16(DS, 9)
    CHECK16(ES, 10)
    CHECK16(FS, 11)
    CHECK16(GS, 12)
    "    movw  %cs, %ax\n"
    "    addw  $0x1000, %ax\n"
    "    cmpw  %ax, %cs:loop_snap + 13 * 4\n"
    "    movl  $14, %cs:loop_result\n"
    "    jne   .Lloop_exit\n"
    "    movl  $" XSTR(PATTERN_EAX) ", %eax\n"
    "    movl  $0, %cs:loop_result\n"
    "    cmpw  $" XSTR(INTERRUPTS_WANTED) ", %cs:isr_count\n"
    "    jae   .Lloop_exit\n"
    "    incl  %cs:loop_checks\n"
    "    cmpl  $" XSTR(MAX_CHECKS) ", %cs:loop_checks\n"
    "    movl  $15, %cs:loop_result\n"
    "    jae   .Lloop_exit\n"
    "    pushl $" XSTR(PATTERN_FLAGS) "\n"
    "    popfl\n"
    "    jmp   .Lloop_spin\n"
    ".Lloop_exit:\n"
    "    lssl  %cs:loop_saved_esp, %esp\n"
    "    popfl\n"
    "    popw  %gs\n"
    "    popw  %fs\n"
    "    popw  %es\n"
    "    popw  %ds\n"
    "    popl  %edi\n"
    "    popl  %esi\n"
    "    popl  %ebx\n"
    "    popl  %ebp\n"
    "    movl  %cs:loop_result, %eax\n"
    "    retl\n"
    ".code16gcc\n"
    ".popsection\n");

static PCI_INFO info;

int main()
{
    U16 cards = 0;
    _7E5C_Initial(&cards, &info);
    if (cards == 0) return kFailNoCard;
    U16 line = 0;
    _7E5C_Get_IRQ_Channel(0, &line);
    if (line == 0) return kFailNoLine;

    _7E5C_Software_Reset(0);
    _7E5C_ModeSelect(0, kModeSetup);
    _7E5C_Set_Int1Perd(0, kInt1Period);
    _7E5C_ModeSelect(0, kModeTimersRun);
    _7E5C_CLR_IRQ0(0);
    _7E5C_CLR_IRQ1(0);
    _7E5C_Set_INT_Control(0, 0, 1);

    const U8 vector = static_cast<U8>(line < 8 ? 0x08 + line : 0x68 + line);
    disable_interrupts();
    const interrupt_handler old = getvect(vector);
    setvect(vector, INTERRUPT_VECTOR(tick));
    enable_interrupts();

    const U16 mask_port = line < 8 ? PIC_MASTER_MASK : PIC_SLAVE_MASK;
    const U8 bit = static_cast<U8>(1u << (line & 7));
    if (line >= 8) outpb(PIC_MASTER_MASK, static_cast<U8>(inpb(PIC_MASTER_MASK) & PIC_CASCADE_OPEN));
    const U8 old_mask = inpb(mask_port);
    outpb(mask_port, static_cast<U8>(old_mask & ~bit));

    const U32 result = register_loop();

    outpb(mask_port, old_mask);
    _7E5C_Set_INT_Control(0, 0, 0);
    setvect(vector, old);

    printf("interrupts=%u result=%u entry=%s\n", isr_count, static_cast<unsigned>(result),
           isr_bad_entry ? "bad" : "ok");
    if (result != 0) return static_cast<int>(result);
    if (isr_bad_entry) return kFailEntry;
    return 0;
}
