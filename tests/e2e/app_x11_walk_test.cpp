// The application's windows on a real X server, tried as a new user would through XTest: the settings
// dialog run modally over a host window (the proxy tab, "8a0" typed into the port, Tab through the fields),
// and the tray icon docked in trayer with its menu on a right click and the main window on a double click.
// The same icon on a desktop that offers the status-notifier protocol: a watcher of the test's own on a
// private session bus takes the item, its activations show the main window or open the menu at the point
// the host names, and without a watcher the icon docks in the X tray instead. The root is written per step
// into <build>/screenshots/x11-app/. Without Xvfb (or trayer, or dbus-daemon) the tests report skipped.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/data_provider.h"
#include "app/shell/sync_ui_app.h"
#include "app/shell/test_popups.h"
#include "app/shell/tray_icon.h"
#include "app/windows/popups/device_list_panel.h"
#include "app/windows/popups/popup_test_support.h"
#include "app/windows/popups/settings_dialog.h"
#include "platform/gui/shell/menu.h"
#include "platform/gui/shell/tray.h"
#include "platform/gui/shell/tray_sni.h"
#include "platform/gui/shell/tray_sni_test_support.h"
#include "platform/gui/shell/tray_xembed.h"
#include "platform/gui/window/window.h"
#include "platform/gui/x11/x11_display.h"
#include "runtime/text/messages.h"
#include "tests/e2e/trayer_runner.h"
#include "tests/e2e/x11_fixture.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/wnd_class.h"
#include "ui/toolkit/skin/skin_data.h"
// After the project's headers: Xlib's macros (None, Bool, Status) would break them.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace vesku::test {
namespace {

std::string Utf8(const std::u16string& text) {
    return TJUXStringA::ConvertWideUtf8(TJUXStringW(text.c_str(), static_cast<int64_t>(text.size()))).CStr();
}

// The main window as the tray sees it.
class WalkApp : public TestApp {
public:
    void ShowMainWindow() override { ++shows; }
    void RequestExit(bool) override { ++exits; }
    int shows = 0;
    int exits = 0;
};

class AppX11Walk : public X11UserTest {
protected:
    void SetUp() override {
        for (const char* tool : Tools()) {
            if (!OnPath(tool)) {
                if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") {
                    FAIL() << tool << " is not installed";
                }
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        ASSERT_NO_FATAL_FAILURE(X11UserTest::SetUp());
        JUXGDI::SubscribeSkinEvents(&listener_);
        JUXGDI::CSkinDataDllSource source(GetModuleHandleW(nullptr));
        ASSERT_TRUE(JUXGDI::LoadSkins(&source));
        JUX::StartSkinnedClasses();
        CJUXLockedHeap::Init();
        ASSERT_TRUE(JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u""));
        host_ = CreateTestWindow(0, WS_OVERLAPPED | WS_VISIBLE, nullptr, {}, RECT{80, 60, 880, 660}, u"Vesku");
        app_.mainWindow = host_;
        SetSyncUIApp(&app_);
        Settle();
        started_ = true;
    }
    void TearDown() override {
        if (!started_) return;  // skipped: nothing was started
        SetSyncUIApp(nullptr);
        DataProvider::Instance()->ResetForTesting();
        if (host_ != nullptr) DestroyWindow(host_);
        PumpMessages();
        JUX::StopSkinnedClasses();
        JUXGDI::UnsubscribeSkinEvents(&listener_);
        X11UserTest::TearDown();
    }
    virtual std::vector<const char*> Tools() const { return {"Xvfb"}; }

