// The browser layer under X: the browser's own window on an Xvfb of the test's own, found by its pid,
// transient for the dialog, without a frame, and kept on the panel's rectangle.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/browser/browser.h"
#include "platform/gui/window/display.h"
#include "platform/gui/window/window.h"
#include "platform/gui/x11/x11_display.h"
#include "platform/process/process.h"
#include "platform/time/clock.h"
#include "tests/e2e/desktop_runner.h"
#include "tests/e2e/xvfb_runner.h"
#include "tests/support/gui/gui_test_support.h"
#include "tests/support/temp_dir.h"

// Xlib's names (None, Status, ...) clash with others: its headers come last.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on

namespace vesku::platform::gui {
namespace {

class Events : public IBrowserEvents {
public:
    void OnBeforeNavigate(const BrowserBeforeNavigate& request) override {
        browser->AnswerBeforeNavigate(request.id, true);
    }
    void OnNavigateComplete(const BrowserNavigateComplete& complete) override { completes.push_back(complete); }
    void OnNavigateError(const BrowserNavigateError& error) override { errors.push_back(error); }
    IBrowser* browser = nullptr;
    std::vector<BrowserNavigateComplete> completes;
    std::vector<BrowserNavigateError> errors;
};

// What another X client sees of the browser's window.
struct Seen {
    Window window = 0;
    int x = 0, y = 0, width = 0, height = 0;
    Window transientFor = 0;
    bool undecorated = false;
};

bool PidIs(Display* display, Window window, unsigned long pid) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    bool same = false;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr && count == 1) {
        same = *reinterpret_cast<unsigned long*>(data) == pid;
    }
    if (data != nullptr) XFree(data);
    return same;
}

Seen Look(Display* display, unsigned long pid) {
    Seen seen;
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
    for (unsigned int i = 0; i < count && seen.window == 0; ++i) {
        XWindowAttributes attributes{};
        if (!PidIs(display, children[i], pid) || !XGetWindowAttributes(display, children[i], &attributes) ||
            attributes.map_state != IsViewable || attributes.override_redirect) {
            continue;
        }
        seen.window = children[i];
        Window child;
        XTranslateCoordinates(display, children[i], DefaultRootWindow(display), 0, 0, &seen.x, &seen.y, &child);
        seen.width = attributes.width;
        seen.height = attributes.height;
        XGetTransientForHint(display, children[i], &seen.transientFor);
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        const Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
        if (XGetWindowProperty(display, children[i], motif, 0, 5, False, motif, &type, &format, &items, &after,
                               &data) == Success &&
            data != nullptr && items >= 3) {
            const auto* hints = reinterpret_cast<unsigned long*>(data);
            seen.undecorated = (hints[0] & 2) != 0 && hints[2] == 0;
        }
        if (data != nullptr) XFree(data);
    }
    if (children != nullptr) XFree(children);
    return seen;
}

// An Xvfb of the test's own (with a window manager and a panel when the test asks for a desktop), our
// display on it, a second connection looking at it, and the dialog with the browser on its panel.
class BrowserUnderX : public ::testing::Test {
protected:
    // Skips the test program (77) without the tools, failing instead under CI.
    void Begin(bool desktop) {
        const bool ci = getenv("CI") != nullptr && std::string(getenv("CI")) == "true";
        if (!test::Xvfb::Installed() || system("command -v chromium >/dev/null 2>&1") != 0 ||
            (desktop && !test::Desktop::Installed())) {
            std::fprintf(stderr, "Xvfb, chromium or the desktop (xfwm4, xfce4-panel, dbus-daemon) is not installed\n");
            if (ci) FAIL() << "missing under CI";
            std::exit(77);
        }
        setenv("HOME", m_home.path().c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        m_server = std::make_unique<test::Xvfb>();
        ASSERT_TRUE(m_server->ready());
        if (desktop) {
            m_desktop = std::make_unique<test::Desktop>(m_server->display());
            ASSERT_TRUE(m_desktop->ready()) << "the window manager or the panel did not come up";
            m_desktop->Export();
        }
        m_previous = CurrentDisplay();
        ASSERT_TRUE(StartX11Display(m_server->display().c_str()));
        m_started = true;
        other = XOpenDisplay(m_server->display().c_str());
        ASSERT_NE(nullptr, other);
    }
    void TearDown() override {
        browser.reset();
        if (dialog != nullptr) DestroyWindow(dialog);
        if (other != nullptr) XCloseDisplay(other);
        if (m_started) {
            StopX11Display();
            SetDisplay(m_previous);
        }
    }

    // The dialog at dialogRect and the browser on its panel, its page loaded; the browser's pid.
    unsigned long OpenBrowser(const RECT& dialogRect, const RECT& panel) {
        dialog = test::CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr, {}, dialogRect, u"Sign in");
        test::PumpMessages();
        BrowserOptions options;
        options.owner = dialog;
        browser = CreateBrowser(&events, options);
        events.browser = browser.get();
        browser->Place(panel, true);
        if (!browser->Start()) return 0;
        browser->Navigate(u"data:text/html,<body style='background:%231fa37c'>");
        if (!PumpUntil([&] { return !events.completes.empty(); })) return 0;
        // The window's own empty first page, however late it loads, is never the page that completed.
        EXPECT_NE(u"data:text/html,", events.completes.front().url);
        if (browser->ForeignWindow() == nullptr) return 0;
        // The browser's main process is our child; its window carries its pid.
        unsigned long pid = 0;
        GetWindowThreadProcessId(browser->ForeignWindow(), reinterpret_cast<DWORD*>(&pid));
        return pid;
    }

