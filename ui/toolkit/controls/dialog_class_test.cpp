// The "JUX_VESKU_Dialog" class's own handling, row by row.
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/controls/wnd_class.h"

namespace JUX {
namespace {

using test::SkinnedWindows;
using vesku::test::CreateTestWindow;
using vesku::test::MessageSpy;

TEST_F(SkinnedWindows, ADialogIsCreatedClippingItsChildrenAsAControlParent) {
    HWND dialog = Make(u"JUX_VESKU_Dialog", WS_POPUP, {0, 0, 100, 100}, nullptr, WS_EX_TRANSPARENT);
    const DWORD style = static_cast<DWORD>(GetWindowLongW(dialog, GWL_STYLE));
    const DWORD exStyle = static_cast<DWORD>(GetWindowLongW(dialog, GWL_EXSTYLE));
    EXPECT_EQ(WS_CLIPCHILDREN | DS_CONTROL | DS_3DLOOK, style & (WS_CLIPCHILDREN | DS_CONTROL | DS_3DLOOK));
    EXPECT_EQ(0u, exStyle & WS_EX_TRANSPARENT);
    EXPECT_EQ(WS_EX_CONTROLPARENT, exStyle & WS_EX_CONTROLPARENT);
}

TEST_F(SkinnedWindows, TopLevelDialogsAreRegisteredForTheSkinBroadcastWhileTheyLive) {
    HWND popup = Make(u"JUX_VESKU_Dialog", WS_POPUP, {0, 0, 100, 100});
    HWND child = Make(u"JUX_VESKU_Dialog", WS_CHILD, {0, 0, 50, 50}, popup);
    EXPECT_EQ(1u, TopLevelDialogs().count(popup));
    EXPECT_EQ(0u, TopLevelDialogs().count(child));
    // The broadcast reaches the registered tree: every window hears the reload.
    MessageSpy spy({kMsgReloadSkin});
    JUXGDI::BroadcastSkinChanged();
    std::vector<HWND> told;
    for (const auto& e : spy.Entries()) told.push_back(e.window);
    EXPECT_EQ((std::vector<HWND>{child, popup}), told);
    DestroyWindow(popup);
    EXPECT_EQ(0u, TopLevelDialogs().count(popup));
}

// The dialog's base procedure, seen from the class: the messages it passes on with their lParam.
std::vector<std::pair<UINT, LPARAM>>& BaseCalls() {
    static std::vector<std::pair<UINT, LPARAM>> calls;
    return calls;
}
WNDPROC g_realBase = nullptr;
LRESULT RecordingBase(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCACTIVATE) BaseCalls().emplace_back(message, lParam);
    return CallWindowProcW(g_realBase, window, message, wParam, lParam);
}

TEST_F(SkinnedWindows, NonClientActivationAsksTheBaseToDrawNoFrameAndRepaintsTheCaption) {
    g_realBase = CJuxWndClassDialog::Class().baseProc;
    CJuxWndClassDialog::Class().baseProc = RecordingBase;
    HWND dialog = Make(u"JUX_VESKU_Dialog", WS_POPUP | WS_CAPTION | WS_VISIBLE, {0, 0, 200, 100});
    vesku::test::PumpMessages();
    BaseCalls().clear();
    MessageSpy spy({kMsgChildRepaint});
    EXPECT_EQ(1, SendMessageW(dialog, WM_NCACTIVATE, TRUE, 0));
    CJuxWndClassDialog::Class().baseProc = g_realBase;
    ASSERT_EQ(1u, BaseCalls().size());
    EXPECT_EQ(-1, BaseCalls()[0].second);
    EXPECT_EQ(0x38u, Object(dialog).PendingUpdate() & 0x38u);
    ASSERT_FALSE(spy.Entries().empty());
    EXPECT_EQ(WPARAM{1}, spy.Entries()[0].wParam);
}

TEST_F(SkinnedWindows, ChildrenCreatedAndDestroyedAreAnnouncedToTheRootDialog) {
    std::vector<std::pair<WPARAM, LPARAM>> announced;
    HWND root = Make(u"JUX_VESKU_Dialog", WS_POPUP, {0, 0, 300, 200});
    HWND inner = Make(u"JUX_VESKU_Dialog", WS_CHILD | WS_VISIBLE, {10, 10, 200, 150}, root);
    MessageSpy spy({kMsgRegisterChild});
    HWND control = Make(u"JUX_VESKU_Static", WS_CHILD | WS_VISIBLE, {5, 5, 50, 20}, inner);
    HWND direct = Make(u"JUX_VESKU_Static", WS_CHILD | WS_VISIBLE, {5, 160, 50, 180}, root);
    DestroyWindow(control);
    for (const auto& e : spy.Entries()) {
        EXPECT_EQ(root, e.window) << "a child dialog announces to its root";
        announced.emplace_back(e.wParam, e.lParam);
    }
    // The notice travels up the parents, so the inner dialog and the root each announce a grandchild
    // (the framework registers a child once).
    const auto c = reinterpret_cast<LPARAM>(control);
    const auto d = reinterpret_cast<LPARAM>(direct);
    EXPECT_EQ((std::vector<std::pair<WPARAM, LPARAM>>{{0, c}, {0, c}, {0, d}, {1, c}, {1, c}}), announced);
}

TEST_F(SkinnedWindows, TheBackgroundIsSetCopiedAndReset) {
    HWND dialog = Make(u"JUX_VESKU_Dialog", WS_POPUP, {0, 0, 100, 100});
    const auto* bk = reinterpret_cast<const SkinBkDrawInfo*>(SendMessageW(dialog, kMsgGetBackground, 0, 0));
    ASSERT_NE(nullptr, bk);
    EXPECT_EQ(Skin().DialogBkDrawInfo.solidColor, bk->solidColor) << "the skin's dialog item by default";
    SkinBkDrawInfo red;
    red.kind = JUXGDI::SKIN_BK_SOLID;
    red.solidColor = 0xFFFF0000;
    EXPECT_EQ(0, SendMessageW(dialog, kMsgSetBackground, 0, reinterpret_cast<LPARAM>(&red)));
    red.solidColor = 0xFF00FF00;  // a copy was taken
    EXPECT_EQ(0xFFFF0000u, bk->solidColor);
    EXPECT_EQ(0x0Au, Object(dialog).PendingUpdate() & 0x0Au);
    SendMessageW(dialog, kMsgSetBackground, 0, 0);
    EXPECT_EQ(JUXGDI::SKIN_BK_TRANSPARENT, bk->kind);
}

TEST_F(SkinnedWindows, TheMainWindowQueryIsRelayedUpTheDialogs) {
    const UINT query = RegisterWindowMessageW(u"JUX_VESKU_GetMainWindow");
    HWND outer = Make(u"JUX_VESKU_Dialog", WS_POPUP, {0, 0, 300, 200});
    HWND inner = Make(u"JUX_VESKU_Dialog", WS_CHILD, {10, 10, 200, 150}, outer);
    HWND asked = Make(u"JUX_VESKU_Static", WS_CHILD, {1, 1, 10, 10}, inner);
    MessageSpy spy({query, kMsgMainWindowQuery});
    HWND answer = nullptr;
    EXPECT_EQ(0, SendMessageW(inner, query, reinterpret_cast<WPARAM>(asked), reinterpret_cast<LPARAM>(&answer)));
    EXPECT_EQ(nullptr, answer) << "nobody in the toolkit answers 1145";
    std::vector<std::pair<HWND, UINT>> path;
    for (const auto& e : spy.Entries()) path.emplace_back(e.window, e.message);
    EXPECT_EQ((std::vector<std::pair<HWND, UINT>>{
                  {inner, query}, {inner, kMsgMainWindowQuery}, {outer, query}, {outer, kMsgMainWindowQuery}}),
              path);
    answer = nullptr;
    SendMessageW(inner, query, reinterpret_cast<WPARAM>(inner), reinterpret_cast<LPARAM>(&answer));
    EXPECT_EQ(inner, answer);
}

TEST_F(SkinnedWindows, TheDialogsOwnScrollBarTellsTheFocusedDescendant) {
    HWND dialog = Make(u"JUX_VESKU_Dialog", WS_POPUP | WS_VISIBLE, {0, 0, 300, 200});
    std::vector<WPARAM> told;
    HWND focus = CreateTestWindow(0, WS_CHILD | WS_VISIBLE, dialog,
                                  [&](HWND, UINT message, WPARAM wParam, LPARAM) -> std::optional<LRESULT> {
                                      if (message == kMsgDialogScrolled) told.push_back(wParam);
                                      return std::nullopt;
                                  },
                                  {5, 5, 50, 50});
    SetFocus(focus);
    SendMessageW(dialog, WM_VSCROLL, SB_LINEDOWN, 0);
    EXPECT_EQ((std::vector<WPARAM>{reinterpret_cast<WPARAM>(dialog)}), told);
}

}  // namespace
}  // namespace JUX
