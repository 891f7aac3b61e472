#include "bench/port_owner.h"

#include "bench/card.h"

namespace bench {

namespace {
constexpr std::uint16_t kPlxVendor = 0x10B5, kPlxDevice = 0x9050;
constexpr std::uint16_t kMakerVendor = 0x3F6D, kMakerDevice = 0x7E5C;
constexpr std::uint16_t kCardSubvendor = 0x9999, kCardSubid = 0x7E5C;
constexpr std::size_t kProgramCards = 12;  // the program's card table

constexpr std::uint16_t kPcPortsOwned[] = {0x20, 0x21, 0xA0, 0xA1, 0x42, 0x43, 0x61};
constexpr std::uint32_t kPcBoardPortsEnd = 0x100;

const Card *nth_card(const std::vector<std::unique_ptr<Card>> &cards, std::uint16_t vendor, std::uint16_t device,
                     std::size_t n)
{
    for (const auto &c : cards)
        if (c->config.vendor() == vendor && c->config.device() == device && n-- == 0) return c.get();
    return nullptr;
}
}  // namespace

void PortOwnership::update(const std::vector<std::unique_ptr<Card>> &cards, bool eeprom_utility)
{
    blocks_.clear();
    if (eeprom_utility) {
        for (const auto &c : cards) {
            const bool bridge_ids = c->config.vendor() == kPlxVendor && c->config.device() == kPlxDevice;
            const bool maker_ids = c->config.vendor() == kMakerVendor && c->config.device() == kMakerDevice;
            if (auto base = c->lcr_base(); base && (bridge_ids || maker_ids)) blocks_.push_back({*base, Card::kLcrPorts});
        }
    }
    std::size_t found = 0;
    // Each pair of identifiers with its own search index, the bridge's first.
    const std::pair<std::uint16_t, std::uint16_t> pairs[] = {{kPlxVendor, kPlxDevice},
                                                             {kMakerVendor, kMakerDevice}};
    for (const auto &[vendor, device] : pairs) {
        for (std::size_t n = 0; found < kProgramCards; ++n) {
            const Card *c = nth_card(cards, vendor, device, n);
            if (c == nullptr) break;
            if (c->config.read(pci::kSubsystemVendor, 16) != kCardSubvendor ||
                c->config.read(pci::kSubsystemId, 16) != kCardSubid)
                continue;
            ++found;
            if (auto base = c->lcr_base()) blocks_.push_back({*base, Card::kLcrPorts});
            if (auto base = c->asic_base()) blocks_.push_back({*base, Card::kAsicPorts});
        }
    }
}

bool PortOwnership::owned(std::uint16_t port) const
{
    for (std::uint16_t p : kPcPortsOwned)
        if (port == p) return true;
    if (port < kPcBoardPortsEnd) return false;
    for (const auto &[base, length] : blocks_)
        if (port >= base && static_cast<unsigned>(port - base) < length) return true;
    return false;
}

void PortOwnership::check(const PortAccess &a, const std::function<std::string()> &call_path)
{
    for (unsigned i = 0; i < a.width / 8; ++i) {
        std::uint32_t p = a.port + i;
        if (p <= 0xFFFF && owned(static_cast<std::uint16_t>(p))) continue;
        ++count_;
        if (violations_.size() < Bench::kMaxViolations) violations_.push_back({a, call_path ? call_path() : ""});
        return;
    }
}

}  // namespace bench
