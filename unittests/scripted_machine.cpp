#include "scripted_machine.h"

#include <cstdio>

namespace unit {

std::string describe(const Access &a)
{
    char text[64];
    std::snprintf(text, sizeof text, "%s%u(0x%04X, 0x%X)", a.kind == Access::In ? "in" : "out",
                  a.width, a.port, a.value);
    return text;
}

std::string describe(const std::vector<Access> &log)
{
    std::string s;
    for (const auto &a : log) s += describe(a) + "\n";
    return s;
}

U32 ScriptedMachine::read(unsigned width, U16 port)
{
    U32 mask = width == 8 ? 0xFFu : width == 16 ? 0xFFFFu : 0xFFFFFFFFu;
    U32 v = 0;
    std::optional<U32> hooked = read_hook ? read_hook(width, port) : std::nullopt;
    if (hooked) {
        v = *hooked;
    } else if (auto q = queued.find(port); q != queued.end() && !q->second.empty()) {
        v = q->second.front();
        q->second.pop_front();
    } else if (auto s = steady.find(port); s != steady.end()) {
        v = s->second;
    }
    v &= mask;
    log.push_back({Access::In, width, port, v});
    return v;
}

void ScriptedMachine::intcall(U8 int_no, const biosregs &in, biosregs &out)
{
    soft_ints.push_back({int_no, in});
    if (soft_int_handler) {
        out = in;
        soft_int_handler(int_no, in, out);
    } else if (!soft_int_answers.empty()) {
        out = soft_int_answers.front();
        soft_int_answers.pop_front();
    } else {
        out = in;
        out.eflags |= X86_EFLAGS_CF;
    }
}

I16 ScriptedMachine::read_key()
{
    if (keys.empty()) return 0;
    I16 k = keys.front();
    keys.pop_front();
    return k;
}

std::vector<Access> ScriptedMachine::outs_to(U16 port) const
{
    std::vector<Access> r;
    for (const auto &a : log)
        if (a.kind == Access::Out && a.port == port) r.push_back(a);
    return r;
}

std::vector<U32> ScriptedMachine::values_written(U16 port) const
{
    std::vector<U32> r;
    for (const auto &a : outs_to(port)) r.push_back(a.value);
    return r;
}

}  // namespace unit
