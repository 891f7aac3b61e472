// A machine that is not the simulated bench: the production test's host
// build (test7e5c_program) on a fake card of a few registers, through the
// host's PCI BIOS over configuration access and the bench-free runner
// session, as a backend over real hardware would run it.  This executable
// links none of the bench's libraries (the check in unittests/CMakeLists.txt),
// so what it runs on is exactly what such a backend gets.
//
// The fake card: one function on bus 0 with the PCI-7E5C's ids, its bridge
// block where BAR1 says (bit 7 clear: it stays), its ASIC block at BAR2, and
// an interrupt line.  Its registers: the ASIC's output and input ports with
// the loop-back fixture's complement, the bridge's reset bit clearing the
// outputs, the bridge's interrupt control byte enabling the card's INT1,
// and INT1 itself, raised 205 times a second and held until the program
// clears it at the card.  The machine owns the card's line as a PC's
// 8259A would: the program's mask writes open and close it, a request is
// delivered to the handler the program hooked at its next port access or
// wait, and the end-of-interrupt writes end it.  No counters: the counter
// test fails, so a run ends with a failed test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/host/machine.h"
#include "platform/host/pci_bios.h"
#include "platform/host/runner_session.h"
#include "scenarios/report_lines.h"

int test7e5c_main();  // the program's main, renamed in the host build

namespace {

// The card as the test builds it; its own numbers, not the product's.
constexpr std::uint16_t kBridgeVendor = 0x10B5, kBridgeDevice = 0x9050;
constexpr std::uint16_t kSubsystemVendor = 0x9999, kSubsystemId = 0x7E5C;
constexpr std::uint16_t kLcrBase = 0xE000;   // bridge block (BAR1)
constexpr std::uint16_t kAsicBase = 0xE100;  // ASIC block (BAR2)
constexpr std::uint16_t kBlockSize = 0x100;
constexpr std::uint8_t kIoSpace = 0x01;  // a BAR's I/O space indicator

// The card's registers the fake answers.
constexpr std::uint16_t kAsicDout = 0x10, kAsicDin = 0x40, kAsicClearIrq1 = 0x90;
constexpr std::uint16_t kPlxIntcsr = 0x4C, kPlxCntrlTop = 0x53;
constexpr std::uint8_t kPlxInt2Enable = 0x08;  // the bridge's input 2: the ASIC's INT1
constexpr std::uint8_t kPlxSoftwareReset = 0x40;

// The PC's 8259A pair as a BIOS leaves it: master lines 2 (the cascade)
// and above closed but for 6, every slave line closed.
constexpr std::uint16_t kPicMasterCommand = 0x20, kPicMasterMask = 0x21;
constexpr std::uint16_t kPicSlaveCommand = 0xA0, kPicSlaveMask = 0xA1;
constexpr std::uint8_t kEoi = 0x20;
constexpr std::uint8_t kMasterMaskAtStart = 0xBC, kSlaveMaskAtStart = 0xFF;
constexpr unsigned kCascadeLine = 2;

constexpr std::uint8_t kPciBiosInterrupt = 0x1A, kPciBiosGroup = 0xB1;
constexpr unsigned kMicrosPerRequest = 1'000'000 / 205;  // INT1: 205 a second
constexpr I16 kEnterKey = 0x1C0D;

// The card's configuration space: one function at 00:0a.0.
class FakeCardConfig final : public host::ConfigAccess {
public:
    FakeCardConfig(std::uint8_t irq, bool listed) : listed_(listed)
    {
        set(0x00, 16, kBridgeVendor);
        set(0x02, 16, kBridgeDevice);
        set(0x08, 32, 0x06800001);  // revision 1, class 068000h (other bridge)
        set(0x14, 32, kLcrBase | kIoSpace);
        set(0x18, 32, kAsicBase | kIoSpace);
        set(0x2C, 16, kSubsystemVendor);
        set(0x2E, 16, kSubsystemId);
        set(0x3C, 8, irq);
        set(0x3D, 8, 1);  // INTA#
    }

