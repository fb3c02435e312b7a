// Windows and classes: creation and destruction order, handles, classes and their chains, window data.
#include "platform/gui/window/window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "platform/base/event.h"
#include "platform/base/handle.h"
#include "platform/base/last_error.h"
#include "platform/process/process.h"
#include "platform/process/thread.h"
#include "tests/support/gui/gui_test_support.h"
#include "tests/support/wide_text.h"

namespace vesku::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A spy built with this set records only these messages, so an expected list stays short.
// WM_WINDOWPOSCHANGED, for one, is not in it, and a case that needs it passes a set of its own.
const std::set<UINT> kLifeMessages = {WM_GETMINMAXINFO, WM_NCCREATE,     WM_NCCALCSIZE, WM_CREATE,  WM_SIZE,
                                      WM_MOVE,          WM_PARENTNOTIFY, WM_SHOWWINDOW, WM_DESTROY, WM_NCDESTROY};

// A handler that gives its window a name in the spy's lines, then leaves everything to the default.
TestHandler Named(MessageSpy& spy, std::string name, TestHandler then = {}) {
    // The lambda is mutable because it flips its own copy of named. The spy is held by reference,
    // so it has to be declared before the window and outlive it.
    return [&spy, name, then, named = false](HWND window, UINT message, WPARAM wParam,
                                             LPARAM lParam) mutable -> std::optional<LRESULT> {
        // The name is given on the first message, not after creation, because messages arrive
        // before CreateTestWindow has returned the handle.
        if (!named) {
            spy.Name(window, name);
            named = true;
        }
        // nullopt means the message goes on to the default procedure; a value is taken as the
        // answer.
        return then ? then(window, message, wParam, lParam) : std::nullopt;
    };
}

// The top-level window is asked for its size limits before WM_NCCREATE, while the child is not.
// The parent hears of the child last, once the child has finished its own WM_CREATE, WM_SIZE and
// WM_MOVE. Neither window has WS_VISIBLE, so WM_SHOWWINDOW does not appear.
TEST(WindowLife, TopLevelAndChildCreationSendTheirMessagesInOrder) {
    MessageSpy spy(kLifeMessages);
    HWND top = CreateTestWindow(0, WS_OVERLAPPEDWINDOW, nullptr, Named(spy, "top"));
    ASSERT_NE(nullptr, top);
    // The rectangle is left, top, right, bottom, so the child sits at (1, 2) and measures 30 by
    // 20. For a child the menu argument carries its id, here 7.
    HWND child =
        CreateTestWindow(0, WS_CHILD, top, Named(spy, "child"), {1, 2, 31, 22}, u"", reinterpret_cast<HMENU>(7));
    ASSERT_NE(nullptr, child);
    EXPECT_THAT(spy.Lines(),
                ElementsAre("sent 1 top WM_GETMINMAXINFO", "sent 1 top WM_NCCREATE", "sent 1 top WM_NCCALCSIZE",
                            "sent 1 top WM_CREATE", "sent 1 top WM_SIZE", "sent 1 top WM_MOVE",
                            "sent 1 child WM_NCCREATE", "sent 1 child WM_NCCALCSIZE", "sent 1 child WM_CREATE",
                            "sent 1 child WM_SIZE", "sent 1 child WM_MOVE", "sent 1 top WM_PARENTNOTIFY"));
    const auto entries = spy.Entries();
    // The notification packs the event into the low word and the child's id into the high word:
    // WM_CREATE with id 7 gives 0x00070001.
    EXPECT_EQ(MAKEWPARAM(WM_CREATE, 7), entries.back().wParam);
    EXPECT_EQ(reinterpret_cast<LPARAM>(child), entries.back().lParam);
    // Entries count from zero, so 9 is the tenth line above. The child has no border, so its
    // client size is the whole 31 - 1 by 22 - 2.
    EXPECT_EQ(MAKELPARAM(30, 20), entries[9].lParam);  // the child's WM_SIZE: its client size
    EXPECT_EQ(MAKELPARAM(1, 2), entries[10].lParam);   // WM_MOVE: its client origin in the parent
    DestroyWindow(top);
}

