/*
 * Checks blending, clipping and blitting on skin surfaces against small tables of exact pixels and
 * against a slow reference. In the two blit tests one surface gets the clip and the blit under
 * test, while a second, unclipped one gets BlendSkinPixel per pixel with the coverage read from
 * that clip, and both must end up bit for bit equal. Two coordinate systems meet here: draw calls
 * take painter coordinates, while the clip stack and CopyPixels count pixels from the surface's
 * top-left corner, and Rect().left and top convert between them. Clip scopes and child targets
 * change the shared surface, so several tests also check that leaving the block restores it.
 */
#include "ui/toolkit/skin/skin_paint.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ui/toolkit/skin/skin_frame.h"
#include "ui/toolkit/skin/skin_test_support.h"

namespace JUXGDI {
namespace {

// The range word holds the lowest alpha in its low byte and the highest in the next, with bit 16
// set for the accumulating rows. With 0x8000, opaque red over a transparent pixel keeps its full
// red of 0xFF and only the alpha drops to 0x80.
TEST(SkinBlend, Table) {
    // Rows whose expected value equals dst are the no-op cases: zero coverage, zero source alpha
    // or an empty range must leave the pixel as it was, whatever it held. In the half coverage
    // row, 128 of 255 gives red 0x80 and leaves blue 0x7F, while the alpha of the opaque target
    // stays 0xFF.
    struct Case {
        const char* what;
        uint32_t src, dst, coverage, range, expected;
    } cases[] = {
        {"opaque red onto transparent", 0xFFFF0000, 0x00000000, 255, 0xFF00, 0xFFFF0000},
        {"the range limits only the alpha", 0xFFFF0000, 0x00000000, 255, 0x8000, 0x80FF0000},
        {"onto opaque the alpha stays", 0xFFFF0000, 0xFF0000FF, 255, 0x8000, 0xFFFF0000},
        {"half coverage", 0xFFFF0000, 0xFF0000FF, 128, 0xFF00, 0xFF80007F},
        {"coverage 0", 0xFFFF0000, 0x12345678, 0, 0xFF00, 0x12345678},
        {"source alpha 0", 0x00FF0000, 0x12345678, 255, 0xFF00, 0x12345678},
        {"range 0 to 0", 0xFFFF0000, 0x12345678, 255, 0x0000, 0x12345678},
        {"a range with a minimum", 0x80FFFFFF, 0x00000000, 255, 0xFF40, 0x4F808080},
        {"accumulate", 0x80FF0000, 0x80000000, 255, 0x1FF00, 0xAFBF0000},
        {"accumulate onto opaque", 0x80FF0000, 0xFF0000FF, 255, 0x1FF00, 0xFFFF0000},
    };
    for (const auto& c : cases) {
        uint32_t pixel = c.dst;
        BlendSkinPixel(&pixel, c.src, c.coverage, c.range);
        EXPECT_EQ(pixel, c.expected) << c.what << std::hex << " got " << pixel;
    }
}

// The merge takes neither coverage nor range, so the two alphas alone decide which rule applies.
// In each of these rows the resulting alpha is the larger of the two, for example 0xC0 from 0x40
// and 0xC0.
TEST(SkinBlend, MergeRule) {
    struct Case {
        uint32_t buffer, src, expected;
    } cases[] = {
        {0x80102030, 0x00FFFFFF, 0x80102030},  // transparent source skipped
        {0x00102030, 0x40FFFFFF, 0x40FFFFFF},  // transparent buffer takes the source
        {0xFF000000, 0x80FFFFFF, 0xFF808080},  // s below d: blended over
        {0x40000000, 0xC0FFFFFF, 0xC0BFBFBF},  // otherwise weighted by s and d: 255 x 192 / 256
    };
    for (const auto& c : cases) {
        uint32_t pixel = c.buffer;
        MergeSkinPixel(&pixel, c.src);
        EXPECT_EQ(pixel, c.expected) << std::hex << c.buffer << " " << c.src << " got " << pixel;
    }
}

// The surface is 4 x 4 with its corner at (10, 20), so painter (11, 21) is pixel (1, 1), index 5.
// Positions outside the surface or the clip must be dropped without touching memory: x = 9 would
// otherwise land on the last pixel of the row above.
TEST(SkinBlend, MaskedPixelFollowsTheClip) {
    SkinMemorySurface surface({10, 20, 14, 24}, 0x00000000);
    BlendMaskedPixel(surface, 0xFFFF0000, 0xFF00, 11, 21);
    BlendMaskedPixel(surface, 0xFFFF0000, 0xFF00, 9, 21);  // outside: nothing
    {
        // The clip starts at painter x = 12, which is column 2, so in the same row x = 11 is
        // refused and x = 12 is accepted.
        SkinClipScope clip(surface, SkinPaintContext::FromRect({12, 20, 14, 24}));
        BlendMaskedPixel(surface, 0xFF00FF00, 0xFF00, 11, 22);  // clipped away
        BlendMaskedPixel(surface, 0xFF00FF00, 0xFF00, 12, 22);
    }
    // The scope has ended with its block, so its shape must be off the stack again.
    EXPECT_EQ(surface.Clip().Depth(), 0u);
    std::vector<uint32_t> px = surface.CopyPixels();
    EXPECT_EQ(px[1 * 4 + 1], 0xFFFF0000u);
    EXPECT_EQ(px[2 * 4 + 1], 0u);
    EXPECT_EQ(px[2 * 4 + 2], 0xFF00FF00u);
    // 16 pixels less the two accepted writes; a stray write anywhere else would lower the count.
    EXPECT_EQ(std::count(px.begin(), px.end(), 0u), 14);
}

TEST(SkinSurface, MemorySurfacesAndRawFill) {
    SkinMemorySurface target({3, 4, 8, 6});
    EXPECT_FALSE(target.IsEmpty());
    EXPECT_EQ(target.Rect(), (SkinRect{3, 4, 8, 6}));
    // Without a fill argument a memory surface starts as opaque black, not as transparent.
    for (uint32_t p : target.CopyPixels()) EXPECT_EQ(p, 0xFF000000u);
    // Left equals right, so the surface has height but no width and counts as empty. Drawing into
    // it must simply do nothing.
    SkinMemorySurface empty({3, 4, 3, 9});
    EXPECT_TRUE(empty.IsEmpty());
    FillSkinSolid(empty, {0, 0, 100, 100}, 0xFFFFFFFF, 0xFF00);  // nothing to draw into
    {
        // The surface begins at x = 3, so a clip ending at x = 5 leaves columns 0 and 1 open and
        // column 2 keeps its black. The raw fill obeys the clip but stores the value as it is:
        // 0x01020304 arrives unblended in spite of its alpha of 1.
        SkinClipScope clip(target, SkinPaintContext::FromRect({0, 0, 5, 100}));
        FillSkinRaw(target, {0, 0, 100, 100}, 0x01020304);
    }
    std::vector<uint32_t> px = target.CopyPixels();
    EXPECT_EQ(px[0], 0x01020304u);
    EXPECT_EQ(px[2], 0xFF000000u);
    // The surface's rectangle becomes {0, 0, 5, 2}, so painter and pixel coordinates now agree and
    // the one-pixel fill hits row 1, column 4, the very last pixel.
    target.MoveOrigin(-3, -4);  // a view with its origin at the surface's corner
    FillSkinRaw(target, {4, 1, 5, 2}, 7);
    EXPECT_EQ(target.CopyPixels()[1 * 5 + 4], 7u);
}

SkinFrameImage RoundedFrame() {
    SkinImageCell cell;
    cell.image = test::MakeRoundedFrameCell(15, 5, 5, 0xFF204060, 0xC0FFFFFF);
    SkinFrameImage frame;
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_EQ(AnalyseSkinFrameImage(cell, nullptr, &frame), S_OK);
    return frame;
}

// Blits under a framed clip (plus a rectangle) give the same pixels through the constant-coverage
// inner rectangle as pixel by pixel through the full product of the shapes.
TEST(SkinBlits, FastPathEqualsPerPixelUnderAFramedClip) {
    SkinFrameDrawInfo frameInfo;
    frameInfo.kind = SKIN_FRAME_IMAGE;
    frameInfo.frameImage = RoundedFrame();
    // 40 x 30 pixels, matching the source buffer below. The run of 40 colours serves the
    // horizontal blit in full and the vertical one with its first 30.
    const SkinRect area{5, 7, 45, 37};
    std::vector<uint32_t> source(40 * 30);
    // The multiplier scatters the bits so that neighbouring pixels differ and a blit shifted by
    // one pixel shows up. The OR keeps each alpha at 0x40 or more, so no source pixel is a no-op.
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint32_t>(i * 2654435761u) | 0x40000000u;
    std::vector<uint32_t> colors(40);
    // The largest product, 39 times 0x060504, still fits in 24 bits, so the alpha stays exactly
    // 0xC0.
    for (size_t i = 0; i < colors.size(); ++i) colors[i] = 0xC0000000u | static_cast<uint32_t>(i * 0x060504);

    using Blit = std::function<void(SkinPaintSurface&)>;
    using Source = std::function<uint32_t(int32_t, int32_t)>;  // painter coordinates
    // Each case describes one draw twice: blit is the call under test, while rect, range and
    // source tell the reference loop where to paint, with which range and in which colour. The
    // values inside the lambda and in the fields must be changed together.
    struct Case {
        const char* what;
        SkinRect rect;
        uint32_t range;
        Blit blit;
        Source source;
    } cases[] = {
        {"solid",
         {0, 0, 60, 60},
         0xFF00,
         [](auto& s) {
             FillSkinSolid(s, {0, 0, 60, 60}, 0xFF336699, 0xFF00);
         },
         [](int32_t, int32_t) { return 0xFF336699u; }},
        {"solid with a range",
         {0, 0, 60, 60},
         0x1C020,
         [](auto& s) {
             FillSkinSolid(s, {0, 0, 60, 60}, 0xA0336699, 0x1C020);
         },
         [](int32_t, int32_t) { return 0xA0336699u; }},
        {"pixels", area, 0xFF00, [&](auto& s) { BlitSkinPixels(s, 5, 7, source.data(), 40, 30, 40, 0xFF00); },
         [&](int32_t x, int32_t y) { return source[(y - 7) * 40 + (x - 5)]; }},
        {"horizontal run", area, 0xFF00, [&](auto& s) { BlitSkinColorRunH(s, area, colors.data(), 0xFF00); },
         [&](int32_t x, int32_t) { return colors[x - 5]; }},
        {"vertical run", area, 0xFF00, [&](auto& s) { BlitSkinColorRunV(s, area, colors.data(), 0xFF00); },
         [&](int32_t, int32_t y) { return colors[y - 7]; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A corner at (2, 3) keeps painter and pixel coordinates apart, so code that mixes them up
        // fails. The 48 x 39 size is repeated in the loops below.
        SkinMemorySurface fast({2, 3, 50, 42}, 0x80102030);
        SkinMemorySurface reference({2, 3, 50, 42}, 0x80102030);
        // Only the fast surface is clipped. The reference gets the clip's effect through the
        // coverage argument, and clipping it too would apply the shapes twice.
        SkinClipScope frameClip(fast, SkinPaintContext::FromFrame(frameInfo, {8, 10, 44, 36}));
        SkinClipScope rectClip(fast, SkinPaintContext::FromRect({4, 4, 40, 40}));
        const SkinClipStack& clip = fast.Clip();
        // With an empty inner rectangle there would be no constant-coverage part, and the
        // comparison would say nothing about the shortcut.
        ASSERT_FALSE(clip.Inner().IsEmpty());
        int cutInBand = 0;  // pixels inside the outer rectangle that the frame's shape removes
        for (int32_t py = 0; py < 39; ++py) {
            for (int32_t px = 0; px < 48; ++px) {
                // The clip is asked in pixels: the frame's corner at painter (8, 10) is pixel (6,
                // 7). CoverageAt may take shortcuts, ShapeProductAt multiplies the shapes, and the
                // two have to agree at every pixel before the blits are compared.
                uint8_t product = clip.ShapeProductAt(px, py);
                ASSERT_EQ(clip.CoverageAt(px, py), product) << px << "," << py;
                cutInBand += clip.Outer().Contains(px, py) && product == 0;
                int32_t x = px + 2, y = py + 3;
                if (c.rect.Contains(x, y)) {
                    // Writes straight into the pixel memory, past any clip handling, with the
                    // product as the coverage.
                    BlendSkinPixel(&reference.Pixels().At(px, py), c.source(x, y), product, c.range);
                }
            }
        }
        c.blit(fast);
        EXPECT_EQ(fast.CopyPixels(), reference.CopyPixels());
        EXPECT_GE(cutInBand, 8);  // the top-left rounded corner
    }
}

TEST(SkinClip, FramedShapeCoverageFollowsTheMask) {
    SkinFrameDrawInfo frameInfo;
    frameInfo.kind = SKIN_FRAME_IMAGE;
    frameInfo.frameImage = RoundedFrame();
    // The rectangle is half-open, so (29, 19) is its last pixel and (30, 10) already lies outside.
    // The corner pixels are inside the rectangle and still get 0, because there the mask decides.
    SkinPaintContext shape = SkinPaintContext::FromFrame(frameInfo, {0, 0, 30, 20});
    ASSERT_EQ(shape.kind, 1);
    EXPECT_EQ(shape.CoverageAt(0, 0), 0);  // outside the rounded corner
    EXPECT_EQ(shape.CoverageAt(29, 19), 0);
    EXPECT_EQ(shape.CoverageAt(15, 0), 255);  // on the ring of the top edge
    EXPECT_EQ(shape.CoverageAt(15, 10), 255);
    EXPECT_EQ(shape.CoverageAt(30, 10), 0);  // outside the rectangle
    EXPECT_EQ(shape.CoverageAt(-1, 10), 0);
    // Hit testing and coverage differ for a framed shape: (100, 100) has no coverage but still
    // counts as a hit. Only the plain rectangle below tests its bounds.
    EXPECT_TRUE(shape.HitTest(100, 100));  // a framed shape answers everywhere
    SkinPaintContext rect = SkinPaintContext::FromRect({0, 0, 30, 20});
    EXPECT_TRUE(rect.HitTest(29, 19));
    EXPECT_FALSE(rect.HitTest(30, 19));
    // A default frame info carries no image to take a mask from, so the shape must not come out as
    // kind 1.
    SkinFrameDrawInfo none;
    EXPECT_EQ(SkinPaintContext::FromFrame(none, {0, 0, 5, 5}).kind, 0);
}

TEST(SkinClip, ScopesRestoreTheRectangles) {
    SkinMemorySurface surface({0, 0, 20, 20});
    // With nothing pushed, the outer and the inner rectangle are the same, which the last check
    // relies on.
    SkinRect outer = surface.Clip().Outer();
    {
        SkinClipScope a(surface, SkinPaintContext::FromRect({2, 2, 18, 18}));
        {
            surface.MoveOrigin(5, 5);  // a view whose origin sits at pixel (-5, -5)
            // After the move, pixel 0 has painter coordinate 5, so the clip's bottom of 9 is pixel
            // row 4. Intersected with the enclosing {2, 2, 18, 18} this leaves {2, 2, 18, 4}.
            SkinClipScope b(surface, SkinPaintContext::FromRect({0, 0, 100, 9}));
            EXPECT_EQ(surface.Clip().Outer(), (SkinRect{2, 2, 18, 4}));
            // The origin moves back before scope b ends. The clip is kept in pixels, so restoring
            // it must not depend on where the origin stands at that moment.
            surface.MoveOrigin(-5, -5);
        }
        EXPECT_EQ(surface.Clip().Outer(), (SkinRect{2, 2, 18, 18}));
    }
    EXPECT_EQ(surface.Clip().Outer(), outer);
    EXPECT_EQ(surface.Clip().Inner(), outer);
}

TEST(SkinPaintTarget, PaintsInChildCoordinatesClippedToTheView) {
    SkinMemorySurface surface({100, 200, 120, 210}, 0);
    {
        // A child whose client origin sits at (105, 203) in the surface's coordinates, 6 x 4 big.
        SkinPaintTarget child(surface, -105, -203, {0, 0, 6, 4});
        EXPECT_EQ(child.Surface().Rect().left, -5);
        // The fill is far larger than the child's view, so only the clip can hold it to 6 x 4
        // pixels.
        FillSkinSolid(child.Surface(), {-10, -10, 100, 100}, 0xFF0000FF, 0xFF00);
        BlendMaskedPixel(child.Surface(), 0xFFFF0000, 0xFF00, 0, 0);
    }
    EXPECT_EQ(surface.Rect(), (SkinRect{100, 200, 120, 210}));
    EXPECT_EQ(surface.Clip().Depth(), 0u);
    std::vector<uint32_t> px = surface.CopyPixels();
    for (int32_t y = 0; y < 10; ++y) {
        for (int32_t x = 0; x < 20; ++x) {
            // The 6 x 4 view moved by (5, 3), with the red pixel in its top-left corner;
            // everything outside must still be the initial 0.
            bool inside = x >= 5 && x < 11 && y >= 3 && y < 7;
            uint32_t expected = x == 5 && y == 3 ? 0xFFFF0000u : inside ? 0xFF0000FFu : 0u;
            ASSERT_EQ(px[y * 20 + x], expected) << x << "," << y;
        }
    }
}

TEST(SkinCellDrawing, OneByOneOneWideAndStretchedSources) {
    // A 4 x 3 cell: column 0 a vertical ramp, row 0 a horizontal ramp, (3, 2) transparent.
    std::vector<uint32_t> pixels = {0xFF000000, 0xFF400000, 0xFF800000, 0xFFC00000,  //
                                    0xFF000040, 0xFF102030, 0xFF102030, 0xFF102030,  //
                                    0xFF000080, 0xFF102030, 0xFF102030, 0x00FFFFFF};
    // The source rectangle picks the drawing path, so each block below uses a differently shaped
    // part of this one image on a fresh surface.
    SkinPtr<CSkinImage> image = SkinImageFromPicture(4, 3, pixels, 1);
    {
        SkinMemorySurface s({0, 0, 5, 5}, 0);
        DrawSkinImageCellRect(s, *image, 0, {1, 1, 2, 2}, {0, 0, 5, 5}, 0xFF00);  // 1 x 1: a solid fill
        for (uint32_t p : s.CopyPixels()) ASSERT_EQ(p, 0xFF102030u);
    }
    {
        SkinMemorySurface s({0, 0, 3, 3}, 0);
        DrawSkinImageCellRect(s, *image, 0, {0, 0, 1, 3}, {0, 0, 3, 3}, 0xFF00);  // 1 wide, same height
        std::vector<uint32_t> px = s.CopyPixels();
        for (int32_t y = 0; y < 3; ++y) {
            // The single column is repeated across all three columns, and with equal heights the
            // rows must come through exactly, without resampling.
            for (int32_t x = 0; x < 3; ++x) ASSERT_EQ(px[y * 3 + x], pixels[y * 4]) << x << "," << y;
        }
    }
    {
        SkinMemorySurface s({0, 0, 7, 1}, 0);
        DrawSkinImageCellRect(s, *image, 0, {0, 0, 4, 1}, {0, 0, 7, 1}, 0xFF00);  // 1 high, resampled
        std::vector<uint32_t> px = s.CopyPixels();
        // Red rises from 0x00 to 0xC0 along the source row, so however the weights round, the
        // seven resampled values may never fall.
        for (size_t x = 1; x < px.size(); ++x) EXPECT_GE((px[x] >> 16) & 0xFF, (px[x - 1] >> 16) & 0xFF);
        // The last source pixel, 0xC0: 0xBF through the 65535 weights, then blended with alpha 254.
        EXPECT_EQ((px[6] >> 16) & 0xFF, 0xBEu);
    }
    {
        SkinMemorySurface s({0, 0, 8, 6}, 0x11223344);
        // The 3 x 2 source doubles to 6 x 4, so the transparent source pixel (3, 2) ends up in the
        // bottom right. Only the outermost pixel (5, 3) is checked for the old value, as its
        // neighbours may mix in colour from the opaque pixels.
        DrawSkinImageCellRect(s, *image, 0, {1, 1, 4, 3}, {0, 0, 6, 4}, 0xFF00);  // stretched 2x
        std::vector<uint32_t> px = s.CopyPixels();
        // The flat part stays its colour within the two passes' rounding.
        EXPECT_NEAR(static_cast<int>((px[0] >> 16) & 0xFF), 0x10, 2);
        EXPECT_NEAR(static_cast<int>((px[0] >> 8) & 0xFF), 0x20, 2);
        EXPECT_NEAR(static_cast<int>(px[0] & 0xFF), 0x30, 2);
        EXPECT_EQ(px[3 * 8 + 5], 0x11223344u);  // the transparent source pixel is skipped by the merge
        EXPECT_EQ(px[5 * 8 + 7], 0x11223344u);  // outside the destination
    }
}

// A framed clip shape over a mask of scattered values (zeros, full and partial coverage), so that the
// mask columns and rows a strip maps onto differ along every edge and across the stretched middle.
SkinPaintContext ScatteredShape(const SkinRect& rect, const SkinRect& slices, uint32_t leftOutEdges, int seed) {
    auto mask = MakeSkinShared<SkinFrameMask>();
    mask->width = 12;
    mask->height = 10;
    mask->bytes.resize(12 * 10);
    for (size_t i = 0; i < mask->bytes.size(); ++i) {
        const size_t k = i + static_cast<size_t>(seed);
        // The test for 5 comes first, so k = 35 gives 0 although 7 divides it too; k = 7 gives 255
        // and k = 8 gives 296 % 256 = 40. The seed shifts the pattern, so masks with different
        // seeds differ.
        mask->bytes[i] = k % 5 == 0 ? 0 : k % 7 == 0 ? 255 : static_cast<uint8_t>(k * 37 % 256);
    }
    SkinPaintContext shape = SkinPaintContext::FromRect(rect);
    // The rectangle shape is turned into a framed one by hand, which needs the kind, the mask and
    // the slices together. Slices of {3, 2, 4, 3} leave 12 - 7 = 5 mask columns and 10 - 5 = 5
    // rows for the stretched middle.
    shape.kind = 1;
    shape.frame.mask = mask;
    shape.frame.stretchSlices = slices;
    shape.leftOutEdges = leftOutEdges;
    return shape;
}

// The clip's coverage worked out per run of columns and per distinct row, and every blit through it,
// equal the per-pixel coverage of the whole stack on a table of clips (framed shapes stacked as a frame
// painter stacks them, moved origins, left-out edges, shapes narrower than their slices) and of strips
// (a frame's four edges, corners, single pixels, rectangles across the constant part and past the edges).
TEST(SkinBlits, CoverageRowsAndBlitsEqualThePerPixelCoverageOnFrameStrips) {
    SkinFrameDrawInfo rounded;
    rounded.kind = SKIN_FRAME_IMAGE;
    rounded.frameImage = RoundedFrame();
    const SkinRect area{0, 0, 64, 52};
    struct Push {
        SkinPaintContext shape;
        // The moves add up over the pushes: (5, 4) followed by (-9, -7) leaves the origin at (-4,
        // -3).
        int32_t moveX = 0, moveY = 0;  // the surface's origin moves by this before the push
    };
    const struct {
        const char* what;
        std::vector<Push> pushes;
    } clips[] = {
        {"a frame's left strip between its shape twice",
         {{ScatteredShape(area, {3, 2, 4, 3}, 0, 0)},
          {SkinPaintContext::FromRect({0, 0, 4, 52})},
          {ScatteredShape(area, {3, 2, 4, 3}, 0, 0)}}},
        {"a frame's bottom strip",
         {{ScatteredShape(area, {3, 2, 4, 3}, 0, 1)},
          {SkinPaintContext::FromRect({0, 48, 64, 52})},
          {ScatteredShape(area, {3, 2, 4, 3}, 0, 1)}}},
        {"left-out edges", {{ScatteredShape({2, 3, 60, 50}, {4, 3, 2, 2}, SKIN_EDGE_LEFT | SKIN_EDGE_BOTTOM, 2)}}},
        {"left-out right and top edges",
         {{ScatteredShape({2, 3, 60, 50}, {4, 3, 2, 2}, SKIN_EDGE_RIGHT | SKIN_EDGE_TOP, 3)}}},
        {"two shapes at moved origins",
         {{ScatteredShape({0, 0, 40, 30}, {3, 2, 4, 3}, 0, 4), 5, 4},
          {ScatteredShape({-3, -2, 50, 40}, {2, 4, 3, 2}, 0, 5), -9, -7}}},
        {"a shape narrower and lower than its slices", {{ScatteredShape({10, 10, 15, 13}, {3, 2, 4, 3}, 0, 6)}}},
        {"the rounded frame and a rectangle",
         {{SkinPaintContext::FromFrame(rounded, {6, 5, 58, 47})}, {SkinPaintContext::FromRect({4, 4, 50, 60})}}},
    };
    // In pixel coordinates, moved into painter coordinates for each clip. The longest side is 90,
    // which sets the size of the colour run and the stride of the pixel buffer below.
    const SkinRect strips[] = {{0, 0, 64, 52},  {0, 0, 4, 52},     {60, 0, 64, 52},  {0, 0, 64, 3},
                               {0, 48, 64, 52}, {0, 0, 5, 5},      {55, 44, 64, 52}, {30, 20, 31, 21},
                               {8, 6, 56, 46},  {-10, 20, 80, 26}, {20, -5, 26, 70}, {12, 11, 14, 12}};
    std::vector<uint32_t> pixels(90 * 90);
    // Every third pixel is opaque and the others take i * 0x1F modulo 256 as alpha: 0x1F at i = 1
    // and 0 at i = 256. So the opaque, translucent and skipped cases all occur within one blit.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = (i % 3 == 0 ? 0xFF000000u : static_cast<uint32_t>(i * 0x1F000000u)) |
                    static_cast<uint32_t>(i * 2654435761u & 0xFFFFFF);
    std::vector<uint32_t> colors(90);
    // From index 26 on the product carries past 24 bits into the alpha: odd entries stay at 0xFF,
    // while entry 26 becomes 0x91. The even alphas therefore vary along the run.
    for (size_t i = 0; i < colors.size(); ++i)
        colors[i] = (i % 2 ? 0xFF000000u : 0x90000000u) | static_cast<uint32_t>(i * 0x0A0703);

    using Blit = std::function<void(SkinPaintSurface&, const SkinRect&)>;
    using Source = std::function<uint32_t(const SkinRect&, int32_t, int32_t)>;  // painter coordinates
    const struct {
        const char* what;
        uint32_t range;
        Blit blit;
        Source source;
    } blits[] = {
        {"opaque solid", 0xFF00, [](auto& s, const SkinRect& r) { FillSkinSolid(s, r, 0xFF336699, 0xFF00); },
         [](const SkinRect&, int32_t, int32_t) { return 0xFF336699u; }},
        {"translucent solid, accumulating range", 0x1C020,
         [](auto& s, const SkinRect& r) { FillSkinSolid(s, r, 0xA0336699, 0x1C020); },
         [](const SkinRect&, int32_t, int32_t) { return 0xA0336699u; }},
        {"opaque solid, limited range", 0x8000,
         [](auto& s, const SkinRect& r) { FillSkinSolid(s, r, 0xFF996633, 0x8000); },
         [](const SkinRect&, int32_t, int32_t) { return 0xFF996633u; }},
        {"horizontal run", 0xFF00, [&](auto& s, const SkinRect& r) { BlitSkinColorRunH(s, r, colors.data(), 0xFF00); },
         [&](const SkinRect& r, int32_t x, int32_t) { return colors[x - r.left]; }},
        {"vertical run", 0xFF00, [&](auto& s, const SkinRect& r) { BlitSkinColorRunV(s, r, colors.data(), 0xFF00); },
         [&](const SkinRect& r, int32_t, int32_t y) { return colors[y - r.top]; }},
        {"pixels", 0xFF00,
         [&](auto& s, const SkinRect& r) {
             BlitSkinPixels(s, r.left, r.top, pixels.data(), r.Width(), r.Height(), 90, 0xFF00);
         },
         [&](const SkinRect& r, int32_t x, int32_t y) { return pixels[(y - r.top) * 90 + (x - r.left)]; }},
    };
    int bandPixels = 0;  // pixels drawn whose coverage the clip's constant rectangle does not give
    for (const auto& c : clips) {
        SCOPED_TRACE(c.what);
        // The stack as a painter builds it: each shape pushed where the surface's origin is then.
        auto build = [&](SkinPaintSurface& surface) {
            for (const Push& p : c.pushes) {
                surface.MoveOrigin(p.moveX, p.moveY);
                // Pushed directly and not through SkinClipScope, whose destructor would take the
                // shape off again before the blit runs. The stack lives as long as the surface it
                // was built on.
                surface.Clip().Push(p.shape, surface.Rect().left, surface.Rect().top);
            }
        };
        // Nothing is drawn here; the surface only supplies the clip and the final origin that the
        // reference loop reads.
        SkinMemorySurface shape({0, 0, 64, 52}, 0);
        build(shape);
        const int32_t movedX = shape.Rect().left, movedY = shape.Rect().top;
        const SkinClipStack& clip = shape.Clip();
        // The second area starts at (3, 5), so a row buffer indexed by the absolute column instead
        // of px - rows.left would fail.
        for (const SkinRect& rows : {SkinRect{0, 0, 64, 52}, SkinRect{3, 5, 40, 50}}) {
            SkinClipStack::CoverageRows coverage(clip, rows);
            for (int32_t py = rows.top; py < rows.bottom; ++py) {
                const uint8_t* row = coverage.Row(py);
                for (int32_t px = rows.left; px < rows.right; ++px)
                    ASSERT_EQ(clip.CoverageAt(px, py), row[px - rows.left]) << px << "," << py;
            }
        }
        for (const auto& b : blits) {
            for (const SkinRect& strip : strips) {
                SCOPED_TRACE(::testing::Message() << b.what << " over " << strip.left << "," << strip.top << "-"
                                                  << strip.right << "," << strip.bottom);
                // For the clip with moved origins the offset is (-4, -3), so the strip {0, 0, 4,
                // 52} is drawn as {-4, -3, 0, 49} and still covers pixel columns 0 to 3.
                const SkinRect rect = strip.Offset(movedX, movedY);  // painter coordinates now
                SkinMemorySurface fast({0, 0, 64, 52}, 0x80102030);
                SkinMemorySurface reference({0, 0, 64, 52}, 0x80102030);
                build(fast);
                for (int32_t py = 0; py < 52; ++py) {
                    for (int32_t px = 0; px < 64; ++px) {
                        const int32_t x = px + movedX, y = py + movedY;
                        if (!rect.Contains(x, y)) continue;
                        const uint8_t coverage = clip.CoverageAt(px, py);
                        // Counts only what lies outside the constant rectangle, where the coverage
                        // has to be worked out row by row.
                        bandPixels += coverage != 0 && !clip.Inner().Contains(px, py);
                        BlendSkinPixel(&reference.Pixels().At(px, py), b.source(rect, x, y), coverage, b.range);
                    }
                }
                b.blit(fast, rect);
                ASSERT_EQ(fast.CopyPixels(), reference.CopyPixels());
            }
        }
    }
    // Guards the test itself: if the clips or strips change so that hardly any pixel needs the row
    // coverage, the equal results above would prove little.
    EXPECT_GT(bandPixels, 10000);
}

}  // namespace
}  // namespace JUXGDI
