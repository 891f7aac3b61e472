// What devices register with the bench's loop (their lines and timed
// events), and the PCI BIOS over a configuration-access backend of a test's
// own.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "devices/device_events.h"
#include "devices/pc_constants.h"
#include "bench/pci.h"

namespace bench {
namespace {

// A device with one event, a line and a count of interrupts, that logs
// every run into a shared journal.
class FakeDevice final : public TimedDevice, public InterruptSource {
public:
    FakeDevice(std::string name, std::vector<std::string> &journal) : name_(std::move(name)), journal_(journal) {}
    std::optional<Nanos> next_event() const override { return event; }
    void run_until(Nanos t) override
    {
        journal_.push_back(name_ + "@" + std::to_string(t));
        if (event && *event <= t) {
            event.reset();
            ++raised;
        }
    }
    int irq_line() const override { return line; }
    bool irq_level() const override { return level; }
    std::uint64_t interrupts_raised() const override { return raised; }

    std::optional<Nanos> event;
    int line = -1;
    bool level = false;
    std::uint64_t raised = 0;

private:
    std::string name_;
    std::vector<std::string> &journal_;
};

TEST(DeviceEvents, RunsEveryDeviceInRegistrationOrderToTheEarliestEvent)
{
    std::vector<std::string> journal;
    FakeDevice late("late", journal), early("early", journal), clock("clock", journal);
    late.event = 300;
    early.event = 100;
    DeviceEvents events;
    events.add_timer(late);
    events.add_timer(early);
    events.add_timer(clock, nullptr, true);
    EXPECT_EQ(events.next_event(), Nanos{100});
    events.run_until(100, [](int) { return true; });
    EXPECT_EQ(journal, (std::vector<std::string>{"late@100", "early@100", "clock@100"}));
    EXPECT_EQ(events.next_event(), Nanos{300});
    // Catching up at the end of an advance runs only the devices that asked.
    journal.clear();
    events.catch_up(150);
    EXPECT_EQ(journal, (std::vector<std::string>{"clock@150"}));
}

TEST(DeviceEvents, CountsInterruptsOnlyOfCountedDevicesOnAnOpenLine)
{
    struct Case {
        const char *name;
        bool counted;
        bool open;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"counted, line open", true, true, 1},
        {"counted, line masked", true, false, 0},
        {"not counted", false, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> journal;
        FakeDevice d("d", journal);
        d.event = 10;
        d.line = 5;
        DeviceEvents events;
        events.add_timer(d, c.counted ? &d : nullptr);
        int asked = -1;
        const std::uint64_t n = events.run_until(10, [&](int line) {
            asked = line;
            return c.open;
        });
        EXPECT_EQ(n, c.expected);
        if (c.counted) {
            EXPECT_EQ(asked, 5);
        }
    }
}

TEST(DeviceEvents, LinesAreTheWiredOrOfTheirSources)
{
    std::vector<std::string> journal;
    FakeDevice a("a", journal), b("b", journal), none("none", journal);
    a.line = b.line = 11;
    none.line = -1;
    none.level = true;
    DeviceEvents events;
    events.add_line(a);
    events.add_line(b);
    events.add_line(none);
    EXPECT_EQ(events.levels(), (std::array<bool, DeviceEvents::kLines>{}));
    b.level = true;
    auto levels = events.levels();
    EXPECT_TRUE(levels[11]);
    levels[11] = false;
    EXPECT_EQ(levels, (std::array<bool, DeviceEvents::kLines>{}));
    a.raised = 2;
    b.raised = 3;
    EXPECT_EQ(events.interrupts_raised(), 5u);
}

// A backend that is no bus: functions listed in an order of its own, a
// register map per function.
class ScriptedAccess final : public ConfigAccess {
public:
    std::vector<PciAddress> present() const override { return order; }
    std::optional<std::uint32_t> config_read(PciAddress at, unsigned offset, unsigned width) const override
    {
        auto f = regs.find({at.bus, at.devfn});
        if (f == regs.end()) return std::nullopt;
        auto r = f->second.find(offset);
        const std::uint32_t v = r == f->second.end() ? 0 : r->second;
        return width == 32 ? v : v & ((1u << width) - 1);
    }
    bool config_write(PciAddress at, unsigned offset, unsigned, std::uint32_t value) override
    {
        auto f = regs.find({at.bus, at.devfn});
        if (f == regs.end()) return false;
        f->second[offset] = value;
        return true;
    }
    std::uint8_t last_bus() const override { return 1; }

    std::vector<PciAddress> order;
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::map<unsigned, std::uint32_t>> regs;
};

TEST(PciBiosOverConfigAccess, SearchesInTheBackendsOrderAndReachesOnlyWhatItHolds)
{
    ScriptedAccess access;
    access.order = {{1, 0x00}, {0, 0x40}};  // bus 1 first: the backend's order holds
    for (auto at : access.order) {
        access.regs[{at.bus, at.devfn}][pci::kVendorId] = card_ids::kBridgeVendor;
        access.regs[{at.bus, at.devfn}][pci::kDeviceId] = card_ids::kBridgeDevice;
    }
    PciBios bios(access);
    int writes = 0;
    bios.on_config_write = [&] { ++writes; };
    auto call = [&](std::uint8_t function, biosregs r) {
        r.ah = pcibios::kFunctionGroup;
        r.al = function;
        bios.call(r);
        return r;
    };

    biosregs r{};
    r.al = pcibios::kBiosPresent;
    EXPECT_EQ(call(pcibios::kBiosPresent, r).cl, 1);

    r = {};
    r.cx = card_ids::kBridgeDevice;
    r.dx = card_ids::kBridgeVendor;
    r.si = 0;
    biosregs first = call(pcibios::kFindDevice, r);
    EXPECT_EQ(first.ah, pcibios::kSuccessful);
    EXPECT_EQ(first.bh, 1);
    EXPECT_EQ(first.bl, 0x00);
    r.si = 2;
    EXPECT_EQ(call(pcibios::kFindDevice, r).ah, pcibios::kDeviceNotFound);

    // Reads and writes of a function the backend does not hold.
    r = {};
    r.bh = 0;
    r.bl = 0x48;
    r.di = pci::kVendorId;
    EXPECT_EQ(call(pcibios::kReadConfigWord, r).cx, 0xFFFF);
    r.ecx = 0x1234;
    call(pcibios::kWriteConfigWord, r);
    EXPECT_EQ(writes, 0);

    // A write to one it holds goes to the backend and is told.
    r.bl = 0x40;
    r.di = pci::kInterruptLine;
    r.ecx = 5;
    EXPECT_EQ(call(pcibios::kWriteConfigByte, r).ah, pcibios::kSuccessful);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ((access.regs[{0, 0x40}][pci::kInterruptLine]), 5u);
}

}  // namespace
}  // namespace bench
