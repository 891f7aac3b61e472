// The PCI-7E5C's ASIC: three 16-bit counters with index latches, eight
// digital outputs and inputs, the INT0/INT1 period timers and the PWM period
// registers, reached through the bridge's local space 0 as 16-bit registers.
// Host only.
//
// Registers (offsets in the block):
//   00h 02h 04h  counters 1-3                       read
//   06h 08h 0Ah  index latches 1-3                  read; any write clears
//   0Ch          status: bit 0 INT0 request, bit 1 INT1 request     read
//   10h          digital outputs (low byte)         write
//   12h          mode                               write
//   16h 18h      INT0, INT1 period                  write
//   1Ah 1Ch 1Eh  PWM 1-3 period                     write
//   40h          digital inputs (low byte, high byte 0)              read
//   80h 90h      a write clears the INT0, INT1 request
// Write-only registers and unused offsets read 0.  A byte write reaches its
// register with the other byte lane 0; a dword access is two word accesses.
//
// Mode register:
//   bits 3..0  counting mode: kModeCount (2) = counters 1 and 2 count up on
//              a rising edge of their A input and down on a rising edge of
//              their B input; counter 3 decodes quadrature x4 on its A and B
//              inputs, up when A leads B.  Any other value holds the counts.
//   bit 6      index latching: a rising edge on a channel's Z input copies
//              that counter into its latch.
//   bit 7      the period timers run.  When it goes from 0 to 1 both timers
//              start from zero; every `period` ticks of the period clock
//              (24 MHz / 19 = 1.2632 MHz) a timer sets its request, which
//              stays set until cleared through 80h/90h.  Period 0 = timer
//              off; writing a period while the timers run restarts that
//              timer from zero.
#ifndef DEVICES_ASIC_H
#define DEVICES_ASIC_H

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "devices/device_events.h"
#include "devices/faults.h"
#include "devices/io_device.h"
#include "devices/time.h"

namespace bench {

// What the ASIC's input pins see.  Bit n of a, b and z is channel n + 1.
struct AsicInputs {
    std::uint8_t di = 0xFF;
    std::uint8_t a = 0, b = 0, z = 0;
};

class Asic : public IoDevice, public TimedDevice {
public:
    static constexpr std::uint16_t kCnt1 = 0x00, kCnt2 = 0x02, kCnt3 = 0x04;
    static constexpr std::uint16_t kLatch1 = 0x06, kLatch2 = 0x08, kLatch3 = 0x0A;
    static constexpr std::uint16_t kStatus = 0x0C;
    static constexpr std::uint16_t kDout = 0x10;
    static constexpr std::uint16_t kMode = 0x12;
    static constexpr std::uint16_t kInt0Period = 0x16, kInt1Period = 0x18;
    static constexpr std::uint16_t kPwm1Period = 0x1A, kPwm2Period = 0x1C, kPwm3Period = 0x1E;
    static constexpr std::uint16_t kDin = 0x40;
    static constexpr std::uint16_t kClearInt0 = 0x80, kClearInt1 = 0x90;

    static constexpr std::uint16_t kModeCountMask = 0x000F;
    static constexpr std::uint16_t kModeCount = 0x0002;
    static constexpr std::uint16_t kModeIndexLatch = 0x0040;
    static constexpr std::uint16_t kModeTimers = 0x0080;

    static constexpr std::uint16_t kStatusInt0 = 0x0001, kStatusInt1 = 0x0002;

    // The period clock: 24 MHz / 19, one tick every 19000/24 ns.
    static constexpr std::uint64_t kTickNumerator = 19000;  // ns * 24 per tick
    static constexpr std::uint64_t kTickDenominator = 24;

    // Latches of a card whose latches power up and reset to garbage.
    static constexpr std::array<std::uint16_t, 3> kPresetLatches{0x1234, 0x0042, 0x00C3};

    using Faults = AsicFaults;

