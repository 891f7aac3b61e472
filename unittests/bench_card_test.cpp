// A PCI-7E5C card on the bench, driven at its ports as the product drives
// it: the loop-back fixture, the counters and latches, reset, the bridge's
// interrupt logic up to the 8259A, and the EEPROM behind the bridge.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "bench/bench.h"
#include "bench/card_search.h"
#include "devices/asic.h"
#include "devices/card.h"

namespace bench {
namespace {

// The BARs as the default card gets them. The counts, latches and input port lie on 16-bit ports
// from kAsic, the bridge's own registers on byte ports from kLcr.
constexpr std::uint16_t kLcr = 0xE000;   // BAR1 of the default card
constexpr std::uint16_t kAsic = 0xE400;  // BAR2

constexpr std::uint16_t kCnt1 = 0x00, kCnt2 = 0x02, kCnt3 = 0x04;
constexpr std::uint16_t kLatch1 = 0x06, kLatch2 = 0x08, kLatch3 = 0x0A;
constexpr std::uint16_t kDout = 0x10, kMode = 0x12, kInt0Perd = 0x16, kInt1Perd = 0x18, kPwm1Perd = 0x1A;
constexpr std::uint16_t kDin = 0x40, kClrIrq0 = 0x80, kClrIrq1 = 0x90;
// kCntrlTop is the top byte of the bridge's 32-bit register at 50h. Here bit 0 is the EEPROM
// clock, bit 1 its select, bit 2 data to it, bit 3 data from it, bit 4 set means no valid EEPROM,
// bit 5 reloads the registers and bit 6 holds the card in reset.
constexpr std::uint16_t kIntcsr = 0x4C, kCntrlTop = 0x53;

// Base of the fixtures below: one bench, built afresh for each test, and the port accesses and
// pulse sequences they share. Derived fixtures differ in the faults or the configuration they pass
// up.
class CardTest : public ::testing::Test {
protected:
    explicit CardTest(Faults faults = {}) : bench(config_with(faults)) {}
    explicit CardTest(const BenchConfig &config) : bench(config) {}

    // Static because it runs in the constructor's initializer, before there is a bench.
    static BenchConfig config_with(const Faults &f)
    {
        BenchConfig c;
        c.faults = f;
        return c;
    }

    // ORing the offset equals adding it, since the low ten bits of 0xE400 are clear.
    void asic_write(std::uint16_t reg, std::uint16_t v) { bench.io_write(16, kAsic | reg, v); }
    std::uint16_t asic_read(std::uint16_t reg) { return static_cast<std::uint16_t>(bench.io_read(16, kAsic | reg)); }
    // The counters are 16-bit two's complement, so a count of -1000 arrives from the port as
    // 0xFC18.
    I16 signed_read(std::uint16_t reg) { return static_cast<I16>(asic_read(reg)); }
    void lcr_write(std::uint16_t off, std::uint8_t v) { bench.io_write(8, kLcr + off, v); }
    std::uint8_t lcr_read(std::uint16_t off) { return static_cast<std::uint8_t>(bench.io_read(8, kLcr + off)); }

    // Moves simulated time on; nothing sleeps, and timers and other events due on the way take
    // place.
    void wait_ms(unsigned ms) { bench.advance_to(bench.now() + ms * kMillisecond); }
    // Each level is held for 1 ms of bench time, so first_sequence's 2000 writes take two
    // simulated seconds.
    void out(std::uint8_t v)
    {
        asic_write(kDout, v);
        wait_ms(1);
    }
    std::uint8_t din() { return static_cast<std::uint8_t>(asic_read(kDin)); }
    // Reset is a level, not a pulse made by the card: it lasts until the second write. Both writes
    // also leave the EEPROM select and clock low, as they share the byte.
    void software_reset()
    {
        lcr_write(kCntrlTop, 0x40);
        lcr_write(kCntrlTop, 0x00);
    }

