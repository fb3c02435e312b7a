// What the tests of the engine's user-interface and registration interfaces share: a temp home with a
// registered identity (host storage key included), the scripted web service, the in-process central
// database, and an application over them that can be started (or left unstarted for the guard).
// Included by those tests only.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/application.h"
#include "engine/core/host_identity.h"
#include "engine/core/share_collection.h"
#include "engine/core/share_folder_rules.h"
#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/share_events.h"
#include "engine/framework/thread_test_helpers.h"
#include "engine/state/database_serialization.h"
#include "platform/registry/registry.h"
#include "runtime/settings/registry_storage.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_central_database.h"
#include "tests/support/fake_engine_core_services.h"
#include "tests/support/mount_sources_guard.h"
#include "tests/support/recording_error_counter.h"
#include "tests/support/recording_gui_changes_notifier.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"
#include "webservice/storage_operations.h"
#include "webservice/test_doubles.h"

namespace vesku::test {

inline TJUXStringW W(const std::string& text) { return TJUXStringW(Wide(text).c_str()); }
inline std::string N(const TJUXStringW& text) {
    return Narrow(std::u16string_view(text.CStr(), static_cast<size_t>(text.GetLength())));
}

// Share ids past 2^32, as the service hands them out.
inline constexpr uint64_t kShareA = 4294967306ull;
inline constexpr uint64_t kShareB = 4294967307ull;
inline constexpr uint64_t kVirtualClient = 8589934599ull;
// The data key the scripted service hands out, and its bytes.
inline constexpr char kDataKeyHex[] = "00112233445566778899AABBCCDDEEFF0F1E2D3C4B5A69788796A5B4C3D2E1F0";

inline std::vector<BYTE> DataKeyBytes() {
    std::vector<BYTE> bytes;
    for (size_t i = 0; i + 1 < sizeof kDataKeyHex; i += 2)
        bytes.push_back(static_cast<BYTE>(std::stoi(std::string(kDataKeyHex + i, 2), nullptr, 16)));
    return bytes;
}

class NoSystemFolders : public IFSSystemFolderProvider {
public:
    bool GetSystemFolders(std::vector<SystemFolder>& folders) override {
        folders.clear();
        return true;
    }
};

class InterfaceTest : public ::testing::Test {
public:
    InterfaceTest()
        : env_({{"XDG_CONFIG_HOME", (dir_.path() / "cfg").string()},
                {"XDG_DATA_HOME", (dir_.path() / "data").string()},
                {"HOME", Home()},
                {"XDG_DOCUMENTS_DIR", Home() + "/Documents"}}) {
        previousProvider_ = FSSetSystemFolderProvider(&noSystemFolders_);
        JUXResetRegistrySettingsSaltForTesting();
        settings_ =
            std::make_unique<CJUXSettings>(new CJUXRegistrySetting(u"", nullptr), new CJUXRegistrySettingsStorage());
        settings_->Reload();
        identity_ = std::make_unique<HostIdentity>(settings_->GetRoot(), &store_, &LoadTestKey);
        identity_->load();
        eventsThread_ = main_.getThread("test events");
        eventsThread_->start();
        hub_.AddListener(eventsThread_, this, &InterfaceTest::OnStartup);
        hub_.AddListener(eventsThread_, this, &InterfaceTest::OnShareAdded);
        std::filesystem::create_directories(Home());
    }
    ~InterfaceTest() override {
        if (started_) {
            app_->Stop();
        } else if (app_ != nullptr) {
            // A test that reported the start itself: the poll it posted must not outlive the object.
            main_.getThread("Website Poller")->stop(INFINITE);
        }
        app_.reset();
        eventsThread_->stop(INFINITE);
        shares_.reset();
        database_.close();
        identity_.reset();
        settings_.reset();
        vesku::platform::CloseRegistryHives();
        FSSetSystemFolderProvider(previousProvider_);
    }

    static bool LoadTestKey(CJUXRSA& key) { return LoadPemKey(TestHostKeyPath(), key); }
    std::string Home() const { return (std::filesystem::canonical(dir_.path()) / "home").string(); }
    // A folder under the home, made.
    std::string Folder(const std::string& relative) const {
        const std::string path = Home() + "/" + relative;
        std::filesystem::create_directories(path);
        return path;
    }

