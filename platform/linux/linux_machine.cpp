#include "platform/linux/linux_machine.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "PCI/PLX_UTIL.h"
#include "driver/PCI_7E5C_CONFIG.h"
#include "platform/host/pci_bios_codes.h"
#include "platform/host/runner_session.h"
#include "platform/linux/exit_safety.h"

namespace linuxpc {

namespace {

constexpr std::uint64_t kNanosPerMilli = 1'000'000;
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
constexpr std::uint64_t kPollSliceNs = 10 * kNanosPerMilli;  // a poll's slack on it: 10 us
constexpr std::uint64_t kLastSliceNs = kNanosPerMilli;        // and on the wait's last: 1 us
constexpr unsigned long kTimerSlackNs = 1;                     // the kernel's least

// The cards the machine takes, by identifiers, their BARs and the bridge's
// registers: the card's own header (driver/PCI_7E5C_CONFIG.h) and the
// bridge's (PCI/PLX_UTIL.h).
constexpr std::uint16_t kPlxVendor = PLX_VENDOR_ID, kPlx9050 = PLX9050_DEVICE_ID;
constexpr std::uint16_t kMakerVendor = MAKER_VENDOR_ID, kMakerDevice = MAKER_DEVICE_ID;

// The configuration header as the machine reads it.
constexpr unsigned kHeaderType = CFG_HEADER_TYPE;
constexpr std::uint8_t kHeaderTypeMask = HEADER_TYPE_MASK;
constexpr unsigned kInterruptLine = CFG_INTERRUPT_LINE;
constexpr std::uint32_t kBarIo = BAR_IO_SPACE;
constexpr std::uint32_t kBarMemoryType = 0x6;  // 00: 32-bit memory
constexpr std::uint32_t kIoBarMask = 0xFFFFFFFC;
constexpr unsigned kBridgeBar = BRIDGE_IO_BAR, kAsicBar = ASIC_BAR, kBridgeMemoryBar = BRIDGE_MEMORY_BAR;
constexpr std::uint16_t kBridgeBar1MoveBit = BAR1_MOVE_BIT;  // a 9050's BAR1 with bit 7 set: its I/O decode is unusable
constexpr std::uint64_t kBridgeRegisters = BRIDGE_REGISTER_BYTES;  // INTCSR lies inside the first 128
constexpr unsigned kEepromLines = PLX_CNTRL_TOP;                  // CNTRL's top byte: the serial EEPROM's pins

// A PC's lines and its two 8259As.
constexpr unsigned kLines = 16;
constexpr std::uint16_t kMasterCommand = 0x20, kMasterMask = 0x21;
constexpr std::uint16_t kSlaveCommand = 0xA0, kSlaveMask = 0xA1;
constexpr std::uint8_t kEoi = 0x20;                  // the non-specific end of interrupt
constexpr std::uint8_t kMasterMaskAtStart = 0xBC;    // as a PC BIOS leaves it: 0, 1, 6 open (and 2 the cascade)
constexpr std::uint8_t kSlaveMaskAtStart = 0xFF;
constexpr unsigned kCascadeLine = 2;
constexpr std::uint8_t kMasterVectorBase = 0x08, kSlaveVectorBase = 0x68;  // vector = base + line
constexpr std::uint8_t kBreakVector = 0x23;

constexpr std::uint16_t kBiosEnter = 0x1C0D;
constexpr U16 kKeyPollMs = 10;

std::uint8_t vector_of(unsigned line)
{
    return static_cast<std::uint8_t>(line < 8 ? kMasterVectorBase + line : kSlaveVectorBase + line);
}

std::string hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

bool card_ids(const SysfsFunction &f)
{
    return (f.vendor() == kPlxVendor && f.device() == kPlx9050) ||
           (f.vendor() == kMakerVendor && f.device() == kMakerDevice);
}

// A type-0 header with BAR0 32-bit memory and BAR1 I/O: a PLX 9050's
// arrangement, whatever its identifiers say.
bool looks_like_plx9050(const SysfsFunction &f)
{
    return (f.header[kHeaderType] & kHeaderTypeMask) == HEADER_DEVICE &&
           (f.bar(kBridgeMemoryBar) & (kBarIo | kBarMemoryType)) == 0 && (f.bar(kBridgeBar) & kBarIo) != 0;
}

timespec timespec_of(std::uint64_t ns)
{
    return timespec{static_cast<time_t>(ns / kNanosPerSecond), static_cast<long>(ns % kNanosPerSecond)};
}

}  // namespace

// --- MonotonicWaits ----------------------------------------------------------------

MonotonicWaits::MonotonicWaits()
{
    // At the default slack a sleep to an absolute time may end up to 50 us
    // after it: measured on a host, a wait ended 71 to 75 us late with it
    // and 23 to 25 us with 1 ns.
    ::prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
}

std::uint64_t MonotonicWaits::poll_slice_ns(std::uint64_t remaining_ns)
{
    if (remaining_ns <= kLastSliceNs) return remaining_ns;
    return std::min(remaining_ns - kLastSliceNs, kPollSliceNs);
}

std::uint64_t MonotonicWaits::now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * kNanosPerSecond + static_cast<std::uint64_t>(t.tv_nsec);
}

