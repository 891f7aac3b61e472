// pcrun: runs a DOS .COM on a real PC BIOS, SeaBIOS in QEMU's i440FX PC,
// with the bench's PCI-7E5C cards on its PCI bus through card servers
// (pc/card_server.h).  Host only.
//
//   pcrun [options] PROGRAM.COM [ARGUMENTS...]
//
// It builds a disk image of our boot loader (pc/loader.S) and the program,
// boots QEMU from it without a display, passes the program's output through,
// presses the key, and after the run reports on stderr, in lines that begin
// with "pcrun: ", what the PC and the cards saw (see usage() and the README).
// The exit status is the program's; 3 when the time limit ended the run, 4
// for a fault of the runner, the loader or QEMU, 2 for a bad option.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "runners/session.h"
#include "pc/card_server.h"
#include "pc/pc_report.h"
#include "pc/qemu_host.h"
#include "pc/trace_follower.h"
#include "pc/typed_keys.h"

#ifndef PCRUN_LOADER
#define PCRUN_LOADER "loader.bin"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The loader's parameter block, at the start of its second sector.
constexpr std::size_t kSector = 512;
constexpr std::size_t kParams = 0x200;
constexpr char kParamsMagic[] = "PCRUNPRM";
constexpr std::size_t kParamsComSectors = kParams + 8;
constexpr std::size_t kParamsComBytes = kParams + 10;
constexpr std::size_t kParamsTailLength = kParams + 12;
constexpr std::size_t kParamsTail = kParams + 13;
constexpr std::size_t kTailMax = 126;         // the tail's CR makes 127
constexpr std::size_t kComMax = 0xFE00;       // room for a stack above the program
constexpr std::size_t kMinimumImage = 256 * 1024;

struct RunOptions {
    bench::Options bench;
    std::string program;
    std::vector<std::string> arguments;
    double time_limit_s = 60;
    std::optional<std::string> key_after_text;
    // auto: KVM when /dev/kvm is usable, else TCG.  The cards' interrupts
    // reach the PC either way: under KVM through the proxy's resampling
    // irqfd, under TCG through the runner's qtest client.  On this
    // project's host (nested virtualization) KVM emulates SeaBIOS's POST
    // instruction by instruction: 4.2 to 4.8 s to the boot sector, against
    // 0.2 to 0.4 s under TCG.  The program's waits count the 8254's
    // channel 2 either way (QEMU's virtual clock follows the host's).
    using Accel = pc::Accel;
    Accel accel = Accel::Auto;
    std::string qemu = "qemu-system-x86_64";
    std::string loader = PCRUN_LOADER;
    std::string keep;  // a directory to keep the run's files in
};

