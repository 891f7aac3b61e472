// linuxrun's own proof in the guest (not the Linux backend): a small Linux
// program that looks for the PCI-7E5C cards in sysfs and reads a card's
// PLX 9050 local registers through VFIO, as a user program on a station
// with an IOMMU would.  Linked statically; runs in linuxrun's guest.
//
//   vfio_probe cards      a line for each card in /sys/bus/pci/devices, then,
//                         for each one bound to vfio-pci, its group, the
//                         regions of BAR0 to BAR2 and the bridge's registers
//                         00h, 4Ch and 50h read through BAR1 (I/O) and BAR0
//                         (memory).  Exit 0; 1 when there is no card; 2 when
//                         a VFIO call fails (the call and errno printed)
//   vfio_probe edu        QEMU's edu device (--edu) through VFIO: vfio-pci's
//                         nointxmask parameter, its liveness register, then
//                         twice an interrupt it raises, which must come as
//                         INTx on an eventfd, be acknowledged at the device and
//                         unmasked.  Exit 0; 3 when an interrupt did not come
//   vfio_probe tone       the PC speaker's input device (pcspkr, through evdev)
//                         sounds 2000 Hz for 500 ms
//   vfio_probe exit N     "exit N" on stdout, "stderr N" on stderr, exit N
//   vfio_probe echo       prints "key?", reads a line from stdin and prints
//                         "got [LINE]"
//   vfio_probe hold [safe]  enables the first bound card's interrupts at its
//                         PLX 9050 (INTCSR: both local inputs and the PCI
//                         enable), puts its terminal in raw mode, prints
//                         "holding" and waits 10 s for a signal; then puts
//                         both back and exits 0.  With "safe", SIGINT and
//                         SIGTERM put both back before the signal ends it;
//                         without, the signal leaves them as they are
//   vfio_probe port P     reads I/O port P (hex) once with iopl, as no
//                         station program should: "port P VALUE"
//   vfio_probe cost N     N preads of the first bound card's digital inputs
//                         (ASIC 40h, BAR2) through VFIO, timed on
//                         CLOCK_MONOTONIC: "pread-us X over N"
#include <fcntl.h>
#include <linux/input.h>
#include <linux/vfio.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kBridgeVendor = 0x10B5, kBridgeDevice = 0x9050;
constexpr std::uint32_t kMakerVendor = 0x3F6D, kMakerDevice = 0x7E5C;
constexpr std::uint32_t kCardSubVendor = 0x9999, kCardSubId = 0x7E5C;
// The PLX 9050's local registers read here: local address space 0 range,
// the interrupt control/status register and the control register (the
// EEPROM loads the first and the last at power-up).
constexpr unsigned kRegisters[] = {0x00, 0x4C, 0x50};

unsigned sysfs_hex(const fs::path &file)
{
    std::ifstream in(file);
    std::string s;
    in >> s;
    return static_cast<unsigned>(std::strtoul(s.c_str(), nullptr, 16));
}

std::string link_name(const fs::path &link)
{
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string() : target.filename().string();
}

struct Card {
    std::string bdf, driver, group;
    unsigned vendor, device, subvendor, subid;
};

std::vector<Card> find_cards()
{
    std::vector<Card> cards;
    std::vector<fs::path> devices;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/sys/bus/pci/devices", ec)) devices.push_back(e.path());
    std::sort(devices.begin(), devices.end());
    for (const auto &d : devices) {
        Card c{d.filename().string(), link_name(d / "driver"), link_name(d / "iommu_group"), sysfs_hex(d / "vendor"),
               sysfs_hex(d / "device"), sysfs_hex(d / "subsystem_vendor"), sysfs_hex(d / "subsystem_device")};
        bool bridge_ids = c.vendor == kBridgeVendor && c.device == kBridgeDevice;
        bool maker_ids = c.vendor == kMakerVendor && c.device == kMakerDevice;
        if (bridge_ids || maker_ids) cards.push_back(c);
    }
    return cards;
}

int fail(const char *call)
{
    std::printf("vfio %s failed: %s\n", call, std::strerror(errno));
    return 2;
}

