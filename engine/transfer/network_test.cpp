/*
 * Drives Network from the outside and compares what reaches its surroundings: recorded calls, log
 * lines, counted errors, fired events and raw frames. A fake transport takes the gateway's place,
 * so tests call the on... callbacks themselves, then drain a named thread or wait on a condition
 * before they look, because much of the work runs on other threads. The fixtures build on one
 * another: the first owns the services, the next adds a share and scripted peer ends, the last
 * adds a second complete computer. Recorders written from several threads hold their lists under a
 * mutex.
 */
#include "engine/transfer/network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "engine/core/host_identity.h"
#include "engine/core/share_collection.h"
#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/share_events.h"
#include "engine/framework/thread_test_helpers.h"
#include "engine/state/database_serialization.h"
#include "engine/transfer/peer.h"
#include "engine/transfer/peer_file_transfer.h"
#include "engine/transfer/peer_wire.h"
#include "engine/transfer/upload_queue_test_support.h"
#include "engine/transfer/virtual_socket.h"
#include "platform/registry/registry.h"
#include "runtime/openssl/cert_store.h"
#include "runtime/settings/registry_storage.h"
#include "runtime/settings/settings.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_engine_core_services.h"
#include "tests/support/recording_error_counter.h"
#include "tests/support/scripted_db_gateway.h"
#include "tests/support/socket_pair.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"
#include "tests/support/wide_text.h"

namespace {

using testing::Contains;
using vesku::test::CaptureLog;
using vesku::test::ScriptedDbGateway;

// The transport as Network drives it: Start's parameters recorded, its result scripted, the channel real.
class FakeTransport : public ISyncNetwork {
public:
    // Keeps a copy of the parameters for the test to inspect; an empty optional afterwards proves
    // that the start never got as far as the transport. A nonzero startResult plays a transport
    // that could not start.
    DWORD Start(const GatewayStartParams& params) override {
        started = params;
        return startResult;
    }
    // The hook runs on the caller's thread before Stop returns, so a hook that joins a thread
    // holds back whatever the network does after stopping its transport.
    void Stop() override {
        ++stops;
        if (onStop) onStop();
    }
    DbCallChannel* GetDbCallChannel() override { return &channel; }
    uint64_t GetClientId() override { return clientId; }
    // Records the pointer without closing or freeing the stream. The lock is needed because
    // sessions are set up on the connection thread while the test reads the count.
    void DisconnectClient(CJUXStream* stream) override {
        std::lock_guard lock(mutex);
        disconnects.push_back(stream);
    }
    size_t disconnectCount() {
        std::lock_guard lock(mutex);
        return disconnects.size();
    }
    void RequestNeighbors() override { ++neighbourRequests; }
    void GetAuthTicket(TJUXSecureStringA&) override {}
    // Hands out a copy made under the lock, so the caller can walk it while a test changes the
    // table.
    std::vector<ConnectedClient> GetConnectedClients() override {
        std::lock_guard lock(mutex);
        return table;
    }

    DbCallChannel channel;
    std::optional<GatewayStartParams> started;
    DWORD startResult = 0;
    int stops = 0;
    std::function<void()> onStop;  // the real transport joins its gateway thread here
    // This is 2^32 + 11, so an id cut to 32 bits anywhere on the way would come out as 11 and fail
    // the comparisons.
    uint64_t clientId = 4294967307ull;
    // Guards disconnects and table. The other plain fields are set up or read by the test at
    // points where the transport is not being started or stopped.
    std::mutex mutex;
    std::vector<CJUXStream*> disconnects;
    std::atomic<int> neighbourRequests{0};
    std::vector<ConnectedClient> table;  // what the transport's client table holds
};

// What the database commands reach, in order, each marked with whether it ran on the "Network" thread.
struct CommandCalls {
    // The suffix turns a call on the wrong thread into a text mismatch, so tests that compare the
    // exact list check the thread as well. While network is null, each call gets the suffix.
    void Add(std::string call) {
        std::lock_guard lock(mutex);
        const bool onNetwork = network != nullptr && network->isCurrentThread();
        calls.push_back(onNetwork ? call : call + " (not on Network)");
    }
    // Empties the list as it returns it, so each step of a test compares just the calls made since
    // the previous Take.
    std::vector<std::string> Take() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
    std::mutex mutex;
    std::vector<std::string> calls;
    // Set it before commands are delivered: Add reads it from other threads, and the assignment in
    // the tests takes no lock.
    ManagedThread* network = nullptr;
};

// Writes share actions to the same trace as the follow-up targets, which lets one list comparison
// prove that the application hears of a command before its follow-ups run. Login results go to a
// list of their own.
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

// Turns each follow-up of a command into one line of text on the shared trace. It holds a
// reference, so the CommandCalls must outlive it.
class RecordingTargets : public IFSDbCommandTargets {
public:
    explicit RecordingTargets(CommandCalls& calls) : m_calls(calls) {}
    void downloadQueueNeededForAllShares(const WCHAR* reason) override {
        m_calls.Add("storage pass: " + std::string(TJUXStringA::ConvertWideUtf8(TJUXStringW(reason)).CStr()));
    }
    // The numbers keep the parameter order: client 7, share 5, no bytes and no files read "upload
    // queue 7 5 0 0".
    void setUploadQueue(uint64_t clientId, uint64_t shareId, uint64_t bytes, uint64_t count) override {
        m_calls.Add("upload queue " + Four(clientId, shareId, bytes, count));
    }
    void setDownloadQueue(uint64_t clientId, uint64_t shareId, uint64_t bytes, uint64_t count) override {
        m_calls.Add("download queue " + Four(clientId, shareId, bytes, count));
    }
    // The share comes first here, unlike in the two queue setters, while the text names the client
    // first: (5, 7) reads "remove client 7 from 5".
    void removeClientFromShare(uint64_t shareId, uint64_t clientId) override {
        m_calls.Add("remove client " + std::to_string(clientId) + " from " + std::to_string(shareId));
    }

private:
    static std::string Four(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
        return std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " + std::to_string(d);
    }
    CommandCalls& m_calls;
};

// A session's upload queue: what the window exchange and the share leaves drop, on the command trace.
class RecordingUploadQueue : public IFSUploadQueue {
public:
    // The client is fixed at construction because dropJobs and removeFileJobs are told only the
    // share; without it the trace could not tell which session's queue was reached.
    RecordingUploadQueue(uint64_t client, CommandCalls& calls) : m_client(client), m_calls(calls) {}
    void start() override {}
    void stop() override {}
    // Takes ownership and lets the job be destroyed without running it.
    void addJob(std::unique_ptr<IFSUploadJob>) override {}
    void dropJobs(uint64_t shareId) override {
        m_calls.Add("drop uploads of " + std::to_string(m_client) + " in " + std::to_string(shareId));
    }
    void removeFileJobs(uint64_t shareId, const TJUXStringW& path) override {
        m_calls.Add("remove uploads of " + std::to_string(m_client) + " in " + std::to_string(shareId) + " " +
                    TJUXStringA::ConvertWideUtf8(path).CStr());
    }
    void suspendShare(uint64_t) override {}
    void resumeShare(uint64_t) override {}
    uint64_t releaseWaitingJobs(uint64_t) override { return 0; }
    void getShareTotals(uint64_t, std::set<uint64_t>&, uint64_t&, uint64_t&) override {}

private:
    uint64_t m_client;
    CommandCalls& m_calls;
};

// Collects gateway events as text in arrival order. The handlers run on the fixture's event
// thread, so a reader must drain that thread first, as NetworkTest::Events does.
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

// Builds a Network with real settings, identity, database, share collection and event hub, and
// with recorders where commands leave it. The network is built but not initialised, so a test can
// prepare saved state before calling init.
class NetworkTest : public testing::Test {
public:
    // env_ is initialised from dir_'s path, which works because dir_ is declared first. The
    // configuration and data directories therefore point into the temporary directory before the
    // body creates the settings.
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
        // Registered with thread_, so the handlers run there and not on the thread that fires the
        // event.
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
        // Ownership goes to the network and the raw pointer stays behind for the tests, valid only
        // while the network keeps the transport. It is null until init asks for one. The callback
        // argument is ignored because tests call the network's callbacks directly.
        environment.makeTransport = [this](ISyncNetworkCB*) {
            auto transport = std::make_unique<FakeTransport>();
            transport_ = transport.get();
            return transport;
        };
        app_ = main_.getThread("APP_THREAD");
        app_->start();
        // The choice is made when the queue is created, not when a job arrives, so setting
        // runningUploads_ later does not change a session that already has its queue.
        environment.makeUploadQueue = [this](uint64_t client) -> std::unique_ptr<IFSUploadQueue> {
            if (runningUploads_ != nullptr)
                return std::make_unique<vesku::test::ForwardingUploadQueue>(*runningUploads_);
            return std::make_unique<RecordingUploadQueue>(client, calls_);
        };
        // Looks uploadJobs_ up at each request. A test that sets no factory yields a null job.
        environment.makeUploadJob = [this](Peer& peer, VirtualSocket* socket, const FileState& state,
                                           bool obsolete) -> std::unique_ptr<IFSUploadJob> {
            return uploadJobs_ ? uploadJobs_(peer, socket, state, obsolete) : nullptr;
        };
        network_ = std::make_unique<Network>(environment);
    }
    // The network goes first because it uses the other services. Draining APP_THREAD then lets
    // work already queued there finish while the share collection still exists, and draining the
    // event thread does the same for events before their surroundings go. The database closes
    // after the collection built on it, and the registry hives close before the member destructors
    // remove the temporary directory.
    ~NetworkTest() override {
        network_.reset();
        vesku::test::Drain(*app_);
        shares_.reset();
        vesku::test::Drain(*thread_);
        errors_.reset();
        database_.close();
        identity_.reset();
        settings_.reset();
        vesku::platform::CloseRegistryHives();
    }
    // Drains first, so events fired before this call are already in the list.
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
    // Lives in memory, so rows inserted by one test cannot be found by the next.
    DatabaseSerialization database_{TJUXStringW(u":memory:")};
    std::optional<vesku::test::RecordingErrorCounter> errors_;
    MainThread main_;
    EventManager hub_;
    ManagedThread* thread_ = nullptr;
    ManagedThread* app_ = nullptr;
    GatewayEvents events_;
    std::unique_ptr<CFSShareCollection> shares_;
    CommandCalls calls_;
    // Declared after calls_, to which it binds a reference; members are initialised in declaration
    // order.
    RecordingTargets targets_{calls_};
    RecordingListener listener_;
    FakeTransport* transport_ = nullptr;
    // Set before any session starts: the download requests of the other computers are served by these.
    vesku::test::ThreadedUploadQueue* runningUploads_ = nullptr;
    std::function<std::unique_ptr<IFSUploadJob>(Peer&, VirtualSocket*, const FileState&, bool)> uploadJobs_;
    // Declared last because it is built from pointers to the members above; the destructor resets
    // it before them for the same reason.
    std::unique_ptr<Network> network_;
};

