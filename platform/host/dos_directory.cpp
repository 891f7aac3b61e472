#include "dos_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <memory>
#include <vector>

#include "../file_names.h"

namespace host {

namespace {

std::string upper(std::string_view s)
{
    std::string u(s);
    for (char &c : u)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return u;
}

std::uint16_t dos_error(int err)
{
    switch (err) {
    case ENOENT: return FILE_NOT_FOUND;
    case ENOTDIR: return FILE_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return FILE_TOO_MANY_OPEN;
    case ENOSPC:
    case EDQUOT: return FILE_DISK_FULL;
    default: return FILE_ACCESS_DENIED;
    }
}

// The entry of dir whose name equals part without regard to case.
std::optional<std::filesystem::directory_entry> find_entry(const std::filesystem::path &dir, std::string_view part)
{
    std::error_code ec;
    const std::string want = upper(part);
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        if (upper(e.path().filename().string()) == want) return e;
    return std::nullopt;
}

// The directory of the files the program sees (set_file_directory).
std::unique_ptr<DosDirectory> directory;
}  // namespace

DosDirectory::DosDirectory(std::filesystem::path root) : root_(std::move(root)) {}

DosDirectory::~DosDirectory()
{
    for (const auto &[handle, fd] : files_) ::close(fd);
}

void DosDirectory::set_devices(const std::vector<std::string> &names)
{
    devices_.clear();
    for (const std::string &n : names) devices_.push_back(upper(n));
}

std::uint16_t DosDirectory::resolve(std::string_view name, bool must_exist, std::filesystem::path &path,
                                    bool &device) const
{
    device = false;
    const std::string text(name);
    if (name.size() > DOS_NAME_MAX || text.find('\0') != std::string::npos || !dos_name_allowed(text.c_str()))
        return FILE_ACCESS_DENIED;
    std::vector<std::string> parts;
    std::string::size_type from = 0;
    for (;;) {
        const auto at = text.find_first_of("\\/", from);
        parts.push_back(text.substr(from, at - from));
        if (at == std::string::npos) break;
        from = at + 1;
    }
    std::filesystem::path dir = root_;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto e = find_entry(dir, parts[i]);
        if (!e) return FILE_PATH_NOT_FOUND;
        if (e->is_symlink()) return FILE_ACCESS_DENIED;
        if (!e->is_directory()) return FILE_PATH_NOT_FOUND;
        dir = e->path();
    }
    const std::string base = upper(parts.back().substr(0, parts.back().find('.')));
    for (const std::string &d : devices_) {
        if (d == base) {
            device = true;
            path = "/dev/null";
            return FILE_DONE;
        }
    }
    auto e = find_entry(dir, parts.back());
    if (!e) {
        if (must_exist) return FILE_NOT_FOUND;
        path = dir / upper(parts.back());
        return FILE_DONE;
    }
    if (e->is_symlink() || !e->is_regular_file()) return FILE_ACCESS_DENIED;
    path = e->path();
    return FILE_DONE;
}

std::uint16_t DosDirectory::add(int fd, std::uint16_t &handle)
{
    if (fd < 0) return dos_error(errno);
    if (files_.size() >= kMaxOpenFiles) {
        ::close(fd);
        return FILE_TOO_MANY_OPEN;
    }
    std::uint16_t h = kFirstHandle;
    while (files_.count(h)) ++h;
    files_[h] = fd;
    handle = h;
    return FILE_DONE;
}

std::uint16_t DosDirectory::create(std::string_view name, std::uint16_t &handle)
{
    std::filesystem::path path;
    bool device = false;
    if (std::uint16_t code = resolve(name, false, path, device)) return code;
    if (files_.size() >= kMaxOpenFiles) return FILE_TOO_MANY_OPEN;
    const int flags = device ? O_RDWR | O_CLOEXEC : O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    const std::uint16_t code = add(::open(path.c_str(), flags, 0644), handle);
    if (code == FILE_DONE && device) device_handles_.insert(handle);
    return code;
}

