// Virtual time of the bench, in nanoseconds since power-up.  Host only.
#ifndef BENCH_TIME_H
#define BENCH_TIME_H

#include <cstdint>

namespace bench {

using Nanos = std::uint64_t;
constexpr Nanos kMicrosecond = 1000;
constexpr Nanos kMillisecond = 1000 * kMicrosecond;
constexpr Nanos kIoCycle = 500;  // one I/O port access on the PCI bus

// The one clock every device reads.  Only the bench moves it.
struct Clock {
    Nanos now = 0;
};

}  // namespace bench

#endif
