// Running the bench at a real bench's pace, for a person watching: virtual
// time that follows the wall clock, and the host's terminal as the PC's
// keyboard (platform/host/terminal.h).  Host only.
//
// The pacer stays with the bench: it holds back virtual time, which only a
// simulated machine has (the bench's clock, which SimMachine and the
// emulator harness move); a machine over real hardware runs in real time
// and needs none, but it can take the terminal keyboard.
#ifndef RUNNERS_REALTIME_H
#define RUNNERS_REALTIME_H

#include <functional>

#include "devices/time.h"
#include "platform/host/terminal.h"

namespace bench {

// Holds virtual time back to the wall clock: pace(v) returns once the wall
// clock has run v - start since the pacer was made, sleeping while virtual
// time is ahead.  Nothing is made up when the host is slower than the bench.
// The processor calls it between the steps of its delays, so an interrupt
// is taken at the wall-clock moment its device raises it; port accesses are
// not slowed one by one (a few hundred of them make a millisecond).
class RealTimePacer {
public:
    using WallClock = std::function<Nanos()>;       // monotonic, in ns
    using SleepUntil = std::function<void(Nanos)>;  // returns at that wall time or later

    // Lead of virtual time under which pace() does not sleep: the next call
    // takes it up.
    static constexpr Nanos kSlack = 100 * kMicrosecond;

    // On the host's steady clock.
    explicit RealTimePacer(Nanos virtual_start);
    RealTimePacer(Nanos virtual_start, WallClock wall, SleepUntil sleep_until);

    void pace(Nanos virtual_now);

    Nanos slept() const { return slept_; }  // wall time asked of sleep_until, in all

private:
    WallClock wall_;
    SleepUntil sleep_until_;
    Nanos virtual_start_;
    Nanos wall_start_;
    Nanos slept_ = 0;
};

// Ctrl-C in the runner's terminal as DOS's break: while one lives, a SIGINT
// (the terminal's Ctrl-C) no longer ends the runner but is kept for the
// machine, which serves it as DOS does a Ctrl-C typed at the keyboard: at
// the program's next console output or check of input status, its int 23h
// handler runs, or with none of its own the program ends there.  One at a
// time; the destructor puts the signal's handling back.  SIGQUIT (Ctrl-\),
// SIGTERM and SIGHUP still end the runner.
class TerminalBreak {
public:
    TerminalBreak();
    ~TerminalBreak();
    TerminalBreak(const TerminalBreak &) = delete;
    TerminalBreak &operator=(const TerminalBreak &) = delete;
    // Whether Ctrl-C was pressed since the last call.
    static bool pressed();
};

// The terminal as the keyboard (platform/host/terminal.h), under the
// bench's names: a runner under --realtime makes it the bench's key source
// (Session::start_realtime, runners/session.h).
using host::take_terminal_keyboard;
using host::TerminalKeys;

}  // namespace bench

#endif
