#include "bench/bench.h"

#include <array>
#include <stdexcept>

#include "bench/card.h"
#include "bench/pci.h"
#include "bench/pic.h"
#include "bench/speaker.h"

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
    Keyboard(unsigned key_after, bool key_early) : key_after_(key_after == 0 ? 1 : key_after)
    {
        if (key_early) press();
    }
    bool poll()
    {
        ++polls_;
        if (!pressed_ && polls_ >= key_after_) press();
        return waiting_;
    }
    std::uint16_t read()
    {
        if (!waiting_) press();  // nobody waits forever on the bench
        waiting_ = false;
        return Bench::kEnterKey;
    }
    unsigned polls() const { return polls_; }

private:
    void press()
    {
        pressed_ = true;
        waiting_ = true;
    }
    unsigned key_after_;
    unsigned polls_ = 0;
    bool pressed_ = false;
    bool waiting_ = false;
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
        : config(cfg), speaker(clock), bios(pci), keyboard(cfg.key_after, cfg.key_early)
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
        bios.on_config_write = [this] {
            remap();
            update_irqs();
        };
        remap();
        update_irqs();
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
    }

    // The cards' INTA# lines, wired-OR onto the 8259A inputs.
    void update_irqs()
    {
        std::array<bool, 16> level{};
        for (auto &c : cards) {
            int line = c->irq_line();
            if (line >= 0 && c->interrupt_asserted()) level[static_cast<std::size_t>(line)] = true;
        }
        for (int line = 0; line < 16; ++line) pics.set_irq(line, level[static_cast<std::size_t>(line)]);
    }

    std::optional<Nanos> next_event() const
    {
        std::optional<Nanos> next;
        for (const auto &c : cards)
            if (auto e = c->next_event(); e && (!next || *e < *next)) next = e;
        return next;
    }

    void advance_to(Nanos t)
    {
        while (auto e = next_event()) {
            if (*e > t) break;
            if (*e > clock.now) clock.now = *e;
            for (auto &c : cards) c->run_until(clock.now);
            update_irqs();
        }
        if (t > clock.now) clock.now = t;
    }

    void after_access()
    {
        update_irqs();
        advance_to(clock.now + kIoCycle);
    }

    // The card the technician fitted the fixture to: the first one that is
    // a PCI-7E5C by its subsystem ids (other boards built on the same bridge
    // may sit before it), or card 0 when none is.
    static std::size_t under_test(const std::vector<CardConfig> &cards)
    {
        for (std::size_t i = 0; i < cards.size(); ++i)
            if (cards[i].subvendor == kCardSubvendor && cards[i].subid == kCardSubid) return i;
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
    std::uint32_t v = impl->bus.read(impl->clock.now, width, port);
    impl->after_access();
    return v;
}

void Bench::io_write(unsigned width, std::uint16_t port, std::uint32_t value)
{
    check_width(width);
    impl->bus.write(impl->clock.now, width, port, value);
    impl->after_access();
}

bool Bench::pci_bios_call(biosregs &regs)
{
    if (!impl->config.pci_bios || regs.ah != PciBios::kFunctionGroup) {
        regs.eflags |= X86_EFLAGS_CF;
        return false;
    }
    impl->bios.call(regs);
    return true;
}

Nanos Bench::now() const { return impl->clock.now; }
void Bench::advance_to(Nanos t) { impl->advance_to(t); }
std::optional<Nanos> Bench::next_event() const { return impl->next_event(); }

bool Bench::intr() const { return impl->pics.intr(); }
std::uint8_t Bench::inta() { return impl->pics.inta(); }
int Bench::vector_line(std::uint8_t vector) const { return impl->pics.line_of_vector(vector); }

bool Bench::key_waiting() { return impl->keyboard.poll(); }
std::uint16_t Bench::read_key() { return impl->keyboard.read(); }
unsigned Bench::key_polls() const { return impl->keyboard.polls(); }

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

const std::vector<PortAccess> &Bench::unclaimed_accesses() const { return impl->bus.unclaimed(); }
std::uint64_t Bench::unclaimed_count() const { return impl->bus.unclaimed_count(); }

std::size_t Bench::card_count() const { return impl->cards.size(); }
Card &Bench::card(std::size_t n) { return *impl->cards.at(n); }
const BenchConfig &Bench::config() const { return impl->config; }
std::size_t Bench::fixture_card() const { return impl->fixture_card; }

}  // namespace bench
