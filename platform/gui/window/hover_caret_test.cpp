// Hover and leave tracking, and the caret: its counting, the thread information, its end with its
// window and how the compositor shows it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/window.h"
#include "platform/process/thread.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

using platform::gui::InjectMouseMove;

// One entry of a tracking script. For kAdvance, x holds milliseconds instead of a coordinate. The
// flags and hover time are read for kTrack and kCancel only, and kHide uses none of the values.
struct Step {
    enum Kind { kMove, kAdvance, kTrack, kCancel, kHide } kind;
    int x = 0;
    int y = 0;
    DWORD flags = 0;
    DWORD hoverTime = HOVER_DEFAULT;
};
Step Move(int x, int y) { return {Step::kMove, x, y}; }
Step Wait(int ms) { return {Step::kAdvance, ms}; }
// Without a time the system's hover time applies. An explicit 0 is passed on as 0, which one of
// the cases relies on.
Step Track(DWORD flags, DWORD time = HOVER_DEFAULT) { return {Step::kTrack, 0, 0, flags, time}; }
Step Cancel(DWORD flags) { return {Step::kCancel, 0, 0, flags}; }
Step Hide() { return {Step::kHide}; }

// Runs each script against a fresh window and clock and compares the complete log, so a message
// too many fails just as a missing one does.
TEST(Hover, TrackingTable) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> expected;  // "after step N: message"
    };
    // Steps count from 0. The window covers 100 to 300 both ways, with a caption above y = 120 and
    // a child at 150 to 200. A move from 250 to 252 stays in the hover box, but 253 leaves it: the
    // time starts again, so the hover comes 100 + 300 ms after that move, in step 5. A leave ends
    // its tracking, which is why the non-client case has to ask again in step 3.
    const Case cases[] = {
        {"400 ms by default, once",
         {Move(250, 250), Track(TME_HOVER), Wait(399), Wait(1), Wait(1000)},
         {"3 WM_MOUSEHOVER"}},
        {"time 0 is the system's hover time, not one tick",
         {Move(250, 250), Track(TME_HOVER, 0), Wait(10), Wait(389), Wait(1)},
         {"4 WM_MOUSEHOVER"}},
        {"moves inside the hover box keep the time",
         {Move(250, 250), Track(TME_HOVER), Wait(300), Move(252, 248), Wait(100)},
         {"4 WM_MOUSEHOVER"}},
        {"a move out of the box starts again",
         {Move(250, 250), Track(TME_HOVER), Wait(300), Move(253, 250), Wait(100), Wait(300)},
         {"5 WM_MOUSEHOVER"}},
        {"onto a child", {Move(250, 250), Track(TME_LEAVE), Move(160, 160)}, {"2 WM_MOUSELEAVE"}},
        {"client to non-client and back",
         {Move(250, 250), Track(TME_LEAVE), Move(250, 110), Track(TME_LEAVE | TME_NONCLIENT), Move(250, 250)},
         {"2 WM_MOUSELEAVE", "4 WM_NCMOUSELEAVE"}},
        {"off it", {Move(250, 250), Track(TME_LEAVE), Move(500, 500)}, {"2 WM_MOUSELEAVE"}},
        {"hidden", {Move(250, 250), Track(TME_LEAVE), Hide()}, {"2 WM_MOUSELEAVE"}},
        {"asked while elsewhere", {Move(500, 500), Track(TME_LEAVE)}, {"1 WM_MOUSELEAVE"}},
        {"cancelled",
         {Move(250, 250), Track(TME_HOVER | TME_LEAVE), Cancel(TME_HOVER | TME_LEAVE), Wait(500), Move(500, 500)},
         {}},
        {"hover and leave together",
         {Move(250, 250), Track(TME_HOVER | TME_LEAVE), Wait(400), Move(500, 500)},
         {"2 WM_MOUSEHOVER", "3 WM_MOUSELEAVE"}},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        std::vector<std::string> got;
        // Declared outside the loop below because the log reads it by reference to number each
        // message.
        size_t step = 0;
        auto log = [&](HWND, UINT m, WPARAM, LPARAM) {
            if (m == WM_MOUSEHOVER || m == WM_MOUSELEAVE || m == WM_NCMOUSEHOVER || m == WM_NCMOUSELEAVE) {
                got.push_back(std::to_string(step) + " " + MessageName(m));
            }
            return std::optional<LRESULT>();
        };
        HWND window =
            CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr,
                             [&](HWND w, UINT m, WPARAM wp, LPARAM lp) {
                                 // Hit-test coordinates are screen ones, so the top 20 rows of the
                                 // window, from y = 100 to 119, act as the caption and the rest as
                                 // client area.
                                 if (m == WM_NCHITTEST)
                                     return std::optional<LRESULT>(GET_Y_LPARAM(lp) < 120 ? HTCAPTION : HTCLIENT);
                                 return log(w, m, wp, lp);
                             },
                             {100, 100, 300, 300});
        // The child shares the log, so a hover or leave message sent to it by mistake would show
        // up too. It is destroyed with its parent.
        CreateTestWindow(0, WS_CHILD | WS_VISIBLE, window, log, {50, 50, 100, 100});
        // Handles what creation queued before the first step runs.
        PumpMessages();
        for (step = 0; step < c.steps.size(); ++step) {
            const Step& s = c.steps[step];
            switch (s.kind) {
                case Step::kMove:
                    InjectMouseMove({s.x, s.y});
                    break;
                case Step::kAdvance:
                    clock.Advance(static_cast<uint64_t>(s.x));
                    break;
                case Step::kTrack:
                case Step::kCancel: {
                    // Cancelling is the same request with TME_CANCEL added, and the other flags
                    // say which tracking to end.
                    TRACKMOUSEEVENT track{sizeof track, s.flags | (s.kind == Step::kCancel ? TME_CANCEL : 0), window,
                                          s.hoverTime};
                    EXPECT_TRUE(TrackMouseEvent(&track)) << c.name;
                    break;
                }
                case Step::kHide:
                    ShowWindow(window, SW_HIDE);
                    break;
            }
            // Pumping after every step makes a message arrive while the counter still names the
            // step that caused it.
            PumpMessages();
        }
        EXPECT_EQ(c.expected, got) << c.name;
        DestroyWindow(window);
        // Empties the queue, so nothing from this window reaches the next case.
        PumpMessages();
    }
}

