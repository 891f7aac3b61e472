// The runner's options and the --events report.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "runners/events.h"
#include "runners/options.h"

namespace bench {
namespace {

// Checks how a command line becomes a BenchConfig, how the fault table is written out as usage
// text and README list, and how a finished run is reported. Most tests go through parse(), which
// leaves the second argument of parse_options at its default, then look at the status before they
// read either the options or the error. Several tests walk fault_table() or bench_option_table()
// themselves, so a new row is tested without a new case here. Others pass small tables of their
// own to the text functions, to pin layout apart from the real rows. The last test needs no
// parsing: it drives a Bench by hand and searches the report's text.
ParseResult parse(std::vector<std::string> args) { return parse_options(args); }

TEST(Options, NoOptionsIsOneGoodCardAndAKeyAtTheFirstPoll)
{
    ParseResult r = parse({});
    ASSERT_EQ(r.status, ParseResult::Status::Run);
    const BenchConfig &c = r.options.config;
    // Stops the test here if the count is wrong, since the lines below index cards[0].
    ASSERT_EQ(c.cards.size(), 1u);
    EXPECT_EQ(c.cards[0].ids, CardConfig::Ids::Bridge);
    EXPECT_EQ(c.cards[0].subvendor, 0x9999);
    EXPECT_EQ(c.cards[0].subid, 0x7E5C);
    // Bit 0 of a PCI base address register marks I/O space, so 0xE001 means a block that starts at
    // port 0xE000. The bars in the tests below are written the same way.
    EXPECT_EQ(c.cards[0].bar1, 0xE001);
    EXPECT_EQ(c.cards[0].bar2, 0xE401);
    EXPECT_EQ(c.cards[0].irq, 11);
    EXPECT_TRUE(c.pci_bios);
    // Polls are counted from one: 1 is the first poll, and --key-after 0 is among the refused
    // options below.
    EXPECT_EQ(c.key_after, 1u);
    EXPECT_FALSE(c.key_early);
    EXPECT_FALSE(r.options.events);
}

TEST(Options, CardsGivenAreExactlyTheseInOrder)
{
    // Mixes both spellings of an option. In "--card=irq=0xFF" only the first equals sign ends the
    // option's name; the second belongs to the value. An empty value still adds a card, and
    // numbers may be decimal (subid=16) or hexadecimal.
    ParseResult r = parse({"--card", "ids=maker,subvendor=0x1234,subid=16,bar1=0x281,bar2=0x301,irq=5",
                           "--card=irq=0xFF", "--card", ""});
    ASSERT_EQ(r.status, ParseResult::Status::Run) << r.error;
    const auto &cards = r.options.config.cards;
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[0].ids, CardConfig::Ids::Maker);
    EXPECT_EQ(cards[0].subvendor, 0x1234);
    EXPECT_EQ(cards[0].subid, 16);
    EXPECT_EQ(cards[0].bar1, 0x281);
    EXPECT_EQ(cards[0].bar2, 0x301);
    EXPECT_EQ(cards[0].irq, 5);
    EXPECT_EQ(cards[1].irq, 0xFF);
    // The default block is free for this card because card 0 was placed at 0x281 and 0x301. Card 2
    // is given no place either and must keep clear of this one, so its bars are not compared with
    // the defaults.
    EXPECT_EQ(cards[1].bar1, 0xE001) << "keys not given keep their defaults";
    EXPECT_EQ(cards[2].subid, 0x7E5C);
}

// The flag Field of the device record Group in a given Faults.
template <auto Group, auto Field>
bool &flag_of(Faults &f)
{
    // With &Faults::asic and &AsicFaults::no_reset this is f.asic.no_reset. Each pair of member
    // pointers makes an ordinary function of one signature, which is what lets one table column
    // reach flags in records of different types. The reference points into f, so it is good only
    // as long as f lives.
    return (f.*Group).*Field;
}

// One fault that is a plain switch: the name as typed after --fault, and the function that finds
// its flag in a Faults.
struct FaultCase {
    const char *name;
    bool &(*field)(Faults &);
};

class OptionsFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(OptionsFaultTest, FaultNameSetsItsFault)
{
    ParseResult r = parse({"--fault", GetParam().name});
    ASSERT_EQ(r.status, ParseResult::Status::Run) << r.error;
    Faults got = r.options.config.faults;
    // Shows that the flag came on, not that the others stayed off; EachFaultRowSetsItsOwnMember
    // covers that.
    EXPECT_TRUE(GetParam().field(got));
}

// Faults that take a value do not fit here, as the accessor returns a bool; they are tested by
// OtherFlags and FaultsWithAValueAndTheKeyAtATime. Without a name generator the cases are numbered
// by position, so a row put in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Names, OptionsFaultTest,
                         ::testing::Values(FaultCase{"di-stuck-high", flag_of<&Faults::fixture, &FixtureFaults::di_stuck_high>},
                                           FaultCase{"di-stuck-low", flag_of<&Faults::fixture, &FixtureFaults::di_stuck_low>},
                                           FaultCase{"di-swap-0-2", flag_of<&Faults::fixture, &FixtureFaults::di_swap_0_2>},
                                           FaultCase{"no-counter-input", flag_of<&Faults::fixture, &FixtureFaults::no_counter_input>},
                                           FaultCase{"no-index", flag_of<&Faults::fixture, &FixtureFaults::no_index>},
                                           FaultCase{"latch-preset", flag_of<&Faults::asic, &AsicFaults::latch_preset>},
                                           FaultCase{"no-reset", flag_of<&Faults::asic, &AsicFaults::no_reset>},
                                           FaultCase{"no-interrupt", flag_of<&Faults::asic, &AsicFaults::no_interrupt>},
                                           FaultCase{"int-storm", flag_of<&Faults::asic, &AsicFaults::int_storm>},
                                           FaultCase{"eeprom-absent", flag_of<&Faults::eeprom, &EepromFaults::absent>},
                                           FaultCase{"eeprom-absent-low", flag_of<&Faults::eeprom, &EepromFaults::absent_low>},
                                           FaultCase{"bios-garbage-search", flag_of<&Faults::pci_bios, &PciBiosFaults::garbage_search>},
                                           FaultCase{"eeprom-stuck-busy", flag_of<&Faults::eeprom, &EepromFaults::stuck_busy>},
                                           FaultCase{"eeprom-write-protect", flag_of<&Faults::eeprom, &EepromFaults::write_protect>},
                                           FaultCase{"timer2-dead", flag_of<&Faults::speaker, &SpeakerFaults::timer2_dead>},
                                           FaultCase{"port61-toggles", flag_of<&Faults::speaker, &SpeakerFaults::port61_toggles>}));

