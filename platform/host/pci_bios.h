// A PCI BIOS over configuration access, for any host machine: the bench's
// PC serves its buses with it, and a machine over a real PC's configuration
// space (sysfs, libpci) or a test's fake card can serve int 1Ah with it as
// well.  Host only (C++20).
//
// The PCI BIOS (int 1Ah, AH = B1h) answers functions 01h (present), 02h
// (find device), 03h (find class code), 06h (special cycle) and 08h-0Dh
// (configuration read and write of a byte, word or dword), with the status
// codes the PCI BIOS publishes in AH and the carry flag set on error.
#ifndef PLATFORM_HOST_PCI_BIOS_H
#define PLATFORM_HOST_PCI_BIOS_H

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../operations.h"  // biosregs
#include "pci_bios_codes.h"

namespace host {

// Where a function sits: bus and device-and-function number.
struct PciAddress {
    std::uint8_t bus = 0;
    std::uint8_t devfn = 0;
    friend bool operator==(PciAddress, PciAddress) = default;
    friend auto operator<=>(PciAddress, PciAddress) = default;
};

// "bb:dd.f", as lspci names a function.
std::string pci_name(PciAddress a);

// How the PCI BIOS reaches the functions and their configuration space, in
// the manner of an access backend behind one small interface (cf. pciutils'
// pci_methods): the BIOS knows nothing of how the bus is built.
class ConfigAccess {
public:
    // The functions present, in the order the BIOS's searches visit them.
    virtual std::vector<PciAddress> present() const = 0;
    // A register of a function; nullopt when no function answers there.
    virtual std::optional<std::uint32_t> config_read(PciAddress at, unsigned offset, unsigned width) const = 0;
    // False when no function answers there.
    virtual bool config_write(PciAddress at, unsigned offset, unsigned width, std::uint32_t value) = 0;
    virtual std::uint8_t last_bus() const = 0;

protected:
    ~ConfigAccess() = default;
};

class PciBios {
public:
    static constexpr std::uint8_t kFunctionGroup = pcibios::kFunctionGroup;
    static constexpr std::uint32_t kSignature = 0x20494350;  // "PCI "
    static constexpr std::uint16_t kInterfaceLevel = 0x0210;  // version 2.10
    static constexpr std::uint8_t kMechanism1 = 0x01;

    // The status codes in AH, under the BIOS's name too.
    static constexpr std::uint8_t kSuccessful = pcibios::kSuccessful;
    static constexpr std::uint8_t kFuncNotSupported = pcibios::kFuncNotSupported;
    static constexpr std::uint8_t kBadVendorId = pcibios::kBadVendorId;
    static constexpr std::uint8_t kDeviceNotFound = pcibios::kDeviceNotFound;
    static constexpr std::uint8_t kBadRegisterNumber = pcibios::kBadRegisterNumber;

    explicit PciBios(ConfigAccess &bus) : bus_(bus) {}

    // Called after every configuration write that reached a function.
    std::function<void()> on_config_write;

    // One call with AH = B1h: the registers come back as the BIOS leaves
    // them, AH the status, carry set on error.
    void call(biosregs &regs);

private:
    std::uint8_t find_device(biosregs &regs);
    std::uint8_t find_class(biosregs &regs);
    std::uint8_t config_access(biosregs &regs, unsigned width, bool write);
    std::uint8_t find(biosregs &regs, const std::function<bool(PciAddress)> &match);

    ConfigAccess &bus_;
};

}  // namespace host

#endif
