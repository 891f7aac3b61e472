// The runner session's command line: which arguments are the runner's own,
// which the bench's, where the program or request starts, and what the
// usage lists.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "runners/session.h"

namespace {

using bench::OptionValue;
using bench::Runner;
using bench::RunnerOption;
using bench::Session;
using bench::Taken;

// What a fixture runner's own options received.
struct Seen {
    // Accepted --dir values in command-line order. A refused "bad" returns before the push, so it
    // never shows up here.
    std::vector<std::string> dirs;
    // Counts handler runs, so a flag given twice must give 2, as NoOperandsOwnAndBench expects.
    int flags = 0;
};

// A runner with an option that takes a value (refusing "bad"), a flag, and
// a bench option of its own text passed on (--key-at-ms); all bench options or
// only that one.
Runner fixture_runner(Seen &seen, Runner::Operands operands, bool all_bench_options)
{
    // The handlers capture seen by reference, so it must outlive every Session built from this
    // runner. The three rows differ in how a value travels: to a handler, no value at all, or a
    // null handler, which sends the option on to the bench's own parsing. Reordering the
    // initializers does not compile, as they have to follow the order of Runner's members.
    return {
        .name = "fixture",
        .synopsis = "[options] PROGRAM",
        .summary = "A fixture.\n",
        .operands = operands,
        .options =
            {
                {"--dir", OptionValue::Required, "a directory", "  --dir DIR            own, with a value\n",
                 [&seen](const std::string &value) {
                     // A Taken that holds text is a refusal, and the text becomes the session's
                     // error as it stands: --dir bad ends in Error with "--dir: bad directory".
                     if (value == "bad") return Taken{"--dir: bad directory"};
                     seen.dirs.push_back(value);
                     // An empty Taken means the value was accepted.
                     return Taken{};
                 }},
                {"--flag", OptionValue::None, "", "  --flag               own, no value\n",
                 [&seen](const std::string &) {
                     ++seen.flags;
                     return Taken{};
                 }},
                {"--key-at-ms", OptionValue::Required, "a number", "  --key-at-ms N        passed on\n", nullptr},
            },
        .all_machine_options = all_bench_options,
        .refusal = " is not for this runner",
        .closing = "Closing.\n",
    };
}

// One command line and what parsing it should give. The rows of kCases fill these fields by
// position, so a new field belongs at the end with a default; put in the middle, it would shift
// the values of the rows already there.
struct Case {
    const char *name;
    std::vector<std::string> args;
    // Decides where options end: Program stops at the first word that is not an option, Request
    // goes on taking the runner's options among the words, None accepts no such word.
    Runner::Operands operands = Runner::Operands::Program;
    // False leaves --key-at-ms as the one bench option accepted; another one, such as --trace, is
    // refused with the runner's refusal text after its name.
    bool all_bench_options = true;
    Session::Parsed parsed = Session::Parsed::Run;
    std::string error = {};                 // for Error: the message
    // What is left for the program or request, its name first. For a request the runner's options
    // are taken out of the middle: program X.EEP --dir d --flag force leaves program, X.EEP,
    // force.
    std::vector<std::string> operands_are = {};
    std::vector<std::string> dirs = {};
    int flags = 0;
    std::string trace = {};  // the bench's --trace as parsed
    // Given in milliseconds and kept in Nanos, so "7" must arrive as 7 * kMillisecond; nullopt
    // means the option was not given.
    std::optional<bench::Nanos> key_at = std::nullopt;  // the bench's --key-at-ms as parsed
    std::string note = {};  // the line for stderr about an option after the program
};

// GoogleTest finds this through the namespace of Case, so the two must stay together. Without it a
// failure would print the bytes of the struct instead of the row's name.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// A row may stop after its last field that differs from the default. Run rows still write "" for
// the error, because the operands come after it by position. Several rows repeat one command line
// with a single setting changed: --trace t.vcd before the program is refused when
// all_bench_options is false, while a --trace value is accepted when it is true.
const std::vector<Case> kCases = {
    {"ProgramStartsAtTheFirstNonOption", {"--flag", "P.COM", "a", "b"}, Runner::Operands::Program, true,
     Session::Parsed::Run, "", {"P.COM", "a", "b"}, {}, 1},
    // A value in the next argument is no program, however it looks.
    {"OwnValueIsNotTheProgram", {"--dir", "x.com", "P.COM"}, Runner::Operands::Program, true, Session::Parsed::Run,
     "", {"P.COM"}, {"x.com"}},
    {"BenchValueIsNotTheProgram", {"--trace", "out.com", "P.COM"}, Runner::Operands::Program, true,
     Session::Parsed::Run, "", {"P.COM"}, {}, 0, "out.com"},
    {"OwnValueAfterEquals", {"--dir=d", "P.COM"}, Runner::Operands::Program, true, Session::Parsed::Run, "",
     {"P.COM"}, {"d"}},
    // After the program every argument is the program's, options too; one
    // that names the runner's own option is said where it went.
    {"HelpAfterTheProgramIsTheProgramsOwn", {"P.COM", "--help", "--dir", "d"}, Runner::Operands::Program, true,
     Session::Parsed::Run, "", {"P.COM", "--help", "--dir", "d"}, {}, 0, "", std::nullopt,
     "--dir after the program is the program's own argument: fixture's options go before the program"},
    {"BenchOptionAfterTheProgramIsSaid", {"P.COM", "--trace=t.vcd"}, Runner::Operands::Program, true,
     Session::Parsed::Run, "", {"P.COM", "--trace=t.vcd"}, {}, 0, "", std::nullopt,
     "--trace after the program is the program's own argument: fixture's options go before the program"},
    {"ProgramsOwnDashesAreNotSaid", {"P.COM", "--verbose", "/X"}, Runner::Operands::Program, true,
     Session::Parsed::Run, "", {"P.COM", "--verbose", "/X"}},
    // A request's words never start with "--": the runner's options among
    // them are the runner's, as before it.
    {"RequestTakesTheRunnersOptionsAfterIt", {"program", "X.EEP", "--dir", "d", "--flag", "force"},
     Runner::Operands::Request, true, Session::Parsed::Run, "", {"program", "X.EEP", "force"}, {"d"}, 1},
    {"RequestTakesTheBenchsOptionsAfterIt", {"--flag", "dump", "--trace", "t.vcd", "--key-at-ms=7"},
     Runner::Operands::Request, true, Session::Parsed::Run, "", {"dump"}, {}, 1, "t.vcd", 7 * bench::kMillisecond},
    {"RequestHelpAfterIt", {"dump", "--help"}, Runner::Operands::Request, true, Session::Parsed::Help},
    {"RequestUnknownDashesAreItsWords", {"dump", "--no-such", "-x"}, Runner::Operands::Request, true,
     Session::Parsed::Run, "", {"dump", "--no-such", "-x"}},
    {"RequestOptionsValueMissingAfterIt", {"dump", "--dir"}, Runner::Operands::Request, true, Session::Parsed::Error,
     "--dir needs a directory"},
    {"RequestOtherBenchOptionRefusedAfterIt", {"dump", "--trace", "t.vcd"}, Runner::Operands::Request, false,
     Session::Parsed::Error, "--trace is not for this runner"},
    {"HelpBeforeTheProgram", {"--dir", "d", "--help", "P.COM"}, Runner::Operands::Program, true,
     Session::Parsed::Help},
    {"ShortHelp", {"-h"}, Runner::Operands::Program, true, Session::Parsed::Help},
    {"OwnValueMissing", {"--dir"}, Runner::Operands::Program, true, Session::Parsed::Error, "--dir needs a directory"},
    {"OwnValueRefused", {"--dir", "bad", "P.COM"}, Runner::Operands::Program, true, Session::Parsed::Error,
     "--dir: bad directory"},
    {"OwnFlagWithAValue", {"--flag=1", "P.COM"}, Runner::Operands::Program, true, Session::Parsed::Error,
     "unknown option --flag=1"},
    {"BenchErrorsAreTheBenchs", {"--fault", "no-such", "P.COM"}, Runner::Operands::Program, true,
     Session::Parsed::Error, "--fault: unknown fault 'no-such'"},
    {"UnknownOption", {"--no-such", "P.COM"}, Runner::Operands::Program, true, Session::Parsed::Error,
     "unknown option --no-such"},
    // A runner's own row without a handler goes on to the bench.
    {"PassedOnToTheBench", {"--key-at-ms", "7", "P.COM"}, Runner::Operands::Program, false, Session::Parsed::Run,
     "", {"P.COM"}, {}, 0, "", 7 * bench::kMillisecond},
    {"PassedOnWithEquals", {"--key-at-ms=7", "P.COM"}, Runner::Operands::Program, false, Session::Parsed::Run, "",
     {"P.COM"}, {}, 0, "", 7 * bench::kMillisecond},
    {"PassedOnValueMissing", {"--key-at-ms"}, Runner::Operands::Program, false, Session::Parsed::Error,
     "--key-at-ms needs a number"},
    {"OtherBenchOptionRefused", {"--trace", "t.vcd", "P.COM"}, Runner::Operands::Program, false,
     Session::Parsed::Error, "--trace is not for this runner"},
    {"UnknownOptionOfALimitedRunner", {"--no-such", "P.COM"}, Runner::Operands::Program, false,
     Session::Parsed::Error, "unknown option --no-such"},
    // Without operands every argument is an option.
    {"NoOperandsTakesEveryArgument", {"stray"}, Runner::Operands::None, true, Session::Parsed::Error,
     "unknown option stray"},
    {"NoOperandsOwnAndBench", {"--flag", "--key-at-ms", "7", "--flag"}, Runner::Operands::None, true,
     Session::Parsed::Run, "", {}, {}, 2, "", 7 * bench::kMillisecond},
};

class SessionParse : public ::testing::TestWithParam<Case> {};

TEST_P(SessionParse, Case)
{
    const Case &c = GetParam();
    // Declared before the session so that it is destroyed after it, since the runner's handlers
    // refer to it.
    Seen seen;
    Session session(fixture_runner(seen, c.operands, c.all_bench_options));
    // An assertion rather than an expectation: with another result the checks below would compare
    // fields that mean nothing. The session's error is printed to tell why a run was refused.
    ASSERT_EQ(session.parse(c.args), c.parsed) << session.error();
    if (c.parsed == Session::Parsed::Error) {
        EXPECT_EQ(session.error(), c.error);
        return;
    }
    // Help rows end here because they do not list what came before the help: HelpBeforeTheProgram
    // gives --dir d first, yet leaves dirs empty.
    if (c.parsed != Session::Parsed::Run) return;
    EXPECT_EQ(session.operands, c.operands_are);
    EXPECT_EQ(seen.dirs, c.dirs);
    EXPECT_EQ(seen.flags, c.flags);
    // The empty default is a check too: in BenchOptionAfterTheProgramIsSaid the command line holds
    // --trace=t.vcd, but as it follows the program the bench must not have received it.
    EXPECT_EQ(session.options.config.trace_file, c.trace);
    EXPECT_EQ(session.options.config.key_at, c.key_at);
    // Each Run row without a note checks that there is none, so ProgramsOwnDashesAreNotSaid fails
    // if --verbose after the program is remarked on.
    EXPECT_EQ(session.note(), c.note);
}

// The row's name becomes part of the test's name, as in Session/SessionParse.Case/ShortHelp.
// GoogleTest therefore needs the names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Session, SessionParse, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The usage: the runner's lines, its own options, then the bench's list
// (or, for a runner that takes only some, the help line), then its closing.
TEST(SessionUsage, RunnerOptionsThenTheBenchs)
{
    Seen seen;
    const std::string all = Session(fixture_runner(seen, Runner::Operands::Program, true)).usage();
    // The runner's own rows are spelled out, while the bench's come from option_list(), so a
    // change to the bench's options does not break this test.
    EXPECT_EQ(all, "usage: fixture [options] PROGRAM\nA fixture.\n\n"
                   "  --dir DIR            own, with a value\n"
                   "  --flag               own, no value\n"
                   "  --key-at-ms N        passed on\n" +
                       bench::option_list() + "\nClosing.\n");
    // With only some bench options accepted, the bench's list must be gone and a single --help
    // line stand in its place.
    const std::string some = Session(fixture_runner(seen, Runner::Operands::Program, false)).usage();
    EXPECT_EQ(some, "usage: fixture [options] PROGRAM\nA fixture.\n\n"
                    "  --dir DIR            own, with a value\n"
                    "  --flag               own, no value\n"
                    "  --key-at-ms N        passed on\n"
                    "  --help               this text\n"
                    "\nClosing.\n");
}

// The DOS file options, shared by dosrun and ee7e5c-sim.
TEST(SessionDosFiles, DirectoryAndDiskFree)
{
    struct Row {
        std::vector<std::string> args;
        Session::Parsed parsed;
        // Read according to parsed: the message for Error, the expected directory for Run. Without
        // --dos-dir that directory is ".".
        std::string error_or_dir;
        std::optional<std::size_t> disk_free;
    };
    // The directory rows depend on the host's file system: "/" has to exist and /no/such/dir must
    // not. Sizes may be hexadecimal, 0x100 giving 256, and text with anything left over, such as
    // 12k, is refused as a whole.
    const std::vector<Row> rows = {
        {{"--dos-dir", "/", "P.COM"}, Session::Parsed::Run, "/", std::nullopt},
        {{"--dos-dir=/", "--dos-disk-free", "0x100", "P.COM"}, Session::Parsed::Run, "/", 256},
        {{"P.COM"}, Session::Parsed::Run, ".", std::nullopt},
        {{"--dos-dir", "/no/such/dir", "P.COM"}, Session::Parsed::Error, "--dos-dir: /no/such/dir is not a directory",
         std::nullopt},
        {{"--dos-disk-free", "-1", "P.COM"}, Session::Parsed::Error, "--dos-disk-free: a number of bytes", std::nullopt},
        {{"--dos-disk-free", "12k", "P.COM"}, Session::Parsed::Error, "--dos-disk-free: a number of bytes",
         std::nullopt},
        {{"--dos-disk-free"}, Session::Parsed::Error, "--dos-disk-free needs a number of bytes", std::nullopt},
    };
    for (const Row &row : rows) {
        // Fresh for each row, or the "/" of the first two rows would still be there when the third
        // expects ".". The options write into it during parse, so it is declared before the
        // session and outlives it.
        bench::DosFiles files;
        Session session({.name = "fixture", .operands = Runner::Operands::Program,
                         .options = bench::dos_file_options(files)});
        // Names the row in a failure by its first argument, so a row with no arguments cannot be
        // added: front() of an empty vector is undefined.
        SCOPED_TRACE(row.args.front());
        // A failure here ends the whole test, and the rows after it are not run.
        ASSERT_EQ(session.parse(row.args), row.parsed) << session.error();
        if (row.parsed == Session::Parsed::Error) {
            EXPECT_EQ(session.error(), row.error_or_dir);
            // Goes on to the next row, where a return would skip the rows that follow an expected
            // error.
            continue;
        }
        EXPECT_EQ(files.directory, row.error_or_dir);
        EXPECT_EQ(files.disk_free, row.disk_free);
    }
}

}  // namespace
