// How a device tells the machine about its interrupt line and its next
// event, in the manner of QEMU's qemu_irq and its timer list.  The device
// owns an IrqLine and sets it when its level changes, and a DeviceTimer it
// sets to the time of its next event (or cancels) when its state changes.
// The machine (DeviceEvents) keeps the wired-OR of the lines on each 8259A
// input, told only of changes, and one queue of the timers, ordered by time
// and, at equal times, by the order they were connected in; it calls into a
// device only when the device's timer is due.  A device that changes
// nothing costs the loop nothing.  The loop knows no device by name.
// Host only.
#ifndef DEVICES_DEVICE_EVENTS_H
#define DEVICES_DEVICE_EVENTS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "devices/time.h"

namespace bench {

class DeviceEvents;

// An interrupt request line as a device drives it (QEMU's qemu_irq): the
// device sets its level; whoever the line is connected to (the machine, or
// the chip the pin is wired to) hears of it only when the level changes.
class IrqLine {
public:
    IrqLine() = default;
    IrqLine(const IrqLine &) = delete;
    IrqLine &operator=(const IrqLine &) = delete;

    void set(bool level)
    {
        if (level == level_) return;
        level_ = level;
        if (handler_) handler_(level);
    }
    bool level() const { return level_; }
    // The one listener, called with each new level; empty: none.
    void connect(std::function<void(bool)> handler) { handler_ = std::move(handler); }

private:
    bool level_ = false;
    std::function<void(bool)> handler_;
};

// What the machine asks of a device whose line it wires: the 8259A input
// the line reaches (asked when the line is connected and after every
// configuration write, which can move a card's line), and the interrupts
// the device counts.
class InterruptSource {
public:
    virtual int irq_line() const = 0;  // 0-15, or -1 for none
    // Interrupts the device has raised so far, where it counts them.
    virtual std::uint64_t interrupts_raised() const { return 0; }

protected:
    ~InterruptSource() = default;
};

// A device with a timer: run to the time its timer is due.
class TimedDevice {
public:
    // The device's events up to t; it sets its timer anew (a timer that ran
    // is off until the device sets it).
    virtual void run_until(Nanos t) = 0;

protected:
    ~TimedDevice() = default;
};

// A device's timer (QEMU's QEMUTimer): the device owns it and sets it to
// the time of its next event, or cancels it, whenever that changes; a
// machine's queue runs the device when it is due.  A timer connected to no
// machine (a device on its own, in a test) just holds its deadline.
class DeviceTimer {
public:
    explicit DeviceTimer(TimedDevice &device) : device_(device) {}
    DeviceTimer(const DeviceTimer &) = delete;
    DeviceTimer &operator=(const DeviceTimer &) = delete;
    ~DeviceTimer();

    // nullopt cancels.  Setting what it holds already costs nothing.
    void set(std::optional<Nanos> when)
    {
        if (when == deadline_) return;
        deadline_ = when;
        if (queue_) requeue();
    }
    std::optional<Nanos> deadline() const { return deadline_; }

private:
    friend class DeviceEvents;
    void requeue();

    TimedDevice &device_;
    std::optional<Nanos> deadline_;
    DeviceEvents *queue_ = nullptr;
    std::size_t order_ = 0;                      // the order it was connected in
    const InterruptSource *counted_ = nullptr;  // see connect_timer
};

// The machine's lines and timer queue.  A device whose line is connected
// must outlive it; a timer that goes away leaves the queue.
class DeviceEvents {
public:
    static constexpr int kLines = 16;

    // set_input: called with an 8259A input and its new level when the
    // wired-OR of the lines on it changed (at apply_lines()).  line_open:
    // whether an input reaches the processor, for counting interrupts.
    explicit DeviceEvents(std::function<void(int input, bool level)> set_input = {},
                          std::function<bool(int input)> line_open = {});
    ~DeviceEvents();
    DeviceEvents(const DeviceEvents &) = delete;
    DeviceEvents &operator=(const DeviceEvents &) = delete;

    // The line drives the input source.irq_line() names (-1 or beyond the
    // 16: none), from its level now on.
    void connect_line(IrqLine &line, const InterruptSource &source);
    // The timer joins the queue (with its deadline, if set).  counted: the
    // interrupts that device raises while this timer runs are counted when
    // its input reaches the processor (line_open).
    void connect_timer(DeviceTimer &timer, const InterruptSource *counted = nullptr);

    // The queue's head: the earliest deadline, or nullopt.
    std::optional<Nanos> next_event() const { return queue_.empty() ? std::nullopt : queue_.front()->deadline_; }
    // Runs the timers due at or before now, earliest first (at equal times
    // in the order they were connected), each once per deadline; returns the
    // interrupts the counted devices raised on an open input.
    std::uint64_t run_due(Nanos now);

    // Hands the inputs whose wired-OR changed since the last call to
    // set_input.  Lines that changed and changed back are no change.
    void apply_lines()
    {
        if (changed_ != 0) apply_changed();
    }
    // Asks every line's source for its input anew (after a configuration
    // write); a line that is up moves with it.
    void reroute();

    // The wired-OR of the lines on an input now (not yet applied, maybe).
    bool input_level(int input) const;
    // The interrupts every line's source counted.
    std::uint64_t interrupts_raised() const;

private:
    friend class DeviceTimer;
    struct Source {
        const InterruptSource *source;
        IrqLine *line;
        int input;  // -1: none
        bool level;
    };
    static int input_of(const InterruptSource &source);
    void line_changed(std::size_t source, bool level);
    void count(int input, bool up);
    void apply_changed();
    void requeue(DeviceTimer &timer);
    void remove(DeviceTimer &timer);
    void disconnect(DeviceTimer &timer);

    std::function<void(int, bool)> set_input_;
    std::function<bool(int)> line_open_;
    std::vector<Source> sources_;
    std::array<unsigned, kLines> high_{};     // the lines up on each input
    std::array<bool, kLines> applied_{};      // what set_input_ was last told
    std::uint32_t changed_ = 0;               // inputs whose count changed since
    std::vector<DeviceTimer *> timers_;       // every connected timer
    std::size_t next_order_ = 0;
    std::vector<DeviceTimer *> queue_;        // the timers set, by (deadline, order)
};

}  // namespace bench

#endif
