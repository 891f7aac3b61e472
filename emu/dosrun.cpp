// dosrun: runs a DOS .COM program (the production test's TEST7E5C.COM) in a
// CPU emulator against the simulated bench.
//
//   dosrun [bench options] PROGRAM.COM [ARGUMENTS...]
//
// The bench options are the host runner's (test7e5c-sim --help); the
// program is the first argument that is neither an option nor an option's
// value, and what follows it is the program's command line (EE7E5C.COM's
// request, say; --help there is the program's).  Standard
// output carries the program's console text (LF line ends); the exit status
// is the program's, or 2 for a bad option, 3 when the run passes the virtual
// time limit, 4 when the program faults or asks for a service the harness
// does not offer.  Besides the bench options, --count-function OFFSET
// counts the instructions of each call of a function of the program (see the
// link map build/dos/*.map); --events reports them, and those of the
// program's interrupt handler from entry to iret.  --dos-dir DIR is the
// directory the program's files are in (DOS's int 21h file functions; the
// current directory when not given); a name that would leave it is refused
// with DOS's access denied.  EE7E5C.COM runs under the EEPROM utility's
// port-ownership policy (bench/bench.h), every other program under the
// production test's.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/options.h"
#include "bench/realtime.h"
#include "emu/dos_machine.h"

namespace {

// As the host runner: a run past an hour of virtual time is stuck.
constexpr bench::Nanos kVirtualTimeLimit = 3600 * 1000 * bench::kMillisecond;
// A program busy for this many instructions without ending is stuck too.
constexpr std::uint64_t kInstructionLimit = 2'000'000'000;
// And one that has used this much of the host's processor time: the closing
// pattern waiting for a key that never comes takes minutes to reach the
// virtual hour here (a second of the host runner's), while the slowest run
// the tests make (a PCI BIOS whose search finds garbage) takes about 40 s.
// --cpu-limit-s N sets another budget, 0 none.
constexpr double kProcessorTimeLimit = 120;

constexpr int kExitBadOption = 2;
constexpr int kExitStuck = 3;
constexpr int kExitFault = 4;
constexpr int kStdin = 0;

std::string usage()
{
    std::string text =
        "usage: dosrun [options] PROGRAM.COM [ARGUMENTS...]\n"
        "Runs a DOS .COM program in a CPU emulator on the simulated bench.\n"
        "  --dos-dir DIR        the program's files (int 21h) are in DIR (default: the\n"
        "                       current directory); names that would leave it are\n"
        "                       refused with DOS's access denied\n"
        "  --dos-disk-free N    that disk has N bytes free: a write past them is short,\n"
        "                       as DOS reports a full disk\n"
        "  --cpu-limit-s N      stop a run that has used N s of processor time (120;\n"
        "                       0 for none), as stuck\n";
    // The bench's own text, less its first lines (the host runner's usage).
    const std::string bench_text = bench::usage("dosrun");
    const auto options = bench_text.find("\n\n");
    text += options == std::string::npos ? bench_text : bench_text.substr(options);
    text +=
        "\nBesides the program's own status, the exit status is 3 when the run\n"
        "passes a time limit and 4 when the program faults.\n";
    return text;
}

bool names_com_file(const std::string &arg)
{
    if (arg.size() < 4 || arg[0] == '-') return false;
    std::string ext = arg.substr(arg.size() - 4);
    for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".com";
}

bool is_eeprom_utility(const std::string &program)
{
    std::string name = std::filesystem::path(program).filename().string();
    for (char &c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name == "EE7E5C.COM";
}

int bad_usage(const std::string &message)
{
    std::fprintf(stderr, "dosrun: %s\n%s", message.c_str(), usage().c_str());
    return kExitBadOption;
}

}  // namespace

int main(int argc, char **argv)
{
    // Line by line, so that a run killed from outside keeps the report it
    // printed so far.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> args(argv + 1, argv + argc);
    // The program is the first argument that is neither an option nor an
    // option's value (--trace out.com names the trace); what follows it,
    // --help included, is the program's command line.
    std::vector<bench::OptionRow> options_table = bench::bench_option_table();
    options_table.insert(options_table.end(), {{"--count-function", bench::OptionValue::Required},
                                               {"--dos-dir", bench::OptionValue::Required},
                                               {"--dos-disk-free", bench::OptionValue::Required},
                                               {"--cpu-limit-s", bench::OptionValue::Required}});
    std::size_t at = 0;
    while (at < args.size() && args[at].rfind('-', 0) == 0) {
        if (args[at] == "--help" || args[at] == "-h") {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        at += bench::value_follows(options_table, args[at]) ? 2 : 1;
    }
    if (at >= args.size()) return bad_usage("no program given (a .COM file)");
    if (!names_com_file(args[at])) return bad_usage("the program must be a .COM file, not '" + args[at] + "'");
    const std::string program = args[at];
    std::string tail;
    for (std::size_t i = at + 1; i < args.size(); ++i) tail += " " + args[i];
    args.resize(at);

    // --count-function OFFSET (repeatable, the harness's own): count the
    // instructions of each call of the program's function at that offset
    // (from the link map), reported with --events.
    std::vector<std::uint16_t> counted;
    for (std::size_t i = 0; i < args.size();) {
        if (args[i] != "--count-function") {
            ++i;
            continue;
        }
        if (i + 1 == args.size()) return bad_usage("--count-function needs an offset");
        char *end = nullptr;
        const unsigned long offset = std::strtoul(args[i + 1].c_str(), &end, 0);
        if (end == args[i + 1].c_str() || *end != '\0' || offset > 0xFFFF)
            return bad_usage("--count-function: bad offset '" + args[i + 1] + "'");
        counted.push_back(static_cast<std::uint16_t>(offset));
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    }

    // --dos-dir DIR and --dos-disk-free BYTES (the harness's own): the
    // program's files, on a disk with that much room.
    std::string dos_dir = ".";
    std::optional<std::size_t> disk_free;
    double processor_time_limit = kProcessorTimeLimit;
    for (std::size_t i = 0; i < args.size();) {
        if (args[i] == "--cpu-limit-s") {
            if (i + 1 == args.size()) return bad_usage("--cpu-limit-s needs a number of seconds");
            char *end = nullptr;
            const unsigned long n = std::strtoul(args[i + 1].c_str(), &end, 10);
            if (end == args[i + 1].c_str() || *end != '\0' || n > 86400)
                return bad_usage("--cpu-limit-s: a number of seconds up to 86400");
            processor_time_limit = static_cast<double>(n);
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            continue;
        }
        if (args[i] != "--dos-dir" && args[i] != "--dos-disk-free") {
            ++i;
            continue;
        }
        if (i + 1 == args.size()) return bad_usage(args[i] + " needs a value");
        if (args[i] == "--dos-dir") {
            dos_dir = args[i + 1];
        } else {
            char *end = nullptr;
            const unsigned long n = std::strtoul(args[i + 1].c_str(), &end, 0);
            if (end == args[i + 1].c_str() || *end != '\0') return bad_usage("--dos-disk-free: a number of bytes");
            disk_free = n;
        }
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    }
    if (std::error_code ec; !std::filesystem::is_directory(dos_dir, ec))
        return bad_usage("--dos-dir: " + dos_dir + " is not a directory");

    bench::ParseResult parsed = bench::parse_options(args);
    if (parsed.status == bench::ParseResult::Status::Error) return bad_usage(parsed.error);
    bench::Options &options = parsed.options;
    options.config.ports_of_eeprom_utility = is_eeprom_utility(program);

    // A directory opens as a stream but fails at the first read (with an
    // exception of the library's own): refused here, plainly.
    if (std::error_code ec; !std::filesystem::is_regular_file(program, ec)) {
        std::fprintf(stderr, "dosrun: %s is not a file\n", program.c_str());
        return kExitBadOption;
    }
    std::vector<std::uint8_t> image;
    try {
        std::ifstream file(program, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "dosrun: cannot read %s\n", program.c_str());
            return kExitBadOption;
        }
        image.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "dosrun: cannot read %s: %s\n", program.c_str(), e.what());
        return kExitBadOption;
    }

