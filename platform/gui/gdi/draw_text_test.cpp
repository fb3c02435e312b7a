// DrawTextW: one layout for measuring and drawing, over a table of texts, widths and formats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gui/gdi/font.h"
#include "platform/gui/gdi/gdi_test_support.h"
#include "platform/gui/gdi/text_layout.h"

namespace vesku::test {
namespace {

using DrawText = GdiTest;

// Holds one font handle for a scope: the constructor creates it and the destructor deletes it. The
// tests declare it ahead of their canvases, so it is deleted after every device context that had
// it selected.
struct Font {
    HFONT font;
    // A negative height is the em size, so the default asks for an em of 13 pixels.
    explicit Font(LONG height = -13) {
        LOGFONTW logical{};
        logical.lfHeight = height;
        logical.lfWeight = FW_NORMAL;
        logical.lfQuality = CLEARTYPE_QUALITY;
        std::u16string name = u"MS Shell Dlg";
        // The copy brings no terminator along; the zeroed structure already holds it behind the 12
        // characters of the name.
        std::copy(name.begin(), name.end(), logical.lfFaceName);
        font = CreateFontIndirectW(&logical);
    }
    ~Font() { DeleteObject(font); }
};

// Measures text with whatever font is selected in dc, so select the font first. The length is
// passed on, which lets a view without a terminator be measured.
int Width(HDC dc, std::u16string_view text) {
    SIZE size{};
    GetTextExtentPoint32W(dc, text.data(), static_cast<int>(text.size()), &size);
    return size.cx;
}

// One row of the table. The width is given as a text, not in pixels, so a row states what should
// just fit and stays valid for other glyph widths. The expected lines are the texts after
// wrapping, prefix removal and ellipsis.
struct Case {
    const char* what;
    std::u16string text;
    std::u16string fitWidth;  // the rectangle is as wide as this text (empty: 400 pixels)
    int extraWidth;           // added to that width
    int lines;                // rectangle height in lines (0: 20 lines)
    UINT format;
    std::vector<std::u16string> expected;
};

TEST_F(DrawText, MeasuringAndDrawingShareOneLayout) {
    const std::u16string path = u"/home/ann/Vesku/a/very/long/folder/notes.txt";
    // One character in two UTF-16 units. Two rows cut the text next to it: with room for "ab..."
    // and 4 pixels more it has to go as a whole, and with room for itself and the dots it has to
    // stay as a whole.
    const std::u16string emoji = u"\U0001F600";
    const UINT wrap = DT_WORDBREAK;
    // Rows worth reading twice: the word ellipsis has room for "Synchronising yo..." but must fall
    // back to the end of a word, and the edit control rows are two lines high, so the third line,
    // "four", is dropped.
    const Case cases[] = {
        {"single line", u"Hello world", u"", 0, 0, DT_SINGLELINE, {u"Hello world"}},
        {"CR, LF and CR LF", u"a\rb\nc\r\nd", u"", 0, 0, 0, {u"a", u"b", u"c", u"d"}},
        {"line ends are nothing on a single line", u"a\r\nb", u"", 0, 0, DT_SINGLELINE, {u"a\r\nb"}},
        {"word break", u"one two three four", u"one two", 0, 0, wrap, {u"one two", u"three", u"four"}},
        {"word break keeps what fits",
         u"one two three four",
         u"one two three",
         0,
         0,
         wrap,
         {u"one two three", u"four"}},
        {"an over-long word stays whole",
         u"a incomprehensibilities b",
         u"a b",
         0,
         0,
         wrap,
         {u"a", u"incomprehensibilities", u"b"}},
        {"end ellipsis",
         u"Synchronising your files",
         u"Synchron...",
         0,
         0,
         DT_SINGLELINE | DT_END_ELLIPSIS,
         {u"Synchron..."}},
        {"a line that fits keeps its end", u"Synced", u"", 0, 0, DT_SINGLELINE | DT_END_ELLIPSIS, {u"Synced"}},
        {"word ellipsis",
         u"Synchronising your files",
         u"Synchronising yo...",
         0,
         0,
         DT_SINGLELINE | DT_WORD_ELLIPSIS,
         {u"Synchronising..."}},
        {"path ellipsis keeps the file name",
         path,
         u"/home/ann/.../notes.txt",
         0,
         0,
         DT_SINGLELINE | DT_PATH_ELLIPSIS,
         {u"/home/ann/.../notes.txt"}},
        {"path ellipsis on a '\\' path",
         u"C:\\Users\\ann\\Vesku\\deep\\notes.txt",
         u"C:\\Us...\\notes.txt",
         0,
         0,
         DT_SINGLELINE | DT_PATH_ELLIPSIS,
         {u"C:\\Us...\\notes.txt"}},
        {"centre", u"centred", u"", 0, 0, DT_SINGLELINE | DT_CENTER, {u"centred"}},
        {"right", u"right", u"", 0, 0, DT_SINGLELINE | DT_RIGHT, {u"right"}},
        {"vertical centre", u"middle", u"", 0, 3, DT_SINGLELINE | DT_VCENTER, {u"middle"}},
        {"bottom", u"low", u"", 0, 3, DT_SINGLELINE | DT_BOTTOM, {u"low"}},
        {"prefix", u"&Open && close", u"", 0, 0, DT_SINGLELINE, {u"Open & close"}},
        {"no prefix", u"&Open && close", u"", 0, 0, DT_SINGLELINE | DT_NOPREFIX, {u"&Open && close"}},
        {"an emoji is never split", u"ab" + emoji + u"cd", u"ab...", 4, 0, DT_SINGLELINE | DT_END_ELLIPSIS, {u"ab..."}},
        {"an emoji that fits is kept whole",
         u"ab" + emoji + u"cd",
         u"ab" + emoji + u"...",
         0,
         0,
         DT_SINGLELINE | DT_END_ELLIPSIS,
         {u"ab" + emoji + u"..."}},
        {"edit control shows whole lines only",
         u"one two three four",
         u"one two",
         0,
         2,
         wrap | DT_EDITCONTROL,
         {u"one two", u"three"}},
        {"edit control ends the last shown line in an ellipsis",
         u"one two three four",
         u"one two",
         0,
         2,
         wrap | DT_EDITCONTROL | DT_END_ELLIPSIS,
         {u"one two", u"three..."}},
    };
    Font font;
    // The layout is called with the very face behind the font handle, so it and the device context
    // measure with the same advances.
    auto face = platform::gui::detail::FaceOf(font.font);
    for (const Case& c : cases) {
        // A fresh canvas for each row, so that the ink box below holds the ink of this row alone.
        Canvas canvas(500, 400, 0xFFFFFFFF);
        HDC dc = canvas.dc();
        HGDIOBJ old = SelectObject(dc, font.font);
        // In opaque mode the line cell would be painted as well, and the ink box would report the
        // cell rather than the letters.
        SetBkMode(dc, TRANSPARENT);
        TEXTMETRICW tm{};
        GetTextMetricsW(dc, &tm);
        // Needs the font selected above. A row with "ab..." and 4 gets the width of that text plus
        // 4 pixels; a row without a text gets 400, which ends at x = 410 on the 500 pixel canvas.
        const int width = (c.fitWidth.empty() ? 400 : Width(dc, c.fitWidth)) + c.extraWidth;
        const int height = (c.lines ? c.lines : 20) * tm.tmHeight;
        const auto layout = platform::gui::detail::LayoutText(*face, c.text, width, height, c.format);
        std::vector<std::u16string> lines;
        for (const auto& line : layout.lines) lines.push_back(line.text);
        EXPECT_EQ(c.expected, lines) << c.what;

        // DT_CALCRECT: the widest line and every line's height (the edit control's cut aside).
        const RECT rect{10, 10, 10 + width, 10 + height};
        // A copy, because DT_CALCRECT writes its answer into the rectangle; the untouched one is
        // needed again for drawing.
        RECT calc = rect;
        const int calcHeight = DrawTextW(dc, c.text.c_str(), -1, &calc, c.format | DT_CALCRECT);
        int widest = 0;
        // The laid-out lines are measured, not the source text: "&Open && close" has become "Open
        // & close" by now, and the extent function would count the raw ampersands.
        for (const auto& line : lines) widest = std::max(widest, Width(dc, line));
        if (!(c.format & DT_EDITCONTROL)) {
            EXPECT_EQ(widest, calc.right - calc.left) << c.what;
            EXPECT_EQ(static_cast<LONG>(lines.size()) * tm.tmHeight, calc.bottom - calc.top) << c.what;
            // When measuring, the answer is the bare text height, even for the rows that centre or
            // bottom-align; the drawing call further down adds the offset.
            EXPECT_EQ(calcHeight, calc.bottom - calc.top) << c.what;
        }
        // Measuring moves the right and bottom edges and leaves the origin in place, also for
        // right-aligned and centred rows.
        EXPECT_EQ(10, calc.left);
        EXPECT_EQ(10, calc.top);

        // Drawn ink lies inside the measured block, placed as aligned.
        RECT drawn = rect;
        const int textHeight = static_cast<int>(lines.size()) * tm.tmHeight;
        const int answered = DrawTextW(dc, c.text.c_str(), -1, &drawn, c.format);
        int left = rect.left;
        // With a width of 400 and a widest line of 50, centring starts at 10 + 350 / 2 = 185 and
        // right alignment at 410 - 50 = 360.
        if (c.format & DT_CENTER) left = rect.left + (width - widest) / 2;
        if (c.format & DT_RIGHT) left = rect.right - widest;
        int top = rect.top;
        if (c.format & DT_VCENTER) top = rect.top + (height - textHeight) / 2;
        if (c.format & DT_BOTTOM) top = rect.bottom - textHeight;
        // The drawing call answers the distance from the rectangle's top to the end of the text,
        // offset included: 15 + 15 = 30 for the centred line in that example.
        EXPECT_EQ(top - rect.top + textHeight, answered) << c.what;
        const RECT ink = canvas.InkBox(0xFFFFFFFF);
        // Stops the test here, as the bounds below say nothing about an empty box.
        ASSERT_LT(ink.left, ink.right) << c.what << ": nothing drawn";
        // One pixel of slack on the left and right, since a glyph's ink may reach past its
        // advance; the line height has to hold the ink without slack.
        EXPECT_GE(ink.left, left - 1) << c.what;
        EXPECT_LE(ink.right, left + widest + 1) << c.what;
        EXPECT_GE(ink.top, top) << c.what;
        EXPECT_LE(ink.bottom, top + textHeight) << c.what;
        SelectObject(dc, old);
    }
}

TEST_F(DrawText, APrefixedCharacterIsUnderlinedAndNoPrefixLeavesItPlain) {
    Font font;
    std::vector<int> lowest;
    // The order matters: the checks below read the results as underlined, plain and hidden, by
    // position.
    for (const UINT format : {0u, static_cast<UINT>(DT_NOPREFIX), static_cast<UINT>(DT_HIDEPREFIX)}) {
        Canvas canvas(100, 30, 0xFFFFFFFF);
        HGDIOBJ old = SelectObject(canvas.dc(), font.font);
        SetBkMode(canvas.dc(), TRANSPARENT);
        RECT rect{0, 0, 100, 30};
        // Without prefix handling an ampersand would be drawn as a character, so that pass leaves
        // it out and all three draw the same letter.
        DrawTextW(canvas.dc(), format == DT_NOPREFIX ? u"o" : u"&o", -1, &rect, DT_SINGLELINE | format);
        lowest.push_back(canvas.InkBox(0xFFFFFFFF).bottom);
        SelectObject(canvas.dc(), old);
    }
    EXPECT_GT(lowest[0], lowest[1]);  // the underline below the 'o'
    EXPECT_EQ(lowest[1], lowest[2]);  // hidden
}

TEST_F(DrawText, OpaqueModeFillsTheLineCellAndClippingStopsAtTheRectangleUnlessNoClip) {
    Font font;
    // The canvas starts as black with full alpha, while drawn pixels carry alpha 0. An untouched
    // pixel can therefore be told from a painted one.
    Canvas canvas(200, 40, 0xFF000000);
    HDC dc = canvas.dc();
    HGDIOBJ old = SelectObject(dc, font.font);
    SetBkMode(dc, OPAQUE);
    SetBkColor(dc, RGB(0, 0, 255));
    SetTextColor(dc, RGB(255, 255, 255));
    RECT rect{0, 0, 200, 40};
    DrawTextW(dc, u"cell", -1, &rect, DT_SINGLELINE);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    const int width = Width(dc, u"cell");
    EXPECT_EQ(0x000000FFu, canvas.at(0, 0));                        // the cell's corner: background
    // The cell covers x from 0 to width - 1 and y from 0 to tmHeight - 1, so this is the last
    // pixel inside it.
    EXPECT_EQ(0x000000FFu, canvas.at(width - 1, tm.tmHeight - 1));  // its far corner
    EXPECT_EQ(0xFF000000u, canvas.at(width + 1, 0));                // past the cell
    // The first row under the cell stays untouched although the rectangle is 40 pixels high: the
    // line is filled, not the rectangle.
    EXPECT_EQ(0xFF000000u, canvas.at(0, tm.tmHeight));

    // A rectangle half a character wide clips the drawing; DT_NOCLIP lets it run on.
    for (const UINT noClip : {0u, static_cast<UINT>(DT_NOCLIP)}) {
        Canvas small(200, 40, 0xFFFFFFFF);
        SelectObject(small.dc(), font.font);
        SetBkMode(small.dc(), TRANSPARENT);
        RECT narrow{0, 0, 3, 40};
        DrawTextW(small.dc(), u"WWW", -1, &narrow, DT_SINGLELINE | noClip);
        const RECT ink = small.InkBox(0xFFFFFFFF);
        if (noClip) {
            EXPECT_GT(ink.right, 3);
        } else {
            EXPECT_LE(ink.right, 3);
        }
        // The font selected before was not kept, so the stock font takes this one's place before
        // the canvas goes.
        SelectObject(small.dc(), GetStockObject(DEFAULT_GUI_FONT));
    }
    SelectObject(dc, old);
}

}  // namespace
}  // namespace vesku::test
