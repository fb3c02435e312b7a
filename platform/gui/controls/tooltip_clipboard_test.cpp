// The tooltip control and the clipboard.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/gdi_test_support.h"
#include "platform/gui/window/clipboard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

// Tests the tooltip control through its window messages, then the clipboard calls. The fixture
// makes a popup owner, a focused child and a tooltip owned by the popup. Add registers a tool for
// the owner under an id, and Info builds the structure that later messages pass to name that tool
// again. The tests then read the result from the tip's window: its rectangle, visibility and
// painting. The clipboard test does without the fixture and follows one global memory block from
// its maker to the clipboard until it is freed.
class Tooltip : public GdiTest {
protected:
    void SetUp() override {
        GdiTest::SetUp();
        owner = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr, {}, {100, 100, 500, 400});
        // Activation and focus are settled before the tip exists, so the first test can show that
        // popping it up changes neither.
        SetActiveWindow(owner);
        focusChild = CreateTestWindow(0, WS_CHILD | WS_VISIBLE, owner, {}, {10, 10, 50, 50});
        SetFocus(focusChild);
        // Naming the owner makes the tip an owned popup, which is destroyed along with its owner.
        // TTS_ALWAYSTIP lets it show while the owner is inactive.
        tip = CreateWindowExW(WS_EX_TOPMOST, u"tooltips_class32", nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, owner, nullptr, nullptr,
                              nullptr);
        ASSERT_NE(nullptr, tip);
        PumpMessages();
    }
    void TearDown() override {
        // A test may have destroyed the owner itself. The child and the tip go with the owner, so
        // they need no calls of their own.
        if (IsWindow(owner)) DestroyWindow(owner);
        PumpMessages();
        GdiTest::TearDown();
    }
    bool Add(UINT flags, UINT_PTR id, LPWSTR text) {
        TOOLINFOW info{};
        info.cbSize = sizeof info;
        info.uFlags = flags;
        info.hwnd = owner;
        info.uId = id;
        info.lpszText = text;
        GetClientRect(owner, &info.rect);
        return SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info)) != 0;
    }
    // The owner and the id together identify a tool. A caller that changes the text sets lpszText
    // on the returned copy before sending it.
    TOOLINFOW Info(UINT_PTR id) {
        TOOLINFOW info{};
        info.cbSize = sizeof info;
        info.hwnd = owner;
        info.uId = id;
        return info;
    }
    RECT Rect() {
        RECT rect{};
        GetWindowRect(tip, &rect);
        return rect;
    }
    FakeClock clock;
    HWND owner = nullptr;
    HWND focusChild = nullptr;
    HWND tip = nullptr;
};

TEST_F(Tooltip, ALongTipWrapsWithinItsMaximumWidth) {
    std::u16string text;
    while (text.size() < 300) text += u"word ";
    // Sixty copies of the five-character word make exactly 300 characters, so the resize trims
    // nothing unless the word changes.
    text.resize(300);
    ASSERT_TRUE(Add(0, 1, text.data()));
    // The message returns the previous maximum, and -1 means that none was set and text did not
    // wrap.
    EXPECT_EQ(-1, SendMessageW(tip, TTM_SETMAXTIPWIDTH, 0, 400));
    SendMessageW(tip, TTM_POPUP, 0, 0);
    const RECT rect = Rect();
    EXPECT_TRUE(IsWindowVisible(tip));
    EXPECT_LE(rect.right - rect.left, 400);
    // The lower bound shows that lines fill the allowed width and do not break into a narrow
    // column.
    EXPECT_GT(rect.right - rect.left, 300);
    auto font = reinterpret_cast<HFONT>(SendMessageW(tip, WM_GETFONT, 0, 0));
    LOGFONTW logFont{};
    GetObjectW(font, sizeof logFont, &logFont);
    EXPECT_EQ(-12, logFont.lfHeight);
    // With characters 12 pixels high, more than 48 pixels needs more than four lines' worth of
    // height.
    EXPECT_GT(rect.bottom - rect.top, 4 * 12);  // several lines
    // Shown without taking the activation or the focus.
    EXPECT_EQ(owner, GetActiveWindow());
    EXPECT_EQ(focusChild, GetFocus());
    // The answer to a click on the tip must keep the activation where it is.
    EXPECT_EQ(MA_NOACTIVATE, SendMessageW(tip, WM_MOUSEACTIVATE, reinterpret_cast<WPARAM>(owner), 0));
    EXPECT_TRUE(GetWindowLongPtrW(tip, GWL_EXSTYLE) & WS_EX_TOPMOST);
    SendMessageW(tip, TTM_POP, 0, 0);
    EXPECT_FALSE(IsWindowVisible(tip));
}

