// cards-sim: runs the example program CARDS on the simulated bench, as
// test7e5c-sim runs the production test: the runner describes itself to
// the session (runners/session.h), which parses the bench's options (--card,
// --fault, --events, ...), builds the bench and runs the program's main on
// it.  Standard output carries exactly the program's console text; the exit
// status is the program's.
#include <cstdio>
#include <exception>
#include <memory>

#include "runners/session.h"
#include "runners/sim_machine.h"

int cards_main();  // the program's main, renamed in the host build

int main(int argc, char **argv)
{
    bench::Session session({
        .name = "cards-sim",
        .synopsis = "[options]",
        .summary = "Runs the library's example program CARDS on the simulated bench.\n",
        .closing = "Numbers are in C notation (0x.. hexadecimal).  The exit status is the\n"
                   "program's: 0 a card found, 2 none; 2 also for a bad option.\n",
    });
    session.parse_or_exit(argc, argv);
    std::unique_ptr<bench::Bench> bench;
    try {
        bench = std::make_unique<bench::Bench>(session.options.config);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cards-sim: %s\n", e.what());
        return bench::kExitBadOption;
    }
    bench::SimMachine machine(*bench);
    return session.run_on(*bench, machine, cards_main);
}