    static constexpr host::PciAddress kAt{0, 0x0A << 3};

    // listed false: the BIOS's searches do not visit the card (a BIOS that
    // cannot find it), though its configuration space still answers.
    std::vector<host::PciAddress> present() const override
    {
        if (!listed_) return {};
        return {kAt};
    }
    std::optional<std::uint32_t> config_read(host::PciAddress at, unsigned offset, unsigned width) const override
    {
        if (at != kAt) return std::nullopt;
        std::uint32_t v = 0;
        for (unsigned i = 0; i < width / 8; ++i) v |= std::uint32_t{bytes_[(offset + i) & 0xFF]} << (8 * i);
        return v;
    }
    bool config_write(host::PciAddress at, unsigned offset, unsigned width, std::uint32_t value) override
    {
        if (at != kAt) return false;
        set(offset, width, value);
        return true;
    }
    std::uint8_t last_bus() const override { return 0; }

private:
    void set(unsigned offset, unsigned width, std::uint32_t value)
    {
        for (unsigned i = 0; i < width / 8; ++i)
            bytes_[(offset + i) & 0xFF] = static_cast<std::uint8_t>(value >> (8 * i));
    }

    std::array<std::uint8_t, 256> bytes_{};
    bool listed_;
};

class StubMachine final : public host::Machine {
public:
    StubMachine(FakeCardConfig &config, std::uint8_t irq) : bios_(config), irq_(irq) { host::use_machine(this); }
    ~StubMachine() override { host::use_machine(nullptr); }
    StubMachine(const StubMachine &) = delete;
    StubMachine &operator=(const StubMachine &) = delete;

    // --- host::Machine ----------------------------------------------------
    U32 port_read(U16 port, unsigned width) override { return read(port, width / 8); }
    void port_write(U16 port, unsigned width, U32 value) override { write(port, width / 8, value); }

    // The PCI BIOS over the card's configuration space; nothing else.
    void intcall(U8 int_no, const biosregs &in, biosregs &out) override
    {
        out = in;
        if (int_no == kPciBiosInterrupt && in.ah == kPciBiosGroup) {
            ++bios_calls;
            bios_.call(out);
            return;
        }
        out.eflags |= X86_EFLAGS_CF;
    }

    interrupt_handler get_vector(U8 vector) override { return vectors_[vector]; }
    void set_vector(U8 vector, interrupt_handler handler) override { vectors_[vector] = handler; }
    void set_interrupt_flag(bool enabled) override
    {
        interrupt_flag_ = enabled;
        deliver();
    }

    // Time passes a millisecond at a time, the card's requests with it.
    void delay_ms(U16 milliseconds) override
    {
        for (U16 i = 0; i < milliseconds; ++i) {
            now_us_ += 1000;
            while (next_request_us_ <= now_us_) {
                if ((lcr_[kPlxIntcsr] & kPlxInt2Enable) && !card_line_high_) {
                    card_line_high_ = true;
                    requested_ = true;  // the rising edge, latched
                }
                next_request_us_ += kMicrosPerRequest;
            }
            deliver();
        }
    }
    void sound(U16) override {}
    void nosound() override {}
    bool key_waiting() override { return true; }  // the operator's key is there at once
    I16 read_key() override { return kEnterKey; }
    void console_write(std::string_view text) override { console.append(text); }

    std::string console;
    int bios_calls = 0;
    int delivered = 0;

private:
    U32 read(U16 port, unsigned bytes)
    {
        U32 v = 0;
        if (port == kPicMasterMask) v = master_mask_;
        if (port == kPicSlaveMask) v = slave_mask_;
        if (port >= kLcrBase && port < kLcrBase + kBlockSize)
            for (unsigned i = 0; i < bytes; ++i) v |= U32{lcr_[(port - kLcrBase + i) & 0xFF]} << (8 * i);
        // The loop-back fixture: each input reads the complement of its output.
        if (port == kAsicBase + kAsicDin) v = ~dout_ & 0xFFu;
        deliver();
        return v;
    }