// The bench options a real PC can follow are pcrun's own rows passed on to
// the bench's parser (--card, --fault, --key-at-ms, --key-early); the
// others are refused, as are options of no runner.
bench::Runner pcrun_runner(RunOptions &o, bool &no_cards)
{
    using bench::OptionValue;
    using bench::Taken;
    std::vector<bench::RunnerOption> options = pc::qemu_runner_options(
        no_cards, o.key_after_text, o.time_limit_s, o.accel, o.qemu,
        "  --card KEY=VAL,...   a card, as on the bench runners (ids, subvendor, subid;\n"
        "                       bar1, bar2 and irq are the BIOS's to choose here);\n"
        "                       cards sit at PCI devices 8, 9, ... in order, or at\n"
        "                       dev=N; the one marked fixture, or else the first\n"
        "                       the program's search finds (the bridge's ids\n"
        "                       10B5:9050 in device order, then the maker's\n"
        "                       3F6D:7E5C, with subsystem ids 9999:7E5C from its\n"
        "                       EEPROM), has the fixture and the faults.  Without\n"
        "                       --card: one good card; --card none: no card\n",
        "  --accel A            kvm, tcg or auto (KVM when /dev/kvm is usable; the\n"
        "                       default).  Under TCG the PC boots faster here; the\n"
        "                       cards' interrupts reach it either way\n");
    // Passed on to the bench's parser: the break's time.
    options.push_back({"--break-at-ms", OptionValue::Required, "a value",
                       "  --break-at-ms N      Ctrl-C is typed N ms (wall clock) after the program's\n"
                       "                       start: at its next console output DOS's break runs\n"
                       "                       its int 23h handler, or ends it there (status 0)\n",
                       nullptr});
    // Passed on to the bench's parser once its keys are known: the lines.
    options.push_back({"--type", OptionValue::Required, "a line of text",
                       "  --type TEXT          TEXT, then Enter, is typed at the PC's keyboard once the\n"
                       "                       program has started (repeatable: one line each, in\n"
                       "                       order), never more keys ahead than the BIOS's buffer\n"
                       "                       holds; printable ASCII, and 01h-1Fh as Ctrl with a key\n"
                       "                       (1Dh, GS, is Ctrl-]); the key comes after the lines\n",
                       [](const std::string &value) {
                           std::string why;
                           if (!pc::typed_keys(value, why)) return Taken{"--type: " + why};
                           return Taken{{}, true};
                       }});
    options.push_back({"--loader", OptionValue::Required, "a file",
                       "  --loader FILE        the boot loader image (built: " PCRUN_LOADER ")\n",
                       [&o](const std::string &value) {
                           o.loader = value;
                           return Taken{};
                       }});
    options.push_back({"--keep", OptionValue::Required, "a directory",
                       "  --keep DIR           keep the disk image, QEMU's log, trace and sound there\n",
                       [&o](const std::string &value) {
                           o.keep = value;
                           return Taken{};
                       }});
    return {
        .name = "pcrun",
        .synopsis = "[options] PROGRAM.COM [ARGUMENTS...]",
        .summary = "Runs a DOS .COM on SeaBIOS in QEMU's PC, with the bench's PCI-7E5C cards\n"
                   "on its PCI bus (the BIOS assigns their blocks and interrupt lines).\n",
        .operands = bench::Runner::Operands::Program,
        .options = std::move(options),
        .all_machine_options = false,
        .refusal = " is a bench option that a real PC cannot follow (keys: --key-early, "
                   "--key-at-ms, --key-after-text, --type, --break-at-ms; the report is always given)",
        .closing = "The program's output goes to stdout; after the run the report goes to\n"
                   "stderr.  Exit status: the program's; 3 at the time limit; 4 for a fault of\n"
                   "the runner, loader or QEMU (an unsupported DOS call included); 2 for a bad\n"
                   "option.\n",
    };
}

void parse(bench::Session &session, RunOptions &o, const bool &no_cards, int argc, char **argv)
{
    auto [bench, program, arguments] = pc::parse_program_command(session, argc, argv, no_cards, o.key_after_text, 24,
                                                                  bench::Machine::SeaBios);
    o.bench = std::move(bench);
    o.program = std::move(program);
    o.arguments = std::move(arguments);
}

