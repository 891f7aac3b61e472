// The record of one run of a station's program: who ran what, where, on
// which board, every check with its value and limits, each failure as a
// short stable code, the verdict and the exit status.  One record is one
// JSON object on one line (to_json / from_json); parse_report turns the
// console report of TEST7E5C or of EE7E5C's program and compare into one,
// the same on every platform.
#ifndef RECORD_RECORD_H
#define RECORD_RECORD_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace record {

// The record format this code writes; a reader keeps what it knows of a
// newer one and says which fields it did not know.
constexpr int kFormat = 1;

enum class Outcome { Pass, Fail, Warn, NotRun };
const char *outcome_name(Outcome o);
std::optional<Outcome> outcome_from(std::string_view s);

struct Check {
    std::string test;              // reset, dio, counter, interrupt, eeprom
    std::string name;              // CNT1, LATCH2, INT1, DIO1 (D.Out bit 0), word 0A, ...
    std::optional<long> value;     // measured, when the report gives it or implies it
    std::optional<long> low, high; // inclusive limits (low == high: an exact value)
    std::optional<long> output;    // the pattern driven (DIO and reset checks)
    Outcome outcome = Outcome::Pass;
};

struct TestResult {
    std::string name;
    Outcome outcome = Outcome::NotRun;
};

struct Failure {
    std::string code;  // e.g. CNT1-RANGE, DIO-B3, INT1-LOW, EE-WRITE
    std::string line;  // the report's line it stands for
    bool warning = false;  // a line that does not fail the run (the reset's IO warning)
};

struct Board {
    std::string location;   // bus:device.function, e.g. 00:08.0
    std::string ids;        // vendor:device
    std::string subsystem;  // subsystem vendor:id
    std::string base;       // the bridge register block, as the report prints it
    std::optional<int> irq;
    std::string serial;     // empty when the board carries none
};

struct Record {
    int format = kFormat;
    std::string id;        // unique run id (the database's key)
    std::string program;   // TEST7E5C or EE7E5C
    std::string request;   // EE7E5C's request: program, compare (empty for the test)
    std::string version;
    std::string station;
    std::string platform;  // DOS, bench, emulator, real BIOS, Linux
    std::string start, end;  // UTC, 2027-01-04T13:32:55Z
    Board board;
    std::vector<TestResult> tests;
    std::vector<Check> checks;
    std::vector<Failure> failures;
    std::string verdict;   // pass, fail, nothing (nothing tested or done), empty when cut off
    std::optional<int> exit_status;
    bool cut_off = false;  // the report (or the run) ended before its verdict
    std::string note;      // free text of the writer (e.g. a route remark made at ingest)
};

// What the report itself does not say.
struct Context {
    std::string id, program, request, version, station, platform, start, end;
    Board board;                 // location, ids, serial known from elsewhere (EE7E5C list)
    std::optional<int> exit_status;  // the program's, when the writer saw it
};

// The report's lines into a record.  program empty: told from the report.
Record parse_report(std::string_view report, const Context &context);

// One line of JSON, without its newline.
std::string to_json(const Record &r);

// A line back into a record.  On a line that is no whole record (a power
// cut's partial line) it returns nothing and says why in *error; fields
// this version does not know are named in *unknown, and kept by the caller
// in the raw line.
std::optional<Record> from_json(std::string_view line, std::string *error, std::vector<std::string> *unknown);

// The version of the programs this tree builds, as the records name it
// (the project's version; LINE.BAT writes the same into a DOS station's log).
extern const char *const kProgramVersion;

// A new run id: 32 hexadecimal digits from the system's random source.
std::string new_run_id();

// The time now, in UTC, as the record writes it.
std::string utc_now();

// A serial as a barcode may type it: printable ASCII, at most 24
// characters.  Returns an empty string when it is good, else the reason.
std::string serial_problem(std::string_view serial);

// The serial words 32h-3Fh of a board's EEPROM hold, read from words[0x32]
// on (EE7E5C serial's layout and check word); empty when they hold none or
// are damaged.
std::string serial_in_eeprom(const std::uint16_t *words);

}  // namespace record

#endif
