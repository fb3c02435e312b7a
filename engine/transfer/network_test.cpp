#include "engine/transfer/network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "engine/core/host_identity.h"
#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/thread_test_helpers.h"
#include "engine/state/database_serialization.h"
#include "platform/registry.h"
#include "runtime/openssl/cert_store.h"
#include "runtime/registry_storage.h"
#include "runtime/settings.h"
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
    void Stop() override { ++stops; }
    DbCallChannel* GetDbCallChannel() override { return &channel; }
    uint64_t GetClientId() override { return clientId; }
    void DisconnectClient(CJUXStream*) override {}
    void RequestNeighbors() override {}
    void GetAuthTicket(TJUXSecureStringA&) override {}

    DbCallChannel channel;
    std::optional<GatewayStartParams> started;
    DWORD startResult = 0;
    int stops = 0;
    uint64_t clientId = 4294967307ull;
};

class RecordingListener : public IFSShareActionListener {
public:
    bool OnShareAction(const DbCommand&) override { return true; }
    void OnGatewayAuthenticated(bool success) override { logins.push_back(success); }
    std::vector<bool> logins;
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
        NetworkEnvironment environment;
        environment.identity = identity_.get();
        environment.certStore = &store_;
        environment.database = &database_;
        environment.events = &hub_;
        environment.makeTransport = [this](ISyncNetworkCB*) {
            auto transport = std::make_unique<FakeTransport>();
            transport_ = transport.get();
            return transport;
        };
        network_ = std::make_unique<Network>(environment);
    }
    ~NetworkTest() override {
        network_.reset();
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
