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
// production test's.  The command line, the usage, --realtime and the end
// of the run are the runners' session's (runners/session.h).
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "runners/session.h"
#include "emu/dos_machine.h"

namespace {

// A program busy for this many instructions without ending is stuck.
constexpr std::uint64_t kInstructionLimit = 2'000'000'000;
// And one that has used this much of the host's processor time: the closing
// pattern waiting for a key that never comes reaches the virtual hour here
// in about 6 s without the sanitizers and 16 s with them (a second of the
// host runner's), and the slowest run the tests make (a PCI BIOS whose
// search finds garbage: the program searches 65,536 indices twice) takes
// about a second with the sanitizers; a program that is busy in neither is
// stuck.  --cpu-limit-s N sets another budget, 0 none.
constexpr double kProcessorTimeLimit = 120;
constexpr unsigned long kLongestProcessorTimeLimit = 86400;

bool names_com_file(const std::string &arg)
{
    if (arg.size() < 4 || arg[0] == '-') return false;
    std::string ext = arg.substr(arg.size() - 4);
    for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".com";
}

std::string program_name(const std::string &program)
{
    std::string name = std::filesystem::path(program).filename().string();
    for (char &c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

bool is_eeprom_utility(const std::string &program) { return program_name(program) == "EE7E5C.COM"; }

// A number in C notation (0x.. hexadecimal) up to max, no sign.
std::optional<unsigned long> parse_number(const std::string &text, int base, unsigned long max)
{
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
    errno = 0;
    char *end = nullptr;
    const unsigned long n = std::strtoul(text.c_str(), &end, base);
    if (errno != 0 || end == nullptr || *end != '\0' || n > max) return std::nullopt;
    return n;
}

// The harness's own options: the DOS program's files; --count-function
// OFFSET (repeatable) counts the instructions of each call of the
// program's function at that offset (from the link map), reported with
// --events; the processor-time budget.
struct HarnessOptions {
    bench::DosFiles files;
    std::vector<std::uint16_t> counted;
    double processor_time_limit = kProcessorTimeLimit;
};

bench::Runner dosrun_runner(HarnessOptions &h)
{
    std::vector<bench::RunnerOption> own = bench::dos_file_options(h.files);
    own.push_back({"--count-function", bench::OptionValue::Required, "an offset",
                   "  --count-function OFFSET\n"
                   "                       count the instructions of each call of the program's\n"
                   "                       function at OFFSET (from the link map), reported with\n"
                   "                       --events (repeatable)\n",
                   [&h](const std::string &value) {
                       const auto offset = parse_number(value, 0, 0xFFFF);
                       if (!offset) return bench::Taken{"--count-function: bad offset '" + value + "'"};
                       h.counted.push_back(static_cast<std::uint16_t>(*offset));
                       return bench::Taken{};
                   }});
    own.push_back({"--cpu-limit-s", bench::OptionValue::Required, "a number of seconds",
                   "  --cpu-limit-s N      stop a run that has used N s of processor time (120;\n"
                   "                       0 for none), as stuck\n",
                   [&h](const std::string &value) {
                       const auto n = parse_number(value, 10, kLongestProcessorTimeLimit);
                       if (!n) return bench::Taken{"--cpu-limit-s: a number of seconds up to 86400"};
                       h.processor_time_limit = static_cast<double>(*n);
                       return bench::Taken{};
                   }});
    return {
        .name = "dosrun",
        .synopsis = "[options] PROGRAM.COM [ARGUMENTS...]",
        .summary = "Runs a DOS .COM program in a CPU emulator on the simulated bench.\n",
        .operands = bench::Runner::Operands::Program,
        .options = std::move(own),
        .closing = "Numbers are in C notation (0x.. hexadecimal).  The exit status is the\n"
                   "program's: 0 all tests passed, 1 a test failed, 2 nothing could be tested;\n"
                   "2 also for a bad option.\n"
                   "\n"
                   "Besides the program's own status, the exit status is 3 when the run\n"
                   "passes a time limit, 4 when the program faults and 5 when the bench's\n"
                   "power is cut (eeprom-power-cut).\n",
    };
}

// The program and its command line.
struct Program {
    std::string path;
    std::string tail;  // DOS's command tail: each argument after a space
};

// The program is the first argument that is neither an option nor an
// option's value (--trace out.com names the trace); what follows it,
// --help included, is the program's command line.
Program program_of(bench::Session &session)
{
    if (session.operands.empty()) session.fail("no program given (a .COM file)");
    Program p;
    p.path = session.operands[0];
    if (!names_com_file(p.path)) session.fail("the program must be a .COM file, not '" + p.path + "'");
    for (std::size_t i = 1; i < session.operands.size(); ++i) p.tail += " " + session.operands[i];
    return p;
}

// The program's bytes; nothing, said on stderr, when they cannot be read.
std::optional<std::vector<std::uint8_t>> read_program(const std::string &path)
{
    // A directory opens as a stream but fails at the first read (with an
    // exception of the library's own): refused here, plainly.
    if (std::error_code ec; !std::filesystem::is_regular_file(path, ec)) {
        std::fprintf(stderr, "dosrun: %s is not a file\n", path.c_str());
        return std::nullopt;
    }
    try {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "dosrun: cannot read %s\n", path.c_str());
            return std::nullopt;
        }
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "dosrun: cannot read %s: %s\n", path.c_str(), e.what());
        return std::nullopt;
    }
}

