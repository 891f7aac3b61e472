// The host program's machine: the host backend hands every platform
// operation of the library (ports, the PCI BIOS's int 1Ah, the console, the
// waits) to the machine plugged in with host::use_machine.  This one is the
// smallest PC there is: a PCI BIOS that answers the presence check and finds
// no device, ports that read as a bus nobody drives, a console on stdout.
// A program of one's own plugs in what it runs on: a simulation of its own,
// or, on a host that lets it, the real ports and BIOS.
#include <cstdio>
#include <string_view>

#include "platform/host/machine.h"

int cards_main();  // CARDS's main, renamed in this build

namespace {

constexpr U8 PCI_BIOS_INT = 0x1A;
constexpr U8 PCI_FUNCTION_ID = 0xB1;
constexpr U8 PCI_BIOS_PRESENT = 0x01;
constexpr U32 PCI_SIGNATURE = 0x20494350;  // "PCI " in EDX
constexpr U8 PCI_MECHANISM_1 = 0x01;       // AL: configuration mechanism 1
constexpr U16 PCI_VERSION_2_10 = 0x0210;   // BX: interface level 2.10
constexpr U8 DEVICE_NOT_FOUND = 0x86;      // AH of a search that found nothing
constexpr U8 FUNCTION_NOT_SUPPORTED = 0x81;
constexpr U16 KEY_ENTER = 0x1C0D;          // scan code and character

class NoCardPc : public host::Machine {
public:
    U32 port_read(U16, unsigned width) override { return width == 32 ? 0xFFFFFFFF : (1u << width) - 1; }
    void port_write(U16, unsigned, U32) override {}

    void intcall(U8 int_no, const biosregs &in, biosregs &out) override
    {
        out = in;
        if (int_no == PCI_BIOS_INT && in.ah == PCI_FUNCTION_ID && in.al == PCI_BIOS_PRESENT) {
            out.eflags &= ~X86_EFLAGS_CF;
            out.edx = PCI_SIGNATURE;
            out.ah = 0;
            out.al = PCI_MECHANISM_1;
            out.bx = PCI_VERSION_2_10;
            out.cl = 0;  // last bus
            return;
        }
        out.eflags |= X86_EFLAGS_CF;
        out.ah = int_no == PCI_BIOS_INT && in.ah == PCI_FUNCTION_ID ? DEVICE_NOT_FOUND : FUNCTION_NOT_SUPPORTED;
    }

    interrupt_handler get_vector(U8) override { return nullptr; }
    void set_vector(U8, interrupt_handler) override {}
    void set_interrupt_flag(bool) override {}

    void delay_ms(U16) override {}
    void sound(U16) override {}
    void nosound() override {}
    bool key_waiting() override { return true; }
    I16 read_key() override { return static_cast<I16>(KEY_ENTER); }
    void console_write(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), stdout); }
};

}  // namespace

int main()
{
    NoCardPc pc;
    host::use_machine(&pc);
    const int status = cards_main();
    host::use_machine(nullptr);
    return status;
}
