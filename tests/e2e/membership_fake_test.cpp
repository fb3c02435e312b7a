// The membership synchronisation end to end: the application, its Network, the gateway transport and the
// central-database client against the fake gateway and central database of the web-service fake
// (tests/fakes/gateway). Changes are made on the service side by the account's other computer (and a
// friend's) through the web service; this computer sees them at its next periodic list call, which the
// test brings on by moving the fake clock one period once the threads wait for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/application.h"
#include "engine/core/host_identity.h"
#include "engine/core/share_collection.h"
#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/share_events.h"
#include "engine/framework/thread_test_helpers.h"
#include "engine/state/database_serialization.h"
#include "engine/transfer/network.h"
#include "tests/e2e/gateway_fake_fixture.h"
#include "tests/support/fake_engine_core_services.h"
#include "webservice/host_service.h"
#include "webservice/share_calls.h"
#include "webservice/test_doubles.h"

namespace {

using testing::ElementsAre;
using Lines = std::vector<std::string>;

constexpr uint64_t kHostA = 4294967307ull;  // this computer
constexpr uint64_t kHostB = 4294967308ull;  // the account's other computer
constexpr uint64_t kHostF = 4294967309ull;  // a friend's computer (another account)
constexpr uint64_t kShare1 = 4294967396ull;
constexpr uint64_t kShare2 = 4294967397ull;
constexpr uint64_t kCreatedShare = 4294967500ull;  // the first share the service makes
constexpr uint32_t kListPeriodMs = 30000;
constexpr uint32_t kReportPeriodMs = 3600000;
constexpr auto kPatience = std::chrono::seconds(30);

const char kAccountsAndHosts[] =
    R"("accounts": [{"email": "ann@example.test", "password": "pw"}, {"email": "bo@example.test", "password": "pw"}], )"
    R"("hosts": [{"id": 4294967307, "auth_code": "AUTH-A", "account": "ann@example.test", "host_name": "desk"}, )"
    R"({"id": 4294967308, "auth_code": "AUTH-B", "account": "ann@example.test", "host_name": "laptop"}, )"
    R"({"id": 4294967309, "auth_code": "AUTH-F", "account": "bo@example.test", "host_name": "friend"}], )"
    R"("id_bases": {"network": 4294967500})";
// Two shares of ann's; bo is a guest of the first.
const char kTwoShares[] =
    R"("shares": [{"id": 4294967396, "owner": "ann@example.test", "name": "Docs \u00e9", "guests": ["bo@example.test"], )"
    R"("is_cloud": false, "network_db_id": 1, "shard_db_id": 7}, )"
    R"({"id": 4294967397, "owner": "ann@example.test", "name": "Fotos", "is_cloud": false, "network_db_id": 1, )"
    R"("shard_db_id": 7}])";

// A settings node kept in memory whose store succeeds.
class MemorySetting : public CJUXSetting {
public:
    MemorySetting(const WCHAR* name, CJUXSetting* parent) : CJUXSetting(name, parent) {}
    bool Store() override { return true; }
    CJUXSetting* NewChild(const WCHAR* name) override { return new MemorySetting(name, this); }
};

bool LoadTestKey(CJUXRSA& key) { return vesku::test::LoadPemKey(vesku::test::TestHostKeyPath(), key); }

// The events of the login and of the share collection, as heard on the test's event thread.
class EventLog {
public:
    void onAuth(const GatewayAuthDoneEvent& e) { Add(e.success ? "auth ok" : "auth failed"); }
    void onAdded(const ShareAddedEvent& e) { Add("added " + Id(e.share) + (e.isNew ? " new" : "")); }
    void onRemoved(const ShareRemovedEvent& e) { Add("removed " + Id(e.share)); }
    void onStorage(const StorageFlagChangedForShareEvent& e) {
        Add("cloud " + Id(e.share) + (e.share.HasStorage ? " on" : " off"));
    }
    void onList(const ShareListChangedEvent&) { Add("list"); }

    bool WaitFor(const std::string& event, int count = 1) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, [&] { return Count(event) >= count; });
    }
    // What was heard since the last Take.
    Lines Take() {
        std::lock_guard lock(m_mutex);
        Lines taken;
        taken.swap(m_events);
        return taken;
    }
    int Heard(const std::string& event) {
        std::lock_guard lock(m_mutex);
        return Count(event);
    }

