/*
 * Checks the shared window helpers against windows built by CreateTestWindow. The filter test
 * walks one fixed tree of six descendants and compares each result, spelled as letters, with a
 * table of cases. The rectangle tests create plain popups and children and read back their edges.
 * Two tests install their own display record and put back the one SetDisplay returned, so later
 * tests see the earlier monitors; their checks are EXPECT, which continues after a failure and so
 * still reaches that restore.
 */
#include "ui/toolkit/dialogs/window_utilities.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/gui/window/display.h"
#include "platform/gui/window/window.h"
#include "tests/support/gui/gui_test_support.h"

namespace JUX {
namespace {

using vesku::test::CreateTestWindow;

// RECT has no equality operator, so the four edges are compared one by one.
bool Same(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// P: a (tab stop), b (hidden), c (disabled), d (control parent) { e (static), f (radio button) }.
struct Tree {
    // The walk order the cases expect is the creation order here, with d listed before its own
    // children e and f. Creating the windows in another order would change the expected strings.
    HWND parent, a, b, c, d, e, f;
    std::map<HWND, char> names;

    // Builds a handler that answers only WM_GETDLGCODE; for other messages it returns no value.
    // Only e and f get one, so only they can match the static and button filters.
    static vesku::test::TestHandler Code(UINT code) {
        return [code](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
            if (message == WM_GETDLGCODE) return code;
            return std::nullopt;
        };
    }
    Tree() {
        parent = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr);
        a = CreateTestWindow(0, WS_CHILD | WS_VISIBLE | WS_TABSTOP, parent);
        b = CreateTestWindow(0, WS_CHILD, parent);
        c = CreateTestWindow(0, WS_CHILD | WS_VISIBLE | WS_DISABLED, parent);
        d = CreateTestWindow(WS_EX_CONTROLPARENT, WS_CHILD | WS_VISIBLE, parent);
        e = CreateTestWindow(0, WS_CHILD | WS_VISIBLE, d, Code(DLGC_STATIC));
        f = CreateTestWindow(0, WS_CHILD | WS_VISIBLE, d, Code(DLGC_BUTTON | DLGC_RADIOBUTTON));
        names = {{a, 'a'}, {b, 'b'}, {c, 'c'}, {d, 'd'}, {e, 'e'}, {f, 'f'}};
    }
    // Destroying a window also destroys its descendants, so this one call ends the whole tree.
    ~Tree() { DestroyWindow(parent); }
    std::string Names(const std::deque<ChildWindowEntry>& list) {
        std::string out;
        // at() throws for a window outside the six, so a walk that listed the parent itself would
        // fail the test.
        for (const ChildWindowEntry& entry : list) out += names.at(entry.window);
        return out;
    }
};

TEST(WindowUtilities, ForEachChildWindowFiltersAndModes) {
    Tree tree;
    struct Case {
        const char* what;
        // The bits looked at are match | extra, and a bit found only in extra must be clear. Match
        // 0 with extra kChildVisible therefore lists just the hidden b, while kChildButton with
        // extra kChildRadioButton lists nothing, because f reports both codes.
        DWORD match, extra;
        ChildWalk mode;
        // A letter of the tree, or 0 for no reference window.
        char reference;
        bool listReference;
        const char* listed;
        // Position of the reference in the list, or -1 when it is not listed. In "abcdef" the
        // forced b is at 1; in "acdef" c is at 1 because b was filtered out. The single-match
        // modes expect -1 even with a reference.
        int result;
    } cases[] = {
        {"visible", kChildVisible, 0, ChildWalk::kAll, 0, false, "acdef", -1},
        {"visible and enabled", kChildVisible | kChildEnabled, 0, ChildWalk::kAll, 0, false, "adef", -1},
        {"hidden", 0, kChildVisible, ChildWalk::kAll, 0, false, "b", -1},
        {"not a control parent", 0, kChildControlParent, ChildWalk::kAll, 0, false, "abcef", -1},
        {"statics", kChildStatic, 0, ChildWalk::kAll, 0, false, "e", -1},
        {"buttons", kChildButton, 0, ChildWalk::kAll, 0, false, "f", -1},
        {"buttons that are not radio buttons", kChildButton, kChildRadioButton, ChildWalk::kAll, 0, false, "", -1},
        {"reference always listed", kChildVisible, 0, ChildWalk::kAll, 'b', true, "abcdef", 1},
        {"reference listed when it matches", kChildVisible, 0, ChildWalk::kAll, 'c', false, "acdef", 1},
        {"reference not listed", kChildVisible, 0, ChildWalk::kAll, 'b', false, "acdef", -1},
        {"last before", kChildVisible, 0, ChildWalk::kLastBefore, 'c', false, "a", -1},
        {"first after", kChildVisible, 0, ChildWalk::kFirstAfter, 'c', false, "d", -1},
        {"first after the last child", kChildVisible, 0, ChildWalk::kFirstAfter, 'f', false, "", -1},
        {"first", kChildVisible | kChildTabStop, 0, ChildWalk::kFirst, 0, false, "a", -1},
        {"last", kChildVisible, 0, ChildWalk::kLast, 0, false, "f", -1},
        {"direct children", kChildVisible, 0, ChildWalk::kDirectChildren, 0, false, "acd", -1},
    };
    // The table can hold only letters, since the handles exist only once the tree is built; this
    // map turns them back into windows.
    std::map<char, HWND> byName;
    for (auto& [window, name] : tree.names) byName[name] = window;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::deque<ChildWindowEntry> list;
        const HWND reference = c.reference != 0 ? byName.at(c.reference) : nullptr;
        EXPECT_EQ(ForEachChildWindow(c.match, tree.parent, list, reference, c.extra, c.mode, c.listReference),
                  c.result);
        EXPECT_EQ(tree.Names(list), c.listed);
    }
    std::deque<ChildWindowEntry> list;
    // The letters show only which windows were found, so one entry is also checked for the dialog
    // code and style recorded with it.
    const int index = ForEachChildWindow(kChildStatic, tree.parent, list, nullptr, 0, ChildWalk::kAll, false);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(list[0].dialogCode, static_cast<UINT>(DLGC_STATIC));
    EXPECT_EQ(list[0].style & WS_CHILD, static_cast<DWORD>(WS_CHILD));
    // A null parent gives 0, unlike the -1 of a real walk that has no reference.
    EXPECT_EQ(ForEachChildWindow(kChildVisible, nullptr, list, nullptr, 0, ChildWalk::kAll, false), 0);
}

TEST(WindowUtilities, WorkAreasComeFromTheNearestMonitor) {
    vesku::platform::gui::DisplayRecord two = vesku::platform::gui::DefaultDisplay();
    // The first monitor loses 40 pixels at the bottom of its work area, the second 30 at the top,
    // so each answer shows which monitor was picked.
    two.monitors = {{{0, 0, 1000, 800}, {0, 0, 1000, 760}, true}, {{1000, 0, 2000, 800}, {1000, 30, 2000, 800}}};
    const vesku::platform::gui::DisplayRecord previous = vesku::platform::gui::SetDisplay(two);
    RECT area{};
    // The point is on the second monitor but above its work area (10 < 30): the monitor is chosen
    // by its full rectangle.
    GetMonitorWorkAreaForPoint({1500, 10}, &area);
    EXPECT_TRUE(Same(area, {1000, 30, 2000, 800}));
    // This point lies on no monitor, so the nearest one must be used.
    GetMonitorWorkAreaForPoint({-50, 5}, &area);
    EXPECT_TRUE(Same(area, {0, 0, 1000, 760}));
    HWND window = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr, {}, {1200, 100, 1300, 200});
    GetMonitorWorkAreaForWindow(window, &area);
    EXPECT_TRUE(Same(area, {1000, 30, 2000, 800}));
    DestroyWindow(window);
    vesku::platform::gui::SetDisplay(previous);
}

