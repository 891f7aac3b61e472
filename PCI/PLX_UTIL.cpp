// Bridge services for the PLX PCI 9050: local configuration register access,
// the register bits the card uses, and the 93C46 serial EEPROM driven bit by
// bit through the top byte of the control register.
#include "PLX_UTIL.h"

#include "../platform/operations.h"
#include "PCI_UTIL.h"

namespace {
// Register access: base + offset, a 16-bit sum.
inline U16 lcr_port(U16 plx_lcr_ba, U16 n) { return static_cast<U16>(plx_lcr_ba + n); }

// User I/O pins (see below).
constexpr U16 USER_IO_PINS = 4;
constexpr U16 USER_IO_FIELD = 0x7;      // a pin's three bits
constexpr U16 USER_IO_DATA_SHIFT = 2;   // the data bit within the field

// Everything but pin n's field, and pin n's field alone.
const U16 uiomask1[USER_IO_PINS] = {0xFFF8, 0xFFC7, 0xFE3F, 0xF1FF};
const U16 uiomask2[USER_IO_PINS] = {0x0007, 0x0038, 0x01C0, 0x0E00};

inline U16 field_shift(U16 n) { return static_cast<U16>(3 * n); }

// Interrupt control/status byte.
inline U8 with_bit(U8 byte_value, U8 mask, bool set)
{
    return static_cast<U8>(set ? (byte_value | mask) : (byte_value & ~mask));
}

// Serial EEPROM (see below): the lines at offset 0x53 and the command words.
constexpr U8 EE_IDLE = 0x00;                          // deselected, clock and data low
constexpr U8 EE_SELECT = PLX_EE_CS;                   // selected, clock low, data 0
constexpr U8 EE_SELECT_DATA1 = PLX_EE_CS | PLX_EE_DI; // selected, clock low, data 1

constexpr U16 EE_WORD_MASK = 0x3F;
constexpr U16 EE_DATA_BITS = 16;

// A command is one word of 9 bits, sent most significant first: the start
// bit, a 2-bit opcode and the 6-bit word address (for EWEN and EWDS, which
// share the opcode 00, the top two address bits say which it is).
constexpr U16 EE_COMMAND_BITS = 9;
constexpr U16 EE_START_BIT = 1u << 8;
constexpr U16 EE_OPCODE_SHIFT = 6;
constexpr U16 EE_READ = EE_START_BIT | 2u << EE_OPCODE_SHIFT;   // 1 10 aaaaaa
constexpr U16 EE_WRITE = EE_START_BIT | 1u << EE_OPCODE_SHIFT;  // 1 01 aaaaaa
constexpr U16 EE_EWEN = EE_START_BIT | 0x3F;                    // 1 00 11xxxx
constexpr U16 EE_EWDS = EE_START_BIT | 0x00;                    // 1 00 00xxxx

inline void ee_write(U16 ba, U8 lines) { write_LCR_byte(ba, PLX_CNTRL_TOP, lines); }
inline bool ee_data_out(U16 ba) { return (read_LCR_byte(ba, PLX_CNTRL_TOP) & PLX_EE_DO) != 0; }
inline U16 ee_word_number(U16 adr) { return static_cast<U16>((adr >> 1) & EE_WORD_MASK); }

// One bit, data first with the clock low, then the rising edge.  The clock is
// left high; the next write brings it low again.
void ee_clock_bit(U16 ba, bool one)
{
    const U8 lines = one ? EE_SELECT_DATA1 : EE_SELECT;
    ee_write(ba, lines);
    ee_write(ba, static_cast<U8>(lines | PLX_EE_CLK));
}

// The low `bits` bits of value, most significant first.
void ee_send(U16 ba, U16 value, U16 bits)
{
    while (bits > 0) {
        --bits;
        ee_clock_bit(ba, ((value >> bits) & 1) != 0);
    }
}

// Deselect, select with the clock low, then the command word: the start of
// every command.
void ee_command(U16 ba, U16 command)
{
    ee_write(ba, EE_IDLE);
    ee_write(ba, EE_SELECT);
    ee_send(ba, command, EE_COMMAND_BITS);
}

// EWEN and EWDS: the command word alone.
U16 ee_mode_command(U16 ba, U16 command)
{
    ee_command(ba, command);
    ee_write(ba, EE_IDLE);
    return 0;
}
}  // namespace

