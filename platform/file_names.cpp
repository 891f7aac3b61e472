#include "file_names.h"

namespace {

bool name_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_upper(const char *p, U16 length, const char *device)
{
    U16 i = 0;
    for (; i < length && device[i] != '\0'; ++i)
        if (upper(p[i]) != device[i]) return false;
    return i == length && device[i] == '\0';
}

// CON, PRN, AUX, NUL, COM1-9, LPT1-9: DOS opens the device whatever the
// extension or directory.
bool device_name(const char *base, U16 length)
{
    static const char *const devices[] = {"CON", "PRN", "AUX", "NUL"};
    for (const char *d : devices)
        if (same_upper(base, length, d)) return true;
    if (length == 4 && base[3] >= '1' && base[3] <= '9' &&
        (same_upper(base, 3, "COM") || same_upper(base, 3, "LPT")))
        return true;
    return false;
}

// One part, from p up to the next separator or the end: 1-8 characters,
// optionally a dot and 1-3 more.  Returns the length taken, or 0.
U16 part(const char *p)
{
    U16 base = 0;
    while (name_char(p[base])) ++base;
    if (base == 0 || base > 8) return 0;
    if (device_name(p, base)) return 0;
    U16 n = base;
    if (p[n] == '.') {
        U16 ext = 0;
        while (name_char(p[n + 1 + ext])) ++ext;
        if (ext == 0 || ext > 3) return 0;
        n = static_cast<U16>(n + 1 + ext);
    }
    return n;
}

bool separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

bool dos_name_allowed(const char *name)
{
    if (name == nullptr) return false;
    U16 n = part(name);
    if (n == 0) return false;
    if (name[n] == '\0') return true;
    if (!separator(name[n])) return false;
    const char *rest = name + n + 1;
    U16 m = part(rest);
    return m != 0 && rest[m] == '\0';
}

const char *file_error_text(U16 code)
{
    switch (code) {
    case FILE_DONE: return "done";
    case FILE_NOT_FOUND: return "file not found";
    case FILE_PATH_NOT_FOUND: return "path not found";
    case FILE_TOO_MANY_OPEN: return "too many open files";
    case FILE_ACCESS_DENIED: return "access denied";
    case FILE_INVALID_HANDLE: return "invalid handle";
    case FILE_INVALID_DRIVE: return "invalid drive";
    case FILE_DISK_FULL: return "disk full";
    case FILE_IS_DEVICE: return "a device, not a file";
    default: return "DOS error";
    }
}
