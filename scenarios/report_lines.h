// The lines of TEST7E5C's report, of the driver's refusals (which EE7E5C
// prints too) and EE7E5C's own that the rows expect, each typed once here
// as the program prints it.  A line the program changes changes here, and
// every row that expects it follows.  A line with a value is a function of
// that value; a row that matches only the start of a line takes the "_of"
// form.
#ifndef SCENARIOS_REPORT_LINES_H
#define SCENARIOS_REPORT_LINES_H

#include <cstdio>
#include <string>

namespace report {

inline const std::string rule = "==================================================\n";

// A line's text without its newline, for output whose lines end in CR LF (a
// DOS program's on the emulator, a terminal's) or a match that ends there.
inline std::string text(const std::string &line) { return line.substr(0, line.find('\n')); }

// --- the card list ------------------------------------------------------------------
inline std::string board_count_of() { return "Total 7E5C board number="; }
inline std::string board_count(int n) { return board_count_of() + std::to_string(n) + "\n"; }

inline const std::string base_address_prefix = "Base address of PCI-7E5C card[";
inline std::string base_address_of(int card) { return base_address_prefix + std::to_string(card) + "]: "; }
// `base` as printed: four digits, a low one led by blanks (" 300").
inline std::string base_address(int card, const std::string &base) { return base_address_of(card) + base + "\n"; }

inline const std::string irq_channel_prefix = "IRQ Channel  of PCI-7E5C card[";
inline std::string irq_channel_of(int card) { return irq_channel_prefix + std::to_string(card) + "]: "; }
inline std::string irq_channel(int card, int irq) { return irq_channel_of(card) + std::to_string(irq) + "\n"; }

// --- the four tests: headlines (without the blank line before them and the
// newline after) and the names their result lines give -------------------------------
inline const std::string reset_title = ">>> Reset Test for PCI_7E5C:";
inline const std::string dio_title = ">>> DIO Test for PCI_7E5C: ";
inline const std::string counter_title = ">>> Counter Test for PCI_7E5C:";
inline const std::string interrupt_title = ">>> ASIC Function Test for PCI_7E5C:";

inline const std::string reset_test = "Reset Test";
inline const std::string dio_test = "DIO read back test";
inline const std::string counter_test = "Counter Test";
inline const std::string interrupt_test = "ASIC Function Test";

// What both of a test's result lines hold, and each of them.
inline std::string result_of(const std::string &test) { return "Test Result: " + test; }
inline std::string result_ok(const std::string &test) { return "----- " + result_of(test) + " OK!!\n"; }
inline std::string result_error(const std::string &test) { return "!!!!! " + result_of(test) + " Error!!\n"; }

inline const std::string reset_ok = result_ok(reset_test);
inline const std::string reset_error = result_error(reset_test);
inline const std::string dio_ok = result_ok(dio_test);
inline const std::string dio_error = result_error(dio_test);
inline const std::string counter_ok = result_ok(counter_test);
inline const std::string counter_error = result_error(counter_test);
inline const std::string interrupt_ok = result_ok(interrupt_test);
inline const std::string interrupt_error = result_error(interrupt_test);

// --- the checks inside the tests -------------------------------------------------------
// The reset test's warning: outputs not at the reset pattern.
inline const std::string io_warning = "        => IO Error\n";

inline std::string dio_mismatch(int out, int in)
{
    char text[64];
    std::snprintf(text, sizeof text, "DIO error: D.Out=0x%04X,D.In=0x%04X\n", out, in);
    return text;
}

// Counter n (1 to 3) and the value it counted.
inline std::string counter_value_ok(int n, int value)
{
    const std::string k = std::to_string(n);
    return "----- Counter " + k + " OK!!  (CNT" + k + "=" + std::to_string(value) + ")\n";
}
inline std::string counter_value_error(int n, int value)
{
    const std::string k = std::to_string(n);
    return "!!!!! Counter " + k + " Test Error, CNT" + k + "=" + std::to_string(value) + ".\n";
}

inline const std::string latch_initial_ok = "----- Index Latch Register initial OK!!  \n";
inline const std::string latch_initial_error = " !!!!! Index Latch Register Initial Error\n";
inline const std::string latch_read_ok = "----- Index Latch Register 1~3 Read OK!!  \n";
inline std::string latch_read_error(int v1, int v2, int v3)
{
    return " !!!!! Index Latch Register 1~3 Error,v1~3=" + std::to_string(v1) + "," + std::to_string(v2) + "," +
           std::to_string(v3) + "\n";
}

// The interrupt test's count line.
inline const std::string int1_test = "H/W INT1 Count Test";
inline std::string int1_ok_of() { return "----- " + int1_test + " OK!! (Count="; }
inline std::string int1_ok(int count) { return int1_ok_of() + std::to_string(count) + ")\n"; }
inline std::string int1_error_of() { return "!!!!! " + int1_test + " Error, Count="; }
inline std::string int1_error(int count) { return int1_error_of() + std::to_string(count) + ".\n"; }

// A line the interrupt test refuses.
inline std::string refused_line(int irq)
{
    return "!!!!! IRQ " + std::to_string(irq) + " is the PC's own line: the interrupt test cannot use it.\n";
}

// --- what discovery refused (the driver's lines) -----------------------------------------
inline const std::string no_pci_bios = "!!!!! No PCI BIOS: no card can be found.\n";
inline const std::string more_than_twelve = "!!!!! More than 12 PCI-7E5C cards: the rest are not listed.\n";

// A card as bus:device.function ("00:08.0"), a port block as four digits.
inline std::string not_used_of(const std::string &card) { return "!!!!! PCI-7E5C at " + card + " not used: "; }
inline std::string not_used_move(const std::string &card, const std::string &target, const std::string &holder)
{
    return not_used_of(card) + "its bridge block cannot move to " + target + ", which " + holder + " decodes.\n";
}
inline std::string not_used_low(const std::string &card, const std::string &base)
{
    return not_used_of(card) + "its block at " + base + " lies among the PC's own ports.\n";
}
inline std::string not_used_past_ffff(const std::string &card, const std::string &asic)
{
    return not_used_of(card) + "its bridge block cannot move past FFFF (ASIC block at " + asic + ").\n";
}
inline std::string not_used_outside_window(const std::string &card, const std::string &target, const std::string &bridge)
{
    return not_used_of(card) + "its bridge block cannot move to " + target + ", outside the window of bridge " + bridge +
           ".\n";
}
inline std::string not_used_unchecked(const std::string &card, const std::string &target, const std::string &device)
{
    return not_used_of(card) + "its bridge block cannot move to " + target + ": " + device + " cannot be checked.\n";
}
inline std::string not_used_not_moved(const std::string &card, const std::string &target)
{
    return not_used_of(card) + "the PCI BIOS did not move its bridge block to " + target + ".\n";
}
inline std::string config_read_failed(const std::string &device)
{
    return "!!!!! A configuration read of " + device + " failed: that device is not used.\n";
}
inline std::string scan_read_failed(const std::string &device, const std::string &card)
{
    return "!!!!! A configuration read of " + device + " failed: the card at " + card + " is not used.\n";
}

// --- the end of the report --------------------------------------------------------------
inline const std::string no_card = "!!!!! No PCI-7E5C card found: the tests cannot run.\n";
inline const std::string verdict_ok = "==========> TEST OK <=============\n";
inline const std::string verdict_error = "==========> TEST ERROR <==========\n";
// The start both verdicts share.
inline const std::string verdict_of = "==========> TEST";

// --- EE7E5C ----------------------------------------------------------------------------
inline std::string hex(const char *format, int value)
{
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// A word (00h-3Fh) written and read back, or not.
inline std::string ee_written(int word, int value)
{
    return "word " + hex("%02X", word) + "h = " + hex("%04X", value) + "h, written and read back\n";
}
inline std::string ee_write_failed(int word, int value, int read_back)
{
    return "word " + hex("%02X", word) + "h: WRITE FAILED, " + hex("%04X", value) + "h written but " +
           hex("%04X", read_back) + "h read back\n";
}
inline std::string ee_never_ready(int word, int read_back)
{
    return "word " + hex("%02X", word) + "h: WRITE FAILED, the EEPROM never became ready after the write (" +
           hex("%04X", read_back) + "h read back)\n";
}

inline const std::string ee_status_valid = "EEPROM status: valid\n";
inline const std::string ee_status_not_valid = "EEPROM status: NOT VALID (missing or blank EEPROM)\n";
// The serial words' line: as dump, status and serial print it, as compare
// and program do, and the serial it gives.
inline const std::string ee_serial_words = "Words 32h-3Fh: ";
inline const std::string ee_serial_not_compared = "Words 32h-3Fh, not compared: ";
inline const std::string ee_serial_kept = "Words 32h-3Fh, kept: ";
inline std::string ee_serial(const std::string &serial) { return "serial " + serial + "\n"; }
inline const std::string ee_blank = "no serial (words 32h-3Fh blank)\n";
inline const std::string ee_damaged = "DAMAGED, no serial with its check word (EE7E5C serial writes one)\n";
inline const std::string ee_no_serial = ee_serial_words + ee_blank;

// Without a PCI BIOS, a board named by its location.
inline const std::string ee_no_pci_bios = "No PCI BIOS.\n";
inline const std::string ee_no_card =
    "No PCI-7E5C card found (EE7E5C list shows every board, pci=BUS:DEV.FN reaches one).\n";
inline std::string ee_no_such_card(int card, int found)
{
    return "No card " + std::to_string(card) + ": " + std::to_string(found) +
           " PCI-7E5C card(s) found, numbered from 0.\n";
}

// The serial's prompt, which the typed serial's echo ends.
inline const std::string ee_serial_prompt = "Scan the board's barcode or type its serial, then Enter: ";

// A serial refused, for the reason given.
inline std::string ee_serial_refused(const std::string &reason)
{
    return "REFUSED: " + reason + ": a serial is printable ASCII, 1 to 24 characters; nothing written.\n";
}
inline std::string ee_serial_length(int characters)
{
    return ee_serial_refused("the serial has " + std::to_string(characters) + " characters");
}
inline std::string ee_serial_group_separator(int position)
{
    return ee_serial_refused("character " + std::to_string(position) +
                             " of the serial is 1Dh, GS, a GS1 barcode's group separator");
}

}  // namespace report

#endif
