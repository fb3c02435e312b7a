// Fonts: face mapping, sizes and metrics, glyph quality, colours, extents and the missing-font path.
#include "platform/gui/gdi/font.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "platform/gui/gdi/gdi_test_support.h"
#include "tests/support/gui/gui_test_support.h"
#include "tests/support/temp_dir.h"

namespace vesku::test {
namespace {

using platform::gui::detail::FaceOf;
using Fonts = GdiTest;

LOGFONTW Logical(std::u16string_view face, LONG height, LONG weight = FW_NORMAL, bool italic = false,
                 BYTE quality = CLEARTYPE_QUALITY) {
    LOGFONTW font{};
    font.lfHeight = height;
    font.lfWeight = weight;
    font.lfItalic = italic;
    font.lfQuality = quality;
    font.lfCharSet = DEFAULT_CHARSET;
    // A name of LF_FACESIZE characters or more fills the array and leaves no terminator, a case
    // the mapping test uses on purpose.
    std::copy_n(face.begin(), std::min<size_t>(face.size(), LF_FACESIZE), font.lfFaceName);
    return font;
}

TEST_F(Fonts, FacesMapToTheDejaVuFamiliesWithWeightAndSlant) {
    struct Case {
        std::u16string face;
        LONG weight;
        bool italic;
        const char* family;
        // Part of the file's path. Rows that include ".ttf" rule out the bold file, whose name
        // goes on with "-Bold" at that point.
        const char* fileHas;
    };
    // The weights 500 and FW_SEMIBOLD sit on either side of the bold threshold. The names cover a
    // different letter case, an unknown face, and one of 40 characters that is cut to 32.
    const Case cases[] = {
        {u"MS Shell Dlg", FW_NORMAL, false, "DejaVu Sans", "DejaVuSans.ttf"},
        {u"Arial", FW_BOLD, false, "DejaVu Sans", "DejaVuSans-Bold"},
        {u"Arial", FW_SEMIBOLD, false, "DejaVu Sans", "DejaVuSans-Bold"},
        {u"Arial", 500, false, "DejaVu Sans", "DejaVuSans.ttf"},
        {u"Times New Roman", FW_NORMAL, true, "DejaVu Serif", "DejaVuSerif"},
        {u"courier new", FW_NORMAL, false, "DejaVu Sans Mono", "DejaVuSansMono.ttf"},
        {u"Some Face Nobody Has", FW_NORMAL, false, "DejaVu Sans", "DejaVuSans"},
        {u"A face name of forty characters, cut off", FW_BOLD, true, "DejaVu Sans", "DejaVuSans"},
    };
    for (const Case& c : cases) {
        const LOGFONTW logical = Logical(c.face, -12, c.weight, c.italic);
        HFONT font = CreateFontIndirectW(&logical);
        ASSERT_NE(nullptr, font) << std::string(c.face.begin(), c.face.end());
        auto face = FaceOf(font);
        EXPECT_EQ(c.family, face->Family());
        EXPECT_NE(std::string::npos, face->File().find(c.fileHas)) << face->File();
        EXPECT_EQ(c.weight >= FW_SEMIBOLD, face->Bold());
        EXPECT_EQ(c.italic, face->Oblique());
        LOGFONTW back{};
        EXPECT_EQ(static_cast<int>(sizeof(back)), GetObjectW(font, sizeof(back), &back));
        // Compares the whole array rather than a string, because the cut name has no terminator to
        // stop at.
        EXPECT_EQ(0, std::char_traits<char16_t>::compare(back.lfFaceName, logical.lfFaceName, LF_FACESIZE));
        DeleteObject(font);
    }
    // The default GUI font is "MS Shell Dlg" at -11.
    LOGFONTW gui{};
    ASSERT_EQ(static_cast<int>(sizeof(gui)), GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(gui), &gui));
    EXPECT_EQ(-11, gui.lfHeight);
    EXPECT_EQ(std::u16string(u"MS Shell Dlg"), std::u16string(gui.lfFaceName));
}

TEST_F(Fonts, NegativeHeightsAreTheEmAndPositiveOnesTheCell) {
    struct Case {
        LONG height;
        int em;    // tmHeight - tmInternalLeading; 0: not checked
        int cell;  // tmHeight; 0: not checked
    };
    // -16 must give an em of 16 whatever the cell, 16 a cell of 16 whatever the em, and 0 the
    // default em of 11.
    const Case cases[] = {{-16, 16, 0}, {16, 0, 16}, {-11, 11, 0}, {0, 11, 0}, {40, 0, 40}};
    for (const Case& c : cases) {
        const LOGFONTW logical = Logical(u"Tahoma", c.height);
        HFONT font = CreateFontIndirectW(&logical);
        Canvas canvas(1, 1);
        HGDIOBJ old = SelectObject(canvas.dc(), font);
        TEXTMETRICW tm{};
        ASSERT_TRUE(GetTextMetricsW(canvas.dc(), &tm));
        if (c.em) {
            EXPECT_EQ(c.em, tm.tmHeight - tm.tmInternalLeading) << c.height;
        }
        if (c.cell) {
            EXPECT_EQ(c.cell, tm.tmHeight) << c.height;
        }
        EXPECT_EQ(tm.tmHeight, tm.tmAscent + tm.tmDescent);
        EXPECT_GT(tm.tmAveCharWidth, 0);
        EXPECT_GE(tm.tmInternalLeading, 0);
        // The old font goes back in first, so the one being deleted is no longer selected.
        SelectObject(canvas.dc(), old);
        DeleteObject(font);
    }
}

// Draws text on a canvas of `background` in `color`; answers the set of colour bytes seen.
std::set<uint32_t> DrawAndCollect(Canvas& canvas, BYTE quality, COLORREF color, bool* greyOnly) {
    const LOGFONTW logical = Logical(u"Arial", -20, FW_NORMAL, false, quality);
    HFONT font = CreateFontIndirectW(&logical);
    HGDIOBJ old = SelectObject(canvas.dc(), font);
    SetTextColor(canvas.dc(), color);
    SetBkMode(canvas.dc(), TRANSPARENT);
    RECT rect{0, 0, canvas.width(), canvas.height()};
    // Also checks that the text was drawn at all; an untouched canvas would pass as neutral grey.
    EXPECT_GT(DrawTextW(canvas.dc(), u"Quorbel Vesku sync", -1, &rect, DT_SINGLELINE), 0);
    SelectObject(canvas.dc(), old);
    DeleteObject(font);
    std::set<uint32_t> bytes;
    *greyOnly = true;
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 0; x < canvas.width(); ++x) {
            const uint32_t p = canvas.at(x, y);
            // The top byte, the alpha, is left out, so the set tells about colour alone.
            const uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
            bytes.insert(r);
            bytes.insert(g);
            bytes.insert(b);
            if (r != g || g != b) *greyOnly = false;
        }
    return bytes;
}

