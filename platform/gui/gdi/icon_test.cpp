// Icons from the packed fixture (16 px red, 32 px blue with a clear top row).
#include <gtest/gtest.h>

#include "platform/gui/gdi/gdi_internal.h"
#include "platform/gui/gdi/gdi_test_support.h"
#include "platform/resource.h"

namespace vesku::test {
namespace {

using Icons = GdiTest;

constexpr WORD kFixtureIcon = 7;

TEST_F(Icons, TheNearestSizeIsTakenAndSmallerSizesAreScaledFromTheNextLargerOne) {
    struct Case {
        int size;
        uint32_t centre;   // straight alpha
        uint32_t topLeft;  // the 32 px image's top row is clear
    };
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
    ASSERT_EQ(static_cast<int>(sizeof(color)), GetObjectW(info.hbmColor, sizeof(color), &color));
    EXPECT_EQ(32, color.dsBm.bmBitsPixel);
    const auto* words = static_cast<const uint32_t*>(color.dsBm.bmBits);
    EXPECT_EQ(0x00000000u, words[0]);
    EXPECT_EQ(0xFF0000FFu, words[32 * 5 + 3]);

    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, info.hbmMask);
    EXPECT_EQ(RGB(255, 255, 255), GetPixel(dc, 3, 0));  // alpha 0: white
    EXPECT_EQ(RGB(0, 0, 0), GetPixel(dc, 3, 1));
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
}

TEST_F(Icons, AMissingIconSaysWhetherTheTypeOrTheNameIsMissing) {
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadIconW(nullptr, MAKEINTRESOURCEW(99)));
    EXPECT_EQ(ERROR_RESOURCE_NAME_NOT_FOUND, GetLastError());
    HMODULE empty = platform::NewResourceModule();
    EXPECT_EQ(nullptr, LoadIconW(empty, MAKEINTRESOURCEW(kFixtureIcon)));
    EXPECT_EQ(ERROR_RESOURCE_TYPE_NOT_FOUND, GetLastError());
    // An icon is no drawing object.
    HICON icon = LoadIconW(nullptr, MAKEINTRESOURCEW(kFixtureIcon));
    EXPECT_FALSE(DeleteObject(icon));
    EXPECT_TRUE(DestroyIcon(icon));
}

}  // namespace
}  // namespace vesku::test
