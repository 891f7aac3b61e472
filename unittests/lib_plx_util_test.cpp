// Bridge local registers: the port and width of each access, the
// read-modify-writes of the user I/O pins and the interrupt control/status
// byte, and the whole-byte writes of the control register's top byte.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "PCI/PLX_UTIL.h"
#include "scripted_machine.h"

namespace unit {
namespace {

constexpr U16 LCR = 0x400;
constexpr U16 INTCSR_PORT = LCR + 0x4C;
constexpr U16 CNTRL_PORT = LCR + 0x50;
// Top byte of the 32-bit register at CNTRL_PORT: offset 50h + 3, port 453h, holding bits 24 to 31.
constexpr U16 TOP_PORT = LCR + 0x53;

TEST(LcrAccess, OneAccessOfItsWidthAtBasePlusOffset)
{
    // 0x4F0 + 0x53 = 0x543, where an OR would give 0x4F3.
    constexpr U16 base = 0x4F0;
    struct Case {
        const char *name;
        // The write cases wrap a void call and return 0, so reads and writes share one signature
        // and one loop.
        std::function<U32()> call;
        Access want;
        U32 result;
    };
    const Case cases[] = {
        {"read dword", [] { return read_LCR_dword(base, 0x53); }, in32(0x543, 0x89ABCDEF),
         0x89ABCDEF},
        {"read word", [] { return U32(read_LCR_word(base, 0x53)); }, in16(0x543, 0xCDEF), 0xCDEF},
        {"read byte", [] { return U32(read_LCR_byte(base, 0x53)); }, in8(0x543, 0xEF), 0xEF},
        {"write dword", [] { write_LCR_dword(base, 0x53, 0xDEADBEEF); return 0u; },
         out32(0x543, 0xDEADBEEF), 0},
        {"write word", [] { write_LCR_word(base, 0x53, 0xBEEF); return 0u; },
         out16(0x543, 0xBEEF), 0},
        {"write byte keeps the low 8 bits", [] { write_LCR_byte(base, 0x53, 0x134); return 0u; },
         out8(0x543, 0x34), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedMachine m;
        // Every read case sees the same dword, and the narrower ones must return its low part:
        // CDEFh for a word, EFh for a byte.
        m.set_read(0x543, 0x89ABCDEF);
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(m.log, std::vector<Access>{c.want}) << describe(m.log);
    }
}

// Uses literal numbers instead of the constants above, so a mistake in those constants cannot
// cancel out.
TEST(LcrAccess, TheIntcsrOfBase400IsPort44C)
{
    ScriptedMachine m;
    m.set_read(0x44C, 0x5A);
    EXPECT_EQ(read_LCR_byte(0x400, 0x4C), 0x5A);
    EXPECT_EQ(m.log, std::vector<Access>{in8(0x44C, 0x5A)});
}

// Pin n owns bits 3n to 3n+2 of the control word. For n = 1, m = 6 and a read of 01FFh, clearing
// bits 3 to 5 gives 01C7h, and adding 6 << 3 = 30h gives 01F7h. Higher bits of m are dropped, so
// they cannot spill into the next pin.
TEST(UserIoPins, SetReplacesOnlyThePinsThreeBitsWithTheLowBitsOfM)
{
    struct Case {
        U16 n, m, read, written;
    };
    const Case cases[] = {
        {1, 6, 0x01FF, 0x01F7}, {1, 6, 0x0000, 0x0030}, {0, 0xE, 0x0000, 0x0006},
        {0, 2, 0xF1FF, 0xF1FA}, {2, 0, 0xFFFF, 0xFE3F}, {3, 5, 0x0000, 0x0A00},
        {3, 0xFFFF, 0x0000, 0x0E00},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " m " << c.m << " read " << c.read);
        ScriptedMachine m;
        m.set_read(CNTRL_PORT, c.read);
        EXPECT_EQ(set_user_io_pin(LCR, c.n, c.m), 0);
        const std::vector<Access> want = {in16(CNTRL_PORT, c.read), out16(CNTRL_PORT, c.written)};
        EXPECT_EQ(m.log, want) << describe(m.log);
    }
}

// The data bit is the top one of the pin's three, bit 3n+2: 0004h, 0020h, 0100h and 0800h for pins
// 0 to 3. The result is 0 or 1, not the mask, and 0600h for pin 3 gives 0 because it sets just
// that pin's two lower bits.
TEST(UserIoPins, GetStoresOnlyThePinsDataBit)
{
    struct Case {
        U16 n, read, bit;
    };
    const Case cases[] = {
        {3, 0x0800, 1}, {3, 0x0600, 0}, {0, 0x0004, 1}, {0, 0xFFFB, 0},
        {1, 0x0020, 1}, {1, 0xFFDF, 0}, {2, 0x0100, 1}, {2, 0xFEFF, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " read " << c.read);
        ScriptedMachine m;
        m.set_read(CNTRL_PORT, c.read);
        U16 g = 0x7777;
        EXPECT_EQ(get_user_io_pin(LCR, c.n, &g), 0);
        EXPECT_EQ(g, c.bit);
        EXPECT_EQ(m.log, std::vector<Access>{in16(CNTRL_PORT, c.read)});
    }
}

TEST(UserIoPins, APinAboveThreeIsRefusedWithoutAnyAccess)
{
    // 4 is the first number out of range; FFFFh would be -1 if the pin were compared as a signed
    // value, and has to be refused too.
    for (U16 n : {U16(4), U16(5), U16(0xFFFF)}) {
        SCOPED_TRACE(n);
        ScriptedMachine m;
        U16 g = 0x7777;
        EXPECT_NE(set_user_io_pin(LCR, n, 6), 0);
        EXPECT_NE(get_user_io_pin(LCR, n, &g), 0);
        // On refusal the caller's variable keeps its old value, so callers must check the return
        // code before using it.
        EXPECT_EQ(g, 0x7777);
        EXPECT_TRUE(m.log.empty()) << describe(m.log);
    }
}

// Input 1 uses bit 0 for enable and bit 1 for polarity, input 2 uses bits 3 and 4, and any other
// number switches bit 6 by enable alone, ignoring act_h. With n = 2, enable 0 and act_h 1, a read
// of FFh loses bit 3 and is written back as F7h.
TEST(InterruptControl, ReadModifyWriteOfTheNamedBitsOnly)
{
    struct Case {
        U16 n, enable, act_h;
        U8 read, written;
    };
    // Enable and act_h count as zero or non-zero: 5 and 9 set the same single bit as 1 would.
    const Case cases[] = {
        {1, 1, 1, 0x80, 0x83}, {1, 0, 0, 0xFF, 0xFC}, {1, 5, 0, 0x00, 0x01},
        {1, 0, 9, 0x00, 0x02}, {2, 1, 1, 0x00, 0x18}, {2, 0, 1, 0xFF, 0xF7},
        {2, 5, 0, 0xFF, 0xEF}, {0, 1, 1, 0x00, 0x40}, {0, 0, 1, 0xFF, 0xBF},
        {3, 5, 0, 0x00, 0x40}, {3, 0, 0, 0x40, 0x00}, {0xFFFF, 1, 0, 0xBF, 0xFF},
    };
    for (const auto &c : cases) {
        // The byte is cast to int because a U8 would be streamed as a character.
        SCOPED_TRACE(testing::Message() << "n " << c.n << " enable " << c.enable << " act_h "
                                        << c.act_h << " read " << int(c.read));
        ScriptedMachine m;
        m.set_read(INTCSR_PORT, c.read);
        plx_int_control(LCR, c.n, c.enable, c.act_h);
        const std::vector<Access> want = {in8(INTCSR_PORT, c.read), out8(INTCSR_PORT, c.written)};
        EXPECT_EQ(m.log, want) << describe(m.log);
    }
}

// The result is 1 and not the mask 04h or 20h. DBh has every bit set except these two, so it must
// give 0 for either input.
TEST(InterruptStatus, BitFiveForInputTwoAndBitTwoForEveryOtherNumber)
{
    struct Case {
        U8 csr;
        U16 n, want;
    };
    const Case cases[] = {
        {0x24, 0, 1}, {0x24, 1, 1}, {0x24, 2, 1}, {0x24, 3, 1}, {0x04, 1, 1},
        {0x04, 2, 0}, {0x04, 0, 1}, {0x04, 3, 1}, {0x20, 1, 0}, {0x20, 2, 1},
        {0x20, 0, 0}, {0x20, 0xFFFF, 0}, {0xDB, 1, 0}, {0xDB, 2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "csr " << int(c.csr) << " n " << c.n);
        ScriptedMachine m;
        m.set_read(INTCSR_PORT, c.csr);
        EXPECT_EQ(interrupt_status(LCR, c.n), c.want);
        EXPECT_EQ(m.log, std::vector<Access>{in8(INTCSR_PORT, c.csr)});
    }
}

// FFh has bit 7 set, so a sign-extending conversion would return FFFFh instead of 00FFh.
TEST(InterruptStatus, Status2IsTheWholeByteZeroExtended)
{
    ScriptedMachine m;
    m.set_read(INTCSR_PORT, 0xFF);
    EXPECT_EQ(interrupt_status2(LCR), 0x00FF);
    EXPECT_EQ(m.log, std::vector<Access>{in8(INTCSR_PORT, 0xFF)});
}

TEST(SoftwareInterrupt, SetAndClearTouchOnlyBitSeven)
{
    struct Case {
        const char *name;
        void (*fn)(U16);
        U8 read, written;
    };
    // 25h | 80h = A5h and A5h & 7Fh = 25h. The two unchanged cases show that the write takes place
    // even when the bit already has the wanted value.
    const Case cases[] = {
        {"generate", generate_sw_int, 0x25, 0xA5},
        {"generate, already set", generate_sw_int, 0xFF, 0xFF},
        {"clear", clear_sw_int, 0xA5, 0x25},
        {"clear, already clear", clear_sw_int, 0x7F, 0x7F},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedMachine m;
        m.set_read(INTCSR_PORT, c.read);
        c.fn(LCR);
        const std::vector<Access> want = {in8(INTCSR_PORT, c.read), out8(INTCSR_PORT, c.written)};
        EXPECT_EQ(m.log, want) << describe(m.log);
    }
}

// Order matters: the bit is written as 1 and then the byte as 0, and the reverse would leave the
// bit set. Both writes replace the whole byte, so its other bits become 0 as well.
TEST(ControlTopByte, ResetAndReloadPulseTheirBitWithTwoWholeByteWrites)
{
    struct Case {
        const char *name;
        void (*fn)(U16);
        U8 pulse;
    };
    const Case cases[] = {{"software reset", software_reset, 0x40},
                          {"reload", reload_eeprom, 0x20}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedMachine m;
        m.set_read(TOP_PORT, 0xFF);  // never read: the byte is written whole
        c.fn(LCR);
        const std::vector<Access> want = {out8(TOP_PORT, c.pulse), out8(TOP_PORT, 0x00)};
        EXPECT_EQ(m.log, want) << describe(m.log);
    }
}

// The sense is inverted: bit 4 (10h) set gives 0 and clear gives 1. FFh and EFh differ in that bit
// alone, which shows that the other seven have no influence.
TEST(ControlTopByte, EepromValidWhenTheStatusBitReadsZero)
{
    struct Case {
        U8 top;
        U16 want;
    };
    const Case cases[] = {{0x10, 0}, {0xFF, 0}, {0x00, 1}, {0xEF, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.top));
        ScriptedMachine m;
        m.set_read(TOP_PORT, c.top);
        EXPECT_EQ(check_eeprom_valid(LCR), c.want);
        EXPECT_EQ(m.log, std::vector<Access>{in8(TOP_PORT, c.top)});
    }
}

}  // namespace
}  // namespace unit