private:
    static std::string Id(const ShareInfo& share) { return std::to_string(share.ShareId); }
    int Count(const std::string& event) { return int(std::count(m_events.begin(), m_events.end(), event)); }
    void Add(std::string event) {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    Lines m_events;
};

// Another computer at the web service: its host record and a registration caller over it.
struct WebHost {
    WebHost(uint64_t id, const char* code) {
        host.hostId = int64_t(id);
        host.authCode = code;
    }
    void Connect(const std::string& url) {
        caller = std::make_unique<CFSHttpRegistration>(&host);
        ASSERT_TRUE(caller->InitSSLContext(url.c_str()));
        caller->StartStorageInterface();
    }
    vesku::test::FakeServiceHost host;
    std::unique_ptr<CFSHttpRegistration> caller;
};

NetworkInfo Info(uint64_t shareId) {
    NetworkInfo info;
    info.NetworkId = shareId;
    info.NetworkDBId = 1;
    info.ShardDBId = 7;
    return info;
}

class MembershipFakeTest : public vesku::test::GatewayFakeFixture {
protected:
    // The fake seeded with the accounts, hosts and `shares`; this computer (host A) made, not yet connected.
    void Begin(const std::string& shares) {
        std::string seed = std::string(R"({"cmd": "seed", )") + kAccountsAndHosts;
        if (!shares.empty()) seed += ", " + shares;
        ASSERT_NO_FATAL_FAILURE(StartFake(seed + "}", {"localhost"}));
        // What the list calls alone bring: no database command for the other computers' share changes.
        Must(R"({"cmd": "gateway_share_commands", "on": false})");
        // The other computers reach the web service with the test CA trusted.
        const std::filesystem::path root = CJUXWindowsCertStore::FolderOf(JUX_CERT_LOCATION_CURRENT_USER, "root");
        std::filesystem::create_directories(root);
        std::filesystem::copy_file(std::filesystem::path(vesku::test::TestPkiDir()) / "ca.der", root / "test-ca.der",
                                   std::filesystem::copy_options::overwrite_existing);
        for (WebHost* other : {&m_hostA, &m_hostB, &m_hostF}) ASSERT_NO_FATAL_FAILURE(other->Connect(m_fake.Url()));

        CJUXSetting* debug = m_root.GetChild(u"Debug", true);
        debug->GetChild(u"GatewaySourceURL", true)->SetString(u"localhost");
        debug->GetChild(u"GatewayPort", true)->SetInt(m_gatewayPort);
        debug->GetChild(u"WebServiceURL", true)->SetStringUtf8(m_fake.Url().c_str());
        m_identity = std::make_unique<HostIdentity>(&m_root, &m_store, &LoadTestKey);
        m_identity->load();
        ASSERT_TRUE(m_identity->generateKeyPair());
        ASSERT_TRUE(m_identity->storeRegistration(TJUXStringA("ann@example.test"), int64_t(kHostA),
                                                  TJUXSecureStringA("AUTH-A")));
        ASSERT_TRUE(m_database.open());
        m_eventThread = m_main.getThread("test events");
        m_eventThread->start();
        m_hub.AddListener(m_eventThread, &m_events, &EventLog::onAuth);
        m_hub.AddListener(m_eventThread, &m_events, &EventLog::onAdded);
        m_hub.AddListener(m_eventThread, &m_events, &EventLog::onRemoved);
        m_hub.AddListener(m_eventThread, &m_events, &EventLog::onStorage);
        m_hub.AddListener(m_eventThread, &m_events, &EventLog::onList);
        m_shares = std::make_unique<CFSShareCollection>(m_database, m_hub);
        m_shares->LoadShares();
        NetworkEnvironment network;
        network.identity = m_identity.get();
        network.certStore = &m_store;
        network.database = &m_database;
        network.events = &m_hub;
        m_network = std::make_unique<Network>(network);
        FSApplicationEnvironment environment;
        environment.identity = m_identity.get();
        environment.database = &m_database;
        environment.shares = m_shares.get();
        environment.events = &m_hub;
        environment.mainThread = &m_main;
        environment.services.network = m_network.get();
        m_app = std::make_unique<CFSApplication>(environment);
    }
    void TearDown() override {
        if (m_app != nullptr) {
            m_network->StopConnectivity();
            m_app->StopPolling();
            m_main.getThread("Website Poller")->stop(INFINITE);
            m_app.reset();
            m_network.reset();
        }
        m_shares.reset();
        m_database.close();
        JUXRandomPoolResetForTesting();
    }

