/*
 * Reads a text dump back into the 64 EEPROM words, and packs and checks the serial number stored
 * in the last of them. The parser lives wholly in the caller's EE_Parser: ee_parse_begin resets
 * it, ee_parse_feed collects characters into lines for take_line, and ee_parse_end handles an
 * unfinished last line and looks for missing rows. The first error sticks and stops all further
 * work. For the serial, encode_serial and decode_serial both rely on serial_check, so they must
 * agree on its layout.
 */
#include "EE_IMAGE.h"

namespace {

constexpr char CTRL_Z = 0x1A;

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Keeps the first error only, with the line being read at that moment; errors of the file as a
// whole set error_line back to 0 afterwards.
void fail(EE_Parser *p, EE_Error e, U16 row)
{
    if (p->error != EE_OK) return;
    p->error = e;
    p->error_line = p->line;
    p->error_row = row;
}

// One whole line, without its line end.
void take_line(EE_Parser *p)
{
    const char *s = p->text;
    const U16 n = p->length;
    // The length test comes first, so s[0] to s[2] are characters of this line. A row with a blank
    // before its number counts as text.
    if (n < 3 || hex_digit(s[0]) < 0 || hex_digit(s[1]) < 0 || s[2] != ':') return;  // text
    const U16 first = static_cast<U16>(hex_digit(s[0]) * 16 + hex_digit(s[1]));
    // 3Ah is 58, not a multiple of 8; 40h is 64, a multiple but past the last word. Both are
    // refused.
    if (first % EE_WORDS_PER_ROW != 0 || first >= EE_WORDS) {
        fail(p, EE_BAD_ROW, first);
        return;
    }
    const U16 row = static_cast<U16>(first / EE_WORDS_PER_ROW);
    if (p->rows_seen & (1u << row)) {
        fail(p, EE_ROW_TWICE, first);
        return;
    }
    // Words gather here first, so a refused row leaves the image and rows_seen unchanged.
    U16 words[EE_WORDS_PER_ROW];
    U16 count = 0;
    U16 i = 3;
    for (;;) {
        while (i < n && blank(s[i])) ++i;
        if (i == n) break;
        U16 start = i;
        while (i < n && !blank(s[i])) ++i;
        // Tested before the store below, which would otherwise run past words[7].
        if (count == EE_WORDS_PER_ROW) {
            fail(p, EE_TOO_MANY_WORDS, first);
            return;
        }
        if (i - start != 4) {
            fail(p, EE_BAD_WORD, first);
            return;
        }
        U16 v = 0;
        for (U16 k = start; k < i; ++k) {
            const int d = hex_digit(s[k]);
            if (d < 0) {
                fail(p, EE_BAD_WORD, first);
                return;
            }
            v = static_cast<U16>(v * 16 + d);
        }
        words[count++] = v;
    }
    if (count < EE_WORDS_PER_ROW) {
        fail(p, EE_TOO_FEW_WORDS, first);
        return;
    }
    for (U16 k = 0; k < EE_WORDS_PER_ROW; ++k) p->image.word[first + k] = words[k];
    p->rows_seen = static_cast<U16>(p->rows_seen | (1u << row));
}

}  // namespace

void ee_parse_begin(EE_Parser *p)
{
    for (U16 i = 0; i < EE_WORDS; ++i) p->image.word[i] = 0;
    p->rows_seen = 0;
    p->line = 1;
    p->length = 0;
    p->bytes = 0;
    p->ended = false;
    p->error = EE_OK;
    p->error_line = 0;
    p->error_row = 0;
}

EE_Error ee_parse_feed(EE_Parser *p, const char *text, U16 count)
{
    for (U16 i = 0; i < count && p->error == EE_OK && !p->ended; ++i) {
        const char c = text[i];
        // Exactly 4096 bytes pass; one more is refused, even a Ctrl-Z.
        if (p->bytes == EE_FILE_MAX) {
            fail(p, EE_FILE_TOO_LONG, 0);
            p->error_line = 0;
            break;
        }
        ++p->bytes;
        if (c == CTRL_Z) {
            p->ended = true;
        } else if (c == '\n') {
            // Only the CR right before the LF is dropped; one left inside a row makes a bad word.
            if (p->length > 0 && p->text[p->length - 1] == '\r') --p->length;
            take_line(p);
            ++p->line;
            // Bytes from 80h up are caught whether char is signed (negative, below a space) or
            // unsigned (above 7Eh).
            p->length = 0;
        } else if ((c < ' ' && c != '\t' && c != '\r') || static_cast<unsigned char>(c) > 0x7E) {
            fail(p, EE_NOT_TEXT, 0);
        } else if (p->length == EE_LINE_MAX + 1 || (p->length == EE_LINE_MAX && c != '\r')) {
            // The buffer's 129th place is for a CR alone, so 128 characters with CR LF still fit.
            fail(p, EE_LINE_TOO_LONG, 0);
        } else {
            p->text[p->length++] = c;
        }
    }
    return p->error;
}

