// The bench scenarios and the console report each must give, written by
// hand from what the production test prints.
#ifndef SCENARIOS_SCENARIO_TABLE_H
#define SCENARIOS_SCENARIO_TABLE_H

#include <ostream>
#include <string>
#include <vector>

namespace scenarios {

// In a report, a count that the scenario does not fix to one value: any
// signed decimal number (an interrupt storm's, which depends on how long the
// processor takes for each interrupt), or one from lo to hi (a count that
// depends on how exactly the platform's delay keeps time).
inline const std::string kAnyCount = "{count}";
inline std::string count_between(int lo, int hi)
{
    return "{count:" + std::to_string(lo) + ".." + std::to_string(hi) + "}";
}

struct Scenario {
    std::string name;                 // a gtest-friendly name
    std::vector<std::string> args;    // bench options
    std::string report;               // the whole console output (kAnyCount allowed)
    int exit_status;                  // 0 for the OK verdict, 1 for the error verdict
    int tones;                        // failure tones of 500 ms
    int line;                         // the card's interrupt line the test hooks (0: none)
};

const std::vector<Scenario> &all();

// For test names and failure messages.
inline void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

}  // namespace scenarios

#endif