    // Lets the server and our display stack catch up with what the user did.
    void Settle() {
        for (int i = 0; i < 3; ++i) {
            m_user->Sync();
            platform::gui::SyncX11Display();
            PumpMessages();
        }
    }
    // Hands the user's actions to our queue without running it (inside a modal loop the loop runs it).
    void Deliver() {
        m_user->Sync();
        platform::gui::SyncX11Display();
    }
    void Shot(const std::string& step) {
        int width = 0, height = 0;
        const std::vector<uint8_t> rgb = m_user->RootPixels(&width, &height);
        EXPECT_TRUE(WritePng(ScreenshotPath("x11-app/" + step + ".png"), width, height, rgb)) << step;
    }
    void ClickAt(HWND window) {
        RECT r{};
        GetWindowRect(window, &r);
        m_user->Click(1, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
        Deliver();
    }
    void Press(KeySym key) {
        m_user->Key(key, true);
        m_user->Key(key, false);
        Deliver();
    }

    struct Listener : JUXGDI::ISkin_Events {
        void OnSkinChanged() override {}
    } listener_;
    WalkApp app_;
    HWND host_ = nullptr;
    bool started_ = false;
};

// The settings dialog over the host, modal: the user opens the proxy tab, chooses "manual", types "8a0"
// into the port (the letter is refused), and walks the fields with Tab; cancelling changes nothing.
TEST_F(AppX11Walk, SettingsDialogTakesDigitsInThePortAndTabWalksTheProxyFields) {
    SettingsRecord record;
    record.account = TJUXStringW(u"ann@example.com");
    record.proxyMode = 0;
    record.needsPassword = true;
    app::test::Scripted<app::CSettingsDialog> dialog(record, false);
    std::vector<HWND> walk, expected;
    HWND portFocus = nullptr, portWindow = nullptr;
    std::string port;
    dialog.steps = {
        [&] {
            expected = {dialog.PasswordBox(), dialog.User().m_hWnd, dialog.Password().m_hWnd};
            portWindow = dialog.Port().m_hWnd;
            Shot("settings_1_open");
            ClickAt(dialog.TabButton(1));
        },
        [&] { ClickAt(dialog.ProxyRadio(2)); },
        [&] { ClickAt(dialog.Port().m_hWnd); },
        [&] {
            portFocus = GetFocus();
            m_user->Type("8a0");
            Deliver();
        },
        [&] {
            port = Utf8(dialog.Port().GetText());
            Shot("settings_2_port_typed");
            Press(XK_Tab);
        },
        [&] {
            walk.push_back(GetFocus());
            Press(XK_Tab);
        },
        [&] {
            walk.push_back(GetFocus());
            Press(XK_Tab);
        },
        [&] {
            walk.push_back(GetFocus());
            Shot("settings_3_after_tabs");
            ClickAt(dialog.CancelButton());
        },
    };
    EXPECT_EQ(-1, dialog.RunModal(host_, SW_SHOW));
    EXPECT_EQ(1, dialog.SelectedPage());
    EXPECT_EQ(portWindow, portFocus) << "a click in the port field gives it the focus";
    EXPECT_EQ("80", port);
    EXPECT_EQ(expected, walk) << "Tab from the port: the password box, the user, the password";
    EXPECT_EQ(0, dialog.Record().proxyMode) << "cancelled: the record is unchanged";
}

ShareClientInfo Client(uint64_t id, const char16_t* name) {
    ShareClientInfo client;
    client.ClientId = id;
    client.ClientName = TJUXStringW(name);
    client.IsMember = true;
    client.IsOwn = true;
    client.IsOnline = true;
    return client;
}

// Over the host, the device panel opens as a callout; another program taking the focus closes it (its
// page slot emptied). The modal settings dialog opened next stays when the other program takes the focus
// again, and ends only by its own button.
TEST_F(AppX11Walk, ACalloutClosesWhenAnotherProgramTakesTheFocusAModalDialogStays) {
    ShareInfo share(7, TJUXStringW(u"Holiday photos"), TJUXStringW(u"/home/ann/Holiday photos"), kShareSyncing, true,
                    false);
    share.IsOwner = true;
    DataProvider::Instance()->RebuildFromList({share});
    DataProvider::Instance()->FindVesku(7)->SetShareClients(
        {Client(99, u"This desk"), Client(1, u"Laptop"), Client(2, u"Tower")});
    ASSERT_TRUE(SetForegroundWindow(host_));
    app::test::RecordingPage page;
    auto panel = std::make_unique<app::CDeviceListDialog>(7, &page);
    page.slots[app::PanelSlot::kDeviceList] = panel.get();
    panel->SetAnchor(POINT{480, 200});
    ASSERT_TRUE(panel->CreateModeless(host_));
    const HWND callout = panel->m_hWnd;
    Settle();
    SetForegroundWindow(callout);
    Settle();
    EXPECT_TRUE(IsWindowVisible(callout));
    EXPECT_NE(0u, platform::gui::X11WindowOf(callout)) << "a real X window";
    Shot("devices_1_callout");

    const uint32_t other = m_user->OpenWindow(RECT{900, 600, 1100, 760}, 4242);
    m_user->Focus(other);
    Settle();
    EXPECT_FALSE(IsWindow(callout)) << "the callout closes when another program takes the focus";
    EXPECT_EQ(nullptr, page.PanelInSlot(app::PanelSlot::kDeviceList));
    Shot("devices_2_focus_taken");
    panel.reset();

    SettingsRecord record;
    record.account = TJUXStringW(u"ann@example.com");
    app::test::Scripted<app::CSettingsDialog> dialog(record, false);
    bool stayed = false;
    dialog.steps = {
        [&] {
            m_user->Focus(other);
            Deliver();
        },
        [&] {
            Settle();
            stayed = IsWindow(dialog.m_hWnd) && IsWindowVisible(dialog.m_hWnd);
            Shot("devices_3_modal_stays");
            ClickAt(dialog.OkButton());
        },
    };
    EXPECT_EQ(0, dialog.RunModal(host_, SW_SHOW));
    EXPECT_TRUE(stayed) << "a modal dialog stays when another program takes the focus";
    m_user->CloseWindow(other);
}

class AppX11Tray : public AppX11Walk {
protected:
    std::vector<const char*> Tools() const override { return {"Xvfb", "trayer"}; }
    // The embedding tray host keeps a thread on the X server: it goes before the server does.
    void TearDown() override {
        if (started_) platform::gui::StopXEmbedTray();
        AppX11Walk::TearDown();
    }
    bool Docked(HWND window) {
        NOTIFYICONIDENTIFIER id{sizeof(NOTIFYICONIDENTIFIER), window, kTrayIconId};
        RECT rect{};
        // Docked is a slot a person can see and click, not the one-pixel sliver a tray gives an icon it
        // cannot size.
        return Shell_NotifyIconGetRect(&id, &rect) == S_OK && rect.right - rect.left >= 16 &&
                       rect.bottom - rect.top >= 16
                   ? (icon_ = rect, true)
                   : false;
    }
    RECT icon_{};
};

// The tray handler's icon docks in a real tray; a right click opens its menu at once (an override-redirect
// window on X), a click beside it closes it; a double click shows the main window and opens no menu.
TEST_F(AppX11Tray, TheIconDocksInTrayerItsMenuOpensOnARightClickAndADoubleClickShowsTheMainWindow) {
    Trayer trayer(m_server.display());
    CTrayIconHandler tray;
    ASSERT_NE(nullptr, tray.Create(nullptr));
    tray.AddIcon();
    tray.SetState(2);
    ASSERT_TRUE(PumpUntil([&] { return Docked(tray.window()); })) << "the icon never docked";
    Settle();
    Shot("tray_1_docked");

    // Inside the menu's loop: a timer of a helper window looks for the menu's window, pictures it and
    // clicks beside it.
    bool menuSeen = false;
    bool overrideRedirect = false;
    HWND helper = CreateTestWindow(0, WS_POPUP, nullptr, [&](HWND window, UINT m, WPARAM, LPARAM) {
        if (m != WM_TIMER) return std::optional<LRESULT>{};
        const auto popups = platform::gui::TrackedMenuWindows();
        if (popups.empty() || menuSeen) return std::optional<LRESULT>{LRESULT{0}};
        const uint32_t xid = platform::gui::X11WindowOf(popups[0]);
        XWindowAttributes attributes{};
        ::Display* display = static_cast<::Display*>(platform::gui::X11Connection());
        if (xid == 0 || !XGetWindowAttributes(display, xid, &attributes) || attributes.map_state != IsViewable) {
            return std::optional<LRESULT>{LRESULT{0}};
        }
        menuSeen = true;
        overrideRedirect = attributes.override_redirect != 0;
        KillTimer(window, 1);
        Shot("tray_2_menu");
        // A click beside the menu closes it, as anywhere else on the screen.
        m_user->Click(1, 5, 5);
        m_user->Sync();
        return std::optional<LRESULT>{LRESULT{0}};
    });
    SetTimer(helper, 1, 30, nullptr);
    m_user->Click(3, (icon_.left + icon_.right) / 2, (icon_.top + icon_.bottom) / 2);
    m_user->Sync();
    EXPECT_TRUE(PumpUntil([&] { return menuSeen && !tray.menuOpen(); })) << "no menu on the right click";
    EXPECT_TRUE(overrideRedirect);
    DestroyWindow(helper);

    const int menusBefore = static_cast<int>(platform::gui::TrackedMenuWindows().size());
    const int x = (icon_.left + icon_.right) / 2, y = (icon_.top + icon_.bottom) / 2;
    m_user->Click(1, x, y);
    m_user->Click(1, x, y);
    m_user->Sync();
    EXPECT_TRUE(PumpUntil([&] { return app_.shows == 1; })) << "the double click did not show the main window";
    Settle();
    EXPECT_FALSE(tray.menuOpen());
    EXPECT_EQ(menusBefore, static_cast<int>(platform::gui::TrackedMenuWindows().size())) << "no menu";
    Shot("tray_3_after_double_click");
    tray.Destroy();
}

// The tray on a desktop with a status-notifier watcher: the test's own, on a private session bus, with
// trayer running as well (the watcher is preferred when both are there). The fixture points the session
// bus of the environment at the private one, so nothing here reaches the user's.
class AppX11StatusNotifier : public AppX11Tray {
protected:
    std::vector<const char*> Tools() const override { return {"Xvfb", "trayer", "dbus-daemon"}; }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(AppX11Tray::SetUp());
        if (!started_) return;
        bus_ = std::make_unique<PrivateBus>();
        ASSERT_FALSE(bus_->address().empty()) << "the private bus did not start";
        if (const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS")) savedBus_ = before;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    }
    void TearDown() override {
        if (started_) {
            platform::gui::StopStatusNotifierTray();
            if (savedBus_.empty()) {
                ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            } else {
                ::setenv("DBUS_SESSION_BUS_ADDRESS", savedBus_.c_str(), 1);
            }
        }
        AppX11Tray::TearDown();
        bus_.reset();
    }

    // The model's tip of the tray icon, as UTF-8.
    static std::string ModelTip(HWND window) {
        for (const auto& icon : platform::gui::TrayIcons()) {
            if (icon.window == window && icon.id == kTrayIconId) return Utf8(icon.tip);
        }
        return "<no icon>";
    }
    // Runs our messages for a while (nothing is awaited: the time lets what should not happen happen).
    void PumpFor(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        PumpUntil([&] { return std::chrono::steady_clock::now() >= end; }, ms + 1000);
    }

    // What the menu looked like when it showed: its X window's place on the root, seen from inside the
    // menu's loop by a helper window's timer, which then runs `act` (it must end the menu).
    struct MenuSeen {
        bool seen = false;
        RECT rect{};
        std::chrono::steady_clock::time_point at{};
    };
    HWND WatchForMenu(MenuSeen* menu, const std::string& shot, std::function<void(const RECT&)> act) {
        HWND helper = CreateTestWindow(0, WS_POPUP, nullptr, [=, this](HWND window, UINT m, WPARAM, LPARAM) {
            if (m != WM_TIMER) return std::optional<LRESULT>{};
            const auto popups = platform::gui::TrackedMenuWindows();
            if (popups.empty() || menu->seen) return std::optional<LRESULT>{LRESULT{0}};
            const uint32_t xid = platform::gui::X11WindowOf(popups[0]);
            XWindowAttributes attributes{};
            ::Display* display = static_cast<::Display*>(platform::gui::X11Connection());
            if (xid == 0 || !XGetWindowAttributes(display, xid, &attributes) || attributes.map_state != IsViewable) {
                return std::optional<LRESULT>{LRESULT{0}};
            }
            menu->seen = true;
            menu->at = std::chrono::steady_clock::now();
            menu->rect = RECT{attributes.x, attributes.y, attributes.x + attributes.width,
                              attributes.y + attributes.height};
            KillTimer(window, 1);
            Shot(shot);
            act(menu->rect);
            m_user->Sync();
            return std::optional<LRESULT>{LRESULT{0}};
        });
        SetTimer(helper, 1, 20, nullptr);
        return helper;
    }

    std::unique_ptr<PrivateBus> bus_;
    std::string savedBus_;
};

// The icon registers as an item with the watcher and shows its picture and tip there (not in trayer); two
// activations within the double-click time show the main window and no menu; one activation opens the menu
// after the double-click time and 200 ms; ContextMenu(x, y) opens it at once with its corner at that point,
// and the item the user clicks there runs ("Exit Vesku" asks the application to exit).
TEST_F(AppX11StatusNotifier, TheItemShowsActivationsReachTheMainWindowAndTheMenuOpensWhereTheHostSays) {
    Trayer trayer(m_server.display());
    TestWatcher watcher(bus_->address());
    ASSERT_TRUE(watcher.owned());
    ASSERT_TRUE(platform::gui::StartStatusNotifierTray(bus_->address()));
    CTrayIconHandler tray;
    ASSERT_NE(nullptr, tray.Create(nullptr));
    tray.AddIcon();
    tray.SetState(2);
    ASSERT_TRUE(PumpUntil([&] { return watcher.Items().size() == 1; })) << "the item never registered";
    const std::string item = watcher.Items()[0];

    const std::vector<Pixmap> pixmaps = watcher.GetPixmaps(item);
    ASSERT_EQ(1u, pixmaps.size()) << "the icon's picture";
    EXPECT_GE(pixmaps[0].width, 16);
    EXPECT_EQ(static_cast<size_t>(pixmaps[0].width) * pixmaps[0].height * 4, pixmaps[0].bytes.size());
    bool opaque = false;
    for (size_t i = 0; i < pixmaps[0].bytes.size(); i += 4) opaque = opaque || pixmaps[0].bytes[i] == 0xFF;
    EXPECT_TRUE(opaque) << "a picture a person can see";
    const std::string tip = ModelTip(tray.window());
    EXPECT_FALSE(tip.empty());
    EXPECT_TRUE(PumpUntil([&] { return watcher.GetToolTipTitle(item) == tip; })) << "state 2's tip: " << tip;
    // Shown by the watcher, the icon is not docked in the X tray too.
    PumpFor(300);
    EXPECT_FALSE(Docked(tray.window()));
    Shot("sni_1_registered_nothing_in_trayer");

    // A double activation: the main window, no menu (not even once the single-click wait has passed). A
    // menu that shows all the same is closed by a click beside it, so that the walk goes on.
    MenuSeen unwanted;
    HWND helper = WatchForMenu(&unwanted, "sni_x_unwanted_menu", [&](const RECT&) { m_user->Click(1, 5, 5); });
    ASSERT_TRUE(watcher.Press(item, "Activate", 1100, 1000));
    ASSERT_TRUE(watcher.Press(item, "Activate", 1100, 1000));
    EXPECT_TRUE(PumpUntil([&] { return app_.shows == 1; })) << "the double activation did not show the main window";
    PumpFor(static_cast<int>(GetDoubleClickTime()) + 400);
    DestroyWindow(helper);
    EXPECT_EQ(1, app_.shows);
    EXPECT_FALSE(unwanted.seen) << "no menu after a double activation";
    EXPECT_FALSE(tray.menuOpen());

    // One activation: the menu, after the double-click time and 200 ms; a click beside it closes it.
    MenuSeen single;
    helper = WatchForMenu(&single, "sni_2_menu_after_activate", [&](const RECT&) { m_user->Click(1, 5, 5); });
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_TRUE(watcher.Press(item, "Activate", 1100, 1000));
    EXPECT_TRUE(PumpUntil([&] { return single.seen && !tray.menuOpen(); })) << "no menu on one activation";
    DestroyWindow(helper);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(single.at - pressed).count();
    EXPECT_GE(waited, static_cast<long>(GetDoubleClickTime()) + 200 - 20) << "the menu waits for a second press";
    EXPECT_EQ(1, app_.shows);

    // ContextMenu at a point: the menu at once, its bottom right corner there; its last item clicked.
    constexpr int kX = 900, kY = 700;
    MenuSeen context;
    helper = WatchForMenu(&context, "sni_3_context_menu", [&](const RECT& r) {
        m_user->Click(1, (r.left + r.right) / 2, r.bottom - 12);  // "Exit Vesku", the last item
    });
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(watcher.Press(item, "ContextMenu", kX, kY));
    EXPECT_TRUE(PumpUntil([&] { return context.seen && !tray.menuOpen(); })) << "no menu on ContextMenu";
    DestroyWindow(helper);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(context.at - asked).count(),
              static_cast<long>(GetDoubleClickTime()))
        << "the context menu does not wait for a second press";
    EXPECT_EQ(kX, context.rect.right);
    EXPECT_EQ(kY, context.rect.bottom);
    EXPECT_TRUE(PumpUntil([&] { return app_.exits == 1; })) << "the clicked item did not run";
    Settle();
    Shot("sni_4_after_exit_picked");