void MonotonicWaits::wait(std::uint64_t deadline_ns, const std::vector<int> &fds)
{
    if (fds.empty()) {
        // To an absolute time: never early, whatever interrupts the sleep.
        const timespec deadline = timespec_of(deadline_ns);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
        }
        return;
    }
    const std::uint64_t now = now_ns();
    if (now >= deadline_ns) return;
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
    // The kernel lets a poll's timer fire late by a thousandth of its
    // timeout (1 ms on the interrupt test's second, measured: 2.5 ms late
    // under TCG), so a long wait polls in slices and the caller, which
    // looks at the clock, waits again for the rest.
    const timespec left = timespec_of(poll_slice_ns(deadline_ns - now));
    ppoll(polled.data(), polled.size(), &left, nullptr);
}

host::KeySource keys_from_stream(int fd)
{
    return [fd, ended = false]() mutable -> std::optional<std::uint16_t> {
        if (ended) return kBiosEnter;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) != 1 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return std::nullopt;
        unsigned char byte = 0;
        const ssize_t got = ::read(fd, &byte, 1);
        if (got == 1) return host::TerminalKeys::bios_key(byte);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            ended = true;
            return kBiosEnter;
        }
        return std::nullopt;
    };
}

// --- LinuxMachine --------------------------------------------------------------------

LinuxMachine::LinuxMachine(LinuxPaths paths, Vfio &vfio, Waits &waits, Notes notes)
    : paths_(std::move(paths)), vfio_(vfio), waits_(waits), notes_(std::move(notes)),
      master_mask_(kMasterMaskAtStart), slave_mask_(kSlaveMaskAtStart)
{
    on_fault_ = [this](const std::string &what) {
        note(what + ": a fault of the machine, the run ends");
        std::exit(host::kExitFault);  // the cards are put safe at exit (exit_safety)
    };
}

LinuxMachine::~LinuxMachine()
{
    finish();
    exit_safety::forget_all();
    if (plugged_) host::use_machine(nullptr);
}

