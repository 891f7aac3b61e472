// The 93C46 model at its pins: the Microwire protocol as a real chip speaks it.
#include <gtest/gtest.h>

#include <vector>

#include "devices/eeprom93c46.h"

namespace bench {
namespace {

// Drives the chip model through its three inputs, chip select, clock and data in, and reads its
// one output. Single bits build up to commands, and commands to whole reads and writes, so a test
// can also stop halfway or send odd sequences. Time stands still until a test moves the clock, and
// run_until must follow for a programming cycle to end. The fault fixtures at the end reuse all
// this with one fault switched on.
class Eeprom93c46Test : public ::testing::Test {
protected:
    explicit Eeprom93c46Test(EepromFaults faults = {}) : chip(clock, image(), faults) {}

    static Eeprom93c46::Image image()
    {
        Eeprom93c46::Image im;
        // A word tells its own address: word 7 holds 1107h, word 63 holds 113Fh. Word 5 is the
        // exception, with ones only at its two ends, so a lost or extra bit shows.
        for (int i = 0; i < Eeprom93c46::kWords; ++i) im[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(0x1100 + i);
        im[5] = 0x8001;
        return im;
    }

    // One bit as the bridge services send it: data set with the clock low,
    // then the clock rises.  Returns DO as sampled right after the edge.
    bool bit(bool d)
    {
        chip.set_pins(true, false, d);
        chip.set_pins(true, true, d);
        return chip.data_out();
    }
    void bits(unsigned value, int n)
    {
        for (int i = n - 1; i >= 0; --i) bit((value >> i) & 1u);
    }
    void select()
    {
        // CS low first ends whatever command was under way; the rise then starts a new one with
        // the clock low.
        chip.set_pins(false, false, false);
        chip.set_pins(true, false, false);
    }
    void deselect() { chip.set_pins(false, false, false); }

    // start bit, opcode, address
    void command(unsigned opcode, unsigned address)
    {
        select();
        // Start bit and opcode go out together: READ, 10b, becomes 110b. Six address bits follow,
        // enough for the 64 words.
        bits(0b100u | opcode, 3);
        bits(address, 6);
    }
    std::uint16_t read_word(unsigned address)
    {
        command(0b10, address);
        std::uint16_t w = 0;
        // The dummy bit came with the last address clock, so these 16 clocks give data alone, D15
        // first.
        for (int i = 0; i < 16; ++i) w = static_cast<std::uint16_t>((w << 1) | (bit(false) ? 1 : 0));
        deselect();
        return w;
    }
    void ewen()
    {
        // Opcode 00b leaves the choice to the top two address bits: 11b here enables writing, 00b
        // in ewds() disables it.
        command(0b00, 0b110000);
        deselect();
    }
    void ewds()
    {
        command(0b00, 0b000000);
        deselect();
    }
    // WRITE, then CS falls (programming starts) and rises again to show
    // the status.
    void write_word(unsigned address, std::uint16_t data)
    {
        command(0b01, address);
        bits(data, 16);
        deselect();
        select();
    }
    void finish_programming()
    {
        // Covers a cycle that started at the current time; the CS fall at the end takes the status
        // off DO.
        clock.now += Eeprom93c46::kProgramTime;
        chip.run_until(clock.now);
        deselect();
    }

    // Declared before chip, whose constructor takes it: members are built in this order.
    Clock clock;
    Eeprom93c46 chip;
};

TEST_F(Eeprom93c46Test, ReadGivesTheDummyZeroAfterA0ThenD15First)
{
    command(0b10, 5);
    EXPECT_FALSE(chip.data_out()) << "dummy bit after A0";
    std::vector<bool> got;
    for (int i = 0; i < 16; ++i) got.push_back(bit(false));
    std::vector<bool> want(16, false);
    want.front() = want.back() = true;  // 0x8001
    EXPECT_EQ(got, want);
    deselect();
    EXPECT_TRUE(chip.data_out()) << "DO floats with CS low";
}

TEST_F(Eeprom93c46Test, LeadingZerosBeforeTheStartBitAreIgnored)
{
    select();
    bits(0, 5);
    bits(0b110, 3);
    bits(7, 6);
    std::uint16_t w = 0;
    for (int i = 0; i < 16; ++i) w = static_cast<std::uint16_t>((w << 1) | (bit(false) ? 1 : 0));
    EXPECT_EQ(w, 0x1107);
}

TEST_F(Eeprom93c46Test, ReadGoesOnWithTheNextWordWithoutAnotherDummyBit)
{
    command(0b10, 63);
    std::uint32_t two = 0;
    for (int i = 0; i < 32; ++i) two = (two << 1) | (bit(false) ? 1u : 0u);
    EXPECT_EQ(two, (0x113Fu << 16) | 0x1100u) << "word 63, then wrap to word 0";
}

TEST_F(Eeprom93c46Test, WriteIsRefusedUntilEwen)
{
    EXPECT_FALSE(chip.write_enabled()) << "powers up write-disabled";
    write_word(3, 0xBEEF);
    EXPECT_TRUE(chip.data_out()) << "no programming cycle: ready at once";
    EXPECT_FALSE(chip.next_event());
    deselect();
    EXPECT_EQ(read_word(3), 0x1103);
}

TEST_F(Eeprom93c46Test, WriteShowsBusyThenReadyAndStoresTheWord)
{
    ewen();
    write_word(3, 0xBEEF);
    EXPECT_FALSE(chip.data_out()) << "busy while programming";
    ASSERT_TRUE(chip.next_event());
    // The clock starts at 0, so the deadline equals the programming time; one nanosecond before it
    // the chip is still busy, at the deadline itself it is ready.
    EXPECT_EQ(*chip.next_event(), Eeprom93c46::kProgramTime);
    clock.now = Eeprom93c46::kProgramTime - 1;
    chip.run_until(clock.now);
    EXPECT_FALSE(chip.data_out());
    clock.now += 1;
    chip.run_until(clock.now);
    EXPECT_TRUE(chip.data_out()) << "ready";
    deselect();
    EXPECT_EQ(read_word(3), 0xBEEF);
}

TEST_F(Eeprom93c46Test, ResetIsPowerUpWriteDisabledWithNoCycleAndNoTimer)
{
    ewen();
    write_word(3, 0xBEEF);
    ASSERT_TRUE(chip.busy());
    ASSERT_EQ(chip.timer().deadline(), clock.now + Eeprom93c46::kProgramTime);
    chip.reset();
    EXPECT_FALSE(chip.busy());
    EXPECT_FALSE(chip.write_enabled());
    EXPECT_EQ(chip.cycles_started(), 0u);
    EXPECT_EQ(chip.timer().deadline(), std::nullopt) << "no cycle to end";
    write_word(4, 0x1234);
    EXPECT_FALSE(chip.busy()) << "write-disabled again until EWEN";
}

TEST_F(Eeprom93c46Test, CommandsWhileProgrammingAreIgnored)
{
    ewen();
    write_word(3, 0xBEEF);
    // CS is still high from write_word, so these bits reach the chip while it shows its status.
    bits(0b110, 3);  // a READ of word 5 while busy
    bits(5, 6);
    EXPECT_FALSE(chip.data_out()) << "still the busy status, not data";
    finish_programming();
    EXPECT_EQ(read_word(5), 0x8001);
}

TEST_F(Eeprom93c46Test, EwdsForbidsWritingAgain)
{
    ewen();
    write_word(1, 0x0000);
    finish_programming();
    ewds();
    // FFFFh differs from the stored 0000h, so a write that took would show in the read.
    write_word(1, 0xFFFF);
    EXPECT_TRUE(chip.data_out());
    deselect();
    EXPECT_EQ(read_word(1), 0x0000);
}

TEST_F(Eeprom93c46Test, WriteWithTooFewDataBitsIsNotProgrammed)
{
    ewen();
    command(0b01, 2);
    // Writing is enabled, so the eight missing bits are the only reason left for the refusal.
    bits(0xAB, 8);
    deselect();
    EXPECT_FALSE(chip.busy());
    EXPECT_EQ(read_word(2), 0x1102);
}

TEST_F(Eeprom93c46Test, EraseAndWriteAll)
{
    ewen();
    command(0b11, 4);  // ERASE word 4
    // ERASE takes no data, so CS falls right after the address to start the cycle.
    deselect();
    select();
    finish_programming();
    EXPECT_EQ(read_word(4), 0xFFFF);
    // Still enabled by the one EWEN above: a finished cycle does not disable writing.
    command(0b00, 0b010000);  // WRAL
    bits(0x5A5A, 16);
    deselect();
    select();
    finish_programming();
    EXPECT_EQ(read_word(0), 0x5A5A);
    EXPECT_EQ(read_word(63), 0x5A5A);
}

class StuckBusyEeprom : public Eeprom93c46Test {
protected:
    // The flags are positional: absent, stuck busy, write-protected.
    StuckBusyEeprom() : Eeprom93c46Test(EepromFaults{false, true, false}) {}
};

TEST_F(StuckBusyEeprom, NeverGetsReadyAfterAWrite)
{
    ewen();
    write_word(3, 0xBEEF);
    clock.now += 1000 * Eeprom93c46::kProgramTime;
    chip.run_until(clock.now);
    EXPECT_FALSE(chip.data_out());
    EXPECT_FALSE(chip.next_event());
}

class WriteProtectedEeprom : public Eeprom93c46Test {
protected:
    WriteProtectedEeprom() : Eeprom93c46Test(EepromFaults{false, false, true}) {}
};

TEST_F(WriteProtectedEeprom, IgnoresEwenSoWritesDoNotTake)
{
    ewen();
    EXPECT_FALSE(chip.write_enabled());
    write_word(3, 0xBEEF);
    EXPECT_TRUE(chip.data_out());
    deselect();
    EXPECT_EQ(read_word(3), 0x1103);
}

class AbsentEeprom : public Eeprom93c46Test {
protected:
    AbsentEeprom() : Eeprom93c46Test(EepromFaults{true, false, false}) {}
};

TEST_F(AbsentEeprom, DataOutAlwaysReadsOneAndNothingIsStored)
{
    EXPECT_FALSE(chip.present());
    command(0b10, 5);
    EXPECT_TRUE(chip.data_out()) << "no dummy 0 from a missing chip";
    deselect();
    EXPECT_EQ(read_word(5), 0xFFFF);
    ewen();
    write_word(5, 0x0000);
    EXPECT_TRUE(chip.data_out());
    finish_programming();
    // The image given to the constructor had 8001h here; an absent chip shows FFFFh instead.
    EXPECT_EQ(chip.word(5), 0xFFFF);
}

}  // namespace
}  // namespace bench
