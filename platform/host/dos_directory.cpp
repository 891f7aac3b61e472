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

std::uint16_t DosDirectory::resolve(std::string_view name, bool must_exist, std::filesystem::path &path) const
{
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
    if (std::uint16_t code = resolve(name, false, path)) return code;
    if (files_.size() >= kMaxOpenFiles) return FILE_TOO_MANY_OPEN;
    return add(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644), handle);
}

std::uint16_t DosDirectory::open(std::string_view name, std::uint8_t access, std::uint16_t &handle)
{
    static const int modes[] = {O_RDONLY, O_WRONLY, O_RDWR};
    if ((access & 0x07) > 2) return 12;  // DOS's "invalid access code"
    std::filesystem::path path;
    if (std::uint16_t code = resolve(name, true, path)) return code;
    if (files_.size() >= kMaxOpenFiles) return FILE_TOO_MANY_OPEN;
    return add(::open(path.c_str(), modes[access & 0x07] | O_NOFOLLOW | O_CLOEXEC), handle);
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
    if (disk_free_ && data.size() > *disk_free_) data = data.substr(0, *disk_free_);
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
    return FILE_DONE;
}

void set_file_directory(const std::filesystem::path &root) { directory = std::make_unique<DosDirectory>(root); }

DosDirectory &file_directory()
{
    if (!directory) directory = std::make_unique<DosDirectory>(".");
    return *directory;
}

}  // namespace host
