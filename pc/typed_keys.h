// A line typed at the PC's keyboard through QEMU's human monitor: each
// character as the keys that type it ("sendkey" names, a modifier joined
// with '-'), as a US keyboard types it and a barcode scanner in keyboard
// mode does.  Host only.
#ifndef PC_TYPED_KEYS_H
#define PC_TYPED_KEYS_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pc {

// The keys of text, in order; nothing, with why ("character 3 is 80h, ..."),
// when a character has no key of the PC's keyboard or must not be typed.
// Printable ASCII: its key, with Shift where the keyboard needs it.  A
// control character 01h-1Fh: Ctrl with the key the BIOS turns into it
// (Ctrl-A 01h ... Ctrl-Z 1Ah, Ctrl-[ 1Bh, Ctrl-\ 1Ch, Ctrl-] 1Dh (GS, the
// group separator a GS1 barcode carries), Ctrl-6 1Eh, Ctrl-minus 1Fh), so
// Ctrl-H is Backspace and Ctrl-M Enter as on a PC.  Refused: 03h (Ctrl-C
// is DOS's break, which --break-at-ms types), 7Fh and bytes from 80h (no
// key of the keyboard types them through the BIOS).
std::optional<std::vector<std::string>> typed_keys(std::string_view text, std::string &why);

}  // namespace pc

#endif
