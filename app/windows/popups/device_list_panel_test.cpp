/*
 * Runs the device list panel in test windows against a fake engine that journals its calls, a
 * recording page and a main window whose queue the tests read. The fixture puts one share into
 * DataProvider, and Open fills its cached list before it builds the panel. The tests then send
 * engine answers, button commands or activation changes and compare rows, controls, journal and
 * page slot. The app object and the engine have to be installed before a panel opens, and the
 * panel has to go before they are taken away.
 */
#include "app/windows/popups/device_list_panel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/shell/data_provider.h"
#include "app/shell/engine_call.h"
#include "app/shell/sync_ui_app.h"
#include "app/shell/test_engine.h"
#include "app/shell/test_popups.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "runtime/text/messages.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/controls/group_list.h"

namespace vesku::app {
namespace {

using vesku::test::FakeEngineJournal;
using vesku::test::FakeHostedEngine;
using vesku::test::PumpMessages;
using vesku::test::TestApp;
namespace gui = vesku::platform::gui;

constexpr uint64_t kShare = 7;
constexpr uint64_t kHost = 5;  // the fake engine's host id

TJUXStringW W(const std::string& text) { return TJUXStringW::FromUtf8(text.c_str()); }
std::string U(const TJUXStringW& text) { return TJUXStringA::ConvertWideUtf8(text).CStr(); }

std::string WindowText(HWND window) {
    // GetWindowTextW cuts at 299 characters plus the terminating zero, far above the 35 characters
    // the head name may have.
    WCHAR text[300] = {};
    GetWindowTextW(window, text, 300);
    return U(TJUXStringW(text));
}

// The defaults describe a computer that passes the list's filter, so a test names only the flags
// it wants to differ.
ShareClientInfo Client(uint64_t id, const std::string& name, bool member = true, bool own = true, bool online = true) {
    ShareClientInfo client;
    client.ClientId = id;
    client.ClientName = W(name);
    client.IsMember = member;
    client.IsOwn = own;
    client.IsOnline = online;
    return client;
}

// The share list page as the panel sees it.
struct RecordingPage : IPanelPage {
    // The panel reports its end with both flags false. Any other call fails the test here,
    // whichever test is running.
    void OnPanelClosed(ISyncPanel* panel, bool close, bool refresh) override {
        closed.push_back(panel);
        EXPECT_FALSE(close);
        EXPECT_FALSE(refresh);
    }
    ISyncPanel* PanelInSlot(PanelSlot slot) override { return slot == PanelSlot::kDeviceList ? deviceSlot : nullptr; }
    // Emptying the slot is recorded only for the device list, which is how a test sees that the
    // closing panel gave up its place.
    void ClearPanelSlot(PanelSlot slot) override {
        if (slot == PanelSlot::kDeviceList) deviceSlot = nullptr;
    }
    void RecordGuestList(uint64_t, uint32_t, bool) override {}
    void RebuildRow(uint64_t) override {}

    ISyncPanel* deviceSlot = nullptr;
    std::vector<ISyncPanel*> closed;
};

class DeviceListPanel : public JUX::test::SkinnedWindows {
protected:
    // Members are initialised in the order they are declared, so journal_ exists when the factory
    // takes it and host_ exists when handler_ is given it. Moving those declarations would break
    // this.
    DeviceListPanel() : host_(FakeHostedEngine::Factory(journal_), nullptr), handler_(host_, nullptr) {}

    void SetUp() override {
        JUX::test::SkinnedWindows::SetUp();
        // DeviceRows loads the "online" and "offline" texts from this catalogue, so it is filled
        // before any panel can open.
        ASSERT_TRUE(JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u""));
        app_.mainWindow = Make(vesku::test::TestClassName(), WS_OVERLAPPED | WS_VISIBLE, {100, 100, 900, 700});
        SetSyncUIApp(&app_);
        handler_.Start();
        // The engine is handed to the app only after the handler has signalled its start, so a
        // panel opened by a test can post calls at once.
        WaitForSingleObject(handler_.startedEvent(), INFINITE);
        SetAppEngine(&host_, &handler_);
        // Each test begins with a share that syncs here. Tests of the start button switch it to
        // joinable before they open the panel.
        SetShareState(kShareSyncing);
    }
    void TearDown() override {
        // The order matters: the panel goes while app and engine are still installed, then the
        // outstanding calls finish, and only then are their answers taken from the main window's
        // queue and freed. Draining before the wait could leave a late packet behind.
        panel_.reset();
        handler_.WaitForCompletion();
        DrainMain();
        PumpMessages();
        SetAppEngine(nullptr, nullptr);
        handler_.Stop(true, true);
        SetSyncUIApp(nullptr);
        DataProvider::Instance()->ResetForTesting();
        JUX::test::SkinnedWindows::TearDown();
    }

