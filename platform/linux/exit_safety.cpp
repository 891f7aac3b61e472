#include "platform/linux/exit_safety.h"

#include <signal.h>
#include <time.h>

#include <cstdlib>

#include "platform/host/terminal.h"
#include "platform/linux/vfio.h"

namespace linuxpc::exit_safety {

namespace {

// The signals whose default is to end the process (with or without a core)
// that a process may catch; SIGKILL and SIGSTOP cannot be, SIGCHLD, SIGCONT,
// SIGURG and SIGWINCH end nothing, and SIGTSTP, SIGTTIN and SIGTTOU stop
// (the terminal's own handler gives the terminal back there).  The
// real-time signals are added at install().
constexpr int kFixedSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGUSR1, SIGUSR2, SIGPIPE,
                                 SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGSYS,  SIGTRAP,
                                 SIGIO,   SIGPWR,  SIGSTKFLT, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL, SIGABRT};

struct Guarded {
    VfioDevice *device;
    unsigned bar;
    volatile std::sig_atomic_t touched;
    volatile std::sig_atomic_t eeprom;
};

// Plain data only: the signal handlers read it.
Guarded cards[kMaxCards];
volatile std::sig_atomic_t card_count = 0;
struct sigaction old_actions[_NSIG];
bool taken[_NSIG];
bool installed = false;
volatile std::sig_atomic_t *breaks = nullptr;
const volatile std::sig_atomic_t *program_breaks = nullptr;
void (*volatile last_words)() = nullptr;

std::uint64_t monotonic_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// The 93C46 behind a board's bridge ended as EWDS leaves it (the header).
void end_eeprom(VfioDevice &device, unsigned bar)
{
    std::uint8_t top = 0;
    if (!device.read(bar, kCntrlTop, &top, 1)) return;
    const std::uint8_t idle = static_cast<std::uint8_t>(top & kLocalReset);
    auto pins = [&](std::uint8_t lines) {
        const std::uint8_t value = static_cast<std::uint8_t>(idle | lines);
        return device.write(bar, kCntrlTop, &value, 1);
    };
    // Chip select low ends whatever was being clocked in; a command that
    // was whole starts its programming cycle here.
    if (!pins(0)) return;
    // Selected again, a chip that is programming shows busy (0) on DO.
    pins(kEepromSelect);
    const std::uint64_t start = monotonic_ns();
    while (device.read(bar, kCntrlTop, &top, 1) && !(top & kEepromDataOut) && monotonic_ns() - start < kReadyWaitNs) {
    }
    pins(0);
    pins(kEepromSelect);
    for (int bit = kEwdsBits - 1; bit >= 0; --bit) {
        const std::uint8_t data = (kEwds >> bit) & 1 ? kEepromDataIn : 0;
        pins(static_cast<std::uint8_t>(kEepromSelect | data));
        pins(static_cast<std::uint8_t>(kEepromSelect | data | kEepromClock));
        pins(static_cast<std::uint8_t>(kEepromSelect | data));
    }
    pins(0);
}

void on_signal(int sig)
{
    if (sig == SIGINT && breaks != nullptr && program_breaks != nullptr && *program_breaks) {
        *breaks = *breaks + 1;  // DOS's break: the machine serves it where DOS would
        return;
    }
    make_safe();
    if (last_words) last_words();
    if (sig > 0 && sig < _NSIG && taken[sig]) sigaction(sig, &old_actions[sig], nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

void safe_at_exit()
{
    make_safe();
    if (last_words) last_words();
}

void take(int sig, const struct sigaction &action)
{
    if (sig <= 0 || sig >= _NSIG || taken[sig]) return;
    if (sigaction(sig, &action, &old_actions[sig]) != 0) return;
    taken[sig] = true;
    if (old_actions[sig].sa_handler == SIG_IGN) sigaction(sig, &old_actions[sig], nullptr);
}

}  // namespace

int guard(VfioDevice &device, unsigned bar)
{
    if (card_count >= static_cast<std::sig_atomic_t>(kMaxCards)) return -1;
    const int index = card_count;
    cards[index].device = &device;
    cards[index].bar = bar;
    cards[index].touched = 0;
    cards[index].eeprom = 0;
    card_count = card_count + 1;
    return index;
}

void touched(int index)
{
    if (index >= 0 && index < card_count) cards[index].touched = 1;
}

void drove_eeprom(int index)
{
    if (index >= 0 && index < card_count) cards[index].eeprom = 1;
}

void make_safe()
{
    for (std::sig_atomic_t i = 0; i < card_count; ++i) {
        VfioDevice &device = *cards[i].device;
        if (cards[i].eeprom) end_eeprom(device, cards[i].bar);
        std::uint8_t intcsr = 0;
        if (cards[i].touched && device.read(cards[i].bar, kIntcsr, &intcsr, 1)) {
            intcsr = static_cast<std::uint8_t>(intcsr & ~kCleared);
            device.write(cards[i].bar, kIntcsr, &intcsr, 1);
        }
        device.release_interrupt();
    }
    host::TerminalKeys::restore();
}

void forget_all() { card_count = 0; }

void set_last_words(void (*words)()) { last_words = words; }

bool handles(int sig)
{
    for (int s : kFixedSignals)
        if (s == sig) return true;
    return sig >= SIGRTMIN && sig <= SIGRTMAX;
}

void install(volatile std::sig_atomic_t *break_requests, const volatile std::sig_atomic_t *program_has_break_handler)
{
    breaks = break_requests;
    program_breaks = program_has_break_handler;
    if (installed) return;
    installed = true;
    std::atexit(safe_at_exit);
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : kFixedSignals) take(sig, action);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) take(sig, action);
}

}  // namespace linuxpc::exit_safety
