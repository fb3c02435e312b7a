// Surfaces over memory DCs and DIB sections, paint targets bound to them, and icons as skin images.
#include "ui/toolkit/skin/skin_dib.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/gui/gdi/gdi.h"
#include "platform/gui/gdi/gdi_test_support.h"

namespace JUXGDI {
namespace {

using SkinDibSurfaces = vesku::test::GdiTest;
using IconToBitmapTest = vesku::test::GdiTest;

TEST_F(SkinDibSurfaces, ARectangleSurfaceIsATopDownDibFilledOpaqueBlackThatGdiAndBlitsShare) {
    SkinDibSurface surface;
    ASSERT_TRUE(surface.CreateForRect(nullptr, {10, 20, 14, 23}));
    ASSERT_NE(nullptr, surface.Dc());
    EXPECT_EQ((SkinRect{10, 20, 14, 23}), surface.Rect());
    for (uint32_t p : surface.CopyPixels()) EXPECT_EQ(0xFF000000u, p);

    DIBSECTION dib{};
    HGDIOBJ bitmap = GetCurrentObject(surface.Dc(), OBJ_BITMAP);
    ASSERT_EQ(static_cast<int>(sizeof(dib)), GetObjectW(bitmap, sizeof(dib), &dib));
    const BITMAPINFOHEADER& h = dib.dsBmih;
    EXPECT_EQ((std::vector<int64_t>{40, 4, -3, 1, 32, BI_RGB, 4 * 3 * 4}),
              (std::vector<int64_t>{h.biSize, h.biWidth, h.biHeight, h.biPlanes, h.biBitCount, h.biCompression,
                                    h.biSizeImage}));
    EXPECT_EQ(surface.Pixels().pixels, dib.dsBm.bmBits);

    // GDI at painter coordinates hits the pixel the blits use, also through a moved target.
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    RECT one{11, 21, 12, 22};
    FillRect(surface.Dc(), &one, red);
    EXPECT_EQ(0x00FF0000u, surface.Pixels().At(1, 1) & 0x00FFFFFFu);
    {
        SkinPaintTarget target(surface, -10, -20, {0, 0, 4, 3});
        EXPECT_EQ(surface.Dc(), target.Dc());
        RECT origin{0, 0, 1, 1};
        FillRect(target.Dc(), &origin, red);
        EXPECT_EQ(0x00FF0000u, surface.Pixels().At(0, 0) & 0x00FFFFFFu);
    }
    POINT org{};
    GetWindowOrgEx(surface.Dc(), &org);
    EXPECT_EQ(10, org.x);
    EXPECT_EQ(20, org.y);
    DeleteObject(red);
}

TEST_F(SkinDibSurfaces, SizeSurfacesStartZeroAndEmptyRectanglesMakeNothing) {
    SkinDibSurface sized;
    ASSERT_TRUE(sized.CreateForSize(nullptr, 3, 2));
    EXPECT_EQ((SkinRect{0, 0, 3, 2}), sized.Rect());
    for (uint32_t p : sized.CopyPixels()) EXPECT_EQ(0u, p);

    const size_t live = vesku::platform::gui::GdiLiveObjectCount();
    for (const SkinRect& r : {SkinRect{5, 5, 5, 9}, SkinRect{5, 5, 9, 5}, SkinRect{5, 5, 2, 9}}) {
        SkinDibSurface empty;
        EXPECT_FALSE(empty.CreateForRect(nullptr, r));
        EXPECT_TRUE(empty.IsEmpty());
        EXPECT_EQ(nullptr, empty.Dc());
    }
    SkinDibSurface none;
    EXPECT_FALSE(none.CreateForSize(nullptr, 0, 4));
    EXPECT_EQ(live, vesku::platform::gui::GdiLiveObjectCount());

    sized.Release();
    EXPECT_TRUE(sized.IsEmpty());
    EXPECT_EQ(nullptr, sized.Dc());
    EXPECT_EQ(live - 2, vesku::platform::gui::GdiLiveObjectCount());  // its DC and bitmap
}

// A surface resized step by step keeps its bitmap while the size fits in it, and each size starts as a
// new surface does: every pixel zero, a DC of its own whose origin and drawing land on the pixels the
// blits use (the rows are as far apart as the bitmap is wide). A size that does not fit, or a bitmap far
// larger than the size, makes a new bitmap.
TEST_F(SkinDibSurfaces, ReusedForAnotherSizeAFreshSurfaceOverTheBitmapItHas) {
    SkinDibSurface surface;
    ASSERT_TRUE(surface.ReuseForSize(nullptr, 400, 300));
    EXPECT_EQ((SkinRect{0, 0, 400, 300}), surface.Rect());
    EXPECT_GE(surface.BitmapWidth(), 440);
    EXPECT_GE(surface.BitmapHeight(), 330);
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    const size_t live = vesku::platform::gui::GdiLiveObjectCount();
    const struct {
        int32_t width, height;
        bool kept;
    } steps[] = {{400, 301, true},  {401, 302, true}, {380, 290, true}, {420, 330, true},
                 {500, 300, false}, {500, 301, true}, {120, 90, false}, {2, 2, true}};
    for (const auto& step : steps) {
        SCOPED_TRACE(::testing::Message() << step.width << "x" << step.height);
        // What the last size's painting left: every pixel set, the DC's origin moved and a brush in it.
        const PixelView& before = surface.Pixels();
        for (int32_t y = 0; y < surface.BitmapHeight(); ++y)
            std::fill_n(before.pixels + static_cast<ptrdiff_t>(y) * surface.BitmapWidth(), surface.BitmapWidth(),
                        0xFFFFFFFFu);
        surface.MoveOrigin(-7, -9);
        SelectObject(surface.Dc(), red);
        const uint32_t* bits = before.pixels;
        const int32_t bitmapWidth = surface.BitmapWidth(), bitmapHeight = surface.BitmapHeight();

        ASSERT_TRUE(surface.ReuseForSize(nullptr, step.width, step.height));
        const PixelView& view = surface.Pixels();
        EXPECT_EQ((SkinRect{0, 0, step.width, step.height}), surface.Rect());
        EXPECT_EQ(step.width, view.width);
        EXPECT_EQ(step.height, view.height);
        EXPECT_EQ(surface.BitmapWidth(), view.stride);
        EXPECT_EQ(step.kept, bits == view.pixels && bitmapWidth == surface.BitmapWidth() &&
                                 bitmapHeight == surface.BitmapHeight());
        for (uint32_t p : surface.CopyPixels()) ASSERT_EQ(0u, p);
        EXPECT_EQ(surface.Clip().Outer(), (SkinRect{0, 0, step.width, step.height}));
        EXPECT_NE(red, GetCurrentObject(surface.Dc(), OBJ_BRUSH));
        POINT org{1, 1};
        GetWindowOrgEx(surface.Dc(), &org);
        EXPECT_EQ(0, org.x);
        EXPECT_EQ(0, org.y);
        // GDI drawing on the last pixel lands where the blits would read it.
        RECT corner{step.width - 1, step.height - 1, step.width, step.height};
        FillRect(surface.Dc(), &corner, red);
        EXPECT_EQ(0x00FF0000u, view.At(step.width - 1, step.height - 1) & 0x00FFFFFFu);
        EXPECT_EQ(0u, view.At(step.width - 2, step.height - 1));
        // Neither kept nor remade surfaces leave GDI objects behind.
        EXPECT_EQ(live, vesku::platform::gui::GdiLiveObjectCount());
    }
    EXPECT_FALSE(surface.ReuseForSize(nullptr, 0, 5));
    EXPECT_TRUE(surface.IsEmpty());
    EXPECT_EQ(live - 2, vesku::platform::gui::GdiLiveObjectCount());
    DeleteObject(red);
}

// Without clearing, a kept bitmap hands over the pixels the last size left, each at its place in the
// bitmap's rows; a bitmap made anew is zero all the same.
TEST_F(SkinDibSurfaces, ReusedWithoutClearingKeepsThePixelsOfTheBitmapItHas) {
    SkinDibSurface surface;
    ASSERT_TRUE(surface.ReuseForSize(nullptr, 400, 300));
    const struct {
        int32_t width, height;
        bool kept;
    } steps[] = {{400, 301, true}, {401, 302, true}, {380, 290, true}, {500, 300, false}, {499, 299, true}};
    for (const auto& step : steps) {
        SCOPED_TRACE(::testing::Message() << step.width << "x" << step.height);
        // Each pixel of the bitmap its own value: where it lands after the reuse shows.
        const int32_t bitmapWidth = surface.BitmapWidth(), bitmapHeight = surface.BitmapHeight();
        uint32_t* const bits = surface.Pixels().pixels;
        for (int32_t i = 0; i < bitmapWidth * bitmapHeight; ++i) bits[i] = 0x80000000u | static_cast<uint32_t>(i);

        ASSERT_TRUE(surface.ReuseForSize(nullptr, step.width, step.height, false));
        const PixelView& view = surface.Pixels();
        EXPECT_EQ((SkinRect{0, 0, step.width, step.height}), surface.Rect());
        EXPECT_EQ(surface.BitmapWidth(), view.stride);
        EXPECT_EQ(step.kept, bits == view.pixels);
        for (int32_t y = 0; y < view.height; ++y) {
            for (int32_t x = 0; x < view.width; ++x) {
                const uint32_t expected = step.kept ? 0x80000000u | static_cast<uint32_t>(y * bitmapWidth + x) : 0u;
                ASSERT_EQ(expected, view.At(x, y)) << x << "," << y;
            }
        }
        EXPECT_EQ(surface.Clip().Outer(), (SkinRect{0, 0, step.width, step.height}));
    }
}

// A 32-bit top-down DIB section of the given 0xAARRGGBB pixels.
HBITMAP MakeDib(int width, int height, uint32_t fill) {
    BITMAPINFO info{};
    info.bmiHeader = SkinSurfaceBitmapHeader(width, height);
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    std::fill_n(static_cast<uint32_t*>(bits), static_cast<size_t>(width) * height, fill);
    return bitmap;
}

HICON MakeIcon(int width, int height, uint32_t color, uint32_t maskFill) {
    ICONINFO info{TRUE, 0, 0, MakeDib(width, height, maskFill), MakeDib(width, height, color)};
    HICON icon = CreateIconIndirect(&info);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    return icon;
}

TEST_F(IconToBitmapTest, ARedIconPixelStaysRedAndTheMaskGivesAlphaZero) {
    HICON red = MakeIcon(2, 2, 0x00FF0000u, 0xFF000000u);
    SkinPtr<CSkinImage> image = IconToBitmap(red);
    ASSERT_TRUE(image);
    EXPECT_EQ(1, image->imageCount);
    EXPECT_EQ(2, image->cellWidth);
    EXPECT_EQ(2, image->height);
    for (uint32_t p : image->pixels) EXPECT_EQ(0xFFFF0000u, p);
    DestroyIcon(red);

    HICON clear = MakeIcon(2, 2, 0xFF0000FFu, 0xFFFFFFFFu);
    image = IconToBitmap(clear);
    ASSERT_TRUE(image);
    for (uint32_t p : image->pixels) EXPECT_EQ(0u, p >> 24);
    DestroyIcon(clear);
}

TEST_F(IconToBitmapTest, RefusesSizesOutsideTheCellLimitsAndMissingIcons) {
    struct Case {
        int width, height;
        bool ok;
    };
    for (const Case& c :
         {Case{16385, 1, false}, Case{1, 16385, false}, Case{3, 1, false}, Case{16384, 1, true}, Case{2, 2, true}}) {
        HICON icon = MakeIcon(c.width, c.height, 0x00112233u, 0xFF000000u);
        ASSERT_NE(nullptr, icon);
        EXPECT_EQ(c.ok, static_cast<bool>(IconToBitmap(icon))) << c.width << "x" << c.height;
        DestroyIcon(icon);
    }
    EXPECT_FALSE(IconToBitmap(nullptr));
}

}  // namespace
}  // namespace JUXGDI