TEST(Options, OtherFlags)
{
    // --fault is given twice, once in each spelling, and the second must add to the first:
    // int_rate and no_index are both expected below.
    ParseResult r = parse({"--no-bios", "--fault", "int-rate=150", "--fault=no-index", "--key-after", "7",
                           "--key-early", "--events"});
    ASSERT_EQ(r.status, ParseResult::Status::Run) << r.error;
    const BenchConfig &c = r.options.config;
    EXPECT_FALSE(c.pci_bios);
    // The rate is tested for being there before it is dereferenced; reading an empty optional is
    // undefined.
    ASSERT_TRUE(c.faults.asic.int_rate);
    EXPECT_DOUBLE_EQ(*c.faults.asic.int_rate, 150.0);
    EXPECT_TRUE(c.faults.fixture.no_index);
    EXPECT_EQ(c.key_after, 7u);
    EXPECT_TRUE(c.key_early);
    EXPECT_TRUE(r.options.events);
    EXPECT_EQ(parse({"--help"}).status, ParseResult::Status::Help);
}

TEST(Options, FaultsWithAValueAndTheKeyAtATime)
{
    ParseResult r = parse({"--fault", "shared-line=2.5", "--fault=bios-config-fail-after=7", "--key-at-ms", "3000"});
    ASSERT_EQ(r.status, ParseResult::Status::Run) << r.error;
    const BenchConfig &c = r.options.config;
    ASSERT_TRUE(c.faults.shared_line.rate);
    EXPECT_DOUBLE_EQ(*c.faults.shared_line.rate, 2.5);
    // The count is optional because 0 is a value of its own, meaning that configuration accesses
    // fail from the start. Given 7, seven accesses succeed and the eighth fails.
    ASSERT_TRUE(c.faults.pci_bios.config_fail_after);
    EXPECT_EQ(*c.faults.pci_bios.config_fail_after, 7u);
    ASSERT_TRUE(c.key_at);
    // The option counts milliseconds while the configuration holds virtual time, so the parser has
    // to scale it.
    EXPECT_EQ(*c.key_at, 3000 * kMillisecond);
    EXPECT_TRUE(r.options.key_given) << "a keyboard script of its own";
}

class OptionsErrorTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(OptionsErrorTest, IsRefusedWithAMessage)
{
    ParseResult r = parse(GetParam());
    EXPECT_EQ(r.status, ParseResult::Status::Error);
    EXPECT_FALSE(r.error.empty());
}

// The number cases sit just past a limit where there is one: irq=256 is one above a byte, while
// 0xFF is accepted above, and bar1=0x10000 is one above 16 bits. irq=12x shows that a number must
// be read to its end. The others are unknown words, a zero rate or count, a missing value, a value
// given to a flag, and a bare word that is no option.
INSTANTIATE_TEST_SUITE_P(
    Bad, OptionsErrorTest,
    ::testing::Values(std::vector<std::string>{"--card", "ids=other"}, std::vector<std::string>{"--card", "irq=256"},
                      std::vector<std::string>{"--card", "bar1=0x10000"}, std::vector<std::string>{"--card", "bar2=-1"},
                      std::vector<std::string>{"--card", "irq=12x"}, std::vector<std::string>{"--card", "colour=1"},
                      std::vector<std::string>{"--card", "irq"}, std::vector<std::string>{"--card"},
                      std::vector<std::string>{"--fault", "on-fire"}, std::vector<std::string>{"--fault", "int-rate=0"},
                      std::vector<std::string>{"--fault", "int-rate=fast"}, std::vector<std::string>{"--key-after", "0"},
                      std::vector<std::string>{"--fault", "shared-line=0"},
                      std::vector<std::string>{"--fault", "bios-config-fail-after=x"},
                      std::vector<std::string>{"--key-at-ms", "-1"}, std::vector<std::string>{"--key-at-ms"},
                      std::vector<std::string>{"--key-after"}, std::vector<std::string>{"--no-bios=1"},
                      std::vector<std::string>{"card"}, std::vector<std::string>{"--verbose"}));

// Cards whose blocks the command line does not place get ports of their
// own, clear of every block it places (a card's, a device's): two cards on
// one block decode each other's accesses.  Blocks placed on purpose stay
// where they are given, shared or not.
struct PlaceCase {
    const char *name;
    std::vector<std::string> args;
    // Compared in the order of the --card options, not in the order of the ports.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> bars;  // each card's bar1, bar2
};

class CardPlaces : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(CardPlaces, AreTheirOwnUnlessGiven)
{
    const ParseResult r = parse(GetParam().args);
    ASSERT_EQ(r.status, ParseResult::Status::Run) << r.error;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> bars;
    for (const CardConfig &c : r.options.config.cards) bars.emplace_back(c.bar1, c.bar2);
    EXPECT_EQ(bars, GetParam().bars);
}

// A block that is taken moves on by 0x100: bar1 from 0xE001 to 0xE101, bar2 from 0xE401 to 0xE501.
// In AGivenPlaceIsAvoided the first card yields to the second, so places can be dealt out only
// after the whole command line is read. In the last case the device covers 0xE000 to 0xE07F, which
// pushes bar1 to 0xE101 but leaves bar2 at 0xE401: the two blocks are placed independently.
INSTANTIATE_TEST_SUITE_P(
    Rows, CardPlaces,
    ::testing::Values(
        PlaceCase{"OneCard", {"--card", "irq=5"}, {{0xE001, 0xE401}}},
        PlaceCase{"TwoCardsWithoutPlaces", {"--card", "irq=5", "--card", "irq=10"}, {{0xE001, 0xE401}, {0xE101, 0xE501}}},
        PlaceCase{"AGivenPlaceIsAvoided",
                  {"--card", "", "--card", "bar1=0xE001,bar2=0xE401"},
                  {{0xE101, 0xE501}, {0xE001, 0xE401}}},
        PlaceCase{"OneBlockGiven", {"--card", "bar2=0xE401", "--card", ""}, {{0xE001, 0xE401}, {0xE101, 0xE501}}},
        PlaceCase{"GivenPlacesMayShare",
                  {"--card", "bar1=0xD001,bar2=0xD401", "--card", "bar1=0xD001,bar2=0xD401"},
                  {{0xD001, 0xD401}, {0xD001, 0xD401}}},
        PlaceCase{"ADevicesBlockIsAvoided", {"--device", "bar0=0xE000:0x80", "--card", ""}, {{0xE101, 0xE401}}}),
    [](const auto &info) { return std::string(info.param.name); });

