// The EEPROM image file of the PCI-7E5C card: the 64 words of the bridge's
// serial EEPROM as text, in exactly the lines that EE7E5C dump prints, so
// that a dump captured from the screen or redirected to a file is an image:
//
//   EEPROM of PCI-7E5C card[0], bridge registers at E000:
//   00: 9050 10B5 0680 0001 7E5C 9999 0001 0000
//   08: 0FFF FF01 0000 0000 0000 0000 0000 0000
//   ...
//   38: FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF
//
// A row is a line whose first characters are two hex digits and a colon:
// the number of its first word (00, 08, ... 38), then exactly eight words
// of exactly four hex digits (either case), separated by blanks or tabs.
// Every other line is text and is passed over (a header, the command line
// of a screen capture, a blank line).  Every row must be there exactly once.
// Lines end in LF or CR LF; a Ctrl-Z ends the file, as DOS editors leave
// it.  Refused: a line longer than EE_LINE_MAX characters, a character that
// is not text (a control character other than tab and CR, or one above
// 7Eh), a file longer than EE_FILE_MAX bytes, a row number that is not one
// of the eight, a row given twice, a word that is not four hex digits, a
// row with fewer or more than eight words, a missing row.
//
// Plain C++17 for the DOS program and the host alike; the parser takes the
// text in pieces of any size, so a file is read a buffer at a time.
#ifndef EEPROM_EE_IMAGE_H
#define EEPROM_EE_IMAGE_H

#include "../platform/types.h"

constexpr U16 EE_WORDS = 64;
constexpr U16 EE_WORDS_PER_ROW = 8;
constexpr U16 EE_ROWS = EE_WORDS / EE_WORDS_PER_ROW;
constexpr U16 EE_LINE_MAX = 128;
constexpr U16 EE_FILE_MAX = 4096;

enum EE_Error : U16 {
    EE_OK = 0,
    EE_LINE_TOO_LONG,
    EE_NOT_TEXT,
    EE_FILE_TOO_LONG,
    EE_BAD_ROW,        // a row number other than 00, 08, ... 38
    EE_ROW_TWICE,
    EE_BAD_WORD,       // not four hex digits
    EE_TOO_FEW_WORDS,
    EE_TOO_MANY_WORDS,
    EE_MISSING_ROW,
};

struct EE_Image {
    U16 word[EE_WORDS];
};

struct EE_Parser {
    EE_Image image;
    U16 rows_seen;       // bit r: row r (words 8r to 8r+7) given
    U16 line;            // number of the line being read, from 1
    U16 length;          // characters of it so far
    char text[EE_LINE_MAX + 1];
    U16 bytes;           // of the file so far
    bool ended;          // Ctrl-Z seen
    EE_Error error;      // the first error; the rest of the text is not looked at
    U16 error_line;      // where it was (0: the file as a whole)
    U16 error_row;       // the row it concerns (EE_MISSING_ROW: the first missing)
};

void ee_parse_begin(EE_Parser *p);
// Takes the next count characters of the text.  Returns the error so far.
EE_Error ee_parse_feed(EE_Parser *p, const char *text, U16 count);
// The end of the text: the last line, and the check that every row was
// given.  On EE_OK *image holds the 64 words.
EE_Error ee_parse_end(EE_Parser *p, EE_Image *image);

// The error in words, without its line: "a word is not four hex digits".
const char *ee_error_text(EE_Error e);

// --- the board's serial, in the words the bridge does not load -------------
//
// The PLX 9050 loads words 00h to 31h of the 93C46 at power-up and never
// reads words 32h to 3Fh: those are the board's own, and hold its serial
// number (FFFFh in the reference image, as a new chip comes):
//   32h       the tag 53h ('S') in the high byte, the serial's length (1 to
//             24) in the low byte
//   33h-3Eh   its characters, two a word, the first in the high byte (a dump
//             reads as the text), 00h after the last
//   3Fh       the check word: the CRC-16 of words 32h to 3Eh, each high
//             byte first (polynomial 1021h, from FFFFh, bits not reflected,
//             no final XOR: CRC-16/CCITT-FALSE, Python's
//             binascii.crc_hqx(data, 0xFFFF)), so that a word that lost or
//             gained bits, or two words swapped, are found
// Word 32h reading FFFFh is no serial: a blank area (a new board; a serial
// write that stopped before its last word, 32h, on a board that had none).
// Anything else that does not keep to the layout and its check word reads
// as damaged words; serial writes them anew.
constexpr U16 SERIAL_FIRST = 0x32;   // the first word the bridge does not load
constexpr U16 SERIAL_CHECK = 0x3F;   // the check word, last
constexpr U16 SERIAL_WORDS = EE_WORDS - SERIAL_FIRST;
constexpr U16 SERIAL_MAX = 24;       // characters: words 33h-3Eh
constexpr U16 SERIAL_TAG = 0x5300;
constexpr U16 SERIAL_TAG_MASK = 0xFF00;
constexpr U16 BLANK_WORD = 0xFFFF;
constexpr U8 FIRST_PRINTABLE = 0x20;
constexpr U8 LAST_PRINTABLE = 0x7E;

enum SerialState { SERIAL_NONE, SERIAL_GOOD, SERIAL_DAMAGED };

// The words 32h-3Fh, read or to be written, and what they hold.
struct SerialArea {
    U16 word[SERIAL_WORDS];
    char text[SERIAL_MAX + 1];
};

// The check word of words 32h-3Eh (a->word[0] to [12]).
U16 serial_check(const U16 *words);
bool printable(U8 c);
// What the words hold (a SerialState), the text in a->text (empty unless
// good).
U16 decode_serial(SerialArea *a);
// length characters of text (1 to SERIAL_MAX, printable) into the words.
void encode_serial(const char *text, U16 length, SerialArea *a);

#endif
