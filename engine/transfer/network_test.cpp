#include "engine/transfer/network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "engine/core/host_identity.h"
#include "engine/core/share_collection.h"
#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/thread_test_helpers.h"
#include "engine/state/database_serialization.h"
#include "platform/registry/registry.h"
#include "runtime/openssl/cert_store.h"
#include "runtime/settings/registry_storage.h"
#include "runtime/settings/settings.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_engine_core_services.h"
#include "tests/support/recording_error_counter.h"
#include "tests/support/scripted_db_gateway.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace {

using testing::Contains;
using vesku::test::CaptureLog;
using vesku::test::ScriptedDbGateway;

// The transport as Network drives it: Start's parameters recorded, its result scripted, the channel real.
class FakeTransport : public ISyncNetwork {
public:
    DWORD Start(const GatewayStartParams& params) override {
        started = params;
        return startResult;
    }
    void Stop() override {
        ++stops;
        if (onStop) onStop();
    }
    DbCallChannel* GetDbCallChannel() override { return &channel; }
    uint64_t GetClientId() override { return clientId; }
    void DisconnectClient(CJUXStream*) override {}
    void RequestNeighbors() override {}
    void GetAuthTicket(TJUXSecureStringA&) override {}

    DbCallChannel channel;
    std::optional<GatewayStartParams> started;
    DWORD startResult = 0;
    int stops = 0;
    std::function<void()> onStop;  // the real transport joins its gateway thread here
    uint64_t clientId = 4294967307ull;
};

// What the database commands reach, in order, each marked with whether it ran on the "Network" thread.
struct CommandCalls {
    void Add(std::string call) {
        std::lock_guard lock(mutex);
        const bool onNetwork = network != nullptr && network->isCurrentThread();
        calls.push_back(onNetwork ? call : call + " (not on Network)");
    }
    std::vector<std::string> Take() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
    std::mutex mutex;
    std::vector<std::string> calls;
    ManagedThread* network = nullptr;
};

class RecordingListener : public IFSShareActionListener {
public:
    bool OnShareAction(const DbCommand& c) override {
        if (calls != nullptr) {
            calls->Add("share action " + std::to_string(c.action) + " share " + std::to_string(c.shareId) + " peer " +
                       std::to_string(c.peerClientId));
        }
        return true;
    }
    void OnGatewayAuthenticated(bool success) override { logins.push_back(success); }
    std::vector<bool> logins;
    CommandCalls* calls = nullptr;
};

class RecordingTargets : public IFSDbCommandTargets {
public:
    explicit RecordingTargets(CommandCalls& calls) : m_calls(calls) {}
    void downloadQueueNeededForAllShares(const WCHAR* reason) override {
        m_calls.Add("storage pass: " + std::string(TJUXStringA::ConvertWideUtf8(TJUXStringW(reason)).CStr()));
    }
    void setUploadQueue(uint64_t clientId, uint64_t shareId, uint64_t bytes, uint64_t count) override {
        m_calls.Add("upload queue " + Four(clientId, shareId, bytes, count));
    }
    void setDownloadQueue(uint64_t clientId, uint64_t shareId, uint64_t bytes, uint64_t count) override {
        m_calls.Add("download queue " + Four(clientId, shareId, bytes, count));
    }
    void removeClientFromShare(uint64_t shareId, uint64_t clientId) override {
        m_calls.Add("remove client " + std::to_string(clientId) + " from " + std::to_string(shareId));
    }

private:
    static std::string Four(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
        return std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " + std::to_string(d);
    }
    CommandCalls& m_calls;
};

struct GatewayEvents {
    void onConnected(const GatewayConnectedEvent& event) {
        Add("connected " + std::string(TJUXStringA::ConvertWideUtf8(event.gateway).CStr()));
    }
    void onDisconnected(const GatewayDisconnectedEvent& event) { Add("disconnected " + std::to_string(event.reason)); }
    void Add(std::string entry) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
    }
    std::vector<std::string> Entries() {
        std::lock_guard lock(mutex);
        return entries;
    }
    std::mutex mutex;
    std::vector<std::string> entries;
};

bool LoadTestKey(CJUXRSA& key) { return vesku::test::LoadPemKey(vesku::test::TestHostKeyPath(), key); }

