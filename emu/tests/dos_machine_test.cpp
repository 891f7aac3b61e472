// The harness's processor side on small hand-assembled programs: line ends,
// a program's own handler for a software interrupt (and chaining to the
// service), the wait service's time, and the faults a program must not get
// away with.
#include "emu/dos_machine.h"
#include "emu/unicorn_stores.h"

#include "devices/eeprom93c46.h"
#include "devices/speaker.h"
#include "scenarios/report_lines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Code = std::vector<std::uint8_t>;

class DosMachineTest : public ::testing::Test {
protected:
    bench::Bench bench{bench::BenchConfig{}};
    emu::DosMachine machine{bench};
    std::string console;

    emu::RunResult run(const Code &code)
    {
        machine.console_sink = [this](std::string_view t) { console += t; };
        machine.set_instruction_limit(100000);
        machine.load_com(code);
        return machine.run();
    }
};

// Offsets below are from the start of the .COM, loaded at 100h.
TEST_F(DosMachineTest, CrLfBecomesLfEvenWhenSplitAcrossWrites)
{
    const Code code = {
        0xBA, 0x1E, 0x01,        // 100 mov dx, 11Eh ("x\r")
        0xB9, 0x02, 0x00,        // 103 mov cx, 2
        0xBB, 0x01, 0x00,        // 106 mov bx, 1
        0xB4, 0x40,              // 109 mov ah, 40h
        0xCD, 0x21,              // 10B int 21h
        0xBA, 0x20, 0x01,        // 10D mov dx, 120h ("\ny\r")
        0xB9, 0x03, 0x00,        // 110 mov cx, 3
        0xB4, 0x40,              // 113 mov ah, 40h
        0xCD, 0x21,              // 115 int 21h
        0xB8, 0x05, 0x4C,        // 117 mov ax, 4C05h
        0xCD, 0x21,              // 11A int 21h
        0x90, 0x90,              // 11C
        'x', '\r', '\n', 'y', '\r',  // 11E
    };
    const emu::RunResult r = run(code);
    ASSERT_EQ(r.end, emu::RunResult::End::Exited) << r.message;
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(console, "x\ny\r");  // a CR with no LF after it stays
}

// The program hooks int 21h with a handler that counts and jumps on to the
// handler it found; two character writes go through it, then it puts the
// vector back and exits with the count.
TEST_F(DosMachineTest, ProgramsOwnHandlerRunsAndChainsToTheService)
{
    Code code = {
        0x31, 0xC0,                    // 100 xor ax, ax
        0x8E, 0xC0,                    // 102 mov es, ax
        0x26, 0xA1, 0x84, 0x00,        // 104 mov ax, es:[84h]
        0xA3, 0x50, 0x01,              // 108 mov [150h], ax      old offset
        0x26, 0xA1, 0x86, 0x00,        // 10B mov ax, es:[86h]
        0xA3, 0x52, 0x01,              // 10F mov [152h], ax      old segment
        0xFA,                          // 112 cli
        0x26, 0xC7, 0x06, 0x84, 0x00, 0x3E, 0x01,  // 113 mov word es:[84h], 13Eh
        0x26, 0x8C, 0x0E, 0x86, 0x00,  // 11A mov es:[86h], cs
        0xFB,                          // 11F sti
        0xB4, 0x02,                    // 120 mov ah, 2
        0xB2, 0x41,                    // 122 mov dl, 'A'
        0xCD, 0x21,                    // 124 int 21h
        0xCD, 0x21,                    // 126 int 21h
        0xA1, 0x50, 0x01,              // 128 mov ax, [150h]
        0x26, 0xA3, 0x84, 0x00,        // 12B mov es:[84h], ax
        0xA1, 0x52, 0x01,              // 12F mov ax, [152h]
        0x26, 0xA3, 0x86, 0x00,        // 132 mov es:[86h], ax
        0xA0, 0x54, 0x01,              // 136 mov al, [154h]      the count
        0xB4, 0x4C,                    // 139 mov ah, 4Ch
        0xCD, 0x21,                    // 13B int 21h
        0x90,                          // 13D
        0x2E, 0xFE, 0x06, 0x54, 0x01,  // 13E handler: inc byte cs:[154h]
        0x2E, 0xFF, 0x2E, 0x50, 0x01,  // 143 jmp far cs:[150h]
    };
    code.resize(0x55, 0);  // 150h old offset, 152h old segment, 154h count
    const emu::RunResult r = run(code);
    ASSERT_EQ(r.end, emu::RunResult::End::Exited) << r.message;
    EXPECT_EQ(console, "AA");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(machine.report().vectors_not_restored.empty());
}

