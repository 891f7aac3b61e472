#include "emu/dos_machine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>

#include "devices/pc_constants.h"
#include "platform/file_names.h"
#include "platform/host/dos_directory.h"
#include "emu/unicorn_stores.h"

namespace emu {

namespace {

using bench::Nanos;

constexpr std::uint32_t kMemorySize = 0x110000;  // 1 MB and the 64 KB above it (A20 on)

// x86 flags.
constexpr std::uint32_t kCarry = 0x0001;
constexpr std::uint32_t kZero = 0x0040;
constexpr std::uint32_t kTrap = 0x0100;
constexpr std::uint32_t kInterrupt = 0x0200;
constexpr std::uint32_t kArithmetic = 0x08D5;  // CF PF AF ZF SF OF

constexpr std::uint8_t kIntOpcode = 0xCD;
constexpr std::uint8_t kIretOpcode = 0xCF;
constexpr std::uint8_t kHltOpcode = 0xF4;

// The BIOS segment: the default handler of vector n at offset 4n is
// "int n; iret", so that a program chaining to the handler it found gets
// the service performed.  The wait loop halts with interrupts enabled until
// the harness moves it on to its exit, which clears carry and returns
// dropping the caller's flags, as a BIOS service does.
constexpr std::uint16_t kWaitLoop = 0x0400;             // sti; hlt; jmp kWaitLoop
constexpr std::uint16_t kWaitHalted = kWaitLoop + 2;    // IP after its hlt
constexpr std::uint16_t kWaitExit = 0x0410;             // clc; retf 2
constexpr std::array<std::uint8_t, 4> kWaitLoopCode = {0xFB, kHltOpcode, 0xEB, 0xFC};
constexpr std::array<std::uint8_t, 4> kWaitExitCode = {0xF8, 0xCA, 0x02, 0x00};

constexpr std::uint32_t default_vector(unsigned vector) { return std::uint32_t{kBiosSegment} << 16 | (vector * 4); }

// The program segment prefix.
constexpr std::uint16_t kPspTopOfMemory = 0x0002;   // first segment past the program's memory
constexpr std::uint16_t kTopOfMemory = 0xA000;
constexpr std::uint16_t kPspCommandTail = 0x0080;   // length, then text ending in CR
constexpr std::uint16_t kComOrigin = 0x0100;
constexpr std::uint16_t kComStack = 0xFFFE;

// The high halves the 32-bit registers start with.
constexpr std::uint32_t kStaleHigh = 0x5A5A0000;

// Services.
constexpr std::uint8_t kIntTerminate = 0x20;
constexpr std::uint8_t kIntDos = 0x21;
constexpr std::uint8_t kIntBreak = 0x23;
// The vectors DOS keeps in the PSP and puts back when a program ends:
// terminate address, break handler, critical-error handler.
constexpr std::uint8_t kPspVectors[] = {0x22, kIntBreak, 0x24};
constexpr std::size_t kIntInstructionSize = 2;
constexpr std::uint8_t kIntSystem = 0x15;
constexpr std::uint8_t kIntKeyboard = 0x16;
constexpr std::uint8_t kIntTimeOfDay = 0x1A;
constexpr std::uint8_t kPciFunctionGroup = bench::pcibios::kFunctionGroup;
constexpr std::uint8_t kWaitFunction = 0x86;

constexpr std::uint32_t kNoAddress = 0xFFFFFFFF;

// The longest path DOS takes in a file function (its 64-character path
// and a file name, roughly); a name not ended by then is refused.
constexpr std::size_t kMaxDosName = 80;

// Between checks of the limits, however busy the program.
constexpr std::uint64_t kChunkInstructions = 100000;
// Once a whole chunk ran without time moving (a program spinning on memory,
// see spun()), the chunks are this short until the program has been busy
// with the ports for a long chunk's worth of them, so that a program that
// spins between interrupts waits one short chunk for each, not a long one.
constexpr std::uint64_t kSpinChunkInstructions = 1000;

std::string far_text(std::uint32_t far)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04X:%04X", far >> 16, far & 0xFFFF);
    return text;
}

// CR LF to LF, across writes.
class LineEnds {
public:
    void write(std::string_view text, const std::function<void(std::string_view)> &sink)
    {
        std::string out;
        for (char c : text) {
            if (held_cr_ && c != '\n') out += '\r';
            held_cr_ = c == '\r';
            if (!held_cr_) out += c;
        }
        if (sink && !out.empty()) sink(out);
    }
    void finish(const std::function<void(std::string_view)> &sink)
    {
        if (held_cr_ && sink) sink("\r");
        held_cr_ = false;
    }

private:
    bool held_cr_ = false;
};

}  // namespace

struct DosMachine::Impl {
    explicit Impl(bench::Bench &b);
    ~Impl();

    // --- what stopped the processor, and what to do before it goes on ----
    // None: nobody asked, so the processor halted (hlt).
    enum class Action { None, Yield, Reflect, EnterWait, Exit, Fault, Limit, PowerCut };

    bench::Bench &bench;
    uc_engine *uc = nullptr;
    std::unique_ptr<StoreTracker> stores;  // see unicorn_stores.h
    DosMachine *owner = nullptr;

    std::unique_ptr<host::DosDirectory> files = std::make_unique<host::DosDirectory>(".");

