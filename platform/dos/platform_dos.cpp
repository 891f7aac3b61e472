// DOS backend of the platform operations: the program's own small runtime.
// The keyboard goes through the BIOS, files and vectors through DOS, the
// wait (timer channel 2, the BIOS wait as its fallback), the speaker and the
// string port transfers straight to the hardware.  Console output is in
// console.cpp, the C library functions the compiler calls in libc.cpp.
// The 8-, 16- and 32-bit port accesses and the interrupt flag are inline in
// operations.h; intcall is in bioscall.S and the interrupt entry in
// isr_entry.S.
//
// Tiny model: CS = DS = ES = SS, and a near pointer is an offset in that
// segment.
#include "../operations.h"
#include "biosregs_layout.h"
#include "dos.h"
#include "timer.h"

// intcall (bioscall.S) addresses the register set by these offsets.
static_assert(__builtin_offsetof(biosregs, edi) == BIOSREGS_EDI, "biosregs: edi");
static_assert(__builtin_offsetof(biosregs, esi) == BIOSREGS_ESI, "biosregs: esi");
static_assert(__builtin_offsetof(biosregs, ebp) == BIOSREGS_EBP, "biosregs: ebp");
static_assert(__builtin_offsetof(biosregs, _esp) == BIOSREGS_ESP, "biosregs: esp");
static_assert(__builtin_offsetof(biosregs, ebx) == BIOSREGS_EBX, "biosregs: ebx");
static_assert(__builtin_offsetof(biosregs, edx) == BIOSREGS_EDX, "biosregs: edx");
static_assert(__builtin_offsetof(biosregs, ecx) == BIOSREGS_ECX, "biosregs: ecx");
static_assert(__builtin_offsetof(biosregs, eax) == BIOSREGS_EAX, "biosregs: eax");
static_assert(__builtin_offsetof(biosregs, gs) == BIOSREGS_GS, "biosregs: gs");
static_assert(__builtin_offsetof(biosregs, fs) == BIOSREGS_FS, "biosregs: fs");
static_assert(__builtin_offsetof(biosregs, es) == BIOSREGS_ES, "biosregs: es");
static_assert(__builtin_offsetof(biosregs, ds) == BIOSREGS_DS, "biosregs: ds");
static_assert(__builtin_offsetof(biosregs, eflags) == BIOSREGS_EFLAGS, "biosregs: eflags");
static_assert(sizeof(biosregs) == BIOSREGS_SIZE, "biosregs: size");

