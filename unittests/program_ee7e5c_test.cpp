// The EEPROM utility's request parsing: a bad request gets the usage text
// and touches no hardware at all, a good one goes on to look for the card.
#include <gtest/gtest.h>

#include <string>

#include "platform/host/machine.h"
#include "scripted_machine.h"

#define main ee7e5c_main
#define printf con_printf
#include "eeutil/EE7E5C.cpp"
#undef printf
#undef main

namespace unit {
namespace {

TEST(EepromUtility, ABadRequestGetsTheUsageAndNoHardwareAccess)
{
    const char *bad[] = {"",           "   ",          "dump x",    "read",          "read 64",
                         "read 0x40",  "read 40h",     "read -1",   "read 3g",       "write 5",
                         "write 5 0x10000", "write 5 65536", "write 5 1 2", "card=12 dump", "card= dump",
                         "card=x dump", "dump card=1", "frobnicate", "status now", "read 0x"};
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
                          "write 0 0",  "card=11 status", "Card=0 Dump", "status\r"};
    for (const char *request : good) {
        SCOPED_TRACE(request);
        ScriptedMachine m;  // no PCI BIOS answers: no card
        host::set_program_arguments(request);
        EXPECT_EQ(ee7e5c_main(), 1);
        EXPECT_EQ(m.console, "No PCI-7E5C card found.\n");
        ASSERT_EQ(m.soft_ints.size(), 1u);
        EXPECT_EQ(m.soft_ints[0].in.ax, 0xB101);  // the PCI BIOS presence check
        EXPECT_TRUE(m.log.empty()) << describe(m.log);
    }
    host::set_program_arguments("");
}

}  // namespace
}  // namespace unit