    std::uint64_t instructions = 0;
    std::uint32_t current_pc = 0;    // linear address of the instruction running
    std::uint32_t resume_pc = kNoAddress;  // where the last hardware interrupt came in
    bench::RealTimePacer *pacer = nullptr;
    std::uint64_t run_start = 0;     // instructions at the start of this uc_emu_start
    std::uint64_t chunk_end = 0;
    bool spinning = false;           // a chunk ran without time moving, and the program has not been busy since
    std::uint64_t busy_chunks = 0;   // short chunks since then in which time moved
    Nanos event_due = 0;             // the bench's next event, absolute
    // What the processor sees of the bench between two of its accesses,
    // taken whenever the harness has brought the bench up to date (see
    // see_bench): the time left before event_due (the program's own
    // instructions take none: time moves at its accesses, waits and
    // services), and whether the controllers ask for an interrupt.
    Nanos until_event = 0;
    bool intr_asked = false;

    Action action = Action::None;
    std::uint8_t reflect_vector = 0;
    bool waiting = false;
    Nanos wait_end = 0;
    int exit_status = 0;
    std::string fault;

    std::optional<Nanos> break_at;   // a Ctrl-C, not yet seen by DOS
    std::function<bool()> break_source;  // a Ctrl-C pressed now and then (the terminal's)
    Nanos console_character = 0;     // see set_console_character_time
    bool ended_by_break = false;
    // The last port read, for the fast-forward of polling loops (see on_in).
    struct Poll {
        bool valid = false;
        std::uint32_t pc = 0;
        std::uint16_t port = 0;
        unsigned width = 0;
        std::uint32_t mask = 0, value = 0;
    };
    Poll poll;
    std::uint64_t fast_forwards = 0;

    Nanos time_limit = 0;
    std::uint64_t instruction_limit = 0;
    double processor_time_limit = 0;  // seconds of std::clock()
    std::uint64_t taken = 0;

    // Regions being counted (see DosMachine::handler_count).
    struct Region {
        DosMachine::RegionCount count;
        std::uint32_t return_pc = kNoAddress;  // while inside: where it ends
        std::uint64_t started = 0;             // instructions at its entry
    };
    Region handler_region;
    std::map<std::uint32_t, Region> function_regions;  // by linear entry address

    void region_enter(Region &r, std::uint32_t return_pc)
    {
        if (r.return_pc != kNoAddress) return;  // already inside: a recursive call counts once
        r.return_pc = return_pc;
        r.started = instructions;
        ++r.count.entries;
    }
    void region_check(Region &r)
    {
        if (r.return_pc != current_pc) return;
        r.count.instructions += instructions - r.started;
        r.return_pc = kNoAddress;
    }
    void count_regions()
    {
        region_check(handler_region);
        if (function_regions.empty()) return;
        for (auto &[entry, r] : function_regions) region_check(r);
        auto f = function_regions.find(current_pc);
        if (f != function_regions.end()) {
            std::uint32_t ret = 0;
            uc_mem_read(uc, linear(reg16(UC_X86_REG_SS), reg16(UC_X86_REG_SP)), &ret, sizeof ret);
            region_enter(f->second, linear(reg16(UC_X86_REG_CS), static_cast<std::uint16_t>(ret)));
        }
    }
    std::array<std::uint32_t, 256> initial_vectors{};
    std::vector<bench::UnexpectedInterrupt> unexpected;
    LineEnds out_ends, err_ends;

    // --- registers and memory ---------------------------------------------
    std::uint32_t reg(int id) const
    {
        std::uint32_t v = 0;
        uc_reg_read(uc, id, &v);
        return v;
    }
    void set_reg(int id, std::uint32_t v) { uc_reg_write(uc, id, &v); }
    std::uint16_t reg16(int id) const { return static_cast<std::uint16_t>(reg(id)); }
    // The 16-bit part of a 32-bit register, the high half kept.
    void set_low16(int id32, std::uint16_t v) { set_reg(id32, (reg(id32) & 0xFFFF0000u) | v); }
    void set_low8(int id32, std::uint8_t v) { set_reg(id32, (reg(id32) & 0xFFFFFF00u) | v); }
    std::uint8_t ah() const { return static_cast<std::uint8_t>(reg(UC_X86_REG_EAX) >> 8); }
    std::uint8_t al() const { return static_cast<std::uint8_t>(reg(UC_X86_REG_EAX)); }
    void set_flag(std::uint32_t flag, bool on)
    {
        std::uint32_t f = reg(UC_X86_REG_EFLAGS);
        set_reg(UC_X86_REG_EFLAGS, on ? f | flag : f & ~flag);
    }

    static std::uint32_t linear(std::uint16_t segment, std::uint16_t offset) { return std::uint32_t{segment} * 16 + offset; }
    std::uint8_t read8(std::uint32_t address) const
    {
        std::uint8_t v = 0;
        uc_mem_read(uc, address, &v, 1);
        return v;
    }
    std::uint16_t read16(std::uint32_t address) const { return static_cast<std::uint16_t>(read8(address) | read8(address + 1) << 8); }
    void write8(std::uint32_t address, std::uint8_t v) { uc_mem_write(uc, address, &v, 1); }
    void write16(std::uint32_t address, std::uint16_t v)
    {
        write8(address, static_cast<std::uint8_t>(v));
        write8(address + 1, static_cast<std::uint8_t>(v >> 8));
    }
    std::uint32_t vector(unsigned n) const { return std::uint32_t{read16(n * 4 + 2)} << 16 | read16(n * 4); }
    void set_vector(unsigned n, std::uint16_t segment, std::uint16_t offset)
    {
        write16(n * 4, offset);
        write16(n * 4 + 2, segment);
    }
    std::string where() const
    {
        char text[48];
        std::snprintf(text, sizeof text, " at %04X:%04X", reg16(UC_X86_REG_CS), reg16(UC_X86_REG_IP));
        return text;
    }