    // Starts the network: the gateway thread connects and logs in.
    void Connect() {
        m_network->init(m_app.get(), nullptr);
        ASSERT_TRUE(m_network->StartConnectivity());
    }
    // Waits for the login's event and for what the login posted.
    void LogIn() {
        ASSERT_TRUE(m_events.WaitFor("auth ok")) << testing::PrintToString(m_events.Take());
        Settle();
    }
    // Everything the application posted has run and every event has been heard.
    void Settle() {
        vesku::test::Drain(*m_main.getThread("APP_THREAD"));
        vesku::test::Drain(*m_eventThread);
    }

    // The finished passes of the stored-procedure thread of `type` once it waits for its next period.
    int64_t Idle(uint16_t type, int64_t passes) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        int64_t idle = -1;
        while ((idle = m_app->CallSPIdlePassesForTesting(type)) < passes) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "thread " << type << " did not finish pass " << passes;
                return idle;
            }
            std::this_thread::yield();
        }
        return idle;
    }
    // Moves the clock `ms` on once the threads of `types` wait, and waits for each to finish one more pass.
    void Step(uint32_t ms, std::initializer_list<uint16_t> types) {
        std::map<uint16_t, int64_t> before;
        for (uint16_t type : types) before[type] = Idle(type, 0);
        m_clock.Advance(ms);
        for (uint16_t type : types) Idle(type, before[type] + 1);
        Settle();
    }
    // The next list calls of both 30 s threads.
    void NextListPoll() { Step(kListPeriodMs, {1, 2}); }

    std::map<uint64_t, int32_t> Rights(uint64_t shareId) {
        std::map<uint64_t, int32_t> rights;
        for (uint64_t client : {kHostA, kHostB, kHostF}) {
            int32_t value = 0;
            if (m_database.getShareAccessRights(client, shareId, value)) rights[client] = value;
        }
        return rights;
    }
    std::string Preference(const char16_t* key) {
        TJUXStringW value;
        if (!m_database.getPreference(TJUXStringW(key), value)) return "(none)";
        return TJUXStringA::ConvertWideUtf8(value).CStr();
    }
    // The fake's current version of ann's `kind` list ("host", "name", "member").
    std::string FakeVersion(const char* kind) {
        return std::to_string(State()["gateway"]["versions"]["ann@example.test"][kind]["version"].asInt64());
    }
    int Calls(const std::string& procedure) {
        const std::string all = Received();
        const std::string needle = "DBCALL:" + procedure + "\n";
        int n = 0;
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
        return n;
    }
    ShareInfo Share(uint64_t shareId) {
        ShareInfo share;
        EXPECT_TRUE(m_shares->GetShare(shareId, share)) << shareId;
        return share;
    }
    // The share as this computer holds it once joined, fields as the service lists them.
    void JoinedHere(uint64_t shareId, const char16_t* name) {
        ShareInfo share;
        share.ShareId = shareId;
        share.Name = TJUXStringW(name);
        share.FolderName = TJUXStringW::ConvertUtf8(TJUXStringA((m_dir.path() / "docs").string().c_str()));
        share.State = kShareUpToDate;
        share.LocalClientId = 8589934599ull;
        share.CentralDBID = 1;
        share.ShardDBID = 7;
        share.IsOwner = true;
        m_shares->InsertShare(share);
    }
    void Web(bool ok) { ASSERT_TRUE(ok) << "the web service refused"; }
    void Join(WebHost& host, uint64_t shareId) {
        NetworkJoinInput join;
        join.Network = Info(shareId);
        NetworkJoinOutput joined;
        DWORD status = 0;
        Web(host.caller->JoinNetwork(join, joined, &status));
    }
    void Leave(WebHost& host, uint64_t shareId) {
        NetworkLeaveInput leave;
        leave.Network = Info(shareId);
        DWORD status = 0;
        Web(host.caller->LeaveNetwork(leave, &status));
    }

    WebHost m_hostA{kHostA, "AUTH-A"};
    WebHost m_hostB{kHostB, "AUTH-B"};
    WebHost m_hostF{kHostF, "AUTH-F"};
    MemorySetting m_root{u"", nullptr};
    std::unique_ptr<HostIdentity> m_identity;
    DatabaseSerialization m_database{TJUXStringW(u":memory:")};
    MainThread m_main;
    EventManager m_hub;
    ManagedThread* m_eventThread = nullptr;
    EventLog m_events;
    std::unique_ptr<CFSShareCollection> m_shares;
    std::unique_ptr<Network> m_network;
    std::unique_ptr<CFSApplication> m_app;
};

