// UpdateLayeredWindow, the compositor's stacking and the PNG pictures of layered windows.
#include <gtest/gtest.h>
#include <png.h>

#include "platform/gui/gdi/gdi_internal.h"
#include "platform/gui/gdi/gdi_test_support.h"
#include "platform/gui/gdi/paint_tables.h"
#include "platform/gui/gdi/window_paint.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

using platform::gui::ComposeDesktop;
using platform::gui::kDesktopColor;

class Layered : public GdiTest {
protected:
    void TearDown() override {
        for (HWND window : m_windows)
            if (IsWindow(window)) DestroyWindow(window);
        PumpMessages();
        GdiTest::TearDown();
    }
    HWND Window(DWORD exStyle, RECT rect, HWND owner = nullptr, DWORD style = WS_POPUP | WS_VISIBLE) {
        HWND window = CreateTestWindow(exStyle | WS_EX_LAYERED, style, owner, {}, rect);
        m_windows.push_back(window);
        return window;
    }
    // Gives window a width x height image of one premultiplied pixel value at constant alpha.
    static BOOL Show(HWND window, int width, int height, uint32_t pixel, BYTE alpha = 255, POINT* position = nullptr,
                     int sourceWidth = 0) {
        Canvas source(sourceWidth ? sourceWidth : width, height, pixel);
        SIZE size{width, height};
        POINT origin{0, 0};
        BLENDFUNCTION blend{AC_SRC_OVER, 0, alpha, AC_SRC_ALPHA};
        return UpdateLayeredWindow(window, nullptr, position, &size, source.dc(), &origin, 0, &blend, ULW_ALPHA);
    }

private:
    std::vector<HWND> m_windows;
};

TEST_F(Layered, RefusedWithoutTheStyleOrWithAShortSourceAndNothingChanges) {
    HWND plain = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr, {}, {0, 0, 10, 10});
    EXPECT_FALSE(Show(plain, 10, 10, 0xFFFF0000));
    DestroyWindow(plain);

    HWND window = Window(0, {20, 20, 30, 30});
    ASSERT_TRUE(Show(window, 10, 10, 0xFF00FF00));
    EXPECT_EQ(0xFF00FF00u, ComposeDesktop().at(25, 25));
    EXPECT_FALSE(Show(window, 10, 10, 0xFFFF0000, 255, nullptr, 5));  // a source 5 pixels wide
    EXPECT_EQ(0xFF00FF00u, ComposeDesktop().at(25, 25));
    RECT rect{};
    GetWindowRect(window, &rect);
    EXPECT_EQ(30, rect.right);
}

TEST_F(Layered, NothingShowsBeforeTheFirstImageAndMovesSendThePositionMessages) {
    HWND window = Window(0, {40, 40, 60, 60});
    PumpMessages();
    EXPECT_EQ(kDesktopColor, ComposeDesktop().at(50, 50));

    MessageSpy spy({WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED, WM_MOVE, WM_SIZE});
    POINT to{100, 120};
    ASSERT_TRUE(Show(window, 30, 20, 0xFF0000FF, 255, &to));
    EXPECT_EQ((std::vector<std::string>{"sent 1 ? WM_WINDOWPOSCHANGING", "sent 1 ? WM_WINDOWPOSCHANGED",
                                        "sent 2 ? WM_MOVE", "sent 2 ? WM_SIZE"}),
              spy.Lines());
    RECT rect{};
    GetWindowRect(window, &rect);
    EXPECT_EQ((std::vector<LONG>{100, 120, 130, 140}),
              (std::vector<LONG>{rect.left, rect.top, rect.right, rect.bottom}));
    const auto desktop = ComposeDesktop();
    EXPECT_EQ(kDesktopColor, desktop.at(50, 50));
    EXPECT_EQ(0xFF0000FFu, desktop.at(129, 139));
    EXPECT_EQ(kDesktopColor, desktop.at(130, 140));
}

