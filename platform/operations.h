// Platform operations: everything the product takes from the PC, its BIOS
// and DOS.  The library layers (PCI/, driver/) include this header; the
// programs include platform.h, which adds the console's printf name.  One header for every target; the backend behind it is chosen at
// build time:
//   TARGET_DOS  real-mode DOS (platform/dos), ports and BIOS reached directly;
//   otherwise   the host backend (platform/host), which hands every access to
//               a pluggable machine: a unit test's scripted machine, the
//               simulated bench, or real hardware.
#ifndef PLATFORM_OPERATIONS_H
#define PLATFORM_OPERATIONS_H

#include "types.h"

// ---------------------------------------------------------------------------
// Register set of a BIOS software interrupt.  All 32-bit registers travel in
// and out, with the flags, so that a caller sees exactly what the BIOS left.
// The layout mirrors what pushal leaves on the stack, which keeps the
// real-mode call simple.
struct biosregs {
    union {
        struct {
            U32 edi, esi, ebp, _esp, ebx, edx, ecx, eax;
            U32 _fsgs, _dses;
            U32 eflags;
        };
        struct {
            U16 di, hdi, si, hsi, bp, hbp, _sp, _hsp;
            U16 bx, hbx, dx, hdx, cx, hcx, ax, hax;
            U16 gs, fs, es, ds;
            U16 flags, hflags;
        };
        struct {
            U8 dil, dih, edi2, edi3, sil, sih, esi2, esi3;
            U8 bpl, bph, ebp2, ebp3, _spl, _sph, _esp2, _esp3;
            U8 bl, bh, ebx2, ebx3, dl, dh, edx2, edx3;
            U8 cl, ch, ecx2, ecx3, al, ah, eax2, eax3;
        };
    };
};
static_assert(sizeof(biosregs) == 44, "biosregs layout");

constexpr U32 X86_EFLAGS_CF = 0x0001;  // carry: the BIOS's failure flag
constexpr U32 X86_EFLAGS_IF = 0x0200;  // interrupt enable

// A register set with every register zero (and, on DOS, DS and ES set to
// the program's own segment).
void initregs(biosregs *regs);

// Issue software interrupt int_no with *in loaded, and store every register
// and the flags as the interrupt returned them in *out.  in and out may be
// the same record.
void intcall(U8 int_no, const biosregs *in, biosregs *out);

// ---------------------------------------------------------------------------
// A buffer address for the string port transfers.  In real mode it is a full
// segment:offset pair, so the buffer may lie outside the program's segment;
// on the host it is a plain pointer.
#if defined(TARGET_DOS)
struct far_ptr {
    U16 offset;
    U16 segment;
};
far_ptr make_far_ptr(void *near_ptr);   // offset in the program's segment
inline far_ptr make_far_ptr(U16 segment, U16 offset) { return far_ptr{offset, segment}; }
#else
typedef void *far_ptr;
inline far_ptr make_far_ptr(void *p) { return p; }
#endif

