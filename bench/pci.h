// The PCI buses of the bench's PC, behind the PCI BIOS over configuration
// access (platform/host/pci_bios.h: PciAddress, ConfigAccess, PciBios, used
// here under the bench's names).  Host only.
#ifndef BENCH_PCI_H
#define BENCH_PCI_H

#include <cstdint>
#include <optional>
#include <vector>

#include "devices/pc_constants.h"
#include "devices/pci_config.h"
#include "platform/host/pci_bios.h"

namespace bench {

using host::ConfigAccess;
using host::pci_name;
using host::PciAddress;
using host::PciBios;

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

}  // namespace bench

#endif
