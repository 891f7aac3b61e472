// The PC the programs expect, as small as they need, over a Linux PC's own
// kernel interfaces: configuration space from sysfs behind the host's PCI
// BIOS, the cards' ports and interrupts through VFIO, the interrupt
// controllers' masks and end of interrupt served by the machine, the
// speaker through the kernel's pcspkr input device, waits on
// CLOCK_MONOTONIC, the keys from the terminal.  Host only (C++20).
//
// The cards.  At open() every function of PCI domain 0 is looked at
// (sysfs_pci.h).  A function bound to vfio-pci that is on the card's
// identifiers (10B5:9050, 3F6D:7E5C) or looks like a PLX 9050 by its
// header (type 0, BAR0 32-bit memory, BAR1 I/O: a board left on other
// identifiers by an interrupted programming, which the EEPROM utility
// reaches at pci=) is opened through VFIO, and its interrupt taken; a run
// that cannot open one of them (its group busy: another run holds it; no
// permission; not viable) does not start.  A function on the card's
// identifiers bound to another driver, or to none, is left alone: hidden
// from the programs (absent from the PCI BIOS's searches, its configuration
// space an empty slot's), never opened, and named on the notes with its
// driver.  No other function is touched but by configuration reads.  An
// opened function is guarded for the way out (exit_safety.h): its VFIO
// interrupt given back; its bridge's interrupt enables cleared only once the
// program has reached its blocks (another maker's board on the card's
// identifiers, which the production test passes over, keeps its registers);
// its EEPROM ended with EWDS only once the program has driven its lines.
//
// The ports.  A port access inside an opened card's BAR1 or BAR2 (the
// bases as configuration space holds them, the sizes VFIO gives) is one
// VFIO region access of the same width.  The 8259A ports 20h/21h/A0h/A1h
// are the machine's own (below).  Every other port is refused: a read gives
// all ones, a write is dropped, nothing reaches the hardware; each such port
// is named on the notes at its first access, and finish() gives the count of
// each.  A region access the kernel refuses is a fault of the backend: it is
// named and the run ends with host::kExitFault (the cards put safe on the
// way out, exit_safety.h).
//
// The interrupts (platform/README.md, "Serving the interrupt test without a
// PC model").  The PC's interrupt controllers are the kernel's: the
// program's writes to 20h/21h/A0h/A1h never reach them.  The machine keeps a
// mask byte for each controller (BCh and FFh at the start, as a PC BIOS
// leaves them); a line is open while its bit is clear (and, for 8-15, the
// master's cascade bit 2).  A card's interrupt is its VFIO INTx eventfd;
// the kernel masks the line on each one until it is unmasked.  A request is
// delivered to the handler the program set for the vector of the card's
// line (08h + line, 68h + line for 8-15) at the program's next port access
// or wait, when the interrupt flag is set, the line open, no interrupt in
// service and the vector set: the flag cleared, the handler called, the
// flag set again.  A write of 20h to 20h (and to A0h for a slave line) ends
// the interrupt in service, and the card's INTx is unmasked (VFIO's unmask):
// the next request can come.  A wait delivers the requests that come while
// it waits (it polls the eventfds up to its deadline).
//
// The interrupt line byte.  Configuration byte 3Ch is what the firmware
// wrote; the kernel routes the card's interrupt by its own number and may
// rewrite the byte (on an I/O APIC, with a number of 16 and up).  The
// machine delivers the card's interrupt to the vector of whatever line the
// program reads there, so the number itself does not matter on Linux.  A
// byte of 1 to 15 is shown as it is.  A byte that is no PC line (0, which
// firmware leaves for "none", or above 15: FFh "unknown", or the kernel's
// own number) is shown as kStandInLine while the machine holds the card's
// interrupt, so that the interrupt test runs; without the card's interrupt
// (no pin, or a line the kernel cannot give VFIO alone) the byte is shown
// as it is, and the driver keeps no line, as on a PC.
//
// The kernel's request to have a function back.  vfio-pci's unbind (vfio-bind
// unbind, a driver change) waits until the process holding the device lets
// it go, and asks it through VFIO's release request.  A thread of the
// machine watches each opened function's request; at one, the run stops as
// at SIGTERM (the process sends itself SIGTERM: exit_safety puts the cards
// safe, and the process's end closes the devices, so the unbind goes on).
// finish() ends the watch: after it the request waits for the process's
// end, and the status stays the program's.
#ifndef PLATFORM_LINUX_LINUX_MACHINE_H
#define PLATFORM_LINUX_LINUX_MACHINE_H

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/machine.h"
#include "platform/host/pci_bios.h"
#include "platform/host/terminal.h"
#include "platform/linux/pc_speaker.h"
#include "platform/linux/sysfs_pci.h"
#include "platform/linux/vfio.h"

