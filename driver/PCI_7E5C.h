// Card driver for the PCI-7E5C: the table of found cards, discovery through
// the PCI BIOS, and every card operation.
//
// Card numbers (cardNo) run from 0 to 11 in the order discovery stored the
// cards.  Ports and bases are I/O port numbers; busNo and devFunc are as the
// PCI BIOS gives them (devFunc: device number << 3 | function number).
// Every operation on a slot that holds no card, or on a card number above 11,
// touches no port and writes no out-parameter; those with a result return 1
// then (_PLX_Write_Eeprom returns 0, its "not written").  The one exception
// is _7E5C_Get_IRQ_Channel, which touches no port anyway: it reports the
// irqNo of any slot 0 to 11 (0 for a slot that never held a card) and writes
// nothing for a card number above 11.
#ifndef DRIVER_PCI_7E5C_H
#define DRIVER_PCI_7E5C_H

#include "../platform/types.h"

constexpr U16 MAX_CARDS = 12;
constexpr U16 CARD_MARKER = 0x7E5C;  // initFlag of a slot that holds a card

// The caller's list of found cards: bridge (LCR) base and interrupt line.
struct PCI_INFO {
    U16 baseAddr[MAX_CARDS];
    U16 irqNo[MAX_CARDS];
};

// The driver's record of one card.
struct PCI_Info {
    U16 initFlag;  // CARD_MARKER when the slot holds a card
    U16 busNo;
    U16 devFunc;
    U16 lcrBase;   // bridge local configuration registers
    U16 baseAddr;  // ASIC register block
    U16 irqNo;     // 2 to 15, or 0 for none
};

extern PCI_Info pci_Info[MAX_CARDS];

// Discovery: fills pci_Info and *info, writes the count through existCards.
// Returns 32 when there is no PCI BIOS, otherwise 0.  It prints nothing;
// what it refused to take is kept for _7E5C_Refusals.
U16 _7E5C_Initial(U16 *existCards, PCI_INFO *info);

// Why discovery left something out.  busNo/devFunc name the device that was
// refused (a card, or for a failed read the device being read); base is the
// port base concerned; holderBus/holderDevFunc name the other device that
// decodes the target block (or whose configuration read failed, or the
// bridge whose window the card sits behind).  Fields a reason does not use
// are 0.
struct PCI_Refusal {
    U16 reason;
    U16 busNo;
    U16 devFunc;
    U16 base;
    U16 holderBus;
    U16 holderDevFunc;
};

constexpr U16 PCI_REFUSED_LOW_PORTS = 1;       // a block at base lies below port 100h
constexpr U16 PCI_REFUSED_PAST_FFFF = 2;       // the bridge block would move past FFFFh (base: ASIC base)
constexpr U16 PCI_REFUSED_TARGET_HELD = 3;     // another device decodes the target block at base
constexpr U16 PCI_REFUSED_REWRITE_FAILED = 4;  // BAR1 did not read back as base after the rewrite
constexpr U16 PCI_REFUSED_CONFIG_READ = 5;     // a configuration read of the holder failed
constexpr U16 PCI_REFUSED_TOO_MANY = 6;        // more than twelve cards; the rest not listed
constexpr U16 PCI_REFUSED_NO_BIOS = 7;         // no PCI BIOS
constexpr U16 PCI_REFUSED_OUTSIDE_WINDOW = 8;  // target block outside the I/O window of the
                                               // bridge the card sits behind (the holder)
constexpr U16 PCI_REFUSED_UNKNOWN_HEADER = 9;  // the holder has a header whose decoding
                                               // cannot be checked

// Places a card's bridge (LCR) block.  Reads Base Address Register 1
// (configuration word 14h): with bit 7 clear the block stays where it is
// (value AND FFFCh), refused below 100h; with bit 7 set it moves to
// (asicBase + 100h) AND FF00h, but only after a scan of every function on
// every bus has shown that no other device decodes that 256-port block, and
// the new base is used only when word 14h reads it back.  Returns 0 with
// *lcrBase set, or 1 with *why filled; no port of the card is touched
// either way.
U16 _7E5C_Place_Bridge(U8 busNo, U8 devFunc, U16 asicBase, U16 *lcrBase, PCI_Refusal *why);

// Visits every function of every bus the PCI BIOS reports, in the order
// and with the configuration reads of _7E5C_Place_Bridge's scan (vendor id,
// header type; functions 1 to 7 only of a multi-function device), with its
// location and header type byte; nothing else is read or written.  The
// visitor makes its own reads.  Returns 0, or 1 when there is no PCI BIOS
// or a read of the walk failed (the walk ends there).
U16 _7E5C_Each_Function(void (*visit)(U8 busNo, U8 devFunc, U8 header));

// The refusals of the last discovery, in the order they happened, each kept
// once; at most MAX_REFUSALS are kept (later ones are dropped).  Returns
// their number and points *list at the first.
constexpr U16 MAX_REFUSALS = 16;
U16 _7E5C_Refusals(const PCI_Refusal **list);