    // The counter test's set-up and pulse sequences.
    void counter_setup()
    {
        software_reset();
        // The mode has to come after the reset, which clears it. Bit 1 makes the counters count;
        // with 0x02 alone the latches stay empty, as a test below shows, so the index pulse needs
        // 0x42.
        asic_write(kMode, 0x42);
    }
    // A thousand rises of outputs 0 and 2 together. Counters 1 and 2 take one count per rise of
    // output 0, in opposite directions. Counter 3 swings between 0 and -1 with output 2 and ends
    // at -1, because the last level is 0x05.
    void first_sequence()
    {
        for (int i = 0; i < 1000; ++i) {
            out(0x00);
            out(0x05);
        }
    }
    // The leading 0x00 brings counter 3 back from -1 to 0. Then outputs 2 and 3 run 100 quadrature
    // cycles of four steps, each step counting -1, which gives -400.
    void second_sequence()
    {
        out(0x00);
        for (int i = 0; i < 100; ++i)
            for (std::uint8_t v : {0x04, 0x0C, 0x08, 0x00}) out(v);
    }
    // Raises outputs 4 to 6 together, which copies the counts into their latches. The sequences
    // above leave these outputs low, so the latches keep still until this is called.
    void index_pulse()
    {
        out(0x00);
        out(0x70);
        out(0x00);
    }