TEST_F(NetworkTest, InitMakesTheTransportAndTheCentralDatabaseWithItsSavedVersions) {
    // Saved before init, which is when the versions are loaded. The other two versions have no
    // saved value and come out as 0 in the log line.
    database_.setPreference(TJUXStringW(u"VersNetworkName"), TJUXStringW(u"41"));
    network_->init(&listener_, nullptr);
    ASSERT_NE(transport_, nullptr);
    ASSERT_NE(network_->centralDB(), nullptr);
    EXPECT_EQ(network_->centralDB()->savedVersion(kVersNetworkName), 41);
    EXPECT_THAT(log_.Messages(),
                Contains("Loaded DB versions: Network version: 41, Membership version: 0, Host version: 0"));
    // uninit gives up the central database, so a pointer obtained from centralDB must not be kept
    // across it.
    network_->uninit();
    EXPECT_EQ(network_->centralDB(), nullptr);
}

// Runs the parser alone, without a network. Each row expects a full command, so an attribute that
// leaks into a neighbouring field is caught as well.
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
    // The first row uses the largest unsigned 64-bit share id, and a negative version to show that
    // versions are signed. Ids are not: h="-1" reads 0. For the storage flag just the value 1
    // counts, so "2", "0" and an absent attribute read false. The second row ends in ">" instead
    // of "/>", so the tag need not close itself.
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
    // Threads are looked up by name, and a newly made one has to be started by its user, as the
    // fixture does with APP_THREAD. That it is already running shows this is the thread init
    // started.
    calls_.network = main_.getThread("Network");
    ASSERT_TRUE(calls_.network->isRunning());
    const std::string pass = "storage pass: DB command";
    struct Case {
        uint32_t action;
        std::vector<std::string> followUps;
    };
    // Action 4 clears both queue totals of the client, removes it and asks for a storage pass; 5
    // and 7 just remove the client. The values 0, 1 and 9 lie outside the known range yet still
    // reach the listener, with no follow-up. No session exists here, so no line about dropped
    // uploads appears.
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
        // For action 4 this gives a="4" h="7" n="5", hence "share action 4 share 5 peer 7" first
        // in the trace. The two trailing newlines count towards the passed length, and the parser
        // has to cope with them.
        const std::string text = "<c a=\"" + std::to_string(c.action) + "\" h=\"7\" n=\"5\"/>\n\n";
        network_->onGatewayMessage(text.data(), text.size());
        // onGatewayMessage only queues the command; without the drain, Take could run before it
        // was handled.
        vesku::test::Drain(*calls_.network);
        std::vector<std::string> expected{"share action " + std::to_string(c.action) + " share 5 peer 7"};
        expected.insert(expected.end(), c.followUps.begin(), c.followUps.end());
        EXPECT_EQ(calls_.Take(), expected) << "action " << c.action;
    }
}

