// The skin's fonts: JUX::CFontManager keeps one counted holder (SkinGdiObject) per font
// description, keyed by size, weight, the flags and the face name without regard to case (the DPI
// is not part of the key), and makes each font once with CreateFontIndirectW. GUI thread only.
#pragma once

#include <cstdint>
#include <map>

#include "platform/gui/gdi/gdi_types.h"
#include "ui/toolkit/skin/skin_records.h"

namespace JUXGDI {

// The LOGFONTW of a description: height MulDiv(size, dpi, 72) (a cell height) with sizeInPixels,
// else -size (the em height in pixels); weight; italic, underline, strikeout; DEFAULT_CHARSET,
// OUT_CHARACTER_PRECIS, CLIP_CHARACTER_PRECIS; NONANTIALIASED_QUALITY for draft quality, else
// CLEARTYPE_QUALITY; DEFAULT_PITCH; at most 31 characters of the face name.
LOGFONTW SkinLogFont(const SkinFontDesc& desc, int32_t dpi);

}  // namespace JUXGDI

namespace JUX {

class CFontManager {
public:
    using FontMaker = HFONT (*)(const LOGFONTW*);
    virtual ~CFontManager() = default;

    // Hands out the cached holder of the description (a new reference), making its font first
    // when it is new. False, leaving no holder behind, when the font cannot be made.
    bool CreateFontHolder(JUXGDI::SkinPtr<JUXGDI::SkinGdiObject>* holder, const JUXGDI::SkinFontDesc& desc,
                          int32_t dpi);
    // The cached holder whose font is `font`, with a reference taken; false for null or unknown.
    bool FindByName(HFONT font, JUXGDI::SkinPtr<JUXGDI::SkinGdiObject>* holder) const;
    size_t CachedFonts() const { return cache_.size(); }
    // Replaces CreateFontIndirectW (tests make font creation fail).
    void SetFontMaker(FontMaker maker) { maker_ = maker; }

private:
    struct KeyLess {
        bool operator()(const JUXGDI::SkinFontDesc& a, const JUXGDI::SkinFontDesc& b) const;
    };
    std::map<JUXGDI::SkinFontDesc, JUXGDI::SkinPtr<JUXGDI::SkinGdiObject>, KeyLess> cache_;
    FontMaker maker_ = nullptr;
};

}  // namespace JUX
