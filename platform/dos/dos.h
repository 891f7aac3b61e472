// What the DOS runtime's files share: the DOS services they both call and
// the near pointer as a register value.  DOS target only, runtime-internal.
//
// Tiny model: CS = DS = ES = SS, and a near pointer is an offset in that
// segment.
#ifndef PLATFORM_DOS_DOS_H
#define PLATFORM_DOS_DOS_H

#include "../types.h"

constexpr U8 DOS_INT = 0x21;
constexpr U8 DOS_WRITE_HANDLE = 0x40;  // BX = handle, CX = length, DS:DX = text
constexpr U16 STDOUT_HANDLE = 1;

inline U16 near_offset(const void *p)
{
    return static_cast<U16>(reinterpret_cast<__UINTPTR_TYPE__>(p));
}

#endif
