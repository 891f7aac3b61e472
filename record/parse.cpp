// The console report of TEST7E5C, or of EE7E5C's program and compare, into
// a record.  The report is read line by line as the programs print it; a
// line this parser does not know is passed over, and a "!!!!!" line it
// does not know is kept as the failure OTHER, so that nothing an operator
// saw is missing from the record.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "record.h"

namespace record {
namespace {

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool has(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

std::string trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

// The signed decimal number after `key` in `s`.
std::optional<long> number_after(std::string_view s, std::string_view key)
{
    const size_t at = s.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string rest(s.substr(at + key.size()));
    char *end = nullptr;
    const long n = std::strtol(rest.c_str(), &end, 10);
    if (end == rest.c_str()) return std::nullopt;
    return n;
}

// The hexadecimal number after `key` (a "0x" or a trailing "h" allowed).
std::optional<long> hex_after(std::string_view s, std::string_view key)
{
    const size_t at = s.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string rest(s.substr(at + key.size()));
    char *end = nullptr;
    const long n = std::strtol(rest.c_str(), &end, 16);
    if (end == rest.c_str()) return std::nullopt;
    return n;
}

// --- the production test ------------------------------------------------------------

constexpr std::string_view kSeparator = "==================================================";
constexpr std::string_view kVerdictOk = "==========> TEST OK <=============";
constexpr std::string_view kVerdictError = "==========> TEST ERROR <==========";

// The loop-back fixture reads the complement of every output.
constexpr long kByteMask = 0xFF;
constexpr long kResetPattern = 0x5A;
constexpr long kResetPatternBack = 0xA5;
constexpr long kAfterResetBack = 0xFF;  // outputs cleared by the reset
constexpr int kDioPatterns = 8;

struct Window {
    long low, high;
};
constexpr Window kCounterWindow[3] = {{-1001, -999}, {999, 1001}, {-401, -399}};
constexpr long kLatched[3] = {-1000, 1000, -400};
constexpr Window kInterruptWindow = {203, 208};

enum TestIndex { kReset, kDio, kCounter, kInterrupt, kTests };
constexpr const char *kTestName[kTests] = {"reset", "dio", "counter", "interrupt"};
constexpr std::string_view kHeadline[kTests] = {
    ">>> Reset Test for PCI_7E5C:", ">>> DIO Test for PCI_7E5C:", ">>> Counter Test for PCI_7E5C:",
    ">>> ASIC Function Test for PCI_7E5C:"};
constexpr std::string_view kResultName[kTests] = {"Reset Test", "DIO read back test", "Counter Test",
                                                  "ASIC Function Test"};

// The discovery lines: the start of the reason's text and its code.
struct Known {
    std::string_view text;
    const char *code;
};
constexpr Known kDiscovery[] = {
    {"!!!!! No PCI BIOS", "NO-BIOS"},
    {"!!!!! More than ", "TOO-MANY-CARDS"},
    {"!!!!! A configuration read of ", "CFG-READ"},
    {"lies among the PC's own ports", "CARD-LOW-PORTS"},
    {"cannot move past FFFF", "CARD-PAST-FFFF"},
    {"outside the window of bridge", "CARD-OUTSIDE-WINDOW"},
    {"cannot be checked", "CARD-UNCHECKED"},
    {"decodes.", "CARD-MOVE-HELD"},
    {"the PCI BIOS did not move", "CARD-MOVE-REFUSED"},
    {"refused (reason", "CARD-REFUSED"},
};

Check counter_check(int n, long value)
{
    const Window w = kCounterWindow[n - 1];
    return {"counter", "CNT" + std::to_string(n), value, w.low, w.high, std::nullopt,
            value >= w.low && value <= w.high ? Outcome::Pass : Outcome::Fail};
}

std::string range_code(const char *name, long value, Window w)
{
    if (value == 0) return std::string(name) + "-NONE";
    return std::string(name) + (value < w.low ? "-LOW" : value > w.high ? "-HIGH" : "-RANGE");
}

void parse_test(const std::vector<std::string> &lines, Record &r)
{
    TestResult tests[kTests];
    for (int t = 0; t < kTests; ++t) tests[t].name = kTestName[t];
    bool started[kTests] = {}, ended[kTests] = {};
    bool dio_failed[kDioPatterns] = {};
    bool io_warning = false, pc_line = false, no_card = false, verdict = false;
    int current = -1;

    auto fail = [&](std::string code, const std::string &line, bool warning = false) {
        r.failures.push_back({std::move(code), line, warning});
    };

    for (const std::string &line : lines) {
        if (starts(line, "Base address of PCI-7E5C card[0]: ")) {
            r.board.base = trim(line.substr(34));
            continue;
        }
        if (starts(line, "IRQ Channel  of PCI-7E5C card[0]: ")) {
            if (auto n = number_after(line, ": ")) r.board.irq = static_cast<int>(*n);
            continue;
        }
        if (starts(line, kVerdictOk) || starts(line, kVerdictError)) {
            verdict = true;
            r.verdict = no_card ? "nothing" : starts(line, kVerdictOk) ? "pass" : "fail";
            continue;
        }
        if (starts(line, kSeparator)) {
            // A test that printed no result line ended after its headline:
            // the interrupt test with no line to count on.
            if (current == kInterrupt && !ended[kInterrupt]) {
                ended[kInterrupt] = true;
                tests[kInterrupt].outcome = Outcome::Fail;
                if (!pc_line) fail("INT-NO-LINE", "(the interrupt test ended after its headline: no interrupt line)");
            }
            current = -1;
            continue;
        }
        bool headline = false;
        for (int t = 0; t < kTests; ++t)
            if (starts(line, kHeadline[t])) {
                current = t;
                started[t] = headline = true;
            }
        if (headline) continue;

        bool result = false;
        for (int t = 0; t < kTests; ++t) {
            const std::string ok = "----- Test Result: " + std::string(kResultName[t]) + " OK!!";
            const std::string error = "!!!!! Test Result: " + std::string(kResultName[t]) + " Error!!";
            if (line != ok && line != error) continue;
            result = ended[t] = true;
            tests[t].outcome = line == ok ? Outcome::Pass : Outcome::Fail;
            if (t == kReset) {
                if (!io_warning)
                    r.checks.push_back({"reset", "IO", kResetPatternBack, kResetPatternBack, kResetPatternBack,
                                        kResetPattern, Outcome::Pass});
                const bool ok_reset = line == ok;
                r.checks.push_back({"reset", "RESET", ok_reset ? std::optional<long>(kAfterResetBack) : std::nullopt,
                                    kAfterResetBack, kAfterResetBack, 0,
                                    ok_reset ? Outcome::Pass : Outcome::Fail});
                if (!ok_reset) fail("RST-NOT-CLEARED", line);
            }
            if (t == kDio)
                for (int bit = 0; bit < kDioPatterns; ++bit)
                    if (!dio_failed[bit]) {
                        const long out = 1L << bit;
                        r.checks.push_back({"dio", "DIO" + std::to_string(bit), kByteMask - out, kByteMask - out,
                                            kByteMask - out, out, Outcome::Pass});
                    }
        }
        if (result) continue;

        if (line == "        => IO Error") {
            io_warning = true;
            r.checks.push_back({"reset", "IO", std::nullopt, kResetPatternBack, kResetPatternBack, kResetPattern,
                                Outcome::Warn});
            fail("RST-IO", line, true);
            continue;
        }
        if (starts(line, "DIO error: D.Out=0x")) {
            const long out = hex_after(line, "D.Out=0x").value_or(-1);
            const long in = hex_after(line, "D.In=0x").value_or(-1);
            int bit = -1;
            for (int b = 0; b < kDioPatterns; ++b)
                if (out == (1L << b)) bit = b;
            if (bit >= 0) dio_failed[bit] = true;
            r.checks.push_back({"dio", bit >= 0 ? "DIO" + std::to_string(bit) : "DIO", in, kByteMask - out,
                                kByteMask - out, out, Outcome::Fail});
            fail(bit >= 0 ? "DIO-B" + std::to_string(bit) : "DIO", line);
            continue;
        }
        if (starts(line, "----- Counter ") || starts(line, "!!!!! Counter ")) {
            const long n = number_after(line, "Counter ").value_or(0);
            const std::optional<long> value = number_after(line, "=");
            if (n >= 1 && n <= 3 && value) {
                Check c = counter_check(static_cast<int>(n), *value);
                if (starts(line, "!!!!!")) {
                    c.outcome = Outcome::Fail;  // the program's judgement, as printed
                    fail(range_code(c.name.c_str(), *value, kCounterWindow[n - 1]), line);
                }
                r.checks.push_back(c);
                continue;
            }
        }
        if (starts(line, "----- Index Latch Register initial OK!!")) {
            r.checks.push_back({"counter", "LATCH-INITIAL", 0, 0, 0, std::nullopt, Outcome::Pass});
            continue;
        }
        if (starts(line, " !!!!! Index Latch Register Initial Error")) {
            r.checks.push_back({"counter", "LATCH-INITIAL", std::nullopt, 0, 0, std::nullopt, Outcome::Fail});
            fail("LATCH-INITIAL", line);
            continue;
        }
        if (starts(line, "----- Index Latch Register 1~3 Read OK!!")) {
            for (int i = 0; i < 3; ++i)
                r.checks.push_back({"counter", "LATCH" + std::to_string(i + 1), kLatched[i], kLatched[i], kLatched[i],
                                    std::nullopt, Outcome::Pass});
            continue;
        }
        if (starts(line, " !!!!! Index Latch Register 1~3 Error,v1~3=")) {
            long v[3] = {0, 0, 0};
            std::sscanf(line.c_str() + line.find('=') + 1, "%ld,%ld,%ld", &v[0], &v[1], &v[2]);
            for (int i = 0; i < 3; ++i)
                r.checks.push_back({"counter", "LATCH" + std::to_string(i + 1), v[i], kLatched[i], kLatched[i],
                                    std::nullopt, v[i] == kLatched[i] ? Outcome::Pass : Outcome::Fail});
            fail("LATCH-VALUE", line);
            continue;
        }
        if (starts(line, "----- H/W INT1 Count Test OK!! (Count=") ||
            starts(line, "!!!!! H/W INT1 Count Test Error, Count=")) {
            const long count = number_after(line, "Count=").value_or(0);
            const bool ok = starts(line, "-----");
            r.checks.push_back({"interrupt", "INT1", count, kInterruptWindow.low, kInterruptWindow.high,
                                std::nullopt, ok ? Outcome::Pass : Outcome::Fail});
            if (!ok) fail(range_code("INT1", count, kInterruptWindow), line);
            continue;
        }
        if (starts(line, "!!!!! IRQ ") && has(line, "is the PC's own line")) {
            pc_line = true;
            fail("INT-PC-LINE", line);
            continue;
        }
        if (starts(line, "!!!!! No PCI-7E5C card found")) {
            no_card = true;
            fail("NO-CARD", line);
            continue;
        }
        bool known = false;
        if (current < 0 && starts(line, "!!!!!"))
            for (const Known &k : kDiscovery)
                if (!known && (starts(line, k.text) || has(line, k.text))) {
                    fail(k.code, line);
                    known = true;
                }
        if (!known && has(line, "!!!!!")) fail("OTHER", line);
    }

    // What discovery refused does not fail a run that tested a card.
    if (!no_card)
        for (Failure &f : r.failures)
            for (const Known &k : kDiscovery)
                if (f.code == k.code) f.warning = true;

    for (int t = 0; t < kTests; ++t) {
        if (started[t] && !ended[t]) tests[t].outcome = Outcome::NotRun;  // cut off inside the test
        if (started[t] || !no_card) r.tests.push_back(tests[t]);
    }
    r.cut_off = !verdict;
    if (r.cut_off) r.verdict.clear();
}

// --- the EEPROM utility ---------------------------------------------------------------

constexpr Known kImageFaults[] = {
    {"!!!!! ids ", "EE-IMAGE-IDS"},
    {"!!!!! subsystem ", "EE-IMAGE-SUBSYSTEM"},
    {"!!!!! interrupt pin ", "EE-IMAGE-PIN"},
    {"!!!!! local space 0 ", "EE-IMAGE-ASIC"},
};

// Lines after which nothing was done (status 2): a bad request or file.
constexpr Known kNothingDone[] = {
    {"REFUSED: ", "EE-REFUSED"},
    {"Bad request", "EE-BAD-REQUEST"},
    {"usage: ", "EE-BAD-REQUEST"},
    {"Bad file name ", "EE-BAD-NAME"},
    {"Cannot open ", "EE-FILE"},
    {"Cannot read ", "EE-FILE"},
};

// "word 0A" or "word 0Ah": the word number, from the line's start.
std::optional<long> word_of(std::string_view line) { return hex_after(line, "word "); }

std::string word_name(long w)
{
    char text[16];
    std::snprintf(text, sizeof text, "word %02lX", w);
    return text;
}

void parse_eeprom(const std::vector<std::string> &lines, Record &r)
{
    bool forced = false, finished = false, nothing = false, failed = false, serial_read = false;
    if (r.request.empty())
        for (const std::string &line : lines) {
            if (has(line, " gives the board:") || starts(line, "Programmed words ") ||
                starts(line, "Programmed the 64 words") || has(line, " now holds: "))
                r.request = "program";
            else if (has(line, " equals ") || has(line, " words 00h-31h differ from ") || has(line, " words differ from ") ||
                     has(line, ": EEPROM "))
                r.request = "compare";
            else if (starts(line, "Wrote the serial ") || starts(line, "Scan the board's barcode"))
                r.request = "serial";
        }
    auto fail = [&](std::string code, const std::string &line, bool warning = false) {
        r.failures.push_back({std::move(code), line, warning});
    };
    for (const std::string &line : lines) {
        // The board as the program names one off the card list: "the board at 00:09.0".
        if (const size_t at = line.find("the board at "); at != std::string::npos && r.board.location.empty())
            r.board.location = line.substr(at + 13, 7);
        // The board's serial as the utility read it after its request:
        // "Words 32h-3Fh, kept: serial SN-0001" (dump, status, program,
        // compare, serial).  It wins over one known from before the run
        // (a DOS station's list): serial may have just written another.
        if (starts(line, "Words 32h-3Fh") && !serial_read)
            if (const size_t at = line.find(": serial "); at != std::string::npos) {
                r.board.serial = line.substr(at + 9);
                serial_read = true;
                continue;
            }
        if (line == "force: writing it all the same.") {
            forced = true;
            continue;
        }
        bool matched = false;
        for (const Known &k : kImageFaults)
            if (starts(line, k.text)) {
                fail(k.code, line);
                matched = true;
            }
        for (const Known &k : kNothingDone)
            if (!matched && starts(line, k.text)) {
                fail(k.code, line);
                matched = nothing = finished = true;
            }
        if (!matched && has(line, ": not an EEPROM image: ")) {
            fail("EE-IMAGE-FILE", line);
            matched = nothing = finished = true;
        }
        if (matched) continue;
        if (starts(line, "word ") && has(line, ": WRITE FAILED")) {
            const long w = word_of(line).value_or(-1);
            r.checks.push_back({"eeprom", word_name(w), hex_after(line, "but "), std::nullopt, std::nullopt,
                                hex_after(line, "FAILED, "), Outcome::Fail});
            fail("EE-WRITE", line);
            failed = finished = true;
            continue;
        }
        if (starts(line, "word ") && has(line, ": EEPROM ")) {  // compare: a word that differs
            const long w = word_of(line).value_or(-1);
            const std::optional<long> eeprom = hex_after(line, ": EEPROM ");
            const size_t comma = line.rfind(' ');
            const std::optional<long> image =
                comma == std::string::npos ? std::nullopt : hex_after(std::string_view(line).substr(comma), " ");
            r.checks.push_back({"eeprom", word_name(w), eeprom, image, image, std::nullopt, Outcome::Fail});
            char code[16];
            std::snprintf(code, sizeof code, "EE-DIFF-%02lX", w);
            fail(code, line);
            continue;
        }
        if (starts(line, "Stopped by Ctrl-C")) {
            fail("EE-STOPPED", line);
            failed = finished = true;
            continue;
        }
        // No PCI BIOS, no card, nothing at the location, or a device the
        // utility leaves untouched: nothing was done (status 2).
        if (line == "No PCI BIOS.") {
            fail("NO-BIOS", line);
            nothing = finished = true;
            continue;
        }
        if (starts(line, "No PCI-7E5C card found") || starts(line, "No card ")) {
            fail("NO-CARD", line);
            nothing = finished = true;
            continue;
        }
        if (starts(line, "No device at ") || has(line, ": not touched")) {
            fail("NO-DEVICE", line);
            nothing = finished = true;
            continue;
        }
        // The older utility's lines too ("the 64 words", "64 words"): its
        // logs are still ingested.
        if (starts(line, "Programmed words 00h-31h of ") || starts(line, "Programmed the 64 words of ") ||
            starts(line, "Wrote the serial to ") ||
            (has(line, " equals ") && (has(line, "(words 00h-31h)") || has(line, "(64 words)")))) {
            finished = true;
            continue;
        }
        if (has(line, " of words 00h-31h differ from ") || has(line, " of 64 words differ from ")) {
            failed = finished = true;
            continue;
        }
        // What discovery refused, as the production test prints it.
        if (starts(line, "!!!!!")) {
            const char *code = "OTHER";
            for (const Known &k : kDiscovery)
                if (code[0] == 'O' && has(line, k.text)) code = k.code;
            fail(code, line);
        }
    }
    // An image refused unless forced: with force its faults are only noted.
    if (forced)
        for (Failure &f : r.failures)
            for (const Known &k : kImageFaults)
                if (f.code == k.code) f.warning = true;
    r.cut_off = !finished;
    r.verdict = !finished ? "" : nothing ? "nothing" : failed ? "fail" : "pass";
    TestResult t{r.request.empty() ? "eeprom" : r.request, !finished ? Outcome::NotRun : failed || nothing ? Outcome::Fail : Outcome::Pass};
    r.tests.push_back(t);
}

}  // namespace

Record parse_report(std::string_view report, const Context &context)
{
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < report.size()) {
        size_t to = report.find('\n', from);
        if (to == std::string_view::npos) to = report.size();
        std::string line(report.substr(from, to - from));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
        from = to + 1;
    }

    Record r;
    r.id = context.id;
    r.program = context.program;
    r.request = context.request;
    r.version = context.version;
    r.station = context.station;
    r.platform = context.platform;
    r.start = context.start;
    r.end = context.end;
    r.board = context.board;
    if (r.program.empty()) r.program = has(report, "Total 7E5C board number=") ? "TEST7E5C" : "EE7E5C";
    if (r.program == "TEST7E5C")
        parse_test(lines, r);
    else
        parse_eeprom(lines, r);

    // The status the writer saw wins; else the one the report implies.
    if (context.exit_status)
        r.exit_status = context.exit_status;
    else if (!r.cut_off)
        r.exit_status = r.verdict == "pass" ? 0 : r.verdict == "nothing" ? 2 : 1;
    return r;
}

}  // namespace record
