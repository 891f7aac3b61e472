// Serial EEPROM: the exact line sequences of READ, WRITE, EWEN and EWDS on
// the bridge's top control byte, the bounded ready wait, and the card's
// verified write and read on a small 93C46 model.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "PCI/PLX_UTIL.h"
#include "driver/PCI_7E5C.h"
#include "scripted_machine.h"

namespace unit {
namespace {

constexpr U16 LCR = 0x400;
constexpr U16 EE_PORT = LCR + 0x53;
constexpr U32 DO_HIGH = 0x08;  // the EEPROM's data line in the byte read

// The two writes that send one bit: 0x06, 0x07 for a 1 and 0x02, 0x03 for a 0.
void bit(std::vector<Access> &s, bool one)
{
    s.push_back(out8(EE_PORT, one ? 0x06 : 0x02));
    s.push_back(out8(EE_PORT, one ? 0x07 : 0x03));
}

std::vector<U32> writes(const std::vector<Access> &log)
{
    std::vector<U32> r;
    for (const auto &a : log)
        if (a.kind == Access::Out) r.push_back(a.value);
    return r;
}

size_t reads(const std::vector<Access> &log)
{
    size_t n = 0;
    for (const auto &a : log) n += a.kind == Access::In;
    return n;
}

// Every access is a byte access of the top control byte, and every value
// written is one of the five line states (bits 3 to 7 never written).
void expect_only_line_states(const std::vector<Access> &log)
{
    for (const auto &a : log) {
        ASSERT_EQ(a.width, 8u) << describe(a);
        ASSERT_EQ(a.port, EE_PORT) << describe(a);
        if (a.kind == Access::Out) {
            ASSERT_TRUE(a.value == 0x00 || a.value == 0x02 || a.value == 0x03 || a.value == 0x06 ||
                        a.value == 0x07)
                << describe(a);
        }
    }
}

// --- READ -------------------------------------------------------------------

TEST(EepromRead, FiftyThreeWritesAndSixteenSamplesInCommandOrder)
{
    ScriptedMachine m;
    // Samples: 1, fourteen 0s (other bits set, which must not count), 1.
    m.queue_read(EE_PORT, DO_HIGH);
    for (int i = 0; i < 14; ++i) m.queue_read(EE_PORT, 0xF7);
    m.queue_read(EE_PORT, 0xFF);
    U16 data = 0;
    EXPECT_EQ(read_eeprom(LCR, 0x0A, &data), 0);
    EXPECT_EQ(data, 0x8001);

    std::vector<Access> want = {out8(EE_PORT, 0x00), out8(EE_PORT, 0x02)};
    bit(want, 1);  // start
    bit(want, 1);  // READ 1 0
    bit(want, 0);
    for (bool b : {0, 0, 0, 1, 0, 1}) bit(want, b);  // word 5
    for (int i = 0; i < 16; ++i) {
        bit(want, 0);
        want.push_back(in8(EE_PORT, i == 0 ? DO_HIGH : i == 15 ? 0xFF : 0xF7));
    }
    want.push_back(out8(EE_PORT, 0x00));
    EXPECT_EQ(m.log, want) << describe(m.log);
    EXPECT_EQ(writes(m.log).size(), 53u);
    EXPECT_EQ(reads(m.log), 16u);
}

TEST(EepromRead, TheWordNumberIsBitsOneToSixOfTheByteAddress)
{
    struct Case {
        U16 adr, word;
    };
    const Case cases[] = {{0x00, 0},  {0x01, 0},   {0x02, 1},  {0x0A, 5},  {0x0B, 5},
                          {126, 63},  {127, 63},   {0x80, 0},  {0x54, 42}, {0xFFFF, 63}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "adr " << c.adr);
        ScriptedMachine m;
        U16 data = 0;
        read_eeprom(LCR, c.adr, &data);
        std::vector<Access> want;
        for (int i = 5; i >= 0; --i) bit(want, (c.word >> i) & 1);
        const std::vector<Access> sent(m.log.begin() + 8, m.log.begin() + 20);
        EXPECT_EQ(sent, want) << describe(sent);
    }
}

TEST(EepromRead, SixteenSamplesMostSignificantFirst)
{
    for (U16 word : {U16(0x0000), U16(0xFFFF), U16(0xA55A), U16(0x1234)}) {
        SCOPED_TRACE(word);
        ScriptedMachine m;
        for (int i = 15; i >= 0; --i) m.queue_read(EE_PORT, (word >> i) & 1 ? DO_HIGH : 0);
        U16 data = static_cast<U16>(~word);
        read_eeprom(LCR, 0, &data);
        EXPECT_EQ(data, word);
    }
}

// --- WRITE ------------------------------------------------------------------

std::vector<Access> write_command(U16 word, U16 data)
{
    std::vector<Access> s = {out8(EE_PORT, 0x00), out8(EE_PORT, 0x02)};
    bit(s, 1);  // start
    bit(s, 0);  // WRITE 0 1
    bit(s, 1);
    for (int i = 5; i >= 0; --i) bit(s, (word >> i) & 1);
    for (int i = 15; i >= 0; --i) bit(s, (data >> i) & 1);
    s.push_back(out8(EE_PORT, 0x00));
    s.push_back(out8(EE_PORT, 0x00));
    s.push_back(out8(EE_PORT, 0x02));
    return s;
}

TEST(EepromWrite, FiftySixWritesAndOneReadWhenReadyAtOnce)
{
    ScriptedMachine m;
    m.set_read(EE_PORT, DO_HIGH);
    EXPECT_EQ(write_eeprom(LCR, 0x0A, 0x8001), 0);

    std::vector<Access> want = write_command(5, 0x8001);
    // The data pairs: a 1 first and last, fourteen 0s between.
    const std::vector<Access> data_pairs(want.begin() + 20, want.begin() + 52);
    EXPECT_EQ(data_pairs.front(), out8(EE_PORT, 0x06));
    EXPECT_EQ(data_pairs.back(), out8(EE_PORT, 0x07));
    want.push_back(in8(EE_PORT, DO_HIGH));
    want.push_back(out8(EE_PORT, 0x00));
    EXPECT_EQ(m.log, want) << describe(m.log);
    EXPECT_EQ(writes(m.log).size(), 56u);
}

TEST(EepromWrite, WaitsUntilTheDataLineReportsReady)
{
    ScriptedMachine m;
    for (U32 busy : {0x00u, 0xF7u, 0x10u}) m.queue_read(EE_PORT, busy);
    m.set_read(EE_PORT, DO_HIGH);
    EXPECT_EQ(write_eeprom(LCR, 0x7E, 0x1234), 0);
    std::vector<Access> want = write_command(63, 0x1234);
    for (U32 v : {0x00u, 0xF7u, 0x10u, DO_HIGH}) want.push_back(in8(EE_PORT, v));
    want.push_back(out8(EE_PORT, 0x00));
    EXPECT_EQ(m.log, want) << describe(m.log);
}

TEST(EepromWrite, AStuckBusyLineEndsTheWaitAfterTheBoundWithLinesIdle)
{
    ScriptedMachine m;
    m.set_read(EE_PORT, 0xF7);  // everything but the data line
    EXPECT_EQ(write_eeprom(LCR, 0, 0xFFFF), 1);
    EXPECT_EQ(reads(m.log), EEPROM_READY_MAX_READS);
    EXPECT_EQ(m.log.back(), out8(EE_PORT, 0x00));
    EXPECT_EQ(writes(m.log).size(), 56u);
    const std::vector<Access> head(m.log.begin(), m.log.begin() + 55);
    EXPECT_EQ(head, write_command(0, 0xFFFF));
}

// --- EWEN, EWDS -------------------------------------------------------------

TEST(EepromEnableDisable, TwentyOneWritesAndNoRead)
{
    struct Case {
        const char *name;
        U16 (*fn)(U16);
        bool address_bits;
    };
    const Case cases[] = {{"EWEN", write_eeprom_enable, true},
                          {"EWDS", write_eeprom_disable, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedMachine m;
        EXPECT_EQ(c.fn(LCR), 0);
        std::vector<Access> want = {out8(EE_PORT, 0x00), out8(EE_PORT, 0x02)};
        bit(want, 1);
        bit(want, 0);
        bit(want, 0);
        for (int i = 0; i < 6; ++i) bit(want, c.address_bits);
        want.push_back(out8(EE_PORT, 0x00));
        EXPECT_EQ(m.log, want) << describe(m.log);
        EXPECT_EQ(want.size(), 21u);
    }
}

TEST(EepromLines, EveryOperationWritesOnlyLineStatesAndEndsIdle)
{
    struct Case {
        const char *name;
        std::function<void()> call;
    };
    U16 data = 0;
    const Case cases[] = {
        {"read", [&] { read_eeprom(LCR, 0x3F, &data); }},
        {"write", [] { write_eeprom(LCR, 0x3F, 0xA5A5); }},
        {"enable", [] { write_eeprom_enable(LCR); }},
        {"disable", [] { write_eeprom_disable(LCR); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedMachine m;
        m.set_read(EE_PORT, 0xFF);
        c.call();
        expect_only_line_states(m.log);
        EXPECT_EQ(writes(m.log).back(), 0x00u);
    }
}

// --- a 93C46 model ----------------------------------------------------------

// Microwire 93C46 in 16-bit organisation, enough to check that the command
// sequences work on a device: it takes a bit on each rising clock edge with
// chip select high, decodes READ, WRITE, EWEN and EWDS, shifts read data out
// after a dummy 0, programs on the fall of chip select when writing is
// enabled, and reports busy then ready on its data line once selected again.
class Fake93C46 {
public:
    Fake93C46(ScriptedMachine &m, U16 port) : port_(port)
    {
        m.write_hook = [this](unsigned width, U16 p, U32 v) {
            if (width == 8 && p == port_) lines(static_cast<U8>(v));
        };
        m.read_hook = [this](unsigned width, U16 p) -> std::optional<U32> {
            if (width != 8 || p != port_) return std::nullopt;
            return sample();
        };
    }

    std::array<U16, 64> mem{};
    bool write_enabled = false;
    bool write_protected = false;  // programming never takes
    long busy_samples = 3;         // status reads that show busy after a write
    std::vector<std::string> commands;

private:
    enum class State { Deselected, WaitStart, Command, ReadOut, WriteData, WriteArmed, Done };

    void lines(U8 v)
    {
        const bool cs = v & 0x02, clk = v & 0x01, di = v & 0x04;
        if (cs_ && !cs) {
            if (state_ == State::WriteArmed) {
                if (write_enabled && !write_protected) mem[addr_] = data_;
                busy_ = busy_samples;
            }
            state_ = State::Deselected;
        } else if (!cs_ && cs) {
            state_ = State::WaitStart;
            do_ = busy_ == 0;
        } else if (cs && !clk_ && clk) {
            rising(di);
        }
        cs_ = cs;
        clk_ = clk;
    }

    void rising(bool di)
    {
        switch (state_) {
        case State::WaitStart:
            if (di) {
                state_ = State::Command;
                shift_ = 0;
                bits_ = 0;
            }
            break;
        case State::Command:
            shift_ = (shift_ << 1) | di;
            if (++bits_ == 8) decode();
            break;
        case State::ReadOut:
            do_ = bits_ < 16 && ((data_ >> (15 - bits_)) & 1);
            ++bits_;
            break;
        case State::WriteData:
            data_ = static_cast<U16>((data_ << 1) | di);
            if (++bits_ == 16) {
                state_ = State::WriteArmed;
                commands.push_back(text("WRITE %u %04X", addr_, data_));
            }
            break;
        default:
            break;
        }
    }

    void decode()
    {
        const unsigned op = shift_ >> 6;
        addr_ = shift_ & 0x3F;
        bits_ = 0;
        if (busy_ > 0) {
            // Still programming: a busy chip takes no command.
            commands.push_back(text("IGNORED %02X", shift_));
            state_ = State::Done;
            return;
        }
        if (op == 2) {
            commands.push_back(text("READ %u", addr_));
            data_ = mem[addr_];
            do_ = false;  // dummy 0
            state_ = State::ReadOut;
        } else if (op == 1) {
            data_ = 0;
            state_ = State::WriteData;
        } else if (op == 0 && (addr_ >> 4) == 3) {
            commands.push_back("EWEN");
            write_enabled = true;
            state_ = State::Done;
        } else if (op == 0 && (addr_ >> 4) == 0) {
            commands.push_back("EWDS");
            write_enabled = false;
            state_ = State::Done;
        } else {
            commands.push_back(text("OTHER %02X", shift_));
            state_ = State::Done;
        }
    }

    U32 sample()
    {
        if (state_ == State::WaitStart && busy_ > 0) {
            --busy_;
            do_ = busy_ == 0;
            return 0;
        }
        return do_ ? DO_HIGH : 0;
    }

    static std::string text(const char *format, unsigned a, unsigned b = 0)
    {
        char s[32];
        std::snprintf(s, sizeof s, format, a, b);
        return s;
    }

    U16 port_;
    bool cs_ = false, clk_ = false, do_ = false;
    State state_ = State::Deselected;
    unsigned shift_ = 0, bits_ = 0, addr_ = 0;
    U16 data_ = 0;
    long busy_ = 0;
};

TEST(EepromOnA93C46, WordsWrittenBetweenEnableAndDisableReadBack)
{
    ScriptedMachine m;
    Fake93C46 ee(m, EE_PORT);
    ee.mem[5] = 0x1111;
    write_eeprom_enable(LCR);
    EXPECT_EQ(write_eeprom(LCR, 0x0A, 0xBEEF), 0);
    EXPECT_EQ(write_eeprom(LCR, 0x7F, 0x8001), 0);
    write_eeprom_disable(LCR);
    EXPECT_EQ(write_eeprom(LCR, 0x0A, 0x2222), 0);  // disabled: not taken
    U16 w5 = 0, w63 = 0;
    read_eeprom(LCR, 0x0B, &w5);
    read_eeprom(LCR, 0x7E, &w63);
    EXPECT_EQ(w5, 0xBEEF);
    EXPECT_EQ(w63, 0x8001);
    const std::vector<std::string> want = {"EWEN",           "WRITE 5 BEEF", "WRITE 63 8001",
                                           "EWDS",           "WRITE 5 2222", "READ 5",
                                           "READ 63"};
    EXPECT_EQ(ee.commands, want);
}

// --- the card's EEPROM operations -------------------------------------------

class CardEeprom : public testing::Test {
protected:
    void SetUp() override
    {
        for (auto &slot : pci_Info) slot = PCI_Info{};
        pci_Info[0] = PCI_Info{CARD_MARKER, 0, 0x48, LCR, 0x300, 11};
    }
    void TearDown() override
    {
        for (auto &slot : pci_Info) slot = PCI_Info{};
    }
    ScriptedMachine m;
    Fake93C46 ee{m, EE_PORT};
};

TEST_F(CardEeprom, AVerifiedWriteEnablesWritesReadsTheSameWordBackAndDisables)
{
    struct Case {
        U16 index;
        unsigned word;
    };
    for (const Case c : {Case{0x0A, 5}, Case{0x0B, 5}, Case{0x80, 0}, Case{0x7F, 63}}) {
        SCOPED_TRACE(testing::Message() << "index " << c.index);
        ee.commands.clear();
        ee.mem[c.word] = 0xA5A5;  // the write is made even when it changes nothing
        EXPECT_EQ(_PLX_Write_Eeprom(0, c.index, 0xA5A5), 1);
        char write[32], read[32];
        std::snprintf(write, sizeof write, "WRITE %u A5A5", c.word);
        std::snprintf(read, sizeof read, "READ %u", c.word);
        EXPECT_EQ(ee.commands, (std::vector<std::string>{"EWEN", write, read, "EWDS"}));
        EXPECT_FALSE(ee.write_enabled);
        EXPECT_EQ(m.log.back(), out8(EE_PORT, 0x00));
    }
}

TEST_F(CardEeprom, AReadBackThatDiffersGivesZero)
{
    ee.write_protected = true;
    ee.mem[5] = 0x1234;
    EXPECT_EQ(_PLX_Write_Eeprom(0, 0x0A, 0x1235), 0);
    EXPECT_EQ(ee.commands, (std::vector<std::string>{"EWEN", "WRITE 5 1235", "READ 5", "EWDS"}));
    EXPECT_EQ(ee.mem[5], 0x1234);
}

TEST_F(CardEeprom, AReadStoresTheWord)
{
    ee.mem[42] = 0xC0DE;
    U16 data = 0;
    _PLX_Read_Eeprom(0, 0x54, &data);
    EXPECT_EQ(data, 0xC0DE);
    EXPECT_EQ(ee.commands, std::vector<std::string>{"READ 42"});
}

TEST_F(CardEeprom, AWriteWhoseReadyWaitRanOutIsDisabledAgainOnceTheChipIsReady)
{
    struct Case {
        const char *name;
        long busy;  // status reads the chip stays busy after the write
        std::vector<std::string> commands;
        bool left_enabled;
    };
    const long bound = static_cast<long>(EEPROM_READY_MAX_READS);
    const Case cases[] = {
        {"ready within the first wait", 3, {"EWEN", "WRITE 5 1234", "READ 5", "EWDS"}, false},
        {"ready during the second wait", bound + 10,
         {"EWEN", "WRITE 5 1234", "IGNORED 85", "IGNORED 00", "EWDS"}, false},
        {"never ready: the write-disable is sent again all the same", 3 * bound,
         {"EWEN", "WRITE 5 1234", "IGNORED 85", "IGNORED 00", "IGNORED 00"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ee.commands.clear();
        ee.write_enabled = false;
        ee.busy_samples = c.busy;
        m.clear_log();
        const U16 result = _PLX_Write_Eeprom(0, 0x0A, 0x1234);
        EXPECT_EQ(result, c.busy < bound ? 1 : 0) << "a write that never said ready is not good";
        EXPECT_EQ(ee.commands, c.commands);
        EXPECT_EQ(ee.write_enabled, c.left_enabled);
        EXPECT_EQ(m.log.back(), out8(EE_PORT, 0x00)) << "the lines are left idle";
        ee.busy_samples = 0;
        write_eeprom_disable(LCR);  // a chip still busy in the last case
    }
}

}  // namespace
}  // namespace unit
