// What the bench's PC does as a real PC does: the PCI BIOS's packing of the
// I/O blocks, a foreign board and a PCI-to-PCI bridge with its window, two
// devices decoding one port, the real-time clock on IRQ 8, the cascade
// line 2, and where the fixture sits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/bios_assign.h"
#include "devices/card.h"
#include "runners/events.h"
#include "runners/options.h"
#include "bench/pci.h"
#include "devices/pci_devices.h"
#include "devices/rtc.h"
#include "runners/sim_machine.h"
#include "platform/platform.h"

namespace bench {
namespace {

constexpr unsigned kBar1 = 0x14, kBar2 = 0x18;

BenchConfig parsed(const std::vector<std::string> &args)
{
    ParseResult r = parse_options(args);
    EXPECT_EQ(r.status, ParseResult::Status::Run) << r.error;
    return r.options.config;
}

std::uint32_t config_word(Bench &b, std::uint8_t bus, std::uint8_t devfn, unsigned reg, std::uint8_t al = 0x09)
{
    biosregs r{};
    r.ah = 0xB1;
    r.al = al;
    r.bh = bus;
    r.bl = devfn;
    r.di = static_cast<std::uint16_t>(reg);
    EXPECT_TRUE(b.pci_bios_call(r));
    return r.ecx;
}

void write_config_word(Bench &b, std::uint8_t devfn, unsigned reg, std::uint16_t value)
{
    biosregs r{};
    r.ah = 0xB1;
    r.al = 0x0C;
    r.bl = devfn;
    r.di = static_cast<std::uint16_t>(reg);
    r.ecx = value;
    ASSERT_TRUE(b.pci_bios_call(r));
}

// --- the BIOS's assignment ------------------------------------------------------

TEST(BiosAssign, PacksTheLargestBlocksFirstEachAlignedToItsSize)
{
    struct Case {
        const char *name;
        std::vector<IoRequest> requests;
        std::vector<IoRange> fixed;
        std::vector<std::uint32_t> bases;
    };
    const Case cases[] = {
        {"two cards", {{128, 128}, {256, 256}, {128, 128}, {256, 256}}, {}, {0xC200, 0xC000, 0xC280, 0xC100}},
        {"small after large, in order", {{32, 32}, {256, 256}, {32, 32}}, {}, {0xC100, 0xC000, 0xC120}},
        {"around a fixed block", {{256, 256}, {256, 256}}, {{0xC100, 0xC180}}, {0xC000, 0xC200}},
        {"a window first, 4K aligned", {{128, 128}, {0x1000, 0x1000}}, {}, {0xD000, 0xC000}},
    };
    for (const Case &c : cases) {
        auto got = pack_io(c.requests, 0xC000, c.fixed);
        ASSERT_EQ(got.size(), c.bases.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_TRUE(got[i].has_value()) << c.name;
            EXPECT_EQ(*got[i], c.bases[i]) << c.name << " request " << i;
        }
    }
    // Out of space: the register stays unassigned.
    EXPECT_FALSE(pack_io({{256, 256}}, 0xFF80, {})[0].has_value());
}

TEST(BiosAssign, TheTwoCardBusComesOutPackedAsARealBiosLeavesIt)
{
    Bench b(parsed({"--bios-assign", "--card", "ids=bridge", "--card", "ids=bridge"}));
    // Card 0 at device 8, card 1 at device 9: the 256-port ASIC blocks
    // first, then the 128-port bridge blocks, card 1's with bit 7 set.
    EXPECT_EQ(config_word(b, 0, 0x40, kBar2), 0xC001u);
    EXPECT_EQ(config_word(b, 0, 0x48, kBar2), 0xC101u);
    EXPECT_EQ(config_word(b, 0, 0x40, kBar1), 0xC201u);
    EXPECT_EQ(config_word(b, 0, 0x48, kBar1), 0xC281u);
    EXPECT_TRUE(b.double_decodes().empty());
}

TEST(BiosAssign, StartsWhereToldAndLeavesFixedBarsAlone)
{
    Bench b(parsed({"--bios-assign=0x9000", "--card", "bar1=0xE001,bar2=0xE401", "--card", "",
                    "--device", "bar0=bios:0x40,bar1=0x9100:0x80"}));
    EXPECT_EQ(config_word(b, 0, 0x40, kBar2), 0xE401u);  // given: kept
    EXPECT_EQ(config_word(b, 0, 0x48, kBar2), 0x9001u);  // 256 first
    EXPECT_EQ(config_word(b, 0, 0x48, kBar1), 0x9181u);  // clear of the device's fixed 9100h block
    EXPECT_EQ(config_word(b, 0, 0x50, 0x10), 0x9201u);   // the device's 40h block last
    EXPECT_EQ(config_word(b, 0, 0x50, 0x14), 0x9101u);
}

TEST(BiosAssign, WhatDoesNotFitIsLeftUnassignedWithItsDecodingOff)
{
    // From FE00h the two ASIC blocks fill the last 512 ports; neither bridge
    // block fits, nor the foreign board's, nor a window for bus 1.
    Bench b(parsed({"--bios-assign=0xFE00", "--card", "", "--card", "", "--device", "bar0=bios:0x20", "--bridge",
                    "--card", "bus=1"}));
    for (std::uint8_t devfn : {0x40, 0x48}) {
        EXPECT_EQ(config_word(b, 0, devfn, kBar1), 0x0001u) << int{devfn};
        EXPECT_EQ(config_word(b, 0, devfn, 0x04) & pci::kCommandIo, 0u) << int{devfn};
    }
    EXPECT_EQ(config_word(b, 0, 0x40, kBar2), 0xFE01u);  // placed, but the card decodes nothing
    EXPECT_EQ(config_word(b, 0, 0x48, kBar2), 0xFF01u);
    EXPECT_EQ(config_word(b, 0, 0x50, 0x10), 0x0001u);
    EXPECT_EQ(config_word(b, 0, 0x50, 0x04) & pci::kCommandIo, 0u);
    EXPECT_FALSE(b.bridge()->window().has_value());
    EXPECT_EQ(config_word(b, 1, 0x00, kBar1), 0x0001u);
    EXPECT_EQ(config_word(b, 1, 0x00, kBar2), 0x0001u);
    EXPECT_EQ(config_word(b, 1, 0x00, 0x04) & pci::kCommandIo, 0u);
    EXPECT_TRUE(b.double_decodes().empty());
    // Nothing answers at the default blocks nor at port 0.
    EXPECT_EQ(b.io_read(16, 0xE000), 0xFFFFu);
    EXPECT_EQ(b.io_read(16, 0xFE00), 0xFFFFu);
    EXPECT_EQ(b.unclaimed_count(), 2u);
}

// --- a foreign board, the bridge and its window -------------------------------

TEST(PciBridgeWindow, DevicesBehindItDecodeOnlyInsideTheWindow)
{
    Bench b(parsed({"--bridge=io=0xD000:0xDFFF", "--card", "bus=1,bar1=0xD001,bar2=0xD101", "--device",
                    "bus=1,bar0=0xE000:0x20"}));
    ASSERT_NE(b.bridge(), nullptr);
    // The presence check's last bus is 1, and the search finds the card there.
    biosregs r{};
    r.ah = 0xB1;
    r.al = 0x01;
    ASSERT_TRUE(b.pci_bios_call(r));
    EXPECT_EQ(r.cl, 1);
    r = {};
    r.ah = 0xB1;
    r.al = 0x02;
    r.cx = 0x9050;
    r.dx = 0x10B5;
    ASSERT_TRUE(b.pci_bios_call(r));
    EXPECT_EQ(r.bh, 1);
    EXPECT_EQ(r.bl, 0x00);
    EXPECT_EQ(config_word(b, 1, 0x00, kBar2), 0xD101u);
    // Inside the window the card answers; the device's block outside it is
    // unreachable.
    b.io_write(16, 0xD110, 0x00A5);
    EXPECT_EQ(b.card(0).asic.outputs(), 0xA5);
    b.io_read(8, 0xE000);
    EXPECT_EQ(b.device(0).accesses(), 0u);
    EXPECT_EQ(b.unclaimed_count(), 1u);
    EXPECT_TRUE(b.double_decodes().empty());
    // Closing the window (base above limit) cuts bus 1 off.
    b.bridge()->config.write(pci::kIoBase, 8, 0xF0);
    write_config_word(b, 0x00, 0x04, 0x0006);  // any configuration write remaps the bus
    b.io_write(16, 0xD110, 0x005A);
    EXPECT_EQ(b.card(0).asic.outputs(), 0xA5);
}

TEST(PciBridgeWindow, TheBiosSizesTheWindowAndPacksBus1InsideIt)
{
    Bench b(parsed({"--bios-assign", "--card", "", "--bridge", "--card", "bus=1"}));
    auto w = b.bridge()->window();
    ASSERT_TRUE(w.has_value());
    // The window is the largest block on bus 0: at C000h, one 4K granule.
    EXPECT_EQ(w->first, 0xC000u);
    EXPECT_EQ(w->last, 0xCFFFu);
    EXPECT_EQ(config_word(b, 0, 0x40, kBar2), 0xD001u);
    EXPECT_EQ(config_word(b, 0, 0x40, kBar1), 0xD101u);
    EXPECT_EQ(config_word(b, 1, 0x00, kBar2), 0xC001u);
    EXPECT_EQ(config_word(b, 1, 0x00, kBar1), 0xC101u);
    EXPECT_TRUE(b.double_decodes().empty());
}

TEST(PciBridgeWindow, ACardBehindTheBridgeMovesOnlyInsideItsWindow)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool kept;
    };
    const Case cases[] = {
        {"the target inside the window", {"--bridge=io=0xD000:0xDFFF", "--card", "bus=1,bar1=0xD081,bar2=0xD101"}, true},
        {"the target past the window's end",
         {"--bridge=io=0xD000:0xDFFF", "--card", "bus=1,bar1=0xD081,bar2=0xDF01"},
         false},
        // On bus 0 a window holding the target is somebody else's.
        {"a bus-0 card's target inside a window",
         {"--bridge=io=0xD000:0xDFFF", "--card", "bar1=0xE081,bar2=0xCF01"},
         false},
    };
    for (const Case &c : cases) {
        Bench b(parsed(c.args));
        const std::uint16_t asic = static_cast<std::uint16_t>(config_word(b, b.card_address(0).bus,
                                                                          b.card_address(0).devfn, kBar2) & 0xFFFC);
        EXPECT_EQ(b.port_owned(asic), c.kept) << c.name;
    }
}