TEST(WindowUtilities, NormalRectanglesOfHiddenAndMinimisedWindows) {
    // Starts with non-zero edges, so the check proves that a null window writes an empty
    // rectangle.
    RECT rect{1, 2, 3, 4};
    GetWindowNormalRect(nullptr, &rect);
    EXPECT_TRUE(Same(rect, {0, 0, 0, 0}));
    HWND top = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr, {}, {100, 100, 300, 250});
    // Child positions are relative to the parent's client area, which starts at (100, 100) here:
    // 10 + 100 gives the 110 expected below.
    HWND child = CreateTestWindow(0, WS_CHILD | WS_VISIBLE, top, {}, {10, 10, 50, 30});
    GetWindowNormalRect(top, &rect);
    EXPECT_TRUE(Same(rect, {100, 100, 300, 250}));
    GetWindowNormalRect(child, &rect);
    EXPECT_TRUE(Same(rect, {110, 110, 150, 130}));  // screen coordinates while shown
    // Only the root is minimised. The child's own state is unchanged, yet its answer must switch
    // too.
    ShowWindow(top, SW_MINIMIZE);
    GetWindowNormalRect(top, &rect);
    EXPECT_TRUE(Same(rect, {100, 100, 300, 250}));
    GetWindowNormalRect(child, &rect);
    EXPECT_TRUE(Same(rect, {10, 10, 50, 30}));  // the placement's rectangle, in the parent's client area
    DestroyWindow(top);
}

