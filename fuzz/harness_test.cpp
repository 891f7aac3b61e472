// The fuzz target's oracles must fire: a harness that never aborts finds
// nothing.  These tests drive the hostile machine directly, without the
// program: the port-ownership check, the BIOS and card-read answers taken
// from the input, the bounded key, the bound on a run, and the checks of
// what a run leaves behind.  Built with the
// rest of the tree (g++), so they run where clang is missing too.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runners/fault_table.h"

#include "driver/PCI_7E5C.h"
#include "fuzz/end_checks.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/hostile_machine.h"

namespace {

constexpr U16 kLcr = 0xE000;   // where the bench's default card has its bridge block
constexpr U16 kAsic = 0xE400;  // and its ASIC block

class Harness : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (PCI_Info &slot : pci_Info) slot = PCI_Info{};
    }
    void TearDown() override
    {
        for (PCI_Info &slot : pci_Info) slot = PCI_Info{};
    }

    // A machine over a bench with the default card, reading `bytes` as the
    // answer stream (after a header of zeros).
    struct Run {
        explicit Run(const std::vector<std::uint8_t> &stream, fuzz::Limits limits = {})
            : bytes(with_header(stream)), input(bytes.data(), bytes.size()), setup(fuzz::setup_from_header(input)),
              bench(setup.config), machine(bench, input, setup, console, false, limits)
        {
        }
        static std::vector<std::uint8_t> with_header(const std::vector<std::uint8_t> &stream)
        {
            std::vector<std::uint8_t> b(fuzz::kHeaderSize, 0);
            b.insert(b.end(), stream.begin(), stream.end());
            return b;
        }
        std::vector<std::uint8_t> bytes;
        fuzz::FuzzInput input;
        fuzz::RunSetup setup;
        bench::Bench bench;
        std::string console;
        fuzz::HostileMachine machine;
    };

    static void found_card(U16 lcr, U16 asic) { pci_Info[0] = PCI_Info{CARD_MARKER, 0, 0x40, lcr, asic, 11}; }
    static void no_card() { pci_Info[0] = PCI_Info{}; }
};

using HarnessDeathTest = Harness;

// --- port ownership ----------------------------------------------------------

TEST_F(Harness, OwnedPortsPass)
{
    found_card(kLcr, kAsic);
    Run r({});
    for (U16 port : {U16(0x20), U16(0x21), U16(0xA0), U16(0xA1), U16(0x42), U16(0x43), U16(0x61),
                     U16(kLcr), U16(kLcr + 0x7F), U16(kAsic), U16(kAsic + 0xFF)}) {
        SCOPED_TRACE(port);
        r.machine.in8(port);
    }
}

TEST_F(HarnessDeathTest, PortsOutsideTheOwnedSetAbort)
{
    struct Case {
        const char *name;
        U16 lcr, asic;  // the card the driver stored
        U16 port;
    };
    const Case cases[] = {
        {"no card found", 0, 0, kAsic},
        {"past the bridge block", kLcr, kAsic, kLcr + 0x80},
        {"past the ASIC block", kLcr, kAsic, kAsic + 0x100},
        {"before the bridge block", kLcr, kAsic, kLcr - 1},
        {"a DMA port", kLcr, kAsic, 0x0080},
        // Below 100h a card never owns a port, whatever the driver stored.
        {"a block stored among the PC's ports", 0x0054, 0x0020, 0x0030},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.lcr != 0)
            found_card(c.lcr, c.asic);
        else
            no_card();
        EXPECT_DEATH(
            {
                Run r({});
                r.machine.out16(c.port, 0);
            },
            "port violation");
    }
}

