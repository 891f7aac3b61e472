#include "bench/card_search.h"

#include <utility>

#include "devices/card.h"

namespace bench {

namespace {
using namespace card_ids;
}  // namespace

PciIds power_up_pci_ids(const CardConfig &card)
{
    const PowerUpIds ids = power_up_ids(power_up_image(card));
    return {ids.vendor, ids.device, ids.subvendor, ids.subid};
}

bool has_card_subsystem_ids(const PciIds &ids) { return ids.subvendor == kSubsystemVendor && ids.subid == kSubsystemId; }

std::vector<std::size_t> program_search_order(const std::vector<PciIds> &functions)
{
    std::vector<std::size_t> order;
    for (const auto &[vendor, device] : {std::pair{kBridgeVendor, kBridgeDevice}, std::pair{kMakerVendor, kMakerDevice}})
        for (std::size_t i = 0; i < functions.size(); ++i) {
            const PciIds &f = functions[i];
            if (f.vendor == vendor && f.device == device && has_card_subsystem_ids(f))
                order.push_back(i);
        }
    return order;
}

std::vector<std::size_t> program_search_order(const std::vector<CardConfig> &cards,
                                              const std::vector<std::size_t> &bus_order)
{
    std::vector<PciIds> ids;
    for (std::size_t i : bus_order) ids.push_back(power_up_pci_ids(cards.at(i)));
    std::vector<std::size_t> found;
    for (std::size_t k : program_search_order(ids)) found.push_back(bus_order[k]);
    return found;
}

std::size_t fixture_card(const std::vector<CardConfig> &cards, const std::vector<std::size_t> &found)
{
    for (std::size_t i = 0; i < cards.size(); ++i)
        if (cards[i].fixture) return i;
    return found.empty() ? 0 : found.front();
}

}  // namespace bench
