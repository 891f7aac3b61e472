// The PCI BIOS's power-up placement of I/O blocks, as a real BIOS packs
// them: the largest blocks first, each aligned to its size (a bridge window
// to 4K), packed upward from a start port in the order given (bus and
// device order) within each size, around the blocks already fixed.  Host
// only.
#ifndef BENCH_BIOS_ASSIGN_H
#define BENCH_BIOS_ASSIGN_H

#include <cstdint>
#include <optional>
#include <vector>

namespace bench {

struct IoRequest {
    std::uint32_t size;   // ports
    std::uint32_t align;  // a power of two; for a BAR its size
};

struct IoRange {
    std::uint32_t first;
    std::uint32_t end;  // one past the last port
};

// The base of each request, in the requests' order; none where the space
// up to FFFFh ran out (the BIOS then leaves the register unassigned).
std::vector<std::optional<std::uint32_t>> pack_io(const std::vector<IoRequest> &requests, std::uint32_t start,
                                                  const std::vector<IoRange> &fixed, std::uint32_t end = 0x10000);

}  // namespace bench

#endif
