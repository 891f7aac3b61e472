// DOS backend of the platform operations: the program's own small runtime.
// Console output goes through DOS, the keyboard and the wait through the
// BIOS, the speaker and the string port transfers straight to the hardware.
// The 8-, 16- and 32-bit port accesses and the interrupt flag are inline in
// platform.h; intcall is in bioscall.S and the interrupt entry in
// isr_entry.S.
//
// Tiny model: CS = DS = ES = SS, and a near pointer is an offset in that
// segment.
#include "../platform.h"

namespace {

constexpr U8 DOS_INT = 0x21;
constexpr U8 DOS_SET_VECTOR = 0x25;    // AL = vector, DS:DX = handler
constexpr U8 DOS_GET_VECTOR = 0x35;    // AL = vector -> ES:BX
constexpr U8 DOS_WRITE_HANDLE = 0x40;  // BX = handle, CX = length, DS:DX = text
constexpr U16 STDOUT_HANDLE = 1;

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

U16 near_offset(const void *p)
{
    return static_cast<U16>(reinterpret_cast<__UINTPTR_TYPE__>(p));
}

// --- console ---------------------------------------------------------------

// Text is collected and handed to DOS a buffer at a time, on standard
// output so that the report can be redirected to a file.
struct Console {
    char text[128];
    U16 length;
    I16 written;  // characters of the formatted text, '\n' counted once
};

void flush(Console &c)
{
    if (c.length == 0) return;
    biosregs regs;
    initregs(&regs);
    regs.ah = DOS_WRITE_HANDLE;
    regs.bx = STDOUT_HANDLE;
    regs.cx = c.length;
    regs.dx = near_offset(c.text);
    intcall(DOS_INT, &regs, &regs);
    c.length = 0;
}

void put_raw(Console &c, char ch)
{
    if (c.length == sizeof c.text) flush(c);
    c.text[c.length++] = ch;
}

// A new line on DOS is CR LF.
void put(Console &c, char ch)
{
    if (ch == '\n') put_raw(c, '\r');
    put_raw(c, ch);
    c.written = static_cast<I16>(c.written + 1);
}

void repeat(Console &c, char ch, I32 n)
{
    for (; n > 0; --n) put(c, ch);
}

struct Conversion {
    bool left;       // '-'
    bool zero_fill;  // '0'
    I32 width;
};

// One field: sign (or nothing), then the body, padded to the width.  Zeros
// go between the sign and the digits; spaces go before the sign, or after
// the body when left-justified.
void field(Console &c, const Conversion &conv, const char *sign, const char *body, I32 body_length)
{
    I32 sign_length = sign[0] != '\0' ? 1 : 0;
    I32 pad = conv.width - sign_length - body_length;
    if (!conv.left && !conv.zero_fill) repeat(c, ' ', pad);
    if (sign_length) put(c, sign[0]);
    if (!conv.left && conv.zero_fill) repeat(c, '0', pad);
    for (I32 i = 0; i < body_length; ++i) put(c, body[i]);
    if (conv.left) repeat(c, ' ', pad);
}

void number(Console &c, const Conversion &conv, U32 magnitude, bool negative, U16 base, bool upper)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char text[10];  // 32 bits in decimal
    I32 n = 0;
    char *end = text + sizeof text;
    do {
        *--end = digits[magnitude % base];
        magnitude /= base;
        ++n;
    } while (magnitude != 0);
    field(c, conv, negative ? "-" : "", end, n);
}

}  // namespace

// Formats: %d %i %u %x %X %c %s %%, with the flags '-' and '0', a width, and
// the length modifiers 'h' (the value is taken as 16 bits) and 'l' (no
// effect: int and long are both 32 bits here).  Values arrive as int under
// the usual promotions.
I16 con_printf(const char *format, ...)
{
    Console c;
    c.length = 0;
    c.written = 0;
    __builtin_va_list args;
    __builtin_va_start(args, format);

    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            put(c, *p);
            continue;
        }
        const char *start = p++;
        Conversion conv{false, false, 0};
        for (;; ++p) {
            if (*p == '-') conv.left = true;
            else if (*p == '0') conv.zero_fill = true;
            else break;
        }
        while (*p >= '0' && *p <= '9') conv.width = conv.width * 10 + (*p++ - '0');
        bool half = false;
        for (;; ++p) {
            if (*p == 'h') half = true;
            else if (*p != 'l') break;
        }
        switch (*p) {
        case 'd':
        case 'i': {
            I32 v = __builtin_va_arg(args, int);
            if (half) v = static_cast<I16>(v);
            U32 magnitude = v < 0 ? 0u - static_cast<U32>(v) : static_cast<U32>(v);
            number(c, conv, magnitude, v < 0, 10, false);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            U32 v = __builtin_va_arg(args, unsigned);
            if (half) v = static_cast<U16>(v);
            number(c, conv, v, false, *p == 'u' ? 10 : 16, *p == 'X');
            break;
        }
        case 'c': {
            char ch = static_cast<char>(__builtin_va_arg(args, int));
            conv.zero_fill = false;
            field(c, conv, "", &ch, 1);
            break;
        }
        case 's': {
            const char *s = __builtin_va_arg(args, const char *);
            if (s == nullptr) s = "(null)";
            I32 n = 0;
            while (s[n] != '\0') ++n;
            conv.zero_fill = false;
            field(c, conv, "", s, n);
            break;
        }
        case '%':
            put(c, '%');
            break;
        default:
            // Not a conversion this runtime knows: the text goes out as it is.
            for (const char *q = start; q <= p && *q != '\0'; ++q) put(c, *q);
            if (*p == '\0') --p;
            break;
        }
    }
    __builtin_va_end(args);
    flush(c);
    return c.written;
}

