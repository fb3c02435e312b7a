// The X display against a real X server (Xvfb): X windows follow our windows, and a lost server
// leaves the process running headless.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
// After the test headers: Xlib's None and Bool macros would break them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/shell/menu.h"
#include "platform/gui/shell/session_end.h"
#include "platform/gui/window/display.h"
#include "platform/gui/window/window.h"
#include "platform/gui/window/window_parts.h"
#include "tools/x11_driver.h"
#include "platform/gui/x11/x11_display.h"
#include "platform/gui/x11/x11_presenter.h"
#include "platform/process/process.h"
#include "tests/e2e/desktop_runner.h"
#include "tests/e2e/x11_fixture.h"
#include "tests/e2e/xvfb_runner.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A second connection that looks at the server the way a window manager would.
class Probe {
public:
    explicit Probe(const std::string& name) : m_display(XOpenDisplay(name.c_str())) {}
    ~Probe() {
        if (m_display != nullptr) XCloseDisplay(m_display);
    }
    ::Display* get() const { return m_display; }

    RECT Geometry(uint32_t xid) const {
        ::Window root;
        int x = 0;
        int y = 0;
        unsigned width = 0;
        unsigned height = 0;
        unsigned border = 0;
        unsigned depth = 0;
        XGetGeometry(m_display, xid, &root, &x, &y, &width, &height, &border, &depth);
        return RECT{x, y, x + static_cast<int>(width), y + static_cast<int>(height)};
    }
    XWindowAttributes Attributes(uint32_t xid) const {
        XWindowAttributes attributes{};
        XGetWindowAttributes(m_display, xid, &attributes);
        return attributes;
    }
    // The root's children that are among `ours`, bottom first.
    std::vector<uint32_t> Stacking(const std::vector<uint32_t>& ours) const {
        ::Window root;
        ::Window parent;
        ::Window* children = nullptr;
        unsigned count = 0;
        XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count);
        std::vector<uint32_t> order;
        for (unsigned i = 0; i < count; ++i) {
            if (std::find(ours.begin(), ours.end(), children[i]) != ours.end()) order.push_back(children[i]);
        }
        if (children != nullptr) XFree(children);
        return order;
    }
    std::string Property(uint32_t xid, const char* name) const { return Read(xid, name).first; }
    // Asks the program to echo `value` on the window once it has answered what came before (as the walk does).
    void Echo(uint32_t xid, long value) const { tools::x11::SendEcho(m_display, xid, value); }
    // The name of the property's type ("" when the window has no such property).
    std::string Type(uint32_t xid, const char* name) const { return Read(xid, name).second; }

private:
    // The value (format 8: the bytes; format 32: the first number) and the type's name.
    std::pair<std::string, std::string> Read(uint32_t xid, const char* name) const {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::string value;
        std::string typeName;
        if (XGetWindowProperty(m_display, xid, XInternAtom(m_display, name, False), 0, 1024, False, AnyPropertyType,
                               &type, &format, &items, &after, &data) == Success &&
            data != nullptr) {
            if (format == 8) value.assign(reinterpret_cast<const char*>(data), items);
            if (format == 32 && items > 0) value = std::to_string(reinterpret_cast<const long*>(data)[0]);
            XFree(data);
        }
        if (char* text = type != 0 ? XGetAtomName(m_display, type) : nullptr) {
            typeName = text;
            XFree(text);
        }
        return {value, typeName};
    }

    ::Display* m_display;
};

class X11Display : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.ready()) << "Xvfb did not start";
        m_previous = platform::gui::CurrentDisplay();
        ASSERT_TRUE(platform::gui::StartX11Display(m_server.display().c_str()));
    }
    void TearDown() override {
        platform::gui::StopX11Display();
        platform::gui::SetDisplay(m_previous);
    }
    Xvfb m_server;
    platform::gui::DisplayRecord m_previous;
};

