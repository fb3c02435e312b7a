// Activation and focus sequences, keyboard routing, key state, TranslateMessage and the wheel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gui/window/message_source.h"
#include "platform/gui/window/window.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

using platform::gui::InjectKey;
using platform::gui::InjectMouseButton;
using platform::gui::InjectMouseMove;
using platform::gui::InjectMouseWheel;
using platform::gui::MouseButton;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Dispatches everything retrievable, translating key presses as a message loop does.
void PumpTranslated() {
    // The loop runs until the queue is empty. TranslateMessage posts the character behind the key
    // press, so WM_CHAR is picked up by a later turn of the same loop.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// The activation tests compare complete sequences recorded through this filter, so a message added
// here also has to be added to their expected lists.
const std::set<UINT> kActivation = {WM_ACTIVATE, WM_NCACTIVATE, WM_SETFOCUS, WM_KILLFOCUS, WM_MOUSEACTIVATE};

// Two popups side by side, a at 0..200 and b at 300..500, with a child inside b. Each test starts
// with a active and the queue drained; the handler in Make fills the vectors below, which the
// tests compare.
class Activation : public ::testing::Test {
protected:
    void SetUp() override {
        a = Make(0, WS_POPUP | WS_VISIBLE, nullptr, {0, 0, 200, 200}, "a");
        b = Make(0, WS_POPUP | WS_VISIBLE, nullptr, {300, 0, 500, 200}, "b");
        child = Make(0, WS_CHILD | WS_VISIBLE, b, {10, 10, 60, 60}, "child");
        // Showing b after a makes b the active window, so a is activated explicitly to give a
        // fixed start.
        SetActiveWindow(a);
        PumpTranslated();
    }
    void TearDown() override {
        // The child goes with its parent b. A test that makes further windows destroys them
        // itself.
        for (HWND w : {a, b}) DestroyWindow(w);
        PumpTranslated();
    }
    // Creates a window whose handler records messages and returns no value, apart from b's answer
    // to WM_MOUSEACTIVATE. The rectangle of a child is relative to its parent's client area.
    HWND Make(DWORD ex, DWORD style, HWND parent, RECT rect, const std::string& name) {
        HWND w = CreateTestWindow(
            ex, style, parent,
            [this](HWND w, UINT m, WPARAM wp, LPARAM) {
                // Zero means that b gives no answer of its own. The check on b keeps the answer
                // away from the other windows, so a child has to reach it through its parent.
                if (m == WM_MOUSEACTIVATE && w == b && mouseActivate != 0) return std::optional<LRESULT>(mouseActivate);
                if (m == WM_LBUTTONDOWN) pressed.push_back(names[w]);
                // The high bit of GetKeyState makes the value negative while the key is down. It
                // is sampled inside the handler because the state belongs to the message being
                // handled.
                if (m == WM_KEYDOWN || m == WM_SYSKEYDOWN) keyState.push_back(GetKeyState(VK_SHIFT) < 0);
                if (m == WM_CHAR || m == WM_SYSCHAR) typed.push_back(static_cast<char16_t>(wp));
                if (m == WM_MOUSEWHEEL) wheeled.push_back(names[w]);
                return std::optional<LRESULT>();
            },
            rect);
        // The name is stored after creation, so it is known to the handler for messages that
        // arrive once Make has returned.
        names[w] = name;
        return w;
    }
    // Names the windows that exist at this moment, so further windows have to be made before the
    // spy if their names are to appear in its lines.
    std::unique_ptr<MessageSpy> Spy() {
        auto spy = std::make_unique<MessageSpy>(kActivation);
        for (auto& [w, name] : names) spy->Name(w, name);
        return spy;
    }
    // As a member it is constructed before SetUp creates any window and outlives TearDown.
    FakeClock clock;
    HWND a, b, child;
    std::map<HWND, std::string> names;
    LRESULT mouseActivate = 0;
    std::vector<std::string> pressed;
    std::vector<bool> keyState;
    std::u16string typed;
    std::vector<std::string> wheeled;
};

TEST_F(Activation, APressOnAnInactiveWindowFollowsItsMouseActivateAnswer) {
    struct Case {
        LRESULT answer;
        bool activates;
        bool keepsPress;
    };
    // The four answers cover every combination of activating or not and of delivering or dropping
    // the button press.
    const Case cases[] = {{MA_ACTIVATE, true, true},
                          {MA_ACTIVATEANDEAT, true, false},
                          {MA_NOACTIVATE, false, true},
                          {MA_NOACTIVATEANDEAT, false, false}};
    for (const Case& c : cases) {
        // The cases that activate leave b active, so a is put back first. Clearing the presses and
        // creating the spy after the pump keeps this step out of the results.
        SetActiveWindow(a);
        PumpTranslated();
        pressed.clear();
        mouseActivate = c.answer;
        auto spy = Spy();
        // The point lies in b but outside the child, which covers 310..360 by 10..60 on the
        // screen.
        InjectMouseButton(MouseButton::kLeft, true, {400, 150});
        InjectMouseButton(MouseButton::kLeft, false, {400, 150});
        PumpTranslated();
        EXPECT_EQ(c.activates ? b : a, GetActiveWindow()) << c.answer;
        EXPECT_EQ(c.keepsPress ? std::vector<std::string>{"b"} : std::vector<std::string>{}, pressed) << c.answer;
        const auto lines = spy->Lines();
        ASSERT_FALSE(lines.empty());
        // The question comes first whatever the answer is, since the answer decides whether any
        // activation follows.
        EXPECT_EQ("sent 1 b WM_MOUSEACTIVATE", lines[0]);
        if (c.activates) {
            // The old window is deactivated completely before the new one is activated. The focus
            // moves last, because default handling of WM_ACTIVATE is what sets it.
            EXPECT_THAT(lines, ElementsAre("sent 1 b WM_MOUSEACTIVATE", "sent 1 a WM_NCACTIVATE",
                                           "sent 1 a WM_ACTIVATE", "sent 1 b WM_NCACTIVATE", "sent 1 b WM_ACTIVATE",
                                           "sent 2 a WM_KILLFOCUS", "sent 2 b WM_SETFOCUS"));
            for (const auto& e : spy->Entries()) {
                if (e.message == WM_ACTIVATE && e.window == b) {
                    // WA_CLICKACTIVE tells b that a mouse press activated it, as opposed to a
                    // call.
                    EXPECT_EQ(WA_CLICKACTIVE, LOWORD(e.wParam));
                }
                if (e.message == WM_ACTIVATE && e.window == a) {
                    // The window that loses activation is given the handle of the one that gains
                    // it.
                    EXPECT_EQ(reinterpret_cast<LPARAM>(b), e.lParam);
                }
            }
        }
    }
}

TEST_F(Activation, AChildAsksItsParentAndANoActivateRootIsNeverActivated) {
    mouseActivate = MA_NOACTIVATE;  // b answers for its child
    // Screen point 320,20 is 10,10 in the child, which starts at 300 + 10 and 0 + 10.
    // MA_NOACTIVATE suppresses the activation and not the press, so the child still records it.
    InjectMouseButton(MouseButton::kLeft, true, {320, 20});
    InjectMouseButton(MouseButton::kLeft, false, {320, 20});
    PumpTranslated();
    EXPECT_EQ(a, GetActiveWindow());
    EXPECT_THAT(pressed, ElementsAre("child"));

    // The handler answers for b alone, so mouseActivate has no effect on this window and its style
    // is what keeps it inactive.
    HWND popup = Make(WS_EX_NOACTIVATE, WS_POPUP | WS_VISIBLE, nullptr, {600, 0, 700, 100}, "popup");
    EXPECT_EQ(a, GetActiveWindow());  // shown without activation
    InjectMouseButton(MouseButton::kLeft, true, {650, 50});
    InjectMouseButton(MouseButton::kLeft, false, {650, 50});
    PumpTranslated();
    EXPECT_EQ(a, GetActiveWindow());
    EXPECT_THAT(pressed, ElementsAre("child", "popup"));
    DestroyWindow(popup);
}

TEST_F(Activation, SetFocusIntoAnInactiveWindowActivatesItsRootFirst) {
    auto spy = Spy();
    // The result is the focus holder from before the call, a, although b holds the focus for a
    // moment in between.
    EXPECT_EQ(a, SetFocus(child));
    EXPECT_EQ(child, GetFocus());
    EXPECT_EQ(b, GetActiveWindow());
    // Activating b gives b itself the focus first; a second pair of focus messages then moves it
    // on to the child.
    EXPECT_THAT(spy->Lines(), ElementsAre("sent 1 a WM_NCACTIVATE", "sent 1 a WM_ACTIVATE", "sent 1 b WM_NCACTIVATE",
                                          "sent 1 b WM_ACTIVATE", "sent 2 a WM_KILLFOCUS", "sent 2 b WM_SETFOCUS",
                                          "sent 1 b WM_KILLFOCUS", "sent 1 child WM_SETFOCUS"));
    // Each focus message names the other window.
    const auto entries = spy->Entries();
    // Entries 6 and 7 are that second pair: b loses the focus to the child, and the child receives
    // it from b.
    EXPECT_EQ(reinterpret_cast<WPARAM>(child), entries[6].wParam);
    EXPECT_EQ(reinterpret_cast<WPARAM>(b), entries[7].wParam);
}

TEST_F(Activation, DestroyingTheActivePopupActivatesItsOwner) {
    // For a popup the third argument is the owner, not a parent, so the rectangle is in screen
    // coordinates.
    HWND popup = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, b, {}, {50, 300, 150, 400});
    EXPECT_EQ(popup, GetActiveWindow());
    DestroyWindow(popup);
    EXPECT_EQ(b, GetActiveWindow());
    EXPECT_EQ(b, GetFocus());
    // Without an owner the next visible window of ours takes over.
    ShowWindow(b, SW_HIDE);
    EXPECT_EQ(a, GetActiveWindow());
}

