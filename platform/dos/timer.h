// What the DOS runtime's wait found of the timer chip (platform_dos.cpp):
// for test programs that show which wait a PC gets.  DOS target only.
#ifndef PLATFORM_DOS_TIMER_H
#define PLATFORM_DOS_TIMER_H

// True once a wait found timer channel 2's output not moving and fell back
// to the BIOS wait, as every later wait does.
bool dos_timer2_missing(void);

#endif
