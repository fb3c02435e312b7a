// The skin's font cache and the LOGFONTW it makes fonts from.
#include "ui/toolkit/skin/skin_fonts.h"

#include <gtest/gtest.h>

#include "platform/gui/gdi/gdi.h"
#include "platform/gui/gdi/gdi_test_support.h"

namespace JUXGDI {
namespace {

using SkinFonts = vesku::test::GdiTest;

// Walks one cache through a miss, a hit under another spelling of the name, and a second miss
// caused by a changed flag.
TEST_F(SkinFonts, FaceNamesDifferingInCaseShareOneHolder) {
    JUX::CFontManager fonts;
    SkinFontDesc desc;
    desc.faceName = u"DejaVu Sans";
    SkinPtr<SkinGdiObject> a, b, c;
    ASSERT_TRUE(fonts.CreateFontHolder(&a, desc, 96));
    desc.faceName = u"dejavu SANS";
    ASSERT_TRUE(fonts.CreateFontHolder(&b, desc, 120));  // the DPI is not part of the key
    EXPECT_EQ(a.get(), b.get());
    // One flag is enough to make a new key, so the third request adds the second cache entry.
    desc.italic = true;
    ASSERT_TRUE(fonts.CreateFontHolder(&c, desc, 96));
    EXPECT_NE(a.get(), c.get());
    EXPECT_EQ(2u, fonts.CachedFonts());
    EXPECT_EQ(3, a->RefCount());  // a, b and the cache

    SkinPtr<SkinGdiObject> found;
    // The reverse lookup must return the very holder that was handed out, not an equal copy.
    EXPECT_TRUE(fonts.FindByName(static_cast<HFONT>(c->font), &found));
    EXPECT_EQ(c.get(), found.get());
    EXPECT_FALSE(fonts.FindByName(nullptr, &found));
    // A real, non-null font that this manager did not make, so the failure comes from the scan and
    // not from the null check.
    HFONT stranger = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    EXPECT_FALSE(fonts.FindByName(stranger, &found));
}

TEST_F(SkinFonts, AFailedCreationLeavesNoHolder) {
    JUX::CFontManager fonts;
    // The replacement maker fails every time, which reaches the error path without having to
    // exhaust GDI.
    fonts.SetFontMaker([](const LOGFONTW*) -> HFONT { return nullptr; });
    SkinPtr<SkinGdiObject> holder;
    EXPECT_FALSE(fonts.CreateFontHolder(&holder, SkinFontDesc{}, 96));
    EXPECT_FALSE(holder);
    // A failed font must not be cached, or the next request would hit an entry without a font.
    EXPECT_EQ(0u, fonts.CachedFonts());
}

TEST(SkinLogFontTest, MapsEveryFieldOfTheDescription) {
    struct Case {
        SkinFontDesc desc;
        int32_t dpi;
        LONG height;
        BYTE quality;
    };
    SkinFontDesc pixels;
    // sizeInPixels keeps its default here; the expected height of -12 at 96 dpi shows that this
    // takes the branch that ignores the DPI.
    pixels.size = 12;
    SkinFontDesc cell = pixels;
    cell.sizeInPixels = true;
    SkinFontDesc draft = pixels;
    draft.draftQuality = true;
    draft.weight = 700;
    draft.italic = draft.underline = draft.strikeout = true;
    // Forty characters exceed the limit, so the result must hold the first 31.
    draft.faceName = std::u16string(40, u'x');
    const Case cases[] = {
        {pixels, 96, -12, CLEARTYPE_QUALITY},  // the em height in pixels
        {cell, 96, 16, CLEARTYPE_QUALITY},     // MulDiv(12, 96, 72), a cell height
        {cell, 144, 24, CLEARTYPE_QUALITY},
        {draft, 96, -12, NONANTIALIASED_QUALITY},
    };
    for (const Case& c : cases) {
        const LOGFONTW lf = SkinLogFont(c.desc, c.dpi);
        EXPECT_EQ(c.height, lf.lfHeight);
        EXPECT_EQ(0, lf.lfWidth);
        EXPECT_EQ(0, lf.lfEscapement);
        EXPECT_EQ(0, lf.lfOrientation);
        EXPECT_EQ(c.desc.weight, lf.lfWeight);
        EXPECT_EQ(c.desc.italic, lf.lfItalic != 0);
        EXPECT_EQ(c.desc.underline, lf.lfUnderline != 0);
        EXPECT_EQ(c.desc.strikeout, lf.lfStrikeOut != 0);
        EXPECT_EQ(DEFAULT_CHARSET, lf.lfCharSet);
        EXPECT_EQ(OUT_CHARACTER_PRECIS, lf.lfOutPrecision);
        EXPECT_EQ(CLIP_CHARACTER_PRECIS, lf.lfClipPrecision);
        EXPECT_EQ(c.quality, lf.lfQuality);
        EXPECT_EQ(DEFAULT_PITCH, lf.lfPitchAndFamily);
        // Built from a null-terminated string, so this also fails if the terminator is missing
        // after a cut name.
        const std::u16string face(lf.lfFaceName);
        EXPECT_EQ(c.desc.faceName.substr(0, 31), face);
    }
}

}  // namespace
}  // namespace JUXGDI
