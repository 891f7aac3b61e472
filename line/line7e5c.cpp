// line7e5c: the line's database of runs.  It ingests record files (one
// JSON record a line) and DOS stations' logs (LINE.BAT's) into an SQLite
// file or a PostgreSQL server, keeps what it cannot store in a spool and
// forwards it later, and answers a line engineer's daily questions.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "db.h"
#include "dos_log.h"
#include "record.h"
#include "store.h"

namespace {

// These values leave main as the exit status, so a script can tell a plain no (1) from a question
// that got no answer (3).
constexpr int kDone = 0;
constexpr int kNo = 1;          // check: not to be tested; ingest: some lines skipped
constexpr int kBadUse = 2;      // a bad command line, a file that cannot be read
constexpr int kNotStored = 3;   // the database is locked or cannot be reached

const char kUsage[] =
    "usage: line7e5c COMMAND [--db DB] [options]\n"
    "  ingest [--tz ZONE] [--spool FILE] FILE...  records (JSON lines) and DOS logs into the database;\n"
    "                                   what cannot be stored stays in the spool, forwarded next time\n"
    "  yield                            first-pass and final yield per day and station\n"
    "  pareto                           failures by code, most frequent first\n"
    "  history SERIAL                   a board's runs: programmed, tested, retested\n"
    "  margin [NAME]                    each measurement's margin to its limits, run by run\n"
    "  check SERIAL                     exit 0 when the board passed the EEPROM station and no test yet\n"
    "  report --html FILE               the charts, one self-contained HTML page\n"
    "  record [--station S] [--platform P] [--serial X] [--status N] [--request R] [--id ID]\n"
    "                                   a report on stdin as one record line on stdout\n"
    "  DB: an SQLite file (line7e5c.db when not given) or postgresql://...\n"
    "  ZONE: the DOS station's time zone (Europe/Berlin, CET-1CEST, ...; UTC when not given)\n"
    "  Exit status: 0 done, 1 check: no / ingest: lines skipped, 2 a bad request or file,\n"
    "  3 the database is locked or cannot be reached (ingest: the records wait in the spool).\n";

// What the command line asked for. An empty spool or html means that the option was not given.
// context is used by the record command, and args holds the words that are not options: files, a
// serial or a measurement's name.
struct Options {
    std::string command, db = "line7e5c.db", tz = "UTC", spool, html;
    record::Context context;
    int busy_ms = 2000;
    std::vector<std::string> args;
};

std::string read_file(const std::string &path, bool *ok)
{
    // Opened as binary so that carriage returns and DOS's end-of-file mark arrive unchanged; the
    // parsers deal with them.
    std::ifstream f(path, std::ios::binary);
    *ok = static_cast<bool>(f);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string default_spool()
{
    // The variable wins over the home directory. With HOME=/home/st the spool is
    // /home/st/.line7e5c.spool, and without HOME it lies in the current directory.
    if (const char *s = std::getenv("LINE7E5C_SPOOL")) return s;
    const char *home = std::getenv("HOME");
    return std::string(home ? home : ".") + "/.line7e5c.spool";
}

// The spool: record lines not stored yet, held under a lock while read,
// appended to or emptied.
class Spool {
public:
    explicit Spool(std::string path) : path_(std::move(path)) {}
    ~Spool()
    {
        // Closing the file also gives up its lock, so the object has to live as long as the spool
        // must stay untouched by others.
        if (fd_ >= 0) close(fd_);
    }
    bool open_locked(std::string *error)
    {
        // O_APPEND sends each write to the end of the file, wherever lines() left the read
        // position. flock waits until another ingest has let go of the spool. The other methods
        // need this call to have succeeded first.
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND, 0644);
        if (fd_ < 0 || flock(fd_, LOCK_EX) != 0) {
            *error = "cannot open the spool " + path_;
            return false;
        }
        return true;
    }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        std::string text;
        char buf[65536];
        ssize_t n = 0;
        // Starts from the beginning whatever was done with the file before, and leaves out empty
        // lines.
        lseek(fd_, 0, SEEK_SET);
        while ((n = read(fd_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(line);
        return out;
    }
    bool append(const std::vector<std::string> &lines)
    {
        std::string text;
        for (const std::string &l : lines) text += l + "\n";
        // True only when the whole text was written and fsync has passed it to the disk, because
        // the caller then tells the user that the records are kept. A short write counts as a
        // failure.
        return write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd_) == 0;
    }
    // The file is cut to no bytes and not deleted: after a deletion another ingest could create
    // and lock a new file while this one still holds the old.
    bool empty_it() { return ftruncate(fd_, 0) == 0 && fsync(fd_) == 0; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// Every input file's runs as record lines; what is wrong with a line is
// said, and the line left out.
bool read_inputs(const Options &o, std::vector<std::string> *lines, int *skipped)
{
    for (const std::string &file : o.args) {
        bool ok = false;
        const std::string text = read_file(file, &ok);
        if (!ok) {
            std::cerr << "line7e5c: cannot read " << file << "\n";
            // One unreadable file ends the ingest before the spool or the database is touched, so
            // the same command can be repeated once the file is there.
            return false;
        }
        // The content decides, not the file's name, so logs and record files can be mixed in one
        // command.
        if (line::is_dos_log(text)) {
            std::vector<std::string> messages;
            // The runs of a log become the same JSON lines that record files hold, so from here on
            // both go one way. What a run lacks is reported but does not count as a skipped line.
            for (const record::Record &r : line::parse_dos_log(text, file, o.tz, &messages))
                lines->push_back(record::to_json(r));
            for (const std::string &m : messages) std::cerr << "line7e5c: " << m << "\n";
            continue;
        }
        std::istringstream in(text);
        int number = 0;
        for (std::string line; std::getline(in, line);) {
            // Blank lines are counted as well, so that the number in a message is the one an
            // editor shows.
            ++number;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            std::string error;
            std::vector<std::string> unknown;
            const auto r = record::from_json(line, &error, &unknown);
            const std::string where = file + " line " + std::to_string(number);
            if (!r) {
                // peek meets the end of the text after the file's last line, so the hint at a
                // power cut is given for that line and no other.
                const bool last = in.peek() == EOF;
                std::cerr << "line7e5c: " << where << ": skipped, " << error
                          << (last ? " (a last line cut short, as by a power cut during its write)" : "") << "\n";
                ++*skipped;
                continue;
            }
            // A newer format or an unknown field is reported and the run still goes in: an older
            // program on the line does not stop records of a newer one.
            if (r->format > record::kFormat || !unknown.empty()) {
                std::cerr << "line7e5c: " << where << ": run " << r->id << " is of record format " << r->format
                          << " (this line7e5c reads " << record::kFormat << ")";
                if (!unknown.empty()) {
                    std::cerr << "; fields it does not know, kept in the stored line:";
                    for (const std::string &u : unknown) std::cerr << " " << u;
                }
                std::cerr << "\n";
            }
            // A serial with a problem gets a warning here and no refusal, since the run did take
            // place. The record command is stricter and refuses it.
            if (!r->board.serial.empty()) {
                const std::string problem = record::serial_problem(r->board.serial);
                if (!problem.empty())
                    std::cerr << "line7e5c: " << where << ": run " << r->id << ": " << problem
                              << " (stored as it came)\n";
            }
            // The line goes on as it was read, not rebuilt from r, which would lose the fields
            // this program does not know.
            lines->push_back(line);
        }
    }
    return true;
}

// Reads the inputs, then locks the spool until it returns, so that two ingests cannot forward the
// same waiting records at once. What waited is stored together with what is new. A failure on the
// way to the database goes through keep, which saves the new records for next time. Without any
// FILE it just forwards the spool.
int ingest(const Options &o)
{
    std::vector<std::string> fresh;
    int skipped = 0;
    if (!read_inputs(o, &fresh, &skipped)) return kBadUse;

    Spool spool(o.spool.empty() ? default_spool() : o.spool);
    std::string error;
    if (!spool.open_locked(&error)) {
        std::cerr << "line7e5c: " << error << "\n";
        return kBadUse;
    }
    std::vector<std::string> all = spool.lines();
    const size_t waiting = all.size();
    // The waiting records come first, so older runs go to the database ahead of new ones.
    all.insert(all.end(), fresh.begin(), fresh.end());

    auto keep = [&](const std::string &why) {
        // Only the new records are appended, as the others are still in the file. With 3 waiting
        // and 5 new, 5 are written and the message counts 8. The exit status is 3 whether or not
        // the spool could take them.
        if (!spool.append(fresh)) {
            std::cerr << "line7e5c: " << why << "; and the spool " << spool.path()
                      << " cannot be written: nothing of this ingest is kept, ingest the files again\n";
            return kNotStored;
        }
        std::cerr << "line7e5c: " << why << "; " << all.size() << " record(s) wait in " << spool.path()
                  << " and go in with the next ingest\n";
        return kNotStored;
    };
    // Here the database file may be created, unlike in the queries.
    std::unique_ptr<line::Database> db = line::open_database(o.db, true, o.busy_ms, &error);
    if (!db) return keep("cannot reach the database: " + error);
    if (!line::make_tables(*db) ) return keep("the database " + o.db + " refused its tables: " + db->error());
    line::Stored stored;
    if (!line::store(*db, all, &stored)) return keep("nothing stored in " + o.db + ": " + db->error());
    // Emptied only after store() has succeeded. Were it emptied before, a stop in between would
    // lose the records; this way round they are at worst sent twice, and then count as already in
    // the database.
    if (waiting > 0 && !spool.empty_it())
        std::cerr << "line7e5c: the spool " << spool.path() << " cannot be emptied: its runs are stored, and will "
                  << "not be doubled when it is forwarded again\n";
    for (const std::string &r : stored.route) std::cout << "route: " << r << "\n";
    std::cout << "ingested " << stored.added << " run(s), " << stored.already << " already in the database";
    if (waiting > 0) std::cout << " (" << waiting << " from the spool)";
    if (skipped > 0) std::cout << ", " << skipped << " line(s) skipped";
    std::cout << "\n";
    // The other lines are stored even when some were skipped; the status of 1 is there to draw
    // attention to the skipped ones.
    return skipped > 0 ? kNo : kDone;
}

std::unique_ptr<line::Database> open_for_query(const Options &o)
{
    std::string error;
    // create is false, so a mistyped --db gives an error and not a new, empty database that
    // answers each question with nothing.
    std::unique_ptr<line::Database> db = line::open_database(o.db, false, o.busy_ms, &error);
    if (!db) std::cerr << "line7e5c: " << error << "\n";
    return db;
}

int fail_query(line::Database &db)
{
    std::cerr << "line7e5c: the query failed: " << db.error() << "\n";
    return kNotStored;
}

std::string pct(long part, long whole)
{
    char text[16];
    // A whole of zero gives 0.0% and no division. 7 of 8 gives 87.5%.
    std::snprintf(text, sizeof text, "%.1f%%", whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
    return text;
}

// Answers one question and returns the exit status. main has checked the command and its
// arguments: args[0] is read here without a test for history and check, and a command that matches
// no branch ends in the report.
int run_query(const Options &o)
{
    std::unique_ptr<line::Database> db = open_for_query(o);
    if (!db) return kNotStored;
    if (o.command == "yield") {
        std::vector<line::YieldRow> rows;
        if (!line::yields(*db, &rows)) return fail_query(*db);
        // The empty titles stand over the percentages. The widths have to stay the same as in the
        // row format below, or the columns shift.
        std::printf("%-10s  %-16s %7s %11s %7s %11s %7s %8s\n", "day", "station", "boards", "first pass", "", "final",
                    "", "retests");
        for (const line::YieldRow &r : rows)
            std::printf("%-10s  %-16s %7ld %11ld %7s %11ld %7s %8ld\n", r.day.c_str(), r.station.c_str(), r.boards,
                        r.first_pass, pct(r.first_pass, r.boards).c_str(), r.final_pass,
                        pct(r.final_pass, r.boards).c_str(), r.retests);
        return kDone;
    }
    if (o.command == "pareto") {
        std::vector<line::ParetoRow> rows;
        if (!line::pareto(*db, &rows)) return fail_query(*db);
        long total = 0, running = 0;
        // The total is needed before the first line can show its share. Counts of 6, 3 and 1 give
        // shares of 60%, 30% and 10%, and 60%, 90% and 100% cumulated.
        for (const line::ParetoRow &r : rows) total += r.count;
        std::printf("%-20s %8s %8s %8s\n", "code", "count", "share", "cumul.");
        for (const line::ParetoRow &r : rows) {
            running += r.count;
            std::printf("%-20s %8ld %8s %8s\n", r.code.c_str(), r.count, pct(r.count, total).c_str(),
                        pct(running, total).c_str());
        }
        return kDone;
    }
    if (o.command == "history") {
        std::vector<line::HistoryRow> rows;
        if (!line::history(*db, o.args[0], &rows)) return fail_query(*db);
        if (rows.empty()) {
            std::cout << o.args[0] << ": no run of this board\n";
            // A board without runs is an answer, not an error, so it goes to stdout with status 1.
            return kNo;
        }
        int tests = 0;
        for (const line::HistoryRow &r : rows) {
            // The first TEST7E5C row is the test and the later ones are retests, so the words
            // depend on the order in which history() gives the rows. Rows of another program do
            // not raise the count; they show their request, with "program" written as
            // "programmed".
            std::string what = r.program == "TEST7E5C" ? (tests++ == 0 ? "tested" : "retested")
                                                       : r.request == "program" ? "programmed" : r.request;
            if (what.empty()) what = "EEPROM station";
            std::printf("%-20s  %-12s %-10s %-8s %s%s\n", r.start.c_str(), r.station.c_str(), what.c_str(),
                        r.cut_off ? "cut off" : r.verdict.c_str(), r.id.c_str(),
                        r.note.empty() ? "" : ("  (" + r.note + ")").c_str());
        }
        return kDone;
    }
    if (o.command == "margin") {
        std::vector<line::MarginRow> rows;
        // Without a NAME an empty string is passed, as the report does for its charts.
        if (!line::margins(*db, o.args.empty() ? "" : o.args[0], &rows)) return fail_query(*db);
        std::printf("%-6s %-20s %-12s %-16s %7s %7s %7s %7s\n", "name", "start", "station", "serial", "value", "low",
                    "high", "margin");
        for (const line::MarginRow &r : rows)
            std::printf("%-6s %-20s %-12s %-16s %7ld %7ld %7ld %7ld\n", r.name.c_str(), r.start.c_str(),
                        r.station.c_str(), r.serial.c_str(), r.value, r.low, r.high,
                        std::min(r.value - r.low, r.high - r.value));
        return kDone;
    }
    if (o.command == "check") {
        // Whatever route() leaves in verdict becomes the exit status, so its values must keep to
        // the constants at the top. It starts as a no, so a board does not pass by default.
        int verdict = kNo;
        std::string why;
        if (!line::route(*db, o.args[0], &verdict, &why)) return fail_query(*db);
        std::cout << why << "\n";
        return verdict;
    }
    // report
    std::vector<line::YieldRow> yield;
    std::vector<line::ParetoRow> pareto;
    std::vector<line::MarginRow> margins;
    // The three queries come before the file is opened, since opening cuts it to nothing: a failed
    // query leaves an earlier page as it was.
    if (!line::yields(*db, &yield) || !line::pareto(*db, &pareto) || !line::margins(*db, "", &margins))
        return fail_query(*db);
    std::ofstream out(o.html, std::ios::binary);
    out << line::html_report(yield, pareto, margins);
    // Flushing brings out a write error such as a full disk before success is announced. A file
    // that could not be opened is caught here as well, because the stream is already in its failed
    // state.
    if (!out.flush()) {
        std::cerr << "line7e5c: cannot write " << o.html << "\n";
        return kBadUse;
    }
    std::cout << "wrote " << o.html << "\n";
    return kDone;
}

// The report a program printed, read from stdin, as one record line.
int make_record(Options &o)
{
    // Reads until the program at the other end of the pipe closes its output, so the end time
    // taken below is that of the finished report. A start time that matters has to come with
    // --start, since the default is taken after this too.
    std::stringstream in;
    in << std::cin.rdbuf();
    record::Context &c = o.context;
    if (c.id.empty()) c.id = record::new_run_id();
    if (c.station.empty()) {
        // The buffer is zeroed and its last byte held back, so a host name that fills it still
        // ends with a null.
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        c.station = host;
    }
    if (c.start.empty()) c.start = record::utc_now();
    c.end = record::utc_now();
    if (!c.board.serial.empty()) {
        const std::string problem = record::serial_problem(c.board.serial);
        // Refused before anything is printed, so stdout carries either one complete record line or
        // nothing.
        if (!problem.empty()) {
            std::cerr << "line7e5c: " << problem << "\n";
            return kBadUse;
        }
    }
    const record::Record r = record::parse_report(in.str(), c);
    std::cout << record::to_json(r) << "\n";
    return kDone;
}

// Gives back the status, so that a caller can report and leave with one return.
int bad(const std::string &text)
{
    std::cerr << "line7e5c: " << text << " (see --help)\n";
    return kBadUse;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.empty()) return bad("a command is missing");
    if (a[0] == "--help" || a[0] == "-h") {
        std::cout << kUsage;
        return kDone;
    }
    o.command = a[0];
    for (size_t i = 1; i < a.size(); ++i) {
        // Takes the word after the option and moves i onto it, so the loop goes on behind it: for
        // "--db x" at 1, i becomes 2 and the next word looked at is 3. False when the option was
        // the last word.
        auto value = [&](std::string *into) {
            if (i + 1 >= a.size()) return false;
            *into = a[++i];
            return true;
        };
        std::string n;
        if (a[i] == "--db") {
            if (!value(&o.db)) return bad("--db needs a database");
        } else if (a[i] == "--tz") {
            if (!value(&o.tz)) return bad("--tz needs a time zone");
        } else if (a[i] == "--spool") {
            if (!value(&o.spool)) return bad("--spool needs a file");
        } else if (a[i] == "--html") {
            if (!value(&o.html)) return bad("--html needs a file");
        } else if (a[i] == "--station") {
            if (!value(&o.context.station)) return bad("--station needs a name");
        } else if (a[i] == "--platform") {
            if (!value(&o.context.platform)) return bad("--platform needs a name");
        } else if (a[i] == "--serial") {
            if (!value(&o.context.board.serial)) return bad("--serial needs a serial");
        } else if (a[i] == "--request") {
            if (!value(&o.context.request)) return bad("--request needs program or compare");
        } else if (a[i] == "--id") {
            if (!value(&o.context.id)) return bad("--id needs a run id");
        } else if (a[i] == "--version") {
            if (!value(&o.context.version)) return bad("--version needs a version");
        } else if (a[i] == "--start") {
            if (!value(&o.context.start)) return bad("--start needs a UTC time");
        } else if (a[i] == "--status") {
            if (!value(&n)) return bad("--status needs a number");
            // An exit status that was never given stays unset in the context, which is different
            // from a given 0.
            o.context.exit_status = std::atoi(n.c_str());
        } else if (a[i] == "--wait-ms") {
            if (!value(&n)) return bad("--wait-ms needs a number");
            o.busy_ms = std::atoi(n.c_str());
        } else if (a[i].size() > 2 && a[i].rfind("--", 0) == 0) {
            return bad("unknown option " + a[i]);
        } else {
            o.args.push_back(a[i]);
        }
    }
    // Handled first, as it needs neither a database nor a spool.
    if (o.command == "record") return make_record(o);
    if (o.command == "ingest") {
        // Checked before any file is read. local_to_utc gives an empty text for an unknown zone,
        // and the runs would otherwise go in without their times.
        if (!line::known_zone(o.tz)) return bad("unknown time zone " + o.tz);
        return ingest(o);
    }
    if (o.command == "history" || o.command == "check") {
        if (o.args.size() != 1) return bad(o.command + " needs one SERIAL");
        // A malformed serial is a bad request, status 2. Passed on, it would match no board and
        // look like a true answer of no.
        const std::string problem = record::serial_problem(o.args[0]);
        if (!problem.empty()) {
            std::cerr << "line7e5c: " << problem << "\n";
            return kBadUse;
        }
        return run_query(o);
    }
    if (o.command == "yield" || o.command == "pareto" || o.command == "margin") return run_query(o);
    if (o.command == "report") {
        // Asked for here, before the database is opened, since run_query writes to this name
        // without looking at it.
        if (o.html.empty()) return bad("report needs --html FILE");
        return run_query(o);
    }
    return bad("unknown command " + o.command);
}
