// A DOS station's log, as LINE.BAT writes it: for each run a block of
// markers that DOS's ECHO writes, DOS's own DATE and TIME lines, EE7E5C
// list's lines and the program's report.
//
//   LINE7E5C BEGIN TEST                  (or BEGIN PROGRAM 00:09.0)
//   LINE7E5C STATION ST-01
//   Current date is Mon 01-04-2027       (ECHO.|DATE: the station's local time)
//   Enter new date (mm-dd-yy):
//   Current time is  1:32:55.12p         (ECHO.|TIME)
//   Enter new time:
//   LINE7E5C LIST
//   ...EE7E5C list's lines...
//   LINE7E5C REPORT
//   ...the program's report...
//   LINE7E5C STATUS 1
//   Current date is ... / Current time is ...  (the end)
//   LINE7E5C END
#ifndef LINE_DOS_LOG_H
#define LINE_DOS_LOG_H

#include <string>
#include <string_view>
#include <vector>

#include "record.h"

namespace line {

bool is_dos_log(std::string_view text);

// The runs of a log.  tz: the station's time zone (a name of the time zone
// database, e.g. Europe/Berlin, or a POSIX TZ string).  What a run lacks
// (a date, a status, its end) is said in *messages, naming the file and
// the run's place in the log.
std::vector<record::Record> parse_dos_log(std::string_view text, const std::string &file, const std::string &tz,
                                          std::vector<std::string> *messages);

// A station's local time to UTC ("2027-01-04T13:32:55Z"); empty when the
// zone is unknown.
std::string local_to_utc(int year, int month, int day, int hour, int minute, int second, const std::string &tz);

bool known_zone(const std::string &tz);

}  // namespace line

#endif
