/*
 * Each test runs a popup modally with a script that plays the user from inside: it clicks, types
 * or posts messages, and notes what it sees in the test's locals. RunModal returns once the popup
 * has ended, and the test then checks the result and what was left behind, such as registry
 * values, the caller's password request, engine calls or event listeners. One fixture gives every
 * test its own home directory and registry. The other joins the real event hub and engine-call
 * thread to a fake engine, and delivers queued events only when a test pumps them.
 */
#include "app/windows/popups/confirmations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/shell/app_settings.h"
#include "app/shell/data_provider.h"
#include "app/shell/engine_call.h"
#include "app/shell/sync_ui_app.h"
#include "app/shell/test_engine.h"
#include "app/shell/test_opener.h"
#include "app/shell/test_popups.h"
#include "app/windows/popups/popup_test_support.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "platform/base/event.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/registry/registry.h"
#include "tests/support/environment_guard.h"
#include "tests/support/temp_dir.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"
#include "ui/toolkit/layout/aligned_wnd.h"

namespace vesku::app {
namespace {

using test::Click;
using test::Scripted;
namespace fs = std::filesystem;

constexpr const char16_t* kAppKey = u"SOFTWARE\\Quorbel Vesku";

// The tests vary only the name; the other fields of the record keep their defaults.
ShareInfo Share(const std::u16string& name) {
    ShareInfo share;
    share.ShareId = 5;
    share.Name = TJUXStringW(name.c_str());
    return share;
}

// A home of its own with the application key, so the "don't ask" values land in a registry of the test.
class Confirmations : public test::PopupWindows {
protected:
    // dir_ is declared before env_, so its path exists when the environment is built from it, and
    // the old environment is back before the directory object goes. The XDG variables get no
    // value, so that a setting from the developer's session cannot lead away from the temporary
    // home.
    Confirmations()
        : env_({{"HOME", (dir_.path() / "home").string()},
                {"XDG_CONFIG_HOME", std::nullopt},
                {"XDG_DATA_HOME", std::nullopt}}) {
        fs::create_directories(dir_.path() / "home");
    }
    void SetUp() override {
        test::PopupWindows::SetUp();
        HKEY key = nullptr;
        // Opens the key if it already exists. A failure here ends SetUp, and gtest then skips the
        // test body instead of running it without the key.
        ASSERT_EQ(ERROR_SUCCESS,
                  RegCreateKeyExW(HKEY_CURRENT_USER, kAppKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
        RegCloseKey(key);
    }
    void TearDown() override {
        test::PopupWindows::TearDown();
        // gtest calls TearDown before it destroys the fixture, so the hives are closed while the
        // temporary home and its environment are still in place.
        vesku::platform::CloseRegistryHives();
    }
    // A failed read gives nullopt, so a test can tell a value that was never written from one
    // written as 0.
    static std::optional<DWORD> Value(const char16_t* name) {
        DWORD value = 0;
        if (!ReadRegistryDword(kAppKey, name, &value)) return std::nullopt;
        return value;
    }

    vesku::test::TempDir dir_;
    vesku::test::EnvironmentGuard env_;
};

TEST_F(Confirmations, RemoveCloudWritesTheBoxAtEveryClick) {
    struct Case {
        const char* name;
        int ticks;    // clicks on the box before the last button
        bool remove;  // else cancel
        std::optional<DWORD> value;
        int result;
    };
    // The box toggles: one click leaves 1, two clicks leave 0. The last row cancels with the box
    // ticked and still expects 1, since the write belongs to the click and not to the
    // confirmation.
    const Case cases[] = {
        {"no click writes nothing", 0, true, std::nullopt, 0},
        {"ticked, then remove", 1, true, 1u, 0},
        {"ticked then cleared before remove leaves 0", 2, true, 0u, 0},
        {"ticked, then cancel still writes", 1, false, 1u, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegDeleteValueW(HKEY_CURRENT_USER, u"DontWarnVeskuRemovalFromCloud");
        HKEY key = nullptr;
        RegOpenKeyExW(HKEY_CURRENT_USER, kAppKey, 0, KEY_ALL_ACCESS, &key);
        // The rows share one fixture and so one registry. Without this, the first row is the only
        // one sure to start with no value, and a 1 left by an earlier row could pass for a write
        // of a later one.
        RegDeleteValueW(key, u"DontWarnVeskuRemovalFromCloud");
        RegCloseKey(key);
        Scripted<CRemoveCloudDialog> popup(Share(u"Holiday photos"));
        std::vector<std::optional<DWORD>> afterEach;
        popup.script = [&](Scripted<CRemoveCloudDialog>& self) {
            // Clicks through BM_CLICK: the button reports the click before the call returns.
            for (int i = 0; i < c.ticks; ++i) {
                SendMessageW(self.CheckBox(), BM_CLICK, 0, 0);
                // Read while the popup is still open, which proves that the click itself wrote the
                // value and not the end of the popup.
                afterEach.push_back(Value(u"DontWarnVeskuRemovalFromCloud"));
            }
            SendMessageW(c.remove ? self.ConfirmButton() : self.CancelButton(), BM_CLICK, 0, 0);
        };
        EXPECT_EQ(c.result, popup.RunModal(main_, SW_SHOW));
        EXPECT_EQ(c.value, Value(u"DontWarnVeskuRemovalFromCloud"));
        for (size_t i = 0; i < afterEach.size(); ++i) {
            // Clicks count from 0, so even ones tick the box (1) and odd ones clear it (0). With
            // two ticks the expected values are 1, then 0.
            EXPECT_EQ(i % 2 == 0 ? 1u : 0u, afterEach[i]) << "written at click " << i;
        }
    }
}

TEST_F(Confirmations, RemoveCloudShortensTheNameAndCancelsOnEnterOrEscape) {
    Scripted<CRemoveCloudDialog> popup(Share(u"abcdefghijklmnopqrstuvwxy"));  // 25 characters
    popup.script = [](Scripted<CRemoveCloudDialog>& self) {
        // Of the 25 letters the first 15, a to o, stay and three dots follow, so the shown name
        // takes 18 characters.
        EXPECT_EQ(u"The contents of \"abcdefghijklmno...\" will be", test::WindowText(self.NameLine()));
        self.OnEnterKey();  // Enter with the focus off the buttons
    };
    EXPECT_EQ(-1, popup.RunModal(main_, SW_SHOW));
    Scripted<CRemoveCloudDialog> escaped(Share(u"x"));
    // Escape goes in as a key press, while Enter above calls the popup's handler directly.
    escaped.script = [](Scripted<CRemoveCloudDialog>&) { test::PressKey(VK_ESCAPE, u"\x1b"); };
    EXPECT_EQ(-1, escaped.RunModal(main_, SW_SHOW));
}

TEST_F(Confirmations, HoldYourHorsesWritesItsKindsValueAndItsLinkOpensTheFolder) {
    vesku::test::RecordingOpener opener;
    vesku::test::EnvironmentGuard path({{"PATH", opener.bin()}});
    const fs::path folder = dir_.path() / "Photos";
    fs::create_directories(folder);
    const std::string folderText = folder.string();
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "not shared");
        // The path is widened byte by byte, which gives the right UTF-16 only while the temporary
        // path is plain ASCII.
        Scripted<CHoldYourHorsesDialog> popup(std::u16string(folderText.begin(), folderText.end()), shared);
        std::string recorded;
        bool liveAfterLink = false;
        popup.script = [&](Scripted<CHoldYourHorsesDialog>& self) {
            // The link's click as its command, answered before the call returns.
            SendMessageW(self.m_hWnd, WM_COMMAND, MAKEWPARAM(0, BN_CLICKED),
                         reinterpret_cast<LPARAM>(self.LinkWindow()));
            recorded = opener.Recorded();
            // Noted before the confirm button is clicked: opening the folder must not end the
            // popup.
            liveAfterLink = self.IsLive();
            SendMessageW(self.CheckBox(), BM_CLICK, 0, 0);
            SendMessageW(self.ConfirmButton(), BM_CLICK, 0, 0);
        };
        EXPECT_EQ(0, popup.RunModal(main_, SW_SHOW));
        EXPECT_EQ("1\n" + folderText + "\n", recorded);
        EXPECT_TRUE(liveAfterLink);
        EXPECT_EQ(std::optional<DWORD>(1), Value(shared ? u"DontWarnEmptySharedFolder" : u"DontWarnEmptyFolder"));
        EXPECT_EQ(std::nullopt, Value(shared ? u"DontWarnEmptyFolder" : u"DontWarnEmptySharedFolder"))
            << "only its own kind's value";
        vesku::platform::CloseRegistryHives();
        HKEY key = nullptr;
        RegOpenKeyExW(HKEY_CURRENT_USER, kAppKey, 0, KEY_ALL_ACCESS, &key);
        // Both values go before the next pass. Otherwise the shared pass would still find
        // DontWarnEmptyFolder from the first one and fail its check that only its own value was
        // written.
        RegDeleteValueW(key, u"DontWarnEmptyFolder");
        RegDeleteValueW(key, u"DontWarnEmptySharedFolder");
        RegCloseKey(key);
    }
}

TEST_F(Confirmations, HighSecurityTable) {
    // Comes before the first request is built, because its password is a secure string.
    CJUXLockedHeap::Init();
    enum class Act { kAccept, kEnterInField, kEscapeInField, kCancel, kClose };
    struct Case {
        const char* name;
        uint8_t noticeOnly, retry;
        const char16_t* typed;
        Act act;
        std::string password;  // UTF-8 after the run
        uint8_t accepted;
        bool errorShown;
    };
    // In the first row the eight typed characters become nine bytes, since the a-umlaut takes two
    // in UTF-8 (c3 a4). The WM_CLOSE row expects the values the loop puts in beforehand, "before"
    // and 7.
    const Case cases[] = {
        {"accepted: the UTF-8 bytes", 0, 0, u"p\u00e4ssword", Act::kAccept, "p\xc3\xa4ssword", 1, false},
        {"Enter in the field accepts", 0, 0, u"secret", Act::kEnterInField, "secret", 1, false},
        {"empty field: empty password, accepted", 0, 0, u"", Act::kAccept, "", 1, false},
        {"cancel empties", 0, 0, u"typed", Act::kCancel, "", 0, false},
        {"Escape in the field cancels", 0, 0, u"typed", Act::kEscapeInField, "", 0, false},
        {"WM_CLOSE leaves the request", 0, 0, u"typed", Act::kClose, "before", 7, false},
        {"notice-only: ok reports 0 and empty", 1, 0, u"", Act::kAccept, "", 0, false},
        {"retry shows invalid password", 0, 1, u"again", Act::kAccept, "again", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HighSecurityPasswordRequest request;
        // Neither this text nor the 7 is an outcome the popup writes, so a request left alone
        // differs from one that was accepted (1) or cancelled (0).
        request.password = TJUXSecureStringA("before");
        request.accepted = 7;
        request.noticeOnly = c.noticeOnly;
        request.retry = c.retry;
        Scripted<CHighSecurityDialog> popup(&request);
        bool errorShown = false, fieldShown = false, cancelShown = false;
        popup.script = [&](Scripted<CHighSecurityDialog>& self) {
            // Visibility is read before the action, while the windows still exist; after RunModal
            // there would be nothing left to ask.
            errorShown = IsWindowVisible(self.ErrorLine());
            fieldShown = IsWindowVisible(self.PasswordField());
            cancelShown = IsWindowVisible(self.CancelButton());
            SetWindowTextW(self.PasswordField(), c.typed);
            switch (c.act) {
                case Act::kAccept:
                    Click(self.AcceptButton());
                    break;
                case Act::kEnterInField:
                    // The key must reach the field and not the popup, because the field hands
                    // Enter and Escape on through its own event handler.
                    SetFocus(self.PasswordField());
                    test::PressKey(VK_RETURN, u"\r");
                    break;
                case Act::kEscapeInField:
                    SetFocus(self.PasswordField());
                    test::PressKey(VK_ESCAPE, u"\x1b");
                    // This step matters only if Escape fails to end the popup. It records the
                    // failure and closes the window, so that RunModal returns and the test does
                    // not hang.
                    self.Then([](Scripted<CHighSecurityDialog>& open) {
                        ADD_FAILURE() << "Escape in the field left the popup open";
                        PostMessageW(open.m_hWnd, WM_CLOSE, 0, 0);
                    });
                    break;
                case Act::kCancel:
                    Click(self.CancelButton());
                    break;
                case Act::kClose:
                    // Posted, so the popup's message loop handles it after the script has
                    // returned.
                    PostMessageW(self.m_hWnd, WM_CLOSE, 0, 0);
                    break;
            }
        };
        // The result is the same in every row, so only the request's fields tell the outcomes
        // apart.
        EXPECT_EQ(-1, popup.RunModal(main_, SW_SHOW));
        EXPECT_EQ(c.password, std::string(request.password.CStr(), request.password.GetLength()));
        EXPECT_EQ(c.accepted, request.accepted);
        EXPECT_EQ(c.errorShown, errorShown);
        // The field and the cancel button are expected to be hidden in the notice-only row and
        // shown in all the others.
        EXPECT_EQ(c.noticeOnly == 0, fieldShown);
        EXPECT_EQ(c.noticeOnly == 0, cancelShown);
    }
}

TEST_F(Confirmations, HighSecurityTakesAtMost498Characters) {
    CJUXLockedHeap::Init();
    HighSecurityPasswordRequest request;
    Scripted<CHighSecurityDialog> popup(&request);
    popup.script = [](Scripted<CHighSecurityDialog>& self) {
        const std::u16string typed(600, u'x');
        SetWindowTextW(self.PasswordField(), typed.c_str());
        Click(self.AcceptButton());
    };
    popup.RunModal(main_, SW_SHOW);
    // 600 characters go in, 102 more than kMaxPassword. Each x is one byte in UTF-8, so the byte
    // length equals the number of characters kept.
    EXPECT_EQ(498, request.password.GetLength());
}

// The buttons keep room beside a text longer than their seven-character minimum ("access vesku").
TEST_F(Confirmations, HighSecurityButtonsKeepRoomBesideTheirText) {
    CJUXLockedHeap::Init();
    HighSecurityPasswordRequest request;
    Scripted<CHighSecurityDialog> popup(&request);
    int32_t room = 0;
    popup.script = [&room](Scripted<CHighSecurityDialog>& self) {
        // The real width has to be taken first, because the message below replaces the button's
        // size hints.
        RECT shown{};
        GetWindowRect(self.AcceptButton(), &shown);
        JUX::TextSizeHints bare{0, 0, 1, 1, 0};
        SendMessageW(self.AcceptButton(), JUX::kMsgTextSizeHints, 0, reinterpret_cast<LPARAM>(&bare));
        JUX::CAWSizeLimits hugging;
        SendMessageW(self.AcceptButton(), JUX::kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&hugging));
        // Width on screen minus the least width the button reports with the bare hints. For
        // example, 120 shown against 90 needed leaves 30 and passes, while 100 against 90 leaves
        // 10 and fails.
        room = (shown.right - shown.left) - hugging.minWidth;
        self.EndDialog(0);
    };
    popup.RunModal(main_, SW_SHOW);
    EXPECT_GE(room, 25) << "the frame hugs \"access vesku\"";
}

// The real event hub and MainThread, the stand-in engine behind the real engine-call thread.
class ResumeSyncing : public test::PopupWindows {
protected:
    // Members are built in the order of their declaration, so journal_ must stay above host_, and
    // host_ above handler_: each is used to build the next.
    ResumeSyncing() : host_(vesku::test::FakeHostedEngine::Factory(journal_), nullptr), handler_(host_, nullptr) {}
    void SetUp() override {
        test::PopupWindows::SetUp();
        // The engine's answers come back to this window, which frees them.
        reply_ = vesku::test::CreateTestWindow(
            0, 0, HWND_MESSAGE, [this](HWND, UINT message, WPARAM, LPARAM lParam) -> std::optional<LRESULT> {
                if (message != kMessageEngineResult) return std::nullopt;
                delete reinterpret_cast<COMResultPacket*>(lParam);
                // Counted in the window procedure, so the count moves only while this thread
                // dispatches messages. WaitForResumeAnswer relies on it.
                ++replies_;
                return 0;
            });
        // Makes the reply window the application's main window, which is where the engine's
        // answers are sent.
        app_.mainWindow = reply_;
        journal_->callHook = [this](const std::string& call) {
            if (call == "ResumeSync") SetEvent(resumeAsked_);
        };
        app_.blocked.reset();
        SetSyncUIApp(&app_);
        handler_.Start();
        // The engine-call thread has to be up before the host starts and before both are published
        // to the application code.
        WaitForSingleObject(handler_.startedEvent(), INFINITE);
        host_.Start();
        SetAppEngine(&host_, &handler_);
        DataProvider::Instance()->Subscribe();
    }
    // Undoes SetUp with the users first: the data provider lets go and its queued callbacks run,
    // then the engine pointers are cleared, and only then do the host and handler stop. The reply
    // window and the event go last, as the engine side uses both while it runs.
    void TearDown() override {
        DataProvider::Instance()->Unsubscribe();
        Pump();
        DataProvider::Instance()->ResetForTesting();
        SetAppEngine(nullptr, nullptr);
        host_.Stop(true);
        handler_.Stop(true, true);
        SetSyncUIApp(nullptr);
        DestroyWindow(reply_);
        CloseHandle(resumeAsked_);
        test::PopupWindows::TearDown();
    }
    // The second pass makes sure that work queued by callbacks of the first has also run before
    // the caller checks anything.
    static void Pump() {
        MainThread::getInstance().processPending(false);
        MainThread::getInstance().processPending(false);
    }
    // Looks in the journal without waiting, so a test can also check that no resume call was made.
    bool ResumeAsked() {
        for (const std::string& call : journal_->Calls()) {
            if (call == "ResumeSync") return true;
        }
        return false;
    }
    // Waits for the engine's resume call and its answer's arrival (no clock: the engine-call thread runs).
    void WaitForResumeAnswer() {
        // Blocks for good if no resume call is ever made, so call this only after a paused box's
        // button was clicked. If the answer was already dispatched during RunModal, replies_ is
        // not 0 and the loop below is skipped.
        WaitForSingleObject(resumeAsked_, INFINITE);
        MSG msg;
        while (replies_ == 0 && GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // Firing only queues the event for this thread, so its listeners have not run until Pump
    // returns.
    void Connect() {
        EventManager::getInstance().fire(GatewayConnectedEvent{});
        Pump();
    }

    HWND reply_ = nullptr;
    int replies_ = 0;
    // Manual reset: once set it stays set, so a resume call made before anyone waits is not
    // missed.
    HANDLE resumeAsked_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    vesku::test::TestApp app_;
    std::shared_ptr<vesku::test::FakeEngineJournal> journal_ = std::make_shared<vesku::test::FakeEngineJournal>();
    EngineHost host_;
    CEngineCallHandler handler_;
};

TEST_F(ResumeSyncing, RunningAndConnectedEndsAtOnceWithoutSpinner) {
    // The gateway connects before the box exists, so the box cannot learn of it from its own
    // subscription; the data provider's state has to tell it.
    Connect();
    ASSERT_TRUE(DataProvider::Instance()->IsConnected());
    Scripted<CResumeSyncingDialog> box;
    box.SetButtonText(0, u"resume");
    box.SetButtonText(1, u"cancel");
    box.SetButtonCount(2);
    bool spinner = true;
    box.script = [&](Scripted<CResumeSyncingDialog>& self) {
        EXPECT_TRUE(self.Subscribed());
        Click(self.ButtonWindow(0));
    };
    EXPECT_EQ(0, box.RunModal(main_, SW_SHOW));
    spinner = box.SpinnerShown();
    EXPECT_FALSE(spinner);
    // The engine is not paused here, so the click has nothing to resume and must not make the
    // call.
    EXPECT_FALSE(ResumeAsked());
    EXPECT_FALSE(box.Subscribed());
}

TEST_F(ResumeSyncing, PausedAsksToResumeSpinsAndEndsWhenTheGatewayFindsTheEngineReady) {
    journal_->paused = true;
    Scripted<CResumeSyncingDialog> box;
    box.SetButtonText(0, u"resume");
    box.SetButtonCount(1);
    // Each starts as the opposite of what is expected below, so the checks fail if the inner step
    // never runs.
    bool spinning = false, buttonEnabled = true, stillOpenWhilePaused = false;
    box.script = [&](Scripted<CResumeSyncingDialog>& self) {
        Click(self.ButtonWindow(0));
        self.Then([&](Scripted<CResumeSyncingDialog>& self) {
            spinning = self.SpinnerShown();
            buttonEnabled = IsWindowEnabled(self.ButtonWindow(0));
            // Connected, but a pause still holds: it keeps waiting.
            Connect();
            stillOpenWhilePaused = self.IsLive();
            // Clearing the pause alone does not end the box. It looks at the engine again when the
            // next event arrives, hence the second Connect.
            journal_->paused = false;
            Connect();  // now the engine is ready: the box ends with 0
        });
    };
    EXPECT_EQ(0, box.RunModal(main_, SW_SHOW));
    // The box can end before the engine thread has made its call. Waiting here makes the next
    // check certain and lets the reply window free the answer before TearDown.
    WaitForResumeAnswer();
    EXPECT_TRUE(ResumeAsked()) << "engine call 6011";
    EXPECT_TRUE(spinning);
    EXPECT_FALSE(buttonEnabled);
    EXPECT_TRUE(stillOpenWhilePaused);
    EXPECT_FALSE(box.Subscribed());
}

TEST_F(ResumeSyncing, SubscriptionsEndWithTheWindow) {
    EventManager& hub = EventManager::getInstance();
    // The hub is shared by the whole process and may already have listeners, so the counts are
    // compared with this one and not with 0.
    const size_t before = hub.listenerCountForTesting<GatewayConnectedEvent>();
    {
        // The inner scope destroys the box before the last count, which shows that its destructor,
        // coming after the window's own unsubscribe, leaves other listeners alone.
        Scripted<CResumeSyncingDialog> box;
        box.SetButtonCount(1);
        box.script = [&](Scripted<CResumeSyncingDialog>& self) {
            EXPECT_EQ(before + 1, hub.listenerCountForTesting<GatewayConnectedEvent>());
            self.EndDialog(-1);
        };
        EXPECT_EQ(-1, box.RunModal(main_, SW_SHOW));
        EXPECT_EQ(before, hub.listenerCountForTesting<GatewayConnectedEvent>()) << "gone at WM_DESTROY";
        Connect();  // nothing reaches the box any more
    }
    EXPECT_EQ(before, hub.listenerCountForTesting<GatewayConnectedEvent>());
}

}  // namespace
}  // namespace vesku::app

namespace vesku::app {
namespace {

// Pictures: <build>/screenshots/popups/confirm_*.png.
template <class Popup>
void Picture(Scripted<Popup>& popup, HWND owner, const std::string& file) {
    popup.script = [file](Scripted<Popup>& self) {
        // Asks for a rebuild and carries it out at once, so the picture shows a finished drawing
        // and not whatever was painted so far.
        self.RequestRedraw(JUX::kRedrawRebuild);
        self.Refresh();
        EXPECT_TRUE(test::SavePicture(self.m_hWnd, file));
        self.EndDialog(0);
    };
    popup.RunModal(owner, SW_SHOW);
}

TEST_F(Confirmations, Pictures) {
    CJUXLockedHeap::Init();
    // At 28 characters the name is longer than the 25 that are cut above, so the picture shows the
    // shortened form.
    Scripted<CRemoveCloudDialog> remove(Share(u"Holiday photos from the lake"));
    Picture(remove, main_, "confirm_remove_cloud.png");
    Scripted<CHoldYourHorsesDialog> merge(u"/home/ann/Photos", true);
    Picture(merge, main_, "confirm_merge.png");
    for (const auto& [notice, retry, file] :
         {std::tuple{0, 0, "confirm_high_security.png"}, std::tuple{0, 1, "confirm_high_security_retry.png"},
          std::tuple{1, 0, "confirm_high_security_notice.png"}}) {
        // A fresh request for each picture, so nothing one popup wrote carries over into the next.
        HighSecurityPasswordRequest request;
        request.noticeOnly = static_cast<uint8_t>(notice);
        request.retry = static_cast<uint8_t>(retry);
        Scripted<CHighSecurityDialog> popup(&request);
        Picture(popup, main_, file);
    }
}

}  // namespace
}  // namespace vesku::app
