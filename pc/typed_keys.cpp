#include "pc/typed_keys.h"

#include <cstdio>

namespace pc {

namespace {

constexpr unsigned char kCtrlC = 0x03;

// The punctuation keys of a US keyboard: the character unshifted, the one
// with Shift, and the key's name.
struct PunctuationKey {
    char plain, shifted;
    const char *name;
};
constexpr PunctuationKey kPunctuation[] = {
    {'-', '_', "minus"},         {'=', '+', "equal"},         {'[', '{', "bracket_left"},
    {']', '}', "bracket_right"}, {'\\', '|', "backslash"},    {';', ':', "semicolon"},
    {'\'', '"', "apostrophe"},   {'`', '~', "grave_accent"},  {',', '<', "comma"},
    {'.', '>', "dot"},           {'/', '?', "slash"},
};
// The digit row with Shift: ")!@#$%^&*(" over 0 to 9.
constexpr char kShiftedDigits[] = ")!@#$%^&*(";

// The control characters after Ctrl-Z, and the key Ctrl goes with.
struct ControlKey {
    unsigned char code;
    const char *name;
};
constexpr ControlKey kControls[] = {
    {0x1B, "bracket_left"}, {0x1C, "backslash"}, {0x1D, "bracket_right"}, {0x1E, "6"}, {0x1F, "minus"},
};

std::optional<std::string> key_of(unsigned char c)
{
    if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c));
    if (c >= 'A' && c <= 'Z') return "shift-" + std::string(1, static_cast<char>(c - 'A' + 'a'));
    if (c >= '0' && c <= '9') return std::string(1, static_cast<char>(c));
    if (c == ' ') return "spc";
    for (unsigned d = 0; d < 10; ++d)
        if (c == static_cast<unsigned char>(kShiftedDigits[d])) return "shift-" + std::to_string(d);
    for (const auto &k : kPunctuation) {
        if (c == static_cast<unsigned char>(k.plain)) return std::string(k.name);
        if (c == static_cast<unsigned char>(k.shifted)) return "shift-" + std::string(k.name);
    }
    if (c >= 0x01 && c <= 0x1A) return "ctrl-" + std::string(1, static_cast<char>('a' + c - 1));
    for (const auto &k : kControls)
        if (c == k.code) return "ctrl-" + std::string(k.name);
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> typed_keys(std::string_view text, std::string &why)
{
    std::vector<std::string> keys;
    for (std::size_t n = 0; n < text.size(); ++n) {
        const auto c = static_cast<unsigned char>(text[n]);
        char at[64];
        std::snprintf(at, sizeof at, "character %zu is %02Xh, ", n + 1, unsigned{c});
        if (c == kCtrlC) {
            why = std::string(at) + "Ctrl-C: DOS's break, which --break-at-ms types";
            return std::nullopt;
        }
        auto key = key_of(c);
        if (!key) {
            why = std::string(at) + "not a key of the PC's keyboard: printable ASCII, or 01h-1Fh as Ctrl with a key";
            return std::nullopt;
        }
        keys.push_back(std::move(*key));
    }
    return keys;
}

}  // namespace pc
