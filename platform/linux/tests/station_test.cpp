// The Linux station's harder rows on linuxrun (the guest build's test7e5c,
// ee7e5c and station_probe, a small program of these rows on the same
// machine): a card another driver holds, a signal during each of the
// production test's four tests, a closed pipe, a signal while the EEPROM
// utility programs a board, vfio-bind in the guest's kernel and an unbind
// while the test holds the card, a port the machine does not serve, a
// foreign board before the card (against TEST7E5C.COM on pcrun) and one
// beside it on vfio-pci, QEMU's edu interrupt through the platform's
// operations, and no wait ending early.  Every row runs under TCG (this
// host's KVM cannot run the kernel), the card's interrupt through
// linuxrun's qtest client; a good card's status follows from its interrupt
// count, judged against what the card served.  A row skips itself where
// QEMU or the guest is missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "scenarios/guest_run.h"
#include "scenarios/in_order.h"
#include "scenarios/report_lines.h"

namespace {

// The one line that starts with prefix ("" when there is not exactly one).
std::string line_starting(const std::string &text, const std::string &prefix)
{
    const auto lines = lines_starting(text, prefix);
    return lines.size() == 1 ? lines[0] : std::string();
}

// The word after " KEY " in a line ("" when there is none).
std::string field(const std::string &line, const std::string &key)
{
    std::istringstream in(line);
    for (std::string w; in >> w;)
        if (w == key && in >> w) return w;
    return {};
}

// The production test's status on a good card: 0 with its interrupt count
// in the window, else 1 (a loaded host merged periods); the count must be
// what the card served either way.
int good_card_status(const Result &r)
{
    const InterruptCount count = interrupt_count(r);
    EXPECT_TRUE(count.matches_the_card()) << "the count " << count.counted << ", the card served " << count.served;
    EXPECT_GT(count.served, 0) << "the card's interrupt never reached the program";
    return count.in_window() ? 0 : 1;
}

std::string both(const Result &r) { return "stdout:\n" + r.out + "\nstderr:\n" + r.err; }

// Nothing the program did reached an address outside a card's blocks, and
// the machine refused no port.
void expect_no_stray_access(const Result &r)
{
    for (const auto &card : lines_starting(r.err, "linuxrun: card ")) EXPECT_EQ(field(card, "outside"), "0") << card;
    EXPECT_EQ(r.err.find("is not this machine's"), std::string::npos);
}

// --- a card bound to another driver -----------------------------------------------

// The second card on pci-stub (a card another driver holds): the program
// names it and leaves it alone, and its card server sees no access to its
// blocks; the first card is tested as ever.
TEST(Station, ACardOnAnotherDriverIsNamedAndLeftAlone)
{
    SKIP_WITHOUT_GUEST();
    const Result r = linuxrun_long({"--card", "", "--card", "", "--stub", "1"}, {GUEST_TEST7E5C});
    SCOPED_TRACE(both(r));
    EXPECT_EQ(r.exit_status, good_card_status(r));
    EXPECT_NE(r.out.find(report::board_count(1)), std::string::npos);
    EXPECT_NE(r.out.find(report::counter_ok), std::string::npos);
    EXPECT_NE(r.err.find("test7e5c: 0000:02:09.0 (10B5:9050, subsystem 9999:7E5C) is bound to the driver pci-stub, "
                         "not vfio-pci: left alone, and not listed (vfio-bind bind 0000:02:09.0 gives it to the "
                         "test)\n"),
              std::string::npos);
    const std::string stub = line_starting(r.err, "linuxrun: card 1 0000:02:09.0 driver pci-stub ");
    ASSERT_FALSE(stub.empty());
    EXPECT_EQ(field(stub, "bridge-accesses"), "0");
    EXPECT_EQ(field(stub, "asic-accesses"), "0");
    EXPECT_EQ(stub.find(" under-test "), std::string::npos);
    const std::string tested = line_starting(r.err, "linuxrun: card 0 0000:02:08.0 driver vfio-pci ");
    EXPECT_NE(tested.find(" under-test "), std::string::npos) << tested;
    expect_no_stray_access(r);
}

// --- a signal during each test ------------------------------------------------------

// The guest's init sends the signal once the test's title is out: the
// program ends by it (the status a shell gives a process the signal ended:
// 128 + its number), the card's interrupt enables off at its bridge as the
// last access left them (the way out's), the terminal as the program found
// it, no access outside the card's blocks.  The title reaches linuxrun and
// the signal the program a few milliseconds later: inside the DIO test
// (80 ms of waits), the counter test (2.4 s) and the interrupt test (1 s);
// the reset test is 5 ms long, so its row holds the signal to have come
// before the DIO test's result.
struct SignalRow {
    const char *name;
    const char *signal;
    std::string title;      // the test's title line
    std::string never_out;  // a line the signal came before
    int status;
};

void PrintTo(const SignalRow &r, std::ostream *os) { *os << r.name; }

const SignalRow kSignalRows[] = {
    {"IntDuringTheResetTest", "INT", report::reset_title, "----- " + report::result_of(report::dio_test), 130},
    {"IntDuringTheDioTest", "INT", report::dio_title, report::result_of(report::dio_test), 130},
    {"IntDuringTheCounterTest", "INT", report::counter_title, report::result_of(report::counter_test), 130},
    {"IntDuringTheInterruptTest", "INT", report::interrupt_title, report::int1_test, 130},
    {"TermDuringTheCounterTest", "TERM", report::counter_title, report::result_of(report::counter_test), 143},
    {"TermDuringTheInterruptTest", "TERM", report::interrupt_title, report::int1_test, 143},
    // Signals the program has no use for end it the same way.
    {"Usr1DuringTheInterruptTest", "USR1", report::interrupt_title, report::int1_test, 138},
    {"Usr2DuringTheCounterTest", "USR2", report::counter_title, report::result_of(report::counter_test), 140},
};

class StationSignal : public ::testing::TestWithParam<SignalRow> {};

TEST_P(StationSignal, EndsTheRunWithTheCardQuietAndTheTerminalRestored)
{
    SKIP_WITHOUT_GUEST();
    const SignalRow &row = GetParam();
    const Result r = linuxrun_long({"--signal", row.signal, "--signal-after-text", row.title}, {GUEST_TEST7E5C});
    SCOPED_TRACE(both(r));
    EXPECT_EQ(r.exit_status, row.status);
    EXPECT_EQ(line_starting(r.err, "linuxrun: exit-status "), "linuxrun: exit-status " + std::to_string(row.status));
    EXPECT_EQ(line_starting(r.err, "linuxrun: signal ").rfind(std::string("linuxrun: signal ") + row.signal + " sent-ms ", 0),
              0u);
    EXPECT_NE(r.out.find(row.title), std::string::npos);
    EXPECT_EQ(r.out.find(row.never_out), std::string::npos);
    EXPECT_EQ(line_starting(r.err, "linuxrun: terminal-restored "), "linuxrun: terminal-restored yes");
    const std::string card = line_starting(r.err, "linuxrun: card 0 0000:02:08.0 ");
    ASSERT_FALSE(card.empty());
    EXPECT_EQ(field(card, "int-enabled-at-end"), "no") << card;
    expect_no_stray_access(r);
}

INSTANTIATE_TEST_SUITE_P(Linuxrun, StationSignal, ::testing::ValuesIn(kSignalRows),
                         [](const ::testing::TestParamInfo<SignalRow> &info) { return std::string(info.param.name); });

// Standard output into a pipe whose reader is gone (test7e5c | true): the
// report's write ends the program by SIGPIPE, and the terminal, which it
// had set raw for the keys, is as it found it.
TEST(Station, AClosedPipeEndsTheRunWithTheTerminalRestored)
{
    SKIP_WITHOUT_GUEST();
    const Result r = linuxrun_long({"--file", GUEST_TEST7E5C},
                                   {"/bin/busybox", "sh", "-c", "chmod +x test7e5c && set -o pipefail && ./test7e5c | true"});
    SCOPED_TRACE(both(r));
    EXPECT_EQ(r.exit_status, 128 + SIGPIPE);
    EXPECT_EQ(line_starting(r.err, "linuxrun: terminal-restored "), "linuxrun: terminal-restored yes");
    const std::string card = line_starting(r.err, "linuxrun: card 0 0000:02:08.0 ");
    ASSERT_FALSE(card.empty());
    EXPECT_EQ(field(card, "int-enabled-at-end"), "no") << card;
    expect_no_stray_access(r);
}

// --- a signal while the EEPROM utility programs a board --------------------------------

// The utility programs a blank board word by word, each between EWEN and
// EWDS; a signal that ends it there leaves, by the way out, the chip
// write-disabled with its chip select low.  The card model keeps the
// chip's state across the bus reset that VFIO's close makes, as the chip
// does (its write enable lasts until EWDS or power-off), so the card line
// shows what the program left.  (Where the signal falls is the guest's
// timing: without the way out's EWDS the chip is left enabled in most runs,
// not all; the fake kernel's rows stop the utility at each point.)
struct EepromSignalRow {
    const char *name;
    const char *signal;
    int status;
};

void PrintTo(const EepromSignalRow &r, std::ostream *os) { *os << r.name; }

const EepromSignalRow kEepromSignalRows[] = {
    {"Term", "TERM", 128 + SIGTERM},
    {"Hup", "HUP", 128 + SIGHUP},
    {"Quit", "QUIT", 128 + SIGQUIT},
    {"Usr1", "USR1", 128 + SIGUSR1},
};

class StationEepromSignal : public ::testing::TestWithParam<EepromSignalRow> {};

TEST_P(StationEepromSignal, LeavesTheChipWriteDisabledWithChipSelectLow)
{
    SKIP_WITHOUT_GUEST();
    const EepromSignalRow &row = GetParam();
    const Result r = linuxrun_long({"--bind", "plx", "--card", "eeprom=blank", "--file", EE_REFERENCE_FILE, "--signal",
                                    row.signal, "--signal-after-text", "PCI7E5C.EEP gives the board:"},
                                   {GUEST_EE7E5C, "pci=02:08.0", "program", "PCI7E5C.EEP"});
    SCOPED_TRACE(both(r));
    EXPECT_EQ(r.exit_status, row.status);
    EXPECT_EQ(r.out.find("Programmed words 00h-31h"), std::string::npos);
    const std::string card = line_starting(r.err, "linuxrun: card 0 0000:02:08.0 ");
    ASSERT_FALSE(card.empty());
    EXPECT_EQ(field(card, "eeprom-write-enabled-at-end"), "no") << card;
    EXPECT_EQ(field(card, "eeprom-select-at-end"), "low") << card;
    EXPECT_EQ(field(card, "int-enabled-at-end"), "no") << card;
    expect_no_stray_access(r);
}

INSTANTIATE_TEST_SUITE_P(Linuxrun, StationEepromSignal, ::testing::ValuesIn(kEepromSignalRows),
                         [](const ::testing::TestParamInfo<EepromSignalRow> &info) { return std::string(info.param.name); });

// --- vfio-bind in the kernel --------------------------------------------------------

// vfio-bind on busybox's shell against the guest's own sysfs, the init
// binding nothing: a bind of the card, a second bind (nothing to do), the
// chipset's SMBus controller (8086:2930) refused and left as it was, and
// the card given back.
TEST(Station, VfioBindBindsTheCardRefusesTheSmbusAndGivesTheCardBack)
{
    SKIP_WITHOUT_GUEST();
    const std::string smbus = "/sys/bus/pci/devices/0000:00:1f.3";
    const std::string script = "said() { echo \"$1 status $2\"; }\n"
                               "smbus() { echo \"smbus $(readlink " + smbus + "/driver) $(cat " + smbus +
                               "/driver_override)\"; }\n"
                               "smbus\n"
                               "sh vfio-bind bind; said bind $?\n"
                               "sh vfio-bind bind; said again $?\n"
                               "sh vfio-bind bind 00:1f.3; said smbus $?\n"
                               "smbus\n"
                               "sh vfio-bind unbind; said unbind $?\n";
    const Result r = linuxrun_long({"--bind", "none", "--file", VFIO_BIND}, {"/bin/busybox", "sh", "-c", script});
    SCOPED_TRACE(both(r));
    EXPECT_EQ(r.exit_status, 0);
    const std::vector<std::string> smbus_lines = lines_starting(r.out, "smbus ");
    ASSERT_EQ(smbus_lines.size(), 3u);
    EXPECT_EQ(smbus_lines[0].rfind("smbus ", 0), 0u);
    EXPECT_EQ(smbus_lines[2], smbus_lines[0]) << "the SMBus controller's driver or override changed";
    EXPECT_TRUE(in_order(r.out, {"0000:02:08.0 10b5:9050 subsystem 9999:7e5c: driver none -> vfio-pci, IOMMU group ",
                                 "bind status 0\n",
                                 "0000:02:08.0 10b5:9050 subsystem 9999:7e5c: driver vfio-pci -> vfio-pci, IOMMU group ",
                                 "again status 0\n", "smbus status 1\n",
                                 "0000:02:08.0 10b5:9050 subsystem 9999:7e5c: driver vfio-pci -> none, IOMMU group ",
                                 "unbind status 0\n"}));
    EXPECT_NE(r.err.find("vfio-bind: 0000:00:1f.3 (8086:2930 subsystem "), std::string::npos);
    EXPECT_NE(r.err.find("no PLX 9050 board"), std::string::npos);
    EXPECT_EQ(r.err.find("syntax error"), std::string::npos);
}

// vfio-bind unbind while test7e5c holds the card: the kernel asks the
// program for the card (VFIO's release request), the program stops as at
// SIGTERM with the card quiet, and the unbind completes, well before the
// test would have ended on its own (its counter and interrupt tests).
TEST(Station, UnbindWhileTheTestHoldsTheCardStopsTheTestAsSigtermDoes)
{
    SKIP_WITHOUT_GUEST();
    const std::string script = "chmod +x test7e5c\n"
                               "./test7e5c </dev/null >report 2>notes & test=$!\n"
                               "until grep -q '" + report::counter_title + "' report 2>/dev/null; do usleep 10000; done\n"
                               "sh vfio-bind unbind; echo \"unbind status $?\"\n"
                               "wait $test; echo \"test7e5c status $?\"\n"
                               "cat report notes >&2\n";
    const Result r = linuxrun_long({"--file", GUEST_TEST7E5C, "--file", VFIO_BIND}, {"/bin/busybox", "sh", "-c", script});
    SCOPED_TRACE(both(r));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(in_order(r.out, {"0000:02:08.0 10b5:9050 subsystem 9999:7e5c: driver vfio-pci -> none, IOMMU group ",
                                 "unbind status 0\n", "test7e5c status 143\n"}));
    EXPECT_EQ(r.err.find(report::result_of(report::counter_test)), std::string::npos);
    const std::string card = line_starting(r.err, "linuxrun: card 0 0000:02:08.0 ");
    ASSERT_FALSE(card.empty());
    EXPECT_EQ(field(card, "int-enabled-at-end"), "no") << card;
    expect_no_stray_access(r);
}

// --- a foreign board beside the card on vfio-pci --------------------------------------

// Every PLX 9050 board given to vfio-pci (as vfio-bind --all-plx does):
// another maker's board on the bridge's identifiers with the card's
// subsystem device (1234:7E5C) is the program's to open, but not a card:
// the production test never reaches its blocks, on its way out neither.
TEST(Station, AForeignBoardOnVfioPciIsNeverTouched)
{
    SKIP_WITHOUT_GUEST();
    const Result r =
        linuxrun_long({"--bind", "plx", "--card", "", "--card", "subvendor=0x1234,subid=0x7E5C"}, {GUEST_TEST7E5C});
    SCOPED_TRACE(both(r));
    EXPECT_EQ(r.exit_status, good_card_status(r));
    EXPECT_NE(r.out.find(report::board_count(1)), std::string::npos);
    EXPECT_FALSE(line_starting(r.err, "linuxrun: guest bind 0000:02:09.0 10B5:9050 sub 1234:7E5C ").empty());
    const std::string board = line_starting(r.err, "linuxrun: card 1 0000:02:09.0 driver vfio-pci ");
    ASSERT_FALSE(board.empty());
    EXPECT_EQ(field(board, "bridge-accesses"), "0") << board;
    EXPECT_EQ(field(board, "asic-accesses"), "0") << board;
    expect_no_stray_access(r);
}

// --- a port the machine does not serve ----------------------------------------------

// The probe reads and writes port 80h (the POST code port) through the
// platform's operations: the machine refuses both, names the port and
// counts them, and QEMU's trace shows no access there while the program
// ran.  The kernel's own delays write 80h (its pcspkr driver's, at the
// machine's closing nosound); io_delay=none keeps them away.
TEST(Station, APortTheMachineDoesNotServeIsRefusedAndNeverReachesThePc)
{
    SKIP_WITHOUT_GUEST();
    const Result r = linuxrun_long({"--card", "none", "--append", "io_delay=none", "--watch-port", "80"},
                              {GUEST_STATION_PROBE, "port", "80"});
    SCOPED_TRACE(both(r));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "port 0080 read FF\n");
    EXPECT_NE(r.err.find("station_probe: port 0080h is not this machine's (no card's block, no interrupt "
                         "controller): refused, reads all ones, writes dropped\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("station_probe: port 0080h: 2 accesses refused\n"), std::string::npos);
    EXPECT_EQ(line_starting(r.err, "linuxrun: port 0080 "), "linuxrun: port 0080 reads 0 writes 0 while the program ran");
}

// --- a foreign board before the card ------------------------------------------------

// Another maker's PLX 9050 board on 02:08.0 (subsystem 1234:5678), the card
// after it: SeaBIOS packs the ASIC blocks (C000h, C100h) and then the
// bridge blocks (C200h, C280h), so the card's BAR1 lands at C280h, bit 7
// set.  The kernel's quirk for the PLX 9050 places it again at a 256-port
// block and test7e5c tests the card there; on pcrun TEST7E5C.COM finds the
// same card at C280h and refuses it, its bridge block unable to move to
// C200h, which the board decodes.
TEST(Station, AForeignBoardBeforeTheCardMovesItsBar1OnLinuxWhereDosRefusesTheCard)
{
    SKIP_WITHOUT_GUEST();
    const std::vector<std::string> cards = {"--card", "subvendor=0x1234,subid=0x5678", "--card", ""};
    const Result lr = linuxrun_long(cards, {GUEST_TEST7E5C});
    std::vector<std::string> pc = {PCRUN, "--accel", "tcg", "--time-limit", "90"};
    pc.insert(pc.end(), cards.begin(), cards.end());
    pc.push_back(TEST7E5C_COM);
    const Result pr = run(pc);
    SCOPED_TRACE("linuxrun:\n" + both(lr) + "\npcrun:\n" + both(pr));

    // The kernel's BAR1 of the card: 256 ports, bit 7 clear.
    const std::string bar1 = line_starting(lr.err, "linuxrun: guest resource 0000:02:09.0 1 ");
    ASSERT_FALSE(bar1.empty());
    std::istringstream words(bar1.substr(bar1.find(" 1 ") + 3));
    std::string start, end;
    words >> start >> end;
    const unsigned long base = std::strtoul(start.c_str(), nullptr, 16), last = std::strtoul(end.c_str(), nullptr, 16);
    EXPECT_EQ(last - base + 1, 256u);
    EXPECT_EQ(base & 0x80, 0u);
    EXPECT_EQ(lr.exit_status, good_card_status(lr));
    EXPECT_NE(lr.out.find(report::board_count(1)), std::string::npos);
    EXPECT_NE(lr.out.find(report::counter_ok), std::string::npos);

    EXPECT_EQ(pr.exit_status, 2);
    EXPECT_NE(pr.out.find(report::not_used_move("00:09.0", "C200", "00:08.0")),
              std::string::npos);

    // The two runs' card lines: the board untouched on both; the card tested
    // at the kernel's block on Linux, left at C280h untested on DOS.
    const std::string linux_card = line_starting(lr.err, "linuxrun: card 1 ");
    const std::string dos_card = line_starting(pr.err, "pcrun: card 1 ");
    char moved[32];
    std::snprintf(moved, sizeof moved, " under-test bar1 %04lX ", base);
    EXPECT_NE(linux_card.find(moved), std::string::npos) << linux_card;
    EXPECT_NE(dos_card.find("sub 9999:7E5C bar1 C280 "), std::string::npos) << dos_card;
    EXPECT_EQ(field(dos_card, "bridge-accesses"), "0");
    for (const std::string &board : {line_starting(lr.err, "linuxrun: card 0 "), line_starting(pr.err, "pcrun: card 0 ")}) {
        EXPECT_NE(board.find("sub 1234:5678 foreign bar1 C200 "), std::string::npos) << board;
        EXPECT_EQ(field(board, "bridge-accesses"), "0") << board;
        EXPECT_EQ(field(board, "asic-accesses"), "0") << board;
    }
    expect_no_stray_access(lr);
}

// --- edu's interrupt through the platform's operations ------------------------------

// QEMU's edu device given to the machine by its name: the probe hooks its
// line's vector, opens the line at the 8259A masks, sets the interrupt
// flag and waits a second, its handler acknowledging each interrupt at edu,
// raising the next and ending the interrupt, as the production test's
// interrupt test does with the card.
TEST(Station, EdusInterruptsReachAHandlerThroughThePlatformsOperations)
{
    SKIP_WITHOUT_GUEST();
    const Result r = linuxrun_long({"--card", "none", "--edu"}, {GUEST_STATION_PROBE, "edu", "0000:02:1f.0"});
    SCOPED_TRACE(both(r));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_FALSE(line_starting(r.err, "linuxrun: guest bind 0000:02:1f.0 1234:11E8 ").empty());
    const std::string counted = line_starting(r.out, "edu line ");
    ASSERT_FALSE(counted.empty());
    const long interrupts = std::atol(field(counted, "interrupts").c_str());
    const long raised = std::atol(field(counted, "raised").c_str());
    EXPECT_GT(interrupts, 0);
    // Each interrupt was raised; the last raise is still pending at the end.
    EXPECT_EQ(raised, interrupts + 1);
}

// --- the waits ------------------------------------------------------------------------

// Every wait of a whole run, measured by the machine on the guest's
// CLOCK_MONOTONIC (PCI7E5C_WAIT_STATS): none ends early, and together they
// ask at least the production test's own waits: 3492 ms on a good card,
// and the 500 ms tone when its interrupt count fell outside the window (a
// loaded host merged periods; the closing pattern adds 4 ms a cycle until
// the key is read).  How late
// the waits end is this host's load as much as the machine's: that is a
// figure of make benchmark's, not of this row.
TEST(Station, NoWaitOfARunEndsEarly)
{
    SKIP_WITHOUT_GUEST();
    constexpr long kWaitsOfAGoodCardMs = 3492, kToneMs = 500;
    const Result r = linuxrun_long({"--env", "PCI7E5C_WAIT_STATS=1"}, {GUEST_TEST7E5C});
    SCOPED_TRACE(both(r));
    const int status = good_card_status(r);
    EXPECT_EQ(r.exit_status, status);
    const std::string stats = line_starting(r.err, "test7e5c: waits ");
    ASSERT_FALSE(stats.empty());
    EXPECT_GE(std::atol(field(stats, "asked-ms").c_str()), kWaitsOfAGoodCardMs + (status == 0 ? 0 : kToneMs)) << stats;
    EXPECT_GT(std::atol(field(stats, "waits").c_str()), 0) << stats;
    EXPECT_EQ(field(stats, "early"), "0") << stats;
    EXPECT_GE(std::atof(field(stats, "late-min-us").c_str()), 0) << stats;
}

}  // namespace
