// The Linux backend's machine (platform/linux/linux_machine.h) on a fake
// kernel (linux_fake_kernel.h): a sysfs tree in a temporary directory, and
// VFIO with the bench's card model behind each function's regions.  The
// whole production test and the EEPROM utility run on it as on a station,
// through the host's PCI BIOS over sysfs and the machine's ports,
// interrupts and waits; smaller fixtures drive the machine's interrupt
// delivery, refused ports and the way out directly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/dos_directory.h"
#include "platform/host/machine.h"
#include "platform/linux/exit_safety.h"
#include "platform/linux/linux_machine.h"
#include "scenarios/in_order.h"
#include "scenarios/reference_dump.h"
#include "scenarios/report_lines.h"
#include "unittests/linux_fake_kernel.h"

// Declared outside the unnamed namespace: inside it they would be different functions, local to
// this file, and would not link to the programs.
int test7e5c_main();  // the programs' mains, renamed in the host build
int ee7e5c_main();

namespace {

namespace fs = std::filesystem;

constexpr const char *kVfio = linuxpc::LinuxMachine::kVfioDriver;
// As the PC BIOS returns a key: the scan code 1Ch in the high byte, the character 0Dh in the low
// one.
constexpr std::uint16_t kEnterKey = 0x1C0D;
constexpr unsigned kInterruptLine = 0x3C;

std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &l : lines) text += l + "\n";
    return text;
}

// The BAR values are raw register contents, with bit 0 set for I/O space: E001h is a block at port
// E000h.
bench::CardConfig card_at(std::uint16_t bar1, std::uint16_t bar2, std::uint8_t irq)
{
    bench::CardConfig c;
    c.bar1 = bar1;
    c.bar2 = bar2;
    c.irq = irq;
    return c;
}

// A station: the fake kernel's tree and VFIO with bench cards, and the
// machine over them; the program's console text and the machine's notes
// kept.
struct Station {
    fake::SysfsTree tree;
    fake::Kernel kernel;
    // Declared after the kernel, and so destroyed before it, because its destructor gives the held
    // groups back to the kernel.
    fake::CardVfio vfio{kernel};
    std::string console;
    std::vector<std::string> notes;
    // Last, so that it is destroyed first, while the tree and the VFIO it refers to still exist.
    std::unique_ptr<linuxpc::LinuxMachine> machine;

    bench::Card &add(const std::string &name, const bench::CardConfig &config, const std::string &driver = kVfio,
                     int group = 7, bool fixture = true)
    {
        // The card is made first and its powered-up configuration copied into the tree, so sysfs
        // and the card model agree. Cards added with the default group share group 7, which one
        // CardVfio may open for several functions.
        bench::Card &card = vfio.add_card(name, config, fixture);
        tree.add_function(name, fake::config_bytes(card.config), driver, group);
        return card;
    }

    bool open(std::string &why)
    {
        // The same object serves as VFIO and as the waits, so region accesses and delays move one
        // clock. The callbacks hold this, so a station must stay where it was built.
        machine = std::make_unique<linuxpc::LinuxMachine>(tree.paths(), vfio, vfio,
                                                          [this](const std::string &l) { notes.push_back(l); });
        machine->set_console([this](std::string_view t) { console.append(t); });
        // Every request for a key is answered with Enter at once, so no prompt can stop a run.
        machine->set_key_source([] { return std::optional<std::uint16_t>{kEnterKey}; });
        return machine->open(why);
    }

    int run(int (*program)())
    {
        std::string why;
        if (!open(why)) {
            ADD_FAILURE() << "the machine did not open: " << why;
            return -1;
        }
        const int status = program();
        // finish() comes before any check, since the closing notes and the release of the
        // interrupt belong to it. The machine itself is kept, so that its counts can still be
        // read.
        machine->finish();
        return status;
    }
};

// --- the production test on the station ------------------------------------------------

struct Card {
    std::string name;
    bench::CardConfig config;
    std::string driver = kVfio;
};

struct TestRun {
    const char *name;
    std::vector<Card> cards;
    // What the program returns: in the table 0 for a pass, 1 for a failed test and 2 when no
    // usable card is found.
    int status;
    std::vector<std::string> report;  // in this order
    std::vector<std::string> notes;   // among the machine's notes, in this order
    std::vector<std::string> opened;  // the functions the machine opened
    bool interrupts = false;          // the card's interrupts delivered, each ended by an unmask
};

// googletest finds this by the type's namespace and prints the name; otherwise a failure would
// show the parameter as raw bytes.
void PrintTo(const TestRun &r, std::ostream *os) { *os << r.name; }

// The pin is cleared in the EEPROM image, not in the configuration space, so the card powers up
// without it and take_interrupt() refuses with its reason. The rest of the image is the default
// for the same configuration.
bench::CardConfig no_pin()
{
    bench::CardConfig c;
    const bench::Eeprom93c46::Image image = bench::default_eeprom_image(c);
    c.eeprom.assign(image.begin(), image.end());
    c.eeprom[bench::kEeInterruptPin] = 0;
    return c;
}

const TestRun kTestRuns[] = {
    {"GoodCardPassesEveryTest",
     {{"0000:00:08.0", card_at(0xE001, 0xE401, 11)}},
     0,
     {report::board_count(1), report::base_address(0, "E000"),
      report::irq_channel(0, 11), report::reset_ok,
      report::dio_ok, report::counter_ok,
      report::int1_ok_of() + "20", report::interrupt_ok,
      report::verdict_ok},
     {},
     {"0000:00:08.0"},
     true},
    {"CardOfAnotherDriverIsLeftAloneAndNamed",
     {{"0000:00:08.0", card_at(0xE001, 0xE401, 11), "plx_serial"}, {"0000:00:09.0", card_at(0xE201, 0xE601, 10)}},
     0,
     {report::board_count(1), report::base_address(0, "E200"),
      report::irq_channel(0, 10), report::verdict_ok},
     {"0000:00:08.0 (10B5:9050, subsystem 9999:7E5C) is bound to the driver plx_serial, not vfio-pci: left alone"},
     {"0000:00:09.0"},
     true},
    {"CardBoundToNoDriverIsLeftAlone",
     {{"0000:00:08.0", card_at(0xE001, 0xE401, 11), ""}},
     2,
     {report::board_count(0), report::no_card},
     {"0000:00:08.0 (10B5:9050, subsystem 9999:7E5C) is bound to no driver, not vfio-pci: left alone"},
     {}},
    // The kernel owns the BARs: the driver's rewrite of a BAR1 with bit 7
    // set is refused, and the driver refuses the card with its own reason.
    {"Bar1WithBit7SetIsNotMovedAndTheCardRefused",
     {{"0000:00:08.0", card_at(0xE081, 0xE401, 11)}},
     2,
     {report::not_used_not_moved("00:08.0", "E500")},
     {"0000:00:08.0: configuration write of register 14h (16 bits, E500) refused: the kernel owns configuration "
      "space"},
     {"0000:00:08.0"}},
    // The interrupt line byte: a PC line is shown as it is; none (FFh, or
    // the kernel's number above 15) is shown as the stand-in line 11, and
    // the card's interrupt is delivered to its vector either way.
    {"MasterLineAsTheFirmwareWroteIt",
     {{"0000:00:08.0", card_at(0xE001, 0xE401, 5)}},
     0,
     {report::irq_channel(0, 5), report::int1_ok_of() + "20"},
     {},
     {"0000:00:08.0"},
     true},
    {"LineByteFFhShownAsTheStandInLine",
     {{"0000:00:08.0", card_at(0xE001, 0xE401, 0xFF)}},
     0,
     {report::irq_channel(0, 11), report::int1_ok_of() + "20"},
     {"0000:00:08.0: its interrupt line byte is FFh, no PC line: the program reads line 11, where the card's "
      "interrupt is delivered"},
     {"0000:00:08.0"},
     true},
    {"KernelsOwnNumberShownAsTheStandInLine",
     {{"0000:00:08.0", card_at(0xE001, 0xE401, 19)}},
     0,
     {report::irq_channel(0, 11), report::int1_ok_of() + "20"},
     {"its interrupt line byte is 13h, no PC line"},
     {"0000:00:08.0"},
     true},
    // No interrupt pin: no interrupt for VFIO to give, the byte as it is
    // (0), and the interrupt test fails as on a PC.
    {"NoInterruptPinNoLine",
     {{"0000:00:08.0", no_pin()}},
     1,
     {report::irq_channel(0, 0), report::interrupt_title + "\n",
      report::verdict_error},
     {"0000:00:08.0: no interrupt: it has no interrupt pin (the interrupt test counts nothing)"},
     {"0000:00:08.0"}},
    {"NoCard", {}, 2, {report::board_count(0), report::verdict_error}, {}, {}},
};

