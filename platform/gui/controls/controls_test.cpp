// Button, Static, ScrollBar and progress bar: clicks by mouse and keyboard, check states, owner-draw,
// mouse transparency, and the bars' messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/gdi_test_support.h"
#include "platform/gui/gdi/window_paint.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

using platform::gui::InjectKey;
using platform::gui::InjectMouseButton;
using platform::gui::InjectMouseMove;
using platform::gui::MouseButton;

// Each test gets a popup parent whose handler logs what the controls send it, and helpers that
// inject input and then pump, so the effects are complete when an expectation runs.
class Controls : public GdiTest {
protected:
    void SetUp() override {
        GdiTest::SetUp();
        parent = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr,
                                  [this](HWND, UINT message, WPARAM wParam, LPARAM lParam) -> std::optional<LRESULT> {
                                      // WM_COMMAND carries the control id in the low word of
                                      // wParam and the notification code in the high word, so each
                                      // entry reads as id, code.
                                      if (message == WM_COMMAND) commands.emplace_back(LOWORD(wParam), HIWORD(wParam));
                                      // The state is recorded before the TRUE below ends the
                                      // handler. Nothing is drawn here, so the owner-draw test
                                      // judges the requests and not pixels.
                                      if (message == WM_DRAWITEM)
                                          drawStates.push_back(reinterpret_cast<DRAWITEMSTRUCT*>(lParam)->itemState);
                                      if (message == WM_LBUTTONDOWN) parentPresses++;
                                      if (message == WM_DRAWITEM) return TRUE;
                                      // No value leaves the message to the default handling, so a
                                      // logged WM_COMMAND or press still takes its usual course.
                                      return std::nullopt;
                                  },
                                  {100, 100, 500, 400});
        SetActiveWindow(parent);
        PumpMessages();
    }
    void TearDown() override {
        // Destroying the parent takes its child controls with it. The pump then drains what is
        // left while the vectors the handler writes to still exist.
        DestroyWindow(parent);
        PumpMessages();
        GdiTest::TearDown();
    }
    HWND Make(LPCWSTR cls, DWORD style, int id, RECT rect = {10, 10, 110, 40}, LPCWSTR text = u"text") {
        // The rectangle gives edges, while CreateWindowExW takes a size: the default 10, 10, 110,
        // 40 makes a control of 100 x 30. For a child window the menu argument carries the control
        // id.
        return CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, rect.left, rect.top, rect.right - rect.left,
                               rect.bottom - rect.top, parent, reinterpret_cast<HMENU>(static_cast<uintptr_t>(id)),
                               nullptr, nullptr);
    }
    // A point of a window's client area in screen coordinates.
    POINT At(HWND window, int x, int y) {
        POINT point{x, y};
        ClientToScreen(window, &point);
        return point;
    }
    // Presses a second apart: never a double click unless a test asks for one.
    void Mouse(bool down, POINT at) {
        if (down) clock.Advance(1000);
        // The pointer is moved first, so the button event happens with the cursor already at the
        // same point. A release does not advance the clock.
        InjectMouseMove(at);
        InjectMouseButton(MouseButton::kLeft, down, at);
        PumpMessages();
    }
    void Move(POINT at) {
        InjectMouseMove(at);
        PumpMessages();
    }
    int Clicks(int id) {
        int count = 0;
        // The comparison adds 1 or 0, so other codes from the same id, such as BN_PUSHED, do not
        // count as clicks.
        for (auto [from, code] : commands) count += from == id && code == BN_CLICKED;
        return count;
    }
    FakeClock clock;
    HWND parent = nullptr;
    std::vector<std::pair<int, int>> commands;
    // The itemState of each WM_DRAWITEM in order of arrival; back() is the latest request.
    std::vector<UINT> drawStates;
    // Presses that reached the parent itself, meaning that no child control took them.
    int parentPresses = 0;
};

