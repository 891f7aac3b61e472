// The platform operations as the programs (test/, eeutil/, the emulator's
// test programs) see them: operations.h, and the console's con_printf under
// the name printf.  The library layers include operations.h alone, so that
// the macro never reaches a program that uses the library with the C
// library's printf.  Host-side tools (built with PLATFORM_HOST_TOOL) keep the
// C library's printf and see only con_printf.
#ifndef PLATFORM_PLATFORM_H
#define PLATFORM_PLATFORM_H

#include "operations.h"

#if !defined(PLATFORM_HOST_TOOL)
#define printf con_printf
#endif

#endif
