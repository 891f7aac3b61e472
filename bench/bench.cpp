#include "bench/bench.h"

#include <array>
#include <stdexcept>

#include "bench/bios_faults.h"
#include "bench/card.h"
#include "bench/pci.h"
#include "bench/pic.h"
#include "bench/port_owner.h"
#include "bench/shared_line.h"
#include "bench/speaker.h"
#include "bench/trace.h"

namespace bench {

namespace {
constexpr std::uint16_t kPicMasterPort = 0x20;
constexpr std::uint16_t kPicSlavePort = 0xA0;
constexpr std::uint8_t kFirstCardDevice = 8;
constexpr std::uint16_t kCardSubvendor = 0x9999;  // what makes a PLX 9050 board a PCI-7E5C
constexpr std::uint16_t kCardSubid = 0x7E5C;

// The keyboard as the BIOS shows it: one key, pressed by the script.
class Keyboard {
public:
    Keyboard(const Clock &clock, unsigned key_after, bool key_early, std::optional<Nanos> key_at)
        : clock_(clock), key_after_(key_after == 0 ? 1 : key_after), key_at_(key_at)
    {
        if (key_early) press();
    }
    bool poll()
    {
        ++polls_;
        if (source_) {
            if (!waiting_)
                if (auto key = source_()) press(*key);
        } else if (!pressed_ && (key_at_ ? clock_.now >= *key_at_ : polls_ >= key_after_)) {
            press();
        }
        return waiting_;
    }
    std::uint16_t read()
    {
        if (!waiting_) press();  // nobody waits forever on the bench
        waiting_ = false;
        return key_;
    }
    unsigned polls() const { return polls_; }
    void set_source(Bench::KeySource source) { source_ = std::move(source); }

private:
    void press(std::uint16_t key = Bench::kEnterKey)
    {
        pressed_ = true;
        waiting_ = true;
        key_ = key;
    }
    const Clock &clock_;
    unsigned key_after_;
    std::optional<Nanos> key_at_;
    unsigned polls_ = 0;
    bool pressed_ = false;
    bool waiting_ = false;
    std::uint16_t key_ = Bench::kEnterKey;
    Bench::KeySource source_;
};

void host_bridge_config(PciConfigSpace &c)
{
    c.set(pci::kVendorId, 16, 0x8086);
    c.set(pci::kDeviceId, 16, 0x1237);  // 440FX
    c.set(pci::kCommand, 16, 0x0006);
    c.set(pci::kStatus, 16, 0x0280);
    c.set(pci::kRevision, 8, 0x02);
    c.set(pci::kClassCode + 1, 16, 0x0600);  // host bridge
}

void isa_bridge_config(PciConfigSpace &c)
{
    c.set(pci::kVendorId, 16, 0x8086);
    c.set(pci::kDeviceId, 16, 0x7000);  // PIIX3
    c.set(pci::kCommand, 16, 0x0007);
    c.set(pci::kStatus, 16, 0x0200);
    c.set(pci::kClassCode + 1, 16, 0x0601);  // ISA bridge
}
}  // namespace

struct Bench::Impl {
    explicit Impl(const BenchConfig &cfg)
        : config(cfg), speaker(clock, cfg.faults.timer2_dead, cfg.faults.port61_toggles), bios(pci), keyboard(clock, cfg.key_after, cfg.key_early, cfg.key_at),
          bios_faults(cfg.faults.bios_garbage_search, cfg.faults.bios_config_fail_after)
    {
        if (cfg.cards.size() > kMaxCards) throw std::invalid_argument("bench: more cards than PCI slots");
        host_bridge_config(host_bridge);
        isa_bridge_config(isa_bridge);
        pci.attach(0x00, &host_bridge);
        pci.attach(0x08, &isa_bridge);
        static const Faults kNoFaults{};
        fixture_card = under_test(cfg.cards);
        for (std::size_t i = 0; i < cfg.cards.size(); ++i) {
            bool fixture = i == fixture_card;
            cards.push_back(std::make_unique<Card>(clock, cfg.cards[i], fixture, fixture ? cfg.faults : kNoFaults));
            pci.attach(static_cast<std::uint8_t>((kFirstCardDevice + i) << 3), &cards.back()->config);
        }
        if (cfg.faults.shared_line && *cfg.faults.shared_line > 0)
            shared_line = std::make_unique<SharedLine>(clock, *cfg.faults.shared_line);
        bios.on_config_write = [this] {
            remap();
            update_irqs();
        };
        remap();
        update_irqs();
        if (!cfg.trace_file.empty())
            trace = std::make_unique<BenchTrace>(cfg.trace_file, clock, *cards.at(fixture_card), cards, pics, speaker);
    }

    void remap()
    {
        bus.unmap_all();
        bus.map(kPicMasterPort, 2, &pics.master);
        bus.map(kPicSlavePort, 2, &pics.slave);
        bus.map(Speaker::kPitBase, 2, &speaker.pit());
        bus.map(Speaker::kControlPort, 1, &speaker.control());
        for (auto &c : cards) {
            if (auto base = c->lcr_base()) bus.map(*base, Card::kLcrPorts, &c->bridge);
            if (auto base = c->asic_base()) bus.map(*base, Card::kAsicPorts, &c->asic);
        }
        ownership.update(cards, config.ports_of_eeprom_utility);
    }

