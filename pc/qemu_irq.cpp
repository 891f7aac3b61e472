#include "pc/qemu_irq.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace pc {

namespace {

// How long an answer from QEMU may take before the runner gives up on it:
// far more than a loaded host's scheduling delay (QMP's greeting comes once
// QEMU has built the machine), far less than a run.
constexpr int kAnswerTimeoutMs = 30000;

bool socket_pair(int &ours, int &qemus)
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    ours = sv[0];
    qemus = sv[1];
    ::fcntl(qemus, F_SETFD, 0);  // QEMU inherits it
    return true;
}

void close_fd(int &fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool send_all(int fd, const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t put = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// The next whole line from fd (without its end), reading into buffer;
// nothing at the end of the stream, on an error or after the timeout
// (timed_out then says so).
std::optional<std::string> read_line(int fd, std::string &buffer, bool *timed_out = nullptr)
{
    for (;;) {
        auto end = buffer.find('\n');
        if (end != std::string::npos) {
            std::string l = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            if (!l.empty() && l.back() == '\r') l.pop_back();
            return l;
        }
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, kAnswerTimeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 && timed_out) *timed_out = true;
        if (n <= 0) return std::nullopt;
        char buf[4096];
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        buffer.append(buf, static_cast<std::size_t>(got));
    }
}

// A JSON string as QMP takes it (QOM paths hold no quote or backslash, but
// say so rather than send a broken command).
std::string json_string(const std::string &s)
{
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

// The value of each "KEY": "VALUE" in text, in order.
std::vector<std::string> string_values(const std::string &text, const std::string &key)
{
    std::vector<std::string> out;
    const std::string mark = "\"" + key + "\": \"";
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        auto from = at + mark.size();
        auto end = text.find('"', from);
        if (end == std::string::npos) break;
        out.push_back(text.substr(from, end - from));
    }
    return out;
}

}  // namespace

QtestLines::QtestLines() { socket_pair(fd_, qemu_fd_); }

QtestLines::~QtestLines()
{
    close_fd(fd_);
    close_fd(qemu_fd_);
}

// The chardev must be named "qtest": QEMU 7.2's -qtest looks its chardev
// up by that name ("chardev:ID" of another name is refused).  No log:
// QEMU's default is its stderr.
std::vector<std::string> QtestLines::qemu_arguments() const
{
    return {"-chardev", "socket,id=qtest,fd=" + std::to_string(qemu_fd_), "-qtest", "chardev:qtest", "-qtest-log",
            "none"};
}

void QtestLines::release_qemu_fd() { close_fd(qemu_fd_); }

bool QtestLines::set_wiring(Wiring wiring)
{
    std::lock_guard lock(mutex_);
    wiring_ = std::move(wiring);
    bool ok = true;
    for (auto &[source, line] : lines_) ok = drive(source) && ok;
    return ok;
}

bool QtestLines::set(std::size_t source, bool level, std::uint8_t interrupt_line)
{
    std::lock_guard lock(mutex_);
    Line &l = lines_[source];
    l.level = level;
    l.interrupt_line = interrupt_line;
    return drive(source);
}

// Moves the source's line to the input its wiring names now, and drives
// the inputs it left and joined to the OR of the lines on them.
bool QtestLines::drive(std::size_t source)
{
    if (!wiring_) return true;
    Line &l = lines_[source];
    const std::optional<IrqInput> before = l.input;
    l.input = wiring_(source, l.interrupt_line);
    bool ok = true;
    const std::optional<IrqInput> *inputs[] = {&before, &l.input};
    for (const auto *input : inputs) {
        if (!*input || (input == &l.input && before == l.input)) continue;
        bool level = false;
        for (const auto &[s, other] : lines_) level = level || (other.level && other.input == **input);
        auto it = driven_.find(**input);
        bool now = it != driven_.end() && it->second;
        if (level == now) continue;
        driven_[**input] = level;
        ok = send(**input, level) && ok;
    }
    return ok;
}

// A closed socket is QEMU gone (the run's end: a card's timer may still
// change its line after that): nothing more is sent, and it is no refusal.
// No answer in time leaves the stream out of step: nothing more is sent
// either, and the report says so.
bool QtestLines::send(const IrqInput &input, bool level)
{
    if (gone_ || silent_) return false;
    ++commands_;
    const std::string command =
        "set_irq_in " + input.path + " unnamed-gpio-in " + std::to_string(input.pin) + (level ? " 1\n" : " 0\n");
    if (fd_ < 0 || !send_all(fd_, command)) {
        gone_ = true;
        return false;
    }
    return answer();
}

// QEMU's answer to the command: "OK"; an "IRQ ..." line is an event of an
// interception, which this client never asks for, and is passed over.
bool QtestLines::answer()
{
    for (;;) {
        bool timed_out = false;
        auto l = read_line(fd_, read_, &timed_out);
        if (!l) {
            (timed_out ? silent_ : gone_) = true;
            return false;
        }
        if (l->rfind("IRQ ", 0) == 0) continue;
        if (*l == "OK" || l->rfind("OK ", 0) == 0) return true;
        ++refused_;
        return false;
    }
}

std::string QtestLines::trouble() const
{
    std::lock_guard lock(mutex_);
    std::string t;
    if (refused_ > 0) t += "; " + std::to_string(refused_) + " of " + std::to_string(commands_) + " commands refused";
    if (silent_) t += "; QEMU stopped answering";
    return t;
}

