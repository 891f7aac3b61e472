// Runs every bench scenario through the host runner and, when it is built,
// through the emulator harness on the DOS binary, and checks the console
// report, the exit status, the failure tones and that the PC is left as it
// was found: the vector table and the controllers' masks (for lines 8 to 15
// the master's cascade line may stay open), no port touched that the program
// does not own (the bench's port-ownership policy, bench/port_owner.h) nor
// one no device claims, no port that two devices decode, no interrupt of the
// real-time clock lost, no interrupt through a vector the program did not
// own but the controllers' spurious answer to a request the program's mask
// withdrew (which a PC's BIOS serves).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"
#include "scenario_table.h"

namespace {

std::string without_cr(std::string s)
{
    std::erase(s, '\r');
    return s;
}

// "key=value key=value" fields of the --events lines starting with `kind`.
std::vector<std::map<std::string, std::string>> events(const std::string &err, const std::string &kind)
{
    std::vector<std::map<std::string, std::string>> found;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first != kind) continue;
        std::map<std::string, std::string> fields;
        for (std::string w; words >> w;) {
            auto eq = w.find('=');
            if (eq == std::string::npos)
                fields[w] = "";
            else
                fields[w.substr(0, eq)] = w.substr(eq + 1);
        }
        found.push_back(fields);
    }
    return found;
}

unsigned hex(const std::string &s) { return static_cast<unsigned>(std::stoul(s, nullptr, 16)); }

void check(const scenarios::Scenario &s, const Result &r)
{
    EXPECT_EQ(without_cr(r.out), s.report);
    EXPECT_EQ(r.exit_status, s.exit_status) << r.err;

    auto tones = events(r.err, "tone");
    ASSERT_EQ(tones.size(), static_cast<size_t>(s.tones)) << r.err;
    for (auto &t : tones) {
        EXPECT_NEAR(std::stoi(t["hz"]), 2000, 5) << r.err;
        EXPECT_NEAR(std::stod(t["length_ms"]), 500.0, 1.0) << r.err;
        EXPECT_EQ(t.count("sounding"), 0u) << "a tone was left sounding\n" << r.err;
    }

    auto pics = events(r.err, "pic");
    ASSERT_EQ(pics.size(), 2u) << r.err;
    for (auto &p : pics) {
        unsigned mask = hex(p["mask"]), initial = hex(p["initial"]);
        if (p.count("master") && s.line >= 8)
            EXPECT_EQ(mask | 0x04, initial | 0x04) << r.err;  // the cascade line may stay open
        else
            EXPECT_EQ(mask, initial) << r.err;
    }
    EXPECT_TRUE(events(r.err, "vector-not-restored").empty()) << r.err;
    for (auto &u : events(r.err, "unexpected-interrupt"))
        EXPECT_EQ(u.count("spurious"), 1u) << "an interrupt through a vector the program did not own\n" << r.err;
    EXPECT_TRUE(events(r.err, "unclaimed-port").empty()) << r.err;
    EXPECT_TRUE(events(r.err, "port-violation").empty()) << "a port the program does not own\n" << r.err;
    EXPECT_TRUE(events(r.err, "port-violation-total").empty()) << r.err;
    std::vector<std::string> decodes;
    for (auto &d : events(r.err, "port-double-decode")) {
        decodes.push_back(d["port"] + " " + d["first"] + " " + d["second"]);
        if (d["at_ms"] != "0.000") ADD_FAILURE() << "two devices decode one port since the run made it so\n" << r.err;
    }
    EXPECT_EQ(decodes, s.power_up_double_decodes) << "two devices decode one port\n" << r.err;
    EXPECT_TRUE(events(r.err, "rtc-interrupt-lost").empty()) << "the real-time clock stopped\n" << r.err;
    EXPECT_EQ(events(r.err, "virtual-time").size(), 1u) << r.err;
}

class Scenario : public ::testing::TestWithParam<scenarios::Scenario> {};

TEST_P(Scenario, HostRunner)
{
    const auto &s = GetParam();
    std::vector<std::string> argv = {HOST_RUNNER, "--events"};
    argv.insert(argv.end(), s.args.begin(), s.args.end());
    check(s, run(argv));
}

#if defined(HAVE_DOSRUN)
TEST_P(Scenario, DosBinaryInEmulator)
{
    const auto &s = GetParam();
    if (!s.emulator) GTEST_SKIP() << "not on the emulator harness (see the row)";
    std::vector<std::string> argv = {DOS_RUNNER, "--events"};
    argv.insert(argv.end(), s.args.begin(), s.args.end());
    argv.push_back(DOS_PROGRAM);
    check(s, run(argv));
}
#endif

INSTANTIATE_TEST_SUITE_P(Bench, Scenario, ::testing::ValuesIn(scenarios::all()),
                         [](const auto &info) { return info.param.name; });

TEST(Runner, BadOptionGetsUsageAndTouchesNothing)
{
    Result r = run({HOST_RUNNER, "--fault", "no-such-fault"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no-such-fault"), std::string::npos) << r.err;
}

}  // namespace
