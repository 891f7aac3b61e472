#include "bench/pci.h"

#include <algorithm>

namespace bench {

void PciBus::attach(PciAddress at, PciConfigSpace *function)
{
    auto it = functions_.begin();
    while (it != functions_.end() && it->at < at) ++it;
    functions_.insert(it, {at, function});
}

PciConfigSpace *PciBus::find(std::uint8_t bus, std::uint8_t devfn) const
{
    for (const auto &f : functions_)
        if (f.at == PciAddress{bus, devfn}) return f.config;
    return nullptr;
}

std::uint8_t PciBus::last_bus() const
{
    std::uint8_t last = 0;
    for (const auto &f : functions_) last = std::max(last, f.at.bus);
    return last;
}

std::vector<PciAddress> PciBus::present() const
{
    std::vector<PciAddress> at;
    for (const auto &f : functions_) at.push_back(f.at);
    return at;
}

std::optional<std::uint32_t> PciBus::config_read(PciAddress at, unsigned offset, unsigned width) const
{
    const PciConfigSpace *f = find(at.bus, at.devfn);
    if (f == nullptr) return std::nullopt;
    return f->read(offset, width);
}

bool PciBus::config_write(PciAddress at, unsigned offset, unsigned width, std::uint32_t value)
{
    PciConfigSpace *f = find(at.bus, at.devfn);
    if (f == nullptr) return false;
    f->write(offset, width, value);
    return true;
}

}  // namespace bench
