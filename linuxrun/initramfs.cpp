/*
 * Builds a cpio archive in the newc format in memory, appending to out_ in call order. Files,
 * symlinks and directories each become one entry, and the directories above a path are written
 * ahead of it. A whole host directory can be fed through the same calls. finish() adds the trailer
 * and moves the string out, so it comes last.
 */
#include "linuxrun/initramfs.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace linuxrun {

namespace {
constexpr std::uint32_t kDirectory = 0040000;
constexpr std::uint32_t kRegular = 0100000;
constexpr std::uint32_t kSymlink = 0120000;
constexpr std::size_t kHeader = 110;  // "070701" and 13 fields of 8 hex digits

// Pads by the length of the whole buffer, which suits each entry because the one before it ended
// on a multiple of 4: a 110-byte header and "init" with its NUL make 115, padded to 116.
void pad4(std::string &s)
{
    while (s.size() % 4) s += '\0';
}
}  // namespace

void Initramfs::entry(const std::string &path, std::uint32_t mode, std::string_view data)
{
    char header[kHeader + 1];
    const std::uint32_t fields[13] = {
        inode_++, mode, 0, 0,  // inode, mode, uid, gid
        (mode & kDirectory) == kDirectory ? 2u : 1u,
        0,  // mtime
        static_cast<std::uint32_t>(data.size()),
        0, 0, 0, 0,  // device major and minor, rdev major and minor
        static_cast<std::uint32_t>(path.size() + 1),
        0,  // check
    };
    // The array's spare byte takes snprintf's NUL, which is not appended to the archive.
    int at = std::snprintf(header, sizeof header, "070701");
    for (std::uint32_t f : fields) at += std::snprintf(header + at, sizeof header - static_cast<std::size_t>(at), "%08X", f);
    out_.append(header, kHeader);
    out_ += path;
    out_ += '\0';
    pad4(out_);
    out_ += data;
    pad4(out_);
}

// For "a/b/c" this adds "a", then "a/b". A leading slash gives an empty name, which add_directory
// drops.
void Initramfs::parents(const std::string &path)
{
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        add_directory(path.substr(0, slash));
}

void Initramfs::add_directory(const std::string &path)
{
    // The recursion through parents() ends because each prefix is shorter than the path it came
    // from.
    if (path.empty() || dirs_.count(path)) return;
    parents(path);
    dirs_.insert(path);
    entry(path, kDirectory | 0755, {});
}

void Initramfs::add_file(const std::string &path, std::string_view data, std::uint32_t mode)
{
    parents(path);
    // The mask drops the file type bits, so add_tree can pass a whole st_mode.
    entry(path, kRegular | (mode & 07777), data);
}

void Initramfs::add_symlink(const std::string &path, const std::string &target)
{
    parents(path);
    entry(path, kSymlink | 0777, target);
}

bool Initramfs::add_tree(const std::string &host_dir, const std::string &prefix, std::string &error)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::recursive_directory_iterator it(host_dir, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    if (ec) {
        error = "cannot read " + host_dir + ": " + ec.message();
        return false;
    }
    for (const auto &p : entries) {
        std::string rel = fs::relative(p, host_dir).generic_string();
        std::string path = prefix.empty() ? rel : prefix + "/" + rel;
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) {
            error = "cannot read " + p.string();
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            add_directory(path);
        } else if (S_ISLNK(st.st_mode)) {
            add_symlink(path, fs::read_symlink(p).string());
        } else {
            std::ifstream in(p, std::ios::binary);
            std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // A failed open leaves failbit set and stops here; an empty file passes, as stream
            // buffer iterators do not touch the stream's state.
            if (!in && !in.eof()) {
                error = "cannot read " + p.string();
                return false;
            }
            add_file(path, data, st.st_mode);
        }
    }
    return true;
}

std::string Initramfs::finish()
{
    entry("TRAILER!!!", 0, {});
    return std::move(out_);
}

}  // namespace linuxrun
