/*
 * Walks a fixed table of cards to quiet them, from exit() and from signal handlers alike. guard()
 * fills the table, install() hooks both ways in, and both end in make_safe(). The table borrows
 * its device pointers, so forget_all() must run before those devices are destroyed.
 */
#include "platform/linux/exit_safety.h"

#include <signal.h>

#include <cstdlib>

#include "platform/host/terminal.h"
#include "platform/linux/vfio.h"

namespace linuxpc::exit_safety {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr unsigned kSignalCount = sizeof kSignals / sizeof kSignals[0];

struct Guarded {
    VfioDevice *device;
    unsigned bar;
};

// Plain data only: the signal handlers read it.
Guarded cards[kMaxCards];
volatile std::sig_atomic_t card_count = 0;
struct sigaction old_actions[kSignalCount];
bool installed = false;
volatile std::sig_atomic_t *breaks = nullptr;
const volatile std::sig_atomic_t *program_breaks = nullptr;

void on_signal(int sig)
{
    if (sig == SIGINT && breaks != nullptr && program_breaks != nullptr && *program_breaks) {
        *breaks = *breaks + 1;  // DOS's break: the machine serves it where DOS would
        return;
    }
    // Comes first, because the signal raised below may end the process without running the exit
    // handlers.
    make_safe();
    for (unsigned i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == sig) sigaction(sig, &old_actions[i], nullptr);
    // A signal is blocked while its own handler runs; unblocked, the raise takes effect here.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

void safe_at_exit() { make_safe(); }

}  // namespace

void guard(VfioDevice &device, unsigned bar)
{
    if (card_count >= static_cast<std::sig_atomic_t>(kMaxCards)) return;
    cards[card_count] = Guarded{&device, bar};
    // Counted only once the entry is filled, so a signal arriving in between never meets a
    // half-written one.
    card_count = card_count + 1;
}

void make_safe()
{
    for (std::sig_atomic_t i = 0; i < card_count; ++i) {
        VfioDevice &device = *cards[i].device;
        std::uint8_t intcsr = 0;
        if (device.read(cards[i].bar, kIntcsr, &intcsr, 1)) {
            // Only the low byte changes: 5Bh becomes 12h, the bits outside C9h being kept.
            intcsr = static_cast<std::uint8_t>(intcsr & ~kCleared);
            device.write(cards[i].bar, kIntcsr, &intcsr, 1);
        }
        device.release_interrupt();
    }
    host::TerminalKeys::restore();
}

void forget_all() { card_count = 0; }

void install(volatile std::sig_atomic_t *break_requests, const volatile std::sig_atomic_t *program_has_break_handler)
{
    breaks = break_requests;
    program_breaks = program_has_break_handler;
    // A second pass would save on_signal itself as the old action, and its raise would re-enter it
    // endlessly.
    if (installed) return;
    installed = true;
    std::atexit(safe_at_exit);
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (unsigned i = 0; i < kSignalCount; ++i) {
        sigaction(kSignals[i], &action, &old_actions[i]);
        if (old_actions[i].sa_handler == SIG_IGN) sigaction(kSignals[i], &old_actions[i], nullptr);
    }
}

}  // namespace linuxpc::exit_safety
