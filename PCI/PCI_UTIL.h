// PCI BIOS services (int 1Ah, function group B1h) and the wide and string
// port I/O that the 8- and 16-bit platform port operations do not offer.
//
// Return codes of the BIOS services: 0 on success; 1 when the BIOS returned
// with carry set (and for every failure of the presence check); otherwise
// the BIOS's non-zero status byte (AH) unchanged.  Outputs are stored only
// on success.
#ifndef PCI_PCI_UTIL_H
#define PCI_PCI_UTIL_H

#include "../platform/operations.h"

constexpr U8 PCI_BIOS_INT = 0x1A;
constexpr U8 PCI_FUNCTION_ID = 0xB1;  // AH of every PCI BIOS call

// AL: the PCI BIOS function codes.
constexpr U8 PCI_BIOS_PRESENT = 0x01;
constexpr U8 FIND_PCI_DEVICE = 0x02;
constexpr U8 FIND_PCI_CLASS_CODE = 0x03;
constexpr U8 GENERATE_SPECIAL_CYCLE = 0x06;
constexpr U8 READ_CONFIG_BYTE = 0x08;
constexpr U8 READ_CONFIG_WORD = 0x09;
constexpr U8 READ_CONFIG_DWORD = 0x0A;
constexpr U8 WRITE_CONFIG_BYTE = 0x0B;
constexpr U8 WRITE_CONFIG_WORD = 0x0C;
constexpr U8 WRITE_CONFIG_DWORD = 0x0D;

// Units of the calls below: bus_number 0 to last_pci_bus_number;
// device_and_function the device number << 3 | the function number (as a
// search returns it); register_number a byte offset in the function's
// 256-byte configuration space (a word's even, a dword's a multiple of 4:
// the BIOS refuses others with its bad register number status 87h); index
// counts a search's matches from 0 (0: the first); class_code the 24-bit class,
// subclass and programming interface (bits 23-0).  A configuration write
// writes the register as given; nothing is read back.
//
// EDX after a successful presence check: "PCI " from the lowest byte up.
constexpr U32 pci_signature = 0x20494350;

I16 pci_bios_present(U8 *hardware_mechanism, U16 *interface_level_version,
                     U8 *last_pci_bus_number);
I16 find_pci_device(U16 device_id, U16 vendor_id, U16 index, U8 *bus_number,
                    U8 *device_and_function);
I16 find_pci_class_code(U32 class_code, U16 index, U8 *bus_number,
                        U8 *device_and_function);
I16 generate_special_cycle(U8 bus_number, U32 special_cycle_data);

I16 read_configuration_byte(U8 bus_number, U8 device_and_function, U8 register_number,
                            U8 *byte_read);
I16 read_configuration_word(U8 bus_number, U8 device_and_function, U8 register_number,
                            U16 *word_read);
I16 read_configuration_dword(U8 bus_number, U8 device_and_function, U8 register_number,
                             U32 *dword_read);
I16 write_configuration_byte(U8 bus_number, U8 device_and_function, U8 register_number,
                             U8 byte_to_write);
I16 write_configuration_word(U8 bus_number, U8 device_and_function, U8 register_number,
                             U16 word_to_write);
I16 write_configuration_dword(U8 bus_number, U8 device_and_function, U8 register_number,
                              U32 dword_to_write);

// One 32-bit port access each.
void outpd(U16 port, U32 value);
U32 inpd(U16 port);

// Block transfers between one port and a buffer of count elements (0 to
// 32767); one repeated string port instruction each.  A count below 1 moves
// nothing.
void insb(U16 port, far_ptr buf, I16 count);
void insw(U16 port, far_ptr buf, I16 count);
void insd(U16 port, far_ptr buf, I16 count);
void outsb(U16 port, far_ptr buf, I16 count);
void outsw(U16 port, far_ptr buf, I16 count);
void outsd(U16 port, far_ptr buf, I16 count);

#endif