TEST_F(NetworkTest, ADbCommandIsLoggedWithItsNamesAndVersions) {
    network_->init(&listener_, nullptr);
    // The stored name is what makes the log print "[Id 4294967307 - desk]". Share 5 is not in the
    // collection in this fixture, so it is logged by its id alone.
    database_.insertClient({4294967307ull, TJUXStringW(u"desk"), true, true});
    // The second command carries nothing but an unknown action, which covers the fallback name and
    // the zero defaults in one log line.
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
    // The loop below waits for the first recorded call, so uninit begins while this thread is
    // still posting commands.
    std::thread gateway([&] {
        while (go.load()) network_->onGatewayMessage(text.data(), text.size());
    });
    // The flag must be cleared before the join, since the thread leaves its loop only on that
    // flag. The joinable check lets the hook run again if the transport is stopped twice.
    transport_->onStop = [&] {
        go.store(false);
        if (gateway.joinable()) gateway.join();
    };
    while (calls_.Take().empty()) std::this_thread::yield();
    network_->uninit();
    // Shows that uninit stopped the transport, since the hook holds the only join.
    EXPECT_FALSE(gateway.joinable());
    // Throws away what the gateway thread had recorded, so the check below sees just the one
    // message sent after uninit.
    calls_.Take();
    network_->onGatewayMessage(text.data(), text.size());
    EXPECT_TRUE(calls_.Take().empty()) << "nothing after uninit";
}

// Walks the gateway state: 0 without a gateway, 1 once connected, and connected in the sense of
// isConnected only after a successful login.
TEST_F(NetworkTest, GatewayEventsMoveTheStateAndReachTheApplication) {
    network_->init(&listener_, nullptr);
    database_.insertClient({4294967307ull, TJUXStringW(u"desk"), true, true});
    EXPECT_EQ(network_->gatewayState(), 0u);

    network_->onGatewayConnected(u"gw1.example.test");
    EXPECT_EQ(network_->gatewayState(), 1u);
    EXPECT_FALSE(network_->isConnected());
    // A refused login counts 0x1001 and leaves the state at 1, so the later success needs no new
    // gateway connection.
    network_->onGatewayAuthDone(false);
    EXPECT_EQ(network_->gatewayState(), 1u);
    EXPECT_EQ(errors_->Errors(), (std::vector<uint32_t>{0x1001}));
    network_->onGatewayAuthDone(true);
    EXPECT_TRUE(network_->isConnected());
    EXPECT_EQ(listener_.logins, (std::vector<bool>{false, true}));
    network_->onGatewayDisconnected(1);
    EXPECT_EQ(network_->gatewayState(), 0u);
    EXPECT_FALSE(network_->isConnected());

    // Only the connection and its loss are fired as events; the two login results went to the
    // listener instead.
    EXPECT_EQ(Events(), (std::vector<std::string>{"connected gw1.example.test", "disconnected 1"}));
    EXPECT_THAT(log_.Messages(),
                testing::IsSupersetOf({"Gateway connected: gw1.example.test", "Authentication is failed.",
                                       "Client authentication failed!", "Authentication is ok.",
                                       "Client [Id 4294967307 - desk] authenticated successfully at gateway: "
                                       "gw1.example.test, P2P communication protocol: 3.1 ",
                                       "Gateway disconnected: gw1.example.test, reason: 1"}));
}

// The list is fetched through the central database's call channel, which must stay unused until
// the session has logged in.
TEST_F(NetworkTest, TheNameListNeedsAnAuthenticatedSession) {
    network_->init(&listener_, nullptr);
    ScriptedDbGateway gateway(transport_->channel);
    // The output parameter 6 becomes the list version. The result set announces 13 columns and 1
    // row, and 13 values follow: the first, 9, becomes the row's key and the third, Docs, its
    // name. WithId puts the request's own id in place of {id}, so the answer matches its call.
    gateway.SetResponder([](const std::string& request) {
        return ScriptedDbGateway::WithId(
            "-ID:{id}\n-RETVAL:0\n-OUTPARAMS:1\n--6\n-RESULTSET:0,13,1\n--9\n--1\n--Docs\n--\n--\n--\n--1\n--1\n--1\n--"
            "0\n"
            "--0\n--2\n--0\n\n",
            request);
    });
    NetworkNameRows rows;
    // Starts at a value that is not 0, so the check after the refused call proves that the version
    // was reset and not merely left alone.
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

// Follows the stored identity into the start parameters, then a failed start, then a database id
// coming back from the gateway.
TEST_F(NetworkTest, StartHandsTheIdentityToTheTransportAndAFailureIsCounted) {
    // The key pair and the registration have to exist before the start, because the host key,
    // certificate, client id and login code handed over come from them.
    ASSERT_TRUE(identity_->generateKeyPair());
    ASSERT_TRUE(identity_->storeRegistration(TJUXStringA("ann@example.org"), 4294967307ll, TJUXSecureStringA("c0de")));
    network_->init(&listener_, nullptr);
    ASSERT_TRUE(network_->StartConnectivity());
    ASSERT_TRUE(transport_->started.has_value());
    const GatewayStartParams& params = *transport_->started;
    EXPECT_EQ(params.certStore, &store_);
    EXPECT_EQ(params.clientId, 4294967307ull);
    // No database id has been assigned yet; the end of the test shows one being stored.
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

    // The same transport object is started a second time, now failing. The single entry 0x1000
    // also shows that the first, successful start counted no error.
    transport_->startResult = 0x83FF0201u;
    EXPECT_FALSE(network_->StartConnectivity());
    EXPECT_EQ(errors_->Errors(), (std::vector<uint32_t>{0x1000}));

    // A handed-out DB id is stored with the session's client id.
    EXPECT_TRUE(network_->onDbIdAssigned(1234));
    // Read from a new snapshot, as the one taken before the assignment need not show it.
    EXPECT_EQ(identity_->snapshot()->DBID, 1234u);
    EXPECT_EQ(identity_->snapshot()->HostID, 4294967307ll);
}

}  // namespace

namespace {

// Built before the application loads the process's identity (the engine's assembly does so), the
// network logs in with that identity once it exists.
TEST_F(NetworkTest, WithoutAnIdentityOfItsOwnItUsesTheProcesssOnceLoaded) {
    // The identity member is left unset, which is what sends this network to the process-wide one.
    // The fixture's own network_ stays uninitialised, so transport_ remains null and a local
    // pointer is used.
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
    // Guards the premise: with an identity already loaded by the process, the start below would
    // not fail.
    ASSERT_EQ(HostIdentity::instance(), nullptr);
    EXPECT_FALSE(network.StartConnectivity()) << "no identity yet";
    EXPECT_FALSE(transport->started.has_value());

    // The settings must be published before getInstance, which loads the process-wide identity
    // from them. The network is not rebuilt in between, so the identity is looked up at the start
    // and not when the network is made.
    JUXSetAppSettings(settings_.get());
    ASSERT_TRUE(HostIdentity::getInstance());
    EXPECT_TRUE(network.StartConnectivity());
    ASSERT_TRUE(transport->started.has_value());
    EXPECT_EQ(transport->started->gatewaySource, HostIdentity::instance()->snapshot()->GatewaySourceURL);
    network.StopConnectivity();
    // The network is finished with before the identity is destroyed, and the identity before its
    // settings are withdrawn. Leaving either behind would carry over into tests that expect none.
    network.uninit();
    HostIdentity::destroyInstance();
    JUXSetAppSettings(nullptr);
}

}  // namespace

