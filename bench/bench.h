// The simulated bench: a PC with a PCI BIOS, two 8259A interrupt
// controllers, the timer's speaker channel and a keyboard, with PCI-7E5C
// cards (PLX 9050 bridge, 93C46 EEPROM, the ASIC) and the loop-back fixture
// plugged into the card under test, foreign boards, a PCI-to-PCI bridge
// with bus 1 behind it, the real-time clock, and a PCI BIOS that can assign
// the I/O blocks itself.  Host only.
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

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/port_bus.h"  // PortAccess
#include "bench/time.h"      // Nanos, kIoCycle
#include "platform/platform.h"  // biosregs

namespace bench {

struct Faults;

// Where a function sits on the PCI buses: bus 0, or bus 1 behind the
// PCI-to-PCI bridge; the device number, or the next free one on that bus
// (from 8 up on bus 0, from 0 on bus 1) in the order of the configuration.
struct Slot {
    std::uint8_t bus = 0;
    std::optional<std::uint8_t> device;
};

// Faults of the card under test (the one with the fixture) and its fixture,
// and, at the end, of the PC around it.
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
    bool int_storm = false;          // INT1 comes back one period-clock tick after every clear
    bool eeprom_absent = false;      // no EEPROM, its data line pulled up: reads 1
    bool eeprom_absent_low = false;  // no EEPROM, its data line stuck at 0
    bool eeprom_stuck_busy = false;
    bool eeprom_write_protect = false;

    // The PC: another device on the card's interrupt line, pulsing it this
    // many times a second (each pulse SharedLine::kPulseWidth long).
    std::optional<double> shared_line;
    // The PC's PCI BIOS: every device or class search answered as found,
    // with a bus (1 to 255, none of which exists) and device-and-function
    // number of no device; configuration reads and writes after the first
    // N answered with carry set (87h) and not carried out.
    bool bios_garbage_search = false;
    std::optional<unsigned> bios_config_fail_after;
    // The PC's timer: channel 2's clock stands still, so its output never
    // changes after a control word (the tone's port bits are still recorded).
    bool timer2_dead = false;
    // The PC's port 61h: bits 4 and 5 toggle at every read instead of
    // showing the refresh and OUT2, as DOSBox 0.74 has them.
    bool port61_toggles = false;
    // Every configuration write answered as done and not carried out.
    bool bios_config_write_ignored = false;
};

struct CardConfig {
    enum class Ids { Bridge, Maker };  // 10B5:9050 or 3F6D:7E5C
    Ids ids = Ids::Bridge;
    std::uint16_t subvendor = 0x9999;
    std::uint16_t subid = 0x7E5C;
    std::uint16_t bar1 = 0xE001;  // configuration word 0x14 as read (I/O bit included)
    std::uint16_t bar2 = 0xE401;  // configuration word 0x18
    std::uint8_t irq = 11;        // configuration byte 0x3C
    // The EEPROM at power-up: empty for the reference image with the ids
    // above; otherwise its 64 words (a blank board's are all FFFFh), and
    // then the identifiers come from these words, as the bridge loads them.
    std::vector<std::uint16_t> eeprom;
    // The PCI BIOS assigns BAR1 and BAR2 at power-up (BenchConfig::bios_assign),
    // and bar1 and bar2 are not used.
    bool bios_bars = false;
    Slot slot;
    // true: this card carries the loop-back fixture (and the faults); the
    // first card so marked wins.  Unset on every card: the card the
    // program's search finds first (BenchConfig).
    bool fixture = false;
    // Faults of this card itself (its ASIC, EEPROM and, when it has the
    // fixture, the fixture), in place of the configuration's: a fault on a
    // card that is not the one under test.
    std::optional<Faults> faults;
};

// A foreign PCI function: any identifiers, up to six I/O base registers,
// each of 4 to 256 ports (a power of two), at a fixed base or left to the
// PCI BIOS.
struct DeviceConfig {
    std::uint16_t vendor = 0x8086;
    std::uint16_t device = 0x1229;  // an Ethernet controller
    std::uint16_t subvendor = 0x8086;
    std::uint16_t subid = 0x0001;
    std::uint32_t class_code = 0x020000;
    struct Bar {
        std::optional<std::uint16_t> base;  // none: the BIOS assigns it
        std::uint32_t size = 0x20;
    };
    std::array<std::optional<Bar>, 6> bars{};
    Slot slot;
};

// The PCI-to-PCI bridge in front of bus 1, at the next device of bus 0.
struct BridgeConfig {
    struct Window {
        std::uint32_t first, last;  // 4K aligned: first = n * 1000h, last = m * 1000h + FFFh
    };
    std::optional<Window> window;  // none: the BIOS sizes and places it at power-up
    Slot slot;
};

