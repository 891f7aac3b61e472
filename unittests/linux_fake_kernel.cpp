/*
 * Builds plain files, directories and links laid out like sysfs and /dev, and serves VFIO devices
 * either from simulated cards or from one ordinary file. With simulated cards, each access to a
 * region and each wait moves one shared clock and then runs every card up to it. A card's
 * interrupt line reaches an eventfd through a mask that only an unmask opens again, and waits end
 * early once a watched eventfd is readable. The file-backed devices keep no model, so what was
 * written can be read from the file afterwards. Cards must be added before their function is
 * opened, and the held-group registry must outlive the instances that use it.
 */
#include "unittests/linux_fake_kernel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace fake {

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path &path, const std::string &text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Gives four lowercase digits and a newline, as sysfs shows its id attributes: 10B5h becomes
// "0x10b5".
std::string hex_id(unsigned v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x\n", v);
    return text;
}

// The zero timeout makes this a check that never blocks, and it leaves the eventfd's counter
// unread. An empty list is not readable, so a wait without descriptors runs to its deadline.
bool readable(const std::vector<int> &fds)
{
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
    return !polled.empty() && ::poll(polled.data(), polled.size(), 0) > 0;
}

constexpr unsigned kInterruptPin = 0x3D;

}  // namespace

// --- TempDir, SysfsTree ---------------------------------------------------------------

TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "linux7e5c.XXXXXX").string();
    // mkdtemp replaces the X's in place, so the pattern must be a writable string; afterwards it
    // holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload does not throw, which a destructor must not do. Links are removed
    // themselves and not followed.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

SysfsTree::SysfsTree()
{
    fs::create_directories(sysfs() / "bus" / "pci" / "devices");
    fs::create_directories(sysfs() / "class" / "input");
    write_file(sysfs() / "bus" / "pci" / "drivers_probe", "");
    write_file(dev() / "vfio" / "vfio", "");
    add_driver(linuxpc::LinuxMachine::kVfioDriver);
}

fs::path SysfsTree::function_dir(const std::string &name) const { return sysfs() / "bus" / "pci" / "devices" / name; }

// The unbind and bind files are plain: a write to them is only stored and rebinds nothing. Calling
// this again for a known driver empties them.
void SysfsTree::add_driver(const std::string &driver)
{
    const fs::path dir = sysfs() / "bus" / "pci" / "drivers" / driver;
    fs::create_directories(dir);
    write_file(dir / "unbind", "");
    write_file(dir / "bind", "");
}

// The id files are derived from the configuration bytes, so the two agree when made; a later
// change to the config file does not update them. A name can be added only once if it has a driver
// or group, because making a link that exists throws. Several functions may share a group.
void SysfsTree::add_function(const std::string &name, const std::array<std::uint8_t, 256> &config,
                             const std::string &driver, int group)
{
    const fs::path dir = function_dir(name);
    fs::create_directories(dir);
    write_file(dir / "config", std::string(reinterpret_cast<const char *>(config.data()), config.size()));
    // Configuration words are little-endian: bytes B5h, 10h at offset 0 give 10B5h.
    auto word = [&](unsigned at) { return static_cast<unsigned>(config[at] | config[at + 1] << 8); };
    write_file(dir / "vendor", hex_id(word(0x00)));
    write_file(dir / "device", hex_id(word(0x02)));
    write_file(dir / "subsystem_vendor", hex_id(word(0x2C)));
    write_file(dir / "subsystem_device", hex_id(word(0x2E)));
    write_file(dir / "driver_override", "(null)\n");
    if (!driver.empty()) {
        add_driver(driver);
        // The target is relative to the function's own directory: two levels up from
        // bus/pci/devices/NAME is bus/pci.
        fs::create_directory_symlink(fs::path("../../drivers") / driver, dir / "driver");
    }
    if (group >= 0) {
        const std::string number = std::to_string(group);
        const fs::path group_dir = sysfs() / "kernel" / "iommu_groups" / number;
        fs::create_directories(group_dir / "devices");
        fs::create_directory_symlink(fs::path("../../../../bus/pci/devices") / name, group_dir / "devices" / name);
        fs::create_directory_symlink(fs::path("../../../kernel/iommu_groups") / number, dir / "iommu_group");
        if (driver == linuxpc::LinuxMachine::kVfioDriver) write_file(dev() / "vfio" / number, "");
    }
}

void SysfsTree::add_speaker(int event)
{
    const std::string name = "event" + std::to_string(event);
    write_file(sysfs() / "class" / "input" / name / "device" / "name", std::string(linuxpc::PcSpeaker::kDeviceName) + "\n");
    // The event node is a plain file, so a test can read back the events written to it.
    write_file(dev() / "input" / name, "");
}

// Bytes that the file does not supply stay zero, so a missing function reads as all zeros.
std::array<std::uint8_t, 256> SysfsTree::config_of(const std::string &name) const
{
    std::array<std::uint8_t, 256> bytes{};
    std::ifstream in(function_dir(name) / "config", std::ios::binary);
    in.read(reinterpret_cast<char *>(bytes.data()), bytes.size());
    return bytes;
}

