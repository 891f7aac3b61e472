// The PCI BIOS of the bench: its functions and status codes, and the cards'
// configuration space with writable base address registers.
#include <gtest/gtest.h>

#include "bench/bench.h"

namespace bench {
namespace {

// A devfn byte holds the device number in its upper five bits and the function in the lower three:
// 8 << 3 = 0x40, so 0x41 is function 1 of the same card and 0x48 is device 9.
constexpr std::uint8_t kCardDevfn = 0x40;  // device 8

// Each test gets its own bench, so a moved BAR or a changed interrupt line never reaches the next
// test. The helpers load registers as a real caller would and go through pci_bios_call.
class PciBiosTest : public ::testing::Test {
protected:
    explicit PciBiosTest(BenchConfig config = {}) : bench(config) {}

    // Overwrites AH and AL and passes the other registers through. It expects the BIOS to take the
    // call but leaves the status in AH and the carry flag to the caller, so error cases can use it
    // too.
    biosregs call(std::uint8_t function, biosregs r = {})
    {
        r.ah = 0xB1;
        r.al = function;
        EXPECT_TRUE(bench.pci_bios_call(r));
        return r;
    }
    static bool carry(const biosregs &r) { return (r.eflags & X86_EFLAGS_CF) != 0; }

    biosregs find(std::uint16_t device, std::uint16_t vendor, std::uint16_t index)
    {
        biosregs r{};
        r.cx = device;
        r.dx = vendor;
        r.si = index;
        return call(0x02, r);
    }
    // Configuration read (08h, 09h, 0Ah) of the card at devfn.
    biosregs read_config(unsigned width, std::uint16_t reg, std::uint8_t devfn = kCardDevfn)
    {
        biosregs r{};
        r.bh = 0;
        r.bl = devfn;
        r.di = reg;
        return call(width == 8 ? 0x08 : width == 16 ? 0x09 : 0x0A, r);
    }
    // Returns the whole of ECX, not cut to the width, so a comparison after a byte or word read
    // covers the upper bits as well.
    std::uint32_t config(unsigned width, std::uint16_t reg, std::uint8_t devfn = kCardDevfn)
    {
        biosregs r = read_config(width, reg, devfn);
        EXPECT_EQ(r.ah, 0) << "register " << reg;
        return r.ecx;
    }
    // Expects success, so a write that should be refused has to go through call() directly, as
    // PciBadRegisterTest does.
    void write_config(unsigned width, std::uint16_t reg, std::uint32_t value, std::uint8_t devfn = kCardDevfn)
    {
        biosregs r{};
        r.bl = devfn;
        r.di = reg;
        r.ecx = value;
        r = call(width == 8 ? 0x0B : width == 16 ? 0x0C : 0x0D, r);
        EXPECT_EQ(r.ah, 0);
        EXPECT_FALSE(carry(r));
    }

