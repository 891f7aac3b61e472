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
    int exit_status;                  // 0 all passed, 1 a test failed, 2 nothing tested
    int tones;                        // failure tones of 500 ms
    int line;                         // the card's interrupt line the test hooks (0: none)
};

const std::vector<Scenario> &all();

// For test names and failure messages.
inline void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

}  // namespace scenarios

#endif
