// The application's windows on a real X server, tried as a new user would through XTest: the settings
// dialog run modally over a host window (the proxy tab, "8a0" typed into the port, Tab through the fields),
// the tray icon docked in trayer with its menu on a right click and the main window on a double click, and
// the real main window's share list, whose rows are found where the list publishes its cells
// (_VESKU_CONTROLS, read as vesku-walk reads it): a row's cloud switch, its sync button opening the device
// panel as a callout, and a folder dragged from another program (XDND) onto the page's drop area.
// The same icon on a desktop that offers the status-notifier protocol: a watcher of the test's own on a
// private session bus takes the item, its activations show the main window or open the menu at the point
// the host names, and without a watcher the icon docks in the X tray instead. The root is written per step
// into <build>/screenshots/x11-app/. Without Xvfb (or trayer, or dbus-daemon) the tests report skipped.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/data_provider.h"
#include "app/shell/engine_call.h"
#include "app/shell/modal_dialog.h"
#include "app/shell/sync_ui_app.h"
#include "app/shell/test_engine.h"
#include "app/shell/test_popups.h"
#include "app/shell/tray_icon.h"
#include "app/windows/main/main_dialog.h"
#include "app/windows/popups/device_list_panel.h"
#include "app/windows/popups/popup_test_support.h"
#include "app/windows/popups/settings_dialog.h"
#include "app/windows/popups/transfer_progress.h"
#include "app/windows/sharelist/share_list_page.h"
#include "app/windows/sharelist/share_rows.h"
#include "platform/gui/shell/menu.h"
#include "platform/gui/shell/tray.h"
#include "platform/gui/shell/tray_sni.h"
#include "platform/gui/shell/tray_sni_test_support.h"
#include "platform/gui/shell/tray_xembed.h"
#include "platform/gui/window/window.h"
#include "platform/gui/x11/x11_display.h"
#include "platform/gui/x11/x11_presenter.h"
#include "runtime/text/messages.h"
#include "tests/e2e/trayer_runner.h"
#include "tests/e2e/x11_fixture.h"
#include "tests/e2e/xdnd_source.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"
#include "tests/support/temp_dir.h"
#include "tools/vesku_walk_script.h"
#include "tools/x11_driver.h"
#include "ui/toolkit/controls/group_list.h"
#include "ui/toolkit/controls/wnd_class.h"
#include "ui/toolkit/skin/skin_data.h"
// After the project's headers: Xlib's macros (None, Bool, Status) would break them.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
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
    // The modal settings dialog over owner; once it shows, another program (the X window other) takes the
    // focus. Whether the dialog was shown, and whether it was still up after that; it ends by its own button.
    struct ModalRun {
        bool shown = false;
        bool stayed = false;
    };
    ModalRun RunSettingsWhileAnotherProgramTakesTheFocus(HWND owner, uint32_t other, const std::string& shownShot,
                                                         const std::string& stayedShot) {
        SettingsRecord record;
        record.account = TJUXStringW(u"ann@example.com");
        app::test::Scripted<app::CSettingsDialog> settings(record, false);
        ModalRun run;
        // Only ends a hang: at a load of three times the cores the dialog came up after more than 10 s.
        const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        settings.steps = {
            [&] { Deliver(); },  // the dialog shows once its loop runs
            [&] {
                // Not Settle: its pumping could run the next step (already due) inside this one, which
                // ends the dialog before it is looked at.
                Deliver();
                run.shown = IsWindowVisible(settings.m_hWnd);
                // On a loaded machine the loop may bring the dialog up a turn later than it starts.
                if (!run.shown && std::chrono::steady_clock::now() < patience) {
                    settings.RepeatThisStep();
                    return;
                }
                if (!shownShot.empty()) Shot(shownShot);
                m_user->Focus(other);
                Deliver();
            },
            [&] {
                Settle();
                run.stayed = IsWindow(settings.m_hWnd) && IsWindowVisible(settings.m_hWnd);
                Shot(stayedShot);
                ClickAt(settings.OkButton());
            },
        };
        EXPECT_EQ(0, settings.RunModal(owner, SW_SHOW));
        return run;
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

    EXPECT_TRUE(RunSettingsWhileAnotherProgramTakesTheFocus(host_, other, "", "devices_3_modal_stays").stayed)
        << "a modal dialog stays when another program takes the focus";
    m_user->CloseWindow(other);
}

