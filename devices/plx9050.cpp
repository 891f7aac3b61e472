/*
 * Keeps the bridge's registers as a little-endian byte array and derives one INTA# level from them
 * and the ASIC's two requests. Port accesses are split into bytes; the status bits are dropped on
 * the way in and computed afresh on the way out. A write's side effects wait until its last byte
 * is stored: CNTRL's top byte acts first, then INTA# is worked out again.
 */
#include "devices/plx9050.h"

namespace bench {

Plx9050::Plx9050(Eeprom93c46 &eeprom, Asic &asic) : eeprom_(eeprom), asic_(asic)
{
    // The ASIC's request pins drive LINTi1 and LINTi2.
    asic_.int0_pin().connect([this](bool) { update_inta(); });
    asic_.int1_pin().connect([this](bool) { update_inta(); });
    load_from_eeprom();
}

void Plx9050::load_from_eeprom()
{
    eeprom_valid_ = eeprom_.present() && eeprom_.word(0) != 0xFFFF;
    for (unsigned k = 0; k < kLoadedRegisters; ++k) {
        std::uint32_t v = 0;
        if (eeprom_valid_) {
            int w = kFirstRegisterWord + 2 * static_cast<int>(k);
            // For k = 19, w is 46: words 46 and 47 make the dword at 4Ch, and the low byte of word
            // 47 becomes INTCSR's first byte.
            v = (std::uint32_t{eeprom_.word(w)} << 16) | eeprom_.word(w + 1);
        }
        unsigned bytes = 4 * k == kCntrl ? 3 : 4;  // CNTRL's top byte is live
        for (unsigned i = 0; i < bytes; ++i) regs_[4 * k + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    // read_byte only ORs the live status in, so a status bit stored from the EEPROM would read as
    // 1 forever.
    regs_[kIntcsr] &= static_cast<std::uint8_t>(~(kIntcsrLint1Status | kIntcsrLint2Status));
    update_inta();
}

// With the polarity bit clear, a low request counts as active, so a zeroed INTCSR has both inputs
// active while idle.
bool Plx9050::lint1_active() const { return asic_.int0_request() == ((regs_[kIntcsr] & kIntcsrLint1High) != 0); }
bool Plx9050::lint2_active() const { return asic_.int1_request() == ((regs_[kIntcsr] & kIntcsrLint2High) != 0); }

bool Plx9050::interrupt_asserted() const
{
    std::uint8_t c = regs_[kIntcsr];
    if (!(c & kIntcsrPciEnable)) return false;
    return ((c & kIntcsrLint1Enable) && lint1_active()) || ((c & kIntcsrLint2Enable) && lint2_active()) ||
           (c & kIntcsrSoftware);
}

std::uint8_t Plx9050::read_byte(unsigned offset) const
{
    offset &= kLcrSize - 1;
    std::uint8_t v = regs_[offset];
    if (offset == kIntcsr) {
        if (lint1_active()) v |= kIntcsrLint1Status;
        if (lint2_active()) v |= kIntcsrLint2Status;
    } else if (offset == kCntrlTop) {
        v = static_cast<std::uint8_t>(v & ~(kTopDataOut | kTopInvalid));
        if (eeprom_.data_out()) v |= kTopDataOut;
        if (!eeprom_valid_) v |= kTopInvalid;
    }
    return v;
}

void Plx9050::write_byte(unsigned offset, std::uint8_t value)
{
    offset &= kLcrSize - 1;
    if (offset == kIntcsr) value &= static_cast<std::uint8_t>(~(kIntcsrLint1Status | kIntcsrLint2Status));
    if (offset == kCntrlTop) value &= static_cast<std::uint8_t>(~(kTopDataOut | kTopInvalid));
    regs_[offset] = value;
}

void Plx9050::top_byte_written()
{
    std::uint8_t top = regs_[kCntrlTop];
    if (top & kTopReload) load_from_eeprom();
    eeprom_.set_pins((top & kTopSelect) != 0, (top & kTopClock) != 0, (top & kTopDataIn) != 0);
    asic_.set_local_reset((top & kTopReset) != 0);
}

std::uint32_t Plx9050::io_read(std::uint16_t offset, unsigned width)
{
    std::uint32_t v = 0;
    for (unsigned i = 0; i < width / 8; ++i) v |= std::uint32_t{read_byte(offset + i)} << (8 * i);
    return v;
}

void Plx9050::io_write(std::uint16_t offset, unsigned width, std::uint32_t value)
{
    bool top = false;
    for (unsigned i = 0; i < width / 8; ++i) {
        // Offsets wrap at 128 bytes: a dword at 7Eh covers 7Eh, 7Fh, 00h and 01h.
        unsigned o = (offset + i) & (kLcrSize - 1);
        write_byte(o, static_cast<std::uint8_t>(value >> (8 * i)));
        top = top || o == kCntrlTop;
    }
    // Run after the loop, so a reload replaces the lower bytes of the same dword write instead of
    // being overwritten by them.
    if (top) top_byte_written();
    update_inta();
}

std::optional<Nanos> Plx9050::next_read_change(std::uint16_t offset, unsigned width, std::uint32_t mask,
                                              Nanos) const
{
    std::optional<Nanos> change;
    for (unsigned i = 0; i < width / 8; ++i) {
        // A dword poll at 50h with mask 08000000h gives bits 0 for the first three bytes and 08h
        // at 53h, the data-out bit.
        const auto bits = static_cast<std::uint8_t>(mask >> (8 * i));
        const unsigned o = (offset + i) & (kLcrSize - 1);
        if (bits == 0) continue;
        if (o == kIntcsr && (bits & (kIntcsrLint1Status | kIntcsrLint2Status))) return Nanos{0};
        if (o == kCntrlTop && (bits & kTopDataOut)) {
            // The status bit changes only at a reload, a write.
            if (auto d = eeprom_.next_data_out_change(); d && (!change || *d < *change)) change = d;
        }
    }
    return change;
}

}  // namespace bench
