// pcrun's record of a run (--record FILE): the report the program printed
// on the real BIOS read into one line, with the card where the runner put
// it; a run ended at the time limit cut off.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "scenarios/record_lines.h"
#include "scenarios/run.h"

namespace {

namespace fs = std::filesystem;

bool qemu_installed() { return std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") == 0; }

struct RecordRow {
    const char *name;
    std::vector<std::string> argv;  // after pcrun and its record option
    int status;
    RecordExpect expect;
};

void PrintTo(const RecordRow &row, std::ostream *os) { *os << row.name; }

// The card never interrupts, so that the verdict and the codes are the same
// however loaded the host (under TCG a loaded host can miss the card's
// periods: the count is the card's, the verdict then a failure).
const RecordRow kRecordRows[] = {
    {"CardThatNeverInterrupts", {"--accel", "tcg", "--fault", "no-interrupt", TEST7E5C_COM}, 1,
     {"TEST7E5C", "", "real BIOS", "fail", 1, {"INT1-NONE"}, "00:08.0", "10B5:9050", "9999:7E5C",
      {{"CNT1", -1000}, {"LATCH1", -1000}, {"INT1", 0}}}},
    {"LatchFaultAtDevice10",
     {"--accel", "tcg", "--card", "dev=10", "--fault", "no-index", "--fault", "no-interrupt", TEST7E5C_COM}, 1,
     {"TEST7E5C", "", "real BIOS", "fail", 1, {"LATCH-VALUE", "INT1-NONE"}, "00:0a.0", "10B5:9050", "9999:7E5C",
      {{"LATCH2", 0}}}},
    // The board's serial from its EEPROM, as the card server powers it up.
    {"BoardWithASerial", {"--accel", "tcg", "--card", "eeprom=@SERIAL:PC-SN-3", "--fault", "no-interrupt", TEST7E5C_COM},
     1,
     {"TEST7E5C", "", "real BIOS", "fail", 1, {"INT1-NONE"}, "00:08.0", "10B5:9050", "9999:7E5C", {}, {}, "PC-SN-3"}},
    {"TimeLimitCutsTheRunOff",
     {"--accel", "tcg", "--time-limit", "3", "--key-after-text", "never printed", TEST7E5C_COM}, 3,
     {"TEST7E5C", "", "real BIOS", "", 3, {}, "00:08.0", "10B5:9050", "9999:7E5C"}},
};

class PcRunRecord : public ::testing::TestWithParam<RecordRow> {};

TEST_P(PcRunRecord, OneLineNamesTheRunAndTheCard)
{
    const RecordRow &row = GetParam();
    if (!qemu_installed()) GTEST_SKIP() << "QEMU (qemu-system-x86_64) is not installed";
    Scratch scratch("pcrun-record");
    const fs::path &dir = scratch.dir;
    const fs::path file = dir / "runs.jsonl";
    std::vector<std::string> argv = {PCRUN, "--record", file.string(), "--station", "PC-1"};
    argv.insert(argv.end(), row.argv.begin(), row.argv.end());
    const Result r = run(with_serial_images(argv, EE_REFERENCE_FILE, dir));
    EXPECT_EQ(r.exit_status, row.status) << r.err;
    const std::vector<record::Record> records = records_in(file);
    ASSERT_EQ(records.size(), 1u);
    RecordExpect e = row.expect;
    e.station = "PC-1";
    expect_record(records[0], e);
}

INSTANTIATE_TEST_SUITE_P(Rows, PcRunRecord, ::testing::ValuesIn(kRecordRows),
                         [](const ::testing::TestParamInfo<RecordRow> &info) { return std::string(info.param.name); });

}  // namespace
