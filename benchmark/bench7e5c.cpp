// bench7e5c: the production test's benchmark.  Prints one table, for the
// good card and for a failing one:
//   - the run's virtual time against the sum of the waits the program makes;
//   - the interrupts the report counted against the INT1 requests the bench
//     raised while the card's line was open (none may be lost);
//   - guest instructions per interrupt and per EEPROM word, where the
//     emulator harness can count them, and the EEPROM's port traffic on the
//     bench;
//   - the length of each failure tone (500 ms asked);
//   - the wall time of a whole run on the host runner and in the emulator
//     (the median of a few runs), and virtual time over wall time; the same
//     for the emulator's longest run in the tests (--fault
//     bios-garbage-search);
//   - the Linux program on linuxrun (Debian's kernel under TCG, the card on
//     QEMU's proxy): its run time against its waits, the card accesses
//     times the cost of one on this runner (measured), what is left, and
//     the same run with a station's VFIO access of a few microseconds; the
//     waits' lateness, in all and per wait, against its goal (no wait more
//     than 1 ms late on an idle host); a figure that cannot be had says
//     why (what is missing, or how the run ended and its last line);
//   - the size of the DOS program against its 10 KiB budget.
//
//   bench7e5c [--runs N] [--bin DIR] [--com FILE]
//
// The runners come from DIR (default: this program's own folder):
// test7e5c-sim and, when it was built, dosrun with FILE (default
// DIR/../dos/TEST7E5C.COM).  Host only.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "runners/sim_machine.h"
#include "driver/PCI_7E5C.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

// The waits of a good card's run, in ms: reset test 1 + 1; DIO test 8 x 10;
// counter test 2000 + 1 + 400 + 1 + 3; interrupt test 1 + 1000; one cycle of
// the closing pattern, 4 x 1 (the key is waiting at its first poll).
constexpr double kWaitsGoodMs = 2 + 80 + 2405 + 1001 + 4;
constexpr double kBeepMs = 500;  // each failing test
constexpr int kDefaultRuns = 5;

struct BenchCase {
    std::string title;
    std::vector<std::string> args;
};

struct Run {
    bool started = false;
    int status = -1;
    double wall_s = 0;
    std::string out, err;
};

std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs argv[0] with its output in files; the wall time covers the whole
// process, start-up included.
Run run(const std::vector<std::string> &argv)
{
    Run r;
    fs::path dir = fs::temp_directory_path();
    std::string tag = std::to_string(getpid());
    fs::path out = dir / ("bench7e5c-" + tag + ".out"), err = dir / ("bench7e5c-" + tag + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        r.started = true;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(out);
        r.err = slurp(err);
    }
    std::error_code ignored;
    fs::remove(out, ignored);
    fs::remove(err, ignored);
    return r;
}

// The number right after the first `key` in text.
std::optional<double> number_after(const std::string &text, const std::string &key)
{
    auto at = text.find(key);
    if (at == std::string::npos) return std::nullopt;
    const char *start = text.c_str() + at + key.size();
    char *end = nullptr;
    double v = std::strtod(start, &end);
    if (end == start) return std::nullopt;
    return v;
}

int count_lines_starting(const std::string &text, const std::string &word)
{
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(word, 0) == 0) ++n;
    return n;
}

// What one bench gives on one runner.
struct Result {
    bool ran = false;
    std::string why_not;  // when it did not
    int status = -1;
    std::optional<double> virtual_ms, counted, window, handler_entries, handler_instructions;
    int tones = 0;
    std::vector<double> tone_ms;  // the length of each tone
    double median_wall_s = 0;
};

