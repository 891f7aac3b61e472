// The record of one run, written by a runner or a Linux program at the
// run's end (--record FILE, --station NAME): the program's report as it
// goes to the console, read into one record line by the record library's
// parser, and appended to the file with one write(2) on a descriptor opened
// with O_APPEND, then fsync, so that two runs appending to one file never
// mix their lines.  Host only (C++20).
//
// A run that ends without reaching its end in order (a time limit, a fault,
// a signal) still leaves a line, saying the run was cut off.  For a signal
// caught in a handler, where nothing may be allocated nor a lock taken, the
// line is kept ready: after each piece of console text it is built again
// into one of two fixed buffers, and write_prepared() (safe in a signal
// handler) writes the one that is whole, with the time of the end put in
// by hand.
#ifndef RECORD_RUN_FILE_H
#define RECORD_RUN_FILE_H

#include <optional>
#include <string>
#include <string_view>

#include "record.h"

namespace record {

class RunFile {
public:
    RunFile() = default;
    ~RunFile();
    RunFile(const RunFile &) = delete;
    RunFile &operator=(const RunFile &) = delete;

    std::string path;      // --record FILE (empty: no record)
    std::string station;   // --station NAME (empty: the host's name)
    // What the report does not say: the runner fills in the program, the
    // request and the board it knows.
    Context context;

    bool wanted() const { return !path.empty(); }
    bool active() const { return fd_ >= 0; }

    // Opens the file for appending (creating it) and starts the run: its id,
    // its start, the station.  False with why when it cannot be opened.
    // The ready line is the process's one: one run's record at a time.
    bool open(std::string_view platform, std::string &why);

    // The program's console text, in the order it was printed.
    void console(std::string_view text);
    const std::string &report() const { return report_; }

    // Keeps a cut-off line ready for write_prepared() from now on.
    void prepare_cut_off();

    // The record as it would be written now.
    Record build(std::optional<int> status, bool cut_off) const;

    // Writes the run's line once (later calls do nothing and return true).
    // status: the process's exit status; cut_off: the run did not reach its
    // end in order (the report alone may say so too).  False with why when
    // the line could not be written whole and synced.
    bool write(std::optional<int> status, bool cut_off, std::string &why);

    // The line kept ready by prepare_cut_off(), with the time now as its end,
    // written unless the run's line was written already.  Safe in a signal
    // handler (write(2), fsync, clock_gettime and arithmetic only); a
    // second call writes nothing.
    static void write_prepared();

private:
    void prepare();

    int fd_ = -1;
    bool written_ = false;
    bool preparing_ = false;
    std::string report_;
};

// One line (a newline is added) appended to fd with a single write, then
// synced; false with why.
bool append_line(int fd, const std::string &line, std::string &why);

// "2027-01-04T13:32:55Z" for a time in seconds since 1970 (UTC), written into
// out (20 characters, no terminator); plain arithmetic, safe in a signal
// handler.
void utc_text(long long seconds, char *out);

}  // namespace record

#endif