class LinuxProductionTest : public ::testing::TestWithParam<TestRun> {};

TEST_P(LinuxProductionTest, RunsOnTheStationAsOnAPc)
{
    const TestRun &run = GetParam();
    Station s;
    for (const Card &c : run.cards) s.add(c.name, c.config, c.driver);
    // Taken before the run: the configuration files must hold the same bytes afterwards, even when
    // the program has tried to write a register.
    std::vector<std::array<std::uint8_t, 256>> before;
    for (const Card &c : run.cards) before.push_back(s.tree.config_of(c.name));

    EXPECT_EQ(s.run(test7e5c_main), run.status) << s.console << joined(s.notes);
    EXPECT_TRUE(in_order(s.console, run.report));
    EXPECT_TRUE(in_order(joined(s.notes), run.notes));
    EXPECT_EQ(s.vfio.opened, run.opened);
    // Nothing reached configuration space.
    for (std::size_t i = 0; i < run.cards.size(); ++i)
        EXPECT_EQ(s.tree.config_of(run.cards[i].name), before[i]) << run.cards[i].name;

    const linuxpc::LinuxMachine::Counts &counts = s.machine->counts();
    // Checked in both directions: a run that expects no interrupts must have had none delivered.
    EXPECT_EQ(counts.delivered > 0, run.interrupts);
    EXPECT_EQ(counts.unmasks, counts.delivered);
    EXPECT_EQ(counts.refused_accesses, 0u) << joined(s.notes);
    // A function the machine did not open has no interrupt record worth checking, so the loop goes
    // by the opened names.
    for (const std::string &name : run.opened) {
        // Every signal VFIO gave was delivered and unmasked, but the one
        // pending as the program disabled the card's interrupt; the
        // interrupt is back with the kernel at the end.
        const fake::CardVfio::Irq &irq = s.vfio.irq(name);
        if (run.interrupts) {
            // The machine's total can be compared with a single card's count because no run in the
            // table opens more than one function.
            EXPECT_EQ(irq.unmasks, counts.unmasks);
            // The difference is unsigned, so an unmask without a signal would wrap to a huge
            // number and fail here as well.
            EXPECT_LE(irq.signals - irq.unmasks, 1u);
        } else {
            EXPECT_EQ(irq.unmasks, 0u);
        }
        EXPECT_FALSE(irq.taken);
        EXPECT_FALSE(s.vfio.card(name).interrupt_asserted());
    }
}

// The names become part of the test names, so each must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Station, LinuxProductionTest, ::testing::ValuesIn(kTestRuns),
                         [](const ::testing::TestParamInfo<TestRun> &info) { return std::string(info.param.name); });

// A report that standard output could not take (redirected to a full disk)
// is no pass, and no success of the utility; a failure stays a failure.
TEST(LinuxConsole, AReportLostToAFullDiskIsNoSuccess)
{
    struct Row {
        const char *name;
        bench::CardConfig card;
        int (*program)();
        std::string request;
        int status;
    };
    const Row rows[] = {{"a passing test", card_at(0xE001, 0xE401, 11), test7e5c_main, "", 2},
                        {"a failing test", no_pin(), test7e5c_main, "", 1},
                        {"a dump", card_at(0xE001, 0xE401, 11), ee7e5c_main, "dump", 2}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::FILE *full = std::fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        Station s;
        s.add("0000:00:08.0", row.card);
        std::string why;
        ASSERT_TRUE(s.open(why)) << why;
        s.machine->set_console(nullptr);
        s.machine->set_console_stream(full);
        host::set_program_arguments(row.request);
        EXPECT_EQ(row.program(), row.status);
        s.machine->finish();
        host::set_program_arguments("");
        std::fclose(full);
    }
}

// A failing test sounds the speaker through the pcspkr input device: the
// tone, then silence.
TEST(LinuxSpeaker, ATestFailureSoundsThroughThePcSpeakerInputDevice)
{
    Station s;
    s.tree.add_speaker(3);
    // The card without an interrupt pin is the simplest way to a failing run, and it is the
    // failure that sounds the tone.
    s.add("0000:00:08.0", no_pin());
    EXPECT_EQ(s.run(test7e5c_main), 1);
    std::ifstream in(s.tree.dev() / "input" / "event3", std::ios::binary);
    // The event node is a plain file in the tree, so the records the machine wrote can be read
    // back whole; a partial record at the end would stop the loop.
    std::vector<input_event> events;
    input_event e{};
    while (in.read(reinterpret_cast<char *>(&e), sizeof e)) events.push_back(e);
    std::vector<int> tones;
    // Other kinds of event in the file are passed over; just the tone values count.
    for (const input_event &ev : events)
        if (ev.type == EV_SND && ev.code == SND_TONE) tones.push_back(ev.value);
    // An assertion and not an expectation, because front() and back() below need a vector that is
    // not empty.
    ASSERT_GE(tones.size(), 2u);
    EXPECT_EQ(tones.front(), 2000);
    EXPECT_EQ(tones.back(), 0);
    // The counterpart of the next test: with the device present no note may speak of the speaker.
    for (const std::string &n : s.notes) EXPECT_EQ(n.find("speaker"), std::string::npos) << n;
}

TEST(LinuxSpeaker, NoSpeakerIsSaidOnce)
{
    Station s;
    s.add("0000:00:08.0", no_pin());
    EXPECT_EQ(s.run(test7e5c_main), 1);
    int said = 0;
    // rfind from position 0 matches only at the start of a note, and each match adds one.
    for (const std::string &n : s.notes) said += n.rfind("the speaker's tone of 2000 Hz is not heard: no \"PC Speaker\"", 0) == 0;
    EXPECT_EQ(said, 1) << joined(s.notes);
}

// --- the EEPROM utility on the station -------------------------------------------------------

