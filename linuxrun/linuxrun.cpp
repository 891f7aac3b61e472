// linuxrun: runs a Linux program in a real Linux kernel (Debian's, in QEMU's
// q35 PC with an Intel IOMMU), with the bench's PCI-7E5C cards on its PCI
// bus through card servers (pc/card_server.h), bound to vfio-pci.  Host
// only.
//
//   linuxrun [options] PROGRAM [ARGUMENTS...]
//
// It packs an initramfs (linuxrun/initramfs.h): the guest's files that the
// build made (linuxrun/guest.sh: busybox, the kernel modules, the /init of
// linuxrun/init.sh), the program with the shared libraries ldd names, and
// the run's settings; boots QEMU from it without a display; passes the
// program's output through (stdout and stderr, each on a virtio console
// port of its own), sends the key to its terminal, and after the run
// reports on stderr, in lines that begin with "linuxrun: ", what the guest
// and the cards saw (see usage() and linuxrun/README.md).  The exit status
// is the program's; 3 when the time limit ended the run, 4 for a fault of
// the runner, the guest or QEMU, 2 for a bad option.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "linuxrun/initramfs.h"
#include "linuxrun/linux_report.h"
#include "pc/card_server.h"
#include "pc/pc_report.h"
#include "pc/qemu_host.h"
#include "runners/session.h"

#ifndef LINUXRUN_GUEST
#define LINUXRUN_GUEST "guest"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The cards' bus: QEMU's PCIe-to-PCI bridge on a root port (see
// qemu_arguments), the cards at devices 8, 9, ... behind it.
constexpr char kCardHelp[] =
    "  --card KEY=VAL,...   a card, as on the bench runners (bar1, bar2 and irq are\n"
    "                       the BIOS's and the kernel's to choose here): behind a\n"
    "                       PCIe-to-PCI bridge at devices 8, 9, ... or dev=N; the\n"
    "                       fixture and the faults as on pcrun; --card none: no\n"
    "                       card (without --card: one good card)\n";
constexpr std::uint8_t kEduDevice = 0x1F;  // edu behind the same bridge, after every card slot
constexpr std::size_t kMaxCards = 24;      // devices 8 to 31, less edu's
// Under KVM a good boot reaches the init's end well within this (SeaBIOS's
// POST takes 4 to 5 s here with KVM, the kernel about 2 s more); a KVM that
// cannot run the kernel never gets there.
constexpr double kTrialSeconds = 20;
constexpr char kKey[] = "\r";  // Enter, as a terminal sends it
// The characters the guest terminal's line discipline takes as its own
// (stty's defaults: intr, quit, susp; eof, erase, kill, werase, rprnt,
// lnext, discard; start, stop), and the line's end: a --type line with one
// would not reach the program as typed.
struct TerminalCharacter {
    unsigned char code;
    const char *what;
};
constexpr TerminalCharacter kTerminalCharacters[] = {
    {0x03, "Ctrl-C, the terminal's interrupt (a signal)"}, {0x1C, "Ctrl-\\, the terminal's quit (a signal)"},
    {0x1A, "Ctrl-Z, the terminal's suspend (a signal)"},   {0x04, "Ctrl-D, the terminal's end of file"},
    {0x7F, "the terminal's erase"},                       {0x15, "Ctrl-U, the terminal's kill"},
    {0x17, "Ctrl-W, the terminal's word erase"},          {0x12, "Ctrl-R, the terminal's reprint"},
    {0x16, "Ctrl-V, the terminal's literal next"},        {0x0F, "Ctrl-O, the terminal's discard"},
    {0x11, "Ctrl-Q, the terminal's start"},               {0x13, "Ctrl-S, the terminal's stop"},
    {0x0A, "a line's end (linuxrun ends the line)"},      {0x0D, "a line's end (linuxrun ends the line)"},
};

// Empty when text can be typed on the guest's terminal as it is, else why not.
std::string typed_line_refusal(const std::string &text)
{
    for (std::size_t n = 0; n < text.size(); ++n)
        for (const auto &t : kTerminalCharacters)
            if (static_cast<unsigned char>(text[n]) == t.code) {
                char at[48];
                std::snprintf(at, sizeof at, "character %zu is %02Xh, ", n + 1, unsigned{t.code});
                return "--type: " + std::string(at) + t.what;
            }
    return {};
}
constexpr int kMemoryMb = 256;
constexpr int kKernelLines = 20;  // of the kernel's console when the program did not end
// The port the init reads (through /dev/port) right before the program's
// start and right after its end when ports are watched: it marks the
// program's run in QEMU's trace.  A port nothing on q35 decodes and no
// driver of the guest touches.
constexpr std::uint16_t kMarkPort = 0x2F0;
// The signals the init may send (busybox's kill takes these names).
constexpr const char *kSignals[] = {"INT", "TERM", "HUP", "QUIT", "KILL", "USR1", "USR2"};
// The guest init's own settings (init.sh reads them from the run's
// settings file): linuxrun's options set them, and an --env of one of these
// names would not reach them.
constexpr const char *kInitSettings[] = {"bind",   "edu",          "unsafe_interrupts", "program",  "stub",
                                         "signal", "signal_at_ms", "signal_after_text", "mark_port"};
// The --file files go into the initramfs, which the guest's 256 MB hold
// twice over while the kernel unpacks it (the packed archive and the files):
// all of them together at most this much.
constexpr std::uintmax_t kMaxFileBytes = 64u << 20;
constexpr char kAccelHelp[] =
    "  --accel A            kvm, tcg or auto (the default: a trial boot under KVM\n"
    "                       decides, once for the build).  The cards' interrupts\n"
    "                       reach the guest either way\n";
// Where the cards' bus sits (see qemu_arguments): the root port's slot on
// bus 0 and the PCIe-to-PCI bridge's device behind it.  Their swizzles give
// each card's input at the I/O APIC (pc::q35_bridged_card_gsi).
constexpr unsigned kCardsRootPortSlot = 0x10;
constexpr unsigned kCardsBridgeDevice = 0;