TEST_F(DosMachineTest, WaitServiceTakesTheTimeAskedFor)
{
    const Code code = {
        0xB4, 0x86,        // mov ah, 86h
        0xB9, 0x01, 0x00,  // mov cx, 1
        0xBA, 0xA0, 0x86,  // mov dx, 86A0h     CX:DX = 100000 us
        0xCD, 0x15,        // int 15h
        0x9C,              // pushf
        0x58,              // pop ax            carry clear: AL bit 0
        0x24, 0x01,        // and al, 1
        0xB4, 0x4C,        // mov ah, 4Ch
        0xCD, 0x21,        // int 21h
    };
    const bench::Nanos before = bench.now();
    const emu::RunResult r = run(code);
    ASSERT_EQ(r.end, emu::RunResult::End::Exited) << r.message;
    EXPECT_EQ(r.status, 0);
    const bench::Nanos waited = bench.now() - before;
    EXPECT_EQ(waited, 100000 * bench::kMicrosecond) << "the instructions take no time";
}

// Ctrl-C at the start: the first console output finds it.  The program
// points vector `hooked` at a handler that counts and returns with iret,
// writes 'A' and 'B', and exits with the count.
Code break_program(std::uint8_t hooked)
{
    Code code = {
        0xB8, hooked, 0x25,            // 100 mov ax, 25xxh     set vector xx
        0xBA, 0x40, 0x01,              // 103 mov dx, 140h
        0xCD, 0x21,                    // 106 int 21h
        0xB4, 0x02,                    // 108 mov ah, 2
        0xB2, 0x41,                    // 10A mov dl, 'A'
        0xCD, 0x21,                    // 10C int 21h
        0xB4, 0x02,                    // 10E mov ah, 2
        0xB2, 0x42,                    // 110 mov dl, 'B'
        0xCD, 0x21,                    // 112 int 21h
        0xA0, 0x50, 0x01,              // 114 mov al, [150h]    the count
        0xB4, 0x4C,                    // 117 mov ah, 4Ch
        0xCD, 0x21,                    // 119 int 21h
    };
    code.resize(0x40, 0x90);
    const Code handler = {0x2E, 0xFE, 0x06, 0x50, 0x01,  // 140 inc byte cs:[150h]
                          0xCF};                         // 145 iret
    code.insert(code.end(), handler.begin(), handler.end());
    code.resize(0x51, 0);
    return code;
}

TEST_F(DosMachineTest, ABreakRunsTheProgramsHandlerAndTheOutputCallIsMadeAgain)
{
    machine.set_break_at(0);
    const emu::RunResult r = run(break_program(0x23));
    ASSERT_EQ(r.end, emu::RunResult::End::Exited) << r.message;
    EXPECT_FALSE(r.ended_by_break);
    EXPECT_EQ(console, "AB");
    EXPECT_EQ(r.status, 1) << "the handler ran once";
    EXPECT_TRUE(machine.report().vectors_not_restored.empty()) << "DOS puts int 23h back at the end";
}

TEST_F(DosMachineTest, ABreakWithDosOwnHandlerEndsTheProgramAtTheOutputAndLeavesItsVectors)
{
    machine.set_break_at(0);
    const emu::RunResult r = run(break_program(0x0D));
    ASSERT_EQ(r.end, emu::RunResult::End::Exited) << r.message;
    EXPECT_TRUE(r.ended_by_break);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(console, "") << "ended before the first output";
    const auto changed = machine.report().vectors_not_restored;
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].vector, 0x0D);
}