    void write(U16 port, unsigned bytes, U32 value)
    {
        if (port == kPicMasterMask) master_mask_ = static_cast<std::uint8_t>(value);
        if (port == kPicSlaveMask) slave_mask_ = static_cast<std::uint8_t>(value);
        // The end of the interrupt: the line the machine owns may be
        // delivered again; nothing reaches a controller.
        if (port == kPicMasterCommand && value == kEoi) master_in_service_ = false;
        if (port == kPicSlaveCommand && value == kEoi) slave_in_service_ = false;
        if (port >= kLcrBase && port < kLcrBase + kBlockSize) {
            for (unsigned i = 0; i < bytes; ++i)
                lcr_[(port - kLcrBase + i) & 0xFF] = static_cast<std::uint8_t>(value >> (8 * i));
            if (lcr_[kPlxCntrlTop] & kPlxSoftwareReset) dout_ = 0;  // the card's reset clears its outputs
        }
        if (port == kAsicBase + kAsicDout) dout_ = value & 0xFF;
        if (port == kAsicBase + kAsicClearIrq1) card_line_high_ = false;
        deliver();
    }

    bool line_open() const
    {
        if (irq_ < 8) return !(master_mask_ & (1u << irq_));
        return !(master_mask_ & (1u << kCascadeLine)) && !(slave_mask_ & (1u << (irq_ - 8)));
    }

    // A latched request, its line open, nothing in service, interrupts on
    // and the vector hooked: the handler runs as the processor enters it.
    void deliver()
    {
        const std::uint8_t vector = static_cast<std::uint8_t>(irq_ < 8 ? 0x08 + irq_ : 0x68 + irq_);
        if (!requested_ || !interrupt_flag_ || !line_open() || master_in_service_ || slave_in_service_ ||
            vectors_[vector] == nullptr)
            return;
        requested_ = false;
        master_in_service_ = true;
        slave_in_service_ = irq_ >= 8;
        ++delivered;
        interrupt_flag_ = false;
        vectors_[vector]();
        interrupt_flag_ = true;
    }

    host::PciBios bios_;
    std::uint8_t irq_;
    std::array<interrupt_handler, 256> vectors_{};
    bool interrupt_flag_ = true;
    std::uint8_t master_mask_ = kMasterMaskAtStart, slave_mask_ = kSlaveMaskAtStart;
    bool master_in_service_ = false, slave_in_service_ = false;
    std::array<std::uint8_t, kBlockSize> lcr_{};
    U32 dout_ = 0;
    std::uint64_t now_us_ = 0, next_request_us_ = kMicrosPerRequest;
    bool card_line_high_ = false, requested_ = false;
};

// The stub's runner: its own options only, no bench behind it.
struct StubOptions {
    std::uint8_t irq = 11;
    bool listed = true;
};

host::Runner stub_runner(StubOptions &o)
{
    return {
        .name = "stub7e5c",
        .synopsis = "[--irq N] [--hidden]",
        .summary = "The production test on a fake card.\n",
        .options =
            {
                {"--irq", host::OptionValue::Required, "a line", "  --irq N              the card's interrupt line\n",
                 [&o](const std::string &value) {
                     o.irq = static_cast<std::uint8_t>(std::stoul(value));
                     return host::Taken{};
                 }},
                {"--hidden", host::OptionValue::None, "",
                 "  --hidden             the BIOS's searches do not find the card\n",
                 [&o](const std::string &) {
                     o.listed = false;
                     return host::Taken{};
                 }},
            },
        .closing = "The exit status is the program's.\n",
    };
}

struct RunCase {
    const char *name;
    std::vector<std::string> args;
    int status;                        // the program's, as finish() gives it back
    std::vector<std::string> lines;    // in the report, in this order
    bool interrupts_delivered = false;
};

void PrintTo(const RunCase &r, std::ostream *os) { *os << r.name; }

const RunCase kRuns[] = {
    {"CardFoundListedAndTested",
     {"--irq", "10"},
     1,  // the counter test fails: the fake has no counters
     {report::board_count(1), report::base_address(0, "E000"),
      report::irq_channel(0, 10), report::reset_ok,
      report::dio_ok, report::counter_value_error(1, 0),
      report::int1_ok_of(), report::verdict_error},
     true},
    {"CardOnAMasterLine", {"--irq=5"}, 1, {report::irq_channel(0, 5), report::int1_ok_of()}, true},
    {"NoCardWhereTheBiosSearchesFindsNone",
     {"--hidden"},
     2,
     {report::board_count(0), report::no_card,
      report::verdict_error}},
};

class StubMachineRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(StubMachineRun, TheProgramFindsTheCardThroughThePciBiosAndItsStatusComesBackThroughFinish)
{
    const RunCase &run = GetParam();
    StubOptions o;
    host::RunnerSession session(stub_runner(o));
    ASSERT_EQ(session.parse(run.args), host::RunnerSession::Parsed::Run) << session.error();
    EXPECT_TRUE(session.operands.empty());

