// The PCI BIOS's interface as a program sees it: int 1Ah with AH = B1h, the
// function number in AL, the status in AH (carry set on error).  The
// numbers are the PCI BIOS's published ones, kept here for the host's
// machines that serve the BIOS (host::PciBios, platform/host/pci_bios.h)
// and their tests; the product keeps its own (PCI/PCI_UTIL.cpp), so that a
// wrong number there is not copied here.  Host only.
#ifndef PLATFORM_HOST_PCI_BIOS_CODES_H
#define PLATFORM_HOST_PCI_BIOS_CODES_H

#include <cstdint>

namespace host::pcibios {

constexpr std::uint8_t kInterrupt = 0x1A;
constexpr std::uint8_t kFunctionGroup = 0xB1;  // AH of every call

// AL of a call.
enum Function : std::uint8_t {
    kBiosPresent = 0x01,
    kFindDevice = 0x02,
    kFindClassCode = 0x03,
    kSpecialCycle = 0x06,
    kReadConfigByte = 0x08,
    kReadConfigWord = 0x09,
    kReadConfigDword = 0x0A,
    kWriteConfigByte = 0x0B,
    kWriteConfigWord = 0x0C,
    kWriteConfigDword = 0x0D,
};

// AH of an answer.
enum Status : std::uint8_t {
    kSuccessful = 0x00,
    kFuncNotSupported = 0x81,
    kBadVendorId = 0x83,
    kDeviceNotFound = 0x86,
    kBadRegisterNumber = 0x87,
};

}  // namespace host::pcibios

#endif