TEST_F(X11Display, XWindowsFollowGeometryStackingMapStateAndText) {
    Probe probe(m_server.display());
    ASSERT_NE(nullptr, probe.get());
    HWND main = CreateTestWindow(0, WS_OVERLAPPED | WS_VISIBLE, nullptr, {}, {100, 80, 500, 380}, u"Main");
    HWND popup = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, main, {}, {200, 200, 300, 260}, u"Popup");
    HWND tool = CreateTestWindow(WS_EX_TOOLWINDOW, WS_POPUP | WS_VISIBLE, nullptr, {}, {600, 100, 700, 130});
    HWND hidden = CreateTestWindow(0, WS_OVERLAPPED, nullptr);
    HWND child = CreateTestWindow(0, WS_CHILD | WS_VISIBLE, main);
    platform::gui::SyncX11Display();
    const uint32_t xMain = platform::gui::X11WindowOf(main);
    const uint32_t xPopup = platform::gui::X11WindowOf(popup);
    const uint32_t xTool = platform::gui::X11WindowOf(tool);
    ASSERT_NE(0u, xMain);
    ASSERT_NE(0u, xPopup);
    ASSERT_NE(0u, xTool);
    EXPECT_EQ(0u, platform::gui::X11WindowOf(hidden));  // never shown
    EXPECT_EQ(0u, platform::gui::X11WindowOf(child));   // children live inside their top-level window

    const RECT geometry = probe.Geometry(xMain);
    EXPECT_EQ(100, geometry.left);
    EXPECT_EQ(380, geometry.bottom);
    EXPECT_EQ(IsViewable, probe.Attributes(xMain).map_state);
    EXPECT_FALSE(probe.Attributes(xMain).override_redirect);
    EXPECT_TRUE(probe.Attributes(xPopup).override_redirect);
    EXPECT_TRUE(probe.Attributes(xTool).override_redirect);
    EXPECT_EQ("Main", probe.Property(xMain, "_NET_WM_NAME"));
    EXPECT_EQ(std::to_string(GetCurrentProcessId()), probe.Property(xMain, "_NET_WM_PID"));
    // One class for every window of the program, whatever its window class.
    EXPECT_EQ(std::string("vesku\0Vesku\0", 12), probe.Property(xMain, "WM_CLASS"));
    EXPECT_EQ(std::string("vesku\0Vesku\0", 12), probe.Property(xPopup, "WM_CLASS"));
    EXPECT_EQ("Main", probe.Property(xMain, "WM_NAME"));
    EXPECT_EQ(std::to_string(xMain), probe.Property(xPopup, "WM_TRANSIENT_FOR"));
    const std::vector<uint32_t> ours = {xMain, xPopup, xTool};
    EXPECT_THAT(probe.Stacking(ours), ElementsAre(xMain, xPopup, xTool));

    SetWindowPos(main, HWND_TOP, 50, 60, 200, 100, 0);  // its owned popup comes along above it
    SetWindowTextW(main, u"Renamed \u00fc");
    platform::gui::SyncX11Display();
    const RECT moved = probe.Geometry(xMain);
    EXPECT_EQ(50, moved.left);
    EXPECT_EQ(60, moved.top);
    EXPECT_EQ(250, moved.right);
    EXPECT_EQ(160, moved.bottom);
    EXPECT_THAT(probe.Stacking(ours), ElementsAre(xTool, xMain, xPopup));
    EXPECT_EQ("Renamed \xc3\xbc", probe.Property(xMain, "_NET_WM_NAME"));
    EXPECT_EQ("Renamed \xfc", probe.Property(xMain, "WM_NAME"));  // Latin-1, as its STRING type is
    SetWindowTextW(main, u"Sd\u00edlen\u00ed \u010d");            // beyond Latin-1: UTF-8
    platform::gui::SyncX11Display();
    EXPECT_EQ("Sd\xc3\xadlen\xc3\xad \xc4\x8d", probe.Property(xMain, "WM_NAME"));
    EXPECT_EQ("UTF8_STRING", probe.Type(xMain, "WM_NAME"));

    ShowWindow(popup, SW_HIDE);
    DestroyWindow(tool);
    platform::gui::SyncX11Display();
    EXPECT_EQ(IsUnmapped, probe.Attributes(xPopup).map_state);
    EXPECT_THAT(probe.Stacking(ours), ElementsAre(xMain, xPopup));  // the tool window's X window is gone
    DestroyWindow(hidden);
    DestroyWindow(main);
}

// What a driver acting as a person reads to find a control: its place in the window, its identifier,
// class and text; never an edit's text, which may be a password.
TEST_F(X11Display, AWindowPublishesItsVisibleControlsWithoutTheTextOfEdits) {
    Probe probe(m_server.display());
    HWND main = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr, {}, {100, 80, 500, 380}, u"Main");
    HWND panel = CreateTestWindow(0, WS_CHILD | WS_VISIBLE, main, {}, {10, 10, 300, 200}, u"", nullptr);
    CreateWindowExW(0, u"Button", u"&Continue\r\nnow", WS_CHILD | WS_VISIBLE, 20, 30, 100, 24, panel,
                    reinterpret_cast<HMENU>(7), nullptr, nullptr);
    CreateWindowExW(0, u"Edit", u"hunter2", WS_CHILD | WS_VISIBLE | ES_PASSWORD, 20, 60, 100, 24, panel,
                    reinterpret_cast<HMENU>(8), nullptr, nullptr);
    HWND hidden = CreateWindowExW(0, u"Static", u"not yet", WS_CHILD, 20, 90, 100, 24, panel,
                                  reinterpret_cast<HMENU>(9), nullptr, nullptr);
    PumpMessages();
    platform::gui::SyncX11Display();
    const uint32_t xMain = platform::gui::X11WindowOf(main);
    ASSERT_NE(0u, xMain);
    EXPECT_EQ(
        "control 10 10 300 200 0 VeskuTestWindow \n"
        "control 30 40 130 64 7 Button &Continue  now\n"
        "control 30 70 130 94 8 Edit \n",
        probe.Property(xMain, "_VESKU_CONTROLS"));

    // Shown, renamed, moved: the property follows on the next pump.
    ShowWindow(hidden, SW_SHOW);
    SetWindowTextW(hidden, u"now");
    MoveWindow(panel, 0, 0, 300, 200, TRUE);
    PumpMessages();
    platform::gui::SyncX11Display();
    EXPECT_EQ(
        "control 0 0 300 200 0 VeskuTestWindow \n"
        "control 20 30 120 54 7 Button &Continue  now\n"
        "control 20 60 120 84 8 Edit \n"
        "control 20 90 120 114 9 Static now\n",
        probe.Property(xMain, "_VESKU_CONTROLS"));
    DestroyWindow(main);
}

