#include "pc/trace_follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace pc {

namespace {
// The pipe's room: QEMU blocks in its write while it is full.  At the
// 75 MB/s of a production test's trace under TCG 1 MiB is 14 ms of it, and
// the thread drains it every 2 ms, taking what came since in a few reads
// instead of waking up for each of QEMU's lines; a smaller pipe (the
// system's limit) is drained as much more often.
constexpr int kPipeBytes = 1 << 20;
constexpr auto kDrainPeriod = std::chrono::microseconds(2000);
constexpr std::size_t kReadBytes = 1 << 16;
}  // namespace

bool TraceFollower::start(const std::string &path, std::string &why)
{
    path_ = path;
    ::unlink(path.c_str());
    if (::mkfifo(path.c_str(), 0600) != 0) {
        why = "mkfifo " + path + ": " + std::strerror(errno);
        return false;
    }
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        why = "open " + path + ": " + std::strerror(errno);
        return false;
    }
    ::fcntl(fd_, F_SETPIPE_SZ, kPipeBytes);  // the system's limit may be lower: then its default
    const int room = ::fcntl(fd_, F_GETPIPE_SZ);
    drain_period_ = room > 0 && room < kPipeBytes ? kDrainPeriod * room / kPipeBytes : kDrainPeriod;
    thread_ = std::thread([this] { follow(); });
    return true;
}

// A read gives 0 while no writer has the FIFO open (before QEMU opened it,
// between two opens, after it closed it) and EAGAIN while one has it but
// wrote nothing more: either way the pipe is empty for now.  Once the
// writer has ended, what it wrote is all in the pipe, so an empty read
// after that is the end.
void TraceFollower::follow()
{
    std::vector<char> buf(kReadBytes);
    for (;;) {
        const bool ended = writer_ended_.load();
        const ssize_t got = ::read(fd_, buf.data(), buf.size());
        if (got > 0) {
            filter_.feed(std::string_view(buf.data(), static_cast<std::size_t>(got)));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (ended || (got < 0 && errno != EAGAIN)) break;
        std::this_thread::sleep_for(drain_period_);
    }
    filter_.finish();
}

TraceFilter &TraceFollower::finish()
{
    writer_ended_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    return filter_;
}

TraceFollower::~TraceFollower() { finish(); }

}  // namespace pc