// A new child is announced to its parent, then to the parent's parent, and so on. A window with
// WS_EX_NOPARENTNOTIFY still receives the message but does not pass it up.
TEST(WindowLife, ParentNotifyClimbsUntilAWindowStopsIt) {
    MessageSpy spy({WM_PARENTNOTIFY});
    HWND top = CreateTestWindow(0, WS_OVERLAPPED, nullptr, Named(spy, "top"));
    HWND middle = CreateTestWindow(0, WS_CHILD, top, Named(spy, "middle"));
    HWND quiet = CreateTestWindow(WS_EX_NOPARENTNOTIFY, WS_CHILD, middle, Named(spy, "quiet"));
    // Creating middle has already notified top, and that line must not count below.
    spy.Clear();
    CreateTestWindow(0, WS_CHILD, middle);
    CreateTestWindow(0, WS_CHILD, quiet);                      // its parent stops the climb
    CreateTestWindow(WS_EX_NOPARENTNOTIFY, WS_CHILD, middle);  // tells nobody
    // The first child yields two lines, middle then top. The second yields only quiet's line, and
    // the third none, which makes three.
    EXPECT_THAT(spy.Lines(), ElementsAre("sent 1 middle WM_PARENTNOTIFY", "sent 1 top WM_PARENTNOTIFY",
                                         "sent 1 quiet WM_PARENTNOTIFY"));
    DestroyWindow(top);
}

// Creation can be refused at two points, with FALSE from WM_NCCREATE or -1 from WM_CREATE. Both
// must return null and leave a dead handle, but the messages that wind the window up differ.
TEST(WindowLife, RefusedCreationStillEndsTheWindow) {
    struct Case {
        UINT refusing;
        LRESULT answer;
        std::vector<std::string> expected;
    };
    // A window refused at WM_NCCREATE never reached WM_CREATE, so it gets no WM_DESTROY, just
    // WM_NCDESTROY. One refused at WM_CREATE goes through both.
    const Case cases[] = {
        {WM_NCCREATE, FALSE, {"sent 1 w WM_NCCREATE", "sent 1 w WM_NCDESTROY"}},
        {WM_CREATE,
         -1,
         {"sent 1 w WM_NCCREATE", "sent 1 w WM_NCCALCSIZE", "sent 1 w WM_CREATE", "sent 1 w WM_DESTROY",
          "sent 1 w WM_NCDESTROY"}},
    };
    for (const Case& c : cases) {
        MessageSpy spy(kLifeMessages);
        // The handle has to be caught inside the handler, since a refused creation returns null
        // and would leave nothing to check with IsWindow.
        HWND seen = nullptr;
        HWND made = CreateTestWindow(0, WS_CHILD | WS_VISIBLE, GetDesktopWindow(),
                                     Named(spy, "w", [&](HWND w, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
                                         seen = w;
                                         if (m == c.refusing) return c.answer;
                                         return std::nullopt;
                                     }));
        EXPECT_EQ(nullptr, made);
        EXPECT_FALSE(IsWindow(seen));
        EXPECT_THAT(spy.Lines(), ElementsAreArray(c.expected)) << MessageName(c.refusing);
    }
}

