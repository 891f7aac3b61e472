// The test program's checks at their edges, on a scripted machine that plays
// the card: the counter windows and exact latch values, the interrupt count
// window, the hooking and unhooking of the interrupt line, and the routine's
// running sample of counter 3.  Whole runs on the simulated bench are the
// scenario tests.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "scenarios/report_lines.h"
#include "scripted_machine.h"

// The program's functions are file-local: compile its source here, with its
// console output going to the machine like the product's.
#define main test7e5c_main
#define printf con_printf
#include "test/TEST7E5C.cpp"
#undef printf
#undef main

namespace unit {
namespace {

constexpr U16 kLcr = 0x200;
constexpr U16 kAsic = 0x300;

class Program : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto &slot : pci_Info) slot = PCI_Info{};
        cno = 0;
        count = 0;
        pls_N = pls_NM1 = 0;
        dPLS = dPLS_100 = 0;
        Position = 0;
    }

    void card(U16 irq)
    {
        pci_Info[0] = PCI_Info{CARD_MARKER, 0, 0x40, kLcr, kAsic, irq};
    }

    ScriptedMachine m;
};

// --- counter and index-latch test -----------------------------------------------

struct CounterCase {
    const char *name;
    I16 cnt1, cnt2, cnt3;
    I16 latch1, latch2, latch3;
    std::string report;  // the check lines and the result line ("": it passes)
};

const CounterCase kCounterCases[] = {
    {"centre", -1000, 1000, -400, -1000, 1000, -400, {}},
    {"cnt1_low_edge", -1001, 1000, -400, -1000, 1000, -400, {}},
    {"cnt1_high_edge", -999, 1000, -400, -1000, 1000, -400, {}},
    {"cnt2_low_edge", -1000, 999, -400, -1000, 1000, -400, {}},
    {"cnt2_high_edge", -1000, 1001, -400, -1000, 1000, -400, {}},
    {"cnt3_low_edge", -1000, 1000, -401, -1000, 1000, -400, {}},
    {"cnt3_high_edge", -1000, 1000, -399, -1000, 1000, -400, {}},
    {"cnt1_below", -1002, 1000, -400, -1000, 1000, -400, report::counter_value_error(1, -1002)},
    {"cnt1_above", -998, 1000, -400, -1000, 1000, -400, report::counter_value_error(1, -998)},
    {"cnt2_below", -1000, 998, -400, -1000, 1000, -400, report::counter_value_error(2, 998)},
    {"cnt2_above", -1000, 1002, -400, -1000, 1000, -400, report::counter_value_error(2, 1002)},
    {"cnt3_below", -1000, 1000, -402, -1000, 1000, -400, report::counter_value_error(3, -402)},
    {"cnt3_above", -1000, 1000, -398, -1000, 1000, -400, report::counter_value_error(3, -398)},
    // The latches want the exact centre: -999 passes the counter window
    // but not the latch check.
    {"latch1_off_by_one", -999, 1000, -400, -999, 1000, -400, report::latch_read_error(-999, 1000, -400)},
    {"latch3_off_by_one", -1000, 1000, -400, -1000, 1000, -401, report::latch_read_error(-1000, 1000, -401)},
};

std::string expected_counter_report(const CounterCase &c)
{
    auto line = [](bool ok, int n, int v) { return ok ? report::counter_value_ok(n, v) : report::counter_value_error(n, v); };
    std::string r = "\n" + report::counter_title + "\n";
    bool ok1 = c.cnt1 >= -1001 && c.cnt1 <= -999;
    bool ok2 = c.cnt2 >= 999 && c.cnt2 <= 1001;
    bool ok3 = c.cnt3 >= -401 && c.cnt3 <= -399;
    r += line(ok1, 1, c.cnt1);
    r += line(ok2, 2, c.cnt2);
    r += line(ok3, 3, c.cnt3);
    bool latches_ok = c.latch1 == -1000 && c.latch2 == 1000 && c.latch3 == -400;
    r += report::latch_initial_ok;
    if (latches_ok) {
        r += report::latch_read_ok;
    } else {
        r += report::latch_read_error(c.latch1, c.latch2, c.latch3);
    }
    r += ok1 && ok2 && ok3 && latches_ok ? report::counter_ok : report::counter_error;
    return r;
}