TEST_F(Controls, APushButtonClicksOnlyWhenReleasedInside) {
    HWND button = Make(u"Button", BS_PUSHBUTTON | BS_NOTIFY, 5);
    Mouse(true, At(button, 20, 10));
    // The capture is what lets the button follow the pointer outside its rectangle in the drag
    // below.
    EXPECT_EQ(button, GetCapture());
    EXPECT_EQ(button, GetFocus());
    EXPECT_TRUE(SendMessageW(button, BM_GETSTATE, 0, 0) & BST_PUSHED);
    Mouse(false, At(button, 20, 10));
    EXPECT_EQ(1, Clicks(5));
    EXPECT_FALSE(SendMessageW(button, BM_GETSTATE, 0, 0) & BST_PUSHED);

    // Dragged out: un-pushed, back in: pushed again, released outside: no click.
    Mouse(true, At(button, 20, 10));
    // The button is 100 pixels wide, so x = 300 is well outside it while the parent still holds
    // the button as capture window.
    Move(At(button, 300, 10));
    EXPECT_FALSE(SendMessageW(button, BM_GETSTATE, 0, 0) & BST_PUSHED);
    Move(At(button, 30, 10));
    EXPECT_TRUE(SendMessageW(button, BM_GETSTATE, 0, 0) & BST_PUSHED);
    Move(At(button, 300, 10));
    Mouse(false, At(button, 300, 10));
    EXPECT_EQ(1, Clicks(5));
    EXPECT_EQ(nullptr, GetCapture());

    // Space, then BM_CLICK.
    InjectKey(VK_SPACE, true, u" ");
    PumpMessages();
    // Space acts like the mouse: key down only pushes, and the click is counted after key up.
    EXPECT_TRUE(SendMessageW(button, BM_GETSTATE, 0, 0) & BST_PUSHED);
    InjectKey(VK_SPACE, false);
    PumpMessages();
    EXPECT_EQ(2, Clicks(5));
    SendMessageW(button, BM_CLICK, 0, 0);
    EXPECT_EQ(3, Clicks(5));
    EnableWindow(button, FALSE);
    SendMessageW(button, BM_CLICK, 0, 0);
    // A disabled button ignores BM_CLICK, so the count stays at 3.
    EXPECT_EQ(3, Clicks(5));
    // BS_NOTIFY adds the push and focus notifications.
    int pushed = 0;
    // BM_CLICK raised the click count above but adds no BN_PUSHED, so the sum is 2 + 1 + 1 = 4.
    for (auto [from, code] : commands) pushed += from == 5 && code == BN_PUSHED;
    EXPECT_EQ(4, pushed);  // two presses, the way back in, and Space
}

TEST_F(Controls, ChecksCycleAndAutoRadiosClearOnlyTheirGroup) {
    HWND check = Make(u"Button", BS_AUTOCHECKBOX, 1);
    HWND tri = Make(u"Button", BS_AUTO3STATE, 2);
    HWND plainCheck = Make(u"Button", BS_CHECKBOX, 3);
    // The creation order matters: a group runs from one WS_GROUP control up to the next, which
    // gives {a, b} and {c, d}.
    HWND a = Make(u"Button", BS_AUTORADIOBUTTON | WS_GROUP, 11);
    HWND b = Make(u"Button", BS_AUTORADIOBUTTON, 12);
    HWND c = Make(u"Button", BS_AUTORADIOBUTTON | WS_GROUP, 13);  // a group of its own
    HWND d = Make(u"Button", BS_AUTORADIOBUTTON, 14);
    SendMessageW(check, BM_CLICK, 0, 0);
    EXPECT_EQ(BST_CHECKED, SendMessageW(check, BM_GETCHECK, 0, 0));
    SendMessageW(check, BM_CLICK, 0, 0);
    EXPECT_EQ(BST_UNCHECKED, SendMessageW(check, BM_GETCHECK, 0, 0));
    // Three clicks walk the whole cycle: unchecked 0 to checked 1, to indeterminate 2, and back to
    // 0.
    for (LRESULT expected : {1, 2, 0}) {
        SendMessageW(tri, BM_CLICK, 0, 0);
        EXPECT_EQ(expected, SendMessageW(tri, BM_GETCHECK, 0, 0));
    }
    SendMessageW(plainCheck, BM_CLICK, 0, 0);
    EXPECT_EQ(BST_UNCHECKED, SendMessageW(plainCheck, BM_GETCHECK, 0, 0));  // the owner checks it
    // The click is still reported although the state did not change; that is how an owner learns
    // that it should set the check.
    EXPECT_EQ(1, Clicks(3));
    // A 2-state box takes no indeterminate state.
    SendMessageW(check, BM_SETCHECK, BST_INDETERMINATE, 0);
    // The second click had left the box unchecked, and the refused state leaves it so.
    EXPECT_EQ(BST_UNCHECKED, SendMessageW(check, BM_GETCHECK, 0, 0));

    // c is checked first, so that the clicks on a and b have something in the other group they
    // could wrongly clear.
    SendMessageW(c, BM_CLICK, 0, 0);
    SendMessageW(a, BM_CLICK, 0, 0);
    SendMessageW(b, BM_CLICK, 0, 0);
    EXPECT_EQ(BST_UNCHECKED, SendMessageW(a, BM_GETCHECK, 0, 0));
    EXPECT_EQ(BST_CHECKED, SendMessageW(b, BM_GETCHECK, 0, 0));
    EXPECT_EQ(BST_CHECKED, SendMessageW(c, BM_GETCHECK, 0, 0));  // beyond the WS_GROUP bound
    // The same from the other side: d clears c within its own group and leaves b checked.
    SendMessageW(d, BM_CLICK, 0, 0);
    EXPECT_EQ(BST_UNCHECKED, SendMessageW(c, BM_GETCHECK, 0, 0));
    EXPECT_EQ(BST_CHECKED, SendMessageW(b, BM_GETCHECK, 0, 0));
}

