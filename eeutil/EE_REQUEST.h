// EE7E5C's request: the words of the command line read into a Request
// record (parse), and the usage text.  Nothing here touches hardware: a bad
// request is refused before anything else happens.
//
// Private to the utility, and included once, by EE7E5C.cpp: the utility is
// one translation unit in three files (this one, EE_BOARD.h, EE7E5C.cpp),
// so that the DOS compiler still sees every function as the program's own
// and folds those called once (parse, board_at, the commands) into main.
// Decision: one unit rather than three: keeping just parse and board_at out
// of main, as separate units would, made EE7E5C.COM 44 bytes longer.
#ifndef EEUTIL_EE_REQUEST_H
#define EEUTIL_EE_REQUEST_H

#include "../driver/PCI_7E5C.h"
#include "../platform/file_names.h"
#include "../platform/platform.h"
#include "../eeprom/EE_IMAGE.h"

namespace {

enum Command {
    CMD_NONE,
    CMD_LIST,
    CMD_DUMP,
    CMD_READ,
    CMD_WRITE,
    CMD_STATUS,
    CMD_SAVE,
    CMD_COMPARE,
    CMD_PROGRAM,
    CMD_SERIAL
};

struct Request {
    Command command;
    bool by_location;  // pci=BUS:DEV.FN rather than card=N
    U16 card;
    U8 bus;
    U8 devfn;
    U16 word;
    U16 value;
    bool force;
    char file[DOS_NAME_MAX + 1];
    // serial's VALUE as typed on the command line (nullptr: none given,
    // the keyboard's line then), checked by the command, which says why
    // it refuses one.
    const char *serial;
    U16 serial_length;
};

void usage(void)
{
    printf("usage: EE7E5C list\n");
    printf("       EE7E5C [card=N | pci=BUS:DEV.FN] dump | read WORD | write WORD VALUE [force]\n");
    printf("              | status | save FILE | compare FILE | program FILE [force]\n");
    printf("              | serial [SERIAL]\n");
    printf("  N the card number (0 when not given), BUS:DEV.FN a location as list\n");
    printf("  shows it (hex, e.g. 00:09.0); WORD 0 to 63, VALUE 0 to FFFF, decimal or\n");
    printf("  hex as 0x1A or 1Ah; FILE a DOS name here or one directory below (NAME.EXT,\n");
    printf("  DIR\\NAME.EXT) holding the lines dump prints; SERIAL the board's serial, 1 to\n");
    printf("  24 printable characters (typed or scanned, then Enter, when not given).\n");
    printf("  Exit status: 0 done or equal, 1 failed or differing, 2 nothing done\n");
    printf("  (refused, or no board).\n");
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal, ignoring case (DOS hands the command line over as typed).
bool same(const char *word, U16 length, const char *name)
{
    U16 i = 0;
    for (; i < length && name[i] != '\0'; ++i)
        if (lower(word[i]) != name[i]) return false;
    return i == length && name[i] == '\0';
}

bool starts_with(const char *word, U16 length, const char *prefix, U16 prefix_length)
{
    return length > prefix_length && same(word, prefix_length, prefix);
}

int digit(char c, U16 base)
{
    c = lower(c);
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99;
    return d < static_cast<int>(base) ? d : -1;
}

// Digits of one base, no more than max.
bool digits(const char *word, U16 length, U16 base, U32 max, U16 *out)
{
    if (length == 0) return false;
    U32 v = 0;
    for (U16 i = 0; i < length; ++i) {
        int d = digit(word[i], base);
        if (d < 0) return false;
        v = v * base + static_cast<U32>(d);
        if (v > max) return false;
    }
    *out = static_cast<U16>(v);
    return true;
}

// A number no greater than max: decimal, 0x.. or ..h.
bool number(const char *word, U16 length, U32 max, U16 *out)
{
    if (length > 2 && word[0] == '0' && lower(word[1]) == 'x')
        return digits(word + 2, static_cast<U16>(length - 2), 16, max, out);
    if (length > 1 && lower(word[length - 1]) == 'h') return digits(word, static_cast<U16>(length - 1), 16, max, out);
    return digits(word, length, 10, max, out);
}

// [DOMAIN:]BUS:DEV.FN in hexadecimal, as list prints it (BUS:DEV.FN) and as
// a Linux station's tools print it (0000:00:09.0): domain 0-FFFF, bus
// 0-FF, device 0-1F, function 0-7.
bool location(const char *word, U16 length, U16 *domain, U8 *bus, U8 *devfn)
{
    U16 colon = 0;
    while (colon < length && word[colon] != ':') ++colon;
    U16 second = static_cast<U16>(colon + 1);
    while (second < length && word[second] != ':') ++second;
    *domain = 0;
    if (second < length) {  // two colons: the domain first
        if (colon > 4 || !digits(word, colon, 16, 0xFFFF, domain)) return false;
        word += colon + 1;
        length = static_cast<U16>(length - colon - 1);
        colon = static_cast<U16>(second - colon - 1);
    }
    U16 dot = colon;
    while (dot < length && word[dot] != '.') ++dot;
    if (colon == length || dot == length || colon > 2 || dot - colon - 1 > 2) return false;
    U16 b = 0, d = 0, f = 0;
    if (!digits(word, colon, 16, 0xFF, &b)) return false;
    if (!digits(word + colon + 1, static_cast<U16>(dot - colon - 1), 16, 0x1F, &d)) return false;
    if (!digits(word + dot + 1, static_cast<U16>(length - dot - 1), 16, 7, &f) || length - dot - 1 != 1) return false;
    *bus = static_cast<U8>(b);
    *devfn = static_cast<U8>(d << 3 | f);
    return true;
}

// A file name for the request: a DOS name in this directory or one below.
bool file_name(const char *word, U16 length, char *out)
{
    if (length > DOS_NAME_MAX) return false;
    for (U16 i = 0; i < length; ++i) out[i] = word[i];
    out[length] = '\0';
    return dos_name_allowed(out);
}

// The commands, with how many words may follow each.
struct Syntax {
    const char *name;
    Command command;
    U16 min, max;
};
const Syntax SYNTAX[] = {{"list", CMD_LIST, 0, 0},       {"dump", CMD_DUMP, 0, 0},       {"status", CMD_STATUS, 0, 0},
                         {"read", CMD_READ, 1, 1},       {"write", CMD_WRITE, 2, 3},     {"save", CMD_SAVE, 1, 1},
                         {"compare", CMD_COMPARE, 1, 1}, {"program", CMD_PROGRAM, 1, 2}, {"serial", CMD_SERIAL, 0, 1}};

// What parse makes of a command line.
enum Parsed { PARSED_GOOD, PARSED_HELP, PARSED_BAD, PARSED_MISSING, PARSED_BAD_NAME, PARSED_OTHER_DOMAIN };

// Splits the command line into words and reads the request from them.  A
// bad request leaves in *bad the word that could not be taken (*bad_length
// characters; the file name for PARSED_BAD_NAME); PARSED_MISSING when a
// word is missing, *bad then the last word given (nullptr for an empty
// line); PARSED_OTHER_DOMAIN for a location in a PCI domain other than
// 0000, *bad then the pci= word.  A word /? anywhere asks for the usage, as
// DOS programs take it.
Parsed parse(const char *line, Request *r, const char **bad, U16 *bad_length)
{
    constexpr U16 MAX_WORDS = 5;
    const char *words[MAX_WORDS + 1];
    U16 lengths[MAX_WORDS + 1];
    U16 n = 0;
    bool help = false;
    for (const char *p = line; *p != '\0';) {
        while (is_blank(*p)) ++p;
        if (*p == '\0') break;
        const char *start = p;
        while (*p != '\0' && !is_blank(*p)) ++p;
        const U16 length = static_cast<U16>(p - start);
        if (length == 2 && start[0] == '/' && start[1] == '?') help = true;
        if (n <= MAX_WORDS) {  // one word past the most, to name it
            words[n] = start;
            lengths[n] = length;
            ++n;
        }
    }
    if (help) return PARSED_HELP;
    *bad = nullptr;
    *bad_length = 0;

    // The word at i is bad; i == n: one is missing after the last.
    auto refuse = [&](U16 i) {
        const U16 named = i < n ? i : static_cast<U16>(n - 1);
        if (n > 0) {
            *bad = words[named];
            *bad_length = lengths[named];
        }
        return i < n ? PARSED_BAD : PARSED_MISSING;
    };

    U16 w = 0;
    if (w < n && starts_with(words[w], lengths[w], "card=", 5)) {
        if (!number(words[w] + 5, static_cast<U16>(lengths[w] - 5), MAX_CARDS - 1, &r->card)) return refuse(w);
        ++w;
    } else if (w < n && starts_with(words[w], lengths[w], "pci=", 4)) {
        U16 domain = 0;
        if (!location(words[w] + 4, static_cast<U16>(lengths[w] - 4), &domain, &r->bus, &r->devfn)) return refuse(w);
        // The PCI BIOS knows one domain, 0000: what a DOS PC has, and all
        // of a Linux station that its programs reach.
        if (domain != 0) {
            refuse(w);  // names the word
            return PARSED_OTHER_DOMAIN;
        }
        r->by_location = true;
        ++w;
    }
    if (w == n) return refuse(w);
    const Syntax *syntax = nullptr;
    for (const Syntax &c : SYNTAX)
        if (same(words[w], lengths[w], c.name)) syntax = &c;
    if (syntax == nullptr) return refuse(w);
    if (syntax->command == CMD_LIST && w > 0) return refuse(0);  // list takes no board
    const U16 cmd = w;
    const U16 rest = static_cast<U16>(n - w - 1);
    if (rest < syntax->min) return refuse(n);
    if (rest > syntax->max) return refuse(static_cast<U16>(cmd + 1 + syntax->max));
    r->command = syntax->command;
    const char *const *arg = words + cmd + 1;
    const U16 *arg_length = lengths + cmd + 1;
    // A force is the last word of write and program.
    if ((r->command == CMD_WRITE && rest == 3) || (r->command == CMD_PROGRAM && rest == 2)) {
        if (!same(arg[rest - 1], arg_length[rest - 1], "force")) return refuse(static_cast<U16>(cmd + rest));
        r->force = true;
    }
    if (r->command == CMD_READ || r->command == CMD_WRITE) {
        if (!number(arg[0], arg_length[0], EE_WORDS - 1, &r->word)) return refuse(static_cast<U16>(cmd + 1));
        if (r->command == CMD_WRITE && !number(arg[1], arg_length[1], 0xFFFF, &r->value))
            return refuse(static_cast<U16>(cmd + 2));
    }
    if (r->command == CMD_SERIAL && rest == 1) {
        r->serial = arg[0];
        r->serial_length = arg_length[0];
    }
    if ((r->command == CMD_SAVE || r->command == CMD_COMPARE || r->command == CMD_PROGRAM) && !file_name(arg[0], arg_length[0], r->file)) {
        *bad = arg[0];
        *bad_length = arg_length[0];
        return PARSED_BAD_NAME;
    }
    return PARSED_GOOD;
}

// The word parse could not take, as typed.
void print_word(const char *word, U16 length)
{
    for (U16 i = 0; i < length; ++i) printf("%c", word[i]);
}

}  // namespace

#endif
