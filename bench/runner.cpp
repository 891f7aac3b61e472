// test7e5c-sim: runs the production test program on the simulated bench.
// Standard output carries exactly the program's console text; the exit
// status is the program's result.
#include <cstdio>
#include <cstdlib>

#include "bench/options.h"
#include "bench/sim_machine.h"

int test7e5c_main();  // the program's main, renamed in the host build

namespace {
// A run that polls or waits past this much virtual time is stuck (a
// keyboard script that never ends the closing pattern, say).
constexpr bench::Nanos kVirtualTimeLimit = 3600 * 1000 * bench::kMillisecond;
constexpr int kExitStuck = 3;
}  // namespace

int main(int argc, char **argv)
{
    bench::Options options = bench::parse_options_or_exit(argc, argv);
    bench::Bench bench(options.config);
    bench::SimMachine machine(bench);
    machine.console_sink = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); };
    machine.set_time_limit(kVirtualTimeLimit, [&] {
        std::fflush(stdout);
        std::fputs("test7e5c-sim: virtual time limit reached, stopping the run\n", stderr);
        if (options.events) bench::print_events(stderr, bench, machine.report());
        std::_Exit(kExitStuck);
    });

    int result = test7e5c_main();

    std::fflush(stdout);
    if (options.events) bench::print_events(stderr, bench, machine.report());
    return result;
}
