// ee7e5c-sim: runs the EEPROM utility on the simulated bench.
//   ee7e5c-sim [bench options] REQUEST...
// The bench options are the production test runner's (see test7e5c-sim
// --help); the utility's request starts at its first word (card=N, dump,
// read, write, status).  Each run starts from a freshly powered bench.
#include <cstdio>
#include <string>
#include <vector>

#include "bench/options.h"
#include "bench/sim_machine.h"
#include "platform/host/machine.h"

int ee7e5c_main();  // the utility's main, renamed in the host build

namespace {
bool starts_request(const std::string &arg)
{
    return arg.rfind("card=", 0) == 0 || arg == "dump" || arg == "read" || arg == "write" ||
           arg == "status" || arg.rfind("-", 0) != 0;
}
}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> bench_args;
    std::string request;
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        // A bench option's value never starts a request: it follows its option.
        bool is_value = !bench_args.empty() && bench_args.back().rfind("--", 0) == 0 &&
                        bench_args.back().find('=') == std::string::npos && arg.rfind("--", 0) != 0 &&
                        (bench_args.back() == "--card" || bench_args.back() == "--fault" ||
                         bench_args.back() == "--key-after" || bench_args.back() == "--trace");
        if (!is_value && starts_request(arg)) break;
        bench_args.push_back(arg);
    }
    for (; i < argc; ++i) request += std::string(" ") + argv[i];

    auto parsed = bench::parse_options(bench_args);
    if (parsed.status == bench::ParseResult::Status::Help) {
        std::fputs("usage: ee7e5c-sim [bench options] REQUEST\n"
                   "REQUEST: [card=N] dump | read WORD | write WORD VALUE | status\n\n",
                   stdout);
        std::fputs(bench::usage("ee7e5c-sim").c_str(), stdout);
        return 0;
    }
    if (parsed.status == bench::ParseResult::Status::Error) {
        std::fprintf(stderr, "ee7e5c-sim: %s\n\n%s", parsed.error.c_str(), bench::usage("ee7e5c-sim").c_str());
        return 2;
    }
    bench::Options &options = parsed.options;
    bench::Bench bench(options.config);
    bench::SimMachine machine(bench);
    machine.console_sink = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); };
    host::set_program_arguments(request);

    int result = ee7e5c_main();

    std::fflush(stdout);
    if (options.events) bench::print_events(stderr, bench, machine.report());
    return result;
}
