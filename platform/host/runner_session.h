// One runner session, the part that needs no simulated bench: what every
// runner on the host does the same way around its own run, whatever its
// machine (the bench's, the emulator's, one over real hardware).  A runner
// describes itself (Runner: its name, usage line, summary, its own options
// and what its first non-option argument starts); the session sorts the
// command line into the runner's own options, the options it passes on to
// its machine's parser (none here; the bench's runners pass on the bench's,
// runners/session.h) and its operands (--help to stdout with exit 0; a bad
// option one line on stderr, exit 2), builds the usage, takes the terminal
// as the machine's keyboard, and ends the run: stdout flushed, the terminal
// given back, the message, the exit status.  Host only (C++20).
#ifndef PLATFORM_HOST_RUNNER_SESSION_H
#define PLATFORM_HOST_RUNNER_SESSION_H

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal.h"

namespace host {

// The runners' exit statuses besides the program's own.
constexpr int kExitBadOption = 2;  // also an output (trace, EEPROM image) not written
constexpr int kExitStuck = 3;      // past a time limit
constexpr int kExitFault = 4;      // a fault of the harness's or the program's

// How an option takes its value: none; one that must be there, after '=' or
// as the next argument; or one that may be there, after '=' only.
enum class OptionValue { None, Required, Optional };

// An option as the sorting of a command line sees it: its name and how it
// takes its value.
struct OptionRow {
    std::string_view name;  // "--card"
    OptionValue value;
};

// Whether arg is one of these options with its value in the next argument
// ("--trace" of "--trace out.vcd", not "--trace=out.vcd").
bool value_follows(const std::vector<OptionRow> &table, std::string_view arg);

// What one of a runner's own options did with its value.
struct Taken {
    std::string error;        // not empty: the value is bad (the message)
    bool to_machine = false;  // the option, with its value, goes on to the machine's parser
};

struct RunnerOption {
    std::string_view name;     // "--dos-dir"
    OptionValue value;         // none, required (=V or next), optional (=V)
    std::string_view needs;    // "a directory": the message "--dos-dir needs a directory"
    std::string_view help;     // its lines of the usage text, each ending in a newline
    // Takes the value ("" when there is none).  Null: the option is the
    // machine's, passed on as given (a runner's own help text for it).
    std::function<Taken(const std::string &value)> take;
};

struct Runner {
    // What the first argument that is neither an option nor an option's
    // value starts: nothing (every argument is an option), the program,
    // which takes every argument after it, options included (one that names
    // an option of the runner is said on stderr: it goes to the program), or
    // the request, whose words are the DOS program's but for the runner's
    // options among them (--help too), which are taken as before it (no
    // request word starts with "--").
    enum class Operands { None, Program, Request };

    std::string_view name = {};      // "dosrun": in the usage and before every message
    std::string_view synopsis = {};  // the usage line after the name: "[options] PROGRAM.COM [ARGUMENTS...]"
    std::string_view summary = {};   // the lines under it, each ending in a newline
    Operands operands = Operands::None;
    std::vector<RunnerOption> options = {};  // listed first in the usage
    // Every option of the machine's parser (listed after the runner's own),
    // or only those among the runner's options that are passed on; any
    // other option of the machine's is then refused with "NAME" followed by
    // this text.
    bool all_machine_options = true;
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

class RunnerSession {
public:
    explicit RunnerSession(Runner runner);
    virtual ~RunnerSession();
    RunnerSession(const RunnerSession &) = delete;
    RunnerSession &operator=(const RunnerSession &) = delete;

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

    std::vector<std::string> operands;  // the program or request and what follows it
    // After parse(): one line for stderr when an argument after the program
    // names an option of the runner (it went to the program); empty
    // otherwise.  parse_or_exit() prints it under the runner's name.
    const std::string &note() const { return note_; }

    // The terminal on fd as the machine's keyboard (take_terminal_keyboard,
    // platform/host/terminal.h) until the run's end: true when taken.
    bool take_keyboard(const KeySourceSetter &install, bool wanted = true, int fd = kStdin);

    // The end of a run: stdout flushed, the terminal given back, message
    // (when not empty) on stderr under the runner's name.  Returns status.
    int finish(int status, std::string_view message = {});
    // The same from inside a run the machine stops (a time limit, the
    // break): ends the process with that status.
    [[noreturn]] void stop(int status, std::string_view message);

    static constexpr int kStdin = 0;

protected:
    // The options passed on to the machine's own parser: their table (for
    // sorting the command line), their parse, and their lines of the usage
    // (ending with the --help line).  Here there are none: every argument
    // that is neither the runner's option nor an operand is an unknown
    // option.
    virtual const std::vector<OptionRow> &machine_option_table() const;
    virtual Parsed parse_machine_options(const std::vector<std::string> &args, std::string &error);
    virtual std::string machine_option_list() const;

private:
    const RunnerOption *own_option(std::string_view name) const;
    bool is_machine_option(std::string_view name) const;

    Runner runner_;
    std::string error_;
    std::string note_;
    std::unique_ptr<TerminalKeys> keys_;
};

}  // namespace host

#endif