// Three orders meet here: owned popups end completely before the parent starts, WM_DESTROY runs
// from the parent down, and WM_NCDESTROY runs from the children up. A parent can thus still reach
// its children in WM_DESTROY, but not in WM_NCDESTROY.
TEST(WindowLife, DestroyingAParentEndsOwnedPopupsFirstThenDestroyParentFirstAndNcDestroyChildrenFirst) {
    MessageSpy spy({WM_PARENTNOTIFY, WM_SHOWWINDOW, WM_DESTROY, WM_NCDESTROY, WM_USER});
    HWND parent = CreateTestWindow(0, WS_OVERLAPPED | WS_VISIBLE, nullptr, Named(spy, "parent"));
    HWND first = CreateTestWindow(0, WS_CHILD | WS_VISIBLE, parent, Named(spy, "first"));
    HWND second = CreateTestWindow(0, WS_CHILD | WS_VISIBLE, parent, Named(spy, "second"));
    HWND popup = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, first, Named(spy, "popup"));
    EXPECT_EQ(parent, GetWindow(popup, GW_OWNER));  // owned by the root of the window given
    // Nothing pumps messages here, so this one is still queued when first is destroyed.
    PostMessageW(first, WM_USER, 0, 0x1234);        // a payload nobody will free
    spy.Clear();
    // The counter is a running total that other tests may have raised, so the difference is
    // compared and not the value.
    const uint64_t leaksBefore = platform::gui::DiscardedPayloadCount();
    ASSERT_TRUE(DestroyWindow(parent));
    // WM_PARENTNOTIFY and WM_SHOWWINDOW are watched to show that they do not occur: children that
    // go down with their parent do not notify it. The queued message is dropped right after its
    // window's WM_NCDESTROY, and 1024 is WM_USER in decimal.
    EXPECT_THAT(spy.Lines(),
                ElementsAre("sent 1 popup WM_DESTROY", "sent 1 popup WM_NCDESTROY", "sent 1 parent WM_DESTROY",
                            "sent 1 first WM_DESTROY", "sent 1 second WM_DESTROY", "sent 1 first WM_NCDESTROY",
                            "discarded first 1024", "sent 1 second WM_NCDESTROY", "sent 1 parent WM_NCDESTROY"));
    EXPECT_EQ(leaksBefore + 1, platform::gui::DiscardedPayloadCount());
    for (HWND w : {parent, first, second, popup}) EXPECT_FALSE(IsWindow(w));
}

// Destroying a child directly, unlike losing it along with its parent, tells the parent first,
// while the child's handle is still valid. The child is then hidden, which shows as
// WM_WINDOWPOSCHANGED without a WM_SHOWWINDOW, and destroyed after that.
TEST(WindowLife, AChildTellsItsParentWhenItIsDestroyedAndIsHiddenFirst) {
    MessageSpy spy({WM_PARENTNOTIFY, WM_SHOWWINDOW, WM_WINDOWPOSCHANGED, WM_DESTROY, WM_NCDESTROY});
    HWND parent = CreateTestWindow(0, WS_OVERLAPPED, nullptr, Named(spy, "parent"));
    HWND child = CreateTestWindow(0, WS_CHILD | WS_VISIBLE, parent, Named(spy, "child"));
    spy.Clear();
    DestroyWindow(child);
    EXPECT_THAT(spy.Lines(), ElementsAre("sent 1 parent WM_PARENTNOTIFY", "sent 1 child WM_WINDOWPOSCHANGED",
                                         "sent 1 child WM_DESTROY", "sent 1 child WM_NCDESTROY"));
    // The low word is the event and the high word the child's id, which is 0 because none was
    // given.
    EXPECT_EQ(MAKEWPARAM(WM_DESTROY, 0), spy.Entries().front().wParam);
    DestroyWindow(parent);
}

// Code may keep a handle after its window has gone. If values were reused, a late message could
// reach a stranger, so each new handle must be greater than the last even though the window before
// it is already destroyed.
TEST(WindowLife, HandlesRiseAndAreNeverReused) {
    HWND parent = CreateTestWindow(0, WS_OVERLAPPED, nullptr);
    uintptr_t last = reinterpret_cast<uintptr_t>(parent);
    std::vector<HWND> gone;
    for (int i = 0; i < 10000; ++i) {
        HWND child = CreateTestWindow(0, WS_CHILD, parent);
        ASSERT_GT(reinterpret_cast<uintptr_t>(child), last);
        last = reinterpret_cast<uintptr_t>(child);
        DestroyWindow(child);
        // Keeps ten samples, from rounds 0, 1000 and so on up to 9000.
        if (i % 1000 == 0) gone.push_back(child);
    }
    // An old handle has to fail with its own error, however many windows were made since.
    for (HWND old : gone) {
        EXPECT_FALSE(IsWindow(old));
        EXPECT_EQ(0, PostMessageW(old, WM_USER, 0, 0));
        EXPECT_EQ(ERROR_INVALID_WINDOW_HANDLE, GetLastError());
    }
    DestroyWindow(parent);
}

// Both kinds of handle are plain pointer-sized values, so a cast can bring one to the other's
// functions. Each side must reject the other's handle and leave the object behind it untouched.
TEST(WindowLife, WindowAndKernelHandlesAreNeverTakenForEachOther) {
    HWND window = CreateTestWindow(0, WS_OVERLAPPED, nullptr);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, event);
    EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(window)));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_TRUE(IsWindow(window));
    EXPECT_FALSE(IsWindow(reinterpret_cast<HWND>(event)));
    EXPECT_TRUE(CloseHandle(event));
    DestroyWindow(window);
}

