#include "bench/pci.h"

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

void PciBus::attach(std::uint8_t devfn, PciConfigSpace *function)
{
    auto it = functions_.begin();
    while (it != functions_.end() && it->first < devfn) ++it;
    functions_.insert(it, {devfn, function});
}

PciConfigSpace *PciBus::find(std::uint8_t bus, std::uint8_t devfn) const
{
    if (bus != 0) return nullptr;
    for (const auto &[df, f] : functions_)
        if (df == devfn) return f;
    return nullptr;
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
    switch (r.al) {
    case 0x01:  // PCI BIOS present
        r.al = kMechanism1;
        r.bx = kInterfaceLevel;
        r.cl = 0;  // the last bus: there is only bus 0
        r.edx = kSignature;
        set_status(r, kSuccessful);
        break;
    case 0x02: set_status(r, find_device(r)); break;
    case 0x03: set_status(r, find_class(r)); break;
    case 0x06:  // special cycle: accepted; nothing on the bus listens
        set_status(r, kSuccessful);
        break;
    case 0x08: set_status(r, config_access(r, 8, false)); break;
    case 0x09: set_status(r, config_access(r, 16, false)); break;
    case 0x0A: set_status(r, config_access(r, 32, false)); break;
    case 0x0B: set_status(r, config_access(r, 8, true)); break;
    case 0x0C: set_status(r, config_access(r, 16, true)); break;
    case 0x0D: set_status(r, config_access(r, 32, true)); break;
    default: set_status(r, kFuncNotSupported); break;
    }
}

std::uint8_t PciBios::find_device(biosregs &r)
{
    std::uint16_t device = r.cx, vendor = r.dx, index = r.si;
    if (vendor == 0xFFFF) return kBadVendorId;
    for (const auto &[devfn, f] : bus_.functions()) {
        if (f->vendor() != vendor || f->device() != device) continue;
        if (index-- == 0) {
            r.bh = 0;
            r.bl = devfn;
            return kSuccessful;
        }
    }
    return kDeviceNotFound;
}

std::uint8_t PciBios::find_class(biosregs &r)
{
    std::uint32_t cls = r.ecx & 0xFFFFFF;
    std::uint16_t index = r.si;
    for (const auto &[devfn, f] : bus_.functions()) {
        if (f->class_code() != cls) continue;
        if (index-- == 0) {
            r.bh = 0;
            r.bl = devfn;
            return kSuccessful;
        }
    }
    return kDeviceNotFound;
}

std::uint8_t PciBios::config_access(biosregs &r, unsigned width, bool write)
{
    std::uint16_t reg = r.di;
    if (reg > 0xFF || reg % (width / 8) != 0) return kBadRegisterNumber;
    PciConfigSpace *f = bus_.find(r.bh, r.bl);
    if (write) {
        if (f != nullptr) {
            f->write(reg, width, r.ecx);
            if (on_config_write) on_config_write();
        }
    } else {
        // A function that is not there does not answer: all ones.
        r.ecx = f != nullptr ? f->read(reg, width) : 0xFFFFFFFFu >> (32 - width);
    }
    return kSuccessful;
}

}  // namespace bench