bool LinuxMachine::open(std::string &why)
{
    std::vector<SysfsFunction> functions = scan_sysfs(paths_.sysfs, why, notes_);
    if (!why.empty()) return false;
    config_ = std::make_unique<SysfsConfig>(std::move(functions), notes_);
    for (const std::string &name : taken_devices_) {
        bool bound = false;
        for (const SysfsFunction &f : config_->functions()) bound = bound || (f.name == name && f.driver == kVfioDriver);
        if (!bound) {
            why = name + ": no such function bound to vfio-pci (a device given to the machine)";
            return false;
        }
    }
    for (const SysfsFunction &f : config_->functions()) {
        bool taken = false;
        for (const std::string &name : taken_devices_) taken = taken || f.name == name;
        if (f.driver == kVfioDriver) {
            const bool card = card_ids(f) || looks_like_plx9050(f);
            if ((card || taken) && !open_card(f, why, card)) return false;
        } else if (card_ids(f)) {
            // Left alone: another driver's (or nobody's), so not this run's.
            config_->hide(f.at);
            note(f.name + " (" + hex(f.vendor(), 4) + ":" + hex(f.device(), 4) + ", subsystem " +
                 hex(f.subsystem_vendor(), 4) + ":" + hex(f.subsystem_id(), 4) + ") is bound to " +
                 (f.driver.empty() ? std::string("no driver") : "the driver " + f.driver) +
                 ", not vfio-pci: left alone, and not listed (vfio-bind bind " + f.name + " gives it to the test)");
        }
    }
    bios_ = std::make_unique<host::PciBios>(*config_);
    speaker_ = std::make_unique<PcSpeaker>(paths_.sysfs, paths_.dev);
    watch_release_requests();
    host::use_machine(this);
    plugged_ = true;
    return true;
}

void LinuxMachine::watch_release_requests()
{
    std::vector<pollfd> polled;
    for (Card &card : cards_) {
        std::string why;
        const int fd = card.device->take_release_request(why);
        if (fd >= 0) polled.push_back(pollfd{fd, POLLIN, 0});
    }
    if (polled.empty()) return;
    stop_watching_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_watching_fd_ < 0) return;
    polled.push_back(pollfd{stop_watching_fd_, POLLIN, 0});
    // The thread takes no signal: they stay the main thread's, whose
    // handlers put the cards safe.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    request_watcher_ = std::thread([polled]() mutable {
        for (;;) {
            if (::poll(polled.data(), polled.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (polled.back().revents) return;  // the machine's end
            for (std::size_t i = 0; i + 1 < polled.size(); ++i)
                if (polled[i].revents) {
                    ::kill(::getpid(), SIGTERM);
                    return;
                }
        }
    });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void LinuxMachine::stop_watching()
{
    if (stop_watching_fd_ < 0) return;
    const std::uint64_t one = 1;
    if (::write(stop_watching_fd_, &one, sizeof one) != sizeof one) {
        // the thread then ends with the process
    }
    if (request_watcher_.joinable()) request_watcher_.join();
    ::close(stop_watching_fd_);
    stop_watching_fd_ = -1;
}

// guarded: a card (a PLX 9050's ports, its way-out guard); else a device
// given to the machine, whose interrupt alone is taken.
bool LinuxMachine::open_card(const SysfsFunction &f, std::string &why, bool guarded)
{
    Card card;
    card.function = &f;
    card.device = vfio_.open(f, why);
    if (!card.device) {
        why = f.name + ": " + why;
        return false;
    }
    // A given device's ports are not served: it has no window.
    for (unsigned bar : {kBridgeBar, kAsicBar}) {
        if (!guarded) break;
        const std::uint32_t value = f.bar(bar);
        const std::uint64_t size = card.device->region_size(bar);
        const std::uint32_t base = value & kIoBarMask;
        // Ports of a PC: an I/O BAR below 10000h only.
        if (!(value & kBarIo) || size == 0 || base == 0 || base + size > 0x10000) continue;
        card.windows.push_back(Window{static_cast<std::uint16_t>(base), static_cast<std::uint32_t>(size), bar});
    }
    // The way out turns the card's interrupt off through its bridge
    // registers: BAR1's I/O block, unless bit 7 of its base makes a 9050's
    // I/O decode of them unusable; then BAR0's memory.
    if (!guarded) {
        // a given device: no PLX 9050 to put safe
    } else if ((f.bar(kBridgeBar) & kBarIo) && !(f.bar(kBridgeBar) & kBridgeBar1MoveBit) &&
               card.device->region_size(kBridgeBar) >= kBridgeRegisters)
        card.guard = exit_safety::guard(*card.device, kBridgeBar);
    else if (card.device->region_size(kBridgeMemoryBar) >= kBridgeRegisters)
        card.guard = exit_safety::guard(*card.device, kBridgeMemoryBar);
    std::string no_interrupt;
    card.eventfd = card.device->take_interrupt(no_interrupt);
    if (card.eventfd < 0) note(f.name + ": no interrupt: " + no_interrupt + " (the interrupt test counts nothing)");
    cards_.push_back(std::move(card));
    choose_line(cards_.back());
    return true;
}

