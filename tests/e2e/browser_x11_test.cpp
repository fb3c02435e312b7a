// The browser layer under X: the browser's own window on an Xvfb of the test's own, found by its pid,
// transient for the dialog, without a frame, and kept on the panel's rectangle.
#include <gtest/gtest.h>
#include <stdlib.h>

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
#include "tests/e2e/xvfb_runner.h"
#include "tests/support/gui/gui_test_support.h"
#include "tests/support/temp_dir.h"

// Xlib's names (None, Status, ...) clash with others: its headers come last.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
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

TEST(BrowserUnderX, WindowIsFoundTransientUndecoratedAndKeptOnThePanelsRectangle) {
    if (!test::Xvfb::Installed() || system("command -v chromium >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "Xvfb or chromium is not installed\n");
        if (getenv("CI") != nullptr && std::string(getenv("CI")) == "true") FAIL() << "missing under CI";
        std::exit(77);
    }
    test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    test::Xvfb server;
    ASSERT_TRUE(server.ready());
    const DisplayRecord previous = CurrentDisplay();
    ASSERT_TRUE(StartX11Display(server.display().c_str()));
    Display* other = XOpenDisplay(server.display().c_str());
    ASSERT_NE(nullptr, other);
    {
        HWND dialog = test::CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr, {}, {50, 40, 650, 540});
        test::PumpMessages();
        Events events;
        BrowserOptions options;
        options.owner = dialog;
        std::unique_ptr<IBrowser> browser = CreateBrowser(&events, options);
        events.browser = browser.get();
        const RECT panel{100, 120, 500, 420};
        browser->Place(panel, true);
        ASSERT_TRUE(browser->Start());
        browser->Navigate(u"data:text/html,<body style='background:%231fa37c'>");
        const ULONGLONG deadline = GetTickCount64() + 60000;
        auto pumpUntil = [&](const std::function<bool()>& done) {
            while (!done() && GetTickCount64() < deadline) {
                MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
                test::PumpMessages();
            }
            return done();
        };
        ASSERT_TRUE(pumpUntil([&] { return !events.completes.empty(); }));
        // The window's own empty first page, however late it loads, is never the page that completed.
        EXPECT_NE(u"data:text/html,", events.completes.front().url);
        ASSERT_NE(nullptr, browser->ForeignWindow());
        // The browser's main process is our child; its window carries its pid.
        unsigned long pid = 0;
        GetWindowThreadProcessId(browser->ForeignWindow(), reinterpret_cast<DWORD*>(&pid));
        ASSERT_NE(0u, pid);
        Seen seen;
        ASSERT_TRUE(pumpUntil([&] {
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
        EXPECT_TRUE(pumpUntil([&] {
            seen = Look(other, pid);
            return seen.x == moved.left && seen.y == moved.top;
        })) << seen.x
            << "," << seen.y;
        // The page hidden (another page of the dialog shows): with no window manager to minimise it, the
        // window leaves the screen, and comes back on the panel when the page shows again.
        browser->Place(moved, false);
        EXPECT_TRUE(pumpUntil([&] { return Look(other, pid).window == 0; }));
        browser->Place(moved, true);
        EXPECT_TRUE(pumpUntil([&] {
            seen = Look(other, pid);
            return seen.window != 0 && seen.x == moved.left && seen.y == moved.top;
        })) << seen.x
            << "," << seen.y;
        browser.reset();
        DestroyWindow(dialog);
    }
    XCloseDisplay(other);
    StopX11Display();
    SetDisplay(previous);
}

}  // namespace
}  // namespace vesku::platform::gui