namespace {

using vesku::test::RawPeerEnd;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kShare = 5;

// Polls without a time limit, so a condition that never comes true shows as a test that does not
// end. The condition is called over and over and must take its own locks.
void WaitUntil(const std::function<bool()>& done) {
    while (!done()) std::this_thread::yield();
}

// A stream whose options cannot be set (and that does nothing else).
class NoOptionsStream : public CJUXStream {
public:
    bool Read(void*, DWORD, DWORD*) override { return false; }
    bool Peek(void*, DWORD, DWORD*) override { return false; }
    bool Write(const void*, DWORD, DWORD*) override { return false; }
    bool Flush() override { return true; }
    bool Available() override { return false; }
    bool WaitAvailable(DWORD) override { return false; }
    bool Shutdown() override { return true; }
    bool Close() override { return true; }
    bool Abort(const WCHAR*) override { return true; }
    bool GetOption(int32_t, uint32_t*) override { return false; }
    bool SetOption(int32_t, uint32_t) override { return false; }
};

// Notes the clients of dropped connections in the order the events arrive, which is the order in
// which the sessions were ended.
struct DropOrder {
    void onDropped(const ClientConnectionDroppedEvent& event) {
        std::lock_guard lock(mutex);
        clients.push_back(event.clientId);
    }
    std::vector<uint64_t> Clients() {
        std::lock_guard lock(mutex);
        return clients;
    }
    std::mutex mutex;
    std::vector<uint64_t> clients;
};

// Network with sessions: the other computers are raw scripted ends that shake hands with `version`.
class NetworkPeersTest : public NetworkTest {
protected:
    // The share is inserted before init, so it is known before a session can start. Connectivity
    // is left off: streams reported before Start stay parked, which several tests rely on.
    NetworkPeersTest() {
        ShareInfo share(kShare, TJUXStringW(u"Docs"), TJUXStringW(u"/home/Ann/Docs"), kShareUpToDate, true, false);
        shares_->InsertShare(share);
        network_->init(&listener_, nullptr);
        calls_.network = main_.getThread("Network");
    }
    // Sessions stop while their raw ends are still open, so a closing end is not taken for a lost
    // connection. The base destructor runs later, hence network_ is still there.
    ~NetworkPeersTest() override {
        network_->StopConnectivity();
        raws_.clear();
    }
    // A client of the account that is a member of the share (rights 2) unless told otherwise.
    RawPeerEnd& Client(uint64_t id, bool member = true, uint32_t version = peerwire::kProtocolVersion) {
        // The access row is what gives both computers a common share; leaving it out makes the
        // session fail for that reason.
        if (member) database_.insertShareAccess(id, kShare, 2);
        // Held through a unique_ptr so that the returned reference survives when raws_ grows.
        RawPeerEnd& raw = *raws_.emplace_back(std::make_unique<RawPeerEnd>());
        Bytes handshake(8, 0);
        handshake[0] = 4;
        // The version goes into bytes 4 to 7 with the lowest byte first: 0x104 gives 04 00 00 00
        // 04 01 00 00 for the whole handshake. It is written before the stream is handed over, so
        // the session finds it as soon as it reads.
        for (int i = 0; i < 4; ++i) handshake[4 + i] = static_cast<uint8_t>(version >> (8 * i));
        EXPECT_TRUE(raw.write(handshake));
        return raw;
    }
    static peerwire::FrameHeader ReadFrame(RawPeerEnd& raw, Bytes& payload) {
        Bytes h;
        // The fixed-size header has to come first, because its length field says how many payload
        // bytes belong to this frame. Reading any other amount would put later reads out of step.
        EXPECT_TRUE(raw.read(peerwire::kHeaderSize, h));
        peerwire::FrameHeader header = peerwire::DecodeHeader(h.data());
        EXPECT_TRUE(raw.read(header.length, payload));
        return header;
    }
    // The session's side of the handshake and its announcement of the share's DB version.
    static void ReadGreeting(RawPeerEnd& raw, uint64_t version = 0) {
        Bytes handshake, payload;
        // The handshake bytes are consumed but not compared; skipping them would make the next
        // read take them for a frame header. A failed ASSERT leaves only this helper, not the
        // calling test.
        ASSERT_TRUE(raw.read(8, handshake));
        const peerwire::FrameHeader header = ReadFrame(raw, payload);
        EXPECT_EQ(header.command, peerwire::kDbVersion);
        // Version 0 is what the session announces while nothing from this client has been
        // processed.
        EXPECT_EQ(payload, peerwire::EncodeU64s({kShare, version}));
    }
    void Start() { ASSERT_TRUE(network_->StartConnectivity()); }
    // Until the connection thread logged the client's outcome.
    void WaitLogged(const std::string& line) {
        // Compares whole lines, so the trailing space in "succeeded " has to be given too.
        WaitUntil([&] {
            const std::vector<std::string> lines = log_.Messages();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }
    std::vector<std::string> Matching(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& line : log_.Messages()) {
            // With a start position of 0, rfind can match only at the beginning of the line, so
            // this is a starts-with test.
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        }
        return out;
    }

    std::vector<std::unique_ptr<RawPeerEnd>> raws_;
};

TEST_F(NetworkPeersTest, NoSessionWithoutAConnection) {
    EXPECT_FALSE(network_->isClientConnected(9));
    EXPECT_FALSE(network_->isShareWindowPending(kShare));
    VirtualSocket* socket = nullptr;
    // A request without a session is refused at once and leaves the socket null, so the caller has
    // nothing to release.
    EXPECT_FALSE(network_->requestDownload(FileState(), FileState(), 9, socket));
    EXPECT_EQ(socket, nullptr);
}

TEST_F(NetworkPeersTest, OnlyTheNewestOfTwoParkedConnectionsBecomesTheSession) {
    RawPeerEnd& older = Client(9);
    RawPeerEnd& newer = Client(9);
    // Connectivity is still off, so both streams are parked. The second takes the first one's
    // place, which the pending count of 1 and the closed older end confirm.
    network_->onClientConnected(older.takeStream(), 9);
    CJUXStream* stream = newer.takeStream();
    network_->onClientConnected(stream, 9);
    EXPECT_EQ(network_->pendingCountForTesting(), 1u);
    Bytes byte;
    EXPECT_FALSE(older.read(1, byte)) << "the older stream is closed";
    Start();
    ReadGreeting(newer);
    WaitLogged("Connecting to client [Id 9]: succeeded ");
    EXPECT_TRUE(network_->isClientConnected(9));

    // The session's own stream reported again: nothing restarts.
    network_->onClientConnected(stream, 9);
    WaitLogged("Connection has already been set up to client [Id 9]");
    EXPECT_EQ(network_->peerForTesting(9)->getState(), kPeerStateConnected);
    // Zero covers the replaced stream too: a parked stream is closed without asking the transport
    // to disconnect the client.
    EXPECT_EQ(transport_->disconnectCount(), 0u);
}

TEST_F(NetworkPeersTest, ParkedClientsBecomeSessionsSmallestIdFirst) {
    // Reported as 9, 3, 5 on purpose, so the ascending order in the log cannot come from the order
    // of arrival.
    for (uint64_t id : {9, 3, 5}) network_->onClientConnected(Client(id).takeStream(), id);
    Start();
    for (auto& raw : raws_) ReadGreeting(*raw);
    WaitUntil([&] { return Matching("Connecting to client").size() == 3; });
    EXPECT_EQ(Matching("Connecting to client"), (std::vector<std::string>{"Connecting to client [Id 3]: succeeded ",
                                                                          "Connecting to client [Id 5]: succeeded ",
                                                                          "Connecting to client [Id 9]: succeeded "}));
    EXPECT_EQ(network_->peerIdsForTesting(), (std::vector<uint64_t>{3, 5, 9}));

    // A live session is kept; the sessions go in ascending order when the peer layer stops.
    network_->removePeer(5);
    // The removal is decided on the \"Network\" thread, so its log line is certain only after the
    // drain.
    vesku::test::Drain(*calls_.network);
    EXPECT_THAT(log_.Messages(), Contains("removePeer(id=5), peer not removable, state is 1."));
    EXPECT_EQ(network_->peerIdsForTesting().size(), 3u);
    DropOrder order;
    // The listener is a local object, so it is removed again below before it goes out of scope.
    // The event thread is drained after the stop for the events still queued to it.
    const int32_t id = hub_.AddListener(thread_, &order, &DropOrder::onDropped);
    network_->StopConnectivity();
    vesku::test::Drain(*thread_);
    EXPECT_EQ(order.Clients(), (std::vector<uint64_t>{3, 5, 9}));
    EXPECT_TRUE(network_->peerIdsForTesting().empty());
    hub_.RemoveListener<ClientConnectionDroppedEvent>(id);
}

// Feeds three kinds of unusable connection to a running layer and checks what each leaves behind.
TEST_F(NetworkPeersTest, ConnectionsThatFailToBecomeSessionsAreCountedAndStopped) {
    struct Case {
        const char* name;
        uint64_t client;
        bool member;
        uint32_t version;
        bool refuseOptions;
        uint32_t counter;
        size_t disconnects;
        const char* line;
    };
    // Each failure ends in a count of 0x1002. Refused options add 0x1003 and a differing major
    // version adds 0x1103, while a missing common share adds no code of its own. The first two
    // also disconnect the client through the transport; the version mismatch does not.
    const Case cases[] = {
        {"stream options refused", 11, true, peerwire::kProtocolVersion, true, 0x1003, 1,
         "Couldn't set socket timeout to 60000"},
        {"no common share", 12, false, peerwire::kProtocolVersion, false, 0x1002, 1,
         "No common share with client: [Id 12 - ]"},
        {"major version differs", 13, true, 0x104, false, 0x1103, 0, "Connecting to client [Id 13]: failed "},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Also called for the refused options, where the raw stream goes unused: it adds the
        // access row, so the options are the only reason to fail.
        RawPeerEnd& raw = Client(c.client, c.member, c.version);
        // A new counter for each case, or the wait below would be satisfied at once by the count
        // of the case before.
        errors_.emplace();
        // The transport's list keeps growing over the cases, so the difference is compared.
        const size_t disconnectsBefore = transport_->disconnectCount();
        if (c.refuseOptions) {
            network_->onClientConnected(new NoOptionsStream, c.client);
        } else {
            network_->onClientConnected(raw.takeStream(), c.client);
        }
        // Counted after the failure is logged: the last step of the connection thread's turn.
        WaitUntil([&] { return errors_->ErrorCount(0x1002) == 1; });
        EXPECT_THAT(log_.Messages(), Contains("Couldn't add client [Id " + std::to_string(c.client) + "]"));
        EXPECT_THAT(log_.Messages(), Contains(c.line));
        EXPECT_THAT(errors_->Errors(), Contains(c.counter));
        EXPECT_EQ(errors_->ErrorCount(0x1002), 1);
        EXPECT_EQ(transport_->disconnectCount() - disconnectsBefore, c.disconnects);
        // The session was stopped (one whose thread ran then leaves the table by itself).
        EXPECT_FALSE(network_->isClientConnected(c.client));
    }
}

TEST_F(NetworkPeersTest, ADroppedConnectionEndsItsSessionWhichThenLeavesTheTable) {
    RawPeerEnd& raw = Client(9);
    CJUXStream* stream = raw.takeStream();
    network_->onClientConnected(stream, 9);
    Start();
    ReadGreeting(raw);
    WaitLogged("Connecting to client [Id 9]: succeeded ");
    EXPECT_TRUE(network_->onConnectionDropped(stream, 9));
    // The drop only ends the session; it leaves the table later on another thread, so the test
    // waits instead of checking at once.
    WaitUntil([&] { return network_->peerIdsForTesting().empty(); });

    network_->onNeighboursRequest();
    // This follow-up runs directly on the calling thread, which is why the mark is expected here.
    // Being the only entry, it also shows that the ended session put nothing on the trace.
    EXPECT_EQ(calls_.Take(), (std::vector<std::string>{"storage pass: Neighbours request (not on Network)"}));
}

TEST_F(NetworkPeersTest, NeighbourRequestsGoToTheTransport) {
    network_->RequestNeighbors();
    // Two requests arrive as two: they are neither merged nor held back, although connectivity was
    // never started.
    network_->RequestNeighbors();
    EXPECT_EQ(transport_->neighbourRequests.load(), 2);
}

// The status lists a client only while its session runs, with the connection type the transport holds:
// a connection the transport still lists but whose session ended, or one no session took yet, is no
// peer sync.
TEST_F(NetworkPeersTest, ConnectedClientsAreTheRunningSessionsWithTheTransportsConnectionType) {
    RawPeerEnd& raw = Client(9);
    CJUXStream* stream = raw.takeStream();
    {
        std::lock_guard lock(transport_->mutex);
        // Client 5 is in the table without a session and must be left out; client 9 is relayed, so
        // its type can be checked against something the session did not supply.
        transport_->table = {{5, kClientConnectionTcp}, {9, kClientConnectionRelayed}};
    }
    network_->onClientConnected(stream, 9);
    EXPECT_TRUE(network_->connectedClients().empty()) << "parked, no session yet";
    Start();
    ReadGreeting(raw);
    WaitLogged("Connecting to client [Id 9]: succeeded ");
    const std::vector<ConnectedClient> clients = network_->connectedClients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].clientId, 9u);
    EXPECT_EQ(clients[0].connectionType, kClientConnectionRelayed);

