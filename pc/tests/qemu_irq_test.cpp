// The cards' interrupt under TCG, without QEMU: the qtest client that
// drives the interrupt controllers' inputs (each the OR of the cards' lines
// on it, each command answered before the card's access is), the QMP
// questions that find the inputs, the inputs' derivation from the slots,
// and the card server telling its INTA# level as it changes.  QEMU's two
// sockets are played by a thread here.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/pci.h"
#include "devices/asic.h"
#include "devices/plx9050.h"
#include "pc/card_server.h"
#include "pc/qemu_irq.h"
#include "pc/tests/proxy.h"

namespace {

using pc::IrqInput;

// QEMU's end of a line-based socket: each line it reads is kept and
// answered by answer(line) (nothing: no answer), after delay.
class FakeQemu {
public:
    using Answer = std::function<std::string(const std::string &)>;
    FakeQemu(int fd, Answer answer, std::chrono::milliseconds delay = {})
        : fd_(fd), answer_(std::move(answer)), delay_(delay), thread_([this] { serve(); })
    {
    }
    ~FakeQemu()
    {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
    }
    void say(const std::string &text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
    std::vector<std::string> heard()
    {
        std::lock_guard lock(mutex_);
        return heard_;
    }
    // Set right before each answer is sent.
    std::atomic<int> answers{0};

private:
    void serve()
    {
        std::string buffer;
        char buf[512];
        for (;;) {
            ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
            if (got <= 0) return;
            buffer.append(buf, static_cast<std::size_t>(got));
            for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                {
                    std::lock_guard lock(mutex_);
                    heard_.push_back(line);
                }
                std::string reply = answer_(line);
                std::this_thread::sleep_for(delay_);
                ++answers;
                say(reply);
            }
        }
    }
    int fd_;
    Answer answer_;
    std::chrono::milliseconds delay_;
    std::mutex mutex_;
    std::vector<std::string> heard_;
    std::thread thread_;
};

std::string ok(const std::string &) { return "OK\n"; }

const std::string kIoapic = "/machine/q35/ioapic";

// Cards 0 and 1 share input 20; card 2 is on input 21.
std::optional<IrqInput> shared_wiring(std::size_t source, std::uint8_t)
{
    return IrqInput{kIoapic, source < 2 ? 20u : 21u};
}

std::string command(unsigned pin, int level)
{
    return "set_irq_in " + kIoapic + " unnamed-gpio-in " + std::to_string(pin) + " " + std::to_string(level);
}

// Each input follows the OR of the lines on it: a command only when the OR
// changes, so a card that lets go of a shared line another still holds
// leaves the input high.
TEST(QtestLines, EachInputIsTheOrOfTheCardsOnIt)
{
    struct Step {
        std::size_t card;
        bool level;
        std::vector<std::string> sent;  // the commands this step sends
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"one card up and down", {{0, true, {command(20, 1)}}, {0, false, {command(20, 0)}}}},
        {"a level told twice is sent once", {{0, true, {command(20, 1)}}, {0, true, {}}, {0, false, {command(20, 0)}}}},
        {"a low line is never sent", {{0, false, {}}}},
        {"two cards on one input: low only when both let go",
         {{0, true, {command(20, 1)}}, {1, true, {}}, {0, false, {}}, {1, false, {command(20, 0)}}}},
        {"cards on different inputs",
         {{0, true, {command(20, 1)}}, {2, true, {command(21, 1)}}, {0, false, {command(20, 0)}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pc::QtestLines lines;
        FakeQemu qemu(lines.qemu_fd(), ok);
        ASSERT_TRUE(lines.set_wiring(shared_wiring));
        std::vector<std::string> expected;
        for (const Step &s : c.steps) {
            EXPECT_TRUE(lines.set(s.card, s.level, 10));
            expected.insert(expected.end(), s.sent.begin(), s.sent.end());
            EXPECT_EQ(qemu.heard(), expected) << "after card " << s.card << (s.level ? " up" : " down");
        }
        EXPECT_EQ(lines.commands(), expected.size());
        EXPECT_EQ(lines.refused(), 0u);
    }
}

// The card's access is answered only after QEMU has the line: set returns
// after QEMU's OK, however late it comes.
TEST(QtestLines, ACommandIsAnsweredBeforeSetReturns)
{
    pc::QtestLines lines;
    FakeQemu qemu(lines.qemu_fd(), ok, std::chrono::milliseconds(100));
    lines.set_wiring(shared_wiring);
    EXPECT_TRUE(lines.set(0, true, 10));
    EXPECT_EQ(qemu.answers.load(), 1) << "set returned before QEMU answered";
}

// QEMU's answers: "OK" is taken, an interception event before it passed
// over, anything else (a command QEMU refused) counted as refused.
TEST(QtestLines, QemusAnswers)
{
    struct Case {
        const char *name;
        std::string answer;
        bool ok;
    };
    const Case cases[] = {
        {"OK", "OK\n", true},
        {"an event first", "IRQ raise 3\nOK\n", true},
        {"a refusal", "FAIL Unknown command 'set_irq_in'\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pc::QtestLines lines;
        FakeQemu qemu(lines.qemu_fd(), [&](const std::string &) { return c.answer; });
        lines.set_wiring(shared_wiring);
        EXPECT_EQ(lines.set(0, true, 10), c.ok);
        EXPECT_EQ(lines.refused(), c.ok ? 0u : 1u);
        EXPECT_EQ(lines.trouble(), c.ok ? "" : "; 1 of 1 commands refused");
    }
}

// QEMU gone (the run's end) is no refusal: nothing more is sent.
TEST(QtestLines, QemuGoneIsNoRefusal)
{
    pc::QtestLines lines;
    lines.set_wiring(shared_wiring);
    lines.release_qemu_fd();
    EXPECT_FALSE(lines.set(0, true, 10));
    EXPECT_FALSE(lines.set(0, false, 10));
    EXPECT_EQ(lines.commands(), 1u);
    EXPECT_EQ(lines.trouble(), "");
}

// Lines told before the runner knows the wiring (QEMU still at -S) are
// driven when it comes; a line whose card's interrupt line register
// changes moves: the input it left goes low, the new one high.
TEST(QtestLines, TheWiringComesLateAndALineMoves)
{
    pc::QtestLines lines;
    FakeQemu qemu(lines.qemu_fd(), ok);
    EXPECT_TRUE(lines.set(0, true, 11));
    EXPECT_TRUE(qemu.heard().empty());
    const pc::Pics pics{"/m/master", "/m/slave"};
    lines.set_wiring([&](std::size_t, std::uint8_t line) { return pc::pic_input(pics, line); });
    EXPECT_TRUE(lines.set(0, true, 10));
    EXPECT_EQ(qemu.heard(), (std::vector<std::string>{"set_irq_in /m/slave unnamed-gpio-in 3 1",
                                                      "set_irq_in /m/slave unnamed-gpio-in 3 0",
                                                      "set_irq_in /m/slave unnamed-gpio-in 2 1"}));
}

TEST(Wiring, TheEightyFiftyNineInputOfALine)
{
    const pc::Pics pics{"/m/master", "/m/slave"};
    struct Case {
        unsigned line;
        std::optional<IrqInput> input;
    };
    const Case cases[] = {
        {11, IrqInput{"/m/slave", 3}}, {10, IrqInput{"/m/slave", 2}}, {5, IrqInput{"/m/master", 5}},
        {15, IrqInput{"/m/slave", 7}}, {2, std::nullopt},               {0xFF, std::nullopt},
        {16, std::nullopt},
    };
    for (const Case &c : cases) EXPECT_EQ(pc::pic_input(pics, static_cast<std::uint8_t>(c.line)), c.input) << c.line;
}

// linuxrun's cards behind the PCIe-to-PCI bridge at device 0 of the root
// port at 00:10.0.  Measured in the guest: the card at 02:08.0 interrupts
// on input 20, at 02:09.0 on 21, at 02:0B.0 on 23.
TEST(Wiring, TheIoApicInputOfACardBehindTheBridge)
{
    const unsigned cases[][2] = {{8, 20}, {9, 21}, {10, 22}, {11, 23}, {12, 20}, {30, 22}};
    for (const auto &[device, gsi] : cases) EXPECT_EQ(pc::q35_bridged_card_gsi(0x10, 0, device), gsi) << device;
}

// QMP as QEMU 7.2 answers it: the 8259A pair is found by type and by its
// "master" property, not by the order QEMU made the devices in (here the
// slave was made first).
TEST(Qmp, TheEightyFiftyNinePairByTypeAndMasterProperty)
{
    pc::Qmp qmp;
    FakeQemu qemu(qmp.qemu_fd(), [](const std::string &line) -> std::string {
        if (line.find("qmp_capabilities") != std::string::npos) return "{\"return\": {}}\r\n";
        if (line.find("qom-list") != std::string::npos)
            return "{\"timestamp\": {\"seconds\": 1}, \"event\": \"X\"}\r\n"
                   "{\"return\": [{\"name\": \"type\", \"type\": \"string\"}, {\"name\": \"device[3]\", \"type\": "
                   "\"child<isa-i8259>\"}, {\"name\": \"device[4]\", \"type\": \"child<isa-pit>\"}, {\"name\": "
                   "\"device[9]\", \"type\": \"child<isa-i8259>\"}]}\r\n";
        if (line.find("device[3]") != std::string::npos) return "{\"return\": false}\r\n";
        if (line.find("device[9]") != std::string::npos) return "{\"return\": true}\r\n";
        return "{\"error\": {\"class\": \"GenericError\", \"desc\": \"no\"}}\r\n";
    });
    qemu.say("{\"QMP\": {\"version\": {}, \"capabilities\": [\"oob\"]}}\r\n");
    ASSERT_TRUE(qmp.start());
    std::string error;
    auto pics = pc::find_pics(qmp, error);
    ASSERT_TRUE(pics) << error;
    EXPECT_EQ(pics->master, "/machine/unattached/device[9]");
    EXPECT_EQ(pics->slave, "/machine/unattached/device[3]");
    EXPECT_FALSE(pc::find_ioapic(qmp, error));
    EXPECT_NE(error.find("no I/O APIC"), std::string::npos) << error;
}


// What a card server's line sink heard, and when, against the accesses'
// answers: one record of events in order.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> order;
    void add(const std::string &e)
    {
        std::lock_guard lock(mutex);
        order.push_back(e);
        changed.notify_all();
    }
    bool wait_for(const std::string &e)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::find(order.begin(), order.end(), e) != order.end();
        });
    }
    std::vector<std::string> seen()
    {
        std::lock_guard lock(mutex);
        return order;
    }
};