TEST_F(DosMachineTest, ABreakComesOnlyFromItsTimeOn)
{
    machine.set_break_at(10 * bench::kMillisecond);
    const emu::RunResult r = run(break_program(0x23));
    ASSERT_EQ(r.end, emu::RunResult::End::Exited) << r.message;
    EXPECT_EQ(console, "AB");
    EXPECT_EQ(r.status, 0) << "no break before its time";
}
// A loop that polls port 61h, masks one bit at once ("in al, 61h; and al,
// MASK") and counts its changes until it has seen 1000, with timer channel
// 2 running a square wave of count 100 (a change every 50 ticks).  The
// harness moves time on between the polls that read the same bits, to the
// bits' next change: the loop must still see every change (a change
// skipped would cost the count a whole further period), and it gets there
// in a few instructions per change instead of a poll per half microsecond.
struct PollCase {
    const char *name;
    std::uint8_t mask;
    bench::Nanos change_period;  // between two changes of the bit
    // Device events among the polls (another device pulsing the card's
    // line, masked at the controller), which cut the moves of time short,
    // so that polls come at every phase of the bit's changes.
    std::optional<double> shared_line_hz;
};

void PrintTo(const PollCase &c, std::ostream *os) { *os << c.name; }

class DosMachinePollTest : public ::testing::TestWithParam<PollCase> {};

TEST_P(DosMachinePollTest, FastForwardSeesEveryChangeOfThePolledBits)
{
    const PollCase &c = GetParam();
    constexpr unsigned kChanges = 1000;
    const Code code = {
        0xB0, 0x01,              // 100 mov al, 1       gate on, speaker off
        0xE6, 0x61,              // 102 out 61h, al
        0xB0, 0xB6,              // 104 mov al, B6h     channel 2, mode 3
        0xE6, 0x43,              // 106 out 43h, al
        0xB0, 0x64,              // 108 mov al, 100
        0xE6, 0x42,              // 10A out 42h, al
        0x30, 0xC0,              // 10C xor al, al
        0xE6, 0x42,              // 10E out 42h, al
        0x31, 0xC9,              // 110 xor cx, cx
        0xE4, 0x61,              // 112 in al, 61h
        0x24, c.mask,            // 114 and al, MASK
        0x88, 0xC3,              // 116 mov bl, al
        0xE4, 0x61,              // 118 in al, 61h      the poll
        0x24, c.mask,            // 11A and al, MASK
        0x38, 0xD8,              // 11C cmp al, bl
        0x74, 0xF8,              // 11E je 118h
        0x88, 0xC3,              // 120 mov bl, al
        0x41,                    // 122 inc cx
        0x81, 0xF9, kChanges & 0xFF, kChanges >> 8,  // 123 cmp cx, 1000
        0x75, 0xEF,              // 127 jne 118h
        0xB8, 0x00, 0x4C,        // 129 mov ax, 4C00h
        0xCD, 0x21,              // 12C int 21h
    };
    bench::BenchConfig config;
    config.faults.shared_line.rate = c.shared_line_hz;
    bench::Bench bench(config);
    emu::DosMachine machine(bench);
    machine.set_instruction_limit(100000);
    machine.load_com(code);
    const emu::RunResult r = machine.run();
    ASSERT_EQ(r.end, emu::RunResult::End::Exited) << r.message;
    // The first change comes within one period of the start, each further
    // one a period later; the loop sees each within a poll.
    const bench::Nanos took = bench.now();
    EXPECT_GE(took, (kChanges - 1) * c.change_period);
    EXPECT_LE(took, kChanges * c.change_period + 5 * bench::kMicrosecond);
    EXPECT_LT(machine.instructions(), 20u * kChanges) << "the polls were not fast-forwarded";
}

INSTANTIATE_TEST_SUITE_P(
    Port61, DosMachinePollTest,
    ::testing::Values(PollCase{"Out2", 0x20, 50 * 1000000000ull / bench::Speaker::kPitHz, std::nullopt},
                      PollCase{"Out2AmongDeviceEvents", 0x20, 50 * 1000000000ull / bench::Speaker::kPitHz, 7919},
                      PollCase{"RefreshToggle", 0x10, bench::Speaker::kRefreshPeriod, std::nullopt},
                      PollCase{"RefreshAmongDeviceEvents", 0x10, bench::Speaker::kRefreshPeriod, 7919}),
    [](const ::testing::TestParamInfo<PollCase> &info) { return info.param.name; });