// Devices 0 and 1 of bus 0 are the PC's own bridges: said so, not "given
// twice"; on a bus of the cards' own (linuxrun's) they are free.
TEST(Options, TheHostAndIsaBridgesDevicesAreNamed)
{
    EXPECT_EQ(parse({"--card", "dev=0"}).error,
              "PCI device 0 of bus 0 is the PC's own, the host bridge (cards and devices from 2 up)");
    EXPECT_EQ(parse({"--device", "dev=1,bar0=0xB000:32"}).error,
              "PCI device 1 of bus 0 is the PC's own, the ISA bridge (cards and devices from 2 up)");
    // Calls parse_options directly because parse() keeps the default, under which both of these
    // device numbers were just refused.
    const ParseResult own_bus = parse_options({"--card", "dev=0", "--card", "dev=1"}, false);
    ASSERT_EQ(own_bus.status, ParseResult::Status::Run) << own_bus.error;
    EXPECT_EQ(own_bus.options.config.cards[1].slot.device, 1);
}

TEST(Options, TooManyCardsAreRefused)
{
    std::vector<std::string> args;
    // The <= makes kMaxCards + 1 cards, the smallest number that must be refused.
    for (std::size_t i = 0; i <= kMaxCards; ++i) args.insert(args.end(), {"--card", ""});
    EXPECT_EQ(parse(args).status, ParseResult::Status::Error);
}

TEST(Options, UsageNamesEveryOption)
{
    std::string u = usage("test7e5c-sim");
    for (const char *o : {"--card", "--no-bios", "--fault", "--key-after", "--key-early", "--events", "--help",
                          "int-rate=N", "eeprom-write-protect", "--key-at-ms", "int-storm", "shared-line=HZ",
                          "eeprom-absent-low", "bios-garbage-search", "bios-config-fail-after=N", "timer2-dead",
                          "port61-toggles"})
        EXPECT_NE(u.find(o), std::string::npos) << o;
}

// The runners sort their arguments by this table: an option missing from it,
// or one said to take no value that takes one, would swallow the program's
// name or pass an option's value on as the program.
TEST(Options, TableIsWhatTheParserKnows)
{
    for (const OptionRow &o : bench_option_table()) {
        const std::string name(o.name);
        std::vector<std::string> args{name};
        // "x" need not be a good value for the option. An error about the value is accepted below;
        // only "unknown option" is ruled out.
        if (o.value == OptionValue::Required) args.push_back("x");
        ParseResult r = parse(args);
        EXPECT_EQ(r.error.find("unknown option"), std::string::npos) << name << ": " << r.error;
        if (o.value == OptionValue::Required) {
            ParseResult bare = parse({name});
            // --help is left out because it ends parsing with the status Help, so a stray word
            // after it need not be an error.
            EXPECT_EQ(bare.status, ParseResult::Status::Error) << name << " takes a value";
        } else if (name != "--help" && name != "-h") {
            // The exact message proves that the flag left x alone: had it taken x as its value,
            // the complaint would be a different one or none.
            EXPECT_EQ(parse({name, "x"}).error, "unknown option x") << name << " takes no next argument";
        }
        if (name != "-h") {
            EXPECT_NE(usage("test7e5c-sim").find(name), std::string::npos) << name;
        }
    }
}

// bench/README.md's list of faults is the fault table's: every row there,
// and nothing else.
TEST(Options, ReadmeListsExactlyTheFaultTable)
{
    std::ifstream file(BENCH_README);
    ASSERT_TRUE(file) << BENCH_README;
    std::stringstream text;
    text << file.rdbuf();
    const std::string readme = text.str();
    // The newlines on both sides make this match the whole heading line and not a longer heading
    // that starts alike.
    const auto from = readme.find("\n## Faults\n");
    ASSERT_NE(from, std::string::npos);
    // Starts one character on so as not to find the same heading again. A "###" heading does not
    // end the section, for the pattern wants a space after two signs. If no heading follows, to is
    // npos and substr stops at the end of the text.
    const auto to = readme.find("\n## ", from + 1);
    std::set<std::string> listed;
    std::istringstream section(readme.substr(from, to - from));
    for (std::string line; std::getline(section, line);)
        if (line.rfind("| `", 0) == 0) listed.insert(line.substr(3, line.find('`', 3) - 3));
    std::set<std::string> table;
    for (const FaultRow &f : fault_table()) table.insert(f.option());
    // Sets ignore order and repeated rows; the next test compares the text itself and catches
    // those.
    EXPECT_EQ(listed, table);
}