constexpr std::uint16_t kLcrBase = 0xC100, kAsicBase = 0xC000;

// A card with its blocks assigned and decoded, line 11 written by the BIOS.
void assign(Proxy &qemu)
{
    qemu.config_write(bench::pci::kBar0 + 4, kLcrBase | 1u, 4);
    qemu.config_write(bench::pci::kBar0 + 8, kAsicBase | 1u, 4);
    qemu.config_write(bench::pci::kInterruptLine, 11, 1);
    qemu.config_write(bench::pci::kCommand, bench::pci::kCommandIo, 2);
}

// The sink hears each change of INTA# before the access that made it is
// answered (the sink is slow: an answer sent first would be recorded
// first), with the card's interrupt line register; a reset's low line is
// told after the reset's answer, since QEMU's main loop may be waiting for
// that answer and is what serves the sink's command.
TEST(CardServerLine, TheSinkHearsEachChangeBeforeTheAnswer)
{
    using bench::Plx9050;
    constexpr std::uint8_t kSoftwareInterrupt = Plx9050::kIntcsrPciEnable | Plx9050::kIntcsrSoftware;
    pc::CardServer server(bench::CardConfig{}, true, bench::Faults{});
    Events events;
    server.set_line_sink([&](bool level, std::uint8_t line) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        events.add(std::string(level ? "high" : "low") + " line " + std::to_string(line));
    });
    server.start();
    {
        Proxy qemu(server);
        assign(qemu);
        events.add("assigned");
        qemu.port(true, kLcrBase + Plx9050::kIntcsr, kSoftwareInterrupt, 1);
        events.add("raise answered");
        qemu.port(true, kLcrBase + Plx9050::kIntcsr, Plx9050::kIntcsrPciEnable, 1);
        events.add("drop answered");
        qemu.port(true, kLcrBase + Plx9050::kIntcsr, kSoftwareInterrupt, 1);
        events.add("raise answered");
        qemu.reset();
        events.add("reset answered");
        EXPECT_TRUE(events.wait_for("low line 0"));
    }
    server.release_qemu_fd();
    const pc::CardRecord record = server.finish();
    EXPECT_EQ(events.seen(), (std::vector<std::string>{"assigned", "high line 11", "raise answered", "low line 11",
                                                        "drop answered", "high line 11", "raise answered",
                                                        "reset answered", "low line 0"}));
    EXPECT_EQ(record.irq_asserts, 2u);
}

