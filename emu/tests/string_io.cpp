// STRINGIO.COM: a DOS program that checks the wide and string port
// transfers of the PCI services on the real target's instructions, with
// buffers outside the program's segment.
//
// Reads come from a port nobody claims (it reads as all ones) and from the
// bridge's register at LCR offset 00h (it holds what was written); writes go
// to that register and to the master interrupt controller's mask register,
// which read back the last element written.  Every check prints a line; the
// exit status is the number of checks that failed.
#include "PCI/PCI_UTIL.h"
#include "driver/PCI_7E5C.h"
#include "platform/platform.h"

namespace {

constexpr U16 kFloatingPort = 0x0300;    // no device: reads all ones
constexpr U16 kPicMasterMask = 0x21;
constexpr U16 kLcrRange0 = 0x00;         // LAS0RR: stored as written
constexpr U8 kFill = 0x11;
constexpr U16 kFarSegmentDistance = 0x1000;  // 64 KB above the program

U16 far_segment;
int failures;

U16 data_segment()
{
    U16 s;
    asm volatile("movw %%ds, %0" : "=r"(s));
    return s;
}

U8 far_read8(U16 offset)
{
    U8 v;
    asm volatile("pushw %%fs\n\t"
                 "movw %w1, %%fs\n\t"
                 "movb %%fs:(%%bx), %0\n\t"
                 "popw %%fs"
                 : "=q"(v)
                 : "r"(far_segment), "b"(static_cast<U32>(offset)));
    return v;
}

void far_write8(U16 offset, U8 v)
{
    asm volatile("pushw %%fs\n\t"
                 "movw %w1, %%fs\n\t"
                 "movb %b0, %%fs:(%%bx)\n\t"
                 "popw %%fs"
                 :
                 : "q"(v), "r"(far_segment), "b"(static_cast<U32>(offset))
                 : "memory");
}

U32 far_read32(U16 offset)
{
    U32 v = 0;
    for (U16 i = 4; i > 0; --i) v = v << 8 | far_read8(static_cast<U16>(offset + i - 1));
    return v;
}

void far_write32(U16 offset, U32 v)
{
    for (U16 i = 0; i < 4; ++i) far_write8(static_cast<U16>(offset + i), static_cast<U8>(v >> (8 * i)));
}

void far_fill(U16 length)
{
    for (U16 i = 0; i < length; ++i) far_write8(i, kFill);
}

void check(bool ok, const char *what)
{
    printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok) ++failures;
}

// After a read of `bytes` bytes of all ones into the far buffer: those
// bytes are FFh and the next one is untouched.
bool ones_then_fill(U16 bytes)
{
    for (U16 i = 0; i < bytes; ++i)
        if (far_read8(i) != 0xFF) return false;
    return far_read8(bytes) == kFill;
}

struct ReadCase {
    void (*read)(U16, far_ptr, I16);
    U16 element_size;
    I16 count;
    const char *what;
};

const ReadCase read_cases[] = {
    {insb, 1, 3, "insb of 3 fills 3 bytes of a far buffer"},
    {insw, 2, 3, "insw of 3 fills 6 bytes of a far buffer"},
    {insd, 4, 3, "insd of 3 fills 12 bytes of a far buffer"},
    {insd, 4, 0, "insd of 0 leaves the buffer untouched"},
};

PCI_INFO info;

}  // namespace

int main()
{
    far_segment = static_cast<U16>(data_segment() + kFarSegmentDistance);
    const far_ptr far_buf = make_far_ptr(far_segment, 0);

    for (const ReadCase &c : read_cases) {
        far_fill(16);
        c.read(kFloatingPort, far_buf, c.count);
        check(ones_then_fill(static_cast<U16>(c.element_size * c.count)), c.what);
    }

    U8 near_buf[3] = {kFill, kFill, kFill};
    insb(kFloatingPort, make_far_ptr(near_buf), 2);
    check(near_buf[0] == 0xFF && near_buf[1] == 0xFF && near_buf[2] == kFill,
          "insb into the program's own segment through make_far_ptr");

    // The mask register keeps the last byte written: the elements go out in
    // order from the far buffer.
    const U8 old_mask = inpb(kPicMasterMask);
    far_write8(0, 0x12);
    far_write8(1, 0x34);
    far_write8(2, 0xAB);
    outsb(kPicMasterMask, far_buf, 3);
    check(inpb(kPicMasterMask) == 0xAB, "outsb sends a far buffer's bytes in order");
    outpb(kPicMasterMask, old_mask);

    U16 cards = 0;
    _7E5C_Initial(&cards, &info);
    check(cards > 0, "a card to reach the bridge registers of");
    if (cards > 0) {
        const U16 lcr = info.baseAddr[0];
        const U32 old = inpd(static_cast<U16>(lcr + kLcrRange0));

        outpd(static_cast<U16>(lcr + kLcrRange0), 0x89ABCDEF);
        check(inpd(static_cast<U16>(lcr + kLcrRange0)) == 0x89ABCDEF, "inpd returns all 32 bits of outpd");

        far_write32(0, 0x11111111);
        far_write32(4, 0x22222222);
        far_write32(8, 0xCAFEF00D);
        outsd(static_cast<U16>(lcr + kLcrRange0), far_buf, 3);
        check(inpd(static_cast<U16>(lcr + kLcrRange0)) == 0xCAFEF00D, "outsd sends a far buffer's dwords in order");

        far_write8(0, 0xEF);
        far_write8(1, 0xBE);
        far_write8(2, 0x0D);
        far_write8(3, 0xF0);
        outsw(static_cast<U16>(lcr + kLcrRange0), far_buf, 2);
        check(inpw(static_cast<U16>(lcr + kLcrRange0)) == 0xF00D, "outsw sends a far buffer's words in order");

        outpd(static_cast<U16>(lcr + kLcrRange0), 0x5AA5C33C);
        far_fill(16);
        insd(static_cast<U16>(lcr + kLcrRange0), far_buf, 2);
        check(far_read32(0) == 0x5AA5C33C && far_read32(4) == 0x5AA5C33C && far_read8(8) == kFill,
              "insd of 2 reads the register twice into a far buffer");

        outpd(static_cast<U16>(lcr + kLcrRange0), old);
    }
    return failures;
}
