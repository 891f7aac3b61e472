/*
 * Turns the guest's text lines and QEMU's trace into the report that run() prints. GuestLines cuts
 * the serial bytes into whole lines, and its queries scan those stored lines again on each call,
 * so they may be asked while the guest still runs. After the run, make_report feeds the finished
 * lines through a fresh GuestLines, joins the cards' records to the PCI devices the guest listed,
 * and adds the port counts that watch_port took earlier. The exit status and the fault flag it
 * sets decide what run() returns.
 */
#include "linuxrun/linux_report.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "pc/pc_report.h"

namespace linuxrun {

namespace {

std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// The space added to word makes it match whole words only: "bind" takes "bind 1" or a bare "bind"
// but not "bind-failed", which make_report treats as a fault.
bool starts(const std::string &line, const char *word)
{
    std::string w = std::string(word) + " ";
    return line.rfind(w, 0) == 0 || line == word;
}

// "0000:02:08.0": the bus and the device.
bool bus_device(const std::string &bdf, unsigned &bus, unsigned &device)
{
    // The fields are hex, so "0000:02:1f.0" gives device 31. On false, bus and device may be half
    // filled and must not be used.
    unsigned domain = 0, function = 0;
    return std::sscanf(bdf.c_str(), "%x:%x:%x.%x", &domain, &bus, &device, &function) == 4;
}

std::string hex(unsigned v, int digits)
{
    char b[16];
    std::snprintf(b, sizeof b, "%0*X", digits, v);
    return b;
}

// QEMU's PCIe-to-PCI bridge (pcie-pci-bridge), the cards' bridge.
constexpr char kCardsBridgeIds[] = "1B36:000E";

}  // namespace

// A line may arrive in pieces: "up 1." and then "25\n" store the single line "up 1.25". Until its
// newline comes, the text stays in partial_ and no query sees it.
void GuestLines::feed(const std::string &bytes)
{
    for (char c : bytes) {
        if (c == '\r') continue;
        if (c != '\n') {
            partial_ += c;
            continue;
        }
        lines_.push_back(partial_);
        partial_.clear();
    }
}

bool GuestLines::up() const { return uptime("up").has_value(); }
bool GuestLines::started() const { return uptime("start").has_value(); }

// The first line that begins with word decides, and its last word is the time. So "exit 3 12.50"
// gives 12.5 here while exit_status() takes the 3. A line of the word alone still counts as seen,
// with time 0.
std::optional<double> GuestLines::uptime(const char *word) const
{
    for (const auto &l : lines_) {
        if (!starts(l, word)) continue;
        auto w = words(l);
        return std::strtod(w.back().c_str(), nullptr);
    }
    return std::nullopt;
}

std::optional<int> GuestLines::exit_status() const
{
    for (const auto &l : lines_) {
        auto w = words(l);
        if (w.size() >= 2 && w[0] == "exit") return std::atoi(w[1].c_str());
    }
    return std::nullopt;
}

std::vector<GuestDevice> GuestLines::devices() const
{
    std::vector<GuestDevice> out;
    for (const auto &l : lines_) {
        auto w = words(l);
        // device BDF IDS sub SUB class CLASS driver [D] group G
        if (w.size() >= 9 && w[0] == "device") {
            // With a driver the line has 11 words and the name is w[8]. Without one it has 10,
            // w[8] is the word "group", and the driver stays empty. The group is last in both
            // forms.
            GuestDevice d{w[1], w[2], w[4], w[6], w.size() >= 11 ? w[8] : "", w.back(), {}};
            out.push_back(d);
        } else if (w.size() == 6 && w[0] == "resource") {
            // A resource line joins a device already in out, so it has to come after that device's
            // own line; otherwise it is dropped.
            for (auto &d : out)
                if (d.bdf == w[1]) d.resources.push_back(w[2] + " " + w[3] + " " + w[4] + " " + w[5]);
        }
    }
    return out;
}

WatchedPort watch_port(const std::string &trace, std::uint16_t port, std::uint16_t mark)
{
    WatchedPort w;
    w.port = port;
    w.traced = true;
    int marks = 0;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        const bool read = line.rfind("memory_region_ops_read ", 0) == 0;
        if (!read && line.rfind("memory_region_ops_write ", 0) != 0) continue;
        auto at = line.find(" addr 0x");
        if (at == std::string::npos) continue;
        // The 8 skips " addr 0x", and strtoul stops at the space after the digits.
        const unsigned long addr = std::strtoul(line.c_str() + at + 8, nullptr, 16);
        // marks is 0 before the program, 1 while it runs and 2 after it. Further reads of the mark
        // fall through to the next test, which drops them because marks is no longer 1.
        if (read && addr == mark && marks < 2) {
            ++marks;
            continue;
        }
        if (marks != 1 || addr != port) continue;
        ++(read ? w.reads : w.writes);
        auto name = line.find(" name '");
        // The 7 skips " name '", and the region's name runs to the next quote. A line without a
        // name is still counted, under "?".
        std::string region = name == std::string::npos ? "?" : line.substr(name + 7, line.find('\'', name + 7) - name - 7);
        bool known = false;
        for (const auto &r : w.regions) known = known || r == region;
        if (!known) w.regions.push_back(region);
    }
    return w;
}

