#include "run_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace record {

namespace {

// The ready cut-off line: two buffers, one whole while the other is built.
constexpr std::size_t kPreparedSize = 64 * 1024;
constexpr std::string_view kEndPlaceholder = "0000-00-00T00:00:00Z";

struct Prepared {
    char text[kPreparedSize];
    std::size_t size;
    std::size_t end_at;  // where the end time's 20 characters are
};
Prepared prepared[2];
// The whole one, or -1: stored after the buffer is filled (release), so a
// handler in any thread that reads it (acquire) sees the whole line.
std::atomic<int> ready{-1};
volatile sig_atomic_t prepared_fd = -1;
// 0 the line not written; 1 taken by a writer (the run's end or a handler).
std::atomic<int> line_taken{0};
static_assert(std::atomic<int>::is_always_lock_free);  // safe in a signal handler

bool take_line()
{
    int expected = 0;
    return line_taken.compare_exchange_strong(expected, 1);
}

// Every byte of text to fd, in as few writes as the kernel takes (one for
// a regular file opened to append); false on an error.
bool write_all(int fd, const char *text, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, text, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void two_digits(char *out, long long n)
{
    out[0] = static_cast<char>('0' + n / 10 % 10);
    out[1] = static_cast<char>('0' + n % 10);
}

}  // namespace

void utc_text(long long seconds, char *out)
{
    // Days to a civil date (proleptic Gregorian), as in H. Hinnant's
    // days_from_civil inverse.
    long long days = seconds / 86400, rest = seconds % 86400;
    if (rest < 0) rest += 86400, --days;
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2);
    two_digits(out, year / 100);
    two_digits(out + 2, year % 100);
    out[4] = '-';
    two_digits(out + 5, month);
    out[7] = '-';
    two_digits(out + 8, day);
    out[10] = 'T';
    two_digits(out + 11, rest / 3600);
    out[13] = ':';
    two_digits(out + 14, rest / 60 % 60);
    out[16] = ':';
    two_digits(out + 17, rest % 60);
    out[19] = 'Z';
}

bool append_line(int fd, const std::string &line, std::string &why)
{
    const std::string text = line + "\n";
    if (!write_all(fd, text.data(), text.size())) {
        why = std::strerror(errno);
        return false;
    }
    if (::fsync(fd) != 0) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

RunFile::~RunFile()
{
    if (fd_ >= 0) {
        prepared_fd = -1;
        ::close(fd_);
    }
}

bool RunFile::open(std::string_view platform, std::string &why)
{
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        why = "cannot open the record file " + path + ": " + std::strerror(errno);
        return false;
    }
    context.id = new_run_id();
    context.start = utc_now();
    context.platform = std::string(platform);
    // The programs' version is the source tree's (one number for the DOS
    // programs, the runners and the Linux programs built from it).
    context.version = kProgramVersion;
    context.station = station;
    if (context.station.empty()) {
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        context.station = host;
    }
    // One run's line at a time in a process: this one's from now on.
    ready.store(-1);
    line_taken = 0;
    prepared_fd = fd_;
    return true;
}

void RunFile::console(std::string_view text)
{
    if (fd_ < 0) return;
    report_ += text;
    if (preparing_) prepare();
}

void RunFile::prepare_cut_off()
{
    preparing_ = true;
    prepare();
}

Record RunFile::build(std::optional<int> status, bool cut_off) const
{
    Context c = context;
    c.end = utc_now();
    c.exit_status = status;
    Record r = parse_report(report_, c);
    if (cut_off) {
        r.cut_off = true;
        r.verdict.clear();
    }
    return r;
}

void RunFile::prepare()
{
    Record r = build(std::nullopt, true);
    r.end = std::string(kEndPlaceholder);
    const std::string line = to_json(r) + "\n";
    const std::string key = "\"end\":\"" + std::string(kEndPlaceholder);
    const std::size_t at = line.find(key);
    if (line.size() > kPreparedSize || at == std::string::npos) return;  // the last whole one stays
    const int next = ready.load(std::memory_order_relaxed) == 0 ? 1 : 0;
    std::memcpy(prepared[next].text, line.data(), line.size());
    prepared[next].size = line.size();
    prepared[next].end_at = at + key.size() - kEndPlaceholder.size();
    ready.store(next, std::memory_order_release);
}

bool RunFile::write(std::optional<int> status, bool cut_off, std::string &why)
{
    if (fd_ < 0 || written_) return true;
    written_ = true;
    const std::string line = to_json(build(status, cut_off));
    // No handler of this thread writes the ready line between the claim and
    // the write; one in another thread finds the line taken.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    bool ok = true;
    if (take_line()) ok = append_line(fd_, line, why);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!ok) why = "cannot write the record to " + path + ": " + why;
    return ok;
}

void RunFile::write_prepared()
{
    const int fd = prepared_fd;
    const int which = ready.load(std::memory_order_acquire);
    if (fd < 0 || which < 0 || !take_line()) return;
    Prepared &p = prepared[which];
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    utc_text(now.tv_sec, p.text + p.end_at);
    if (write_all(fd, p.text, p.size)) ::fsync(fd);
}

}  // namespace record
