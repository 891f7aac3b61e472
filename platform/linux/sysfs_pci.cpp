/*
 * Takes one snapshot of the PCI functions at the scan, then answers configuration reads from each
 * function's live config file, with hidden functions and replaced line bytes laid over what the
 * kernel gives. The scan's result is handed to SysfsConfig, which keeps a descriptor for each
 * function at the same index. Reads, searches and writes go through find(), so hiding a function
 * affects them all alike.
 */
#include "platform/linux/sysfs_pci.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace linuxpc {

namespace {
namespace fs = std::filesystem;

// The scan reads this many bytes straight into SysfsFunction's header array, so it must not exceed
// that array's 64.
constexpr unsigned kHeaderBytes = 64;
constexpr unsigned kConfigBytes = 256;
constexpr unsigned kInterruptLine = 0x3C;
constexpr unsigned kBar0 = 0x10;

// "DDDD:BB:DD.F" -> domain, bus, device-and-function.
bool parse_name(const std::string &name, unsigned &domain, host::PciAddress &at)
{
    unsigned d = 0, b = 0, dev = 0, fn = 0;
    char tail = 0;
    // The last conversion must fail: a count of exactly 4 means nothing follows the function
    // digit, while 0000:02:08.0x gives 5 and is turned down.
    if (std::sscanf(name.c_str(), "%4x:%2x:%2x.%1x%c", &d, &b, &dev, &fn, &tail) != 4) return false;
    if (b > 0xFF || dev > 0x1F || fn > 7) return false;
    domain = d;
    // Device in the upper five bits, function in the lower three: 02:08.0 gives 40h, and the
    // largest, 1F.7, gives FFh, which still fits the byte.
    at = host::PciAddress{static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(dev << 3 | fn)};
    return true;
}

// The last part of where a symbolic link points: the driver's or the
// group's name.  Empty when there is no link.
std::string link_name(const fs::path &link)
{
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) return {};
    return target.filename().string();
}
}  // namespace

std::uint32_t SysfsFunction::bar(unsigned n) const
{
    const unsigned at = kBar0 + 4 * n;
    // Joins two 16-bit halves, low one first. The flag bits at the low end stay in: an I/O BAR at
    // C200h reads C201h.
    return std::uint32_t{word(at)} | std::uint32_t{word(at + 2)} << 16;
}

std::vector<SysfsFunction> scan_sysfs(const fs::path &sysfs_root, std::string &why, const Notes &notes)
{
    std::vector<SysfsFunction> found;
    const fs::path devices = sysfs_root / "bus" / "pci" / "devices";
    std::error_code ec;
    fs::directory_iterator it(devices, ec);
    if (ec) {
        why = "cannot list " + devices.string() + ": " + ec.message() + " (is sysfs mounted?)";
        return found;
    }
    bool other_domain_named = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        SysfsFunction f;
        f.name = it->path().filename().string();
        unsigned domain = 0;
        if (!parse_name(f.name, domain, f.at)) continue;
        if (domain != 0) {
            // The PCI BIOS knows one domain; functions of another (a second
            // host bridge of a large machine) are not its.
            if (!other_domain_named && notes)
                notes("PCI domains other than 0000 are left out (" + f.name + " and any others)");
            other_domain_named = true;
            continue;
        }
        f.dir = it->path();
        const int fd = ::open((f.dir / "config").c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t got = fd < 0 ? -1 : ::pread(fd, f.header.data(), kHeaderBytes, 0);
        // Saved before close(), which could overwrite it ahead of the note below.
        const int error = errno;
        if (fd >= 0) ::close(fd);
        if (got != static_cast<ssize_t>(kHeaderBytes)) {
            if (notes)
                notes(f.name + ": its configuration space cannot be read (" +
                      (got < 0 ? std::string(std::strerror(error)) : "short read") + "): left out");
            continue;
        }
        f.driver = link_name(f.dir / "driver");
        const std::string group = link_name(f.dir / "iommu_group");
        // The digits are checked first because std::stoul throws on a name that does not start
        // with a number; without a link the group stays unset.
        if (!group.empty() && std::all_of(group.begin(), group.end(), [](char c) { return c >= '0' && c <= '9'; }))
            f.iommu_group = static_cast<unsigned>(std::stoul(group));
        found.push_back(std::move(f));
    }
    // Directory order is arbitrary, so the sort is what gives searches the same order in each run.
    std::sort(found.begin(), found.end(), [](const SysfsFunction &a, const SysfsFunction &b) { return a.at < b.at; });
    return found;
}

