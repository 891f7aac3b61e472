// The speaker's tone record, timer channel 2 as a program sees it (modes,
// gate, latch and read-back, OUT2 on port 61h) and the scripted keyboard.
#include <gtest/gtest.h>

#include <ostream>

#include "bench/bench.h"
#include "devices/speaker.h"

namespace bench {
namespace {

TEST(Speaker, ToneIsRecordedWithItsFrequencyStartAndLength)
{
    Bench bench(BenchConfig{});
    bench.advance_to(10 * kMillisecond);
    bench.speaker_on(2000);
    Nanos on = bench.now();
    bench.advance_to(on + 500 * kMillisecond);
    bench.speaker_off();
    ASSERT_EQ(bench.tones().size(), 1u);
    const Tone &t = bench.tones()[0];
    EXPECT_EQ(t.hz, 2002u) << "divisor 1193182 / 2000 = 596";
    EXPECT_EQ(t.start, on - kIoCycle) << "sounds from the write that sets both bits of 61h";
    EXPECT_EQ(t.length, 500 * kMillisecond + 2 * kIoCycle) << "up to the write that clears them";
    EXPECT_FALSE(bench.tone_sounding());
}

TEST(Speaker, NeedsBothBitsOfPort61AndADivisor)
{
    Bench bench(BenchConfig{});
    bench.io_write(8, 0x61, 0x03);
    EXPECT_FALSE(bench.tone_sounding()) << "no divisor loaded yet";
    bench.io_write(8, 0x43, 0xB6);
    bench.io_write(8, 0x42, 0x9B);
    EXPECT_FALSE(bench.tone_sounding()) << "only the low byte";
    bench.io_write(8, 0x42, 0x04);  // 0x049B = 1179: 1012 Hz
    ASSERT_TRUE(bench.tone_sounding());
    EXPECT_EQ(bench.tone_sounding()->hz, 1012u);
    bench.io_write(8, 0x61, 0x01);
    EXPECT_FALSE(bench.tone_sounding());
    EXPECT_EQ(bench.io_read(8, 0x61) & 0x03, 0x01u);
    ASSERT_EQ(bench.tones().size(), 1u);
}

TEST(Speaker, ANewDivisorWhileSoundingStartsANewTone)
{
    Bench bench(BenchConfig{});
    bench.speaker_on(1000);
    bench.advance_to(bench.now() + kMillisecond);
    bench.speaker_on(500);
    bench.speaker_off();
    ASSERT_EQ(bench.tones().size(), 2u);
    EXPECT_EQ(bench.tones()[0].hz, 1000u);
    EXPECT_EQ(bench.tones()[1].hz, 500u);
}

TEST(Speaker, PortsOfTheSpeakerAreClaimed)
{
    Bench bench(BenchConfig{});
    bench.speaker_on(2000);
    bench.speaker_off();
    EXPECT_EQ(bench.unclaimed_count(), 0u);
}

// --- timer channel 2 as a program sees it ---------------------------------------

// Channel 2 and port 61h on a clock the test sets by hand.
struct Pit {
    Clock clock;
    Speaker speaker;
    explicit Pit(SpeakerFaults faults = {}) : speaker(clock, faults) {}
    void out(std::uint16_t port, std::uint8_t v)
    {
        if (port == Speaker::kControlPort)
            speaker.control().io_write(0, 8, v);
        else
            speaker.pit().io_write(static_cast<std::uint16_t>(port - Speaker::kPitBase), 8, v);
    }
    std::uint8_t in(std::uint16_t port)
    {
        if (port == Speaker::kControlPort) return static_cast<std::uint8_t>(speaker.control().io_read(0, 8));
        return static_cast<std::uint8_t>(speaker.pit().io_read(static_cast<std::uint16_t>(port - Speaker::kPitBase), 8));
    }
    bool out2() { return (in(0x61) & Speaker::kOut2) != 0; }
    void program(std::uint8_t control, std::uint16_t count)
    {
        out(0x43, control);
        out(0x42, static_cast<std::uint8_t>(count));
        out(0x42, static_cast<std::uint8_t>(count >> 8));
    }
    std::uint16_t latched_count()
    {
        out(0x43, 0x80);  // channel 2, counter latch
        const std::uint8_t low = in(0x42);
        return static_cast<std::uint16_t>(low | in(0x42) << 8);
    }
    // The n-th clock edge after the one at or before t.
    static Nanos edge_after(Nanos t, std::uint64_t n) { return Speaker::edge_time(Speaker::edges_until(t) + n); }
};

constexpr Nanos kBetweenEdges = 400;  // a write made between two clock edges (edge 0 at 0, edge 1 at 839)

TEST(Timer2, ClockEdgesLieOnTheGridOfTheTimersClock)
{
    EXPECT_EQ(Speaker::edge_time(0), 0u);
    EXPECT_EQ(Speaker::edge_time(1), 839u) << "838.1 ns, the first whole nanosecond after it";
    EXPECT_EQ(Speaker::edge_time(Speaker::kPitHz), 1000000000u);
    for (std::uint64_t k : {1ull, 2ull, 1193ull, 1193182ull, 1193183ull, 4000000000ull}) {
        EXPECT_EQ(Speaker::edges_until(Speaker::edge_time(k)), k);
        EXPECT_EQ(Speaker::edges_until(Speaker::edge_time(k) - 1), k - 1);
    }
}

TEST(Timer2, Mode0OutputRisesWhenTheCountHasRunOutCountedFromTheNextEdge)
{
    Pit p;
    p.out(0x61, 0x01);  // gate on, speaker data off
    p.clock.now = kBetweenEdges;
    p.out(0x43, 0xB0);
    EXPECT_FALSE(p.out2()) << "the mode 0 control word sets OUT2 low";
    p.out(0x42, 1194 & 0xFF);
    p.out(0x42, 1194 >> 8);
    const Nanos rise = Pit::edge_after(kBetweenEdges, 1 + 1194);  // loaded at the next edge, then 1194 more
    EXPECT_EQ(p.speaker.next_out2_change(p.clock.now), rise);
    EXPECT_GE(rise, kBetweenEdges + 1194 * 1000000000ull / Speaker::kPitHz) << "never before N ticks";
    p.clock.now = rise - 1;
    EXPECT_FALSE(p.out2());
    p.clock.now = rise;
    EXPECT_TRUE(p.out2());
    p.clock.now = rise + 100 * kMillisecond;
    EXPECT_TRUE(p.out2()) << "stays high until the channel is written again";
    EXPECT_EQ(p.speaker.next_out2_change(p.clock.now), std::nullopt);
    p.out(0x42, 0x10);
    EXPECT_FALSE(p.out2()) << "the first byte of a new count sets it low again";
}

TEST(Timer2, Mode0LowGateHoldsTheCount)
{
    Pit p;
    p.out(0x61, 0x01);
    p.clock.now = kBetweenEdges;
    p.program(0xB0, 1000);
    p.clock.now = Pit::edge_after(kBetweenEdges, 1 + 400);  // 400 counted
    EXPECT_EQ(p.latched_count(), 600);
    p.out(0x61, 0x00);
    const Nanos held_from = p.clock.now;
    p.clock.now += 5 * kMillisecond;
    EXPECT_EQ(p.latched_count(), 600) << "gate low: no counting";
    EXPECT_FALSE(p.out2());
    EXPECT_EQ(p.speaker.next_out2_change(p.clock.now), std::nullopt);
    p.out(0x61, 0x01);
    const Nanos rise = Pit::edge_after(p.clock.now, 600);
    EXPECT_EQ(p.speaker.next_out2_change(p.clock.now), rise);
    EXPECT_GT(rise, held_from + 5 * kMillisecond);
}

struct PeriodicCase {
    const char *name;
    std::uint8_t control;
    std::uint16_t count;
    std::vector<bool> levels;  // OUT2 at the load edge and each edge after it, one period and a bit
};

void PrintTo(const PeriodicCase &c, std::ostream *os) { *os << c.name; }

class Timer2Periodic : public ::testing::TestWithParam<PeriodicCase> {};

TEST_P(Timer2Periodic, OutputFollowsTheModeEdgeByEdge)
{
    const PeriodicCase &c = GetParam();
    Pit p;
    p.out(0x61, 0x01);
    p.clock.now = kBetweenEdges;
    p.program(c.control, c.count);
    EXPECT_TRUE(p.out2()) << "high until the count is loaded";
    std::vector<bool> got;
    for (std::size_t k = 0; k < c.levels.size(); ++k) {
        p.clock.now = Pit::edge_after(kBetweenEdges, 1 + k);
        got.push_back(p.out2());
        // Just before the next edge the level is the same.
        p.clock.now = Pit::edge_after(kBetweenEdges, 2 + k) - 1;
        EXPECT_EQ(p.out2(), got.back()) << "between edges " << k << " and " << k + 1;
    }
    EXPECT_EQ(got, c.levels);
}

TEST_P(Timer2Periodic, NextChangeIsTheFirstEdgeWithTheOtherLevel)
{
    const PeriodicCase &c = GetParam();
    Pit p;
    p.out(0x61, 0x01);
    p.clock.now = kBetweenEdges;
    p.program(c.control, c.count);
    for (Nanos t = p.clock.now; t < Pit::edge_after(kBetweenEdges, 3 * c.count);) {
        auto next = p.speaker.next_out2_change(t);
        ASSERT_TRUE(next);
        ASSERT_GT(*next, t);
        EXPECT_EQ(p.speaker.out2_at(*next - 1), p.speaker.out2_at(t)) << "no change before it";
        EXPECT_NE(p.speaker.out2_at(*next), p.speaker.out2_at(t));
        t = *next;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Timer2Periodic,
    ::testing::Values(
        // Rate generator: low for the one clock at count 1.
        PeriodicCase{"Mode2", 0xB4, 4, {true, true, true, false, true, true, true, false, true}},
        // Square wave, even count: half high, half low.
        PeriodicCase{"Mode3Even", 0xB6, 4, {true, true, false, false, true, true, false, false, true}},
        // Odd count: the high half is the longer.
        PeriodicCase{"Mode3Odd", 0xB6, 5, {true, true, true, false, false, true, true, true, false, false, true}}),
    [](const ::testing::TestParamInfo<PeriodicCase> &info) { return std::string(info.param.name); });

// The gate's rising edge starts a square wave over from its count at the
// first clock edge after that write, not from when the gate went low.
TEST(Timer2, GateRisingEdgeRestartsTheSquareWaveAtThatEdge)
{
    Pit p;
    p.out(0x61, 0x01);
    p.program(0xB6, 596);
    p.clock.now = 3 * kMillisecond + kBetweenEdges;
    p.out(0x61, 0x00);
    EXPECT_TRUE(p.out2()) << "gate low holds OUT2 high";
    p.clock.now += kMillisecond;
    const Nanos rise = p.clock.now;
    p.out(0x61, 0x01);
    EXPECT_EQ(p.speaker.next_out2_change(rise), Pit::edge_after(rise, 1 + 298));
}

struct ReadCase {
    const char *name;
    std::uint8_t control;        // the mode's control word (its access mode)
    std::uint8_t latch;          // the command that latches the count
    std::vector<std::uint8_t> bytes;  // what port 42h gives, read after read
};

void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class Timer2Read : public ::testing::TestWithParam<ReadCase> {};

// 0x1234 loaded in mode 0, 0x100 edges counted at the latch, read later.
TEST_P(Timer2Read, LatchedCountReadsInTheAccessMode)
{
    const ReadCase &c = GetParam();
    Pit p;
    p.out(0x61, 0x01);
    p.clock.now = kBetweenEdges;
    p.out(0x43, c.control);
    if (c.control & 0x10) p.out(0x42, 0x34);
    if (c.control & 0x20) p.out(0x42, 0x12);
    p.clock.now = Pit::edge_after(kBetweenEdges, 1 + 0x100);
    p.out(0x43, c.latch);
    p.clock.now += kMillisecond;  // the count runs on; the latch holds
    std::vector<std::uint8_t> got;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) got.push_back(p.in(0x42));
    EXPECT_EQ(got, c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    AccessModes, Timer2Read,
    ::testing::Values(
        // Low then high: 1234h - 100h = 1134h; then the live count again.
        ReadCase{"LowThenHigh", 0xB0, 0x80, {0x34, 0x11}},
        ReadCase{"LowOnly", 0x90, 0x80, {0x34}},  // 0034h loaded: 34h - 100h wraps to FF34h
        ReadCase{"HighOnly", 0xA0, 0x80, {0x11}},         // 1200h - 100h = 1100h
        ReadCase{"ReadBackCount", 0xB0, 0xD8, {0x34, 0x11}},
        // Read-back of the status: OUT2 low, count loaded, low-then-high access, mode 0.
        ReadCase{"ReadBackStatus", 0xB0, 0xE8, {0x30}}),
    [](const ::testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

TEST(Timer2, Port61ShowsOut2AndTellsWhenItsBitsChange)
{
    Pit p;
    p.out(0x61, 0x01);
    p.clock.now = kBetweenEdges;
    p.program(0xB0, 100);
    const Nanos rise = Pit::edge_after(kBetweenEdges, 101);
    EXPECT_EQ(p.speaker.next_control_change(Speaker::kOut2, p.clock.now), rise);
    EXPECT_EQ(p.speaker.next_control_change(Speaker::kRefresh, p.clock.now), Speaker::kRefreshPeriod);
    EXPECT_EQ(p.speaker.next_control_change(Speaker::kOut2 | Speaker::kRefresh, p.clock.now),
              std::min(rise, Speaker::kRefreshPeriod));
    EXPECT_EQ(p.speaker.next_control_change(Speaker::kGate | Speaker::kData, p.clock.now), std::nullopt)
        << "the written bits change only when written";
    EXPECT_EQ(p.speaker.pit().next_read_change(0, 8, 0xFF, p.clock.now), Nanos{0})
        << "the count moves at every edge: a poll of 42h is never skipped";
}

TEST(Timer2, DeadClockNeverMovesTheOutput)
{
    Pit p({.timer2_dead = true});
    p.out(0x61, 0x01);
    p.program(0xB0, 100);
    p.clock.now = 10 * kMillisecond;
    EXPECT_FALSE(p.out2()) << "mode 0: low from the control word on";
    EXPECT_EQ(p.speaker.next_out2_change(p.clock.now), std::nullopt);
    p.program(0xB6, 596);
    p.clock.now = 20 * kMillisecond;
    EXPECT_TRUE(p.out2()) << "mode 3: high";
    EXPECT_EQ(p.speaker.next_out2_change(p.clock.now), std::nullopt);
}

struct KeyCase {
    unsigned key_after;
    bool key_early;
    std::vector<bool> polls;
};

class KeyboardTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyboardTest, KeyBecomesWaitingAtTheScriptedPoll)
{
    BenchConfig c;
    c.key_after = GetParam().key_after;
    c.key_early = GetParam().key_early;
    Bench bench(c);
    std::vector<bool> got;
    for (std::size_t i = 0; i < GetParam().polls.size(); ++i) got.push_back(bench.key_waiting());
    EXPECT_EQ(got, GetParam().polls);
    EXPECT_EQ(bench.read_key(), Bench::kEnterKey);
    EXPECT_FALSE(bench.key_waiting()) << "reading removed it";
}

INSTANTIATE_TEST_SUITE_P(Scripts, KeyboardTest,
                         ::testing::Values(KeyCase{1, false, {true, true}}, KeyCase{3, false, {false, false, true}},
                                           KeyCase{5, true, {true}}));

TEST(Keyboard, ReadingWithNoKeyWaitingPressesOne)
{
    BenchConfig c;
    c.key_after = 1000;
    Bench bench(c);
    EXPECT_EQ(bench.read_key(), Bench::kEnterKey);
    EXPECT_FALSE(bench.key_waiting());
}

}  // namespace
}  // namespace bench
