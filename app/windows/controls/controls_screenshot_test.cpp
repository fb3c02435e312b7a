// Pictures of the application's drawn controls for a person to look at, written to
// <build>/screenshots/app-controls/: the drop area at rest and under a drag, a sheet of pulse
// lines over a light and a dark ground, and the CPng fixtures over a chequerboard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "app/windows/controls/create_vesku.h"
#include "app/windows/controls/png_image.h"
#include "app/windows/controls/pulse_line.h"
#include "platform/gui/gdi/gdi.h"
#include "platform/gui/window/window.h"
#include "runtime/text/messages.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/skin/skin_test_support.h"

namespace vesku::app {
namespace {

using JUXGDI::SkinMemorySurface;
using JUXGDI::SkinRect;

// Packs the surface into three bytes a pixel, red first, and drops alpha: 0xFF202830 becomes 20 28
// 30 in hex. The writer's result is returned, so a test can fail when its picture was not saved.
bool Save(const std::string& name, const SkinMemorySurface& surface) {
    const JUXGDI::PixelView& view = surface.Pixels();
    std::vector<uint8_t> rgb;
    rgb.reserve(static_cast<size_t>(view.width) * view.height * 3);
    for (int y = 0; y < view.height; ++y) {
        for (int x = 0; x < view.width; ++x) {
            const uint32_t p = view.At(x, y);
            rgb.insert(rgb.end(),
                       {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)});
        }
    }
    return vesku::test::WritePng(vesku::test::ScreenshotPath("app-controls/" + name), view.width, view.height, rgb);
}

struct Root : JUX::CAlignedWndCont {
    HWND window = nullptr;
    HWND GetHwnd() const override { return window; }
};

using AppControlsScreenshot = JUX::test::SkinnedWindows;

TEST_F(AppControlsScreenshot, DropAreaAtRestAndUnderADrag) {
    ASSERT_TRUE(JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u""));
    HWND page = Make(u"JUX_VESKU_Dialog", WS_OVERLAPPED | WS_VISIBLE, RECT{0, 0, 320, 200});
    Root root;
    root.window = page;
    CCreateVesku area;
    root.AddChild(&area);
    ASSERT_NE(nullptr, area.Create());
    // The size matches the 300 x 70 surfaces painted below. FALSE asks for no repaint, since the
    // picture comes from kMsgPaintSelf.
    MoveWindow(area.m_hWnd, 0, 0, 300, 70, FALSE);
    // Holds two pictures 70 high with a border of 10: they start at 10 and 90, and the second ends
    // at 160.
    SkinMemorySurface sheet(SkinRect{0, 0, 320, 170}, 0xFFFFFFFFu);
    for (int i = 0; i < 2; ++i) {
        // The first pass is at rest, the second under a drag. Sending the hover timer's message by
        // hand avoids a wait, and the assertion confirms the state before it is painted.
        area.SetDelayedHover(i == 1);
        SendMessageW(area.m_hWnd, WM_TIMER, kDropAreaHoverTimer, 0);
        ASSERT_EQ(i == 1, area.DragHover());
        SkinMemorySurface one(SkinRect{0, 0, 300, 70}, 0xFFFFFFFFu);
        SendMessageW(area.m_hWnd, JUX::kMsgPaintSelf, 0, reinterpret_cast<LPARAM>(&one));
        JUXGDI::BlitSkinPixels(sheet, 10, 10 + 80 * i, one.Pixels().pixels, 300, 70, one.Pixels().stride,
                               JUXGDI::kSkinNeutralAlphaRange);
        // Something besides the background: the text and the dashes.
        std::vector<uint32_t> pixels = one.CopyPixels();
        // std::unique drops just neighbouring repeats, so sorting comes first. The distance is
        // then the number of distinct colours, and four is the least that passes.
        std::sort(pixels.begin(), pixels.end());
        EXPECT_GT(std::unique(pixels.begin(), pixels.end()) - pixels.begin(), 3);
    }
    EXPECT_TRUE(Save("drop_area.png", sheet));
}

// Draws the same seven lines on both halves, among them level, steep and right-to-left ones. The
// only check is that the file is saved; the drawing itself is judged by eye.
TEST(AppControlsPictures, PulseLineSheet) {
    const LuminanceTables lum = MakeLuminanceTables();
    SkinMemorySurface sheet(SkinRect{0, 0, 440, 220}, 0xFFFFFFFFu);
    JUXGDI::FillSkinRaw(sheet, SkinRect{220, 0, 440, 220}, 0xFF202830u);
    for (int half = 0; half < 2; ++half) {
        const int ox = 220 * half;
        const struct {
            int x0, y0, x1, y1;
            double start, length;
        } lines[] = {
            {10, 10, 210, 10, 0.0, 0.2},    {10, 25, 210, 25, 0.9, 0.3},  {10, 40, 210, 100, 0.3, 0.15},
            {10, 110, 210, 130, 0.6, 0.25}, {20, 140, 60, 210, 0.5, 0.3}, {80, 140, 150, 210, 0.1, 0.1},
            {200, 140, 160, 210, 0.8, 0.4},
        };
        for (const auto& l : lines) {
            // Two passes a pixel apart, as the transfer panel draws a connection.
            DrawPulseLine(sheet, lum, ox + l.x0, l.y0, ox + l.x1, l.y1, l.start, l.length);
            DrawPulseLine(sheet, lum, ox + l.x0, l.y0 + 1, ox + l.x1, l.y1 + 1, l.start, l.length);
        }
    }
    EXPECT_TRUE(Save("pulse_lines.png", sheet));
}

