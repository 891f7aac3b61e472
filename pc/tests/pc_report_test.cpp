// How pcrun judges a run from the loader's lines, QEMU's trace and the cards'
// records: the cases the PC itself cannot be made to show (SeaBIOS always
// leaves the cascade line open, and routes the cards to lines 10 and 11).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pc/pc_report.h"
#include "pc/trace_follower.h"

namespace {

pc::TraceAccess access(double t, bool write, std::uint64_t addr, std::uint64_t value, const char *name)
{
    pc::TraceAccess a;
    a.time = t;
    a.write = write;
    a.addr = addr;
    a.value = value;
    a.size = 1;
    a.name = name;
    return a;
}

// A run whose program starts at 1 s and ends at 2 s, with the given loader
// lines after the start line, the card under test on the given line, and
// extra trace entries.
pc::RunFacts run(const std::string &start_masks, const std::string &end_line, int irq_line,
                 std::vector<pc::TraceAccess> during = {}, std::vector<std::string> more_lines = {})
{
    pc::RunFacts f;
    f.kvm = true;
    f.loader_lines = {"start masks=" + start_masks + " port61=30", end_line};
    for (auto &l : more_lines) f.loader_lines.push_back(l);
    f.loader_lines.push_back("done");
    f.trace.push_back(access(1.0, true, 0xE9, 1, "isa-debugcon"));
    for (auto &a : during) f.trace.push_back(a);
    f.trace.push_back(access(2.0, true, 0xE9, 1, "isa-debugcon"));
    pc::CardFacts c;
    c.record.dout_writes = 1;  // under test
    c.record.irq_line = static_cast<std::uint8_t>(irq_line);
    c.record.lcr_base = 0xC100;
    c.record.asic_base = 0xC000;
    f.cards.push_back(c);
    return f;
}

struct LeftCase {
    const char *name;
    std::string start_masks, end_line;
    int irq_line;
    std::vector<std::string> more_lines;
    bool left_as_found;
};

TEST(PcReport, LeftAsFound)
{
    const LeftCase cases[] = {
        {"unchanged", "BC8E", "end status=00 masks=BC8E port61=20", 11, {}, true},
        {"cascade opened for a slave line", "BC8E", "end status=00 masks=B88E port61=20", 11, {}, true},
        {"cascade opened for a master line", "BC8E", "end status=00 masks=B88E port61=20", 5, {}, false},
        {"cascade closed", "B88E", "end status=00 masks=BC8E port61=20", 11, {}, false},
        {"slave line left open", "B88E", "end status=00 masks=B886 port61=20", 11, {}, false},
        {"master line left open", "B88E", "end status=00 masks=B08E port61=20", 3, {}, false},
        {"speaker left on", "B88E", "end status=00 masks=B88E port61=23", 11, {}, false},
        {"refresh bit toggled only", "B88E", "end status=00 masks=B88E port61=00", 11, {}, true},
        {"vector left changed", "B88E", "end status=00 masks=B88E port61=20", 11, {"vector 73 F000:FEA5 -> 1000:0412"},
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pc::Report r = pc::make_report(run(c.start_masks, c.end_line, c.irq_line, {}, c.more_lines));
        EXPECT_EQ(r.left_as_found, c.left_as_found) << r.text;
        EXPECT_TRUE(r.loader_finished);
        EXPECT_EQ(r.exit_status, 0);
    }
}

TEST(PcReport, PortsAndTonesOnlyWhileTheProgramRuns)
{
    pc::RunFacts f = run("B88E", "end status=01 masks=B88E port61=20", 11,
                         {access(1.1, true, 0x61, 0x23, "pcspk"), access(1.2, false, 0x1F7, 0x50, "ide"),
                          access(1.3, false, 0xC004, 0, "bar-region-2"), access(1.4, true, 0x71, 0, "rtc"),
                          access(1.6, true, 0x61, 0x20, "pcspk")});
    f.trace.insert(f.trace.begin(), access(0.5, false, 0x1F7, 0x50, "ide"));  // the boot, before the start
    f.trace.push_back(access(2.5, true, 0x92, 0, "port92"));                  // after the end
    pc::Report r = pc::make_report(f);
    EXPECT_EQ(r.port_violations, 1u) << r.text;
    EXPECT_NE(r.text.find("pcrun: port-violation read 01F7 value 50 size 1 (ide)"), std::string::npos);
    ASSERT_EQ(r.tones.size(), 1u);
    EXPECT_NEAR(r.tones[0].start_ms, 100, 1e-6);
    EXPECT_NEAR(r.tones[0].length_ms, 500, 1e-6);
    EXPECT_EQ(r.exit_status, 1);
    ASSERT_TRUE(r.program_ms);
    EXPECT_NEAR(*r.program_ms, 1000, 1e-6);
}

TEST(PcReport, OverlappingBlocks)
{
    pc::RunFacts f = run("B88E", "end status=00 masks=B88E port61=20", 11);
    pc::CardFacts other = f.cards[0];
    other.record.dout_writes = 0;
    other.record.asic_base = 0xC200;
    other.record.lcr_base = 0xC180;  // 128 ports from C180h reach into nobody's
    f.cards.push_back(other);
    EXPECT_EQ(pc::make_report(f).block_overlaps, 0u);
    f.cards[1].record.lcr_base = 0xC140;  // onto the first card's bridge block
    EXPECT_EQ(pc::make_report(f).block_overlaps, 1u);
    f.cards[1].record.asic_base = 0xC000;
    EXPECT_EQ(pc::make_report(f).block_overlaps, 2u);
}

TEST(PcReport, ConsoleSplitsLoaderLinesFromProgramText)
{
    pc::ConsoleSplitter s;
    std::string text = s.feed("\x01start masks=B88E port61=30\nHello\r\nwor");
    text += s.feed("ld\r\n\x01" "end status=00 masks=B88E port61=20\n\x01" "done\n");
    EXPECT_EQ(text, "Hello\nworld\n");
    EXPECT_TRUE(s.started());
    ASSERT_EQ(s.loader_lines().size(), 3u);
    EXPECT_EQ(s.loader_lines()[1], "end status=00 masks=B88E port61=20");
}



// --- QEMU's trace, filtered as it is read ------------------------------------------

// A trace as QEMU's log backend writes it: the boot's disk read, the
// loader's start mark, the program's polling of 61h and 42h (most of a real
// trace), a tone, a card access, a console character, a port violation,
// the end mark and the PC's reset after it.
std::string trace_line(double t, bool write, unsigned addr, unsigned value, const char *name)
{
    char line[192];
    std::snprintf(line, sizeof line,
                  "4242@%.6f:memory_region_ops_%s cpu 0 mr 0x55d0c0ffee00 addr 0x%x value 0x%x size 1 name '%s'\n",
                  1799000000.0 + t, write ? "write" : "read", addr, value, name);
    return line;
}

std::string sample_trace()
{
    std::string t = trace_line(0.5, false, 0x1F7, 0x50, "ide");
    t += trace_line(1.0, true, 0xE9, 1, "isa-debugcon");
    for (int n = 0; n < 50; ++n) t += trace_line(1.0 + n * 1e-4, false, 0x61, n % 2 ? 0x20 : 0x00, "pcspk");
    t += trace_line(1.05, true, 0x43, 0xB0, "pit");
    t += trace_line(1.06, false, 0x42, 0x12, "pit");
    t += trace_line(1.1, true, 0x61, 0x23, "pcspk");
    t += trace_line(1.2, false, 0x1F7, 0x50, "ide");
    t += trace_line(1.3, false, 0xC004, 0, "bar-region-2");
    t += trace_line(1.4, true, 0xE9, 'H', "isa-debugcon");
    t += trace_line(1.6, true, 0x61, 0x20, "pcspk");
    t += "4242@1799000001.700000:some_other_event of no port\n";
    t += trace_line(2.0, true, 0xE9, 1, "isa-debugcon");
    t += trace_line(2.5, true, 0x92, 0, "port92");
    return t;
}

pc::RunFacts facts_with_trace(std::vector<pc::TraceAccess> trace)
{
    pc::RunFacts f = run("B88E", "end status=01 masks=B88E port61=20", 11);
    f.trace = std::move(trace);
    return f;
}

// The report made from the lines the filter keeps is the report made from
// the whole trace, line for line, and the polling is gone.
TEST(PcTrace, TheFilteredTraceGivesTheWholeTracesReport)
{
    const std::string text = sample_trace();
    std::vector<pc::TraceAccess> whole;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (pc::TraceAccess a; pc::parse_trace_line(line, a)) whole.push_back(a);
    pc::TraceFilter filter(true);
    filter.feed(text);
    filter.finish();
    EXPECT_EQ(filter.lines(), whole.size() + 1);

    const pc::Report all = pc::make_report(facts_with_trace(whole));
    const pc::Report kept = pc::make_report(facts_with_trace(filter.accesses()));
    EXPECT_EQ(kept.text, all.text);
    EXPECT_EQ(all.port_violations, 1u) << all.text;
    EXPECT_EQ(all.tones.size(), 1u) << all.text;
    ASSERT_TRUE(all.program_ms);
    // Kept: the two disk reads, the two marks, the speaker's two writes and
    // the PC's reset; the 61h and 8254 polling, the card's block and the
    // console's character are not.
    EXPECT_EQ(filter.accesses().size(), 7u);
    for (const pc::TraceAccess &a : filter.accesses()) {
        EXPECT_TRUE(a.write || (a.addr != 0x61 && a.addr != 0x42)) << a.addr;
        EXPECT_NE(a.name, "bar-region-2");
    }
    EXPECT_EQ(std::count(filter.text().begin(), filter.text().end(), '\n'), 7);
}

// QEMU's writes cut the lines anywhere: pieces of any length give the same
// lines, and a last line without its end is still read.
TEST(PcTrace, LinesCutAnywhereAreReadWhole)
{
    std::string text = sample_trace();
    text.pop_back();  // the last line without its LF
    pc::TraceFilter whole;
    whole.feed(text);
    whole.finish();
    for (std::size_t piece : {1u, 2u, 7u, 64u, 113u}) {
        SCOPED_TRACE(piece);
        pc::TraceFilter cut;
        for (std::size_t at = 0; at < text.size(); at += piece) cut.feed(std::string_view(text).substr(at, piece));
        cut.finish();
        ASSERT_EQ(cut.accesses().size(), whole.accesses().size());
        EXPECT_EQ(cut.lines(), whole.lines());
        for (std::size_t n = 0; n < cut.accesses().size(); ++n) {
            EXPECT_EQ(cut.accesses()[n].addr, whole.accesses()[n].addr) << n;
            EXPECT_EQ(cut.accesses()[n].time, whole.accesses()[n].time) << n;
            EXPECT_EQ(cut.accesses()[n].name, whole.accesses()[n].name) << n;
        }
    }
    EXPECT_EQ(whole.accesses().back().addr, 0x92u);
}

// The follower reads the FIFO while its writer (QEMU) writes, one line a
// write as a line-buffered log does and more than the pipe holds; once the
// writer has ended every line it wrote has been read, the last too.
TEST(PcTrace, TheFollowerReadsEveryLineItsWriterWrote)
{
    char dir[] = "/tmp/pc-trace-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/trace.fifo";
    constexpr int kViolations = 20000;
    std::uint64_t lines_written = 0;
    {
        pc::TraceFollower follower;
        std::string why;
        ASSERT_TRUE(follower.start(fifo, why)) << why;
        std::thread writer([&] {
            std::FILE *f = std::fopen(fifo.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::setvbuf(f, nullptr, _IOLBF, 0);
            for (int n = 0; n < kViolations; ++n) {
                for (int poll = 0; poll < 5; ++poll, ++lines_written)
                    std::fputs(trace_line(n * 1e-3, false, 0x61, 0x20, "pcspk").c_str(), f);
                std::fputs(trace_line(n * 1e-3, false, 0x1F7, static_cast<unsigned>(n), "ide").c_str(), f);
                ++lines_written;
            }
            std::fputs(trace_line(99, true, 0x92, 0, "port92").c_str(), f);
            ++lines_written;
            std::fclose(f);
        });
        writer.join();
        pc::TraceFilter &kept = follower.finish();
        EXPECT_EQ(kept.lines(), lines_written);
        ASSERT_EQ(kept.accesses().size(), static_cast<std::size_t>(kViolations) + 1);
        EXPECT_EQ(kept.accesses()[kViolations - 1].value, static_cast<std::uint64_t>(kViolations - 1));
        EXPECT_EQ(kept.accesses().back().addr, 0x92u);
    }
    EXPECT_NE(::access(fifo.c_str(), F_OK), 0) << "the FIFO is removed";
    ::rmdir(dir);
}

// A QEMU that never opened its trace (it could not start): the follower
// ends at once with nothing.
TEST(PcTrace, AFollowerWhoseWriterNeverCameEndsWithNothing)
{
    char dir[] = "/tmp/pc-trace-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    pc::TraceFollower follower;
    std::string why;
    ASSERT_TRUE(follower.start(std::string(dir) + "/trace.fifo", why)) << why;
    EXPECT_EQ(follower.finish().lines(), 0u);
    ::rmdir(dir);
}

}  // namespace