    // --- time ------------------------------------------------------------
    void refresh_event_due()
    {
        auto e = bench.next_event();
        event_due = e ? *e : std::numeric_limits<Nanos>::max();
        see_bench();
    }
    // While instructions run, only the harness's hooks change the bench
    // (its time, its devices, the controllers' request), and each ends in
    // refresh_event_due: so the instruction hook reads these
    // two instead of asking the bench at every instruction.
    void see_bench()
    {
        const Nanos now = bench.now();
        until_event = event_due > now ? event_due - now : 0;
        intr_asked = bench.intr();
    }

    // --- control flow, between runs of the processor ----------------------
    // What an INT or a hardware interrupt does: FLAGS, CS and IP pushed on
    // SS:SP (16-bit stack: the high half of ESP stays), IF and TF cleared,
    // CS:IP from the vector.
    void enter_interrupt(std::uint32_t target)
    {
        const std::uint16_t ss = reg16(UC_X86_REG_SS);
        std::uint16_t sp = reg16(UC_X86_REG_SP);
        const std::uint32_t flags = reg(UC_X86_REG_EFLAGS);
        for (std::uint16_t v : {static_cast<std::uint16_t>(flags), reg16(UC_X86_REG_CS), reg16(UC_X86_REG_IP)}) {
            sp = static_cast<std::uint16_t>(sp - 2);
            write16(linear(ss, sp), v);
        }
        set_low16(UC_X86_REG_ESP, sp);
        set_reg(UC_X86_REG_EFLAGS, flags & ~(kInterrupt | kTrap));
        set_reg(UC_X86_REG_CS, target >> 16);
        set_reg(UC_X86_REG_IP, target & 0xFFFF);
    }

    void default_hardware_handler(std::uint8_t v)
    {
        bench.default_interrupt(v, unexpected);
    }

    bool interrupts_enabled() const { return (reg(UC_X86_REG_EFLAGS) & kInterrupt) != 0; }

    // The wait loop looks at its end between interrupts, however many come:
    // once its time is up the wait ends, interrupt pending or not, so that a
    // storm on the card's line cannot hold it.
    void check_wait_end()
    {
        if (!waiting || reg16(UC_X86_REG_CS) != kBiosSegment) return;
        const std::uint16_t ip = reg16(UC_X86_REG_IP);
        if (ip < kWaitLoop || ip >= kWaitLoop + kWaitLoopCode.size() || bench.now() < wait_end) return;
        waiting = false;
        set_reg(UC_X86_REG_IP, kWaitExit);
    }

    // One interrupt, as the processor takes one between two instructions;
    // the next one waits until at least one instruction has run.
    void take_interrupt()
    {
        if (!interrupts_enabled() || !bench.intr()) return;
        poll.valid = false;  // the handler may change what the interrupted loop looks at
        const std::uint8_t v = bench.inta();
        ++taken;
        // However fast the interrupts come, the interrupted code gets on by
        // one instruction after each one.
        resume_pc = linear(reg16(UC_X86_REG_CS), reg16(UC_X86_REG_IP));
        if (vector(v) == default_vector(v)) {
            default_hardware_handler(v);
        } else {
            enter_interrupt(vector(v));
            region_enter(handler_region, resume_pc);
        }
    }

    // The processor stopped on a hlt: time moves on to the next interrupt, or
    // in the wait loop to the end of the wait.
    void halted()
    {
        const bool in_wait = waiting && reg16(UC_X86_REG_CS) == kBiosSegment && reg16(UC_X86_REG_IP) == kWaitHalted;
        if (!interrupts_enabled()) {
            fail("halted with interrupts disabled");
            return;
        }
        if (in_wait) {
            wait_until_interrupt(wait_end);
            check_wait_end();
            return;
        }
        while (!bench.intr() && !past_time_limit()) {
            auto e = bench.next_event();
            if (!e) {
                fail("halted with nothing left to wake the processor");
                return;
            }
            bench.advance_to(std::max(*e, bench.now() + 1));
            if (pacer) pacer->pace(bench.now());
        }
    }

    // A whole chunk of instructions ran and time stood still: no port
    // access, no service, no interrupt.  The program is spinning on memory,
    // which only an interrupt's handler can change: time moves on, event by
    // event, to the next interrupt, as for a processor halted.  (Its
    // instructions take no time, as on the host runner, where a program's
    // code between two port accesses takes none either.)
    void spun()
    {
        if (!interrupts_enabled()) return;  // nothing can end it: the instruction limit will
        while (!bench.intr() && !past_time_limit()) {
            const auto e = bench.next_event();
            if (!e) return;
            bench.advance_to(std::max(*e, bench.now() + 1));
            if (pacer) pacer->pace(bench.now());
        }
    }

    bool past_time_limit() const { return time_limit != 0 && bench.now() > time_limit; }

    void fail(const std::string &what)
    {
        if (action == Action::Fault) return;
        action = Action::Fault;
        fault = what + where();
    }

    void stop(Action a)
    {
        action = a;
        uc_emu_stop(uc);
    }

    // --- the fast-forward of polling loops ------------------------------------
    std::uint32_t visible_bits(unsigned width) const;
    void poll_read(unsigned width, std::uint16_t port, std::uint32_t value, Nanos sampled);

    // --- services -----------------------------------------------------------
    void serve(std::uint8_t n);
    void dos();
    void dos_result(std::uint16_t code, std::uint16_t value);
    bool break_taken();
    void keyboard();
    void system();
    bool wait_until_interrupt(Nanos end);
    void console_time(std::size_t characters);
    void pci_bios();
    void write_text(std::uint16_t handle, std::string_view text);