TEST_F(Controls, ButtonsAnswerTheDialogCodeOfTheirTypeAndSetStyleChangesOnlyTheType) {
    const struct {
        DWORD type;
        LRESULT code;
    } cases[] = {{BS_PUSHBUTTON, DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON},
                 {BS_DEFPUSHBUTTON, DLGC_BUTTON | DLGC_DEFPUSHBUTTON},
                 {BS_AUTORADIOBUTTON, DLGC_BUTTON | DLGC_RADIOBUTTON},
                 {BS_GROUPBOX, DLGC_STATIC},
                 {BS_AUTOCHECKBOX, DLGC_BUTTON},
                 {BS_OWNERDRAW, DLGC_BUTTON}};
    // Each button is destroyed before the next is made, so id 1 can be used again. The type is
    // streamed into the message to tell which row failed.
    for (const auto& c : cases) {
        HWND button = Make(u"Button", c.type, 1);
        EXPECT_EQ(c.code, SendMessageW(button, WM_GETDLGCODE, 0, 0)) << c.type;
        DestroyWindow(button);
    }
    HWND button = Make(u"Button", BS_PUSHBUTTON | BS_NOTIFY | WS_TABSTOP, 1);
    // BS_MULTILINE is passed in but missing from the expected style, because only the type bits
    // are taken over. BS_NOTIFY and WS_TABSTOP survive for the same reason.
    SendMessageW(button, BM_SETSTYLE, BS_DEFPUSHBUTTON | BS_MULTILINE, TRUE);
    EXPECT_EQ(static_cast<LONG_PTR>(WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_NOTIFY | BS_DEFPUSHBUTTON),
              GetWindowLongPtrW(button, GWL_STYLE));
}

TEST_F(Controls, AnOwnerDrawnButtonIsAskedToDrawEveryStateChange) {
    HWND button = Make(u"Button", BS_OWNERDRAW, 7);
    // UpdateWindow paints at once, so the first WM_DRAWITEM has arrived before the check below.
    UpdateWindow(button);
    ASSERT_FALSE(drawStates.empty());
    EXPECT_EQ(0u, drawStates.back() & ODS_SELECTED);
    // Emptied so that the next non-empty check proves the press itself asked for a drawing, not
    // the first paint.
    drawStates.clear();
    Mouse(true, At(button, 5, 5));
    ASSERT_FALSE(drawStates.empty());
    EXPECT_TRUE(drawStates.back() & ODS_SELECTED);
    EXPECT_TRUE(drawStates.back() & ODS_FOCUS);
    Move(At(button, 300, 5));
    EXPECT_FALSE(drawStates.back() & ODS_SELECTED);
    Mouse(false, At(button, 300, 5));
    EnableWindow(button, FALSE);
    // Disabling alone need not have painted yet; the forced paint brings the request that carries
    // ODS_DISABLED.
    UpdateWindow(button);
    EXPECT_TRUE(drawStates.back() & ODS_DISABLED);
}

