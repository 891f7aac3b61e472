// The EEPROM utility on the production line, end to end, on the bench
// (ee7e5c-sim and test7e5c-sim) and on the DOS binaries in the emulator
// (dosrun): each flow runs its steps in a scratch directory that stands for
// the DOS directory (--dos-dir), the bench powered up afresh for every
// step, an EEPROM carried from one step to the next by --eeprom-out and
// eeprom=FILE.  Every step's console text and exit status are checked, and
// that it touched no port outside the utility's policy (bench/bench.h) nor
// one no device claims.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "reference_dump.h"
#include "report_lines.h"
#include "run.h"

namespace {

enum class Program { Utility, Test };

struct Step {
    Program program;
    std::vector<std::string> bench;    // bench options; "@/" stands for the directory
    std::vector<std::string> request;  // the utility's request
    std::string out;                   // the console text (whole, or a part when `part`)
    int exit_status;
    bool part = false;
    // Files the step must leave, with their bytes.
    std::vector<std::pair<std::string, std::string>> files_after = {};
    // Files the step must not leave.
    std::vector<std::string> files_gone = {};
    // Standard output to a file that takes nothing (a full disk); `out`
    // is then not checked.
    bool stdout_full = false;
};

struct Flow {
    const char *name;
    std::vector<std::pair<std::string, std::string>> files;  // in the directory before the first step
    std::vector<Step> steps;
};

// For test names and failure messages.
void PrintTo(const Flow &f, std::ostream *os) { *os << f.name; }

std::string reference_text() { return slurp(EE_REFERENCE_FILE); }

const std::string kRows = reference::rows_crlf();

const std::string kBlankRows =
    "00: FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF\r\n"
    "08: FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF\r\n"
    "10: FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF\r\n"
    "18: FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF\r\n"
    "20: FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF\r\n"
    "28: FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF\r\n"
    "30: FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF\r\n"
    "38: FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF\r\n";

std::string without_cr(std::string s);

// A blank board's eight rows, as the image files hold them.
std::string blank_rows()
{
    std::string t;
    for (int row = 0; row < 0x40; row += 8) {
        char line[8];
        std::snprintf(line, sizeof line, "%02X:", row);
        t += line;
        for (int w = 0; w < 8; ++w) t += " FFFF";
        t += "\r\n";
    }
    return t;
}

const std::string kBenchOutHeader = "EEPROM of the bench's card at 00:08.0:\r\n";

// Words 32h-3Fh holding the serial SN-0001: the tag and length 5307h, the
// text two characters a word, 00h after it, the check word 0ED3h (the
// CRC-16/CCITT-FALSE of words 32h-3Eh, from Python's binascii.crc_hqx).
const std::string kSerialRow30 = "30: 0078 0492 5307 534E 2D30 3030 3100 0000\r\n";
const std::string kSerialRow38 = "38: 0000 0000 0000 0000 0000 0000 0000 0ED3\r\n";

// What the image check prints after a local space 0 that is no ASIC block,
// in an image with no other space: the other spaces and the reason.
const std::string kNoOtherSpacesNoAsic =
    "  local space 1    none (range 00000000h, base 00000000h)\n"
    "  local space 2    none (range 00000000h, base 00000000h)\n"
    "  local space 3    none (range 00000000h, base 00000000h)\n"
    "  expansion ROM    none (range 00000000h, base 00000000h)\n"
    "!!!!! local space 0 is not enabled I/O space of exactly 256 ports: the ASIC could not be reached\n";

// Rows with one row replaced: the reference image's, or those given.
std::string rows_with(const std::string &rows, const std::string &row)
{
    std::string t = rows;
    const auto at = t.find(row.substr(0, 3));
    return t.replace(at, row.size(), row);
}
std::string rows_with(const std::string &row) { return rows_with(kRows, row); }

// The reference image with the serial SN-0001.
const std::string kSerialRows = rows_with(rows_with(kRows, kSerialRow30), kSerialRow38);

// What program prints of the reference image's identifiers.
std::string gives(const std::string &file, const std::string &subsystem = "9999:7E5C (the PCI-7E5C's)")
{
    return file + " gives the board:\n"
                  "  vendor:device    10B5:9050 (the PLX 9050 bridge's)\n"
                  "  class, revision  068000h, 01h\n"
                  "  subsystem        " +
           subsystem +
           "\n"
           "  interrupt pin    INTA#\n"
           "  local space 0    I/O, 256 ports at local 00000000h\n"
           "  local space 1    none (range 00000000h, base 00000000h)\n"
           "  local space 2    none (range 00000000h, base 00000000h)\n"
           "  local space 3    none (range 00000000h, base 00000000h)\n"
           "  expansion ROM    none (range 00000000h, base 00000000h)\n";
}

std::string bad_name(const std::string &name)
{
    return "Bad file name " + name +
           ": a DOS name here or one directory below (NAME.EXT, DIR\\NAME.EXT),\n"
           "without a drive, a leading \\ or '..'.\n";
}

const std::string kUsage =
    "usage: EE7E5C list\n"
    "       EE7E5C [card=N | pci=BUS:DEV.FN] dump | read WORD | write WORD VALUE [force]\n"
    "              | status | save FILE | compare FILE | program FILE [force]\n"
    "              | serial [SERIAL]\n"
    "  N the card number (0 when not given), BUS:DEV.FN a location as list\n"
    "  shows it (hex, e.g. 00:09.0); WORD 0 to 63, VALUE 0 to FFFF, decimal or\n"
    "  hex as 0x1A or 1Ah; FILE a DOS name here or one directory below (NAME.EXT,\n"
    "  DIR\\NAME.EXT) holding the lines dump prints; SERIAL the board's serial, 1 to\n"
    "  24 printable characters (typed or scanned, then Enter, when not given).\n"
    "  Exit status: 0 done or equal, 1 failed or differing, 2 nothing done\n"
    "  (refused, or no board).\n";

const std::vector<std::string> kThreeBoards = {"--card", "",
                                               "--card", "eeprom=blank,bar1=0xD001",
                                               "--card", "subvendor=0x1234,bar1=0xC001,bar2=0xC401"};

const Flow kFlows[] = {
    {"ListsACardABlankBoardAndAForeignBoard",
     {},
     {{Program::Utility, kThreeBoards, {"list"},
       "Boards on the PLX 9050 bridge's ids (10B5:9050) or the card maker's (3F6D:7E5C):\n"
       "00:08.0  10B5:9050  subsystem 9999:7E5C  bridge registers at E000  PCI-7E5C card[0]\n"
       "00:09.0  10B5:9050  subsystem 10B5:9050  bridge registers at D000  blank board (bridge defaults)\n"
       "00:0A.0  10B5:9050  subsystem 1234:7E5C  bridge registers at C000  another board on the bridge\n"
       "3 board(s).\n",
       0},
      // The blank board is reached by its location, and only its bridge block.
      {Program::Utility, kThreeBoards, {"pci=00:09.0", "read", "0"}, "word 00h = FFFFh\n", 0},
      {Program::Utility, kThreeBoards, {"pci=00:09.0", "status"},
       report::ee_status_not_valid + report::ee_no_serial, 1}}},

    {"SaveThenCompareEqual",
     {},
     {{Program::Utility, {}, {"save", "card.eep"},
       "Saved the 64 words of the EEPROM of PCI-7E5C card[0] to card.eep.\n", 0, false,
       {{"CARD.EEP", "EEPROM of PCI-7E5C card[0], bridge registers at E000:\r\n" + kRows}}},
      {Program::Utility, {}, {"compare", "CARD.EEP"},
       report::ee_serial_not_compared + report::ee_blank +
       "The EEPROM of PCI-7E5C card[0] equals CARD.EEP (words 00h-31h).\n", 0},
      // The saved file is the reference image, word for word.
      {Program::Utility, {}, {"compare", "PCI7E5C.EEP"},
       report::ee_serial_not_compared + report::ee_blank +
       "The EEPROM of PCI-7E5C card[0] equals PCI7E5C.EEP (words 00h-31h).\n", 0},
      // An existing file is not overwritten.
      {Program::Utility, {}, {"save", "CARD.EEP"}, "CARD.EEP exists: not overwritten (save to a new name).\n", 2},
      // Into a subdirectory.
      {Program::Utility, {}, {"pci=00:08.0", "save", "SUB\\A.EEP"},
       "Saved the 64 words of the EEPROM of the board at 00:08.0 to SUB\\A.EEP.\n", 0, false,
       {{"SUB/A.EEP", "EEPROM of the board at 00:08.0, bridge registers at E000:\r\n" + kRows}}}}},

    {"CompareNamesTheDifferingWords",
     {{"OTHER.EEP", rows_with("00: 9050 10B5 0680 0001 1234 5678 0001 0000\r\n")}},
     {{Program::Utility, {}, {"compare", "OTHER.EEP"},
       "word 04h: EEPROM 7E5Ch, OTHER.EEP 1234h\n"
       "word 05h: EEPROM 9999h, OTHER.EEP 5678h\n" +
       report::ee_serial_not_compared + report::ee_blank +
       "2 of words 00h-31h differ from OTHER.EEP.\n",
       1}}},

    {"ProgramABlankBoardThenTheProductionTestPasses",
     {},
     {// A blank board: the production test does not find it.
      {Program::Test, {"--card", "eeprom=blank"}, {}, report::board_count(0), 2, true},
      {Program::Utility, {"--card", "eeprom=blank"}, {"list"},
       "Boards on the PLX 9050 bridge's ids (10B5:9050) or the card maker's (3F6D:7E5C):\n"
       "00:08.0  10B5:9050  subsystem 10B5:9050  bridge registers at E000  blank board (bridge defaults)\n"
       "1 board(s).\n",
       0},
      {Program::Utility, {"--card", "eeprom=blank", "--eeprom-out", "@/OUT.EEP"}, {"pci=00:08.0", "program", "PCI7E5C.EEP"},
       gives("PCI7E5C.EEP") +
           "Programmed words 00h-31h of PCI7E5C.EEP into the EEPROM of the board at 00:08.0, each read back.\n" +
           report::ee_serial_kept + report::ee_blank +
           "The bridge loads them at the next power-up: turn the PC off and on, then run TEST7E5C.\n",
       0, false, {{"OUT.EEP", kBenchOutHeader + kRows}}},
      // Powered up again with what was programmed: a card, and it passes.
      {Program::Test, {"--card", "eeprom=@/OUT.EEP"}, {}, report::board_count(1), 0, true},
      {Program::Test, {"--card", "eeprom=@/OUT.EEP"}, {}, report::verdict_ok, 0, true},
      {Program::Utility, {"--card", "eeprom=@/OUT.EEP"}, {"compare", "PCI7E5C.EEP"},
       report::ee_serial_not_compared + report::ee_blank +
       "The EEPROM of PCI-7E5C card[0] equals PCI7E5C.EEP (words 00h-31h).\n", 0}}},

    // Two blank boards given without places sit on ports of their own:
    // programming the second leaves the first blank.
    {"ProgramTheSecondOfTwoBlankBoards",
     {},
     {{Program::Utility, {"--card", "eeprom=blank", "--card", "eeprom=blank"}, {"list"},
       "00:08.0  10B5:9050  subsystem 10B5:9050  bridge registers at E000  blank board (bridge defaults)\n"
       "00:09.0  10B5:9050  subsystem 10B5:9050  bridge registers at E100  blank board (bridge defaults)\n",
       0, true},
      {Program::Utility, {"--card", "eeprom=blank", "--card", "eeprom=blank", "--eeprom-out", "@/OUT.EEP"},
       {"pci=00:09.0", "program", "PCI7E5C.EEP"},
       "Programmed words 00h-31h of PCI7E5C.EEP into the EEPROM of the board at 00:09.0, each read back.\n" +
           report::ee_serial_kept + report::ee_blank, 0, true,
       {{"OUT.EEP", kBenchOutHeader + blank_rows()}}}}},

    {"AnImageThatWouldHideTheBoardIsRefused",
     {{"FOREIGN.EEP", rows_with("00: 9050 10B5 0680 0001 5678 1234 0001 0000\r\n")},
      {"NOASIC.EEP", rows_with("08: 0000 0000 0000 0000 0000 0000 0000 0000\r\n")}},
     {{Program::Utility, {"--card", "eeprom=blank", "--eeprom-out", "@/OUT.EEP"}, {"pci=00:08.0", "program", "FOREIGN.EEP"},
       gives("FOREIGN.EEP", "1234:5678") +
           "!!!!! subsystem 1234:5678 is not the PCI-7E5C's (9999:7E5C): the test would skip the board\n"
           "REFUSED: FOREIGN.EEP would make the board unreachable by the production test; nothing written.\n"
           "(program FOREIGN.EEP force writes it all the same.)\n",
       2, false, {{"OUT.EEP", kBenchOutHeader + kBlankRows}}},
      {Program::Utility, {"--card", "eeprom=blank"}, {"pci=00:08.0", "program", "NOASIC.EEP"},
       "!!!!! local space 0 is not enabled I/O space of exactly 256 ports: the ASIC could not be reached\n", 2, true},
      {Program::Utility, {"--card", "eeprom=blank", "--eeprom-out", "@/OUT.EEP"},
       {"pci=00:08.0", "program", "FOREIGN.EEP", "force"},
       "force: writing it all the same.\n"
       "Programmed words 00h-31h of FOREIGN.EEP into the EEPROM of the board at 00:08.0, each read back.\n" +
           report::ee_serial_kept + report::ee_blank,
       0, true, {{"OUT.EEP", kBenchOutHeader + rows_with("00: 9050 10B5 0680 0001 5678 1234 0001 0000\r\n")}}}}},

    // An I/O base register decodes at most 256 ports, and the bridge has
    // the one interrupt output INTA#: any other ASIC block or pin would
    // leave the board unusable, each refused, nothing written.
    {"AnImageWithoutTheASICBlockOrItsInterruptIsRefused",
     {{"HUGEIO.EEP", rows_with("08: 0000 0001 0000 0000 0000 0000 0000 0000\r\n")},
      {"SMALLIO.EEP", rows_with("08: 0FFF FF81 0000 0000 0000 0000 0000 0000\r\n")},
      {"IO512.EEP", rows_with("08: 0FFF FE01 0000 0000 0000 0000 0000 0000\r\n")},
      {"NOPIN.EEP", rows_with("00: 9050 10B5 0680 0001 7E5C 9999 0000 0000\r\n")},
      {"INTB.EEP", rows_with("00: 9050 10B5 0680 0001 7E5C 9999 0002 0000\r\n")},
      {"NOINT.EEP", rows_with("28: 0000 0000 0000 0000 0000 0000 0000 0000\r\n")}},
     {{Program::Utility, {"--card", "eeprom=blank", "--eeprom-out", "@/OUT.EEP"}, {"pci=00:08.0", "program", "HUGEIO.EEP"},
       "  local space 0    I/O, 268435456 ports at local 00000000h\n" +
           kNoOtherSpacesNoAsic +
       "REFUSED: HUGEIO.EEP would make the board unreachable by the production test; nothing written.\n",
       2, true, {{"OUT.EEP", kBenchOutHeader + kBlankRows}}},
      {Program::Utility, {}, {"program", "SMALLIO.EEP"},
       "  local space 0    I/O, 128 ports at local 00000000h\n" +
           kNoOtherSpacesNoAsic +
       "REFUSED:",
       2, true},
      {Program::Utility, {}, {"program", "IO512.EEP"},
       "  local space 0    I/O, 512 ports at local 00000000h\n" +
           kNoOtherSpacesNoAsic +
       "REFUSED:",
       2, true},
      {Program::Utility, {"--card", "eeprom=blank", "--eeprom-out", "@/OUT.EEP"}, {"pci=00:08.0", "program", "NOPIN.EEP"},
       "  interrupt pin    none (00h)\n", 2, true, {{"OUT.EEP", kBenchOutHeader + kBlankRows}}},
      {Program::Utility, {"--card", "eeprom=blank"}, {"pci=00:08.0", "program", "NOPIN.EEP"},
       "  expansion ROM    none (range 00000000h, base 00000000h)\n"
       "!!!!! interrupt pin 00h is not INTA# (01h), the bridge's interrupt output: the interrupt tests would fail\n"
       "REFUSED: NOPIN.EEP would make the board unreachable by the production test; nothing written.\n",
       2, true},
      {Program::Utility, {}, {"program", "INTB.EEP"},
       "  interrupt pin    INTB#\n", 2, true},
      {Program::Utility, {}, {"program", "INTB.EEP"},
       "!!!!! interrupt pin 02h is not INTA# (01h), the bridge's interrupt output: the interrupt tests would fail\n"
       "REFUSED: INTB.EEP would make the board unreachable by the production test; nothing written.\n",
       2, true},
      {Program::Utility, {"--card", "eeprom=blank", "--eeprom-out", "@/OUT.EEP"}, {"pci=00:08.0", "program", "NOINT.EEP"},
       "  expansion ROM    none (range 00000000h, base 00000000h)\n"
       "!!!!! INTCSR (word 2Fh) 0000h has the PCI interrupt enable (bit 6) clear: the interrupt test would count 0\n"
       "REFUSED: NOINT.EEP would make the board unreachable by the production test; nothing written.\n",
       2, true, {{"OUT.EEP", kBenchOutHeader + kBlankRows}}},
      {Program::Utility, {"--card", "eeprom=blank", "--eeprom-out", "@/OUT.EEP"},
       {"pci=00:08.0", "program", "HUGEIO.EEP", "force"},
       "force: writing it all the same.\n"
       "Programmed words 00h-31h of HUGEIO.EEP into the EEPROM of the board at 00:08.0, each read back.\n" +
           report::ee_serial_kept + report::ee_blank,
       0, true, {{"OUT.EEP", kBenchOutHeader + rows_with("08: 0000 0001 0000 0000 0000 0000 0000 0000\r\n")}}}}},

    // write checks what program checks, on the EEPROM as the write would
    // leave it: 9999 is decimal, 270Fh, and would hide the card.  Refused
    // writes leave the EEPROM as it was; a check that fails already (a
    // blank board) holds no write up; other words are not checked.
    {"AWriteThatWouldHideTheBoardIsRefused",
     {},
     {{Program::Utility, {"--eeprom-out", "@/OUT.EEP"}, {"write", "5", "9999"},
       "!!!!! subsystem 270F:7E5C is not the PCI-7E5C's (9999:7E5C): the test would skip the board\n"
       "REFUSED: word 05h = 270Fh would make the board unreachable by the production test; nothing written.\n"
       "(write 0x05 0x270F force writes it all the same.)\n",
       2, false, {{"OUT.EEP", kBenchOutHeader + kRows}}},
      {Program::Utility, {"--eeprom-out", "@/OUT.EEP"}, {"write", "6", "0"},
       "!!!!! interrupt pin 00h is not INTA# (01h), the bridge's interrupt output: the interrupt tests would fail\n"
       "REFUSED: word 06h = 0000h would make the board unreachable by the production test; nothing written.\n"
       "(write 0x06 0x0000 force writes it all the same.)\n",
       2, false, {{"OUT.EEP", kBenchOutHeader + kRows}}},
      {Program::Utility, {"--eeprom-out", "@/OUT.EEP"}, {"pci=00:08.0", "write", "9", "1"},
       "!!!!! local space 0 is not enabled I/O space of exactly 256 ports: the ASIC could not be reached\nREFUSED:",
       2, true, {{"OUT.EEP", kBenchOutHeader + kRows}}},
      // INTCSR without its PCI interrupt enable: the card's requests would
      // never reach INTA#.
      {Program::Utility, {"--eeprom-out", "@/OUT.EEP"}, {"write", "47", "0"},
       "!!!!! INTCSR (word 2Fh) 0000h has the PCI interrupt enable (bit 6) clear: the interrupt test would count 0\n"
       "REFUSED: word 2Fh = 0000h would make the board unreachable by the production test; nothing written.\n"
       "(write 0x2F 0x0000 force writes it all the same.)\n",
       2, false, {{"OUT.EEP", kBenchOutHeader + kRows}}},
      {Program::Utility, {}, {"write", "0x2F", "0x0012"}, "!!!!! INTCSR (word 2Fh) 0012h has", 2, true},
      {Program::Utility, {}, {"write", "0x2F", "0x0040"}, report::ee_written(0x2F, 0x0040), 0},
      {Program::Utility, {}, {"write", "0x2E", "0"}, report::ee_written(0x2E, 0x0000), 0},
      {Program::Utility, {}, {"write", "0x13", "0"},
       "!!!!! local space 0 is not enabled I/O space of exactly 256 ports: the ASIC could not be reached\nREFUSED:",
       2, true},
      {Program::Utility, {}, {"write", "0", "0x1234"},
       "!!!!! ids 10B5:1234 are neither the bridge's (10B5:9050) nor the maker's (3F6D:7E5C): the test would not "
       "find the board\nREFUSED:",
       2, true},
      {Program::Utility, {"--eeprom-out", "@/OUT.EEP"}, {"write", "5", "9999", "force"},
       "!!!!! subsystem 270F:7E5C is not the PCI-7E5C's (9999:7E5C): the test would skip the board\n"
       "force: writing it all the same.\n" +
       report::ee_written(0x05, 0x270F),
       0, false, {{"OUT.EEP", kBenchOutHeader + rows_with("00: 9050 10B5 0680 0001 7E5C 270F 0001 0000\r\n")}}},
      {Program::Utility, {"--card", "eeprom=blank"}, {"pci=00:08.0", "write", "4", "0x7E5C"},
       report::ee_written(0x04, 0x7E5C), 0},
      {Program::Utility, {}, {"write", "0x3F", "0", "force"},
       "force: writing it all the same.\n" + report::ee_written(0x3F, 0x0000), 0}}},

    {"AWriteThatFailsHalfWayNamesTheWordsWritten",
     {{"NEW.EEP", rows_with("00: 9050 10B5 0680 0001 7E5C 9999 0001 1234\r\n")}},
     {// Words 01-06 already hold the image's values, so they read back
      // right; word 07 is the first the write-protected chip refuses.
      // Word 00 goes last (a cut before it keeps a blank board blank).
      {Program::Utility, {"--fault", "eeprom-write-protect"}, {"program", "NEW.EEP"},
       gives("NEW.EEP") +
           report::ee_write_failed(0x07, 0x1234, 0x0000) +
           "The EEPROM of PCI-7E5C card[0] now holds: words 01h-06h from NEW.EEP (each read back), word 07h reading "
           "0000h, words 08h-31h and word 00h as they were (not written); words 32h-3Fh, the serial, as they were.\n",
       1},
      {Program::Utility, {"--card", "eeprom=blank", "--fault", "eeprom-write-protect"},
       {"pci=00:08.0", "program", "NEW.EEP"},
       report::ee_write_failed(0x01, 0x10B5, 0xFFFF) +
       "The EEPROM of the board at 00:08.0 now holds: no word from NEW.EEP, word 01h reading FFFFh, words 02h-31h and "
       "word 00h as they were (not written); words 32h-3Fh, the serial, as they were.\n",
       1, true},
      // A chip that never becomes ready after a write is said to be so.
      {Program::Utility, {"--fault", "eeprom-stuck-busy"}, {"program", "NEW.EEP"},
       report::ee_never_ready(0x01, 0x0000) +
       "The EEPROM of PCI-7E5C card[0] now holds: no word from NEW.EEP, word 01h reading 0000h, words 02h-31h and "
       "word 00h as they were (not written); words 32h-3Fh, the serial, as they were.\n",
       1, true}}},

    {"BadFilesAndNames",
     {{"BADHEX.EEP", rows_with("10: 0000 0000 0000 0001 0000 00G0 0000 0000\r\n")},
      {"SHORT.EEP", rows_with("18: 0000 0000 0000 0000 0040 0000 0000\r\n")},
      {"LONG.EEP", rows_with("20: 0000 0000 0000 0000 0000 0000 0000 0081 0000\r\n")},
      {"NOROW.EEP", kRows.substr(0, kRows.find("38:"))},
      {"WIDE.EEP", std::string(300, 'x') + "\r\n" + kRows},
      {"BINARY.EEP", std::string("\x7F" "ELF\x02\x01\x01\x00", 8) + kRows}},
     {{Program::Utility, {}, {"compare", "NONE.EEP"}, "Cannot open NONE.EEP: file not found.\n", 2},
      {Program::Utility, {}, {"program", "NODIR\\X.EEP"}, "Cannot open NODIR\\X.EEP: path not found.\n", 2},
      {Program::Utility, {}, {"save", "NODIR\\X.EEP"}, "Cannot create NODIR\\X.EEP: path not found.\n", 2},
      {Program::Utility, {}, {"compare", "BADHEX.EEP"},
       "BADHEX.EEP, line 3: not an EEPROM image: a word that is not four hex digits (row 10).\n", 2},
      {Program::Utility, {}, {"program", "SHORT.EEP"},
       "SHORT.EEP, line 4: not an EEPROM image: a row with fewer than 8 words (row 18).\n", 2},
      {Program::Utility, {}, {"program", "LONG.EEP"},
       "LONG.EEP, line 5: not an EEPROM image: a row with more than 8 words (row 20).\n", 2},
      {Program::Utility, {}, {"program", "NOROW.EEP"},
       "NOROW.EEP: not an EEPROM image: a missing row: an image has all 64 words, rows 00 to 38 (row 38).\n", 2},
      {Program::Utility, {}, {"compare", "WIDE.EEP"},
       "WIDE.EEP, line 1: not an EEPROM image: a line longer than 128 characters.\n", 2},
      {Program::Utility, {}, {"compare", "BINARY.EEP"},
       "BINARY.EEP, line 1: not an EEPROM image: a character that is not text.\n", 2},
      // A full disk: the write is carried out short, and the part written
      // is no image: removed, the name free again.
      {Program::Utility, {"--dos-disk-free", "100"}, {"save", "FULL.EEP"},
       "Cannot write FULL.EEP: disk full; nothing saved, the part written removed.\n", 2, false, {}, {"FULL.EEP"}},
      {Program::Utility, {"--dos-disk-free", "100"}, {"save", "SUB\\FULL.EEP"},
       "Cannot write SUB\\FULL.EEP: disk full; nothing saved, the part written removed.\n", 2, false, {},
       {"SUB/FULL.EEP"}},
      {Program::Utility, {}, {"save", "FULL.EEP"}, "Saved the 64 words of the EEPROM of PCI-7E5C card[0] to FULL.EEP.\n", 0},
      // Names that would leave the directory never reach DOS.
      {Program::Utility, {}, {"save", "..\\OUT.EEP"}, bad_name("..\\OUT.EEP"), 2},
      {Program::Utility, {}, {"compare", "C:\\AUTOEXEC.BAT"}, bad_name("C:\\AUTOEXEC.BAT"), 2},
      {Program::Utility, {}, {"program", "\\PCI7E5C.EEP"}, bad_name("\\PCI7E5C.EEP"), 2},
      {Program::Utility, {}, {"save", "A\\B\\C.EEP"}, bad_name("A\\B\\C.EEP"), 2},
      {Program::Utility, {}, {"save", "NUL"}, bad_name("NUL"), 2}}},

    // A bad request names the word it could not take, then the usage; /?
    // is the usage and status 0, as DOS programs answer it.
    {"ABadRequestNamesItsWord",
     {},
     {{Program::Utility, {}, {"read", "64"}, "Bad request: cannot take \"64\".\n" + kUsage, 2},
      {Program::Utility, {}, {"frobnicate"}, "Bad request: cannot take \"frobnicate\".\n" + kUsage, 2},
      {Program::Utility, {}, {"card=0", "write", "5"}, "Bad request: a word is missing after \"5\".\n" + kUsage, 2},
      {Program::Utility, {}, {"program", "PCI7E5C.EEP", "forc"}, "Bad request: cannot take \"forc\".\n" + kUsage, 2},
      {Program::Utility, {}, {"dump", "1", "2", "3", "4", "5", "6"}, "Bad request: cannot take \"1\".\n" + kUsage, 2},
      {Program::Utility, {}, {"/?"}, kUsage, 0},
      {Program::Utility, {}, {"write", "5", "9999", "/?"}, kUsage, 0}}},

    // A name an installed driver registers (EMMXXXX0, the EMS driver's) is
    // the device in any directory, with any extension: no image file to
    // read and none to save to.
    {"DeviceNamesAreNoFiles",
     {},
     {{Program::Utility, {"--dos-device", "EMMXXXX0"}, {"compare", "EMMXXXX0"},
       "Cannot open EMMXXXX0: a device, not a file.\n", 2},
      {Program::Utility, {"--dos-device", "EMMXXXX0"}, {"program", "SUB\\emmxxxx0.eep"},
       "Cannot open SUB\\emmxxxx0.eep: a device, not a file.\n", 2},
      {Program::Utility, {"--dos-device", "EMMXXXX0"}, {"save", "EMMXXXX0.EEP"},
       "Cannot create EMMXXXX0.EEP: a device, not a file.\n", 2}}},

    {"ABoardOnOtherIdsIsReachedByWhatItIs",
     // 3F6D:9050: a programming from the bridge's ids to the maker's cut
     // short between the two identifier words.  Beside it a foreign board
     // with two I/O blocks where a 9050 has its memory and I/O ones.
     {{"MIXED.EEP", rows_with("00: 9050 3F6D 0680 0001 7E5C 9999 0001 0000\r\n")}},
     {{Program::Utility, {"--card", "eeprom=@/MIXED.EEP", "--device", "id=1234:5678,bar0=0xB000:128,bar1=0xB080:128"},
       {"list"},
       "Boards on the PLX 9050 bridge's ids (10B5:9050) or the card maker's (3F6D:7E5C):\n"
       "00:08.0  3F6D:9050  subsystem 9999:7E5C  bridge registers at E000  a PLX 9050 bridge on other ids "
       "(interrupted programming?)\n"
       "1 board(s).\n",
       0},
      {Program::Utility, {"--card", "eeprom=@/MIXED.EEP", "--device", "id=1234:5678,bar0=0xB000:128,bar1=0xB080:128"},
       {"pci=00:08.0", "read", "1"},
       "00:08.0 is 3F6D:9050, on neither pair of ids, but a PLX 9050 bridge by its BARs (an interrupted "
       "programming?).\n"
       "word 01h = 3F6Dh\n",
       0},
      {Program::Utility, {"--card", "eeprom=@/MIXED.EEP", "--device", "id=1234:5678,bar0=0xB000:128,bar1=0xB080:128"},
       {"pci=00:09.0", "read", "1"},
       "00:09.0 is 1234:5678, not a board on the PLX 9050 bridge (10B5:9050 or 3F6D:7E5C): not touched.\n", 2}}},

    // A Ctrl-C ends a run only between two words, and never as a success:
    // status 1 with how far it got.  At 16 ms the first four words are
    // written, 01 to 04 (word 00 goes last; the image check's text takes
    // the first 6 ms).
    {"ABreakStopsBetweenTwoWordsAndIsNoSuccess",
     {},
     {{Program::Utility, {"--card", "eeprom=blank", "--break-at-ms", "16", "--eeprom-out", "@/OUT.EEP"},
       {"pci=00:08.0", "program", "PCI7E5C.EEP"},
       gives("PCI7E5C.EEP") +
           "Stopped by Ctrl-C after word 04h: the board is not programmed (program it again).\n"
           "The EEPROM of the board at 00:08.0 now holds: words 01h-04h from PCI7E5C.EEP (each read back), words "
           "05h-31h and word 00h as they were (not written); words 32h-3Fh, the serial, as they were.\n",
       1, false,
       {{"OUT.EEP", kBenchOutHeader + "00: FFFF 10B5 0680 0001 7E5C FFFF FFFF FFFF\r\n" +
                        kBlankRows.substr(kBlankRows.find("08:"))}}},
      // During the check's text: stopped before the first word.
      {Program::Utility, {"--card", "eeprom=blank", "--break-at-ms", "3"}, {"pci=00:08.0", "program", "PCI7E5C.EEP"},
       "Stopped by Ctrl-C before word 01h: the board is not programmed (program it again).\n"
       "The EEPROM of the board at 00:08.0 now holds: no word from PCI7E5C.EEP, words 01h-31h and word 00h as they "
       "were (not written); words 32h-3Fh, the serial, as they were.\n",
       1, true},
      // A failure stays a failure: the stuck EEPROM's write fails while the
      // break waits for the next word.
      {Program::Utility, {"--card", "eeprom=blank", "--fault", "eeprom-stuck-busy", "--break-at-ms", "100"},
       {"pci=00:08.0", "program", "PCI7E5C.EEP"},
       report::ee_never_ready(0x01, 0x0000), 1, true},
      {Program::Utility, {"--break-at-ms", "0"}, {"compare", "PCI7E5C.EEP"},
       "Stopped by Ctrl-C before word 00h: no word compared with PCI7E5C.EEP.\n", 1},
      {Program::Utility, {"--break-at-ms", "0"}, {"dump"}, "Stopped by Ctrl-C before word 00h: nothing dumped.\n", 1},
      {Program::Utility, {"--break-at-ms", "0"}, {"save", "NEW.EEP"},
       "Stopped by Ctrl-C before word 00h: nothing saved, NEW.EEP not made.\n", 1},
      {Program::Utility, {}, {"compare", "NEW.EEP"}, "Cannot open NEW.EEP: file not found.\n", 2},
      // One word is always finished, and after the last word a break is
      // too late to stop anything: the run ends as it would have.
      {Program::Utility, {"--break-at-ms", "0"}, {"write", "7", "0x1234"}, report::ee_written(0x07, 0x1234),
       0},
      {Program::Utility, {"--card", "eeprom=blank", "--break-at-ms", "300"}, {"pci=00:08.0", "program", "PCI7E5C.EEP"},
       "The bridge loads them at the next power-up: turn the PC off and on, then run TEST7E5C.\n", 0, true}}},

    {"BoardsTheUtilityDoesNotTouch",
     {},
     {// A blank board has no ASIC block: a bridge block that must move
      // goes to the next 256 ports above its own, when nobody decodes them.
      {Program::Utility, {"--card", "", "--card", "eeprom=blank,bar1=0xD081"}, {"pci=00:09.0", "dump"},
       without_cr("EEPROM of the board at 00:09.0, bridge registers at D100:\r\n" + kBlankRows) +
           report::ee_no_serial, 0},
      {Program::Utility, {"--card", "bar1=0xD101,bar2=0xD401", "--card", "eeprom=blank,bar1=0xD081"},
       {"pci=00:09.0", "dump"},
       "!!!!! 00:09.0: bridge registers at D080 cannot be used there (bit 7 of BAR1 set) and cannot move to the "
       "next 256 ports:\n" +
           report::not_used_move("00:09.0", "D100", "00:08.0"),
       2},
      {Program::Utility, {"--card", "", "--card", "eeprom=blank,bar1=0xFF81"}, {"pci=00:09.0", "dump"},
       "!!!!! 00:09.0: bridge registers at FF80 cannot be used there (bit 7 of BAR1 set) and cannot move past "
       "FFFF.\n",
       2},
      // Two blank boards as a PCI BIOS places them: the second's 128 ports
      // at C080h, moved to C100h, and it is programmed.
      {Program::Utility, {"--bios-assign", "--card", "eeprom=blank,bars=bios", "--card", "eeprom=blank,bars=bios"},
       {"pci=00:09.0", "program", "PCI7E5C.EEP"},
       "Programmed words 00h-31h of PCI7E5C.EEP into the EEPROM of the board at 00:09.0, each read back.\n" +
           report::ee_serial_kept + report::ee_blank, 0,
       true},
      // A bridge block that must move is placed after the ASIC block, as
      // discovery places a card's.
      {Program::Utility, {"--card", "bar1=0xE081"}, {"pci=00:08.0", "read", "5"}, "word 05h = 9999h\n", 0},
      // A board left untouched, or none there: nothing done.
      {Program::Utility, {}, {"pci=00:00.0", "dump"},
       "00:00.0 is 8086:1237, not a board on the PLX 9050 bridge (10B5:9050 or 3F6D:7E5C): not touched.\n", 2},
      {Program::Utility, {}, {"pci=00:1F.7", "dump"}, "No device at 00:1F.7.\n", 2},
      {Program::Utility, {}, {"pci=00:1f.0", "dump"}, "No device at 00:1F.0.\n", 2},
      // No card to work on, and no buses to walk without a PCI BIOS.
      {Program::Utility, {"--card", "eeprom=blank"}, {"dump"},
       report::ee_no_card, 2},
      {Program::Utility, {"--no-bios"}, {"list"}, report::no_pci_bios, 2}}},

    // The location as a Linux station's tools print it, with its PCI
    // domain: 0000 is the one domain the PCI BIOS knows; any other is
    // refused before anything is touched.
    {"ALocationWithItsDomain",
     {},
     {{Program::Utility, {}, {"pci=0000:00:08.0", "read", "5"}, "word 05h = 9999h\n", 0},
      {Program::Utility, {}, {"pci=0:00:08.0", "read", "5"}, "word 05h = 9999h\n", 0},
      {Program::Utility, {"--eeprom-out", "@/OUT.EEP"}, {"pci=0001:00:08.0", "write", "7", "1"},
       "Bad request: cannot take \"pci=0001:00:08.0\".\nThe PCI BIOS reaches PCI domain 0000 only.\n", 2, false,
       {{"OUT.EEP", kBenchOutHeader + kRows}}},
      {Program::Utility, {}, {"pci=00000:00:08.0", "read", "5"},
       "Bad request: cannot take \"pci=00000:00:08.0\".\n" + kUsage, 2},
      {Program::Utility, {}, {"pci=:00:08.0", "read", "5"}, "Bad request: cannot take \"pci=:00:08.0\".\n" + kUsage, 2},
      {Program::Utility, {}, {"pci=0000:00:08", "read", "5"},
       "Bad request: cannot take \"pci=0000:00:08\".\n" + kUsage, 2}}},

    // A report redirected to a full disk is lost: no success, whatever was
    // done; a failure stays a failure.
    {"AReportThatCannotBeWrittenIsNoSuccess",
     {},
     {{Program::Utility, {}, {"dump"}, "", 2, false, {}, {}, true},
      {Program::Utility, {}, {"compare", "PCI7E5C.EEP"}, "", 2, false, {}, {}, true},
      {Program::Utility, {"--card", "eeprom=blank", "--eeprom-out", "@/OUT.EEP"}, {"pci=00:08.0", "program", "PCI7E5C.EEP"},
       "", 2, false, {{"OUT.EEP", kBenchOutHeader + kRows}}, {}, true},
      {Program::Utility, {"--fault", "eeprom-write-protect"}, {"write", "0x30", "0x1234"}, "", 1, false, {}, {}, true},
      {Program::Test, {}, {}, "", 2, false, {}, {}, true},
      {Program::Test, {"--fault", "di-stuck-high"}, {}, "", 1, false, {}, {}, true},
      {Program::Test, {"--no-bios"}, {}, "", 2, false, {}, {}, true}}},

    // A board's serial, scanned at the keyboard, then seen by list, dump
    // and status, kept by program and not judged by compare.
    {"ASerialScannedIsKeptAndShown",
     {},
     {{Program::Utility, {"--card", "eeprom=blank", "--type", "SN-0001", "--eeprom-out", "@/S.EEP"},
       {"pci=00:08.0", "serial"},
       report::ee_serial_prompt + "SN-0001\n"
       "Wrote the serial to words 32h-3Fh of the EEPROM of the board at 00:08.0, each read back.\n" +
       report::ee_serial_words + report::ee_serial("SN-0001"),
       0, false, {{"S.EEP", kBenchOutHeader + rows_with(rows_with(kBlankRows, "30: FFFF FFFF" + kSerialRow30.substr(13)), kSerialRow38)}}},
      {Program::Utility, {"--card", "eeprom=@/S.EEP"}, {"list"},
       "00:08.0  10B5:9050  subsystem 10B5:9050  bridge registers at E000  blank board (bridge defaults)  serial "
       "SN-0001\n",
       0, true},
      {Program::Utility, {"--card", "eeprom=@/S.EEP", "--eeprom-out", "@/P.EEP"}, {"pci=00:08.0", "program", "PCI7E5C.EEP"},
       "Programmed words 00h-31h of PCI7E5C.EEP into the EEPROM of the board at 00:08.0, each read back.\n" +
       report::ee_serial_kept + report::ee_serial("SN-0001"),
       0, true, {{"P.EEP", kBenchOutHeader + kSerialRows}}},
      {Program::Utility, {"--card", "eeprom=@/P.EEP"}, {"list"},
       "00:08.0  10B5:9050  subsystem 9999:7E5C  bridge registers at E000  PCI-7E5C card[0]  serial SN-0001\n", 0,
       true},
      {Program::Utility, {"--card", "eeprom=@/P.EEP"}, {"dump"},
       "EEPROM of PCI-7E5C card[0], bridge registers at E000:\n" + without_cr(kSerialRows) +
           report::ee_serial_words + report::ee_serial("SN-0001"),
       0},
      {Program::Utility, {"--card", "eeprom=@/P.EEP"}, {"status"},
       report::ee_status_valid + report::ee_serial_words + report::ee_serial("SN-0001"), 0},
      // The reference image's FFFFh serial words are not judged, and the
      // board's serial is shown apart.
      {Program::Utility, {"--card", "eeprom=@/P.EEP"}, {"compare", "PCI7E5C.EEP"},
       report::ee_serial_not_compared + report::ee_serial("SN-0001") +
       "The EEPROM of PCI-7E5C card[0] equals PCI7E5C.EEP (words 00h-31h).\n",
       0},
      // Given on the command line, a serial replaces the one there.
      {Program::Utility, {"--card", "eeprom=@/P.EEP"}, {"serial", "SN-0002"},
       "Wrote the serial to words 32h-3Fh of the EEPROM of PCI-7E5C card[0], each read back.\n" +
       report::ee_serial_words + report::ee_serial("SN-0002"),
       0},
      // 24 characters, the most; and a line typed with a mistake taken back.
      {Program::Utility, {}, {"serial", "ABCDEFGHIJKLMNOPQRSTUVWX"}, report::ee_serial_words + report::ee_serial("ABCDEFGHIJKLMNOPQRSTUVWX"),
       0, true},
      {Program::Utility, {"--type", "SN-0009\b1"}, {"serial"}, report::ee_serial_words + report::ee_serial("SN-0001"), 0, true}}},

    // What a serial cannot be, refused with the reason before any word is
    // written; and the serial words written one by one only with force.
    {"ASerialABarcodeCannotCarryIsRefused",
     {},
     {{Program::Utility, {"--type", "SN\x1d" "0001", "--eeprom-out", "@/OUT.EEP"}, {"serial"},
       report::ee_serial_prompt + "SN0001\n" +
       report::ee_serial_group_separator(3),
       2, false, {{"OUT.EEP", kBenchOutHeader + kRows}}},
      {Program::Utility, {"--eeprom-out", "@/OUT.EEP"}, {"serial", "ABCDEFGHIJKLMNOPQRSTUVWXY"},
       report::ee_serial_length(25),
       2, false, {{"OUT.EEP", kBenchOutHeader + kRows}}},
      {Program::Utility, {"--type", "SN\t1"}, {"serial"},
       "REFUSED: character 3 of the serial is 09h, a control character: a serial", 2, true},
      {Program::Utility, {"--type", "SN\xe9"}, {"serial"}, "REFUSED: character 3 of the serial is E9h, not ASCII: a serial",
       2, true},
      {Program::Utility, {"--type", " SN-1"}, {"serial"},
       "REFUSED: a space begins or ends the serial: a serial", 2, true},
      // Enter alone (and the bench's keyboard with nothing typed).
      {Program::Utility, {}, {"serial"},
       report::ee_serial_prompt + "\n" + report::ee_serial_refused("no serial given"),
       2},
      {Program::Utility, {"--eeprom-out", "@/OUT.EEP"}, {"write", "50", "0x1234"},
       "REFUSED: word 32h is one of the serial words 32h-3Fh, which EE7E5C serial writes with their check word; "
       "nothing written.\n(write 0x32 0x1234 force writes it all the same.)\n",
       2, false, {{"OUT.EEP", kBenchOutHeader + kRows}}},
      // A chip that takes no write: the first word's failure, no success.
      {Program::Utility, {"--fault", "eeprom-write-protect"}, {"serial", "SN-0001"},
       report::ee_write_failed(0x33, 0x534E, 0xFFFF) + "The serial is not written (run serial again).\n", 1}}},

    // list reads the serial words of PCI-7E5C cards and blank boards only:
    // another maker's board on the bridge holds a good serial here, and
    // list does not show it.  A card whose check word fails is damaged.
    {"ListReadsNoForeignBoardsSerial",
     {{"FOREIGN.EEP", rows_with(rows_with(rows_with(kRows, "00: 9050 10B5 0680 0001 5678 1234 0001 0000\r\n"),
                                          kSerialRow30),
                                kSerialRow38)},
      {"DAMAGED.EEP", rows_with(kSerialRows, "38: 0000 0000 0000 0000 0000 0000 0000 0ED4\r\n")}},
     {{Program::Utility, {"--card", "eeprom=@/DAMAGED.EEP", "--card", "eeprom=@/FOREIGN.EEP,bar1=0xD001,bar2=0xD401"},
       {"list"},
       "Boards on the PLX 9050 bridge's ids (10B5:9050) or the card maker's (3F6D:7E5C):\n"
       "00:08.0  10B5:9050  subsystem 9999:7E5C  bridge registers at E000  PCI-7E5C card[0]  (serial words damaged)\n"
       "00:09.0  10B5:9050  subsystem 1234:5678  bridge registers at D000  another board on the bridge\n"
       "2 board(s).\n",
       0},
      {Program::Utility, {"--card", "eeprom=@/DAMAGED.EEP"}, {"status"},
       report::ee_status_valid + report::ee_serial_words + report::ee_damaged, 0}}},
};

std::string without_cr(std::string s)
{
    std::erase(s, '\r');
    return s;
}

std::vector<std::string> command(Program program, const Step &s, const std::filesystem::path &dir, bool dos)
{
    auto expand = [&](std::string a) {
        for (auto at = a.find("@/"); at != std::string::npos; at = a.find("@/"))
            a.replace(at, 2, dir.string() + "/");
        return a;
    };
    std::vector<std::string> argv;
    if (dos)
        argv = {DOS_RUNNER, "--events", "--dos-dir", dir.string()};
    else
        argv = {program == Program::Utility ? EE7E5C_RUNNER : HOST_RUNNER, "--events"};
    if (!dos && program == Program::Utility) argv.insert(argv.end(), {"--dos-dir", dir.string()});
    for (const auto &a : s.bench) argv.push_back(expand(a));
    if (dos) argv.push_back(program == Program::Utility ? EE7E5C_COM : TEST7E5C_COM);
    argv.insert(argv.end(), s.request.begin(), s.request.end());
    return argv;
}

void run_flow(const Flow &f, bool dos)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "eeflow-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    std::filesystem::create_directory(dir / "SUB");
    std::ofstream(dir / "PCI7E5C.EEP", std::ios::binary) << reference_text();
    for (const auto &[name, text] : f.files) std::ofstream(dir / name, std::ios::binary) << text;
    for (std::size_t i = 0; i < f.steps.size(); ++i) {
        const Step &s = f.steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1));
        Result r = run(command(s.program, s, dir, dos), s.stdout_full ? "/dev/full" : "");
        const std::string out = without_cr(r.out);
        if (s.stdout_full)
            EXPECT_EQ(r.out, "");  // the report went nowhere
        else if (s.part)
            EXPECT_NE(out.find(s.out), std::string::npos) << out;
        else
            EXPECT_EQ(out, s.out);
        EXPECT_EQ(r.exit_status, s.exit_status) << r.err;
        EXPECT_EQ(r.err.find("port-violation"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("unclaimed-port"), std::string::npos) << r.err;
        for (const auto &[name, bytes] : s.files_after) EXPECT_EQ(slurp(dir / name), bytes) << name;
        for (const std::string &name : s.files_gone) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    }
    // Nothing was written outside the directory.
    EXPECT_FALSE(std::filesystem::exists(dir.parent_path() / "OUT.EEP"));
    std::filesystem::remove_all(dir);
}