struct UtilityStation : Station {
    fake::TempDir files;
    int utility(const std::string &request)
    {
        // Cleared for each request, so a check cannot be met by the output of an earlier one.
        console.clear();
        // The leading blank is how a DOS command tail begins: the text after the program's name
        // includes the space.
        host::set_program_arguments(" " + request);
        host::set_file_directory(files.path());
        // Unlike run(), this neither opens nor finishes the machine: the test opens it once and
        // then makes several requests on it.
        const int status = ee7e5c_main();
        return status;
    }
    std::string file(const std::string &name) const
    {
        // Read in binary so that the carriage returns can be compared. A missing file gives an
        // empty text, which then fails the comparison.
        std::ifstream in(files.path() / name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST(LinuxEepromUtility, ListsDumpsAndSavesACard)
{
    UtilityStation s;
    s.add("0000:00:08.0", card_at(0xE001, 0xE401, 11));
    std::string why;
    ASSERT_TRUE(s.open(why)) << why;

    EXPECT_EQ(s.utility("list"), 0) << s.console;
    EXPECT_TRUE(in_order(s.console, {"00:08.0  10B5:9050  subsystem 9999:7E5C  bridge registers at E000  PCI-7E5C "
                                      "card[0]\n1 board(s).\n"}));
    EXPECT_EQ(s.utility("dump"), 0) << s.console;
    EXPECT_TRUE(in_order(s.console, {"EEPROM of PCI-7E5C card[0], bridge registers at E000:\n", reference::kRows}));
    // The order matters: save writes the file that the compare below reads.
    EXPECT_EQ(s.utility("save CARD.EEP"), 0) << s.console;
    EXPECT_TRUE(in_order(s.file("CARD.EEP"), {reference::rows_crlf()}));
    EXPECT_EQ(s.utility("compare CARD.EEP"), 0) << s.console;
    EXPECT_EQ(s.machine->counts().refused_accesses, 0u) << joined(s.notes);
}

TEST(LinuxEepromUtility, ProgramsABlankBoardWithTheReferenceImage)
{
    UtilityStation s;
    bench::CardConfig blank = card_at(0xE001, 0, 11);
    // All ones is what an erased EEPROM holds, which the utility lists as a blank board.
    blank.eeprom.assign(bench::Eeprom93c46::kWords, 0xFFFF);
    // A reference to the live card model: at the end the EEPROM is read directly, without going
    // through the utility under test.
    bench::Card &card = s.add("0000:00:08.0", blank);
    // The named file must exist, as copy_file throws otherwise.
    fs::copy_file(EE_REFERENCE_FILE, s.files.path() / "PCI7E5C.EEP");
    std::string why;
    ASSERT_TRUE(s.open(why)) << why;

    EXPECT_EQ(s.utility("list"), 0) << s.console;
    EXPECT_TRUE(in_order(s.console, {"00:08.0", "blank board"})) << s.console;
    // The comparison has to fail before the programming; only then does its success afterwards
    // show that the words were written.
    EXPECT_EQ(s.utility("pci=00:08.0 compare PCI7E5C.EEP"), 1) << s.console;
    EXPECT_EQ(s.utility("pci=00:08.0 program PCI7E5C.EEP"), 0) << s.console;
    EXPECT_EQ(s.utility("pci=00:08.0 compare PCI7E5C.EEP"), 0) << s.console;
    const bench::Eeprom93c46::Image reference = bench::default_eeprom_image(bench::CardConfig{});
    // The expected words come from the bench's own default image and not from the file, so this
    // also ties the two together.
    for (unsigned w = 0; w < bench::Eeprom93c46::kWords; ++w) EXPECT_EQ(card.eeprom.word(w), reference[w]) << w;
    EXPECT_EQ(s.machine->counts().refused_accesses, 0u) << joined(s.notes);
}

// --- the EEPROM's way out ---------------------------------------------------------------------

// The 93C46 behind a card's bridge, driven through CNTRL's top byte (53h)
// as the utility drives it.
constexpr std::uint16_t kEepromLines = 0xE053;
constexpr std::uint8_t kSk = 0x01, kCs = 0x02, kDi = 0x04;

void clock_bits(linuxpc::LinuxMachine &m, unsigned bits, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        const std::uint8_t di = (bits >> i) & 1 ? kDi : 0;
        m.out8(kEepromLines, static_cast<std::uint8_t>(kCs | di));
        m.out8(kEepromLines, static_cast<std::uint8_t>(kCs | di | kSk));
        m.out8(kEepromLines, static_cast<std::uint8_t>(kCs | di));
    }
}

void command(linuxpc::LinuxMachine &m, unsigned bits, int count, bool leave_selected)
{
    m.out8(kEepromLines, 0);
    m.out8(kEepromLines, kCs);
    clock_bits(m, bits, count);
    if (!leave_selected) m.out8(kEepromLines, 0);
}

constexpr unsigned kEwen = 0b1'00'110000;
constexpr unsigned kWriteWord5 = 0b1'01'000101;

struct EepromWayOut {
    const char *name;
    void (*stop_at)(linuxpc::LinuxMachine &);  // where the utility stops
    std::uint16_t word5;                      // word 5 after the way out
};

void PrintTo(const EepromWayOut &w, std::ostream *os) { *os << w.name; }

const EepromWayOut kEepromWaysOut[] = {
    {"EnabledWithChipSelectHigh", [](linuxpc::LinuxMachine &m) { command(m, kEwen, 9, true); }, 0xFFFF},
    {"EnabledAndIdle", [](linuxpc::LinuxMachine &m) { command(m, kEwen, 9, false); }, 0xFFFF},
    {"HalfAWordClockedIn",
     [](linuxpc::LinuxMachine &m) {
         command(m, kEwen, 9, false);
         command(m, kWriteWord5 << 8 | 0x12, 17, true);
     },
     0xFFFF},
    // A whole write, chip select still high: dropping it starts the cycle,
    // and EWDS must wait for its end (the chip takes no command meanwhile).
    {"AWholeWordClockedIn",
     [](linuxpc::LinuxMachine &m) {
         command(m, kEwen, 9, false);
         command(m, kWriteWord5 << 16 | 0x1234, 25, true);
     },
     0x1234},
    {"AWordProgramming",
     [](linuxpc::LinuxMachine &m) {
         command(m, kEwen, 9, false);
         command(m, kWriteWord5 << 16 | 0x5678, 25, false);
     },
     0x5678},
};

class LinuxEepromWayOut : public ::testing::TestWithParam<EepromWayOut> {};

// The way out (here the run's end; the signals take the same one) leaves
// the chip write-disabled with its chip select low, wherever the utility
// stopped: a reset of the card would not disable it.
TEST_P(LinuxEepromWayOut, EndsTheChipWithEwdsAndChipSelectLow)
{
    const EepromWayOut &w = GetParam();
    Station s;
    bench::CardConfig blank = card_at(0xE001, 0xE401, 11);
    blank.eeprom.assign(bench::Eeprom93c46::kWords, 0xFFFF);
    bench::Card &card = s.add("0000:00:08.0", blank);
    std::string why;
    ASSERT_TRUE(s.open(why)) << why;
    w.stop_at(*s.machine);
    ASSERT_TRUE(card.eeprom.write_enabled());
    s.machine->finish();
    EXPECT_FALSE(card.eeprom.write_enabled());
    EXPECT_EQ(card.bridge.read_byte(bench::Plx9050::kCntrlTop) & bench::Plx9050::kTopSelect, 0);
    EXPECT_EQ(card.eeprom.word(5), w.word5);
}

INSTANTIATE_TEST_SUITE_P(Machine, LinuxEepromWayOut, ::testing::ValuesIn(kEepromWaysOut),
                         [](const ::testing::TestParamInfo<EepromWayOut> &info) { return std::string(info.param.name); });

// The production test on a station whose PLX 9050 boards are all on
// vfio-pci (vfio-bind --all-plx): another maker's board on the bridge's
// identifiers keeps its interrupt control byte, through the run and its end.
TEST(LinuxProductionTestBesideAForeignBoard, TouchesOnlyTheCard)
{
    Station s;
    s.add("0000:00:08.0", card_at(0xE001, 0xE401, 11));
    bench::CardConfig foreign = card_at(0xE101, 0xE501, 11);
    const bench::Eeprom93c46::Image image = bench::default_eeprom_image(foreign);
    foreign.eeprom.assign(image.begin(), image.end());
    foreign.eeprom[bench::kEeSubsystemVendor] = 0x1234;
    constexpr int kIntcsrWord = 0x2F;  // the low half of LCR 4Ch
    foreign.eeprom[kIntcsrWord] = 0x005B;  // both inputs and the PCI interrupt enabled
    bench::Card &board = s.add("0000:00:09.0", foreign, kVfio, 7, false);
    ASSERT_EQ(board.bridge.read_byte(bench::Plx9050::kIntcsr), 0x5B);
    s.run(test7e5c_main);
    EXPECT_TRUE(in_order(s.console, {report::board_count(1)})) << s.console;
    EXPECT_EQ(board.bridge.read_byte(bench::Plx9050::kIntcsr), 0x5B);
}

// --- a second run on the same card ------------------------------------------------------------

TEST(LinuxVfio, ASecondRunOnTheSameCardIsRefusedAndTouchesNothing)
{
    Station first;
    first.add("0000:00:08.0", card_at(0xE001, 0xE401, 11));
    std::string why;
    ASSERT_TRUE(first.open(why)) << why;

    // The second run: its own VFIO on the same kernel, which holds the
    // group for the first.
    fake::CardVfio second_vfio(first.kernel);
    // The second VFIO has its own card and clock. The kernel's set of held groups is all it shares
    // with the first, so the refusal can come from there alone.
    second_vfio.add_card("0000:00:08.0", card_at(0xE001, 0xE401, 11), true);
    std::vector<std::string> notes;
    {
        // The inner block ends the second machine's life before the last checks: neither its
        // failed open nor its destruction may displace the first as the current machine.
        linuxpc::LinuxMachine second(first.tree.paths(), second_vfio, second_vfio,
                                     [&](const std::string &l) { notes.push_back(l); });
        EXPECT_FALSE(second.open(why));
        EXPECT_EQ(host::current_machine(), first.machine.get());
    }
    EXPECT_EQ(why, "0000:00:08.0: its VFIO group /dev/vfio/7 is busy: another program holds the card (a second "
                   "test7e5c or ee7e5c on it?)");
    // open() records a name only once it has the group, so an empty list shows that no device was
    // handed out.
    EXPECT_TRUE(second_vfio.opened.empty());
    EXPECT_EQ(host::current_machine(), first.machine.get());
}

// --- the machine itself, on one function whose regions are a file -----------------------------

constexpr std::uint16_t kLcr = 0xE000, kAsic = 0xE400;
// Port E04Ch, which FileVfio keeps at byte 4096 + 4Ch = 4172 of the region file.
constexpr std::uint16_t kIntcsrPort = kLcr + 0x4C;
constexpr std::uint8_t kEnables = 0x49;  // INT1, INT2 and the PCI interrupt enabled

std::array<std::uint8_t, 256> plx_config(std::uint8_t line)
{
    std::array<std::uint8_t, 256> c{};
    // Configuration space is little-endian: 10B5h is stored as B5h, then 10h.
    auto set16 = [&](unsigned at, unsigned v) {
        c[at] = static_cast<std::uint8_t>(v);
        c[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    set16(0x00, 0x10B5);
    set16(0x02, 0x9050);
    // The two halves make FEBFF000h; bit 0 is clear, which marks a memory BAR. BAR1 and BAR2 below
    // have it set, for I/O space.
    set16(0x10, 0xF000);  // BAR0: 32-bit memory
    set16(0x12, 0xFEBF);
    set16(0x14, kLcr | 1);
    set16(0x18, kAsic | 1);
    set16(0x2C, 0x9999);
    set16(0x2E, 0x7E5C);
    c[kInterruptLine] = line;
    // Pin 1 is INTA; 0 would mean that the function has no interrupt.
    c[0x3D] = 1;
    return c;
}

struct FileStation {
    fake::SysfsTree tree;
    fake::TempDir dir;
    fs::path regions = dir.path() / "regions";
    fake::FileVfio vfio{regions};
    fake::ManualWaits waits;
    std::vector<std::string> notes;
    std::unique_ptr<linuxpc::LinuxMachine> machine;

    explicit FileStation(std::uint8_t line = 11, bool release_requests = false)
    {
        vfio.offer_release_requests = release_requests;
        std::ofstream(regions, std::ios::binary) << std::string(fake::FileVfio::kReleaseMark + 1, '\0');
        tree.add_function("0000:00:08.0", plx_config(line), kVfio, 3);
        machine = std::make_unique<linuxpc::LinuxMachine>(tree.paths(), vfio, waits,
                                                          [this](const std::string &l) { notes.push_back(l); });
        std::string why;
        if (!machine->open(why)) ADD_FAILURE() << why;
    }
    std::uint8_t region_byte(std::uint64_t at) const
    {
        std::ifstream in(regions, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(at));
        return static_cast<std::uint8_t>(in.get());
    }
    std::uint8_t intcsr() const { return region_byte(fake::FileVfio::kRegionStride + 0x4C); }
    bool released() const { return region_byte(fake::FileVfio::kReleaseMark) == fake::FileVfio::kReleased; }
    void request()
    {
        const std::uint64_t one = 1;
        ASSERT_EQ(::write(vfio.eventfd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }
};

TEST(LinuxPorts, ACardsBlocksAreItsRegionsAtTheBarsBase)
{
    FileStation s;
    // The low byte goes to the lower address, so 34h is expected at 10h and 12h at 11h.
    s.machine->out16(kAsic + 0x10, 0x1234);
    EXPECT_EQ(s.region_byte(2 * fake::FileVfio::kRegionStride + 0x10), 0x34);
    EXPECT_EQ(s.region_byte(2 * fake::FileVfio::kRegionStride + 0x11), 0x12);
    s.machine->out32(kLcr + 0x50, 0xA1B2C3D4);
    EXPECT_EQ(s.machine->in32(kLcr + 0x50), 0xA1B2C3D4u);
    // The highest byte of the value written at 50h: little-endian order puts A1h at 53h.
    EXPECT_EQ(s.machine->in8(kLcr + 0x53), 0xA1);
    EXPECT_EQ(s.machine->counts().refused_accesses, 0u);
}

struct RefusedPort {
    const char *name;
    std::uint16_t port;
    unsigned bytes;
};

void PrintTo(const RefusedPort &r, std::ostream *os) { *os << r.name; }

// The edges follow from the block sizes of 128 and 256 bytes: E080h is the first port past the
// bridge, and four bytes from E07Eh reach E081h, so an access that only begins inside is refused
// too. Port 20h belongs to the interrupt controller, but it is served by bytes and not by words.
const RefusedPort kRefusedPorts[] = {
    {"PostCode", 0x80, 1},
    {"SpeakerGate", 0x61, 1},
    {"TimerCommand", 0x43, 1},
    {"PicWordWide", 0x20, 2},
    {"PastTheBridgeBlock", kLcr + 0x80, 1},
    {"StraddlingTheBlocksEnd", kLcr + 0x7E, 4},
    {"PastTheAsicBlock", kAsic + 0x100, 2},
    {"BelowTheBlocks", kLcr - 1, 1},
};

class LinuxRefusedPort : public ::testing::TestWithParam<RefusedPort> {};

TEST_P(LinuxRefusedPort, ReadsAllOnesDropsWritesAndIsNamedOnceWithItsCount)
{
    const RefusedPort &r = GetParam();
    FileStation s;
    const std::vector<char> before = [&] {
        std::ifstream in(s.regions, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    }();
    // One byte gives (1 << 8) - 1 = FFh, two give FFFFh. Four bytes are set apart because a shift
    // of a 32-bit value by 32 is undefined.
    const std::uint32_t ones = r.bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * r.bytes)) - 1;
    // The port writes return nothing; the comma supplies a 0 so that reads and writes share one
    // return type.
    auto access = [&](bool write) -> std::uint32_t {
        if (r.bytes == 1) return write ? (s.machine->out8(r.port, 0xA5), 0u) : s.machine->in8(r.port);
        if (r.bytes == 2) return write ? (s.machine->out16(r.port, 0xA5A5), 0u) : s.machine->in16(r.port);
        return write ? (s.machine->out32(r.port, 0xA5A5A5A5), 0u) : s.machine->in32(r.port);
    };
    EXPECT_EQ(access(false), ones);
    EXPECT_EQ(s.notes.size(), 1u);  // named at its first access
    // With the reads before and after it this makes three accesses, the count the closing note
    // must give.
    access(true);
    EXPECT_EQ(access(false), ones);
    char name[8];
    std::snprintf(name, sizeof name, "%04X", r.port);
    ASSERT_EQ(s.notes.size(), 1u) << joined(s.notes);  // and only then
    EXPECT_EQ(s.notes[0], std::string("port ") + name +
                              "h is not this machine's (no card's block, no interrupt controller): refused, reads "
                              "all ones, writes dropped");
    // The count is known only at the end of the run, so its note comes from finish().
    s.machine->finish();
    ASSERT_EQ(s.notes.size(), 2u);
    EXPECT_EQ(s.notes[1], std::string("port ") + name + "h: 3 accesses refused");
    // Nothing reached the card.
    std::ifstream in(s.regions, std::ios::binary);
    const std::vector<char> after(std::istreambuf_iterator<char>(in), {});
    std::vector<char> expected = before;
    // finish() gives the interrupt back, which FileVfio records in this byte. It is the one
    // difference allowed in the whole file.
    expected[fake::FileVfio::kReleaseMark] = static_cast<char>(fake::FileVfio::kReleased);
    EXPECT_EQ(after, expected);
}

INSTANTIATE_TEST_SUITE_P(Machine, LinuxRefusedPort, ::testing::ValuesIn(kRefusedPorts),
                         [](const ::testing::TestParamInfo<RefusedPort> &info) { return std::string(info.param.name); });

// The interrupt: delivered at the next port access or wait when it can be,
// the end of interrupt unmasks it at VFIO.
int handled = 0;
// Cleared by a test that wants the interrupt left in service after the handler returns.
bool handler_ends_interrupt = true;
INTERRUPT_HANDLER(slave_line_handler)
{
    ++handled;
    host::Machine &m = *host::current_machine();
    if (!handler_ends_interrupt) return;
    m.out8(0xA0, 0x20);
    m.out8(0x20, 0x20);
}

struct Delivery {
    const char *name;
    std::uint8_t master_mask, slave_mask;
    bool interrupt_flag;
    bool vector_set;
    bool delivered;
};

void PrintTo(const Delivery &d, std::ostream *os) { *os << d.name; }

const Delivery kDeliveries[] = {
    {"LineOpen", 0xB8, 0xF7, true, true, true},
    {"LineMaskedAtTheSlave", 0xB8, 0xFF, true, true, false},
    {"CascadeMaskedAtTheMaster", 0xBC, 0xF7, true, true, false},
    {"InterruptFlagCleared", 0xB8, 0xF7, false, true, false},
    {"VectorNeverSet", 0xB8, 0xF7, true, false, false},
};

class LinuxInterrupt : public ::testing::TestWithParam<Delivery> {
protected:
    void SetUp() override
    {
        // The handler takes no arguments and reports through globals, which must not carry over
        // from one case to the next.
        handled = 0;
        handler_ends_interrupt = true;
    }
};

TEST_P(LinuxInterrupt, DeliveredAtTheNextPortAccessWhenTheLineIsOpenAndUnmaskedAtItsEnd)
{
    const Delivery &d = GetParam();
    FileStation s;  // line 11: vector 73h
    linuxpc::LinuxMachine &m = *s.machine;
    if (d.vector_set) m.set_vector(0x73, INTERRUPT_VECTOR(slave_line_handler));
    m.out8(0x21, d.master_mask);
    m.out8(0xA1, d.slave_mask);
    m.set_interrupt_flag(d.interrupt_flag);
    // Sent after the masks, the flag and the vector are set, so the next port access is the first
    // that could deliver it.
    s.request();
    EXPECT_EQ(handled, 0);  // not before the program's next access
    // This read does two things: it gives the zero of the empty region file, and it is the access
    // at which the request is delivered.
    EXPECT_EQ(m.in8(kAsic + 0x0C), 0);
    EXPECT_EQ(handled, d.delivered ? 1 : 0);
    EXPECT_EQ(m.counts().delivered, d.delivered ? 1u : 0u);
    EXPECT_EQ(s.vfio.unmasks, d.delivered ? 1u : 0u);
    EXPECT_EQ(m.counts().unmasks, s.vfio.unmasks);
    // The machine may mask at VFIO, but the program must read back the masks it wrote.
    EXPECT_EQ(m.in8(0x21), d.master_mask);
    EXPECT_EQ(m.in8(0xA1), d.slave_mask);
}

INSTANTIATE_TEST_SUITE_P(Machine, LinuxInterrupt, ::testing::ValuesIn(kDeliveries),
                         [](const ::testing::TestParamInfo<Delivery> &info) { return std::string(info.param.name); });

TEST(LinuxInterruptService, TheNextRequestWaitsForTheEndOfInterruptOfBothControllers)
{
    handled = 0;
    // The handler will count and return without ending the interrupt, so the line stays in
    // service.
    handler_ends_interrupt = false;
    FileStation s;
    linuxpc::LinuxMachine &m = *s.machine;
    m.set_vector(0x73, INTERRUPT_VECTOR(slave_line_handler));
    m.out8(0x21, 0xB8);
    m.out8(0xA1, 0xF7);
    s.request();
    m.in8(kAsic);
    EXPECT_EQ(handled, 1);
    s.request();
    // Neither an access nor a delay may deliver the second request now; it stays in the eventfd.
    m.in8(kAsic);
    m.delay_ms(5);
    EXPECT_EQ(handled, 1);  // still in service: no end of interrupt yet
    EXPECT_EQ(s.vfio.unmasks, 0u);
    m.out8(0xA0, 0x20);
    EXPECT_EQ(s.vfio.unmasks, 0u);  // the master's end is still to come
    // Must come before the write below: the second request is handled inside that write, and its
    // handler has to end the interrupt itself.
    handler_ends_interrupt = true;
    m.out8(0x20, 0x20);     // unmasks the first; the second is delivered at that access, and ended
    EXPECT_EQ(handled, 2);
    EXPECT_EQ(s.vfio.unmasks, 2u);
}

TEST(LinuxInterruptService, AWaitDeliversTheRequestsThatComeWhileItWaitsAndEndsAtItsDeadline)
{
    handled = 0;
    handler_ends_interrupt = true;
    FileStation s;
    linuxpc::LinuxMachine &m = *s.machine;
    m.set_vector(0x73, INTERRUPT_VECTOR(slave_line_handler));
    m.out8(0x21, 0xB8);
    m.out8(0xA1, 0xF7);
    // A start other than 0, so that a delay mistaken for an absolute time would show.
    s.waits.now = 1000;
    // ManualWaits must write the same eventfd that the machine watches, or its requests would
    // reach nobody.
    s.waits.eventfd = s.vfio.eventfd;
    // At 2, 5 and 9 ms from the start: a delay of 7 ms covers the first two and leaves the third.
    // Each of the two ends the inner wait early, so the machine has to wait again for the rest.
    s.waits.requests_at = {1000 + 2'000'000, 1000 + 5'000'000, 1000 + 9'000'000};
    m.delay_ms(7);
    EXPECT_EQ(handled, 2);  // the two that came while it waited
    EXPECT_EQ(s.waits.now, 1000 + 7'000'000u);  // the whole wait, not less
    EXPECT_EQ(s.vfio.unmasks, 2u);
}

TEST(LinuxInterruptService, TheKernelsClockNeverEndsAWaitEarly)
{
    // The real clock and not a manual one. With no descriptors to watch, only the deadline can end
    // this wait, and it may be late but not early.
    linuxpc::MonotonicWaits waits;
    const std::uint64_t start = waits.now_ns();
    waits.wait(start + 2'000'000, {});
    EXPECT_GE(waits.now_ns(), start + 2'000'000);
}

// The kernel holds a sleep back by the thread's timer slack (50 us unless
// set) to merge it with other timers: the machine's clock takes the least.
// In a thread of its own, so that the rest of the tests keep theirs.
TEST(LinuxInterruptService, TheKernelsClockWaitsWithoutTimerSlack)
{
    long before = -1, after = -1;
    std::thread([&] {
        before = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        linuxpc::MonotonicWaits waits;
        after = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    }).join();
    EXPECT_GT(before, 1);
    EXPECT_EQ(after, 1);
}

// A watched wait polls in slices: each at most 10 ms, together exactly the
// wait, and the one that reaches the deadline at most 1 ms long (the
// kernel's slack on a poll is a thousandth of its timeout).
TEST(LinuxInterruptService, AWatchedWaitsSlicesEndOnItsDeadlineWithAShortLastOne)
{
    constexpr std::uint64_t kMs = 1'000'000;
    for (const std::uint64_t wait : {kMs / 2, kMs, kMs + 1, 3 * kMs / 2, 5 * kMs, 10 * kMs, 11 * kMs, 1000 * kMs}) {
        SCOPED_TRACE(wait);
        std::uint64_t left = wait, last = 0;
        int slices = 0;
        while (left > 0 && slices < 1000) {
            last = linuxpc::MonotonicWaits::poll_slice_ns(left);
            ASSERT_GT(last, 0u);
            ASSERT_LE(last, std::min<std::uint64_t>(left, 10 * kMs));
            left -= last;
            ++slices;
        }
        EXPECT_EQ(left, 0u);
        EXPECT_LE(last, kMs);
    }
}

// --- the way out -----------------------------------------------------------------------------

TEST(LinuxWayOut, TheEndOfTheRunTurnsTheCardsInterruptOffAtTheBridgeAndGivesItBack)
{
    FileStation s;
    s.machine->out8(kIntcsrPort, kEnables);
    // Makes sure the enables reached the bridge's region; otherwise finding them clear afterwards
    // would prove nothing.
    ASSERT_EQ(s.intcsr(), kEnables);
    s.machine->finish();
    EXPECT_EQ(s.intcsr() & kEnables, 0);
    EXPECT_TRUE(s.released());
}

struct WayOut {
    const char *name;
    void (*leave)(FileStation &);
    // 0 means that the child is expected to exit by itself, and then status is compared instead.
    int signal;  // the child ends by this signal, or
    int status;  // with this exit status
};

void PrintTo(const WayOut &w, std::ostream *os) { *os << w.name; }

const WayOut kWaysOut[] = {
    {"Sigterm", [](FileStation &) { ::kill(::getpid(), SIGTERM); }, SIGTERM, 0},
    {"Sigint", [](FileStation &) { ::kill(::getpid(), SIGINT); }, SIGINT, 0},
    {"Sighup", [](FileStation &) { ::kill(::getpid(), SIGHUP); }, SIGHUP, 0},
    {"Sigquit", [](FileStation &) { ::kill(::getpid(), SIGQUIT); }, SIGQUIT, 0},
    {"Sigusr1", [](FileStation &) { ::kill(::getpid(), SIGUSR1); }, SIGUSR1, 0},
    {"Sigusr2", [](FileStation &) { ::kill(::getpid(), SIGUSR2); }, SIGUSR2, 0},
    {"Sigalrm", [](FileStation &) { ::kill(::getpid(), SIGALRM); }, SIGALRM, 0},
    {"Sigxcpu", [](FileStation &) { ::kill(::getpid(), SIGXCPU); }, SIGXCPU, 0},
    {"Sigrtmin", [](FileStation &) { ::kill(::getpid(), SIGRTMIN); }, SIGRTMIN, 0},
    {"Sigrtmax", [](FileStation &) { ::kill(::getpid(), SIGRTMAX); }, SIGRTMAX, 0},
    // Standard output into a pipe whose reader is gone (test7e5c | head -2).
    {"SigpipeOfAClosedPipe",
     [](FileStation &) {
         int fds[2];
         if (::pipe(fds) != 0) ::_exit(98);
         ::close(fds[0]);
         if (::write(fds[1], "x", 1) != 1) ::_exit(97);
     },
     SIGPIPE, 0},
    {"Abort", [](FileStation &) { std::abort(); }, SIGABRT, 0},
    {"ExitFromAnywhere", [](FileStation &) { std::exit(1); }, 0, 1},
    {"FaultOfTheBackend",
     [](FileStation &s) {
         s.vfio.fail_asic_accesses = true;
         s.machine->in8(kAsic);
     },
     0, 4},
};

class LinuxWayOutOfAChild : public ::testing::TestWithParam<WayOut> {};

TEST_P(LinuxWayOutOfAChild, TurnsTheCardsInterruptOffAtTheBridgeAndGivesItBack)
{
    const WayOut &w = GetParam();
    // Built before the fork: the child inherits the open machine, and both processes see the same
    // region file. The parent does not finish its own machine before the checks, so what they find
    // there is the child's work.
    auto station = std::make_unique<FileStation>();
    station->machine->out8(kIntcsrPort, kEnables);
    ASSERT_EQ(station->intcsr(), kEnables);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Installed in the child alone, so the handling of signals in the test process stays as it
        // was.
        linuxpc::exit_safety::install();
        w.leave(*station);
        ::_exit(99);  // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (w.signal != 0) {
        // Asserted first, because WTERMSIG has a meaning only for a child that a signal ended.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), w.signal);
    } else {
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), w.status);
    }
    EXPECT_EQ(station->intcsr() & kEnables, 0);
    EXPECT_TRUE(station->released());
}

INSTANTIATE_TEST_SUITE_P(Machine, LinuxWayOutOfAChild, ::testing::ValuesIn(kWaysOut),
                         [](const ::testing::TestParamInfo<WayOut> &info) { return std::string(info.param.name); });

// A board the program never reached (another maker's board on the card's
// identifiers, passed over by the search) keeps its registers on every way
// out; its interrupt, which the machine took, is given back.
TEST(LinuxWayOut, ABoardTheProgramNeverReachedKeepsItsRegisters)
{
    for (const bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "SIGTERM" : "the end of the run");
        auto station = std::make_unique<FileStation>();
        {
            std::fstream f(station->regions, std::ios::binary | std::ios::in | std::ios::out);
            f.seekp(static_cast<std::streamoff>(fake::FileVfio::kRegionStride + 0x4C));
            f.put(static_cast<char>(kEnables));
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            linuxpc::exit_safety::install();
            if (by_signal) ::kill(::getpid(), SIGTERM);
            station->machine->finish();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(by_signal ? WIFSIGNALED(status) : WIFEXITED(status), true) << status;
        EXPECT_EQ(station->intcsr(), kEnables);
        EXPECT_TRUE(station->released());
    }
}

// Every signal that can be caught and whose default ends the process is
// one of the way out's; none that is caught for another reason (or cannot
// be) is.
TEST(LinuxWayOut, TakesEverySignalWhoseDefaultEndsTheProcess)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                    SIGXFSZ, SIGSYS, SIGTRAP, SIGIO, SIGPWR, SIGSTKFLT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        EXPECT_TRUE(linuxpc::exit_safety::handles(sig)) << strsignal(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) EXPECT_TRUE(linuxpc::exit_safety::handles(sig)) << sig;
    for (int sig : {SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGURG, SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU})
        EXPECT_FALSE(linuxpc::exit_safety::handles(sig)) << strsignal(sig);
}

// The kernel asks for the card back (vfio-bind unbind while the run holds
// it): the run stops as at SIGTERM, the card safe and its interrupt given
// back, so that the process's end lets the unbind go on.  A run that does
// not answer would hang here until the alarm.
TEST(LinuxWayOut, TheKernelsRequestForTheCardStopsTheRunAsSigtermDoes)
{
    fake::TempDir shared;
    const fs::path regions_copy = shared.path() / "regions", tree_copy = shared.path() / "tree";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(10);
        static FileStation *station = new FileStation(11, true);
        fs::create_symlink(station->regions, regions_copy);
        fs::create_symlink(station->tree.sysfs().parent_path(), tree_copy);
        linuxpc::exit_safety::install();
        station->machine->out8(kIntcsrPort, kEnables);
        const std::uint64_t one = 1;
        if (::write(station->vfio.request_eventfd, &one, sizeof one) != sizeof one) ::_exit(98);
        for (;;) ::pause();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), SIGTERM) << strsignal(WTERMSIG(status));
    std::ifstream in(regions_copy, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), fake::FileVfio::kReleaseMark);
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[fake::FileVfio::kRegionStride + 0x4C]) & kEnables, 0);
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[fake::FileVfio::kReleaseMark]), fake::FileVfio::kReleased);
    // The child's own directories, which its end by a signal left.
    fs::remove_all(fs::canonical(regions_copy).parent_path());
    fs::remove_all(fs::canonical(tree_copy));
}

