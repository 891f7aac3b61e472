// How pcrun judges a run from the loader's lines, QEMU's trace and the cards'
// records: the cases the PC itself cannot be made to show (SeaBIOS always
// leaves the cascade line open, and routes the cards to lines 10 and 11).
#include <gtest/gtest.h>

#include "pc/pc_report.h"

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

}  // namespace
