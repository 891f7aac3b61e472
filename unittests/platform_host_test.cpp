// The host backend hands each platform operation to the plugged-in machine
// unchanged.
#include <gtest/gtest.h>

#include <cstring>

#include "scripted_machine.h"

namespace unit {
namespace {

TEST(HostPlatform, PortAccessesReachTheMachineInOrderWithTheirWidths)
{
    ScriptedMachine m;
    m.set_read(0x300, 0x12345678);
    outpb(0x21, 0x1FB & 0xFF);
    outpw(0x310, 0xA5);
    io_out32(0x44C, 0xDEADBEEF);
    EXPECT_EQ(inpb(0x300), 0x78);
    EXPECT_EQ(inpw(0x300), 0x5678);
    EXPECT_EQ(io_in32(0x300), 0x12345678u);
    std::vector<Access> want = {out8(0x21, 0xFB), out16(0x310, 0xA5), out32(0x44C, 0xDEADBEEF),
                                in8(0x300, 0x78), in16(0x300, 0x5678), in32(0x300, 0x12345678)};
    EXPECT_EQ(m.log, want) << describe(m.log);
}

TEST(HostPlatform, IntcallMayUseOneRecordForInAndOut)
{
    ScriptedMachine m;
    m.soft_int_handler = [](U8, const biosregs &in, biosregs &out) {
        out.ecx = in.ecx + 1;
        out.eflags = 0;
    };
    biosregs r;
    initregs(&r);
    r.ecx = 41;
    r.eflags = X86_EFLAGS_CF;
    intcall(0x1A, &r, &r);
    EXPECT_EQ(r.ecx, 42u);
    EXPECT_EQ(r.eflags, 0u);
    ASSERT_EQ(m.soft_ints.size(), 1u);
    EXPECT_EQ(m.soft_ints[0].int_no, 0x1A);
}

TEST(HostPlatform, ByteViewsOfTheRegisterSetAliasTheWideRegisters)
{
    biosregs r;
    initregs(&r);
    r.eax = 0x1234B101;
    r.ebx = 0x0000A5C3;
    EXPECT_EQ(r.ah, 0xB1);
    EXPECT_EQ(r.al, 0x01);
    EXPECT_EQ(r.ax, 0xB101);
    EXPECT_EQ(r.bh, 0xA5);
    EXPECT_EQ(r.bl, 0xC3);
    r.di = 0x00FF;
    EXPECT_EQ(r.edi, 0x000000FFu);
}

TEST(HostPlatform, StringTransfersUseOnePortAndConsecutiveElements)
{
    ScriptedMachine m;
    for (U32 v : {0x11u, 0x22u, 0x33u}) m.queue_read(0x500, v);
    unsigned char buf[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    io_ins16(0x500, make_far_ptr(buf), 3);
    const unsigned char want[8] = {0x11, 0, 0x22, 0, 0x33, 0, 0xEE, 0xEE};
    EXPECT_EQ(0, std::memcmp(buf, want, 8));
    m.clear_log();
    io_outs8(0x501, make_far_ptr(buf), 0);
    EXPECT_TRUE(m.log.empty());
}

}  // namespace
}  // namespace unit
