// Another device on the card's interrupt line: a board of the PC that
// signals by pulses, as ISA devices do, and is wired onto the same 8259A
// input as the card's INTA#.  Host only.
//
// Pulse k (k = 1, 2, ...) rises at k / rate seconds after power-up and falls
// kPulseWidth later (half the period when that is shorter).  The line is the
// OR of this pulse and the card's INTA#, so a pulse that comes while the card
// holds the line up makes no edge of its own.  Nothing on the card or in its
// status says that the interrupt was this device's.
#ifndef DEVICES_SHARED_LINE_H
#define DEVICES_SHARED_LINE_H

#include <cstdint>
#include <optional>

#include "devices/device_events.h"
#include "devices/faults.h"
#include "devices/time.h"

namespace bench {

class SharedLine final : public TimedDevice, public InterruptSource {
public:
    static constexpr Nanos kPulseWidth = kMicrosecond;

    using Faults = SharedLineFaults;

    // Whether the faults put such a device on the line: a rate above 0.
    static bool present(const Faults &faults) { return faults.rate && *faults.rate > 0; }
    // faults.rate: pulses a second; the device must be present.
    SharedLine(const Clock &clock, const Faults &faults);

    bool level() const { return high_; }
    std::uint64_t pulses() const { return pulses_; }

    // The next rise or fall; the timer is always set to it.
    std::optional<Nanos> next_event() const;
    void run_until(Nanos t) override;

    // The line of the device it shares (none while that has none, or with
    // no device to share).
    int irq_line() const override { return shares_ ? shares_->irq_line() : -1; }
    void connect(DeviceEvents &events, const InterruptSource *shares);

    // Power-up: line low, the first pulse one period after now.
    void reset();

private:
    Nanos rise(std::uint64_t k) const;
    void run_pulses(Nanos t);

    const Clock &clock_;
    double rate_;
    Nanos width_;
    Nanos origin_ = 0;
    std::uint64_t next_ = 1;  // the pulse that rises next
    bool high_ = false;
    Nanos fall_at_ = 0;
    std::uint64_t pulses_ = 0;
    const InterruptSource *shares_ = nullptr;
    IrqLine line_;
    DeviceTimer timer_{*this};
};

}  // namespace bench

#endif
