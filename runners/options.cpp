/*
 * Turns a runner's argument list into a ParseResult and, after the run, writes the files the
 * options asked for. parse_options walks the arguments once: option_arg splits each one,
 * machine_option tries it, and run_option gets what machine_option does not know. Both write into
 * the BenchConfig or Options, while Layout keeps what only the end of the parse needs: the order
 * of the PCI functions and which card blocks were given. Four passes then follow in a fixed order:
 * BARs for the PCI BIOS, port blocks, device numbers, and the check of the buses. Helpers report
 * failure through an error string, which parse_options puts into the result. The usage text and
 * the option table are separate lists, which the parser does not read.
 */
#include "runners/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <array>
#include <optional>

#include "bench/bench.h"
#include "devices/card.h"
#include "devices/eeprom_image.h"

namespace bench {

namespace {
// The whole text must be one number no greater than max. Base 0 lets strtoul choose the notation:
// "0x10" is 16, "10" is 10 and "010" is octal, so 8.
std::optional<unsigned long> parse_number(const std::string &text, unsigned long max)
{
    // strtoul itself accepts a sign and turns "-1" into its largest value, so signs are refused
    // before it sees them.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return std::nullopt;
    // strtoul sets errno on overflow but does not clear it on success; a value left from an
    // earlier call would refuse a good number.
    errno = 0;
    char *end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    // end stops at the first character that is not part of the number, so "12x" is refused here.
    if (errno != 0 || end == nullptr || *end != '\0' || v > max) return std::nullopt;
    return v;
}

// A rate of a periodic fault, in events a second.  The slowest one has its
// first event an hour in, the runners' virtual time limit: a slower one would
// never show within a run, and its period in nanoseconds (1e9 / rate) would
// overflow the bench's clock for rates near 0 (1e-12 made the devices'
// next event wrap round to the past, and the run loop for ever).
constexpr double kSlowestRate = 1.0 / 3600;
// At this rate the period is 1e9 / 1e7 = 100 ns.
constexpr double kFastestRate = 1e7;

std::optional<double> parse_rate(const std::string &text)
{
    if (text.empty()) return std::nullopt;
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // The lower bound is written as a negated >= so that a NaN, which strtod reads from "nan", is
    // refused too: every comparison with it is false. An infinity fails the upper bound.
    if (end == nullptr || *end != '\0' || !(v >= kSlowestRate) || v > kFastestRate) return std::nullopt;
    return v;
}

// There is one part more than there are separators, empty ones included: "a,,b" gives "a", "" and
// "b", and an empty text gives one empty part. Callers decide what an empty part means.
std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    std::string::size_type from = 0;
    for (;;) {
        auto at = text.find(sep, from);
        // After the last separator at is npos, and at - from is then a huge count, which substr
        // cuts down to the rest of the text.
        parts.push_back(text.substr(from, at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

// bus=0|1 and dev=N, shared by --card, --device and --bridge.
bool parse_slot(const std::string &key, const std::string &value, Slot &slot, const char *option, std::string &error)
{
    // Any key but "bus" is taken as a device number, so callers pass only "bus" or "dev".
    auto n = parse_number(value, key == "bus" ? 1 : 31);
    if (!n) {
        error = std::string(option) + ": " + key + (key == "bus" ? " must be 0 or 1" : " must be a device from 0 to 31") +
                ", not '" + value + "'";
        return false;
    }
    if (key == "bus")
        slot.bus = static_cast<std::uint8_t>(*n);
    else
        slot.device = static_cast<std::uint8_t>(*n);
    // Setting slot.device also marks the number as given: number_devices keeps it and fills in
    // only the slots where it is still empty.
    return true;
}

// VVVV:DDDD
bool parse_pair(const std::string &value, std::uint16_t &a, std::uint16_t &b)
{
    auto colon = value.find(':');
    if (colon == std::string::npos) return false;
    // The prefix makes both halves hexadecimal as written: "8086:1229" becomes 0x8086 and 0x1229.
    // A half that already has its own 0x is refused, as "0x0x8086" stops at the second x.
    auto x = parse_number("0x" + value.substr(0, colon), 0xFFFF), y = parse_number("0x" + value.substr(colon + 1), 0xFFFF);
    // a and b are written only after both halves have passed, so a refused pair leaves the
    // defaults as they were.
    if (!x || !y || colon == 0 || colon + 1 == value.size()) return false;
    a = static_cast<std::uint16_t>(*x);
    b = static_cast<std::uint16_t>(*y);
    return true;
}

// KEY=VAL,... of one --device.
bool parse_device(const std::string &text, DeviceConfig &d, std::string &error)
{
    bool any_bar = false;
    for (const std::string &item : split(text, ',')) {
        // Empty items are skipped, so a trailing or doubled comma does no harm here; --card
        // refuses them.
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string::npos) {
            error = "--device: '" + item + "' is not KEY=VALUE";
            return false;
        }
        std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        if (key == "id" || key == "sub") {
            bool ok = key == "id" ? parse_pair(value, d.vendor, d.device) : parse_pair(value, d.subvendor, d.subid);
            if (!ok) {
                error = "--device: " + key + " must be VENDOR:DEVICE in hexadecimal, not '" + value + "'";
                return false;
            }
        } else if (key == "class") {
            auto n = parse_number(value, 0xFFFFFF);
            if (!n) {
                error = "--device: bad class code '" + value + "'";
                return false;
            }
            d.class_code = static_cast<std::uint32_t>(*n);
        } else if (key == "bus" || key == "dev") {
            // The length is tested before key[3] is read, and the digit range keeps the index into
            // bars within 0 to 5. "bar6" falls through to the unknown keys.
            if (!parse_slot(key, value, d.slot, "--device", error)) return false;
        } else if (key.size() == 4 && key.compare(0, 3, "bar") == 0 && key[3] >= '0' && key[3] <= '5') {
            auto colon = value.find(':');
            std::string base = value.substr(0, colon), size = colon == std::string::npos ? "" : value.substr(colon + 1);
            // Without a colon the size is the empty string, which parse_number refuses, so a
            // missing size and a bad one share one message.
            auto sz = parse_number(size, 256);
            // A power of two has no bit in common with the number below it: 32 & 31 is 0, while 24
            // & 23 is 16 and is refused.
            if (!sz || *sz < 4 || (*sz & (*sz - 1)) != 0) {
                error = "--device: " + key + " needs BASE:SIZE or bios:SIZE, SIZE a power of two from 4 to 256, not '" +
                        value + "'";
                return false;
            }
            DeviceConfig::Bar bar;
            bar.size = static_cast<std::uint32_t>(*sz);
            // With "bios" the base stays empty, and place_cards then reserves no ports for the
            // block.
            if (base != "bios") {
                auto b = parse_number(base, 0xFFFF);
                // The size is a power of two, so size - 1 masks the offset within a block: base
                // 0x1010 with size 32 gives 0x1010 & 0x1F = 0x10 and is refused.
                if (!b || (*b & (*sz - 1)) != 0) {
                    error = "--device: " + key + " base '" + base + "' is not a port aligned to the block's size";
                    return false;
                }
                bar.base = static_cast<std::uint16_t>(*b);
            }
            // A repeated barN replaces the earlier one.
            d.bars[static_cast<std::size_t>(key[3] - '0')] = bar;
            any_bar = true;
        } else {
            error = "--device: unknown key '" + key + "'";
            return false;
        }
    }
    // Checked after the loop, since the base registers may stand anywhere among the keys.
    if (!any_bar) {
        error = "--device: at least one I/O base register (bar0=BASE:SIZE, ...)";
        return false;
    }
    return true;
}

// KEY=VAL,... of --bridge.
bool parse_bridge(const std::string &text, BridgeConfig &b, std::string &error)
{
    for (const std::string &item : split(text, ',')) {
        if (item.empty()) continue;
        auto eq = item.find('=');
        // An item without '=' becomes a key with an empty value: "io" alone is then refused for
        // its value, and any other word as an unknown key or a bad slot number.
        std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (key == "bus" || key == "dev") {
            if (!parse_slot(key, value, b.slot, "--bridge", error)) return false;
        } else if (key == "io") {
            auto colon = value.find(':');
            auto first = parse_number(value.substr(0, colon), 0xFFFF);
            auto last = colon == std::string::npos ? std::nullopt : parse_number(value.substr(colon + 1), 0xFFFF);
            // The first port must have its low 12 bits clear and the last must have them all set,
            // so the window is a whole number of 4K pages: 0xD000:0xEFFF is two of them,
            // 0xD000:0xD7FF is refused.
            if (!first || !last || (*first & 0xFFF) != 0 || (*last & 0xFFF) != 0xFFF || *first > *last) {
                error = "--bridge: io must be FIRST:LAST on 4K bounds (0xD000:0xDFFF), not '" + value + "'";
                return false;
            }
            b.window = BridgeConfig::Window{static_cast<std::uint32_t>(*first), static_cast<std::uint32_t>(*last)};
        } else {
            error = "--bridge: unknown key '" + key + "'";
            return false;
        }
    }
    return true;
}

// eeprom=blank|FILE of --card: a blank board, or an image file in the
// dump's format.
bool parse_card_eeprom(const std::string &value, CardConfig &card, std::string &error)
{
    Eeprom93c46::Image image;
    if (value == "blank") {
        // An erased EEPROM reads as all ones in each word.
        image.fill(0xFFFF);
    } else if (value.empty() || !load_eeprom_file(value, image, error)) {
        // An empty name is not handed to load_eeprom_file, so error holds no reason then and the
        // message brings its own.
        error = "--card eeprom: " + (value.empty() ? std::string("blank or an image file") : error);
        return false;
    }
    card.eeprom.assign(image.begin(), image.end());
    return true;
}

// Which of a card's blocks the command line placed (bar1=, bar2=).
struct BarsGiven {
    // Kept beside the CardConfig because a bar1 or bar2 there has a default value, which looks the
    // same as one given with that very number.
    bool bar1 = false, bar2 = false;
    bool any() const { return bar1 || bar2; }
};

// The numbers of --card: subvendor, subid, bar1, bar2, irq (a key of none
// of them is refused as unknown once its value is a number).
bool parse_card_number(const std::string &key, const std::string &value, CardConfig &card, BarsGiven &bars_given,
                       std::string &error)
{
    // The marks are set before the value is checked; a bad value fails the whole parse, so a mark
    // without its address is never used.
    if (key == "bar1") bars_given.bar1 = true;
    if (key == "bar2") bars_given.bar2 = true;
    // The interrupt line is a single byte, the other keys are 16-bit words.
    unsigned long max = key == "irq" ? 0xFF : 0xFFFF;
    auto n = parse_number(value, max);
    if (!n) {
        error = "--card: bad number '" + value + "' for " + key;
        return false;
    }
    if (key == "subvendor")
        card.subvendor = static_cast<std::uint16_t>(*n);
    else if (key == "subid")
        card.subid = static_cast<std::uint16_t>(*n);
    else if (key == "bar1")
        card.bar1 = static_cast<std::uint16_t>(*n);
    else if (key == "bar2")
        card.bar2 = static_cast<std::uint16_t>(*n);
    else if (key == "irq")
        card.irq = static_cast<std::uint8_t>(*n);
    else {
        error = "--card: unknown key '" + key + "'";
        return false;
    }
    return true;
}

// One KEY=VAL of --card.
bool parse_card_key(const std::string &key, const std::string &value, CardConfig &card, BarsGiven &bars_given,
                    std::string &error)
{
    // The keys whose values are words or file names are dealt with first; whatever is left goes to
    // parse_card_number, which insists on a number.
    if (key == "eeprom") return parse_card_eeprom(value, card, error);
    if (key == "ids") {
        if (value == "bridge")
            card.ids = CardConfig::Ids::Bridge;
        else if (value == "maker")
            card.ids = CardConfig::Ids::Maker;
        else {
            error = "--card: ids must be bridge or maker, not '" + value + "'";
            return false;
        }
        return true;
    }
    if (key == "bars") {
        if (value != "bios") {
            error = "--card: bars must be bios, not '" + value + "'";
            return false;
        }
        // This outranks bar1= and bar2= of the same card: place_cards passes over a card with
        // bios_bars, neither reserving the given blocks nor choosing any.
        card.bios_bars = true;
        return true;
    }
    if (key == "bus" || key == "dev") return parse_slot(key, value, card.slot, "--card", error);
    if (key == "fixture") {
        if (value != "0" && value != "1") {
            error = "--card: fixture must be 0 or 1, not '" + value + "'";
            return false;
        }
        card.fixture = value == "1";
        return true;
    }
    return parse_card_number(key, value, card, bars_given, error);
}

// KEY=VAL,... of one --card.
bool parse_card(const std::string &text, CardConfig &card, BarsGiven &bars_given, std::string &error)
{
    // An empty value ("--card=") is a card with all its defaults. Without this return, split would
    // give one empty item, refused as not KEY=VALUE.
    if (text.empty()) return true;
    for (const std::string &item : split(text, ',')) {
        // The bare word is short for fixture=1 and the only item allowed to have no '='.
        if (item == "fixture") {
            card.fixture = true;
            continue;
        }
        auto eq = item.find('=');
        if (eq == std::string::npos) {
            error = "--card: '" + item + "' is not KEY=VALUE";
            return false;
        }
        // The item is cut at its first '=' only, so an EEPROM file name may contain '='. It cannot
        // contain a comma, since split has already cut the text there.
        if (!parse_card_key(item.substr(0, eq), item.substr(eq + 1), card, bars_given, error)) return false;
    }
    return true;
}

// Looks the text up in fault_table() and sets the matching member of f. Faults add up over
// repeated --fault options, as each call touches just its own row's member; giving a rate or a
// count again replaces the earlier value.
bool parse_fault(const std::string &name, Faults &f, std::string &error)
{
    for (const FaultRow &row : fault_table()) {
        // The member points into f itself. Its alternative must agree with the row's kind, or
        // std::get below throws std::bad_variant_access.
        const FaultRow::Member member = row.member(f);
        if (row.kind == FaultRow::Kind::Flag) {
            // A flag has to match in full, so a flag with "=1" after it ends as an unknown fault.
            if (name != row.name) continue;
            *std::get<bool *>(member) = true;
            return true;
        }
        // The '=' is part of the prefix, so a row's name cannot match a longer name that merely
        // starts with it. A rate or count given without a value matches no row and is reported as
        // unknown.
        const std::string prefix = std::string(row.name) + "=";
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string value = name.substr(prefix.size());
        if (row.kind == FaultRow::Kind::Rate) {
            auto r = parse_rate(value);
            if (!r) {
                error = "--fault " + std::string(row.name) + ": the rate must be a number of " +
                        std::string(row.value_unit) + " a second from 1/3600 (one an hour) to 1e7";
                return false;
            }
            *std::get<std::optional<double> *>(member) = *r;
        } else {
            // Zero is a valid count and still sets the member, which makes it different from a
            // fault not given.
            auto n = parse_number(value, 0xFFFFFFFFul);
            if (!n) {
                error = "--fault " + std::string(row.name) + ": a number of " + std::string(row.value_unit);
                return false;
            }
            *std::get<std::optional<unsigned> *>(member) = static_cast<unsigned>(*n);
        }
        return true;
    }
    error = "--fault: unknown fault '" + name + "'";
    return false;
}

// One option of the command line: its name, and its value, given after '='
// or, for an option that needs one, as the next argument.
struct OptionArg {
    // Both references are to parse_options' own argument list and loop index, so an OptionArg must
    // not outlive the turn of the loop that made it.
    const std::vector<std::string> &args;
    std::size_t &at;  // the option's index; take_value moves it on to the value's
    std::string name, value;
    bool inline_value = false;

    // A value that must be there: after '=', or else the next argument.
    bool take_value()
    {
        // "--trace=" counts as a value that is there but empty; an option that cannot use an empty
        // one must test for it, as file_name does.
        if (inline_value) return true;
        if (at + 1 >= args.size()) return false;
        // Moving the caller's index on keeps the loop from reading the value as an option. The
        // next argument is taken whatever it looks like: "--type --events" types the text
        // "--events".
        value = args[++at];
        return true;
    }
    // An option without a value: none after '='.
    bool no_value() const { return !inline_value; }
};

OptionArg option_arg(const std::vector<std::string> &args, std::size_t &at)
{
    OptionArg a{args, at, args[at], "", false};
    // Only the first '=' divides the argument: "--card=bus=1,dev=3" gives the name "--card" and
    // the value "bus=1,dev=3". An argument without the leading "--" is left whole.
    if (auto eq = a.name.find('='); a.name.compare(0, 2, "--") == 0 && eq != std::string::npos) {
        // The value is copied out before the name is cut short, since both come from the same
        // string.
        a.value = a.name.substr(eq + 1);
        a.name = a.name.substr(0, eq);
        a.inline_value = true;
    }
    return a;
}

// What an option table made of an option: taken, not one of its own, or
// refused (the error says why).
enum class Took { Taken, Unknown, Refused };

// Stores the message and yields Refused, so that a handler can report and leave in one return
// statement.
Took refuse(std::string &error, std::string message)
{
    error = std::move(message);
    return Took::Refused;
}

// The PCI functions of the command line, for the end of the parse: whether
// --card was given (the cards are then exactly these), which cards gave
// their BARs, whether --bios-assign was, and every function in
// command-line order, for their device numbers.
struct Layout {
    enum class Function { Card, Device, Bridge };
    bool cards_given = false;
    bool bios_assign = false;
    std::vector<BarsGiven> card_bars_given;
    std::vector<std::pair<Function, std::size_t>> order;  // the function and its index in its list
};

// Adds one card to three lists at once: the configuration, its BarsGiven and the command-line
// order. card_bars_given[i] must go on describing c.cards[i], as the later passes index both with
// the same i.
Took card_option(OptionArg &a, BenchConfig &c, Layout &layout, std::string &error)
{
    if (!a.take_value()) return refuse(error, "--card needs KEY=VALUE,...");
    // The configuration starts with its default cards; the first --card drops them, and later ones
    // only append.
    if (!layout.cards_given) c.cards.clear();
    layout.cards_given = true;
    if (c.cards.size() == kMaxCards) return refuse(error, "--card: at most 24 cards");
    CardConfig card;
    BarsGiven bars_given;
    if (!parse_card(a.value, card, bars_given, error)) return Took::Refused;
    c.cards.push_back(card);
    layout.card_bars_given.push_back(bars_given);
    layout.order.push_back({Layout::Function::Card, c.cards.size() - 1});
    return Took::Taken;
}

// The PC's PCI functions and its PCI BIOS: --card, --device, --bridge,
// --bios-assign, --rtc-periodic, --no-bios.
Took machine_option(OptionArg &a, BenchConfig &c, Layout &layout, std::string &error)
{
    if (a.name == "--card") return card_option(a, c, layout, error);
    if (a.name == "--device") {
        if (!a.take_value()) return refuse(error, "--device needs KEY=VALUE,...");
        DeviceConfig d;
        if (!parse_device(a.value, d, error)) return Took::Refused;
        c.devices.push_back(d);
        layout.order.push_back({Layout::Function::Device, c.devices.size() - 1});
    } else if (a.name == "--bridge") {
        // Refused before its value is read, as BenchConfig has room for one bridge.
        if (c.bridge) return refuse(error, "--bridge: one bridge at most");
        BridgeConfig b;
        // The value is optional, so it is taken only after '='. An argument that follows a bare
        // --bridge stays an option of its own.
        if (a.inline_value && !parse_bridge(a.value, b, error)) return Took::Refused;
        c.bridge = b;
        // There is no list of bridges, so the index is unused and stays 0.
        layout.order.push_back({Layout::Function::Bridge, 0});
    } else if (a.name == "--bios-assign") {
        layout.bios_assign = true;
        if (a.inline_value) {
            auto n = parse_number(a.value, 0xFF00);
            // The low byte must be clear: 0xC000 passes, 0xC080 leaves 0x80 and is refused. Port 0
            // is refused although it is on a bound.
            if (!n || *n == 0 || (*n & 0xFF) != 0)
                return refuse(error, "--bios-assign: a start port on a 256-port bound (0xC000), not '" + a.value + "'");
            c.bios_assign_start = static_cast<std::uint16_t>(*n);
        }
    } else if (a.name == "--rtc-periodic" && a.no_value()) {
        // A value after '=' makes the condition false, so "--rtc-periodic=1" is reported as an
        // unknown option.
        c.rtc_periodic = true;
    } else if (a.name == "--no-bios" && a.no_value()) {
        c.pci_bios = false;
    } else {
        // No value has been taken at this point, since take_value runs only after a name has
        // matched; run_option can therefore try the same OptionArg.
        return Took::Unknown;
    }
    return Took::Taken;
}

// N ms of virtual time, up to the runners' hour: --key-at-ms, --break-at-ms.
Took virtual_ms(OptionArg &a, std::optional<Nanos> &time, std::string &error)
{
    if (!a.take_value()) return refuse(error, a.name + " needs a number");
    auto n = parse_number(a.value, 3600ul * 1000ul);
    if (!n) return refuse(error, a.name + ": a virtual time in milliseconds, not '" + a.value + "'");
    // The number becomes Nanos before the multiplication: the largest, 3600000 ms, is 3.6e12 ns,
    // more than 32 bits can hold.
    time = Nanos{*n} * kMillisecond;
    return Took::Taken;
}

// A file to write: --trace, --eeprom-out.
Took file_name(OptionArg &a, std::string &file, std::string &error)
{
    if (!a.take_value() || a.value.empty()) return refuse(error, a.name + " needs a file name");
    file = a.value;
    return Took::Taken;
}

// The faults, the keyboard and what the run reports and writes.
Took run_option(OptionArg &a, Options &o, std::string &error)
{
    if (a.name == "--fault") {
        if (!a.take_value()) return refuse(error, "--fault needs a fault name");
        if (!parse_fault(a.value, o.config.faults, error)) return Took::Refused;
    } else if (a.name == "--key-after") {
        if (!a.take_value()) return refuse(error, "--key-after needs a number");
        auto n = parse_number(a.value, 0xFFFFFFFFul);
        // Polls are counted from 1, so 0 would name none of them.
        if (!n || *n == 0) return refuse(error, "--key-after: a number of polls from 1 up, not '" + a.value + "'");
        o.config.key_after = static_cast<unsigned>(*n);
        // Set by each option that supplies a key or typed text, but not by --break-at-ms, which is
        // no key.
        o.key_given = true;
    } else if (a.name == "--key-at-ms") {
        // The time goes straight into the configuration, but key_given may be set only once the
        // value has been accepted.
        if (virtual_ms(a, o.config.key_at, error) == Took::Refused) return Took::Refused;
        o.key_given = true;
    } else if (a.name == "--break-at-ms") {
        return virtual_ms(a, o.break_at, error);
    } else if (a.name == "--type") {
        // Any text, as a barcode scanner types it (its control characters
        // too): what the program makes of it is the program's to say.
        if (!a.take_value()) return refuse(error, "--type needs a line of text");
        // Each --type adds a line, in command-line order.
        o.config.typed.push_back(a.value);
        o.key_given = true;
    } else if (a.name == "--key-early" && a.no_value()) {
        o.config.key_early = true;
        o.key_given = true;
    } else if (a.name == "--events" && a.no_value()) {
        o.events = true;
    } else if (a.name == "--trace") {
        return file_name(a, o.config.trace_file, error);
    } else if (a.name == "--eeprom-out") {
        return file_name(a, o.eeprom_out, error);
    } else if (a.name == "--realtime" && a.no_value()) {
        o.realtime = true;
    } else {
        return Took::Unknown;
    }
    return Took::Taken;
}

// --bios-assign: every card whose BARs the command line did not give has
// them from the PCI BIOS (the default card's too).
void bios_assigns_bars(const Layout &layout, BenchConfig &c)
{
    if (!layout.bios_assign) return;
    // Without --card card_bars_given is empty, so cards_given has to be tested before it is
    // indexed. A card with just one of its two blocks given is left alone here; place_cards finds
    // the other.
    for (std::size_t i = 0; i < c.cards.size(); ++i)
        if (!layout.cards_given || !layout.card_bars_given[i].any()) c.cards[i].bios_bars = true;
}

// A block of I/O ports, [first, first + size).
struct PortBlock {
    std::uint32_t first, size;
    // The ends are exclusive, so neighbours do not overlap: E000h with 100h ports ends where E100h
    // begins. In 32 bits a block that reaches the top of the port space ends at 10000h without
    // wrapping to 0.
    bool overlaps(const PortBlock &b) const { return first < b.first + b.size && b.first < first + size; }
};

// Where a card's blocks are searched for: from the reference image's own
// places (BAR1 E000h, BAR2 E400h) up, then from the end of the PC's own
// ports up.  Each block starts on a 256-port bound: a bridge block there
// has bit 7 clear, which the PLX 9050 needs for its I/O access.
constexpr std::uint32_t kCardBlockStep = 0x100;
constexpr std::uint32_t kCardSearchLow = 0x1000;
// One past the last port, FFFFh.
constexpr std::uint32_t kPortSpaceEnd = 0x10000;

// Returns the first free start and adds the block to taken, so the next call steers clear of it.
// With E000h occupied by a block of at most 256 ports, the search from there tries E100h next.
std::optional<std::uint16_t> free_block(std::uint32_t from, std::uint32_t size, std::vector<PortBlock> &taken)
{
    // The second sweep starts low and runs to the top again; it matters only when nothing from the
    // preferred place upwards was free.
    for (std::uint32_t start : {from, kCardSearchLow})
        for (std::uint32_t at = start; at + size <= kPortSpaceEnd; at += kCardBlockStep) {
            const PortBlock b{at, size};
            bool free = true;
            for (const PortBlock &t : taken) free = free && !t.overlaps(b);
            if (!free) continue;
            taken.push_back(b);
            return static_cast<std::uint16_t>(at);
        }
    return std::nullopt;
}

// Cards whose blocks the command line did not place (and the PCI BIOS does
// not assign) get places of their own, clear of every block placed and of
// each other: the first such card the reference image's E000h and E400h
// when they are free, the next ones the next free blocks.  Two cards on one
// block of ports decode each other's accesses, which only a card placed so
// on purpose (bar1=, bar2=) may do.  The error, or nothing.
std::string place_cards(const Layout &layout, BenchConfig &c)
{
    // The default card keeps its default addresses. The return also protects the indexing below,
    // as card_bars_given has no entries without --card.
    if (!layout.cards_given) return "";
    std::vector<PortBlock> taken;
    // The two low bits of an I/O base register are not part of the address: 0xE001 gives E000h.
    const auto base = [](std::uint16_t bar) { return static_cast<std::uint32_t>(bar & 0xFFFC); };
    // All the given blocks are collected before any block is chosen, so an early card without
    // addresses also avoids the bar1= of a later one. Given blocks are not compared with each
    // other.
    for (std::size_t i = 0; i < c.cards.size(); ++i) {
        if (c.cards[i].bios_bars) continue;
        if (layout.card_bars_given[i].bar1) taken.push_back({base(c.cards[i].bar1), Card::kLcrPorts});
        if (layout.card_bars_given[i].bar2) taken.push_back({base(c.cards[i].bar2), Card::kAsicPorts});
    }
    for (const DeviceConfig &d : c.devices)
        for (const auto &bar : d.bars)
            if (bar && bar->base) taken.push_back({*bar->base & 0xFFFCu, bar->size});
    // last is inclusive, hence the 1: a window of 0xD000:0xDFFF is 0xDFFF + 1 - 0xD000 = 0x1000
    // ports.
    if (c.bridge && c.bridge->window) taken.push_back({c.bridge->window->first, c.bridge->window->last + 1 - c.bridge->window->first});
    // A fresh CardConfig supplies the addresses the search starts from.
    const CardConfig defaults;
    constexpr std::uint16_t kIoBit = 1;
    for (std::size_t i = 0; i < c.cards.size(); ++i) {
        CardConfig &card = c.cards[i];
        if (card.bios_bars) continue;
        const BarsGiven given = layout.card_bars_given[i];
        for (const bool bar1 : {true, false}) {
            // Only the missing block is chosen; one given on the command line stays exactly as it
            // was written.
            if (bar1 ? given.bar1 : given.bar2) continue;
            const auto at = free_block(base(bar1 ? defaults.bar1 : defaults.bar2), bar1 ? Card::kLcrPorts : Card::kAsicPorts, taken);
            // An empty result means both sweeps failed. Cards placed before this one keep their
            // blocks, but parse_options gives up on the error anyway.
            if (!at)
                return "--card: no free ports left for card " + std::to_string(i) + "'s " + (bar1 ? "bar1" : "bar2") +
                       " (give it bar1= and bar2=)";
            (bar1 ? card.bar1 : card.bar2) = static_cast<std::uint16_t>(*at | kIoBit);
        }
    }
    return "";
}

// Device numbers in the order of the command line (the default card
// first): the ones given are kept, the others take the next free one on
// their bus.  The error, or nothing.
std::string number_devices(const Layout &layout, BenchConfig &c, bool pc_bridges)
{
    std::vector<std::pair<Layout::Function, std::size_t>> functions = layout.order;
    // order has no entry for the default card, because no option made it; it goes to the front to
    // get its number first.
    if (!layout.cards_given) functions.insert(functions.begin(), {Layout::Function::Card, 0});
    // These point into c.cards, c.devices and c.bridge, so those must not grow or move while the
    // numbers are handed out.
    std::vector<Slot *> order;
    for (const auto &[function, n] : functions)
        order.push_back(function == Layout::Function::Card     ? &c.cards[n].slot
                        : function == Layout::Function::Device ? &c.devices[n].slot
                                                               : &c.bridge->slot);
    // Indexed by bus and then device; parse_slot has limited a given bus to 0 or 1 and a given
    // device to 0 to 31.
    std::array<std::array<bool, 32>, 2> used{};
    constexpr const char *kPcBridges[] = {"the host bridge", "the ISA bridge"};  // devices 0 and 1 of bus 0
    // The given numbers are all marked before any is chosen, so a function without dev= cannot
    // take one that a later option asks for.
    for (Slot *slot : order)
        if (slot->device) {
            // With pc_bridges false, devices 0 and 1 of bus 0 may be given like the others.
            if (pc_bridges && slot->bus == 0 && *slot->device < std::size(kPcBridges))
                return "PCI device " + std::to_string(*slot->device) + " of bus 0 is the PC's own, " +
                       kPcBridges[*slot->device] + " (cards and devices from 2 up)";
            if (used[slot->bus][*slot->device])
                return "PCI device " + std::to_string(*slot->device) + " of bus " + std::to_string(slot->bus) +
                       " given twice";
            used[slot->bus][*slot->device] = true;
        }
    if (pc_bridges) used[0][0] = used[0][1] = true;
    for (Slot *slot : order)
        if (!slot->device) {
            // With dev=8 given on bus 0, the next function without a number gets 9. Devices 2 to 7
            // of that bus are never chosen here and have to be asked for with dev=.
            unsigned d = slot->bus == 0 ? 8 : 0;
            while (d < 32 && used[slot->bus][d]) ++d;
            // Bus 0 has 24 numbers to hand out, 8 to 31, shared by cards, devices and the bridge;
            // bus 1 has all 32.
            if (d == 32) return "no free PCI device left on bus " + std::to_string(slot->bus);
            used[slot->bus][d] = true;
            slot->device = static_cast<std::uint8_t>(d);
        }
    return "";
}

// Bus 1 is there only behind the bridge, which sits on bus 0.  The error,
// or nothing.
std::string check_buses(const BenchConfig &c)
{
    // Tested after the whole command line has been read, since --bridge may follow the option that
    // puts a function on bus 1.
    for (const auto &d : c.devices)
        if (d.slot.bus == 1 && !c.bridge) return "--device bus=1 needs --bridge";
    for (const auto &card : c.cards)
        if (card.slot.bus == 1 && !c.bridge) return "--card bus=1 needs --bridge";
    // parse_bridge shares parse_slot and so accepts bus=1; it is turned down here.
    if (c.bridge && c.bridge->slot.bus != 0) return "--bridge sits on bus 0";
    return "";
}
}  // namespace

// Stops at the first error or at --help; the passes at the end run only when every argument was
// accepted. pc_bridges says whether devices 0 and 1 of bus 0 are kept for the PC's own bridges.
ParseResult parse_options(const std::vector<std::string> &args, bool pc_bridges)
{
    ParseResult r;
    // Returns a copy of r, with the options as far as they had been filled; on Error the status
    // and the message are what counts.
    auto fail = [&r](std::string message) {
        r.status = ParseResult::Status::Error;
        r.error = std::move(message);
        return r;
    };
    Layout layout;
    // i also moves inside the loop: take_value advances it through OptionArg's reference when the
    // value is the next argument.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &given = args[i];
        OptionArg a = option_arg(args, i);
        // Help takes effect where it stands: an error before it has already been returned, and
        // what comes after it is not looked at.
        if (a.name == "--help" || a.name == "-h") {
            r.status = ParseResult::Status::Help;
            return r;
        }
        std::string error;
        Took took = machine_option(a, r.options.config, layout, error);
        if (took == Took::Unknown) took = run_option(a, r.options, error);
        // The argument is quoted as it was given, with its "=value", since a value where none is
        // allowed also ends here.
        if (took == Took::Unknown) return fail("unknown option " + given);
        if (took == Took::Refused) return fail(error);
    }
    // This must come before place_cards, which leaves out the cards marked bios_bars; the other
    // way round it would look for ports those cards do not need.
    bios_assigns_bars(layout, r.options.config);
    if (std::string error = place_cards(layout, r.options.config); !error.empty()) return fail(error);
    if (std::string error = number_devices(layout, r.options.config, pc_bridges); !error.empty()) return fail(error);
    if (std::string error = check_buses(r.options.config); !error.empty()) return fail(error);
    return r;
}

// Tells for each option whether it takes a value. The parser does not consult it: a new option
// needs its branch in machine_option or run_option, a row here and its lines in option_list(), and
// the three have to agree. Optional means a value only after '='.
const std::vector<OptionRow> &bench_option_table()
{
    using enum OptionValue;
    // Built at the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<OptionRow> table = {
        {"--card", Required},       {"--device", Required},    {"--bridge", Optional},    {"--bios-assign", Optional},
        {"--rtc-periodic", None},   {"--no-bios", None},       {"--fault", Required},     {"--key-after", Required},
        {"--key-at-ms", Required},  {"--break-at-ms", Required}, {"--key-early", None},   {"--type", Required},     {"--events", None},
        {"--trace", Required},      {"--eeprom-out", Required}, {"--realtime", None},     {"--help", None},
        {"-h", None},
    };
    return table;
}

std::string option_list()
{
    // The neighbouring literals are joined by the compiler; the + signs are needed only around
    // fault_usage_lines(), whose text is made at run time.
    return "  --card KEY=VAL,...   a card (repeatable; when given, the cards are exactly\n"
           "                       these, in order):\n"
           "                         ids=bridge|maker  10B5:9050 (default) or 3F6D:7E5C\n"
           "                         subvendor=N       subsystem vendor id (0x9999)\n"
           "                         subid=N           subsystem id (0x7E5C)\n"
           "                         bar1=N            configuration word 14h (0xE001)\n"
           "                         bar2=N            configuration word 18h (0xE401); a card\n"
           "                                           without them gets blocks of its own,\n"
           "                                           clear of every block given (the next\n"
           "                                           card 0xE101 and 0xE501, ...)\n"
           "                         irq=N             interrupt line byte 3Ch (11)\n"
           "                         eeprom=blank|FILE the EEPROM at power-up: blank (the\n"
           "                                           bridge's defaults) or an image file\n"
           "                                           as EE7E5C dump prints it; the ids\n"
           "                                           then come from it (default: the\n"
           "                                           reference image PCI7E5C.EEP)\n"
           "                         bars=bios         BAR1 and BAR2 left to the PCI BIOS\n"
           "                         fixture[=1]       this card has the fixture and the faults\n"
           "                                           (default: the first card the program's\n"
           "                                           search finds)\n"
           "                         bus=0|1 dev=N     where it sits (next free device: 8 up\n"
           "                                           on bus 0, 0 up on bus 1 behind --bridge)\n"
           "  --device KEY=VAL,... a foreign PCI function (repeatable), in command-line order\n"
           "                       with the cards:\n"
           "                         id=VVVV:DDDD      vendor and device (8086:1229)\n"
           "                         sub=VVVV:DDDD     subsystem vendor and id (8086:0001)\n"
           "                         class=N           class code (0x020000)\n"
           "                         barN=BASE:SIZE    I/O base register N (0-5), SIZE 4..256\n"
           "                         barN=bios:SIZE    the same, left to the PCI BIOS\n"
           "                         bus=0|1 dev=N     as for --card\n"
           "  --bridge[=io=FIRST:LAST,dev=N]\n"
           "                       a PCI-to-PCI bridge with bus 1 behind it; its I/O window\n"
           "                       (4K bounds), or left to the PCI BIOS\n"
           "  --bios-assign[=START]\n"
           "                       the PCI BIOS assigns every card's BARs not given with\n"
           "                       bar1=/bar2= (and everything marked bios): 256-port blocks\n"
           "                       first, then 128-port ones, packed from START (0xC000)\n"
           "  --rtc-periodic       the real-time clock's periodic interrupt runs from\n"
           "                       power-up, IRQ 8 open (as while the BIOS's wait counts)\n"
           "  --no-bios            the PC has no PCI BIOS\n"
           "  --fault NAME         a fault of the card under test (the one with the fixture)\n"
           "                       or of the PC (repeatable; bench/README.md tells more):\n" +
           fault_usage_lines() +
           "  --key-after N        the N-th poll of the keyboard finds a key (1)\n"
           "  --key-early          a key is waiting before the program starts\n"
           "  --key-at-ms N        the key is pressed at N ms of virtual time\n"
           "  --type TEXT          TEXT is typed at the keyboard before the program starts,\n"
           "                       then Enter (repeatable: one line each, in order; read\n"
           "                       before the script's key)\n"
           "  --break-at-ms N      Ctrl-C is pressed at N ms of virtual time: at the next\n"
           "                       console output the program's int 23h handler runs, or\n"
           "                       with none of its own the program ends there (status 0)\n"
           "  --events             after the run, report tones, interrupt masks,\n"
           "                       vectors, unexpected interrupts, port violations\n"
           "                       and virtual time on stderr\n"
           "  --trace FILE.vcd     write the card's pins, the interrupt lines and the\n"
           "                       speaker as a Value Change Dump (GTKWave, sigrok)\n"
           "  --eeprom-out FILE    at the end, write the first card's EEPROM to FILE\n"
           "                       (an image file, for a later eeprom=FILE)\n"
           "  --realtime           run at a real bench's pace; in a terminal the closing\n"
           "                       pattern then waits for a key (unless --key-after or\n"
           "                       --key-early is given)\n"
           "  --help               this text\n";
}

std::string usage(std::string_view program)
{
    // A string_view cannot simply be joined to a literal with +, so the name is copied into a
    // string first.
    std::string p(program);
    return "usage: " + p + " [options]\n"
           "Runs the PCI-7E5C production test on the simulated bench.\n"
           "\n" +
           option_list() +
           "\n"
           "Numbers are in C notation (0x.. hexadecimal).  The exit status is the\n"
           "program's: 0 all tests passed, 1 a test failed, 2 nothing could be tested;\n"
           "2 also for a bad option.\n";
}

bool write_eeprom_out(Bench &bench, const std::string &path, std::string &error);


bool write_eeprom_out(Bench &bench, const std::string &path, std::string &error)
{
    // Tested first because card(0) below needs at least one card.
    if (bench.card_count() == 0) {
        error = "--eeprom-out: the bench has no card";
        return false;
    }
    // The card is the first in the bench's order, whether or not it is the one with the fixture.
    const std::string text =
        eeprom_text(bench.card(0).eeprom.contents(), "EEPROM of the bench's card at 00:08.0:");
    // Binary mode keeps the line ends as eeprom_text made them, on any host.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    // Closing flushes the buffered text, so a write that fails only then still shows in the
    // stream's state. A failed open shows there too, which lets one test cover both.
    f.close();
    if (!f) {
        error = "--eeprom-out: cannot write " + path;
        return false;
    }
    return true;
}

// Called after the run, to write the EEPROM file and finish the trace. Each failure goes to stderr
// under the program's name and gives false.
bool write_run_outputs(Bench &bench, const Options &options, std::string_view program)
{
    // %s needs a terminated string, which a string_view does not promise.
    const std::string name(program);
    // The EEPROM file comes first; if it fails, the function returns without calling finish_trace.
    if (std::string error; !options.eeprom_out.empty() && !write_eeprom_out(bench, options.eeprom_out, error)) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
        return false;
    }
    if (const std::string error = bench.finish_trace(); !error.empty()) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
        return false;
    }
    return true;
}

}  // namespace bench