// What the record names besides the report: the program, EE7E5C's
// request, and the card as the bench's model of it stands at power-up.
void record_what_runs(bench::Session &session, const RunOptions &o)
{
    std::string name = std::filesystem::path(o.program).filename().string();
    for (char &c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool utility = name == "EE7E5C.COM";
    if (utility) session.record_program("EE7E5C", o.arguments);
    else if (name == "TEST7E5C.COM") session.record_program("TEST7E5C");
    try {
        bench::Bench cards(o.bench.config);
        session.record_board(cards, utility ? o.arguments : std::vector<std::string>{});
    } catch (const std::exception &) {
        // No board to name: the run says what is wrong with the cards.
    }
}

// The disk image: the loader with its parameter block filled in, then the
// program, padded to whole sectors and to a size every BIOS takes as a disk.
std::optional<std::vector<unsigned char>> make_image(const RunOptions &o, std::string &error)
{
    auto loader = pc::read_file(o.loader);
    if (!loader) {
        error = "cannot read the boot loader " + o.loader;
        return std::nullopt;
    }
    auto com = pc::read_file(o.program);
    if (!com) {
        error = "cannot read " + o.program;
        return std::nullopt;
    }
    if (com->empty() || com->size() > kComMax) {
        error = o.program + ": a .COM of 1 to " + std::to_string(kComMax) + " bytes";
        return std::nullopt;
    }
    std::vector<unsigned char> image = *loader;
    if (image.size() < kParamsTail + 127 || std::memcmp(&image[kParams], kParamsMagic, 8) != 0 ||
        image[510] != 0x55 || image[511] != 0xAA) {
        error = o.loader + " is not pcrun's boot loader";
        return std::nullopt;
    }
    image.resize((image.size() + kSector - 1) / kSector * kSector, 0);
    std::string tail;
    for (const auto &a : o.arguments) tail += " " + a;
    if (tail.size() > kTailMax) {
        error = "the arguments make a command tail longer than 126 characters";
        return std::nullopt;
    }
    auto sectors = static_cast<std::uint16_t>((com->size() + kSector - 1) / kSector);
    image[kParamsComSectors] = static_cast<unsigned char>(sectors);
    image[kParamsComSectors + 1] = static_cast<unsigned char>(sectors >> 8);
    image[kParamsComBytes] = static_cast<unsigned char>(com->size());
    image[kParamsComBytes + 1] = static_cast<unsigned char>(com->size() >> 8);
    image[kParamsTailLength] = static_cast<unsigned char>(tail.size());
    for (std::size_t n = 0; n < 127; ++n)
        image[kParamsTail + n] = n < tail.size() ? static_cast<unsigned char>(tail[n]) : 0x0D;
    image.insert(image.end(), com->begin(), com->end());
    image.resize(std::max(kMinimumImage, (image.size() + kSector - 1) / kSector * kSector), 0);
    return image;
}

// The BIOS's keyboard buffer in its data area: the words at 41Ah and 41Ch
// are the offsets (from segment 40h) of its head, the next key to read,
// and its tail, where the keyboard's handler puts the next key; the ring
// is the 16 words from 41Eh, one always left free, so it holds 15 keys.
constexpr unsigned kKeyBufferHeadAddress = 0x41A;
constexpr unsigned kKeyBufferBytes = 32;
constexpr unsigned kKeyBufferKeys = 15;

struct KeyBuffer {
    unsigned head, tail;
    unsigned keys() const { return (tail - head) % kKeyBufferBytes / 2; }
};

// QEMU's human monitor on a UNIX socket: "sendkey" (the typed lines, the
// key, and Ctrl-C for --break-at-ms), and "xp" for the BIOS's keyboard
// buffer while lines are typed.
class Monitor {
public:
    explicit Monitor(std::string path) : path_(std::move(path)) {}
    ~Monitor()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    // A key by QEMU's name: "ret" (Enter), "ctrl-c", "shift-a".
    bool send_key(std::string_view key = "ret") { return send("sendkey " + std::string(key) + "\n"); }
    // The keyboard buffer's head and tail, read from the PC's memory;
    // nothing when the monitor did not answer within a second.
    std::optional<KeyBuffer> key_buffer()
    {
        char command[32];
        std::snprintf(command, sizeof command, "xp /2hx 0x%x\n", kKeyBufferHeadAddress);
        drain();
        if (!send(command)) return std::nullopt;
        // The answer's line: "000000000000041a: 0x001e 0x0020".
        char mark[16];
        std::snprintf(mark, sizeof mark, "%x:", kKeyBufferHeadAddress);
        std::string said;
        const auto until = Clock::now() + std::chrono::seconds(1);
        while (Clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10) == 1) {
                char buf[512];
                const ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
                if (got <= 0) return std::nullopt;
                said.append(buf, static_cast<std::size_t>(got));
            }
            const auto at = said.find(mark);
            if (at == std::string::npos || said.find('\n', at) == std::string::npos) continue;
            unsigned head = 0, tail = 0;
            if (std::sscanf(said.c_str() + at + std::strlen(mark), " 0x%x 0x%x", &head, &tail) != 2) return std::nullopt;
            return KeyBuffer{head, tail};
        }
        return std::nullopt;
    }
    // Drops what the monitor said (its banner and prompts).
    void drain()
    {
        if (fd_ < 0) return;
        char buf[512];
        while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }

private:
    bool send(const std::string &command)
    {
        if (fd_ < 0 && !connect()) return false;
        return ::send(fd_, command.data(), command.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(command.size());
    }
    bool connect()
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return false;
        }
        fd_ = fd;
        return true;
    }
    std::string path_;
    int fd_ = -1;
};

// The run's files, in the --keep directory or in a fresh one under /tmp
// (removed at the end).
struct RunFiles {
    pc::TempDir dir;
    std::string disk, out, trace, trace_fifo, log, wav, mon;
};