    EXPECT_TRUE(network_->onConnectionDropped(stream, 9));
    WaitUntil([&] { return network_->peerIdsForTesting().empty(); });
    // The transport's table still lists 9 at this point, so it is the end of the session that
    // empties the result.
    EXPECT_TRUE(network_->connectedClients().empty());
}

// Repeats the command follow-ups with two live sessions, to show which commands touch the named
// client alone and which touch each session of the share.
TEST_F(NetworkPeersTest, CommandFollowUpsReachTheSessions) {
    RawPeerEnd& nine = Client(9);
    RawPeerEnd& three = Client(3);
    network_->onClientConnected(nine.takeStream(), 9);
    network_->onClientConnected(three.takeStream(), 3);
    Start();
    ReadGreeting(nine);
    ReadGreeting(three);
    WaitUntil([&] { return Matching("Connecting to client").size() == 2; });
    const std::string pass = "storage pass: DB command";
    // Drains before taking the calls, so the returned list belongs to this one command.
    auto command = [&](uint32_t action, uint64_t peer) {
        const std::string text = "<c a=\"" + std::to_string(action) + "\" h=\"" + std::to_string(peer) + "\" n=\"5\"/>";
        network_->onGatewayMessage(text.data(), text.size());
        vesku::test::Drain(*calls_.network);
        return calls_.Take();
    };
    // A join naming this host sends nothing; one naming 9 restarts the exchange with it from 0.
    EXPECT_EQ(command(3, transport_->clientId),
              (std::vector<std::string>{"share action 3 share 5 peer 4294967307", pass}));
    EXPECT_EQ(command(3, 9), (std::vector<std::string>{"share action 3 share 5 peer 9", pass}));
    Bytes payload;
    EXPECT_EQ(ReadFrame(nine, payload).command, peerwire::kDbVersion);
    EXPECT_EQ(payload, peerwire::EncodeU64s({kShare, 0}));
    EXPECT_EQ(ReadFrame(nine, payload).command, peerwire::kWindow);  // this side's answer to 0: empty
    EXPECT_TRUE(network_->peerForTesting(9)->windowStateForTesting(kShare).finished);

    // Action 4 concerns client 9 alone, so the session of 3 keeps its uploads. The exchange
    // finished just before is reset, as the check below shows.
    EXPECT_EQ(command(4, 9), (std::vector<std::string>{"share action 4 share 5 peer 9", "drop uploads of 9 in 5",
                                                       "upload queue 9 5 0 0", "download queue 9 5 0 0",
                                                       "remove client 9 from 5", pass}));
    EXPECT_FALSE(network_->peerForTesting(9)->windowStateForTesting(kShare).finished);
    // These drop the share's uploads in both sessions, 3 before 9, although the command names only
    // 9; the removal that follows is for 9 alone.
    for (uint32_t action : {5u, 7u}) {
        EXPECT_EQ(
            command(action, 9),
            (std::vector<std::string>{"share action " + std::to_string(action) + " share 5 peer 9",
                                      "drop uploads of 3 in 5", "drop uploads of 9 in 5", "remove client 9 from 5"}));
    }
}