TEST_F(Tooltip, APopupNearTheRightEdgeMovesLeftIntoTheWorkArea) {
    ASSERT_TRUE(Add(0, 1, const_cast<LPWSTR>(u"A tip with a few words in it")));
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // Five pixels from the edge leaves no room for the text to the right of the pointer. The move
    // is pumped before the popup is asked for.
    platform::gui::InjectMouseMove(POINT{work.right - 5, 300});
    PumpMessages();
    SendMessageW(tip, TTM_POPUP, 0, 0);
    const RECT rect = Rect();
    // The tip is shifted just far enough for its right edge to meet the work area's edge.
    EXPECT_EQ(work.right, rect.right);
    EXPECT_LT(rect.left, work.right - 5);
    EXPECT_EQ(320, rect.top);  // below the cursor
}

TEST_F(Tooltip, TrackingLandsAtTheScreenPositionAndTheTipDiesWithItsOwner) {
    ASSERT_TRUE(Add(TTF_TRACK | TTF_ABSOLUTE, 2, const_cast<LPWSTR>(u"tracked")));
    // The position is set before the activation, so the tip first appears at that point. The low
    // word carries x and the high word y.
    SendMessageW(tip, TTM_TRACKPOSITION, 0, MAKELPARAM(333, 222));
    TOOLINFOW info = Info(2);
    SendMessageW(tip, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&info));
    EXPECT_EQ(333, Rect().left);
    EXPECT_EQ(222, Rect().top);
    // A tip that is already tracking follows a new position at once, without another activation.
    SendMessageW(tip, TTM_TRACKPOSITION, 0, MAKELPARAM(350, 240));
    EXPECT_EQ(350, Rect().left);
    EXPECT_EQ(240, Rect().top);
    info.lpszText = const_cast<LPWSTR>(u"a longer tracked text");
    const int before = Rect().right - Rect().left;
    SendMessageW(tip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&info));
    EXPECT_GT(Rect().right - Rect().left, before);
    // Deleting the tool on display also hides the tip, and the count shows that no tool is left.
    SendMessageW(tip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&info));
    EXPECT_FALSE(IsWindowVisible(tip));
    EXPECT_EQ(0, SendMessageW(tip, TTM_GETTOOLCOUNT, 0, 0));
    DestroyWindow(owner);
    EXPECT_FALSE(IsWindow(tip));
}

// A hover repeated under a resting pointer activates the tip again where it already is: nothing moves
// and nothing is painted; a new text of the same size is painted.
TEST_F(Tooltip, ActivatingAShownTipWhereItIsPaintsNothing) {
    ASSERT_TRUE(Add(TTF_TRACK | TTF_ABSOLUTE, 2, const_cast<LPWSTR>(u"tracked")));
    SendMessageW(tip, TTM_TRACKPOSITION, 0, MAKELPARAM(333, 222));
    TOOLINFOW info = Info(2);
    SendMessageW(tip, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&info));
    // This uses up the painting from the first showing, so the spy starts with nothing pending.
    PumpMessages();
    // A SetWindowPos call normally sends WM_WINDOWPOSCHANGING even if it changes nothing, so an
    // empty list also rules out needless calls.
    MessageSpy spy({WM_PAINT, WM_WINDOWPOSCHANGING});
    for (int i = 0; i < 5; ++i) {
        SendMessageW(tip, TTM_TRACKPOSITION, 0, MAKELPARAM(333, 222));
        SendMessageW(tip, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&info));
        PumpMessages();
    }
    EXPECT_TRUE(spy.Lines().empty()) << ::testing::PrintToString(spy.Lines());
    info.lpszText = const_cast<LPWSTR>(u"trackeD");  // same length, most likely the same size
    SendMessageW(tip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&info));
    PumpMessages();
    bool painted = false;
    // The window and the message are both matched, because the spy also records position messages,
    // which may accompany a new text.
    for (const auto& entry : spy.Entries()) painted = painted || (entry.window == tip && entry.message == WM_PAINT);
    EXPECT_TRUE(painted);
}

