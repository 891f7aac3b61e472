#include "fuzz/fuzz_input.h"

#include <iterator>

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

// The hazard byte: values a mutation seldom makes (not 0, 1, FFh or a
// small number), since a storm run costs a hundred ordinary ones.
constexpr std::uint8_t kHazardIntStorm = 0xA5;
constexpr std::uint8_t kHazardEndlessSearch = 0x5A;
}  // namespace

RunSetup setup_from_header(const FuzzInput &in)
{
    RunSetup s;
    const std::uint8_t machine = in.header(kMachineByte);
    s.config.pci_bios = (machine & 0x01) == 0;
    s.key_early = (machine & 0x02) != 0;
    const std::uint8_t key = in.header(kKeyByte);
    s.key_poll = 1 + (key & kKeyPollMask) * (key >= kLateKey ? kLateKeyStep : 1u);

    s.config.cards.clear();
    const unsigned cards = kCardCounts[(machine >> 2) & 0x03];
    for (unsigned i = 0; i < cards; ++i) {
        const std::uint8_t b = in.header(kFirstCardByte + i);
        bench::CardConfig c;
        c.ids = (b & kCardMakerIds) ? bench::CardConfig::Ids::Maker : bench::CardConfig::Ids::Bridge;
        if (b & kCardForeignVendor) c.subvendor = kForeign;
        if (b & kCardForeignId) c.subid = kForeign;
        const auto stride = static_cast<std::uint16_t>(i * kCardStride);
        c.bar1 = static_cast<std::uint16_t>(kBridgeBase + stride + ((b & kCardOddBridge) ? kOddBlock : 0));
        c.bar2 = static_cast<std::uint16_t>(kAsicBase + stride);
        const unsigned irq = b >> kCardIrqShift;
        c.irq = irq == 0 ? kDefaultIrq : static_cast<std::uint8_t>(irq);
        s.config.cards.push_back(c);
    }

    bench::Faults &faults = s.config.faults;
    const std::uint8_t f = in.header(kFaultByte);
    faults.di_stuck_high = f & 0x01;
    faults.di_stuck_low = f & 0x02;
    faults.di_swap_0_2 = f & 0x04;
    faults.no_counter_input = f & 0x08;
    faults.no_index = f & 0x10;
    faults.latch_preset = f & 0x20;
    faults.no_reset = f & 0x40;
    faults.no_interrupt = f & 0x80;
    const std::uint8_t g = in.header(kFaultByte2);
    faults.eeprom_absent = g & 0x01;
    faults.eeprom_stuck_busy = g & 0x02;
    faults.eeprom_write_protect = g & 0x04;
    faults.eeprom_absent_low = g & 0x08;
    if (const unsigned n = (g >> 4) & 0x03; n != 0) faults.bios_config_fail_after = kConfigFailAfter[n];

    if (const std::uint8_t r = in.header(kRateByte); r != 0 && r < std::size(kInt1Rates))
        faults.int_rate = kInt1Rates[r];
    if (const std::uint8_t r = in.header(kSharedLineByte); r != 0 && r < std::size(kSharedLineRates))
        faults.shared_line = kSharedLineRates[r];
    const std::uint8_t hazard = in.header(kHazardByte);
    faults.int_storm = hazard == kHazardIntStorm;
    faults.bios_garbage_search = hazard == kHazardEndlessSearch;

    // The bench's own keyboard is not used: the hostile machine keeps the key.
    s.config.key_after = s.key_poll;
    s.config.key_early = s.key_early;
    return s;
}

}  // namespace fuzz
