#include "bench/bios_assign.h"

#include <algorithm>
#include <numeric>

namespace bench {

namespace {
std::uint32_t align_up(std::uint32_t v, std::uint32_t align) { return (v + align - 1) & ~(align - 1); }
}  // namespace

std::vector<std::optional<std::uint32_t>> pack_io(const std::vector<IoRequest> &requests, std::uint32_t start,
                                                  const std::vector<IoRange> &fixed, std::uint32_t end)
{
    std::vector<std::size_t> order(requests.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return requests[a].size > requests[b].size; });
    std::vector<std::optional<std::uint32_t>> bases(requests.size());
    std::uint32_t cursor = start;
    for (std::size_t i : order) {
        const IoRequest &r = requests[i];
        std::uint32_t at = align_up(cursor, r.align);
        for (bool moved = true; moved;) {
            moved = false;
            for (const IoRange &f : fixed)
                if (at < f.end && f.first < at + r.size) {
                    at = align_up(f.end, r.align);
                    moved = true;
                }
        }
        if (at + r.size > end) continue;
        bases[i] = at;
        cursor = at + r.size;
    }
    return bases;
}

}  // namespace bench
