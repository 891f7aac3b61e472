// CARDS: a small program of one's own on the PCI-7E5C library, the example
// of how one is written and built.  It finds the cards through the PCI BIOS,
// says what discovery refused, prints each card's bridge and ASIC bases and
// interrupt line, writes a pattern to its digital outputs and reads back its
// digital inputs and its three counters.
//
// It is written as the library's own programs are (C++17 without
// exceptions, heap or standard library; the platform's printf), so the one
// source builds two ways: a DOS .COM (add_dos_program), and on the host a
// function that a runner starts on a machine: examples/cards/runner.cpp on
// the simulated bench, examples/outside/ on a machine of the programmer's
// own, built against the installed package.
//
// Exit status: 0 when it found a card, 2 when it found none.
#include "driver/PCI_7E5C.h"
#include "platform/platform.h"

namespace {

constexpr U16 OUTPUT_PATTERN = 0x5A;  // alternate lines high and low
constexpr U16 FIRST_COUNTER = 1;      // the driver numbers the counters 1 to 3
constexpr U16 LAST_COUNTER = 3;
constexpr int EXIT_FOUND = 0;
constexpr int EXIT_NONE_FOUND = 2;

PCI_INFO info;  // the cards found (static: the .COM's stack is small)

}  // namespace

int main()
{
    U16 cards = 0;
    _7E5C_Initial(&cards, &info);

    // What discovery left out, and why (no PCI BIOS, a block it could not
    // place, ...), in the production test's words.
    const PCI_Refusal *refused = nullptr;
    const U16 refusals = _7E5C_Refusals(&refused);
    for (U16 i = 0; i < refusals; i++) _7E5C_Print_Refusal(&refused[i]);

    printf("PCI-7E5C cards found: %u\n", cards);
    for (U16 card = 0; card < cards; card++) {
        printf("card %u: bridge registers at %04X, ASIC at %04X, interrupt line %u\n", card,
               info.baseAddr[card], pci_Info[card].baseAddr, info.irqNo[card]);

        _7E5C_DO(card, OUTPUT_PATTERN);
        U16 inputs = 0;
        _7E5C_DI(card, &inputs);  // the eight inputs, the upper byte 0
        printf("  digital outputs %02X, inputs %02X\n", OUTPUT_PATTERN, inputs);

        printf("  counters");
        for (U16 counter = FIRST_COUNTER; counter <= LAST_COUNTER; counter++) {
            U16 value = 0;
            _7E5C_Read_Cnt(card, counter, &value);
            printf(" %u=%04X", counter, value);
        }
        printf("\n");
    }
    return cards == 0 ? EXIT_NONE_FOUND : EXIT_FOUND;
}