// ---------------------------------------------------------------------------
// Register access: one port access of the named width at base + offset (a
// 16-bit sum).

U32 read_LCR_dword(U16 plx_lcr_ba, U16 n) { return inpd(lcr_port(plx_lcr_ba, n)); }

U16 read_LCR_word(U16 plx_lcr_ba, U16 n) { return inpw(lcr_port(plx_lcr_ba, n)); }

U8 read_LCR_byte(U16 plx_lcr_ba, U16 n) { return inpb(lcr_port(plx_lcr_ba, n)); }

void write_LCR_dword(U16 plx_lcr_ba, U16 n, U32 value)
{
    outpd(lcr_port(plx_lcr_ba, n), value);
}

void write_LCR_word(U16 plx_lcr_ba, U16 n, U16 value)
{
    outpw(lcr_port(plx_lcr_ba, n), value);
}

void write_LCR_byte(U16 plx_lcr_ba, U16 n, U16 value)
{
    outpb(lcr_port(plx_lcr_ba, n), static_cast<U8>(value));
}

// ---------------------------------------------------------------------------
// User I/O pins.  Pin n owns bits 3n..3n+2 of the control register's low
// half: two configuration bits and, on top, the pin's data level.

// The bridge has four user I/O pins and the mask tables four entries.  A
// larger pin number is refused with 1 before any port is touched, rather
// than indexing past the tables: a deliberate design decision.
U16 set_user_io_pin(U16 plx_lcr_ba, U16 n, U16 m)
{
    if (n >= USER_IO_PINS) return 1;
    const U16 field = static_cast<U16>((m & USER_IO_FIELD) << field_shift(n));
    U16 w = inpw(lcr_port(plx_lcr_ba, PLX_CNTRL));
    w = static_cast<U16>((w & uiomask1[n]) | field);
    outpw(lcr_port(plx_lcr_ba, PLX_CNTRL), w);
    return 0;
}

// Same refusal as set_user_io_pin; *g is left as it was then.
U16 get_user_io_pin(U16 plx_lcr_ba, U16 n, U16 *g)
{
    if (n >= USER_IO_PINS) return 1;
    const U16 w = inpw(lcr_port(plx_lcr_ba, PLX_CNTRL));
    *g = static_cast<U16>(((w & uiomask2[n]) >> field_shift(n)) >> USER_IO_DATA_SHIFT);
    return 0;
}

// ---------------------------------------------------------------------------
// Interrupt control/status byte (offset 0x4C).  Every change is a byte
// read-modify-write: bits not named are written back as read, the software
// interrupt and status bits included.

void plx_int_control(U16 plx_lcr_ba, U16 n, U16 enable, U16 act_h)
{
    U8 csr = read_LCR_byte(plx_lcr_ba, PLX_INTCSR);
    if (n == 1) {
        csr = with_bit(csr, PLX_INT1_ENABLE, enable != 0);
        csr = with_bit(csr, PLX_INT1_ACTIVE_HIGH, act_h != 0);
    } else if (n == 2) {
        csr = with_bit(csr, PLX_INT2_ENABLE, enable != 0);
        csr = with_bit(csr, PLX_INT2_ACTIVE_HIGH, act_h != 0);
    } else {
        // Any other interrupt number drives the bridge's PCI interrupt enable.
        csr = with_bit(csr, PLX_PCI_INT_ENABLE, enable != 0);
    }
    write_LCR_byte(plx_lcr_ba, PLX_INTCSR, csr);
}

U16 interrupt_status(U16 plx_lcr_ba, U16 n)
{
    const U8 csr = read_LCR_byte(plx_lcr_ba, PLX_INTCSR);
    const U8 mask = n == 2 ? PLX_INT2_ACTIVE : PLX_INT1_ACTIVE;
    return (csr & mask) ? 1 : 0;
}

U16 interrupt_status2(U16 plx_lcr_ba) { return read_LCR_byte(plx_lcr_ba, PLX_INTCSR); }

void generate_sw_int(U16 plx_lcr_ba)
{
    const U8 csr = read_LCR_byte(plx_lcr_ba, PLX_INTCSR);
    write_LCR_byte(plx_lcr_ba, PLX_INTCSR, static_cast<U8>(csr | PLX_SW_INT));
}