class NetworkTest : public testing::Test {
public:
    NetworkTest()
        : env_({{"XDG_CONFIG_HOME", (dir_.path() / "cfg").string()},
                {"XDG_DATA_HOME", (dir_.path() / "data").string()}}) {
        JUXResetRegistrySettingsSaltForTesting();
        settings_ =
            std::make_unique<CJUXSettings>(new CJUXRegistrySetting(u"", nullptr), new CJUXRegistrySettingsStorage());
        settings_->Reload();
        identity_ = std::make_unique<HostIdentity>(settings_->GetRoot(), &store_, &LoadTestKey);
        identity_->load();
        database_.open();
        errors_.emplace();
        thread_ = main_.getThread("test events");
        thread_->start();
        hub_.AddListener(thread_, &events_, &GatewayEvents::onConnected);
        hub_.AddListener(thread_, &events_, &GatewayEvents::onDisconnected);
        shares_ = std::make_unique<CFSShareCollection>(database_, hub_);
        listener_.calls = &calls_;
        NetworkEnvironment environment;
        environment.identity = identity_.get();
        environment.certStore = &store_;
        environment.database = &database_;
        environment.events = &hub_;
        environment.shares = shares_.get();
        environment.threads = &main_;
        environment.commandTargets = &targets_;
        environment.makeTransport = [this](ISyncNetworkCB*) {
            auto transport = std::make_unique<FakeTransport>();
            transport_ = transport.get();
            return transport;
        };
        network_ = std::make_unique<Network>(environment);
    }
    ~NetworkTest() override {
        network_.reset();
        shares_.reset();
        vesku::test::Drain(*thread_);
        errors_.reset();
        database_.close();
        identity_.reset();
        settings_.reset();
        vesku::platform::CloseRegistryHives();
    }
    std::vector<std::string> Events() {
        vesku::test::Drain(*thread_);
        return events_.Entries();
    }

    vesku::test::TempDir dir_;
    vesku::test::EnvironmentGuard env_;
    CaptureLog log_{JUX_LOG_DEBUG};
    CJUXWindowsCertStore store_{0};
    std::unique_ptr<CJUXSettings> settings_;
    std::unique_ptr<HostIdentity> identity_;
    DatabaseSerialization database_{TJUXStringW(u":memory:")};
    std::optional<vesku::test::RecordingErrorCounter> errors_;
    MainThread main_;
    EventManager hub_;
    ManagedThread* thread_ = nullptr;
    GatewayEvents events_;
    std::unique_ptr<CFSShareCollection> shares_;
    CommandCalls calls_;
    RecordingTargets targets_{calls_};
    RecordingListener listener_;
    FakeTransport* transport_ = nullptr;
    std::unique_ptr<Network> network_;
};

TEST_F(NetworkTest, InitMakesTheTransportAndTheCentralDatabaseWithItsSavedVersions) {
    database_.setPreference(TJUXStringW(u"VersNetworkName"), TJUXStringW(u"41"));
    network_->init(&listener_, nullptr);
    ASSERT_NE(transport_, nullptr);
    ASSERT_NE(network_->centralDB(), nullptr);
    EXPECT_EQ(network_->centralDB()->savedVersion(kVersNetworkName), 41);
    EXPECT_THAT(log_.Messages(),
                Contains("Loaded DB versions: Network version: 41, Membership version: 0, Host version: 0"));
    network_->uninit();
    EXPECT_EQ(network_->centralDB(), nullptr);
}

