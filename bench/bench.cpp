#include "bench/bench.h"

#include <algorithm>
#include <array>
#include <deque>
#include <stdexcept>

#include "bench/bios_assign.h"
#include "bench/bios_faults.h"
#include "devices/card.h"
#include "bench/card_search.h"
#include "devices/pc_constants.h"
#include "bench/pci.h"
#include "devices/pci_devices.h"
#include "devices/pic.h"
#include "bench/port_owner.h"
#include "devices/rtc.h"
#include "devices/shared_line.h"
#include "devices/speaker.h"
#include "bench/trace.h"

namespace bench {

namespace {
constexpr std::uint8_t kFirstCardDevice = 8;

// The keyboard as the BIOS shows it: the lines typed ahead (--type), key
// by key, then one key, pressed by the script.
class Keyboard {
public:
    Keyboard(const Clock &clock, const BenchConfig &cfg)
        : clock_(clock), key_after_(cfg.key_after == 0 ? 1 : cfg.key_after), key_at_(cfg.key_at)
    {
        for (const std::string &line : cfg.typed) {
            for (char c : line) typed_.push_back(static_cast<std::uint8_t>(c));
            typed_.push_back(Bench::kEnterKey);
        }
        if (cfg.key_early) press();
    }
    bool poll()
    {
        ++polls_;
        if (!typed_.empty()) return true;
        if (source_) {
            if (!waiting_)
                if (auto key = source_()) press(*key);
        } else if (!pressed_ && (key_at_ ? clock_.now >= *key_at_ : polls_ >= key_after_)) {
            press();
        }
        return waiting_;
    }
    // The key a poll found, left waiting.
    std::uint16_t peek() const { return typed_.empty() ? key_ : typed_.front(); }
    std::uint16_t read()
    {
        ++reads_;
        if (!typed_.empty()) {
            const std::uint16_t key = typed_.front();
            typed_.pop_front();
            return key;
        }
        if (!waiting_) press();  // nobody waits forever on the bench
        waiting_ = false;
        return key_;
    }
    unsigned polls() const { return polls_; }
    unsigned reads() const { return reads_; }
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
    // Typed ahead: a character's key is its ASCII code with scan code 0 (as
    // a keyboard wedge's Alt+keypad entry gives it), each line ended by
    // Enter.  Waiting from the start, before the script's key.
    std::deque<std::uint16_t> typed_;
    unsigned polls_ = 0;
    unsigned reads_ = 0;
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

// The PC's own devices as the bus names them in a double-decode record.
constexpr const char *kPicMasterName = "pic-master";
constexpr const char *kPicSlaveName = "pic-slave";
constexpr const char *kPitName = "pit";
constexpr const char *kPort61Name = "port61";
constexpr const char *kRtcName = "rtc";
constexpr std::uint8_t kBus1FirstDevice = 0;
constexpr std::uint8_t kLastDevice = 31;
constexpr std::uint8_t kRtcVector = 0x70;
constexpr std::uint8_t kRtcOpenMasterMask = PicPair::kBiosMasterMask & ~(1u << PicPair::kCascadeLine);
constexpr std::uint8_t kRtcOpenSlaveMask = PicPair::kBiosSlaveMask & ~(1u << (Mc146818::kIrqLine - 8));

// A block a BAR or window decodes, for the BIOS's assignment.
struct Placement {
    PciConfigSpace *config;
    int bar;  // -1: the bridge's window
};

void check_width(unsigned width)
{
    if (width != 8 && width != 16 && width != 32) throw std::invalid_argument("bench: port access width");
}

void set_io_bar(PciConfigSpace &c, int n, std::uint32_t base)
{
    const unsigned offset = pci::kBar0 + 4u * static_cast<unsigned>(n);
    c.set(offset, 32, (base & ~(c.bar_size(n) - 1)) | 1u);
}

// A block the BIOS found no room for: its register unassigned (0) and the
// function's I/O decoding off, as a BIOS leaves a function it could not
// place (a BAR of 0 with decoding on would answer at port 0, among the DMA
// controller's ports).  A function with another block that did fit loses
// that one's decoding too: the command register has one I/O bit for all.
// SeaBIOS does not go so far: it stops the PC with "PCI: out of I/O address
// space", which the bench has no use for.
void unassign_io(PciConfigSpace &c, int n)
{
    if (n >= 0) set_io_bar(c, n, 0);
    c.set(pci::kCommand, 16, c.read(pci::kCommand, 16) & ~std::uint32_t{pci::kCommandIo});
}
}  // namespace

struct Bench::Impl {
    explicit Impl(const BenchConfig &cfg)
        : config(cfg), speaker(clock, cfg.faults.speaker), rtc(clock), bios(pci),
          keyboard(clock, cfg),
          bios_faults(cfg.faults.pci_bios)
    {
        if (cfg.cards.size() > kMaxCards) throw std::invalid_argument("bench: more cards than PCI slots");
        host_bridge_config(host_bridge);
        isa_bridge_config(isa_bridge);
        pci.attach(0x00, &host_bridge);
        pci.attach(0x08, &isa_bridge);
        place_functions();
        bios_assign();
        fixture_card = bench::fixture_card(cfg.cards, program_search_order(pci, cards));
        static const Faults kNoFaults{};
        for (std::size_t i = 0; i < cfg.cards.size(); ++i) {
            const bool fixture = i == fixture_card;
            const Faults &f = cfg.cards[i].faults ? *cfg.cards[i].faults : fixture ? cfg.faults : kNoFaults;
            // The card was built before its faults were known: rebuild it in
            // place, keeping the configuration space the BIOS assigned.
            PciConfigSpace assigned = cards[i]->config;
            cards[i] = std::make_unique<Card>(clock, cfg.cards[i], fixture, f);
            cards[i]->config = assigned;
            pci_replace(card_addresses[i], &cards[i]->config);
        }
        if (SharedLine::present(cfg.faults.shared_line))
            shared_line = std::make_unique<SharedLine>(clock, cfg.faults.shared_line);
        // The devices' lines and events, in the order the loop runs them:
        // the cards, the other device on the line of the card under test,
        // the real-time clock.
        for (auto &c : cards) c->connect(events);
        if (shared_line) shared_line->connect(events, cards.empty() ? nullptr : cards[fixture_card].get());
        rtc.connect(events);
        rtc.reset(cfg.rtc_periodic);
        if (cfg.rtc_periodic) {
            // The BIOS's wait opens IRQ 8 and the cascade line for the clock.
            pics.master.write_data(kRtcOpenMasterMask);
            pics.slave.write_data(kRtcOpenSlaveMask);
        }
        initial_masks = {pics.master.imr(), pics.slave.imr()};
        bios.on_config_write = [this] {
            remap();
            events.reroute();  // a write to a card's line byte moves its line
            events.apply_lines();
        };
        remap();
        events.apply_lines();
        if (!cfg.trace_file.empty())
            trace = std::make_unique<BenchTrace>(cfg.trace_file, clock, *cards.at(fixture_card), cards, pics, speaker);
    }

