// A Linux kernel as the Linux backend's tests stand it in for the real one
// (platform/linux): a sysfs tree in a temporary directory (the PCI
// functions with their configuration space, drivers and IOMMU groups, the
// input devices, the /dev nodes), and VFIO behind the backend's interface
// (platform/linux/vfio.h) with the bench's own card model behind each
// function's regions (devices/card.h: configuration space, PLX 9050, EEPROM,
// ASIC, fixture), whose clock the machine's waits move.  A test may link
// the bench's device models; the programs never do.
#ifndef UNITTESTS_LINUX_FAKE_KERNEL_H
#define UNITTESTS_LINUX_FAKE_KERNEL_H

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "devices/card.h"
#include "platform/linux/linux_machine.h"
#include "platform/linux/vfio.h"

namespace fake {

// A temporary directory, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The kernel's trees under one temporary directory: sysfs/ and dev/.
class SysfsTree {
public:
    SysfsTree();
    linuxpc::LinuxPaths paths() const { return {sysfs(), dev()}; }
    std::filesystem::path sysfs() const { return dir_.path() / "sys"; }
    std::filesystem::path dev() const { return dir_.path() / "dev"; }
    std::filesystem::path function_dir(const std::string &name) const;

    // A function: its name ("0000:00:08.0"), its 256 configuration bytes,
    // the driver bound to it ("" none), its IOMMU group (-1 none).  The
    // group's node dev/vfio/N is made for a function bound to vfio-pci.
    void add_function(const std::string &name, const std::array<std::uint8_t, 256> &config, const std::string &driver,
                      int group);
    void add_driver(const std::string &driver);
    // The pcspkr's input device as eventN.
    void add_speaker(int event);
    std::array<std::uint8_t, 256> config_of(const std::string &name) const;

private:
    TempDir dir_;
};

// The configuration bytes of a card as it powers up.
std::array<std::uint8_t, 256> config_bytes(const bench::PciConfigSpace &config);

// VFIO with bench cards behind it, and the machine's clock: the cards run
// on the clock the waits move (each region access takes an I/O cycle, as
// on the bench).  One group is held by one instance at a time, as the
// kernel holds it for one process: the registry of held groups is shared
// by the instances on one Kernel.
struct Kernel {
    std::set<unsigned> held_groups;
};

class CardVfio final : public linuxpc::Vfio, public linuxpc::Waits {
public:
    explicit CardVfio(Kernel &kernel) : kernel_(kernel) {}
    ~CardVfio() override;

    // A card under the function's name (its configuration bytes are the
    // tree's; the card's own answer the regions).
    bench::Card &add_card(const std::string &name, const bench::CardConfig &config, bool fixture,
                          const bench::Faults &faults = {});
    bench::Card &card(const std::string &name) { return *cards_.at(name)->card; }

    // What VFIO saw of a card's interrupt.
    struct Irq {
        std::uint64_t signals = 0;  // the eventfd written (the line asserted while unmasked)
        std::uint64_t unmasks = 0;
        bool taken = false, released = false;
    };
    const Irq &irq(const std::string &name) const { return cards_.at(name)->irq; }
    std::vector<std::string> opened;  // the functions opened, in order

    // --- linuxpc::Vfio -----------------------------------------------------------
    std::unique_ptr<linuxpc::VfioDevice> open(const linuxpc::SysfsFunction &function, std::string &why) override;
    // --- linuxpc::Waits ----------------------------------------------------------
    std::uint64_t now_ns() override { return clock_.now; }
    void wait(std::uint64_t deadline_ns, const std::vector<int> &fds) override;

    void tick();  // an I/O cycle passes
    void run_cards();

private:
    struct Entry {
        std::unique_ptr<bench::Card> card;
        Irq irq;
        int eventfd = -1;
        bool masked = false;
        void level(bool high);
        void unmask();
    };
    class Device;

    Kernel &kernel_;
    bench::Clock clock_;
    std::map<std::string, std::unique_ptr<Entry>> cards_;
    std::vector<unsigned> my_groups_;
};

// A function whose regions are one file: BAR n's region at n * 4096 (the
// bridge's at 1 * 4096, INTCSR at 4096 + 4Ch), its interrupt an eventfd the
// test writes, and its release marked by the byte kReleased at
// kReleaseMark.  Everything is a plain pread/pwrite, so a child process
// that the test kills leaves in the file what its way out did.
class FileVfio final : public linuxpc::Vfio {
public:
    static constexpr std::uint64_t kRegionStride = 4096;
    static constexpr std::uint64_t kReleaseMark = 6 * kRegionStride;
    static constexpr std::uint8_t kReleased = 0x5A;

    explicit FileVfio(std::filesystem::path file) : file_(std::move(file)) {}
    std::unique_ptr<linuxpc::VfioDevice> open(const linuxpc::SysfsFunction &function, std::string &why) override;
    // The interrupt's eventfd of the last function opened, and its release
    // request's (the kernel asking for the device back), which a test writes.
    int eventfd = -1;
    int request_eventfd = -1;
    // Whether the functions offer the release request (the machine then
    // watches it from a thread of its own: a test that forks after open()
    // leaves it off).
    bool offer_release_requests = false;
    std::uint64_t unmasks = 0;
    // The ASIC block's region refuses every access (a fault of the
    // backend); the bridge's still answers.
    bool fail_asic_accesses = false;

private:
    class Device;
    std::filesystem::path file_;
};

// A plain clock for the machine's waits that moves only when told to wait;
// at each time of requests_at (ascending) the eventfd is written, as a
// card's interrupt coming while the program waits.
class ManualWaits final : public linuxpc::Waits {
public:
    std::uint64_t now = 0;
    std::uint64_t waited = 0;
    std::vector<std::uint64_t> requests_at;
    int eventfd = -1;
    std::uint64_t now_ns() override { return now; }
    void wait(std::uint64_t deadline_ns, const std::vector<int> &fds) override;
};

}  // namespace fake

#endif
