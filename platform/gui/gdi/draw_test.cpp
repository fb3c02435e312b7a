// Filling and pixels through origin and clip, alpha blending, and regions.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/gui/gdi/gdi_test_support.h"

namespace vesku::test {
namespace {

using Drawing = GdiTest;

// Checks drawing by running it on small in-memory canvases and comparing raw 32-bit pixels, alpha
// included. Fills and single pixels are tried under a moved origin and a clip, blends read from a
// Source context built in the wanted format, and regions are probed point by point, then one is
// used as a clip. Expected values are worked out by hand, so a change in rounding, edge rules or
// alpha handling shows up here. GDI objects a test creates are released at its end or by the
// Source destructor.
TEST_F(Drawing, FillRectAndPixelsGoThroughTheOriginAndTheClipAndLeaveAlphaZero) {
    Canvas canvas(20, 20, 0xFF123456);
    HDC dc = canvas.dc();
    SetWindowOrgEx(dc, 5, 5, nullptr);
    // Logical 5..15 is device 0..10.
    ASSERT_NE(ERROR, IntersectClipRect(dc, 5, 5, 15, 15));
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    // In device terms this reaches from -5 to 35, past the canvas on each side, so only the clip
    // can stop the fill at 10.
    const RECT everything{0, 0, 40, 40};
    ASSERT_EQ(1, FillRect(dc, &everything, red));
    EXPECT_EQ(0x00FF0000u, canvas.at(0, 0));
    EXPECT_EQ(0x00FF0000u, canvas.at(9, 9));
    EXPECT_EQ(0xFF123456u, canvas.at(10, 10));
    // Row 2 lies within the clip's rows, so this pixel checks the right edge alone.
    EXPECT_EQ(0xFF123456u, canvas.at(15, 2));
    EXPECT_EQ(RGB(255, 0, 0), GetPixel(dc, 5, 5));
    EXPECT_EQ(CLR_INVALID, GetPixel(dc, 16, 16));  // outside the clip
    EXPECT_EQ(CLR_INVALID, SetPixel(dc, 16, 16, RGB(1, 1, 1)));
    EXPECT_EQ(RGB(0, 255, 0), SetPixel(dc, 6, 7, RGB(0, 255, 0)));
    // Logical (6, 7) less the origin (5, 5) is device (1, 2).
    EXPECT_EQ(0x0000FF00u, canvas.at(1, 2));
    RECT box{};
    // The box comes back in logical coordinates, 5 to 15, not as device 0 to 10.
    EXPECT_EQ(SIMPLEREGION, GetClipBox(dc, &box));
    EXPECT_EQ((RECT{5, 5, 15, 15}).right, box.right);
    EXPECT_EQ(5, box.left);

    // Without a clip the surface bounds it; a null brush paints nothing.
    SelectClipRgn(dc, nullptr);
    SetWindowOrgEx(dc, 0, 0, nullptr);
    EXPECT_EQ(0, FillRect(dc, &everything, static_cast<HBRUSH>(GetStockObject(NULL_BRUSH))));
    EXPECT_EQ(0xFF123456u, canvas.at(19, 19));
    EXPECT_EQ(1, FillRect(dc, &everything, red));
    EXPECT_EQ(0x00FF0000u, canvas.at(19, 19));
    DeleteObject(red);
}

// A source context over one DIB section of the given format, filled with `pixel`.
struct Source {
    HDC dc;
    HBITMAP bitmap;
    // The bitmap the new context started with, kept so the destructor can put it back.
    HGDIOBJ old;
    Source(int width, int height, int bpp, uint32_t pixel) {
        struct {
            BITMAPINFOHEADER header;
            RGBQUAD colors[2];
        } info{};
        // The negative height makes the rows run top-down, so row y starts at y * stride. Only the
        // palette format declares colours, two of them.
        info.header = {sizeof(BITMAPINFOHEADER), width, -height, 1, static_cast<WORD>(bpp), BI_RGB, 0, 0, 0,
                       bpp <= 8 ? 2u : 0u,       0};
        // RGBQUAD is ordered blue, green, red, so 0x0000FF00 becomes a green entry.
        info.colors[0] = {static_cast<BYTE>(pixel), static_cast<BYTE>(pixel >> 8), static_cast<BYTE>(pixel >> 16), 0};
        void* bits = nullptr;
        bitmap = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits, nullptr, 0);
        auto* bytes = static_cast<uint8_t*>(bits);
        // DIB rows are padded to four bytes: one 24-bit pixel takes 3 bytes but has a stride of 4,
        // and two pixels take 6 with a stride of 8.
        const int stride = ((width * bpp + 31) / 32) * 4;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                if (bpp == 32) std::memcpy(bytes + y * stride + x * 4, &pixel, 4);
                // Copies the three low bytes, which in little-endian order are blue, green and
                // red; the alpha byte is dropped.
                if (bpp == 24) std::memcpy(bytes + y * stride + x * 3, &pixel, 3);
                if (bpp == 8) bytes[y * stride + x] = 0;  // palette entry 0
            }
        dc = CreateCompatibleDC(nullptr);
        old = SelectObject(dc, bitmap);
    }
    ~Source() {
        // The order matters: a bitmap cannot be deleted properly while it is still selected into a
        // context.
        SelectObject(dc, old);
        DeleteDC(dc);
        DeleteObject(bitmap);
    }
};

