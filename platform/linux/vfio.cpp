/*
 * Opens PCI functions through VFIO and carries out their BAR accesses and interrupt handling with
 * system calls. An open runs in a fixed order: container, group, IOMMU type, then the device
 * descriptor, which passes to a KernelDevice that does everything further on that descriptor
 * alone. The container and the groups are cached in KernelVfio, so a second function in the same
 * group reuses both. A step that fails closes the descriptor it had just opened and leaves the
 * cache without it, so a later open tries that step again.
 */
#include "platform/linux/vfio.h"

#include <fcntl.h>
#include <linux/vfio.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>

namespace linuxpc {

namespace {

constexpr unsigned kBars = 6;

std::string error_text(int error) { return std::strerror(error); }

// Owns the device descriptor and the eventfds made for it. Callers get the eventfd numbers to wait
// on but must not close them, since the destructor does.
class KernelDevice final : public VfioDevice {
public:
    explicit KernelDevice(int fd) : fd_(fd)
    {
        for (unsigned n = 0; n < kBars; ++n) {
            vfio_region_info info{};
            info.argsz = sizeof info;
            info.index = VFIO_PCI_BAR0_REGION_INDEX + n;
            // A region is recorded only if it can be both read and written. Any other BAR keeps
            // size 0, which region_size reports and inside turns into a refusal.
            if (::ioctl(fd_, VFIO_DEVICE_GET_REGION_INFO, &info) == 0 &&
                (info.flags & (VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE)) ==
                    (VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE)) {
                regions_[n].offset = info.offset;
                regions_[n].size = info.size;
            }
        }
    }
    ~KernelDevice() override
    {
        // The kernel is told to drop the interrupt while the device descriptor is still open, as
        // the ioctl needs it.
        release_interrupt();
        if (eventfd_ >= 0) ::close(eventfd_);
        if (request_fd_ >= 0) ::close(request_fd_);
        ::close(fd_);
    }
    KernelDevice(const KernelDevice &) = delete;
    KernelDevice &operator=(const KernelDevice &) = delete;

    std::uint64_t region_size(unsigned bar) const override { return bar < kBars ? regions_[bar].size : 0; }

    bool read(unsigned bar, std::uint64_t offset, void *data, unsigned size) override
    {
        if (!inside(bar, offset, size)) return false;
        // All BARs share one descriptor, so the region's offset selects the BAR: a region at
        // 0x1000 and a port at 0x4c give a read at 0x104c. A short transfer counts as failure.
        return ::pread(fd_, data, size, static_cast<off_t>(regions_[bar].offset + offset)) ==
               static_cast<ssize_t>(size);
    }
    bool write(unsigned bar, std::uint64_t offset, const void *data, unsigned size) override
    {
        if (!inside(bar, offset, size)) return false;
        return ::pwrite(fd_, data, size, static_cast<off_t>(regions_[bar].offset + offset)) ==
               static_cast<ssize_t>(size);
    }

    int take_release_request(std::string &why) override
    {
        // Later calls return the eventfd already registered instead of replacing it.
        if (request_fd_ >= 0) return request_fd_;
        vfio_irq_info info{};
        info.argsz = sizeof info;
        info.index = VFIO_PCI_REQ_IRQ_INDEX;
        if (::ioctl(fd_, VFIO_DEVICE_GET_IRQ_INFO, &info) != 0 || info.count == 0) {
            why = "the kernel's vfio-pci offers no release request";
            return -1;
        }
        // Nonblocking, so reading an eventfd that has not been signalled fails with EAGAIN instead
        // of stalling the caller.
        const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (efd < 0) {
            why = "eventfd: " + error_text(errno);
            return -1;
        }
        if (!set_eventfd(VFIO_PCI_REQ_IRQ_INDEX, efd)) {
            // The text is built before close, which could overwrite errno.
            why = "VFIO_DEVICE_SET_IRQS (release request): " + error_text(errno);
            ::close(efd);
            return -1;
        }
        request_fd_ = efd;
        return request_fd_;
    }

