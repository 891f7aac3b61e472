// One table of the faults --fault NAME switches on.  The option parser, the
// usage text and bench/README.md's list of faults (written by the
// fault-list target, checked by a test) come from it, and the fuzzer reads
// the faults from it in its order.  Host only.
#ifndef RUNNERS_FAULT_TABLE_H
#define RUNNERS_FAULT_TABLE_H

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "devices/faults.h"

namespace bench {

// The machines a fault can be switched on in: the bench's simulated PC (its
// runners test7e5c-sim, ee7e5c-sim, cards-sim and dosrun), SeaBIOS's PC in
// QEMU (pcrun) and the Linux PC in QEMU (linuxrun).  The QEMU runners serve a
// card's own faults (the card servers run the bench's card model); the PC's
// devices there are QEMU's, and the bench's power cut ends only the bench's
// run.
enum class Machine : unsigned { Bench = 1, SeaBios = 2, Linux = 4 };
constexpr unsigned kAllMachines = 1 | 2 | 4;
constexpr unsigned machine_bit(Machine m) { return static_cast<unsigned>(m); }

// A row sets one member of one device's record in Faults: a flag (NAME), a
// rate (NAME=HZ, events a second) or a count (NAME=N).
struct FaultRow {
    enum class Kind { Flag, Rate, Count };  // in the order of Member's alternatives
    using Member = std::variant<bool *, std::optional<double> *, std::optional<unsigned> *>;

    std::string_view name;
    std::string_view help;         // one short line for the usage text
    std::string_view description;  // its line in bench/README.md's list
    // The record the member is in: its kGroup, the heading the usage text
    // lists the row under (the PC's devices share one), and its kDevice.
    std::string_view group;
    std::string_view device;
    Kind kind = Kind::Flag;
    Member (*member)(Faults &) = nullptr;  // the member in a given Faults
    std::string_view value_unit = {};      // what a rate or a count counts
    std::string_view value_name = {};      // its placeholder in the usage text (N, HZ)
    unsigned machines = kAllMachines;      // the machines that serve it (Machine bits)

    bool served_by(Machine m) const { return (machines & machine_bit(m)) != 0; }
    // Where it is served, as the README's list and a refusal say it: "every
    // runner", "the bench runners".
    std::string_view served_where() const;

    // As the usage text and the README write it: "no-index", "int-rate=N".
    std::string option() const;
    // Whether the row's member is set (a flag on, a rate or count given).
    bool is_set(const Faults &faults) const;
};

// The rows in a fixed order: a new row goes at the end (the fuzzer's input
// gives row i its own byte); the usage text and the README group the rows
// by their record's group whatever their place.  A static array: reading
// it allocates nothing (the fuzzer reads it in every run, and counts
// allocations).
std::span<const FaultRow> fault_table();

// The usage text's lines of the faults: a heading for each group, in the
// order of its first row, then its rows.
std::string fault_usage_lines();
std::string fault_usage_lines(std::span<const FaultRow> rows);  // of these rows

// bench/README.md's list of faults, a Markdown table grouped as the usage
// text is; it stands between these two lines of the README (each with a
// blank line on the list's side, so that the table stands as a block of
// its own).
std::string fault_list_markdown();
std::string fault_list_markdown(std::span<const FaultRow> rows);  // of these rows

// The first fault set in faults that machine m does not serve, for a
// runner's refusal: "--fault timer2-dead is a fault of the bench's own PC,
// which RUNNER cannot follow (the bench runners serve it)"; "" when there is
// none.
std::string fault_refusal(const Faults &faults, Machine m, std::string_view runner);
constexpr std::string_view kFaultListBegin =
    "<!-- The list of faults below is written from bench::fault_table() by `cmake --build build --target "
    "fault-list`. -->\n\n";
constexpr std::string_view kFaultListEnd = "\n<!-- The end of the list of faults. -->\n";

// The text between the two lines in a README; none when they are missing.
std::optional<std::string> fault_list_in(std::string_view readme);
// The README with that text replaced by fault_list_markdown(); none when
// the lines are missing.
std::optional<std::string> with_fault_list(std::string_view readme);

}  // namespace bench

#endif
