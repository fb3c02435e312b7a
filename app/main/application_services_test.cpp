// SyncUIApp's services with a main window of the test's thread standing in for the real one: the change
// notices, the share sizes, the high-security password, proxy credentials, settings, the invitation state and
// engine-call results; and that neither secret reaches the log or the hive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "app/main/app_log.h"
#include "app/main/application.h"
#include "app/main/interim_popups.h"
#include "app/shell/test_engine.h"
#include "app/shell/vesku.h"
#include "platform/base/event.h"
#include "platform/registry/registry.h"
#include "runtime/containers/locked_heap.h"
#include "runtime/settings/registry_storage.h"
#include "runtime/settings/settings.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/gui/gui_test_support.h"
#include "tests/support/registry_values.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using vesku::test::FakeEngineJournal;
using vesku::test::FakeHostedEngine;

// The application key that SetDword writes its values below and that the proxy test reads back to
// see how the password was stored.
constexpr const char16_t* kKey = u"SOFTWARE\\Quorbel Vesku";

// Both overloads copy into a std::string before the temporary narrow string is destroyed at the
// end of the return statement, so no caller keeps a pointer into freed memory.
std::string Utf8(const TJUXStringW& text) { return TJUXStringA::ConvertWideUtf8(text).CStr(); }
std::string Utf8(const TJUXSecureStringW& text) { return TJUXStringA::FromWideUtf8(text.CStr()).CStr(); }
TJUXStringW Wide(const std::string& text) { return TJUXStringW::FromUtf8(text.c_str()); }

