// The faults the bench can switch on, one record for each device that has
// them: the loop-back fixture, the card's ASIC and EEPROM, and the PC around
// the card.  Each device takes its own record as it stands; the bench's
// configuration holds the four together.  A record's kDevice names the
// device in the usage text's list of faults.  Host only.
#ifndef DEVICES_FAULTS_H
#define DEVICES_FAULTS_H

#include <optional>
#include <string_view>

namespace bench {

// The loop-back fixture's wiring (devices/asic.h): what the ASIC's input pins
// see of its outputs.
struct FixtureFaults {
    static constexpr std::string_view kDevice = "the loop-back fixture";
    bool di_stuck_high = false;     // inputs read FFh
    bool di_stuck_low = false;      // inputs read 00h
    bool di_swap_0_2 = false;       // input lines 0 and 2 crossed
    bool no_counter_input = false;  // no A, B or Z input connected
    bool no_index = false;          // Z inputs not connected
};

struct AsicFaults {
    static constexpr std::string_view kDevice = "the card's ASIC";
    bool no_reset = false;      // the local reset leaves the outputs alone
    bool no_interrupt = false;  // the INT1 timer never sets its request
    bool latch_preset = false;  // latches come up holding Asic::kPresetLatches
    std::optional<double> int_rate;  // INT1 this often per second, whatever its period
    bool int_storm = false;     // while the timers run, INT1 comes back a tick after every clear
};

struct EepromFaults {
    static constexpr std::string_view kDevice = "the card's EEPROM";
    bool absent = false;         // no chip: DO floats (reads 1), nothing stored
    bool stuck_busy = false;     // a programming cycle never ends
    bool write_protect = false;  // EWEN is ignored: nothing is ever written
    bool absent_low = false;     // no chip, and DO stuck at 0 (shorted, or no pull-up)
    // The PC's power goes when a programming cycle would start after N
    // have been (N words written): that cycle never runs, and the run ends
    // there, the EEPROM as it is then kept (--eeprom-out).
    std::optional<unsigned> power_cut_after = std::nullopt;
};

struct PcFaults {
    static constexpr std::string_view kDevice = "the PC";
    // Another device on the card's interrupt line, pulsing it this many
    // times a second (each pulse SharedLine::kPulseWidth long).
    std::optional<double> shared_line;
    // The PCI BIOS (bench/bios_faults.h): every device or class search
    // answered as found, with a bus (1 to 255, none of which exists) and
    // device-and-function number of no device; configuration reads and
    // writes after the first N answered with carry set (87h) and not
    // carried out.
    bool bios_garbage_search = false;
    std::optional<unsigned> bios_config_fail_after;
    // The timer: channel 2's clock stands still, so its output never
    // changes after a control word (the tone's port bits are still recorded).
    bool timer2_dead = false;
    // Port 61h: bits 4 and 5 toggle at every read instead of showing the
    // refresh and OUT2, as DOSBox 0.74 has them.
    bool port61_toggles = false;
    // The PCI BIOS: every configuration write answered as done and not
    // carried out.
    bool bios_config_write_ignored = false;
};

// Faults of the card under test (the one with the fixture) and its fixture,
// and of the PC around it.
struct Faults {
    FixtureFaults fixture;
    AsicFaults asic;
    EepromFaults eeprom;
    PcFaults pc;
};

}  // namespace bench

#endif
