// linuxrun end to end: Debian's kernel in QEMU's q35 PC with the bench's
// cards behind a PCIe-to-PCI bridge.  The rows need no Linux build of the
// production test: the guest runs vfio_probe (vfio_probe.cpp), which finds
// the cards in sysfs and reads the PLX 9050's local registers through VFIO;
// the values must be the bench model's, and the card servers must have seen
// those reads and no access outside the cards' blocks.  Every row runs under
// TCG (this host's KVM cannot run the kernel) and is skipped where QEMU or
// the guest is missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devices/card.h"
#include "runners/options.h"
#include "scenarios/guest_run.h"

namespace {

// The word after " KEY " in a line ("" when there is none).
std::string field(const std::string &line, const std::string &key)
{
    std::istringstream in(line);
    for (std::string w; in >> w;)
        if (w == key && in >> w) return w;
    return {};
}

// The power-up value of a PLX 9050 local register on the bench's card for
// --card CARD (with the fixture and --fault FAULT's faults), the model the
// card servers serve.
std::uint32_t model_register(const std::string &card_options, const std::string &fault, unsigned offset)
{
    std::vector<std::string> args = {"--card", card_options};
    if (!fault.empty()) args.insert(args.end(), {"--fault", fault});
    auto parsed = bench::parse_options(args);
    bench::Clock clock;
    bench::Card card(clock, parsed.options.config.cards.at(0), true, parsed.options.config.faults);
    return card.bridge.io_read(static_cast<std::uint16_t>(offset), 32);
}

std::string env_text(const std::string &text)
{
    return "\n--- stdout ---\n" + text;
}

// ---- cards on the guest's bus -------------------------------------------

struct ExpectedCard {
    std::string card_options;  // its --card
    std::string bdf, ids, sub;
    bool bound;
    unsigned bar1_ports;  // the kernel's BAR1 (128, or 256 after its PLX 9050 quirk)
    bool asic_block = true;  // a blank board's bridge decodes no ASIC block
    std::string other_driver = {};  // bound to this driver instead (--stub: pci-stub)
};

struct CardRow {
    const char *name;
    std::vector<std::string> options;  // besides the cards' and the fault
    std::vector<ExpectedCard> cards;
    std::string fault = {};  // --fault, on card 0 (the one with the fixture in these rows)
};

void PrintTo(const CardRow &row, std::ostream *os) { *os << row.name; }

class Cards : public testing::TestWithParam<CardRow> {};

// The probe's lines for one card: from its "card BDF" line to the next.
std::string probe_block(const std::string &out, const std::string &bdf)
{
    auto at = out.find("card " + bdf + " ");
    if (at == std::string::npos) return {};
    auto next = out.find("\ncard ", at);
    return out.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at);
}