    // The cards' INTA# lines, wired-OR onto the 8259A inputs, with the
    // shared-line device on the line of the card under test.
    void update_irqs()
    {
        std::array<bool, 16> level{};
        for (auto &c : cards) {
            int line = c->irq_line();
            if (line >= 0 && c->interrupt_asserted()) level[static_cast<std::size_t>(line)] = true;
        }
        if (shared_line && !cards.empty()) {
            int line = cards[fixture_card]->irq_line();
            if (line >= 0 && shared_line->level()) level[static_cast<std::size_t>(line)] = true;
        }
        for (int line = 0; line < 16; ++line) pics.set_irq(line, level[static_cast<std::size_t>(line)]);
    }

    std::optional<Nanos> next_event() const
    {
        std::optional<Nanos> next;
        for (const auto &c : cards)
            if (auto e = c->next_event(); e && (!next || *e < *next)) next = e;
        if (shared_line)
            if (auto e = shared_line->next_event(); e && (!next || *e < *next)) next = e;
        return next;
    }

    void advance_to(Nanos t)
    {
        while (auto e = next_event()) {
            if (*e > t) break;
            if (*e > clock.now) clock.now = *e;
            for (auto &c : cards) {
                std::uint64_t before = c->asic.int1_raised();
                c->run_until(clock.now);
                if (line_open(c->irq_line())) int1_unmasked += c->asic.int1_raised() - before;
            }
            if (shared_line) shared_line->run_until(clock.now);
            update_irqs();
            if (trace) trace->sample();
        }
        if (t > clock.now) clock.now = t;
    }

    void after_access()
    {
        update_irqs();
        if (trace) trace->sample();
        advance_to(clock.now + kIoCycle);
    }

    // An IRQ line that reaches the processor: unmasked at its controller,
    // and for the slave's lines the cascade line open at the master.
    bool line_open(int line) const
    {
        if (line < 0) return false;
        if (line < 8) return !(pics.master.imr() & (1u << line));
        return !(pics.slave.imr() & (1u << (line - 8))) && !(pics.master.imr() & (1u << PicPair::kCascadeLine));
    }

    // The card the technician fitted the fixture to: the first one that is
    // a PCI-7E5C by its subsystem ids (other boards built on the same bridge
    // may sit before it), or card 0 when none is.
    static std::size_t under_test(const std::vector<CardConfig> &cards)
    {
        for (std::size_t i = 0; i < cards.size(); ++i)
        {
            const PowerUpIds ids = power_up_ids(power_up_image(cards[i]));
            if (ids.subvendor == kCardSubvendor && ids.subid == kCardSubid) return i;
        }
        return 0;
    }