class EepromFlow : public ::testing::TestWithParam<Flow> {};

TEST_P(EepromFlow, OnTheBench) { run_flow(GetParam(), false); }

#if defined(HAVE_DOSRUN)
TEST_P(EepromFlow, DosBinaryInEmulator) { run_flow(GetParam(), true); }
#endif

#if defined(HAVE_DOSRUN)
// The two runners under a break, every 3 ms across a blank board's whole
// programming (about 200 ms) and past its end: the same words written, the
// same text, the same status.  Virtual time moves at the same events on
// both (port accesses, console characters, waits; the program's own
// instructions take none), so a break is seen at the same check on both.
class EepromBreak : public ::testing::TestWithParam<int> {};

TEST_P(EepromBreak, BothRunnersStopAtTheSameWord)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "eebreak-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    std::ofstream(dir / "PCI7E5C.EEP", std::ios::binary) << reference_text();
    const std::string ms = std::to_string(GetParam());
    const std::vector<std::string> bench = {"--card", "eeprom=blank", "--break-at-ms", ms, "--dos-dir", dir.string()};
    const std::vector<std::string> request = {"pci=00:08.0", "program", "PCI7E5C.EEP"};
    std::vector<std::string> host = {EE7E5C_RUNNER}, dos = {DOS_RUNNER};
    host.insert(host.end(), bench.begin(), bench.end());
    dos.insert(dos.end(), bench.begin(), bench.end());
    host.insert(host.end(), request.begin(), request.end());
    dos.push_back(EE7E5C_COM);
    dos.insert(dos.end(), request.begin(), request.end());
    const Result h = run(host), d = run(dos);
    EXPECT_EQ(without_cr(d.out), without_cr(h.out));
    EXPECT_EQ(d.exit_status, h.exit_status) << d.err;
    EXPECT_EQ(without_cr(d.err), without_cr(h.err));
    // Stopped between two words, or (late) after the last one.
    const bool stopped = h.out.find("Stopped by Ctrl-C") != std::string::npos;
    EXPECT_NE(stopped, h.out.find("Programmed words 00h-31h") != std::string::npos) << h.out;
    if (GetParam() <= 150) {
        EXPECT_TRUE(stopped) << h.out;
    }
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(EveryThreeMs, EepromBreak, ::testing::Range(0, 259, 3),
                         [](const auto &info) { return "At" + std::to_string(info.param) + "ms"; });
