// Keyboard navigation in a dialog: Tab order, groups, Enter, Escape and the focus across activation,
// driven by injected keys through a loop that calls IsDialogMessageW.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/gdi_test_support.h"
#include "tests/support/dialog_template_bytes.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

using platform::gui::InjectKey;

// Filled by FixtureProc. The first member keeps the whole wParam, id in the low word and code in
// the high word; BN_CLICKED is 0, so a click on IDOK is stored as plain 1.
std::vector<std::pair<int, LPARAM>> g_commands;  // (id and code, control)
// Set while WM_INITDIALOG runs. Item() needs it because GetDlgItem looks at direct children only
// and the edits 41 and 42 are one level deeper.
HWND g_panel = nullptr;

// Answering TRUE to WM_INITDIALOG lets the dialog focus its first tab stop, which is why the tests
// start on 10. The panel's edits are made here because template items become children of the
// dialog itself, not of the panel.
INT_PTR FixtureProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        g_panel = GetDlgItem(dialog, 40);
        for (int id : {41, 42}) {
            CreateWindowExW(0, u"Edit", id == 41 ? u"panel" : u"two", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 4,
                            (id - 41) * 24 + 4, 100, 20, g_panel, reinterpret_cast<HMENU>(static_cast<uintptr_t>(id)),
                            nullptr, nullptr);
        }
        return TRUE;
    }
    // Edit notifications have non-zero codes and are filtered out here. A command sent with a bare
    // id, as Escape's IDCANCEL is, has a zero high word and passes.
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {  // clicks and the dialog's own commands
        g_commands.emplace_back(static_cast<int>(wParam), lParam);
        return TRUE;
    }
    return FALSE;
}

LRESULT PanelProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

