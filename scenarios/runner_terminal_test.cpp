// The real-time runners in a terminal (a pseudo-terminal here), as a person
// at the bench runs them: Ctrl-C typed during the production test is DOS's
// break, which the test ignores, not the runner's end; the key at the end
// comes from the terminal.  The row judges how the run ended and what it
// printed, never how long it took.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "report_lines.h"

namespace {

struct TerminalRun {
    bool ended = false;
    int signal = 0;
    int exit_status = -1;
    std::string text;  // all the terminal showed
    bool break_typed = false;
};

// Runs argv on a new terminal; types Ctrl-C once the terminal shows
// break_after, and Enter, again and again, once it shows key_after.
TerminalRun run_in_terminal(const std::vector<std::string> &argv, const std::string &break_after,
                            const std::string &key_after)
{
    using namespace std::chrono;
    TerminalRun r;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    const auto give_up = steady_clock::now() + seconds(90);
    auto last_key = steady_clock::now();
    int status = 0;
    while (steady_clock::now() < give_up) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buf[4096];
            const ssize_t got = ::read(master, buf, sizeof buf);
            if (got > 0) r.text.append(buf, static_cast<std::size_t>(got));
        }
        if (!r.break_typed && r.text.find(break_after) != std::string::npos) {
            r.break_typed = ::write(master, "\x03", 1) == 1;
        }
        if (r.text.find(key_after) != std::string::npos && steady_clock::now() - last_key > milliseconds(200)) {
            last_key = steady_clock::now();
            if (::write(master, "\r", 1) != 1) break;
        }
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            r.ended = true;
            break;
        }
    }
    if (!r.ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    // What is still on its way.
    for (pollfd p{master, POLLIN, 0}; ::poll(&p, 1, 100) > 0;) {
        char buf[4096];
        const ssize_t got = ::read(master, buf, sizeof buf);
        if (got <= 0) break;
        r.text.append(buf, static_cast<std::size_t>(got));
    }
    ::close(master);
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

struct TerminalRow {
    const char *name;
    std::vector<std::string> argv;
};

void PrintTo(const TerminalRow &row, std::ostream *os) { *os << row.name; }

class InATerminal : public testing::TestWithParam<TerminalRow> {};

TEST_P(InATerminal, CtrlCDuringTheCounterTestIsTheProgramsBreak)
{
    const TerminalRun r = run_in_terminal(GetParam().argv, report::counter_title, "press a key to end the closing pattern");
    ASSERT_TRUE(r.ended) << r.text;
    EXPECT_TRUE(r.break_typed) << r.text;
    EXPECT_EQ(r.signal, 0) << "the runner died of a signal\n" << r.text;
    EXPECT_EQ(r.exit_status, 0) << r.text;
    EXPECT_NE(r.text.find(report::text(report::counter_ok)), std::string::npos) << r.text;
    EXPECT_NE(r.text.find(report::text(report::verdict_ok)), std::string::npos) << r.text;
}

std::vector<TerminalRow> terminal_rows()
{
    std::vector<TerminalRow> rows = {{"HostRunner", {HOST_RUNNER, "--realtime"}}};
#if defined(HAVE_DOSRUN)
    rows.push_back({"DosBinaryInEmulator", {DOS_RUNNER, "--realtime", TEST7E5C_COM}});
#endif
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Realtime, InATerminal, testing::ValuesIn(terminal_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
