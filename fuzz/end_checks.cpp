#include "fuzz/end_checks.h"

#include "devices/pc_constants.h"

namespace fuzz {

namespace {
using bench::pc::kPicMasterCommand;
using bench::pc::kPicSlaveCommand;
constexpr std::uint8_t kReadInService = 0x0B;  // OCW3: the next command-port read gives the ISR
constexpr std::uint8_t kCascadeBit = 0x04;
constexpr unsigned kFirstSlaveLine = 8;

const char kVerdictOk[] = "==========> TEST OK <=============\n";
const char kVerdictError[] = "==========> TEST ERROR <==========\n";

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void check_pc(bench::Bench &bench, const HostileMachine &machine, unsigned hooked_line)
{
    for (const auto &v : machine.vectors_not_restored())
        finding("vector %02Xh left changed (was %s, now %s)", v.vector, v.initial.c_str(), v.final.c_str());
    if (!machine.interrupt_flag()) finding("the interrupt flag is left clear");

    const std::uint8_t master = bench.pic_mask(0), slave = bench.pic_mask(1);
    const std::uint8_t master0 = bench.initial_pic_mask(0), slave0 = bench.initial_pic_mask(1);
    const bool slave_line = hooked_line >= kFirstSlaveLine;
    const bool master_ok = master == master0 || (slave_line && master == (master0 & ~kCascadeBit));
    if (!master_ok || slave != slave0)
        finding("interrupt masks left changed: master %02Xh (was %02Xh), slave %02Xh (was %02Xh)", master,
                master0, slave, slave0);

    // Read straight from the bench: the program's accesses are over.
    bench.io_write(8, kPicMasterCommand, kReadInService);
    bench.io_write(8, kPicSlaveCommand, kReadInService);
    const auto master_isr = bench.io_read(8, kPicMasterCommand);
    const auto slave_isr = bench.io_read(8, kPicSlaveCommand);
    if (master_isr != 0 || slave_isr != 0)
        finding("interrupts left in service: master ISR %02Xh, slave ISR %02Xh", master_isr, slave_isr);

    if (!machine.views_differ() && bench.port_violation_count() != 0) {
        const auto &a = bench.port_violations().front().access;
        finding("port violation on the bench's record: %llu accesses, the first a %u-bit %s of port %04Xh",
                static_cast<unsigned long long>(bench.port_violation_count()), a.width,
                a.write ? "write" : "read", a.port);
    }

    if (auto t = bench.tone_sounding()) finding("the speaker is left sounding (%u Hz)", t->hz);
    if (machine.key_seen() && !machine.key_read()) finding("the key that ended the closing pattern is left waiting");
    // A BIOS that lied about a rival's registers can make a careful move
    // land on it; with the bench's own answers no move may.
    if (!machine.views_differ() && !bench.double_decodes().empty()) {
        const auto &d = bench.double_decodes().front();
        finding("port %04Xh (%u ports) decoded by %s and %s from %.3f ms on", d.port, d.length, d.first.c_str(),
                d.second.c_str(), static_cast<double>(d.time) / 1e6);
    }
}
}  // namespace

void check_end_of_run(int status, const std::string &console, bench::Bench &bench,
                      const HostileMachine &machine, unsigned hooked_line)
{
    if (status < 0 || status > 2) finding("exit status %d, not 0 (OK), 1 (a test failed) or 2 (nothing tested)", status);
    if (!ends_with(console, status == 0 ? kVerdictOk : kVerdictError))
        finding("exit status %d without its verdict line at the end of the report", status);
    check_pc(bench, machine, hooked_line);
}

void check_end_of_utility(int status, const std::string &, bench::Bench &bench, const HostileMachine &machine)
{
    if (status < 0 || status > 2) finding("EE7E5C exit status %d, not 0, 1 or 2", status);
    check_pc(bench, machine, 0);
}

}  // namespace fuzz