struct RunOptions {
    pc::ProgramCommand command;  // the program, its arguments and the bench's options
    std::optional<std::string> key_after_text;
    double time_limit_s = 60;
    // auto: a short trial boot under KVM decides, once for the build (its
    // answer is kept in the guest's directory).  On this project's host
    // the kernel stops in KVM's instruction emulator, so auto gives TCG.
    pc::Accel accel = pc::Accel::Auto;
    std::string accel_cache;  // empty: GUEST/accel-trial
    std::string qemu = "qemu-system-x86_64";
    std::string guest = LINUXRUN_GUEST;
    std::string keep;
    std::string bind = "cards";
    bool edu = false;
    std::vector<std::string> files;  // --file: into the program's working directory
    std::vector<std::string> append;  // --append: words for the kernel's command line
    std::vector<std::size_t> stub;    // --stub: cards bound to pci-stub, by their --card order
    std::string signal = "INT";       // --signal
    std::optional<unsigned> signal_at_ms;         // --signal-at-ms
    std::optional<std::string> signal_after_text; // --signal-after-text
    std::vector<std::uint16_t> watch_ports;       // --watch-port
    std::vector<std::string> env;                 // --env NAME=VALUE
    bool signalled() const { return signal_at_ms || signal_after_text; }
};

bench::Runner linuxrun_runner(RunOptions &o, bool &no_cards)
{
    using bench::OptionValue;
    using bench::Taken;
    auto set = [](std::string &field) {
        return [&field](const std::string &value) {
            field = value;
            return Taken{};
        };
    };
    std::vector<bench::RunnerOption> options =
        pc::qemu_runner_options(no_cards, o.key_after_text, o.time_limit_s, o.accel, o.qemu, kCardHelp, kAccelHelp);
    std::vector<bench::RunnerOption> own = {
                // Passed on to the bench's parser once checked: the lines.
                {"--type", OptionValue::Required, "a line of text",
                 "  --type TEXT          TEXT and a newline are written to the program's terminal\n"
                 "                       once it has started (repeatable: one line each, in\n"
                 "                       order), as a barcode scanner types there; not a\n"
                 "                       character the terminal takes as its own (Ctrl-C, Ctrl-D,\n"
                 "                       ...; GS, 1Dh, passes); the key comes after the lines\n",
                 [](const std::string &value) {
                     if (std::string why = typed_line_refusal(value); !why.empty()) return Taken{why};
                     return Taken{{}, true};
                 }},
                {"--accel-cache", OptionValue::Required, "a file",
                 "  --accel-cache FILE   where auto keeps its trial's answer (GUEST/accel-trial)\n",
                 set(o.accel_cache)},
                {"--guest", OptionValue::Required, "a directory",
                 "  --guest DIR          the guest the build made (" LINUXRUN_GUEST ")\n", set(o.guest)},
                {"--bind", OptionValue::Required, "cards, plx or none",
                 "  --bind WHAT          what the guest binds to vfio-pci: cards (the default:\n"
                 "                       10B5:9050 with subsystem 9999:7E5C, and 3F6D:7E5C),\n"
                 "                       plx (those and every other PLX 9050, for the EEPROM\n"
                 "                       utility) or none\n",
                 [&o](const std::string &value) {
                     if (value != "cards" && value != "plx" && value != "none")
                         return Taken{"--bind: cards, plx or none, not '" + value + "'"};
                     o.bind = value;
                     return Taken{};
                 }},
                {"--edu", OptionValue::None, "",
                 "  --edu                QEMU's edu device behind the cards' bridge too, bound to\n"
                 "                       vfio-pci (loaded with nointxmask=1): an interrupt that\n"
                 "                       reaches the guest under TCG\n",
                 [&o](const std::string &) {
                     o.edu = true;
                     return Taken{};
                 }},
                {"--file", OptionValue::Required, "a file",
                 "  --file PATH          a file for the program, in its working directory (a\n"
                 "                       regular file; all of them at most 64 MiB)\n",
                 [&o, total = std::uintmax_t{0}](const std::string &value) mutable {
                     struct stat st{};
                     if (::stat(value.c_str(), &st) != 0)
                         return Taken{"--file " + value + ": " + std::strerror(errno)};
                     if (!S_ISREG(st.st_mode))
                         return Taken{"--file " + value + ": not a regular file (the guest takes a file whole)"};
                     total += static_cast<std::uintmax_t>(st.st_size);
                     if (total > kMaxFileBytes)
                         return Taken{"--file " + value + ": the files come to " + std::to_string(total) +
                                      " bytes, more than the 64 MiB the guest's memory takes"};
                     o.files.push_back(value);
                     return Taken{};
                 }},
                {"--append", OptionValue::Required, "a text",
                 "  --append WORDS       more of the kernel's command line (loglevel=7, say)\n",
                 [&o](const std::string &value) {
                     o.append.push_back(value);
                     return Taken{};
                 }},
                {"--stub", OptionValue::Required, "a card's number",
                 "  --stub N             card N (0 for the first --card) to pci-stub instead of\n"
                 "                       vfio-pci: a card another driver holds\n",
                 [&o](const std::string &value) {
                     char *end = nullptr;
                     unsigned long n = std::strtoul(value.c_str(), &end, 10);
                     if (value.empty() || *end || n >= kMaxCards) return Taken{"--stub: a card's number, not '" + value + "'"};
                     o.stub.push_back(n);
                     return Taken{};
                 }},
                {"--signal", OptionValue::Required, "a signal",
                 "  --signal SIG         the signal --signal-at-ms and --signal-after-text send:\n"
                 "                       INT (the default), TERM, HUP, QUIT, KILL, USR1, USR2\n",
                 [&o](const std::string &value) {
                     std::string name = value.rfind("SIG", 0) == 0 ? value.substr(3) : value;
                     for (const char *known : kSignals)
                         if (name == known) {
                             o.signal = name;
                             return Taken{};
                         }
                     return Taken{"--signal: INT, TERM, HUP, QUIT, KILL, USR1 or USR2, not '" + value + "'"};
                 }},
                {"--signal-at-ms", OptionValue::Required, "milliseconds",
                 "  --signal-at-ms N     the guest's init sends the signal to the program N ms\n"
                 "                       (the guest's clock) after its start\n",
                 [&o](const std::string &value) {
                     char *end = nullptr;
                     unsigned long n = std::strtoul(value.c_str(), &end, 10);
                     if (value.empty() || *end || n > 3600000) return Taken{"--signal-at-ms: milliseconds, not '" + value + "'"};
                     o.signal_at_ms = static_cast<unsigned>(n);
                     return Taken{};
                 }},
                {"--signal-after-text", OptionValue::Required, "a text",
                 "  --signal-after-text T  the guest's init sends the signal once the program\n"
                 "                       has printed T\n",
                 [&o](const std::string &value) {
                     if (value.empty()) return Taken{"--signal-after-text needs a text"};
                     o.signal_after_text = value;
                     return Taken{};
                 }},
                {"--watch-port", OptionValue::Required, "a port",
                 "  --watch-port P       count the guest's accesses to I/O port P (hex) while\n"
                 "                       the program runs, from QEMU's trace\n",
                 [&o](const std::string &value) {
                     char *end = nullptr;
                     unsigned long p = std::strtoul(value.c_str(), &end, 16);
                     if (value.empty() || *end || p > 0xFFFF || p == kMarkPort)
                         return Taken{"--watch-port: a port in hex (not the init's mark 2F0), not '" + value + "'"};
                     o.watch_ports.push_back(static_cast<std::uint16_t>(p));
                     return Taken{};
                 }},
                {"--env", OptionValue::Required, "NAME=VALUE",
                 "  --env NAME=VALUE     an environment variable for the program (not one of\n"
                 "                       the init's settings: bind, edu, program, ...)\n",
                 [&o](const std::string &value) {
                     auto eq = value.find('=');
                     bool name = eq != std::string::npos && eq > 0 &&
                                 !std::isdigit(static_cast<unsigned char>(value[0]));
                     for (std::size_t i = 0; name && i < eq; ++i)
                         name = std::isalnum(static_cast<unsigned char>(value[i])) || value[i] == '_';
                     if (!name) return Taken{"--env: NAME=VALUE, not '" + value + "'"};
                     for (const char *setting : kInitSettings)
                         if (value.compare(0, eq, setting) == 0 && std::strlen(setting) == eq)
                             return Taken{"--env: " + value.substr(0, eq) +
                                          " is a setting of the guest's init, which linuxrun's own options set"};
                     o.env.push_back(value);
                     return Taken{};
                 }},
                {"--keep", OptionValue::Required, "a directory",
                 "  --keep DIR           keep the initramfs, the kernel's log, QEMU's log, its\n"
                 "                       trace (--watch-port) and the speaker's sound there\n",
                 set(o.keep)},
    };
    options.insert(options.end(), own.begin(), own.end());
    bench::Runner runner;
    runner.name = "linuxrun";
    runner.synopsis = "[options] PROGRAM [ARGUMENTS...]";
    runner.summary = "Runs a Linux program in Debian's kernel in QEMU's q35 PC with an Intel IOMMU,\n"
                     "with the bench's PCI-7E5C cards behind a PCI bridge, bound to vfio-pci.\n";
    runner.operands = bench::Runner::Operands::Program;
    runner.options = std::move(options);
    runner.all_machine_options = false;
    runner.refusal = " is a bench option that linuxrun cannot follow (keys: --key-early, --key-at-ms, "
                     "--key-after-text, --type; the report is always given)";
    runner.closing = "The program's stdout and stderr go to linuxrun's; after the run the report\n"
                     "goes to stderr.  Exit status: the program's; 3 at the time limit; 4 for a\n"
                     "fault of the runner, the guest or QEMU; 2 for a bad option.\n";
    return runner;
}

