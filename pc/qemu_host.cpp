/*
 * Turns a runner's command line into a ProgramCommand and gives it the host side of a QEMU run.
 * The option rows write into variables the caller owns while the session parses;
 * parse_program_command then reads those variables and folds them into a copy of the session's
 * options. The resulting configuration feeds start_card_servers, while start_qemu forks the
 * process whose output goes to a log. RunSignals and TempDir frame the run: one records an ending
 * signal in file-wide state, the other removes its directory on destruction, so end_by belongs
 * after the cleanup.
 */
#include "pc/qemu_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace pc {

using bench::OptionValue;
using bench::RunnerOption;
using bench::Taken;

namespace {

RunnerOption card_option(bool &no_cards, std::string_view help)
{
    return {"--card", OptionValue::Required, "a value", help, [&no_cards](const std::string &value) {
                // Any value but "none" is flagged as not used up here; "none" sets the flag, which
                // takes effect after the whole line is parsed.
                if (value != "none") return Taken{{}, true};
                no_cards = true;
                return Taken{};
            }};
}

RunnerOption fault_option()
{
    return {"--fault", OptionValue::Required, "a value",
            "  --fault NAME         a card or fixture fault, as on the bench runners\n", nullptr};
}

RunnerOption key_early_option()
{
    return {"--key-early", OptionValue::None, "",
            "  --key-early          the key is pressed when the program starts (default)\n", nullptr};
}

RunnerOption key_at_ms_option()
{
    return {"--key-at-ms", OptionValue::Required, "a value",
            "  --key-at-ms N        the key is pressed N ms (wall clock) after the start\n", nullptr};
}

RunnerOption key_after_text_option(std::optional<std::string> &text)
{
    return {"--key-after-text", OptionValue::Required, "a text",
            "  --key-after-text T   the key is pressed when the program has printed T\n",
            [&text](const std::string &value) {
                if (value.empty()) return Taken{"--key-after-text needs a text"};
                text = value;
                return Taken{};
            }};
}

RunnerOption time_limit_option(double &seconds)
{
    return {"--time-limit", OptionValue::Required, "seconds",
            "  --time-limit S       seconds of wall clock before the run is ended (60; more\n"
            "                       than 0, at most 3600)\n",
            [&seconds](const std::string &value) {
                char *end = nullptr;
                // The variable is written before the check, so after a refusal it holds the
                // refused number.
                seconds = std::strtod(value.c_str(), &end);
                // A leftover character refuses "60s"; an empty value parses as 0 and fails the
                // lower bound. Writing !(seconds > 0) rather than seconds <= 0 also refuses NaN,
                // which compares false with everything.
                if (!end || *end || !(seconds > 0) || seconds > 3600)
                    return Taken{"--time-limit: seconds more than 0 and at most 3600, not '" + value + "'"};
                return Taken{};
            }};
}

RunnerOption accel_option(Accel &accel, std::string_view help)
{
    return {"--accel", OptionValue::Required, "kvm, tcg or auto", help, [&accel](const std::string &value) {
                if (value == "kvm")
                    accel = Accel::Kvm;
                else if (value == "tcg")
                    accel = Accel::Tcg;
                else if (value == "auto")
                    accel = Accel::Auto;
                else
                    return Taken{"--accel: kvm, tcg or auto, not '" + value + "'"};
                return Taken{};
            }};
}

RunnerOption no_kvm_option(Accel &accel)
{
    return {"--no-kvm", OptionValue::None, "", "  --no-kvm             the same as --accel tcg\n",
            [&accel](const std::string &) {
                accel = Accel::Tcg;
                return Taken{};
            }};
}

RunnerOption qemu_option(std::string &path)
{
    return {"--qemu", OptionValue::Required, "a path", "  --qemu PATH          the QEMU binary (qemu-system-x86_64)\n",
            [&path](const std::string &value) {
                path = value;
                return Taken{};
            }};
}

}  // namespace

// The handlers keep references to the caller's variables, so these must outlive every parse that
// uses the rows. --accel and --no-kvm write the same variable: the handler that runs later
// decides.
std::vector<RunnerOption> qemu_runner_options(bool &no_cards, std::optional<std::string> &key_after_text,
                                              double &time_limit_s, Accel &accel, std::string &qemu,
                                              std::string_view card_help, std::string_view accel_help)
{
    return {
        card_option(no_cards, card_help),
        fault_option(),
        key_early_option(),
        key_at_ms_option(),
        key_after_text_option(key_after_text),
        time_limit_option(time_limit_s),
        accel_option(accel, accel_help),
        no_kvm_option(accel),
        qemu_option(qemu),
    };
}

// no_cards and key_after_text must be the variables given to qemu_runner_options: they come by
// reference because parse_or_exit fills them in during this call.
ProgramCommand parse_program_command(bench::Session &session, int argc, char **argv, const bool &no_cards,
                                     const std::optional<std::string> &key_after_text, std::size_t max_cards,
                                     bench::Machine machine)
{
    session.parse_or_exit(argc, argv);
    // Taking operands[0] below relies on fail not returning.
    if (session.operands.empty()) session.fail("no program given");
    ProgramCommand c;
    c.program = session.operands[0];
    c.arguments.assign(session.operands.begin() + 1, session.operands.end());
    c.bench = session.options;
    if (key_after_text) c.bench.key_given = true;
    // Clearing comes before the count, so "none" drops the cards wherever it stood on the line,
    // and the limit applies to what is left.
    if (no_cards) c.bench.config.cards.clear();
    if (c.bench.config.cards.size() > max_cards) session.fail("at most " + std::to_string(max_cards) + " cards");
    if (std::string refused = bench::fault_refusal(c.bench.config.faults, machine, session.name()); !refused.empty())
        session.fail(refused);
    return c;
}

