/*
 * Checks the gradient arithmetic on its own first, then whole backgrounds painted into memory
 * surfaces. The painting tests build their expected pixels from SkinStopColor and pass them
 * through OnTransparent, so they depend on the arithmetic tests being right and mainly prove
 * placement, clipping and table reuse. Frames come from RoundedFrameInfo, which runs the real
 * frame analysis on a generated cell.
 */
#include "ui/toolkit/skin/skin_draw_info.h"

#include <gtest/gtest.h>

#include <string>

#include "ui/toolkit/skin/skin_frame.h"
#include "ui/toolkit/skin/skin_test_support.h"

namespace JUXGDI {
namespace {

// The argument order is colours, div, size. A div of 0 makes the stop fixed, and the last number
// then counts as pixels.
SkinShadowStop Stop(uint32_t from, uint32_t to, uint32_t div, uint32_t size) { return {from, to, div, size}; }

SkinBkDrawInfo Stops(std::vector<SkinShadowStop> stops, bool horizontal = false) {
    SkinBkDrawInfo bk;
    bk.kind = SKIN_BK_STOPS;
    bk.stops = std::move(stops);
    bk.horizontal = horizontal;
    return bk;
}

SkinFrameDrawInfo RoundedFrameInfo() {
    SkinFrameDrawInfo frame;
    frame.kind = SKIN_FRAME_IMAGE;
    SkinImageCell cell;
    cell.image = test::MakeRoundedFrameCell(15, 5, 5, 0xFF204060, 0x00000000);
    // No mask cell is passed, so the shape comes from the flood fill over the cell's own alpha. A
    // failure here is reported, but the frame is still returned.
    EXPECT_EQ(AnalyseSkinFrameImage(cell, nullptr, &frame.frameImage), S_OK);
    return frame;
}

// The expected lengths add up to the longer of the given length and the fixed total, except when
// there is no proportional stop to take the rest, as with 4 and 3 in a run of 10.
TEST(SkinStops, LengthsKeepEveryPixel) {
    struct Case {
        std::vector<SkinShadowStop> stops;
        int64_t length;
        std::vector<uint32_t> expected;
    } cases[] = {
        {{Stop(0, 0, 0, 1), Stop(0, 0, 1, 0), Stop(0, 0, 0, 1)}, 10, {1, 8, 1}},
        {{Stop(0, 0, 1, 0), Stop(0, 0, 2, 0)}, 10, {3, 7}},
        {{Stop(0, 0, 1, 0), Stop(0, 0, 1, 0), Stop(0, 0, 1, 0)}, 10, {3, 3, 4}},
        {{Stop(0, 0, 1, 5), Stop(0, 0, 0, 2)}, 10, {8, 2}},  // a proportional stop ignores its size
        {{Stop(0, 0, 0, 4), Stop(0, 0, 0, 3)}, 10, {4, 3}},  // fixed only: the rest stays unpainted
        {{Stop(0, 0, 0, 6), Stop(0, 0, 1, 0)}, 4, {6, 0}},   // the run is at least the fixed length
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SkinStopLengths(Stops(c.stops), c.length), c.expected);
    }
}

TEST(SkinStops, ColourStepsFromBothEnds) {
    EXPECT_EQ(SkinStopColor(0xFF000000, 0x00FFFFFF, 0, 8), 0xFF000000u);
    EXPECT_EQ(SkinStopColor(0xFF000000, 0x00FFFFFF, 7, 8), 0x1FDFDFDFu);  // 255 x 1/8, 255 x 7/8
    EXPECT_EQ(SkinStopColor(0xFF000000, 0x00FFFFFF, 8, 8), 0x00FFFFFFu);
    // Each term is divided on its own, so a flat stop can lose one: 16 x 2/5 + 16 x 3/5 = 6 + 9.
    EXPECT_EQ(SkinStopColor(0x10203040, 0x10203040, 3, 5), 0x0F1F2F3Fu);
    // Truncation per channel: alpha is 127 + 127 = 254, red 5 + 10 = 15, green 5 + 10 = 15 and
    // blue 6 + 11 = 17.
    EXPECT_EQ(SkinStopColor(0xFF0A0B0C, 0xFF141516, 1, 2), 0xFE0F0F11u);
    // A flat colour survives when both terms divide evenly: 3 x 2/3 + 3 x 1/3 = 2 + 1.
    EXPECT_EQ(SkinStopColor(0x03030303, 0x03030303, 1, 3), 0x03030303u);
    // Both terms truncate here: 2 x 2/3 gives 1 and 1 x 1/3 gives 0.
    EXPECT_EQ(SkinStopColor(0x02020202, 0x01010101, 1, 3), 0x01010101u);
}

// What a colour leaves on a transparent pixel (stop colours inside a run may have alpha 254).
uint32_t OnTransparent(uint32_t color) {
    uint32_t pixel = 0;
    BlendSkinPixel(&pixel, color, 255, kSkinNeutralAlphaRange);
    return pixel;
}

// Takes x relative to the surface's left edge and reads one pixel per row, top to bottom, from a
// copy of the pixels.
std::vector<uint32_t> Column(const SkinPaintSurface& s, int32_t x) {
    std::vector<uint32_t> px = s.CopyPixels(), out;
    for (int32_t y = 0; y < s.Pixels().height; ++y) out.push_back(px[static_cast<size_t>(y) * s.Pixels().width + x]);
    return out;
}

TEST(DrawSkinDrawInfo, TransparentOrStoplessBackgroundsDrawNothingNotEvenTheFrame) {
    SkinBkDrawInfo transparent;
    transparent.frame = RoundedFrameInfo();
    SkinBkDrawInfo stopless = Stops({});
    stopless.frame = RoundedFrameInfo();
    for (const SkinBkDrawInfo* bk : {&transparent, &stopless}) {
        // The surface starts with a nonzero pattern, so even a write of transparent black would
        // show up.
        SkinMemorySurface surface({0, 0, 30, 20}, 0x12345678);
        DrawSkinDrawInfo(surface, *bk, {0, 0, 30, 20});
        for (uint32_t p : surface.CopyPixels()) ASSERT_EQ(p, 0x12345678u);
    }
}

TEST(DrawSkinDrawInfo, StopsFillRowsOrColumnsWithExactColours) {
    const uint32_t a = 0xFF102030, b = 0xFF000000, c = 0xFFF0F0F0, d = 0xFF405060;
    // Over 10 rows the fixed stops take one row each and the proportional one gets the other 8,
    // which is the n used for the expected colours.
    SkinBkDrawInfo vertical = Stops({Stop(a, a, 0, 1), Stop(b, c, 1, 0), Stop(d, d, 0, 1)});
    SkinMemorySurface surface({0, 0, 3, 10}, 0);
    DrawSkinDrawInfo(surface, vertical, {0, 0, 3, 10});
    std::vector<uint32_t> expected = {a};
    for (uint32_t i = 0; i < 8; ++i) expected.push_back(OnTransparent(SkinStopColor(b, c, i, 8)));
    expected.push_back(d);
    EXPECT_EQ(Column(surface, 0), expected);
    EXPECT_EQ(Column(surface, 2), expected);

    // Divs 1 and 2 share 10 columns as 3 and 7. The surface starts at (5, 5), so this also checks
    // that colours are counted from the rectangle's edge and not from coordinate 0.
    SkinBkDrawInfo horizontal = Stops({Stop(b, c, 1, 0), Stop(c, b, 2, 0)}, true);
    SkinMemorySurface wide({5, 5, 15, 7}, 0);
    DrawSkinDrawInfo(wide, horizontal, {5, 5, 15, 7});
    std::vector<uint32_t> px = wide.CopyPixels();
    for (int32_t y = 0; y < 2; ++y) {
        for (uint32_t x = 0; x < 10; ++x) {
            // The step restarts at 0 in the second stop, so column 3 is exactly c, while column 2
            // is still only two thirds of the way there.
            uint32_t e = OnTransparent(x < 3 ? SkinStopColor(b, c, x, 3) : SkinStopColor(c, b, x - 3, 7));
            EXPECT_EQ(px[y * 10 + x], e) << x;
        }
    }
}

TEST(DrawSkinDrawInfo, ARunLongerThanTheSharedTableGetsItsOwn) {
    // Three entries above the limit is enough to take the branch with a separate buffer, provided
    // the whole run is visible. The surface is therefore one pixel wide and n pixels high.
    const uint32_t n = static_cast<uint32_t>(kSkinSharedColorTableEntries) + 3;
    SkinBkDrawInfo bk = Stops({Stop(0xFF000000, 0xFFFFFFFF, 0, n)});
    SkinMemorySurface surface({0, 0, 1, static_cast<int32_t>(n)}, 0);
    DrawSkinDrawInfo(surface, bk, {0, 0, 1, static_cast<int32_t>(n)});
    const uint32_t* px = surface.Pixels().pixels;
    // Samples both ends, the middle and a few early steps instead of comparing millions of pixels.
    for (uint32_t i : {0u, 1u, 2u, 1000u, n / 2, n - 2, n - 1}) {
        EXPECT_EQ(px[i], OnTransparent(SkinStopColor(0xFF000000, 0xFFFFFFFF, i, n))) << i;
    }
    // A shorter run afterwards reuses the shared table and still gets its own colours.
    SkinBkDrawInfo small = Stops({Stop(0xFF00FF00, 0xFF0000FF, 0, 12)});
    SkinMemorySurface second({0, 0, 2, 12}, 0);
    DrawSkinDrawInfo(second, small, {0, 0, 2, 12});
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < 12; ++i) expected.push_back(OnTransparent(SkinStopColor(0xFF00FF00, 0xFF0000FF, i, 12)));
    EXPECT_EQ(Column(second, 0), expected);
}

