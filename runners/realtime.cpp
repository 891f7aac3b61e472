#include "runners/realtime.h"

#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

namespace bench {

namespace {
// The pacer's clock: the host's steady clock.
Nanos steady_now()
{
    return static_cast<Nanos>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void steady_sleep_until(Nanos t)
{
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(t))));
}
}  // namespace

// --- TerminalBreak ---------------------------------------------------------------

namespace {
volatile sig_atomic_t break_pressed = 0;
bool break_alive = false;
struct sigaction break_old_action{};

void on_break(int) { break_pressed = 1; }
}  // namespace

TerminalBreak::TerminalBreak()
{
    if (break_alive) throw std::runtime_error("one TerminalBreak at a time");
    break_alive = true;
    break_pressed = 0;
    struct sigaction action{};
    action.sa_handler = on_break;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &break_old_action);
}

TerminalBreak::~TerminalBreak()
{
    sigaction(SIGINT, &break_old_action, nullptr);
    break_alive = false;
}

bool TerminalBreak::pressed()
{
    if (break_pressed == 0) return false;
    break_pressed = 0;
    return true;
}

// --- RealTimePacer ---------------------------------------------------------------

RealTimePacer::RealTimePacer(Nanos virtual_start) : RealTimePacer(virtual_start, steady_now, steady_sleep_until) {}

RealTimePacer::RealTimePacer(Nanos virtual_start, WallClock wall, SleepUntil sleep_until)
    : wall_(std::move(wall)), sleep_until_(std::move(sleep_until)), virtual_start_(virtual_start), wall_start_(wall_())
{
}

void RealTimePacer::pace(Nanos virtual_now)
{
    if (virtual_now <= virtual_start_) return;
    Nanos target = wall_start_ + (virtual_now - virtual_start_);
    Nanos now = wall_();
    if (now + kSlack > target) return;
    slept_ += target - now;
    sleep_until_(target);
}

}  // namespace bench
