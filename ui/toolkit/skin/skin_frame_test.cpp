/*
 * Tests the frame code on small cells built in memory: slices read from marker pixels, masks from
 * flood fill or a mask cell, the eight-piece drawing, the metrics taken from gaps and slices, and
 * the slot lookup of state draw infos. The drawing tests pass their cells through
 * AnalyseSkinFrameImage first, because DrawSkinFrame works from the slices stored there, then read
 * the pixels back from a SkinMemorySurface. Expected values are worked out by hand or recomputed
 * per pixel in the test.
 */
#include "ui/toolkit/skin/skin_frame.h"

#include <gtest/gtest.h>

#include <string>

#include "ui/toolkit/skin/skin_test_support.h"

namespace JUXGDI {
namespace {

// Clears row 0 and column 0 so that no marker is left. The image is changed in place, and column 0
// is stepped by cellWidth, which equals the row stride only for a single-cell image.
SkinPtr<CSkinImage> WithoutMarkers(SkinPtr<CSkinImage> image) {
    for (int32_t i = 0; i < image->cellWidth; ++i) image->pixels[i] = 0;
    for (int32_t y = 0; y < image->height; ++y) image->pixels[static_cast<size_t>(y) * image->cellWidth] = 0;
    return image;
}

// In a 16-pixel cell, stretch insets of 5 mean black markers from column 6 to 10: 6 - 1 = 5 and 15
// - 10 = 5. White markers widen the content range only, so its insets shrink to 3 while stretch
// stays at 5.
TEST(SkinFrameAnalysis, SlicesFromTheMarkers) {
    struct Case {
        const char* what;
        SkinPtr<CSkinImage> image;
        SkinRect stretch, content;
    } cases[] = {
        {"black only", test::MakeRoundedFrameCell(15, 5, 5, 0xFF204060, 0xC0FFFFFF), {5, 5, 5, 5}, {5, 5, 5, 5}},
        {"black and white",
         test::MakeRoundedFrameCell(15, 5, 5, 0xFF204060, 0xC0FFFFFF, true),
         {5, 5, 5, 5},
         {3, 3, 3, 3}},
        {"none", WithoutMarkers(test::MakeRoundedFrameCell(15, 5, 5, 0xFF204060, 0xC0FFFFFF)), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from 9s, a side without a marker passes only if the function itself writes the
        // 0.
        SkinRect stretch{9, 9, 9, 9}, content{9, 9, 9, 9};
        ComputeSkinFrameSlices(c.image->Cell(0), &stretch, &content);
        EXPECT_EQ(stretch, c.stretch);
        EXPECT_EQ(content, c.content);
    }
    // Markers at uneven places: the first black at column 2, the last at 6 of 10; rows 3 and 8 of 9.
    std::vector<uint32_t> pixels(10 * 9, 0);
    pixels[2] = pixels[6] = 0xFF000000;
    pixels[3 * 10] = pixels[8 * 10] = 0xFF000000;
    pixels[1] = 0xFFFFFFFF;
    SkinRect stretch, content;
    // Left is 2 - 1 = 1, right (10 - 1) - 6 = 3, top 3 - 1 = 2 and bottom (9 - 1) - 8 = 0. The
    // white pixel at column 1 counts for the content slices only, so just their left becomes 0.
    ComputeSkinFrameSlices({pixels.data(), 10, 9, 10}, &stretch, &content);
    EXPECT_EQ(stretch, (SkinRect{1, 2, 3, 0}));
    EXPECT_EQ(content, (SkinRect{0, 2, 3, 0}));
}

TEST(SkinFrameAnalysis, FloodFillKeepsWhatTheOpaqueOutlineEncloses) {
    SkinPtr<CSkinImage> image = test::MakeRoundedFrameCell(15, 5, 5, 0xFF204060, 0x40FFFFFF);
    PixelView cell = image->Cell(0);
    SkinPtr<SkinFrameMask> mask = SkinFrameMaskByFloodFill(cell);
    ASSERT_EQ(mask->width, 16);
    ASSERT_EQ(mask->height, 16);
    int inside = 0;
    for (int32_t y = 0; y < 16; ++y) {
        for (int32_t x = 0; x < 16; ++x) {
            // The opaque ring shuts in the inside of alpha 0x40, so that stays 255 although it is
            // translucent. The clear pixels outside the rounded corners connect to the border and
            // become 0.
            uint8_t expected = (x == 0 || y == 0 || (cell.At(x, y) >> 24) == 0) ? 0 : 255;
            ASSERT_EQ(mask->At(x, y), expected) << x << "," << y;
            inside += expected == 255;
        }
    }
    // Makes sure the cell really has a large inside (of 15 x 15 = 225 picture pixels); with a
    // nearly clear cell the loop above would prove little.
    EXPECT_GT(inside, 150);
    // A gap in the outline lets the outside in: the translucent inside is no longer enclosed.
    image->pixels[static_cast<size_t>(8) * 16 + 1] = 0x00000000;  // the ring's left pixel on row 8
    // The mask does not follow later pixel changes, so it is computed anew. The fill now enters
    // from column 0 through (1, 8) and spreads over the translucent inside to (8, 8).
    mask = SkinFrameMaskByFloodFill(image->Cell(0));
    EXPECT_EQ(mask->At(8, 8), 0);
    EXPECT_EQ(mask->At(8, 1), 255);  // the opaque ring itself stays
}

TEST(SkinFrameAnalysis, FloodFillReachesPocketsBehindTransparentPixels) {
    // Row 2 starts transparent, row 3 starts with an opaque pixel and then a translucent pocket
    // that touches the outside only through row 2.
    const uint32_t O = 0xFF000000 | 0x808080, T = 0, P = 0x80FFFFFF;
    std::vector<uint32_t> pixels = {
        0, 0, 0, 0, 0,  //
        0, O, O, O, O,  //
        0, T, T, O, O,  //
        0, O, P, O, O,  //
        0, O, O, O, O,  //
    };
    SkinPtr<SkinFrameMask> mask = SkinFrameMaskByFloodFill({pixels.data(), 5, 5, 5});
    // The fill goes from column 0 to (1, 2), on to (2, 2) and down into the pocket. Trying row 3
    // from its left end alone would stop at the opaque (1, 3) and leave the pocket at 255.
    EXPECT_EQ(mask->At(2, 3), 0);
    EXPECT_EQ(mask->At(1, 3), 255);
}

TEST(SkinFrameAnalysis, AnalysesWithAMaskCellOrFails) {
    SkinImageCell bk;
    bk.image = test::MakeRoundedFrameCell(15, 5, 5, 0xFF204060, 0xC0FFFFFF);
    SkinImageCell maskCell;
    maskCell.image = CopySkinImage(*bk.image);
    // Works on a copy, so the markers of the background survive. Alpha 0x7F everywhere, marker row
    // included, cannot come from a flood fill, which yields only 0 and 255.
    for (uint32_t& p : maskCell.image->pixels) p = 0x7F000000;
    SkinFrameImage frame;
    ASSERT_EQ(AnalyseSkinFrameImage(bk, &maskCell, &frame), S_OK);
    EXPECT_EQ(frame.mask->At(0, 0), 0x7F);
    // The slices still come from the background; 0x7F000000 is neither marker colour.
    EXPECT_EQ(frame.stretchSlices, (SkinRect{5, 5, 5, 5}));
    SkinImageCell wrongSize;
    wrongSize.image = test::MakeRoundedFrameCell(13, 5, 5, 0xFF204060, 0xC0FFFFFF);
    EXPECT_EQ(AnalyseSkinFrameImage(bk, &wrongSize, &frame), E_FAIL);
    SkinImageCell noImage;
    EXPECT_EQ(AnalyseSkinFrameImage(noImage, nullptr, &frame), E_FAIL);
    SkinImageCell outOfRange = bk;
    outOfRange.imageIndex = 1;
    EXPECT_EQ(AnalyseSkinFrameImage(outOfRange, nullptr, &frame), E_FAIL);
}

// A nine-slice cell with 2-pixel slices and a 1-pixel middle (6 x 6 with the markers): every
// pixel of the picture is opaque and names its place, so stretched edges are exact colour runs.
SkinFrameDrawInfo NineSliceFrame(int32_t part) {
    std::vector<uint32_t> pixels(36, 0);
    for (int32_t y = 1; y < 6; ++y) {
        // Red holds x * 40 and green y * 40, at most 200, so neither spills into the next byte.
        // The pixel at (4, 2) is 0xFFA05011.
        for (int32_t x = 1; x < 6; ++x) pixels[y * 6 + x] = 0xFF000000u | x * 40 << 16 | y * 40 << 8 | 0x11;
    }
    // A single marker is both the first and the last: 3 - 1 = 2 and 5 - 3 = 2, which gives slices
    // of 2 on all sides.
    pixels[3] = pixels[3 * 6] = 0xFF000000;  // markers at column 3 and row 3
    SkinFrameDrawInfo frame;
    frame.kind = SKIN_FRAME_IMAGE;
    frame.framePart = part;
    SkinImageCell cell;
    cell.image = SkinImageFromPicture(6, 6, std::move(pixels), 1);
    EXPECT_EQ(AnalyseSkinFrameImage(cell, nullptr, &frame.frameImage), S_OK);
    return frame;
}

TEST(DrawSkinFrame, DrawsEightPiecesLeavingOutEdgesByPartCode) {
    const SkinRect d{2, 3, 17, 14};
    for (int32_t part = 0; part <= 13; ++part) {
        SCOPED_TRACE("part " + std::to_string(part));
        SkinFrameDrawInfo frame = NineSliceFrame(part);
        ASSERT_EQ(frame.frameImage.stretchSlices, (SkinRect{2, 2, 2, 2}));
        const CSkinImage& image = *frame.frameImage.background.image;
        const uint32_t out = SkinFramePartLeftOutEdges(part);
        // A left-out edge gets width 0, so the adjoining edges are expected to run through to that
        // side of the rectangle.
        const int32_t Le = out & SKIN_EDGE_LEFT ? 0 : 2, Re = out & SKIN_EDGE_RIGHT ? 0 : 2;
        const int32_t Te = out & SKIN_EDGE_TOP ? 0 : 2, Be = out & SKIN_EDGE_BOTTOM ? 0 : 2;
        SkinMemorySurface surface({0, 0, 20, 16}, 0);
        DrawSkinFrame(frame, surface, d);
        std::vector<uint32_t> px = surface.CopyPixels();
        for (int32_t y = 0; y < 16; ++y) {
            for (int32_t x = 0; x < 20; ++x) {
                // Stays 0, the surface's starting colour, outside d and in the centre, so drawing
                // where nothing belongs fails as well.
                uint32_t expected = 0;
                if (d.Contains(x, y)) {
                    bool left = x < d.left + Le, right = x >= d.right - Re;
                    bool top = y < d.top + Te, bottom = y >= d.bottom - Be;
                    // Maps a target column to its source column. With all edges present, x = 3
                    // gives 1 + 3 - 2 = 2 and x = 16 gives 4 + 16 - 15 = 5; between the corners
                    // the single middle column 3 repeats. Without the right edge, x = 16 maps to 3
                    // too.
                    int32_t sx = left ? 1 + x - d.left : right ? 4 + x - (d.right - Re) : 3;
                    int32_t sy = top ? 1 + y - d.top : bottom ? 4 + y - (d.bottom - Be) : 3;
                    bool centre = !left && !right && !top && !bottom;
                    if (!centre) expected = image.pixels[sy * 6 + sx];
                }
                ASSERT_EQ(px[y * 20 + x], expected) << x << "," << y;
            }
        }
    }
}

TEST(DrawSkinFrame, StretchesWideEdgesAndSkipsOtherKinds) {
    SkinImageCell cell;
    cell.image = test::MakeRoundedFrameCell(15, 5, 5, 0xFF204060, 0xC0FFFFFF);
    SkinFrameDrawInfo frame;
    frame.kind = SKIN_FRAME_IMAGE;
    ASSERT_EQ(AnalyseSkinFrameImage(cell, nullptr, &frame.frameImage), S_OK);
    SkinMemorySurface surface({0, 0, 60, 40}, 0);
    DrawSkinFrame(frame, surface, {0, 0, 60, 40});
    std::vector<uint32_t> px = surface.CopyPixels();
    // The top edge's ring (row 0) is stretched from 5 equal pixels: the colour stays within the
    // resampler's rounding (255 -> 254) and the blend of that alpha onto transparent; the corner
    // outside the rounding stays transparent; the centre is untouched.
    for (int32_t x = 6; x < 54; ++x) {
        // The corners take 5 pixels at each end, so the stretched run is x = 5 to 54; the loop
        // stays one pixel clear of both seams.
        uint32_t p = px[x];
        EXPECT_NEAR(static_cast<int>((p >> 16) & 0xFF), 0x20, 2) << x;
        EXPECT_NEAR(static_cast<int>(p >> 24), 255, 2) << x;
    }
    EXPECT_EQ(px[0], 0u);
    EXPECT_EQ(px[20 * 60 + 30], 0u);
    // Only the kind changes here. The analysed image and slices are still in the frame, so the
    // kind alone must keep this surface blank.
    SkinMemorySurface untouched({0, 0, 60, 40}, 0);
    frame.kind = SKIN_FRAME_NONE;
    DrawSkinFrame(frame, untouched, {0, 0, 60, 40});
    for (uint32_t p : untouched.CopyPixels()) ASSERT_EQ(p, 0u);
}

TEST(SkinFrameMetrics, InsetsMinimumSizesAndMaxima) {
    SkinFrameDrawInfo frame = NineSliceFrame(0);
    frame.internalGap = {1, 2, 3, 4};
    // Replaces the analysed slices of 2 by four different values, so that a mixed-up side shows in
    // the sums: 1 + 3 = 4, 2 + 5 = 7, 3 + 7 = 10, 4 + 9 = 13.
    frame.frameImage.contentSlices = {3, 5, 7, 9};
    EXPECT_EQ(SkinFrameContentInsets(frame), (SkinRect{4, 7, 10, 13}));
    EXPECT_EQ(SkinFrameMinimumSize(frame), (SkinSize{1 + 3 + 3 + 7, 2 + 4 + 5 + 9}));
    // Leaving out the left edge drops its slice of 3 but keeps the gap of 1: the left inset falls
    // from 4 to 1 and the minimum width from 14 to 11.
    frame.framePart = 7;  // noleft
    EXPECT_EQ(SkinFrameContentInsets(frame), (SkinRect{1, 7, 10, 13}));
    EXPECT_EQ(SkinFrameMinimumSize(frame), (SkinSize{1 + 3 + 7, 2 + 4 + 5 + 9}));
    SkinFrameDrawInfo gapOnly;
    gapOnly.internalGap = {1, 1, 1, 1};
    gapOnly.frameImage.contentSlices = {8, 8, 8, 8};  // no image frame: slices do not count
    EXPECT_EQ(SkinFrameContentInsets(gapOnly), (SkinRect{1, 1, 1, 1}));

    SkinStateDrawInfo state;
    state.slots[0] = MakeSkinShared<SkinDrawInfo>();
    state.slots[0]->bk.frame = frame;
    state.slots[5] = MakeSkinShared<SkinDrawInfo>();
    state.slots[5]->bk.frame.internalGap = {20, 0, 0, 30};
    SkinRect insets;
    SkinSize minimum;
    // Slot 0 has insets {1, 7, 10, 13} and minimum {11, 20}, slot 5 {20, 0, 0, 30} and {20, 30}.
    // The maximum is taken per component, so the insets mix both slots; the slots left null must
    // be tolerated.
    SkinStateDrawInfoMetrics(state, &insets, &minimum);
    EXPECT_EQ(insets, (SkinRect{20, 7, 10, 30}));
    EXPECT_EQ(minimum, (SkinSize{20, 30 + 0}));
    SkinProgressDrawInfo progress;
    // One item carries both draw infos, so the same maxima must come out.
    progress.items.push_back({50, state.slots[0], state.slots[5]});
    SkinProgressDrawInfoMetrics(progress, &insets, &minimum);
    EXPECT_EQ(insets, (SkinRect{20, 7, 10, 30}));
}

TEST(SkinRecords, StateSlotsShareOneEmptyDrawInfo) {
    SkinStateDrawInfo state;
    auto info = MakeSkinShared<SkinDrawInfo>();
    info->textColor = 0xFF010203;
    state.slots[3] = info;
    EXPECT_EQ(&GetDrawInfoListItem(state, 3), info.get());
    // Compares addresses, not contents: an empty slot and an index out of range yield the same
    // shared object, so callers get a usable reference without a null check.
    EXPECT_EQ(&GetDrawInfoListItem(state, 0), &GetDrawInfoListItem(state, 16));
    EXPECT_EQ(&GetDrawInfoListItem(state, -1), &GetDrawInfoListItem(state, 4));
    EXPECT_EQ(GetDrawInfoListItem(state, 0).bk.kind, SKIN_BK_TRANSPARENT);
    SkinStateDrawInfo copy = state;  // copies share, never deep-copy
    EXPECT_EQ(copy.slots[3].get(), info.get());
    // The three holders are info, state.slots[3] and copy.slots[3].
    EXPECT_EQ(info->RefCount(), 3);
}

}  // namespace
}  // namespace JUXGDI
