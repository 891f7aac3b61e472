#include "fuzz/fuzz_input.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <span>
#include <variant>

#include "runners/fault_table.h"

namespace fuzz {

namespace {
constexpr unsigned kCardCounts[4] = {1, 2, 4, 0};

// Card bytes.
constexpr std::uint8_t kCardMakerIds = 0x01;      // 3F6D:7E5C instead of the bridge's 10B5:9050
constexpr std::uint8_t kCardForeignVendor = 0x02; // subsystem vendor not the card's
constexpr std::uint8_t kCardForeignId = 0x04;     // subsystem id not the card's
constexpr std::uint8_t kCardOddBridge = 0x08;     // BAR1 at an odd 128-port block: the driver moves it
constexpr unsigned kCardIrqShift = 4;             // interrupt line byte; 0 gives line 11

// Card n's blocks: 2 KB apart so that a moved bridge block stays clear of
// the next card.
constexpr std::uint16_t kBridgeBase = 0xE001;
constexpr std::uint16_t kAsicBase = 0xE401;
constexpr std::uint16_t kOddBlock = 0x0080;
constexpr std::uint16_t kCardStride = 0x0800;
constexpr std::uint8_t kDefaultIrq = 11;
constexpr std::uint16_t kForeign = 0x1234;

// The key byte.
constexpr std::uint8_t kKeyPollMask = 0x1F;
constexpr std::uint8_t kLateKey = 0xE0;
constexpr unsigned kLateKeyStep = 32;

// The close layout of up to twelve cards: 1 KB apart, a moved bridge block
// landing in the ASIC block's neighbour, which only the card's own board
// holds.
constexpr std::uint16_t kCloseBridgeBase = 0x8001;
constexpr std::uint16_t kCloseAsicBase = 0x8201;
constexpr std::uint16_t kCloseStride = 0x0400;
constexpr unsigned kMostCards = 12;

// The PC byte.
constexpr std::uint8_t kBoardCountMask = 0x03;
constexpr std::uint8_t kBoardsBehindBridge = 0x04;
constexpr std::uint8_t kBiosAssigns = 0x08;
constexpr unsigned kBoardSizeShift = 4;
constexpr std::uint32_t kBoardSizes[4] = {0x20, 0x80, 0x100, 0x10};
constexpr std::uint8_t kBoardsFirst = 0x40;
// A foreign board's fixed block: where card k's moved bridge block would
// go (its ASIC block E400h + 800h k, then the next 256 ports).
constexpr std::uint16_t kBoardBase = 0xE500;
constexpr std::uint16_t kBoardVendor = 0x8086, kBoardDevice = 0x1229;

// The fault-card byte.
constexpr std::uint8_t kFaultsOnCard = 0x80;
constexpr std::uint8_t kFixtureOnCard = 0x40;

// The program byte.
constexpr std::uint8_t kRunUtility = 0x80;
constexpr std::uint8_t kNoCardWord = 0x40;
constexpr const char *kCommands[4] = {"dump", "read", "write", "status"};

// A fault row's byte.
constexpr std::uint8_t kFlagOn = 0x01;

template <class List, class Value>
std::span<const Value> list_for(const bench::FaultRow &row, const List &lists, std::span<const Value> otherwise)
{
    for (const auto &l : lists)
        if (l.fault == row.name) return l.values;
    return otherwise;
}

// Row's fault as its byte says (the byte's meaning is in fuzz_input.h).
void set_fault(const bench::FaultRow &row, std::uint8_t b, bench::Faults &faults)
{
    const bench::FaultRow::Member member = row.member(faults);
    switch (row.kind) {
    case bench::FaultRow::Kind::Flag: {
        const bool long_run = std::find(std::begin(kLongRunFaults), std::end(kLongRunFaults), row.name) !=
                              std::end(kLongRunFaults);
        *std::get<bool *>(member) = long_run ? b == kLongRunOn : (b & kFlagOn) != 0;
        break;
    }
    case bench::FaultRow::Kind::Rate:
        if (const auto list = list_for(row, kRateLists, std::span<const double>(kAnyRates)); b != 0 && b < list.size())
            *std::get<std::optional<double> *>(member) = list[b];
        break;
    case bench::FaultRow::Kind::Count:
        if (const auto list = list_for(row, kCountLists, std::span<const unsigned>(kAnyCounts));
            b != 0 && b < list.size())
            *std::get<std::optional<unsigned> *>(member) = list[b];
        break;
    }
}
}  // namespace

std::size_t fault_byte(std::string_view name)
{
    const auto &table = bench::fault_table();
    for (std::size_t i = 0; i < table.size() && i < kFaultRows; ++i)
        if (table[i].name == name) return kFirstFaultByte + i;
    return kHeaderSize;
}

RunSetup setup_from_header(const FuzzInput &in)
{
    RunSetup s;
    const std::uint8_t machine = in.header(kMachineByte);
    s.config.pci_bios = (machine & 0x01) == 0;
    s.key_early = (machine & 0x02) != 0;
    const std::uint8_t key = in.header(kKeyByte);
    s.key_poll = 1 + (key & kKeyPollMask) * (key >= kLateKey ? kLateKeyStep : 1u);

    s.config.cards.clear();
    const unsigned close = in.header(kCardCountByte) & 0x0F;
    const unsigned cards = close != 0 ? std::min(close, kMostCards) : kCardCounts[(machine >> 2) & 0x03];
    for (unsigned i = 0; i < cards; ++i) {
        const std::uint8_t b = in.header(kFirstCardByte + i % 4);
        bench::CardConfig c;
        c.ids = (b & kCardMakerIds) ? bench::CardConfig::Ids::Maker : bench::CardConfig::Ids::Bridge;
        if (b & kCardForeignVendor) c.subvendor = kForeign;
        if (b & kCardForeignId) c.subid = kForeign;
        const auto odd = static_cast<std::uint16_t>((b & kCardOddBridge) ? kOddBlock : 0);
        if (close != 0) {
            const auto stride = static_cast<std::uint16_t>(i * kCloseStride);
            c.bar1 = static_cast<std::uint16_t>(kCloseBridgeBase + stride + odd);
            c.bar2 = static_cast<std::uint16_t>(kCloseAsicBase + stride);
        } else {
            const auto stride = static_cast<std::uint16_t>(i * kCardStride);
            c.bar1 = static_cast<std::uint16_t>(kBridgeBase + stride + odd);
            c.bar2 = static_cast<std::uint16_t>(kAsicBase + stride);
        }
        const unsigned irq = b >> kCardIrqShift;
        c.irq = irq == 0 ? kDefaultIrq : static_cast<std::uint8_t>(irq);
        s.config.cards.push_back(c);
    }

    bench::Faults &faults = s.config.faults;
    const auto &table = bench::fault_table();
    for (std::size_t i = 0; i < table.size() && i < kFaultRows; ++i)
        set_fault(table[i], in.header(kFirstFaultByte + i), faults);

    // The PC around the cards: foreign boards, a bridge, the BIOS's packing.
    const std::uint8_t pc = in.header(kPcByte);
    const bool assign = (pc & kBiosAssigns) != 0;
    for (auto &c : s.config.cards) c.bios_bars = assign;
    const bool behind = (pc & kBoardsBehindBridge) != 0;
    if (behind) s.config.bridge = bench::BridgeConfig{};
    const unsigned boards = pc & kBoardCountMask;
    const std::uint32_t size = kBoardSizes[(pc >> kBoardSizeShift) & 0x03];
    for (unsigned k = 0; k < boards; ++k) {
        bench::DeviceConfig d;
        d.vendor = kBoardVendor;
        d.device = kBoardDevice;
        bench::DeviceConfig::Bar bar;
        bar.size = size;
        if (!assign) bar.base = static_cast<std::uint16_t>(kBoardBase + k * kCardStride);
        d.bars[0] = bar;
        d.slot.bus = behind ? 1 : 0;
        s.config.devices.push_back(d);
    }
    if ((pc & kBoardsFirst) && !behind) {
        // The boards at devices 8 up, the cards after them.
        unsigned device = 8;
        for (auto &d : s.config.devices) d.slot.device = static_cast<std::uint8_t>(device++);
        for (auto &c : s.config.cards) c.slot.device = static_cast<std::uint8_t>(device++);
    }

    // Faults and the fixture on any card.
    const std::uint8_t on = in.header(kFaultCardByte);
    if (cards != 0 && (on & kFaultsOnCard)) {
        bench::Faults card_faults = faults;
        s.config.cards[(on & 0x0F) % cards].faults = card_faults;
        // The card named carries them instead of the one under test.
        const std::size_t named = (on & 0x0F) % cards;
        for (std::size_t i = 0; i < s.config.cards.size(); ++i)
            if (i != named) s.config.cards[i].faults = bench::Faults{};
    }
    if (cards != 0 && (on & kFixtureOnCard)) s.config.cards[((on >> 4) & 0x03) % cards].fixture = true;

    // The EEPROM utility's request.
    const std::uint8_t program = in.header(kProgramByte);
    if (program & kRunUtility) {
        std::string r;
        if (!(program & kNoCardWord)) r = "card=" + std::to_string((program >> 2) & 0x0F) + " ";
        const unsigned command = program & 0x03;
        r += kCommands[command];
        if (command == 1 || command == 2) r += " " + std::to_string(in.header(kWordByte));
        if (command == 2)
            r += " 0x" + [&] {
                char text[8];
                std::snprintf(text, sizeof text, "%04X",
                              static_cast<unsigned>(in.header(kValueByte) | in.header(kValueByte + 1) << 8));
                return std::string(text);
            }();
        s.ee_request = r;
    }

    // The bench's own keyboard is not used: the hostile machine keeps the key.
    s.config.key_after = s.key_poll;
    s.config.key_early = s.key_early;
    return s;
}

}  // namespace fuzz
