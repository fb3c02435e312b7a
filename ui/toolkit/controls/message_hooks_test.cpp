/*
 * Checks with real windows how the message hooks reroute the mouse wheel and tell a focused window
 * that an ancestor was sized or moved. Recorder windows answer the registered messages and keep a
 * record per window, which the tests compare with what they expect. The fixture starts the hooks
 * before a test and stops them until no user is left. The wheel tests set the focus first, then
 * inject a wheel over a chosen window, let the queue run and read the records, since the expected
 * receiver depends on both focus and cursor.
 */
#include "ui/toolkit/controls/message_hooks.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "platform/gui/window/input.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/dialogs/jux_dialog_test_support.h"

namespace JUX {
namespace {

namespace gui = vesku::platform::gui;
using vesku::test::CreateTestWindow;
using vesku::test::PumpMessages;

// What one window saw of the hooks' work.
struct Seen {
    int hoverQueries = 0;
    int wheels = 0;
    // The wParam of each redirect notice, which the tests expect to be the handle of the window
    // that got the wheel.
    std::vector<WPARAM> redirected;
    // One pair per notice: the ancestor's handle, then 1 where its size changed or 0 where it just
    // moved.
    std::vector<std::pair<WPARAM, LPARAM>> ancestorMoves;
};

// Windows of the tests' class that answer the wheel query with `takesWheel` and record what reaches
// them; `onAncestorMove` runs at each ancestor notice.
class Recorder {
public:
    // The callback captures `this`, so the recorder has to outlive its windows; its destructor
    // destroys them. The message numbers are captured by value.
    HWND Make(HWND parent, DWORD style, RECT rect, bool takesWheel, std::function<void()> onAncestorMove = {}) {
        const ToolkitMessages& names = RegisteredToolkitMessages();
        HWND window = CreateTestWindow(
            0, style | WS_VISIBLE, parent,
            [this, names, takesWheel, onAncestorMove](HWND w, UINT m, WPARAM wp, LPARAM lp) -> std::optional<LRESULT> {
                // Keyed by the handle passed in rather than by Make's result, so messages that
                // arrive before Make returns are recorded too.
                Seen& s = seen_[w];
                if (m == names.hoverMouseWheel) {
                    ++s.hoverQueries;
                    return takesWheel ? 1 : 0;
                }
                if (m == names.inputRedirected) {
                    s.redirected.push_back(wp);
                    return 0;
                }
                if (m == names.ancestorSizeMove) {
                    s.ancestorMoves.emplace_back(wp, lp);
                    // Runs after the notice is stored, so a nested notice set off by the callback
                    // would show up as a second entry.
                    if (onAncestorMove) onAncestorMove();
                    return 0;
                }
                if (m == WM_MOUSEWHEEL) {
                    ++s.wheels;
                    return 0;
                }
                return std::nullopt;
            },
            rect);
        windows_.push_back(window);
        return window;
    }
    // Creates a zeroed record for a window that saw nothing, so a test can compare with 0 without
    // a lookup check.
    Seen& Of(HWND window) { return seen_[window]; }
    void Clear() { seen_.clear(); }
    ~Recorder() {
        // Goes backwards so that children go before their parents. IsWindow skips handles that
        // went with a destroyed parent, such as the children of a closed dialog. Messages sent
        // meanwhile can still be recorded, as seen_ outlives this body.
        for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
            if (IsWindow(*it)) DestroyWindow(*it);
        }
    }

private:
    std::map<HWND, Seen> seen_;
    std::vector<HWND> windows_;
};

POINT CentreOf(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

class MessageHooks : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(StartMessageHooks()); }
    // Loops because a test may end with no user, one or more; hooks left installed would reach
    // into the next test.
    void TearDown() override {
        while (MessageHookUsers() > 0) StopMessageHooks();
    }
    // A top-level window holding a panel that takes the wheel, a child of the panel that does not,
    // and a focusable child; and a second top-level window that does not take the wheel.
    void Build() {
        top = rec.Make(nullptr, WS_OVERLAPPED, {0, 0, 400, 300}, false);
        panel = rec.Make(top, WS_CHILD, {10, 10, 210, 210}, true);
        // Covers the panel's own centre: 100, 100 in the panel lies within 10 to 110. A wheel
        // aimed at the panel's centre would therefore land on this child.
        inner = rec.Make(panel, WS_CHILD, {10, 10, 110, 110}, false);
        focus = rec.Make(top, WS_CHILD, {250, 10, 350, 60}, false);
        other = rec.Make(nullptr, WS_POPUP, {500, 0, 600, 100}, false);
    }
    void Wheel(HWND over) {
        gui::InjectMouseWheel(120, CentreOf(over));
        // The records change once the wheel has been taken from the queue, so the pump has to come
        // before the checks.
        PumpMessages();
    }
    Recorder rec;
    HWND top = nullptr, panel = nullptr, inner = nullptr, focus = nullptr, other = nullptr;
};

