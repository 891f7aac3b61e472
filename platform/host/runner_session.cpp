#include "runner_session.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace host {

namespace {
// The one line of the usage every runner has, where the machine's list
// (which ends with it) is not shown.
constexpr std::string_view kHelpLine = "  --help               this text\n";

bool is_help(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// A count in C notation (0x.. hexadecimal), no sign.
std::optional<unsigned long long> parse_count(const std::string &text)
{
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
    errno = 0;
    char *end = nullptr;
    const unsigned long long n = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0') return std::nullopt;
    return n;
}
}  // namespace

bool value_follows(const std::vector<OptionRow> &table, std::string_view arg)
{
    for (const OptionRow &o : table)
        if (o.name == arg) return o.value == OptionValue::Required;
    return false;
}

std::vector<RunnerOption> dos_file_options(DosFiles &files)
{
    return {
        {"--dos-dir", OptionValue::Required, "a directory",
         "  --dos-dir DIR        the program's files (int 21h) are in DIR (default: the\n"
         "                       current directory); names that would leave it are\n"
         "                       refused with DOS's access denied\n",
         [&files](const std::string &value) {
             if (std::error_code ec; !std::filesystem::is_directory(value, ec))
                 return Taken{"--dos-dir: " + value + " is not a directory"};
             files.directory = value;
             return Taken{};
         }},
        {"--dos-disk-free", OptionValue::Required, "a number of bytes",
         "  --dos-disk-free N    that disk has N bytes free: a write past them is short,\n"
         "                       as DOS reports a full disk\n",
         [&files](const std::string &value) {
             const auto n = parse_count(value);
             if (!n || *n > SIZE_MAX) return Taken{"--dos-disk-free: a number of bytes"};
             files.disk_free = static_cast<std::size_t>(*n);
             return Taken{};
         }},
        {"--dos-device", OptionValue::Required, "a device name",
         "  --dos-device NAME    NAME (EMMXXXX0) is a device an installed driver\n"
         "                       registers: DOS opens it for that name, whatever the\n"
         "                       extension or directory (repeatable)\n",
         [&files](const std::string &value) {
             files.devices.push_back(value);
             return Taken{};
         }},
    };
}

RunnerSession::RunnerSession(Runner runner) : runner_(std::move(runner)) {}

RunnerSession::~RunnerSession() = default;

const RunnerOption *RunnerSession::own_option(std::string_view name) const
{
    for (const RunnerOption &o : runner_.options)
        if (o.name == name) return &o;
    return nullptr;
}

bool RunnerSession::is_machine_option(std::string_view name) const
{
    for (const OptionRow &row : machine_option_table())
        if (row.name == name) return true;
    return false;
}

const std::vector<OptionRow> &RunnerSession::machine_option_table() const
{
    static const std::vector<OptionRow> none;
    return none;
}

RunnerSession::Parsed RunnerSession::parse_machine_options(const std::vector<std::string> &args, std::string &error)
{
    if (args.empty()) return Parsed::Run;
    error = "unknown option " + args.front();
    return Parsed::Error;
}

std::string RunnerSession::machine_option_list() const { return std::string(kHelpLine); }

RunnerSession::Parsed RunnerSession::parse(const std::vector<std::string> &args)
{
    auto fail = [this](std::string message) {
        error_ = std::move(message);
        return Parsed::Error;
    };
    std::vector<std::string> machine_args;
    operands.clear();
    note_.clear();
    bool started = false;  // the program or request has started
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        const auto eq = arg.compare(0, 2, "--") == 0 ? arg.find('=') : std::string::npos;
        const std::string option = arg.substr(0, eq);
        // The program or request: the first argument that is neither an
        // option nor an option's value ("--trace out.com" names the trace).
        if (!started && runner_.operands != Runner::Operands::None && (arg.empty() || arg[0] != '-'))
            started = true;
        if (started) {
            const bool runners_option =
                option.size() > 2 && option.compare(0, 2, "--") == 0 &&
                (is_help(option) || own_option(option) != nullptr || is_machine_option(option));
            // A request's words are the DOS program's (EE7E5C's commands,
            // numbers, file names), and none of them starts with "--": one of
            // the runner's options there is the runner's, as before the
            // request.  A program's arguments are its own, whatever they
            // look like; one that names an option of the runner is said once
            // (but --help, which programs take as their own too).
            if (!runners_option || runner_.operands == Runner::Operands::Program) {
                if (runners_option && !is_help(option) && note_.empty())
                    note_ = option + " after the program is the program's own argument: " +
                            std::string(runner_.name) + "'s options go before the program";
                operands.push_back(arg);
                continue;
            }
        }
        if (is_help(option)) return Parsed::Help;
        if (const RunnerOption *own = own_option(option)) {
            std::string value;
            if (eq != std::string::npos) {
                if (own->value == OptionValue::None) return fail("unknown option " + arg);
                value = arg.substr(eq + 1);
            } else if (own->value == OptionValue::Required) {
                if (i + 1 >= args.size()) return fail(option + " needs " + std::string(own->needs));
                value = args[++i];
            }
            Taken taken = own->take ? own->take(value) : Taken{{}, true};
            if (!taken.error.empty()) return fail(taken.error);
            if (taken.to_machine) {
                const bool has_value = eq != std::string::npos || own->value == OptionValue::Required;
                machine_args.push_back(has_value ? option + "=" + value : option);
            }
            continue;
        }
        if (!runner_.all_machine_options) {
            if (is_machine_option(option)) return fail(option + std::string(runner_.refusal));
            return fail("unknown option " + arg);
        }
        // The machine's parser says what is wrong with anything else.
        machine_args.push_back(arg);
        if (value_follows(machine_option_table(), arg) && i + 1 < args.size()) machine_args.push_back(args[++i]);
    }

