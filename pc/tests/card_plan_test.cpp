// Which card pcrun fits the loop-back fixture to, against the bench's choice
// for the same command line: the two must put the fixture on the same card
// (the first the program's search finds, in device order, the bridge's ids
// before the maker's, or the card marked fixture); which card the report
// marks under test (the one whose digital outputs the program drove, as the
// card server records them); and the report must name the ids the cards'
// EEPROMs gave.  No QEMU needed.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "pc/tests/proxy.h"
#include "devices/card.h"
#include "devices/plx9050.h"
#include "runners/options.h"
#include "pc/card_server.h"
#include "pc/pc_report.h"

namespace {

using bench::Asic;

bench::BenchConfig parsed(const std::vector<std::string> &args)
{
    bench::ParseResult r = bench::parse_options(args);
    EXPECT_EQ(r.status, bench::ParseResult::Status::Run) << r.error;
    return r.options.config;
}

struct PlanCase {
    const char *name;
    std::vector<std::string> cards;  // --card values
    std::size_t fixture;
    std::optional<std::size_t> found_first;
    std::vector<unsigned> devices;
};

TEST(CardPlan, TheFixtureOnTheCardTheBenchChooses)
{
    const PlanCase cases[] = {
        {"one card", {""}, 0, 0, {8}},
        {"maker's ids twice, then the bridge's four times: the bridge's are searched first",
         {"ids=maker", "ids=maker", "ids=bridge", "ids=bridge", "ids=bridge", "ids=bridge"}, 2, 2,
         {8, 9, 10, 11, 12, 13}},
        {"a foreign board first", {"subvendor=0x1234,subid=0x5678", ""}, 1, 1, {8, 9}},
        {"a blank board first: subsystem 10B5:9050 from its EEPROM", {"eeprom=blank", ""}, 1, 1, {8, 9}},
        {"a blank board alone: nothing to test, the fixture on card 0", {"eeprom=blank"}, 0, std::nullopt, {8}},
        {"marked", {"", "fixture"}, 1, 0, {8, 9}},
        {"device order, not command-line order", {"dev=12", "dev=9"}, 1, 1, {12, 9}},
        {"the maker's ids in device order", {"ids=maker,dev=20", "ids=maker,dev=10"}, 1, 1, {20, 10}},
        {"no PCI-7E5C", {"subid=1"}, 0, std::nullopt, {8}},
    };
    for (const PlanCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--bios-assign"};
        for (const auto &card : c.cards) args.insert(args.end(), {"--card", card});
        const bench::BenchConfig config = parsed(args);
        const pc::CardPlan plan = pc::plan_cards(config.cards);
        EXPECT_EQ(plan.fixture, c.fixture);
        EXPECT_EQ(plan.found_first, c.found_first);
        EXPECT_EQ(std::vector<unsigned>(plan.devices.begin(), plan.devices.end()), c.devices);
        EXPECT_EQ(plan.fixture, bench::Bench(config).fixture_card()) << "pcrun and the bench differ";
    }
}

// The card under test is the one the program tested, whatever the search
// found first: the production test's discovery writes the mode register of
// every card it stores, its tests drive card[0]'s digital outputs (and reach
// its counters, periods and interrupt clears); a refused card sees no
// access; the EEPROM utility reaches the bridges only.
TEST(CardPlan, UnderTestIsTheCardTheProgramTested)
{
    struct Access {
        std::uint64_t bridge, asic, mode, dout;
    };
    constexpr Access kNone{0, 0, 0, 0};
    constexpr Access kTested{440, 2868, 7, 290};  // a good card's run
    constexpr Access kStoredOnly{0, 1, 1, 0};     // discovery's mode write
    constexpr Access kEepromUtility{1650, 0, 0, 0};
    struct Case {
        const char *name;
        std::vector<Access> cards;
        std::vector<bool> under_test;
    };
    const Case cases[] = {
        {"one card tested", {kTested}, {true}},
        {"two stored: card[0] tested, the other only discovered", {kTested, kStoredOnly}, {true, false}},
        {"the search's first refused, the next tested", {kNone, kTested}, {false, true}},
        {"a foreign board first and the card refused: nothing tested", {kNone, kNone}, {false, false}},
        {"the card stored and no test run", {kStoredOnly}, {false}},
        {"the EEPROM utility on a card", {kEepromUtility}, {false}},
        {"packed cards, every second refused: card[0] tested",
         {kTested, kNone, kStoredOnly, kNone, kStoredOnly}, {true, false, false, false, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pc::RunFacts f;
        for (const Access &a : c.cards) {
            pc::CardFacts card;
            card.record.bridge_accesses = a.bridge;
            card.record.asic_accesses = a.asic;
            card.record.mode_register_writes = static_cast<std::uint16_t>(a.mode);
            card.record.dout_writes = a.dout;
            card.record.ids = {0x10B5, 0x9050, 0x9999, 0x7E5C};
            f.cards.push_back(card);
        }
        const pc::Report r = pc::make_report(f);
        for (std::size_t n = 0; n < c.cards.size(); ++n) {
            const std::string line = "pcrun: card " + std::to_string(n) + " sub 9999:7E5C ";
            const auto at = r.text.find(line);
            ASSERT_NE(at, std::string::npos) << r.text;
            EXPECT_EQ(r.text.compare(at + line.size(), 11, "under-test ") == 0, c.under_test[n])
                << "card " << n << ":\n" << r.text;
        }
    }
}


// What the card server counts as the program driving the card's outputs:
// a write that reaches the ASIC's digital-output register (10h, either byte
// lane) in the block the card decodes; not discovery's mode write, not a
// read, not an access to ports the card does not decode.
TEST(CardPlan, TheServerRecordsTheOutputsDriven)
{
    constexpr std::uint16_t kAsicBase = 0xC000;
    struct Port {
        bool write;
        std::uint16_t offset;  // from the ASIC block's base
        std::uint32_t size;
    };
    struct Case {
        const char *name;
        bool decoded;  // I/O decoding on
        std::vector<Port> accesses;
        std::uint64_t dout_writes;
        bool tested;
    };
    const Case cases[] = {
        {"discovery: the mode register", true, {{true, Asic::kMode, 2}}, 0, false},
        {"the outputs, a word", true, {{true, Asic::kMode, 2}, {true, Asic::kDout, 2}}, 1, true},
        {"the outputs' upper byte lane", true, {{true, Asic::kDout + 1, 1}}, 1, true},
        {"the outputs read", true, {{false, Asic::kDout, 2}, {false, Asic::kDin, 2}}, 0, false},
        {"the counters and the interrupt clear", true,
         {{false, Asic::kCnt1, 2}, {true, Asic::kClearInt1, 2}, {true, Asic::kInt1Period, 2}}, 0, false},
        {"the outputs' port while the card decodes none", false, {{true, Asic::kDout, 2}}, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pc::CardServer server(bench::CardConfig{}, true, bench::Faults{});
        server.start();
        {
            Proxy qemu(server);
            qemu.config_write(bench::pci::kBar0 + 8, kAsicBase | 1u, 4);  // BAR2
            qemu.config_write(bench::pci::kCommand, c.decoded ? bench::pci::kCommandIo : 0, 2);
            for (const Port &p : c.accesses) qemu.port(p.write, kAsicBase + p.offset, 0x55, p.size);
        }
        server.release_qemu_fd();  // QEMU goes: the server ends
        const pc::CardRecord record = server.finish();
        EXPECT_EQ(record.dout_writes, c.dout_writes);
        EXPECT_EQ(pc::program_tested(record), c.tested);
        EXPECT_EQ(record.outside, c.decoded ? 0u : c.accesses.size());
    }
}

// A reset of the card is no power cut: the bridge reloads its identifiers
// from the EEPROM, which keeps the words written to it before.  A word
// written over the bridge's serial EEPROM pins (EWEN, then WRITE of the
// subsystem vendor word) shows in configuration space after the reset.
TEST(CardPlan, AResetKeepsTheWordsWrittenToTheEeprom)
{
    using bench::Plx9050;
    constexpr std::uint16_t kLcrBase = 0xC100;
    constexpr std::uint16_t kNewSubvendor = 0x1234;
    constexpr std::uint16_t kTop = kLcrBase + Plx9050::kCntrlTop;
    pc::CardServer server(bench::CardConfig{}, true, bench::Faults{});
    server.start();
    {
        Proxy qemu(server);
        qemu.config_write(bench::pci::kBar0 + 4, kLcrBase | 1u, 4);  // BAR1
        qemu.config_write(bench::pci::kCommand, bench::pci::kCommandIo, 2);
        auto bit = [&](bool b) {
            const std::uint32_t v = Plx9050::kTopSelect | (b ? Plx9050::kTopDataIn : 0);
            qemu.port(true, kTop, v, 1);
            qemu.port(true, kTop, v | Plx9050::kTopClock, 1);
            qemu.port(true, kTop, v, 1);
        };
        auto bits = [&](std::uint32_t value, int n) {
            for (int i = n - 1; i >= 0; --i) bit((value >> i) & 1u);
        };
        auto deselect = [&] { qemu.port(true, kTop, 0, 1); };
        bits(0b100110000, 9);  // EWEN: start bit, 00, 11xxxx
        deselect();
        bits(0b101, 3);  // WRITE
        bits(bench::kEeSubsystemVendor, 6);
        bits(kNewSubvendor, 16);
        deselect();
        // The programming cycle runs on the server's wall clock.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        qemu.reset();
    }
    server.release_qemu_fd();
    const pc::CardRecord record = server.finish();
    EXPECT_EQ(record.resets, 1u);
    EXPECT_EQ(record.ids.subvendor, kNewSubvendor);
}

// Nor does a reset reach the 93C46: its write enable lasts until EWDS (or
// power-off), so a card that a program left write-enabled is write-enabled
// after the reset that VFIO's close makes, and a WRITE then needs no EWEN.
// The record has the chip's state at the end and its chip select as the
// last access left it.
TEST(CardPlan, AResetLeavesTheEepromsWriteEnableAsItWas)
{
    using bench::Plx9050;
    constexpr std::uint16_t kLcrBase = 0xC100;
    constexpr std::uint16_t kTop = kLcrBase + Plx9050::kCntrlTop;
    constexpr std::uint32_t kEwen = 0b100110000, kEwds = 0b100000000;
    constexpr std::uint16_t kNewSubvendor = 0x4321;
    struct Case {
        const char *name;
        std::vector<std::uint32_t> commands;  // nine bits each, chip select dropped after each
        bool leave_selected;                  // the last one's chip select left high
        bool write_after_reset;               // a WRITE of the subsystem vendor word after the reset
        bool write_enabled;
        bool selected;
        std::uint16_t subvendor;  // after a second reset
    };
    const Case cases[] = {
        {"EWEN, chip select left high", {kEwen}, true, false, true, true, 0x9999},
        {"EWEN, then a WRITE after the reset", {kEwen}, false, true, true, false, kNewSubvendor},
        {"EWEN then EWDS", {kEwen, kEwds}, false, true, false, false, 0x9999},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pc::CardServer server(bench::CardConfig{}, true, bench::Faults{});
        server.start();
        {
            Proxy qemu(server);
            auto place = [&] {
                qemu.config_write(bench::pci::kBar0 + 4, kLcrBase | 1u, 4);  // BAR1
                qemu.config_write(bench::pci::kCommand, bench::pci::kCommandIo, 2);
            };
            auto bits = [&](std::uint32_t value, int n) {
                for (int i = n - 1; i >= 0; --i) {
                    const std::uint32_t v = Plx9050::kTopSelect | ((value >> i) & 1u ? Plx9050::kTopDataIn : 0);
                    qemu.port(true, kTop, v, 1);
                    qemu.port(true, kTop, v | Plx9050::kTopClock, 1);
                    qemu.port(true, kTop, v, 1);
                }
            };
            auto deselect = [&] { qemu.port(true, kTop, 0, 1); };
            place();
            for (std::size_t i = 0; i < c.commands.size(); ++i) {
                bits(c.commands[i], 9);
                if (!(c.leave_selected && i + 1 == c.commands.size())) deselect();
            }
            qemu.reset();
            if (c.write_after_reset) {
                place();
                bits(0b101, 3);  // WRITE
                bits(bench::kEeSubsystemVendor, 6);
                bits(kNewSubvendor, 16);
                deselect();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the cycle, on the server's clock
                qemu.reset();
            }
        }
        server.release_qemu_fd();
        const pc::CardRecord record = server.finish();
        EXPECT_EQ(record.eeprom_write_enabled, c.write_enabled);
        EXPECT_EQ(record.eeprom_select_left, c.selected);
        EXPECT_EQ(record.ids.subvendor, c.subvendor);
    }
}

// The report's card line: the ids the card's configuration space holds, and
// "foreign" for any board without the PCI-7E5C's subsystem ids.
TEST(CardPlan, TheReportNamesTheIdsTheEepromGave)
{
    struct Case {
        const char *name;
        bench::PciIds ids;
        bool under_test;
        std::string line;
    };
    const Case cases[] = {
        {"a card", {0x10B5, 0x9050, 0x9999, 0x7E5C}, true, "pcrun: card 0 sub 9999:7E5C under-test bar1 "},
        {"a blank board", {0x10B5, 0x9050, 0x10B5, 0x9050}, false, "pcrun: card 0 sub 10B5:9050 foreign bar1 "},
        {"another maker's board", {0x10B5, 0x9050, 0x1234, 0x5678}, false, "pcrun: card 0 sub 1234:5678 foreign bar1 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pc::RunFacts f;
        pc::CardFacts card;
        card.record.dout_writes = c.under_test ? 1 : 0;
        card.record.ids = c.ids;
        f.cards.push_back(card);  // its configuration's ids stay the default card's
        const pc::Report r = pc::make_report(f);
        EXPECT_NE(r.text.find(c.line), std::string::npos) << r.text;
    }
}

}  // namespace
