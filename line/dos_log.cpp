/*
 * Turns a DOS station's log into run records. parse_dos_log walks the lines as a small state
 * machine: markers open, label and close a Block, and the lines between them feed its stamps, its
 * board list or its report, depending on the part of the block they stand in. to_record then
 * settles the dates, picks the board the run was about, converts local time to UTC and has
 * record::parse_report read the report. A block that never reaches its END marker still becomes a
 * record, marked as cut off. local_to_utc switches the process's TZ variable for a moment, so
 * nothing else may work with local time meanwhile.
 */
#include "dos_log.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

namespace line {
namespace {

constexpr std::string_view kMark = "LINE7E5C ";

// substr stops at the end of s, so a line shorter than the prefix compares unequal instead of
// reading past its end.
bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

std::string upper(std::string s)
{
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Filled piece by piece as DOS's lines come. A year of -1 means that the numbers are read but
// their order is not settled; whole() would take that for a date, so settle_date has to run first.
struct Stamp {
    int year = 0, month = 0, day = 0;  // 0: no date line
    int hour = -1, minute = 0, second = 0, hundredths = 0;  // -1: no time line
    std::string order = "mdy";  // from DATE's prompt: (mm-dd-yy), (dd.mm.yy), (yy-mm-dd)
    std::string date_text;      // the numbers as DATE printed them
    bool whole() const { return year != 0 && hour >= 0; }
};

// "Current date is Mon 01-04-2027" (MS-DOS, FreeDOS), a weekday or not.
void read_date(std::string_view line, Stamp &s)
{
    // The caller has found "urrent date is " in the line, so " is " is there. Letters at the front
    // are a weekday and are dropped: "Mon 01-04-2027" leaves "01-04-2027".
    std::string rest = trim(line.substr(line.find(" is ") + 4));
    while (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest.front()))) rest.erase(0, 1);
    s.date_text = trim(rest);
    int n[3] = {0, 0, 0};
    char sep1 = 0, sep2 = 0;
    // The separators are read as any character, so 01-04-2027, 04.01.2027 and 01/04/2027 all pass.
    // With fewer than three numbers the year stays as it was and the run counts as undated.
    if (std::sscanf(s.date_text.c_str(), "%d%c%d%c%d", &n[0], &sep1, &n[1], &sep2, &n[2]) != 5) return;
    s.year = -1;  // set from the order once the prompt is read
    // The numbers are stored again with plain spaces, "1 4 2027", for settle_date to read without
    // caring about separators.
    s.date_text = std::to_string(n[0]) + " " + std::to_string(n[1]) + " " + std::to_string(n[2]);
}

// "Enter new date (mm-dd-yy): ": the order of the numbers above.
void read_prompt(std::string_view line, Stamp &s)
{
    const size_t open = line.find('(');
    if (open == std::string_view::npos) return;
    std::string order;
    for (size_t i = open + 1; i < line.size() && line[i] != ')'; ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
        // A letter equal to the one before it is skipped, so "mm-dd-yy" gives "mdy" and "dd.mm.yy"
        // gives "dmy". If the result is not three letters long, the default order stays.
        if ((c == 'm' || c == 'd' || c == 'y') && (order.empty() || order.back() != c)) order += c;
    }
    if (order.size() == 3) s.order = order;
}

// Runs after the block is complete, because DOS prints the date before the prompt that tells its
// order. "1 4 2027" is January 4 under mdy and April 1 under dmy. It acts on a year of -1 alone,
// so a missing date stays missing.
void settle_date(Stamp &s)
{
    if (s.year != -1) return;
    int n[3] = {0, 0, 0};
    std::sscanf(s.date_text.c_str(), "%d %d %d", &n[0], &n[1], &n[2]);
    for (int i = 0; i < 3; ++i) {
        if (s.order[i] == 'y') s.year = n[i];
        if (s.order[i] == 'm') s.month = n[i];
        if (s.order[i] == 'd') s.day = n[i];
    }
    // Two-digit years from 80 on belong to the 1900s and those below to the 2000s: 99 gives 1999,
    // 27 gives 2027.
    if (s.year < 100) s.year += s.year >= 80 ? 1900 : 2000;
}

// "Current time is  1:32:55.12p" (12 hours, a or p) or "13:32:55.12".
void read_time(std::string_view line, Stamp &s)
{
    const std::string rest = trim(line.substr(line.find(" is ") + 4));
    int h = 0, m = 0, sec = 0, cs = 0;
    const int got = std::sscanf(rest.c_str(), "%d:%d:%d.%d", &h, &m, &sec, &cs);
    // Hours and minutes are the least that makes a time; seconds and hundredths stay 0 when they
    // are absent.
    if (got < 2) return;
    const char last = rest.empty() ? 0 : static_cast<char>(std::tolower(static_cast<unsigned char>(rest.back())));
    // 1:32p becomes 13:32 and 12:10a becomes 0:10, while 12:10p keeps its 12. Without a letter the
    // hour is taken as a 24-hour one.
    if (last == 'p' && h < 12) h += 12;
    if (last == 'a' && h == 12) h = 0;
    s.hour = h, s.minute = m, s.second = sec, s.hundredths = cs;
}

// This text goes into the run's id. It is the station's own clock without a zone, so reading the
// same log with another zone gives the same id.
std::string local_text(const Stamp &s)
{
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%02d", s.year, s.month, s.day, s.hour, s.minute,
                  s.second, s.hundredths);
    return text;
}