// Makes the directory and writes the disk image; false, said on stderr,
// when either cannot be done.
bool prepare_files(const RunOptions &o, const std::vector<unsigned char> &image, RunFiles &files)
{
    pc::TempDir &dir = files.dir;
    if (!dir.open(o.keep, "pcrun",
                  {"disk.img", "out.txt", "trace.txt", "trace.fifo", "qemu.log", "tone.wav", "monitor.sock"}))
        return false;
    files.disk = dir.path + "/disk.img";
    files.out = dir.path + "/out.txt";
    files.trace = dir.path + "/trace.txt";
    files.trace_fifo = dir.path + "/trace.fifo";
    files.log = dir.path + "/qemu.log";
    files.wav = dir.path + "/tone.wav";
    files.mon = dir.path + "/monitor.sock";
    for (const std::string &f : {files.out, files.trace, files.wav, files.mon}) ::unlink(f.c_str());
    std::ofstream f(files.disk, std::ios::binary);
    f.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    if (!f) {
        std::fprintf(stderr, "pcrun: cannot write %s\n", files.disk.c_str());
        return false;
    }
    return true;
}

// Whether the run uses KVM; nothing when --accel kvm was asked where KVM
// cannot run (said on stderr): that is the runner's fault, not a silent
// TCG run that would count no interrupt.
std::optional<bool> choose_kvm(const RunOptions &o)
{
    if (o.accel == RunOptions::Accel::Kvm && !pc::kvm_usable()) {
        std::fprintf(stderr, "pcrun: --accel kvm: /dev/kvm is not usable\n");
        return std::nullopt;
    }
    return o.accel == RunOptions::Accel::Kvm || (o.accel == RunOptions::Accel::Auto && pc::kvm_usable());
}

// Under TCG with cards: the qtest socket through which pcrun drives the
// cards' lines, and the QMP monitor that finds the 8259A pair.
struct QtestRun {
    pc::QtestLines lines;
    pc::Qmp qmp;
};

// The PC: i440FX with SeaBIOS, no display and no default devices (no VGA,
// network card or serial port: nothing but what a DOS test PC needs and the
// cards).  Guest RAM comes from a memfd because the proxy device hands the
// RAM to the card server as file descriptors (SYNC_SYSMEM); anonymous RAM
// would have none to send.  KVM, when there, with its in-kernel interrupt
// controllers: the proxy's irqfd is KVM's resampling irqfd, which needs
// them.  QEMU's trace of the accesses that reach its own device models
// (into a FIFO that pcrun reads as it is written) gives the speaker's port
// writes and the ports the program reached; the wav sound the tone's
// frequency.
// Under TCG with cards, QEMU waits at -S while pcrun asks its QMP monitor
// where the 8259A pair is (wire_interrupts), and has the qtest socket
// through which pcrun then drives the cards' lines.
std::vector<std::string> qemu_command(const RunOptions &o, bool kvm, const RunFiles &files, const pc::CardServers &cs,
                                      const QtestRun *qtest)
{
    std::vector<std::string> args = {
        o.qemu,
        "-machine", std::string("pc,accel=") + (kvm ? "kvm" : "tcg") + ",memory-backend=ram,pcspk-audiodev=snd",
        "-object", "memory-backend-memfd,id=ram,size=32M,share=on",
        "-m", "32M",
        "-cpu", kvm ? "host" : "qemu64",
        "-display", "none", "-nodefaults", "-no-reboot", "-serial", "none", "-parallel", "none",
        "-drive", "file=" + pc::qemu_value(files.disk) + ",format=raw,if=ide,index=0",
        "-chardev", "file,id=console,path=" + pc::qemu_value(files.out),
        "-device", "isa-debugcon,iobase=0xe9,chardev=console",
        "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
        "-audiodev", "wav,id=snd,path=" + pc::qemu_value(files.wav),
        "-monitor", "unix:" + pc::qemu_value(files.mon) + ",server=on,wait=off",
        "-trace", "memory_region_ops_read", "-trace", "memory_region_ops_write", "-D", files.trace_fifo, "-msg", "timestamp=on",
    };
    if (qtest) {
        args.push_back("-S");
        auto lines = qtest->lines.qemu_arguments(), qmp = qtest->qmp.qemu_arguments();
        args.insert(args.end(), lines.begin(), lines.end());
        args.insert(args.end(), qmp.begin(), qmp.end());
    }
    for (std::size_t n = 0; n < cs.servers.size(); ++n) {
        char device[96];
        std::snprintf(device, sizeof device, "x-pci-proxy-dev,id=card%zu,fd=%d,addr=0x%x", n, cs.servers[n]->qemu_fd(),
                      unsigned{cs.plan.devices[n]});
        args.push_back("-device");
        args.push_back(device);
    }
    return args;
}

