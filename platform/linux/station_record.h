// The record of a Linux station's run (--record FILE, --station NAME): the
// program's console text copied from the machine as it is printed, the
// board named from the functions the machine found, and one line appended
// at the run's end (record/run_file.h).  On a way out the run does not
// reach in order (a signal exit_safety catches, an exit() from anywhere: a
// fault of the backend) the line kept ready says the run was cut off: it is
// written from exit_safety's handler with write(2), after the cards are
// put safe.  A record that cannot be written is a lost output: the run's
// status is then kNothingDone, as for a report lost to a full disk.  Host
// only (C++20).
#ifndef PLATFORM_LINUX_STATION_RECORD_H
#define PLATFORM_LINUX_STATION_RECORD_H

#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/linux_machine.h"
#include "record/run_file.h"

namespace linuxpc {

class StationRecord {
public:
    // program: TEST7E5C or EE7E5C; name: the program's name before its
    // messages on stderr.
    StationRecord(record::RunFile &file, std::string_view program, std::string_view name);

    // Opens the record's file (when --record was given); false with why.
    bool open(std::string &why);
    // From the machine's open on: its console copied, the board named (for
    // the utility the one its request's pci= or card= names), the cut-off
    // line kept ready for exit_safety's way out.
    void attach(LinuxMachine &machine, const std::vector<std::string> &request = {});
    // The run's end: its line written.  Returns status, or kNothingDone
    // with one line on stderr when the line could not be written.
    int end(int status);

private:
    record::RunFile &file_;
    std::string name_;
};

// The board a run takes among the machine's functions: pci=LOCATION's,
// card=N's (the Nth PLX 9050 on vfio-pci in bus order), else the first
// function on vfio-pci that the production test's search finds (the
// bridge's ids, then the maker's, with the PCI-7E5C's subsystem).  Its
// location, ids and subsystem; nothing when there is none.
record::Board board_of(const SysfsConfig &config, const std::vector<std::string> &request);

}  // namespace linuxpc

#endif
