// How a device tells the bench's loop about its interrupt line and its next
// event, in the manner of a device model's IRQ handle and timer: the loop
// asks the registered devices, in the order they registered, and knows
// nothing of what they are.  Host only.
#ifndef DEVICES_DEVICE_EVENTS_H
#define DEVICES_DEVICE_EVENTS_H

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "devices/time.h"

namespace bench {

// A device that drives one of the PC's interrupt request lines.
class InterruptSource {
public:
    virtual int irq_line() const = 0;    // 0-15, or -1 for none
    virtual bool irq_level() const = 0;  // the device drives its line now
    // Interrupts the device has raised so far, where it counts them.
    virtual std::uint64_t interrupts_raised() const { return 0; }

protected:
    ~InterruptSource() = default;
};

// A device with a timed state: the bench runs it to each event it names.
class TimedDevice {
public:
    virtual std::optional<Nanos> next_event() const = 0;
    virtual void run_until(Nanos t) = 0;

protected:
    ~TimedDevice() = default;
};

// The registrations, and the loop's operations over them.
class DeviceEvents {
public:
    static constexpr int kLines = 16;

    // `catch_up`: also run the device to the time an advance ends on, not
    // only to the events (a device whose flags software reads between
    // interrupts).  `counted`: the interrupts it raises are counted while
    // its line reaches the processor.
    void add_timer(TimedDevice &device, const InterruptSource *counted = nullptr, bool catch_up = false);
    void add_line(const InterruptSource &source);

    std::optional<Nanos> next_event() const;
    // Every device to `t`, in registration order; returns the interrupts the
    // counted devices raised on a line `open` says reaches the processor.
    std::uint64_t run_until(Nanos t, const std::function<bool(int)> &open);
    void catch_up(Nanos t);

    // The lines' levels, wired-OR over every source.
    std::array<bool, kLines> levels() const;
    std::uint64_t interrupts_raised() const;

private:
    struct Timer {
        TimedDevice *device;
        const InterruptSource *counted;
        bool catch_up;
    };
    std::vector<Timer> timers_;
    std::vector<const InterruptSource *> lines_;
};

}  // namespace bench

#endif