// The real main window on its share list page, found and driven through what it publishes.
class AppX11ShareList : public AppX11Walk {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(AppX11Walk::SetUp());
        if (!started_) return;
        ShowWindow(host_, SW_HIDE);
        SetVeskuPopupFactory([this](const VeskuPopupRequest& request) -> CVeskuPopup* {
            // The transfer panel is the real one: a walk finds it by its name on the X server.
            if (request.kind == VeskuPopupKind::kTransferPanel) return app::MakeTransferProgressPopup(request);
            return new StandInPopup(popups_, request.kind);
        });
    }
    void TearDown() override {
        if (started_) {
            if (dialog_ != nullptr && dialog_->ShareList() != nullptr) dialog_->ShareList()->ClosePanels(false);
            PumpMessages();
            dialog_.reset();
            PumpMessages();
            SetVeskuPopupFactory(nullptr);
        }
        AppX11Walk::TearDown();
    }
    void Open(const std::vector<ShareInfo>& shares) {
        DataProvider::Instance()->RebuildFromList(shares);
        app::MainDialogSeams seams;
        seams.app = &app_;
        seams.onMonitor = [](const RECT&) { return true; };
        seams.readPlacement = [] { return std::optional<RECT>{}; };
        seams.writePlacement = [](const RECT&) {};
        seams.installRunning = [] { return false; };
        seams.updateIntervalMinutes = [] { return std::optional<uint32_t>{}; };
        seams.postEngineCall = [this](const app::ShareListCall& call) { calls_.push_back(call); };
        seams.postGuiHidden = [](bool) {};
        seams.engineReady = [] { return true; };
        // The main window's own prompts (a refused drop's message) answer at once.
        seams.popups = [this](const app::MainPopupRequest& request) {
            mainPopups_.texts.push_back(Utf8(request.title));
            app::MainPopup made;
            made.popup = std::make_unique<StandInPopup>(mainPopups_, VeskuPopupKind::kMessage);
            return made;
        };
        dialog_ = std::make_unique<app::CSUIMainDialog>(&main_, std::move(seams));
        ASSERT_TRUE(SUCCEEDED(dialog_->Create(nullptr, nullptr, nullptr, WS_POPUP, SW_SHOW)));
        dialog_->SwitchToPage(app::kPageShareList);
        dialog_->ShareList()->Rebuild();
        app_.mainWindow = main_;
        SetForegroundWindow(main_);
        Settle();
        ASSERT_NE(0u, platform::gui::X11WindowOf(main_)) << "a real X window";
    }
    // The screen point of a control of the main window as vesku-walk finds it in _VESKU_CONTROLS.
    std::optional<POINT> Published(const tools::walk::Control& control) {
        Settle();
        const auto text = tools::x11::Property(static_cast<::Display*>(platform::gui::X11Connection()),
                                               platform::gui::X11WindowOf(main_), "_VESKU_CONTROLS");
        published_ = text.value_or("");
        RECT frame{};
        GetWindowRect(main_, &frame);
        const auto at = tools::walk::Locate(published_, control, frame.right - frame.left, frame.bottom - frame.top);
        if (!at) return std::nullopt;
        return POINT{frame.left + at->first, frame.top + at->second};
    }
    std::optional<POINT> Cell(const std::string& name, int index = 1) {
        tools::walk::Control control;
        control.kind = tools::walk::Control::Kind::kClass;
        control.text = "GroupListCell." + name;
        control.index = index;
        return Published(control);
    }
    std::optional<POINT> Text(const std::string& text) {
        tools::walk::Control control;
        control.text = text;
        return Published(control);
    }
    // As vesku-walk clicks a cell: the pointer comes to rest on it first (the row under it may lay itself out
    // anew, its captions appearing), then the click goes where the cell then is.
    // The device callout opened by a click on the first row's sync button (where it was clicked: button),
    // once it is a shown X window; null (with a failure) when it does not come.
    app::CDeviceListDialog* OpenDeviceCallout(POINT* button = nullptr) {
        const std::optional<POINT> sync = PointAndClick("sync");
        EXPECT_TRUE(sync.has_value()) << published_;
        if (!sync.has_value()) return nullptr;
        if (button != nullptr) *button = *sync;
        const auto open = [&] { return dialog_->ShareList()->PanelInSlot(app::PanelSlot::kDeviceList); };
        EXPECT_TRUE(PumpUntil([&] { return open() != nullptr; })) << "no device panel";
        auto* panel = dynamic_cast<app::CDeviceListDialog*>(open());
        EXPECT_NE(nullptr, panel);
        if (panel == nullptr) return nullptr;
        const HWND callout = panel->m_hWnd;
        EXPECT_TRUE(PumpUntil([&] { return IsWindowVisible(callout) && platform::gui::X11WindowOf(callout) != 0; }));
        Settle();
        return panel;
    }
    std::optional<POINT> PointAndClick(const std::string& name, int index = 1) {
        std::optional<POINT> at = Cell(name, index);
        if (!at) return std::nullopt;
        m_user->MoveTo(at->x, at->y);
        m_user->Sync();  // unflushed, the move would reach the server only with the click
        PumpUntil([] { return false; }, 300);
        if (auto again = Cell(name, index)) at = again;
        m_user->Click(1, at->x, at->y);
        Settle();
        return at;
    }

    PopupJournal popups_;
    PopupJournal mainPopups_;
    std::unique_ptr<app::CSUIMainDialog> dialog_;
    HWND main_ = nullptr;
    std::vector<app::ShareListCall> calls_;
    std::string published_;
};

