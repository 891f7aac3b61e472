// Discovery on a small PCI BIOS model: which devices become cards, in what
// order, what each slot and list entry holds, the bridge block move, the
// interrupt-line range, the mode write, the twelve-card limit and the
// devices that are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "PCI/PCI_UTIL.h"
#include "driver/PCI_7E5C.h"
#include "scenarios/report_lines.h"
#include "scripted_machine.h"

namespace unit {
namespace {

// PCI BIOS return codes.
constexpr U8 FUNC_NOT_SUPPORTED = 0x81;
constexpr U8 DEVICE_NOT_FOUND = 0x86;
constexpr U8 BAD_REGISTER_NUMBER = 0x87;

struct FakeDevice {
    U16 device_id = 0, vendor_id = 0;
    U8 bus = 0, devfn = 0;
    std::array<U8, 256> config{};
    std::set<U8> failing_reads;  // registers whose read the BIOS refuses
    bool failing_writes = false;
    bool ignored_writes = false;  // the BIOS says "done" and writes nothing

    U16 word(U8 reg) const { return static_cast<U16>(config[reg] | config[reg + 1] << 8); }
    void set_word(U8 reg, U16 v)
    {
        config[reg] = static_cast<U8>(v);
        config[reg + 1] = static_cast<U8>(v >> 8);
    }
};

enum class Ids { Bridge, Maker, Other };

FakeDevice device(Ids ids, U8 bus, U8 devfn, U16 bar1 = 0x201, U16 bar2 = 0x301, U8 irq = 11,
                  U16 subvendor = 0x9999, U16 subid = 0x7E5C)
{
    FakeDevice d;
    switch (ids) {
    case Ids::Bridge: d.device_id = 0x9050, d.vendor_id = 0x10B5; break;
    case Ids::Maker: d.device_id = 0x7E5C, d.vendor_id = 0x3F6D; break;
    case Ids::Other: d.device_id = 0x1234, d.vendor_id = 0x8086; break;
    }
    d.bus = bus;
    d.devfn = devfn;
    d.set_word(0x00, d.vendor_id);
    d.set_word(0x02, d.device_id);
    d.set_word(0x14, bar1);
    d.set_word(0x18, bar2);
    d.set_word(0x2C, subvendor);
    d.set_word(0x2E, subid);
    d.config[0x3C] = irq;
    return d;
}

std::string text(const char *format, unsigned a = 0, unsigned b = 0, unsigned c = 0,
                 unsigned d = 0)
{
    char s[64];
    std::snprintf(s, sizeof s, format, a, b, c, d);
    return s;
}

// The PCI BIOS of int 1Ah, function group B1h, over a list of devices.  It
// records every call it answers, and the test's port writes, as one list of
// events in the order they happened.
class FakePciBios {
public:
    explicit FakePciBios(ScriptedMachine &m)
    {
        m.soft_int_handler = [this](U8 int_no, const biosregs &in, biosregs &out) {
            answer(int_no, in, out);
        };
        m.write_hook = [this](unsigned width, U16 port, U32 value) {
            events.push_back(text("out%u %04X %04X", width, port, value));
        };
    }

    bool present = true;
    U8 last_bus = 0;  // what the presence check reports
    std::vector<FakeDevice> devices;
    std::vector<std::string> events;
    // A BIOS gone wrong: every search answered as found, at bus FFh, device
    // and function FFh, where there is no device (and without an event each).
    bool answers_every_search = false;
    unsigned finds = 0;
    unsigned last_index = 0;

    FakeDevice *at(U8 bus, U8 devfn)
    {
        for (auto &d : devices)
            if (d.bus == bus && d.devfn == devfn) return &d;
        return nullptr;
    }

private:
    static constexpr unsigned kMaxFinds = 1000;
    static constexpr unsigned kMaxIndexes = 2 * 0x10000;  // both pairs, each to index FFFFh
    unsigned finds_ = 0;

    static void fail(biosregs &out, U8 status)
    {
        out.ah = status;
        out.eflags |= X86_EFLAGS_CF;
    }

    void answer(U8 int_no, const biosregs &in, biosregs &out)
    {
        out.eflags &= ~X86_EFLAGS_CF;
        out.ah = 0;
        if (int_no != PCI_BIOS_INT || in.ah != PCI_FUNCTION_ID) return fail(out, FUNC_NOT_SUPPORTED);
        if (in.al == PCI_BIOS_PRESENT) {
            events.push_back("present");
            if (!present) return fail(out, FUNC_NOT_SUPPORTED);
            out.al = 0x01;
            out.bx = 0x0210;
            out.cl = last_bus;
            out.edx = pci_signature;
            return;
        }
        if (!present) return fail(out, FUNC_NOT_SUPPORTED);
        if (in.al == FIND_PCI_DEVICE && answers_every_search) {
            ++finds;
            last_index = in.si;
            if (finds > kMaxIndexes + 1) {
                if (finds == kMaxIndexes + 2) ADD_FAILURE() << "the search goes on past index FFFFh";
                return fail(out, DEVICE_NOT_FOUND);
            }
            out.bh = 0xFF;
            out.bl = 0xFF;
            return;
        }
        if (in.al == FIND_PCI_DEVICE) {
            // A search that never ends fails the test instead of hanging it.
            if (++finds_ > kMaxFinds) {
                if (finds_ == kMaxFinds + 1) ADD_FAILURE() << "the search does not end";
                return fail(out, DEVICE_NOT_FOUND);
            }
            events.push_back(text("find %04X:%04X #%u", in.cx, in.dx, in.si));
            unsigned seen = 0;
            for (const auto &d : devices) {
                if (d.device_id != in.cx || d.vendor_id != in.dx) continue;
                if (seen++ == in.si) {
                    out.bh = d.bus;
                    out.bl = d.devfn;
                    return;
                }
            }
            return fail(out, DEVICE_NOT_FOUND);
        }
        FakeDevice *d = at(in.bh, in.bl);
        const U8 reg = static_cast<U8>(in.di);
        switch (in.al) {
        case READ_CONFIG_BYTE:
        case READ_CONFIG_WORD:
            events.push_back(text("read %02X:%02X %02X", in.bh, in.bl, reg));
            if (d != nullptr && d->failing_reads.count(reg)) return fail(out, BAD_REGISTER_NUMBER);
            // Junk above the value, as a BIOS may leave it.  Nobody there
            // answers all ones, as the configuration mechanism does.
            if (d == nullptr) out.ecx = 0xDEAD0000u | (in.al == READ_CONFIG_BYTE ? 0xBEFFu : 0xFFFFu);
            else out.ecx = 0xDEAD0000u | (in.al == READ_CONFIG_BYTE ? 0xBE00u | d->config[reg]
                                                                     : d->word(reg));
            return;
        case WRITE_CONFIG_WORD:
            events.push_back(text("write %02X:%02X %02X %04X", in.bh, in.bl, reg, in.cx));
            if (d == nullptr || d->failing_writes) return fail(out, BAD_REGISTER_NUMBER);
            // An I/O BAR's space bit is wired to 1: it reads back set.
            if (!d->ignored_writes)
                d->set_word(reg, static_cast<U16>(in.cx | (reg >= 0x10 && reg <= 0x24 ? d->word(reg) & 1 : 0)));
            return;
        default:
            return fail(out, FUNC_NOT_SUPPORTED);
        }
    }
};

class Discovery : public testing::Test {
protected:
    void SetUp() override
    {
        for (auto &slot : pci_Info) slot = PCI_Info{};
        for (auto &v : list.info.baseAddr) v = 0xAAAA;
        for (auto &v : list.info.irqNo) v = 0xAAAA;
    }
    void TearDown() override
    {
        for (auto &slot : pci_Info) slot = PCI_Info{};
    }