TEST_F(NetworkPeersTest, EventsAndLocalChangesReachTheSessionsOnTheNetworkThread) {
    RawPeerEnd& nine = Client(9);
    RawPeerEnd& three = Client(3);
    network_->onClientConnected(nine.takeStream(), 9);
    network_->onClientConnected(three.takeStream(), 3);
    Start();
    ReadGreeting(nine);
    ReadGreeting(three);
    WaitUntil([&] { return Matching("Connecting to client").size() == 2; });

    // Client 77 has no session, so its entry goes nowhere. Client 9 has two shares and gets one
    // frame for each, in order: first {5, 1, 10}, then {6, 2, 20}.
    DownSyncStatusChangedEvent status;
    status.clients[9] = {{kShare, 1, 10}, {6, 2, 20}};
    status.clients[77] = {{kShare, 3, 30}};
    hub_.fire(status);
    Bytes payload;
    EXPECT_EQ(ReadFrame(nine, payload).command, peerwire::kDownloadStatus);
    EXPECT_EQ(payload, peerwire::EncodeU64s({kShare, 1, 10}));
    EXPECT_EQ(ReadFrame(nine, payload).command, peerwire::kDownloadStatus);
    EXPECT_EQ(payload, peerwire::EncodeU64s({6, 2, 20}));

    ShareRemovedEvent removed;
    // A removed share clears the upload and download totals of both sessions, in ascending client
    // order. No client is removed from the share, as the exact list shows.
    removed.share.ShareId = kShare;
    hub_.fire(removed);
    vesku::test::Drain(*calls_.network);
    EXPECT_EQ(calls_.Take(), (std::vector<std::string>{"upload queue 3 5 0 0", "download queue 3 5 0 0",
                                                       "upload queue 9 5 0 0", "download queue 9 5 0 0"}));

    // Called from a thread of its own; the lines below carry no mark, so the work was moved to
    // \"Network\". The join ensures that it was queued before the drain starts.
    std::thread other([&] { network_->broadcastLocalChange(kShare, TJUXStringW(u"a/b.txt"), 12); });
    other.join();
    vesku::test::Drain(*calls_.network);
    EXPECT_EQ(calls_.Take(),
              (std::vector<std::string>{"remove uploads of 3 in 5 a/b.txt", "remove uploads of 9 in 5 a/b.txt"}));
}

}  // namespace

namespace {

// Streams reported and dropped, windows arriving, local changes and job completions, all from several
// threads while the connection thread starts sessions, replaces their streams and the layer stops.
TEST_F(NetworkPeersTest, ConcurrentStreamsWindowsAndStops) {
    // The access rows are inserted up front and Client() is not used, because it appends to raws_,
    // which the threads below would then share.
    database_.insertShareAccess(9, kShare, 2);
    database_.insertShareAccess(3, kShare, 2);
    Start();
    // Each client's connection: the handshake and one window of two entries, written before it is
    // reported, so that the session finds them as soon as it reads.
    auto connect = [&](uint64_t client, std::vector<std::unique_ptr<RawPeerEnd>>& ends) {
        // Each thread passes its own list, so the ends need no lock.
        RawPeerEnd& raw = *ends.emplace_back(std::make_unique<RawPeerEnd>());
        Bytes bytes(8, 0);
        bytes[0] = 4;
        for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<uint8_t>(peerwire::kProtocolVersion >> (8 * i));
        peerwire::Window window;
        window.shareId = kShare;
        for (uint64_t v : {1, 2}) {
            // The two entries are numbered 1 and 2, the same numbers that the job completions
            // below alternate between.
            window.entries.emplace_back(v, kShare, TJUXStringW(u"f"), false, false, 1, v, 133'485'408'000'000'000ull);
        }
        Bytes payload;
        peerwire::EncodeWindow(window, true, payload);
        Bytes frame(peerwire::kHeaderSize);
        peerwire::EncodeHeader(0, peerwire::kWindow, static_cast<uint32_t>(payload.size()), frame.data());
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        // Handshake, frame header and payload go out in one write before the stream is reported,
        // so a session never has to wait between them.
        raw.write(bytes);
        CJUXStream* stream = raw.takeStream();
        network_->onClientConnected(stream, client);
        // The caller uses the pointer just to name the connection it wants dropped.
        return stream;
    };
    std::atomic<bool> stop{false};
    std::atomic<int> reported{0};
    std::vector<std::thread> threads;
    for (uint64_t client : {9, 3}) {
        threads.emplace_back([&, client] {
            std::vector<std::unique_ptr<RawPeerEnd>> ends;
            // Of six connections the ones at 1, 3 and 5 are dropped, so replacing a live stream
            // and losing one both occur, and each client's last connection is a dropped one.
            for (int i = 0; i < 6; ++i) {
                CJUXStream* stream = connect(client, ends);
                // Every other connection is dropped again at once (parked or already a session's).
                if (i % 2 == 1) network_->onConnectionDropped(stream, client);
            }
            ++reported;
            // Keeps ends in scope until the layer has stopped; returning earlier would close the
            // sockets under sessions that are still running.
            WaitUntil([&] { return stop.load(); });
        });
    }
    // May still be running when the layer stops, as may the thread after it, so these calls have
    // to work on a stopped network as well.
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) network_->broadcastLocalChange(kShare, TJUXStringW(u"f"), 3);
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            network_->onJobProcessed(9, kShare, 1 + i % 2);
            network_->isShareWindowPending(kShare);
            network_->isClientConnected(3);
        }
    });
    // The ends stay open until the layer stopped; sessions may still be starting meanwhile.
    WaitUntil([&] { return reported == 2; });
    network_->StopConnectivity();
    // Set only after StopConnectivity has returned, which is what lets the threads close their
    // ends.
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(network_->peerIdsForTesting().empty());
    EXPECT_EQ(network_->pendingCountForTesting(), 0u);
}

}  // namespace