// An empty file gives an empty vector, distinct from the nullopt of a file that cannot be opened.
std::optional<std::vector<unsigned char>> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool kvm_usable() { return ::access("/dev/kvm", R_OK | W_OK) == 0; }

pid_t start_qemu(std::vector<std::string> args, const std::string &log)
{
    pid_t qemu = ::fork();
    // Both the parent's child pid and the -1 of a failed fork leave here; the rest runs in the
    // child.
    if (qemu != 0) return qemu;
    int lf = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (lf >= 0) {
        ::dup2(lf, 1);
        ::dup2(lf, 2);
    }
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    std::vector<char *> cargs;
    // The pointers lead into args' own strings, which stay in place until execvp replaces the
    // process.
    for (auto &a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    ::execvp(cargs[0], cargs.data());
    // Reached when execvp failed. Stderr is the log by now if it could be opened, and _exit skips
    // the exit handlers and stdio buffers copied from the parent.
    std::fprintf(stderr, "cannot run %s: %s\n", cargs[0], std::strerror(errno));
    ::_exit(127);
}

CardServers start_card_servers(const bench::BenchConfig &config, QtestLines *lines)
{
    CardServers s;
    const auto &cards = config.cards;
    s.plan = plan_cards(cards);
    for (std::size_t n = 0; n < cards.size(); ++n) {
        const bool fixture = n == s.plan.fixture;
        // With the fixture at card 1 and no card faults of their own, card 0 gets an empty Faults
        // and card 1 gets config.faults.
        const bench::Faults faults = cards[n].faults ? *cards[n].faults : fixture ? config.faults : bench::Faults{};
        s.servers.push_back(std::make_unique<CardServer>(cards[n], fixture, faults));
        // The sink is set before start so that no early line change is missed. It keeps the
        // pointer, so lines must outlive the servers; n is copied as the source number.
        if (lines)
            s.servers.back()->set_line_sink(
                [lines, n](bool asserted, std::uint8_t interrupt_line) { lines->set(n, asserted, interrupt_line); });
        s.servers.back()->start();
    }
    return s;
}

bool TempDir::open(const std::string &keep_dir, const std::string &runner, std::vector<std::string> names)
{
    files = std::move(names);
    if (!keep_dir.empty()) {
        ::mkdir(keep_dir.c_str(), 0755);
        path = keep_dir;
        keep = true;
        return true;
    }
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset: runner "pcrun" then gives "/tmp/pcrun.XXXXXX".
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + runner + ".XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror((runner + ": mkdtemp").c_str());
        return false;
    }
    // mkdtemp has replaced the X's in place. Setting path after success leaves it empty on
    // failure, which tells the destructor to remove nothing.
    path = pattern;
    return true;
}

// Doubles each comma: "a,b" becomes "a,,b".
std::string qemu_value(std::string_view value)
{
    std::string escaped;
    for (char c : value) {
        if (c == ',') escaped += ',';
        escaped += c;
    }
    return escaped;
}

namespace {
constexpr int kRunSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Saved by index in kRunSignals' order. There is one set for the process, so two RunSignals must
// not overlap: the second would save the first's handler as the old one.
struct sigaction old_run_actions[std::size(kRunSignals)];
volatile sig_atomic_t run_signal = 0;

void on_run_signal(int sig)
{
    // The first signal is kept; later ones do not replace it.
    if (run_signal == 0) run_signal = sig;
}
}  // namespace

RunSignals::RunSignals()
{
    run_signal = 0;
    // Zeroed flags leave out SA_RESTART, so a blocking call such as waitpid returns with EINTR and
    // the runner can look at caught().
    struct sigaction action{};
    action.sa_handler = on_run_signal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kRunSignals); ++i) {
        ::sigaction(kRunSignals[i], &action, &old_run_actions[i]);
        // A signal the runner was started to ignore (nohup) stays ignored.
        if (old_run_actions[i].sa_handler == SIG_IGN) ::sigaction(kRunSignals[i], &old_run_actions[i], nullptr);
    }
}

RunSignals::~RunSignals()
{
    for (std::size_t i = 0; i < std::size(kRunSignals); ++i) ::sigaction(kRunSignals[i], &old_run_actions[i], nullptr);
}

int RunSignals::caught() { return run_signal; }

void RunSignals::end_by(int sig, std::string_view runner)
{
    const char *name = sigabbrev_np(sig);
    std::fprintf(stderr, "%.*s: the run was ended by SIG%s\n", static_cast<int>(runner.size()), runner.data(),
                 name != nullptr ? name : "?");
    // Death by a signal skips stdio's flush at exit, so buffered output would be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    // Without the old action back, raise would just run on_run_signal again and the process would
    // live on. When the signal kills, no destructors run, so a TempDir must be gone before this.
    for (std::size_t i = 0; i < std::size(kRunSignals); ++i)
        if (kRunSignals[i] == sig) ::sigaction(sig, &old_run_actions[i], nullptr);
    ::raise(sig);
}

TempDir::~TempDir()
{
    if (keep || path.empty()) return;
    // Just the named files are unlinked; rmdir fails on a directory that still holds anything
    // else, and it stays.
    for (const auto &f : files) ::unlink((path + "/" + f).c_str());
    ::rmdir(path.c_str());
}

}  // namespace pc
