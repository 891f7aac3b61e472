// Running the bench at a real bench's pace, for a person watching: virtual
// time that follows the wall clock, and the host's terminal as the PC's
// keyboard.  Host only.
#ifndef RUNNERS_REALTIME_H
#define RUNNERS_REALTIME_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "devices/time.h"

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

// The host's terminal as the PC's keyboard while it lives: raw mode (no
// echo, no line editing, reads that never wait), so that a key pressed is
// there at the program's next poll.  Ctrl-C still interrupts: SIGINT,
// SIGTERM, SIGHUP and SIGQUIT put the terminal back as it was and then end
// the process as the signal would have; Ctrl-Z (SIGTSTP) puts it back and
// stops the process, and after fg it is raw again.  The destructor and
// exit() put it back too.  One at a time.
class TerminalKeys {
public:
    static bool is_terminal(int fd);
    // A terminal whose foreground this process holds (one started in the
    // background must not take it over).
    static bool is_foreground_terminal(int fd);

    // Throws std::runtime_error when fd is not a terminal, or another
    // TerminalKeys is alive.
    explicit TerminalKeys(int fd);
    ~TerminalKeys();
    TerminalKeys(const TerminalKeys &) = delete;
    TerminalKeys &operator=(const TerminalKeys &) = delete;

    // A key pressed since the last call, as the BIOS gives it (scan code
    // and ASCII), or nothing.
    std::optional<std::uint16_t> poll();

    // The BIOS code of a byte from the terminal: Enter (CR or LF) 1C0Dh,
    // Esc 011Bh, Backspace 0E08h, space 3920h; any other byte is its ASCII
    // code with scan code 0.
    static std::uint16_t bios_key(unsigned char byte);

    // Puts the terminal back; safe in a signal handler, and more than once.
    static void restore();
};

class Bench;

// A runner's keyboard under --realtime, the same for every runner: when
// wanted (no keyboard script given) and fd is a terminal whose foreground
// the process holds, the terminal becomes the bench's key source, and the
// first poll asks on stderr, under the runner's name, for the key.  Null
// when the terminal is not taken (the script then runs as always).
std::unique_ptr<TerminalKeys> take_terminal_keyboard(Bench &bench, bool wanted, std::string_view program, int fd);

// A runner's --realtime, the same for every runner: the pacer for its
// machine, from the bench's time now, and the terminal keyboard above
// (wanted unless a keyboard script is given).
struct RealTimeRun {
    std::optional<RealTimePacer> pacer;
    std::unique_ptr<TerminalKeys> keys;

    // The pacer for the machine's set_pacer(); null without --realtime.
    RealTimePacer *start(Bench &bench, bool realtime, bool key_given, std::string_view program, int fd);
};

}  // namespace bench

#endif
