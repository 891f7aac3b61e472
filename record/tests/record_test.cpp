// The report parser against every report the scenario table gives (each
// row's failure codes against its fault), the EEPROM utility's reports as
// the bench runner prints them, reports cut off at every line, and the
// record line's round trip and its damaged forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "record.h"
#include "scenarios/report_lines.h"
#include "scenarios/run.h"
#include "scenarios/scenario_table.h"

namespace {

using record::Outcome;

// The codes each row's fault gives, in report order; "(w)" marks a warning.
// A row not named here gives none.
const std::map<std::string, std::vector<std::string>> kCodes = {
    {"InputsStuckHigh", {"RST-IO(w)", "DIO-B0", "DIO-B1", "DIO-B2", "DIO-B3", "DIO-B4", "DIO-B5", "DIO-B6", "DIO-B7"}},
    {"InputsStuckLow",
     {"RST-IO(w)", "RST-NOT-CLEARED", "DIO-B0", "DIO-B1", "DIO-B2", "DIO-B3", "DIO-B4", "DIO-B5", "DIO-B6", "DIO-B7"}},
    {"InputsZeroAndTwoSwapped", {"DIO-B0", "DIO-B2"}},
    {"ResetDoesNotClearOutputs", {"RST-NOT-CLEARED"}},
    {"NoCounterInput", {"CNT1-NONE", "CNT2-NONE", "CNT3-NONE", "LATCH-VALUE"}},
    {"NoIndexPulse", {"LATCH-VALUE"}},
    {"LatchesPreset", {"LATCH-INITIAL"}},
    {"NoInterrupt", {"INT1-NONE"}},
    {"InterruptRate100", {"INT1-LOW"}},
    {"InterruptRate202", {"INT1-LOW"}},
    {"InterruptRate209", {"INT1-HIGH"}},
    {"InterruptRate300", {"INT1-HIGH"}},
    {"NoLineIrq0", {"INT-NO-LINE"}},
    {"NoLineIrq1", {"INT-NO-LINE"}},
    {"NoLineIrq16", {"INT-NO-LINE"}},
    {"NoLineIrqFF", {"INT-NO-LINE"}},
    {"NoInterruptPin", {"INT-NO-LINE"}},
    {"InterruptRate5000", {"INT1-HIGH"}},
    {"InterruptStormOnLine11", {"INT1-HIGH"}},
    {"InterruptStormOnLine5", {"INT1-HIGH"}},
    {"NeverInterruptsOnLine5", {"INT1-NONE"}},
    {"SharedLinePulsedAt100Hz", {"INT1-HIGH"}},
    {"SharedLinePulsedAt1kHz", {"INT1-HIGH"}},
    {"TwoTestsFail", {"RST-NOT-CLEARED", "INT1-NONE"}},
    {"OnlyAForeignBoard", {"NO-CARD"}},
    {"NoPciBios", {"NO-BIOS", "NO-CARD"}},
    {"PackedTwoCardBus", {"CARD-MOVE-HELD(w)"}},
    {"ForeignBoardBeforeTheCard", {"CARD-MOVE-HELD", "NO-CARD"}},
    {"ForeignDeviceBeforeTheCard", {"CARD-MOVE-HELD", "NO-CARD"}},
    {"RefusedBar1Rewrite", {"CARD-MOVE-REFUSED", "NO-CARD"}},
    {"ScanReadFailsBeforeTheMove", {"CFG-READ", "NO-CARD"}},
    {"MoreThanTwelveCards", {"TOO-MANY-CARDS(w)"}},
    {"ThirteenPackedCardsSixRefused", std::vector<std::string>(6, "CARD-MOVE-HELD(w)")},
    {"BiosAssignOutOfRoom", {"CARD-LOW-PORTS", "CARD-LOW-PORTS", "NO-CARD"}},
    {"BiosFindsGarbage", {"NO-CARD"}},
    {"BiosConfigReadsFailFromTheStart", {"CFG-READ", "NO-CARD"}},
    {"BiosConfigReadsFailHalfWay", {"CFG-READ(w)"}},
    {"AsicBlockAmongThePcsPorts", {"CARD-LOW-PORTS", "NO-CARD"}},
    {"BridgeBlockAmongThePcsPorts", {"CARD-LOW-PORTS", "NO-CARD"}},
    {"LineAlreadyOpenBeforeTheTest", {"INT1-HIGH"}},
    {"LineAlreadyOpenBeforeTheTestAt300k", {"INT1-HIGH"}},
    {"RefusedLine2", {"INT-PC-LINE"}},
    {"RefusedLine8", {"INT-PC-LINE"}},
    {"RefusedLine13", {"INT-PC-LINE"}},
};

// Flattens the failures into the notation of kCodes. The suffix makes the comparison cover the
// warning flag too, so a warning that turns into a failure does not match its row.
std::vector<std::string> codes(const record::Record &r)
{
    std::vector<std::string> out;
    for (const record::Failure &f : r.failures) out.push_back(f.code + (f.warning ? "(w)" : ""));
    return out;
}

// Any status other than 0 and 1 stands for a run in which nothing was tested or done.
const char *verdict_of(int exit_status) { return exit_status == 0 ? "pass" : exit_status == 1 ? "fail" : "nothing"; }

// What holds for every whole record: the verdict and status agree, a
// failing code exactly when the run failed, a check's outcome from its
// value and limits, and the JSON line gives the same record back.
void expect_consistent(const record::Record &r, int exit_status)
{
    EXPECT_FALSE(r.cut_off);
    // Stops here if the status is missing, because the next line dereferences it. An ASSERT leaves
    // only this function; the calling test goes on.
    ASSERT_TRUE(r.exit_status.has_value());
    EXPECT_EQ(*r.exit_status, exit_status);
    EXPECT_EQ(r.verdict, verdict_of(exit_status));
    // Warnings are left out, so a row whose codes all end in "(w)" still has to exit with 0, while
    // status 2 needs a failing code just as status 1 does.
    const bool failing = std::any_of(r.failures.begin(), r.failures.end(), [](auto &f) { return !f.warning; });
    EXPECT_EQ(failing, exit_status != 0);
    for (const record::Check &c : r.checks) {
        // A check without a value or without both limits cannot be judged from its numbers, so its
        // outcome is not tested here.
        if (!c.value || !c.low || !c.high) continue;
        // Both limits belong to the range: with 203 to 208, an INT1 of 203 passes and 202 does
        // not.
        const bool inside = *c.value >= *c.low && *c.value <= *c.high;
        EXPECT_EQ(c.outcome == Outcome::Pass, inside) << c.name << "=" << *c.value;
    }
    // from_json refuses an empty id, and the callers parse with an empty context, so a copy is
    // given one for the round trip.
    record::Record named = r;
    named.id = "run-1";
    std::string error;
    std::vector<std::string> unknown;
    const auto back = record::from_json(record::to_json(named), &error, &unknown);
    ASSERT_TRUE(back.has_value()) << error;
    // Record has no comparison operator, so the two lines are compared instead. A member that
    // to_json does not write would go unnoticed.
    EXPECT_EQ(record::to_json(*back), record::to_json(named));
    // Fails when to_json writes a key that from_json does not list as known.
    EXPECT_TRUE(unknown.empty());
}

class EveryScenarioReport : public testing::TestWithParam<scenarios::Scenario> {};

// Parses each scenario's report with an empty context, so everything checked here comes from the
// report's text alone.
TEST_P(EveryScenarioReport, GivesItsFaultsCodes)
{
    const scenarios::Scenario &s = GetParam();
    const record::Record r = record::parse_report(s.report, {});
    EXPECT_EQ(r.program, "TEST7E5C");
    // A scenario missing from kCodes is expected to give no codes at all, so a new faulty scenario
    // fails here until its row is added.
    const auto expected = kCodes.find(s.name);
    EXPECT_EQ(codes(r), expected == kCodes.end() ? std::vector<std::string>{} : expected->second);
    expect_consistent(r, s.exit_status);
    // Status 2 means the run got no card to test, so neither test results nor a register block are
    // demanded of it. The others must list all four tests, even those that did not pass.
    if (s.exit_status != 2) {
        EXPECT_EQ(r.tests.size(), 4u);
        EXPECT_FALSE(r.board.base.empty());
    }
}

// The scenario's name becomes the test's name, for which GoogleTest takes letters, digits and
// underscores, each name once. The same name is the key into kCodes.
INSTANTIATE_TEST_SUITE_P(Scenarios, EveryScenarioReport, testing::ValuesIn(scenarios::all()),
                         [](const auto &info) { return info.param.name; });

// Throws on an unknown name, so a renamed scenario fails the test that asks for it instead of
// giving it an empty report.
const scenarios::Scenario &row(const std::string &name)
{
    for (const scenarios::Scenario &s : scenarios::all())
        if (s.name == name) return s;
    throw std::runtime_error("no scenario " + name);
}

// Gives the first check of that name, or null. The pointer goes into r.checks, so r must outlive
// it.
const record::Check *check(const record::Record &r, const std::string &name)
{
    for (const record::Check &c : r.checks)
        if (c.name == name) return &c;
    return nullptr;
}

// The measured values and limits of a good card and of a failing one.
TEST(Measurements, GoodCardKeepsEveryValueWithItsLimits)
{
    const record::Record r = record::parse_report(row("GoodCard").report, {});
    struct Want {
        const char *name;
        long value, low, high;
    };
    // Counters may be off by one count, so CNT1 at -1000 has the limits -1001 and -999, while a
    // latch must match exactly and has equal limits. The DIO inputs read as the inverse of the
    // pattern driven: 80h out gives 7Fh in for DIO7.
    for (const Want &w : {Want{"CNT1", -1000, -1001, -999}, Want{"CNT2", 1000, 999, 1001},
                          Want{"CNT3", -400, -401, -399}, Want{"LATCH1", -1000, -1000, -1000},
                          Want{"LATCH2", 1000, 1000, 1000}, Want{"LATCH3", -400, -400, -400},
                          Want{"LATCH-INITIAL", 0, 0, 0}, Want{"INT1", 205, 203, 208},
                          Want{"DIO0", 0xFE, 0xFE, 0xFE}, Want{"DIO7", 0x7F, 0x7F, 0x7F}, Want{"IO", 0xA5, 0xA5, 0xA5},
                          Want{"RESET", 0xFF, 0xFF, 0xFF}}) {
        const record::Check *c = check(r, w.name);
        // Ends the test before a null pointer is used, and names the missing check.
        ASSERT_NE(c, nullptr) << w.name;
        // The left side is an optional: a missing value compares unequal and fails the test, with
        // no dereference that could go wrong.
        EXPECT_EQ(c->value, w.value) << w.name;
        EXPECT_EQ(c->low, w.low) << w.name;
        EXPECT_EQ(c->high, w.high) << w.name;
    }
    EXPECT_EQ(check(r, "DIO7")->output, 0x80);
    EXPECT_EQ(r.board.base, "E000");
    EXPECT_EQ(r.board.irq, 11);
}

TEST(Measurements, FailingPatternKeepsWhatItRead)
{
    const record::Record r = record::parse_report(row("InputsZeroAndTwoSwapped").report, {});
    const record::Check *bit0 = check(r, "DIO0");
    ASSERT_NE(bit0, nullptr);
    EXPECT_EQ(bit0->output, 0x01);
    // Driving 01h should read back as FEh, with bit 0 low. With bits 0 and 2 swapped, bit 2 is low
    // instead, which gives FBh.
    EXPECT_EQ(bit0->value, 0xFB);
    EXPECT_EQ(bit0->low, 0xFE);
    EXPECT_EQ(bit0->outcome, Outcome::Fail);
    EXPECT_EQ(check(r, "DIO1")->outcome, Outcome::Pass);  // implied: not among the error lines
    const record::Record latches = record::parse_report(row("NoIndexPulse").report, {});
    // A latch that caught nothing is a measured 0, not a missing value, and the interrupt check of
    // the same run keeps its own number.
    EXPECT_EQ(check(latches, "LATCH2")->value, 0);
    EXPECT_EQ(check(latches, "INT1")->value, 205);
}

// A report that stops at any line (a power cut, a killed runner) is a
// record that says so: no verdict, no status, the test it was in not run.
TEST(CutOff, EveryLineOfAGoodRunIsACutOffRecord)
{
    const std::string &report = row("InputsStuckLow").report;
    size_t at = 0;
    int cuts = 0;
    // Each turn moves on to the next newline. The second condition leaves out the newline that
    // ends the report, since a cut there would remove nothing.
    while ((at = report.find('\n', at + 1)) != std::string::npos && at + 1 < report.size()) {
        const std::string part = report.substr(0, at + 1);
        // From the verdict line on the record is complete, so cuts after it are no longer cut-off
        // records.
        if (part.find(report::verdict_of) != std::string::npos) break;
        const record::Record r = record::parse_report(part, {});
        ASSERT_TRUE(r.cut_off) << part;
        EXPECT_EQ(r.verdict, "");
        EXPECT_FALSE(r.exit_status.has_value());
        // A test may count as passed only when the part already holds a result line; otherwise the
        // parser would be guessing from lines without errors.
        for (const record::TestResult &t : r.tests)
            if (t.outcome == Outcome::Pass) {
                EXPECT_NE(part.find(report::result_of("")), std::string::npos);
            }
        ++cuts;
    }
    // Guards against a loop that ends early and so checks nothing.
    EXPECT_GT(cuts, 20);
    // Cuts just before the line for counter 2, in the middle of the counter test. That test and
    // the interrupt test after it are not run, while the dio test, finished earlier, keeps its
    // failure.
    const std::string inside = report.substr(0, report.find(report::counter_value_ok(2, 1000)));
    const record::Record r = record::parse_report(inside, {});
    EXPECT_EQ(r.tests[2].name, "counter");
    EXPECT_EQ(r.tests[2].outcome, Outcome::NotRun);
    EXPECT_EQ(r.tests[3].outcome, Outcome::NotRun);
    EXPECT_EQ(r.tests[1].outcome, Outcome::Fail);
}

// The EEPROM station's reports, as the bench runner prints them today.
struct EeRow {
    const char *name;
    // Added after the runner's name and its --dos-dir option, in this order.
    std::vector<std::string> args;
    // What the report is expected to tell, which can differ from args: MissingFile asks for
    // program, but its report names no request.
    std::string request;
    int exit_status;
    std::vector<std::string> codes;
    std::string location;
    // The default lets rows that expect no serial leave the member out.
    std::string serial = "";  // the board's, as the report names it
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in EeRow's namespace.
// Without it, a failure message would show the row as raw bytes.
void PrintTo(const EeRow &r, std::ostream *os) { *os << r.name; }

class EepromReport : public testing::TestWithParam<EeRow> {};

// Runs the EEPROM runner as a separate process in a fresh directory, then compares what the parser
// makes of its output with the row.
TEST_P(EepromReport, GivesItsCodesAndStatus)
{
    const EeRow &row = GetParam();
    // mkdtemp replaces the six X in place, so the pattern must be a writable string and not a
    // literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "record-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    std::filesystem::copy_file(EE_REFERENCE_FILE, dir / "PCI7E5C.EEP");
    // This image serves the rows ImageRefused and ImageForced. NONE.EEP is not copied, which is
    // what makes MissingFile fail.
    std::filesystem::copy_file(SCENARIO_IMAGES "/NOPIN.EEP", dir / "NOPIN.EEP");
    std::vector<std::string> argv = {EE7E5C_RUNNER, "--dos-dir", dir.string()};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const Result run_result = run(argv);
    // Removed before the first assertion, so that a failing row leaves no directory behind.
    std::filesystem::remove_all(dir);
    // With another status the rest would only add noise, so the test stops and shows the runner's
    // output.
    ASSERT_EQ(run_result.exit_status, row.exit_status) << run_result.out;
    const record::Record r = record::parse_report(run_result.out, {});
    EXPECT_EQ(r.program, "EE7E5C");
    EXPECT_EQ(r.request, row.request) << run_result.out;
    EXPECT_EQ(codes(r), row.codes) << run_result.out;
    EXPECT_EQ(r.board.location, row.location);
    EXPECT_EQ(r.board.serial, row.serial);
    // The context was empty, so this compares the status read from the report with the one the
    // process really returned.
    expect_consistent(r, row.exit_status);
}

const std::vector<std::string> kDiff = {"EE-DIFF-01", "EE-DIFF-02"};

// Status 0 is a finished request, 1 one that began and failed or found differences, 2 one that was
// not carried out. ImageRefused and ImageForced use the same image: with force, EE-IMAGE-PIN
// becomes a warning and EE-REFUSED goes away.
INSTANTIATE_TEST_SUITE_P(
    Bench, EepromReport,
    testing::Values(
        EeRow{"ProgramsABlankBoard", {"--card", "eeprom=blank", "pci=00:08.0", "program", "PCI7E5C.EEP"}, "program", 0,
              {}, "00:08.0"},
        EeRow{"ProgramsACard", {"program", "PCI7E5C.EEP"}, "program", 0, {}, ""},
        EeRow{"WriteNeverReady", {"--fault", "eeprom-stuck-busy", "program", "PCI7E5C.EEP"}, "program", 1,
              {"EE-WRITE"}, ""},
        EeRow{"StoppedByCtrlC",
              {"--card", "eeprom=blank", "--break-at-ms", "5", "pci=00:08.0", "program", "PCI7E5C.EEP"}, "program", 1,
              {"EE-STOPPED"}, "00:08.0"},
        EeRow{"ImageRefused", {"program", "NOPIN.EEP"}, "program", 2, {"EE-IMAGE-PIN", "EE-REFUSED"}, ""},
        EeRow{"ImageForced", {"program", "NOPIN.EEP", "force"}, "program", 0, {"EE-IMAGE-PIN(w)"}, ""},
        EeRow{"MissingFile", {"program", "NONE.EEP"}, "", 2, {"EE-FILE"}, ""},
        EeRow{"CompareEqual", {"compare", "PCI7E5C.EEP"}, "compare", 0, {}, ""},
        EeRow{"SerialScanned", {"--type", "SN-0001", "serial"}, "serial", 0, {}, "", "SN-0001"},
        EeRow{"SerialGiven", {"card=0", "serial", "7E5C-000123"}, "serial", 0, {}, "", "7E5C-000123"},
        EeRow{"SerialWithGsRefused", {"--type", "SN\x1d" "1", "serial"}, "serial", 2, {"EE-REFUSED"}, ""},
        EeRow{"NoBios", {"--no-bios", "compare", "PCI7E5C.EEP"}, "", 2, {"NO-BIOS", "NO-CARD"}, ""},
        EeRow{"NoCard", {"--card", "eeprom=blank", "compare", "PCI7E5C.EEP"}, "", 2, {"NO-CARD"}, ""},
        EeRow{"NoDeviceThere", {"pci=00:1f.0", "program", "PCI7E5C.EEP"}, "program", 2, {"NO-DEVICE"}, ""},
        EeRow{"ADeviceLeftUntouched", {"pci=00:00.0", "program", "PCI7E5C.EEP"}, "program", 2, {"NO-DEVICE"}, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// A blank board against the image: one code per word that differs.
TEST(EepromCompare, EachDifferingWordIsACode)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "record-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    std::filesystem::copy_file(EE_REFERENCE_FILE, dir / "PCI7E5C.EEP");
    const Result out = run({EE7E5C_RUNNER, "--dos-dir", dir.string(), "--card", "eeprom=blank", "pci=00:08.0",
                            "compare", "PCI7E5C.EEP"});
    std::filesystem::remove_all(dir);
    const record::Record r = record::parse_report(out.out, {});
    EXPECT_EQ(r.request, "compare");
    EXPECT_EQ(r.verdict, "fail");
    EXPECT_EQ(r.exit_status, 1);
    // The number depends on the contents of the reference image, so an edit to that image can
    // change it.
    EXPECT_EQ(r.failures.size(), 50u);
    const record::Check *w30 = check(r, "word 30");
    ASSERT_NE(w30, nullptr);
    // The value is the board's word, FFFFh on a blank one, and the limit is the image's word, so
    // the record shows both sides of a difference.
    EXPECT_EQ(w30->value, 0xFFFF);
    EXPECT_EQ(w30->low, 0x0078);
}

// For tests that send a record through from_json, which accepts no line with an empty id.
record::Context with_id(const std::string &id)
{
    record::Context c;
    c.id = id;
    return c;
}

// --- the record line -------------------------------------------------------------------

TEST(RecordLine, KeepsWhatTheWriterKnew)
{
    record::Context c;
    c.id = "0123";
    // The quotes and the tab here, and the control character in the serial below, would break the
    // line if they were not escaped.
    c.station = "ST \"1\"\t";
    c.platform = "Linux";
    c.start = "2027-01-04T13:32:55Z";
    // The literal is split in two because a hexadecimal escape takes every hex digit that follows:
    // in one piece, the 7 would become part of the escape.
    c.board.serial = "SN-\x1d" "7";
    c.exit_status = 1;
    const record::Record r = record::parse_report(row("GoodCard").report, c);
    EXPECT_EQ(r.exit_status, 1);  // the status the writer saw wins
    const std::string line = record::to_json(r);
    // A file holds one record per line, so a raw newline would split this one into two damaged
    // ones.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find("\\u001d"), std::string::npos);
    std::string error;
    const auto back = record::from_json(line, &error, nullptr);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->station, c.station);
    EXPECT_EQ(back->board.serial, c.board.serial);
}

TEST(RecordLine, DamagedLinesAreNamedNotGuessed)
{
    // The id is needed so that the cut lines below are refused for their damage and not for a
    // missing id.
    const std::string line = record::to_json(record::parse_report(row("GoodCard").report, with_id("42")));
    struct Bad {
        std::string text, why;
    };
    // The second row lacks only the closing brace: even a line with all its fields is refused when
    // its end is missing. The row with a format alone gets as far as the id, because the format is
    // checked first.
    for (const Bad &b : {Bad{line.substr(0, line.size() / 2), "not a whole JSON object"},
                         Bad{line.substr(0, line.size() - 1), "not a whole JSON object"},
                         Bad{"[1,2]", "not a JSON object"}, Bad{"{\"format\":1}", "no run id"},
                         Bad{"{\"id\":\"x\"}", "no record format"}, Bad{"", "not a whole JSON object"}}) {
        std::string error;
        EXPECT_FALSE(record::from_json(b.text, &error, nullptr)) << b.text;
        // Only the start is compared, because the parser's own reason follows in brackets.
        EXPECT_EQ(error.substr(0, b.why.size()), b.why) << b.text;
    }
}

TEST(RecordLine, ANewerFormatsFieldsAreNamed)
{
    std::string line = record::to_json(record::parse_report(row("GoodCard").report, with_id("42")));
    // Position 1 is just after the opening brace, so the field lands at the top level.
    line.insert(1, "\"operator\":\"anna\",");
    // Replaces the nine characters of the key with a new field and the same key, which puts lot
    // inside the board object and gives its name the prefix "board.".
    line.replace(line.find("\"serial\":"), 9, "\"lot\":7,\"serial\":");
    std::string error;
    std::vector<std::string> unknown;
    const auto r = record::from_json(line, &error, &unknown);
    ASSERT_TRUE(r) << error;
    // The order is fixed: from_json looks at the top level before it looks at the board.
    EXPECT_EQ(unknown, (std::vector<std::string>{"operator", "board.lot"}));
    // Unknown fields must not cost any known ones, so the number of checks stays that of the plain
    // report.
    EXPECT_EQ(r->checks.size(), record::parse_report(row("GoodCard").report, {}).checks.size());
}

TEST(Serial, WhatABarcodeMayCarry)
{
    EXPECT_EQ(record::serial_problem("7E5C-000123"), "");
    EXPECT_NE(record::serial_problem("7E5C\x1d" "000123").find("GS"), std::string::npos);
    // 25 characters are one more than fit.
    EXPECT_NE(record::serial_problem(std::string(25, 'A')).find("at most 24"), std::string::npos);
    EXPECT_NE(record::serial_problem("").find("empty"), std::string::npos);
    // A two-byte UTF-8 letter: its first byte, C3h, is already above 7Eh.
    EXPECT_NE(record::serial_problem("\xc3\xa9").find("not printable ASCII"), std::string::npos);
}

}  // namespace
