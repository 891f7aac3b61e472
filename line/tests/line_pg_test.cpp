// line7e5c on a real PostgreSQL server (the line_pg fixture's throw-away
// cluster): the answers SQLite gives, eight stations ingesting at once with
// nothing lost or doubled, and a server out of reach that loses nothing.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "line_run.h"

namespace {

// The cluster's URL, or why there is none.
std::string cluster_url(std::string *why)
{
    // The first line of the url file is the answer. Without one, *why gets the first line of the
    // why file, or a text of its own if that is missing too. An empty return tells SetUp to skip.
    std::ifstream url(PG_DIR "/url");
    std::string text;
    if (std::getline(url, text) && !text.empty()) return text;
    std::ifstream reason(PG_DIR "/why");
    if (!std::getline(reason, *why)) *why = "the cluster was not started (the line_pg fixture did not run)";
    return "";
}

// A database of its own for each row, on the one cluster.
class Postgres : public testing::Test {
protected:
    Scratch s;
    std::string url, admin;
    void SetUp() override
    {
        std::string why;
        admin = cluster_url(&why);
        if (admin.empty()) GTEST_SKIP() << "no PostgreSQL server for this row: " << why;
        // The counter separates tests within one process and the process id separates processes,
        // which would each start at 0 again. Process 4711 makes line_4711_0, then line_4711_1.
        static std::atomic<int> made{0};
        const std::string name = "line_" + std::to_string(getpid()) + "_" + std::to_string(made++);
        PGconn *c = PQconnectdb(admin.c_str());
        ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
        PGresult *r = PQexec(c, ("CREATE DATABASE " + name).c_str());
        ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
        PQclear(r);
        PQfinish(c);
        url = admin;
        // 10 is the length of "/postgres?", so "/postgres?host=..." becomes
        // "/line_4711_0?host=...". The cluster's URL must hold that text; otherwise find() gives
        // npos and replace() throws.
        url.replace(url.find("/postgres?"), 10, "/" + name + "?");
    }
    // Gives the first column of the first row as text. A failed connection, a failed statement or
    // an empty result gives "?", which no expected count equals. The value belongs to the
    // PGresult, so it is copied before PQclear.
    std::string one(const std::string &sql)
    {
        PGconn *c = PQconnectdb(url.c_str());
        PGresult *r = PQexec(c, sql.c_str());
        std::string out = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "?";
        PQclear(r);
        PQfinish(c);
        return out;
    }
};

TEST_F(Postgres, AnswersAsSqliteDoesAndStoresEachRunOnce)
{
    const std::string week = s.write("w.jsonl", the_week());
    const std::string lite = s.path("line.db");
    // The week goes into each database twice; the second pass must add nothing, since the run ids
    // are known by then.
    for (const std::string &db : {url, lite}) {
        const Result first = line7e5c({"ingest", "--db", db, "--spool", s.path("spool"), week});
        ASSERT_EQ(first.exit_status, 0) << first.err;
        EXPECT_EQ(first.out, "ingested 10 run(s), 0 already in the database\n");
        EXPECT_EQ(line7e5c({"ingest", "--db", db, "--spool", s.path("spool"), week}).out,
                  "ingested 0 run(s), 10 already in the database\n");
    }
    // The first entry spells out its type because a bare braced list gives the loop nothing to
    // deduce from; the others convert to it.
    for (std::vector<std::string> q : {std::vector<std::string>{"yield"}, {"pareto"}, {"history", "A1"},
                                       {"history", "C3"}, {"margin"}, {"check", "A1"}, {"check", "C3"}}) {
        std::vector<std::string> on_pg = q, on_lite = q;
        on_pg.insert(on_pg.end(), {"--db", url});
        on_lite.insert(on_lite.end(), {"--db", lite});
        const Result p = line7e5c(on_pg), l = line7e5c(on_lite);
        EXPECT_EQ(p.out, l.out) << q[0];
        EXPECT_EQ(p.exit_status, l.exit_status) << q[0];
        // Two commands that both print nothing would compare equal, so an empty answer has to fail
        // by itself.
        EXPECT_FALSE(p.out.empty()) << q[0];
    }
    EXPECT_EQ(one("SELECT COUNT(*) FROM runs"), "10");
}

// Eight stations at once, each with its own runs and the same twenty runs
// of a log that every one of them ingests: every run once.
TEST_F(Postgres, EightStationsAtOnceLoseNothingAndDoubleNothing)
{
    constexpr int kStations = 8, kOwn = 60, kShared = 20;
    std::string shared;
    // The shared lines are built once and appended to each station's file, so the same runs arrive
    // eight times, and in the same order. PostgreSQL makes an insert wait for an uncommitted row
    // with the same key; transactions taking those keys in different orders could deadlock.
    for (int i = 0; i < kShared; ++i)
        shared += test_run("NoIndexPulse", "S" + std::to_string(i), "T-0", "2027-01-04T08:00:00Z");
    std::vector<std::string> files;
    for (int st = 0; st < kStations; ++st) {
        std::string own;
        // Steps of 1000 keep the serials apart as long as kOwn stays below that: B0 to B59, then
        // B1000 to B1059. Each third run, from i = 0, is a NoInterrupt.
        for (int i = 0; i < kOwn; ++i)
            own += test_run(i % 3 ? "GoodCard" : "NoInterrupt", "B" + std::to_string(st * 1000 + i),
                            "T-" + std::to_string(st + 1), "2027-01-04T09:00:00Z");
        files.push_back(s.write("st" + std::to_string(st) + ".jsonl", own + shared));
    }
    // First the tables, so that the eight race only over the runs.
    ASSERT_EQ(line7e5c({"ingest", "--db", url, "--spool", s.path("spool-0")}).exit_status, 0);
    // Sized before the threads start: each writes only its own element, and the vector never moves
    // under them. st is captured by value because the loop goes on changing it.
    std::vector<Result> results(kStations);
    std::vector<std::thread> stations;
    for (int st = 0; st < kStations; ++st)
        stations.emplace_back([&, st] {
            results[st] = line7e5c({"ingest", "--db", url, "--spool", s.path("spool" + std::to_string(st)),
                                    files[st]});
        });
    // The threads are joined before the first ASSERT below, which returns from the test on
    // failure; destroying a thread still joinable would end the process.
    for (std::thread &t : stations) t.join();
    long added = 0, already = 0;
    for (const Result &r : results) {
        ASSERT_EQ(r.exit_status, 0) << r.err;
        long a = 0, b = 0;
        ASSERT_EQ(std::sscanf(r.out.c_str(), "ingested %ld run(s), %ld already", &a, &b), 2) << r.out;
        added += a, already += b;
    }
    // Which station wins a shared run is open, but the sums are not: 8 * 60 + 20 = 500 added, and
    // each shared run is turned away seven times, 7 * 20 = 140.
    EXPECT_EQ(added, kStations * kOwn + kShared);
    EXPECT_EQ(already, (kStations - 1) * kShared);
    EXPECT_EQ(one("SELECT COUNT(*) FROM runs"), std::to_string(kStations * kOwn + kShared));
    // Of each station's 60 runs 20 are NoInterrupt, 160 in total, and the 20 shared NoIndexPulse
    // runs make 180 with one failure row each. Rows written twice or lost would show here, even
    // with the run count right.
    EXPECT_EQ(one("SELECT COUNT(*) FROM failures"), std::to_string(kStations * kOwn / 3 + kShared));
    EXPECT_EQ(one("SELECT COUNT(DISTINCT run_id) FROM checks"), std::to_string(kStations * kOwn + kShared));
}

TEST_F(Postgres, AServerOutOfReachLosesNothing)
{
    std::string away = url;
    // 5 is the length of "host="; what stands between it and the first '&' is replaced, so host
    // has to come before that '&'. The new value is a scratch path where no server listens.
    away.replace(away.find("host=") + 5, away.find('&') - away.find("host=") - 5, s.path("nowhere"));
    // Both ingests must name this directory: the second finds there what the first could not
    // deliver.
    const std::string spool = s.path("spool");
    const std::string f = s.write("r.jsonl", program_run("A1", "EE-1", "2027-01-04T07:00:00Z") +
                                                 test_run("GoodCard", "A1", "T-1", "2027-01-04T09:00:00Z"));
    const Result r = line7e5c({"ingest", "--db", away, "--spool", spool, f});
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_NE(r.err.find("line7e5c: cannot reach the database: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2 record(s) wait in " + spool + " and go in with the next ingest"), std::string::npos)
        << r.err;
    // A check without a database must not look like a verdict, so it ends with 3 and not with the
    // 0 or 1 of route().
    EXPECT_EQ(line7e5c({"check", "A1", "--db", away}).exit_status, 3);
    // No file is given, so the two runs can only come from the spool.
    const Result later = line7e5c({"ingest", "--db", url, "--spool", spool});
    EXPECT_EQ(later.out, "ingested 2 run(s), 0 already in the database (2 from the spool)\n") << later.err;
    // The late records count like any others: route() gives 1 for a board with a passing test
    // stored.
    EXPECT_EQ(line7e5c({"check", "A1", "--db", url}).exit_status, 1);
}

}  // namespace
