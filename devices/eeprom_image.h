// EEPROM images for the bench's cards: the reference image of a PCI-7E5C
// card (eeprom/PCI7E5C.EEP, built in), image files in the text format that
// EE7E5C dump prints and reads (eeprom/EE_IMAGE.h).  Host only.
#ifndef DEVICES_EEPROM_IMAGE_H
#define DEVICES_EEPROM_IMAGE_H

#include <string>
#include <string_view>

#include "devices/eeprom93c46.h"

namespace bench {

// The 64 words of eeprom/PCI7E5C.EEP, as the build read that file.
const Eeprom93c46::Image &reference_eeprom_image();

// Parses an image text; on failure returns false and says why in error,
// with the line ("line 3: a word that is not four hex digits").
bool parse_eeprom_text(std::string_view text, Eeprom93c46::Image &image, std::string &error);
// The same from a file ("FILE: ..." in error).
bool load_eeprom_file(const std::string &path, Eeprom93c46::Image &image, std::string &error);

// The image in the dump's format: the header line, then the eight rows.
std::string eeprom_text(const Eeprom93c46::Image &image, std::string_view header);

}  // namespace bench

#endif