// --- two devices on one port ----------------------------------------------------

TEST(DoubleDecode, IsRecordedOnceWithBothDevicesAndBothTakeTheWrite)
{
    Bench b(parsed({"--card", "bar1=0xE001,bar2=0xE401", "--card", "bar1=0xE101,bar2=0xE501"}));
    EXPECT_TRUE(b.double_decodes().empty());
    // Card 1's bridge block moved onto card 0's, as a careless discovery would.
    write_config_word(b, 0x48, kBar1, 0xE000);
    write_config_word(b, 0x48, 0x3C, 11);  // a second write: still one record
    ASSERT_EQ(b.double_decodes().size(), 1u);
    const DoubleDecode &d = b.double_decodes()[0];
    EXPECT_EQ(d.port, 0xE000);
    EXPECT_EQ(d.length, 128u);
    EXPECT_EQ(d.first, "00:08.0");
    EXPECT_EQ(d.second, "00:09.0");
    // A software reset written to one bridge reaches both.
    b.io_write(8, 0xE000 + 0x50, 0x12);
    EXPECT_EQ(b.card(0).bridge.io_read(0x50, 8), 0x12u);
    EXPECT_EQ(b.card(1).bridge.io_read(0x50, 8), 0x12u);
    SimMachine m(b);
    EXPECT_NE(format_events(b, m.report()).find("port-double-decode port=0xE000 length=128 first=00:08.0 "
                                                "second=00:09.0"),
              std::string::npos);
}

