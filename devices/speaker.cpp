#include "devices/speaker.h"

#include <algorithm>

namespace bench {

namespace {
constexpr std::uint64_t kSecond = 1000000000u;  // ns

// Control word fields (port 43h).
constexpr int kSelectChannel2 = 2, kSelectReadBack = 3;
constexpr std::uint8_t kReadBackChannel2 = 0x08;
constexpr std::uint8_t kReadBackNoCount = 0x20, kReadBackNoStatus = 0x10;  // active low
constexpr std::uint8_t kStatusOut = 0x80, kStatusNullCount = 0x40;
}  // namespace

std::uint64_t Speaker::edges_until(Nanos t)
{
    return (t / kSecond) * kPitHz + (t % kSecond) * kPitHz / kSecond;
}

Nanos Speaker::edge_time(std::uint64_t k)
{
    return (k / kPitHz) * kSecond + ((k % kPitHz) * kSecond + kPitHz - 1) / kPitHz;
}

std::optional<Tone> Speaker::sounding() const
{
    if (!on_) return std::nullopt;
    return Tone{on_hz_, on_since_, clock_.now - on_since_};
}

// --- channel 2 -------------------------------------------------------------------

bool Speaker::counting() const { return written_ && (mode_ == 0 || mode_ == 2 || mode_ == 3); }

std::int64_t Speaker::edges_since_load(Nanos t) const
{
    if (faults_.timer2_dead) return -1;
    if (held_) return held_edges_;
    return static_cast<std::int64_t>(edges_until(t)) - static_cast<std::int64_t>(load_edge_);
}

bool Speaker::out2_at(Nanos t) const
{
    if (!written_) return mode_ != 0;  // the control word sets OUT low in mode 0, high otherwise
    if (!counting()) return true;
    const std::int64_t j = edges_since_load(t);
    const std::int64_t n = divisor();
    if (mode_ == 0) return j >= n;
    if (!(port61_ & kGate) || j < 0) return true;
    const std::int64_t p = j % n;
    if (mode_ == 2) return n < 2 || p != n - 1;  // low for the one clock at count 1
    return p < (n + 1) / 2;                      // mode 3: high for the first half, the longer one
}

std::optional<Nanos> Speaker::next_out2_change(Nanos after) const
{
    if (!counting() || faults_.timer2_dead || held_) return std::nullopt;
    const std::int64_t j = edges_since_load(after);
    const std::int64_t n = divisor();
    std::int64_t at;  // edges after the load edge
    if (mode_ == 0) {
        if (j >= n) return std::nullopt;  // high until the channel is written again
        at = n;
    } else {
        if (!(port61_ & kGate)) return std::nullopt;
        const std::int64_t low_from = mode_ == 2 ? n - 1 : (n + 1) / 2;
        if (low_from <= 0 || low_from >= n) return std::nullopt;  // never goes low
        if (j < 0) {
            at = low_from;
        } else {
            const std::int64_t p = j % n, base = j - p;
            at = p < low_from ? base + low_from : base + n;
        }
    }
    return edge_time(load_edge_ + static_cast<std::uint64_t>(at));
}

std::uint16_t Speaker::count_at(Nanos t) const
{
    const std::int64_t j = edges_since_load(t);
    if (!counting() || j < 0) return count_;
    const std::int64_t n = divisor();
    std::int64_t v;
    switch (mode_) {
    case 0: v = n - j; break;
    case 2: v = n - j % n; break;
    default: {  // mode 3: down by two on each edge, through each half
        const std::int64_t p = j % n, high = (n + 1) / 2;
        const std::int64_t q = p < high ? p : p - high;
        v = (n & ~std::int64_t{1}) - 2 * q;
        break;
    }
    }
    return static_cast<std::uint16_t>(v & 0xFFFF);
}

std::uint8_t Speaker::status_at(Nanos t) const
{
    std::uint8_t s = static_cast<std::uint8_t>(access_ << 4 | mode_ << 1 | (bcd_ ? 1 : 0));
    if (out2_at(t)) s |= kStatusOut;
    if (!written_ || edges_since_load(t) < 0) s |= kStatusNullCount;
    return s;
}

void Speaker::control_word(std::uint8_t v)
{
    const int select = v >> 6;
    if (select == kSelectReadBack) {
        read_back(v);
        return;
    }
    if (select != kSelectChannel2) return;  // channels 0 and 1: not modelled
    const int access = (v >> 4) & 3;
    if (access == 0) {  // counter latch: the count as it is now, until it has been read
        if (!latched_count_) {
            latched_count_ = count_at(clock_.now);
            latch_read_high_ = false;
        }
        return;
    }
    access_ = access;
    mode_ = (v >> 1) & 7;
    if (mode_ > 5) mode_ -= 4;  // 6 and 7 are modes 2 and 3
    bcd_ = (v & 1) != 0;
    write_high_next_ = read_high_next_ = false;
    latched_count_.reset();
    latched_status_.reset();
    written_ = false;  // the channel waits for a count
    held_ = false;
    update();
}

void Speaker::read_back(std::uint8_t v)
{
    if (!(v & kReadBackChannel2)) return;
    if (!(v & kReadBackNoCount) && !latched_count_) {
        latched_count_ = count_at(clock_.now);
        latch_read_high_ = false;
    }
    if (!(v & kReadBackNoStatus) && !latched_status_) latched_status_ = status_at(clock_.now);
}

void Speaker::data_write(std::uint8_t v)
{
    switch (access_) {
    case 1: count_ = v; load_count(); break;
    case 2: count_ = static_cast<std::uint16_t>(v << 8); load_count(); break;
    default:
        if (!write_high_next_) {
            pending_low_ = v;
            write_high_next_ = true;
            if (mode_ == 0) {  // the first byte stops the count and sets OUT low
                written_ = false;
                held_ = false;
                update();
            }
        } else {
            count_ = static_cast<std::uint16_t>(pending_low_ | v << 8);
            write_high_next_ = false;
            load_count();
        }
        break;
    }
}

// The count goes into the counter at the next clock edge.  With the gate
// low it waits there for the gate (mode 0: to count; modes 2 and 3: to
// start).
void Speaker::load_count()
{
    written_ = true;
    load_edge_ = edges_until(clock_.now) + 1;
    held_ = !(port61_ & kGate);
    held_edges_ = -1;
    update();
}

void Speaker::gate_changed(bool gate)
{
    if (!written_) return;
    const Nanos now = clock_.now;
    if (!gate) {
        if (!held_) {
            held_edges_ = edges_since_load(now);
            held_ = true;
        }
        return;
    }
    if (!held_) return;
    // The gate is sampled on the clock's rising edge: counting goes on (mode
    // 0) or starts over from the count (modes 2 and 3) at the next falling
    // edge after this write.
    const std::uint64_t next = edges_until(now) + 1;
    if (mode_ == 0 && held_edges_ >= 0)
        load_edge_ = next - 1 - static_cast<std::uint64_t>(held_edges_);
    else
        load_edge_ = next;
    held_ = false;
}

std::uint8_t Speaker::data_read()
{
    if (latched_status_) {
        const std::uint8_t s = *latched_status_;
        latched_status_.reset();
        return s;
    }
    auto byte_of = [&](std::uint16_t c, bool high) { return static_cast<std::uint8_t>(high ? c >> 8 : c); };
    if (latched_count_) {
        const std::uint16_t c = *latched_count_;
        bool high = access_ == 2;
        if (access_ == 3) {
            high = latch_read_high_;
            latch_read_high_ = !latch_read_high_;
            if (!high) return byte_of(c, false);  // the latch holds until its high byte is read
        }
        latched_count_.reset();
        return byte_of(c, high);
    }
    const std::uint16_t c = count_at(clock_.now);
    switch (access_) {
    case 1: return byte_of(c, false);
    case 2: return byte_of(c, true);
    default: {
        const bool high = read_high_next_;
        read_high_next_ = !read_high_next_;
        return byte_of(c, high);
    }
    }
}

// --- the speaker ---------------------------------------------------------------------

bool Speaker::output_at(Nanos t) const { return (port61_ & kData) && out2_at(t); }

std::optional<Nanos> Speaker::next_output_change(Nanos after) const
{
    if (!(port61_ & kData)) return std::nullopt;
    return next_out2_change(after);
}

std::optional<Nanos> Speaker::next_control_change(std::uint8_t mask, Nanos after) const
{
    std::optional<Nanos> next;
    if (mask & kOut2) next = next_out2_change(after);
    if (mask & kRefresh) {
        const Nanos toggle = (after / kRefreshPeriod + 1) * kRefreshPeriod;
        next = next ? std::min(*next, toggle) : toggle;
    }
    return next;
}

void Speaker::update()
{
    const bool on = written_ && (mode_ == 2 || mode_ == 3) && (port61_ & kGate) && (port61_ & kData);
    const std::uint32_t d = divisor();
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
    if (s.faults_.port61_toggles) {
        s.toggled_ = !s.toggled_;
        return s.toggled_ ? v | kRefresh | kOut2 : v;
    }
    if ((s.clock_.now / kRefreshPeriod) & 1) v |= kRefresh;
    if (s.out2_at(s.clock_.now)) v |= kOut2;
    return v;
}

void Speaker::ControlPort::io_write(std::uint16_t, unsigned, std::uint32_t value)
{
    const bool gate_before = s.port61_ & kGate;
    s.port61_ = static_cast<std::uint8_t>(value & 0x0F);
    const bool gate = s.port61_ & kGate;
    if (gate != gate_before) s.gate_changed(gate);
    s.update();
}

}  // namespace bench
