// The Linux programs' record of a run (platform/linux/station_record.h) on
// the fake kernel: the production test's and the utility's line with the
// board the machine found, a record that cannot be written a lost output
// (status 2), and SIGTERM during the counter test: the cards put safe,
// then the line kept ready written by the handler, cut off, with what the
// report had by then.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/dos_directory.h"
#include "platform/linux/exit_safety.h"
#include "platform/linux/linux_machine.h"
#include "platform/linux/station_record.h"
#include "scenarios/record_lines.h"
#include "scenarios/report_lines.h"
#include "unittests/linux_fake_kernel.h"

int test7e5c_main();
int ee7e5c_main();

namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kEnterKey = 0x1C0D;

// A station with one card and the record of its run in a file of the
// test's own.
struct RecordStation {
    fake::SysfsTree tree;
    fake::Kernel kernel;
    fake::CardVfio vfio{kernel};
    fake::TempDir dir;
    std::string console;
    std::vector<std::string> notes;
    record::RunFile file;
    linuxpc::StationRecord station{file, "TEST7E5C", "test7e5c"};
    std::unique_ptr<linuxpc::LinuxMachine> machine;
    // Called with each piece of console text after it is kept.
    std::function<void()> on_console;

    explicit RecordStation(const char *program = "TEST7E5C", const char *name = "test7e5c")
        : station(file, program, name)
    {
        file.path = (dir.path() / "runs.jsonl").string();
        file.station = "L-1";
    }

    void add(const std::string &location, const bench::CardConfig &config = {})
    {
        bench::Card &card = vfio.add_card(location, config, true);
        tree.add_function(location, fake::config_bytes(card.config), linuxpc::LinuxMachine::kVfioDriver, 7);
    }

    // The program's run as its main makes it: the record's file, the
    // machine, the record attached, the program, the end.
    int run(int (*program)(), const std::vector<std::string> &request = {})
    {
        std::string why;
        if (!station.open(why)) {
            ADD_FAILURE() << why;
            return -1;
        }
        machine = std::make_unique<linuxpc::LinuxMachine>(tree.paths(), vfio, vfio,
                                                          [this](const std::string &l) { notes.push_back(l); });
        machine->set_console([this](std::string_view t) {
            console.append(t);
            if (on_console) on_console();
        });
        machine->set_key_source([] { return std::optional<std::uint16_t>{kEnterKey}; });
        if (!machine->open(why)) {
            ADD_FAILURE() << why;
            return -1;
        }
        station.attach(*machine, request);
        const int status = program();
        machine->finish();
        return station.end(status);
    }

    std::vector<record::Record> records() const { return records_in(file.path); }
};

bench::CardConfig without_interrupt_pin()
{
    bench::CardConfig c;
    const bench::Eeprom93c46::Image image = bench::default_eeprom_image(c);
    c.eeprom.assign(image.begin(), image.end());
    c.eeprom[bench::kEeInterruptPin] = 0;
    return c;
}

struct TestRow {
    const char *name;
    const char *location;
    bench::CardConfig card;
    int status;
    RecordExpect expect;
};

void PrintTo(const TestRow &row, std::ostream *os) { *os << row.name; }

const TestRow kTestRows[] = {
    {"GoodCard", "0000:00:08.0", {}, 0,
     {"TEST7E5C", "", "Linux", "pass", 0, {}, "00:08.0", "10B5:9050", "9999:7E5C",
      {{"CNT1", -1000}, {"LATCH3", -400}}, "L-1"}},
    {"CardWithoutAnInterruptBehindABridge", "0000:02:08.0", without_interrupt_pin(), 1,
     {"TEST7E5C", "", "Linux", "fail", 1, {"INT-NO-LINE"}, "02:08.0", "10B5:9050", "9999:7E5C", {{"CNT2", 1000}},
      "L-1"}},
};

class LinuxRecord : public ::testing::TestWithParam<TestRow> {};

TEST_P(LinuxRecord, TheProductionTestsRunIsOneLineWithTheBoardTheMachineFound)
{
    const TestRow &row = GetParam();
    RecordStation s;
    s.add(row.location, row.card);
    EXPECT_EQ(s.run(test7e5c_main), row.status) << s.console;
    const std::vector<record::Record> records = s.records();
    ASSERT_EQ(records.size(), 1u);
    expect_record(records[0], row.expect);
}