// One line of EE7E5C list: "00:08.0  10B5:9050  subsystem 9999:7E5C  bridge
// registers at E000  PCI-7E5C card[0]", with "  serial SERIAL" last when
// the board carries one.
struct Listed {
    std::string location, ids, subsystem, what, serial;
};

std::optional<Listed> read_list_line(const std::string &line)
{
    // The colon and the dot at their fixed places tell a board line from the other text of the
    // list. The length check also keeps the substr at 9 below within the line.
    if (line.size() < 17 || line[2] != ':' || line[5] != '.') return std::nullopt;
    Listed l;
    l.location = line.substr(0, 7);
    l.ids = trim(line.substr(9, 9));
    const size_t sub = line.find("subsystem ");
    if (sub != std::string::npos) l.subsystem = line.substr(sub + 10, 9);
    const size_t serial = line.find("  serial ");
    if (serial != std::string::npos) {
        l.serial = line.substr(serial + 9);
        while (!l.serial.empty() && (l.serial.back() == '\r' || l.serial.back() == ' ')) l.serial.pop_back();
    }
    // The line without its serial, so that the search for the card's name in to_record cannot
    // match text inside a serial. With no serial, npos takes the whole line.
    l.what = line.substr(0, serial);
    return l;
}

struct Block {
    int place = 0;  // 1 for the log's first run
    std::string step, location, station, version;
    std::optional<int> status;
    Stamp start, end;
    std::vector<Listed> listed;
    std::string report;
    bool ended = false;
};

record::Record to_record(Block &b, const std::string &file, const std::string &tz, std::vector<std::string> *messages)
{
    const std::string where = file + ", run " + std::to_string(b.place);
    auto say = [&](const std::string &text) { messages->push_back(where + ": " + text); };
    settle_date(b.start);
    settle_date(b.end);
    record::Context c;
    c.platform = "DOS";
    c.station = b.station;
    c.version = b.version;  // a log of a LINE.BAT before versions: none
    if (b.step == "TEST") {
        c.program = "TEST7E5C";
    } else {
        c.program = "EE7E5C";
        c.request = b.step == "SERIAL" ? "serial" : "program";
        // The BEGIN marker names the slot for these steps. It is put in upper case because the
        // list's locations are compared in upper case too.
        c.board.location = upper(b.location);
    }
    c.exit_status = b.status;
    for (const Listed &l : b.listed) {
        // A test names no slot, so its board is the one listed as card[0]. For the other steps it
        // is the one at the location given in BEGIN.
        const bool tested = b.step == "TEST" && l.what.find("PCI-7E5C card[0]") != std::string::npos;
        const bool programmed = b.step != "TEST" && upper(l.location) == c.board.location;
        if (!tested && !programmed) continue;
        c.board.location = l.location;
        c.board.ids = l.ids;
        c.board.subsystem = l.subsystem;
        c.board.serial = l.serial;
    }
    if (b.start.whole()) {
        c.start = local_to_utc(b.start.year, b.start.month, b.start.day, b.start.hour, b.start.minute,
                               b.start.second, tz);
        if (c.start.empty()) say("its date " + local_text(b.start) + " is no time in zone " + tz);
    } else {
        say("no DOS date and time before it: its start is unknown, the log's name stands in for it in the run's id");
    }
    if (b.end.whole())
        c.end = local_to_utc(b.end.year, b.end.month, b.end.day, b.end.hour, b.end.minute, b.end.second, tz);
    // Without DOS's clock the log's name stands in for it, so that two
    // undated logs (DOSBox has no DATE) do not make one run.
    c.id = "dos:" + (b.station.empty() ? std::string("?") : b.station) + ":" +
           (b.start.whole() ? local_text(b.start) : "?" + std::filesystem::path(file).filename().string()) + ":" +
           std::to_string(b.place);
    record::Record r = record::parse_report(b.report, c);
    if (!b.ended) {
        r.cut_off = true;
        // Without the END marker a verdict found in the report is not relied on, and the run is
        // stored as cut off with none.
        r.verdict.clear();
        say("the log ends inside it (cut off: the station lost power or the run was stopped)");
    } else if (r.cut_off) {
        say("its report ends before its verdict (cut off)");
    }
    if (b.station.empty()) say("no station name (SET STATION=... before LINE.BAT)");
    return r;
}

}  // namespace

