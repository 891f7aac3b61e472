// DOSFILES.COM: a DOS program that checks the runtime's file operations on
// DOS itself (the emulator harness, DOSBox): a file created, written, read
// back a few bytes at a time, closed and deleted; DOS's error codes for a missing
// file and a missing directory; a name that would leave the directory
// refused by the runtime before DOS sees it.  With the argument "raw" it
// also hands such names to DOS directly (int 21h 3Ch and 3Dh), which the
// harness must refuse with access denied (5).  Every check prints a line;
// the exit status is the number of checks that failed.
#include "platform/platform.h"

namespace {

int failures;

void check(bool ok, const char *what)
{
    printf("%s: %s\n", what, ok ? "ok" : "FAILED");
    if (!ok) ++failures;
}

bool same(const char *a, const char *b, U16 n)
{
    for (U16 i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

void round_trip(void)
{
    static const char text[] = "PCI-7E5C\r\n";
    constexpr U16 length = sizeof text - 1;
    U16 h = 0;
    check(file_create("DOSFILES.TMP", &h) == FILE_DONE, "create DOSFILES.TMP");
    check(file_write(h, text, length) == FILE_DONE, "write 10 bytes");
    check(file_close(h) == FILE_DONE, "close");
    check(file_open("dosfiles.tmp", &h) == FILE_DONE, "open dosfiles.tmp");
    char back[16];
    U16 total = 0, got = 0;
    do {
        if (file_read(h, back + total, 3, &got) != FILE_DONE) break;
        total = static_cast<U16>(total + got);
    } while (got != 0 && total + 3 <= static_cast<U16>(sizeof back));
    check(total == length && same(back, text, length), "read back in pieces of 3");
    check(file_close(h) == FILE_DONE, "close");
    check(file_delete("dosfiles.tmp") == FILE_DONE, "delete dosfiles.tmp");
    check(file_open("DOSFILES.TMP", &h) == FILE_NOT_FOUND, "gone once deleted");
}

void error_codes(void)
{
    U16 h = 0;
    U16 code = file_open("NONE.TMP", &h);
    printf("open NONE.TMP: %s\n", file_error_text(code));
    check(code == FILE_NOT_FOUND, "file not found");
    code = file_open("NODIR\\X.TMP", &h);
    printf("open NODIR\\X.TMP: %s\n", file_error_text(code));
    check(code == FILE_PATH_NOT_FOUND, "path not found");
    static const char text[] = "x";
    code = file_write(77, text, 1);
    printf("write to handle 77: %s\n", file_error_text(code));
    check(code == FILE_INVALID_HANDLE, "invalid handle");
    code = file_create("..\\ESCAPED.TMP", &h);
    printf("create ..\\ESCAPED.TMP: %s\n", file_error_text(code));
    check(code == FILE_ACCESS_DENIED, "refused before DOS");
}

// EMMXXXX0, the name the EMS driver registers (DOSBox's own; the harness's
// with --dos-device): DOS opens the device, the runtime asks DOS what the
// handle is and refuses it, for reading and for writing alike.
void device_names(void)
{
    U16 h = 0;
    U16 code = file_open("EMMXXXX0", &h);
    printf("open EMMXXXX0: %s\n", file_error_text(code));
    check(code == FILE_IS_DEVICE, "a device refused");
    code = file_create("EMMXXXX0.TMP", &h);
    printf("create EMMXXXX0.TMP: %s\n", file_error_text(code));
    check(code == FILE_IS_DEVICE, "a device refused");
    // Every handle was closed again: the round trip still finds handles.
    round_trip();
}

// int 21h with the name as it stands, past the runtime's own check.
U16 raw(U8 function, const char *name)
{
    biosregs r;
    initregs(&r);
    r.ah = function;
    r.al = 0;
    r.cx = 0;
    r.dx = static_cast<U16>(reinterpret_cast<__UINTPTR_TYPE__>(name));
    intcall(0x21, &r, &r);
    return (r.eflags & X86_EFLAGS_CF) ? r.ax : 0;
}

void raw_names(void)
{
    // Built at compile time: a guest loop writing the page its own code runs
    // in makes libunicorn leak its self-modifying-code bitmap.
    static const char long_name[] =
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    static_assert(sizeof long_name == 120, "a name longer than DOS takes");
    const char *const names[] = {"..\\ESCAPED.TMP", "../ESCAPED.TMP", "C:ESCAPED.TMP", "C:\\ESCAPED.TMP",
                                 "\\ESCAPED.TMP",   "SUB\\..\\..\\E.TMP", "A\\B\\E.TMP", "NUL",
                                 "ESCAPED.TMP ",    long_name};
    for (const char *name : names) {
        const U16 created = raw(0x3C, name), opened = raw(0x3D, name);
        printf("raw %s: create %d, open %d\n", name == long_name ? "(119 characters)" : name, created, opened);
        check(created == FILE_ACCESS_DENIED && opened == FILE_ACCESS_DENIED, "access denied");
    }
}

}  // namespace

int main()
{
    round_trip();
    error_codes();
    device_names();
    const char *args = program_arguments();
    while (*args == ' ') ++args;
    if (args[0] == 'r' && args[1] == 'a' && args[2] == 'w') raw_names();
    printf("%d failed\n", failures);
    return failures;
}
