// Card driver for the PCI-7E5C: the table of found cards, discovery through
// the PCI BIOS, and the card operations, which turn a card number into port
// accesses on the card's ASIC block or calls of the bridge services.
#include "PCI_7E5C.h"
#include "PCI_7E5C_CONFIG.h"

#include "../PCI/PCI_UTIL.h"
#include "../PCI/PLX_UTIL.h"
#include "../platform/operations.h"

PCI_Info pci_Info[MAX_CARDS];

namespace {

// The PCI identifiers and the configuration header registers are in
// PCI_7E5C_CONFIG.h, shared with the EEPROM utility.

// Ports 000h-0FFh belong to the PC's own devices (DMA controllers, the
// interrupt controllers, the timer, the keyboard controller, ...); no PCI
// device is given a block there, and a base address register that reads 0
// there was never assigned at all.
constexpr U16 PC_BOARD_PORTS_END = 0x100;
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

// Where the bridge block may go (see the description below).
constexpr U16 BAR_MEMORY_TYPE = 0x0006;
constexpr U16 BAR_MEMORY_64BIT = 0x0004;
constexpr U16 BLOCK_256_MASK = 0xFF00;

constexpr U8 IO_WINDOW_TYPE_MASK = 0x0F;
constexpr U8 IO_WINDOW_32BIT = 0x01;
constexpr U8 IO_WINDOW_ADDRESS_MASK = 0xF0;
constexpr U16 IO_WINDOW_LIMIT_LOW = 0x0FFF;
constexpr U16 CARDBUS_WINDOW_MASK = 0xFFFC;
constexpr U16 CARDBUS_WINDOW_LIMIT_LOW = 0x0003;

constexpr U8 DEVICES_PER_BUS = 32;
constexpr U8 FUNCTIONS_PER_DEVICE = 8;


// The scan's record: the card (busNo, devFunc), the block in question (base)
// and the function whose configuration space is being read (holderBus,
// holderDevFunc).  When a check fails, the record as it stands is the
// refusal: only its reason is set then, and the first reason stays.  One
// record for the whole driver keeps the scan's helpers down to a register
// of arguments each; discovery is never re-entered.
PCI_Refusal scan;

bool refuse(U16 reason)
{
    if (scan.reason == 0) scan.reason = reason;
    return false;
}

bool no_refusal() { return scan.reason == 0; }

// A configuration read of the function the holder names.  A failed read
// refuses, and it ends the reading: once the record holds a reason no
// further configuration read is made and every read gives 0, so a check
// runs on to its end without a test after each read, and exactly the reads
// up to the failed one reach the PCI BIOS.
U16 cfg_read(U8 reg, bool word)
{
    U16 value = 0;
    U8 byte = 0;
    if (!no_refusal()) return 0;
    const U8 bus = static_cast<U8>(scan.holderBus);
    const U8 df = static_cast<U8>(scan.holderDevFunc);
    if ((word ? read_configuration_word(bus, df, reg, &value)
              : read_configuration_byte(bus, df, reg, &byte)) != 0) {
        refuse(PCI_REFUSED_CONFIG_READ);
        return 0;
    }
    return word ? value : byte;
}

U16 cfg_word(U8 reg) { return cfg_read(reg, true); }
U8 cfg_byte(U8 reg) { return static_cast<U8>(cfg_read(reg, false)); }

// BARs from CFG_BAR0 to last: none may have an I/O base inside the target.
void check_bars(U8 last)
{
    const bool own = scan.holderBus == scan.busNo && scan.holderDevFunc == scan.devFunc;
    for (U8 reg = CFG_BAR0; reg <= last && no_refusal(); reg = static_cast<U8>(reg + 4)) {
        if (own && reg == CFG_BAR1) continue;  // the block being moved
        const U16 bar = cfg_word(reg);
        if (bar & BAR_IO_SPACE) {
            if ((bar & IO_BAR_MASK & BLOCK_256_MASK) == scan.base) refuse(PCI_REFUSED_TARGET_HELD);
        } else if ((bar & BAR_MEMORY_TYPE) == BAR_MEMORY_64BIT) {
            reg = static_cast<U8>(reg + 4);  // the upper half of a 64-bit memory BAR
        }
    }
}

void check_pci_bridge()
{
    check_bars(HEADER_BRIDGE_LAST_BAR);
    const U8 base_low = cfg_byte(CFG_BRIDGE_IO_BASE);
    const U8 limit_low = cfg_byte(CFG_BRIDGE_IO_LIMIT);
    const U8 secondary = cfg_byte(CFG_BRIDGE_SECONDARY_BUS);
    const U8 subordinate = cfg_byte(CFG_BRIDGE_SUBORDINATE_BUS);
    U16 base_up = 0, limit_up = 0;
    if ((base_low & IO_WINDOW_TYPE_MASK) == IO_WINDOW_32BIT) {
        base_up = cfg_word(CFG_BRIDGE_IO_BASE_UPPER);
        limit_up = cfg_word(CFG_BRIDGE_IO_LIMIT_UPPER);
    }
    // The window runs from base_up:base to limit_up:limit.  The target lies
    // below 10000h, so it is inside exactly when the base's upper half is 0,
    // the target is at or above the base, and the limit's upper half is not
    // 0 or the target is at or below the limit; base <= limit follows.
    const U16 base = static_cast<U16>((base_low & IO_WINDOW_ADDRESS_MASK) << 8);
    const U16 limit = static_cast<U16>((limit_low & IO_WINDOW_ADDRESS_MASK) << 8 | IO_WINDOW_LIMIT_LOW);
    const bool inside = base_up == 0 && scan.base >= base && (limit_up != 0 || scan.base <= limit);
    const bool upstream = scan.busNo >= secondary && scan.busNo <= subordinate;
    // Behind the bridge the target must be inside its window; elsewhere the
    // bridge must not forward it.
    if (upstream != inside) refuse(upstream ? PCI_REFUSED_OUTSIDE_WINDOW : PCI_REFUSED_TARGET_HELD);
}

void check_cardbus_bridge()
{
    for (U8 reg = CFG_CARDBUS_IO_WINDOW0; reg < CFG_CARDBUS_IO_WINDOW0 + 8 * CFG_CARDBUS_IO_WINDOWS;
         reg = static_cast<U8>(reg + 8)) {
        const U16 lo = static_cast<U16>(cfg_word(reg) & CARDBUS_WINDOW_MASK);
        const U16 hi = static_cast<U16>(cfg_word(static_cast<U8>(reg + 4)) | CARDBUS_WINDOW_LIMIT_LOW);
        // Inside when any port of the target block is: the window's
        // granularity is 4 ports.
        if (lo <= hi && lo <= static_cast<U16>(scan.base | 0xFF) && hi >= scan.base)
            refuse(PCI_REFUSED_TARGET_HELD);
    }
}

// One function whose vendor id said it is there.
void check_function(U8 header)
{
    switch (header & HEADER_TYPE_MASK) {
    case HEADER_DEVICE: check_bars(CFG_BAR5); break;
    case HEADER_PCI_BRIDGE: check_pci_bridge(); break;
    case HEADER_CARDBUS_BRIDGE: check_cardbus_bridge(); break;
    default: refuse(PCI_REFUSED_UNKNOWN_HEADER); break;
    }
}

// Every function of every bus up to last_bus that is there, visited with
// its header type byte (the holder names it meanwhile).  The device and
// function numbers run as one byte, 00h to FFh: functions 1 to 7 of a
// device are looked at only when its function 0 said it has them.  A
// refusal (a failed read, or one the visitor sets) ends the walk.  The
// visitor is a template argument, so that the placement's own walk is
// compiled as a plain loop around a direct call (the production test's
// size), and the utility's walk (_7E5C_Each_Function) is a copy of the
// compiler's that only the program using it links.
template <void (*visit)(U8 header)>
void walk_functions(U8 last_bus)
{
    // 16 bits, so that a last bus FFh ends; a refusal ends the scan where it
    // stands, the holder with it.
    for (U16 bus = 0; bus <= last_bus && no_refusal(); ++bus) {
        scan.holderBus = bus;
        bool multi = false;
        for (U16 df = 0; df < DEVICES_PER_BUS * FUNCTIONS_PER_DEVICE && no_refusal(); ++df) {
            const bool function0 = (df % FUNCTIONS_PER_DEVICE) == 0;
            if (function0) {
                multi = false;
            } else if (!multi) {
                continue;
            }
            scan.holderDevFunc = df;
            if (cfg_word(CFG_VENDOR_ID) == NO_DEVICE_VENDOR_ID) continue;  // nobody there
            const U8 header = cfg_byte(CFG_HEADER_TYPE);
            if (function0) multi = (header & HEADER_MULTI_FUNCTION) != 0;
            if (no_refusal()) visit(header);
        }
    }
}

// true when nobody but the card itself decodes the target block.
bool target_free(U8 last_bus)
{
    walk_functions<check_function>(last_bus);
    return no_refusal();
}

// The card's BAR1, read as the scan reads: a failure names the card as the
// device whose read failed.  The holder is cleared again after a good read.
U16 read_card_bar1()
{
    scan.holderBus = scan.busNo;
    scan.holderDevFunc = scan.devFunc;
    const U16 bar1 = cfg_word(CFG_BAR1);
    if (no_refusal()) {
        scan.holderBus = 0;
        scan.holderDevFunc = 0;
    }
    return bar1;
}

// The placement on the record set up for it (the card, base = its ASIC
// base, no holder): true with *lcrBase set, or false with the record the
// refusal.
bool placed(U16 *lcrBase, const U8 *known_last_bus)
{
    const U16 asicBase = scan.base;
    if (asicBase < PC_BOARD_PORTS_END) return refuse(PCI_REFUSED_LOW_PORTS);
    scan.base = 0;
    const U16 bar1 = read_card_bar1();
    if (!no_refusal()) return false;
    if (!(bar1 & BAR1_MOVE_BIT)) {
        scan.base = static_cast<U16>(bar1 & IO_BAR_MASK);
        if (scan.base < PC_BOARD_PORTS_END) return refuse(PCI_REFUSED_LOW_PORTS);
        *lcrBase = scan.base;
        return true;
    }
    // After an ASIC block in the last 256 ports the next block would wrap to
    // port 0, among the PC's own controllers.
    scan.base = asicBase;
    if (asicBase >= BRIDGE_BLOCK_MASK) return refuse(PCI_REFUSED_PAST_FFFF);
    scan.base = static_cast<U16>((asicBase + BRIDGE_BLOCK_STEP) & BRIDGE_BLOCK_MASK);
    U8 last_bus = 0;
    if (known_last_bus != nullptr) {
        last_bus = *known_last_bus;
    } else if (pci_bios_present(nullptr, nullptr, &last_bus) != 0) {
        return refuse(PCI_REFUSED_NO_BIOS);
    }
    if (!target_free(last_bus)) return false;

    // The write's own status is not trusted either way: what configuration
    // space holds afterwards decides.  A refused rewrite leaves the card
    // where the BIOS put it, which this program does not drive.
    write_configuration_word(static_cast<U8>(scan.busNo), static_cast<U8>(scan.devFunc), CFG_BAR1,
                             scan.base);
    const U16 back = read_card_bar1();
    if (!no_refusal()) return false;
    if ((back & IO_BAR_MASK) != scan.base) return refuse(PCI_REFUSED_REWRITE_FAILED);
    *lcrBase = scan.base;
    return true;
}

// A fresh record: the device, base, no holder, no reason yet.
void start_record(U8 busNo, U8 devFunc, U16 base)
{
    scan = PCI_Refusal{0, busNo, devFunc, base, 0, 0};
}

PCI_Refusal refusals[MAX_REFUSALS];
U16 refusal_count;

// Kept once each: a BIOS that answers every search with the same device
// gives one line, not thousands.

void keep(const PCI_Refusal &r)
{
    for (U16 i = 0; i < refusal_count; ++i)
        if (refusals[i].reason == r.reason && refusals[i].busNo == r.busNo &&
            refusals[i].devFunc == r.devFunc && refusals[i].base == r.base &&
            refusals[i].holderBus == r.holderBus && refusals[i].holderDevFunc == r.holderDevFunc)
            return;
    if (refusal_count < MAX_REFUSALS) refusals[refusal_count++] = r;
}

// Discovery (see the description below).
enum class Next { Search, Stop };

struct Discovery {
    U16 *existCards;
    PCI_INFO *info;
    U16 pci_CardNo;
    U8 last_bus;
};

// The refusal the record holds, kept; the search goes on.
Next kept()
{
    keep(scan);
    return Next::Search;
}

Next examine(Discovery &d, U8 busNo, U8 devFunc)
{
    // The device's own reads: a failure names the device itself.
    start_record(busNo, devFunc, 0);
    scan.holderBus = busNo;
    scan.holderDevFunc = devFunc;
    U16 id = cfg_word(CFG_SUBSYSTEM_VENDOR_ID);
    if (!no_refusal()) return kept();
    if (id != CARD_SUBSYSTEM_VENDOR_ID) return Next::Search;  // another board on the same bridge
    id = cfg_word(CFG_SUBSYSTEM_ID);
    if (!no_refusal()) return kept();
    if (id != CARD_SUBSYSTEM_ID) return Next::Search;

    if (d.pci_CardNo >= MAX_CARDS) {
        start_record(busNo, devFunc, 0);
        refuse(PCI_REFUSED_TOO_MANY);
        kept();
        return Next::Stop;
    }

    const U16 baseAddr = static_cast<U16>(cfg_word(CFG_BAR2) & IO_BAR_MASK);
    U8 irq = cfg_byte(CFG_INTERRUPT_LINE);
    if (!no_refusal()) return kept();
    U16 lcrBase = 0;
    start_record(busNo, devFunc, baseAddr);
    if (!placed(&lcrBase, &d.last_bus)) return kept();

    PCI_Info &slot = pci_Info[d.pci_CardNo];
    slot.busNo = busNo;
    slot.devFunc = devFunc;
    slot.initFlag = id;  // the subsystem id just compared: the marker
    slot.baseAddr = baseAddr;
    slot.lcrBase = lcrBase;
    if (irq > IRQ_HIGHEST || irq < IRQ_LOWEST) irq = 0;

    d.info->baseAddr[d.pci_CardNo] = slot.lcrBase;
    slot.irqNo = irq;
    d.info->irqNo[d.pci_CardNo] = irq;

    _ASIC_WRITE(d.pci_CardNo, ASIC_MODE, DISCOVERY_MODE);
    ++d.pci_CardNo;
    *d.existCards = d.pci_CardNo;
    return Next::Search;
}

struct IdPair {
    U16 device_id, vendor_id;
};
constexpr IdPair SEARCHED_PAIRS[] = {{PLX9050_DEVICE_ID, PLX_VENDOR_ID},
                                     {MAKER_DEVICE_ID, MAKER_VENDOR_ID}};

// The refusals' report texts (see _7E5C_Print_Refusal).
const char *const CARD_REFUSAL_TEXT[] = {  // by reason - 1
    "its block at %04X lies among the PC's own ports.\n",               // PCI_REFUSED_LOW_PORTS
    "its bridge block cannot move past FFFF (ASIC block at %04X).\n",   // PCI_REFUSED_PAST_FFFF
    "its bridge block cannot move to %04X, which %02x:%02x.%x decodes.\n",  // PCI_REFUSED_TARGET_HELD
    "the PCI BIOS did not move its bridge block to %04X.\n",            // PCI_REFUSED_REWRITE_FAILED
    nullptr,  // PCI_REFUSED_CONFIG_READ: a line of its own
    nullptr,  // PCI_REFUSED_TOO_MANY: a line of its own
    nullptr,  // PCI_REFUSED_NO_BIOS: a line of its own
    "its bridge block cannot move to %04X, outside the window of bridge %02x:%02x.%x.\n",  // ..._OUTSIDE_WINDOW
    "its bridge block cannot move to %04X: %02x:%02x.%x cannot be checked.\n",  // ..._UNKNOWN_HEADER
};
static_assert(PCI_REFUSED_LOW_PORTS == 1 && PCI_REFUSED_PAST_FFFF == 2 &&
                  PCI_REFUSED_TARGET_HELD == 3 && PCI_REFUSED_REWRITE_FAILED == 4 &&
                  PCI_REFUSED_OUTSIDE_WINDOW == 8 && PCI_REFUSED_UNKNOWN_HEADER == 9,
              "CARD_REFUSAL_TEXT is in the order of the reasons");
constexpr U16 CARD_REFUSAL_TEXTS = sizeof CARD_REFUSAL_TEXT / sizeof CARD_REFUSAL_TEXT[0];
}  // namespace

