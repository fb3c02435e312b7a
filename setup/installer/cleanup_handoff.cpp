/*
 * Spells each UTF-16 unit as four hex digits, high nibble first, so 0x00E9 gives "00E9"; a refused
 * folder leaves `hex` empty.
 */
#include "setup/installer/cleanup_handoff.h"

namespace vesku::setup {

bool CleanupArgumentFor(const std::u16string& dataFolder, std::string* hex) {
    hex->clear();
    if (dataFolder.empty() || dataFolder.size() > 259) return false;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (char16_t unit : dataFolder) {
        for (int shift = 12; shift >= 0; shift -= 4) hex->push_back(kDigits[(unit >> shift) & 0xF]);
    }
    return true;
}

}  // namespace vesku::setup