TEST_F(Layered, ConstantAlphaBlendsExactlyOverWhatIsBeneath) {
    HWND window = Window(0, {0, 0, 4, 4});
    ASSERT_TRUE(Show(window, 4, 4, 0xFFFF0000, 128));
    // 128 of red over 127/255 of the desktop's 0x3A6EA5, each rounded.
    EXPECT_EQ(0xFF9D3752u, ComposeDesktop().at(1, 1));
    // A half-transparent premultiplied pixel at full constant alpha.
    ASSERT_TRUE(Show(window, 4, 4, 0x80800000, 255));
    EXPECT_EQ(0xFF9D3752u, ComposeDesktop().at(1, 1));
}

TEST_F(Layered, TheScreenContextReadsPixelsOfTheComposite) {
    HWND window = Window(0, {30, 40, 34, 44});
    ASSERT_TRUE(Show(window, 4, 4, 0xFF102030));
    HDC screen = GetDC(nullptr);
    EXPECT_EQ(RGB(0x10, 0x20, 0x30), GetPixel(screen, 31, 41));
    EXPECT_EQ(RGB(0x3A, 0x6E, 0xA5), GetPixel(screen, 29, 41));  // the desktop beside it
    EXPECT_EQ(CLR_INVALID, GetPixel(screen, -1, 0));
    ReleaseDC(nullptr, screen);
}

TEST_F(Layered, StackingDecidesWhatShows) {
    struct Case {
        const char* what;
        DWORD firstEx;
        bool secondOwned;
        int secondShow;   // ShowWindow command after both exist (-1: none)
        bool raiseFirst;  // SetWindowPos(first, HWND_TOP) at the end
        uint32_t expected;
    };
    const uint32_t red = 0xFFFF0000, blue = 0xFF0000FF;
    const Case cases[] = {
        {"the later window is on top", 0, false, -1, false, blue},
        {"raised, the first is on top", 0, false, -1, true, red},
        {"topmost stays above", WS_EX_TOPMOST, false, -1, false, red},
        {"an owned window stays above its raised owner", 0, true, -1, true, blue},
        {"a minimised window shows nothing", 0, false, SW_MINIMIZE, false, red},
        {"a hidden window shows nothing", 0, false, SW_HIDE, false, red},
    };
    for (const Case& c : cases) {
        HWND first = Window(c.firstEx, {200, 200, 220, 220});
        HWND second = Window(0, {200, 200, 220, 220}, c.secondOwned ? first : nullptr);
        Show(first, 20, 20, red);
        Show(second, 20, 20, blue);
        if (c.secondShow >= 0) ShowWindow(second, c.secondShow);
        if (c.raiseFirst) SetWindowPos(first, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        EXPECT_EQ(c.expected, ComposeDesktop().at(210, 210)) << c.what;
        DestroyWindow(second);
        DestroyWindow(first);
    }
}

TEST_F(Layered, AWindowPictureIsItsImageWithStraightAlpha) {
    HWND window = Window(0, {0, 0, 3, 1});
    Canvas source(3, 1);
    source.at(0, 0) = 0x80400000;  // half-transparent, premultiplied: straight red 0x80
    source.at(1, 0) = 0x00000000;
    source.at(2, 0) = 0xFF00FF00;
    SIZE size{3, 1};
    POINT origin{0, 0};
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    ASSERT_TRUE(UpdateLayeredWindow(window, nullptr, nullptr, &size, source.dc(), &origin, 0, &blend, ULW_ALPHA));
    const auto file = ScreenshotPath("layered_straight_alpha.png");
    ASSERT_TRUE(platform::gui::WriteScreenshotPng(file, window));

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, file.c_str()));
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr));
    EXPECT_EQ((std::vector<uint8_t>{0x80, 0, 0, 0x80, 0, 0, 0, 0, 0, 0xFF, 0, 0xFF}), rgba);
}