    // --- hooks -----------------------------------------------------------------
    static void on_code(uc_engine *, std::uint64_t, std::uint32_t, void *user);
    static void on_interrupt(uc_engine *, std::uint32_t intno, void *user);
    static std::uint32_t on_in(uc_engine *, std::uint32_t port, int size, void *user);
    static void on_out(uc_engine *, std::uint32_t port, int size, std::uint32_t value, void *user);

    RunResult run();
};

DosMachine::Impl::Impl(bench::Bench &b) : bench(b)
{
    if (uc_open(UC_ARCH_X86, UC_MODE_16, &uc) != UC_ERR_OK) throw std::runtime_error("dosrun: cannot open the x86 emulator");
    uc_mem_map(uc, 0, kMemorySize, UC_PROT_ALL);  // one block at 0, as the store tracker needs
    stores = std::make_unique<StoreTracker>(uc, kMemorySize);

    for (unsigned n = 0; n < 256; ++n) {
        const std::uint32_t stub = linear(kBiosSegment, static_cast<std::uint16_t>(n * 4));
        const std::uint8_t code[3] = {kIntOpcode, static_cast<std::uint8_t>(n), kIretOpcode};
        uc_mem_write(uc, stub, code, sizeof code);
        set_vector(n, kBiosSegment, static_cast<std::uint16_t>(n * 4));
        initial_vectors[n] = default_vector(n);
    }
    uc_mem_write(uc, linear(kBiosSegment, kWaitLoop), kWaitLoopCode.data(), kWaitLoopCode.size());
    uc_mem_write(uc, linear(kBiosSegment, kWaitExit), kWaitExitCode.data(), kWaitExitCode.size());

    // A port violation names the instruction that made the access.
    bench.set_call_path([this] {
        const std::uint16_t cs = reg16(UC_X86_REG_CS);
        char text[16];
        std::snprintf(text, sizeof text, "%04X:%04X", cs, static_cast<unsigned>((current_pc - linear(cs, 0)) & 0xFFFF));
        return std::string(text);
    });

    uc_hook h;
    uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void *>(&on_code), this, 1, 0);
    uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void *>(&on_interrupt), this, 1, 0);
    uc_hook_add(uc, &h, UC_HOOK_INSN, reinterpret_cast<void *>(&on_in), this, 1, 0, UC_X86_INS_IN);
    uc_hook_add(uc, &h, UC_HOOK_INSN, reinterpret_cast<void *>(&on_out), this, 1, 0, UC_X86_INS_OUT);
}

DosMachine::Impl::~Impl()
{
    bench.set_call_path(nullptr);
    if (uc) uc_close(uc);
}

// Before each instruction.  When a device event is due, the bench is
// brought up to date right here; the processor stops only to take an
// interrupt (the controllers ask and IF is set) or at the end of a chunk.
// Stopping here stops before the instruction runs, so it is not counted
// then; it runs, and is counted, on the way on.  The first instruction of a
// run always runs, and so does the first one back in the code a hardware
// interrupt came into, so that the processor always makes progress, even
// under an interrupt storm.
void DosMachine::Impl::on_code(uc_engine *, std::uint64_t address, std::uint32_t, void *user)
{
    auto &m = *static_cast<Impl *>(user);
    m.current_pc = static_cast<std::uint32_t>(address);
    if (m.until_event == 0) m.refresh_event_due();
    m.count_regions();
    const bool resuming = m.current_pc == m.resume_pc;
    if (resuming) m.resume_pc = kNoAddress;
    if (m.instructions > m.run_start &&
        (m.instructions >= m.chunk_end || (!resuming && m.intr_asked && m.interrupts_enabled()))) {
        m.stop(Action::Yield);
        return;
    }
    ++m.instructions;
}

std::uint32_t DosMachine::Impl::on_in(uc_engine *, std::uint32_t port, int size, void *user)
{
    auto &m = *static_cast<Impl *>(user);
    const unsigned width = static_cast<unsigned>(size) * 8;
    const Nanos sampled = m.bench.now();  // the access takes its value, then its bus cycle
    const std::uint32_t v = m.bench.io_read(width, static_cast<std::uint16_t>(port));
    m.poll_read(width, static_cast<std::uint16_t>(port), v, sampled);
    m.refresh_event_due();
    return v;
}

// The bits of an IN's value that the program can see: all of them, unless
// the IN is "in al" followed at once by "and al, imm8" (24h ib), which
// leaves only the immediate's bits in AL and sets the flags from them alone.
std::uint32_t DosMachine::Impl::visible_bits(unsigned width) const
{
    const std::uint32_t all = bench::width_mask(width);
    if (width != 8) return all;
    std::uint32_t next = current_pc;
    switch (read8(current_pc)) {
    case 0xE4: next += 2; break;  // in al, imm8
    case 0xEC: next += 1; break;  // in al, dx
    default: return all;          // prefixed: leave it alone
    }
    constexpr std::uint8_t kAndAlImm8 = 0x24;
    return read8(next) == kAndAlImm8 ? read8(next + 1) : all;
}

