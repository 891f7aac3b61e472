// Command-line options shared by the host runner (test7e5c-sim) and the
// emulator harness: they describe the bench to build and what to report.
// Host only.
#ifndef BENCH_OPTIONS_H
#define BENCH_OPTIONS_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench.h"

namespace bench {

struct Options {
    BenchConfig config;   // --trace FILE is config.trace_file
    bool events = false;  // print the --events report to stderr after the run
    // Virtual time follows the wall clock; in a terminal, unless the
    // keyboard script is given, the closing pattern waits for a real key.
    bool realtime = false;
    bool key_given = false;  // --key-after or --key-early was given
    // --break-at-ms: a Ctrl-C at this virtual time, which DOS notices at the
    // program's next console output.
    std::optional<Nanos> break_at;
};

struct ParseResult {
    enum class Status { Run, Help, Error };
    Status status = Status::Run;
    Options options;
    std::string error;  // for Error: what was wrong
};

// args: the arguments after the program name.
ParseResult parse_options(const std::vector<std::string> &args);

std::string usage(std::string_view program);

// For a main(): --help prints the usage to stdout and exits 0; a bad option
// prints the message and the usage to stderr and exits 2.
Options parse_options_or_exit(int argc, char **argv);

}  // namespace bench

#endif
