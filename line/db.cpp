/*
 * Runs SQL with text parameters against an SQLite file or a PostgreSQL server and gives rows back
 * as text, with NULL as nullopt. open_database picks the backend from the name, connects, and
 * hands the connection to an object that closes it when destroyed. Both exec methods map a
 * statement's text to its prepared form, so a repeated text is not parsed again. Failures pass
 * through fail() or failed(), which fill error_ and unreachable_. A later success leaves these two
 * unchanged, so they are to be read right after a false.
 */
#include "db.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>

namespace line {

bool is_server(const std::string &name)
{
    return name.rfind("postgresql://", 0) == 0 || name.rfind("postgres://", 0) == 0;
}

namespace {

// SQLite numbers its parameters ?1, ?2, ...: the same statement with its
// $N written so.
std::string sqlite_text(const std::string &sql)
{
    std::string out = sql;
    // Comparing i + 1 with the size ends the loop at once for an empty string, where size() - 1
    // would wrap around. One character replaces one, so $12 becomes ?12 and the length stays.
    for (size_t i = 0; i + 1 < out.size(); ++i)
        if (out[i] == '$' && out[i + 1] >= '0' && out[i + 1] <= '9') out[i] = '?';
    return out;
}

class Sqlite final : public Database {
public:
    explicit Sqlite(sqlite3 *db) : db_(db) {}
    ~Sqlite() override
    {
        // SQLite refuses to close a connection that still has prepared statements, so they are
        // finalized first.
        for (auto &[_, stmt] : prepared_) sqlite3_finalize(stmt);
        sqlite3_close(db_);
    }

    bool exec(const std::string &sql, const std::vector<Param> &params, std::vector<Row> *rows,
              long *changed) override
    {
        // Each statement is prepared once and kept: an ingest runs the same
        // few statements for every record.
        sqlite3_stmt *&stmt = prepared_[sql];
        // stmt is a reference into the map, so a successful prepare fills the map's entry
        // directly. A failed one is taken out again, and the map keeps no null statements.
        if (stmt == nullptr && sqlite3_prepare_v2(db_, sqlite_text(sql).c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            prepared_.erase(sql);
            return fail();
        }
        // SQLite counts parameters from 1. SQLITE_TRANSIENT makes it take its own copy of the
        // text.
        for (size_t i = 0; i < params.size(); ++i) {
            const int at = static_cast<int>(i + 1);
            if (params[i])
                sqlite3_bind_text(stmt, at, params[i]->c_str(), static_cast<int>(params[i]->size()), SQLITE_TRANSIENT);
            else
                sqlite3_bind_null(stmt, at);
        }
        int step = 0;
        while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
            // Without a place for the rows the statement is still stepped to its end, so that it
            // takes full effect.
            if (rows == nullptr) continue;
            Row row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const unsigned char *text = sqlite3_column_text(stmt, c);
                row.push_back(text ? Param(reinterpret_cast<const char *>(text)) : std::nullopt);
            }
            rows->push_back(std::move(row));
        }
        // A kept statement must be reset before it can be bound again. This is done on failure
        // too, or one error would spoil the next use of the same text.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (step != SQLITE_DONE) return fail();
        // SQLite counts the latest INSERT, UPDATE or DELETE here; after a SELECT the number is
        // still that of an earlier statement.
        if (changed) *changed = sqlite3_changes(db_);
        return true;
    }
    std::string schema_lock() const override { return "SELECT 1"; }

private:
    bool fail()
    {
        // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and
        // 517 & 0xFF gives 5, SQLITE_BUSY.
        const int code = sqlite3_extended_errcode(db_) & 0xFF;
        error_ = sqlite3_errmsg(db_);
        unreachable_ = code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_CANTOPEN ||
                       code == SQLITE_IOERR || code == SQLITE_READONLY || code == SQLITE_FULL;
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
            error_ = "the database is locked by another program (" + error_ + ")";
        return false;
    }
    sqlite3 *db_;
    std::map<std::string, sqlite3_stmt *> prepared_;
};

class Postgres final : public Database {
public:
    explicit Postgres(PGconn *c) : c_(c) {}
    ~Postgres() override { PQfinish(c_); }