void parse(bench::Session &session, RunOptions &o, const bool &no_cards, int argc, char **argv)
{
    // The cards sit behind their own bridge, devices 0 to 30 of its bus.
    session.pc_bridges = false;
    o.command = pc::parse_program_command(session, argc, argv, no_cards, o.key_after_text, kMaxCards,
                                          bench::Machine::Linux);
    for (const auto &c : o.command.bench.config.cards)
        if (c.slot.device && *c.slot.device >= kEduDevice) session.fail("a card's dev= is at most 30 here (31 is edu's)");
    for (std::size_t n : o.stub)
        if (n >= o.command.bench.config.cards.size()) session.fail("--stub " + std::to_string(n) + ": there is no such card");
    if (o.signal_at_ms && o.signal_after_text) session.fail("--signal-at-ms or --signal-after-text, not both");
}

// What the record names besides the report: the program (test7e5c or
// ee7e5c), the utility's request, and the card as the bench's model of it
// stands at power-up, at its device on the cards' bus (known once the
// guest has named the bridge's secondary bus).
void record_what_runs(bench::Session &session, const RunOptions &o)
{
    const std::string name = std::filesystem::path(o.command.program).filename().string();
    const bool utility = name == "ee7e5c";
    if (utility) session.record_program("EE7E5C", o.command.arguments);
    else if (name == "test7e5c") session.record_program("TEST7E5C");
    try {
        bench::Bench cards(o.command.bench.config);
        session.record_board(cards, utility ? o.command.arguments : std::vector<std::string>{});
    } catch (const std::exception &) {
        // No board to name: the run says what is wrong with the cards.
    }
}

void record_cards_bus(bench::Session &session, const std::vector<std::string> &guest_lines)
{
    std::string &location = session.record.context.board.location;
    const std::optional<unsigned> bus = linuxrun::cards_bus(guest_lines);
    if (!bus || location.size() < 2) return;
    char text[8];
    std::snprintf(text, sizeof text, "%02x", *bus);
    location.replace(0, 2, text);
}

