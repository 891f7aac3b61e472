// The 8259A pair as the BIOS leaves it: masking, cascade, EOI, edge
// latching and priority.
#include <gtest/gtest.h>

#include "devices/pic.h"

namespace bench {
namespace {

class PicPairTest : public ::testing::Test {
protected:
    void unmask(int line)
    {
        if (line >= 8) {
            pics.master.write_data(pics.master.imr() & ~0x04);
            pics.slave.write_data(static_cast<std::uint8_t>(pics.slave.imr() & ~(1u << (line - 8))));
        } else {
            pics.master.write_data(static_cast<std::uint8_t>(pics.master.imr() & ~(1u << line)));
        }
    }
    void pulse(int line)
    {
        // The line is low again before any acknowledge, so only the latched edge is left. On a
        // line that is already high the first call makes no edge and the second just drops it.
        pics.set_irq(line, true);
        pics.set_irq(line, false);
    }
    void eoi(int line)
    {
        // A slave line is in service in both chips, so both need the non-specific EOI, 20h.
        if (line >= 8) pics.slave.write_command(0x20);
        pics.master.write_command(0x20);
    }

    PicPair pics;
};

TEST_F(PicPairTest, StartsAsTheBiosLeavesIt)
{
    EXPECT_EQ(pics.master.imr(), 0xBC);
    EXPECT_EQ(pics.slave.imr(), 0xFF);
    EXPECT_EQ(pics.master.vector_base(), 0x08);
    EXPECT_EQ(pics.slave.vector_base(), 0x70);
    EXPECT_EQ(pics.line_of_vector(0x0D), 5);
    EXPECT_EQ(pics.line_of_vector(0x73), 11);
    EXPECT_EQ(pics.line_of_vector(0x21), -1);
    EXPECT_FALSE(pics.intr());
}

struct LineCase {
    int line;
    std::uint8_t vector;
    std::uint8_t master_isr;
    std::uint8_t slave_isr;
};

class PicLineTest : public PicPairTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(PicLineTest, UnmaskedLineInterruptsWithItsVectorAndIsInService)
{
    const LineCase &c = GetParam();
    unmask(c.line);
    pics.set_irq(c.line, true);
    ASSERT_TRUE(pics.intr());
    EXPECT_EQ(pics.inta(), c.vector);
    EXPECT_EQ(pics.master.isr(), c.master_isr);
    EXPECT_EQ(pics.slave.isr(), c.slave_isr);
    // The line is still high, but inta() has used up its edge.
    EXPECT_FALSE(pics.intr());
    eoi(c.line);
    EXPECT_EQ(pics.master.isr(), 0);
    EXPECT_EQ(pics.slave.isr(), 0);
}

INSTANTIATE_TEST_SUITE_P(Lines, PicLineTest,
                         ::testing::Values(LineCase{5, 0x0D, 0x20, 0x00}, LineCase{3, 0x0B, 0x08, 0x00},
                                           LineCase{8, 0x70, 0x04, 0x01}, LineCase{11, 0x73, 0x04, 0x08},
                                           LineCase{15, 0x77, 0x04, 0x80}));

TEST_F(PicPairTest, MaskedLineLatchesButWaitsForItsUnmask)
{
    pics.set_irq(5, true);
    EXPECT_FALSE(pics.intr());
    EXPECT_EQ(pics.master.irr() & 0x20, 0x20);
    unmask(5);
    EXPECT_TRUE(pics.intr());
}

TEST_F(PicPairTest, SlaveLineNeedsTheCascadeLineOpen)
{
    pics.slave.write_data(0xF7);  // line 11 open on the slave only
    pics.set_irq(11, true);
    EXPECT_FALSE(pics.intr()) << "master IR2 still masked (0xBC)";
    pics.master.write_data(0xB8);
    EXPECT_TRUE(pics.intr());
    EXPECT_EQ(pics.inta(), 0x73);
}

TEST_F(PicPairTest, EdgeLatchesOnceAndSurvivesTheLineFalling)
{
    unmask(5);
    pulse(5);
    EXPECT_TRUE(pics.intr()) << "IRR holds the edge after the line fell";
    EXPECT_EQ(pics.inta(), 0x0D);
    eoi(5);
    EXPECT_FALSE(pics.intr());
    pics.set_irq(5, true);
    EXPECT_EQ(pics.inta(), 0x0D);
    eoi(5);
    pics.set_irq(5, true);  // still high: no new edge
    EXPECT_FALSE(pics.intr());
    pulse(5);
    EXPECT_FALSE(pics.intr()) << "raising a line that is already high is no edge";
    pics.set_irq(5, false);
    pics.set_irq(5, true);
    EXPECT_TRUE(pics.intr());
}

TEST_F(PicPairTest, LineInServiceHoldsOffItselfAndLowerPrioritiesNotHigherOnes)
{
    pics.master.write_data(0x00);
    pics.slave.write_data(0x00);
    pulse(5);
    EXPECT_EQ(pics.inta(), 0x0D);
    pulse(5);
    pulse(6);
    EXPECT_FALSE(pics.intr()) << "5 and 6 wait for the EOI of 5";
    pulse(11);
    EXPECT_TRUE(pics.intr()) << "the cascade line 2 is above 5";
    EXPECT_EQ(pics.inta(), 0x73);
    eoi(11);
    eoi(5);
    EXPECT_EQ(pics.inta(), 0x0D);
    eoi(5);
    EXPECT_EQ(pics.inta(), 0x0E);
}

TEST_F(PicPairTest, PendingLinesAreServedInPriorityOrder)
{
    pics.master.write_data(0x00);
    pics.slave.write_data(0x00);
    for (int line : {7, 15, 3, 9, 1}) pulse(line);
    std::vector<int> order;
    while (pics.intr()) {
        int line = pics.line_of_vector(pics.inta());
        order.push_back(line);
        eoi(line);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 9, 15, 3, 7})) << "the slave's lines sit at the master's IR2";
}

