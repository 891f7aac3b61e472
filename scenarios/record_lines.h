// A file of run records (--record FILE) read back for a row: each line a
// whole record, and what a row expects of one.
#ifndef SCENARIOS_RECORD_LINES_H
#define SCENARIOS_RECORD_LINES_H

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "record.h"

namespace {

// Every line of the file as a record; a line that is none is a failure.
std::vector<record::Record> records_in(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<record::Record> records;
    std::string line;
    while (std::getline(in, line)) {
        std::string error;
        std::vector<std::string> unknown;
        auto r = record::from_json(line, &error, &unknown);
        if (!r) {
            ADD_FAILURE() << file << ": not a record (" << error << "): " << line;
            continue;
        }
        EXPECT_TRUE(unknown.empty()) << line;
        records.push_back(std::move(*r));
    }
    return records;
}

// What a row expects of its run's record.
struct RecordExpect {
    std::string program, request, platform;
    std::string verdict;  // empty: cut off
    std::optional<int> exit_status;
    std::vector<std::string> codes;  // the failures' codes, in order
    std::string location, ids, subsystem;
    // Checks with their value that must be there: name, value.
    std::vector<std::pair<std::string, long>> values = {};
    std::string station = {};  // empty: not checked
};

void expect_record(const record::Record &r, const RecordExpect &e)
{
    EXPECT_EQ(r.program, e.program);
    EXPECT_EQ(r.request, e.request);
    EXPECT_EQ(r.platform, e.platform);
    EXPECT_EQ(r.verdict, e.verdict);
    EXPECT_EQ(r.cut_off, e.verdict.empty());
    EXPECT_EQ(r.exit_status, e.exit_status);
    std::vector<std::string> codes;
    for (const record::Failure &f : r.failures) codes.push_back(f.code);
    EXPECT_EQ(codes, e.codes);
    EXPECT_EQ(r.board.location, e.location);
    EXPECT_EQ(r.board.ids, e.ids);
    EXPECT_EQ(r.board.subsystem, e.subsystem);
    for (const auto &[name, value] : e.values) {
        bool found = false;
        for (const record::Check &c : r.checks)
            if (c.name == name) {
                found = true;
                EXPECT_EQ(c.value, value) << name;
            }
        EXPECT_TRUE(found) << "no check " << name;
    }
    if (!e.station.empty()) {
        EXPECT_EQ(r.station, e.station);
    }
    EXPECT_EQ(r.id.size(), 32u);
    EXPECT_EQ(r.start.size(), 20u);
    EXPECT_EQ(r.end.size(), 20u);
    EXPECT_LE(r.start, r.end);
}

}  // namespace

#endif
