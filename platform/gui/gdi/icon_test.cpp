// Icons from the packed fixture (16 px red, 32 px blue with a clear top row).
#include <gtest/gtest.h>

#include <vector>

#include "platform/gui/gdi/gdi_internal.h"
#include "platform/gui/gdi/gdi_test_support.h"
#include "platform/process/resource.h"

namespace vesku::test {
namespace {

using Icons = GdiTest;

// Loads, queries, builds and destroys icons through the Win32 calls and checks the pixels stored
// behind the handles. The first tests start from the packed fixture icon, whose two images differ
// in colour and top row, so a pixel tells which one was used. The later ones build icons from tiny
// bitmaps made by MakeBitmap, so colour, mask and result can be listed pixel by pixel. Pixels are
// compared as 32-bit alpha, red, green, blue words with straight alpha.
constexpr WORD kFixtureIcon = 7;

TEST_F(Icons, TheNearestSizeIsTakenAndSmallerSizesAreScaledFromTheNextLargerOne) {
    struct Case {
        int size;
        uint32_t centre;   // straight alpha
        uint32_t topLeft;  // the 32 px image's top row is clear
    };
    // The smallest image that is at least as large as the request is the source: 20 and 24 pass
    // over 16 and shrink 32, and 8 shrinks 16. Only 48, larger than both, is stretched.
    const Case cases[] = {
        {16, 0xFFFF0000, 0xFFFF0000},                                // exact
        {32, 0xFF0000FF, 0x00000000},                                // exact
        {24, 0xFF0000FF, 0x00000000},                                // from 32, not from 16
        {20, 0xFF0000FF, 0x00000000}, {48, 0xFF0000FF, 0x00000000},  // the largest, scaled up
        {8, 0xFFFF0000, 0xFFFF0000},                                 // from 16
    };
    for (const Case& c : cases) {
        auto icon =
            static_cast<HICON>(LoadImageW(nullptr, MAKEINTRESOURCEW(kFixtureIcon), IMAGE_ICON, c.size, c.size, 0));
        ASSERT_NE(nullptr, icon) << c.size;
        auto pixels = platform::gui::detail::IconPixels(icon);
        EXPECT_EQ(c.size, pixels->width);
        EXPECT_EQ(c.size, pixels->height);
        EXPECT_EQ(c.centre, pixels->Read(c.size / 2, c.size / 2)) << c.size;
        EXPECT_EQ(c.topLeft, pixels->Read(0, 0)) << c.size;
        EXPECT_TRUE(DestroyIcon(icon));
        // The first call released the handle, so a second one has nothing left to destroy and must
        // fail.
        EXPECT_FALSE(DestroyIcon(icon));
    }
    // LoadIconW takes the system's icon size (32).
    HICON standard = LoadIconW(nullptr, MAKEINTRESOURCEW(kFixtureIcon));
    ASSERT_NE(nullptr, standard);
    EXPECT_EQ(32, platform::gui::detail::IconPixels(standard)->width);
    DestroyIcon(standard);
}

TEST_F(Icons, IconInfoGivesStraightAlphaColoursAndAMaskWhiteWhereAlphaIsZero) {
    auto icon = static_cast<HICON>(LoadImageW(nullptr, MAKEINTRESOURCEW(kFixtureIcon), IMAGE_ICON, 32, 32, 0));
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    EXPECT_TRUE(info.fIcon);
    DIBSECTION color{};
    // GetObjectW fills a whole DIBSECTION only for a DIB section and returns the smaller BITMAP
    // size for other bitmaps, so this check also guards the use of bmBits below.
    ASSERT_EQ(static_cast<int>(sizeof(color)), GetObjectW(info.hbmColor, sizeof(color), &color));
    EXPECT_EQ(32, color.dsBm.bmBitsPixel);
    const auto* words = static_cast<const uint32_t*>(color.dsBm.bmBits);
    EXPECT_EQ(0x00000000u, words[0]);
    // A row is 32 words without padding, so this is x 3, y 5, below the clear top row.
    EXPECT_EQ(0xFF0000FFu, words[32 * 5 + 3]);

    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, info.hbmMask);
    EXPECT_EQ(RGB(255, 255, 255), GetPixel(dc, 3, 0));  // alpha 0: white
    EXPECT_EQ(RGB(0, 0, 0), GetPixel(dc, 3, 1));
    // The mask has to leave the context before it is deleted, because GDI does not delete a bitmap
    // that is still selected.
    SelectObject(dc, old);
    DeleteDC(dc);
    // GetIconInfo makes both bitmaps for the caller, so they are deleted here apart from the icon.
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
}

TEST_F(Icons, AMissingIconSaysWhetherTheTypeOrTheNameIsMissing) {
    // Clears the last error so that a code left by an earlier call cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadIconW(nullptr, MAKEINTRESOURCEW(99)));
    EXPECT_EQ(ERROR_RESOURCE_NAME_NOT_FOUND, GetLastError());
    HMODULE empty = platform::NewResourceModule();
    // Icon 7 exists in the default module but this one holds no icons, so the type is reported
    // missing; above, the type was there and only 99 was not.
    EXPECT_EQ(nullptr, LoadIconW(empty, MAKEINTRESOURCEW(kFixtureIcon)));
    EXPECT_EQ(ERROR_RESOURCE_TYPE_NOT_FOUND, GetLastError());
    // An icon is no drawing object.
    HICON icon = LoadIconW(nullptr, MAKEINTRESOURCEW(kFixtureIcon));
    EXPECT_FALSE(DeleteObject(icon));
    EXPECT_TRUE(DestroyIcon(icon));
}

// A top-down DIB section of 32 or 1 bits (black and white palette) with the given pixels.
HBITMAP MakeBitmap(int width, int height, int bits, const std::vector<uint32_t>& pixels) {
    // BITMAPINFO has room for one colour, but a 1-bit bitmap needs two, so the header is followed
    // by its own pair; colors[0] stays zero, which is black.
    struct {
        BITMAPINFOHEADER header;
        RGBQUAD colors[2];
    } format{};
    // The negative height makes row 0 the top one.
    format.header = {sizeof(BITMAPINFOHEADER), width, -height, 1, static_cast<WORD>(bits), BI_RGB, 0, 0, 0, 0, 0};
    format.colors[1] = {255, 255, 255, 0};
    void* data = nullptr;
    HBITMAP bitmap =
        CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&format), DIB_RGB_COLORS, &data, nullptr, 0);
    // Writing through the surface lets the caller pass 32-bit values at either depth instead of
    // packing bits.
    auto surface = platform::gui::detail::Find<platform::gui::detail::BitmapObject>(
                       bitmap, platform::gui::detail::ObjectKind::kBitmap)
                       ->surface;
    // Pixels are row by row and must number at least width * height; in a 2 x 2 bitmap (1, 1) is
    // pixels[3].
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) surface->Write(x, y, pixels[static_cast<size_t>(y) * width + x]);
    return bitmap;
}

