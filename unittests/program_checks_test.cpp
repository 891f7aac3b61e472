// The test program's checks at their edges, on a scripted machine that plays
// the card: the counter windows and exact latch values, the interrupt count
// window, the hooking and unhooking of the interrupt line, and the routine's
// running sample of counter 3.  Whole runs on the simulated bench are the
// scenario tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    const char *report;  // the check lines and the result line
};

const CounterCase kCounterCases[] = {
    {"centre", -1000, 1000, -400, -1000, 1000, -400, nullptr},
    {"cnt1_low_edge", -1001, 1000, -400, -1000, 1000, -400, nullptr},
    {"cnt1_high_edge", -999, 1000, -400, -1000, 1000, -400, nullptr},
    {"cnt2_low_edge", -1000, 999, -400, -1000, 1000, -400, nullptr},
    {"cnt2_high_edge", -1000, 1001, -400, -1000, 1000, -400, nullptr},
    {"cnt3_low_edge", -1000, 1000, -401, -1000, 1000, -400, nullptr},
    {"cnt3_high_edge", -1000, 1000, -399, -1000, 1000, -400, nullptr},
    {"cnt1_below", -1002, 1000, -400, -1000, 1000, -400,
     "!!!!! Counter 1 Test Error, CNT1=-1002.\n"},
    {"cnt1_above", -998, 1000, -400, -1000, 1000, -400,
     "!!!!! Counter 1 Test Error, CNT1=-998.\n"},
    {"cnt2_below", -1000, 998, -400, -1000, 1000, -400,
     "!!!!! Counter 2 Test Error, CNT2=998.\n"},
    {"cnt2_above", -1000, 1002, -400, -1000, 1000, -400,
     "!!!!! Counter 2 Test Error, CNT2=1002.\n"},
    {"cnt3_below", -1000, 1000, -402, -1000, 1000, -400,
     "!!!!! Counter 3 Test Error, CNT3=-402.\n"},
    {"cnt3_above", -1000, 1000, -398, -1000, 1000, -400,
     "!!!!! Counter 3 Test Error, CNT3=-398.\n"},
    // The latches want the exact centre: -999 passes the counter window
    // but not the latch check.
    {"latch1_off_by_one", -999, 1000, -400, -999, 1000, -400,
     " !!!!! Index Latch Register 1~3 Error,v1~3=-999,1000,-400\n"},
    {"latch3_off_by_one", -1000, 1000, -400, -1000, 1000, -401,
     " !!!!! Index Latch Register 1~3 Error,v1~3=-1000,1000,-401\n"},
};

std::string expected_counter_report(const CounterCase &c)
{
    auto line = [](bool ok, const char *ok_fmt, const char *err_fmt, int v) {
        char text[80];
        std::snprintf(text, sizeof text, ok ? ok_fmt : err_fmt, v);
        return std::string(text);
    };
    std::string r = "\n>>> Counter Test for PCI_7E5C:\n";
    bool ok1 = c.cnt1 >= -1001 && c.cnt1 <= -999;
    bool ok2 = c.cnt2 >= 999 && c.cnt2 <= 1001;
    bool ok3 = c.cnt3 >= -401 && c.cnt3 <= -399;
    r += line(ok1, "----- Counter 1 OK!!  (CNT1=%d)\n", "!!!!! Counter 1 Test Error, CNT1=%d.\n", c.cnt1);
    r += line(ok2, "----- Counter 2 OK!!  (CNT2=%d)\n", "!!!!! Counter 2 Test Error, CNT2=%d.\n", c.cnt2);
    r += line(ok3, "----- Counter 3 OK!!  (CNT3=%d)\n", "!!!!! Counter 3 Test Error, CNT3=%d.\n", c.cnt3);
    bool latches_ok = c.latch1 == -1000 && c.latch2 == 1000 && c.latch3 == -400;
    r += "----- Index Latch Register initial OK!!  \n";
    if (latches_ok) {
        r += "----- Index Latch Register 1~3 Read OK!!  \n";
    } else {
        char text[96];
        std::snprintf(text, sizeof text, " !!!!! Index Latch Register 1~3 Error,v1~3=%d,%d,%d\n",
                      c.latch1, c.latch2, c.latch3);
        r += text;
    }
    r += ok1 && ok2 && ok3 && latches_ok ? "----- Test Result: Counter Test OK!!\n"
                                         : "!!!!! Test Result: Counter Test Error!!\n";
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

        bool should_pass = c.report == nullptr;
        EXPECT_EQ(counter_test(), should_pass ? 0 : 1);
        EXPECT_EQ(m.console, expected_counter_report(c));
        if (c.report) {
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
    EXPECT_NE(m.console.find(" !!!!! Index Latch Register Initial Error\n"
                             "----- Index Latch Register 1~3 Read OK!!  \n"
                             "!!!!! Test Result: Counter Test Error!!\n"),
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
        {8, 0x70, 0xA1, {0xB8}, {0xFE, 0xFF}, {0xA0, 0x20}},
        {11, 0x73, 0xA1, {0xB8}, {0xF7, 0xFF}, {0xA0, 0x20}},
        {15, 0x77, 0xA1, {0xB8}, {0x7F, 0xFF}, {0xA0, 0x20}},
        {2, 0x0A, 0x21, {0xB8, 0xBC}, {}, {0x20}},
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
                  "\n>>> ASIC Function Test for PCI_7E5C:\n"
                  "----- H/W INT1 Count Test OK!! (Count=205)\n"
                  "----- Test Result: ASIC Function Test OK!!\n");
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
        const char *line;
    } cases[] = {
        {0, "!!!!! H/W INT1 Count Test Error, Count=0.\n"},
        {202, "!!!!! H/W INT1 Count Test Error, Count=202.\n"},
        {203, "----- H/W INT1 Count Test OK!! (Count=203)\n"},
        {208, "----- H/W INT1 Count Test OK!! (Count=208)\n"},
        {209, "!!!!! H/W INT1 Count Test Error, Count=209.\n"},
        // A storm does not wrap the count back into the window.
        {65536 + 205, "!!!!! H/W INT1 Count Test Error, Count=32767.\n"},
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
        EXPECT_NE(m.console.find(ok ? "----- Test Result: ASIC Function Test OK!!\n"
                                    : "!!!!! Test Result: ASIC Function Test Error!!\n"),
                  std::string::npos);
    }
}

TEST_F(Program, NoInterruptLineEndsAfterTheHeadlineAndQuietsTheCard)
{
    card(0);
    m.set_read(kLcr + 0x4C, 0x49);  // PCI interrupt, input 2 enabled
    EXPECT_EQ(interrupt_test(), 1);
    EXPECT_EQ(m.console, "\n>>> ASIC Function Test for PCI_7E5C:\n");
    for (const auto &a : m.log) {
        EXPECT_NE(a.port, 0x21) << describe(a);
        EXPECT_NE(a.port, 0xA1) << describe(a);
    }
    for (const auto v : m.vectors) EXPECT_EQ(v, nullptr);
    // The last two writes to the interrupt control byte disable input 1,
    // then input 2.
    auto writes = m.values_written(kLcr + 0x4C);
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[writes.size() - 2] & 0x01, 0u);
    EXPECT_EQ(writes.back() & 0x08, 0u);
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