void LinuxMachine::choose_line(Card &card)
{
    // See the header: a byte that is a PC line is shown as it is; one that
    // is none is shown as the stand-in line while the machine holds the
    // card's interrupt.
    const std::uint8_t byte = card.function->header[kInterruptLine];
    card.line = byte;
    if (byte >= 1 && byte < kLines) return;
    if (card.eventfd < 0) return;
    card.line = kStandInLine;
    config_->show_line(card.function->at, kStandInLine);
    note(card.function->name + ": its interrupt line byte is " + hex(byte, 2) + "h, no PC line: the program reads line " +
         std::to_string(kStandInLine) + ", where the card's interrupt is delivered");
}

VfioDevice *LinuxMachine::device(const std::string &name)
{
    for (Card &c : cards_)
        if (c.function->name == name) return c.device.get();
    return nullptr;
}

void LinuxMachine::finish()
{
    if (finished_) return;
    finished_ = true;
    // The run's status is the program's from here: a request for a card now
    // waits for the process's end, a moment later.
    stop_watching();
    if (std::getenv(kWaitStatsVariable)) {
        const WaitStats &w = wait_stats_;
        char line[192];
        std::snprintf(line, sizeof line,
                      "waits %llu asked-ms %llu early %llu late-min-us %.1f late-max-us %.1f late-total-ms %.1f "
                      "over-1ms %llu long-over-1ms %llu",
                      static_cast<unsigned long long>(w.waits), static_cast<unsigned long long>(w.asked_ms),
                      static_cast<unsigned long long>(w.early), static_cast<double>(w.min_late_ns) / 1000,
                      static_cast<double>(w.max_late_ns) / 1000, static_cast<double>(w.total_late_ns) / 1e6,
                      static_cast<unsigned long long>(w.over_1ms), static_cast<unsigned long long>(w.long_over_1ms));
        note(line);
    }
    for (const auto &[port, count] : refused_)
        note("port " + hex(port, 4) + "h: " + std::to_string(count) + " access" + (count == 1 ? "" : "es") +
             " refused");
    exit_safety::make_safe();
    if (speaker_) speaker_->tone(0);
}

// --- ports ---------------------------------------------------------------------------

const LinuxMachine::Window *LinuxMachine::window(std::uint16_t port, unsigned bytes, Card *&card)
{
    for (Card &c : cards_)
        for (const Window &w : c.windows)
            if (port >= w.base && std::uint32_t{port} + bytes <= w.base + w.size) {
                card = &c;
                return &w;
            }
    return nullptr;
}

void LinuxMachine::arm(Card &card, const Window &w, std::uint16_t port, unsigned bytes, bool write)
{
    // A board the program never reaches is not the program's: a way out
    // leaves its registers alone.  Armed before the access, so that a
    // signal right after it finds the card guarded.
    if (!card.touched) {
        card.touched = true;
        exit_safety::touched(card.guard);
    }
    const unsigned offset = port - w.base;
    if (write && !card.drove_eeprom && w.bar == kBridgeBar && offset <= kEepromLines &&
        kEepromLines < offset + bytes) {
        card.drove_eeprom = true;
        exit_safety::drove_eeprom(card.guard);
    }
}

void LinuxMachine::refuse(std::uint16_t port)
{
    ++counts_.refused_accesses;
    if (refused_[port]++ == 0)
        note("port " + hex(port, 4) + "h is not this machine's (no card's block, no interrupt controller): refused, "
             "reads all ones, writes dropped");
}

