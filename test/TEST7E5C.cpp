// TEST7E5C: production test of the PCI-7E5C card.
//
// Finds the cards through the PCI BIOS, lists them, and runs four tests on
// the first card with the loop-back fixture fitted (the digital inputs read
// the complement of the outputs, and chosen outputs reach the counter and
// index inputs): reset, digital I/O, counters and index latches, interrupts.
// Then it keeps the outputs changing until a key is pressed and prints the
// verdict.
//
// Exit status, so that a batch file on the line can tell a missing card
// from a failed one: 0 all four tests passed, 1 a test failed, 2 nothing
// could be tested (no card found, or none that could be used; the report
// says why).
#include "TEST7E5C.h"

#include "../driver/PCI_7E5C.h"
#include "../platform/platform.h"

// Everything but main is the program's own: one unnamed namespace.  The
// interrupt routine inside it keeps its C name, which the real-mode entry
// stub calls by name.
namespace {

// --- program-wide state (zero at start) ---------------------------------------
U16 cno;        // card under test
PCI_INFO info;  // the cards found

// Shared with the interrupt routine.  volatile: the routine changes count
// behind the main line's back, and the main line must read it afresh after
// the counting wait.
volatile I16 count;
volatile U16 ISR_irqchn;
interrupt_handler old_isr;
U16 old_mask;
U16 irq_mask;

// The routine's own running sample of counter 3.
U16 pls_N;
U16 pls_NM1;
I16 dPLS;
I16 dPLS_100;
I32 Position;

const char separator[] = "==================================================\n";

// --- PC interrupt hardware: two 8259A controllers, slave on master line 2 ---
constexpr U16 PIC_MASTER_CMD = 0x20;
constexpr U16 PIC_MASTER_MASK = 0x21;
constexpr U16 PIC_SLAVE_CMD = 0xA0;
constexpr U16 PIC_SLAVE_MASK = 0xA1;
constexpr U8 PIC_EOI = 0x20;           // non-specific end of interrupt
constexpr U16 PIC_CASCADE_OPEN = 0xFB; // AND mask clearing master line 2
constexpr U16 MASTER_VECTOR_BASE = 0x08;
constexpr U16 SLAVE_VECTOR_BASE = 0x68;  // + line 8..15 gives 0x70..0x77

// Lines of an AT that no PCI card can be routed to: 2 carries the slave's
// cascade, 8 the real-time clock (whose interrupts the BIOS wait counts on:
// hooking it for the counting second would stop the clock's interrupts and
// could hang the wait), 13 the coprocessor.  The test refuses them as it
// refuses no line at all, without touching a vector or a mask.
constexpr U16 PC_LINE_CASCADE = 2;
constexpr U16 PC_LINE_CLOCK = 8;
constexpr U16 PC_LINE_COPROCESSOR = 13;

inline bool pc_own_line(U16 line)
{
    return line == PC_LINE_CASCADE || line == PC_LINE_CLOCK || line == PC_LINE_COPROCESSOR;
}

// Exit statuses.
constexpr int EXIT_ALL_PASSED = 0;
constexpr int EXIT_TEST_FAILED = 1;
constexpr int EXIT_NOTHING_TESTED = 2;

// --- test constants ----------------------------------------------------------
constexpr U16 RESET_PATTERN = 0x5A;
constexpr U16 RESET_PATTERN_BACK = 0xA5;
constexpr U16 ALL_INPUTS_HIGH = 0xFF;

constexpr U16 COUNTER_MODE = 0x42;
constexpr U16 FIRST_SEQUENCE_CYCLES = 1000;
constexpr U16 SECOND_SEQUENCE_CYCLES = 100;
constexpr U16 INDEX_PATTERN = 0x70;
constexpr I16 CNT1_LOW = -1001, CNT1_HIGH = -999;
constexpr I16 CNT2_LOW = 999, CNT2_HIGH = 1001;
constexpr I16 CNT3_LOW = -401, CNT3_HIGH = -399;
constexpr I16 LATCH1 = -1000, LATCH2 = 1000, LATCH3 = -400;

constexpr U16 INT_MODE_SETUP = 0x42;
constexpr U16 INT_MODE_RUN = 0x82;
constexpr U16 INT0_PERIOD = 2000;
constexpr U16 INT1_PERIOD = 6147;
constexpr U16 PWM1_PERIOD = 1000;
constexpr U16 COUNTING_TIME_MS = 1000;
constexpr I16 COUNT_LOW = 203, COUNT_HIGH = 208;
constexpr I16 COUNT_CEILING = 32767;  // the largest signed 16-bit count
constexpr I16 DPLS_SAMPLE_AT = 100;

constexpr U16 BEEP_HZ = 2000;
constexpr U16 BEEP_MS = 500;

// --- report lines ---------------------------------------------------------------
__attribute__((noinline)) void rule(void) { printf("%s", separator); }

// A test's opening line; `tail` ends it (the DIO test's has a space).
__attribute__((noinline)) void title_line(const char *test, const char *tail)
{
    printf("\n>>> %s for PCI_7E5C:%s\n", test, tail);
}

// A test's closing line; its result, 0 passed or 1 failed.
I16 result_line(U16 err, const char *test)
{
    if (err != 0)
        printf("!!!!! Test Result: %s Error!!\n", test);
    else
        printf("----- Test Result: %s OK!!\n", test);
    return static_cast<I16>(err);
}

// --- reset and digital I/O ----------------------------------------------------
I16 reset_test(void)
{
    const U16 card = cno;  // held in a register across the calls
    U16 b1 = 0;
    title_line("Reset Test", "");
    _7E5C_DO(card, RESET_PATTERN);
    delay(1);
    _7E5C_DI(card, &b1);  // the eight inputs, the upper byte 0
    if (b1 != RESET_PATTERN_BACK) printf("        => IO Error\n");  // a warning only

    _7E5C_Software_Reset(card);
    delay(1);
    _7E5C_DI(card, &b1);
    return result_line(b1 != ALL_INPUTS_HIGH, "Reset Test");
}

I16 DIO_test(void)
{
    const U16 card = cno;  // held in a register across the calls
    U16 err_flag = 0;
    title_line("DIO Test", " ");
    _7E5C_Software_Reset(card);
    for (U16 i = 0; i < 8; i++) {
        U16 bn = (1u << i) & 0xFF;
        U16 b1 = 0;
        _7E5C_DO(card, bn);
        delay(10);
        _7E5C_DI(card, &b1);  // the eight inputs, the upper byte 0
        if (static_cast<U16>(bn + b1) != 255) {  // the input is not the complement
            err_flag = 1;
            printf("DIO error: D.Out=0x%04X,D.In=0x%04X\n", bn, b1);
        }
    }
    return result_line(err_flag, "DIO read back test");
}

// --- counters and index latches ---------------------------------------------
void out_and_wait(U16 pattern)
{
    _7E5C_DO(cno, pattern);
    delay(1);
}

// Index latches 1 to 3 into v[0] to v[2].
void read_latches(I16 v[3])
{
    for (U16 n = 0; n < 3; n++) {
        U16 raw = 0;
        _7E5C_Read_Index(cno, static_cast<U16>(n + 1), &raw);
        v[n] = static_cast<I16>(raw);
    }
}

// Counter n's line: 0 when its value lies in low..high, else 1.
U16 counter_line(U16 n, I16 value, I16 low, I16 high)
{
    if (value >= low && value <= high) {
        printf("----- Counter %d OK!!  (CNT%d=%d)\n", n, n, value);
        return 0;
    }
    printf("!!!!! Counter %d Test Error, CNT%d=%d.\n", n, n, value);
    return 1;
}

I16 counter_test(void)
{
    const U16 card = cno;  // held in a register across the calls
    U16 err = 0;
    U16 value = 0;
    U16 raw = 0;
    I16 v2 = 0, v3 = 0;
    I16 latch[3] = {0, 0, 0};

    _7E5C_Software_Reset(card);
    _7E5C_ModeSelect(card, COUNTER_MODE);
    _7E5C_CLR_IRQ0(card);
    _7E5C_CLR_IRQ1(card);
    _7E5C_Set_INT_Control(card, 0, 0);
    title_line("Counter Test", "");

    // Outputs 0 and 2 pulse together.
    for (U16 i = 0; i < FIRST_SEQUENCE_CYCLES; i++) {
        out_and_wait(0x00);
        out_and_wait(0x05);
    }
    _7E5C_Read_Cnt(card, 1, &value);
    _7E5C_Read_Cnt(card, 2, &raw);
    v2 = static_cast<I16>(raw);

    err |= counter_line(1, static_cast<I16>(value), CNT1_LOW, CNT1_HIGH);
    err |= counter_line(2, v2, CNT2_LOW, CNT2_HIGH);

    // Outputs 2 and 3 in quadrature, output 2 a quarter cycle ahead.
    out_and_wait(0x00);
    for (U16 i = 0; i < SECOND_SEQUENCE_CYCLES; i++) {
        out_and_wait(0x04);
        out_and_wait(0x0C);
        out_and_wait(0x08);
        out_and_wait(0x00);
    }
    _7E5C_Read_Cnt(card, 3, &raw);
    v3 = static_cast<I16>(raw);
    err |= counter_line(3, v3, CNT3_LOW, CNT3_HIGH);

    // No index pulse yet: the latches still hold what the reset left.
    out_and_wait(0x00);
    read_latches(latch);
    if (latch[0] == 0 && latch[1] == 0 && latch[2] == 0) {
        printf("----- Index Latch Register initial OK!!  \n");
    } else {
        printf(" !!!!! Index Latch Register Initial Error\n");
        err = 1;
    }

    // Outputs 4, 5 and 6 pulse the three index inputs together.
    out_and_wait(0x00);
    out_and_wait(INDEX_PATTERN);
    out_and_wait(0x00);
    read_latches(latch);
    if (latch[0] == LATCH1 && latch[1] == LATCH2 && latch[2] == LATCH3) {
        printf("----- Index Latch Register 1~3 Read OK!!  \n");
    } else {
        printf(" !!!!! Index Latch Register 1~3 Error,v1~3=%d,%d,%d\n", latch[0], latch[1], latch[2]);
        err = 1;
    }

    return result_line(err, "Counter Test");
}

// --- interrupts -----------------------------------------------------------------
// Entered by the card's INT1 through the vector installed by interrupt_test,
// with interrupts disabled; never re-entered.
INTERRUPT_HANDLER(isr)
{
    _7E5C_Read_Cnt(cno, 3, &pls_N);
    // The count stops at its top instead of wrapping: a card that storms for
    // the whole second must not wrap back into the accepted window.
    if (count < COUNT_CEILING) count = static_cast<I16>(count + 1);
    _7E5C_CLR_IRQ1(cno);  // the card may raise the next request

    // A 16-bit difference: a counter that wrapped still gives the true step.
    dPLS = static_cast<I16>(static_cast<U16>(pls_N - pls_NM1));
    if (count == DPLS_SAMPLE_AT) dPLS_100 = dPLS;
    Position += dPLS;
    pls_NM1 = pls_N;

    if (ISR_irqchn >= 8) outpb(PIC_SLAVE_CMD, PIC_EOI);
    outpb(PIC_MASTER_CMD, PIC_EOI);
}

I16 interrupt_test(void)
{
    const U16 card = cno;  // held in a register across the calls
    U16 err = 0;
    U16 irq_chn = 0;
    U16 vect_no;

    _7E5C_Software_Reset(card);
    delay(1);
    _7E5C_DO(card, 0x01);
    _7E5C_DO(card, 0x55);
    _7E5C_ModeSelect(card, INT_MODE_SETUP);
    _7E5C_Set_Int0Perd(card, INT0_PERIOD);
    _7E5C_Set_Int1Perd(card, INT1_PERIOD);
    _7E5C_Set_PWMPerd(card, 1, PWM1_PERIOD);
    _7E5C_ModeSelect(card, INT_MODE_RUN);
    _7E5C_CLR_IRQ0(card);
    _7E5C_CLR_IRQ1(card);

    title_line("ASIC Function Test", "");
    count = 0;
    _7E5C_Get_IRQ_Channel(card, &irq_chn);
    ISR_irqchn = irq_chn;
    // No line to count on: the card's interrupt was never enabled.
    if (irq_chn == 0) return 1;
    if (pc_own_line(irq_chn)) {
        printf("!!!!! IRQ %d is the PC's own line: the interrupt test cannot use it.\n", irq_chn);
        return 1;
    }
    vect_no = irq_chn < 8 ? irq_chn + MASTER_VECTOR_BASE : irq_chn + SLAVE_VECTOR_BASE;

    // The routine is in place before the card may interrupt, and the card
    // interrupts before its line is opened: on a line that is already open a
    // request that came before the hook would go to the previous handler,
    // which does not clear it at the card, and the edge-triggered
    // controller would never see another edge.
    disable_interrupts();
    old_isr = getvect(static_cast<U8>(vect_no));
    setvect(static_cast<U8>(vect_no), INTERRUPT_VECTOR(isr));
    enable_interrupts();
    _7E5C_Set_INT_Control(card, 0, 1);

    // A line of the slave opens the master's cascade input first.
    const U16 mask_port = irq_chn < 8 ? PIC_MASTER_MASK : PIC_SLAVE_MASK;
    if (irq_chn >= 8) {
        irq_mask = inpb(PIC_MASTER_MASK);
        outpb(PIC_MASTER_MASK, static_cast<U8>(irq_mask & PIC_CASCADE_OPEN));
    }
    irq_mask = inpb(mask_port);
    old_mask = irq_mask;
    outpb(mask_port, static_cast<U8>(irq_mask & ~(1u << (irq_chn & 7))));

    delay(COUNTING_TIME_MS);

    // ... and closed, with the card quiet, before the old routine returns.
    outpb(mask_port, static_cast<U8>(old_mask));
    _7E5C_Set_INT_Control(card, 0, 0);
    setvect(static_cast<U8>(vect_no), old_isr);

    I16 counted = count;
    if (counted >= COUNT_LOW && counted <= COUNT_HIGH) {
        printf("----- H/W INT1 Count Test OK!! (Count=%d)\n", counted);
    } else {
        printf("!!!!! H/W INT1 Count Test Error, Count=%d.\n", counted);
        err = 1;
    }
    return result_line(err, "ASIC Function Test");
}

// --- sequence and verdict -------------------------------------------------------
__attribute__((noinline)) void beep(void)
{
    sound(BEEP_HZ);
    delay(BEEP_MS);
    nosound();
}

}  // namespace

