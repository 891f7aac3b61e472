// A PC in real mode for DOS .COM programs: an x86 processor (libunicorn,
// 16-bit mode) with 1 MB of memory, the DOS, BIOS and PCI BIOS services the
// production test uses, and the simulated bench as its I/O ports, interrupt
// controllers, keyboard and speaker.  Host only.
//
// The program is loaded as DOS loads a .COM: a program segment prefix at
// kPspSegment with int 20h at PSP:0 and the command tail at PSP:80h, the image at
// PSP:0100h, CS = DS = ES = SS = the PSP, SP = FFFEh with a zero word on the
// stack, IP = 0100h, interrupts enabled.  The high halves of the 32-bit
// registers are not zero, as DOS does not promise them to be.
//
// Services (software interrupts, served by the harness):
//   int 20h             terminate (status 0)
//   int 21h AH=02h      write the character DL to standard output
//           AH=0Bh      check input status, where DOS looks for a break:
//                       AL = 00h, no character waiting (the programs read
//                       keys through int 16h; looking at the keyboard here
//                       would count as a poll of the bench's keyboard)
//           AH=09h      write the '$'-terminated string DS:DX
//           AH=25h/35h  set / get interrupt vector AL (DS:DX / ES:BX)
//           AH=3Ch/3Dh  create / open the file named at DS:DX -> AX handle
//           AH=3Eh/3Fh  close / read CX bytes to DS:DX from handle BX
//           AH=40h      write CX bytes at DS:DX to handle BX (1 and 2 the
//                       console, the others files; handle 1 comes back
//                       short once its sink is lost: console_sink_lost)
//           AH=41h      delete the file named at DS:DX
//           AX=4400h    IOCTL: the device information of handle BX in DX,
//                       bit 7 set for a device (DosDirectory::device_info)
//           AH=4Ch      terminate with status AL
//   int 23h             Ctrl-C / Ctrl-Break, as DOS issues it (set_break_at):
//                       at the first console output (int 21h AH=02h, 09h or
//                       40h) or check of input status (AH=0Bh) from the
//                       break's time on, DOS calls the
//                       program's int 23h handler and, when it returns with
//                       iret, makes the output call again; with the vector
//                       as DOS set it (the PSP's), the program ends there,
//                       as by int 21h AH=4Ch with status 0.
// At every end of the program, vectors 22h, 23h and 24h are put back as
// they were at load, as DOS puts them back from the PSP.
//   int 15h AH=86h      wait CX:DX microseconds, interrupts served meanwhile
//   int 16h AH=00h/10h  read a key; AH=01h/11h key waiting (ZF clear); AH=02h
//   int 1Ah AH=B1h      the bench's PCI BIOS, all 32-bit registers and carry
// Files live in one host directory (set_dos_directory, the current
// directory by default) with DOS's names: a name that could reach outside it
// (a drive, an absolute path, '..', more than one subdirectory, anything
// but an 8.3 name) is refused with carry set and AX = 5, access denied
// (platform/host/dos_directory.h).  Anything else stops the run as a fault, so that a program cannot come to
// depend on a service nobody checked.
//
// Every vector starts out pointing at a small stub in the BIOS segment
// (kBiosSegment) that performs the vector's service; a program that installs
// its own handler gets it called, for software and hardware interrupts
// alike, through the vector table in guest memory.  A hardware interrupt
// whose vector still holds the stub is ended at the controllers (slave, then
// master) and recorded as unexpected, as the host runner does.
//
// Time is the bench's virtual time, and it moves at the same events as on
// the host runner (runners/sim_machine.h), so that both runners of one
// program see the same times: each port access and interrupt acknowledge
// costs what the bench charges, console text what set_console_character_time
// says, and the wait service moves time on to the end of the wait; the
// program's own instructions take none (the host runner cannot count them).
// A polling loop that the harness moves on (see the README) ends on the
// bench's I/O cycles, as its reads one after another would;
// when an interrupt comes first, the rest of the wait runs in a BIOS loop
// that halts with interrupts enabled, so that the program's handler runs.
// Hardware interrupts are taken between instructions, one at a time,
// whenever the controllers ask and the interrupt flag is set.  A port
// access the bench's policy forbids is reported with the CS:IP of the
// instruction that made it.
#ifndef EMU_DOS_MACHINE_H
#define EMU_DOS_MACHINE_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench.h"
#include "runners/events.h"
#include "runners/realtime.h"

