#include "fuzz/hostile_machine.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "devices/card.h"
#include "devices/pc_constants.h"
#include "driver/PCI_7E5C.h"

namespace fuzz {

namespace {
using namespace bench::pcibios;

// BIOS mode byte: the top three bits choose what becomes of the call.
enum BiosMode : unsigned {
    kBiosPass = 0,         // 0 and 1: the bench answers
    kBiosCarry = 2,        // the bench's answer with carry set
    kBiosStatus = 3,       // the bench's answer, carry clear, AH from the input
    kBiosReplace = 4,      // the bench's answer, returned registers from the input
    kBiosFlip = 5,         // the bench's answer, returned registers XOR the input
    kBiosInvent = 6,       // no bench: carry from bit 0, AH from the input when bit 1,
                           // returned registers from the input
    kBiosNotThere = 7,     // no answer: registers as they went, carry set
};
constexpr unsigned kBiosModeShift = 5;

// Card read mode byte.
constexpr U8 kReadReplace = 0x80;  // 80h-BFh: the value from the input
constexpr U8 kReadFlip = 0xC0;     // C0h-FFh: the value XOR the input
// For the bridge's EEPROM byte, 80h-BFh set only the EEPROM's data line,
// from bit 0; C0h-FFh replace the whole byte.
constexpr std::uint16_t kEepromByte = 0x53;
constexpr std::uint32_t kEepromDataOut = 0x08;

std::string *console_for_findings = nullptr;
const bench::Bench *bench_for_findings = nullptr;
}  // namespace

void finding(const char *format, ...)
{
    std::fputs("\n*** TEST7E5C fuzz finding: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    if (bench_for_findings != nullptr)
        std::fprintf(stderr, "*** at virtual time %.3f ms\n",
                     static_cast<double>(bench_for_findings->now()) / 1e6);
    if (console_for_findings != nullptr)
        std::fprintf(stderr, "*** console so far:\n%s\n*** end of console\n", console_for_findings->c_str());
    std::abort();
}

HostileMachine::HostileMachine(bench::Bench &bench, FuzzInput &input, const RunSetup &setup,
                               std::string &console, bool verbose, Limits limits)
    : SimMachine(bench),
      bench_(bench),
      input_(input),
      console_(console),
      verbose_(verbose),
      limits_(limits),
      key_poll_(setup.key_poll < 1 ? 1 : (setup.key_poll > kMaxKeyPoll ? kMaxKeyPoll : setup.key_poll)),
      operation_limit_(limits.operations),
      time_limit_(limits.time)
{
    if (setup.key_early) key_waiting_ = true;
    // No symbolised call path for the bench's port-ownership record: with a
    // BIOS that lies, the driver touches ports the bench does not give it
    // on every run, and symbolising each would cost more than the run.
    bench_.set_call_path(nullptr);
    console_for_findings = &console_;
    bench_for_findings = &bench_;
}

// --- ownership ---------------------------------------------------------------

HostileMachine::Place HostileMachine::place_of(U16 port)
{
    if (port < bench::pc::kBoardPortsEnd) return {Block::None, 0};
    for (const PCI_Info &slot : pci_Info) {
        if (slot.initFlag != CARD_MARKER) continue;
        // Unsigned differences: a port below the base is far out of range,
        // and a block that would run past FFFFh does not wrap to port 0.
        const unsigned bridge = static_cast<unsigned>(port) - slot.lcrBase;
        if (port >= slot.lcrBase && bridge < bench::Card::kLcrPorts)
            return {Block::Bridge, static_cast<std::uint16_t>(bridge)};
        const unsigned asic = static_cast<unsigned>(port) - slot.baseAddr;
        if (port >= slot.baseAddr && asic < bench::Card::kAsicPorts)
            return {Block::Asic, static_cast<std::uint16_t>(asic)};
    }
    return {Block::None, 0};
}

bool HostileMachine::owned(U16 port)
{
    // The PC's ports the program may touch besides its cards: the two
    // 8259As, the timer's channel 2 and its control port, and port 61h.
    for (U16 p : bench::pc::kProgramPorts)
        if (port == p) return true;
    return place_of(port).block != Block::None;
}

void HostileMachine::access(bool write, unsigned width, U16 port)
{
    operation();
    // Every port the access spans, as on the bus: a word at a block's last
    // port reaches the port after it.
    bool all_owned = true;
    for (unsigned i = 0; i < width / 8; ++i) {
        const unsigned p = port + i;
        if (p >= bench::pc::kPortSpaceEnd || !owned(static_cast<U16>(p))) all_owned = false;
    }
    if (!all_owned)
        finding("port violation: %u-bit %s of port %04Xh, which belongs to no card the driver found "
                "(nor is it a card's: below 100h) nor to the interrupt controllers, timer or speaker",
                width, write ? "write" : "read", port);
    // While every BIOS answer was the bench's own, the driver's picture is
    // the bench's: each port must be one the bench's policy gives the
    // program too (a card whose bridge move would land on another device's
    // ports is not, nor is a block whose rewrite the BIOS refused).
    if (views_differ_) return;
    for (unsigned i = 0; i < width / 8; ++i) {
        const unsigned p = port + i;
        if (p > 0xFFFF || !bench_.port_owned(static_cast<U16>(p)))
            finding("port violation on the bench's policy: %u-bit %s of port %04Xh, with every PCI BIOS "
                    "answer the bench's own",
                    width, write ? "write" : "read", port);
    }
}

// --- port reads: the card's registers from the input -------------------------

std::uint32_t HostileMachine::answer_read(unsigned width, U16 port, std::uint32_t value)
{
    const Place p = place_of(port);
    if (p.block == Block::None) return value;
    const U8 mode = input_.next();
    if (mode < kReadReplace) return value;
    if (p.block == Block::Bridge && p.offset == kEepromByte && width == 8 && mode < kReadFlip)
        return (value & ~kEepromDataOut) | ((mode & 1u) ? kEepromDataOut : 0);
    const std::uint32_t x = input_.next_bytes(width / 8);
    return mode < kReadFlip ? x : value ^ x;
}

U32 HostileMachine::port_read(U16 port, unsigned width)
{
    access(false, width, port);
    const U32 mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
    return answer_read(width, port, SimMachine::port_read(port, width)) & mask;
}

void HostileMachine::port_write(U16 port, unsigned width, U32 value)
{
    access(true, width, port);
    SimMachine::port_write(port, width, value);
}

// --- the PCI BIOS --------------------------------------------------------------

// The registers a function hands back besides the status: presence EDX, AL,
// BX and CL; a search BX (bus in BH, device and function in BL); a
// configuration read ECX.  Writes and the rest return only the status.
void HostileMachine::spoil_results(U8 function, biosregs &out, bool flip)
{
    auto take = [&](auto &reg, unsigned bytes) {
        const auto x = static_cast<std::remove_reference_t<decltype(reg)>>(input_.next_bytes(bytes));
        reg = flip ? static_cast<std::remove_reference_t<decltype(reg)>>(reg ^ x) : x;
    };
    if (function == kBiosPresent) {
        take(out.edx, 4);
        take(out.al, 1);
        take(out.bx, 2);
        take(out.cl, 1);
    } else if (function == kFindDevice || function == kFindClassCode) {
        take(out.bx, 2);
    } else if (function >= kReadConfigByte && function <= kReadConfigDword) {
        take(out.ecx, 4);
    }
}

void HostileMachine::intcall(U8 int_no, const biosregs &in, biosregs &out)
{
    operation();
    if (int_no != kInterrupt || in.ah != kFunctionGroup) {
        SimMachine::intcall(int_no, in, out);
        return;
    }
    answer_bios(int_no, in, out);
    if (verbose_)
        std::fprintf(stderr,
                     "bios AL=%02X BX=%04X CX=%04X DX=%04X SI=%04X DI=%04X -> CF=%u AH=%02X AL=%02X BX=%04X "
                     "ECX=%08X EDX=%08X\n",
                     in.al, in.bx, in.cx, in.dx, in.si, in.di, (out.eflags & X86_EFLAGS_CF) ? 1u : 0u, out.ah,
                     out.al, out.bx, out.ecx, out.edx);
}

void HostileMachine::answer_bios(U8 int_no, const biosregs &in, biosregs &out)
{
    const U8 mode = input_.next();
    const unsigned kind = mode >> kBiosModeShift;
    if (kind != kBiosPass && kind != kBiosPass + 1) views_differ_ = true;
    switch (kind) {
    case kBiosCarry:
        SimMachine::intcall(int_no, in, out);
        out.eflags |= X86_EFLAGS_CF;
        return;
    case kBiosStatus:
        SimMachine::intcall(int_no, in, out);
        out.eflags &= ~X86_EFLAGS_CF;
        out.ah = input_.next();
        return;
    case kBiosReplace:
    case kBiosFlip:
        SimMachine::intcall(int_no, in, out);
        spoil_results(in.al, out, kind == kBiosFlip);
        return;
    case kBiosInvent:
        out = in;
        out.eflags = (in.eflags & ~X86_EFLAGS_CF) | ((mode & 1u) ? X86_EFLAGS_CF : 0);
        out.ah = (mode & 2u) ? input_.next() : 0;
        spoil_results(in.al, out, false);
        return;
    case kBiosNotThere:
        out = in;
        out.eflags |= X86_EFLAGS_CF;
        return;
    default:
        SimMachine::intcall(int_no, in, out);
        return;
    }
}

// --- time, keyboard, bounds ----------------------------------------------------

void HostileMachine::operation()
{
    ++operations_;
    if (operations_ <= operation_limit_ && bench_.now() <= time_limit_) return;
    if (in_grace_ || key_waiting_)
        finding("hang: the program runs on with a key waiting (%llu operations, key poll %u of %u)",
                static_cast<unsigned long long>(operations_), polls_, key_poll_);
    // The bound came before the key: press it now and give the program its
    // grace to end.
    in_grace_ = true;
    press_key();
    operation_limit_ = operations_ + limits_.grace_operations;
    time_limit_ = bench_.now() + limits_.grace_time;
}

void HostileMachine::press_key() { key_waiting_ = true; }

void HostileMachine::delay_ms(U16 milliseconds)
{
    operation();
    SimMachine::delay_ms(milliseconds);
    operation();  // the bound on virtual time is looked at after the wait too
}

bool HostileMachine::key_waiting()
{
    operation();
    ++polls_;
    if (polls_ >= key_poll_) press_key();
    if (key_waiting_) key_seen_ = true;
    return key_waiting_;
}

I16 HostileMachine::read_key()
{
    operation();
    if (!key_waiting_) finding("the program waits for a key that nobody has pressed (poll %u)", polls_);
    key_waiting_ = false;
    key_read_ = true;
    return static_cast<I16>(bench::Bench::kEnterKey);
}

void HostileMachine::console_write(std::string_view text)
{
    // Kept for the report of a finding, within a bound: a run prints some
    // 2 KB, and the buffer keeps its capacity from run to run.
    constexpr std::size_t kConsoleBound = 16 * 1024;
    if (console_.size() < kConsoleBound) console_.append(text.substr(0, kConsoleBound - console_.size()));
}

}  // namespace fuzz
