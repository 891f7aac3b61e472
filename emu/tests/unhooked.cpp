// UNHOOKED.COM: a DOS program that does what the production test must not:
// it opens the card's interrupt line with no handler of its own on the
// vector, and leaves vector 60h changed.  The harness's --events report must
// show both (the checks that the production test leaves neither rely on it).
#include "driver/PCI_7E5C.h"
#include "platform/platform.h"

namespace {
constexpr U16 kModeSetup = 0x42;
constexpr U16 kModeTimersRun = 0x82;
constexpr U16 kInt1Period = 6147;
constexpr U16 PIC_MASTER_MASK = 0x21;
constexpr U16 PIC_SLAVE_MASK = 0xA1;
constexpr U8 PIC_CASCADE_OPEN = 0xFB;
constexpr U8 kUserVector = 0x60;

PCI_INFO info;
}  // namespace

int main()
{
    U16 cards = 0;
    _7E5C_Initial(&cards, &info);
    U16 line = 0;
    _7E5C_Get_IRQ_Channel(0, &line);
    if (cards == 0 || line < 8) return 1;  // the default bench: line 11

    _7E5C_ModeSelect(0, kModeSetup);
    _7E5C_Set_Int1Perd(0, kInt1Period);
    _7E5C_ModeSelect(0, kModeTimersRun);
    _7E5C_CLR_IRQ1(0);
    _7E5C_Set_INT_Control(0, 0, 1);
    outpb(PIC_MASTER_MASK, static_cast<U8>(inpb(PIC_MASTER_MASK) & PIC_CASCADE_OPEN));
    const U8 old_mask = inpb(PIC_SLAVE_MASK);
    outpb(PIC_SLAVE_MASK, static_cast<U8>(old_mask & ~(1u << (line - 8))));
    delay(10);
    outpb(PIC_SLAVE_MASK, old_mask);
    _7E5C_Set_INT_Control(0, 0, 0);

    setvect(kUserVector, 0x12345678);
    return 0;
}