#endif

INSTANTIATE_TEST_SUITE_P(Line, EepromFlow, ::testing::ValuesIn(kFlows),
                         [](const auto &info) { return std::string(info.param.name); });

// --- a power cut during program ---------------------------------------------
//
// The words go out one by one, so a power cut in the middle of program
// leaves a board whose EEPROM holds part of the new image and part of the
// old, and which powers up on whatever identifiers that mix gives it.  For
// every number of words written before the cut, the board must come up
// where the utility reaches it: list shows it, and a second program at its
// location completes it; the production test then finds the card.

using Words = std::vector<unsigned>;

Words words_of(const std::string &rows)
{
    Words w;
    for (std::size_t at = 0; at < rows.size();) {
        const auto end = rows.find('\n', at);
        for (std::size_t col = at + 4; col + 4 <= end; col += 5) w.push_back(std::stoul(rows.substr(col, 4), nullptr, 16));
        at = end + 1;
    }
    return w;
}

std::string rows_of(const Words &w)
{
    std::string t;
    char text[24];
    for (std::size_t row = 0; row < w.size(); row += 8) {
        std::snprintf(text, sizeof text, "%02zX:", row);
        t += text;
        for (std::size_t i = row; i < row + 8; ++i) {
            std::snprintf(text, sizeof text, " %04X", w[i]);
            t += text;
        }
        t += "\r\n";
    }
    return t;
}

