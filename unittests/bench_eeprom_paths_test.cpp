// The driver's and the bridge services' EEPROM operations on the bench, for a
// good EEPROM and for each EEPROM fault: the verified write's verdict, what
// a read gives, the bounded ready wait, and the EEPROM lines left idle
// (offset 53h holding 00h) after every operation.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "PCI/PLX_UTIL.h"
#include "bench/bench.h"
#include "devices/card.h"
#include "runners/sim_machine.h"
#include "driver/PCI_7E5C.h"

namespace bench {
namespace {

constexpr U16 kWordFiveIndex = 0x0A;  // byte address of word 5, the subsystem vendor id 9999h
constexpr U16 kData = 0x5A3C;         // neither all ones nor all zeros, nor what word 5 holds
constexpr U16 kImageWordFive = 0x9999;

// The written bits of the bridge's EEPROM byte (clock, select, data in,
// reload, reset, bit 7): DO and the EEPROM status are the chip's.
constexpr std::uint8_t kWrittenBits =
    static_cast<std::uint8_t>(~(Plx9050::kTopDataOut | Plx9050::kTopInvalid));

// Every access of the operations besides the ready wait's reads: EWEN 21,
// WRITE 56, READ 69, EWDS 21, with room to spare.
constexpr Nanos kOperationsTime = 200 * kIoCycle;
constexpr Nanos kWaitBound = EEPROM_READY_MAX_READS * kIoCycle;

struct EepromCase {
    const char *name;
    bool EepromFaults::*fault;  // nullptr: a good EEPROM
    U16 write_result;         // of _PLX_Write_Eeprom
    U16 read_before;          // word 5 read before the write
    U16 read_after;           // and after it
    bool waits_full_bound;    // the ready never comes
    bool deaf_after_write;    // the chip hears no command after the write (EWDS included)
};

void PrintTo(const EepromCase &c, std::ostream *os) { *os << c.name; }

class EepromPaths : public ::testing::TestWithParam<EepromCase> {
protected:
    static BenchConfig config()
    {
        BenchConfig c;
        if (GetParam().fault != nullptr) c.faults.eeprom.*GetParam().fault = true;
        return c;
    }
    EepromPaths() : bench(config()), machine(bench)
    {
        for (auto &slot : pci_Info) slot = PCI_Info{};
        U16 n = 0;
        PCI_INFO info{};
        _7E5C_Initial(&n, &info);
        EXPECT_EQ(n, 1);
        lcr = pci_Info[0].lcrBase;
    }
    ~EepromPaths() override
    {
        for (auto &slot : pci_Info) slot = PCI_Info{};
    }

    // Runs op, then checks that it left the EEPROM's lines idle.
    void idle_after(const char *what, const std::function<void()> &op)
    {
        op();
        EXPECT_EQ(bench.card(0).bridge.read_byte(Plx9050::kCntrlTop) & kWrittenBits, 0) << what;
    }

    Bench bench;
    SimMachine machine;
    U16 lcr = 0;
};

TEST_P(EepromPaths, EveryOperationEndsAndLeavesTheLinesIdle)
{
    const EepromCase &c = GetParam();
    U16 word = 0;
    idle_after("read_eeprom", [&] { read_eeprom(lcr, kWordFiveIndex, &word); });
    EXPECT_EQ(word, c.read_before);
    idle_after("write_eeprom_enable", [&] { write_eeprom_enable(lcr); });
    idle_after("write_eeprom_disable", [&] { write_eeprom_disable(lcr); });
    EXPECT_FALSE(bench.card(0).eeprom.write_enabled());

    U16 result = 0xBEEF;
    Nanos start = bench.now();
    idle_after("_PLX_Write_Eeprom", [&] { result = _PLX_Write_Eeprom(0, kWordFiveIndex, kData); });
    Nanos took = bench.now() - start;
    EXPECT_EQ(result, c.write_result);
    if (c.fault == nullptr) {
        EXPECT_EQ(bench.card(0).eeprom.word(5), kData);
    }
    EXPECT_EQ(bench.card(0).eeprom.write_enabled(), c.deaf_after_write) << "writing is disabled again";
    // A chip that never gets ready costs two bounds: the ready wait after
    // the write, and the wait before the write-disable is sent again.
    EXPECT_LE(took, 2 * kWaitBound + kOperationsTime) << "the ready waits end within their bounds";
    if (c.waits_full_bound) {
        EXPECT_GE(took, kWaitBound) << "and does not give up before it";
    } else {
        EXPECT_LE(took, Eeprom93c46::kProgramTime + kOperationsTime) << "a ready EEPROM ends the wait at once";
    }

    word = 0;
    idle_after("_PLX_Read_Eeprom", [&] { _PLX_Read_Eeprom(0, kWordFiveIndex, &word); });
    EXPECT_EQ(word, c.read_after);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EepromPaths,
    ::testing::Values(EepromCase{"Good", nullptr, 1, kImageWordFive, kData, false, false},
                      // The data line floats high: every bit reads 1, and so
                      // does the ready status at once.
                      EepromCase{"Absent", &EepromFaults::absent, 0, 0xFFFF, 0xFFFF, false, false},
                      // Stuck at 0: never ready, every bit 0.
                      EepromCase{"AbsentLineLow", &EepromFaults::absent_low, 0, 0x0000, 0x0000, true, false},
                      // Busy for ever after the write, deaf to the read-back,
                      // which shows the busy status, and to EWDS.
                      EepromCase{"StuckBusy", &EepromFaults::stuck_busy, 0, kImageWordFive, 0x0000, true, true},
                      // EWEN ignored: no programming cycle, the word stays.
                      EepromCase{"WriteProtected", &EepromFaults::write_protect, 0, kImageWordFive, kImageWordFive,
                                 false, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bench