TEST_F(Controls, AStaticPassesClicksThroughUnlessItNotifies) {
    HWND plain = Make(u"Static", SS_LEFT, 20, {10, 10, 110, 40});
    HWND notifying = Make(u"Static", SS_LEFT | SS_NOTIFY, 21, {10, 50, 110, 80});
    Mouse(true, At(plain, 5, 5));
    Mouse(false, At(plain, 5, 5));
    // The plain static lets the press fall through to the window below it, which is the parent.
    EXPECT_EQ(1, parentPresses);
    Mouse(true, At(notifying, 5, 5));
    Mouse(false, At(notifying, 5, 5));
    // Still 1: with SS_NOTIFY the static takes the press itself and reports it as STN_CLICKED. The
    // single command below also shows that the plain one reported nothing.
    EXPECT_EQ(1, parentPresses);
    ASSERT_EQ(1u, commands.size());
    EXPECT_EQ(std::make_pair(21, STN_CLICKED), commands[0]);
    // An image set through STM_SETIMAGE hands the previous one back.
    HBITMAP first = CreateCompatibleBitmap(nullptr, 4, 4);
    HBITMAP second = CreateCompatibleBitmap(nullptr, 4, 4);
    HWND picture = Make(u"Static", SS_BITMAP, 22);
    // The control had no image yet, so there is none to hand back and the answer is 0.
    EXPECT_EQ(0, SendMessageW(picture, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(first)));
    EXPECT_EQ(reinterpret_cast<LRESULT>(first),
              SendMessageW(picture, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(second)));
    UpdateWindow(picture);
    // The test deletes both bitmaps itself, so the control that still shows the second one has to
    // go first.
    DestroyWindow(picture);
    DeleteObject(first);
    DeleteObject(second);
}

TEST_F(Controls, MultiLineButtonsWrapTheirTextAndImageButtonsShowTheirImage) {
    HWND single = Make(u"Button", BS_PUSHBUTTON, 1, {10, 10, 90, 70}, u"several words of text here");
    HWND multi = Make(u"Button", BS_PUSHBUTTON | BS_MULTILINE, 2, {10, 10, 90, 70}, u"several words of text here");
    // Prints the button into a canvas of its own size, 80 x 60, and answers the distance between
    // the highest and lowest row with dark pixels.
    auto inkHeight = [](HWND button) {
        Canvas canvas(80, 60);
        SendMessageW(button, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(canvas.dc()), PRF_CLIENT);
        // The text's rows: dark pixels inside the frame.
        int top = 60, bottom = 0;
        // The outer 4 pixels are left out, otherwise the frame would count as ink and every button
        // would measure the full height.
        for (int y = 4; y < 56; ++y)
            for (int x = 4; x < 76; ++x)
                if ((canvas.at(x, y) & 0xFF) < 0x60) {
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
        return bottom - top;
    };
    // One line of text gives the height of its letters; wrapped text adds whole line distances,
    // hence the factor of two.
    EXPECT_GT(inkHeight(multi), 2 * inkHeight(single));

    // A red 8 x 8 bitmap in the middle of a BS_BITMAP button, in place of its text.
    BITMAPINFO info{};
    // The negative height makes the bitmap top-down, and 32 bits per pixel make each pixel one
    // uint32_t, so 64 values fill all 8 x 8.
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), 8, -8, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP red = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    std::fill_n(static_cast<uint32_t*>(bits), 64, 0xFFFF0000u);
    HWND image = Make(u"Button", BS_PUSHBUTTON | BS_BITMAP, 3, {10, 10, 50, 50});
    SendMessageW(image, BM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(red));
    Canvas canvas(40, 40);
    SendMessageW(image, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(canvas.dc()), PRF_CLIENT);
    // In a 40 x 40 button a centred 8 x 8 image starts at (40 - 8) / 2 = 16 and ends at 23, so
    // (20, 20) is inside it and (5, 5) is not. The mask drops the alpha byte.
    EXPECT_EQ(0xFF0000u, canvas.at(20, 20) & 0xFFFFFFu);
    EXPECT_NE(0xFF0000u, canvas.at(5, 5) & 0xFFFFFFu);
    DestroyWindow(image);  // before the bitmap goes
    DeleteObject(red);
}

