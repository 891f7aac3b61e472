#include "platform/linux/station_record.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "PCI/PLX_UTIL.h"
#include "driver/PCI_7E5C_CONFIG.h"
#include "eeprom/EE_IMAGE.h"
#include "platform/linux/exit_safety.h"

namespace linuxpc {

namespace {

// The card's identifiers (driver/PCI_7E5C_CONFIG.h).
constexpr std::uint16_t kBridgeVendor = PLX_VENDOR_ID, kBridgeDevice = PLX9050_DEVICE_ID;
constexpr std::uint16_t kMakerVendor = MAKER_VENDOR_ID, kMakerDevice = MAKER_DEVICE_ID;
constexpr std::uint16_t kCardSubvendor = CARD_SUBSYSTEM_VENDOR_ID, kCardSubsystem = CARD_SUBSYSTEM_ID;

// EE7E5C's requests, as the record names them.
constexpr std::string_view kRequests[] = {"list", "dump",    "read",    "write", "status",
                                          "save", "compare", "program", "serial"};

bool on_vfio(const SysfsFunction &f) { return f.driver == LinuxMachine::kVfioDriver; }

bool is_card(const SysfsFunction &f, std::uint16_t vendor, std::uint16_t device)
{
    return on_vfio(f) && f.vendor() == vendor && f.device() == device && f.subsystem_vendor() == kCardSubvendor &&
           f.subsystem_id() == kCardSubsystem;
}

// A PLX 9050 by its identifiers or its header (a board left on other ids).
bool is_plx_board(const SysfsFunction &f)
{
    const bool ids = (f.vendor() == kBridgeVendor && f.device() == kBridgeDevice) ||
                     (f.vendor() == kMakerVendor && f.device() == kMakerDevice);
    const bool header = (f.header[CFG_HEADER_TYPE] & HEADER_TYPE_MASK) == HEADER_DEVICE &&
                        (f.bar(BRIDGE_MEMORY_BAR) & BAR_IO_SPACE) == 0 && (f.bar(BRIDGE_IO_BAR) & BAR_IO_SPACE) != 0;
    return on_vfio(f) && (ids || header);
}

record::Board board(const SysfsFunction &f)
{
    record::Board b;
    char text[16];
    b.location = host::pci_name(f.at);
    std::snprintf(text, sizeof text, "%04X:%04X", static_cast<unsigned>(f.vendor()), static_cast<unsigned>(f.device()));
    b.ids = text;
    std::snprintf(text, sizeof text, "%04X:%04X", static_cast<unsigned>(f.subsystem_vendor()),
                  static_cast<unsigned>(f.subsystem_id()));
    b.subsystem = text;
    return b;
}

// The kernel's name of a location (0000:02:08.0) as the programs name it.
std::string short_location(std::string location)
{
    if (location.size() == 12 && location.compare(0, 5, "0000:") == 0) location.erase(0, 5);
    for (char &c : location) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return location;
}

// The serial the board's EEPROM holds (words 32h-3Fh, EE7E5C serial's),
// read through the bridge's serial EEPROM lines in its local registers
// (BAR1, I/O space), as EE7E5C list reads it; empty when it holds none.
// Only reads: the EEPROM's lines are left idle, nothing the test looks at
// changes.
std::string eeprom_serial(const SysfsFunction &f)
{
    const U16 lcr = static_cast<U16>(f.bar(BRIDGE_IO_BAR) & IO_BAR_MASK);
    std::uint16_t words[EE_WORDS] = {};
    for (U16 w = SERIAL_FIRST; w < EE_WORDS; ++w) {
        U16 value = BLANK_WORD;
        read_eeprom(lcr, static_cast<U16>(w << 1), &value);
        words[w] = value;
    }
    return record::serial_in_eeprom(words);
}

}  // namespace

record::Board board_of(const SysfsConfig &config, const std::vector<std::string> &request)
{
    const std::vector<SysfsFunction> &functions = config.functions();
    for (const std::string &word : request) {
        if (word.rfind("pci=", 0) == 0) {
            for (const SysfsFunction &f : functions)
                if (host::pci_name(f.at) == short_location(word.substr(4))) return board(f);
            return {};
        }
        if (word.rfind("card=", 0) == 0) {
            unsigned long want = std::strtoul(word.c_str() + 5, nullptr, 0);
            for (const SysfsFunction &f : functions)
                if (is_plx_board(f) && want-- == 0) return board(f);
            return {};
        }
    }
    for (const auto &[vendor, device] : {std::pair{kBridgeVendor, kBridgeDevice}, std::pair{kMakerVendor, kMakerDevice}})
        for (const SysfsFunction &f : functions)
            if (is_card(f, vendor, device)) return board(f);
    return {};
}

StationRecord::StationRecord(record::RunFile &file, std::string_view program, std::string_view name)
    : file_(file), name_(name)
{
    file_.context.program = std::string(program);
}

bool StationRecord::open(std::string &why) { return !file_.wanted() || file_.open("Linux", why); }

void StationRecord::attach(LinuxMachine &machine, const std::vector<std::string> &request)
{
    if (!file_.active()) return;
    for (const std::string &word : request)
        for (std::string_view r : kRequests)
            if (word == r && file_.context.request.empty()) file_.context.request = word;
    if (const SysfsConfig *config = machine.config()) {
        file_.context.board = board_of(*config, request);
        // The test's report does not name the board's serial; EE7E5C's says
        // it after its request (a serial it wrote, say).
        if (file_.context.program == "TEST7E5C")
            for (const SysfsFunction &f : config->functions())
                if (!file_.context.board.location.empty() && host::pci_name(f.at) == file_.context.board.location)
                    file_.context.board.serial = eeprom_serial(f);
    }
    machine.set_console_copy([this](std::string_view text) { file_.console(text); });
    file_.prepare_cut_off();
    exit_safety::set_last_words(record::RunFile::write_prepared);
}

int StationRecord::end(int status)
{
    std::string why;
    if (file_.write(status, false, why)) return status;
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", name_.c_str(), why.c_str());
    return kNothingDone;
}

}  // namespace linuxpc
