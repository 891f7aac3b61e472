// The EEPROM utility end to end on the bench: the dump of the bench's
// default image, a verified write, and each EEPROM fault reported plainly.
#include <gtest/gtest.h>

#include "reference_dump.h"
#include "report_lines.h"
#include "run.h"

namespace {

// The bench's cards power up with the reference image.
// After the rows, the serial words as the serial they hold.
const std::string kDefaultDump = "EEPROM of PCI-7E5C card[0], bridge registers at E000:\n" + reference::kRows +
                                 report::ee_no_serial;

struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    int exit_status;
};

class EepromUtility : public ::testing::TestWithParam<Case> {};

TEST_P(EepromUtility, OnTheBench)
{
    const Case &c = GetParam();
    std::vector<std::string> argv = {EE7E5C_RUNNER, "--events"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Result r = run(argv);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
    // The bench's port-ownership policy holds for the utility too.
    EXPECT_EQ(r.err.find("port-violation"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("unclaimed-port"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("port-double-decode"), std::string::npos) << "two devices decode one port\n" << r.err;
}

const Case kCases[] = {
    {"Dump", {"dump"}, kDefaultDump, 0},
    {"ReadOneWord", {"read", "5"}, "word 05h = 9999h\n", 0},
    {"ReadOnTheSecondCard", {"--card", "", "--card", "bar1=0xD001,bar2=0xD401", "card=1", "read", "0x3f"},
     "word 3Fh = FFFFh\n", 0},
    {"Write", {"write", "7", "0x1234"}, report::ee_written(0x07, 0x1234), 0},
    {"WriteProtected", {"--fault", "eeprom-write-protect", "write", "0x30", "0x1234"},
     report::ee_write_failed(0x30, 0x1234, 0x0078), 1},
    // The chip never became ready: said so, not taken for a wrong word.
    {"NeverReady", {"--fault", "eeprom-stuck-busy", "write", "7", "2"},
     report::ee_never_ready(0x07, 0x0000), 1},
    {"NeverReadyOnABoardReachedByLocation", {"--fault", "eeprom-stuck-busy", "pci=00:08.0", "write", "7", "2"},
     report::ee_never_ready(0x07, 0x0000), 1},
    {"Missing", {"--fault", "eeprom-absent", "write", "1", "2"},
     report::ee_write_failed(0x01, 0x0002, 0xFFFF), 1},
    {"StatusGood", {"status"}, report::ee_status_valid + report::ee_no_serial, 0},
    {"StatusMissing", {"--fault", "eeprom-absent", "status"},
     report::ee_status_not_valid + report::ee_no_serial, 1},
    // No card, no BIOS: nothing done, status 2, not a failed board.
    {"NoCard", {"--no-bios", "dump"},
     report::no_pci_bios +
         report::ee_no_card,
     2},
    {"OnlyABlankBoard", {"--card", "eeprom=blank", "dump"},
     report::ee_no_card, 2},
    {"NoSuchCard", {"card=1", "dump"}, report::ee_no_such_card(1, 1), 2},
    // Without a PCI BIOS there are no buses to walk.
    {"ListWithoutABios", {"--no-bios", "list"}, report::no_pci_bios, 2},
    {"ByLocationWithoutABios", {"--no-bios", "pci=00:08.0", "dump"}, report::ee_no_pci_bios, 2},
    // Card 0's bridge block would move to E500h, card 1's: card 0 is not
    // used, so the card at E500h is card 0 now and a write for "card 1"
    // reaches no EEPROM at all (it once wrote card 0's through both bridges).
    {"BridgeMoveOntoTheNextCardRefused",
     {"--card", "bar1=0xE081,bar2=0xE401", "--card", "bar1=0xE501,bar2=0xD001", "card=1", "write", "5", "0x1234"},
     report::not_used_move("00:08.0", "E500", "00:09.0") +
         report::ee_no_such_card(1, 1), 2},
    {"BridgeMoveOntoTheNextCardRefusedTheOtherIsCard0",
     {"--card", "bar1=0xE081,bar2=0xE401", "--card", "bar1=0xE501,bar2=0xD001", "card=0", "read", "5"},
     report::not_used_move("00:08.0", "E500", "00:09.0") +
         "word 05h = 9999h\n", 0},
    // The packed two-card bus: the second card's bridge block cannot move.
    {"PackedBusSecondCardRefused", {"--bios-assign", "--card", "", "--card", "", "card=1", "status"},
     report::not_used_move("00:09.0", "C200", "00:08.0") +
         report::ee_no_such_card(1, 1), 2},
};

INSTANTIATE_TEST_SUITE_P(Bench, EepromUtility, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
