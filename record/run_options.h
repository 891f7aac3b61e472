// A runner's --record FILE and --station NAME, the rows of its option table
// (platform/host/runner_session.h) that fill in a RunFile.  Host only.
#ifndef RECORD_RUN_OPTIONS_H
#define RECORD_RUN_OPTIONS_H

#include <vector>

#include "platform/host/runner_session.h"
#include "run_file.h"

namespace record {

// The handlers keep a reference to file, so the RunFile must outlive the returned rows. Each one
// either returns a message and leaves file as it was, or stores the value.
inline std::vector<host::RunnerOption> run_file_options(RunFile &file)
{
    return {
        {"--record", host::OptionValue::Required, "a file",
         "  --record FILE        append the run's record to FILE at its end: one JSON\n"
         "                       line (the report as line7e5c reads it, the station,\n"
         "                       the platform, the times in UTC, the board)\n",
         [&file](const std::string &value) {
             // An empty path means that no record is wanted, so accepting it would drop the record
             // without a word.
             if (value.empty()) return host::Taken{"--record needs a file"};
             file.path = value;
             return host::Taken{};
         }},
        {"--station", host::OptionValue::Required, "a name",
         "  --station NAME       the station the record names (the host's name when\n"
         "                       not given)\n",
         [&file](const std::string &value) {
             // An empty station would make RunFile::open use the host's name instead.
             if (value.empty()) return host::Taken{"--station needs a name"};
             file.station = value;
             return host::Taken{};
         }},
    };
}

}  // namespace record

#endif