TEST_F(Program, CounterWindowsIncludeTheirEdgesAndLatchesWantTheCentre)
{
    card(11);
    for (const auto &c : kCounterCases) {
        SCOPED_TRACE(c.name);
        m.console.clear();
        m.set_read(kAsic + 0x00, static_cast<U16>(c.cnt1));
        m.set_read(kAsic + 0x02, static_cast<U16>(c.cnt2));
        m.set_read(kAsic + 0x04, static_cast<U16>(c.cnt3));
        for (U16 reg : {0x06, 0x08, 0x0A}) m.queue_read(kAsic + reg, 0);  // before the pulse
        m.queue_read(kAsic + 0x06, static_cast<U16>(c.latch1));
        m.queue_read(kAsic + 0x08, static_cast<U16>(c.latch2));
        m.queue_read(kAsic + 0x0A, static_cast<U16>(c.latch3));

        bool should_pass = c.report.empty();
        EXPECT_EQ(counter_test(), should_pass ? 0 : 1);
        EXPECT_EQ(m.console, expected_counter_report(c));
        if (!c.report.empty()) {
            EXPECT_NE(m.console.find(c.report), std::string::npos);
        }
    }
}

TEST_F(Program, LatchesSetBeforeThePulseFailTheInitialCheckAndTheTestGoesOn)
{
    card(11);
    m.set_read(kAsic + 0x00, static_cast<U16>(-1000));
    m.set_read(kAsic + 0x02, 1000);
    m.set_read(kAsic + 0x04, static_cast<U16>(-400));
    m.queue_read(kAsic + 0x06, 0x1234);
    m.queue_read(kAsic + 0x08, 0);
    m.queue_read(kAsic + 0x0A, 0);
    m.queue_read(kAsic + 0x06, static_cast<U16>(-1000));
    m.queue_read(kAsic + 0x08, 1000);
    m.queue_read(kAsic + 0x0A, static_cast<U16>(-400));
    EXPECT_EQ(counter_test(), 1);
    EXPECT_NE(m.console.find(report::latch_initial_error + report::latch_read_ok + report::counter_error),
              std::string::npos)
        << m.console;
}

// --- interrupt test ------------------------------------------------------------

struct LineCase {
    U16 line;
    U8 vector;
    U16 mask_port;
    std::vector<U32> master_mask_writes;  // values written to 0x21
    std::vector<U32> slave_mask_writes;   // values written to 0xA1
    std::vector<U32> eoi_ports;           // ports of each interrupt's EOI writes, in order
};

