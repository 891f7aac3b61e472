#include "pc/pc_report.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace pc {

namespace {
constexpr char kLineMark = '\x01';
constexpr std::uint64_t kConsolePort = 0xE9;
constexpr std::uint64_t kSpeakerPort = 0x61;
constexpr unsigned kSpeakerOn = 0x03;  // timer 2 gate and speaker data
constexpr std::uint8_t kCascadeBit = 0x04;
constexpr char kCardRegionPrefix[] = "bar-region-";  // the proxy's regions of a card's BARs

std::string hex(std::uint64_t v, int digits)
{
    char b[32];
    std::snprintf(b, sizeof b, "%0*" PRIX64, digits, v);
    return b;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "KEY=HEX" in a loader line.
std::optional<unsigned> field(const std::string &line, const std::string &key)
{
    auto at = line.find(key + "=");
    if (at == std::string::npos) return std::nullopt;
    return static_cast<unsigned>(std::strtoul(line.c_str() + at + key.size() + 1, nullptr, 16));
}
}  // namespace

std::string ConsoleSplitter::feed(std::string_view bytes)
{
    std::string text;
    for (char c : bytes) {
        if (in_line_) {
            if (c == '\n') {
                lines_.push_back(line_);
                line_.clear();
                in_line_ = false;
            } else {
                line_ += c;
            }
            continue;
        }
        if (c == kLineMark) {
            in_line_ = true;
            continue;
        }
        if (cr_ && c != '\n') text += '\r';
        cr_ = c == '\r';
        if (!cr_) text += c;
    }
    program_ += text;
    return text;
}

bool ConsoleSplitter::started() const
{
    for (const auto &l : lines_)
        if (l.rfind("start", 0) == 0) return true;
    return false;
}

// Lines of QEMU's "log" trace backend:
//   PID@SECONDS.MICROS:memory_region_ops_write cpu 0 mr 0x... addr 0x61 value 0x23 size 1 name 'pcspk'
bool parse_trace_line(std::string_view text, TraceAccess &a)
{
    static constexpr std::string_view kEvent = ":memory_region_ops_";
    const auto at = text.find('@');
    const auto colon = text.find(kEvent);
    if (at == std::string_view::npos || colon == std::string_view::npos) return false;
    const std::string_view kind = text.substr(colon + kEvent.size(), 5);
    if (kind != "write" && kind.substr(0, 4) != "read") return false;
    // strtod and strtoull stop at the first character that is no digit; the
    // line is copied so that they never run past its end.
    const std::string line(text);
    a = TraceAccess{};
    a.time = std::strtod(line.c_str() + at + 1, nullptr);
    a.write = kind == "write";
    auto num = [&](const char *key) -> std::uint64_t {
        auto k = line.find(key, colon);
        return k == std::string::npos ? 0 : std::strtoull(line.c_str() + k + std::strlen(key), nullptr, 0);
    };
    a.addr = num(" addr ");
    a.value = num(" value ");
    a.size = static_cast<unsigned>(num(" size "));
    auto n = line.find(" name '", colon);
    if (n != std::string::npos) {
        auto e = line.find('\'', n + 7);
        a.name = line.substr(n + 7, e == std::string::npos ? std::string::npos : e - n - 7);
    }
    return true;
}

std::vector<TraceAccess> read_trace(const std::string &path)
{
    std::vector<TraceAccess> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        TraceAccess a;
        if (parse_trace_line(line, a)) out.push_back(a);
    }
    return out;
}

bool report_needs(const TraceAccess &a)
{
    if (a.write && a.addr == kSpeakerPort) return true;
    if (a.write && a.addr == kConsolePort && a.value == static_cast<unsigned char>(kLineMark)) return true;
    return !port_expected(a.addr) && a.name.rfind(kCardRegionPrefix, 0) != 0;
}

void TraceFilter::feed(std::string_view bytes)
{
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        if (end == std::string_view::npos) {
            partial_.append(bytes);
            return;
        }
        if (partial_.empty()) {
            line(bytes.substr(0, end));
        } else {
            partial_.append(bytes.substr(0, end));
            line(partial_);
            partial_.clear();
        }
        bytes.remove_prefix(end + 1);
    }
}

void TraceFilter::finish()
{
    if (!partial_.empty()) line(partial_);
    partial_.clear();
}

