#include "bench/port_bus.h"

#include <algorithm>

namespace bench {

void PortBus::map(std::uint16_t base, unsigned length, IoDevice *device, std::string name)
{
    if (length == 0 || device == nullptr) return;
    length = std::min<unsigned>(length, 0x10000u - base);  // no block wraps past FFFFh
    ranges_.push_back({base, length, device, std::move(name)});
}

std::vector<PortBus::Overlap> PortBus::overlaps() const
{
    std::vector<Overlap> found;
    for (std::size_t i = 0; i < ranges_.size(); ++i)
        for (std::size_t j = i + 1; j < ranges_.size(); ++j) {
            const Range &a = ranges_[i], &b = ranges_[j];
            const unsigned from = std::max<unsigned>(a.base, b.base);
            const unsigned to = std::min<unsigned>(a.base + a.length, b.base + b.length);
            if (from < to) found.push_back({static_cast<std::uint16_t>(from), to - from, a.name, b.name});
        }
    return found;
}

void PortBus::unmap_all() { ranges_.clear(); }

const PortBus::Range *PortBus::find(std::uint16_t port, const Range *after) const
{
    const Range *r = after == nullptr ? ranges_.data() : after + 1;
    for (; r != ranges_.data() + ranges_.size(); ++r)
        if (port >= r->base && static_cast<unsigned>(port - r->base) < r->length) return r;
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
    if (const Range *r = find(port)) {
        std::uint32_t v = width_mask(width);
        for (; r != nullptr; r = find(port, r)) v &= r->device->io_read(static_cast<std::uint16_t>(port - r->base), width);
        return v;
    }
    record({now, false, width, port, width_mask(width)});
    return width_mask(width);
}

void PortBus::write(Nanos now, unsigned width, std::uint16_t port, std::uint32_t value)
{
    value &= width_mask(width);
    if (const Range *r = find(port)) {
        for (; r != nullptr; r = find(port, r))
            r->device->io_write(static_cast<std::uint16_t>(port - r->base), width, value);
        return;
    }
    record({now, true, width, port, value});
}

}  // namespace bench
