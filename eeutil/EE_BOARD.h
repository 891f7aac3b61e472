// EE7E5C's board: the record of the board a request works on (main fills
// it from the driver's table for card=N), the board at a PCI location
// (board_at: a board on the bridge's or the maker's ids, or a PLX 9050 by
// its configuration header, is_plx9050) with its bridge block placed, its
// EEPROM words read and written, and list's walk of every bus for PLX 9050
// bridges on other ids.
//
// Private to the utility, and included once, by EE7E5C.cpp (one translation
// unit: see EE_REQUEST.h).
#ifndef EEUTIL_EE_BOARD_H
#define EEUTIL_EE_BOARD_H

#include "../PCI/PCI_UTIL.h"
#include "../PCI/PLX_UTIL.h"
#include "../driver/PCI_7E5C.h"
#include "../driver/PCI_7E5C_CONFIG.h"
#include "../platform/platform.h"

namespace {

// The board a request works on.
struct Board {
    bool is_card;  // a card of the driver's table (card=N)
    U16 card;
    U8 bus;
    U8 devfn;
    U16 lcr;       // its bridge register block
};

// The PCI identifiers (the two pairs discovery searches, the card's
// subsystem ids, a blank EEPROM's) and the configuration header registers
// are the driver's (driver/PCI_7E5C_CONFIG.h).
constexpr U16 PC_BOARD_PORTS_END = 0x100;  // the PC's own ports: never a board's
constexpr U16 LAST_BRIDGE_BLOCK = 0xFF00;  // a block from here on has no next 256 ports

// A PLX 9050 by its configuration header (is_plx9050).
constexpr U32 BAR0_LOW_BITS = 0x0000007F;  // memory, 32-bit, not prefetchable, 128-byte aligned: all 0
constexpr U16 BAR1_LOW_BITS = 0x007F;      // I/O (bit 0), reserved bit 1, 128-port aligned
// The top byte of CNTRL at rest: no reload, no software reset, the EEPROM
// clock and chip select low (driven only within one EEPROM operation).
constexpr U8 CNTRL_TOP_BUSY_BITS = PLX_RELOAD | PLX_SW_RESET | PLX_EE_CLK | PLX_EE_CS;

// The bridge block of a device at a PCI location.  With bit 7 of BAR1
// clear the block is used where it is (refused among the PC's own ports);
// with bit 7 set it cannot be used there and is placed as discovery places
// a card's: after the ASIC block, only where no other device decodes the
// ports (_7E5C_Place_Bridge).  A blank board has no ASIC block (BAR2 is
// not implemented and reads 0): its block is placed by the same scan from
// its own block instead, at the next 256-port boundary above it (a PCI
// BIOS puts the 128-port block of a second blank board at C080h, say: it
// moves to C100h when no other device decodes it).  Decision: a BAR2 that
// reads anything but 0 is an ASIC block, and the block moves after it.
bool place_board_bridge(U8 bus, U8 devfn, U16 *lcr)
{
    U16 bar1 = 0;
    U16 bar2 = 0;
    PCI_Refusal why = {PCI_REFUSED_CONFIG_READ, bus, devfn, 0, bus, devfn};
    if (read_configuration_word(bus, devfn, CFG_BAR1, &bar1) != 0 ||
        read_configuration_word(bus, devfn, CFG_BAR2, &bar2) != 0) {
        _7E5C_Print_Refusal(&why);
        return false;
    }
    if (!(bar1 & BAR1_MOVE_BIT)) {
        const U16 base = static_cast<U16>(bar1 & IO_BAR_MASK);
        if (base >= PC_BOARD_PORTS_END) {
            *lcr = base;
            return true;
        }
        why.reason = PCI_REFUSED_LOW_PORTS;
        why.base = base;
        why.holderBus = why.holderDevFunc = 0;
        _7E5C_Print_Refusal(&why);
        return false;
    }
    const U16 own = static_cast<U16>(bar1 & IO_BAR_MASK);
    const bool no_asic_block = bar2 == 0;
    if (no_asic_block && own >= LAST_BRIDGE_BLOCK) {
        printf("!!!!! %02X:%02X.%d: bridge registers at %04X cannot be used there (bit 7 of BAR1 set) and cannot "
               "move past FFFF.\n",
               bus, devfn >> 3, devfn & 7, own);
        return false;
    }
    const U16 from = no_asic_block ? own : static_cast<U16>(bar2 & IO_BAR_MASK);
    if (_7E5C_Place_Bridge(bus, devfn, from, lcr, &why) == 0) return true;
    printf("!!!!! %02X:%02X.%d: bridge registers at %04X cannot be used there (bit 7 of BAR1 set) and cannot "
           "move %s:\n",
           bus, devfn >> 3, devfn & 7, own, no_asic_block ? "to the next 256 ports" : "after the ASIC block");
    _7E5C_Print_Refusal(&why);
    return false;
}

bool on_bridge_ids(U16 vendor, U16 device)
{
    return (vendor == PLX_VENDOR_ID && device == PLX9050_DEVICE_ID) ||
           (vendor == MAKER_VENDOR_ID && device == MAKER_DEVICE_ID);
}

// A PLX 9050 bridge whatever identifiers its EEPROM gave it.  The EEPROM
// sets the ids, the class, the subsystem ids and the interrupt pin, so none
// of those tells; what it cannot change is the bridge's own register block,
// which every 9050 decodes twice: BAR0 as 128 bytes of 32-bit memory that
// is not prefetchable, BAR1 as 128 I/O ports.  These are read as they are,
// never sized (sizing writes all ones to a BAR, which would take a running
// device off its addresses): a BAR's low bits say its space and type, and
// the address bits below its size read 0, so BAR0's low seven bits read 0
// and BAR1's read 01h (bit 7 is the 9050's own: set when the BIOS put the
// block at an odd 80h).  BAR0 must be assigned (not 0).  Configuration
// reads only, of a type-0 header (0Eh, 10h, 14h): nothing of the device
// itself is touched.  A device that passes is, as far as configuration
// space can show, a 9050; pci= names the location explicitly and then
// also checks its local registers (lcr_at_rest) before going on.
bool is_plx9050(U8 bus, U8 devfn)
{
    U8 header = 0;
    U32 bar0 = 0;
    U16 bar1 = 0;
    return read_configuration_byte(bus, devfn, CFG_HEADER_TYPE, &header) == 0 &&
           (header & HEADER_TYPE_MASK) == HEADER_DEVICE &&
           read_configuration_dword(bus, devfn, CFG_BAR0, &bar0) == 0 && (bar0 & BAR0_LOW_BITS) == 0 &&
           bar0 != 0 && read_configuration_word(bus, devfn, CFG_BAR1, &bar1) == 0 &&
           (bar1 & BAR1_LOW_BITS) == BAR_IO_SPACE;
}

// The one port read before any EEPROM access on a board on other ids: the
// top byte of its CNTRL register must read as a 9050's at rest.  A block
// that nobody decodes reads FFh and fails.
bool lcr_at_rest(U16 lcr, U8 *top)
{
    *top = read_LCR_byte(lcr, PLX_CNTRL_TOP);
    return (*top & CNTRL_TOP_BUSY_BITS) == 0;
}

// The board at a PCI location, when it carries one of the two pairs of ids
// or is a PLX 9050 by what it is (is_plx9050, lcr_at_rest), and its bridge
// block can be used.
bool board_at(U8 bus, U8 devfn, Board *b)
{
    U16 vendor = NO_DEVICE_VENDOR_ID, device = 0xFFFF;
    if (read_configuration_word(bus, devfn, CFG_VENDOR_ID, &vendor) != 0 ||
        read_configuration_word(bus, devfn, CFG_DEVICE_ID, &device) != 0 || vendor == NO_DEVICE_VENDOR_ID) {
        printf("No device at %02X:%02X.%d.\n", bus, devfn >> 3, devfn & 7);
        return false;
    }
    const bool on_ids = on_bridge_ids(vendor, device);
    if (!on_ids && !is_plx9050(bus, devfn)) {
        printf("%02X:%02X.%d is %04X:%04X, not a board on the PLX 9050 bridge (%04X:%04X or %04X:%04X): not "
               "touched.\n",
               bus, devfn >> 3, devfn & 7, vendor, device, PLX_VENDOR_ID, PLX9050_DEVICE_ID, MAKER_VENDOR_ID,
               MAKER_DEVICE_ID);
        return false;
    }
    b->is_card = false;
    b->bus = bus;
    b->devfn = devfn;
    if (on_ids) return place_board_bridge(bus, devfn, &b->lcr);
    printf("%02X:%02X.%d is %04X:%04X, on neither pair of ids, but a PLX 9050 bridge by its BARs (an "
           "interrupted programming?).\n",
           bus, devfn >> 3, devfn & 7, vendor, device);
    if (!place_board_bridge(bus, devfn, &b->lcr)) return false;
    U8 top = 0;
    if (lcr_at_rest(b->lcr, &top)) return true;
    printf("!!!!! %02X:%02X.%d: CNTRL at %04X reads %02Xh in its top byte, not a PLX 9050's at rest: not "
           "touched further.\n",
           bus, devfn >> 3, devfn & 7, b->lcr + PLX_CNTRL, top);
    return false;
}

// The EEPROM operations take a byte address: word w is at 2w.
U16 byte_address(U16 word) { return static_cast<U16>(word * 2); }

U16 read_word(const Board &b, U16 word)
{
    U16 v = 0;
    if (b.is_card)
        _PLX_Read_Eeprom(b.card, byte_address(word), &v);
    else
        read_eeprom(b.lcr, byte_address(word), &v);
    return v;
}

// Writes one word and reads it back, the EEPROM write-disabled again
// whatever came of it: EEPROM_WRITE_GOOD, EEPROM_WRITE_DIFFERS or
// EEPROM_NEVER_READY.  A card and a board outside the driver's table alike
// go through the bridge services' verified write (the one the driver's
// _PLX_Write_Eeprom makes), which tells a chip that never became ready
// from one that took another word.
U16 write_word(const Board &b, U16 word, U16 value, U16 *read_back)
{
    return write_eeprom_verified(b.lcr, byte_address(word), value, read_back);
}

// The line of a failed write.
void print_write_failure(U16 word, U16 value, U16 read_back, U16 result)
{
    if (result == EEPROM_NEVER_READY)
        printf("word %02Xh: WRITE FAILED, the EEPROM never became ready after the write (%04Xh read back)\n", word,
               read_back);
    else
        printf("word %02Xh: WRITE FAILED, %04Xh written but %04Xh read back\n", word, value, read_back);
}

void print_board(const Board &b)
{
    if (b.is_card)
        printf("PCI-7E5C card[%d]", b.card);
    else
        printf("the board at %02X:%02X.%d", b.bus, b.devfn >> 3, b.devfn & 7);
}

// list's boards so far: list (EE7E5C.cpp) counts those on the two pairs
// of ids in it, the walk's visitor those on other ids.  Defined there,
// beside list, where it always stood: the DOS program's data keeps its
// layout (EE7E5C.COM byte for byte as before the split).
extern U16 list_count;

// One function of the bus walk: a PLX 9050 on neither pair of ids (those
// are listed by their search) gets a line of its own.  Configuration reads
// only: list touches no port of a board that is not on the two pairs.
void list_other_ids(U8 bus, U8 devfn, U8 header)
{
    if ((header & HEADER_TYPE_MASK) != HEADER_DEVICE) return;
    U16 vendor = 0, device = 0, subvendor = 0, subid = 0, bar1 = 0;
    if (read_configuration_word(bus, devfn, CFG_VENDOR_ID, &vendor) != 0 ||
        read_configuration_word(bus, devfn, CFG_DEVICE_ID, &device) != 0 || on_bridge_ids(vendor, device) ||
        !is_plx9050(bus, devfn))
        return;
    ++list_count;
    printf("%02X:%02X.%d  %04X:%04X  ", bus, devfn >> 3, devfn & 7, vendor, device);
    if (read_configuration_word(bus, devfn, CFG_SUBSYSTEM_VENDOR_ID, &subvendor) != 0 ||
        read_configuration_word(bus, devfn, CFG_SUBSYSTEM_ID, &subid) != 0 ||
        read_configuration_word(bus, devfn, CFG_BAR1, &bar1) != 0) {
        printf("configuration space cannot be read\n");
        return;
    }
    printf("subsystem %04X:%04X  bridge registers at %04X%s  a PLX 9050 bridge on other ids (interrupted "
           "programming?)\n",
           subvendor, subid, bar1 & IO_BAR_MASK, bar1 & BAR1_MOVE_BIT ? " (bit 7 set)" : "");
}

}  // namespace

#endif
