#include "runners/sim_machine.h"

#include <algorithm>
#include <cstdio>

#include "runners/call_path.h"
#include "devices/pc_constants.h"

namespace bench {

namespace {
std::string describe(interrupt_handler h)
{
    if (h == nullptr) return "bios";
    char text[32];
    std::snprintf(text, sizeof text, "handler@%p", reinterpret_cast<void *>(h));
    return text;
}
}  // namespace

SimMachine::SimMachine(Bench &bench) : bench_(bench)
{
    initial_ = vectors_;
    host::use_machine(this);
    bench_.set_call_path(host_call_path);
}

SimMachine::~SimMachine()
{
    bench_.set_call_path(nullptr);
    if (host::current_machine() == this) host::use_machine(nullptr);
}

U32 SimMachine::port_read(U16 port, unsigned width)
{
    const U32 v = bench_.io_read(width, port);
    take_interrupt();
    return v;
}

void SimMachine::port_write(U16 port, unsigned width, U32 value)
{
    bench_.io_write(width, port, value);
    check_power();
    take_interrupt();
}

void SimMachine::intcall(U8 int_no, const biosregs &in, biosregs &out)
{
    out = in;
    if (int_no == pcibios::kInterrupt && in.ah == pcibios::kFunctionGroup && bench_.pci_bios_call(out)) return;
    // No such service on this PC: the registers come back as they went, with
    // carry set.
    out = in;
    out.eflags |= X86_EFLAGS_CF;
}

void SimMachine::set_interrupt_flag(bool enabled)
{
    interrupt_flag_ = enabled;
    take_interrupt();
}

bool SimMachine::take_interrupt()
{
    if (!interrupt_flag_ || !bench_.intr()) return false;
    std::uint8_t vector = bench_.inta();
    ++taken_;
    interrupt_flag_ = false;  // the processor clears IF on the way in
    if (interrupt_handler h = vectors_[vector])
        h();
    else
        default_handler(vector);
    interrupt_flag_ = true;  // and iret restores the flags pushed, IF set
    return true;
}

void SimMachine::default_handler(std::uint8_t vector)
{
    bench_.default_interrupt(vector, unexpected_);
}

void SimMachine::delay_ms(U16 milliseconds)
{
    pass_time(Nanos{milliseconds} * kMillisecond);
    check_time_limit();
}

void SimMachine::pass_time(Nanos how_long)
{
    const Nanos target = bench_.now() + how_long;
    while (bench_.now() < target) {
        // An interrupt waiting is served before time moves on.  Each one
        // costs its acknowledge and its handler's accesses, so even a storm
        // lets the wait run out.
        if (take_interrupt()) continue;
        Nanos step = target;
        if (auto e = bench_.next_event(); e && *e < step) step = std::max(*e, bench_.now() + 1);
        bench_.advance_to(step);
        if (pacer_) pacer_->pace(bench_.now());
    }
    take_interrupt();
}

bool SimMachine::key_waiting()
{
    check_time_limit();
    return bench_.key_waiting();
}

void SimMachine::serve_break()
{
    const bool scheduled = break_at_ && bench_.now() >= *break_at_;
    if (scheduled || (break_source_ && break_source_())) {
        if (scheduled) break_at_.reset();
        constexpr std::uint8_t kBreakVector = 0x23;
        if (vectors_[kBreakVector] != initial_[kBreakVector] && vectors_[kBreakVector] != nullptr) {
            const bool flag = interrupt_flag_;
            interrupt_flag_ = false;  // entered by DOS's INT
            vectors_[kBreakVector]();
            interrupt_flag_ = flag;
        } else if (on_default_break_) {
            on_default_break_();
        }
    }
}

// As the emulator's int 21h AH=0Bh: the break only, the keyboard not looked
// at (that would count as a poll of the bench's keyboard).
void SimMachine::check_break() { serve_break(); }

void SimMachine::console_write(std::string_view text)
{
    serve_break();
    // Under --realtime the text comes out at the wall-clock moment of its
    // virtual time, also after a wait that only polled ports.
    if (pacer_) pacer_->pace(bench_.now());
    console_.append(text);
    if (console_sink) console_sink(text);
    // The text takes its time on the screen, interrupts served meanwhile
    // (when enabled), as in the emulator's DOS.
    // DOS writes a line end as CR LF, two characters.
    const auto characters = text.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    if (console_character_ != 0) pass_time(Nanos{characters} * console_character_);
}

std::vector<VectorChange> SimMachine::vectors_not_restored() const
{
    std::vector<VectorChange> changed;
    constexpr std::size_t kPspVectorsFirst = 0x22, kPspVectorsLast = 0x24;
    for (std::size_t v = 0; v < vectors_.size(); ++v)
        if (vectors_[v] != initial_[v] && (v < kPspVectorsFirst || v > kPspVectorsLast))
            changed.push_back({static_cast<std::uint8_t>(v), describe(initial_[v]), describe(vectors_[v])});
    return changed;
}

void SimMachine::set_break_at(Nanos at, std::function<void()> on_default_break)
{
    break_at_ = at;
    on_default_break_ = std::move(on_default_break);
}

void SimMachine::set_break_source(std::function<bool()> source, std::function<void()> on_default_break)
{
    break_source_ = std::move(source);
    on_default_break_ = std::move(on_default_break);
}

void SimMachine::set_time_limit(Nanos limit, std::function<void()> on_exceeded)
{
    time_limit_ = limit;
    on_time_limit_ = std::move(on_exceeded);
}

void SimMachine::check_power()
{
    if (on_power_cut_ && bench_.power_cut()) on_power_cut_();
}

void SimMachine::check_time_limit()
{
    if (time_limit_ != 0 && bench_.now() > time_limit_ && on_time_limit_) on_time_limit_();
}

}  // namespace bench