    // Puts a single share into the provider. A joinable share gets an empty local path and every
    // other state a folder, as a share that is not synced here has no place on this computer.
    void SetShareState(int32_t state) {
        ShareInfo share(kShare, W("Holiday photos"), W(state == kShareJoinable ? "" : "/home/u/Holiday photos"), state,
                        true, false);
        share.IsOwner = true;
        DataProvider::Instance()->RebuildFromList({share});
    }
    // Looked up on each use, so no test holds the pointer over a later SetShareState.
    CVesku* Vesku() { return DataProvider::Instance()->FindVesku(kShare); }

    // Opens the panel at a point and lets the engine's first 6008 answer arrive.
    CDeviceListDialog& Open(const std::vector<ShareClientInfo>& cached) {
        // The cache has to be filled first, because the panel shows the share's cached list as it
        // opens.
        Vesku()->SetShareClients(cached);
        panel_ = std::make_unique<CDeviceListDialog>(kShare, &page_);
        // The test enters the panel in the slot itself. Without this the check that the slot is
        // emptied on closing would prove nothing.
        page_.deviceSlot = panel_.get();
        panel_->SetAnchor(POINT{300, 250});
        EXPECT_TRUE(panel_->CreateModeless(app_.mainWindow));
        PumpMessages();
        return *panel_;
    }

    // Sends the panel an engine answer to 6008.
    void Answer(int32_t code, ResultCode result, const std::vector<ShareClientInfo>* clients) {
        // The packet travels as a raw pointer in LPARAM and is not deleted here: its ownership
        // goes with the message.
        auto* packet = new COMResultPacket;
        packet->code = code;
        packet->result = result;
        packet->shareId = kShare;
        // A null list leaves packet->clients empty, which gives a successful answer that carries
        // no list.
        if (clients != nullptr) packet->clients = std::make_unique<std::vector<ShareClientInfo>>(*clients);
        SendMessageW(panel_->m_hWnd, kMessageEngineResult, 0, reinterpret_cast<LPARAM>(packet));
    }

    std::vector<std::string> RowNames() {
        std::vector<std::string> names;
        for (const DeviceNamePair& row : panel_->Rows()) names.push_back(U(row.name));
        return names;
    }
    // Waits for the handler first, so calls still in its queue are counted too. The rfind with
    // position 0 matches only at the start of an entry, and each match adds 1.
    int CallsOf(const std::string& prefix) {
        handler_.WaitForCompletion();
        int count = 0;
        for (const std::string& call : journal_->Calls()) count += call.rfind(prefix, 0) == 0;
        return count;
    }
    // Messages the panel posted to the main window: the 30002 starts of a join flow (returned) and the
    // answers of the calls it made for the main window (freed, as the page does).
    std::vector<uint64_t> DrainMain() {
        std::vector<uint64_t> starts;
        MSG message;
        // Equal lower and upper bounds take just this message out of the queue and leave the
        // others for the second loop. PM_REMOVE is needed for the loop to end.
        while (PeekMessageW(&message, app_.mainWindow, kMessageEngineResult, kMessageEngineResult, PM_REMOVE)) {
            delete reinterpret_cast<COMResultPacket*>(message.lParam);
        }
        while (PeekMessageW(&message, app_.mainWindow, kMessageJoinShare, kMessageJoinShare, PM_REMOVE)) {
            // The record is owned here and freed after reading. The 64-bit id arrives in two
            // halves: for share 7 the high half is 0 and the low half 7.
            std::unique_ptr<ShareIdRecord> record(reinterpret_cast<ShareIdRecord*>(message.lParam));
            starts.push_back((uint64_t{record->shareIdHigh} << 32) | record->shareIdLow);
        }
        return starts;
    }