// An INT1 period that expires between accesses raises the line at its
// time, with no access to carry it.
TEST(CardServerLine, ATimerExpiryBetweenAccessesRaisesTheLine)
{
    using bench::Asic;
    using bench::Plx9050;
    pc::CardServer server(bench::CardConfig{}, true, bench::Faults{});
    Events events;
    server.set_line_sink([&](bool level, std::uint8_t) { events.add(level ? "high" : "low"); });
    server.start();
    {
        Proxy qemu(server);
        assign(qemu);
        qemu.port(true, kLcrBase + Plx9050::kIntcsr,
                        Plx9050::kIntcsrPciEnable | Plx9050::kIntcsrLint2Enable | Plx9050::kIntcsrLint2High |
                            Plx9050::kIntcsrLint1High,
                        1);
        qemu.port(true, kAsicBase + Asic::kInt1Period, 6160, 2);  // about 4.9 ms
        qemu.port(true, kAsicBase + Asic::kMode, Asic::kModeTimers, 2);
        events.add("last access answered");
        EXPECT_TRUE(events.wait_for("high")) << "the expiry never reached the line";
    }
    server.release_qemu_fd();
    server.finish();
    const auto seen = events.seen();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], "last access answered");
    EXPECT_EQ(seen[1], "high");
}

}  // namespace