TEST(NetworkDbCommand, AttributesAreReadFromTheMarkupAndMissingOnesReadZero) {
    struct Case {
        const char* text;
        uint32_t action;
        uint64_t share;
        uint64_t peer;
        int64_t networkVersion;
        int64_t memberVersion;
        bool storage;
    };
    const Case cases[] = {
        {R"(<c a="8" h="4294967307" n="18446744073709551615" nv="12" mv="-4" f="1"/>)", 8, 18446744073709551615ull,
         4294967307ull, 12, -4, true},
        // "nv" and "mv" are not "n" or "v"; the order does not matter.
        {R"(<c nv="3" mv="9" n="5" a="2">)", 2, 5, 0, 3, 9, false},
        {R"(<c a="2" f="2"/>)", 2, 0, 0, 0, 0, false},
        {R"(<c a="2" f="0"/>)", 2, 0, 0, 0, 0, false},
        {R"(<c a="2"/>)", 2, 0, 0, 0, 0, false},
        // Unquoted, not a number, out of range or overlong: 0.
        {R"(<c a=8 n="x5" h="-1" nv="99999999999999999999" mv="123456789012345678901234567890123"/>)", 0, 0, 0, 0, 0,
         false},
        {"", 0, 0, 0, 0, 0, false},
        {"garbage without markup", 0, 0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        const DbCommand command = ParseDbCommand(c.text);
        EXPECT_EQ(command.action, c.action) << c.text;
        EXPECT_EQ(command.shareId, c.share) << c.text;
        EXPECT_EQ(command.peerClientId, c.peer) << c.text;
        EXPECT_EQ(command.networkVersion, c.networkVersion) << c.text;
        EXPECT_EQ(command.memberVersion, c.memberVersion) << c.text;
        EXPECT_EQ(command.storageFlag, c.storage) << c.text;
    }
}

// Each action reaches the application, then its own follow-ups, on the "Network" thread.
TEST_F(NetworkTest, EachDbCommandReachesTheApplicationAndItsServicesOnTheNetworkThread) {
    network_->init(&listener_, nullptr);
    calls_.network = main_.getThread("Network");
    ASSERT_TRUE(calls_.network->isRunning());
    const std::string pass = "storage pass: DB command";
    struct Case {
        uint32_t action;
        std::vector<std::string> followUps;
    };
    const Case cases[] = {
        {2, {pass}},
        {3, {pass}},
        {4, {"upload queue 7 5 0 0", "download queue 7 5 0 0", "remove client 7 from 5", pass}},
        {5, {"remove client 7 from 5"}},
        {6, {pass}},
        {7, {"remove client 7 from 5"}},
        {8, {pass}},
        {0, {}},
        {1, {}},
        {9, {}},
    };
    for (const Case& c : cases) {
        const std::string text = "<c a=\"" + std::to_string(c.action) + "\" h=\"7\" n=\"5\"/>\n\n";
        network_->onGatewayMessage(text.data(), text.size());
        vesku::test::Drain(*calls_.network);
        std::vector<std::string> expected{"share action " + std::to_string(c.action) + " share 5 peer 7"};
        expected.insert(expected.end(), c.followUps.begin(), c.followUps.end());
        EXPECT_EQ(calls_.Take(), expected) << "action " << c.action;
    }
}

TEST_F(NetworkTest, ADbCommandIsLoggedWithItsNamesAndVersions) {
    network_->init(&listener_, nullptr);
    database_.insertClient({4294967307ull, TJUXStringW(u"desk"), true, true});
    const std::string commands[] = {R"(<c a="8" h="4294967307" n="5" nv="3" mv="-4" f="1"/>)", R"(<c a="42"/>)"};
    for (const std::string& text : commands) network_->onGatewayMessage(text.data(), text.size());
    vesku::test::Drain(*main_.getThread("Network"));
    EXPECT_THAT(log_.Messages(),
                testing::IsSupersetOf({"DB command received: action=Ask storage, share: [Id 5], peer: [Id 4294967307 "
                                       "- desk], storage: 1, networkVersion: 3, memberVersion: -4",
                                       "DB command received: action=Unknown DB command!, share: [Id 0], peer: [Id "
                                       "0], storage: 0, networkVersion: 0, memberVersion: 0"}));
}

// Commands keep coming on the gateway thread until the transport's stop joins it; the "Network" thread
// is taken down only after that, so no command is posted to a thread that is gone.
TEST_F(NetworkTest, ConcurrentDbCommandsAndUninit) {
    network_->init(&listener_, nullptr);
    std::atomic<bool> go{true};
    const std::string text = R"(<c a="8" n="5"/>)";
    std::thread gateway([&] {
        while (go.load()) network_->onGatewayMessage(text.data(), text.size());
    });
    transport_->onStop = [&] {
        go.store(false);
        if (gateway.joinable()) gateway.join();
    };
    while (calls_.Take().empty()) std::this_thread::yield();
    network_->uninit();
    EXPECT_FALSE(gateway.joinable());
    calls_.Take();
    network_->onGatewayMessage(text.data(), text.size());
    EXPECT_TRUE(calls_.Take().empty()) << "nothing after uninit";
}

TEST_F(NetworkTest, GatewayEventsMoveTheStateAndReachTheApplication) {
    network_->init(&listener_, nullptr);
    database_.insertClient({4294967307ull, TJUXStringW(u"desk"), true, true});
    EXPECT_EQ(network_->gatewayState(), 0u);

    network_->onGatewayConnected(u"gw1.example.test");
    EXPECT_EQ(network_->gatewayState(), 1u);
    EXPECT_FALSE(network_->isConnected());
    network_->onGatewayAuthDone(false);
    EXPECT_EQ(network_->gatewayState(), 1u);
    EXPECT_EQ(errors_->Errors(), (std::vector<uint32_t>{0x1001}));
    network_->onGatewayAuthDone(true);
    EXPECT_TRUE(network_->isConnected());
    EXPECT_EQ(listener_.logins, (std::vector<bool>{false, true}));
    network_->onGatewayDisconnected(1);
    EXPECT_EQ(network_->gatewayState(), 0u);
    EXPECT_FALSE(network_->isConnected());

    EXPECT_EQ(Events(), (std::vector<std::string>{"connected gw1.example.test", "disconnected 1"}));
    EXPECT_THAT(log_.Messages(),
                testing::IsSupersetOf({"Gateway connected: gw1.example.test", "Authentication is failed.",
                                       "Client authentication failed!", "Authentication is ok.",
                                       "Client [Id 4294967307 - desk] authenticated successfully at gateway: "
                                       "gw1.example.test, P2P communication protocol: 3.1 ",
                                       "Gateway disconnected: gw1.example.test, reason: 1"}));
}

TEST_F(NetworkTest, TheNameListNeedsAnAuthenticatedSession) {
    network_->init(&listener_, nullptr);
    ScriptedDbGateway gateway(transport_->channel);
    gateway.SetResponder([](const std::string& request) {
        return ScriptedDbGateway::WithId(
            "-ID:{id}\n-RETVAL:0\n-OUTPARAMS:1\n--6\n-RESULTSET:0,13,1\n--9\n--1\n--Docs\n--\n--\n--\n--1\n--1\n--1\n--"
            "0\n"
            "--0\n--2\n--0\n\n",
            request);
    });
    NetworkNameRows rows;
    uint64_t version = 99;
    EXPECT_EQ(network_->getNetworkNameList(rows, version), ER_GWDisconnected);
    EXPECT_EQ(version, 0u);
    EXPECT_TRUE(gateway.Requests().empty()) << "no call without a session";
    network_->onGatewayConnected(u"gw");
    network_->onGatewayAuthDone(true);
    ASSERT_EQ(network_->getNetworkNameList(rows, version), ER_Success);
    EXPECT_EQ(version, 6u);
    ASSERT_EQ(rows.count(9), 1u);
    EXPECT_EQ(std::u16string(rows[9].Name.CStr()), u"Docs");
}

TEST_F(NetworkTest, StartHandsTheIdentityToTheTransportAndAFailureIsCounted) {
    ASSERT_TRUE(identity_->generateKeyPair());
    ASSERT_TRUE(identity_->storeRegistration(TJUXStringA("ann@example.org"), 4294967307ll, TJUXSecureStringA("c0de")));
    network_->init(&listener_, nullptr);
    ASSERT_TRUE(network_->StartConnectivity());
    ASSERT_TRUE(transport_->started.has_value());
    const GatewayStartParams& params = *transport_->started;
    EXPECT_EQ(params.certStore, &store_);
    EXPECT_EQ(params.clientId, 4294967307ull);
    EXPECT_EQ(params.dbId, 0u);
    EXPECT_STREQ(params.authCode.CStr(), "c0de");
    EXPECT_EQ(params.buildNumber, kNetworkBuildNumber);
    EXPECT_EQ(params.gatewayPort, identity_->snapshot()->GatewayPort);
    EXPECT_NE(params.hostKey, nullptr);
    EXPECT_GT(params.hostCertificateLength, 0u);
    EXPECT_FALSE(params.computerId.IsEmpty());
    EXPECT_THAT(log_.Messages(), Contains("Network layer started."));
    network_->StopConnectivity();
    EXPECT_EQ(transport_->stops, 1);

    transport_->startResult = 0x83FF0201u;
    EXPECT_FALSE(network_->StartConnectivity());
    EXPECT_EQ(errors_->Errors(), (std::vector<uint32_t>{0x1000}));

    // A handed-out DB id is stored with the session's client id.
    EXPECT_TRUE(network_->onDbIdAssigned(1234));
    EXPECT_EQ(identity_->snapshot()->DBID, 1234u);
    EXPECT_EQ(identity_->snapshot()->HostID, 4294967307ll);
}

}  // namespace

