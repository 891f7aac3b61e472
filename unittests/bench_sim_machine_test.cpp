// The host runner's processor over the bench: interrupt delivery through the
// vector table, the interrupt flag, the default handler, delays and the
// software interrupts.
#include <gtest/gtest.h>

#include "bench/bench.h"
#include "runners/sim_machine.h"
#include "platform/platform.h"

namespace bench {
namespace {

constexpr U16 kLcr = 0xE000, kAsic = 0xE400;

// What the handlers see; they are plain functions, as on the real machine.
struct HandlerState {
    int count = 0;
    bool flag_inside = true;
    bool eoi_slave = true;
} g;

INTERRUPT_HANDLER(card_isr)
{
    ++g.count;
    g.flag_inside = host::current_machine() != nullptr &&
                    static_cast<SimMachine *>(host::current_machine())->interrupt_flag();
    inpw(kAsic | 0x04);
    outpw(kAsic | 0x90, 0);
    if (g.eoi_slave) outpb(0xA0, 0x20);
    outpb(0x20, 0x20);
}

class SimMachineTest : public ::testing::Test {
protected:
    explicit SimMachineTest(BenchConfig config = {}) : bench(config), machine(bench) { g = HandlerState{}; }

    // The card raising INT1 every 4.866 ms on its line, the line still masked.
    void start_card()
    {
        outpb(kLcr + 0x53, 0x40);
        outpb(kLcr + 0x53, 0x00);
        outpw(kAsic | 0x18, 6147);
        outpw(kAsic | 0x12, 0x82);
        outpb(kLcr + 0x4C, static_cast<U8>((inpb(kLcr + 0x4C) & ~0x1B) | 0x1A));
    }

    Bench bench;
    SimMachine machine;
};

TEST_F(SimMachineTest, CardInterruptsRunTheInstalledHandlerForOneSecond)
{
    start_card();
    setvect(0x73, INTERRUPT_VECTOR(card_isr));
    outpb(0x21, inpb(0x21) & 0xFB);
    outpb(0xA1, inpb(0xA1) & 0xF7);
    delay(1000);
    outpb(0xA1, inpb(0xA1) | 0x08);
    EXPECT_GE(g.count, 205);
    EXPECT_LE(g.count, 206);
    EXPECT_FALSE(g.flag_inside) << "handlers run with the interrupt flag cleared";
    EXPECT_TRUE(machine.interrupt_flag()) << "and iret sets it again";
    EXPECT_TRUE(machine.unexpected_interrupts().empty());
    auto changed = machine.vectors_not_restored();
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].vector, 0x73);
    setvect(0x73, nullptr);
    EXPECT_TRUE(machine.vectors_not_restored().empty());
}

TEST_F(SimMachineTest, InterruptWaitsForTheFlagAndIsTakenWhenItIsSet)
{
    start_card();
    setvect(0x73, INTERRUPT_VECTOR(card_isr));
    outpb(0x21, 0xB8);
    disable_interrupts();
    outpb(0xA1, 0xF7);
    delay(20);
    EXPECT_EQ(g.count, 0);
    EXPECT_TRUE(bench.intr());
    enable_interrupts();
    EXPECT_EQ(g.count, 1);
}

TEST_F(SimMachineTest, HandlerWithoutEoiBlocksFurtherInterrupts)
{
    start_card();
    g.eoi_slave = false;
    setvect(0x73, INTERRUPT_VECTOR(card_isr));
    outpb(0x21, 0xB8);
    outpb(0xA1, 0xF7);
    delay(100);
    EXPECT_EQ(g.count, 1) << "IRQ 11 stays in service at the slave";
}

class DefaultHandlerTest : public SimMachineTest {
protected:
    static BenchConfig line5()
    {
        BenchConfig c;
        c.cards[0].irq = 5;
        return c;
    }
    DefaultHandlerTest() : SimMachineTest(line5()) {}
};

