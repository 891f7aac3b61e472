// The Linux programs' guest build (build/guest/bin/test7e5c, ee7e5c: plain,
// static) in a real Linux kernel: linuxrun boots Debian's kernel in QEMU's
// q35 PC with an Intel IOMMU and the bench's cards on its bus, bound to
// vfio-pci, and runs the program there, which reaches the cards through
// sysfs and VFIO as on a station.  Every row runs under TCG (this host's
// KVM cannot run the kernel), where the card's interrupt reaches the guest
// through linuxrun's qtest client.  A row that counts interrupts judges the
// count against what the card served (scenarios/guest_run.h): under TCG on
// a busy host a period can merge into a request still pending, so the
// verdict is the window's for the count served, not a fixed one.  A row
// skips itself where QEMU or the guest is missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ostream>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "scenarios/in_order.h"
#include "scenarios/reference_dump.h"
#include "scenarios/report_lines.h"
#include "scenarios/guest_run.h"

namespace {

std::size_t occurrences(const std::string &text, const std::string &word)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

// The guest's shell running the utility from its working directory (a
// --file loses its mode on the way).
std::vector<std::string> utility_in_shell(const std::string &commands)
{
    return {"/bin/sh", "-c", "chmod +x ee7e5c && " + commands};
}

struct GuestRow {
    const char *name;
    std::vector<std::string> options;  // linuxrun's
    std::vector<std::string> program;
    int status;                    // with the interrupt count, if any, in its window
    std::vector<std::string> out;  // in the program's output, in this order
    std::vector<std::string> err;  // in stderr (the machine's notes), in this order
    // The production test's interrupt count: it must be what the card
    // served, and the verdict the window's for it.
    bool counts_interrupts = false;
    // The card requests INT1 (a card fault may stop it): its interrupt must
    // then reach the program, however loaded the host.
    bool card_interrupts = true;
};

void PrintTo(const GuestRow &r, std::ostream *os) { *os << r.name; }

const GuestRow kRows[] = {
    {"NoCard",
     {"--card", "none"},
     {GUEST_TEST7E5C},
     2,
     {report::board_count(0), report::no_card,
      report::verdict_error},
     {}},
    {"GoodCard",
     {},
     {GUEST_TEST7E5C},
     0,
     {report::board_count(1), report::base_address_of(0), report::irq_channel_of(0),
      report::reset_ok, report::dio_ok,
      report::counter_value_ok(1, -1000), report::counter_ok,
      report::interrupt_title + "\n"},
     {},
     true},
    {"FixtureFault",
     {"--fault", "di-stuck-high"},
     {GUEST_TEST7E5C},
     1,
     {report::reset_ok, report::dio_mismatch(0x0001, 0x00FF),
      report::verdict_error},
     {}},
    {"TwoCards",
     {"--card", "", "--card", ""},
     {GUEST_TEST7E5C},
     0,
     {report::board_count(2), report::base_address_of(0), report::base_address_of(1),
      report::reset_ok, report::counter_ok},
     {},
     true},
    // A card whose INT1 never requests: nothing reaches the line, the count
    // is 0 and the test fails; one whose cleared request comes back a tick
    // later storms far past the window, and the test fails.
    {"NoInterrupt",
     {"--fault", "no-interrupt"},
     {GUEST_TEST7E5C},
     1,
     {report::counter_ok, report::int1_error(0),
      report::interrupt_error, report::verdict_error},
     {},
     true,
     false},
    {"IntStorm",
     {"--fault", "int-storm"},
     {GUEST_TEST7E5C},
     1,
     {report::counter_ok, report::int1_error_of(),
      report::interrupt_error, report::verdict_error},
     {},
     true},
    // SeaBIOS packs the ASIC blocks (C000h, C100h), then the bridge
    // blocks (C200h, C280h): the kernel re-places a 10B5:9050's block
    // with bit 7 set, not one on the maker's ids, so the maker's card keeps
    // C280h, and the driver refuses it with its own reason (its block's
    // place after the ASIC block is the first card's), touching nothing.
    {"MakersCardWithBit7IsRefused",
     {"--card", "", "--card", "ids=maker"},
     {GUEST_TEST7E5C},
     0,
     {report::board_count(1),
      report::not_used_move("02:09.0", "C200", "02:08.0"),
      report::counter_ok},
     {},
     true},
    {"UtilityList",
     {},
     {GUEST_EE7E5C, "list"},
     0,
     {"02:08.0  10B5:9050  subsystem 9999:7E5C  bridge registers at C100  PCI-7E5C card[0]\n", "1 board(s).\n"},
     {}},
    {"UtilityDump",
     {},
     {GUEST_EE7E5C, "dump"},
     0,
     {"EEPROM of PCI-7E5C card[0], bridge registers at C100:\n", reference::kRows},
     {}},
    // A dump redirected to a full disk is lost: nothing done, no success.
    {"UtilityDumpToAFullDisk",
     {"--file", GUEST_EE7E5C},
     utility_in_shell("./ee7e5c dump > /dev/full"),
     2,
     {},
     {}},
    // The location as the kernel names it, with its domain.
    {"UtilityTakesTheKernelsName",
     {},
     {GUEST_EE7E5C, "pci=0000:02:08.0", "read", "5"},
     0,
     {"word 05h = 9999h\n"},
     {}},
    {"UtilityNoDeviceThereIsNothingDone",
     {},
     {GUEST_EE7E5C, "pci=02:1f.0", "dump"},
     2,
     {"No device at 02:1F.0.\n"},
     {}},
    {"UtilitySave",
     {"--file", GUEST_EE7E5C},
     utility_in_shell("./ee7e5c save CARD.EEP && cat CARD.EEP"),
     0,
     {"Saved the 64 words of the EEPROM of PCI-7E5C card[0] to CARD.EEP.\n", reference::rows_crlf()},
     {}},
    // Only the utility's own read-back says the words are in: the card
    // server keeps them (and the chip's state) across the bus reset that
    // VFIO's open and close make, as a real board's EEPROM does, but each
    // boot of linuxrun powers a fresh card up; so the compare below is on
    // a card shipped with the reference image.
    {"UtilityProgramsABlankBoard",
     {"--bind", "plx", "--card", "eeprom=blank", "--file", EE_REFERENCE_FILE},
     {GUEST_EE7E5C, "pci=02:08.0", "program", "PCI7E5C.EEP"},
     0,
     {"PCI7E5C.EEP gives the board:\n",
      "Programmed words 00h-31h of PCI7E5C.EEP into the EEPROM of the board at 02:08.0, each read back.\n" +
           report::ee_serial_kept + report::ee_blank},
     {}},
    {"UtilityCompare",
     {"--file", EE_REFERENCE_FILE},
     {GUEST_EE7E5C, "compare", "PCI7E5C.EEP"},
     0,
     {report::ee_serial_not_compared + report::ee_blank +
"The EEPROM of PCI-7E5C card[0] equals PCI7E5C.EEP (words 00h-31h).\n"},
     {}},
    // A GS1 barcode's group separator on the terminal: it passes the
    // terminal and the utility refuses it with the reason.
    {"UtilitySerialTypedGroupSeparatorRefused",
     {"--type", "SN\x1d" "01"},
     {GUEST_EE7E5C, "serial"},
     2,
     {report::ee_serial_prompt + "SN01\n" +
      report::ee_serial_group_separator(3)},
     {}},
};

class LinuxGuest : public ::testing::TestWithParam<GuestRow> {};

TEST_P(LinuxGuest, TheProgramRunsOnTheKernelsCardsAsOnAPc)
{
    if (std::string why = guest_missing(); !why.empty()) GTEST_SKIP() << why;
    const GuestRow &row = GetParam();
    const Result r = linuxrun_long(row.options, row.program);
    SCOPED_TRACE("stdout:\n" + r.out + "\nstderr:\n" + r.err);
    EXPECT_TRUE(in_order(r.out, row.out));
    EXPECT_TRUE(in_order(r.err, row.err));
    // Every access the programs made was a card's or the machine's own,
    // and reached no address outside a card's blocks.
    EXPECT_EQ(r.err.find("is not this machine's"), std::string::npos);
    EXPECT_EQ(occurrences(r.err, " outside 0 "), occurrences(r.err, " outside "));
    // Card 0 at 02:08.0: the I/O APIC's input 20 (the kernel's "irq" in
    // sysfs is the BIOS's legacy line, not this input).
    EXPECT_NE(r.err.find(row.options == std::vector<std::string>{"--card", "none"}
                             ? "linuxrun: interrupt none (no card)\n"
                             : "linuxrun: interrupt qtest (set_irq_in): card 0 at /machine/q35/ioapic input 20"),
              std::string::npos);
    if (!row.counts_interrupts) {
        EXPECT_EQ(r.exit_status, row.status);
        return;
    }
    const InterruptCount count = interrupt_count(r);
    EXPECT_TRUE(count.matches_the_card()) << "the count " << count.counted << " against the card's served "
                                          << count.served << " (" << count.at_enable << " at the enable) of "
                                          << count.requests << " requests";
    if (row.card_interrupts) {
        EXPECT_GT(count.served, 0) << "the card's interrupt never reached the program";
    }
    const int n = static_cast<int>(count.handled());
    if (count.in_window()) {
        EXPECT_EQ(r.exit_status, row.status);
        EXPECT_TRUE(in_order(r.out, {report::int1_ok(n),
                                     report::interrupt_ok}));
    } else {
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_TRUE(in_order(r.out, {report::int1_error(n),
                                     report::interrupt_error,
                                     report::verdict_error}));
    }
}

INSTANTIATE_TEST_SUITE_P(Linuxrun, LinuxGuest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<GuestRow> &info) { return std::string(info.param.name); });

