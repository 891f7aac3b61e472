// The plain records that describe the boards to build: the PCI-7E5C cards,
// foreign boards and the PCI-to-PCI bridge, each with where it sits.  Host
// only.
#ifndef DEVICES_BOARDS_H
#define DEVICES_BOARDS_H

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "devices/faults.h"

namespace bench {

// Where a function sits on the PCI buses: bus 0, or bus 1 behind the
// PCI-to-PCI bridge; the device number, or the next free one on that bus
// (from 8 up on bus 0, from 0 on bus 1) in the order of the configuration.
struct Slot {
    std::uint8_t bus = 0;
    std::optional<std::uint8_t> device;
};

struct CardConfig {
    enum class Ids { Bridge, Maker };  // 10B5:9050 or 3F6D:7E5C
    Ids ids = Ids::Bridge;
    std::uint16_t subvendor = 0x9999;
    std::uint16_t subid = 0x7E5C;
    std::uint16_t bar1 = 0xE001;  // configuration word 0x14 as read (I/O bit included)
    std::uint16_t bar2 = 0xE401;  // configuration word 0x18
    std::uint8_t irq = 11;        // configuration byte 0x3C
    // The EEPROM at power-up: empty for the reference image with the ids
    // above; otherwise its 64 words (a blank board's are all FFFFh), and
    // then the identifiers come from these words, as the bridge loads them.
    std::vector<std::uint16_t> eeprom;
    // The PCI BIOS assigns BAR1 and BAR2 at power-up (BenchConfig::bios_assign),
    // and bar1 and bar2 are not used.
    bool bios_bars = false;
    Slot slot;
    // true: this card carries the loop-back fixture (and the faults); the
    // first card so marked wins.  Unset on every card: the card the
    // program's search finds first (BenchConfig).
    bool fixture = false;
    // Faults of this card itself (its ASIC, EEPROM and, when it has the
    // fixture, the fixture), in place of the configuration's: a fault on a
    // card that is not the one under test.  The records of the PC's
    // devices in it are not read: the PC's faults are BenchConfig::faults'.
    std::optional<Faults> faults;
};

// A foreign PCI function: any identifiers, up to six I/O base registers,
// each of 4 to 256 ports (a power of two), at a fixed base or left to the
// PCI BIOS.
struct DeviceConfig {
    std::uint16_t vendor = 0x8086;
    std::uint16_t device = 0x1229;  // an Ethernet controller
    std::uint16_t subvendor = 0x8086;
    std::uint16_t subid = 0x0001;
    std::uint32_t class_code = 0x020000;
    struct Bar {
        std::optional<std::uint16_t> base;  // none: the BIOS assigns it
        std::uint32_t size = 0x20;
    };
    std::array<std::optional<Bar>, 6> bars{};
    Slot slot;
};

// The PCI-to-PCI bridge in front of bus 1, at the next device of bus 0.
struct BridgeConfig {
    struct Window {
        std::uint32_t first, last;  // 4K aligned: first = n * 1000h, last = m * 1000h + FFFh
    };
    std::optional<Window> window;  // none: the BIOS sizes and places it at power-up
    Slot slot;
};

}  // namespace bench

#endif
