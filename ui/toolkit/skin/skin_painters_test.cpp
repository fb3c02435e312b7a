// The composite painters with the pinned DejaVu font: text by coverage and bounding boxes, the "$"
// ellipsis, state items, blends, progress bars and scroll bars.
#include "ui/toolkit/skin/skin_painters.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/gui/gdi/gdi.h"
#include "runtime/text/ref_string.h"
#include "ui/toolkit/skin/skin_frame.h"

namespace JUXGDI {
namespace {

// Opaque colours of the arrow cells: up, right, down, left.
constexpr uint32_t kArrowColors[4] = {0xFF0000A1, 0xFF0000A2, 0xFF0000A3, 0xFF0000A4};

// Builds a one-row strip of square cells, one per colour, and hands it to the image as that many
// cells. The layout then decides how cells are addressed: the blend test below uses four cells in
// SKIN_LAYOUT_STATE as four states of image 0.
SkinPtr<CSkinImage> SolidCells(const std::vector<uint32_t>& colors, int32_t size, int32_t layout) {
    std::vector<uint32_t> pixels(colors.size() * size * size);
    const int32_t width = static_cast<int32_t>(colors.size()) * size;
    // Pixels are stored row by row, and x / size picks the colour. With size 8, columns 0 to 7
    // take colour 0 and column 8 starts colour 1.
    for (int32_t y = 0; y < size; ++y)
        for (int32_t x = 0; x < width; ++x) pixels[static_cast<size_t>(y) * width + x] = colors[x / size];
    SkinPtr<CSkinImage> image = SkinImageFromPicture(width, size, pixels, static_cast<int32_t>(colors.size()));
    ChangeSkinImageLayout(image.get(), layout);
    return image;
}

// Gives each test its own skin, so nothing carries over between them. The sizes set here are the
// ones the geometry checks count on: a gap of 2, arrows of 6 x 6 and a grip of 4 x 4. Changing one
// means changing the expected positions too.
SkinPtr<CSkinData> PainterSkin() {
    auto skin = MakeSkinShared<CSkinData>();
    SkinFontDesc desc;
    desc.faceName = u"DejaVu Sans";
    desc.size = 12;
    // A non-fatal check: if the font cannot be created, the test is marked failed but carries on
    // with whatever GenNormal then holds.
    EXPECT_TRUE(skin->CreateFont(&skin->GenNormal, desc, 96));
    skin->GenImageTextHGap = 2;
    skin->GenArrowSize = {1, 1};
    // Two pointers cannot convert to uint32_t, so the braces pick the vector's iterator-range
    // constructor and give all four arrow colours, not a list of two. The order must follow
    // SkinArrow, because the tests look up kArrowColors by that enum. The key 6 matches the cell
    // size.
    skin->GenArrowsStandard.lists.emplace(6, SolidCells({kArrowColors, kArrowColors + 4}, 6, SKIN_LAYOUT_SIMPLE));
    skin->NcVScrollThumbImageList = SolidCells({0xFF00FF00}, 4, SKIN_LAYOUT_SIMPLE);
    return skin;
}

// Runs the painter on a temporary surface with initial value 0 and returns a copy of the pixels,
// so the result outlives the surface. The callers pass rectangles that start at (0, 0), which lets
// them index the result as y * width + x.
std::vector<uint32_t> Painted(const SkinRect& rect, const std::function<void(SkinPaintSurface&)>& paint) {
    SkinMemorySurface surface(rect, 0);
    paint(surface);
    return surface.CopyPixels();
}

// The box of pixels with alpha, and the sum of their alphas.
struct Ink {
    // Half-open, like the painted rectangles: right and bottom are one past the last inked pixel,
    // so Width() is the pixel count.
    SkinRect box;
    uint64_t sum = 0;
};
// Scans for pixels that differ from the background. The box starts inside out, with the largest
// values at left and top and the smallest at right and bottom, so the first inked pixel sets all
// four sides.
Ink InkOf(const std::vector<uint32_t>& pixels, int32_t width, uint32_t background = 0) {
    Ink ink{{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN}, 0};
    for (size_t i = 0; i < pixels.size(); ++i) {
        if (pixels[i] == background) continue;
        // Turns the flat index back into coordinates: with width 120, index 250 is x = 10, y = 2.
        const int32_t x = static_cast<int32_t>(i) % width, y = static_cast<int32_t>(i) / width;
        ink.box = {std::min(ink.box.left, x), std::min(ink.box.top, y), std::max(ink.box.right, x + 1),
                   std::max(ink.box.bottom, y + 1)};
        ink.sum += pixels[i] >> 24;
    }
    // Without any alpha the box would keep its inside-out limits or cover pixels that are fully
    // transparent, so it becomes an empty rectangle.
    if (!ink.sum) ink.box = {};
    return ink;
}

// The text rectangle is smaller than the surface on all four sides, so ink that strays outside it
// would show up in the box.
TEST(DrawSkinTextTest, DrawsTheColourByCoverageInsideTheRectangle) {
    SkinPtr<CSkinData> skin = PainterSkin();
    const SkinRect area{0, 0, 120, 24};
    std::vector<uint32_t> hello = Painted(area, [&](SkinPaintSurface& s) {
        DrawSkinText(s, {10, 4, 110, 20}, 0xFF2060C0, skin->GenNormal.get(), DT_LEFT | DT_SINGLELINE, u"Hello");
    });
    const Ink ink = InkOf(hello, 120);
    EXPECT_GE(ink.box.left, 10);
    EXPECT_LE(ink.box.right, 110);
    EXPECT_GE(ink.box.top, 4);
    EXPECT_LE(ink.box.bottom, 20);
    EXPECT_GT(ink.box.Width(), 20);
    // The ink must amount to more than 20 fully opaque pixels, which rules out a result of only a
    // few faint edges.
    EXPECT_GT(ink.sum, 255u * 20);
    bool opaque = false;
    for (uint32_t p : hello) {
        if (!p) continue;
        // Full coverage gives the colour itself; partial coverage mixes it with the black below.
        if ((p >> 24) == 255) {
            EXPECT_EQ(0x2060C0u, p & 0xFFFFFFu);
        }
        // Mixing with black can only lower a channel, so red and blue may not exceed those of the
        // text colour at any coverage.
        EXPECT_LE((p >> 16) & 0xFF, 0x20u);
        EXPECT_LE(p & 0xFF, 0xC0u);
        opaque |= (p >> 24) == 255;
    }
    // Makes sure the exact colour comparison in the loop ran at least once.
    EXPECT_TRUE(opaque);
    // Half the colour's alpha halves the ink; a longer text has more.
    std::vector<uint32_t> faint = Painted(area, [&](SkinPaintSurface& s) {
        DrawSkinText(s, {10, 4, 110, 20}, 0x802060C0, skin->GenNormal.get(), DT_LEFT | DT_SINGLELINE, u"Hello");
    });
    // Alpha 0x80 is 128 of 255, so the ink should be about 50.2% of the opaque text's. The 2%
    // tolerance leaves room for rounding in each pixel.
    EXPECT_NEAR(static_cast<double>(InkOf(faint, 120).sum), ink.sum * 128.0 / 255.0, ink.sum * 0.02);
    std::vector<uint32_t> longer = Painted(area, [&](SkinPaintSurface& s) {
        DrawSkinText(s, {10, 4, 110, 20}, 0xFF2060C0, skin->GenNormal.get(), DT_LEFT | DT_SINGLELINE, u"Hello you");
    });
    EXPECT_GT(InkOf(longer, 120).sum, ink.sum);
    EXPECT_EQ(0u, InkOf(Painted(area,
                                [&](SkinPaintSurface& s) {
                                    // The empty text and the rectangle of zero width are drawn on
                                    // the same surface, so one sum of 0 covers both cases.
                                    DrawSkinText(s, {10, 4, 110, 20}, 0xFF2060C0, skin->GenNormal.get(), 0, u"");
                                    DrawSkinText(s, {10, 4, 10, 20}, 0xFF2060C0, skin->GenNormal.get(), 0, u"Hello");
                                }),
                        120)
                      .sum);
}

// Width of a text in the font, measured directly.
int32_t Width(const SkinGdiObject* font, const std::u16string& text) {
    HDC dc = CreateCompatibleDC(nullptr);
    // The previous font is kept and selected back before the DC is deleted, so the skin's font is
    // no longer selected anywhere and stays usable by its owner.
    HGDIOBJ old = SelectObject(dc, static_cast<HFONT>(font->font));
    SIZE size{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    SelectObject(dc, old);
    DeleteDC(dc);
    return size.cx;
}

TEST(DrawSkinTextTest, TheDollarSplitsAMiddleEllipsisOnlyWithTheTopBit) {
    SkinPtr<CSkinData> skin = PainterSkin();
    const SkinGdiObject* font = skin->GenNormal.get();
    const SkinRect area{0, 0, 160, 20};
    // Returns whole pixel buffers, so two texts count as equal only if each pixel matches,
    // position included.
    auto draw = [&](UINT format, const std::u16string& text) {
        return Painted(area, [&](SkinPaintSurface& s) { DrawSkinText(s, area, 0xFF000000, font, format, text); });
    };
    // Fits: the "$" is dropped.
    EXPECT_EQ(draw(DT_SINGLELINE, u"abcd"), draw(kSkinTextMiddleEllipsis, u"ab$cd"));
    // Without the bit the "$" is drawn.
    EXPECT_NE(draw(DT_SINGLELINE, u"abcd"), draw(DT_SINGLELINE, u"ab$cd"));

    // Too wide: the expected candidate is the first shortened prefix (n falling) that fits.
    const std::u16string prefix = u"/home/ann/Vesku/projects/2026/very long folder name/";
    const std::u16string suffix = u"report.txt";
    // The shortening path is taken only when prefix and suffix together are wider than the
    // rectangle. If a font change made them fit, the rest of the test would prove nothing, so it
    // stops here.
    ASSERT_GT(Width(font, prefix + suffix), 160);
    std::u16string expected;
    // Repeats the documented search independently: n falls from the full prefix length, and the
    // first candidate that fits together with the suffix wins. Counting upwards would find a
    // shorter prefix and a different picture.
    for (int32_t n = static_cast<int32_t>(prefix.size()); n > 0; --n) {
        TJUXStringW shortened = JUXShortenMiddle(TJUXStringW(prefix.c_str(), static_cast<int64_t>(prefix.size())), n);
        expected = std::u16string(shortened.CStr(), shortened.GetLength()) + suffix;
        if (Width(font, expected) <= 160) break;
    }
    // Guards the expectation itself: the chosen candidate must really have been shortened, and the
    // next line checks that it still starts with the beginning of the path.
    ASSERT_NE(std::u16string::npos, expected.find(u"..."));
    EXPECT_EQ(0u, expected.find(u"/home"));
    // DT_WORDBREAK is passed on purpose. The picture must equal a DT_SINGLELINE drawing, which
    // shows that the format was switched to a single line.
    EXPECT_EQ(draw(DT_SINGLELINE, expected), draw(kSkinTextMiddleEllipsis | DT_WORDBREAK, prefix + u"$" + suffix));
}

// Fills slot 0 only, so callers must paint with slot 0. The other slots keep their default value.
SkinStateDrawInfo StateLook(uint32_t text, uint32_t bk) {
    SkinStateDrawInfo info;
    info.slots[0] = MakeSkinShared<SkinDrawInfo>();
    info.slots[0]->textColor = text;
    info.slots[0]->bk.kind = SKIN_BK_SOLID;
    info.slots[0]->bk.solidColor = bk;
    return info;
}

TEST(DrawStateItemTest, ImageLeftArrowRightTextBetween) {
    SkinPtr<CSkinData> skin = PainterSkin();
    SkinPtr<CSkinImage> images = SolidCells({0xFFFF0000}, 8, SKIN_LAYOUT_SIMPLE);
    SkinStateDrawInfo look = StateLook(0xFF00C000, 0xFFFFFFFF);
    SkinItemContent content;
    content.imageIndex = 0;
    content.imageList = images.get();
    content.format = DT_LEFT | DT_SINGLELINE | DT_VCENTER;
    content.text = u"Item";
    content.arrow = SKIN_ARROW_DOWN;
    const SkinRect rect{0, 0, 100, 16};
    std::vector<uint32_t> px = Painted(rect, [&](SkinPaintSurface& s) {
        DrawStateItem(look, 0, s, rect, *skin, {2, 0, 2, 0}, content);
    });
    // The start values are impossible positions, so a missing image, arrow or text fails the
    // checks below instead of passing by accident.
    int32_t imageRight = -1, arrowLeft = 1000, textLeft = 1000, textRight = -1;
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 100; ++x) {
            const uint32_t p = px[static_cast<size_t>(y) * 100 + x];
            if (p == 0xFFFF0000) imageRight = std::max(imageRight, x);
            if (p == kArrowColors[SKIN_ARROW_DOWN]) arrowLeft = std::min(arrowLeft, x);
            // Half coverage of 00C000 on white gives about 7FDF7F, which passes. White and the
            // arrow's blue of A3 fail the first condition, and the red image fails the second.
            if ((p & 0xFF) < 0x80 && ((p >> 8) & 0xFF) > ((p >> 16) & 0xFF) + 0x10) {  // greenish text ink
                textLeft = std::min(textLeft, x);
                textRight = std::max(textRight, x);
            }
        }
    EXPECT_EQ(2 + 8 - 1, imageRight);       // the image at the left margin
    EXPECT_EQ(100 - 2 - 6, arrowLeft);      // the arrow at the right margin
    EXPECT_GE(textLeft, 2 + 8 + 2);         // after the image and the gap
    EXPECT_LT(textRight, 100 - 2 - 6 - 2);  // before the gap and the arrow
    EXPECT_LT(textLeft, textRight);
    // Index 50 is x = 50 in the top row, away from the image, the arrow and the text.
    EXPECT_EQ(0xFFFFFFFFu, px[50]);  // the background fills the rest
}

TEST(DrawStateItemTest, BlendsAtTheEndsEqualTheSlots) {
    SkinPtr<CSkinData> skin = PainterSkin();
    // In the state layout the four colours are the states of image 0, so slot 0 shows red and slot
    // 2 shows blue.
    SkinPtr<CSkinImage> images = SolidCells({0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00}, 8, SKIN_LAYOUT_STATE);
    SkinStateDrawInfo look;
    for (int slot : {0, 2}) {
        look.slots[slot] = MakeSkinShared<SkinDrawInfo>();
        look.slots[slot]->textColor = slot ? 0xFF0000C0 : 0xFFC00000;
    }
    const SkinRect rect{0, 0, 90, 16};
    // Items with and without text lay out their image and arrow differently, so both forms are
    // compared.
    for (bool withText : {true, false}) {
        SkinBlendedContent blended;
        blended.imageIndexA = blended.imageIndexB = 0;
        blended.imageList = images.get();
        blended.format = DT_LEFT | DT_SINGLELINE;
        blended.text = withText ? u"Check" : u"";
        // The first operand is made a uint32_t so that the two different enum types are not
        // combined directly. The left bit matters for the form without text, where it places the
        // image.
        blended.arrow = uint32_t{SKIN_ALIGN_LEFT} | SKIN_ARROW_RIGHT;
        SkinItemContent plain;
        plain.imageIndex = 0;
        plain.imageList = images.get();
        plain.format = blended.format;
        plain.text = blended.text;
        plain.arrow = blended.arrow;
        // Weight 0 leaves only slot a, which is 0, and weight 255 leaves only slot b, which is 2.
        // At both ends the blended painter must match the plain one pixel for pixel.
        for (const auto& ends : {std::pair{0u, 0}, std::pair{255u, 2}}) {
            // Plain variables: clang before 16 cannot capture a structured binding in the lambdas below.
            const unsigned weight = ends.first;
            const int slot = ends.second;
            std::vector<uint32_t> fade = Painted(
                rect, [&](SkinPaintSurface& s) { DrawStateItemBlended(look, 0, s, weight, rect, *skin, 2, blended); });
            std::vector<uint32_t> single =
                Painted(rect, [&](SkinPaintSurface& s) { DrawStateItemContent(look, slot, s, rect, *skin, plain); });
            EXPECT_EQ(single, fade) << "weight " << weight << " text " << withText;
        }
        // Half way is neither.
        std::vector<uint32_t> half =
            Painted(rect, [&](SkinPaintSurface& s) { DrawStateItemBlended(look, 0, s, 128, rect, *skin, 2, blended); });
        // At weight 128 red is 255 x 127 / 255 = 7F and blue is 255 x 128 / 255 = 80. An 8-pixel
        // cell centred in 16 rows starts at row (16 - 8) / 2 = 4, so x = 2, y = 4 lies inside it.
        EXPECT_EQ(0xFF7F0080u, half[static_cast<size_t>(4) * 90 + 2]) << withText;  // cells 0 (red) and 2 (blue) mixed
    }
}

TEST(DrawSkinProgressTest, TheDoneEdgeSplitsTheLooksAndTheText) {
    SkinPtr<CSkinData> skin = PainterSkin();
    SkinProgressDrawInfo progress;
    SkinProgressDrawInfoItem item;
    item.done = MakeSkinShared<SkinDrawInfo>();
    item.done->bk.kind = SKIN_BK_SOLID;
    item.done->bk.solidColor = 0xFF008000;
    item.done->textColor = 0xFFFFFFFF;
    item.remaining = MakeSkinShared<SkinDrawInfo>();
    item.remaining->bk.kind = SKIN_BK_SOLID;
    item.remaining->bk.solidColor = 0xFFC0C0C0;
    item.remaining->textColor = 0xFF000000;
    // With a single item the choice by percentage does not matter, since the first item is also
    // the fallback.
    progress.items.push_back(item);
    const SkinRect rect{0, 0, 100, 16};
    // The range 0 to 100 over a bar 100 pixels wide makes position, percentage and edge column the
    // same number.
    auto paint = [&](int32_t position, const char16_t* text) {
        SkinItemContent content;
        content.format = DT_CENTER | DT_SINGLELINE | DT_VCENTER;
        content.text = text;
        return Painted(
            rect, [&](SkinPaintSurface& s) { DrawSkinProgress(progress, s, rect, *skin, content, 0, 100, position); });
    };
    for (uint32_t p : paint(0, u"")) EXPECT_EQ(0xFFC0C0C0u, p);
    for (uint32_t p : paint(100, u"")) EXPECT_EQ(0xFF008000u, p);
    std::vector<uint32_t> half = paint(50, u"");
    for (int32_t x = 0; x < 100; ++x) EXPECT_EQ(x < 50 ? 0xFF008000u : 0xFFC0C0C0u, half[x]) << x;
    // The text is white over the done part and black over the rest.
    std::vector<uint32_t> text = paint(50, u"MMMMMMMMMM");
    int32_t whiteLeftOfEdge = 0, darkRightOfEdge = 0, whiteRight = 0, darkLeft = 0;
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 100; ++x) {
            const uint32_t p = text[static_cast<size_t>(y) * 100 + x] & 0xFFFFFF;
            // White text edges over green are caught by the high limits. The plain remaining
            // colour C0C0C0 is not, because its green is exactly C0 and the test asks for more.
            const bool white = p == 0xFFFFFF || ((p >> 16) > 0x90 && (p & 0xFF) > 0x90 && ((p >> 8) & 0xFF) > 0xC0);
            // Matches black text and its darker edges. The done colour has green 80, above the
            // limit of 60, so the bar itself is not counted.
            const bool dark = (p >> 16) < 0x60 && ((p >> 8) & 0xFF) < 0x60;
            if (x < 50) whiteLeftOfEdge += white, darkLeft += dark && p != 0x008000;
            if (x >= 50) darkRightOfEdge += dark, whiteRight += white;
        }
    EXPECT_GT(whiteLeftOfEdge, 10);
    EXPECT_GT(darkRightOfEdge, 10);
    // Any white right of the edge would mean that the done look had painted its text beyond the
    // done part.
    EXPECT_EQ(0, whiteRight);
}

TEST(DrawScrollBarPartsTest, EachFlagBitPaintsItsPartAndHorizontalBarsPointSideways) {
    SkinPtr<CSkinData> skin = PainterSkin();
    SkinBkDrawInfo background;
    background.kind = SKIN_BK_SOLID;
    background.solidColor = 0xFF101010;
    SkinStateDrawInfo button1 = StateLook(0, 0xFF200000), button2 = StateLook(0, 0xFF300000),
                      page = StateLook(0, 0xFF400000), thumb = StateLook(0, 0xFF500000),
                      dead = StateLook(0, 0xFF600000);
    // Filled by position, so the order must follow SkinScrollBarLook: both buttons come before the
    // page and the thumb, unlike the order of the parts along the bar.
    const SkinScrollBarLook look{&background, &button1, &button2, &page, &thumb, &dead};
    for (bool horizontal : {false, true}) {
        SkinScrollBarPaint paint;
        paint.horizontal = horizontal;
        paint.whole = horizontal ? SkinRect{0, 0, 120, 10} : SkinRect{0, 0, 10, 120};
        for (int i = 0; i < 6; ++i) {
            // Each part is 20 long and 10 thick. The vertical bar swaps the axes, so part 2
            // becomes {0, 40, 10, 60}.
            const SkinRect along{i * 20, 0, i * 20 + 20, 10};
            paint.parts[i] = horizontal ? along : SkinRect{along.top, along.left, along.bottom, along.right};
        }
        // Listed in part order. Parts 1 and 3 share a colour because both page areas use the one
        // page look.
        const uint32_t colors[6] = {0xFF200000, 0xFF400000, 0xFF500000, 0xFF400000, 0xFF300000, 0xFF600000};
        for (int bit = 0; bit < 6; ++bit) {
            // One bit at a time, so every other part must still show the bar's background. This
            // also catches a bit that is tied to the wrong part.
            paint.flags = 1u << bit;
            std::vector<uint32_t> px =
                Painted(paint.whole, [&](SkinPaintSurface& s) { DrawScrollBarParts(s, paint, look, *skin); });
            const int32_t width = paint.whole.Width();
            for (int part = 0; part < 6; ++part) {
                const SkinRect& r = paint.parts[part];
                // The corner is sampled because the arrow and the grip sit in the middle of a part
                // and would hide its background colour there.
                const uint32_t corner = px[static_cast<size_t>(r.top) * width + r.left];
                EXPECT_EQ(part == bit ? colors[part] : 0xFF101010u, corner) << bit << " " << part;
            }
            if (bit == 0 || bit == 4) {
                const SkinRect& r = paint.parts[bit];
                // A 6 x 6 arrow centred in a part of 20 x 10 covers its middle pixel, so that
                // pixel tells by its colour which arrow was drawn.
                const uint32_t centre =
                    px[static_cast<size_t>(r.top + r.Height() / 2) * width + r.left + r.Width() / 2];
                const SkinArrow expected = horizontal ? (bit == 0 ? SKIN_ARROW_LEFT : SKIN_ARROW_RIGHT)
                                                      : (bit == 0 ? SKIN_ARROW_UP : SKIN_ARROW_DOWN);
                EXPECT_EQ(kArrowColors[expected], centre) << "horizontal " << horizontal << " bit " << bit;
            }
            if (bit == 2) {  // the grip (4 x 4 green) in the middle of a thumb at least as long as it
                const SkinRect& r = paint.parts[2];
                EXPECT_EQ(0xFF00FF00u,
                          px[static_cast<size_t>(r.top + r.Height() / 2) * width + r.left + r.Width() / 2]);
            }
        }
    }
}

TEST(SkinPaintRecords, StartEmpty) {
    SkinTextItem item;
    // Some fields are changed first, so the checks show that ResetTextItem restores them and does
    // not merely find fresh defaults.
    item.kind = 1;
    item.text = u"x";
    item.index = 4;
    ResetTextItem(&item);
    EXPECT_EQ(6, item.kind);
    EXPECT_TRUE(item.text.empty() && item.secondText.empty());
    EXPECT_EQ(-1, item.index);
    EXPECT_EQ(15, item.animation.stepCount);
    EXPECT_FALSE(item.hasProgressText);
    // A step count of 0 is raised to 1, while the timer interval is kept as given.
    EXPECT_EQ(1, InitAnimationState(0, 30).stepCount);
    EXPECT_EQ(30, InitAnimationState(0, 30).timerElapse);
    const SkinProgressTextInfo progress = InitProgressTextInfo();
    EXPECT_EQ(u"%PERCENT-DONE%%", progress.format);
    EXPECT_EQ(100, progress.high);
    EXPECT_FALSE(progress.font);
}

}  // namespace
}  // namespace JUXGDI
