// The simulated bench: a PC with a PCI BIOS, two 8259A interrupt
// controllers, the timer's speaker channel and a keyboard, with PCI-7E5C
// cards (PLX 9050 bridge, 93C46 EEPROM, the ASIC) and the loop-back fixture
// plugged into the first of them.  Host only.
//
// The bench is the hardware alone.  What a processor does with it (the
// vector table, the interrupt flag, running a handler) belongs to whoever
// drives it: the host runner's SimMachine (bench/sim_machine.h) or the
// emulator harness (emu/).  Both drive the bench through this class only.
//
// Time is virtual, in nanoseconds.  Every port access costs one I/O cycle
// (kIoCycle); delay() and the harness advance time explicitly.
#ifndef BENCH_BENCH_H
#define BENCH_BENCH_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/port_bus.h"  // PortAccess
#include "bench/time.h"      // Nanos, kIoCycle
#include "platform/platform.h"  // biosregs

namespace bench {

struct CardConfig {
    enum class Ids { Bridge, Maker };  // 10B5:9050 or 3F6D:7E5C
    Ids ids = Ids::Bridge;
    std::uint16_t subvendor = 0x9999;
    std::uint16_t subid = 0x7E5C;
    std::uint16_t bar1 = 0xE001;  // configuration word 0x14 as read (I/O bit included)
    std::uint16_t bar2 = 0xE401;  // configuration word 0x18
    std::uint8_t irq = 11;        // configuration byte 0x3C
};

// Faults of the card under test (the one with the fixture) and its fixture.
struct Faults {
    bool di_stuck_high = false;
    bool di_stuck_low = false;
    bool di_swap_0_2 = false;
    bool no_counter_input = false;
    bool no_index = false;
    bool latch_preset = false;
    bool no_reset = false;
    bool no_interrupt = false;
    std::optional<double> int_rate;  // INT1 raised this many times a second
    bool eeprom_absent = false;
    bool eeprom_stuck_busy = false;
    bool eeprom_write_protect = false;
};

struct BenchConfig {
    // The cards, at PCI devices 8, 9, ... of bus 0 in this order (at most
    // kMaxCards).  The first one with the PCI-7E5C's subsystem ids
    // (9999h/7E5Ch) is the card under test: it carries the loop-back fixture
    // and the faults (card 0 when no card has those ids).
    std::vector<CardConfig> cards{CardConfig{}};
    bool pci_bios = true;
    Faults faults;
    // The keyboard: a key becomes waiting at the key_after-th poll of
    // "is a key waiting" (1: the first poll sees it), or before the program
    // starts when key_early is set.
    unsigned key_after = 1;
    bool key_early = false;
};

constexpr std::size_t kMaxCards = 24;  // PCI devices 8 to 31

struct Tone {
    unsigned hz;
    Nanos start;
    Nanos length;
};

class Card;

class Bench {
public:
    // Throws std::invalid_argument for more than kMaxCards cards.
    explicit Bench(const BenchConfig &config);
    ~Bench();
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    // --- processor side ---------------------------------------------------
    // One port access of 8, 16 or 32 bits; costs kIoCycle of virtual time.
    // A port that no device claims reads as all ones and ignores writes.
    std::uint32_t io_read(unsigned width, std::uint16_t port);
    void io_write(unsigned width, std::uint16_t port, std::uint32_t value);

    // The PCI BIOS: int 1Ah with AH = B1h.  Returns false when this PC has
    // no PCI BIOS, or AH is not B1h (the registers are then left as they
    // came, carry set).
    bool pci_bios_call(biosregs &regs);

    // Virtual time.  advance_to() runs every device up to time t.
    Nanos now() const;
    void advance_to(Nanos t);
    // The next time at which some device changes on its own (a timer, the
    // end of an EEPROM programming cycle), or nullopt when nothing is due.
    std::optional<Nanos> next_event() const;

    // The interrupt controllers' output to the processor, and the
    // acknowledge cycle: returns the vector number and marks the line in
    // service.  Call inta() only while intr() is true.
    bool intr() const;
    std::uint8_t inta();
    // The IRQ line (0..15) a vector belongs to under the controllers'
    // current bases, or -1.
    int vector_line(std::uint8_t vector) const;

    // Keyboard (BIOS view): a poll, and reading (removing) the key.  Reading
    // when no key is waiting presses one, so that a program never hangs.
    bool key_waiting();
    std::uint16_t read_key();
    static constexpr std::uint16_t kEnterKey = 0x1C0D;  // scan code 1Ch, ASCII CR

    // The speaker through the timer's channel 2 and port 61h: these are the
    // same port writes a real-mode program makes.
    void speaker_on(unsigned hz);
    void speaker_off();

    // --- what happened ----------------------------------------------------
    const std::vector<Tone> &tones() const;           // ended tones, in order
    std::optional<Tone> tone_sounding() const;        // one not ended yet
    std::uint8_t pic_mask(int controller) const;  // 0 master, 1 slave
    std::uint8_t initial_pic_mask(int controller) const;
    std::uint64_t interrupts_raised() const;  // INT1 requests the card made
    unsigned key_polls() const;
    // Accesses to ports no device claims (the first PortBus::kMaxRecorded),
    // and how many there were in all.
    const std::vector<PortAccess> &unclaimed_accesses() const;
    std::uint64_t unclaimed_count() const;

    // The devices themselves, for tests and diagnostics.
    std::size_t card_count() const;
    Card &card(std::size_t n);
    const BenchConfig &config() const;
    std::size_t fixture_card() const;  // which card carries the fixture

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace bench

#endif