// The WM_USER handler sends WM_USER + 1, whose handler destroys the window, and then carries on
// using the handle. The handler is still on the stack while its window ends, so its captured state
// must stay alive until the outer call returns.
TEST(WindowLife, AWindowDestroyingItselfTwoSendsDeepLeavesTheOuterCallsSafe) {
    MessageSpy spy({WM_USER, WM_USER + 1, WM_USER + 2, WM_DESTROY, WM_NCDESTROY});
    std::vector<LRESULT> afterwards;
    HWND window = CreateTestWindow(0, WS_OVERLAPPED, nullptr,
                                   Named(spy, "w", [&](HWND w, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
                                       if (m == WM_USER) {
                                           SendMessageW(w, WM_USER + 1, 0, 0);
                                           // By now the window is gone. The send must yield 0, not
                                           // the 5 that the handler would answer, and the user
                                           // data must read 0, not 42.
                                           afterwards.push_back(SendMessageW(w, WM_USER + 2, 0, 0));
                                           afterwards.push_back(GetWindowLongPtrW(w, GWLP_USERDATA));
                                           return 0;
                                       }
                                       if (m == WM_USER + 1) {
                                           DestroyWindow(w);
                                           return 0;
                                       }
                                       if (m == WM_USER + 2) return 5;
                                       return std::nullopt;
                                   }));
    SetWindowLongPtrW(window, GWLP_USERDATA, 42);
    EXPECT_EQ(0, SendMessageW(window, WM_USER, 0, 0));
    EXPECT_THAT(afterwards, ElementsAre(0, 0));  // the window is gone for the outer handler's calls
    // The number after "sent" is the nesting depth: WM_USER (1024) at 1, WM_USER + 1 (1025) at 2,
    // and the messages from DestroyWindow at 3. WM_USER + 2 is missing because it was never
    // delivered.
    EXPECT_THAT(spy.Lines(),
                ElementsAre("sent 1 w 1024", "sent 2 w 1025", "sent 3 w WM_DESTROY", "sent 3 w WM_NCDESTROY"));
    EXPECT_FALSE(IsWindow(window));
}

// Both windows carry the same title, so each search below shows which family of windows it looks
// through.
TEST(WindowLife, MessageOnlyWindowsAreNeverShownAndFoundUnderTheMessageParent) {
    HWND top = CreateTestWindow(0, WS_OVERLAPPED, nullptr, {}, {0, 0, 10, 10}, u"VeskuTrayWindow");
    HWND message = CreateTestWindow(0, WS_VISIBLE, HWND_MESSAGE, {}, {0, 0, 0, 0}, u"VeskuTrayWindow");
    ASSERT_NE(nullptr, message);
    // WS_VISIBLE was asked for at creation and still has no effect.
    EXPECT_FALSE(IsWindowVisible(message));
    // The title is matched without regard to case, and a null class or title matches anything.
    EXPECT_EQ(message, FindWindowExW(HWND_MESSAGE, nullptr, nullptr, u"veskutraywindow"));
    EXPECT_EQ(message, FindWindowExW(HWND_MESSAGE, nullptr, TestClassName(), nullptr));
    EXPECT_EQ(top, FindWindowW(nullptr, u"VeskuTrayWindow"));
    // The second argument is the window to start after. Nothing follows message, so the search
    // ends with null and does not wrap around.
    EXPECT_EQ(nullptr, FindWindowExW(HWND_MESSAGE, message, nullptr, u"VeskuTrayWindow"));
    EXPECT_NE(GetDesktopWindow(), GetAncestor(message, GA_PARENT));
    DestroyWindow(message);
    DestroyWindow(top);
}

// ---- Classes -------------------------------------------------------------------------------------

LRESULT Forward(const char16_t* base, std::vector<std::string>* log, const char* name, HWND w, UINT m, WPARAM wp,
                LPARAM lp) {
    // Only WM_USER is logged; otherwise the creation messages would fill the log too.
    if (m == WM_USER) log->push_back(name);
    WNDCLASSEXW info{};
    GetClassInfoExW(nullptr, base, &info);
    // The base procedure is looked up by class name on each message, so the base class must stay
    // registered for as long as windows of the derived class exist.
    return CallWindowProcW(info.lpfnWndProc, w, m, wp, lp);
}