// The machine's sinks, limits and DOS, with the program loaded.
void set_up(emu::DosMachine &machine, const bench::Options &options, const HarnessOptions &h, const Program &program,
            const std::vector<std::uint8_t> &image)
{
    machine.console_sink = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); };
    // A stdout that takes no more (a full disk, /dev/full) is the DOS
    // program's full disk.
    machine.console_sink_lost = [] { return std::fflush(stdout) != 0 || std::ferror(stdout) != 0; };
    machine.error_sink = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); };
    machine.set_time_limit(bench::kVirtualTimeLimit);
    if (options.break_at) machine.set_break_at(*options.break_at);
    // The EEPROM utility's console text takes time as on its host runner
    // (bench::kConsoleCharacter).
    if (options.config.ports_of_eeprom_utility) machine.set_console_character_time(bench::kConsoleCharacter);
    machine.set_instruction_limit(kInstructionLimit);
    // Paced runs follow the wall clock and use little processor time.
    if (!options.realtime) machine.set_processor_time_limit(h.processor_time_limit);
    machine.load_com(image, program.tail);
    machine.set_dos_directory(h.files.directory, h.files.disk_free, h.files.devices);
    for (std::uint16_t entry : h.counted) machine.count_function(entry);
}

// How the run ended: the exit status and what to say of it.
struct Ending {
    int status;
    std::string message;
};

Ending ending_of(const emu::RunResult &result)
{
    Ending e{result.status, ""};
    if (result.ended_by_break) e.message = "the program was ended by the break (Ctrl-C)";
    if (result.end == emu::RunResult::End::TimeLimit) {
        e.message = result.message + ", stopping the run";
        e.status = bench::kExitStuck;
    } else if (result.end == emu::RunResult::End::PowerCut) {
        e.message = bench::kPowerCutMessage;
        e.status = bench::kExitPowerCut;
    } else if (result.end == emu::RunResult::End::Fault) {
        e.message = result.message;
        e.status = bench::kExitFault;
    }
    return e;
}

// The interrupt handler's instructions, entry to iret, and the counted
// functions', for --events.
void put_instruction_counts(std::FILE *out, const emu::DosMachine &machine, const std::vector<std::uint16_t> &counted)
{
    const auto h = machine.handler_count();
    std::fprintf(out, "handler-instructions interrupts=%llu total=%llu\n", static_cast<unsigned long long>(h.entries),
                 static_cast<unsigned long long>(h.instructions));
    for (std::uint16_t entry : counted) {
        const auto f = machine.function_count(entry);
        std::fprintf(out, "function-instructions entry=0x%04X calls=%llu total=%llu\n", entry,
                     static_cast<unsigned long long>(f.entries), static_cast<unsigned long long>(f.instructions));
    }
}

}  // namespace

int main(int argc, char **argv)
{
    HarnessOptions harness;
    bench::Session session(dosrun_runner(harness), "emulator");
    session.parse_or_exit(argc, argv);
    const Program program = program_of(session);
    bench::Options &options = session.options;
    options.config.ports_of_eeprom_utility = is_eeprom_utility(program.path);
    const auto image = read_program(program.path);
    if (!image) return bench::kExitBadOption;

    try {
        bench::Bench bench(options.config);
        emu::DosMachine machine(bench);
        set_up(machine, options, harness, program, *image);
        const std::vector<std::string> words(session.operands.begin() + 1, session.operands.end());
        if (options.config.ports_of_eeprom_utility) session.record_program("EE7E5C", words);
        else if (program_name(program.path) == "TEST7E5C.COM") session.record_program("TEST7E5C");
        session.record_board(bench, options.config.ports_of_eeprom_utility ? words : std::vector<std::string>{});
        machine.console_sink = [&session](std::string_view text) {
            std::fwrite(text.data(), 1, text.size(), stdout);
            session.record.console(text);
        };
        machine.set_pacer(session.start_realtime(bench));
        machine.set_break_source([&session] { return session.break_pressed(); });
        const Ending ending = ending_of(machine.run());
        session.extra_events = [&](std::FILE *out) { put_instruction_counts(out, machine, harness.counted); };
        return session.finish(bench, machine.report(), ending.status, ending.message);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "dosrun: %s\n", e.what());
        return bench::kExitBadOption;
    }
}