// A word or a doubleword reaches every port it spans: one that starts on an
// owned port and runs past it is a violation of the driver's own picture
// (matched on that finding's text, not on the bench's policy's).
TEST_F(HarnessDeathTest, AnAccessRunningPastAnOwnedPortAborts)
{
    struct Case {
        const char *name;
        unsigned width;
        U16 port;
    };
    const Case cases[] = {
        {"a word at the ASIC block's last port", 16, kAsic + 0xFF},
        {"a doubleword over the bridge block's end", 32, kLcr + 0x7E},
        {"a word from port 61h into 62h", 16, 0x61},
        {"a doubleword from the slave's mask port on", 32, 0xA1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        found_card(kLcr, kAsic);
        EXPECT_DEATH(
            {
                Run r({});
                if (c.width == 16)
                    r.machine.in16(c.port);
                else
                    r.machine.in32(c.port);
            },
            "port violation: [0-9]+-bit read");
    }
}

TEST_F(Harness, AccessesWithinOwnedPortsPass)
{
    found_card(kLcr, kAsic);
    Run r({});
    r.machine.in16(0x20);
    r.machine.in16(kAsic + 0xFE);
    r.machine.in32(kLcr + 0x7C);
    r.machine.in32(kAsic);
}

// The driver's table is not the last word while the BIOS answers were the
// bench's own: a block the driver believes in but the bench's policy does not
// give the program (the default card is at E000h/E400h) is a finding.
TEST_F(HarnessDeathTest, ABlockTheBenchDoesNotGiveAborts)
{
    found_card(0xD000, kAsic);
    EXPECT_DEATH(
        {
            Run r({});
            r.machine.out8(0xD04C, 0);
        },
        "port violation on the bench's policy");
}

// --- answers from the input ----------------------------------------------------

TEST_F(Harness, BiosModesSpoilTheBenchsAnswer)
{
    struct Case {
        const char *name;
        std::vector<std::uint8_t> stream;
        bool carry;
        U8 ah;
        U32 ecx;
        bool views_differ;
    };
    // A word read of the card's subsystem vendor id (9999h on the bench).
    const Case cases[] = {
        {"pass", {0x00}, false, 0x00, 0x9999, false},
        {"pass, upper half of the pass range", {0x3F}, false, 0x00, 0x9999, false},
        {"carry", {0x40}, true, 0x00, 0x9999, true},
        {"status", {0x60, 0x87}, false, 0x87, 0x9999, true},
        {"replace", {0x80, 0x34, 0x12, 0, 0}, false, 0x00, 0x1234, true},
        {"flip", {0xA0, 0xFF, 0, 0, 0}, false, 0x00, 0x9966, true},
        {"invent, carry and status", {0xC3, 0x81, 0x78, 0x56, 0x34, 0x12}, true, 0x81, 0x12345678, true},
        {"not there: the registers as they went", {0xE0}, true, 0xB1, 0x0000, true},
        {"input used up: pass", {}, false, 0x00, 0x9999, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Run r(c.stream);
        biosregs in{}, out{};
        in.ah = 0xB1;
        in.al = 0x09;  // read configuration word
        in.bl = 0x40;  // the first card
        in.di = 0x2C;
        r.machine.intcall(0x1A, in, out);
        EXPECT_EQ((out.eflags & X86_EFLAGS_CF) != 0, c.carry);
        EXPECT_EQ(out.ah, c.ah);
        EXPECT_EQ(out.ecx, c.ecx);
        EXPECT_EQ(r.machine.views_differ(), c.views_differ);
    }
}

TEST_F(Harness, CardReadsComeFromTheInputOnlyInsideTheFoundBlocks)
{
    found_card(kLcr, kAsic);
    // Digital inputs (ASIC 40h): the fixture gives the complement of the
    // outputs, FFh after power-up.
    Run r({0x00, 0x80, 0x34, 0x12, 0xC0, 0x0F, 0x00, 0x80});
    EXPECT_EQ(r.machine.in16(kAsic + 0x40), 0x00FF);  // passed through
    EXPECT_EQ(r.machine.in16(kAsic + 0x40), 0x1234);  // replaced
    EXPECT_EQ(r.machine.in16(kAsic + 0x40), 0x00F0);  // flipped
    r.machine.in8(0x21);                              // not a card port: takes nothing
    // The bridge's EEPROM byte: 80h-BFh set only the data line, from bit 0
    // (the deselected EEPROM's line floats high on the bench).
    const U8 eeprom = r.machine.in8(kLcr + 0x53);
    EXPECT_EQ(eeprom & 0x08, 0x00);
    EXPECT_TRUE(r.input.used_up());
}

// --- the keyboard and the bounds -------------------------------------------------

TEST_F(Harness, TheKeyComesAtItsPollAndIsReadOnce)
{
    std::vector<std::uint8_t> bytes(fuzz::kHeaderSize, 0);
    bytes[fuzz::kKeyByte] = 2;  // the third poll finds it
    fuzz::FuzzInput input(bytes.data(), bytes.size());
    const fuzz::RunSetup setup = fuzz::setup_from_header(input);
    bench::Bench bench(setup.config);
    std::string console;
    fuzz::HostileMachine m(bench, input, setup, console);
    EXPECT_FALSE(m.key_waiting());
    EXPECT_FALSE(m.key_waiting());
    EXPECT_TRUE(m.key_waiting());
    EXPECT_TRUE(m.key_waiting());  // it stays waiting until read
    m.read_key();
    EXPECT_TRUE(m.key_seen());
    EXPECT_TRUE(m.key_read());
}

TEST_F(HarnessDeathTest, ASecondKeyIsAFinding)
{
    EXPECT_DEATH(
        {
            Run r({});
            r.machine.key_waiting();
            r.machine.read_key();
            r.machine.read_key();
        },
        "waits for a key");
}

TEST_F(HarnessDeathTest, RunningOnWithTheKeyWaitingIsAHang)
{
    fuzz::Limits small;
    small.time = 100 * bench::kMillisecond;
    small.grace_time = 100 * bench::kMillisecond;
    EXPECT_DEATH(
        {
            Run r({}, small);
            for (;;) r.machine.delay_ms(10);
        },
        "hang");
}

TEST_F(Harness, PassingTheBoundBeforeTheKeyPressesIt)
{
    fuzz::Limits small;
    small.time = 100 * bench::kMillisecond;
    std::vector<std::uint8_t> bytes(fuzz::kHeaderSize, 0);
    bytes[fuzz::kKeyByte] = 0xFF;  // the latest poll
    fuzz::FuzzInput input(bytes.data(), bytes.size());
    const fuzz::RunSetup setup = fuzz::setup_from_header(input);
    bench::Bench bench(setup.config);
    std::string console;
    fuzz::HostileMachine m(bench, input, setup, console, false, small);
    m.delay_ms(200);
    EXPECT_TRUE(m.key_waiting());  // first poll, long before the scripted one
}

// --- the PC the header builds ------------------------------------------------

TEST(HarnessHeader, BuildsTheCardsBoardsAndRequestItNames)
{
    auto setup = [](std::vector<std::pair<std::size_t, std::uint8_t>> bytes) {
        std::vector<std::uint8_t> h(fuzz::kHeaderSize, 0);
        for (auto [i, v] : bytes) h[i] = v;
        fuzz::FuzzInput in(h.data(), h.size());
        return fuzz::setup_from_header(in);
    };
    {
        // Twelve cards in the close layout, card 4 taking card 0's byte.
        auto s = setup({{fuzz::kCardCountByte, 12}, {fuzz::kFirstCardByte, 0x08}});
        ASSERT_EQ(s.config.cards.size(), 12u);
        EXPECT_EQ(s.config.cards[4].bar1, 0x8001 + 4 * 0x400 + 0x80);
        EXPECT_EQ(s.config.cards[11].bar2, 0x8201 + 11 * 0x400);
        EXPECT_TRUE(s.ee_request.empty());
    }
    {
        // Two boards of 100h ports, packed by the BIOS, before the card; the
        // configuration writes ignored.
        auto s = setup({{fuzz::kPcByte, 0x02 | 0x08 | 0x20 | 0x40}, {fuzz::fault_byte("bios-config-write-ignored"), 0x01}});
        ASSERT_EQ(s.config.devices.size(), 2u);
        EXPECT_FALSE(s.config.devices[0].bars[0]->base.has_value());
        EXPECT_EQ(s.config.devices[1].bars[0]->size, 0x100u);
        EXPECT_EQ(s.config.devices[0].slot.device, 8);
        EXPECT_EQ(s.config.cards[0].slot.device, 10);
        EXPECT_TRUE(s.config.cards[0].bios_bars);
        EXPECT_TRUE(s.config.faults.pci_bios.config_write_ignored);
        bench::Bench b(s.config);  // a bench that builds, without a doubly decoded port
        EXPECT_TRUE(b.double_decodes().empty());
    }
    {
        // Boards behind a bridge, faults on card 1, the fixture on card 0.
        auto s = setup({{0, 0x04}, {fuzz::kPcByte, 0x01 | 0x04}, {fuzz::fault_byte("di-stuck-high"), 0x01}, {fuzz::kFaultCardByte, 0x81 | 0x40}});
        ASSERT_TRUE(s.config.bridge.has_value());
        EXPECT_EQ(s.config.devices[0].slot.bus, 1);
        ASSERT_TRUE(s.config.cards[1].faults.has_value());
        EXPECT_TRUE(s.config.cards[1].faults->fixture.di_stuck_high);
        ASSERT_TRUE(s.config.cards[0].faults.has_value());
        EXPECT_FALSE(s.config.cards[0].faults->fixture.di_stuck_high);
        EXPECT_TRUE(s.config.cards[0].fixture);
    }
    // The utility's requests.
    EXPECT_EQ(setup({{fuzz::kProgramByte, 0x80}}).ee_request, "card=0 dump");
    EXPECT_EQ(setup({{fuzz::kProgramByte, 0x80 | 0x02 | (3 << 2)}, {fuzz::kWordByte, 5}, {fuzz::kValueByte, 0x34},
                     {fuzz::kValueByte + 1, 0x12}})
                  .ee_request,
              "card=3 write 5 0x1234");
    EXPECT_EQ(setup({{fuzz::kProgramByte, 0x80 | 0x40 | 0x01}, {fuzz::kWordByte, 200}}).ee_request, "read 200");
}

// --- the faults the header switches on --------------------------------------

bench::Faults faults_from(std::size_t byte, std::uint8_t value)
{
    std::vector<std::uint8_t> h(fuzz::kHeaderSize, 0);
    h.at(byte) = value;
    fuzz::FuzzInput in(h.data(), h.size());
    return fuzz::setup_from_header(in).config.faults;
}

// The table gives row i byte kFirstFaultByte + i, and every input of
// fuzz/corpus, fuzz/regressions and fuzz/slow was written for the table's
// rows in this order: a row put anywhere but at the end would hand every
// later input's fault to another row.
TEST(HarnessFaults, TheTableKeepsTheOrderTheInputsWereWrittenFor)
{
    const std::vector<std::string_view> written_for = {
        "di-stuck-high", "di-stuck-low", "di-swap-0-2", "no-counter-input", "no-index", "latch-preset",
        "no-reset", "no-interrupt", "int-rate", "int-storm", "eeprom-absent", "eeprom-absent-low",
        "eeprom-stuck-busy", "eeprom-write-protect", "shared-line", "bios-garbage-search",
        "bios-config-fail-after", "timer2-dead", "port61-toggles", "bios-config-write-ignored"};
    const auto table = bench::fault_table();
    ASSERT_GE(table.size(), written_for.size());
    ASSERT_LE(table.size(), fuzz::kFaultRows) << "the header has no byte for the last rows";
    for (std::size_t i = 0; i < written_for.size(); ++i) {
        EXPECT_EQ(table[i].name, written_for[i]) << "row " << i;
        EXPECT_EQ(fuzz::fault_byte(written_for[i]), fuzz::kFirstFaultByte + i) << written_for[i];
    }
    EXPECT_EQ(fuzz::fault_byte("no-such-fault"), fuzz::kHeaderSize);
}

// Each name the fuzzer's own lists use is a row of the table, of the kind
// the list is for: a list under a misspelt name would leave its row to the
// generic values, and a long-run fault would be on at every odd byte.
TEST(HarnessFaults, TheFuzzersNamesAreRowsOfTheTable)
{
    auto kind_of = [](std::string_view name) -> std::optional<bench::FaultRow::Kind> {
        for (const bench::FaultRow &row : bench::fault_table())
            if (row.name == name) return row.kind;
        return std::nullopt;
    };
    for (std::string_view name : fuzz::kLongRunFaults)
        EXPECT_EQ(kind_of(name), bench::FaultRow::Kind::Flag) << name;
    for (const fuzz::RateList &l : fuzz::kRateLists) EXPECT_EQ(kind_of(l.fault), bench::FaultRow::Kind::Rate) << l.fault;
    for (const fuzz::CountList &l : fuzz::kCountLists)
        EXPECT_EQ(kind_of(l.fault), bench::FaultRow::Kind::Count) << l.fault;
}

// Every row's byte switches on its own fault and no other.
TEST(HarnessFaults, EachRowsByteSetsItsOwnFault)
{
    const auto table = bench::fault_table();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const bool long_run = std::find(std::begin(fuzz::kLongRunFaults), std::end(fuzz::kLongRunFaults),
                                        table[i].name) != std::end(fuzz::kLongRunFaults);
        const bench::Faults f = faults_from(fuzz::kFirstFaultByte + i, long_run ? fuzz::kLongRunOn : 0x01);
        for (std::size_t j = 0; j < table.size(); ++j)
            EXPECT_EQ(table[j].is_set(f), i == j) << "byte of " << table[i].name << ", fault " << table[j].name;
    }
}

// What a byte's value means, row by row.
TEST(HarnessFaults, AByteValueMeansWhatItsRowSays)
{
    struct Case {
        const char *fault;
        std::uint8_t value;
        bool on;
    };
    const Case flags[] = {
        {"di-stuck-high", 0x01, true},       {"di-stuck-high", 0xFF, true},   {"di-stuck-high", 0xFE, false},
        {"di-stuck-high", 0x00, false},      {"int-storm", 0x01, false},      {"int-storm", 0xA4, false},
        {"int-storm", 0xA5, true},           {"bios-garbage-search", 0xFF, false},
        {"bios-garbage-search", 0xA5, true}, {"bios-config-write-ignored", 0x03, true},
    };
    const auto table = bench::fault_table();
    auto row = [&](std::string_view name) -> const bench::FaultRow & {
        for (const bench::FaultRow &r : table)
            if (r.name == name) return r;
        ADD_FAILURE() << name;
        return table.front();
    };
    for (const Case &c : flags)
        EXPECT_EQ(row(c.fault).is_set(faults_from(fuzz::fault_byte(c.fault), c.value)), c.on)
            << c.fault << " at " << int{c.value};

    // Rates and counts: below the list's size an index into it, 0 and the
    // rest none.
    const std::size_t int_rate = fuzz::fault_byte("int-rate"), shared = fuzz::fault_byte("shared-line"),
                      fail_after = fuzz::fault_byte("bios-config-fail-after");
    EXPECT_EQ(faults_from(int_rate, 5).asic.int_rate, 150.0);
    EXPECT_EQ(faults_from(int_rate, 31).asic.int_rate, 80000.0);
    EXPECT_FALSE(faults_from(int_rate, 32).asic.int_rate.has_value());
    EXPECT_FALSE(faults_from(int_rate, 0).asic.int_rate.has_value());
    EXPECT_EQ(faults_from(shared, 4).shared_line.rate, 205.0);
    EXPECT_FALSE(faults_from(shared, 8).shared_line.rate.has_value());
    EXPECT_EQ(faults_from(fail_after, 3).pci_bios.config_fail_after, 7u);
    EXPECT_EQ(faults_from(fail_after, 1).pci_bios.config_fail_after, 2u);
    EXPECT_FALSE(faults_from(fail_after, 4).pci_bios.config_fail_after.has_value());
}

// --- what a run leaves behind --------------------------------------------------

const char kErrorVerdict[] = "==========> TEST ERROR <==========\n";
const char kOkVerdict[] = "==========> TEST OK <=============\n";

void isr_stub() {}

TEST_F(Harness, ARunThatLeavesThePcAsItFoundItPasses)
{
    for (unsigned line : {0u, 5u, 11u}) {
        SCOPED_TRACE(line);
        Run r({});
        if (line >= 8) r.machine.out8(0x21, 0xB8);  // the cascade line may stay open
        fuzz::check_end_of_run(1, kErrorVerdict, r.bench, r.machine, line);
    }
}

TEST_F(HarnessDeathTest, WhatARunMustNotLeaveBehind)
{
    struct Case {
        const char *name;
        int status;
        const char *console;
        unsigned line;  // the line the driver stored for the card under test
        void (*act)(Harness::Run &);
        const char *message;
    };
    const Case cases[] = {
        {"a status of neither verdict", 3, kErrorVerdict, 0, [](Run &) {}, "exit status 3"},
        {"nothing tested with the OK verdict", 2, kOkVerdict, 0, [](Run &) {}, "verdict line"},
        {"an OK status with the error verdict", 0, kErrorVerdict, 0, [](Run &) {}, "verdict line"},
        {"a vector left hooked", 1, kErrorVerdict, 11, [](Run &r) { r.machine.set_vector(0x73, &isr_stub); },
         "vector 73h"},
        {"interrupts left disabled", 1, kErrorVerdict, 11, [](Run &r) { r.machine.set_interrupt_flag(false); },
         "interrupt flag"},
        {"a master line left open", 1, kErrorVerdict, 5, [](Run &r) { r.machine.out8(0x21, 0x9C); },
         "interrupt masks"},
        {"the cascade left open for a master line", 1, kErrorVerdict, 5,
         [](Run &r) { r.machine.out8(0x21, 0xB8); }, "interrupt masks"},
        {"a slave line left open", 1, kErrorVerdict, 11, [](Run &r) { r.machine.out8(0xA1, 0xF7); },
         "interrupt masks"},
        {"the speaker left on", 1, kErrorVerdict, 0, [](Run &r) { r.machine.sound(2000); }, "speaker"},
        {"the key left waiting", 1, kErrorVerdict, 0, [](Run &r) { r.machine.key_waiting(); }, "left waiting"},
        {"a port the bench gives nobody", 1, kErrorVerdict, 0, [](Run &r) { r.bench.io_write(8, 0x80, 0); },
         "bench's record"},
        {"a bridge block moved onto the PC's own ports", 1, kErrorVerdict, 0,
         [](Run &r) {
             biosregs in{}, out{};
             in.ah = 0xB1;
             in.al = 0x0C;  // write configuration word 14h of device 8
             in.bl = 0x40;
             in.di = 0x14;
             in.ecx = 0x0080;  // onto the slave 8259A
             r.machine.intcall(0x1A, in, out);
         },
         "decoded by pic-slave and 00:08.0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                Run r({});
                c.act(r);
                fuzz::check_end_of_run(c.status, c.console, r.bench, r.machine, c.line);
            },
            c.message);
    }
}

}  // namespace
