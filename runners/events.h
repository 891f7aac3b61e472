// The --events report: what a run did to the PC besides its console output.
// The bench gives the hardware side; the processor side (vectors, handlers)
// comes from whoever ran the program, the host runner or the emulator
// harness.  Host only.  The line format is in bench/README.md.
#ifndef RUNNERS_EVENTS_H
#define RUNNERS_EVENTS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench.h"

namespace bench {

// A vector the program changed and did not put back.
struct VectorChange {
    std::uint8_t vector;
    std::string initial;
    std::string final;
};

struct CpuReport {
    std::vector<VectorChange> vectors_not_restored;
    std::vector<UnexpectedInterrupt> unexpected;
};

std::string format_events(const Bench &bench, const CpuReport &cpu);
void print_events(std::FILE *out, const Bench &bench, const CpuReport &cpu);

}  // namespace bench

#endif
