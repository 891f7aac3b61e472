/* The layout of struct biosregs (platform/operations.h) as intcall
 * (bioscall.S) reads and writes it: the pushal image, then GS, FS, ES, DS
 * and the 32-bit flags.  Included by the assembly and by the C++ runtime,
 * which checks every offset against the structure (platform_dos.cpp). */
#ifndef PLATFORM_DOS_BIOSREGS_LAYOUT_H
#define PLATFORM_DOS_BIOSREGS_LAYOUT_H

#define BIOSREGS_EDI    0
#define BIOSREGS_ESI    4
#define BIOSREGS_EBP    8
#define BIOSREGS_ESP    12
#define BIOSREGS_EBX    16
#define BIOSREGS_EDX    20
#define BIOSREGS_ECX    24
#define BIOSREGS_EAX    28
#define BIOSREGS_GS     32
#define BIOSREGS_FS     34
#define BIOSREGS_ES     36
#define BIOSREGS_DS     38
#define BIOSREGS_EFLAGS 40
#define BIOSREGS_SIZE   44

#endif
