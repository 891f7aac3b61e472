// EE7E5C: the serial EEPROM utility of the PCI-7E5C card, for the
// production line (program a blank board, check one at repair) and the
// bench.
//
//   EE7E5C list                          the boards on the bridge's or maker's ids,
//                                        and PLX 9050 bridges on other ids
//   EE7E5C [BOARD] dump                  all 64 words as a hex table
//   EE7E5C [BOARD] read WORD             one word
//   EE7E5C [BOARD] write WORD VALUE [force]  one word, written and read back
//   EE7E5C [BOARD] status                the bridge's EEPROM status bit
//   EE7E5C [BOARD] save FILE             the 64 words to a new image file
//   EE7E5C [BOARD] compare FILE          the words that differ from a file
//   EE7E5C [BOARD] program FILE [force]  a file's words 00h-31h, each read back
//   EE7E5C [BOARD] serial [VALUE]        the board's serial number in words
//                                        32h-3Fh, from VALUE or a line typed
//                                        at the keyboard (a barcode scanner's)
//
// BOARD is card=N, a card number as the production test lists them (0 when
// not given), or pci=BUS:DEV.FN, a board's PCI location as list shows it
// (hexadecimal, 00:09.0), which reaches a blank board too, and a PLX 9050
// bridge on other ids (a programming cut short between the two identifier
// words leaves one: see is_plx9050).  WORD is 0 to
// 63, VALUE 0 to FFFF; numbers are decimal, or hexadecimal with a 0x
// prefix or an h suffix.  FILE is a DOS name in the current directory or
// one below it (NAME.EXT, DIR\NAME.EXT); an image file is the text that
// dump prints (eeprom/EE_IMAGE.h).  The request is checked before anything
// else: a bad one gets the usage text and no hardware is touched.  Every
// word number and value printed carries its mark, 2Fh, 0052h: a request's
// numbers are decimal without one, and "word 20" was once read as 20
// decimal where 20h was meant.
//
// program refuses an image, and write a word, that would take the board
// out of the production test's reach (its ids, subsystem ids, interrupt pin,
// ASIC block or INTCSR's PCI interrupt enable; image_faults), unless force
// is given.  Words 32h-3Fh hold the board's serial number (see "the
// board's serial" below): serial writes them, program leaves them as they
// are, compare does not judge them, and write refuses them without force.
//
// Exit status: 0 done (compare: equal), 1 the board or the EEPROM failed
// the request (compare: words differ), 2 nothing done: a bad request, a
// refused write, a bad or refused image file, a file that cannot be read or
// written, no PCI BIOS, no such card, no device at the location or one left
// untouched, or a report that standard output lost (a run that would have
// been done).  An image file is read and checked, and a save's name looked
// up, before any hardware is touched.
//
// Ctrl-C (or Ctrl-Break) never ends a run in the middle of a word, nor as
// a success: the utility catches the break, and dump, save, compare and
// program look for it before each of their 64 words (after the previous
// word's write-disable, for program).  A break found there ends the run
// with a line saying how far it got (program: which words hold the image,
// which are as they were) and exit status 1.  A break that comes after the
// last word is too late to stop anything, and read, write and status, one
// word each, always finish: the run ends as it would have.
//
// What it touches: discovery's accesses for list and card=N (as the
// production test makes them); for pci= only the named device's
// configuration space and, when it carries the bridge's or the maker's
// ids or is a PLX 9050 by its configuration header, its bridge register
// block, never its ASIC block, which a blank board does not even have.
// list's look at devices on other ids is configuration reads only.
//
// The files: EE_REQUEST.h the request and the usage, EE_BOARD.h the board
// (found by location, placed, its EEPROM words, list's bus walk), this one
// the commands and main.
#include "../PCI/PCI_UTIL.h"
#include "../PCI/PLX_UTIL.h"
#include "../driver/PCI_7E5C.h"
#include "../driver/PCI_7E5C_CONFIG.h"
#include "../platform/platform.h"
#include "../eeprom/EE_IMAGE.h"
// The request, then the board: the utility's other two files, parts of
// this translation unit (see EE_REQUEST.h).
#include "EE_REQUEST.h"
#include "EE_BOARD.h"