Result measure(const std::vector<std::string> &command, int runs)
{
    Result res;
    std::vector<double> walls;
    for (int i = 0; i < runs; ++i) {
        Run r = run(command);
        if (!r.started) {
            res.why_not = "cannot start " + command[0];
            return res;
        }
        walls.push_back(r.wall_s);
        if (i == 0) {
            res.status = r.status;
            res.virtual_ms = number_after(r.err, "virtual-time ms=");
            res.window = number_after(r.err, "int1-window count=");
            res.counted = number_after(r.out, "Count=");
            res.handler_entries = number_after(r.err, "handler-instructions interrupts=");
            res.handler_instructions = number_after(r.err, "handler-instructions interrupts=" +
                                                               std::to_string(static_cast<long long>(
                                                                   res.handler_entries.value_or(-1))) +
                                                               " total=");
            res.tones = count_lines_starting(r.err, "tone ");
            std::istringstream lines(r.err);
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("tone ", 0) == 0)
                    if (auto length = number_after(line, "length_ms=")) res.tone_ms.push_back(*length);
        }
    }
    std::sort(walls.begin(), walls.end());
    res.median_wall_s = walls[walls.size() / 2];
    res.ran = true;
    return res;
}

// --- the EEPROM's traffic on the bench ----------------------------------------

// The host processor, counting the port accesses the program makes.
class CountingMachine : public bench::SimMachine {
public:
    using SimMachine::SimMachine;
    U32 port_read(U16 port, unsigned width) override { return ++accesses, SimMachine::port_read(port, width); }
    void port_write(U16 port, unsigned width, U32 value) override
    {
        ++accesses, SimMachine::port_write(port, width, value);
    }
    std::uint64_t accesses = 0;
};

struct EepromCost {
    std::uint64_t accesses;
    double virtual_us;
};

// One word read (_PLX_Read_Eeprom) and one verified write
// (_PLX_Write_Eeprom: write enable, write, read-back, write disable).
std::pair<EepromCost, EepromCost> eeprom_costs()
{
    bench::Bench b{bench::BenchConfig{}};
    CountingMachine m(b);
    U16 found = 0;
    PCI_INFO info{};
    _7E5C_Initial(&found, &info);
    auto cost = [&](auto op) {
        std::uint64_t a = m.accesses;
        bench::Nanos t = b.now();
        op();
        return EepromCost{m.accesses - a, static_cast<double>(b.now() - t) / 1000.0};
    };
    U16 word = 0;
    EepromCost read = cost([&] { _PLX_Read_Eeprom(0, 0x0A, &word); });
    EepromCost write = cost([&] { _PLX_Write_Eeprom(0, 0x0A, static_cast<U16>(word ^ 0x5A5A)); });
    return {read, write};
}

// --- the table -------------------------------------------------------------------

std::string fmt(const char *format, double v)
{
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

std::string opt(const std::optional<double> &v, const char *format, const std::string &missing)
{
    return v ? fmt(format, *v) : missing;
}

// --- guest instructions of the EEPROM operations, in the emulator -----------------

// The offset of a function in a DOS program's link map ("0x... name(args)").
std::optional<unsigned> map_offset(const fs::path &map, const std::string &name)
{
    std::ifstream in(map);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string address, symbol;
        if (!(words >> address >> symbol) || address.rfind("0x", 0) != 0) continue;
        if (symbol.rfind(name + "(", 0) == 0) return static_cast<unsigned>(std::stoul(address, nullptr, 16));
    }
    return std::nullopt;
}

// Instructions per call of `function` while EE7E5C.COM serves `request`.
std::string instructions_per_call(const fs::path &dosrun, const fs::path &dir, const std::string &function,
                                  const std::vector<std::string> &request)
{
    const fs::path com = dir / "EE7E5C.COM", map = dir / "EE7E5C.map";
    if (!fs::exists(dosrun) || !fs::exists(com)) return "n/a (no dosrun or EE7E5C.COM)";
    auto offset = map_offset(map, function);
    if (!offset) return "n/a (" + function + " not in EE7E5C.map)";
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04X", *offset);
    std::vector<std::string> cmd = {dosrun.string(), "--events", "--count-function", hex, com.string()};
    cmd.insert(cmd.end(), request.begin(), request.end());
    Run r = run(cmd);
    auto calls = number_after(r.err, std::string("function-instructions entry=") + hex + " calls=");
    auto total = number_after(r.err, std::string("function-instructions entry=") + hex + " calls=" +
                                         std::to_string(static_cast<long long>(calls.value_or(-1))) + " total=");
    if (!calls || !total || *calls < 1) return "n/a (not reported)";
    return fmt("%.0f", *total / *calls);
}