// A control's own parts (a list's cells, which are not windows) follow its line, placed in the top-level
// window's coordinates as child controls are; a hidden control's parts are not listed; a change the
// control reports is published on the next pump.
TEST_F(X11Display, AControlsPartsArePublishedAfterItLikeChildControls) {
    struct Cells : platform::gui::WindowPartsSource {
        void DescribeParts(HWND, std::vector<platform::gui::WindowPart>* parts) override { *parts = shown; }
        std::vector<platform::gui::WindowPart> shown;
    } cells;
    cells.shown = {{RECT{0, 0, 50, 20}, 258, u"GroupListCell.cloud", u""},
                   {RECT{60, 25, 120, 45}, 259, u"a cell", u"My Vesku\n2"}};
    Probe probe(m_server.display());
    HWND main = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr, {}, {100, 80, 500, 380}, u"Main");
    HWND list = CreateTestWindow(0, WS_CHILD | WS_VISIBLE, main, {}, {10, 20, 310, 220}, u"", nullptr);
    ASSERT_TRUE(platform::gui::SetWindowPartsSource(list, &cells));
    CreateWindowExW(0, u"Button", u"Add", WS_CHILD | WS_VISIBLE, 20, 230, 100, 24, main, reinterpret_cast<HMENU>(7),
                    nullptr, nullptr);
    PumpMessages();
    platform::gui::SyncX11Display();
    const uint32_t xMain = platform::gui::X11WindowOf(main);
    ASSERT_NE(0u, xMain);
    EXPECT_EQ(
        "control 10 20 310 220 0 VeskuTestWindow \n"
        "control 10 20 60 40 258 GroupListCell.cloud \n"
        "control 70 45 130 65 259 a_cell My Vesku 2\n"
        "control 20 230 120 254 7 Button Add\n",
        probe.Property(xMain, "_VESKU_CONTROLS"));

    // The control says its cells changed (one row fewer): the next pump publishes them.
    cells.shown.pop_back();
    platform::gui::WindowPartsChanged(list);
    PumpMessages();
    platform::gui::SyncX11Display();
    EXPECT_EQ(
        "control 10 20 310 220 0 VeskuTestWindow \n"
        "control 10 20 60 40 258 GroupListCell.cloud \n"
        "control 20 230 120 254 7 Button Add\n",
        probe.Property(xMain, "_VESKU_CONTROLS"));

    ShowWindow(list, SW_HIDE);
    PumpMessages();
    platform::gui::SyncX11Display();
    EXPECT_EQ("control 20 230 120 254 7 Button Add\n", probe.Property(xMain, "_VESKU_CONTROLS"));
    platform::gui::SetWindowPartsSource(list, nullptr);
    DestroyWindow(main);
}

// A shown popup that runs `onMessage` for `message`, with its X window once it has one.
HWND ShowPopupHandling(UINT message, std::function<void(HWND)> onMessage, uint32_t* xid) {
    HWND window = CreateTestWindow(
        0, WS_POPUP | WS_VISIBLE, nullptr,
        [message, onMessage](HWND self, UINT m, WPARAM, LPARAM) {
            if (m != message) return std::optional<LRESULT>{};
            onMessage(self);
            return std::optional<LRESULT>{0};
        },
        {100, 80, 500, 380}, u"Main");
    PumpMessages();
    platform::gui::SyncX11Display();
    *xid = platform::gui::X11WindowOf(window);
    return window;
}