// A guest loop that polls a port costs one emulated read per poll.  When
// the same instruction reads the same port and gets the same visible bits
// as at its last read, with no port written, no interrupt taken and no
// software interrupt in between, the program is polling; time moves on
// right here to the first moment those bits can change on their own or a
// device event comes (an interrupt, or a change of the port the device
// cannot foresee).  To the program that is a processor stalled between two
// reads: it reads the same bits until then, and the first read after the
// stall sees what a read at that moment sees.  Nothing it could see is
// skipped: no change of the port's bits (counted from the moment the read
// took its value, so a change during its own bus cycle is seen by the next
// read), no interrupt.  A device that cannot
// tell its next change is never skipped over (Bench::next_read_change).
void DosMachine::Impl::poll_read(unsigned width, std::uint16_t port, std::uint32_t value, Nanos sampled)
{
    const std::uint32_t mask = visible_bits(width);
    const bool again = poll.valid && poll.pc == current_pc && poll.port == port && poll.width == width &&
                       poll.mask == mask && poll.value == (value & mask);
    poll = Poll{true, current_pc, port, width, mask, value & mask};
    if (!again) return;
    // A device event during this read's own bus cycle may have raised an
    // interrupt just now: the processor takes it before the next
    // instruction, so time must not move on past it (the next event the
    // bench reports is then the one after).
    if (interrupts_enabled() && bench.intr()) return;
    auto change = bench.next_read_change(width, port, mask, sampled);
    if (!change || *change <= bench.now()) return;
    // The loop's reads, one a bus cycle apart from this one's sample: the
    // first that sees the change, or comes after the event, samples at the
    // first of those moments at or after it, as on the host runner.
    const Nanos cycles = (*change - sampled + bench::kIoCycle - 1) / bench::kIoCycle;
    Nanos to = sampled + cycles * bench::kIoCycle;
    if (time_limit != 0 && to > time_limit + 1) to = time_limit + 1;
    if (to <= bench.now()) return;
    bench.advance_to(to);
    ++fast_forwards;
    if (pacer) pacer->pace(bench.now());
}

void DosMachine::Impl::on_out(uc_engine *, std::uint32_t port, int size, std::uint32_t value, void *user)
{
    auto &m = *static_cast<Impl *>(user);
    m.poll.valid = false;
    m.bench.io_write(static_cast<unsigned>(size) * 8, static_cast<std::uint16_t>(port), value);
    m.refresh_event_due();
    // The power went with this write: not one more instruction.
    if (m.bench.power_cut()) m.stop(Action::PowerCut);
}

// A software interrupt (IP already past the INT instruction), or a
// processor exception (IP at the faulting instruction).
void DosMachine::Impl::on_interrupt(uc_engine *, std::uint32_t intno, void *user)
{
    auto &m = *static_cast<Impl *>(user);
    const std::uint16_t cs = m.reg16(UC_X86_REG_CS);
    const std::uint16_t ip = m.reg16(UC_X86_REG_IP);
    const bool is_int = ip >= 2 && m.read8(linear(cs, static_cast<std::uint16_t>(ip - 2))) == kIntOpcode &&
                        m.read8(linear(cs, static_cast<std::uint16_t>(ip - 1))) == intno;
    if (!is_int) {
        char text[48];
        std::snprintf(text, sizeof text, "processor exception %u", intno);
        m.fail(text);
        uc_emu_stop(m.uc);
        return;
    }
    const auto n = static_cast<std::uint8_t>(intno);
    m.poll.valid = false;
    // The program's own handler runs for its own INT; the BIOS stubs' INT is
    // the service itself.
    if (cs != kBiosSegment && m.vector(n) != default_vector(n)) {
        m.reflect_vector = n;
        m.stop(Action::Reflect);
        return;
    }
    m.serve(n);
    m.refresh_event_due();  // a service may have moved time on
    if (m.action != Action::None) uc_emu_stop(m.uc);
}

void DosMachine::Impl::serve(std::uint8_t n)
{
    switch (n) {
    case kIntTerminate:
        exit_status = 0;
        action = Action::Exit;
        return;
    case kIntDos:
        dos();
        return;
    case kIntSystem:
        system();
        return;
    case kIntKeyboard:
        keyboard();
        return;
    case kIntTimeOfDay:
        pci_bios();
        return;
    default:
        if (bench.vector_line(n) >= 0) {
            default_hardware_handler(n);  // reached by a program's handler chaining on
            return;
        }
        char text[48];
        std::snprintf(text, sizeof text, "unsupported interrupt %02Xh", n);
        fail(text);
    }
}

void DosMachine::Impl::write_text(std::uint16_t handle, std::string_view text)
{
    if (handle == 1)
        out_ends.write(text, owner->console_sink);
    else
        err_ends.write(text, owner->error_sink);
}

// A DOS function's end: carry clear and AX = value, or carry set and AX =
// the error code.
void DosMachine::Impl::dos_result(std::uint16_t code, std::uint16_t value)
{
    set_flag(kCarry, code != 0);
    set_low16(UC_X86_REG_EAX, code != 0 ? code : value);
}

// DOS looks for a break at the start of its console output calls and of its
// check of input status (AH=0Bh).  The
// program's handler is entered as if the INT had not run yet, so that its
// iret brings the program back to the INT, and DOS makes the call again.
bool DosMachine::Impl::break_taken()
{
    const bool scheduled = break_at && bench.now() >= *break_at;
    if (!scheduled && !(break_source && break_source())) return false;
    if (scheduled) break_at.reset();
    if (vector(kIntBreak) == default_vector(kIntBreak)) {
        exit_status = 0;  // DOS's own handler: the program ends here
        ended_by_break = true;
        action = Action::Exit;
        return true;
    }
    set_low16(UC_X86_REG_EIP, static_cast<std::uint16_t>(reg16(UC_X86_REG_IP) - kIntInstructionSize));
    reflect_vector = kIntBreak;
    action = Action::Reflect;
    return true;
}

