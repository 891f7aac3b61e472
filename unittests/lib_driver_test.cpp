// Card operations: the ASIC register each one reaches, the selector rules,
// the bridge calls behind the interrupt, reset and polarity operations, and
// the slot check that keeps an empty slot or a card number past the table
// away from every port and out-parameter.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/PCI_7E5C.h"
#include "scripted_machine.h"

namespace unit {
namespace {

constexpr U16 ASIC = 0x300;
constexpr U16 LCR = 0x400;
constexpr U16 INTCSR = LCR + 0x4C;
constexpr U16 CNTRL = LCR + 0x50;

class CardOps : public testing::Test {
protected:
    void SetUp() override
    {
        for (auto &slot : pci_Info) slot = PCI_Info{};
        pci_Info[0] = PCI_Info{CARD_MARKER, 0, 0x48, LCR, ASIC, 11};
    }
    void TearDown() override
    {
        for (auto &slot : pci_Info) slot = PCI_Info{};
    }

    // A bridge register that keeps what is written to it, for the
    // read-modify-write operations.
    void model_register(U16 port, unsigned width, U32 value)
    {
        regs_.push_back({port, width, value});
        m.read_hook = [this](unsigned w, U16 p) -> std::optional<U32> {
            for (auto &r : regs_)
                if (r.port == p && r.width == w) return r.value;
            return std::nullopt;
        };
        m.write_hook = [this](unsigned w, U16 p, U32 v) {
            for (auto &r : regs_)
                if (r.port == p && r.width == w) r.value = v;
        };
    }
    U32 register_value(U16 port) const
    {
        for (const auto &r : regs_)
            if (r.port == port) return r.value;
        return 0xDEAD;
    }

