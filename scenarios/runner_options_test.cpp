// The runners as a hostile user tries them: options that would make a run
// loop for ever, crash, or lose what it reported; arguments that could be
// taken for one another.  Each row is one command line and what must come
// of it: a clear error, or a bounded run that keeps its report.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "report_lines.h"
#include "run.h"

namespace {

struct Row {
    const char *name;
    std::vector<std::string> argv;  // @DIR (in an argument): a fresh directory of the row's own
    int status;
    std::vector<std::string> out_has, err_has, out_lacks;
    bool needs_dosrun = false;
    // Files the row writes into @DIR first: name, bytes.
    std::vector<std::pair<std::string, std::string>> files = {};
    // A run at a real bench's pace: the wall clock runs at least the
    // virtual time its --events report gives.
    bool paced = false;
};

const std::string kKeyNeverComes = "4000000000";  // polls: far past the run's virtual hour

// Programs that fault: an invalid instruction after a loop of writes, and
// a DOS call the harness does not serve (AH=FFh).  The sanitizer build's
// exit checks must leave their status 4 as it is.
const std::string kInvalidInstruction("\xB9\x40\x00\xA2\x80\x01\xE2\xFB\x0F\x0B", 10);
const std::string kUnsupportedDosCall("\xB4\xFF\xCD\x21\xCD\x20", 6);

const std::vector<Row> kRows = {
    // A rate near zero made the period overflow the clock and the run loop.
    {"HostIntRateNearZero", {HOST_RUNNER, "--fault", "int-rate=1e-12"}, 2, {}, {"--fault int-rate: the rate"}, {}},
    {"HostSharedLineNearZero", {HOST_RUNNER, "--fault", "shared-line=1e-12"}, 2, {}, {"--fault shared-line: the rate"}, {}},
    {"DosIntRateNearZero", {DOS_RUNNER, "--fault", "int-rate=1e-12", TEST7E5C_COM}, 2, {}, {"--fault int-rate: the rate"},
     {}, true},
    // A directory opened as the program threw from the stream's first read.
    {"DosOnADirectory", {DOS_RUNNER, "@DIR/D.COM"}, 2, {}, {"D.COM is not a file"}, {}, true},
    // An option's value is not the program, whatever its name ends in.
    {"DosTraceNamedLikeAProgram", {DOS_RUNNER, "--trace", "@DIR/out.com", TEST7E5C_COM}, 0,
     {report::text(report::verdict_ok)}, {}, {}, true},
    // After the program, --help is the program's own.
    {"DosHelpAfterTheProgramGoesToIt", {DOS_RUNNER, EE7E5C_COM, "--help"}, 2, {"usage: EE7E5C"}, {}, {"usage: dosrun"},
     true},
    // A trace that cannot be written is said so, and the run is not a pass.
    {"HostTraceToAFullDisk", {HOST_RUNNER, "--trace", "/dev/full"}, 2, {}, {"cannot write the trace /dev/full"}, {}},
    {"DosTraceToAFullDisk", {DOS_RUNNER, "--trace", "/dev/full", TEST7E5C_COM}, 2, {},
     {"cannot write the trace /dev/full"}, {}, true},
    {"EepromUtilityTraceToAFullDisk", {EE7E5C_RUNNER, "--trace", "/dev/full", "list"}, 2, {},
     {"cannot write the trace /dev/full"}, {}},
    // The closing pattern waiting for a key that never comes: stopped by the
    // processor-time budget, with the report printed so far.  A second of
    // it reaches about 650 s of virtual time without the sanitizers and
    // 220 s with them, well short of the virtual hour (which ends a run with
    // the same status but another message).
    {"DosRunWithoutItsKeyIsBounded",
     {DOS_RUNNER, "--cpu-limit-s", "1", "--key-after", kKeyNeverComes, TEST7E5C_COM}, 3,
     {report::text(report::interrupt_ok)}, {"processor time limit reached"}, {}, true},
    // Killed from outside while waiting for the key: the report so far is
    // out, not lost in a buffer.  The report is out after a tenth of a
    // second; three seconds of the wait reach about 2000 s of virtual time
    // without the sanitizers, short of the virtual hour.
    {"KilledDosRunKeepsItsReport",
     {"timeout", "-s", "TERM", "3", DOS_RUNNER, "--key-after", kKeyNeverComes, TEST7E5C_COM}, 124,
     {report::text(report::interrupt_ok)}, {}, {}, true},
    {"KilledHostRunKeepsItsReport",
     {"timeout", "-s", "TERM", "8", HOST_RUNNER, "--realtime", "--key-after", kKeyNeverComes}, 124,
     {report::text(report::interrupt_ok)}, {}, {}},
    // The EEPROM utility's runner knows the bench's value options from the
    // bench's own table: their values are not the request.
    {"EepromUtilityKeyAtMs", {EE7E5C_RUNNER, "--key-at-ms", "5", "read", "3"}, 0, {"word 03h = "}, {}, {}},
    {"EepromUtilityDeviceValue", {EE7E5C_RUNNER, "--device", "id=8086:1229,bar0=0xD000:32", "list"}, 0,
     {"1 board(s)."}, {}, {}},
    // Its help describes the utility.
    {"EepromUtilityHelp", {EE7E5C_RUNNER, "--help"}, 0, {"Runs the EEPROM utility EE7E5C"}, {}, {"production test"}},
    // It follows --realtime as the other runners do: its ready wait of a
    // second takes a second of the wall clock.
    {"EepromUtilityFollowsRealtime",
     {EE7E5C_RUNNER, "--realtime", "--events", "--fault", "eeprom-stuck-busy", "write", "7", "1"}, 1,
     {"WRITE FAILED"}, {"virtual-time ms="}, {}, false, {}, true},
    // And the break, as the host runner does: the utility catches it and
    // stops before its first word, a failure, not a dump.
    {"EepromUtilityBreakAtMs", {EE7E5C_RUNNER, "--break-at-ms", "0", "dump"}, 1,
     {"Stopped by Ctrl-C before word 00h: nothing dumped.\n"}, {}, {"EEPROM of"}},
    // A run the machine stops ends as any other: its message, the --events
    // report, the outputs written (an image that cannot be written is
    // said so and the run is not a pass).
    {"HostRunPastTheVirtualHour", {HOST_RUNNER, "--events", "--key-after", kKeyNeverComes}, 3, {},
     {"test7e5c-sim: virtual time limit reached, stopping the run", "virtual-time ms=3600000"}, {}},
    {"EepromUtilityBreakStillWritesTheImage", {EE7E5C_RUNNER, "--break-at-ms", "0", "--eeprom-out", "@DIR/D.COM", "dump"},
     2, {"Stopped by Ctrl-C"}, {"--eeprom-out: cannot write"}, {}},
    // A directory given as the card's image file is said to be one (it read
    // as an image without rows).
    {"EepromUtilityCardImageADirectory", {EE7E5C_RUNNER, "--card", "eeprom=@DIR", "dump"}, 2, {},
     {": a directory, not an image file (see --help)"}, {}},
    {"DosCardImageADirectory", {DOS_RUNNER, "--card", "eeprom=@DIR", EE7E5C_COM, "dump"}, 2, {},
     {": a directory, not an image file (see --help)"}, {}, true},
    // The DOS file options are one group with one set of messages.
    {"EepromUtilityDosDirNotADirectory", {EE7E5C_RUNNER, "--dos-dir", "@DIR/none", "list"}, 2, {},
     {"/none is not a directory (see --help)"}, {}},
    {"DosDosDirNotADirectory", {DOS_RUNNER, "--dos-dir", "@DIR/none", TEST7E5C_COM}, 2, {},
     {"/none is not a directory (see --help)"}, {}, true},
    {"EepromUtilityDiskFreeNotANumber", {EE7E5C_RUNNER, "--dos-disk-free", "-1", "list"}, 2, {},
     {"--dos-disk-free: a number of bytes"}, {}},
    {"DosDosDirAfterEquals", {DOS_RUNNER, "--dos-dir=@DIR", TEST7E5C_COM}, 0, {report::text(report::verdict_ok)}, {}, {},
     true},
    // Every option of dosrun's own is in its usage.
    {"DosHelpListsItsOwnOptions", {DOS_RUNNER, "--help"}, 0,
     {"--count-function OFFSET", "--cpu-limit-s N", "--dos-dir DIR", "--dos-disk-free N", "--card KEY=VAL"}, {}, {},
     true},
    // A faulting program ends the run with 4, under the sanitizers too.
    {"DosFaultingProgramExitsFour", {DOS_RUNNER, "@DIR/UD.COM"}, 4, {}, {"Invalid instruction"}, {}, true,
     {{"UD.COM", kInvalidInstruction}}},
    {"DosUnsupportedCallExitsFour", {DOS_RUNNER, "@DIR/CALL.COM"}, 4, {}, {"unsupported DOS function FFh"}, {}, true,
     {{"CALL.COM", kUnsupportedDosCall}}},
};

// The virtual time an --events report gives, in ms.
double virtual_ms(const std::string &err)
{
    const std::string key = "virtual-time ms=";
    const auto at = err.find(key);
    return at == std::string::npos ? -1 : std::strtod(err.c_str() + at + key.size(), nullptr);
}

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

class RunnerOptions : public ::testing::TestWithParam<Row> {};

TEST_P(RunnerOptions, Row)
{
    const Row &row = GetParam();
#ifndef HAVE_DOSRUN
    if (row.needs_dosrun) GTEST_SKIP() << "dosrun is not built";
#endif
    std::string pattern = (std::filesystem::temp_directory_path() / "runner-options-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    std::filesystem::create_directory(dir / "D.COM");
    for (const auto &[name, bytes] : row.files) std::ofstream(dir / name, std::ios::binary) << bytes;
    std::vector<std::string> argv = row.argv;
    for (std::string &a : argv)
        if (const auto at = a.find("@DIR"); at != std::string::npos) a.replace(at, 4, dir.string());
    const auto started = std::chrono::steady_clock::now();
    const Result r = run(argv);
    const std::chrono::duration<double, std::milli> wall = std::chrono::steady_clock::now() - started;
    std::filesystem::remove_all(dir);
    EXPECT_EQ(r.exit_status, row.status) << r.err;
    for (const std::string &t : row.out_has) EXPECT_NE(r.out.find(t), std::string::npos) << t << "\n" << r.out;
    for (const std::string &t : row.err_has) EXPECT_NE(r.err.find(t), std::string::npos) << t << "\n" << r.err;
    for (const std::string &t : row.out_lacks) EXPECT_EQ(r.out.find(t), std::string::npos) << t << "\n" << r.out;
    if (row.paced) {
        EXPECT_GE(wall.count(), virtual_ms(r.err)) << "not paced to the wall clock\n" << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Hostile, RunnerOptions, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

// A bad command line is said in one line on stderr that names what is wrong
// and points to --help, with exit 2 and nothing on stdout: the usage's
// eighty lines would scroll that line away.
TEST(RunnerBadCommandLine, IsOneLineThatPointsToHelp)
{
    struct Case {
        std::vector<std::string> argv;
        std::string err;
        bool needs_dosrun = false;
    };
    const std::vector<Case> cases = {
        {{HOST_RUNNER, "--frob"}, "test7e5c-sim: unknown option --frob (see --help)\n"},
        {{HOST_RUNNER, "--events=1"}, "test7e5c-sim: unknown option --events=1 (see --help)\n"},
        {{HOST_RUNNER, "--fault", "no-such"}, "test7e5c-sim: --fault: unknown fault 'no-such' (see --help)\n"},
        {{HOST_RUNNER, "--trace"}, "test7e5c-sim: --trace needs a file name (see --help)\n"},
        {{EE7E5C_RUNNER, "--frob", "list"}, "ee7e5c-sim: unknown option --frob (see --help)\n"},
        {{DOS_RUNNER, "--frob", TEST7E5C_COM}, "dosrun: unknown option --frob (see --help)\n", true},
        // The runner's own checks of its command line say it the same way.
        {{DOS_RUNNER, "X.EXE"}, "dosrun: the program must be a .COM file, not 'X.EXE' (see --help)\n", true},
    };
    for (const Case &c : cases) {
#ifndef HAVE_DOSRUN
        if (c.needs_dosrun) continue;
#endif
        const Result r = run(c.argv);
        EXPECT_EQ(r.exit_status, 2) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "") << c.err;
    }
}

}  // namespace
