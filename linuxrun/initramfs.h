// linuxrun's initramfs: a cpio archive in the "newc" format the kernel
// unpacks into its root file system at boot (Documentation/
// driver-api/early-userspace/buffer-format.rst), written here without the
// cpio tool: the guest's files (linuxrun/guest.sh's tree), the program,
// its shared libraries and the run's settings.  Uncompressed: under TCG
// the kernel would spend longer inflating it than reading it.  Host only.
#ifndef LINUXRUN_INITRAMFS_H
#define LINUXRUN_INITRAMFS_H

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace linuxrun {

class Initramfs {
public:
    // path: in the guest, without the leading '/'.  The directories above
    // a file are added before it, once.
    void add_directory(const std::string &path);
    void add_file(const std::string &path, std::string_view data, std::uint32_t mode);
    void add_symlink(const std::string &path, const std::string &target);
    // A host directory's tree under prefix ("" for the root): files with
    // their permission bits, symbolic links as links.  False when it cannot
    // be read.
    bool add_tree(const std::string &host_dir, const std::string &prefix, std::string &error);
    // The archive, closed by its trailer.
    std::string finish();

private:
    void parents(const std::string &path);
    void entry(const std::string &path, std::uint32_t mode, std::string_view data);

    std::string out_;
    std::set<std::string> dirs_;
    std::uint32_t inode_ = 1;
};

}  // namespace linuxrun

#endif
