/*
 * Holds one table of the faults a simulated machine can be given and derives from it the help
 * text, the README list and the refusal message, so the three cannot disagree. Each row ties an
 * option name and its texts to a member of Faults through a function pointer, with the kind of
 * value and the machines that serve it worked out at compile time from that member's type and
 * record. The table is built on the first call of fault_table() and is read-only afterwards. Both
 * listings pass through by_group, while the README functions find the list between two marker
 * texts and read or replace it.
 */
#include "runners/fault_table.h"

#include <array>
#include <type_traits>
#include <utility>
#include <vector>

namespace bench {

namespace {
// The member Field of the device record Device, in a given Faults.  Both
// are template arguments so that a row is a plain record with a function
// pointer, and a Field that is not a member of Device's record does not
// compile.
template <auto Device, auto Field>
FaultRow::Member reach(Faults &f)
{
    // The result points into f, so it is good only as long as the caller's Faults lives. The outer
    // parentheses are needed because & binds tighter than .* and would otherwise take the address
    // of f.
    return &((f.*Device).*Field);
}

// The member access yields a reference, which is stripped so that the record's static kGroup and
// kDevice can be named through the type.
template <auto Device>
using RecordOf = std::remove_cvref_t<decltype(std::declval<Faults &>().*Device)>;

// The bare type of the field, again without its reference, so that the static_asserts and the
// choice of kind can compare it with bool or an optional.
template <auto Device, auto Field>
using ValueOf = std::remove_cvref_t<decltype(std::declval<RecordOf<Device> &>().*Field)>;

// The card's devices (fixture, ASIC, EEPROM) are the card servers' model too;
// the PC's devices around the card are the bench's own.
template <typename Record>
constexpr unsigned served_by()
{
    // The decision hangs on the record's group alone, so the rows of one record all get the same
    // machines; a single row that differs has to be narrowed afterwards, as bench_only does.
    return Record::kGroup == kPcGroup ? machine_bit(Machine::Bench) : kAllMachines;
}

// Device and Field are given explicitly by the row, and everything but the texts follows from
// them, so a row cannot state a group or device that disagrees with the member it sets.
template <auto Device, auto Field>
FaultRow flag(std::string_view name, std::string_view help, std::string_view description)
{
    using Record = RecordOf<Device>;
    // Without this check a pointer to an optional could be stored under Kind::Flag, and option()
    // would then print the name without its value.
    static_assert(std::is_same_v<ValueOf<Device, Field>, bool>, "a flag row sets a bool");
    // Unit and placeholder stay empty because a flag takes no value.
    return {name,  help, description, Record::kGroup, Record::kDevice, FaultRow::Kind::Flag, &reach<Device, Field>,
            {},    {},   served_by<Record>()};
}

// A rate (events a second) or a count, as the member's type says.
template <auto Device, auto Field>
FaultRow valued(std::string_view name, std::string_view help, std::string_view description, std::string_view unit,
                std::string_view placeholder)
{
    using Record = RecordOf<Device>;
    using Value = ValueOf<Device, Field>;
    // The next line calls everything that is not an optional<double> a count, which holds only
    // because this check has ruled out other types.
    static_assert(std::is_same_v<Value, std::optional<double>> || std::is_same_v<Value, std::optional<unsigned>>,
                  "a rate row sets an optional<double>, a count row an optional<unsigned>");
    // For example, a member of type optional<unsigned> gives Kind::Count.
    constexpr auto kind = std::is_same_v<Value, std::optional<double>> ? FaultRow::Kind::Rate : FaultRow::Kind::Count;
    return {name, help, description, Record::kGroup, Record::kDevice, kind, &reach<Device, Field>, unit, placeholder,
            served_by<Record>()};
}

// A fault of the bench's own PC, whatever its record (the power cut: the
// EEPROM's, but only the bench's run ends with its power).
FaultRow bench_only(FaultRow row)
{
    // Replaces the mask that served_by derived from the record's group; the row is a copy, so
    // nothing else changes.
    row.machines = machine_bit(Machine::Bench);
    return row;
}

// The rows grouped as the usage text heads them: the groups in the order of
// their first row, each group's rows in the table's order.
std::vector<std::vector<const FaultRow *>> by_group(std::span<const FaultRow> rows)
{
    // Holds pointers into rows, so the rows must outlive the result; those of fault_table() are
    // static.
    std::vector<std::vector<const FaultRow *>> groups;
    for (const FaultRow &row : rows) {
        // A group is created with its first row in it, so front() is valid for each one. Searching
        // all groups, not just the last, lets a late row join an early group: eeprom-power-cut
        // ends the table but is listed with eeprom-absent.
        auto g = groups.begin();
        while (g != groups.end() && g->front()->group != row.group) ++g;
        if (g == groups.end())
            groups.push_back({&row});
        else
            g->push_back(&row);
    }
    return groups;
}

// Where the list starts and ends in a README: just after the first line,
// at the start of the second.
std::optional<std::pair<std::size_t, std::size_t>> fault_list_span(std::string_view readme)
{
    // The first occurrence counts, so the begin marker must not be quoted earlier in the README.
    const auto begin = readme.find(kFaultListBegin);
    if (begin == std::string_view::npos) return std::nullopt;
    const auto from = begin + kFaultListBegin.size();
    // Searching from the end of the begin marker skips any end marker that stands before it.
    const auto to = readme.find(kFaultListEnd, from);
    if (to == std::string_view::npos) return std::nullopt;
    // A half-open range: with a 20-character begin marker at 100 and the end marker at 300 it is
    // 120 to 300. Two adjacent markers give an empty range, which is still a result, unlike a
    // missing marker.
    return std::pair{from, to};
}
}  // namespace

std::string_view FaultRow::served_where() const
{
    // The masks are compared whole, so any mixture other than these two falls through to the
    // general wording.
    if (machines == kAllMachines) return "every runner";
    if (machines == machine_bit(Machine::Bench)) return "the bench runners";
    return "some runners";
}

// Gives "no-index" for a flag and "int-rate=N" for a row with a value; both the usage text and the
// README show this form.
std::string FaultRow::option() const
{
    return kind == Kind::Flag ? std::string(name) : std::string(name) + "=" + std::string(value_name);
}

bool FaultRow::is_set(const Faults &faults) const
{
    // The row's accessor takes a Faults it may change, so a const one cannot be passed. The copy
    // lives until the visit is over, which keeps the pointer valid.
    Faults copy = faults;
    return std::visit(
        [](const auto *m) {
            // The branch is chosen at compile time because a bool has no has_value(). For the
            // optionals presence decides, not the number: a count of 0 is set.
            if constexpr (std::is_same_v<decltype(m), const bool *>)
                return *m;
            else
                return m->has_value();
        },
        member(copy));
}

// The order of the rows matters: it fixes the order of the groups and of the rows within them in
// both listings, and which fault a refusal names first. The array is static, so the span and
// pointers to its rows stay valid after the call.
std::span<const FaultRow> fault_table()
{
    using F = Faults;
    using Fix = FixtureFaults;
    using Ee = EepromFaults;
    using Bios = PciBiosFaults;
    // clang-format off
    static const std::array table = {
        flag<&F::fixture, &Fix::di_stuck_high>("di-stuck-high", "digital inputs read FFh",
            "digital inputs read FFh"),
        flag<&F::fixture, &Fix::di_stuck_low>("di-stuck-low", "digital inputs read 00h",
            "digital inputs read 00h"),
        flag<&F::fixture, &Fix::di_swap_0_2>("di-swap-0-2", "input lines 0 and 2 crossed",
            "input lines 0 and 2 crossed"),
        flag<&F::fixture, &Fix::no_counter_input>("no-counter-input", "no pulse reaches any A, B or Z input",
            "no pulse reaches any A, B or Z input"),
        flag<&F::fixture, &Fix::no_index>("no-index", "Z inputs not connected",
            "Z inputs not connected"),
        flag<&F::asic, &AsicFaults::latch_preset>("latch-preset", "latches hold 1234h 0042h 00C3h after a reset",
            "latches hold 1234h, 0042h, 00C3h after power-up and after every reset"),
        flag<&F::asic, &AsicFaults::no_reset>("no-reset", "software reset leaves the outputs",
            "software reset leaves the digital outputs as they were (the rest is cleared)"),
        flag<&F::asic, &AsicFaults::no_interrupt>("no-interrupt", "the INT1 timer never sets its request",
            "the INT1 timer never sets its request"),
        valued<&F::asic, &AsicFaults::int_rate>("int-rate", "INT1 this many times a second",
            "INT1 is raised N times a second while the timers run, whatever the period register says",
            "interrupts", "N"),
        flag<&F::asic, &AsicFaults::int_storm>("int-storm", "a cleared INT1 comes back a tick later",
            "while the timers run, a cleared INT1 request comes back one period-clock tick (792 ns) later: the "
            "line falls and rises again after every clear"),
        flag<&F::eeprom, &Ee::absent>("eeprom-absent", "no EEPROM, its data line reads 1",
            "DO always reads 1, nothing is stored, status bit 4 reads 1, the bridge loads its defaults (PCI "
            "interrupt disabled)"),
        flag<&F::eeprom, &Ee::absent_low>("eeprom-absent-low", "no EEPROM, its data line stuck at 0",
            "the same, with DO stuck at 0: the EEPROM is never ready and every bit reads 0"),
        flag<&F::eeprom, &Ee::stuck_busy>("eeprom-stuck-busy", "never ready after a WRITE",
            "after a WRITE the EEPROM never gets ready (and, busy, hears no further command)"),
        flag<&F::eeprom, &Ee::write_protect>("eeprom-write-protect", "EWEN is ignored",
            "EWEN is ignored, so writes do not take"),
        valued<&F::shared_line, &SharedLineFaults::rate>("shared-line", "another device pulses the card's line",
            "the PC: another device on the card under test's interrupt line pulses it HZ times a second from "
            "power-up, each pulse 1 us high (half the period when shorter); wired-OR with the card's INTA#, so a "
            "pulse while the card holds the line makes no edge. Nothing on the card tells its interrupts from the "
            "card's",
            "pulses", "HZ"),
        flag<&F::pci_bios, &Bios::garbage_search>("bios-garbage-search", "every PCI BIOS search answers garbage",
            "the PC's PCI BIOS answers every device and class search as found (carry clear, AH 00h), at a bus "
            "from 1 to 255 (none exists) and any device and function, from a fixed pseudo-random sequence"),
        valued<&F::pci_bios, &Bios::config_fail_after>("bios-config-fail-after",
            "configuration accesses after N fail",
            "the PCI BIOS answers every configuration read and write after the first N with carry set and AH "
            "87h, and does not carry the write out",
            "configuration accesses", "N"),
        flag<&F::speaker, &SpeakerFaults::timer2_dead>("timer2-dead", "timer channel 2 never counts",
            "the PC: timer channel 2's clock stands still, so counts are never loaded and OUT2 keeps the level "
            "of the mode's control word (low in mode 0, high in modes 2 and 3); the tone's port bits are still "
            "recorded as a tone"),
        flag<&F::speaker, &SpeakerFaults::port61_toggles>("port61-toggles", "61h bits 4 and 5 toggle at each read",
            "the PC: bits 4 and 5 of port 61h toggle at every read instead of showing the refresh and OUT2 "
            "(DOSBox 0.74's port 61h)"),
        flag<&F::pci_bios, &Bios::config_write_ignored>("bios-config-write-ignored",
            "configuration writes answered, not done",
            "the PCI BIOS answers every configuration write as done (carry clear, AH 00h) and does not carry it "
            "out, as a BIOS or chipset that keeps its own assignment"),
        bench_only(valued<&F::eeprom, &Ee::power_cut_after>("eeprom-power-cut", "the power goes after N EEPROM writes",
            "the PC's power goes as the EEPROM would start its programming cycle after the first N (N words "
            "written, the next not): the run ends there with status 5, and --eeprom-out keeps the EEPROM as it "
            "is then",
            "programming cycles", "N")),
    };
    // clang-format on
    return table;
}

std::string fault_usage_lines() { return fault_usage_lines(fault_table()); }

std::string fault_usage_lines(std::span<const FaultRow> rows)
{
    std::string text;
    for (const auto &group : by_group(rows)) {
        text += "                       of " + std::string(group.front()->group) + ":\n";
        for (const FaultRow *row : group) {
            const std::string name = row->option();
            text += "                         " + name;
            // The help text starts at column 51: 25 blanks of indent and a name field of 26.
            // "bios-config-write-ignored" has 25 characters and gets one blank; a name of 26 or
            // more puts its help on the next line, which also keeps the unsigned subtraction from
            // wrapping.
            text += name.size() < 26 ? std::string(26 - name.size(), ' ') : std::string("\n") + std::string(51, ' ');
            text += std::string(row->help) + "\n";
        }
    }
    return text;
}

std::string fault_list_markdown() { return fault_list_markdown(fault_table()); }

std::string fault_list_markdown(std::span<const FaultRow> rows)
{
    std::string text = "| Option | Effect | Served by |\n|---|---|---|\n";
    // Groups only set the order here, no heading is written. A description must not contain a '|'
    // or a line break, which would break the table row.
    for (const auto &group : by_group(rows))
        for (const FaultRow *row : group)
            text += "| `" + row->option() + "` | " + std::string(row->description) + " | " +
                    std::string(row->served_where()) + " |\n";
    return text;
}

std::string fault_refusal(const Faults &faults, Machine m, std::string_view runner)
{
    for (const FaultRow &row : fault_table()) {
        // The machine is tested first because is_set copies the whole Faults.
        if (row.served_by(m) || !row.is_set(faults)) continue;
        // Only the first offending fault in table order is reported, even when several are set.
        return "--fault " + std::string(row.name) + " is a fault of the bench's own PC, which " + std::string(runner) +
               " cannot follow (" + std::string(row.served_where()) + " serve it)";
    }
    // An empty text means there is nothing to refuse.
    return "";
}

std::optional<std::string> fault_list_in(std::string_view readme)
{
    const auto span = fault_list_span(readme);
    if (!span) return std::nullopt;
    // Returns a copy, so the result does not depend on the README's buffer.
    return std::string(readme.substr(span->first, span->second - span->first));
}

std::optional<std::string> with_fault_list(std::string_view readme)
{
    const auto span = fault_list_span(readme);
    if (!span) return std::nullopt;
    // The first part ends with the begin marker and the last starts with the end marker, so both
    // survive and the list can be replaced again later. Text outside them is kept unchanged.
    return std::string(readme.substr(0, span->first)) + fault_list_markdown() + std::string(readme.substr(span->second));
}

}  // namespace bench
