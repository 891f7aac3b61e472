// dosrun: runs a DOS .COM program (the production test's TEST7E5C.COM) in a
// CPU emulator against the simulated bench.
//
//   dosrun [bench options] PROGRAM.COM [ARGUMENTS...]
//
// The bench options are the host runner's (test7e5c-sim --help); the
// program is the first argument that names a .COM file, and what follows it
// is the program's command line (EE7E5C.COM's request, say).  Standard
// output carries the program's console text (LF line ends); the exit status
// is the program's, or 2 for a bad option, 3 when the run passes the virtual
// time limit, 4 when the program faults or asks for a service the harness
// does not offer.  Besides the bench options, --count-function OFFSET
// counts the instructions of each call of a function of the program (see the
// link map build/dos/*.map); --events reports them, and those of the
// program's interrupt handler from entry to iret.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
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

constexpr int kExitBadOption = 2;
constexpr int kExitStuck = 3;
constexpr int kExitFault = 4;
constexpr int kStdin = 0;

std::string usage()
{
    std::string text =
        "usage: dosrun [options] PROGRAM.COM [ARGUMENTS...]\n"
        "Runs a DOS .COM program in a CPU emulator on the simulated bench.\n";
    // The bench's own text, less its first lines (the host runner's usage).
    const std::string bench_text = bench::usage("dosrun");
    const auto options = bench_text.find("\n\n");
    text += options == std::string::npos ? bench_text : bench_text.substr(options);
    text +=
        "\nBesides the program's own status, the exit status is 3 when the run\n"
        "passes the time limit and 4 when the program faults.\n";
    return text;
}

bool names_com_file(const std::string &arg)
{
    if (arg.size() < 4 || arg[0] == '-') return false;
    std::string ext = arg.substr(arg.size() - 4);
    for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".com";
}

int bad_usage(const std::string &message)
{
    std::fprintf(stderr, "dosrun: %s\n%s", message.c_str(), usage().c_str());
    return kExitBadOption;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const std::string &a : args) {
        if (a == "--help") {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
    }
    std::size_t at = 0;
    while (at < args.size() && !names_com_file(args[at])) ++at;
    if (at == args.size()) return bad_usage("no program given (a .COM file)");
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

    const bench::ParseResult parsed = bench::parse_options(args);
    if (parsed.status == bench::ParseResult::Status::Error) return bad_usage(parsed.error);
    const bench::Options &options = parsed.options;

    std::ifstream file(program, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "dosrun: cannot read %s\n", program.c_str());
        return kExitBadOption;
    }
    const std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};

    try {
        bench::Bench bench(options.config);
        emu::DosMachine machine(bench);
        machine.console_sink = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); };
        machine.error_sink = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); };
        machine.set_time_limit(kVirtualTimeLimit);
        if (options.break_at) machine.set_break_at(*options.break_at);
        machine.set_instruction_limit(kInstructionLimit);
        machine.load_com(image, tail);
        for (std::uint16_t entry : counted) machine.count_function(entry);

        // At a real bench's pace a person watches the run, and in a terminal
        // presses the key that ends it.
        std::optional<bench::RealTimePacer> pacer;
        std::unique_ptr<bench::TerminalKeys> keys;
        if (options.realtime) {
            pacer.emplace(bench.now());
            machine.set_pacer(&*pacer);
            if (!options.key_given && bench::TerminalKeys::is_terminal(kStdin)) {
                keys = std::make_unique<bench::TerminalKeys>(kStdin);
                bench.set_key_source([&keys, asked = false]() mutable {
                    if (!asked) {
                        std::fflush(stdout);
                        std::fputs("dosrun: press a key to end the closing pattern\n", stderr);
                        asked = true;
                    }
                    return keys->poll();
                });
            }
        }

        const emu::RunResult result = machine.run();
        std::fflush(stdout);
        keys.reset();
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
        return status;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "dosrun: %s\n", e.what());
        return kExitBadOption;
    }
}
