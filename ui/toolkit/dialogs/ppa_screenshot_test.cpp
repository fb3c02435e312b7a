// Pictures a person can look at: skinned layered dialogs with caption items, frame, both scroll bars
// in each state, a label and the drop shadow, on the composed desktop (<build>/screenshots/).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/gui/gdi/window_paint.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/dialogs/ppa_dialog.h"

namespace JUX {
namespace {

using test::SkinnedWindows;
using vesku::test::PumpMessages;

// The showcase window joins the dialog implementation with the per-pixel-alpha base and adds no
// behaviour of its own beyond linking the two and cleaning up.
class ShowcaseDialog : public CJuxDialogImpl<ShowcaseDialog>, public CPPADialogBase {
public:
    // The implementation base receives the address of its sibling base inside the same object, so
    // that pointer lives exactly as long as the dialog does.
    ShowcaseDialog() { SetAlphaBase(static_cast<CPPADialogBase*>(this)); }
    // The window goes while both bases still exist, so messages sent during destruction reach a
    // whole dialog implementation. The IsWindow check covers a handle whose window has already
    // gone.
    ~ShowcaseDialog() override {
        if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
    }
};

// A caption band and its items' text look (the application gives its captions these).
SkinStateDrawInfo CaptionBand(uint32_t color, uint32_t textColor) {
    SkinStateDrawInfo info;
    // Each slot gets a record of its own with equal colours, so the look does not change with the
    // slot that is drawn.
    for (auto& slot : info.slots) {
        slot = JUXGDI::MakeSkinShared<JUXGDI::SkinDrawInfo>();
        slot->bk.kind = JUXGDI::SKIN_BK_SOLID;
        slot->bk.solidColor = color;
        slot->textColor = textColor;
    }
    return info;
}

CaptionItem TextItem(uint32_t id, const char16_t* text, int32_t weight) {
    CaptionItem item;
    item.background = CaptionBand(0x00000000, 0xFF2B3440);
    item.id = id;
    item.flags = 1 | kCaptionVCenter;
    item.text = text;
    item.weight = weight;
    item.margins = RECT{6, 0, 6, 0};
    return item;
}

// Each pass of the loop builds one dialog and drives its vertical scroll bar into the state named
// by its index. The dialogs stay in the vector, so all four windows still exist when the desktop
// picture is written.
TEST_F(SkinnedWindows, ScreenshotOfSkinnedDialogsInEveryScrollBarState) {
    const char16_t* names[] = {u"Normal", u"Hot", u"Pressed", u"Disabled"};
    std::vector<std::unique_ptr<ShowcaseDialog>> dialogs;
    for (int i = 0; i < 4; ++i) {
        auto dialog = std::make_unique<ShowcaseDialog>();
        // The dialogs stand 300 pixels apart and are 270 wide, which leaves a gap of 30. For i = 3
        // the left edge is 40 + 900 = 940 and the right edge 1210.
        const RECT rect{40 + i * 300, 60, 40 + i * 300 + 270, 60 + 220};
        ASSERT_EQ(S_OK, dialog->Create(nullptr, nullptr, &rect,
                                       WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_THICKFRAME |
                                           WS_VSCROLL | WS_HSCROLL));
        HWND window = dialog->m_hWnd;
        SetWindowTextW(window, names[i]);
        // The answer points at the window's own record, so it is copied here; one option bit is
        // added to the copy and the other fields go back unchanged.
        SkinFrameState state = *reinterpret_cast<const SkinFrameState*>(SendMessageW(window, kMsgGetFrameState, 0, 0));
        state.options |= kFrameMarginsApply;
        SendMessageW(window, kMsgSetFrameState, 0, reinterpret_cast<LPARAM>(&state));
        // The definition below stores pointers to these elements. The vector is complete before
        // the addresses are taken, so no reallocation can move them, and it lives until the end of
        // this pass.
        const std::vector<CaptionItem> items = {TextItem(kCaptionTitle, names[i], 1),
                                                TextItem(kCaptionMinimize, u"\u2013", 0),
                                                TextItem(kCaptionClose, u"\u00D7", 0)};
        CaptionDefinition definition;
        definition.drawInfo = CaptionBand(0xFFE4E8EE, 0xFF2B3440);
        for (const CaptionItem& item : items) definition.items.push_back(&item);
        SendMessageW(window, kMsgSetCaptionItems, 0, reinterpret_cast<LPARAM>(&definition));
        HWND label = CreateWindowExW(0, u"JUX_VESKU_Static", u"A label inside", WS_CHILD | WS_VISIBLE, 16, 16, 150, 20,
                                     window, nullptr, nullptr, nullptr);
        SendMessageW(label, kMsgSetPaintMode, 1, 0);
        // With a range of 0 to 99 and a page of 20 the last position is 99 - 19 = 80, so position
        // 30 leaves room on both sides of the thumb. The fourth dialog gets page 0, and its bar is
        // expected to be disabled below.
        SCROLLINFO si{sizeof si, SIF_ALL, 0, 99, static_cast<UINT>(i == 3 ? 0 : 20), 30, 0};
        SetScrollInfo(window, SB_VERT, &si, FALSE);
        SetScrollInfo(window, SB_HORZ, &si, FALSE);
        SendMessageW(window, kMsgAddUpdateFlags, 0x300, 0);
        // Queued messages are handled before the part rectangles are read.
        PumpMessages();
        const CJuxWcNc& core = *FindWindowObject(window);
        RECT r{};
        GetWindowRect(window, &r);
        // Part rectangles count from the window's corner while non-client mouse messages carry
        // screen coordinates, so the centre is shifted by the window's position. A part from 250
        // to 266 in a window at left 340 gives 340 + 258 = 598.
        auto screen = [&](int32_t part) {
            const SkinRect& p = core.Part(part);
            return MAKELPARAM(r.left + (p.left + p.right) / 2, r.top + (p.top + p.bottom) / 2);
        };
        if (i == 1) {
            // The mouse message is sent, not posted, so its handler has returned when the state is
            // checked. The real cursor is not moved.
            SendMessageW(window, WM_NCMOUSEMOVE, 7, screen(kPartVScroll + 5));
            EXPECT_EQ(kStateHot, core.PartState(kPartVScroll + 5));
        }
        if (i == 2) {
            SendMessageW(window, WM_NCLBUTTONDOWN, 7, screen(kPartVThumb));
            EXPECT_EQ(kStatePressed, core.PartState(kPartVThumb));
        }
        if (i == 3) {
            EXPECT_EQ(kStateDisabled, core.PartState(kPartVScroll + 1));
        }
        SendMessageW(window, kMsgAddUpdateFlags, 0x10, 0);
        // The picture is rebuilt after the state change, so the screenshots can show the hot or
        // pressed part.
        dialog->RequestRedraw(kRedrawRebuild);
        PumpMessages();
        // Capture is given up after the pressed look has been pumped through. Holding it would
        // steer mouse input to this dialog while the fourth one is built.
        if (i == 2) ReleaseCapture();
        dialogs.push_back(std::move(dialog));
    }
    EXPECT_TRUE(vesku::platform::gui::WriteScreenshotPng(vesku::test::ScreenshotPath("skinned_dialogs_desktop.png")));
    EXPECT_TRUE(vesku::platform::gui::WriteScreenshotPng(vesku::test::ScreenshotPath("skinned_dialog_pressed.png"),
                                                         dialogs[2]->m_hWnd));
    // The shadow lies in the margins below the visible dialog.
    const vesku::platform::gui::Image image = vesku::platform::gui::WindowImage(dialogs[0]->m_hWnd);
    // This refers to the window's live record, not a copy, so the first dialog has to stay alive
    // while it is used.
    const SkinFrameState& state = FindWindowObject(dialogs[0]->m_hWnd)->FrameState();
    // The row sampled below is height - bottom + 1. For a height of 240 and a margin of 10 that is
    // row 231, the second row of the margin; with a margin of 1 it would be row 240, outside the
    // image.
    ASSERT_GT(state.margins.bottom, 2);
    // The top byte of a pixel is its alpha; anything above zero means that something was drawn in
    // the margin.
    EXPECT_GT(image.at(image.width / 2, image.height - state.margins.bottom + 1) >> 24, 0u);
}

}  // namespace
}  // namespace JUX
