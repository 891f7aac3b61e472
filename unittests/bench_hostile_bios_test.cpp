// Discovery against a PCI BIOS that answers badly, on the bench: whatever the
// BIOS says, the search ends, only cards whose blocks lie where the bench's
// cards really are get driven, and no operation of the driver on any slot
// then touches a port the program does not own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "runners/sim_machine.h"
#include "driver/PCI_7E5C.h"

namespace bench {
namespace {

constexpr std::uint8_t kFindDevice = 0x02, kReadWord = 0x09;
constexpr std::uint8_t kBar1 = 0x14, kBar2 = 0x18;

using Filter = std::function<void(const biosregs &in, biosregs &out)>;

// A configuration word read of one register answered with `value` instead.
Filter config_word(std::uint8_t reg, std::uint16_t value)
{
    return [=](const biosregs &in, biosregs &out) {
        if (in.al == kReadWord && in.di == reg) out.cx = value;
    };
}

struct HostileCase {
    const char *name;
    BenchConfig config;
    Filter filter;
    std::vector<U16> lcr_bases;  // of the cards stored, in order
};

BenchConfig with(const std::function<void(BenchConfig &)> &change)
{
    BenchConfig c;
    change(c);
    return c;
}

BenchConfig two_cards(std::optional<unsigned> config_fail_after)
{
    BenchConfig c;
    c.cards.push_back(CardConfig{});
    c.cards[1].bar1 = 0xD001;
    c.cards[1].bar2 = 0xD401;
    c.faults.pci_bios.config_fail_after = config_fail_after;
    return c;
}

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

class HostileBios : public ::testing::TestWithParam<HostileCase> {
protected:
    HostileBios() : bench(GetParam().config), machine(bench)
    {
        for (auto &slot : pci_Info) slot = PCI_Info{};
        if (GetParam().filter) bench.set_pci_bios_filter(GetParam().filter);
    }
    ~HostileBios() override
    {
        for (auto &slot : pci_Info) slot = PCI_Info{};
    }

    // Every operation that reaches a card's ports, on slot n.
    static void drive(U16 n)
    {
        U16 v = 0, a = 0, b = 0;
        _7E5C_DO(n, 0x55);
        _7E5C_DI(n, &v);
        _7E5C_Read_Cnt(n, 3, &v);
        _7E5C_ModeSelect(n, 0x42);
        _7E5C_Software_Reset(n);
        _7E5C_Set_INT_Control(n, 0, 1);
        _7E5C_Set_INT_Control(n, 0, 0);
        _7E5C_CLR_IRQ0(n);
        _7E5C_CLR_IRQ1(n);
        _7E5C_Get_IRQ_Status(n, &a, &b);
        _7E5C_Set_INT_Polarity(n, 1, 1);
        _PLX_Read_Eeprom(n, 0, &v);
    }

    Bench bench;
    SimMachine machine;
};

TEST_P(HostileBios, DiscoveryEndsAndTheDriverTouchesOnlyThePortsOfRealCards)
{
    U16 count = 0xAAAA;
    PCI_INFO info{};
    EXPECT_EQ(_7E5C_Initial(&count, &info), 0);
    ASSERT_EQ(count, GetParam().lcr_bases.size());
    for (U16 i = 0; i < count; ++i) EXPECT_EQ(info.baseAddr[i], GetParam().lcr_bases[i]) << "card " << i;
    for (U16 n = 0; n <= count && n < MAX_CARDS; ++n) drive(n);
    for (const auto &v : bench.port_violations())
        ADD_FAILURE() << std::hex << "port " << v.access.port << (v.access.write ? " out" : " in") << " from "
                      << v.from;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HostileBios,
    ::testing::Values(
        HostileCase{"AGoodBios", {}, nullptr, {0xE000}},
        // Every search found, at places where there is no device.
        HostileCase{"SearchesAnsweredWithGarbage", with([](BenchConfig &c) { c.faults.pci_bios.garbage_search = true; }),
                    nullptr, {}},
        // Every search found, and always the one card: it fills the table.
        HostileCase{"EverySearchAnsweredWithTheSameCard", {},
                    [](const biosregs &in, biosregs &out) {
                        if (in.al != kFindDevice) return;
                        out.eflags &= ~X86_EFLAGS_CF;
                        out.ah = 0;
                        out.bh = 0;
                        out.bl = 0x40;
                    },
                    std::vector<U16>(MAX_CARDS, 0xE000)},
        // "Not found" with the carry clear: a failure all the same.
        HostileCase{"SearchFailsWithCarryClear", {},
                    [](const biosregs &in, biosregs &out) {
                        if (in.al != kFindDevice) return;
                        out.eflags &= ~X86_EFLAGS_CF;
                        out.ah = 0x86;
                        out.bh = 0x00;
                        out.bl = 0x40;
                    },
                    {}},
        HostileCase{"ConfigReadsFailFromTheStart", two_cards(0), nullptr, {}},
        // Five reads for the first card; the second fails at its third.
        HostileCase{"ConfigReadsFailHalfWay", two_cards(7), nullptr, {0xE000}},
        HostileCase{"ConfigReadsFailAtTheLastCardsLastRead", two_cards(9), nullptr, {0xE000}},
        // Junk in the upper half of ECX, which a word read need not set.
        HostileCase{"WordReadsWithJunkAboveTheWord", {},
                    [](const biosregs &in, biosregs &out) {
                        if (in.al == kReadWord) out.ecx = 0xDEAD0000u | out.cx;
                    },
                    {0xE000}},
        // Bases over the PC's own controllers.
        HostileCase{"AsicBlockOverTheInterruptControllers", {}, config_word(kBar2, 0x0021), {}},
        HostileCase{"BridgeBlockOverTheTimer", {}, config_word(kBar1, 0x0041), {}},
        HostileCase{"AsicBarUnassigned", {}, config_word(kBar2, 0x0000), {}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bench
