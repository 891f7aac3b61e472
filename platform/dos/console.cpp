// DOS backend: console output.  con_printf formats into a small buffer and
// hands it to DOS (int 21h, write to a handle) a buffer at a time.
#include "../operations.h"
#include "dos.h"

namespace {

U16 lost;  // console_lost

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
    // Redirected to a file, a full disk writes fewer bytes than asked
    // (carry clear); a failed write sets the carry.
    if ((regs.eflags & X86_EFLAGS_CF) || regs.ax != c.length) lost = 1;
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

U16 console_lost(void) { return lost; }