std::array<std::uint8_t, 256> config_bytes(const bench::PciConfigSpace &config)
{
    std::array<std::uint8_t, 256> bytes{};
    for (unsigned i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(config.read(i, 8));
    return bytes;
}

// --- CardVfio -----------------------------------------------------------------------------

class CardVfio::Device final : public linuxpc::VfioDevice {
public:
    // Both references must outlive the device. The entry belongs to the map in CardVfio, so adding
    // another card under the same name would destroy it.
    Device(CardVfio &vfio, Entry &entry) : vfio_(vfio), entry_(entry) {}

    std::uint64_t region_size(unsigned bar) const override
    {
        const bench::Card &card = *entry_.card;
        if (bar > 2) return 0;
        return card.config.bar_size(static_cast<int>(bar));
    }
    bool read(unsigned bar, std::uint64_t offset, void *data, unsigned size) override
    {
        // The range is checked first, so a refused access takes no time and never reaches the
        // card. The tick comes before the access, so the card answers as of the end of the I/O
        // cycle.
        if (offset + size > region_size(bar)) return false;
        vfio_.tick();
        // Sizes are bytes here and bits at the device: 2 becomes 16. The copy takes the low bytes
        // of v, which needs a little-endian host and a size of at most 4.
        const std::uint32_t v = device(bar).io_read(static_cast<std::uint16_t>(offset), size * 8);
        std::memcpy(data, &v, size);
        return true;
    }
    bool write(unsigned bar, std::uint64_t offset, const void *data, unsigned size) override
    {
        if (offset + size > region_size(bar)) return false;
        vfio_.tick();
        // A write of 1 or 2 bytes fills only the low part, so the rest must start as zero.
        std::uint32_t v = 0;
        std::memcpy(&v, data, size);
        device(bar).io_write(static_cast<std::uint16_t>(offset), size * 8, v);
        return true;
    }
    int take_interrupt(std::string &why) override
    {
        if (entry_.card->config.read(kInterruptPin, 8) == 0) {
            why = "it has no interrupt pin";
            return -1;
        }
        if (entry_.eventfd < 0) entry_.eventfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Marked as taken before level() is called, because level() ignores an interrupt nobody
        // took. The call passes on a line that is already high, for which no further change might
        // come.
        entry_.irq.taken = true;
        entry_.level(entry_.card->interrupt_asserted());
        return entry_.eventfd;
    }
    bool unmask_interrupt() override
    {
        entry_.unmask();
        return true;
    }
    void release_interrupt() override
    {
        // A second release does nothing. The eventfd stays open for a later take and is closed by
        // CardVfio's destructor.
        if (!entry_.irq.taken) return;
        entry_.irq.taken = false;
        entry_.irq.released = true;
    }

private:
    bench::IoDevice &device(unsigned bar)
    {
        if (bar == 2) return entry_.card->asic;
        return entry_.card->bridge;
    }

    CardVfio &vfio_;
    Entry &entry_;
};

void CardVfio::Entry::level(bool high)
{
    // VFIO's INTx of a function that cannot mask itself: the line's
    // assertion signals the eventfd and masks the line until the unmask.
    if (!high || masked || !irq.taken || eventfd < 0) return;
    masked = true;
    ++irq.signals;
    const std::uint64_t one = 1;
    if (::write(eventfd, &one, sizeof one) != sizeof one) std::abort();
}

// The mask must be cleared before level() looks at it. A line still high signals again at once:
// one assertion held across one unmask counts two signals, and the line is masked again.
void CardVfio::Entry::unmask()
{
    ++irq.unmasks;
    masked = false;
    level(card->interrupt_asserted());
}

CardVfio::~CardVfio()
{
    // Only this instance's groups are given up; those of other instances on the same kernel stay
    // held.
    for (unsigned g : my_groups_) kernel_.held_groups.erase(g);
    for (auto &[name, entry] : cards_)
        if (entry->eventfd >= 0) ::close(entry->eventfd);
}

bench::Card &CardVfio::add_card(const std::string &name, const bench::CardConfig &config, bool fixture,
                                const bench::Faults &faults)
{
    auto entry = std::make_unique<Entry>();
    entry->card = std::make_unique<bench::Card>(clock_, config, fixture, faults);
    // The callback keeps a raw pointer, which stays valid when the unique_ptr moves into the map
    // because the entry itself does not move.
    Entry *e = entry.get();
    entry->card->bridge.inta().connect([e](bool high) { e->level(high); });
    bench::Card &card = *entry->card;
    cards_[name] = std::move(entry);
    return card;
}

std::unique_ptr<linuxpc::VfioDevice> CardVfio::open(const linuxpc::SysfsFunction &f, std::string &why)
{
    auto it = cards_.find(f.name);
    if (it == cards_.end() || !f.iommu_group) {
        why = "the fake kernel has no device there";
        return nullptr;
    }
    const unsigned group = *f.iommu_group;
    bool mine = false;
    for (unsigned g : my_groups_) mine = mine || g == group;
    // A group is claimed once and kept until the instance is destroyed, even if its devices go
    // earlier. Two functions in group 7 therefore both open here, while another instance is
    // refused with nothing recorded.
    if (!mine) {
        if (kernel_.held_groups.count(group)) {
            why = linuxpc::group_open_failure(EBUSY, "/dev/vfio/" + std::to_string(group));
            return nullptr;
        }
        kernel_.held_groups.insert(group);
        my_groups_.push_back(group);
    }
    opened.push_back(f.name);
    return std::make_unique<Device>(*this, *it->second);
}

void CardVfio::run_cards()
{
    for (auto &[name, entry] : cards_) entry->card->run_until(clock_.now);
}

void CardVfio::tick()
{
    clock_.now += bench::kIoCycle;
    run_cards();
}

// Jumps from one card event to the next instead of sleeping. With the clock at 100, a deadline of
// 1000 and an event at 400, the clock goes to 400 and the cards run; if that signals a watched
// eventfd the wait ends at 400, otherwise it goes on towards 1000.
void CardVfio::wait(std::uint64_t deadline_ns, const std::vector<int> &fds)
{
    for (;;) {
        if (readable(fds) || clock_.now >= deadline_ns) return;
        bench::Nanos next = deadline_ns;
        for (auto &[name, entry] : cards_)
            if (auto e = entry->card->next_event(); e && *e < next) next = *e;
        // An event already due must not turn the clock back; it is run at the present time. The
        // cards must use such an event up, or the loop would not advance.
        if (next > clock_.now) clock_.now = next;
        run_cards();
    }
}

// --- FileVfio -----------------------------------------------------------------------------

class FileVfio::Device final : public linuxpc::VfioDevice {
public:
    Device(FileVfio &vfio, int fd) : vfio_(vfio), fd_(fd) {}
    ~Device() override { ::close(fd_); }

    // Each size is below the stride, so the regions cannot overlap in the file.
    std::uint64_t region_size(unsigned bar) const override { return bar == 2 ? 256 : bar <= 1 ? 128 : 0; }
    bool read(unsigned bar, std::uint64_t offset, void *data, unsigned size) override
    {
        if ((vfio_.fail_asic_accesses && bar == 2) || offset + size > region_size(bar)) return false;
        // BAR 2 offset 10h lies at 2 * 4096 + 16 = 8208. A short read at the file's end counts as
        // a failure, so the file must be made long enough beforehand.
        return ::pread(fd_, data, size, static_cast<off_t>(bar * kRegionStride + offset)) == static_cast<ssize_t>(size);
    }
    bool write(unsigned bar, std::uint64_t offset, const void *data, unsigned size) override
    {
        if ((vfio_.fail_asic_accesses && bar == 2) || offset + size > region_size(bar)) return false;
        return ::pwrite(fd_, data, size, static_cast<off_t>(bar * kRegionStride + offset)) ==
               static_cast<ssize_t>(size);
    }
    int take_interrupt(std::string &) override
    {
        // One eventfd serves all devices of this FileVfio and is created at the first take, so a
        // test can use it only after that.
        if (vfio_.eventfd < 0) vfio_.eventfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        return vfio_.eventfd;
    }
    bool unmask_interrupt() override
    {
        ++vfio_.unmasks;
        return true;
    }
    int take_release_request(std::string &why) override
    {
        if (!vfio_.offer_release_requests) return linuxpc::VfioDevice::take_release_request(why);
        if (vfio_.request_eventfd < 0) vfio_.request_eventfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        return vfio_.request_eventfd;
    }
    void release_interrupt() override
    {
        const std::uint8_t mark = kReleased;
        if (::pwrite(fd_, &mark, 1, kReleaseMark) != 1) std::abort();
    }

private:
    FileVfio &vfio_;
    int fd_;
};

std::unique_ptr<linuxpc::VfioDevice> FileVfio::open(const linuxpc::SysfsFunction &, std::string &why)
{
    // The file is not created here and must exist. The device made below owns the descriptor and
    // closes it.
    const int fd = ::open(file_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        why = "cannot open the region file";
        return nullptr;
    }
    return std::make_unique<Device>(*this, fd);
}

// --- ManualWaits ----------------------------------------------------------------------------

void ManualWaits::wait(std::uint64_t deadline_ns, const std::vector<int> &fds)
{
    if (readable(fds)) return;
    // A request wakes the wait only when its eventfd is watched; one that
    // comes while nobody watches waits in its eventfd till the deadline.
    const bool watched = std::find(fds.begin(), fds.end(), eventfd) != fds.end();
    std::uint64_t until = deadline_ns;
    while (!requests_at.empty() && requests_at.front() <= deadline_ns) {
        // A request whose time has passed is delivered now, without turning the clock back.
        until = std::max(now, requests_at.front());
        requests_at.erase(requests_at.begin());
        const std::uint64_t one = 1;
        // The eventfd must be set before any request falls due, since a failed write aborts the
        // test.
        if (::write(eventfd, &one, sizeof one) != sizeof one) std::abort();
        if (watched) break;
        until = deadline_ns;
    }
    if (until > now) {
        waited += until - now;
        now = until;
    }
}

}  // namespace fake