std::string text_of(const std::optional<std::vector<unsigned char>> &bytes)
{
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// A word for the guest's shell, in single quotes.
std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The shared libraries a dynamically linked program needs, as the host's
// ldd finds them (host and guest are both Debian's amd64): their paths,
// the dynamic loader's included.  Nothing for a static program or a
// script.
bool shared_libraries(const std::string &program, std::vector<std::string> &libs, std::string &error)
{
    std::string command = "ldd " + shell_quote(program) + " 2>/dev/null";
    FILE *p = ::popen(command.c_str(), "r");
    if (!p) {
        error = "cannot run ldd";
        return false;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, p)) {
        std::string l(line);
        if (l.find("not found") != std::string::npos) {
            error = program + " needs a library that ldd does not find:" + l.substr(0, l.find('\n'));
            ::pclose(p);
            return false;
        }
        // "\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x...)" or
        // "\t/lib64/ld-linux-x86-64.so.2 (0x...)"
        auto arrow = l.find("=> /");
        std::size_t from = arrow != std::string::npos ? arrow + 3 : l.find_first_not_of(" \t");
        if (from == std::string::npos || l[from] != '/') continue;
        libs.push_back(l.substr(from, l.find(" (", from) - from));
    }
    ::pclose(p);
    return true;
}

// A regular file of at most max bytes, read whole; nothing when it is not
// one, cannot be read or is longer (it may have grown since it was named).
std::optional<std::vector<unsigned char>> read_regular_file(const std::string &path, std::uintmax_t max)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    std::optional<std::vector<unsigned char>> data;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        data.emplace();
        unsigned char buf[65536];
        for (;;) {
            const ssize_t got = ::read(fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 || data->size() + static_cast<std::size_t>(got) > max) {
                data.reset();
                break;
            }
            if (got == 0) break;
            data->insert(data->end(), buf, buf + got);
        }
    }
    ::close(fd);
    return data;
}

// The guest as the build made it (linuxrun/guest.sh).
struct Guest {
    std::string dir, kernel, version;
};

std::optional<Guest> find_guest(const std::string &dir, std::string &error)
{
    auto missing = pc::read_file(dir + "/missing");
    if (missing) {
        std::string why = text_of(missing);
        while (!why.empty() && why.back() == '\n') why.pop_back();
        error = "the guest in " + dir + " is not built: " + why;
        return std::nullopt;
    }
    // The uncompressed kernel when the build could make it (see guest.sh).
    Guest g{dir, dir + (::access((dir + "/vmlinux").c_str(), R_OK) == 0 ? "/vmlinux" : "/vmlinuz"),
            text_of(pc::read_file(dir + "/kernel-version"))};
    while (!g.version.empty() && g.version.back() == '\n') g.version.pop_back();
    if (::access(g.kernel.c_str(), R_OK) != 0 || g.version.empty() || ::access((dir + "/root/init").c_str(), R_OK) != 0) {
        error = "no guest kernel in " + dir + " (" + g.kernel +
                "): the build makes it with linuxrun/guest.sh from Debian's linux-image-amd64";
        return std::nullopt;
    }
    return g;
}

// The initramfs of a run: the guest's tree, the program and its
// libraries, the files, the settings.
std::optional<std::string> make_initramfs(const RunOptions &o, const Guest &guest, bool kvm, std::string &error)
{
    linuxrun::Initramfs cpio;
    if (!cpio.add_tree(guest.dir + "/root", "", error)) return std::nullopt;
    auto program = pc::read_file(o.command.program);
    if (!program) {
        error = "cannot read " + o.command.program;
        return std::nullopt;
    }
    const std::string name = std::filesystem::path(o.command.program).filename().string();
    cpio.add_file("linuxrun/bin/" + name, text_of(program), 0755);
    std::vector<std::string> libs;
    if (!shared_libraries(o.command.program, libs, error)) return std::nullopt;
    for (const auto &lib : libs) {
        auto data = pc::read_file(lib);
        if (!data) {
            error = "cannot read " + lib + " (" + o.command.program + " needs it)";
            return std::nullopt;
        }
        cpio.add_file(lib.substr(1), text_of(data), 0755);
    }
    cpio.add_directory("work");
    std::uintmax_t file_bytes = 0;
    for (const auto &f : o.files) {
        auto data = read_regular_file(f, kMaxFileBytes - file_bytes);
        if (!data) {
            error = "cannot read " + f + " (--file: a regular file, all of them at most 64 MiB)";
            return std::nullopt;
        }
        file_bytes += data->size();
        cpio.add_file("work/" + std::filesystem::path(f).filename().string(), text_of(data), 0644);
    }
    std::string config = "bind=" + o.bind + "\nedu=" + (o.edu ? "1" : "0") +
                         "\nunsafe_interrupts=" + (kvm ? "1" : "0") +
                         "\nprogram=" + shell_quote("/linuxrun/bin/" + name);
    // The stub cards by their device on the cards' bus, which the init
    // finds behind the bridge.
    const auto devices = pc::plan_cards(o.command.bench.config.cards).devices;
    std::string stub;
    for (std::size_t n : o.stub) stub += (stub.empty() ? "" : " ") + std::to_string(devices.at(n));
    config += "\nstub=" + shell_quote(stub);
    if (o.signalled())
        config += "\nsignal=" + o.signal + "\nsignal_at_ms=" + std::to_string(o.signal_at_ms.value_or(0)) +
                  "\nsignal_after_text=" + (o.signal_after_text ? "1" : "0");
    if (!o.watch_ports.empty()) config += "\nmark_port=" + std::to_string(kMarkPort);
    config += "\nset --";
    for (const auto &a : o.command.arguments) config += " " + shell_quote(a);
    cpio.add_file("linuxrun/config", config + "\n", 0644);
    // The program's environment, read by the program's own process just
    // before it becomes the program: the init's variables stay its own.
    std::string env;
    for (const auto &e : o.env) env += "export " + e.substr(0, e.find('=')) + "=" + shell_quote(e.substr(e.find('=') + 1)) + "\n";
    cpio.add_file("linuxrun/env", env, 0644);
    return cpio.finish();
}