TEST_F(MembershipFakeTest, ServiceSideShareChangesReachTheCollectionAtTheNextNameListCall) {
    ASSERT_NO_FATAL_FAILURE(Begin(kTwoShares));
    Join(m_hostA, kShare1);
    Join(m_hostF, kShare1);
    JoinedHere(kShare1, u"Docs \u00e9");
    m_app->OnEngineStarted(true);
    m_app->StartPolling();
    Connect();
    LogIn();
    Idle(1, 1);
    Idle(2, 1);
    Settle();
    // The login merged the lists: the joined share announced, the other one listed; then the threads' first
    // calls. One login, one event.
    EXPECT_THAT(m_events.Take(), ElementsAre("added 4294967396", "list", "list", "auth ok"));
    EXPECT_EQ(Share(kShare2).State, kShareJoinable);
    EXPECT_EQ(Rights(kShare1), (std::map<uint64_t, int32_t>{{kHostA, 2}, {kHostF, 2}}));
    EXPECT_EQ(Preference(u"VersNetworkName"), FakeVersion("name"));
    EXPECT_EQ(Preference(u"VersNetworkMember"), FakeVersion("member"));
    EXPECT_EQ(Preference(u"VersHost"), FakeVersion("host"));

    // Created by the other computer: listed (not joined here), its maker a member.
    NetworkAddInput add;
    add.NetworkName = TJUXStringW(u"Neu \u00fc");
    NetworkAddOutput added;
    DWORD status = 0;
    Web(m_hostB.caller->AddNetwork(add, added, &status));
    ASSERT_EQ(added.Network.NetworkId, kCreatedShare);
    // Nothing before the period is over.
    m_clock.Advance(kListPeriodMs - 1);
    Settle();
    EXPECT_TRUE(m_events.Take().empty());
    NextListPoll();
    EXPECT_THAT(m_events.Take(), ElementsAre("list", "list"));
    EXPECT_EQ(std::u16string(Share(kCreatedShare).Name.CStr()), u"Neu \u00fc");
    EXPECT_EQ(Share(kCreatedShare).State, kShareJoinable);
    EXPECT_EQ(Rights(kCreatedShare), (std::map<uint64_t, int32_t>{{kHostB, 2}}));

    // Renamed, and the joined share set to cloud.
    NetworkSetInput rename;
    rename.Network = Info(kCreatedShare);
    rename.Network.ShardDBId = added.Network.ShardDBId;
    rename.Network.NetworkDBId = added.Network.NetworkDBId;
    rename.NetworkName = TJUXStringW(u"Neu 2");
    Web(m_hostB.caller->SetNetwork(rename, &status));
    NetworkSetInput cloud;
    cloud.Network = Info(kShare1);
    cloud.IsCloud = true;
    Web(m_hostB.caller->SetNetwork(cloud, &status));
    NextListPoll();
    EXPECT_THAT(m_events.Take(), ElementsAre("cloud 4294967396 on", "list"));
    EXPECT_EQ(std::u16string(Share(kCreatedShare).Name.CStr()), u"Neu 2");
    EXPECT_TRUE(Share(kShare1).HasStorage);
    EXPECT_EQ(Share(kShare1).State, kShareUpToDate);

    // Deleted: the joined one is removed with its event, the listed one without.
    NetworkDeleteInput remove;
    remove.Network = Info(kShare1);
    Web(m_hostB.caller->DeleteNetwork(remove, &status));
    remove.Network = rename.Network;
    Web(m_hostB.caller->DeleteNetwork(remove, &status));
    NextListPoll();
    EXPECT_THAT(m_events.Take(), ElementsAre("removed 4294967396", "list", "list", "list"));
    ShareInfo gone;
    EXPECT_FALSE(m_shares->GetShare(kShare1, gone));
    EXPECT_FALSE(m_shares->GetShare(kCreatedShare, gone));
    EXPECT_TRUE(m_shares->GetShare(kShare2, gone));
    EXPECT_EQ(Preference(u"VersNetworkName"), FakeVersion("name"));
    EXPECT_EQ(m_events.Heard("auth ok"), 0) << "taken above; no second login";
}

