// PCI functions of the bench's PC besides the PCI-7E5C cards: a foreign
// board with I/O base registers of its own, and a PCI-to-PCI bridge with an
// I/O window in front of bus 1.  Host only.
//
// A foreign board answers in every I/O block its BARs place: a small
// register file per BAR (a write stores its byte, a read gives it back, 00h
// after reset), with a count of the accesses, so a test can tell that
// something reached a board nobody should have touched.
//
// The bridge has a type-1 header: primary bus 0, secondary and subordinate
// bus 1, the I/O base and limit registers (1Ch, 1Dh, 4K granules, 16-bit
// decode) writable, and forwards the ports of its window to bus 1 while its
// I/O decoding is on.  What lies behind it decodes only inside the window.
#ifndef DEVICES_PCI_DEVICES_H
#define DEVICES_PCI_DEVICES_H

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "devices/boards.h"
#include "devices/pci_config.h"
#include "devices/io_device.h"

namespace bench {

class ForeignDevice {
public:
    explicit ForeignDevice(const DeviceConfig &config);
    ForeignDevice(const ForeignDevice &) = delete;
    ForeignDevice &operator=(const ForeignDevice &) = delete;

    void reset();

    // One BAR's block on the port bus.
    class Block : public IoDevice {
    public:
        std::uint32_t io_read(std::uint16_t offset, unsigned width) override;
        void io_write(std::uint16_t offset, unsigned width, std::uint32_t value) override;
        std::array<std::uint8_t, 256> regs{};
        std::uint64_t reads = 0, writes = 0;
    };

    PciConfigSpace config;
    std::array<Block, 6> blocks;
    // Accesses that reached any of its blocks.
    std::uint64_t accesses() const;
};

class PciBridge {
public:
    static constexpr std::uint8_t kSecondaryBus = 1;
    static constexpr std::uint32_t kWindowGranule = 0x1000;

    explicit PciBridge(const BridgeConfig &config);
    PciBridge(const PciBridge &) = delete;
    PciBridge &operator=(const PciBridge &) = delete;

    // Programs the window (first and last port, 4K aligned); first > last
    // closes it.  Without a window of its configuration the bridge starts
    // closed, and the bench's BIOS opens it at power-up.
    void set_window(std::uint32_t first, std::uint32_t last);
    std::optional<IoWindow> window() const { return bridge_io_window(config); }

    PciConfigSpace config;
};

}  // namespace bench

#endif