// A driver's echo goes back only once the thread has done what the events before it set off (here a posted
// message that adds a control), so the controls published with it are where a click would now land.
TEST_F(X11Display, AnEchoGoesBackOnceWhatCameBeforeItIsDone) {
    Probe probe(m_server.display());
    constexpr UINT kAddControl = WM_APP + 1;
    uint32_t xMain = 0;
    HWND main = ShowPopupHandling(
        kAddControl,
        [](HWND self) {
            CreateWindowExW(0, u"Button", u"Late", WS_CHILD | WS_VISIBLE, 20, 20, 100, 24, self,
                            reinterpret_cast<HMENU>(7), nullptr, nullptr);
        },
        &xMain);
    ASSERT_NE(0u, xMain);
    EXPECT_EQ("", probe.Property(xMain, "_VESKU_ECHO"));

    PostMessageW(main, kAddControl, 0, 0);
    probe.Echo(xMain, 41);
    // A look at the queue for other messages reads the echo while the posted message still waits.
    MSG msg{};
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_USER, WM_USER + 1, PM_NOREMOVE));
    platform::gui::SyncX11Display();
    EXPECT_EQ("", probe.Property(xMain, "_VESKU_ECHO")) << "answered before the posted message was handled";

    PumpMessages();
    platform::gui::SyncX11Display();
    EXPECT_EQ("41", probe.Property(xMain, "_VESKU_ECHO"));
    EXPECT_EQ(
        "control 20 20 120 44 7 Button Late\n",
        probe.Property(xMain, "_VESKU_CONTROLS"));
    DestroyWindow(main);
}

// A thread whose queue never rests still answers an echo: a driver is slowed, never stopped.
TEST_F(X11Display, AnEchoIsAnsweredByAThreadThatNeverRests) {
    Probe probe(m_server.display());
    constexpr UINT kAgain = WM_APP + 2;
    uint32_t xMain = 0;
    HWND main = ShowPopupHandling(kAgain, [](HWND self) { PostMessageW(self, kAgain, 0, 0); }, &xMain);
    ASSERT_NE(0u, xMain);
    PostMessageW(main, kAgain, 0, 0);
    probe.Echo(xMain, 7);
    // Bounded only so that a fault ends the test: the answer comes about a second after the echo was read.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string echoed;
    MSG msg{};
    while (echoed.empty() && std::chrono::steady_clock::now() < end) {
        if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        platform::gui::SyncX11Display();
        echoed = probe.Property(xMain, "_VESKU_ECHO");
    }
    EXPECT_EQ("7", echoed);
    DestroyWindow(main);
}

TEST_F(X11Display, ATrackedMenuPublishesItsItemsWithoutSeparators) {
    Probe probe(m_server.display());
    HMENU menu = CreatePopupMenu();
    const struct {
        UINT id;
        UINT type;
        UINT state;
        const char16_t* text;
    } items[] = {{23200, MFT_STRING, MFS_DEFAULT, u"&Open Vesku"},
                 {0, MFT_SEPARATOR, 0, u""},
                 {23203, MFT_STRING, MFS_GRAYED, u"Nothing && new"},
                 {23208, MFT_STRING, 0, u"Exit Vesku"}};
    for (UINT i = 0; i < 4; ++i) {
        MENUITEMINFOW item{};
        item.cbSize = sizeof(item);
        item.fMask = MIIM_ID | MIIM_STRING | MIIM_STATE | MIIM_FTYPE;
        item.fType = items[i].type;
        item.fState = items[i].state;
        item.wID = items[i].id;
        item.dwTypeData = const_cast<LPWSTR>(items[i].text);
        ASSERT_TRUE(InsertMenuItemW(menu, i, TRUE, &item));
    }
    std::string published;
    int idle = 0;
    HWND owner = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr, [&](HWND self, UINT m, WPARAM, LPARAM) {
        if (m != WM_ENTERIDLE) return std::optional<LRESULT>{};
        const auto popups = platform::gui::TrackedMenuWindows();
        if (!popups.empty()) {
            platform::gui::SyncX11Display();
            published = probe.Property(platform::gui::X11WindowOf(popups[0]), "_VESKU_CONTROLS");
        }
        if (!published.empty() || ++idle > 200) {
            EndMenu();
        } else {
            PostMessageW(self, WM_NULL, 0, 0);  // another turn of the menu's loop
        }
        return std::optional<LRESULT>{0};
    });
    TrackPopupMenu(menu, TPM_LEFTALIGN | TPM_TOPALIGN, 300, 300, 0, owner, nullptr);
    std::vector<std::string> lines;
    std::istringstream text(published);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    ASSERT_EQ(3u, lines.size()) << published;
    EXPECT_THAT(lines[0], ::testing::MatchesRegex("item [0-9]+ [0-9]+ [0-9]+ [0-9]+ 23200 enabled Open Vesku"));
    EXPECT_THAT(lines[1], ::testing::MatchesRegex("item [0-9]+ [0-9]+ [0-9]+ [0-9]+ 23203 grayed Nothing & new"));
    EXPECT_THAT(lines[2], ::testing::MatchesRegex("item [0-9]+ [0-9]+ [0-9]+ [0-9]+ 23208 enabled Exit Vesku"));
    DestroyMenu(menu);
    DestroyWindow(owner);
}

TEST_F(X11Display, XErrorsGoToTheDiagnosticsSink) {
    CaptureDiagnostics diagnostics;
    Probe probe(m_server.display());
    XWindowAttributes attributes{};
    XGetWindowAttributes(probe.get(), 0x1FFFFF, &attributes);  // no such window
    XSync(probe.get(), False);
    EXPECT_THAT(diagnostics.Lines(), ElementsAre(HasSubstr("X error: BadWindow")));
}