TEST_F(MembershipFakeTest, HostsJoiningLeavingAndUnregisteringChangeTheRights) {
    ASSERT_NO_FATAL_FAILURE(Begin(kTwoShares));
    Join(m_hostA, kShare1);
    Join(m_hostF, kShare1);
    Join(m_hostB, kShare2);
    JoinedHere(kShare1, u"Docs \u00e9");
    m_app->OnEngineStarted(true);
    m_app->StartPolling();
    Connect();
    LogIn();
    Idle(1, 1);
    Idle(2, 1);
    EXPECT_EQ(Rights(kShare1), (std::map<uint64_t, int32_t>{{kHostA, 2}, {kHostF, 2}}));
    EXPECT_EQ(Rights(kShare2), (std::map<uint64_t, int32_t>{{kHostB, 2}}));
    ClientInfo client;
    ASSERT_TRUE(m_database.getClient(kHostB, client));
    EXPECT_EQ(std::u16string(client.ClientName.CStr()), u"laptop") << "named by the host list";
    EXPECT_TRUE(client.IsOwn);
    ASSERT_TRUE(m_database.getClient(kHostF, client));
    EXPECT_FALSE(client.IsOwn);

    // The other computer joins the first share too, with jobs queued from it in both.
    Join(m_hostB, kShare1);
    NextListPoll();
    EXPECT_EQ(Rights(kShare1), (std::map<uint64_t, int32_t>{{kHostA, 2}, {kHostB, 2}, {kHostF, 2}}));
    FileState job(0, kShare1, TJUXStringW(u"a.txt"), false, false, 42, 0, 133485408000000000ull);
    const uint64_t jobInShare1 = m_database.insertJob(kHostB, job);
    job.shareId = kShare2;
    const uint64_t jobInShare2 = m_database.insertJob(kHostB, job);

    // It leaves the first share: rights 1 there, its jobs there gone, the others kept.
    Leave(m_hostB, kShare1);
    NextListPoll();
    EXPECT_EQ(Rights(kShare1), (std::map<uint64_t, int32_t>{{kHostA, 2}, {kHostB, 1}, {kHostF, 2}}));
    JobMap jobs;
    m_database.getJobsOfClient(kHostB, jobs);
    EXPECT_EQ(jobs.count(jobInShare1), 0u);
    EXPECT_EQ(jobs.count(jobInShare2), 1u);
    EXPECT_EQ(Preference(u"VersNetworkMember"), FakeVersion("member"));

    // An unchanged poll sends the stored versions and changes nothing, not even what we changed here.
    m_database.setShareAccessList(kShare1, 1, {kHostF});
    const int hostCalls = Calls("sy_GetHostList");
    NextListPoll();
    EXPECT_EQ(Calls("sy_GetHostList"), hostCalls + 1);
    EXPECT_EQ(Rights(kShare1)[kHostF], 1);
    EXPECT_THAT(Received(), testing::HasSubstr("DBCALL:sy_NetworksMemberList_v2\n-ID:"));
    EXPECT_THAT(Sent(), testing::HasSubstr("-OUTPARAMS:1\n--" + FakeVersion("member") + "\n-RESULTSET:0,3,0\n\n"));
    m_database.setShareAccessList(kShare1, 2, {kHostF});

    // The other computer is unregistered: it loses its rights and its row; the friend's computer stays.
    DWORD status = 0;
    Web(m_hostB.caller->UnregisterHostV3(&status));
    NextListPoll();
    EXPECT_FALSE(m_database.getClient(kHostB, client));
    EXPECT_EQ(Rights(kShare1), (std::map<uint64_t, int32_t>{{kHostA, 2}, {kHostF, 2}}));
    EXPECT_TRUE(Rights(kShare2).empty());
    EXPECT_TRUE(m_database.getClient(kHostF, client));
    EXPECT_EQ(Preference(u"VersHost"), FakeVersion("host"));

    // Everybody leaves: a new membership version without rows clears every member of every share; the
    // share joined here becomes joinable (no removal event).
    Leave(m_hostA, kShare1);
    Leave(m_hostF, kShare1);
    m_events.Take();
    NextListPoll();
    EXPECT_EQ(Rights(kShare1), (std::map<uint64_t, int32_t>{{kHostA, 1}, {kHostF, 1}}));
    EXPECT_EQ(Share(kShare1).State, kShareJoinable);
    EXPECT_THAT(m_events.Take(), ElementsAre("list"));
    EXPECT_EQ(Preference(u"VersNetworkMember"), FakeVersion("member"));
}

