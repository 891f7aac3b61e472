// The bench's EEPROM images: the reference image built in from
// eeprom/PCI7E5C.EEP, a card's identifiers as its bridge loads them from its
// EEPROM (a blank board's defaults included), image files on the command
// line and --eeprom-out, and the EEPROM utility's port policy.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench.h"
#include "devices/card.h"
#include "devices/eeprom_image.h"
#include "runners/options.h"

namespace bench {
namespace {

// Binary mode keeps the CR LF line ends as written, which the EepromOut test compares byte for
// byte. A file that cannot be opened gives an empty string, so the caller's comparison fails.
std::string read_file(const std::filesystem::path &p)
{
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(EepromImages, TheReferenceImageIsTheFileAndTheDefaultCardsImage)
{
    Eeprom93c46::Image from_file{};
    std::string error;
    ASSERT_TRUE(load_eeprom_file(EE_REFERENCE_FILE, from_file, error)) << error;
    EXPECT_EQ(reference_eeprom_image(), from_file);
    EXPECT_EQ(default_eeprom_image(CardConfig{}), from_file);
    EXPECT_EQ(from_file[0], 0x9050);
    EXPECT_EQ(from_file[5], 0x9999);
    EXPECT_EQ(from_file[47], 0x0052);  // INTCSR: the PCI interrupt enabled
}

// The identifiers a card's configuration space shows at power-up.
struct IdsCase {
    const char *name;
    // Each pair is a word index and the value put there, applied after the blank fill.
    std::vector<std::pair<int, std::uint16_t>> words;  // changed from the reference image; empty + blank
    bool blank;
    std::uint16_t vendor, device, subvendor, subid;
    bool bar2;
};

// Word 0 is loaded as the device id and word 1 as the vendor id, words 4 and 5 as the subsystem id
// and subsystem vendor. Words 8 and 9 hold the range of local space 0, which becomes BAR2 only as
// an I/O range large enough for the ASIC. FF00h has bit 0 clear and so asks for memory. FFF1h asks
// for I/O, but its mask FFF0h spans 16 ports, too few to reach ASIC offset 12h.
const IdsCase kIds[] = {
    {"Reference", {}, false, 0x10B5, 0x9050, 0x9999, 0x7E5C, true},
    {"Blank", {}, true, 0x10B5, 0x9050, 0x10B5, 0x9050, false},
    {"MakerIdsFromTheImage", {{0, 0x7E5C}, {1, 0x3F6D}}, false, 0x3F6D, 0x7E5C, 0x9999, 0x7E5C, true},
    {"ForeignSubsystem", {{4, 0x5678}, {5, 0x1234}}, false, 0x10B5, 0x9050, 0x1234, 0x5678, true},
    {"LocalSpace0InMemory", {{9, 0xFF00}}, false, 0x10B5, 0x9050, 0x9999, 0x7E5C, false},
    {"LocalSpace0TooSmall", {{9, 0xFFF1}}, false, 0x10B5, 0x9050, 0x9999, 0x7E5C, false},
    {"NoLocalSpace0", {{8, 0}, {9, 0}}, false, 0x10B5, 0x9050, 0x9999, 0x7E5C, false},
};

TEST(EepromImages, TheCardShowsWhatItsBridgeLoads)
{
    for (const IdsCase &c : kIds) {
        SCOPED_TRACE(c.name);
        BenchConfig cfg;
        Eeprom93c46::Image im = reference_eeprom_image();
        if (c.blank) im.fill(0xFFFF);
        for (auto [w, v] : c.words) im[static_cast<std::size_t>(w)] = v;
        // The image has to be in the configuration before the Bench is built, as the bridge loads
        // its identifiers at power-up.
        cfg.cards[0].eeprom.assign(im.begin(), im.end());
        Bench bench(cfg);
        const PciConfigSpace &s = bench.card(0).config;
        EXPECT_EQ(s.vendor(), c.vendor);
        EXPECT_EQ(s.device(), c.device);
        EXPECT_EQ(s.read(pci::kSubsystemVendor, 16), c.subvendor);
        EXPECT_EQ(s.read(pci::kSubsystemId, 16), c.subid);
        EXPECT_EQ(bench.card(0).asic_base().has_value(), c.bar2);
        if (!c.bar2) {
            // BAR0 is at 10h and each BAR takes 4 bytes, so BAR2 is at 10h + 2 * 4 = 18h.
            EXPECT_EQ(s.read(0x18, 32), 0u) << "no BAR2 at all";
        }
        EXPECT_EQ(bench.card(0).bridge.eeprom_valid(), !c.blank);
        // Loading the identifiers leaves the EEPROM's own words as they were, blank ones included.
        EXPECT_EQ(bench.card(0).eeprom.contents(), im);
    }
}

// Gives each test a directory of its own, removed with all its files afterwards, so that tests
// running side by side do not meet.
class EepromFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "eeimg-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's, so it needs the string's writable buffer;
        // dir keeps a copy once pattern is gone.
        dir = ::mkdtemp(pattern.data());
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(EepromFiles, OptionsTakeBlankAFileOrSayWhatIsWrong)
{
    ParseResult r = parse_options({"--card", "eeprom=blank", "--eeprom-out", "OUT.EEP"});
    ASSERT_EQ(r.status, ParseResult::Status::Run) << r.error;
    EXPECT_EQ(r.options.config.cards[0].eeprom, std::vector<std::uint16_t>(64, 0xFFFF));
    EXPECT_EQ(r.options.eeprom_out, "OUT.EEP");

    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // parse_options reads it.
    std::ofstream(dir / "GOOD.EEP") << eeprom_text(reference_eeprom_image(), "header");
    r = parse_options({"--card", "eeprom=" + (dir / "GOOD.EEP").string()});
    ASSERT_EQ(r.status, ParseResult::Status::Run) << r.error;
    EXPECT_EQ(r.options.config.cards[0].eeprom.at(5), 0x9999);

    std::ofstream(dir / "BAD.EEP") << "00: 9050 10B5\n";
    // Only a part of each message is compared, because the full text may carry the temporary
    // directory's changing name.
    for (const auto &[value, says] : std::vector<std::pair<std::string, std::string>>{
             {"eeprom=" + (dir / "BAD.EEP").string(), "line 1: a row with fewer than 8 words"},
             {"eeprom=" + (dir / "NONE.EEP").string(), "NONE.EEP: cannot be read"},
             {"eeprom=" + dir.string(), ": a directory, not an image file"},
             {"eeprom=", "blank or an image file"}}) {
        r = parse_options({"--card", value});
        EXPECT_EQ(r.status, ParseResult::Status::Error) << value;
        EXPECT_NE(r.error.find(says), std::string::npos) << r.error;
    }
    EXPECT_EQ(parse_options({"--eeprom-out"}).status, ParseResult::Status::Error);
}

TEST_F(EepromFiles, EepromOutIsAnImageOfTheFirstCardsContents)
{
    BenchConfig cfg;
    cfg.cards = {CardConfig{}, CardConfig{}};
    // The second card needs bases clear of the first one's E000h and E400h; bit 0 set marks an I/O
    // BAR, so D001h means base D000h.
    cfg.cards[1].bar1 = 0xD001;
    cfg.cards[1].bar2 = 0xD401;
    cfg.cards[0].eeprom.assign(64, 0xFFFF);
    // Word 7 is the last of the first row of eight, so the row at 00 must end in 1234.
    cfg.cards[0].eeprom[7] = 0x1234;
    Bench bench(cfg);
    std::string error;
    ASSERT_TRUE(write_eeprom_out(bench, (dir / "OUT.EEP").string(), error)) << error;
    const std::string text = read_file(dir / "OUT.EEP");
    // Without any newline, npos + 1 wraps to 0 and the empty string fails the comparison.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "EEPROM of the bench's card at 00:08.0:\r\n");
    EXPECT_NE(text.find("00: FFFF FFFF FFFF FFFF FFFF FFFF FFFF 1234\r\n"), std::string::npos) << text;
    Eeprom93c46::Image back{};
    ASSERT_TRUE(parse_eeprom_text(text, back, error)) << error;
    EXPECT_EQ(back, bench.card(0).eeprom.contents());
    // Writing does not create missing directories, so this path must be reported as a failure.
    EXPECT_FALSE(write_eeprom_out(bench, (dir / "NODIR" / "OUT.EEP").string(), error));
}

// The utility owns the bridge block of every board on the two pairs of ids,
// the production test only those of the cards it finds; an ASIC block only
// ever of a card.
TEST(EepromImages, TheUtilitysPortPolicy)
{
    BenchConfig cfg;
    cfg.cards = {CardConfig{}, CardConfig{}, CardConfig{}};
    cfg.cards[1].bar1 = 0xD001;
    cfg.cards[1].eeprom.assign(64, 0xFFFF);  // blank: no ASIC block
    cfg.cards[2].bar1 = 0xC001;
    cfg.cards[2].bar2 = 0xC401;
    cfg.cards[2].subvendor = 0x1234;  // another board on the bridge
    for (bool utility : {false, true}) {
        SCOPED_TRACE(utility ? "utility" : "production test");
        cfg.ports_of_eeprom_utility = utility;
        // A new bench for each pass, so that the ports follow the policy just set.
        Bench bench(cfg);
        EXPECT_TRUE(bench.port_owned(0xE053));
        EXPECT_TRUE(bench.port_owned(0xE412));
        // The blank board shows the bridge's default ids, which the utility accepts and the
        // production test does not.
        EXPECT_EQ(bench.port_owned(0xD053), utility);
        EXPECT_EQ(bench.port_owned(0xC053), utility);
        // The foreign board has an ASIC range configured, yet neither program may touch it.
        EXPECT_FALSE(bench.port_owned(0xC412));
        // The bridge block runs from D000h to D07Fh.
        EXPECT_FALSE(bench.port_owned(0xD080));  // past the 128 ports of the bridge block
    }
}

}  // namespace
}  // namespace bench