    try {
        bench::Bench bench(options.config);
        emu::DosMachine machine(bench);
        machine.console_sink = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); };
        machine.error_sink = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); };
        machine.set_time_limit(kVirtualTimeLimit);
        if (options.break_at) machine.set_break_at(*options.break_at);
        machine.set_instruction_limit(kInstructionLimit);
        // Paced runs follow the wall clock and use little processor time.
        if (!options.realtime) machine.set_processor_time_limit(processor_time_limit);
        machine.load_com(image, tail);
        machine.set_dos_directory(dos_dir, disk_free);
        for (std::uint16_t entry : counted) machine.count_function(entry);

        // At a real bench's pace a person watches the run, and in a terminal
        // presses the key that ends it.
        bench::RealTimeRun realtime;
        machine.set_pacer(realtime.start(bench, options.realtime, options.key_given, "dosrun", kStdin));

        const emu::RunResult result = machine.run();
        std::fflush(stdout);
        realtime.keys.reset();
        int status = result.status;
        if (result.ended_by_break) std::fputs("dosrun: the program was ended by the break (Ctrl-C)\n", stderr);
        if (result.end == emu::RunResult::End::TimeLimit) {
            std::fprintf(stderr, "dosrun: %s, stopping the run\n", result.message.c_str());
            status = kExitStuck;
        } else if (result.end == emu::RunResult::End::Fault) {
            std::fprintf(stderr, "dosrun: %s\n", result.message.c_str());
            status = kExitFault;
        }
        if (options.events) {
            bench::print_events(stderr, bench, machine.report());
            const auto h = machine.handler_count();
            std::fprintf(stderr, "handler-instructions interrupts=%llu total=%llu\n",
                         static_cast<unsigned long long>(h.entries), static_cast<unsigned long long>(h.instructions));
            for (std::uint16_t entry : counted) {
                const auto f = machine.function_count(entry);
                std::fprintf(stderr, "function-instructions entry=0x%04X calls=%llu total=%llu\n", entry,
                             static_cast<unsigned long long>(f.entries),
                             static_cast<unsigned long long>(f.instructions));
            }
        }
        if (!bench::write_run_outputs(bench, options, "dosrun")) return kExitBadOption;
        return status;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "dosrun: %s\n", e.what());
        return kExitBadOption;
    }
}
