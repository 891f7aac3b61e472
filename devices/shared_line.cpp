/*
 * Produces a fixed-rate pulse train on an interrupt line from the virtual clock. One edge is
 * pending at a time; run_until steps through those due, then sets the line to the final level and
 * the timer to the next edge.
 */
#include "devices/shared_line.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace bench {

SharedLine::SharedLine(const Clock &clock, const Faults &faults) : clock_(clock), rate_(faults.rate.value_or(0))
{
    if (!present(faults)) throw std::invalid_argument("bench: the shared line's device needs a rate above 0");
    auto half_period = static_cast<Nanos>(5e8 / rate_);
    // The floor of 1 keeps each fall after its rise when the half period truncates to 0.
    width_ = std::max<Nanos>(1, std::min(kPulseWidth, half_period));
    reset();
}

void SharedLine::reset()
{
    origin_ = clock_.now;
    next_ = 1;
    high_ = false;
    pulses_ = 0;
    line_.set(high_);
    timer_.set(next_event());
}

Nanos SharedLine::rise(std::uint64_t k) const
{
    // Computed from the origin so rounding cannot add up: at 3 Hz, pulse 1 rises after 333333334
    // ns and pulse 3 after 1000000000.
    return origin_ + static_cast<Nanos>(std::ceil(static_cast<double>(k) * 1e9 / rate_));
}

std::optional<Nanos> SharedLine::next_event() const { return high_ ? fall_at_ : rise(next_); }

void SharedLine::run_until(Nanos t)
{
    run_pulses(t);
    line_.set(high_);
    timer_.set(next_event());
}

void SharedLine::run_pulses(Nanos t)
{
    for (;;) {
        if (high_) {
            if (fall_at_ > t) return;
            high_ = false;
        } else {
            Nanos r = rise(next_);
            if (r > t) return;
            high_ = true;
            fall_at_ = r + width_;
            ++next_;
            ++pulses_;
        }
    }
}

void SharedLine::connect(DeviceEvents &events, const InterruptSource *shares)
{
    shares_ = shares;
    events.connect_timer(timer_);
    events.connect_line(line_, *this);
}

}  // namespace bench
