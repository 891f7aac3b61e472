// bench_line7e5c: the line database's ingest rate and query times at a
// million records, on SQLite and on a throw-away PostgreSQL cluster.  The
// records are synthetic: the scenarios' reports of a good card and of the
// faults a line sees most, spread over eight stations and thirty days, one
// board in ten retested.  The reports are the bench runner's, run once for
// each fault at the start.  Not a test: nothing in it passes or fails.
//   bench_line7e5c [--records N] [--batch N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "db.h"
#include "record.h"
#include "store.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The reports a line sees (the bench runner's options), with how often
// (of 100 boards).
struct Mix {
    const char *options;
    int per_hundred;
};
// The shares add up to 100, so the template table built from them has 100 entries: 0 to 87 the
// good card, 88 to 90 no-index, and so on in this order.
constexpr Mix kMix[] = {{"", 88},
                        {"--fault no-index", 3},
                        {"--fault no-interrupt", 3},
                        {"--fault di-swap-0-2", 2},
                        {"--fault int-rate=202", 2},
                        {"--fault no-reset", 1},
                        {"--card subvendor=0x1234", 1}};

std::string report_of(const char *options)
{
    // The options go through the shell unquoted, which splits them into arguments. Standard input
    // is empty, so the runner can't wait on the terminal, and its error output stays out of the
    // report.
    const std::string command = std::string(HOST_RUNNER " ") + options + " 2>/dev/null </dev/null";
    std::string out;
    // If the pipe can't be opened, the report is an empty string.
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n = 0;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

class Generator {
public:
    Generator()
    {
        for (const Mix &m : kMix) reports_.push_back(report_of(m.options));
        // Runs only once reports_ is full: a later push_back could move the strings and leave the
        // pointers in templates_ dangling.
        for (size_t i = 0; i < reports_.size(); ++i)
            for (int k = 0; k < kMix[i].per_hundred; ++k) templates_.push_back(&reports_[i]);
    }
    // Record n of the run: board n (or, one in ten, a retest of board n - 1).
    std::string line(long n) const
    {
        record::Context c;
        char text[64];
        std::snprintf(text, sizeof text, "bench-%08ld", n);
        c.id = text;
        // Records 18 and 19 both carry serial 7E5C-00000018. The station still follows n, so the
        // retest is at the next one: T-3, then T-4.
        const long board = n % 10 == 9 ? n - 1 : n;
        std::snprintf(text, sizeof text, "7E5C-%08ld", board);
        c.board.serial = text;
        c.station = "T-" + std::to_string(1 + n % 8);
        c.platform = "Linux";
        // One record a minute, wrapping after 43200, so the dates stay within 1 to 30 January.
        // Record 1501 gets 2027-01-02T01:01:01Z.
        const long minute = n % (30 * 24 * 60);
        std::snprintf(text, sizeof text, "2027-01-%02ldT%02ld:%02ld:%02ldZ", 1 + minute / (24 * 60),
                      (minute / 60) % 24, minute % 60, n % 60);
        c.start = c.end = text;
        // 7919 shares no factor with 100, so any 100 consecutive records use each template once,
        // with the faults scattered among the good cards. Record 5 gives 39595 % 100 = 95, a
        // di-swap-0-2 report. A retest draws its own template, whatever its board had before.
        const std::string &report = *templates_[static_cast<size_t>(n * 7919 % static_cast<long>(templates_.size()))];
        return record::to_json(record::parse_report(report, c));
    }

private:
    std::vector<std::string> reports_;
    // Points into reports_, so a copied Generator would still refer to the original's strings;
    // measure takes it by reference.
    std::vector<const std::string *> templates_;
};

struct Column {
    std::string ingest = "n/a", yield = "n/a", pareto = "n/a", history = "n/a", why;
};

std::string fmt(const char *f, double v)
{
    char text[64];
    std::snprintf(text, sizeof text, f, v);
    return text;
}

// Fills one column of the result table. If the tables can't be made or a batch fails, it returns
// at once with the reason in `why` and the figures still "n/a".
Column measure(line::Database &db, const Generator &g, long records, long batch)
{
    Column c;
    if (!line::make_tables(db)) {
        c.why = db.error();
        return c;
    }
    const auto start = Clock::now();
    std::vector<std::string> lines;
    // Needs a batch of at least 1, or n would never advance; main sees to that. The last batch may
    // be short: 25000 records by 10000 go in as 10000, 10000 and 5000.
    for (long n = 0; n < records; n += batch) {
        lines.clear();
        for (long i = n; i < std::min(records, n + batch); ++i) lines.push_back(g.line(i));
        line::Stored stored;
        if (!line::store(db, lines, &stored)) {
            c.why = db.error();
            return c;
        }
    }
    // The time includes generating the JSON lines, not just storing them.
    c.ingest = fmt("%.0f", static_cast<double>(records) / seconds_since(start));
    // A query that fails shows "failed" rather than "n/a", and the remaining queries still run.
    auto time_ms = [](const std::function<bool()> &query) {
        const auto t = Clock::now();
        const bool ok = query();
        return ok ? fmt("%.1f", seconds_since(t) * 1000) : std::string("failed");
    };
    std::vector<line::YieldRow> y;
    std::vector<line::ParetoRow> p;
    std::vector<line::HistoryRow> h;
    c.yield = time_ms([&] { return line::yields(db, &y); });
    c.pareto = time_ms([&] { return line::pareto(db, &p); });
    // Board 8 has two records, 8 and its retest 9, once the run has at least ten.
    c.history = time_ms([&] { return line::history(db, "7E5C-00000008", &h); });
    return c;
}

}  // namespace