TEST(DoubleDecode, AForeignBlockOnAPcPortOrInsideABridgeWindowIsOne)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::uint16_t port;
        std::string first, second;
    };
    const Case cases[] = {
        {"on the real-time clock", {"--device", "bar0=0x70:0x4"}, 0x70, "rtc", "00:09.0"},
        {"a bus-0 block inside the window",
         {"--bridge=io=0xD000:0xDFFF", "--device", "bar0=0xD800:0x20"},
         0xD800,
         "00:0a.0",
         "00:09.0-window"},
    };
    for (const Case &c : cases) {
        Bench b(parsed(c.args));
        ASSERT_EQ(b.double_decodes().size(), 1u) << c.name;
        EXPECT_EQ(b.double_decodes()[0].port, c.port) << c.name;
        EXPECT_EQ(b.double_decodes()[0].first, c.first) << c.name;
        EXPECT_EQ(b.double_decodes()[0].second, c.second) << c.name;
    }
}

// --- the real-time clock ----------------------------------------------------------

TEST(RealTimeClock, ThePeriodicInterruptStaysRequestedUntilRegisterCIsRead)
{
    Clock clock;
    Mc146818 rtc(clock);
    rtc.reset(true);
    ASSERT_TRUE(rtc.period().has_value());
    EXPECT_EQ(*rtc.period(), 976562u);  // 1024 Hz
    EXPECT_FALSE(rtc.irq());
    clock.now = *rtc.next_event();
    rtc.run_until(clock.now);
    EXPECT_TRUE(rtc.irq());
    // Nobody reads register C: the line stays up, no new edge, each further
    // period is lost.
    clock.now += 3 * *rtc.period();
    rtc.run_until(clock.now);
    EXPECT_TRUE(rtc.irq());
    EXPECT_EQ(rtc.interrupts(), 4u);
    EXPECT_EQ(rtc.lost(), 3u);
    // Reading C gives IRQF and PF and clears them with the line.
    rtc.io_write(0, 8, Mc146818::kRegC);
    EXPECT_EQ(rtc.io_read(1, 8), 0xC0u);
    EXPECT_FALSE(rtc.irq());
    EXPECT_EQ(rtc.io_read(1, 8), 0x00u);
    // With PIE off the flag still sets, the line does not.
    rtc.write_register(Mc146818::kRegB, Mc146818::kBiosRegB);
    clock.now += *rtc.period();
    rtc.run_until(clock.now);
    EXPECT_FALSE(rtc.irq());
    EXPECT_EQ(rtc.read_register(Mc146818::kRegC), Mc146818::kPf);
}

