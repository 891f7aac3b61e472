// The cards put safe on every way out of a run: the normal end, a failed
// test, SIGINT, SIGTERM, SIGHUP, SIGQUIT, and a fault of the backend
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, an exit() from anywhere).
// Each guarded card's interrupt enables are cleared at its PLX 9050 (the
// interrupt control/status register, INTCSR at local register 4Ch: both
// local inputs' enables, the PCI interrupt enable and the software
// interrupt), through its VFIO region with one pread and one pwrite, which
// a signal handler may make; its VFIO interrupt is given back to the
// kernel; and the terminal is put back (host::TerminalKeys::restore).
// Host only (C++20).
#ifndef PLATFORM_LINUX_EXIT_SAFETY_H
#define PLATFORM_LINUX_EXIT_SAFETY_H

#include <csignal>
#include <cstdint>

namespace linuxpc {

class VfioDevice;

namespace exit_safety {

// The PLX 9050's INTCSR and the bits the way out clears.
constexpr std::uint64_t kIntcsr = 0x4C;
constexpr std::uint8_t kInt1Enable = 0x01;
constexpr std::uint8_t kInt2Enable = 0x08;
constexpr std::uint8_t kPciInterruptEnable = 0x40;
constexpr std::uint8_t kSoftwareInterrupt = 0x80;
constexpr std::uint8_t kCleared = kInt1Enable | kInt2Enable | kPciInterruptEnable | kSoftwareInterrupt;
constexpr unsigned kMaxCards = 32;

// A card whose bridge registers are BAR bar's region of device (its INTCSR
// at kIntcsr in it).  Cards beyond kMaxCards are not guarded (the machine
// opens no more).
void guard(VfioDevice &device, unsigned bar);
// Every guarded card put safe now (and the terminal back); safe in a signal
// handler, and more than once.
void make_safe();
// Forgets every card (the machine's end, after make_safe).
void forget_all();

// The handlers of the signals above, installed once (and an atexit
// make_safe): each puts the cards safe and then ends the process as the
// signal would have (the handler that was there before is put back and the
// signal raised again).  A signal the process was started to ignore stays
// ignored.  With break_requests given, SIGINT is DOS's break while
// *program_has_break_handler is set: it is only counted there (the
// machine serves it as DOS does); otherwise it ends the run as the others.
void install(volatile std::sig_atomic_t *break_requests = nullptr,
             const volatile std::sig_atomic_t *program_has_break_handler = nullptr);

}  // namespace exit_safety
}  // namespace linuxpc

#endif
