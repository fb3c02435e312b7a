// The skinned button by injected input with a spy on its parent: clicks by mouse, space and
// BM_CLICK, the radio groups, the three-state cycle, style changes, focus notifications, the
// animated change of look on the fake clock, and measuring.
#include "ui/toolkit/controls/button.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/gdi.h"
#include "platform/gui/window/input.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/controls/measure_text.h"
#include "ui/toolkit/skin/skin_frame.h"

namespace JUX {
namespace {

using vesku::platform::gui::InjectKey;
using vesku::platform::gui::InjectMouseButton;
using vesku::platform::gui::InjectMouseMove;
using vesku::platform::gui::MouseButton;
using vesku::test::CreateTestWindow;
using vesku::test::FakeClock;
using vesku::test::PumpMessages;

// One WM_COMMAND as the parent received it: the low word of wParam is the control id, the high
// word the notification code. Equality lets Count search for an exact pair.
struct Command {
    int id;
    int code;
    bool operator==(const Command&) const = default;
};

// Gives each test a visible, active parent that records the commands it gets, together with a fake
// clock, so that clicks and animations run without real waiting.
class SkinnedButtons : public test::SkinnedWindows {
public:
    void SetUp() override {
        test::SkinnedWindows::SetUp();
        parent = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr,
                                  [this](HWND, UINT message, WPARAM wParam, LPARAM) -> std::optional<LRESULT> {
                                      if (message == WM_COMMAND) commands.push_back({LOWORD(wParam), HIWORD(wParam)});
                                      // The spy returns no result of its own, so it records
                                      // commands without taking the messages over.
                                      return std::nullopt;
                                  },
                                  {100, 100, 500, 400});
        SetActiveWindow(parent);
        PumpMessages();
    }
    void TearDown() override {
        // The timer service is one shared instance, so the interval and the timer are reset here;
        // otherwise an animation started in one test could still be running in the next.
        CUITimerService::Instance().SetAnimationTimerInterval(0);
        CUITimerService::Instance().KillAnimationTimer();
        DestroyWindow(parent);
        PumpMessages();
        test::SkinnedWindows::TearDown();
    }
    // For a child window the menu argument of CreateWindowExW is the control id, the one that
    // comes back in WM_COMMAND. The default rectangle gives a button 120 wide and 30 high.
    HWND Button(DWORD style, int id, RECT rect = {10, 10, 130, 40}, LPCWSTR text = u"Button") {
        HWND button = CreateWindowExW(0, u"JUX_VESKU_Button", text, WS_CHILD | WS_VISIBLE | style, rect.left, rect.top,
                                      rect.right - rect.left, rect.bottom - rect.top, parent,
                                      reinterpret_cast<HMENU>(static_cast<uintptr_t>(id)), nullptr, nullptr);
        EXPECT_NE(nullptr, button);
        PumpMessages();
        return button;
    }
    // The handle must belong to a window of the skinned button class: the cast result is
    // dereferenced without a test.
    static CJuxWndClassButton& Own(HWND button) {
        return *dynamic_cast<CJuxWndClass<CJuxWndClassButton>*>(FindWindowObject(button));
    }
    // Tests name points in client coordinates, while the injected input takes screen coordinates.
    static POINT At(HWND window, int x, int y) {
        POINT point{x, y};
        ClientToScreen(window, &point);
        return point;
    }
    // The cursor is moved before the button event, because on release the button asks for the
    // current cursor position to decide whether the press was a click.
    void Mouse(bool down, POINT at) {
        if (down) clock.Advance(1000);  // never a double click
        InjectMouseMove(at);
        InjectMouseButton(MouseButton::kLeft, down, at);
        PumpMessages();
    }
    void Move(POINT at) {
        InjectMouseMove(at);
        PumpMessages();
    }
    // A full key press, down and up. Keys go to the window with the focus, so the focus is set and
    // its messages are handled first.
    void Space(HWND button) {
        SetFocus(button);
        PumpMessages();
        InjectKey(VK_SPACE, true, u" ");
        PumpMessages();
        InjectKey(VK_SPACE, false);
        PumpMessages();
    }
    int Count(int id, int code) const {
        return static_cast<int>(std::count(commands.begin(), commands.end(), Command{id, code}));
    }
    // The button's client content as the composition paints it.
    static std::vector<uint32_t> Print(HWND button) {
        RECT client{};
        GetClientRect(button, &client);
        JUXGDI::SkinMemorySurface surface(SkinRect{0, 0, client.right, client.bottom});
        SendMessageW(button, kMsgPaintContent, 0, reinterpret_cast<LPARAM>(&surface));
        return surface.CopyPixels();
    }

