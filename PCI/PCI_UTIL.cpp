// PCI BIOS services (int 1Ah, function group B1h) and the wide and string
// port I/O.
//
// Every BIOS service builds one whole register set (initregs, then only the
// registers that the function loads), issues the software interrupt once
// through intcall, and judges the register set that comes back: carry set
// gives 1, a non-zero status byte (AH) is returned as it is, and only a clean
// return stores the outputs through the caller's pointers.
#include "PCI_UTIL.h"

namespace {

// Carry set on return: the BIOS failed and its status byte is not passed on.
constexpr I16 PCI_CARRY_FAILURE = 1;

// A register set with AH = B1h and AL = function, nothing else loaded.
void pci_regs(biosregs *regs, U8 function)
{
    initregs(regs);
    regs->ah = PCI_FUNCTION_ID;
    regs->al = function;
}

// Result of a returned call: 1 for carry, otherwise AH widened.  Reads only
// the flags and AH as the interrupt left them.
I16 pci_result(const biosregs &out)
{
    if (out.eflags & X86_EFLAGS_CF) return PCI_CARRY_FAILURE;
    return static_cast<I16>(out.ah);
}

// Configuration-space address registers shared by the six configuration
// functions: BH = bus, BL = device and function, DI = register (high byte 0).
void config_address(biosregs *regs, U8 bus_number, U8 device_and_function,
                    U8 register_number)
{
    regs->bh = bus_number;
    regs->bl = device_and_function;
    regs->di = register_number;
}

// String transfers (see the count's description below).
inline bool nothing_to_move(I16 count) { return count <= 0; }

// One configuration function: ECX carries the value written and returns the
// value read; the register set serves as input and output (intcall reads
// the whole input before the interrupt).
I16 configuration_call(U8 function, U8 bus_number, U8 device_and_function,
                       U8 register_number, U32 *ecx)
{
    biosregs regs;
    pci_regs(&regs, function);
    config_address(&regs, bus_number, device_and_function, register_number);
    regs.ecx = *ecx;
    intcall(PCI_BIOS_INT, &regs, &regs);

    const I16 result = pci_result(regs);
    if (result != 0) return result;
    *ecx = regs.ecx;
    return 0;
}

I16 read_configuration_area(U8 function, U8 bus_number, U8 device_and_function,
                            U8 register_number, U32 *data)
{
    *data = 0;
    return configuration_call(function, bus_number, device_and_function, register_number, data);
}

I16 write_configuration_area(U8 function, U8 bus_number, U8 device_and_function,
                             U8 register_number, U32 value)
{
    return configuration_call(function, bus_number, device_and_function, register_number, &value);
}
}  // namespace

I16 pci_bios_present(U8 *hardware_mechanism, U16 *interface_level_version,
                     U8 *last_pci_bus_number)
{
    biosregs in;
    biosregs &out = in;  // intcall reads all of in before the interrupt
    pci_regs(&in, PCI_BIOS_PRESENT);
    intcall(PCI_BIOS_INT, &in, &out);

    const U8 bios_present_status = out.ah;
    if (out.eflags & X86_EFLAGS_CF) return 1;
    if (bios_present_status != 0) return 1;

    // "PCI " in EDX, all four bytes.
    if (out.edx != pci_signature) return 1;

    if (hardware_mechanism != nullptr) *hardware_mechanism = out.al;
    if (interface_level_version != nullptr) *interface_level_version = out.bx;
    if (last_pci_bus_number != nullptr) *last_pci_bus_number = out.cl;
    return 0;
}

I16 find_pci_device(U16 device_id, U16 vendor_id, U16 index, U8 *bus_number,
                    U8 *device_and_function)
{
    biosregs in;
    biosregs &out = in;  // intcall reads all of in before the interrupt
    pci_regs(&in, FIND_PCI_DEVICE);
    in.cx = device_id;
    in.dx = vendor_id;
    in.si = index;
    intcall(PCI_BIOS_INT, &in, &out);

    const I16 result = pci_result(out);
    if (result != 0) return result;
    if (bus_number != nullptr) *bus_number = out.bh;
    if (device_and_function != nullptr) *device_and_function = out.bl;
    return 0;
}