    // Every function on its bus and device: the cards first, then the
    // foreign devices, the bridge last, each where its slot says or at the
    // next free device of its bus.
    void place_functions()
    {
        std::array<std::array<bool, kLastDevice + 1>, 2> used{};
        used[0][0] = used[0][1] = true;  // the host bridge and the ISA bridge
        auto reserve = [&](const Slot &slot) {
            if (slot.bus > PciBridge::kSecondaryBus) throw std::invalid_argument("bench: bus 0 or 1 only");
            if (slot.bus == 1 && !config.bridge) throw std::invalid_argument("bench: bus 1 needs the bridge");
            if (!slot.device) return;
            if (*slot.device > kLastDevice || used[slot.bus][*slot.device])
                throw std::invalid_argument("bench: PCI device taken or out of range");
            used[slot.bus][*slot.device] = true;
        };
        auto next = [&](const Slot &slot) -> PciAddress {
            if (slot.device) return {slot.bus, static_cast<std::uint8_t>(*slot.device << 3)};
            for (unsigned d = slot.bus == 0 ? kFirstCardDevice : kBus1FirstDevice; d <= kLastDevice; ++d)
                if (!used[slot.bus][d]) {
                    used[slot.bus][d] = true;
                    return {slot.bus, static_cast<std::uint8_t>(d << 3)};
                }
            throw std::invalid_argument("bench: no free PCI device on the bus");
        };
        for (const auto &c : config.cards) reserve(c.slot);
        for (const auto &d : config.devices) reserve(d.slot);
        if (config.bridge) {
            if (config.bridge->slot.bus != 0) throw std::invalid_argument("bench: the bridge sits on bus 0");
            reserve(config.bridge->slot);
        }
        static const Faults kNoFaults{};
        for (const auto &c : config.cards) {
            cards.push_back(std::make_unique<Card>(clock, c, false, kNoFaults));
            card_addresses.push_back(next(c.slot));
            pci.attach(card_addresses.back(), &cards.back()->config);
        }
        for (const auto &d : config.devices) {
            devices.push_back(std::make_unique<ForeignDevice>(d));
            device_addresses.push_back(next(d.slot));
            pci.attach(device_addresses.back(), &devices.back()->config);
        }
        if (config.bridge) {
            pci_bridge = std::make_unique<PciBridge>(*config.bridge);
            bridge_address = next(config.bridge->slot);
            pci.attach(bridge_address, &pci_bridge->config);
        }
    }