    // Runs our messages until done() holds, within one generous bound for the whole test.
    bool PumpUntil(const std::function<bool()>& done) {
        while (!done() && GetTickCount64() < m_deadline) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
            test::PumpMessages();
        }
        return done();
    }

    Display* other = nullptr;
    HWND dialog = nullptr;
    Events events;
    std::unique_ptr<IBrowser> browser;

private:
    test::TempDir m_home;
    std::unique_ptr<test::Xvfb> m_server;
    std::unique_ptr<test::Desktop> m_desktop;
    DisplayRecord m_previous;
    bool m_started = false;
    const ULONGLONG m_deadline = GetTickCount64() + 90000;
};

TEST_F(BrowserUnderX, WindowIsFoundTransientUndecoratedAndKeptOnThePanelsRectangle) {
    ASSERT_NO_FATAL_FAILURE(Begin(false));
    const RECT panel{100, 120, 500, 420};
    const unsigned long pid = OpenBrowser({50, 40, 650, 540}, panel);
    ASSERT_NE(0u, pid);
    Seen seen;
    ASSERT_TRUE(PumpUntil([&] {
        seen = Look(other, pid);
        return seen.window != 0 && seen.x == panel.left && seen.y == panel.top &&
               seen.width == panel.right - panel.left && seen.height == panel.bottom - panel.top;
    })) << seen.x
        << "," << seen.y << " " << seen.width << "x" << seen.height;
    EXPECT_EQ(X11WindowOf(dialog), seen.transientFor);
    EXPECT_TRUE(seen.undecorated);
    // The dialog moved: the browser follows.
    const RECT moved{160, 150, 560, 450};
    browser->Place(moved, true);
    EXPECT_TRUE(PumpUntil([&] {
        seen = Look(other, pid);
        return seen.x == moved.left && seen.y == moved.top;
    })) << seen.x
        << "," << seen.y;
    // The page hidden (another page of the dialog shows): with no window manager to minimise it, the
    // window leaves the screen, and comes back on the panel when the page shows again.
    browser->Place(moved, false);
    EXPECT_TRUE(PumpUntil([&] { return Look(other, pid).window == 0; }));
    browser->Place(moved, true);
    EXPECT_TRUE(PumpUntil([&] {
        seen = Look(other, pid);
        return seen.window != 0 && seen.x == moved.left && seen.y == moved.top;
    })) << seen.x
        << "," << seen.y;
}

// The browser's client window under a window manager (inside a frame, one level down), shown or not.
Window FindFramed(Display* display, unsigned long pid) {
    Window found = 0;
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        Window* inner = nullptr;
        unsigned int innerCount = 0;
        if (!XQueryTree(display, children[i], &root, &parent, &inner, &innerCount)) continue;
        for (unsigned int j = 0; j < innerCount && found == 0; ++j) {
            XWindowAttributes attributes{};
            if (PidIs(display, inner[j], pid) && XGetWindowAttributes(display, inner[j], &attributes) &&
                attributes.map_state == IsViewable) {
                found = inner[j];
            }
        }
        if (inner != nullptr) XFree(inner);
    }
    if (children != nullptr) XFree(children);
    return found;
}

