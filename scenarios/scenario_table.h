// The bench scenarios and the console report each must give, written by
// hand from what the production test prints.
#ifndef SCENARIOS_SCENARIO_TABLE_H
#define SCENARIOS_SCENARIO_TABLE_H

#include <ostream>
#include <string>
#include <vector>

namespace scenarios {

struct Scenario {
    std::string name;                 // a gtest-friendly name
    std::vector<std::string> args;    // bench options
    std::string report;               // the whole console output
    int exit_status;                  // 0 all tests passed, 1 a test failed, 2 nothing tested
    int tones;                        // failure tones of 500 ms
    int line;                         // the card's interrupt line the test hooks (0: none)
    // Ports decoded twice from power-up on by the configuration itself
    // ("port first second" of each --events record); none may arise later.
    std::vector<std::string> power_up_double_decodes = {};
    // Run on the DOS binary in the emulator harness too (see the row for
    // why not).
    bool emulator = true;
};

const std::vector<Scenario> &all();

// For test names and failure messages.
inline void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

}  // namespace scenarios

#endif
