// The speaker's tone record and the scripted keyboard.
#include <gtest/gtest.h>

#include "bench/bench.h"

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