namespace {

constexpr U8 DOS_SET_VECTOR = 0x25;    // AL = vector, DS:DX = handler
constexpr U8 DOS_GET_VECTOR = 0x35;    // AL = vector -> ES:BX
constexpr U8 DOS_INPUT_STATUS = 0x0B;  // -> AL = FFh a character waiting; looks for Ctrl-C

constexpr U8 BIOS_SYSTEM_INT = 0x15;
constexpr U8 BIOS_WAIT = 0x86;  // CX:DX = microseconds; carry set when refused

constexpr U8 BIOS_KEYBOARD_INT = 0x16;
constexpr U8 KEYBOARD_READ = 0x00;         // -> AX = scan code : ASCII
constexpr U8 KEYBOARD_PEEK = 0x01;         // ZF clear when a key waits, AX = the key
constexpr U8 KEYBOARD_SHIFT_STATE = 0x02;  // -> AL
constexpr U32 X86_EFLAGS_ZF = 0x0040;

// The BIOS data area's timer tick count, 18.2 ticks a second (the timer's
// 1193182 Hz divided by 65536), advanced by the timer interrupt.
constexpr U16 BIOS_DATA_SEGMENT = 0x0040;
constexpr U16 BIOS_TICK_COUNT = 0x006C;
constexpr U16 MS_PER_TICK_FLOOR = 54;  // a tick is 54.9 ms

// The timer's channel 2 drives the speaker; port 61h gates it (bit 0) and
// connects it to the speaker (bit 1).
constexpr U16 PIT_CHANNEL2 = 0x42;
constexpr U16 PIT_CONTROL = 0x43;
constexpr U8 PIT_CHANNEL2_SQUARE_WAVE = 0xB6;  // channel 2, low then high byte, mode 3, binary
constexpr U32 PIT_CLOCK_HZ = 1193182;
constexpr U16 SPEAKER_PORT = 0x61;
constexpr U8 SPEAKER_ON = 0x03;

U16 data_segment(void)
{
    U16 segment;
    asm volatile("movw %%ds, %0" : "=rm"(segment));
    return segment;
}

// Time.
//
// The wait counts the timer chip's channel 2, the speaker's channel, which
// this program owns anyway for the failure tone.  Why this channel, and why
// not the BIOS's wait:
//  - the BIOS wait service (int 15h, AH = 86h) counts periods of the
//    real-time clock's interrupt, 976.56 us each, and a BIOS is free to pad
//    the wait (real ones round up and add a period; a 1 ms wait was measured
//    at about 3 ms on a PC BIOS).  The program makes about 2400 waits of
//    1 ms, so that padding more than doubled the run, and without the
//    padding a short wait can end up to a period early.
//  - channel 0 is the BIOS's 18.2 Hz tick: reprogramming it would upset the
//    time of day and whatever hangs off IRQ 0, and reading it means latching
//    a count that the BIOS may reload under us.
//  - channel 2 counts the 1193182 Hz clock (838 ns) on its own and shows its
//    output, OUT2, on port 61h bit 5, so a wait needs no interrupt and
//    leaves the interrupt flag alone: the card's interrupts are served
//    throughout (the interrupt test's 1000 ms wait is one of these waits).
// With the speaker's data bit (61h bit 1) off and the gate (bit 0) on, a
// wait is a chain of mode 0 one-shots of at most 65535 ticks: the control
// word sets OUT2 low, the count is loaded at the next clock edge and OUT2
// rises when it has run out, N ticks after the count was written at the
// earliest.  The ticks of the whole wait are rounded up once, so a long
// wait does not gather a rounding per one-shot.  In mode 0 OUT2 stays high
// once it has risen, so an interrupt handler running while it rises only
// makes the wait longer; no wait ends early.
//
// While the tone sounds (sound() has programmed the channel as a square
// wave of a known count and switched the speaker on), the channel is not
// reprogrammed: the wait counts the tone's own half periods, change by
// change of OUT2, from the first change on (which ends a part of one).  A
// missed change (a half period spent in an interrupt handler) again only
// makes the wait longer.
//
// Only ports 42h, 43h and 61h are touched.  The gate is left on after a
// wait, with the speaker's data bit off: silent, and the next wait need not
// read or write port 61h again until sound() or nosound() has written it
// (another program that turned the gate off meanwhile would hold the count:
// the wait falls back, below).  Bits 2 and 3 of port 61h (the parity and
// channel check enables) are written back as read.  Every 1 ms wait costs
// three port accesses and about a tick more than asked.
//
// A channel whose output does not move (OUT2 high right after the first
// mode 0 count is written, a bit 5 that changes at every read, or no change
// within 16 reads of port 61h per tick the change is due in, and 4096 more)
// is taken as missing: that wait and every later one fall back to the BIOS
// wait (int 15h, AH = 86h, then the BIOS tick count, below).  A wait that
// falls back waits its whole time again, so it is only longer, and the
// fallback ends, so no wait hangs.

constexpr U8 PIT_CHANNEL2_ONE_SHOT = 0xB0;  // channel 2, low then high byte, mode 0, binary
constexpr U8 SPEAKER_GATE = 0x01;           // port 61h: channel 2's gate
constexpr U8 SPEAKER_DATA = 0x02;           //           the speaker follows OUT2
constexpr U8 SPEAKER_CHECKS = 0x0C;         //           parity and channel check enables
constexpr U8 SPEAKER_OUT2 = 0x20;           //           channel 2's output
constexpr U16 ONE_SHOT_MAX_TICKS = 0xFFFF;
// 1193182 ticks a second: 1193.182 a millisecond.
constexpr U32 TICKS_PER_MS = 1193;
constexpr U32 TICK_THOUSANDTHS_PER_MS = 182;
// A change of OUT2 is given up on after this many reads of port 61h per
// tick it is due in, and a few thousand more: a read every 52 ns, faster
// than any PC reads port 61h.
constexpr U32 OUT2_READS_PER_TICK = 16;
constexpr U32 OUT2_EXTRA_READS = 4096;

U16 tone_count;      // the square wave's count while the tone sounds, 0 otherwise
bool speaker_quiet;  // port 61h set for a wait by this program: gate on, data off
bool out2_steady;    // bit 5 of port 61h was seen to hold from read to read
bool out2_checked;   // and to read low after the first mode 0 count
bool timer2_missing;


// Reads port 61h until OUT2 reads `level` (0 or SPEAKER_OUT2), due within
// `ticks` ticks; false when it has not after the reads that many ticks can
// take.  The read is masked at once ("in al; and al, 20h"), so the value's
// other bits go nowhere: an emulator that sees the same instruction read
// the same masked value may move its time on to the channel's next change.
bool wait_out2(U8 level, U32 ticks)
{
    U32 reads = ticks * OUT2_READS_PER_TICK + OUT2_EXTRA_READS;
    asm volatile("1:\n\t"
                 "inb %[port], %%al\n\t"
                 "andb %[out2], %%al\n\t"
                 "cmpb %[level], %%al\n\t"
                 "je 2f\n\t"
                 "decl %[reads]\n\t"
                 "jnz 1b\n"
                 "2:"
                 : [reads] "+r"(reads)
                 : [port] "N"(SPEAKER_PORT), [out2] "i"(SPEAKER_OUT2), [level] "q"(level)
                 : "eax", "cc");
    return reads != 0;
}

// Whether bit 5 of port 61h holds from one read to the next, as OUT2 does
// (it changes at most every half period of the channel, here a tone's
// 250 us or a one-shot's end): of eight reads in a row, a few microseconds,
// at most one may see it change.  Some emulators (DOSBox 0.74) toggle bits
// 4 and 5 at every read of port 61h instead, which would end every wait at
// once.  The reads are tested rather than masked at once, so that an
// emulator that fast-forwards masked polls does not stretch the gaps
// between them.
bool bit5_holds(void)
{
    U32 changes = 0, reads = 7;
    asm volatile("inb %[port], %%al\n\t"
                 "movb %%al, %%ah\n"
                 "1:\n\t"
                 "inb %[port], %%al\n\t"
                 "xorb %%al, %%ah\n\t"
                 "testb %[out2], %%ah\n\t"
                 "jz 2f\n\t"
                 "incl %[changes]\n"
                 "2:\n\t"
                 "movb %%al, %%ah\n\t"
                 "decl %[reads]\n\t"
                 "jnz 1b"
                 : [changes] "+r"(changes), [reads] "+r"(reads)
                 : [port] "N"(SPEAKER_PORT), [out2] "i"(SPEAKER_OUT2)
                 : "eax", "cc");
    return changes <= 1;
}

// One mode 0 count of `ticks` (1 to 65535).
bool one_shot(U16 ticks)
{
    outpb(PIT_CONTROL, PIT_CHANNEL2_ONE_SHOT);
    outpb(PIT_CHANNEL2, static_cast<U8>(ticks));
    outpb(PIT_CHANNEL2, static_cast<U8>(ticks >> 8));
    if (!out2_checked) {
        // An output stuck high would end every wait at once: look once, on
        // the first one-shot of the run (at least a millisecond: a read
        // comes long before its end).  OUT2 is low from the control word
        // until the count has run out.
        if (inpb(SPEAKER_PORT) & SPEAKER_OUT2) return false;
        out2_checked = true;
    }
    return wait_out2(SPEAKER_OUT2, ticks + 1u);
}

// `ticks` ticks of the clock on channel 2; false when the channel does not
// count.
bool timer2_wait(U32 ticks)
{
    if (!out2_steady) {
        if (!bit5_holds()) return false;
        out2_steady = true;
    }
    if (tone_count != 0) {
        // Half periods: the first change of OUT2 ends a part of one, and
        // each change after it a whole one, the shorter (count / 2 ticks)
        // at the least, whichever half it was.
        const U32 whole = ticks / tone_count, rest = ticks % tone_count;
        U32 changes = 2 * whole + (rest == 0 ? 0 : rest <= tone_count / 2u ? 1 : 2);
        const U32 half = tone_count / 2u + 1u;  // the longer half, in ticks
        U8 level = static_cast<U8>((inpb(SPEAKER_PORT) & SPEAKER_OUT2) ^ SPEAKER_OUT2);
        if (!wait_out2(level, half)) return false;
        for (; changes > 0; --changes) {
            level ^= SPEAKER_OUT2;
            if (!wait_out2(level, half)) return false;
        }
        return true;
    }
    if (!speaker_quiet) {
        const U8 port61 = inpb(SPEAKER_PORT);
        const U8 quiet = static_cast<U8>((port61 & SPEAKER_CHECKS) | SPEAKER_GATE);
        if ((port61 & (SPEAKER_CHECKS | SPEAKER_DATA | SPEAKER_GATE)) != quiet) outpb(SPEAKER_PORT, quiet);
        speaker_quiet = true;
    }
    while (ticks > 0) {
        const U16 n = ticks > ONE_SHOT_MAX_TICKS ? ONE_SHOT_MAX_TICKS : static_cast<U16>(ticks);
        if (!one_shot(n)) return false;
        ticks -= n;
    }
    return true;
}

// The tick count of the BIOS data area, read in one instruction.
U32 bios_ticks(void)
{
    U32 ticks;
    asm volatile("pushw %%fs\n\t"
                 "movw %w[segment], %%fs\n\t"
                 "movl %%fs:%c[offset], %[ticks]\n\t"
                 "popw %%fs"
                 : [ticks] "=r"(ticks)
                 : [segment] "r"(BIOS_DATA_SEGMENT), [offset] "i"(BIOS_TICK_COUNT));
    return ticks;
}

U32 save_flags(void)
{
    U32 flags;
    asm volatile("pushfl\n\tpopl %0" : "=r"(flags));
    return flags;
}

void restore_flags(U32 flags) { asm volatile("pushl %0\n\tpopfl" : : "r"(flags) : "memory", "cc"); }

// For a BIOS that refuses the wait service: count changes of the tick
// count.  The first change may come at once, so one more than the whole
// ticks in the time is waited for; a change missed while an interrupt
// handler runs only makes the wait longer.
void wait_timer_ticks(U16 milliseconds)
{
    const U32 flags = save_flags();
    enable_interrupts();
    U32 changes = static_cast<U32>(milliseconds / MS_PER_TICK_FLOOR) + 2;
    U32 last = bios_ticks();
    while (changes > 0) {
        const U32 now = bios_ticks();
        if (now != last) {
            last = now;
            --changes;
        }
    }
    restore_flags(flags);
}

// The fallback: the BIOS wait service, counted in periods of the real-time
// clock.  Its first period can end at once, so a short wait gets one period
// more; a BIOS that refuses the service (carry set) gets the BIOS tick
// count instead: never early either, but in steps of 55 ms.
void bios_wait(U16 milliseconds)
{
    constexpr U32 RTC_PERIOD_US = 977;
    constexpr U16 WAIT_PAD_BELOW_MS = 100;
    U32 microseconds = static_cast<U32>(milliseconds) * 1000u;
    if (milliseconds < WAIT_PAD_BELOW_MS) microseconds += RTC_PERIOD_US;
    biosregs regs;
    initregs(&regs);
    regs.ah = BIOS_WAIT;
    regs.cx = static_cast<U16>(microseconds >> 16);
    regs.dx = static_cast<U16>(microseconds);
    intcall(BIOS_SYSTEM_INT, &regs, &regs);
    if (regs.eflags & X86_EFLAGS_CF) wait_timer_ticks(milliseconds);
}

// Command line.
// The program segment prefix (DS:0 in a .COM) holds the command tail: its
// length at 80h, the text from 81h, ended by a CR that the length leaves out.
constexpr U16 PSP_TAIL_LENGTH = 0x80;
constexpr U16 PSP_TAIL_TEXT = 0x81;
constexpr U16 PSP_TAIL_MAX = 127;
char arguments[PSP_TAIL_MAX + 1];

U8 psp_byte(U16 offset)
{
    U8 v;
    asm volatile("movb (%%bx), %0" : "=q"(v) : "b"(static_cast<U32>(offset)) : "memory");
    return v;
}

// Keyboard.
U8 pending_scan_code;  // the second half of an extended key for getch

// Files.
// DOS handle functions: DS:DX the ASCIIZ name or the buffer, BX the handle,
// CX the count or the attributes; carry set on failure, AX the error code.

constexpr U8 DOS_CREATE = 0x3C;  // CX = attributes -> AX = handle
constexpr U8 DOS_OPEN = 0x3D;    // AL = access mode -> AX = handle
constexpr U8 DOS_CLOSE = 0x3E;
constexpr U8 DOS_READ = 0x3F;    // -> AX = bytes read, 0 at the end
constexpr U8 DOS_DELETE = 0x41;  // DS:DX = name
constexpr U8 DOS_OPEN_READ = 0x00;
constexpr U16 DOS_DEVICE_INFO = 0x4400;  // IOCTL, BX = handle -> DX = device information
constexpr U16 DEVICE_INFO_IS_DEVICE = 0x0080;  // DX bit 7: a character device, not a file
constexpr U16 NORMAL_FILE = 0x0000;

// The error code of a call that came back with carry set, else FILE_DONE.
U16 dos_result(const biosregs &regs)
{
    if (!(regs.eflags & X86_EFLAGS_CF)) return FILE_DONE;
    return regs.ax != FILE_DONE ? regs.ax : FILE_ACCESS_DENIED;
}

U16 open_or_create(U8 function, const char *name, U16 *handle)
{
    if (!dos_name_allowed(name)) return FILE_ACCESS_DENIED;
    biosregs regs;
    initregs(&regs);
    regs.ah = function;
    regs.al = DOS_OPEN_READ;
    regs.cx = NORMAL_FILE;
    regs.dx = near_offset(name);
    intcall(DOS_INT, &regs, &regs);
    const U16 code = dos_result(regs);
    if (code != FILE_DONE) return code;
    // A name that an installed driver registers opens its device: asked
    // of DOS, and closed again.
    const U16 h = regs.ax;
    initregs(&regs);
    regs.ax = DOS_DEVICE_INFO;
    regs.bx = h;
    intcall(DOS_INT, &regs, &regs);
    if (dos_result(regs) == FILE_DONE && !(regs.dx & DEVICE_INFO_IS_DEVICE)) {
        *handle = h;
        return FILE_DONE;
    }
    initregs(&regs);
    regs.ah = DOS_CLOSE;
    regs.bx = h;
    intcall(DOS_INT, &regs, &regs);
    return FILE_IS_DEVICE;
}

}  // namespace

