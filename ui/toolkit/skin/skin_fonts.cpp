/*
 * Translates font descriptions into GDI fonts and caches the result. CreateFontHolder looks the
 * description up first and creates a font on a miss; FindByName goes the other way, from a font
 * handle to its holder. Both hand out references to the objects held by the map, whose ordering
 * decides which descriptions count as the same font.
 */
#include "ui/toolkit/skin/skin_fonts.h"

#include <algorithm>
#include <tuple>

#include "platform/gui/gdi/gdi.h"
#include "platform/gui/window/window.h"
#include "platform/text/text.h"

namespace JUXGDI {

LOGFONTW SkinLogFont(const SkinFontDesc& desc, int32_t dpi) {
    LOGFONTW lf{};
    lf.lfHeight = desc.sizeInPixels ? MulDiv(desc.size, dpi, 72) : -desc.size;
    lf.lfWeight = desc.weight;
    lf.lfItalic = desc.italic;
    lf.lfUnderline = desc.underline;
    lf.lfStrikeOut = desc.strikeout;
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfOutPrecision = OUT_CHARACTER_PRECIS;
    lf.lfClipPrecision = CLIP_CHARACTER_PRECIS;
    lf.lfQuality = desc.draftQuality ? NONANTIALIASED_QUALITY : CLEARTYPE_QUALITY;
    lf.lfPitchAndFamily = DEFAULT_PITCH;
    const size_t n = std::min<size_t>(desc.faceName.size(), LF_FACESIZE - 1);
    // lf starts zeroed and at most LF_FACESIZE - 1 characters are copied, so the name stays
    // null-terminated even when cut.
    std::copy_n(desc.faceName.data(), n, lf.lfFaceName);
    return lf;
}

}  // namespace JUXGDI

namespace JUX {

using JUXGDI::SkinFontDesc;
using JUXGDI::SkinGdiObject;
using JUXGDI::SkinPtr;

bool CFontManager::KeyLess::operator()(const SkinFontDesc& a, const SkinFontDesc& b) const {
    auto numbers = [](const SkinFontDesc& d) {
        // The casts place negative numbers after positive ones. The map needs just a consistent
        // order, not a numeric one.
        return std::make_tuple(static_cast<uint32_t>(d.size), static_cast<uint32_t>(d.weight), d.underline, d.italic,
                               d.strikeout, d.draftQuality, d.sizeInPixels);
    };
    if (numbers(a) != numbers(b)) return numbers(a) < numbers(b);
    // Names differing in case alone are not less either way round, so the map treats them as one
    // key.
    return CompareStringW(0, NORM_IGNORECASE, a.faceName.data(), static_cast<int>(a.faceName.size()), b.faceName.data(),
                          static_cast<int>(b.faceName.size())) == CSTR_LESS_THAN;
}

bool CFontManager::CreateFontHolder(SkinPtr<SkinGdiObject>* holder, const SkinFontDesc& desc, int32_t dpi) {
    auto it = cache_.find(desc);
    if (it != cache_.end()) {
        *holder = it->second;
        return true;
    }
    const LOGFONTW lf = JUXGDI::SkinLogFont(desc, dpi);
    HFONT font = maker_ ? maker_(&lf) : CreateFontIndirectW(&lf);
    // Returns before the holder or the cache is touched, so a later call tries again.
    if (!font) return false;
    auto made = JUXGDI::MakeSkinShared<SkinGdiObject>();
    made->desc = desc;
    made->font = font;
    cache_.emplace(desc, made);
    *holder = made;
    return true;
}

bool CFontManager::FindByName(HFONT font, SkinPtr<SkinGdiObject>* holder) const {
    if (!font) return false;
    // The map is ordered by description, so finding a handle takes a linear scan.
    for (const auto& [desc, cached] : cache_) {
        if (cached->font == font) {
            *holder = cached;
            return true;
        }
    }
    return false;
}

}  // namespace JUX
