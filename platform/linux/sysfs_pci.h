// PCI configuration space as the Linux kernel shows it under sysfs, as the
// host's PCI BIOS (platform/host/pci_bios.h) takes it: every function of
// PCI domain 0 from /sys/bus/pci/devices, in bus and device-and-function
// order, and its configuration registers read from its `config` file.
// Host only (C++20).
//
// The kernel owns configuration space: it placed the BARs, and a driver
// (vfio-pci here) holds the function.  So no configuration write reaches a
// function: each is refused and named once (by function and register), and
// the write's PCI BIOS call still succeeds, as a BIOS's write to a read-only
// register does.  The one write the programs make is the PLX 9050's BAR1
// rewrite (bit 7 of BAR1 set); the driver reads BAR1 back, finds it where
// it was, and refuses the card with its own reason ("the PCI BIOS did not
// move its bridge block to ...").
//
// A function may be hidden: it is then absent from the searches and every
// read of it answers as an empty slot does (all ones), so a program never
// learns of it.  The machine hides the cards it leaves alone (bound to
// another driver than vfio-pci).  The interrupt line byte (3Ch) of a
// function can be shown as another line than the one the function holds
// (the machine's choice, see linux_machine.h).
//
// A user who is not root reads only the first 64 bytes of a function's
// configuration space (the kernel's rule); a read beyond what the kernel
// gives answers all ones.  Every register the programs read lies in the
// first 64 bytes.
#ifndef PLATFORM_LINUX_SYSFS_PCI_H
#define PLATFORM_LINUX_SYSFS_PCI_H

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/pci_bios.h"

namespace linuxpc {

// A line for the run's notes on stderr (the program's own report stays on
// stdout): the runner prints it under its name.
using Notes = std::function<void(const std::string &)>;

// One function as the kernel lists it.
struct SysfsFunction {
    std::string name;                    // "0000:00:02.0", the kernel's name
    host::PciAddress at;                 // bus and device-and-function number
    std::filesystem::path dir;           // its directory under bus/pci/devices
    std::string driver;                  // the driver bound to it; empty: none
    std::optional<unsigned> iommu_group; // none: no IOMMU group (the IOMMU is off)
    // Its header's first 64 bytes as read at the scan (ids, BARs, line, pin).
    std::array<std::uint8_t, 64> header{};

    std::uint16_t vendor() const { return word(0x00); }
    std::uint16_t device() const { return word(0x02); }
    std::uint16_t subsystem_vendor() const { return word(0x2C); }
    std::uint16_t subsystem_id() const { return word(0x2E); }
    std::uint32_t bar(unsigned n) const;
    std::uint16_t word(unsigned offset) const
    {
        return static_cast<std::uint16_t>(header[offset] | header[offset + 1] << 8);
    }
};

// The functions of domain 0 under root/bus/pci/devices, in bus and
// device-and-function order.  Empty with why when the directory cannot be
// read (no sysfs); a function whose config file cannot be read is left out
// and named in notes.
std::vector<SysfsFunction> scan_sysfs(const std::filesystem::path &sysfs_root, std::string &why,
                                      const Notes &notes);

class SysfsConfig final : public host::ConfigAccess {
public:
    SysfsConfig(std::vector<SysfsFunction> functions, Notes notes);
    ~SysfsConfig();
    SysfsConfig(const SysfsConfig &) = delete;
    SysfsConfig &operator=(const SysfsConfig &) = delete;

    const std::vector<SysfsFunction> &functions() const { return functions_; }

    // Absent from the searches; every read answers as an empty slot.
    void hide(host::PciAddress at) { hidden_.insert(at); }
    bool hidden(host::PciAddress at) const { return hidden_.count(at) != 0; }
    // The interrupt line byte (3Ch) reads line, whatever the function holds.
    void show_line(host::PciAddress at, std::uint8_t line) { lines_[at] = line; }

    // The configuration writes refused so far.
    std::uint64_t refused_writes() const { return refused_writes_; }

    // --- host::ConfigAccess ---------------------------------------------------
    std::vector<host::PciAddress> present() const override;
    std::optional<std::uint32_t> config_read(host::PciAddress at, unsigned offset, unsigned width) const override;
    bool config_write(host::PciAddress at, unsigned offset, unsigned width, std::uint32_t value) override;
    std::uint8_t last_bus() const override;

private:
    const SysfsFunction *find(host::PciAddress at) const;

    std::vector<SysfsFunction> functions_;
    std::vector<int> fds_;  // each function's config file, open for reading (-1: not open)
    Notes notes_;
    std::set<host::PciAddress> hidden_;
    std::map<host::PciAddress, std::uint8_t> lines_;
    std::set<std::pair<host::PciAddress, unsigned>> writes_named_;
    std::uint64_t refused_writes_ = 0;
};

}  // namespace linuxpc

#endif