// Under TCG: finds the 8259A pair while QEMU waits at -S, wires each card's
// line to the 8259A input of its interrupt line, and lets the PC run.  The
// PIIX3 routes INTA# of the card at device D to PIRQ (D - 1) mod 4 and
// SeaBIOS gives the PIRQ links the lines 10, 10, 11, 11 (device 8: PIRQ D,
// line 11); the line it chose is what it writes into the card's interrupt
// line register, so that register names the input: line 11 is the slave
// 8259A's input 3.  Nothing, said in error, when QEMU did not answer.
std::optional<pc::Pics> wire_interrupts(QtestRun &qtest, std::string &error)
{
    if (!qtest.qmp.start()) {
        error = "QEMU's QMP monitor did not answer";
        return std::nullopt;
    }
    auto pics = pc::find_pics(qtest.qmp, error);
    if (!pics) return std::nullopt;
    qtest.lines.set_wiring(
        [pics = *pics](std::size_t, std::uint8_t line) { return pc::pic_input(pics, line); });
    if (!qtest.qmp.execute("cont")) {
        error = "QEMU did not continue after -S";
        return std::nullopt;
    }
    return pics;
}

// The report's word on the way the cards' interrupts went: under TCG each
// card's line and the input it drove.
std::string interrupt_way(const pc::RunFacts &facts, const std::optional<pc::Pics> &pics, const QtestRun *qtest)
{
    if (facts.cards.empty()) return "none (no card)";
    if (!pics) return "irqfd (KVM's resampling irqfd)";
    std::string way = "qtest (set_irq_in):";
    for (std::size_t n = 0; n < facts.cards.size(); ++n) {
        const unsigned line = facts.cards[n].record.irq_line;
        way += (n ? "; card " : " card ") + std::to_string(n) + " line " + std::to_string(line);
        if (auto input = pc::pic_input(*pics, static_cast<std::uint8_t>(line)))
            way += " at " + input->path + " input " + std::to_string(input->pin);
        else
            way += " at no input";
    }
    if (qtest) way += qtest->lines.trouble();
    return way;
}

// Passes on the program's text of what the console file holds by now.
void pass_console(int fd, pc::ConsoleSplitter &console)
{
    char buf[4096];
    ssize_t got;
    while ((got = ::read(fd, buf, sizeof buf)) > 0) {
        std::string text = console.feed(std::string_view(buf, static_cast<std::size_t>(got)));
        if (!text.empty()) {
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
        }
    }
}

// Whether the key is due, since_start after the program started: once the
// program has printed --key-after-text's text, at --key-at-ms's time, or
// (--key-early, the default) at the start.  It is pressed only once every
// --type line is typed (follow_console), so a key due earlier waits for
// them and never lands inside a line: the same order as the bench's
// keyboard, which serves the lines typed ahead before the script's key.
bool key_due(const RunOptions &o, const pc::ConsoleSplitter &console, Clock::duration since_start)
{
    if (o.key_after_text) return console.program_text().find(*o.key_after_text) != std::string::npos;
    if (o.bench.config.key_at) return since_start >= std::chrono::nanoseconds(*o.bench.config.key_at);
    return true;
}

