// Virtual time of the bench, in nanoseconds since power-up.  Host only.
#ifndef DEVICES_TIME_H
#define DEVICES_TIME_H

#include <cstdint>

namespace bench {

using Nanos = std::uint64_t;
constexpr Nanos kMicrosecond = 1000;
constexpr Nanos kMillisecond = 1000 * kMicrosecond;
constexpr Nanos kIoCycle = 500;  // one I/O port access on the PCI bus
// One character of console output, DOS's CON through the BIOS's teletype
// output to a text screen on a PC of the PCI era, roughly.  Both runners
// charge it to the EEPROM utility's runs, so that its text comes out (and a
// break is seen at it) at one virtual time on both.  The production test's
// runs keep console output free: its interrupt counts depend on where its
// one-second windows fall, and its reports were settled that way.
constexpr Nanos kConsoleCharacter = 10 * kMicrosecond;

// The one clock every device reads.  Only the bench moves it.
struct Clock {
    Nanos now = 0;
};

}  // namespace bench

#endif