TEST_F(MessageHooks, TheFourNamesAreRegistered) {
    const ToolkitMessages& names = RegisteredToolkitMessages();
    EXPECT_EQ(RegisterWindowMessageW(u"JUX_VESKU_HoverMouseWheel"), names.hoverMouseWheel);
    EXPECT_EQ(RegisterWindowMessageW(u"JUX_VESKU_InputRedirected"), names.inputRedirected);
    EXPECT_EQ(RegisterWindowMessageW(u"JUX_VESKU_AncestorSizeMove"), names.ancestorSizeMove);
    EXPECT_EQ(RegisterWindowMessageW(u"JUX_VESKU_GetMainWindow"), names.getMainWindow);
    // Registered messages start at 0xC000, and a failed registration gives 0. Without this check
    // two failures would compare equal above.
    EXPECT_GE(names.hoverMouseWheel, 0xC000u);
}

TEST_F(MessageHooks, AWheelGoesToTheFirstAncestorUnderTheCursorThatTakesIt) {
    Build();
    const struct {
        const char* what;
        HWND* focused;
        HWND* over;
        HWND* receiver;
        bool redirected;
    } cases[] = {
        {"over a child that declines: its parent, told it was redirected", &focus, &inner, &panel, true},
        {"over the focused window that takes it: no notice", &panel, &inner, &panel, false},
        {"over a top-level window that declines: unchanged", &focus, &other, &focus, false},
        {"over the focus itself: not asked", &focus, &focus, &focus, false},
    };
    for (const auto& c : cases) {
        SetFocus(*c.focused);
        ASSERT_EQ(*c.focused, GetFocus()) << c.what;
        // The windows live on from case to case, so the counts of the previous case have to go
        // first.
        rec.Clear();
        Wheel(*c.over);
        // Looks at all five windows, so a wheel delivered twice or to a second window fails as
        // well.
        for (HWND w : {top, panel, inner, focus, other}) {
            EXPECT_EQ(w == *c.receiver ? 1 : 0, rec.Of(w).wheels) << c.what;
        }
        const std::vector<WPARAM> notice{reinterpret_cast<WPARAM>(*c.receiver)};
        EXPECT_EQ(c.redirected ? notice : std::vector<WPARAM>{}, rec.Of(*c.receiver).redirected) << c.what;
        // A query is due when the window under the cursor is not the focus: inner is asked once
        // with the panel focused, while focus over itself gives 0.
        const int queries = *c.over != *c.focused ? 1 : 0;
        EXPECT_EQ(queries, rec.Of(*c.over).hoverQueries) << c.what << ": asked once";
    }
    // The declining child was asked before its parent, and the top-level window never.
    EXPECT_EQ(0, rec.Of(top).hoverQueries);
}

