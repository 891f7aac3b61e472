// The bench's port-ownership policy: which ports the program may touch, the
// record of every other access with where it came from, and its --events
// lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/bench.h"
#include "runners/events.h"
#include "runners/sim_machine.h"
#include "driver/PCI_7E5C.h"
#include "platform/platform.h"

namespace bench {
namespace {

CardConfig at(std::uint16_t bar1, std::uint16_t bar2)
{
    CardConfig c;
    c.bar1 = bar1;
    c.bar2 = bar2;
    return c;
}

CardConfig foreign(std::uint16_t bar1, std::uint16_t bar2)
{
    CardConfig c = at(bar1, bar2);
    c.subvendor = 0x1234;
    return c;
}

struct OwnershipCase {
    const char *name;
    std::vector<CardConfig> cards;  // empty: the one default card
    std::vector<std::uint16_t> owned, not_owned;
};

void PrintTo(const OwnershipCase &c, std::ostream *os) { *os << c.name; }

class PortOwnershipTest : public ::testing::TestWithParam<OwnershipCase> {};

TEST_P(PortOwnershipTest, OwnsThePcsPortsItNeedsAndTheBlocksOfTheCardsItFinds)
{
    BenchConfig config;
    if (!GetParam().cards.empty()) config.cards = GetParam().cards;
    Bench bench(config);
    for (std::uint16_t p : GetParam().owned) EXPECT_TRUE(bench.port_owned(p)) << std::hex << p;
    for (std::uint16_t p : GetParam().not_owned) EXPECT_FALSE(bench.port_owned(p)) << std::hex << p;
}

CardConfig maker_ids()
{
    CardConfig c = at(0xD001, 0xD401);
    c.ids = CardConfig::Ids::Maker;
    return c;
}

std::vector<CardConfig> thirteen_cards()
{
    std::vector<CardConfig> list;
    for (unsigned i = 0; i < 13; ++i)
        list.push_back(at(static_cast<std::uint16_t>(0x1001 + 0x200 * i), static_cast<std::uint16_t>(0x1101 + 0x200 * i)));
    return list;
}

// Thirteen cards, the first with its ASIC block among the PC's ports: the
// program refuses it, and the table's twelve places go to the other twelve.
std::vector<CardConfig> thirteen_cards_first_refused()
{
    std::vector<CardConfig> list = thirteen_cards();
    list[0].bar2 = 0x0001;
    return list;
}

INSTANTIATE_TEST_SUITE_P(
    Policy, PortOwnershipTest,
    ::testing::Values(
        OwnershipCase{"OneGoodCard",
                      {},
                      {0x20, 0x21, 0xA0, 0xA1, 0x42, 0x43, 0x61, 0xE000, 0xE07F, 0xE400, 0xE4FF},
                      {0x00, 0x22, 0x40, 0x41, 0x60, 0x64, 0x80, 0xCF8, 0xCFC, 0xE080, 0xE3FF, 0xE500}},
        OwnershipCase{"AForeignBoardOnTheSameBridgeIsNotTheProgramsButTheCardAfterItIs",
                      {foreign(0xE001, 0xE401), at(0xD001, 0xD401)},
                      {0xD000, 0xD410},
                      {0xE000, 0xE410}},
        // Each pair of ids has its own search index.
        OwnershipCase{"AMakerIdCardBesideABridgeIdBoardIsFoundByItsOwnIndex",
                      {foreign(0xE001, 0xE401), maker_ids()},
                      {0xD000, 0xD410},
                      {0xE000, 0xE410}},
        // A bridge block that would move onto another board's block (the
        // next card's BAR1 E501h is in the 256 ports at E500h): the card is
        // not driven at all, the other is.
        OwnershipCase{"ACardWhoseBridgeMoveLandsOnAnotherBlockIsNotOwned",
                      {at(0xE081, 0xE401), at(0xE501, 0xD001)},
                      {0xE500, 0xE57F, 0xD000, 0xD0FF},
                      {0xE400, 0xE4FF, 0xE080}},
        // An ASIC block among the PC's own ports: the card is skipped, and
        // so is its bridge block wherever it is.
        OwnershipCase{"ACardWithItsAsicBelow100hIsNotOwned", {at(0xE001, 0x0001)}, {}, {0xE000, 0xE07F, 0x00, 0xFF}},
        OwnershipCase{"TwelveCardsAtMost", thirteen_cards(),
                      {0x1000, 0x1100, 0x1000 + 0x200 * 11, 0x1100 + 0x200 * 11},
                      {0x1000 + 0x200 * 12, 0x1100 + 0x200 * 12}},
        OwnershipCase{"TwelveCardsKeptARefusedOneTakesNoPlace", thirteen_cards_first_refused(),
                      {0x1200, 0x1300, 0x1000 + 0x200 * 12, 0x1100 + 0x200 * 12},
                      {0x1000, 0x1100}},
        // The bridge decodes 80h-FFh until the program moves it, and those
        // ports stay the PC's: the DMA page registers and the slave 8259A.
        OwnershipCase{"NeverAPortBelow100h", {at(0x00C1, 0xE401)}, {0xA0, 0xA1}, {0x80, 0x9F, 0xC0, 0xFF}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PortOwnership, ABlockIsOwnedWhereItsBarPlacesItNow)
{
    BenchConfig config;
    config.cards = {at(0xE081, 0xE401)};
    Bench bench(config);
    // Until the move, neither the old place nor the new one is the
    // program's: its discovery moves the block before it touches it.
    EXPECT_FALSE(bench.port_owned(0xE080));
    EXPECT_FALSE(bench.port_owned(0xE500));
    EXPECT_TRUE(bench.port_owned(0xE400));
    // The program's move of the bridge block, as its discovery makes it.
    biosregs r{};
    r.ah = 0xB1;
    r.al = 0x0C;  // write configuration word
    r.bl = 0x40;  // device 8
    r.di = 0x14;
    r.ecx = 0xE500;
    ASSERT_TRUE(bench.pci_bios_call(r));
    EXPECT_FALSE(bench.port_owned(0xE080));
    EXPECT_TRUE(bench.port_owned(0xE500));
    EXPECT_TRUE(bench.port_owned(0xE57F));
}

TEST(PortOwnership, EveryAccessOutsideThePolicyIsRecordedWithItsCallPath)
{
    Bench bench(BenchConfig{});
    int asked = 0;
    bench.set_call_path([&] { return "caller" + std::to_string(++asked); });
    bench.io_write(16, 0xE410, 0x55);   // owned
    bench.io_read(8, 0x21);             // owned
    bench.io_write(8, 0x80, 0x12);      // the POST code port
    bench.io_read(16, 0xE07F);          // its second byte is past the bridge block
    bench.io_write(32, 0x60, 0x1234);   // keyboard controller
    ASSERT_EQ(bench.port_violation_count(), 3u);
    const auto &v = bench.port_violations();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(asked, 3) << "the call path is asked for violations only";
    EXPECT_TRUE(v[0].access.write);
    EXPECT_EQ(v[0].access.width, 8u);
    EXPECT_EQ(v[0].access.port, 0x80);
    EXPECT_EQ(v[0].access.value, 0x12u);
    EXPECT_EQ(v[0].from, "caller1");
    EXPECT_FALSE(v[1].access.write);
    EXPECT_EQ(v[1].access.port, 0xE07F);
    EXPECT_EQ(v[2].access.width, 32u);
    EXPECT_LT(v[0].access.time, v[1].access.time);
}

TEST(PortOwnership, TheRecordKeepsTheFirstViolationsAndCountsThemAll)
{
    Bench bench(BenchConfig{});
    for (std::size_t i = 0; i < Bench::kMaxViolations + 10; ++i) bench.io_read(8, 0x0378);
    EXPECT_EQ(bench.port_violations().size(), Bench::kMaxViolations);
    EXPECT_EQ(bench.port_violation_count(), Bench::kMaxViolations + 10);
    std::string events = format_events(bench, {});
    EXPECT_NE(events.find("port-violation port=0x0378 dir=in width=8 value=0xFF at_ms="), std::string::npos) << events;
    EXPECT_NE(events.find("from=?\n"), std::string::npos) << "no processor told where it came from";
    EXPECT_NE(events.find("port-violation-total count=266\n"), std::string::npos) << events;
}

}  // namespace

// --- where a violation came from, on the host ----------------------------------------

// Outside the unnamed namespace, so that it is exported and can be named
// without the debug information too.
INTERRUPT_HANDLER(handler_touching_the_post_port)
{
    outpw(0xE490, 0);  // the card's INT1 request cleared
    outpb(0x80, 0x42);
    outpb(0xA0, 0x20);
    outpb(0x20, 0x20);
}

namespace {

class CallPathTest : public ::testing::Test {
protected:
    CallPathTest() : machine(bench)
    {
        for (auto &slot : pci_Info) slot = PCI_Info{};
    }
    ~CallPathTest() override
    {
        for (auto &slot : pci_Info) slot = PCI_Info{};
    }
    Bench bench{BenchConfig{}};
    SimMachine machine;
};

TEST_F(CallPathTest, NamesTheProgramsFunctionsInnermostFirstWithoutTheMachinery)
{
    // A slot pointing at ports no card of the bench has.
    pci_Info[0] = PCI_Info{CARD_MARKER, 0, 0x40, 0x0300, 0x0300, 11};
    _7E5C_DO(0, 0x5A);
    ASSERT_EQ(bench.port_violations().size(), 1u);
    const std::string &from = bench.port_violations()[0].from;
    EXPECT_EQ(from.rfind("_7E5C_DO@", 0), 0u) << from;
    EXPECT_EQ(from.find(' '), std::string::npos) << from;
    EXPECT_EQ(from.find("bench::"), std::string::npos) << from;
    EXPECT_EQ(from.find("outpw"), std::string::npos) << from;
}

TEST_F(CallPathTest, AnAccessOfAnInterruptHandlerEndsItsPathThere)
{
    setvect(0x73, INTERRUPT_VECTOR(handler_touching_the_post_port));
    outpb(0xE053, 0x40);  // reset pulse: the ASIC starts clean
    outpb(0xE053, 0x00);
    outpw(0xE418, 6147);
    outpw(0xE412, 0x82);
    outpb(0xE04C, static_cast<U8>(inpb(0xE04C) | 0x18));  // LINTi2 enabled, active high
    outpb(0x21, 0xB8);
    outpb(0xA1, 0xF7);
    delay(6);
    outpb(0xA1, 0xFF);
    setvect(0x73, nullptr);
    ASSERT_EQ(bench.port_violations().size(), 1u);
    const std::string &from = bench.port_violations()[0].from;
    EXPECT_EQ(from.rfind("handler_touching_the_post_port@", 0), 0u) << from;
    EXPECT_NE(from.find("<interrupt"), std::string::npos) << from;
    EXPECT_EQ(from.find("delay"), std::string::npos) << "the main line's frames are not the handler's: " << from;
}

}  // namespace
}  // namespace bench