void TraceFilter::line(std::string_view text)
{
    ++lines_;
    // Most lines are reads of the ports the program polls: told from the
    // address alone, before the whole line is read.
    static constexpr std::string_view kRead = ":memory_region_ops_read ", kAddr = " addr ";
    if (const auto r = text.find(kRead); r != std::string_view::npos) {
        const auto k = text.find(kAddr, r);
        if (k != std::string_view::npos) {
            std::uint64_t addr = 0;
            std::string_view digits = text.substr(k + kAddr.size());
            if (digits.substr(0, 2) == "0x") {
                digits.remove_prefix(2);
                std::size_t n = 0;
                for (int d; n < digits.size() && n < 16 && (d = hex_digit(digits[n])) >= 0; ++n)
                    addr = addr << 4 | static_cast<std::uint64_t>(d);
                if (n > 0 && n < digits.size() && digits[n] == ' ' && port_expected(addr)) return;
            }
        }
    }
    TraceAccess a;
    if (!parse_trace_line(text, a) || !report_needs(a)) return;
    kept_.push_back(std::move(a));
    if (keep_text_) text_.append(text).append("\n");
}

std::optional<WavSound> wav_sound(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A canonical 44-byte header: 16-bit PCM, channels at 22, rate at 24.
    if (d.size() <= 44 || std::memcmp(d.data(), "RIFF", 4) != 0) return std::nullopt;
    auto u16 = [&](std::size_t o) { return static_cast<unsigned>(static_cast<unsigned char>(d[o]) | static_cast<unsigned char>(d[o + 1]) << 8); };
    unsigned channels = u16(22);
    unsigned rate = u16(24) | u16(26) << 16;
    if (channels == 0 || rate == 0 || u16(34) != 16) return std::nullopt;
    std::size_t frames = (d.size() - 44) / (2 * channels);
    WavSound sound;
    sound.ms = static_cast<double>(frames) * 1000 / rate;
    if (frames < 64) return sound;
    std::vector<int> s(frames);
    double mean = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        s[i] = static_cast<std::int16_t>(u16(44 + i * 2 * channels));
        mean += s[i];
    }
    mean /= static_cast<double>(frames);
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < frames; ++i)
        if ((s[i - 1] - mean) * (s[i] - mean) < 0) ++crossings;
    if (crossings > 0) sound.hz = static_cast<double>(crossings) / 2 / (static_cast<double>(frames) / rate);
    return sound;
}

std::optional<double> wav_frequency(const std::string &path)
{
    auto sound = wav_sound(path);
    return sound ? sound->hz : std::nullopt;
}

// The program may touch the interrupt controllers, the tone's timer channel
// and port 61h, and the console through the loader's DOS; the BIOS services
// it calls reach further, and their ports cannot be told from the program's
// in a trace of the PC: the keyboard controller (int 16h and the keyboard
// interrupt), the RTC (the BIOS wait, int 15h AH = 86h, runs on its periodic
// interrupt), PCI configuration mechanism 1 (the PCI BIOS) and SeaBIOS's
// own debug port.  The cards' blocks are judged by the cards themselves.
bool port_expected(std::uint64_t port)
{
    switch (port) {
    case 0x20: case 0x21: case 0xA0: case 0xA1:  // 8259A pair
    case 0x40: case 0x42: case 0x43: case 0x61:  // 8254, speaker (the BIOS reads channel 0)
    case 0xE9:                                   // the console
    case 0x60: case 0x64:                        // keyboard controller (BIOS)
    case 0x70: case 0x71:                        // RTC (BIOS wait)
    case 0x402:                                  // SeaBIOS's debug port
        return true;
    default: return port >= 0xCF8 && port <= 0xCFF;  // PCI BIOS
    }
}

std::string card_fields(const CardRecord &rec)
{
    std::ostringstream o;
    // The ids the PC saw, as the card's EEPROM made them.
    bool foreign = !bench::has_card_subsystem_ids(rec.ids);
    o << "sub " << hex(rec.ids.subvendor, 4) << ":" << hex(rec.ids.subid, 4)
      << (program_tested(rec) ? " under-test" : "") << (foreign ? " foreign" : "") << " bar1 " << hex(rec.lcr_base, 4)
      << " bar2 " << hex(rec.asic_base, 4) << " irq " << unsigned(rec.irq_line) << " bridge-accesses "
      << rec.bridge_accesses << " asic-accesses " << rec.asic_accesses << " outside " << rec.outside
      << " int1-raised-enabled " << rec.int1_raised_enabled << " int1-requests " << rec.int1_requests
      << " int1-served " << rec.int1_served << " int1-served-at-enable " << rec.int1_served_at_enable;
    char ms[48];
    std::snprintf(ms, sizeof ms, " int1-enabled-ms %.1f", rec.int1_enabled_ms);
    o << ms;
    return o.str();
}

