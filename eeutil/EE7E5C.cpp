// EE7E5C: the serial EEPROM utility of the PCI-7E5C card.
//
//   EE7E5C [card=N] dump                 all 64 words as a hex table
//   EE7E5C [card=N] read WORD            one word
//   EE7E5C [card=N] write WORD VALUE     one word, written and read back
//   EE7E5C [card=N] status               the bridge's EEPROM status bit
//
// WORD is 0 to 63, VALUE 0 to FFFF, N a card number as the production test
// lists them (0 when not given); numbers are decimal, or hexadecimal with a
// 0x prefix or an h suffix.  The request is checked before anything else:
// a bad one gets the usage text and no hardware is touched.
//
// Exit status: 0 done, 1 the card or the EEPROM failed the request, 2 a bad
// request.
#include "../PCI/PLX_UTIL.h"
#include "../driver/PCI_7E5C.h"
#include "../platform/platform.h"

namespace {

constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

constexpr U16 EEPROM_WORDS = 64;
constexpr U16 WORDS_PER_LINE = 8;

enum Command { CMD_NONE, CMD_DUMP, CMD_READ, CMD_WRITE, CMD_STATUS };

struct Request {
    Command command;
    U16 card;
    U16 word;
    U16 value;
};

PCI_INFO info;

void usage(void)
{
    printf("usage: EE7E5C [card=N] dump | read WORD | write WORD VALUE | status\n");
    printf("  WORD 0 to 63, VALUE 0 to FFFF, N the card number (0 when not given);\n");
    printf("  numbers decimal, or hexadecimal as 0x1A or 1Ah\n");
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

int digit(char c, U16 base)
{
    c = lower(c);
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99;
    return d < static_cast<int>(base) ? d : -1;
}

// A number no greater than max, or false.
bool number(const char *word, U16 length, U32 max, U16 *out)
{
    U16 base = 10;
    if (length > 2 && word[0] == '0' && lower(word[1]) == 'x') {
        base = 16;
        word += 2;
        length = static_cast<U16>(length - 2);
    } else if (length > 1 && lower(word[length - 1]) == 'h') {
        base = 16;
        length = static_cast<U16>(length - 1);
    }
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

// Splits the command line into words and reads the request from them.
bool parse(const char *line, Request *r)
{
    constexpr U16 MAX_WORDS = 5;
    const char *words[MAX_WORDS];
    U16 lengths[MAX_WORDS];
    U16 n = 0;
    for (const char *p = line; *p != '\0';) {
        while (is_blank(*p)) ++p;
        if (*p == '\0') break;
        if (n == MAX_WORDS) return false;
        words[n] = p;
        while (*p != '\0' && !is_blank(*p)) ++p;
        lengths[n] = static_cast<U16>(p - words[n]);
        ++n;
    }

    U16 w = 0;
    r->card = 0;
    if (w < n && lengths[w] > 5 && same(words[w], 5, "card=")) {
        if (!number(words[w] + 5, static_cast<U16>(lengths[w] - 5), MAX_CARDS - 1, &r->card))
            return false;
        ++w;
    }
    if (w == n) return false;
    const char *cmd = words[w];
    U16 cmd_length = lengths[w];
    U16 rest = static_cast<U16>(n - w - 1);
    if (same(cmd, cmd_length, "dump") && rest == 0) {
        r->command = CMD_DUMP;
    } else if (same(cmd, cmd_length, "status") && rest == 0) {
        r->command = CMD_STATUS;
    } else if (same(cmd, cmd_length, "read") && rest == 1) {
        r->command = CMD_READ;
        if (!number(words[w + 1], lengths[w + 1], EEPROM_WORDS - 1, &r->word)) return false;
    } else if (same(cmd, cmd_length, "write") && rest == 2) {
        r->command = CMD_WRITE;
        if (!number(words[w + 1], lengths[w + 1], EEPROM_WORDS - 1, &r->word)) return false;
        if (!number(words[w + 2], lengths[w + 2], 0xFFFF, &r->value)) return false;
    } else {
        return false;
    }
    return true;
}

// The EEPROM operations take a byte address: word w is at 2w.
U16 byte_address(U16 word) { return static_cast<U16>(word * 2); }

U16 read_word(U16 card, U16 word)
{
    U16 v = 0;
    _PLX_Read_Eeprom(card, byte_address(word), &v);
    return v;
}

int dump(U16 card)
{
    printf("EEPROM of PCI-7E5C card[%d], bridge registers at %04X:\n", card, info.baseAddr[card]);
    for (U16 line = 0; line < EEPROM_WORDS; line = static_cast<U16>(line + WORDS_PER_LINE)) {
        printf("%02X:", line);
        for (U16 w = line; w < line + WORDS_PER_LINE; ++w) printf(" %04X", read_word(card, w));
        printf("\n");
    }
    return EXIT_DONE;
}

int write(U16 card, U16 word, U16 value)
{
    if (_PLX_Write_Eeprom(card, byte_address(word), value) == 1) {
        printf("word %02X = %04X, written and read back\n", word, value);
        return EXIT_DONE;
    }
    printf("word %02X: WRITE FAILED, %04X written but %04X read back\n", word, value,
           read_word(card, word));
    return EXIT_FAILED;
}

int status(U16 card)
{
    if (check_eeprom_valid(pci_Info[card].lcrBase) == 1) {
        printf("EEPROM status: valid\n");
        return EXIT_DONE;
    }
    printf("EEPROM status: NOT VALID (missing or blank EEPROM)\n");
    return EXIT_FAILED;
}

}  // namespace

int main()
{
    Request r = {CMD_NONE, 0, 0, 0};
    if (!parse(program_arguments(), &r)) {
        usage();
        return EXIT_USAGE;
    }

    U16 found = 0;
    _7E5C_Initial(&found, &info);
    if (r.card >= found) {
        if (found == 0)
            printf("No PCI-7E5C card found.\n");
        else
            printf("No card %d: %d PCI-7E5C card(s) found, numbered from 0.\n", r.card, found);
        return EXIT_FAILED;
    }

    switch (r.command) {
    case CMD_DUMP: return dump(r.card);
    case CMD_READ: printf("word %02X = %04X\n", r.word, read_word(r.card, r.word)); return EXIT_DONE;
    case CMD_WRITE: return write(r.card, r.word, r.value);
    case CMD_STATUS: return status(r.card);
    case CMD_NONE: break;
    }
    return EXIT_USAGE;
}