// The emulator's longest run in the tests: a PCI BIOS whose every search
// "finds" a device, so that the program searches all 65,536 indices of
// each pair of ids: a second of guest code, stores among it, that no
// fast-forward of a wait shortens.  Virtual time against the median wall
// time.
std::string garbage_search_speed(const fs::path &dosrun, const fs::path &program, bool have_emulator,
                                 const std::string &no_emulator, int runs)
{
    if (!have_emulator) return no_emulator;
    const Result r = measure({dosrun.string(), "--events", "--fault", "bios-garbage-search", program.string()}, runs);
    if (!r.ran) return r.why_not;
    if (!r.virtual_ms || r.median_wall_s <= 0) return "n/a (not reported)";
    return fmt("%.0f", *r.virtual_ms) + " ms in " + fmt("%.0f", r.median_wall_s * 1e3) + " ms of wall time, " +
           fmt("%.2f", *r.virtual_ms / (r.median_wall_s * 1e3)) + " x real time";
}

bool on_path(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && ::access((fs::path(d) / name).c_str(), X_OK) == 0) return true;
    return false;
}

// What failed in the runs that gave no figure, said under the table: a
// cell says only that its run failed.
std::vector<std::string> failures;

// Why a run on pcrun or linuxrun gave no figure: how it ended and the last
// thing it said on stderr (the runner's or the program's own reason).
std::string run_failed(const std::string &what, const std::string &runner, const Run &r, const std::string &missing)
{
    if (!r.started) return "n/a (cannot start " + runner + ")";
    std::string last;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
        if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
    failures.push_back(what + ": " + runner + " exit status " + std::to_string(r.status) + ", " + missing +
                       (last.empty() ? std::string() : "; its last line: " + last));
    return "n/a (" + runner + " failed: below)";
}

// One run on SeaBIOS in QEMU's PC (pcrun): the program's start to its exit
// against the waits it makes, and the accelerator that ran it (the card's
// interrupts reach the PC under either: KVM's irqfd, or pcrun's qtest
// client under TCG).
std::string waits_on_seabios(const fs::path &pcrun, const fs::path &program, const std::vector<std::string> &args,
                             const std::string &title)
{
    if (!fs::exists(pcrun)) return "n/a (no pcrun)";
    if (!on_path("qemu-system-x86_64")) return "n/a (no QEMU)";
    std::vector<std::string> cmd = {pcrun.string()};
    cmd.insert(cmd.end(), args.begin(), args.end());
    cmd.push_back(program.string());
    Run r = run(cmd);
    auto ms = number_after(r.err, "pcrun: program-time-ms ");
    if (!r.started || !ms) return run_failed("the program on SeaBIOS, " + title, "pcrun", r, "no program-time-ms");
    int tones = count_lines_starting(r.err, "pcrun: tone at");
    double waits = kWaitsGoodMs + kBeepMs * tones;
    bool kvm = r.err.find("pcrun: kvm yes") != std::string::npos;
    return fmt("%.0f", *ms) + " of " + fmt("%.0f", waits) + " (x" + fmt("%.2f", *ms / waits) + ")" +
           (kvm ? " KVM" : " TCG");
}

// --- the Linux program on linuxrun ---------------------------------------------------

// A station's VFIO port access (a pread on the device's region, the card on
// the PC's own bus): a few microseconds, where linuxrun's goes through
// QEMU's proxy to the card server.
constexpr double kStationAccessUs = 3;
constexpr long kAccessSamples = 2000;

struct LinuxRun {
    std::string why_not;  // empty: it ran
    double program_ms = 0, waits_ms = 0, waits = 0, accesses = 0, late_min_us = 0, late_max_us = 0, late_ms = 0,
           over_1ms = 0, early = 0;
};