// The --type lines at the PC's keyboard, each then Enter, key by key once
// the program has started: a key goes only once the one before it is in
// the BIOS's keyboard buffer (its tail moved) and the buffer has room for
// one more besides, so none is lost however late the program reads.  Typed
// all at once ahead of the program's reading, a line longer than the 15
// keys the buffer holds would lose its end: the BIOS drops (and beeps at)
// a key that finds the buffer full.  A barcode scanner types faster than
// that, but at a prompt the program is already reading.
class Typist {
public:
    explicit Typist(const std::vector<std::string> &lines)
    {
        for (const std::string &line : lines) {
            std::string why;
            if (auto keys = pc::typed_keys(line, why)) keys_.insert(keys_.end(), keys->begin(), keys->end());
            keys_.push_back("ret");
        }
    }
    bool done() const { return next_ == keys_.size() && !landing_; }
    // Types the next key when the buffer has room for it.
    void step(Monitor &monitor)
    {
        if (done()) return;
        const std::optional<KeyBuffer> buffer = monitor.key_buffer();
        if (!buffer) return;
        if (landing_) {
            if (buffer->tail == tail_before_) return;
            landing_ = false;
        }
        if (next_ == keys_.size() || buffer->keys() + 1 >= kKeyBufferKeys) return;
        if (!monitor.send_key(keys_[next_])) return;
        ++next_;
        tail_before_ = buffer->tail;
        landing_ = true;
    }

private:
    std::vector<std::string> keys_;
    std::size_t next_ = 0;
    bool landing_ = false;  // the last key sent is not yet in the buffer
    unsigned tail_before_ = 0;
};

// What following the console saw.
struct ConsoleRun {
    pc::ConsoleSplitter console;
    std::optional<Clock::time_point> program_start;
    bool timed_out = false;
    int ended_by_signal = 0;  // a signal to pcrun ended it (QEMU ended too)
};

