// Bridge services for the PLX PCI 9050: its local configuration registers
// (LCR) reached as I/O ports at an LCR base, the register bits the card uses,
// and the 93C46 serial EEPROM on the bridge's EEPROM lines, driven bit by bit.
#ifndef PCI_PLX_UTIL_H
#define PCI_PLX_UTIL_H

#include "../platform/types.h"

// Register offsets from the LCR base.
constexpr U16 PLX_INTCSR = 0x4C;       // interrupt control/status, low byte
constexpr U16 PLX_CNTRL = 0x50;        // control register, low half: user I/O pins
constexpr U16 PLX_CNTRL_TOP = 0x53;    // control register, top byte: EEPROM, reload, reset

// Interrupt control/status byte.
constexpr U8 PLX_INT1_ENABLE = 0x01;
constexpr U8 PLX_INT1_ACTIVE_HIGH = 0x02;
constexpr U8 PLX_INT1_ACTIVE = 0x04;
constexpr U8 PLX_INT2_ENABLE = 0x08;
constexpr U8 PLX_INT2_ACTIVE_HIGH = 0x10;
constexpr U8 PLX_INT2_ACTIVE = 0x20;
constexpr U8 PLX_PCI_INT_ENABLE = 0x40;
constexpr U8 PLX_SW_INT = 0x80;

// Top byte of the control register.
constexpr U8 PLX_EE_CLK = 0x01;
constexpr U8 PLX_EE_CS = 0x02;
constexpr U8 PLX_EE_DI = 0x04;        // data to the EEPROM
constexpr U8 PLX_EE_DO = 0x08;        // data from the EEPROM (read only)
constexpr U8 PLX_EE_PRESENT = 0x10;   // EEPROM status bit (read only)
constexpr U8 PLX_RELOAD = 0x20;
constexpr U8 PLX_SW_RESET = 0x40;

// Register access, one port access of the named width at plx_lcr_ba + n
// (n a byte offset into the bridge's registers: PLX_INTCSR and the others
// above).
U32 read_LCR_dword(U16 plx_lcr_ba, U16 n);
U16 read_LCR_word(U16 plx_lcr_ba, U16 n);
U8 read_LCR_byte(U16 plx_lcr_ba, U16 n);
void write_LCR_dword(U16 plx_lcr_ba, U16 n, U32 value);
void write_LCR_word(U16 plx_lcr_ba, U16 n, U16 value);
void write_LCR_byte(U16 plx_lcr_ba, U16 n, U16 value);

// User I/O pins 0 to 3.  A pin number above 3 makes no access and returns 1.
// Pin n's field is bits 3n to 3n+2 of the control register: m is the whole
// three-bit field (only its low 3 bits are used), whose top bit (4) is the
// pin's data level; *g receives that level alone, 0 or 1.
U16 set_user_io_pin(U16 plx_lcr_ba, U16 n, U16 m);
U16 get_user_io_pin(U16 plx_lcr_ba, U16 n, U16 *g);

// Interrupt inputs, software interrupt, reset, reload, EEPROM status.  n
// is the bridge's local interrupt input, 1 or 2 (the card's INT0 and INT1):
// plx_int_control takes any other n as the PCI interrupt enable (bit 6,
// from enable), interrupt_status as input 1.  enable and act_h are flags
// (nonzero sets the bit); interrupt_status gives the input's active bit, 0
// or 1, interrupt_status2 the whole INTCSR byte.
void plx_int_control(U16 plx_lcr_ba, U16 n, U16 enable, U16 act_h);
U16 interrupt_status(U16 plx_lcr_ba, U16 n);
U16 interrupt_status2(U16 plx_lcr_ba);
void generate_sw_int(U16 plx_lcr_ba);
void clear_sw_int(U16 plx_lcr_ba);
void software_reset(U16 lcr_ba);
void reload_eeprom(U16 lcr_ba);
U16 check_eeprom_valid(U16 plx_lcr_ba);

// Serial EEPROM, 93C46 in 16-bit organisation: 64 words.  adr is a byte
// address; the word reached is (adr >> 1) & 0x3F.  Each returns 0, except
// write_eeprom when the EEPROM never reports the end of its programming:
// then it gives up after a bounded wait and returns 1.
//
// The bound of that wait, in back-to-back reads of the status line.  A 93C46
// finishes its self-timed programming in at most about 10 ms; a port read on
// PCI can take as little as about 0.2 us, so 10 ms is some 50,000 reads at
// the fastest.  1,000,000 reads is then at least 200 ms, twenty times the
// worst programming time, and on a slower bus the wait only grows longer, so
// a working EEPROM never hits it, while a dead or stuck-busy one ends the
// wait after some 200 ms to a second or so instead of hanging the program.
constexpr U32 EEPROM_READY_MAX_READS = 1000000;
U16 read_eeprom(U16 ba, U16 adr, U16 *data);
U16 write_eeprom(U16 ba, U16 adr, U16 data);
U16 write_eeprom_enable(U16 ba);
U16 write_eeprom_disable(U16 ba);
// Selects the EEPROM and waits, within the same bound, until its data line
// reports ready (the end of a programming cycle); leaves the lines idle.
// 0 when it became ready, 1 when the bound passed first.
U16 wait_eeprom_ready(U16 ba);

// One verified write of a word: EWEN, WRITE, READ of the same word into
// *read_back, EWDS.  When the EEPROM never reported the end of its
// programming it is waited for once more and EWDS sent again, so that a
// chip that finishes late is left write-disabled all the same.
constexpr U16 EEPROM_WRITE_GOOD = 0;     // ready, and the word reads back
constexpr U16 EEPROM_WRITE_DIFFERS = 1;  // ready, but another word reads back
constexpr U16 EEPROM_NEVER_READY = 2;    // the ready wait ran out
U16 write_eeprom_verified(U16 ba, U16 adr, U16 data, U16 *read_back);

#endif
