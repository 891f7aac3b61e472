#include "devices/card.h"

#include <algorithm>

#include "devices/eeprom_image.h"

namespace bench {

namespace {
using namespace card_ids;

std::uint16_t device_id(const CardConfig &c) { return c.ids == CardConfig::Ids::Bridge ? kBridgeDevice : kMakerDevice; }
std::uint16_t vendor_id(const CardConfig &c) { return c.ids == CardConfig::Ids::Bridge ? kBridgeVendor : kMakerVendor; }
}  // namespace

// The reference image, with the identifiers the configuration gives.
Eeprom93c46::Image default_eeprom_image(const CardConfig &c)
{
    Eeprom93c46::Image image = reference_eeprom_image();
    image[kEeDeviceId] = device_id(c);
    image[kEeVendorId] = vendor_id(c);
    image[kEeSubsystemId] = c.subid;
    image[kEeSubsystemVendor] = c.subvendor;
    return image;
}

Eeprom93c46::Image power_up_image(const CardConfig &c)
{
    if (c.eeprom.size() == Eeprom93c46::kWords) {
        Eeprom93c46::Image image;
        std::copy(c.eeprom.begin(), c.eeprom.end(), image.begin());
        return image;
    }
    return default_eeprom_image(c);
}

PowerUpIds power_up_ids(const Eeprom93c46::Image &im)
{
    PowerUpIds ids;
    if (im[kEeDeviceId] == 0xFFFF) return ids;  // blank: the bridge's own defaults
    ids.device = im[kEeDeviceId];
    ids.vendor = im[kEeVendorId];
    ids.class_code = static_cast<std::uint32_t>(im[kEeClass]) << 8 | im[kEeClassRevision] >> 8;
    ids.revision = static_cast<std::uint8_t>(im[kEeClassRevision]);
    ids.subid = im[kEeSubsystemId];
    ids.subvendor = im[kEeSubsystemVendor];
    ids.interrupt_pin = static_cast<std::uint8_t>(im[kEeInterruptPin]);
    const std::uint32_t las0_range = static_cast<std::uint32_t>(im[kEeLas0Range]) << 16 | im[kEeLas0Range + 1];
    const std::uint32_t size_mask = las0_range & kLasIoRangeMask;
    ids.asic_io = (las0_range & kLasIoSpace) && size_mask != 0 &&
                  ((~size_mask & kLasIoRangeMask) + 4) >= Card::kAsicPorts;
    return ids;
}

Card::Card(const Clock &clock, const CardConfig &c, bool fixture, const Faults &faults)
    : eeprom(clock, power_up_image(c), faults.eeprom),
      asic(clock,
           fixture ? std::function<AsicInputs(std::uint8_t)>(
                         [ff = faults.fixture](std::uint8_t out) { return loopback_fixture(out, ff); })
                   : std::function<AsicInputs(std::uint8_t)>(open_inputs),
           faults.asic),
      bridge(eeprom, asic)
{
    // The identifiers the bridge loaded from the EEPROM at power-up.
    const PowerUpIds ids = power_up_ids(power_up_image(c));
    config.set(pci::kVendorId, 16, ids.vendor);
    config.set(pci::kDeviceId, 16, ids.device);
    config.set(pci::kCommand, 16, pci::kCommandIo | pci::kCommandMemory);
    config.set_writable(pci::kCommand, 16, 0x0143);  // I/O, memory, parity and SERR# enables
    config.set(pci::kStatus, 16, 0x0280);            // medium DEVSEL#, fast back-to-back
    config.set(pci::kRevision, 8, ids.revision);
    config.set(pci::kClassCode, 8, ids.class_code & 0xFF);
    config.set(pci::kClassCode + 1, 16, ids.class_code >> 8);
    config.set_writable(pci::kCacheLine, 8, 0xFF);
    config.set_writable(pci::kLatency, 8, 0xFF);
    config.define_bar(0, kLcrPorts, false, kLcrMemoryBase);
    config.define_bar(1, kLcrPorts, true, c.bar1);
    // Local space 0 gets its BAR only when the EEPROM gives it a range: a
    // blank board's BAR2 reads 0 and decodes nothing.
    if (ids.asic_io) config.define_bar(2, kAsicPorts, true, c.bar2);
    config.set(pci::kSubsystemVendor, 16, ids.subvendor);
    config.set(pci::kSubsystemId, 16, ids.subid);
    // The line byte is what the BIOS wrote there (the configuration's
    // `irq`).  A BIOS routes and writes a line only for a function with an
    // interrupt pin (SeaBIOS: pin 0, no write): with pin 0 the byte keeps
    // the chip's reset value, whatever `irq` says.
    config.set(pci::kInterruptLine, 8, ids.interrupt_pin != kNoInterruptPin ? c.irq : kInterruptLineAtReset);
    config.set_writable(pci::kInterruptLine, 8, 0xFF);
    config.set(pci::kInterruptPin, 8, ids.interrupt_pin);
}

int Card::irq_line() const
{
    // A function without an interrupt pin has its INTA# wired to nothing:
    // no line is routed to it, whatever software writes into 3Ch.
    if (config.read(pci::kInterruptPin, 8) == kNoInterruptPin) return -1;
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

void Card::connect(DeviceEvents &events)
{
    events.connect_timer(eeprom.timer());
    events.connect_timer(asic.timer(), this);
    events.connect_line(bridge.inta(), *this);
}

}  // namespace bench