I16 find_pci_class_code(U32 class_code, U16 index, U8 *bus_number,
                        U8 *device_and_function)
{
    biosregs in;
    biosregs &out = in;  // intcall reads all of in before the interrupt
    pci_regs(&in, FIND_PCI_CLASS_CODE);
    in.ecx = class_code;  // all 32 bits, unmasked: the BIOS decides what counts
    in.si = index;
    intcall(PCI_BIOS_INT, &in, &out);

    const I16 result = pci_result(out);
    if (result != 0) return result;
    if (bus_number != nullptr) *bus_number = out.bh;
    if (device_and_function != nullptr) *device_and_function = out.bl;
    return 0;
}

I16 generate_special_cycle(U8 bus_number, U32 special_cycle_data)
{
    biosregs in;
    biosregs &out = in;  // intcall reads all of in before the interrupt
    pci_regs(&in, GENERATE_SPECIAL_CYCLE);
    in.bh = bus_number;
    in.edx = special_cycle_data;
    intcall(PCI_BIOS_INT, &in, &out);
    return pci_result(out);
}

// ---------------------------------------------------------------------------
// Configuration space.  The workers at the top (configuration_call and its
// read and write forms) do the BIOS call; the public reads narrow what the
// worker stored, the public writes widen with zeros.

I16 read_configuration_byte(U8 bus_number, U8 device_and_function, U8 register_number,
                            U8 *byte_read)
{
    U32 value = 0;
    const I16 result = read_configuration_area(READ_CONFIG_BYTE, bus_number,
                                               device_and_function, register_number, &value);
    // The BIOS need not set the upper bits of ECX for a byte read.
    if (result == 0) *byte_read = static_cast<U8>(value);
    return result;
}

I16 read_configuration_word(U8 bus_number, U8 device_and_function, U8 register_number,
                            U16 *word_read)
{
    U32 value = 0;
    const I16 result = read_configuration_area(READ_CONFIG_WORD, bus_number,
                                               device_and_function, register_number, &value);
    if (result == 0) *word_read = static_cast<U16>(value);
    return result;
}

I16 read_configuration_dword(U8 bus_number, U8 device_and_function, U8 register_number,
                             U32 *dword_read)
{
    U32 value = 0;
    const I16 result = read_configuration_area(READ_CONFIG_DWORD, bus_number,
                                               device_and_function, register_number, &value);
    if (result == 0) *dword_read = value;
    return result;
}

I16 write_configuration_byte(U8 bus_number, U8 device_and_function, U8 register_number,
                             U8 byte_to_write)
{
    return write_configuration_area(WRITE_CONFIG_BYTE, bus_number, device_and_function,
                                    register_number, static_cast<U32>(byte_to_write));
}

I16 write_configuration_word(U8 bus_number, U8 device_and_function, U8 register_number,
                             U16 word_to_write)
{
    return write_configuration_area(WRITE_CONFIG_WORD, bus_number, device_and_function,
                                    register_number, static_cast<U32>(word_to_write));
}

I16 write_configuration_dword(U8 bus_number, U8 device_and_function, U8 register_number,
                              U32 dword_to_write)
{
    return write_configuration_area(WRITE_CONFIG_DWORD, bus_number, device_and_function,
                                    register_number, dword_to_write);
}

// ---------------------------------------------------------------------------
// Wide and string port I/O.

void outpd(U16 port, U32 value) { io_out32(port, value); }

U32 inpd(U16 port) { return io_in32(port); }

// The string transfers take a signed count, 0 to 32767.  A count of 0 or
// below moves nothing: a negative count handed to the repeated string
// instruction as it stands would become a repeat count of 32769 to 65535 and
// run far past any buffer the caller could have meant, so it is treated as
// "nothing to move" rather than passed on.  This is a deliberate design
// decision.
void insb(U16 port, far_ptr buf, I16 count)
{
    if (nothing_to_move(count)) return;
    io_ins8(port, buf, static_cast<U16>(count));
}

void insw(U16 port, far_ptr buf, I16 count)
{
    if (nothing_to_move(count)) return;
    io_ins16(port, buf, static_cast<U16>(count));
}

void insd(U16 port, far_ptr buf, I16 count)
{
    if (nothing_to_move(count)) return;
    io_ins32(port, buf, static_cast<U16>(count));
}

void outsb(U16 port, far_ptr buf, I16 count)
{
    if (nothing_to_move(count)) return;
    io_outs8(port, buf, static_cast<U16>(count));
}

void outsw(U16 port, far_ptr buf, I16 count)
{
    if (nothing_to_move(count)) return;
    io_outs16(port, buf, static_cast<U16>(count));
}

void outsd(U16 port, far_ptr buf, I16 count)
{
    if (nothing_to_move(count)) return;
    io_outs32(port, buf, static_cast<U16>(count));
}