// And it is the text the table writes, word for word.
TEST(Options, ReadmeListIsTheOneTheTableWrites)
{
    std::ifstream file(BENCH_README);
    ASSERT_TRUE(file) << BENCH_README;
    std::stringstream text;
    text << file.rdbuf();
    const std::optional<std::string> list = fault_list_in(text.str());
    ASSERT_TRUE(list) << "bench/README.md has lost the lines around its list of faults:\n"
                      << kFaultListBegin << kFaultListEnd;
    EXPECT_EQ(*list, fault_list_markdown())
        << "bench/README.md's list of faults is not the fault table's; write it anew with\n"
           "    cmake --build build --target fault-list";
}

// The list goes between the two lines and nowhere else; without them the
// README is left alone.
TEST(Options, FaultListReplacesOnlyWhatStandsBetweenItsLines)
{
    const std::string before = "# Title\n\n" + std::string(kFaultListBegin);
    const std::string after = std::string(kFaultListEnd) + "\nThe rest.\n";
    const std::optional<std::string> written = with_fault_list(before + "| `old-fault` | gone |\n" + after);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, before + fault_list_markdown() + after);
    EXPECT_EQ(fault_list_in(*written), fault_list_markdown());
    // A begin line without its end line must give nothing, or the rest of the README would be
    // overwritten.
    EXPECT_FALSE(with_fault_list("# Title\n" + std::string(kFaultListBegin) + "no end line\n"));
    EXPECT_FALSE(fault_list_in("# Title\n"));
}

// A row joins its device's group in the usage text and the README's list
// wherever it stands in the table: new rows go at the table's end (the
// fuzzer's bytes follow its order), and the texts must not split a device.
TEST(Options, FaultRowsGroupByDeviceWhateverTheirPlace)
{
    // The fixture's two rows are kept apart by a PC row on purpose. Fields left out take their
    // defaults, so those two are plain flags, while the PC row has a kind and a value name, which
    // show up as "=HZ". Its member function is null: writing the texts must not call it.
    const FaultRow rows[] = {
        {"first-fixture-fault", "help one", "text one", FixtureFaults::kGroup, FixtureFaults::kDevice},
        {"a-pc-fault", "help two", "text two", SharedLineFaults::kGroup, SharedLineFaults::kDevice,
         FaultRow::Kind::Rate, nullptr, "pulses", "HZ"},
        {"second-fixture-fault", "help three", "text three", FixtureFaults::kGroup, FixtureFaults::kDevice},
    };
    // Groups come in the order of their first rows, and rows keep the table's order within a
    // group. The option with its value name fills a column 26 characters wide, so "a-pc-fault=HZ",
    // 13 long, is followed by 13 spaces.
    EXPECT_EQ(fault_usage_lines(rows), "                       of the loop-back fixture:\n"
                                       "                         first-fixture-fault       help one\n"
                                       "                         second-fixture-fault      help three\n"
                                       "                       of the PC:\n"
                                       "                         a-pc-fault=HZ             help two\n");
    // The last column does not follow from the group: the PC row too says "every runner" here, as
    // it names no narrower set of machines.
    EXPECT_EQ(fault_list_markdown(rows), "| Option | Effect | Served by |\n|---|---|---|\n"
                                         "| `first-fixture-fault` | text one | every runner |\n"
                                         "| `second-fixture-fault` | text three | every runner |\n"
                                         "| `a-pc-fault=HZ` | text two | every runner |\n");
}