TEST_F(Icons, IndirectIconsTakeTheColourAlphaOrOpaqueColoursAndAreClearWhereTheMaskIsWhite) {
    constexpr uint32_t W = 0xFFFFFFFF, K = 0xFF000000;
    struct Case {
        const char* name;
        std::vector<uint32_t> color;  // 2 x 2
        std::vector<uint32_t> mask;
        std::vector<uint32_t> expected;
    };
    // One pixel with alpha decides for the whole image: in the second case 0x0000FF00 stays clear
    // although its mask is black, while in the first it becomes opaque. A white mask clears only
    // the alpha, so 0x00123456 keeps its colour bits.
    const Case cases[] = {
        {"no alpha: opaque",
         {0x00FF0000, 0x0000FF00, 0x000000FF, 0x00123456},
         {K, K, K, W},
         {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0x00123456}},
        {"alpha kept",
         {0x80FF0000, 0x0000FF00, 0xFF0000FF, 0xFF123456},
         {K, K, W, K},
         {0x80FF0000, 0x0000FF00, 0x000000FF, 0xFF123456}},
    };
    for (const Case& c : cases) {
        for (int maskBits : {1, 32}) {
            // The mask comes before the colour bitmap in ICONINFO.
            ICONINFO info{TRUE, 0, 0, MakeBitmap(2, 2, maskBits, c.mask), MakeBitmap(2, 2, 32, c.color)};
            HICON icon = CreateIconIndirect(&info);
            ASSERT_NE(nullptr, icon) << c.name;
            auto pixels = platform::gui::detail::IconPixels(icon);
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(c.expected[i], pixels->Read(i % 2, i / 2))
                    << c.name << " pixel " << i << " mask " << maskBits;
            // The bitmaps stay the caller's; GetIconInfo hands the same pixels back.
            EXPECT_TRUE(DeleteObject(info.hbmColor));
            EXPECT_TRUE(DeleteObject(info.hbmMask));
            ICONINFO back{};
            ASSERT_TRUE(GetIconInfo(icon, &back));
            DIBSECTION color{};
            GetObjectW(back.hbmColor, sizeof(color), &color);
            EXPECT_EQ(c.expected[0], static_cast<const uint32_t*>(color.dsBm.bmBits)[0]);
            DeleteObject(back.hbmColor);
            DeleteObject(back.hbmMask);
            EXPECT_TRUE(DestroyIcon(icon));
        }
    }
}

TEST_F(Icons, IndirectIconsRefuseMissingOrMismatchedBitmaps) {
    HBITMAP two = MakeBitmap(2, 2, 32, std::vector<uint32_t>(4, 0));
    HBITMAP three = MakeBitmap(3, 2, 1, std::vector<uint32_t>(6, 0));
    // In order: no mask, no colour bitmap, and a 3 x 2 mask for a 2 x 2 colour bitmap.
    const ICONINFO cases[] = {{TRUE, 0, 0, nullptr, two}, {TRUE, 0, 0, two, nullptr}, {TRUE, 0, 0, three, two}};
    for (const ICONINFO& info : cases) {
        SetLastError(0);
        EXPECT_EQ(nullptr, CreateIconIndirect(&info));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    }
    EXPECT_EQ(nullptr, CreateIconIndirect(nullptr));
    DeleteObject(two);
    DeleteObject(three);
}

}  // namespace
}  // namespace vesku::test