// ---------------------------------------------------------------------------
// I/O ports.  8- and 16-bit accesses are the platform's own operations; the
// 32-bit and string forms are the primitives under the wide and string port
// I/O of the PCI services.
#if defined(TARGET_DOS)
inline U8 inpb(U16 port)
{
    U8 v;
    asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"(port));
    return v;
}
inline U16 inpw(U16 port)
{
    U16 v;
    asm volatile("inw %w1, %w0" : "=a"(v) : "Nd"(port));
    return v;
}
inline U32 io_in32(U16 port)
{
    U32 v;
    asm volatile("inl %w1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
// The writes clobber "memory": a port write can start something that reads
// or writes the program's memory behind the compiler's back, above all an
// interrupt (the card's interrupt enable, an 8259A mask, an end of
// interrupt) whose handler reads what the main line stored before the write
// and stores what the main line reads after it (the interrupt test's count,
// counter samples and position).  So every store before
// the write is done by then, and nothing after it is read early.  The reads
// have no clobber: nothing here answers a port read by touching memory, so
// the compiler may keep values in registers across them (the EEPROM's
// bit loop, the timer's polls).
inline void outpb(U16 port, U8 v) { asm volatile("outb %b0, %w1" : : "a"(v), "Nd"(port) : "memory"); }
inline void outpw(U16 port, U16 v) { asm volatile("outw %w0, %w1" : : "a"(v), "Nd"(port) : "memory"); }
inline void io_out32(U16 port, U32 v) { asm volatile("outl %0, %w1" : : "a"(v), "Nd"(port) : "memory"); }
inline void disable_interrupts(void) { asm volatile("cli" : : : "memory"); }
inline void enable_interrupts(void) { asm volatile("sti" : : : "memory"); }
#else
U8 inpb(U16 port);
U16 inpw(U16 port);
U32 io_in32(U16 port);
void outpb(U16 port, U8 value);
void outpw(U16 port, U16 value);
void io_out32(U16 port, U32 value);
void disable_interrupts(void);
void enable_interrupts(void);
#endif

// count elements of 1, 2 or 4 bytes between one port and consecutive
// ascending addresses of buf; a count of 0 moves nothing.
void io_ins8(U16 port, far_ptr buf, U16 count);
void io_ins16(U16 port, far_ptr buf, U16 count);
void io_ins32(U16 port, far_ptr buf, U16 count);
void io_outs8(U16 port, far_ptr buf, U16 count);
void io_outs16(U16 port, far_ptr buf, U16 count);
void io_outs32(U16 port, far_ptr buf, U16 count);

// ---------------------------------------------------------------------------
// Interrupt vectors.  A handler is entered by a hardware interrupt with
// interrupts disabled and ends with an interrupt return.
//
//   INTERRUPT_HANDLER(isr) { ... }      defines the handler's body
//   setvect(n, INTERRUPT_VECTOR(isr));  installs it
//
// In real mode the macro adds an entry stub that saves every register, moves
// to a stack of the program's own, calls the body and returns with iret.
#if defined(TARGET_DOS)
typedef U32 interrupt_handler;  // segment in the high word, offset in the low
#include "dos/isr.h"
#else
typedef void (*interrupt_handler)(void);
#define INTERRUPT_HANDLER(name) extern "C" void name(void)
#define INTERRUPT_VECTOR(name) (&name)
#endif

interrupt_handler getvect(U8 vector);
void setvect(U8 vector, interrupt_handler handler);

// Ctrl-C and Ctrl-Break: installs, for the rest of the run, a handler of
// the break vector (int 23h) that ignores the break, so that DOS goes on
// with the call that found it instead of ending the program there.  DOS
// puts the vector back from the program segment prefix when the program
// ends, so it is never restored by hand.
constexpr U8 BREAK_VECTOR = 0x23;
void ignore_break(void);

// Ctrl-C and Ctrl-Break, caught: catch_break installs, for the rest of the
// run, a handler of the break vector that only records the break and lets
// DOS go on; break_caught asks DOS to look for a break now (int 21h AH=0Bh,
// check input status, which looks for Ctrl-C whatever BREAK is set to) and
// returns 1 when a break was recorded since the last call (the record is
// cleared), 0 otherwise.  A program that must not be ended in the middle of
// something calls it where it can stop cleanly.
void catch_break(void);
U16 break_caught(void);

// ---------------------------------------------------------------------------
// The command line after the program's name, NUL-terminated, as the user
// typed it (leading blanks included).  The production test ignores it; the
// EEPROM utility takes its requests from it.
const char *program_arguments(void);

// ---------------------------------------------------------------------------
// Files, through DOS handles (int 21h 3Ch-40h on DOS; on the host, one
// directory that the runner names).  Each returns FILE_DONE or a DOS error
// code (file_names.h, file_error_text() says it in words).  A name that
// dos_name_allowed() refuses gets FILE_ACCESS_DENIED without reaching DOS.
// file_create makes a new file or empties an old one, open for writing;
// file_open opens one for reading; file_read stores the bytes it got
// (0 at the end of the file); a write that DOS carries out short is
// FILE_DISK_FULL; file_delete removes a file that is not open (int 21h
// 41h).
#include "file_names.h"
U16 file_create(const char *name, U16 *handle);
U16 file_open(const char *name, U16 *handle);
U16 file_read(U16 handle, void *buffer, U16 count, U16 *got);
U16 file_write(U16 handle, const void *buffer, U16 count);
U16 file_close(U16 handle);
U16 file_delete(const char *name);

// ---------------------------------------------------------------------------
// Time, speaker, keyboard, console.
void delay(U16 milliseconds);   // at least that long; interrupts stay enabled
void sound(U16 frequency_hz);   // the speaker sounds until nosound()
void nosound(void);
I16 bioskey(I16 command);       // 1: nonzero when a key is waiting (it stays waiting)
I16 getch(void);                // waits for a key, removes it, no echo

// Console output.  Supports %d, %u, %X, %x, %s, %c with widths and zero fill;
// '\n' is a new line on the console.  The programs call it as printf
// (platform.h).
I16 con_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// 1 once console text has been lost since the start: standard output took
// fewer characters than it was given, or refused them (a report redirected
// to a full disk: DOS's write to a handle comes back short); 0 otherwise.
// A program whose report is its result ends as no success when it is 1.
U16 console_lost(void);

#endif
