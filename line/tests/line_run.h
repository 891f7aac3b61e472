// What the line tool's rows share: a scratch directory, record lines made
// from the scenarios' reports, and a run of line7e5c.
#ifndef LINE_TESTS_LINE_RUN_H
#define LINE_TESTS_LINE_RUN_H

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "record.h"
#include "scenarios/report_lines.h"
#include "scenarios/run.h"
#include "scenarios/scenario_table.h"

namespace {

struct Scratch {
    std::filesystem::path dir;
    Scratch()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "line-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
    }
    ~Scratch() { std::filesystem::remove_all(dir); }
    std::string path(const std::string &name) const { return (dir / name).string(); }
    std::string write(const std::string &name, const std::string &text) const
    {
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }
};

const std::string &report_of(const std::string &scenario)
{
    for (const scenarios::Scenario &s : scenarios::all())
        if (s.name == scenario) return s.report;
    static const std::string none;
    return none;
}

// A test run of the board `serial` that gave the scenario's report.
std::string test_run(const std::string &scenario, const std::string &serial, const std::string &station,
                     const std::string &start, const std::string &id = "")
{
    record::Context c;
    c.id = id.empty() ? station + "-" + serial + "-" + start : id;
    c.station = station;
    c.platform = "Linux";
    c.start = c.end = start;
    c.board.serial = serial;
    c.board.location = "00:08.0";
    return record::to_json(record::parse_report(report_of(scenario), c)) + "\n";
}

// The EEPROM station's run that programmed the board (or failed to).
std::string program_run(const std::string &serial, const std::string &station, const std::string &start,
                        bool passed = true)
{
    record::Context c;
    c.id = "ee-" + serial + "-" + start;
    c.station = station;
    c.platform = "Linux";
    c.program = "EE7E5C";
    c.request = "program";
    c.start = c.end = start;
    c.board.serial = serial;
    const std::string report =
        passed ? "Programmed words 00h-31h of PCI7E5C.EEP into the EEPROM of the board at 00:09.0, each read back.\n" +
           report::ee_serial_kept + report::ee_blank
               : report::ee_write_failed(0x01, 0x0002, 0xFFFF);
    return record::to_json(record::parse_report(report, c)) + "\n";
}

// Two days, two stations: A1 fails and is retested, B2 passes, C3 fails
// twice; D4 on the second day.
std::string the_week()
{
    return program_run("A1", "EE-1", "2027-01-04T07:00:00Z") + program_run("B2", "EE-1", "2027-01-04T07:01:00Z") +
           program_run("C3", "EE-1", "2027-01-04T07:02:00Z", false) + program_run("C3", "EE-1", "2027-01-04T07:03:00Z") +
           test_run("NoIndexPulse", "A1", "T-1", "2027-01-04T09:00:00Z") +
           test_run("GoodCard", "A1", "T-2", "2027-01-04T11:00:00Z") +
           test_run("GoodCard", "B2", "T-1", "2027-01-04T09:30:00Z") +
           test_run("NoInterrupt", "C3", "T-2", "2027-01-04T10:00:00Z") +
           test_run("TwoTestsFail", "C3", "T-2", "2027-01-04T10:30:00Z") +
           test_run("InterruptRate202", "D4", "T-1", "2027-01-05T09:00:00Z");
}

Result line7e5c(std::vector<std::string> args)
{
    args.insert(args.begin(), LINE7E5C);
    return run(args);
}

}  // namespace

#endif
