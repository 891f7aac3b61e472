// DOS's file handle functions over one host directory, for the host backend
// and the emulator harness.  Host only (C++20).
//
// Names are DOS's: dos_name_allowed() (platform/file_names.h) decides, so
// nothing can name a file outside the directory (no drive, no absolute
// path, no '..', one subdirectory at most); a refused name is access
// denied (5), as DOS says it.  Names are matched without regard to case, as
// on DOS and DOSBox; a new file gets the name in capitals.  A symbolic link
// is never followed: an entry that is one is access denied too.  Handles
// are numbered from 5 (0-4 are DOS's standard handles); at most
// kMaxOpenFiles are open at once.
//
// Device names beyond DOS's fixed list (set_devices: names an installed
// driver registers, such as EMMXXXX0) are opened as DOS opens them: as the
// character device, whatever the extension and in any directory that
// exists, reading nothing and taking every write; device_info (int 21h
// AX=4400h) tells such a handle from a file's by bit 7.
#ifndef PLATFORM_HOST_DOS_DIRECTORY_H
#define PLATFORM_HOST_DOS_DIRECTORY_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace host {

class DosDirectory {
public:
    static constexpr std::size_t kMaxOpenFiles = 8;
    static constexpr std::uint16_t kFirstHandle = 5;

    explicit DosDirectory(std::filesystem::path root = ".");
    ~DosDirectory();
    DosDirectory(const DosDirectory &) = delete;
    DosDirectory &operator=(const DosDirectory &) = delete;

    const std::filesystem::path &root() const { return root_; }

    // A disk with only this many bytes free (none given: as much as the
    // host has): a write past it is carried out short, as DOS reports a
    // full disk.
    void set_disk_free(std::optional<std::size_t> bytes) { disk_free_ = bytes; }
    void set_devices(const std::vector<std::string> &names);

    // Each returns 0 or a DOS error code (file_names.h).
    // access: 0 read, 1 write, 2 read and write (int 21h 3Dh's AL, low bits).
    std::uint16_t create(std::string_view name, std::uint16_t &handle);
    std::uint16_t open(std::string_view name, std::uint8_t access, std::uint16_t &handle);
    std::uint16_t read(std::uint16_t handle, std::size_t count, std::string &data);
    // written: how much went to the file (short when the disk is full).
    std::uint16_t write(std::uint16_t handle, std::string_view data, std::size_t &written);
    std::uint16_t close(std::uint16_t handle);
    // int 21h 41h: a file removed; a device's name, a directory or a
    // symbolic link is access denied, as is a refused name.
    std::uint16_t remove(std::string_view name);
    // DOS's device information word of a handle (int 21h AX=4400h): bit 7
    // set for a character device (the standard handles 0-4 too), else the
    // drive (C:) in bits 0-5 and bit 6 while the file has not been written.
    static constexpr std::uint16_t kDeviceBit = 0x0080;
    std::uint16_t device_info(std::uint16_t handle, std::uint16_t &info) const;

private:
    // The host path of a name, or a DOS error code.
    // device: the name is one of the devices' (path is then /dev/null).
    std::uint16_t resolve(std::string_view name, bool must_exist, std::filesystem::path &path, bool &device) const;
    std::uint16_t add(int fd, std::uint16_t &handle);

    std::filesystem::path root_;
    std::map<std::uint16_t, int> files_;  // handle -> host descriptor
    std::optional<std::size_t> disk_free_;
    std::vector<std::string> devices_;   // in capitals
    std::set<std::uint16_t> device_handles_;
    std::set<std::uint16_t> written_;    // file handles written to
};

// The host backend's directory for the platform's file operations (the
// current directory until a runner sets another).
void set_file_directory(const std::filesystem::path &root);
DosDirectory &file_directory();

}  // namespace host

#endif
