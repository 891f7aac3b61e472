// The --events report: what a run did to the PC besides its console output.
// The bench gives the hardware side; the processor side (vectors, handlers)
// comes from whoever ran the program, the host runner or the emulator
// harness.  Host only.  The line format is in bench/README.md.
#ifndef BENCH_EVENTS_H
#define BENCH_EVENTS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench.h"

namespace bench {

// An interrupt taken through a vector that held no handler of the program:
// the default handler sent the end-of-interrupt commands.
struct UnexpectedInterrupt {
    Nanos time;
    std::uint8_t vector;
    int line;  // -1 when the vector belongs to no IRQ line
    // The controllers' spurious answer to a request that went away before
    // the acknowledge (Bench::inta_spurious): the BIOS's handler of line 7
    // or 15 serves it on a PC.
    bool spurious = false;
};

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