// A device's file descriptor through VFIO: its group in a new container
// with the type 1 IOMMU.  -1 when a call failed (said).  A group opens once
// (a second open is EBUSY): the cards behind one bridge share it, so each
// further device of an opened group comes from the same descriptor.
int open_device(const std::string &bdf, const std::string &group_name)
{
    static std::map<std::string, int> opened;
    if (auto it = opened.find(group_name); it != opened.end()) {
        int device = ::ioctl(it->second, VFIO_GROUP_GET_DEVICE_FD, bdf.c_str());
        if (device < 0) return fail("VFIO_GROUP_GET_DEVICE_FD"), -1;
        return device;
    }
    int container = ::open("/dev/vfio/vfio", O_RDWR);
    if (container < 0) return fail("open /dev/vfio/vfio"), -1;
    if (::ioctl(container, VFIO_GET_API_VERSION) != VFIO_API_VERSION) return fail("VFIO_GET_API_VERSION"), -1;
    if (!::ioctl(container, VFIO_CHECK_EXTENSION, VFIO_TYPE1_IOMMU)) return fail("VFIO_CHECK_EXTENSION"), -1;
    std::string group_path = "/dev/vfio/" + group_name;
    int group = ::open(group_path.c_str(), O_RDWR);
    if (group < 0) return fail(("open " + group_path).c_str()), -1;
    vfio_group_status status{};
    status.argsz = sizeof status;
    if (::ioctl(group, VFIO_GROUP_GET_STATUS, &status) != 0) return fail("VFIO_GROUP_GET_STATUS"), -1;
    std::printf("group %s viable %s\n", group_name.c_str(), (status.flags & VFIO_GROUP_FLAGS_VIABLE) ? "yes" : "no");
    if (::ioctl(group, VFIO_GROUP_SET_CONTAINER, &container) != 0) return fail("VFIO_GROUP_SET_CONTAINER"), -1;
    if (::ioctl(container, VFIO_SET_IOMMU, VFIO_TYPE1_IOMMU) != 0) return fail("VFIO_SET_IOMMU"), -1;
    opened[group_name] = group;
    int device = ::ioctl(group, VFIO_GROUP_GET_DEVICE_FD, bdf.c_str());
    if (device < 0) return fail("VFIO_GROUP_GET_DEVICE_FD"), -1;
    return device;
}

// The card through VFIO: its regions, the reads.
int probe(const Card &card)
{
    int device = open_device(card.bdf, card.group);
    if (device < 0) return 2;
    vfio_device_info info{};
    info.argsz = sizeof info;
    if (::ioctl(device, VFIO_DEVICE_GET_INFO, &info) != 0) return fail("VFIO_DEVICE_GET_INFO");
    std::printf("device %s regions %u irqs %u\n", card.bdf.c_str(), info.num_regions, info.num_irqs);
    vfio_region_info regions[3]{};
    for (unsigned bar = 0; bar < 3; ++bar) {
        regions[bar].argsz = sizeof regions[bar];
        regions[bar].index = VFIO_PCI_BAR0_REGION_INDEX + bar;
        if (::ioctl(device, VFIO_DEVICE_GET_REGION_INFO, &regions[bar]) != 0) return fail("VFIO_DEVICE_GET_REGION_INFO");
        std::printf("region bar%u size %llu flags %x\n", bar, static_cast<unsigned long long>(regions[bar].size),
                    regions[bar].flags);
    }
    // BAR1 is the registers' I/O block, BAR0 the same registers in memory.
    for (unsigned bar : {1u, 0u}) {
        for (unsigned reg : kRegisters) {
            std::uint32_t value = 0;
            if (::pread(device, &value, sizeof value, static_cast<off_t>(regions[bar].offset + reg)) !=
                static_cast<ssize_t>(sizeof value))
                return fail("pread");
            std::printf("read bar%u %02X %08X\n", bar, reg, value);
        }
    }
    return 0;
}

// QEMU's edu device: its registers in BAR0 (hw/misc/edu.c): liveness at
// 04h reads back inverted; a write of 60h raises an interrupt with those
// status bits, one of 64h clears them and lowers the line.
constexpr std::uint32_t kEduVendor = 0x1234, kEduDevice = 0x11E8;
constexpr unsigned kEduLiveness = 0x04, kEduRaise = 0x60, kEduAcknowledge = 0x64;
constexpr int kInterruptWaitMs = 2000;

