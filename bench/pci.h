// The PCI buses of the bench's PC and its PCI BIOS.  Host only.
//
// The PCI BIOS (int 1Ah, AH = B1h) answers functions 01h (present), 02h
// (find device), 03h (find class code), 06h (special cycle) and 08h-0Dh
// (configuration read and write of a byte, word or dword), with the status
// codes the PCI BIOS publishes in AH and the carry flag set on error.
#ifndef BENCH_PCI_H
#define BENCH_PCI_H

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devices/pc_constants.h"
#include "devices/pci_config.h"
#include "platform/platform.h"  // biosregs

namespace bench {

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

// The PCI buses of the bench's PC: bus 0 and, behind a PCI-to-PCI bridge,
// bus 1.  Functions by bus and device-and-function number.
class PciBus : public ConfigAccess {
public:
    struct Function {
        PciAddress at;
        PciConfigSpace *config;
    };
    void attach(PciAddress at, PciConfigSpace *function);
    void attach(std::uint8_t devfn, PciConfigSpace *function) { attach(PciAddress{0, devfn}, function); }
    PciConfigSpace *find(std::uint8_t bus, std::uint8_t devfn) const;
    // In ascending bus, then device-and-function order: the order in which
    // a PCI BIOS's searches count them.
    const std::vector<Function> &functions() const { return functions_; }
    // The presence check's last bus: the highest bus with a function on it.
    std::uint8_t last_bus() const override;

    std::vector<PciAddress> present() const override;
    std::optional<std::uint32_t> config_read(PciAddress at, unsigned offset, unsigned width) const override;
    bool config_write(PciAddress at, unsigned offset, unsigned width, std::uint32_t value) override;

private:
    std::vector<Function> functions_;
};

class PciBios {
public:
    static constexpr std::uint8_t kFunctionGroup = pcibios::kFunctionGroup;
    static constexpr std::uint32_t kSignature = 0x20494350;  // "PCI "
    static constexpr std::uint16_t kInterfaceLevel = 0x0210;  // version 2.10
    static constexpr std::uint8_t kMechanism1 = 0x01;

    // Status codes in AH.
    // The status codes, under the BIOS's name too.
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

}  // namespace bench

#endif
