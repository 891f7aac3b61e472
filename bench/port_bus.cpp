#include "bench/port_bus.h"

namespace bench {

void PortBus::map(std::uint16_t base, unsigned length, IoDevice *device)
{
    if (length == 0 || device == nullptr) return;
    ranges_.push_back({base, length, device});
}

void PortBus::unmap_all() { ranges_.clear(); }

const PortBus::Range *PortBus::find(std::uint16_t port) const
{
    for (const auto &r : ranges_)
        if (port >= r.base && static_cast<unsigned>(port - r.base) < r.length) return &r;
    return nullptr;
}

bool PortBus::claimed(std::uint16_t port) const { return find(port) != nullptr; }

std::optional<Nanos> PortBus::next_read_change(unsigned width, std::uint16_t port, std::uint32_t mask,
                                               Nanos after) const
{
    if (const Range *r = find(port))
        return r->device->next_read_change(static_cast<std::uint16_t>(port - r->base), width, mask, after);
    return Nanos{0};
}

void PortBus::record(const PortAccess &a)
{
    ++unclaimed_count_;
    if (unclaimed_.size() < kMaxRecorded) unclaimed_.push_back(a);
}

std::uint32_t PortBus::read(Nanos now, unsigned width, std::uint16_t port)
{
    if (const Range *r = find(port))
        return r->device->io_read(static_cast<std::uint16_t>(port - r->base), width) & width_mask(width);
    record({now, false, width, port, width_mask(width)});
    return width_mask(width);
}

void PortBus::write(Nanos now, unsigned width, std::uint16_t port, std::uint32_t value)
{
    value &= width_mask(width);
    if (const Range *r = find(port)) {
        r->device->io_write(static_cast<std::uint16_t>(port - r->base), width, value);
        return;
    }
    record({now, true, width, port, value});
}

}  // namespace bench
