#include "bench/card.h"

#include <algorithm>

namespace bench {

namespace {
constexpr std::uint16_t kPlxVendor = 0x10B5, kPlxDevice = 0x9050;
constexpr std::uint16_t kMakerVendor = 0x3F6D, kMakerDevice = 0x7E5C;

// Local registers as the card's EEPROM sets them, by LCR offset.
constexpr std::uint32_t kLas0Range = 0x0FFFFF01;       // 00h: local space 0 is 256 bytes of I/O
constexpr std::uint32_t kLas0Base = 0x00000001;        // 14h: at local address 0, enabled
constexpr std::uint32_t kLas0Descriptor = 0x00400000;  // 28h: 16-bit local bus
constexpr std::uint32_t kCs0Base = 0x00000081;         // 3Ch: chip select 0 over those 256 bytes
constexpr std::uint32_t kIntcsr = 0x00000052;          // 4Ch: LINTi1/2 active high, PCI interrupt on
constexpr std::uint32_t kCntrl = 0x00780492;           // 50h: user I/O 0-3 outputs at 0, retry delay 15

std::uint16_t device_id(const CardConfig &c) { return c.ids == CardConfig::Ids::Bridge ? kPlxDevice : kMakerDevice; }
std::uint16_t vendor_id(const CardConfig &c) { return c.ids == CardConfig::Ids::Bridge ? kPlxVendor : kMakerVendor; }

Eeprom93c46::Faults eeprom_faults(const Faults &f)
{
    return {f.eeprom_absent, f.eeprom_stuck_busy, f.eeprom_write_protect, f.eeprom_absent_low};
}
Asic::Faults asic_faults(const Faults &f) { return {f.no_reset, f.no_interrupt, f.latch_preset, f.int_rate, f.int_storm}; }
FixtureFaults fixture_faults(const Faults &f)
{
    return {f.di_stuck_high, f.di_stuck_low, f.di_swap_0_2, f.no_counter_input, f.no_index};
}
}  // namespace

Eeprom93c46::Image default_eeprom_image(const CardConfig &c)
{
    Eeprom93c46::Image image;
    image.fill(0xFFFF);
    image[0] = device_id(c);
    image[1] = vendor_id(c);
    image[2] = static_cast<std::uint16_t>(Card::kClassCode >> 8);  // base class, subclass
    image[3] = static_cast<std::uint16_t>(((Card::kClassCode & 0xFF) << 8) | Card::kRevision);
    image[4] = c.subid;
    image[5] = c.subvendor;
    image[6] = 0x0001;  // interrupt pin A
    image[7] = 0x0000;  // reserved
    auto put = [&](unsigned lcr, std::uint32_t v) {
        int w = Plx9050::kFirstRegisterWord + static_cast<int>(lcr / 2);
        image[static_cast<std::size_t>(w)] = static_cast<std::uint16_t>(v >> 16);
        image[static_cast<std::size_t>(w + 1)] = static_cast<std::uint16_t>(v);
    };
    for (unsigned lcr = 0; lcr <= Plx9050::kCntrl; lcr += 4) put(lcr, 0);
    put(0x00, kLas0Range);
    put(0x14, kLas0Base);
    put(0x28, kLas0Descriptor);
    put(0x3C, kCs0Base);
    put(Plx9050::kIntcsr, kIntcsr);
    put(Plx9050::kCntrl, kCntrl);
    return image;
}

Card::Card(const Clock &clock, const CardConfig &c, bool fixture, const Faults &faults)
    : eeprom(clock, default_eeprom_image(c), eeprom_faults(faults)),
      asic(clock,
           fixture ? std::function<AsicInputs(std::uint8_t)>(
                         [ff = fixture_faults(faults)](std::uint8_t out) { return loopback_fixture(out, ff); })
                   : std::function<AsicInputs(std::uint8_t)>(open_inputs),
           asic_faults(faults)),
      bridge(eeprom, asic)
{
    config.set(pci::kVendorId, 16, vendor_id(c));
    config.set(pci::kDeviceId, 16, device_id(c));
    config.set(pci::kCommand, 16, pci::kCommandIo | pci::kCommandMemory);
    config.set_writable(pci::kCommand, 16, 0x0143);  // I/O, memory, parity and SERR# enables
    config.set(pci::kStatus, 16, 0x0280);            // medium DEVSEL#, fast back-to-back
    config.set(pci::kRevision, 8, kRevision);
    config.set(pci::kClassCode, 8, kClassCode & 0xFF);
    config.set(pci::kClassCode + 1, 16, kClassCode >> 8);
    config.set_writable(pci::kCacheLine, 8, 0xFF);
    config.set_writable(pci::kLatency, 8, 0xFF);
    config.define_bar(0, kLcrPorts, false, kLcrMemoryBase);
    config.define_bar(1, kLcrPorts, true, c.bar1);
    config.define_bar(2, kAsicPorts, true, c.bar2);
    config.set(pci::kSubsystemVendor, 16, c.subvendor);
    config.set(pci::kSubsystemId, 16, c.subid);
    config.set(pci::kInterruptLine, 8, c.irq);
    config.set_writable(pci::kInterruptLine, 8, 0xFF);
    config.set(pci::kInterruptPin, 8, 0x01);
}

int Card::irq_line() const
{
    unsigned line = config.read(pci::kInterruptLine, 8);
    return line >= 2 && line <= 15 ? static_cast<int>(line) : -1;
}

std::optional<Nanos> Card::next_event() const
{
    auto a = eeprom.next_event(), b = asic.next_event();
    if (a && b) return std::min(*a, *b);
    return a ? a : b;
}

void Card::run_until(Nanos t)
{
    eeprom.run_until(t);
    asic.run_until(t);
}

}  // namespace bench
