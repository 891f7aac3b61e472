// The PC speaker: channel 2 of the 8254 timer (ports 42h data, 43h control)
// and the system control port 61h (bit 0 timer 2 gate, bit 1 speaker data).
// Host only.
//
// Channel 2 is modelled as far as a program can see it:
//   - modes 0 (interrupt on terminal count), 2 (rate generator) and 3
//     (square wave), binary counts of 1 to 65536 (0 stands for 65536);
//   - the access modes LSB, MSB and LSB-then-MSB for writing and reading the
//     count, the counter latch command and the read-back command (count and
//     status of channel 2);
//   - the clock: 1193182 Hz, its falling edges on a grid from power-up
//     (edge k at k / 1193182 s), so a count written between two edges is
//     loaded at the next one, and OUT2 changes only on an edge;
//   - the gate (61h bit 0): in mode 0 a low gate holds the count; in modes 2
//     and 3 it holds OUT2 high and its rising edge reloads the count at the
//     first clock edge after that write;
//   - OUT2 on port 61h bit 5 (and on the speaker together with bit 1).
// Not modelled: modes 1, 4 and 5 (OUT2 stays high, the count holds), BCD
// counting (the BCD bit is kept in the status but the count is binary), a
// new count in modes 2 and 3 waiting for the end of the current period
// (here it is loaded at the next clock edge, as in mode 0), and channels 0
// and 1 (their control words are taken and ignored; there is no timer tick
// and IRQ 0 is never raised).
//
// A tone sounds while both bits of port 61h are set and channel 2 runs in
// mode 2 or 3 with a count loaded; each one is recorded with its frequency,
// round(1193182 / count), and its start and length in virtual time.
// Port 61h reads back bits 0-3 as written, bit 4 toggling with the memory
// refresh (every 15.085 us) and bit 5 OUT2.
//
// Its faults (SpeakerFaults in devices/faults.h): timer2-dead stops the
// channel's clock: counts are never loaded, so OUT2 holds the level the
// mode's control word gave it (low in mode 0, high in modes 2 and 3).
// port61-toggles makes bits 4 and 5 of port 61h toggle at every read,
// whatever the refresh and OUT2 do (DOSBox 0.74's port 61h).
#ifndef DEVICES_SPEAKER_H
#define DEVICES_SPEAKER_H

#include <cstdint>
#include <optional>
#include <vector>

#include "devices/faults.h"
#include "devices/io_device.h"

namespace bench {

// A tone the speaker sounded: its pitch, when it began, how long it lasted.
struct Tone {
    unsigned hz;
    Nanos start;
    Nanos length;
};

class Speaker {
public:
    static constexpr std::uint32_t kPitHz = 1193182;
    static constexpr std::uint16_t kPitBase = 0x42;  // 42h data, 43h control
    static constexpr std::uint16_t kControlPort = 0x61;
    static constexpr std::uint8_t kGate = 0x01, kData = 0x02, kRefresh = 0x10, kOut2 = 0x20;
    static constexpr Nanos kRefreshPeriod = 15085;

    using Faults = SpeakerFaults;

    explicit Speaker(const Clock &clock, Faults faults = {}) : clock_(clock), faults_(faults) {}
    Speaker(const Speaker &) = delete;
    Speaker &operator=(const Speaker &) = delete;

    IoDevice &pit() { return pit_; }
    IoDevice &control() { return control_; }

    const std::vector<Tone> &tones() const { return tones_; }
    std::optional<Tone> sounding() const;  // the tone not ended yet

    std::uint32_t divisor() const { return count_ == 0 ? 65536u : count_; }
    bool loaded() const { return written_; }
    int mode() const { return mode_; }

    // What drives the speaker cone: port 61h's data bit AND the output of
    // channel 2, at a time t from now on while no port is written; and the
    // first time after `after` that it changes (nullopt: it holds).
    bool output_at(Nanos t) const;
    std::optional<Nanos> next_output_change(Nanos after) const;

    // OUT2 itself, and the first time after `after` that it changes, while
    // no port is written.
    bool out2_at(Nanos t) const;
    std::optional<Nanos> next_out2_change(Nanos after) const;

    // The first time after `after` at which a read of port 61h can give
    // other values in the bits of `mask` (OUT2, the refresh toggle) while no
    // port is written; nullopt when those bits hold.
    std::optional<Nanos> next_control_change(std::uint8_t mask, Nanos after) const;

    // The clock's falling edges: how many came at or before t, and when the
    // k-th comes.
    static std::uint64_t edges_until(Nanos t);
    static Nanos edge_time(std::uint64_t k);

private:
    struct PitPorts : IoDevice {
        explicit PitPorts(Speaker &s) : s(s) {}
        std::uint32_t io_read(std::uint16_t offset, unsigned width) override;
        void io_write(std::uint16_t offset, unsigned width, std::uint32_t value) override;
        // next_read_change: the default, as the count moves with every clock
        // edge and reads move the low/high flip-flop.
        Speaker &s;
    };
    struct ControlPort : IoDevice {
        explicit ControlPort(Speaker &s) : s(s) {}
        std::uint32_t io_read(std::uint16_t offset, unsigned width) override;
        void io_write(std::uint16_t offset, unsigned width, std::uint32_t value) override;
        std::optional<Nanos> next_read_change(std::uint16_t, unsigned, std::uint32_t mask, Nanos after) const override
        {
            if (s.faults_.port61_toggles) return Nanos{0};  // every read changes it
            return s.next_control_change(static_cast<std::uint8_t>(mask), after);
        }
        Speaker &s;
    };

    void control_word(std::uint8_t v);
    void read_back(std::uint8_t v);
    void data_write(std::uint8_t v);
    std::uint8_t data_read();
    void load_count();
    void gate_changed(bool gate);
    std::uint16_t count_at(Nanos t) const;
    std::uint8_t status_at(Nanos t) const;
    bool counting() const;                  // the count runs: loaded, gate, a modelled mode
    std::int64_t edges_since_load(Nanos t) const;  // < 0 before the load edge
    void update();

    const Clock &clock_;
    const Faults faults_;
    bool toggled_ = false;
    PitPorts pit_{*this};
    ControlPort control_{*this};

    std::uint8_t port61_ = 0;

    // Channel 2.
    int mode_ = 3;             // 0..5 (6 and 7 read as 2 and 3)
    int access_ = 3;           // 1 LSB, 2 MSB, 3 LSB then MSB
    bool bcd_ = false;
    bool write_high_next_ = false;
    bool read_high_next_ = false;
    std::uint16_t count_ = 0;  // the count last written (0: 65536)
    std::uint8_t pending_low_ = 0;
    bool written_ = false;     // a count written since the last control word
    std::uint64_t load_edge_ = 0;     // the clock edge at which the count was loaded
    std::int64_t held_edges_ = 0;     // mode 0 with the gate low: edges counted before
    bool held_ = false;
    std::optional<std::uint16_t> latched_count_;
    std::optional<std::uint8_t> latched_status_;
    bool latch_read_high_ = false;

    std::vector<Tone> tones_;
    bool on_ = false;
    unsigned on_hz_ = 0;
    Nanos on_since_ = 0;
    std::uint32_t on_divisor_ = 0;
};

}  // namespace bench

#endif