    FakeClock clock;
    HWND parent = nullptr;
    std::vector<Command> commands;
};

TEST_F(SkinnedButtons, PressingDraggingOffAndReleasingNeitherTogglesNorClicks) {
    HWND box = Button(BS_AUTOCHECKBOX, 7);
    Mouse(true, At(box, 10, 10));
    EXPECT_EQ(BST_PUSHED, SendMessageW(box, BM_GETSTATE, 0, 0) & BST_PUSHED);
    EXPECT_EQ(box, GetCapture());
    // The button is 120 wide, so x = 200 lies outside it. The move still reaches the box because
    // the press captured the mouse.
    Move(At(box, 200, 10));
    EXPECT_EQ(0, SendMessageW(box, BM_GETSTATE, 0, 0) & BST_PUSHED) << "pushed only over the button";
    Mouse(false, At(box, 200, 10));
    EXPECT_EQ(BST_UNCHECKED, SendMessageW(box, BM_GETCHECK, 0, 0));
    EXPECT_EQ(0, Count(7, BN_CLICKED));
    EXPECT_EQ(nullptr, GetCapture());
    // Back over the button before the release: a click.
    Mouse(true, At(box, 10, 10));
    Move(At(box, 200, 10));
    Move(At(box, 12, 12));
    EXPECT_EQ(BST_PUSHED, SendMessageW(box, BM_GETSTATE, 0, 0) & BST_PUSHED);
    Mouse(false, At(box, 12, 12));
    EXPECT_EQ(BST_CHECKED, SendMessageW(box, BM_GETCHECK, 0, 0));
    EXPECT_EQ(1, Count(7, BN_CLICKED));
}

// Runs three ways of clicking against three button types, nine clicks in all. Exactly one
// notification is expected each time, so both a missing and a doubled one fail.
TEST_F(SkinnedButtons, EveryCompletedClickSendsOneClickedNotification) {
    const struct {
        const char* how;
        void (*click)(SkinnedButtons&, HWND);
    } cases[] = {
        {"mouse",
         [](SkinnedButtons& t, HWND b) {
             t.Mouse(true, At(b, 5, 5));
             t.Mouse(false, At(b, 5, 5));
         }},
        {"space", [](SkinnedButtons& t, HWND b) { t.Space(b); }},
        {"BM_CLICK", [](SkinnedButtons&, HWND b) { SendMessageW(b, BM_CLICK, 0, 0); }},
    };
    int id = 20;
    for (const auto& c : cases) {
        for (DWORD type : {BS_PUSHBUTTON, BS_AUTOCHECKBOX, BS_AUTORADIOBUTTON}) {
            // Each button gets a fresh id and is destroyed after its turn, since they all use the
            // same rectangle and an older one could take the mouse input.
            HWND button = Button(type, ++id);
            commands.clear();
            c.click(*this, button);
            EXPECT_EQ(1, Count(id, BN_CLICKED)) << c.how << " type " << type;
            EXPECT_EQ(0, SendMessageW(button, BM_GETSTATE, 0, 0) & BST_PUSHED) << c.how;
            DestroyWindow(button);
        }
    }
}

TEST_F(SkinnedButtons, SpaceOnAnAutomaticRadioButtonUnchecksOnlyItsGroup) {
    // Two groups; every button starts checked so each uncheck shows.
    struct Radio {
        DWORD style;
        HWND window = nullptr;
    };
    std::vector<Radio> radios = {
        {BS_AUTORADIOBUTTON | WS_GROUP},
        {BS_RADIOBUTTON},  // a manual one is never unchecked
        {BS_AUTORADIOBUTTON},
        {BS_AUTORADIOBUTTON},
        {BS_AUTORADIOBUTTON | WS_GROUP},
        {BS_AUTORADIOBUTTON},
    };
    const struct {
        size_t pressed;
        std::vector<int> expected;
    } cases[] = {
        {2, {0, 1, 1, 0, 1, 1}},  // inside group 1: back to its WS_GROUP, up to the next one
        {4, {1, 1, 1, 1, 1, 0}},  // the button starting group 2: nothing of group 1
        {5, {1, 1, 1, 1, 0, 1}},
    };
    for (const auto& c : cases) {
        for (size_t i = 0; i < radios.size(); ++i) {
            // The windows are made anew for each case in the order of the table, because the group
            // walk depends on the order of the siblings.
            if (radios[i].window != nullptr) DestroyWindow(radios[i].window);
            const int top = 10 + 30 * static_cast<int>(i);
            radios[i].window = Button(radios[i].style, 40 + static_cast<int>(i), {10, top, 130, top + 25});
            // BM_SETCHECK changes only the button it is sent to, so all six can be checked at the
            // same time, which a click would not allow.
            SendMessageW(radios[i].window, BM_SETCHECK, BST_CHECKED, 0);
        }
        Space(radios[c.pressed].window);
        std::vector<int> checks;
        for (const Radio& radio : radios)
            checks.push_back(static_cast<int>(SendMessageW(radio.window, BM_GETCHECK, 0, 0)));
        EXPECT_EQ(c.expected, checks) << "pressed " << c.pressed;
    }
}

TEST_F(SkinnedButtons, AnAutomaticThreeStateBoxCyclesThroughCheckedIndeterminateUnchecked) {
    HWND box = Button(BS_AUTO3STATE, 3);
    std::vector<LRESULT> seen;
    // Three clicks go once round the cycle, from unchecked through 1 and 2 back to 0.
    for (int i = 0; i < 3; ++i) {
        Mouse(true, At(box, 5, 5));
        Mouse(false, At(box, 5, 5));
        seen.push_back(SendMessageW(box, BM_GETCHECK, 0, 0));
    }
    EXPECT_EQ((std::vector<LRESULT>{BST_CHECKED, BST_INDETERMINATE, BST_UNCHECKED}), seen);
    // A manual three-state box does not move by itself.
    HWND manual = Button(BS_3STATE, 4, {10, 50, 130, 80});
    // The click is still reported although the check state stays: with a manual type it is up to
    // the parent to change it.
    SendMessageW(manual, BM_CLICK, 0, 0);
    EXPECT_EQ(BST_UNCHECKED, SendMessageW(manual, BM_GETCHECK, 0, 0));
    EXPECT_EQ(1, Count(4, BN_CLICKED));
}

TEST_F(SkinnedButtons, SetStyleChangesOnlyTheTypeBits) {
    HWND button = Button(BS_PUSHBUTTON | BS_NOTIFY | BS_LEFT | WS_TABSTOP, 5);
    const DWORD before = static_cast<DWORD>(GetWindowLongW(button, GWL_STYLE));
    // 0x2020 is DLGC_BUTTON, 0x2000, plus DLGC_UNDEFPUSHBUTTON, 0x20. The later answers swap the
    // second part for 0x10, the default push button, and for 0x40, the radio button.
    EXPECT_EQ(0x2020, SendMessageW(button, WM_GETDLGCODE, 0, 0));
    // The value carries high bits and BS_MULTILINE as well as the type. The comparison below shows
    // that only the type was taken over and that BS_NOTIFY, BS_LEFT and WS_TABSTOP are still
    // there.
    SendMessageW(button, BM_SETSTYLE, 0xFFFF0000u | BS_MULTILINE | BS_DEFPUSHBUTTON, TRUE);
    EXPECT_EQ((before & ~BS_TYPEMASK) | BS_DEFPUSHBUTTON, static_cast<DWORD>(GetWindowLongW(button, GWL_STYLE)));
    EXPECT_EQ(0x2010, SendMessageW(button, WM_GETDLGCODE, 0, 0));
    SendMessageW(button, BM_SETSTYLE, BS_AUTORADIOBUTTON, FALSE);
    EXPECT_EQ((before & ~BS_TYPEMASK) | BS_AUTORADIOBUTTON, static_cast<DWORD>(GetWindowLongW(button, GWL_STYLE)));
    EXPECT_EQ(0x2040, SendMessageW(button, WM_GETDLGCODE, 0, 0));
}

TEST_F(SkinnedButtons, FocusNotificationsOnlyWithNotifyStyle) {
    const struct {
        DWORD style;
        std::vector<int> codes;
    } cases[] = {
        {BS_NOTIFY, {BN_SETFOCUS, BN_CLICKED, BN_KILLFOCUS}},
        {0, {BN_CLICKED}},
    };
    // A second button takes the focus away at the end of each round. It has no BS_NOTIFY, and the
    // filter on id 9 would leave out its commands in any case.
    HWND other = Button(BS_PUSHBUTTON, 99, {200, 10, 300, 40});
    for (const auto& c : cases) {
        HWND button = Button(BS_PUSHBUTTON | c.style, 9);
        // Clearing after creation limits the record to the three steps that follow.
        commands.clear();
        SetFocus(button);
        SendMessageW(button, BM_CLICK, 0, 0);
        SetFocus(other);
        PumpMessages();
        std::vector<int> codes;
        for (const Command& command : commands) {
            if (command.id == 9) codes.push_back(command.code);
        }
        EXPECT_EQ(c.codes, codes) << "style " << c.style;
        DestroyWindow(button);
    }
}

// With an interval of 0 a change leaves no animation behind. The first box is brought to the
// checked state beforehand and serves as the reference; both boxes have the same size and text, so
// their pixels can be compared directly.
TEST_F(SkinnedButtons, WithAnimationsOffTheNewLookShowsAtOnce) {
    CUITimerService::Instance().SetAnimationTimerInterval(0);
    HWND settled = Button(BS_AUTOCHECKBOX, 1, {10, 10, 130, 40});
    SendMessageW(settled, BM_SETCHECK, BST_CHECKED, 0);
    HWND box = Button(BS_AUTOCHECKBOX, 2, {10, 50, 130, 80});
    const std::vector<uint32_t> unchecked = Print(box);
    SendMessageW(box, BM_SETCHECK, BST_CHECKED, 0);
    EXPECT_EQ(0u, CUITimerService::Instance().AnimationCount());
    EXPECT_NE(unchecked, Print(box));
    EXPECT_EQ(Print(settled), Print(box));
}

TEST_F(SkinnedButtons, HalfWayThroughTheAnimationThePixelsLieBetweenTheTwoLooks) {
    CUITimerService& timers = CUITimerService::Instance();
    const uint32_t interval = 15;
    timers.SetAnimationTimerInterval(interval);
    const CSkinData& skin = Skin();
    // With fewer than two steps, half the count would be 0 and there would be no middle position
    // to look at.
    ASSERT_GE(skin.AnimationStepCount, 2);
    HWND box = Button(BS_AUTOCHECKBOX, 1);
    const std::vector<uint32_t> from = Print(box);
    SendMessageW(box, BM_SETCHECK, BST_CHECKED, 0);
    EXPECT_EQ(from, Print(box)) << "nothing moved before the first tick";
    ASSERT_EQ(1u, timers.AnimationCount());
    // With 10 steps this advances 15 * 5 = 75 milliseconds, and the position is then expected to
    // be 5.
    clock.Advance(interval * static_cast<uint32_t>(skin.AnimationStepCount / 2));
    timers.OnAnimationTimer();
    EXPECT_EQ(static_cast<uint32_t>(skin.AnimationStepCount / 2), Own(box).animation.position);
    const std::vector<uint32_t> middle = Print(box);
    // A full run is added on top of the half already done, so the animation is past its end and
    // the service drops it.
    clock.Advance(interval * static_cast<uint32_t>(skin.AnimationStepCount));
    timers.OnAnimationTimer();
    EXPECT_EQ(0u, timers.AnimationCount());
    const std::vector<uint32_t> to = Print(box);
    ASSERT_NE(from, to);
    int differing = 0, strictlyBetween = 0;
    // Each channel of the middle lies between the ends (one off for the blend's rounding).
    for (size_t i = 0; i < from.size(); ++i) {
        const bool differs = from[i] != to[i];
        differing += differs ? 1 : 0;
        bool inside = differs;
        // Shifts of 0, 8 and 16 visit the three colour channels; the top byte is left out.
        for (int shift = 0; shift < 24; shift += 8) {
            const int a = static_cast<int>((from[i] >> shift) & 0xFF), b = static_cast<int>((to[i] >> shift) & 0xFF);
            const int m = static_cast<int>((middle[i] >> shift) & 0xFF);
            EXPECT_GE(m, std::min(a, b) - 1) << "pixel " << i;
            EXPECT_LE(m, std::max(a, b) + 1) << "pixel " << i;
            // A pixel counts as strictly between only if all three channels are. One channel that
            // is equal in both looks, or that rounds to an end, rules the pixel out, so the final
            // check asks for just over a quarter of the differing pixels.
            inside = inside && m != a && m != b;
        }
        strictlyBetween += inside ? 1 : 0;
    }
    EXPECT_GT(differing, 0);
    EXPECT_GT(strictlyBetween, differing / 4) << "the middle is a blend, not one of the ends";
}

TEST_F(SkinnedButtons, ThePushButtonsMinimumWidthHoldsFiveFillerCharactersBeyondItsText) {
    HWND button = Button(BS_PUSHBUTTON, 1, {10, 10, 200, 40}, u"Go");
    const CSkinData& skin = Skin();
    SkinRect insets;
    JUXGDI::SkinSize minimum;
    JUXGDI::SkinStateDrawInfoMetrics(skin.ButtonPushbutton, &insets, &minimum);
    // Measures a given text in the skin's normal font with no fillers, so the expected widths can
    // be written as plain strings: "Go" with five fillers must be as wide as "GoXXXXX".
    auto measure = [&](std::u16string_view text) {
        SIZE size{0, 0};
        MeasureWindowText(button, skin.GenNormal.get(), &size, true, false, 0, false, 0, 0, u'X', text);
        return size;
    };
    CAWSizeLimits limits;
    // A fresh computation is answered too: the layout takes 0 as "no limits".
    EXPECT_EQ(1, SendMessageW(button, kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&limits))) << "fresh";
    EXPECT_EQ(measure(u"GoXXXXX").cx + insets.left + insets.right, limits.minWidth);
    EXPECT_EQ(measure(u"Go").cy + insets.top + insets.bottom, limits.minHeight);
    // A text button has a minimum width but no maximum, and as a single line its height does not
    // depend on its width.
    EXPECT_EQ(0, limits.maxWidth);
    EXPECT_EQ(1, limits.heightIndependent);
    EXPECT_EQ(1, SendMessageW(button, kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&limits))) << "cached";
    // Confirms that the fillers take up real width, so the comparison above could not pass if they
    // were ignored.
    EXPECT_GT(measure(u"GoXXXXX").cx, measure(u"Go").cx + 4 * measure(u"X").cx);
    // Without fillers the text alone counts; a radio button adds two, its image, the gap and borders.
    TextSizeHints none{1, 0, 1, 0, 0};
    // The last value of these hints is the filler count, here 0. Sending them also discards the
    // cached limits, so the next request measures again.
    SendMessageW(button, kMsgTextSizeHints, 0, reinterpret_cast<LPARAM>(&none));
    SendMessageW(button, kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&limits));
    EXPECT_EQ(measure(u"Go").cx + insets.left + insets.right, limits.minWidth);
    HWND radio = Button(BS_AUTORADIOBUTTON, 2, {10, 50, 200, 80}, u"Go");
    SendMessageW(radio, kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&limits));
    // The insets are read again because check and radio buttons use another look than push
    // buttons.
    JUXGDI::SkinStateDrawInfoMetrics(skin.ButtonCheckAndRadio, &insets, &minimum);
    EXPECT_EQ(skin.GenImageTextHGap + skin.ButtonRadio->cellWidth + measure(u"GoXX").cx + 4 * skin.ButtonBorder +
                  insets.left + insets.right,
              limits.minWidth);
}