// Window procedures are plain function pointers and cannot capture, so the chain records its path
// in this global, outermost level first.
std::vector<std::string> g_chain;
// Ends the chain. Its 77 travels back through each Forward call to the sender, which shows that
// results pass through as well as messages.
LRESULT BaseProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_USER) {
        g_chain.push_back("base");
        return 77;
    }
    return DefWindowProcW(w, m, wp, lp);
}
// Each level names its base outright. Asking the window for its class would give ChainTop at every
// level, and the chain would call itself without end.
LRESULT MiddleProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    return Forward(u"ChainBase", &g_chain, "middle", w, m, wp, lp);
}
LRESULT TopProc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return Forward(u"ChainMiddle", &g_chain, "top", w, m, wp, lp); }

// Builds a class from a copy of another, keeping its styles and extra bytes. The name and
// procedure are set after the copy because GetClassInfoExW fills them in too. Returns 0 if the
// base is unknown or the new name is taken.
ATOM Superclass(const char16_t* base, const char16_t* name, WNDPROC proc) {
    WNDCLASSEXW info{};
    info.cbSize = sizeof info;
    if (!GetClassInfoExW(nullptr, base, &info)) return 0;
    info.lpszClassName = name;
    info.lpfnWndProc = proc;
    return RegisterClassExW(&info);
}

TEST(WindowClasses, ThreeLevelSuperclassChainRunsEveryLevel) {
    WNDCLASSEXW base{};
    base.cbSize = sizeof base;
    base.style = CS_DBLCLKS;
    base.lpfnWndProc = BaseProc;
    base.cbWndExtra = 16;
    base.lpszClassName = u"ChainBase";
    ASSERT_NE(0, RegisterClassExW(&base));
    ASSERT_NE(0, Superclass(u"ChainBase", u"ChainMiddle", MiddleProc));
    // The base is named in lower case here and the window's class in upper case below, since class
    // names are matched without regard to case.
    ASSERT_NE(0, Superclass(u"chainmiddle", u"ChainTop", TopProc));
    HWND window = CreateWindowExW(0, u"CHAINTOP", u"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, window);
    EXPECT_EQ(77, SendMessageW(window, WM_USER, 0, 0));
    EXPECT_THAT(g_chain, ElementsAre("top", "middle", "base"));
    EXPECT_EQ(static_cast<ULONG_PTR>(CS_DBLCLKS),
              GetClassLongPtrW(window, GCL_STYLE));  // styles and extra bytes carry over
    EXPECT_EQ(16u, GetClassLongPtrW(window, GCL_CBWNDEXTRA));

    // For the same reason this counts as a duplicate of ChainTop and must be refused.
    EXPECT_EQ(0, Superclass(u"ChainBase", u"chaintop", TopProc));
    EXPECT_EQ(ERROR_CLASS_ALREADY_EXISTS, GetLastError());
    // A class cannot go while a window still uses it. Once the window is destroyed the same call
    // succeeds, and a repeat fails because the name is no longer registered.
    EXPECT_FALSE(UnregisterClassW(u"ChainTop", nullptr));
    EXPECT_EQ(ERROR_CLASS_HAS_WINDOWS, GetLastError());
    DestroyWindow(window);
    EXPECT_TRUE(UnregisterClassW(u"ChainTop", nullptr));
    EXPECT_FALSE(UnregisterClassW(u"ChainTop", nullptr));
}

TEST(WindowClasses, SystemClassesHaveTheirStylesAndAreFoundOnlyWithoutAModule) {
    struct Case {
        const char16_t* name;
        bool doubleClicks;
    };
    // The progress bar is the one class here without double clicks.
    const Case cases[] = {{u"Button", true},          {u"Static", true}, {u"Edit", true},
                          {u"ScrollBar", true},       {u"#32770", true}, {u"msctls_progress32", false},
                          {u"tooltips_class32", true}};
    for (const Case& c : cases) {
        WNDCLASSEXW info{};
        ASSERT_TRUE(GetClassInfoExW(nullptr, c.name, &info)) << Narrow(c.name);
        EXPECT_EQ(c.doubleClicks, (info.style & CS_DBLCLKS) != 0) << Narrow(c.name);
        EXPECT_NE(nullptr, info.hCursor);
        // Each system class has a procedure of its own, which a superclass calls on.
        EXPECT_NE(reinterpret_cast<WNDPROC>(DefWindowProcW), info.lpfnWndProc) << Narrow(c.name);
        // The same name with a module handle must find nothing, as these classes belong to no
        // module.
        EXPECT_FALSE(GetClassInfoExW(reinterpret_cast<HINSTANCE>(0x400000), c.name, &info)) << Narrow(c.name);
    }
    WNDCLASSEXW dialog{};
    // The atom 32770 and the name "#32770" are two ways to ask for the dialog class, and a
    // successful lookup returns the atom itself.
    EXPECT_EQ(32770, GetClassInfoExW(nullptr, MAKEINTATOM(32770), &dialog));
    EXPECT_EQ(DLGWINDOWEXTRA, dialog.cbWndExtra);
    EXPECT_FALSE(UnregisterClassW(u"Button", nullptr));
    INITCOMMONCONTROLSEX init{sizeof init, 0xFF};
    EXPECT_TRUE(InitCommonControlsEx(&init));
}

// ---- Window data ---------------------------------------------------------------------------------

std::vector<std::string> g_subclassLog;
// Each holds the procedure its subclass replaced. The value comes from SetWindowLongPtrW's return,
// so it is filled in just after the subclass is installed, and a message must not arrive in
// between.
WNDPROC g_firstPrevious = nullptr;
WNDPROC g_secondPrevious = nullptr;
LRESULT FirstSubclass(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_USER) g_subclassLog.push_back("first");
    return CallWindowProcW(g_firstPrevious, w, m, wp, lp);
}
LRESULT SecondSubclass(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_USER) g_subclassLog.push_back("second");
    return CallWindowProcW(g_secondPrevious, w, m, wp, lp);
}