// A polling loop moved on ends where its reads one by one would have ended
// it: on the bench's I/O cycles after its last read, not at the change
// itself, as the host runner's reads (one I/O cycle each, the instructions
// between them taking no time) see it.  The same loop with its poll split
// between two instructions is never moved on; both must see the ten
// changes of OUT2 (a square wave of count 100: 50 ticks, off the I/O
// cycle's grid) at the same virtual times.
TEST(DosMachinePollGrid, AMovedLoopEndsWhereItsReadsOneByOneEnd)
{
    const Code prefix = {
        0xB0, 0x01,  // 100 mov al, 1       gate on, speaker off
        0xE6, 0x61,  // 102 out 61h, al
        0xB0, 0xB6,  // 104 mov al, B6h     channel 2, mode 3
        0xE6, 0x43,  // 106 out 43h, al
        0xB0, 0x64,  // 108 mov al, 100
        0xE6, 0x42,  // 10A out 42h, al
        0x30, 0xC0,  // 10C xor al, al
        0xE6, 0x42,  // 10E out 42h, al
        0x31, 0xC9,  // 110 xor cx, cx
        0xE4, 0x61,  // 112 in al, 61h
        0x24, 0x20,  // 114 and al, 20h
        0x88, 0xC3,  // 116 mov bl, al
    };
    const Code moved = {
        0xE4, 0x61, 0x24, 0x20,  // 118 in al, 61h; and al, 20h
        0x38, 0xD8, 0x74, 0xF8,  // 11C cmp al, bl; je 118h
        0x88, 0xC3, 0x41,        // 120 mov bl, al; inc cx
        0x83, 0xF9, 0x0A,        // 123 cmp cx, 10
        0x75, 0xF0,              // 126 jne 118h
        0xB8, 0x00, 0x4C, 0xCD, 0x21,
    };
    // Two copies of the poll, and each change sends the loop to the other
    // one: no read follows a read of the same instruction.
    const Code split = {
        0xE4, 0x61, 0x24, 0x20,  // 118 A: in al, 61h; and al, 20h
        0x38, 0xD8, 0x75, 0x0A,  // 11C cmp al, bl; jne 12Ah
        0xE4, 0x61, 0x24, 0x20,  // 120 B: in al, 61h; and al, 20h
        0x38, 0xD8, 0x74, 0xF0,  // 124 cmp al, bl; je 118h
        0xEB, 0x0A,              // 128 jmp 134h
        0x88, 0xC3, 0x41,        // 12A mov bl, al; inc cx
        0x83, 0xF9, 0x0A,        // 12D cmp cx, 10
        0x75, 0xEE,              // 130 jne 120h       on at B
        0xEB, 0x0A,              // 132 jmp 13Eh
        0x88, 0xC3, 0x41,        // 134 mov bl, al; inc cx
        0x83, 0xF9, 0x0A,        // 137 cmp cx, 10
        0x75, 0xDC,              // 13A jne 118h       on at A
        0xEB, 0x00,              // 13C jmp 13Eh
        0xB8, 0x00, 0x4C, 0xCD, 0x21,
    };
    const auto end_time = [&](const Code &loop, std::uint64_t &instructions) {
        Code code = prefix;
        code.insert(code.end(), loop.begin(), loop.end());
        bench::Bench bench(bench::BenchConfig{});
        emu::DosMachine machine(bench);
        machine.set_instruction_limit(1000000);
        machine.load_com(code);
        const emu::RunResult r = machine.run();
        EXPECT_EQ(r.end, emu::RunResult::End::Exited) << r.message;
        instructions = machine.instructions();
        return bench.now();
    };
    std::uint64_t moved_instructions = 0, split_instructions = 0;
    const bench::Nanos moved_end = end_time(moved, moved_instructions);
    const bench::Nanos split_end = end_time(split, split_instructions);
    EXPECT_EQ(moved_end, split_end);
    EXPECT_LT(moved_instructions * 10, split_instructions) << "the moved loop was not moved on";
}

