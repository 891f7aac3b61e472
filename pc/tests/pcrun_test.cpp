// The DOS programs on SeaBIOS in QEMU's PC with the bench's card model on its
// PCI bus: one row per PC, each run end to end by pcrun and checked against
// its report and the cards' own records.
//
// Every row asserts the program's report, the exit status, the tones (port
// 61h in QEMU's trace, the frequency from QEMU's speaker), that the PC was
// left as found (8259A masks, the speaker, the vector table), that no access
// reached another device (no traced port outside the program's and its BIOS
// services', no access to a foreign board, no card access outside a card's
// blocks, no two cards' blocks on the same ports), and for the interrupt
// test that the count it printed equals the INT1 requests the card saw
// served.  The interrupt count's verdict is judged from the card's record,
// not from the wall clock: how long the BIOS's one-second wait really lasts
// is the host's to stretch.
//
// Every row runs under TCG, which boots SeaBIOS far faster on a host that
// nests virtualization; the card's interrupt reaches the PC there through
// pcrun's qtest client.  One row runs the good card under KVM (the proxy's
// irqfd), skipped where KVM is missing.  Every row is skipped where QEMU is
// missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "scenarios/reference_dump.h"
#include "scenarios/report_lines.h"
#include "scenarios/run.h"

namespace {

constexpr int kCountLow = 203, kCountHigh = 208;  // the interrupt test's window
constexpr double kToneMs = 500, kToneHz = 2000;
constexpr double kToneClockSlack = 5;  // ms: the trace's timestamps are the host's

struct CardLine {
    unsigned sub_vendor = 0, sub_id = 0;
    bool under_test = false, foreign = false;
    std::map<std::string, std::string> fields;
    unsigned long number(const std::string &key) const
    {
        auto it = fields.find(key);
        return it == fields.end() ? ~0ul : std::strtoul(it->second.c_str(), nullptr, 10);
    }
};

struct Parsed {
    std::vector<std::pair<double, double>> tones;  // start, length (ms)
    double tone_hz = 0;
    bool left_as_found = false;
    long port_violations = -1;
    std::vector<CardLine> cards;
    std::vector<std::string> overlaps;
    std::optional<double> program_ms;
};

Parsed parse(const std::string &err)
{
    Parsed p;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        double start = 0, length = 0;
        unsigned vendor = 0, id = 0;
        int at = 0;
        if (std::sscanf(line.c_str(), "pcrun: tone at %lf ms for %lf ms", &start, &length) == 2) {
            p.tones.emplace_back(start, length);
        } else if (line.rfind("pcrun: tone at", 0) == 0) {
            p.tones.emplace_back(0, -1);  // still sounding
        } else if (line.rfind("pcrun: tone-frequency ", 0) == 0) {
            p.tone_hz = std::atof(line.c_str() + 22);
        } else if (line == "pcrun: pc-left-as-found yes") {
            p.left_as_found = true;
        } else if (line.rfind("pcrun: port-violations ", 0) == 0) {
            p.port_violations = std::atol(line.c_str() + 23);
        } else if (line.rfind("pcrun: block-overlap ", 0) == 0) {
            p.overlaps.push_back(line);
        } else if (line.rfind("pcrun: program-time-ms ", 0) == 0) {
            p.program_ms = std::atof(line.c_str() + 23);
        } else if (std::sscanf(line.c_str(), "pcrun: card %*u sub %x:%x %n", &vendor, &id, &at) == 2 && at > 0) {
            CardLine c;
            c.sub_vendor = vendor;
            c.sub_id = id;
            std::istringstream f(line.substr(static_cast<std::size_t>(at)));
            std::string k, v;
            while (f >> k) {
                if (k == "under-test") {
                    c.under_test = true;
                } else if (k == "foreign") {
                    c.foreign = true;
                } else if (f >> v) {
                    c.fields[k] = v;
                }
            }
            p.cards.push_back(c);
        }
    }
    return p;
}