// Installing a subclass swaps the window's procedure and hands back the one before, so the newest
// sits in front. The second one's previous procedure is therefore FirstSubclass, not the class
// procedure.
TEST(WindowData, SubclassesChainAndComeOffInReverse) {
    HWND window =
        CreateTestWindow(0, WS_OVERLAPPED, nullptr, [](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
            if (m == WM_USER) g_subclassLog.push_back("class");
            return std::nullopt;
        });
    const auto original = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, GWLP_WNDPROC));
    g_firstPrevious =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(FirstSubclass)));
    g_secondPrevious =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(SecondSubclass)));
    EXPECT_EQ(original, g_firstPrevious);
    SendMessageW(window, WM_USER, 0, 0);
    EXPECT_THAT(g_subclassLog, ElementsAre("second", "first", "class"));
    // Each step puts back the previous procedure and returns the one it takes off. Removing the
    // first subclass before the second would drop both at once, because the second is reached only
    // from the front.
    EXPECT_EQ(reinterpret_cast<LONG_PTR>(SecondSubclass),
              SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_secondPrevious)));
    EXPECT_EQ(reinterpret_cast<LONG_PTR>(FirstSubclass),
              SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_firstPrevious)));
    // Without this the three earlier entries would still be in the log.
    g_subclassLog.clear();
    SendMessageW(window, WM_USER, 0, 0);
    EXPECT_THAT(g_subclassLog, ElementsAre("class"));
    DestroyWindow(window);
}

