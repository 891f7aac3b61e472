// The port-ownership policy of the bench: which I/O ports the program under
// test may touch, and the record of the accesses it made to any other.
// Host only.
//
// Owned are the PC's ports the program needs (the two 8259A at 20h/21h and
// A0h/A1h for its interrupt test; timer channel 2 at 42h/43h and port 61h
// for its tone; its delay is the BIOS's wait and touches no timer port), and
// the two blocks of every card its discovery finds: the bridge registers at
// BAR1 (128 ports) and the ASIC at BAR2 (256 ports), where the BARs place
// them at the moment of the access, so a bridge block that the program moves
// is owned at its new place.  Discovery finds, at search index n = 0, 1, ...,
// the n-th device with the bridge's ids (10B5:9050), or when there is none
// the n-th with the card maker's (3F6D:7E5C), until neither has one; a
// device counts when its subsystem ids are the PCI-7E5C's (9999h/7E5Ch), at
// most twelve.  A port below 100h belongs to the PC's own devices and is
// never a card's, wherever a BAR points.  An access is owned when every port
// it spans is.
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

class PortOwnership {
public:
    // The cards in PCI BIOS order (ascending device numbers).  Call again
    // after every configuration write: the BARs may have moved.
    // eeprom_utility: the EEPROM utility's policy (BenchConfig).
    void update(const std::vector<std::unique_ptr<Card>> &cards, bool eeprom_utility = false);

    bool owned(std::uint16_t port) const;

    // Records the access when it is not owned; call_path is asked then.
    void check(const PortAccess &access, const std::function<std::string()> &call_path);

    const std::vector<PortViolation> &violations() const { return violations_; }
    std::uint64_t count() const { return count_; }

private:
    std::vector<std::pair<std::uint16_t, unsigned>> blocks_;  // base, length
    std::vector<PortViolation> violations_;
    std::uint64_t count_ = 0;
};

}  // namespace bench

#endif