    void pci_replace(PciAddress at, PciConfigSpace *f)
    {
        pci = rebuilt_bus(at, f);
    }
    PciBus rebuilt_bus(PciAddress at, PciConfigSpace *f) const
    {
        PciBus b;
        for (const auto &fn : pci.functions()) b.attach(fn.at, fn.at == at ? f : fn.config);
        return b;
    }

    // The BIOS's power-up assignment of the I/O blocks left to it.
    void bios_assign()
    {
        std::array<std::vector<Placement>, 2> wanted;
        std::array<std::vector<IoRange>, 2> fixed;
        for (std::size_t i = 0; i < cards.size(); ++i) {
            auto &bus = card_addresses[i].bus;
            if (config.cards[i].bios_bars) {
                // A BAR that is not implemented (a blank board's BAR2) reads
                // 0 after the BIOS's sizing write: it gets no block.
                if (cards[i]->config.bar_size(2) != 0) wanted[bus].push_back({&cards[i]->config, 2});
                wanted[bus].push_back({&cards[i]->config, 1});
            } else {
                for (const IoBar &b : io_bars(cards[i]->config))
                    if (b.base != 0) fixed[bus].push_back({b.base, b.base + b.size});
            }
        }
        for (std::size_t i = 0; i < devices.size(); ++i) {
            auto &bus = device_addresses[i].bus;
            for (std::size_t n = 0; n < config.devices[i].bars.size(); ++n) {
                const auto &bar = config.devices[i].bars[n];
                if (!bar) continue;
                if (bar->base)
                    fixed[bus].push_back({*bar->base, *bar->base + bar->size});
                else
                    wanted[bus].push_back({&devices[i]->config, static_cast<int>(n)});
            }
        }
        // Bus and device order within each size: the order of the functions.
        auto order = [this](std::vector<Placement> &list) {
            std::stable_sort(list.begin(), list.end(), [this](const Placement &a, const Placement &b) {
                return address_of(a.config) < address_of(b.config);
            });
        };
        order(wanted[0]);
        order(wanted[1]);
        auto requests = [](const std::vector<Placement> &list) {
            std::vector<IoRequest> r;
            for (const Placement &p : list) r.push_back({p.config->bar_size(p.bar), p.config->bar_size(p.bar)});
            return r;
        };
        // Behind the bridge: packed from the window's base, the window sized
        // to hold them (4K at least).
        std::optional<std::uint32_t> window_size;
        if (pci_bridge && !config.bridge->window) {
            auto trial = pack_io(requests(wanted[1]), 0, fixed[1]);
            std::uint32_t extent = PciBridge::kWindowGranule;
            for (std::size_t i = 0; i < trial.size(); ++i)
                if (trial[i]) extent = std::max(extent, *trial[i] + wanted[1][i].config->bar_size(wanted[1][i].bar));
            window_size = (extent + PciBridge::kWindowGranule - 1) & ~(PciBridge::kWindowGranule - 1);
        }
        if (pci_bridge && config.bridge->window)
            fixed[0].push_back({config.bridge->window->first, config.bridge->window->last + 1});
        std::vector<IoRequest> bus0 = requests(wanted[0]);
        std::vector<Placement> bus0_places = wanted[0];
        if (window_size) {
            // A window is the largest block of its bus: it goes first.
            bus0.insert(bus0.begin(), {*window_size, PciBridge::kWindowGranule});
            bus0_places.insert(bus0_places.begin(), {&pci_bridge->config, -1});
        }
        auto bases = pack_io(bus0, config.bios_assign_start, fixed[0]);
        for (std::size_t i = 0; i < bases.size(); ++i) {
            const Placement &p = bus0_places[i];
            if (!bases[i])
                unassign_io(*p.config, p.bar);  // a window that did not fit stays closed
            else if (p.bar < 0)
                pci_bridge->set_window(*bases[i], *bases[i] + *window_size - 1);
            else
                set_io_bar(*p.config, p.bar, *bases[i]);
        }
        if (pci_bridge) {
            // Behind a window that is not open nothing of bus 1 can be placed.
            const std::optional<IoWindow> w = pci_bridge->window();
            std::vector<std::optional<std::uint32_t>> inner(wanted[1].size());
            if (w) inner = pack_io(requests(wanted[1]), w->first, fixed[1], w->last + 1);
            for (std::size_t i = 0; i < inner.size(); ++i) {
                const Placement &p = wanted[1][i];
                if (inner[i])
                    set_io_bar(*p.config, p.bar, *inner[i]);
                else
                    unassign_io(*p.config, p.bar);
            }
        }
    }

