// Our own skin's looks as a user meets them: a picture table of every look the gallery shows in its
// 16 state slots (<build>/screenshots/skin_looks_table.png) and real controls in a layered dialog
// (<build>/screenshots/skin_looks_controls.png), checked with the rules a pixel can tell: a field
// has a frame, a scroll bar has a track, the default button differs from a plain one, a thumb is one
// flat shape, disabled text stays readable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/window_paint.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/dialogs/jux_dialog.h"
#include "ui/toolkit/dialogs/ppa_dialog.h"
#include "ui/toolkit/skin/skin_painters.h"

namespace JUX {
namespace {

using vesku::test::PumpMessages;

// WCAG relative luminance and contrast ratio of two opaque colours (0xAARRGGBB).
double Luminance(uint32_t color) {
    auto channel = [](uint32_t c) {
        const double v = static_cast<double>(c & 0xFF) / 255.0;
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color >> 16) + 0.7152 * channel(color >> 8) + 0.0722 * channel(color);
}
double Contrast(uint32_t a, uint32_t b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::vector<uint8_t> Rgb(const std::vector<uint32_t>& pixels) {
    std::vector<uint8_t> rgb;
    rgb.reserve(pixels.size() * 3);
    for (uint32_t p : pixels) {
        rgb.push_back(static_cast<uint8_t>(p >> 16));
        rgb.push_back(static_cast<uint8_t>(p >> 8));
        rgb.push_back(static_cast<uint8_t>(p));
    }
    return rgb;
}

using SkinLooksTable = test::SkinnedWindows;

TEST_F(SkinLooksTable, EveryLookInEveryStateAsAPictureTable) {
    const CSkinData& skin = Skin();
    const CSkinData& alternative = *JUXGDI::GetSkin(1);
    const uint32_t dialog = skin.DialogBk | 0xFF000000u;
    struct Row {
        const char* name;
        const JUXGDI::SkinStateDrawInfo* look;
        bool text;
    };
    const Row rows[] = {
        {"push button", &skin.ButtonPushbutton, true},
        {"push button, variant 1", &alternative.ButtonPushbutton, true},
        {"flat button", &skin.ButtonPushbuttonFlat, true},
        {"check and radio", &skin.ButtonCheckAndRadio, true},
        {"static", &skin.StaticStateDrawInfo, true},
        {"separator", &skin.SyncSeparatorLine, false},
        {"edit", &skin.EditNormal, true},
        {"list item", &skin.GroupListItem, true},
        {"link", &skin.SyncLinkLabel, true},
        {"scroll page", &skin.NcVScrollPage, false},
        {"scroll thumb", &skin.NcVScrollThumbStateDrawInfo, false},
        {"scroll button", &skin.NcVScrollButton1, false},
    };
    constexpr int32_t kCellW = 84, kCellH = 30, kGap = 4;
    const int32_t width = 16 * (kCellW + kGap) + kGap, height = static_cast<int32_t>(std::size(rows)) * (kCellH + kGap);
    JUXGDI::SkinMemorySurface sheet({0, 0, width, height + kGap}, dialog);
    for (size_t r = 0; r < std::size(rows); ++r) {
        for (int32_t slot = 0; slot < 16; ++slot) {
            const int32_t left = kGap + slot * (kCellW + kGap), top = kGap + static_cast<int32_t>(r) * (kCellH + kGap);
            // Separators are a line: the row shows them 1 pixel high.
            const bool line = rows[r].look == &skin.SyncSeparatorLine;
            const SkinRect cell{left, top, left + kCellW, line ? top + 1 : top + kCellH};
            JUXGDI::SkinItemContent content;
            content.format = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
            const std::u16string label = u"Aa " + std::u16string(1, static_cast<char16_t>(u'0' + slot % 10));
            if (rows[r].text) content.text = label;
            JUXGDI::DrawStateItem(*rows[r].look, slot, sheet, cell, skin, {4, 0, 4, 0}, content);
        }
    }
    std::vector<uint32_t> pixels = sheet.CopyPixels();
    EXPECT_TRUE(vesku::test::WritePng(vesku::test::ScreenshotPath("skin_looks_table.png"), sheet.Pixels().width,
                                      sheet.Pixels().height, Rgb(pixels)));

    // A scroll bar's page is a track apart from the dialog in every state slot.
    for (int32_t slot = 0; slot < 16; ++slot) {
        JUXGDI::SkinMemorySurface bar({0, 0, 12, 40}, dialog);
        JUXGDI::DrawStateItem(skin.NcVScrollPage, slot, bar, {0, 0, 12, 40}, skin, {}, {});
        EXPECT_NE(dialog, bar.Pixels().At(6, 20)) << "page, slot " << slot;
    }
    // A thumb is one flat rounded shape: its edge bands carry the fill of its middle in every state.
    for (int32_t slot : {0, 2, 4, 6}) {
        JUXGDI::SkinMemorySurface bar({0, 0, 12, 60}, skin.NcVScrollPage.slots[0]->bk.solidColor);
        JUXGDI::DrawStateItem(skin.NcVScrollThumbStateDrawInfo, slot, bar, {0, 0, 12, 60}, skin, {}, {});
        const uint32_t middle = bar.Pixels().At(6, 30);
        EXPECT_EQ(middle, bar.Pixels().At(6, 2)) << "top band, slot " << slot;
        EXPECT_EQ(middle, bar.Pixels().At(2, 30)) << "left band, slot " << slot;
        EXPECT_NE(middle, bar.Pixels().At(0, 0)) << "rounded corner, slot " << slot;
    }
    // Disabled text reads on the dialog and on a disabled field.
    const uint32_t disabledText = JUXGDI::GetDrawInfoListItem(skin.StaticStateDrawInfo, 3).textColor | 0xFF000000u;
    EXPECT_GE(Contrast(disabledText, dialog), 3.0) << std::hex << disabledText;
    const auto& disabledEdit = JUXGDI::GetDrawInfoListItem(skin.EditNormal, 3);
    EXPECT_GE(Contrast(disabledEdit.textColor | 0xFF000000u, disabledEdit.bk.solidColor | 0xFF000000u), 3.0);
    // A link is coloured apart from body text.
    EXPECT_NE(JUXGDI::GetDrawInfoListItem(skin.SyncLinkLabel, 0).textColor,
              JUXGDI::GetDrawInfoListItem(skin.StaticStateDrawInfo, 0).textColor);
}

using test::ShowDialog;

TEST_F(SkinLooksTable, ControlsAreRecognisableInTheLayeredImage) {
    vesku::test::FakeClock clock;
    ShowDialog dialog;
    HWND push = nullptr, def = nullptr, edit = nullptr, label = nullptr;
    // Control ids as a dialog has them: the dialog manager keeps the default style on its default
    // id's button (IDOK) while the focus is on a control that is no button.
    auto make = [](HWND parent, const char16_t* cls, const char16_t* text, DWORD style, RECT r, int id) {
        return CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, r.left, r.top, r.right - r.left,
                               r.bottom - r.top, parent, reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr,
                               nullptr);
    };
    dialog.build = [&](HWND window) {
        push = make(window, u"JUX_VESKU_Button", u"Push", BS_PUSHBUTTON, {16, 16, 116, 44}, IDCANCEL);
        def = make(window, u"JUX_VESKU_Button", u"Default", BS_DEFPUSHBUTTON, {126, 16, 226, 44}, IDOK);
        edit = make(window, u"JUX_VESKU_Edit", u"ab", 0, {16, 56, 216, 80}, 100);
        label = make(window, u"JUX_VESKU_Static", u"Disabled label", SS_LEFT | WS_DISABLED, {16, 90, 216, 110}, 101);
    };
    RECT rect{40, 40, 280, 160};
    ASSERT_EQ(S_OK, dialog.Create(nullptr, nullptr, &rect, WS_POPUP));
    SetActiveWindow(dialog.m_hWnd);
    SetFocus(edit);  // neither button has the focus
    PumpMessages();
    dialog.RequestRedraw(kRedrawWhole);
    PumpMessages();
    const vesku::platform::gui::Image shown = vesku::platform::gui::WindowImage(dialog.m_hWnd);
    std::vector<uint32_t> pixels;
    for (int y = 0; y < shown.height; ++y)
        for (int x = 0; x < shown.width; ++x) pixels.push_back(shown.at(x, y));
    EXPECT_TRUE(vesku::test::WritePng(vesku::test::ScreenshotPath("skin_looks_controls.png"), shown.width, shown.height,
                                      Rgb(pixels)));
    RECT window{};
    GetWindowRect(dialog.m_hWnd, &window);
    auto at = [&](HWND control, int x, int y) {
        RECT r{};
        GetWindowRect(control, &r);
        return shown.at(r.left - window.left + x, r.top - window.top + y) | 0xFF000000u;
    };
    const uint32_t dialogBk = Skin().DialogBk | 0xFF000000u;
    ASSERT_EQ(dialogBk, shown.at(230, 100)) << "a point of the bare dialog";

    // The default push button shows apart from a plain one at rest: the plain one's edge is the
    // plain frame's, the default one's another.
    ASSERT_EQ(BS_DEFPUSHBUTTON, GetWindowLongW(def, GWL_STYLE) & BS_TYPEMASK);
    ASSERT_EQ(BS_PUSHBUTTON, GetWindowLongW(push, GWL_STYLE) & BS_TYPEMASK);
    EXPECT_NE(at(push, 0, 14), at(def, 0, 14)) << "left edges";
    // A printed edit keeps its frame around the field.
    const uint32_t field = at(edit, 190, 12);
    EXPECT_NE(dialogBk, field);
    EXPECT_NE(dialogBk, at(edit, 0, 12)) << "left frame edge";
    EXPECT_NE(field, at(edit, 0, 12)) << "left frame edge";
    EXPECT_NE(field, at(edit, 100, 0)) << "top frame edge";
    // The disabled label's ink reads on the dialog.
    double best = 1.0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 200; ++x) best = std::max(best, Contrast(at(label, x, y), dialogBk));
    EXPECT_GE(best, 3.0);
}

}  // namespace
}  // namespace JUX