TEST_F(Program, InterruptLineIsHookedUnmaskedAndPutBack)
{
    const LineCase cases[] = {
        {5, 0x0D, 0x21, {0x9C, 0xBC}, {}, {0x20}},
        {11, 0x73, 0xA1, {0xB8}, {0xF7, 0xFF}, {0xA0, 0x20}},
        {15, 0x77, 0xA1, {0xB8}, {0x7F, 0xFF}, {0xA0, 0x20}},
        {9, 0x71, 0xA1, {0xB8}, {0xFD, 0xFF}, {0xA0, 0x20}},
        {3, 0x0B, 0x21, {0xB4, 0xBC}, {}, {0x20}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        SetUp();
        card(c.line);
        m.log.clear();
        m.console.clear();
        m.set_read(0x21, 0xBC);
        m.set_read(0xA1, 0xFF);
        interrupt_handler previous = [] {};
        m.vectors[c.vector] = previous;
        size_t eoi_from = 0;
        m.delay_hook = [&](U16 ms) {
            if (ms != 1000) return;
            EXPECT_NE(m.vectors[c.vector], previous);
            EXPECT_TRUE(m.interrupt_flag);
            eoi_from = m.log.size();
            for (int i = 0; i < 205; ++i) m.vectors[c.vector]();
        };
        EXPECT_EQ(interrupt_test(), 0);
        EXPECT_EQ(m.console,
                  "\n" + report::interrupt_title + "\n" + report::int1_ok(205) + report::interrupt_ok);
        EXPECT_EQ(m.vectors[c.vector], previous);
        EXPECT_TRUE(m.interrupt_flag);
        EXPECT_EQ(m.values_written(0x21), c.master_mask_writes);
        EXPECT_EQ(m.values_written(0xA1), c.slave_mask_writes);

        // Each interrupt ends with EOI to the slave (lines 8-15), then the master.
        std::vector<U32> eois;
        for (size_t i = eoi_from; i < m.log.size() && eois.size() < c.eoi_ports.size(); ++i)
            if (m.log[i].kind == Access::Out && (m.log[i].port == 0x20 || m.log[i].port == 0xA0)) {
                EXPECT_EQ(m.log[i].value, 0x20u);
                eois.push_back(m.log[i].port);
            }
        EXPECT_EQ(eois, c.eoi_ports);
        EXPECT_EQ(m.values_written(0x20).size(), 205u);
        EXPECT_EQ(m.values_written(0xA0).size(), c.line >= 8 ? 205u : 0u);
    }
}

TEST_F(Program, CountWindowIncludesItsEdges)
{
    const struct {
        int interrupts;
        std::string line;
    } cases[] = {
        {0, report::int1_error(0)},
        {202, report::int1_error(202)},
        {203, report::int1_ok(203)},
        {208, report::int1_ok(208)},
        {209, report::int1_error(209)},
        // A storm does not wrap the count back into the window.
        {65536 + 205, report::int1_error(32767)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.interrupts);
        SetUp();
        card(5);
        m.console.clear();
        m.set_read(0x21, 0xBC);
        m.delay_hook = [&](U16 ms) {
            if (ms == 1000)
                for (int i = 0; i < c.interrupts; ++i) m.vectors[0x0D]();
        };
        bool ok = c.line[0] == '-';
        EXPECT_EQ(interrupt_test(), ok ? 0 : 1);
        EXPECT_NE(m.console.find(c.line), std::string::npos) << m.console;
        EXPECT_NE(m.console.find(ok ? report::interrupt_ok : report::interrupt_error),
                  std::string::npos);
    }
}

TEST_F(Program, NoLineAndThePcsOwnLinesEndTheTestWithoutTouchingAVectorOrAMask)
{
    const struct {
        U16 line;
        std::string report;
    } cases[] = {
        {0, ""},
        {2, report::refused_line(2)},
        {8, report::refused_line(8)},
        {13, report::refused_line(13)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        SetUp();
        card(c.line);
        m.log.clear();
        m.console.clear();
        m.set_read(kLcr + 0x4C, 0x00);
        EXPECT_EQ(interrupt_test(), 1);
        EXPECT_EQ(m.console, "\n" + report::interrupt_title + "\n" + c.report);
        for (const auto &a : m.log) {
            EXPECT_NE(a.port, 0x21) << describe(a);
            EXPECT_NE(a.port, 0xA1) << describe(a);
            EXPECT_NE(a.port, 0x20) << describe(a);
            EXPECT_NE(a.port, 0xA0) << describe(a);
        }
        for (const auto v : m.vectors) EXPECT_EQ(v, nullptr);
        // The card's interrupt inputs are never enabled.
        for (U32 v : m.values_written(kLcr + 0x4C)) EXPECT_EQ(v & 0x09, 0u) << std::hex << v;
    }
}

TEST_F(Program, TheVectorIsHookedBeforeTheCardInterruptsAndTheLineOpensLast)
{
    // Line 5 (vector 0Dh, master bit 5), for the opening and the closing.
    card(5);
    m.set_read(0x21, 0xBC);
    U8 intcsr = 0x00;
    m.read_hook = [&](unsigned, U16 port) -> std::optional<U32> {
        if (port == kLcr + 0x4C) return intcsr;
        return std::nullopt;
    };
    interrupt_handler previous = [] {};
    m.vectors[0x0D] = previous;
    std::vector<std::string> steps;
    auto hooked = [&] { return m.vectors[0x0D] != previous ? " (hooked)" : " (not hooked)"; };
    m.write_hook = [&](unsigned, U16 port, U32 value) {
        if (port == kLcr + 0x4C) {
            const bool was = intcsr & 0x08, now = value & 0x08;
            intcsr = static_cast<U8>(value);
            if (was != now) steps.push_back(std::string(now ? "card on" : "card off") + hooked());
        }
        if (port == 0x21) steps.push_back(std::string(value & 0x20 ? "mask" : "unmask") + hooked());
    };
    m.delay_hook = [&](U16 ms) {
        if (ms != 1000) return;
        steps.push_back("count");
        for (int i = 0; i < 205; ++i) m.vectors[0x0D]();
    };
    EXPECT_EQ(interrupt_test(), 0);
    const std::vector<std::string> want = {"card on (hooked)", "unmask (hooked)", "count",
                                           "mask (hooked)", "card off (hooked)"};
    EXPECT_EQ(steps, want);
    EXPECT_EQ(m.vectors[0x0D], previous) << "the vector goes back after the card is quiet";
}

// --- whole runs on a scripted card ----------------------------------------------

// A machine that notes where the report stood at each tone and key read.
class WatchedMachine : public ScriptedMachine {
public:
    std::vector<size_t> tones_at;  // console length at each sound()
    std::vector<size_t> keys_at;   // console length at each read_key()
    void sound(U16 hz) override
    {
        tones_at.push_back(console.size());
        ScriptedMachine::sound(hz);
    }
    I16 read_key() override
    {
        keys_at.push_back(console.size());
        return ScriptedMachine::read_key();
    }
};

// A PCI BIOS with one card at 00:08.0 (or none), and the card itself: the
// fixture's inputs read the complement of the outputs, FFh after a reset;
// counters and latches as a good card shows them; 205 interrupts in the
// counting second.
class WholeRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto &slot : pci_Info) slot = PCI_Info{};
        cno = 0;
        count = 0;
        m.soft_int_handler = [this](U8 int_no, const biosregs &in, biosregs &out) {
            bios(int_no, in, out);
        };
        m.write_hook = [this](unsigned, U16 port, U32 value) {
            if (port == kAsic + 0x10) dout = static_cast<U8>(value);
            if (port == kLcr + 0x53 && (value & 0x40)) dout.reset();
            if (port == kLcr + 0x53 && value == 0 && dout_after_reset) dout = dout_after_reset;
        };
        m.read_hook = [this](unsigned, U16 port) -> std::optional<U32> {
            if (port == kAsic + 0x40) return dout ? static_cast<U8>(~*dout ^ din_flip) : 0xFF;
            return std::nullopt;
        };
        m.set_read(kAsic + 0x00, static_cast<U16>(-1000));
        m.set_read(kAsic + 0x02, 1000);
        m.set_read(kAsic + 0x04, static_cast<U16>(-400));
        for (U16 reg : {0x06, 0x08, 0x0A}) m.queue_read(kAsic + reg, 0);
        m.set_read(kAsic + 0x06, static_cast<U16>(-1000));
        m.set_read(kAsic + 0x08, 1000);
        m.set_read(kAsic + 0x0A, static_cast<U16>(-400));
        m.set_read(0x21, 0xBC);
        m.delay_hook = [this](U16 ms) {
            if (ms == 1000 && m.vectors[0x0D] != nullptr)
                for (int i = 0; i < interrupts; ++i) m.vectors[0x0D]();
        };
    }
    void TearDown() override
    {
        for (auto &slot : pci_Info) slot = PCI_Info{};
    }

    void bios(U8 int_no, const biosregs &in, biosregs &out)
    {
        events.push_back(int_no);
        out.eflags &= ~X86_EFLAGS_CF;
        out.ah = 0;
        auto fail = [&] {
            out.ah = 0x86;
            out.eflags |= X86_EFLAGS_CF;
        };
        if (int_no != 0x1A || in.ah != 0xB1 || !bios_present) return fail();
        switch (in.al) {
        case 0x01: out.edx = 0x20494350; out.cl = 0; return;
        case 0x02:
            if (!card_fitted || in.cx != 0x9050 || in.si != 0) return fail();
            out.bh = 0;
            out.bl = 0x08;
            return;
        case 0x08:
        case 0x09: {
            if (in.bh != 0 || in.bl != 0x08 || !card_fitted) {
                out.ecx = 0xFFFF;
                return;
            }
            const U16 reg = in.di;
            out.ecx = reg == 0x00 ? 0x10B5 : reg == 0x2C ? 0x9999 : reg == 0x2E ? 0x7E5C
                    : reg == 0x18 ? (kAsic | 1) : reg == 0x14 ? (kLcr | 1) : reg == 0x3C ? 5 : 0;
            return;
        }
        default: return fail();
        }
    }

    // The report of a run to its verdict, with a key waiting from the start.
    int run()
    {
        m.keys.push_back(0x1C0D);
        return test7e5c_main();
    }

    WatchedMachine m;
    std::vector<U8> events;  // software interrupts, in order
    bool bios_present = true;
    bool card_fitted = true;
    std::optional<U8> dout;
    std::optional<U8> dout_after_reset;  // a reset that does not reset the outputs
    U8 din_flip = 0;                     // input bits that do not follow the outputs
    int interrupts = 205;
};

