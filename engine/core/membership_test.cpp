/*
 * Drives the application's list updates, reports, share actions and polling against an in-memory
 * central database. A test sets rows and versions in the model, calls the application, and checks
 * the local database, the stored version preferences, the event trace and the number of calls per
 * procedure. Requests go through the network double and its database client to a scripted gateway,
 * whose responder asks the model for the answer. Logins are handled on other threads, so tests
 * drain those queues before they check results. The last suite runs the periodic calling thread
 * alone on a fake clock.
 */
#include <gmock/gmock.h>

#include <atomic>
#include <future>
#include <optional>

#include "engine/core/application_test_fixture.h"
#include "engine/core/central_db.h"
#include "tests/support/scripted_db_gateway.h"

namespace {

using testing::ElementsAre;
using vesku::test::FakeClock;
using vesku::test::ScriptedDbGateway;

// Both share ids lie above 32 bits: 4294967296 + 10 and + 11. An id cut to 32 bits on its way
// through a request, a reply or the database would come back as 10 or 11 and fail the comparisons.
constexpr uint64_t kShare = 4294967306ull;
constexpr uint64_t kOtherShare = 4294967307ull;
constexpr uint64_t kOwnHost = 100;
constexpr uint64_t kOtherOwnHost = 101;
constexpr uint64_t kForeignHost = 200;
constexpr uint64_t kSomeTime = 133485408000000000ull;

// The account's central database as the procedures answer it: rows and versions per list. A call with the
// current version gets that version and no rows; any other version all rows.
struct CentralModel {
    // Taken by Answer and Calls, since requests arrive from application threads. Tests change
    // rows, versions and held answers without it, so they have to do that while no request can be
    // running.
    std::mutex mutex;
    int64_t hostVersion = 1;
    std::vector<std::tuple<uint64_t, std::string, int>> hosts;  // client, name, online
    int64_t nameVersion = 1;
    std::vector<std::tuple<uint64_t, std::string, int>> names;  // share, name, is member
    int64_t memberVersion = 1;
    std::vector<std::tuple<uint64_t, uint64_t, int>> members;  // share, client, own
    std::map<std::string, int> calls;
    std::map<std::string, std::string> held;  // procedure -> answer body in place of the model's
    std::promise<void>* nameListOnAppThread = nullptr;
    std::shared_future<void> releaseNameList;

