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
#ifndef EEUTIL_EE_IMAGE_H
#define EEUTIL_EE_IMAGE_H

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

#endif
