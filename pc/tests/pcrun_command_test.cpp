// pcrun under a user's hands: a --keep directory with a comma reaches
// QEMU's options escaped, and a signal to pcrun ends QEMU, removes the run's
// directory and is said.  Skipped where QEMU is missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "scenarios/run.h"
#include "scenarios/runner_signal.h"

namespace {

bool have_qemu() { return std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") == 0; }

TEST(PcRunKeep, ADirectoryWithACommaTakesTheRunsFiles)
{
    if (!have_qemu()) GTEST_SKIP() << "QEMU (qemu-system-x86_64) is not installed";
    const std::string base =
        (std::filesystem::temp_directory_path() / ("pcrun-keep-" + std::to_string(::getpid()))).string();
    const std::string keep = base + ",x";
    const Result r = run({PCRUN, "--accel", "tcg", "--card", "eeprom=blank", "--keep", keep, EE7E5C_COM, "list"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    for (const char *file : {"disk.img", "out.txt", "qemu.log", "tone.wav"})
        EXPECT_TRUE(std::filesystem::exists(keep + "/" + file)) << file;
    EXPECT_FALSE(std::filesystem::exists(base));
    std::filesystem::remove_all(keep);
}

// Ctrl-C typed at the program's start (--break-at-ms 0) is DOS's break,
// which the production test ignores: its tests report as without it, and the
// Ctrl-C is gone from the keyboard's buffer, so the closing pattern still
// waits for its key, which never comes here (the run ends at the time limit).
// Left in the buffer, the Ctrl-C would end the pattern as a key.
TEST(PcRunBreak, CtrlCIsDossBreakNotAKey)
{
    if (!have_qemu()) GTEST_SKIP() << "QEMU (qemu-system-x86_64) is not installed";
    const Result r = run({PCRUN, "--accel", "tcg", "--time-limit", "15", "--key-after-text", "never printed",
                          "--break-at-ms", "0", TEST7E5C_COM});
    SCOPED_TRACE("stdout:\n" + r.out + "\nstderr:\n" + r.err);
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_NE(r.out.find("----- Test Result: Counter Test OK!!\n"), std::string::npos);
    // The interrupt test ran to its result (its count is the card's, judged by
    // the interrupt rows; a loaded host may merge periods out of the window).
    EXPECT_NE(r.out.find(" Test Result: ASIC Function Test "), std::string::npos);
    EXPECT_EQ(r.out.find("==========> TEST"), std::string::npos);
}

class PcRunSignalled : public testing::TestWithParam<int> {};

TEST_P(PcRunSignalled, EndsQemuRemovesTheDirectoryAndSaysSo)
{
    if (!have_qemu()) GTEST_SKIP() << "QEMU (qemu-system-x86_64) is not installed";
    const int sig = GetParam();
    // The closing pattern waits for a key that never comes.
    const SignalledRun r = run_and_signal(
        {PCRUN, "--accel", "tcg", "--key-after-text", "never printed", TEST7E5C_COM}, "qemu.log", sig);
    ASSERT_TRUE(r.started) << r.err;
    ASSERT_TRUE(r.ended) << r.err;
    EXPECT_EQ(r.signal, sig) << "exit status " << r.exit_status << "\n" << r.err;
    EXPECT_NE(r.err.find(std::string("pcrun: the run was ended by SIG") + sigabbrev_np(sig) + "\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("pcrun: time limit"), std::string::npos) << r.err;
    EXPECT_FALSE(r.directory_left);
    EXPECT_TRUE(r.naming.empty()) << r.naming.front();
}

INSTANTIATE_TEST_SUITE_P(Rows, PcRunSignalled, testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