class DialogKeyboard : public GdiTest {
protected:
    void SetUp() override {
        GdiTest::SetUp();
        WNDCLASSEXW panel{};
        panel.cbSize = sizeof panel;
        panel.lpfnWndProc = PanelProc;
        panel.lpszClassName = u"TestPanel";
        RegisterClassExW(&panel);
        constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
        DialogTemplateBytes t;
        // The count of 11 has to match the Item calls below, since the template reader relies on
        // it and not on where the bytes end.
        t.Header(WS_POPUP | WS_VISIBLE | DS_SETFONT, 0, 11, 10, 10, 300, 200).W(0).W(0).S(u"Keys");
        t.Font(8, 400, 0, 1, u"MS Shell Dlg");
        t.Item(kChild | WS_TABSTOP | WS_GROUP, 0, 4, 4, 80, 12, 10).W(0xFFFF).W(0x81).S(u"hello").W(0);
        t.Item(kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 90, 4, 50, 14, IDOK).W(0xFFFF).W(0x80).S(u"OK").W(0);
        t.Item(kChild | WS_TABSTOP | BS_PUSHBUTTON, 0, 150, 4, 50, 14, 20).W(0xFFFF).W(0x80).S(u"Other").W(0);
        // WS_GROUP opens the radio group at 31; 32 and 33 stay in it because they lack the style.
        // Only 31 starts with WS_TABSTOP, so Tab meets the group once.
        t.Item(kChild | WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, 0, 4, 24, 50, 10, 31)
            .W(0xFFFF)
            .W(0x80)
            .S(u"r1")
            .W(0);
        t.Item(kChild | BS_AUTORADIOBUTTON, 0, 4, 36, 50, 10, 32).W(0xFFFF).W(0x80).S(u"r2").W(0);
        t.Item(kChild | BS_AUTORADIOBUTTON, 0, 4, 48, 50, 10, 33).W(0xFFFF).W(0x80).S(u"r3").W(0);
        // WS_EX_CONTROLPARENT makes navigation go into the panel and pass over the panel itself.
        // Being a separate parent, it also ends the radio group.
        t.Item(kChild | WS_GROUP, WS_EX_CONTROLPARENT, 60, 24, 120, 40, 40).S(u"TestPanel").W(0).W(0);
        // This one and the hidden 60 both carry WS_TABSTOP, so only their disabled or hidden state
        // can keep Tab away from them.
        t.Item(kChild | WS_TABSTOP | WS_DISABLED, 0, 4, 70, 50, 14, 50).W(0xFFFF).W(0x80).S(u"Off").W(0);
        t.Item(WS_CHILD | WS_TABSTOP, 0, 60, 70, 50, 12, 60).W(0xFFFF).W(0x81).S(u"hidden").W(0);
        t.Item(kChild | WS_TABSTOP | ES_MULTILINE | ES_WANTRETURN, 0, 4, 90, 100, 30, 70).W(0xFFFF).W(0x81).S(u"").W(0);
        t.Item(kChild, 0, 120, 90, 60, 10, 80).W(0xFFFF).W(0x82).S(u"label").W(0);
        dialog =
            CreateDialogIndirectParamW(nullptr, reinterpret_cast<LPCDLGTEMPLATEW>(t.b.data()), nullptr, FixtureProc, 0);
        ASSERT_NE(nullptr, dialog);
        // Messages left over from creation are handled first, then the recorded commands are
        // dropped, so each test counts from zero.
        Pump();
        g_commands.clear();
    }
    void TearDown() override {
        // The window goes before its class: a class can't be unregistered while a window of it
        // exists.
        DestroyWindow(dialog);
        Pump();
        UnregisterClassW(u"TestPanel", nullptr);
        g_commands.clear();
        GdiTest::TearDown();
    }
    // The application's loop: the dialog's keys first.
    void Pump() {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            // TRUE means the message was already consumed or dispatched inside the call;
            // dispatching it here as well would deliver it twice.
            if (!IsDialogMessageW(dialog, &msg)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
    }
    // Shift is already released again when Pump handles the Tab, so Shift+Tab works only if
    // GetKeyState reports the keys as of the message being handled, not as of now.
    void Press(BYTE key, bool shift = false) {
        if (shift) InjectKey(VK_SHIFT, true);
        InjectKey(key, true, key == VK_RETURN ? u"\r" : key == VK_ESCAPE ? u"\x1b" : u"");
        InjectKey(key, false);
        if (shift) InjectKey(VK_SHIFT, false);
        Pump();
    }
    int FocusId() { return GetDlgCtrlID(GetFocus()); }
    // The mask leaves the button kind, such as BS_PUSHBUTTON or BS_DEFPUSHBUTTON, without window
    // styles like WS_TABSTOP.
    UINT TypeOf(int id) { return static_cast<UINT>(GetWindowLongPtrW(Item(id), GWL_STYLE)) & BS_TYPEMASK; }
    HWND Item(int id) {
        HWND found = GetDlgItem(dialog, id);
        return found != nullptr ? found : GetDlgItem(g_panel, id);
    }
    FakeClock clock;
    HWND dialog = nullptr;
};

TEST_F(DialogKeyboard, TabAndShiftTabVisitTheStopsInOrderPastHiddenAndDisabledOnes) {
    ASSERT_EQ(10, FocusId());
    // 32, 33 and 80 are no tab stops, 50 is disabled and 60 hidden. After 70 the search wraps
    // round to 10.
    const int forward[] = {IDOK, 20, 31, 41, 42, 70, 10};
    for (int id : forward) {
        Press(VK_TAB);
        EXPECT_EQ(id, FocusId());
    }
    const int backward[] = {70, 42, 41, 31, 20, IDOK, 10};
    for (int id : backward) {
        Press(VK_TAB, true);
        EXPECT_EQ(id, FocusId());
    }
    EXPECT_EQ(Item(41), GetNextDlgTabItem(dialog, Item(31), FALSE));
    // Without a starting control a backward search begins past the end, so it finds the last stop.
    EXPECT_EQ(Item(70), GetNextDlgTabItem(dialog, nullptr, TRUE));
}

TEST_F(DialogKeyboard, EnteringAnEditSelectsItsText) {
    // 9 is neither expected value, so an EM_GETSEL that wrote nothing would fail the checks.
    DWORD start = 9, end = 9;
    SendMessageW(Item(10), EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    EXPECT_EQ(0u, start);  // focused by WM_INITDIALOG's answer
    EXPECT_EQ(5u, end);
    // The four stops are IDOK, 20, 31 and 41; the text "panel" has 5 characters, hence the end of
    // 5 below.
    for (int i = 0; i < 4; ++i) Press(VK_TAB);
    ASSERT_EQ(41, FocusId());
    SendMessageW(Item(41), EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    EXPECT_EQ(0u, start);
    EXPECT_EQ(5u, end);
}

TEST_F(DialogKeyboard, ArrowsCycleAndClickTheRadiosOfTheGroup) {
    SetFocus(Item(31));
    Pump();
    const struct {
        BYTE key;
        // The third step wraps forward from 33 to 31 and the fourth wraps back from 31 to 33. Left
        // and Up mean the same, as do Right and Down.
        int focused;
    } steps[] = {{VK_DOWN, 32}, {VK_DOWN, 33}, {VK_RIGHT, 31}, {VK_UP, 33}, {VK_LEFT, 32}};
    for (const auto& step : steps) {
        Press(step.key);
        EXPECT_EQ(step.focused, FocusId());
        for (int id : {31, 32, 33}) {
            EXPECT_EQ(id == step.focused ? BST_CHECKED : BST_UNCHECKED, IsDlgButtonChecked(dialog, id)) << id;
        }
    }
    // The checked radio is the group's tab stop.
    EXPECT_EQ(Item(32), GetNextDlgTabItem(dialog, Item(20), FALSE));
}

TEST_F(DialogKeyboard, EnterGoesToTheFocusedPushButtonElseTheDefault) {
    Press(VK_RETURN);  // from the edit: the default button
    ASSERT_EQ(1u, g_commands.size());
    EXPECT_EQ(MAKELONG(IDOK, BN_CLICKED), g_commands[0].first);
    EXPECT_EQ(reinterpret_cast<LPARAM>(Item(IDOK)), g_commands[0].second);

    Press(VK_TAB);
    Press(VK_TAB);
    ASSERT_EQ(20, FocusId());
    // The default follows the focus onto a push button and comes back when it leaves.
    EXPECT_EQ(BS_DEFPUSHBUTTON, TypeOf(20));
    EXPECT_EQ(BS_PUSHBUTTON, TypeOf(IDOK));
    Press(VK_RETURN);
    ASSERT_EQ(2u, g_commands.size());
    EXPECT_EQ(MAKELONG(20, BN_CLICKED), g_commands[1].first);
    // This Tab lands on radio 31, which is no push button, so the default look returns to the
    // button DM_GETDEFID names.
    Press(VK_TAB);
    EXPECT_EQ(BS_PUSHBUTTON, TypeOf(20));
    EXPECT_EQ(BS_DEFPUSHBUTTON, TypeOf(IDOK));
}

TEST_F(DialogKeyboard, EscapeAsksForCancelWithOrWithoutACancelButton) {
    Press(VK_ESCAPE);
    ASSERT_EQ(1u, g_commands.size());
    EXPECT_EQ(IDCANCEL, g_commands[0].first);
    EXPECT_EQ(0, g_commands[0].second);
    // Added to the running dialog: the button is looked up at each key press, so the next Escape
    // already reports its handle in lParam.
    HWND cancel = CreateWindowExW(0, u"Button", u"Cancel", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 200, 100, 50, 20, dialog,
                                  reinterpret_cast<HMENU>(static_cast<uintptr_t>(IDCANCEL)), nullptr, nullptr);
    Press(VK_ESCAPE);
    ASSERT_EQ(2u, g_commands.size());
    EXPECT_EQ(reinterpret_cast<LPARAM>(cancel), g_commands[1].second);
}

TEST_F(DialogKeyboard, AMultiLineEditKeepsEnterButNotEscape) {
    SetFocus(Item(70));
    Pump();
    // The edit gets Enter only because it claims the key in its WM_GETDLGCODE answer; otherwise
    // the dialog would turn it into a command for IDOK.
    Press(VK_RETURN);
    EXPECT_TRUE(g_commands.empty());
    EXPECT_EQ(2, GetWindowTextLengthW(Item(70)));  // CR LF
    Press(VK_ESCAPE);
    ASSERT_EQ(1u, g_commands.size());
    EXPECT_EQ(IDCANCEL, g_commands[0].first);
    Press(VK_TAB);
    EXPECT_EQ(10, FocusId());
}

TEST_F(DialogKeyboard, TheFocusComesBackAfterAnotherWindowWasActive) {
    // 42 sits inside the panel, so this also covers saving and restoring a focus that isn't a
    // direct child of the dialog.
    SetFocus(Item(42));
    Pump();
    HWND other = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr, {}, {400, 400, 500, 500});
    SetActiveWindow(other);
    Pump();
    EXPECT_EQ(other, GetFocus());
    SetActiveWindow(dialog);
    Pump();
    EXPECT_EQ(42, FocusId());
    DestroyWindow(other);
}

}  // namespace
}  // namespace vesku::test