    PciAddress address_of(const PciConfigSpace *f) const
    {
        for (const auto &fn : pci.functions())
            if (fn.config == f) return fn.at;
        return {};
    }

    void remap()
    {
        bus.unmap_all();
        bus.map(pc::kPicMasterCommand, 2, &pics.master, kPicMasterName);
        bus.map(pc::kPicSlaveCommand, 2, &pics.slave, kPicSlaveName);
        bus.map(Speaker::kPitBase, 2, &speaker.pit(), kPitName);
        bus.map(Speaker::kControlPort, 1, &speaker.control(), kPort61Name);
        bus.map(Mc146818::kIndexPort, Mc146818::kPorts, &rtc, kRtcName);
        std::optional<IoWindow> window = pci_bridge ? pci_bridge->window() : std::nullopt;
        // What a function on bus 1 decodes reaches the processor only through
        // the bridge's window; on bus 0 the window itself is a claim (the
        // bridge answers for all of it), so a bus-0 block inside it is
        // decoded twice.
        auto map_block = [&](PciAddress at, std::optional<std::uint16_t> base, unsigned length, IoDevice *dev) {
            if (!base) return;
            std::uint32_t first = *base, end = std::min<std::uint32_t>(first + length, pc::kPortSpaceEnd);
            if (at.bus != 0) {
                if (!window) return;
                first = std::max(first, window->first);
                end = std::min(end, window->last + 1);
                if (first >= end) return;
            }
            bus.map(static_cast<std::uint16_t>(first), end - first, dev, pci_name(at));
        };
        for (std::size_t i = 0; i < cards.size(); ++i) {
            Card &c = *cards[i];
            map_block(card_addresses[i], c.lcr_base(), Card::kLcrPorts, &c.bridge);
            map_block(card_addresses[i], c.asic_base(), Card::kAsicPorts, &c.asic);
        }
        for (std::size_t i = 0; i < devices.size(); ++i) {
            ForeignDevice &d = *devices[i];
            for (int n = 0; n < 6; ++n)
                if (auto size = d.config.bar_size(n))
                    map_block(device_addresses[i], d.config.io_base(n), size, &d.blocks[static_cast<std::size_t>(n)]);
        }
        if (window && window->first < pc::kPortSpaceEnd)
            bus.map(static_cast<std::uint16_t>(window->first),
                    std::min<std::uint32_t>(window->last + 1, pc::kPortSpaceEnd) - window->first, &window_forward,
                    pci_name(bridge_address) + "-window");
        record_double_decodes();
        ownership.update(pci, cards, config.ports_of_eeprom_utility);
    }

