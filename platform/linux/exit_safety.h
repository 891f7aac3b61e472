// The cards put safe on every way out of a run: the normal end, a failed
// test, a fault of the backend (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, an
// exit() from anywhere), and every signal that can be caught and whose
// default action ends the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGUSR1, SIGUSR2, SIGPIPE of a closed pipe, SIGALRM, the real-time
// signals, ...).  Host only (C++20).
//
// What a way out does, only with what the program itself touched (a board
// on vfio-pci that the program never reached, another maker's board on the
// card's identifiers, keeps its registers as they were):
//   - a card whose blocks the program accessed gets its interrupt enables
//     cleared at its PLX 9050 (INTCSR, local register 4Ch: both local
//     inputs' enables, the PCI interrupt enable and the software
//     interrupt), with one read and one write of its bridge region;
//   - a board whose EEPROM lines the program drove (CNTRL's top byte, local
//     register 53h) gets its 93C46 ended as EWDS leaves it: chip select
//     dropped (a command half clocked in is dropped with it), a programming
//     cycle under way waited for (up to kReadyWaitNs: the chip takes no
//     command while it programs), then EWDS clocked in and chip select low
//     again.  A PCI reset does not reach the chip: without EWDS its write
//     enable lasts until power-off;
//   - each opened function's VFIO interrupt is given back to the kernel;
//   - the terminal is put back (host::TerminalKeys::restore).
// Each step is plain preads and pwrites of the VFIO regions and
// clock_gettime, which a signal handler may make.
#ifndef PLATFORM_LINUX_EXIT_SAFETY_H
#define PLATFORM_LINUX_EXIT_SAFETY_H

#include <csignal>
#include <cstdint>

#include "PCI/PLX_UTIL.h"

namespace linuxpc {

class VfioDevice;

namespace exit_safety {

// The PLX 9050's INTCSR and the bits the way out clears (PCI/PLX_UTIL.h).
constexpr std::uint64_t kIntcsr = PLX_INTCSR;
constexpr std::uint8_t kInt1Enable = PLX_INT1_ENABLE;
constexpr std::uint8_t kInt2Enable = PLX_INT2_ENABLE;
constexpr std::uint8_t kPciInterruptEnable = PLX_PCI_INT_ENABLE;
constexpr std::uint8_t kSoftwareInterrupt = PLX_SW_INT;
constexpr std::uint8_t kCleared = kInt1Enable | kInt2Enable | kPciInterruptEnable | kSoftwareInterrupt;

// CNTRL's top byte: the serial EEPROM's lines.
constexpr std::uint64_t kCntrlTop = PLX_CNTRL_TOP;
constexpr std::uint8_t kEepromClock = PLX_EE_CLK;
constexpr std::uint8_t kEepromSelect = PLX_EE_CS;
constexpr std::uint8_t kEepromDataIn = PLX_EE_DI;   // to the chip
constexpr std::uint8_t kEepromDataOut = PLX_EE_DO;  // from the chip: 1 ready while selected
constexpr std::uint8_t kLocalReset = PLX_SW_RESET;  // kept as the program left it
// EWDS on a 93C46 in 16-bit organisation: start bit 1, opcode 00, address
// 00xxxx, nine bits, the first clocked in first.
constexpr unsigned kEwds = 0b1'00'000000;
constexpr int kEwdsBits = 9;
// The longest programming cycle a 93C46 takes (10 ms), with room.
constexpr std::uint64_t kReadyWaitNs = 20'000'000;

constexpr unsigned kMaxCards = 32;

// An opened function whose bridge registers are BAR bar's region of device
// (its INTCSR at kIntcsr in it): its interrupt is given back at a way out.
// The index for touched() and drove_eeprom(); -1 beyond kMaxCards (not
// guarded: the machine opens no more).
int guard(VfioDevice &device, unsigned bar);
// The program is about to access the card's blocks: from now on a way out
// clears its interrupt enables.
void touched(int index);
// The program is about to drive the board's EEPROM lines: from now on a way
// out ends its chip with EWDS and chip select low.
void drove_eeprom(int index);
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

// What a way out does last, after the cards are put safe (the run's record
// kept ready, say): at a signal install() takes (but DOS's break) and at
// exit() from anywhere.  It must be safe in a signal handler.
void set_last_words(void (*words)());

// Whether install() takes sig: it can be caught and its default ends the
// process.
bool handles(int sig);

}  // namespace exit_safety
}  // namespace linuxpc

#endif