TEST_F(Activation, AForeignActivationPassesItsHandleAndSetForegroundComesBack) {
    HWND foreign = platform::gui::CreateForeignWindow(4242, RECT{100, 100, 300, 300});
    // Done before the spy exists, so that the recorded sequence starts with the foreign
    // activation.
    SetFocus(a);
    auto spy = Spy();
    platform::gui::ActivateForeignWindow(foreign);
    EXPECT_EQ(nullptr, GetActiveWindow());
    EXPECT_EQ(nullptr, GetFocus());
    EXPECT_EQ(foreign, GetForegroundWindow());
    // No window of ours gains the focus, so a's WM_KILLFOCUS has no WM_SETFOCUS to go with it.
    EXPECT_THAT(spy->Lines(), ElementsAre("sent 1 a WM_NCACTIVATE", "sent 1 a WM_ACTIVATE", "sent 1 a WM_KILLFOCUS"));
    const auto entries = spy->Entries();
    EXPECT_EQ(WA_INACTIVE, LOWORD(entries[1].wParam));
    // The handle passed in lParam is identified by its process id and is not compared with foreign
    // directly.
    HWND other = reinterpret_cast<HWND>(entries[1].lParam);
    ASSERT_NE(nullptr, other);
    DWORD pid = 0;
    GetWindowThreadProcessId(other, &pid);
    EXPECT_EQ(4242u, pid);
    // Point 150,150 lies in both a and the foreign window, so the answer shows which of them is on
    // top.
    EXPECT_EQ(foreign, WindowFromPoint({150, 150}));  // raised over ours

    spy->Clear();
    EXPECT_TRUE(AllowSetForegroundWindow(4242));
    EXPECT_TRUE(SetForegroundWindow(a));
    EXPECT_EQ(a, GetForegroundWindow());
    EXPECT_EQ(a, GetFocus());
    EXPECT_THAT(spy->Lines(), ElementsAre("sent 1 a WM_NCACTIVATE", "sent 1 a WM_ACTIVATE", "sent 2 a WM_SETFOCUS"));
    platform::gui::DestroyForeignWindow(foreign);
}