// One run of the guest build's test7e5c with the machine's wait account.
LinuxRun linux_run(const fs::path &linuxrun, const fs::path &guest_bin, const std::vector<std::string> &args,
                   const std::string &title)
{
    LinuxRun l;
    if (!fs::exists(linuxrun)) return l.why_not = "n/a (no linuxrun)", l;
    if (!fs::exists(guest_bin / "test7e5c")) return l.why_not = "n/a (no guest build of test7e5c)", l;
    if (!on_path("qemu-system-x86_64")) return l.why_not = "n/a (no QEMU)", l;
    std::vector<std::string> cmd = {linuxrun.string(), "--env", "PCI7E5C_WAIT_STATS=1"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    cmd.push_back((guest_bin / "test7e5c").string());
    Run r = run(cmd);
    auto ms = number_after(r.err, "linuxrun: program-time-ms ");
    auto waits = number_after(r.err, " asked-ms ");
    if (!r.started || !ms || !waits)
        return l.why_not = run_failed("test7e5c on linuxrun, " + title, "linuxrun", r, !ms ? "no program-time-ms" : "no line of the waits"), l;
    l.program_ms = *ms;
    l.waits_ms = *waits;
    l.waits = number_after(r.err, "test7e5c: waits ").value_or(0);
    l.early = number_after(r.err, " early ").value_or(0);
    l.late_min_us = number_after(r.err, " late-min-us ").value_or(0);
    l.late_max_us = number_after(r.err, " late-max-us ").value_or(0);
    l.late_ms = number_after(r.err, " late-total-ms ").value_or(0);
    l.over_1ms = number_after(r.err, " over-1ms ").value_or(0);
    // The card the program tested: its blocks' accesses.
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("linuxrun: card ", 0) == 0 && line.find(" under-test ") != std::string::npos)
            l.accesses = number_after(line, " bridge-accesses ").value_or(0) + number_after(line, " asic-accesses ").value_or(0);
    return l;
}

// A figure measured on linuxrun, or why there is none.
struct LinuxFigure {
    std::optional<double> value;
    std::string why_not;
};

// The number after key on the probe's stdout, from one linuxrun run of
// probe with its arguments; what is missing or what failed otherwise.
LinuxFigure probe_figure(const fs::path &linuxrun, const fs::path &probe, const std::vector<std::string> &args,
                         const std::string &key, const std::string &what)
{
    if (!fs::exists(linuxrun)) return {std::nullopt, "n/a (no linuxrun)"};
    if (!fs::exists(probe)) return {std::nullopt, "n/a (no " + probe.filename().string() + " built)"};
    if (!on_path("qemu-system-x86_64")) return {std::nullopt, "n/a (no QEMU)"};
    std::vector<std::string> cmd = {linuxrun.string(), probe.string()};
    cmd.insert(cmd.end(), args.begin(), args.end());
    const Run r = run(cmd);
    if (auto v = number_after(r.out, key); v && r.status == 0) return {v, {}};
    return {std::nullopt, run_failed(what, "linuxrun", r, "no " + key.substr(0, key.size() - 1) + " printed")};
}

// One card access through the machine on linuxrun: the guest's clock over
// kAccessSamples reads of the card's inputs (station_probe access).
LinuxFigure linux_access_us(const fs::path &linuxrun, const fs::path &guest_bin)
{
    return probe_figure(linuxrun, guest_bin / "station_probe", {"access", std::to_string(kAccessSamples)},
                        "access-us ", "one card access (station_probe access)");
}

// One VFIO pread of the card's inputs alone, without the machine (linuxrun's
// own probe, vfio_probe cost).
LinuxFigure linux_pread_us(const fs::path &linuxrun, const fs::path &probe)
{
    return probe_figure(linuxrun, probe, {"cost", std::to_string(kAccessSamples)}, "pread-us ",
                        "one VFIO pread (vfio_probe cost)");
}

// A label of 40 columns and cells of 31, a longer one whole.
void row(const std::string &label, const std::vector<std::string> &cells)
{
    auto padded = [](std::string text, std::size_t width) {
        if (text.size() < width) text.append(width - text.size(), ' ');
        return text;
    };
    std::string line = padded(label, 40);
    for (const std::string &c : cells) line += " " + padded(c, 31);
    line.erase(line.find_last_not_of(' ') + 1);
    std::printf("%s\n", line.c_str());
}