TEST(WindowUtilities, NormalRectanglesAreInScreenCoordinatesBesideABandAtTheTop) {
    vesku::platform::gui::DisplayRecord banded = vesku::platform::gui::DefaultDisplay();
    // The work area starts at (40, 30). Windows keeps the placement of an ordinary top-level
    // window relative to the work area, so 200, 200 is held as 160, 170 and needs the offset added
    // back.
    banded.monitors = {{{0, 0, 1000, 800}, {40, 30, 1000, 800}, true}};
    const vesku::platform::gui::DisplayRecord previous = vesku::platform::gui::SetDisplay(banded);
    HWND top = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr, {}, {200, 200, 400, 300});
    // The placement of a tool window is already in screen coordinates; adding the offset here
    // would give 540, 230.
    HWND tool = CreateTestWindow(WS_EX_TOOLWINDOW, WS_POPUP | WS_VISIBLE, nullptr, {}, {500, 200, 600, 300});
    ShowWindow(top, SW_MINIMIZE);
    ShowWindow(tool, SW_HIDE);
    RECT rect{};
    GetWindowNormalRect(top, &rect);
    EXPECT_TRUE(Same(rect, {200, 200, 400, 300}));
    GetWindowNormalRect(tool, &rect);
    EXPECT_TRUE(Same(rect, {500, 200, 600, 300}));
    DestroyWindow(top);
    DestroyWindow(tool);
    vesku::platform::gui::SetDisplay(previous);
}

TEST(WindowUtilities, ParentsOfChildrenOnlyAndFrameRefresh) {
    // The handler of top holds a reference to this counter, so the window must be destroyed before
    // the test returns.
    int frameChanges = 0;
    HWND top = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr,
                                [&](HWND, UINT message, WPARAM, LPARAM lParam) -> std::optional<LRESULT> {
                                    // Other position changes also send this message; only those
                                    // that carry the frame flag count.
                                    if (message == WM_WINDOWPOSCHANGED &&
                                        (reinterpret_cast<const WINDOWPOS*>(lParam)->flags & SWP_FRAMECHANGED)) {
                                        ++frameChanges;
                                    }
                                    return std::nullopt;
                                });
    HWND child = CreateTestWindow(0, WS_CHILD, top);
    // GetParent gives the owner for an owned popup, so this window shows that the helper depends
    // on WS_CHILD and not on that answer alone.
    HWND owned = CreateTestWindow(0, WS_POPUP, top);
    EXPECT_EQ(GetParentIfChild(child), top);
    EXPECT_EQ(GetParentIfChild(owned), nullptr);
    EXPECT_EQ(GetParentIfChild(top), nullptr);
    EXPECT_EQ(GetParentIfChild(nullptr), nullptr);
    RECT before{}, after{};
    GetWindowRect(top, &before);
    RefreshFrame(top);
    // Must add nothing, which is why the count below stays at 1.
    RefreshFrame(nullptr);
    GetWindowRect(top, &after);
    EXPECT_EQ(frameChanges, 1);
    EXPECT_TRUE(Same(before, after));
    // Goes first, because destroying an owner also destroys the windows it owns.
    DestroyWindow(owned);
    DestroyWindow(top);
}

}  // namespace
}  // namespace JUX
