// The line's tables and what is asked of them: records in (each once, by
// its run id), the route of a board, the yields, the failure Pareto, a
// board's history and the measurements against their limits.
#ifndef LINE_STORE_H
#define LINE_STORE_H

#include <string>
#include <vector>

#include "db.h"
#include "record.h"

namespace line {

bool make_tables(Database &db);

struct Stored {
    long added = 0, already = 0;
    std::vector<std::string> route;  // a DOS station's route faults, one line each
};

// The record lines into the database in one transaction: all or none.
bool store(Database &db, const std::vector<std::string> &lines, Stored *stored);

struct YieldRow {
    std::string day, station;
    long boards = 0, first_pass = 0, final_pass = 0, retests = 0;
};
bool yields(Database &db, std::vector<YieldRow> *rows);

struct ParetoRow {
    std::string code;
    long count = 0;
};
bool pareto(Database &db, std::vector<ParetoRow> *rows);

struct HistoryRow {
    std::string start, station, program, request, verdict, id, note;
    bool cut_off = false;
};
bool history(Database &db, const std::string &serial, std::vector<HistoryRow> *rows);

struct MarginRow {
    std::string start, station, serial, name;
    long value = 0, low = 0, high = 0;
};
// Every measurement with a window of limits (the counters, the INT1 count);
// name empty: all of them.
bool margins(Database &db, const std::string &name, std::vector<MarginRow> *rows);

// The route check before a test: 0 when the board passed the EEPROM
// station and has no passing test yet, 1 otherwise (why in *why).
bool route(Database &db, const std::string &serial, int *verdict, std::string *why);

// The page: yield over time, the Pareto, the measurements against their
// limits, one self-contained HTML file.
std::string html_report(const std::vector<YieldRow> &yield, const std::vector<ParetoRow> &pareto,
                        const std::vector<MarginRow> &margins);

}  // namespace line

#endif