EE_Error ee_parse_end(EE_Parser *p, EE_Image *image)
{
    if (p->error == EE_OK) {
        if (p->length > 0 && p->text[p->length - 1] == '\r') --p->length;
        // The last line may lack its LF.
        if (p->length > 0) take_line(p);
        p->length = 0;
    }
    if (p->error == EE_OK) {
        for (U16 row = 0; row < EE_ROWS; ++row) {
            if (!(p->rows_seen & (1u << row))) {
                fail(p, EE_MISSING_ROW, static_cast<U16>(row * EE_WORDS_PER_ROW));
                p->error_line = 0;
                break;
            }
        }
    }
    // On an error the caller's image stays untouched.
    if (p->error == EE_OK) *image = p->image;
    return p->error;
}

const char *ee_error_text(EE_Error e)
{
    // The limits are spelled out in these texts: change them together with the EE_ constants.
    switch (e) {
    case EE_OK: return "a good image";
    case EE_LINE_TOO_LONG: return "a line longer than 128 characters";
    case EE_NOT_TEXT: return "a character that is not text";
    case EE_FILE_TOO_LONG: return "longer than 4096 bytes, not an EEPROM image";
    case EE_BAD_ROW: return "a row number other than 00, 08, 10, ... 38";
    case EE_ROW_TWICE: return "a row given twice";
    case EE_BAD_WORD: return "a word that is not four hex digits";
    case EE_TOO_FEW_WORDS: return "a row with fewer than 8 words";
    case EE_TOO_MANY_WORDS: return "a row with more than 8 words";
    case EE_MISSING_ROW: return "a missing row: an image has all 64 words, rows 00 to 38";
    }
    return "a bad image";
}

// --- the board's serial ---------------------------------------------------------

namespace {
constexpr U16 CRC_POLYNOMIAL = 0x1021;
constexpr U16 CRC_START = 0xFFFF;

// Character i of the text words (33h on).
U8 serial_char(const U16 *words, U16 i) { return static_cast<U8>(words[1 + i / 2] >> (i & 1 ? 0 : 8)); }
}  // namespace

U16 serial_check(const U16 *words)
{
    U16 crc = CRC_START;
    for (U16 i = 0; i < SERIAL_CHECK - SERIAL_FIRST; ++i)
        for (int shift = 8; shift >= 0; shift -= 8) {
            // Each byte enters at the top of the CRC. The first, 53h, turns FFFFh into ACFFh; bit
            // 15 is set, so the first step gives 49DFh.
            crc = static_cast<U16>(crc ^ (words[i] >> shift & 0xFF) << 8);
            for (int bit = 0; bit < 8; ++bit)
                crc = static_cast<U16>(crc & 0x8000 ? (crc << 1) ^ CRC_POLYNOMIAL : crc << 1);
        }
    return crc;
}

bool printable(U8 c) { return c >= FIRST_PRINTABLE && c <= LAST_PRINTABLE; }

// What the words hold, the text in a->text (empty unless good).
U16 decode_serial(SerialArea *a)
{
    a->text[0] = '\0';
    const U16 head = a->word[0];
    // Word 32h alone decides this, whatever the other words hold.
    if (head == BLANK_WORD) return SERIAL_NONE;
    const U16 length = head & 0xFF;
    if ((head & SERIAL_TAG_MASK) != SERIAL_TAG || length == 0 || length > SERIAL_MAX ||
        serial_check(a->word) != a->word[SERIAL_WORDS - 1])
        return SERIAL_DAMAGED;
    for (U16 i = 0; i < SERIAL_MAX; ++i) {
        const U8 c = serial_char(a->word, i);
        // Places past the length must be 00h, even when the check word matches.
        if (i < length ? !printable(c) : c != 0) return SERIAL_DAMAGED;
        a->text[i] = static_cast<char>(c);
    }
    return SERIAL_GOOD;  // text[length] is the first 00h
}

// The length is not checked here: the caller must keep it to 1 to 24.
void encode_serial(const char *text, U16 length, SerialArea *a)
{
    a->word[0] = static_cast<U16>(SERIAL_TAG | length);
    for (U16 i = 0; i < SERIAL_MAX; i = static_cast<U16>(i + 2)) {
        const U16 high = i < length ? static_cast<U8>(text[i]) : 0;
        const U16 low = i + 1 < length ? static_cast<U8>(text[i + 1]) : 0;
        // "SN-0001" becomes 534Eh, 2D30h, 3030h, 3100h, then zeros.
        a->word[1 + i / 2] = static_cast<U16>(high << 8 | low);
    }
    // Must come last, as it covers the words set above.
    a->word[SERIAL_WORDS - 1] = serial_check(a->word);
}