namespace emu {

constexpr std::uint16_t kPspSegment = 0x1000;
constexpr std::uint16_t kBiosSegment = 0xF000;
// The largest .COM image: the 64 KB segment less the PSP and a small stack.
constexpr std::size_t kMaxComSize = 0xFE00;
constexpr std::size_t kMaxCommandTail = 126;

struct RunResult {
    enum class End { Exited, TimeLimit, Fault, PowerCut };  // PowerCut: Bench::power_cut()
    End end = End::Exited;
    int status = 0;       // Exited: the program's exit status
    std::string message;  // TimeLimit, Fault: what happened, and where
    bool ended_by_break = false;  // Exited: DOS ended it at a break (Ctrl-C)
};

class DosMachine {
public:
    explicit DosMachine(bench::Bench &bench);
    ~DosMachine();
    DosMachine(const DosMachine &) = delete;
    DosMachine &operator=(const DosMachine &) = delete;

    // command_tail: the command line after the program's name, as DOS
    // keeps it in the PSP (a leading blank, as typed), at most
    // kMaxCommandTail characters.  Throws std::invalid_argument for an image
    // larger than kMaxComSize or a longer tail.
    void load_com(const std::vector<std::uint8_t> &image, std::string_view command_tail = {});

    // Runs until the program terminates, faults, or passes a limit.
    RunResult run();

    // Text the program writes to standard output (handle 1) and standard
    // error (handle 2), with DOS's CR LF line ends turned into LF.
    std::function<void(std::string_view)> console_sink;
    std::function<void(std::string_view)> error_sink;
    // When set, whether console_sink has lost text (it flushes what it
    // holds first).  Once it has, a write of handle 1 (AH=40h) comes back
    // with none of its bytes written and the carry clear, as DOS ends a
    // write to a file on a full disk.
    std::function<bool()> console_sink_lost;

    // The run stops once virtual time passes this (0: no limit), or once
    // this many instructions have run (0: no limit).
    void set_time_limit(bench::Nanos limit);

    // A Ctrl-C pressed at this virtual time (see int 23h above).
    void set_break_at(bench::Nanos at);
    // A Ctrl-C pressed whenever source says so (a person at the terminal),
    // served in the same way at the first check after it.
    void set_break_source(std::function<bool()> source);
    // The virtual time one character of console output (int 21h AH=02h,
    // 09h, 40h to handles 1 and 2) takes, interrupts served meanwhile when
    // the caller has them enabled (0, the default: none); the host runner
    // charges the same (bench::kConsoleCharacter).
    void set_console_character_time(bench::Nanos t);
    void set_instruction_limit(std::uint64_t limit);
    // The run stops once the process has used this much processor time
    // (0: no limit): emulated, an hour of virtual time spent polling takes
    // minutes of the host's.
    void set_processor_time_limit(double seconds);

    // The directory int 21h's file functions work in, and the bytes free on
    // its disk (none given: the host's).
    // devices: names an installed driver registers (DosDirectory::set_devices).
    void set_dos_directory(const std::filesystem::path &dir, std::optional<std::size_t> disk_free = std::nullopt,
                           const std::vector<std::string> &devices = {});

    // Real-time pacing (nullptr: none): waits and halts then take as long
    // on the wall clock as in virtual time.  Not owned.
    void set_pacer(bench::RealTimePacer *pacer);

    // What the program did to the processor's side of the PC: vectors it
    // changed and did not restore (guest vector table now against at load,
    // as segment:offset), interrupts that found no handler of the program.
    bench::CpuReport report() const;
    std::uint64_t instructions() const;
    std::uint64_t interrupts_taken() const;

    // Instruction counts of regions of the program, for the benchmark.
    // handler: every hardware interrupt entered into a handler of the
    // program, from its first instruction to its iret.  function: each call
    // of the function at offset `entry` in the program's segment, from its
    // first instruction until control is back at the return address the
    // call pushed (a 32-bit near return, as -m16 code calls).
    struct RegionCount {
        std::uint64_t entries = 0;
        std::uint64_t instructions = 0;
    };
    RegionCount handler_count() const;
    void count_function(std::uint16_t entry);
    RegionCount function_count(std::uint16_t entry) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace emu

#endif
