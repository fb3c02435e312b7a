// Buttons and edits in every state in one layered dialog, written to
// <build>/screenshots/skinned_buttons_and_edits.png for a person to look at; the test checks that
// each control shows something of its own in the composed image.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/window_paint.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/button.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/controls/edit.h"
#include "ui/toolkit/dialogs/jux_dialog.h"
#include "ui/toolkit/dialogs/ppa_dialog.h"

namespace JUX {
namespace {

using vesku::test::PumpMessages;

using test::ShowDialog;

using SkinnedControlsScreenshot = test::SkinnedWindows;

TEST_F(SkinnedControlsScreenshot, EveryButtonAndEditStateShowsInTheLayeredImage) {
    vesku::test::FakeClock clock;
    // One row of the gallery. The rectangle holds left, top, right and bottom in the dialog's
    // client area. The optional prepare step brings the control into a state that its style and
    // text alone cannot give, such as focus, pushed or checked.
    struct Control {
        const char16_t* className;
        DWORD style;
        const char16_t* text;
        RECT rect;
        std::function<void(HWND)> prepare;
    };
    const std::vector<Control> controls = {
        {u"JUX_VESKU_Button", BS_PUSHBUTTON, u"Push", {16, 16, 116, 44}, {}},
        {u"JUX_VESKU_Button", BS_DEFPUSHBUTTON, u"Default", {126, 16, 226, 44}, [](HWND b) { SetFocus(b); }},
        {u"JUX_VESKU_Button", BS_PUSHBUTTON | BS_FLAT, u"Flat", {236, 16, 336, 44}, {}},
        {u"JUX_VESKU_Button", BS_PUSHBUTTON | WS_DISABLED, u"Disabled", {346, 16, 446, 44}, {}},
        {u"JUX_VESKU_Button",
         BS_PUSHBUTTON,
         u"Pushed",
         {456, 16, 556, 44},
         [](HWND b) { SendMessageW(b, BM_SETSTATE, TRUE, 0); }},
        {u"JUX_VESKU_Button", BS_AUTOCHECKBOX, u"Check off", {16, 56, 156, 80}, {}},
        {u"JUX_VESKU_Button",
         BS_AUTOCHECKBOX,
         u"Check on",
         {166, 56, 306, 80},
         [](HWND b) { SendMessageW(b, BM_SETCHECK, BST_CHECKED, 0); }},
        {u"JUX_VESKU_Button",
         BS_AUTO3STATE,
         u"Three-state mixed",
         {316, 56, 486, 80},
         [](HWND b) { SendMessageW(b, BM_SETCHECK, BST_INDETERMINATE, 0); }},
        {u"JUX_VESKU_Button",
         BS_AUTORADIOBUTTON | WS_GROUP,
         u"Radio one",
         {16, 90, 156, 114},
         [](HWND b) { SendMessageW(b, BM_SETCHECK, BST_CHECKED, 0); }},
        {u"JUX_VESKU_Button", BS_AUTORADIOBUTTON, u"Radio two", {166, 90, 306, 114}, {}},
        {u"JUX_VESKU_Edit", WS_BORDER, u"Some text", {16, 130, 216, 158}, {}},
        {u"JUX_VESKU_Edit",
         WS_BORDER,
         u"",
         {226, 130, 426, 158},
         [](HWND e) { SendMessageW(e, kMsgSetCueText, 0, reinterpret_cast<LPARAM>(u"Cue text")); }},
        {u"JUX_VESKU_Edit", WS_BORDER | ES_PASSWORD, u"secret", {16, 168, 216, 196}, {}},
        {u"JUX_VESKU_Edit", WS_BORDER | ES_READONLY, u"Read-only", {226, 168, 426, 196}, {}},
        {u"JUX_VESKU_Edit", WS_BORDER | WS_DISABLED, u"Disabled edit", {16, 206, 216, 234}, {}},
        {u"JUX_VESKU_Edit", WS_BORDER | ES_MULTILINE, u"Two\r\nlines", {226, 206, 426, 254}, {}},
    };
    ShowDialog dialog;
    std::vector<HWND> windows;
    dialog.build = [&](HWND window) {
        // The handles are stored in the order of the table, so windows[i] belongs to controls[i]
        // in both loops below.
        for (const Control& c : controls) {
            windows.push_back(CreateWindowExW(0, c.className, c.text, WS_CHILD | WS_VISIBLE | c.style, c.rect.left,
                                              c.rect.top, c.rect.right - c.rect.left, c.rect.bottom - c.rect.top,
                                              window, nullptr, nullptr, nullptr));
        }
    };
    // The dialog is 630 - 50 = 580 wide, the width asserted for the image further down.
    RECT rect{50, 50, 630, 330};
    ASSERT_EQ(S_OK, dialog.Create(nullptr, nullptr, &rect, WS_POPUP));
    // Activation comes before the prepare steps, because activating a window can move the focus
    // and one of the steps gives it to the default button.
    SetActiveWindow(dialog.m_hWnd);
    for (size_t i = 0; i < controls.size(); ++i) {
        if (controls[i].prepare) controls[i].prepare(windows[i]);
    }
    PumpMessages();
    // The first pump handles what the prepare steps left behind. The whole dialog is then redrawn
    // and pumped again, so the image is taken with the controls in their prepared states.
    dialog.RequestRedraw(kRedrawWhole);
    PumpMessages();
    const vesku::platform::gui::Image shown = vesku::platform::gui::WindowImage(dialog.m_hWnd);
    ASSERT_EQ(580, shown.width);
    std::vector<uint8_t> rgb;
    for (int y = 0; y < shown.height; ++y) {
        for (int x = 0; x < shown.width; ++x) {
            const uint32_t p = shown.at(x, y);
            // The three low bytes are stored as red, green and blue and the top byte is dropped:
            // 0xFF102030 becomes 0x10, 0x20, 0x30.
            rgb.push_back(static_cast<uint8_t>(p >> 16));
            rgb.push_back(static_cast<uint8_t>(p >> 8));
            rgb.push_back(static_cast<uint8_t>(p));
        }
    }
    EXPECT_TRUE(vesku::test::WritePng(vesku::test::ScreenshotPath("skinned_buttons_and_edits.png"), shown.width,
                                      shown.height, rgb));
    RECT window{};
    GetWindowRect(dialog.m_hWnd, &window);
    for (size_t i = 0; i < controls.size(); ++i) {
        RECT r{};
        GetWindowRect(windows[i], &r);
        std::set<uint32_t> colours;
        for (int y = r.top; y < r.bottom; ++y) {
            // Control rectangles are in screen coordinates and the image starts at the dialog's
            // corner, so that corner is subtracted: a pixel at screen x 66 in a dialog at 50 is
            // read from column 16.
            for (int x = r.left; x < r.right; ++x) colours.insert(shown.at(x - window.left, y - window.top));
        }
        // A plain fill has one colour and a simple border adds few more. Requiring at least four
        // shows that text with smoothed edges or an image was drawn, without fixing its exact
        // pixels.
        EXPECT_GT(colours.size(), 3u) << "control " << i << " shows text or images";
    }
}

}  // namespace
}  // namespace JUX
