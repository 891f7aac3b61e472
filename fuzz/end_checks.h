// What a whole run of the production test must leave behind, checked after
// the program's main returned: the exit status (0 all passed, 1 a test
// failed, 2 nothing could be tested) and the verdict line that matches it, every vector as the program found it, the interrupt flag set,
// the interrupt controllers' masks as they were (for a card on line 8 to 15
// the master's cascade line may stay open), nothing in service at either
// controller, the bench's own port-ownership record clean when the driver
// knows the cards as the bench does, the speaker quiet and the key that
// ended the closing pattern read.  A failed check is a finding (aborts).
// Host only.
#ifndef FUZZ_END_CHECKS_H
#define FUZZ_END_CHECKS_H

#include <string>

#include "fuzz/hostile_machine.h"

namespace fuzz {

// hooked_line: the interrupt line the driver stored for the card under test
// (0 for none, or no card).
void check_end_of_run(int status, const std::string &console, bench::Bench &bench,
                      const HostileMachine &machine, unsigned hooked_line);

// The same for a run of the EEPROM utility: an exit status of 0 (done), 1
// (the card or the EEPROM failed) or 2 (a bad request), and the PC as it
// was, every interrupt mask included (it hooks no line).
void check_end_of_utility(int status, const std::string &console, bench::Bench &bench,
                          const HostileMachine &machine);

}  // namespace fuzz

#endif
