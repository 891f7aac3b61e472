// The runners as a hostile user tries them: options that would make a run
// loop for ever, crash, or lose what it reported; arguments that could be
// taken for one another.  Each row is one command line and what must come
// of it: a clear error, or a bounded run that keeps its report.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "run.h"

namespace {

struct Row {
    const char *name;
    std::vector<std::string> argv;  // @DIR: a fresh directory of the row's own
    int status;
    std::vector<std::string> out_has, err_has, out_lacks;
    bool needs_dosrun = false;
};

const std::string kKeyNeverComes = "4000000000";  // polls: far past the run's virtual hour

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
     {"==========> TEST OK <"}, {}, {}, true},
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
    // processor-time budget (minutes to the virtual hour otherwise), with
    // the report printed so far.
    {"DosRunWithoutItsKeyIsBounded",
     {DOS_RUNNER, "--cpu-limit-s", "5", "--key-after", kKeyNeverComes, TEST7E5C_COM}, 3,
     {"----- Test Result: ASIC Function Test OK!!"}, {"processor time limit reached"}, {}, true},
    // Killed from outside while waiting for the key: the report so far is
    // out, not lost in a buffer.
    {"KilledDosRunKeepsItsReport",
     {"timeout", "-s", "TERM", "8", DOS_RUNNER, "--key-after", kKeyNeverComes, TEST7E5C_COM}, 124,
     {"----- Test Result: ASIC Function Test OK!!"}, {}, {}, true},
    {"KilledHostRunKeepsItsReport",
     {"timeout", "-s", "TERM", "8", HOST_RUNNER, "--realtime", "--key-after", kKeyNeverComes}, 124,
     {"----- Test Result: ASIC Function Test OK!!"}, {}, {}},
    // The EEPROM utility's runner knows the bench's value options from the
    // bench's own table: their values are not the request.
    {"EepromUtilityKeyAtMs", {EE7E5C_RUNNER, "--key-at-ms", "5", "read", "3"}, 0, {"word 03 = "}, {}, {}},
    {"EepromUtilityDeviceValue", {EE7E5C_RUNNER, "--device", "id=8086:1229,bar0=0xD000:32", "list"}, 0,
     {"1 board(s)."}, {}, {}},
    // Its help describes the utility.
    {"EepromUtilityHelp", {EE7E5C_RUNNER, "--help"}, 0, {"Runs the EEPROM utility EE7E5C"}, {}, {"production test"}},
};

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
    std::vector<std::string> argv = row.argv;
    for (std::string &a : argv)
        if (a.rfind("@DIR", 0) == 0) a = dir.string() + a.substr(4);
    const Result r = run(argv);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(r.exit_status, row.status) << r.err;
    for (const std::string &t : row.out_has) EXPECT_NE(r.out.find(t), std::string::npos) << t << "\n" << r.out;
    for (const std::string &t : row.err_has) EXPECT_NE(r.err.find(t), std::string::npos) << t << "\n" << r.err;
    for (const std::string &t : row.out_lacks) EXPECT_EQ(r.out.find(t), std::string::npos) << t << "\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(Hostile, RunnerOptions, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
