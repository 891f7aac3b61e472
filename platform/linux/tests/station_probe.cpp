// station_probe: a small Linux program of the guest rows on the Linux
// backend's machine (platform/linux/linux_machine.h), as test7e5c runs on it:
// every port access, vector, mask, end of interrupt and wait goes through
// the platform's operations (platform/operations.h) to the machine.  Built
// in the guest build only (build/guest/bin/station_probe, static).
//
//   station_probe port P       reads and then writes port P (hex) once each:
//                              "port PPPP read VV"; the machine refuses a port
//                              that is neither a card's block nor the
//                              interrupt controllers' (its notes on stderr)
//   station_probe edu BDF      QEMU's edu device (vfio-pci, linuxrun --edu),
//                              given to the machine by its name: its line from
//                              configuration space through the PCI BIOS, its
//                              vector hooked, the line opened at the 8259A
//                              masks, the interrupt flag set, one raise, then
//                              a wait of a second in which the handler counts
//                              each interrupt, acknowledges it at edu, raises
//                              the next and ends the interrupt;
//                              "edu line L interrupts N raised R"
//   station_probe access N     N reads of the first card's digital inputs
//                              (ASIC 40h) through the machine, timed on
//                              CLOCK_MONOTONIC: "access-us X over N"
// Exit 0; 1 when the device is not there; 2 when the machine cannot open.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "PCI/PCI_UTIL.h"
#include "platform/linux/exit_safety.h"
#include "platform/linux/linux_machine.h"

namespace {

// QEMU's edu device (hw/misc/edu.c): BAR0's raise-interrupt register sets
// the interrupt status bits written and asserts INTx; the acknowledge
// register clears them.
constexpr U16 kEduVendor = 0x1234, kEduDevice = 0x11E8;
constexpr std::uint64_t kEduRaise = 0x60, kEduAcknowledge = 0x64;
constexpr std::uint32_t kEduStatusBit = 1;
constexpr unsigned kEduBar = 0;

// The PCI-7E5C's bridge ids, its ASIC's BAR and digital inputs.
constexpr U16 kPlxVendor = 0x10B5, kPlx9050 = 0x9050;
constexpr U8 kAsicBarRegister = 0x18;
constexpr U32 kIoBarMask = 0xFFFFFFFC;
constexpr U16 kDigitalInputs = 0x40;

constexpr U8 kInterruptLineRegister = 0x3C;
constexpr U16 kMasterCommand = 0x20, kMasterMask = 0x21, kSlaveCommand = 0xA0, kSlaveMask = 0xA1;
constexpr U8 kEoi = 0x20;
constexpr U8 kCascadeOpen = 0xFB;  // the master's input 2
constexpr U8 kMasterVectorBase = 0x08, kSlaveVectorBase = 0x68;
constexpr U16 kCountingMs = 1000;

linuxpc::VfioDevice *edu = nullptr;
unsigned edu_line = 0;
volatile unsigned interrupts = 0, raised = 0;

bool raise_edu()
{
    if (!edu->write(kEduBar, kEduRaise, &kEduStatusBit, sizeof kEduStatusBit)) return false;
    raised = raised + 1;
    return true;
}

// As the production test's handler: the device's request cleared, then the
// end of interrupt (the slave's first for a line of 8 to 15).  The next
// request is raised before the end, so it comes once the line is unmasked.
INTERRUPT_HANDLER(edu_handler)
{
    interrupts = interrupts + 1;
    edu->write(kEduBar, kEduAcknowledge, &kEduStatusBit, sizeof kEduStatusBit);
    raise_edu();
    if (edu_line >= 8) outpb(kSlaveCommand, kEoi);
    outpb(kMasterCommand, kEoi);
}

int port(U16 p)
{
    const U8 value = inpb(p);
    outpb(p, 0x5A);
    std::printf("port %04X read %02X\n", p, value);
    return 0;
}

int count_edu_interrupts(const std::string &bdf, linuxpc::LinuxMachine &machine)
{
    U8 bus = 0, devfn = 0, line = 0;
    if (find_pci_device(kEduDevice, kEduVendor, 0, &bus, &devfn) != 0 ||
        read_configuration_byte(bus, devfn, kInterruptLineRegister, &line) != 0 || line == 0 || line > 15) {
        std::printf("edu: no line\n");
        return 1;
    }
    edu = machine.device(bdf);
    edu_line = line;
    const U8 vector = static_cast<U8>(line < 8 ? kMasterVectorBase + line : kSlaveVectorBase + line);
    const U16 mask_port = line < 8 ? kMasterMask : kSlaveMask;
    disable_interrupts();
    interrupt_handler old = getvect(vector);
    setvect(vector, INTERRUPT_VECTOR(edu_handler));
    enable_interrupts();
    if (line >= 8) outpb(kMasterMask, static_cast<U8>(inpb(kMasterMask) & kCascadeOpen));
    const U8 old_mask = inpb(mask_port);
    outpb(mask_port, static_cast<U8>(old_mask & ~(1u << (line & 7))));
    raise_edu();
    delay(kCountingMs);
    outpb(mask_port, old_mask);
    setvect(vector, old);
    edu->write(kEduBar, kEduAcknowledge, &kEduStatusBit, sizeof kEduStatusBit);
    std::printf("edu line %u interrupts %u raised %u\n", unsigned{line}, unsigned{interrupts}, unsigned{raised});
    return 0;
}

double now_us()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

int access_cost(long n)
{
    U8 bus = 0, devfn = 0;
    U32 bar2 = 0;
    if (find_pci_device(kPlx9050, kPlxVendor, 0, &bus, &devfn) != 0 ||
        read_configuration_dword(bus, devfn, kAsicBarRegister, &bar2) != 0) {
        std::printf("no card\n");
        return 1;
    }
    const U16 inputs = static_cast<U16>((bar2 & kIoBarMask) + kDigitalInputs);
    const double start = now_us();
    for (long i = 0; i < n; ++i) inpw(inputs);
    std::printf("access-us %.2f over %ld\n", (now_us() - start) / static_cast<double>(n), n);
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: station_probe port P | edu BDF | access N\n");
    return 64;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) return usage();
    const std::string mode = argv[1];
    if (mode != "port" && mode != "edu" && mode != "access") return usage();
    linuxpc::exit_safety::install();
    linuxpc::KernelVfio vfio;
    linuxpc::MonotonicWaits waits;
    linuxpc::LinuxMachine machine({}, vfio, waits, [](const std::string &line) {
        std::fflush(stdout);
        std::fprintf(stderr, "station_probe: %s\n", line.c_str());
    });
    if (mode == "edu") machine.take_device(argv[2]);
    std::string why;
    if (!machine.open(why)) {
        std::fprintf(stderr, "station_probe: %s\n", why.c_str());
        return 2;
    }
    int status = 0;
    if (mode == "port")
        status = port(static_cast<U16>(std::strtoul(argv[2], nullptr, 16)));
    else if (mode == "edu")
        status = count_edu_interrupts(argv[2], machine);
    else
        status = access_cost(std::atol(argv[2]));
    std::fflush(stdout);
    machine.finish();
    return status;
}