namespace {

// Built before the application loads the process's identity (the engine's assembly does so), the
// network logs in with that identity once it exists.
TEST_F(NetworkTest, WithoutAnIdentityOfItsOwnItUsesTheProcesssOnceLoaded) {
    NetworkEnvironment environment;
    environment.certStore = &store_;
    environment.database = &database_;
    environment.events = &hub_;
    FakeTransport* transport = nullptr;
    environment.makeTransport = [&transport](ISyncNetworkCB*) {
        auto made = std::make_unique<FakeTransport>();
        transport = made.get();
        return made;
    };
    environment.shares = shares_.get();
    environment.threads = &main_;
    Network network(environment);
    network.init(&listener_, nullptr);
    ASSERT_EQ(HostIdentity::instance(), nullptr);
    EXPECT_FALSE(network.StartConnectivity()) << "no identity yet";
    EXPECT_FALSE(transport->started.has_value());

    JUXSetAppSettings(settings_.get());
    ASSERT_TRUE(HostIdentity::getInstance());
    EXPECT_TRUE(network.StartConnectivity());
    ASSERT_TRUE(transport->started.has_value());
    EXPECT_EQ(transport->started->gatewaySource, HostIdentity::instance()->snapshot()->GatewaySourceURL);
    network.StopConnectivity();
    network.uninit();
    HostIdentity::destroyInstance();
    JUXSetAppSettings(nullptr);
}

}  // namespace
