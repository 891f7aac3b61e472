// The DOS runtime's wait on the bench, in the emulator harness: DELAYS.COM
// (delay_waits.cpp) marks the start and end of each wait on the console and
// the harness stamps each mark with the bench's virtual time.  No wait may
// end early: not the plain one-shots, not the count of a sounding tone's
// periods, not with interrupts coming 5000 times a second, not with timer
// channel 2 dead or a port 61h whose bit 5 toggles at every read (the wait
// then falls back to the BIOS and still ends).  In the wait the program
// touches timer channel 2 and port 61h only.
#include "emu/dos_machine.h"

#include "devices/speaker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

using bench::kMicrosecond;
using bench::kMillisecond;
using bench::Nanos;

struct WaitCase {
    const char *name;
    const char *args;    // DELAYS.COM's command line: [tone] [irq] MS...
    bool tone;
    bool interrupts;     // the shared-line device pulses line 11 5000 times a second
    bool timer2_dead;
    bool port61_toggles = false;  // bit 5 is no OUT2: the wait must find out and fall back
};

void PrintTo(const WaitCase &c, std::ostream *os) { *os << c.name; }

struct Wait {
    unsigned ms;
    Nanos start, end;
};

class DelayTest : public ::testing::TestWithParam<WaitCase> {};

std::vector<std::uint8_t> load(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_P(DelayTest, NoWaitEndsEarlyAndTheWaitTouchesOnlyTheTimerPorts)
{
    const WaitCase &c = GetParam();
    bench::BenchConfig config;
    if (c.interrupts) config.faults.shared_line.rate = 5000;
    config.faults.speaker.timer2_dead = c.timer2_dead;
    config.faults.speaker.port61_toggles = c.port61_toggles;
    bench::Bench bench(config);
    emu::DosMachine machine(bench);

    std::string console;
    std::vector<Nanos> marks;
    bool in_wait = false, summary = false;
    std::vector<bench::PortAccess> foreign;  // accesses in a wait other than 42h, 43h, 61h
    machine.console_sink = [&](std::string_view text) {
        for (char ch : text) {
            if (ch == '\n') summary = true;  // the marks end with the summary line
            if (summary) continue;
            if (ch == 's' || ch == 'e') marks.push_back(bench.now());
            if (ch == 's') in_wait = true;
            if (ch == 'e') in_wait = false;
        }
        console += text;
    };
    bench.set_access_observer([&](const bench::PortAccess &a) {
        if (!in_wait || a.port == 0x42 || a.port == 0x43 || a.port == 0x61) return;
        // The handler's end of interrupt, slave then master.
        if (c.interrupts && a.write && a.value == 0x20 && (a.port == 0xA0 || a.port == 0x20)) return;
        foreign.push_back(a);
    });
    machine.set_time_limit(120000 * kMillisecond);
    std::vector<std::uint8_t> image = load(DELAYS_COM);
    ASSERT_FALSE(image.empty()) << DELAYS_COM;
    machine.load_com(image, std::string(" ") + c.args);
    const emu::RunResult r = machine.run();
    bench.set_access_observer(nullptr);
    ASSERT_EQ(r.end, emu::RunResult::End::Exited) << r.message;

    std::vector<unsigned> asked;
    for (const char *p = c.args; *p != '\0';) {
        if (*p >= '0' && *p <= '9') {
            unsigned ms = 0;
            while (*p >= '0' && *p <= '9') ms = ms * 10 + static_cast<unsigned>(*p++ - '0');
            asked.push_back(ms);
        } else {
            ++p;
        }
    }
    ASSERT_EQ(marks.size(), 2 * asked.size()) << console;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const Nanos ms = asked[i], length = marks[2 * i + 1] - marks[2 * i];
        EXPECT_GE(length, ms * kMillisecond) << "the " << ms << " ms wait ended early";
        if (c.timer2_dead) {
            // The BIOS wait: a short wait gets one period of its clock more.
            if (i > 0 && ms < 100) {
                EXPECT_GE(length, ms * kMillisecond + 900 * kMicrosecond) << ms << " ms";
            }
            continue;
        }
        // Rounded up to the clock's ticks, the count loaded at the next
        // tick, a few port accesses; with a tone, up to a period more
        // (2000 Hz: 500 us): part of a half period until the first change
        // of its output, and the time rounded up to whole half periods.
        Nanos slack = ms * kMillisecond / 2000 + 20 * kMicrosecond;
        if (c.tone) slack += 500 * kMicrosecond;
        // The run's first wait also looks at bit 5 over eight reads, which
        // the harness spreads over as many refresh periods.
        if (i == 0) slack += 8 * bench::Speaker::kRefreshPeriod;
        EXPECT_LE(length, ms * kMillisecond + slack) << "the " << ms << " ms wait";
    }
    EXPECT_TRUE(foreign.empty()) << "port " << std::hex << foreign.front().port << " touched in a wait";
    EXPECT_NE(console.find(c.timer2_dead ? "timer2=missing" : "timer2=ok"), std::string::npos) << console;
    if (c.interrupts) {
        const auto at = console.find("interrupts=");
        ASSERT_NE(at, std::string::npos) << console;
        unsigned waited_ms = 0;
        for (unsigned ms : asked) waited_ms += ms;
        EXPECT_GE(std::stoul(console.substr(at + 11)), waited_ms * 5 * 9 / 10) << "interrupts were served";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, DelayTest,
    ::testing::Values(WaitCase{"OneShots", "1 10 500 1000", false, false, false},
                      WaitCase{"ToneHalfPeriods", "tone 1 10 500 1000", true, false, false},
                      WaitCase{"OneShotsUnderInterrupts", "irq 1 10 500 1000", false, true, false},
                      WaitCase{"ToneUnderInterrupts", "tone irq 1 10 500 1000", true, true, false},
                      WaitCase{"DeadTimerFallsBack", "1 10 1 500 1000", false, false, true},
                      WaitCase{"DeadTimerDuringTone", "tone 1 10 1 500", true, false, true},
                      WaitCase{"ToggledBit5FallsBack", "1 10 1 500", false, false, true, true},
                      WaitCase{"ToggledBit5DuringTone", "tone 1 10 1 500", true, false, true, true}),
    [](const ::testing::TestParamInfo<WaitCase> &info) { return std::string(info.param.name); });

}  // namespace