std::uint16_t DosDirectory::open(std::string_view name, std::uint8_t access, std::uint16_t &handle)
{
    static const int modes[] = {O_RDONLY, O_WRONLY, O_RDWR};
    if ((access & 0x07) > 2) return 12;  // DOS's "invalid access code"
    std::filesystem::path path;
    bool device = false;
    if (std::uint16_t code = resolve(name, true, path, device)) return code;
    if (files_.size() >= kMaxOpenFiles) return FILE_TOO_MANY_OPEN;
    const std::uint16_t code = add(::open(path.c_str(), modes[access & 0x07] | O_NOFOLLOW | O_CLOEXEC), handle);
    if (code == FILE_DONE && device) device_handles_.insert(handle);
    return code;
}

std::uint16_t DosDirectory::read(std::uint16_t handle, std::size_t count, std::string &data)
{
    auto f = files_.find(handle);
    if (f == files_.end()) return FILE_INVALID_HANDLE;
    data.resize(count);
    const ssize_t n = ::read(f->second, data.data(), count);
    if (n < 0) {
        data.clear();
        return dos_error(errno);
    }
    data.resize(static_cast<std::size_t>(n));
    return FILE_DONE;
}

std::uint16_t DosDirectory::write(std::uint16_t handle, std::string_view data, std::size_t &written)
{
    written = 0;
    auto f = files_.find(handle);
    if (f == files_.end()) return FILE_INVALID_HANDLE;
    written_.insert(handle);
    if (disk_free_ && data.size() > *disk_free_ && !device_handles_.count(handle)) data = data.substr(0, *disk_free_);
    while (written < data.size()) {
        const ssize_t n = ::write(f->second, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == ENOSPC || errno == EDQUOT) return FILE_DONE;  // short, as DOS reports a full disk
            return dos_error(errno);
        }
        written += static_cast<std::size_t>(n);
        if (disk_free_) *disk_free_ -= static_cast<std::size_t>(n);
    }
    return FILE_DONE;
}

std::uint16_t DosDirectory::close(std::uint16_t handle)
{
    auto f = files_.find(handle);
    if (f == files_.end()) return FILE_INVALID_HANDLE;
    ::close(f->second);
    files_.erase(f);
    device_handles_.erase(handle);
    written_.erase(handle);
    return FILE_DONE;
}

std::uint16_t DosDirectory::remove(std::string_view name)
{
    std::filesystem::path path;
    bool device = false;
    if (std::uint16_t code = resolve(name, true, path, device)) return code;
    if (device) return FILE_ACCESS_DENIED;
    std::error_code error;
    return std::filesystem::remove(path, error) ? FILE_DONE : FILE_ACCESS_DENIED;
}

std::uint16_t DosDirectory::device_info(std::uint16_t handle, std::uint16_t &info) const
{
    // CON (stdin, stdout, special), AUX, PRN, as DOS describes them.
    static constexpr std::uint16_t kStandard[kFirstHandle] = {0x80D3, 0x80D3, 0x80D3, 0x80C0, 0xA8C0};
    constexpr std::uint16_t kDriveC = 2, kNotWritten = 0x0040, kDeviceWithIoctl = 0x4000 | kDeviceBit;
    if (handle < kFirstHandle) {
        info = kStandard[handle];
        return FILE_DONE;
    }
    if (!files_.count(handle)) return FILE_INVALID_HANDLE;
    if (device_handles_.count(handle))
        info = kDeviceWithIoctl;
    else
        info = static_cast<std::uint16_t>(kDriveC | (written_.count(handle) ? 0 : kNotWritten));
    return FILE_DONE;
}

void set_file_directory(const std::filesystem::path &root) { directory = std::make_unique<DosDirectory>(root); }

DosDirectory &file_directory()
{
    if (!directory) directory = std::make_unique<DosDirectory>(".");
    return *directory;
}

}  // namespace host