TEST(AppControlsPictures, PngFixturesOverAChequerboard) {
    using JUXGDI::test::PngSpec;
    // A 32 x 32 RGBA disc with a soft edge, a 2-bit palette stripe and a 16-bit grey ramp.
    std::vector<std::vector<uint8_t>> disc, stripes, ramp;
    for (int y = 0; y < 32; ++y) {
        std::vector<uint8_t> d, s, r;
        for (int x = 0; x < 32; ++x) {
            const double dist = std::hypot(x - 15.5, y - 15.5);
            // Alpha falls from full to nothing over the last two pixels of the radius: distance
            // 13.5 gives 256, clamped to 255, 14.5 gives 128, and 15.5 or more gives 0.
            const int a = std::clamp(static_cast<int>((15.5 - dist) * 128), 0, 255);
            d.insert(d.end(), {230, static_cast<uint8_t>(8 * x), static_cast<uint8_t>(8 * y), static_cast<uint8_t>(a)});
            // The largest value, 31 * 2047 = 63457, still fits 16 bits. PNG stores such samples
            // with the high byte first, hence the order below.
            const uint16_t g = static_cast<uint16_t>(x * 2047);
            r.insert(r.end(), {static_cast<uint8_t>(g >> 8), static_cast<uint8_t>(g)});
        }
        // At 2 bits a pixel, 32 pixels take 8 bytes. Multiplying by 0x55 repeats the palette index
        // in all four pixels of a byte: rows 16 to 23 have index 2, which gives 0xAA, the blue
        // entry.
        for (int x = 0; x < 8; ++x) s.push_back(static_cast<uint8_t>(((y / 8) & 3) * 0x55));
        disc.push_back(d);
        stripes.push_back(s);
        ramp.push_back(r);
    }
    PngSpec a{32, 32, PNG_COLOR_TYPE_RGBA, 8, false, disc, {}, {}, false, {}};
    PngSpec b{32,
              32,
              PNG_COLOR_TYPE_PALETTE,
              2,
              false,
              stripes,
              {{200, 30, 30}, {30, 160, 30}, {30, 30, 200}, {240, 200, 0}},
              {},
              false,
              {}};
    PngSpec c{32, 32, PNG_COLOR_TYPE_GRAY, 16, false, ramp, {}, {}, false, {}};

    BITMAPINFO info{};
    // The negative height puts the top row first in memory, and 32-bit rows need no padding, so y
    // * 200 + x addresses a pixel directly.
    info.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 200, -80, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP target = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(nullptr, target);
    auto* px = static_cast<uint32_t*>(bits);
    for (int y = 0; y < 80; ++y) {
        for (int x = 0; x < 200; ++x) px[y * 200 + x] = ((x / 8 + y / 8) % 2) ? 0xFFC0C0C0u : 0xFFFFFFFFu;
    }
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, target);
    int x = 8;
    for (const PngSpec* spec : {&a, &b, &c}) {
        const std::vector<uint8_t> file = JUXGDI::test::WritePng(*spec);
        CPng png;
        ASSERT_TRUE(png.LoadFromMemory(file.data(), file.size()));
        EXPECT_TRUE(png.Draw(dc, RECT{x, 8, x + 32, 40}));
        EXPECT_TRUE(png.Draw(dc, RECT{x, 44, x + 48, 76}));  // stretched wider
        // Columns start at 8, 72 and 136; the stretched picture is 48 wide, so the last one ends
        // at 184, inside the 200-pixel target.
        x += 64;
    }
    // The bitmap has to leave the device context before it can be deleted.
    SelectObject(dc, old);
    DeleteDC(dc);
    SkinMemorySurface sheet(SkinRect{0, 0, 200, 80}, 0xFFFFFFFFu);
    // px points into the DIB section's own memory, so the pixels must reach the sheet before
    // DeleteObject frees it.
    JUXGDI::BlitSkinPixels(sheet, 0, 0, px, 200, 80, 200, JUXGDI::kSkinNeutralAlphaRange);
    DeleteObject(target);
    EXPECT_TRUE(Save("png_fixtures.png", sheet));
}

}  // namespace
}  // namespace vesku::app
