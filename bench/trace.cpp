/*
 * Turns the state of the simulated card and PC into a VCD text file that, after the initial
 * values, holds only the bits that changed. BenchTrace reads the devices through const references
 * and hands their signals to VcdWriter::change, which holds values back until time advances; flush
 * then writes the differences under one timestamp. The constructor declares the wires and ends the
 * definitions, before_access and sample feed the writer from then on, and close finishes it and
 * closes the file. The referenced devices must outlive an open trace, because the destructor still
 * reads the clock and the speaker.
 */
#include "bench/trace.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "devices/card.h"
#include "devices/pic.h"
#include "devices/speaker.h"

namespace bench {

namespace {
// Identifier codes: printable ASCII from '!' to '~', base 94.
std::string vcd_code(std::size_t n)
{
    constexpr unsigned kFirst = '!', kCount = '~' - '!' + 1;
    std::string code;
    // Digits go out lowest first and the loop runs at least once: 0 gives "!", 93 gives "~", and
    // 94 takes two characters. Different numbers never share a code.
    do {
        code += static_cast<char>(kFirst + n % kCount);
        n /= kCount;
    } while (n != 0);
    return code;
}

std::uint64_t bit(unsigned value, unsigned n) { return (value >> n) & 1u; }
}  // namespace

// --- VcdWriter -------------------------------------------------------------------

VcdWriter::VcdWriter(std::FILE *out) : out_(out)
{
    std::fputs("$version PCI-7E5C simulated bench $end\n", out_);
    std::fputs("$timescale 1 ns $end\n", out_);
}

void VcdWriter::begin_scope(std::string_view name)
{
    std::fprintf(out_, "$scope module %.*s $end\n", static_cast<int>(name.size()), name.data());
}

void VcdWriter::end_scope() { std::fputs("$upscope $end\n", out_); }

int VcdWriter::add_wire(std::string_view name, unsigned width, std::uint64_t initial)
{
    if (defined_) throw std::logic_error("vcd: a wire declared after the definitions");
    if (width == 0 || width > 64) throw std::invalid_argument("vcd: wire width");
    // Shifting by 64 is undefined, so a full-width wire skips the mask. Stray high bits left in
    // place would count as a difference in flush() and produce a timestamp with no bits under it.
    if (width < 64) initial &= (std::uint64_t{1} << width) - 1;
    Wire w{{}, width, initial, initial, false};
    const int len = static_cast<int>(name.size());
    if (width == 1) {
        w.codes.push_back(vcd_code(codes_++));
        std::fprintf(out_, "$var wire 1 %s %.*s $end\n", w.codes[0].c_str(), len, name.data());
    } else {
        // One scalar per bit, the top bit first ("cnt1 [15]" .. "cnt1 [0]"):
        // in that order GTKWave joins them into cnt1[15:0], not [0:15].
        w.codes.resize(width);
        for (unsigned k = width; k-- > 0;) {
            // Codes are handed out from the top bit down but stored at the bit's own index, so
            // write_bits can look up bit k directly.
            w.codes[k] = vcd_code(codes_++);
            std::fprintf(out_, "$var wire 1 %s %.*s [%u] $end\n", w.codes[k].c_str(), len, name.data(), k);
        }
    }
    wires_.push_back(std::move(w));
    return static_cast<int>(wires_.size() - 1);
}

void VcdWriter::end_definitions()
{
    defined_ = true;
    std::fputs("$enddefinitions $end\n#0\n$dumpvars\n", out_);
    // The all-ones mask forces out each bit; value and written are still equal here, so their
    // difference would select none.
    for (const Wire &w : wires_) write_bits(w, w.written, ~std::uint64_t{0});
    std::fputs("$end\n", out_);
}

void VcdWriter::write_bits(const Wire &w, std::uint64_t v, std::uint64_t changed)
{
    // With the XOR that flush() passes, a counter going from 7 to 8 writes four lines (0111 to
    // 1000), and from 8 to 9 just one.
    for (unsigned k = 0; k < w.width; ++k)
        if ((changed >> k) & 1u) std::fprintf(out_, "%c%s\n", (v >> k) & 1u ? '1' : '0', w.codes[k].c_str());
}

void VcdWriter::change(Nanos t, int wire, std::uint64_t value)
{
    if (!defined_ || finished_) return;
    Wire &w = wires_.at(static_cast<std::size_t>(wire));
    if (w.width < 64) value &= (std::uint64_t{1} << w.width) - 1;
    // A later time closes the pending group, which must be flushed under its old timestamp before
    // pending_time_ moves. An earlier t joins the group: a report for 1005 after one for 1010 is
    // stamped 1010.
    if (t > pending_time_) {
        flush();
        pending_time_ = t;
    }
    if (value == w.value) return;
    w.value = value;
    // The flag keeps a wire from entering dirty_ twice when it changes repeatedly within one
    // group; the last value wins.
    if (!w.dirty) {
        w.dirty = true;
        dirty_.push_back(wire);
    }
}

void VcdWriter::flush()
{
    bool stamped = false;
    for (int i : dirty_) {
        Wire &w = wires_[static_cast<std::size_t>(i)];
        w.dirty = false;
        if (w.value == w.written) continue;  // changed and changed back
        // The stamp waits for the first real difference, so a group that cancelled out leaves no
        // trace. Changes at time 0 need none, as #0 is already in the file.
        if (!stamped && pending_time_ > written_time_) {
            std::fprintf(out_, "#%llu\n", static_cast<unsigned long long>(pending_time_));
            written_time_ = pending_time_;
        }
        stamped = true;
        write_bits(w, w.value, w.value ^ w.written);
        w.written = w.value;
    }
    dirty_.clear();
}

void VcdWriter::finish(Nanos t)
{
    if (finished_) return;
    if (!defined_) end_definitions();
    flush();
    // The flush may have written a time beyond t, such as a chip select held past the clock; a
    // stamp for t would then run backwards, so it is left out.
    if (t > written_time_) std::fprintf(out_, "#%llu\n", static_cast<unsigned long long>(t));
    finished_ = true;
}

// --- BenchTrace ------------------------------------------------------------------

BenchTrace::BenchTrace(const std::string &path, const Clock &clock, const Card &card_under_test,
                       const std::vector<std::unique_ptr<Card>> &cards, const PicPair &pics, const Speaker &speaker)
    : clock_(clock), card_(card_under_test), cards_(cards), pics_(pics), speaker_(speaker), path_(path),
      irq_line_(card_under_test.irq_line())
{
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr) throw std::runtime_error("cannot write the trace " + path + ": " + std::strerror(errno));
    vcd_ = std::make_unique<VcdWriter>(file_);
    VcdWriter &v = *vcd_;