// A request that fails in a way the program expects (a window another client has just destroyed) reports
// nothing; the same failure outside such a scope still does.
TEST_F(X11Display, AnExpectedXErrorIsNotReported) {
    CaptureDiagnostics diagnostics;
    auto* display = static_cast<::Display*>(platform::gui::X11Connection());
    ASSERT_NE(nullptr, display);
    {
        platform::gui::X11ExpectedErrors expected;
        XMapWindow(display, 0x1FFFFF);  // no such window
    }
    platform::gui::SyncX11Display();
    EXPECT_THAT(diagnostics.Lines(), ::testing::IsEmpty());
    XMapWindow(display, 0x1FFFFF);
    platform::gui::SyncX11Display();
    EXPECT_THAT(diagnostics.Lines(), ElementsAre(HasSubstr("X error: BadWindow")));
    // Another connection of the process (the tray's) says which of its own it expects.
    Probe other(m_server.display());
    {
        platform::gui::X11ExpectedErrors expected(other.get());
        XMapWindow(other.get(), 0x1FFFFF);
        XSync(other.get(), False);
    }
    EXPECT_EQ(1u, diagnostics.Lines().size());
}

// Another client's window named active and gone before we look at it (a window closing as it loses the
// focus) is no X error of ours; the next one named is followed as before.
TEST_F(X11Display, AnActiveWindowOfAnotherClientThatIsGoneReportsNoXError) {
    CaptureDiagnostics diagnostics;
    HWND ours = CreateTestWindow(0, WS_OVERLAPPED | WS_VISIBLE, nullptr, {}, {100, 80, 500, 380}, u"Main");
    SetForegroundWindow(ours);
    Probe other(m_server.display());
    ::Display* client = other.get();
    const ::Window root = DefaultRootWindow(client);
    const ::Window gone = XCreateSimpleWindow(client, root, 10, 10, 50, 50, 0, 0, 0);
    const ::Window alive = XCreateSimpleWindow(client, root, 600, 10, 50, 50, 0, 0, 0);
    XMapWindow(client, alive);
    XDestroyWindow(client, gone);
    const Atom active = XInternAtom(client, "_NET_ACTIVE_WINDOW", False);
    for (const ::Window window : {gone, alive}) {
        const unsigned long value = window;
        XChangeProperty(client, root, active, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
        XSync(client, False);
        // Each change is taken in before the next (they come as events, in order).
        platform::gui::SyncX11Display();
        PumpMessages();
    }
    RECT foreign{};
    PumpX11Until([&] {
        HWND foreground = GetForegroundWindow();
        return foreground != nullptr && foreground != ours && GetWindowRect(foreground, &foreign) &&
               foreign.left == 600;
    });
    EXPECT_EQ(600, foreign.left) << "the live window was never followed";
    EXPECT_THAT(diagnostics.Lines(), ::testing::Each(::testing::Not(HasSubstr("X error"))));
    DestroyWindow(ours);
}

TEST_F(X11Display, MonitorsComeFromRandR) {
    const auto display = platform::gui::CurrentDisplay();
    ASSERT_EQ(1u, display.monitors.size());
    EXPECT_EQ(1280, display.monitors[0].monitor.right);
    EXPECT_EQ(1024, display.monitors[0].monitor.bottom);
    EXPECT_TRUE(display.monitors[0].primary);
    EXPECT_EQ(1280, GetSystemMetrics(SM_CXSCREEN));
}

TEST_F(X11Display, TheDemoSceneShowsAsXWindowsAndTheRootIsCaptured) {
    DemoScene scene = BuildDemoScene();
    platform::gui::SyncX11Display();
    PumpMessages();  // the windows paint and are presented
    platform::gui::SyncX11Display();
    EXPECT_NE(0u, platform::gui::X11WindowOf(scene.main));
    EXPECT_NE(0u, platform::gui::X11WindowOf(scene.popup));
    EXPECT_NE(0u, platform::gui::X11WindowOf(scene.tool));
    EXPECT_EQ(0u, platform::gui::X11WindowOf(scene.message));
    Probe probe(m_server.display());
    ASSERT_NE(nullptr, probe.get());
    XImage* image = XGetImage(probe.get(), DefaultRootWindow(probe.get()), 0, 0, 1280, 1024, AllPlanes, ZPixmap);
    ASSERT_NE(nullptr, image);
    std::vector<uint8_t> rgb(1280u * 1024u * 3u);
    for (int y = 0; y < 1024; ++y) {
        for (int x = 0; x < 1280; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            uint8_t* out = &rgb[(static_cast<size_t>(y) * 1280 + x) * 3];
            out[0] = static_cast<uint8_t>(pixel >> 16);
            out[1] = static_cast<uint8_t>(pixel >> 8);
            out[2] = static_cast<uint8_t>(pixel);
        }
    }
    // The main window shows what it painted, as our own composite has it.
    EXPECT_EQ(platform::gui::ComposeDesktop().at(150, 650) & 0xFFFFFF, XGetPixel(image, 150, 650) & 0xFFFFFF);
    XDestroyImage(image);
    EXPECT_TRUE(WritePng(ScreenshotPath("x11-root-demo.png"), 1280, 1024, rgb));
    scene.Destroy();
}

TEST_F(X11Display, ALostServerLeavesTheProcessHeadlessAndRunning) {
    CaptureDiagnostics diagnostics;
    HWND main = CreateTestWindow(0, WS_OVERLAPPED | WS_VISIBLE, nullptr);
    platform::gui::SyncX11Display();
    ASSERT_NE(0u, platform::gui::X11WindowOf(main));
    m_server.Kill();
    while (!platform::gui::IsHeadless()) {
        WaitMessage();
        PumpMessages();
    }
    EXPECT_THAT(diagnostics.Lines(), ElementsAre(HasSubstr("X display connection was lost")));
    // Windows go on without X windows.
    HWND later = CreateTestWindow(0, WS_OVERLAPPED | WS_VISIBLE, nullptr);
    SetWindowPos(main, nullptr, 1, 2, 30, 40, SWP_NOZORDER);
    EXPECT_TRUE(IsWindowVisible(later));
    EXPECT_EQ(0u, platform::gui::X11WindowOf(later));
    EXPECT_FALSE(platform::gui::StartX11Display(m_server.display().c_str()));
    DestroyWindow(later);
    DestroyWindow(main);
}

// A window manager hears a minimised window's iconify request, and the window does not leave the screen.
TEST_F(X11Display, MinimiseAsksTheWindowManagerToIconify) {
    HWND shown = CreateTestWindow(0, WS_OVERLAPPEDWINDOW | WS_VISIBLE, nullptr);
    platform::gui::SyncX11Display();
    const uint32_t xid = platform::gui::X11WindowOf(shown);
    ASSERT_NE(0u, xid);
    Probe manager(m_server.display());
    ASSERT_NE(nullptr, manager.get());
    XSelectInput(manager.get(), DefaultRootWindow(manager.get()), SubstructureNotifyMask);
    XSync(manager.get(), False);
    const RECT before = manager.Geometry(xid);
    ShowWindow(shown, SW_MINIMIZE);
    platform::gui::SyncX11Display();
    const Atom changeState = XInternAtom(manager.get(), "WM_CHANGE_STATE", False);
    bool asked = false;
    while (!asked) {
        XEvent event;
        XNextEvent(manager.get(), &event);
        asked = event.type == ClientMessage && event.xclient.message_type == changeState &&
                event.xclient.window == xid && event.xclient.data.l[0] == IconicState;
    }
    EXPECT_TRUE(asked);
    const RECT after = manager.Geometry(xid);
    EXPECT_TRUE(EqualRect(&before, &after)) << "moved instead of iconified";
    DestroyWindow(shown);
}

// The server going away is the end of the user's session for the windows shown on it.
TEST_F(X11Display, ALostServerEndsTheSessionOfItsShownWindows) {
    CaptureDiagnostics diagnostics;
    std::vector<std::pair<UINT, WPARAM>> heard;
    const auto handler = [&](HWND, UINT message, WPARAM wParam, LPARAM) {
        if (message == WM_QUERYENDSESSION || message == WM_ENDSESSION) heard.emplace_back(message, wParam);
        return message == WM_QUERYENDSESSION ? std::optional<LRESULT>(TRUE) : std::optional<LRESULT>();
    };
    HWND shown = CreateTestWindow(0, WS_OVERLAPPED | WS_VISIBLE, nullptr, handler);
    platform::gui::SyncX11Display();
    ASSERT_NE(0u, platform::gui::X11WindowOf(shown));
    m_server.Kill();
    while (heard.size() < 2) {
        WaitMessage();
        PumpMessages();
    }
    EXPECT_EQ((std::vector<std::pair<UINT, WPARAM>>{{WM_QUERYENDSESSION, 0}, {WM_ENDSESSION, TRUE}}), heard);
    DestroyWindow(shown);
}

// An event another client sent while the connection's pass made a round trip (the presenter syncs after
// every put) sits in Xlib's queue with the socket quiet: the thread's wait must not sleep on it. A size
// drag showed it: each pointer move repainted, and the next move waited for the next 1 s timer.
struct RoundTripPass {
    ::Display* probe = nullptr;
    ::Window target = 0;
    bool armed = false;
    HWND window = nullptr;
    int pings = 0;
};
RoundTripPass g_roundTrip;

void PassThatReadsAnEvent(bool) {
    if (!g_roundTrip.armed) return;
    g_roundTrip.armed = false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = g_roundTrip.target;
    event.xclient.message_type = XInternAtom(g_roundTrip.probe, "_VESKU_TEST_PING", False);
    event.xclient.format = 32;
    XSendEvent(g_roundTrip.probe, g_roundTrip.target, False, NoEventMask, &event);
    XSync(g_roundTrip.probe, False);
    // The event is on our socket before this round trip's reply: the sync reads it into the queue.
    XSync(static_cast<::Display*>(platform::gui::X11Connection()), False);
}

void OnPing(const void*, void*) {
    ++g_roundTrip.pings;
    PostMessageW(g_roundTrip.window, WM_APP + 7, 0, 0);
}

TEST_F(X11Display, AnEventReadDuringThePassWakesTheWaitAtOnce) {
    Probe probe(m_server.display());
    ASSERT_NE(nullptr, probe.get());
    HWND window = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr, {}, {10, 10, 110, 110});
    platform::gui::SyncX11Display();
    ASSERT_NE(0u, platform::gui::X11WindowOf(window));
    g_roundTrip = RoundTripPass{probe.get(), platform::gui::X11WindowOf(window), false, window, 0};
    platform::gui::RegisterX11EventHandler(ClientMessage, "_VESKU_TEST_PING", &OnPing, nullptr);
    platform::gui::X11PresenterHooks hooks;
    hooks.pass = &PassThatReadsAnEvent;
    platform::gui::SetX11PresenterHooks(hooks);
    // Quiet first: what showing the window left, and the wakes it gave, are taken.
    MSG msg;
    for (int round = 0; round < 50; ++round) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        if (MsgWaitForMultipleObjectsEx(0, nullptr, 100, QS_ALLINPUT, MWMO_INPUTAVAILABLE) == WAIT_TIMEOUT) break;
    }

    g_roundTrip.armed = true;
    // No timer runs on this thread: without the wake the wait ends only at its bound.
    const auto start = std::chrono::steady_clock::now();
    const DWORD woken = MsgWaitForMultipleObjectsEx(0, nullptr, 5000, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    const auto waited = std::chrono::steady_clock::now() - start;
    platform::gui::InstallX11Presenter();
    platform::gui::RegisterX11EventHandler(ClientMessage, "_VESKU_TEST_PING", nullptr, nullptr);
    EXPECT_FALSE(g_roundTrip.armed) << "the pass ran";
    EXPECT_EQ(WAIT_OBJECT_0, woken);
    EXPECT_LT(waited, std::chrono::seconds(2));
    EXPECT_EQ(1, g_roundTrip.pings);
    EXPECT_TRUE(PeekMessageW(&msg, window, WM_APP + 7, WM_APP + 7, PM_REMOVE));
    DestroyWindow(window);
}

}  // namespace
}  // namespace vesku::test