// --- registers, vectors ---------------------------------------------------

void initregs(biosregs *regs)
{
    __builtin_memset(regs, 0, sizeof *regs);
    const U16 segment = data_segment();
    regs->ds = segment;
    regs->es = segment;
}

far_ptr make_far_ptr(void *near_ptr)
{
    return far_ptr{near_offset(near_ptr), data_segment()};
}

interrupt_handler getvect(U8 vector)
{
    biosregs regs;
    initregs(&regs);
    regs.ah = DOS_GET_VECTOR;
    regs.al = vector;
    intcall(DOS_INT, &regs, &regs);
    return static_cast<U32>(regs.es) << 16 | regs.bx;
}

// The break handler: DOS issues int 23h when it finds Ctrl-C or
// Ctrl-Break; an iret tells it to go on with the call it was making.
extern "C" const char dos_break_ignore[];
asm(".pushsection .text\n"
    ".code16\n"
    ".globl dos_break_ignore\n"
    "dos_break_ignore:\n"
    "    iret\n"
    ".code16gcc\n"
    ".popsection\n");

void ignore_break(void) { setvect(BREAK_VECTOR, dos_isr_vector(dos_break_ignore)); }

// The break handler that records the break: DOS issues int 23h from inside
// one of its calls, with the program's segment still in CS (a .COM's one
// segment), so the flag is set through CS; then DOS goes on with the call.
extern "C" volatile U8 dos_break_seen;
volatile U8 dos_break_seen = 0;
extern "C" const char dos_break_catch[];
// A section of its own, so that a program that never catches the break
// links without it.
asm(".pushsection .text.dos_break_catch,\"ax\",@progbits\n"
    ".code16\n"
    ".globl dos_break_catch\n"
    "dos_break_catch:\n"
    "    movb $1, %cs:dos_break_seen\n"
    "    iret\n"
    ".code16gcc\n"
    ".popsection\n");