void DosMachine::Impl::dos()
{
    const std::uint16_t ds = reg16(UC_X86_REG_DS);
    const std::uint16_t dx = reg16(UC_X86_REG_DX);
    const std::uint8_t function = ah();
    if ((function == 0x02 || function == 0x09 || function == 0x0B || function == 0x40) && break_taken()) return;
    // The ASCIIZ name at DS:DX; one that does not end within DOS's limit is
    // odd, and comes back longer than the limit.
    auto asciiz_name = [&] {
        std::string name;
        for (std::uint16_t off = dx; name.size() <= kMaxDosName; ++off) {
            const char c = static_cast<char>(read8(linear(ds, off)));
            if (c == '\0') break;
            name += c;
        }
        return name;
    };
    switch (ah()) {
    case 0x0B:  // check input status: AL = 00h, no character (see the header)
        set_low8(UC_X86_REG_EAX, 0x00);
        return;
    case 0x02: {
        const char c = static_cast<char>(reg(UC_X86_REG_EDX));
        write_text(1, std::string_view(&c, 1));
        console_time(1);
        return;
    }
    case 0x09: {
        std::string text;
        for (std::uint16_t off = dx; text.size() < 0x10000; ++off) {
            const char c = static_cast<char>(read8(linear(ds, off)));
            if (c == '$') break;
            text += c;
        }
        write_text(1, text);
        console_time(text.size());
        return;
    }
    case 0x25:
        set_vector(al(), ds, dx);
        return;
    case 0x35: {
        const std::uint32_t v = vector(al());
        set_reg(UC_X86_REG_ES, v >> 16);
        set_low16(UC_X86_REG_EBX, static_cast<std::uint16_t>(v));
        return;
    }
    case 0x3C:
    case 0x3D: {
        const std::string name = asciiz_name();
        std::uint16_t handle = 0;
        std::uint16_t code = FILE_ACCESS_DENIED;
        if (name.size() <= kMaxDosName)
            code = ah() == 0x3C ? files->create(name, handle) : files->open(name, al(), handle);
        dos_result(code, handle);
        return;
    }
    case 0x3E:
        dos_result(files->close(reg16(UC_X86_REG_BX)), 0);
        return;
    case 0x41: {
        const std::string name = asciiz_name();
        dos_result(name.size() <= kMaxDosName ? files->remove(name) : FILE_ACCESS_DENIED, 0);
        return;
    }
    case 0x3F: {
        const std::uint16_t handle = reg16(UC_X86_REG_BX);
        std::string data;
        const std::uint16_t code = files->read(handle, reg16(UC_X86_REG_CX), data);
        for (std::size_t i = 0; i < data.size(); ++i)
            write8(linear(ds, static_cast<std::uint16_t>(dx + i)), static_cast<std::uint8_t>(data[i]));
        dos_result(code, static_cast<std::uint16_t>(data.size()));
        return;
    }
    case 0x40: {
        const std::uint16_t handle = reg16(UC_X86_REG_BX);
        const std::uint16_t count = reg16(UC_X86_REG_CX);
        std::string text(count, '\0');
        for (std::uint16_t i = 0; i < count; ++i) text[i] = static_cast<char>(read8(linear(ds, static_cast<std::uint16_t>(dx + i))));
        if (handle != 1 && handle != 2) {
            std::size_t written = 0;
            const std::uint16_t code = files->write(handle, text, written);
            dos_result(code, static_cast<std::uint16_t>(written));
            return;
        }
        write_text(handle, text);
        const bool lost = handle == 1 && owner->console_sink_lost && owner->console_sink_lost();
        set_low16(UC_X86_REG_EAX, lost ? 0 : count);
        set_flag(kCarry, false);
        console_time(count);
        return;
    }
    case 0x44:
        // IOCTL: AL=00h, the device information of handle BX in DX (and AX).
        if (al() == 0x00) {
            std::uint16_t info = 0;
            const std::uint16_t code = files->device_info(reg16(UC_X86_REG_BX), info);
            if (code == 0) set_low16(UC_X86_REG_EDX, info);
            dos_result(code, info);
            return;
        }
        fail("unsupported DOS function 44h (IOCTL) other than AL=00h");
        return;
    case 0x4C:
        exit_status = al();
        action = Action::Exit;
        return;
    default: {
        char text[48];
        std::snprintf(text, sizeof text, "unsupported DOS function %02Xh", ah());
        fail(text);
    }
    }
}

void DosMachine::Impl::keyboard()
{
    switch (ah()) {
    case 0x00:
    case 0x10:
        set_low16(UC_X86_REG_EAX, bench.read_key());
        return;
    case 0x01:
    case 0x11: {
        const bool waiting_key = bench.key_waiting();
        set_flag(kZero, !waiting_key);
        if (waiting_key) set_low16(UC_X86_REG_EAX, bench.peek_key());
        if (past_time_limit()) action = Action::Limit;  // a poll loop that never ends
        return;
    }
    case 0x02:
        set_low8(UC_X86_REG_EAX, 0);
        return;
    default: {
        char text[48];
        std::snprintf(text, sizeof text, "unsupported keyboard function %02Xh", ah());
        fail(text);
    }
    }
}