namespace {

// Stands in for B's storage: it keeps what the windows bring and starts no jobs, so a window stays
// pending until a test reports its jobs as processed.
class WindowChanges : public IFSStorageChangeManager {
public:
    bool handleRemoteChange(const FileState& remote, uint64_t clientId, uint64_t) override {
        // Both lists grow under one lock, so the same index in entries and clients refers to the
        // same change.
        std::lock_guard lock(mutex);
        entries.push_back(remote);
        clients.push_back(clientId);
        return true;
    }
    void resumeSavedJobs(uint64_t) override {}
    void abortStorageJobs(uint64_t) override {}
    std::map<uint64_t, uint64_t> getShareSizes() override { return {}; }
    std::vector<FileState> Entries() {
        std::lock_guard lock(mutex);
        return entries;
    }
    std::mutex mutex;
    std::vector<FileState> entries;
    std::vector<uint64_t> clients;
};

// Two computers in one process, each with its own database, share collection, event hub, thread
// registry and network, joined by a socket pair through their transports: B's window requests are
// answered with A's entries, and each window is asked for once B's jobs of the last are processed.
class TwoNetworksTest : public NetworkPeersTest {
protected:
    static constexpr uint64_t kB = 77;
    // B borrows A's identity and certificate store, while its own MainThread keeps its named
    // threads apart from A's. Just B gets a change manager, because in these tests the entries
    // travel from A to B.
    TwoNetworksTest() {
        databaseB_.open();
        sharesB_ = std::make_unique<CFSShareCollection>(databaseB_, hubB_);
        ShareInfo share(kShare, TJUXStringW(u"Docs"), TJUXStringW(u"/home/Bob/Docs"), kShareUpToDate, true, false);
        sharesB_->InsertShare(share);
        appB_ = mainB_.getThread("APP_THREAD");
        appB_->start();
        NetworkEnvironment environment;
        environment.identity = identity_.get();
        environment.certStore = &store_;
        environment.database = &databaseB_;
        environment.events = &hubB_;
        environment.shares = sharesB_.get();
        environment.threads = &mainB_;
        environment.changes = &changesB_;
        environment.makeTransport = [this](ISyncNetworkCB*) {
            auto transport = std::make_unique<FakeTransport>();
            // Set before the transport is handed over, so B reports 77 from the start and not the
            // default id, which is A's.
            transport->clientId = kB;
            transportB_ = transport.get();
            return transport;
        };
        networkB_ = std::make_unique<Network>(environment);
        networkB_->init(nullptr, nullptr);
    }
    // Takes B down in the same order as the base fixture does A, and does so before the base
    // destructors stop A.
    ~TwoNetworksTest() override {
        networkB_.reset();
        vesku::test::Drain(*appB_);
        sharesB_.reset();
        databaseB_.close();
    }

