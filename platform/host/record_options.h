// A runner's --record FILE and --station NAME: the rows of its option table
// that fill in where the run's record goes and the station it names (the
// record itself is record/run_file.h's).  Host only (C++20).
#ifndef PLATFORM_HOST_RECORD_OPTIONS_H
#define PLATFORM_HOST_RECORD_OPTIONS_H

#include <string>
#include <vector>

#include "runner_session.h"

namespace host {

inline std::vector<RunnerOption> record_options(std::string &file, std::string &station)
{
    return {
        {"--record", OptionValue::Required, "a file",
         "  --record FILE        append the run's record to FILE at its end: one JSON\n"
         "                       line (the report as line7e5c reads it, the station,\n"
         "                       the platform, the times in UTC, the board)\n",
         [&file](const std::string &value) {
             if (value.empty()) return Taken{"--record needs a file"};
             file = value;
             return Taken{};
         }},
        {"--station", OptionValue::Required, "a name",
         "  --station NAME       the station the record names (the host's name when\n"
         "                       not given)\n",
         [&station](const std::string &value) {
             if (value.empty()) return Taken{"--station needs a name"};
             station = value;
             return Taken{};
         }},
    };
}

}  // namespace host

#endif