// A hit test reads one pixel; it is the pixel the whole picture has there, for layered windows
// (straight alpha) and plain ones with a region (clear outside it), and 0 off the window.
TEST_F(Layered, OnePixelOfAWindowIsThePixelOfItsPicture) {
    HWND layered = Window(0, {10, 10, 13, 11});
    Canvas source(3, 1);
    source.at(0, 0) = 0x80400000;
    source.at(1, 0) = 0x00000000;
    source.at(2, 0) = 0xFF00FF00;
    SIZE size{3, 1};
    POINT origin{0, 0};
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    ASSERT_TRUE(UpdateLayeredWindow(layered, nullptr, nullptr, &size, source.dc(), &origin, 0, &blend, ULW_ALPHA));
    HWND plain = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr, {}, {40, 40, 50, 50});
    SetWindowRgn(plain, CreateRectRgn(0, 0, 5, 10), TRUE);
    UpdateWindow(plain);
    PumpMessages();
    for (HWND window : {layered, plain}) {
        const platform::gui::Image picture = platform::gui::WindowImage(window);
        ASSERT_GT(picture.width, 0);
        for (int y = -1; y <= picture.height; ++y)
            for (int x = -1; x <= picture.width; ++x) {
                const bool inside = x >= 0 && y >= 0 && x < picture.width && y < picture.height;
                EXPECT_EQ(inside ? picture.at(x, y) : 0u, platform::gui::WindowPixelAt(window, x, y)) << x << "," << y;
            }
    }
    EXPECT_EQ(0u, platform::gui::WindowPixelAt(plain, 7, 3)) << "outside its region";
    DestroyWindow(plain);
}

// Each image shows exactly what was pushed, at sizes up and down: the memory of an earlier image is
// written again when it holds the size, and an image somebody still reads (the presenter sending it,
// say) keeps its pixels while a new one is pushed.
TEST_F(Layered, ImagesPushedAtSizesUpAndDownShowExactlyTheirPixels) {
    HWND window = Window(0, {10, 10, 20, 20});
    // Opaque, so that the picture (straight alpha) is the pushed pixels themselves; the size is in
    // them so that a row of an earlier image read at the wrong stride shows.
    auto pixel = [](int x, int y, int width, int height) {
        return 0xFF000000u | static_cast<uint32_t>((x * 7 + width) & 0xFF) << 16 |
               static_cast<uint32_t>((y * 5 + height) & 0xFF) << 8 | static_cast<uint32_t>((x ^ y) & 0xFF);
    };
    auto push = [&](int width, int height, int salt) {
        Canvas source(width, height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) source.at(x, y) = pixel(x + salt, y, width, height);
        SIZE size{width, height};
        POINT origin{0, 0};
        BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
        return UpdateLayeredWindow(window, nullptr, nullptr, &size, source.dc(), &origin, 0, &blend, ULW_ALPHA);
    };
    auto shows = [&](int width, int height, int salt) {
        const platform::gui::Image picture = platform::gui::WindowImage(window);
        if (picture.width != width || picture.height != height) return false;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (picture.at(x, y) != pixel(x + salt, y, width, height)) return false;
        return true;
    };
    const SIZE sizes[] = {{40, 30}, {41, 31}, {60, 45}, {23, 50}, {60, 45}, {7, 3}, {90, 2}, {61, 46}};
    for (const SIZE& size : sizes) {
        ASSERT_TRUE(push(size.cx, size.cy, 0));
        EXPECT_TRUE(shows(size.cx, size.cy, 0)) << size.cx << "x" << size.cy;
    }
    // Held by a reader while the next image of the same size comes.
    platform::gui::detail::ShownState held;
    ASSERT_TRUE(platform::gui::detail::ShownPixels(window, &held));
    ASSERT_TRUE(push(61, 46, 3));
    EXPECT_TRUE(shows(61, 46, 3));
    for (int y = 0; y < 46; ++y)
        for (int x = 0; x < 61; ++x)
            ASSERT_EQ(pixel(x, y, 61, 46), held.pixels->Read(x, y)) << "the held image changed at " << x << "," << y;
    held = {};
    ASSERT_TRUE(push(30, 20, 5));
    EXPECT_TRUE(shows(30, 20, 5));
}