int edu()
{
    std::string bdf, group;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/sys/bus/pci/devices", ec))
        if (sysfs_hex(e.path() / "vendor") == kEduVendor && sysfs_hex(e.path() / "device") == kEduDevice) {
            bdf = e.path().filename().string();
            group = link_name(e.path() / "iommu_group");
        }
    if (bdf.empty()) {
        std::printf("no edu\n");
        return 1;
    }
    std::ifstream param("/sys/module/vfio_pci/parameters/nointxmask");
    std::string nointxmask;
    param >> nointxmask;
    std::printf("edu %s nointxmask %s\n", bdf.c_str(), nointxmask.c_str());
    int device = open_device(bdf, group);
    if (device < 0) return 2;
    vfio_region_info bar0{};
    bar0.argsz = sizeof bar0;
    bar0.index = VFIO_PCI_BAR0_REGION_INDEX;
    if (::ioctl(device, VFIO_DEVICE_GET_REGION_INFO, &bar0) != 0) return fail("VFIO_DEVICE_GET_REGION_INFO");
    auto write32 = [&](unsigned reg, std::uint32_t v) {
        return ::pwrite(device, &v, sizeof v, static_cast<off_t>(bar0.offset + reg)) == static_cast<ssize_t>(sizeof v);
    };
    std::uint32_t live = 0;
    if (!write32(kEduLiveness, 0x12345678) ||
        ::pread(device, &live, sizeof live, static_cast<off_t>(bar0.offset + kEduLiveness)) != sizeof live)
        return fail("pread/pwrite");
    std::printf("edu liveness %08X\n", live);

    int efd = ::eventfd(0, 0);
    alignas(vfio_irq_set) unsigned char buf[sizeof(vfio_irq_set) + sizeof(int)];
    auto *set = reinterpret_cast<vfio_irq_set *>(buf);
    *set = {};
    set->argsz = sizeof buf;
    set->flags = VFIO_IRQ_SET_DATA_EVENTFD | VFIO_IRQ_SET_ACTION_TRIGGER;
    set->index = VFIO_PCI_INTX_IRQ_INDEX;
    set->count = 1;
    std::memcpy(set->data, &efd, sizeof efd);
    if (::ioctl(device, VFIO_DEVICE_SET_IRQS, set) != 0) return fail("VFIO_DEVICE_SET_IRQS trigger");
    int arrived = 0;
    for (int n = 1; n <= 2; ++n) {
        if (!write32(kEduRaise, 1)) return fail("pwrite");
        pollfd p{efd, POLLIN, 0};
        if (::poll(&p, 1, kInterruptWaitMs) != 1) {
            std::printf("edu interrupt %d did not come\n", n);
            break;
        }
        std::uint64_t count = 0;
        if (::read(efd, &count, sizeof count) != sizeof count) return fail("read eventfd");
        ++arrived;
        // The kernel masked the line at the interrupt: the device's request
        // cleared, then the line unmasked for the next.
        if (!write32(kEduAcknowledge, 1)) return fail("pwrite");
        vfio_irq_set unmask{};
        unmask.argsz = sizeof unmask;
        unmask.flags = VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_UNMASK;
        unmask.index = VFIO_PCI_INTX_IRQ_INDEX;
        unmask.count = 1;
        if (::ioctl(device, VFIO_DEVICE_SET_IRQS, &unmask) != 0) return fail("VFIO_DEVICE_SET_IRQS unmask");
    }
    std::printf("edu interrupts %d\n", arrived);
    return arrived == 2 ? 0 : 3;
}

// The kernel's pcspkr driver is an input device: EV_SND SND_TONE with the
// frequency starts the tone, with 0 ends it.
constexpr int kToneHz = 2000, kToneMs = 500;

int tone()
{
    std::string node;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/sys/class/input", ec)) {
        std::ifstream name(e.path() / "device/name");
        std::string n;
        std::getline(name, n);
        if (n == "PC Speaker" && e.path().filename().string().rfind("event", 0) == 0)
            node = "/dev/input/" + e.path().filename().string();
    }
    int fd = node.empty() ? -1 : ::open(node.c_str(), O_WRONLY);
    if (fd < 0) {
        std::printf("no PC speaker\n");
        return 1;
    }
    auto sound = [fd](int hz) {
        input_event e{};
        e.type = EV_SND;
        e.code = SND_TONE;
        e.value = hz;
        return ::write(fd, &e, sizeof e) == static_cast<ssize_t>(sizeof e);
    };
    if (!sound(kToneHz)) return fail("write EV_SND");
    std::this_thread::sleep_for(std::chrono::milliseconds(kToneMs));
    if (!sound(0)) return fail("write EV_SND");
    std::printf("tone %s %d Hz %d ms\n", node.c_str(), kToneHz, kToneMs);
    return 0;
}

// The PLX 9050's interrupt control/status register and the enables
// "hold" sets: local inputs 1 and 2 and the PCI interrupt.
constexpr unsigned kIntcsr = 0x4C;
constexpr std::uint32_t kIntcsrEnables = 0x01 | 0x08 | 0x40;
constexpr int kHoldSeconds = 10;

struct Held {
    int device = -1;
    off_t intcsr = 0;
    std::uint32_t intcsr_found = 0;
    termios terminal{};
    bool have_terminal = false;
};
Held held;

void put_back()
{
    if (held.device >= 0) ::pwrite(held.device, &held.intcsr_found, sizeof held.intcsr_found, held.intcsr);
    if (held.have_terminal) ::tcsetattr(0, TCSANOW, &held.terminal);
}