// The columns are the frame options, the four conditions and the expected slot. With focus, hover
// and push together, option 0 gives 1 + 4 = 5 and option 0x10 gives 2 + 4 = 6. Disabled overrides
// focus and hover, leaving 3, but a push still adds 4 to make 7.
TEST_F(SkinnedButtons, TheVisualStateOrdersFocusAndHoverByTheFrameOption) {
    const struct {
        uint32_t options;
        bool focused, hot, pushed, disabled;
        int32_t state;
    } cases[] = {
        {0, false, false, false, false, 0}, {0, true, false, false, false, 1},   {0, false, true, false, false, 2},
        {0, true, true, false, false, 1},   {0x10, true, true, false, false, 2}, {0x10, true, false, false, false, 1},
        {0, true, true, true, false, 5},    {0x10, true, true, true, false, 6},  {0, true, true, false, true, 3},
        {0, false, false, true, true, 7},
    };
    HWND other = Button(BS_PUSHBUTTON, 2, {200, 10, 300, 40});
    for (const auto& c : cases) {
        HWND button = Button(BS_PUSHBUTTON, 1);
        // The present frame state is copied and only its options are changed, so the other
        // settings stay as the window had them.
        SkinFrameState frame = *reinterpret_cast<const SkinFrameState*>(SendMessageW(button, kMsgGetFrameState, 0, 0));
        frame.options = c.options;
        SendMessageW(button, kMsgSetFrameState, 0, reinterpret_cast<LPARAM>(&frame));
        // In the unfocused cases the other button holds the focus, so the tested one is certain
        // not to have it.
        SetFocus(c.focused ? button : other);
        SendMessageW(button, c.hot ? kMsgMouseEnterClient : kMsgMouseLeaveClient, 0, 0);
        EnableWindow(button, !c.disabled);  // disabling cancels a press: push afterwards
        SendMessageW(button, BM_SETSTATE, c.pushed, 0);
        EXPECT_EQ(c.state, Own(button).VisualState(Object(button)))
            << "options " << c.options << " focused " << c.focused << " hot " << c.hot << " pushed " << c.pushed;
        // Each of these changes goes through VisualUpdate, so the stored target has to agree with
        // the state computed afresh, even though no animation step has run.
        EXPECT_EQ(c.state, Own(button).toState) << "the animation heads for it";
        DestroyWindow(button);
    }
}

