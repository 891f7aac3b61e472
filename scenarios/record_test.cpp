// The runners' record of a run (--record FILE, --station NAME): one line
// appended for each run, the report read into checks and failure codes,
// the board the runner placed named by its location and identifiers, a run
// the runner stops said cut off, a record that cannot be written a fault of
// the run, and the lines the rows wrote taken by line7e5c's ingest.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "record_lines.h"
#include "report_lines.h"
#include "run.h"

namespace {

namespace fs = std::filesystem;

const std::string kKeyNeverComes = "4000000000";  // polls: far past the run's virtual hour

struct Row {
    const char *name;
    std::vector<std::string> argv;  // the record's option is put after the runner's name
    int status;
    RecordExpect expect;
    bool needs_dosrun = false;
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

const RecordExpect kGoodTest = {"TEST7E5C", "", "bench", "pass", 0, {}, "00:08.0", "10B5:9050", "9999:7E5C",
                                {{"CNT1", -1000}, {"CNT2", 1000}, {"CNT3", -400}, {"LATCH1", -1000}}};

RecordExpect on(RecordExpect e, std::string platform)
{
    e.platform = std::move(platform);
    return e;
}

const std::vector<Row> kRows = {
    {"HostRunnerGoodCard", {HOST_RUNNER, "--station", "T-7"}, 0,
     [] {
         RecordExpect e = kGoodTest;
         e.station = "T-7";
         return e;
     }()},
    // The failure codes, one for each error line.
    {"HostRunnerLatchFault", {HOST_RUNNER, "--fault", "no-index"}, 1,
     {"TEST7E5C", "", "bench", "fail", 1, {"LATCH-VALUE"}, "00:08.0", "10B5:9050", "9999:7E5C",
      {{"LATCH1", 0}, {"CNT1", -1000}}}},
    {"HostRunnerNoInterrupts", {HOST_RUNNER, "--fault", "no-interrupt"}, 1,
     {"TEST7E5C", "", "bench", "fail", 1, {"INT1-NONE"}, "00:08.0", "10B5:9050", "9999:7E5C", {{"INT1", 0}}}},
    // The board is where the runner put it, on the ids it gave it.
    {"HostRunnerCardAtDevice12OnTheMakersIds", {HOST_RUNNER, "--card", "ids=maker,dev=12"}, 0,
     [] {
         RecordExpect e = kGoodTest;
         e.location = "00:0c.0";
         e.ids = "3F6D:7E5C";
         return e;
     }()},
    // A board on other subsystem ids is no card the test takes: no board.
    // The board's serial from its EEPROM (the test's report does not say it).
    {"HostRunnerBoardWithASerial", {HOST_RUNNER, "--card", "eeprom=@SERIAL:SN-2027-0042"}, 0,
     [] {
         RecordExpect e = kGoodTest;
         e.serial = "SN-2027-0042";
         return e;
     }()},
    {"EepromRunnerWritesASerial", {EE7E5C_RUNNER, "serial", "SN-7"}, 0,
     {"EE7E5C", "serial", "bench", "pass", 0, {}, "00:08.0", "10B5:9050", "9999:7E5C", {}, {}, "SN-7"}},
    {"HostRunnerNoCard", {HOST_RUNNER, "--card", "subid=0x1234"}, 2,
     {"TEST7E5C", "", "bench", "nothing", 2, {"NO-CARD"}, "", "", ""}},
    // A run the runner stops at its time limit is cut off: no verdict, the
    // runner's status.
    {"HostRunnerTimeLimitCutsTheRunOff", {HOST_RUNNER, "--key-after", kKeyNeverComes}, 3,
     {"TEST7E5C", "", "bench", "", 3, {}, "00:08.0", "10B5:9050", "9999:7E5C", {{"INT1", 205}}}},
    {"EepromRunnerProgramsABlankBoard",
     {EE7E5C_RUNNER, "--dos-dir", EE_REFERENCE_DIR, "--card", "eeprom=blank", "pci=00:08.0", "program", "PCI7E5C.EEP"},
     0, {"EE7E5C", "program", "bench", "pass", 0, {}, "00:08.0", "10B5:9050", "10B5:9050"}},
    {"EepromRunnerWriteFails",
     {EE7E5C_RUNNER, "--dos-dir", EE_REFERENCE_DIR, "--fault", "eeprom-stuck-busy", "program", "PCI7E5C.EEP"}, 1,
     {"EE7E5C", "program", "bench", "fail", 1, {"EE-WRITE"}, "00:08.0", "10B5:9050", "9999:7E5C"}},
    {"EepromRunnerBoardByItsPlace",
     {EE7E5C_RUNNER, "--dos-dir", EE_REFERENCE_DIR, "--card", "dev=9", "--card", "dev=11", "pci=00:0b.0", "compare",
      "PCI7E5C.EEP"},
     0, {"EE7E5C", "compare", "bench", "pass", 0, {}, "00:0b.0", "10B5:9050", "9999:7E5C"}},
    {"EmulatorGoodCard", {DOS_RUNNER, TEST7E5C_COM}, 0, on(kGoodTest, "emulator"), true},
    {"EmulatorInterruptsTooFew", {DOS_RUNNER, "--fault", "int-rate=150", TEST7E5C_COM}, 1,
     {"TEST7E5C", "", "emulator", "fail", 1, {"INT1-LOW"}, "00:08.0", "10B5:9050", "9999:7E5C", {{"INT1", 150}}},
     true},
    {"EmulatorBoardWithASerial", {DOS_RUNNER, "--card", "eeprom=@SERIAL:EMU-SN-1", TEST7E5C_COM}, 0,
     [] {
         RecordExpect e = on(kGoodTest, "emulator");
         e.serial = "EMU-SN-1";
         return e;
     }(),
     true},
    {"EmulatorEepromUtility",
     {DOS_RUNNER, "--dos-dir", EE_REFERENCE_DIR, EE7E5C_COM, "compare", "PCI7E5C.EEP"}, 0,
     {"EE7E5C", "compare", "emulator", "pass", 0, {}, "00:08.0", "10B5:9050", "9999:7E5C"}, true},
};

class RunnerRecord : public ::testing::TestWithParam<Row> {};

TEST_P(RunnerRecord, OneLineNamesTheRunTheBoardAndEachCheck)
{
    const Row &row = GetParam();
#ifndef HAVE_DOSRUN
    if (row.needs_dosrun) GTEST_SKIP() << "dosrun is not built";
#endif
    Scratch s;
    const fs::path file = s.dir / "runs.jsonl";
    std::vector<std::string> argv = with_serial_images(row.argv, EE_REFERENCE_FILE, s.dir);
    argv.insert(argv.begin() + 1, {"--record", file.string()});
    const Result r = run(argv);
    EXPECT_EQ(r.exit_status, row.status) << r.err;
    const std::vector<record::Record> records = records_in(file);
    ASSERT_EQ(records.size(), 1u) << slurp(file);
    expect_record(records[0], row.expect);
    // The station is the host's name unless one is given.
    if (row.expect.station.empty()) {
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        EXPECT_EQ(records[0].station, host);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, RunnerRecord, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

// Two runs appended to one file: two lines, two run ids; the station's
// ingest takes both once.
TEST(RunnerRecordFile, TwoRunsAppendTwoLinesWithTheirOwnIdsAndIngestTakesThemOnce)
{
    Scratch s;
    const std::string file = (s.dir / "runs.jsonl").string();
    EXPECT_EQ(run({HOST_RUNNER, "--record", file}).exit_status, 0);
    EXPECT_EQ(run({HOST_RUNNER, "--record", file, "--fault", "no-index"}).exit_status, 1);
    const std::vector<record::Record> records = records_in(file);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].id, records[1].id);
    EXPECT_EQ(records[0].verdict, "pass");
    EXPECT_EQ(records[1].verdict, "fail");

    const std::string db = (s.dir / "line.db").string(), spool = (s.dir / "spool").string();
    Result first = run({LINE7E5C, "ingest", "--db", db, "--spool", spool, file});
    EXPECT_EQ(first.exit_status, 0) << first.err;
    EXPECT_NE(first.out.find("ingested 2 run(s), 0 already in the database"), std::string::npos) << first.out;
    Result again = run({LINE7E5C, "ingest", "--db", db, "--spool", spool, file});
    EXPECT_NE(again.out.find("ingested 0 run(s), 2 already in the database"), std::string::npos) << again.out;
}

// Every row's record, good, failed, cut off and of the EEPROM station, in
// one file: line7e5c takes each line (none skipped, none doubled).
TEST(RunnerRecordFile, IngestTakesEveryLineTheRowsWrote)
{
    Scratch s;
    const std::string file = (s.dir / "runs.jsonl").string();
    std::size_t runs = 0;
    for (const Row &row : kRows) {
#ifndef HAVE_DOSRUN
        if (row.needs_dosrun) continue;
#endif
        std::vector<std::string> argv = with_serial_images(row.argv, EE_REFERENCE_FILE, s.dir);
        argv.insert(argv.begin() + 1, {"--record", file});
        EXPECT_EQ(run(argv).exit_status, row.status) << row.name;
        ++runs;
    }
    const std::string db = (s.dir / "line.db").string(), spool = (s.dir / "spool").string();
    Result r = run({LINE7E5C, "ingest", "--db", db, "--spool", spool, file});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("ingested " + std::to_string(runs) + " run(s), 0 already in the database"), std::string::npos)
        << r.out;
}

// A fault of the harness (the program runs an invalid instruction) ends
// the run with status 4, its line cut off.
TEST(RunnerRecordFile, AFaultOfTheHarnessLeavesACutOffLine)
{
#ifndef HAVE_DOSRUN
    GTEST_SKIP() << "dosrun is not built";
#endif
    Scratch s;
    const std::string program = (s.dir / "FAULT.COM").string(), file = (s.dir / "runs.jsonl").string();
    {
        const std::string invalid_instruction("\x0F\x0B", 2);  // ud2
        std::ofstream out(program, std::ios::binary);
        out << invalid_instruction;
    }
    EXPECT_EQ(run({DOS_RUNNER, "--record", file, program}).exit_status, 4);
    const std::vector<record::Record> records = records_in(file);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].cut_off);
    EXPECT_EQ(records[0].verdict, "");
    EXPECT_EQ(records[0].exit_status, 4);
    EXPECT_EQ(records[0].platform, "emulator");
}

// A record that cannot be written is a fault of the run, said in one line;
// one that cannot be opened stops the run before it starts.
TEST(RunnerRecordFile, ARecordThatCannotBeWrittenIsAFaultOfTheRun)
{
    Result full = run({HOST_RUNNER, "--record", "/dev/full"});
    EXPECT_EQ(full.exit_status, 4);
    EXPECT_EQ(full.err, "test7e5c-sim: cannot write the record to /dev/full: No space left on device\n");
    EXPECT_NE(full.out.find(report::verdict_ok), std::string::npos);

    Scratch s;
    const std::string missing = (s.dir / "no-such-dir" / "runs.jsonl").string();
    Result closed = run({EE7E5C_RUNNER, "--record", missing, "list"});
    EXPECT_EQ(closed.exit_status, 2);
    EXPECT_EQ(closed.err, "ee7e5c-sim: cannot open the record file " + missing + ": No such file or directory\n");
    EXPECT_EQ(closed.out, "");
}

}  // namespace
