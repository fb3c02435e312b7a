/*
 * Turns the texts of skin attributes and elements into numbers, colours and flags. ReadDigits does
 * the digit work for all numeric forms: the callers strip a prefix or sign, pick the base and then
 * check the range on its 64-bit result. Colour components go back through ParseSkinUnsigned, so
 * they may be hexadecimal too. Results are stored only after the whole text has been accepted,
 * which lets a caller preset a default and keep it on failure.
 */
#include "ui/toolkit/skin/skin_values.h"

#include "ui/toolkit/skin/skin_xml.h"

namespace JUXGDI {
namespace {

// Knows no base: 'a' gives 10 even in a decimal number, and ReadDigits refuses it by comparing
// with the base.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Digits of `base` making up all of `digits`, saturated above 2^32 so no length can wrap.
bool ReadDigits(std::string_view digits, uint32_t base, uint64_t* value) {
    if (digits.empty()) return false;
    uint64_t v = 0;
    for (char c : digits) {
        int d = HexDigit(c);
        if (d < 0 || static_cast<uint32_t>(d) >= base) return false;
        // Once v passes 0xFFFFFFFF it stays put, while later characters are still checked as
        // digits. The largest step, 0xFFFFFFFF x 16 + 15, fits easily in 64 bits.
        v = v > 0xFFFFFFFFull ? v : v * base + static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

HRESULT ParseSkinUnsigned(std::string_view text, uint32_t maximum, uint32_t* value) {
    uint32_t base = 10;
    // The longer prefix goes first and just one is removed, so "0xx1" leaves "x1", which has no
    // valid first digit.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    } else if (!text.empty() && (text[0] == 'x' || text[0] == 'X')) {
        text.remove_prefix(1);
        base = 16;
    }
    uint64_t v;
    // v is unset when ReadDigits fails, so the range test must come second.
    if (!ReadDigits(text, base, &v) || v > maximum) return E_FAIL;
    *value = static_cast<uint32_t>(v);
    return S_OK;
}

HRESULT ParseSkinSigned(std::string_view text, int32_t minimum, int32_t maximum, int32_t* value) {
    bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    uint64_t magnitude;
    if (!ReadDigits(text, 10, &magnitude)) return E_FAIL;
    // Comparing in 64 bits lets "-2147483648" reach INT32_MIN, although its magnitude does not fit
    // an int32_t.
    int64_t v = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (v < minimum || v > maximum) return E_FAIL;
    *value = static_cast<int32_t>(v);
    return S_OK;
}

HRESULT ParseSkinColor(std::string_view text, uint32_t* color) {
    if (!text.empty() && text[0] == '#') {
        uint64_t v;
        std::string_view digits = text.substr(1);
        if ((digits.size() != 6 && digits.size() != 8) || !ReadDigits(digits, 16, &v)) return E_FAIL;
        // At most eight digits got here, so the cast loses nothing. "#78809a80" reads as
        // 0x78809A80; its last byte moves to the top, giving 0x8078809A.
        uint32_t word = static_cast<uint32_t>(v);
        *color = digits.size() == 6 ? 0xFF000000u | word : (word << 24) | (word >> 8);
        return S_OK;
    }
    if (text.size() < 3 || Upper(text[0]) != 'R' || Upper(text[1]) != 'G' || Upper(text[2]) != 'B') return E_FAIL;
    size_t pos = 3;
    int count = 3;
    if (pos < text.size() && Upper(text[pos]) == 'A') {
        count = 4;
        ++pos;
    }
    auto skipOneSpace = [&] {
        if (pos < text.size() && text[pos] == ' ') ++pos;
    };
    skipOneSpace();
    if (pos >= text.size() || text[pos] != '(') return E_FAIL;
    ++pos;
    uint32_t parts[4] = {};
    for (int i = 0; i < count; ++i) {
        skipOneSpace();
        // A component ends at the first space, comma or bracket. In "RGB(, 2, 3)" that leaves an
        // empty text, which ParseSkinUnsigned refuses.
        size_t end = text.find_first_of(" ,)", pos);
        if (end == std::string_view::npos) return E_FAIL;
        if (ParseSkinUnsigned(text.substr(pos, end - pos), 255, &parts[i]) != S_OK) return E_FAIL;
        pos = end;
        skipOneSpace();
        // The letters before the bracket fix the count: a comma after the third component of "RGB"
        // fails, and so does a bracket after the third of "RGBA".
        char expected = i + 1 < count ? ',' : ')';
        if (pos >= text.size() || text[pos] != expected) return E_FAIL;
        ++pos;
    }
    if (pos != text.size()) return E_FAIL;
    uint32_t alpha = count == 4 ? parts[3] : 0xFF;
    *color = alpha << 24 | parts[0] << 16 | parts[1] << 8 | parts[2];
    return S_OK;
}

HRESULT ParseSkinYesNo(std::string_view text, bool* value) {
    if (text == "yes") {
        *value = true;
    } else if (text == "no") {
        *value = false;
    } else {
        return E_FAIL;
    }
    return S_OK;
}

HRESULT SkinElementText(const SkinXmlNode* element, std::string_view* text) {
    // A null element counts as one without text. The view returned points into the child's value,
    // so it ends with the node or the next change to that string.
    const SkinXmlNode* child = element ? element->TextChild() : nullptr;
    if (!child) return E_FAIL;
    *text = child->value;
    return S_OK;
}

}  // namespace JUXGDI