// WM_STYLECHANGING hands the handler a pointer to the old and new styles before the change takes
// effect. What it writes to styleNew is what the window gets, and WM_STYLECHANGED then reports
// that final value.
TEST(WindowData, StyleChangingMayAlterTheNewStyle) {
    std::vector<std::pair<DWORD, DWORD>> changed;
    HWND window =
        CreateTestWindow(0, WS_OVERLAPPED, nullptr, [&](HWND, UINT m, WPARAM wp, LPARAM lp) -> std::optional<LRESULT> {
            // The cast is made for every message, but the pointer is followed only for the two
            // style messages, where lParam really is a STYLESTRUCT.
            auto* style = reinterpret_cast<STYLESTRUCT*>(lp);
            if (m == WM_STYLECHANGING && wp == static_cast<WPARAM>(GWL_STYLE)) style->styleNew |= WS_CLIPCHILDREN;
            if (m == WM_STYLECHANGED) changed.emplace_back(style->styleOld, style->styleNew);
            return std::nullopt;
        });
    const LONG_PTR before = GetWindowLongPtrW(window, GWL_STYLE);
    // The call returns the style from before, not the altered one. The new style gains WS_TABSTOP
    // from the caller and WS_CLIPCHILDREN from the handler, together 0x02010000.
    EXPECT_EQ(before, SetWindowLongPtrW(window, GWL_STYLE, before | WS_TABSTOP));
    EXPECT_EQ(before | WS_TABSTOP | WS_CLIPCHILDREN, GetWindowLongPtrW(window, GWL_STYLE));
    ASSERT_EQ(1u, changed.size());
    EXPECT_EQ(static_cast<DWORD>(before | WS_TABSTOP | WS_CLIPCHILDREN), changed[0].second);
    DestroyWindow(window);
}

TEST(WindowData, PointersAboveFourGigabytesSurviveUserDataExtraBytesAndResults) {
    // Needs more than 32 bits: any step that went through a 32-bit value would give back
    // 0x34567890.
    const LONG_PTR high = static_cast<LONG_PTR>(0x00007F1234567890ll);
    HWND window =
        CreateTestWindow(0, WS_OVERLAPPED, nullptr, [&](HWND w, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
            if (m == WM_USER) return GetWindowLongPtrW(w, GWLP_USERDATA);
            return std::nullopt;
        });
    EXPECT_EQ(0, SetWindowLongPtrW(window, GWLP_USERDATA, high));
    EXPECT_EQ(high, SendMessageW(window, WM_USER, 0, 0));
    // Zero or positive indexes are byte offsets into the window's extra bytes, so this uses the
    // second 8-byte slot, bytes 8 to 15.
    EXPECT_EQ(0, SetWindowLongPtrW(window, sizeof(LONG_PTR), high));
    EXPECT_EQ(high, GetWindowLongPtrW(window, sizeof(LONG_PTR)));
    // Offset 16 starts past the end, offset 9 would run one byte over it, and -100 is no known
    // index.
    for (int index : {static_cast<int>(2 * sizeof(LONG_PTR)), static_cast<int>(sizeof(LONG_PTR)) + 1, -100}) {
        // A return of 0 can also mean that the old value was 0, so the error is cleared first to
        // tell a failure apart.
        SetLastError(0);
        EXPECT_EQ(0, SetWindowLongPtrW(window, index, 1)) << index;
        EXPECT_EQ(ERROR_INVALID_INDEX, GetLastError()) << index;
    }
    DestroyWindow(window);
}

