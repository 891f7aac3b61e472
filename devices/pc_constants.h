// The PC's constants as the bench and its harnesses see them: the ports of
// the PC's own devices, the PCI BIOS's function numbers and status codes
// (platform/host/pci_bios_codes.h, under the bench's name), and the
// identifiers of the card.  Kept apart from the product's own
// constants on purpose, so that the bench stays an independent check on the
// product: a wrong number in the product is not copied here.  Host only.
#ifndef DEVICES_PC_CONSTANTS_H
#define DEVICES_PC_CONSTANTS_H

#include <cstdint>

#include "platform/host/pci_bios_codes.h"

namespace bench::pc {

// The PC's own ports.
enum Port : std::uint16_t {
    kPicMasterCommand = 0x20,
    kPicMasterData = 0x21,  // the interrupt mask register
    kPitChannel2 = 0x42,
    kPitControl = 0x43,
    kPort61 = 0x61,  // timer 2's gate, the speaker's data bit
    kRtcIndex = 0x70,
    kRtcData = 0x71,
    kPicSlaveCommand = 0xA0,
    kPicSlaveData = 0xA1,
};

// The PC's ports a program on it may touch besides its cards: the two
// 8259As for its interrupt test, timer channel 2 and port 61h for its tone
// and its waits (a wait counts channel 2's one-shots on port 61h's OUT2
// bit; channel 0, the BIOS's time of day, is never touched).
constexpr Port kProgramPorts[] = {kPicMasterCommand, kPicMasterData, kPicSlaveCommand, kPicSlaveData,
                                  kPitChannel2,      kPitControl,    kPort61};

// Below this the PC's own devices decode: no card's block is ever there.
constexpr std::uint32_t kBoardPortsEnd = 0x100;
constexpr std::uint32_t kPortSpaceEnd = 0x10000;

// 8259A command: end of interrupt, non-specific.
constexpr std::uint8_t kNonSpecificEoi = 0x20;

}  // namespace bench::pc

// The PCI BIOS's function numbers and status codes: those of the host's
// PCI BIOS over configuration access, which the bench serves its buses
// with (one copy for every host machine, none of the product's).
namespace bench {
namespace pcibios = host::pcibios;
}  // namespace bench

namespace bench::card_ids {

// The PCI-7E5C: its bridge's own ids, or the maker's once its EEPROM says so,
// with the card's subsystem ids either way.
enum : std::uint16_t {
    kBridgeVendor = 0x10B5,
    kBridgeDevice = 0x9050,
    kMakerVendor = 0x3F6D,
    kMakerDevice = 0x7E5C,
    kSubsystemVendor = 0x9999,
    kSubsystemId = 0x7E5C,
};

}  // namespace bench::card_ids

#endif
