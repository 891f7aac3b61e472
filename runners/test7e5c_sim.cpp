// test7e5c-sim: runs the production test program on the simulated bench.
// Standard output carries exactly the program's console text; the exit
// status is the program's result.
#include <cstdio>
#include <exception>
#include <memory>

#include "runners/session.h"
#include "runners/sim_machine.h"

int test7e5c_main();  // the program's main, renamed in the host build

int main(int argc, char **argv)
{
    bench::Session session({
        .name = "test7e5c-sim",
        .synopsis = "[options]",
        .summary = "Runs the PCI-7E5C production test on the simulated bench.\n",
        .closing = "Numbers are in C notation (0x.. hexadecimal).  The exit status is the\n"
                   "program's: 0 all tests passed, 1 a test failed, 2 nothing could be tested;\n"
                   "2 also for a bad option.\n",
    },
                           "bench");
    session.parse_or_exit(argc, argv);
    std::unique_ptr<bench::Bench> bench;
    try {
        bench = std::make_unique<bench::Bench>(session.options.config);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "test7e5c-sim: %s\n", e.what());
        return bench::kExitBadOption;
    }
    session.record_program("TEST7E5C");
    session.record_board(*bench);
    bench::SimMachine machine(*bench);
    return session.run_on(*bench, machine, test7e5c_main);
}
