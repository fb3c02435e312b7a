// The value syntaxes of the skin definition as small pure parsers (docs/formats/skin-xml.md). Each
// reads a whole, already whitespace-normalised text: S_OK with the value, or E_FAIL (nothing
// written) for a malformed text, a value out of range or trailing bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/hresult.h"

namespace JUXGDI {

struct SkinXmlNode;

// "0x"/"0X" or a single "x"/"X" then hexadecimal digits (either case), else decimal digits; no
// sign; at least one digit; at most `maximum`.
HRESULT ParseSkinUnsigned(std::string_view text, uint32_t maximum, uint32_t* value);

// Optional "-" then decimal digits, within [minimum, maximum].
HRESULT ParseSkinSigned(std::string_view text, int32_t minimum, int32_t maximum, int32_t* value);

// "#RRGGBB" (alpha 0xFF), "#RRGGBBAA", "RGB(r, g, b)" or "RGBA(r, g, b, a)" (letters in either
// case, one optional space before "(" and around each component and separator; components unsigned
// numbers up to 255) as 0xAARRGGBB.
HRESULT ParseSkinColor(std::string_view text, uint32_t* color);

// Exactly "yes" or "no".
HRESULT ParseSkinYesNo(std::string_view text, bool* value);

// The text of a value element: its first text child's value; E_FAIL (null) without one.
HRESULT SkinElementText(const SkinXmlNode* element, std::string_view* text);

}  // namespace JUXGDI
