// The embedding tray host against Xvfb: a test client in the tray manager's place checks the dock
// request, and a real tray (trayer) takes the icon, whose presses come back as the callback; a right
// press opens our menu, override-redirect, whose clicked item posts its command.
#include <gtest/gtest.h>
// After the test headers: Xlib's None and Bool macros would break them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/gui/shell/menu.h"
#include "platform/gui/shell/tray.h"
#include "platform/gui/shell/tray_xembed.h"
#include "platform/gui/window/window.h"
#include "platform/gui/x11/x11_display.h"
#include "tests/e2e/trayer_runner.h"
#include "tests/e2e/x11_fixture.h"
#include "tests/support/gui/gui_test_support.h"

extern char** environ;

namespace vesku::test {
namespace {

constexpr UINT kCallback = 4000;
constexpr UINT kIconId = 1000;
// A generous bound for another process to act; reached only when something is broken.
constexpr int kPatienceMs = 15000;

// The test client that stands in for a tray manager: owns _NET_SYSTEM_TRAY_S0 and announces itself.
class FakeTrayManager {
public:
    explicit FakeTrayManager(const std::string& display) : m_display(XOpenDisplay(display.c_str())) {
        if (m_display == nullptr) return;
        const ::Window root = DefaultRootWindow(m_display);
        m_window = XCreateSimpleWindow(m_display, root, 0, 0, 1, 1, 0, 0, 0);
        m_selection = XInternAtom(m_display, "_NET_SYSTEM_TRAY_S0", False);
        m_opcode = XInternAtom(m_display, "_NET_SYSTEM_TRAY_OPCODE", False);
        XSetSelectionOwner(m_display, m_selection, m_window, CurrentTime);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = root;
        event.xclient.message_type = XInternAtom(m_display, "MANAGER", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = CurrentTime;
        event.xclient.data.l[1] = static_cast<long>(m_selection);
        event.xclient.data.l[2] = static_cast<long>(m_window);
        XSendEvent(m_display, root, False, StructureNotifyMask, &event);
        XFlush(m_display);
    }
    ~FakeTrayManager() {
        if (m_display != nullptr) XCloseDisplay(m_display);
    }
    // The window of the next dock request, 0 when none came.
    ::Window NextDockRequest(const std::function<void()>& meanwhile) {
        for (int waited = 0; waited < kPatienceMs; waited += 20) {
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (event.type == ClientMessage && event.xclient.message_type == m_opcode &&
                    event.xclient.data.l[1] == 0) {
                    return static_cast<::Window>(event.xclient.data.l[2]);
                }
            }
            meanwhile();
            pollfd fd{ConnectionNumber(m_display), POLLIN, 0};
            ::poll(&fd, 1, 20);
        }
        return 0;
    }
    // The size hints a tray sizes its slot by: {min width, min height, base width, base height}, each 0 when
    // the hint is missing.
    std::vector<int> SizeHints(::Window window) {
        XSizeHints hints{};
        long supplied = 0;
        if (!XGetWMNormalHints(m_display, window, &hints, &supplied)) return {0, 0, 0, 0};
        const bool min = (hints.flags & PMinSize) != 0, base = (hints.flags & PBaseSize) != 0;
        return {min ? hints.min_width : 0, min ? hints.min_height : 0, base ? hints.base_width : 0,
                base ? hints.base_height : 0};
    }
    // The _XEMBED_INFO of a window as {version, flags}.
    std::vector<long> EmbedInfo(::Window window) { return Longs(window, "_XEMBED_INFO"); }
    std::vector<long> Longs(::Window window, const char* name) {
        const Atom info = XInternAtom(m_display, name, False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<long> values;
        if (XGetWindowProperty(m_display, window, info, 0, 2, False, AnyPropertyType, &type, &format, &count, &after,
                               &data) == Success &&
            data != nullptr) {
            const long* longs = reinterpret_cast<const long*>(data);
            values.assign(longs, longs + count);
        }
        if (data != nullptr) XFree(data);
        return values;
    }

private:
    ::Display* m_display;
    ::Window m_window = 0;
    Atom m_selection = 0;
    Atom m_opcode = 0;
};

class X11Tray : public X11UserTest {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "trayer"}) {
            if (!OnPath(tool)) {
                if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") {
                    FAIL() << tool << " is not installed";
                }
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        ASSERT_NO_FATAL_FAILURE(X11UserTest::SetUp());
        owner_ = CreateTestWindow(0, WS_POPUP, nullptr, [this](HWND window, UINT m, WPARAM wp, LPARAM lp) {
            if (m == taskbarCreated_) ++taskbarCreated;
            if (m == kCallback) callbacks.push_back(static_cast<UINT>(lp));
            if (m == kCallback && lp == WM_RBUTTONDOWN && onRightPress) onRightPress(window);
            if (m == WM_COMMAND) commands.push_back(static_cast<UINT>(wp));
            if (m == WM_ENTERIDLE && onMenuIdle) onMenuIdle();
            return std::optional<LRESULT>{};
        });
    }
    void TearDown() override {
        if (owner_ != nullptr) {
            NOTIFYICONDATAW data = Record(0);
            Shell_NotifyIconW(NIM_DELETE, &data);
            platform::gui::StopXEmbedTray();
            DestroyWindow(owner_);
            PumpMessages();
        }
        X11UserTest::TearDown();
    }
    NOTIFYICONDATAW Record(UINT flags) {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof(data);
        data.hWnd = owner_;
        data.uID = kIconId;
        data.uFlags = flags;
        data.uCallbackMessage = kCallback;
        return data;
    }
    RECT IconRect() {
        NOTIFYICONIDENTIFIER id{sizeof(NOTIFYICONIDENTIFIER), owner_, kIconId};
        RECT rect{};
        return Shell_NotifyIconGetRect(&id, &rect) == S_OK ? rect : RECT{};
    }
    bool Docked() {
        const RECT rect = IconRect();
        return !IsRectEmpty(&rect);
    }
    bool InView() { return SlotInView(IconRect(), GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)); }
    static std::string Where(const RECT& r) {
        return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right - r.left) + "x" +
               std::to_string(r.bottom - r.top);
    }
    void ClickIcon(int button) {
        const RECT r = IconRect();
        m_user->Click(button, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
        m_user->Sync();
    }

    HWND owner_ = nullptr;
    const UINT taskbarCreated_ = RegisterWindowMessageW(u"TaskbarCreated");
    int taskbarCreated = 0;
    std::vector<UINT> callbacks;
    std::vector<UINT> commands;
    std::function<void(HWND)> onRightPress;
    std::function<void()> onMenuIdle;
};