// Time moves on to the end of the wait right here, unless an interrupt comes
// first: then the rest of the wait runs in guest code (the BIOS wait loop,
// entered as the service itself), so that the program's handler runs in it.
void DosMachine::Impl::system()
{
    if (ah() != kWaitFunction) {
        // Not supported here, as a BIOS says it: carry set, AH = 86h.
        set_flag(kCarry, true);
        set_reg(UC_X86_REG_EAX, (reg(UC_X86_REG_EAX) & 0xFFFF00FFu) | 0x8600u);
        return;
    }
    if (waiting) {
        fail("wait service called during a wait");
        return;
    }
    const std::uint32_t microseconds = std::uint32_t{reg16(UC_X86_REG_CX)} << 16 | reg16(UC_X86_REG_DX);
    wait_end = bench.now() + Nanos{microseconds} * bench::kMicrosecond;
    if (wait_until_interrupt(wait_end)) {
        waiting = true;
        action = Action::EnterWait;
        return;
    }
    if (past_time_limit()) {
        action = Action::Limit;
        return;
    }
    set_flag(kCarry, false);
}

// Console text takes its time on the screen, set_console_character_time a
// character, as on the host runner.  With the caller's interrupts enabled, an interrupt
// that comes meanwhile is served as in the wait service: the rest of the
// time passes in the BIOS wait loop (whose exit keeps AX and clears carry,
// as the output calls leave them), so that the program's handler runs.
// With them disabled, or inside a wait already, time just moves on.
void DosMachine::Impl::console_time(std::size_t characters)
{
    if (console_character == 0) return;
    const Nanos end = bench.now() + Nanos{characters} * console_character;
    if (interrupts_enabled() && !waiting) {
        if (wait_until_interrupt(end)) {
            wait_end = end;
            waiting = true;
            action = Action::EnterWait;
        }
        return;
    }
    bench.advance_to(end);
    if (pacer) pacer->pace(bench.now());
}

// Moves time on to `end`, device event by device event; stops early, and
// says so, when the controllers ask for an interrupt.
bool DosMachine::Impl::wait_until_interrupt(Nanos end)
{
    while (!bench.intr()) {
        if (bench.now() >= end || past_time_limit()) return false;
        Nanos t = end;
        if (auto e = bench.next_event(); e && *e < t) t = std::max(*e, bench.now() + 1);
        bench.advance_to(t);
        if (pacer) pacer->pace(bench.now());
    }
    return true;
}

void DosMachine::Impl::pci_bios()
{
    biosregs in{};
    in.eax = reg(UC_X86_REG_EAX);
    in.ebx = reg(UC_X86_REG_EBX);
    in.ecx = reg(UC_X86_REG_ECX);
    in.edx = reg(UC_X86_REG_EDX);
    in.esi = reg(UC_X86_REG_ESI);
    in.edi = reg(UC_X86_REG_EDI);
    in.ebp = reg(UC_X86_REG_EBP);
    in._esp = reg(UC_X86_REG_ESP);
    in.ds = reg16(UC_X86_REG_DS);
    in.es = reg16(UC_X86_REG_ES);
    in.fs = reg16(UC_X86_REG_FS);
    in.gs = reg16(UC_X86_REG_GS);
    in.eflags = reg(UC_X86_REG_EFLAGS);
    biosregs out = in;
    if (in.ah != kPciFunctionGroup || !bench.pci_bios_call(out)) {
        // No such service on this PC: the registers as they came, carry set.
        out = in;
        out.eflags |= kCarry;
    }
    set_reg(UC_X86_REG_EAX, out.eax);
    set_reg(UC_X86_REG_EBX, out.ebx);
    set_reg(UC_X86_REG_ECX, out.ecx);
    set_reg(UC_X86_REG_EDX, out.edx);
    set_reg(UC_X86_REG_ESI, out.esi);
    set_reg(UC_X86_REG_EDI, out.edi);
    set_reg(UC_X86_REG_EBP, out.ebp);
    set_reg(UC_X86_REG_EFLAGS, (in.eflags & ~kArithmetic) | (out.eflags & kArithmetic));
}

RunResult DosMachine::Impl::run()
{
    auto finish = [&](RunResult r) {
        out_ends.finish(owner->console_sink);
        err_ends.finish(owner->error_sink);
        return r;
    };
    for (;;) {
        if (past_time_limit()) return finish({RunResult::End::TimeLimit, 0, "virtual time limit reached" + where()});
        if (instruction_limit != 0 && instructions >= instruction_limit)
            return finish({RunResult::End::TimeLimit, 0, "instruction limit reached" + where()});
        if (processor_time_limit != 0 &&
            static_cast<double>(std::clock()) >= processor_time_limit * static_cast<double>(CLOCKS_PER_SEC))
            return finish({RunResult::End::TimeLimit, 0, "processor time limit reached" + where()});

        action = Action::None;
        run_start = instructions;
        chunk_end = instructions + (spinning ? kSpinChunkInstructions : kChunkInstructions);
        refresh_event_due();
        const Nanos chunk_time = bench.now();
        uc_err err;
        {
            const StoreTracker::Running tracked(*stores);
            err = uc_emu_start(uc, reg16(UC_X86_REG_IP), std::numeric_limits<std::uint64_t>::max(), 0, 0);
        }
        if (err != UC_ERR_OK) fail(std::string("emulation stopped: ") + uc_strerror(err));

        switch (action) {
        case Action::Exit: {
            for (std::uint8_t v : kPspVectors)
                if (vector(v) != initial_vectors[v]) set_vector(v, initial_vectors[v] >> 16, initial_vectors[v] & 0xFFFF);
            RunResult r{RunResult::End::Exited, exit_status, ""};
            r.ended_by_break = ended_by_break;
            return finish(r);
        }
        case Action::Fault:
            return finish({RunResult::End::Fault, 0, fault});
        case Action::PowerCut:
            return finish({RunResult::End::PowerCut, 0, ""});
        case Action::Limit:
            break;
        case Action::Yield:
            // A chunk cut short (an interrupt to take) says nothing of it.
            if (instructions >= chunk_end) {
                if (bench.now() == chunk_time) {
                    spinning = true;
                    busy_chunks = 0;
                    spun();
                } else if (spinning && ++busy_chunks == kChunkInstructions / kSpinChunkInstructions) {
                    spinning = false;  // busy with the ports again for a long chunk's worth
                }
            }
            break;
        case Action::Reflect:
            enter_interrupt(vector(reflect_vector));
            break;
        case Action::EnterWait:
            enter_interrupt(std::uint32_t{kBiosSegment} << 16 | kWaitLoop);
            break;
        case Action::None:
            halted();
            if (action == Action::Fault) return finish({RunResult::End::Fault, 0, fault});
            break;
        }
        check_wait_end();
        take_interrupt();
    }
}