TEST_F(WholeRun, TheExitStatusTellsPassedFailedAndNothingTested)
{
    const struct {
        const char *name;
        bool bios, card;
        U8 din_flip;
        int interrupts;
        int status;
    } cases[] = {
        {"all passed", true, true, 0, 205, 0},
        {"a test failed", true, true, 0, 0, 1},
        {"two tests failed", true, true, 0x10, 0, 1},
        {"no card", true, false, 0, 205, 2},
        {"no PCI BIOS", false, false, 0, 205, 2},
    };
    bool first = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) {  // a fresh card; the latches' first reads queued again
            TearDown();
            m.console.clear();
            m.keys.clear();
            m.clear_log();
            dout.reset();
            SetUp();
        }
        first = false;
        bios_present = c.bios;
        card_fitted = c.card;
        din_flip = c.din_flip;
        interrupts = c.interrupts;
        EXPECT_EQ(run(), c.status) << m.console;
    }
    EXPECT_NE(m.console.find(report::no_pci_bios + report::no_card),
              std::string::npos)
        << m.console;
}

TEST_F(WholeRun, EachFailingTestsToneSoundsRightAfterItsResultLine)
{
    din_flip = 0x10;  // the DIO test fails
    interrupts = 0;   // and the interrupt test
    EXPECT_EQ(run(), 1);
    const std::string dio = report::dio_error;
    const std::string irq = report::interrupt_error;
    const size_t dio_end = m.console.find(dio) + dio.size();
    const size_t irq_end = m.console.find(irq) + irq.size();
    ASSERT_NE(m.console.find(dio), std::string::npos) << m.console;
    ASSERT_NE(m.console.find(irq), std::string::npos) << m.console;
    EXPECT_EQ(m.tones_at, (std::vector<size_t>{dio_end, irq_end}));
    EXPECT_EQ(m.speaker, (std::vector<std::string>{"sound 2000", "nosound", "sound 2000", "nosound"}));
}

