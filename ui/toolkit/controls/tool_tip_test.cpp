/*
 * Checks text cutting, the life of a tip window driven through a skinned control's messages, its
 * transparency to the mouse, and the theme binding with and without its modules. The window tests
 * create a dialog with a static child and read the tip from the child's object. The theme tests
 * depend on process-wide state: modules are looked up only by the first InitThemeApi, so each
 * needs a process in which it has not run yet.
 */
#include "ui/toolkit/controls/tool_tip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_export_table.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/controls/theme_api.h"

namespace JUX {
namespace {

using test::SkinnedWindows;

// Covers both sides of the limit: 256 units pass unchanged, while 300 shrink to 253 plus a mark of
// 6, which gives 259.
TEST(ToolTipText, LongTextsAreCutTo253UnitsAndAMark) {
    const std::u16string exact(256, u'a');
    EXPECT_EQ(exact, TruncateToolTipText(exact));
    const std::u16string longer(300, u'b');
    const std::u16string cut = TruncateToolTipText(longer);
    EXPECT_EQ(std::u16string(253, u'b') + u" (...)", cut);
    EXPECT_EQ(259u, cut.size());
    EXPECT_EQ(u"", TruncateToolTipText(u""));
}

TEST_F(SkinnedWindows, ATipTextSetsCreatesReplacesAndRemovesTheTip) {
    HWND dialog = Make(u"JUX_VESKU_Dialog", WS_POPUP | WS_VISIBLE, {0, 0, 200, 100});
    // SS_NOTIFY matters here: a skinned static without it answers hit tests with HTTRANSPARENT and
    // gets no mouse messages of its own.
    HWND label = Make(u"JUX_VESKU_Static", WS_CHILD | WS_VISIBLE | SS_NOTIFY, {10, 10, 80, 30}, dialog);
    CJuxWndClassBase& object = Object(label);
    const std::u16string longer(300, u'x');
    SendMessageW(label, kMsgSetToolTipText, 0, reinterpret_cast<LPARAM>(longer.c_str()));
    HWND tip = object.ToolTipWindow();
    ASSERT_NE(nullptr, tip);
    EXPECT_EQ(std::u16string(253, u'x') + u" (...)", object.ToolTipText());
    EXPECT_EQ(dialog, GetWindow(tip, GW_OWNER)) << "a child cannot own: its root does";
    EXPECT_EQ(1, SendMessageW(tip, TTM_GETTOOLCOUNT, 0, 0));
    EXPECT_EQ(kToolTipMaxWidth, SendMessageW(tip, TTM_GETMAXTIPWIDTH, 0, 0));
    EXPECT_TRUE(GetWindowLongW(tip, GWL_EXSTYLE) & WS_EX_TOPMOST);
    // A new text goes to the same tip.
    SendMessageW(label, kMsgSetToolTipText, 0, reinterpret_cast<LPARAM>(u"short"));
    EXPECT_EQ(tip, object.ToolTipWindow());
    EXPECT_EQ(u"short", object.ToolTipText());
    // Empty removes it; a text again makes a new one.
    SendMessageW(label, kMsgSetToolTipText, 0, reinterpret_cast<LPARAM>(u""));
    EXPECT_EQ(nullptr, object.ToolTipWindow());
    EXPECT_FALSE(IsWindow(tip));
    SendMessageW(label, kMsgSetToolTipText, 0, reinterpret_cast<LPARAM>(u"again"));
    EXPECT_NE(nullptr, object.ToolTipWindow());
    // The old handle was destroyed above, so a different value shows that a new window was made
    // and not the old one kept.
    EXPECT_NE(tip, object.ToolTipWindow());
    // A string resource id that the program does not have gives no tip.
    SendMessageW(label, kMsgSetToolTipText, 0, 4242);
    EXPECT_EQ(nullptr, object.ToolTipWindow());
}

// Has to be set before CatchingTipProc is installed, since everything except hit tests is
// forwarded to it.
WNDPROC g_tipProc = nullptr;
int g_tipHitTests = 0;
// A tip procedure that would catch the mouse on its own.
LRESULT CatchingTipProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCHITTEST) {
        ++g_tipHitTests;
        return HTCLIENT;
    }
    return CallWindowProcW(g_tipProc, window, message, wParam, lParam);
}