    ScriptedMachine m;

private:
    struct Reg {
        U16 port;
        unsigned width;
        U32 value;
    };
    std::vector<Reg> regs_;
};

// --- ASIC registers and selectors -------------------------------------------

struct RegisterCase {
    const char *name;
    std::function<U16(U16 *out)> call;
    Access access;
    std::optional<U16> stored;  // what a read leaves in *out
};

TEST_F(CardOps, EachOperationMakesOneSixteenBitAccessOfItsRegister)
{
    const RegisterCase cases[] = {
        {"DO keeps the low byte", [](U16 *) { return _7E5C_DO(0, 0x1A5); }, out16(0x310, 0xA5), {}},
        {"DI keeps the low byte", [](U16 *o) { return _7E5C_DI(0, o); }, in16(0x340, 0x3A5), 0xA5},
        {"counter 1", [](U16 *o) { return _7E5C_Read_Cnt(0, 1, o); }, in16(0x300, 0x3A5), 0x3A5},
        {"counter 2", [](U16 *o) { return _7E5C_Read_Cnt(0, 2, o); }, in16(0x302, 0x3A5), 0x3A5},
        {"counter 0 reads 3", [](U16 *o) { return _7E5C_Read_Cnt(0, 0, o); }, in16(0x304, 0x3A5),
         0x3A5},
        {"counter 3", [](U16 *o) { return _7E5C_Read_Cnt(0, 3, o); }, in16(0x304, 0x3A5), 0x3A5},
        {"counter FFFF reads 3", [](U16 *o) { return _7E5C_Read_Cnt(0, 0xFFFF, o); },
         in16(0x304, 0x3A5), 0x3A5},
        {"counter 0x101 reads 3", [](U16 *o) { return _7E5C_Read_Cnt(0, 0x101, o); },
         in16(0x304, 0x3A5), 0x3A5},
        {"index 1", [](U16 *o) { return _7E5C_Read_Index(0, 1, o); }, in16(0x306, 0x3A5), 0x3A5},
        {"index 2", [](U16 *o) { return _7E5C_Read_Index(0, 2, o); }, in16(0x308, 0x3A5), 0x3A5},
        {"index 0 reads 3", [](U16 *o) { return _7E5C_Read_Index(0, 0, o); }, in16(0x30A, 0x3A5),
         0x3A5},
        {"clear index 1", [](U16 *) { return _7E5C_CLR_IdxLah(0, 1); }, out16(0x306, 0), {}},
        {"clear index 2", [](U16 *) { return _7E5C_CLR_IdxLah(0, 2); }, out16(0x308, 0), {}},
        {"clear index 9 clears 3", [](U16 *) { return _7E5C_CLR_IdxLah(0, 9); }, out16(0x30A, 0),
         {}},
        {"status", [](U16 *o) { return _7E5C_Read_Status(0, o); }, in16(0x30C, 0x3A5), 0x3A5},
        {"mode", [](U16 *) { return _7E5C_ModeSelect(0, 0x82); }, out16(0x312, 0x82), {}},
        {"INT0 period", [](U16 *) { return _7E5C_Set_Int0Perd(0, 0x1234); }, out16(0x316, 0x1234),
         {}},
        {"INT1 period", [](U16 *) { return _7E5C_Set_Int1Perd(0, 0xFFFF); }, out16(0x318, 0xFFFF),
         {}},
        {"PWM 1", [](U16 *) { return _7E5C_Set_PWMPerd(0, 1, 0x11); }, out16(0x31A, 0x11), {}},
        {"PWM 2", [](U16 *) { return _7E5C_Set_PWMPerd(0, 2, 0x22); }, out16(0x31C, 0x22), {}},
        {"PWM 0 sets 3", [](U16 *) { return _7E5C_Set_PWMPerd(0, 0, 0x33); }, out16(0x31E, 0x33),
         {}},
        {"ASIC write", [](U16 *) { return _ASIC_WRITE(0, 0x12, 0x44); }, out16(0x312, 0x44), {}},
        {"ASIC read of any offset", [](U16 *o) { return _ASIC_READ(0, 0x0E, o); },
         in16(0x30E, 0x3A5), 0x3A5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        m.clear_log();
        m.set_read(c.access.port, 0x3A5);
        U16 out = 0x7777;
        EXPECT_EQ(c.call(&out), 0);
        EXPECT_EQ(m.log, std::vector<Access>{c.access}) << describe(m.log);
        EXPECT_EQ(out, c.stored.value_or(0x7777));
    }
}

// --- interrupts, reset, polarity --------------------------------------------

TEST_F(CardOps, IrqStatusReportsARequestOnlyForAnEnabledInput)
{
    struct Case {
        U8 csr;
        U16 ch1, ch2;
    };
    const Case cases[] = {{0x2D, 1, 1}, {0x24, 0, 0}, {0x05, 1, 0}, {0x28, 0, 1},
                          {0x09, 0, 0}, {0xFF, 1, 1}, {0x00, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.csr));
        m.clear_log();
        m.set_read(INTCSR, c.csr);
        U16 ch1 = 0x7777, ch2 = 0x7777;
        _7E5C_Get_IRQ_Status(0, &ch1, &ch2);
        EXPECT_EQ(ch1, c.ch1);
        EXPECT_EQ(ch2, c.ch2);
        EXPECT_EQ(m.log, std::vector<Access>{in8(INTCSR, c.csr)}) << "one read of the byte";
    }
}

TEST_F(CardOps, IntControlSetsBothInputsActiveHighThenClearsBothRequests)
{
    model_register(INTCSR, 8, 0xC4);  // bits 7, 6 and status bit 2 set
    _7E5C_Set_INT_Control(0, 5, 0);
    const std::vector<Access> want = {in8(INTCSR, 0xC4),  out8(INTCSR, 0xC7), in8(INTCSR, 0xC7),
                                      out8(INTCSR, 0xD7), out16(0x380, 0),    out16(0x390, 0)};
    EXPECT_EQ(m.log, want) << describe(m.log);

    m.clear_log();
    _7E5C_Set_INT_Control(0, 0, 1);
    EXPECT_EQ(register_value(INTCSR), 0xDEu);  // input 1 off, input 2 on, bits 6, 7 kept
}

TEST_F(CardOps, PolarityPutsSixOrTwoInPinZeroThenPinOne)
{
    model_register(CNTRL, 16, 0xF1FF);
    _7E5C_Set_INT_Polarity(0, 0, 7);
    const std::vector<Access> want = {in16(CNTRL, 0xF1FF), out16(CNTRL, 0xF1FA),
                                      in16(CNTRL, 0xF1FA), out16(CNTRL, 0xF1F2)};
    EXPECT_EQ(m.log, want) << describe(m.log);
}

TEST_F(CardOps, ClearIrqClearsTheCardRequestFirstAndTheSoftwareInterruptSecond)
{
    struct Case {
        const char *name;
        void (*fn)(U16);
        U16 reg;
    };
    const Case cases[] = {{"IRQ0", _7E5C_CLR_IRQ0, 0x380}, {"IRQ1", _7E5C_CLR_IRQ1, 0x390}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        m.clear_log();
        m.set_read(INTCSR, 0xA5);
        c.fn(0);
        const std::vector<Access> want = {out16(c.reg, 0), in8(INTCSR, 0xA5), out8(INTCSR, 0x25)};
        EXPECT_EQ(m.log, want) << describe(m.log);
    }
}

TEST_F(CardOps, ASoftwareInterruptIsClearedByClearIrq1AndTheOtherBitsStay)
{
    model_register(INTCSR, 8, 0x2D);
    _PLX_Generate_sw_int(0);
    EXPECT_EQ(register_value(INTCSR), 0xADu);
    _7E5C_CLR_IRQ1(0);
    EXPECT_EQ(register_value(INTCSR), 0x2Du);
}

TEST_F(CardOps, SoftwareResetPulsesTheBridgeResetBit)
{
    _7E5C_Software_Reset(0);
    const std::vector<Access> want = {out8(LCR + 0x53, 0x40), out8(LCR + 0x53, 0x00)};
    EXPECT_EQ(m.log, want) << describe(m.log);
}

TEST_F(CardOps, IrqChannelReportsAnySlotsLineWithoutAPortAccess)
{
    U16 irq = 0x7777;
    _7E5C_Get_IRQ_Channel(0, &irq);
    EXPECT_EQ(irq, 11);
    irq = 0x7777;
    _7E5C_Get_IRQ_Channel(11, &irq);  // never held a card
    EXPECT_EQ(irq, 0);
    for (U16 card : {U16(12), U16(0xFFFF)}) {
        irq = 0x7777;
        _7E5C_Get_IRQ_Channel(card, &irq);
        EXPECT_EQ(irq, 0x7777) << "card " << card;
    }
    EXPECT_TRUE(m.log.empty()) << describe(m.log);
}

// --- the slot check ---------------------------------------------------------

struct NoCardCase {
    const char *name;
    // Returns the operation's result, or nullopt for one without a result.
    std::function<std::optional<U16>(U16 card, U16 *a, U16 *b)> call;
    std::optional<U16> result;
};

const NoCardCase no_card_cases[] = {
    {"DO", [](U16 c, U16 *, U16 *) { return _7E5C_DO(c, 0xFF); }, 1},
    {"DI", [](U16 c, U16 *a, U16 *) { return _7E5C_DI(c, a); }, 1},
    {"Read_Cnt", [](U16 c, U16 *a, U16 *) { return _7E5C_Read_Cnt(c, 1, a); }, 1},
    {"Read_Index", [](U16 c, U16 *a, U16 *) { return _7E5C_Read_Index(c, 3, a); }, 1},
    {"CLR_IdxLah", [](U16 c, U16 *, U16 *) { return _7E5C_CLR_IdxLah(c, 2); }, 1},
    {"Read_Status", [](U16 c, U16 *a, U16 *) { return _7E5C_Read_Status(c, a); }, 1},
    {"ModeSelect", [](U16 c, U16 *, U16 *) { return _7E5C_ModeSelect(c, 0x42); }, 1},
    {"Set_Int0Perd", [](U16 c, U16 *, U16 *) { return _7E5C_Set_Int0Perd(c, 1); }, 1},
    {"Set_Int1Perd", [](U16 c, U16 *, U16 *) { return _7E5C_Set_Int1Perd(c, 1); }, 1},
    {"Set_PWMPerd", [](U16 c, U16 *, U16 *) { return _7E5C_Set_PWMPerd(c, 1, 1); }, 1},
    {"ASIC_WRITE", [](U16 c, U16 *, U16 *) { return _ASIC_WRITE(c, 0x12, 0x44); }, 1},
    {"ASIC_READ", [](U16 c, U16 *a, U16 *) { return _ASIC_READ(c, 0x0C, a); }, 1},
    {"CLR_IRQ0",
     [](U16 c, U16 *, U16 *) {
         _7E5C_CLR_IRQ0(c);
         return std::optional<U16>{};
     },
     {}},
    {"CLR_IRQ1",
     [](U16 c, U16 *, U16 *) {
         _7E5C_CLR_IRQ1(c);
         return std::optional<U16>{};
     },
     {}},
    {"Set_INT_Control",
     [](U16 c, U16 *, U16 *) {
         _7E5C_Set_INT_Control(c, 1, 1);
         return std::optional<U16>{};
     },
     {}},
    {"Get_IRQ_Status",
     [](U16 c, U16 *a, U16 *b) {
         _7E5C_Get_IRQ_Status(c, a, b);
         return std::optional<U16>{};
     },
     {}},
    {"Software_Reset",
     [](U16 c, U16 *, U16 *) {
         _7E5C_Software_Reset(c);
         return std::optional<U16>{};
     },
     {}},
    {"Set_INT_Polarity",
     [](U16 c, U16 *, U16 *) {
         _7E5C_Set_INT_Polarity(c, 1, 0);
         return std::optional<U16>{};
     },
     {}},
    {"PLX_Write_Eeprom reports not written",
     [](U16 c, U16 *, U16 *) { return _PLX_Write_Eeprom(c, 0x0A, 0x1234); }, 0},
    {"PLX_Read_Eeprom",
     [](U16 c, U16 *a, U16 *) {
         _PLX_Read_Eeprom(c, 0x0A, a);
         return std::optional<U16>{};
     },
     {}},
    {"PLX_Generate_sw_int",
     [](U16 c, U16 *, U16 *) {
         _PLX_Generate_sw_int(c);
         return std::optional<U16>{};
     },
     {}},
};

TEST_F(CardOps, WithoutACardNoPortIsTouchedAndNoOutParameterWritten)
{
    // Slot 1 never held a card; slot 5 holds bases but no marker, as a
    // half-written slot would.
    pci_Info[5] = PCI_Info{0x7E5D, 0, 0, LCR, ASIC, 11};
    m.set_read(0x0000, 0xFFFF);
    for (const auto &c : no_card_cases) {
        for (U16 card : {U16(1), U16(5), U16(12), U16(0xFFFF)}) {
            SCOPED_TRACE(testing::Message() << c.name << " on card " << card);
            m.clear_log();
            U16 a = 0x7777, b = 0x7777;
            EXPECT_EQ(c.call(card, &a, &b), c.result);
            EXPECT_TRUE(m.log.empty()) << describe(m.log);
            EXPECT_EQ(a, 0x7777);
            EXPECT_EQ(b, 0x7777);
        }
    }
}

TEST_F(CardOps, TheSameOperationsWorkOnAFoundCardInAnySlot)
{
    // The table's last slot, to show the check is the marker and the range,
    // not the first slot only.
    pci_Info[11] = pci_Info[0];
    m.set_read(LCR + 0x53, 0x08);  // an EEPROM that is always ready
    for (const auto &c : no_card_cases) {
        SCOPED_TRACE(c.name);
        m.clear_log();
        U16 a = 0x7777, b = 0x7777;
        const std::optional<U16> r = c.call(11, &a, &b);
        if (c.result == 1) {
            EXPECT_EQ(r, std::optional<U16>(0));
        }
        EXPECT_FALSE(m.log.empty());
    }
}

TEST_F(CardOps, EveryOperationOnCardNReachesCardNsBlocksOnly)
{
    // Twelve cards, each with blocks of its own: ASIC at 1000h + 200h N,
    // bridge 100h above it.
    for (U16 n = 0; n < MAX_CARDS; ++n) {
        const U16 asic = static_cast<U16>(0x1000 + 0x200 * n);
        pci_Info[n] = PCI_Info{CARD_MARKER, 0, static_cast<U16>(8 * n), static_cast<U16>(asic + 0x100),
                               asic, 11};
    }
    m.read_hook = [](unsigned, U16 port) -> std::optional<U32> {
        if ((port & 0xFF) == 0x53) return 0x08;  // every EEPROM always ready
        return std::nullopt;
    };
    for (const auto &c : no_card_cases) {
        for (U16 n = 0; n < MAX_CARDS; ++n) {
            SCOPED_TRACE(testing::Message() << c.name << " on card " << n);
            m.clear_log();
            U16 a = 0, b = 0;
            c.call(n, &a, &b);
            ASSERT_FALSE(m.log.empty());
            const U16 asic = pci_Info[n].baseAddr, lcr = pci_Info[n].lcrBase;
            for (const auto &x : m.log) {
                const bool in_asic = x.port >= asic && x.port < asic + 0x100;
                const bool in_lcr = x.port >= lcr && x.port < lcr + 0x80;
                EXPECT_TRUE(in_asic || in_lcr) << describe(x);
            }
        }
    }
}

}  // namespace
}  // namespace unit
