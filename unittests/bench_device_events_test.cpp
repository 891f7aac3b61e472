// What devices register with the bench's loop (their lines and timed
// events), and the PCI BIOS over a configuration-access backend of a test's
// own.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/pci.h"
#include "devices/asic.h"
#include "devices/card.h"
#include "devices/device_events.h"
#include "devices/pc_constants.h"
#include "devices/plx9050.h"
#include "devices/rtc.h"

namespace bench {
namespace {

// A device with a timer and a line that logs every run into a shared
// journal and counts every call the machine makes into it.
class FakeDevice final : public TimedDevice, public InterruptSource {
public:
    FakeDevice(std::string name, std::vector<std::string> &journal) : name_(std::move(name)), journal_(journal) {}
    void run_until(Nanos t) override
    {
        ++runs;
        journal_.push_back(name_ + "@" + std::to_string(t));
        raised += raise_per_run;
        timer.set(then);
    }
    int irq_line() const override
    {
        ++route_asks;
        return route;
    }
    std::uint64_t interrupts_raised() const override
    {
        ++count_asks;
        return raised;
    }
    int calls() const { return runs + route_asks + count_asks; }

    DeviceTimer timer{*this};
    IrqLine line;
    std::optional<Nanos> then;  // what a run sets the timer to
    int route = -1;
    std::uint64_t raise_per_run = 0;
    std::uint64_t raised = 0;
    int runs = 0;
    mutable int route_asks = 0, count_asks = 0;

private:
    std::string name_;
    std::vector<std::string> &journal_;
};

TEST(DeviceEvents, RunsOnlyDueTimersEarliestFirstAndInConnectionOrderAtOneTime)
{
    std::vector<std::string> journal;
    FakeDevice late("late", journal), first("first", journal), second("second", journal), off("off", journal);
    late.timer.set(300);
    second.timer.set(100);
    first.timer.set(100);
    DeviceEvents events;
    events.connect_timer(late.timer);
    events.connect_timer(first.timer);
    events.connect_timer(second.timer);
    events.connect_timer(off.timer);
    EXPECT_EQ(events.next_event(), Nanos{100});
    EXPECT_EQ(events.run_due(99), 0u);
    EXPECT_TRUE(journal.empty()) << "nothing due yet";
    first.then = 250;  // it sets itself anew when it runs
    events.run_due(100);
    EXPECT_EQ(journal, (std::vector<std::string>{"first@100", "second@100"}));
    EXPECT_EQ(events.next_event(), Nanos{250});
    EXPECT_EQ(second.timer.deadline(), std::nullopt) << "a timer that ran is off until its device sets it";

    // A device moves its timer, cancels it, sets it again.
    journal.clear();
    first.then.reset();
    first.timer.set(400);
    EXPECT_EQ(events.next_event(), Nanos{300});
    late.timer.set(std::nullopt);
    EXPECT_EQ(events.next_event(), Nanos{400});
    off.timer.set(400);  // connected last: runs last at 400
    late.timer.set(400);
    events.run_due(1000);
    EXPECT_EQ(journal, (std::vector<std::string>{"late@1000", "first@1000", "off@1000"}));
    EXPECT_EQ(events.next_event(), std::nullopt);

    // A timer that goes away leaves the queue.
    {
        FakeDevice gone("gone", journal);
        events.connect_timer(gone.timer);
        gone.timer.set(10);
        EXPECT_EQ(events.next_event(), Nanos{10});
    }
    EXPECT_EQ(events.next_event(), std::nullopt);
    EXPECT_EQ(first.calls() + second.calls() + late.calls() + off.calls(), 5) << "the runs, nothing else";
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
        {"counted, line open", true, true, 2},
        {"counted, line masked", true, false, 0},
        {"not counted", false, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> journal;
        FakeDevice d("d", journal);
        d.timer.set(10);
        d.route = 5;
        d.raise_per_run = 2;
        int asked = -1;
        DeviceEvents events({}, [&](int line) {
            asked = line;
            return c.open;
        });
        events.connect_timer(d.timer, c.counted ? &d : nullptr);
        EXPECT_EQ(events.run_due(10), c.expected);
        EXPECT_EQ(asked, c.counted ? 5 : -1);
    }
}

TEST(DeviceEvents, InputsFollowTheWiredOrOfTheirLinesAndAreToldOnlyOfChanges)
{
    std::vector<std::string> journal;
    FakeDevice a("a", journal), b("b", journal), none("none", journal);
    a.route = b.route = 11;
    std::vector<std::string> told;
    DeviceEvents events([&](int input, bool level) { told.push_back(std::to_string(input) + (level ? "+" : "-")); });
    events.connect_line(a.line, a);
    events.connect_line(b.line, b);
    events.connect_line(none.line, none);
    events.apply_lines();
    EXPECT_TRUE(told.empty());

    b.line.set(true);
    events.apply_lines();
    a.line.set(true);  // the line is up already
    events.apply_lines();
    b.line.set(false);  // a still holds it
    events.apply_lines();
    EXPECT_EQ(told, (std::vector<std::string>{"11+"}));
    EXPECT_TRUE(events.input_level(11));

    // Down and up again between two applications: no change of the input.
    a.line.set(false);
    a.line.set(true);
    events.apply_lines();
    EXPECT_EQ(told, (std::vector<std::string>{"11+"}));

    // A line of no input drives nothing; one moved while up takes its
    // level along.
    none.line.set(true);
    events.apply_lines();
    EXPECT_EQ(told, (std::vector<std::string>{"11+"}));
    a.route = 5;
    events.reroute();
    events.apply_lines();
    EXPECT_EQ(told, (std::vector<std::string>{"11+", "5+", "11-"}));

    a.raised = 2;
    b.raised = 3;
    EXPECT_EQ(events.interrupts_raised(), 5u);
}

// A device on the bench's line 5 and queue that changes nothing: port
// accesses to the other devices and an advance full of their events, but
// with none of its own, call nothing of it.  Its own event and its own
// line then reach the machine.
TEST(DeviceEvents, AnIdleDeviceOnTheBenchCostsTheLoopNothing)
{
    constexpr std::uint16_t kLcr = 0xE000, kAsic = 0xE400;  // the card's blocks as configured
    constexpr Nanos kItsEvent = 200 * kMillisecond;
    std::vector<std::string> journal;
    FakeDevice idle("idle", journal);
    idle.route = 5;
    idle.timer.set(kItsEvent);
    Bench b(BenchConfig{});
    b.device_events().connect_timer(idle.timer, &idle);
    b.device_events().connect_line(idle.line, idle);
    idle.route_asks = 0;  // connecting asks once where its line goes

    b.io_write(8, pc::kPicMasterData, 0x00);  // every master line open
    b.io_write(8, pc::kPicSlaveData, 0x00);
    b.io_write(8, kLcr + Plx9050::kIntcsr, 0x5B);  // LINTi2 and the PCI interrupt
    b.io_write(16, kAsic + Asic::kInt1Period, 127);  // about 10 kHz
    b.io_write(16, kAsic + Asic::kMode, Asic::kModeTimers | Asic::kModeCount);
    for (int i = 0; i < 2000; ++i) {
        b.io_read(16, kAsic + Asic::kStatus);
        b.io_write(16, kAsic + Asic::kClearInt1, 0);
        b.io_write(8, pc::kPicSlaveCommand, pc::kNonSpecificEoi);
        b.io_write(8, Mc146818::kIndexPort, Mc146818::kRegA);
        b.io_read(8, Mc146818::kIndexPort + 1);
    }
    b.advance_to(kItsEvent - 1);
    EXPECT_GT(b.card(0).asic.int1_raised(), 1000u) << "the card's timer ran all along";
    EXPECT_GT(b.interrupts_raised_unmasked(), 1000u);
    EXPECT_EQ(idle.calls(), 0) << "runs " << idle.runs << ", asked its line " << idle.route_asks
                               << ", its count " << idle.count_asks;

    b.advance_to(kItsEvent);
    EXPECT_EQ(journal, (std::vector<std::string>{"idle@" + std::to_string(kItsEvent)}));
    idle.line.set(true);
    b.io_write(8, pc::kPicMasterCommand, 0x0A);  // OCW3: read IRR
    EXPECT_NE(b.io_read(8, pc::kPicMasterCommand) & (1u << 5), 0u) << "its line reached the master's input 5";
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
