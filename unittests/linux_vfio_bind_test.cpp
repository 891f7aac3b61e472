// The station's bind command (platform/linux/vfio-bind) on a fake sysfs
// tree (linux_fake_kernel.h), with a stand-in for the kernel's probe: when
// a function's name is written to bus/pci/drivers_probe, the function is
// bound as the kernel would bind it -- not at all while it is still bound
// to a driver it was not unbound from; to vfio-pci when its driver_override
// says vfio-pci (its group's node then appears under dev/vfio); to no
// driver otherwise.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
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
    explicit Probe(fake::SysfsTree &tree) : tree_(tree), thread_([this] { run(); }) {}
    ~Probe()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void run()
    {
        const fs::path probe = tree_.sysfs() / "bus" / "pci" / "drivers_probe";
        while (!stop_) {
            const std::string name = trimmed(slurp(probe));
            if (!name.empty()) {
                std::ofstream(probe, std::ios::trunc).close();
                bind(name);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
        if (trimmed(slurp(dir / "driver_override")) != "vfio-pci") return;
        fs::create_directory_symlink("../../drivers/vfio-pci", dir / "driver");
        std::error_code ec;
        const fs::path group = fs::read_symlink(dir / "iommu_group", ec);
        if (!ec) std::ofstream(tree_.dev() / "vfio" / group.filename()).close();
    }

    fake::SysfsTree &tree_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Function {
    std::string name;
    std::uint16_t vendor, device, subvendor, subid;
    std::string driver;
    int group;
    std::string after;  // its driver after the command
};

std::array<std::uint8_t, 256> ids_config(const Function &f)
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
    return c;
}

struct BindRow {
    const char *name;
    std::vector<Function> functions;
    std::string args;
    int status;
    std::vector<std::string> out;  // stdout, in this order
    std::string err;               // in stderr
};

void PrintTo(const BindRow &r, std::ostream *os) { *os << r.name; }

const Function kCard{"0000:00:08.0", 0x10B5, 0x9050, 0x9999, 0x7E5C, "", 7, "vfio-pci"};
const Function kMakersCard{"0000:00:09.0", 0x3F6D, 0x7E5C, 0x9999, 0x7E5C, "plx_serial", 8, "vfio-pci"};
const Function kBlankBoard{"0000:00:0a.0", 0x10B5, 0x9050, 0x10B5, 0x9050, "", 9, ""};
const Function kNic{"0000:00:0b.0", 0x8086, 0x100E, 0x8086, 0x001E, "e1000", 10, "e1000"};

Function with(Function f, std::string driver, std::string after, int group = -2)
{
    f.driver = std::move(driver);
    f.after = std::move(after);
    if (group != -2) f.group = group;
    return f;
}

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
    {"ANamedFunctionWhateverItsIds",
     {{"0000:00:0c.0", 0x3F6D, 0x9050, 0x9999, 0x7E5C, "", 12, "vfio-pci"}, with(kCard, "", "none")},
     "bind 00:0C.0",
     0,
     {"0000:00:0c.0 3f6d:9050 subsystem 9999:7e5c: driver none -> vfio-pci, IOMMU group 12: "},
     ""},
    {"NoIommuGroupIsRefusedWithTheReason",
     {with(kCard, "", "none", -1)},
     "bind",
     1,
     {},
     "vfio-bind: 0000:00:08.0 (10b5:9050 subsystem 9999:7e5c): no IOMMU group: the IOMMU is off"},
    {"AnotherDriverInTheGroupIsNamed",
     {kCard, {"0000:00:08.1", 0x1234, 0x0001, 0x1234, 0x0001, "snd_other", 7, "snd_other"}},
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
    for (const Function &f : row.functions) tree.add_function(f.name, ids_config(f), f.driver, f.group);
    fake::TempDir out;
    int status = 0;
    {
        Probe probe(tree);
        const std::string command = "VFIO_BIND_SYSFS='" + tree.sysfs().string() + "' VFIO_BIND_DEV='" +
                                    tree.dev().string() + "' bash " VFIO_BIND " " + row.args + " >'" +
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
        if (after == "vfio-pci" && f.driver != "vfio-pci")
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