// The reference image under the card maker's ids.
Words maker_image()
{
    Words w = words_of(kRows);
    w[0] = 0x7E5C;
    w[1] = 0x3F6D;
    return w;
}

struct PowerCut {
    const char *name;
    Words before;  // the EEPROM at the first power-up
    Words image;   // what program writes
};

void PrintTo(const PowerCut &c, std::ostream *os) { *os << c.name; }

const PowerCut kPowerCuts[] = {
    // A card on the bridge's ids moved to the maker's: a cut after word
    // 01 and before word 00 leaves 3F6D:9050.
    {"BridgeIdsToMakerIds", words_of(kRows), maker_image()},
    // And back: 10B5:7E5C in between.
    {"MakerIdsToBridgeIds", maker_image(), words_of(kRows)},
    // A blank board stays blank (10B5:9050, its word 00 FFFFh) until the
    // last word; never a vendor id of FFFFh, which no configuration access
    // would see.
    {"BlankToMakerIds", words_of(kBlankRows), maker_image()},
};

// The words program writes: 01h to 31h, then word 00h (32h-3Fh, the
// serial, never).
constexpr unsigned kProgramWords = 0x32;

// What the EEPROM holds after the first n writes of program.
Words cut_after(const PowerCut &c, unsigned n)
{
    Words w = c.before;
    for (unsigned i = 0; i < n && i < kProgramWords; ++i) w[(i + 1) % kProgramWords] = c.image[(i + 1) % kProgramWords];
    return w;
}