    const Asic &asic = card_.asic;
    const AsicInputs &in = asic.inputs();
    std::uint8_t top = card_.bridge.read_byte(Plx9050::kCntrlTop);
    // Seeds the edge detection in sample(), so that a fall of the chip select is recognised at the
    // very first sample.
    cs_ = (top & Plx9050::kTopSelect) != 0;
    v.begin_scope("bench");
    v.begin_scope("card");
    v.begin_scope("asic");
    for (unsigned k = 0; k < 8; ++k) id_.dout[k] = v.add_wire("do" + std::to_string(k), 1, bit(asic.outputs(), k));
    for (unsigned k = 0; k < 8; ++k) id_.din[k] = v.add_wire("di" + std::to_string(k), 1, bit(in.di, k));
    for (unsigned ch = 0; ch < 3; ++ch) {
        std::string n = std::to_string(ch + 1);
        id_.a[ch] = v.add_wire("a" + n, 1, bit(in.a, ch));
        id_.b[ch] = v.add_wire("b" + n, 1, bit(in.b, ch));
        id_.z[ch] = v.add_wire("z" + n, 1, bit(in.z, ch));
    }
    for (int ch = 0; ch < 3; ++ch) id_.cnt[ch] = v.add_wire("cnt" + std::to_string(ch + 1), 16, asic.counter(ch));
    id_.int0 = v.add_wire("int0", 1, asic.int0_request());
    id_.int1 = v.add_wire("int1", 1, asic.int1_request());
    v.end_scope();
    v.begin_scope("bridge");
    id_.inta_n = v.add_wire("inta_n", 1, !card_.interrupt_asserted());
    v.end_scope();
    v.begin_scope("eeprom");
    id_.cs = v.add_wire("ee_cs", 1, cs_);
    id_.sk = v.add_wire("ee_sk", 1, (top & Plx9050::kTopClock) != 0);
    id_.di = v.add_wire("ee_di", 1, (top & Plx9050::kTopDataIn) != 0);
    id_.dout_ee = v.add_wire("ee_do", 1, (top & Plx9050::kTopDataOut) != 0);
    v.end_scope();
    v.end_scope();  // card
    v.begin_scope("pc");
    id_.irq = v.add_wire(irq_line_ >= 0 ? "irq" + std::to_string(irq_line_) : std::string("irq"), 1, irq_level());
    id_.intr = v.add_wire("intr", 1, pics_.intr());
    id_.speaker = v.add_wire("speaker", 1, speaker_.output_at(clock_.now));
    v.end_scope();
    v.end_scope();  // bench
    v.end_definitions();
    // Speaker edges are searched from here on; the level at this moment is already the wire's
    // initial value.
    speaker_time_ = clock_.now;
}