TEST_F(X11Tray, AManagerThatComesLaterGetsTheDockRequestAndTaskbarCreatedIsBroadcast) {
    NOTIFYICONDATAW data = Record(NIF_MESSAGE | NIF_TIP);
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    PumpMessages();
    EXPECT_EQ(0, taskbarCreated) << "no tray yet: the icon is in the model only";
    EXPECT_EQ(nullptr, platform::gui::CurrentTrayHost());

    FakeTrayManager manager(m_server.display());
    const ::Window icon = manager.NextDockRequest([] { PumpMessages(); });
    ASSERT_NE(0u, icon) << "no dock request";
    EXPECT_EQ((std::vector<long>{0, 1}), manager.EmbedInfo(icon)) << "_XEMBED_INFO: version 0, mapped";
    EXPECT_EQ((std::vector<long>{static_cast<long>(::getpid())}), manager.Longs(icon, "_NET_WM_PID"))
        << "a tray, or a person's driver, tells whose icon it is";
    // A tray that sizes its slots by the icon's request (trayer, GTK's socket) gives an icon without
    // size hints a slot one pixel wide: there to the program, invisible and unclickable to the person.
    EXPECT_EQ((std::vector<int>{24, 24, 24, 24}), manager.SizeHints(icon)) << "min and base size of the icon";
    EXPECT_TRUE(PumpUntil([&] { return taskbarCreated == 1; }));
    EXPECT_NE(nullptr, platform::gui::CurrentTrayHost());
}

