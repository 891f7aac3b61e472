// A card server: one of the bench's PCI-7E5C cards (bench::Card: its
// configuration space, the PLX 9050 with its local registers and 93C46
// EEPROM, the ASIC, the loop-back fixture and the card faults) served to
// QEMU's multi-process proxy device, `-device x-pci-proxy-dev,fd=N`.
// Host only.
//
// The proxy speaks QEMU's "mpqemu" messages over a UNIX stream socket: a
// header (command, payload size; file descriptors ride along as
// SCM_RIGHTS) and the payload.  Served here:
//   SYNC_SYSMEM   the guest's RAM as file descriptors: closed unused (the
//                 card does no DMA); no answer
//   PCI_CFGREAD/WRITE   the card's configuration space; answered with RET
//   BAR_READ/WRITE      an access to one of its blocks, by absolute port
//                 (or memory) address; answered with RET
//   SET_IRQFD     two eventfds: the interrupt (a write asserts the card's
//                 INTx at the PC's interrupt controller through KVM) and the
//                 resample (KVM signals it when the guest has acknowledged
//                 the interrupt and the line was let go); no answer
//   DEVICE_RESET  power-up of the card; answered with RET
// The proxy finds the BAR sizes itself, at realize time, by writing all
// ones to each BAR and reading it back, so the card must be answering
// before QEMU starts.
//
// INTx is a level.  Under KVM, while the card's INTA# is asserted the
// server keeps the interrupt eventfd set, setting it again after each
// resample that finds the line still asserted (KVM's resampling irqfd,
// which needs KVM's in-kernel interrupt controller).  Without KVM the
// proxy's eventfds lead nowhere; the server then tells a line sink (the
// runner's qtest client, pc/qemu_irq.h) each change of INTA#'s level as it
// happens: before it answers the access that changed it, and at the card's
// own timer events between accesses.
//
// The card's time follows the wall clock from the server's start, as
// QEMU's does: between requests the server sleeps until the card's next
// event (a period timer, the end of an EEPROM write cycle).
#ifndef PC_CARD_SERVER_H
#define PC_CARD_SERVER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "devices/card.h"
#include "bench/card_search.h"

