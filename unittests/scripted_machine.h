// A machine for unit tests: records every port access in order and answers
// reads and software interrupts from what the test set up.  Plugged in for
// the lifetime of the object.
#ifndef UNITTESTS_SCRIPTED_MACHINE_H
#define UNITTESTS_SCRIPTED_MACHINE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/machine.h"

namespace unit {

struct Access {
    enum Kind { In, Out } kind;
    unsigned width;  // 8, 16 or 32
    U16 port;
    U32 value;       // value written, or value answered to a read

    bool operator==(const Access &) const = default;
};

inline Access out8(U16 port, U32 v) { return {Access::Out, 8, port, v}; }
inline Access out16(U16 port, U32 v) { return {Access::Out, 16, port, v}; }
inline Access out32(U16 port, U32 v) { return {Access::Out, 32, port, v}; }
inline Access in8(U16 port, U32 v) { return {Access::In, 8, port, v}; }
inline Access in16(U16 port, U32 v) { return {Access::In, 16, port, v}; }
inline Access in32(U16 port, U32 v) { return {Access::In, 32, port, v}; }

std::string describe(const Access &a);
std::string describe(const std::vector<Access> &log);

struct SoftInt {
    U8 int_no;
    biosregs in;
};

class ScriptedMachine : public host::Machine {
public:
    ScriptedMachine() { host::use_machine(this); }
    ~ScriptedMachine() override { host::use_machine(nullptr); }
    ScriptedMachine(const ScriptedMachine &) = delete;
    ScriptedMachine &operator=(const ScriptedMachine &) = delete;

    // --- set-up -----------------------------------------------------------
    // Answers to reads of a port, used up in order; once used up, the port's
    // steady value (or 0) answers.  A read_hook, when set, answers first.
    void queue_read(U16 port, U32 value) { queued[port].push_back(value); }
    void set_read(U16 port, U32 value) { steady[port] = value; }
    std::function<std::optional<U32>(unsigned width, U16 port)> read_hook;
    // Called after each write has been recorded, so that a test can model a
    // device that reacts to what is written (a serial EEPROM, say).
    std::function<void(unsigned width, U16 port, U32 value)> write_hook;

    // Software interrupts: answered by soft_int_handler when set, otherwise
    // from the queue of register sets (out = queued answer), otherwise the
    // registers come back unchanged with carry set.
    std::function<void(U8 int_no, const biosregs &in, biosregs &out)> soft_int_handler;
    std::deque<biosregs> soft_int_answers;

    // Runs during each delay, e.g. to play the part of an interrupting card.
    std::function<void(U16 milliseconds)> delay_hook;

    // --- what happened ----------------------------------------------------
    std::vector<Access> log;
    std::vector<SoftInt> soft_ints;
    std::string console;
    std::vector<U16> delays;
    std::vector<std::string> speaker;  // "sound 2000", "nosound"
    interrupt_handler vectors[256] = {};
    bool interrupt_flag = true;
    std::deque<I16> keys;             // waiting keys
    int key_polls = 0;

    std::vector<Access> outs_to(U16 port) const;   // every write to port
    std::vector<U32> values_written(U16 port) const;
    void clear_log() { log.clear(); }

    // --- host::Machine ----------------------------------------------------
    U32 port_read(U16 port, unsigned width) override { return read(width, port); }
    void port_write(U16 port, unsigned width, U32 v) override { write({Access::Out, width, port, v}); }
    void intcall(U8 int_no, const biosregs &in, biosregs &out) override;
    interrupt_handler get_vector(U8 v) override { return vectors[v]; }
    void set_vector(U8 v, interrupt_handler h) override { vectors[v] = h; }
    void set_interrupt_flag(bool on) override { interrupt_flag = on; }
    void delay_ms(U16 ms) override
    {
        delays.push_back(ms);
        if (delay_hook) delay_hook(ms);
    }
    void sound(U16 hz) override { speaker.push_back("sound " + std::to_string(hz)); }
    void nosound() override { speaker.push_back("nosound"); }
    bool key_waiting() override { ++key_polls; return !keys.empty(); }
    I16 read_key() override;
    void console_write(std::string_view text) override { console.append(text); }
    // Each check for a break is counted; break_hook, when set, runs in it
    // (a test issues the break there by calling the int 23h vector).
    void check_break() override
    {
        ++break_checks;
        if (break_hook) break_hook();
    }
    std::function<void()> break_hook;
    int break_checks = 0;

private:
    U32 read(unsigned width, U16 port);
    void write(const Access &a)
    {
        log.push_back(a);
        if (write_hook) write_hook(a.width, a.port, a.value);
    }
    std::map<U16, std::deque<U32>> queued;
    std::map<U16, U32> steady;
};

}  // namespace unit

#endif