TEST_F(Activation, ActivationLeavingOrReachingTheApplicationTellsEveryTopLevelWindowOfTheThread) {
    HWND hidden = Make(0, WS_POPUP, nullptr, {600, 0, 700, 100}, "hidden");
    HWND foreign = platform::gui::CreateForeignWindow(4242, RECT{100, 100, 300, 300});
    SetFocus(a);
    // The fixture's filter leaves out WM_ACTIVATEAPP, so this test builds its own spy. The hidden
    // window already exists and is named too.
    auto spy = std::make_unique<MessageSpy>(
        std::set<UINT>{WM_ACTIVATE, WM_NCACTIVATE, WM_ACTIVATEAPP, WM_KILLFOCUS, WM_SETFOCUS});
    for (auto& [w, name] : names) spy->Name(w, name);
    // Between windows of the application: no WM_ACTIVATEAPP.
    SetActiveWindow(b);
    SetActiveWindow(a);
    spy->Clear();

    platform::gui::ActivateForeignWindow(foreign);
    // The deactivated root first, then every top-level window of the thread (hidden ones too) with
    // the other side's thread (0: another process), then the focus goes.
    auto lines = spy->Lines();
    // Two deactivation messages, three WM_ACTIVATEAPP and one WM_KILLFOCUS. The assertion stops
    // the test before the iterator arithmetic below could run past the end.
    ASSERT_EQ(6u, lines.size());
    EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 2),
                ElementsAre("sent 1 a WM_NCACTIVATE", "sent 1 a WM_ACTIVATE"));
    // The order among the top-level windows is left open. The child is not top-level and gets no
    // message.
    EXPECT_THAT(
        std::vector<std::string>(lines.begin() + 2, lines.begin() + 5),
        UnorderedElementsAre("sent 1 a WM_ACTIVATEAPP", "sent 1 b WM_ACTIVATEAPP", "sent 1 hidden WM_ACTIVATEAPP"));
    EXPECT_EQ("sent 1 a WM_KILLFOCUS", lines[5]);
    for (const auto& e : spy->Entries()) {
        if (e.message == WM_ACTIVATEAPP) {
            EXPECT_EQ(std::make_pair(WPARAM{FALSE}, LPARAM{0}), std::make_pair(e.wParam, e.lParam));
        }
    }

    spy->Clear();
    SetForegroundWindow(b);
    lines = spy->Lines();
    ASSERT_EQ(6u, lines.size());
    // On the way back the order is reversed: the application is told first, and only then is b
    // activated and focused.
    EXPECT_THAT(
        std::vector<std::string>(lines.begin(), lines.begin() + 3),
        UnorderedElementsAre("sent 1 a WM_ACTIVATEAPP", "sent 1 b WM_ACTIVATEAPP", "sent 1 hidden WM_ACTIVATEAPP"));
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 3, lines.end()),
                ElementsAre("sent 1 b WM_NCACTIVATE", "sent 1 b WM_ACTIVATE", "sent 2 b WM_SETFOCUS"));
    for (const auto& e : spy->Entries()) {
        if (e.message == WM_ACTIVATEAPP) {
            EXPECT_EQ(WPARAM{TRUE}, e.wParam);
        }
    }
    DestroyWindow(hidden);
    platform::gui::DestroyForeignWindow(foreign);
}

