// The station's bind command (build/bin/vfio-bind from platform/linux/vfio-bind.in, POSIX sh, run by
// the system's sh: dash here, busybox's on a guest) on a fake sysfs tree
// (linux_fake_kernel.h), with a stand-in for the kernel's probe: when a
// function's name is written to bus/pci/drivers_probe, the function is
// bound as the kernel would bind it -- not at all while it is still bound
// to a driver it was not unbound from; to vfio-pci when its driver_override
// says vfio-pci (its group's node then appears under dev/vfio), unless
// vfio-pci's probe fails for it (a stubborn function: it stays on no
// driver); to no driver otherwise.  A name written to a driver's bind file
// binds it to that driver.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "unittests/linux_fake_kernel.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string driver_of(const fake::SysfsTree &tree, const std::string &name)
{
    std::error_code ec;
    const fs::path link = fs::read_symlink(tree.function_dir(name) / "driver", ec);
    return ec ? "none" : link.filename().string();
}

// The kernel's probe, as far as the command needs it.
class Probe {
public:
    Probe(fake::SysfsTree &tree, std::string stubborn)
        : tree_(tree), stubborn_(std::move(stubborn)), thread_([this] { run(); })
    {
    }
    ~Probe()
    {
        stop_ = true;
        thread_.join();
        pass();  // what the command wrote last
    }

private:
    void run()
    {
        while (!stop_) {
            pass();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    void pass()
    {
        const fs::path probe = tree_.sysfs() / "bus" / "pci" / "drivers_probe";
        {
            const std::string name = trimmed(slurp(probe));
            if (!name.empty()) {
                std::ofstream(probe, std::ios::trunc).close();
                bind(name);
            }
            for (const auto &driver : fs::directory_iterator(tree_.sysfs() / "bus" / "pci" / "drivers")) {
                const std::string asked = trimmed(slurp(driver.path() / "bind"));
                if (asked.empty()) continue;
                std::ofstream(driver.path() / "bind", std::ios::trunc).close();
                const fs::path dir = tree_.function_dir(asked);
                if (driver_of(tree_, asked) == "none")
                    fs::create_directory_symlink(fs::path("../../drivers") / driver.path().filename(), dir / "driver");
            }
        }
    }

    void bind(const std::string &name)
    {
        const fs::path dir = tree_.function_dir(name);
        const std::string old = driver_of(tree_, name);
        if (old != "none") {
            const fs::path unbind = tree_.sysfs() / "bus" / "pci" / "drivers" / old / "unbind";
            if (trimmed(slurp(unbind)) != name) return;  // still bound: the probe does nothing
            std::ofstream(unbind, std::ios::trunc).close();
            fs::remove(dir / "driver");
        }
        if (trimmed(slurp(dir / "driver_override")) != "vfio-pci" || name == stubborn_) return;
        fs::create_directory_symlink("../../drivers/vfio-pci", dir / "driver");
        std::error_code ec;
        const fs::path group = fs::read_symlink(dir / "iommu_group", ec);
        if (!ec) std::ofstream(tree_.dev() / "vfio" / group.filename()).close();
    }

    fake::SysfsTree &tree_;
    const std::string stubborn_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// How a function's configuration space and resources are laid out.
enum class Layout {
    Plx9050,    // type-0 header, BAR0 32-bit memory and BAR1 I/O of 128 bytes, BAR2 the ASIC's 256 ports
    WideBar1,   // the same but BAR1 of 256 ports: no PLX 9050's
    Memory64,   // BAR0 64-bit memory: no PLX 9050's
    Bridge,     // a type-1 header
    Sata,       // an AHCI controller: I/O BARs 0-4, BAR5 memory
};

struct Function {
    std::string name;
    std::uint16_t vendor, device, subvendor, subid;
    std::string driver;
    int group;
    std::string after;  // its driver after the command
    Layout layout = Layout::Plx9050;
    std::string override_after = "-";  // driver_override after the command ("-": as the rule below gives it)
};

std::array<std::uint8_t, 256> config_of(const Function &f)
{
    std::array<std::uint8_t, 256> c{};
    auto set16 = [&](unsigned at, unsigned v) {
        c[at] = static_cast<std::uint8_t>(v);
        c[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    set16(0x00, f.vendor);
    set16(0x02, f.device);
    set16(0x2C, f.subvendor);
    set16(0x2E, f.subid);
    switch (f.layout) {
    case Layout::Plx9050:
    case Layout::WideBar1: c[0x10] = 0x00, c[0x14] = 0x01, c[0x18] = 0x01; break;
    case Layout::Memory64: c[0x10] = 0x04, c[0x14] = 0x01; break;
    case Layout::Bridge: c[0x0E] = 0x01, c[0x10] = 0x00, c[0x14] = 0x01; break;
    case Layout::Sata: c[0x10] = 0x01, c[0x14] = 0x01, c[0x24] = 0x00; break;
    }
    return c;
}

// sysfs's resource file: start, end and flags of each BAR (and the rest).
std::string resource_of(const Function &f)
{
    auto line = [](std::uint64_t start, std::uint64_t size, unsigned flags) {
        char text[80];
        std::snprintf(text, sizeof text, "0x%016llx 0x%016llx 0x%016x\n", static_cast<unsigned long long>(start),
                      static_cast<unsigned long long>(size ? start + size - 1 : 0), flags);
        return std::string(text);
    };
    constexpr unsigned kIo = 0x40101, kMemory = 0x40200;
    std::string r;
    switch (f.layout) {
    case Layout::Plx9050:
    case Layout::Bridge:
        r = line(0xFE000000, 128, kMemory) + line(0xC100, 128, kIo) + line(0xC000, 256, kIo);
        break;
    case Layout::WideBar1: r = line(0xFE000000, 128, kMemory) + line(0xC400, 256, kIo) + line(0xC000, 256, kIo); break;
    case Layout::Memory64: r = line(0xFE000000, 128, kMemory | 0x100000) + line(0, 0, 0) + line(0xC100, 128, kIo); break;
    case Layout::Sata:
        r = line(0xC000, 8, kIo) + line(0xC010, 4, kIo) + line(0xC020, 8, kIo) + line(0xC030, 4, kIo) +
            line(0xC040, 32, kIo) + line(0xFEB00000, 2048, kMemory);
        break;
    }
    while (std::count(r.begin(), r.end(), '\n') < 13) r += line(0, 0, 0);
    return r;
}

struct BindRow {
    const char *name;
    std::vector<Function> functions;
    std::string args;
    int status;
    std::vector<std::string> out;  // stdout, in this order
    std::string err;               // in stderr
    std::string stubborn = "";     // vfio-pci's probe fails for it
};

void PrintTo(const BindRow &r, std::ostream *os) { *os << r.name; }

const Function kCard{"0000:00:08.0", 0x10B5, 0x9050, 0x9999, 0x7E5C, "", 7, "vfio-pci"};
const Function kMakersCard{"0000:00:09.0", 0x3F6D, 0x7E5C, 0x9999, 0x7E5C, "plx_serial", 8, "vfio-pci"};
const Function kBlankBoard{"0000:00:0a.0", 0x10B5, 0x9050, 0x10B5, 0x9050, "", 9, ""};
const Function kNic{"0000:00:0b.0", 0x8086, 0x100E, 0x8086, 0x001E, "e1000", 10, "e1000", Layout::Memory64};
const Function kSata{"0000:00:1f.2", 0x8086, 0x2922, 0x1AF4, 0x1100, "ahci", 11, "ahci", Layout::Sata};
const Function kSmbus{"0000:00:1f.3", 0x8086, 0x2930, 0x1AF4, 0x1100, "i801_smbus", 11, "i801_smbus", Layout::Sata};

Function with(Function f, std::string driver, std::string after, int group = -2)
{
    f.driver = std::move(driver);
    f.after = std::move(after);
    if (group != -2) f.group = group;
    return f;
}

Function laid_out(Function f, Layout layout)
{
    f.layout = layout;
    return f;
}

Function given_back(Function f)
{
    f.after = f.driver;
    f.override_after = "";
    return f;
}

// A board an interrupted programming left on other identifiers.
const Function kOtherIds{"0000:00:0c.0", 0x1234, 0x5678, 0x9999, 0x7E5C, "", 12, "vfio-pci"};
constexpr const char *kNoPlx = "no PLX 9050 board (not on 10B5:9050 or 3F6D:7E5C, and its configuration space is not "
                               "a PLX 9050's: a type-0 header, BAR0 32-bit memory and BAR1 I/O of 128 bytes each): "
                               "left alone";

const BindRow kRows[] = {
    {"BindsEveryCardAndNothingElse",
     {kCard, kMakersCard, with(kBlankBoard, "", "none"), kNic},
     "bind",
     0,
     {"0000:00:08.0 10b5:9050 subsystem 9999:7e5c: driver none -> vfio-pci, IOMMU group 7: ", "/vfio/7 -",
      "0000:00:09.0 3f6d:7e5c subsystem 9999:7e5c: driver plx_serial -> vfio-pci, IOMMU group 8: ", "/vfio/8 -"},
     ""},
    {"AllPlxTakesTheBlankBoardToo",
     {kCard, with(kBlankBoard, "", "vfio-pci"), kNic},
     "--all-plx bind",
     0,
     {"0000:00:08.0 10b5:9050", "0000:00:0a.0 10b5:9050 subsystem 10b5:9050: driver none -> vfio-pci, IOMMU group 9"},
     ""},
    {"ABoardOnOtherIdsByItsConfigurationSpace",
     {kOtherIds, with(kCard, "", "none")},
     "bind 00:0C.0",
     0,
     {"0000:00:0c.0 1234:5678 subsystem 9999:7e5c: driver none -> vfio-pci, IOMMU group 12: "},
     ""},
    {"ASecondBindFindsItBound",
     {with(kCard, "vfio-pci", "vfio-pci")},
     "bind",
     0,
     {"0000:00:08.0 10b5:9050 subsystem 9999:7e5c: driver vfio-pci -> vfio-pci, IOMMU group 7: "},
     ""},
    {"ASataControllerIsRefusedUntouched",
     {kSata},
     "bind 00:1f.2",
     1,
     {},
     std::string("vfio-bind: 0000:00:1f.2 (8086:2922 subsystem 1af4:1100): ") + kNoPlx},
    {"TheChipsetsSmbusIsRefusedAndTheCardStillBound",
     {kSmbus, kCard},
     "bind 00:1f.3 00:08.0",
     1,
     {"0000:00:08.0 10b5:9050 subsystem 9999:7e5c: driver none -> vfio-pci"},
     std::string("vfio-bind: 0000:00:1f.3 (8086:2930 subsystem 1af4:1100): ") + kNoPlx},
    {"OtherIdsWithA256PortBar1AreRefused",
     {with(laid_out(kOtherIds, Layout::WideBar1), "", "")},
     "bind 00:0c.0",
     1,
     {},
     kNoPlx},
    {"OtherIdsWithA64BitBar0AreRefused",
     {with(laid_out(kOtherIds, Layout::Memory64), "", "")},
     "bind 00:0c.0",
     1,
     {},
     kNoPlx},
    {"OtherIdsWithABridgesHeaderAreRefused",
     {with(laid_out(kOtherIds, Layout::Bridge), "", "")},
     "bind 00:0c.0",
     1,
     {},
     kNoPlx},
    {"AFailedBindGivesTheBoardBackToItsDriver",
     {given_back(with(kMakersCard, "plx_serial", ""))},
     "bind",
     1,
     {},
     "vfio-bind: 0000:00:09.0: did not bind to vfio-pci: given back to plx_serial (its driver now: plx_serial)",
     "0000:00:09.0"},
    {"NoIommuGroupIsRefusedWithTheReason",
     {with(kCard, "", "none", -1)},
     "bind",
     1,
     {},
     "vfio-bind: 0000:00:08.0 (10b5:9050 subsystem 9999:7e5c): no IOMMU group: the IOMMU is off"},
    {"AnotherDriverInTheGroupIsNamed",
     {kCard, {"0000:00:08.1", 0x1234, 0x0001, 0x1234, 0x0001, "snd_other", 7, "snd_other", Layout::Sata}},
     "bind",
     0,
     {"0000:00:08.0 10b5:9050 subsystem 9999:7e5c: driver none -> vfio-pci"},
     "vfio-bind: 0000:00:08.0: IOMMU group 7 also holds 0000:00:08.1, bound to snd_other"},
    {"UnbindGivesTheCardsBack",
     {with(kCard, "vfio-pci", "none"), with(kBlankBoard, "vfio-pci", "vfio-pci"), kNic},
     "unbind",
     0,
     {"0000:00:08.0 10b5:9050 subsystem 9999:7e5c: driver vfio-pci -> none, IOMMU group 7: "},
     ""},
    {"UnbindRefusesAFunctionThatIsNoBoard",
     {with(laid_out(kNic, Layout::Memory64), "vfio-pci", "vfio-pci")},
     "unbind 00:0b.0",
     1,
     {},
     kNoPlx},
    {"NoCardToBind",
     {kNic},
     "bind",
     1,
     {},
     "vfio-bind: no PCI-7E5C card (10B5:9050 with subsystem 9999:7E5C, or 3F6D:7E5C)"},
    {"NotAFunctionsName", {with(kCard, "", "none")}, "bind 00:zz.0", 2, {}, "00:zz.0 is no PCI function"},
};

class LinuxVfioBind : public ::testing::TestWithParam<BindRow> {};

TEST_P(LinuxVfioBind, BindsThroughDriverOverrideAndDriversProbeAndSaysWhatItDid)
{
    const BindRow &row = GetParam();
    fake::SysfsTree tree;
    for (const Function &f : row.functions) {
        tree.add_function(f.name, config_of(f), f.driver, f.group);
        std::ofstream(tree.function_dir(f.name) / "resource") << resource_of(f);
    }
    fake::TempDir out;
    int status = 0;
    {
        Probe probe(tree, row.stubborn);
        const std::string command = "VFIO_BIND_SYSFS='" + tree.sysfs().string() + "' VFIO_BIND_DEV='" +
                                    tree.dev().string() + "' sh " VFIO_BIND " " + row.args + " >'" +
                                    (out.path() / "out").string() + "' 2>'" + (out.path() / "err").string() + "'";
        status = std::system(command.c_str());
    }
    const std::string text = slurp(out.path() / "out"), err = slurp(out.path() / "err");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), row.status) << text << err;
    std::size_t from = 0;
    for (const std::string &line : row.out) {
        const std::size_t at = text.find(line, from);
        ASSERT_NE(at, std::string::npos) << "missing, or out of order: " << line << "\n" << text << err;
        from = at + line.size();
    }
    if (row.err.empty())
        EXPECT_EQ(err, "");
    else
        EXPECT_NE(err.find(row.err), std::string::npos) << err;
    for (const Function &f : row.functions) {
        const std::string after = f.after.empty() ? (f.driver.empty() ? "none" : f.driver) : f.after;
        EXPECT_EQ(driver_of(tree, f.name), after) << f.name;
        const std::string override_text = trimmed(slurp(tree.function_dir(f.name) / "driver_override"));
        // vfio-pci while the card is vfio-pci's; cleared once given back;
        // untouched on a function the command left alone.
        if (f.override_after != "-")
            EXPECT_EQ(override_text, f.override_after) << f.name;
        else if (after == "vfio-pci" && f.driver != "vfio-pci")
            EXPECT_EQ(override_text, "vfio-pci") << f.name;
        else if (f.driver == "vfio-pci" && after != "vfio-pci")
            EXPECT_EQ(override_text, "") << f.name;
        else
            EXPECT_EQ(override_text, "(null)") << f.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Station, LinuxVfioBind, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<BindRow> &info) { return std::string(info.param.name); });

}  // namespace