// The EEPROM's ready wait after a write is a poll of the bridge's CNTRL
// byte, fast-forwarded to the end of the programming cycle: the write takes
// its whole programming time, is read back right, and the wait costs a few
// reads instead of one per half microsecond of it.
TEST(DosMachineEepromWait, TheReadyWaitIsFastForwardedToTheEndOfTheProgrammingCycle)
{
    bench::BenchConfig config;
    config.ports_of_eeprom_utility = true;
    bench::Bench bench(config);
    emu::DosMachine machine(bench);
    std::string console;
    machine.console_sink = [&](std::string_view t) { console += t; };
    constexpr std::uint16_t kCntrlTop = 0xE053;  // the default card's bridge block at E000h
    unsigned reads = 0;
    bench.set_access_observer([&](const bench::PortAccess &a) { reads += !a.write && a.port == kCntrlTop; });
    std::ifstream f(EE7E5C_COM, std::ios::binary);
    const Code image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    machine.load_com(image, " write 7 0x1234");
    const emu::RunResult r = machine.run();
    ASSERT_EQ(r.end, emu::RunResult::End::Exited) << r.message;
    EXPECT_EQ(console, report::ee_written(0x07, 0x1234));
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(bench.now(), bench::Eeprom93c46::kProgramTime);
    // The read-back's 16 reads and a handful of polls; polled read by read
    // the wait alone would take thousands.
    EXPECT_LT(reads, 40u) << "the ready wait was not fast-forwarded";
}

// A request that waits at a masked line is taken right after the write
// that opens the line, before the next instruction: the handler sees CX
// as that write left it.  The line is the card's (11, behind the slave),
// pulsed by another device every millisecond while it is masked.
TEST(DosMachineInterrupts, ARequestBehindTheMaskIsTakenRightAfterTheWriteThatOpensTheLine)
{
    Code code = {
        0xFA,                                      // 100 cli
        0x31, 0xC0,                                // 101 xor ax, ax
        0x8E, 0xC0,                                // 103 mov es, ax
        0x26, 0xC7, 0x06, 0xCC, 0x01, 0x40, 0x01,  // 105 mov word es:[1CCh], 140h  vector 73h
        0x26, 0x8C, 0x0E, 0xCE, 0x01,              // 10C mov es:[1CEh], cs
        0xE4, 0x21,                                // 111 in al, 21h
        0x24, 0xFB,                                // 113 and al, FBh
        0xE6, 0x21,                                // 115 out 21h, al    the cascade open
        0xB4, 0x86,                                // 117 mov ah, 86h
        0x31, 0xC9,                                // 119 xor cx, cx
        0xBA, 0x88, 0x13,                          // 11B mov dx, 5000   5 ms, the line's pulses held
        0xCD, 0x15,                                // 11E int 15h
        0xFB,                                      // 120 sti
        0xE4, 0xA1,                                // 121 in al, A1h
        0x24, 0xF7,                                // 123 and al, F7h
        0x31, 0xC9,                                // 125 xor cx, cx
        0xE6, 0xA1,                                // 127 out A1h, al    line 11 open
        0x41, 0x41, 0x41, 0x41,                    // 129 inc cx (4 times)
        0xFA,                                      // 12D cli
        0x2E, 0xA0, 0x50, 0x01,                    // 12E mov al, cs:[150h]  CL at the handler's entry
        0xB4, 0x4C,                                // 132 mov ah, 4Ch
        0xCD, 0x21,                                // 134 int 21h
    };
    code.resize(0x40, 0x90);
    const Code handler = {
        0x2E, 0x88, 0x0E, 0x50, 0x01,  // 140 mov cs:[150h], cl
        0xB0, 0x20,                    // 145 mov al, 20h
        0xE6, 0xA0,                    // 147 out A0h, al   end of interrupt, slave
        0xE6, 0x20,                    // 149 out 20h, al   and master
        0xCF,                          // 14B iret
    };
    code.insert(code.end(), handler.begin(), handler.end());
    code.resize(0x50, 0x90);
    code.push_back(0xFF);  // 150 CL at the handler's entry: FFh, not entered
    bench::BenchConfig config;
    config.faults.shared_line.rate = 1000;
    bench::Bench bench(config);
    emu::DosMachine machine(bench);
    machine.set_instruction_limit(100000);
    machine.load_com(code);
    const emu::RunResult r = machine.run();
    ASSERT_EQ(r.end, emu::RunResult::End::Exited) << r.message;
    EXPECT_EQ(r.status, 0) << "FFh: never taken; 1 to 4: taken some instructions late";
    EXPECT_EQ(machine.interrupts_taken(), 1u);
}