int main(int argc, char **argv)
{
    long records = 1000000, batch = 10000;
    // Options are read in pairs: an unknown name is skipped with its value, and a last option
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--records") records = std::atol(argv[i + 1]);
        else if (a == "--batch") batch = std::max(1L, std::atol(argv[i + 1]));
    }
    // Built once, before any timing, so the runner's own time is not counted and both databases
    // get identical records.
    const Generator g;
    // mkdtemp replaces the X's in place, so this has to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "bench-line-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    // The cluster runs as the postgres user when this runs as root.
    std::filesystem::permissions(dir, std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);

    Column lite, pg;
    std::string error;
    if (auto db = line::open_database((dir / "line.db").string(), true, 2000, &error)) {
        db->exec("PRAGMA journal_mode=WAL");
        lite = measure(*db, g, records, batch);
    } else {
        lite.why = error;
    }
    // db is out of scope by now. Whatever WAL files remain beside line.db go when the whole
    // directory is removed.
    std::filesystem::remove_all(dir / "line.db");

    const std::string cluster = (dir / "pg").string();
    const std::string start = "bash " PG_CLUSTER " start " + cluster + " >/dev/null";
    // The cluster counts as started only if the script succeeds and has left a url file, whose
    // first line is the address to open.
    if (std::system(start.c_str()) == 0 && std::filesystem::exists(cluster + "/url")) {
        std::string url;
        std::getline(std::ifstream(cluster + "/url"), url);
        if (auto db = line::open_database(url, true, 2000, &error))
            pg = measure(*db, g, records, batch);
        else
            pg.why = error;
    } else {
        std::ifstream why(cluster + "/why");
        if (!std::getline(why, pg.why)) pg.why = "the cluster did not start";
    }
    // Runs even after a failed start, and before the directory holding the cluster is deleted.
    std::system(("bash " PG_CLUSTER " stop " + cluster + " >/dev/null").c_str());
    std::filesystem::remove_all(dir);

    std::printf("line7e5c at %ld records (in transactions of %ld)   %12s %12s\n", records, batch, "SQLite",
                "PostgreSQL");
    std::printf("  ingest, records/s                                %12s %12s\n", lite.ingest.c_str(), pg.ingest.c_str());
    std::printf("  yield per day and station, ms                    %12s %12s\n", lite.yield.c_str(), pg.yield.c_str());
    std::printf("  failure Pareto, ms                               %12s %12s\n", lite.pareto.c_str(), pg.pareto.c_str());
    std::printf("  a board's history, ms                            %12s %12s\n", lite.history.c_str(),
                pg.history.c_str());
    if (!lite.why.empty()) std::printf("  SQLite n/a: %s\n", lite.why.c_str());
    if (!pg.why.empty()) std::printf("  PostgreSQL n/a: %s\n", pg.why.c_str());
    return 0;
}