TEST(RealTimeClock, TimeRegistersCountInBcdAndBinary)
{
    Clock clock;
    Mc146818 rtc(clock);
    clock.now = 61 * 1000 * kMillisecond;  // 08:01:01
    EXPECT_EQ(rtc.read_register(0), 0x01);
    EXPECT_EQ(rtc.read_register(2), 0x01);
    EXPECT_EQ(rtc.read_register(4), 0x08);
    EXPECT_EQ(rtc.read_register(9), 0x26);
    rtc.write_register(Mc146818::kRegB, Mc146818::kBiosRegB | Mc146818::kDataBinary);
    EXPECT_EQ(rtc.read_register(9), 26);
    EXPECT_EQ(rtc.read_register(Mc146818::kRegD), Mc146818::kVrt);
}

// The chip sets the flags of interrupts not enabled with no event of the
// bench's loop: they are there whenever software looks, through a read of
// register C or by enabling the interrupt, which asserts IRQ 8 at once.
TEST(RealTimeClock, OnTheBenchFlagsOfInterruptsNotEnabledAreThereWhenLookedAt)
{
    Bench b(BenchConfig{});
    b.advance_to(b.now() + 10 * kMillisecond);
    b.io_write(8, Mc146818::kIndexPort, Mc146818::kRegC);
    EXPECT_EQ(b.io_read(8, Mc146818::kIndexPort + 1), Mc146818::kPf) << "periods passed, no interrupt";
    b.advance_to(b.now() + 10 * kMillisecond);
    EXPECT_FALSE(b.rtc().irq());
    b.io_write(8, Mc146818::kIndexPort, Mc146818::kRegB);
    b.io_write(8, Mc146818::kIndexPort + 1, Mc146818::kBiosRegB | Mc146818::kPie);
    EXPECT_TRUE(b.rtc().irq()) << "PF set again since: enabling PIE asserts IRQ#";
    EXPECT_EQ(b.rtc_interrupts(), 0u) << "the periods before PIE are no interrupts";
}

