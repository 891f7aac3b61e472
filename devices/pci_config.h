// A PCI function's configuration space as the function holds it: a
// 256-byte type-0 or type-1 header with a mask of the bits software may
// write; base address registers answer size probing as real ones do: the
// bits below the block's size are not writable, so writing all ones reads
// back the size mask with the space indicator.  Host only.
#ifndef DEVICES_PCI_CONFIG_H
#define DEVICES_PCI_CONFIG_H

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace bench {

namespace pci {
constexpr unsigned kVendorId = 0x00;
constexpr unsigned kDeviceId = 0x02;
constexpr unsigned kCommand = 0x04;
constexpr unsigned kStatus = 0x06;
constexpr unsigned kRevision = 0x08;
constexpr unsigned kClassCode = 0x09;  // three bytes: interface, subclass, base class
constexpr unsigned kCacheLine = 0x0C;
constexpr unsigned kLatency = 0x0D;
constexpr unsigned kHeaderType = 0x0E;
constexpr unsigned kBar0 = 0x10;
// Type-1 (PCI-to-PCI bridge) header.
constexpr unsigned kPrimaryBus = 0x18;
constexpr unsigned kSecondaryBus = 0x19;
constexpr unsigned kSubordinateBus = 0x1A;
constexpr unsigned kIoBase = 0x1C;        // bits 7-4: address bits 15-12 of the window's base
constexpr unsigned kIoLimit = 0x1D;       // bits 7-4: address bits 15-12 of its last 4K
constexpr unsigned kIoBaseUpper = 0x30;   // address bits 31-16 (32-bit I/O bridges)
constexpr unsigned kIoLimitUpper = 0x32;
constexpr std::uint8_t kHeaderBridge = 0x01;
constexpr unsigned kSubsystemVendor = 0x2C;
constexpr unsigned kSubsystemId = 0x2E;
constexpr unsigned kInterruptLine = 0x3C;
constexpr unsigned kInterruptPin = 0x3D;

constexpr std::uint16_t kCommandIo = 0x0001;      // I/O space decoding on
constexpr std::uint16_t kCommandMemory = 0x0002;  // memory space decoding on
}  // namespace pci

class PciConfigSpace {
public:
    PciConfigSpace();

    // Software's view: little-endian, any width; bits not writable keep
    // their value.  Reads beyond offset 255 wrap.
    std::uint32_t read(unsigned offset, unsigned width) const;
    void write(unsigned offset, unsigned width, std::uint32_t value);

    // Set-up: the stored value whatever the mask, and which bits software
    // may change.
    void set(unsigned offset, unsigned width, std::uint32_t value);
    void set_writable(unsigned offset, unsigned width, std::uint32_t mask);

    // Base address register n (0..5) of size bytes (a power of two, at least
    // 16 for memory and 4 for I/O): its size bits read 0 and are not
    // writable; the space indicator (bit 0) is read-only.
    void define_bar(int n, std::uint32_t size, bool io, std::uint32_t initial);

    // The I/O base of BAR n when it is an I/O BAR decoded in the 64K port
    // space: command I/O bit set, base nonzero, upper bits zero.
    std::optional<std::uint16_t> io_base(int n) const;

    std::uint16_t vendor() const { return static_cast<std::uint16_t>(read(pci::kVendorId, 16)); }
    std::uint16_t device() const { return static_cast<std::uint16_t>(read(pci::kDeviceId, 16)); }
    std::uint32_t class_code() const { return read(pci::kRevision, 32) >> 8; }
    // The size of BAR n as define_bar() made it (0: no such BAR).
    std::uint32_t bar_size(int n) const { return bar_sizes_.at(static_cast<std::size_t>(n)); }

private:
    std::array<std::uint8_t, 256> bytes_{};
    std::array<std::uint8_t, 256> writable_{};
    std::array<std::uint32_t, 6> bar_sizes_{};
};

// The I/O window a PCI-to-PCI bridge forwards to its secondary bus: ports
// first..last, when the bridge's I/O decoding is on and its base is not
// above its limit.
struct IoWindow {
    std::uint32_t first;
    std::uint32_t last;
};
std::optional<IoWindow> bridge_io_window(const PciConfigSpace &bridge);
bool is_bridge(const PciConfigSpace &f);

// Every I/O base register of a function as software reads it: type-0 BAR0
// to BAR5, type-1 BAR0 and BAR1, those with the I/O space indicator, by
// BAR number.  base is the register's low word AND FFFCh; size the block's
// length as probing shows it.
struct IoBar {
    int n;
    std::uint16_t base;
    std::uint32_t size;
};
std::vector<IoBar> io_bars(const PciConfigSpace &f);

}  // namespace bench

#endif
