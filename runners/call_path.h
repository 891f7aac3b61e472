// Where in the program a port access came from, on the host: a short
// symbolised call path of the current thread.  Host only.
#ifndef RUNNERS_CALL_PATH_H
#define RUNNERS_CALL_PATH_H

#include <string>

namespace bench {

// The innermost frames of the program's own code, innermost first, joined
// by '<' ("called from"), at most kCallPathFrames of them:
//   _7E5C_DO@PCI_7E5C.cpp:171<reset_test@TEST7E5C.cpp:80<test7e5c_main@TEST7E5C.cpp:311
// The path starts above the platform operation that made the access (inpb,
// outpw, ...) and the SimMachine method behind it, so the processor's and
// the backend's frames are left out.  When it runs into the processor again
// above the program's frames, the access was made by an interrupt handler,
// and the path ends with "<interrupt".  A frame is name@file:line
// when the sanitizer runtime can symbolise it from the debug information,
// otherwise the exported name or module+0xOFFSET (for addr2line).  Never
// contains blanks.
constexpr int kCallPathFrames = 4;
std::string host_call_path();

}  // namespace bench

#endif
