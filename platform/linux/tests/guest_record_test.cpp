// The record of a run in the Linux guest.  linuxrun writes it on the host
// (--record FILE) from the program's report as it comes back, with the card
// at its place on the guest's bus; the guest build's own --record writes
// the same line on the guest's file system.  A row skips itself where QEMU
// or the guest is missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "scenarios/guest_run.h"
#include "scenarios/record_lines.h"
#include "scenarios/report_lines.h"

namespace {

namespace fs = std::filesystem;

struct GuestRecordRow {
    const char *name;
    std::vector<std::string> options;  // linuxrun's, after its record option
    std::vector<std::string> program;
    int status;
    RecordExpect expect;
};

void PrintTo(const GuestRecordRow &r, std::ostream *os) { *os << r.name; }

// The card never interrupts, so that the verdict is the same on any host.
const GuestRecordRow kGuestRecordRows[] = {
    {"TestOfACardThatNeverInterrupts", {"--fault", "no-interrupt"}, {GUEST_TEST7E5C}, 1,
     {"TEST7E5C", "", "Linux", "fail", 1, {"INT1-NONE"}, "02:08.0", "10B5:9050", "9999:7E5C",
      {{"CNT1", -1000}, {"INT1", 0}}, "LX-1"}},
    // The board's serial from its EEPROM as the card server powers it up.
    {"TestOfABoardWithASerial", {"--fault", "no-interrupt", "--card", "eeprom=@SERIAL:LX-SN-9"}, {GUEST_TEST7E5C}, 1,
     {"TEST7E5C", "", "Linux", "fail", 1, {"INT1-NONE"}, "02:08.0", "10B5:9050", "9999:7E5C", {}, "LX-1", "LX-SN-9"}},
    {"UtilityProgramsABlankBoard", {"--bind", "plx", "--card", "eeprom=blank", "--file", EE_REFERENCE_FILE},
     {GUEST_EE7E5C, "pci=02:08.0", "program", "PCI7E5C.EEP"}, 0,
     {"EE7E5C", "program", "Linux", "pass", 0, {}, "02:08.0", "10B5:9050", "10B5:9050", {}, "LX-1"}},
    // SIGTERM from the guest's init while the counter test runs: the
    // report ends there, the line says the run was cut off, with the
    // status the guest's shell gives a process SIGTERM ended.
    {"SigtermDuringTheCounterTest",
     {"--fault", "no-interrupt", "--signal", "TERM", "--signal-after-text", report::counter_title},
     {GUEST_TEST7E5C}, 143,
     {"TEST7E5C", "", "Linux", "", 143, {}, "02:08.0", "10B5:9050", "9999:7E5C", {}, "LX-1"}},
};

class LinuxGuestRecord : public ::testing::TestWithParam<GuestRecordRow> {};

TEST_P(LinuxGuestRecord, LinuxrunWritesOneLineForTheRun)
{
    SKIP_WITHOUT_GUEST();
    const GuestRecordRow &row = GetParam();
    Scratch s("guest-record");
    const fs::path file = s.dir / "runs.jsonl";
    std::vector<std::string> options = {"--record", file.string(), "--station", "LX-1"};
    options.insert(options.end(), row.options.begin(), row.options.end());
    const Result r = linuxrun_long(with_serial_images(options, EE_REFERENCE_FILE, s.dir), row.program);
    SCOPED_TRACE("stdout:\n" + r.out + "\nstderr:\n" + r.err);
    EXPECT_EQ(r.exit_status, row.status);
    const std::vector<record::Record> records = records_in(file);
    ASSERT_FALSE(records.empty());
    // A boot that never reached the guest's init is tried once more
    // (guest_run.h): its own line, cut off, comes first.
    expect_record(records.back(), row.expect);
}

INSTANTIATE_TEST_SUITE_P(Rows, LinuxGuestRecord, ::testing::ValuesIn(kGuestRecordRows),
                         [](const ::testing::TestParamInfo<GuestRecordRow> &info) {
                             return std::string(info.param.name);
                         });

// The guest build's own record in a real kernel: the static program opens
// its file to append, writes its line and syncs it; the line names the
// station given, the card as the kernel's sysfs shows it and the serial
// the program read from the board's EEPROM through VFIO.
TEST(LinuxGuestRecordOfTheProgram, TheStaticProgramWritesItsOwnLine)
{
    SKIP_WITHOUT_GUEST();
    Scratch images("guest-record");
    const Result r = linuxrun_long(with_serial_images({"--fault", "no-interrupt", "--card", "eeprom=@SERIAL:G-SN-1",
                                                       "--file", GUEST_TEST7E5C},
                                                      EE_REFERENCE_FILE, images.dir),
                                   {"/bin/sh", "-c",
                                    "chmod +x test7e5c && ./test7e5c --record runs.jsonl --station G-1 < /dev/null > /dev/null; "
                                    "./test7e5c --record runs.jsonl --station G-1 < /dev/null > /dev/null; cat runs.jsonl"});
    SCOPED_TRACE("stdout:\n" + r.out + "\nstderr:\n" + r.err);
    EXPECT_EQ(r.exit_status, 0);
    Scratch s("guest-record");
    const fs::path file = s.dir / "runs.jsonl";
    {
        std::ofstream out(file, std::ios::binary);
        out << r.out;
    }
    const std::vector<record::Record> records = records_in(file);
    ASSERT_EQ(records.size(), 2u);
    for (const record::Record &rec : records)
        expect_record(rec, {"TEST7E5C", "", "Linux", "fail", 1, {"INT1-NONE"}, "02:08.0", "10B5:9050", "9999:7E5C",
                            {{"CNT3", -400}}, "G-1", "G-SN-1"});
    EXPECT_NE(records[0].id, records[1].id);
}

}  // namespace
