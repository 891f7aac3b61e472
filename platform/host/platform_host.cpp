// Host backend of the platform operations: each one goes to the machine
// plugged in with host::use_machine().
#include "machine.h"

#include "dos_directory.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace host {
namespace {
Machine *plugged = nullptr;
std::string arguments;

Machine &m()
{
    if (plugged == nullptr) {
        std::fputs("platform: no machine plugged in\n", stderr);
        std::abort();
    }
    return *plugged;
}

// The break handler that ignore_break installs.
void host_break_ignore(void) {}

// The one that catch_break installs, and what it records.
volatile bool break_recorded = false;
void host_break_catch(void) { break_recorded = true; }
}  // namespace

void use_machine(Machine *machine) { plugged = machine; }
Machine *current_machine() { return plugged; }
void set_program_arguments(std::string_view text) { arguments = text; }

}  // namespace host

using host::m;

U8 inpb(U16 port) { return m().in8(port); }
U16 inpw(U16 port) { return m().in16(port); }
U32 io_in32(U16 port) { return m().in32(port); }
void outpb(U16 port, U8 value) { m().out8(port, value); }
void outpw(U16 port, U16 value) { m().out16(port, value); }
void io_out32(U16 port, U32 value) { m().out32(port, value); }
void disable_interrupts(void) { m().set_interrupt_flag(false); }
void enable_interrupts(void) { m().set_interrupt_flag(true); }

// The buffer is handled byte-wise so that an unaligned buffer is as good as
// an aligned one, as it is for the processor's string instructions.
void io_ins8(U16 port, far_ptr buf, U16 count)
{
    auto *p = static_cast<unsigned char *>(buf);
    for (U16 i = 0; i < count; ++i) p[i] = m().in8(port);
}
void io_ins16(U16 port, far_ptr buf, U16 count)
{
    auto *p = static_cast<unsigned char *>(buf);
    for (U16 i = 0; i < count; ++i) {
        U16 v = m().in16(port);
        std::memcpy(p + 2u * i, &v, 2);
    }
}
void io_ins32(U16 port, far_ptr buf, U16 count)
{
    auto *p = static_cast<unsigned char *>(buf);
    for (U16 i = 0; i < count; ++i) {
        U32 v = m().in32(port);
        std::memcpy(p + 4u * i, &v, 4);
    }
}
void io_outs8(U16 port, far_ptr buf, U16 count)
{
    auto *p = static_cast<const unsigned char *>(buf);
    for (U16 i = 0; i < count; ++i) m().out8(port, p[i]);
}
void io_outs16(U16 port, far_ptr buf, U16 count)
{
    auto *p = static_cast<const unsigned char *>(buf);
    for (U16 i = 0; i < count; ++i) {
        U16 v;
        std::memcpy(&v, p + 2u * i, 2);
        m().out16(port, v);
    }
}
void io_outs32(U16 port, far_ptr buf, U16 count)
{
    auto *p = static_cast<const unsigned char *>(buf);
    for (U16 i = 0; i < count; ++i) {
        U32 v;
        std::memcpy(&v, p + 4u * i, 4);
        m().out32(port, v);
    }
}

void initregs(biosregs *regs) { std::memset(regs, 0, sizeof *regs); }

void intcall(U8 int_no, const biosregs *in, biosregs *out)
{
    biosregs copy = *in;  // in and out may be the same record
    m().intcall(int_no, copy, *out);
}

interrupt_handler getvect(U8 vector) { return m().get_vector(vector); }
void setvect(U8 vector, interrupt_handler handler) { m().set_vector(vector, handler); }

// The host's break handler (host_break_ignore, above) does what the DOS one
// does: nothing, so the call that found the break goes on.  The machine sees
// it as vector 23h being set.
void ignore_break(void) { m().set_vector(BREAK_VECTOR, &host::host_break_ignore); }

void catch_break(void)
{
    host::break_recorded = false;
    m().set_vector(BREAK_VECTOR, &host::host_break_catch);
}

U16 break_caught(void)
{
    m().check_break();
    const bool seen = host::break_recorded;
    host::break_recorded = false;
    return seen ? 1 : 0;
}

void delay(U16 milliseconds) { m().delay_ms(milliseconds); }
void sound(U16 frequency_hz) { m().sound(frequency_hz); }
void nosound(void) { m().nosound(); }

I16 bioskey(I16 command)
{
    // Command 1 asks whether a key is waiting; other commands are not used
    // by the product and answer "no key".
    if (command == 1) return m().key_waiting() ? 1 : 0;
    return 0;
}

// As on DOS: the key's character; a key without one (00h or E0h, a
// function or cursor key) reads as 0 and its scan code comes with the next
// call.  The machine answers the BIOS's whole key, scan code and ASCII.
I16 getch(void)
{
    static U8 pending_scan_code = 0;
    if (pending_scan_code != 0) {
        const U8 scan = pending_scan_code;
        pending_scan_code = 0;
        return scan;
    }
    const U16 key = static_cast<U16>(m().read_key());
    const U8 ascii = static_cast<U8>(key);
    if (ascii == 0x00 || ascii == 0xE0) {
        pending_scan_code = static_cast<U8>(key >> 8);
        return 0;
    }
    return ascii;
}

const char *program_arguments(void) { return host::arguments.c_str(); }

I16 con_printf(const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return -1;
    size_t len = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    m().console_write(std::string_view(text, len));
    return static_cast<I16>(len);
}

U16 console_lost(void) { return m().console_lost() ? 1 : 0; }

// Files: the runner's directory (host::set_file_directory), with DOS's names
// and error codes.  A handle that DOS says is a device is closed again and
// refused, as on DOS (platform_dos.cpp).
namespace {
U16 refuse_device(U16 code, std::uint16_t h, U16 *handle)
{
    if (code != FILE_DONE) return code;
    std::uint16_t info = 0;
    if (host::file_directory().device_info(h, info) == FILE_DONE && !(info & host::DosDirectory::kDeviceBit)) {
        *handle = h;
        return FILE_DONE;
    }
    host::file_directory().close(h);
    return FILE_IS_DEVICE;
}
}  // namespace

U16 file_create(const char *name, U16 *handle)
{
    std::uint16_t h = 0;
    const U16 code = host::file_directory().create(name, h);
    return refuse_device(code, h, handle);
}

U16 file_delete(const char *name) { return host::file_directory().remove(name); }

U16 file_open(const char *name, U16 *handle)
{
    std::uint16_t h = 0;
    const U16 code = host::file_directory().open(name, 0, h);
    return refuse_device(code, h, handle);
}

U16 file_read(U16 handle, void *buffer, U16 count, U16 *got)
{
    std::string data;
    const U16 code = host::file_directory().read(handle, count, data);
    std::memcpy(buffer, data.data(), data.size());
    *got = static_cast<U16>(data.size());
    return code;
}

U16 file_write(U16 handle, const void *buffer, U16 count)
{
    std::size_t written = 0;
    const U16 code =
        host::file_directory().write(handle, std::string_view(static_cast<const char *>(buffer), count), written);
    if (code == FILE_DONE && written < count) return FILE_DISK_FULL;
    return code;
}

U16 file_close(U16 handle) { return host::file_directory().close(handle); }