struct BenchConfig {
    // The cards, at PCI devices 8, 9, ... of bus 0 in this order unless
    // their slot says otherwise (at most kMaxCards).  The card under test,
    // which carries the loop-back fixture and the faults, is the one marked
    // fixture, or else the first card the program's search finds (cards
    // with the bridge's ids in bus and device order, then those with the
    // maker's, each with the PCI-7E5C's subsystem ids 9999h/7E5Ch), or
    // card 0 when none has those ids.
    std::vector<CardConfig> cards{CardConfig{}};
    // Foreign PCI functions, placed after the cards unless their slot says
    // otherwise (a parser that keeps the command line's order gives each
    // its device).
    std::vector<DeviceConfig> devices;
    std::optional<BridgeConfig> bridge;
    // The PCI BIOS's power-up assignment of the I/O blocks left to it
    // (CardConfig::bios_bars, a DeviceConfig BAR without a base, the
    // bridge's window): 256-port blocks first, then 128-port blocks and so
    // on, each aligned to its size, packed upward from this port in bus
    // and device order within each size, clear of the blocks fixed by the
    // configuration.  The bridge's window comes first (4K aligned, sized
    // for what is behind it) and holds its bus's blocks, packed the same way.
    std::uint16_t bios_assign_start = 0xC000;
    // The real-time clock's periodic interrupt runs from power-up (PIE set,
    // IRQ 8 and the cascade line open at the 8259As), as while the BIOS's
    // wait counts on it.
    bool rtc_periodic = false;
    bool pci_bios = true;
    Faults faults;
    // The keyboard: a key becomes waiting at the key_after-th poll of
    // "is a key waiting" (1: the first poll sees it), or before the program
    // starts when key_early is set.
    unsigned key_after = 1;
    bool key_early = false;
    // When set, the key becomes waiting at this virtual time instead (and
    // key_after is not used): a key pressed while the tests run.
    std::optional<Nanos> key_at;
    // When set, a Value Change Dump of the card under test's pins and the
    // PC's interrupt and speaker lines is written to this file (see
    // bench/trace.h); it is complete when the bench is destroyed or
    // finish_trace() is called.
    std::string trace_file;
    // The port-ownership policy of the EEPROM utility: besides what the
    // production test owns, the bridge block (BAR1) of every device on the
    // bridge's or the maker's ids, whatever its subsystem ids (a blank
    // board, another board on the bridge), which the utility reaches by
    // its PCI location.
    bool ports_of_eeprom_utility = false;
};

constexpr std::size_t kMaxCards = 24;  // PCI devices 8 to 31 of bus 0

// Two devices that decode the same ports: both take every write, both
// drive every read (the bench answers the AND of the two).  first and
// second name them as "bb:dd.f" for PCI functions, or the PC's own device
// ("pic-master", "pic-slave", "pit", "port61", "rtc"), "pci-bridge-window"
// for a bridge's forwarding.
struct DoubleDecode {
    Nanos time;
    std::uint16_t port;    // the first port both decode
    unsigned length;       // how many ports in a row
    std::string first, second;
};

struct Tone {
    unsigned hz;
    Nanos start;
    Nanos length;
};

// An access by the program to a port it does not own (Bench::port_owned).
struct PortViolation {
    PortAccess access;
    std::string from;  // the call path, as the processor described it
};

// The two cycles of an interrupt acknowledge on the bus.
constexpr Nanos kInterruptAcknowledge = 2 * kIoCycle;

