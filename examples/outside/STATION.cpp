// STATION: a host program of one's own on a Linux station, built against
// the installed package: it lists this PC's PCI-7E5C cards and reads a word
// of each card's EEPROM.  The machine is the package's Linux station
// (platform/linux/linux_machine.h): configuration space from sysfs behind
// its PCI BIOS, the cards' ports through vfio-pci (bind them first:
// vfio-bind bind), no root needed.  The library's calls are then the same
// as on DOS.  Host only (C++20).
//
// Exit status: 0 when it found a card, 2 when it found none or could not
// open the cards (their VFIO group busy or not the user's).
#include <cstdio>
#include <string>

#include "driver/PCI_7E5C.h"
#include "platform/linux/exit_safety.h"
#include "platform/linux/linux_machine.h"

namespace {

// The EEPROM word read: the card's subsystem id (7E5C on a programmed
// board).  _PLX_Read_Eeprom takes a byte address: word N is at 2 * N.
constexpr U16 SUBSYSTEM_ID_WORD = 0x04;
constexpr int EXIT_FOUND = 0;
constexpr int EXIT_NONE_FOUND = 2;

void note(const std::string &line) { std::fprintf(stderr, "station: %s\n", line.c_str()); }

}  // namespace

int main()
{
    linuxpc::exit_safety::install();  // the cards safe on every way out, signals too
    linuxpc::KernelVfio vfio;
    linuxpc::MonotonicWaits waits;
    linuxpc::LinuxMachine pc({}, vfio, waits, note);  // the kernel's /sys and /dev
    std::string why;
    if (!pc.open(why)) {
        note(why);
        return EXIT_NONE_FOUND;
    }

    U16 cards = 0;
    PCI_INFO info;
    _7E5C_Initial(&cards, &info);
    const PCI_Refusal *refused = nullptr;
    for (U16 i = 0, n = _7E5C_Refusals(&refused); i < n; i++) _7E5C_Print_Refusal(&refused[i]);
    std::printf("PCI-7E5C cards found: %u\n", cards);
    for (U16 card = 0; card < cards; card++) {
        U16 word = 0;
        _PLX_Read_Eeprom(card, 2 * SUBSYSTEM_ID_WORD, &word);
        std::printf("card %u at %02X:%02X.%u: bridge registers at %04X, EEPROM word %02X (subsystem id) %04X\n",
                    card, pci_Info[card].busNo, pci_Info[card].devFunc >> 3, pci_Info[card].devFunc & 7u,
                    info.baseAddr[card], SUBSYSTEM_ID_WORD, word);
    }
    pc.finish();
    return cards == 0 ? EXIT_NONE_FOUND : EXIT_FOUND;
}
