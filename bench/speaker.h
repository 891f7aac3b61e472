// The PC speaker: channel 2 of the 8254 timer (ports 42h data, 43h control)
// and the system control port 61h (bit 0 timer 2 gate, bit 1 speaker data).
// Host only.
//
// A tone sounds while both bits of port 61h are set and channel 2 holds a
// divisor; each one is recorded with its frequency, round(1193182 / divisor),
// and its start and length in virtual time.  Only channel 2 is modelled:
// control words for channels 0 and 1 and the read-back command are taken
// and ignored, and there is no timer tick (IRQ 0 is never raised).
// Port 61h reads back bits 0-3 as written, bit 4 toggling with the memory
// refresh (every 15.085 us) and bit 5 the output of channel 2.
#ifndef BENCH_SPEAKER_H
#define BENCH_SPEAKER_H

#include <cstdint>
#include <optional>
#include <vector>

#include "bench/bench.h"
#include "bench/port_bus.h"

namespace bench {

class Speaker {
public:
    static constexpr std::uint32_t kPitHz = 1193182;
    static constexpr std::uint16_t kPitBase = 0x42;  // 42h data, 43h control
    static constexpr std::uint16_t kControlPort = 0x61;
    static constexpr std::uint8_t kGate = 0x01, kData = 0x02;
    static constexpr Nanos kRefreshPeriod = 15085;

    explicit Speaker(const Clock &clock) : clock_(clock) {}
    Speaker(const Speaker &) = delete;
    Speaker &operator=(const Speaker &) = delete;

    IoDevice &pit() { return pit_; }
    IoDevice &control() { return control_; }

    const std::vector<Tone> &tones() const { return tones_; }
    std::optional<Tone> sounding() const;  // the tone not ended yet

    std::uint32_t divisor() const { return divisor_ == 0 ? 65536u : divisor_; }
    bool loaded() const { return loaded_; }

    // What drives the speaker cone: port 61h's data bit AND the output of
    // channel 2, at a time t from now on while no port is written; and the
    // first time after `after` that it changes (nullopt: it holds).
    bool output_at(Nanos t) const;
    std::optional<Nanos> next_output_change(Nanos after) const;

private:
    struct PitPorts : IoDevice {
        explicit PitPorts(Speaker &s) : s(s) {}
        std::uint32_t io_read(std::uint16_t offset, unsigned width) override;
        void io_write(std::uint16_t offset, unsigned width, std::uint32_t value) override;
        Speaker &s;
    };
    struct ControlPort : IoDevice {
        explicit ControlPort(Speaker &s) : s(s) {}
        std::uint32_t io_read(std::uint16_t offset, unsigned width) override;
        void io_write(std::uint16_t offset, unsigned width, std::uint32_t value) override;
        Speaker &s;
    };

    void control_word(std::uint8_t v);
    void data_write(std::uint8_t v);
    std::uint8_t data_read();
    void count_loaded();
    bool out2() const { return out2_at(clock_.now); }
    bool out2_at(Nanos t) const;
    void update();

    const Clock &clock_;
    PitPorts pit_{*this};
    ControlPort control_{*this};

    std::uint8_t port61_ = 0;
    int access_ = 3;           // 1 low byte, 2 high byte, 3 low then high
    bool high_next_ = false;   // the low/high flip-flop
    bool read_high_next_ = false;
    std::uint16_t divisor_ = 0;
    std::uint16_t pending_low_ = 0;
    bool loaded_ = false;
    Nanos phase_start_ = 0;

    std::vector<Tone> tones_;
    bool on_ = false;
    unsigned on_hz_ = 0;
    Nanos on_since_ = 0;
    std::uint32_t on_divisor_ = 0;
};

}  // namespace bench

#endif