    void Register() {
        ASSERT_TRUE(identity_->generateKeyPair());
        ASSERT_TRUE(identity_->storeRegistration(TJUXStringA("ann@example.org"), 77, TJUXSecureStringA("c0de")));
    }
    CFSApplication& Make() {
        shares_ = std::make_unique<CFSShareCollection>(database_, hub_);
        FSApplicationEnvironment environment;
        environment.identity = identity_.get();
        environment.database = &database_;
        environment.shares = shares_.get();
        environment.storage = &storage_;
        environment.events = &hub_;
        environment.mainThread = &main_;
        environment.settings = settings_.get();
        environment.services.network = &central_;
        environment.services.membership = &central_;
        app_ = std::make_unique<CFSApplication>(environment);
        return *app_;
    }
    // Registered, built and started: every guarded operation may run.
    CFSApplication& Started() {
        Register();
        CFSApplication& app = Make();
        EXPECT_EQ(app.Start(&notifier_), ER_Success);
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return startup_ != 0; });
        EXPECT_EQ(startup_, 1);
        started_ = true;
        // A good start posts one quota poll: it runs before the test goes on and is left out of
        // Methods(), so each test sees only the calls its own operations make.
        vesku::test::Drain(*main_.getThread("Website Poller"));
        requestsBeforeTest_ = factory_.Requests().size();
        return app;
    }

    // A share of the collection: joined (state 3, at `folder`) when a folder is given, else joinable.
    void AddShare(uint64_t id, const std::string& name, const std::string& folder = "", bool owner = true) {
        ShareInfo share(id, W(name), folder.empty() ? TJUXStringW() : W(folder),
                        folder.empty() ? kShareJoinable : kShareUpToDate, true, false);
        share.LocalClientId = folder.empty() ? 0 : 500 + (id & 0xff);
        share.IsOwner = owner;
        share.CentralDBID = 3;
        share.ShardDBID = 700;
        shares_->InsertShare(share);
    }
    ShareInfo Stored(uint64_t id) {
        ShareInfo share;
        EXPECT_TRUE(shares_->GetShare(id, share)) << id;
        return share;
    }

    // The application's own counters (0x2xx) counted so far, sorted.
    std::vector<int32_t> Counted() {
        std::vector<int32_t> codes;
        for (uint32_t code : errors_.Errors()) {
            if ((code >> 8) == 2) codes.push_back(static_cast<int32_t>(code));
        }
        if (database_.isOpen()) {
            std::map<int32_t, int32_t> counted;
            database_.getErrors(counted);
            for (const auto& [code, count] : counted) {
                for (int32_t i = 0; (code >> 8) == 2 && i < count; ++i) codes.push_back(code);
            }
        }
        std::sort(codes.begin(), codes.end());
        return codes;
    }
    void ClearCounted() {
        if (database_.isOpen()) database_.clearErrors(0, true);
    }
    // The messages of the application's log lines ("Application" tag), in order.
    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        for (const auto& line : log_.Captured()) {
            if (line.tag == "Application") lines.push_back(line.message);
        }
        return lines;
    }
    // The requests the test's own operations made, in order (the start's quota poll left out).
    std::vector<SeenRequest> TestRequests() {
        std::vector<SeenRequest> requests = factory_.Requests();
        requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(requestsBeforeTest_));
        return requests;
    }
    // The service methods the test's own operations asked, in order.
    std::vector<std::string> Methods() {
        std::vector<std::string> methods;
        for (const SeenRequest& request : TestRequests())
            methods.push_back(request.url.substr(request.url.rfind('/') + 1));
        return methods;
    }
    // The ShareAddedEvents delivered so far ("<id> new" or "<id>").
    std::vector<std::string> Added() {
        std::unique_lock lock(mutex_);
        return added_;
    }

    void OnStartup(const EngineStartupFinishedEvent& event) {
        std::lock_guard lock(mutex_);
        startup_ = event.success ? 1 : -1;
        changed_.notify_all();
    }
    void OnShareAdded(const ShareAddedEvent& event) {
        std::lock_guard lock(mutex_);
        added_.push_back(std::to_string(event.share.ShareId) + (event.isNew ? " new" : ""));
        changed_.notify_all();
    }
    // Waits until `count` ShareAddedEvents arrived.
    void WaitAdded(size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return added_.size() >= count; });
    }

    // Answers of the scripted service.
    static ScriptedAnswer Refused(int code) {
        return ScriptedAnswer{400, "{\"StatusCode\":" + std::to_string(code) + ",\"Data\":[\"no\"]}"};
    }
    static ScriptedAnswer Created(uint64_t id, uint64_t virtualClient = kVirtualClient,
                                  const std::string& key = kDataKeyHex) {
        return ScriptedAnswer{200, "{\"VirtualClientID\":" + std::to_string(virtualClient) + ",\"DataKey\":\"" + key +
                                       "\",\"Network\":{\"NetworkId\":" + std::to_string(id) +
                                       ",\"NetworkDBId\":3,\"ShardDBId\":700}}"};
    }
    static ScriptedAnswer Joined(uint64_t virtualClient = kVirtualClient, const std::string& key = kDataKeyHex) {
        return ScriptedAnswer{
            200, "{\"VirtualClientID\":" + std::to_string(virtualClient) + ",\"DataKey\":\"" + key + "\"}"};
    }
    static NetworkNameRow Row(const std::string& name, bool owner = true) {
        NetworkNameRow row;
        row.Name = W(name);
        row.InviterEmail = W("ann@example.org");
        row.InviterFirstName = W("Ann");
        row.InviterLastName = W("Lee");
        row.CentralDBID = 3;
        row.ShardDBId = 700;
        row.IsOwner = owner;
        row.IsMember = true;
        row.HasStorage = true;
        return row;
    }

    TempDir dir_;
    EnvironmentGuard env_;
    MountSourcesGuard mounts_{"1 0 8:2 / / rw - ext4 /dev/sda2 rw\n"};
    NoSystemFolders noSystemFolders_;
    IFSSystemFolderProvider* previousProvider_ = nullptr;
    CaptureLog log_;
    RecordingErrorCounter errors_;
    ScriptedFormQueryFactory factory_;
    CJUXWindowsCertStore store_{0};
    std::unique_ptr<CJUXSettings> settings_;
    std::unique_ptr<HostIdentity> identity_;
    MainThread main_;
    EventManager hub_;
    ManagedThread* eventsThread_ = nullptr;
    FakeCentralDatabase central_;
    RecordingGUIChangesNotifier notifier_;
    DatabaseSerialization database_;
    CFSStorageOperations storage_{nullptr};
    std::unique_ptr<CFSShareCollection> shares_;
    std::unique_ptr<CFSApplication> app_;
    bool started_ = false;
    size_t requestsBeforeTest_ = 0;  // the start's own requests, left out of Methods()

    std::mutex mutex_;
    std::condition_variable changed_;
    int startup_ = 0;
    std::vector<std::string> added_;
};

}  // namespace vesku::test