ShareInfo OwnShare(uint64_t id, const char16_t* name, bool cloud, int32_t state = kShareUpToDate) {
    ShareInfo share(id, TJUXStringW(name), TJUXStringW((u"/home/ann/" + std::u16string(name)).c_str()), state, cloud,
                    false);
    share.IsOwner = true;
    return share;
}

// The list publishes the rows it shows: each row's name, state icon and buttons by name, in row order. A
// click where the second row's cloud switch is published turns that share's cloud on, the first's stays.
TEST_F(AppX11ShareList, TheCloudSwitchIsClickedWhereTheListPublishesIt) {
    ASSERT_NO_FATAL_FAILURE(Open({OwnShare(1, u"My Vesku", false), OwnShare(2, u"Thesis", false)}));
    ASSERT_TRUE(Text("My Vesku").has_value()) << published_;
    ASSERT_TRUE(Text("Thesis").has_value()) << published_;
    for (const char* name : {"state", "name", "sync", "share", "link", "cloud"})
        EXPECT_TRUE(Cell(name, 2).has_value()) << name << "\n" << published_;
    EXPECT_FALSE(Cell("cloud", 3).has_value()) << "two rows, two switches";
    Shot("share_list_1_two_rows");

    ASSERT_TRUE(PointAndClick("cloud", 2).has_value());
    EXPECT_TRUE(PumpUntil([] { return DataProvider::Instance()->FindVesku(2)->GetShareInfo().HasStorage; }))
        << "the second share's cloud was not turned on";
    EXPECT_FALSE(DataProvider::Instance()->FindVesku(1)->GetShareInfo().HasStorage);
    Shot("share_list_2_cloud_switched");
}

// From a row's sync button, found where the list publishes it, the device panel opens as a callout over the
// real page, under the button it came from, with the share's computers.
TEST_F(AppX11ShareList, TheDevicePanelOpensAsACalloutFromARowsSyncButton) {
    ShareInfo share = OwnShare(7, u"Holiday photos", true, kShareSyncing);
    ASSERT_NO_FATAL_FAILURE(Open({share}));
    DataProvider::Instance()->FindVesku(7)->SetShareClients(
        {Client(99, u"This desk"), Client(1, u"Laptop"), Client(2, u"Tower")});
    POINT sync{};
    app::CDeviceListDialog* panel = OpenDeviceCallout(&sync);
    ASSERT_NE(nullptr, panel);
    const HWND callout = panel->m_hWnd;
    // The callout points at the button it came from: its top edge lies under the button's middle.
    RECT panelRect{};
    GetWindowRect(callout, &panelRect);
    EXPECT_GT(panelRect.top, sync.y);
    EXPECT_LE(panelRect.left, sync.x);
    EXPECT_GE(panelRect.right, sync.x);
    Shot("share_list_3_device_callout");
}