void LinuxMachine::fault(const std::string &what)
{
    if (on_fault_) on_fault_(what);
}

std::uint32_t LinuxMachine::read(std::uint16_t port, unsigned bytes)
{
    std::uint32_t value = bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1;
    Card *card = nullptr;
    if (bytes == 1 && (port == kMasterMask || port == kSlaveMask)) {
        value = port == kMasterMask ? master_mask_ : slave_mask_;
    } else if (bytes == 1 && (port == kMasterCommand || port == kSlaveCommand)) {
        value = 0;  // no request, nothing in service as far as the program can tell
    } else if (const Window *w = window(port, bytes, card)) {
        arm(*card, *w, port, bytes, false);
        std::uint32_t got = 0;
        if (card->device->read(w->bar, port - w->base, &got, bytes))
            value = got;
        else
            fault(card->function->name + ": VFIO read of port " + hex(port, 4) + "h failed");
    } else {
        refuse(port);
    }
    service();
    return value;
}

void LinuxMachine::write(std::uint16_t port, unsigned bytes, std::uint32_t value)
{
    Card *card = nullptr;
    if (bytes == 1 && port == kMasterMask) {
        master_mask_ = static_cast<std::uint8_t>(value);
    } else if (bytes == 1 && port == kSlaveMask) {
        slave_mask_ = static_cast<std::uint8_t>(value);
    } else if (bytes == 1 && (port == kMasterCommand || port == kSlaveCommand)) {
        // Only the end of interrupt means anything here; the controllers'
        // other commands are the kernel's business and are dropped.
        if ((value & 0xFF) == kEoi) end_of_interrupt(port == kSlaveCommand);
    } else if (const Window *w = window(port, bytes, card)) {
        arm(*card, *w, port, bytes, true);
        if (!card->device->write(w->bar, port - w->base, &value, bytes))
            fault(card->function->name + ": VFIO write of port " + hex(port, 4) + "h failed");
    } else {
        refuse(port);
    }
    service();
}

// --- interrupts ----------------------------------------------------------------------

bool LinuxMachine::line_open(unsigned line) const
{
    if (line < 8) return !(master_mask_ & (1u << line));
    return !(master_mask_ & (1u << kCascadeLine)) && !(slave_mask_ & (1u << (line - 8)));
}

bool LinuxMachine::deliverable(const Card &card) const
{
    return card.eventfd >= 0 && card.line >= 1 && card.line < kLines && interrupt_flag_ && line_open(card.line) &&
           !master_in_service_ && !slave_in_service_ && vectors_[vector_of(card.line)] != nullptr;
}

