// Card driver for the PCI-7E5C: the table of found cards, discovery through
// the PCI BIOS, and the card operations, which turn a card number into port
// accesses on the card's ASIC block or calls of the bridge services.
#include "PCI_7E5C.h"

#include "../PCI/PCI_UTIL.h"
#include "../PCI/PLX_UTIL.h"
#include "../platform/platform.h"

PCI_Info pci_Info[MAX_CARDS];

namespace {

// PCI identifiers: the bridge's own pair is searched first, then the card
// maker's; a device is a PCI-7E5C only with the card's subsystem ids.
constexpr U16 PLX9050_DEVICE_ID = 0x9050;
constexpr U16 PLX_VENDOR_ID = 0x10B5;
constexpr U16 MAKER_DEVICE_ID = 0x7E5C;
constexpr U16 MAKER_VENDOR_ID = 0x3F6D;
constexpr U16 CARD_SUBSYSTEM_VENDOR_ID = 0x9999;
constexpr U16 CARD_SUBSYSTEM_ID = 0x7E5C;

// Type-0 configuration header registers used by discovery.
constexpr U8 CFG_SUBSYSTEM_VENDOR_ID = 0x2C;
constexpr U8 CFG_SUBSYSTEM_ID = 0x2E;
constexpr U8 CFG_BAR1 = 0x14;  // bridge local configuration registers
constexpr U8 CFG_BAR2 = 0x18;  // ASIC register block
constexpr U8 CFG_INTERRUPT_LINE = 0x3C;

constexpr U16 IO_BAR_MASK = 0xFFFC;      // drops the I/O-space and reserved bits
// Ports 000h-0FFh belong to the PC's own devices (DMA controllers, the
// interrupt controllers, the timer, the keyboard controller, ...); no PCI
// device is given a block there, and a base address register that reads 0
// there was never assigned at all.
constexpr U16 PC_BOARD_PORTS_END = 0x100;
constexpr U16 BAR1_MOVE_BIT = 0x0080;    // bridge block must be moved
constexpr U16 BRIDGE_BLOCK_STEP = 0x100; // moved block: the next 256-byte block
constexpr U16 BRIDGE_BLOCK_MASK = 0xFF00;

constexpr U8 IRQ_LOWEST = 2;
constexpr U8 IRQ_HIGHEST = 15;

constexpr U16 DISCOVERY_MODE = 0x44;     // mode word written to every found card
constexpr U16 LAST_SEARCH_INDEX = 0xFFFF; // the search index is 16 bits wide
constexpr U16 NO_PCI_BIOS = 32;

constexpr U16 DONE = 0;
constexpr U16 NO_CARD = 1;

// The user I/O pin field values that set an interrupt input's polarity.
constexpr U16 POLARITY_HIGH_FIELD = 6;
constexpr U16 POLARITY_LOW_FIELD = 2;

// The slot of a card number when it holds a found card, otherwise null.
// Every card operation goes through this one check, so that a card number
// above 11 never indexes past the table and an empty slot (bases 0) never
// sends accesses to the PC's own low I/O ports.
// The interrupt path (counter read, request clear) takes it inline, the
// other operations as a call.
__attribute__((always_inline)) inline PCI_Info *card_slot_inline(U16 cardNo)
{
    if (cardNo >= MAX_CARDS) return nullptr;
    PCI_Info *slot = &pci_Info[cardNo];
    return slot->initFlag == CARD_MARKER ? slot : nullptr;
}

PCI_Info *card_slot(U16 cardNo) { return card_slot_inline(cardNo); }

inline U16 asic_port(const PCI_Info *slot, U16 reg)
{
    return static_cast<U16>(slot->baseAddr | reg);
}

// Selector rule of the counter, index-latch and PWM families: 1 picks the
// first register, 2 the second, anything else the third.
inline U16 select_register(U16 selector, U16 first, U16 second, U16 third)
{
    if (selector == 1) return first;
    if (selector == 2) return second;
    return third;
}

inline U16 flag(U16 value) { return value != 0 ? 1 : 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Discovery.
//
// Deliberate design decisions beyond the bare search loop:
// - At most MAX_CARDS cards are stored: once the twelfth is stored the search
//   ends, so nothing is ever written past the table or the caller's list.
// - A device is stored and counted only when every configuration read it
//   needs (subsystem ids, both base address registers, interrupt line) has
//   succeeded.  A device whose base or interrupt-line read fails is skipped
//   like a foreign board and uses up its search index, so every marked slot
//   holds valid bases and the first *existCards list entries are filled.
//   Nothing of a skipped device reaches the table.
// - A bridge block that would have to move past port 0xFFFF is not wrapped
//   around to port 0: that card is skipped too.
// - So is a card whose ASIC block, or bridge block where it stays, lies in
//   the PC's own ports below 0x100 (an unassigned base address register
//   reads 0 there): the card's accesses would reach the PC's DMA, interrupt
//   and timer controllers.  Nothing is written to such a card.
// - The search ends after index 0xFFFF, the last one a 16-bit index can
//   name, even when the PCI BIOS answers that one too: a BIOS that answers
//   every index would otherwise keep the search going for ever.
U16 _7E5C_Initial(U16 *existCards, PCI_INFO *info)
{
    *existCards = 0;
    U16 pci_CardNo = 0;
    U16 n = 0;
    bool last_index = false;

    if (pci_bios_present(nullptr, nullptr, nullptr) != 0) return NO_PCI_BIOS;

    while (pci_CardNo < MAX_CARDS && !last_index) {
        // One index counts through both pairs: the bridge's pair first, the
        // maker's only when the bridge's has no device at this index.
        U8 busNo = 0;
        U8 devFunc = 0;
        if (find_pci_device(PLX9050_DEVICE_ID, PLX_VENDOR_ID, n, &busNo, &devFunc) != 0 &&
            find_pci_device(MAKER_DEVICE_ID, MAKER_VENDOR_ID, n, &busNo, &devFunc) != 0) {
            return 0;
        }
        last_index = n == LAST_SEARCH_INDEX;
        ++n;

        U16 id = 0;
        if (read_configuration_word(busNo, devFunc, CFG_SUBSYSTEM_VENDOR_ID, &id) != 0 ||
            id != CARD_SUBSYSTEM_VENDOR_ID) {
            continue;  // another board on the same bridge
        }
        if (read_configuration_word(busNo, devFunc, CFG_SUBSYSTEM_ID, &id) != 0 ||
            id != CARD_SUBSYSTEM_ID) {
            continue;
        }
        U16 bar2 = 0;
        U16 bar1 = 0;
        U8 irq = 0;
        if (read_configuration_word(busNo, devFunc, CFG_BAR2, &bar2) != 0) continue;
        if (read_configuration_word(busNo, devFunc, CFG_BAR1, &bar1) != 0) continue;
        if (read_configuration_byte(busNo, devFunc, CFG_INTERRUPT_LINE, &irq) != 0) continue;

        const U16 baseAddr = static_cast<U16>(bar2 & IO_BAR_MASK);
        // A block among the PC's own ports: not a card this program may drive.
        if (baseAddr < PC_BOARD_PORTS_END) continue;
        if (!(bar1 & BAR1_MOVE_BIT) && (bar1 & IO_BAR_MASK) < PC_BOARD_PORTS_END) continue;
        // A bridge block that must move past an ASIC block in the last 256
        // ports of the I/O space would wrap to port 0, among the PC's own
        // controllers: such a card cannot be placed and is skipped.
        if ((bar1 & BAR1_MOVE_BIT) && baseAddr >= BRIDGE_BLOCK_MASK) continue;

        PCI_Info &slot = pci_Info[pci_CardNo];
        slot.busNo = busNo;
        slot.devFunc = devFunc;
        slot.initFlag = id;  // the subsystem id just compared: the marker
        slot.baseAddr = baseAddr;
        if (bar1 & BAR1_MOVE_BIT) {
            // The bridge block moves to the 256-byte block after the one
            // holding the ASIC base.  The slot keeps the new base whatever
            // the rewrite of the register returns.
            slot.lcrBase =
                static_cast<U16>((slot.baseAddr + BRIDGE_BLOCK_STEP) & BRIDGE_BLOCK_MASK);
            write_configuration_word(busNo, devFunc, CFG_BAR1, slot.lcrBase);
        } else {
            slot.lcrBase = static_cast<U16>(bar1 & IO_BAR_MASK);
        }
        if (irq > IRQ_HIGHEST || irq < IRQ_LOWEST) irq = 0;

        info->baseAddr[pci_CardNo] = slot.lcrBase;
        slot.irqNo = irq;
        info->irqNo[pci_CardNo] = irq;

        _ASIC_WRITE(pci_CardNo, ASIC_MODE, DISCOVERY_MODE);
        ++pci_CardNo;
        *existCards = pci_CardNo;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// ASIC register access: 16-bit port accesses at baseAddr OR offset.

U16 _ASIC_WRITE(U16 cardNo, U16 RegAddr, U16 asic_DO)
{
    const PCI_Info *slot = card_slot(cardNo);
    if (slot == nullptr) return NO_CARD;
    outpw(asic_port(slot, RegAddr), asic_DO);
    return DONE;
}

U16 _ASIC_READ(U16 cardNo, U16 RegAddr, U16 *asic_DI)
{
    const PCI_Info *slot = card_slot(cardNo);
    if (slot == nullptr) return NO_CARD;
    *asic_DI = inpw(asic_port(slot, RegAddr));
    return DONE;
}

U16 _7E5C_DO(U16 cardNo, U16 doData)
{
    const PCI_Info *slot = card_slot(cardNo);
    if (slot == nullptr) return NO_CARD;
    outpw(asic_port(slot, ASIC_DOUT), static_cast<U16>(doData & 0xFF));
    return DONE;
}

U16 _7E5C_DI(U16 cardNo, U16 *diData)
{
    const PCI_Info *slot = card_slot(cardNo);
    if (slot == nullptr) return NO_CARD;
    *diData = static_cast<U16>(inpw(asic_port(slot, ASIC_DIN)) & 0xFF);
    return DONE;
}

// The slot is looked up once and the port read here, as _ASIC_READ would
// read it: the interrupt test's handler reads counter 3 on every interrupt.
U16 _7E5C_Read_Cnt(U16 cardNo, U16 CntNo, U16 *CntData)
{
    const PCI_Info *slot = card_slot_inline(cardNo);
    if (slot == nullptr) return NO_CARD;
    *CntData = inpw(asic_port(slot, select_register(CntNo, ASIC_CNT1, ASIC_CNT2, ASIC_CNT3)));
    return DONE;
}

U16 _7E5C_Read_Index(U16 cardNo, U16 IndexNo, U16 *IndexData)
{
    if (card_slot(cardNo) == nullptr) return NO_CARD;
    _ASIC_READ(cardNo, select_register(IndexNo, ASIC_IDXLAH1, ASIC_IDXLAH2, ASIC_IDXLAH3),
               IndexData);
    return DONE;
}

U16 _7E5C_CLR_IdxLah(U16 cardNo, U16 IndexNo)
{
    if (card_slot(cardNo) == nullptr) return NO_CARD;
    _ASIC_WRITE(cardNo, select_register(IndexNo, ASIC_IDXLAH1, ASIC_IDXLAH2, ASIC_IDXLAH3), 0);
    return DONE;
}

U16 _7E5C_Read_Status(U16 cardNo, U16 *Status)
{
    if (card_slot(cardNo) == nullptr) return NO_CARD;
    _ASIC_READ(cardNo, ASIC_STATUS, Status);
    return DONE;
}

U16 _7E5C_ModeSelect(U16 cardNo, U16 Mode)
{
    if (card_slot(cardNo) == nullptr) return NO_CARD;
    _ASIC_WRITE(cardNo, ASIC_MODE, Mode);
    return DONE;
}

U16 _7E5C_Set_Int0Perd(U16 cardNo, U16 Int0Perd)
{
    if (card_slot(cardNo) == nullptr) return NO_CARD;
    _ASIC_WRITE(cardNo, ASIC_INT0PERD, Int0Perd);
    return DONE;
}

U16 _7E5C_Set_Int1Perd(U16 cardNo, U16 Int1Perd)
{
    if (card_slot(cardNo) == nullptr) return NO_CARD;
    _ASIC_WRITE(cardNo, ASIC_INT1PERD, Int1Perd);
    return DONE;
}

U16 _7E5C_Set_PWMPerd(U16 cardNo, U16 PWMNo, U16 PWMPerd)
{
    if (card_slot(cardNo) == nullptr) return NO_CARD;
    _ASIC_WRITE(cardNo, select_register(PWMNo, ASIC_PWM1PERD, ASIC_PWM2PERD, ASIC_PWM3PERD),
                PWMPerd);
    return DONE;
}

// ---------------------------------------------------------------------------
// Interrupts, reset, polarity, EEPROM, software interrupt.
//
// These return no result, so a caller could never learn that a card number
// was wrong; the same slot check as above is made all the same, and on a
// slot without a card (or a card number above 11) they touch no port and
// write no out-parameter.  A deliberate design decision: with an empty slot
// the bases are 0 and the accesses would otherwise reach the PC's own
// DMA and interrupt controller ports.

void _7E5C_CLR_IRQ0(U16 cardNo)
{
    const PCI_Info *slot = card_slot(cardNo);
    if (slot == nullptr) return;
    outpw(asic_port(slot, ASIC_CLR_IRQ0), 0);
    clear_sw_int(slot->lcrBase);
}

void _7E5C_CLR_IRQ1(U16 cardNo)
{
    const PCI_Info *slot = card_slot_inline(cardNo);  // in the interrupt test's handler
    if (slot == nullptr) return;
    outpw(asic_port(slot, ASIC_CLR_IRQ1), 0);
    clear_sw_int(slot->lcrBase);
}

// Input 1 carries the card's INT0, input 2 its INT1; both active high.
void _7E5C_Set_INT_Control(U16 cardNo, U16 int1Flag, U16 int2Flag)
{
    const PCI_Info *slot = card_slot(cardNo);
    if (slot == nullptr) return;
    plx_int_control(slot->lcrBase, 1, flag(int1Flag), 1);
    plx_int_control(slot->lcrBase, 2, flag(int2Flag), 1);
    outpw(asic_port(slot, ASIC_CLR_IRQ0), 0);
    outpw(asic_port(slot, ASIC_CLR_IRQ1), 0);
}

// A channel reports a request only when its input is enabled.
void _7E5C_Get_IRQ_Status(U16 cardNo, U16 *ch1, U16 *ch2)
{
    const PCI_Info *slot = card_slot(cardNo);
    if (slot == nullptr) return;
    const U16 t1 = interrupt_status2(slot->lcrBase);
    *ch1 = (t1 & PLX_INT1_ENABLE) ? flag(t1 & PLX_INT1_ACTIVE) : 0;
    *ch2 = (t1 & PLX_INT2_ENABLE) ? flag(t1 & PLX_INT2_ACTIVE) : 0;
}

// No port access: the interrupt line of any slot in the table, 0 for a slot
// that never held a card.  Only a card number past the table is refused.
void _7E5C_Get_IRQ_Channel(U16 cardNo, U16 *irq_no)
{
    if (cardNo >= MAX_CARDS) return;
    *irq_no = pci_Info[cardNo].irqNo;
}

void _7E5C_Software_Reset(U16 cardNo)
{
    const PCI_Info *slot = card_slot(cardNo);
    if (slot == nullptr) return;
    software_reset(slot->lcrBase);
}

// User I/O pins 0 and 1 set the polarity of the card's two interrupt
// sources; the field's top bit is the pin's level.
void _7E5C_Set_INT_Polarity(U16 cardNo, U16 c1, U16 c2)
{
    const PCI_Info *slot = card_slot(cardNo);
    if (slot == nullptr) return;
    set_user_io_pin(slot->lcrBase, 0, c1 != 0 ? POLARITY_HIGH_FIELD : POLARITY_LOW_FIELD);
    set_user_io_pin(slot->lcrBase, 1, c2 != 0 ? POLARITY_HIGH_FIELD : POLARITY_LOW_FIELD);
}

// A verified write: enable, write, read the same address back, disable, and
// compare only after writing is disabled again.  1 when the word read back
// equals data; 0 when it differs or there is no card.
U16 _PLX_Write_Eeprom(U16 cardNo, U16 index, U16 data)
{
    const PCI_Info *slot = card_slot(cardNo);
    if (slot == nullptr) return 0;
    U16 tmp = 0;
    write_eeprom_enable(slot->lcrBase);
    write_eeprom(slot->lcrBase, index, data);
    read_eeprom(slot->lcrBase, index, &tmp);
    write_eeprom_disable(slot->lcrBase);
    return tmp == data ? 1 : 0;
}

void _PLX_Read_Eeprom(U16 cardNo, U16 index, U16 *data)
{
    const PCI_Info *slot = card_slot(cardNo);
    if (slot == nullptr) return;
    read_eeprom(slot->lcrBase, index, data);
}

void _PLX_Generate_sw_int(U16 cardNo)
{
    const PCI_Info *slot = card_slot(cardNo);
    if (slot == nullptr) return;
    generate_sw_int(slot->lcrBase);
}
