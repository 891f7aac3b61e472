#include "pc/card_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "bench/pci.h"

namespace pc {

namespace {

// QEMU's mpqemu message layout on x86-64 (include/hw/remote/mpqemu-link.h):
// int cmd; size_t size; then a union whose largest member is the memory
// table of SYNC_SYSMEM.  The header is what precedes the union.
enum Command : int {
    kSyncSysmem = 0,
    kRet = 1,
    kPciConfigWrite = 2,
    kPciConfigRead = 3,
    kBarWrite = 4,
    kBarRead = 5,
    kSetIrqfd = 6,
    kDeviceReset = 7,
};
// Sizes both the three SYNC_SYSMEM arrays and the control buffer that receives descriptors, so the
// two must change together.
constexpr int kMaxFds = 8;

// The pad spells out the gap that alignment puts before the 64-bit size, which therefore lies at
// offset 8.
struct Header {
    std::int32_t cmd;
    std::uint32_t pad;
    std::uint64_t size;
};
static_assert(sizeof(Header) == 16);

struct ConfigData {
    std::uint32_t addr;
    std::uint32_t val;
    std::int32_t len;
};
// The fields reach offset 20 with size; the flag and three pad bytes fill the last four, giving
// the 24 bytes that handle_message() demands.
struct BarAccess {
    std::uint64_t addr;
    std::uint64_t val;
    std::uint32_t size;
    std::uint8_t memory;  // C bool, then padding to 8
    std::uint8_t pad[3];
};
static_assert(sizeof(BarAccess) == 24);
struct SyncSysmem {
    std::uint64_t gpas[kMaxFds];
    std::uint64_t sizes[kMaxFds];
    std::int64_t offsets[kMaxFds];
};
// Three arrays of eight 64-bit values make 192 bytes. handle_message() ends the connection on a
// larger announced size.
constexpr std::size_t kMaxPayload = sizeof(SyncSysmem);

// Limits the stored sample texts; the count of outside accesses goes on beyond it.
constexpr std::size_t kOutsideSamples = 8;

// Leaves -1 behind, the mark for "no descriptor" in this class, so a second call does nothing.
void close_fd(int &fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads exactly n bytes (the header with its file descriptors when fds is
// given).  False at end of stream or on an error.
bool read_full(int fd, void *buf, std::size_t n, std::vector<int> *fds)
{
    auto *p = static_cast<char *>(buf);
    while (n > 0) {
        iovec iov{p, n};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
        if (fds) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
        }
        ssize_t got = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        if (fds) {
            for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                // cmsg_len includes the control header, which CMSG_LEN(0) measures. Two
                // descriptors give 24 - 16 = 8 bytes, hence a count of 2.
                std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                const auto *data = reinterpret_cast<const unsigned char *>(CMSG_DATA(c));
                for (std::size_t i = 0; i < count; ++i) {
                    int f;
                    std::memcpy(&f, data + i * sizeof(int), sizeof f);
                    fds->push_back(f);
                }
            }
        }
        // A stream socket may deliver less than was asked for, so the loop goes on with the
        // remainder.
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_full(int fd, const void *buf, std::size_t n)
{
    const auto *p = static_cast<const char *>(buf);
    while (n > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would by
        // default end the whole process.
        ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// Header and value go out as one 24-byte block, the header announcing the 8 bytes that follow it.
bool reply(int fd, std::uint64_t value)
{
    struct {
        Header h;
        std::uint64_t u64;
    } m{{kRet, 0, sizeof(std::uint64_t)}, value};
    return write_full(fd, &m, sizeof m);
}

// Reading also resets the eventfd's counter; without that, poll would report it readable again at
// once. A failed or short read counts as 0.
std::uint64_t eventfd_count(int fd)
{
    std::uint64_t v = 0;
    if (::read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) return 0;
    return v;
}

bench::CardConfig power_up_config(bench::CardConfig c)
{
    // As a card comes out of reset: the BIOS assigns the blocks and the
    // interrupt line.
    c.bar1 = 0x0001;
    // Bit 0 of a PCI base address register marks I/O space, so this is an I/O block with no
    // address yet.
    c.bar2 = 0x0001;
    c.irq = 0;
    return c;
}

// Reads the identifiers back from configuration space, so they are those the card presents,
// whatever its configuration asked for.
bench::PciIds config_ids(const bench::Card &card)
{
    return {card.config.vendor(), card.config.device(),
            static_cast<std::uint16_t>(card.config.read(bench::pci::kSubsystemVendor, 16)),
            static_cast<std::uint16_t>(card.config.read(bench::pci::kSubsystemId, 16))};
}

}  // namespace

// A card without a fixed slot gets 8 plus its own index, not the next unused number. Slots of
// none, 3 and none give devices 8, 3 and 10, so the bus order is 1, 0, 2. Equal device numbers
// keep their order in the list.
CardPlan plan_cards(const std::vector<bench::CardConfig> &cards)
{
    constexpr std::uint8_t kFirstCardDevice = 8;  // the parser's first free device, as on the bench
    CardPlan plan;
    std::vector<std::size_t> bus_order;
    for (std::size_t n = 0; n < cards.size(); ++n) {
        plan.devices.push_back(cards[n].slot.device.value_or(static_cast<std::uint8_t>(kFirstCardDevice + n)));
        bus_order.push_back(n);
    }
    std::stable_sort(bus_order.begin(), bus_order.end(),
                     [&](std::size_t a, std::size_t b) { return plan.devices[a] < plan.devices[b]; });
    const std::vector<std::size_t> found = bench::program_search_order(cards, bus_order);
    plan.fixture = bench::fixture_card(cards, found);
    if (!found.empty()) plan.found_first = found.front();
    return plan;
}

bool program_tested(const CardRecord &record) { return record.dout_writes > 0; }

// A source enable alone does not count: the PCI enable must be set with at least one of the three
// sources.
bool interrupt_enabled_left(const CardRecord &record)
{
    constexpr std::uint8_t kSources =
        bench::Plx9050::kIntcsrLint1Enable | bench::Plx9050::kIntcsrLint2Enable | bench::Plx9050::kIntcsrSoftware;
    return (record.intcsr_left & bench::Plx9050::kIntcsrPciEnable) && (record.intcsr_left & kSources);
}

// The record is seeded from the fresh card, so a guest that never touches it still leaves real
// identifiers and a real INTCSR value. Throws when the socket pair cannot be made.
CardServer::CardServer(const bench::CardConfig &config, bool fixture, const bench::Faults &faults)
    : config_(config), fixture_(fixture), faults_(faults)
{
    int sv[2];
    // Both ends start close-on-exec; the flag is then lifted from QEMU's end alone, so the child
    // does not inherit the server's.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        throw std::runtime_error(std::string("card server: socketpair: ") + std::strerror(errno));
    fd_ = sv[0];
    qemu_fd_ = sv[1];
    ::fcntl(qemu_fd_, F_SETFD, 0);  // QEMU inherits it
    // Zero of the card's clock: advance() measures real time from here.
    epoch_ = std::chrono::steady_clock::now();
    card_ = std::make_unique<bench::Card>(clock_, power_up_config(config_), fixture_, faults_);
    record_.ids = config_ids(*card_);
    record_.intcsr_left = card_->bridge.read_byte(bench::Plx9050::kIntcsr);
}

CardServer::~CardServer()
{
    // The shutdown wakes the thread from its poll and makes its next read fail, so the join can
    // return. The descriptors are closed after the join because the thread uses them until then.
    if (thread_.joinable()) {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
    }
    close_fd(fd_);
    close_fd(qemu_fd_);
    close_fd(irq_fd_);
    close_fd(resample_fd_);
}

// To be called once QEMU has inherited its end. While this process keeps a copy, QEMU's exit gives
// no end of stream and finish() would go on waiting.
void CardServer::release_qemu_fd() { close_fd(qemu_fd_); }

void CardServer::start() { thread_ = std::thread([this] { serve(); }); }

CardRecord CardServer::finish()
{
    if (thread_.joinable()) thread_.join();
    record_.eeprom_write_enabled = card_->eeprom.write_enabled();
    return record_;
}

// INT1 is wired to the bridge's local input 2, so both that input's enable and the PCI enable are
// needed.
bool CardServer::int1_enabled() const
{
    std::uint8_t intcsr = card_->bridge.read_byte(bench::Plx9050::kIntcsr);
    return (intcsr & bench::Plx9050::kIntcsrLint2Enable) && (intcsr & bench::Plx9050::kIntcsrPciEnable);
}

// Runs the card event by event up to t, counting the INT1 requests raised
// while they reach INTA#.
void CardServer::step_to(bench::Nanos t)
{
    while (auto e = card_->next_event()) {
        if (*e > t) break;
        // An overdue event runs at the present time, so the clock never goes back.
        if (*e > clock_.now) clock_.now = *e;
        // The raise count, enables and pending state are taken before the event runs, as the
        // counts below compare against them.
        std::uint64_t before = card_->asic.int1_raised();
        bool enabled = int1_enabled(), pending = card_->asic.int1_request();
        card_->run_until(clock_.now);
        if (enabled) {
            // Raises and requests differ: a raise that comes while a request is already pending
            // adds to the first count but not to the second.
            record_.int1_raised_enabled += card_->asic.int1_raised() - before;
            if (!pending && card_->asic.int1_request()) ++record_.int1_requests;
        }
        update_line();
    }
    if (t > clock_.now) clock_.now = t;
}

void CardServer::advance()
{
    auto since = std::chrono::steady_clock::now() - epoch_;
    step_to(static_cast<bench::Nanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()));
}

// Adds up enabled time at each change of state: enabled at 5 ms and disabled at 12 ms adds 7. An
// interval still open at the end is added by serve(). It goes by clock_.now, so the clock must be
// brought up to date first.
void CardServer::note_enable()
{
    bool enabled = int1_enabled();
    if (enabled == int1_was_enabled_) return;
    if (enabled) {
        int1_enabled_since_ = clock_.now;
        int1_cleared_since_enable_ = false;
    }
    else
        record_.int1_enabled_ms += static_cast<double>(clock_.now - int1_enabled_since_) / bench::kMillisecond;
    int1_was_enabled_ = enabled;
}

void CardServer::update_line()
{
    if (sink_) {
        const bool level = card_->interrupt_asserted();
        const auto line = static_cast<std::uint8_t>(card_->config.read(bench::pci::kInterruptLine, 8));
        // A low line moved to another interrupt line drives nothing.
        if (hold_sink_ || (level == sink_level_ && (line == sink_line_ || !level))) return;
        if (level && !sink_level_) ++record_.irq_asserts;
        sink_level_ = level;
        sink_line_ = line;
        sink_(level, line);
        return;
    }
    if (irq_fd_ < 0 || line_told_ || !card_->interrupt_asserted()) return;
    std::uint64_t one = 1;
    if (::write(irq_fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) {
        line_told_ = true;
        ++record_.irq_asserts;
    }
}

std::uint64_t CardServer::bar_access(bool write, std::uint64_t addr, std::uint64_t value, unsigned size,
                                     bool memory)
{
    bench::IoDevice *device = nullptr;
    std::uint64_t offset = 0;
    if (memory) {
        // The low four bits of a memory BAR are type flags, not address.
        std::uint32_t bar0 = card_->config.read(bench::pci::kBar0, 32) & ~0xFu;
        bool decoded = card_->config.read(bench::pci::kCommand, 16) & bench::pci::kCommandMemory;
        if (decoded && bar0 != 0 && addr >= bar0 && addr - bar0 < bench::Card::kLcrPorts) {
            device = &card_->bridge;
            offset = addr - bar0;
            ++record_.bridge_accesses;
        }
    } else if (auto lcr = card_->lcr_base(); lcr && addr >= *lcr && addr - *lcr < bench::Card::kLcrPorts) {
        device = &card_->bridge;
        offset = addr - *lcr;
        ++record_.bridge_accesses;
    } else if (auto asic = card_->asic_base(); asic && addr >= *asic && addr - *asic < bench::Card::kAsicPorts) {
        device = &card_->asic;
        offset = addr - *asic;
        ++record_.asic_accesses;
    }
    if (!device || (size != 1 && size != 2 && size != 4 && size != 8)) {
        ++record_.outside;
        if (record_.outside_samples.size() < kOutsideSamples) {
            char text[96];
            std::snprintf(text, sizeof text, "%s %s %llX size %u", write ? "write" : "read",
                          memory ? "memory" : "port", static_cast<unsigned long long>(addr), size);
            record_.outside_samples.emplace_back(text);
        }
        // A read nobody decodes returns all ones in its width, as on a PCI bus: size 2 gives
        // FFFFh. Size 8 is handled apart because a shift by 64 is undefined.
        return write ? 0 : (size >= 8 ? ~0ull : (1ull << (8 * size)) - 1);
    }
    // A quadword is two dwords, low first, as the bus would split it.
    unsigned width = size == 8 ? 32 : size * 8;
    unsigned parts = size == 8 ? 2 : 1;
    std::uint64_t result = 0;
    for (unsigned n = 0; n < parts; ++n) {
        auto off = static_cast<std::uint16_t>(offset + 4 * n);
        if (write) {
            auto v = static_cast<std::uint32_t>(value >> (32 * n));
            // The mask drops bit 0, so a byte write to either half of the 16-bit register counts.
            // This must precede io_write(), which may clear the very request being tested.
            if (device == &card_->asic && (off & 0xFE) == bench::Asic::kClearInt1 && int1_enabled()) {
                if (card_->asic.int1_request()) {
                    ++record_.int1_served;
                    // The first clear since the enable found a request pending; later clears in
                    // the same enabled period add to int1_served alone.
                    if (!int1_cleared_since_enable_) ++record_.int1_served_at_enable;
                }
                int1_cleared_since_enable_ = true;
            }
            if (device == &card_->asic && (off & 0xFE) == bench::Asic::kMode) ++record_.mode_register_writes;
            if (device == &card_->asic && (off & 0xFE) == bench::Asic::kDout) ++record_.dout_writes;
            device->io_write(off, width, v);
            note_enable();
        } else {
            result |= static_cast<std::uint64_t>(device->io_read(off, width)) << (32 * n);
        }
        // An access can itself change the interrupt request, so the line is checked after each
        // part.
        update_line();
    }
    return result;
}

bool CardServer::handle_message()
{
    Header h{};
    std::vector<int> fds;
    if (!read_full(fd_, &h, sizeof h, &fds)) return false;
    struct FdGuard {
        std::vector<int> &fds;
        ~FdGuard()
        {
            for (int f : fds)
                if (f >= 0) ::close(f);
        }
    } guard{fds};
    if (h.size > kMaxPayload) return false;
    alignas(8) unsigned char payload[kMaxPayload] = {};
    if (h.size && !read_full(fd_, payload, h.size, nullptr)) return false;
    hold_sink_ = h.cmd == kDeviceReset;  // see the reset below
    advance();

    switch (h.cmd) {
    case kSyncSysmem: return true;  // no DMA: the descriptors close unused
    case kPciConfigRead:
    case kPciConfigWrite: {
        if (h.size != sizeof(ConfigData)) return false;
        ConfigData c;
        std::memcpy(&c, payload, sizeof c);
        unsigned width = c.len == 1 ? 8 : c.len == 2 ? 16 : 32;
        std::uint64_t value = 0;
        if (h.cmd == kPciConfigRead) {
            ++record_.config_reads;
            value = card_->config.read(c.addr & 0xFF, width);
        } else {
            ++record_.config_writes;
            card_->config.write(c.addr & 0xFF, width, c.val);
            update_line();  // the interrupt line register may have moved it
        }
        return reply(fd_, value);
    }
    case kBarRead:
    case kBarWrite: {
        if (h.size != sizeof(BarAccess)) return false;
        BarAccess b;
        std::memcpy(&b, payload, sizeof b);
        std::uint64_t value = bar_access(h.cmd == kBarWrite, b.addr, b.val, b.size, b.memory != 0);
        record_.intcsr_left = card_->bridge.read_byte(bench::Plx9050::kIntcsr);
        record_.eeprom_select_left = (card_->bridge.read_byte(bench::Plx9050::kCntrlTop) & bench::Plx9050::kTopSelect) != 0;
        return reply(fd_, value);
    }
    case kSetIrqfd:
        if (fds.size() != 2) return false;
        close_fd(irq_fd_);
        close_fd(resample_fd_);
        irq_fd_ = fds[0];
        resample_fd_ = fds[1];
        fds.clear();
        record_.irqfd = true;
        line_told_ = false;
        update_line();
        return true;
    case kDeviceReset: {
        ++record_.resets;
        // A reset is no power cut: the bridge reloads from its EEPROM, which
        // keeps every word written to it (a board programmed through VFIO,
        // whose open and close each reset the card, stays programmed).  A
        // card whose EEPROM is absent (a fault) keeps the identifiers it
        // powered up with, as on the bench.
        bench::CardConfig after = power_up_config(config_);
        if (card_->eeprom.present()) {
            const bench::Eeprom93c46::Image &words = card_->eeprom.contents();
            after.eeprom.assign(words.begin(), words.end());
        }
        // Nor does it reach the 93C46: the chip keeps its state, its write
        // enable above all (that lasts until EWDS or power-off), and the
        // bridge coming out of reset drops its chip select.
        std::unique_ptr<bench::Card> before = std::move(card_);
        card_ = std::make_unique<bench::Card>(clock_, after, fixture_, faults_);
        card_->eeprom.carry_state_from(before->eeprom);
        card_->eeprom.set_pins(false, false, false);
        line_told_ = false;
        note_enable();
        // QEMU's main loop may be the one waiting for this answer (a
        // system reset), and it is also what answers the sink's qtest
        // command: the card's line after the reset is told once the reset
        // is answered, or the two would wait for each other.
        bool answered = reply(fd_, 0);
        hold_sink_ = false;
        update_line();
        return answered;
    }
    default: return reply(fd_, ~0ull);
    }
}

void CardServer::serve()
{
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {resample_fd_, POLLIN, 0}};
        timespec timeout{1, 0};
        advance();
        if (auto e = card_->next_event()) {
            bench::Nanos wait = *e > clock_.now ? *e - clock_.now : 0;
            // Waits of a second or more keep the one-second timeout; shorter ones fit tv_nsec,
            // which must stay below 1,000,000,000.
            if (wait < 1000 * bench::kMillisecond)
                timeout = {0, static_cast<long>(wait)};
        }
        int n = ::ppoll(p, resample_fd_ >= 0 ? 2 : 1, &timeout, nullptr);
        if (n < 0 && errno != EINTR) break;
        // After a timeout or a signal, the advance() at the top of the loop runs whatever has come
        // due.
        if (n <= 0) continue;
        // Handled before the message, since a kSetIrqfd message may replace the descriptor that
        // p[1] reports on.
        if (resample_fd_ >= 0 && (p[1].revents & POLLIN)) {
            // The PC acknowledged the interrupt and KVM let the line go; a
            // card still asserting INTA# asserts it again.
            eventfd_count(resample_fd_);
            advance();
            line_told_ = false;
            update_line();
        }
        // Hang-up and error also go to handle_message(), whose failed read then ends the loop.
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (!handle_message()) break;
        }
    }
    advance();
    if (int1_was_enabled_)
        record_.int1_enabled_ms += static_cast<double>(clock_.now - int1_enabled_since_) / bench::kMillisecond;
    // Taken at the end to capture the identifiers, addresses and interrupt line the card finished
    // with; a block without a base is recorded as 0.
    record_.ids = config_ids(*card_);
    record_.lcr_base = card_->lcr_base().value_or(0);
    record_.asic_base = card_->asic_base().value_or(0);
    record_.irq_line = static_cast<std::uint8_t>(card_->config.read(bench::pci::kInterruptLine, 8));
}

}  // namespace pc