    // Each overlap once, from the moment it first appears; a bus-1 block
    // inside the window overlaps the window by design and is no conflict.
    void record_double_decodes()
    {
        const std::string window_name = pci_bridge ? pci_name(bridge_address) + "-window" : std::string{};
        for (const auto &o : bus.overlaps()) {
            const bool through_window =
                !window_name.empty() && (o.second == window_name || o.first == window_name) &&
                (o.first.rfind("01:", 0) == 0 || o.second.rfind("01:", 0) == 0);
            if (through_window) continue;
            bool known = false;
            for (const DoubleDecode &d : double_decodes)
                if (d.port == o.port && d.length == o.length && d.first == o.first && d.second == o.second)
                    known = true;
            if (!known) double_decodes.push_back({clock.now, o.port, o.length, o.first, o.second});
        }
    }

    // A changed wired-OR of the devices' lines onto its 8259A input.  Line 2
    // is the cascade on an AT: the master's input 2 is the slave's output,
    // and no device reaches it.
    void set_pic_input(int line, bool level)
    {
        if (line != PicPair::kCascadeLine) pics.set_irq(line, level);
    }

    std::optional<Nanos> next_event() const { return events.next_event(); }

    // The timers due by t, one instant at a time; the lines are handed to
    // the 8259As after each instant, as their wired-OR stands once every
    // device due then has run (two devices on one line that change at one
    // instant make one change of it).  Devices whose flags software reads
    // between their events bring themselves up to the clock when they are
    // accessed.
    void advance_to(Nanos t)
    {
        while (auto e = next_event()) {
            if (*e > t) break;
            if (*e > clock.now) clock.now = *e;
            int1_unmasked += events.run_due(clock.now);
            events.apply_lines();
            if (trace) trace->sample();
        }
        if (t > clock.now) clock.now = t;
    }

