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
std::optional<unsigned long> parse_number(const std::string &text, unsigned long max)
{
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return std::nullopt;
    errno = 0;
    char *end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0' || v > max) return std::nullopt;
    return v;
}

// A rate of a periodic fault, in events a second.  The slowest one has its
// first event an hour in, the runners' virtual time limit: a slower one would
// never show within a run, and its period in nanoseconds (1e9 / rate) would
// overflow the bench's clock for rates near 0 (1e-12 made the devices'
// next event wrap round to the past, and the run loop for ever).
constexpr double kSlowestRate = 1.0 / 3600;
constexpr double kFastestRate = 1e7;

std::optional<double> parse_rate(const std::string &text)
{
    if (text.empty()) return std::nullopt;
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end == nullptr || *end != '\0' || !(v >= kSlowestRate) || v > kFastestRate) return std::nullopt;
    return v;
}

std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    std::string::size_type from = 0;
    for (;;) {
        auto at = text.find(sep, from);
        parts.push_back(text.substr(from, at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

// bus=0|1 and dev=N, shared by --card, --device and --bridge.
bool parse_slot(const std::string &key, const std::string &value, Slot &slot, const char *option, std::string &error)
{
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
    return true;
}

// VVVV:DDDD
bool parse_pair(const std::string &value, std::uint16_t &a, std::uint16_t &b)
{
    auto colon = value.find(':');
    if (colon == std::string::npos) return false;
    auto x = parse_number("0x" + value.substr(0, colon), 0xFFFF), y = parse_number("0x" + value.substr(colon + 1), 0xFFFF);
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
            if (!parse_slot(key, value, d.slot, "--device", error)) return false;
        } else if (key.size() == 4 && key.compare(0, 3, "bar") == 0 && key[3] >= '0' && key[3] <= '5') {
            auto colon = value.find(':');
            std::string base = value.substr(0, colon), size = colon == std::string::npos ? "" : value.substr(colon + 1);
            auto sz = parse_number(size, 256);
            if (!sz || *sz < 4 || (*sz & (*sz - 1)) != 0) {
                error = "--device: " + key + " needs BASE:SIZE or bios:SIZE, SIZE a power of two from 4 to 256, not '" +
                        value + "'";
                return false;
            }
            DeviceConfig::Bar bar;
            bar.size = static_cast<std::uint32_t>(*sz);
            if (base != "bios") {
                auto b = parse_number(base, 0xFFFF);
                if (!b || (*b & (*sz - 1)) != 0) {
                    error = "--device: " + key + " base '" + base + "' is not a port aligned to the block's size";
                    return false;
                }
                bar.base = static_cast<std::uint16_t>(*b);
            }
            d.bars[static_cast<std::size_t>(key[3] - '0')] = bar;
            any_bar = true;
        } else {
            error = "--device: unknown key '" + key + "'";
            return false;
        }
    }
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
        std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (key == "bus" || key == "dev") {
            if (!parse_slot(key, value, b.slot, "--bridge", error)) return false;
        } else if (key == "io") {
            auto colon = value.find(':');
            auto first = parse_number(value.substr(0, colon), 0xFFFF);
            auto last = colon == std::string::npos ? std::nullopt : parse_number(value.substr(colon + 1), 0xFFFF);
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

// KEY=VAL,... of one --card.
bool parse_card(const std::string &text, CardConfig &card, bool &bars_given, std::string &error)
{
    if (text.empty()) return true;
    for (const std::string &item : split(text, ',')) {
        if (item == "fixture") {
            card.fixture = true;
            continue;
        }
        auto eq = item.find('=');
        if (eq == std::string::npos) {
            error = "--card: '" + item + "' is not KEY=VALUE";
            return false;
        }
        std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        if (key == "eeprom") {
            // A blank board, or an image file in the dump's format.
            Eeprom93c46::Image image;
            if (value == "blank") {
                image.fill(0xFFFF);
            } else if (value.empty() || !load_eeprom_file(value, image, error)) {
                error = "--card eeprom: " + (value.empty() ? std::string("blank or an image file") : error);
                return false;
            }
            card.eeprom.assign(image.begin(), image.end());
            continue;
        }
        if (key == "ids") {
            if (value == "bridge")
                card.ids = CardConfig::Ids::Bridge;
            else if (value == "maker")
                card.ids = CardConfig::Ids::Maker;
            else {
                error = "--card: ids must be bridge or maker, not '" + value + "'";
                return false;
            }
            continue;
        }
        if (key == "bars") {
            if (value != "bios") {
                error = "--card: bars must be bios, not '" + value + "'";
                return false;
            }
            card.bios_bars = true;
            continue;
        }
        if (key == "bus" || key == "dev") {
            if (!parse_slot(key, value, card.slot, "--card", error)) return false;
            continue;
        }
        if (key == "fixture") {
            if (value != "0" && value != "1") {
                error = "--card: fixture must be 0 or 1, not '" + value + "'";
                return false;
            }
            card.fixture = value == "1";
            continue;
        }
        if (key == "bar1" || key == "bar2") bars_given = true;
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
    }
    return true;
}

bool parse_fault(const std::string &name, Faults &f, std::string &error)
{
    for (const FaultRow &row : fault_table()) {
        const FaultRow::Member member = row.member(f);
        if (row.kind == FaultRow::Kind::Flag) {
            if (name != row.name) continue;
            *std::get<bool *>(member) = true;
            return true;
        }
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
}  // namespace

ParseResult parse_options(const std::vector<std::string> &args)
{
    ParseResult r;
    Options &o = r.options;
    bool cards_given = false;
    bool bios_assign = false;
    std::vector<bool> card_bars_given;
    // The functions in the order given, for their device numbers.
    std::vector<Slot *> order;
    std::vector<std::pair<char, std::size_t>> order_items;  // 'c' card, 'd' device, 'b' bridge
    auto fail = [&r](std::string message) {
        r.status = ParseResult::Status::Error;
        r.error = std::move(message);
        return r;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i], value;
        bool inline_value = false;
        if (auto eq = arg.find('='); arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            inline_value = true;
        }
        auto take_value = [&]() -> bool {
            if (inline_value) return true;
            if (i + 1 >= args.size()) return false;
            value = args[++i];
            return true;
        };
        auto no_value = [&]() { return !inline_value; };

        if (arg == "--help" || arg == "-h") {
            r.status = ParseResult::Status::Help;
            return r;
        } else if (arg == "--card") {
            if (!take_value()) return fail("--card needs KEY=VALUE,...");
            if (!cards_given) o.config.cards.clear();
            cards_given = true;
            if (o.config.cards.size() == kMaxCards) return fail("--card: at most 24 cards");
            CardConfig card;
            bool bars_given = false;
            if (!parse_card(value, card, bars_given, r.error)) return fail(r.error);
            o.config.cards.push_back(card);
            card_bars_given.push_back(bars_given);
            order_items.push_back({'c', o.config.cards.size() - 1});
        } else if (arg == "--device") {
            if (!take_value()) return fail("--device needs KEY=VALUE,...");
            DeviceConfig d;
            if (!parse_device(value, d, r.error)) return fail(r.error);
            o.config.devices.push_back(d);
            order_items.push_back({'d', o.config.devices.size() - 1});
        } else if (arg == "--bridge") {
            if (o.config.bridge) return fail("--bridge: one bridge at most");
            BridgeConfig b;
            if (inline_value && !parse_bridge(value, b, r.error)) return fail(r.error);
            o.config.bridge = b;
            order_items.push_back({'b', 0});
        } else if (arg == "--bios-assign") {
            bios_assign = true;
            if (inline_value) {
                auto n = parse_number(value, 0xFF00);
                if (!n || *n == 0 || (*n & 0xFF) != 0)
                    return fail("--bios-assign: a start port on a 256-port bound (0xC000), not '" + value + "'");
                o.config.bios_assign_start = static_cast<std::uint16_t>(*n);
            }
        } else if (arg == "--rtc-periodic" && no_value()) {
            o.config.rtc_periodic = true;
        } else if (arg == "--no-bios" && no_value()) {
            o.config.pci_bios = false;
        } else if (arg == "--fault") {
            if (!take_value()) return fail("--fault needs a fault name");
            if (!parse_fault(value, o.config.faults, r.error)) return fail(r.error);
        } else if (arg == "--key-after") {
            if (!take_value()) return fail("--key-after needs a number");
            auto n = parse_number(value, 0xFFFFFFFFul);
            if (!n || *n == 0) return fail("--key-after: a number of polls from 1 up, not '" + value + "'");
            o.config.key_after = static_cast<unsigned>(*n);
            o.key_given = true;
        } else if (arg == "--key-at-ms") {
            if (!take_value()) return fail("--key-at-ms needs a number");
            auto n = parse_number(value, 3600ul * 1000ul);
            if (!n) return fail("--key-at-ms: a virtual time in milliseconds, not '" + value + "'");
            o.config.key_at = Nanos{*n} * kMillisecond;
            o.key_given = true;
        } else if (arg == "--break-at-ms") {
            if (!take_value()) return fail("--break-at-ms needs a number");
            auto n = parse_number(value, 3600ul * 1000ul);
            if (!n) return fail("--break-at-ms: a virtual time in milliseconds, not '" + value + "'");
            o.break_at = Nanos{*n} * kMillisecond;
        } else if (arg == "--key-early" && no_value()) {
            o.config.key_early = true;
            o.key_given = true;
        } else if (arg == "--events" && no_value()) {
            o.events = true;
        } else if (arg == "--trace") {
            if (!take_value() || value.empty()) return fail("--trace needs a file name");
            o.config.trace_file = value;
        } else if (arg == "--eeprom-out") {
            if (!take_value() || value.empty()) return fail("--eeprom-out needs a file name");
            o.eeprom_out = value;
        } else if (arg == "--realtime" && no_value()) {
            o.realtime = true;
        } else {
            return fail("unknown option " + args[i]);
        }
    }
    if (!cards_given) card_bars_given.assign(o.config.cards.size(), false);
    if (bios_assign)
        for (std::size_t i = 0; i < o.config.cards.size(); ++i)
            if (!card_bars_given[i]) o.config.cards[i].bios_bars = true;
    if (!cards_given) order_items.insert(order_items.begin(), {'c', 0});
    // Device numbers in the order of the command line: the ones given are
    // kept, the others take the next free one on their bus.
    for (const auto &[kind, n] : order_items)
        order.push_back(kind == 'c' ? &o.config.cards[n].slot : kind == 'd' ? &o.config.devices[n].slot
                                                                            : &o.config.bridge->slot);
    std::array<std::array<bool, 32>, 2> used{};
    used[0][0] = used[0][1] = true;  // host bridge, ISA bridge
    for (Slot *slot : order)
        if (slot->device) {
            if (used[slot->bus][*slot->device]) return fail("PCI device " + std::to_string(*slot->device) + " of bus " +
                                                            std::to_string(slot->bus) + " given twice");
            used[slot->bus][*slot->device] = true;
        }
    for (Slot *slot : order)
        if (!slot->device) {
            unsigned d = slot->bus == 0 ? 8 : 0;
            while (d < 32 && used[slot->bus][d]) ++d;
            if (d == 32) return fail("no free PCI device left on bus " + std::to_string(slot->bus));
            used[slot->bus][d] = true;
            slot->device = static_cast<std::uint8_t>(d);
        }
    for (const auto &d : o.config.devices)
        if (d.slot.bus == 1 && !o.config.bridge) return fail("--device bus=1 needs --bridge");
    for (const auto &c : o.config.cards)
        if (c.slot.bus == 1 && !o.config.bridge) return fail("--card bus=1 needs --bridge");
    if (o.config.bridge && o.config.bridge->slot.bus != 0) return fail("--bridge sits on bus 0");
    return r;
}

const std::vector<OptionRow> &bench_option_table()
{
    using enum OptionValue;
    static const std::vector<OptionRow> table = {
        {"--card", Required},       {"--device", Required},    {"--bridge", Optional},    {"--bios-assign", Optional},
        {"--rtc-periodic", None},   {"--no-bios", None},       {"--fault", Required},     {"--key-after", Required},
        {"--key-at-ms", Required},  {"--break-at-ms", Required}, {"--key-early", None},   {"--events", None},
        {"--trace", Required},      {"--eeprom-out", Required}, {"--realtime", None},     {"--help", None},
        {"-h", None},
    };
    return table;
}

std::string option_list()
{
    return "  --card KEY=VAL,...   a card (repeatable; when given, the cards are exactly\n"
           "                       these, in order):\n"
           "                         ids=bridge|maker  10B5:9050 (default) or 3F6D:7E5C\n"
           "                         subvendor=N       subsystem vendor id (0x9999)\n"
           "                         subid=N           subsystem id (0x7E5C)\n"
           "                         bar1=N            configuration word 14h (0xE001)\n"
           "                         bar2=N            configuration word 18h (0xE401)\n"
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
    if (bench.card_count() == 0) {
        error = "--eeprom-out: the bench has no card";
        return false;
    }
    const std::string text =
        eeprom_text(bench.card(0).eeprom.contents(), "EEPROM of the bench's card at 00:08.0:");
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    if (!f) {
        error = "--eeprom-out: cannot write " + path;
        return false;
    }
    return true;
}

bool write_run_outputs(Bench &bench, const Options &options, std::string_view program)
{
    const std::string name(program);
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