TEST_F(X11Tray, TrayerTakesTheIconAndPressesComeBackAsTheCallback) {
    auto trayer = std::make_unique<Trayer>(m_server.display());
    HMENU menu = CreatePopupMenu();
    MENUITEMINFOW item{};
    item.cbSize = sizeof(item);
    item.fMask = MIIM_ID | MIIM_STRING;
    item.wID = 23208;
    item.dwTypeData = const_cast<LPWSTR>(u"Exit Vesku");
    ASSERT_TRUE(InsertMenuItemW(menu, 0, TRUE, &item));

    NOTIFYICONDATAW data = Record(NIF_MESSAGE | NIF_TIP);
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    ASSERT_TRUE(PumpUntil([&] { return Docked() && taskbarCreated >= 1; })) << "the icon did not dock with trayer";
    // Trayer sizes the slot by the icon's request once it has read its hints: a square of at least 16 px.
    EXPECT_TRUE(PumpUntil([&] { return InView(); })) << "the docked icon is at " << Where(IconRect());
    const RECT docked = IconRect();
    EXPECT_GE(docked.top, 1024 - 40) << "trayer sits on the bottom edge";

    ClickIcon(1);
    ASSERT_TRUE(PumpUntil([&] { return callbacks.size() == 1; }));
    EXPECT_EQ(static_cast<UINT>(WM_LBUTTONDOWN), callbacks[0]);
    ClickIcon(1);
    ASSERT_TRUE(PumpUntil([&] { return callbacks.size() == 2; }));
    EXPECT_EQ(static_cast<UINT>(WM_LBUTTONDBLCLK), callbacks[1]);

    // A right press: the owner opens the menu at the cursor; its popup is override-redirect on X.
    bool overrideRedirect = false;
    bool clicked = false;
    onRightPress = [&](HWND window) {
        POINT at{};
        GetCursorPos(&at);
        TrackPopupMenu(menu, TPM_BOTTOMALIGN | TPM_RIGHTALIGN, at.x, at.y, 0, window, nullptr);
    };
    onMenuIdle = [&] {
        const auto popups = platform::gui::TrackedMenuWindows();
        if (popups.empty() || clicked) return;
        const uint32_t xid = platform::gui::X11WindowOf(popups[0]);
        if (xid == 0) return;  // not mapped yet
        XWindowAttributes attributes{};
        ::Display* display = static_cast<::Display*>(platform::gui::X11Connection());
        XGetWindowAttributes(display, xid, &attributes);
        if (attributes.map_state != IsViewable) return;
        overrideRedirect = attributes.override_redirect != 0;
        RECT r{};
        GetWindowRect(popups[0], &r);
        clicked = true;
        m_user->Click(1, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
        m_user->Sync();
    };
    // Idle turns come only while something wakes the loop: the user's events and this pump.
    ClickIcon(3);
    ASSERT_TRUE(PumpUntil([&] { return commands.size() == 1; })) << "no command from the tray menu";
    EXPECT_TRUE(overrideRedirect);
    EXPECT_EQ(23208u, commands[0]);
    EXPECT_EQ(static_cast<UINT>(WM_RBUTTONDOWN), callbacks.back());

    // Trayer restarts: "TaskbarCreated" again, and the icon docks with the new one.
    const int before = taskbarCreated;
    trayer->Kill();
    ASSERT_TRUE(PumpUntil([&] { return platform::gui::CurrentTrayHost() == nullptr; }));
    trayer = std::make_unique<Trayer>(m_server.display());
    ASSERT_TRUE(PumpUntil([&] { return taskbarCreated > before && Docked(); }));
    DestroyMenu(menu);
}

// Where the icon is may be asked at any time, as a press reaches the host (a notice placing itself by the
// icon): the asking must never take the press meant for the host's thread, which would sleep with it
// unhandled. Seen on a loaded machine: one press in a few dozen never came back.
TEST_F(X11Tray, PressesComeBackWhileTheIconsPlaceIsAskedAsTheyCome) {
    Trayer trayer(m_server.display());
    NOTIFYICONDATAW data = Record(NIF_MESSAGE | NIF_TIP);
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    ASSERT_TRUE(PumpUntil([&] { return InView(); })) << "the icon did not dock with trayer";
    const RECT icon = IconRect();
    for (size_t press = 1; press <= 40; ++press) {
        // Left and right in turn, so no two presses make a double click.
        m_user->Click(press % 2 == 0 ? 1 : 3, (icon.left + icon.right) / 2, (icon.top + icon.bottom) / 2);
        m_user->Sync();
        // Asked at once, so the round trip's reply comes in behind the press.
        IconRect();
        ASSERT_TRUE(PumpUntil([&] { return callbacks.size() >= press; }))
            << "press " << press << " never came back; clicked at " << Where(icon) << ", the icon now at "
            << Where(IconRect());
    }
}

}  // namespace
}  // namespace vesku::test
