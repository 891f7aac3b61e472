// Runs a program in the Linux guest on linuxrun, for the rows of linuxrun
// and of the Linux programs; a row skips where the guest or QEMU is not
// there.  The test target defines LINUXRUN (the runner) and LINUXRUN_GUEST
// (the guest's build directory).
#ifndef SCENARIOS_GUEST_RUN_H
#define SCENARIOS_GUEST_RUN_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "scenarios/run.h"

// Inline, not static: a row file uses what it needs of them.

// Why the guest cannot run here ("" when it can).
inline std::string guest_missing()
{
    if (std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") != 0) return "QEMU is missing";
    const std::string why = slurp(std::string(LINUXRUN_GUEST) + "/missing");
    if (!why.empty()) return "the guest is not built: " + why;
    if (::access(LINUXRUN_GUEST "/root/init", R_OK) != 0) return "the guest is not built";
    return {};
}

#define SKIP_WITHOUT_GUEST()                                                      \
    do {                                                                          \
        if (std::string why = guest_missing(); !why.empty()) GTEST_SKIP() << why; \
    } while (0)

// linuxrun under TCG with these options, then the program and its arguments.
// A run whose guest never reached its init is tried once more, and the row
// says so: nothing of the program ran in it, so it tells nothing about the
// program.  The one cause seen, QEMU 7.2 crashing under TCG on a busy host
// before the kernel's first line, is kept away by the kernel's "iommu=pt"
// (linuxrun's README); the report says how QEMU ended.
inline Result linuxrun(const std::vector<std::string> &options, const std::vector<std::string> &program)
{
    std::vector<std::string> argv = {LINUXRUN, "--accel", "tcg"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), program.begin(), program.end());
    Result r = run(argv);
    if (r.err.find("linuxrun: the guest's init never ran\n") != std::string::npos &&
        r.err.find("linuxrun: time limit") == std::string::npos) {
        std::fprintf(stderr, "the guest never reached its init; run again:\n%s", r.err.c_str());
        r = run(argv);
    }
    return r;
}

inline std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

// The production test's interrupt count on linuxrun, against what the
// card under test served (its "linuxrun: card" line).
struct InterruptCount {
    long counted = -1;                             // "Count=" in the report; -1: none
    long served = -1, requests = -1, at_enable = -1;  // the card's int1-served, -requests, -served-at-enable
    static constexpr long kLow = 203, kHigh = 208;    // the test's window
    // The requests a handler served: the count when it equals them, else
    // less the one the driver's own enable cleared before the line was open.
    long handled() const { return counted == served ? served : served - at_enable; }
    // The count is the card's: every request served (one still pending at
    // the disable, or one cleared at the enable, at most), none counted
    // twice.
    bool matches_the_card() const
    {
        return counted >= 0 && served >= 0 && (counted == served || counted + at_enable == served) &&
               served <= requests + 1 && requests <= served + 1;
    }
    bool in_window() const { return handled() >= kLow && handled() <= kHigh; }
};

inline InterruptCount interrupt_count(const Result &r)
{
    InterruptCount c;
    if (auto at = r.out.find("Count="); at != std::string::npos) c.counted = std::atol(r.out.c_str() + at + 6);
    for (const auto &line : lines_starting(r.err, "linuxrun: card ")) {
        if (line.find(" under-test ") == std::string::npos) continue;
        auto number = [&](const std::string &key) {
            auto k = line.find(" " + key + " ");
            return k == std::string::npos ? -1L : std::atol(line.c_str() + k + key.size() + 2);
        };
        c.served = number("int1-served");
        c.requests = number("int1-requests");
        c.at_enable = number("int1-served-at-enable");
    }
    return c;
}

// The same with 90 s for the run: the whole production test under TCG.
inline Result linuxrun_long(const std::vector<std::string> &options, const std::vector<std::string> &program)
{
    std::vector<std::string> with_limit = {"--time-limit", "90"};
    with_limit.insert(with_limit.end(), options.begin(), options.end());
    return linuxrun(with_limit, program);
}

#endif
