// Running at a real bench's pace: the pacer on a fake wall clock, the
// processor's delays under it, a key source in place of the keyboard
// script, the terminal's raw mode on a pseudo-terminal, and their options.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "runners/options.h"
#include "runners/realtime.h"
#include "runners/sim_machine.h"
#include "platform/platform.h"

namespace bench {
namespace {

// A wall clock that moves only when the host works or the pacer sleeps.
struct FakeWall {
    Nanos now = 1'000'000;  // anything but the virtual start
    std::vector<Nanos> sleeps;
    // Both callbacks capture this, so the FakeWall has to outlive the pacer and must not be moved
    // or copied in its place.
    RealTimePacer pacer(Nanos virtual_start)
    {
        return RealTimePacer(
            virtual_start, [this] { return now; },
            [this](Nanos until) {
                sleeps.push_back(until - now);
                // The deadline is absolute. One that has already passed leaves the clock alone, so
                // the fake time never runs backwards.
                if (until > now) now = until;
            });
    }
};

// The sleep is the virtual time since the start less the wall time since the start. In the first
// case that is 5000 - 200 = 4800 us; in the second the host has used 7 ms for 5 ms of virtual
// time, so there is no lead to sleep off.
TEST(RealTimePacer, SleepsOffTheLeadOfVirtualTime)
{
    struct Case {
        const char *what;
        Nanos host_work;    // wall time the host spent before the call
        Nanos virtual_run;  // virtual time since the start
        Nanos slept;
    };
    const Case cases[] = {
        {"virtual time ahead: sleep the difference", 200 * kMicrosecond, 5 * kMillisecond, 4800 * kMicrosecond},
        {"host slower than the bench: no sleep, nothing made up", 7 * kMillisecond, 5 * kMillisecond, 0},
        {"a lead under the slack waits for the next call", 0, RealTimePacer::kSlack - 1, 0},
        {"at the slack it sleeps", 0, RealTimePacer::kSlack, RealTimePacer::kSlack},
    };
    for (const Case &c : cases) {
        FakeWall wall;
        // The virtual start, 3 ms, differs from the wall clock's 1 ms on purpose: a pacer that
        // compared the two readings, and not the time elapsed on each, would fail here.
        RealTimePacer p = wall.pacer(3 * kMillisecond);
        Nanos start = wall.now;
        wall.now += c.host_work;
        p.pace(3 * kMillisecond + c.virtual_run);
        EXPECT_EQ(p.slept(), c.slept) << c.what;
        // The clocks meet only where the pacer slept. In the other cases the wall clock is ahead,
        // or behind by less than the slack.
        if (c.slept != 0) {
            EXPECT_EQ(wall.now, start + c.virtual_run) << c.what;
        }
    }
}

TEST(RealTimePacer, KeepsToTheStartAcrossCalls)
{
    FakeWall wall;
    RealTimePacer p = wall.pacer(0);
    Nanos start = wall.now;
    for (int ms = 1; ms <= 10; ++ms) {
        wall.now += 300 * kMicrosecond;  // the host's own work each millisecond
        p.pace(static_cast<Nanos>(ms) * kMillisecond);
        EXPECT_EQ(wall.now, start + static_cast<Nanos>(ms) * kMillisecond) << "no drift, ms " << ms;
    }
    // Each round finds the wall clock 300 us past the last full millisecond and sleeps the other
    // 700 us, which makes 7 ms over ten rounds.
    EXPECT_EQ(p.slept(), 10 * 700 * kMicrosecond);
}

// --- the host processor's delays under the pacer -------------------------------

constexpr U16 kLcr = 0xE000, kAsic = 0xE400;
// The interrupt handler reaches the test's wall clock and bench through this global. The test
// fills it before it installs the handler, and the pointers are good only while that test's locals
// live.
struct Seen {
    FakeWall *wall = nullptr;
    Bench *bench = nullptr;
    Nanos wall_start = 0;
    std::vector<Nanos> wall_at, virtual_at;
} seen;

INTERRUPT_HANDLER(paced_isr)
{
    // Both clocks are sampled before the port writes below, so that the two readings belong to the
    // same moment. The wall time counts from wall_start, while the virtual time is the bench's
    // plain reading.
    seen.wall_at.push_back(seen.wall->now - seen.wall_start);
    seen.virtual_at.push_back(seen.bench->now());
    outpw(kAsic | 0x90, 0);
    outpb(0xA0, 0x20);
    outpb(0x20, 0x20);
}

TEST(RealTimeSimMachine, DelaysTakeTheirWallTimeAndInterruptsComeOnTime)
{
    Bench bench{BenchConfig{}};
    SimMachine machine(bench);
    FakeWall wall;
    // The pacer counts from the bench's present time, so virtual time spent before this point
    // costs no wall time.
    RealTimePacer pacer = wall.pacer(bench.now());
    machine.set_pacer(&pacer);
    seen = Seen{&wall, &bench, wall.now, {}, {}};

    outpw(kAsic | 0x18, 6147);
    outpw(kAsic | 0x12, 0x82);
    // Only bits 0, 1, 3 and 4 are rewritten, to 1Ah, which leaves bit 0 clear. The rest of the
    // register keeps its value.
    outpb(kLcr + 0x4C, static_cast<U8>((inpb(kLcr + 0x4C) & ~0x1B) | 0x1A));
    setvect(0x73, INTERRUPT_VECTOR(paced_isr));
    outpb(0x21, inpb(0x21) & 0xFB);
    outpb(0xA1, inpb(0xA1) & 0xF7);
    delay(100);
    // The line is masked before the vector is taken away, so that no late request goes through an
    // empty vector.
    outpb(0xA1, inpb(0xA1) | 0x08);
    setvect(0x73, nullptr);

    EXPECT_GE(wall.now - seen.wall_start, bench.now() - RealTimePacer::kSlack) << "the delay took its wall time";
    // Twenty interrupts in 100 ms are one for every 5 ms.
    ASSERT_EQ(seen.wall_at.size(), 20u);
    for (std::size_t k = 0; k < seen.wall_at.size(); ++k) {
        // Taken once the wall clock reached the request's virtual time, and
        // not a step later.
        EXPECT_GE(seen.wall_at[k] + RealTimePacer::kSlack, seen.virtual_at[k]) << k;
        // Only the pacer's sleeps move this wall clock, and they end at the deadline, so it cannot
        // run ahead of virtual time.
        EXPECT_LE(seen.wall_at[k], seen.virtual_at[k]) << k;
    }
}

// --- real key presses in place of the script ----------------------------------

TEST(BenchKeySource, ReplacesTheScript)
{
    BenchConfig c;
    c.key_early = true;  // the script would have a key waiting at once
    Bench bench(c);
    std::vector<std::optional<std::uint16_t>> presses = {std::nullopt, std::nullopt, 0x0078};
    std::size_t asked = 0;
    bench.set_key_source([&]() -> std::optional<std::uint16_t> {
        return asked < presses.size() ? presses[asked++] : std::nullopt;
    });
    // The script's early key was pressed when the bench was built; it is
    // read first.
    EXPECT_TRUE(bench.key_waiting());
    EXPECT_EQ(bench.read_key(), Bench::kEnterKey);
    // With no key in hand each call asks the source once: two empty answers give two falses, and
    // the third call gets 0078h.
    EXPECT_FALSE(bench.key_waiting());
    EXPECT_FALSE(bench.key_waiting());
    EXPECT_TRUE(bench.key_waiting());
    EXPECT_TRUE(bench.key_waiting()) << "a waiting key stays until it is read";
    EXPECT_EQ(asked, 3u) << "not asked again while a key waits";
    EXPECT_EQ(bench.read_key(), 0x0078);
    EXPECT_FALSE(bench.key_waiting());
}

// --- the terminal, on a pseudo-terminal -----------------------------------------

class PseudoTerminal : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests use a terminal of their own, so the one they are started from is left alone.
        // O_NOCTTY keeps it from becoming the process's controlling terminal, and the slave side
        // can be opened only after grantpt and unlockpt.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        // These are the settings to be put back later. ICANON and ECHO have to be on at this
        // point, or finding them off later would prove nothing.
        ASSERT_EQ(tcgetattr(slave, &cooked), 0);
        ASSERT_TRUE(cooked.c_lflag & ICANON);
        ASSERT_TRUE(cooked.c_lflag & ECHO);
    }
    // TearDown runs even if an ASSERT in SetUp failed, and a descriptor that was never opened may
    // still be -1.
    void TearDown() override
    {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    // Asks the terminal itself each time, so it also shows changes made by a child process that
    // shares the terminal.
    tcflag_t lflag() const
    {
        termios now{};
        tcgetattr(slave, &now);
        return now.c_lflag;
    }
    // What is written to the master side arrives at the slave side as typed input.
    void type(const char *text) { ASSERT_GT(write(master, text, std::char_traits<char>::length(text)), 0); }

    int master = -1, slave = -1;
    termios cooked{};
};

TEST_F(PseudoTerminal, RawWhileAliveAndGivesEachKeyAsTheBiosWould)
{
    {
        // The inner block ends the object's life, so its destructor has run before the flags are
        // compared at the end.
        TerminalKeys keys(slave);
        EXPECT_FALSE(lflag() & ICANON) << "keys come without Enter";
        EXPECT_FALSE(lflag() & ECHO) << "and are not echoed";
        EXPECT_TRUE(lflag() & ISIG) << "Ctrl-C still interrupts";
        EXPECT_EQ(keys.poll(), std::nullopt) << "nothing typed: the poll does not wait";
        type("\r");
        std::optional<std::uint16_t> key;
        // poll() does not wait and the byte may take a moment to arrive, so this tries up to 1000
        // times, 1 ms apart, and then gives up with key still empty.
        for (int i = 0; i < 1000 && !key; ++i) {
            key = keys.poll();
            if (!key) usleep(1000);
        }
        EXPECT_EQ(key, Bench::kEnterKey);
    }
    EXPECT_EQ(lflag(), cooked.c_lflag) << "put back as it was";
}

TEST_F(PseudoTerminal, PutBackWhenCtrlCEndsTheRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TerminalKeys keys(slave);
            std::raise(SIGINT);
            std::_Exit(0);  // not reached: SIGINT ends the process
        },
        ::testing::KilledBySignal(SIGINT), "");
    EXPECT_EQ(lflag(), cooked.c_lflag);
}

