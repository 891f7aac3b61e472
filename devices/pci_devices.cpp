/*
 * Builds the configuration headers of a foreign board and a PCI-to-PCI bridge, and backs the
 * board's I/O blocks with counted byte registers. The constructors store values with set() and
 * open chosen bits with set_writable(); a register given no mask stays read-only to software. The
 * bridge holds no separate copy of its window: set_window() writes the base and limit registers
 * and window() decodes them, so software's writes there move it too.
 */
#include "devices/pci_devices.h"

namespace bench {

namespace {
constexpr std::uint32_t kBridgeClass = 0x060400;  // PCI-to-PCI bridge
constexpr std::uint16_t kBridgeVendor = 0x8086, kBridgeDevice = 0x244E;  // an ICH's bridge to the slots
}  // namespace

ForeignDevice::ForeignDevice(const DeviceConfig &c)
{
    config.set(pci::kVendorId, 16, c.vendor);
    config.set(pci::kDeviceId, 16, c.device);
    config.set(pci::kCommand, 16, pci::kCommandIo);
    config.set_writable(pci::kCommand, 16, 0x0143);
    config.set(pci::kStatus, 16, 0x0280);
    config.set(pci::kRevision, 8, 0x01);
    config.set(pci::kClassCode, 8, c.class_code & 0xFF);
    config.set(pci::kClassCode + 1, 16, c.class_code >> 8);
    // A BAR absent from the configuration keeps value and mask 0, so probing it reads 0. One
    // without a base starts at 0, which io_base() reports as unassigned.
    for (std::size_t n = 0; n < c.bars.size(); ++n)
        if (const auto &bar = c.bars[n]) config.define_bar(static_cast<int>(n), bar->size, true, bar->base.value_or(0));
    config.set(pci::kSubsystemVendor, 16, c.subvendor);
    config.set(pci::kSubsystemId, 16, c.subid);
    config.set(pci::kInterruptLine, 8, 0xFF);
    config.set_writable(pci::kInterruptLine, 8, 0xFF);
    reset();
}

void ForeignDevice::reset()
{
    // The read and write counts are left alone, so accesses() keeps adding up across resets.
    for (Block &b : blocks) b.regs.fill(0);
}

std::uint32_t ForeignDevice::Block::io_read(std::uint16_t offset, unsigned width)
{
    ++reads;
    std::uint32_t v = 0;
    // The offset wraps at 256, so in a larger block the registers repeat: offset 104h reads
    // regs[4].
    for (unsigned i = 0; i < width / 8; ++i) v |= std::uint32_t{regs[(offset + i) & 0xFF]} << (8 * i);
    return v;
}

void ForeignDevice::Block::io_write(std::uint16_t offset, unsigned width, std::uint32_t value)
{
    // Counts calls, not bytes: a 32-bit write adds one.
    ++writes;
    for (unsigned i = 0; i < width / 8; ++i) regs[(offset + i) & 0xFF] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t ForeignDevice::accesses() const
{
    std::uint64_t n = 0;
    for (const Block &b : blocks) n += b.reads + b.writes;
    return n;
}

PciBridge::PciBridge(const BridgeConfig &c)
{
    config.set(pci::kVendorId, 16, kBridgeVendor);
    config.set(pci::kDeviceId, 16, kBridgeDevice);
    config.set(pci::kCommand, 16, pci::kCommandIo | pci::kCommandMemory);
    config.set_writable(pci::kCommand, 16, 0x0147);
    config.set(pci::kStatus, 16, 0x0280);
    config.set(pci::kRevision, 8, 0x01);
    config.set(pci::kClassCode, 8, kBridgeClass & 0xFF);
    config.set(pci::kClassCode + 1, 16, kBridgeClass >> 8);
    config.set(pci::kHeaderType, 8, pci::kHeaderBridge);
    config.set(pci::kPrimaryBus, 8, 0);
    config.set(pci::kSecondaryBus, 8, kSecondaryBus);
    config.set(pci::kSubordinateBus, 8, kSecondaryBus);
    config.set_writable(pci::kPrimaryBus, 8, 0xFF);
    config.set_writable(pci::kSecondaryBus, 8, 0xFF);
    config.set_writable(pci::kSubordinateBus, 8, 0xFF);
    config.set_writable(pci::kIoBase, 8, 0xF0);   // 16-bit decode: low nibble 0, read-only
    config.set_writable(pci::kIoLimit, 8, 0xF0);
    if (c.window)
        set_window(c.window->first, c.window->last);
    else
        set_window(kWindowGranule, 0);  // closed until the BIOS opens it
}

void PciBridge::set_window(std::uint32_t first, std::uint32_t last)
{
    // Address bits 15-12 land in bits 7-4. The closing pair 1000h and 0 stores 10h and 00h, which
    // decode as 1000h to 0FFFh, an empty range that bridge_io_window() answers with nullopt.
    config.set(pci::kIoBase, 8, (first >> 8) & 0xF0);
    config.set(pci::kIoLimit, 8, (last >> 8) & 0xF0);
}

}  // namespace bench
