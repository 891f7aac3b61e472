// The PLX PCI 9050's local configuration registers (LCR), 128 bytes at the
// card's BAR1, with the bridge's serial EEPROM lines and its local interrupt
// inputs.  Host only.
//
// What is modelled:
//   4Ch INTCSR  bit 0 LINTi1 enable, 1 LINTi1 polarity (1 = active high),
//               2 LINTi1 status (read only: the input is active at its
//               polarity), 3/4/5 the same for LINTi2, 6 PCI interrupt
//               enable, 7 software interrupt.  INTA# is asserted while bit 6
//               is set and (bit 0 and LINTi1 active, or bit 3 and LINTi2
//               active, or bit 7).  The ASIC's INT0 request drives LINTi1,
//               its INT1 request LINTi2 (high while requested).
//   50h CNTRL   bits 0-11 user I/O pins 0-3 (stored and read back); top
//               byte (53h): bit 0 EEPROM clock, 1 chip select, 2 data to the
//               EEPROM, 3 data from the EEPROM (read only), 4 EEPROM status
//               (read only: 0 when a valid EEPROM was loaded at the last
//               power-up or reload, 1 when it is absent or blank), 5 reload
//               (every write with it set reloads the registers from the
//               EEPROM), 6 software reset (the card's local side is held in
//               reset while it is 1; the LCRs themselves are not reset).
//   Every other offset holds what was loaded or written.
//
// Power-up and reload take the local registers from the EEPROM: the dword
// at LCR offset 4k (k = 0..20, up to CNTRL) from words 8 + 2k (upper half)
// and 9 + 2k (lower half); CNTRL's top byte is left alone.  An EEPROM that
// is absent or blank (word 0 reads FFFFh) leaves every register 0, and so
// the PCI interrupt disabled.
#ifndef DEVICES_PLX9050_H
#define DEVICES_PLX9050_H

#include <array>
#include <cstdint>

#include "devices/asic.h"
#include "devices/device_events.h"
#include "devices/eeprom93c46.h"
#include "devices/io_device.h"

namespace bench {

class Plx9050 : public IoDevice {
public:
    static constexpr unsigned kLcrSize = 128;
    static constexpr unsigned kIntcsr = 0x4C;
    static constexpr unsigned kCntrl = 0x50;
    static constexpr unsigned kCntrlTop = 0x53;
    static constexpr unsigned kLoadedRegisters = kCntrl / 4 + 1;  // LCR dwords the EEPROM sets
    static constexpr int kFirstRegisterWord = 8;                  // EEPROM word of LCR 00h's upper half

    static constexpr std::uint8_t kIntcsrLint1Enable = 0x01;
    static constexpr std::uint8_t kIntcsrLint1High = 0x02;
    static constexpr std::uint8_t kIntcsrLint1Status = 0x04;
    static constexpr std::uint8_t kIntcsrLint2Enable = 0x08;
    static constexpr std::uint8_t kIntcsrLint2High = 0x10;
    static constexpr std::uint8_t kIntcsrLint2Status = 0x20;
    static constexpr std::uint8_t kIntcsrPciEnable = 0x40;
    static constexpr std::uint8_t kIntcsrSoftware = 0x80;

    static constexpr std::uint8_t kTopClock = 0x01;
    static constexpr std::uint8_t kTopSelect = 0x02;
    static constexpr std::uint8_t kTopDataIn = 0x04;   // to the EEPROM
    static constexpr std::uint8_t kTopDataOut = 0x08;  // from the EEPROM
    static constexpr std::uint8_t kTopInvalid = 0x10;
    static constexpr std::uint8_t kTopReload = 0x20;
    static constexpr std::uint8_t kTopReset = 0x40;

    Plx9050(Eeprom93c46 &eeprom, Asic &asic);

    // Loads the registers from the EEPROM, as at power-up.
    void load_from_eeprom();

    std::uint32_t io_read(std::uint16_t offset, unsigned width) override;
    void io_write(std::uint16_t offset, unsigned width, std::uint32_t value) override;
    // A poll of CNTRL (the EEPROM's ready wait) can be fast-forwarded: its
    // bits change on their own only when the EEPROM's DO does; INTCSR's
    // status bits follow the ASIC's requests, never skipped over.
    std::optional<Nanos> next_read_change(std::uint16_t offset, unsigned width, std::uint32_t mask,
                                          Nanos after) const override;

    std::uint8_t read_byte(unsigned offset) const;

    // The local interrupt inputs at their polarity, and the PCI INTA# line.
    bool lint1_active() const;
    bool lint2_active() const;
    bool interrupt_asserted() const;
    bool eeprom_valid() const { return eeprom_valid_; }
    // The INTA# pin: set after every register write or reload and whenever
    // the ASIC's request pins change.
    IrqLine &inta() { return inta_; }

private:
    void write_byte(unsigned offset, std::uint8_t value);
    void top_byte_written();
    void update_inta() { inta_.set(interrupt_asserted()); }

    Eeprom93c46 &eeprom_;
    Asic &asic_;
    std::array<std::uint8_t, kLcrSize> regs_{};
    bool eeprom_valid_ = false;
    IrqLine inta_;
};

}  // namespace bench

#endif