// serial without its value reads the line --type writes to the program's
// terminal: the serial is written (a second run of the utility lists it
// from the card), and the output shows the line once, the utility's echo,
// as on DOS; the terminal is put back as the utility found it.
TEST(LinuxGuestTyped, TheSerialTypedAtTheTerminalIsWrittenAndShownOnce)
{
    if (std::string why = guest_missing(); !why.empty()) GTEST_SKIP() << why;
    const std::string serial = "SN-2027/0001:ab";
    const Result r = linuxrun_long({"--file", GUEST_EE7E5C, "--type", serial},
                                   utility_in_shell("./ee7e5c serial && ./ee7e5c list"));
    SCOPED_TRACE("stdout:\n" + r.out + "\nstderr:\n" + r.err);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(in_order(r.out, {"Scan the board's barcode or type its serial, then Enter: " + serial + "\n"
                                 "Wrote the serial to words 32h-3Fh of the EEPROM of PCI-7E5C card[0], each read "
                                 "back.\nWords 32h-3Fh: serial " + serial + "\n",
                                 "  serial " + serial + "\n"}));
    // The echo, the read-back and the list: never the terminal's echo too.
    EXPECT_EQ(occurrences(r.out, serial), 3u);
    EXPECT_NE(r.err.find("linuxrun: terminal-restored yes\n"), std::string::npos);
}