void clear_sw_int(U16 plx_lcr_ba)
{
    const U8 csr = read_LCR_byte(plx_lcr_ba, PLX_INTCSR);
    write_LCR_byte(plx_lcr_ba, PLX_INTCSR, static_cast<U8>(csr & ~PLX_SW_INT));
}

// ---------------------------------------------------------------------------
// Top byte of the control register (offset 0x53).  Only ever written whole:
// each write sets every bit, so it also leaves the EEPROM lines low.

void software_reset(U16 lcr_ba)
{
    write_LCR_byte(lcr_ba, PLX_CNTRL_TOP, PLX_SW_RESET);
    write_LCR_byte(lcr_ba, PLX_CNTRL_TOP, 0x00);
}

void reload_eeprom(U16 lcr_ba)
{
    write_LCR_byte(lcr_ba, PLX_CNTRL_TOP, PLX_RELOAD);
    write_LCR_byte(lcr_ba, PLX_CNTRL_TOP, 0x00);
}

// 1 (valid) when the EEPROM status bit reads 0, 0 when it reads 1.
U16 check_eeprom_valid(U16 plx_lcr_ba)
{
    return (read_LCR_byte(plx_lcr_ba, PLX_CNTRL_TOP) & PLX_EE_PRESENT) ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Serial EEPROM, 93C46 in 16-bit organisation, Microwire commands.  Each
// change of the lines is one write of the whole byte at offset 0x53; the
// EEPROM takes a bit on the rising clock edge and its data line is read in
// bit 3.

U16 read_eeprom(U16 ba, U16 adr, U16 *data)
{
    ee_command(ba, static_cast<U16>(EE_READ | ee_word_number(adr)));

    // After the last address bit the EEPROM drives a dummy 0; each further
    // rising edge puts the next data bit on its line, D15 first.
    U16 result = 0;
    for (U16 i = 0; i < EE_DATA_BITS; ++i) {
        ee_clock_bit(ba, false);
        if (ee_data_out(ba)) result = static_cast<U16>(result | (1u << (EE_DATA_BITS - 1 - i)));
    }
    *data = result;
    ee_write(ba, EE_IDLE);
    return 0;
}

// The callers bracket a write with write_eeprom_enable and
// write_eeprom_disable; this sends the WRITE command alone.
//
// The EEPROM reports the end of its self-timed programming on its data line
// once it is selected again.  The wait for it is bounded by
// EEPROM_READY_MAX_READS reads (see its definition for the number): a
// deliberate design decision, so that a missing or stuck-busy EEPROM cannot
// hang the program.  On expiry the lines are left idle and the result is 1.
U16 write_eeprom(U16 ba, U16 adr, U16 data)
{
    ee_command(ba, static_cast<U16>(EE_WRITE | ee_word_number(adr)));
    ee_send(ba, data, EE_DATA_BITS);

    ee_write(ba, EE_IDLE);  // chip select falls: programming starts
    ee_write(ba, EE_IDLE);
    return wait_eeprom_ready(ba);
}

U16 wait_eeprom_ready(U16 ba)
{
    ee_write(ba, EE_SELECT);  // selected again: the data line shows ready
    for (U32 reads = 0; reads < EEPROM_READY_MAX_READS; ++reads) {
        if (ee_data_out(ba)) {
            ee_write(ba, EE_IDLE);
            return 0;
        }
    }
    ee_write(ba, EE_IDLE);
    return 1;
}

U16 write_eeprom_enable(U16 ba) { return ee_mode_command(ba, EE_EWEN); }

U16 write_eeprom_verified(U16 ba, U16 adr, U16 data, U16 *read_back)
{
    write_eeprom_enable(ba);
    const U16 timed_out = write_eeprom(ba, adr, data);
    read_eeprom(ba, adr, read_back);
    write_eeprom_disable(ba);
    if (timed_out != 0) {
        wait_eeprom_ready(ba);
        write_eeprom_disable(ba);
        return EEPROM_NEVER_READY;
    }
    return *read_back == data ? EEPROM_WRITE_GOOD : EEPROM_WRITE_DIFFERS;
}

U16 write_eeprom_disable(U16 ba) { return ee_mode_command(ba, EE_EWDS); }