TEST_F(SkinnedButtons, CancelModeAndLostCaptureLeaveNothingPushed) {
    HWND button = Button(BS_PUSHBUTTON, 1);
    Mouse(true, At(button, 5, 5));
    ASSERT_EQ(BST_PUSHED, SendMessageW(button, BM_GETSTATE, 0, 0) & BST_PUSHED);
    // The cancel clears the press itself as well as the pushed look, so the release that follows,
    // although it is over the button, is ignored.
    SendMessageW(button, WM_CANCELMODE, 0, 0);
    EXPECT_EQ(0, SendMessageW(button, BM_GETSTATE, 0, 0) & BST_PUSHED);
    Mouse(false, At(button, 5, 5));
    EXPECT_EQ(0, Count(1, BN_CLICKED)) << "a cancelled press is no click";
    // Space released after the push was taken back: no click either.
    SetFocus(button);
    InjectKey(VK_SPACE, true, u" ");
    PumpMessages();
    // This takes the push back while the key is still down. The release then finds the button not
    // pushed and ends the press without a click.
    SendMessageW(button, BM_SETSTATE, FALSE, 0);
    InjectKey(VK_SPACE, false);
    PumpMessages();
    EXPECT_EQ(0, Count(1, BN_CLICKED));
    // A complete press afterwards gives exactly one click, which shows that the abandoned one left
    // no key state behind.
    Space(button);
    EXPECT_EQ(1, Count(1, BN_CLICKED));
}

TEST_F(SkinnedButtons, TheBackgroundFollowsTheAnimationsTarget) {
    HWND button = Button(BS_PUSHBUTTON, 1);
    const CSkinData& skin = Skin();
    auto background = [&] {
        return reinterpret_cast<const SkinBkDrawInfo*>(SendMessageW(button, kMsgGetBackground, 0, 0));
    };
    // Addresses are compared, not just contents: the answer must point into the button's own look,
    // at the slot of the target state.
    EXPECT_EQ(&JUXGDI::GetDrawInfoListItem(Own(button).look, 0).bk, background());
    EXPECT_EQ(JUXGDI::GetDrawInfoListItem(skin.ButtonPushbutton, 0).bk.solidColor, background()->solidColor);
    SetFocus(button);
    // The target becomes 1 as soon as the focus arrives. No animation step is needed for the
    // background to follow.
    EXPECT_EQ(1, Own(button).toState);
    EXPECT_EQ(&JUXGDI::GetDrawInfoListItem(Own(button).look, 1).bk, background());
    EnableWindow(button, FALSE);
    EXPECT_EQ(3, Own(button).toState);
}

}  // namespace
}  // namespace JUX