// A program that stores into code it has run already, or into the next
// instruction of the block it is running, runs the new code: the
// processor's check for written code sees every guest store, however the
// harness answers the page collection each store takes (unicorn_stores.cpp).
struct RewriteCase {
    const char *name;
    Code code;
    int status;  // the new code's; the old one's gives another
};

void PrintTo(const RewriteCase &c, std::ostream *os) { *os << c.name; }

class DosMachineRewriteTest : public DosMachineTest, public ::testing::WithParamInterface<RewriteCase> {};

TEST_P(DosMachineRewriteTest, ProgramThatRewritesItsOwnCodeRunsTheNewCode)
{
    const emu::RunResult r = run(GetParam().code);
    ASSERT_EQ(r.end, emu::RunResult::End::Exited) << r.message;
    EXPECT_EQ(r.status, GetParam().status);
}

Code rewritten_routine()
{
    Code code = {
        0xE8, 0x1D, 0x00,              // 100 call 120h         AL = 1
        0x88, 0xC3,                    // 103 mov bl, al
        0xC6, 0x06, 0x21, 0x01, 0x05,  // 105 mov byte [121h], 5  the routine's immediate
        0xE8, 0x13, 0x00,              // 10A call 120h         AL = 5, not 1 again
        0x00, 0xD8,                    // 10D add al, bl
        0xB4, 0x4C,                    // 10F mov ah, 4Ch
        0xCD, 0x21,                    // 111 int 21h
    };
    code.resize(0x20, 0x90);
    const Code routine = {0xB0, 0x01,  // 120 mov al, 1
                          0xC3};       // 122 ret
    code.insert(code.end(), routine.begin(), routine.end());
    return code;
}

INSTANTIATE_TEST_SUITE_P(
    Rewrites, DosMachineRewriteTest,
    ::testing::Values(
        // A routine called once, its immediate rewritten, called again: 1 + 5.
        RewriteCase{"RoutineAlreadyRun", rewritten_routine(), 6},
        // A routine copied to a page without code (its stores took the fast
        // path there), called, rewritten through the same page, called again.
        RewriteCase{"RoutineOnAPageThatTookStoresFirst",
                    {
                        0xB8, 0x00, 0x20,                    // 100 mov ax, 2000h
                        0x8E, 0xC0,                          // 103 mov es, ax
                        0x26, 0xC6, 0x06, 0x00, 0x00, 0xB0,  // 105 mov byte es:[0], B0h  mov al, 1
                        0x26, 0xC6, 0x06, 0x01, 0x00, 0x01,  // 10B mov byte es:[1], 01h
                        0x26, 0xC6, 0x06, 0x02, 0x00, 0xCB,  // 111 mov byte es:[2], CBh  retf
                        0x9A, 0x00, 0x00, 0x00, 0x20,        // 117 call far 2000:0000   AL = 1
                        0x88, 0xC3,                          // 11C mov bl, al
                        0x26, 0xC6, 0x06, 0x01, 0x00, 0x05,  // 11E mov byte es:[1], 5
                        0x9A, 0x00, 0x00, 0x00, 0x20,        // 124 call far 2000:0000   AL = 5
                        0x00, 0xD8,                          // 129 add al, bl
                        0xB4, 0x4C,                          // 12B mov ah, 4Ch
                        0xCD, 0x21,                          // 12D int 21h
                    },
                    6},
        // The very next instruction, in the block being run.
        RewriteCase{"NextInstruction",
                    {
                        0xC6, 0x06, 0x06, 0x01, 0x07,  // 100 mov byte [106h], 7
                        0xB0, 0x01,                    // 105 mov al, 1  (its immediate at 106h)
                        0xB4, 0x4C,                    // 107 mov ah, 4Ch
                        0xCD, 0x21,                    // 109 int 21h
                    },
                    7}),
    [](const ::testing::TestParamInfo<RewriteCase> &info) { return info.param.name; });

