// Faults of the PC's PCI BIOS, in front of the bench's own (bench/pci.h),
// as its record in devices/faults.h (PciBiosFaults) switches them on.
// Host only.
//   garbage search   every find-device and find-class call is answered as
//                    found (carry clear, AH 00h) with a bus from 1 to 255,
//                    none of which exists on the bench's PC, and any
//                    device-and-function number, from a fixed pseudo-random
//                    sequence; so the BIOS never says "not found".
//   config fails     after the first N configuration reads and writes
//                    (functions 08h-0Dh), every one is answered with carry
//                    set and AH 87h, and a write is not carried out.
//   writes ignored   every configuration write (functions 0Bh-0Dh) is
//                    answered as done (carry clear, AH 00h) and not carried
//                    out, as by a BIOS or chipset that keeps its own
//                    assignment.
#ifndef BENCH_BIOS_FAULTS_H
#define BENCH_BIOS_FAULTS_H

#include <cstdint>

#include "devices/faults.h"
#include "platform/platform.h"  // biosregs

namespace bench {

// The answers the faults give in the PCI BIOS's place; it takes the BIOS's
// fault record whole, as every device takes its own.
class FaultyPciBios {
public:
    explicit FaultyPciBios(const PciBiosFaults &faults) : faults_(faults) {}

    // A call with AH = B1h: true when the fault answered it (regs as the
    // BIOS returns them), false when the BIOS itself should.
    bool answer(biosregs &regs);

private:
    const PciBiosFaults faults_;
    unsigned config_calls_ = 0;
    std::uint32_t sequence_ = 0x2F6E2B1u;  // xorshift32 state
};

}  // namespace bench

#endif