    int take_interrupt(std::string &why) override
    {
        if (eventfd_ >= 0) return eventfd_;
        vfio_irq_info info{};
        info.argsz = sizeof info;
        info.index = VFIO_PCI_INTX_IRQ_INDEX;
        if (::ioctl(fd_, VFIO_DEVICE_GET_IRQ_INFO, &info) != 0 || info.count == 0) {
            why = "it has no interrupt pin, or the kernel routes it no interrupt";
            return -1;
        }
        const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (efd < 0) {
            why = "eventfd: " + error_text(errno);
            return -1;
        }
        if (!set_eventfd(VFIO_PCI_INTX_IRQ_INDEX, efd)) {
            // Saved because close may change errno, and the value is used twice below.
            const int error = errno;
            ::close(efd);
            // A PLX 9050 cannot mask its own interrupt, so vfio-pci must
            // hold its line alone: a line the kernel shares with another
            // device's driver is refused (EBUSY).
            why = "VFIO cannot take its interrupt (" + error_text(error) + ")" +
                  (error == EBUSY ? ": its line is shared with another device's driver" : "");
            return -1;
        }
        eventfd_ = efd;
        // Set only once the kernel has accepted the eventfd; unmask_interrupt and
        // release_interrupt do nothing while it is 0.
        taken_ = 1;
        return eventfd_;
    }

    bool unmask_interrupt() override
    {
        if (!taken_) return false;
        vfio_irq_set set{};
        set.argsz = sizeof set;
        // Unmasking carries no data: the action applies to the range given by start and count,
        // here the single INTx.
        set.flags = VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_UNMASK;
        set.index = VFIO_PCI_INTX_IRQ_INDEX;
        set.start = 0;
        set.count = 1;
        return ::ioctl(fd_, VFIO_DEVICE_SET_IRQS, &set) == 0;
    }

    void release_interrupt() override
    {
        if (!taken_) return;
        // Cleared before the ioctl, so a call that comes in from a signal handler midway returns
        // at the test above.
        taken_ = 0;
        // Trigger with no eventfd (count 0): the kernel frees the line.
        vfio_irq_set set{};
        set.argsz = sizeof set;
        set.flags = VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_TRIGGER;
        set.index = VFIO_PCI_INTX_IRQ_INDEX;
        set.start = 0;
        set.count = 0;
        ::ioctl(fd_, VFIO_DEVICE_SET_IRQS, &set);
    }

private:
    struct Region {
        std::uint64_t offset = 0, size = 0;
    };
    // VFIO_DEVICE_SET_IRQS: the interrupt index's trigger, one eventfd after
    // the header.
    bool set_eventfd(unsigned index, int efd)
    {
        // The header ends in a variable-length data area, so the buffer holds both parts: 20 bytes
        // of header and 4 of descriptor, 24 in all, which is also argsz. The alignment lets the
        // kernel's structure start at the buffer's first byte.
        alignas(vfio_irq_set) unsigned char set[sizeof(vfio_irq_set) + sizeof(std::int32_t)]{};
        vfio_irq_set head{};
        head.argsz = sizeof set;
        head.flags = VFIO_IRQ_SET_DATA_EVENTFD | VFIO_IRQ_SET_ACTION_TRIGGER;
        head.index = index;
        head.start = 0;
        head.count = 1;
        // The kernel reads each eventfd as a 32-bit signed integer, hence the fixed width.
        const std::int32_t data = efd;
        std::memcpy(set, &head, sizeof head);
        std::memcpy(set + sizeof head, &data, sizeof data);
        return ::ioctl(fd_, VFIO_DEVICE_SET_IRQS, set) == 0;
    }
    // Accepts an access only if its last byte lies within the BAR. With a size of 0x80, 4 bytes at
    // 0x7c end at 0x80 and pass, while 4 bytes at 0x7e end at 0x82 and are refused. A BAR of size
    // 0 refuses even one byte at offset 0.
    bool inside(unsigned bar, std::uint64_t offset, unsigned size) const
    {
        return bar < kBars && (size == 1 || size == 2 || size == 4) && offset + size <= regions_[bar].size;
    }