// A store to a page that holds code takes the processor's check for
// written code, through the harness's page collection (not the library's,
// which builds and frees a tree at every store); a store to a page without
// code takes the translated code's fast path, no check at all.  A loop of
// stores, to the program's own page (DS:0200h) or to a page of its own
// (2000:0200h).
struct StoreCase {
    const char *name;
    bool own_page;
};

void PrintTo(const StoreCase &c, std::ostream *os) { *os << c.name; }

class DosMachineStoreTest : public DosMachineTest, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(DosMachineStoreTest, OnlyStoresToPagesWithCodeTakeTheCheck)
{
    if (!emu::unicorn_stores_mended()) GTEST_SKIP() << "a libunicorn release whose stores the harness leaves alone";
    constexpr unsigned kStores = 1000;
    const bool own = GetParam().own_page;
    Code code = {
        0xB8, 0x00, 0x20,                    // 100 mov ax, 2000h
        0x8E, 0xC0,                          // 103 mov es, ax
        0xB9, kStores & 0xFF, kStores >> 8,  // 105 mov cx, 1000
        0xBB, 0x00, 0x02,                    // 108 mov bx, 200h
    };
    const Code store = own ? Code{0x88, 0x07} : Code{0x26, 0x88, 0x07};  // 10B mov [bx], al / mov es:[bx], al
    code.insert(code.end(), store.begin(), store.end());
    const Code tail = {
        0xE2, static_cast<std::uint8_t>(-static_cast<int>(store.size() + 2)),  // loop 10Bh
        0xB8, 0x00, 0x4C,                                                      // mov ax, 4C00h
        0xCD, 0x21,                                                            // int 21h
    };
    code.insert(code.end(), tail.begin(), tail.end());
    const std::uint64_t before = emu::unicorn_collections_answered();
    const emu::RunResult r = run(code);
    ASSERT_EQ(r.end, emu::RunResult::End::Exited) << r.message;
    const std::uint64_t checked = emu::unicorn_collections_answered() - before;
    if (own)
        EXPECT_GE(checked, kStores);
    else
        EXPECT_EQ(checked, 0u);
}

INSTANTIATE_TEST_SUITE_P(Stores, DosMachineStoreTest,
                         ::testing::Values(StoreCase{"ToThePagesOfItsCode", true}, StoreCase{"ToAPageWithoutCode", false}),
                         [](const ::testing::TestParamInfo<StoreCase> &info) { return info.param.name; });

struct FaultCase {
    const char *name;
    Code code;
    const char *message;
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class DosMachineFaultTest : public DosMachineTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DosMachineFaultTest, StopsTheRunAndSaysWhy)
{
    const emu::RunResult r = run(GetParam().code);
    EXPECT_EQ(r.end, emu::RunResult::End::Fault);
    EXPECT_NE(r.message.find(GetParam().message), std::string::npos) << r.message;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DosMachineFaultTest,
    ::testing::Values(
        // Change directory: the file functions stay in their one directory.
        FaultCase{"UnsupportedDosFunction", {0xB4, 0x3B, 0xCD, 0x21}, "unsupported DOS function 3Bh"},
        FaultCase{"UnsupportedInterrupt", {0xCD, 0x10}, "unsupported interrupt 10h"},
        FaultCase{"HaltWithInterruptsDisabled", {0xFA, 0xF4}, "halted with interrupts disabled"},
        FaultCase{"DivideError", {0x31, 0xC9, 0xF7, 0xF1}, "processor exception 0"}),
    [](const ::testing::TestParamInfo<FaultCase> &info) { return info.param.name; });

}  // namespace