bool have_qemu() { return std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") == 0; }
bool have_kvm() { return ::access("/dev/kvm", R_OK | W_OK) == 0; }

// Test and Eeprom: the shipped programs; Calls: a few bytes of code that
// make one DOS call the loader does not serve.
enum class Program { Test, Eeprom, Calls };

// mov ah,30h; int 21h (DOS version); mov ax,4C00h; int 21h
const std::vector<unsigned char> kDosVersionCall = {0xB4, 0x30, 0xCD, 0x21, 0xB8, 0x00, 0x4C, 0xCD, 0x21};

struct Row {
    const char *name;
    std::vector<std::string> options;  // pcrun's
    Program program;
    std::vector<std::string> arguments;
    int exit_status;        // with the interrupt count in its window
    std::vector<std::string> report;  // lines the program must print
    unsigned failing_tests;  // tones, besides the interrupt test's
    unsigned cards_found;    // the board count the production test prints
    bool interrupt_test;     // it runs the interrupt test: the count is judged against the card's record
    // The card the report marks under test, the one whose outputs the
    // program drove (-1: none; the EEPROM utility tests none).
    int tested_card;
    std::vector<std::string> runner_report = {};  // lines pcrun must print on stderr
    bool kvm = false;  // under KVM (skipped without it), else TCG
    // The card requests INT1 (a card fault may stop it): its interrupt must
    // then reach the PC, however loaded the host (load merges periods, it
    // never keeps every one from the PC).
    bool card_interrupts = true;
};

// The way the card's interrupt went, as the report says it: under TCG the
// slave 8259A's input 3 for the line SeaBIOS routed card 0 (device 8,
// PIRQ D) to.
const std::string kQtestLine11 = "pcrun: interrupt qtest (set_irq_in): card 0 line 11 at /machine/";

std::ostream &operator<<(std::ostream &o, const Row &r) { return o << r.name; }

const Row kRows[] = {
    {"no_card", {"--card", "none"}, Program::Test, {}, 2,
     {report::board_count(0), report::no_card,
      report::verdict_error},
     1, 0, false, -1},
    {"good_card", {}, Program::Test, {}, 0,
     {report::board_count(1), report::reset_ok,
      report::dio_ok, report::counter_ok},
     0, 1, true, 0, {kQtestLine11}},
    {"fixture_fault", {"--fault", "no-index"}, Program::Test, {}, 1,
     {report::board_count(1), report::latch_read_error(0, 0, 0),
      report::counter_error, report::dio_ok,
      report::verdict_error},
     1, 1, true, 0},
    // Two cards: SeaBIOS packs their blocks tightly (the ASIC blocks first,
    // C000h and C100h, then the bridge blocks, 128 ports each, C200h and
    // C280h).  The second card's BAR1 has bit 7 set, and the 256 ports after
    // its ASIC block hold the first card's bridge block: the program must
    // refuse that move, say so, and test the first card alone.
    {"two_cards_packed", {"--card", "", "--card", ""}, Program::Test, {}, 0,
     {report::board_count(1),
      report::not_used_move("00:09.0", "C200", "00:08.0"),
      report::reset_ok, report::dio_ok,
      report::counter_ok},
     0, 1, true, 0},
    // A foreign board on the same bridge (same PCI ids, other subsystem ids)
    // at the first slot: it gets the first blocks, and the card's bridge
    // block would have to move onto the foreign board's.  The program must
    // leave both alone, say why, and end with "nothing tested" (status 2):
    // no card is under test, though the fixture sits on the card it refused.
    {"foreign_board_first", {"--card", "subvendor=0x1234,subid=0x5678", "--card", ""}, Program::Test, {}, 2,
     {report::board_count(0),
      report::not_used_move("00:09.0", "C200", "00:08.0"),
      report::no_card},
     1, 0, false, -1},
    // The key pressed while the interrupt test counts: the keyboard's own
    // interrupt (IRQ 1, SeaBIOS's handler) comes between the card's, none of
    // the card's is lost, and the key ends the closing pattern at its first
    // poll.
    {"key_during_interrupt_test", {"--key-after-text", report::interrupt_title}, Program::Test, {}, 0,
     {report::board_count(1), report::counter_ok}, 0, 1, true, 0},
    // The same card under KVM: its interrupt through the proxy's resampling
    // irqfd, the 8259A pair in KVM's kernel (not traced).
    {"good_card_under_kvm", {}, Program::Test, {}, 0,
     {report::board_count(1), report::counter_ok}, 0, 1, true, 0,
     {"pcrun: interrupt irqfd (KVM's resampling irqfd)\n"}, true},
    // A card whose INT1 never requests: the line stays low, the count is 0
    // and the interrupt test fails.
    {"no_interrupt", {"--fault", "no-interrupt"}, Program::Test, {}, 1,
     {report::int1_error(0), report::interrupt_error}, 0, 1,
     true, 0, {kQtestLine11}, false, false},
    // An EEPROM that gives the card no interrupt pin (word 6 = 0): SeaBIOS
    // writes no interrupt line for it, 3Ch stays 0, and the interrupt test
    // ends after its headline.  The bench's row NoInterruptPin is this PC.
    {"no_interrupt_pin", {"--card", "eeprom=" SCENARIO_IMAGES "/NOPIN.EEP"}, Program::Test, {}, 1,
     {report::board_count(1), report::irq_channel(0, 0),
      report::counter_ok,
      report::interrupt_title + "\n" + report::rule},
     1, 1, false, 0},
    // Thirteen cards packed by SeaBIOS: ASIC blocks C000h to CC00h, bridge
    // blocks from CD00h, every second one at xx80h with its move target the
    // next card's ASIC block.  The six refused take no place in the table:
    // seven stored, the thirteenth among them, and no port outside them
    // touched.  The bench's row ThirteenPackedCardsSixRefused is this PC.
    {"thirteen_cards_packed",
     {"--card", "", "--card", "", "--card", "", "--card", "", "--card", "", "--card", "", "--card", "", "--card", "",
      "--card", "", "--card", "", "--card", "", "--card", "", "--card", ""},
     Program::Test, {}, 0,
     {report::board_count(7), report::base_address(6, "D300"),
      report::not_used_move("00:09.0", "C200", "00:0a.0"),
      report::not_used_move("00:13.0", "CC00", "00:14.0"),
      report::counter_ok},
     0, 7, true, 0},
    {"eeprom_dump", {}, Program::Eeprom, {"dump"}, 0,
     {reference::kRows},
     0, 0, false, -1},
    {"eeprom_verified_write", {}, Program::Eeprom, {"write", "7", "0x1234"}, 0,
     {report::ee_written(0x07, 0x1234)}, 0, 0, false, -1},
    // serial without its value reads a line at SeaBIOS's keyboard, typed
    // through QEMU's monitor: 24 characters, more than the 15 keys the
    // BIOS's buffer holds, Shift among them; echoed by the program once.
    {"eeprom_serial_typed", {"--type", "PCI7E5C-2027/01:AB_cd+ef"}, Program::Eeprom, {"serial"}, 0,
     {report::ee_serial_prompt + "PCI7E5C-2027/01:AB_cd+ef\n"
      "Wrote the serial to words 32h-3Fh of the EEPROM of PCI-7E5C card[0], each read back.\n" +
      report::ee_serial_words + report::ee_serial("PCI7E5C-2027/01:AB_cd+ef")},
     0, 0, false, -1},
    // Every printable character comes through the keyboard as itself, none
    // lost to a full buffer (the program counts them all, its echo shows
    // them), and the program refuses a line that long.
    {"eeprom_serial_typed_every_printable_character",
     {"--type", "!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~"},
     Program::Eeprom, {"serial"}, 2,
     {report::ee_serial_prompt +
      "!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\n" +
      report::ee_serial_length(94)},
     0, 0, false, -1},
    // A GS1 barcode's group separator, which a scanner types as Ctrl-]:
    // the BIOS gives it as 1Dh, and the program refuses it with the reason.
    {"eeprom_serial_typed_group_separator_refused", {"--type", "SN\x1d" "01"}, Program::Eeprom, {"serial"}, 2,
     {report::ee_serial_prompt + "SN01\n" +
      report::ee_serial_group_separator(3)},
     0, 0, false, -1},
    // The loader serves only the DOS calls our programs make; anything else
    // ends the run (status 4) with the call and where it came from.
    {"unsupported_dos_call", {"--card", "none"}, Program::Calls, {}, 4,
     {}, 0, 0, false, -1},
    {"eeprom_write_refused", {"--fault", "eeprom-write-protect"}, Program::Eeprom, {"write", "7", "0x1234"}, 1,
     {report::ee_write_failed(0x07, 0x1234, 0x0000)}, 0, 0, false, -1},
    // INTCSR without its PCI interrupt enable is refused, nothing written.
    {"eeprom_intcsr_without_interrupt_enable_refused", {}, Program::Eeprom, {"write", "47", "0"}, 2,
     {"!!!!! INTCSR (word 2Fh) 0000h has the PCI interrupt enable (bit 6) clear: the interrupt test would count 0\n"},
     0, 0, false, -1},
    // Nothing done is 2: no device at the location, no card to work on.
    {"eeprom_no_device_there", {}, Program::Eeprom, {"pci=00:1f.0", "dump"}, 2, {"No device at 00:1F.0.\n"}, 0, 0,
     false, -1},
    {"eeprom_no_card", {"--card", "eeprom=blank"}, Program::Eeprom, {"dump"}, 2,
     {report::ee_no_card}, 0, 0, false, -1},
    // The location with its PCI domain, as a Linux station prints it.
    {"eeprom_location_with_its_domain", {}, Program::Eeprom, {"pci=0000:00:08.0", "read", "5"}, 0,
     {"word 05h = 9999h\n"}, 0, 0, false, -1},
    // Cards under the maker's ids at the first two devices, then four under
    // the bridge's: the program searches the bridge's ids first, so it
    // tests card 2 (of the rest, SeaBIOS puts the bridge blocks of cards 3
    // and 5 at xx80h, where the move would land on another card's block,
    // and the program refuses them; it keeps cards 2, 4 and 0).  The
    // fixture must be on card 2, as the bench puts it, or the DIO and
    // counter tests fail.
    {"fixture_on_the_card_found_first",
     {"--card", "ids=maker", "--card", "ids=maker", "--card", "ids=bridge", "--card", "ids=bridge", "--card",
      "ids=bridge", "--card", "ids=bridge"},
     Program::Test, {}, 0,
     {report::board_count(3), report::base_address(0, "C700"),
      report::reset_ok, report::dio_ok,
      report::counter_ok},
     0, 3, true, 2},
    // A blank board: its bridge loads its own defaults (subsystem
    // 10B5:9050), so it is not a PCI-7E5C and nothing is under test.
    {"eeprom_list_blank_board", {"--card", "eeprom=blank"}, Program::Eeprom, {"list"}, 0,
     {"00:08.0  10B5:9050  subsystem 10B5:9050  bridge registers at C000  blank board (bridge defaults)\n"}, 0, 0,
     false, -1, {"pcrun: card 0 sub 10B5:9050 foreign bar1 "}},
    // list reads the serial words of a blank board, never those of another
    // maker's board on the bridge (whose bridge accesses stay 0 above).
    {"eeprom_list_reads_no_foreign_board", {"--card", "eeprom=blank", "--card", "subvendor=0x1234,subid=0x5678"},
     Program::Eeprom, {"list"}, 0,
     {"  blank board (bridge defaults)\n", "  another board on the bridge\n"}, 0, 0, false, -1,
     {"pcrun: card 1 sub 1234:5678 foreign bar1 "}},
};

class PcRun : public ::testing::TestWithParam<Row> {};

TEST_P(PcRun, Row)
{
    const Row &row = GetParam();
    if (!have_qemu()) GTEST_SKIP() << "QEMU (qemu-system-x86_64) is not installed";
    if (row.kvm && !have_kvm()) GTEST_SKIP() << "no usable /dev/kvm";

    // Under TCG the PC reaches the program several seconds sooner on a host
    // that nests virtualization.
    std::vector<std::string> argv = {PCRUN, "--time-limit", "90", "--accel", row.kvm ? "kvm" : "tcg"};
    argv.insert(argv.end(), row.options.begin(), row.options.end());
    std::string calls = (std::filesystem::temp_directory_path() / ("pcrun-calls-" + std::to_string(::getpid()) + ".com")).string();
    if (row.program == Program::Calls) {
        std::ofstream f(calls, std::ios::binary);
        f.write(reinterpret_cast<const char *>(kDosVersionCall.data()), static_cast<std::streamsize>(kDosVersionCall.size()));
    }
    argv.push_back(row.program == Program::Test ? TEST7E5C_COM : row.program == Program::Eeprom ? EE7E5C_COM : calls);
    argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
    Result r = run(argv);
    if (row.program == Program::Calls) std::filesystem::remove(calls);
    SCOPED_TRACE("stdout:\n" + r.out + "\nstderr:\n" + r.err);
    if (row.program == Program::Calls) {
        // The call at offset 102h returns to 104h.
        EXPECT_NE(r.err.find("pcrun: unsupported int21 ax=3000 at 1000:0104"), std::string::npos);
        EXPECT_EQ(r.err.find("pcrun: exit-status"), std::string::npos);
    }
    Parsed p = parse(r.err);

    for (const auto &line : row.report) EXPECT_NE(r.out.find(line), std::string::npos) << "missing: " << line;
    for (const auto &line : row.runner_report)
        EXPECT_NE(r.err.find(line), std::string::npos) << "missing: " << line;
    EXPECT_NE(r.err.find(row.kvm ? "pcrun: kvm yes\npcrun: accel kvm (asked kvm)\n"
                                 : "pcrun: kvm no\npcrun: accel tcg (asked tcg)\n"),
              std::string::npos)
        << "the accelerator";
    // The way the interrupt went, in one line: none without a card, the
    // irqfd under KVM, qtest under TCG with an input for every card routed.
    std::vector<std::string> way;
    {
        std::istringstream in(r.err);
        for (std::string l; std::getline(in, l);)
            if (l.starts_with("pcrun: interrupt ")) way.push_back(l);
    }
    ASSERT_EQ(way.size(), 1u) << "the interrupt's way";
    if (row.options == std::vector<std::string>{"--card", "none"})
        EXPECT_EQ(way[0], "pcrun: interrupt none (no card)");
    else if (row.kvm)
        EXPECT_EQ(way[0], "pcrun: interrupt irqfd (KVM's resampling irqfd)");
    else
        EXPECT_TRUE(way[0].starts_with("pcrun: interrupt qtest (set_irq_in): card 0 ")) << way[0];
    // Line 11 is the slave 8259A's input 3, whatever QEMU's path to it.
    if (const auto at = way[0].find(" card 0 line 11 at /machine/"); at != std::string::npos) {
        const auto input = way[0].find(" input ", at);
        ASSERT_NE(input, std::string::npos) << way[0];
        EXPECT_EQ(way[0].substr(input + 7, way[0].find(';', input) - input - 7), "3") << way[0];
    }
    EXPECT_EQ(way[0].find(" refused"), std::string::npos) << way[0];
    EXPECT_EQ(way[0].find("stopped answering"), std::string::npos) << way[0];

    // The interrupt test's verdict follows from what the card saw served.
    int exit_status = row.exit_status;
    unsigned tones = row.failing_tests;
    const CardLine *tested = nullptr;
    int tested_card = -1;
    for (std::size_t n = 0; n < p.cards.size(); ++n)
        if (p.cards[n].under_test) {
            EXPECT_EQ(tested, nullptr) << "two cards under test";
            tested = &p.cards[n];
            tested_card = static_cast<int>(n);
        }
    EXPECT_EQ(tested_card, row.tested_card);
    if (row.interrupt_test) {
        ASSERT_NE(tested, nullptr);
        auto at = r.out.find("Count=");
        ASSERT_NE(at, std::string::npos) << "no interrupt count in the report";
        unsigned long counted = std::strtoul(r.out.c_str() + at + 6, nullptr, 10);
        unsigned long served = tested->number("int1-served");
        unsigned long requests = tested->number("int1-requests");
        // A request cleared by the driver's own enable (before the line was
        // opened) is served without a handler counting it.
        unsigned long served_at_enable = tested->number("int1-served-at-enable");
        EXPECT_TRUE(counted == served || counted + served_at_enable == served)
            << "the count " << counted << " is not the interrupts the card had served, " << served << " ("
            << served_at_enable << " at the enable)";
        // A request raised after the line was masked and before the card's
        // interrupt was disabled is the card's, never served; and one raised
        // between the set-up's clear and the enable (two accesses apart, which
        // a loaded host can stretch past a period) is served without being
        // counted as raised while enabled.  Every other request must have
        // been served.  (Timer expiries that merge into a pending request
        // because the PC came late are the host's load, not a fault.)
        EXPECT_LE(served, requests + 1);
        EXPECT_LE(requests, served + 1);
        if (row.card_interrupts) {
            EXPECT_GT(served, 0u) << "the card's interrupt never reached the PC";
        }
        // The verdict is the window's for the interrupts the handler served.
        const unsigned long handled = served - (counted == served ? 0 : served_at_enable);
        bool in_window = handled >= kCountLow && handled <= kCountHigh;
        if (in_window) {
            EXPECT_NE(r.out.find(report::int1_ok(static_cast<int>(handled))),
                      std::string::npos);
            EXPECT_NE(r.out.find(report::interrupt_ok), std::string::npos);
        } else {
            EXPECT_NE(r.out.find(report::int1_error(static_cast<int>(handled))),
                      std::string::npos);
            exit_status = 1;
            ++tones;
        }
    }
    if (row.program == Program::Test) {
        EXPECT_NE(r.out.find(exit_status == 0 ? report::verdict_ok
                                              : report::verdict_error),
                  std::string::npos);
        EXPECT_NE(r.out.find(report::board_count(static_cast<int>(row.cards_found))), std::string::npos);
    }
    EXPECT_EQ(r.exit_status, exit_status);

    ASSERT_EQ(p.tones.size(), tones);
    for (const auto &[start, length] : p.tones) {
        EXPECT_GE(length, kToneMs - kToneClockSlack) << "tone at " << start << " ms";
    }
    if (tones > 0) {
        EXPECT_NEAR(p.tone_hz, kToneHz, kToneHz * 0.02);
    }

    EXPECT_TRUE(p.left_as_found);
    EXPECT_EQ(p.port_violations, 0);
    EXPECT_TRUE(p.overlaps.empty()) << p.overlaps.size() << " cards' blocks on the same ports";
    EXPECT_TRUE(p.program_ms.has_value());
    for (const auto &c : p.cards) {
        EXPECT_EQ(c.number("outside"), 0u);
        // The EEPROM utility reaches a blank board's bridge block (its list
        // reads the serial words there); another maker's board, never.
        const bool blank = c.sub_vendor == 0x10B5 && c.sub_id == 0x9050;
        if (c.foreign && !(row.program == Program::Eeprom && blank)) {
            EXPECT_EQ(c.number("bridge-accesses"), 0u) << "the program reached a foreign board";
        }
        if (c.foreign) {
            EXPECT_EQ(c.number("asic-accesses"), 0u) << "the program reached a foreign board";
        }
    }
}

// A program that never ends (here: the key it waits for never comes) is
// ended at the time limit, with status 3 and no verdict of the PC.
TEST(PcRunLimit, TimeLimitEndsTheRun)
{
    if (!have_qemu()) GTEST_SKIP() << "QEMU (qemu-system-x86_64) is not installed";
    Result r = run({PCRUN, "--time-limit", "3", "--key-after-text", "never printed", TEST7E5C_COM});
    SCOPED_TRACE("stdout:\n" + r.out + "\nstderr:\n" + r.err);
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_NE(r.err.find("pcrun: time limit: the run was ended\n"), std::string::npos);
    EXPECT_EQ(r.err.find("pcrun: exit-status"), std::string::npos);
    EXPECT_EQ(r.err.find("pcrun: pc-left-as-found"), std::string::npos);
}

// pcrun's command line, through the runners' session: no QEMU needed.
struct OptionRow {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out_has, err_has;
};

const std::vector<OptionRow> kOptionRows = {
    {"ShortHelp", {"-h"}, 0, "usage: pcrun [options] PROGRAM.COM", ""},
    {"HelpListsItsOwnOptions", {"--help"}, 0, "--key-after-text T", ""},
    // Every bench option but the four a real PC can follow is refused so.
    {"TraceRefused", {"--trace", "t.vcd", "X.COM"}, 2, "", "--trace is a bench option that a real PC cannot follow"},
    {"BadBreakTime", {"--break-at-ms", "soon", "X.COM"}, 2, "", "pcrun: --break-at-ms: a virtual time in milliseconds, not 'soon'"},
    {"DeviceRefused", {"--device", "id=8086:1229,bar0=0xD000:32", "X.COM"}, 2, "",
     "--device is a bench option that a real PC cannot follow"},
    // A line only of keys the PC's keyboard has, refused before the PC boots.
    {"TypeCtrlCRefused", {"--type", "SN\x03", "X.COM"}, 2, "",
     "pcrun: --type: character 3 is 03h, Ctrl-C: DOS's break, which --break-at-ms types (see --help)\n"},
    {"TypeDeleteRefused", {"--type", "SN\x7f", "X.COM"}, 2, "",
     "pcrun: --type: character 3 is 7Fh, not a key of the PC's keyboard: printable ASCII, or 01h-1Fh as Ctrl "
     "with a key (see --help)\n"},
    {"TypeNotAsciiRefused", {"--type", "SN-\xc3\xa9", "X.COM"}, 2, "", "pcrun: --type: character 4 is C3h, "},
    {"TypeTaken", {"--type", "SN\x1d" "01", "X.COM"}, 4, "", "pcrun: cannot read X.COM\n"},
    {"BadFault", {"--fault", "no-such", "X.COM"}, 2, "", "pcrun: --fault: unknown fault 'no-such'"},
    // The PC's faults are the bench's own PC's: SeaBIOS's PC has QEMU's.
    {"FaultOfThePc", {"--fault", "timer2-dead", "X.COM"}, 2, "",
     "pcrun: --fault timer2-dead is a fault of the bench's own PC, which pcrun cannot follow (the bench runners "
     "serve it)"},
    {"FaultOfTheBios", {"--fault", "bios-config-fail-after=3", "X.COM"}, 2, "",
     "pcrun: --fault bios-config-fail-after is a fault of the bench's own PC, which pcrun cannot follow"},
    {"FaultPowerCut", {"--fault", "eeprom-power-cut=3", "X.COM"}, 2, "",
     "pcrun: --fault eeprom-power-cut is a fault of the bench's own PC, which pcrun cannot follow"},
    // A card's fault is the card server's: taken (the missing program is
    // what ends this run).
    {"FaultOfTheCardTaken", {"--fault", "no-index", "X.COM"}, 4, "", "pcrun: cannot read X.COM\n"},
    {"CardAtTheHostBridge", {"--card", "dev=0", "X.COM"}, 2, "",
     "pcrun: PCI device 0 of bus 0 is the PC's own, the host bridge (cards and devices from 2 up)"},
    {"BadAccel", {"--accel", "hvf", "X.COM"}, 2, "", "--accel: kvm, tcg or auto, not 'hvf'"},
    {"BadTimeLimit", {"--time-limit", "0", "X.COM"}, 2, "", "--time-limit: seconds more than 0 and at most 3600, not '0'"},
    {"EmptyKeyText", {"--key-after-text=", "X.COM"}, 2, "", "--key-after-text needs a text"},
    {"NoProgram", {"--key-early"}, 2, "", "pcrun: no program given"},
    {"UnknownOption", {"--no-such", "X.COM"}, 2, "", "pcrun: unknown option --no-such (see --help)\n"},
};

void PrintTo(const OptionRow &row, std::ostream *os) { *os << row.name; }

class PcRunOptions : public ::testing::TestWithParam<OptionRow> {};

TEST_P(PcRunOptions, Row)
{
    const OptionRow &row = GetParam();
    std::vector<std::string> argv = {PCRUN};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const Result r = run(argv);
    SCOPED_TRACE("stdout:\n" + r.out + "\nstderr:\n" + r.err);
    EXPECT_EQ(r.exit_status, row.status);
    EXPECT_NE(r.out.find(row.out_has), std::string::npos) << row.out_has;
    EXPECT_NE(r.err.find(row.err_has), std::string::npos) << row.err_has;
    if (row.status == 2) {
        // One line that points to --help, not the usage.
        EXPECT_EQ(r.err.find("usage: pcrun"), std::string::npos);
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
        EXPECT_TRUE(r.err.ends_with(" (see --help)\n"));
    }
}

INSTANTIATE_TEST_SUITE_P(Options, PcRunOptions, ::testing::ValuesIn(kOptionRows),
                         [](const auto &info) { return std::string(info.param.name); });

std::string row_name(const ::testing::TestParamInfo<Row> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Rows, PcRun, ::testing::ValuesIn(kRows), row_name);

}  // namespace