TEST_P(Cards, KernelEnumeratesVfioBindsAndTheProbeReadsTheModel)
{
    SKIP_WITHOUT_GUEST();
    const CardRow &row = GetParam();
    std::vector<std::string> options = row.options;
    for (const auto &c : row.cards) {
        options.push_back("--card");
        options.push_back(c.card_options);
    }
    if (!row.fault.empty()) options.insert(options.end(), {"--fault", row.fault});
    Result r = linuxrun(options, {VFIO_PROBE, "cards"});
    ASSERT_EQ(r.exit_status, 0) << r.err << env_text(r.out);
    EXPECT_EQ(lines_starting(r.err, "linuxrun: exit-status "), std::vector<std::string>{"linuxrun: exit-status 0"});
    EXPECT_EQ(lines_starting(r.err, "linuxrun: kvm "),
              std::vector<std::string>{"linuxrun: kvm no"});
    // Under TCG the cards' interrupt goes through qtest, card 0 (at 02:08.0
    // or its own dev=) to an input of q35's I/O APIC.
    const auto way = lines_starting(r.err, "linuxrun: interrupt ");
    ASSERT_EQ(way.size(), 1u);
    EXPECT_TRUE(way[0].starts_with(row.cards.empty() ? "linuxrun: interrupt none (no card)"
                                                     : "linuxrun: interrupt qtest (set_irq_in): card 0 at "
                                                       "/machine/q35/ioapic input "))
        << way[0];
    for (std::size_t n = 0; n < row.cards.size(); ++n) {
        const ExpectedCard &c = row.cards[n];
        SCOPED_TRACE(c.bdf);
        const std::string block = probe_block(r.out, c.bdf);
        ASSERT_FALSE(block.empty()) << r.out;
        const std::string first = block.substr(0, block.find('\n'));
        EXPECT_EQ(field(first, "ids"), c.ids) << first;
        EXPECT_EQ(field(first, "sub"), c.sub) << first;
        const std::string driver = c.bound ? "vfio-pci" : c.other_driver.empty() ? "none" : c.other_driver;
        EXPECT_EQ(field(first, "driver"), driver) << first;
        const auto bind = lines_starting(r.err, "linuxrun: guest bind " + c.bdf + " ");
        ASSERT_EQ(bind.size(), driver != "none" ? 1u : 0u) << r.err;
        if (!bind.empty()) {
            EXPECT_EQ(bind[0].substr(bind[0].rfind(' ') + 1), driver) << bind[0];
        }

        const auto report = lines_starting(r.err, "linuxrun: card " + std::to_string(n) + " " + c.bdf + " ");
        ASSERT_EQ(report.size(), 1u) << r.err;
        EXPECT_EQ(field(report[0], "driver"), driver);
        EXPECT_EQ(field(report[0], "outside"), "0") << report[0];
        // Three registers through each of BAR1 and BAR0, each one access.
        EXPECT_EQ(field(report[0], "bridge-accesses"), c.bound ? "6" : "0") << report[0];
        EXPECT_EQ(field(report[0], "asic-accesses"), "0") << report[0];

        // The kernel's BARs are what the card decodes at the end.
        std::map<std::string, std::pair<unsigned long, unsigned long>> resources;
        for (const auto &l : lines_starting(r.err, "linuxrun: guest resource " + c.bdf + " ")) {
            std::istringstream in(l.substr(l.find(c.bdf) + c.bdf.size()));
            std::string bar, start, end;
            in >> bar >> start >> end;
            resources[bar] = {std::strtoul(start.c_str(), nullptr, 16), std::strtoul(end.c_str(), nullptr, 16)};
        }
        ASSERT_EQ(resources.count("1"), 1u) << r.err;
        ASSERT_EQ(resources.count("2"), c.asic_block ? 1u : 0u) << r.err;
        EXPECT_EQ(std::strtoul(field(report[0], "bar1").c_str(), nullptr, 16), resources["1"].first) << report[0];
        EXPECT_EQ(std::strtoul(field(report[0], "bar2").c_str(), nullptr, 16), resources["2"].first) << report[0];
        EXPECT_EQ(resources["1"].second - resources["1"].first + 1, c.bar1_ports);
        EXPECT_EQ(resources["1"].first & 0x80, 0u) << "a PLX 9050 block at xx80h";

        if (!c.bound) continue;
        // Its group opened (once, for all the cards behind the bridge).
        EXPECT_NE(r.out.find("group " + field(first, "group") + " viable yes\n"), std::string::npos) << r.out;
        for (unsigned bar : {1u, 0u})
            for (unsigned reg : {0x00u, 0x4Cu, 0x50u}) {
                char want[64];
                std::snprintf(want, sizeof want, "read bar%u %02X %08X\n", bar, reg,
                              model_register(c.card_options, n == 0 ? row.fault : "", reg));
                EXPECT_NE(block.find(want), std::string::npos) << "no '" << want << "' in\n" << block;
            }
    }
}

const ExpectedCard kGood{"", "0000:02:08.0", "10B5:9050", "9999:7E5C", true, 128};

