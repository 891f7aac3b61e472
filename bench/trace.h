// Waveforms of the bench: a Value Change Dump (the VCD format of IEEE 1364,
// as GTKWave and sigrok read it) of the card under test's pins and the PC's
// interrupt and speaker lines, in virtual time with a timescale of 1 ns.
// Host only.
//
// Signals, by scope (bench.card.asic, bench.card.bridge, bench.card.eeprom,
// bench.pc):
//   do0..do7, di0..di7   the ASIC's digital outputs and inputs
//   a1 b1 z1 .. a3 b3 z3 the counter and index inputs, as the fixture wires them
//   cnt1 cnt2 cnt3       the three counters, 16 bits each, one wire a bit
//                        ("cnt1 [15]" .. "cnt1 [0]")
//   int0 int1            the ASIC's interrupt requests (LINTi1, LINTi2)
//   inta_n               the card's PCI interrupt pin INTA#, low when asserted
//   ee_cs ee_sk ee_di ee_do  the 93C46's pins (DO as the bridge reads it)
//   irqN                 the 8259A input the card drives (N its line at
//                        power-up), wired-OR with every card on that line
//   intr                 the master 8259A's INT output to the processor
//   speaker              the speaker cone's drive: port 61h bit 1 AND OUT2
//
// The signals are sampled after every port access and after every event a
// device raises on its own, so each change carries the time it happened.
// The speaker's square wave is written edge by edge from the timer's state.
//
// The bridge drops the EEPROM's chip select together with its clock in one
// register write.  The trace shows CS (and DO, which floats when CS falls)
// kCsHold after the clock: the order the 93C46's CS hold time describes, and
// the one a Microwire decoder (sigrok's among them) needs to see a command's
// last bit.
//
// Every wire of the file is a scalar: a value wider than a bit is written as
// one wire per bit, named with the bit's index.  libsigrok's VCD input (0.5,
// Debian's sigrok-cli) takes scalar wires only and, at a vector value, drops
// the rest of the text it has read in (a whole trace of a run, as sigrok-cli
// reads it in), so one `b...` change of a counter ended what it read of the
// run there.  GTKWave joins the
// bits "cnt1 [15]" .. "cnt1 [0]" back into one cnt1[15:0]; libsigrok, old
// and new, reads them as the channels cnt1[15] .. cnt1[0].
#ifndef BENCH_TRACE_H
#define BENCH_TRACE_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devices/time.h"

namespace bench {

class Card;
class PicPair;
class Speaker;

// A VCD writer.  Declare the scopes and wires, end the definitions (which
// writes every wire's initial value under $dumpvars at time 0), then report
// values as they change; changes at one time are written once, under one
// timestamp, and only those that differ from what the file already shows.
class VcdWriter {
public:
    explicit VcdWriter(std::FILE *out);  // not owned, not closed

    void begin_scope(std::string_view name);
    void end_scope();
    // A wire of 1 to 64 bits (wider than one: a scalar per bit, see the
    // header comment); returns its handle for change().
    int add_wire(std::string_view name, unsigned width, std::uint64_t initial);
    void end_definitions();

    // The value of a wire from time t on.  Time never goes back: a t before
    // the latest one reported is taken as that one.
    void change(Nanos t, int wire, std::uint64_t value);
    // Writes what is pending and a last timestamp t, so that a viewer shows
    // the run to its end.
    void finish(Nanos t);

    std::size_t wires() const { return wires_.size(); }

private:
    struct Wire {
        std::vector<std::string> codes;  // bit k's identifier code
        unsigned width;
        std::uint64_t written;  // as the file shows it
        std::uint64_t value;    // as it is at the pending time
        bool dirty;
    };
    void flush();
    // The bits of v that are set in changed.
    void write_bits(const Wire &w, std::uint64_t v, std::uint64_t changed);

    std::FILE *out_;
    std::vector<Wire> wires_;
    std::vector<int> dirty_;
    std::size_t codes_ = 0;  // identifier codes given out
    Nanos pending_time_ = 0;
    Nanos written_time_ = 0;
    bool defined_ = false;
    bool finished_ = false;
};

// The bench's signals into a VCD file.
class BenchTrace {
public:
    static constexpr Nanos kCsHold = 10;  // see the header comment

    // Opens path for writing (throws std::runtime_error when it cannot) and
    // writes the header and the values at the clock's time.
    BenchTrace(const std::string &path, const Clock &clock, const Card &card_under_test,
               const std::vector<std::unique_ptr<Card>> &cards, const PicPair &pics, const Speaker &speaker);
    ~BenchTrace();  // close()
    BenchTrace(const BenchTrace &) = delete;
    BenchTrace &operator=(const BenchTrace &) = delete;

    // Before a port access: the speaker's edges up to now, while the timer
    // still holds the state they came from.
    void before_access();
    // After an access or a device event: every signal as it is now.
    void sample();
    // The speaker's last edges, the final timestamp; closes the file.  Once.
    // Returns what went wrong writing the file (a full disk, say), or "".
    std::string close();

private:
    void speaker_edges_until(Nanos t);
    bool irq_level() const;

    const Clock &clock_;
    const Card &card_;
    const std::vector<std::unique_ptr<Card>> &cards_;
    const PicPair &pics_;
    const Speaker &speaker_;
    std::string path_;
    std::FILE *file_ = nullptr;
    std::unique_ptr<VcdWriter> vcd_;
    int irq_line_;
    Nanos speaker_time_ = 0;
    bool cs_ = false;

    struct Ids {
        int dout[8], din[8];
        int a[3], b[3], z[3];
        int cnt[3];
        int int0, int1, inta_n;
        int cs, sk, di, dout_ee;
        int irq, intr, speaker;
    } id_{};
};

}  // namespace bench

#endif