TEST_F(MembershipFakeTest, LoginsUpdateOnceAndThePollsRunOnlyWhenStartedAndPolling) {
    ASSERT_NO_FATAL_FAILURE(Begin(kTwoShares));
    // Reconnects come at once, so the test needs no clock move for them.
    Must(R"({"cmd": "gateway_keepalive", "interval": 30000, "timeout": 60000, "reconnect": 0})");
    Join(m_hostF, kShare1);

    // The first login's membership update fails: no event, no threads, and its version is not stored,
    // while the name list's, applied, is.
    Must(R"({"cmd": "gateway_fault", "procedure": "sy_NetworksMemberList_v2", "kind": "retval", "value": 3})");
    m_app->StartPolling();
    Connect();
    Must(R"({"cmd": "gateway_wait", "for": "calls", "count": 2})");
    Settle();
    EXPECT_EQ(m_events.Heard("auth ok"), 0);
    for (uint16_t type : {1, 2, 3}) EXPECT_EQ(m_app->CallSPIdlePassesForTesting(type), -1) << type;
    EXPECT_EQ(Preference(u"VersNetworkName"), FakeVersion("name"));
    EXPECT_EQ(Preference(u"VersNetworkMember"), "(none)");
    EXPECT_TRUE(Rights(kShare1).empty());

    // The gateway handed out a DB id at the login: stored with the host id, the next login sends it.
    EXPECT_EQ(m_identity->snapshot()->DBID, 1u);
    EXPECT_EQ(m_identity->snapshot()->HostID, int64_t(kHostA));
    EXPECT_EQ(m_root.GetChild(u"DBID", false)->GetInt(0), 1);

    // The next login makes them. The engine has not started: their first passes call nothing.
    Must(R"({"cmd": "gateway_close"})");
    LogIn();
    EXPECT_THAT(Received(), testing::HasSubstr("CLIENTID:4294967307\nDBID:1\nCOMPUTERID:"));
    for (uint16_t type : {1, 2, 3}) Idle(type, 1);
    EXPECT_EQ(Preference(u"VersNetworkMember"), FakeVersion("member"));
    EXPECT_EQ(Rights(kShare1), (std::map<uint64_t, int32_t>{{kHostF, 2}}));
    EXPECT_EQ(Calls("sy_GetHostList"), 0);
    EXPECT_EQ(Calls("sy_SetHostOSType"), 0);
    EXPECT_EQ(Calls("sy_NetworkNameListFromHost"), 2);
    EXPECT_EQ(Calls("sy_NetworksMemberList_v2"), 2);
    NextListPoll();
    EXPECT_EQ(Calls("sy_GetHostList") + Calls("sy_NetworkNameListFromHost"), 2);

    // Started: the next period polls.
    m_app->OnEngineStarted(true);
    NextListPoll();
    EXPECT_EQ(Calls("sy_GetHostList"), 1);
    EXPECT_EQ(Calls("sy_NetworkNameListFromHost"), 3);
    EXPECT_EQ(Calls("sy_NetworksMemberList_v2"), 3);
    EXPECT_EQ(m_events.Heard("auth ok"), 1);

    // Polling off: periods pass without list calls...
    m_app->StopPolling();
    EXPECT_EQ(m_app->CallSPIdlePassesForTesting(1), -1);
    EXPECT_EQ(m_app->CallSPIdlePassesForTesting(2), -1);
    m_clock.Advance(kListPeriodMs);
    m_clock.Advance(kListPeriodMs);
    Settle();
    // ...yet a new login updates the name and membership lists once.
    NetworkAddInput add;
    add.NetworkName = TJUXStringW(u"Neu");
    NetworkAddOutput added;
    DWORD status = 0;
    Web(m_hostB.caller->AddNetwork(add, added, &status));
    m_events.Take();
    Must(R"({"cmd": "gateway_close"})");
    LogIn();
    EXPECT_THAT(m_events.Take(), ElementsAre("list", "list", "auth ok"));
    EXPECT_EQ(Share(kCreatedShare).State, kShareJoinable);
    EXPECT_EQ(Rights(kCreatedShare), (std::map<uint64_t, int32_t>{{kHostB, 2}}));
    EXPECT_EQ(Calls("sy_GetHostList"), 1);
    EXPECT_EQ(Calls("sy_NetworkNameListFromHost"), 4);
    EXPECT_EQ(Calls("sy_NetworksMemberList_v2"), 4);
    EXPECT_EQ(Preference(u"VersNetworkName"), FakeVersion("name"));
    EXPECT_EQ(Preference(u"VersNetworkMember"), FakeVersion("member"));
}

