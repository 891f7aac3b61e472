// The simulated bench: a PC with a PCI BIOS, two 8259A interrupt
// controllers, the timer's speaker channel and a keyboard, with PCI-7E5C
// cards (PLX 9050 bridge, 93C46 EEPROM, the ASIC) and the loop-back fixture
// plugged into the card under test, foreign boards, a PCI-to-PCI bridge
// with bus 1 behind it, the real-time clock, and a PCI BIOS that can assign
// the I/O blocks itself.  Host only.
//
// The bench is the hardware alone.  What a processor does with it (the
// vector table, the interrupt flag, running a handler) belongs to whoever
// drives it: the host runner's SimMachine (runners/sim_machine.h) or the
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

#include "bench/config.h"    // BenchConfig and its records
#include "bench/port_bus.h"  // PortAccess
#include "devices/speaker.h"  // Tone
#include "devices/time.h"      // Nanos, kIoCycle
#include "platform/host/pci_bios.h"  // PciAddress
#include "platform/platform.h"  // biosregs

namespace bench {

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

// An interrupt taken through a vector that held no handler of the program:
// the default handler sent the end-of-interrupt commands.
struct UnexpectedInterrupt {
    Nanos time;
    std::uint8_t vector;
    int line;  // -1 when the vector belongs to no IRQ line
    // The controllers' spurious answer to a request that went away before
    // the acknowledge (Bench::inta_spurious): the BIOS's handler of line 7
    // or 15 serves it on a PC.
    bool spurious = false;
};

// An access by the program to a port it does not own (Bench::port_owned).
struct PortViolation {
    PortAccess access;
    std::string from;  // the call path, as the processor described it
};

// The two cycles of an interrupt acknowledge on the bus.
constexpr Nanos kInterruptAcknowledge = 2 * kIoCycle;

class Card;
class DeviceEvents;
class ForeignDevice;
class PciBridge;
class Mc146818;
using host::PciAddress;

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

    // Virtual time.  advance_to() runs the devices' events up to time t.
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
    // The key a poll found waiting (scan code and ASCII), left waiting.
    std::uint16_t peek_key() const;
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
    // The default handler of a hardware interrupt whose vector nobody hooked,
    // for every processor model: the BIOS's for its own devices
    // (bios_interrupt); else the interrupt is recorded in `unexpected` and
    // ended at the 8259As its line went through (the slave's first), by
    // writes that count as the program's (its handler's) port accesses.
    void default_interrupt(std::uint8_t vector, std::vector<UnexpectedInterrupt> &unexpected);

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
    unsigned key_reads() const;  // keys read (removed), as int 16h AH=00h reads them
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

    // The PC's power went (the eeprom-power-cut fault): the processor must
    // run no further instruction; the run ends there.
    bool power_cut() const;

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
    // The machine's interrupt lines and timer queue, for a test's own
    // device to join the loop (after the bench's own devices).
    DeviceEvents &device_events();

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
