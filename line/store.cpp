/*
 * Record lines become rows of three tables here, and the stations' questions are answered by SQL
 * over those rows. store() opens one transaction, parses each line and passes it to insert(),
 * which has route_note() look at what is stored already, then writes the run and after it the
 * run's checks and failures. The query functions name the tables outright, so make_tables() has to
 * have succeeded on the database first. They share no state but the Database handle, and false
 * means that a statement failed, not that the answer was empty.
 */
#include "store.h"

#include <map>

namespace line {
namespace {

// The same statements on SQLite and PostgreSQL.
const char *const kTables[] = {
    "CREATE TABLE IF NOT EXISTS runs ("
    " id TEXT PRIMARY KEY, format INTEGER NOT NULL, program TEXT NOT NULL, request TEXT NOT NULL,"
    " version TEXT NOT NULL, station TEXT NOT NULL, platform TEXT NOT NULL,"
    " start_utc TEXT NOT NULL, end_utc TEXT NOT NULL,"
    " location TEXT NOT NULL, ids TEXT NOT NULL, subsystem TEXT NOT NULL, base TEXT NOT NULL, irq INTEGER,"
    " serial TEXT NOT NULL, verdict TEXT NOT NULL, exit_status INTEGER, cut_off INTEGER NOT NULL,"
    " note TEXT NOT NULL, raw TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS checks ("
    " run_id TEXT NOT NULL REFERENCES runs(id), seq INTEGER NOT NULL, test TEXT NOT NULL, name TEXT NOT NULL,"
    " value BIGINT, low BIGINT, high BIGINT, output BIGINT, outcome TEXT NOT NULL, PRIMARY KEY (run_id, seq))",
    "CREATE TABLE IF NOT EXISTS failures ("
    " run_id TEXT NOT NULL REFERENCES runs(id), seq INTEGER NOT NULL, code TEXT NOT NULL, line TEXT NOT NULL,"
    " warning INTEGER NOT NULL, PRIMARY KEY (run_id, seq))",
    "CREATE INDEX IF NOT EXISTS runs_serial ON runs (serial)",
    "CREATE INDEX IF NOT EXISTS failures_code ON failures (code)",
};

// An absent value goes in as NULL, not as 0, so a measured 0 stays apart from no measurement and
// margins() can filter with IS NOT NULL.
Param opt(const std::optional<long> &v) { return v ? Param(std::to_string(*v)) : std::nullopt; }
// NULL reads as 0 here; a query for which that matters has to filter NULLs out itself.
long num(const Param &p) { return p ? std::atol(p->c_str()) : 0; }
std::string txt(const Param &p) { return p ? *p : std::string(); }

// A DOS station reaches no database before its test: its route is judged
// here, when its record comes in.
bool route_note(Database &db, const record::Record &r, std::string *note)
{
    // A run that is not judged returns true with *note untouched, which insert() takes as a route
    // without fault.
    if (r.platform != "DOS" || r.program != "TEST7E5C" || r.board.serial.empty() || r.cut_off) return true;
    std::vector<Row> rows;
    if (!db.exec("SELECT COUNT(*) FROM runs WHERE serial = $1 AND program = 'EE7E5C' AND request = 'program'"
                 " AND verdict = 'pass' AND start_utc <= $2",
                 {r.board.serial, r.start}, &rows))
        return false;
    // COUNT(*) without GROUP BY gives one row even when nothing matches, so at(0).at(0) is there.
    // The times are text compared as text, and <= lets a programming run with the same start time
    // count as earlier.
    if (num(rows.at(0).at(0)) == 0) *note = "tested with no passing EEPROM-station record before it";
    // The count row has to go: below, a row in here means an earlier passing test.
    rows.clear();
    if (r.verdict == "pass") {
        // This runs before the INSERT, but a record ingested a second time finds its own row in
        // the table, and start_utc <= $2 would match it. The id test keeps a run from being called
        // its own predecessor.
        if (!db.exec("SELECT start_utc, station FROM runs WHERE serial = $1 AND program = 'TEST7E5C'"
                     " AND verdict = 'pass' AND start_utc <= $2 AND id <> $3 ORDER BY start_utc LIMIT 1",
                     {r.board.serial, r.start, r.id}, &rows))
            return false;
        // Both faults can hold for one run; they are then joined with "; " in a single note.
        if (!rows.empty())
            *note += std::string(note->empty() ? "" : "; ") + "a second passing test (the first at " +
                     txt(rows[0][0]) + " on " + txt(rows[0][1]) + ")";
    }
    return true;
}

// The run row goes in first, because checks and failures refer to runs(id) and because its outcome
// decides whether they are written at all. The caller holds the transaction: after a false return,
// rows of this record may be in it and need its ROLLBACK.
bool insert(Database &db, const record::Record &r, const std::string &raw, Stored *stored)
{
    std::string note = r.note;
    std::string route;
    if (!route_note(db, r, &route)) return false;
    // The route fault is added only to the note column; raw keeps the line as it came in.
    if (!route.empty()) note += std::string(note.empty() ? "" : "; ") + "route: " + route;
    long changed = 0;
    if (!db.exec("INSERT INTO runs (id, format, program, request, version, station, platform, start_utc, end_utc,"
                 " location, ids, subsystem, base, irq, serial, verdict, exit_status, cut_off, note, raw)"
                 " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20)"
                 " ON CONFLICT (id) DO NOTHING",
                 {r.id, std::to_string(r.format), r.program, r.request, r.version, r.station, r.platform, r.start,
                  r.end, r.board.location, r.board.ids, r.board.subsystem, r.board.base,
                  r.board.irq ? Param(std::to_string(*r.board.irq)) : std::nullopt, r.board.serial, r.verdict,
                  r.exit_status ? Param(std::to_string(*r.exit_status)) : std::nullopt, r.cut_off ? "1" : "0",
                  note, raw},
                 nullptr, &changed))
        return false;
    // ON CONFLICT DO NOTHING reports a known id as 0 changed rows, not as an error. Leaving here
    // also keeps the checks and failures from colliding on their (run_id, seq) keys, and the route
    // fault from being reported twice.
    if (changed == 0) {  // the run is in already: ingested before
        ++stored->already;
        return true;
    }
    ++stored->added;
    if (!route.empty()) stored->route.push_back("run " + r.id + " (board " + r.board.serial + "): " + route);
    // A run's checks in one statement, its failures in another: a record is
    // three round trips to a server, not thirty.
    auto rows = [](size_t count, size_t width) {
        // Placeholders count from $1 straight through the rows: rows(2, 3) gives "($1, $2, $3),
        // ($4, $5, $6)". The width must equal both the column list and the number of params pushed
        // for each row.
        std::string values;
        for (size_t i = 0; i < count; ++i) {
            values += i ? ", (" : "(";
            for (size_t j = 0; j < width; ++j)
                values += (j ? ", $" : "$") + std::to_string(i * width + j + 1);
            values += ")";
        }
        return values;
    };
    std::vector<Param> params;
    // seq is the position in the record, from 0, and the second half of the primary key.
    long seq = 0;
    for (const record::Check &c : r.checks)
        params.insert(params.end(), {r.id, std::to_string(seq++), c.test, c.name, opt(c.value), opt(c.low),
                                     opt(c.high), opt(c.output), record::outcome_name(c.outcome)});
    // A VALUES list without rows is a syntax error, so a record without checks skips the
    // statement.
    if (!r.checks.empty() &&
        !db.exec("INSERT INTO checks (run_id, seq, test, name, value, low, high, output, outcome) VALUES " +
                     rows(r.checks.size(), 9),
                 params))
        return false;
    // The second statement numbers its placeholders from $1 again, so the checks' params must not
    // stay in front.
    params.clear();
    seq = 0;
    for (const record::Failure &f : r.failures)
        params.insert(params.end(), {r.id, std::to_string(seq++), f.code, f.line, f.warning ? "1" : "0"});
    if (!r.failures.empty() &&
        !db.exec("INSERT INTO failures (run_id, seq, code, line, warning) VALUES " + rows(r.failures.size(), 5),
                 params))
        return false;
    return true;
}

}  // namespace

bool make_tables(Database &db)
{
    if (!db.exec("BEGIN") || !db.exec(db.schema_lock())) return false;
    // The order in kTables counts: runs comes before the two tables that refer to it, and the
    // indexes after their tables. Each statement has IF NOT EXISTS, so a repeated call leaves
    // existing tables and rows alone.
    for (const char *sql : kTables)
        if (!db.exec(sql)) {
            db.exec("ROLLBACK");
            return false;
        }
    return db.exec("COMMIT");
}

bool store(Database &db, const std::vector<std::string> &lines, Stored *stored)
{
    if (!db.exec("BEGIN")) return false;
    for (const std::string &line : lines) {
        std::string error;
        const std::optional<record::Record> r = record::from_json(line, &error, nullptr);
        if (!r) continue;  // the caller has read every line already
        if (!insert(db, *r, line, stored)) {
            const std::string why = db.error();
            // The ROLLBACK also undoes the earlier lines of this call, so the counts and route
            // lines they left in *stored are cleared with it.
            db.exec("ROLLBACK");
            *stored = Stored{};
            (void)why;
            return false;
        }
    }
    if (!db.exec("COMMIT")) {
        db.exec("ROLLBACK");
        *stored = Stored{};
        return false;
    }
    return true;
}

// A board is its serial; a run without one is a board of its own.  Its
// first test gives the day and station it is counted on, its first and its
// last test the first-pass and final yield; every test after the first is
// a retest.  Runs cut off tell nothing of the board and are left out.
bool yields(Database &db, std::vector<YieldRow> *rows)
{
    std::vector<Row> out;
    // r names the board, t ranks its tests, and k = 1 then keeps one row per board. The window
    // values are worked out before that filter, so they still cover the later tests. A board that
    // fails, fails and passes has tests = 3 and last_verdict 'pass' on its first row: boards 1,
    // first_pass 0, final_pass 1, retests 2. The id settles tests with equal start times.
    const bool ok = db.exec(
        "WITH r AS (SELECT id, station, start_utc, verdict, CASE WHEN serial <> '' THEN serial ELSE id END AS board"
        "   FROM runs WHERE program = 'TEST7E5C' AND cut_off = 0),"
        " t AS (SELECT station, start_utc, verdict, ROW_NUMBER() OVER (PARTITION BY board ORDER BY start_utc, id) AS k,"
        "   COUNT(*) OVER (PARTITION BY board) AS tests,"
        "   FIRST_VALUE(verdict) OVER (PARTITION BY board ORDER BY start_utc DESC, id DESC) AS last_verdict FROM r)"
        " SELECT substr(start_utc, 1, 10), station, COUNT(*), SUM(CASE WHEN verdict = 'pass' THEN 1 ELSE 0 END),"
        "  SUM(CASE WHEN last_verdict = 'pass' THEN 1 ELSE 0 END), SUM(tests - 1)"
        " FROM t WHERE k = 1 GROUP BY substr(start_utc, 1, 10), station ORDER BY 1, 2",
        {}, &out);
    // The column order of the SELECT is the field order of YieldRow. Rows are appended; what the
    // caller's vector held before stays.
    for (const Row &r : out) rows->push_back({txt(r[0]), txt(r[1]), num(r[2]), num(r[3]), num(r[4]), num(r[5])});
    return ok;
}

bool pareto(Database &db, std::vector<ParetoRow> *rows)
{
    std::vector<Row> out;
    // This counts failure rows, not runs, so a code found twice in one run counts twice. Cut-off
    // runs count too, unlike in yields().
    const bool ok = db.exec("SELECT code, COUNT(*) FROM failures WHERE warning = 0 GROUP BY code"
                            " ORDER BY COUNT(*) DESC, code",
                            {}, &out);
    for (const Row &r : out) rows->push_back({txt(r[0]), num(r[1])});
    return ok;
}

bool history(Database &db, const std::string &serial, std::vector<HistoryRow> *rows)
{
    std::vector<Row> out;
    // Cut-off runs are listed as well, with their flag, and programming runs stand beside tests.
    const bool ok = db.exec("SELECT start_utc, station, program, request, verdict, id, note, cut_off FROM runs"
                            " WHERE serial = $1 ORDER BY start_utc, id",
                            {serial}, &out);
    for (const Row &r : out)
        rows->push_back({txt(r[0]), txt(r[1]), txt(r[2]), txt(r[3]), txt(r[4]), txt(r[5]), txt(r[6]),
                         num(r[7]) != 0});
    return ok;
}

bool margins(Database &db, const std::string &name, std::vector<MarginRow> *rows)
{
    // low < high drops checks whose limits allow a single value, as with low = high = 5. The text
    // ends inside the WHERE clause so that the name filter can be added with AND.
    const std::string sql =
        "SELECT r.start_utc, r.station, r.serial, c.name, c.value, c.low, c.high FROM checks c"
        " JOIN runs r ON r.id = c.run_id WHERE c.value IS NOT NULL AND c.low IS NOT NULL AND c.high IS NOT NULL"
        " AND c.low < c.high";
    std::vector<Row> out;
    const bool ok = name.empty() ? db.exec(sql + " ORDER BY c.name, r.start_utc, r.id", {}, &out)
                                 : db.exec(sql + " AND c.name = $1 ORDER BY c.name, r.start_utc, r.id", {name}, &out);
    for (const Row &r : out)
        rows->push_back({txt(r[0]), txt(r[1]), txt(r[2]), txt(r[3]), num(r[4]), num(r[5]), num(r[6])});
    return ok;
}

// The return value says whether the database answered; on false, *verdict and *why are left as
// they were. The two queries sort in opposite directions: the latest programming but the first
// passing test.
bool route(Database &db, const std::string &serial, int *verdict, std::string *why)
{
    std::vector<Row> programmed, passed;
    if (!db.exec("SELECT start_utc, station FROM runs WHERE serial = $1 AND program = 'EE7E5C'"
                 " AND request = 'program' AND verdict = 'pass' ORDER BY start_utc DESC LIMIT 1",
                 {serial}, &programmed) ||
        !db.exec("SELECT start_utc, station FROM runs WHERE serial = $1 AND program = 'TEST7E5C'"
                 " AND verdict = 'pass' ORDER BY start_utc LIMIT 1",
                 {serial}, &passed))
        return false;
    // Missing programming is reported first, even for a board with a passing test. The two times
    // are not compared, so programming a board again after its pass still gives 1.
    if (programmed.empty()) {
        *verdict = 1;
        *why = serial + ": no passing EEPROM-station record: program the board first.";
    } else if (!passed.empty()) {
        *verdict = 1;
        *why = serial + ": passed the test already, at " + txt(passed[0][0]) + " on " + txt(passed[0][1]) + ".";
    } else {
        *verdict = 0;
        *why = serial + ": programmed at " + txt(programmed[0][0]) + " on " + txt(programmed[0][1]) +
               ", not tested yet: go on with the test.";
    }
    return true;
}

}  // namespace line
