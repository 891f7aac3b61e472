/*
 * Turns a Record into one line of JSON and back, and makes the small values a record needs: the
 * run id, the UTC time and the serial checks. to_json appends to a Writer in a fixed order, and
 * from_json parses the line, insists on a format and an id, then takes what it finds of the rest.
 * Both directions share the words of outcome_name. A field added to one direction has to be added
 * to the other, and to the list of known keys, or the round trip loses it or reports it as
 * unknown.
 */
#include "record.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

#include "eeprom/EE_IMAGE.h"
#include "json.h"

namespace record {

// These words are stored in the record lines and matched again by outcome_from, so after a change
// here from_json reads lines holding the old word as NotRun.
const char *outcome_name(Outcome o)
{
    switch (o) {
    case Outcome::Pass: return "pass";
    case Outcome::Fail: return "fail";
    case Outcome::Warn: return "warn";
    case Outcome::NotRun: return "not run";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "not run";
}

// Searches by comparing with outcome_name, so the words stand in one place. A new enumerator has
// to join this list too, or its word is not recognised on reading.
std::optional<Outcome> outcome_from(std::string_view s)
{
    for (Outcome o : {Outcome::Pass, Outcome::Fail, Outcome::Warn, Outcome::NotRun})
        if (s == outcome_name(o)) return o;
    return std::nullopt;
}

namespace {

// Builds JSON text by appending. One flag is enough for nested containers: open and open_item set
// first, so the next member gets no comma, and close clears it, because the container around the
// closed one now holds at least one member.
struct Writer {
    std::string out;
    bool first = true;
    void key(std::string_view k)
    {
        if (!first) out += ',';
        first = false;
        out += json::quote(k);
        out += ':';
    }
    // The comma operator runs key() before the value is appended.
    void str(std::string_view k, std::string_view v) { key(k), out += json::quote(v); }
    void num(std::string_view k, std::optional<long> v)
    {
        if (!v) return;  // an absent value is left out
        key(k);
        out += std::to_string(*v);
    }
    void boolean(std::string_view k, bool v) { key(k), out += v ? "true" : "false"; }
    void open(std::string_view k, char c) { key(k), out += c, first = true; }
    // An array element has no key, so the comma that key() would add is added here.
    void open_item(char c)
    {
        if (!first) out += ',';
        out += c;
        first = true;
    }
    void close(char c) { out += c, first = false; }
};

}  // namespace

std::string to_json(const Record &r)
{
    Writer w;
    w.out = "{";
    w.num("format", r.format);
    w.str("id", r.id);
    w.str("program", r.program);
    if (!r.request.empty()) w.str("request", r.request);
    w.str("version", r.version);
    w.str("station", r.station);
    w.str("platform", r.platform);
    w.str("start", r.start);
    // RunFile::prepare searches the finished line for "end":" followed by its placeholder, so this
    // key and the lack of spaces around the colon must stay.
    w.str("end", r.end);
    w.open("board", '{');
    w.str("location", r.board.location);
    w.str("ids", r.board.ids);
    w.str("subsystem", r.board.subsystem);
    w.str("base", r.board.base);
    if (r.board.irq) w.num("irq", *r.board.irq);
    w.str("serial", r.board.serial);
    w.close('}');
    w.open("tests", '[');
    for (const TestResult &t : r.tests) {
        w.open_item('{');
        w.str("name", t.name);
        w.str("outcome", outcome_name(t.outcome));
        w.close('}');
    }
    w.close(']');
    w.open("checks", '[');
    for (const Check &c : r.checks) {
        w.open_item('{');
        w.str("test", c.test);
        w.str("name", c.name);
        // A missing value or limit writes no key, so it reads back as missing and not as 0.
        w.num("value", c.value);
        w.num("low", c.low);
        w.num("high", c.high);
        w.num("output", c.output);
        w.str("outcome", outcome_name(c.outcome));
        w.close('}');
    }
    w.close(']');
    w.open("failures", '[');
    for (const Failure &f : r.failures) {
        w.open_item('{');
        w.str("code", f.code);
        w.str("line", f.line);
        // Written only when true; from_json takes a missing key as false.
        if (f.warning) w.boolean("warning", true);
        w.close('}');
    }
    w.close(']');
    w.str("verdict", r.verdict);
    if (r.exit_status) w.num("exit", *r.exit_status);
    w.boolean("cut_off", r.cut_off);
    if (!r.note.empty()) w.str("note", r.note);
    w.out += '}';
    return w.out;
}

namespace {

// Names the fields of `v` that are not in `known`, under `where`.
void unknown_fields(const json::Value &v, std::initializer_list<std::string_view> known, const std::string &where,
                    std::vector<std::string> *unknown)
{
    if (unknown == nullptr) return;
    for (const auto &[k, _] : v.fields) {
        bool found = false;
        for (std::string_view n : known) found = found || n == k;
        if (!found) unknown->push_back(where + k);
    }
}

}  // namespace

// Both pointers may be null. Names are appended to *unknown without clearing it first, so a caller
// can collect them over several lines.
std::optional<Record> from_json(std::string_view line, std::string *error, std::vector<std::string> *unknown)
{
    std::string why;
    const std::optional<json::Value> parsed = json::parse(line, &why);
    auto fail = [&](std::string text) -> std::optional<Record> {
        if (error) *error = std::move(text);
        return std::nullopt;
    };
    if (!parsed) return fail("not a whole JSON object (" + why + ")");
    const json::Value &v = *parsed;
    if (v.kind != json::Value::Kind::Object) return fail("not a JSON object");
    Record r;
    const json::Value *format = v.get("format");
    if (format == nullptr || !format->integer()) return fail("no record format");
    // The number is kept but not compared with kFormat, which lets a line of a newer format
    // through.
    r.format = static_cast<int>(*format->integer());
    const json::Value *id = v.get("id");
    if (id == nullptr || id->string_or().empty()) return fail("no run id");
    r.id = id->text;
    // A missing field gives an empty string here and no value in number(), so only the format and
    // the id can refuse a parsed object.
    auto text = [&](const json::Value &o, std::string_view k) {
        const json::Value *f = o.get(k);
        return f ? f->string_or() : std::string();
    };
    auto number = [&](const json::Value &o, std::string_view k) -> std::optional<long> {
        const json::Value *f = o.get(k);
        return f ? f->integer() : std::nullopt;
    };
    r.program = text(v, "program");
    r.request = text(v, "request");
    r.version = text(v, "version");
    r.station = text(v, "station");
    r.platform = text(v, "platform");
    r.start = text(v, "start");
    r.end = text(v, "end");
    r.verdict = text(v, "verdict");
    r.note = text(v, "note");
    if (auto e = number(v, "exit")) r.exit_status = static_cast<int>(*e);
    // Only a JSON true counts; a number or a string leaves the flag false.
    if (const json::Value *c = v.get("cut_off")) r.cut_off = c->kind == json::Value::Kind::Bool && c->boolean;
    // Has to name every key to_json writes at the top level, those it sometimes leaves out
    // included.
    unknown_fields(v,
                   {"format", "id", "program", "request", "version", "station", "platform", "start", "end", "board",
                    "tests", "checks", "failures", "verdict", "exit", "cut_off", "note"},
                   "", unknown);
    if (const json::Value *b = v.get("board"); b && b->kind == json::Value::Kind::Object) {
        r.board.location = text(*b, "location");
        r.board.ids = text(*b, "ids");
        r.board.subsystem = text(*b, "subsystem");
        r.board.base = text(*b, "base");
        r.board.serial = text(*b, "serial");
        if (auto irq = number(*b, "irq")) r.board.irq = static_cast<int>(*irq);
        unknown_fields(*b, {"location", "ids", "subsystem", "base", "irq", "serial"}, "board.", unknown);
    }
    // A missing or unrecognised outcome becomes NotRun, so it can never pass for a good result.
    auto outcome = [&](const json::Value &o) { return outcome_from(text(o, "outcome")).value_or(Outcome::NotRun); };
    if (const json::Value *a = v.get("tests"); a && a->kind == json::Value::Kind::Array)
        for (const json::Value &t : a->items) {
            r.tests.push_back({text(t, "name"), outcome(t)});
            unknown_fields(t, {"name", "outcome"}, "tests.", unknown);
        }
    if (const json::Value *a = v.get("checks"); a && a->kind == json::Value::Kind::Array)
        for (const json::Value &c : a->items) {
            // The order is that of Check's members. The four numbers have the same type, so a swap
            // would compile and mix up value and limits.
            r.checks.push_back({text(c, "test"), text(c, "name"), number(c, "value"), number(c, "low"),
                                number(c, "high"), number(c, "output"), outcome(c)});
            unknown_fields(c, {"test", "name", "value", "low", "high", "output", "outcome"}, "checks.", unknown);
        }
    if (const json::Value *a = v.get("failures"); a && a->kind == json::Value::Kind::Array)
        for (const json::Value &f : a->items) {
            const json::Value *warning = f.get("warning");
            r.failures.push_back(
                {text(f, "code"), text(f, "line"), warning && warning->kind == json::Value::Kind::Bool && warning->boolean});
            unknown_fields(f, {"code", "line", "warning"}, "failures.", unknown);
        }
    // A new field in ten checks was added ten times. The first of each name is kept, in order of
    // appearance; the comparison is with once, because the strings in *unknown are moved from.
    if (unknown) {  // each name once
        std::vector<std::string> once;
        for (std::string &u : *unknown) {
            bool seen = false;
            for (const std::string &o : once) seen = seen || o == u;
            if (!seen) once.push_back(std::move(u));
        }
        *unknown = std::move(once);
    }
    return r;
}

std::string new_run_id()
{
    std::random_device source;
    std::string id;
    char part[12];
    for (int i = 0; i < 4; ++i) {
        // The zero padding keeps each of the four parts at eight digits: 1Fh becomes 0000001f, and
        // the id stays 32 digits long.
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(source()));
        id += part;
    }
    return id;
}

// Gives the same 20-character form as utc_text, which fills in the end of a prepared line.
std::string utc_now()
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

const char *const kProgramVersion = PCI7E5C_VERSION;

// words points at word 0 of the EEPROM, not at the serial, so the array must reach SERIAL_FIRST +
// SERIAL_WORDS entries. Any result but SERIAL_GOOD gives an empty string, so a caller cannot tell
// a missing serial from a damaged one.
std::string serial_in_eeprom(const std::uint16_t *words)
{
    SerialArea a{};
    for (U16 i = 0; i < SERIAL_WORDS; ++i) a.word[i] = words[SERIAL_FIRST + i];
    return decode_serial(&a) == SERIAL_GOOD ? std::string(a.text) : std::string();
}

std::string serial_problem(std::string_view serial)
{
    // The message below spells out 24 as well; change both together.
    constexpr size_t kLongest = 24;
    if (serial.empty()) return "the serial is empty";
    if (serial.size() > kLongest)
        return "the serial has " + std::to_string(serial.size()) + " characters, at most 24 are kept";
    for (size_t i = 0; i < serial.size(); ++i) {
        // Without the cast, a byte such as C3h would be negative where char is signed and would
        // print as FFFFFFC3h.
        const unsigned char c = static_cast<unsigned char>(serial[i]);
        if (c < 0x20 || c > 0x7E) {
            char text[96];
            // Positions count from 1: in SN, GS, 1 the separator is reported as character 3.
            std::snprintf(text, sizeof text, "character %zu of the serial is %02Xh, not printable ASCII%s", i + 1, c,
                          c == 0x1D ? " (a barcode's group separator, GS)" : "");
            return text;
        }
    }
    return "";
}

}  // namespace record