// ---------------------------------------------------------------------------
// Where the bridge block may go.
//
// A bridge block with bit 7 of BAR1 set must move to the 256-port block after
// the ASIC's.  A PCI BIOS packs I/O blocks tightly, so that block may well be
// somebody else's: before the move every function of every bus up to the
// last bus the presence check reports is looked at, through configuration
// reads of the PCI BIOS only, and the move is refused when any other decoder
// could answer a port of the target block.  These configuration registers
// are read, and no others:
//   every device, function 0:      vendor id (00h, word); when it is not
//                                  FFFFh (nobody there), the header type
//                                  (0Eh, byte), whose bit 7 says whether
//                                  functions 1 to 7 exist
//   functions 1 to 7 of a multi-function device: vendor id (00h), and the
//                                  header type (0Eh) where there is one
//   type 0 header (a device):      the low words of BARs 10h, 14h, 18h, 1Ch,
//                                  20h and 24h (a 64-bit memory BAR's upper
//                                  half is skipped, not read)
//   type 1 header (PCI-to-PCI bridge): the low words of BARs 10h and 14h,
//                                  I/O base and limit (1Ch, 1Dh, bytes),
//                                  secondary and subordinate bus numbers
//                                  (19h, 1Ah, bytes), and the upper 16 bits
//                                  of base and limit (30h, 32h, words) only
//                                  when the window decodes 32 bits
//   type 2 header (CardBus bridge): the low words of its two I/O windows'
//                                  bases and limits (2Ch, 30h, 34h, 38h)
// An I/O BAR decodes at most 256 ports and is aligned to its size, so it
// overlaps the 256-aligned target block exactly when its base lies inside
// that block.  The low word of a BAR is read only: an I/O BAR whose upper
// word is not zero is taken at its low word, which can only refuse a move
// that was safe, never allow one that is not.  A bridge window is 4K-aligned,
// so a 256-port block lies wholly inside it or wholly outside.  A bridge that
// the card sits behind (its bus between the bridge's secondary and
// subordinate bus) is no rival: the target must lie inside its window, or the
// moved block would be cut off from the card.  Decisions of this design:
// a device with a header type other than 0, 1 or 2 cannot be checked and
// refuses the move; so does any configuration read of the scan that fails.
// The card's own BAR1 is the one register not counted.  A card moved earlier
// in the same discovery is counted at its new place, because its BAR1 is
// read back from configuration space like everybody else's.

