#include "runners/call_path.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

// The sanitizer runtime's symboliser, when the program is linked with one
// (AddressSanitizer or UndefinedBehaviorSanitizer); null otherwise.  It reads
// the debug information, so it names static functions and gives the line.
extern "C" void __sanitizer_symbolize_pc(void *pc, const char *format, char *out, std::size_t size)
    __attribute__((weak));

namespace bench {

namespace {

constexpr int kMaxDepth = 64;

struct Frame {
    std::string name;  // function, without its parameter list
    std::string where;  // file:line, or module+0xOFFSET
};

// "f(unsigned short)" -> "f"; "(anonymous namespace)::g()" keeps its prefix.
std::string bare_name(std::string name)
{
    if (auto clone = name.find(" [clone"); clone != std::string::npos) name.erase(clone);
    if (!name.empty() && name.back() == ')') {
        int depth = 0;
        for (std::size_t i = name.size(); i-- > 0;) {
            if (name[i] == ')') ++depth;
            if (name[i] == '(' && --depth == 0) {
                if (i > 0) name.erase(i);
                break;
            }
        }
    }
    std::erase(name, ' ');
    return name;
}

std::string demangled(const char *symbol)
{
    int status = 0;
    char *d = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    std::string s = status == 0 && d != nullptr ? d : symbol;
    std::free(d);
    return s;
}

std::string basename_of(std::string_view path)
{
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string module_offset(void *pc)
{
    Dl_info info{};
    if (dladdr(pc, &info) == 0 || info.dli_fname == nullptr) return "?";
    char text[64];
    std::snprintf(text, sizeof text, "+0x%zx",
                  static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(pc) -
                                           reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
    return basename_of(info.dli_fname) + text;
}

// The frames at one return address: several when calls were inlined there,
// innermost first.
std::vector<Frame> symbolise(void *return_address)
{
    void *pc = static_cast<char *>(return_address) - 1;  // inside the call instruction
    std::vector<Frame> frames;
    if (__sanitizer_symbolize_pc != nullptr) {
        std::array<char, 2048> out{};
        __sanitizer_symbolize_pc(pc, "%f\x1f%s\x1f%l", out.data(), out.size());
        // One frame per inlined function, each ended by a NUL; an empty one ends the list.
        for (const char *p = out.data(); p < out.data() + out.size() && *p != '\0'; p += std::strlen(p) + 1) {
            std::string_view f(p);
            auto a = f.find('\x1f'), b = f.rfind('\x1f');
            if (a == std::string_view::npos || a == b) continue;
            Frame frame{bare_name(std::string(f.substr(0, a))), {}};
            std::string file(f.substr(a + 1, b - a - 1));
            if (file.empty() || file == "<null>")
                frame.where = module_offset(pc);
            else
                frame.where = basename_of(file) + ":" + std::string(f.substr(b + 1));
            frames.push_back(std::move(frame));
        }
        if (!frames.empty()) return frames;
    }
    Dl_info info{};
    std::string name;
    if (dladdr(pc, &info) != 0 && info.dli_sname != nullptr) name = bare_name(demangled(info.dli_sname));
    frames.push_back({name, module_offset(pc)});
    return frames;
}

// The platform operations through which the program reaches the processor:
// the frames inside them are the processor's, those above the program's.
bool platform_entry(const std::string &name)
{
    static constexpr std::string_view entries[] = {
        "inpb",     "inpw",     "io_in32",  "outpb",     "outpw",     "io_out32",          "io_ins8",
        "io_ins16", "io_ins32", "io_outs8", "io_outs16", "io_outs32", "enable_interrupts", "disable_interrupts",
        "delay",    "sound",    "nosound",  "intcall",   "bioskey",   "getch"};
    for (auto e : entries)
        if (name == e) return true;
    return false;
}

// The processor runs a handler from between two of the program's accesses.
bool inside_processor(const std::string &name) { return name.rfind("bench::SimMachine::", 0) == 0; }

}  // namespace

std::string host_call_path()
{
    std::array<void *, kMaxDepth> stack{};
    int depth = backtrace(stack.data(), kMaxDepth);
    std::vector<Frame> frames;
    for (int i = 1; i < depth; ++i)
        for (Frame &f : symbolise(stack[static_cast<std::size_t>(i)])) frames.push_back(std::move(f));

    // The program's innermost frame follows the processor's entry (the
    // platform operation, which may have made a tail call and left no frame
    // of its own, and the SimMachine method it reached).
    auto entry = [](const Frame &f) { return platform_entry(f.name) || inside_processor(f.name); };
    std::size_t first = 0;
    while (first < frames.size() && !entry(frames[first])) ++first;
    while (first < frames.size() && entry(frames[first])) ++first;
    if (first == frames.size()) first = 0;
    std::string path;
    int kept = 0;
    for (std::size_t i = first; i < frames.size() && kept < kCallPathFrames; ++i) {
        const Frame &f = frames[i];
        if (inside_processor(f.name)) {
            if (kept > 0) return path + "<interrupt";
            continue;
        }
        if (kept++ > 0) path += '<';
        path += (f.name.empty() ? std::string("?") : f.name) + "@" + f.where;
        if (f.name == "main") break;
    }
    return path;
}

}  // namespace bench