    // The accessed device set its own line and timer; the others are not
    // asked.
    void after_access()
    {
        events.apply_lines();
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

    // The bridge's window on bus 0: the bridge answers for it and hands the
    // cycle to bus 1, which is mapped on its own.
    struct WindowForward : IoDevice {
        std::uint32_t io_read(std::uint16_t, unsigned) override { return 0xFFFFFFFFu; }
        void io_write(std::uint16_t, unsigned, std::uint32_t) override {}
    };

    BenchConfig config;
    std::size_t fixture_card = 0;
    Clock clock;
    PortBus bus;
    PicPair pics;
    Speaker speaker;
    Mc146818 rtc;
    std::array<std::uint8_t, 2> initial_masks{};
    PciConfigSpace host_bridge, isa_bridge;
    std::vector<std::unique_ptr<Card>> cards;
    std::vector<PciAddress> card_addresses;
    std::vector<std::unique_ptr<ForeignDevice>> devices;
    std::vector<PciAddress> device_addresses;
    std::unique_ptr<PciBridge> pci_bridge;
    PciAddress bridge_address;
    WindowForward window_forward;
    PciBus pci;
    PciBios bios;
    Keyboard keyboard;
    FaultyPciBios bios_faults;
    std::function<void(const biosregs &, biosregs &)> bios_filter;
    std::unique_ptr<SharedLine> shared_line;
    DeviceEvents events{[this](int line, bool level) { set_pic_input(line, level); },
                        [this](int line) { return line_open(line); }};
    PortOwnership ownership;
    std::vector<DoubleDecode> double_decodes;
    std::function<std::string()> call_path;
    std::function<void(const PortAccess &)> access_observer;
    std::uint64_t int1_unmasked = 0;
    std::unique_ptr<BenchTrace> trace;  // last: it reads the devices until it is closed
};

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
    impl->events.apply_lines();
    impl->advance_to(impl->clock.now + kInterruptAcknowledge);
    if (impl->trace) impl->trace->sample();  // INTR low once the vector is handed over
    return vector;
}
bool Bench::inta_spurious() const { return impl->pics.last_was_spurious(); }
int Bench::vector_line(std::uint8_t vector) const { return impl->pics.line_of_vector(vector); }

bool Bench::key_waiting() { return impl->keyboard.poll(); }
std::uint16_t Bench::read_key() { return impl->keyboard.read(); }
std::uint16_t Bench::peek_key() const { return impl->keyboard.peek(); }
unsigned Bench::key_polls() const { return impl->keyboard.polls(); }
unsigned Bench::key_reads() const { return impl->keyboard.reads(); }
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
    return impl->initial_masks[controller == 0 ? 0 : 1];
}

std::uint64_t Bench::interrupts_raised() const
{
    return impl->events.interrupts_raised();
}

std::uint64_t Bench::interrupts_raised_unmasked() const { return impl->int1_unmasked; }

const std::vector<PortAccess> &Bench::unclaimed_accesses() const { return impl->bus.unclaimed(); }
std::uint64_t Bench::unclaimed_count() const { return impl->bus.unclaimed_count(); }

bool Bench::port_owned(std::uint16_t port) const { return impl->ownership.owned(port); }
const std::vector<PortViolation> &Bench::port_violations() const { return impl->ownership.violations(); }
std::uint64_t Bench::port_violation_count() const { return impl->ownership.count(); }

std::uint64_t Bench::shared_line_pulses() const { return impl->shared_line ? impl->shared_line->pulses() : 0; }
DeviceEvents &Bench::device_events() { return impl->events; }

std::size_t Bench::card_count() const { return impl->cards.size(); }

bool Bench::power_cut() const
{
    for (const auto &c : impl->cards)
        if (c->eeprom.power_cut()) return true;
    return false;
}
Card &Bench::card(std::size_t n) { return *impl->cards.at(n); }
const BenchConfig &Bench::config() const { return impl->config; }
std::size_t Bench::fixture_card() const { return impl->fixture_card; }

std::string Bench::finish_trace()
{
    if (!impl->trace) return "";
    std::string error = impl->trace->close();
    impl->trace.reset();
    return error;
}

std::uint32_t Bench::bios_io_read(unsigned width, std::uint16_t port)
{
    check_width(width);
    std::uint32_t v = impl->bus.read(impl->clock.now, width, port);
    impl->after_access();
    return v;
}

void Bench::bios_io_write(unsigned width, std::uint16_t port, std::uint32_t value)
{
    check_width(width);
    impl->bus.write(impl->clock.now, width, port, value);
    impl->after_access();
}

bool Bench::bios_interrupt(std::uint8_t vector)
{
    // The BIOS's IRQ 8 handler: read register C (which releases the clock's
    // IRQ#), then end the interrupt at the slave and the master.
    if (vector != kRtcVector || impl->pics.slave.vector_base() != kRtcVector) return false;
    bios_io_write(8, Mc146818::kIndexPort, Mc146818::kRegC);
    const std::uint32_t c = bios_io_read(8, Mc146818::kIndexPort + 1);
    bios_io_write(8, pc::kPicSlaveCommand, pc::kNonSpecificEoi);
    bios_io_write(8, pc::kPicMasterCommand, pc::kNonSpecificEoi);
    return (c & Mc146818::kIrqf) != 0;
}

void Bench::default_interrupt(std::uint8_t vector, std::vector<UnexpectedInterrupt> &unexpected)
{
    if (bios_interrupt(vector)) return;
    const int line = vector_line(vector);
    unexpected.push_back({now(), vector, line, inta_spurious()});
    if (line >= 8) io_write(8, pc::kPicSlaveCommand, pc::kNonSpecificEoi);
    if (line >= 0) io_write(8, pc::kPicMasterCommand, pc::kNonSpecificEoi);
}

const std::vector<DoubleDecode> &Bench::double_decodes() const { return impl->double_decodes; }
std::uint64_t Bench::rtc_interrupts() const { return impl->rtc.interrupts(); }
std::uint64_t Bench::rtc_interrupts_lost() const { return impl->rtc.lost(); }
std::size_t Bench::device_count() const { return impl->devices.size(); }
ForeignDevice &Bench::device(std::size_t n) { return *impl->devices.at(n); }
PciBridge *Bench::bridge() { return impl->pci_bridge.get(); }
Mc146818 &Bench::rtc() { return impl->rtc; }
PciAddress Bench::card_address(std::size_t n) const { return impl->card_addresses.at(n); }
PciAddress Bench::device_address(std::size_t n) const { return impl->device_addresses.at(n); }

}  // namespace bench