int usage(const char *program, int status)
{
    std::fprintf(status == 0 ? stdout : stderr, "usage: %s [--runs N] [--bin DIR] [--com FILE]\n", program);
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    int runs = kDefaultRuns;
    fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    std::optional<fs::path> com;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 < argc) return std::string(argv[++i]);
            return std::nullopt;
        };
        if (a == "--help") return usage(argv[0], 0);
        std::optional<std::string> v = value();
        if (!v) return usage(argv[0], 2);
        if (a == "--runs") {
            runs = std::atoi(v->c_str());
            if (runs < 1) return usage(argv[0], 2);
        } else if (a == "--bin") {
            bin = *v;
        } else if (a == "--com") {
            com = fs::path(*v);
        } else {
            return usage(argv[0], 2);
        }
    }
    const fs::path host_runner = bin / "test7e5c-sim", dosrun = bin / "dosrun";
    const fs::path program = com ? *com : bin.parent_path() / "dos" / "TEST7E5C.COM";
    if (!fs::exists(host_runner)) {
        std::fprintf(stderr, "bench7e5c: no host runner at %s (build the test7e5c-sim target)\n",
                     host_runner.c_str());
        return 1;
    }
    const bool have_emulator = fs::exists(dosrun) && fs::exists(program);
    const std::string no_emulator = !fs::exists(dosrun) ? "n/a (no dosrun)" : "n/a (no TEST7E5C.COM)";

    const std::vector<BenchCase> cases = {{"good card", {}}, {"--fault no-index", {"--fault", "no-index"}}};
    std::vector<Result> host, emu;
    for (const BenchCase &c : cases) {
        std::vector<std::string> cmd = {host_runner.string(), "--events"};
        cmd.insert(cmd.end(), c.args.begin(), c.args.end());
        host.push_back(measure(cmd, runs));
        if (have_emulator) {
            std::vector<std::string> e = {dosrun.string(), "--events"};
            e.insert(e.end(), c.args.begin(), c.args.end());
            e.push_back(program.string());
            emu.push_back(measure(e, runs));
        } else {
            Result none;
            none.why_not = no_emulator;
            emu.push_back(none);
        }
    }
    auto [ee_read, ee_write] = eeprom_costs();

    std::printf("PCI-7E5C production test benchmark (%d runs of each, median wall time)\n", runs);
#if defined(__SANITIZE_ADDRESS__)
    std::printf("note: built with AddressSanitizer; wall times are those of the instrumented build\n");
