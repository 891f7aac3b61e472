// The EEPROM utility's request parsing: a bad request gets the usage text
// and touches no hardware at all, a good one goes on to look for the card.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/host/dos_directory.h"
#include "platform/host/machine.h"
#include "scripted_machine.h"

#define main ee7e5c_main
#define printf con_printf
#include "eeutil/EE7E5C.cpp"
#undef printf
#undef main

namespace unit {
namespace {

const char kReference[] =
    "00: 9050 10B5 0680 0001 7E5C 9999 0001 0000\n"
    "08: 0FFF FF01 0000 0000 0000 0000 0000 0000\n"
    "10: 0000 0000 0000 0001 0000 0000 0000 0000\n"
    "18: 0000 0000 0000 0000 0040 0000 0000 0000\n"
    "20: 0000 0000 0000 0000 0000 0000 0000 0081\n"
    "28: 0000 0000 0000 0000 0000 0000 0000 0052\n"
    "30: 0078 0492 FFFF FFFF FFFF FFFF FFFF FFFF\n"
    "38: FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF\n";

TEST(EepromUtility, ABadRequestGetsTheUsageAndNoHardwareAccess)
{
    const char *bad[] = {"",           "   ",          "dump x",    "read",          "read 64",
                         "read 0x40",  "read 40h",     "read -1",   "read 3g",       "write 5",
                         "write 5 0x10000", "write 5 65536", "write 5 1 2", "card=12 dump", "card= dump",
                         "card=x dump", "dump card=1", "frobnicate", "status now", "read 0x",
                         "card=0 list", "list 1",      "pci=00:08 dump", "pci=00:20.0 dump", "pci=100:08.0 dump",
                         "pci=00:08.8 dump", "pci=0:8.00 dump", "pci= dump", "pci=00:08.0 card=0 dump",
                         "save",        "save A.EEP B.EEP", "compare", "program", "program A.EEP forc",
                         "program A.EEP force now", "card=0 pci=00:08.0 dump"};
    for (const char *request : bad) {
        SCOPED_TRACE(request);
        ScriptedMachine m;
        host::set_program_arguments(request);
        EXPECT_EQ(ee7e5c_main(), 2);
        EXPECT_EQ(m.console.rfind("usage: EE7E5C", 0), 0u) << m.console;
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
    for (const char *name : {"A.EEP", "DIR/A.EEP"}) std::ofstream(dir / name, std::ios::binary) << kReference;
    host::set_file_directory(dir);
    for (const char *request : good) {
        SCOPED_TRACE(request);
        ScriptedMachine m;  // no PCI BIOS answers: no card
        host::set_program_arguments(request);
        EXPECT_EQ(ee7e5c_main(), 1);
        // After what program prints of the image: the search, and no card.
        const std::string no_card = "!!!!! No PCI BIOS: no card can be found.\n"
                                    "No PCI-7E5C card found (EE7E5C list shows every board, pci=BUS:DEV.FN "
                                    "reaches one).\n";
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
// PCI BIOS nothing but the presence check is made.
TEST(EepromUtility, ABoardByLocationSkipsDiscovery)
{
    for (const char *request : {"pci=00:08.0 dump", "PCI=ff:1f.7 status", "pci=0:9.0 read 1"}) {
        SCOPED_TRACE(request);
        ScriptedMachine m;
        host::set_program_arguments(request);
        EXPECT_EQ(ee7e5c_main(), 1);
        EXPECT_EQ(m.console, "No PCI BIOS.\n");
        ASSERT_EQ(m.soft_ints.size(), 1u);
        EXPECT_EQ(m.soft_ints[0].in.ax, 0xB101);
        EXPECT_TRUE(m.log.empty()) << describe(m.log);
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
