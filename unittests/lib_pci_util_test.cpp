// PCI BIOS services: the registers each call loads, how carry and AH are
// judged, what is stored (only on success), and the wide and string port
// transfers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "PCI/PCI_UTIL.h"
#include "scripted_machine.h"

namespace unit {
namespace {

// Formats a register block for failure messages, since the register test compares whole blocks
// with memcmp and gtest alone could not say which field differs.
std::string regs_text(const biosregs &r)
{
    // The finished line is 136 characters plus the terminator (nine fields with a trailing space
    // and eflags), so 200 leaves room for another field or two.
    char text[200];
    std::snprintf(text, sizeof text,
                  "eax=%08X ebx=%08X ecx=%08X edx=%08X esi=%08X edi=%08X ebp=%08X "
                  "ds/es=%08X fs/gs=%08X eflags=%08X",
                  r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ebp, r._dses, r._fsgs, r.eflags);
    return text;
}

// Common starting point for both scripted answers and expected inputs. The struct is uninitialised
// until initregs has run, and a field that a test does not set afterwards keeps the value initregs
// gave it.
biosregs zero_regs()
{
    biosregs r;
    initregs(&r);
    return r;
}

// A BIOS that answers every call with carry clear, AH = 0 and the given
// output registers (AH of eax forced to 0 unless the test says otherwise).
biosregs answer(U32 eax, U32 ebx = 0, U32 ecx = 0, U32 edx = 0, U32 eflags = 0)
{
    biosregs r = zero_regs();
    // AH is bits 8 to 15 of eax and is taken as passed, so a caller that wants status 86h passes
    // 0x8600, and a plain 0 means success.
    r.eax = eax;
    r.ebx = ebx;
    r.ecx = ecx;
    r.edx = edx;
    r.eflags = eflags;
    return r;
}

// --- register loading -------------------------------------------------------

struct LoadCase {
    const char *name;
    std::function<void()> call;
    // Register values expected on entry to the interrupt, not values it returns.
    U32 eax, ebx, ecx, edx, esi, edi;
};

// Runs each service wrapper once and compares the complete register block it handed to the
// interrupt, so a stray value in a register the service does not use fails as well as a wrong one
// in a register it does.
TEST(PciBiosRegisters, EachCallLoadsExactlyItsRegistersAndIssuesInt1AOnce)
{
    // Targets for the read calls. The lambdas hold them by reference, so they must be declared
    // before the table and outlive it; their contents are not checked here.
    U8 b8 = 0;
    U16 b16 = 0;
    U32 b32 = 0;
    // Bus goes to BH and device/function to BL, so bus 01h with devfn 48h is expected as ebx
    // 0x0148. The register number goes to DI, and written data to ECX with the unused upper bits
    // zero.
    const LoadCase cases[] = {
        {"presence", [&] { pci_bios_present(nullptr, nullptr, nullptr); },
         0xB101, 0, 0, 0, 0, 0},
        {"find device: CX device, DX vendor, SI index",
         [&] { find_pci_device(0x9050, 0x10B5, 3, &b8, &b8); },
         0xB102, 0, 0x9050, 0x10B5, 3, 0},
        {"find class code: all 32 bits of ECX",
         [&] { find_pci_class_code(0xFF0C0320, 7, nullptr, nullptr); },
         0xB103, 0, 0xFF0C0320, 0, 7, 0},
        {"special cycle: BH bus, EDX data",
         [&] { generate_special_cycle(0x12, 0xCAFEF00D); },
         0xB106, 0x1200, 0, 0xCAFEF00D, 0, 0},
        {"read byte: register FFh as 00FFh in DI",
         [&] { read_configuration_byte(0x01, 0x48, 0xFF, &b8); },
         0xB108, 0x0148, 0, 0, 0, 0x00FF},
        {"read word, unaligned register passed on",
         [&] { read_configuration_word(0x02, 0x08, 0x2D, &b16); },
         0xB109, 0x0208, 0, 0, 0, 0x002D},
        {"read dword", [&] { read_configuration_dword(0xFF, 0xFF, 0x3C, &b32); },
         0xB10A, 0xFFFF, 0, 0, 0, 0x003C},
        {"write byte FFh widened with zeros",
         [&] { write_configuration_byte(0x01, 0x48, 0x3C, 0xFF); },
         0xB10B, 0x0148, 0x000000FF, 0, 0, 0x003C},
        {"write word FFFFh widened with zeros",
         [&] { write_configuration_word(0x01, 0x48, 0x14, 0xFFFF); },
         0xB10C, 0x0148, 0x0000FFFF, 0, 0, 0x0014},
        {"write dword, all 32 bits",
         [&] { write_configuration_dword(0x00, 0x80, 0x10, 0x89ABCDEF); },
         0xB10D, 0x0080, 0x89ABCDEF, 0, 0, 0x0010},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new machine for each case starts with empty records, which is what lets the count
        // below be exactly one.
        ScriptedMachine m;
        c.call();
        // ASSERT rather than EXPECT, because the following lines index element 0 and must not run
        // on an empty list.
        ASSERT_EQ(m.soft_ints.size(), 1u);
        EXPECT_EQ(m.soft_ints[0].int_no, PCI_BIOS_INT);
        biosregs want = zero_regs();
        want.eax = c.eax;
        want.ebx = c.ebx;
        want.ecx = c.ecx;
        want.edx = c.edx;
        want.esi = c.esi;
        want.edi = c.edi;
        // Comparing the raw bytes also covers ebp, the segment fields and eflags, which the table
        // does not list and which must therefore equal what initregs sets.
        EXPECT_EQ(0, std::memcmp(&want, &m.soft_ints[0].in, sizeof want))
            << "got  " << regs_text(m.soft_ints[0].in) << "\nwant " << regs_text(want);
        // The services must work through the interrupt alone, so no port access may be logged.
        EXPECT_TRUE(m.log.empty()) << describe(m.log);
    }
}

// --- evaluation of carry and AH ---------------------------------------------

struct Outcome {
    const char *name;
    U32 eflags;
    U8 ah;
    // Signed 16-bit, so AH FFh has to arrive as 255; a sign-extended byte would give -1 and fail.
    I16 result;
};

// Carry wins over AH; AH is passed on widened without sign.
const Outcome failures[] = {
    {"carry, AH 0", X86_EFLAGS_CF, 0x00, 1},
    {"carry, AH 86h", X86_EFLAGS_CF | 0x0202, 0x86, 1},
    {"no carry, AH 86h", 0x0202, 0x86, 0x86},
    {"no carry, AH 87h", 0, 0x87, 0x87},
    {"no carry, AH FFh", 0, 0xFF, 0x00FF},
    {"no carry, AH 01h", 0xFFFFFFFE, 0x01, 0x01},  // every flag but carry
};

// An operation with outputs, run against one BIOS answer; returns its code
// and says whether every output still holds the caller's value.
struct OutputOp {
    const char *name;
    // The return value is the operation's own code; the flag comes back by reference so that a
    // single signature fits operations with one output or two.
    std::function<I16(bool &untouched)> call;
};

// Answer with rich output registers so that any store would show.
constexpr U32 RICH_EBX = 0x0000A5C3;
// The low byte EFh, the low word BEEFh and the full value all differ from the 5A fill used below,
// so a store of any width is visible. RICH_EBX does the same for BH (A5h) and BL (C3h) against 11h
// and 22h.
constexpr U32 RICH_ECX = 0xDEADBEEF;

// Each entry presets its outputs with marker values, makes one call and reports whether the
// markers survived. A new call that has outputs belongs here so that it runs against the whole
// failure table.
const OutputOp output_ops[] = {
    {"find device",
     [](bool &untouched) {
         U8 bus = 0x11, devfn = 0x22;
         I16 r = find_pci_device(0x9050, 0x10B5, 0, &bus, &devfn);
         untouched = bus == 0x11 && devfn == 0x22;
         return r;
     }},
    {"find class code",
     [](bool &untouched) {
         U8 bus = 0x11, devfn = 0x22;
         I16 r = find_pci_class_code(0x000C0300, 0, &bus, &devfn);
         untouched = bus == 0x11 && devfn == 0x22;
         return r;
     }},
    {"read byte",
     [](bool &untouched) {
         U8 v = 0x5A;
         I16 r = read_configuration_byte(0, 0, 0x3C, &v);
         untouched = v == 0x5A;
         return r;
     }},
    {"read word",
     [](bool &untouched) {
         U16 v = 0x5A5A;
         I16 r = read_configuration_word(0, 0, 0x2C, &v);
         untouched = v == 0x5A5A;
         return r;
     }},
    {"read dword",
     [](bool &untouched) {
         U32 v = 0x5A5A5A5A;
         I16 r = read_configuration_dword(0, 0, 0x00, &v);
         untouched = v == 0x5A5A5A5A;
         return r;
     }},
};

TEST(PciBiosEvaluation, CarryGivesOneNonZeroAhIsReturnedAndNothingIsStored)
{
    for (const auto &op : output_ops) {
        for (const auto &o : failures) {
            SCOPED_TRACE(std::string(op.name) + ": " + o.name);
            ScriptedMachine m;
            // The status is moved into AH, for example 86h becomes eax 0x8600, while EBX and ECX
            // carry data that a successful call would have stored.
            m.soft_int_answers.push_back(
                answer(static_cast<U32>(o.ah) << 8, RICH_EBX, RICH_ECX, 0, o.eflags));
            // Starts as false so that the check passes only if the operation really ran its
            // comparison.
            bool untouched = false;
            EXPECT_EQ(op.call(untouched), o.result);
            EXPECT_TRUE(untouched);
        }
    }
}

// The special cycle and the three writes have nothing to store, so their return code is all there
// is to check, first for the failures and then for success.
TEST(PciBiosEvaluation, CallsWithoutOutputsReturnTheSameCodes)
{
    const std::function<I16()> calls[] = {
        [] { return generate_special_cycle(0, 0x12345678); },
        [] { return write_configuration_byte(0, 0, 0x3C, 0x0B); },
        [] { return write_configuration_word(0, 0, 0x14, 0x400); },
        [] { return write_configuration_dword(0, 0, 0x10, 0xE0000000); },
    };
    for (const auto &call : calls) {
        for (const auto &o : failures) {
            SCOPED_TRACE(o.name);
            ScriptedMachine m;
            m.soft_int_answers.push_back(answer(static_cast<U32>(o.ah) << 8, 0, 0, 0, o.eflags));
            EXPECT_EQ(call(), o.result);
        }
        // The failure table has no success row, so carry clear with AH 0 is checked separately,
        // once per call.
        ScriptedMachine m;
        m.soft_int_answers.push_back(answer(0));
        EXPECT_EQ(call(), 0);
    }
}

TEST(PciBiosEvaluation, ASearchStoresBusFromBhAndDeviceFunctionFromBlThroughEachNonNullPointer)
{
    // Both searches return their hit in the same registers, so one body tests them both through
    // the lambda below.
    for (bool class_search : {false, true}) {
        SCOPED_TRACE(class_search ? "class code" : "device");
        auto search = [&](U8 *bus, U8 *devfn) {
            return class_search ? find_pci_class_code(0x0C0300, 1, bus, devfn)
                                : find_pci_device(0x7E5C, 0x3F6D, 1, bus, devfn);
        };
        ScriptedMachine m;
        // One answer for each of the four searches that follow; adding a search means raising this
        // count.
        for (int i = 0; i < 4; ++i) m.soft_int_answers.push_back(answer(0, RICH_EBX, RICH_ECX));

        U8 bus = 0, devfn = 0;
        EXPECT_EQ(search(&bus, &devfn), 0);
        EXPECT_EQ(bus, 0xA5);
        EXPECT_EQ(devfn, 0xC3);

        // Cleared again, otherwise the A5h left by the previous search would hide a missing store.
        bus = 0;
        EXPECT_EQ(search(&bus, nullptr), 0);
        EXPECT_EQ(bus, 0xA5);

        devfn = 0;
        EXPECT_EQ(search(nullptr, &devfn), 0);
        EXPECT_EQ(devfn, 0xC3);

        // With both pointers null there is nothing to store, and the search must still report
        // success.
        EXPECT_EQ(search(nullptr, nullptr), 0);
    }
}

TEST(PciBiosEvaluation, ByteAndWordReadsKeepOnlyTheLowBitsOfEcx)
{
    ScriptedMachine m;
    // One answer per read, all with ECX = DEADBEEFh: the byte read must yield EFh, the word read
    // BEEFh and the dword read the full value.
    for (int i = 0; i < 3; ++i) m.soft_int_answers.push_back(answer(0, 0, RICH_ECX));
    U8 b = 0;
    U16 w = 0;
    U32 d = 0;
    EXPECT_EQ(read_configuration_byte(0, 0, 0x3C, &b), 0);
    EXPECT_EQ(read_configuration_word(0, 0, 0x2C, &w), 0);
    EXPECT_EQ(read_configuration_dword(0, 0, 0x00, &d), 0);
    EXPECT_EQ(b, 0xEF);
    EXPECT_EQ(w, 0xBEEF);
    EXPECT_EQ(d, 0xDEADBEEFu);
}

// --- presence check ---------------------------------------------------------

// AL = mechanism 11h, BX = version 0210h, CL = last bus 03h, with junk above
// them that must not reach the caller.
biosregs present_answer(U32 edx = pci_signature, U32 eflags = 0, U8 ah = 0)
{
    // The status is merged into bits 8 to 15, which are zero in the constant: ah = 86h gives eax
    // 0xDEAD8611, with AL still 11h.
    return answer(0xDEAD0011u | (static_cast<U32>(ah) << 8), 0xBEEF0210, 0xFFFFFF03, edx,
                  eflags);
}

TEST(PciBiosPresence, WithAllPointersNullOnlyTheResultCounts)
{
    ScriptedMachine m;
    m.soft_int_answers.push_back(present_answer());
    EXPECT_EQ(pci_bios_present(nullptr, nullptr, nullptr), 0);
}

TEST(PciBiosPresence, StoresAlBxClThroughEachNonNullPointerOnItsOwn)
{
    struct Case {
        bool hw, ver, last;
    };
    // Pointers are passed singly, in pairs and all together, so a store that depends on another
    // pointer being non-null would show up. The case with none is the test above.
    const Case cases[] = {{true, true, true},   {true, false, false}, {false, true, false},
                          {false, false, true}, {true, false, true},  {false, true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "hw " << c.hw << " ver " << c.ver << " last " << c.last);
        ScriptedMachine m;
        m.soft_int_answers.push_back(present_answer());
        // The markers differ from the answers 11h, 0210h and 03h, so an unchanged variable cannot
        // be mistaken for a stored one.
        U8 hw = 0x77;
        U16 ver = 0x7777;
        U8 last = 0x77;
        EXPECT_EQ(pci_bios_present(c.hw ? &hw : nullptr, c.ver ? &ver : nullptr,
                                   c.last ? &last : nullptr),
                  0);
        // A variable whose pointer was not passed must keep its marker, and the others must hold
        // the low part of their register without the junk above it.
        EXPECT_EQ(hw, c.hw ? 0x11 : 0x77);
        EXPECT_EQ(ver, c.ver ? 0x0210 : 0x7777);
        EXPECT_EQ(last, c.last ? 0x03 : 0x77);
    }
}

// Unlike the other services, the presence check reduces every failure to 1: AH 81h gives 1 here,
// not 81h. A wrong signature in EDX counts as a failure even with carry clear and AH 0.
TEST(PciBiosPresence, EveryFailureGivesOneAndStoresNothing)
{
    struct Case {
        const char *name;
        biosregs reply;
    };
    // The signature is "PCI " with 'P' in the lowest byte, 0x20494350. Each XOR flips one bit in
    // one byte, so a comparison that skips that byte would wrongly succeed; 0xA0494350 does the
    // same for the space.
    const Case cases[] = {
        {"carry set, AH 0", present_answer(pci_signature, X86_EFLAGS_CF)},
        {"carry set, AH 86h", present_answer(pci_signature, X86_EFLAGS_CF, 0x86)},
        {"status byte 81h, never passed on", present_answer(pci_signature, 0, 0x81)},
        {"status byte FFh", present_answer(pci_signature, 0, 0xFF)},
        {"byte 0 not 'P'", present_answer(pci_signature ^ 0x00000001)},
        {"byte 1 not 'C'", present_answer(pci_signature ^ 0x00000100)},
        {"byte 2 not 'I'", present_answer(pci_signature ^ 0x00010000)},
        {"'PCI' without the space", present_answer(0x00494350)},
        {"byte 3 with bit 7", present_answer(0xA0494350)},
        {"no signature at all", present_answer(0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedMachine m;
        m.soft_int_answers.push_back(c.reply);
        U8 hw = 0x77;
        U16 ver = 0x7777;
        U8 last = 0x77;
        EXPECT_EQ(pci_bios_present(&hw, &ver, &last), 1);
        EXPECT_EQ(hw, 0x77);
        EXPECT_EQ(ver, 0x7777);
        EXPECT_EQ(last, 0x77);
    }
}

// --- wide and string port I/O -----------------------------------------------

TEST(WidePortIo, OneThirtyTwoBitAccessEachWithAllBits)
{
    ScriptedMachine m;
    m.set_read(0xCFC, 0x89ABCDEF);
    EXPECT_EQ(inpd(0xCFC), 0x89ABCDEFu);
    outpd(0xCF8, 0x80001234);
    // Comparing the whole log fixes order, width, port and value together, so a dword split into
    // two word accesses would fail.
    const std::vector<Access> want = {in32(0xCFC, 0x89ABCDEF), out32(0xCF8, 0x80001234)};
    EXPECT_EQ(m.log, want) << describe(m.log);
}

using StringIo = void (*)(U16, far_ptr, I16);

struct StringCase {
    const char *name;
    StringIo fn;
    unsigned width;
    // True when data moves from the port to memory, false for memory to port.
    bool in;
};

const StringCase string_cases[] = {
    {"insb", insb, 8, true},    {"insw", insw, 16, true},    {"insd", insd, 32, true},
    {"outsb", outsb, 8, false}, {"outsw", outsw, 16, false}, {"outsd", outsd, 32, false},
};

TEST(StringPortIo, ThreeElementsUseOnePortAndConsecutiveLittleEndianElements)
{
    // All twelve bytes differ, so a wrong stride or a swapped byte changes the result. For byte
    // transfers the elements are 11h, 55h and 99h.
    const U32 values[3] = {0x44332211, 0x88776655, 0xCCBBAA99};
    for (const auto &c : string_cases) {
        SCOPED_TRACE(c.name);
        const unsigned size = c.width / 8;
        // Shifting a 32-bit value by 32 is undefined in C++, so the full mask is written out;
        // width 8 gives FFh and width 16 gives FFFFh.
        const U32 mask = c.width == 32 ? 0xFFFFFFFFu : (1u << c.width) - 1;
        ScriptedMachine m;
        // The largest transfer is 3 * 4 = 12 bytes, which leaves at least four EEh bytes behind it
        // to catch an overrun.
        unsigned char buf[16];
        std::memset(buf, 0xEE, sizeof buf);
        if (c.in) {
            for (U32 v : values) m.queue_read(0x5F0, v);
        } else {
            // Copies the low bytes of each value, as the host is little-endian, and packs the
            // elements without gaps: words land at offsets 0, 2 and 4.
            for (unsigned i = 0; i < 3; ++i) std::memcpy(buf + i * size, &values[i], size);
        }
        c.fn(0x5F0, make_far_ptr(buf), 3);

        std::vector<Access> want;
        for (U32 v : values)
            want.push_back({c.in ? Access::In : Access::Out, c.width, 0x5F0, v & mask});
        EXPECT_EQ(m.log, want) << describe(m.log);
        // For input this checks what was stored; for output it checks that the source buffer was
        // left unchanged.
        for (unsigned i = 0; i < 3; ++i) {
            // Zeroed first because the copy fills only the low bytes for the narrow widths.
            U32 got = 0;
            std::memcpy(&got, buf + i * size, size);
            EXPECT_EQ(got, values[i] & mask) << "element " << i;
        }
        for (unsigned i = 3 * size; i < sizeof buf; ++i)
            EXPECT_EQ(buf[i], 0xEE) << "byte " << i << " past the last element";
    }
}

TEST(StringPortIo, ACountOfZeroOrBelowMovesNothing)
{
    for (const auto &c : string_cases) {
        // The count is signed. Taken as unsigned, -1 would mean 65535 elements and -32768 would
        // mean 32768, far past the buffer.
        for (I16 count : {I16(0), I16(-1), I16(-32768)}) {
            SCOPED_TRACE(testing::Message() << c.name << " count " << count);
            ScriptedMachine m;
            // None of the bytes 12h, 34h, 56h and 78h equals the EEh fill, so an unwanted input
            // would show in the buffer as well as in the log.
            m.set_read(0x5F0, 0x12345678);
            unsigned char buf[8];
            std::memset(buf, 0xEE, sizeof buf);
            c.fn(0x5F0, make_far_ptr(buf), count);
            EXPECT_TRUE(m.log.empty()) << describe(m.log);
            for (unsigned char b : buf) EXPECT_EQ(b, 0xEE);
        }
    }
}

}  // namespace
}  // namespace unit