TEST_F(SkinnedWindows, TheTipNeverCatchesTheMouse) {
    // The tip class's own procedure is made to catch the mouse; the helper still makes it pass.
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    ASSERT_TRUE(GetClassInfoExW(nullptr, u"tooltips_class32", &wc));
    g_tipProc = wc.lpfnWndProc;
    HWND dialog = Make(u"JUX_VESKU_Dialog", WS_POPUP | WS_VISIBLE, {0, 0, 300, 200});
    HWND label = Make(u"JUX_VESKU_Static", WS_CHILD | WS_VISIBLE | SS_NOTIFY, {10, 10, 80, 30}, dialog);
    SendMessageW(label, kMsgSetToolTipText, 0, reinterpret_cast<LPARAM>(u"tip"));
    HWND tip = Object(label).ToolTipWindow();
    ASSERT_NE(nullptr, tip);
    Object(label).ShowToolTip(POINT{50, 50});
    EXPECT_TRUE(IsWindowVisible(tip));
    RECT r{};
    GetWindowRect(tip, &r);
    // Two pixels in from the corner, so the point surely lies within the tip's rectangle and
    // WindowFromPoint would return the tip if it did not pass hits on.
    const POINT inside{r.left + 2, r.top + 2};
    EXPECT_EQ(HTTRANSPARENT, SendMessageW(tip, WM_NCHITTEST, 0, MAKELPARAM(inside.x, inside.y)));
    EXPECT_NE(tip, WindowFromPoint(inside));
    // Under the wrapper the tip's own procedure is never asked.
    SetClassLongPtrW(tip, GCLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CatchingTipProc));
    EXPECT_EQ(HTTRANSPARENT, SendMessageW(tip, WM_NCHITTEST, 0, MAKELPARAM(inside.x, inside.y)));
    EXPECT_EQ(0, g_tipHitTests);
    // The class procedure is shared with tip windows created later, so it is put back before the
    // test goes on.
    SetClassLongPtrW(tip, GCLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_tipProc));
    // Leaving the client hides it; destroying the control takes it along.
    SendMessageW(label, WM_MOUSELEAVE, 0, 0);
    EXPECT_FALSE(IsWindowVisible(tip));
    // The label's object has to take the tip down itself: the tip is owned by the dialog, which is
    // still alive here.
    DestroyWindow(label);
    EXPECT_FALSE(IsWindow(tip));
}

// The windows handed to FakeSetWindowTheme, in call order.
std::vector<HWND>& Themed() {
    static std::vector<HWND> windows;
    return windows;
}
HRESULT FakeSetWindowTheme(HWND window, LPCWSTR app, LPCWSTR ids) {
    // Records a call only when both strings are present and empty, so a null argument would leave
    // the list without that window and fail the test.
    if (app != nullptr && ids != nullptr && *app == 0 && *ids == 0) Themed().push_back(window);
    return S_OK;
}

TEST(ThemeApi, NeitherModuleExistsHereSoBothCallsAreSkipped) {
    InitThemeApi();
    InitThemeApi();
    // The count covers both calls, although only the first one looked for the modules.
    EXPECT_EQ(2, ThemeApi().calls);
    EXPECT_EQ(nullptr, ThemeApi().uxtheme);
    EXPECT_EQ(nullptr, ThemeApi().setWindowTheme);
    EXPECT_EQ(nullptr, ThemeApi().dwmSetWindowAttribute);
}

TEST_F(SkinnedWindows, WithoutTheCompositionModuleOnlyTheThemeIsSwitchedOff) {
    // The fake table has to be in place before InitThemeApi, which resolves the entry points once
    // and keeps them.
    vesku::test::FakeExportTable table(vesku::test::FakeExportTable::BuiltinPlus(
        {{"uxtheme.dll", {{"SetWindowTheme", reinterpret_cast<FARPROC>(&FakeSetWindowTheme)}}}}));
    InitThemeApi();
    ASSERT_NE(nullptr, ThemeApi().setWindowTheme);
    EXPECT_EQ(nullptr, ThemeApi().dwmSetWindowAttribute);
    // The missing module was looked for exactly once, so its null entry point comes from a failed
    // lookup and not from a skipped one.
    EXPECT_EQ(1, table.LookupCount("dwmapi.dll"));
    HWND dialog = Make(u"JUX_VESKU_Dialog", WS_POPUP | WS_CAPTION, {0, 0, 200, 100});
    // Creating the dialog is enough to switch its theme off, and it happens exactly once.
    EXPECT_EQ((std::vector<HWND>{dialog}), Themed());
    EXPECT_NE(0u, Object(dialog).Geometry().mask & PartBit(kPartCaption)) << "the window works on";
    FreeLibrary(ThemeApi().uxtheme);
}

}  // namespace
}  // namespace JUX
