// The EEPROM image parser: a table of good and bad texts, each fed whole and
// a byte at a time (a file is read a buffer at a time), and the exact words
// of a good one.
#include <gtest/gtest.h>

#include <string>

#include "eeprom/EE_IMAGE.h"

namespace unit {
namespace {

// The rows of an image whose word n is 0x1000 + n, with a header.
std::string rows(const std::string &eol = "\n")
{
    std::string t = "EEPROM of PCI-7E5C card[0], bridge registers at E000:" + eol;
    for (int row = 0; row < 64; row += 8) {
        char text[64];
        std::snprintf(text, sizeof text, "%02X:", row);
        t += text;
        for (int w = row; w < row + 8; ++w) {
            std::snprintf(text, sizeof text, " %04X", 0x1000 + w);
            t += text;
        }
        t += eol;
    }
    return t;
}

// rows() with one line replaced (0 the header, 1 + r row r).
std::string with_line(int line, const std::string &text)
{
    std::string t = rows();
    std::string::size_type at = 0;
    for (int i = 0; i < line; ++i) at = t.find('\n', at) + 1;
    return t.replace(at, t.find('\n', at) - at, text);
}

struct Parsed {
    EE_Error error;
    U16 line;
    U16 row;
    EE_Image image;
};

Parsed parse(const std::string &text, bool bytewise)
{
    EE_Parser p;
    ee_parse_begin(&p);
    if (bytewise)
        for (char c : text) ee_parse_feed(&p, &c, 1);
    else
        ee_parse_feed(&p, text.data(), static_cast<U16>(text.size()));
    Parsed r{};
    r.error = ee_parse_end(&p, &r.image);
    r.line = p.error_line;
    r.row = p.error_row;
    return r;
}

const std::string kRow08 = "08: 1008 1009 100A 100B 100C 100D 100E 100F";

struct Case {
    const char *name;
    std::string text;
    EE_Error error;
    U16 line;  // of the error
    U16 row;   // of the error
};

const Case kCases[] = {
    {"AsDumpPrintsIt", rows(), EE_OK, 0, 0},
    {"DosLineEnds", rows("\r\n"), EE_OK, 0, 0},
    {"NoHeaderNoLastLineEnd", rows().substr(rows().find('\n') + 1, rows().size() - rows().find('\n') - 2), EE_OK, 0, 0},
    {"ScreenCaptureWithPromptsAndBlankLines", "C:\\>EE7E5C dump\r\n" + rows("\r\n") + "\r\nC:\\>\r\n", EE_OK, 0, 0},
    {"LowerCaseAndTabs", with_line(2, "08:\t1008 1009 100a 100b 100c 100d 100e 100f\t"), EE_OK, 0, 0},
    {"RowsInAnyOrder", with_line(1, kRow08).replace(rows().find("08: "), kRow08.size(),
                                                     "00: 1000 1001 1002 1003 1004 1005 1006 1007"),
     EE_OK, 0, 0},
    {"CtrlZEndsTheFile", rows("\r\n") + "\x1A" + "garbage\x01\x02", EE_OK, 0, 0},
    {"BadHexDigit", with_line(2, "08: 1008 1009 10G0 100B 100C 100D 100E 100F"), EE_BAD_WORD, 3, 0x08},
    {"ThreeDigitWord", with_line(2, "08: 1008 1009 100 100B 100C 100D 100E 100F"), EE_BAD_WORD, 3, 0x08},
    {"FiveDigitWord", with_line(2, "08: 1008 1009 100A0 100B 100C 100D 100E 100F"), EE_BAD_WORD, 3, 0x08},
    {"MinusSign", with_line(2, "08: 1008 1009 -00A 100B 100C 100D 100E 100F"), EE_BAD_WORD, 3, 0x08},
    {"SevenWords", with_line(2, "08: 1008 1009 100A 100B 100C 100D 100E"), EE_TOO_FEW_WORDS, 3, 0x08},
    {"NineWords", with_line(2, kRow08 + " 1010"), EE_TOO_MANY_WORDS, 3, 0x08},
    {"TrailingText", with_line(2, kRow08 + " ok"), EE_TOO_MANY_WORDS, 3, 0x08},
    {"RowNotAMultipleOfEight", with_line(2, "0A: 1008 1009 100A 100B 100C 100D 100E 100F"), EE_BAD_ROW, 3, 0x0A},
    {"RowPastTheEnd", with_line(2, "40: 1008 1009 100A 100B 100C 100D 100E 100F"), EE_BAD_ROW, 3, 0x40},
    {"RowTwice", with_line(3, kRow08), EE_ROW_TWICE, 4, 0x08},
    {"MissingRow", with_line(4, "this line was row 18"), EE_MISSING_ROW, 0, 0x18},
    {"Empty", "", EE_MISSING_ROW, 0, 0x00},
    {"OnlyText", "hello\r\nworld\r\n", EE_MISSING_ROW, 0, 0x00},
    {"LongLine", with_line(0, std::string(129, 'x')), EE_LINE_TOO_LONG, 1, 0},
    {"LongestLineIsFine", with_line(0, std::string(128, 'x')), EE_OK, 0, 0},
    {"LongestLineWithCrIsFine", with_line(0, std::string(128, 'x') + "\r"), EE_OK, 0, 0},
    {"VeryLongLine", rows() + std::string(3000, 'y'), EE_LINE_TOO_LONG, 10, 0},
    {"NulByte", with_line(0, std::string("header\0x", 8)), EE_NOT_TEXT, 1, 0},
    {"ControlCharacter", with_line(5, "\x1B[2J"), EE_NOT_TEXT, 6, 0},
    {"EightBitCharacter", with_line(0, "h\xE9llo"), EE_NOT_TEXT, 1, 0},
    {"TooLongAFile", rows() + std::string(4096, '\n'), EE_FILE_TOO_LONG, 0, 0},
};

class ImageParser : public ::testing::TestWithParam<Case> {};

TEST_P(ImageParser, WholeAndByteByByte)
{
    const Case &c = GetParam();
    for (bool bytewise : {false, true}) {
        SCOPED_TRACE(bytewise ? "byte by byte" : "whole");
        Parsed r = parse(c.text, bytewise);
        EXPECT_EQ(r.error, c.error) << ee_error_text(r.error);
        EXPECT_EQ(r.line, c.line);
        if (c.error != EE_OK) {
            EXPECT_EQ(r.row, c.row);
        } else {
            for (int w = 0; w < 64; ++w) ASSERT_EQ(r.image.word[w], 0x1000 + w) << "word " << w;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, ImageParser, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ImageParser, EveryErrorHasItsOwnText)
{
    for (int e = EE_OK; e <= EE_MISSING_ROW; ++e)
        for (int f = e + 1; f <= EE_MISSING_ROW; ++f)
            EXPECT_STRNE(ee_error_text(static_cast<EE_Error>(e)), ee_error_text(static_cast<EE_Error>(f)));
}

}  // namespace
}  // namespace unit