#endif
    std::printf("\n");
    std::vector<std::string> head;
    for (const BenchCase &c : cases) head.push_back(c.title);
    row("", head);
    auto per_case = [&](const std::string &label, auto cell) {
        std::vector<std::string> cells;
        for (std::size_t i = 0; i < cases.size(); ++i) cells.push_back(cell(i));
        row(label, cells);
    };
    auto missing = [](const Result &r) { return r.ran ? std::string("n/a (not reported)") : r.why_not; };

    per_case("exit status, host / emulator", [&](std::size_t i) {
        return std::to_string(host[i].status) + " / " + (emu[i].ran ? std::to_string(emu[i].status) : "n/a");
    });
    per_case("sum of the program's waits (ms)",
             [&](std::size_t i) { return fmt("%.0f", kWaitsGoodMs + kBeepMs * host[i].tones); });
    per_case("virtual time, host runner (ms)",
             [&](std::size_t i) { return opt(host[i].virtual_ms, "%.3f", missing(host[i])); });
    per_case("  ratio to the waits", [&](std::size_t i) {
        double waits = kWaitsGoodMs + kBeepMs * host[i].tones;
        return host[i].virtual_ms ? fmt("%.5f", *host[i].virtual_ms / waits) : missing(host[i]);
    });
    per_case("virtual time, emulator (ms)",
             [&](std::size_t i) { return opt(emu[i].virtual_ms, "%.3f", missing(emu[i])); });
    per_case("  ratio to the waits", [&](std::size_t i) {
        double waits = kWaitsGoodMs + kBeepMs * emu[i].tones;
        return emu[i].virtual_ms ? fmt("%.5f", *emu[i].virtual_ms / waits) : missing(emu[i]);
    });
    auto lost = [&](const Result &r) {
        if (!r.counted || !r.window) return missing(r);
        return fmt("%.0f", *r.counted) + " of " + fmt("%.0f", *r.window) + ", lost " +
               fmt("%.0f", *r.window - *r.counted);
    };
    auto tones = [&](const Result &r) {
        if (!r.ran) return r.why_not;
        if (r.tone_ms.empty()) return std::string("none");
        std::string cells;
        for (double t : r.tone_ms) cells += (cells.empty() ? "" : ", ") + fmt("%.3f", t);
        return cells;
    };
    per_case("tone length, host runner (ms)", [&](std::size_t i) { return tones(host[i]); });
    per_case("tone length, emulator (ms)", [&](std::size_t i) { return tones(emu[i]); });
    per_case("interrupts counted of INT1 raised, host", [&](std::size_t i) { return lost(host[i]); });
    per_case("  the same in the emulator", [&](std::size_t i) { return lost(emu[i]); });
    per_case("guest instructions per interrupt", [&](std::size_t i) {
        const Result &r = emu[i];
        if (!r.handler_entries || !r.handler_instructions || *r.handler_entries < 1) return missing(r);
        return fmt("%.1f", *r.handler_instructions / *r.handler_entries) + " (entry to iret)";
    });
    const fs::path dos_dir = program.parent_path();
    const std::string per_read = instructions_per_call(dosrun, dos_dir, "_PLX_Read_Eeprom", {"read", "5"});
    const std::string per_write =
        instructions_per_call(dosrun, dos_dir, "write_eeprom_verified", {"write", "7", "0x1234"});
    per_case("guest instructions per EEPROM word read", [&](std::size_t) { return per_read; });
    per_case("guest instructions per EEPROM write", [&](std::size_t) { return per_write + " (verified)"; });
    per_case("EEPROM word read on the bench", [&](std::size_t) {
        return std::to_string(ee_read.accesses) + " port accesses, " + fmt("%.1f us", ee_read.virtual_us);
    });
    per_case("EEPROM verified write on the bench", [&](std::size_t) {
        return std::to_string(ee_write.accesses) + " port accesses, " + fmt("%.1f us", ee_write.virtual_us);
    });
    per_case("wall time, host runner (ms)", [&](std::size_t i) { return fmt("%.1f", host[i].median_wall_s * 1e3); });
    per_case("wall time, emulator (ms)", [&](std::size_t i) {
        return emu[i].ran ? fmt("%.1f", emu[i].median_wall_s * 1e3) : emu[i].why_not;
    });
    auto speed = [&](const Result &r) {
        if (!r.virtual_ms || r.median_wall_s <= 0) return missing(r);
        return fmt("%.1f", *r.virtual_ms / (r.median_wall_s * 1e3)) + " x real time";
    };
    per_case("  virtual over wall time, host runner", [&](std::size_t i) { return speed(host[i]); });
    per_case("  virtual over wall time, emulator", [&](std::size_t i) { return speed(emu[i]); });
    row("emulator on bios-garbage-search", {garbage_search_speed(dosrun, program, have_emulator, no_emulator, runs)});
    const fs::path pcrun = bin / "pcrun";
    std::vector<std::string> on_seabios;
    for (const BenchCase &c : cases) on_seabios.push_back(waits_on_seabios(pcrun, program, c.args, c.title));
    per_case("program time on SeaBIOS, one run (ms)", [&](std::size_t i) { return on_seabios[i]; });

    const fs::path linuxrun = bin / "linuxrun", guest_bin = bin.parent_path() / "guest" / "bin";
    std::vector<LinuxRun> on_linux;
    for (const BenchCase &c : cases) on_linux.push_back(linux_run(linuxrun, guest_bin, c.args, c.title));
    const LinuxFigure access = linux_access_us(linuxrun, guest_bin);
    const LinuxFigure pread = linux_pread_us(linuxrun, bin.parent_path() / "linuxrun" / "tests" / "vfio_probe");
    const std::optional<double> &access_us = access.value;
    per_case("one card access on linuxrun (us)", [&](std::size_t) {
        if (!access_us) return access.why_not;
        return fmt("%.1f", *access_us) + " (a VFIO pread alone " + (pread.value ? fmt("%.1f", *pread.value) : pread.why_not) +
               ")";
    });
    auto linux_cell = [&](std::size_t i, auto cell) { return on_linux[i].why_not.empty() ? cell(on_linux[i]) : on_linux[i].why_not; };
    per_case("program time on linuxrun, one run (ms)", [&](std::size_t i) {
        return linux_cell(i, [](const LinuxRun &l) {
            return fmt("%.0f", l.program_ms) + " of " + fmt("%.0f", l.waits_ms) + " (x" +
                   fmt("%.2f", l.program_ms / l.waits_ms) + ") TCG";
        });
    });
    per_case("  its waits (ms)", [&](std::size_t i) { return linux_cell(i, [](const LinuxRun &l) { return fmt("%.0f", l.waits_ms); }); });
    per_case("  card accesses x one access (ms)", [&](std::size_t i) {
        return linux_cell(i, [&](const LinuxRun &l) {
            if (!access_us) return std::string("n/a (no access measured)");
            return fmt("%.0f", l.accesses) + " x " + fmt("%.1f us", *access_us) + " = " +
                   fmt("%.0f", l.accesses * *access_us / 1000);
        });
    });
    auto rest_ms = [&](const LinuxRun &l) {
        return l.program_ms - l.waits_ms - l.late_ms - l.accesses * access_us.value_or(0) / 1000;
    };
    per_case("  the waits' lateness, in all (ms)",
             [&](std::size_t i) { return linux_cell(i, [](const LinuxRun &l) { return fmt("%.0f", l.late_ms); }); });
    per_case("  the rest: start, output (ms)", [&](std::size_t i) {
        return linux_cell(i, [&](const LinuxRun &l) { return access_us ? fmt("%.0f", rest_ms(l)) : std::string("n/a"); });
    });
    per_case("  with a station's 3 us access (ms)", [&](std::size_t i) {
        return linux_cell(i, [&](const LinuxRun &l) {
            if (!access_us) return std::string("n/a");
            return fmt("%.0f", l.waits_ms + l.late_ms + rest_ms(l) + l.accesses * kStationAccessUs / 1000) +
                   " (the rest as here)";
        });
    });
    per_case("waits late by, linuxrun (us)", [&](std::size_t i) {
        return linux_cell(i, [](const LinuxRun &l) {
            return fmt("%.0f", l.late_min_us) + " to " + fmt("%.0f", l.late_max_us) + ", " + fmt("%.0f", l.over_1ms) +
                   " of " + fmt("%.0f", l.waits) + " over 1 ms" +
                   (l.early > 0 ? ", " + fmt("%.0f", l.early) + " EARLY" : std::string());
        });
    });
    per_case("  lateness per wait, linuxrun (us)", [&](std::size_t i) {
        return linux_cell(i, [](const LinuxRun &l) {
            return l.waits > 0 ? fmt("%.1f", l.late_ms * 1000 / l.waits) : std::string("n/a (no waits counted)");
        });
    });
    row("  goal", {"no wait more than 1 ms late on an idle host, none early"});
    constexpr std::uintmax_t kSizeBudget = 10 * 1024;
    std::string size = fs::exists(program) ? std::to_string(fs::file_size(program)) + " bytes (budget " +
                                                 std::to_string(kSizeBudget) + ")"
                                           : "n/a (not built)";
    row("size of TEST7E5C.COM", {size});
    if (!failures.empty()) {
        std::printf("\nruns that gave no figure:\n");
        for (const std::string &f : failures) std::printf("  %s\n", f.c_str());
    }
    return 0;
}
