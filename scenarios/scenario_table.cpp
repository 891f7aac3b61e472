#include "scenario_table.h"

#include "report_lines.h"

namespace scenarios {
namespace {

using namespace report;

std::string card(int i, const std::string &base, int irq) { return rule + base_address(i, base) + irq_channel(i, irq) + rule; }

// --- the four tests -------------------------------------------------------------
const std::string reset_head = "\n" + reset_title + "\n";
const std::string reset_passed = reset_head + reset_ok;

const std::string dio_head = "\n" + dio_title + "\n";
const std::string dio_passed = dio_head + dio_ok;

// All eight patterns read back as `in`.
std::string dio_all_stuck(int in)
{
    std::string s = dio_head;
    for (int bit = 0; bit < 8; ++bit) s += dio_mismatch(1 << bit, in);
    return s + dio_error;
}

const std::string counter_head = "\n" + counter_title + "\n";
const std::string counters_ok = counter_value_ok(1, -1000) + counter_value_ok(2, 1000) + counter_value_ok(3, -400);
const std::string counter_passed = counter_head + counters_ok + latch_initial_ok + latch_read_ok + counter_ok;

const std::string int_head = "\n" + interrupt_title + "\n";
// A good card interrupts every 4.866 ms: 205 times in the counting second.
constexpr int good_count = 205;

std::string int_ok(int count = good_count) { return int_head + int1_ok(count) + interrupt_ok; }

std::string int_error(int count) { return int_head + int1_error(count) + interrupt_error; }

struct Tests {
    std::string reset = reset_passed;
    std::string dio = dio_passed;
    std::string counter = counter_passed;
    std::string interrupt = int_ok();
};

std::string run(const std::string &list, const Tests &t, bool ok)
{
    return list + t.reset + rule + t.dio + rule + t.counter + rule + t.interrupt + rule +
           (ok ? verdict_ok : verdict_error);
}

const std::string one_good_card = board_count(1) + card(0, "E000", 11);

const std::string nothing_found = board_count(0) + report::no_card + verdict_error;
// Nothing tested, for the reasons given before the tests.
std::string no_card_because(const std::string &reasons) { return board_count(0) + reasons + report::no_card + verdict_error; }

std::string refused(int line) { return int_head + refused_line(line); }

std::vector<Scenario> build()
{
    std::vector<Scenario> s;
    auto add = [&](std::string name, std::vector<std::string> args, std::string report, int tones, int line = 11) {
        int exit_status = tones == 0 ? 0 : 1;
        s.push_back({std::move(name), std::move(args), std::move(report), exit_status, tones, line});
    };
    // No card could be tested: the error verdict with its tone, exit status 2.
    auto add_untested = [&](std::string name, std::vector<std::string> args, std::string report) {
        s.push_back({std::move(name), std::move(args), std::move(report), 2, 1, 0});
    };

    add("GoodCard", {}, run(one_good_card, {}, true), 0);

    // --- the fixture's digital lines ---------------------------------------------
    {
        Tests t;
        t.reset = reset_head + io_warning + reset_ok;
        t.dio = dio_all_stuck(0xFF);
        add("InputsStuckHigh", {"--fault", "di-stuck-high"}, run(one_good_card, t, false), 1);
    }
    {
        Tests t;
        t.reset = reset_head + io_warning + reset_error;
        t.dio = dio_all_stuck(0x00);
        add("InputsStuckLow", {"--fault", "di-stuck-low"}, run(one_good_card, t, false), 2);
    }
    {
        // 0x5A and 0x00 have the same level on lines 0 and 2: the reset test
        // cannot see the swap.
        Tests t;
        t.dio = dio_head + dio_mismatch(0x01, 0xFB) + dio_mismatch(0x04, 0xFE) + dio_error;
        add("InputsZeroAndTwoSwapped", {"--fault", "di-swap-0-2"}, run(one_good_card, t, false), 1);
    }
    {
        Tests t;
        t.reset = reset_head + reset_error;
        add("ResetDoesNotClearOutputs", {"--fault", "no-reset"}, run(one_good_card, t, false), 1);
    }

    // --- counters and latches --------------------------------------------------------
    {
        Tests t;
        t.counter = counter_head +
                    counter_value_error(1, 0) + counter_value_error(2, 0) + counter_value_error(3, 0) +
                    latch_initial_ok + latch_read_error(0, 0, 0) +
                    counter_error;
        add("NoCounterInput", {"--fault", "no-counter-input"}, run(one_good_card, t, false), 1);
    }
    {
        Tests t;
        t.counter = counter_head + counters_ok + latch_initial_ok + latch_read_error(0, 0, 0) +
                    counter_error;
        add("NoIndexPulse", {"--fault", "no-index"}, run(one_good_card, t, false), 1);
    }
    {
        Tests t;
        t.counter = counter_head + counters_ok + latch_initial_error + latch_read_ok + counter_error;
        add("LatchesPreset", {"--fault", "latch-preset"}, run(one_good_card, t, false), 1);
    }

    // --- interrupts -------------------------------------------------------------------
    {
        Tests t;
        t.interrupt = int_error(0);
        add("NoInterrupt", {"--fault", "no-interrupt"}, run(one_good_card, t, false), 1);
    }
    for (int rate : {100, 202, 209, 300}) {
        Tests t;
        t.interrupt = int_error(rate);
        add("InterruptRate" + std::to_string(rate), {"--fault", "int-rate=" + std::to_string(rate)},
            run(one_good_card, t, false), 1);
    }
    for (int rate : {203, 208}) {
        Tests t;
        t.interrupt = int_ok(rate);
        add("InterruptRate" + std::to_string(rate), {"--fault", "int-rate=" + std::to_string(rate)},
            run(one_good_card, t, true), 0);
    }
    for (int line : {3, 5, 9, 15}) {
        add("Line" + std::to_string(line), {"--card", "irq=" + std::to_string(line)},
            run(board_count(1) + card(0, "E000", line), {}, true), 0, line);
    }
    {
        // No usable line: the interrupt test ends after its headline.
        Tests t;
        t.interrupt = int_head;
        for (const char *irq : {"0", "1", "16", "0xFF"})
            add(std::string("NoLineIrq") + (irq[1] == 'x' ? "FF" : irq), {"--card", std::string("irq=") + irq},
                run(board_count(1) + card(0, "E000", 0), t, false), 1, 0);
    }

    {
        // An EEPROM that gives the card no interrupt pin (word 6 = 0): the
        // BIOS routes and writes no line for it, so 3Ch keeps its reset 0
        // whatever irq= says, and INTA# reaches no line; the interrupt test
        // ends after its headline, as with no line at all.
        Tests t;
        t.interrupt = int_head;
        add("NoInterruptPin", {"--card", "eeprom=" SCENARIO_IMAGES "/NOPIN.EEP,irq=11"},
            run(board_count(1) + card(0, "E000", 0), t, false), 1, 0);
    }

    // --- interrupt hygiene under hostile interrupt sources ----------------------------
    // In every one the program ends, its count line says what it counted, and
    // the checks find the vector and the masks as they were.
    {
        // Far above the window: every request is served and counted, 5000 in
        // the second.
        Tests t;
        t.interrupt = int_error(5000);
        add("InterruptRate5000", {"--fault", "int-rate=5000"}, run(one_good_card, t, false), 1);
    }
    for (int line : {11, 5}) {
        // A storm: the request is back a tick after every clear, so the
        // routine runs back to back for the whole second, far more often
        // than a 16-bit count holds; the count stops at its top.
        Tests t;
        t.interrupt = int_error(32767);
        add("InterruptStormOnLine" + std::to_string(line),
            {"--card", "irq=" + std::to_string(line), "--fault", "int-storm"},
            run(board_count(1) + card(0, "E000", line), t, false), 1, line);
    }
    {
        Tests t;
        t.interrupt = int_error(0);
        add("NeverInterruptsOnLine5", {"--card", "irq=5", "--fault", "no-interrupt"},
            run(board_count(1) + card(0, "E000", 5), t, false), 1, 5);
    }
    {
        // Another device pulses the card's line every 10 ms from power-up.
        // The routine does not ask the card whether the interrupt was its
        // own, so it counts the 100 pulses of the second (2490 to 3480 ms)
        // and the one of 2480 ms that waited, latched, for the line to open:
        // 205 + 101.
        Tests t;
        t.interrupt = int_error(306);
        add("SharedLinePulsedAt100Hz", {"--fault", "shared-line=100"}, run(one_good_card, t, false), 1);
    }
    {
        // Every millisecond: the 1000 pulses of the second and the one that
        // waited, latched, for the line to open, 205 + 1001.  Both runners
        // count the same: their clocks move at the same events, so the
        // second starts at the same phase of the pulses on both.
        Tests t;
        t.interrupt = int_error(1206);
        add("SharedLinePulsedAt1kHz", {"--fault", "shared-line=1000"}, run(one_good_card, t, false), 1);
    }
    // Every 500 ms, the pulses of 2500 and 3000 ms and the waiting one of
    // 2000 ms make 208: still inside 203..208, the test cannot tell.
    {
        Tests t;
        t.interrupt = int_ok(208);
        add("SharedLinePulsedAt2HzGoesUnnoticed", {"--fault", "shared-line=2"}, run(one_good_card, t, true), 0);
    }

    // --- several faults at once: one tone for each failing test ------------------------
    {
        Tests t;
        t.reset = reset_head + reset_error;
        t.interrupt = int_error(0);
        add("TwoTestsFail", {"--fault", "no-reset", "--fault", "no-interrupt"}, run(one_good_card, t, false), 2);
    }

    // --- discovery and the card list ---------------------------------------------------
    add("TwoCards", {"--card", "bar1=0xE001,bar2=0xE401,irq=11", "--card", "bar1=0xD001,bar2=0xD401,irq=10"},
        run(board_count(2) + card(0, "E000", 11) + card(1, "D000", 10), {}, true), 0);
    add("TwoCardsUnderTheMakersIds",
        {"--card", "ids=maker,bar1=0xE001,bar2=0xE401", "--card", "ids=maker,bar1=0xD001,bar2=0xD401,irq=5"},
        run(board_count(2) + card(0, "E000", 11) + card(1, "D000", 5), {}, true), 0);
    add("LowBasePrintedWithABlank", {"--card", "bar1=0x0301,bar2=0x0401"},
        run(board_count(1) + card(0, " 300", 11), {}, true), 0);
    // The bridge's register block at an address with bit 7 set is moved to
    // the 256-port block after the ASIC's.
    add("BridgeBlockMoved", {"--card", "bar1=0xE081,bar2=0xE401"},
        run(board_count(1) + card(0, "E500", 11), {}, true), 0);
    add("ForeignBoardSkipped", {"--card", "subvendor=0x1234", "--card", "bar1=0xD001,bar2=0xD401"},
        run(board_count(1) + card(0, "D000", 11), {}, true), 0);
    // Each pair of ids has its own search index: a foreign board on the
    // bridge's ids at index 0 does not hide the card under the maker's.
    add("MakerIdCardBesideAForeignBoard",
        {"--card", "subvendor=0x1234", "--card", "ids=maker,bar1=0xD001,bar2=0xD401"},
        run(board_count(1) + card(0, "D000", 11), {}, true), 0);
    add_untested("OnlyAForeignBoard", {"--card", "subvendor=0x1234"}, nothing_found);
    add_untested("NoPciBios", {"--no-bios"}, no_card_because(no_pci_bios));

    // --- a PCI BIOS that packs the I/O blocks ------------------------------------------
    // Two cards as a real BIOS leaves them: card 0 BAR2 C000h, card 1 C100h,
    // card 0 BAR1 C200h, card 1 C280h (C281h with the I/O bit, bit 7 set).
    // Card 1's bridge block would move onto card 0's: it is not used.
    add("PackedTwoCardBus", {"--bios-assign", "--card", "", "--card", ""},
        run(board_count(1) + card(0, "C200", 11) + not_used_move("00:09.0", "C200", "00:08.0"), {}, true), 0);
    // A foreign board on the same bridge first: its bridge block is where
    // the card's would move.
    add_untested("ForeignBoardBeforeTheCard", {"--bios-assign", "--card", "subvendor=0x1234", "--card", ""},
                 no_card_because(not_used_move("00:09.0", "C200", "00:08.0")));
    // A foreign board of another make with a 128-port block before the card:
    // the BIOS packs it at C100h, the card's BAR1 at C180h must move there.
    add_untested("ForeignDeviceBeforeTheCard", {"--bios-assign", "--device", "bar0=bios:0x80", "--card", ""},
                 no_card_because(not_used_move("00:09.0", "C100", "00:08.0")));
    // The same foreign board with its block elsewhere: the card moves and
    // is tested.
    add("ForeignDeviceElsewhere", {"--device", "bar0=0xB000:0x80", "--card", "bar1=0xE081,bar2=0xE401"},
        run(board_count(1) + card(0, "E500", 11), {}, true), 0);
    // Behind a PCI-to-PCI bridge (the presence check's last bus is 1): the
    // card's move stays inside the bridge's window, packed by the BIOS.
    add("CardBehindAPciBridge", {"--bios-assign", "--bridge", "--card", "bus=1,irq=10"},
        run(board_count(1) + card(0, "C100", 10), {}, true), 0, 10);
    // A BIOS that answers the BAR1 rewrite as done and keeps its own
    // assignment: the card is left alone, its registers untouched.
    add_untested("RefusedBar1Rewrite", {"--card", "bar1=0xE081", "--fault", "bios-config-write-ignored"},
                 no_card_because(not_used_not_moved("00:08.0", "E500")));
    // Configuration reads fail from the sixth on: the scan before the move
    // cannot finish, and the card is not moved.
    add_untested("ScanReadFailsBeforeTheMove", {"--card", "bar1=0xE081", "--fault", "bios-config-fail-after=5"},
                 no_card_because(scan_read_failed("00:00.0", "00:08.0")));
    {
        // Thirteen cards: twelve listed, the test on the first.
        std::vector<std::string> args;
        std::string list = board_count(12);
        for (int i = 0; i < 13; ++i) {
            char bars[64], base[8];
            std::snprintf(bars, sizeof bars, "bar1=0x%04X,bar2=0x%04X", 0x8001 + 0x200 * i, 0x8101 + 0x200 * i);
            args.insert(args.end(), {"--card", bars});
            std::snprintf(base, sizeof base, "%04X", 0x8000 + 0x200 * i);
            if (i < 12) list += card(i, base, 11);
        }
        add("MoreThanTwelveCards", args, run(list + more_than_twelve, {}, true),
            0);
    }

    {
        // Thirteen cards, all packed by the BIOS: ASIC blocks C000h to CC00h,
        // then the bridge blocks from CD00h, every second one at xx80h and to
        // move onto the next card's ASIC block.  The six odd cards are
        // refused and take no place in the table: the seven even ones are
        // stored, the thirteenth (CC00h) among them.
        std::vector<std::string> args = {"--bios-assign"};
        std::string list, refusals;
        int stored = 0;
        for (int i = 0; i < 13; ++i) {
            args.insert(args.end(), {"--card", "bars=bios"});
            char name[16], base[8];
            std::snprintf(name, sizeof name, "00:%02x.0", 8 + i);
            if (i % 2 == 0) {
                std::snprintf(base, sizeof base, "%04X", 0xCD00 + 0x80 * i);
                list += card(stored++, base, 11);
            } else {
                std::snprintf(base, sizeof base, "%04X", 0xC000 + 0x100 * (i + 1));
                char holder[16];
                std::snprintf(holder, sizeof holder, "00:%02x.0", 8 + i + 1);
                refusals += not_used_move(name, base, holder);
            }
        }
        add("ThirteenPackedCardsSixRefused", args, run(board_count(stored) + list + refusals, {}, true), 0);
    }
    // A BIOS out of room leaves the bridge blocks unassigned (BAR1 0, I/O
    // decoding off): from FE00h the two ASIC blocks fill the last 512 ports.
    // The program refuses both cards, for their bridge block at 0.
    add_untested("BiosAssignOutOfRoom", {"--bios-assign=0xFE00", "--card", "", "--card", ""},
                 no_card_because(not_used_low("00:08.0", "0000") + not_used_low("00:09.0", "0000")));

    // --- the PC's timer: the waits fall back to the BIOS, and still hold ---------------
    add("TimerChannel2Dead", {"--fault", "timer2-dead"}, run(one_good_card, {}, true), 0);
    add("Port61BitsToggleAtEveryRead", {"--fault", "port61-toggles"}, run(one_good_card, {}, true), 0);

    // --- hostile PCI BIOS answers and base address registers ----------------------------
    // Every search "found", at places with no device: the search runs to its
    // last index and finds no card.
    add_untested("BiosFindsGarbage", {"--fault", "bios-garbage-search"}, nothing_found);
    add_untested("BiosConfigReadsFailFromTheStart", {"--fault", "bios-config-fail-after=0"},
                 no_card_because(config_read_failed("00:08.0")));
    // The first card's five reads succeed, the second card's fail at its
    // third (BAR2): the second card is not counted.
    add("BiosConfigReadsFailHalfWay",
        {"--card", "bar1=0xE001,bar2=0xE401", "--card", "bar1=0xD001,bar2=0xD401,irq=10", "--fault",
         "bios-config-fail-after=7"},
        run(one_good_card + config_read_failed("00:09.0"), {}, true), 0);
    // Blocks among the PC's own ports (BAR2 0021h reads 0001h: unassigned;
    // BAR1 0041h likewise): the card is not driven.
    add_untested("AsicBlockAmongThePcsPorts", {"--card", "bar2=0x0021"},
                 no_card_because(not_used_low("00:08.0", "0000")));
    add_untested("BridgeBlockAmongThePcsPorts", {"--card", "bar1=0x0041"},
                 no_card_because(not_used_low("00:08.0", "0000")));
    // A bridge block at 80h with the move bit set is moved away before use.
    // Until then it decodes the slave 8259A's ports too, which no BIOS
    // would leave; the move ends that.
    add("BridgeBlockMovedOutOfThePcsPorts", {"--card", "bar1=0x00C1"},
        run(board_count(1) + card(0, "E500", 11), {}, true), 0);
    s.back().power_up_double_decodes = {"0x00A0 pic-slave 00:08.0"};

    // --- the interrupt test's hold on the PC ------------------------------------------
    {
        // Line 6 is open before the test (the floppy's), and the card
        // interrupts from the moment its interrupt is enabled: the vector is
        // hooked first, so every request is the routine's and the count runs
        // to its top, as the storm's does.  Enabled before the hook, the
        // first request went to the BIOS's handler, which does not clear it
        // at the card, and the count was 0.  A million a second, faster
        // than the routine runs, and 300,000 a second, slower, on both
        // runners.
        Tests t;
        t.interrupt = int_error(32767);
        add("LineAlreadyOpenBeforeTheTest", {"--card", "irq=6", "--fault", "int-rate=1000000"},
            run(board_count(1) + card(0, "E000", 6), t, false), 1, 6);
        add("LineAlreadyOpenBeforeTheTestAt300k", {"--card", "irq=6", "--fault", "int-rate=300000"},
            run(board_count(1) + card(0, "E000", 6), t, false), 1, 6);
    }
    // Lines the PC owns: the cascade, the real-time clock, the coprocessor.
    // The test refuses them; no vector or mask is touched.  On line 8 the
    // clock's periodic interrupt runs all the while and is never lost.
    for (int line : {2, 8, 13}) {
        Tests t;
        t.interrupt = refused(line);
        std::vector<std::string> args = {"--card", "irq=" + std::to_string(line)};
        if (line == 8) args.push_back("--rtc-periodic");
        add("RefusedLine" + std::to_string(line), args, run(board_count(1) + card(0, "E000", line), t, false), 1, 0);
    }
    // Ctrl-C in the middle of the counting second: the program's break
    // handler ignores it, the count and the vector come out as always.
    add("BreakDuringTheCountingSecond", {"--break-at-ms", "3000"}, run(one_good_card, {}, true), 0);

    // --- the keyboard -------------------------------------------------------------------
    add("KeyPressedDuringTheTests", {"--key-early"}, run(one_good_card, {}, true), 0);
    add("KeyAfterThreeCycles", {"--key-after", "3"}, run(one_good_card, {}, true), 0);
    // A key pressed during the interrupt test's second disturbs nothing:
    // it waits until the closing pattern asks.
    add("KeyPressedDuringTheInterruptTest", {"--key-at-ms", "3000"}, run(one_good_card, {}, true), 0);
    add("KeyPressedWellAfterTheTests", {"--key-at-ms", "6000"}, run(one_good_card, {}, true), 0);
    return s;
}

}  // namespace

const std::vector<Scenario> &all()
{
    static const std::vector<Scenario> table = build();
    return table;
}

}  // namespace scenarios