// Prints the report line of one refusal, in the report's "!!!!! " style.
void _7E5C_Print_Refusal(const PCI_Refusal *why);

// ASIC register offsets from the card's baseAddr.
constexpr U16 ASIC_CNT1 = 0x00;
constexpr U16 ASIC_CNT2 = 0x02;
constexpr U16 ASIC_CNT3 = 0x04;
constexpr U16 ASIC_IDXLAH1 = 0x06;
constexpr U16 ASIC_IDXLAH2 = 0x08;
constexpr U16 ASIC_IDXLAH3 = 0x0A;
constexpr U16 ASIC_STATUS = 0x0C;
constexpr U16 ASIC_DOUT = 0x10;
constexpr U16 ASIC_MODE = 0x12;
constexpr U16 ASIC_INT0PERD = 0x16;
constexpr U16 ASIC_INT1PERD = 0x18;
constexpr U16 ASIC_PWM1PERD = 0x1A;
constexpr U16 ASIC_PWM2PERD = 0x1C;
constexpr U16 ASIC_PWM3PERD = 0x1E;
constexpr U16 ASIC_DIN = 0x40;
constexpr U16 ASIC_CLR_IRQ0 = 0x80;
constexpr U16 ASIC_CLR_IRQ1 = 0x90;

// Register operations: 0 when done, 1 when the slot holds no card.
// Every ASIC access is one 16-bit port access at baseAddr OR the offset.
// doData: its low byte drives the eight output lines (the word is written
// with a zero high byte).  *diData: the eight input lines in the low byte,
// the high byte 0.  CntNo and IndexNo pick counter (index latch) 1 for 1, 2
// for 2 and 3 for any other value; *CntData and *IndexData are the 16-bit
// register as read.  Mode, Int0Perd, Int1Perd and PWMPerd are the raw
// 16-bit register values, written unchanged: the driver gives them no unit
// (PWMNo picks PWM 1, 2 or 3 as CntNo does).  RegAddr of _ASIC_WRITE and
// _ASIC_READ is a port offset in the ASIC block (ASIC_* above), any value.
U16 _7E5C_DO(U16 cardNo, U16 doData);
U16 _7E5C_DI(U16 cardNo, U16 *diData);
U16 _7E5C_Read_Cnt(U16 cardNo, U16 CntNo, U16 *CntData);
U16 _7E5C_Read_Index(U16 cardNo, U16 IndexNo, U16 *IndexData);
U16 _7E5C_CLR_IdxLah(U16 cardNo, U16 IndexNo);
U16 _7E5C_Read_Status(U16 cardNo, U16 *Status);
U16 _7E5C_ModeSelect(U16 cardNo, U16 Mode);
U16 _7E5C_Set_Int0Perd(U16 cardNo, U16 Int0Perd);
U16 _7E5C_Set_Int1Perd(U16 cardNo, U16 Int1Perd);
U16 _7E5C_Set_PWMPerd(U16 cardNo, U16 PWMNo, U16 PWMPerd);
U16 _ASIC_WRITE(U16 cardNo, U16 RegAddr, U16 asic_DO);
U16 _ASIC_READ(U16 cardNo, U16 RegAddr, U16 *asic_DI);

// Interrupts, reset, polarity.  The card's INT0 reaches the bridge's local
// interrupt input 1, its INT1 input 2.  int1Flag and int2Flag: nonzero
// enables input 1 (input 2), active high, 0 disables it; both card requests
// are then cleared.  *ch1 and *ch2: 1 when that input is enabled and
// requesting, else 0.  *irq_no: the card's interrupt line, 2 to 15, 0 for
// none (a PC line number, not a vector).  c1 and c2: nonzero sets user I/O
// pin 0 (pin 1) high, 0 low.
void _7E5C_CLR_IRQ0(U16 cardNo);
void _7E5C_CLR_IRQ1(U16 cardNo);
void _7E5C_Set_INT_Control(U16 cardNo, U16 int1Flag, U16 int2Flag);
void _7E5C_Get_IRQ_Status(U16 cardNo, U16 *ch1, U16 *ch2);
void _7E5C_Get_IRQ_Channel(U16 cardNo, U16 *irq_no);
void _7E5C_Software_Reset(U16 cardNo);
void _7E5C_Set_INT_Polarity(U16 cardNo, U16 c1, U16 c2);

// EEPROM and software interrupt.  The 93C46 holds 64 words of 16 bits.
// index is a byte address, not a word number: the word reached is
// (index >> 1) & 3Fh, so word N is at index 2 * N (index 5 reaches word 02,
// as 4 does; 80h reaches word 00 again).  data is the whole 16-bit word.
// _PLX_Write_Eeprom is EWEN, the write, a read-back of the same word, EWDS;
// it returns 1 when the read-back equals data, 0 otherwise.
U16 _PLX_Write_Eeprom(U16 cardNo, U16 index, U16 data);  // 1: read-back matches
void _PLX_Read_Eeprom(U16 cardNo, U16 index, U16 *data);
void _PLX_Generate_sw_int(U16 cardNo);

#endif