    U16 discover() { return _7E5C_Initial(&count, &list.info); }

    bool examined(U8 bus, U8 devfn) const
    {
        const std::string prefix = text("read %02X:%02X", bus, devfn);
        for (const auto &e : bios.events)
            if (e.rfind(prefix, 0) == 0) return true;
        return false;
    }

    ScriptedMachine m;
    FakePciBios bios{m};
    U16 count = 0x5555;
    struct {
        PCI_INFO info;
        U16 guard[4] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
    } list;
};

bool same_slot(const PCI_Info &a, const PCI_Info &b)
{
    return a.initFlag == b.initFlag && a.busNo == b.busNo && a.devFunc == b.devFunc &&
           a.lcrBase == b.lcrBase && a.baseAddr == b.baseAddr && a.irqNo == b.irqNo;
}

std::string slot_text(const PCI_Info &s)
{
    return text("{%04X bus %02X devfn %02X ", s.initFlag, s.busNo, s.devFunc) +
           text("lcr %04X base %04X irq %u}", s.lcrBase, s.baseAddr, s.irqNo);
}

// --- no BIOS, no device -----------------------------------------------------

TEST_F(Discovery, WithoutAPciBiosTheResultIs32AndNothingElseIsTouched)
{
    bios.present = false;
    bios.devices.push_back(device(Ids::Bridge, 0, 0x08));
    pci_Info[0] = PCI_Info{CARD_MARKER, 9, 9, 0x1000, 0x2000, 5};
    EXPECT_EQ(discover(), 32);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(same_slot(pci_Info[0], PCI_Info{CARD_MARKER, 9, 9, 0x1000, 0x2000, 5}));
    EXPECT_EQ(list.info.baseAddr[0], 0xAAAA);
    EXPECT_EQ(bios.events, std::vector<std::string>{"present"});
    EXPECT_TRUE(m.log.empty()) << describe(m.log);
}

TEST_F(Discovery, ABiosWithoutADeviceGivesZeroCardsAfterTryingBothPairsAtIndexZero)
{
    bios.devices.push_back(device(Ids::Other, 0, 0x08));
    EXPECT_EQ(discover(), 0);
    EXPECT_EQ(count, 0);
    const std::vector<std::string> want = {"present", "find 9050:10B5 #0", "find 7E5C:3F6D #0"};
    EXPECT_EQ(bios.events, want);
    for (const auto &slot : pci_Info) EXPECT_EQ(slot.initFlag, 0);
    EXPECT_EQ(list.info.baseAddr[0], 0xAAAA);
    EXPECT_EQ(list.info.irqNo[0], 0xAAAA);
}

// --- one card, all of it ----------------------------------------------------

TEST_F(Discovery, OneCardIsReadStoredListedAndPutInMode44)
{
    bios.devices.push_back(device(Ids::Bridge, 0x01, 0x48, 0x201, 0x301, 11));
    EXPECT_EQ(discover(), 0);
    EXPECT_EQ(count, 1);
    const std::vector<std::string> want = {
        "present",           "find 9050:10B5 #0", "read 01:48 2C",     "read 01:48 2E",
        "read 01:48 18",     "read 01:48 3C",     "read 01:48 14",     "out16 0312 0044",
        "find 9050:10B5 #1", "find 7E5C:3F6D #0",
    };
    EXPECT_EQ(bios.events, want);
    EXPECT_TRUE(same_slot(pci_Info[0], PCI_Info{CARD_MARKER, 0x01, 0x48, 0x200, 0x300, 11}))
        << slot_text(pci_Info[0]);
    EXPECT_EQ(list.info.baseAddr[0], 0x200);  // the bridge base, not the ASIC base
    EXPECT_EQ(list.info.irqNo[0], 11);
    EXPECT_EQ(list.info.baseAddr[1], 0xAAAA);
    EXPECT_EQ(pci_Info[1].initFlag, 0);
}

TEST_F(Discovery, TheBlockMoveAndListEntriesComeBeforeTheModeWrite)
{
    bios.devices.push_back(device(Ids::Maker, 0x00, 0x10, 0x281, 0x301, 5));
    std::vector<std::string> at_mode_write;
    m.write_hook = [&](unsigned, U16 port, U32 value) {
        bios.events.push_back(text("out %04X %04X", port, value));
        at_mode_write.push_back(text("list %04X %u", list.info.baseAddr[0], list.info.irqNo[0]));
    };
    discover();
    ASSERT_GE(bios.events.size(), 4u);
    const std::vector<std::string> tail(bios.events.end() - 4, bios.events.end());
    const std::vector<std::string> want = {"write 00:10 14 0400", "read 00:10 14",
                                           "out 0312 0044", "find 7E5C:3F6D #1"};
    EXPECT_EQ(tail, want);
    EXPECT_EQ(at_mode_write, std::vector<std::string>{"list 0400 5"});
}

// --- which devices become cards ---------------------------------------------

struct SearchCase {
    const char *name;
    std::vector<FakeDevice> devices;
    std::vector<U8> stored;      // devfn of cards 0, 1, ...
    std::vector<U8> unexamined;  // devfn of bus-0 devices never read
};

TEST_F(Discovery, EachPairIsSearchedWithItsOwnIndexTheBridgesFirst)
{
    const SearchCase cases[] = {
        {"a card under the maker's ids alone", {device(Ids::Maker, 0, 0x08)}, {0x08}, {}},
        {"two bridge-id cards, in index order",
         {device(Ids::Bridge, 0, 0x20), device(Ids::Bridge, 0, 0x08)}, {0x20, 0x08}, {}},
        {"two maker-id cards, in index order",
         {device(Ids::Maker, 1, 0x08), device(Ids::Maker, 0, 0x30)}, {0x08, 0x30}, {}},
        {"a maker-id card comes after a bridge-id card at the same index",
         {device(Ids::Maker, 0, 0x08, 0xE001, 0xE401), device(Ids::Bridge, 0, 0x10)}, {0x10, 0x08},
         {}},
        {"the maker's pair starts again at index 0",
         {device(Ids::Bridge, 0, 0x10), device(Ids::Maker, 0, 0x18, 0xE001, 0xE401),
          device(Ids::Maker, 0, 0x20, 0xD001, 0xD401)},
         {0x10, 0x18, 0x20}, {}},
        {"a foreign board at bridge-pair index 0 hides no maker-id card at index 0",
         {device(Ids::Bridge, 0, 0x08, 0x201, 0x301, 11, 0x10B5, 0x7E5C),
          device(Ids::Maker, 0, 0x10)},
         {0x10}, {}},
        {"bridge-id cards after a maker-id card in bus order still come first",
         {device(Ids::Maker, 0, 0x08, 0xE001, 0xE401), device(Ids::Bridge, 0, 0x10),
          device(Ids::Bridge, 0, 0x18, 0xD001, 0xD401)},
         {0x10, 0x18, 0x08}, {}},
        {"a foreign subsystem vendor uses up index 0",
         {device(Ids::Bridge, 0, 0x08, 0x201, 0x301, 11, 0x10B5, 0x7E5C),
          device(Ids::Bridge, 0, 0x10)},
         {0x10}, {}},
        {"a foreign subsystem id uses up index 0",
         {device(Ids::Bridge, 0, 0x08, 0x201, 0x301, 11, 0x9999, 0x9050),
          device(Ids::Bridge, 0, 0x10)},
         {0x10}, {}},
        {"an unrelated device is not searched for",
         {device(Ids::Other, 0, 0x00), device(Ids::Bridge, 0, 0x10)}, {0x10}, {0x00}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        bios.events.clear();
        bios.devices = c.devices;
        EXPECT_EQ(discover(), 0);
        EXPECT_EQ(count, c.stored.size());
        for (size_t i = 0; i < c.stored.size(); ++i) {
            EXPECT_EQ(pci_Info[i].initFlag, CARD_MARKER) << "card " << i;
            EXPECT_EQ(pci_Info[i].devFunc, c.stored[i]) << "card " << i;
        }
        EXPECT_EQ(pci_Info[c.stored.size()].initFlag, 0);
        EXPECT_EQ(pci_Info[c.stored.size()].devFunc, 0) << "nothing of a skipped device is kept";
        EXPECT_EQ(list.info.baseAddr[c.stored.size()], 0xAAAA);
        for (U8 devfn : c.unexamined) EXPECT_FALSE(examined(0, devfn)) << "devfn " << int(devfn);
        // One mode write for each stored card, at its own block, and no
        // other port access.
        std::vector<Access> want;
        for (size_t i = 0; i < c.stored.size(); ++i)
            want.push_back(out16(static_cast<U16>(pci_Info[i].baseAddr | 0x12), 0x44));
        EXPECT_EQ(m.log, want) << describe(m.log);
        m.clear_log();
    }
}

// --- bases and interrupt line -----------------------------------------------

TEST_F(Discovery, BasesDropTheLowBitsAndBit7MovesTheBridgeBlock)
{
    struct Case {
        U16 bar2, bar1;
        bool rewrite_fails;
        U16 base, lcr;
        bool rewritten;
    };
    const Case cases[] = {
        {0x0301, 0x0201, false, 0x0300, 0x0200, false},
        {0x0303, 0x0203, false, 0x0300, 0x0200, false},
        {0x0301, 0x0281, false, 0x0300, 0x0400, true},
        {0x0381, 0x0281, false, 0x0380, 0x0400, true},
        {0xE401, 0xE001, false, 0xE400, 0xE000, false},
        {0xE401, 0xE081, false, 0xE400, 0xE500, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "bar2 " << c.bar2 << " bar1 " << c.bar1
                                        << (c.rewrite_fails ? " (rewrite fails)" : ""));
        SetUp();
        bios.events.clear();
        m.clear_log();
        bios.devices = {device(Ids::Bridge, 0, 0x08, c.bar1, c.bar2)};
        bios.devices[0].failing_writes = c.rewrite_fails;
        discover();
        EXPECT_EQ(count, 1);
        EXPECT_EQ(pci_Info[0].initFlag, CARD_MARKER);
        EXPECT_EQ(pci_Info[0].baseAddr, c.base);
        EXPECT_EQ(pci_Info[0].lcrBase, c.lcr);
        EXPECT_EQ(list.info.baseAddr[0], c.lcr);
        const std::string rewrite = text("write 00:08 14 %04X", c.lcr);
        EXPECT_EQ(std::count(bios.events.begin(), bios.events.end(), rewrite), c.rewritten ? 1 : 0);
        EXPECT_EQ(m.log, std::vector<Access>{out16(c.base | 0x12, 0x44)}) << describe(m.log);
    }
}

TEST_F(Discovery, ABridgeBlockThatWouldWrapToPortZeroIsNotMovedThereAndTheCardIsSkipped)
{
    bios.devices = {device(Ids::Bridge, 0, 0x08, 0xFF81, 0xFF01),
                    device(Ids::Bridge, 0, 0x09, 0xE001, 0xE401)};
    discover();
    EXPECT_EQ(count, 1);
    EXPECT_EQ(pci_Info[0].lcrBase, 0xE000);
    EXPECT_EQ(pci_Info[1].initFlag, 0);
    EXPECT_EQ(std::count_if(bios.events.begin(), bios.events.end(),
                            [](const std::string &e) { return e.rfind("write", 0) == 0; }),
              0);
    EXPECT_EQ(m.log, std::vector<Access>{out16(0xE412, 0x44)}) << describe(m.log);
}

TEST_F(Discovery, ACardWithABlockAmongThePcsOwnPortsIsSkippedAndNothingIsWrittenToIt)
{
    // Base address registers as a PCI BIOS may hand them over: unassigned
    // (0), or garbage pointing at the PC's interrupt controllers and timer.
    struct Case {
        U16 bar2, bar1;
        bool stored;
        U16 lcr;  // when stored
    };
    const Case cases[] = {
        {0x0021, 0x0201, false, 0},      // ASIC block over the master 8259A
        {0x0001, 0x0201, false, 0},      // ASIC BAR unassigned
        {0x0000, 0x0000, false, 0},      // neither assigned
        {0x00FD, 0x0201, false, 0},      // ASIC block ending at port FFh
        {0x0301, 0x0041, false, 0},      // bridge block over the timer, staying there
        {0x0301, 0x0001, false, 0},      // bridge BAR unassigned
        {0x0101, 0x0201, true, 0x0200},  // 100h is the first port a card may have
        {0x0301, 0x0101, true, 0x0100},
        {0x0301, 0x00C1, true, 0x0400},  // among the PC's ports, but moved away
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "bar2 " << c.bar2 << " bar1 " << c.bar1);
        SetUp();
        bios.events.clear();
        m.clear_log();
        bios.devices = {device(Ids::Bridge, 0, 0x08, c.bar1, c.bar2, 5),
                        device(Ids::Bridge, 0, 0x10, 0xE001, 0xE401, 11)};
        EXPECT_EQ(discover(), 0);
        if (c.stored) {
            EXPECT_EQ(count, 2);
            EXPECT_EQ(pci_Info[0].lcrBase, c.lcr);
            EXPECT_EQ(pci_Info[1].devFunc, 0x10);
            continue;
        }
        EXPECT_EQ(count, 1) << "the good card after it is still found";
        EXPECT_TRUE(same_slot(pci_Info[0], PCI_Info{CARD_MARKER, 0, 0x10, 0xE000, 0xE400, 11}))
            << slot_text(pci_Info[0]);
        EXPECT_TRUE(same_slot(pci_Info[1], PCI_Info{})) << slot_text(pci_Info[1]);
        for (const auto &e : bios.events) EXPECT_EQ(e.rfind("write", 0), std::string::npos) << e;
        EXPECT_EQ(m.log, std::vector<Access>{out16(0xE412, 0x44)}) << describe(m.log);
    }
}

TEST_F(Discovery, ABiosThatAnswersEverySearchEndsTheSearchAfterIndexFFFF)
{
    bios.answers_every_search = true;
    EXPECT_EQ(discover(), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(bios.finds, 0x20000u) << "each index once for each pair, which always answers";
    EXPECT_EQ(bios.last_index, 0xFFFFu);
    EXPECT_TRUE(m.log.empty()) << describe(m.log);
}

TEST_F(Discovery, AnInterruptLineOutsideTwoToFifteenIsStoredAsZero)
{
    struct Case {
        U8 line;
        U16 irq;
    };
    const Case cases[] = {{0, 0}, {1, 0}, {2, 2}, {11, 11}, {15, 15}, {16, 0}, {0xFF, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.line));
        SetUp();
        bios.devices = {device(Ids::Bridge, 0, 0x08, 0x201, 0x301, c.line)};
        discover();
        EXPECT_EQ(count, 1);
        EXPECT_EQ(pci_Info[0].irqNo, c.irq);
        EXPECT_EQ(list.info.irqNo[0], c.irq);
    }
}

// --- devices that are skipped, and the limit --------------------------------

TEST_F(Discovery, ACardWhoseConfigurationReadFailsIsSkippedAndUsesUpItsIndex)
{
    for (U8 failing : {U8(0x2C), U8(0x2E), U8(0x18), U8(0x14), U8(0x3C)}) {
        SCOPED_TRACE(testing::Message() << "read of " << std::hex << int(failing) << " fails");
        SetUp();
        bios.events.clear();
        m.clear_log();
        // Failing cards, which would move their bridge block, before and
        // after the good one at index 1.
        bios.devices = {device(Ids::Bridge, 0, 0x08, 0x0281, 0x0501, 7),
                        device(Ids::Bridge, 0, 0x10, 0x0201, 0x0301, 11),
                        device(Ids::Bridge, 2, 0x18, 0x0281, 0x0701, 7)};
        bios.devices[0].failing_reads = {failing};
        bios.devices[2].failing_reads = {failing};
        EXPECT_EQ(discover(), 0);
        EXPECT_EQ(count, 1);
        EXPECT_TRUE(same_slot(pci_Info[0], PCI_Info{CARD_MARKER, 0, 0x10, 0x200, 0x300, 11}))
            << slot_text(pci_Info[0]);
        EXPECT_TRUE(same_slot(pci_Info[1], PCI_Info{})) << slot_text(pci_Info[1]);
        EXPECT_EQ(list.info.baseAddr[0], 0x200);
        EXPECT_EQ(list.info.baseAddr[1], 0xAAAA);
        EXPECT_EQ(list.info.irqNo[1], 0xAAAA);
        for (const auto &e : bios.events) EXPECT_EQ(e.rfind("write", 0), std::string::npos) << e;
        EXPECT_EQ(m.log, std::vector<Access>{out16(0x312, 0x44)}) << describe(m.log);
    }
}

TEST_F(Discovery, AtMostTwelveCardsAreStoredAndTheSearchEndsAtTheThirteenth)
{
    for (unsigned i = 0; i < 13; ++i) {
        const U16 block = static_cast<U16>(0x1000 + 0x200 * i);
        bios.devices.push_back(device(Ids::Bridge, 0, static_cast<U8>(8 * i),
                                      static_cast<U16>(block | 0x101), static_cast<U16>(block | 1),
                                      static_cast<U8>(3 + i)));
    }
    EXPECT_EQ(discover(), 0);
    EXPECT_EQ(count, 12);
    for (unsigned i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        const U16 block = static_cast<U16>(0x1000 + 0x200 * i);
        EXPECT_TRUE(same_slot(pci_Info[i],
                              PCI_Info{CARD_MARKER, 0, static_cast<U16>(8 * i),
                                       static_cast<U16>(block | 0x100), block,
                                       static_cast<U16>(3 + i)}))
            << slot_text(pci_Info[i]);
        EXPECT_EQ(list.info.baseAddr[i], block | 0x100);
        EXPECT_EQ(list.info.irqNo[i], 3 + i);
    }
    for (U16 g : list.guard) EXPECT_EQ(g, 0xAAAA);
    // The thirteenth is known as a card by its subsystem ids, and no more.
    const std::string prefix = text("read 00:%02X", bios.devices[12].devfn);
    std::vector<std::string> reads;
    for (const auto &e : bios.events)
        if (e.rfind(prefix, 0) == 0) reads.push_back(e);
    EXPECT_EQ(reads, (std::vector<std::string>{prefix + " 2C", prefix + " 2E"}));
    EXPECT_EQ(bios.events.back(), prefix + " 2E") << "the search ends there";
    // One mode write to each stored card's own block.
    std::vector<Access> want;
    for (unsigned i = 0; i < 12; ++i) want.push_back(out16(static_cast<U16>(0x1012 + 0x200 * i), 0x44));
    EXPECT_EQ(m.log, want) << describe(m.log);
}

TEST_F(Discovery, ASecondCallRefillsFromSlotZeroAndLeavesLaterSlotsAsTheyWere)
{
    bios.devices = {device(Ids::Bridge, 0, 0x08, 0x201, 0x301, 10),
                    device(Ids::Bridge, 0, 0x10, 0x601, 0x501, 11)};
    discover();
    ASSERT_EQ(count, 2);
    bios.devices = {device(Ids::Maker, 0, 0x18, 0x701, 0x801, 12)};
    EXPECT_EQ(discover(), 0);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(same_slot(pci_Info[0], PCI_Info{CARD_MARKER, 0, 0x18, 0x700, 0x800, 12}));
    EXPECT_TRUE(same_slot(pci_Info[1], PCI_Info{CARD_MARKER, 0, 0x10, 0x600, 0x500, 11}));
    EXPECT_EQ(list.info.baseAddr[1], 0x600);
}

// --- where the bridge block may move -----------------------------------------

// A device of somebody else's with one base address register set.
FakeDevice foreign(U8 bus, U8 devfn, U8 reg, U16 value)
{
    FakeDevice d = device(Ids::Other, bus, devfn, 0, 0, 0, 0, 0);
    d.set_word(reg, value);
    return d;
}

// A PCI-to-PCI bridge with an I/O window from base to limit (4K-aligned; an
// upper word makes it a 32-bit window) forwarding to buses secondary to
// subordinate.
FakeDevice pci_bridge(U8 bus, U8 devfn, U32 base, U32 limit, U8 secondary, U8 subordinate)
{
    FakeDevice d = device(Ids::Other, bus, devfn, 0, 0, 0, 0, 0);
    d.config[0x0E] = 0x01;
    const bool wide = (base >> 16) != 0 || (limit >> 16) != 0;
    d.config[0x1C] = static_cast<U8>(((base >> 8) & 0xF0) | (wide ? 1 : 0));
    d.config[0x1D] = static_cast<U8>(((limit >> 8) & 0xF0) | (wide ? 1 : 0));
    d.config[0x19] = secondary;
    d.config[0x1A] = subordinate;
    if (wide) {
        d.set_word(0x30, static_cast<U16>(base >> 16));
        d.set_word(0x32, static_cast<U16>(limit >> 16));
    }
    return d;
}

std::string refusal_text(const PCI_Refusal &r)
{
    return text("{reason %u card %02X:%02X base %04X ", r.reason, r.busNo, r.devFunc, r.base) +
           text("holder %02X:%02X}", r.holderBus, r.holderDevFunc);
}

std::vector<std::string> kept_refusals()
{
    const PCI_Refusal *list = nullptr;
    const U16 n = _7E5C_Refusals(&list);
    std::vector<std::string> r;
    for (U16 i = 0; i < n; ++i) r.push_back(refusal_text(list[i]));
    return r;
}

PCI_Refusal why(U16 reason, U8 bus, U8 devfn, U16 base, U8 holder_bus = 0, U8 holder_devfn = 0)
{
    return PCI_Refusal{reason, bus, devfn, base, holder_bus, holder_devfn};
}

TEST_F(Discovery, TheBridgeBlockMovesOnlyWhereNobodyElseDecodesAndOnlyWhenTheRewriteHolds)
{
    // The card under test is the last device in each case, 00:0A.0 unless
    // said otherwise, with its ASIC at C100 and its bridge block to move to
    // C200.
    const FakeDevice card = device(Ids::Bridge, 0, 0x50, 0xE081, 0xC101, 11);
    auto on_bus = [&](U8 bus) {
        FakeDevice d = card;
        d.bus = bus;
        return d;
    };
    FakeDevice multi = foreign(0, 0x60, 0x10, 0xD001);
    multi.config[0x0E] = 0x80;  // function 0 of a multi-function device
    FakeDevice single = foreign(0, 0x60, 0x10, 0xD001);
    FakeDevice wide_mem = foreign(0, 0x60, 0x10, 0x000C);  // 64-bit prefetchable memory BAR
    wide_mem.set_word(0x14, 0xC201);  // its upper half, which only looks like an I/O BAR
    FakeDevice strange = foreign(0, 0x60, 0x10, 0xD001);
    strange.config[0x0E] = 0x03;
    FakeDevice cardbus = foreign(0, 0x60, 0x10, 0x0000);
    cardbus.config[0x0E] = 0x02;
    cardbus.set_word(0x2C, 0xC240);
    cardbus.set_word(0x30, 0xC27C);
    FakeDevice failing = foreign(0, 0x60, 0x20, 0xD001);
    failing.failing_reads = {0x20};
    FakeDevice refusing = card;
    refusing.failing_writes = true;
    FakeDevice ignoring = card;
    ignoring.ignored_writes = true;

    struct Case {
        const char *name;
        std::vector<FakeDevice> devices;
        U8 last_bus;
        std::optional<PCI_Refusal> refused;  // none: the card is moved to C200
        bool written;                        // the rewrite was tried
    };
    const Case cases[] = {
        {"nobody near", {card}, 0, std::nullopt, true},
        {"a foreign I/O BAR at C280 (BAR4)", {foreign(0, 0x60, 0x20, 0xC281), card}, 0,
         why(PCI_REFUSED_TARGET_HELD, 0, 0x50, 0xC200, 0, 0x60), false},
        {"a foreign I/O BAR at C200 in BAR0", {foreign(0, 0x60, 0x10, 0xC201), card}, 0,
         why(PCI_REFUSED_TARGET_HELD, 0, 0x50, 0xC200, 0, 0x60), false},
        {"a foreign I/O BAR at C2FC, the block's last ports", {foreign(0, 0x60, 0x24, 0xC2FD), card},
         0, why(PCI_REFUSED_TARGET_HELD, 0, 0x50, 0xC200, 0, 0x60), false},
        {"a foreign I/O BAR at C300, just after", {foreign(0, 0x60, 0x24, 0xC301), card}, 0,
         std::nullopt, true},
        {"a foreign I/O BAR at C1FC, just before", {foreign(0, 0x60, 0x10, 0xC1FD), card}, 0,
         std::nullopt, true},
        {"a memory BAR at C200 is no I/O block", {foreign(0, 0x60, 0x10, 0xC200), card}, 0,
         std::nullopt, true},
        {"the upper half of a 64-bit memory BAR is not read as a BAR", {wide_mem, card}, 0,
         std::nullopt, true},
        {"packed by the BIOS: card 0's bridge block sits at C200",
         {device(Ids::Bridge, 0, 0x48, 0xC201, 0xC001), card}, 0,
         why(PCI_REFUSED_TARGET_HELD, 0, 0x50, 0xC200, 0, 0x48), false},
        {"a device on the last bus holds it", {foreign(2, 0x08, 0x10, 0xC201), card}, 2,
         why(PCI_REFUSED_TARGET_HELD, 0, 0x50, 0xC200, 2, 0x08), false},
        {"a bus past the last one is not looked at", {foreign(3, 0x08, 0x10, 0xC201), card}, 2,
         std::nullopt, true},
        {"function 3 of a multi-function device holds it",
         {multi, foreign(0, 0x63, 0x10, 0xC201), card}, 0,
         why(PCI_REFUSED_TARGET_HELD, 0, 0x50, 0xC200, 0, 0x63), false},
        {"functions 1-7 of a single-function device are not looked at",
         {single, foreign(0, 0x63, 0x10, 0xC201), card}, 0, std::nullopt, true},
        {"inside a PCI-to-PCI bridge's window", {pci_bridge(0, 0xF0, 0xC000, 0xCFFF, 1, 1), card}, 1,
         why(PCI_REFUSED_TARGET_HELD, 0, 0x50, 0xC200, 0, 0xF0), false},
        {"outside a PCI-to-PCI bridge's window", {pci_bridge(0, 0xF0, 0xD000, 0xDFFF, 1, 1), card},
         1, std::nullopt, true},
        {"a 32-bit window above 64K", {pci_bridge(0, 0xF0, 0x1C000, 0x1CFFF, 1, 1), card}, 1,
         std::nullopt, true},
        {"a closed window (base above limit)", {pci_bridge(0, 0xF0, 0xF000, 0x0000, 1, 1), card}, 1,
         std::nullopt, true},
        {"behind the bridge, inside its window",
         {pci_bridge(0, 0xF0, 0xC000, 0xCFFF, 1, 1), on_bus(1)}, 1, std::nullopt, true},
        {"behind the bridge, outside its window: the block would be cut off",
         {pci_bridge(0, 0xF0, 0xD000, 0xDFFF, 1, 1), on_bus(1)}, 1,
         why(PCI_REFUSED_OUTSIDE_WINDOW, 1, 0x50, 0xC200, 0, 0xF0), false},
        {"a CardBus bridge's I/O window", {cardbus, card}, 0,
         why(PCI_REFUSED_TARGET_HELD, 0, 0x50, 0xC200, 0, 0x60), false},
        {"a header that cannot be checked", {strange, card}, 0,
         why(PCI_REFUSED_UNKNOWN_HEADER, 0, 0x50, 0xC200, 0, 0x60), false},
        {"a configuration read of the scan fails", {failing, card}, 0,
         why(PCI_REFUSED_CONFIG_READ, 0, 0x50, 0xC200, 0, 0x60), false},
        {"the BIOS refuses the rewrite", {refusing}, 0,
         why(PCI_REFUSED_REWRITE_FAILED, 0, 0x50, 0xC200), true},
        {"the BIOS says done and does not write", {ignoring}, 0,
         why(PCI_REFUSED_REWRITE_FAILED, 0, 0x50, 0xC200), true},
        {"past FFFFh", {device(Ids::Bridge, 0, 0x50, 0xE081, 0xFF01)}, 0,
         why(PCI_REFUSED_PAST_FFFF, 0, 0x50, 0xFF00), false},
        {"an ASIC block below 100h", {device(Ids::Bridge, 0, 0x50, 0xE081, 0x0021)}, 0,
         why(PCI_REFUSED_LOW_PORTS, 0, 0x50, 0x0020), false},
        {"a bridge block staying below 100h", {device(Ids::Bridge, 0, 0x50, 0x0041, 0xC101)}, 0,
         why(PCI_REFUSED_LOW_PORTS, 0, 0x50, 0x0040), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        bios.events.clear();
        m.clear_log();
        bios.devices = c.devices;
        bios.last_bus = c.last_bus;
        const FakeDevice &tested = c.devices.back();
        const U16 before = tested.word(0x14);
        EXPECT_EQ(discover(), 0);

        // Every other card of the case is stored and put in mode 44h.
        std::vector<Access> mode_writes;
        for (U16 i = 0; i < count; ++i)
            mode_writes.push_back(out16(static_cast<U16>(pci_Info[i].baseAddr | 0x12), 0x44));
        EXPECT_EQ(m.log, mode_writes) << describe(m.log);

        const U16 cards_before = static_cast<U16>(
            std::count_if(c.devices.begin(), c.devices.end() - 1,
                          [](const FakeDevice &d) { return d.vendor_id == 0x10B5; }));
        const std::string write = text("write %02X:%02X 14 C200", tested.bus, tested.devfn);
        EXPECT_EQ(std::count(bios.events.begin(), bios.events.end(), write), c.written ? 1 : 0);
        if (!c.refused) {
            ASSERT_EQ(count, cards_before + 1);
            EXPECT_EQ(pci_Info[count - 1].lcrBase, 0xC200);
            EXPECT_EQ(pci_Info[count - 1].baseAddr, 0xC100);
            EXPECT_EQ(list.info.baseAddr[count - 1], 0xC200);
            EXPECT_TRUE(kept_refusals().empty()) << kept_refusals()[0];
            continue;
        }
        EXPECT_EQ(count, cards_before) << "the card is skipped";
        EXPECT_EQ(pci_Info[count].initFlag, 0);
        EXPECT_EQ(kept_refusals(), std::vector<std::string>{refusal_text(*c.refused)});
        if (!c.written) {
            EXPECT_EQ(bios.at(tested.bus, tested.devfn)->word(0x14), before);
        }
    }
}

TEST_F(Discovery, ACardMovedEarlierInTheSameDiscoveryCountsAtItsNewPlace)
{
    // Card 0 (ASIC C000) moves from E280 to C100.  Card 1's ASIC BAR reads
    // C081, so its block would move to C100 as well: card 0 holds it now,
    // though it did not when the discovery began.
    bios.devices = {device(Ids::Bridge, 0, 0x48, 0xE281, 0xC001),
                    device(Ids::Bridge, 0, 0x50, 0xE181, 0xC081)};
    discover();
    EXPECT_EQ(count, 1);
    EXPECT_EQ(pci_Info[0].lcrBase, 0xC100);
    EXPECT_EQ(bios.at(0, 0x50)->word(0x14), 0xE181);
    EXPECT_EQ(kept_refusals(), std::vector<std::string>{refusal_text(
                                   why(PCI_REFUSED_TARGET_HELD, 0, 0x50, 0xC100, 0, 0x48))});
    EXPECT_EQ(m.log, std::vector<Access>{out16(0xC012, 0x44)}) << describe(m.log);
}

TEST_F(Discovery, TheScanReadsOnlyTheRegistersThatTellWhereADeviceDecodes)
{
    // Bus 0: a card to move, a single-function device, a multi-function
    // device with a second function, a bridge with a 16-bit window to bus 1
    // and one with a 32-bit window to bus 2; bus 1 has a device.
    FakeDevice multi = foreign(0, 0x20, 0x10, 0xD001);
    multi.config[0x0E] = 0x80;
    bios.devices = {device(Ids::Bridge, 0, 0x08, 0xE081, 0xC101),
                    foreign(0, 0x10, 0x10, 0xD101),
                    multi,
                    foreign(0, 0x22, 0x10, 0xD201),
                    pci_bridge(0, 0x30, 0xA000, 0xAFFF, 1, 1),
                    pci_bridge(0, 0x38, 0x1A000, 0x1AFFF, 2, 2),
                    foreign(1, 0x00, 0x10, 0xA001)};
    bios.last_bus = 2;
    discover();
    ASSERT_EQ(count, 1);
    EXPECT_EQ(pci_Info[0].lcrBase, 0xC200);

    // The reads between the card's own reads and its rewrite.
    auto first = std::find(bios.events.begin(), bios.events.end(), "read 00:08 14");
    auto last = std::find(bios.events.begin(), bios.events.end(), "write 00:08 14 C200");
    ASSERT_NE(first, bios.events.end());
    ASSERT_NE(last, bios.events.end());
    std::map<std::string, std::vector<std::string>> reads;  // device -> registers, in order
    for (auto e = first + 1; e != last; ++e) {
        ASSERT_EQ(e->rfind("read ", 0), 0u) << *e;
        reads[e->substr(5, 5)].push_back(e->substr(11));
    }
    const std::vector<std::string> type0 = {"00", "0E", "10", "14", "18", "1C", "20", "24"};
    const std::vector<std::string> own = {"00", "0E", "10", "18", "1C", "20", "24"};  // not its BAR1
    const std::vector<std::string> bridge16 = {"00", "0E", "10", "14", "1C", "1D", "19", "1A"};
    const std::vector<std::string> bridge32 = {"00", "0E", "10", "14", "1C", "1D",
                                               "19", "1A", "30", "32"};
    EXPECT_EQ(reads["00:08"], own);
    EXPECT_EQ(reads["00:10"], type0);
    EXPECT_EQ(reads["00:20"], type0);
    EXPECT_EQ(reads["00:22"], type0);
    EXPECT_EQ(reads["00:21"], std::vector<std::string>{"00"}) << "an empty function: vendor id only";
    EXPECT_EQ(reads["00:11"], std::vector<std::string>{}) << "a single-function device's function 1";
    EXPECT_EQ(reads["00:30"], bridge16);
    EXPECT_EQ(reads["00:38"], bridge32);
    EXPECT_EQ(reads["01:00"], type0);
    EXPECT_EQ(reads["00:18"], std::vector<std::string>{"00"}) << "an empty slot: vendor id only";
    EXPECT_EQ(reads["02:00"], std::vector<std::string>{"00"});
    EXPECT_EQ(reads.count("03:00"), 0u) << "past the last bus";
    // Every slot of every bus is asked once for its vendor id.
    size_t vendor_reads = 0;
    for (const auto &[where, regs] : reads) vendor_reads += std::count(regs.begin(), regs.end(), "00");
    EXPECT_EQ(vendor_reads, 3u * 32u + 7u) << "3 buses of 32 slots, and functions 1-7 of 00:04";
    // The rewrite is read back.
    ASSERT_NE(last + 1, bios.events.end());
    EXPECT_EQ(*(last + 1), "read 00:08 14");
}

TEST_F(Discovery, RefusalsAreKeptOnceEachAndStartAfreshWithEachDiscovery)
{
    SCOPED_TRACE("no PCI BIOS");
    bios.present = false;
    EXPECT_EQ(discover(), 32);
    EXPECT_EQ(kept_refusals(), std::vector<std::string>{refusal_text(why(PCI_REFUSED_NO_BIOS, 0, 0, 0))});

    // Thirteen and fourteen cards: one line.
    bios.present = true;
    for (unsigned i = 0; i < 14; ++i) {
        const U16 block = static_cast<U16>(0x1000 + 0x200 * i);
        bios.devices.push_back(device(Ids::Bridge, 0, static_cast<U8>(8 * i),
                                      static_cast<U16>(block | 0x101), static_cast<U16>(block | 1)));
    }
    discover();
    EXPECT_EQ(count, 12);
    EXPECT_EQ(kept_refusals(),
              std::vector<std::string>{refusal_text(why(PCI_REFUSED_TOO_MANY, 0, 8 * 12, 0))});

    // A failed read of a device's subsystem ids names the device.
    bios.devices = {device(Ids::Bridge, 0, 0x08), device(Ids::Maker, 0, 0x10, 0xE001, 0xE401)};
    bios.devices[0].failing_reads = {0x2E};
    discover();
    EXPECT_EQ(count, 1);
    EXPECT_EQ(kept_refusals(), std::vector<std::string>{refusal_text(
                                   why(PCI_REFUSED_CONFIG_READ, 0, 0x08, 0, 0, 0x08))});

    // Nothing refused: an empty list.
    bios.devices = {device(Ids::Bridge, 0, 0x08)};
    discover();
    EXPECT_TRUE(kept_refusals().empty());
}

TEST_F(Discovery, PlaceBridgeCalledByItselfAsksThePresenceCheckForTheLastBus)
{
    bios.devices = {device(Ids::Bridge, 0, 0x08, 0xE081, 0xC101), foreign(1, 0x08, 0x10, 0xC201)};
    bios.last_bus = 1;
    U16 lcr = 0x5555;
    PCI_Refusal r{};
    EXPECT_EQ(_7E5C_Place_Bridge(0, 0x08, 0xC100, &lcr, &r), 1);
    EXPECT_EQ(refusal_text(r), refusal_text(why(PCI_REFUSED_TARGET_HELD, 0, 0x08, 0xC200, 1, 0x08)));
    EXPECT_EQ(lcr, 0x5555);
    EXPECT_EQ(bios.events.front(), "read 00:08 14");
    EXPECT_NE(std::find(bios.events.begin(), bios.events.end(), "present"), bios.events.end());

    bios.devices.pop_back();
    EXPECT_EQ(_7E5C_Place_Bridge(0, 0x08, 0xC100, &lcr, &r), 0);
    EXPECT_EQ(lcr, 0xC200);
    EXPECT_EQ(bios.at(0, 0x08)->word(0x14), 0xC201);
    EXPECT_TRUE(m.log.empty()) << describe(m.log);

    // A block that stays: nothing but BAR1 is read.
    bios.events.clear();
    bios.devices = {device(Ids::Bridge, 0, 0x08, 0xE001, 0xC101)};
    EXPECT_EQ(_7E5C_Place_Bridge(0, 0x08, 0xC100, &lcr, &r), 0);
    EXPECT_EQ(lcr, 0xE000);
    EXPECT_EQ(bios.events, std::vector<std::string>{"read 00:08 14"});
}

TEST_F(Discovery, EachRefusalHasItsReportLine)
{
    struct Case {
        PCI_Refusal why;
        std::string line;
    };
    const Case cases[] = {
        {why(PCI_REFUSED_NO_BIOS, 0, 0, 0), report::no_pci_bios},
        {why(PCI_REFUSED_TOO_MANY, 0, 0x60, 0), report::more_than_twelve},
        {why(PCI_REFUSED_CONFIG_READ, 0, 0x50, 0, 0, 0x50), report::config_read_failed("00:0a.0")},
        {why(PCI_REFUSED_CONFIG_READ, 0, 0x50, 0xC200, 0x1F, 0xFB), report::scan_read_failed("1f:1f.3", "00:0a.0")},
        {why(PCI_REFUSED_LOW_PORTS, 0, 0x50, 0x0020), report::not_used_low("00:0a.0", "0020")},
        {why(PCI_REFUSED_PAST_FFFF, 0, 0x50, 0xFF00), report::not_used_past_ffff("00:0a.0", "FF00")},
        {why(PCI_REFUSED_TARGET_HELD, 0, 0x50, 0xC200, 0, 0x48), report::not_used_move("00:0a.0", "C200", "00:09.0")},
        {why(PCI_REFUSED_OUTSIDE_WINDOW, 1, 0x00, 0xC200, 0, 0xF0),
         report::not_used_outside_window("01:00.0", "C200", "00:1e.0")},
        {why(PCI_REFUSED_UNKNOWN_HEADER, 0, 0x50, 0xC200, 0, 0x62),
         report::not_used_unchecked("00:0a.0", "C200", "00:0c.2")},
        {why(PCI_REFUSED_REWRITE_FAILED, 0, 0x50, 0xC200), report::not_used_not_moved("00:0a.0", "C200")},
    };
    for (const auto &c : cases) {
        m.console.clear();
        _7E5C_Print_Refusal(&c.why);
        EXPECT_EQ(m.console, c.line);
    }
}

}  // namespace
}  // namespace unit
