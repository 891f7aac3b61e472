// DELAYS.COM: waits of the DOS runtime for the harness to time.
//
//   DELAYS [tone] [irq] MS...
//
// For each MS, DOS writes the character 's' right before delay(MS) and 'e'
// right after (function 02h, so each mark is one software interrupt next to
// the call), and the harness takes the time of each.  With "tone" the
// failure tone sounds around each wait (sound before 's', nosound after
// 'e'), so the wait counts the tone's periods.  With "irq" the program's
// handler is on line 11 (vector 73h) and the line is open throughout, for
// the bench's shared-line device to interrupt the waits; the handler counts
// and sends the end of interrupt to the slave, then the master.  At the end
// it prints "timer2=ok" or "timer2=missing" (the wait fell back to the
// BIOS), the interrupts counted, and "length=ok" when the BIOS tick count
// (18.2 a second) moved on at least as far as the waits add up to, less
// one tick, "length=short" otherwise: a PC's own check that no wait ended
// early, for DOSBox, where the harness cannot stamp the marks.
#include "platform/dos/timer.h"
#include "platform/platform.h"

namespace {

constexpr U8 LINE11_VECTOR = 0x73;
constexpr U16 PIC_MASTER_CMD = 0x20, PIC_MASTER_MASK = 0x21;
constexpr U16 PIC_SLAVE_CMD = 0xA0, PIC_SLAVE_MASK = 0xA1;
constexpr U8 PIC_EOI = 0x20;
constexpr U8 CASCADE_BIT = 0x04, LINE11_BIT = 0x08;

volatile U16 interrupts;

// The BIOS data area's tick count, 0040:006Ch.
U32 bios_ticks(void)
{
    U32 ticks;
    asm volatile("pushw %%fs\n\t"
                 "movw %w[segment], %%fs\n\t"
                 "movl %%fs:0x6C, %[ticks]\n\t"
                 "popw %%fs"
                 : [ticks] "=r"(ticks)
                 : [segment] "r"(static_cast<U16>(0x40)));
    return ticks;
}

void mark(char c)
{
    asm volatile("int $0x21" : : "a"(static_cast<U16>(0x0200)), "d"(static_cast<U16>(static_cast<U8>(c)))
                 : "memory", "cc");
}

bool word_is(const char *p, const char *word)
{
    for (; *word != '\0'; ++p, ++word)
        if (*p != *word) return false;
    return *p == ' ' || *p == '\0';
}

}  // namespace

INTERRUPT_HANDLER(line11)
{
    interrupts = static_cast<U16>(interrupts + 1);
    outpb(PIC_SLAVE_CMD, PIC_EOI);
    outpb(PIC_MASTER_CMD, PIC_EOI);
}

int main()
{
    const char *p = program_arguments();
    bool tone = false, irq = false;
    for (const char *q = p; *q != '\0'; ++q) {
        if (q != p && q[-1] != ' ') continue;
        if (word_is(q, "tone")) tone = true;
        if (word_is(q, "irq")) irq = true;
    }

    interrupt_handler old = 0;
    U8 master = 0, slave = 0;
    if (irq) {
        disable_interrupts();
        old = getvect(LINE11_VECTOR);
        setvect(LINE11_VECTOR, INTERRUPT_VECTOR(line11));
        enable_interrupts();
        master = inpb(PIC_MASTER_MASK);
        slave = inpb(PIC_SLAVE_MASK);
        outpb(PIC_MASTER_MASK, static_cast<U8>(master & ~CASCADE_BIT));
        outpb(PIC_SLAVE_MASK, static_cast<U8>(slave & ~LINE11_BIT));
    }

    U32 total_ms = 0;
    const U32 ticks_before = bios_ticks();
    while (*p != '\0') {
        while (*p == ' ') ++p;
        if (*p >= '0' && *p <= '9') {
            U16 ms = 0;
            while (*p >= '0' && *p <= '9') ms = static_cast<U16>(ms * 10 + (*p++ - '0'));
            total_ms += ms;
            if (tone) sound(2000);
            mark('s');
            delay(ms);
            mark('e');
            if (tone) nosound();
        } else {
            while (*p != ' ' && *p != '\0') ++p;
        }
    }

    if (irq) {
        outpb(PIC_SLAVE_MASK, slave);
        outpb(PIC_MASTER_MASK, master);
        setvect(LINE11_VECTOR, old);
    }
    const U32 ticks = bios_ticks() - ticks_before;
    // A tick is 54.925 ms: the ticks the waits add up to, the first one
    // perhaps coming at once.
    const bool long_enough = (ticks + 1) * 54925 >= total_ms * 1000;
    printf("\ntimer2=%s interrupts=%u ticks=%lu length=%s\n", dos_timer2_missing() ? "missing" : "ok", interrupts,
           static_cast<unsigned long>(ticks), long_enough ? "ok" : "short");
    return 0;
}