void put_back_and_die(int sig)
{
    put_back();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

int hold(bool safe)
{
    Card card{};
    bool found = false;
    for (const auto &c : find_cards())
        if (!found && c.driver == "vfio-pci") {
            card = c;
            found = true;
        }
    if (!found) {
        std::printf("no card\n");
        return 1;
    }
    int device = open_device(card.bdf, card.group);
    if (device < 0) return 2;
    vfio_region_info bar1{};
    bar1.argsz = sizeof bar1;
    bar1.index = VFIO_PCI_BAR1_REGION_INDEX;
    if (::ioctl(device, VFIO_DEVICE_GET_REGION_INFO, &bar1) != 0) return fail("VFIO_DEVICE_GET_REGION_INFO");
    held.intcsr = static_cast<off_t>(bar1.offset + kIntcsr);
    if (::pread(device, &held.intcsr_found, sizeof held.intcsr_found, held.intcsr) != sizeof held.intcsr_found)
        return fail("pread");
    held.device = device;
    std::uint32_t enabled = held.intcsr_found | kIntcsrEnables;
    if (::pwrite(device, &enabled, sizeof enabled, held.intcsr) != sizeof enabled) return fail("pwrite");
    held.have_terminal = ::tcgetattr(0, &held.terminal) == 0;
    if (held.have_terminal) {
        termios raw = held.terminal;
        ::cfmakeraw(&raw);
        ::tcsetattr(0, TCSANOW, &raw);
    }
    if (safe)
        for (int sig : {SIGINT, SIGTERM}) std::signal(sig, put_back_and_die);
    std::printf("holding %s\n", card.bdf.c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(kHoldSeconds));
    put_back();
    std::printf("held\n");
    return 0;
}

int cost(long n)
{
    for (const auto &c : find_cards()) {
        if (c.driver != "vfio-pci") continue;
        int device = open_device(c.bdf, c.group);
        if (device < 0) return 2;
        vfio_region_info bar2{};
        bar2.argsz = sizeof bar2;
        bar2.index = VFIO_PCI_BAR2_REGION_INDEX;
        if (::ioctl(device, VFIO_DEVICE_GET_REGION_INFO, &bar2) != 0) return fail("VFIO_DEVICE_GET_REGION_INFO");
        constexpr unsigned kDigitalInputs = 0x40;
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < n; ++i) {
            std::uint16_t value = 0;
            if (::pread(device, &value, sizeof value, static_cast<off_t>(bar2.offset + kDigitalInputs)) != sizeof value)
                return fail("pread");
        }
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        std::printf("pread-us %.2f over %ld\n", us / static_cast<double>(n), n);
        return 0;
    }
    std::printf("no card\n");
    return 1;
}

int port(const char *text)
{
    unsigned long p = std::strtoul(text, nullptr, 16);
    if (::iopl(3) != 0) return fail("iopl");
    unsigned value = ::inb(static_cast<unsigned short>(p));
    std::printf("port %04lX %02X\n", p, value);
    return 0;
}

int cards()
{
    auto found = find_cards();
    if (found.empty()) {
        std::printf("no card\n");
        return 1;
    }
    int status = 0;
    for (const auto &c : found) {
        bool ours = c.vendor == kMakerVendor || (c.subvendor == kCardSubVendor && c.subid == kCardSubId);
        std::printf("card %s ids %04X:%04X sub %04X:%04X%s driver %s group %s\n", c.bdf.c_str(), c.vendor, c.device,
                    c.subvendor, c.subid, ours ? "" : " foreign", c.driver.empty() ? "none" : c.driver.c_str(),
                    c.group.c_str());
        if (c.driver == "vfio-pci" && status == 0) status = probe(c);
    }
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string mode = argc > 1 ? argv[1] : "cards";
    if (mode == "cards") return cards();
    if (mode == "edu") return edu();
    if (mode == "tone") return tone();
    if (mode == "hold") return hold(argc > 2 && std::string(argv[2]) == "safe");
    if (mode == "port" && argc > 2) return port(argv[2]);
    if (mode == "cost" && argc > 2) return cost(std::atol(argv[2]));
    if (mode == "exit" && argc > 2) {
        int n = std::atoi(argv[2]);
        std::printf("exit %d\n", n);
        std::fprintf(stderr, "stderr %d\n", n);
        return n;
    }
    if (mode == "echo") {
        std::printf("key?\n");
        std::fflush(stdout);
        char line[256] = "";
        if (!std::fgets(line, sizeof line, stdin)) std::strcpy(line, "(end)");
        line[std::strcspn(line, "\n")] = 0;
        std::printf("got [%s]\n", line);
        return 0;
    }
    std::fprintf(stderr, "usage: vfio_probe cards | edu | tone | exit N | echo | hold [safe] | port P | cost N\n");
    return 64;
}