namespace pc {

// What the card saw, for the report at the end.
struct CardRecord {
    std::uint64_t config_reads = 0, config_writes = 0;
    std::uint64_t bridge_accesses = 0;  // its local registers, I/O (BAR1) or memory (BAR0)
    std::uint64_t asic_accesses = 0;    // the ASIC block (BAR2)
    // Accesses the proxy forwarded to an address none of the card's blocks
    // decodes now (the first few kept as text).
    std::uint64_t outside = 0;
    std::vector<std::string> outside_samples;
    // While the bridge passed INT1 on to INTA# (LINTi2 and the PCI interrupt
    // enabled): the INT1 timer's expiries; the requests (the request going
    // from clear to set: expiries while a request is still pending merge
    // into it); and the requests software cleared (a write of the clear
    // register while the request was set), one per served interrupt.  So
    // requests - served is 1 when a request was pending as INT1 was
    // disabled, else 0, however late the PC took its interrupts; expiries -
    // requests are the ones merged because the PC came late.
    std::uint64_t int1_raised_enabled = 0;
    std::uint64_t int1_requests = 0;
    std::uint64_t int1_served = 0;
    // Of those, the requests cleared by the first clear after INT1 was
    // enabled: the driver's enable itself clears INT1 right after it sets
    // the bridge's enable bit, so a request raised since the set-up's clear
    // (a period can pass in between when the host is loaded) is cleared
    // there, before the PC's line is opened, and no handler counts it.
    std::uint64_t int1_served_at_enable = 0;
    // How long INT1 reached INTA#, in all (milliseconds of the card's time,
    // the wall clock): the interrupt test's counting window as the card saw
    // it, from the enable to the disable.
    double int1_enabled_ms = 0;
    std::uint64_t irq_asserts = 0;  // times the interrupt eventfd was set, or the sink told high
    // The bridge's interrupt control/status byte (local register 4Ch) as
    // the last access to the card's blocks left it (the power-up value when
    // there was none): what the program left, before any reset that a
    // later close of the card makes (a reset reloads the EEPROM's value).
    std::uint8_t intcsr_left = 0;
    // The EEPROM's chip select as the last access to the card's blocks left
    // it, and whether the chip is write-enabled at the end (a reset does not
    // disable it: only EWDS or power-off does).
    bool eeprom_select_left = false;
    bool eeprom_write_enabled = false;
    std::uint64_t resets = 0;
    bool irqfd = false;  // QEMU gave an interrupt eventfd
    // The blocks as the card decodes them at the end (0: not decoded).
    std::uint16_t lcr_base = 0, asic_base = 0;
    std::uint8_t irq_line = 0;
    std::uint16_t mode_register_writes = 0;
    // Writes of the ASIC's digital outputs (10h).  The production test's
    // discovery writes only the mode register of each card it stores; its
    // tests then drive the outputs of card[0], the card it tests, and of no
    // other; the EEPROM utility never reaches an ASIC.
    std::uint64_t dout_writes = 0;
    // The identifiers in its configuration space: what its bridge loaded
    // from the EEPROM at power-up (a blank board's are the bridge's own).
    bench::PciIds ids;
};

// Whether the program tested this card, from what the card saw: the
// production test drove its digital outputs (see dout_writes).  Not the
// search's first card: the program may refuse that one (a bridge block it
// cannot move) and test the next, or store none.
bool program_tested(const CardRecord &record);

// Whether the bridge, as the program left it (intcsr_left), passes an
// interrupt on to INTA#: its PCI interrupt enable with either local input's
// enable (input 1 carries the ASIC's INT0, input 2 its INT1) or the
// software interrupt.  The PCI enable alone, as the EEPROM loads it, is a
// quiet card: nothing reaches the line.
bool interrupt_enabled_left(const CardRecord &record);

// Where pcrun puts the cards on QEMU's bus 0 and which one the search finds
// first.
// Every card sits at the device its slot names (the option parser gives
// each card without one the next free device from 8 in command-line order),
// so the PCI BIOS's search order is known before the PC boots: bus 0 in
// device order, as SeaBIOS lists the functions it found.  From it the
// bench's rule (bench/card_search.h) gives the card under test.
struct CardPlan {
    std::vector<std::uint8_t> devices;  // each card's PCI device on bus 0
    // The card with the loop-back fixture and the faults: the bench's
    // bench::fixture_card.
    std::size_t fixture = 0;
    // The first card the production test's search finds; none when no card
    // has the PCI-7E5C's ids (the fixture then sits on card 0, as on the
    // bench, but no program tests it).  The program may still refuse it:
    // the report's card under test is the one the program tested
    // (program_tested).
    std::optional<std::size_t> found_first;
};
CardPlan plan_cards(const std::vector<bench::CardConfig> &cards);

class CardServer {
public:
    // fixture: the loop-back fixture is fitted (with the faults' fixture
    // faults); faults: the card's own faults too.
    CardServer(const bench::CardConfig &config, bool fixture, const bench::Faults &faults);
    ~CardServer();
    CardServer(const CardServer &) = delete;
    CardServer &operator=(const CardServer &) = delete;

    // The socket end for QEMU (inherited by its process, not close-on-exec).
    int qemu_fd() const { return qemu_fd_; }
    // Closes this process's copy of QEMU's end (after QEMU was started).
    void release_qemu_fd();
    // Starts serving; the thread ends when QEMU closes its end.
    void start();
    // Waits for the thread; returns the record.
    CardRecord finish();

    const bench::CardConfig &config() const { return config_; }

    // Where INTA#'s level goes instead of the irqfd: called on the server's
    // thread with the level and the card's interrupt line register (the
    // IRQ the BIOS routed INTA# to), whenever either changes, before the
    // access that changed it is answered.  Set before start().
    using LineSink = std::function<void(bool asserted, std::uint8_t interrupt_line)>;
    void set_line_sink(LineSink sink) { sink_ = std::move(sink); }

private:
    void serve();
    bool handle_message();
    void advance();
    void update_line();
    std::uint64_t bar_access(bool write, std::uint64_t addr, std::uint64_t value, unsigned size, bool memory);
    bool int1_enabled() const;
    void step_to(bench::Nanos t);
    void note_enable();

    bench::CardConfig config_;
    bool fixture_;
    bench::Faults faults_;
    bench::Clock clock_;
    std::unique_ptr<bench::Card> card_;
    std::chrono::steady_clock::time_point epoch_;
    int fd_ = -1, qemu_fd_ = -1;
    int irq_fd_ = -1, resample_fd_ = -1;
    bool line_told_ = false;
    LineSink sink_;
    bool sink_level_ = false;
    std::uint8_t sink_line_ = 0;
    // While a device reset is answered: the sink is told after the answer
    // (see handle_message).
    bool hold_sink_ = false;
    bool int1_was_enabled_ = false;
    bool int1_cleared_since_enable_ = false;
    bench::Nanos int1_enabled_since_ = 0;
    CardRecord record_;
    std::thread thread_;
};

}  // namespace pc

#endif
