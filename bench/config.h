// The plain record that describes a bench to build: its boards (the
// devices' own records, devices/boards.h), the PC's BIOS and keyboard
// script, and the faults.  Kept apart from the bench itself so that the
// option parser need not include the whole bench.  Host only.
#ifndef BENCH_CONFIG_H
#define BENCH_CONFIG_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devices/boards.h"
#include "devices/faults.h"
#include "devices/time.h"  // Nanos

namespace bench {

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
    // Lines typed at the keyboard before the program starts (a barcode
    // scanner's, say), each ended by Enter: waiting from the start, read
    // key by key before the script's key.
    std::vector<std::string> typed;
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