TEST_F(Drawing, AlphaBlendMixesPremultipliedSourcesConstantAlphaAndStretchesByNearestSample) {
    struct Case {
        const char* what;
        int bpp;
        uint32_t source;
        int sourceWidth;
        BLENDFUNCTION blend;
        int destWidth;
        BOOL result;
        uint32_t expected;  // pixel (0, 0) and every pixel up to destWidth
    };
    const BYTE perPixel = AC_SRC_ALPHA;
    // The mixed cases share one sum: source red and alpha come to 128, which keeps 127 of the
    // destination. Red is 128, blue 127 and alpha 128 + 127 = 255, hence 0xFF80007F.
    const Case cases[] = {
        {"50% premultiplied red over opaque blue",
         32,
         0x80800000,
         1,
         {AC_SRC_OVER, 0, 255, perPixel},
         1,
         TRUE,
         0xFF80007F},
        {"opaque red at constant alpha 128", 32, 0xFFFF0000, 1, {AC_SRC_OVER, 0, 128, 0}, 1, TRUE, 0xFF80007F},
        {"both alphas multiply", 32, 0xFFFF0000, 1, {AC_SRC_OVER, 0, 128, perPixel}, 1, TRUE, 0xFF80007F},
        {"a 24-bit source counts as opaque", 24, 0x00FF0000, 1, {AC_SRC_OVER, 0, 255, perPixel}, 1, TRUE, 0xFFFF0000},
        {"a palette source counts as opaque", 8, 0x0000FF00, 1, {AC_SRC_OVER, 0, 255, perPixel}, 1, TRUE, 0xFF00FF00},
        {"1 to 5 nearest stretch", 32, 0xFF00FF00, 1, {AC_SRC_OVER, 0, 255, perPixel}, 5, TRUE, 0xFF00FF00},
        {"a fully transparent source leaves the destination",
         32,
         0x00000000,
         1,
         {AC_SRC_OVER, 0, 255, perPixel},
         1,
         TRUE,
         0xFF0000FF},
    };
    for (const Case& c : cases) {
        // Eight pixels wide, more than the widest destination of 5, so there is an untouched pixel
        // to check after each blend.
        Canvas dest(8, 1, 0xFF0000FF);
        Source source(c.sourceWidth, 1, c.bpp, c.source);
        EXPECT_EQ(c.result, AlphaBlend(dest.dc(), 0, 0, c.destWidth, 1, source.dc, 0, 0, c.sourceWidth, 1, c.blend))
            << c.what;
        for (int x = 0; x < c.destWidth; ++x) EXPECT_EQ(c.expected, dest.at(x, 0)) << c.what << " at " << x;
        // The first pixel past the destination rectangle must still be blue.
        EXPECT_EQ(0xFF0000FFu, dest.at(c.destWidth, 0)) << c.what;
    }
}

TEST_F(Drawing, AlphaBlendRefusesASourceRectangleOutsideItsBitmapAndDrawsThroughTheDestinationClip) {
    Canvas dest(4, 4, 0xFF0000FF);
    Source source(2, 2, 32, 0xFFFFFFFF);
    const BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    // Each call breaks one limit of the 2 x 2 source: 1 + 2 passes the right edge, -1 starts
    // before the left one, and a height of 3 passes the bottom.
    EXPECT_FALSE(AlphaBlend(dest.dc(), 0, 0, 2, 2, source.dc, 1, 0, 2, 2, blend));
    EXPECT_FALSE(AlphaBlend(dest.dc(), 0, 0, 2, 2, source.dc, -1, 0, 2, 2, blend));
    EXPECT_FALSE(AlphaBlend(dest.dc(), 0, 0, 2, 2, source.dc, 0, 0, 2, 3, blend));
    // An ink box with right at 0 means no pixel differs from the background, so the refused calls
    // drew nothing.
    EXPECT_EQ(dest.InkBox(0xFF0000FF).right, 0);

    // Through the destination's origin and clip.
    SetWindowOrgEx(dest.dc(), -1, -1, nullptr);
    // With the origin at -1, logical 0 is device 1. The clip therefore covers column 1 and rows 1
    // and 2, half of the 2 x 2 blend, which still returns TRUE.
    IntersectClipRect(dest.dc(), 0, 0, 1, 2);
    EXPECT_TRUE(AlphaBlend(dest.dc(), 0, 0, 2, 2, source.dc, 0, 0, 2, 2, blend));
    const RECT ink = dest.InkBox(0xFF0000FF);
    EXPECT_EQ(1, ink.left);
    EXPECT_EQ(1, ink.top);
    EXPECT_EQ(2, ink.right);
    EXPECT_EQ(3, ink.bottom);
}