TEST(DrawSkinDrawInfo, HugeStopsColourOnlyTheVisiblePart) {
    // Stops far longer than the surface (sizes from the skin): the same pixels as the whole run
    // would give, without a table of the whole run.
    const uint32_t big = 0xFFFFFFF0u;
    // The run is nearly 2^32 pixels long. At four bytes per colour, a table of all of it would
    // take about 16 GiB.
    SkinBkDrawInfo bk = Stops({Stop(0xFF000000, 0xFFFFFFFF, 0, 5), Stop(0xFF102030, 0xFF405060, 0, big)}, true);
    SkinMemorySurface surface({100, 0, 140, 2}, 0);
    test::LargestAllocation tracker;
    DrawSkinDrawInfo(surface, bk, {90, 0, 200, 2});  // starts 10 pixels left of the surface
    // The visible part is 40 colours, or 160 bytes, so the 1 MiB limit leaves ample room for other
    // allocations and still catches a table sized by the run.
    EXPECT_LT(tracker.Bytes(), size_t{1} << 20);
    std::vector<uint32_t> px = surface.CopyPixels();
    for (uint32_t x = 0; x < 40; ++x) {
        // Positions go from 10 to 49, so all of these columns fall in the second stop, at steps 5
        // to 44. The first stop matters here through the 5 pixels it shifts the second by.
        uint32_t position = x + 10;  // along the run
        uint32_t color = position < 5 ? SkinStopColor(0xFF000000, 0xFFFFFFFF, position, 5)
                                      : SkinStopColor(0xFF102030, 0xFF405060, position - 5, big);
        ASSERT_EQ(px[x], OnTransparent(color)) << x;
        ASSERT_EQ(px[40 + x], OnTransparent(color)) << x;
    }
}

