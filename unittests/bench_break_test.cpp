// Ctrl-C on the host runner's processor: served at the first console output
// from its time on, through the program's int 23h handler when it has one
// (the output goes on), otherwise by ending the program there; and the
// vectors DOS puts back at the program's end are not counted as left
// changed.
#include <gtest/gtest.h>

#include "bench/bench.h"
#include "runners/sim_machine.h"
#include "platform/platform.h"

namespace bench {
namespace {

struct EndedByBreak {};

class HostBreak : public ::testing::Test {
protected:
    Bench bench{BenchConfig{}};
    SimMachine machine{bench};
    int ended = 0;

    void break_at(Nanos at)
    {
        machine.set_break_at(at, [this] {
            ++ended;
            throw EndedByBreak{};  // the runner exits here; a test goes on
        });
    }
};

TEST_F(HostBreak, TheProgramsHandlerIgnoresTheBreakAndTheOutputIsWritten)
{
    ignore_break();
    break_at(0);
    con_printf("A");
    con_printf("B");
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(machine.console(), "AB");
    EXPECT_TRUE(machine.vectors_not_restored().empty()) << "DOS puts int 23h back at the end";
}

TEST_F(HostBreak, WithoutAHandlerTheProgramEndsAtTheNextOutputAndItsVectorsStayAsTheyAre)
{
    setvect(0x73, [] {});
    break_at(5 * kMillisecond);
    con_printf("A");  // before the break
    delay(5);
    EXPECT_THROW(con_printf("B"), EndedByBreak);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(machine.console(), "A");
    const auto changed = machine.vectors_not_restored();
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].vector, 0x73);
}

}  // namespace
}  // namespace bench