    // sense: the input pins for a given output byte (the fixture, or open
    // inputs).
    Asic(const Clock &clock, std::function<AsicInputs(std::uint8_t)> sense, Faults faults = {});

    // Power-up: outputs low, counts, latches (or the latch-preset garbage),
    // mode, periods, timers and requests cleared, the reset line released.
    void reset();

    std::uint32_t io_read(std::uint16_t offset, unsigned width) override;
    void io_write(std::uint16_t offset, unsigned width, std::uint32_t value) override;

    std::uint16_t read16(std::uint16_t reg);
    void write16(std::uint16_t reg, std::uint16_t value);

    // The card's local reset line, which the program drives through the
    // bridge's software-reset bit (CNTRL bit 30): not the power-up reset().
    // Asserting it clears the outputs (unless faults.no_reset), counts,
    // latches, mode, periods, timers and requests; while it is held, writes
    // are lost.
    void set_local_reset(bool held);
    bool in_local_reset() const { return reset_held_; }

    bool int0_request() const { return req_[0]; }
    bool int1_request() const { return req_[1]; }
    std::uint64_t int1_raised() const { return int1_raised_; }  // INT1 timer expiries
    // The request pins, INT0 and INT1, to the bridge's LINTi1 and LINTi2.
    IrqLine &int0_pin() { return int0_pin_; }
    IrqLine &int1_pin() { return int1_pin_; }

    // The next period-timer expiry (or the storm's returning request); the
    // timer is set to it whenever it changes.
    std::optional<Nanos> next_event() const;
    void run_until(Nanos t) override;
    DeviceTimer &timer() { return event_timer_; }

    std::uint8_t outputs() const { return outputs_; }
    const AsicInputs &inputs() const { return inputs_; }  // the input pins as they are now
    std::uint16_t counter(int n) const { return count_[static_cast<std::size_t>(n)]; }
    std::uint16_t latch(int n) const { return latch_[static_cast<std::size_t>(n)]; }
    std::uint16_t mode() const { return mode_; }

private:
    struct Timer {
        bool running = false;
        Nanos start = 0;
        std::uint64_t fired = 0;
    };

    void clear_registers();  // what the local reset and the power-up clear
    void changed();          // the request pins and the timer after a change
    void set_outputs(std::uint8_t value);
    void apply_inputs(const AsicInputs &now);
    void set_mode(std::uint16_t value);
    void restart_timer(int n);
    void run_timers(Nanos t);
    std::optional<Nanos> timer_due(int n) const;

    const Clock &clock_;
    std::function<AsicInputs(std::uint8_t)> sense_;
    Faults faults_;

    std::uint8_t outputs_ = 0;
    AsicInputs inputs_;
    std::array<std::uint16_t, 3> count_{};
    std::array<std::uint16_t, 3> latch_{};
    std::uint16_t mode_ = 0;
    std::array<std::uint16_t, 2> period_{};
    std::array<std::uint16_t, 3> pwm_{};
    std::array<bool, 2> req_{};
    std::array<Timer, 2> timer_{};
    std::optional<Nanos> storm_due_;  // int_storm: when the cleared INT1 request comes back
    bool reset_held_ = false;
    std::uint64_t int1_raised_ = 0;
    IrqLine int0_pin_, int1_pin_;
    DeviceTimer event_timer_{*this};
};

// The loop-back fixture on card 0: digital input k = NOT digital output k,
// and these outputs drive the counter inputs:
//   channel 1: A = DO1, B = DO0, Z = DO4
//   channel 2: A = DO0, B = DO1, Z = DO5
//   channel 3: A = DO3, B = DO2, Z = DO6
AsicInputs loopback_fixture(std::uint8_t outputs, const FixtureFaults &faults = {});

// A card without a fixture: every input open, held high by its pull-up.
AsicInputs open_inputs(std::uint8_t outputs);

}  // namespace bench

#endif
