// The host's terminal as a PC's keyboard, for any host machine: the bench's
// runners under --realtime, and a machine whose program waits for a real
// key (a backend over real hardware).  Host only (C++20).
#ifndef PLATFORM_HOST_TERMINAL_H
#define PLATFORM_HOST_TERMINAL_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace host {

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

// Where the keys of a keyboard come from: a key pressed since the last
// call, as the BIOS gives it (scan code and ASCII), or nothing.  The
// machine's keyboard polls it (Bench::set_key_source for the bench).
using KeySource = std::function<std::optional<std::uint16_t>()>;
using KeySourceSetter = std::function<void(KeySource)>;

// A runner's terminal keyboard, the same for every runner: when wanted and
// fd is a terminal whose foreground the process holds, the terminal becomes
// the machine's key source (install is given it), and the first poll asks
// on stderr, under the runner's name, for the key that ends the closing
// pattern.  Null when the terminal is not taken (the machine's keys then
// come as they came before).
std::unique_ptr<TerminalKeys> take_terminal_keyboard(const KeySourceSetter &install, bool wanted,
                                                     std::string_view program, int fd);

}  // namespace host

#endif