void LinuxMachine::poll_requests()
{
    for (Card &c : cards_) {
        if (c.eventfd < 0 || c.requested) continue;
        std::uint64_t count = 0;
        if (::read(c.eventfd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) c.requested = true;
    }
}

void LinuxMachine::service()
{
    bool any = false;
    for (const Card &c : cards_) any = any || deliverable(c);
    if (!any) return;  // a request stays in its eventfd until it could be delivered
    poll_requests();
    for (Card &c : cards_) {
        if (!c.requested || !deliverable(c)) continue;
        // Every card whose request is on this line is served by this one
        // interrupt, as on a shared line.
        const std::uint8_t line = c.line;
        for (Card &other : cards_)
            if (other.requested && other.line == line) {
                other.requested = false;
                other.in_service = true;
            }
        master_in_service_ = true;
        slave_in_service_ = line >= 8;
        ++counts_.delivered;
        interrupt_flag_ = false;
        vectors_[vector_of(line)]();
        interrupt_flag_ = true;
        return;
    }
}

void LinuxMachine::end_of_interrupt(bool slave)
{
    (slave ? slave_in_service_ : master_in_service_) = false;
    if (master_in_service_ || slave_in_service_) return;
    for (Card &c : cards_) {
        if (!c.in_service) continue;
        c.in_service = false;
        ++counts_.unmasks;
        if (!c.device->unmask_interrupt()) fault(c.function->name + ": VFIO unmask of its interrupt failed");
    }
}

void LinuxMachine::set_interrupt_flag(bool enabled)
{
    interrupt_flag_ = enabled;
    service();
}

void LinuxMachine::set_vector(U8 vector, interrupt_handler handler)
{
    vectors_[vector] = handler;
    if (vector == kBreakVector) break_handler_set_ = handler != nullptr;
}

// --- the PCI BIOS and the rest of the PC ---------------------------------------------

void LinuxMachine::intcall(U8 int_no, const biosregs &in, biosregs &out)
{
    out = in;
    if (int_no == host::pcibios::kInterrupt && in.ah == host::pcibios::kFunctionGroup) {
        bios_->call(out);
        return;
    }
    out.eflags |= X86_EFLAGS_CF;
    if (!interrupts_named_[int_no]) {
        interrupts_named_[int_no] = true;
        note("int " + hex(int_no, 2) + "h (AH=" + hex(in.ah, 2) + "h) is not served here: carry set");
    }
}

void LinuxMachine::delay_ms(U16 milliseconds)
{
    const std::uint64_t start = waits_.now_ns();
    const std::uint64_t deadline = start + milliseconds * kNanosPerMilli;
    for (;;) {
        service();
        if (waits_.now_ns() >= deadline) break;
        // Watched: the eventfds of the requests that could be delivered now;
        // nothing else can change while the program waits.
        std::vector<int> fds;
        for (const Card &c : cards_)
            if (!c.requested && deliverable(c)) fds.push_back(c.eventfd);
        waits_.wait(deadline, fds);
    }
    const auto late = static_cast<std::int64_t>(waits_.now_ns() - start) -
                      static_cast<std::int64_t>(milliseconds * kNanosPerMilli);
    WaitStats &w = wait_stats_;
    if (w.waits == 0 || late < w.min_late_ns) w.min_late_ns = late;
    if (w.waits == 0 || late > w.max_late_ns) w.max_late_ns = late;
    ++w.waits;
    w.asked_ms += milliseconds;
    w.total_late_ns += late;
    if (late < 0) ++w.early;
    if (late > static_cast<std::int64_t>(kNanosPerMilli)) {
        ++w.over_1ms;
        if (milliseconds >= kLongWaitMs) ++w.long_over_1ms;
    }
}

void LinuxMachine::sound(U16 frequency_hz)
{
    if (speaker_ && speaker_->tone(frequency_hz)) return;
    if (speaker_named_) return;
    speaker_named_ = true;
    note("the speaker's tone of " + std::to_string(frequency_hz) + " Hz is not heard: " +
         (speaker_ ? speaker_->why() : std::string("no speaker")));
}

void LinuxMachine::nosound()
{
    if (speaker_) speaker_->tone(0);
}

bool LinuxMachine::key_waiting()
{
    service();
    if (!key_ && keys_) key_ = keys_();
    return key_.has_value();
}

I16 LinuxMachine::read_key()
{
    while (!key_waiting()) delay_ms(kKeyPollMs);
    const std::uint16_t key = *key_;
    key_.reset();
    return static_cast<I16>(key);
}

void LinuxMachine::console_write(std::string_view text)
{
    if (console_)
        console_(text);
    else
        std::fwrite(text.data(), 1, text.size(), console_stream_);
    if (console_copy_) console_copy_(text);
    serve_break();
}

bool LinuxMachine::console_lost()
{
    return !console_ && (std::fflush(console_stream_) != 0 || std::ferror(console_stream_) != 0);
}

void LinuxMachine::serve_break()
{
    if (break_requests_ == nullptr || *break_requests_ == breaks_served_) return;
    breaks_served_ = *break_requests_;
    if (interrupt_handler h = vectors_[kBreakVector]) h();
}

}  // namespace linuxpc