namespace vesku::test {
namespace {

// The display on a real desktop: xfwm4 frames the managed windows, places what it is not told the place
// of, and a panel lists them.
class X11DisplayOnDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Desktop::Installed()) {
            const char* ci = std::getenv("CI");
            if (ci != nullptr && std::string(ci) == "true")
                FAIL() << "xfwm4, xfce4-panel or dbus-daemon missing under CI";
            std::fprintf(stderr, "xfwm4, xfce4-panel or dbus-daemon is not installed\n");
            std::exit(77);
        }
        ASSERT_TRUE(m_server.ready()) << "Xvfb did not start";
        m_desktop = std::make_unique<Desktop>(m_server.display());
        ASSERT_TRUE(m_desktop->ready()) << "the window manager or the panel did not come up";
        m_previous = platform::gui::CurrentDisplay();
        ASSERT_TRUE(platform::gui::StartX11Display(m_server.display().c_str()));
        m_probe = std::make_unique<Probe>(m_server.display());
        ASSERT_NE(nullptr, m_probe->get());
    }
    void TearDown() override {
        m_probe.reset();
        platform::gui::StopX11Display();
        platform::gui::SetDisplay(m_previous);
        m_desktop.reset();
    }

    bool PumpUntil(const std::function<bool()>& done) { return PumpX11Until(done); }

    // The window's child of the root: the window manager's frame once it has one.
    ::Window TopLevel(uint32_t xid) const {
        ::Window at = xid;
        for (;;) {
            ::Window root = 0, parent = 0;
            ::Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(m_probe->get(), at, &root, &parent, &children, &count)) return 0;
            if (children != nullptr) XFree(children);
            if (parent == root) return at;
            at = parent;
        }
    }
    bool Framed(uint32_t xid) const { return TopLevel(xid) != xid; }
    // Where the window's inside is on the screen.
    POINT ScreenOrigin(uint32_t xid) const {
        int x = 0, y = 0;
        ::Window child = 0;
        XTranslateCoordinates(m_probe->get(), xid, DefaultRootWindow(m_probe->get()), 0, 0, &x, &y, &child);
        return POINT{x, y};
    }
    bool Viewable(uint32_t xid) const { return m_probe->Attributes(xid).map_state == IsViewable; }
    // A person dragging the window: the window manager moves it (as a pager asks it to).
    void UserMoves(uint32_t xid, int x, int y) const {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = xid;
        event.xclient.message_type = XInternAtom(m_probe->get(), "_NET_MOVERESIZE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = StaticGravity | (1 << 8) | (1 << 9) | (2 << 12);
        event.xclient.data.l[1] = x;
        event.xclient.data.l[2] = y;
        XSendEvent(m_probe->get(), DefaultRootWindow(m_probe->get()), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XFlush(m_probe->get());
    }

    Xvfb m_server;
    std::unique_ptr<Desktop> m_desktop;
    std::unique_ptr<Probe> m_probe;
    platform::gui::DisplayRecord m_previous;
};

// A window hidden and shown again comes back where the user left it, not where the window manager would
// place a new one.
TEST_F(X11DisplayOnDesktop, AWindowShownAgainComesBackWhereTheUserLeftIt) {
    HWND main = CreateTestWindow(0, WS_OVERLAPPED | WS_VISIBLE, nullptr, {}, {300, 200, 700, 500}, u"Main");
    const uint32_t xid = platform::gui::X11WindowOf(main);
    ASSERT_NE(0u, xid);
    POINT at{};
    ASSERT_TRUE(PumpUntil([&] { return Framed(xid) && Viewable(xid); })) << "never managed";
    UserMoves(xid, 420, 260);
    RECT rect{};
    ASSERT_TRUE(PumpUntil([&] {
        GetWindowRect(main, &rect);
        return rect.left == 420 && rect.top == 260;
    })) << rect.left
        << "," << rect.top;
    ShowWindow(main, SW_HIDE);
    ASSERT_TRUE(PumpUntil([&] { return !Framed(xid) && !Viewable(xid); }));
    ShowWindow(main, SW_SHOWNA);
    ASSERT_TRUE(PumpUntil([&] { return Framed(xid) && Viewable(xid); })) << "never managed again";
    // Whatever the window manager does after the map has had its turn once the window is in its list.
    EXPECT_TRUE(PumpUntil([&] {
        at = ScreenOrigin(xid);
        return at.x == 420 && at.y == 260;
    })) << at.x
        << "," << at.y;
    GetWindowRect(main, &rect);
    EXPECT_EQ(420, rect.left);
    EXPECT_EQ(260, rect.top);
    DestroyWindow(main);
}

// Framed windows are restacked through the window manager, the others beside the frames, and nothing
// the program expects reaches the console as an X error.
TEST_F(X11DisplayOnDesktop, RestackingFramedWindowsGoesThroughTheWindowManagerWithoutErrors) {
    CaptureDiagnostics diagnostics;
    HWND first = CreateTestWindow(0, WS_OVERLAPPED | WS_VISIBLE, nullptr, {}, {100, 100, 500, 400}, u"First");
    HWND second = CreateTestWindow(0, WS_OVERLAPPED | WS_VISIBLE, nullptr, {}, {300, 200, 700, 500}, u"Second");
    const uint32_t xFirst = platform::gui::X11WindowOf(first);
    const uint32_t xSecond = platform::gui::X11WindowOf(second);
    ASSERT_TRUE(PumpUntil([&] { return Framed(xFirst) && Framed(xSecond) && Viewable(xSecond); }));
    const auto above = [&](::Window upper, ::Window lower) {
        const std::vector<uint32_t> order =
            m_probe->Stacking({static_cast<uint32_t>(upper), static_cast<uint32_t>(lower)});
        return order.size() == 2 && order[1] == upper;
    };
    ASSERT_TRUE(PumpUntil([&] { return above(TopLevel(xSecond), TopLevel(xFirst)); }));
    // The first one brought to the top, with a popup of its own shown above it.
    SetWindowPos(first, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    EXPECT_TRUE(PumpUntil([&] { return above(TopLevel(xFirst), TopLevel(xSecond)); }));
    HWND popup = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, first, {}, {150, 150, 250, 200}, u"Popup");
    const uint32_t xPopup = platform::gui::X11WindowOf(popup);
    ASSERT_NE(0u, xPopup);
    SetWindowPos(second, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    EXPECT_TRUE(PumpUntil([&] { return above(TopLevel(xSecond), TopLevel(xFirst)); }));
    SetWindowPos(first, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    EXPECT_TRUE(
        PumpUntil([&] { return above(TopLevel(xFirst), TopLevel(xSecond)) && above(xPopup, TopLevel(xFirst)); }));
    // Hidden and shown again: the window manager lets go of the frame and makes a new one.
    ShowWindow(second, SW_HIDE);
    ShowWindow(second, SW_SHOWNA);
    EXPECT_TRUE(PumpUntil([&] { return Framed(xSecond) && Viewable(xSecond); }));
    DestroyWindow(popup);
    DestroyWindow(second);
    DestroyWindow(first);
    platform::gui::SyncX11Display();
    PumpMessages();
    EXPECT_THAT(diagnostics.Lines(), ::testing::Each(::testing::Not(HasSubstr("X error"))));
}

}  // namespace
}  // namespace vesku::test
