// ee7e5c-sim: runs the EEPROM utility on the simulated bench.
//   ee7e5c-sim [bench options] [--dos-dir DIR] [--dos-disk-free N] REQUEST...
// The bench options are the production test runner's (see test7e5c-sim
// --help); the utility's request starts at its first word (list, card=N,
// pci=..., dump, ...).  --dos-dir DIR is the directory the utility's files
// are in (the current directory when not given), with DOS's names as the
// emulator harness serves them.  Each run starts from a freshly powered
// bench; --card ...,eeprom=FILE powers a card up with an image, and
// --eeprom-out FILE keeps the first card's EEPROM for the next run.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/options.h"
#include "bench/sim_machine.h"
#include "platform/host/dos_directory.h"
#include "platform/host/machine.h"

int ee7e5c_main();  // the utility's main, renamed in the host build

namespace {
constexpr int kExitBadOption = 2;

std::string usage()
{
    return "usage: ee7e5c-sim [bench options] [--dos-dir DIR] REQUEST\n"
           "Runs the EEPROM utility EE7E5C on the simulated bench.\n"
           "REQUEST: list | [card=N | pci=BUS:DEV.FN] dump | read WORD | write WORD VALUE | status\n"
           "         | save FILE | compare FILE | program FILE [force]\n"
           "\n"
           "  --dos-dir DIR        the utility's files are in DIR (default: the current\n"
           "                       directory); names as on DOS, inside DIR only\n"
           "  --dos-disk-free N    that disk has N bytes free: a write past them is short,\n"
           "                       as DOS reports a full disk\n" +
           bench::option_list() +
           "\n"
           "Numbers are in C notation (0x.. hexadecimal).  The exit status is the\n"
           "utility's: 0 done, 1 the request failed, 2 it could not be carried out;\n"
           "2 also for a bad option.\n";
}
}  // namespace

int main(int argc, char **argv)
{
    // Line by line, so that a run killed from outside keeps the report it
    // printed so far.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Bench options whose value is the next argument, from the bench's own
    // table: the request starts after them.
    const std::vector<bench::OptionRow> &bench_options = bench::bench_option_table();
    std::vector<std::string> bench_args;
    std::string request;
    std::string dos_dir = ".";
    std::optional<std::size_t> disk_free;
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("-", 0) != 0) break;  // the request's first word
        if (arg == "--dos-dir" || arg.rfind("--dos-dir=", 0) == 0) {
            if (arg == "--dos-dir") {
                if (i + 1 == argc) {
                    std::fprintf(stderr, "ee7e5c-sim: --dos-dir needs a directory\n");
                    return kExitBadOption;
                }
                dos_dir = argv[++i];
            } else {
                dos_dir = arg.substr(10);
            }
            continue;
        }
        if (arg == "--dos-disk-free") {
            char *end = nullptr;
            const unsigned long n = i + 1 < argc ? std::strtoul(argv[i + 1], &end, 0) : 0;
            if (end == nullptr || end == argv[i + 1] || *end != '\0') {
                std::fprintf(stderr, "ee7e5c-sim: --dos-disk-free needs a number of bytes\n");
                return kExitBadOption;
            }
            disk_free = n;
            ++i;
            continue;
        }
        bench_args.push_back(arg);
        if (bench::value_follows(bench_options, arg) && i + 1 < argc) bench_args.push_back(argv[++i]);
    }
    for (; i < argc; ++i) request += std::string(" ") + argv[i];

    auto parsed = bench::parse_options(bench_args);
    if (parsed.status == bench::ParseResult::Status::Help) {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }
    if (parsed.status == bench::ParseResult::Status::Error) {
        std::fprintf(stderr, "ee7e5c-sim: %s\n\n%s", parsed.error.c_str(), usage().c_str());
        return kExitBadOption;
    }
    if (std::error_code ec; !std::filesystem::is_directory(dos_dir, ec)) {
        std::fprintf(stderr, "ee7e5c-sim: --dos-dir %s is not a directory\n", dos_dir.c_str());
        return kExitBadOption;
    }
    bench::Options &options = parsed.options;
    // The utility reaches the bridge block of any board on the bridge's or
    // the maker's ids (list, pci=), not only the cards discovery finds.
    options.config.ports_of_eeprom_utility = true;
    bench::Bench bench(options.config);
    bench::SimMachine machine(bench);
    machine.console_sink = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); };
    host::set_program_arguments(request);
    host::set_file_directory(dos_dir);
    host::file_directory().set_disk_free(disk_free);

    int result = ee7e5c_main();

    std::fflush(stdout);
    if (options.events) bench::print_events(stderr, bench, machine.report());
    if (!bench::write_run_outputs(bench, options, "ee7e5c-sim")) return kExitBadOption;
    return result;
}
