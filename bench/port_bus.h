// The PC's I/O port space: devices claim ranges of ports; an access goes to
// every device that claims its first port: where two decode the same port
// both take a write, and a read gets the AND of what both drive (a real bus
// gives no better than that).  A port that nobody claims reads as
// all ones (the data lines float high) and swallows writes; such accesses are
// kept in a record, so that a run can be checked for ports the program had
// no business touching.  Host only.
#ifndef BENCH_PORT_BUS_H
#define BENCH_PORT_BUS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devices/io_device.h"  // IoDevice, PortAccess
#include "devices/time.h"

namespace bench {

class PortBus {
public:
    static constexpr std::size_t kMaxRecorded = 65536;

    // Claims [base, base + length) for the device named name.
    void map(std::uint16_t base, unsigned length, IoDevice *device, std::string name = {});
    void unmap_all();

    // Ranges of two devices that overlap: the first port and length of
    // each overlap, with the two names, in the order mapped.
    struct Overlap {
        std::uint16_t port;
        unsigned length;
        std::string first, second;
    };
    std::vector<Overlap> overlaps() const;

    std::uint32_t read(Nanos now, unsigned width, std::uint16_t port);
    void write(Nanos now, unsigned width, std::uint16_t port, std::uint32_t value);

    bool claimed(std::uint16_t port) const;

    // IoDevice::next_read_change of the device claiming the port; 0 for an
    // unclaimed port, whose accesses are all recorded.
    std::optional<Nanos> next_read_change(unsigned width, std::uint16_t port, std::uint32_t mask, Nanos after) const;

    // Accesses to unclaimed ports, oldest first; the record keeps the first
    // kMaxRecorded, the count goes on.
    const std::vector<PortAccess> &unclaimed() const { return unclaimed_; }
    std::uint64_t unclaimed_count() const { return unclaimed_count_; }

private:
    struct Range {
        std::uint16_t base;
        unsigned length;
        IoDevice *device;
        std::string name;
    };
    const Range *find(std::uint16_t port, const Range *after = nullptr) const;
    void record(const PortAccess &a);

    std::vector<Range> ranges_;
    std::vector<PortAccess> unclaimed_;
    std::uint64_t unclaimed_count_ = 0;
};

}  // namespace bench

#endif
