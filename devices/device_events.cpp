#include "devices/device_events.h"

namespace bench {

void DeviceEvents::add_timer(TimedDevice &device, const InterruptSource *counted, bool catch_up)
{
    timers_.push_back({&device, counted, catch_up});
}

void DeviceEvents::add_line(const InterruptSource &source) { lines_.push_back(&source); }

std::optional<Nanos> DeviceEvents::next_event() const
{
    std::optional<Nanos> next;
    for (const Timer &t : timers_)
        if (auto e = t.device->next_event(); e && (!next || *e < *next)) next = e;
    return next;
}

std::uint64_t DeviceEvents::run_until(Nanos t, const std::function<bool(int)> &open)
{
    std::uint64_t counted = 0;
    for (const Timer &timer : timers_) {
        const std::uint64_t before = timer.counted ? timer.counted->interrupts_raised() : 0;
        timer.device->run_until(t);
        if (timer.counted && open(timer.counted->irq_line()))
            counted += timer.counted->interrupts_raised() - before;
    }
    return counted;
}

void DeviceEvents::catch_up(Nanos t)
{
    for (const Timer &timer : timers_)
        if (timer.catch_up) timer.device->run_until(t);
}

std::array<bool, DeviceEvents::kLines> DeviceEvents::levels() const
{
    std::array<bool, kLines> level{};
    for (const InterruptSource *s : lines_) {
        const int line = s->irq_line();
        if (line >= 0 && line < kLines && s->irq_level()) level[static_cast<std::size_t>(line)] = true;
    }
    return level;
}

std::uint64_t DeviceEvents::interrupts_raised() const
{
    std::uint64_t n = 0;
    for (const InterruptSource *s : lines_) n += s->interrupts_raised();
    return n;
}

}  // namespace bench
