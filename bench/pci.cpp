#include "bench/pci.h"

#include <algorithm>
#include <cstdio>

namespace bench {

PciConfigSpace::PciConfigSpace() = default;

std::uint32_t PciConfigSpace::read(unsigned offset, unsigned width) const
{
    std::uint32_t v = 0;
    for (unsigned i = 0; i < width / 8; ++i) v |= std::uint32_t{bytes_[(offset + i) & 0xFF]} << (8 * i);
    return v;
}

void PciConfigSpace::write(unsigned offset, unsigned width, std::uint32_t value)
{
    for (unsigned i = 0; i < width / 8; ++i) {
        unsigned o = (offset + i) & 0xFF;
        auto b = static_cast<std::uint8_t>(value >> (8 * i));
        bytes_[o] = static_cast<std::uint8_t>((bytes_[o] & ~writable_[o]) | (b & writable_[o]));
    }
}

void PciConfigSpace::set(unsigned offset, unsigned width, std::uint32_t value)
{
    for (unsigned i = 0; i < width / 8; ++i) bytes_[(offset + i) & 0xFF] = static_cast<std::uint8_t>(value >> (8 * i));
}

void PciConfigSpace::set_writable(unsigned offset, unsigned width, std::uint32_t mask)
{
    for (unsigned i = 0; i < width / 8; ++i) writable_[(offset + i) & 0xFF] = static_cast<std::uint8_t>(mask >> (8 * i));
}

void PciConfigSpace::define_bar(int n, std::uint32_t size, bool io, std::uint32_t initial)
{
    unsigned offset = pci::kBar0 + 4u * static_cast<unsigned>(n);
    std::uint32_t space = io ? 0x1u : 0x0u;  // memory: 32-bit, not prefetchable
    std::uint32_t base_mask = ~(size - 1);
    set(offset, 32, (initial & base_mask) | space);
    set_writable(offset, 32, base_mask);
    bar_sizes_.at(static_cast<std::size_t>(n)) = size;
}

std::optional<std::uint16_t> PciConfigSpace::io_base(int n) const
{
    if (!(read(pci::kCommand, 16) & pci::kCommandIo)) return std::nullopt;
    std::uint32_t bar = read(pci::kBar0 + 4u * static_cast<unsigned>(n), 32);
    if (!(bar & 1u)) return std::nullopt;
    std::uint32_t base = bar & ~0x3u;
    if (base == 0 || base > 0xFFFF) return std::nullopt;  // unassigned, or probing
    return static_cast<std::uint16_t>(base);
}

// ---------------------------------------------------------------------------

std::string pci_name(PciAddress a)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02x:%02x.%x", a.bus, a.devfn >> 3, a.devfn & 7);
    return text;
}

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

bool is_bridge(const PciConfigSpace &f) { return (f.read(pci::kHeaderType, 8) & 0x7F) == pci::kHeaderBridge; }

std::optional<IoWindow> bridge_io_window(const PciConfigSpace &b)
{
    if (!is_bridge(b) || !(b.read(pci::kCommand, 16) & pci::kCommandIo)) return std::nullopt;
    const std::uint32_t base_lo = b.read(pci::kIoBase, 8), limit_lo = b.read(pci::kIoLimit, 8);
    const bool wide = (base_lo & 0x0F) == 0x01;
    std::uint32_t first = (base_lo & 0xF0) << 8, last = ((limit_lo & 0xF0) << 8) | 0xFFF;
    if (wide) {
        first |= b.read(pci::kIoBaseUpper, 16) << 16;
        last |= b.read(pci::kIoLimitUpper, 16) << 16;
    }
    if (first > last) return std::nullopt;
    return IoWindow{first, last};
}

std::vector<IoBar> io_bars(const PciConfigSpace &f)
{
    std::vector<IoBar> bars;
    const int count = is_bridge(f) ? 2 : 6;
    for (int n = 0; n < count; ++n) {
        const std::uint32_t v = f.read(pci::kBar0 + 4u * static_cast<unsigned>(n), 32);
        if (!(v & 1u)) continue;
        bars.push_back({n, static_cast<std::uint16_t>(v & 0xFFFC), f.bar_size(n)});
    }
    return bars;
}

// ---------------------------------------------------------------------------

namespace {
void set_status(biosregs &r, std::uint8_t status)
{
    r.ah = status;
    if (status == PciBios::kSuccessful)
        r.eflags &= ~X86_EFLAGS_CF;
    else
        r.eflags |= X86_EFLAGS_CF;
}
}  // namespace

void PciBios::call(biosregs &r)
{
    using namespace pcibios;
    switch (r.al) {
    case kBiosPresent:
        r.al = kMechanism1;
        r.bx = kInterfaceLevel;
        r.cl = bus_.last_bus();
        r.edx = kSignature;
        set_status(r, kSuccessful);
        break;
    case kFindDevice: set_status(r, find_device(r)); break;
    case kFindClassCode: set_status(r, find_class(r)); break;
    case kSpecialCycle:  // accepted; nothing on the bus listens
        set_status(r, kSuccessful);
        break;
    case kReadConfigByte: set_status(r, config_access(r, 8, false)); break;
    case kReadConfigWord: set_status(r, config_access(r, 16, false)); break;
    case kReadConfigDword: set_status(r, config_access(r, 32, false)); break;
    case kWriteConfigByte: set_status(r, config_access(r, 8, true)); break;
    case kWriteConfigWord: set_status(r, config_access(r, 16, true)); break;
    case kWriteConfigDword: set_status(r, config_access(r, 32, true)); break;
    default: set_status(r, kFuncNotSupported); break;
    }
}

std::uint8_t PciBios::find(biosregs &r, const std::function<bool(PciAddress)> &match)
{
    std::uint16_t index = r.si;
    for (PciAddress at : bus_.present()) {
        if (!match(at)) continue;
        if (index-- == 0) {
            r.bh = at.bus;
            r.bl = at.devfn;
            return kSuccessful;
        }
    }
    return kDeviceNotFound;
}

std::uint8_t PciBios::find_device(biosregs &r)
{
    const std::uint16_t device = r.cx, vendor = r.dx;
    if (vendor == 0xFFFF) return kBadVendorId;
    return find(r, [&](PciAddress at) {
        return bus_.config_read(at, pci::kVendorId, 16) == vendor && bus_.config_read(at, pci::kDeviceId, 16) == device;
    });
}

std::uint8_t PciBios::find_class(biosregs &r)
{
    const std::uint32_t cls = r.ecx & 0xFFFFFF;
    return find(r, [&](PciAddress at) {
        auto v = bus_.config_read(at, pci::kRevision, 32);
        return v && (*v >> 8) == cls;
    });
}

std::uint8_t PciBios::config_access(biosregs &r, unsigned width, bool write)
{
    std::uint16_t reg = r.di;
    if (reg > 0xFF || reg % (width / 8) != 0) return kBadRegisterNumber;
    const PciAddress at{r.bh, r.bl};
    if (write) {
        if (bus_.config_write(at, reg, width, r.ecx) && on_config_write) on_config_write();
    } else {
        // A function that is not there does not answer: all ones.
        r.ecx = bus_.config_read(at, reg, width).value_or(0xFFFFFFFFu >> (32 - width));
    }
    return kSuccessful;
}

}  // namespace bench
