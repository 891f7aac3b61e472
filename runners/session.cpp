#include "runners/session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "bench/bench.h"
#include "devices/card.h"
#include "platform/host/record_options.h"
#include "runners/sim_machine.h"

namespace bench {

namespace {
constexpr int kExitEndedByBreak = 0;  // DOS ends the program as by int 21h AH=4Ch, AL=0
}  // namespace

namespace {

Runner with_record_options(Runner runner, std::string_view platform, record::RunFile &file)
{
    if (!platform.empty())
        for (RunnerOption &o : host::record_options(file.path, file.station)) runner.options.push_back(std::move(o));
    return runner;
}

constexpr std::uint16_t kBridgeVendor = 0x10B5, kBridgeDevice = 0x9050;
constexpr std::uint16_t kMakerVendor = 0x3F6D, kMakerDevice = 0x7E5C;

// EE7E5C's requests, as the record names them.
constexpr std::string_view kRequests[] = {"list",    "dump", "read",    "write",  "status",
                                          "save",    "compare", "program", "serial"};

}  // namespace

Session::Session(Runner runner, std::string_view record_platform)
    : host::RunnerSession(with_record_options(std::move(runner), record_platform, record)),
      record_platform_(record_platform)
{
}

void Session::parse_or_exit(int argc, char **argv)
{
    RunnerSession::parse_or_exit(argc, argv);
    std::string why;
    if (record.wanted() && !record.open(record_platform_, why)) {
        std::fprintf(stderr, "%s: %s\n", std::string(name()).c_str(), why.c_str());
        std::exit(kExitBadOption);
    }
}

void Session::record_program(std::string_view program, const std::vector<std::string> &request)
{
    record.context.program = std::string(program);
    for (const std::string &word : request)
        for (std::string_view r : kRequests)
            if (word == r && record.context.request.empty()) record.context.request = word;
}

void Session::record_board(Bench &bench, const std::vector<std::string> &request)
{
    if (!record.active() || bench.card_count() == 0) return;
    std::size_t n = bench.fixture_card();
    for (const std::string &word : request) {
        if (word.rfind("pci=", 0) == 0) {
            for (std::size_t i = 0; i < bench.card_count(); ++i)
                if (host::pci_name(bench.card_address(i)) == word.substr(4)) n = i;
        } else if (word.rfind("card=", 0) == 0) {
                    // card=N counts the cards in bus order.
            const unsigned long want = std::strtoul(word.c_str() + 5, nullptr, 0);
            std::vector<std::size_t> order;
            for (std::size_t i = 0; i < bench.card_count(); ++i) order.push_back(i);
            std::sort(order.begin(), order.end(),
                      [&](std::size_t a, std::size_t b) { return bench.card_address(a) < bench.card_address(b); });
            if (want < order.size()) n = order[want];
        }
    }
    const PciConfigSpace &config = bench.card(n).config;
    // The production test takes only a board on the card's ids.
    constexpr std::uint32_t kCardSubsystem = 0x7E5C'9999;
    const bool card_ids = (config.vendor() == kBridgeVendor && config.device() == kBridgeDevice) ||
                          (config.vendor() == kMakerVendor && config.device() == kMakerDevice);
    if (record.context.program == "TEST7E5C" && (!card_ids || config.read(pci::kSubsystemVendor, 32) != kCardSubsystem))
        return;
    char ids[16], subsystem[16];
    std::snprintf(ids, sizeof ids, "%04X:%04X", static_cast<unsigned>(config.vendor()),
                  static_cast<unsigned>(config.device()));
    std::snprintf(subsystem, sizeof subsystem, "%04X:%04X", config.read(pci::kSubsystemVendor, 16),
                  config.read(pci::kSubsystemId, 16));
    record.context.board.location = host::pci_name(bench.card_address(n));
    record.context.board.ids = ids;
    record.context.board.subsystem = subsystem;
    // The test's report does not name the board's serial: its EEPROM as the
    // card powers up does.  EE7E5C's report says it, after its request.
    if (record.context.program == "TEST7E5C")
        record.context.board.serial = record::serial_in_eeprom(bench.card(n).eeprom.contents().data());
}

int Session::end_record(std::optional<int> status, bool cut_off)
{
    std::string why;
    cut_off = cut_off || !status || *status == kExitStuck || *status == kExitFault;
    if (record.write(status, cut_off, why)) return status.value_or(kExitFault);
    std::fprintf(stderr, "%s: %s\n", std::string(name()).c_str(), why.c_str());
    return kExitFault;
}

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
    if (!write_run_outputs(bench, options, name())) status = kExitBadOption;
    return end_record(status);
}

void Session::stop(Bench &bench, const CpuReport &cpu, int status, std::string_view message)
{
    const int end = finish(bench, cpu, status, message);
    std::fflush(stderr);
    std::_Exit(end);
}

int Session::run_on(Bench &bench, SimMachine &machine, int (*program_main)())
{
    machine.console_sink = [this](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        record.console(text);
    };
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