TEST(Hover, AQueryAnswersWhatIsTrackedNow) {
    FakeClock clock;
    HWND window = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr, {}, {200, 200, 300, 300});
    InjectMouseMove({250, 250});
    PumpMessages();
    TRACKMOUSEEVENT track{sizeof track, TME_HOVER | TME_LEAVE, window, 0};
    ASSERT_TRUE(TrackMouseEvent(&track));
    // TME_QUERY turns the call round: the structure is filled with the current tracking instead of
    // setting it.
    TRACKMOUSEEVENT query{sizeof query, TME_QUERY, nullptr, 0};
    ASSERT_TRUE(TrackMouseEvent(&query));
    EXPECT_EQ(window, query.hwndTrack);
    EXPECT_EQ(TME_HOVER | TME_LEAVE, query.dwFlags);
    UINT systemHover = 0;
    SystemParametersInfoW(SPI_GETMOUSEHOVERTIME, 0, &systemHover, 0);
    EXPECT_EQ(systemHover, query.dwHoverTime);  // 0 asked: the system's hover time, not one tick
    // One millisecond short of the hover time, so both kinds are still tracked. The single
    // millisecond added later completes it.
    clock.Advance(systemHover - 1);
    PumpMessages();
    // The previous answer overwrote the flags, so the structure has to be built again; otherwise
    // the call would be a tracking request, not a query.
    query = TRACKMOUSEEVENT{sizeof query, TME_QUERY, nullptr, 0};
    ASSERT_TRUE(TrackMouseEvent(&query));
    EXPECT_EQ(TME_HOVER | TME_LEAVE, query.dwFlags);  // not yet
    clock.Advance(1);
    PumpMessages();  // the hover came: only the leave is tracked now
    query = TRACKMOUSEEVENT{sizeof query, TME_QUERY, nullptr, 0};
    ASSERT_TRUE(TrackMouseEvent(&query));
    EXPECT_EQ(TME_LEAVE, query.dwFlags);
    DestroyWindow(window);
}

