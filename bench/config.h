// The plain records that describe a bench to build: its cards, foreign
// boards, bridge and faults.  Kept apart from the bench itself so that the
// devices and the option parser need not include the whole bench.  Host
// only.
#ifndef BENCH_CONFIG_H
#define BENCH_CONFIG_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/faults.h"
#include "bench/pc_constants.h"  // card_ids
#include "bench/time.h"  // Nanos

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
    // card that is not the one under test.  Their pc record is not read:
    // the PC's faults are BenchConfig::faults.pc.
    std::optional<Faults> faults;
};

// Whether a card carries the PCI-7E5C's subsystem ids (otherwise it is
// another board on the same bridge chip).
inline bool has_card_subsystem_ids(const CardConfig &c)
{
    return c.subvendor == card_ids::kSubsystemVendor && c.subid == card_ids::kSubsystemId;
}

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

struct BenchConfig {
    // The cards, at PCI devices 8, 9, ... of bus 0 in this order unless
    // their slot says otherwise (at most kMaxCards).  The card under test,
    // which carries the loop-back fixture and the faults, is the one marked
    // fixture, or else the first card the program's search finds (cards
    // with the bridge's ids in bus and device order, then those with the
    // maker's, each with the PCI-7E5C's subsystem ids 9999h/7E5Ch), or
    // card 0 when none has those ids.
    std::vector<CardConfig> cards{CardConfig{}};
    // Foreign PCI functions, placed after the cards unless their slot says
    // otherwise (a parser that keeps the command line's order gives each
    // its device).
    std::vector<DeviceConfig> devices;
    std::optional<BridgeConfig> bridge;
    // The PCI BIOS's power-up assignment of the I/O blocks left to it
    // (CardConfig::bios_bars, a DeviceConfig BAR without a base, the
    // bridge's window): 256-port blocks first, then 128-port blocks and so
    // on, each aligned to its size, packed upward from this port in bus
    // and device order within each size, clear of the blocks fixed by the
    // configuration.  The bridge's window comes first (4K aligned, sized
    // for what is behind it) and holds its bus's blocks, packed the same way.
    std::uint16_t bios_assign_start = 0xC000;
    // The real-time clock's periodic interrupt runs from power-up (PIE set,
    // IRQ 8 and the cascade line open at the 8259As), as while the BIOS's
    // wait counts on it.
    bool rtc_periodic = false;
    bool pci_bios = true;
    Faults faults;
    // The keyboard: a key becomes waiting at the key_after-th poll of
    // "is a key waiting" (1: the first poll sees it), or before the program
    // starts when key_early is set.
    unsigned key_after = 1;
    bool key_early = false;
    // When set, the key becomes waiting at this virtual time instead (and
    // key_after is not used): a key pressed while the tests run.
    std::optional<Nanos> key_at;
    // When set, a Value Change Dump of the card under test's pins and the
    // PC's interrupt and speaker lines is written to this file (see
    // bench/trace.h); it is complete when the bench is destroyed or
    // finish_trace() is called.
    std::string trace_file;
    // The port-ownership policy of the EEPROM utility: besides what the
    // production test owns, the bridge block (BAR1) of every card, whatever
    // its ids (a blank board, another board on the bridge, a PLX 9050 on
    // other ids), which the utility reaches by its PCI location.
    bool ports_of_eeprom_utility = false;
};

constexpr std::size_t kMaxCards = 24;  // PCI devices 8 to 31 of bus 0

}  // namespace bench

#endif