    BenchConfig config;
    std::size_t fixture_card = 0;
    Clock clock;
    PortBus bus;
    PicPair pics;
    Speaker speaker;
    PciConfigSpace host_bridge, isa_bridge;
    std::vector<std::unique_ptr<Card>> cards;
    PciBus pci;
    PciBios bios;
    Keyboard keyboard;
    PciBiosFaults bios_faults;
    std::function<void(const biosregs &, biosregs &)> bios_filter;
    std::unique_ptr<SharedLine> shared_line;
    PortOwnership ownership;
    std::function<std::string()> call_path;
    std::function<void(const PortAccess &)> access_observer;
    std::uint64_t int1_unmasked = 0;
    std::unique_ptr<BenchTrace> trace;  // last: it reads the devices until it is closed
};

namespace {
void check_width(unsigned width)
{
    if (width != 8 && width != 16 && width != 32) throw std::invalid_argument("bench: port access width");
}
}  // namespace

Bench::Bench(const BenchConfig &config) : impl(std::make_unique<Impl>(config)) {}
Bench::~Bench() = default;

std::uint32_t Bench::io_read(unsigned width, std::uint16_t port)
{
    check_width(width);
    if (impl->trace) impl->trace->before_access();
    std::uint32_t v = impl->bus.read(impl->clock.now, width, port);
    impl->ownership.check({impl->clock.now, false, width, port, v}, impl->call_path);
    if (impl->access_observer) impl->access_observer({impl->clock.now, false, width, port, v});
    impl->after_access();
    return v;
}

void Bench::io_write(unsigned width, std::uint16_t port, std::uint32_t value)
{
    check_width(width);
    if (impl->trace) impl->trace->before_access();
    impl->ownership.check({impl->clock.now, true, width, port, value & width_mask(width)}, impl->call_path);
    if (impl->access_observer) impl->access_observer({impl->clock.now, true, width, port, value & width_mask(width)});
    impl->bus.write(impl->clock.now, width, port, value);
    impl->after_access();
}

bool Bench::pci_bios_call(biosregs &regs)
{
    if (!impl->config.pci_bios || regs.ah != PciBios::kFunctionGroup) {
        regs.eflags |= X86_EFLAGS_CF;
        return false;
    }
    const biosregs in = regs;
    if (!impl->bios_faults.answer(regs)) impl->bios.call(regs);
    if (impl->bios_filter) impl->bios_filter(in, regs);
    return true;
}

void Bench::set_pci_bios_filter(std::function<void(const biosregs &, biosregs &)> filter)
{
    impl->bios_filter = std::move(filter);
}

void Bench::set_call_path(std::function<std::string()> describe) { impl->call_path = std::move(describe); }
void Bench::set_access_observer(std::function<void(const PortAccess &)> observer)
{
    impl->access_observer = std::move(observer);
}

Nanos Bench::now() const { return impl->clock.now; }
void Bench::advance_to(Nanos t) { impl->advance_to(t); }
std::optional<Nanos> Bench::next_event() const { return impl->next_event(); }

std::optional<Nanos> Bench::next_read_change(unsigned width, std::uint16_t port, std::uint32_t mask,
                                             Nanos after) const
{
    std::optional<Nanos> change = impl->bus.next_read_change(width, port, mask, after);
    if (!change || *change <= impl->clock.now) return change;
    if (auto e = impl->next_event(); e && *e < *change) change = e;
    return change;
}

bool Bench::intr() const { return impl->pics.intr(); }
std::uint8_t Bench::inta()
{
    std::uint8_t vector = impl->pics.inta();
    impl->update_irqs();
    impl->advance_to(impl->clock.now + kInterruptAcknowledge);
    if (impl->trace) impl->trace->sample();  // INTR low once the vector is handed over
    return vector;
}
bool Bench::inta_spurious() const { return impl->pics.last_was_spurious(); }
int Bench::vector_line(std::uint8_t vector) const { return impl->pics.line_of_vector(vector); }

bool Bench::key_waiting() { return impl->keyboard.poll(); }
std::uint16_t Bench::read_key() { return impl->keyboard.read(); }
unsigned Bench::key_polls() const { return impl->keyboard.polls(); }
void Bench::set_key_source(KeySource source) { impl->keyboard.set_source(std::move(source)); }

void Bench::speaker_on(unsigned hz)
{
    constexpr std::uint8_t kChannel2SquareWave = 0xB6;  // channel 2, low then high byte, mode 3, binary
    // The divisor as a program computes it, by integer division; below
    // 19 Hz it does not fit and 0 (65536, 18.2 Hz) is the nearest.
    std::uint32_t divisor = hz == 0 ? 0 : Speaker::kPitHz / hz;
    if (divisor > 0xFFFF) divisor = 0;
    io_write(8, Speaker::kPitBase + 1, kChannel2SquareWave);
    io_write(8, Speaker::kPitBase, divisor & 0xFF);
    io_write(8, Speaker::kPitBase, (divisor >> 8) & 0xFF);
    std::uint32_t v = io_read(8, Speaker::kControlPort);
    io_write(8, Speaker::kControlPort, v | Speaker::kGate | Speaker::kData);
}

void Bench::speaker_off()
{
    std::uint32_t v = io_read(8, Speaker::kControlPort);
    io_write(8, Speaker::kControlPort, v & ~std::uint32_t{Speaker::kGate | Speaker::kData} & 0xFF);
}

const std::vector<Tone> &Bench::tones() const { return impl->speaker.tones(); }
std::optional<Tone> Bench::tone_sounding() const { return impl->speaker.sounding(); }

std::uint8_t Bench::pic_mask(int controller) const
{
    return controller == 0 ? impl->pics.master.imr() : impl->pics.slave.imr();
}

std::uint8_t Bench::initial_pic_mask(int controller) const
{
    return controller == 0 ? PicPair::kBiosMasterMask : PicPair::kBiosSlaveMask;
}

std::uint64_t Bench::interrupts_raised() const
{
    std::uint64_t n = 0;
    for (const auto &c : impl->cards) n += c->asic.int1_raised();
    return n;
}

std::uint64_t Bench::interrupts_raised_unmasked() const { return impl->int1_unmasked; }

const std::vector<PortAccess> &Bench::unclaimed_accesses() const { return impl->bus.unclaimed(); }
std::uint64_t Bench::unclaimed_count() const { return impl->bus.unclaimed_count(); }

bool Bench::port_owned(std::uint16_t port) const { return impl->ownership.owned(port); }
const std::vector<PortViolation> &Bench::port_violations() const { return impl->ownership.violations(); }
std::uint64_t Bench::port_violation_count() const { return impl->ownership.count(); }

std::uint64_t Bench::shared_line_pulses() const { return impl->shared_line ? impl->shared_line->pulses() : 0; }

std::size_t Bench::card_count() const { return impl->cards.size(); }
Card &Bench::card(std::size_t n) { return *impl->cards.at(n); }
const BenchConfig &Bench::config() const { return impl->config; }
std::size_t Bench::fixture_card() const { return impl->fixture_card; }

void Bench::finish_trace() { impl->trace.reset(); }

}  // namespace bench