TEST_F(Fonts, OneBitQualityDrawsOnlyFullAndEmptyPixelsAndGreyCoverageStaysNeutral) {
    bool grey = false;
    Canvas mono(200, 30, 0xFFFFFFFF);
    // Black on white: any partial coverage would add a value between the two.
    const std::set<uint32_t> monoBytes = DrawAndCollect(mono, NONANTIALIASED_QUALITY, RGB(0, 0, 0), &grey);
    EXPECT_EQ((std::set<uint32_t>{0, 255}), monoBytes);

    // White on black with grey coverage: r = g = b everywhere, with shades between.
    Canvas smooth(200, 30, 0xFF000000);
    // With white on black a pixel's value follows its coverage, so the number of values shows how
    // many shades were drawn.
    const std::set<uint32_t> smoothBytes = DrawAndCollect(smooth, CLEARTYPE_QUALITY, RGB(255, 255, 255), &grey);
    EXPECT_TRUE(grey);
    EXPECT_GT(smoothBytes.size(), 10u);
    // Inked pixels carry alpha 0, untouched ones keep theirs.
    EXPECT_EQ(0xFF000000u, smooth.at(199, 29));
    // Looks at the topmost inked pixel of each column and stops at the first one with alpha 0; one
    // such pixel is enough.
    bool inkedAlphaZero = false;
    for (int x = 0; x < 200 && !inkedAlphaZero; ++x)
        for (int y = 0; y < 30; ++y)
            if (smooth.at(x, y) != 0xFF000000u) {
                inkedAlphaZero = (smooth.at(x, y) >> 24) == 0;
                break;
            }
    EXPECT_TRUE(inkedAlphaZero);
}

