// QEMU's trace read as QEMU writes it: a FIFO in place of the trace file
// (-D), drained by a thread of the runner into a pc::TraceFilter, so that
// only the lines the report needs are kept and nothing is written to disk
// and read back after the run.  Host only.
#ifndef PC_TRACE_FOLLOWER_H
#define PC_TRACE_FOLLOWER_H

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "pc/pc_report.h"

namespace pc {

class TraceFollower {
public:
    explicit TraceFollower(bool keep_text = false) : filter_(keep_text) {}
    ~TraceFollower();
    TraceFollower(const TraceFollower &) = delete;
    TraceFollower &operator=(const TraceFollower &) = delete;

    // Makes the FIFO at path, opens it to read (QEMU's open to write then
    // never blocks) and starts the thread; false, said in why, when it
    // cannot.
    bool start(const std::string &path, std::string &why);
    // Once QEMU has ended (nothing more can be written): the rest of the
    // pipe read, the thread joined, the FIFO removed; the lines kept.
    TraceFilter &finish();

private:
    void follow();
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> writer_ended_{false};
    std::chrono::microseconds drain_period_{};  // set by start()
    std::thread thread_;
    TraceFilter filter_;
};

}  // namespace pc

#endif
