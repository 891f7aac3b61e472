// The reference EEPROM image of the PCI-7E5C card, eeprom/PCI7E5C.EEP, as
// the build read it: the file's bytes, for the bench's cards to power up
// with.  Generated into the build tree from that one file.  Host only.
#ifndef EEPROM_REFERENCE_IMAGE_H
#define EEPROM_REFERENCE_IMAGE_H

#include <cstddef>

extern const unsigned char ee_reference_text[];
extern const std::size_t ee_reference_size;

#endif
