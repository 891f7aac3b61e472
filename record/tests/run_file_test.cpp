// The run's record file (run_file.h): the end time a signal handler writes
// by hand, the line kept ready, one line a run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "record/run_file.h"

namespace {

namespace fs = std::filesystem;

// The hand-made UTC text against dates whose day count is known (leap
// days, a century that is no leap year, the year 2000 that is).
struct TimeCase {
    long long seconds;
    const char *text;
};

const TimeCase kTimes[] = {
    {0, "1970-01-01T00:00:00Z"},
    {951782400, "2000-02-29T00:00:00Z"},
    {951868799, "2000-02-29T23:59:59Z"},
    {1709164800, "2024-02-29T00:00:00Z"},
    {1799069575, "2027-01-04T13:32:55Z"},
    {4107542400, "2100-03-01T00:00:00Z"},  // 2100 has no 29 February
    {4107542399, "2100-02-28T23:59:59Z"},
};

TEST(RunFileTime, TheHandlersUtcTextIsTheCalendars)
{
    for (const TimeCase &c : kTimes) {
        char text[21] = {};
        record::utc_text(c.seconds, text);
        EXPECT_EQ(std::string(text, 20), c.text) << c.seconds;
    }
}

std::string contents(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Scratch {
    fs::path dir;
    Scratch()
    {
        std::string pattern = (fs::temp_directory_path() / "run-file-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
    }
    ~Scratch() { fs::remove_all(dir); }
};

constexpr const char *kHalfReport = "Total 7E5C board number=1\n>>> Reset Test for PCI_7E5C:\n"
                                    "----- Test Result: Reset Test OK!!\n";

// The ready line is the report so far, cut off, with the time of its
// writing; once it is written the run's own end writes nothing more, and
// a second ready write nothing either.
TEST(RunFileReady, TheReadyLineIsTheReportSoFarAndTheRunHasOneLine)
{
    Scratch s;
    record::RunFile file;
    file.path = (s.dir / "runs.jsonl").string();
    std::string why;
    ASSERT_TRUE(file.open("bench", why)) << why;
    file.context.program = "TEST7E5C";
    file.prepare_cut_off();
    file.console(kHalfReport);
    record::RunFile::write_prepared();
    record::RunFile::write_prepared();
    EXPECT_TRUE(file.write(0, false, why));
    const std::string text = contents(file.path);
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    std::string error;
    const auto r = record::from_json(text.substr(0, text.size() - 1), &error, nullptr);
    ASSERT_TRUE(r) << error;
    EXPECT_TRUE(r->cut_off);
    EXPECT_EQ(r->verdict, "");
    EXPECT_FALSE(r->exit_status);
    ASSERT_FALSE(r->tests.empty());
    EXPECT_EQ(r->tests[0].name, "reset");
    EXPECT_EQ(r->tests[0].outcome, record::Outcome::Pass);
    EXPECT_NE(r->end, "0000-00-00T00:00:00Z");
    EXPECT_LE(r->start, r->end);
}

// Without a ready line (a runner's run), a signal's write leaves nothing and
// the run's end writes its line.
TEST(RunFileReady, NoReadyLineNoCutOffWrite)
{
    Scratch s;
    record::RunFile file;
    file.path = (s.dir / "runs.jsonl").string();
    std::string why;
    ASSERT_TRUE(file.open("bench", why)) << why;
    file.console(kHalfReport);
    record::RunFile::write_prepared();
    EXPECT_EQ(contents(file.path), "");
    EXPECT_TRUE(file.write(3, true, why));
    EXPECT_NE(contents(file.path).find("\"exit\":3,\"cut_off\":true}\n"), std::string::npos) << contents(file.path);
}

}  // namespace
