// The PCI-7E5C in PCI configuration space: the identifiers the card answers
// with, and the configuration header registers that the driver's discovery
// (driver/PCI_7E5C.cpp) and the EEPROM utility (eeutil/EE7E5C) read, and
// where the card's BARs put its blocks.  One place for every program that
// looks for the card (the Linux station's machine and its bind command
// vfio-bind too), so that each finds the card the driver finds.  Plain
// constants, for the DOS programs and the host alike.
#ifndef DRIVER_PCI_7E5C_CONFIG_H
#define DRIVER_PCI_7E5C_CONFIG_H

#include "../platform/types.h"

// The identifiers.  Discovery searches the bridge's own pair first, then the
// card maker's; a device on either is a PCI-7E5C only with the card's
// subsystem ids.  A blank EEPROM leaves the bridge's power-on ids in place,
// its subsystem pair included.
constexpr U16 PLX_VENDOR_ID = 0x10B5;
constexpr U16 PLX9050_DEVICE_ID = 0x9050;
constexpr U16 MAKER_VENDOR_ID = 0x3F6D;
constexpr U16 MAKER_DEVICE_ID = 0x7E5C;
constexpr U16 CARD_SUBSYSTEM_VENDOR_ID = 0x9999;
constexpr U16 CARD_SUBSYSTEM_ID = 0x7E5C;
constexpr U16 BLANK_SUBSYSTEM_VENDOR_ID = 0x10B5;
constexpr U16 BLANK_SUBSYSTEM_ID = 0x9050;

// What a configuration read of the vendor id of an empty slot answers.
constexpr U16 NO_DEVICE_VENDOR_ID = 0xFFFF;

// Configuration header registers, every header type.
constexpr U8 CFG_VENDOR_ID = 0x00;
constexpr U8 CFG_DEVICE_ID = 0x02;
constexpr U8 CFG_HEADER_TYPE = 0x0E;
constexpr U8 CFG_BAR0 = 0x10;  // the bridge's registers, in memory
constexpr U8 CFG_BAR1 = 0x14;  // the bridge's registers, in I/O (local configuration registers)

// Type-0 (device) header registers.
constexpr U8 CFG_BAR2 = 0x18;  // local space 0: the ASIC register block
constexpr U8 CFG_BAR5 = 0x24;  // the last of a device's six
constexpr U8 CFG_SUBSYSTEM_VENDOR_ID = 0x2C;
constexpr U8 CFG_SUBSYSTEM_ID = 0x2E;
constexpr U8 CFG_INTERRUPT_LINE = 0x3C;

// Type-1 (PCI-to-PCI bridge) header registers.
constexpr U8 HEADER_BRIDGE_LAST_BAR = 0x14;  // a bridge's BARs: 10h and 14h
constexpr U8 CFG_BRIDGE_SECONDARY_BUS = 0x19;
constexpr U8 CFG_BRIDGE_SUBORDINATE_BUS = 0x1A;
constexpr U8 CFG_BRIDGE_IO_BASE = 0x1C;
constexpr U8 CFG_BRIDGE_IO_LIMIT = 0x1D;
constexpr U8 CFG_BRIDGE_IO_BASE_UPPER = 0x30;
constexpr U8 CFG_BRIDGE_IO_LIMIT_UPPER = 0x32;

// Type-2 (CardBus bridge) header registers.
constexpr U8 CFG_CARDBUS_IO_WINDOW0 = 0x2C;  // base, limit 4 bytes on; window 1 at +8
constexpr U8 CFG_CARDBUS_IO_WINDOWS = 2;

// The header type byte.
constexpr U8 HEADER_TYPE_MASK = 0x7F;
constexpr U8 HEADER_MULTI_FUNCTION = 0x80;
constexpr U8 HEADER_DEVICE = 0;
constexpr U8 HEADER_PCI_BRIDGE = 1;
constexpr U8 HEADER_CARDBUS_BRIDGE = 2;

// An I/O base address register (the low 16 bits: a PC's ports).
constexpr U16 BAR_IO_SPACE = 0x0001;     // bit 0: the register decodes I/O
constexpr U16 IO_BAR_MASK = 0xFFFC;      // drops the I/O-space and reserved bits
constexpr U16 BAR1_MOVE_BIT = 0x0080;    // the PLX 9050's BAR1 bit 7: the block must be moved

// The card's base address registers by number (BARn at CFG_BAR0 + 4n): the
// bridge's local configuration registers in memory and in I/O, and the
// ASIC's register block.
constexpr U8 BRIDGE_MEMORY_BAR = 0;
constexpr U8 BRIDGE_IO_BAR = 1;
constexpr U8 ASIC_BAR = 2;
// The bridge's local configuration registers (INTCSR and CNTRL among them)
// fill a 128-byte block, at BAR0 and at BAR1 alike.
constexpr U16 BRIDGE_REGISTER_BYTES = 0x80;

#endif