U16 _7E5C_Place_Bridge(U8 busNo, U8 devFunc, U16 asicBase, U16 *lcrBase, PCI_Refusal *why)
{
    start_record(busNo, devFunc, asicBase);
    if (placed(lcrBase, nullptr)) return 0;
    *why = scan;
    return 1;
}

namespace {
void (*each_visitor)(U8 bus, U8 devFunc, U8 header);
void visit_each(U8 header)
{
    each_visitor(static_cast<U8>(scan.holderBus), static_cast<U8>(scan.holderDevFunc), header);
}
}  // namespace

// The walk of the placement's scan, for a caller that looks at every
// function itself: the same configuration reads (vendor id, header type),
// the same order.
U16 _7E5C_Each_Function(void (*visit)(U8 busNo, U8 devFunc, U8 header))
{
    U8 last_bus = 0;
    if (pci_bios_present(nullptr, nullptr, &last_bus) != 0) return 1;
    start_record(0, 0, 0);
    each_visitor = visit;
    walk_functions<visit_each>(last_bus);
    return no_refusal() ? 0 : 1;
}

U16 _7E5C_Refusals(const PCI_Refusal **list)
{
    *list = refusals;
    return refusal_count;
}

// ---------------------------------------------------------------------------
// Discovery.
//
// Deliberate design decisions beyond the bare search loop:
// - Each pair of identifiers is searched with its own index, the bridge's
//   pair to its end first, then the maker's: a foreign board on the bridge's
//   identifiers can never hide a card on the maker's.
// - At most MAX_CARDS cards are stored.  After the twelfth, the search goes
//   on only until the next device that carries the card's subsystem ids
//   (two reads each), which is reported as "more than twelve" and ends it;
//   nothing is ever written past the table or the caller's list.
// - A device is stored and counted only when every configuration read it
//   needs (subsystem ids, ASIC base, interrupt line, bridge base and its
//   placement) has succeeded.  A device whose read fails is skipped like a
//   foreign board, so every marked slot holds valid bases and the first
//   *existCards list entries are filled.  Nothing of a skipped device
//   reaches the table.
// - A card whose blocks lie in the PC's own ports below 0x100 (an unassigned
//   base address register reads 0 there), or whose bridge block cannot be
//   placed safely (_7E5C_Place_Bridge), is skipped with its registers
//   untouched.
// - Each pair's search ends after index 0xFFFF, the last one a 16-bit index
//   can name, even when the PCI BIOS answers that one too.
// - Every refusal is kept for _7E5C_Refusals; the call itself prints nothing.
U16 _7E5C_Initial(U16 *existCards, PCI_INFO *info)
{
    *existCards = 0;
    refusal_count = 0;
    Discovery d = {existCards, info, 0, 0};

    if (pci_bios_present(nullptr, nullptr, &d.last_bus) != 0) {
        start_record(0, 0, 0);
        refuse(PCI_REFUSED_NO_BIOS);
        keep(scan);
        return NO_PCI_BIOS;
    }

    for (const IdPair &pair : SEARCHED_PAIRS) {
        U16 n = 0;
        do {
            U8 busNo = 0;
            U8 devFunc = 0;
            if (find_pci_device(pair.device_id, pair.vendor_id, n, &busNo, &devFunc) != 0) break;
            if (examine(d, busNo, devFunc) == Next::Stop) return 0;
        } while (n++ != LAST_SEARCH_INDEX);  // index FFFFh is the last one searched
    }
    return 0;
}

