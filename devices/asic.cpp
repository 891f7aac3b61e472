/*
 * Emulates the card's register block against a simulated clock. Register writes drive the outputs,
 * the sense callback turns the output byte into input pins, and edges between the old and new pins
 * move the counters and latches. Timer expiries are not stepped: they are computed from a start
 * time and the number already fired, and run_until catches up to a given time. Whatever alters a
 * request or a timer ends in changed(), which brings the interrupt pins and the scheduled event
 * back in line with the state.
 */
#include "devices/asic.h"

#include <algorithm>
#include <cmath>

namespace bench {

namespace {
bool bit(std::uint8_t v, int n) { return ((v >> n) & 1u) != 0; }

// Quadrature state of (A, B) in the order A leading B walks it: 00, 10, 11, 01.
int quadrature_phase(bool a, bool b) { return a ? (b ? 2 : 1) : (b ? 3 : 0); }
}  // namespace

AsicInputs loopback_fixture(std::uint8_t out, const FixtureFaults &f)
{
    AsicInputs in;
    std::uint8_t di = static_cast<std::uint8_t>(~out);
    if (f.di_swap_0_2) {
        std::uint8_t b0 = di & 0x01, b2 = di & 0x04;
        // Exchanges bits 0 and 2 and keeps the rest: output 01h gives di = FEh, which becomes FBh.
        di = static_cast<std::uint8_t>((di & ~0x05) | (b0 << 2) | (b2 >> 2));
    }
    if (f.di_stuck_high) di = 0xFF;
    if (f.di_stuck_low) di = 0x00;
    in.di = di;
    if (!f.no_counter_input) {
        in.a = static_cast<std::uint8_t>(bit(out, 1) | (bit(out, 0) << 1) | (bit(out, 3) << 2));
        in.b = static_cast<std::uint8_t>(bit(out, 0) | (bit(out, 1) << 1) | (bit(out, 2) << 2));
        if (!f.no_index) in.z = static_cast<std::uint8_t>((out >> 4) & 0x07);
    }
    return in;
}

AsicInputs open_inputs(std::uint8_t)
{
    // The pins are the same for every output byte, so output writes produce no edges and the
    // counters stay still.
    return AsicInputs{0xFF, 0x07, 0x07, 0x07};
}

Asic::Asic(const Clock &clock, std::function<AsicInputs(std::uint8_t)> sense, Faults faults)
    : clock_(clock), sense_(std::move(sense)), faults_(faults)
{
    reset();
}

void Asic::reset()
{
    clear_registers();
    // Needed even after clear_registers(), which leaves the outputs alone under no_reset. The pins
    // are then sensed directly into inputs_, so nothing is compared and no edge is seen.
    outputs_ = 0;
    inputs_ = sense_(outputs_);
    reset_held_ = false;
    int1_raised_ = 0;
    changed();
}

void Asic::clear_registers()
{
    mode_ = 0;  // first, so that the outputs falling count nothing
    if (!faults_.no_reset) set_outputs(0);
    count_.fill(0);
    if (faults_.latch_preset)
        latch_ = kPresetLatches;
    else
        latch_.fill(0);
    period_.fill(0);
    pwm_.fill(0);
    req_.fill(false);
    for (auto &t : timer_) t = Timer{};
    storm_due_.reset();
}

void Asic::set_local_reset(bool held)
{
    // Only the step from released to held clears; asserting again or releasing just updates the
    // flag.
    if (held && !reset_held_) {
        clear_registers();
        changed();
    }
    reset_held_ = held;
}

void Asic::changed()
{
    int0_pin_.set(req_[0]);
    int1_pin_.set(req_[1]);
    event_timer_.set(next_event());
}

void Asic::set_outputs(std::uint8_t value)
{
    outputs_ = value;
    // The inputs follow at once, so a single output write can count and latch before it returns.
    if (sense_) apply_inputs(sense_(outputs_));
}

void Asic::apply_inputs(const AsicInputs &now)
{
    auto rising = [](std::uint8_t was, std::uint8_t is) { return static_cast<std::uint8_t>(is & ~was); };
    std::uint8_t ra = rising(inputs_.a, now.a), rb = rising(inputs_.b, now.b), rz = rising(inputs_.z, now.z);
    if ((mode_ & kModeCountMask) == kModeCount) {
        for (int ch = 0; ch < 2; ++ch) {
            auto &c = count_[static_cast<std::size_t>(ch)];
            // Counts wrap at 16 bits: one down from 0 gives FFFFh. If A and B rise together, the
            // two steps cancel.
            if (bit(ra, ch)) ++c;
            if (bit(rb, ch)) --c;
        }
        int was = quadrature_phase(bit(inputs_.a, 2), bit(inputs_.b, 2));
        int is = quadrature_phase(bit(now.a, 2), bit(now.b, 2));
        // The distance round the four-phase cycle, with 4 added to keep it from going negative:
        // phase 3 to 0 gives 1, up; 0 to 3 gives 3, down.
        switch ((is - was + 4) % 4) {
        case 1: ++count_[2]; break;
        case 3: --count_[2]; break;
        default: break;  // no change, or both inputs at once: no count
        }
    }
    // Comes after counting, so a latch takes the count that already includes an edge from the same
    // pin change.
    if (mode_ & kModeIndexLatch)
        for (int ch = 0; ch < 3; ++ch)
            if (bit(rz, ch)) latch_[static_cast<std::size_t>(ch)] = count_[static_cast<std::size_t>(ch)];
    inputs_ = now;
}

void Asic::set_mode(std::uint16_t value)
{
    bool was = (mode_ & kModeTimers) != 0, is = (value & kModeTimers) != 0;
    mode_ = value;
    // Only a change of the timer bit acts here; rewriting the mode with the bit still set leaves
    // running timers in phase.
    if (is && !was) {
        restart_timer(0);
        restart_timer(1);
    } else if (!is && was) {
        // Requests already raised stay set; only future expiries are dropped.
        for (auto &t : timer_) t.running = false;
        storm_due_.reset();
    }
}

void Asic::restart_timer(int n)
{
    auto &t = timer_[static_cast<std::size_t>(n)];
    t.running = true;
    t.start = clock_.now;
    t.fired = 0;
}

std::optional<Nanos> Asic::timer_due(int n) const
{
    const auto &t = timer_[static_cast<std::size_t>(n)];
    if (!t.running) return std::nullopt;
    if (n == 1) {
        if (faults_.no_interrupt) return std::nullopt;
        if (faults_.int_rate) {
            double rate = *faults_.int_rate;
            // Written this way round so that NaN is refused along with zero and negative rates. A
            // valid rate is in expiries per second and overrides the period register.
            if (!(rate > 0)) return std::nullopt;
            return t.start + static_cast<Nanos>(std::ceil(static_cast<double>(t.fired + 1) * 1e9 / rate));
        }
    }
    std::uint64_t period = period_[static_cast<std::size_t>(n)];
    if (period == 0) return std::nullopt;
    std::uint64_t ticks = (t.fired + 1) * period;
    // Rounds up to whole nanoseconds, always from the start, so rounding errors don't add up: with
    // period 1 the third expiry is at 2375 ns, not 3 * 792 = 2376.
    return t.start + (ticks * kTickNumerator + kTickDenominator - 1) / kTickDenominator;
}

std::optional<Nanos> Asic::next_event() const
{
    std::optional<Nanos> next;
    for (auto e : {timer_due(0), timer_due(1), storm_due_})
        if (e && (!next || *e < *next)) next = e;
    return next;
}

void Asic::run_until(Nanos t)
{
    if (storm_due_ && *storm_due_ <= t) {
        storm_due_.reset();
        req_[1] = true;
        ++int1_raised_;
    }
    run_timers(t);
    changed();
}

void Asic::run_timers(Nanos t)
{
    // Takes expiries in time order, timer 0 first on a tie. Several INT1 expiries before a clear
    // leave one request, but each is counted.
    for (;;) {
        int which = -1;
        Nanos when = 0;
        for (int n = 0; n < 2; ++n) {
            auto due = timer_due(n);
            if (due && *due <= t && (which < 0 || *due < when)) {
                which = n;
                when = *due;
            }
        }
        if (which < 0) return;
        auto &tm = timer_[static_cast<std::size_t>(which)];
        ++tm.fired;
        req_[static_cast<std::size_t>(which)] = true;
        if (which == 1) ++int1_raised_;
    }
}

std::uint16_t Asic::read16(std::uint16_t reg)
{
    switch (reg) {
    case kCnt1: return count_[0];
    case kCnt2: return count_[1];
    case kCnt3: return count_[2];
    case kLatch1: return latch_[0];
    case kLatch2: return latch_[1];
    case kLatch3: return latch_[2];
    case kStatus: return static_cast<std::uint16_t>((req_[0] ? kStatusInt0 : 0) | (req_[1] ? kStatusInt1 : 0));
    case kDin: return inputs_.di;
    default: return 0;
    }
}

void Asic::write16(std::uint16_t reg, std::uint16_t value)
{
    if (reset_held_) return;
    switch (reg) {
    case kLatch1: latch_[0] = 0; break;
    case kLatch2: latch_[1] = 0; break;
    case kLatch3: latch_[2] = 0; break;
    case kDout: set_outputs(static_cast<std::uint8_t>(value)); break;
    case kMode: set_mode(value); break;
    case kInt0Period:
    case kInt1Period: {
        int n = reg == kInt0Period ? 0 : 1;
        period_[static_cast<std::size_t>(n)] = value;
        // Also zeroes the fired count; otherwise the expiries of the old period would be
        // multiplied by the new one.
        if (timer_[static_cast<std::size_t>(n)].running) restart_timer(n);
        break;
    }
    case kPwm1Period: pwm_[0] = value; break;
    case kPwm2Period: pwm_[1] = value; break;
    case kPwm3Period: pwm_[2] = value; break;
    case kClearInt0: req_[0] = false; break;
    case kClearInt1:
        req_[1] = false;
        // A storm: the request comes straight back, one period-clock tick
        // later, so that the line falls and rises again.
        if (faults_.int_storm && (mode_ & kModeTimers))
            storm_due_ = clock_.now + (kTickNumerator + kTickDenominator - 1) / kTickDenominator;
        break;
    default: return;  // nothing that moves a request or a timer
    }
    changed();
}

std::uint32_t Asic::io_read(std::uint16_t offset, unsigned width)
{
    auto reg = static_cast<std::uint16_t>(offset & ~1u);
    switch (width) {
    case 8: return (read16(reg) >> (8 * (offset & 1u))) & 0xFFu;
    case 16: return read16(offset);
    default: return read16(offset) | (std::uint32_t{read16(static_cast<std::uint16_t>(offset + 2))} << 16);
    }
}

void Asic::io_write(std::uint16_t offset, unsigned width, std::uint32_t value)
{
    switch (width) {
    case 8:
        // The zeroed lane has effects: writing 01h to 13h stores mode 0100h, which stops the
        // timers.
        write16(static_cast<std::uint16_t>(offset & ~1u), static_cast<std::uint16_t>((value & 0xFFu) << (8 * (offset & 1u))));
        break;
    case 16: write16(offset, static_cast<std::uint16_t>(value)); break;
    default:
        // Low word first: a dword at 10h changes the outputs, and counts their edges, under the
        // old mode before the new mode is set.
        write16(offset, static_cast<std::uint16_t>(value));
        write16(static_cast<std::uint16_t>(offset + 2), static_cast<std::uint16_t>(value >> 16));
        break;
    }
}

}  // namespace bench