// A socket pair: linuxrun's end and QEMU's (inherited, not close-on-exec).
struct Channel {
    int ours = -1, qemu = -1;
    bool open()
    {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
        ours = sv[0];
        qemu = sv[1];
        ::fcntl(qemu, F_SETFD, 0);
        ::fcntl(ours, F_SETFL, O_NONBLOCK);
        return true;
    }
    void release_qemu()
    {
        if (qemu >= 0) ::close(qemu);
        qemu = -1;
    }
    ~Channel()
    {
        release_qemu();
        if (ours >= 0) ::close(ours);
    }
    // What is there to read now; false at the end of the stream.
    bool drain(std::string &into)
    {
        char buf[4096];
        for (;;) {
            ssize_t got = ::read(ours, buf, sizeof buf);
            if (got > 0) {
                into.append(buf, static_cast<std::size_t>(got));
                continue;
            }
            return got < 0 && (errno == EAGAIN || errno == EINTR);
        }
    }
};

// Under TCG with cards: the qtest socket through which the runner drives
// the cards' lines, and the QMP monitor that finds the I/O APIC while
// QEMU waits at -S.
struct QtestRun {
    pc::QtestLines lines;
    pc::Qmp qmp;
    std::string ioapic;  // its QOM path, once found
};

// One boot of the guest.
struct Boot {
    bool kvm = false;
    std::string initramfs;
    std::string dir;  // the run's files
    const Guest *guest = nullptr;
    const RunOptions *options = nullptr;
    const pc::CardServers *cards = nullptr;
    QtestRun *qtest = nullptr;  // under TCG with cards
    bool edu = false;
    double time_limit_s = 60;
    bool pass_output = true;  // the program's output to linuxrun's stdout and stderr
};

struct BootResult {
    bool started = false;  // QEMU ran
    std::string error;
    linuxrun::GuestLines guest;
    std::optional<double> boot_ms;
    bool timed_out = false;
    int ended_by_signal = 0;  // a signal to linuxrun ended it (QEMU ended too)
    std::string program_text;  // the program's stdout, as it came
    int qemu_status = 0;       // QEMU's wait status, once it ended
};

// QEMU's q35 PC: no display and no default devices.  Guest RAM from a
// memfd because the proxy device hands the RAM to the card servers as file
// descriptors.  An Intel IOMMU, as on a station where vfio-pci binds, with
// interrupt remapping under TCG; under KVM without it: KVM's resampling
// irqfd, the cards' interrupt, needs KVM's own interrupt controllers, and
// QEMU's remapping needs them split (the IOAPIC in QEMU).  Without
// remapping vfio_iommu_type1 refuses a container (EPERM) unless loaded
// with allow_unsafe_interrupts=1, which the init then does
// (unsafe_interrupts in the settings).  The kernel's console on the first serial port (a file), the
// init's lines on the second; the program's terminal (stdin, stdout) and
// its stderr on two virtio console ports.
//
// The cards: q35's root bus is PCI Express, and the PCI-7E5C is a
// conventional PCI card, so they sit behind QEMU's PCIe-to-PCI bridge on a
// root port, as a PCI card sits behind such a bridge on a station's
// motherboard.  The bridge and everything behind it share one IOMMU group
// (the IOMMU sees the bridge's requester id for all of them); the bridge
// has no driver, so vfio-pci takes the group with the cards in it.  QEMU's
// bridge always has a hot-plug controller (SHPC), which a station's
// PCIe-to-PCI bridge has not; the kernel's SHPC driver bound to it would
// make the group unusable for VFIO (tried: EPERM at VFIO_GROUP_SET_CONTAINER),
// so it is kept from starting (kernel_command_line).  With QEMU's ACPI
// hot-plug on q35 it failed anyway (its slot names taken: EBUSY), but that
// is QEMU's default of the day.
// The kernel's console on the first serial port; the IOMMU on (Debian's
// kernel leaves it off by default); no reboot after a panic.  "quiet": under
// TCG the kernel's 400 lines of boot messages on the serial console cost
// 1.4 s (each character a port access the kernel polls for); its warnings
// and a panic still show.  No SHPC hot-plug driver on the cards' bridge
// (see qemu_arguments).  "no_timer_check": at boot the kernel checks that
// the PIT's IRQ 0 ticks through the I/O APIC by counting jiffies across a
// busy-wait calibrated earlier; under TCG on a busy host the vCPU thread's
// speed changes between the calibration and the check, too few ticks are
// seen and the kernel panics ("timer doesn't work through Interrupt-remapped
// IO-APIC"), about one boot in three with 32 at once.  The timer works (it
// is QEMU's); the check is what a virtual machine's kernel line skips.
// "iommu=pt": the kernel's own devices in the IOMMU's pass-through mode, as
// on many stations; vfio-pci still gives the cards a translated domain of
// their own when a program opens them.  Without it, the kernel's enabling
// of DMA translation at boot switches every device's DMA address space in
// QEMU's Intel IOMMU, a memory transaction each, from the vCPU thread in the
// middle of its write to the IOMMU's register page; QEMU 7.2 under TCG then
// leaves its RCU read section (tcg_commit) and the proxy device drops the
// big lock to send the new memory map to its card server, so QEMU's RCU
// thread can free the memory map that write is still using, and QEMU dies
// of a SIGSEGV in access_with_adjusted_size.  On a busy host one boot in
// ten did so before the kernel printed a line; with pass-through the
// devices' address spaces do not change at boot and none did in 168.
// Then the --append words.
std::string kernel_command_line(const RunOptions &o)
{
    std::string line =
        "console=ttyS0 intel_iommu=on panic=-1 rdinit=/init quiet initcall_blacklist=shpcd_init no_timer_check iommu=pt";
    for (const auto &w : o.append) line += " " + w;
    return line;
}

// A device's address as QEMU's addr= takes it (its digits are hex).
std::string hex_address(unsigned device)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%x", device);
    return text;
}

