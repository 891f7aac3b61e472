// The line's database: an SQLite file (one station, no server) or a
// PostgreSQL server (a line of many stations), behind one small interface.
// Statements are written once, with $1, $2, ... for their parameters.
#ifndef LINE_DB_H
#define LINE_DB_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace line {

using Param = std::optional<std::string>;  // nullopt: SQL NULL
using Row = std::vector<Param>;

class Database {
public:
    virtual ~Database() = default;
    // Runs one statement; its rows (as text) into *rows when given, the
    // number of rows it changed into *changed.  False, with the reason
    // in error(), when it failed.
    virtual bool exec(const std::string &sql, const std::vector<Param> &params = {}, std::vector<Row> *rows = nullptr,
                      long *changed = nullptr) = 0;
    // The statement that keeps two writers from creating the tables at
    // the same moment (PostgreSQL's catalogue is not safe from that).
    virtual std::string schema_lock() const = 0;
    const std::string &error() const { return error_; }
    // What the failure means for the records: the database is busy (locked
    // by another writer) or cannot be reached at all.
    bool unreachable() const { return unreachable_; }

protected:
    std::string error_;
    bool unreachable_ = false;
};

// "postgresql://..." or "postgres://..." names a server, anything else an
// SQLite file.  create: make the file when it does not exist (ingest).
// Nothing and *error when it cannot be opened or reached.
std::unique_ptr<Database> open_database(const std::string &name, bool create, int busy_ms, std::string *error);

bool is_server(const std::string &name);

}  // namespace line

#endif