    DatabaseSerialization databaseB_{TJUXStringW(u":memory:")};
    EventManager hubB_;
    MainThread mainB_;
    ManagedThread* appB_ = nullptr;
    std::unique_ptr<CFSShareCollection> sharesB_;
    WindowChanges changesB_;
    FakeTransport* transportB_ = nullptr;
    std::unique_ptr<Network> networkB_;
};

TEST_F(TwoNetworksTest, WindowsAndQueuedJobsOnBMatchAsEntries) {
    const uint64_t a = transport_->clientId;
    // Each database needs a row for the other computer; with one of them absent, that side would
    // find no common share.
    database_.insertShareAccess(kB, kShare, 2);
    databaseB_.insertShareAccess(a, kShare, 2);
    std::vector<FileState> stored;
    for (uint64_t v = 1; v <= 3; ++v) {
        // Gives f1, f2 and f3 with sizes 10, 20 and 30 and one flag set on f2 alone, so entries
        // that arrive swapped or with a default value are noticed.
        FileState entry(0, kShare, TJUXStringW(std::u16string(u"f" + std::u16string(1, char16_t(u'0' + v))).c_str()),
                        v == 2, false, 10 * v, v, 133'485'408'000'000'000ull);
        entry.versionVector = VersionVector({{a, v}});
        database_.insertFileEntry(entry);
        stored.push_back(entry);
    }
    vesku::test::StreamPair pair = vesku::test::MakeStreamPair();
    // Each side is told the other's id. Both streams are parked first, so neither computer depends
    // on the other starting earlier.
    network_->onClientConnected(pair.first, kB);
    networkB_->onClientConnected(pair.second, a);
    Start();
    ASSERT_TRUE(networkB_->StartConnectivity());

    WaitUntil([&] { return changesB_.Entries().size() == 3; });
    const std::vector<FileState> got = changesB_.Entries();
    for (size_t i = 0; i < stored.size(); ++i) {
        EXPECT_TRUE(got[i].path == stored[i].path) << i;
        EXPECT_EQ(got[i].dbVersion, stored[i].dbVersion);
        EXPECT_EQ(got[i].deleted, stored[i].deleted);
        EXPECT_EQ(VersionVector::compare(got[i].versionVector, stored[i].versionVector), VersionVector::kEqual);
        EXPECT_EQ(changesB_.clients[i], a);
    }
    // The entries have been handed over but no job is reported yet, so B must not ask for the next
    // window.
    EXPECT_TRUE(networkB_->isShareWindowPending(kShare));
    EXPECT_FALSE(network_->isShareWindowPending(kShare)) << "B had nothing for A";

    // B's jobs processed: it acknowledges 3, A answers with nothing and the series ends on both sides.
    for (uint64_t v = 1; v <= 3; ++v) networkB_->onJobProcessed(a, kShare, v);
    WaitUntil([&] { return !networkB_->isShareWindowPending(kShare); });
    // A learns of the end through B's acknowledgement, which travels over the socket, so it is
    // waited for separately.
    WaitUntil([&] { return network_->peerForTesting(kB)->windowStateForTesting(kShare).finished; });
    EXPECT_EQ(changesB_.Entries().size(), 3u);
    networkB_->StopConnectivity();
}

// A's upload job in these tests: serves the requested entry from A's folder (the process-wide share
// folder lookup cannot tell two computers' folders of one share apart).
class ServeFromFolder : public IFSUploadJob {
public:
    // The job takes over the socket it is given and gives it back in the destructor, whether or
    // not run was called.
    ServeFromFolder(VirtualSocket* socket, const FileState& state, bool obsolete, std::filesystem::path folder)
        : m_socket(socket), m_state(state), m_obsolete(obsolete), m_folder(std::move(folder)) {}
    ~ServeFromFolder() override {
        // run has usually removed the socket already, so removing it a second time has to be
        // harmless. The release comes last because the socket is still used to reach its peer.
        m_socket->peer().removeVirtualSocket(m_socket);
        m_socket->release();
    }
    const FileState& fileState() const override { return m_state; }
    bool run() override {
        bool sent = false;
        // An obsolete request is answered with a single status byte in place of the file, and run
        // then reports false.
        if (m_obsolete) {
            const uint8_t flag = kTransferNotAvailable;
            m_socket->WriteAll(&flag, 1);
        } else {
            sent = CFSFileTransfer::SendFile(m_socket, m_transfer, FSSharePath{W(m_folder.string()), m_state.path},
                                             m_state.size, 1, m_state.toString(false)) == ER_Success;
        }
        m_socket->peer().removeVirtualSocket(m_socket);
        return sent;
    }
    // Ends a transfer that run may be in the middle of on another thread.
    void abort() override { m_transfer.abort(true); }

private:
    static TJUXStringW W(const std::string& s) { return TJUXStringW(vesku::test::Wide(s).c_str()); }
    VirtualSocket* m_socket;
    FileState m_state;
    bool m_obsolete;
    std::filesystem::path m_folder;
    CFSFileTransfer m_transfer{nullptr};
};

// Gives 64 lowercase digits, the high half of each byte first: 0xAF becomes "af". Comparing
// digests keeps a failure message short where the contents would fill 200000 bytes.
std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// A file that cannot be opened yields an empty string, so it shows as a digest mismatch.
std::string ReadAllOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// B asks A's network for a file of A's folder by the entry its window gave, and receives it into its
// own folder by the per-file transfer, as its download job does.
TEST_F(TwoNetworksTest, AFileOfAsFolderReachesBByCopyAndItsEditByDelta) {
    const uint64_t a = transport_->clientId;
    database_.insertShareAccess(kB, kShare, 2);
    databaseB_.insertShareAccess(a, kShare, 2);
    vesku::test::TempDir folderA;
    vesku::test::TempDir folderB;
    // Declared in the test, so both networks must be stopped before it goes out of scope; the end
    // of the test sees to that.
    vesku::test::ThreadedUploadQueue uploads;
    runningUploads_ = &uploads;
    uploadJobs_ = [&](Peer&, VirtualSocket* socket, const FileState& state, bool obsolete) {
        return std::unique_ptr<IFSUploadJob>(
            std::make_unique<ServeFromFolder>(socket, state, obsolete, folderA.path()));
    };
    // The fixed seed gives the same bytes on each run, and their randomness keeps blocks from
    // matching one another by chance.
    std::mt19937 random(11);
    std::string body(200000, '\0');
    for (char& c : body) c = static_cast<char>(random());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its entry is stored.
    std::ofstream(folderA.path() / "doc.bin", std::ios::binary) << body;
    FileState entry(0, kShare, TJUXStringW(u"doc.bin"), false, false, body.size(), 1, 133'485'408'000'000'000ull);
    entry.versionVector = VersionVector({{a, 1}});
    database_.insertFileEntry(entry);

    vesku::test::StreamPair pair = vesku::test::MakeStreamPair();
    network_->onClientConnected(pair.first, kB);
    networkB_->onClientConnected(pair.second, a);
    Start();
    ASSERT_TRUE(networkB_->StartConnectivity());
    WaitUntil([&] { return changesB_.Entries().size() == 1; });

    // Plays B's download job: it opens a virtual socket to A, receives into a temporary file and
    // renames that to doc.bin on success. Leaving doc.bin in place is what gives the second call a
    // copy to work from.
    const auto receive = [&](const FileState& remote) {
        VirtualSocket* socket = nullptr;
        EXPECT_TRUE(networkB_->requestDownload(remote, remote, a, socket));
        // A refused request leaves no socket, so there is nothing to remove or release.
        if (socket == nullptr) return ER_General;
        CFSFileTransfer transfer(nullptr);
        PeerReceiveTarget target;
        target.destination =
            FSSharePath{TJUXStringW(vesku::test::Wide(folderB.path().string()).c_str()), TJUXStringW(u"doc.bin")};
        // Lies in the same folder as the destination, and the rename below has to use the same
        // name.
        target.primaryTemp = FSSharePath{target.destination.root, TJUXStringW(u".$$$_JUX_doc.bin.TMP_1")};
        target.expectedSize = remote.size;
        target.clientId = a;
        uint8_t digest[32];
        const ResultCode result = CFSFileTransfer::ReceiveFile(socket, transfer, target, digest);
        // Done on failure too: the socket leaves its peer first and is released after that.
        socket->peer().removeVirtualSocket(socket);
        socket->release();
        std::error_code ignored;
        if (result == ER_Success) {
            // An error is not reported here, since a rename that failed shows in the digest of
            // doc.bin.
            std::filesystem::rename(folderB.path() / ".$$$_JUX_doc.bin.TMP_1", folderB.path() / "doc.bin", ignored);
        }
        return result;
    };
    ASSERT_EQ(receive(changesB_.Entries()[0]), ER_Success);
    EXPECT_EQ(Sha256Hex(ReadAllOf(folderB.path() / "doc.bin")), Sha256Hex(body));
    EXPECT_TRUE(Matching("File copy started").size() == 1);

    // A one-block edit in A's folder, its row moved on: B's request of the newer entry takes a delta
    // over B's copy.
    for (size_t i = 100000; i < 100700; ++i) body[i] = static_cast<char>(~body[i]);
    // The loop inverted bytes 100000 to 100699, so 700 bytes are certain to differ while the size
    // stays at 200000.
    std::ofstream(folderA.path() / "doc.bin", std::ios::binary | std::ios::trunc) << body;
    FileState edited = entry;
    // Raises A's counter from 1 to 2, which makes this entry newer than the one B has received.
    edited.versionVector = VersionVector({{a, 2}});
    database_.updateFileState(edited);
    FileState newer;
    // Reads the row straight from A's database, so the test need not wait for another window to
    // bring the edit to B.
    ASSERT_TRUE(database_.getFileEntryByPath(kShare, TJUXStringW(u"doc.bin"), newer));
    ASSERT_EQ(receive(newer), ER_Success);
    EXPECT_EQ(Sha256Hex(ReadAllOf(folderB.path() / "doc.bin")), Sha256Hex(body));
    EXPECT_FALSE(Matching("File sync started").empty());

    // With both networks stopped no further upload can be queued, so finish has a fixed set of
    // jobs to end before the queue and the folders are destroyed.
    networkB_->StopConnectivity();
    network_->StopConnectivity();
    uploads.finish(/*abortFirst=*/true);
}

}  // namespace
