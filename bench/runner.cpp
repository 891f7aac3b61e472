// test7e5c-sim: runs the production test program on the simulated bench.
// Standard output carries exactly the program's console text; the exit
// status is the program's result.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <exception>
#include <memory>
#include <optional>

#include "bench/options.h"
#include "bench/realtime.h"
#include "bench/sim_machine.h"

int test7e5c_main();  // the program's main, renamed in the host build

namespace {
// A run that polls or waits past this much virtual time is stuck (a
// keyboard script that never ends the closing pattern, say).
constexpr bench::Nanos kVirtualTimeLimit = 3600 * 1000 * bench::kMillisecond;
constexpr int kExitBadOption = 2;
constexpr int kExitStuck = 3;
constexpr int kExitEndedByBreak = 0;  // DOS ends the program as by int 21h AH=4Ch, AL=0
constexpr int kStdin = 0;

// Completes the trace; says so on stderr when it could not be written.
bool report_trace_error(bench::Bench &bench)
{
    const std::string error = bench.finish_trace();
    if (!error.empty()) std::fprintf(stderr, "test7e5c-sim: %s\n", error.c_str());
    return error.empty();
}
}  // namespace

int main(int argc, char **argv)
{
    // Line by line, so that a run killed from outside keeps the report it
    // printed so far.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bench::Options options = bench::parse_options_or_exit(argc, argv);
    std::unique_ptr<bench::Bench> bench_ptr;
    try {
        bench_ptr = std::make_unique<bench::Bench>(options.config);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "test7e5c-sim: %s\n", e.what());
        return kExitBadOption;
    }
    bench::Bench &bench = *bench_ptr;
    bench::SimMachine machine(bench);
    machine.console_sink = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); };

    // At a real bench's pace a person watches the run, and in a terminal
    // presses the key that ends it.
    bench::RealTimeRun realtime;
    machine.set_pacer(realtime.start(bench, options.realtime, options.key_given, "test7e5c-sim", kStdin));

    machine.set_time_limit(kVirtualTimeLimit, [&] {
        std::fflush(stdout);
        bench::TerminalKeys::restore();
        std::fputs("test7e5c-sim: virtual time limit reached, stopping the run\n", stderr);
        if (options.events) bench::print_events(stderr, bench, machine.report());
        report_trace_error(bench);
        std::_Exit(kExitStuck);
    });

    if (options.break_at)
        machine.set_break_at(*options.break_at, [&] {
            std::fflush(stdout);
            bench::TerminalKeys::restore();
            std::fputs("test7e5c-sim: the program was ended by the break (Ctrl-C)\n", stderr);
            if (options.events) bench::print_events(stderr, bench, machine.report());
            report_trace_error(bench);
            std::_Exit(kExitEndedByBreak);
        });

    int result = test7e5c_main();

    std::fflush(stdout);
    realtime.keys.reset();
    if (options.events) bench::print_events(stderr, bench, machine.report());
    if (!bench::write_run_outputs(bench, options, "test7e5c-sim")) return kExitBadOption;
    return result;
}
