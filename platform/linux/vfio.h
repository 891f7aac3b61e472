// A card's ports and interrupt through the kernel's VFIO (vfio-pci), behind
// a small interface, so that a unit test can stand in for the kernel.
// Host only (C++20).
//
// KernelVfio opens a function as VFIO wants it: the container
// /dev/vfio/vfio (API version checked, type 1 IOMMU), the function's group
// /dev/vfio/N (N from its iommu_group link; viable: every function in it
// bound to vfio-pci, to pci-stub or to no driver, as linuxrun's row with a
// card on pci-stub shows), the group set to the container, the
// IOMMU type set once, the device's descriptor from the group by its name.
// A group that another process holds is busy (the kernel's EBUSY): said so
// plainly, as a second run on the same card.  Nothing else is needed: no
// iopl, no /dev/port, no root; a user who may open the group's node may
// drive its cards.  No memory is mapped for DMA (the card does none).
//
// A port access is one pread or pwrite of 1, 2 or 4 bytes on the device's
// descriptor at the region's offset plus the port's offset in its BAR
// (VFIO_DEVICE_GET_REGION_INFO gives both).  The card's INTx: an eventfd
// given to VFIO_DEVICE_SET_IRQS; on each interrupt the kernel signals it
// and keeps the line masked (a PLX 9050 has no interrupt-disable bit, so
// vfio-pci holds its line exclusively and masks it at the interrupt
// controller) until it is unmasked (VFIO_IRQ_SET_ACTION_UNMASK).  The
// kernel's request to have the device back (its unbind from vfio-pci, which
// blocks until the process lets it go): another eventfd, given to
// VFIO_DEVICE_SET_IRQS on VFIO_PCI_REQ_IRQ_INDEX.
#ifndef PLATFORM_LINUX_VFIO_H
#define PLATFORM_LINUX_VFIO_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/linux/sysfs_pci.h"

namespace linuxpc {

// One function opened through VFIO.
class VfioDevice {
public:
    virtual ~VfioDevice() = default;

    // The size of BAR n's region (0: none, or not I/O or memory the kernel
    // gives).
    virtual std::uint64_t region_size(unsigned bar) const = 0;
    // One access of 1, 2 or 4 bytes at offset into BAR n's region; false
    // when the kernel refuses it.  Safe in a signal handler (the exit path
    // turns the card's interrupt off from one).
    virtual bool read(unsigned bar, std::uint64_t offset, void *data, unsigned size) = 0;
    virtual bool write(unsigned bar, std::uint64_t offset, const void *data, unsigned size) = 0;

    // The card's INTx as an eventfd the kernel signals (and then masks the
    // line until unmask_interrupt), or -1 with why: the function has no
    // interrupt pin, or the kernel cannot give it (its line shared with
    // another device).
    virtual int take_interrupt(std::string &why) = 0;
    virtual bool unmask_interrupt() = 0;
    // Gives the interrupt back to the kernel; safe in a signal handler, and
    // more than once.
    virtual void release_interrupt() = 0;

    // VFIO's request to give the device back (VFIO_PCI_REQ_IRQ_INDEX) as an
    // eventfd the kernel signals when the device is to be unbound from
    // vfio-pci (vfio-bind unbind): the unbind waits until the process
    // closes the device.  -1 with why when the kernel offers none.
    virtual int take_release_request(std::string &why)
    {
        why = "VFIO offers no release request";
        return -1;
    }
};

class Vfio {
public:
    virtual ~Vfio() = default;
    // The function opened, or null with why.
    virtual std::unique_ptr<VfioDevice> open(const SysfsFunction &function, std::string &why) = 0;
};

// Why a group's node (path) could not be opened, the kernel's errno error
// said in words: EBUSY is another process holding the group (a second run
// on the same card), EACCES a user who may not open it.
std::string group_open_failure(int error, const std::string &path);

// The kernel's VFIO under dev_root (/dev): the container and the groups,
// opened once each and held until the end.
class KernelVfio final : public Vfio {
public:
    explicit KernelVfio(std::filesystem::path dev_root = "/dev");
    ~KernelVfio() override;
    KernelVfio(const KernelVfio &) = delete;
    KernelVfio &operator=(const KernelVfio &) = delete;

    std::unique_ptr<VfioDevice> open(const SysfsFunction &function, std::string &why) override;

private:
    bool open_container(std::string &why);
    int open_group(const SysfsFunction &function, std::string &why);

    std::filesystem::path dev_root_;
    int container_ = -1;
    bool iommu_set_ = false;
    std::map<unsigned, int> groups_;  // group number -> descriptor
};

}  // namespace linuxpc

#endif