void catch_break(void)
{
    dos_break_seen = 0;
    setvect(BREAK_VECTOR, dos_isr_vector(dos_break_catch));
}

U16 break_caught(void)
{
    biosregs regs;
    initregs(&regs);
    regs.ah = DOS_INPUT_STATUS;  // DOS looks for Ctrl-C in it
    intcall(DOS_INT, &regs, &regs);
    const U16 seen = dos_break_seen;
    dos_break_seen = 0;
    return seen;
}

// Direct rather than through intcall: a handler's segment may be anything,
// zero included, and DS must carry it exactly.
void setvect(U8 vector, interrupt_handler handler)
{
    const U16 segment = static_cast<U16>(handler >> 16);
    const U16 offset = static_cast<U16>(handler);
    asm volatile("pushw %%ds\n\t"
                 "movw %w[segment], %%ds\n\t"
                 "int %[dos]\n\t"
                 "popw %%ds"
                 :
                 : "a"(static_cast<U16>(DOS_SET_VECTOR << 8 | vector)), "d"(offset),
                   [segment] "r"(segment), [dos] "i"(DOS_INT)
                 : "memory", "cc");
}

// --- string port transfers ---------------------------------------------------
// One repeated string instruction each, on the buffer's own segment (ES:DI
// for the reads, DS:SI for the writes, the segment register put back
// afterwards) with 16-bit addressing, the count in CX.  The direction flag is
// clear throughout the program, so elements move to ascending addresses.

