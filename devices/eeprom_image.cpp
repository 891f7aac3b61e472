#include "devices/eeprom_image.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "eeprom/EE_IMAGE.h"
#include "eeprom/reference_image.h"

namespace bench {

namespace {
std::string where(const EE_Parser &p)
{
    char text[48] = "";
    if (p.error_line != 0) std::snprintf(text, sizeof text, "line %u: ", static_cast<unsigned>(p.error_line));
    return text;
}
}  // namespace

bool parse_eeprom_text(std::string_view text, Eeprom93c46::Image &image, std::string &error)
{
    EE_Parser p;
    ee_parse_begin(&p);
    while (!text.empty() && p.error == EE_OK) {
        const auto n = static_cast<U16>(std::min<std::size_t>(text.size(), 0x8000));
        ee_parse_feed(&p, text.data(), n);
        text.remove_prefix(n);
    }
    EE_Image parsed;
    if (ee_parse_end(&p, &parsed) != EE_OK) {
        char row[24] = "";
        if (p.error >= EE_BAD_ROW) std::snprintf(row, sizeof row, " (row %02X)", static_cast<unsigned>(p.error_row));
        error = where(p) + ee_error_text(p.error) + row;
        return false;
    }
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = parsed.word[i];
    return true;
}

bool load_eeprom_file(const std::string &path, Eeprom93c46::Image &image, std::string &error)
{
    // A directory opens as a stream that reads nothing, which would be
    // told as an image without its rows.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        error = path + ": a directory, not an image file";
        return false;
    }
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = path + ": cannot be read";
        return false;
    }
    // One byte more than an image may have, so that a longer file is told as such.
    std::string text(EE_FILE_MAX + 1, '\0');
    f.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(f.gcount()));
    if (!parse_eeprom_text(text, image, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

const Eeprom93c46::Image &reference_eeprom_image()
{
    static const Eeprom93c46::Image image = [] {
        Eeprom93c46::Image im{};
        std::string error;
        if (!parse_eeprom_text(std::string_view(reinterpret_cast<const char *>(ee_reference_text), ee_reference_size),
                               im, error)) {
            std::fprintf(stderr, "bench: the built-in reference image eeprom/PCI7E5C.EEP is bad: %s\n", error.c_str());
            std::abort();
        }
        return im;
    }();
    return image;
}

std::string eeprom_text(const Eeprom93c46::Image &image, std::string_view header)
{
    std::string out(header);
    out += "\r\n";
    for (std::size_t row = 0; row < image.size(); row += EE_WORDS_PER_ROW) {
        char text[8];
        std::snprintf(text, sizeof text, "%02X:", static_cast<unsigned>(row));
        out += text;
        for (std::size_t w = row; w < row + EE_WORDS_PER_ROW; ++w) {
            std::snprintf(text, sizeof text, " %04X", static_cast<unsigned>(image[w]));
            out += text;
        }
        out += "\r\n";
    }
    return out;
}

}  // namespace bench