// The engine of a signed-in program as far as the panels ask it: it names this computer's host id. Nothing runs
// (no engine thread, no call handler: the panels' own requests are dropped, the cached lists stay).
class SignedInEngine {
public:
    explicit SignedInEngine(const std::vector<ShareInfo>& shares)
        : m_journal(std::make_shared<FakeEngineJournal>()), m_host(FakeHostedEngine::Factory(m_journal), nullptr) {
        m_journal->shares = shares;
        m_ready = m_host.MakeEngine();
        SetAppEngine(&m_host, nullptr);
    }
    ~SignedInEngine() { SetAppEngine(nullptr, nullptr); }
    bool ready() const { return m_ready; }
    // FakeHostedEngine's host id.
    static constexpr uint64_t kHostId = 5;

private:
    std::shared_ptr<FakeEngineJournal> m_journal;
    EngineHost m_host;
    bool m_ready = false;
};

std::string WindowTextOf(HWND window) {
    char16_t text[300] = {};
    GetWindowTextW(window, text, 300);
    return Utf8(text);
}

// Under the real page, the device callout opened from a row's sync button names this computer in its head and
// lists the other two; when another program takes the focus it closes, its slot empties and the main window
// queues it for deletion. The modal settings dialog opened over the main window next stays when the other
// program takes the focus again, and ends only by its own button.
TEST_F(AppX11ShareList, TheDeviceCalloutClosesWhenAnotherProgramTakesTheFocusAModalDialogStays) {
    const ShareInfo share = OwnShare(7, u"Holiday photos", true, kShareSyncing);
    SignedInEngine engine({share});
    ASSERT_TRUE(engine.ready());
    ASSERT_NO_FATAL_FAILURE(Open({share}));
    DataProvider::Instance()->FindVesku(7)->SetShareClients(
        {Client(SignedInEngine::kHostId, u"This desk"), Client(1, u"Laptop"), Client(2, u"Tower")});
    app::CDeviceListDialog* panel = OpenDeviceCallout();
    ASSERT_NE(nullptr, panel);
    const HWND callout = panel->m_hWnd;
    EXPECT_EQ("This desk", WindowTextOf(panel->HeadName())) << "the head names this computer";
    std::vector<std::string> rows;
    for (const auto& row : panel->Rows()) rows.push_back(Utf8(std::u16string(row.name.CStr())));
    EXPECT_EQ((std::vector<std::string>{"Laptop", "Tower"}), rows) << "this computer is no row";
    const size_t deferredBefore = dialog_->DeferredPanelCount();
    Shot("share_list_6_device_callout_signed_in");

    const uint32_t other = m_user->OpenWindow(RECT{900, 600, 1100, 760}, 4242);
    m_user->Focus(other);
    Settle();
    EXPECT_FALSE(IsWindow(callout)) << "the callout closes when another program takes the focus";
    EXPECT_EQ(nullptr, dialog_->ShareList()->PanelInSlot(app::PanelSlot::kDeviceList));
    EXPECT_EQ(deferredBefore + 1, dialog_->DeferredPanelCount()) << "the closed panel is queued for deletion";
    Shot("share_list_7_device_callout_closed");

    const ModalRun settings = RunSettingsWhileAnotherProgramTakesTheFocus(main_, other, "share_list_8_settings_open",
                                                                          "share_list_9_settings_stay");
    EXPECT_TRUE(settings.shown);
    EXPECT_TRUE(settings.stayed) << "a modal dialog stays when another program takes the focus";
    m_user->CloseWindow(other);
}

