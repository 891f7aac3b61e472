// Which card pcrun fits the loop-back fixture to and reports as under test,
// against the bench's choice for the same command line: the two must put
// the fixture on the same card (the first the program's search finds, in
// device order, the bridge's ids before the maker's, or the card marked
// fixture), and the report must name the ids the cards' EEPROMs gave.  No
// QEMU needed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/options.h"
#include "pc/card_server.h"
#include "pc/pc_report.h"

namespace {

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
    std::optional<std::size_t> under_test;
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
        EXPECT_EQ(plan.under_test, c.under_test);
        EXPECT_EQ(std::vector<unsigned>(plan.devices.begin(), plan.devices.end()), c.devices);
        EXPECT_EQ(plan.fixture, bench::Bench(config).fixture_card()) << "pcrun and the bench differ";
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
        card.under_test = c.under_test;
        card.record.ids = c.ids;
        f.cards.push_back(card);  // its configuration's ids stay the default card's
        const pc::Report r = pc::make_report(f);
        EXPECT_NE(r.text.find(c.line), std::string::npos) << r.text;
    }
}

}  // namespace