TEST_F(Activation, KeyStateIsAsOfTheMessageBeingHandled) {
    SetFocus(a);
    // Everything is queued before the first key message is handled.
    InjectKey(VK_SHIFT, true);
    InjectKey('A', true, u"A");
    InjectKey('A', false);
    InjectKey(VK_SHIFT, false);
    InjectKey('B', true, u"b");
    InjectKey('B', false);
    // The asynchronous state already reflects the injected release, while GetKeyState below
    // follows the messages as they are retrieved.
    EXPECT_EQ(0, GetAsyncKeyState(VK_SHIFT));
    PumpTranslated();
    // Key presses alone are recorded, hence three entries for six injected events.
    EXPECT_THAT(keyState, ElementsAre(true, true, false));  // shift's own press, A's, B's
    EXPECT_EQ(u"Ab", typed);
    EXPECT_EQ(0, GetKeyState(VK_SHIFT) & 0x8000);
    EXPECT_EQ(1, GetKeyState(VK_SHIFT) & 1);  // toggled once
}

TEST_F(Activation, AltMakesSystemKeysAndNoFocusGivesThemToTheActiveWindow) {
    SetFocus(a);
    MessageSpy spy({WM_KEYDOWN, WM_SYSKEYDOWN, WM_SYSCHAR, WM_CHAR});
    InjectKey(VK_MENU, true);
    InjectKey('F', true, u"f");
    InjectKey('F', false);
    InjectKey(VK_MENU, false);
    PumpTranslated();
    std::vector<std::pair<UINT, WPARAM>> got;
    for (const auto& e : spy.Entries()) {
        // The spy also records messages that did not come through DispatchMessageW; counting
        // dispatched ones gives one entry per queued message.
        if (e.kind != MessageSpy::Kind::kDispatched) continue;
        got.emplace_back(e.message, e.wParam);
        if (e.message == WM_SYSKEYDOWN && e.wParam == 'F') {
            // Bit 29 of lParam is the context code, set while Alt is held.
            EXPECT_NE(0, e.lParam & (1 << 29));
        }
    }
    EXPECT_THAT(
        got, ElementsAre(std::pair<UINT, WPARAM>{WM_SYSKEYDOWN, VK_MENU}, std::pair<UINT, WPARAM>{WM_SYSKEYDOWN, 'F'},
                         std::pair<UINT, WPARAM>{WM_SYSCHAR, 'f'}));

    spy.Clear();
    // Without a focus window the keyboard goes to the active window a, as system messages even
    // though Alt is up.
    SetFocus(nullptr);
    InjectKey('X', true, u"x");
    PumpTranslated();
    std::vector<std::pair<HWND, UINT>> dispatched;
    for (const auto& e : spy.Entries())
        if (e.kind == MessageSpy::Kind::kDispatched) dispatched.emplace_back(e.window, e.message);
    EXPECT_THAT(dispatched, ElementsAre(std::pair<HWND, UINT>{a, WM_SYSKEYDOWN}, std::pair<HWND, UINT>{a, WM_SYSCHAR}));
    // Releases X so that the key is not left held down.
    InjectKey('X', false);
    PumpTranslated();
}

