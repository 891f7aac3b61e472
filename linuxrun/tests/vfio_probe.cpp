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
//   vfio_probe exit N     "exit N" on stdout, "stderr N" on stderr, exit N
//   vfio_probe echo       reads a line from stdin and prints "got [LINE]"
#include <fcntl.h>
#include <linux/vfio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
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

// The card through VFIO: container, group, device, regions, reads.
int probe(const Card &card)
{
    int container = ::open("/dev/vfio/vfio", O_RDWR);
    if (container < 0) return fail("open /dev/vfio/vfio");
    if (::ioctl(container, VFIO_GET_API_VERSION) != VFIO_API_VERSION) return fail("VFIO_GET_API_VERSION");
    if (!::ioctl(container, VFIO_CHECK_EXTENSION, VFIO_TYPE1_IOMMU)) return fail("VFIO_CHECK_EXTENSION");
    std::string group_path = "/dev/vfio/" + card.group;
    int group = ::open(group_path.c_str(), O_RDWR);
    if (group < 0) return fail(("open " + group_path).c_str());
    vfio_group_status status{};
    status.argsz = sizeof status;
    if (::ioctl(group, VFIO_GROUP_GET_STATUS, &status) != 0) return fail("VFIO_GROUP_GET_STATUS");
    std::printf("group %s viable %s\n", card.group.c_str(), (status.flags & VFIO_GROUP_FLAGS_VIABLE) ? "yes" : "no");
    if (::ioctl(group, VFIO_GROUP_SET_CONTAINER, &container) != 0) return fail("VFIO_GROUP_SET_CONTAINER");
    if (::ioctl(container, VFIO_SET_IOMMU, VFIO_TYPE1_IOMMU) != 0) return fail("VFIO_SET_IOMMU");
    int device = ::ioctl(group, VFIO_GROUP_GET_DEVICE_FD, card.bdf.c_str());
    if (device < 0) return fail("VFIO_GROUP_GET_DEVICE_FD");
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
    ::close(device);
    ::close(group);
    ::close(container);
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
    if (mode == "exit" && argc > 2) {
        int n = std::atoi(argv[2]);
        std::printf("exit %d\n", n);
        std::fprintf(stderr, "stderr %d\n", n);
        return n;
    }
    if (mode == "echo") {
        char line[256] = "";
        if (!std::fgets(line, sizeof line, stdin)) std::strcpy(line, "(end)");
        line[std::strcspn(line, "\n")] = 0;
        std::printf("got [%s]\n", line);
        return 0;
    }
    std::fprintf(stderr, "usage: vfio_probe cards | exit N | echo\n");
    return 64;
}