// SIGINT is DOS's break for the EEPROM utility once it has its break
// handler in place: served at the next console output, the run goes on.
int breaks_seen = 0;
INTERRUPT_HANDLER(break_handler) { ++breaks_seen; }

TEST(LinuxBreak, SigintIsDosBreakWhileTheProgramHoldsItsBreakHandler)
{
    // The pipe tells the parent that the first SIGINT was survived. The child's end by SIGINT
    // cannot show it, since a child killed by the first one would look the same.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        // Set from a signal handler and read by the machine, hence volatile and of the type that
        // can be written in one step.
        static volatile std::sig_atomic_t breaks = 0;
        FileStation s;
        // The machine and the exit guard are given the same flag: the guard notes the break there
        // and the machine serves it later.
        s.machine->serve_breaks_from(&breaks);
        linuxpc::exit_safety::install(&breaks, s.machine->program_has_break_handler());
        s.machine->set_console([](std::string_view) {});
        // Vector 23h is DOS's Ctrl-Break vector. While it is set, SIGINT is a break; once it is
        // cleared below, SIGINT ends the run.
        s.machine->set_vector(0x23, INTERRUPT_VECTOR(break_handler));
        ::kill(::getpid(), SIGINT);
        // Each failed step has its own exit status, 10 to 14, which the parent prints if the child
        // exits instead of dying by the signal.
        if (breaks_seen != 0) ::_exit(10);  // not before DOS looks for it
        s.machine->console_write("x");
        if (breaks_seen != 1) ::_exit(11);
        // A break is used up when it is served, so a further look must not call the handler again.
        s.machine->check_break();
        if (breaks_seen != 1) ::_exit(12);  // once
        if (::write(pipe_fds[1], "served", 6) != 6) ::_exit(14);
        s.machine->set_vector(0x23, nullptr);
        ::kill(::getpid(), SIGINT);  // no handler: the run ends
        ::_exit(13);
    }
    ::close(pipe_fds[1]);
    // Zeroed and longer than the six bytes expected, so the text is terminated. The parent has
    // closed its own write end, so a child that dies silently ends the read with 0 instead of
    // blocking it.
    char said[8] = {};
    EXPECT_EQ(::read(pipe_fds[0], said, sizeof said), 6);
    ::close(pipe_fds[0]);
    EXPECT_STREQ(said, "served");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), SIGINT);
}