TEST(RealTimeClock, TheBiosHandlerKeepsItRunningAProgramsHandlerStopsIt)
{
    BenchConfig c;
    c.rtc_periodic = true;
    {
        Bench b(c);
        SimMachine m(b);
        m.delay_ms(100);
        // About 102 interrupts in 100 ms, each served by the BIOS: none lost,
        // none unexpected, and the clock's ports are not the program's.
        EXPECT_GE(b.rtc_interrupts(), 100u);
        EXPECT_EQ(b.rtc_interrupts_lost(), 0u);
        EXPECT_TRUE(m.unexpected_interrupts().empty());
        EXPECT_EQ(b.port_violation_count(), 0u);
        EXPECT_FALSE(b.port_owned(0x70));
        EXPECT_FALSE(b.port_owned(0x71));
    }
    {
        Bench b(c);
        SimMachine m(b);
        static int taken = 0;
        taken = 0;
        m.set_vector(0x70, [] {
            ++taken;
            outpb(0xA0, 0x20);  // an end of interrupt, but register C is never read
            outpb(0x20, 0x20);
        });
        m.delay_ms(100);
        EXPECT_EQ(taken, 1);
        EXPECT_GE(b.rtc_interrupts_lost(), 99u);
        EXPECT_NE(format_events(b, m.report()).find("rtc-interrupt-lost count="), std::string::npos);
    }
}

// --- the AT's wiring ----------------------------------------------------------------

TEST(AtWiring, NoCardDrivesTheCascadeLine2)
{
    // Line 3 as the control: the same card raises its request there.
    for (std::uint8_t line : {std::uint8_t{2}, std::uint8_t{3}}) {
        BenchConfig c;
        c.cards[0].irq = line;
        c.faults.asic.int_rate = 1000;
        Bench b(c);
        b.io_write(8, 0x21, 0x00);  // every master line open
        b.io_write(8, 0xA1, 0x00);  // and every slave line
        b.io_write(8, 0xE04C, 0x5B);  // bridge: LINTi2 and the PCI interrupt enabled
        b.io_write(16, 0xE412, 0x82);  // timers on
        b.advance_to(b.now() + 10 * kMillisecond);
        EXPECT_TRUE(b.card(0).interrupt_asserted()) << "line " << int{line};
        EXPECT_EQ(b.intr(), line == 3) << "line " << int{line};
    }
}

// The card's INTA# reaches the input its line byte names; a line byte the
// BIOS writes moves a request already up along with it.
TEST(AtWiring, ALineByteWrittenThroughTheBiosMovesTheCardsRequest)
{
    constexpr std::uint8_t kCardDevfn = 8 << 3, kWriteConfigByte = 0x0B, kReadIrr = 0x0A;
    Bench b(BenchConfig{});
    b.io_write(8, 0x21, 0x00);
    b.io_write(8, 0xA1, 0x00);
    b.io_write(8, 0xE04C, 0xC0);  // bridge: the PCI interrupt and its software interrupt
    ASSERT_TRUE(b.card(0).interrupt_asserted());
    auto irr = [&](std::uint16_t command_port) {
        b.io_write(8, command_port, kReadIrr);
        return b.io_read(8, command_port);
    };
    EXPECT_EQ(irr(0xA0), 1u << 3) << "line 11 as configured";
    EXPECT_EQ(irr(0x20) & (1u << 5), 0u);
    biosregs r{};
    r.ah = 0xB1;
    r.al = kWriteConfigByte;
    r.bl = kCardDevfn;
    r.di = pci::kInterruptLine;
    r.ecx = 5;
    ASSERT_TRUE(b.pci_bios_call(r));
    EXPECT_NE(irr(0x20) & (1u << 5), 0u) << "the request moved to line 5";
}

