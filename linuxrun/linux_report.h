// What linuxrun makes of a run: the guest's /init lines (linuxrun/init.sh,
// one a line on the second serial port) and the cards' records, turned into
// the report on stderr.  Host only.
#ifndef LINUXRUN_LINUX_REPORT_H
#define LINUXRUN_LINUX_REPORT_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pc/card_server.h"

namespace linuxrun {

// One PCI function as the guest's sysfs showed it after the binding.
struct GuestDevice {
    std::string bdf;     // 0000:02:08.0
    std::string ids;     // 10B5:9050
    std::string sub;     // 9999:7E5C
    std::string cls;     // 068000
    std::string driver;  // empty: none
    std::string group;   // its IOMMU group ("none" without one)
    std::vector<std::string> resources;  // "N START END FLAGS", the kernel's BARs
};

// The init's lines, as they come.
class GuestLines {
public:
    void feed(const std::string &bytes);
    // The lines seen so far (without the line ends).
    const std::vector<std::string> &lines() const { return lines_; }
    bool up() const;       // the init ran
    bool started() const;  // the program was started
    std::optional<int> exit_status() const;
    // Seconds of the guest's uptime at the init's first line, at the start
    // and at the exit of the program.
    std::optional<double> uptime(const char *word) const;
    std::vector<GuestDevice> devices() const;

private:
    std::string partial_;
    std::vector<std::string> lines_;
};

struct CardFacts {
    pc::CardRecord record;
    std::uint8_t device = 0;  // its device on the cards' bus
};

// A port watched in QEMU's trace (linuxrun --watch-port): the guest's
// accesses to it while the program ran.
struct WatchedPort {
    std::uint16_t port = 0;
    bool traced = false;  // QEMU wrote its trace
    std::uint64_t reads = 0, writes = 0;
    std::vector<std::string> regions;  // the regions of QEMU's that served them
};

// The accesses to port in QEMU's trace of memory_region_ops_read/write
// (one line each, "memory_region_ops_read cpu N mr 0x... addr 0xPORT value
// 0x... size N name 'REGION'", the address absolute), counted between the
// first two reads of mark (the init's, right before the program's start and
// after its end; to the trace's end when the second is missing).  Below
// 10000h q35's memory space is RAM, which QEMU does not trace, so such an
// address is a port.
WatchedPort watch_port(const std::string &trace, std::uint16_t port, std::uint16_t mark);

struct RunFacts {
    bool kvm = false;
    std::string accel_asked;  // kvm, tcg, auto ...
    std::string accel_why;    // with auto: what chose it
    // How the cards' interrupts reached the guest: "irqfd (...)" under KVM,
    // "qtest (...)" under TCG; empty: not said.
    std::string interrupt;
    std::string kernel;       // the guest's kernel release
    std::optional<double> boot_ms;  // QEMU's start to the program's start
    bool timed_out = false;
    std::vector<std::string> guest_lines;
    std::optional<double> tone_hz;
    double tone_ms = 0;  // how long the speaker sounded, in all
    std::vector<CardFacts> cards;
    bool edu = false;
    std::string signal;  // the signal the init was to send ("": none)
    std::vector<WatchedPort> watched;
};

struct Report {
    std::string text;  // "linuxrun: ..." lines
    std::optional<int> exit_status;
    bool guest_fault = false;  // a module, a binding or the console failed
};

Report make_report(const RunFacts &facts);

// The guest's bus the cards sit on: the secondary bus of the PCI bridge
// that linuxrun puts them behind, from the init's "bridge" lines.
std::optional<unsigned> cards_bus(const std::vector<std::string> &guest_lines);

}  // namespace linuxrun

#endif
