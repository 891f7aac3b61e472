#include "bench/port_owner.h"

#include "devices/card.h"
#include "bench/card_search.h"
#include "devices/pc_constants.h"
#include "bench/pci.h"

namespace bench {

namespace {
using namespace card_ids;
constexpr std::size_t kProgramCards = 12;  // the program's card table

constexpr std::uint16_t kBridgeMoveBit = 0x0080;
constexpr std::uint32_t kAsicBlock = 0x100;
constexpr std::uint32_t kTargetMask = 0xFF00;

std::size_t card_at(const std::vector<std::unique_ptr<Card>> &cards, const PciConfigSpace *f)
{
    for (std::size_t i = 0; i < cards.size(); ++i)
        if (&cards[i]->config == f) return i;
    return cards.size();
}

// Whether the 256 ports at target hold another I/O base register's base,
// or meet a bridge's window.  A bridge the card sits behind (its bus from
// the bridge's secondary to its subordinate bus) is no rival: the target
// must lie inside its window instead, or the moved block would be cut off.
bool target_taken(const PciBus &bus, const PciConfigSpace &self, std::uint32_t target)
{
    std::uint8_t self_bus = 0;
    for (const auto &fn : bus.functions())
        if (fn.config == &self) self_bus = fn.at.bus;
    for (const auto &fn : bus.functions()) {
        for (const IoBar &bar : io_bars(*fn.config)) {
            if (fn.config == &self && bar.n == 1) continue;  // the block being moved
            if (bar.base >= target && bar.base < target + kAsicBlock) return true;
        }
        if (is_bridge(*fn.config)) {
            // The window as the registers say, whether decoding is on or not.
            const PciConfigSpace &b = *fn.config;
            const std::uint32_t first = (b.read(pci::kIoBase, 8) & 0xF0) << 8;
            const std::uint32_t last = ((b.read(pci::kIoLimit, 8) & 0xF0) << 8) | 0xFFF;
            const bool inside = first <= last && target >= first && target <= last;
            const bool upstream =
                self_bus >= b.read(pci::kSecondaryBus, 8) && self_bus <= b.read(pci::kSubordinateBus, 8);
            if (upstream != inside) return true;
        }
    }
    return false;
}
}  // namespace

std::vector<std::size_t> program_search_order(const PciBus &bus, const std::vector<std::unique_ptr<Card>> &cards)
{
    // The cards' functions in the bus's order, searched by the one rule
    // (bench/card_search.h).
    std::vector<PciIds> ids;
    std::vector<std::size_t> index;
    for (const auto &fn : bus.functions()) {
        const std::size_t i = card_at(cards, fn.config);
        if (i == cards.size()) continue;
        const PciConfigSpace &c = *fn.config;
        ids.push_back({c.vendor(), c.device(),
                       static_cast<std::uint16_t>(c.read(pci::kSubsystemVendor, 16)),
                       static_cast<std::uint16_t>(c.read(pci::kSubsystemId, 16))});
        index.push_back(i);
    }
    std::vector<std::size_t> order;
    for (std::size_t k : program_search_order(ids)) order.push_back(index[k]);
    return order;
}

void PortOwnership::update(const PciBus &bus, const std::vector<std::unique_ptr<Card>> &cards, bool eeprom_utility)
{
    blocks_.clear();
    kept_.clear();
    // Every card is a PLX 9050, whatever ids its EEPROM gave it: the
    // utility may reach its bridge block (by its ids, or by its location
    // and what it is).  A foreign device's ports stay out of bounds.
    if (eeprom_utility)
        for (const auto &c : cards)
            if (auto base = c->lcr_base()) blocks_.push_back({*base, Card::kLcrPorts});
    // The program's table holds the first twelve cards it stored: a card it
    // refused takes no place there, so the twelve are counted among the
    // cards kept, not among those found.
    for (std::size_t i : program_search_order(bus, cards)) {
        if (kept_.size() == kProgramCards) break;
        const Card &c = *cards[i];
        const std::uint16_t bar1 = static_cast<std::uint16_t>(c.config.read(pci::kBar0 + 4, 16));
        const std::uint16_t asic = static_cast<std::uint16_t>(c.config.read(pci::kBar0 + 8, 16) & 0xFFFC);
        if (asic < pc::kBoardPortsEnd) continue;
        const bool move = (bar1 & kBridgeMoveBit) != 0;
        if (!move && (bar1 & 0xFFFC) < pc::kBoardPortsEnd) continue;
        if (move) {
            const std::uint32_t target = (std::uint32_t{asic} + kAsicBlock) & kTargetMask;
            if (std::uint32_t{asic} + kAsicBlock > 0xFFFF || target_taken(bus, c.config, target)) continue;
        }
        kept_.push_back(i);
        if (auto base = c.asic_base()) blocks_.push_back({*base, Card::kAsicPorts});
        if (!move)
            if (auto base = c.lcr_base()) blocks_.push_back({*base, Card::kLcrPorts});
    }
}

bool PortOwnership::owned(std::uint16_t port) const
{
    for (std::uint16_t p : pc::kProgramPorts)
        if (port == p) return true;
    if (port < pc::kBoardPortsEnd) return false;
    for (const auto &[base, length] : blocks_)
        if (port >= base && static_cast<unsigned>(port - base) < length) return true;
    return false;
}

void PortOwnership::check(const PortAccess &a, const std::function<std::string()> &call_path)
{
    for (unsigned i = 0; i < a.width / 8; ++i) {
        std::uint32_t p = a.port + i;
        if (p < pc::kPortSpaceEnd && owned(static_cast<std::uint16_t>(p))) continue;
        ++count_;
        if (violations_.size() < Bench::kMaxViolations) violations_.push_back({a, call_path ? call_path() : ""});
        return;
    }
}

}  // namespace bench
