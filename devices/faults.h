// The faults the bench can switch on, one record for each device that has
// them: the loop-back fixture, the card's ASIC and EEPROM, and the PC's
// devices around the card (another device on the card's line, the PCI BIOS,
// timer channel 2 with port 61h).  Each device takes its own record as it
// stands; the bench's configuration holds them together.  A record's
// kDevice names the device; its kGroup is the heading the usage text lists
// its faults under: the card's devices each under their own, the PC's
// devices together under one, "the PC".  Host only.
#ifndef DEVICES_FAULTS_H
#define DEVICES_FAULTS_H

#include <optional>
#include <string_view>

namespace bench {

// The loop-back fixture's wiring (devices/asic.h): what the ASIC's input pins
// see of its outputs.
struct FixtureFaults {
    static constexpr std::string_view kDevice = "the loop-back fixture";
    static constexpr std::string_view kGroup = kDevice;
    bool di_stuck_high = false;     // inputs read FFh
    bool di_stuck_low = false;      // inputs read 00h
    bool di_swap_0_2 = false;       // input lines 0 and 2 crossed
    bool no_counter_input = false;  // no A, B or Z input connected
    bool no_index = false;          // Z inputs not connected

    bool operator==(const FixtureFaults &) const = default;
};

struct AsicFaults {
    static constexpr std::string_view kDevice = "the card's ASIC";
    static constexpr std::string_view kGroup = kDevice;
    bool no_reset = false;      // the local reset leaves the outputs alone
    bool no_interrupt = false;  // the INT1 timer never sets its request
    bool latch_preset = false;  // latches come up holding Asic::kPresetLatches
    std::optional<double> int_rate;  // INT1 this often per second, whatever its period
    bool int_storm = false;     // while the timers run, INT1 comes back a tick after every clear

    bool operator==(const AsicFaults &) const = default;
};

struct EepromFaults {
    static constexpr std::string_view kDevice = "the card's EEPROM";
    static constexpr std::string_view kGroup = kDevice;
    bool absent = false;         // no chip: DO floats (reads 1), nothing stored
    bool stuck_busy = false;     // a programming cycle never ends
    bool write_protect = false;  // EWEN is ignored: nothing is ever written
    bool absent_low = false;     // no chip, and DO stuck at 0 (shorted, or no pull-up)
    // The PC's power goes when a programming cycle would start after N
    // have been (N words written): that cycle never runs, and the run ends
    // there, the EEPROM as it is then kept (--eeprom-out).
    std::optional<unsigned> power_cut_after = std::nullopt;

    bool operator==(const EepromFaults &) const = default;
};

// The heading the PC's devices list their faults under in the usage text.
inline constexpr std::string_view kPcGroup = "the PC";

// Another device on the card's interrupt line (devices/shared_line.h); it
// is there only with this fault.
struct SharedLineFaults {
    static constexpr std::string_view kDevice = "another device on the card's line";
    static constexpr std::string_view kGroup = kPcGroup;
    // The device pulses the line this many times a second (each pulse
    // SharedLine::kPulseWidth long); unset or not above 0: no such device.
    std::optional<double> rate;

    bool operator==(const SharedLineFaults &) const = default;
};

// The PCI BIOS (bench/bios_faults.h).
struct PciBiosFaults {
    static constexpr std::string_view kDevice = "the PCI BIOS";
    static constexpr std::string_view kGroup = kPcGroup;
    // Every device or class search answered as found, with a bus (1 to
    // 255, none of which exists) and device-and-function number of no
    // device.
    bool garbage_search = false;
    // Configuration reads and writes after the first N answered with carry
    // set (87h) and not carried out.
    std::optional<unsigned> config_fail_after;
    // Every configuration write answered as done and not carried out.
    bool config_write_ignored = false;

    bool operator==(const PciBiosFaults &) const = default;
};

// Timer channel 2 and port 61h (devices/speaker.h).
struct SpeakerFaults {
    static constexpr std::string_view kDevice = "timer channel 2 and port 61h";
    static constexpr std::string_view kGroup = kPcGroup;
    // Channel 2's clock stands still, so its output never changes after a
    // control word (the tone's port bits are still recorded).
    bool timer2_dead = false;
    // Bits 4 and 5 of port 61h toggle at every read instead of showing the
    // refresh and OUT2, as DOSBox 0.74 has them.
    bool port61_toggles = false;

    bool operator==(const SpeakerFaults &) const = default;
};

// Faults of the card under test (the one with the fixture) and its fixture,
// and of the PC's devices around it.
struct Faults {
    FixtureFaults fixture;
    AsicFaults asic;
    EepromFaults eeprom;
    SharedLineFaults shared_line;
    PciBiosFaults pci_bios;
    SpeakerFaults speaker;
};

}  // namespace bench

#endif
