#include "devices/rtc.h"

#include <algorithm>

namespace bench {

namespace {
constexpr Nanos kSecond = 1000 * kMillisecond;
constexpr unsigned kIndexMask = 0x7F;
constexpr unsigned kRegSeconds = 0, kRegMinutes = 2, kRegHours = 4, kRegWeekday = 6, kRegDay = 7, kRegMonth = 8,
                   kRegYear = 9;
constexpr unsigned kRateMask = 0x0F;
constexpr unsigned kStartWeekday = 5, kStartDay = 24, kStartMonth = 12, kStartYear = 26;  // Thursday
}  // namespace

Mc146818::Mc146818(const Clock &clock) : clock_(clock) { reset(); }

void Mc146818::reset(bool periodic)
{
    reg_.fill(0);
    reg_[kRegA] = kBiosRegA;
    reg_[kRegB] = static_cast<std::uint8_t>(kBiosRegB | (periodic ? kPie : 0));
    reg_[kRegD] = kVrt;
    index_ = 0;
    interrupts_ = lost_ = 0;
    if (auto p = period()) next_periodic_ = clock_.now + *p;
    next_update_ = (clock_.now / kSecond + 1) * kSecond;
    changed();
}

void Mc146818::changed()
{
    irq_.set(irq());
    timer_.set(next_event());
}

std::optional<Nanos> Mc146818::period() const
{
    // Rate 1 and 2 give 256 and 128 Hz (the 4.194 MHz divider's values at
    // 32 kHz); 3 to 15 give 32768 >> (rate - 1) Hz.
    const unsigned rate = reg_[kRegA] & kRateMask;
    if (rate == 0) return std::nullopt;
    const unsigned shift = rate <= 2 ? rate + 6 : rate - 1;
    return (kSecond << shift) / 32768;
}

std::uint8_t Mc146818::encode(unsigned v) const
{
    if (reg_[kRegB] & kDataBinary) return static_cast<std::uint8_t>(v);
    return static_cast<std::uint8_t>(((v / 10) << 4) | (v % 10));
}

std::uint8_t Mc146818::time_register(unsigned index) const
{
    const Nanos secs = clock_.now / kSecond + kStartSecondsOfDay;  // runs do not pass midnight
    const unsigned s = static_cast<unsigned>(secs % 60), m = static_cast<unsigned>(secs / 60 % 60),
                   h = static_cast<unsigned>(secs / 3600 % 24);
    switch (index) {
    case kRegSeconds: return encode(s);
    case kRegMinutes: return encode(m);
    case kRegHours:
        if (reg_[kRegB] & kHours24) return encode(h);
        return static_cast<std::uint8_t>(encode(h % 12 == 0 ? 12 : h % 12) | (h >= 12 ? 0x80 : 0));
    case kRegWeekday: return encode(kStartWeekday);
    case kRegDay: return encode(kStartDay);
    case kRegMonth: return encode(kStartMonth);
    case kRegYear: return encode(kStartYear);
    default: return reg_[index];  // the alarm registers: stored, not compared
    }
}

std::uint8_t Mc146818::read_register(unsigned index)
{
    index &= kIndexMask;
    if (index <= kRegYear) return time_register(index);
    run_until(clock_.now);
    if (index == kRegC) {
        const std::uint8_t c = reg_[kRegC];
        reg_[kRegC] = 0;  // reading clears every flag and releases IRQ#
        changed();
        return c;
    }
    return reg_[index];
}

void Mc146818::write_register(unsigned index, std::uint8_t value)
{
    index &= kIndexMask;
    if (index == kRegC || index == kRegD) return;  // read-only
    run_until(clock_.now);
    const auto old_rate = reg_[kRegA] & kRateMask;
    reg_[index] = value;
    if (index == kRegA && (value & kRateMask) != old_rate)
        if (auto p = period()) next_periodic_ = clock_.now + *p;
    if (index == kRegB) {
        // Enabling an interrupt whose flag is already set asserts IRQ#.
        const std::uint8_t c = reg_[kRegC] & static_cast<std::uint8_t>(kPf | kUf);
        if (c & (value & (kPie | kUie))) reg_[kRegC] |= kIrqf;
    }
    changed();
}

std::uint32_t Mc146818::io_read(std::uint16_t offset, unsigned width)
{
    // The index port reads back nothing useful on an AT: all ones.
    std::uint32_t v = offset == 0 ? 0xFF : read_register(index_);
    return width == 8 ? v : (v | 0xFFFFFF00u);
}

void Mc146818::io_write(std::uint16_t offset, unsigned, std::uint32_t value)
{
    if (offset == 0)
        index_ = static_cast<std::uint8_t>(value);  // bit 7: NMI mask
    else
        write_register(index_, static_cast<std::uint8_t>(value));
}

void Mc146818::flag(std::uint8_t f, std::uint8_t enable)
{
    reg_[kRegC] |= f;
    if (!(reg_[kRegB] & enable)) return;
    ++interrupts_;
    if (reg_[kRegC] & kIrqf) ++lost_;  // IRQ# still asserted: no new edge
    reg_[kRegC] |= kIrqf;
}

std::optional<Nanos> Mc146818::next_event() const
{
    // The flags set whether or not their interrupt is enabled; only an
    // enabled one changes IRQ 8, so only those are events.
    std::optional<Nanos> next;
    if ((reg_[kRegB] & kPie) && period()) next = next_periodic_;
    if (reg_[kRegB] & kUie) next = next ? std::min(*next, next_update_) : next_update_;
    return next;
}

void Mc146818::run_until(Nanos t)
{
    if (auto p = period()) {
        while (next_periodic_ <= t) {
            flag(kPf, kPie);
            next_periodic_ += *p;
        }
    }
    while (next_update_ <= t) {
        flag(kUf, kUie);
        next_update_ += kSecond;
    }
    changed();
}

void Mc146818::connect(DeviceEvents &events)
{
    events.connect_timer(timer_);
    events.connect_line(irq_, *this);
}

}  // namespace bench