// The atoms of a window's list property (_NET_WM_STATE, _NET_CLIENT_LIST), as names or window ids.
std::vector<unsigned long> ListProperty(Display* display, Window window, const char* name, Atom type) {
    std::vector<unsigned long> values;
    Atom actual;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, type, &actual, &format,
                           &items, &after, &data) == Success &&
        data != nullptr && format == 32) {
        const auto* longs = reinterpret_cast<const unsigned long*>(data);
        values.assign(longs, longs + items);
    }
    if (data != nullptr) XFree(data);
    return values;
}

bool Holds(const std::vector<unsigned long>& values, unsigned long value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// On a desktop (a window manager, a panel with a task list): each time the page shows, the browser's window
// sits on the dialog's browser area, however often it was hidden in between (a failed sign-in's "retry"),
// it is never a task of its own, and while the page is hidden it is withdrawn, not minimised on the task list.
TEST_F(BrowserUnderX, OnADesktopTheWindowSitsOnThePanelEachTimeItShowsAndIsNeverATask) {
    ASSERT_NO_FATAL_FAILURE(Begin(true));
    const Window root = DefaultRootWindow(other);
    const Atom skipTaskbar = XInternAtom(other, "_NET_WM_STATE_SKIP_TASKBAR", False);
    const Atom skipPager = XInternAtom(other, "_NET_WM_STATE_SKIP_PAGER", False);
    RECT panel{260, 230, 840, 690};
    const unsigned long pid = OpenBrowser({200, 150, 900, 750}, panel);
    ASSERT_NE(0u, pid);
    Window window = 0;
    ASSERT_TRUE(PumpUntil([&] { return (window = FindFramed(other, pid)) != 0; })) << "never framed";
    int x = 0, y = 0;
    XWindowAttributes attributes{};
    const auto onPanel = [&] {
        Window child;
        XTranslateCoordinates(other, window, root, 0, 0, &x, &y, &child);
        return XGetWindowAttributes(other, window, &attributes) && attributes.map_state == IsViewable &&
               x == panel.left && y == panel.top && attributes.width == panel.right - panel.left &&
               attributes.height == panel.bottom - panel.top;
    };
    const auto offTaskList = [&] {
        const auto states = ListProperty(other, window, "_NET_WM_STATE", XA_ATOM);
        return Holds(states, skipTaskbar) && Holds(states, skipPager);
    };
    const auto withdrawn = [&] {
        const auto wmState = ListProperty(other, window, "WM_STATE", XInternAtom(other, "WM_STATE", False));
        return XGetWindowAttributes(other, window, &attributes) && attributes.map_state == IsUnmapped &&
               (wmState.empty() || wmState[0] == WithdrawnState) &&
               !Holds(ListProperty(other, root, "_NET_CLIENT_LIST", XA_WINDOW), window);
    };
    EXPECT_TRUE(PumpUntil(onPanel)) << x << "," << y << " " << attributes.width << "x" << attributes.height;
    EXPECT_TRUE(PumpUntil(offTaskList)) << "listed";
    // Hidden until the window manager let go of it, or shown again at once (the error page and "retry"
    // in one go), also where the dialog has meanwhile moved the area to.
    const struct {
        bool waitHidden;
        RECT area;
    } rounds[] = {{true, panel}, {true, panel}, {false, panel}, {false, {300, 260, 880, 720}}};
    for (const auto& round : rounds) {
        const int number = static_cast<int>(&round - rounds) + 1;
        browser->Place(panel, false);
        if (round.waitHidden) {
            EXPECT_TRUE(PumpUntil(withdrawn)) << "hidden " << number;
        }
        panel = round.area;
        browser->Place(panel, true);
        EXPECT_TRUE(PumpUntil(onPanel)) << "shown again " << number << ": " << x << "," << y << " " << attributes.width
                                        << "x" << attributes.height;
        EXPECT_TRUE(PumpUntil(offTaskList)) << "listed again " << number;
    }
}

}  // namespace
}  // namespace vesku::platform::gui