// The PC's devices each have a record of their own, and their rows still
// stand under one heading, "of the PC:", in the table's order.
TEST(Options, ThePcsDevicesListTheirFaultsUnderOneHeading)
{
    // Three different devices share the PC's group, and the fixture row stands between the first
    // and second of them. Grouping by device, or starting a heading whenever the group changes,
    // would print "of the PC:" more than once.
    const FaultRow rows[] = {
        {"a-line-fault", "help one", "text one", SharedLineFaults::kGroup, SharedLineFaults::kDevice},
        {"a-fixture-fault", "help two", "text two", FixtureFaults::kGroup, FixtureFaults::kDevice},
        {"a-timer-fault", "help three", "text three", SpeakerFaults::kGroup, SpeakerFaults::kDevice},
        {"a-bios-fault", "help four", "text four", PciBiosFaults::kGroup, PciBiosFaults::kDevice},
    };
    EXPECT_EQ(fault_usage_lines(rows), "                       of the PC:\n"
                                       "                         a-line-fault              help one\n"
                                       "                         a-timer-fault             help three\n"
                                       "                         a-bios-fault              help four\n"
                                       "                       of the loop-back fixture:\n"
                                       "                         a-fixture-fault           help two\n");
    EXPECT_EQ(fault_list_markdown(rows), "| Option | Effect | Served by |\n|---|---|---|\n"
                                         "| `a-line-fault` | text one | every runner |\n"
                                         "| `a-timer-fault` | text three | every runner |\n"
                                         "| `a-bios-fault` | text four | every runner |\n"
                                         "| `a-fixture-fault` | text two | every runner |\n");
}

// Each row of the table sets its own member, and only that one.
TEST(Options, EachFaultRowSetsItsOwnMember)
{
    for (const FaultRow &f : fault_table()) {
        // 3 is a valid rate as well as a valid count, so one value does for the rows that are not
        // flags.
        const std::string arg = std::string(f.name) + (f.kind == FaultRow::Kind::Flag ? "" : "=3");
        ParseResult r = parse({"--fault", arg});
        ASSERT_EQ(r.status, ParseResult::Status::Run) << arg << ": " << r.error;
        const Faults &got = r.options.config.faults;
        for (const FaultRow &g : fault_table()) {
            // Rows are told apart by address, which works because both loops refer to the elements
            // of one and the same table. Two rows that set the same member by mistake would both
            // read as set here.
            EXPECT_EQ(g.is_set(got), &g == &f) << arg << " and " << g.name;
        }
    }
}

TEST(Events, ReportListsTonesMasksVectorsInterruptsAndTime)
{
    Bench bench(BenchConfig{});
    // The PC's timer divides 1193182 Hz by a whole number: 2000 Hz gives 596.59, cut to 596, and
    // that sounds at about 2002 Hz, the figure expected below.
    bench.speaker_on(2000);
    bench.advance_to(bench.now() + 500 * kMillisecond);
    bench.speaker_off();
    // 0xBC to 0xB8 clears bit 2, the line through which the slave controller reaches the master.
    // The slave's own mask is not written, so it must be reported unchanged.
    bench.io_write(8, 0x21, 0xB8);
    bench.io_read(8, 0x80);
    CpuReport cpu;
    cpu.vectors_not_restored.push_back({0x73, "bios", "handler@0x1"});
    cpu.unexpected.push_back({2 * kMillisecond, 0x0D, 5});
    std::string s = format_events(bench, cpu);
    // The start is not 0 because switching the speaker on takes virtual time itself. The newline
    // in the pattern pins the end of the line, so further digits or fields would fail.
    EXPECT_NE(s.find("tone hz=2002 start_ms=0.002 length_ms=500.001\n"), std::string::npos) << s;
    EXPECT_NE(s.find("pic master mask=0xB8 initial=0xBC\n"), std::string::npos) << s;
    EXPECT_NE(s.find("pic slave mask=0xFF initial=0xFF\n"), std::string::npos) << s;
    EXPECT_NE(s.find("vector-not-restored vector=0x73 initial=bios final=handler@0x1\n"), std::string::npos) << s;
    EXPECT_NE(s.find("unexpected-interrupt vector=0x0D line=5 at_ms=2.000\n"), std::string::npos) << s;
    EXPECT_NE(s.find("unclaimed-port port=0x0080 reads=1 writes=0\n"), std::string::npos) << s;
    // The last digits are left open, since the port accesses after the tone add a little to the
    // 500 ms.
    EXPECT_NE(s.find("virtual-time ms=500.00"), std::string::npos) << s;
}

}  // namespace
}  // namespace bench