TEST_F(PicPairTest, SlaveLineMaskedAfterTheMasterLatchedItGivesTheSlavesSpuriousVector)
{
    unmask(11);
    pics.set_irq(11, true);
    pics.slave.write_data(0xFF);
    ASSERT_TRUE(pics.intr()) << "the master's IR2 edge is latched";
    // The master acknowledges IR2, but the slave has no open request and answers with its base
    // plus 7, 70h + 7 = 77h.
    EXPECT_EQ(pics.inta(), 0x77);
    EXPECT_EQ(pics.slave.isr(), 0x00);
    EXPECT_EQ(pics.master.isr(), 0x04);
}

TEST_F(PicPairTest, SpecificEoiClearsTheNamedLineOnly)
{
    pics.master.write_data(0x00);
    pulse(6);
    pics.inta();
    pulse(3);
    pics.inta();
    EXPECT_EQ(pics.master.isr(), 0x48);
    pics.master.write_command(0x60 | 6);
    EXPECT_EQ(pics.master.isr(), 0x08);
}

TEST_F(PicPairTest, Ocw3SelectsIrrOrIsrOnTheCommandPort)
{
    pics.set_irq(4, true);
    EXPECT_EQ(pics.master.io_read(0, 8) & 0x10, 0x10) << "IRR is read after initialisation";
    pics.master.io_write(0, 8, 0x0B);
    EXPECT_EQ(pics.master.io_read(0, 8), 0x00) << "ISR";
    EXPECT_EQ(pics.master.io_read(1, 8), 0xBC) << "the data port reads the mask";
}

TEST_F(PicPairTest, AcknowledgeWithNothingPendingIsSpuriousLine7)
{
    EXPECT_EQ(pics.inta(), 0x0F);
    EXPECT_EQ(pics.master.isr(), 0x00);
}

TEST_F(PicPairTest, ReinitialisingSetsNewBasesAndClearsTheMask)
{
    // 11h starts the initialisation, and the next three data port writes are then taken as its
    // words, the vector base first, and not as masks.
    pics.master.io_write(0, 8, 0x11);
    pics.master.io_write(1, 8, 0x50);
    pics.master.io_write(1, 8, 0x04);
    pics.master.io_write(1, 8, 0x01);
    EXPECT_EQ(pics.master.imr(), 0x00);
    pulse(1);
    EXPECT_EQ(pics.inta(), 0x51);
}

}  // namespace
}  // namespace bench
