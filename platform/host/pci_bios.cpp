#include "pci_bios.h"

#include <cstdio>

namespace host {

namespace {
// The configuration registers the BIOS's searches read, every header type.
constexpr unsigned kVendorId = 0x00;
constexpr unsigned kDeviceId = 0x02;
constexpr unsigned kRevision = 0x08;  // and above it the three bytes of the class code

void set_status(biosregs &r, std::uint8_t status)
{
    r.ah = status;
    if (status == PciBios::kSuccessful)
        r.eflags &= ~X86_EFLAGS_CF;
    else
        r.eflags |= X86_EFLAGS_CF;
}
}  // namespace

std::string pci_name(PciAddress a)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02x:%02x.%x", a.bus, a.devfn >> 3, a.devfn & 7);
    return text;
}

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
        return bus_.config_read(at, kVendorId, 16) == vendor && bus_.config_read(at, kDeviceId, 16) == device;
    });
}

std::uint8_t PciBios::find_class(biosregs &r)
{
    const std::uint32_t cls = r.ecx & 0xFFFFFF;
    return find(r, [&](PciAddress at) {
        auto v = bus_.config_read(at, kRevision, 32);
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

}  // namespace host