#if !defined(TARGET_DOS)
// For a host process that runs the program more than once (the fuzz target):
// every variable of the program-wide state above, as at start.
void test7e5c_reset()
{
    cno = 0;
    info = PCI_INFO{};
    count = 0;
    ISR_irqchn = 0;
    old_isr = nullptr;
    old_mask = 0;
    irq_mask = 0;
    pls_N = 0;
    pls_NM1 = 0;
    dPLS = 0;
    dPLS_100 = 0;
    Position = 0;
}
#endif

int main()
{
    U16 bn = 0;
    U16 err = 0;

    // For the whole run: a break must not end the program between hooking
    // the card's vector and putting it back.
    ignore_break();

    _7E5C_Initial(&bn, &info);
    printf("Total 7E5C board number=%d\n", bn);
    for (U16 i = 0; i < bn; i++) {
        rule();
        printf("Base address of PCI-7E5C card[%1d]: %4X\n"
               "IRQ Channel  of PCI-7E5C card[%1d]: %d\n",
               i, info.baseAddr[i], i, info.irqNo[i]);
        rule();
    }
    // What discovery refused, once, before the tests.
    const PCI_Refusal *refused = nullptr;
    const U16 refusals = _7E5C_Refusals(&refused);
    for (U16 i = 0; i < refusals; i++) _7E5C_Print_Refusal(&refused[i]);
    cno = 0;

    if (bn == 0) {
        // Nothing to test: touch no port of an empty slot and say so.
        printf("!!!!! No PCI-7E5C card found: the tests cannot run.\n");
        beep();
        printf("==========> TEST ERROR <==========\n");
        return EXIT_NOTHING_TESTED;
    }

    I16 (*const tests[])(void) = {reset_test, DIO_test, counter_test, interrupt_test};
    for (I16 (*test)(void) : tests) {
        if (test() != 0) {
            beep();
            err = 1;
        }
        rule();
    }

    // Keep the outputs moving until the operator presses a key; a cycle is
    // never cut short.
    static const U16 closing_pattern[] = {0x55, 0x5A, 0x69, 0x66};
    do {
        for (U16 pattern : closing_pattern) out_and_wait(pattern);
    } while (bioskey(1) == 0);

    if (err == 1)
        printf("==========> TEST ERROR <==========\n");
    else
        printf("==========> TEST OK <=============\n");
    getch();  // the key that ended the pattern
    // A pass is a pass only when its report was written: redirected to a
    // full disk, the lines are lost and the run says nothing tested.
    if (err == 1) return EXIT_TEST_FAILED;
    return console_lost() != 0 ? EXIT_NOTHING_TESTED : EXIT_ALL_PASSED;
}