// The reports run hourly: share sizes at most once a day while they changed, the operating system once
// (that nothing goes while the gateway is away: engine/core/membership_test.cpp).
TEST_F(MembershipFakeTest, ReportsOverFortyEightHours) {
    constexpr uint64_t kShares = 501;
    std::string shares = R"("shares": [)";
    for (uint64_t id = 1; id <= kShares; ++id) {
        shares += (id > 1 ? ", " : "") + std::string(R"({"id": )") + std::to_string(id) +
                  R"(, "owner": "ann@example.test", "is_cloud": false})";
    }
    ASSERT_NO_FATAL_FAILURE(Begin(shares + "]"));
    m_app->OnEngineStarted(true);
    Connect();
    LogIn();
    Idle(3, 1);
    // The login listed the shares here; now they hold files.
    for (uint64_t id = 1; id <= kShares; ++id) {
        FileState file(0, id, TJUXStringW(u"f"), false, false, id, 0, 133485408000000000ull);
        m_database.insertFileEntry(file);
    }
    auto reports = [this](const char* procedure) {
        std::vector<Json::Value> found;
        const Json::Value state = State();
        for (const Json::Value& report : state["gateway"]["reports"]) {
            if (report["procedure"].asString() == procedure) found.push_back(report);
        }
        return found;
    };
    for (int hour = 1; hour <= 48; ++hour) {
        if (hour == 4) {
            FileState more(0, 1, TJUXStringW(u"g"), false, false, 5, 0, 133485408000000000ull);
            m_database.insertFileEntry(more);
        }
        Step(kReportPeriodMs, {3});
        // Looked at where it may change: sent in the first hour, due again at hour 25.
        if (hour == 1 || hour == 24) {
            EXPECT_EQ(Calls("sy_ShareTrackingSet"), 1) << hour;
        }
        if (hour == 25) {
            EXPECT_EQ(Calls("sy_ShareTrackingSet"), 2) << hour;
        }
    }
    const std::vector<Json::Value> sizes = reports("sy_ShareTrackingSet");
    ASSERT_EQ(sizes.size(), 2u);
    ASSERT_EQ(sizes[0]["rows"].size(), 500u) << "at most 500 shares a report";
    EXPECT_EQ(Json::FastWriter().write(sizes[0]["rows"][0]), "[1,1]\n");
    EXPECT_EQ(Json::FastWriter().write(sizes[0]["rows"][499]), "[500,500]\n");
    // The next day: the share that grew and the one left over.
    EXPECT_EQ(Json::FastWriter().write(sizes[1]["rows"]), "[[1,6],[501,501]]\n");
    EXPECT_EQ(reports("sy_SetHostOSType").size(), 1u);
}

}  // namespace