#define DOS_STRING_IN(name, insn)                                                 \
    void name(U16 port, far_ptr buf, U16 count)                                   \
    {                                                                             \
        U32 di = buf.offset;                                                      \
        U32 cx = count;                                                           \
        asm volatile("pushw %%es\n\t"                                             \
                     "movw %w[segment], %%es\n\t"                                 \
                     "rep " insn " (%%dx), %%es:(%%di)\n\t"                       \
                     "popw %%es"                                                  \
                     : "+D"(di), "+c"(cx)                                         \
                     : "d"(port), [segment] "r"(buf.segment)                      \
                     : "memory");                                                 \
    }

#define DOS_STRING_OUT(name, insn)                                                \
    void name(U16 port, far_ptr buf, U16 count)                                   \
    {                                                                             \
        U32 si = buf.offset;                                                      \
        U32 cx = count;                                                           \
        asm volatile("pushw %%ds\n\t"                                             \
                     "movw %w[segment], %%ds\n\t"                                 \
                     "rep " insn " %%ds:(%%si), (%%dx)\n\t"                       \
                     "popw %%ds"                                                  \
                     : "+S"(si), "+c"(cx)                                         \
                     : "d"(port), [segment] "r"(buf.segment)                      \
                     : "memory");                                                 \
    }