// The pointer moved from row to row inside the real main window, as a person's hand moves it: the list's
// hot row follows every move, the second and third as well as the first, and again after a drag of the
// window's bottom edge (the walk's order).
TEST_F(AppX11ShareList, EveryPointerMoveInsideTheMainWindowReachesTheListsHover) {
    ASSERT_NO_FATAL_FAILURE(
        Open({OwnShare(1, u"My Vesku", true), OwnShare(2, u"Thesis", true), OwnShare(3, u"Zoo", true)}));
    const auto page = [&] { return dialog_->ShareList(); };
    const std::pair<const char*, int32_t> moves[] = {{"My Vesku", 0}, {"Thesis", 1}, {"Zoo", 2}, {"My Vesku", 0}};
    int step = 0;
    // Each move rests on a row's name; the list's hot row must follow it.
    const auto walkRows = [&](const char* when) {
        for (const auto& [name, row] : moves) {
            const std::optional<POINT> at = Text(name);
            ASSERT_TRUE(at.has_value()) << name << "\n" << published_;
            m_user->MoveTo(at->x, at->y);
            m_user->Sync();
            EXPECT_TRUE(PumpUntil([&] { return page()->HotRow() == row; }, 5000))
                << when << "move " << step << " to " << name << " at " << at->x << "," << at->y << ": hot row "
                << page()->HotRow();
            Shot("share_list_hover_" + std::to_string(++step));
        }
    };
    walkRows("");
    if (HasFatalFailure()) return;
    // After a drag of the window's bottom edge (the sizing loop holds the pointer), moves reach the list still.
    RECT frame{};
    GetWindowRect(main_, &frame);
    m_user->Drag(1, POINT{(frame.left + frame.right) / 2, frame.bottom - 2},
                 POINT{(frame.left + frame.right) / 2, frame.bottom + 8}, 10);
    m_user->Sync();
    Settle();
    PumpUntil([] { return false; }, 1500);
    walkRows("after the drag, ");
}

// While a share syncs, the pointer coming to rest on its row's state icon (found where the list publishes
// it) opens the share's transfer panel as a callout under the icon: a real X window named "transfer progress".
TEST_F(AppX11ShareList, TheTransferPanelOpensFromTheStateIconOfASyncingRow) {
    ASSERT_NO_FATAL_FAILURE(Open({OwnShare(1, u"My Vesku", true, kShareSyncing), OwnShare(2, u"Thesis", true)}));
    CVesku* vesku = DataProvider::Instance()->FindVesku(1);
    ASSERT_NE(nullptr, vesku);
    vesku->SetShareClients({Client(99, u"This desk"), Client(1, u"Laptop")});
    vesku->SetTransferCounters(0, 0, 1, 4096);
    ASSERT_TRUE(vesku->IsSyncIndicatorOn());
    // The pointer first rests on the other row's icon: no panel for a share that does not sync.
    const std::optional<POINT> quiet = Cell("state", 2);
    ASSERT_TRUE(quiet.has_value()) << published_;
    m_user->MoveTo(quiet->x, quiet->y);
    m_user->Sync();
    ASSERT_TRUE(PumpUntil([&] { return dialog_->ShareList()->HotRow() == 1; }, 5000));
    PumpUntil([] { return false; }, 500);
    EXPECT_EQ(nullptr, FindWindowW(nullptr, u"transfer progress")) << "a panel for a share that does not sync";

    const std::optional<POINT> icon = Cell("state", 1);
    ASSERT_TRUE(icon.has_value()) << published_;
    m_user->MoveTo(icon->x, icon->y);
    m_user->Sync();
    // The panel animates without end, and a sanitizer build paints slower than the animation asks: the
    // queue is never empty while it shows, so it is pumped a few messages at a time.
    const auto pumpUntil = [&](const std::function<bool()>& done, int patienceMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
        while (std::chrono::steady_clock::now() < end) {
            platform::gui::SyncX11Display();
            MSG msg;
            for (int i = 0; i < 20 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++i) DispatchMessageW(&msg);
            if (done()) return true;
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 10);
        }
        return false;
    };
    HWND panel = nullptr;
    RECT first{};
    const bool opened = pumpUntil(
        [&] {
            panel = FindWindowW(nullptr, u"transfer progress");
            const bool up = panel != nullptr && IsWindowVisible(panel) && platform::gui::X11WindowOf(panel) != 0;
            if (up) GetWindowRect(panel, &first);
            return up;
        },
        15000);
    EXPECT_TRUE(opened) << "no transfer panel; hot row " << dialog_->ShareList()->HotRow() << " cell "
                        << dialog_->ShareList()->HotCell();
    if (opened) {
        const auto name = tools::x11::Property(static_cast<::Display*>(platform::gui::X11Connection()),
                                               platform::gui::X11WindowOf(panel), "_NET_WM_NAME");
        EXPECT_EQ("transfer progress", name.value_or("")) << "the name a walk finds the panel by";
        // Hung under the icon, off the point the pointer rests on: a callout over the pointer would take the
        // list's hover away, which closes it, which gives the hover back, which opens it again.
        EXPECT_GT(first.top, icon->y) << "the callout covers the icon it came from";
        EXPECT_LE(first.left, icon->x);
        EXPECT_GE(first.right, icon->x);
        int opens = 1;
        bool up = true;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        pumpUntil(
            [&] {
                HWND now = FindWindowW(nullptr, u"transfer progress");
                const bool shown = now != nullptr && IsWindowVisible(now);
                if (shown && !up) ++opens;
                up = shown;
                return std::chrono::steady_clock::now() >= end;
            },
            5000);
        EXPECT_TRUE(up) << "the panel closed while the pointer rested on the icon";
        EXPECT_EQ(1, opens) << "the panel flickered open and shut";
        m_user->Sync();
        Shot("share_list_5_transfer_panel");
        if (HWND still = FindWindowW(nullptr, u"transfer progress")) PostMessageW(still, WM_CLOSE, 0, 0);
        EXPECT_TRUE(pumpUntil(
            [] {
                HWND left = FindWindowW(nullptr, u"transfer progress");
                return left == nullptr || !IsWindowVisible(left);
            },
            5000));
    }
    // Off the syncing share, nothing animates any more: the fixture's pumps drain the queue again.
    vesku->SetTransferCounters(0, 0, 0, 0);
    pumpUntil([] { return false; }, 500);
}