std::optional<unsigned> cards_bus(const std::vector<std::string> &guest_lines)
{
    for (const auto &l : guest_lines) {
        auto w = words(l);
        // The bus number is read as decimal, whereas bus_device reads addresses as hex: "10" here
        // is the bus written 0a in an address.
        if (w.size() == 5 && w[0] == "bridge" && w[2] == kCardsBridgeIds) return std::atoi(w[4].c_str());
    }
    return std::nullopt;
}

Report make_report(const RunFacts &f)
{
    Report r;
    std::ostringstream o;
    o << "linuxrun: kvm " << (f.kvm ? "yes" : "no") << "\n";
    o << "linuxrun: accel " << (f.kvm ? "kvm" : "tcg") << " (asked " << f.accel_asked
      << (f.accel_why.empty() ? "" : ": " + f.accel_why) << ")\n";
    if (!f.interrupt.empty()) o << "linuxrun: interrupt " << f.interrupt << "\n";
    if (!f.kernel.empty()) o << "linuxrun: kernel " << f.kernel << "\n";
    char b[96];
    if (f.boot_ms) {
        std::snprintf(b, sizeof b, "linuxrun: boot-ms %.0f\n", *f.boot_ms);
        o << b;
    }

    GuestLines g;
    // The lines come without their ends, and feed() stores a line only at a newline, so one is put
    // back.
    for (const auto &l : f.guest_lines) g.feed(l + "\n");
    const auto devices = g.devices();
    // The init's own account, in its order: the modules, the binding, the
    // bus and its IOMMU groups.
    bool any_bound = false;
    for (const auto &l : f.guest_lines) {
        if (starts(l, "module-failed") || starts(l, "bind-failed") || starts(l, "no-console")) {
            // run() returns its fault status for this even when the program itself ended with 0.
            r.guest_fault = true;
            o << "linuxrun: guest " << l << "\n";
        } else if (starts(l, "modules") || starts(l, "bind") || starts(l, "group") || starts(l, "bridge")) {
            any_bound = any_bound || starts(l, "bind");
            o << "linuxrun: guest " << l << "\n";
        }
    }
    for (const auto &d : devices) {
        o << "linuxrun: guest device " << d.bdf << " " << d.ids << " sub " << d.sub << " class " << d.cls
          << " driver " << (d.driver.empty() ? "none" : d.driver) << " group " << d.group << "\n";
        for (const auto &res : d.resources) o << "linuxrun: guest resource " << d.bdf << " " << res << "\n";
    }
    if (g.up() && !any_bound) o << "linuxrun: guest bound nothing (no PCI-7E5C on its bus)\n";

    if (f.timed_out) o << "linuxrun: time limit: the run was ended\n";
    if (!g.up())
        o << "linuxrun: the guest's init never ran\n";
    else if (!g.started())
        o << "linuxrun: the program never started\n";
    // Both times are needed, so a program that never ended gets no line. Uptimes are in seconds:
    // start 7.25 and exit 9.75 give 2500 ms.
    auto start = g.uptime("start"), end = g.uptime("exit");
    if (start && end) {
        std::snprintf(b, sizeof b, "linuxrun: program-time-ms %.0f\n", (*end - *start) * 1000);
        o << b;
    }
    // Stays empty when no exit line came; run() then returns the time limit's status or a fault
    // instead.
    r.exit_status = g.exit_status();
    if (r.exit_status) o << "linuxrun: exit-status " << *r.exit_status << "\n";
    // The signal the init sent and when: the guest's uptime (in 10 ms
    // steps) from the program's start (its process's first sign, the pid
    // it wrote) to the signal; or why none.
    if (!f.signal.empty()) {
        bool sent = false;
        for (const auto &l : f.guest_lines) {
            auto w = words(l);
            // The four words are "signal", its name, the program's start and the sending time,
            // both as uptimes in seconds.
            if (w.size() != 4 || w[0] != "signal") continue;
            sent = true;
            std::snprintf(b, sizeof b, " sent-ms %.0f",
                          (std::strtod(w[3].c_str(), nullptr) - std::strtod(w[2].c_str(), nullptr)) * 1000);
            o << "linuxrun: signal " << w[1] << b << "\n";
        }
        // Said only when the program ended by itself. Without an exit status, as after a time
        // limit, that reason would not hold.
        if (!sent && r.exit_status) o << "linuxrun: signal " << f.signal << " not sent (the program ended first)\n";
    }
    // Whether the program left its terminal's settings as it found them.
    for (const auto &l : f.guest_lines)
        if (starts(l, "terminal-restored")) o << "linuxrun: " << l << "\n";
    // The speaker, as QEMU recorded it: only while it sounds.
    if (f.tone_ms > 0) {
        std::snprintf(b, sizeof b, "linuxrun: tone-ms %.0f\n", f.tone_ms);
        o << b;
    }
    if (f.tone_hz) {
        std::snprintf(b, sizeof b, "linuxrun: tone-frequency %.0f Hz\n", *f.tone_hz);
        o << b;
    }

    // Without a bridge line there is no bus to match, and each card is reported as "unseen" with
    // driver "none".
    const auto bus = cards_bus(f.guest_lines);
    for (std::size_t n = 0; n < f.cards.size(); ++n) {
        const auto &c = f.cards[n];
        // The card's function in the guest: its device on the bridge's
        // secondary bus.
        const GuestDevice *seen = nullptr;
        for (const auto &d : devices) {
            unsigned b_ = 0, dev = 0;
            // On bus 2, the card at device 8 matches "0000:02:08.0". Testing bus first keeps *bus
            // from being read when empty. seen points into devices, which must stay unchanged
            // while it is used.
            if (bus && bus_device(d.bdf, b_, dev) && b_ == *bus && dev == c.device) seen = &d;
        }
        o << "linuxrun: card " << n << " " << (seen ? seen->bdf : "unseen") << " driver "
          << (seen && !seen->driver.empty() ? seen->driver : "none") << " " << pc::card_fields(c.record)
          << " config-reads " << c.record.config_reads << " config-writes " << c.record.config_writes << " resets "
          << c.record.resets << " int-enabled-at-end " << (pc::interrupt_enabled_left(c.record) ? "yes" : "no")
          << " intcsr-at-end " << hex(c.record.intcsr_left, 2) << " eeprom-write-enabled-at-end "
          << (c.record.eeprom_write_enabled ? "yes" : "no") << " eeprom-select-at-end "
          << (c.record.eeprom_select_left ? "high" : "low") << "\n";
        for (const auto &s : c.record.outside_samples) o << "linuxrun: card " << n << " outside " << s << "\n";
    }
    for (const auto &w : f.watched) {
        o << "linuxrun: port " << hex(w.port, 4);
        // A missing trace is said outright, so that its zero counts are not taken for a port the
        // program left alone.
        if (!w.traced) {
            o << " not traced (QEMU wrote no trace)\n";
            continue;
        }
        o << " reads " << w.reads << " writes " << w.writes << " while the program ran";
        if (!w.regions.empty()) {
            o << " (served by";
            for (const auto &region : w.regions) o << " " << region;
            o << ")";
        }
        o << "\n";
    }
    r.text = o.str();
    return r;
}

}  // namespace linuxrun
