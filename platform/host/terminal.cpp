#include "terminal.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace host {

namespace {
// The terminal keyboard.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

constexpr std::uint16_t kBiosEnter = 0x1C0D;
constexpr std::uint16_t kBiosEscape = 0x011B;
constexpr std::uint16_t kBiosBackspace = 0x0E08;
constexpr std::uint16_t kBiosSpace = 0x3920;

// The terminal as it was, for the signal handler: plain data only.
struct SavedTerminal {
    int fd = -1;
    termios mode{};
    termios raw_mode{};
    struct sigaction old_actions[kSignalCount]{};
    struct sigaction old_stop_action{};
    // Raw mode was put back to cooked by a stop (Ctrl-Z) and is to come
    // back once the process holds the terminal's foreground again.
    volatile std::sig_atomic_t raw_after_stop = 0;
    volatile std::sig_atomic_t raw = 0;
    bool alive = false;  // a TerminalKeys exists
    bool at_exit_registered = false;
} saved;

void on_signal(int sig)
{
    TerminalKeys::restore();
    // End as the signal would have ended the process before we came.
    for (std::size_t i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == sig) sigaction(sig, &saved.old_actions[i], nullptr);
    raise(sig);
}

// Whether the process may take the terminal: it is in its foreground, or it
// is not the process's controlling terminal (no job of another's is on it).
bool holds_terminal()
{
    const pid_t group = tcgetpgrp(saved.fd);
    return group == getpgrp() || (group == -1 && errno == ENOTTY);
}

void make_raw()
{
    saved.raw = 1;
    tcsetattr(saved.fd, TCSANOW, &saved.raw_mode);
}

// Ctrl-Z: the terminal goes back to cooked for the shell, the process
// stops as SIGTSTP would have stopped it, and when it is continued (fg)
// the terminal is raw again -- at once when it is in the foreground, else
// at the first poll that finds it there (continued in the background, bg,
// it leaves the terminal alone).
void on_stop(int)
{
    const int saved_errno = errno;
    const bool was_raw = saved.raw != 0;
    TerminalKeys::restore();
    struct sigaction ours{};
    sigaction(SIGTSTP, &saved.old_stop_action, &ours);
    sigset_t stop{};
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    raise(SIGTSTP);  // stops here until SIGCONT
    sigaction(SIGTSTP, &ours, nullptr);
    if (was_raw) {
        if (holds_terminal())
            make_raw();
        else
            saved.raw_after_stop = 1;
    }
    errno = saved_errno;
}

void restore_at_exit() { TerminalKeys::restore(); }
}  // namespace

// --- TerminalKeys ----------------------------------------------------------------

bool TerminalKeys::is_terminal(int fd) { return isatty(fd) == 1; }

bool TerminalKeys::is_foreground_terminal(int fd) { return is_terminal(fd) && tcgetpgrp(fd) == getpgrp(); }

TerminalKeys::TerminalKeys(int fd)
{
    if (saved.alive) throw std::runtime_error("terminal keyboard: already in use");
    termios mode{};
    if (!is_terminal(fd) || tcgetattr(fd, &mode) != 0) throw std::runtime_error("terminal keyboard: not a terminal");
    saved.fd = fd;
    saved.mode = mode;
    saved.alive = true;
    if (!saved.at_exit_registered) {
        std::atexit(restore_at_exit);
        saved.at_exit_registered = true;
    }
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        sigaction(kSignals[i], &action, &saved.old_actions[i]);
        // A signal the process was started to ignore (nohup, say) stays ignored.
        if (saved.old_actions[i].sa_handler == SIG_IGN) sigaction(kSignals[i], &saved.old_actions[i], nullptr);
    }
    struct sigaction stop_action{};
    stop_action.sa_handler = on_stop;
    sigemptyset(&stop_action.sa_mask);
    sigaction(SIGTSTP, &stop_action, &saved.old_stop_action);
    if (saved.old_stop_action.sa_handler == SIG_IGN) sigaction(SIGTSTP, &saved.old_stop_action, nullptr);

    termios raw = mode;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));  // ISIG stays: Ctrl-C is still a signal
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    saved.raw_mode = raw;
    saved.raw_after_stop = 0;
    make_raw();
}

TerminalKeys::~TerminalKeys()
{
    restore();
    for (std::size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &saved.old_actions[i], nullptr);
    sigaction(SIGTSTP, &saved.old_stop_action, nullptr);
    saved.raw_after_stop = 0;
    saved.alive = false;
}

void TerminalKeys::restore()
{
    if (!saved.raw) return;
    saved.raw = 0;
    // TCSAFLUSH: keys typed and not read (the rest of an escape sequence,
    // say) do not spill into the shell.
    tcsetattr(saved.fd, TCSAFLUSH, &saved.mode);
}

std::optional<std::uint16_t> TerminalKeys::poll()
{
    if (saved.raw_after_stop && holds_terminal()) {
        saved.raw_after_stop = 0;
        make_raw();
    }
    if (!saved.raw) return std::nullopt;
    pollfd p{saved.fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return std::nullopt;
    unsigned char byte = 0;
    if (read(saved.fd, &byte, 1) != 1) return std::nullopt;
    return bios_key(byte);
}

std::uint16_t TerminalKeys::bios_key(unsigned char byte)
{
    switch (byte) {
    case '\r':
    case '\n': return kBiosEnter;
    case 0x1B: return kBiosEscape;
    case 0x08:
    case 0x7F: return kBiosBackspace;
    case ' ': return kBiosSpace;
    default: return byte;
    }
}

std::unique_ptr<TerminalKeys> take_terminal_keyboard(const KeySourceSetter &install, bool wanted,
                                                     std::string_view program, int fd)
{
    if (!wanted || !TerminalKeys::is_foreground_terminal(fd)) return nullptr;
    auto keys = std::make_unique<TerminalKeys>(fd);
    install([keys = keys.get(), name = std::string(program), asked = false]() mutable {
        if (!asked) {
            std::fflush(stdout);
            std::fprintf(stderr, "%s: press a key to end the closing pattern\n", name.c_str());
            asked = true;
        }
        return keys->poll();
    });
    return keys;
}

}  // namespace host
