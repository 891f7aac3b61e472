/*
 * Stores configuration space as bytes beside a parallel mask of writable bits, and works out from
 * those bytes which I/O ports a function or bridge claims. Set-up goes through set(),
 * set_writable() and define_bar(), which ignore the mask; later writes by software go through
 * write(), which obeys it. io_base(), bridge_io_window() and io_bars() decode the registers afresh
 * on each call, so a register write shows in the next answer.
 */
#include "devices/pci_config.h"

namespace bench {

PciConfigSpace::PciConfigSpace() = default;

std::uint32_t PciConfigSpace::read(unsigned offset, unsigned width) const
{
    std::uint32_t v = 0;
    for (unsigned i = 0; i < width / 8; ++i) v |= std::uint32_t{bytes_[(offset + i) & 0xFF]} << (8 * i);
    return v;
}

void PciConfigSpace::write(unsigned offset, unsigned width, std::uint32_t value)
{
    for (unsigned i = 0; i < width / 8; ++i) {
        unsigned o = (offset + i) & 0xFF;
        auto b = static_cast<std::uint8_t>(value >> (8 * i));
        bytes_[o] = static_cast<std::uint8_t>((bytes_[o] & ~writable_[o]) | (b & writable_[o]));
    }
}

void PciConfigSpace::set(unsigned offset, unsigned width, std::uint32_t value)
{
    for (unsigned i = 0; i < width / 8; ++i) bytes_[(offset + i) & 0xFF] = static_cast<std::uint8_t>(value >> (8 * i));
}

void PciConfigSpace::set_writable(unsigned offset, unsigned width, std::uint32_t mask)
{
    for (unsigned i = 0; i < width / 8; ++i) writable_[(offset + i) & 0xFF] = static_cast<std::uint8_t>(mask >> (8 * i));
}

void PciConfigSpace::define_bar(int n, std::uint32_t size, bool io, std::uint32_t initial)
{
    unsigned offset = pci::kBar0 + 4u * static_cast<unsigned>(n);
    std::uint32_t space = io ? 0x1u : 0x0u;  // memory: 32-bit, not prefetchable
    // Holds only for a power of two: size 0x80 gives 0xFFFFFF80, so all ones written to an I/O BAR
    // read back as 0xFFFFFF81.
    std::uint32_t base_mask = ~(size - 1);
    set(offset, 32, (initial & base_mask) | space);
    set_writable(offset, 32, base_mask);
    bar_sizes_.at(static_cast<std::size_t>(n)) = size;
}

std::optional<std::uint16_t> PciConfigSpace::io_base(int n) const
{
    if (!(read(pci::kCommand, 16) & pci::kCommandIo)) return std::nullopt;
    std::uint32_t bar = read(pci::kBar0 + 4u * static_cast<unsigned>(n), 32);
    if (!(bar & 1u)) return std::nullopt;
    std::uint32_t base = bar & ~0x3u;
    if (base == 0 || base > 0xFFFF) return std::nullopt;  // unassigned, or probing
    return static_cast<std::uint16_t>(base);
}

// Bit 7 of the header type is the multi-function flag, not part of the layout number, so it is
// masked off.
bool is_bridge(const PciConfigSpace &f) { return (f.read(pci::kHeaderType, 8) & 0x7F) == pci::kHeaderBridge; }

std::optional<IoWindow> bridge_io_window(const PciConfigSpace &b)
{
    if (!is_bridge(b) || !(b.read(pci::kCommand, 16) & pci::kCommandIo)) return std::nullopt;
    const std::uint32_t base_lo = b.read(pci::kIoBase, 8), limit_lo = b.read(pci::kIoLimit, 8);
    const bool wide = (base_lo & 0x0F) == 0x01;
    // Base byte D0h and limit byte E0h give D000h to EFFFh: the limit names its last 4K block,
    // hence the FFFh.
    std::uint32_t first = (base_lo & 0xF0) << 8, last = ((limit_lo & 0xF0) << 8) | 0xFFF;
    if (wide) {
        first |= b.read(pci::kIoBaseUpper, 16) << 16;
        last |= b.read(pci::kIoLimitUpper, 16) << 16;
    }
    if (first > last) return std::nullopt;
    return IoWindow{first, last};
}

std::vector<IoBar> io_bars(const PciConfigSpace &f)
{
    std::vector<IoBar> bars;
    // In a type-1 header the bus numbers start where BAR2 would be, so reading further would take
    // them for base registers.
    const int count = is_bridge(f) ? 2 : 6;
    for (int n = 0; n < count; ++n) {
        const std::uint32_t v = f.read(pci::kBar0 + 4u * static_cast<unsigned>(n), 32);
        if (!(v & 1u)) continue;
        // Unlike io_base(), this lists a BAR even with I/O decoding off or base 0.
        bars.push_back({n, static_cast<std::uint16_t>(v & 0xFFFC), f.bar_size(n)});
    }
    return bars;
}

}  // namespace bench
