// A signal to a runner that boots QEMU (pcrun, linuxrun), for their rows:
// the runner runs with its run's directory under a TMPDIR of the row's own;
// once QEMU has started in it (a file the runner names there), the signal
// is sent; then the row sees how the runner ended, what it said, whether
// the directory is gone and whether any process still names it (QEMU's
// command line does).
#ifndef SCENARIOS_RUNNER_SIGNAL_H
#define SCENARIOS_RUNNER_SIGNAL_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scenarios/run.h"

namespace {

struct SignalledRun {
    bool started = false;  // QEMU's file appeared and the signal was sent
    bool ended = false;    // the runner ended within the row's time
    int signal = 0;        // the signal it ended by (0: it exited)
    int exit_status = -1;
    std::string err;
    bool directory_left = true;  // anything left under the row's TMPDIR
    std::vector<std::string> naming;  // processes whose command line names it
};

// The processes (but this one) whose command line holds text.
inline std::vector<std::string> processes_naming(const std::string &text)
{
    std::vector<std::string> found;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) continue;
        std::ifstream f(entry.path() / "cmdline", std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        std::string cmdline = s.str();
        if (cmdline.find(text) == std::string::npos) continue;
        for (char &c : cmdline)
            if (c == '\0') c = ' ';
        found.push_back(pid + ": " + cmdline.substr(0, 200));
    }
    return found;
}

// Runs argv with TMPDIR set to a directory of its own; sends sig once a
// file named started_file is in the run's directory (and settle has passed).
inline SignalledRun run_and_signal(const std::vector<std::string> &argv, const std::string &started_file, int sig,
                                   std::chrono::milliseconds settle = std::chrono::milliseconds(500))
{
    using namespace std::chrono;
    std::string pattern = (std::filesystem::temp_directory_path() / "runner-signal-XXXXXX").string();
    const std::filesystem::path tmp = ::mkdtemp(pattern.data());
    const std::filesystem::path err = tmp.string() + ".err";
    SignalledRun r;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("TMPDIR", tmp.c_str(), 1);
        const int null = ::open("/dev/null", O_RDWR);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(e, 2);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    const auto give_up = steady_clock::now() + seconds(60);
    int status = 0;
    bool exited = false;
    while (!r.started && steady_clock::now() < give_up) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            break;
        }
        for (const auto &d : std::filesystem::directory_iterator(tmp))
            if (std::filesystem::exists(d.path() / started_file)) r.started = true;
        if (!r.started) std::this_thread::sleep_for(milliseconds(20));
    }
    if (r.started) {
        std::this_thread::sleep_for(settle);
        ::kill(pid, sig);
    }
    while (!exited && steady_clock::now() < give_up + seconds(30)) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            break;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    r.ended = exited;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = slurp(err);
    // QEMU, were it left running, would hold the directory: give an
    // orphan's end no time, but a child's kill a moment to land.
    std::this_thread::sleep_for(milliseconds(200));
    r.naming = processes_naming(tmp.string());
    r.directory_left = !std::filesystem::is_empty(tmp);
    for (const auto &p : r.naming) {
        const pid_t left = static_cast<pid_t>(std::stol(p.substr(0, p.find(':'))));
        ::kill(left, SIGKILL);
    }
    std::filesystem::remove_all(tmp);
    std::filesystem::remove(err);
    return r;
}

}  // namespace

#endif