namespace {

constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 1;         // the board or its EEPROM failed the request
constexpr int EXIT_NOTHING_DONE = 2;   // refused, or no board to do it on

// A list that a PCI BIOS answering every index cannot make endless.
constexpr U16 LIST_MAX_PER_PAIR = 256;

// The EEPROM words of the PLX 9050's load order that an image check reads:
// the configuration-space identifiers, then the local registers, each
// dword as two words, upper half first.
constexpr U16 EE_DEVICE_ID = 0;
constexpr U16 EE_VENDOR_ID = 1;
constexpr U16 EE_CLASS = 2;           // base class, subclass
constexpr U16 EE_CLASS_REVISION = 3;  // interface, revision
constexpr U16 EE_SUBSYSTEM_ID = 4;
constexpr U16 EE_SUBSYSTEM_VENDOR = 5;
constexpr U16 EE_INTERRUPT_PIN = 6;
constexpr U16 EE_LAS0_RANGE = 8;      // LAS0RR-LAS3RR, EROMRR: LCR 00h-10h
constexpr U16 EE_EROM_RANGE = 16;
constexpr U16 EE_LAS0_BASE = 18;      // LAS0BA-LAS3BA, EROMBA: LCR 14h-24h
constexpr U16 EE_EROM_BASE = 26;
constexpr U16 EE_INTCSR_LOW = 47;     // INTCSR (LCR 4Ch), its low half
constexpr U16 LOCAL_SPACES = 4;
constexpr U32 LAS_IO = 0x00000001;         // range bit 0: I/O space
constexpr U32 LAS_IO_RANGE = 0x0FFFFFFC;   // range bits of an I/O space
constexpr U32 LAS_MEM_RANGE = 0x0FFFFFF0;  // of a memory space
constexpr U32 LAS_ENABLE = 0x00000001;     // base bit 0: the space is decoded
constexpr U32 EROM_RANGE = 0x0FFFF800;
constexpr U32 ASIC_PORTS = 0x100;          // the ASIC's register block
constexpr U16 PIN_INTA = 1;                // interrupt pin register: INTA#
constexpr U16 INTCSR_PCI_ENABLE = 0x0040;  // INTCSR bit 6: the bridge drives INTA#

// The checks of image_faults, one bit each.
constexpr U16 FAULT_IDS = 0x01;
constexpr U16 FAULT_SUBSYSTEM = 0x02;
constexpr U16 FAULT_PIN = 0x04;
constexpr U16 FAULT_ASIC = 0x08;
constexpr U16 FAULT_INTCSR = 0x10;
constexpr U16 ALL_FAULTS = 0x1F;
// The words they read, one bit each (and the INTCSR word, EE_INTCSR_LOW).
constexpr U32 CHECKED_WORDS = 1ul << EE_DEVICE_ID | 1ul << EE_VENDOR_ID | 1ul << EE_SUBSYSTEM_ID |
                              1ul << EE_SUBSYSTEM_VENDOR | 1ul << EE_INTERRUPT_PIN | 3ul << EE_LAS0_RANGE |
                              3ul << EE_LAS0_BASE;

PCI_INFO info;
EE_Parser parser;

// --- text ------------------------------------------------------------------------

const char HEX[] = "0123456789ABCDEF";

char *put_hex(char *p, U16 v, U16 digits_wanted)
{
    for (int shift = 4 * (digits_wanted - 1); shift >= 0; shift -= 4) *p++ = HEX[(v >> shift) & 0xF];
    return p;
}

// Row r of an image in the dump's format, "08: 0FFF FF01 ...", CR LF
// ended; returns its length.
U16 format_row(const U16 *words, U16 first, char *text)
{
    char *p = put_hex(text, first, 2);
    *p++ = ':';
    for (U16 w = first; w < first + EE_WORDS_PER_ROW; ++w) {
        *p++ = ' ';
        p = put_hex(p, words[w], 4);
    }
    *p++ = '\r';
    *p++ = '\n';
    return static_cast<U16>(p - text);
}

// The header line of a dump, with CR LF; returns its length.
U16 format_header(const Board &b, char *text)
{
    const char *const parts[] = {"EEPROM of PCI-7E5C card[", "EEPROM of the board at ", "], bridge registers at ",
                                 ", bridge registers at "};
    char *p = text;
    for (const char *s = parts[b.is_card ? 0 : 1]; *s != '\0'; ++s) *p++ = *s;
    if (b.is_card) {
        if (b.card >= 10) *p++ = static_cast<char>('0' + b.card / 10);
        *p++ = static_cast<char>('0' + b.card % 10);
    } else {
        p = put_hex(p, b.bus, 2);
        *p++ = ':';
        p = put_hex(p, static_cast<U16>(b.devfn >> 3), 2);
        *p++ = '.';
        *p++ = static_cast<char>('0' + (b.devfn & 7));
    }
    for (const char *s = parts[b.is_card ? 2 : 3]; *s != '\0'; ++s) *p++ = *s;
    p = put_hex(p, b.lcr, 4);
    *p++ = ':';
    *p++ = '\r';
    *p++ = '\n';
    return static_cast<U16>(p - text);
}

// Console output of a formatted line (printf's "\n" is the console's line
// end on each target).
void print_line(char *text, U16 length)
{
    text[length - 2] = '\0';  // drop the CR LF
    printf("%s\n", text);
}

// --- the break ---------------------------------------------------------------------

// Between two words of a run over the 64 (done of them so far): true when
// a Ctrl-C was pressed, with the start of the line that says so printed
// ("Stopped by Ctrl-C after word 16"); word is the last word done, or,
// before the first, the word that would have come first.  The caller ends
// the line with what that leaves.
bool stopped_by_break(U16 done, U16 word)
{
    if (break_caught() == 0) return false;
    printf("Stopped by Ctrl-C %s word %02Xh", done == 0 ? "before" : "after", word);
    return true;
}

// The same for a run in word order, before word `next`.
bool stopped_by_break(U16 next) { return stopped_by_break(next, next == 0 ? 0 : static_cast<U16>(next - 1)); }

// --- the commands -----------------------------------------------------------------

// All 64 words; false when a break stopped it (the line begun).
bool read_all(const Board &b, U16 *words)
{
    for (U16 w = 0; w < EE_WORDS; ++w) {
        if (stopped_by_break(w)) return false;
        words[w] = read_word(b, w);
    }
    return true;
}

// --- the board's serial ------------------------------------------------------------
//
// Words 32h to 3Fh hold the board's serial number (its layout and check
// word: EE_IMAGE.h).
constexpr U8 GROUP_SEPARATOR = 0x1D;  // GS: a GS1 barcode's field separator
constexpr I16 KEY_ENTER = '\r';
constexpr I16 KEY_BACKSPACE = 0x08;

U16 read_serial(const Board &b, SerialArea *a)
{
    for (U16 i = 0; i < SERIAL_WORDS; ++i) a->word[i] = read_word(b, static_cast<U16>(SERIAL_FIRST + i));
    return decode_serial(a);
}

// "serial SN-0001", "no serial (words 32h-3Fh blank)" or the damage.
void print_serial(SerialArea *a)
{
    const U16 state = decode_serial(a);
    if (state == SERIAL_GOOD)
        printf("serial %s", a->text);
    else if (state == SERIAL_NONE)
        printf("no serial (words 32h-3Fh blank)");
    else
        printf("DAMAGED, no serial with its check word (EE7E5C serial writes one)");
}

// A line beginning with what, then the board's serial.
void print_serial_line(const char *what, SerialArea *a)
{
    printf("%s", what);
    print_serial(a);
    printf("\n");
}

// A serial as it comes, from the command line or key by key: the first 24
// characters kept, every one counted, the first that is not printable
// ASCII noted.
struct SerialInput {
    char text[SERIAL_MAX];
    U16 length;
    U16 bad_at;  // 1 up; 0: none
    U8 bad;
};

void serial_add(SerialInput *in, U8 c)
{
    if (!printable(c) && in->bad_at == 0) {
        in->bad = c;
        in->bad_at = static_cast<U16>(in->length + 1);
    }
    if (in->length < SERIAL_MAX) in->text[in->length] = static_cast<char>(c);
    if (in->length < 0xFFFF) ++in->length;
}

void serial_take_back(SerialInput *in)
{
    if (in->length == 0) return;
    if (in->bad_at == in->length) in->bad_at = 0;
    --in->length;
}

// A line from the keyboard up to Enter, as a barcode scanner in keyboard
// mode types it, echoed; Backspace takes back the last character.  A key
// without a character (a function key: 00h, then its scan code) is a
// character 00h.
void read_serial_line(SerialInput *in)
{
    printf("Scan the board's barcode or type its serial, then Enter: ");
    for (;;) {
        const I16 key = getch();
        if (key == KEY_ENTER) break;
        if (key == KEY_BACKSPACE) {
            if (in->length != 0) printf("\b \b");
            serial_take_back(in);
            continue;
        }
        if (key == 0) getch();  // the scan code
        const U8 c = static_cast<U8>(key);
        if (printable(c)) printf("%c", c);
        serial_add(in, c);
    }
    printf("\n");
}

// Whether a serial can be written; the reason printed when not.
bool serial_accepted(const SerialInput &in)
{
    if (in.bad_at != 0) {
        printf("REFUSED: character %u of the serial is %02Xh, %s", in.bad_at, in.bad,
               in.bad == GROUP_SEPARATOR ? "GS, a GS1 barcode's group separator"
               : in.bad > LAST_PRINTABLE + 1 ? "not ASCII"
                                             : "a control character");
    } else if (in.length == 0) {
        printf("REFUSED: no serial given");
    } else if (in.length > SERIAL_MAX) {
        printf("REFUSED: the serial has %u characters", in.length);
    } else if (in.text[0] == ' ' || in.text[in.length - 1] == ' ') {
        printf("REFUSED: a space begins or ends the serial");
    } else {
        return true;
    }
    printf(": a serial is printable ASCII, 1 to 24 characters; nothing written.\n");
    return false;
}

// Writes the serial into words 32h-3Fh, each read back, word 32h last: a
// board that had no serial has none until the last word, and any other
// stop leaves words whose check word fails (damaged, never a wrong
// serial).
int write_serial(const Board &b, const SerialInput &in)
{
    static SerialArea a;
    encode_serial(in.text, in.length, &a);
    for (U16 i = 0; i < SERIAL_WORDS; ++i) {
        const U16 n = static_cast<U16>((i + 1) % SERIAL_WORDS);
        const U16 w = static_cast<U16>(SERIAL_FIRST + n);
        if (stopped_by_break(i, i == 0 ? w : static_cast<U16>(SERIAL_FIRST + i))) {
            printf(": the serial is not written (run serial again).\n");
            return EXIT_FAILED;
        }
        U16 read_back = 0;
        const U16 result = write_word(b, w, a.word[n], &read_back);
        if (result == EEPROM_WRITE_GOOD) continue;
        print_write_failure(w, a.word[n], read_back, result);
        printf("The serial is not written (run serial again).\n");
        return EXIT_FAILED;
    }
    printf("Wrote the serial to words 32h-3Fh of the EEPROM of ");
    print_board(b);
    printf(", each read back.\n");
    read_serial(b, &a);
    print_serial_line("Words 32h-3Fh: ", &a);
    return EXIT_DONE;
}

int serial(const Board &b, const char *value, U16 length)
{
    static SerialInput in;
    in = SerialInput{};
    if (value != nullptr)
        for (U16 i = 0; i < length; ++i) serial_add(&in, static_cast<U8>(value[i]));
    else
        read_serial_line(&in);
    if (!serial_accepted(in)) return EXIT_NOTHING_DONE;
    return write_serial(b, in);
}

int dump(const Board &b)
{
    U16 words[EE_WORDS];
    if (!read_all(b, words)) {
        printf(": nothing dumped.\n");
        return EXIT_FAILED;
    }
    char text[80];
    print_line(text, format_header(b, text));
    for (U16 row = 0; row < EE_WORDS; row = static_cast<U16>(row + EE_WORDS_PER_ROW))
        print_line(text, format_row(words, row, text));
    // After the rows, so that a dump stays an image file (the line is
    // passed over when it is read back).
    static SerialArea a;
    for (U16 i = 0; i < SERIAL_WORDS; ++i) a.word[i] = words[SERIAL_FIRST + i];
    print_serial_line("Words 32h-3Fh: ", &a);
    return EXIT_DONE;
}

U16 image_faults(const EE_Image &im, U16 say);

// A write of a word that image_faults reads is checked as program checks
// an image: the EEPROM as the write would leave it against the EEPROM as it
// is.  Refused (nothing written) when the write would fail a check that
// the EEPROM passes now; a check that fails already (a blank board's ids)
// does not hold a write up, or a board could not be mended word by word.
// Only such a write reads the EEPROM first; any other word is written
// straight away.
int write(const Board &b, U16 word, U16 value, bool force)
{
    const char *refusal = nullptr;
    if (word >= SERIAL_FIRST) {
        // One word of the serial alone would leave its check word failing.
        refusal = "is one of the serial words 32h-3Fh, which EE7E5C serial writes with their check word";
    } else if (word == EE_INTCSR_LOW || (word < 32 && (CHECKED_WORDS >> word & 1))) {
        static EE_Image now, after;
        read_all(b, now.word);
        after = now;
        after.word[word] = value;
        const U16 before = image_faults(now, 0);
        if (image_faults(after, static_cast<U16>(~before)) & ~before)
            refusal = "would make the board unreachable by the production test";
    }
    if (refusal != nullptr) {
        if (!force) {
            printf("REFUSED: word %02Xh", word);
            if (word < SERIAL_FIRST) printf(" = %04Xh", value);
            printf(" %s; nothing written.\n(write 0x%02X 0x%04X force writes it all the same.)\n", refusal, word,
                   value);
            return EXIT_NOTHING_DONE;
        }
        printf("force: writing it all the same.\n");
    }
    U16 read_back = 0;
    const U16 result = write_word(b, word, value, &read_back);
    if (result == EEPROM_WRITE_GOOD) {
        printf("word %02Xh = %04Xh, written and read back\n", word, value);
        return EXIT_DONE;
    }
    print_write_failure(word, value, read_back, result);
    return EXIT_FAILED;
}

int status(const Board &b)
{
    const bool valid = check_eeprom_valid(b.lcr) == 1;
    printf("EEPROM status: %s\n", valid ? "valid" : "NOT VALID (missing or blank EEPROM)");
    static SerialArea a;
    read_serial(b, &a);
    print_serial_line("Words 32h-3Fh: ", &a);
    return valid ? EXIT_DONE : EXIT_FAILED;
}

// A new image file with the board's 64 words.  An existing file is not
// overwritten: the reference image beside the programs must not be lost to
// a mistyped name.  FILE_DONE when the file exists; FILE_IS_DEVICE when the
// name is a device's (which file_create would refuse too).
U16 probe_file(const char *file)
{
    U16 handle = 0;
    const U16 code = file_open(file, &handle);
    if (code == FILE_DONE) file_close(handle);
    return code;
}

int save(const Board &b, const char *file)
{
    U16 handle = 0;
    U16 words[EE_WORDS];
    if (!read_all(b, words)) {
        printf(": nothing saved, %s not made.\n", file);
        return EXIT_FAILED;
    }
    U16 code = file_create(file, &handle);
    if (code != FILE_DONE) {
        printf("Cannot create %s: %s.\n", file, file_error_text(code));
        return EXIT_NOTHING_DONE;
    }
    char text[80];
    code = file_write(handle, text, format_header(b, text));
    for (U16 row = 0; row < EE_WORDS && code == FILE_DONE; row = static_cast<U16>(row + EE_WORDS_PER_ROW))
        code = file_write(handle, text, format_row(words, row, text));
    const U16 closed = file_close(handle);
    if (code == FILE_DONE) code = closed;
    if (code != FILE_DONE) {
        // Part of an image is no image: the file goes, and the name is
        // free for the next save.
        printf("Cannot write %s: %s; %s.\n", file, file_error_text(code),
               file_delete(file) == FILE_DONE ? "nothing saved, the part written removed" : "the file is incomplete");
        return EXIT_NOTHING_DONE;
    }
    printf("Saved the 64 words of the EEPROM of ");
    print_board(b);
    printf(" to %s.\n", file);
    return EXIT_DONE;
}

// Reads an image file; false (with the reason printed) for one that cannot
// be read or is not a good image.
bool load(const char *file, EE_Image *image)
{
    U16 handle = 0;
    U16 code = file_open(file, &handle);
    if (code != FILE_DONE) {
        printf("Cannot open %s: %s.\n", file, file_error_text(code));
        return false;
    }
    ee_parse_begin(&parser);
    char buffer[64];
    U16 got = 0;
    do {
        code = file_read(handle, buffer, sizeof buffer, &got);
        if (code == FILE_DONE) ee_parse_feed(&parser, buffer, got);
    } while (code == FILE_DONE && got != 0 && parser.error == EE_OK && !parser.ended);
    file_close(handle);
    if (code != FILE_DONE) {
        printf("Cannot read %s: %s.\n", file, file_error_text(code));
        return false;
    }
    if (ee_parse_end(&parser, image) != EE_OK) {
        printf("%s", file);
        if (parser.error_line != 0) printf(", line %d", parser.error_line);
        printf(": not an EEPROM image: %s", ee_error_text(parser.error));
        if (parser.error >= EE_BAD_ROW) printf(" (row %02X)", parser.error_row);
        printf(".\n");
        return false;
    }
    return true;
}

// Words 00h-31h, what the bridge loads, are judged; the serial words are
// every board's own, and are shown apart.
int compare(const Board &b, const EE_Image &image, const char *file)
{
    U16 differ = 0;
    for (U16 w = 0; w < SERIAL_FIRST; ++w) {
        if (stopped_by_break(w)) {
            if (w == 0)
                printf(": no word compared with %s.\n", file);
            else
                printf(": %d of words 00h-%02Xh differ from %s, words %02Xh-31h not compared.\n", differ, w - 1,
                       file, w);
            return EXIT_FAILED;
        }
        const U16 v = read_word(b, w);
        if (v == image.word[w]) continue;
        printf("word %02Xh: EEPROM %04Xh, %s %04Xh\n", w, v, file, image.word[w]);
        ++differ;
    }
    static SerialArea a;
    read_serial(b, &a);
    print_serial_line("Words 32h-3Fh, not compared: ", &a);
    if (differ == 0) {
        printf("The EEPROM of ");
        print_board(b);
        printf(" equals %s (words 00h-31h).\n", file);
        return EXIT_DONE;
    }
    printf("%d of words 00h-31h differ from %s.\n", differ, file);
    return EXIT_FAILED;
}

U32 dword_at(const EE_Image &im, U16 word)
{
    return static_cast<U32>(im.word[word]) << 16 | im.word[word + 1];
}

void print_hex32(U32 v) { printf("%04X%04X", static_cast<U16>(v >> 16), static_cast<U16>(v)); }

// The size of a local space whose range register is range: the value of
// the lowest range bit that is set within mask.
U32 space_size(U32 range, U32 mask) { return ((~(range & mask)) & mask) + (mask & (~mask + 1)); }

// One local space as the bridge would decode it: "I/O, 256 ports at local
// 00000000h" or "none".
void print_local_space(U32 range, U32 base, bool rom)
{
    if (range == 0 || !(base & LAS_ENABLE)) {
        printf("none (range %04X%04Xh, base %04X%04Xh)\n", static_cast<U16>(range >> 16), static_cast<U16>(range),
               static_cast<U16>(base >> 16), static_cast<U16>(base));
        return;
    }
    const bool io = !rom && (range & LAS_IO);
    const U32 mask = rom ? EROM_RANGE : io ? LAS_IO_RANGE : LAS_MEM_RANGE;
    printf("%s, %u %s at local ", io ? "I/O" : "memory", static_cast<unsigned>(space_size(range, mask)),
           io ? "ports" : "bytes");
    print_hex32(base & mask);
    printf("h\n");
}

// The checks that keep a board within the production test's reach, one
// bit each, made on an image (program) or on the EEPROM as a write would
// leave it (write).  The bits of say are printed when they fail.
//
// The ASIC block, local space 0, must be enabled I/O space of exactly 256
// ports: a PCI I/O base register decodes at most 256 ports, so a BIOS
// cannot assign a larger block (the board comes up without its ASIC
// block), and the ASIC's registers and the driver fill all 256.
// The interrupt pin must be 1, INTA#: the PLX 9050 has that one interrupt
// output, so 0 (none) leaves the card without its interrupt and 2 to 4
// name a line the bridge does not drive (the BIOS would route the wrong
// one); either way every interrupt test fails.
// INTCSR must have its PCI interrupt enable (bit 6) set: the bridge loads
// the register from the EEPROM, and the driver sets only the local
// interrupt enables (LINTi1, LINTi2) at run time, so with bit 6 clear the
// card's requests never reach INTA# and the interrupt test counts 0.
U16 image_faults(const EE_Image &im, U16 say)
{
    const U16 device = im.word[EE_DEVICE_ID], vendor = im.word[EE_VENDOR_ID];
    const U16 subvendor = im.word[EE_SUBSYSTEM_VENDOR], subid = im.word[EE_SUBSYSTEM_ID];
    const U16 pin = im.word[EE_INTERRUPT_PIN] & 0xFF;
    const U32 range = dword_at(im, EE_LAS0_RANGE);
    U16 faults = 0;
    if (!on_bridge_ids(vendor, device)) faults |= FAULT_IDS;
    if (subvendor != CARD_SUBSYSTEM_VENDOR_ID || subid != CARD_SUBSYSTEM_ID) faults |= FAULT_SUBSYSTEM;
    if (pin != PIN_INTA) faults |= FAULT_PIN;
    if (!(range & LAS_IO) || !(dword_at(im, EE_LAS0_BASE) & LAS_ENABLE) ||
        space_size(range, LAS_IO_RANGE) != ASIC_PORTS)
        faults |= FAULT_ASIC;
    if (!(im.word[EE_INTCSR_LOW] & INTCSR_PCI_ENABLE)) faults |= FAULT_INTCSR;
    say &= faults;
    if (say & FAULT_IDS)
        printf("!!!!! ids %04X:%04X are neither the bridge's (%04X:%04X) nor the maker's (%04X:%04X): the test "
               "would not find the board\n",
               vendor, device, PLX_VENDOR_ID, PLX9050_DEVICE_ID, MAKER_VENDOR_ID, MAKER_DEVICE_ID);
    if (say & FAULT_SUBSYSTEM)
        printf("!!!!! subsystem %04X:%04X is not the PCI-7E5C's (%04X:%04X): the test would skip the board\n",
               subvendor, subid, CARD_SUBSYSTEM_VENDOR_ID, CARD_SUBSYSTEM_ID);
    if (say & FAULT_PIN)
        printf("!!!!! interrupt pin %02Xh is not INTA# (01h), the bridge's interrupt output: the interrupt "
               "tests would fail\n",
               pin);
    if (say & FAULT_ASIC)
        printf("!!!!! local space 0 is not enabled I/O space of exactly 256 ports: the ASIC could not be "
               "reached\n");
    if (say & FAULT_INTCSR)
        printf("!!!!! INTCSR (word 2Fh) %04Xh has the PCI interrupt enable (bit 6) clear: the interrupt test "
               "would count 0\n",
               im.word[EE_INTCSR_LOW]);
    return faults;
}

// Prints what an image would make of the board, and whether the production
// test could still reach it; returns the checks it fails (0: none).
U16 check_image(const EE_Image &im, const char *file)
{
    const U16 device = im.word[EE_DEVICE_ID], vendor = im.word[EE_VENDOR_ID];
    const U16 subvendor = im.word[EE_SUBSYSTEM_VENDOR], subid = im.word[EE_SUBSYSTEM_ID];
    printf("%s gives the board:\n", file);
    printf("  vendor:device    %04X:%04X", vendor, device);
    printf("%s\n", vendor == PLX_VENDOR_ID && device == PLX9050_DEVICE_ID       ? " (the PLX 9050 bridge's)"
                   : vendor == MAKER_VENDOR_ID && device == MAKER_DEVICE_ID ? " (the card maker's)"
                                                                            : "");
    printf("  class, revision  %04X%02Xh, %02Xh\n", im.word[EE_CLASS], im.word[EE_CLASS_REVISION] >> 8,
           im.word[EE_CLASS_REVISION] & 0xFF);
    printf("  subsystem        %04X:%04X%s\n", subvendor, subid,
           subvendor == CARD_SUBSYSTEM_VENDOR_ID && subid == CARD_SUBSYSTEM_ID ? " (the PCI-7E5C's)" : "");
    const U16 pin = im.word[EE_INTERRUPT_PIN] & 0xFF;
    if (pin >= 1 && pin <= 4)
        printf("  interrupt pin    INT%c#\n", 'A' + pin - 1);
    else
        printf("  interrupt pin    none (%02Xh)\n", pin);
    for (U16 s = 0; s < LOCAL_SPACES; ++s) {
        printf("  local space %d    ", s);
        print_local_space(dword_at(im, static_cast<U16>(EE_LAS0_RANGE + 2 * s)),
                          dword_at(im, static_cast<U16>(EE_LAS0_BASE + 2 * s)), false);
    }
    printf("  expansion ROM    ");
    print_local_space(dword_at(im, EE_EROM_RANGE), dword_at(im, EE_EROM_BASE), true);
    return image_faults(im, ALL_FAULTS);
}

// "words 00-04", "word 05"
void print_words(U16 first, U16 last)
{
    if (first == last)
        printf("word %02Xh", first);
    else
        printf("words %02Xh-%02Xh", first, last);
}

// The image is checked before anything else: false when it is refused.
bool image_accepted(const EE_Image &image, const char *file, bool force)
{
    if (check_image(image, file) == 0) return true;
    if (!force) {
        printf("REFUSED: %s would make the board unreachable by the production test; nothing written.\n", file);
        printf("(program %s force writes it all the same.)\n", file);
        return false;
    }
    printf("force: writing it all the same.\n");
    return true;
}

// The order program writes the words in: 01h to 31h, then word 00h last
// (words 32h-3Fh, the board's serial, are never written: an image saved
// from another board would give this one its serial).
// The bridge takes a board whose word 00h (the device id) reads FFFFh for
// blank and answers on its own defaults (10B5:9050), and loads every other
// word only when it is not.  Written last, word 00h keeps a board
// programmed from blank a blank board, reachable on the bridge's ids,
// until the very last word, and the vendor id (word 01h) never reads FFFFh
// while word 00h does not: a board whose vendor id reads FFFFh is taken
// for an empty slot by every configuration access, so a power cut there
// would leave it out of anybody's reach.  Any other cut leaves a board on
// the old, the new or a mix of the two ids, which pci= reaches (board_at).
constexpr U16 PROGRAM_WORDS = SERIAL_FIRST;
U16 program_order(U16 i) { return static_cast<U16>((i + 1) % PROGRAM_WORDS); }

// What a program that ended before its last word leaves: the first
// `written` words of the order from the file, then, when `failed`, the
// next one reading read_back, then the rest as they were.
void print_holdings(const Board &b, const char *file, U16 written, bool failed, U16 read_back)
{
    printf("The EEPROM of ");
    print_board(b);
    printf(" now holds: ");
    if (written > 0) {
        print_words(program_order(0), program_order(static_cast<U16>(written - 1)));
        printf(" from %s (each read back), ", file);
    } else {
        printf("no word from %s, ", file);
    }
    U16 rest = written;
    if (failed) {
        printf("word %02Xh reading %04Xh", program_order(rest), read_back);
        if (++rest < PROGRAM_WORDS) printf(", ");
    }
    // The rest in the order: words rest+1 to 31h, then word 00h.
    if (rest + 1 < PROGRAM_WORDS) {
        print_words(static_cast<U16>(rest + 1), PROGRAM_WORDS - 1);
        printf(" and ");
    }
    if (rest < PROGRAM_WORDS) printf("word 00h as %s (not written)", rest + 1 < PROGRAM_WORDS ? "they were" : "it was");
    printf("; words 32h-3Fh, the serial, as they were.\n");
}

int program(const Board &b, const EE_Image &image, const char *file)
{
    for (U16 i = 0; i < PROGRAM_WORDS; ++i) {
        const U16 w = program_order(i);
        // Between two words: the last write has ended with the EEPROM
        // write-disabled again, so a break stops nothing half done.
        if (stopped_by_break(i, i == 0 ? w : program_order(static_cast<U16>(i - 1)))) {
            printf(": the board is not programmed (program it again).\n");
            print_holdings(b, file, i, false, 0);
            return EXIT_FAILED;
        }
        U16 read_back = 0;
        const U16 result = write_word(b, w, image.word[w], &read_back);
        if (result == EEPROM_WRITE_GOOD) continue;
        print_write_failure(w, image.word[w], read_back, result);
        print_holdings(b, file, i, true, read_back);
        return EXIT_FAILED;
    }
    printf("Programmed words 00h-31h of %s into the EEPROM of ", file);
    print_board(b);
    printf(", each read back.\n");
    static SerialArea a;
    read_serial(b, &a);
    print_serial_line("Words 32h-3Fh, kept: ", &a);
    printf("The bridge loads them at the next power-up: turn the PC off and on, then run TEST7E5C.\n");
    return EXIT_DONE;
}

// Discovery's refusals, as the production test prints them.
void print_refusals(void)
{
    const PCI_Refusal *list = nullptr;
    const U16 n = _7E5C_Refusals(&list);
    for (U16 i = 0; i < n; ++i) _7E5C_Print_Refusal(&list[i]);
}

U16 list_count;  // list's boards so far (the walk's visitor counts too)

// The end of a board's list line: "  serial SN-0001" when it has one.
void list_serial(const Board &b)
{
    static SerialArea a;
    const U16 state = read_serial(b, &a);
    if (state == SERIAL_GOOD) printf("  serial %s", a.text);
    if (state == SERIAL_DAMAGED) printf("  (serial words damaged)");
}

// Every device on the bridge's or the maker's ids, with what it is, then
// every PLX 9050 bridge on other ids that a walk of every bus finds.
int list(U16 found)
{
    struct Pair {
        U16 device, vendor;
    };
    const Pair pairs[] = {{PLX9050_DEVICE_ID, PLX_VENDOR_ID}, {MAKER_DEVICE_ID, MAKER_VENDOR_ID}};
    printf("Boards on the PLX 9050 bridge's ids (%04X:%04X) or the card maker's (%04X:%04X):\n", PLX_VENDOR_ID,
           PLX9050_DEVICE_ID, MAKER_VENDOR_ID, MAKER_DEVICE_ID);
    U16 &count = list_count;
    count = 0;
    for (const Pair &pair : pairs) {
        for (U16 n = 0; n < LIST_MAX_PER_PAIR; ++n) {
            U8 bus = 0, devfn = 0;
            if (find_pci_device(pair.device, pair.vendor, n, &bus, &devfn) != 0) break;
            U16 subvendor = 0, subid = 0, bar1 = 0;
            const bool read = read_configuration_word(bus, devfn, CFG_SUBSYSTEM_VENDOR_ID, &subvendor) == 0 &&
                              read_configuration_word(bus, devfn, CFG_SUBSYSTEM_ID, &subid) == 0 &&
                              read_configuration_word(bus, devfn, CFG_BAR1, &bar1) == 0;
            ++count;
            printf("%02X:%02X.%d  %04X:%04X  ", bus, devfn >> 3, devfn & 7, pair.vendor, pair.device);
            if (!read) {
                printf("configuration space cannot be read\n");
                continue;
            }
            printf("subsystem %04X:%04X  bridge registers at %04X%s  ", subvendor, subid, bar1 & IO_BAR_MASK,
                   bar1 & BAR1_MOVE_BIT ? " (bit 7 set)" : "");
            if (subvendor == CARD_SUBSYSTEM_VENDOR_ID && subid == CARD_SUBSYSTEM_ID) {
                U16 card = 0;
                while (card < found && !(pci_Info[card].busNo == bus && pci_Info[card].devFunc == devfn)) ++card;
                if (card < found) {
                    printf("PCI-7E5C card[%d]", card);
                    list_serial(Board{true, card, bus, devfn, pci_Info[card].lcrBase});
                } else {
                    printf("PCI-7E5C card, not usable");
                }
            } else if (subvendor == BLANK_SUBSYSTEM_VENDOR_ID && subid == BLANK_SUBSYSTEM_ID) {
                printf("blank board (bridge defaults)");
                // Its block where the BIOS put it: list moves nothing.
                const U16 base = static_cast<U16>(bar1 & IO_BAR_MASK);
                if (!(bar1 & BAR1_MOVE_BIT) && base >= PC_BOARD_PORTS_END) list_serial(Board{false, 0, bus, devfn, base});
            } else {
                // Another maker's board on the bridge: its EEPROM is its
                // maker's, and its ports are not list's to touch.
                printf("another board on the bridge");
            }
            printf("\n");
        }
    }
    if (_7E5C_Each_Function(list_other_ids) != 0)
        printf("!!!!! The walk of the buses for PLX 9050 bridges on other ids stopped at a failed "
               "configuration read.\n");
    printf("%d board(s).\n", count);
    return EXIT_DONE;
}

// The request, from the command line to its end; returns the exit status.
int run_request()
{
    // From the start: a break while the file is read or checked must not
    // end the run as a success either (DOS's own handler ends it with
    // status 0).  DOS puts the vector back at the end.
    catch_break();
    static Request r;
    r = Request{};
    const char *bad = nullptr;
    U16 bad_length = 0;
    const Parsed parsed = parse(program_arguments(), &r, &bad, &bad_length);
    if (parsed == PARSED_HELP) {
        usage();
        return EXIT_DONE;
    }
    if (parsed == PARSED_BAD_NAME) {
        // The rule for a name says more than the usage would.
        printf("Bad file name ");
        print_word(bad, bad_length);
        printf(": a DOS name here or one directory below (NAME.EXT, DIR\\NAME.EXT),\n"
               "without a drive, a leading \\ or '..'.\n");
        return EXIT_NOTHING_DONE;
    }
    if (parsed != PARSED_GOOD) {
        // The word first, then the usage (or, for another PCI domain, the
        // reason); an empty line has no word to name.
        if (bad != nullptr) {
            printf(parsed != PARSED_MISSING ? "Bad request: cannot take \"" : "Bad request: a word is missing after \"");
            print_word(bad, bad_length);
            printf("\".\n");
        }
        if (parsed == PARSED_OTHER_DOMAIN)
            printf("The PCI BIOS reaches PCI domain 0000 only.\n");
        else
            usage();
        return EXIT_NOTHING_DONE;
    }

    // The file is checked before any hardware is touched: an image that
    // cannot be read or is refused, or a save that would overwrite a file,
    // ends the request here.
    static EE_Image image;
    if (r.command == CMD_COMPARE || r.command == CMD_PROGRAM) {
        if (!load(r.file, &image)) return EXIT_NOTHING_DONE;
        if (r.command == CMD_PROGRAM && !image_accepted(image, r.file, r.force)) return EXIT_NOTHING_DONE;
    }
    if (r.command == CMD_SAVE) {
        const U16 code = probe_file(r.file);
        if (code == FILE_DONE) {
            printf("%s exists: not overwritten (save to a new name).\n", r.file);
            return EXIT_NOTHING_DONE;
        }
        if (code == FILE_IS_DEVICE) {
            printf("Cannot create %s: %s.\n", r.file, file_error_text(code));
            return EXIT_NOTHING_DONE;
        }
    }

    Board b = {false, 0, 0, 0, 0};
    if (r.by_location) {
        // Only the named device: no discovery, no other board touched.
        // No board there, or one left untouched: nothing done.
        if (pci_bios_present(nullptr, nullptr, nullptr) != 0) {
            printf("No PCI BIOS.\n");
            return EXIT_NOTHING_DONE;
        }
        if (!board_at(r.bus, r.devfn, &b)) return EXIT_NOTHING_DONE;
    } else {
        U16 found = 0;
        const bool no_bios = _7E5C_Initial(&found, &info) != 0;
        print_refusals();
        if (r.command == CMD_LIST) return no_bios ? EXIT_NOTHING_DONE : list(found);
        if (r.card >= found) {
            if (found == 0)
                printf("No PCI-7E5C card found (EE7E5C list shows every board, pci=BUS:DEV.FN reaches one).\n");
            else
                printf("No card %d: %d PCI-7E5C card(s) found, numbered from 0.\n", r.card, found);
            return EXIT_NOTHING_DONE;
        }
        b.is_card = true;
        b.card = r.card;
        b.bus = static_cast<U8>(pci_Info[r.card].busNo);
        b.devfn = static_cast<U8>(pci_Info[r.card].devFunc);
        b.lcr = pci_Info[r.card].lcrBase;
    }

    switch (r.command) {
    case CMD_DUMP: return dump(b);
    case CMD_READ: printf("word %02Xh = %04Xh\n", r.word, read_word(b, r.word)); return EXIT_DONE;
    case CMD_WRITE: return write(b, r.word, r.value, r.force);
    case CMD_STATUS: return status(b);
    case CMD_SAVE: return save(b, r.file);
    case CMD_COMPARE: return compare(b, image, r.file);
    case CMD_PROGRAM: return program(b, image, r.file);
    case CMD_SERIAL: return serial(b, r.serial, r.serial_length);
    case CMD_LIST:
    case CMD_NONE: break;
    }
    return EXIT_NOTHING_DONE;
}

}  // namespace

int main()
{
    // A report that never reached standard output (a dump redirected to a
    // full disk) leaves nothing done, as a file that cannot be written
    // does; a failure stays a failure.
    const int status = run_request();
    return status == EXIT_DONE && console_lost() != 0 ? EXIT_NOTHING_DONE : status;
}
