// One PCI-7E5C card: its PCI configuration space, the PLX 9050 bridge, the
// 93C46 EEPROM on the bridge's serial lines and the ASIC behind the bridge's
// local space 0, with the loop-back fixture when the card has one.  Host
// only.
//
// Configuration space: vendor and device from the card's identifiers
// (10B5:9050 or 3F6D:7E5C), class 068000h, BAR0 the LCRs in memory space
// (128 bytes), BAR1 the LCRs in I/O space (128 ports), BAR2 local space 0,
// the ASIC (256 ports), subsystem ids at 2Ch/2Eh, interrupt line at 3Ch and
// the interrupt pin at 3Dh (EEPROM word 6: A, or 0 for none, and then no
// line and no interrupt).  The BARs are writable as on the real chip; the
// bench re-maps the port bus after every configuration write.
#ifndef DEVICES_CARD_H
#define DEVICES_CARD_H

#include <optional>

#include "devices/asic.h"
#include "devices/boards.h"
#include "devices/device_events.h"
#include "devices/eeprom93c46.h"
#include "devices/pc_constants.h"
#include "devices/pci_config.h"
#include "devices/plx9050.h"

namespace bench {

// EEPROM words of the PLX 9050's load order that the bench reads: the
// configuration-space identifiers (words 0-7), then the local registers,
// each dword as two words, upper half first (LAS0RR at words 8-9).
constexpr int kEeDeviceId = 0, kEeVendorId = 1, kEeClass = 2, kEeClassRevision = 3;
constexpr int kEeSubsystemId = 4, kEeSubsystemVendor = 5, kEeInterruptPin = 6, kEeLas0Range = 8;
constexpr std::uint32_t kLasIoSpace = 0x00000001;      // range register bit 0: I/O space
constexpr std::uint32_t kLasIoRangeMask = 0x0FFFFFFC;  // its range bits for I/O

// The EEPROM image a card is shipped with: the reference image
// eeprom/PCI7E5C.EEP, with the card's identifiers from the configuration
// (see bench/README.md).
Eeprom93c46::Image default_eeprom_image(const CardConfig &config);
// What the card's EEPROM holds at power-up: config.eeprom when given,
// otherwise the default image.
Eeprom93c46::Image power_up_image(const CardConfig &config);

// The configuration-space identifiers the bridge loads from an image at
// power-up; a blank image (word 0 FFFFh) gives the bridge's own defaults:
// 10B5:9050, subsystem 10B5:9050, class 068000h, no local space 0.
struct PowerUpIds {
    std::uint16_t vendor = card_ids::kBridgeVendor, device = card_ids::kBridgeDevice;
    std::uint32_t class_code = 0x068000;
    std::uint8_t revision = 0x01;
    std::uint16_t subvendor = card_ids::kBridgeVendor, subid = card_ids::kBridgeDevice;
    std::uint8_t interrupt_pin = 0x01;
    bool asic_io = false;  // local space 0 is I/O of at least the ASIC's 256 ports: BAR2 exists
};
PowerUpIds power_up_ids(const Eeprom93c46::Image &image);

class Card final : public InterruptSource {
public:
    static constexpr unsigned kLcrPorts = 128;
    static constexpr unsigned kAsicPorts = 256;
    static constexpr std::uint32_t kLcrMemoryBase = 0xFEBFF000;  // BAR0 as the BIOS left it
    static constexpr std::uint32_t kClassCode = 0x068000;        // bridge, other
    static constexpr std::uint8_t kRevision = 0x01;
    static constexpr std::uint8_t kNoInterruptPin = 0x00;        // 3Dh: the function uses no interrupt
    static constexpr std::uint8_t kInterruptLineAtReset = 0x00;  // 3Ch as the bridge comes out of reset

    // fixture: the loop-back fixture is plugged in, with faults.fixture;
    // faults.asic and faults.eeprom are the card's own (the records of the
    // PC's devices are the PC's, and not the card's to take).
    Card(const Clock &clock, const CardConfig &config, bool fixture, const Faults &faults);
    Card(const Card &) = delete;
    Card &operator=(const Card &) = delete;

    PciConfigSpace config;
    Eeprom93c46 eeprom;
    Asic asic;
    Plx9050 bridge;

    std::optional<std::uint16_t> lcr_base() const { return config.io_base(1); }
    std::optional<std::uint16_t> asic_base() const { return config.io_base(2); }

    // The 8259A line INTA# is routed to: the interrupt line byte when it is
    // 2..15 and the card has an interrupt pin (3Dh not 0), otherwise none
    // (-1).
    int irq_line() const override;
    bool interrupt_asserted() const { return bridge.interrupt_asserted(); }
    std::uint64_t interrupts_raised() const override { return asic.int1_raised(); }

    // For a card run on its own, outside a machine (pcrun's card server):
    // the earlier of the EEPROM's and the ASIC's next events, and both run
    // to t.
    std::optional<Nanos> next_event() const;
    void run_until(Nanos t);

    // INTA# on the line its configuration byte names, and the EEPROM's and
    // then the ASIC's timer; the INT1 interrupts it raises are counted.
    void connect(DeviceEvents &events);
};

}  // namespace bench

#endif