// Lays the number out as the four raw bytes a REG_DWORD holds, in the machine's own byte order: on
// a little-endian machine 2 becomes 02 00 00 00.
vesku::test::RegistryBytes Dword(DWORD value) {
    vesku::test::RegistryBytes bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

// What the main window was sent, as copies.
struct SeenNotice {
    std::string title, text, path;
    // 1 goes with the path of a single file that was added or updated, 0 with a path that names a
    // folder, as after a deletion or for several files.
    uint32_t value = 0;
};
struct SeenPasswordRequest {
    uint8_t noticeOnly = 0;
    uint8_t retry = 0;
};
struct SeenProxyRequest {
    std::string host;
    uint16_t port = 0;
};

// The user's answer to a prompt.
struct Answer {
    // A default Answer is a refusal, so `answer_ = {}` in a test means that the user cancels the
    // next prompt.
    bool accept = false;
    std::string user;
    std::string password;
    bool remember = false;
};

// A user with a home of its own (hives and data below it), the application object without Run, its settings
// tree, and a main window of the test's thread that answers as scripted.
class ApplicationServices : public ::testing::Test {
protected:
    // HOME points into the temporary directory and the XDG variables are cleared, so the hive
    // comes to lie below home/.config, which is where the secrets test reads its files.
    ApplicationServices()
        : env_({{"HOME", (home_.path() / "home").string()},
                {"XDG_CONFIG_HOME", std::nullopt},
                {"XDG_DATA_HOME", std::nullopt},
                {"XDG_CONFIG_DIRS", std::nullopt}}) {
        fs::create_directories(home_.path() / "home");
        // Tests may share one process while each has a new hive, so this runs before the settings
        // are built and loaded.
        JUXResetRegistrySettingsSaltForTesting();
        CJUXLockedHeap::Init();
        // The application key exists once the client is installed.
        SetDword(u"Notification", 0);
        settings_ =
            std::make_unique<CJUXSettings>(new CJUXRegistrySetting(u"", nullptr), new CJUXRegistrySettingsStorage());
        settings_->Reload();
        // Publishes a raw pointer that settings_ goes on owning. The destructor therefore
        // withdraws it before it frees the settings.
        JUXSetAppSettings(settings_.get());
        SyncUIAppSeams seams;
        seams.engine = FakeHostedEngine::Factory(journal_);
        // A linear search through shares_ that copies the match out. For an id that was never
        // added, such as 12345, it returns false and leaves *share as it was.
        seams.findShare = [this](uint64_t id, ShareInfo* share) {
            for (const ShareInfo& candidate : shares_) {
                if (candidate.ShareId != id) continue;
                *share = candidate;
                return true;
            }
            return false;
        };
        // Stands in for the popup without opening a window: the count tells a test that this route
        // was taken, and Fill answers from the same script as the main window.
        seams.proxyCredentialsPopup = [this](ProxyCredentialsRequest& request) {
            ++desktopPopups_;
            Fill(request);
        };
        seams.openUrl = [this](const TJUXStringW& url) { opened_.push_back(Utf8(url)); };
        // The seams' lambdas capture this fixture, so the application object must be gone before
        // the members they use. The destructor resets it explicitly for that reason.
        app_ = std::make_unique<SyncUIApp>(std::move(seams));
    }
    // The order matters. The window goes first because its procedure writes into the fixture's
    // members, then the application, then the settings it may read, and last the hives, which must
    // be closed before the temporary home is destroyed with the members. Tests that already reset
    // app_ or settings_ lose nothing here, as resetting an empty pointer does nothing.
    ~ApplicationServices() override {
        // IsWindow is asked because a test may have destroyed the window itself and left the old
        // handle in window_.
        if (window_ != nullptr && IsWindow(window_)) DestroyWindow(window_);
        vesku::test::PumpMessages();
        app_.reset();
        JUXSetAppSettings(nullptr);
        settings_.reset();
        vesku::platform::CloseRegistryHives();
    }

    static void SetDword(const char16_t* name, DWORD value) {
        // ASSERT_EQ returns from the function it stands in, which must return void, so the
        // constructor can use it just through this helper. A failure is recorded but ends the
        // helper alone; the caller runs on.
        ASSERT_EQ(0, vesku::test::SetUserValue(kKey, name, REG_DWORD, Dword(value)));
    }

    // The main window: what it is sent is recorded and answered from `answer_`.
    void MakeMainWindow() {
        // The return type is spelled out because the procedure returns both 0 and std::nullopt,
        // from which no common type could be deduced. It runs on the test's thread, so the vectors
        // it fills need no lock.
        window_ = vesku::test::CreateTestWindow(
            0, WS_OVERLAPPED, nullptr, [this](HWND, UINT message, WPARAM, LPARAM lParam) -> std::optional<LRESULT> {
                switch (message) {
                    case kMessageTrayNotification: {
                        // The record belongs to the receiver once the message arrives. It is
                        // copied into notices_ first and then deleted, so a test never holds a
                        // pointer to it.
                        auto* record = reinterpret_cast<TrayNotificationRecord*>(lParam);
                        notices_.push_back(
                            {Utf8(record->title), Utf8(record->text), Utf8(record->path), record->value});
                        delete record;
                        return 0;
                    }
                    case kMessageHighSecurityPassword: {
                        // This request stays the sender's: the answer is written into it and it is
                        // not deleted, unlike the tray record above.
                        auto* request = reinterpret_cast<HighSecurityPasswordRequest*>(lParam);
                        passwordRequests_.push_back({request->noticeOnly, request->retry});
                        // A notice has no answer, so even an accepting script leaves a noticeOnly
                        // request untouched. On a refusal, too, `accepted` keeps the value the
                        // sender gave it.
                        if (answer_.accept && request->noticeOnly == 0) {
                            request->password = TJUXSecureStringA(answer_.password.c_str());
                            request->accepted = 1;
                        }
                        return 0;
                    }
                    case kMessageProxyCredentials: {
                        // Also the sender's object. Fill writes the answer into it and signals its
                        // event, so nothing here may touch the request after that call.
                        auto* request = reinterpret_cast<ProxyCredentialsRequest*>(lParam);
                        proxyRequests_.push_back({request->host.CStr(), request->port});
                        Fill(*request);
                        return 0;
                    }
                    case kMessageShareValues: {
                        // One message can carry several shares. The items are flattened into
                        // values_ in list order, and the list is then freed here as its receiver.
                        auto* list = reinterpret_cast<ShareValueList*>(lParam);
                        for (const ShareValueItem& item : *list) values_.push_back({item.shareId, item.value});
                        delete list;
                        return 0;
                    }
                    case kMessageEngineResult: {
                        auto* packet = reinterpret_cast<COMResultPacket*>(lParam);
                        // The code is saved before the packet is freed, which is all the tests
                        // need to tell which engine call came back.
                        results_.push_back(packet->code);
                        delete packet;
                        return 0;
                    }
                    case kMessageRefreshSharePanels:
                        // This message is counted and its parameters are ignored, so there is
                        // nothing to free.
                        ++cloudChanges_;
                        return 0;
                    default:
                        return std::nullopt;
                }
            });
        // Until this call the application object has no main window. Tests that need the
        // windowless case make their calls before MakeMainWindow.
        app_->SetMainWindowHandle(window_);
    }

    // The scripted answer to a proxy question, shared by the main window and the desktop popup so
    // that both routes can be compared.
    void Fill(ProxyCredentialsRequest& request) {
        if (answer_.accept) {
            request.userName = TJUXSecureStringW(Wide(answer_.user).CStr());
            request.password = TJUXSecureStringW(Wide(answer_.password).CStr());
            request.remember = answer_.remember;
            request.answered = true;
        }
        // Set last, so that a thread woken by the event finds the fields complete, and set after a
        // refusal as well: a waiter would otherwise not be woken by a cancelled prompt. It tells a
        // refusal by `answered`, which is left alone in that case.
        request.answeredEvent.Set();
    }

    // A share the lookup knows, its folder made below the home.
    ShareInfo& AddShare(uint64_t id, const std::string& name, bool owner = false, bool invitation = false) {
        const fs::path folder = home_.path() / "home" / ("share" + std::to_string(id));
        // "sub" exists on disk and no other subfolder does. The deletion cases rely on this to
        // tell a file whose folder remains from one whose folder is gone.
        fs::create_directories(folder / "sub");
        ShareInfo share(id, Wide(name), Wide(folder.string()), kShareUpToDate, true, false);
        share.IsOwner = owner;
        share.HasInvitation = invitation;
        shares_.push_back(share);
        // The reference points into a vector, so another AddShare may move the elements and
        // invalidate it.
        return shares_.back();
    }
    std::string Folder(uint64_t id) { return (home_.path() / "home" / ("share" + std::to_string(id))).string(); }

    std::vector<std::string> Messages() { return log_.Messages(); }

    // Declaration order counts here: env_ reads home_ while it is being constructed, so home_ must
    // come first. In destruction the order is reversed and the environment is restored before the
    // directory goes.
    vesku::test::TempDir home_;
    vesku::test::EnvironmentGuard env_;
    // Captures from debug level up and exists before the constructor's body runs, so messages from
    // building the application object are among those searched later.
    vesku::test::CaptureLog log_{JUX_LOG_DEBUG};
    // Shared with the engine factory, so the journal can still be read whichever side lets go of
    // it first.
    std::shared_ptr<FakeEngineJournal> journal_ = std::make_shared<FakeEngineJournal>();
    std::unique_ptr<CJUXSettings> settings_;
    std::unique_ptr<SyncUIApp> app_;
    // No lock guards this vector. Fill it before starting threads that may cause a lookup.
    std::vector<ShareInfo> shares_;
    HWND window_ = nullptr;
    Answer answer_;
    std::vector<SeenNotice> notices_;
    std::vector<SeenPasswordRequest> passwordRequests_;
    std::vector<SeenProxyRequest> proxyRequests_;
    std::vector<std::pair<uint64_t, uint64_t>> values_;
    std::vector<std::string> opened_;
    int desktopPopups_ = 0;
    int cloudChanges_ = 0;
    std::vector<int32_t> results_;
};

// Kind is 0 for deleted, 1 for updated and 2 for added, as the expected texts below show. The path
// is relative to the share's folder; name and path stay empty when the count stands for several
// files.
FileChangeNotice Notice(uint64_t share, uint32_t kind, uint32_t count, const std::string& name = "",
                        const std::string& path = "") {
    FileChangeNotice notice;
    notice.shareId = share;
    notice.kind = kind;
    notice.count = count;
    notice.fileName = Wide(name);
    notice.path = Wide(path);
    return notice;
}

// ---- File-change notices ----------------------------------------------------------------------------------

TEST_F(ApplicationServices, FileChangeNoticesBecomeTrayRecords) {
    MakeMainWindow();
    AddShare(7, "Photos");
    const std::string folder = Folder(7);
    // 26 letters and ".txt" make 30. Cut, it is the 20 letters a to t and three dots, 23
    // characters in all, which is exactly the length of the second name that must stay whole.
    const std::string name30 = "abcdefghijklmnopqrstuvwxyz.txt";  // 30 characters
    const std::string name23 = "abcdefghijklmnopqrs.txt";         // 23: shown whole
    struct Case {
        const char* what;
        FileChangeNotice notice;
        SeenNotice expected;
    };
    // The path is what the notice leads to. For sub/a.txt deleted from share 7 it is the folder's
    // "/sub", which still exists; for gone/a.txt there is no such folder, so it falls back to the
    // share's folder with a trailing slash. Several files also lead to the share's folder, with
    // value 0.
    const Case cases[] = {
        {"one added",
         Notice(7, 2, 1, "a.txt", "sub/a.txt"),
         {"\"a.txt\" added", "\"a.txt\" was added to \"Photos\" vesku.", folder + "/sub/a.txt", 1}},
        {"one updated",
         Notice(7, 1, 1, "a.txt", "sub/a.txt"),
         {"\"a.txt\" updated", "\"a.txt\" was updated in \"Photos\" vesku.", folder + "/sub/a.txt", 1}},
        {"one deleted, its folder still there",
         Notice(7, 0, 1, "a.txt", "sub/a.txt"),
         {"\"a.txt\" deleted", "\"a.txt\" was deleted from \"Photos\" vesku.", folder + "/sub", 0}},
        {"one deleted, its folder gone too",
         Notice(7, 0, 1, "a.txt", "gone/a.txt"),
         {"\"a.txt\" deleted", "\"a.txt\" was deleted from \"Photos\" vesku.", folder + "/", 0}},
        {"several added", Notice(7, 2, 3), {"3 files added", "3 files were added to your veskus.", folder + "/", 0}},
        {"several updated",
         Notice(7, 1, 4),
         {"4 files updated", "4 files were updated in your veskus.", folder + "/", 0}},
        {"several deleted",
         Notice(7, 0, 5),
         {"5 files deleted", "5 files were deleted from your veskus.", folder + "/", 0}},
        {"a 30-character name is cut to 20 and \"...\"",
         Notice(7, 2, 1, name30, name30),
         {"\"abcdefghijklmnopqrst...\" added", "\"abcdefghijklmnopqrst...\" was added to \"Photos\" vesku.",
          folder + "/" + name30, 1}},
        {"a 23-character name is shown whole",
         Notice(7, 2, 1, name23, name23),
         {"\"" + name23 + "\" added", "\"" + name23 + "\" was added to \"Photos\" vesku.", folder + "/" + name23, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        notices_.clear();
        app_->OnFilesChanged({c.notice});
        // No messages are pumped between the call and this check, so the notice must have been
        // delivered by the time OnFilesChanged returns.
        ASSERT_EQ(1u, notices_.size());
        EXPECT_EQ(c.expected.title, notices_[0].title);
        EXPECT_EQ(c.expected.text, notices_[0].text);
        EXPECT_EQ(c.expected.path, notices_[0].path);
        EXPECT_EQ(c.expected.value, notices_[0].value);
    }
}

TEST_F(ApplicationServices, TheNotificationSettingChoosesWhichSharesAreHeardOf) {
    MakeMainWindow();
    AddShare(1, "Mine", true, false);
    AddShare(2, "Mine shared", true, true);
    AddShare(3, "Theirs", false, false);
    // One notice for each share, alike but for the id, so the count alone tells how many passed.
    // Under setting 1 share 1 drops out, being owned without an invitation; share 2 is owned but
    // shared and share 3 is another's, which leaves 2.
    const std::vector<FileChangeNotice> notices = {Notice(1, 2, 2), Notice(2, 2, 2), Notice(3, 2, 2)};
    struct Case {
        DWORD setting;
        size_t expected;
    };
    // 0 all; 1 not the user's own unshared shares; 2 none; 3 and above read as 0.
    for (const Case& c : {Case{0, 3}, Case{1, 2}, Case{2, 0}, Case{3, 3}}) {
        SCOPED_TRACE(c.setting);
        // The value changes while the application object lives on, so the expected counts hold
        // only if the setting is read afresh for each call.
        SetDword(u"Notification", c.setting);
        notices_.clear();
        app_->OnFilesChanged(notices);
        EXPECT_EQ(c.expected, notices_.size());
    }
}

TEST_F(ApplicationServices, NoticesWithoutCountShareOrNameAndWithoutAMainWindow) {
    AddShare(9, "");
    AddShare(7, "Photos");
    // No main window: nothing is made (a leak would show under LeakSanitizer).
    app_->OnFilesChanged({Notice(7, 2, 1, "a.txt", "a.txt")});
    MakeMainWindow();
    // Four calls that must yield nothing: an empty list, a count of 0, share id 0 and an id the
    // lookup does not know. The log is checked after the last of them, so the check shows that the
    // line was written, not by which call.
    app_->OnFilesChanged({});
    app_->OnFilesChanged({Notice(7, 2, 0)});
    app_->OnFilesChanged({Notice(0, 2, 1, "a.txt", "a.txt")});
    app_->OnFilesChanged({Notice(12345, 2, 1, "a.txt", "a.txt")});
    EXPECT_THAT(notices_, IsEmpty());
    EXPECT_THAT(Messages(), Contains("NetworkID in tray notification is NULL"));
    // An empty share name is logged; the notice still goes out.
    app_->OnFilesChanged({Notice(9, 2, 1, "a.txt", "a.txt")});
    EXPECT_THAT(Messages(), Contains("ShareName in tray notification is empty (id: 9)"));
    ASSERT_EQ(1u, notices_.size());
    EXPECT_EQ("\"a.txt\" was added to \"\" vesku.", notices_[0].text);
}

TEST_F(ApplicationServices, ShareSizesArePostedWhileTheMainWindowExists) {
    // If this size were kept for later instead of dropped, it would show up as a third pair in the
    // final check.
    app_->OnShareSizesChanged({{5, 1000}});
    MakeMainWindow();
    // 1 << 40 is 1099511627776 and does not fit in 32 bits, so a size narrowed anywhere on its way
    // to the window would fail the comparison.
    app_->OnShareSizesChanged({{5, 1000}, {6, uint64_t(1) << 40}});
    // Sizes are posted, not sent: values_ stays empty until the queue is pumped.
    vesku::test::PumpMessages();
    EXPECT_THAT(values_, ElementsAre(std::pair<uint64_t, uint64_t>{5, 1000},
                                     std::pair<uint64_t, uint64_t>{6, uint64_t(1) << 40}));
}

// ---- The high-security password ------------------------------------------------------------------------------

TEST_F(ApplicationServices, TheAccountPasswordIsAskedCachedAndDropped) {
    TJUXSecureStringA password;
    // Without a main window nobody can be asked.
    for (int reason : {0, 1, 2}) EXPECT_FALSE(app_->GetAccountPassword(reason, password));
    MakeMainWindow();

    // 0 without a cached one asks (no retry mark); the answer is cached.
    answer_ = {true, "", "first-Pw"};
    ASSERT_TRUE(app_->GetAccountPassword(0, password));
    EXPECT_STREQ("first-Pw", password.CStr());
    // The number of requests is what separates an answer from the cache from one given by the
    // user. It goes to 1 here, stays there for the second call and rises to 2 with reason 1.
    ASSERT_EQ(1u, passwordRequests_.size());
    EXPECT_EQ(0, passwordRequests_[0].retry);
    EXPECT_EQ(0, passwordRequests_[0].noticeOnly);
    // 0 with a cached one does not ask.
    password = TJUXSecureStringA();
    ASSERT_TRUE(app_->GetAccountPassword(0, password));
    EXPECT_STREQ("first-Pw", password.CStr());
    EXPECT_EQ(1u, passwordRequests_.size());
    // 1: the cached one was wrong; asked again with the retry mark; the new answer is cached.
    answer_ = {true, "", "second-Pw"};
    ASSERT_TRUE(app_->GetAccountPassword(1, password));
    EXPECT_STREQ("second-Pw", password.CStr());
    ASSERT_EQ(2u, passwordRequests_.size());
    EXPECT_EQ(1, passwordRequests_[1].retry);
    ASSERT_TRUE(app_->GetAccountPassword(0, password));
    EXPECT_STREQ("second-Pw", password.CStr());
    EXPECT_EQ(2u, passwordRequests_.size());
    // 2 only tells the user, always false, and keeps the cache.
    EXPECT_FALSE(app_->GetAccountPassword(2, password));
    // The script still accepts at this point, so the false result comes from the reason itself and
    // not from a refusal. The notice travels by the same message as a question and is therefore
    // counted too.
    ASSERT_EQ(3u, passwordRequests_.size());
    EXPECT_EQ(1, passwordRequests_[2].noticeOnly);
    EXPECT_TRUE(app_->hasCachedHighSecurityPassword());
    // 1 refused by the user: false and nothing cached.
    answer_ = {};
    EXPECT_FALSE(app_->GetAccountPassword(1, password));
    // Reason 1 gives up the old password whether or not a new one follows: second-Pw, cached until
    // now, is gone after the refusal.
    EXPECT_FALSE(app_->hasCachedHighSecurityPassword());
    // Other reasons are refused without asking.
    const size_t asked = passwordRequests_.size();
    EXPECT_FALSE(app_->GetAccountPassword(3, password));
    EXPECT_FALSE(app_->GetAccountPassword(-1, password));
    EXPECT_EQ(asked, passwordRequests_.size());
}

TEST_F(ApplicationServices, ClearingTheCachedPasswordLogsOnlyWhenOneWasCached) {
    MakeMainWindow();
    app_->ClearCachedHighSecurityPassword();
    EXPECT_THAT(Messages(), Not(Contains("Clearing cached HS password")));
    answer_ = {true, "", "cached-Pw"};
    TJUXSecureStringA password;
    ASSERT_TRUE(app_->GetAccountPassword(0, password));
    app_->ClearCachedHighSecurityPassword();
    EXPECT_FALSE(app_->hasCachedHighSecurityPassword());
    const std::vector<std::string> messages = Messages();
    // Exactly one line after two clearings: the first had nothing cached and stayed silent, the
    // second wrote it.
    EXPECT_EQ(1, std::count(messages.begin(), messages.end(), "Clearing cached HS password"));
    // The caller's copy is its own.
    EXPECT_STREQ("cached-Pw", password.CStr());
}

// ---- Proxy credentials -----------------------------------------------------------------------------------------

TEST_F(ApplicationServices, StoredProxyCredentialsAreOfferedOnceThenTheUserIsAsked) {
    SettingsRecord stored;
    stored.proxyMode = 2;
    stored.needsPassword = true;
    stored.userName = TJUXStringW(u"stored-user");
    stored.password = TJUXSecureStringW(u"stored-Pw");
    // Saved before the first question, as step 1 expects to be served from the hive. The script is
    // still a refusal then, so a prompt would make that step fail.
    ASSERT_TRUE(SaveSettings(stored));
    MakeMainWindow();
    TJUXSecureStringA user;
    TJUXSecureStringA password;

    // 1: the stored ones, without asking.
    ASSERT_TRUE(app_->OnProxyCredentialsNeeded(nullptr, 1, "proxy.example", 3128, &user, &password));
    EXPECT_STREQ("stored-user", user.CStr());
    EXPECT_STREQ("stored-Pw", password.CStr());
    EXPECT_THAT(proxyRequests_, IsEmpty());

    // 2: the main window asks; a remembered answer is stored protected.
    answer_ = {true, "new-user", "new-Pw", true};
    ASSERT_TRUE(app_->OnProxyCredentialsNeeded(nullptr, 1, "proxy.example", 3128, &user, &password));
    EXPECT_STREQ("new-user", user.CStr());
    EXPECT_STREQ("new-Pw", password.CStr());
    ASSERT_EQ(1u, proxyRequests_.size());
    EXPECT_EQ("proxy.example", proxyRequests_[0].host);
    EXPECT_EQ(3128, proxyRequests_[0].port);
    bool needs = false;
    TJUXStringW readUser;
    TJUXSecureStringW readPassword;
    // Reads the credentials back through the settings code, while the raw query below looks at the
    // value as it is stored.
    ReadProxyCredentials(&needs, &readUser, &readPassword);
    EXPECT_TRUE(needs);
    EXPECT_EQ("new-user", Utf8(readUser));
    EXPECT_EQ("new-Pw", Utf8(readPassword));
    DWORD type = 0;
    vesku::test::RegistryBytes data;
    ASSERT_EQ(0, vesku::test::QueryUserValue(kKey, u"ProxyPassword", &type, &data));
    // A binary value, where plain text would normally have been stored as a string type.
    EXPECT_EQ(REG_BINARY, type);

    // 3: stored ones are not offered again in this process; an answer not remembered leaves nothing stored.
    answer_ = {true, "once-user", "once-Pw", false};
    ASSERT_TRUE(app_->OnProxyCredentialsNeeded(nullptr, 1, "proxy.example", 3128, &user, &password));
    EXPECT_STREQ("once-user", user.CStr());
    EXPECT_EQ(2u, proxyRequests_.size());
    ReadProxyCredentials(&needs, &readUser, &readPassword);
    // The credentials remembered in step 2 are erased by an answer that is not to be remembered;
    // they do not stay behind as a stale default.
    EXPECT_FALSE(needs);
    EXPECT_TRUE(readUser.IsEmpty());
    EXPECT_TRUE(readPassword.IsEmpty());

    // 4: a cancelled prompt answers false and stores nothing.
    answer_ = {};
    EXPECT_FALSE(app_->OnProxyCredentialsNeeded(nullptr, 1, "proxy.example", 3128, &user, &password));
    // `user` still held "once-user" from step 3, so a refused question must clear what the caller
    // passed in.
    EXPECT_TRUE(user.IsEmpty());

    // 5: without a main window the popup runs over the desktop.
    DestroyWindow(window_);
    // The handle is withdrawn as well as the window destroyed, since the application chooses its
    // route by the handle it was given.
    app_->SetMainWindowHandle(nullptr);
    answer_ = {true, "desk-user", "desk-Pw", false};
    EXPECT_EQ(0, desktopPopups_);
    ASSERT_TRUE(app_->OnProxyCredentialsNeeded(nullptr, 2, "proxy.example", 3128, &user, &password));
    EXPECT_EQ(1, desktopPopups_);
    EXPECT_STREQ("desk-Pw", password.CStr());
    // Still 3, from the prompts of steps 2, 3 and 4: step 1 was served from the store and step 5
    // went to the desktop popup.
    EXPECT_EQ(3u, proxyRequests_.size());
}

TEST_F(ApplicationServices, OnlyTheFirstRunWindowMeansThePopupRunsOverTheDesktop) {
    MakeMainWindow();
    app_->SetMainWindowHandle(nullptr);
    // The same test window now plays the first-run window. If the question were sent to it, its
    // procedure would record it in proxyRequests_, which must stay empty.
    app_->SetFirstRunWindowHandle(window_);
    answer_ = {true, "u", "p", false};
    TJUXSecureStringA user;
    TJUXSecureStringA password;
    ASSERT_TRUE(app_->OnProxyCredentialsNeeded(nullptr, 1, "proxy.example", 8080, &user, &password));
    EXPECT_EQ(1, desktopPopups_);
    EXPECT_THAT(proxyRequests_, IsEmpty());
    // Withdrawn while the window still exists, so the application object does not keep a handle
    // that the fixture is about to destroy.
    app_->SetFirstRunWindowHandle(nullptr);
}

TEST_F(ApplicationServices, OnceStoppingNeitherNoticesNorSizesNorProxyQuestionsReachTheUser) {
    MakeMainWindow();
    AddShare(7, "Photos");
    answer_ = {true, "u", "p", false};
    app_->Stop();
    app_->OnFilesChanged({Notice(7, 2, 1, "a.txt", "a.txt")});
    // Nor a share's size: a record posted now might wait in a queue nobody reads again (a leak at the exit).
    app_->OnShareSizesChanged({{7, 1000}});
    // A size wrongly posted would still be waiting in the queue; pumping brings it into values_,
    // without which the check below could not fail.
    vesku::test::PumpMessages();
    EXPECT_THAT(values_, IsEmpty());
    TJUXSecureStringA user;
    TJUXSecureStringA password;
    // The script would accept, so false shows that the question was turned down before it reached
    // the window or the popup.
    EXPECT_FALSE(app_->OnProxyCredentialsNeeded(nullptr, 1, "proxy.example", 3128, &user, &password));
    EXPECT_THAT(notices_, IsEmpty());
    EXPECT_THAT(proxyRequests_, IsEmpty());
    EXPECT_EQ(0, desktopPopups_);
}

// ---- Settings ----------------------------------------------------------------------------------------------------

TEST_F(ApplicationServices, ApplySettingsSetsTheProxyTheAutostartEntryAndStoresTheRecord) {
    // The proxy pointer is process-wide. It must start out null, or ApplySettings would use the
    // existing object and the creation checked below would not be exercised.
    ASSERT_EQ(nullptr, JUXGlobalProxy.load());
    SettingsRecord record;
    record.proxyMode = 2;
    record.proxyServer = TJUXStringW(u"proxy.example");
    record.proxyPort = 3128;
    record.needsPassword = true;
    record.userName = TJUXStringW(u"apply-user");
    record.password = TJUXSecureStringW(u"apply-Pw");
    record.autostart = true;
    app_->ApplySettings(record);
    // No proxy object existed: one was made, with this object as its client.
    CJUXINetProxy* proxy = JUXGlobalProxy.load();
    ASSERT_NE(nullptr, proxy);
    TJUXStringA host;
    uint16_t port = 0;
    ASSERT_TRUE(proxy->GetProxyForUrl(&host, &port, "http://files.example/a"));
    EXPECT_STREQ("proxy.example", host.CStr());
    EXPECT_EQ(3128, port);
    TJUXSecureStringA user;
    TJUXSecureStringA password;
    // The script is a refusal, so these credentials can come only from the applied record and not
    // from a prompt.
    ASSERT_TRUE(proxy->QueryCredentials(1, "proxy.example", 3128, &user, &password));
    EXPECT_STREQ("apply-user", user.CStr());
    EXPECT_STREQ("apply-Pw", password.CStr());
    // Each autostart check passes the opposite of the answer it expects, here false for true and
    // later true for false, so a call that merely gave its argument back would fail.
    EXPECT_TRUE(IsAutostartEnabled(false));
    EXPECT_EQ(2, ReadProxyMode());
    EXPECT_EQ("apply-user", Utf8(app_->CurrentSettings().userName));

    // Mode 0 turns the proxy off; off removes the autostart entry.
    record.proxyMode = 0;
    record.autostart = false;
    app_->ApplySettings(record);
    // The pointer fetched earlier is used again: applying new settings changes the existing proxy
    // object and does not replace it.
    EXPECT_FALSE(proxy->IsEnabled());
    EXPECT_FALSE(proxy->GetProxyForUrl(&host, &port, "http://files.example/a"));
    EXPECT_FALSE(IsAutostartEnabled(true));
    EXPECT_EQ(0, ReadProxyMode());

    // Mode 1: what the system says (here its environment).
    vesku::test::EnvironmentGuard system({{"https_proxy", "http://system-proxy.example:8081"},
                                          {"HTTPS_PROXY", std::nullopt},
                                          {"http_proxy", std::nullopt},
                                          {"HTTP_PROXY", std::nullopt},
                                          {"no_proxy", std::nullopt},
                                          {"NO_PROXY", std::nullopt}});
    record.proxyMode = 1;
    app_->ApplySettings(record);
    EXPECT_TRUE(proxy->IsEnabled());
    // An https address is asked for because https_proxy is the one variable set; the others are
    // cleared so that the machine's own settings cannot decide the result.
    ASSERT_TRUE(proxy->GetProxyForUrl(&host, &port, "https://files.example/a"));
    EXPECT_STREQ("system-proxy.example", host.CStr());
    EXPECT_EQ(8081, port);
    app_.reset();
    // Destroying the application object withdraws the proxy it made. The local pointer must not be
    // used from here on.
    EXPECT_EQ(nullptr, JUXGlobalProxy.load());
}

TEST_F(ApplicationServices, ApplySettingsWithoutAPasswordClearsTheProxysCredentials) {
    // Made without a client and published before ApplySettings runs, so the application adopts
    // this object and the final query has nobody to turn to.
    CJUXINetProxy proxy(nullptr);
    JUXGlobalProxy.store(&proxy);
    // Were these left in place, the query at the end would succeed with the old user and password.
    proxy.SetCredentials("old-user", "old-Pw");
    SettingsRecord record;
    record.proxyMode = 2;
    record.proxyServer = TJUXStringW(u"proxy.example");
    record.proxyPort = 8080;
    record.needsPassword = true;
    record.userName = TJUXStringW(u"user-without-password");
    app_->ApplySettings(record);
    TJUXSecureStringA user;
    TJUXSecureStringA password;
    // Nothing known and no client to ask.
    EXPECT_FALSE(proxy.QueryCredentials(1, "proxy.example", 8080, &user, &password));
    // The object lives on the stack, so the global pointer is cleared before it goes out of scope.
    // The test uses no ASSERT, so this line is reached even after a failed check.
    JUXGlobalProxy.store(nullptr);
}

// ---- Invitation state, engine-call results, the web site -------------------------------------------------

TEST_F(ApplicationServices, OnlyInvitationChecksChangeTheInvitationState) {
    struct Case {
        const char* what;
        UINT message;
        int code;
        bool newRegistration;
        bool valid;
        bool expectStored;
        std::string expectEmail;
        bool expectNew;
        bool expectValid;
    };
    // The rows run in order against one application object and each builds on the last. Row 1
    // leaves ann, new and not valid; row 2 asks for the reverse flags with another message and
    // changes nothing; row 3 does reverse them; row 4 sets both flags and drops the stored mark,
    // yet the address stays ann's.
    const Case cases[] = {
        {"1001 keeps the address", kHTTPSBetaInviteCheck, 1001, true, false, true, "ann@example.com", true, false},
        {"another message changes nothing", kHTTPSGetPublicLinks, 1002, false, true, true, "ann@example.com", true,
         false},
        {"1002 keeps the address", kHTTPSBetaInviteCheck, 1002, false, true, true, "ann@example.com", false, true},
        {"other codes copy the flags only", kHTTPSBetaInviteCheck, 0, true, true, false, "ann@example.com", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HTTPS_BetaInviteCheckParams request;
        request.message = c.message;
        // Code 0 comes with a different address, so that row would show up an address copied
        // together with the flags.
        request.email = TJUXStringW(c.code == 0 ? u"other@example.com" : u"ann@example.com");
        request.newRegistration = c.newRegistration;
        request.valid = c.valid;
        app_->OnInvitationCheckResult(request, c.code);
        TJUXStringW email;
        bool newRegistration = false;
        bool valid = false;
        app_->GetInvitationState(&email, &newRegistration, &valid);
        EXPECT_EQ(c.expectEmail, Utf8(email));
        EXPECT_EQ(c.expectNew, newRegistration);
        EXPECT_EQ(c.expectValid, valid);
        EXPECT_EQ(c.expectStored, app_->invitationEmailStored());
    }
}

TEST_F(ApplicationServices, OnlyASuccessfulCloudStateCallTellsTheMainWindow) {
    MakeMainWindow();
    struct Case {
        int32_t code;
        ResultCode result;
        int expected;
    };
    for (const Case& c : {Case{kEngineCallSetCloudState, ER_Success, 1}, Case{kEngineCallSetCloudState, ER_General, 0},
                          Case{kEngineCallLeaveShare, ER_Success, 0}}) {
        cloudChanges_ = 0;
        // Handed over with the call below; the test neither frees the packet nor touches it
        // afterwards.
        auto* packet = new COMResultPacket;
        packet->code = c.code;
        packet->result = c.result;
        app_->OnEngineCallResult(packet);
        vesku::test::PumpMessages();
        EXPECT_EQ(c.expected, cloudChanges_) << c.code;
    }
    // With a main window present the results go to it, so none may be left waiting to be taken.
    EXPECT_EQ(nullptr, app_->TakePendingResult());
}

TEST_F(ApplicationServices, AMinimisedMainWindowTellsTheEngineTheUserInterfaceIsHidden) {
    MakeMainWindow();
    // The handler has to be running, as the hidden notice is carried out by it and not inside
    // OnMainWindowMinimized.
    app_->engineCallHandler()->Start();
    app_->OnMainWindowMinimized();
    // Waiting comes before pumping: once the call is complete its result has been posted and the
    // pump delivers it. In the other order the queue might still be empty.
    app_->engineCallHandler()->WaitForCompletion();
    vesku::test::PumpMessages();
    EXPECT_THAT(results_, Contains(int32_t(kEngineCallSetGuiHidden)));
    EXPECT_THAT(journal_->Calls(), Contains("StopPolling"));
}

TEST_F(ApplicationServices, TheWebSiteIsTheServicesMainHost) {
    app_->OpenWebSite();
    EXPECT_THAT(opened_, ElementsAre("https://www.vesku.example"));
}

TEST_F(ApplicationServices, TheFolderPopupThatCannotOpenEndsCancelledAndLetsItsSlotGo) {
    CVesku vesku(0, 0);
    ShareInfo share(4, TJUXStringW(u"S"), TJUXStringW(u"/tmp/s"), kShareUpToDate, true, false);
    vesku.UpdateShareInfo(share);
    // Starts as true so that the false expected below must have been written by the call.
    bool confirmed = true;
    // The windows' folder popup, without a skin to build its window here: it ends cancelled.
    EXPECT_EQ(-1, vesku.ShowSelectDestinationFolderDialog(&confirmed, TJUXStringW(u"/tmp/s")));
    EXPECT_FALSE(confirmed);
    // The slot was let go: a second request runs again instead of activating a ghost.
    EXPECT_EQ(nullptr, vesku.PopupInSlot(CVesku::kSlotSelectFolder));
    EXPECT_EQ(-1, vesku.ShowSelectDestinationFolderDialog(&confirmed, TJUXStringW(u"/tmp/s")));
    EXPECT_EQ(nullptr, vesku.PopupInSlot(CVesku::kSlotSelectFolder));
}

// ---- Secrets ------------------------------------------------------------------------------------------------------

bool HasBytes(const std::string& haystack, const std::string& needle) {
    // Works on lengths, not terminators, so zero bytes in the hive or in a wide needle do not end
    // the search early.
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

bool HasSecret(const std::string& haystack, const std::string& secret) {
    // Widens character by character, which is right for ASCII secrets such as those used here. On
    // a little-endian machine "Px" is then searched for as 50 00 78 00, so text stored in either
    // width is found.
    std::u16string wide(secret.begin(), secret.end());
    return HasBytes(haystack, secret) ||
           HasBytes(haystack, std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 2));
}

TEST_F(ApplicationServices, NeitherSecretReachesTheLogOrTheHive) {
    MakeMainWindow();
    const std::string hsSecret = "Hs-Secret-4711";
    const std::string proxySecret = "Px-Secret-0815";
    answer_ = {true, "", hsSecret};
    TJUXSecureStringA password;
    ASSERT_TRUE(app_->GetAccountPassword(0, password));
    // The first call asks the user and the second is served from the cache, so whatever either
    // route logs is part of the search.
    ASSERT_TRUE(app_->GetAccountPassword(0, password));
    answer_ = {true, "proxy-user", proxySecret, true};
    TJUXSecureStringA user;
    // The answer is to be remembered, which makes the application write the password to the hive;
    // without that the search for it there would prove little.
    ASSERT_TRUE(app_->OnProxyCredentialsNeeded(nullptr, 1, "proxy.example", 3128, &user, &password));
    // Starts from the current settings, so the remembered credentials go through ApplySettings and
    // are saved a second time with the proxy's address.
    SettingsRecord record = app_->CurrentSettings();
    record.proxyMode = 2;
    record.proxyServer = TJUXStringW(u"proxy.example");
    record.proxyPort = 3128;
    app_->ApplySettings(record);
    app_->ClearCachedHighSecurityPassword();
    // The application, the settings and the hives are shut down in this order before the files are
    // read, so that what they still had to write is on disk by then.
    app_.reset();
    JUXSetAppSettings(nullptr);
    settings_.reset();
    vesku::platform::CloseRegistryHives();

    std::string logged;
    for (const vesku::test::CapturedLine& line : log_.Captured()) logged += line.line;
    // Guards the two checks below, which an empty log would pass without showing anything.
    EXPECT_FALSE(logged.empty());
    EXPECT_FALSE(HasSecret(logged, hsSecret));
    EXPECT_FALSE(HasSecret(logged, proxySecret));
    std::string hive;
    // The write-ahead file is read along with the database, as recent writes can sit there before
    // they are moved into the main file.
    for (const char* name : {"user.reg.db", "user.reg.db-wal"}) {
        hive += vesku::test::ReadText(home_.path() / "home" / ".config" / "quorbel-vesku" / name);
    }
    ASSERT_FALSE(hive.empty());
    EXPECT_TRUE(HasSecret(hive, "proxy.example"));  // the scan does see what is there in the clear
    EXPECT_FALSE(HasSecret(hive, hsSecret));
    EXPECT_FALSE(HasSecret(hive, proxySecret));
}

// ---- Threads -------------------------------------------------------------------------------------------------------

// Engine threads report changes and sizes and ask for the password while the UI thread serves them and the tick
// clears the cache; every record arrives once and is freed once.
TEST_F(ApplicationServices, ConcurrentNotifierSlotsFromEngineThreads) {
    MakeMainWindow();
    AddShare(7, "Photos");
    answer_ = {true, "", "thread-Pw"};
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    // Manual reset and not signalled at first: once the last thread sets it, it stays set until
    // this thread gets round to looking.
    HANDLE allDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> running{kThreads};
    std::atomic<int> passwords{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while the threads already run; the
        // rest is shared by reference and outlives them, since they are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // The kind cycles through deleted, updated and added, and the count of 2 takes the
                // route for several files, which needs no name or path.
                app_->OnFilesChanged({Notice(7, uint32_t(i % 3), 2)});
                app_->OnShareSizesChanged({{7, uint64_t(t * 1000 + i)}});
                TJUXSecureStringA password;
                // Even rounds accept a cached password and odd ones force a new question. The
                // script gives the same password each time, so a round counts whichever route it
                // took and whenever the cache was cleared.
                if (app_->GetAccountPassword(i % 2, password) && std::strcmp(password.CStr(), "thread-Pw") == 0)
                    ++passwords;
            }
            // The decrement is atomic, so exactly one thread sees 0 and signals the end.
            if (--running == 0) SetEvent(allDone);
        });
    }
    int ticks = 0;
    for (;;) {
        // This thread cannot simply join: the workers wait for its window to answer them, and both
        // sides would stand still. It therefore wakes for either the event or a message, and
        // leaves the loop on the event.
        const DWORD woke = MsgWaitForMultipleObjects(1, &allDone, FALSE, INFINITE, QS_ALLINPUT);
        if (woke == WAIT_OBJECT_0) break;
        vesku::test::PumpMessages();
        // Clearing after every third wake-up drops the password between arbitrary worker calls, so
        // reason 0 meets both a full and an empty cache.
        if (++ticks % 3 == 0) app_->ClearCachedHighSecurityPassword();
    }
    for (std::thread& thread : threads) thread.join();
    CloseHandle(allDone);
    // Sizes are posted without waiting, so some may still be queued when the last worker ends.
    // They are collected here before the counting.
    vesku::test::PumpMessages();
    // 4 threads of 25 rounds make 100 notices, 100 sizes and 100 passwords; a lost or doubled
    // record would change one of the counts.
    EXPECT_EQ(size_t(kThreads * kRounds), notices_.size());
    EXPECT_EQ(size_t(kThreads * kRounds), values_.size());
    EXPECT_EQ(kThreads * kRounds, passwords.load());
}

}  // namespace