// A failed open still pushes its -1, which keeps fds_ in step with functions_. Neither may be
// reordered or shortened afterwards, as config_read() finds the descriptor by index.
SysfsConfig::SysfsConfig(std::vector<SysfsFunction> functions, Notes notes)
    : functions_(std::move(functions)), notes_(std::move(notes))
{
    // Opened once: a read is then one pread, and a function the kernel
    // removes during the run answers as it can.  Read only: nothing is
    // ever written.
    for (const SysfsFunction &f : functions_) fds_.push_back(::open((f.dir / "config").c_str(), O_RDONLY | O_CLOEXEC));
}

SysfsConfig::~SysfsConfig()
{
    for (int fd : fds_)
        if (fd >= 0) ::close(fd);
}

const SysfsFunction *SysfsConfig::find(host::PciAddress at) const
{
    // A hidden function gives the same null as an empty slot, so callers cannot tell the two
    // apart.
    for (const SysfsFunction &f : functions_)
        if (f.at == at) return hidden(at) ? nullptr : &f;
    return nullptr;
}

std::vector<host::PciAddress> SysfsConfig::present() const
{
    std::vector<host::PciAddress> list;
    for (const SysfsFunction &f : functions_)
        if (!hidden(f.at)) list.push_back(f.at);
    return list;
}

std::optional<std::uint32_t> SysfsConfig::config_read(host::PciAddress at, unsigned offset, unsigned width) const
{
    const SysfsFunction *f = find(at);
    const unsigned bytes = width / 8;
    // A read must end within the 256 bytes: 32 bits at FCh pass, at FEh they do not. The width is
    // at most 32, since the buffer below holds four bytes.
    if (f == nullptr || offset + bytes > kConfigBytes) return std::nullopt;
    // find() returns a pointer into functions_, so its distance from the start is the index.
    const int fd = fds_[static_cast<std::size_t>(f - functions_.data())];
    std::array<std::uint8_t, 4> data{};
    if (fd < 0 || ::pread(fd, data.data(), bytes, offset) != static_cast<ssize_t>(bytes)) return std::nullopt;
    if (auto line = lines_.find(at); line != lines_.end() && offset <= kInterruptLine && kInterruptLine < offset + bytes)
        data[kInterruptLine - offset] = line->second;
    std::uint32_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) value |= std::uint32_t{data[i]} << (8 * i);
    return value;
}

bool SysfsConfig::config_write(host::PciAddress at, unsigned offset, unsigned width, std::uint32_t value)
{
    // Refused, never carried out (see the header): the kernel placed the
    // BARs and its driver holds the function.
    ++refused_writes_;
    // The count above has already risen, so writes to empty or hidden slots are counted too,
    // though not named.
    const SysfsFunction *f = find(at);
    // insert() reports true just for the first write to this function and register, which holds a
    // repeated write to one note whatever its value.
    if (f != nullptr && writes_named_.insert({at, offset}).second && notes_) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "%s: configuration write of register %02Xh (%u bits, %0*X) refused: the kernel owns "
                      "configuration space",
                      f->name.c_str(), offset, width, static_cast<int>(width / 4), value);
        notes_(text);
    }
    // True means the function exists, not that anything was written.
    return f != nullptr;
}

std::uint8_t SysfsConfig::last_bus() const
{
    // Hidden functions count here as well, so hiding one does not shrink the range of buses; with
    // no functions the answer is 0.
    std::uint8_t last = 0;
    for (const SysfsFunction &f : functions_) last = std::max(last, f.at.bus);
    return last;
}

}  // namespace linuxpc
