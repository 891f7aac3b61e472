#include "bench/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "bench/eeprom_file.h"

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

std::optional<double> parse_rate(const std::string &text)
{
    if (text.empty()) return std::nullopt;
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end == nullptr || *end != '\0' || !(v > 0) || v > 1e7) return std::nullopt;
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

// KEY=VAL,... of one --card.
bool parse_card(const std::string &text, CardConfig &card, std::string &error)
{
    if (text.empty()) return true;
    for (const std::string &item : split(text, ',')) {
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
    struct Flag {
        const char *name;
        bool Faults::*field;
    };
    static const Flag flags[] = {
        {"di-stuck-high", &Faults::di_stuck_high},
        {"di-stuck-low", &Faults::di_stuck_low},
        {"di-swap-0-2", &Faults::di_swap_0_2},
        {"no-counter-input", &Faults::no_counter_input},
        {"no-index", &Faults::no_index},
        {"latch-preset", &Faults::latch_preset},
        {"no-reset", &Faults::no_reset},
        {"no-interrupt", &Faults::no_interrupt},
        {"int-storm", &Faults::int_storm},
        {"eeprom-absent", &Faults::eeprom_absent},
        {"eeprom-absent-low", &Faults::eeprom_absent_low},
        {"eeprom-stuck-busy", &Faults::eeprom_stuck_busy},
        {"eeprom-write-protect", &Faults::eeprom_write_protect},
        {"bios-garbage-search", &Faults::bios_garbage_search},
        {"timer2-dead", &Faults::timer2_dead},
        {"port61-toggles", &Faults::port61_toggles},
    };
    for (const Flag &flag : flags) {
        if (name == flag.name) {
            f.*flag.field = true;
            return true;
        }
    }
    const std::string rate = "int-rate=";
    if (name.compare(0, rate.size(), rate) == 0) {
        auto r = parse_rate(name.substr(rate.size()));
        if (!r) {
            error = "--fault int-rate: the rate must be a positive number of interrupts a second";
            return false;
        }
        f.int_rate = *r;
        return true;
    }
    const std::string shared = "shared-line=";
    if (name.compare(0, shared.size(), shared) == 0) {
        auto r = parse_rate(name.substr(shared.size()));
        if (!r) {
            error = "--fault shared-line: the rate must be a positive number of pulses a second";
            return false;
        }
        f.shared_line = *r;
        return true;
    }
    const std::string fail_after = "bios-config-fail-after=";
    if (name.compare(0, fail_after.size(), fail_after) == 0) {
        auto n = parse_number(name.substr(fail_after.size()), 0xFFFFFFFFul);
        if (!n) {
            error = "--fault bios-config-fail-after: a number of configuration accesses";
            return false;
        }
        f.bios_config_fail_after = static_cast<unsigned>(*n);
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
            if (!parse_card(value, card, r.error)) return fail(r.error);
            o.config.cards.push_back(card);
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
            return fail("unknown option '" + args[i] + "'");
        }
    }
    return r;
}

std::string usage(std::string_view program)
{
    std::string p(program);
    return "usage: " + p + " [options]\n"
           "Runs the PCI-7E5C production test on the simulated bench.\n"
           "\n"
           "  --card KEY=VAL,...   a card (repeatable; when given, the cards are exactly\n"
           "                       these, in order; the first with subsystem ids\n"
           "                       9999:7E5C has the loop-back fixture and the faults):\n"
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
           "  --no-bios            the PC has no PCI BIOS\n"
           "  --fault NAME         a fault of the card under test or its fixture (repeatable):\n"
           "                         di-stuck-high di-stuck-low di-swap-0-2\n"
           "                         no-counter-input no-index latch-preset no-reset\n"
           "                         no-interrupt int-rate=N int-storm\n"
           "                         eeprom-absent eeprom-absent-low\n"
           "                         eeprom-stuck-busy eeprom-write-protect\n"
           "                       and of the PC:\n"
           "                         shared-line=HZ (another device pulses the card's line)\n"
           "                         bios-garbage-search bios-config-fail-after=N\n"
           "                         timer2-dead (timer channel 2 never counts)\n"
           "                         port61-toggles (61h bits 4 and 5 toggle at each read)\n"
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
           "  --help               this text\n"
           "\n"
           "Numbers are in C notation (0x.. hexadecimal).  The exit status is the\n"
           "program's: 0 all tests passed, 1 a test failed, 2 nothing could be tested;\n"
           "2 also for a bad option.\n";
}

Options parse_options_or_exit(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    const char *program = argc > 0 ? argv[0] : "test7e5c-sim";
    ParseResult r = parse_options(args);
    switch (r.status) {
    case ParseResult::Status::Help:
        std::fputs(usage(program).c_str(), stdout);
        std::exit(0);
    case ParseResult::Status::Error:
        std::fprintf(stderr, "%s: %s\n%s", program, r.error.c_str(), usage(program).c_str());
        std::exit(2);
    case ParseResult::Status::Run: break;
    }
    return r.options;
}

}  // namespace bench
