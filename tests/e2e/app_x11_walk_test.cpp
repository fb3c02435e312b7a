// The application's windows on a real X server, tried as a new user would through XTest: the settings
// dialog run modally over a host window (the proxy tab, "8a0" typed into the port, Tab through the fields),
// and the tray icon docked in trayer with its menu on a right click and the main window on a double click.
// The root is written per step into <build>/screenshots/x11-app/. Without Xvfb (or trayer) the tests
// report skipped.
#include <gtest/gtest.h>
#include <poll.h>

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

}  // namespace
}  // namespace vesku::test