// Follows the console until QEMU ends or the time limit ends it, passing
// the program's text on and pressing the key when it is due.
void follow_console(const RunOptions &o, const RunFiles &files, pid_t qemu, Clock::time_point started, ConsoleRun &run)
{
    Monitor monitor(files.mon);
    Typist typist(o.bench.config.typed);
    bool key_sent = false;
    bool break_sent = false;
    int qemu_status = 0;
    int out_fd = -1;
    for (;;) {
        if (out_fd < 0) out_fd = ::open(files.out.c_str(), O_RDONLY | O_CLOEXEC);
        if (out_fd >= 0) pass_console(out_fd, run.console);
        auto now = Clock::now();
        if (!run.program_start && run.console.started()) run.program_start = now;  // within the 5 ms poll
        if (run.program_start) typist.step(monitor);
        if (run.program_start && !key_sent && typist.done() && key_due(o, run.console, now - *run.program_start))
            key_sent = monitor.send_key();
        if (run.program_start && o.bench.break_at && !break_sent &&
            now - *run.program_start >= std::chrono::nanoseconds(*o.bench.break_at))
            break_sent = monitor.send_key("ctrl-c");
        monitor.drain();
        if (const int sig = pc::RunSignals::caught(); sig != 0) {
            ::kill(qemu, SIGKILL);
            ::waitpid(qemu, &qemu_status, 0);
            run.ended_by_signal = sig;
            break;
        }
        pid_t w = ::waitpid(qemu, &qemu_status, WNOHANG);
        if (w == qemu) break;
        if (now - started > std::chrono::duration<double>(o.time_limit_s)) {
            ::kill(qemu, SIGKILL);
            ::waitpid(qemu, &qemu_status, 0);
            run.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (out_fd >= 0) {
        pass_console(out_fd, run.console);
        ::close(out_fd);
    }
    std::fflush(stdout);
}

// What the run leaves for the report: the cards' records (once their
// servers are done), the console's, the trace's and the sound's.
pc::RunFacts run_facts(const RunOptions &o, bool kvm, Clock::time_point started, const ConsoleRun &run,
                       const RunFiles &files, pc::CardServers &cs, pc::TraceFollower &trace)
{
    std::vector<pc::CardRecord> records;
    for (auto &s : cs.servers) records.push_back(s->finish());

    pc::RunFacts facts;
    facts.kvm = kvm;
    facts.accel_asked = o.accel == RunOptions::Accel::Auto ? "auto" : kvm ? "kvm" : "tcg";
    if (run.program_start)
        facts.boot_ms = std::chrono::duration<double, std::milli>(*run.program_start - started).count();
    facts.timed_out = run.timed_out;
    facts.loader_lines = run.console.loader_lines();
    pc::TraceFilter &traced = trace.finish();
    facts.trace = std::move(traced.accesses());
    if (files.dir.keep) std::ofstream(files.trace) << traced.text();
    facts.tone_hz = pc::wav_frequency(files.wav);
    for (std::size_t n = 0; n < records.size(); ++n) {
        pc::CardFacts c;
        c.config = o.bench.config.cards[n];
        c.record = records[n];
        facts.cards.push_back(c);
    }
    return facts;
}

// The report on stderr (with QEMU's log when the loader did not finish);
// the exit status.
int give_report(const pc::RunFacts &facts, const RunFiles &files)
{
    pc::Report report = pc::make_report(facts);
    std::fputs(report.text.c_str(), stderr);
    if (!facts.timed_out && !report.loader_finished) {
        auto qlog = pc::read_file(files.log);
        if (qlog && !qlog->empty())
            std::fprintf(stderr, "pcrun: QEMU said:\n%.*s", static_cast<int>(qlog->size()),
                         reinterpret_cast<const char *>(qlog->data()));
    }
    if (facts.timed_out) return bench::kExitStuck;
    if (!report.loader_finished || report.unsupported) return bench::kExitFault;
    return report.exit_status;
}

// The whole run; 0 with signal set when a signal ended it (QEMU ended, the
// card servers done and the run's directory removed by then).
int run(const RunOptions &o, int &signal, record::RunFile &record)
{
    std::string error;
    auto image = make_image(o, error);
    if (!image) {
        std::fprintf(stderr, "pcrun: %s\n", error.c_str());
        return bench::kExitFault;
    }
    RunFiles files;
    if (!prepare_files(o, *image, files)) return bench::kExitFault;
    const std::optional<bool> kvm = choose_kvm(o);
    if (!kvm) return bench::kExitFault;

    pc::TraceFollower trace(!o.keep.empty());
    if (!trace.start(files.trace_fifo, error)) {
        std::fprintf(stderr, "pcrun: QEMU's trace: %s\n", error.c_str());
        return bench::kExitFault;
    }
    // Under KVM the proxy's irqfd carries the cards' interrupts; under TCG
    // the runner's qtest client.
    std::unique_ptr<QtestRun> qtest;
    if (!*kvm && !o.bench.config.cards.empty()) qtest = std::make_unique<QtestRun>();
    pc::CardServers cards = pc::start_card_servers(o.bench.config, qtest ? &qtest->lines : nullptr);
    std::vector<std::string> command = qemu_command(o, *kvm, files, cards, qtest.get());
    const auto started = Clock::now();
    const pid_t qemu = pc::start_qemu(std::move(command), files.log);
    if (qemu < 0) {
        std::perror("pcrun: fork");
        return bench::kExitFault;
    }
    for (auto &s : cards.servers) s->release_qemu_fd();
    std::optional<pc::Pics> pics;
    if (qtest) {
        qtest->lines.release_qemu_fd();
        qtest->qmp.release_qemu_fd();
        std::string why;
        pics = wire_interrupts(*qtest, why);
        if (!pics) {
            ::kill(qemu, SIGKILL);
            ::waitpid(qemu, nullptr, 0);
            std::fprintf(stderr, "pcrun: %s\n", why.c_str());
            auto qlog = pc::read_file(files.log);
            if (qlog && !qlog->empty())
                std::fprintf(stderr, "pcrun: QEMU said:\n%.*s", static_cast<int>(qlog->size()),
                             reinterpret_cast<const char *>(qlog->data()));
            return bench::kExitFault;
        }
    }

    ConsoleRun console;
    follow_console(o, files, qemu, started, console);
    record.console(console.console.program_text());
    if (console.ended_by_signal != 0) {
        for (auto &server : cards.servers) server->finish();
        signal = console.ended_by_signal;
        return 0;
    }
    pc::RunFacts facts = run_facts(o, *kvm, started, console, files, cards, trace);
    facts.interrupt = interrupt_way(facts, pics, qtest.get());
    return give_report(facts, files);
}

}  // namespace

int main(int argc, char **argv)
{
    RunOptions o;
    bool no_cards = false;
    bench::Session session(pcrun_runner(o, no_cards), "real BIOS");
    parse(session, o, no_cards, argc, argv);
    record_what_runs(session, o);
    pc::RunSignals signals;
    int signal = 0;
    const int status = run(o, signal, session.record);
    if (signal != 0) {
        session.end_record(std::nullopt, true);
        signals.end_by(signal, "pcrun");
    }
    return session.end_record(status);
}