    TestApp app_;
    std::shared_ptr<FakeEngineJournal> journal_ = std::make_shared<FakeEngineJournal>();
    EngineHost host_;
    CEngineCallHandler handler_;
    // Declared ahead of panel_, so it is destroyed later: the panel keeps a plain pointer to the
    // page and may use it while it closes.
    RecordingPage page_;
    std::unique_ptr<CDeviceListDialog> panel_;
};

TEST_F(DeviceListPanel, OpensWithTheCachedListAndTheEnginesAnswerReplacesIt) {
    journal_->callResult = ER_General;  // the panel's own 6008 fails: the cached list stays
    CDeviceListDialog& panel = Open({Client(kHost, "This desk"), Client(1, "Laptop")});
    // The record with id 5 is this computer, so it supplies the head's name and is no row. Of two
    // cached records one row remains.
    EXPECT_EQ(std::vector<std::string>{"Laptop"}, RowNames());
    EXPECT_EQ("This desk", WindowText(panel.HeadName()));
    EXPECT_EQ(1, CallsOf("GetShareClients 7"));

    const std::vector<ShareClientInfo> answer = {Client(2, "Tower"), Client(3, "Netbook", true, true, false)};
    Answer(kEngineCallGetShareClients, ER_Success, &answer);
    EXPECT_EQ((std::vector<std::string>{"Tower", "Netbook"}), RowNames());
    EXPECT_FALSE(panel.Rows()[1].online);
    EXPECT_EQ(2u, Vesku()->GetShareClients().size()) << "the answer is the share's cached list";

    SCOPED_TRACE("failed answers change nothing");
    const std::vector<ShareClientInfo> other = {Client(4, "Other")};
    // Two kinds of failure are tried: an error code that still brings a list, and a success
    // without one. Neither may reach the rows or the share's cache.
    Answer(kEngineCallGetShareClients, ER_General, &other);
    Answer(kEngineCallGetShareClients, ER_Success, nullptr);
    EXPECT_EQ((std::vector<std::string>{"Tower", "Netbook"}), RowNames());
    EXPECT_EQ(2u, Vesku()->GetShareClients().size());
}

TEST_F(DeviceListPanel, FilterAndHeightTable) {
    // With the panel's own request failing, the rows come only from the answers sent below.
    journal_->callResult = ER_General;
    CDeviceListDialog& panel = Open({});
    const std::string forty(40, 'n');
    const struct {
        const char* label;
        std::vector<ShareClientInfo> clients;
        size_t rows;
        int32_t height;
        std::string head;
    } cases[] = {
        {"none", {}, 0, 84, ""},
        {"this host is never a row", {Client(kHost, forty)}, 0, 84, std::string(32, 'n') + "..."},
        {"non-members and foreign computers out",
         {Client(1, "a", false, true), Client(2, "b", true, false), Client(3, "c")},
         1,
         126,
         ""},
        {"four", {Client(1, "a"), Client(2, "b"), Client(3, "c"), Client(4, "d")}, 4, 210, ""},
        {"six",
         {Client(1, "a"), Client(2, "b"), Client(3, "c"), Client(4, "d"), Client(6, "e"), Client(7, "f")},
         6,
         210,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Answer(kEngineCallGetShareClients, ER_Success, &c.clients);
        EXPECT_EQ(c.rows, panel.Rows().size());
        // The maximum is 42 * min(rows + 2, 5): no row gives 84, one gives 126, and four and six
        // both reach the limit of 210.
        EXPECT_EQ(c.height, panel.ListMaxHeight());
        EXPECT_EQ(static_cast<LRESULT>(c.rows), SendMessageW(panel.List(), JUX::kGlGetRowCount, 0, 0));
        // An empty list is hidden altogether, although its maximum height is still 84.
        EXPECT_EQ(c.rows != 0, IsWindowVisible(panel.List()) != FALSE);
        // Compared only where the case holds a record of this computer; without one
        // ThisComputerName yields no name.
        if (!c.head.empty()) {
            EXPECT_EQ(c.head, WindowText(panel.HeadName()));
        }
    }
}

TEST_F(DeviceListPanel, StartOnAJoinableSharePostsTheJoinFlowAndEnds) {
    SetShareState(kShareJoinable);
    CDeviceListDialog& panel = Open({});
    EXPECT_EQ("start syncing this computer", WindowText(panel.Button()));
    EXPECT_FALSE(IsWindowVisible(panel.ShowLocationLink()));
    SendMessageW(panel.m_hWnd, WM_COMMAND, MAKEWPARAM(CDeviceListDialog::kButtonId, BN_CLICKED),
                 reinterpret_cast<LPARAM>(panel.Button()));
    // Read before PumpMessages, which would otherwise dispatch the posted join message to the main
    // window and leave nothing to find.
    EXPECT_EQ(std::vector<uint64_t>{kShare}, DrainMain());
    PumpMessages();
    // Only the window has ended. The object still belongs to panel_, so it may be asked.
    EXPECT_FALSE(panel.IsLive());
    EXPECT_EQ(0, CallsOf("LeaveShare"));
    EXPECT_TRUE(page_.closed.size() == 1 && page_.closed[0] == &panel) << "the page's slot is closed as it goes";
    EXPECT_EQ(nullptr, page_.deviceSlot);
}

TEST_F(DeviceListPanel, StopSpinsIgnoresPressesWhileBusyAndTheAnswerRefreshes) {
    CDeviceListDialog& panel = Open({Client(1, "Laptop")});
    EXPECT_EQ("stop syncing this computer", WindowText(panel.Button()));
    EXPECT_TRUE(IsWindowVisible(panel.ShowLocationLink()));
    // The commands are sent straight to the panel, so a disabled button does not stop the second
    // one. It is the busy state that has to turn it away.
    for (int press = 0; press < 2; ++press) {
        SendMessageW(panel.m_hWnd, WM_COMMAND, MAKEWPARAM(CDeviceListDialog::kButtonId, BN_CLICKED),
                     reinterpret_cast<LPARAM>(panel.Button()));
    }
    EXPECT_TRUE(panel.Busy());
    EXPECT_FALSE(IsWindowEnabled(panel.Button()));
    EXPECT_EQ(1, CallsOf("LeaveShare 7")) << "a second press while busy does nothing";
    EXPECT_TRUE(panel.IsLive());
    // Opening has already asked once, so the later check compares with this count and not with a
    // fixed number.
    const int asked = CallsOf("GetShareClients 7");

    // The page hands the leave answer on: the panel reads the record and the cache again (no blank row) and
    // asks for the list again.
    SetShareState(kShareJoinable);
    // Set after the state change, so the list is stored in the record as it stands after the
    // rebuild.
    Vesku()->SetShareClients({Client(1, "Laptop"), Client(2, "Tower")});
    panel.OnJoinOrLeaveAnswered(true);
    EXPECT_FALSE(panel.Busy());
    EXPECT_TRUE(IsWindowEnabled(panel.Button()));
    EXPECT_EQ("start syncing this computer", WindowText(panel.Button()));
    EXPECT_EQ((std::vector<std::string>{"Laptop", "Tower"}), RowNames());
    EXPECT_EQ(asked + 1, CallsOf("GetShareClients 7"));
}

TEST_F(DeviceListPanel, ClosesWhenAnotherProgramIsActivated) {
    CDeviceListDialog& panel = Open({});
    SetForegroundWindow(panel.m_hWnd);
    PumpMessages();
    SetForegroundWindow(app_.mainWindow);  // the main window: the panel stays
    PumpMessages();
    EXPECT_TRUE(panel.IsLive());
    const HWND foreign = gui::CreateForeignWindow(4242, RECT{800, 100, 1000, 300});
    // The panel is activated again first, since it can only react to losing an activation it has.
    SetForegroundWindow(panel.m_hWnd);
    PumpMessages();
    gui::ActivateForeignWindow(foreign);
    PumpMessages();
    EXPECT_FALSE(panel.IsLive());
    gui::DestroyForeignWindow(foreign);
}

// Pictures for a person to look at: <build>/screenshots/popups/device_list_*.png.
TEST_F(DeviceListPanel, PicturesWithOneAndSixComputers) {
    // The failing request leaves the cached list in place, so each picture shows exactly the
    // computers of its entry.
    journal_->callResult = ER_General;
    struct Shot {
        const char* file;
        std::vector<ShareClientInfo> clients;
    };
    // The entries give no row, one row and six rows. Six rows of 42 px need 252 px and exceed the
    // 210 px maximum, so the last picture shows a full list. Id 5 is skipped because it is this
    // computer.
    const Shot shots[] = {
        {"device_list_0.png", {Client(kHost, "This desk")}},
        {"device_list_1.png", {Client(kHost, "This desk"), Client(1, "Laptop")}},
        {"device_list_6.png",
         {Client(kHost, "This desk"), Client(1, "Laptop"), Client(2, "Tower", true, true, false), Client(3, "Netbook"),
          Client(4, "Studio Mac", true, true, false), Client(6, "Kitchen"), Client(7, "Attic")}},
    };
    for (const Shot& s : shots) {
        SCOPED_TRACE(s.file);
        CDeviceListDialog& panel = Open(s.clients);
        InvalidateRect(panel.m_hWnd, nullptr, TRUE);
        PumpMessages();
        RECT r{};
        GetWindowRect(panel.m_hWnd, &r);
        // Ten pixels on each side are included so that the panel's outer edge can be seen.
        const auto image = gui::ComposeArea(RECT{r.left - 10, r.top - 10, r.right + 10, r.bottom + 10}, nullptr);
        ASSERT_GT(image.width, 0);
        std::vector<uint8_t> rgb;
        for (uint32_t p : image.pixels) {
            // Each pixel gives three bytes and its top byte is dropped: 0x00102030 becomes 0x10,
            // 0x20, 0x30.
            rgb.insert(rgb.end(),
                       {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)});
        }
        EXPECT_TRUE(vesku::test::WritePng(vesku::test::ScreenshotPath(std::string("popups/") + s.file), image.width,
                                          image.height, rgb));
        // Ends this panel before the next Open, whose assignment would build the new panel while
        // the old one still lives.
        panel_.reset();
        PumpMessages();
    }
}

}  // namespace
}  // namespace vesku::app