INSTANTIATE_TEST_SUITE_P(
    Rows, Cards,
    testing::Values(
        CardRow{"GoodCard", {}, {kGood}},
        // SeaBIOS packs the 128-port blocks after the ASIC blocks: the
        // second card's at C280h, bit 7 set.  The kernel's quirk for the
        // PLX 9050 (10B5:9050) moves that block to a 256-port one; a card
        // under the maker's ids keeps what SeaBIOS gave it.
        CardRow{"MakerIdsThenBridgeIds",
                {},
                {{"ids=maker", "0000:02:08.0", "3F6D:7E5C", "9999:7E5C", true, 128},
                 {"", "0000:02:09.0", "10B5:9050", "9999:7E5C", true, 256}}},
        // Another maker's board with a PLX 9050 stays unbound (and
        // untouched) unless --bind plx takes every 9050 (a blank board
        // here, which has its bridge's own ids and no ASIC block).
        CardRow{"ForeignBoardLeftAlone",
                {},
                {kGood, {"subvendor=0x1234,subid=0x5678", "0000:02:09.0", "10B5:9050", "1234:5678", false, 256}}},
        CardRow{"BindPlxTakesEvery9050",
                {"--bind", "plx"},
                {{"eeprom=blank", "0000:02:08.0", "10B5:9050", "10B5:9050", true, 128, false}}},
        // A card another driver holds (--stub: pci-stub) is not the
        // probe's, and its card server sees no access to its blocks; the
        // group stays viable for the card beside it (pci-stub is a driver
        // VFIO lets a group hold).
        CardRow{"SecondCardOnPciStub",
                {"--stub", "1"},
                {kGood, {"", "0000:02:09.0", "10B5:9050", "9999:7E5C", false, 256, true, "pci-stub"}}},
        // A card fault reaches the card server: without its EEPROM the
        // bridge holds its own defaults (interrupts off, no local space).
        CardRow{"EepromAbsentFault", {}, {kGood}, "eeprom-absent"}),
    [](const testing::TestParamInfo<CardRow> &info) { return std::string(info.param.name); });

TEST(Guest, NoCardIsSeenAndTheRunnerSaysSo)
{
    SKIP_WITHOUT_GUEST();
    Result r = linuxrun({"--card", "none"}, {VFIO_PROBE, "cards"});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(r.out, "no card\n");
    EXPECT_EQ(lines_starting(r.err, "linuxrun: guest bound nothing").size(), 1u) << r.err;
    EXPECT_TRUE(lines_starting(r.err, "linuxrun: guest bind ").empty()) << r.err;
    EXPECT_TRUE(lines_starting(r.err, "linuxrun: card ").empty()) << r.err;
}

// ---- the program's exit status and output --------------------------------

struct ExitRow {
    const char *name;
    const char *program;
    int status;
};
void PrintTo(const ExitRow &row, std::ostream *os) { *os << row.name; }
class ExitStatus : public testing::TestWithParam<ExitRow> {};