TEST(DrawSkinDrawInfo, SolidFillIsClippedToTheFrameShapeAndTheFrameDrawnOver) {
    SkinBkDrawInfo bk;
    bk.kind = SKIN_BK_SOLID;
    bk.solidColor = 0xFF00C000;
    bk.frame = RoundedFrameInfo();
    SkinMemorySurface surface({0, 0, 40, 30}, 0);
    DrawSkinDrawInfo(surface, bk, {0, 0, 40, 30});
    std::vector<uint32_t> px = surface.CopyPixels();
    EXPECT_EQ(px[0], 0u);                      // outside the rounded corner: neither fill nor frame
    EXPECT_EQ(px[15 * 40 + 20], 0xFF00C000u);  // the centre is filled
    // The frame's left edge over the fill: its ring colour, stretched (so within rounding).
    EXPECT_NEAR(static_cast<int>((px[15 * 40] >> 16) & 0xFF), 0x20, 2);
    EXPECT_NEAR(static_cast<int>((px[15 * 40] >> 8) & 0xFF), 0x40, 2);
    EXPECT_EQ(px[15 * 40] >> 24, 0xFFu);
    // The clip pushed for the fill must be popped again by the time drawing returns.
    EXPECT_EQ(surface.Clip().Depth(), 0u);
    // Clipped away entirely: nothing at all.
    SkinMemorySurface other({0, 0, 40, 30}, 0);
    // The rectangle starts beyond the 40 x 30 surface, so its intersection with the clip is empty
    // and the call returns before any clip or fill is set up.
    DrawSkinDrawInfo(other, bk, {50, 50, 90, 80});
    for (uint32_t p : other.CopyPixels()) ASSERT_EQ(p, 0u);
}

TEST(DrawSkinDrawInfo, AlphaRangeAppliesToTheFill) {
    SkinBkDrawInfo bk;
    bk.kind = SKIN_BK_SOLID;
    bk.solidColor = 0xFFFF0000;
    bk.alphaRange = 0x8000;
    SkinMemorySurface surface({0, 0, 4, 4}, 0);
    DrawSkinDrawInfo(surface, bk, {0, 0, 4, 4});
    // Half the range halves the alpha to 0x80 but leaves red at 0xFF, so the surface holds colours
    // that are not premultiplied.
    for (uint32_t p : surface.CopyPixels()) ASSERT_EQ(p, 0x80FF0000u);
}

}  // namespace
}  // namespace JUXGDI