TEST(WindowData, DefaultProcedureKeepsTextIconsAndClosesOnRequest) {
    HWND window = CreateTestWindow(0, WS_OVERLAPPED, nullptr, {}, {0, 0, 10, 10}, u"first");
    // Room for three characters and the terminator, so "first" comes back as "fir".
    WCHAR text[4] = {};
    EXPECT_EQ(3, GetWindowTextW(window, text, 4));  // cut to the buffer
    EXPECT_EQ(u"fir", std::u16string(text));
    EXPECT_TRUE(SetWindowTextW(window, u"second"));
    EXPECT_EQ(6, GetWindowTextLengthW(window));
    const HICON icon = reinterpret_cast<HICON>(0x1234);
    // Setting an icon returns the one before, here none. The handle is just stored and given back.
    EXPECT_EQ(0, SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
    EXPECT_EQ(reinterpret_cast<LRESULT>(icon), SendMessageW(window, WM_GETICON, ICON_SMALL, 0));
    EXPECT_TRUE(IsWindowUnicode(window));
    // The default procedure turns SC_CLOSE into WM_CLOSE, and its answer to WM_CLOSE is to destroy
    // the window.
    SendMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_FALSE(IsWindow(window));
}

// The tree is top with children a and b, and a1 under a. A popup or overlapped window given a
// child as its parent is owned by that child's root, so popup and overlappedOwned both belong to
// top.
TEST(WindowTree, RelationsFollowCreationOrderAndOwnership) {
    HWND top = CreateTestWindow(0, WS_OVERLAPPED, nullptr);
    HWND a = CreateTestWindow(0, WS_CHILD, top);
    HWND b = CreateTestWindow(0, WS_CHILD, top);
    HWND a1 = CreateTestWindow(0, WS_CHILD, a);
    HWND popup = CreateTestWindow(0, WS_POPUP, a1);
    HWND overlappedOwned = CreateTestWindow(0, WS_OVERLAPPED, a);
    HWND desktopPopup = CreateTestWindow(0, WS_POPUP, GetDesktopWindow());
    EXPECT_EQ(a, GetWindow(top, GW_CHILD));
    EXPECT_EQ(b, GetWindow(a, GW_HWNDNEXT));
    EXPECT_EQ(top, GetParent(a));
    EXPECT_EQ(top, GetParent(popup));  // a popup's parent is its owner
    // GetParent reports an owner for popups only. An overlapped window has to be asked with
    // GW_OWNER.
    EXPECT_EQ(nullptr, GetParent(overlappedOwned));
    EXPECT_EQ(top, GetWindow(overlappedOwned, GW_OWNER));
    EXPECT_EQ(nullptr, GetWindow(desktopPopup, GW_OWNER));
    EXPECT_EQ(top, GetAncestor(a1, GA_ROOT));
    EXPECT_EQ(a, GetAncestor(a1, GA_PARENT));
    // The real parent of an owned popup is the desktop. GA_ROOTOWNER also follows owners and so
    // arrives at top, while IsChild does not.
    EXPECT_EQ(GetDesktopWindow(), GetAncestor(popup, GA_PARENT));
    EXPECT_EQ(top, GetAncestor(popup, GA_ROOTOWNER));
    EXPECT_TRUE(IsChild(top, a1));
    EXPECT_FALSE(IsChild(top, popup));

    std::vector<HWND> seen;
    // The callback has no captures, so that it converts to a function pointer, and the list
    // travels through lParam. Grandchildren are visited too, which is why a1 follows a.
    EnumChildWindows(
        top,
        [](HWND w, LPARAM p) {
            auto* out = reinterpret_cast<std::vector<HWND>*>(p);
            out->push_back(w);
            // The enumeration must cope with windows that vanish while it runs, and skip them.
            if (out->size() == 1) DestroyWindow(GetWindow(w, GW_HWNDNEXT));  // b: gone before its turn
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&seen));
    EXPECT_THAT(seen, ElementsAre(a, a1));
    DWORD process = 0;
    EXPECT_EQ(GetCurrentThreadId(), GetWindowThreadProcessId(a, &process));
    EXPECT_EQ(GetCurrentProcessId(), process);
    // This popup has no owner, so destroying top would leave it behind. The two owned windows go
    // along with top.
    DestroyWindow(desktopPopup);
    DestroyWindow(top);
    EXPECT_FALSE(IsWindow(popup));
    EXPECT_FALSE(IsWindow(overlappedOwned));
}

// A foreign window stands for one of another process. It has no thread here, so the thread id is 0
// while the process id is the 4242 it was created with.
TEST(WindowTree, ForeignWindowsHaveAProcessAndARectangleButTakeNoMessages) {
    HWND foreign = platform::gui::CreateForeignWindow(4242, RECT{5, 6, 105, 56});
    EXPECT_TRUE(IsWindow(foreign));
    DWORD process = 0;
    EXPECT_EQ(0u, GetWindowThreadProcessId(foreign, &process));
    EXPECT_EQ(4242u, process);
    RECT rect{};
    GetWindowRect(foreign, &rect);
    EXPECT_EQ(105, rect.right);
    // A send gives 0, and a post reports success even though no procedure is there to receive it.
    EXPECT_EQ(0, SendMessageW(foreign, WM_USER, 0, 0));
    EXPECT_TRUE(PostMessageW(foreign, WM_USER, 0, 0));
    // DestroyWindow refuses a foreign window, so it is ended through the layer's own function.
    EXPECT_FALSE(DestroyWindow(foreign));
    platform::gui::DestroyForeignWindow(foreign);
    EXPECT_FALSE(IsWindow(foreign));
}

}  // namespace
}  // namespace vesku::test