TEST_F(Fonts, ExtentsCountSurrogatePairsAsOneGlyphAndControlCharactersAsNothing) {
    // Measuring needs a device context but no room to draw. No font is selected, so the context's
    // initial one is used; the comparison with the default GUI font below relies on the two
    // measuring alike.
    Canvas canvas(1, 1);
    SIZE narrow{}, wide{}, plain{}, control{}, pair{};
    ASSERT_TRUE(GetTextExtentPoint32W(canvas.dc(), u"iii", 3, &narrow));
    ASSERT_TRUE(GetTextExtentPoint32W(canvas.dc(), u"WWW", 3, &wide));
    EXPECT_LT(narrow.cx, wide.cx);
    TEXTMETRICW tm{};
    GetTextMetricsW(canvas.dc(), &tm);
    EXPECT_EQ(tm.tmHeight, wide.cy);
    GetTextExtentPoint32W(canvas.dc(), u"ab", 2, &plain);
    // Four units of which two are control characters, so the width must be that of "ab".
    GetTextExtentPoint32W(canvas.dc(), u"a\x01\tb", 4, &control);
    EXPECT_EQ(plain.cx, control.cx);
    const std::u16string emoji = u"\U0001F600";
    // The length counts UTF-16 units: two for this one character.
    GetTextExtentPoint32W(canvas.dc(), emoji.c_str(), 2, &pair);
    auto face = FaceOf(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
    EXPECT_EQ(face->Advance(0x1F600), pair.cx);
    EXPECT_GT(pair.cx, 0);
    // Starts at 1 so that the zero below proves the call wrote its answer.
    SIZE empty{1, 1};
    EXPECT_TRUE(GetTextExtentPoint32W(canvas.dc(), u"", 0, &empty));
    EXPECT_EQ(0, empty.cx);
}

// Typed text shows every character: one the font's face lacks is drawn (and measured) from a face
// that has it, never as the missing-glyph box. The CJK face comes from fonts-droid-fallback.
TEST_F(Fonts, CharactersTheFaceLacksComeFromAFaceThatHasThem) {
    auto face = FaceOf(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
    ASSERT_NE(nullptr, face);
    const auto box = face->Glyph(0x0378);  // unassigned: no face has it, so this is the box
    // Accented letters, a currency sign, CJK, a symbol and Greek, so both the font's own face and
    // fallback faces may be called on.
    const std::u16string typed = u"h\u00E9llo \u20AC\u00F1 \u65E5\u672C \u2713 \u03A9\u00DF";
    // No step in the loop head: NextChar moves i itself.
    for (size_t i = 0; i < typed.size();) {
        const char32_t ch = platform::gui::detail::NextChar(typed, i);
        // A space has no ink and would fail the check for coverage.
        if (ch == U' ') continue;
        const auto glyph = face->Glyph(ch);
        SCOPED_TRACE(static_cast<uint32_t>(ch));
        EXPECT_TRUE(std::any_of(glyph->coverage.begin(), glyph->coverage.end(), [](uint8_t c) { return c != 0; }));
        // The same size and the same coverage as the box would mean that the missing glyph was
        // drawn.
        EXPECT_FALSE(glyph->width == box->width && glyph->rows == box->rows && glyph->coverage == box->coverage);
        EXPECT_EQ(glyph->advance, face->Advance(ch));  // measured as drawn
    }
    // Two different characters of the other face are two different pictures.
    EXPECT_NE(face->Glyph(0x65E5)->coverage, face->Glyph(0x672C)->coverage);
    SIZE extent{};
    Canvas canvas(1, 1);
    SelectObject(canvas.dc(), GetStockObject(DEFAULT_GUI_FONT));
    ASSERT_TRUE(GetTextExtentPoint32W(canvas.dc(), u"\u65E5\u672C", 2, &extent));
    // Without kerning the extent of a text is the plain sum of its advances.
    EXPECT_EQ(face->Advance(0x65E5) + face->Advance(0x672C), extent.cx);
}

TEST_F(Fonts, TheGlyphCacheStaysBounded) {
    const LOGFONTW logical = Logical(u"Arial", -10);
    HFONT font = CreateFontIndirectW(&logical);
    auto face = FaceOf(font);
    // Goes 50 past the limit. The character after the 1024th empties the cache, which then fills
    // again to 50, so both checks below see a cache that has started over.
    for (char32_t ch = 0x4E00; ch < 0x4E00 + platform::gui::detail::FontFace::kGlyphCacheLimit + 50; ++ch)
        face->Glyph(ch);
    EXPECT_LE(face->CachedGlyphs(), platform::gui::detail::FontFace::kGlyphCacheLimit);
    EXPECT_GT(face->CachedGlyphs(), 0u);
    DeleteObject(font);
}

TEST_F(Fonts, UnderlineAndStrikeOutDrawRulesAcrossTheRun) {
    RECT plainInk{}, ruledInk{};
    // The plain pass runs first and the ruled one second; both boxes are kept for the comparison
    // after the loop.
    for (const bool ruled : {false, true}) {
        LOGFONTW logical = Logical(u"Arial", -20);
        logical.lfUnderline = ruled;
        logical.lfStrikeOut = ruled;
        HFONT font = CreateFontIndirectW(&logical);
        Canvas canvas(120, 30, 0xFFFFFFFF);
        HGDIOBJ old = SelectObject(canvas.dc(), font);
        SetBkMode(canvas.dc(), TRANSPARENT);
        RECT rect{0, 0, 120, 30};
        DrawTextW(canvas.dc(), u"o o", -1, &rect, DT_SINGLELINE | DT_NOPREFIX);
        (ruled ? ruledInk : plainInk) = canvas.InkBox(0xFFFFFFFF);
        // The gap between the letters is inked only by the rules.
        bool gapInked = false;
        SIZE o{};
        GetTextExtentPoint32W(canvas.dc(), u"o", 1, &o);
        // Looks down a single column, one pixel into the space after the first letter, where no
        // letter should leave ink.
        for (int y = 0; y < 30; ++y) gapInked = gapInked || canvas.at(o.cx + 1, y) != 0xFFFFFFFFu;
        EXPECT_EQ(ruled, gapInked);
        SelectObject(canvas.dc(), old);
        DeleteObject(font);
    }
    EXPECT_GT(ruledInk.bottom, plainInk.bottom);  // the underline lies below the letters
}

TEST_F(Fonts, WithoutDejaVuFilesCreationFailsAndSaysWhichPackageIsMissing) {
    TempDir dir;
    // A valid setup that lists no font directories: loading it succeeds, and every match then
    // comes back without a DejaVu family.
    WriteText(dir / "empty.conf",
              "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig></fontconfig>\n");
    ASSERT_TRUE(platform::gui::detail::UseFontConfigFile((dir / "empty.conf").c_str()));
    CaptureDiagnostics diagnostics;
    const LOGFONTW logical = Logical(u"Arial", -12);
    EXPECT_EQ(nullptr, CreateFontIndirectW(&logical));
    const auto lines = diagnostics.Lines();
    // Exactly one message: creation stops at the failed match and does not go on to report a file
    // it could not open.
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("fonts-dejavu-core"));
    // The setup belongs to the whole process, so the system's has to be put back for the tests
    // that follow. The font made next shows that creation recovers without a restart.
    ASSERT_TRUE(platform::gui::detail::UseFontConfigFile(nullptr));
    HFONT font = CreateFontIndirectW(&logical);
    EXPECT_NE(nullptr, font);
    DeleteObject(font);
}

}  // namespace
}  // namespace vesku::test