TEST(Caret, ShowsAndHidesByCountAndTellsTheThreadInformation) {
    HWND window = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr, {}, {10, 10, 210, 110});
    SetFocus(window);
    // With no bitmap, the caret is a solid block 2 wide and 16 high.
    ASSERT_TRUE(CreateCaret(window, nullptr, 2, 16));
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetGUIThreadInfo(GetCurrentThreadId(), &info));
    EXPECT_EQ(0u, info.flags & GUI_CARETBLINKING);  // made hidden
    EXPECT_TRUE(ShowCaret(window));
    EXPECT_FALSE(ShowCaret(window));  // already showing
    // Hiding is counted. Two hides in a row need two shows before the caret appears again, so the
    // first show below succeeds and still leaves it hidden. A null window stands for whichever
    // window has the caret.
    EXPECT_TRUE(HideCaret(window));
    EXPECT_TRUE(HideCaret(nullptr));
    EXPECT_TRUE(ShowCaret(window));
    GetGUIThreadInfo(GetCurrentThreadId(), &info);
    EXPECT_EQ(0u, info.flags & GUI_CARETBLINKING);  // hidden twice, shown once
    EXPECT_TRUE(ShowCaret(nullptr));
    EXPECT_TRUE(SetCaretPos(30, 40));
    POINT at{};
    EXPECT_TRUE(GetCaretPos(&at));
    EXPECT_EQ(30, at.x);
    // Thread 0 asks about the foreground thread, which is this one as its window has the focus.
    GetGUIThreadInfo(0, &info);
    EXPECT_EQ(GUI_CARETBLINKING, info.flags & GUI_CARETBLINKING);
    EXPECT_EQ(window, info.hwndCaret);
    EXPECT_EQ(window, info.hwndFocus);
    EXPECT_EQ(window, info.hwndActive);
    // The caret rectangle is in client coordinates: the window's own place at 10,10 is not added.
    // Right is 30 + 2 and bottom is 40 + 16.
    EXPECT_EQ(30, info.rcCaret.left);
    EXPECT_EQ(40, info.rcCaret.top);
    EXPECT_EQ(32, info.rcCaret.right);
    EXPECT_EQ(56, info.rcCaret.bottom);
    EXPECT_EQ(530u, GetCaretBlinkTime());

    DestroyWindow(window);  // the caret goes with it
    EXPECT_FALSE(GetCaretPos(&at));
    GetGUIThreadInfo(GetCurrentThreadId(), &info);
    EXPECT_EQ(nullptr, info.hwndCaret);
    // Destroying the window has already ended the caret, so there is nothing left to destroy.
    EXPECT_FALSE(DestroyCaret());
}

TEST(Caret, APlainWindowsCaretIsInvertedOverItsSurfaceInTheOnPhaseOnly) {
    FakeClock clock;
    HWND window = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr, {}, {10, 10, 210, 110});
    PumpMessages();
    CreateCaret(window, nullptr, 2, 16);
    SetCaretPos(30, 40);
    ShowCaret(window);
    // The area is exactly the window's rectangle, so pixel positions in the composed image equal
    // the window's own coordinates.
    const RECT area{10, 10, 210, 110};
    // The sample at (31, 48) is in the middle of the caret, which covers 30 to 32 across and 40 to
    // 56 down. The other sample, at (100, 80), gives the plain background to compare with.
    auto inside = [&](const platform::gui::Image& image) { return image.at(30 + 1, 40 + 8); };
    auto outside = [&](const platform::gui::Image& image) { return image.at(100, 80); };

    const auto on = platform::gui::ComposeArea(area, nullptr);
    // The exclusive or flips the three colour bytes and leaves the top byte as it is.
    EXPECT_EQ(outside(on) ^ 0x00FFFFFFu, inside(on));
    // The window's own pixels never hold it.
    const auto surface = platform::gui::WindowImage(window);
    EXPECT_EQ(surface.at(100, 80), surface.at(31, 48));
    // One blink time switches the phase and a second one switches it back. No message is pumped in
    // between, so the picture has to follow the clock at the moment it is composed.
    clock.Advance(GetCaretBlinkTime());
    const auto off = platform::gui::ComposeArea(area, nullptr);
    EXPECT_EQ(outside(off), inside(off));
    clock.Advance(GetCaretBlinkTime());
    EXPECT_EQ(outside(on) ^ 0x00FFFFFFu, inside(platform::gui::ComposeArea(area, nullptr)));
    // Taken after the second blink time, while the caret is in its on phase, so the saved picture
    // shows it.
    EXPECT_TRUE(platform::gui::WriteScreenshotPng(ScreenshotPath("caret-on-phase.png"), nullptr));
    HideCaret(window);
    const auto hidden = platform::gui::ComposeArea(area, nullptr);
    EXPECT_EQ(outside(hidden), inside(hidden));
    // This also ends the first caret before the layered window makes its own.
    DestroyWindow(window);

    // A layered window draws its own caret: nothing is inverted over it.
    HWND layered = CreateTestWindow(WS_EX_LAYERED, WS_POPUP | WS_VISIBLE, nullptr, {}, {10, 10, 210, 110});
    CreateCaret(layered, nullptr, 2, 16);
    SetCaretPos(30, 40);
    ShowCaret(layered);
    RECT rect;
    // Only the answer matters here, so the rectangle is left unset and never read.
    EXPECT_FALSE(platform::gui::detail::CaretShowingIn(layered, &rect));
    DestroyWindow(layered);
    PumpMessages();
}

}  // namespace
}  // namespace vesku::test
