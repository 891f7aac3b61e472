// Command-line options shared by the host runner (test7e5c-sim) and the
// emulator harness: they describe the bench to build and what to report.
// Host only.
#ifndef RUNNERS_OPTIONS_H
#define RUNNERS_OPTIONS_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/config.h"
#include "platform/host/runner_session.h"  // OptionRow, OptionValue
#include "runners/fault_table.h"  // the faults --fault NAME switches on

namespace bench {

struct Options {
    BenchConfig config;   // --trace FILE is config.trace_file
    bool events = false;  // print the --events report to stderr after the run
    // Virtual time follows the wall clock; in a terminal, unless the
    // keyboard script is given, the closing pattern waits for a real key.
    bool realtime = false;
    bool key_given = false;  // --key-after or --key-early was given
    std::string eeprom_out;  // --eeprom-out FILE: the first card's EEPROM at the end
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

// args: the arguments after the program name.  pc_bridges: devices 0 and 1
// of bus 0 are the PC's host and ISA bridges, which no card or device can
// take (the bench's PC, SeaBIOS's); false for cards on a bus of their own
// (linuxrun's, behind a bridge), where every device is free.
ParseResult parse_options(const std::vector<std::string> &args, bool pc_bridges = true);

// How an option takes its value, and an option's row for the sorting of a
// command line (platform/host/runner_session.h).
using host::OptionRow;
using host::OptionValue;
using host::value_follows;

// Every option parse_options() knows, for the runner session
// (runners/session.h), which sorts a runner's own arguments from the bench's
// and from the program's (which start at the first argument that is
// neither an option nor an option's value).
const std::vector<OptionRow> &bench_option_table();

std::string usage(std::string_view program);

// The bench options' lines of the usage, for the runners' own usage texts.
std::string option_list();

class Bench;

// Writes the EEPROM contents of the bench's first card (PCI 00:08.0) to
// path; false with error on failure.
bool write_eeprom_out(Bench &bench, const std::string &path, std::string &error);

// The end of a run, the same for every runner: the first card's EEPROM to
// --eeprom-out, the trace completed.  What could not be written is said on
// stderr under the runner's name; false then (the runner exits with 2).
bool write_run_outputs(Bench &bench, const Options &options, std::string_view program);

}  // namespace bench

#endif
