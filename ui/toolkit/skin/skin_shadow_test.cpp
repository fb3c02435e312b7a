// The drop shadow: its ramp, which pixels it touches, and one small pinned result.
#include "ui/toolkit/skin/skin_shadow.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace JUXGDI {
namespace {

// A packed pixel surface that starts as all zeros, the value the shadow treats as free. View
// points straight into pixels, so it must not outlive the canvas, and the repeated w tells that
// rows follow each other without padding, as At assumes.
struct Canvas {
    int32_t w, h;
    std::vector<uint32_t> pixels;
    Canvas(int32_t width, int32_t height) : w(width), h(height), pixels(static_cast<size_t>(width) * height, 0) {}
    PixelView View() { return {pixels.data(), w, h, w}; }
    uint32_t& At(int32_t x, int32_t y) { return pixels[static_cast<size_t>(y) * w + x]; }
    void Fill(const SkinRect& r, uint32_t color) {
        // Nothing is clipped here: the rectangle has to lie inside the canvas.
        for (int32_t y = r.top; y < r.bottom; ++y)
            for (int32_t x = r.left; x < r.right; ++x) At(x, y) = color;
    }
};

TEST(SkinDropShadow, ZeroDepthChangesNothing) {
    Canvas c(20, 16);
    c.Fill({5, 5, 15, 11}, 0xFF336699);
    const std::vector<uint32_t> before = c.pixels;
    // Shadow alpha 255 makes even the faintest stray write show up in the comparison with the
    // copy.
    MakeDropShadow(c.View(), {0, 0, 0, 0}, 255);
    EXPECT_EQ(before, c.pixels);
}

TEST(SkinDropShadow, TheRampFallsWithDistanceAndLateralOffset) {
    Canvas c(21, 21);
    // One opaque dot with ten free pixels on each side, more than the depth of 4, so no edge cuts
    // the ramp.
    c.At(10, 10) = 0xFF000000;
    const std::vector<uint8_t> ramp = SkinDropShadowRamp(c.View(), {4, 4, 4, 4}, 200);
    auto at = [&](int32_t x, int32_t y) { return ramp[static_cast<size_t>(y) * 21 + x]; };
    // Straight above the dot: trunc((4 - i + 1) / 4 / i x 200).
    EXPECT_EQ(200, at(10, 9));
    // For i = 2 the formula gives 3 / 4 / 2 x 200 = 75; i = 3 gives 33.3 and i = 4 gives 12.5,
    // both truncated. At i = 5 the numerator reaches 0.
    EXPECT_EQ(75, at(10, 8));
    EXPECT_EQ(33, at(10, 7));
    EXPECT_EQ(12, at(10, 6));
    EXPECT_EQ(0, at(10, 5));
    for (int32_t i = 1; i <= 4; ++i) {
        // The step from row 4 to row 5 is left out, as both values are pinned above.
        if (i < 4) {
            EXPECT_GE(at(10, 10 - i), at(10, 10 - i - 1)) << i;
        }
        // Walks sideways from the dot's column, right and then left, staying within k < i; row 1
        // therefore has no sideways check, and row 4 compares offsets 0 to 3.
        for (int32_t k = 1; k < i; ++k) {
            EXPECT_GE(at(10 + k - 1, 10 - i), at(10 + k, 10 - i)) << i << " " << k;
            EXPECT_GE(at(10 - k + 1, 10 - i), at(10 - k, 10 - i)) << i << " " << k;
        }
    }
}

TEST(SkinDropShadow, DepthsLargerThanTheSurfaceStayInsideIt) {
    for (const SkinRect& depth : {SkinRect{50, 50, 50, 50}, SkinRect{0, 40, 0, 0}, SkinRect{9, 0, 1, 30}}) {
        Canvas c(10, 6);
        c.Fill({2, 2, 8, 4}, 0xFF404040);
        MakeDropShadow(c.View(), depth, 255);  // ASan reports any write outside
        // ORing in full alpha leaves just the colour of a pixel inside the block to be compared.
        EXPECT_EQ(0xFF404040u, c.At(4, 2) | 0xFF000000u);
    }
}

TEST(SkinDropShadow, OnlyTransparentBlackPixelsGetTheRamp) {
    Canvas c(24, 24);
    c.Fill({8, 8, 16, 16}, 0xFF808080);
    c.Fill({8, 4, 16, 8}, 0x00FFFFFF);  // transparent but coloured: not exactly 0
    c.At(12, 18) = 0x40000000;          // partly transparent
    const std::vector<uint8_t> ramp = SkinDropShadowRamp(c.View(), {3, 3, 3, 3}, 255);
    bool any = false;
    for (size_t i = 0; i < ramp.size(); ++i) {
        // The ramp has one entry per pixel in the same row order, so one index serves both.
        if (c.pixels[i] != 0) {
            EXPECT_EQ(0, ramp[i]) << i;
        }
        any |= ramp[i] != 0;
    }
    // Without this an all-zero ramp would pass the loop above.
    EXPECT_TRUE(any);
}

// The alpha of a 4 x 2 opaque block in a 12 x 8 surface, depth 2 on every side, shadow alpha 160.
const std::string kPinned =
    "   1   1   2   3   4   5   5   4   3   2   2   1\n"
    "   1   2   2   4   5   5   5   5   4   3   2   1\n"
    "   1   2   3   4   5   6   6   5   4   3   2   2\n"
    "   1   2   3   5 255 255 255 255   5   3   2   2\n"
    "   1   2   3   5 255 255 255 255   5   3   2   2\n"
    "   1   2   3   5   6   6   6   5   4   3   2   2\n"
    "   1   2   3   4   5   6   6   5   4   3   2   2\n"
    "   1   2   3   4   5   6   5   5   4   3   2   1\n";

TEST(SkinDropShadow, ASmallPopupMatchesItsPinnedShadow) {
    Canvas c(12, 8);
    // Columns 4 to 7 of rows 3 and 4, the 255 entries of kPinned.
    c.Fill({4, 3, 8, 5}, 0xFFFFFFFF);
    MakeDropShadow(c.View(), {2, 2, 2, 2}, 160);
    std::string alpha;
    for (int32_t y = 0; y < c.h; ++y) {
        for (int32_t x = 0; x < c.w; ++x) {
            char cell[8];
            // An alpha is at most 255, so each cell is exactly four characters and a mismatch
            // prints as an aligned grid.
            std::snprintf(cell, sizeof cell, "%4u", c.At(x, y) >> 24);
            alpha += cell;
        }
        alpha += "\n";
    }
    EXPECT_EQ(kPinned, alpha);
}

}  // namespace
}  // namespace JUXGDI
