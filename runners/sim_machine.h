// The host runner's processor: a host::Machine over a Bench.  The product's
// platform operations land here; port accesses go to the bench, and after
// every access (and between the steps of a delay) a pending hardware
// interrupt is taken, one at a time as between two instructions: while the
// interrupt flag is set and the controllers ask, the vector is fetched with
// an acknowledge cycle and its handler runs with the flag cleared, restored
// afterwards as an iret would.  A delay serves every interrupt that comes
// before its time is up; each costs virtual time (the acknowledge and the
// handler's accesses), so a storm slows the program down but cannot stop
// the clock.  Port violations are given the host call path
// (runners/call_path.h).  A vector the
// program never set runs the default handler, which ends the interrupt at
// the controllers (slave, then master) and records it as unexpected.
// Host only.
#ifndef RUNNERS_SIM_MACHINE_H
#define RUNNERS_SIM_MACHINE_H

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench.h"
#include "runners/events.h"
#include "runners/realtime.h"
#include "platform/host/machine.h"

namespace bench {

class SimMachine : public host::Machine {
public:
    // Plugs itself in as the host backend's machine for its lifetime.
    explicit SimMachine(Bench &bench);
    ~SimMachine() override;
    SimMachine(const SimMachine &) = delete;
    SimMachine &operator=(const SimMachine &) = delete;

    // --- host::Machine ----------------------------------------------------
    U32 port_read(U16 port, unsigned width) override;
    void port_write(U16 port, unsigned width, U32 value) override;
    void intcall(U8 int_no, const biosregs &in, biosregs &out) override;
    interrupt_handler get_vector(U8 vector) override { return vectors_[vector]; }
    void set_vector(U8 vector, interrupt_handler handler) override { vectors_[vector] = handler; }
    void set_interrupt_flag(bool enabled) override;
    void delay_ms(U16 milliseconds) override;
    void sound(U16 frequency_hz) override { bench_.speaker_on(frequency_hz); }
    void nosound() override { bench_.speaker_off(); }
    bool key_waiting() override;
    I16 read_key() override { return static_cast<I16>(bench_.read_key()); }
    void console_write(std::string_view text) override;
    void check_break() override;

    // --- what happened ----------------------------------------------------
    const std::string &console() const { return console_; }
    // When set, console text goes here as it is written (and is still kept).
    std::function<void(std::string_view)> console_sink;
    // When set, whether the sink has lost text (it flushes what it holds
    // first): the program's console_lost().
    std::function<bool()> console_sink_lost;
    bool console_lost() override { return console_sink_lost && console_sink_lost(); }

    bool interrupt_flag() const { return interrupt_flag_; }
    std::uint64_t interrupts_taken() const { return taken_; }
    const std::vector<UnexpectedInterrupt> &unexpected_interrupts() const { return unexpected_; }
    // Vectors the program changed and did not put back; 22h-24h are not
    // among them, as DOS puts those back from the PSP at the program's end.
    std::vector<VectorChange> vectors_not_restored() const;
    CpuReport report() const { return {vectors_not_restored(), unexpected_}; }

    // A bound on virtual time: once a delay or a keyboard poll finds the
    // clock past it, on_exceeded runs (the runner ends the run there).
    void set_time_limit(Nanos limit, std::function<void()> on_exceeded);

    // The bench's power cut (Bench::power_cut): after the port write that
    // cut it, on_cut runs and must not return (the runner ends the run).
    void set_power_cut(std::function<void()> on_cut) { on_power_cut_ = std::move(on_cut); }

    // A Ctrl-C at virtual time `at`, served as DOS serves it: at the first
    // console output or check for a break (DOS's check of input status,
    // break_caught) from then on, the program's int 23h handler runs (the
    // call then goes on), or, when the vector is still DOS's own, the
    // program ends there: on_default_break runs and must not return (the
    // runner exits with status 0, as DOS ends the program by int 21h 4Ch).
    void set_break_at(Nanos at, std::function<void()> on_default_break);
    // A Ctrl-C pressed whenever source says so (a person at the terminal),
    // served in the same way at the first check after it.
    void set_break_source(std::function<bool()> source, std::function<void()> on_default_break);

    // The virtual time one character of console output takes (0, the
    // default: none), a line end two (DOS's CR LF), interrupts served
    // meanwhile; see kConsoleCharacter.
    void set_console_character_time(Nanos t) { console_character_ = t; }

    // Real-time pacing (nullptr: none): delays then take as long on the
    // wall clock as in virtual time, and an interrupt comes at the moment
    // its device raises it.  Not owned.
    void set_pacer(RealTimePacer *pacer) { pacer_ = pacer; }

private:
    // The interrupt the controllers ask for, if any, as a processor takes
    // one between two instructions: at most one at a time, so that under
    // a storm the main line still makes progress.  True when one was taken.
    bool take_interrupt();
    void default_handler(std::uint8_t vector);
    void check_time_limit();
    void check_power();
    // Virtual time moves on by how_long, each interrupt that comes served
    // (while the interrupt flag is set) before time moves on.
    void pass_time(Nanos how_long);
    // The break, when it is due: see set_break_at.
    void serve_break();

    Bench &bench_;
    std::array<interrupt_handler, 256> vectors_{};  // the BIOS's handlers: none of the program's
    std::array<interrupt_handler, 256> initial_{};
    bool interrupt_flag_ = true;
    std::uint64_t taken_ = 0;
    std::vector<UnexpectedInterrupt> unexpected_;
    std::string console_;
    std::optional<Nanos> break_at_;
    std::function<void()> on_default_break_;
    std::function<bool()> break_source_;
    Nanos time_limit_ = 0;
    std::function<void()> on_time_limit_;
    std::function<void()> on_power_cut_;
    RealTimePacer *pacer_ = nullptr;
    Nanos console_character_ = 0;
};

}  // namespace bench

#endif