void run_power_cuts(const PowerCut &c, const std::vector<unsigned> &cuts, bool dos)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "eecut-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    const std::string before = dir.string() + "/BEFORE.EEP", cut = dir.string() + "/CUT.EEP";
    const std::string done = dir.string() + "/DONE.EEP";
    std::ofstream(before, std::ios::binary) << rows_of(c.before);
    std::ofstream(dir / "NEW.EEP", std::ios::binary) << rows_of(c.image);
    auto step = [&](const std::vector<std::string> &bench, const std::vector<std::string> &request) {
        Step s{Program::Utility, bench, request, "", 0};
        Result r = run(command(Program::Utility, s, dir, dos));
        EXPECT_EQ(r.err.find("port-violation"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("unclaimed-port"), std::string::npos) << r.err;
        r.out = without_cr(r.out);
        return r;
    };
    for (unsigned n : cuts) {
        SCOPED_TRACE("power cut after " + std::to_string(n) + " words");
        const Result first = step({"--card", "eeprom=" + before, "--fault", "eeprom-power-cut=" + std::to_string(n),
                                   "--eeprom-out", cut},
                                  {"pci=00:08.0", "program", "NEW.EEP"});
        const bool cut_short = n < kProgramWords;
        EXPECT_EQ(first.exit_status, cut_short ? 5 : 0) << first.out << first.err;
        EXPECT_EQ(first.out.find("Programmed words 00h-31h") == std::string::npos, cut_short) << first.out;
        EXPECT_EQ(slurp(cut), kBenchOutHeader + rows_of(cut_after(c, n)));

        const Result list = step({"--card", "eeprom=" + cut}, {"list"});
        EXPECT_EQ(list.exit_status, 0);
        EXPECT_NE(list.out.find("\n00:08.0  "), std::string::npos) << list.out;
        EXPECT_NE(list.out.find("\n1 board(s).\n"), std::string::npos) << list.out;

        const Result second =
            step({"--card", "eeprom=" + cut, "--eeprom-out", done}, {"pci=00:08.0", "program", "NEW.EEP"});
        EXPECT_EQ(second.exit_status, 0) << second.out;
        EXPECT_EQ(slurp(done), kBenchOutHeader + rows_of(c.image));
    }
    // Powered up with the completed image: a card, and equal.
    const Result compare = step({"--card", "eeprom=" + done}, {"compare", "NEW.EEP"});
    EXPECT_EQ(compare.out, report::ee_serial_not_compared + report::ee_blank +
                           "The EEPROM of PCI-7E5C card[0] equals NEW.EEP (words 00h-31h).\n");
    EXPECT_EQ(compare.exit_status, 0);
    std::filesystem::remove_all(dir);
}

class PowerCutDuringProgram : public ::testing::TestWithParam<PowerCut> {};

TEST_P(PowerCutDuringProgram, AfterEveryWordOnTheBench)
{
    std::vector<unsigned> every(kProgramWords + 1);
    for (unsigned n = 0; n < every.size(); ++n) every[n] = n;
    run_power_cuts(GetParam(), every, false);
}

#if defined(HAVE_DOSRUN)
// The DOS binary at the cuts that matter: none written, between the two
// identifier words' writes (01h first, 00h last), one word short, all.
TEST_P(PowerCutDuringProgram, DosBinaryInEmulator) { run_power_cuts(GetParam(), {0, 1, 2, 49, 50}, true); }
#endif

INSTANTIATE_TEST_SUITE_P(Line, PowerCutDuringProgram, ::testing::ValuesIn(kPowerCuts),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