// In the real 400-px main window, a row selected by a click shows its captions and remove button and still
// fits the list: no horizontal scroll bar, the remove button inside the list's right edge.
TEST_F(AppX11ShareList, ASelectedRowWithItsCaptionsFitsTheList) {
    ASSERT_NO_FATAL_FAILURE(Open({OwnShare(7, u"Holiday photos", true, kShareSyncing)}));
    ASSERT_TRUE(PointAndClick("name").has_value()) << published_;
    const HWND list = dialog_->ShareList()->List();
    ASSERT_TRUE(PumpUntil([&] { return SendMessageW(list, JUX::kGlGetSelectedRow, 0, 0) == 0; })) << "no selection";
    Settle();
    EXPECT_EQ(0, GetWindowLongW(list, GWL_STYLE) & WS_HSCROLL) << "a horizontal scroll bar";
    RECT client{}, remove{};
    GetClientRect(list, &client);
    ASSERT_EQ(0, SendMessageW(list, JUX::kGlGetCellRect, JUX::GlCellId(0, app::kCellRemove),
                              reinterpret_cast<LPARAM>(&remove)));
    EXPECT_GT(remove.right, remove.left) << "the remove button shows";
    EXPECT_LE(remove.right, client.right);
    Shot("share_list_4_selected_row");
}