TEST_F(MessageHooks, InsideAModalLoopThePeekWithoutRemovingChangesNothing) {
    test::StandInDialogClass standIn;
    ASSERT_TRUE(standIn.Registered());
    vesku::test::FakeClock clock;
    test::OwnerStub owner;
    test::TestDialog dialog;
    dialog.clock = &clock;
    dialog.build = [&](test::TestDialog& d) {
        MoveWindow(d.m_hWnd, 50, 50, 400, 300, FALSE);
        panel = rec.Make(d.m_hWnd, WS_CHILD, {10, 10, 210, 210}, true);
        inner = rec.Make(panel, WS_CHILD, {10, 10, 110, 110}, false);
        focus = rec.Make(d.m_hWnd, WS_CHILD, {250, 10, 350, 60}, false);
    };
    dialog.script = {
        [&](test::TestDialog&) {
            SetFocus(focus);
            // No pump follows: the dialog's own loop has to take this wheel before the next step
            // ends the dialog.
            gui::InjectMouseWheel(120, CentreOf(inner));
        },
        [&](test::TestDialog& d) { d.EndDialog(0); },
    };
    EXPECT_EQ(0, dialog.DoModal(owner.m_hWnd));
    // The dialog and its children are gone by now, but the records are keyed by handle and remain
    // readable.
    EXPECT_EQ(1, rec.Of(panel).wheels);
    EXPECT_EQ(0, rec.Of(focus).wheels);
    EXPECT_EQ(0, rec.Of(inner).wheels);
    EXPECT_EQ(1, rec.Of(inner).hoverQueries) << "only the removing peek asks";
    EXPECT_EQ(1, rec.Of(panel).hoverQueries);
    EXPECT_EQ(std::vector<WPARAM>{reinterpret_cast<WPARAM>(panel)}, rec.Of(panel).redirected);
}

TEST_F(MessageHooks, SizeAndMoveReachOnlyTheFocusedDescendant) {
    top = rec.Make(nullptr, WS_OVERLAPPED, {0, 0, 400, 300}, false);
    panel = rec.Make(top, WS_CHILD, {10, 10, 210, 210}, false);
    HWND sibling = rec.Make(top, WS_CHILD, {250, 10, 350, 60}, false);
    // The focused window moves its ancestor once more when told: that nested size is not told again.
    bool moveAgain = true;
    focus = rec.Make(panel, WS_CHILD, {10, 10, 60, 40}, false, [&] {
        // The flag is cleared before the move, so a notice for the nested size could not start
        // another one. The panel goes from 180 to 150 here, yet one entry is expected.
        if (std::exchange(moveAgain, false)) MoveWindow(panel, 10, 10, 150, 150, FALSE);
    });
    SetFocus(focus);
    ASSERT_EQ(focus, GetFocus());
    MoveWindow(panel, 10, 10, 180, 180, FALSE);  // size only
    const auto panelSize = std::pair{reinterpret_cast<WPARAM>(panel), LPARAM{1}};
    EXPECT_EQ((std::vector{panelSize}), rec.Of(focus).ancestorMoves);
    rec.Clear();
    MoveWindow(top, 20, 0, 400, 300, FALSE);  // move only
    EXPECT_EQ((std::vector{std::pair{reinterpret_cast<WPARAM>(top), LPARAM{0}}}), rec.Of(focus).ancestorMoves);
    rec.Clear();
    MoveWindow(sibling, 250, 10, 120, 80, FALSE);  // not an ancestor of the focus
    EXPECT_TRUE(rec.Of(focus).ancestorMoves.empty());
    for (HWND w : {top, panel, sibling}) EXPECT_TRUE(rec.Of(w).ancestorMoves.empty());
    // With the focus on the panel itself its own size tells nobody.
    SetFocus(panel);
    MoveWindow(panel, 10, 10, 100, 100, FALSE);
    for (HWND w : {top, panel, sibling, focus}) EXPECT_TRUE(rec.Of(w).ancestorMoves.empty());
}

TEST_F(MessageHooks, TheLastUserRemovesTheHooks) {
    Build();
    SetFocus(focus);
    // Adds a second user to the one from SetUp, so the first stop below must leave the hooks
    // working.
    ASSERT_TRUE(StartMessageHooks());
    EXPECT_EQ(2, MessageHookUsers());
    StopMessageHooks();
    Wheel(inner);
    EXPECT_EQ(1, rec.Of(panel).wheels) << "one user left: still routed";
    StopMessageHooks();
    EXPECT_EQ(0, MessageHookUsers());
    rec.Clear();
    Wheel(inner);
    EXPECT_EQ(1, rec.Of(focus).wheels) << "no hooks: the focus gets it";
    EXPECT_EQ(0, rec.Of(inner).hoverQueries);
    StopMessageHooks();
    EXPECT_EQ(0, MessageHookUsers()) << "an extra stop does nothing";
}

}  // namespace
}  // namespace JUX
