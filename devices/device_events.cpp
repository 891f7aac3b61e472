#include "devices/device_events.h"

#include <algorithm>

namespace bench {

DeviceTimer::~DeviceTimer()
{
    if (queue_) queue_->disconnect(*this);
}

void DeviceTimer::requeue() { queue_->requeue(*this); }

DeviceEvents::DeviceEvents(std::function<void(int, bool)> set_input, std::function<bool(int)> line_open)
    : set_input_(std::move(set_input)), line_open_(std::move(line_open))
{
}

DeviceEvents::~DeviceEvents()
{
    for (DeviceTimer *t : timers_) t->queue_ = nullptr;
    for (Source &s : sources_) s.line->connect({});
}

int DeviceEvents::input_of(const InterruptSource &source)
{
    const int line = source.irq_line();
    return line >= 0 && line < kLines ? line : -1;
}

void DeviceEvents::connect_line(IrqLine &line, const InterruptSource &source)
{
    const std::size_t index = sources_.size();
    sources_.push_back({&source, &line, input_of(source), line.level()});
    if (line.level()) count(sources_.back().input, true);
    line.connect([this, index](bool level) { line_changed(index, level); });
}

void DeviceEvents::connect_timer(DeviceTimer &timer, const InterruptSource *counted)
{
    timer.queue_ = this;
    timer.order_ = next_order_++;
    timer.counted_ = counted;
    timers_.push_back(&timer);
    if (timer.deadline_) requeue(timer);
}

void DeviceEvents::line_changed(std::size_t index, bool level)
{
    Source &s = sources_[index];
    s.level = level;
    count(s.input, level);
}

void DeviceEvents::count(int input, bool up)
{
    if (input < 0) return;
    auto &n = high_[static_cast<std::size_t>(input)];
    n = up ? n + 1 : n - 1;
    changed_ |= 1u << input;
}

void DeviceEvents::apply_changed()
{
    const std::uint32_t changed = changed_;
    changed_ = 0;
    for (int input = 0; input < kLines; ++input) {
        if (!(changed & (1u << input))) continue;
        const auto i = static_cast<std::size_t>(input);
        const bool level = high_[i] != 0;
        if (level == applied_[i]) continue;
        applied_[i] = level;
        if (set_input_) set_input_(input, level);
    }
}

void DeviceEvents::reroute()
{
    for (Source &s : sources_) {
        const int input = input_of(*s.source);
        if (input == s.input) continue;
        if (s.level) {
            count(s.input, false);
            count(input, true);
        }
        s.input = input;
    }
}

bool DeviceEvents::input_level(int input) const
{
    return input >= 0 && input < kLines && high_[static_cast<std::size_t>(input)] != 0;
}

std::uint64_t DeviceEvents::interrupts_raised() const
{
    std::uint64_t n = 0;
    for (const Source &s : sources_) n += s.source->interrupts_raised();
    return n;
}

void DeviceEvents::disconnect(DeviceTimer &timer)
{
    remove(timer);
    timers_.erase(std::find(timers_.begin(), timers_.end(), &timer));
    timer.queue_ = nullptr;
}

void DeviceEvents::remove(DeviceTimer &timer)
{
    auto at = std::find(queue_.begin(), queue_.end(), &timer);
    if (at != queue_.end()) queue_.erase(at);
}

void DeviceEvents::requeue(DeviceTimer &timer)
{
    remove(timer);
    if (!timer.deadline_) return;
    const Nanos when = *timer.deadline_;
    // After every timer due earlier, and at the same time after those
    // connected before it.
    auto at = std::find_if(queue_.begin(), queue_.end(), [&](const DeviceTimer *q) {
        return when != *q->deadline_ ? when < *q->deadline_ : timer.order_ < q->order_;
    });
    queue_.insert(at, &timer);
}

std::uint64_t DeviceEvents::run_due(Nanos now)
{
    std::uint64_t counted = 0;
    while (!queue_.empty() && *queue_.front()->deadline_ <= now) {
        DeviceTimer &timer = *queue_.front();
        queue_.erase(queue_.begin());
        timer.deadline_.reset();  // it ran: off until the device sets it anew
        const InterruptSource *c = timer.counted_;
        const std::uint64_t before = c ? c->interrupts_raised() : 0;
        timer.device_.run_until(now);
        if (c) {
            const std::uint64_t raised = c->interrupts_raised() - before;
            if (raised != 0 && line_open_ && line_open_(c->irq_line())) counted += raised;
        }
    }
    return counted;
}

}  // namespace bench
