// pcrun under a user's hands: a --keep directory with a comma reaches
// QEMU's options escaped, a line typed at the keyboard comes whole and
// before the key, and a signal to pcrun ends QEMU, removes the run's
// directory and is said.  Skipped where QEMU is missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scenarios/report_lines.h"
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
    EXPECT_NE(r.out.find(report::counter_ok), std::string::npos);
    // The interrupt test ran to its result (its count is the card's, judged by
    // the interrupt rows; a loaded host may merge periods out of the window).
    EXPECT_NE(r.out.find(" " + report::result_of(report::interrupt_test) + " "), std::string::npos);
    EXPECT_EQ(r.out.find(report::verdict_of), std::string::npos);
}

// A program that reads the keyboard only a second after its start (18
// timer ticks of the BIOS's count), then echoes each key through DOS until
// Enter: by then a line typed at full speed would have filled the BIOS's
// 15-key buffer and lost the rest.
//   xor ax,ax; mov es,ax; mov bx,[es:46Ch]; add bx,18
//   wait: cmp [es:46Ch],bx; jne wait
//   key: mov ah,0; int 16h; cmp al,0Dh; je done
//        mov dl,al; mov ah,2; int 21h; jmp key
//   done: mov ax,4C00h; int 21h
const std::vector<unsigned char> kLateReader = {
    0x31, 0xC0, 0x8E, 0xC0, 0x26, 0x8B, 0x1E, 0x6C, 0x04, 0x83, 0xC3, 0x12,  // the tick count, plus 18
    0x26, 0x39, 0x1E, 0x6C, 0x04, 0x75, 0xF9,                                // wait
    0xB4, 0x00, 0xCD, 0x16, 0x3C, 0x0D, 0x74, 0x08,                          // key
    0x88, 0xC2, 0xB4, 0x02, 0xCD, 0x21, 0xEB, 0xF0,                          // its echo
    0xB8, 0x00, 0x4C, 0xCD, 0x21,                                            // done
};

// With each way of pressing the key: it comes after the typed line, even
// when it is due at the start.
class PcRunTyped : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(PcRunTyped, TheLineComesWholeToALateReaderBeforeTheKey)
{
    if (!have_qemu()) GTEST_SKIP() << "QEMU (qemu-system-x86_64) is not installed";
    const std::string com =
        (std::filesystem::temp_directory_path() / ("pcrun-late-reader-" + std::to_string(::getpid()) + ".com")).string();
    {
        std::ofstream f(com, std::ios::binary);
        f.write(reinterpret_cast<const char *>(kLateReader.data()), static_cast<std::streamsize>(kLateReader.size()));
    }
    const std::string line = "ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789";  // 37 keys, Shift on 26
    std::vector<std::string> argv = {PCRUN, "--accel", "tcg", "--card", "none", "--type", line};
    argv.insert(argv.end(), GetParam().begin(), GetParam().end());
    argv.push_back(com);
    const Result r = run(argv);
    std::filesystem::remove(com);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, line);
}

INSTANTIATE_TEST_SUITE_P(Keys, PcRunTyped,
                         testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--key-early"},
                                         std::vector<std::string>{"--key-at-ms", "0"}),
                         [](const auto &info) {
                             return info.param.empty() ? std::string("Default")
                                    : info.param[0] == "--key-early" ? std::string("KeyEarly")
                                                                     : std::string("KeyAtTheStart");
                         });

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
