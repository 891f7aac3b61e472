// What the runners that boot QEMU with the card servers (pcrun, linuxrun)
// do the same way on the host: the options they share (rows of the
// runners' session, runners/session.h), the accelerator, QEMU's process,
// the cards' servers and the run's directory.  Host only.
#ifndef PC_QEMU_HOST_H
#define PC_QEMU_HOST_H

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pc/card_server.h"
#include "pc/qemu_irq.h"
#include "runners/session.h"

namespace pc {

// The accelerator asked for: auto picks one (each runner says how).
enum class Accel { Auto, Kvm, Tcg };

// The options both runners give, in their order: --card (a row of the
// runner's own help text, passed on to the bench's parser; "none" sets
// no_cards), --fault, --key-early, --key-at-ms (the bench's),
// --key-after-text, --time-limit (seconds of wall clock, 0 to 3600),
// --accel (the runner's help text), --no-kvm and --qemu.
std::vector<bench::RunnerOption> qemu_runner_options(bool &no_cards, std::optional<std::string> &key_after_text,
                                                     double &time_limit_s, Accel &accel, std::string &qemu,
                                                     std::string_view card_help, std::string_view accel_help);

// A runner's command line after the session took it (parse_or_exit): the
// program, its arguments and the bench's options, with what the rows of
// qemu_runner_options said (no cards, a key after a text); more than
// max_cards cards, no program, or a fault the machine does not serve
// (bench::FaultRow::machines), is a bad command line.
struct ProgramCommand {
    bench::Options bench;
    std::string program;
    std::vector<std::string> arguments;
};
ProgramCommand parse_program_command(bench::Session &session, int argc, char **argv, const bool &no_cards,
                                     const std::optional<std::string> &key_after_text, std::size_t max_cards,
                                     bench::Machine machine);

std::optional<std::vector<unsigned char>> read_file(const std::string &path);

bool kvm_usable();

// Starts QEMU (args[0], looked up in PATH) with its stdout and stderr in
// the file log and /dev/null as its stdin; -1 when it could not fork.  A
// QEMU that cannot be run exits with 127, its log saying why.
pid_t start_qemu(std::vector<std::string> args, const std::string &log);

// One server for each card, started: the cards where their slots say and
// the fixture where the bench puts it (plan_cards); the faults as on the
// bench, a card's own, else the configuration's on the card with the
// fixture.
struct CardServers {
    CardPlan plan;
    std::vector<std::unique_ptr<CardServer>> servers;
};
// With lines (under TCG), card N's INTA# goes to it as source N
// (pc/qemu_irq.h); without, through the proxy's irqfd (KVM).
CardServers start_card_servers(const bench::BenchConfig &config, QtestLines *lines = nullptr);

// A value inside one of QEMU's KEY=VALUE,... options (a path in
// "file=PATH,format=raw", say): QEMU ends a value at a comma, and takes two
// commas as one that belongs to the value.
std::string qemu_value(std::string_view value);

// The signals that end a run from outside (Ctrl-C in the terminal, a kill,
// a closed terminal): caught while the run lasts, so that the runner can end
// QEMU, let its card servers finish and remove the run's directory, then
// say which signal it was and end by it, as the signal would have ended it.
class RunSignals {
public:
    RunSignals();  // catches SIGINT, SIGTERM, SIGHUP, SIGQUIT (not the ignored ones)
    ~RunSignals();
    RunSignals(const RunSignals &) = delete;
    RunSignals &operator=(const RunSignals &) = delete;
    // The signal that came (0: none yet).
    static int caught();
    // Says "RUNNER: the run was ended by SIGNAME" on stderr, puts the
    // signal's old handling back and raises it again.  A signal the old
    // handling ignores (none here) would let it return.
    void end_by(int sig, std::string_view runner);
};

// The run's directory: --keep DIR (kept), or a new one under $TMPDIR (/tmp
// when unset), removed at the end with the files named.
struct TempDir {
    std::string path;
    bool keep = false;
    std::vector<std::string> files;
    // keep: --keep's directory, or "" for a new one, $TMPDIR/RUNNER.XXXXXX; false
    // (said on stderr) when none could be made.
    bool open(const std::string &keep_dir, const std::string &runner, std::vector<std::string> names);
    ~TempDir();
};

}  // namespace pc

#endif