// A folder dragged from another program over a row and onto the drop area, where it moves on a little: the
// area lights up and shows its feedback popup, takes the folder (Copy or Link, never Move) and the drop
// asks for a new share of that folder. Two folders make no share and get the main window's message.
// An edge drag of the main window (its frame and sizing border as the application makes it, 20 shares) as a
// user makes it from another connection: each one-pixel move waits until X shows the window that much taller.
// Each step's layout looks at the queue for its refresh message many times; the main window (a layered
// window) is presented about once a step, not once per look.
TEST_F(AppX11ShareList, AnEdgeDragPresentsTheMainWindowAboutOnceAStep) {
    std::vector<ShareInfo> shares;
    for (int i = 0; i < 20; ++i) {
        const std::u16string name = u"Share " + std::u16string(1, static_cast<char16_t>(u'a' + i));
        shares.push_back(OwnShare(static_cast<uint64_t>(i + 1), name.c_str(), i % 2 == 0));
    }
    DataProvider::Instance()->RebuildFromList(shares);
    app::MainDialogSeams seams;
    seams.app = &app_;
    seams.onMonitor = [](const RECT&) { return true; };
    seams.readPlacement = [] { return std::optional<RECT>(RECT{100, 60, 600, 660}); };
    seams.writePlacement = [](const RECT&) {};
    seams.installRunning = [] { return false; };
    seams.updateIntervalMinutes = [] { return std::optional<uint32_t>{}; };
    seams.postEngineCall = [](const app::ShareListCall&) {};
    seams.postGuiHidden = [](bool) {};
    seams.engineReady = [] { return true; };
    dialog_ = std::make_unique<app::CSUIMainDialog>(&main_, std::move(seams));
    ASSERT_TRUE(SUCCEEDED(CreateModalDialogWindow(nullptr, GetDesktopWindow(), dialog_.get(), nullptr, SW_SHOW)));
    dialog_->SwitchToPage(app::kPageShareList);
    dialog_->ShareList()->Rebuild();
    app_.mainWindow = main_;
    Settle();
    const ::Window xid = platform::gui::X11WindowOf(main_);
    ASSERT_NE(0u, xid);
    RECT r{};
    GetWindowRect(main_, &r);
    const int x = (r.left + r.right) / 2;
    int y = r.bottom - 1;
    while (y > r.bottom - 12 && SendMessageW(main_, WM_NCHITTEST, 0, MAKELPARAM(x, y)) != HTBOTTOM) --y;
    ASSERT_EQ(HTBOTTOM, SendMessageW(main_, WM_NCHITTEST, 0, MAKELPARAM(x, y))) << "no bottom edge";

    // The frame never runs out: a sanitizer build's slow layout is no reason for a present here.
    FakeClock clock;
    constexpr int kSteps = 12;
    const uint64_t before = platform::gui::X11PresentCount();
    std::atomic<bool> done{false};
    std::atomic<int> followed{0};
    std::thread user([&] {
        ::Display* display = XOpenDisplay(m_server.display().c_str());
        auto height = [&] {
            ::Window root = 0;
            int gx = 0, gy = 0;
            unsigned width = 0, h = 0, border = 0, depth = 0;
            return XGetGeometry(display, xid, &root, &gx, &gy, &width, &h, &border, &depth) ? static_cast<int>(h) : -1;
        };
        const int start = height();
        XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XSync(display, False);
        for (int step = 1; step <= kSteps; ++step) {
            XTestFakeMotionEvent(display, -1, x, y + step, CurrentTime);
            XSync(display, False);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (height() < start + step && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (height() < start + step) break;
            ++followed;
        }
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XSync(display, False);
        XCloseDisplay(display);
        done = true;
    });
    while (!done) {
        platform::gui::SyncX11Display();
        PumpMessages();
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 1);
    }
    user.join();
    Settle();
    EXPECT_EQ(kSteps, followed.load()) << "a step of the drag was not followed";
    const uint64_t presents = platform::gui::X11PresentCount() - before;
    EXPECT_GE(presents, 1u);
    EXPECT_LE(presents, static_cast<uint64_t>(kSteps) + 3) << "presents over " << kSteps << " steps";
    RECT after{};
    GetWindowRect(main_, &after);
    EXPECT_EQ(r.bottom + kSteps, after.bottom);
}

