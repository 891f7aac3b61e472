// The production test's search for PCI-7E5C cards, and the card the
// loop-back fixture is fitted to: one rule, which the bench and pcrun both
// follow.  Host only.
//
// The test's discovery searches each pair of identifiers with its own
// index, in the PCI BIOS's order (bus, then device and function): every
// function with the bridge's ids (10B5:9050), then every one with the card
// maker's (3F6D:7E5C).  A function counts when its subsystem ids are the
// PCI-7E5C's (9999h/7E5Ch).  The program stores at most twelve of them,
// but a card it refuses takes no place in its table, so the order here is
// every card the search meets; the table's twelve are counted where the
// refusals are known (bench/port_owner.h).  The technician fits the
// fixture to the card the search finds first.
#ifndef BENCH_CARD_SEARCH_H
#define BENCH_CARD_SEARCH_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench/config.h"

namespace bench {

// A function's identifiers as its configuration space gives them.
struct PciIds {
    std::uint16_t vendor = 0, device = 0, subvendor = 0, subid = 0;
};

// The identifiers a card's configuration space holds after power-up: what
// its bridge loaded from the EEPROM (a blank board's are the bridge's own,
// 10B5:9050 with subsystem 10B5:9050).
PciIds power_up_pci_ids(const CardConfig &card);

// Whether the subsystem ids are the PCI-7E5C's (otherwise it is another
// board on the same bridge chip, or a blank one).
bool has_card_subsystem_ids(const PciIds &ids);

// functions in the PCI BIOS's order: the indices into functions of those
// the program's search finds, in the order it finds them.
std::vector<std::size_t> program_search_order(const std::vector<PciIds> &functions);

// The cards of a configuration in bus and device order (cards: indices
// into config.cards, in that order): the indices into config.cards of those
// the program's search finds, in its order.
std::vector<std::size_t> program_search_order(const std::vector<CardConfig> &cards,
                                              const std::vector<std::size_t> &bus_order);

// The card that carries the loop-back fixture and the faults: the first
// marked fixture; else the first the program's search finds (found: its
// order, indices into cards); else card 0.
std::size_t fixture_card(const std::vector<CardConfig> &cards, const std::vector<std::size_t> &found);

}  // namespace bench

#endif