    FakeCardConfig config(o.irq, o.listed);
    StubMachine machine(config, o.irq);
    const int result = test7e5c_main();
    ::testing::internal::CaptureStderr();
    const int status = session.finish(result, "the run is over");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "stub7e5c: the run is over\n");

    EXPECT_EQ(status, run.status) << machine.console;
    EXPECT_GT(machine.bios_calls, 0);
    std::size_t from = 0;
    for (const std::string &line : run.lines) {
        const std::size_t at = machine.console.find(line, from);
        ASSERT_NE(at, std::string::npos) << "missing, or out of order: " << line << "\n" << machine.console;
        from = at + line.size();
    }
    EXPECT_EQ(machine.delivered > 0, run.interrupts_delivered);
}

INSTANTIATE_TEST_SUITE_P(Stub, StubMachineRun, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<RunCase> &info) { return std::string(info.param.name); });

// Without the bench its options are unknown, and the usage lists the
// runner's own options and --help alone.
TEST(StubMachineSession, KnowsNoBenchOption)
{
    StubOptions o;
    host::RunnerSession session(stub_runner(o));
    EXPECT_EQ(session.parse({"--card", "ids=maker"}), host::RunnerSession::Parsed::Error);
    EXPECT_EQ(session.error(), "unknown option --card");
    EXPECT_EQ(session.usage(), "usage: stub7e5c [--irq N] [--hidden]\n"
                               "The production test on a fake card.\n"
                               "\n"
                               "  --irq N              the card's interrupt line\n"
                               "  --hidden             the BIOS's searches do not find the card\n"
                               "  --help               this text\n"
                               "\n"
                               "The exit status is the program's.\n");
}

// The terminal as the keyboard, taken by the session and given back at the
// end of the run.  The child runs in a session of its own with the
// pseudo-terminal as its controlling terminal, in its foreground, as a
// runner started from a shell is.
TEST(StubMachineSession, TakesTheTerminalAsTheKeyboardAndGivesItBackAtTheEnd)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit codes: 10 not taken, 11 not raw, 12 no key, 13 not given back.
        const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        if (slave < 0 || setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) std::_Exit(9);
        StubOptions o;
        host::RunnerSession session(stub_runner(o));
        host::KeySource keys;
        if (!session.take_keyboard([&keys](host::KeySource k) { keys = std::move(k); }, true, slave) || !keys)
            std::_Exit(10);
        termios mode{};
        tcgetattr(slave, &mode);
        if (mode.c_lflag & (ICANON | ECHO)) std::_Exit(11);
        if (write(master, "\r", 1) != 1) std::_Exit(9);
        std::optional<std::uint16_t> key;
        for (int i = 0; i < 1000 && !key; ++i) {
            key = keys();
            if (!key) usleep(1000);
        }
        if (key != std::uint16_t{kEnterKey}) std::_Exit(12);
        session.finish(0);
        tcgetattr(slave, &mode);
        if (!(mode.c_lflag & ICANON) || !(mode.c_lflag & ECHO)) std::_Exit(13);
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(master);
}

}  // namespace
