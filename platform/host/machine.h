// The host backend's one seam: every platform operation of the product is
// handed to the machine plugged in at start-up.  A unit test plugs in a
// scripted machine, the runner plugs in the simulated bench, and a hardware
// backend can plug in real ports.  Host-only (C++20).
#ifndef PLATFORM_HOST_MACHINE_H
#define PLATFORM_HOST_MACHINE_H

#include <cstddef>
#include <string_view>

#include "../operations.h"

namespace host {

class Machine {
public:
    virtual ~Machine() = default;

    // I/O ports, one access each: width is the access's bits (8, 16 or
    // 32), a read's value in its low bits, a write's value already cut to
    // them.  A machine serves every width in these two.
    virtual U32 port_read(U16 port, unsigned width) = 0;
    virtual void port_write(U16 port, unsigned width, U32 value) = 0;

    // The same by width, for callers.
    U8 in8(U16 port) { return static_cast<U8>(port_read(port, 8)); }
    U16 in16(U16 port) { return static_cast<U16>(port_read(port, 16)); }
    U32 in32(U16 port) { return port_read(port, 32); }
    void out8(U16 port, U8 value) { port_write(port, 8, value); }
    void out16(U16 port, U16 value) { port_write(port, 16, value); }
    void out32(U16 port, U32 value) { port_write(port, 32, value); }

    // A software interrupt (the PCI BIOS is int 1Ah): out receives every
    // register and the flags as the service leaves them.
    virtual void intcall(U8 int_no, const biosregs &in, biosregs &out) = 0;

    // The real-mode vector table and the processor's interrupt flag.
    virtual interrupt_handler get_vector(U8 vector) = 0;
    virtual void set_vector(U8 vector, interrupt_handler handler) = 0;
    virtual void set_interrupt_flag(bool enabled) = 0;

    virtual void delay_ms(U16 milliseconds) = 0;
    virtual void sound(U16 frequency_hz) = 0;
    virtual void nosound() = 0;
    virtual bool key_waiting() = 0;
    virtual I16 read_key() = 0;   // waits for a key and removes it
    virtual void console_write(std::string_view text) = 0;
    // Whether console text has been lost where the machine puts it
    // (standard output full or closed), what it still holds flushed first.
    // A machine whose console cannot fail keeps this one.
    virtual bool console_lost() { return false; }
    // DOS's check of input status (int 21h AH=0Bh) as a place where DOS
    // looks for a break: a break pending is served here as at console
    // output (the program's int 23h handler runs).  A machine on which no
    // break can come (no keyboard of its own) keeps this one.
    virtual void check_break() {}
};

// Plugs a machine in (nullptr unplugs).  Every platform operation made with
// no machine plugged in is a programming error and aborts with a message.
void use_machine(Machine *machine);
Machine *current_machine();

// What program_arguments() returns (empty until set).
void set_program_arguments(std::string_view text);

}  // namespace host

#endif