TEST_F(AppX11ShareList, AFolderDroppedOnTheDropAreaBecomesANewShare) {
    ASSERT_NO_FATAL_FAILURE(Open({OwnShare(1, u"My Vesku", true)}));
    TempDir scratch;
    const std::filesystem::path folder = scratch.path() / "Band photos";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(scratch.path() / "Other");
    RECT area{};
    GetWindowRect(dialog_->ShareList()->DropArea().GetHwnd(), &area);
    const POINT middle{(area.left + area.right) / 2, (area.top + area.bottom) / 2};
    const std::optional<POINT> row = Text("My Vesku");
    ASSERT_TRUE(row.has_value()) << published_;
    const auto uriOf = [](const std::filesystem::path& path) {
        std::string uri = "file://";
        for (char c : path.string()) uri += c == ' ' ? std::string("%20") : std::string(1, c);
        return uri + "\r\n";
    };

    XdndSource source(m_server.display(), platform::gui::X11WindowOf(main_),
                      {*row, middle, POINT{middle.x + 2, middle.y}}, uriOf(folder), 1200);
    source.Start();
    bool lit = false, feedback = false;
    ASSERT_TRUE(PumpUntil([&] {
        lit |= dialog_->ShareList()->DropArea().DragHover();
        if (!feedback && dialog_->ShareList()->DropArea().FeedbackPopup() != nullptr) {
            feedback = true;
            PumpUntil([] { return false; }, 300);  // the popup's first picture
            Shot("share_list_4_folder_over_drop_area");
            // What the X screen shows there: the popup's own look, no black box.
            RECT shown{};
            GetWindowRect(dialog_->ShareList()->DropArea().FeedbackPopup(), &shown);
            int width = 0, height = 0;
            const std::vector<uint8_t> rgb = m_user->RootPixels(&width, &height);
            size_t black = 0, inside = 0;
            for (int y = std::max<int>(shown.top, 0); y < std::min<int>(shown.bottom, height); ++y) {
                for (int x = std::max<int>(shown.left, 0); x < std::min<int>(shown.right, width); ++x) {
                    const size_t at = (static_cast<size_t>(y) * width + x) * 3;
                    ++inside;
                    if (rgb[at] < 16 && rgb[at + 1] < 16 && rgb[at + 2] < 16) ++black;
                }
            }
            EXPECT_GT(inside, 100u) << "the feedback popup is not on the screen";
            EXPECT_EQ(0u, black) << "the feedback popup shows black on the screen";
        }
        return source.done.load();
    }));
    source.Join();
    EXPECT_TRUE(lit) << "the drop area never lit up";
    EXPECT_TRUE(feedback) << "no feedback popup";
    const auto answers = source.Answers();
    ASSERT_EQ(3u, answers.size());
    EXPECT_FALSE(answers[0].accepted) << "over a row the main window takes nothing";
    for (const auto& answer : answers) EXPECT_NE("XdndActionMove", answer.action);
    EXPECT_TRUE(answers.back().accepted);
    EXPECT_TRUE(answers.back().action == "XdndActionCopy" || answers.back().action == "XdndActionLink")
        << answers.back().action;
    EXPECT_TRUE(PumpUntil([&] { return !calls_.empty(); })) << "the drop asked for nothing";
    ASSERT_EQ(1u, calls_.size());
    EXPECT_EQ(6002, calls_[0].code);
    EXPECT_EQ(u"Band photos", std::u16string(calls_[0].share.Name.CStr()));
    EXPECT_EQ(folder.u16string(), std::u16string(calls_[0].share.FolderName.CStr()));
    Shot("share_list_5_folder_dropped");

    XdndSource two(m_server.display(), platform::gui::X11WindowOf(main_), {middle, POINT{middle.x + 2, middle.y}},
                   uriOf(folder) + uriOf(scratch.path() / "Other"), 200);
    two.Start();
    ASSERT_TRUE(PumpUntil([&] { return two.done.load(); }));
    two.Join();
    EXPECT_TRUE(PumpUntil([&] { return !mainPopups_.made.empty(); })) << "two folders were refused without a word";
    EXPECT_EQ(1u, calls_.size()) << "two folders made a share";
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
        return Shell_NotifyIconGetRect(&id, &rect) == S_OK &&
                       SlotInView(rect, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN))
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
    EXPECT_TRUE(PumpUntil([&] { return menuSeen && !tray.menuOpen(); }))
        << "no menu on the right click at " << (icon_.left + icon_.right) / 2 << "," << (icon_.top + icon_.bottom) / 2
        << "; the icon now " << (Docked(tray.window()) ? "at " : "undocked, last at ") << icon_.left << ","
        << icon_.top << " " << icon_.right - icon_.left << "x" << icon_.bottom - icon_.top;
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
            menu->rect =
                RECT{attributes.x, attributes.y, attributes.x + attributes.width, attributes.y + attributes.height};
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
