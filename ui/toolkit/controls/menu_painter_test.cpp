// The skinned menu look: the toolkit's painter is in place while the skinned classes run, and a
// tracked popup shows the skin's colours inside its rounded shape.
#include "ui/toolkit/controls/menu_painter.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/display.h"
#include "platform/gui/window/input.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/controls_test_support.h"

namespace JUX::test {
namespace {

using vesku::platform::gui::InjectKey;
using vesku::platform::gui::InjectMouseMove;
using vesku::platform::gui::TrackedMenuWindows;

// Adds an entry at the end: TRUE makes the index a position, and the current item count is the
// position after the last one. A failed assertion leaves only this helper, not the calling test.
void Append(HMENU menu, UINT id, const char16_t* text, UINT state = 0, HMENU sub = nullptr, bool separator = false) {
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    // The mask names the fields that count, so a separator's null text and its state are ignored.
    info.fMask = separator ? (MIIM_ID | MIIM_FTYPE) : (MIIM_ID | MIIM_STRING | MIIM_STATE | (sub ? MIIM_SUBMENU : 0u));
    info.fType = separator ? MFT_SEPARATOR : MFT_STRING;
    info.wID = id;
    info.fState = state;
    info.dwTypeData = const_cast<LPWSTR>(text);
    info.hSubMenu = sub;
    ASSERT_TRUE(InsertMenuItemW(menu, static_cast<UINT>(GetMenuItemCount(menu)), TRUE, &info));
}

// Press and release together, as menu tracking expects of a real key stroke.
void Key(BYTE key) {
    InjectKey(key, true);
    InjectKey(key, false);
}

// Saves one picture of all open popups. `area` starts empty, and UnionRect ignores an empty
// rectangle, so the first popup sets the area and later ones widen it.
void Shot(const std::string& name) {
    RECT area{};
    for (HWND window : TrackedMenuWindows()) {
        RECT rect{};
        GetWindowRect(window, &rect);
        UnionRect(&area, &area, &rect);
    }
    InflateRect(&area, 12, 12);
    const vesku::platform::gui::Image image = vesku::platform::gui::ComposeArea(area, nullptr);
    std::vector<uint8_t> rgb;
    // Writes red, green, blue and drops the alpha byte: 0xFFEEF1F5 becomes EE, F1, F5.
    for (uint32_t pixel : image.pixels) {
        rgb.push_back(static_cast<uint8_t>(pixel >> 16));
        rgb.push_back(static_cast<uint8_t>(pixel >> 8));
        rgb.push_back(static_cast<uint8_t>(pixel));
    }
    EXPECT_TRUE(vesku::test::WritePng(vesku::test::ScreenshotPath("shell/" + name), image.width, image.height, rgb));
}

using SkinnedMenu = SkinnedWindows;

// TrackPopupMenu runs its own message loop and doesn't return while the menu is open, so the test
// can't act from outside. Its actions are queued in `steps`, and the owner window runs one each
// time the menu reports that it is idle.
TEST_F(SkinnedMenu, ThePopupShowsTheSkinsMenuGroupInsideARoundedShape) {
    vesku::test::FakeClock clock;
    // Setting the painter returns the one it replaces. Setting the same one again thus shows that
    // the fixture had installed it and changes nothing.
    EXPECT_EQ(&SkinMenuPainter(), vesku::platform::gui::SetMenuPainter(&SkinMenuPainter()));
    std::deque<std::function<void()>> steps;
    HWND owner = vesku::test::CreateTestWindow(
        0, WS_POPUP | WS_VISIBLE, nullptr,
        [&](HWND, UINT message, WPARAM wParam, LPARAM) -> std::optional<LRESULT> {
            if (message == WM_ENTERIDLE && wParam == MSGF_MENU) {
                // With no steps left the menu should already be closed; ending it here turns a
                // hang into a failure.
                if (steps.empty()) {
                    ADD_FAILURE() << "still tracking";
                    EndMenu();
                } else {
                    // Taken off the queue before it runs, so an idle message that arrives during
                    // the step finds the next one.
                    auto step = std::move(steps.front());
                    steps.pop_front();
                    step();
                }
            }
            return std::nullopt;
        },
        RECT{100, 100, 500, 400});
    SetActiveWindow(owner);
    SetFocus(owner);
    HMENU sub = CreatePopupMenu();
    Append(sub, 201, u"Documents");
    Append(sub, 202, u"Photos from the summer");
    HMENU menu = CreatePopupMenu();
    Append(menu, 100, u"&Open Vesku", MFS_DEFAULT);
    Append(menu, 101, u"Open a vesku", 0, sub);
    Append(menu, 0, nullptr, 0, nullptr, true);
    Append(menu, 102, u"Nothing new", MFS_GRAYED);
    Append(menu, 103, u"Pause syncing");
    Append(menu, 0, nullptr, 0, nullptr, true);
    Append(menu, 104, u"E&xit Vesku");

    // Filled in while the popup is open and checked after tracking has ended.
    uint32_t hotPixel = 0, corner = 0, inside = 0;
    // Two presses of Down reach the second item, "Open a vesku", and Right opens its submenu.
    steps.push_back([] {
        Key(VK_DOWN);
        Key(VK_DOWN);
        Key(VK_RIGHT);
    });
    steps.push_back([&] {
        // The main popup and its submenu. A failure here returns from this step only, so tracking
        // goes on.
        ASSERT_EQ(2u, TrackedMenuWindows().size());
        HWND top = TrackedMenuWindows()[0];
        RECT rect{};
        GetWindowRect(top, &rect);
        // The second item is hot: a point near its left end, in the first popup.
        const vesku::platform::gui::Image image = vesku::platform::gui::WindowImage(top);
        RECT window{};
        GetWindowRect(top, &window);
        corner = image.at(0, 0);
        // SkinPainter asks for at least 3 pixels below the items, and this row is the second from
        // the bottom.
        inside = image.at(image.width / 2, image.height - 2);
        // Walk down the left column to the first run of the hover colour.
        for (int y = 0; y < image.height && hotPixel == 0; ++y) {
            // The comparison leaves out alpha, but the stored pixel keeps it, so the later check
            // also proves it opaque. Without a match hotPixel stays 0 and that check fails.
            if ((image.at(6, y) & 0xFFFFFF) == 0xEEF1F5) hotPixel = image.at(6, y);
        }
        Shot("menu_skinned_submenu.png");
        Key(VK_ESCAPE);
    });
    // The Escape before closed the submenu; this one closes the main popup and ends the tracking.
    steps.push_back([] { Key(VK_ESCAPE); });
    // The point is the popup's lower right corner. With TPM_RETURNCMD the result is the chosen id,
    // and 0 means the menu was left without a choice.
    EXPECT_EQ(0, TrackPopupMenu(menu, TPM_RETURNCMD | TPM_BOTTOMALIGN | TPM_RIGHTALIGN, 700, 600, 0, owner, nullptr));
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(0xFFEEF1F5u, hotPixel) << "the hot item in the skin's hover colour";
    EXPECT_EQ(0xFFFFFFFFu, inside) << "the popup in the skin's surface colour";
    // Zero alpha means the pixel was cut off by the window's shape.
    EXPECT_EQ(0u, corner & 0xFF000000u) << "the corner lies outside the rounded shape";
    // Destroys the submenu along with it, so `sub` needs no call of its own.
    DestroyMenu(menu);
    DestroyWindow(owner);
    vesku::test::PumpMessages();
}

TEST_F(SkinnedMenu, StoppingTheSkinnedClassesPutsThePlainLookBack) {
    EXPECT_EQ(&SkinMenuPainter(), vesku::platform::gui::SetMenuPainter(&SkinMenuPainter()));
    StopSkinnedClasses();
    // Null as the previous painter proves that stopping had already removed the skinned one.
    EXPECT_EQ(nullptr, vesku::platform::gui::SetMenuPainter(nullptr));
    // Puts back the running state the test began with.
    StartSkinnedClasses();
}

}  // namespace
}  // namespace JUX::test
