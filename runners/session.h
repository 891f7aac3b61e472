// One runner session of the bench: what every runner of the bench
// (test7e5c-sim, ee7e5c-sim, cards-sim, dosrun, pcrun) does the same way
// around its own run.  The part that needs no bench is the host's
// (platform/host/runner_session.h: the runner's description, the sorting
// of the command line, the usage, --help and bad options, the terminal
// keyboard, the end of a run); here the bench's part is added: the bench's
// options are the options passed on to the machine, --realtime gives the
// pacer and the terminal as the bench's keyboard, and the end of a run adds
// the --events report with the runner's own lines and the outputs written.
// Host only.
#ifndef RUNNERS_SESSION_H
#define RUNNERS_SESSION_H

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/runner_session.h"
#include "record/run_file.h"
#include "runners/events.h"
#include "runners/options.h"
#include "runners/realtime.h"

namespace bench {

class Bench;
class SimMachine;

// A run that polls or waits past this much virtual time is stuck (a
// keyboard script that never ends the closing pattern, say).
constexpr Nanos kVirtualTimeLimit = 3600 * 1000 * kMillisecond;

// The runners' exit statuses besides the program's own: the host's
// (host::kExitBadOption, kExitStuck, kExitFault) and the bench's power cut.
using host::kExitBadOption;
using host::kExitFault;
using host::kExitStuck;
constexpr int kExitPowerCut = 5;  // the bench's power was cut (eeprom-power-cut)

// The message of a run the power cut ended.
constexpr std::string_view kPowerCutMessage = "the power was cut (eeprom-power-cut), ending the run";

// The runner's description and its own options, the DOS file options.
using host::dos_file_options;
using host::DosFiles;
using host::Runner;
using host::RunnerOption;
using host::Taken;

// The run's record, made before the session so that the session's option
// rows can fill it in.
struct RecordedRun {
    record::RunFile record;
};

class Session : public RecordedRun, public host::RunnerSession {
public:
    // record_platform (bench, emulator, real BIOS, Linux): the runner takes
    // --record FILE and --station NAME, and the record names it so.
    explicit Session(Runner runner, std::string_view record_platform = {});

    // The host session's, then the record's file opened (one that cannot
    // be is said on stderr, exit 2).
    void parse_or_exit(int argc, char **argv);

    // The record's board: the card the program takes (for EE7E5C the one
    // its request's card= or pci= names, else the card under test) as the
    // bench holds it before the run: its location and identifiers, and for
    // the test the serial its EEPROM holds. and for
    // the test the serial its EEPROM holds.
    void record_board(Bench &bench, const std::vector<std::string> &request = {});
    // The program's name and request in the record (EE7E5C's request word).
    void record_program(std::string_view program, const std::vector<std::string> &request = {});

    // Writes the record (when --record was given) with the run's status,
    // cut off when the run did not end in order: the runner's time limit or
    // fault, a signal, or cut_off.  Returns status, or kExitFault with one
    // line on stderr when the record could not be written.
    // status: none when the run ends by a signal.
    int end_record(std::optional<int> status, bool cut_off = false);

    Options options;  // the bench's options
    // Devices 0 and 1 of bus 0 are the PC's bridges (parse_options); false
    // where the cards sit on a bus of their own (linuxrun's).
    bool pc_bridges = true;

    // --realtime: the pacer for the machine (null without it), and the
    // terminal as the bench's keyboard when in its foreground and no
    // keyboard script is given.
    // In a terminal whose foreground the runner holds, Ctrl-C from then on
    // is the program's break (TerminalBreak), not the runner's end.
    RealTimePacer *start_realtime(Bench &bench, int fd = kStdin);
    // Whether Ctrl-C was pressed in the terminal since the last call (false
    // when the terminal's Ctrl-C is not the break).
    bool break_pressed() const { return terminal_break_ && TerminalBreak::pressed(); }

    // Lines of the runner's own for the --events report, after the bench's.
    std::function<void(std::FILE *)> extra_events;

    // The end of a run: the host session's (stdout flushed, the terminal
    // given back, message on stderr under the runner's name), then the
    // --events report, the outputs written.  Returns status, or
    // kExitBadOption when an output could not be written.
    int finish(Bench &bench, const CpuReport &cpu, int status, std::string_view message = {});
    // The same from inside a run the machine stops (a time limit, the
    // break): ends the process with that status.
    [[noreturn]] void stop(Bench &bench, const CpuReport &cpu, int status, std::string_view message);

    // A bench program's whole run on the simulated machine: its console to
    // stdout, --realtime, the virtual time limit and --break-at-ms, the
    // program's main, the end of the run.  Returns the exit status.
    int run_on(Bench &bench, SimMachine &machine, int (*program_main)());

private:
    // The bench's options, passed on to parse_options().
    const std::vector<OptionRow> &machine_option_table() const override;
    Parsed parse_machine_options(const std::vector<std::string> &args, std::string &error) override;
    std::string machine_option_list() const override;

    std::string record_platform_;
    std::optional<RealTimePacer> pacer_;
    std::optional<TerminalBreak> terminal_break_;
};

}  // namespace bench

#endif