TEST_F(Drawing, RoundRegionsCutTheCornersAndExcludeTheRightAndBottomEdges) {
    // The image dialog's shape: (0, 0, width + 1, height + 1) with a 10 x 10 corner ellipse.
    HRGN region = CreateRoundRectRgn(0, 0, 101, 61, 10, 10);
    struct Point {
        int x, y;
        bool inside;
    };
    // Points sit in pairs on either side of an edge. Row 0 runs from x = 3 to 97, mirrored about
    // the last column, 100; column 0 starts at y = 3. The bounds 101 and 61 are already outside.
    const Point points[] = {
        {0, 0, false},   {2, 0, false},    {3, 0, true},    {97, 0, true},   {98, 0, false},   {0, 3, true},
        {0, 2, false},   {50, 0, true},    {0, 30, true},   {100, 30, true}, {101, 30, false}, {50, 60, true},
        {50, 61, false}, {100, 60, false}, {100, 57, true}, {97, 60, true},  {98, 60, false},
    };
    for (const Point& p : points) EXPECT_EQ(p.inside, PtInRegion(region, p.x, p.y) != 0) << p.x << "," << p.y;
    RECT box{};
    // Cut corners need rows of different widths, so the region is complex although its bounding
    // box is a plain rectangle.
    EXPECT_EQ(COMPLEXREGION, GetRgnBox(region, &box));
    EXPECT_EQ(101, box.right);
    EXPECT_EQ(61, box.bottom);

    // Selected as the clip, it shapes a fill: corners keep the background.
    Canvas canvas(101, 61, 0xFF000000);
    SelectClipRgn(canvas.dc(), region);
    const RECT all{0, 0, 101, 61};
    FillRect(canvas.dc(), &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    EXPECT_EQ(0xFF000000u, canvas.at(0, 0));
    EXPECT_EQ(0xFF000000u, canvas.at(100, 60));
    // The first filled pixel of row 0, matching the point table; a fill writes alpha 0, so white
    // reads as 0x00FFFFFF.
    EXPECT_EQ(0x00FFFFFFu, canvas.at(3, 0));
    EXPECT_EQ(0x00FFFFFFu, canvas.at(100, 30));
    DeleteObject(region);
}

TEST_F(Drawing, RegionsCombine) {
    struct Case {
        int mode;
        int kind;
        bool atCentre;
        bool atCorner;
        bool atOutside;
    };
    // The inner rectangle sticks out of the outer one on the right. Point (5, 5) lies in both, (0,
    // 0) only in the outer and (11, 5) only in the inner, so the three flags tell the modes apart.
    const Case cases[] = {
        {RGN_AND, SIMPLEREGION, true, false, false},
        {RGN_OR, COMPLEXREGION, true, true, true},
        {RGN_XOR, COMPLEXREGION, false, true, true},
        {RGN_DIFF, COMPLEXREGION, false, true, false},
    };
    for (const Case& c : cases) {
        HRGN outer = CreateRectRgn(0, 0, 10, 10);
        HRGN inner = CreateRectRgn(3, 3, 12, 7);
        // CombineRgn needs an existing region to write its result into, so an empty one is made
        // first.
        HRGN out = CreateRectRgn(0, 0, 0, 0);
        EXPECT_EQ(c.kind, CombineRgn(out, outer, inner, c.mode)) << c.mode;
        EXPECT_EQ(c.atCentre, PtInRegion(out, 5, 5) != 0) << c.mode;
        EXPECT_EQ(c.atCorner, PtInRegion(out, 0, 0) != 0) << c.mode;
        EXPECT_EQ(c.atOutside, PtInRegion(out, 11, 5) != 0) << c.mode;
        for (HRGN r : {outer, inner, out}) DeleteObject(r);
    }
    // Two touching rectangles of equal spans merge into one.
    HRGN a = CreateRectRgn(0, 0, 5, 5);
    HRGN b = CreateRectRgn(0, 5, 5, 9);
    // The first region is both input and result. Both parts span x 0 to 5 and meet at y = 5, so
    // they must join into a single rectangle, not stay as two bands.
    EXPECT_EQ(SIMPLEREGION, CombineRgn(a, a, b, RGN_OR));
    HRGN expected = CreateRectRgn(0, 0, 5, 9);
    EXPECT_TRUE(EqualRgn(a, expected));
    for (HRGN r : {a, b, expected}) DeleteObject(r);
}

}  // namespace
}  // namespace vesku::test