class Card;
class ForeignDevice;
class PciBridge;
class Mc146818;
struct PciAddress;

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
    // A test's or fuzzer's say in the PCI BIOS's answers: called after the
    // bench's BIOS answered a call (in as it came, out as answered), it may
    // change out at will.  Empty: no filter.
    void set_pci_bios_filter(std::function<void(const biosregs &in, biosregs &out)> filter);

    // Virtual time.  advance_to() runs every device up to time t.
    Nanos now() const;
    void advance_to(Nanos t);
    // The next time at which some device changes on its own (a timer, the
    // end of an EEPROM programming cycle), or nullopt when nothing is due.
    std::optional<Nanos> next_event() const;
    // For a processor that fast-forwards a loop polling a port: the first
    // time after `after` (the moment a read took its value, at or before
    // now) at which a read of `port` could give other values in the bits of
    // `mask`, while no port is written: the earlier of the claiming device's
    // own next change (IoDevice::next_read_change) and the next device event
    // (which may raise an interrupt).  nullopt: the device will not change
    // them (a loop polling them is left to run poll by poll: stalling it to
    // unrelated events would stretch a loop bounded by its number of reads);
    // a time at or before now: they may have changed already or may change
    // at any time, so the next poll must not be skipped over.
    std::optional<Nanos> next_read_change(unsigned width, std::uint16_t port, std::uint32_t mask, Nanos after) const;

    // The interrupt controllers' output to the processor, and the
    // acknowledge cycle: returns the vector number and marks the line in
    // service; it costs kInterruptAcknowledge of virtual time, so that every
    // interrupt served moves the clock on.  Call inta() only while intr() is
    // true.
    bool intr() const;
    std::uint8_t inta();
    // Whether the last inta() was the controllers' spurious answer (line 7
    // of the master or of the slave) to a request withdrawn before it.
    bool inta_spurious() const;
    // The IRQ line (0..15) a vector belongs to under the controllers'
    // current bases, or -1.
    int vector_line(std::uint8_t vector) const;

    // Keyboard (BIOS view): a poll, and reading (removing) the key.  Reading
    // when no key is waiting presses one, so that a program never hangs.
    bool key_waiting();
    std::uint16_t read_key();
    static constexpr std::uint16_t kEnterKey = 0x1C0D;  // scan code 1Ch, ASCII CR
    // Real key presses in place of the script (a terminal, say): asked at
    // every poll while no key is waiting, it answers the key pressed since
    // (scan code and ASCII, as the BIOS gives them) or nothing.
    using KeySource = std::function<std::optional<std::uint16_t>()>;
    void set_key_source(KeySource source);

    // The speaker through the timer's channel 2 and port 61h: these are the
    // same port writes a real-mode program makes.
    void speaker_on(unsigned hz);
    void speaker_off();

    // Who makes the access being served, as the processor can tell: the
    // host runner gives a short symbolised call path, the emulator harness
    // CS:IP.  Asked only for an access that breaks the port-ownership
    // policy; empty (or not set): the violation is recorded without it.
    void set_call_path(std::function<std::string()> describe);

    // Called with every port access as it is served (for tests that look at
    // a stretch of a run's port traffic); empty: none.
    void set_access_observer(std::function<void(const PortAccess &)> observer);
    // The BIOS's own port accesses (its interrupt handlers, its POST), which
    // are not the program's: outside the port-ownership policy.
    std::uint32_t bios_io_read(unsigned width, std::uint16_t port);
    void bios_io_write(unsigned width, std::uint16_t port, std::uint32_t value);
    // The BIOS's handler of a hardware interrupt the program did not hook,
    // for the devices the BIOS serves itself: for vector 70h, the real-time
    // clock's, it reads register C and ends the interrupt at both 8259As.
    // True when the vector's device was the BIOS's (the processor then
    // counts it as expected); false leaves the vector to the processor's
    // default handler.
    bool bios_interrupt(std::uint8_t vector);

    // --- what happened ----------------------------------------------------
    // Ports two devices decode at once, each pair once, from power-up on.
    const std::vector<DoubleDecode> &double_decodes() const;
    // The real-time clock's interrupts, and those lost because register C
    // was not read before the next one (a handler of vector 70h that is not
    // the BIOS's).
    std::uint64_t rtc_interrupts() const;
    std::uint64_t rtc_interrupts_lost() const;
    const std::vector<Tone> &tones() const;           // ended tones, in order
    std::optional<Tone> tone_sounding() const;        // one not ended yet
    std::uint8_t pic_mask(int controller) const;  // 0 master, 1 slave
    std::uint8_t initial_pic_mask(int controller) const;
    std::uint64_t interrupts_raised() const;  // INT1 requests the card made
    // INT1 requests raised while the card's line was open at the 8259A
    // (unmasked at its controller and, for lines 8-15, the cascade line
    // unmasked at the master): each one the program should have counted.
    std::uint64_t interrupts_raised_unmasked() const;
    unsigned key_polls() const;
    // Accesses to ports no device claims (the first PortBus::kMaxRecorded),
    // and how many there were in all.
    const std::vector<PortAccess> &unclaimed_accesses() const;
    std::uint64_t unclaimed_count() const;

    // The port-ownership policy: the ports the program may touch are the
    // two interrupt controllers' (20h, 21h, A0h, A1h), the timer and speaker
    // ports of its tone (42h, 43h, 61h), and the bridge block (BAR1) and
    // ASIC block (BAR2) of every card its discovery finds (either pair of
    // PCI ids at one search index, the bridge's first, with the PCI-7E5C's
    // subsystem ids, at most twelve) where the BARs place them now, but
    // never a port below 100h, which belongs to the PC's own devices.  Every
    // other access, through io_read()/io_write(), is a violation: the first
    // kMaxViolations are kept with their call path, the count goes on.
    static constexpr std::size_t kMaxViolations = 256;
    bool port_owned(std::uint16_t port) const;
    const std::vector<PortViolation> &port_violations() const;
    std::uint64_t port_violation_count() const;

    // The devices themselves, for tests and diagnostics.
    std::size_t card_count() const;
    Card &card(std::size_t n);
    std::size_t device_count() const;
    ForeignDevice &device(std::size_t n);
    PciBridge *bridge();  // nullptr: none
    Mc146818 &rtc();
    PciAddress card_address(std::size_t n) const;
    PciAddress device_address(std::size_t n) const;
    const BenchConfig &config() const;
    std::size_t fixture_card() const;  // which card carries the fixture
    std::uint64_t shared_line_pulses() const;  // pulses of the shared-line device so far

    // Completes the trace file now (the destructor does it otherwise, and
    // says nothing of a failed write), for a run that ends without unwinding.
    // Returns what went wrong writing it, or "".
    std::string finish_trace();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace bench

#endif