// A layered window composed over an image of what lies beneath gives, pixel by pixel, the straightforward
// source-over: a clear pixel leaves what is beneath (made opaque), an opaque one at full alpha replaces it,
// anything else blends; for runs of every kind, at widths around the blocks the composition copies whole
// and at a constant alpha below 255.
TEST_F(Layered, ComposedOverWhatIsBeneathEachPixelIsItsSourceOver) {
    using platform::gui::detail::Mul255;
    auto over = [](uint32_t dst, uint32_t src, uint32_t alpha) {
        uint32_t c[4];
        for (int i = 0; i < 4; ++i) c[i] = Mul255(src >> (8 * i) & 0xFF, alpha);
        uint32_t out = 0xFF000000u;
        for (int i = 0; i < 3; ++i)
            out |= std::min<uint32_t>(255, c[i] + Mul255(dst >> (8 * i) & 0xFF, 255 - c[3])) << (8 * i);
        return out;
    };
    auto expected = [&](uint32_t beneath, uint32_t p, uint32_t alpha) {
        beneath |= 0xFF000000u;
        if (p == 0) return beneath;
        return (p >> 24) == 255 && alpha == 255 ? p : over(beneath, p, alpha);
    };
    const struct {
        const char* name;
        uint32_t (*pixel)(int x, int y);
    } patterns[] = {
        {"opaque", [](int x, int y) { return 0xFF000000u | static_cast<uint32_t>(x * 40503 + y * 977); }},
        {"clear", [](int, int) { return 0u; }},
        {"shaded", [](int x, int) { return static_cast<uint32_t>(0x40 + x % 0x80) * 0x01010101u; }},
        {"opaque, an edge in the 8th", [](int x, int) { return x == 7 ? 0x80404040u : 0xFF204060u; }},
        {"opaque, clear at the end", [](int x, int) { return x >= 9 ? 0u : 0xFFFFFFFFu; }},
        {"random", [](int x, int y) {
             uint32_t v = static_cast<uint32_t>(x * 131 + y * 7919) * 2654435761u;
             v ^= v >> 15;
             const uint32_t a = v % 3 == 0 ? 0u : v % 3 == 1 ? 255u : v >> 24;
             const uint32_t c = Mul255(v & 0xFF, a);
             return a << 24 | c << 16 | c << 8 | c;
         }},
    };
    const int widths[] = {1, 7, 8, 9, 16, 17, 33};
    const BYTE alphas[] = {255, 128};
    for (const auto& pattern : patterns) {
        for (const int width : widths) {
            for (const BYTE alpha : alphas) {
                SCOPED_TRACE(::testing::Message() << pattern.name << ", " << width << " wide at " << int{alpha});
                const int height = 3;
                HWND window = Window(0, {20, 30, 20 + width, 30 + height});
                Canvas source(width, height);
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x) source.at(x, y) = pattern.pixel(x, y);
                SIZE size{width, height};
                POINT origin{0, 0};
                BLENDFUNCTION blend{AC_SRC_OVER, 0, alpha, AC_SRC_ALPHA};
                ASSERT_TRUE(
                    UpdateLayeredWindow(window, nullptr, nullptr, &size, source.dc(), &origin, 0, &blend, ULW_ALPHA));
                // An area a little larger than the window, beneath it pixels of every alpha.
                const RECT area{17, 29, 20 + width + 2, 30 + height + 1};
                platform::gui::Image beneath;
                beneath.width = area.right - area.left;
                beneath.height = area.bottom - area.top;
                for (int i = 0; i < beneath.width * beneath.height; ++i)
                    beneath.pixels.push_back(static_cast<uint32_t>(i) * 0x9E3779B9u);
                platform::gui::Image composed;
                platform::gui::ComposeAreaOver(area, window, &beneath, composed);
                ASSERT_EQ(beneath.width, composed.width);
                ASSERT_EQ(beneath.height, composed.height);
                for (int y = 0; y < beneath.height; ++y) {
                    for (int x = 0; x < beneath.width; ++x) {
                        const int wx = x + area.left - 20, wy = y + area.top - 30;
                        const bool in = wx >= 0 && wy >= 0 && wx < width && wy < height;
                        const uint32_t want = in ? expected(beneath.at(x, y), pattern.pixel(wx, wy), alpha)
                                                 : beneath.at(x, y) | 0xFF000000u;
                        ASSERT_EQ(want, composed.at(x, y)) << std::hex << x << "," << y;
                    }
                }
                DestroyWindow(window);
            }
        }
    }
}

}  // namespace
}  // namespace vesku::test
