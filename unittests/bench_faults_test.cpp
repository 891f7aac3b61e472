// The bench's hostile interrupt sources and keyboard, and the processor's
// way with them: the storm at the ASIC, the device sharing the card's line,
// one interrupt taken at a time so that the main line goes on under a
// storm, a key pressed at a virtual time, and the PCI BIOS's faults; each of
// the PC's faults from its fault table row to its device's record, and from
// its option to its device.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "devices/asic.h"
#include "bench/bench.h"
#include "runners/fault_table.h"
#include "runners/options.h"
#include "devices/shared_line.h"
#include "runners/sim_machine.h"
#include "platform/platform.h"

namespace bench {
namespace {

constexpr Nanos kTick = (Asic::kTickNumerator + Asic::kTickDenominator - 1) / Asic::kTickDenominator;

class StormAsic : public ::testing::Test {
protected:
    StormAsic() : asic(clock, open_inputs, storm()) {}
    static AsicFaults storm()
    {
        AsicFaults f;
        f.int_storm = true;
        return f;
    }
    void at(Nanos t)
    {
        clock.now = t;
        asic.run_until(t);
    }
    Clock clock;
    Asic asic;
};

TEST_F(StormAsic, AClearedRequestComesBackOneTickLaterWhileTheTimersRun)
{
    asic.write16(Asic::kInt1Period, 6147);
    asic.write16(Asic::kMode, 0x82);
    at(5 * kMillisecond);
    ASSERT_TRUE(asic.int1_request()) << "the period timer's own first request";
    asic.write16(Asic::kClearInt1, 0);
    EXPECT_FALSE(asic.int1_request()) << "the line falls";
    EXPECT_EQ(asic.next_event(), clock.now + kTick);
    at(clock.now + kTick - 1);
    EXPECT_FALSE(asic.int1_request());
    at(clock.now + 1);
    EXPECT_TRUE(asic.int1_request()) << "and rises again";

    asic.write16(Asic::kMode, 0x02);  // timers stopped
    asic.write16(Asic::kClearInt1, 0);
    at(clock.now + 10 * kMillisecond);
    EXPECT_FALSE(asic.int1_request()) << "no storm once the timers stop";
}

TEST(SharedLineDevice, PulsesAtItsRateEachKPulseWidthLong)
{
    Clock clock;
    SharedLine line(clock, {.rate = 1000});
    EXPECT_EQ(line.next_event(), kMillisecond);
    clock.now = kMillisecond;
    line.run_until(clock.now);
    EXPECT_TRUE(line.level());
    EXPECT_EQ(line.next_event(), kMillisecond + SharedLine::kPulseWidth);
    clock.now += SharedLine::kPulseWidth;
    line.run_until(clock.now);
    EXPECT_FALSE(line.level());
    clock.now = 10 * kMillisecond;
    line.run_until(clock.now);
    EXPECT_EQ(line.pulses(), 10u);
}

// IRR of the master 8259A, through OCW3.
std::uint8_t master_irr(Bench &bench)
{
    bench.io_write(8, 0x20, 0x0A);
    return static_cast<std::uint8_t>(bench.io_read(8, 0x20));
}

TEST(SharedLineOnTheBench, PulsesTheCardsLineWithTheCardIdle)
{
    BenchConfig c;
    c.cards[0].irq = 5;
    c.faults.shared_line.rate = 1000;
    Bench bench(c);
    bench.advance_to(1500 * kMicrosecond);
    EXPECT_EQ(master_irr(bench) & 0x20, 0x20) << "line 5 latched a pulse, masked as it is";
    EXPECT_EQ(bench.shared_line_pulses(), 1u);
    EXPECT_EQ(bench.interrupts_raised(), 0u) << "the card raised nothing";
}

// --- the processor under a storm ---------------------------------------------------

constexpr U16 kLcr = 0xE000, kAsic = 0xE400;
int served = 0;

INTERRUPT_HANDLER(storm_isr)
{
    ++served;
    inpw(kAsic | 0x04);
    outpw(kAsic | 0x90, 0);
    outpb(0xA0, 0x20);
    outpb(0x20, 0x20);
}

class StormMachine : public ::testing::Test {
protected:
    static BenchConfig storm()
    {
        BenchConfig c;
        c.faults.asic.int_storm = true;
        return c;
    }
    StormMachine() : bench(storm()), machine(bench)
    {
        served = 0;
        outpw(kAsic | 0x18, 6147);
        outpw(kAsic | 0x12, 0x82);
        outpb(kLcr + 0x4C, static_cast<U8>(inpb(kLcr + 0x4C) | 0x18));
        setvect(0x73, INTERRUPT_VECTOR(storm_isr));
        outpb(0x21, 0xB8);
    }
    ~StormMachine() override { setvect(0x73, nullptr); }
    Bench bench;
    SimMachine machine;
};

TEST_F(StormMachine, ADelayServesTheStormAndStillEndsOnTime)
{
    outpb(0xA1, 0xF7);
    Nanos start = bench.now();
    delay(10);
    outpb(0xA1, 0xFF);
    EXPECT_GE(bench.now() - start, 10 * kMillisecond);
    EXPECT_LT(bench.now() - start, 10 * kMillisecond + 10 * kMicrosecond) << "not much past its end";
    // The first request after 4.866 ms, then one every few microseconds.
    EXPECT_GT(served, 1000);
}

TEST_F(StormMachine, TheMainLineMakesOneAccessBetweenTwoInterrupts)
{
    outpb(0xA1, 0xF7);
    delay(5);  // the storm is on
    int before = served;
    for (int i = 0; i < 100; ++i) inpb(0x21);
    EXPECT_GE(served - before, 90);
    EXPECT_LE(served - before, 101) << "never more than one between two of the main line's accesses";
    outpb(0xA1, 0xFF);
}

// --- the keyboard and the PCI BIOS ---------------------------------------------------

TEST(KeyAtATime, TheKeyIsWaitingFromThatVirtualTimeOn)
{
    BenchConfig c;
    c.key_at = 20 * kMillisecond;
    Bench bench(c);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(bench.key_waiting()) << "polls do not press it";
    bench.advance_to(20 * kMillisecond);
    EXPECT_TRUE(bench.key_waiting());
    EXPECT_EQ(bench.read_key(), Bench::kEnterKey);
    EXPECT_FALSE(bench.key_waiting());
}

// A configuration read or write (AL) of the card's register di.
biosregs config_call(Bench &bench, std::uint8_t al, std::uint16_t di, std::uint32_t ecx = 0)
{
    biosregs r{};
    r.ah = 0xB1;
    r.al = al;
    r.bl = 0x40;  // the card, device 8
    r.di = di;
    r.ecx = ecx;
    bench.pci_bios_call(r);
    return r;
}

TEST(PciBiosFaults, GarbageSearchFindsEverythingWhereNothingIs)
{
    BenchConfig c;
    c.faults.pci_bios.garbage_search = true;
    Bench bench(c);
    for (std::uint16_t i = 0; i < 100; ++i) {
        biosregs r{};
        r.ah = 0xB1;
        r.al = 0x02;
        r.cx = 0x1234;  // no such device
        r.dx = 0x5678;
        r.si = i;
        bench.pci_bios_call(r);
        EXPECT_FALSE(r.eflags & X86_EFLAGS_CF);
        EXPECT_EQ(r.ah, 0);
        EXPECT_NE(r.bh, 0) << "never bus 0, where the bench's devices are";
    }
}

TEST(PciBiosFaults, ConfigurationAccessesAfterTheFirstNFailAndWritesDoNotTake)
{
    BenchConfig c;
    c.faults.pci_bios.config_fail_after = 2;
    Bench bench(c);
    EXPECT_EQ(config_call(bench, 0x09, 0x2C).cx, 0x9999);
    EXPECT_EQ(config_call(bench, 0x09, 0x2E).cx, 0x7E5C);
    biosregs r = config_call(bench, 0x09, 0x2C);
    EXPECT_TRUE(r.eflags & X86_EFLAGS_CF);
    EXPECT_EQ(r.ah, 0x87);
    r = config_call(bench, 0x0C, 0x14, 0xD001);
    EXPECT_TRUE(r.eflags & X86_EFLAGS_CF);
    EXPECT_TRUE(bench.port_owned(0xE000)) << "the bridge block did not move";
    biosregs find{};
    find.ah = 0xB1;
    find.al = 0x02;
    find.cx = 0x9050;
    find.dx = 0x10B5;
    bench.pci_bios_call(find);
    EXPECT_FALSE(find.eflags & X86_EFLAGS_CF) << "searches are not configuration accesses";
}

// --- the PC's faults reach their devices ----------------------------------------------

// Each of the PC's devices takes its own record of Faults whole: a PC
// fault's row must set a member of its own device's record and leave every
// other record as it was, or the fault shows on the wrong device (or as
// another fault of the right one).  What each fault sets is stated here,
// apart from the table.
struct PcFaultRecordCase {
    const char *fault;       // the row's name
    Faults (*expected)();    // a good PC's faults with only this one switched on (3 for a value)
};

void PrintTo(const PcFaultRecordCase &c, std::ostream *os) { *os << c.fault; }

const PcFaultRecordCase kPcFaultRecordCases[] = {
    {"shared-line", [] { Faults f; f.shared_line.rate = 3.0; return f; }},
    {"bios-garbage-search", [] { Faults f; f.pci_bios.garbage_search = true; return f; }},
    {"bios-config-fail-after", [] { Faults f; f.pci_bios.config_fail_after = 3u; return f; }},
    {"bios-config-write-ignored", [] { Faults f; f.pci_bios.config_write_ignored = true; return f; }},
    {"timer2-dead", [] { Faults f; f.speaker.timer2_dead = true; return f; }},
    {"port61-toggles", [] { Faults f; f.speaker.port61_toggles = true; return f; }},
};

// The devices (their records' kDevice) whose records differ between a and b.
std::vector<std::string_view> devices_differing(const Faults &a, const Faults &b)
{
    std::vector<std::string_view> devices;
    if (a.fixture != b.fixture) devices.push_back(FixtureFaults::kDevice);
    if (a.asic != b.asic) devices.push_back(AsicFaults::kDevice);
    if (a.eeprom != b.eeprom) devices.push_back(EepromFaults::kDevice);
    if (a.shared_line != b.shared_line) devices.push_back(SharedLineFaults::kDevice);
    if (a.pci_bios != b.pci_bios) devices.push_back(PciBiosFaults::kDevice);
    if (a.speaker != b.speaker) devices.push_back(SpeakerFaults::kDevice);
    return devices;
}

// The row switched on as the option parser does it: a flag set, a rate or
// a count given as 3.
Faults switched_on(const FaultRow &row)
{
    Faults f;
    std::visit(
        [](auto *m) {
            if constexpr (std::is_same_v<decltype(m), bool *>)
                *m = true;
            else
                *m = 3;
        },
        row.member(f));
    return f;
}

const FaultRow *row_named(std::string_view name)
{
    for (const FaultRow &row : fault_table())
        if (row.name == name) return &row;
    return nullptr;
}

class PcFaultRecord : public ::testing::TestWithParam<PcFaultRecordCase> {};

TEST_P(PcFaultRecord, TheRowSetsItsMemberOfItsOwnDevicesRecordOnly)
{
    const PcFaultRecordCase &c = GetParam();
    const FaultRow *row = row_named(c.fault);
    ASSERT_NE(row, nullptr) << "no such row in the fault table";
    const Faults expected = c.expected();
    const std::vector<std::string_view> own = devices_differing(expected, Faults{});
    ASSERT_EQ(own.size(), 1u) << "the case sets one device's record";
    EXPECT_EQ(row->device, own[0]) << "the row names its device";
    EXPECT_EQ(row->group, kPcGroup) << "listed under \"of the PC:\"";
    const Faults got = switched_on(*row);
    EXPECT_EQ(devices_differing(got, Faults{}), own) << "only its own device's record changes";
    EXPECT_EQ(devices_differing(got, expected), std::vector<std::string_view>{})
        << "and in it the fault's member, not another fault's";
}

INSTANTIATE_TEST_SUITE_P(Faults, PcFaultRecord, ::testing::ValuesIn(kPcFaultRecordCases),
                         [](const auto &info) {
                             std::string name;
                             for (const char ch : std::string_view(info.param.fault))
                                 if (ch != '-') name += ch;
                             return name;
                         });

// Every row of the PC's group, those above and any new one, changes one
// record, the one of the device it names; and no two records share a
// device's name.
TEST(PcFaultRecords, EveryPcRowChangesTheRecordOfTheDeviceItNames)
{
    const std::vector<std::string_view> pc_devices = {SharedLineFaults::kDevice, PciBiosFaults::kDevice,
                                                      SpeakerFaults::kDevice};
    int pc_rows = 0;
    for (const FaultRow &row : fault_table()) {
        if (row.group != kPcGroup) {
            EXPECT_EQ(std::count(pc_devices.begin(), pc_devices.end(), row.device), 0)
                << row.name << ": a PC device's fault outside the PC's group";
            continue;
        }
        ++pc_rows;
        EXPECT_EQ(devices_differing(switched_on(row), Faults{}), std::vector<std::string_view>{row.device})
            << row.name;
    }
    EXPECT_GE(pc_rows, static_cast<int>(std::size(kPcFaultRecordCases)));
    const std::string_view all[] = {FixtureFaults::kDevice,    AsicFaults::kDevice,   EepromFaults::kDevice,
                                    SharedLineFaults::kDevice, PciBiosFaults::kDevice, SpeakerFaults::kDevice};
    for (const std::string_view d : all) EXPECT_EQ(std::count(std::begin(all), std::end(all), d), 1) << d;
}


// The bench hands each of the PC's devices its record: the speaker's timer
// and port 61h, the PCI BIOS and the other device on the card's line, and
// a device reads its faults there, some of them side by side of one type:
// each fault, from its --fault option, must show where its device shows
// it, and only there.
struct PcFaultCase {
    const char *name;
    const char *option;
    bool (*shows)(Bench &);
};

void PrintTo(const PcFaultCase &c, std::ostream *os) { *os << c.name; }

// Channel 2 counts 100 ticks in mode 0 with the gate on: OUT2 (61h bit 5)
// has risen 1 ms later, and stays up, unless the timer stands still.
bool out2_never_rises(Bench &b)
{
    b.io_write(8, 0x61, 0x01);  // gate on, speaker data off
    b.io_write(8, 0x43, 0xB0);  // channel 2, low then high byte, mode 0
    b.io_write(8, 0x42, 100);
    b.io_write(8, 0x42, 0);
    b.advance_to(b.now() + kMillisecond);
    for (int i = 0; i < 4; ++i)
        if (b.io_read(8, 0x61) & 0x20) return false;
    return true;
}

// Bits 4 (refresh) and 5 (OUT2) both change from each read of 61h to the
// next: the refresh toggles every 15 us, OUT2 stands with nothing counting.
bool port61_bits_toggle_at_every_read(Bench &b)
{
    std::uint32_t last = b.io_read(8, 0x61);
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t now = b.io_read(8, 0x61);
        if (((now ^ last) & 0x30) != 0x30) return false;
        last = now;
    }
    return true;
}

bool line_pulsed(Bench &b)
{
    b.advance_to(b.now() + 1500 * kMicrosecond);
    return b.shared_line_pulses() > 0;
}

bool search_finds_what_is_not_there(Bench &b)
{
    biosregs r{};
    r.ah = 0xB1;
    r.al = 0x02;
    r.cx = 0x1234;  // a device nobody has
    r.dx = 0x5678;
    b.pci_bios_call(r);
    return !(r.eflags & X86_EFLAGS_CF);
}

bool config_read_fails(Bench &b) { return (config_call(b, 0x09, 0x2C).eflags & X86_EFLAGS_CF) != 0; }

bool config_write_does_not_take(Bench &b)
{
    const biosregs w = config_call(b, 0x0B, 0x3C, 5);  // interrupt line 5
    const bool answered = !(w.eflags & X86_EFLAGS_CF);
    return answered && config_call(b, 0x08, 0x3C).cl != 5;
}

const PcFaultCase kPcFaultCases[] = {
    {"Timer2Dead", "timer2-dead", out2_never_rises},
    {"Port61Toggles", "port61-toggles", port61_bits_toggle_at_every_read},
    {"SharedLine", "shared-line=1000", line_pulsed},
    {"BiosGarbageSearch", "bios-garbage-search", search_finds_what_is_not_there},
    {"BiosConfigFailAfter", "bios-config-fail-after=0", config_read_fails},
    {"BiosConfigWriteIgnored", "bios-config-write-ignored", config_write_does_not_take},
};

BenchConfig parsed(const std::vector<std::string> &args)
{
    ParseResult r = parse_options(args);
    EXPECT_EQ(r.status, ParseResult::Status::Run) << r.error;
    return r.options.config;
}

class PcFaultReach : public ::testing::TestWithParam<PcFaultCase> {};

TEST_P(PcFaultReach, TheFaultShowsOnlyWhereItsDeviceShowsIt)
{
    const PcFaultCase &c = GetParam();
    Bench faulty(parsed({"--fault", c.option}));
    EXPECT_TRUE(c.shows(faulty)) << "--fault " << c.option;
    Bench good(parsed({}));
    EXPECT_FALSE(c.shows(good)) << "a good PC";
    // No other PC fault shows on this bench.
    for (const PcFaultCase &other : kPcFaultCases)
        if (other.shows != c.shows) {
            Bench b(parsed({"--fault", c.option}));
            EXPECT_FALSE(other.shows(b)) << "--fault " << c.option << " shows as " << other.name;
        }
}

INSTANTIATE_TEST_SUITE_P(Faults, PcFaultReach, ::testing::ValuesIn(kPcFaultCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Which machines serve a fault: the card's devices are the card servers'
// model too, so every runner serves them; the PC's devices, and the power
// cut that only the bench's run can end on, only the bench's PC.  A QEMU
// runner refuses the others by name, and takes a card's.
TEST(FaultMachines, TheCardsFaultsAreEveryRunnersAndThePcsTheBenchsOnly)
{
    for (const FaultRow &row : fault_table()) {
        const bool bench_only = row.group == kPcGroup || row.name == "eeprom-power-cut";
        EXPECT_TRUE(row.served_by(Machine::Bench)) << row.name;
        EXPECT_EQ(row.served_by(Machine::SeaBios), !bench_only) << row.name;
        EXPECT_EQ(row.served_by(Machine::Linux), !bench_only) << row.name;
    }
    Faults card;
    card.fixture.no_index = true;
    card.eeprom.stuck_busy = true;
    EXPECT_EQ(fault_refusal(card, Machine::SeaBios, "pcrun"), "");
    Faults pc = card;
    pc.speaker.timer2_dead = true;
    EXPECT_EQ(fault_refusal(pc, Machine::Linux, "linuxrun"),
              "--fault timer2-dead is a fault of the bench's own PC, which linuxrun cannot follow (the bench runners "
              "serve it)");
    EXPECT_EQ(fault_refusal(pc, Machine::Bench, "dosrun"), "");
}

}  // namespace
}  // namespace bench