// The error text is dropped here, so a caller who wants it must call close() first.
BenchTrace::~BenchTrace() { close(); }

bool BenchTrace::irq_level() const
{
    // A negative line means no interrupt input: the wire is then named plain "irq" and stays low.
    if (irq_line_ < 0) return false;
    for (const auto &c : cards_)
        if (c->irq_line() == irq_line_ && c->interrupt_asserted()) return true;
    return false;
}

void BenchTrace::speaker_edges_until(Nanos t)
{
    // Steps from edge to edge, each search starting at the edge just written, until there is none
    // or it lies after t.
    for (auto e = speaker_.next_output_change(speaker_time_); e && *e <= t; e = speaker_.next_output_change(*e))
        vcd_->change(*e, id_.speaker, speaker_.output_at(*e));
    if (t > speaker_time_) speaker_time_ = t;
}

void BenchTrace::before_access()
{
    if (vcd_) speaker_edges_until(clock_.now);
}

void BenchTrace::sample()
{
    if (!vcd_) return;
    const Nanos now = clock_.now;
    VcdWriter &v = *vcd_;
    // Must precede the reports for now: once these have moved the pending time, older edges would
    // be stamped with it.
    speaker_edges_until(now);

    const Asic &asic = card_.asic;
    const AsicInputs &in = asic.inputs();
    for (unsigned k = 0; k < 8; ++k) {
        v.change(now, id_.dout[k], bit(asic.outputs(), k));
        v.change(now, id_.din[k], bit(in.di, k));
    }
    for (unsigned ch = 0; ch < 3; ++ch) {
        v.change(now, id_.a[ch], bit(in.a, ch));
        v.change(now, id_.b[ch], bit(in.b, ch));
        v.change(now, id_.z[ch], bit(in.z, ch));
        v.change(now, id_.cnt[ch], asic.counter(static_cast<int>(ch)));
    }
    v.change(now, id_.int0, asic.int0_request());
    v.change(now, id_.int1, asic.int1_request());
    v.change(now, id_.inta_n, !card_.interrupt_asserted());
    v.change(now, id_.irq, irq_level());
    v.change(now, id_.intr, pics_.intr());
    v.change(now, id_.speaker, speaker_.output_at(now));

    std::uint8_t top = card_.bridge.read_byte(Plx9050::kCntrlTop);
    bool cs = (top & Plx9050::kTopSelect) != 0;
    v.change(now, id_.sk, (top & Plx9050::kTopClock) != 0);
    v.change(now, id_.di, (top & Plx9050::kTopDataIn) != 0);
    // Last: a falling CS goes under a later timestamp.
    Nanos cs_time = cs_ && !cs ? now + kCsHold : now;
    // If the clock and the select drop together at 2000, ee_sk changes at 2000 and ee_cs at 2010.
    v.change(cs_time, id_.cs, cs);
    v.change(cs_time, id_.dout_ee, (top & Plx9050::kTopDataOut) != 0);
    cs_ = cs;
}

std::string BenchTrace::close()
{
    if (!vcd_) return "";
    speaker_edges_until(clock_.now);
    vcd_->finish(clock_.now);
    // An empty vcd_ marks the trace as closed; later calls to before_access, sample and close then
    // return at once.
    vcd_.reset();
    // A write error shows in the stream's error flag, or only when the
    // buffer goes out at the close.
    errno = 0;
    const bool failed = std::fflush(file_) != 0 || std::ferror(file_) != 0;
    // Saved now because fclose may overwrite errno.
    const int flush_errno = errno;
    const bool close_failed = std::fclose(file_) != 0;
    file_ = nullptr;
    if (!failed && !close_failed) return "";
    // The stream's error flag can stem from an earlier write while the flush itself succeeds,
    // leaving no errno; the text then falls back to what the close left, or to "write error".
    const int e = failed && flush_errno != 0 ? flush_errno : errno;
    return "cannot write the trace " + path_ + ": " + (e != 0 ? std::strerror(e) : "write error");
}

}  // namespace bench