    Bench bench;
};

TEST_F(PciBiosTest, PresentAnswersMechanismOneVersion210AndTheSignature)
{
    biosregs r = call(0x01);
    EXPECT_FALSE(carry(r));
    EXPECT_EQ(r.ah, 0x00);
    EXPECT_EQ(r.al, 0x01);
    EXPECT_EQ(r.bx, 0x0210);
    EXPECT_EQ(r.cl, 0);
    // The bytes 50h 43h 49h 20h, lowest first, spell "PCI ".
    EXPECT_EQ(r.edx, 0x20494350u);
}

TEST(PciBiosAbsent, CallReturnsFalseWithCarrySetAndRegistersAsTheyCame)
{
    BenchConfig config;
    config.pci_bios = false;
    Bench bench(config);
    biosregs r{};
    r.ah = 0xB1;
    r.al = 0x01;
    r.edx = 0x1234;
    EXPECT_FALSE(bench.pci_bios_call(r));
    EXPECT_TRUE(r.eflags & X86_EFLAGS_CF);
    // AH still holds B1h and not a status, so only the carry flag tells the caller that nobody
    // answered.
    EXPECT_EQ(r.ax, 0xB101);
    EXPECT_EQ(r.edx, 0x1234u);
}

// One search and its expected answer; devfn is compared only when status is 0, and the failing
// rows just fill it with 0.
struct FindCase {
    std::uint16_t device, vendor, index;
    std::uint8_t status, devfn;
};

class PciFindTest : public PciBiosTest, public ::testing::WithParamInterface<FindCase> {
protected:
    // Static because it runs while the base class is still being constructed. The cards carry
    // different ids, so index 1 under the bridge's ids must find nothing.
    static BenchConfig two_cards()
    {
        BenchConfig c;
        c.cards = {CardConfig{}, CardConfig{}};
        c.cards[1].ids = CardConfig::Ids::Maker;
        return c;
    }
    PciFindTest() : PciBiosTest(two_cards()) {}
};

TEST_P(PciFindTest, FindsByDeviceVendorAndIndex)
{
    const FindCase &c = GetParam();
    biosregs r = find(c.device, c.vendor, c.index);
    EXPECT_EQ(r.ah, c.status);
    EXPECT_EQ(carry(r), c.status != 0);
    if (c.status == 0) {
        EXPECT_EQ(r.bh, 0);
        EXPECT_EQ(r.bl, c.devfn);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Devices, PciFindTest,
    ::testing::Values(FindCase{0x9050, 0x10B5, 0, 0x00, 0x40},  // the bridge's ids, device 8
                      FindCase{0x9050, 0x10B5, 1, 0x86, 0},     // only one under those ids
                      FindCase{0x7E5C, 0x3F6D, 0, 0x00, 0x48},  // the maker's ids, device 9
                      FindCase{0x1237, 0x8086, 0, 0x00, 0x00},  // host bridge
                      FindCase{0x7000, 0x8086, 0, 0x00, 0x08},  // ISA bridge
                      FindCase{0x9050, 0xFFFF, 0, 0x83, 0},     // bad vendor id
                      FindCase{0x1234, 0x5678, 0, 0x86, 0}));

TEST_F(PciBiosTest, FindClassCodeUsesTheLow24BitsOfEcx)
{
    biosregs r{};
    // The top byte FFh must be ignored: FF068000h has to match class code 068000h.
    r.ecx = 0xFF068000;
    r.si = 0;
    r = call(0x03, r);
    EXPECT_EQ(r.ah, 0);
    EXPECT_EQ(r.bl, kCardDevfn);
    r = biosregs{};
    r.ecx = 0x068000;
    r.si = 1;
    EXPECT_EQ(call(0x03, r).ah, 0x86);
    // call() took its registers by value, so r still holds the previous input and only ECX and SI
    // need changing.
    r.ecx = 0x060100;
    r.si = 0;
    EXPECT_EQ(call(0x03, r).bl, 0x08);
}

TEST_F(PciBiosTest, CardConfigurationSpaceCarriesItsIdsBarsAndLine)
{
    EXPECT_EQ(config(32, 0x00), 0x905010B5u);
    // The low byte of this register is the revision; the shift leaves the 24-bit class code.
    EXPECT_EQ(config(32, 0x08) >> 8, 0x068000u);
    EXPECT_EQ(config(16, 0x2C), 0x9999u);
    EXPECT_EQ(config(16, 0x2E), 0x7E5Cu);
    EXPECT_EQ(config(16, 0x14), 0xE001u);
    EXPECT_EQ(config(16, 0x18), 0xE401u);
    EXPECT_EQ(config(8, 0x3C), 11u);
    EXPECT_EQ(config(8, 0x3D), 1u);
    EXPECT_EQ(config(16, 0x00, 0x00), 0x8086u);
}

TEST_F(PciBiosTest, AbsentFunctionReadsAllOnes)
{
    // Device 10 is empty. config() also expects status 0 here: reading an absent function succeeds
    // and gives all ones, it is no error.
    EXPECT_EQ(config(16, 0x00, 0x50), 0xFFFFu);
    EXPECT_EQ(config(32, 0x00, 0x41), 0xFFFFFFFFu) << "function 1 of the card";
}

struct RegisterCase {
    std::uint8_t function;
    std::uint16_t reg;
};

class PciBadRegisterTest : public PciBiosTest, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(PciBadRegisterTest, Returns87hWithCarry)
{
    biosregs r{};
    r.bl = kCardDevfn;
    r.di = GetParam().reg;
    r = call(GetParam().function, r);
    EXPECT_EQ(r.ah, 0x87);
    EXPECT_TRUE(carry(r));
}

// Words need an even register and dwords a multiple of 4: 3Eh leaves 2, so it fails as a dword.
// Register 100h is aligned for a byte but lies past the 256 bytes of configuration space.
INSTANTIATE_TEST_SUITE_P(Registers, PciBadRegisterTest,
                         ::testing::Values(RegisterCase{0x09, 0x2D}, RegisterCase{0x0A, 0x02},
                                           RegisterCase{0x0A, 0x16}, RegisterCase{0x08, 0x100},
                                           RegisterCase{0x0C, 0x15}, RegisterCase{0x0D, 0x3E}));

TEST_F(PciBiosTest, UnknownFunctionIsNotSupportedAndSpecialCycleIsAccepted)
{
    biosregs r = call(0x0E);
    EXPECT_EQ(r.ah, 0x81);
    EXPECT_TRUE(carry(r));
    r = call(0x06);
    EXPECT_EQ(r.ah, 0x00);
    EXPECT_FALSE(carry(r));
}

TEST_F(PciBiosTest, ReadOnlyRegistersIgnoreWrites)
{
    write_config(16, 0x00, 0x1234);
    write_config(16, 0x2C, 0x1111);
    EXPECT_EQ(config(16, 0x00), 0x10B5u);
    EXPECT_EQ(config(16, 0x2C), 0x9999u);
    // The control: a write through the same path does take effect on a writable register.
    write_config(8, 0x3C, 5);
    EXPECT_EQ(config(8, 0x3C), 5u) << "the interrupt line is writable";
}

TEST_F(PciBiosTest, BarsAnswerSizeProbing)
{
    // The size is the lowest address bit that stays set: FFFFFF81h without its indicator bit gives
    // 80h, 128 ports, and FFFFFF01h gives 100h, 256 ports. Bit 0 is clear in the first mask
    // because that BAR maps memory; a mask of 0 means no BAR at all.
    struct {
        std::uint16_t reg;
        std::uint32_t mask;
    } bars[] = {{0x10, 0xFFFFFF80u}, {0x14, 0xFFFFFF81u}, {0x18, 0xFFFFFF01u}, {0x1C, 0x00000000u}};
    for (const auto &b : bars) {
        std::uint32_t was = config(32, b.reg);
        write_config(32, b.reg, 0xFFFFFFFF);
        EXPECT_EQ(config(32, b.reg), b.mask) << "BAR at " << b.reg;
        write_config(32, b.reg, was);
        EXPECT_EQ(config(32, b.reg), was);
    }
}

TEST_F(PciBiosTest, MovingBar1MovesTheBridgeRegisters)
{
    EXPECT_EQ(bench.io_read(8, 0xE04C), 0x52u) << "INTCSR as the EEPROM set it";
    // Written without bit 0, which must read back set. E500h is the first port past the 256-port
    // block at E400h, so the two blocks do not overlap.
    write_config(16, 0x14, 0xE500);
    EXPECT_EQ(config(16, 0x14), 0xE501u) << "the I/O indicator stays";
    EXPECT_EQ(bench.io_read(8, 0xE54C), 0x52u);
    EXPECT_EQ(bench.io_read(8, 0xE04C), 0xFFu) << "nothing at the old base";
    ASSERT_FALSE(bench.unclaimed_accesses().empty());
    EXPECT_EQ(bench.unclaimed_accesses().back().port, 0xE04C);
}

TEST_F(PciBiosTest, MovingBar2MovesTheAsicAndIoDecodingOffUnmapsIt)
{
    // The inputs read back as the complement of the outputs: 5Ah gives A5h. That value then shows
    // at the new base that the same ASIC answers with its outputs kept.
    bench.io_write(16, 0xE410, 0x5A);
    EXPECT_EQ(bench.io_read(16, 0xE440), 0xA5u);
    // Base 300h plus the I/O indicator, so the port at offset 40h moves from E440h to 340h.
    write_config(32, 0x18, 0x0301);
    EXPECT_EQ(bench.io_read(16, 0x340), 0xA5u);
    // Clears the command register's I/O enable while the BAR keeps its base, so the block must
    // vanish although its address is still set.
    write_config(16, 0x04, 0x0000);
    EXPECT_EQ(bench.io_read(16, 0x340), 0xFFFFu);
}

}  // namespace
}  // namespace bench