DOS_STRING_IN(io_ins8, "insb")
DOS_STRING_IN(io_ins16, "insw")
DOS_STRING_IN(io_ins32, "insl")
DOS_STRING_OUT(io_outs8, "outsb")
DOS_STRING_OUT(io_outs16, "outsw")
DOS_STRING_OUT(io_outs32, "outsl")

// --- time ------------------------------------------------------------------
// (the wait is described with its helpers above)

bool dos_timer2_missing(void) { return timer2_missing; }

void delay(U16 milliseconds)
{
    if (milliseconds == 0) return;
    const U32 ticks = milliseconds * TICKS_PER_MS + (milliseconds * TICK_THOUSANDTHS_PER_MS + 999) / 1000;
    if (!timer2_missing && timer2_wait(ticks)) return;
    timer2_missing = true;
    bios_wait(milliseconds);
}

// --- speaker -------------------------------------------------------------------

void sound(U16 frequency_hz)
{
    if (frequency_hz == 0) {
        nosound();
        return;
    }
    U32 divisor = PIT_CLOCK_HZ / frequency_hz;
    if (divisor > 0xFFFF) divisor = 0xFFFF;  // below 19 Hz: the lowest tone there is
    outpb(PIT_CONTROL, PIT_CHANNEL2_SQUARE_WAVE);
    outpb(PIT_CHANNEL2, static_cast<U8>(divisor));
    outpb(PIT_CHANNEL2, static_cast<U8>(divisor >> 8));
    outpb(SPEAKER_PORT, static_cast<U8>(inpb(SPEAKER_PORT) | SPEAKER_ON));
    tone_count = static_cast<U16>(divisor);  // a wait now counts the tone's periods
    speaker_quiet = false;
}