TEST_F(WholeRun, AWaitingKeyGetsOneFullClosingCycleAndIsReadOnceAfterTheVerdict)
{
    EXPECT_EQ(run(), 0);
    const std::string verdict = report::verdict_ok;
    ASSERT_GE(m.console.size(), verdict.size());
    EXPECT_EQ(m.console.substr(m.console.size() - verdict.size()), verdict);
    EXPECT_EQ(m.keys_at, std::vector<size_t>{m.console.size()}) << "once, after the verdict";
    EXPECT_TRUE(m.keys.empty());
    // After the interrupt test's outputs (01h, 55h): one cycle of four.
    const auto outs = m.values_written(kAsic + 0x10);
    ASSERT_GE(outs.size(), 6u);
    EXPECT_EQ(std::vector<U32>(outs.end() - 6, outs.end()),
              (std::vector<U32>{0x01, 0x55, 0x55, 0x5A, 0x69, 0x66}));
    EXPECT_EQ(m.key_polls, 1);
}

TEST_F(WholeRun, TheBreakHandlerIsInstalledFirstAndLeftForDosToPutBack)
{
    m.vectors[0x23] = nullptr;
    size_t installed_at = 0;
    bool seen = false;
    auto bios_before = m.soft_int_handler;
    m.soft_int_handler = [&](U8 int_no, const biosregs &in, biosregs &out) {
        if (!seen) {
            seen = true;
            installed_at = m.vectors[0x23] != nullptr ? 1 : 0;
        }
        bios_before(int_no, in, out);
    };
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(installed_at, 1u) << "before the first PCI BIOS call";
    ASSERT_NE(m.vectors[0x23], nullptr) << "still in place at the end: DOS restores it";
    m.vectors[0x23]();  // and it does nothing
}

// --- the interrupt routine's sample of counter 3 ---------------------------------

TEST_F(Program, RoutineStepsAcrossTheCounterWrapBothWays)
{
    card(5);
    const struct {
        U16 from, to;
        I16 step;
    } cases[] = {{0xFFF0, 0x0010, 32}, {0x0010, 0xFFF0, -32}, {0x1000, 0x1005, 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        SetUp();
        card(5);
        pls_NM1 = c.from;
        Position = 1000;
        m.queue_read(kAsic + 0x04, c.to);
        isr();
        EXPECT_EQ(dPLS, c.step);
        EXPECT_EQ(Position, 1000 + c.step);
        EXPECT_EQ(pls_NM1, c.to);
        EXPECT_EQ(count, 1);
    }
}

TEST_F(Program, OnlyTheHundredthInterruptSamplesTheStep)
{
    card(5);
    U16 counter = 0;
    m.read_hook = [&](unsigned, U16 port) -> std::optional<U32> {
        if (port != kAsic + 0x04) return std::nullopt;
        return counter;
    };
    for (int i = 1; i <= 101; ++i) {
        counter = static_cast<U16>(counter + i);  // the i-th step is i
        isr();
        if (i == 99) {
            EXPECT_EQ(dPLS_100, 0);
        }
    }
    EXPECT_EQ(dPLS_100, 100);
    EXPECT_EQ(dPLS, 101);
}

}  // namespace
}  // namespace unit