namespace linuxpc {

// The machine's time: CLOCK_MONOTONIC, and a wait that ends at a deadline
// or when one of the given descriptors can be read.
class Waits {
public:
    virtual ~Waits() = default;
    virtual std::uint64_t now_ns() = 0;
    // Returns at deadline_ns at the earliest unless one of fds is readable;
    // it may return early for a signal, or, watching fds, after a slice of
    // a long wait (the caller looks at the clock).
    virtual void wait(std::uint64_t deadline_ns, const std::vector<int> &fds) = 0;
};

// The kernel's clock: clock_nanosleep to an absolute time when there is
// nothing to watch, ppoll otherwise (at most 10 ms at a time: the kernel
// lets a poll end late by a thousandth of its timeout).  The calling
// thread's timer slack is set to 1 ns when it is made: at the kernel's
// default of 50 us every sleep and poll may be held back that much to be
// merged with other timers, and a run makes thousands of short waits.
class MonotonicWaits final : public Waits {
public:
    MonotonicWaits();
    std::uint64_t now_ns() override;
    void wait(std::uint64_t deadline_ns, const std::vector<int> &fds) override;

    // How long one ppoll of a wait with remaining_ns to go may sleep: a
    // slice of at most 10 ms, and the wait's last millisecond a slice of
    // its own, so that the poll's slack (a thousandth of its timeout) on
    // the slice that ends the wait is at most a microsecond.
    static std::uint64_t poll_slice_ns(std::uint64_t remaining_ns);
};

// Keys from a descriptor that is not a terminal (a pipe, a file, /dev/null):
// each byte read is a key (host::TerminalKeys::bios_key), and once it is at
// its end Enter is always waiting, so a run with no keyboard ends its
// closing pattern at once.
host::KeySource keys_from_stream(int fd);

// The programs' own status for nothing tested or done: also a run whose
// cards cannot be opened.
constexpr int kNothingDone = 2;

struct LinuxPaths {
    std::filesystem::path sysfs = "/sys";
    std::filesystem::path dev = "/dev";
};

class LinuxMachine final : public host::Machine {
public:
    static constexpr std::uint8_t kStandInLine = 11;
    static constexpr const char *kVfioDriver = "vfio-pci";

    // notes: the run's lines for stderr; the machine is plugged in by open().
    LinuxMachine(LinuxPaths paths, Vfio &vfio, Waits &waits, Notes notes);
    ~LinuxMachine() override;
    LinuxMachine(const LinuxMachine &) = delete;
    LinuxMachine &operator=(const LinuxMachine &) = delete;

    // Looks at the functions, opens the cards, takes their interrupts and
    // plugs the machine in; false with why when the run cannot start.  The
    // opened cards are guarded by exit_safety.
    bool open(std::string &why);

    // A function the machine takes besides the cards, by its kernel name
    // (0000:02:1f.0), whatever its identifiers (a test's own device: QEMU's
    // edu): opened through VFIO with its interrupt taken and delivered as a
    // card's is (its line byte, the masks, the end of interrupt), but no
    // port of it served and no way-out guard (it is no PLX 9050); its
    // regions through device().  Before open(), which fails when such a
    // function is not bound to vfio-pci.
    void take_device(std::string name) { taken_devices_.push_back(std::move(name)); }
    // The VFIO device of an opened function by its kernel name (null: none).
    VfioDevice *device(const std::string &name);

    // Where the program's console text goes: a function of the caller's,
    // which loses nothing, or else a stream (stdout when not set), which a
    // full disk or a closed pipe can make lose text (console_lost).
    void set_console(std::function<void(std::string_view)> console) { console_ = std::move(console); }
    void set_console_stream(std::FILE *stream) { console_stream_ = stream; }
    // A copy of every piece of console text as it is printed (the run's
    // record), wherever the text goes.
    void set_console_copy(std::function<void(std::string_view)> copy) { console_copy_ = std::move(copy); }
    // Where the keys come from (none: no key ever comes).
    void set_key_source(host::KeySource keys) { keys_ = std::move(keys); }
    // SIGINT as DOS's break (exit_safety::install's counter): a break is
    // served where DOS looks for one (console output, the check of input
    // status) by calling the program's break handler (vector 23h).
    void serve_breaks_from(volatile std::sig_atomic_t *requests) { break_requests_ = requests; }
    // Whether the program has a break handler in place (for exit_safety).
    const volatile std::sig_atomic_t *program_has_break_handler() const { return &break_handler_set_; }
    // A fault of the backend (a region access the kernel refused): the
    // default names it on the notes and exits with host::kExitFault.
    void set_fault_handler(std::function<void(const std::string &)> on_fault) { on_fault_ = std::move(on_fault); }

    // The end of the run: the refused ports' counts on the notes, every card
    // put safe.  The destructor does it too, once.
    void finish();

    // What happened, for the tests.
    struct Counts {
        std::uint64_t delivered = 0;       // interrupts delivered to the program's handler
        std::uint64_t unmasks = 0;         // VFIO unmasks at the end of an interrupt
        std::uint64_t refused_accesses = 0;
    };
    const Counts &counts() const { return counts_; }

