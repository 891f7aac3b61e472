// The file names the programs may hand to DOS, and the DOS error codes of
// the file functions in words.  Plain C++17 for every target: the DOS
// runtime, the host backend and the emulator harness apply the same rule.
//
// A name is a DOS 8.3 name in the current directory, or in one
// subdirectory of it: NAME.EXT or DIR\NAME.EXT ('/' is taken for '\' as
// DOS takes it).  Each part is 1 to 8 characters, then optionally a dot
// and 1 to 3 more, of letters, digits, '_' and '-'.  Refused are a drive
// letter (C:), an absolute path (\X), '.' and '..', more than one
// subdirectory, empty parts, blanks and every other character, and the
// DOS device names (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, with or
// without an extension), which DOS would take for the device itself.
#ifndef PLATFORM_FILE_NAMES_H
#define PLATFORM_FILE_NAMES_H

#include "types.h"

constexpr U16 DOS_NAME_MAX = 25;  // 8.3 + '\' + 8.3

bool dos_name_allowed(const char *name);

// DOS error codes of the file functions (int 21h 3Ch-40h), and the one this
// system adds: a write that DOS carried out short, which on DOS means the
// disk is full.
constexpr U16 FILE_DONE = 0;
constexpr U16 FILE_NOT_FOUND = 2;
constexpr U16 FILE_PATH_NOT_FOUND = 3;
constexpr U16 FILE_TOO_MANY_OPEN = 4;
constexpr U16 FILE_ACCESS_DENIED = 5;
constexpr U16 FILE_INVALID_HANDLE = 6;
constexpr U16 FILE_INVALID_DRIVE = 15;
constexpr U16 FILE_DISK_FULL = 39;
// Not a DOS code: the name is a character device's (one an installed
// driver registers, such as EMMXXXX0), which DOS opens in place of a file;
// file_create and file_open close it again and refuse it with this.
constexpr U16 FILE_IS_DEVICE = 0x100;

// "file not found", "path not found", "access denied", "disk full",
// "a device, not a file", ...;
// "DOS error" for a code not in the list.
const char *file_error_text(U16 code);

#endif