// The report of test7e5c on linuxrun and of TEST7E5C.COM on pcrun, both
// under TCG with the same card: line for line the same, but for the values
// of the card's base address and line (the two PCs' firmware place the
// card differently).  The card never interrupts (no-interrupt), so that
// the whole report, the interrupt test's failure and the closing pattern
// included, is the same on any host: a good card's count can fall outside
// the window on one of them when a loaded host merges periods, and the
// rows above judge that count.
// A line with the value after prefix (up to the end, or to the next
// character that is no digit, hex digit or '-') put as "*".
std::string masked(const std::string &l, const std::string &prefix, bool to_end)
{
    const std::size_t at = l.find(prefix);
    if (at == std::string::npos) return l;
    const std::size_t from = at + prefix.size();
    std::size_t end = from;
    if (to_end)
        end = l.size();
    else
        while (end < l.size() && (std::isxdigit(static_cast<unsigned char>(l[end])) || l[end] == '-')) ++end;
    return l.substr(0, from) + "*" + l.substr(end);
}

std::vector<std::string> report_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l.rfind(report::base_address_prefix, 0) == 0 || l.rfind(report::irq_channel_prefix, 0) == 0)
            l = masked(l, "]: ", true);
        lines.push_back(masked(l, "Count=", false));
    }
    return lines;
}

TEST(LinuxGuestAgainstPcrun, TheLinuxProgramsReportIsTheDosProgramsOnAPcBios)
{
    if (std::string why = guest_missing(); !why.empty()) GTEST_SKIP() << why;
    const Result linux_run = linuxrun_long({"--fault", "no-interrupt"}, {GUEST_TEST7E5C});
    const Result pc_run = run({PCRUN, "--accel", "tcg", "--time-limit", "90", "--fault", "no-interrupt", TEST7E5C_COM});
    SCOPED_TRACE("linuxrun:\n" + linux_run.out + linux_run.err + "\npcrun:\n" + pc_run.out + pc_run.err);
    EXPECT_EQ(linux_run.exit_status, pc_run.exit_status);
    EXPECT_FALSE(linux_run.out.empty());
    EXPECT_NE(linux_run.out.find(report::int1_error(0)), std::string::npos);
    EXPECT_EQ(report_lines(linux_run.out), report_lines(pc_run.out));
}

}  // namespace