    NOTIFYICONIDENTIFIER id{sizeof(NOTIFYICONIDENTIFIER), tray.window(), kTrayIconId};
    RECT rect{};
    ASSERT_EQ(S_OK, Shell_NotifyIconGetRect(&id, &rect)) << "the last activation's point stands for the icon";
    EXPECT_EQ(kX, rect.left);
    EXPECT_EQ(kY, rect.top);
    tray.Destroy();
}

// No watcher on the bus: the icon docks in trayer. A watcher that comes takes the icon (re-added in its
// state, out of trayer); when it goes, the icon docks in trayer again, still in its state.
TEST_F(AppX11StatusNotifier, WithoutAWatcherTheIconDocksInTheXTrayAndFollowsAWatcherThatComesAndGoes) {
    Trayer trayer(m_server.display());
    ASSERT_TRUE(platform::gui::StartStatusNotifierTray(bus_->address()));
    CTrayIconHandler tray;
    ASSERT_NE(nullptr, tray.Create(nullptr));
    tray.AddIcon();
    tray.SetState(2);
    ASSERT_TRUE(PumpUntil([&] { return Docked(tray.window()); })) << "without a watcher the icon never docked";
    const std::string tip = ModelTip(tray.window());
    Settle();
    Shot("sni_fallback_1_docked");

    auto watcher = std::make_unique<TestWatcher>(bus_->address());
    ASSERT_TRUE(watcher->owned());
    ASSERT_TRUE(PumpUntil([&] { return !watcher->Items().empty(); })) << "the arriving watcher got no item";
    ASSERT_TRUE(PumpUntil([&] { return !Docked(tray.window()); })) << "the icon stayed in trayer";
    PumpFor(300);  // the re-add on "TaskbarCreated"
    EXPECT_EQ(2, tray.state());
    const std::string item = watcher->Items().back();
    EXPECT_TRUE(PumpUntil([&] { return watcher->GetToolTipTitle(item) == tip; })) << "state 2's tip kept";
    Settle();
    Shot("sni_fallback_2_taken_by_the_watcher");

    watcher->Leave();
    ASSERT_TRUE(PumpUntil([&] { return Docked(tray.window()); })) << "the icon did not come back to trayer";
    PumpFor(300);
    EXPECT_EQ(2, tray.state());
    EXPECT_EQ(tip, ModelTip(tray.window()));
    Settle();
    Shot("sni_fallback_3_docked_again");

    // Docked again, it answers a person's clicks: a double click shows the main window.
    const int x = (icon_.left + icon_.right) / 2, y = (icon_.top + icon_.bottom) / 2;
    m_user->Click(1, x, y);
    m_user->Click(1, x, y);
    m_user->Sync();
    EXPECT_TRUE(PumpUntil([&] { return app_.shows == 1; })) << "the double click did not show the main window";
    tray.Destroy();
}

}  // namespace
}  // namespace vesku::test