namespace {

// The lines about the PC itself: KVM or TCG, and how long it took to boot.
void put_pc_lines(const RunFacts &f, std::ostream &o)
{
    o << "pcrun: kvm " << (f.kvm ? "yes" : "no") << "\n";
    if (!f.accel_asked.empty()) o << "pcrun: accel " << (f.kvm ? "kvm" : "tcg") << " (asked " << f.accel_asked << ")\n";
    if (!f.interrupt.empty()) o << "pcrun: interrupt " << f.interrupt << "\n";
    if (f.boot_ms) {
        char b[64];
        std::snprintf(b, sizeof b, "pcrun: boot-ms %.0f\n", *f.boot_ms);
        o << b;
    }
}

// What the loader saw of the PC at the program's start and end.
struct LoaderFacts {
    std::optional<unsigned> start_masks, start_61, end_masks, end_61;
    std::vector<std::string> vectors;  // the vectors the program left changed
};

// The loader's lines: the PC at start and end into the facts; the exit
// status, whether the loader finished and whether the program asked for a
// DOS call the loader does not serve into the report; what else the loader
// said passed on.
LoaderFacts read_loader_lines(const std::vector<std::string> &lines, Report &r, std::ostream &o)
{
    LoaderFacts l;
    for (const auto &line : lines) {
        if (line.rfind("start", 0) == 0) {
            l.start_masks = field(line, "masks");
            l.start_61 = field(line, "port61");
        } else if (line.rfind("end", 0) == 0) {
            r.exit_status = static_cast<int>(field(line, "status").value_or(0));
            l.end_masks = field(line, "masks");
            l.end_61 = field(line, "port61");
        } else if (line.rfind("vector ", 0) == 0) {
            l.vectors.push_back(line.substr(7));
        } else if (line == "done") {
            r.loader_finished = true;
        } else if (line.rfind("unsupported", 0) == 0) {
            r.unsupported = true;
            o << "pcrun: " << line << " (the loader serves int 21h AH = 02h 09h 0Bh 25h 35h 40h 4Ch only)\n";
        } else {
            o << "pcrun: loader: " << line << "\n";
        }
    }
    return l;
}

// The program's window in the trace: from the loader's start line to its
// end line (the first two lines it writes).
struct ProgramWindow {
    double t0 = 0, t1 = 0;  // the two lines' times
    int marks = 0;          // the loader's lines in the trace
    std::size_t from = 0, to = 0;
};

ProgramWindow program_window(const std::vector<TraceAccess> &trace)
{
    ProgramWindow w;
    w.to = trace.size();
    for (std::size_t i = 0; i < trace.size(); ++i) {
        const auto &a = trace[i];
        if (a.write && a.addr == kConsolePort && a.value == static_cast<unsigned char>(kLineMark) &&
            a.name != "" && a.size == 1) {
            if (w.marks == 0) {
                w.t0 = a.time;
                w.from = i;
            } else if (w.marks == 1) {
                w.t1 = a.time;
                w.to = i;
            }
            ++w.marks;
        }
    }
    return w;
}

// Tones: port 61h with the gate and the speaker data both on, from the
// program's start.
void put_tones(const RunFacts &f, const ProgramWindow &w, Report &r, std::ostream &o)
{
    std::optional<double> on;
    for (std::size_t i = w.from; i < f.trace.size(); ++i) {
        const auto &a = f.trace[i];
        if (!a.write || a.addr != kSpeakerPort) continue;
        bool sounding = (a.value & kSpeakerOn) == kSpeakerOn;
        if (sounding && !on) on = a.time;
        if (!sounding && on) {
            r.tones.push_back({(*on - w.t0) * 1000, (a.time - *on) * 1000});
            on.reset();
        }
    }
    if (on) r.tones.push_back({(*on - w.t0) * 1000, -1});
    for (const auto &t : r.tones) {
        char b[96];
        if (t.length_ms < 0)
            std::snprintf(b, sizeof b, "pcrun: tone at %.0f ms still sounding at the end\n", t.start_ms);
        else
            std::snprintf(b, sizeof b, "pcrun: tone at %.0f ms for %.0f ms\n", t.start_ms, t.length_ms);
        o << b;
    }
    if (r.tones.empty()) return;
    if (f.tone_hz) {
        char b[64];
        std::snprintf(b, sizeof b, "pcrun: tone-frequency %.0f Hz\n", *f.tone_hz);
        o << b;
    } else {
        o << "pcrun: tone-frequency n/a (no sound recorded)\n";
    }
}

// The PC as found and as left: the interrupt masks (the cascade may stay
// open when the program tested a card on the slave), the speaker, the
// vectors.
void put_pc_left(const RunFacts &f, const LoaderFacts &l, Report &r, std::ostream &o)
{
    if (!l.start_masks || !l.end_masks) return;
    bool cascade_allowed = false;
    for (const auto &c : f.cards)
        if (program_tested(c.record) && c.record.irq_line >= 8 && c.record.irq_line <= 15) cascade_allowed = true;
    o << "pcrun: masks start " << hex(*l.start_masks, 4) << " end " << hex(*l.end_masks, 4) << "\n";
    o << "pcrun: port61 start " << hex(*l.start_61, 2) << " end " << hex(*l.end_61, 2) << "\n";
    unsigned diff = *l.start_masks ^ *l.end_masks;
    bool masks_ok = diff == 0 || (cascade_allowed && diff == (kCascadeBit << 8) && !(*l.end_masks & (kCascadeBit << 8)));
    bool speaker_ok = (*l.start_61 & kSpeakerOn) == (*l.end_61 & kSpeakerOn);
    for (const auto &v : l.vectors) o << "pcrun: vector-changed " << v << "\n";
    r.left_as_found = masks_ok && speaker_ok && l.vectors.empty();
    o << "pcrun: pc-left-as-found " << (r.left_as_found ? "yes" : "no");
    if (!masks_ok) o << " (masks)";
    if (!speaker_ok) o << " (speaker)";
    if (!l.vectors.empty()) o << " (vectors)";
    o << "\n";
}

// Accesses to the PC's other devices while the program ran.
void put_port_violations(const RunFacts &f, const ProgramWindow &w, Report &r, std::ostream &o)
{
    if (w.marks == 0) return;
    for (std::size_t i = w.from; i < w.to && i < f.trace.size(); ++i) {
        const auto &a = f.trace[i];
        if (a.name.rfind(kCardRegionPrefix, 0) == 0 || port_expected(a.addr)) continue;
        if (r.port_violations++ < 16)
            o << "pcrun: port-violation " << (a.write ? "write " : "read ") << hex(a.addr, 4) << " value "
              << hex(a.value, 2) << " size " << a.size << " (" << a.name << ")\n";
    }
    o << "pcrun: port-violations " << r.port_violations << "\n";
}

// A line for each card: the ids the PC saw, as the card's EEPROM made them,
// where the BIOS put it, and what reached it.
void put_cards(const RunFacts &f, std::ostream &o)
{
    for (std::size_t n = 0; n < f.cards.size(); ++n) {
        const auto &rec = f.cards[n].record;
        o << "pcrun: card " << n << " " << card_fields(rec) << "\n";
        for (const auto &s : rec.outside_samples) o << "pcrun: card " << n << " outside " << s << "\n";
    }
}

// Two devices decoding the same ports: whichever QEMU picks hides the
// other, so an access meant for one reaches the other's registers.
void put_block_overlaps(const RunFacts &f, Report &r, std::ostream &o)
{
    struct Block {
        std::size_t card;
        const char *bar;
        unsigned base, size;
    };
    std::vector<Block> blocks;
    for (std::size_t n = 0; n < f.cards.size(); ++n) {
        const auto &rec = f.cards[n].record;
        if (rec.lcr_base) blocks.push_back({n, "bar1", rec.lcr_base, bench::Card::kLcrPorts});
        if (rec.asic_base) blocks.push_back({n, "bar2", rec.asic_base, bench::Card::kAsicPorts});
    }
    for (std::size_t i = 0; i < blocks.size(); ++i)
        for (std::size_t j = i + 1; j < blocks.size(); ++j) {
            const auto &a = blocks[i], &b = blocks[j];
            if (a.base < b.base + b.size && b.base < a.base + a.size) {
                ++r.block_overlaps;
                o << "pcrun: block-overlap card " << a.card << " " << a.bar << " " << hex(a.base, 4) << " card "
                  << b.card << " " << b.bar << " " << hex(b.base, 4) << "\n";
            }
        }
}

}  // namespace

Report make_report(const RunFacts &f)
{
    Report r;
    std::ostringstream o;
    put_pc_lines(f, o);
    const LoaderFacts loader = read_loader_lines(f.loader_lines, r, o);
    if (f.timed_out) o << "pcrun: time limit: the run was ended\n";
    if (!loader.start_masks) o << "pcrun: the program never started\n";

    const ProgramWindow window = program_window(f.trace);
    if (window.marks >= 2) {
        r.program_ms = (window.t1 - window.t0) * 1000;
        char b[64];
        std::snprintf(b, sizeof b, "%.0f", *r.program_ms);
        o << "pcrun: program-time-ms " << b << "\n";
    }
    if (r.exit_status >= 0 && !r.unsupported) o << "pcrun: exit-status " << r.exit_status << "\n";

    put_tones(f, window, r, o);
    put_pc_left(f, loader, r, o);
    put_port_violations(f, window, r, o);
    put_cards(f, o);
    put_block_overlaps(f, r, o);
    r.text = o.str();
    return r;
}

}  // namespace pc