    Bench bench;
};

// The read follows the write with no wait, so the fixture has to act at once. The compare covers
// all 16 bits, so the upper byte must read zero.
TEST_F(CardTest, DigitalInputsReadTheComplementOfTheOutputs)
{
    for (unsigned v : {0x5Au, 0x00u, 0x01u, 0x80u, 0xFFu}) {
        asic_write(kDout, static_cast<std::uint16_t>(v));
        EXPECT_EQ(asic_read(kDin), (~v) & 0xFFu) << "outputs " << v;
    }
}

// One fixture fault, the outputs written and the inputs expected. With bits 0 and 2 swapped, 0x01
// has the complement 0xFE, whose clear bit 0 moves to bit 2: 0xFB. For 0x5A both bits are equal,
// so the swap does not show and 0xA5 reads as on a good fixture.
struct DiFaultCase {
    const char *name;
    bool FixtureFaults::*fault;
    std::uint8_t out, in;
};

class CardDiFaultTest : public ::testing::TestWithParam<DiFaultCase> {};

TEST_P(CardDiFaultTest, InputsReadAsTheFaultMakesThem)
{
    Faults f;
    // The pointer to member picks the flag to set, so one test body serves every row of the table.
    f.fixture.*GetParam().fault = true;
    BenchConfig c;
    c.faults = f;
    Bench bench(c);
    bench.io_write(16, kAsic | kDout, GetParam().out);
    EXPECT_EQ(bench.io_read(16, kAsic | kDin), GetParam().in);
}

INSTANTIATE_TEST_SUITE_P(Faults, CardDiFaultTest,
                         ::testing::Values(DiFaultCase{"stuck_high", &FixtureFaults::di_stuck_high, 0x5A, 0xFF},
                                           DiFaultCase{"stuck_low", &FixtureFaults::di_stuck_low, 0x00, 0x00},
                                           DiFaultCase{"swap_bit0", &FixtureFaults::di_swap_0_2, 0x01, 0xFB},
                                           DiFaultCase{"swap_bit2", &FixtureFaults::di_swap_0_2, 0x04, 0xFE},
                                           DiFaultCase{"swap_5A", &FixtureFaults::di_swap_0_2, 0x5A, 0xA5}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CardWithoutFixture, InputsFloatHigh)
{
    BenchConfig c;
    c.cards = {CardConfig{}, CardConfig{}};
    // Bit 0 of a PCI base address marks I/O space and is no part of the port number: the card
    // answers from 0xD000 and 0xD400.
    c.cards[1].bar1 = 0xD001;
    c.cards[1].bar2 = 0xD401;
    Bench bench(c);
    EXPECT_EQ(bench.fixture_card(), 0u);
    bench.io_write(16, 0xD410, 0x00);
    EXPECT_EQ(bench.io_read(16, 0xD440), 0xFFu);
}

TEST(CardWithoutFixture, FixtureAndFaultsGoToTheFirstPci7e5cNotToAForeignBoard)
{
    BenchConfig c;
    c.cards = {CardConfig{}, CardConfig{}};
    // The foreign board keeps the default ports at 0xE400, while the card under test sits at
    // 0xD400.
    c.cards[0].subvendor = 0x1234;  // another board on the same bridge
    c.cards[1].bar1 = 0xD001;
    c.cards[1].bar2 = 0xD401;
    c.faults.fixture.di_stuck_low = true;
    Bench bench(c);
    EXPECT_EQ(bench.fixture_card(), 1u);
    bench.io_write(16, 0xD410, 0x00);
    // With the outputs low a good fixture and an open input would both read 0xFF, so zero can come
    // from the stuck-low fault alone.
    EXPECT_EQ(bench.io_read(16, 0xD440), 0x00u) << "the fault is on the card under test";
    bench.io_write(16, 0xE410, 0x00);
    EXPECT_EQ(bench.io_read(16, 0xE440), 0xFFu) << "no fixture on the foreign board";
}

// A board is a PCI-7E5C by both subsystem ids: a board on the same bridge
// chip with either of them its own is another maker's (the program's search,
// the fixture's card and pcrun's foreign boards go by this).  The ids as the
// card powers up with them, from the reference image with its own.
TEST(CardConfigIds, BothSubsystemIdsMakeAPci7e5c)
{
    struct Case {
        std::uint16_t subvendor, subid;
        bool card;
    };
    // The ids right together, each one wrong by itself, and both wrong.
    for (const Case &c : {Case{0x9999, 0x7E5C, true}, Case{0x1234, 0x7E5C, false}, Case{0x9999, 0x1234, false},
                          Case{0x10B5, 0x9050, false}}) {
        CardConfig config;
        config.subvendor = c.subvendor;
        config.subid = c.subid;
        EXPECT_EQ(has_card_subsystem_ids(power_up_pci_ids(config)), c.card) << std::hex << c.subvendor << ":" << c.subid;
    }
    EXPECT_TRUE(has_card_subsystem_ids(power_up_pci_ids(CardConfig{}))) << "a card is a PCI-7E5C unless told otherwise";
}

TEST_F(CardTest, CounterTestSequencesGiveTheExpectedCountsAndLatches)
{
    counter_setup();
    first_sequence();
    EXPECT_EQ(signed_read(kCnt1), -1000);
    EXPECT_EQ(signed_read(kCnt2), 1000);
    // first_sequence ends on 0x05 and leaves output 2 up; second_sequence starts by lowering it,
    // so this -1 is not carried into the -400.
    EXPECT_EQ(signed_read(kCnt3), -1) << "DO2 high: half a quadrature step";
    second_sequence();
    EXPECT_EQ(signed_read(kCnt3), -400);
    EXPECT_EQ(signed_read(kCnt1), -1000) << "untouched by outputs 2 and 3";
    EXPECT_EQ(signed_read(kCnt2), 1000);
    out(0x00);
    // Counting alone must not touch the latches; they change at the index pulse.
    EXPECT_EQ(asic_read(kLatch1), 0);
    EXPECT_EQ(asic_read(kLatch2), 0);
    EXPECT_EQ(asic_read(kLatch3), 0);
    index_pulse();
    EXPECT_EQ(signed_read(kLatch1), -1000);
    EXPECT_EQ(signed_read(kLatch2), 1000);
    EXPECT_EQ(signed_read(kLatch3), -400);
    asic_write(kLatch2, 0);
    EXPECT_EQ(asic_read(kLatch2), 0) << "a write clears the latch";
}

// The second sequence's levels in reverse order: 10 cycles of four steps, each +1, from the 0 the
// reset left.
TEST_F(CardTest, Counter3CountsUpWhenALeadsB)
{
    counter_setup();
    for (int i = 0; i < 10; ++i)
        for (std::uint8_t v : {0x08, 0x0C, 0x04, 0x00}) out(v);
    EXPECT_EQ(signed_read(kCnt3), 40);
}

TEST_F(CardTest, ModeOtherThanCountingHoldsTheCountsButStillLatches)
{
    software_reset();
    asic_write(kMode, 0x44);  // what discovery writes
    first_sequence();
    EXPECT_EQ(asic_read(kCnt1), 0);
    EXPECT_EQ(asic_read(kCnt2), 0);
    // No reset comes between the two runs, so -1000 below also shows that the first run left
    // nothing behind in the counter.
    asic_write(kMode, 0x02);  // counting, latching off
    first_sequence();
    index_pulse();
    EXPECT_EQ(signed_read(kCnt1), -1000);
    EXPECT_EQ(asic_read(kLatch1), 0);
}

// The flag Field of the device record Group in a given Faults.
template <auto Group, auto Field>
bool &flag_of(Faults &f)
{
    // Two pointers to members as template arguments give a plain function, so one table can name
    // flags in different records (fixture and asic), which a single pointer-to-member type could
    // not do.
    return (f.*Group).*Field;
}

// Counts 1 and 2 are read after the first sequence and count 3 after the second. latch1_before is
// latch 1 ahead of the index pulse.
struct CounterFaultCase {
    const char *name;
    bool &(*fault)(Faults &);
    I16 cnt1, cnt2, cnt3, latch1_before, latch1, latch2, latch3;
};

class CardCounterFaultTest : public CardTest, public ::testing::WithParamInterface<CounterFaultCase> {
protected:
    static Faults with(bool &(*fault)(Faults &))
    {
        Faults f;
        fault(f) = true;
        return f;
    }
    // The parameter can be read here because gtest sets it before it builds the fixture; the bench
    // needs its faults at construction.
    CardCounterFaultTest() : CardTest(with(GetParam().fault)) {}
};

TEST_P(CardCounterFaultTest, CounterTestReadsWhatTheFaultLeaves)
{
    const CounterFaultCase &c = GetParam();
    counter_setup();
    first_sequence();
    EXPECT_EQ(signed_read(kCnt1), c.cnt1);
    EXPECT_EQ(signed_read(kCnt2), c.cnt2);
    second_sequence();
    EXPECT_EQ(signed_read(kCnt3), c.cnt3);
    // With latch_preset the 0x1234 is still there after the reset in counter_setup, and the index
    // pulse then replaces it with -1000.
    EXPECT_EQ(signed_read(kLatch1), c.latch1_before);
    index_pulse();
    EXPECT_EQ(signed_read(kLatch1), c.latch1);
    EXPECT_EQ(signed_read(kLatch2), c.latch2);
    EXPECT_EQ(signed_read(kLatch3), c.latch3);
}

// Without counter input or without index the latches stay 0, but with no_index the counts
// themselves are right: the two faults differ in cnt1 to cnt3.
INSTANTIATE_TEST_SUITE_P(
    Faults, CardCounterFaultTest,
    ::testing::Values(CounterFaultCase{"no_counter_input", flag_of<&Faults::fixture, &FixtureFaults::no_counter_input>, 0, 0, 0, 0, 0, 0, 0},
                      CounterFaultCase{"no_index", flag_of<&Faults::fixture, &FixtureFaults::no_index>, -1000, 1000, -400, 0, 0, 0, 0},
                      CounterFaultCase{"latch_preset", flag_of<&Faults::asic, &AsicFaults::latch_preset>, -1000, 1000, -400, 0x1234, -1000, 1000,
                                       -400}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CardTest, SoftwareResetClearsOutputsCountsAndMode)
{
    counter_setup();
    first_sequence();
    asic_write(kDout, 0x5A);
    software_reset();
    // 0xFF is the complement of outputs at zero; the 0x5A written before the reset would read
    // 0xA5.
    EXPECT_EQ(din(), 0xFF);
    EXPECT_EQ(asic_read(kCnt1), 0);
    first_sequence();
    EXPECT_EQ(asic_read(kCnt1), 0) << "the mode was cleared: counting held";
}

TEST_F(CardTest, WritesAreLostWhileResetIsHeld)
{
    lcr_write(kCntrlTop, 0x40);
    asic_write(kDout, 0x5A);
    EXPECT_EQ(din(), 0xFF);
    lcr_write(kCntrlTop, 0x00);
    asic_write(kDout, 0x5A);
    EXPECT_EQ(din(), 0xA5);
}

class CardNoResetTest : public CardTest {
protected:
    CardNoResetTest() : CardTest(make()) {}
    static Faults make()
    {
        Faults f;
        f.asic.no_reset = true;
        return f;
    }
};

TEST_F(CardNoResetTest, ResetLeavesTheOutputs)
{
    asic_write(kDout, 0x5A);
    software_reset();
    EXPECT_EQ(din(), 0xA5);
}

// The power-up reset against the local reset the program drives: power-up
// always takes the outputs low (no-reset is a fault of the local reset),
// lowers the request pins, stops the timer and releases the reset line.
TEST(AsicPowerUpReset, ClearsWhatTheLocalResetClearsAndTheOutputsAndReleasesTheLine)
{
    for (bool no_reset : {false, true}) {
        SCOPED_TRACE(no_reset ? "no-reset" : "good");
        // The Asic stands alone here, without bench or bridge, so the test moves the clock itself
        // and then calls run_until to have the due timer act.
        Clock clock;
        AsicFaults faults;
        faults.no_reset = no_reset;
        Asic asic(clock, open_inputs, faults);
        std::vector<bool> int1;
        asic.int1_pin().connect([&](bool level) { int1.push_back(level); });
        asic.write16(kDout, 0x5A);
        asic.write16(kInt1Perd, 100);
        asic.write16(kMode, Asic::kModeTimers);
        // An assertion that stops the test, since the next line dereferences the optional.
        ASSERT_TRUE(asic.timer().deadline());
        clock.now = *asic.timer().deadline();
        asic.run_until(clock.now);
        ASSERT_TRUE(asic.int1_request());

        asic.set_local_reset(true);
        EXPECT_EQ(asic.outputs(), no_reset ? 0x5A : 0x00);
        EXPECT_TRUE(asic.in_local_reset());
        // Written while the reset line is held. Whatever becomes of these writes, reset() must
        // leave outputs and mode at zero, in the no-reset case too.
        asic.write16(kDout, 0x5A);
        asic.write16(kMode, Asic::kModeTimers);
        asic.reset();
        EXPECT_EQ(asic.outputs(), 0x00);
        EXPECT_FALSE(asic.in_local_reset());
        EXPECT_EQ(asic.mode(), 0);
        EXPECT_EQ(asic.int1_raised(), 0u);
        EXPECT_EQ(asic.timer().deadline(), std::nullopt);
        // Exactly one rise, at the deadline, and one fall: the two resets together may not signal
        // the pin twice.
        EXPECT_EQ(int1, (std::vector<bool>{true, false}));
        asic.write16(kDout, 0x33);
        EXPECT_EQ(asic.outputs(), 0x33) << "writes take again";
    }
}

// --- interrupts -------------------------------------------------------------

class CardInterruptTest : public CardTest {
protected:
    // The two constructors let derived fixtures give either faults or a whole configuration, such
    // as a changed EEPROM image.
    explicit CardInterruptTest(Faults f = {}) : CardTest(f) {}
    explicit CardInterruptTest(const BenchConfig &config) : CardTest(config) {}

    // The interrupt test's card set-up, then the line opened at the 8259As.
    void setup()
    {
        software_reset();
        wait_ms(1);
        asic_write(kDout, 0x01);
        asic_write(kDout, 0x55);
        asic_write(kMode, 0x42);
        asic_write(kInt0Perd, 2000);
        asic_write(kInt1Perd, 6147);
        asic_write(kPwm1Perd, 1000);
        // The timers' mode is written after the periods are loaded. The two clears then drop any
        // request already standing, so the status reads 0 straight after setup.
        asic_write(kMode, 0x82);
        asic_write(kClrIrq0, 0);
        asic_write(kClrIrq1, 0);
        // LINTi1 off, LINTi2 on, both active high
        std::uint8_t c = lcr_read(kIntcsr);
        // Bits 0, 1, 3 and 4 are replaced and the rest kept: 0x52 becomes 0x5A. Bit 6, the PCI
        // interrupt enable, stays as the EEPROM loaded it, so a card without an EEPROM stays
        // silent.
        lcr_write(kIntcsr, static_cast<std::uint8_t>((c & ~0x1B) | 0x02 | 0x18));
        // IRQ 11 is input 3 of the second 8259A, which reaches the processor through input 2 of
        // the first; both mask bits must be clear.
        bench.io_write(8, 0x21, bench.io_read(8, 0x21) & 0xFB);
        bench.io_write(8, 0xA1, bench.io_read(8, 0xA1) & 0xF7);
    }

    // Takes the card's interrupts for ms as a processor would, each served
    // the way the test's routine serves it.  Returns the count.
    int count_for(unsigned ms)
    {
        int count = 0;
        Nanos end = bench.now() + ms * kMillisecond;
        while (bench.now() < end) {
            Nanos step = end;
            // Time moves from event to event, so an interrupt is served at the moment it arises
            // and the next period starts with its request cleared. With no event before the end it
            // goes straight there.
            if (auto e = bench.next_event(); e && *e < step) step = *e;
            bench.advance_to(step);
            while (bench.intr()) {
                // The second 8259A's vectors start at 70h, and IRQ 11 is its input 3: 73h.
                EXPECT_EQ(bench.inta(), 0x73);
                ++count;
                asic_read(kCnt3);
                // The request is dropped at the card before the end-of-interrupt commands, since a
                // level-triggered input still asserted would interrupt again. INT0's request is
                // left standing; its input, LINTi1, is disabled.
                asic_write(kClrIrq1, 0);
                // An interrupt through the second 8259A is in service in both, so each needs its
                // own end of interrupt.
                bench.io_write(8, 0xA0, 0x20);
                bench.io_write(8, 0x20, 0x20);
            }
        }
        return count;
    }
};

TEST_F(CardInterruptTest, Int1ReachesIrq11About205TimesASecond)
{
    setup();
    // A period of 6147 lasts 4.866 ms, and 1000 / 4.866 is about 205.5.
    int n = count_for(1000);
    EXPECT_GE(n, 205);
    EXPECT_LE(n, 206);
    EXPECT_EQ(bench.pic_mask(0), 0xB8);
    EXPECT_EQ(bench.pic_mask(1), 0xF7);
}

TEST_F(CardInterruptTest, StatusShowsTheRequestsAndTheBridgeItsInputs)
{
    setup();
    EXPECT_EQ(asic_read(0x0C), 0);
    wait_ms(5);  // past the first INT0 (1.583 ms) and the first INT1 (4.866 ms)
    // Requests stay up until their clear port is written. Status bit 0 is INT0 and bit 1 INT1; the
    // bridge shows them as INTCSR bits 2 and 5.
    EXPECT_EQ(asic_read(0x0C), 0x03);
    EXPECT_EQ(lcr_read(kIntcsr) & 0x24, 0x24) << "both inputs active high and requesting";
    asic_write(kClrIrq1, 0);
    EXPECT_EQ(asic_read(0x0C), 0x01);
    EXPECT_EQ(lcr_read(kIntcsr) & 0x24, 0x04);
}

TEST_F(CardInterruptTest, NothingReachesThePicWithTheInputDisabledOrTheLineMasked)
{
    setup();
    lcr_write(kIntcsr, lcr_read(kIntcsr) & ~0x08);
    EXPECT_EQ(count_for(100), 0);
    // The line is masked before the input is enabled again, because INT1's request from the first
    // wait still stands. Either 100 ms wait would otherwise bring about 20 interrupts.
    bench.io_write(8, 0xA1, 0xFF);
    lcr_write(kIntcsr, lcr_read(kIntcsr) | 0x08);
    EXPECT_EQ(count_for(100), 0);
}

TEST_F(CardInterruptTest, SoftwareInterruptAssertsIntaWhileThePciInterruptIsEnabled)
{
    bench.io_write(8, 0x21, 0xB8);
    bench.io_write(8, 0xA1, 0xF7);
    // Bit 7 raises the interrupt by software and bit 6 lets it out to INTA#. Both local inputs are
    // off in this value, so the card's timers have no part in it.
    lcr_write(kIntcsr, 0x40 | 0x80);
    EXPECT_TRUE(bench.intr());
    EXPECT_EQ(bench.inta(), 0x73);
}

// A card whose EEPROM gives it no interrupt pin (word 6 = 0), with irq=11.
class CardWithoutPinTest : public CardInterruptTest {
protected:
    CardWithoutPinTest() : CardInterruptTest(without_pin()) {}
    static BenchConfig without_pin()
    {
        BenchConfig c;
        // Starts from the image the card would have had, so that word 6 is the one difference from
        // a good card.
        Eeprom93c46::Image image = default_eeprom_image(c.cards[0]);
        image[kEeInterruptPin] = 0;
        c.cards[0].eeprom.assign(image.begin(), image.end());
        return c;
    }
};

TEST_F(CardWithoutPinTest, GetsNoLineAndItsIntaReachesNone)
{
    Card &card = bench.card(0);
    EXPECT_EQ(card.config.read(0x3D, 8), 0u);
    EXPECT_EQ(card.config.read(0x3C, 8), 0u) << "the BIOS writes no line for a card without a pin";
    EXPECT_EQ(card.irq_line(), -1);
    setup();
    wait_ms(5);
    // The 5 ms wait is past INT1's first request at 4.866 ms, so the silence that follows comes
    // from the missing line and not from an idle card.
    EXPECT_TRUE(card.interrupt_asserted()) << "the bridge still drives its INTA# pin";
    EXPECT_EQ(count_for(100), 0);
    // A line written into 3Ch afterwards connects nothing either.
    card.config.write(0x3C, 8, 11);
    EXPECT_EQ(card.irq_line(), -1);
    EXPECT_EQ(count_for(100), 0);
}

// Faults and the range, both ends included, for the interrupts served in one simulated second.
struct RateCase {
    const char *name;
    Faults faults;
    int low, high;
};

class CardInterruptRateTest : public CardInterruptTest, public ::testing::WithParamInterface<RateCase> {
protected:
    CardInterruptRateTest() : CardInterruptTest(GetParam().faults) {}
};

TEST_P(CardInterruptRateTest, CountInOneSecond)
{
    setup();
    int n = count_for(1000);
    EXPECT_GE(n, GetParam().low);
    EXPECT_LE(n, GetParam().high);
}

// int_rate is in interrupts per second; the ranges below allow one less than the rate, as the last
// period may not be complete.
Faults rate(double r)
{
    Faults f;
    f.asic.int_rate = r;
    return f;
}
Faults no_interrupt()
{
    Faults f;
    f.asic.no_interrupt = true;
    return f;
}
Faults eeprom_absent()
{
    Faults f;
    f.eeprom.absent = true;
    return f;
}

// eeprom_absent gives 0 because the PCI interrupt enable is not loaded and setup keeps that bit as
// it finds it, although the ASIC's timer runs.
INSTANTIATE_TEST_SUITE_P(Faults, CardInterruptRateTest,
                         ::testing::Values(RateCase{"rate_150", rate(150), 149, 150},
                                           RateCase{"rate_209", rate(209), 208, 209},
                                           RateCase{"no_interrupt", no_interrupt(), 0, 0},
                                           RateCase{"eeprom_absent", eeprom_absent(), 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- the bridge and its EEPROM ------------------------------------------------

// The serial EEPROM driven through offset 53h exactly as the bridge services
// drive it.
class BridgeEepromTest : public CardTest {
protected:
    explicit BridgeEepromTest(Faults f = {}) : CardTest(f) {}

    void w(std::uint8_t v) { lcr_write(kCntrlTop, v); }
    // Sends one bit: data is set up with the clock low, then the clock rises with data unchanged,
    // and the EEPROM takes it on that edge.
    void clk(bool one)
    {
        w(one ? 0x06 : 0x02);
        w(one ? 0x07 : 0x03);
    }
    // Deselects first, so that a command left half done is dropped, then sends the start bit with
    // the two-bit opcode and six address bits, highest first. Reading word 10 sends 110 001010.
    void start(unsigned op3, unsigned addr6)
    {
        w(0x00);
        w(0x02);
        for (int i = 2; i >= 0; --i) clk((op3 >> i) & 1u);
        for (int i = 5; i >= 0; --i) clk((addr6 >> i) & 1u);
    }
    std::uint16_t read_word(unsigned word)
    {
        start(0b110, word);
        std::uint16_t r = 0;
        for (int i = 0; i < 16; ++i) {
            // Each rising clock puts out the next bit, highest first, so the bit is sampled after
            // the clock: the first goes to bit 15.
            clk(false);
            if (lcr_read(kCntrlTop) & 0x08) r = static_cast<std::uint16_t>(r | (1u << (15 - i)));
        }
        w(0x00);
        return r;
    }
    void ewen()
    {
        // Enable and disable share the opcode 100 and are told apart by the top two address bits,
        // 11 here and 00 in ewds.
        start(0b100, 0x3F);
        w(0x00);
    }
    void ewds()
    {
        start(0b100, 0x00);
        w(0x00);
    }
    // Returns the number of status reads until ready, or -1 past limit.
    int write_word(unsigned word, std::uint16_t data, int limit = 100000)
    {
        start(0b101, word);
        for (int i = 15; i >= 0; --i) clk((data >> i) & 1u);
        // Deselecting after the sixteenth data bit starts the programming; selecting again puts
        // the busy status on the data line, low until done.
        w(0x00);
        w(0x00);
        w(0x02);
        int reads = 0;
        // The port reads themselves move bench time on, so polling is enough for the programming
        // to finish. A refused write is ready at the first read and gives 0. At the limit the
        // EEPROM stays selected, which the next start() undoes.
        while (!(lcr_read(kCntrlTop) & 0x08))
            if (++reads > limit) return -1;
        w(0x00);
        return reads;
    }
};

TEST_F(BridgeEepromTest, PowerUpLoadedTheRegistersFromTheEeprom)
{
    EXPECT_EQ(lcr_read(kIntcsr), 0x52);
    EXPECT_EQ(bench.io_read(16, kLcr + 0x50), 0x0492u);
    EXPECT_EQ(lcr_read(kCntrlTop) & 0x10, 0) << "a valid EEPROM was loaded";
    EXPECT_EQ(lcr_read(kCntrlTop) & 0x08, 0x08) << "DO floats high while deselected";
}

TEST_F(BridgeEepromTest, ReadsTheImageWordByWord)
{
    Eeprom93c46::Image image = default_eeprom_image(CardConfig{});
    // Includes the first and last of the 64 words, and words 46 and 47, which hold INTCSR.
    for (unsigned word : {0u, 1u, 4u, 5u, 46u, 47u, 63u}) EXPECT_EQ(read_word(word), image[word]) << "word " << word;
    EXPECT_EQ(read_word(0), 0x9050);
    EXPECT_EQ(read_word(5), 0x9999);
}

TEST_F(BridgeEepromTest, WriteTakesTheProgrammingTimeAndReadsBack)
{
    ewen();
    Nanos before = bench.now();
    // 0x8001 has both end bits set, so a bit lost at either end of the shift would show in the
    // read-back.
    int reads = write_word(10, 0x8001);
    ASSERT_GT(reads, 0) << "busy at first";
    EXPECT_GE(bench.now() - before, Eeprom93c46::kProgramTime);
    EXPECT_EQ(read_word(10), 0x8001);
    ewds();
    EXPECT_EQ(write_word(10, 0x0000), 0) << "refused: ready at once";
    EXPECT_EQ(read_word(10), 0x8001);
}

TEST_F(BridgeEepromTest, WriteWithoutEwenDoesNotTake)
{
    // The EEPROM powers up with writing disabled, so the word keeps its value from the image.
    EXPECT_EQ(write_word(10, 0x1234), 0);
    EXPECT_EQ(read_word(10), default_eeprom_image(CardConfig{})[10]);
}

TEST_F(BridgeEepromTest, ReloadTakesIntcsrFromTheEepromAgain)
{
    ewen();
    write_word(47, 0x0012);  // INTCSR's lower half: PCI interrupt off
    lcr_write(kIntcsr, 0x5B);
    // Programming word 47 changes the EEPROM alone; the register holds what was written to it
    // until bit 5 of the top byte asks for a reload.
    EXPECT_EQ(lcr_read(kIntcsr), 0x5B);
    w(0x20);
    w(0x00);
    EXPECT_EQ(lcr_read(kIntcsr), 0x12);
}

TEST(BridgeEepromFaults, AbsentEepromLeavesDefaultsAndReadsAllOnes)
{
    BenchConfig c;
    c.faults.eeprom.absent = true;
    // Faults have to be in the configuration before the bench is built, since the bridge loads its
    // registers at power-up.
    Bench bench(c);
    EXPECT_EQ(bench.io_read(8, kLcr + kIntcsr) & 0x40, 0u) << "PCI interrupt disabled";
    EXPECT_EQ(bench.io_read(8, kLcr + kCntrlTop) & 0x10, 0x10u) << "status: no valid EEPROM";
}

class StuckBusyBridgeTest : public BridgeEepromTest {
protected:
    StuckBusyBridgeTest() : BridgeEepromTest(make()) {}
    static Faults make()
    {
        Faults f;
        f.eeprom.stuck_busy = true;
        return f;
    }
};

TEST_F(StuckBusyBridgeTest, NeverReportsReady)
{
    ewen();
    // The status never turns ready, so the limit ends the polling; 20000 reads do instead of the
    // default 100000.
    EXPECT_EQ(write_word(10, 0x1234, 20000), -1);
}

class WriteProtectBridgeTest : public BridgeEepromTest {
protected:
    WriteProtectBridgeTest() : BridgeEepromTest(make()) {}
    static Faults make()
    {
        Faults f;
        f.eeprom.write_protect = true;
        return f;
    }
};

TEST_F(WriteProtectBridgeTest, WriteIsNotStoredEvenAfterEwen)
{
    ewen();
    // To the program this looks the same as a write without EWEN: ready at once and the old word
    // still there. The read-back tells it from a good write.
    EXPECT_EQ(write_word(10, 0x1234), 0);
    EXPECT_EQ(read_word(10), default_eeprom_image(CardConfig{})[10]);
}

TEST(DefaultEepromImage, CarriesTheCardsIdentifiers)
{
    CardConfig c;
    // With Ids::Maker words 0 and 1 carry the maker's own ids in place of the bridge's 0x9050. The
    // subsystem id comes before the subsystem vendor, in words 4 and 5.
    c.ids = CardConfig::Ids::Maker;
    c.subvendor = 0x1111;
    c.subid = 0x2222;
    Eeprom93c46::Image im = default_eeprom_image(c);
    EXPECT_EQ(im[0], 0x7E5C);
    EXPECT_EQ(im[1], 0x3F6D);
    EXPECT_EQ(im[2], 0x0680);
    EXPECT_EQ(im[4], 0x2222);
    EXPECT_EQ(im[5], 0x1111);
    // A 32-bit register takes two words, upper half first; the widening keeps the shift in
    // unsigned 32-bit arithmetic.
    EXPECT_EQ((std::uint32_t{im[46]} << 16) | im[47], 0x52u) << "INTCSR, PCI interrupt enabled";
}

}  // namespace
}  // namespace bench