// Ctrl-Z stops the run with the terminal cooked for the shell; fg makes it
// raw again.  The child runs in a process group of its own, as a job does.
TEST_F(PseudoTerminal, CookedWhileStoppedAndRawAgainAfterContinue)
{
    // The child writes to resumed once it runs again. It then waits on done, because without that
    // its destructor could put the terminal back before the parent has seen it raw.
    int resumed[2], done[2];
    ASSERT_EQ(pipe(resumed), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // SIGTSTP does not stop a process in an orphaned process group. This group is not one, as
        // the child's parent is in another group of the same session.
        setpgid(0, 0);
        {
            TerminalKeys keys(slave);
            // raise() comes back only after SIGCONT, so the byte written next tells the parent
            // that the child has been resumed.
            std::raise(SIGTSTP);
            char byte = 'c';
            if (write(resumed[1], &byte, 1) != 1) std::_Exit(3);
            if (read(done[0], &byte, 1) != 1) std::_Exit(3);  // the parent has looked at the terminal
        }
        // _Exit runs no destructors, so keys has to be gone by now. It also keeps the child from
        // going on into the rest of the test program.
        std::_Exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies early gives end of file,
    // and the read below cannot hang.
    close(resumed[1]);
    int status = 0;
    // WUNTRACED makes waitpid report a stop as well. Without it the call would wait for an exit
    // while the child sits stopped.
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << "Ctrl-Z stops the run";
    EXPECT_EQ(lflag(), cooked.c_lflag) << "cooked while stopped";
    kill(child, SIGCONT);
    char byte = 0;
    ASSERT_EQ(read(resumed[0], &byte, 1), 1);
    EXPECT_FALSE(lflag() & ICANON) << "raw again after fg";
    EXPECT_FALSE(lflag() & ECHO);
    ASSERT_EQ(write(done[1], &byte, 1), 1);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(lflag(), cooked.c_lflag) << "put back at the end";
    close(resumed[0]);
    close(done[0]);
    close(done[1]);
}

TEST_F(PseudoTerminal, PutBackAtExit)
{
    // A heap object that is never deleted gets no destructor call, so the settings have to be put
    // back by something that std::exit itself runs. Status 4 shows that the child got that far.
    EXPECT_EXIT(
        {
            new TerminalKeys(slave);  // never destroyed: exit() puts the terminal back
            std::exit(4);
        },
        ::testing::ExitedWithCode(4), "");
    EXPECT_EQ(lflag(), cooked.c_lflag);
}

TEST(TerminalKeysOnAFile, IsRefused)
{
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(TerminalKeys::is_terminal(fd));
    EXPECT_THROW(TerminalKeys keys(fd), std::runtime_error);
    close(fd);
}

TEST(TerminalKeys, BiosCodes)
{
    // The high byte is the scan code and the low byte the character. A line feed counts as Enter
    // too, 7Fh becomes Backspace (0E08h), and a letter such as q goes without a scan code, as
    // 0071h.
    const std::pair<unsigned char, std::uint16_t> cases[] = {
        {'\r', 0x1C0D}, {'\n', 0x1C0D}, {0x1B, 0x011B}, {0x7F, 0x0E08}, {' ', 0x3920}, {'q', 0x0071},
    };
    for (auto [byte, code] : cases) EXPECT_EQ(TerminalKeys::bios_key(byte), code) << int(byte);
}

// --- options ------------------------------------------------------------------------

TEST(RealTimeOptions, Parse)
{
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string trace;
        bool realtime, key_given;
    };
    // An empty value after the equals sign is refused just like a missing one, and --realtime
    // takes no value at all. Either key option sets key_given.
    const Case cases[] = {
        {{}, true, "", false, false},
        {{"--trace", "run.vcd"}, true, "run.vcd", false, false},
        {{"--trace=run.vcd", "--realtime"}, true, "run.vcd", true, false},
        {{"--realtime", "--key-after", "3"}, true, "", true, true},
        {{"--realtime", "--key-early"}, true, "", true, true},
        {{"--trace"}, false, "", false, false},
        {{"--trace="}, false, "", false, false},
        {{"--realtime=yes"}, false, "", false, false},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (auto &a : c.args) shown += a + " ";
        ParseResult r = parse_options(c.args);
        ASSERT_EQ(r.status == ParseResult::Status::Run, c.ok) << shown << r.error;
        if (!c.ok) {
            EXPECT_FALSE(r.error.empty()) << shown;
            continue;
        }
        EXPECT_EQ(r.options.config.trace_file, c.trace) << shown;
        EXPECT_EQ(r.options.realtime, c.realtime) << shown;
        EXPECT_EQ(r.options.key_given, c.key_given) << shown;
    }
}

}  // namespace
}  // namespace bench