TEST_F(Controls, ProgressKeepsItsPositionInsideTheRange) {
    HWND progress = Make(u"msctls_progress32", 0, 30);
    // The answer is the previous range, by default 0 to 100. The new one packs low 0 and high
    // 0xFFFF, which must read as 65535 and not as -1.
    EXPECT_EQ(MAKELONG(0, 100), SendMessageW(progress, PBM_SETRANGE, 0, static_cast<LPARAM>(0xFFFF0000u)));
    PBRANGE range{};
    SendMessageW(progress, PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range));
    EXPECT_EQ(0, range.iLow);
    EXPECT_EQ(65535, range.iHigh);
    // The position was 0 and is pulled up to the new low end, which is why the first step below
    // expects 10 as the previous value.
    SendMessageW(progress, PBM_SETRANGE32, 10, 50);
    struct Step {
        UINT message;
        WPARAM wParam;
        LRESULT previous;
        int after;
    };
    // The steps build on each other, so their order matters. 90 is clamped to 50 and 0 to 10.
    // PBM_SETSTEP answers the old step, 10, and leaves the position at 25; the next PBM_STEPIT
    // then adds 20.
    const Step steps[] = {
        {PBM_SETPOS, 30, 10, 30},  {PBM_SETPOS, 90, 30, 50}, {PBM_SETPOS, 0, 50, 10}, {PBM_DELTAPOS, 15, 10, 25},
        {PBM_SETSTEP, 20, 10, 25}, {PBM_STEPIT, 0, 25, 45},  {PBM_STEPIT, 0, 45, 25},  // 65 wraps to 10 + 15
    };
    for (const Step& s : steps) {
        EXPECT_EQ(s.previous, SendMessageW(progress, s.message, s.wParam, 0)) << s.message;
        EXPECT_EQ(s.after, SendMessageW(progress, PBM_GETPOS, 0, 0)) << s.message;
    }
}

TEST_F(Controls, AScrollBarKeepsItsValuesInTheWindowsScrollInformation) {
    HWND bar = Make(u"ScrollBar", SBS_HORZ, 40, {10, 10, 210, 27});
    SendMessageW(bar, SBM_SETRANGE, 0, 200);
    EXPECT_EQ(0, SendMessageW(bar, SBM_SETPOS, 50, TRUE));
    EXPECT_EQ(50, SendMessageW(bar, SBM_GETPOS, 0, 0));
    EXPECT_EQ(50, GetScrollPos(bar, SB_CTL));
    // Only SIF_PAGE is set, so the zeros for minimum, maximum and position are ignored and just
    // the page becomes 40.
    SCROLLINFO info{sizeof info, SIF_PAGE, 0, 0, 40, 0, 0};
    SendMessageW(bar, SBM_SETSCROLLINFO, TRUE, reinterpret_cast<LPARAM>(&info));
    EXPECT_EQ(500, SendMessageW(bar, SBM_SETPOS, 500, TRUE) * 10);  // the previous position, 50
    // The largest position is 200 - 40 + 1 = 161, where the page covers the end of the range.
    EXPECT_EQ(161, SendMessageW(bar, SBM_GETPOS, 0, 0));            // clamped to max - page + 1
    SCROLLBARINFO barInfo{};
    // The structure's size has to be filled in before the call.
    barInfo.cbSize = sizeof barInfo;
    EXPECT_TRUE(SendMessageW(bar, SBM_GETSCROLLBARINFO, 0, reinterpret_cast<LPARAM>(&barInfo)));
    // Starting at -1 shows that the message wrote both ends; 0 and 200 also show that the page
    // update left the range alone.
    int low = -1, high = -1;
    SendMessageW(bar, SBM_GETRANGE, reinterpret_cast<WPARAM>(&low), reinterpret_cast<LPARAM>(&high));
    EXPECT_EQ(0, low);
    EXPECT_EQ(200, high);
}

}  // namespace
}  // namespace vesku::test