TEST_F(DefaultHandlerTest, VectorWithoutHandlerIsRecordedAndEnded)
{
    start_card();
    outpb(0x21, inpb(0x21) & ~0x20);
    delay(20);
    const auto &u = machine.unexpected_interrupts();
    ASSERT_EQ(u.size(), 1u) << "nobody clears the card's request: no new edge";
    EXPECT_EQ(u[0].vector, 0x0D);
    EXPECT_EQ(u[0].line, 5);
    bench.io_write(8, 0x20, 0x0B);
    EXPECT_EQ(bench.io_read(8, 0x20), 0u) << "the default handler ended it: nothing in service";
    outpw(kAsic | 0x90, 0);
    delay(5);
    EXPECT_EQ(u.size(), 2u) << "the next request after a clear comes through";
}

TEST_F(SimMachineTest, DelayAdvancesVirtualTimeByTheMilliseconds)
{
    Nanos before = bench.now();
    delay(500);
    EXPECT_EQ(bench.now() - before, 500 * kMillisecond);
}

TEST_F(SimMachineTest, PciBiosCallGoesToTheBench)
{
    biosregs r;
    initregs(&r);
    r.ah = 0xB1;
    r.al = 0x01;
    intcall(0x1A, &r, &r);
    EXPECT_FALSE(r.eflags & X86_EFLAGS_CF);
    EXPECT_EQ(r.edx, 0x20494350u);
}

TEST_F(SimMachineTest, OtherSoftwareInterruptsComeBackWithCarryAndRegistersUnchanged)
{
    biosregs in, out;
    initregs(&in);
    in.ah = 0x00;  // int 1Ah AH=0, the clock: not served here
    in.ecx = 0x12345678;
    intcall(0x1A, &in, &out);
    EXPECT_TRUE(out.eflags & X86_EFLAGS_CF);
    EXPECT_EQ(out.ecx, 0x12345678u);
    intcall(0x10, &in, &out);
    EXPECT_TRUE(out.eflags & X86_EFLAGS_CF);
}

TEST(SimMachineNoBios, PciBiosCallComesBackWithCarryAndRegistersUnchanged)
{
    BenchConfig c;
    c.pci_bios = false;
    Bench bench(c);
    SimMachine machine(bench);
    biosregs in, out;
    initregs(&in);
    in.ah = 0xB1;
    in.al = 0x01;
    intcall(0x1A, &in, &out);
    EXPECT_TRUE(out.eflags & X86_EFLAGS_CF);
    EXPECT_EQ(out.ax, 0xB101);
    EXPECT_EQ(out.edx, 0u);
}

TEST_F(SimMachineTest, ConsoleTextIsCollectedAndPassedOn)
{
    std::string passed;
    machine.console_sink = [&](std::string_view t) { passed.append(t); };
    con_printf("Total 7E5C board number=%d\n", 1);
    con_printf("%4X|%04X\n", 0x300, 0xA5);
    EXPECT_EQ(machine.console(), "Total 7E5C board number=1\n 300|00A5\n");
    EXPECT_EQ(passed, machine.console());
}

TEST_F(SimMachineTest, SoundAndKeyboardReachTheBench)
{
    sound(2000);
    delay(500);
    nosound();
    ASSERT_EQ(bench.tones().size(), 1u);
    EXPECT_EQ(bench.tones()[0].hz, 2002u) << "divisor 1193182 / 2000 = 596";
    EXPECT_EQ(bioskey(1), 1);
    EXPECT_EQ(getch(), 0x0D);  // Enter's character, CR, as DOS's getch gives it
}

TEST_F(SimMachineTest, TimeLimitIsReportedFromDelays)
{
    bool hit = false;
    machine.set_time_limit(10 * kMillisecond, [&] { hit = true; });
    delay(5);
    EXPECT_FALSE(hit);
    delay(10);
    EXPECT_TRUE(hit);
}

}  // namespace
}  // namespace bench