std::vector<std::string> qemu_arguments(const Boot &b, const Channel &report, const Channel &term,
                                        const Channel &err)
{
    auto chardev = [](const char *id, const Channel &c) {
        return std::string("socket,id=") + id + ",fd=" + std::to_string(c.qemu);  // nothing of the user's
    };
    std::vector<std::string> args = {
        b.options->qemu,
        "-machine", std::string("q35,accel=") + (b.kvm ? "kvm" : "tcg") + ",memory-backend=ram,pcspk-audiodev=snd",
        "-object", "memory-backend-memfd,id=ram,size=" + std::to_string(kMemoryMb) + "M,share=on",
        "-m", std::to_string(kMemoryMb) + "M",
        "-cpu", b.kvm ? "host" : "qemu64",
        "-smp", "1",
        "-display", "none", "-nodefaults", "-no-reboot", "-parallel", "none",
        "-device", std::string("intel-iommu,intremap=") + (b.kvm ? "off" : "on"),
        "-kernel", b.guest->kernel,
        "-initrd", b.dir + "/initramfs.cpio",
        "-append", kernel_command_line(*b.options),
        "-chardev", "file,id=kcon,path=" + pc::qemu_value(b.dir + "/kernel.log"), "-serial", "chardev:kcon",
        "-chardev", chardev("report", report), "-serial", "chardev:report",
        "-device", "virtio-serial-pci,id=vs",
        "-chardev", chardev("term", term), "-device", "virtconsole,chardev=term,nr=0",
        "-chardev", chardev("err", err), "-device", "virtconsole,chardev=err,nr=1",
        "-device", "pcie-root-port,id=cards_port,chassis=1,bus=pcie.0,addr=" + hex_address(kCardsRootPortSlot),
        "-device", "pcie-pci-bridge,id=cards,bus=cards_port,addr=" + hex_address(kCardsBridgeDevice),
        "-audiodev", "wav,id=snd,path=" + pc::qemu_value(b.dir + "/tone.wav"),
    };
    if (b.qtest) {
        args.push_back("-S");
        for (const auto &more : {b.qtest->lines.qemu_arguments(), b.qtest->qmp.qemu_arguments()})
            args.insert(args.end(), more.begin(), more.end());
    }
    if (!b.options->watch_ports.empty()) {
        // Every access QEMU dispatches to a device's (or the bus's own)
        // region, with its absolute address: the watched ports are counted
        // from it after the run.
        for (const char *event : {"memory_region_ops_read", "memory_region_ops_write"}) {
            args.push_back("-trace");
            args.push_back(std::string("enable=") + event);
        }
        args.push_back("-D");
        args.push_back(b.dir + "/trace.log");
    }
    if (b.cards)
        for (std::size_t n = 0; n < b.cards->servers.size(); ++n) {
            char device[112];
            std::snprintf(device, sizeof device, "x-pci-proxy-dev,id=card%zu,fd=%d,bus=cards,addr=0x%x", n,
                          b.cards->servers[n]->qemu_fd(), unsigned{b.cards->plan.devices[n]});
            args.push_back("-device");
            args.push_back(device);
        }
    if (b.edu) {
        args.push_back("-device");
        char device[48];
        std::snprintf(device, sizeof device, "edu,bus=cards,addr=0x%x", unsigned{kEduDevice});
        args.push_back(device);
    }
    return args;
}