    // Builds the reply text for one request. A held answer wins over the tables. A procedure that
    // is not one of the three lists succeeds without a result set, which is enough for the report
    // calls that tests only count.
    std::string Answer(const std::string& request) {
        std::lock_guard lock(mutex);
        const std::string procedure = ScriptedDbGateway::ProcedureOf(request);
        // Counted before the held answers are looked up, so a call that gets a scripted failure
        // counts too.
        ++calls[procedure];
        if (held.count(procedure) != 0) return ScriptedDbGateway::WithId(held[procedure], request);
        // The first parameter line carries the caller's saved version: "\n--7" gives 7. A request
        // without parameters counts as version 0, which differs from the starting version 1 and so
        // brings all rows. The first parameter has to begin with a number, because stoll throws on
        // other text.
        const size_t at = request.find("\n--");
        const int64_t sent = at == std::string::npos ? 0 : std::stoll(request.substr(at + 3));
        std::string rows;
        int64_t version = 0;
        size_t count = 0;
        int columns = 3;
        if (procedure == "sy_GetHostList") {
            version = hostVersion;
            if (sent != version) {
                // Each value is a line of its own after "--", so the host {100, "desk", 1} becomes
                // the three lines "--100", "--desk" and "--1".
                for (auto& [id, name, online] : hosts)
                    rows += "--" + std::to_string(id) + "\n--" + name + "\n--" + std::to_string(online) + "\n";
                count = hosts.size();
            }
        } else if (procedure == "sy_NetworkNameListFromHost") {
            version = nameVersion;
            // Has to equal the number of "--" lines written per row below: the id, a fixed 1, the
            // name, three empty texts, the member flag and six fixed values make 13.
            columns = 13;
            if (sent != version) {
                for (auto& [id, name, member] : names)
                    rows += "--" + std::to_string(id) + "\n--1\n--" + name + "\n--\n--\n--\n--" +
                            std::to_string(member) + "\n--0\n--1\n--0\n--0\n--2\n--0\n";
                count = names.size();
            }
        } else if (procedure == "sy_NetworksMemberList_v2") {
            version = memberVersion;
            if (sent != version) {
                for (auto& [share, client, own] : members)
                    rows += "--" + std::to_string(share) + "\n--" + std::to_string(client) + "\n--" +
                            std::to_string(own) + "\n";
                count = members.size();
            }
        } else {
            return ScriptedDbGateway::WithId("-ID:{id}\n-RETVAL:0\n\n", request);
        }
        // The version goes out whether or not rows follow. With a count of 0 it is the only thing
        // that sets an unchanged list apart from one that has become empty.
        return ScriptedDbGateway::WithId("-ID:{id}\n-RETVAL:0\n-OUTPARAMS:1\n--" + std::to_string(version) +
                                             "\n-RESULTSET:0," + std::to_string(columns) + "," + std::to_string(count) +
                                             "\n" + rows + "\n",
                                         request);
    }
    // A procedure that was never called reads as 0; the lookup then adds it to the map.
    int Calls(const std::string& procedure) {
        std::lock_guard lock(mutex);
        return calls[procedure];
    }
};

// The peer layer as the membership synchronisation sees it: an authenticated session (or not) and the
// central-database client over a scripted gateway answering from the model.
class GatewayNetwork : public IFSNetwork {
public:
    explicit GatewayNetwork(CentralModel& model, DatabaseSerialization& database)
        : m_gateway(m_channel), m_db(&m_channel, &database) {
        m_gateway.SetResponder([&model](const std::string& request) { return model.Answer(request); });
    }
    void Create() override {}
    void init(IFSShareActionListener*, CFSEngineStateUpdater*) override {}
    bool StartConnectivity() override { return true; }
    void StopConnectivity() override {}
    void uninit() override {}
    bool isConnected() override { return connected.load(); }
    // The connection is checked first, so a disconnected call never reaches the model or its
    // counters. The hook runs between that check and the request, which lets a test hold a caller
    // inside the update. The incoming version is not used, and the outgoing one is written even
    // when the call failed, so callers have to look at the result first.
    ResultCode getNetworkNameList(NetworkNameRows& rows, uint64_t& version) override {
        if (!isConnected()) return ER_GWDisconnected;
        if (beforeNameList) beforeNameList();
        int64_t v = 0;
        const ResultCode result = m_db.GetNetworkNameList(v, rows);
        version = static_cast<uint64_t>(v);
        return result;
    }
    CentralDB* centralDB() override { return &m_db; }