    int fd_;
    std::array<Region, kBars> regions_{};
    int eventfd_ = -1;
    int request_fd_ = -1;
    // Of a type that a signal handler may read and write, because release_interrupt can run in
    // one.
    volatile std::sig_atomic_t taken_ = 0;
};

}  // namespace

// Takes the error as an argument instead of reading errno, so the wording can be tested without a
// real failure.
std::string group_open_failure(int error, const std::string &path)
{
    if (error == EBUSY)
        return "its VFIO group " + path + " is busy: another program holds the card (a second test7e5c or ee7e5c "
               "on it?)";
    if (error == EACCES || error == EPERM)
        return "cannot open its VFIO group " + path + ": " + error_text(error) +
               " (the tester's user needs read and write on it)";
    return "cannot open its VFIO group " + path + ": " + error_text(error);
}

KernelVfio::KernelVfio(std::filesystem::path dev_root) : dev_root_(std::move(dev_root)) {}

KernelVfio::~KernelVfio()
{
    for (auto &[group, fd] : groups_) ::close(fd);
    if (container_ >= 0) ::close(container_);
}

bool KernelVfio::open_container(std::string &why)
{
    if (container_ >= 0) return true;
    const std::string path = (dev_root_ / "vfio" / "vfio").string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        why = "cannot open " + path + ": " + error_text(errno) + " (is the vfio-pci module loaded?)";
        return false;
    }
    // The version comes back as the ioctl's result, and the extension check gives 0 for an
    // unsupported type, so 0 has to count as failure too.
    if (::ioctl(fd, VFIO_GET_API_VERSION) != VFIO_API_VERSION ||
        ::ioctl(fd, VFIO_CHECK_EXTENSION, VFIO_TYPE1_IOMMU) <= 0) {
        ::close(fd);
        why = path + ": the kernel's VFIO has no type 1 IOMMU";
        return false;
    }
    // Stored only after both checks, so container_ is either -1 or a usable container.
    container_ = fd;
    return true;
}

// Needs container_ open and f.iommu_group set; open ensures both first. The descriptor returned
// stays owned by groups_.
int KernelVfio::open_group(const SysfsFunction &f, std::string &why)
{
    const unsigned group = *f.iommu_group;
    // The kernel lets a group's node be opened only once at a time, so a second open here would
    // fail with EBUSY against our own descriptor.
    if (auto it = groups_.find(group); it != groups_.end()) return it->second;
    const std::string path = (dev_root_ / "vfio" / std::to_string(group)).string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        why = group_open_failure(errno, path);
        return -1;
    }
    vfio_group_status status{};
    status.argsz = sizeof status;
    if (::ioctl(fd, VFIO_GROUP_GET_STATUS, &status) != 0) {
        why = path + ": VFIO_GROUP_GET_STATUS: " + error_text(errno);
        ::close(fd);
        return -1;
    }
    if (!(status.flags & VFIO_GROUP_FLAGS_VIABLE)) {
        why = "its VFIO group " + path + " is not viable: every function in IOMMU group " + std::to_string(group) +
              " must be bound to vfio-pci or to no driver";
        ::close(fd);
        return -1;
    }
    // The ioctl takes a pointer to the container's descriptor, not its value.
    if (!(status.flags & VFIO_GROUP_FLAGS_CONTAINER_SET) && ::ioctl(fd, VFIO_GROUP_SET_CONTAINER, &container_) != 0) {
        why = path + ": VFIO_GROUP_SET_CONTAINER: " + error_text(errno);
        ::close(fd);
        return -1;
    }
    // The IOMMU's type is set once the container holds a group.
    if (!iommu_set_) {
        if (::ioctl(container_, VFIO_SET_IOMMU, VFIO_TYPE1_IOMMU) != 0) {
            why = "VFIO_SET_IOMMU (type 1): " + error_text(errno);
            ::close(fd);
            return -1;
        }
        iommu_set_ = true;
    }
    // Recorded last, so the map holds only groups that are attached and ready to give out devices.
    groups_[group] = fd;
    return fd;
}

std::unique_ptr<VfioDevice> KernelVfio::open(const SysfsFunction &f, std::string &why)
{
    // Must come before open_group, which dereferences the optional without a test.
    if (!f.iommu_group) {
        why = "it has no IOMMU group: the IOMMU is off (turn it on in the firmware, and intel_iommu=on or "
              "amd_iommu=on on the kernel's command line)";
        return nullptr;
    }
    if (!open_container(why)) return nullptr;
    const int group = open_group(f, why);
    if (group < 0) return nullptr;
    // On success the ioctl's result is itself a new descriptor, separate from the group's, and the
    // KernelDevice closes it.
    const int fd = ::ioctl(group, VFIO_GROUP_GET_DEVICE_FD, f.name.c_str());
    if (fd < 0) {
        why = "VFIO_GROUP_GET_DEVICE_FD: " + error_text(errno) +
              (errno == EBUSY ? " (another program holds the card)" : "");
        return nullptr;
    }
    return std::make_unique<KernelDevice>(fd);
}

}  // namespace linuxpc