bool QtestLines::silent() const
{
    std::lock_guard lock(mutex_);
    return silent_;
}

std::uint64_t QtestLines::commands() const
{
    std::lock_guard lock(mutex_);
    return commands_;
}

std::uint64_t QtestLines::refused() const
{
    std::lock_guard lock(mutex_);
    return refused_;
}

Qmp::Qmp() { socket_pair(fd_, qemu_fd_); }

Qmp::~Qmp()
{
    close_fd(fd_);
    close_fd(qemu_fd_);
}

std::vector<std::string> Qmp::qemu_arguments() const
{
    return {"-chardev", "socket,id=qmp,fd=" + std::to_string(qemu_fd_), "-mon", "chardev=qmp,mode=control"};
}

void Qmp::release_qemu_fd() { close_fd(qemu_fd_); }

std::optional<std::string> Qmp::line() { return read_line(fd_, read_); }

bool Qmp::start()
{
    auto greeting = line();
    if (!greeting || greeting->find("\"QMP\"") == std::string::npos) return false;
    return execute("qmp_capabilities").has_value();
}

std::optional<std::string> Qmp::execute(const std::string &command, const std::string &arguments)
{
    std::string text = "{\"execute\": \"" + command + "\"";
    if (!arguments.empty()) text += ", \"arguments\": " + arguments;
    if (fd_ < 0 || !send_all(fd_, text + "}\n")) return std::nullopt;
    for (;;) {
        auto l = line();
        if (!l) return std::nullopt;
        if (l->find("\"error\"") != std::string::npos) return std::nullopt;
        if (l->find("\"return\"") != std::string::npos) return l;
        // an event: passed over
    }
}

std::vector<std::pair<std::string, std::string>> Qmp::qom_list(const std::string &path)
{
    std::vector<std::pair<std::string, std::string>> out;
    auto answer = execute("qom-list", "{\"path\": " + json_string(path) + "}");
    if (!answer) return out;
    auto names = string_values(*answer, "name");
    auto types = string_values(*answer, "type");
    for (std::size_t n = 0; n < names.size() && n < types.size(); ++n) out.emplace_back(names[n], types[n]);
    return out;
}

std::optional<std::string> Qmp::qom_get(const std::string &path, const std::string &property)
{
    auto answer =
        execute("qom-get", "{\"path\": " + json_string(path) + ", \"property\": " + json_string(property) + "}");
    if (!answer) return std::nullopt;
    auto at = answer->find("\"return\": ");
    if (at == std::string::npos) return std::nullopt;
    std::string value = answer->substr(at + 10);
    while (!value.empty() && (value.back() == '}' || value.back() == ' ')) value.pop_back();
    return value;
}

// QEMU puts the machine's devices that no bus or board names as a parent
// under /machine/unattached; the i440FX PC's 8259A pair is there (as
// device[N], N by creation order, which the runner does not rely on).
std::optional<Pics> find_pics(Qmp &qmp, std::string &error)
{
    constexpr char kParent[] = "/machine/unattached";
    Pics pics;
    for (const auto &[name, type] : qmp.qom_list(kParent)) {
        if (type != "child<isa-i8259>") continue;
        const std::string path = std::string(kParent) + "/" + name;
        auto master = qmp.qom_get(path, "master");
        if (master == "true")
            pics.master = path;
        else if (master == "false")
            pics.slave = path;
    }
    if (pics.master.empty() || pics.slave.empty()) {
        error = "QEMU shows no 8259A pair (isa-i8259, master and slave) under /machine/unattached";
        return std::nullopt;
    }
    return pics;
}

std::optional<IrqInput> pic_input(const Pics &pics, std::uint8_t irq_line)
{
    constexpr unsigned kInputs = 8;   // each 8259A's
    constexpr unsigned kCascade = 2;  // the master's input from the slave
    if (irq_line >= 2 * kInputs || irq_line == kCascade) return std::nullopt;
    if (irq_line < kInputs) return IrqInput{pics.master, irq_line};
    return IrqInput{pics.slave, irq_line - kInputs};
}

std::optional<std::string> find_ioapic(Qmp &qmp, std::string &error)
{
    constexpr char kHost[] = "/machine/q35";
    for (const auto &[name, type] : qmp.qom_list(kHost))
        if (name == "ioapic" && type == "child<ioapic>") return std::string(kHost) + "/" + name;
    error = "QEMU shows no I/O APIC (ioapic) under /machine/q35";
    return std::nullopt;
}

unsigned q35_bridged_card_gsi(unsigned root_port_slot, unsigned bridge_device, unsigned card_device)
{
    constexpr unsigned kPins = 4;
    constexpr unsigned kIntA = 0;
    // A PCI-to-PCI bridge's standard swizzle: a device's pin N reaches the
    // bridge's pin (N + device) mod 4; the root port passes its bus's pins
    // on the same way.
    const unsigned at_bridge = (kIntA + card_device) % kPins;
    const unsigned at_root_port = (at_bridge + bridge_device) % kPins;
    // ICH9's device interrupt route registers as QEMU sets them at reset
    // (lpc_ich9.c, ich9_cc_init): slot S's pin N to PIRQ E + (S + N) mod 4,
    // keeping PIRQ A..D free; in APIC mode PIRQ n drives I/O APIC input 16 + n.
    constexpr unsigned kPirqE = 4, kFirstPirqInput = 16;
    const unsigned pirq = kPirqE + (root_port_slot + at_root_port) % kPins;
    return kFirstPirqInput + pirq;
}

}  // namespace pc
