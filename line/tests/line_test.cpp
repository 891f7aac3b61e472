// line7e5c on SQLite: each run stored once, the spool that loses nothing,
// bad input named, the daily queries and the route check; DOS stations'
// logs as MS-DOS 6 and FreeDOS write them; the HTML page in Chromium.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>

#include "dos_log.h"
#include "line_run.h"
#include "scenarios/report_lines.h"

namespace {

// Counts the lines that hold something. A file that cannot be opened gives 0, since the first
// getline fails, so the tests' "spool is empty" check holds whether ingest empties the spool or
// removes it.
int count_lines(const std::string &path)
{
    std::ifstream f(path);
    int n = 0;
    // getline also returns a last line without a newline, so an unterminated record counts as one.
    for (std::string l; std::getline(f, l);) n += !l.empty();
    return n;
}

// Gives the first column of the first row as text. A NULL, an empty result, bad SQL and a database
// that cannot be read all come back as "", so callers compare with a definite value such as "3" or
// "1".
std::string sql_one(const std::string &db, const std::string &sql)
{
    sqlite3 *h = nullptr;
    // A connection of the test's own, so it sees what line7e5c committed. Read-only without the
    // create flag, it cannot make a missing database by looking at it.
    sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char *t = sqlite3_column_text(st, 0);
        // The text belongs to the statement and is gone after sqlite3_finalize, so it is copied
        // into out first.
        out = t ? reinterpret_cast<const char *>(t) : "";
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
}

// Runs line7e5c against a database and a spool in a scratch directory. GoogleTest builds a new
// fixture for each test, so no records pass from one test to another, and the directory goes with
// the fixture.
class Sqlite : public testing::Test {
protected:
    Scratch s;
    // Both initialisers call s.path, so s has to stay declared above them. These are names and
    // nothing more: neither file exists until a run of line7e5c or a test makes it.
    std::string db = s.path("line.db"), spool = s.path("spool");
    // Exit status and output are left to the caller to check. An empty list is a valid call: that
    // run has no new records and just forwards what waits in the spool.
    Result ingest(std::vector<std::string> files)
    {
        std::vector<std::string> a = {"ingest", "--db", db, "--spool", spool, "--wait-ms", "50"};
        a.insert(a.end(), files.begin(), files.end());
        return line7e5c(a);
    }
    Result ask(std::vector<std::string> a)
    {
        // The options go in after the command word: {"history", "C3"} becomes history --db <db>
        // C3. The list must therefore hold at least the command, or begin() + 1 points past its
        // end.
        a.insert(a.begin() + 1, {"--db", db});
        return line7e5c(a);
    }
};

TEST_F(Sqlite, ARunIngestedTwiceIsStoredOnce)
{
    const std::string f = s.write("r.jsonl", program_run("A1", "EE-1", "2027-01-04T08:00:00Z") +
                                                 test_run("GoodCard", "A1", "T-1", "2027-01-04T09:00:00Z") +
                                                 test_run("NoIndexPulse", "B2", "T-1", "2027-01-04T09:10:00Z"));
    Result first = ingest({f});
    EXPECT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(first.out, "ingested 3 run(s), 0 already in the database\n");
    Result again = ingest({f, f});
    // The file's three runs are named twice, hence 6 already stored: duplicates are counted per
    // record read, not per distinct run.
    EXPECT_EQ(again.out, "ingested 0 run(s), 6 already in the database\n");
    EXPECT_EQ(sql_one(db, "SELECT COUNT(*) FROM runs"), "3");
    // The one failure is B2's, from NoIndexPulse; the two passing runs add no row.
    EXPECT_EQ(sql_one(db, "SELECT COUNT(*) FROM failures"), "1");
    // Run ids begin with station and serial, as test_run builds them, so LIKE picks out one
    // board's test. A failing test has to store as many checks as a passing one.
    EXPECT_EQ(sql_one(db, "SELECT COUNT(*) FROM checks WHERE run_id LIKE 'T-1-A1-%'"),
              sql_one(db, "SELECT COUNT(*) FROM checks WHERE run_id LIKE 'T-1-B2-%'"));
}

// Each bad input is named on stderr, and what is whole goes in.
// (The texts are made when a row runs: the scenario table is not there yet
// while the rows are listed.)
struct BadInput {
    const char *name;
    // A plain function pointer, which the table's lambdas convert to because they capture nothing.
    std::string (*text)();
    int exit_status;
    std::string said;  // in stderr
    // Runs from the bad input that reach the database, without the one the test stores beforehand.
    int stored;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in BadInput's namespace.
// Without it a failing row would be printed as the struct's raw bytes.
void PrintTo(const BadInput &b, std::ostream *os) { *os << b.name; }

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second testing::Test
// beside the one Sqlite already has.
class BadInputs : public Sqlite, public testing::WithParamInterface<BadInput> {};

TEST_P(BadInputs, AreNamedAndLoseNothingWhole)
{
    const BadInput &b = GetParam();
    // A good run goes in first, so the count at the end also shows that bad input leaves earlier
    // records alone: stored + 1, which is 2 for each of the present rows.
    ingest({s.write("before.jsonl", test_run("GoodCard", "OLD", "T-0", "2027-01-03T09:00:00Z"))});
    const Result r = ingest({s.write("in.jsonl", b.text())});
    EXPECT_EQ(r.exit_status, b.exit_status) << r.err;
    EXPECT_NE(r.err.find(b.said), std::string::npos) << r.err;
    EXPECT_EQ(sql_one(db, "SELECT COUNT(*) FROM runs"), std::to_string(b.stored + 1));
}

// Turns a record of format 1 into one of format 2 with a field this reader does not know, by
// editing the JSON text.
std::string newer()
{
    std::string l = test_run("GoodCard", "N1", "T-1", "2027-01-04T10:00:00Z");
    // Position 1 is just behind the opening brace, and the inserted text ends in a comma to join
    // it to the former first field.
    l.insert(1, "\"format\":2,\"operator\":\"anna\",");
    // The 11 characters are the comma, "format" in its quotes, the colon and the 1. The new
    // "format":2 follows a brace, so it cannot match. If to_json ever wrote format first or with
    // another number, find would give npos and erase would throw std::out_of_range.
    l.erase(l.find(",\"format\":1"), 11);
    return l;
}

std::string good() { return test_run("GoodCard", "A1", "T-1", "2027-01-04T09:00:00Z"); }
// The first 200 characters of a record, without its closing brace and newline. A row that puts
// another record behind it must add the "\n" itself, or the two would run together into one
// damaged line.
std::string half() { return test_run("NoInterrupt", "B2", "T-1", "2027-01-04T09:05:00Z").substr(0, 200); }

// A skipped line makes the exit status 1; a newer format or an odd serial is reported but stored,
// with status 0. "\x1d" and "01" are separate literals because a hex escape takes in all the hex
// digits that follow it. The last lambda names the rows, so names must be letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Ingest, BadInputs,
    testing::Values(
        BadInput{"PartialLastLine", [] { return good() + half(); }, 1,
                 "in.jsonl line 2: skipped, not a whole JSON object", 1},
        BadInput{"DamagedLineBetween", [] { return half() + "\n" + good(); }, 1, "in.jsonl line 1: skipped", 1},
        BadInput{"NewerFormat", newer, 0, "is of record format 2 (this line7e5c reads 1); fields it does not know, "
                                            "kept in the stored line: operator", 1},
        BadInput{"SerialWithAGroupSeparator",
                 [] { return test_run("GoodCard", "7E5C\x1d" "01", "T-1", "2027-01-04T09:00:00Z"); }, 0,
                 "a barcode's group separator, GS", 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Sqlite, ARecordOfANewerFormatIsKeptWhole)
{
    ingest({s.write("n.jsonl", newer())});
    // The raw column holds the line as it came, so a field the reader does not know is still there
    // for a later reader.
    EXPECT_NE(sql_one(db, "SELECT raw FROM runs").find("\"operator\":\"anna\""), std::string::npos);
}

TEST_F(Sqlite, AReportCutOffMidRunIsARunCutOff)
{
    record::Context c;
    c.id = "cut-1";
    c.station = "T-1";
    c.start = "2027-01-04T09:00:00Z";
    c.board.serial = "C3";
    const std::string &report = report_of("GoodCard");
    // The report stops where the second counter's part would begin, so no verdict can follow. If
    // that heading changed, find would give npos, substr would return the whole report and the run
    // would no longer be cut off.
    const std::string line = record::to_json(record::parse_report(report.substr(0, report.find("----- Counter 2")), c));
    ASSERT_EQ(ingest({s.write("c.jsonl", line + "\n" + test_run("GoodCard", "C3", "T-1", "2027-01-04T09:05:00Z"))})
                  .exit_status,
              0);
    // History lists the cut-off run as the board's first test and the whole one as a retest, while
    // the yield below starts counting at the whole one.
    const Result h = ask({"history", "C3"});
    EXPECT_NE(h.out.find("tested     cut off"), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("retested   pass"), std::string::npos) << h.out;
    // The cut-off run tells nothing of the board: its first test is the whole one.
    EXPECT_NE(ask({"yield"}).out.find("T-1                    1           1  100.0%"), std::string::npos);
}

// Locked by another writer, or not there at all: the records wait in the
// spool, what was stored stays, and the next ingest forwards them.
TEST_F(Sqlite, ALockedDatabaseKeepsTheRecordsInTheSpool)
{
    ingest({s.write("a.jsonl", test_run("GoodCard", "A1", "T-1", "2027-01-04T09:00:00Z"))});
    sqlite3 *holder = nullptr;
    sqlite3_open(db.c_str(), &holder);
    // The open transaction holds the lock for as long as line7e5c runs; nothing is written in it.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string two = s.write("b.jsonl", test_run("GoodCard", "B2", "T-1", "2027-01-04T09:10:00Z") +
                                                   test_run("NoIndexPulse", "C3", "T-1", "2027-01-04T09:20:00Z"));
    const Result locked = ingest({two});
    EXPECT_EQ(locked.exit_status, 3);
    EXPECT_NE(locked.err.find("the database is locked by another program"), std::string::npos) << locked.err;
    EXPECT_NE(locked.err.find("2 record(s) wait in " + spool), std::string::npos) << locked.err;
    EXPECT_EQ(count_lines(spool), 2);
    // The lock has to go before the count below, which opens the database by itself, and before
    // the ingest that is to forward the records.
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    // Still the one run from a.jsonl: neither record of the locked ingest went in.
    EXPECT_EQ(sql_one(db, "SELECT COUNT(*) FROM runs"), "1");
    const Result forwarded = ingest({});
    EXPECT_EQ(forwarded.out, "ingested 2 run(s), 0 already in the database (2 from the spool)\n");
    EXPECT_EQ(count_lines(spool), 0);
    // The records went in by way of the spool, yet the original file is recognised, since the run
    // ids are the same on both ways.
    EXPECT_EQ(ingest({two}).out, "ingested 0 run(s), 2 already in the database\n");
}

TEST_F(Sqlite, ADatabaseThatIsGoneKeepsTheRecordsInTheSpool)
{
    // SQLite creates a missing file but not missing directories, so this path cannot be opened
    // even for writing.
    const std::string gone = s.path("no/such/dir/line.db");
    const Result r = line7e5c({"ingest", "--db", gone, "--spool", spool,
                               s.write("a.jsonl", test_run("GoodCard", "A1", "T-1", "2027-01-04T09:00:00Z"))});
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_NE(r.err.find("cannot reach the database: cannot open the database " + gone), std::string::npos) << r.err;
    EXPECT_EQ(count_lines(spool), 1);
    // A query does not create the database: it ends with status 3 and names the path.
    const Result q = line7e5c({"yield", "--db", gone});
    EXPECT_EQ(q.exit_status, 3);
    EXPECT_EQ(q.err, "line7e5c: no database " + gone + " (ingest makes it)\n");
    // The spool is not tied to the database it was meant for: the same spool with the fixture's
    // path delivers the record there, and ingest makes that database.
    EXPECT_EQ(ingest({}).out, "ingested 1 run(s), 0 already in the database (1 from the spool)\n");
}

// --- the queries ----------------------------------------------------------------------

TEST_F(Sqlite, YieldCountsARetestAsSuch)
{
    ingest({s.write("w.jsonl", the_week())});
    const Result y = ask({"yield"});
    // A board counts on the day and at the station of its first test. T-1 on the 4th has A1,
    // failed, and B2, passed: 1 of 2, 50.0%. A1's passing retest on T-2 lifts T-1's final to 2 of
    // 2 and is T-1's one retest. C3 fails twice on T-2. Programming runs are left out, so EE-1 has
    // no row.
    EXPECT_EQ(y.out,
              "day         station           boards  first pass               final          retests\n"
              "2027-01-04  T-1                    2           1   50.0%           2  100.0%        1\n"
              "2027-01-04  T-2                    1           0    0.0%           0    0.0%        1\n"
              "2027-01-05  T-1                    1           0    0.0%           0    0.0%        0\n");
}

TEST_F(Sqlite, ParetoRanksTheCodes)
{
    ingest({s.write("w.jsonl", the_week())});
    // Six failures in the week, those of programming included: 2/6 is 33.3%, and each single one
    // adds 16.7%. Codes with equal counts stand in alphabetical order, which keeps the output
    // fixed.
    EXPECT_EQ(ask({"pareto"}).out,
              "code                    count    share   cumul.\n"
              "INT1-NONE                   2    33.3%    33.3%\n"
              "EE-WRITE                    1    16.7%    50.0%\n"
              "INT1-LOW                    1    16.7%    66.7%\n"
              "LATCH-VALUE                 1    16.7%    83.3%\n"
              "RST-NOT-CLEARED             1    16.7%   100.0%\n");
}

TEST_F(Sqlite, HistoryTellsProgrammedTestedRetested)
{
    ingest({s.write("w.jsonl", the_week())});
    const Result h = ask({"history", "A1"});
    // Each search starts where the last row was found, so the rows must come in this order. The
    // leading "\n" ties a row to the start of a line; the first row has no line before it.
    size_t at = 0;
    for (const char *row : {"2027-01-04T07:00:00Z  EE-1         programmed pass     ee-A1-",
                            "\n2027-01-04T09:00:00Z  T-1          tested     fail     T-1-A1-",
                            "\n2027-01-04T11:00:00Z  T-2          retested   pass     T-2-A1-"}) {
        at = h.out.find(row, at);
        ASSERT_NE(at, std::string::npos) << row << " in\n" << h.out;
    }
    // Three newlines for three runs: the history has no heading line.
    EXPECT_EQ(std::count(h.out.begin(), h.out.end(), '\n'), 3);
    EXPECT_EQ(ask({"history", "Z9"}).exit_status, 1);
}

TEST_F(Sqlite, MarginIsTheDistanceToTheNearerLimit)
{
    ingest({s.write("w.jsonl", the_week())});
    const Result m = ask({"margin", "INT1"});
    // The last column is the smaller of value - low and high - value: 205 against 203 and 208
    // gives min(2, 3) = 2.
    EXPECT_NE(m.out.find("INT1   2027-01-04T09:00:00Z T-1          A1                   205     203     208       2"),
              std::string::npos)
        << m.out;
    // Outside the limits the margin is negative: 202 - 203 = -1.
    EXPECT_NE(m.out.find("D4                   202     203     208      -1"), std::string::npos) << m.out;
    EXPECT_EQ(ask({"margin", "CNT1"}).out.find("INT1"), std::string::npos);
}

struct RouteCase {
    const char *name;
    // Gives the records of board A1, possibly none; the test adds another board's programming run
    // itself.
    std::string (*runs)();
    // 0 when the board may go on to the test, 1 when it may not, whether unprogrammed or already
    // passed.
    int exit_status;
    std::string said;
};
void PrintTo(const RouteCase &c, std::ostream *os) { *os << c.name; }
class Route : public Sqlite, public testing::WithParamInterface<RouteCase> {};

TEST_P(Route, CheckSaysWhetherTheBoardIsToBeTested)
{
    const RouteCase &c = GetParam();
    // OTHER's passing programming run is in every case, so a check that did not look at the serial
    // would let an unprogrammed A1 through.
    ingest({s.write("r.jsonl", program_run("OTHER", "EE-1", "2027-01-04T07:00:00Z") + c.runs())});
    const Result r = ask({"check", "A1"});
    EXPECT_EQ(r.exit_status, c.exit_status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
}

// A failed test leaves the board "not tested yet", so it may be tested again; a passing test
// closes the route. A failed programming run counts the same as none.
INSTANTIATE_TEST_SUITE_P(
    Check, Route,
    testing::Values(
        RouteCase{"NeverProgrammed", [] { return std::string(); }, 1, "A1: no passing EEPROM-station record: program the board first."},
        RouteCase{"ProgrammingFailed", [] { return program_run("A1", "EE-1", "2027-01-04T07:00:00Z", false); }, 1,
                  "no passing EEPROM-station record"},
        RouteCase{"ProgrammedNotTested", [] { return program_run("A1", "EE-1", "2027-01-04T07:00:00Z"); }, 0,
                  "A1: programmed at 2027-01-04T07:00:00Z on EE-1, not tested yet: go on with the test."},
        RouteCase{"ProgrammedAndFailedATest",
                  [] {
                      return program_run("A1", "EE-1", "2027-01-04T07:00:00Z") +
                             test_run("NoInterrupt", "A1", "T-1", "2027-01-04T08:00:00Z");
                  },
                  0, "not tested yet"},
        RouteCase{"PassedATestAlready",
                  [] {
                      return program_run("A1", "EE-1", "2027-01-04T07:00:00Z") +
                             test_run("GoodCard", "A1", "T-1", "2027-01-04T08:00:00Z");
                  },
                  1, "A1: passed the test already, at 2027-01-04T08:00:00Z on T-1."}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Sqlite, ASerialABarcodeMayCarryIsRefusedWithTheReason)
{
    // A1 itself is programmed and would be let through, so the refusal comes from the extra
    // character and not from the route.
    ingest({s.write("r.jsonl", program_run("A1", "EE-1", "2027-01-04T07:00:00Z"))});
    const Result r = ask({"check", "A1\x1d"});
    // Status 2 keeps a serial that cannot be right apart from the route's own no, which is 1.
    // Ingest, by contrast, stores such a serial and remarks on it.
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "line7e5c: character 3 of the serial is 1Dh, not printable ASCII (a barcode's group separator, GS)\n");
}

// --- DOS stations' logs ---------------------------------------------------------------

struct DosClock {
    // The lines DATE and TIME print. The prompt belongs to the clock because it shows the order of
    // day and month, which the date by itself may not: 01-04 could be either.
    std::string date, prompt, time;
};
const DosClock kMsDos6 = {"Current date is Mon 01-04-2027", "Enter new date (mm-dd-yy): ",
                          "Current time is  8:02:10.05a"};

// One run as a station's log holds it: markers around the clock, the board list, the utility's
// report and its status. list and report must end in a newline, or the next marker would not begin
// a line.
std::string dos_run(const std::string &step, const std::string &station, const DosClock &start,
                    const std::string &list, const std::string &report, int status, const DosClock &end)
{
    std::string s = "LINE7E5C BEGIN " + step + "\n" + "LINE7E5C VERSION 1.0.0\n" + "LINE7E5C STATION " + station +
                    "\n" + start.date + "\n" +
                    start.prompt + "\n" + start.time + "\nEnter new time: \nLINE7E5C LIST\n" + list +
                    "LINE7E5C REPORT\n" + report + "LINE7E5C STATUS " + std::to_string(status) + "\n" + end.date +
                    "\n" + end.prompt + "\n" + end.time + "\nEnter new time: \nLINE7E5C END\n";
    std::string crlf;
    // DOS ends lines in CR LF. The conversion comes last so that the list and report are covered
    // too; they must come in with bare newlines, or the CR would be doubled.
    for (char c : s) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return crlf;
}

// The list of one board at 00:09.0. An empty serial leaves the serial field out altogether, as for
// a board that has none.
std::string list_of(const std::string &what, const std::string &serial)
{
    return "Boards on the PLX 9050 bridge's ids (10B5:9050) or the card maker's (3F6D:7E5C):\n"
           "00:09.0  10B5:9050  subsystem 9999:7E5C  bridge registers at E000  " +
           what + (serial.empty() ? "" : "  serial " + serial) + "\n1 board(s).\n";
}

const std::string kProgrammed =
    "Programmed words 00h-31h of PCI7E5C.EEP into the EEPROM of the board at 00:09.0, each read back.\n" +
           report::ee_serial_kept + report::ee_blank;

TEST(DosLog, MsDos6AndFreeDosClocksInTheStationsZone)
{
    struct Case {
        const char *name;
        DosClock clock;
        std::string tz, utc;
    };
    // Berlin is an hour ahead of UTC in winter and two in summer: 8:02 becomes 07:02, 14:05
    // becomes 12:05. New York's 2:05p is 14:05, plus five hours 19:05. In the POSIX zone string
    // the sign is turned round: CET-1 lies an hour east of UTC.
    for (const Case &c : {
             Case{"MS-DOS 6, 12 hours, winter", kMsDos6, "Europe/Berlin", "2027-01-04T07:02:10Z"},
             Case{"MS-DOS 6, afternoon", {kMsDos6.date, kMsDos6.prompt, "Current time is  2:05:09.33p"},
                  "America/New_York", "2027-01-04T19:05:09Z"},
             Case{"noon is 12 p", {kMsDos6.date, kMsDos6.prompt, "Current time is 12:00:00.00p"}, "UTC",
                  "2027-01-04T12:00:00Z"},
             Case{"FreeDOS, 24 hours, summer",
                  {"Current date is Sun 07-04-2027", "Enter new date (mm-dd-[cc]yy): ", "Current time is 14:05:09.33"},
                  "Europe/Berlin", "2027-07-04T12:05:09Z"},
             Case{"German country: day first",
                  {"Current date is Mo 04.01.2027", "Enter new date (dd.mm.yy): ", "Current time is 14:05:09,33"},
                  "CET-1CEST,M3.5.0,M10.5.0/3", "2027-01-04T13:05:09Z"},
             Case{"two-digit year", {"Current date is Mon 01-04-27", "Enter new date (mm-dd-yy): ", kMsDos6.time}, "UTC",
                  "2027-01-04T08:02:10Z"},
         }) {
        std::vector<std::string> messages;
        const auto runs = line::parse_dos_log(
            dos_run("TEST", "T-1", c.clock, list_of("PCI-7E5C card[0]", "S1"), report_of("GoodCard"), 0, c.clock),
            "LINE.LOG", c.tz, &messages);
        // An ASSERT, because the lines below read runs[0].
        ASSERT_EQ(runs.size(), 1u) << c.name;
        EXPECT_EQ(runs[0].start, c.utc) << c.name;
        EXPECT_EQ(runs[0].end, c.utc) << c.name;
        // The text after << is evaluated just when the check fails, and then there is a
        // messages[0] to read.
        EXPECT_TRUE(messages.empty()) << c.name << ": " << messages[0];
    }
}

TEST(DosLog, ARunIsItsStationItsClockAndItsPlace)
{
    // Both runs carry the same station and the same clock, so nothing but their place in the log
    // can tell them apart.
    const std::string log =
        dos_run("PROGRAM 00:09.0", "EE-1", kMsDos6, list_of("blank board (bridge defaults)", "7E5C-0001"), kProgrammed,
                0, kMsDos6) +
        dos_run("TEST", "EE-1", kMsDos6, list_of("PCI-7E5C card[0]", "7E5C-0001"), report_of("NoIndexPulse"), 1,
                kMsDos6);
    std::vector<std::string> messages;
    const auto runs = line::parse_dos_log(log, "LINE.LOG", "UTC", &messages);
    ASSERT_EQ(runs.size(), 2u);
    // The id holds the station's own clock with its hundredths, then the run's place counted from
    // 1. Inserting a run ahead of others in a log would change their ids, and they would be stored
    // anew.
    EXPECT_EQ(runs[0].id, "dos:EE-1:2027-01-04T08:02:10.05:1");
    EXPECT_EQ(runs[1].id, "dos:EE-1:2027-01-04T08:02:10.05:2");
    // Program and request follow from the step behind BEGIN: PROGRAM is EE7E5C's, TEST is
    // TEST7E5C's.
    EXPECT_EQ(runs[0].program, "EE7E5C");
    EXPECT_EQ(runs[0].request, "program");
    EXPECT_EQ(runs[0].verdict, "pass");
    EXPECT_EQ(runs[1].program, "TEST7E5C");
    EXPECT_EQ(runs[1].exit_status, 1);
    EXPECT_EQ(runs[1].failures.at(0).code, "LATCH-VALUE");
    // The serial, location and subsystem come from the board list, which both runs have alike.
    for (const record::Record &r : runs) {
        EXPECT_EQ(r.platform, "DOS");
        EXPECT_EQ(r.version, "1.0.0");
        EXPECT_EQ(r.board.serial, "7E5C-0001");
        EXPECT_EQ(r.board.location, "00:09.0");
        EXPECT_EQ(r.board.subsystem, "9999:7E5C");
    }
}

// LINE SERIAL's run: the list before it shows the serial the board had;
// the record names the one the utility wrote and read back.
TEST(DosLog, ASerialRunNamesTheSerialItWrote)
{
    // The list below gives 7E5C-0001, so a record with 0002 must have taken it from this report.
    const std::string wrote = "Scan the board's barcode or type its serial, then Enter: 7E5C-0002\n"
                              "Wrote the serial to words 32h-3Fh of the EEPROM of the board at 00:09.0, each read "
                              "back.\n" + report::ee_serial_words + report::ee_serial("7E5C-0002");
    std::vector<std::string> messages;
    const auto runs = line::parse_dos_log(
        dos_run("SERIAL 00:09.0", "EE-1", kMsDos6, list_of("PCI-7E5C card[0]", "7E5C-0001"), wrote, 0, kMsDos6),
        "LINE.LOG", "UTC", &messages);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].program, "EE7E5C");
    EXPECT_EQ(runs[0].request, "serial");
    EXPECT_EQ(runs[0].verdict, "pass");
    EXPECT_EQ(runs[0].board.location, "00:09.0");
    EXPECT_EQ(runs[0].board.serial, "7E5C-0002");
}

TEST(DosLog, WhatARunLacksIsSaid)
{
    const std::string whole = dos_run("TEST", "T-1", kMsDos6, list_of("PCI-7E5C card[0]", ""), report_of("GoodCard"), 0,
                                      kMsDos6);
    // The power went during the interrupt test: the log ends in the report.
    const std::string cut = whole.substr(0, whole.find("----- H/W INT1"));
    // DOSBox has no DATE or TIME: its lines are empty.
    std::string no_clock = whole;
    // Start and end clock are the same text, so each line occurs twice and the loop runs until
    // none is left. The line ends stay, which leaves the empty lines described above.
    for (const char *line : {"Current date is Mon 01-04-2027", "Current time is  8:02:10.05a"})
        while (no_clock.find(line) != std::string::npos) no_clock.replace(no_clock.find(line), std::strlen(line), "");
    struct Case {
        std::string log;
        std::string said;
    };
    // In the last case the first message is already about run 2, so the whole run before it gave
    // none.
    for (const Case &c : {Case{cut, "LINE.LOG, run 1: the log ends inside it (cut off"},
                          Case{no_clock, "LINE.LOG, run 1: no DOS date and time before it: its start is unknown, the log's name"},
                          Case{whole + cut, "LINE.LOG, run 2: the log ends inside it"}}) {
        std::vector<std::string> messages;
        const auto runs = line::parse_dos_log(c.log, "LINE.LOG", "UTC", &messages);
        ASSERT_FALSE(runs.empty());
        ASSERT_FALSE(messages.empty()) << c.said;
        // Compares the beginning alone, since the messages go on after the part given here.
        EXPECT_EQ(messages[0].substr(0, c.said.size()), c.said);
    }
    std::vector<std::string> messages;
    EXPECT_TRUE(line::parse_dos_log(cut, "LINE.LOG", "UTC", &messages).at(0).cut_off);
}

// The route of a DOS station's boards is judged as its log comes in.
TEST_F(Sqlite, ADosLogsRouteIsCheckedAtIngest)
{
    const DosClock later = {kMsDos6.date, kMsDos6.prompt, "Current time is  9:00:00.00a"};
    const DosClock latest = {kMsDos6.date, kMsDos6.prompt, "Current time is 10:00:00.00a"};
    const std::string ee = dos_run("PROGRAM 00:09.0", "EE-1", kMsDos6, list_of("blank board (bridge defaults)", "P1"),
                                   kProgrammed, 0, kMsDos6);
    // P1 is programmed at 8:02 and passes at 9:00, which is in order. Q2 has no programming run,
    // and P1 passes once more at 10:00: two remarks from three tests.
    const std::string tests =
        dos_run("TEST", "T-1", later, list_of("PCI-7E5C card[0]", "P1"), report_of("GoodCard"), 0, later) +
        dos_run("TEST", "T-1", later, list_of("PCI-7E5C card[0]", "Q2"), report_of("GoodCard"), 0, later) +
        dos_run("TEST", "T-1", latest, list_of("PCI-7E5C card[0]", "P1"), report_of("GoodCard"), 0, latest);
    const Result r = line7e5c({"ingest", "--db", db, "--spool", spool, "--tz", "Europe/Berlin",
                               s.write("EE.LOG", ee), s.write("T.LOG", tests)});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Remarks on the route do not change the exit status, and the runs are stored all the same.
    // The ids show the station's time and the text shows UTC: 9:00 in Berlin is 08:00Z.
    EXPECT_EQ(r.out,
              "route: run dos:T-1:2027-01-04T09:00:00.00:2 (board Q2): tested with no passing EEPROM-station record "
              "before it\n"
              "route: run dos:T-1:2027-01-04T10:00:00.00:3 (board P1): a second passing test (the first at "
              "2027-01-04T08:00:00Z on T-1)\n"
              "ingested 4 run(s), 0 already in the database\n");
    // Runs already stored are not judged again: the same log gives the count line and no route
    // lines.
    EXPECT_EQ(line7e5c({"ingest", "--db", db, "--spool", spool, "--tz", "Europe/Berlin", s.path("T.LOG")}).out,
              "ingested 0 run(s), 3 already in the database\n");
    EXPECT_EQ(line7e5c({"ingest", "--db", db, "--tz", "Mars/Olympus", s.path("T.LOG")}).err,
              "line7e5c: unknown time zone Mars/Olympus (see --help)\n");
}

// --- the page -------------------------------------------------------------------------

TEST_F(Sqlite, ThePagesChartsAreInChromiumsDom)
{
    const char *chromium = "/usr/bin/chromium";
    if (!std::filesystem::exists(chromium)) GTEST_SKIP() << "no " << chromium << " (Debian: chromium)";
    ingest({s.write("w.jsonl", the_week())});
    const std::string page = s.path("line.html");
    ASSERT_EQ(ask({"report", "--html", page}).exit_status, 0);
    // (A browser that hangs ends the row, not the whole run.)
    std::vector<std::string> argv = {"timeout", "120", chromium, "--headless", "--disable-gpu", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                     "--user-data-dir=" + s.path("profile")};
    // Chromium refuses to start as root with its sandbox on, as in many containers.
    if (geteuid() == 0) argv.push_back("--no-sandbox");
    // --dump-dom prints the document after its scripts have run, so charts drawn by script would
    // be found as well.
    argv.insert(argv.end(), {"--dump-dom", "file://" + page});
    const Result r = run(argv);
    // timeout ends with status 124 when the two minutes are up, so a hung browser fails here.
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string &dom = r.out;
    // Cuts out one chart, from its opening tag to the next </svg>, so counts do not mix charts. A
    // missing chart gives "", in which count finds nothing.
    auto chart = [&](const std::string &id) {
        const size_t from = dom.find("<svg id=\"" + id + "\"");
        if (from == std::string::npos) return std::string();
        return dom.substr(from, dom.find("</svg>", from) - from);
    };
    auto count = [](const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    // Two days, a point for each yield on each.
    EXPECT_EQ(count(chart("chart-yield"), "<circle class=\"point"), 4u);
    // D4 is the one board of the 5th and failed, so its yield is 0.0; the point has to be drawn
    // even at zero.
    EXPECT_NE(chart("chart-yield").find("data-x=\"2027-01-05\" data-y=\"0.0\""), std::string::npos);
    // One bar for each of the five codes in the pareto table.
    EXPECT_EQ(count(chart("chart-pareto"), "<rect class=\"bar point\""), 5u);
    EXPECT_NE(chart("chart-pareto").find("data-x=\"INT1-NONE\" data-y=\"2\""), std::string::npos);
    // Six tests, each with its three counters and its interrupt count.
    for (const char *name : {"CNT1", "CNT2", "CNT3", "INT1"}) {
        const std::string c = chart(std::string("chart-") + name);
        ASSERT_FALSE(c.empty()) << name;
        EXPECT_EQ(count(c, "<circle class=\"point"), 6u) << name;
        EXPECT_EQ(count(c, "<line class=\"limit\""), 2u) << name;
    }
    // The same limits, 203 and 208, that the margin query prints for INT1.
    EXPECT_NE(chart("chart-INT1").find("data-limit=\"low\" data-y=\"203.0\""), std::string::npos);
    EXPECT_NE(chart("chart-INT1").find("data-limit=\"high\" data-y=\"208.0\""), std::string::npos);
    // A lower limit may be negative, and the sign has to reach the page.
    EXPECT_NE(chart("chart-CNT1").find("data-limit=\"low\" data-y=\"-1001.0\""), std::string::npos);
    // Nothing the page could load: no source or link anywhere, and a policy
    // that forbids it.
    for (const char *attribute : {" src=", " href=", " srcset=", ":href=", " action=", " data=\"http"})
        EXPECT_EQ(dom.find(attribute), std::string::npos) << attribute;
    // The closing double quote is left out of the search, so further directives may follow 'none'
    // in the policy.
    EXPECT_NE(dom.find("content=\"default-src 'none'"), std::string::npos);
}

}  // namespace
