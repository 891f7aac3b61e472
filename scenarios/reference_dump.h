// The reference EEPROM image, eeprom/PCI7E5C.EEP, as EE7E5C dump prints it:
// its eight rows, typed here once for every test that expects them (the
// scenarios, pcrun's rows, the utility's unit tests).  Typed by hand, not
// read from the file nor made by the dump's own code: a test that compares
// a dump with these rows fails when the image or the dump's format changes.
#ifndef SCENARIOS_REFERENCE_DUMP_H
#define SCENARIOS_REFERENCE_DUMP_H

#include <string>

namespace reference {

// With LF line ends, as the runners pass the program's console text on.
inline const std::string kRows =
    "00: 9050 10B5 0680 0001 7E5C 9999 0001 0000\n"
    "08: 0FFF FF01 0000 0000 0000 0000 0000 0000\n"
    "10: 0000 0000 0000 0001 0000 0000 0000 0000\n"
    "18: 0000 0000 0000 0000 0040 0000 0000 0000\n"
    "20: 0000 0000 0000 0000 0000 0000 0000 0081\n"
    "28: 0000 0000 0000 0000 0000 0000 0000 0052\n"
    "30: 0078 0492 FFFF FFFF FFFF FFFF FFFF FFFF\n"
    "38: FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF\n";

// With DOS's CR LF, as the image files hold them (save, --eeprom-out).
inline std::string rows_crlf()
{
    std::string t;
    for (char c : kRows) t += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return t;
}

}  // namespace reference

#endif
