// The port-ownership policy of the bench: which I/O ports the program under
// test may touch, and the record of the accesses it made to any other.
// Host only.
//
// Owned are the PC's ports the program needs (the two 8259A at 20h/21h and
// A0h/A1h for its interrupt test; timer channel 2 at 42h/43h and port 61h
// for its tone; its delay is the BIOS's wait and touches no timer port; the
// real-time clock at 70h/71h is the BIOS's), and the two blocks of every
// card its discovery keeps: the bridge registers at BAR1 (128 ports) and
// the ASIC at BAR2 (256 ports), where the BARs place them at the moment of
// the access.
//
// Discovery searches each pair of identifiers with its own index: every
// device with the bridge's ids (10B5:9050) in the PCI BIOS's order (bus,
// then device), then every device with the card maker's (3F6D:7E5C); a
// device counts when its subsystem ids are the PCI-7E5C's (9999h/7E5Ch).
// It keeps a card only where the card can be driven safely, and at most
// twelve, the first twelve it keeps (a card refused takes no place in its
// table):
//   - its ASIC block is not below 100h, and its bridge block, where it
//     stays, is not either (the PC's own devices are there, and an
//     unassigned BAR reads 0);
//   - a bridge block whose BAR1 has bit 7 set moves to the 256 ports after
//     the ASIC's block, (BAR2 + 100h) AND FF00h; the card is kept only when
//     that block ends below 10000h, no other I/O base register of any
//     function on any bus holds a base inside those 256 ports, and no
//     PCI-to-PCI bridge's I/O window overlaps them.  Until the move has
//     been made (BAR1 reads the new base), only its ASIC block is owned;
//     the old place of the bridge block never is.
// A card moved earlier counts at its new place, since the BARs are read as
// they are now.  An access is owned when every port it spans is.
#ifndef BENCH_PORT_OWNER_H
#define BENCH_PORT_OWNER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench.h"

namespace bench {

class PciBus;

// The cards of the PC in the order the program's search finds them (the
// bridge's ids first, then the maker's, each in bus and device order),
// those with the PCI-7E5C's subsystem ids only, all of them (the twelve the
// program keeps are counted after its refusals): indices into cards.
std::vector<std::size_t> program_search_order(const PciBus &bus, const std::vector<std::unique_ptr<Card>> &cards);

class PortOwnership {
public:
    // Call again after every configuration write: the BARs may have moved.
    // eeprom_utility: the EEPROM utility's policy (BenchConfig).
    void update(const PciBus &bus, const std::vector<std::unique_ptr<Card>> &cards, bool eeprom_utility = false);

    bool owned(std::uint16_t port) const;

    // Records the access when it is not owned; call_path is asked then.
    void check(const PortAccess &access, const std::function<std::string()> &call_path);

    const std::vector<PortViolation> &violations() const { return violations_; }
    std::uint64_t count() const { return count_; }

    // The cards kept (indices into cards), in the program's order.
    const std::vector<std::size_t> &kept() const { return kept_; }

private:
    std::vector<std::pair<std::uint16_t, unsigned>> blocks_;  // base, length
    std::vector<std::size_t> kept_;
    std::vector<PortViolation> violations_;
    std::uint64_t count_ = 0;
};

}  // namespace bench

#endif
