// The AT's real-time clock, a Motorola MC146818 (in the manner of QEMU's
// hw/rtc/mc146818rtc.c): an index port at 70h and a data port at 71h over
// 128 bytes of clock registers and CMOS RAM, wired to IRQ 8.  Host only.
//
// Modelled: the time and date registers (0-9), counting from a fixed date
// with virtual time, in BCD or binary and 12 or 24 hours as register B
// says; register A's rate select (the divider bits are taken as 32.768 kHz
// always); register B's periodic (PIE) and update-ended (UIE) interrupt
// enables; register C's flags, IRQF, PF, UF, which reading register C
// clears, and with them the interrupt line; register D's valid-RAM bit; CMOS
// RAM from 0Eh up.  The chip's IRQ# output is held asserted from the moment
// a flag of an enabled interrupt sets until register C is read: on the
// AT's edge-triggered 8259A, a handler that does not read register C gets
// no second interrupt, ever.  Not modelled: the alarm, the update-in-progress
// window, the square-wave output, the divider's reset and stop states.
//
// Port 70h bit 7 is the NMI mask on an AT; it is kept but nothing uses it.
#ifndef DEVICES_RTC_H
#define DEVICES_RTC_H

#include <array>
#include <cstdint>
#include <optional>

#include "devices/device_events.h"
#include "devices/pc_constants.h"
#include "devices/io_device.h"
#include "devices/time.h"

namespace bench {

class Mc146818 : public IoDevice, public TimedDevice, public InterruptSource {
public:
    static constexpr std::uint16_t kIndexPort = pc::kRtcIndex;  // the data port follows it
    static constexpr unsigned kPorts = 2;
    static constexpr int kIrqLine = 8;

    static constexpr unsigned kRegA = 0x0A, kRegB = 0x0B, kRegC = 0x0C, kRegD = 0x0D;
    static constexpr std::uint8_t kPie = 0x40, kAie = 0x20, kUie = 0x10;  // register B
    static constexpr std::uint8_t kDataBinary = 0x04, kHours24 = 0x02;    // register B
    static constexpr std::uint8_t kIrqf = 0x80, kPf = 0x40, kUf = 0x10;   // register C
    static constexpr std::uint8_t kVrt = 0x80;                             // register D
    // As a PC BIOS leaves it: 1024 Hz periodic rate, BCD, 24 hours, no
    // interrupt enabled.
    static constexpr std::uint8_t kBiosRegA = 0x26, kBiosRegB = 0x02;

    explicit Mc146818(const Clock &clock);

    // Power-up as the BIOS leaves it; with periodic set, the periodic
    // interrupt enabled (PIE), as the BIOS sets it while its wait counts.
    void reset(bool periodic = false);

    std::uint32_t io_read(std::uint16_t offset, unsigned width) override;
    void io_write(std::uint16_t offset, unsigned width, std::uint32_t value) override;

    // The register file as software reads it through the ports (reading
    // register C clears its flags, as through the ports).  Each access first
    // brings the chip up to the clock: the flags of interrupts not enabled
    // set with no event of the machine's, so the chip sets them when it is
    // looked at, not at every advance.
    std::uint8_t read_register(unsigned index);
    void write_register(unsigned index, std::uint8_t value);

    // IRQ 8 as the 8259A sees it: high while IRQF is set.
    bool irq() const { return (reg_[kRegC] & kIrqf) != 0; }

    // The periodic interval under register A's rate, or none (rate 0).
    std::optional<Nanos> period() const;

    // The next flag of an enabled interrupt (the only ones that move IRQ 8);
    // the timer is set to it whenever it changes.
    std::optional<Nanos> next_event() const;
    void run_until(Nanos t) override;

    int irq_line() const override { return kIrqLine; }
    // IRQ 8 and the timer.
    void connect(DeviceEvents &events);

    // Periodic and update-ended interrupts the chip signalled, and those
    // that came while IRQF was still set from an earlier one (register C
    // not read): each such one is lost to the 8259A.
    std::uint64_t interrupts() const { return interrupts_; }
    std::uint64_t lost() const { return lost_; }

    // The fixed date the clock starts from at power-up: 2026-12-24 08:00:00.
    static constexpr unsigned kStartSecondsOfDay = 8 * 3600;

private:
    std::uint8_t time_register(unsigned index) const;
    std::uint8_t encode(unsigned value) const;
    void flag(std::uint8_t f, std::uint8_t enable);
    void changed();  // the line and the timer after a change

    const Clock &clock_;
    std::array<std::uint8_t, 128> reg_{};
    std::uint8_t index_ = 0;
    Nanos next_periodic_ = 0;
    Nanos next_update_ = 0;
    std::uint64_t interrupts_ = 0, lost_ = 0;
    IrqLine irq_;
    DeviceTimer timer_{*this};
};

}  // namespace bench

#endif
