#include "runners/session.h"

#include <cstdlib>
#include <utility>

#include "bench/bench.h"
#include "runners/sim_machine.h"

namespace bench {

namespace {
constexpr int kExitEndedByBreak = 0;  // DOS ends the program as by int 21h AH=4Ch, AL=0
}  // namespace

Session::Session(Runner runner) : host::RunnerSession(std::move(runner)) {}

const std::vector<OptionRow> &Session::machine_option_table() const { return bench_option_table(); }

Session::Parsed Session::parse_machine_options(const std::vector<std::string> &args, std::string &error)
{
    ParseResult r = parse_options(args, pc_bridges);
    if (r.status == ParseResult::Status::Help) return Parsed::Help;
    if (r.status == ParseResult::Status::Error) {
        error = std::move(r.error);
        return Parsed::Error;
    }
    options = std::move(r.options);
    return Parsed::Run;
}

std::string Session::machine_option_list() const { return option_list(); }

RealTimePacer *Session::start_realtime(Bench &bench, int fd)
{
    if (!options.realtime) return nullptr;
    pacer_.emplace(bench.now());
    take_keyboard([&bench](host::KeySource keys) { bench.set_key_source(std::move(keys)); }, !options.key_given, fd);
    // A person at the terminal: Ctrl-C is the PC's, as at a real bench.
    if (host::TerminalKeys::is_foreground_terminal(fd)) terminal_break_.emplace();
    return &*pacer_;
}

int Session::finish(Bench &bench, const CpuReport &cpu, int status, std::string_view message)
{
    status = RunnerSession::finish(status, message);
    if (options.events) {
        print_events(stderr, bench, cpu);
        if (extra_events) extra_events(stderr);
    }
    if (!write_run_outputs(bench, options, name())) return kExitBadOption;
    return status;
}

void Session::stop(Bench &bench, const CpuReport &cpu, int status, std::string_view message)
{
    const int end = finish(bench, cpu, status, message);
    std::fflush(stderr);
    std::_Exit(end);
}

int Session::run_on(Bench &bench, SimMachine &machine, int (*program_main)())
{
    machine.console_sink = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); };
    machine.console_sink_lost = [] { return std::fflush(stdout) != 0 || std::ferror(stdout) != 0; };
    // At a real bench's pace a person watches the run, and in a terminal
    // presses the key that ends it.
    machine.set_pacer(start_realtime(bench));
    machine.set_time_limit(kVirtualTimeLimit, [&] {
        stop(bench, machine.report(), kExitStuck, "virtual time limit reached, stopping the run");
    });
    machine.set_power_cut([&] { stop(bench, machine.report(), kExitPowerCut, kPowerCutMessage); });
    const auto ended_by_break = [&] {
        stop(bench, machine.report(), kExitEndedByBreak, "the program was ended by the break (Ctrl-C)");
    };
    if (options.break_at) machine.set_break_at(*options.break_at, ended_by_break);
    if (terminal_break_) machine.set_break_source([this] { return break_pressed(); }, ended_by_break);
    const int result = program_main();
    return finish(bench, machine.report(), result);
}

}  // namespace bench