// --- a device given to the machine by its name -------------------------------------------

// QEMU's edu device as a test's own device: 1234:11E8, BAR0 memory only,
// pin A on the given line.
std::array<std::uint8_t, 256> edu_config(std::uint8_t line)
{
    std::array<std::uint8_t, 256> c{};
    // Vendor and device ids, low byte first: 34h, 12h is 1234h and E8h, 11h is 11E8h.
    c[0x00] = 0x34, c[0x01] = 0x12, c[0x02] = 0xE8, c[0x03] = 0x11;
    c[0x12] = 0xB0, c[0x13] = 0xFE;  // BAR0: 32-bit memory at FEB00000h
    c[kInterruptLine] = line;
    c[0x3D] = 1;
    return c;
}

constexpr const char *kEdu = "0000:00:1f.0";

struct GivenDeviceStation {
    fake::SysfsTree tree;
    fake::TempDir dir;
    fs::path regions = dir.path() / "regions";
    fake::FileVfio vfio{regions};
    fake::ManualWaits waits;
    std::vector<std::string> notes;
    std::unique_ptr<linuxpc::LinuxMachine> machine;

    // The machine is made and told of the device, but not opened: the tests open it themselves,
    // one of them expecting a refusal.
    explicit GivenDeviceStation(const std::string &driver)
    {
        // Its BAR0's byte 4Ch set: the way out of a card would clear it.
        std::string bytes(fake::FileVfio::kReleaseMark + 1, '\0');
        // BAR 0 starts at byte 0 of the file, so the offset in the region is also the position in
        // the file.
        bytes[0x4C] = static_cast<char>(kEnables);
        std::ofstream(regions, std::ios::binary) << bytes;
        tree.add_function(kEdu, edu_config(11), driver, 3);
        machine = std::make_unique<linuxpc::LinuxMachine>(tree.paths(), vfio, waits,
                                                          [this](const std::string &l) { notes.push_back(l); });
        // Named before open(), which then looks for this function and fails if it cannot use it.
        machine->take_device(kEdu);
    }
    std::uint8_t region_byte(std::uint64_t at) const
    {
        std::ifstream in(regions, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(at));
        return static_cast<std::uint8_t>(in.get());
    }
};