bool is_dos_log(std::string_view text)
{
    return text.find("LINE7E5C BEGIN ") != std::string_view::npos;
}

bool known_zone(const std::string &tz)
{
    // An unknown name must be caught here, since the C library would quietly treat it as UTC. ".."
    // is refused so that the name stays below the zoneinfo directory.
    if (tz == "UTC" || tz == "GMT") return true;
    if (tz.find("..") == std::string::npos && std::filesystem::is_regular_file("/usr/share/zoneinfo/" + tz))
        return true;
    // A POSIX TZ string names its offset: CET-1CEST,M3.5.0,M10.5.0/3
    for (char c : tz)
        if (std::isdigit(static_cast<unsigned char>(c))) return std::isalpha(static_cast<unsigned char>(tz[0])) != 0;
    return false;
}

std::string local_to_utc(int year, int month, int day, int hour, int minute, int second, const std::string &tz)
{
    if (!known_zone(tz) || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return "";
    const char *old = std::getenv("TZ");
    // Copied, because the setenv below may overwrite or release the text that getenv pointed to.
    const std::string saved = old ? old : "";
    setenv("TZ", tz.c_str(), 1);
    tzset();
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // -1 leaves it to the zone's rules whether summer time holds. 13:32:55 on 2027-01-04 in
    // Europe/Berlin is an hour ahead of UTC and gives 2027-01-04T12:32:55Z.
    local.tm_isdst = -1;
    const std::time_t t = std::mktime(&local);
    // Put back before the result is looked at, so that each way out below leaves the caller's zone
    // in force. A TZ that was not set is removed, which is not the same as an empty one.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    if (t == static_cast<std::time_t>(-1)) return "";
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::vector<record::Record> parse_dos_log(std::string_view text, const std::string &file, const std::string &tz,
                                          std::vector<std::string> *messages)
{
    std::vector<record::Record> out;
    std::optional<Block> block;
    enum class Part { Head, List, Report, Tail } part = Part::Head;
    int places = 0;
    size_t from = 0;
    while (from < text.size()) {
        size_t to = text.find('\n', from);
        if (to == std::string_view::npos) to = text.size();
        std::string line(text.substr(from, to - from));
        from = to + 1;
        // The carriage return goes first, then the end mark, which may stand alone on the last
        // line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.back() == '\x1a') line.pop_back();  // DOS's end-of-file mark

        if (starts(line, kMark)) {
            const std::string mark = trim(std::string_view(line).substr(kMark.size()));
            if (starts(mark, "BEGIN ")) {
                if (block) out.push_back(to_record(*block, file, tz, messages));  // the one before never ended
                block = Block{};
                // Counts the BEGIN markers, so that a cut-off run keeps its place and those after
                // it keep theirs.
                block->place = ++places;
                const std::string rest = trim(std::string_view(mark).substr(6));
                block->step = upper(rest.substr(0, rest.find(' ')));
                if (rest.find(' ') != std::string::npos) block->location = trim(rest.substr(rest.find(' ')));
                part = Part::Head;
                continue;
            }
            if (!block) continue;
            if (starts(mark, "STATION")) block->station = trim(std::string_view(mark).substr(7));
            else if (starts(mark, "VERSION")) block->version = trim(std::string_view(mark).substr(7));
            else if (mark == "LIST") part = Part::List;
            else if (mark == "REPORT") part = Part::Report;
            else if (starts(mark, "STATUS")) {
                block->status = std::atoi(mark.c_str() + 6);
                part = Part::Tail;
            } else if (mark == "END") {
                block->ended = true;
                out.push_back(to_record(*block, file, tz, messages));
                block.reset();
            }
            continue;
        }
        if (!block) continue;
        // DOS prints the same lines before and after the run. Once STATUS has been seen they
        // belong to the end.
        Stamp &stamp = part == Part::Tail ? block->end : block->start;
        // Inside the report these phrases are the program's own text and must not change the
        // stamps. The first letter of "Current" is left out so that either case matches.
        if (part != Part::Report && line.find("urrent date is ") != std::string::npos) {
            read_date(line, stamp);
        } else if (part != Part::Report && line.find("new date") != std::string::npos) {
            read_prompt(line, stamp);
        } else if (part != Part::Report && line.find("urrent time is ") != std::string::npos) {
            read_time(line, stamp);
        } else if (part == Part::List) {
            if (auto l = read_list_line(line)) block->listed.push_back(*l);
        } else if (part == Part::Report) {
            block->report += line + "\n";
        }
    }
    // The log stopped inside a run; with ended still false, to_record marks it as cut off.
    if (block) out.push_back(to_record(*block, file, tz, messages));
    return out;
}

}  // namespace line