TEST_F(Tooltip, CallbackTextIsRefusedAndAnInactiveTipStaysHidden) {
    // LPSTR_TEXTCALLBACKW is a marker in place of a string that asks the control to fetch the text
    // by notification. Add reports its refusal as false.
    EXPECT_FALSE(Add(TTF_IDISHWND, reinterpret_cast<UINT_PTR>(owner), LPSTR_TEXTCALLBACKW));
    ASSERT_TRUE(Add(TTF_IDISHWND, reinterpret_cast<UINT_PTR>(owner), const_cast<LPWSTR>(u"tip")));
    // While the control is deactivated even an explicit popup shows nothing. The tool stays
    // registered, so activating again is enough.
    SendMessageW(tip, TTM_ACTIVATE, FALSE, 0);
    SendMessageW(tip, TTM_POPUP, 0, 0);
    EXPECT_FALSE(IsWindowVisible(tip));
    SendMessageW(tip, TTM_ACTIVATE, TRUE, 0);
    SendMessageW(tip, TTM_POPUP, 0, 0);
    EXPECT_TRUE(IsWindowVisible(tip));
}

// ---- Clipboard --------------------------------------------------------------------------------------------

HGLOBAL TextBlock(std::u16string_view text) {
    // The extra character is the terminator: "copied" takes (6 + 1) * 2 = 14 bytes. The clipboard
    // expects movable memory.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * 2);
    auto* data = static_cast<char16_t*>(GlobalLock(block));
    std::memcpy(data, text.data(), text.size() * 2);
    data[text.size()] = 0;
    GlobalUnlock(block);
    return block;
}

TEST(Clipboard, OneOpenerAtATimeAndTheDataPassesToTheClipboard) {
    HWND first = CreateTestWindow(0, WS_POPUP, nullptr);
    HWND second = CreateTestWindow(0, WS_POPUP, nullptr);
    ASSERT_TRUE(OpenClipboard(first));
    EXPECT_FALSE(OpenClipboard(second));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    bool otherThreadOpened = true;
    // The flag starts as true, so the check fails unless the thread really ran and was refused.
    // Joining first makes reading it free of a race.
    std::thread([&] { otherThreadOpened = OpenClipboard(nullptr); }).join();
    EXPECT_FALSE(otherThreadOpened);
    // Emptying makes the window that opened the clipboard its owner, which the check after closing
    // relies on.
    EXPECT_TRUE(EmptyClipboard());
    HGLOBAL block = TextBlock(u"copied");
    EXPECT_EQ(block, SetClipboardData(CF_UNICODETEXT, block));
    HGLOBAL refused = TextBlock(u"x");
    EXPECT_EQ(nullptr, SetClipboardData(CF_TEXT, refused));  // refused: the caller keeps it
    GlobalFree(refused);
    EXPECT_TRUE(CloseClipboard());
    EXPECT_FALSE(CloseClipboard());
    EXPECT_EQ(static_cast<DWORD>(ERROR_CLIPBOARD_NOT_OPEN), GetLastError());
    EXPECT_EQ(nullptr, GetClipboardData(CF_UNICODETEXT));  // not open
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_UNICODETEXT));
    EXPECT_EQ(first, GetClipboardOwner());

    ASSERT_TRUE(OpenClipboard(second));
    // The lock is undone through block, as the clipboard hands out the same handle that was put
    // in.
    EXPECT_EQ(std::u16string(u"copied"), static_cast<const char16_t*>(GlobalLock(GetClipboardData(CF_UNICODETEXT))));
    GlobalUnlock(block);
    EXPECT_TRUE(EmptyClipboard());
    EXPECT_EQ(0u, GlobalSize(block));  // freed by the clipboard
    EXPECT_FALSE(IsClipboardFormatAvailable(CF_UNICODETEXT));
    CloseClipboard();
    DestroyWindow(first);
    DestroyWindow(second);
}

}  // namespace
}  // namespace vesku::test