// The report line of one refusal.  Devices are named as bus:device.function
// in lower-case hexadecimal, as lspci names them.  A card's refusal is
// "PCI-7E5C at <card> not used: " and the reason's own text, which takes the
// base and then the holder's location, as far as it names them.
void _7E5C_Print_Refusal(const PCI_Refusal *why)
{
    const U16 reason = why->reason;
    if (reason == PCI_REFUSED_NO_BIOS) {
        con_printf("!!!!! No PCI BIOS: no card can be found.\n");
        return;
    }
    if (reason == PCI_REFUSED_TOO_MANY) {
        con_printf("!!!!! More than %d PCI-7E5C cards: the rest are not listed.\n", MAX_CARDS);
        return;
    }
    const U16 holder_bus = why->holderBus;
    const U16 holder_device = why->holderDevFunc >> 3;
    const U16 holder_function = why->holderDevFunc & 7;
    if (reason == PCI_REFUSED_CONFIG_READ) {
        con_printf("!!!!! A configuration read of %02x:%02x.%x failed: ", holder_bus, holder_device,
               holder_function);
        if (why->holderBus == why->busNo && why->holderDevFunc == why->devFunc)
            con_printf("that device is not used.\n");
        else
            con_printf("the card at %02x:%02x.%x is not used.\n", why->busNo, why->devFunc >> 3,
                   why->devFunc & 7);
        return;
    }
    con_printf("!!!!! PCI-7E5C at %02x:%02x.%x not used: ", why->busNo, why->devFunc >> 3,
           why->devFunc & 7);
    const char *text = reason - 1u < CARD_REFUSAL_TEXTS ? CARD_REFUSAL_TEXT[reason - 1] : nullptr;
    U16 value = why->base;
    if (text == nullptr) {  // a reason this driver does not know
        text = "refused (reason %d).\n";
        value = reason;
    }
    con_printf(text, value, holder_bus, holder_device, holder_function);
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

// The output port is written here, not through _ASIC_WRITE: a port
// violation's call path names _7E5C_DO as the function that wrote.  The other
// register operations go through _ASIC_READ and _ASIC_WRITE, whose slot check
// and result (NO_CARD for a card number without a card) they share.
U16 _7E5C_DO(U16 cardNo, U16 doData)
{
    const PCI_Info *slot = card_slot(cardNo);
    if (slot == nullptr) return NO_CARD;
    outpw(asic_port(slot, ASIC_DOUT), static_cast<U16>(doData & 0xFF));
    return DONE;
}

U16 _7E5C_DI(U16 cardNo, U16 *diData)
{
    const U16 result = _ASIC_READ(cardNo, ASIC_DIN, diData);
    if (result == DONE) *diData &= 0xFF;
    return result;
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
    return _ASIC_READ(cardNo, select_register(IndexNo, ASIC_IDXLAH1, ASIC_IDXLAH2, ASIC_IDXLAH3),
                      IndexData);
}

U16 _7E5C_CLR_IdxLah(U16 cardNo, U16 IndexNo)
{
    return _ASIC_WRITE(cardNo, select_register(IndexNo, ASIC_IDXLAH1, ASIC_IDXLAH2, ASIC_IDXLAH3), 0);
}

U16 _7E5C_Read_Status(U16 cardNo, U16 *Status)
{
    return _ASIC_READ(cardNo, ASIC_STATUS, Status);
}

U16 _7E5C_ModeSelect(U16 cardNo, U16 Mode)
{
    return _ASIC_WRITE(cardNo, ASIC_MODE, Mode);
}

U16 _7E5C_Set_Int0Perd(U16 cardNo, U16 Int0Perd)
{
    return _ASIC_WRITE(cardNo, ASIC_INT0PERD, Int0Perd);
}

U16 _7E5C_Set_Int1Perd(U16 cardNo, U16 Int1Perd)
{
    return _ASIC_WRITE(cardNo, ASIC_INT1PERD, Int1Perd);
}

U16 _7E5C_Set_PWMPerd(U16 cardNo, U16 PWMNo, U16 PWMPerd)
{
    return _ASIC_WRITE(cardNo, select_register(PWMNo, ASIC_PWM1PERD, ASIC_PWM2PERD, ASIC_PWM3PERD),
                       PWMPerd);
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
//
// When the ready wait of the write ran out, the chip may still be busy
// programming: a busy 93C46 ignores commands, so the read-back and the
// write-disable went nowhere and the chip would stay write-enabled.  Then
// the driver waits for ready once more (within the same bound) and sends
// the write-disable again (write_eeprom_verified, PCI/PLX_UTIL).
U16 _PLX_Write_Eeprom(U16 cardNo, U16 index, U16 data)
{
    const PCI_Info *slot = card_slot(cardNo);
    if (slot == nullptr) return 0;
    U16 tmp = 0;
    // A write that never reported its end is not a good write.
    return write_eeprom_verified(slot->lcrBase, index, data, &tmp) == EEPROM_WRITE_GOOD ? 1 : 0;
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
