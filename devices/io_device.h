// What a device on the PC's port bus is to the bus: a handler of reads
// and writes at offsets into the range it was mapped at, and the record of
// one access.  Host only.
#ifndef DEVICES_IO_DEVICE_H
#define DEVICES_IO_DEVICE_H

#include <cstdint>
#include <optional>

#include "devices/time.h"

namespace bench {

// A device on the port bus.  offset is the port less the base of the range
// the device was mapped at; width is 8, 16 or 32.
class IoDevice {
public:
    virtual ~IoDevice() = default;
    virtual std::uint32_t io_read(std::uint16_t offset, unsigned width) = 0;
    virtual void io_write(std::uint16_t offset, unsigned width, std::uint32_t value) = 0;
    // For a processor that fast-forwards a loop polling a port: the first
    // time after `after` (the moment of a read) at which a read at `offset`
    // could give other values in the bits of `mask`, as long as no port is
    // written and no device event comes (nullopt: they hold).  The default,
    // 0, is "at any time", which never lets a poll of the device be skipped
    // over.
    virtual std::optional<Nanos> next_read_change(std::uint16_t, unsigned, std::uint32_t, Nanos) const
    {
        return Nanos{0};
    }
};

struct PortAccess {
    Nanos time;
    bool write;
    unsigned width;
    std::uint16_t port;
    std::uint32_t value;  // written, or answered (all ones)
};

constexpr std::uint32_t width_mask(unsigned width)
{
    return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u;
}

}  // namespace bench

#endif
