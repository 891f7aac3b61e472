// EEPROM images for the bench's cards: the reference image of a PCI-7E5C
// card (eeutil/PCI7E5C.EEP, built in), image files in the text format that
// EE7E5C dump prints and reads (eeutil/EE_IMAGE.h), and the final contents
// written out at the end of a run (--eeprom-out).  Host only.
#ifndef BENCH_EEPROM_FILE_H
#define BENCH_EEPROM_FILE_H

#include <string>
#include <string_view>

#include "bench/eeprom93c46.h"

namespace bench {

class Bench;

// The 64 words of eeutil/PCI7E5C.EEP, as the build read that file.
const Eeprom93c46::Image &reference_eeprom_image();

// Parses an image text; on failure returns false and says why in error,
// with the line ("line 3: a word that is not four hex digits").
bool parse_eeprom_text(std::string_view text, Eeprom93c46::Image &image, std::string &error);
// The same from a file ("FILE: ..." in error).
bool load_eeprom_file(const std::string &path, Eeprom93c46::Image &image, std::string &error);

// The image in the dump's format: the header line, then the eight rows.
std::string eeprom_text(const Eeprom93c46::Image &image, std::string_view header);

// Writes the EEPROM contents of the bench's first card (PCI 00:08.0) to
// path; false with error on failure.
bool write_eeprom_out(Bench &bench, const std::string &path, std::string &error);

}  // namespace bench

#endif