TEST_F(Activation, TranslateMessageTypesEachUtf16Unit) {
    SetFocus(a);
    struct Case {
        const char* name;
        std::vector<BYTE> modifiers;
        BYTE key;
        std::u16string text;
        std::u16string typed;
    };
    // The text comes from the injection, not from a keyboard layout. U+1F600 lies above 0xFFFF and
    // arrives as two messages, 0xD83D and 0xDE00; Ctrl turns 'a' (0x61) into 0x01.
    const Case cases[] = {
        {"e acute", {}, 'E', u"\u00e9", u"\u00e9"},
        {"euro", {}, 'E', u"\u20ac", u"\u20ac"},
        {"emoji", {}, VK_PACKET, u"\U0001F600", u"\xD83D\xDE00"},
        {"ctrl+a", {VK_CONTROL}, 'A', u"a", u"\x01"},
    };
    for (const Case& c : cases) {
        typed.clear();
        for (BYTE m : c.modifiers) InjectKey(m, true);
        InjectKey(c.key, true, c.text);
        InjectKey(c.key, false);
        for (BYTE m : c.modifiers) InjectKey(m, false);
        PumpTranslated();
        EXPECT_EQ(c.typed, typed) << c.name;
    }
}

TEST_F(Activation, HeldKeysRepeatWithThePreviousStateBit) {
    SetFocus(a);
    MessageSpy spy({WM_KEYDOWN, WM_KEYUP});
    InjectKey('R', true, u"r", 0x13);
    InjectKey('R', true, u"r", 0x13);
    InjectKey('R', false, u"", 0x13);
    PumpTranslated();
    std::vector<LPARAM> bits;
    for (const auto& e : spy.Entries())
        if (e.kind == MessageSpy::Kind::kDispatched) bits.push_back(e.lParam);
    ASSERT_EQ(3u, bits.size());
    // Scan code 0x13 sits in bits 16 to 23 above a repeat count of 1. The second press adds bit 30
    // (key was already down), giving 0x40130001, and the release sets bits 30 and 31, giving
    // 0xC0130001.
    EXPECT_EQ(static_cast<LPARAM>(0x00130001), bits[0]);
    EXPECT_EQ(static_cast<LPARAM>(0x40130001), bits[1]);
    EXPECT_EQ(static_cast<LPARAM>(0xC0130001u), bits[2]);
    EXPECT_EQ(u"rr", typed);
}

TEST_F(Activation, TheWheelTurnsTheFocusWindowAndClimbsToItsParent) {
    SetFocus(child);
    // The pointer is put over a to show that the focus, not the position, picks the receiver. The
    // child leaves the message unanswered, so default handling passes it to its parent b.
    InjectMouseMove({100, 100});  // over a: the focus still gets it
    InjectMouseWheel(-WHEEL_DELTA, {100, 100});
    PumpTranslated();
    EXPECT_THAT(wheeled, ElementsAre("child", "b"));
}

}  // namespace
}  // namespace vesku::test
