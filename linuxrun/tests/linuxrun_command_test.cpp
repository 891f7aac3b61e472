// linuxrun under a user's hands: what its command line refuses (no guest
// needed), what of the user's reaches the guest and QEMU, and a signal to
// linuxrun.  The guest rows run under TCG and skip where QEMU or the guest
// is missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scenarios/guest_run.h"
#include "scenarios/runner_signal.h"

namespace {

std::filesystem::path scratch(const std::string &name)
{
    return std::filesystem::temp_directory_path() / ("linuxrun-" + name + "-" + std::to_string(::getpid()));
}

// ---- refused at once, in one line, status 2 ------------------------------

struct RefusalRow {
    const char *name;
    std::vector<std::string> args;  // before the program
    std::string says;               // the line, after "linuxrun: " and before " (see --help)"
};

void PrintTo(const RefusalRow &row, std::ostream *os) { *os << row.name; }

class Refused : public testing::TestWithParam<RefusalRow> {};

TEST_P(Refused, InOneLineWithStatusTwo)
{
    const RefusalRow &row = GetParam();
    std::vector<std::string> argv = {LINUXRUN, "--accel", "tcg"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    argv.push_back("/bin/true");
    const Result r = run(argv);
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_EQ(r.err, "linuxrun: " + row.says + " (see --help)\n");
}

const std::string kBig = scratch("big").string();

INSTANTIATE_TEST_SUITE_P(
    Rows, Refused,
    testing::Values(
        // The init's own settings are linuxrun's options' to set.
        RefusalRow{"EnvProgram", {"--env", "program=/bin/true"},
                   "--env: program is a setting of the guest's init, which linuxrun's own options set"},
        RefusalRow{"EnvBind", {"--env", "bind=none"},
                   "--env: bind is a setting of the guest's init, which linuxrun's own options set"},
        RefusalRow{"EnvSignal", {"--env", "signal=KILL"},
                   "--env: signal is a setting of the guest's init, which linuxrun's own options set"},
        // A file goes into the guest whole: a device or a directory is none.
        RefusalRow{"FileDevice", {"--file", "/dev/zero"},
                   "--file /dev/zero: not a regular file (the guest takes a file whole)"},
        RefusalRow{"FileDirectory", {"--file", "/"}, "--file /: not a regular file (the guest takes a file whole)"},
        RefusalRow{"FileMissing", {"--file", "/nonexistent/x"}, "--file /nonexistent/x: No such file or directory"},
        RefusalRow{"FilesTooLarge", {"--file", kBig},
                   "--file " + kBig + ": the files come to 67108865 bytes, more than the 64 MiB the guest's memory takes"},
        // The PC's faults are the bench's own PC's; the card's are served.
        RefusalRow{"FaultOfThePc", {"--fault", "timer2-dead"},
                   "--fault timer2-dead is a fault of the bench's own PC, which linuxrun cannot follow (the bench "
                   "runners serve it)"},
        RefusalRow{"FaultSharedLine", {"--fault", "shared-line=1000"},
                   "--fault shared-line is a fault of the bench's own PC, which linuxrun cannot follow (the bench "
                   "runners serve it)"},
        RefusalRow{"FaultPowerCut", {"--fault", "eeprom-power-cut=3"},
                   "--fault eeprom-power-cut is a fault of the bench's own PC, which linuxrun cannot follow (the "
                   "bench runners serve it)"},
        RefusalRow{"TimeLimitZero", {"--time-limit", "0"},
                   "--time-limit: seconds more than 0 and at most 3600, not '0'"},
        // A typed line reaches the program as typed: not with a character
        // the guest's terminal takes as its own, nor a line's end of its own.
        RefusalRow{"TypeInterrupt", {"--type", "SN\x03"},
                   "--type: character 3 is 03h, Ctrl-C, the terminal's interrupt (a signal)"},
        RefusalRow{"TypeEndOfFile", {"--type", "SN-\x04"}, "--type: character 4 is 04h, Ctrl-D, the terminal's end of file"},
        RefusalRow{"TypeErase", {"--type", "SN\x7f"}, "--type: character 3 is 7Fh, the terminal's erase"},
        RefusalRow{"TypeTwoLines", {"--type", "SN-1\nSN-2"},
                   "--type: character 5 is 0Ah, a line's end (linuxrun ends the line)"}),
    [](const auto &info) { return std::string(info.param.name); });

// The size limit's file: one byte past 64 MiB, sparse.
class BigFile : public testing::Environment {
public:
    void SetUp() override
    {
        std::ofstream(kBig).put('\0');
        std::filesystem::resize_file(kBig, (64u << 20) + 1);
    }
    void TearDown() override { std::filesystem::remove(kBig); }
};
const auto *const kBigFile = testing::AddGlobalTestEnvironment(new BigFile);

// ---- what reaches the guest ------------------------------------------------

// The program's environment holds its --env values as given, a name the
// init uses for a variable of its own (dev, its loop over the bus) too; and
// a card at device 0 of the cards' bus, behind their bridge, is taken.
TEST(Reaches, TheProgramItsEnvironmentAndACardAtDeviceZero)
{
    SKIP_WITHOUT_GUEST();
    Result r = linuxrun({"--card", "dev=0", "--env", "dev=7", "--env", "X=a b", "--env", "status=s"}, {"/usr/bin/env"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const auto has = [&](const std::string &line) { return ("\n" + r.out).find("\n" + line + "\n") != std::string::npos; };
    EXPECT_TRUE(has("dev=7")) << r.out;
    EXPECT_TRUE(has("X=a b")) << r.out;
    EXPECT_TRUE(has("status=s")) << r.out;
    EXPECT_EQ(lines_starting(r.err, "linuxrun: card 0 0000:02:00.0 driver vfio-pci ").size(), 1u) << r.err;
}

// --keep's directory may hold a comma: QEMU's options get it escaped, and
// its files land there, not in a directory the text after the comma names.
TEST(Reaches, QemuTheKeptDirectoryWithACommaEscaped)
{
    SKIP_WITHOUT_GUEST();
    const auto base = scratch("keep");
    const std::string keep = base.string() + ",path=" + base.string() + "-v";
    std::filesystem::create_directories(keep);
    std::filesystem::create_directories(base.string() + "-v");
    Result r = linuxrun({"--card", "none", "--keep", keep}, {"/bin/true"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(keep + "/kernel.log"));
    EXPECT_TRUE(std::filesystem::exists(keep + "/tone.wav"));
    EXPECT_TRUE(std::filesystem::is_empty(base.string() + "-v"));
    std::filesystem::remove_all(base.string() + ",path=");
    std::filesystem::remove_all(base.string() + "-v");
}

// ---- a signal to linuxrun -----------------------------------------------------

// QEMU ends with linuxrun, the run's directory goes, and linuxrun says which
// signal ended it and ends by it.
class Signalled : public testing::TestWithParam<int> {};

TEST_P(Signalled, EndsQemuRemovesTheDirectoryAndSaysSo)
{
    SKIP_WITHOUT_GUEST();
    const int sig = GetParam();
    const SignalledRun r =
        run_and_signal({LINUXRUN, "--accel", "tcg", "--card", "none", "/bin/sleep", "60"}, "kernel.log", sig);
    ASSERT_TRUE(r.started) << r.err;
    ASSERT_TRUE(r.ended) << r.err;
    EXPECT_EQ(r.signal, sig) << "exit status " << r.exit_status << "\n" << r.err;
    EXPECT_NE(r.err.find(std::string("linuxrun: the run was ended by SIG") + sigabbrev_np(sig) + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("linuxrun: time limit"), std::string::npos) << r.err;
    EXPECT_FALSE(r.directory_left);
    EXPECT_TRUE(r.naming.empty()) << r.naming.front();
}

INSTANTIATE_TEST_SUITE_P(Rows, Signalled, testing::Values(SIGTERM, SIGHUP, SIGINT, SIGQUIT),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