// ---------------------------------------------------------------------------

DosMachine::DosMachine(bench::Bench &bench) : impl_(std::make_unique<Impl>(bench)) { impl_->owner = this; }

DosMachine::~DosMachine() = default;

void DosMachine::load_com(const std::vector<std::uint8_t> &image, std::string_view command_tail)
{
    if (image.size() > kMaxComSize) throw std::invalid_argument("the program is too large for a .COM");
    if (command_tail.size() > kMaxCommandTail) throw std::invalid_argument("the command line is too long for DOS");
    Impl &m = *impl_;
    const std::uint32_t psp = Impl::linear(kPspSegment, 0);
    const std::uint8_t int20[2] = {kIntOpcode, kIntTerminate};
    uc_mem_write(m.uc, psp, int20, sizeof int20);
    m.write16(psp + kPspTopOfMemory, kTopOfMemory);
    m.write8(psp + kPspCommandTail, static_cast<std::uint8_t>(command_tail.size()));
    for (std::size_t i = 0; i < command_tail.size(); ++i)
        m.write8(psp + kPspCommandTail + 1 + static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(command_tail[i]));
    m.write8(psp + kPspCommandTail + 1 + static_cast<std::uint32_t>(command_tail.size()), '\r');
    if (!image.empty()) uc_mem_write(m.uc, psp + kComOrigin, image.data(), image.size());
    m.write16(Impl::linear(kPspSegment, kComStack), 0);

    for (int r : {UC_X86_REG_CS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS}) m.set_reg(r, kPspSegment);
    for (int r : {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI, UC_X86_REG_EDI,
                  UC_X86_REG_EBP})
        m.set_reg(r, kStaleHigh);
    m.set_reg(UC_X86_REG_ESP, kStaleHigh | kComStack);
    m.set_reg(UC_X86_REG_IP, kComOrigin);
    m.set_reg(UC_X86_REG_EFLAGS, 0x0002 | kInterrupt);
}

RunResult DosMachine::run() { return impl_->run(); }

void DosMachine::set_time_limit(bench::Nanos limit) { impl_->time_limit = limit; }
void DosMachine::set_break_at(bench::Nanos at) { impl_->break_at = at; }
void DosMachine::set_break_source(std::function<bool()> source) { impl_->break_source = std::move(source); }
void DosMachine::set_console_character_time(bench::Nanos t) { impl_->console_character = t; }
void DosMachine::set_instruction_limit(std::uint64_t limit) { impl_->instruction_limit = limit; }

void DosMachine::set_processor_time_limit(double seconds) { impl_->processor_time_limit = seconds; }
void DosMachine::set_dos_directory(const std::filesystem::path &dir, std::optional<std::size_t> disk_free,
                                   const std::vector<std::string> &devices)
{
    impl_->files = std::make_unique<host::DosDirectory>(dir);
    impl_->files->set_disk_free(disk_free);
    impl_->files->set_devices(devices);
}
void DosMachine::set_pacer(bench::RealTimePacer *pacer) { impl_->pacer = pacer; }

bench::CpuReport DosMachine::report() const
{
    bench::CpuReport r;
    for (unsigned n = 0; n < 256; ++n) {
        const std::uint32_t now = impl_->vector(n);
        if (now != impl_->initial_vectors[n])
            r.vectors_not_restored.push_back({static_cast<std::uint8_t>(n), far_text(impl_->initial_vectors[n]), far_text(now)});
    }
    r.unexpected = impl_->unexpected;
    return r;
}

std::uint64_t DosMachine::instructions() const { return impl_->instructions; }
std::uint64_t DosMachine::interrupts_taken() const { return impl_->taken; }

DosMachine::RegionCount DosMachine::handler_count() const { return impl_->handler_region.count; }

void DosMachine::count_function(std::uint16_t entry)
{
    impl_->function_regions[Impl::linear(kPspSegment, entry)];
}

DosMachine::RegionCount DosMachine::function_count(std::uint16_t entry) const
{
    auto f = impl_->function_regions.find(Impl::linear(kPspSegment, entry));
    return f == impl_->function_regions.end() ? RegionCount{} : f->second.count;
}

}  // namespace emu

// libunicorn keeps a small bitmap for each guest page whose translated code
// the guest writes to (the real-mode interrupt stubs keep their saved stack
// in the code segment) and does not free it when the engine is closed.  The
// leak is the library's, not the harness's: LeakSanitizer is told so in
// every program that runs the processor.
extern "C" const char *__lsan_default_suppressions();
extern "C" const char *__lsan_default_suppressions() { return "leak:tb_invalidate_phys_page_fast\n"; }
// And not to list the suppression it used at every exit: the known leak is
// no news to the person reading the run's stderr.
extern "C" const char *__lsan_default_options();
extern "C" const char *__lsan_default_options() { return "print_suppressions=0"; }
