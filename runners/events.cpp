#include "runners/events.h"

#include <cstdarg>
#include <map>

namespace bench {

namespace {
void line(std::string &s, const char *format, ...) __attribute__((format(printf, 2, 3)));
void line(std::string &s, const char *format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    s += text;
    s += '\n';
}

double ms(Nanos t) { return static_cast<double>(t) / static_cast<double>(kMillisecond); }
}  // namespace

std::string format_events(const Bench &bench, const CpuReport &cpu)
{
    std::string s;
    for (const Tone &t : bench.tones())
        line(s, "tone hz=%u start_ms=%.3f length_ms=%.3f", t.hz, ms(t.start), ms(t.length));
    if (auto t = bench.tone_sounding())
        line(s, "tone hz=%u start_ms=%.3f length_ms=%.3f sounding", t->hz, ms(t->start), ms(t->length));
    const char *names[] = {"master", "slave"};
    for (int c = 0; c < 2; ++c)
        line(s, "pic %s mask=0x%02X initial=0x%02X", names[c], bench.pic_mask(c), bench.initial_pic_mask(c));
    for (const VectorChange &v : cpu.vectors_not_restored)
        line(s, "vector-not-restored vector=0x%02X initial=%s final=%s", v.vector, v.initial.c_str(), v.final.c_str());
    for (const UnexpectedInterrupt &u : cpu.unexpected)
        line(s, "unexpected-interrupt vector=0x%02X line=%d at_ms=%.3f%s", u.vector, u.line, ms(u.time),
             u.spurious ? " spurious" : "");
    std::map<std::uint16_t, std::pair<std::uint64_t, std::uint64_t>> ports;  // reads, writes
    for (const PortAccess &a : bench.unclaimed_accesses()) {
        auto &p = ports[a.port];
        (a.write ? p.second : p.first)++;
    }
    for (const auto &[port, rw] : ports)
        line(s, "unclaimed-port port=0x%04X reads=%llu writes=%llu", port, static_cast<unsigned long long>(rw.first),
             static_cast<unsigned long long>(rw.second));
    if (bench.unclaimed_count() > bench.unclaimed_accesses().size())
        line(s, "unclaimed-total count=%llu", static_cast<unsigned long long>(bench.unclaimed_count()));
    for (const PortViolation &v : bench.port_violations()) {
        const PortAccess &a = v.access;
        line(s, "port-violation port=0x%04X dir=%s width=%u value=0x%0*X at_ms=%.3f from=%.150s", a.port,
             a.write ? "out" : "in", a.width, static_cast<int>(a.width / 4), a.value, ms(a.time),
             v.from.empty() ? "?" : v.from.c_str());
    }
    if (bench.port_violation_count() > bench.port_violations().size())
        line(s, "port-violation-total count=%llu", static_cast<unsigned long long>(bench.port_violation_count()));
    for (const DoubleDecode &d : bench.double_decodes())
        line(s, "port-double-decode port=0x%04X length=%u first=%s second=%s at_ms=%.3f", d.port, d.length,
             d.first.c_str(), d.second.c_str(), ms(d.time));
    if (bench.rtc_interrupts_lost() != 0)
        line(s, "rtc-interrupt-lost count=%llu of=%llu", static_cast<unsigned long long>(bench.rtc_interrupts_lost()),
             static_cast<unsigned long long>(bench.rtc_interrupts()));
    line(s, "int1-requests count=%llu", static_cast<unsigned long long>(bench.interrupts_raised()));
    line(s, "int1-window count=%llu", static_cast<unsigned long long>(bench.interrupts_raised_unmasked()));
    line(s, "virtual-time ms=%.3f", ms(bench.now()));
    return s;
}

void print_events(std::FILE *out, const Bench &bench, const CpuReport &cpu)
{
    std::string s = format_events(bench, cpu);
    std::fwrite(s.data(), 1, s.size(), out);
    std::fflush(out);
}

}  // namespace bench
