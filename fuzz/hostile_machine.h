// The fuzzer's processor: the host runner's SimMachine over a bench, with
// the hardware's answers replaced from the fuzzer's bytes where the program
// reads them:
//   - the PCI BIOS (int 1Ah, AH = B1h): each call takes one mode byte, which
//     passes the call to the bench, spoils the bench's answer (carry, the
//     status byte AH, the returned registers replaced or bits flipped), or
//     answers from the input alone;
//   - the card's registers: each read of a port in a found card's bridge or
//     ASIC block takes one mode byte, which passes the read through or
//     replaces or flips the value; an 8-bit read of the bridge's EEPROM
//     byte (offset 53h) can take just the EEPROM's data line (bit 3);
//   - the keyboard: the key becomes waiting at a bounded poll.
// Every other access goes to the bench as it is.
//
// On the way it checks what a run must never do, and aborts with a message
// (a finding) when it does: touch a port the program does not own, wait for
// a second key, or run on with a key waiting past a bound on virtual time
// and on operations.  The program owns the two 8259As, the timer and speaker
// ports and the blocks of the cards its driver found, as the driver stored
// them (whatever the BIOS made it believe), but never a port below 100h:
// those are the PC's own devices, which no PCI card is placed among; and
// while every PCI BIOS answer was the bench's own, only the ports the
// bench's policy gives it (bench/port_owner.h).  Host only.
#ifndef FUZZ_HOSTILE_MACHINE_H
#define FUZZ_HOSTILE_MACHINE_H

#include <cstdint>
#include <string>

#include "runners/sim_machine.h"
#include "fuzz/fuzz_input.h"

namespace fuzz {

// Bounds of one run.  The program's own run takes 3.5 to 6 s of virtual
// time (half a second more for each failing test's tone) and about 9,000
// operations (port accesses, BIOS calls, delays, keyboard polls); an INT1
// storm takes some 1,500,000 operations, a BIOS that answers every search
// index 130,000, and a key at poll kMaxKeyPoll, the latest, adds 4 s and
// 9,000 operations.
struct Limits {
    bench::Nanos time = 60'000 * bench::kMillisecond;
    std::uint64_t operations = 4'000'000;
    // Once a bound is passed before the key is waiting, the key is pressed
    // and the program gets this much more to end.
    bench::Nanos grace_time = 10'000 * bench::kMillisecond;
    std::uint64_t grace_operations = 1'000'000;
};

[[noreturn]] void finding(const char *format, ...) __attribute__((format(printf, 1, 2)));

class HostileMachine final : public bench::SimMachine {
public:
    // verbose: every PCI BIOS call and its answer goes to stderr.
    HostileMachine(bench::Bench &bench, FuzzInput &input, const RunSetup &setup, std::string &console,
                   bool verbose = false, Limits limits = {});

    U32 port_read(U16 port, unsigned width) override;
    void port_write(U16 port, unsigned width, U32 value) override;
    void intcall(U8 int_no, const biosregs &in, biosregs &out) override;
    void delay_ms(U16 milliseconds) override;
    bool key_waiting() override;
    I16 read_key() override;
    void console_write(std::string_view text) override;

    // Whether the program ever saw the key waiting, and whether it read it.
    bool key_seen() const { return key_seen_; }
    bool key_read() const { return key_read_; }
    // Whether the driver's picture of the cards may differ from the bench's:
    // a PCI BIOS answer was not the bench's own.  A configuration write the
    // bench's BIOS failed or ignored is no excuse: the driver reads BAR1
    // back and drives only what it finds there.
    bool views_differ() const { return views_differ_; }
    std::uint64_t operations() const { return operations_; }

private:
    // Which block of a found card a port lies in.
    enum class Block { None, Bridge, Asic };
    struct Place {
        Block block;
        std::uint16_t offset;
    };
    static Place place_of(U16 port);
    static bool owned(U16 port);

    void access(bool write, unsigned width, U16 port);
    std::uint32_t answer_read(unsigned width, U16 port, std::uint32_t value);
    void spoil_results(U8 function, biosregs &out, bool flip);
    void answer_bios(U8 int_no, const biosregs &in, biosregs &out);
    void operation();
    void press_key();

    bench::Bench &bench_;
    FuzzInput &input_;
    std::string &console_;
    bool verbose_;
    Limits limits_;
    unsigned key_poll_;
    unsigned polls_ = 0;
    bool key_waiting_ = false;
    bool key_seen_ = false;
    bool key_read_ = false;
    bool views_differ_ = false;
    std::uint64_t operations_ = 0;
    std::uint64_t operation_limit_;
    bench::Nanos time_limit_;
    bool in_grace_ = false;
};

}  // namespace fuzz

#endif