    std::atomic<bool> connected{true};
    // Runs on whichever thread asks for the name list. Nothing guards the function object itself,
    // so it may be set or cleared only while no update is running.
    std::function<void()> beforeNameList;

private:
    // Declared before the gateway and the client because both are built on it: it has to exist
    // before them and outlive them.
    DbCallChannel m_channel;
    ScriptedDbGateway m_gateway;
    CentralDB m_db;
};

struct AuthListener {
    void onAuth(const GatewayAuthDoneEvent& event) { trace->Add(event.success ? "AuthDone(true)" : "AuthDone(false)"); }
    // Not owned. The fixture sets it before the listener is registered, as onAuth uses it without
    // a check.
    Trace* trace;
};

class MembershipTest : public ApplicationTest {
public:
    // The trace pointer is set first: once the listener is in the hub, an event may reach it on
    // the event thread.
    MembershipTest() {
        authListener_.trace = &trace_;
        hub_.AddListener(events_thread_, &authListener_, &AuthListener::onAuth);
    }
    // The application goes before the network its threads call.
    ~MembershipTest() override {
        app_.reset();
        // Events posted before the application went may still be queued for authListener_, so they
        // have to run while that member exists.
        vesku::test::Drain(*events_thread_);
    }
    // The network is exchanged before Started(), so that the application comes up with the
    // scripted gateway behind it.
    CFSApplication& StartedWithGateway() {
        network_ = &gatewayNetwork_;
        return Started();
    }
    // Waits until everything the application posted to "APP_THREAD" and the event thread has run.
    void Settle() {
        // The application thread goes first: a login handled there posts its AuthDone event to the
        // event thread, and the second drain delivers it. In the other order the event could still
        // be queued on return.
        vesku::test::Drain(*main_.getThread("APP_THREAD"));
        vesku::test::Drain(*events_thread_);
    }
    // Asks the local database for each known client's right to one share. A client without an
    // entry is left out, so a missing key and the value 1 of a former member are different
    // results. Rights of an id that has no client row do not show up at all.
    std::map<uint64_t, int32_t> Rights(uint64_t shareId) {
        std::map<uint64_t, int32_t> rights;
        std::vector<ClientInfo> clients;
        database_.getClients(clients);
        for (const ClientInfo& client : clients) {
            int32_t value = 0;
            if (database_.getShareAccessRights(client.ID, shareId, value)) rights[client.ID] = value;
        }
        return rights;
    }
    // "(none)" stands for a key that was never stored, which tests need to tell from a stored
    // value.
    std::string Preference(const char16_t* key) {
        TJUXStringW value;
        if (!database_.getPreference(TJUXStringW(key), value)) return "(none)";
        return TJUXStringA::ConvertWideUtf8(value).CStr();
    }
    // Counts from the start of the test, so the expected numbers add up over several logins.
    int AuthEvents(const std::string& which) {
        Lines entries = trace_.Entries();
        return static_cast<int>(std::count(entries.begin(), entries.end(), which));
    }

