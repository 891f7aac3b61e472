#include "bench/speaker.h"

namespace bench {

namespace {
constexpr std::uint64_t kSecond = 1000000000u;  // ns
}  // namespace

std::optional<Tone> Speaker::sounding() const
{
    if (!on_) return std::nullopt;
    return Tone{on_hz_, on_since_, clock_.now - on_since_};
}

void Speaker::control_word(std::uint8_t v)
{
    if ((v >> 6) != 2) return;   // channels 0, 1 and read-back: not modelled
    int access = (v >> 4) & 3;
    if (access == 0) return;     // counter latch: the count reads as loaded anyway
    access_ = access;
    high_next_ = read_high_next_ = false;
    loaded_ = false;             // a mode write stops the counter until a count comes
    update();
}

void Speaker::data_write(std::uint8_t v)
{
    switch (access_) {
    case 1: divisor_ = v; count_loaded(); break;
    case 2: divisor_ = static_cast<std::uint16_t>(v << 8); count_loaded(); break;
    default:
        if (!high_next_) {
            pending_low_ = v;
            high_next_ = true;
        } else {
            divisor_ = static_cast<std::uint16_t>(pending_low_ | (v << 8));
            high_next_ = false;
            count_loaded();
        }
        break;
    }
}

std::uint8_t Speaker::data_read()
{
    switch (access_) {
    case 1: return static_cast<std::uint8_t>(divisor_);
    case 2: return static_cast<std::uint8_t>(divisor_ >> 8);
    default: {
        bool high = read_high_next_;
        read_high_next_ = !read_high_next_;
        return static_cast<std::uint8_t>(high ? divisor_ >> 8 : divisor_);
    }
    }
}

void Speaker::count_loaded()
{
    loaded_ = true;
    phase_start_ = clock_.now;
    update();
}

bool Speaker::out2_at(Nanos t) const
{
    if (!loaded_ || !(port61_ & kGate)) return true;
    std::uint64_t ticks = (t - phase_start_) * kPitHz / kSecond;
    return ticks % divisor() < (divisor() + 1) / 2;
}

bool Speaker::output_at(Nanos t) const { return (port61_ & kData) && out2_at(t); }

std::optional<Nanos> Speaker::next_output_change(Nanos after) const
{
    // Mode 3: OUT2 high for the first (divisor + 1) / 2 ticks of each
    // period, low for the rest; a divisor of 1 never goes low.
    std::uint64_t d = divisor(), high = (d + 1) / 2;
    if (!loaded_ || !(port61_ & kGate) || !(port61_ & kData) || high == d) return std::nullopt;
    if (after < phase_start_) after = phase_start_;
    std::uint64_t ticks = (after - phase_start_) * kPitHz / kSecond;
    std::uint64_t base = ticks - ticks % d;
    std::uint64_t edge = ticks % d < high ? base + high : base + d;
    // The first nanosecond at which that many ticks have passed.
    std::uint64_t q = edge / kPitHz, r = edge % kPitHz;
    return phase_start_ + q * kSecond + (r * kSecond + kPitHz - 1) / kPitHz;
}

void Speaker::update()
{
    bool on = loaded_ && (port61_ & kGate) && (port61_ & kData);
    std::uint32_t d = divisor();
    if (on_ && (!on || d != on_divisor_)) {
        tones_.push_back({on_hz_, on_since_, clock_.now - on_since_});
        on_ = false;
    }
    if (on && !on_) {
        on_ = true;
        on_divisor_ = d;
        on_hz_ = (kPitHz + d / 2) / d;
        on_since_ = clock_.now;
    }
}

std::uint32_t Speaker::PitPorts::io_read(std::uint16_t offset, unsigned)
{
    return offset == 0 ? s.data_read() : 0xFF;  // the control port cannot be read
}

void Speaker::PitPorts::io_write(std::uint16_t offset, unsigned, std::uint32_t value)
{
    if (offset == 0)
        s.data_write(static_cast<std::uint8_t>(value));
    else
        s.control_word(static_cast<std::uint8_t>(value));
}

std::uint32_t Speaker::ControlPort::io_read(std::uint16_t, unsigned)
{
    std::uint8_t v = s.port61_ & 0x0F;
    if ((s.clock_.now / kRefreshPeriod) & 1) v |= 0x10;
    if (s.out2()) v |= 0x20;
    return v;
}

void Speaker::ControlPort::io_write(std::uint16_t, unsigned, std::uint32_t value)
{
    s.port61_ = static_cast<std::uint8_t>(value & 0x0F);
    if (!(s.port61_ & kGate)) s.phase_start_ = s.clock_.now;  // the gate restarts the count when it rises
    s.update();
}

}  // namespace bench
