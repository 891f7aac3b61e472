// What pcrun makes of a run: the console split into the program's text and
// the loader's lines, QEMU's trace of port accesses, the speaker's sound,
// and the cards' records, turned into the report.  Host only.
#ifndef PC_PC_REPORT_H
#define PC_PC_REPORT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench.h"
#include "pc/card_server.h"

namespace pc {

// The debug console carries both: the loader's lines start with the byte
// 01h and end with LF; everything else is the program's, passed on with
// DOS's CR LF turned into LF.
class ConsoleSplitter {
public:
    // The program's text in what came; loader lines are kept.
    std::string feed(std::string_view bytes);
    const std::vector<std::string> &loader_lines() const { return lines_; }
    const std::string &program_text() const { return program_; }
    bool started() const;

private:
    bool in_line_ = false;
    bool cr_ = false;
    std::string line_, program_;
    std::vector<std::string> lines_;
};

// One access QEMU dispatched to a device model of its own process (with
// KVM, the 8259A pair, the 8254 and the local APIC are in the kernel and do
// not appear).
struct TraceAccess {
    double time = 0;  // seconds, wall clock
    bool write = false;
    std::uint64_t addr = 0, value = 0;
    unsigned size = 0;
    std::string name;  // the memory region's name
};
std::vector<TraceAccess> read_trace(const std::string &path);

// One line of QEMU's "log" trace backend into a, without its line end;
// false for a line that is no memory_region_ops_read/write.
bool parse_trace_line(std::string_view line, TraceAccess &a);

// Whether the report needs a traced access: the speaker's writes (the
// tones), the console's writes of the loader's line mark (the program's
// window), and every access a port violation can be (a port neither the
// program's nor its BIOS services', outside the cards' blocks).  Under TCG
// the program's own polling of port 61h and the 8254 is most of a trace
// (2.4 million reads of 61h in a production test) and none of it is.
bool report_needs(const TraceAccess &a);

// QEMU's trace as it is written, in pieces of any length: every line the
// report needs is kept (and, with keep_text, its text), the others only
// counted.
class TraceFilter {
public:
    explicit TraceFilter(bool keep_text = false) : keep_text_(keep_text) {}
    void feed(std::string_view bytes);
    void finish();  // a last line without its line end
    std::vector<TraceAccess> &accesses() { return kept_; }
    const std::string &text() const { return text_; }
    std::uint64_t lines() const { return lines_; }

private:
    void line(std::string_view text);
    bool keep_text_;
    std::string partial_, text_;
    std::vector<TraceAccess> kept_;
    std::uint64_t lines_ = 0;
};

// The mean frequency of the speaker's sound (QEMU writes only the time the
// speaker is on), or nothing when there was none.
std::optional<double> wav_frequency(const std::string &path);
// The same, with how long the speaker sounded in all (the length of the
// recording); nothing when there is no recording.
struct WavSound {
    std::optional<double> hz;
    double ms = 0;
};
std::optional<WavSound> wav_sound(const std::string &path);

// A card's line marks it under test when the program tested it
// (pc::program_tested, from its record).
struct CardFacts {
    bench::CardConfig config;
    CardRecord record;
};

struct RunFacts {
    bool kvm = false;         // else TCG
    std::string accel_asked;  // --accel: kvm, tcg or auto
    // How the cards' interrupts reached the PC: "irqfd (...)" under KVM,
    // "qtest (...)" under TCG; empty: not said.
    std::string interrupt;
    // QEMU's start to the loader's start line, as pcrun saw it on the
    // console (polled every 5 ms): the BIOS's POST and the boot.
    std::optional<double> boot_ms;
    bool timed_out = false;
    std::vector<std::string> loader_lines;
    std::vector<TraceAccess> trace;
    std::optional<double> tone_hz;
    std::vector<CardFacts> cards;
};

struct Tone {
    double start_ms;   // from the program's start
    double length_ms;  // negative: still sounding at the end
};

struct Report {
    std::string text;  // "pcrun: ..." lines
    bool loader_finished = false;
    bool unsupported = false;
    int exit_status = -1;
    std::vector<Tone> tones;
    bool left_as_found = false;
    std::uint64_t port_violations = 0;
    unsigned block_overlaps = 0;  // cards' blocks on the same ports at the end
    std::optional<double> program_ms;
};

Report make_report(const RunFacts &facts);

// A card's line in the report after "card N ", from its record: the
// subsystem ids (as its EEPROM made them), under-test and foreign, the
// blocks it decodes at the end, the accesses and the INT1 counts
// (CardRecord), without the line's end.
std::string card_fields(const CardRecord &record);

// The ports a program may have reached while it ran, directly or through
// the BIOS services it calls: see the definition.
bool port_expected(std::uint64_t port);

}  // namespace pc

#endif