    // Every wait (delay_ms) measured on the machine's clock (CLOCK_MONOTONIC
    // on a PC) from its call to its return, against what it asked: a wait
    // may end late, never early.  With kWaitStatsVariable set in the
    // environment finish() gives them on the notes in one line:
    //   waits N asked-ms A early E late-min-us X late-max-us Y late-total-ms T
    //   over-1ms K long-over-1ms L
    // (L: those of K that asked kLongWaitMs or more, the interrupt test's
    // second and the tone, say: a wait that is late by its own making, as a
    // poll's slack, is late on them in every run, where a loaded PC's
    // lateness falls on any wait now and then.)
    static constexpr const char *kWaitStatsVariable = "PCI7E5C_WAIT_STATS";
    static constexpr U16 kLongWaitMs = 100;
    struct WaitStats {
        std::uint64_t waits = 0, asked_ms = 0;
        std::uint64_t early = 0;     // returned before the time asked
        std::uint64_t over_1ms = 0;  // returned more than 1 ms after it
        std::uint64_t long_over_1ms = 0;  // of those, waits of kLongWaitMs and more
        std::int64_t min_late_ns = 0, max_late_ns = 0;
        std::int64_t total_late_ns = 0;
    };
    const WaitStats &wait_stats() const { return wait_stats_; }
    const SysfsConfig *config() const { return config_.get(); }

    // --- host::Machine ----------------------------------------------------------
    U32 port_read(U16 port, unsigned width) override { return read(port, width / 8); }
    void port_write(U16 port, unsigned width, U32 value) override { write(port, width / 8, value); }
    void intcall(U8 int_no, const biosregs &in, biosregs &out) override;
    interrupt_handler get_vector(U8 vector) override { return vectors_[vector]; }
    void set_vector(U8 vector, interrupt_handler handler) override;
    void set_interrupt_flag(bool enabled) override;
    void delay_ms(U16 milliseconds) override;
    void sound(U16 frequency_hz) override;
    void nosound() override;
    bool key_waiting() override;
    I16 read_key() override;
    void console_write(std::string_view text) override;
    bool console_lost() override;
    void check_break() override { serve_break(); }

private:
    struct Window {
        std::uint16_t base;
        std::uint32_t size;
        unsigned bar;
    };
    struct Card {
        const SysfsFunction *function = nullptr;
        std::unique_ptr<VfioDevice> device;
        std::vector<Window> windows;
        int eventfd = -1;
        std::uint8_t line = 0;   // the line the program reads at 3Ch
        bool requested = false;  // its eventfd fired; the kernel holds its line masked
        bool in_service = false; // delivered: unmasked at the end of the interrupt
        int guard = -1;          // its exit_safety index (-1: none)
        bool touched = false;    // the program reached its blocks
        bool drove_eeprom = false;  // the program wrote its EEPROM lines
    };

    bool open_card(const SysfsFunction &f, std::string &why, bool guarded = true);
    void choose_line(Card &card);
    std::uint32_t read(std::uint16_t port, unsigned bytes);
    void write(std::uint16_t port, unsigned bytes, std::uint32_t value);
    const Window *window(std::uint16_t port, unsigned bytes, Card *&card);
    void arm(Card &card, const Window &w, std::uint16_t port, unsigned bytes, bool write);
    void refuse(std::uint16_t port);
    void fault(const std::string &what);
    void note(const std::string &text) const
    {
        if (notes_) notes_(text);
    }

    bool line_open(unsigned line) const;
    bool deliverable(const Card &card) const;
    void poll_requests();
    void service();  // requests read, one delivered when it can be
    void end_of_interrupt(bool slave);
    void serve_break();
    void watch_release_requests();
    void stop_watching();

    LinuxPaths paths_;
    Vfio &vfio_;
    Waits &waits_;
    Notes notes_;
    std::unique_ptr<SysfsConfig> config_;
    std::unique_ptr<host::PciBios> bios_;
    std::unique_ptr<PcSpeaker> speaker_;
    std::vector<Card> cards_;
    bool plugged_ = false;
    bool finished_ = false;

    std::array<interrupt_handler, 256> vectors_{};
    bool interrupt_flag_ = true;
    std::uint8_t master_mask_, slave_mask_;
    bool master_in_service_ = false, slave_in_service_ = false;

    std::function<void(std::string_view)> console_;
    std::FILE *console_stream_ = stdout;
    std::function<void(std::string_view)> console_copy_;
    host::KeySource keys_;
    std::optional<std::uint16_t> key_;
    volatile std::sig_atomic_t *break_requests_ = nullptr;
    std::sig_atomic_t breaks_served_ = 0;
    volatile std::sig_atomic_t break_handler_set_ = 0;
    std::function<void(const std::string &)> on_fault_;
    bool speaker_named_ = false;
    std::map<std::uint8_t, bool> interrupts_named_;
    std::map<std::uint16_t, std::uint64_t> refused_;  // port -> accesses refused
    Counts counts_;
    WaitStats wait_stats_;
    std::vector<std::string> taken_devices_;
    std::thread request_watcher_;
    int stop_watching_fd_ = -1;
};

}  // namespace linuxpc

#endif
