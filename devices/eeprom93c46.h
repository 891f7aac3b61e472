// A 93C46 serial EEPROM in 16-bit organisation (64 words), on the three-wire
// Microwire interface: chip select CS, clock SK, data in DI, data out DO.
// Host only.
//
// The protocol as the chip speaks it:
//   - CS rising starts a command; the chip then takes DI on each rising edge
//     of SK.  Zeros before the start bit 1 are ignored.
//   - After the start bit come two opcode bits and six address bits (A5..A0):
//       10 READ   after A0, DO goes to a dummy 0; each following rising edge
//                 presents the next data bit, D15 first; after D0 the read
//                 goes on with the next word (sequential read).
//       01 WRITE  followed by 16 data bits, D15 first.
//       11 ERASE  the word becomes FFFFh.
//       00 11xxxx EWEN, 00 00xxxx EWDS, 00 10xxxx ERAL, 00 01xxxx WRAL (+16 bits).
//   - A WRITE, ERASE, ERAL or WRAL starts its self-timed programming cycle
//     (kProgramTime) when CS falls after the whole command.  While it runs,
//     every command is ignored, and with CS high DO shows the status: 0 busy,
//     1 ready.
//   - Programming needs EWEN first; the chip powers up write-disabled and
//     stays enabled until EWDS or power-down.  A programming command while
//     disabled is ignored and no cycle starts.
//   - With CS low (and outside a read) DO floats; the bridge's pull-up makes
//     it read 1.
#ifndef DEVICES_EEPROM93C46_H
#define DEVICES_EEPROM93C46_H

#include <array>
#include <cstdint>
#include <optional>

#include "devices/device_events.h"
#include "devices/faults.h"
#include "devices/time.h"

namespace bench {

class Eeprom93c46 final : public TimedDevice {
public:
    static constexpr int kWords = 64;
    static constexpr Nanos kProgramTime = 3 * kMillisecond;
    using Image = std::array<std::uint16_t, kWords>;

    using Faults = EepromFaults;

    Eeprom93c46(const Clock &clock, const Image &image, Faults faults = {});

    // The three input pins as the bridge now drives them.  Changes are taken
    // in the order CS, then SK (a rising SK with CS high clocks DI in).
    void set_pins(bool cs, bool sk, bool di);

    // DO as the bridge reads it.
    bool data_out() const;

    // Power-up (after a power-down): write-disabled, no command, no cycle;
    // the words keep what they hold.
    void reset();

    // The chip of a card whose bridge was reset (a PCI or VFIO reset, which
    // reaches the bridge and not the chip): takes on before's whole state,
    // words, pins, the command being clocked in, the write enable and a
    // programming cycle under way.  The write enable lasts until EWDS or
    // power-off.
    void carry_state_from(const Eeprom93c46 &before);

    // The end of the programming cycle; the timer is set to it while a cycle
    // runs.
    std::optional<Nanos> next_event() const;
    DeviceTimer &timer() { return timer_; }
    // For a processor that fast-forwards a loop polling DO: the next moment
    // DO can change while the pins stay as they are, the end of a
    // programming cycle under way (its ready status); nullopt when it holds
    // (no cycle, or one that never ends).
    std::optional<Nanos> next_data_out_change() const { return next_event(); }
    void run_until(Nanos t) override;

    bool present() const { return !faults_.absent && !faults_.absent_low; }
    bool write_enabled() const { return write_enabled_; }
    bool busy() const { return programming_; }
    // The power went (faults.power_cut_after): nothing more happens.
    bool power_cut() const { return power_cut_; }
    unsigned cycles_started() const { return cycles_; }
    const Image &contents() const { return mem_; }
    std::uint16_t word(int n) const { return mem_[static_cast<std::size_t>(n & (kWords - 1))]; }

private:
    enum class Phase { Standby, WaitStart, Command, ReadOut, WriteData, WaitCsLow, Done };
    enum class Op { None, Write, Erase, EraseAll, WriteAll };
    enum class Out { Floating, Status, Data };

    void clock_in(bool di);
    void decode();
    void start_programming();
    void finish_programming();

    const Clock &clock_;
    Faults faults_;
    Image mem_;

    bool cs_ = false, sk_ = false;
    Phase phase_ = Phase::Standby;
    Out out_ = Out::Floating;
    bool dout_ = true;
    unsigned shift_ = 0;   // opcode and address bits, or data bits
    int nbits_ = 0;
    unsigned addr_ = 0;
    int read_bit_ = 0;     // the bit presented last in a read, 16 before D15
    Op op_ = Op::None;
    std::uint16_t data_ = 0;

    bool write_enabled_ = false;
    bool programming_ = false;
    Nanos program_end_ = 0;
    Op program_op_ = Op::None;
    unsigned program_addr_ = 0;
    std::uint16_t program_data_ = 0;
    unsigned cycles_ = 0;  // programming cycles started since power-up
    bool power_cut_ = false;
    DeviceTimer timer_{*this};
};

}  // namespace bench

#endif