TEST_P(ExitStatus, ComesBackWithTheProgramsOutputUnmixed)
{
    SKIP_WITHOUT_GUEST();
    const ExitRow &row = GetParam();
    const std::string n = std::to_string(row.status);
    Result r = linuxrun({"--card", "none"}, {row.program, "exit", n});
    EXPECT_EQ(r.exit_status, row.status) << r.err;
    // stdout and stderr each on its own channel, byte for byte (no CR).
    EXPECT_EQ(r.out, "exit " + n + "\n");
    EXPECT_EQ(r.err.substr(0, r.err.find("linuxrun: ")), "stderr " + n + "\n") << r.err;
    EXPECT_EQ(lines_starting(r.err, "linuxrun: exit-status "), std::vector<std::string>{"linuxrun: exit-status " + n});
    EXPECT_EQ(lines_starting(r.err, "linuxrun: boot-ms ").size(), 1u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Rows, ExitStatus,
                         testing::Values(ExitRow{"Zero", VFIO_PROBE, 0}, ExitRow{"One", VFIO_PROBE, 1},
                                         ExitRow{"Two", VFIO_PROBE, 2},
                                         // Linked dynamically, with the sanitizers: its
                                         // libraries come into the guest as ldd finds them.
                                         ExitRow{"TwoFromASharedLibraryBuild", VFIO_PROBE_DYNAMIC, 2}),
                         [](const testing::TestParamInfo<ExitRow> &info) { return std::string(info.param.name); });

// The key: Enter on the program's terminal, which the terminal's line
// editing turns into an empty line.  Early (the default: at the program's
// start), at a time, or once the program has printed a text.
struct KeyRow {
    const char *name;
    std::vector<std::string> options;
};
void PrintTo(const KeyRow &row, std::ostream *os) { *os << row.name; }
class Key : public testing::TestWithParam<KeyRow> {};

TEST_P(Key, ReachesTheProgramsTerminal)
{
    SKIP_WITHOUT_GUEST();
    std::vector<std::string> options = {"--card", "none"};
    options.insert(options.end(), GetParam().options.begin(), GetParam().options.end());
    Result r = linuxrun_long(options, {VFIO_PROBE, "echo"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "key?\ngot []\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, Key,
                         testing::Values(KeyRow{"Early", {}}, KeyRow{"AtMs", {"--key-at-ms", "300"}},
                                         KeyRow{"AfterText", {"--key-after-text", "key?"}}),
                         [](const testing::TestParamInfo<KeyRow> &info) { return std::string(info.param.name); });

// The edu device behind the cards' bridge, bound with vfio-pci's nointxmask:
// its INTx reaches a program under TCG, on VFIO's eventfd, twice (the
// second after the program unmasked the line).
TEST(Guest, EduInterruptsReachTheProgram)
{
    SKIP_WITHOUT_GUEST();
    Result r = linuxrun({"--card", "none", "--edu"}, {VFIO_PROBE, "edu"});
    EXPECT_EQ(r.exit_status, 0) << r.err << env_text(r.out);
    EXPECT_EQ(r.out, "edu 0000:02:1f.0 nointxmask Y\ngroup 4 viable yes\nedu liveness EDCBA987\nedu interrupts 2\n");
    const auto bind = lines_starting(r.err, "linuxrun: guest bind 0000:02:1f.0 1234:11E8 ");
    ASSERT_EQ(bind.size(), 1u) << r.err;
    EXPECT_NE(bind[0].find(" vfio-pci"), std::string::npos) << bind[0];
}

// The tone a Linux program makes through the kernel's pcspkr input device
// reaches QEMU's speaker, and the report measures it from the recording.
TEST(Guest, TheSpeakersToneIsRecorded)
{
    SKIP_WITHOUT_GUEST();
    Result r = linuxrun({"--card", "none"}, {VFIO_PROBE, "tone"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("tone /dev/input/event", 0), 0u) << r.out;
    const auto hz = lines_starting(r.err, "linuxrun: tone-frequency ");
    const auto ms = lines_starting(r.err, "linuxrun: tone-ms ");
    ASSERT_EQ(hz.size(), 1u) << r.err;
    ASSERT_EQ(ms.size(), 1u) << r.err;
    EXPECT_NEAR(std::atof(hz[0].c_str() + 25), 2000, 20) << hz[0];
    // 500 ms as the guest's clock counts them, less the recording's blocks
    // of some milliseconds; how much longer is the host's load.
    EXPECT_GE(std::atof(ms[0].c_str() + 18), 450) << ms[0];
}

// A signal from the guest's init at a chosen time, or once the program has
// printed a text: the program's exit by it, and what it left: the card's
// interrupt enables as its last access left them (before the reset VFIO's
// close makes) and the terminal's settings.  The probe's "hold" enables the
// card's interrupts and puts its terminal raw; "safe" puts both back at the
// signal.
struct SignalRow {
    const char *name;
    std::vector<std::string> options;
    std::vector<std::string> probe;
    int status;
    std::string sent;  // the signal's report line, to its sent-ms ("": not sent)
    std::string terminal_restored, int_enabled;
};
void PrintTo(const SignalRow &row, std::ostream *os) { *os << row.name; }
class Signal : public testing::TestWithParam<SignalRow> {};

TEST_P(Signal, EndsTheProgramAndTheReportSaysWhatItLeft)
{
    SKIP_WITHOUT_GUEST();
    const SignalRow &row = GetParam();
    std::vector<std::string> probe = {VFIO_PROBE};
    probe.insert(probe.end(), row.probe.begin(), row.probe.end());
    Result r = linuxrun(row.options, probe);
    EXPECT_EQ(r.exit_status, row.status) << r.err << env_text(r.out);
    EXPECT_EQ(lines_starting(r.err, "linuxrun: exit-status "),
              std::vector<std::string>{"linuxrun: exit-status " + std::to_string(row.status)});
    const auto signal = lines_starting(r.err, "linuxrun: signal ");
    ASSERT_EQ(signal.size(), 1u) << r.err;
    if (row.sent.empty()) {
        EXPECT_EQ(signal[0], "linuxrun: signal INT not sent (the program ended first)");
    } else {
        EXPECT_EQ(signal[0].substr(0, signal[0].find(" sent-ms ")), "linuxrun: signal " + row.sent) << signal[0];
        // Never before its time.
        for (std::size_t at = 0; at + 1 < row.options.size(); ++at)
            if (row.options[at] == "--signal-at-ms") {
                EXPECT_GE(std::atoi(field(signal[0], "sent-ms").c_str()), std::atoi(row.options[at + 1].c_str()))
                    << signal[0];
            }
    }
    const auto terminal = lines_starting(r.err, "linuxrun: terminal-restored ");
    ASSERT_EQ(terminal.size(), 1u) << r.err;
    if (!row.terminal_restored.empty()) {
        EXPECT_EQ(field(terminal[0], "terminal-restored"), row.terminal_restored) << terminal[0];
    }
    if (row.int_enabled.empty()) return;
    const auto card = lines_starting(r.err, "linuxrun: card 0 ");
    ASSERT_EQ(card.size(), 1u) << r.err;
    EXPECT_EQ(field(card[0], "int-enabled-at-end"), row.int_enabled) << card[0];
    EXPECT_EQ(field(card[0], "outside"), "0") << card[0];
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Signal,
    testing::Values(
        SignalRow{"IntAfterTextPutBack", {"--signal-after-text", "holding"}, {"hold", "safe"}, 130, "INT", "yes", "no"},
        SignalRow{"TermAfterTextLeftAsItWas",
                  {"--signal", "TERM", "--signal-after-text", "holding"},
                  {"hold"},
                  143,
                  "TERM",
                  "no",
                  "yes"},
        // A signal at a time: never before it, and it ends the program.
        // Where the program then stood (its card and terminal already
        // taken or not) is the host's load: the rows after a text judge that.
        SignalRow{"TermAtMsNeverEarly", {"--signal", "TERM", "--signal-at-ms", "300"}, {"hold"}, 143, "TERM", "", ""},
        SignalRow{"NotSentWhenTheProgramEndsFirst",
                  {"--card", "none", "--signal-after-text", "never printed"},
                  {"exit", "0"},
                  0,
                  "",
                  "yes",
                  ""}),
    [](const testing::TestParamInfo<SignalRow> &info) { return std::string(info.param.name); });

// The guest's accesses to a port while the program runs, from QEMU's trace:
// the probe's one read of port 80h (with iopl, as no station program
// should), which QEMU's ioport80 serves; none at 300h; and not the kernel's
// own write of 80h while it boots.
TEST(Guest, WatchedPortsCountTheProgramsAccessesOnly)
{
    SKIP_WITHOUT_GUEST();
    Result r = linuxrun({"--card", "none", "--watch-port", "80", "--watch-port", "300"}, {VFIO_PROBE, "port", "80"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "port 0080 FF\n");
    EXPECT_EQ(lines_starting(r.err, "linuxrun: port "),
              (std::vector<std::string>{"linuxrun: port 0080 reads 1 writes 0 while the program ran (served by ioport80)",
                                        "linuxrun: port 0300 reads 0 writes 0 while the program ran"}))
        << r.err;
}

TEST(Guest, TheTimeLimitEndsTheRun)
{
    SKIP_WITHOUT_GUEST();
    Result r = linuxrun({"--card", "none", "--time-limit", "1"}, {VFIO_PROBE, "exit", "0"});
    EXPECT_EQ(r.exit_status, 3) << r.err;
    EXPECT_EQ(lines_starting(r.err, "linuxrun: time limit: the run was ended").size(), 1u) << r.err;
}

// auto keeps its trial's answer: a kept "tcg" runs under TCG with no trial.
TEST(Guest, AutoTakesTheKeptTrialsAnswer)
{
    SKIP_WITHOUT_GUEST();
    const std::string cache = (std::filesystem::temp_directory_path() / ("linuxrun-accel-" + std::to_string(::getpid()))).string();
    std::ofstream(cache) << "tcg a row's answer\n";
    Result r = linuxrun({"--accel", "auto", "--accel-cache", cache, "--card", "none"}, {VFIO_PROBE, "exit", "0"});
    std::filesystem::remove(cache);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::string why = ::access("/dev/kvm", R_OK | W_OK) == 0 ? "a row's answer, kept in " + cache
                                                                   : std::string("/dev/kvm is not usable");
    EXPECT_EQ(lines_starting(r.err, "linuxrun: accel "),
              std::vector<std::string>{"linuxrun: accel tcg (asked auto: " + why + ")"});
}

// ---- what is missing is named --------------------------------------------

TEST(Missing, NoGuestKernel)
{
    const std::string dir = (std::filesystem::temp_directory_path() / ("linuxrun-empty-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    Result r = run({LINUXRUN, "--guest", dir, "/bin/true"});
    std::filesystem::remove_all(dir);
    EXPECT_EQ(r.exit_status, 4);
    EXPECT_EQ(r.err, "linuxrun: no guest kernel in " + dir + " (" + dir +
                         "/vmlinuz): the build makes it with linuxrun/guest.sh from Debian's linux-image-amd64\n");
}

TEST(Missing, BusyboxIsNamedByTheGuestsBuildAndTheRunner)
{
    const std::string dir = (std::filesystem::temp_directory_path() / ("linuxrun-guest-" + std::to_string(::getpid()))).string();
    Result built = run({"env", "LINUXRUN_BUSYBOX=/nonexistent/busybox", "bash", GUEST_SH, dir, INIT_SH, "soft"});
    EXPECT_EQ(built.exit_status, 0) << built.err;
    const std::string why = "no /nonexistent/busybox: the Debian package busybox-static is not installed "
                            "(scripts/deps.sh test installs it)";
    EXPECT_EQ(built.err, "linuxrun guest: " + why + "\n");
    Result hard = run({"env", "LINUXRUN_BUSYBOX=/nonexistent/busybox", "bash", GUEST_SH, dir, INIT_SH});
    EXPECT_EQ(hard.exit_status, 1);
    Result r = run({LINUXRUN, "--guest", dir, "/bin/true"});
    std::filesystem::remove_all(dir);
    EXPECT_EQ(r.exit_status, 4);
    EXPECT_EQ(r.err, "linuxrun: the guest in " + dir + " is not built: " + why + "\n");
}

TEST(Missing, NoQemu)
{
    SKIP_WITHOUT_GUEST();
    Result r = linuxrun({"--qemu", "/nonexistent/qemu-system-x86_64", "--card", "none"}, {VFIO_PROBE, "exit", "0"});
    EXPECT_EQ(r.exit_status, 4);
    EXPECT_NE(r.err.find("linuxrun: QEMU said: cannot run /nonexistent/qemu-system-x86_64: No such file or directory "
                         "(Debian: qemu-system-x86)\n"),
              std::string::npos)
        << r.err;
}

}  // namespace

// A QEMU that ends before the guest's init: the report says how it ended
// (its log, its status or the signal that ended it), and the run is the
// runner's fault, not the program's.
struct QemuEnding {
    const char *name;
    const char *script;    // the fake QEMU, a shell script
    const char *expected;  // in the report
};

class QemuEnds : public ::testing::TestWithParam<QemuEnding> {};

TEST_P(QemuEnds, BeforeTheInitAndTheReportSaysHow)
{
    SKIP_WITHOUT_GUEST();
    const std::string fake =
        (std::filesystem::temp_directory_path() / ("linuxrun-fake-qemu-" + std::to_string(::getpid()))).string();
    {
        std::ofstream f(fake);
        f << "#!/bin/sh\n" << GetParam().script << "\n";
    }
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    Result r = run({LINUXRUN, "--accel", "tcg", "--qemu", fake, "--card", "none", VFIO_PROBE, "exit", "0"});
    std::filesystem::remove(fake);
    EXPECT_EQ(r.exit_status, 4);
    EXPECT_NE(r.err.find("linuxrun: the guest's init never ran\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(GetParam().expected), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Rows, QemuEnds,
                         ::testing::Values(QemuEnding{"Segfault", "kill -SEGV $$", "linuxrun: QEMU ended by signal 11\n"},
                                           QemuEnding{"ExitWithAMessage", "echo 'qemu: no such machine' >&2; exit 1",
                                                      "linuxrun: QEMU said:\nqemu: no such machine\n"
                                                      "linuxrun: QEMU ended with status 1\n"}),
                         [](const auto &info) { return std::string(info.param.name); });