bool write_all(int fd, const char *data, std::size_t n)
{
    while (n > 0) {
        ssize_t put = ::write(fd, data, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// Under TCG: finds the I/O APIC while QEMU waits at -S, wires each card's
// line to its input (by the card's device behind the bridge: device 8 at
// input 20, 9 at 21, ...; the kernel's "irq" in sysfs is the legacy line
// the BIOS wrote, not this input), and lets the guest run.  False, said
// in error, when QEMU did not answer.
bool wire_interrupts(QtestRun &qtest, const pc::CardServers &cards, std::string &error)
{
    if (!qtest.qmp.start()) {
        error = "QEMU's QMP monitor did not answer";
        return false;
    }
    auto ioapic = pc::find_ioapic(qtest.qmp, error);
    if (!ioapic) return false;
    qtest.ioapic = *ioapic;
    qtest.lines.set_wiring([ioapic = *ioapic, devices = cards.plan.devices](std::size_t source, std::uint8_t) {
        return std::optional<pc::IrqInput>(pc::IrqInput{
            ioapic, pc::q35_bridged_card_gsi(kCardsRootPortSlot, kCardsBridgeDevice, devices.at(source))});
    });
    if (!qtest.qmp.execute("cont")) {
        error = "QEMU did not continue after -S";
        return false;
    }
    return true;
}

// The report's word on the way the cards' interrupts went.
std::string interrupt_way(bool kvm, const pc::CardServers &cards, const QtestRun *qtest)
{
    if (cards.servers.empty()) return "none (no card)";
    if (kvm) return "irqfd (KVM's resampling irqfd)";
    std::string way = "qtest (set_irq_in):";
    const std::string ioapic = qtest ? qtest->ioapic : std::string("?");
    for (std::size_t n = 0; n < cards.servers.size(); ++n)
        way += (n ? "; card " : " card ") + std::to_string(n) + " at " + ioapic + " input " +
               std::to_string(pc::q35_bridged_card_gsi(kCardsRootPortSlot, kCardsBridgeDevice, cards.plan.devices[n]));
    if (qtest) way += qtest->lines.trouble();
    return way;
}

BootResult boot(const Boot &b)
{
    BootResult r;
    {
        std::ofstream f(b.dir + "/initramfs.cpio", std::ios::binary);
        f.write(b.initramfs.data(), static_cast<std::streamsize>(b.initramfs.size()));
        if (!f) {
            r.error = "cannot write " + b.dir + "/initramfs.cpio";
            return r;
        }
    }
    Channel report, term, err;
    if (!report.open() || !term.open() || !err.open()) {
        r.error = "socketpair failed";
        return r;
    }
    const auto started = Clock::now();
    pid_t qemu = pc::start_qemu(qemu_arguments(b, report, term, err), b.dir + "/qemu.log");
    if (qemu < 0) {
        r.error = "cannot fork";
        return r;
    }
    r.started = true;
    report.release_qemu();
    term.release_qemu();
    err.release_qemu();
    if (b.cards)
        for (auto &s : b.cards->servers) s->release_qemu_fd();
    if (b.qtest) {
        b.qtest->lines.release_qemu_fd();
        b.qtest->qmp.release_qemu_fd();
        if (!wire_interrupts(*b.qtest, *b.cards, r.error)) {
            ::kill(qemu, SIGKILL);
            int qemu_status = 0;
            ::waitpid(qemu, &qemu_status, 0);
            std::string qlog = text_of(pc::read_file(b.dir + "/qemu.log"));
            while (!qlog.empty() && qlog.back() == '\n') qlog.pop_back();
            if (WIFEXITED(qemu_status) && WEXITSTATUS(qemu_status) == 127)
                r.error = "QEMU said: " + qlog + " (Debian: qemu-system-x86)";  // it could not be run
            else if (!qlog.empty())
                r.error += "; QEMU said: " + qlog;
            r.started = false;
            return r;
        }
    }

    const RunOptions &o = *b.options;
    std::optional<Clock::time_point> program_start;
    std::string &program_text = r.program_text;
    bool key_sent = false;
    bool typed = o.command.bench.config.typed.empty();
    bool signal_asked = false;
    int status = 0;
    auto pass = [&](Channel &c, FILE *to, bool remember) {
        std::string got;
        c.drain(got);
        if (got.empty()) return;
        if (remember) program_text += got;
        if (!b.pass_output) return;
        std::fwrite(got.data(), 1, got.size(), to);
        std::fflush(to);
    };
    auto read_report = [&] {
        std::string got;
        report.drain(got);
        r.guest.feed(got);
    };
    for (;;) {
        pollfd p[3] = {{report.ours, POLLIN, 0}, {term.ours, POLLIN, 0}, {err.ours, POLLIN, 0}};
        ::poll(p, 3, 5);
        if (const int sig = pc::RunSignals::caught(); sig != 0) {
            ::kill(qemu, SIGKILL);
            ::waitpid(qemu, &status, 0);
            r.ended_by_signal = sig;
            break;
        }
        read_report();
        pass(term, stdout, true);
        pass(err, stderr, false);
        auto now = Clock::now();
        if (!program_start && r.guest.started()) {
            program_start = now;
            r.boot_ms = std::chrono::duration<double, std::milli>(now - started).count();
        }
        // The --type lines as soon as the program has started, all at once
        // (the terminal holds them until the program reads); the key only
        // after them, however early it is due (--key-early, the default, at
        // the start), so it never lands inside a line: the bench's order,
        // whose keyboard serves the lines typed ahead before the key.
        if (program_start && !typed) {
            std::string lines;
            for (const std::string &line : o.command.bench.config.typed) lines += line + "\n";
            typed = write_all(term.ours, lines.data(), lines.size());
        }
        if (program_start && typed && !key_sent) {
            bool due = true;
            if (o.key_after_text)
                due = program_text.find(*o.key_after_text) != std::string::npos;
            else if (o.command.bench.config.key_at)
                due = now - *program_start >= std::chrono::nanoseconds(*o.command.bench.config.key_at);
            if (due) key_sent = write_all(term.ours, kKey, sizeof kKey - 1);
        }
        // The init sends the signal when this line comes (init.sh).
        if (program_start && o.signal_after_text && !signal_asked &&
            program_text.find(*o.signal_after_text) != std::string::npos) {
            static constexpr char kSignalLine[] = "signal\n";
            signal_asked = write_all(report.ours, kSignalLine, sizeof kSignalLine - 1);
        }
        if (::waitpid(qemu, &status, WNOHANG) == qemu) break;
        if (now - started > std::chrono::duration<double>(b.time_limit_s)) {
            ::kill(qemu, SIGKILL);
            ::waitpid(qemu, &status, 0);
            r.timed_out = true;
            break;
        }
    }
    read_report();
    pass(term, stdout, true);
    pass(err, stderr, false);
    r.qemu_status = status;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && !r.guest.up()) {
        r.error = text_of(pc::read_file(b.dir + "/qemu.log"));
        while (!r.error.empty() && r.error.back() == '\n') r.error.pop_back();
        r.error += " (Debian: qemu-system-x86)";
    }
    return r;
}

// auto: the answer kept from an earlier trial, or a new trial boot under
// KVM whose init must end within kTrialSeconds.  The answer's file holds
// "kvm" or "tcg", then why.
bool choose_kvm(const RunOptions &o, const Guest &guest, const std::string &dir, std::string &why)
{
    if (!pc::kvm_usable()) {
        why = "/dev/kvm is not usable";
        return false;
    }
    const std::string cache = o.accel_cache.empty() ? guest.dir + "/accel-trial" : o.accel_cache;
    std::string kept = text_of(pc::read_file(cache));
    if (kept.rfind("kvm", 0) == 0 || kept.rfind("tcg", 0) == 0) {
        std::string said = kept.size() > 4 ? kept.substr(4) : std::string();
        while (!said.empty() && said.back() == '\n') said.pop_back();
        why = said + ", kept in " + cache;
        return kept.rfind("kvm", 0) == 0;
    }
    RunOptions trial = o;
    trial.command.program = "/bin/true";  // the host's; static or not, the init runs it
    trial.command.arguments.clear();
    trial.files.clear();
    trial.bind = "none";
    trial.edu = false;
    trial.stub.clear();
    trial.signal_at_ms.reset();
    trial.signal_after_text.reset();
    trial.watch_ports.clear();
    trial.env.clear();
    std::string error;
    auto initramfs = make_initramfs(trial, guest, true, error);
    bool kvm = false;
    if (initramfs) {
        Boot b;
        b.kvm = true;
        b.initramfs = *initramfs;
        b.dir = dir;
        b.guest = &guest;
        b.options = &trial;
        b.time_limit_s = kTrialSeconds;
        b.pass_output = false;
        const auto t0 = Clock::now();
        BootResult r = boot(b);
        // A signal ended the trial: no answer to keep (the run ends too).
        if (r.ended_by_signal != 0) return false;
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        kvm = r.guest.exit_status().has_value();
        char text[160];
        if (kvm)
            std::snprintf(text, sizeof text, "a trial boot under KVM ran the guest to its end in %.1f s", s);
        else
            std::snprintf(text, sizeof text, "a trial boot under KVM did not reach the guest's end in %.0f s",
                          kTrialSeconds);
        why = text;
    } else {
        why = "no trial boot (" + error + ")";
    }
    std::ofstream(cache) << (kvm ? "kvm " : "tcg ") << why << "\n";
    why += ", kept in " + cache;
    return kvm;
}

// The last n lines of a text (each with its line end).
std::string last_lines(const std::string &text, int n)
{
    std::size_t from = text.size();
    if (from > 0 && text[from - 1] == '\n') --from;
    for (int lines = 0; from > 0; --from)
        if (text[from - 1] == '\n' && ++lines == n) break;
    return text.substr(from);
}

}  // namespace

// The whole run; 0 with *signal set when a signal ended it (QEMU ended, the
// card servers done and the run's directory removed by then).
int run(const RunOptions &o, int &signal, bench::Session &session)
{
    std::string error;
    auto guest = find_guest(o.guest, error);
    if (!guest) {
        std::fprintf(stderr, "linuxrun: %s\n", error.c_str());
        return bench::kExitFault;
    }

    pc::TempDir dir;
    if (!dir.open(o.keep, "linuxrun", {"initramfs.cpio", "kernel.log", "qemu.log", "trace.log", "tone.wav"}))
        return bench::kExitFault;

    if (o.accel == pc::Accel::Kvm && !pc::kvm_usable()) {
        std::fprintf(stderr, "linuxrun: --accel kvm: /dev/kvm is not usable\n");
        return bench::kExitFault;
    }
    std::string why;
    const bool kvm = o.accel == pc::Accel::Kvm || (o.accel == pc::Accel::Auto && choose_kvm(o, *guest, dir.path, why));
    if ((signal = pc::RunSignals::caught()) != 0) return 0;

    auto initramfs = make_initramfs(o, *guest, kvm, error);
    if (!initramfs) {
        std::fprintf(stderr, "linuxrun: %s\n", error.c_str());
        return bench::kExitFault;
    }
    // Under KVM the proxy's irqfd carries the cards' interrupts; under TCG
    // the runner's qtest client.
    std::unique_ptr<QtestRun> qtest;
    if (!kvm && !o.command.bench.config.cards.empty()) qtest = std::make_unique<QtestRun>();
    pc::CardServers cards = pc::start_card_servers(o.command.bench.config, qtest ? &qtest->lines : nullptr);
    Boot b;
    b.kvm = kvm;
    b.initramfs = std::move(*initramfs);
    b.dir = dir.path;
    b.guest = &*guest;
    b.options = &o;
    b.cards = &cards;
    b.qtest = qtest.get();
    b.edu = o.edu;
    b.time_limit_s = o.time_limit_s;
    BootResult r = boot(b);
    std::fflush(stdout);
    session.record.console(r.program_text);
    record_cards_bus(session, r.guest.lines());
    if (r.ended_by_signal != 0) {
        for (auto &server : cards.servers) server->finish();
        signal = r.ended_by_signal;
        return 0;
    }
    if (!r.started) {
        std::fprintf(stderr, "linuxrun: %s\n", r.error.c_str());
        return bench::kExitFault;
    }

    linuxrun::RunFacts facts;
    facts.kvm = kvm;
    facts.interrupt = interrupt_way(kvm, cards, qtest.get());
    facts.accel_asked = o.accel == pc::Accel::Auto ? "auto" : kvm ? "kvm" : "tcg";
    facts.accel_why = why;
    facts.kernel = guest->version;
    facts.boot_ms = r.boot_ms;
    facts.timed_out = r.timed_out;
    facts.guest_lines = r.guest.lines();
    if (auto sound = pc::wav_sound(dir.path + "/tone.wav")) {
        facts.tone_hz = sound->hz;
        facts.tone_ms = sound->ms;
    }
    facts.edu = o.edu;
    if (o.signalled()) facts.signal = o.signal;
    if (!o.watch_ports.empty()) {
        auto trace = pc::read_file(dir.path + "/trace.log");
        for (std::uint16_t port : o.watch_ports)
            facts.watched.push_back(trace ? linuxrun::watch_port(text_of(trace), port, kMarkPort)
                                          : linuxrun::WatchedPort{port, false, 0, 0, {}});
    }
    for (std::size_t n = 0; n < cards.servers.size(); ++n)
        facts.cards.push_back({cards.servers[n]->finish(), cards.plan.devices[n]});
    linuxrun::Report report = linuxrun::make_report(facts);
    std::fputs(report.text.c_str(), stderr);
    if (!r.error.empty()) std::fprintf(stderr, "linuxrun: QEMU said: %s\n", r.error.c_str());
    if (!report.exit_status) {
        // The kernel's last lines say why the guest did not get there.
        std::string klog = last_lines(text_of(pc::read_file(dir.path + "/kernel.log")), kKernelLines);
        if (!klog.empty()) std::fprintf(stderr, "linuxrun: the kernel's last lines:\n%s", klog.c_str());
        std::string qlog = text_of(pc::read_file(dir.path + "/qemu.log"));
        if (!qlog.empty() && qlog.back() != '\n') qlog += '\n';
        if (!qlog.empty() && r.error.empty()) std::fprintf(stderr, "linuxrun: QEMU said:\n%s", qlog.c_str());
        if (WIFSIGNALED(r.qemu_status))
            std::fprintf(stderr, "linuxrun: QEMU ended by signal %d\n", WTERMSIG(r.qemu_status));
        else if (WIFEXITED(r.qemu_status))
            std::fprintf(stderr, "linuxrun: QEMU ended with status %d\n", WEXITSTATUS(r.qemu_status));
    }
    if (r.timed_out) return bench::kExitStuck;
    if (!report.exit_status) return bench::kExitFault;
    if (report.guest_fault) return bench::kExitFault;
    return *report.exit_status;
}

int main(int argc, char **argv)
{
    RunOptions o;
    bool no_cards = false;
    bench::Session session(linuxrun_runner(o, no_cards), "Linux");
    parse(session, o, no_cards, argc, argv);
    record_what_runs(session, o);
    pc::RunSignals signals;
    int signal = 0;
    const int status = run(o, signal, session);
    if (signal != 0) {
        session.end_record(std::nullopt, true);
        signals.end_by(signal, "linuxrun");
    }
    return session.end_record(status);
}