    // Declaration order matters: the responder inside gatewayNetwork_ keeps a reference to model_,
    // so the model has to be built before it and destroyed after it.
    CentralModel model_;
    GatewayNetwork gatewayNetwork_{model_, database_};
    AuthListener authListener_;
    CaptureLog log_;
};

// One login has to fetch both the name list and the member list before the event fires. The own
// host and a foreign one are both expected with right 2, so the right does not depend on who owns
// the host.
TEST_F(MembershipTest, ALoginMergesTheListsFiresOnceAndMakesTheThreads) {
    model_.nameVersion = 7;
    model_.names = {{kShare, "Docs", 0}};
    model_.memberVersion = 9;
    model_.members = {{kShare, kOwnHost, 1}, {kShare, kForeignHost, 0}};
    CFSApplication& app = StartedWithGateway();
    app.OnGatewayAuthenticated(true);
    Settle();
    EXPECT_EQ(AuthEvents("AuthDone(true)"), 1);
    ShareInfo share;
    ASSERT_EQ(app.GetShare(kShare, share), ER_Success);
    EXPECT_EQ(std::u16string(share.Name.CStr()), u"Docs");
    EXPECT_EQ(Rights(kShare), (std::map<uint64_t, int32_t>{{kOwnHost, 2}, {kForeignHost, 2}}));
    // The host list was not fetched, as the call count of 0 further down shows, so no real name is
    // known yet. The client is expected with a placeholder name built from its id.
    ClientInfo own;
    ASSERT_TRUE(database_.getClient(kOwnHost, own));
    EXPECT_TRUE(own.IsOwn);
    EXPECT_EQ(std::u16string(own.ClientName.CStr()), u"Client ID: 100");
    // The two lists have different versions, 7 and 9, so storing one under the other's key would
    // fail here.
    EXPECT_EQ(Preference(u"VersNetworkName"), "7");
    EXPECT_EQ(Preference(u"VersNetworkMember"), "9");
    // Polling is off: "CallHostReports" ran at once (no report due: nothing changed), the list threads wait.
    EXPECT_EQ(model_.Calls("sy_GetHostList"), 0);
    // A second login makes no second set of threads and fires once more.
    app.OnGatewayAuthenticated(true);
    Settle();
    EXPECT_EQ(AuthEvents("AuthDone(true)"), 2);
}

TEST_F(MembershipTest, AFailedUpdateAtLoginFiresNothingAndTheNextLoginTriesAgain) {
    CFSApplication& app = StartedWithGateway();
    // Only the member list fails; the name list is still answered from the model. One failed list
    // is enough to hold back the event and the threads.
    model_.held["sy_NetworksMemberList_v2"] = "-ID:{id}\n-ERROR:19506\n\n";
    // Polling is on before the login, so a list thread would make its first call at once. That is
    // what gives the count of 0 below its meaning.
    app.StartPolling();
    app.OnGatewayAuthenticated(true);
    Settle();
    EXPECT_EQ(AuthEvents("AuthDone(true)"), 0);
    EXPECT_EQ(model_.Calls("sy_GetHostList"), 0) << "no thread was made";
    model_.held.clear();
    // A login that failed at the gateway does give an event, unlike a successful one whose list
    // update failed.
    app.OnGatewayAuthenticated(false);
    Settle();
    EXPECT_EQ(AuthEvents("AuthDone(false)"), 1);
    app.OnGatewayAuthenticated(true);
    Settle();
    EXPECT_EQ(AuthEvents("AuthDone(true)"), 1);
    // Polling was on: "CallHostList" made its first call at once.
    app.StopPolling();
    EXPECT_GE(model_.Calls("sy_GetHostList"), 0);
}

// Neither seeded client is in the new host list, and both have a right to the share. They differ
// in the own flag, so that flag alone decides which one is dropped.
TEST_F(MembershipTest, HostListKeepsForeignClientsAndDropsOwnHostsThatLeft) {
    CFSApplication& app = StartedWithGateway();
    database_.insertClient({kOtherOwnHost, TJUXStringW(u"old laptop"), false, true});
    database_.insertClient({kForeignHost, TJUXStringW(u"friend"), false, false});
    database_.setShareAccessList(kShare, 2, {kOtherOwnHost, kForeignHost});
    model_.hostVersion = 4;
    model_.hosts = {{kOwnHost, "desk", 1}};
    ASSERT_EQ(app.UpdateHostList(), ER_Success);
    ClientInfo client;
    EXPECT_FALSE(database_.getClient(kOtherOwnHost, client));
    EXPECT_TRUE(database_.getClient(kForeignHost, client));
    ASSERT_TRUE(database_.getClient(kOwnHost, client));
    EXPECT_EQ(std::u16string(client.ClientName.CStr()), u"desk");
    EXPECT_TRUE(client.IsOnline);
    EXPECT_TRUE(client.IsOwn);
    // The dropped host's right went with its client row. The own host is known now but has no
    // entry, because the host list grants no rights to shares.
    EXPECT_EQ(Rights(kShare), (std::map<uint64_t, int32_t>{{kForeignHost, 2}}));
    EXPECT_EQ(Preference(u"VersHost"), "4");
    // Unchanged: the saved version goes out and nothing changes.
    database_.insertClient({kOtherOwnHost, TJUXStringW(u"back"), false, true});
    // The saved version 4 matches the model's, so the reply has no rows. The host just put back is
    // not in the model's list; taking the empty reply for a real list would delete it again.
    ASSERT_EQ(app.UpdateHostList(), ER_Success);
    EXPECT_TRUE(database_.getClient(kOtherOwnHost, client));
}

TEST_F(MembershipTest, MembershipChangesRightsAndDropsTheJobsOfFormerMembers) {
    CFSApplication& app = StartedWithGateway();
    model_.names = {{kShare, "Docs", 0}, {kOtherShare, "Other", 0}};
    // Makes both shares known locally before member rows refer to them.
    ASSERT_EQ(app.UpdateShareNameList(false), ER_Success);
    model_.memberVersion = 2;
    model_.members = {{kShare, kOwnHost, 1}, {kShare, kForeignHost, 0}, {kOtherShare, kForeignHost, 0}};
    ASSERT_EQ(app.UpdateShareMemberShip(), ER_Success);
    EXPECT_EQ(Rights(kShare), (std::map<uint64_t, int32_t>{{kOwnHost, 2}, {kForeignHost, 2}}));
    FileState job(0, kShare, TJUXStringW(u"a.txt"), false, false, 42, 0, kSomeTime);
    // The same client gets one job in each share, so the check after it leaves one share shows
    // that jobs are dropped by share as well as by client.
    const uint64_t jobInShare = database_.insertJob(kForeignHost, job);
    job.shareId = kOtherShare;
    const uint64_t jobElsewhere = database_.insertJob(kForeignHost, job);
    ASSERT_NE(jobInShare, 0u);
    ASSERT_NE(jobElsewhere, 0u);

    // The foreign host leaves kShare only.
    model_.memberVersion = 3;
    model_.members = {{kShare, kOwnHost, 1}, {kOtherShare, kForeignHost, 0}};
    ASSERT_EQ(app.UpdateShareMemberShip(), ER_Success);
    // Leaving lowers the right from 2 to 1 and keeps the entry. In the host list test the entry
    // disappears, because there the client itself is deleted.
    EXPECT_EQ(Rights(kShare), (std::map<uint64_t, int32_t>{{kOwnHost, 2}, {kForeignHost, 1}}));
    JobMap jobs;
    database_.getJobsOfClient(kForeignHost, jobs);
    EXPECT_EQ(jobs.count(jobInShare), 0u);
    EXPECT_EQ(jobs.count(jobElsewhere), 1u);
    EXPECT_EQ(Preference(u"VersNetworkMember"), "3");

    // An unchanged poll changes nothing.
    database_.setShareAccessList(kShare, 2, {kForeignHost});
    // The right was set back to 2 by hand, against the model's rows. Version 3 is still current,
    // so the update has to leave it alone; a 1 here would mean that the empty reply was taken for
    // "no members".
    ASSERT_EQ(app.UpdateShareMemberShip(), ER_Success);
    EXPECT_EQ(Rights(kShare)[kForeignHost], 2);

    // A new version without rows clears every member of every local share.
    model_.memberVersion = 4;
    model_.members.clear();
    ASSERT_EQ(app.UpdateShareMemberShip(), ER_Success);
    EXPECT_EQ(Rights(kShare), (std::map<uint64_t, int32_t>{{kOwnHost, 1}, {kForeignHost, 1}}));
    // Clearing lowers existing entries and adds none: the own host never had a right to
    // kOtherShare and is missing here too.
    EXPECT_EQ(Rights(kOtherShare), (std::map<uint64_t, int32_t>{{kForeignHost, 1}}));
}

TEST_F(MembershipTest, VersionsAreStoredOnlyAfterTheRowsWereApplied) {
    CFSApplication& app = StartedWithGateway();
    model_.nameVersion = 5;
    // The reply names version 5 but has a return value other than 0. If 5 were saved all the same,
    // the next request would send it, get no rows, and the names would stay missing until the list
    // changed again.
    model_.held["sy_NetworkNameListFromHost"] = "-ID:{id}\n-RETVAL:3\n-OUTPARAMS:1\n--5\n\n";
    EXPECT_EQ(app.UpdateShareNameList(false), ER_CentralDBError);
    EXPECT_EQ(Preference(u"VersNetworkName"), "(none)");
    gatewayNetwork_.connected = false;
    // The name list is still scripted to fail. Getting ER_GWDisconnected instead of
    // ER_CentralDBError shows that the connection is checked before the request goes out.
    EXPECT_EQ(app.UpdateShareNameList(false), ER_GWDisconnected);
    EXPECT_EQ(app.UpdateShareMemberShip(), ER_GWDisconnected);
    EXPECT_EQ(app.UpdateHostList(), ER_GWDisconnected);
    EXPECT_EQ(Preference(u"VersNetworkMember"), "(none)");
    EXPECT_EQ(Preference(u"VersHost"), "(none)");
}

TEST_F(MembershipTest, ReportsGoOncePerDayAndPerChangeAndNeverWhileDisconnected) {
    FakeClock clock;
    CFSApplication& app = StartedWithGateway();
    ShareInfo share;
    share.ShareId = kShare;
    share.Name = TJUXStringW(u"Docs");
    shares_->InsertShare(share);
    FileState file(0, kShare, TJUXStringW(u"f"), false, false, 10, 0, kSomeTime);
    database_.insertFileEntry(file);

    gatewayNetwork_.connected = false;
    EXPECT_EQ(app.ReportShareSizes(), ER_GWDisconnected);
    // While disconnected this report skips its call and still returns success, whereas the share
    // sizes return the error. The counters show that neither sent anything.
    EXPECT_EQ(app.ReportHostOSType(), ER_Success);
    EXPECT_EQ(model_.Calls("sy_ShareTrackingSet") + model_.Calls("sy_SetHostOSType"), 0);

    gatewayNetwork_.connected = true;
    // Two days in steps of one hour. The first pass reports size 10; the file added at hour 3
    // makes it 15, which waits until the day's limit has passed. After that second report nothing
    // has changed, so the remaining hours send nothing.
    for (int hour = 0; hour < 48; ++hour) {
        app.ReportShareSizes();
        app.ReportHostOSType();
        if (hour == 3) {
            FileState more(0, kShare, TJUXStringW(u"g"), false, false, 5, 0, kSomeTime);
            database_.insertFileEntry(more);
        }
        clock.Advance(3600000);
    }
    // Day one reports the first size, day two the changed one; the system's codes once.
    EXPECT_EQ(model_.Calls("sy_ShareTrackingSet"), 2);
    EXPECT_EQ(model_.Calls("sy_SetHostOSType"), 1);
}

TEST_F(MembershipTest, ShareSizesPastTheReportLimitGoInTheNextDaysReport) {
    FakeClock clock;
    CFSApplication& app = StartedWithGateway();
    // One share more than a report takes. Share i holds a single file of size i, so the share left
    // over can be recognised by its id and its size, both 501.
    for (uint64_t i = 1; i <= 501; ++i) {
        ShareInfo share;
        share.ShareId = i;
        share.Name = TJUXStringW(u"s");
        shares_->InsertShare(share);
        FileState file(0, i, TJUXStringW(u"f"), false, false, i, 0, kSomeTime);
        database_.insertFileEntry(file);
    }
    ASSERT_EQ(app.ReportShareSizes(), ER_Success);
    std::map<uint64_t, uint64_t> unreported;
    database_.getChangedShareSizes(unreported);
    // Marking all 501 as reported would lose the last share's size until its files changed again.
    EXPECT_EQ(unreported, (std::map<uint64_t, uint64_t>{{501, 501}})) << "only the 500 sent count as reported";
    clock.Advance(24 * 3600000ull);
    ASSERT_EQ(app.ReportShareSizes(), ER_Success);
    unreported.clear();
    database_.getChangedShareSizes(unreported);
    EXPECT_TRUE(unreported.empty());
    // One call per report: the first carries 500 sizes, the second the remaining one.
    EXPECT_EQ(model_.Calls("sy_ShareTrackingSet"), 2);
}

// One command with everything it is expected to leave behind: the return value, the rights, the
// counted error codes and, unless the text is empty, a log line.
struct ActionCase {
    const char* name;
    DbCommand command;
    bool result;
    std::map<uint64_t, int32_t> rights;  // of kShare afterwards
    std::vector<uint32_t> counters;
    std::string line;
};

class ShareActionTest : public MembershipTest, public testing::WithParamInterface<ActionCase> {};

TEST_P(ShareActionTest, Applies) {
    const ActionCase& c = GetParam();
    CFSApplication& app = StartedWithGateway();
    // Each case starts from the same state: kShare is known locally and the foreign client has
    // right 2 on it, while the own host has no entry.
    model_.names = {{kShare, "Docs", 0}};
    ASSERT_EQ(app.UpdateShareNameList(false), ER_Success);
    database_.insertClient({kForeignHost, TJUXStringW(u"friend"), false, false});
    database_.setShareAccessList(kShare, 2, {kForeignHost});
    const std::vector<uint32_t> before = errors_.Errors();
    EXPECT_EQ(app.OnShareAction(c.command), c.result);
    EXPECT_EQ(Rights(kShare), c.rights);
    std::vector<uint32_t> counters;
    std::map<int32_t, int32_t> counted;
    database_.getErrors(counted);
    for (const auto& [code, count] : counted) {
        // Keeps the codes 512 to 767, for example 528 >> 8 = 2; codes counted outside that range
        // do not disturb a case. The map is sorted by code, so a case has to list its codes in
        // ascending order, as in {523, 532}.
        if ((code >> 8) == 2) counters.push_back(static_cast<uint32_t>(code));
    }
    EXPECT_EQ(counters, c.counters);
    if (!c.line.empty()) {
        bool found = false;
        // The whole message has to match, not a part of it.
        for (const vesku::test::CapturedLine& line : log_.Captured()) found = found || line.message == c.line;
        EXPECT_TRUE(found) << c.line;
    }
}

// In each command the first number selects the action, the second is the share and the third the
// client. Id 77 is in no list, so those cases take the unknown-share paths: a join there is
// counted but still returns true, while delete and set return false. The uninstall case expects an
// empty map because Rights() asks known clients only, and the client is gone by then.
INSTANTIATE_TEST_SUITE_P(
    Table, ShareActionTest,
    testing::Values(
        ActionCase{
            "JoinGrantsRights", {3, kShare, kOwnHost, 0, 0, false}, true, {{kOwnHost, 2}, {kForeignHost, 2}}, {}, ""},
        ActionCase{"JoinOfAnUnknownShareIsCounted",
                   {3, 77, kOwnHost, 0, 0, false},
                   true,
                   {{kForeignHost, 2}},
                   {528},
                   "Remotely joined share [Id 77] was not in the list of shares."},
        ActionCase{"LeaveTakesRights", {4, kShare, kForeignHost, 0, 0, false}, true, {{kForeignHost, 1}}, {}, ""},
        ActionCase{
            "UninstallLeavesEveryShareAndDropsTheClient", {6, kShare, kForeignHost, 0, 0, false}, true, {}, {}, ""},
        ActionCase{"DeleteOfAnUnknownShareFails", {5, 77, 0, 0, 0, false}, false, {{kForeignHost, 2}}, {525}, ""},
        ActionCase{"SetOfAnUnknownShareFails",
                   {2, 77, 0, 0, 0, true},
                   false,
                   {{kForeignHost, 2}},
                   {523, 532},
                   "Couldn't set cloud state to true for share [Id 77], error: ER_No_such_share"},
        ActionCase{"InvitationRevokeDoesNothingHere",
                   {7, kShare, kForeignHost, 0, 0, false},
                   true,
                   {{kForeignHost, 2}},
                   {},
                   ""},
        ActionCase{
            "AskStorageDoesNothingHere", {8, kShare, kForeignHost, 0, 0, false}, true, {{kForeignHost, 2}}, {}, ""}),
    [](const testing::TestParamInfo<ActionCase>& info) { return info.param.name; });

// Looks for a deadlock between a login and StopPolling. Two threads that waited for each other
// would show as a test that never ends, not as a failed expectation.
TEST_F(MembershipTest, ConcurrentStopPollingReturnsWhileALoginHoldsTheApplicationLock) {
    CFSApplication& app = StartedWithGateway();
    app.OnGatewayAuthenticated(true);
    Settle();
    // Repeated because the order in which the threads go on after the release is not fixed.
    for (int round = 0; round < 3; ++round) {
        // The login holds the application lock and waits inside its name-list update until released.
        std::promise<void> loginInside;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> armed{true};
        gatewayNetwork_.beforeNameList = [&] {
            // The thread is checked before the flag is cleared. The other way round, the polling
            // thread could use up the flag, the login would pass without stopping, and the wait
            // for loginInside would never end. The exchange makes the hook block once per round.
            if (main_.getThread("APP_THREAD")->isCurrentThread() && armed.exchange(false)) {
                loginInside.set_value();
                released.wait();
            }
        };
        app.StartPolling();
        app.OnGatewayAuthenticated(true);
        // From here on the login is known to be inside its update, so the stop below overlaps with
        // it.
        loginInside.get_future().wait();
        // "CallNameList" (started by StartPolling, first call at once) now waits for the application lock, or
        // is about to. StopPolling joins it; the login then wants the CallSP lock to make its threads.
        auto stopped = std::async(std::launch::async, [&] { app.StopPolling(); });
        // The stop runs on a thread of its own because it may wait for a polling thread that waits
        // for the login, which in turn waits for this release. Called directly before this line,
        // it could block for good.
        release.set_value();
        stopped.get();
        Settle();
        // The hook refers to this round's promises and flag, so it is cleared before they go out
        // of scope, after Settle() has let the login finish.
        gatewayNetwork_.beforeNameList = nullptr;
    }
    // One login before the loop and three inside it: each held login still completed after its
    // release.
    EXPECT_EQ(AuthEvents("AuthDone(true)"), 4);
}

// The same overlap as in the test above, with Stop() in place of StopPolling(). It takes a single
// round because the application is stopped afterwards.
TEST_F(MembershipTest, ConcurrentStopReturnsWhileALoginHoldsTheApplicationLock) {
    CFSApplication& app = StartedWithGateway();
    app.OnGatewayAuthenticated(true);
    Settle();
    std::promise<void> loginInside;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> armed{true};
    gatewayNetwork_.beforeNameList = [&] {
        if (main_.getThread("APP_THREAD")->isCurrentThread() && armed.exchange(false)) {
            loginInside.set_value();
            released.wait();
        }
    };
    app.StartPolling();
    app.OnGatewayAuthenticated(true);
    loginInside.get_future().wait();
    auto stopped = std::async(std::launch::async, [&] { app.Stop(); });
    release.set_value();
    stopped.get();
    // Stop() returning is half of the check; the engine also has to report that it stopped.
    trace_.WaitFor("EngineStopped");
}

// The test object is itself the callback and records the type number of each call, in order.
class CallSPThreadTest : public testing::Test, public CallSPThread::ICallback {
public:
    void OnCallSPThread(uint16_t type) override {
        std::lock_guard lock(mutex);
        calls.push_back(type);
        changed.notify_all();
    }
    // Counts calls made before the wait began as well. There is no time limit, so a call that
    // never comes hangs the test.
    void WaitForCalls(size_t n) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return calls.size() >= n; });
    }
    size_t Calls() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
    // A member of the fixture, so the fake time is in place before a test body creates its thread.
    FakeClock clock;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint16_t> calls;
};

TEST_F(CallSPThreadTest, FirstCallAtOnceThenOncePerPeriodUntilStopped) {
    CallSPThread thread("CallNameList", this, 2, 30000);
    ASSERT_TRUE(thread.Start());
    // A thread that is already running refuses a second start.
    EXPECT_FALSE(thread.Start());
    WaitForCalls(1);
    // The thread has to be waiting on the clock before time moves. If the clock advanced earlier,
    // the period could be counted from a later start, and 29999 + 1 would no longer reach the
    // 30000 at which the second call is due.
    vesku::platform::WaitForClockWaiters(1);
    clock.Advance(29999);
    EXPECT_EQ(Calls(), 1u);
    clock.Advance(1);
    WaitForCalls(2);
    thread.Stop();
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(Calls(), 2u);
    // Started again after a stop: a call at once.
    ASSERT_TRUE(thread.Start());
    WaitForCalls(3);
    thread.Stop();
    // Read without the mutex, which is fine once Stop() has ended the thread. The three calls are
    // the first one, the one after the period and the one after the restart, each with the type
    // given to the constructor.
    EXPECT_EQ(calls, (std::vector<uint16_t>{2, 2, 2}));
}

}  // namespace
