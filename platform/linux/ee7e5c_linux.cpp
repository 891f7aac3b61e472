// ee7e5c: the EEPROM utility on this PC's own boards, through the Linux
// kernel (linux_machine.h): every PLX 9050 board bound to vfio-pci
// (vfio-bind bind --all-plx), its files in the current directory (or
// --dos-dir) with DOS's names.  Standard output carries exactly the
// utility's text; the machine's own lines go to stderr.  Ctrl-C is DOS's
// break: the utility stops between two words, as on DOS, never with a word
// half written (a break before the utility has its handler in place ends
// the run as SIGINT does).  The exit status is the utility's.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/dos_directory.h"
#include "platform/host/machine.h"
#include "platform/host/runner_session.h"
#include "platform/host/terminal.h"
#include "platform/linux/exit_safety.h"
#include "platform/linux/linux_machine.h"
#include "platform/linux/station_record.h"
#include "platform/host/record_options.h"

int ee7e5c_main();  // the utility's main, renamed in the host build

namespace {
volatile std::sig_atomic_t breaks = 0;

// Of the DOS files' options, the directory only: the disk's room and the
// installed drivers' devices are this PC's own.
std::vector<host::RunnerOption> directory_option(host::DosFiles &files)
{
    std::vector<host::RunnerOption> options;
    for (host::RunnerOption &o : host::dos_file_options(files))
        if (o.name == "--dos-dir") options.push_back(std::move(o));
    return options;
}
}  // namespace

int main(int argc, char **argv)
{
    host::DosFiles files;
    record::RunFile run_record;
    linuxpc::StationRecord station_record(run_record, "EE7E5C", "ee7e5c");
    std::vector<host::RunnerOption> options = directory_option(files);
    for (host::RunnerOption &o : host::record_options(run_record.path, run_record.station))
        options.push_back(std::move(o));
    host::RunnerSession session({
        .name = "ee7e5c",
        .synopsis = "[--dos-dir DIR] [--record FILE] [--station NAME] REQUEST",
        .summary = "Runs the EEPROM utility EE7E5C on this PC's boards, through the Linux kernel: the\n"
                   "PLX 9050 boards bound to vfio-pci (vfio-bind bind --all-plx).\n"
                   "REQUEST: list | [card=N | pci=BUS:DEV.FN] dump | read WORD | write WORD VALUE [force]\n"
                   "         | status | save FILE | compare FILE | program FILE [force]\n"
                   "         | serial [SERIAL]   (without SERIAL, a line read from standard input)\n",
        .operands = host::Runner::Operands::Request,
        .options = std::move(options),
        .closing = "The exit status is the utility's: 0 done, 1 the request failed, 2 it could not be\n"
                   "carried out; 2 also for a bad option or a board that cannot be opened (its VFIO\n"
                   "group busy or not the user's), 4 a fault of the machine; 2 also for a record\n"
                   "that cannot be written.\n",
    });
    session.parse_or_exit(argc, argv);
    std::string why;
    if (!station_record.open(why)) return session.finish(host::kExitBadOption, why);
    std::string request;
    for (const std::string &word : session.operands) request += " " + word;

    linuxpc::KernelVfio vfio;
    linuxpc::MonotonicWaits waits;
    linuxpc::LinuxMachine machine({}, vfio, waits, [](const std::string &line) {
        std::fflush(stdout);
        std::fprintf(stderr, "ee7e5c: %s\n", line.c_str());
    });
    machine.serve_breaks_from(&breaks);
    linuxpc::exit_safety::install(&breaks, machine.program_has_break_handler());
    // serial without its value reads a line, key by key, from standard
    // input: a terminal (a barcode scanner types there) or a pipe.  A
    // terminal is the keyboard as DOS's is while the utility runs: no echo
    // and no line editing of the terminal's own (host::TerminalKeys, put
    // back at the end and at a signal), so the utility's echo of each
    // character is the only one and Backspace is the utility's; with the
    // terminal's echo too the line would show twice.  Ctrl-C is still the
    // break.  Taken after the signals' handlers, so that a signal puts the
    // terminal back and then comes to them.
    std::unique_ptr<host::TerminalKeys> terminal;
    if (host::TerminalKeys::is_terminal(host::RunnerSession::kStdin)) {
        terminal = std::make_unique<host::TerminalKeys>(host::RunnerSession::kStdin);
        machine.set_key_source([keys = terminal.get()] { return keys->poll(); });
    } else {
        machine.set_key_source(linuxpc::keys_from_stream(host::RunnerSession::kStdin));
    }
    if (!machine.open(why)) return station_record.end(session.finish(linuxpc::kNothingDone, why));
    station_record.attach(machine, session.operands);
    host::set_program_arguments(request);
    host::set_file_directory(files.directory);
    host::file_directory().set_disk_free(files.disk_free);
    host::file_directory().set_devices(files.devices);
    const int status = ee7e5c_main();
    machine.finish();
    return station_record.end(session.finish(status));
}
