// The console formats of the production test and their neighbours, printed
// once by the DOS runtime's con_printf (PRINTF.COM, run in dosrun) and once
// by the host C library's printf (printf_cases_host): the two outputs must
// be the same.  Values are passed the way the product passes them: 16-bit
// values cast to I16 or U16, promoted to int.
#if defined(TARGET_DOS)
#include "platform/platform.h"
#else
#include <cstdio>
typedef short I16;
typedef unsigned short U16;
#endif

namespace {

struct IntCase {
    const char *format;
    int value;
};

const IntCase int_cases[] = {
    {"[%d]\n", 0},
    {"[%d]\n", static_cast<I16>(-1000)},
    {"[%d]\n", static_cast<I16>(0x8000)},
    {"[%d]\n", static_cast<I16>(32767)},
    {"[%d]\n", static_cast<U16>(0xFFFF)},
    {"[%1d]\n", 7},
    {"[%1d]\n", 11},
    {"[%4d]\n", -42},
    {"[%-4d]\n", -42},
    {"[%04d]\n", -42},
    {"[%u]\n", static_cast<U16>(65535)},
    {"[%4X]\n", static_cast<U16>(0xE000)},
    {"[%4X]\n", static_cast<U16>(0x00A5)},
    {"[%04X]\n", static_cast<U16>(0x00A5)},
    {"[%04X]\n", static_cast<U16>(0xFFFF)},
    {"[%04X]\n", static_cast<U16>(0x12345)},
    {"[%X]\n", static_cast<U16>(0xBEEF)},
    {"[%x]\n", static_cast<U16>(0xBEEF)},
    {"[%X]\n", 0},
    {"[%hd]\n", 0x18000},
    {"[%c]\n", 'Z'},
    {"[%3c]\n", 'Z'},
    {"[%d%%]\n", 50},
    {"----- H/W INT1 Count Test OK!! (Count=%d)\n", 205},
};

}  // namespace

int main()
{
    for (const IntCase &c : int_cases) printf(c.format, c.value);
    printf("[%s]\n", "text");
    printf("[%8s]\n", "right");
    printf("[%-8s]\n", "left");
    printf("[%s]\n", "");
    printf("Base address of PCI-7E5C card[%1d]: %4X\n", static_cast<U16>(0), static_cast<U16>(0xE000));
    printf(" !!!!! Index Latch Register 1~3 Error,v1~3=%d,%d,%d\n", static_cast<I16>(-1000), static_cast<I16>(1000),
           static_cast<I16>(-400));
    printf("DIO error: D.Out=0x%04X,D.In=0x%04X\n", static_cast<U16>(0x80), static_cast<U16>(0x7F));
    printf("no conversion at all\n");
    return 0;
}