// --- where the fixture sits ---------------------------------------------------------

TEST(FixturePlacement, OnTheCardTheConfigurationNamesOrElseTheFirstTheSearchFinds)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::size_t fixture;
    };
    const Case cases[] = {
        {"one card", {}, 0},
        {"a maker-id card before a bridge-id card: the bridge's ids are searched first",
         {"--card", "ids=maker,bar1=0xD001,bar2=0xD401", "--card", "ids=bridge"},
         1},
        {"a foreign board on the bridge first", {"--card", "subvendor=0x1234", "--card", "bar1=0xD001,bar2=0xD401"}, 1},
        {"named", {"--card", "", "--card", "fixture,bar1=0xD001,bar2=0xD401"}, 1},
        {"bus order, not command-line order",
         {"--bridge=io=0xD000:0xDFFF", "--card", "bus=1,bar1=0xD001,bar2=0xD101", "--card", "dev=5"},
         1},
        {"no card is a PCI-7E5C", {"--card", "subid=1"}, 0},
    };
    for (const Case &c : cases) {
        Bench b(parsed(c.args));
        EXPECT_EQ(b.fixture_card(), c.fixture) << c.name;
    }
}

TEST(FixturePlacement, TheFaultsGoWithTheFixtureAndACardCanCarryItsOwn)
{
    BenchConfig c = parsed({"--card", "ids=maker,bar1=0xD001,bar2=0xD401", "--card", "", "--fault", "di-stuck-low"});
    Faults own;
    own.fixture.di_stuck_high = true;
    c.cards[0].faults = own;
    Bench b(c);
    ASSERT_EQ(b.fixture_card(), 1u);
    // The fixture card reads its stuck-low inputs; card 0 has no fixture, and
    // its own fault holds its inputs high.
    EXPECT_EQ(b.io_read(16, 0xE440) & 0xFF, 0x00u);
    EXPECT_EQ(b.io_read(16, 0xD440) & 0xFF, 0xFFu);
    b.io_write(16, 0xE410, 0x0F);
    EXPECT_EQ(b.io_read(16, 0xE440) & 0xFF, 0x00u);
}

// --- options ------------------------------------------------------------------------

TEST(PcOptions, BadValuesAreRefused)
{
    const std::vector<std::vector<std::string>> bad = {
        {"--device", "bar0=0xC010:0x20"},   // not aligned
        {"--device", "bar0=0xC000:0x200"},  // too large
        {"--device", "bar0=0xC000:0x30"},   // not a power of two
        {"--device", "id=12"},              // no BAR, no pair
        {"--device", "bus=1,bar0=bios:0x20"},  // bus 1 without a bridge
        {"--bridge=io=0xD000:0xD7FF"},
        {"--bios-assign=0xC080"},
        {"--card", "bars=fixed"},
        {"--card", "dev=9", "--card", "dev=9"},
    };
    for (const auto &args : bad) EXPECT_EQ(parse_options(args).status, ParseResult::Status::Error) << args[0] << " " << (args.size() > 1 ? args[1] : "");
}

TEST(PcOptions, DevicesTakeTheirPlacesInCommandLineOrder)
{
    Bench b(parsed({"--device", "bar0=0xB000:0x20", "--card", "", "--device", "dev=20,bar0=0xB100:0x20", "--device",
                    "bar0=0xB200:0x20"}));
    EXPECT_EQ(b.device_address(0).devfn, 8 << 3);
    EXPECT_EQ(b.card_address(0).devfn, 9 << 3);
    EXPECT_EQ(b.device_address(1).devfn, 20 << 3);
    EXPECT_EQ(b.device_address(2).devfn, 10 << 3);
}

}  // namespace
}  // namespace bench
