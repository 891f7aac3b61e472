// Fixed-width types shared by every layer of the product.
//
// Built from the compiler's own type macros so that the same header serves
// the freestanding real-mode build (g++ -m16, where int is 32 bits wide) and
// the host build, without any library header.
#ifndef PLATFORM_TYPES_H
#define PLATFORM_TYPES_H

typedef __UINT8_TYPE__  U8;
typedef __UINT16_TYPE__ U16;
typedef __UINT32_TYPE__ U32;
typedef __INT16_TYPE__  I16;
typedef __INT32_TYPE__  I32;
typedef float           F32;
typedef double          F64;
typedef U8              Boolean;

// The bridge services name the unsigned widths as the bridge's data book does.
typedef U8  byte;
typedef U16 word;
typedef U32 dword;

static_assert(sizeof(U8) == 1 && sizeof(U16) == 2 && sizeof(U32) == 4, "widths");
static_assert(sizeof(I16) == 2 && sizeof(I32) == 4, "widths");
static_assert(sizeof(F32) == 4 && sizeof(F64) == 8, "widths");

#endif
