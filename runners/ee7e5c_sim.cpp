// ee7e5c-sim: runs the EEPROM utility on the simulated bench.
//   ee7e5c-sim [bench options] [--dos-dir DIR] [--dos-disk-free N] REQUEST...
// The bench options are the production test runner's (see test7e5c-sim
// --help); the utility's request starts at its first word (list, card=N,
// pci=..., dump, ...).  --dos-dir DIR is the directory the utility's files
// are in (the current directory when not given), with DOS's names as the
// emulator harness serves them.  Each run starts from a freshly powered
// bench; --card ...,eeprom=FILE powers a card up with an image, and
// --eeprom-out FILE keeps the first card's EEPROM for the next run.  The
// command line, the usage, --realtime, the time limit, the break and the end
// of the run are the runners' session's (runners/session.h).
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "runners/session.h"
#include "runners/sim_machine.h"
#include "platform/host/dos_directory.h"
#include "platform/host/machine.h"

int ee7e5c_main();  // the utility's main, renamed in the host build

int main(int argc, char **argv)
{
    bench::DosFiles files;
    bench::Session session({
        .name = "ee7e5c-sim",
        .synopsis = "[bench options] [--dos-dir DIR] REQUEST",
        .summary = "Runs the EEPROM utility EE7E5C on the simulated bench.\n"
                   "REQUEST: list | [card=N | pci=BUS:DEV.FN] dump | read WORD | write WORD VALUE [force]\n"
                   "         | status | save FILE | compare FILE | program FILE [force]\n",
        .operands = bench::Runner::Operands::Request,
        .options = bench::dos_file_options(files),
        .closing = "Numbers are in C notation (0x.. hexadecimal).  The exit status is the\n"
                   "utility's: 0 done, 1 the request failed, 2 it could not be carried out;\n"
                   "2 also for a bad option, 5 when the bench's power is cut (eeprom-power-cut).\n",
    },
                           "bench");
    session.parse_or_exit(argc, argv);
    std::string request;
    for (const std::string &word : session.operands) request += " " + word;

    bench::Options &options = session.options;
    // The utility reaches the bridge block of any board on the bridge's or
    // the maker's ids, or that is a PLX 9050 by what it is (pci=), not only
    // the cards discovery finds.
    options.config.ports_of_eeprom_utility = true;
    std::unique_ptr<bench::Bench> bench;
    try {
        bench = std::make_unique<bench::Bench>(options.config);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ee7e5c-sim: %s\n", e.what());
        return bench::kExitBadOption;
    }
    session.record_program("EE7E5C", session.operands);
    session.record_board(*bench, session.operands);
    bench::SimMachine machine(*bench);
    // Its console text takes the time the emulator gives it too, so that a
    // break is seen at the same output on both.
    machine.set_console_character_time(bench::kConsoleCharacter);
    host::set_program_arguments(request);
    host::set_file_directory(files.directory);
    host::file_directory().set_disk_free(files.disk_free);
    host::file_directory().set_devices(files.devices);
    return session.run_on(*bench, machine, ee7e5c_main);
}
