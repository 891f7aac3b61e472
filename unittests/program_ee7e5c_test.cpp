// The EEPROM utility's request parsing: a bad request gets the usage text
// and touches no hardware at all, a good one goes on to look for the card.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "platform/host/dos_directory.h"
#include "platform/host/machine.h"
#include "scenarios/reference_dump.h"
#include "scenarios/report_lines.h"
#include "scripted_machine.h"

#define main ee7e5c_main
#define printf con_printf
#include "eeutil/EE7E5C.cpp"
#undef printf
#undef main

namespace unit {
namespace {

TEST(EepromUtility, ABadRequestNamesItsWordThenTheUsageAndTouchesNoHardware)
{
    // The request, and the first line: the word that could not be taken
    // (none for an empty line, which gets the usage alone).
    const auto cannot = [](const char *word) { return std::string("Bad request: cannot take \"") + word + "\"."; };
    const auto missing = [](const char *word) {
        return std::string("Bad request: a word is missing after \"") + word + "\".";
    };
    const std::pair<const char *, std::string> bad[] = {
        {"", "usage: EE7E5C list"},        {"   ", "usage: EE7E5C list"},
        {"dump x", cannot("x")},           {"read", missing("read")},
        {"read 64", cannot("64")},         {"read 0x40", cannot("0x40")},
        {"read 40h", cannot("40h")},       {"read -1", cannot("-1")},
        {"read 3g", cannot("3g")},         {"write 5", missing("5")},
        {"write 5 0x10000", cannot("0x10000")}, {"write 5 65536", cannot("65536")},
        {"write 5 1 2", cannot("2")},      {"write 5 1 force now", cannot("now")},
        {"card=12 dump", cannot("card=12")}, {"card= dump", cannot("card=")},
        {"card=x dump", cannot("card=x")}, {"dump card=1", cannot("card=1")},
        {"frobnicate", cannot("frobnicate")}, {"status now", cannot("now")},
        {"read 0x", cannot("0x")},         {"card=0 list", cannot("card=0")},
        {"list 1", cannot("1")},           {"pci=00:08 dump", cannot("pci=00:08")},
        {"pci=00:20.0 dump", cannot("pci=00:20.0")}, {"pci=100:08.0 dump", cannot("pci=100:08.0")},
        {"pci=00:08.8 dump", cannot("pci=00:08.8")}, {"pci=0:8.00 dump", cannot("pci=0:8.00")},
        {"pci= dump", cannot("pci=")},     {"pci=00:08.0 card=0 dump", cannot("card=0")},
        {"card=0", missing("card=0")},     {"save", missing("save")},
        {"save A.EEP B.EEP", cannot("B.EEP")}, {"compare", missing("compare")},
        {"program", missing("program")},   {"program A.EEP forc", cannot("forc")},
        {"program A.EEP force now", cannot("now")}, {"card=0 pci=00:08.0 dump", cannot("pci=00:08.0")},
        {"dump 1 2 3 4 5 6 7", cannot("1")}};
    for (const auto &[request, first_line] : bad) {
        SCOPED_TRACE(request);
        ScriptedMachine m;
        host::set_program_arguments(request);
        EXPECT_EQ(ee7e5c_main(), 2);
        EXPECT_EQ(m.console.substr(0, m.console.find('\n')), first_line) << m.console;
        EXPECT_NE(m.console.find("usage: EE7E5C list\n"), std::string::npos) << m.console;
        EXPECT_TRUE(m.log.empty()) << describe(m.log);
        EXPECT_TRUE(m.soft_ints.empty());
    }
}

TEST(EepromUtility, SlashQuestionMarkIsTheUsageWithStatusZero)
{
    for (const char *request : {"/?", " /? ", "program A.EEP /?", "write 5 9999 /?"}) {
        SCOPED_TRACE(request);
        ScriptedMachine m;
        host::set_program_arguments(request);
        EXPECT_EQ(ee7e5c_main(), 0);
        EXPECT_EQ(m.console.rfind("usage: EE7E5C list\n", 0), 0u) << m.console;
        EXPECT_TRUE(m.log.empty()) << describe(m.log);
        EXPECT_TRUE(m.soft_ints.empty());
    }
}

TEST(EepromUtility, AGoodRequestLooksForTheCard)
{
    const char *good[] = {"dump",       " read 63",     "READ 3Fh",  "read 0x3f",   "write 0x3F 65535",
                          "write 0 0",  "card=11 status", "Card=0 Dump", "status\r", "save NEW.EEP",
                          "compare DIR\\A.EEP", "program a.eep", "program A.EEP FORCE", "save dir/a_1-2.e"};
    // The image files the requests name, checked before the card is looked for.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "ee7e5c-unit";
    std::filesystem::create_directories(dir / "DIR");
    for (const char *name : {"A.EEP", "DIR/A.EEP"}) std::ofstream(dir / name, std::ios::binary) << reference::kRows;
    host::set_file_directory(dir);
    for (const char *request : good) {
        SCOPED_TRACE(request);
        ScriptedMachine m;  // no PCI BIOS answers: no card
        host::set_program_arguments(request);
        EXPECT_EQ(ee7e5c_main(), 2);  // nothing done
        // After what program prints of the image: the search, and no card.
        const std::string no_card = report::no_pci_bios + report::ee_no_card;
        EXPECT_TRUE(m.console.ends_with(no_card)) << m.console;
        if (std::string(request).find("program") == std::string::npos) {
            EXPECT_EQ(m.console, no_card);
        }
        ASSERT_EQ(m.soft_ints.size(), 1u);
        EXPECT_EQ(m.soft_ints[0].in.ax, 0xB101);  // the PCI BIOS presence check
        EXPECT_TRUE(m.log.empty()) << describe(m.log);
    }
    host::set_program_arguments("");
    host::set_file_directory(".");
    std::filesystem::remove_all(dir);
}

// A board named by its location is looked for without discovery: with no
// PCI BIOS nothing but the presence check is made, and nothing is done.
TEST(EepromUtility, ABoardByLocationSkipsDiscovery)
{
    for (const char *request :
         {"pci=00:08.0 dump", "PCI=ff:1f.7 status", "pci=0:9.0 read 1", "pci=0000:00:08.0 dump", "pci=0:ff:1F.7 dump"}) {
        SCOPED_TRACE(request);
        ScriptedMachine m;
        host::set_program_arguments(request);
        EXPECT_EQ(ee7e5c_main(), 2);
        EXPECT_EQ(m.console, report::ee_no_pci_bios);
        ASSERT_EQ(m.soft_ints.size(), 1u);
        EXPECT_EQ(m.soft_ints[0].in.ax, 0xB101);
        EXPECT_TRUE(m.log.empty()) << describe(m.log);
    }
    host::set_program_arguments("");
}

// The PCI BIOS knows one domain: a location in another is refused before
// anything is asked of it.
TEST(EepromUtility, ALocationInAnotherDomainTouchesNothing)
{
    for (const char *request : {"pci=0001:00:08.0 dump", "pci=FFFF:02:08.0 write 5 1"}) {
        SCOPED_TRACE(request);
        ScriptedMachine m;
        host::set_program_arguments(request);
        EXPECT_EQ(ee7e5c_main(), 2);
        const std::string word = std::string(request).substr(0, std::string(request).find(' '));
        EXPECT_EQ(m.console, "Bad request: cannot take \"" + word + "\".\nThe PCI BIOS reaches PCI domain 0000 only.\n");
        EXPECT_TRUE(m.log.empty()) << describe(m.log);
        EXPECT_TRUE(m.soft_ints.empty());
    }
    host::set_program_arguments("");
}

// A file name that could reach outside the current directory, or that DOS
// would take for a device, is refused before anything is touched.
TEST(EepromUtility, AFileNameOutsideTheDirectoryIsRefusedFirst)
{
    const char *bad[] = {"save ..\\X.EEP", "save C:X.EEP",      "compare C:\\X.EEP", "program \\X.EEP",
                         "save A\\B\\X.EEP", "save NUL",        "compare CON.EEP",    "save TOOLONGNAME.EEP",
                         "save X.EEPP",       "program /X.EEP",   "save ./X.EEP",       "card=0 save X*.EEP"};
    for (const char *request : bad) {
        SCOPED_TRACE(request);
        ScriptedMachine m;
        host::set_program_arguments(request);
        EXPECT_EQ(ee7e5c_main(), 2);
        EXPECT_EQ(m.console.rfind("Bad file name", 0), 0u) << m.console;
        EXPECT_TRUE(m.log.empty()) << describe(m.log);
        EXPECT_TRUE(m.soft_ints.empty());
    }
    host::set_program_arguments("");
}

}  // namespace
}  // namespace unit
