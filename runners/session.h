// One runner session: what every runner of the bench (test7e5c-sim,
// ee7e5c-sim, cards-sim, dosrun, pcrun) does the same way around its own run.  A runner
// describes itself (Runner: its name, usage line, summary, its own options
// and what its first non-option argument starts); the session sorts the
// command line between the runner's options and the bench's (--help to
// stdout with exit 0; a bad option one line on stderr, exit 2), builds
// the usage from the two tables, sets up --realtime (the pacer and the
// terminal keyboard), and ends the run: stdout flushed, the terminal given
// back, the --events report with the runner's own lines, the outputs
// written, the exit status.  Host only.
#ifndef RUNNERS_SESSION_H
#define RUNNERS_SESSION_H

#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runners/events.h"
#include "runners/options.h"
#include "runners/realtime.h"

namespace bench {

class Bench;
class SimMachine;

// A run that polls or waits past this much virtual time is stuck (a
// keyboard script that never ends the closing pattern, say).
constexpr Nanos kVirtualTimeLimit = 3600 * 1000 * kMillisecond;

// The runners' exit statuses besides the program's own.
constexpr int kExitBadOption = 2;  // also an output (trace, EEPROM image) not written
constexpr int kExitStuck = 3;      // past a time limit
constexpr int kExitFault = 4;      // a fault of the harness's or the program's
constexpr int kExitPowerCut = 5;   // the bench's power was cut (eeprom-power-cut)

// The message of a run the power cut ended.
constexpr std::string_view kPowerCutMessage = "the power was cut (eeprom-power-cut), ending the run";

// What one of a runner's own options did with its value.
struct Taken {
    std::string error;      // not empty: the value is bad (the message)
    bool to_bench = false;  // the option, with its value, goes on to the bench's parser
};

struct RunnerOption {
    std::string_view name;     // "--dos-dir"
    OptionValue value;         // as the bench's: none, required (=V or next), optional (=V)
    std::string_view needs;    // "a directory": the message "--dos-dir needs a directory"
    std::string_view help;     // its lines of the usage text, each ending in a newline
    // Takes the value ("" when there is none).  Null: the option is the
    // bench's, passed on as given (a runner's own help text for it).
    std::function<Taken(const std::string &value)> take;
};

struct Runner {
    // What the first argument that is neither an option nor an option's
    // value starts: nothing (every argument is an option), or the program
    // or request, which takes every argument after it, options included.
    enum class Operands { None, Program, Request };

    std::string_view name = {};      // "dosrun": in the usage and before every message
    std::string_view synopsis = {};  // the usage line after the name: "[options] PROGRAM.COM [ARGUMENTS...]"
    std::string_view summary = {};   // the lines under it, each ending in a newline
    Operands operands = Operands::None;
    std::vector<RunnerOption> options = {};  // listed first in the usage
    // Every bench option (listed after the runner's own), or only those
    // among the runner's options that are passed on; any other bench
    // option is then refused with "NAME" followed by this text.
    bool all_bench_options = true;
    std::string_view refusal = {};
    std::string_view closing = {};  // the usage's last paragraph (the exit statuses)
};

// The options of a DOS program's files, for the runners that serve DOS's
// file functions (dosrun, ee7e5c-sim): the directory the program's names
// stay inside, and how much room the disk has.
struct DosFiles {
    std::string directory = ".";
    std::optional<std::size_t> disk_free;
    std::vector<std::string> devices;  // names an installed DOS driver registers
};
std::vector<RunnerOption> dos_file_options(DosFiles &files);

class Session {
public:
    explicit Session(Runner runner);

    enum class Parsed { Run, Help, Error };
    // Sorts args (those after the runner's name); for Error, error() says why.
    Parsed parse(const std::vector<std::string> &args);
    // The same for a main(): --help prints the usage to stdout and exits 0,
    // an error is one line on stderr, "NAME: MESSAGE (see --help)", exit 2.  Stdout is then
    // line-buffered, so that a run killed from outside keeps its report.
    void parse_or_exit(int argc, char **argv);

    // A bad command line found by the runner itself (a program that is no
    // .COM file, say): said as the session's own errors are, exit 2.
    [[noreturn]] void fail(const std::string &message) const;

    std::string usage() const;
    const std::string &error() const { return error_; }
    std::string_view name() const { return runner_.name; }

    Options options;                    // the bench's options
    std::vector<std::string> operands;  // the program or request and what follows it

    // --realtime: the pacer for the machine (null without it), and the
    // terminal as the keyboard when in its foreground and no keyboard
    // script is given.
    RealTimePacer *start_realtime(Bench &bench, int fd = kStdin);

    // Lines of the runner's own for the --events report, after the bench's.
    std::function<void(std::FILE *)> extra_events;

    // The end of a run: stdout flushed, the terminal given back, message
    // (when not empty) on stderr under the runner's name, the --events
    // report, the outputs written.  Returns status, or kExitBadOption when
    // an output could not be written.
    int finish(Bench &bench, const CpuReport &cpu, int status, std::string_view message = {});
    // The same from inside a run the machine stops (a time limit, the
    // break): ends the process with that status.
    [[noreturn]] void stop(Bench &bench, const CpuReport &cpu, int status, std::string_view message);

    // A bench program's whole run on the simulated machine: its console to
    // stdout, --realtime, the virtual time limit and --break-at-ms, the
    // program's main, the end of the run.  Returns the exit status.
    int run_on(Bench &bench, SimMachine &machine, int (*program_main)());

    static constexpr int kStdin = 0;

private:
    const RunnerOption *own_option(std::string_view name) const;

    Runner runner_;
    std::string error_;
    RealTimeRun realtime_;
};

}  // namespace bench

#endif