// --- registers, vectors ---------------------------------------------------

void initregs(biosregs *regs)
{
    __builtin_memset(regs, 0, sizeof *regs);
    regs->ds = data_segment();
    regs->es = data_segment();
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

void ignore_break(void) { setvect(BREAK_VECTOR, dos_far_code_pointer(dos_break_ignore)); }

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

// --- time --------------------------------------------------------------------

namespace {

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

}  // namespace

// The wait is the BIOS wait service (int 15h, AH = 86h, CX:DX microseconds)
// rather than a count of the timer chip, for these reasons:
//  - accuracy: an AT-class BIOS counts the wait with the real-time clock's
//    periodic interrupt, 1024 Hz from its own 32.768 kHz crystal, so a
//    1000 ms wait ends within about one period (1 ms, 0.1%) of the time
//    asked, well inside the 1% that the interrupt test can bear.
//  - interrupts: the BIOS waits with interrupts enabled, so the card's
//    interrupts are served throughout, and the main line is not busy
//    reading ports meanwhile.
//  - the timer chip's channel 0 belongs to the BIOS's 18.2 Hz tick: in
//    mode 3 its count runs down twice per period, so an elapsed time read
//    from it needs the 8254's read-back command and polls at least every
//    27 ms, and the control port is shared with the speaker channel.
//  - it works the same on DOSBox (which implements the service) and in the
//    emulator harness (which serves it as a halt loop that lets interrupts
//    in and advances virtual time).
// The RTC's first period can end at once, so a wait may come up to one
// period (977 us) short of the periods counted.  The BIOS counts 976 us for
// each 976.5625 us period and ends the wait once the count runs out, which
// makes up for that in a long wait (1000 ms and 500 ms end no earlier than
// asked); a short one (1 ms, 10 ms) could end up to 2% early, so waits
// under WAIT_PAD_BELOW_MS get one period more.  A BIOS that refuses the
// service (carry set: not supported, or a wait already active) gets the
// BIOS tick count instead: never early either, but in steps of 55 ms.
void delay(U16 milliseconds)
{
    constexpr U32 RTC_PERIOD_US = 977;
    constexpr U16 WAIT_PAD_BELOW_MS = 100;
    if (milliseconds == 0) return;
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
}

void nosound(void)
{
    outpb(SPEAKER_PORT, static_cast<U8>(inpb(SPEAKER_PORT) & ~SPEAKER_ON));
}

// --- command line -------------------------------------------------------------

namespace {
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
}  // namespace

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

namespace {
U8 pending_scan_code;  // the second half of an extended key for getch
}

// 0: wait for a key and return it (scan code : ASCII); 1: the waiting key,
// left waiting, or 0 when there is none; 2: the shift state.
I16 bioskey(I16 command)
{
    biosregs regs;
    initregs(&regs);
    switch (command) {
    case 0:
        regs.ah = KEYBOARD_READ;
        intcall(BIOS_KEYBOARD_INT, &regs, &regs);
        return static_cast<I16>(regs.ax);
    case 1:
        regs.ah = KEYBOARD_PEEK;
        intcall(BIOS_KEYBOARD_INT, &regs, &regs);
        if (regs.eflags & X86_EFLAGS_ZF) return 0;
        return regs.ax != 0 ? static_cast<I16>(regs.ax) : -1;  // Ctrl-Break reads as 0
    case 2:
        regs.ah = KEYBOARD_SHIFT_STATE;
        intcall(BIOS_KEYBOARD_INT, &regs, &regs);
        return regs.al;
    default:
        return 0;
    }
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

// --- what the compiler may call ---------------------------------------------------
// g++ emits calls to these four even in freestanding code, for structure
// copies and clears.  Written with string instructions (direction flag
// clear), so that the compiler cannot turn them back into calls to
// themselves.

extern "C" void *memset(void *dest, int value, __SIZE_TYPE__ n)
{
    void *d = dest;
    asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(value) : "memory");
    return dest;
}

extern "C" void *memcpy(void *dest, const void *src, __SIZE_TYPE__ n)
{
    void *d = dest;
    asm volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
    return dest;
}

extern "C" void *memmove(void *dest, const void *src, __SIZE_TYPE__ n)
{
    if (dest <= src || static_cast<const char *>(src) + n <= dest) return memcpy(dest, src, n);
    // Overlapping with the destination above: copy from the end down.
    char *d = static_cast<char *>(dest) + n - 1;
    const char *s = static_cast<const char *>(src) + n - 1;
    asm volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
    return dest;
}

extern "C" int memcmp(const void *a, const void *b, __SIZE_TYPE__ n)
{
    const unsigned char *p = static_cast<const unsigned char *>(a);
    const unsigned char *q = static_cast<const unsigned char *>(b);
    for (__SIZE_TYPE__ i = 0; i < n; ++i)
        if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
    return 0;
}