int given_handled = 0;
INTERRUPT_HANDLER(given_device_handler)
{
    ++given_handled;
    host::current_machine()->out8(0xA0, 0x20);
    host::current_machine()->out8(0x20, 0x20);
}

TEST(LinuxGivenDevice, ItsInterruptIsDeliveredAsACardsButItHasNoPortsAndNoWayOutGuard)
{
    given_handled = 0;
    GivenDeviceStation s(kVfio);
    std::string why;
    ASSERT_TRUE(s.machine->open(why)) << why;
    linuxpc::LinuxMachine &m = *s.machine;
    // Asserted, because the pointer is used directly further down.
    ASSERT_NE(m.device(kEdu), nullptr);
    EXPECT_EQ(m.device("0000:00:08.0"), nullptr);
    // Its region through the device, as the program drives it.
    const std::uint32_t raise = 1;
    // Four bytes, of which the lowest holds the 1, so it is the byte at 60h that changes.
    ASSERT_TRUE(m.device(kEdu)->write(0, 0x60, &raise, 4));
    EXPECT_EQ(s.region_byte(0x60), 1);
    // Line 11: vector 73h, the slave's line 3 and the master's cascade.
    m.set_vector(0x73, INTERRUPT_VECTOR(given_device_handler));
    m.out8(0x21, 0xB8);
    m.out8(0xA1, 0xF7);
    const std::uint64_t one = 1;
    // Written straight to the eventfd, as this station has no request() of its own. The delay
    // below finds it readable and delivers it.
    ASSERT_EQ(::write(s.vfio.eventfd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    m.delay_ms(1);
    EXPECT_EQ(given_handled, 1);
    EXPECT_EQ(s.vfio.unmasks, 1u);
    m.in8(0x300);  // no port of it is served
    EXPECT_EQ(m.counts().refused_accesses, 1u);
    m.finish();
    EXPECT_EQ(s.region_byte(0x4C), kEnables);  // no PLX 9050 there: left as it was
}

TEST(LinuxGivenDevice, OneNotBoundToVfioPciStopsTheRun)
{
    GivenDeviceStation s("pci-stub");
    std::string why;
    // A card found on the bus with another driver is left alone and the run goes on; a device
    // asked for by name must be there, so here open() itself fails.
    EXPECT_FALSE(s.machine->open(why));
    EXPECT_EQ(why, std::string(kEdu) + ": no such function bound to vfio-pci (a device given to the machine)");
}

// --- the waits' own account --------------------------------------------------------------

// A clock whose waits end late by the next of late_ns (then on time).
class LateWaits final : public linuxpc::Waits {
public:
    std::uint64_t now = 5'000'000;
    std::vector<std::uint64_t> late_ns;
    std::uint64_t now_ns() override { return now; }
    void wait(std::uint64_t deadline_ns, const std::vector<int> &) override
    {
        std::uint64_t late = 0;
        if (!late_ns.empty()) {
            late = late_ns.front();
            late_ns.erase(late_ns.begin());
        }
        // Ends at the deadline plus the lateness, and does not go back when the deadline has
        // already passed.
        now = std::max(now, deadline_ns + late);
    }
};

TEST(LinuxWaits, EachWaitIsMeasuredAndTheLineGivenWhenTheEnvironmentAsks)
{
    for (bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "asked" : "not asked");
        fake::SysfsTree tree;
        fake::TempDir dir;
        fake::FileVfio vfio{dir.path() / "regions"};
        std::ofstream(dir.path() / "regions", std::ios::binary) << std::string(fake::FileVfio::kReleaseMark + 1, '\0');
        tree.add_function("0000:00:08.0", plx_config(11), kVfio, 3);
        LateWaits waits;
        // One lateness for each delay below: 1 ms on time, 5 ms late by 0.3 ms, 10 ms by 1.5 ms
        // and 100 ms by 2 ms.
        waits.late_ns = {0, 300'000, 1'500'000, 2'000'000};
        std::vector<std::string> notes;
        linuxpc::LinuxMachine m(tree.paths(), vfio, waits, [&](const std::string &l) { notes.push_back(l); });
        std::string why;
        ASSERT_TRUE(m.open(why)) << why;
        for (U16 ms : {1, 5, 10, 100}) m.delay_ms(ms);
        // A reference, so the total read after finish() comes from the same live account.
        const auto &w = m.wait_stats();
        EXPECT_EQ(w.waits, 4u);
        // 1 + 5 + 10 + 100.
        EXPECT_EQ(w.asked_ms, 116u);
        EXPECT_EQ(w.early, 0u);
        // The delays late by 1.5 and 2 ms; just one of them also counts as a long wait.
        EXPECT_EQ(w.over_1ms, 2u);
        EXPECT_EQ(w.long_over_1ms, 1u);
        EXPECT_EQ(w.min_late_ns, 0);
        EXPECT_EQ(w.max_late_ns, 2'000'000);
        // Set only now, after the waits were measured and checked: the account is kept either way,
        // and the variable decides just whether finish() gives the line.
        if (asked)
            ::setenv(linuxpc::LinuxMachine::kWaitStatsVariable, "1", 1);
        else
            ::unsetenv(linuxpc::LinuxMachine::kWaitStatsVariable);
        m.finish();
        ::unsetenv(linuxpc::LinuxMachine::kWaitStatsVariable);
        // 0 + 300,000 + 1,500,000 + 2,000,000 ns, which the line shows as 3.8 ms.
        EXPECT_EQ(w.total_late_ns, 3'800'000);
        const std::string line = "waits 4 asked-ms 116 early 0 late-min-us 0.0 late-max-us 2000.0 late-total-ms 3.8 "
                                 "over-1ms 2 long-over-1ms 1";
        // The whole note must be equal to the line, and it may appear once at most.
        EXPECT_EQ(std::count(notes.begin(), notes.end(), line), asked ? 1 : 0) << joined(notes);
    }
}

}  // namespace