INSTANTIATE_TEST_SUITE_P(Station, LinuxRecord, ::testing::ValuesIn(kTestRows),
                         [](const ::testing::TestParamInfo<TestRow> &info) { return std::string(info.param.name); });

TEST(LinuxRecordOfTheUtility, NamesItsRequestAndTheBoardItsLocationNames)
{
    RecordStation s("EE7E5C", "ee7e5c");
    s.add("0000:00:08.0");
    s.add("0000:00:0a.0");
    fake::TempDir files;
    fs::copy_file(EE_REFERENCE_FILE, files.path() / "PCI7E5C.EEP");
    host::set_program_arguments(" pci=0000:00:0a.0 compare PCI7E5C.EEP");
    host::set_file_directory(files.path());
    EXPECT_EQ(s.run(ee7e5c_main, {"pci=0000:00:0a.0", "compare", "PCI7E5C.EEP"}), 0) << s.console;
    host::set_program_arguments("");
    const std::vector<record::Record> records = s.records();
    ASSERT_EQ(records.size(), 1u);
    expect_record(records[0], {"EE7E5C", "compare", "Linux", "pass", 0, {}, "00:0a.0", "10B5:9050", "9999:7E5C"});
}

// A line the disk does not take is the run's lost output: status 2 (the
// report lost to a full disk is so too), said on stderr; a failure stays
// no success either way.
TEST(LinuxRecordOfTheRun, ARecordThatCannotBeWrittenEndsTheRunWithStatus2)
{
    RecordStation s;
    s.file.path = "/dev/full";
    s.add("0000:00:08.0");
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.run(test7e5c_main), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "test7e5c: cannot write the record to /dev/full: No space left on device\n");
    EXPECT_NE(s.console.find(report::verdict_ok), std::string::npos);
}

// Two runs in one file: two lines, two run ids.
TEST(LinuxRecordOfTheRun, TwoRunsAppendTwoLinesWithTheirOwnIds)
{
    fake::TempDir dir;
    const std::string path = (dir.path() / "runs.jsonl").string();
    for (int run = 0; run < 2; ++run) {
        RecordStation s;
        s.file.path = path;
        s.add("0000:00:08.0");
        EXPECT_EQ(s.run(test7e5c_main), 0);
    }
    const std::vector<record::Record> records = records_in(path);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].id, records[1].id);
}

// SIGTERM while the counter test runs: the child ends by the signal, its
// card's interrupt off at the bridge, and its one line says the run was
// cut off, with the tests that had ended by then.
TEST(LinuxRecordOfTheRun, SigtermDuringTheCounterTestLeavesACutOffLine)
{
    fake::TempDir dir;
    const std::string path = (dir.path() / "runs.jsonl").string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        linuxpc::exit_safety::install();
        RecordStation s;
        s.file.path = path;
        s.add("0000:00:08.0");
        bool counting = false;
        s.on_console = [&] {
            // The first text after the counter test's headline: the signal
            // comes to this thread while the test counts.
            if (counting) ::raise(SIGTERM);
            counting = s.console.find(report::counter_title) != std::string::npos;
        };
        s.run(test7e5c_main);
        ::_exit(99);  // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    const std::vector<record::Record> records = records_in(path);
    ASSERT_EQ(records.size(), 1u);
    const record::Record &r = records[0];
    EXPECT_TRUE(r.cut_off);
    EXPECT_EQ(r.verdict, "");
    EXPECT_FALSE(r.exit_status.has_value());
    EXPECT_EQ(r.board.location, "00:08.0");
    EXPECT_EQ(r.platform, "Linux");
    EXPECT_EQ(r.end.size(), 20u);
    EXPECT_LE(r.start, r.end);
    EXPECT_NE(r.end, "0000-00-00T00:00:00Z");
    std::vector<std::string> tests;
    for (const record::TestResult &t : r.tests) tests.push_back(t.name + " " + record::outcome_name(t.outcome));
    EXPECT_EQ(tests, (std::vector<std::string>{"reset pass", "dio pass", "counter not run", "interrupt not run"}));
}

}  // namespace
