// The production test program as the host links it: the test7e5c_program
// library (test/CMakeLists.txt), and the fuzz target's own build of
// TEST7E5C.cpp (fuzz/clang), both with main renamed test7e5c_main, so that
// a runner starts the program on a machine of its choice.  Host only: on DOS
// the program is TEST7E5C.COM, whose main is main and whose state the DOS
// loader zeroes.
#ifndef TEST_TEST7E5C_H
#define TEST_TEST7E5C_H

// The program's main: the exit status (0 passed, 1 a test failed, 2 nothing
// tested).
int test7e5c_main();

// Puts the program's state (the card under test, the cards found, the
// interrupt routine's count and sample) back to its start-up values, all
// zero, for another run in the same process.  The driver's card table
// (pci_Info, driver/PCI_7E5C.h) is the driver's, not the program's.
void test7e5c_reset();

#endif