    bool exec(const std::string &sql, const std::vector<Param> &params, std::vector<Row> *rows,
              long *changed) override
    {
        std::vector<const char *> values;
        // The pointers borrow the text in params, which outlives the call; a null pointer is
        // libpq's way to pass NULL.
        for (const Param &p : params) values.push_back(p ? p->c_str() : nullptr);
        // A statement with parameters is prepared once a connection (an
        // ingest runs the same few for every record: parsed and planned
        // once, not each time); one without goes as it is.
        PGresult *res = nullptr;
        if (params.empty()) {
            res = PQexec(c_, sql.c_str());
        } else {
            auto it = prepared_.find(sql);
            if (it == prepared_.end()) {
                // Names run s0, s1, ... with the size of the map. A statement enters the map only
                // after the server accepted it, and none is removed, so no name is used twice.
                const std::string name = "s" + std::to_string(prepared_.size());
                PGresult *made = PQprepare(c_, name.c_str(), sql.c_str(), static_cast<int>(values.size()), nullptr);
                if (PQresultStatus(made) != PGRES_COMMAND_OK) return failed(made);  // the statement's own error
                PQclear(made);
                it = prepared_.emplace(sql, name).first;
            }
            res = PQexecPrepared(c_, it->second.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                                 nullptr, 0);
        }
        const ExecStatusType status = PQresultStatus(res);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return failed(res);
        if (rows)
            for (int r = 0; r < PQntuples(res); ++r) {
                Row row;
                // PQgetvalue gives an empty string for NULL as well, so PQgetisnull has to tell
                // the two apart.
                for (int c = 0; c < PQnfields(res); ++c)
                    row.push_back(PQgetisnull(res, r, c) ? std::nullopt : Param(PQgetvalue(res, r, c)));
                rows->push_back(std::move(row));
            }
        if (changed) *changed = std::atol(PQcmdTuples(res));
        PQclear(res);
        return true;
    }
    std::string schema_lock() const override { return "SELECT pg_advisory_xact_lock(32348)"; }

private:
    bool failed(PGresult *res)
    {
        error_ = PQerrorMessage(c_);
        while (!error_.empty() && error_.back() == '\n') error_.pop_back();
        // An SQL error leaves the connection standing; only a lost connection counts as
        // unreachable.
        unreachable_ = PQstatus(c_) != CONNECTION_OK;
        PQclear(res);
        return false;
    }
    PGconn *c_;
    std::map<std::string, std::string> prepared_;  // statement -> its name on this connection
};

// Replaces libpq's default processor, which prints the server's notices on stderr.
void quiet_notice(void *, const char *) {}

}  // namespace

std::unique_ptr<Database> open_database(const std::string &name, bool create, int busy_ms, std::string *error)
{
    if (is_server(name)) {
        PGconn *c = PQconnectdb(name.c_str());
        if (PQstatus(c) != CONNECTION_OK) {
            *error = PQerrorMessage(c);
            while (!error->empty() && (error->back() == '\n' || error->back() == ' ')) error->pop_back();
            // libpq hands out a connection object even when connecting failed, and it must be
            // freed too.
            PQfinish(c);
            return nullptr;
        }
        PQsetNoticeProcessor(c, quiet_notice, nullptr);
        return std::make_unique<Postgres>(c);
    }
    if (!create && !std::filesystem::exists(name)) {
        *error = "no database " + name + " (ingest makes it)";
        return nullptr;
    }
    sqlite3 *db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        *error = "cannot open the database " + name + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        // SQLite may likewise return a handle with the error; its message is read before the
        // close, and closing a null handle does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, busy_ms);
    return std::make_unique<Sqlite>(db);
}

}  // namespace line