    std::string error;
    const Parsed parsed = parse_machine_options(machine_args, error);
    if (parsed == Parsed::Error) return fail(std::move(error));
    return parsed;
}

void RunnerSession::parse_or_exit(int argc, char **argv)
{
    // Line by line, so that a run killed from outside keeps the report it
    // printed so far.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    switch (parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case Parsed::Help:
        std::fputs(usage().c_str(), stdout);
        std::exit(0);
    case Parsed::Error: fail(error_);
    case Parsed::Run: break;
    }
    if (!note_.empty()) std::fprintf(stderr, "%s: %s\n", std::string(runner_.name).c_str(), note_.c_str());
}

// One line that names what is wrong and points to the usage, not the usage
// itself: its eighty lines would scroll the one that matters away.
void RunnerSession::fail(const std::string &message) const
{
    std::fprintf(stderr, "%s: %s (see --help)\n", std::string(runner_.name).c_str(), message.c_str());
    std::exit(kExitBadOption);
}

std::string RunnerSession::usage() const
{
    std::string text = "usage: " + std::string(runner_.name) + " " + std::string(runner_.synopsis) + "\n" +
                       std::string(runner_.summary) + "\n";
    for (const RunnerOption &o : runner_.options) text += o.help;
    text += runner_.all_machine_options ? machine_option_list() : std::string(kHelpLine);
    return text + "\n" + std::string(runner_.closing);
}

bool RunnerSession::take_keyboard(const KeySourceSetter &install, bool wanted, int fd)
{
    keys_ = take_terminal_keyboard(install, wanted, runner_.name, fd);
    return keys_ != nullptr;
}

int RunnerSession::finish(int status, std::string_view message)
{
    std::fflush(stdout);
    keys_.reset();  // the terminal as it was
    if (!message.empty())
        std::fprintf(stderr, "%s: %.*s\n", std::string(runner_.name).c_str(), static_cast<int>(message.size()),
                     message.data());
    return status;
}

void RunnerSession::stop(int status, std::string_view message)
{
    const int end = finish(status, message);
    std::fflush(stderr);
    std::_Exit(end);
}

}  // namespace host

// A runner's exit status is the program's verdict (0 passed, 1 a test
// failed, 2 nothing tested) or the runner's own (2 a bad option, 3 stuck,
// 4 a fault).  In the sanitizer build a leak found at exit, or a sanitizer's
// error, would end the process with the sanitizers' default status 1 and
// read as "a test failed", whatever the run's own status was (a harness
// fault's 4, say).  They get a status of their own, 23, LeakSanitizer's
// usual one, which is no verdict.  ASAN_OPTIONS and UBSAN_OPTIONS still
// override it; without the sanitizers nothing calls these.  Every runner's
// main has a session, so every runner links them.
extern "C" const char *__asan_default_options();
extern "C" const char *__asan_default_options() { return "exitcode=23"; }
extern "C" const char *__ubsan_default_options();
extern "C" const char *__ubsan_default_options() { return "exitcode=23"; }