void nosound(void)
{
    outpb(SPEAKER_PORT, static_cast<U8>(inpb(SPEAKER_PORT) & ~SPEAKER_ON));
    tone_count = 0;
    speaker_quiet = false;
}

// --- command line -------------------------------------------------------------

const char *program_arguments(void)
{
    U16 length = psp_byte(PSP_TAIL_LENGTH);
    if (length > PSP_TAIL_MAX) length = PSP_TAIL_MAX;
    U16 n = 0;
    for (; n < length; ++n) {
        const char c = static_cast<char>(psp_byte(static_cast<U16>(PSP_TAIL_TEXT + n)));
        if (c == '\r') break;
        arguments[n] = c;
    }
    arguments[n] = '\0';
    return arguments;
}

// --- keyboard ------------------------------------------------------------------

// 0: wait for a key and return it (scan code : ASCII); 1: the waiting key,
// left waiting, or 0 when there is none; 2: the shift state.
I16 bioskey(I16 command)
{
    // Read, peek and shift state: the command is the BIOS function number.
    static_assert(KEYBOARD_READ == 0 && KEYBOARD_PEEK == 1 && KEYBOARD_SHIFT_STATE == 2,
                  "bioskey's commands are the keyboard functions");
    if (command < 0 || command > 2) return 0;
    biosregs regs;
    initregs(&regs);
    regs.ah = static_cast<U8>(command);
    intcall(BIOS_KEYBOARD_INT, &regs, &regs);
    if (command == 2) return regs.al;
    if (command == 1) {
        if (regs.eflags & X86_EFLAGS_ZF) return 0;
        return regs.ax != 0 ? static_cast<I16>(regs.ax) : -1;  // Ctrl-Break reads as 0
    }
    return static_cast<I16>(regs.ax);
}

// The character, without echo; a key without one (a function or cursor key)
// reads as 0 and its scan code comes with the next call.
I16 getch(void)
{
    if (pending_scan_code != 0) {
        const U8 scan = pending_scan_code;
        pending_scan_code = 0;
        return scan;
    }
    const U16 key = static_cast<U16>(bioskey(0));
    const U8 ascii = static_cast<U8>(key);
    if (ascii == 0x00 || ascii == 0xE0) {
        pending_scan_code = static_cast<U8>(key >> 8);
        return 0;
    }
    return ascii;
}

// --- files ---------------------------------------------------------------------

U16 file_create(const char *name, U16 *handle) { return open_or_create(DOS_CREATE, name, handle); }
U16 file_open(const char *name, U16 *handle) { return open_or_create(DOS_OPEN, name, handle); }

U16 file_read(U16 handle, void *buffer, U16 count, U16 *got)
{
    biosregs regs;
    initregs(&regs);
    regs.ah = DOS_READ;
    regs.bx = handle;
    regs.cx = count;
    regs.dx = near_offset(buffer);
    intcall(DOS_INT, &regs, &regs);
    const U16 code = dos_result(regs);
    *got = code == FILE_DONE ? regs.ax : 0;
    return code;
}

U16 file_write(U16 handle, const void *buffer, U16 count)
{
    biosregs regs;
    initregs(&regs);
    regs.ah = DOS_WRITE_HANDLE;
    regs.bx = handle;
    regs.cx = count;
    regs.dx = near_offset(buffer);
    intcall(DOS_INT, &regs, &regs);
    const U16 code = dos_result(regs);
    if (code == FILE_DONE && regs.ax < count) return FILE_DISK_FULL;  // DOS's way of saying it
    return code;
}

U16 file_close(U16 handle)
{
    biosregs regs;
    initregs(&regs);
    regs.ah = DOS_CLOSE;
    regs.bx = handle;
    intcall(DOS_INT, &regs, &regs);
    return dos_result(regs);
}

U16 file_delete(const char *name)
{
    if (!dos_name_allowed(name)) return FILE_ACCESS_DENIED;
    biosregs regs;
    initregs(&regs);
    regs.ah = DOS_DELETE;
    regs.dx = near_offset(name);
    intcall(DOS_INT, &regs, &regs);
    return dos_result(regs);
}
