// The central-database client over the real gateway transport against the fake gateway and central database
// of the web-service fake (tests/fakes/gateway): the five procedures' requests as the fake receives them and
// their rows against the fake's model, and a held answer that times out on the fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/central_db.h"
#include "engine/state/database_serialization.h"
#include "platform/time/clock.h"
#include "runtime/containers/locked_heap.h"
#include "runtime/openssl/cert_store.h"
#include "runtime/openssl/rsa.h"
#include "runtime/system/random.h"
#include "tests/e2e/gateway_fake_fixture.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_process.h"
#include "tests/support/random_double.h"
#include "tests/support/recording_error_counter.h"
#include "tests/support/socket_doubles.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"
#include "transport/gateway/sync_network.h"

namespace {

using testing::HasSubstr;

// All three ids lie above 32 bits: 4294967307 is 2^32 + 11, so an id cut to 32 bits anywhere on
// the way would come back as 11 and miss its row. SetUp's seed repeats the numbers as literals, so
// both places have to change together.
constexpr uint64_t kHostA = 4294967307ull;
constexpr uint64_t kHostB = 4294967308ull;
constexpr uint64_t kShare = 4294967396ull;

// Hears only the login; everything else is the transport's.
class LoginWaiter : public ISyncNetworkCB {
public:
    void onClientConnected(CJUXStream*, uint64_t) override {}
    bool onConnectionDropped(CJUXStream*, uint64_t) override { return false; }
    void onGatewayMessage(const char*, size_t) override {}
    void onGatewayConnected(const WCHAR*) override {}
    void onGatewayAuthDone(bool success) override {
        // A promise takes one value: a second successful login on the same waiter would make
        // set_value throw std::future_error. A refused login sets nothing.
        if (success) m_login.set_value();
    }
    bool onDbIdAssigned(uint32_t) override { return true; }
    void onGatewayDisconnected(uint32_t) override {}
    void onNeighboursRequest() override {}
    void onAuthTicket(const char*) override {}
    // get_future may be taken once per promise, so a test calls this once, and SetUp already does.
    // The wait has no time limit and ends only with a successful login.
    void Wait() { m_login.get_future().wait(); }

private:
    std::promise<void> m_login;
};

// Each test gets its own seeded fake, an empty in-memory database and a transport logged in as
// host A. CentralDB sits on top, with its calls going through the transport's channel and its list
// versions kept in the database.
class CentralDBFakeTest : public vesku::test::GatewayFakeFixture {
protected:
    void SetUp() override {
        // One account owns both hosts and the share, which is why the tests expect two host rows
        // and IsOwner on the share. The JSON escapes put non-ASCII letters into the names, so the
        // text conversion is exercised too.
        ASSERT_NO_FATAL_FAILURE(StartFake(
            R"({"cmd": "seed", "accounts": [{"email": "ann@example.test", "password": "pw"}], )"
            R"("hosts": [{"id": 4294967307, "auth_code": "AUTH-A", "account": "ann@example.test", "host_name": "B\u00fcro"}, )"
            R"({"id": 4294967308, "auth_code": "AUTH-B", "account": "ann@example.test", "host_name": "laptop"}], )"
            R"("shares": [{"id": 4294967396, "owner": "ann@example.test", "name": "Docs \u00e9", "shard_db_id": 7}]})",
            {"localhost"}));
        ASSERT_TRUE(m_database.open());
        m_errors.emplace();
        // Start returns 0 before the login is through, so Wait has to follow: a call made earlier
        // could find the gateway not yet authenticated.
        ASSERT_EQ(m_network.Start(HostParams(kHostA, "AUTH-A")), 0u);
        m_login.Wait();
    }
    void TearDown() override {
        // The transport stops first, while the error counter and the database it may still lead to
        // exist. The held-answer test has stopped it already, so this can be a second Stop.
        m_network.Stop();
        m_errors.reset();
        m_database.close();
        JUXRandomPoolResetForTesting();
    }

    vesku::test::CaptureLog m_log;
    DatabaseSerialization m_database{TJUXStringW(u":memory:")};
    // Optional, so that SetUp decides when counting begins and the edge cases can swap in an empty
    // counter between two runs.
    std::optional<vesku::test::RecordingErrorCounter> m_errors;
    LoginWaiter m_login;
    // Declaration order matters here: the transport takes the waiter's address, and m_db takes the
    // transport's channel and the database, so each must be declared after what it uses and is
    // destroyed before it.
    CSyncNetwork m_network{&m_login};
    CentralDB m_db{m_network.GetDbCallChannel(), &m_database};
};

TEST_F(CentralDBFakeTest, TheFiveProceduresRoundTrip) {
    int64_t version = 0;
    HostListRows hosts;
    ASSERT_EQ(m_db.GetHostList(version, hosts), ER_Success);
    EXPECT_GT(version, 0);
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(std::u16string(hosts[kHostA].Name.CStr()), u"B\u00fcro");
    EXPECT_TRUE(hosts[kHostA].IsOnline) << "logged in";
    EXPECT_FALSE(hosts[kHostB].IsOnline);
    // The saved version back: unchanged, no rows.
    m_db.saveVersions(kVersHost, version);
    // hosts still holds the two rows of the first call, so finding it empty afterwards also shows
    // that the call clears its output.
    ASSERT_EQ(m_db.GetHostList(version, hosts), ER_Success);
    EXPECT_EQ(version, 0);
    EXPECT_TRUE(hosts.empty());

    NetworkNameRows names;
    // Versions are saved per list: only kVersHost was stored above, so the name list still arrives
    // in full.
    ASSERT_EQ(m_db.GetNetworkNameList(version, names), ER_Success);
    ASSERT_EQ(names.count(kShare), 1u);
    EXPECT_EQ(std::u16string(names[kShare].Name.CStr()), u"Docs \u00e9");
    EXPECT_TRUE(names[kShare].IsOwner);
    EXPECT_EQ(names[kShare].ShardDBId, 7);

    NetworkMemberRows members;
    ASSERT_EQ(m_db.GetNetworksMembersList(version, members), ER_Success);

    ASSERT_EQ(m_db.ShareTrackingSet({{kShare, 12345}}), ER_Success);
    // The first argument goes out as its four bytes, lowest first: 0x0A000100 gives 0, 1, 0, 10,
    // and 19045 follows as the fifth value.
    ASSERT_EQ(m_db.SetHostOSType(0x0A000100, 19045), ER_Success);

    // The texts went out as UTF-8 bytes; the reports' values as the fake read them.
    const std::string sent = Sent();
    EXPECT_THAT(sent, HasSubstr("\n--B\xC3\xBCro\n--1\n"));
    EXPECT_THAT(sent, HasSubstr("\n--Docs \xC3\xA9\n"));
    const std::string received = Received();
    // The match stops at the ID, so it doesn't depend on the number this call was given; the
    // parameters are matched separately.
    EXPECT_THAT(received, HasSubstr("DBCALL:sy_ShareTrackingSet\n-ID:"));
    EXPECT_THAT(received, HasSubstr("-PARAMS:3    \n--2;1\n--4294967396\n--12345\n\n"));
    EXPECT_THAT(received, HasSubstr("DBCALL:sy_SetHostOSType\n-ID:"));
    EXPECT_THAT(received, HasSubstr("-PARAMS:5    \n--0\n--1\n--0\n--10\n--19045\n\n"));
    const Json::Value state = State();
    const Json::Value& reports = state["gateway"]["reports"];
    // Only the two reporting procedures are recorded here; the four list calls before them add
    // nothing.
    ASSERT_EQ(reports.size(), 2u) << reports;
    EXPECT_EQ(reports[0]["procedure"].asString(), "sy_ShareTrackingSet");
    // FastWriter writes compact JSON with a newline at the end, so one string comparison covers
    // the row count, the order and the full 64-bit id.
    EXPECT_EQ(Json::FastWriter().write(reports[0]["rows"]), "[[4294967396,12345]]\n");
    EXPECT_EQ(reports[0]["host"].asUInt64(), kHostA);
    EXPECT_EQ(reports[1]["procedure"].asString(), "sy_SetHostOSType");
    EXPECT_EQ(Json::FastWriter().write(reports[1]["values"]), "[0,1,0,10,19045]\n");
}

TEST_F(CentralDBFakeTest, AHeldAnswerTimesOutAfterSixtySecondsOfFakeTime) {
    Must(R"({"cmd": "gateway_fault", "procedure": "sy_GetHostList", "kind": "hold"})");
    // The call blocks until it is answered or times out, so it runs on its own thread while this
    // one moves the clock.
    auto call = std::async(std::launch::async, [this] {
        int64_t version = 0;
        HostListRows hosts;
        return m_db.GetHostList(version, hosts);
    });
    Must(R"({"cmd": "gateway_wait", "for": "held", "count": 1})");
    // The call is listed (and its deadline taken) under the channel's mutex before it waits.
    while (m_network.GetDbCallChannel()->WaitingCount() == 0) std::this_thread::yield();
    // Advancing before the call had taken its deadline would only move the deadline along with the
    // clock, and the call would go on waiting.
    m_clock.Advance(kDbCallTimeoutMs);
    EXPECT_EQ(call.get(), ER_CentralDBError);
    EXPECT_EQ(m_errors->Errors(), (std::vector<uint32_t>{0xC04}));
    EXPECT_THAT(m_log.Messages(), testing::Contains("Couldn't get host list, error 19507, Call timed out"));
    // The late answer finds nobody; the connection goes on serving calls.
    Must(R"({"cmd": "gateway_release"})");
    int64_t version = 0;
    HostListRows hosts;
    EXPECT_EQ(m_db.GetHostList(version, hosts), ER_Success);
    EXPECT_EQ(hosts.size(), 2u);

    // Held again, and the transport stopped meanwhile: the call ends at once, and so does the stop.
    Must(R"({"cmd": "gateway_fault", "procedure": "sy_GetHostList", "kind": "hold"})");
    auto held = std::async(std::launch::async, [this] {
        int64_t v = 0;
        HostListRows rows;
        return m_db.GetHostList(v, rows);
    });
    Must(R"({"cmd": "gateway_wait", "for": "held", "count": 1})");
    while (m_network.GetDbCallChannel()->WaitingCount() == 0) std::this_thread::yield();
    // The fake clock stands still this time, so only the stop can end the wait; the log line then
    // says off line instead of timed out.
    m_network.Stop();
    EXPECT_EQ(held.get(), ER_CentralDBError);
    EXPECT_THAT(m_log.Messages(), testing::Contains("Couldn't get host list, error 19501, CDB is off line"));
}

// The client's edge cases with the fake answering, one connection for all, each case with fresh counters.
TEST_F(CentralDBFakeTest, EdgeCasesAgainstTheFake) {
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    // Counts the calls that reached the fake. Comparing it before and after shows that a call was
    // settled in the client without being sent.
    auto calls = [this] { return GatewayLog()["counters"]["calls"].asInt(); };
    // The order matters: the cases share one connection, database and fake, the 501-share case
    // expects no earlier report, and the last one cuts the connection for good.
    const Case cases[] = {
        {"the name list answered with the version sent and no rows is version 0",
         [&] {
             int64_t version = 0;
             NetworkNameRows names;
             ASSERT_EQ(m_db.GetNetworkNameList(version, names), ER_Success);
             ASSERT_GT(version, 0);
             m_db.saveVersions(kVersNetworkName, version);
             ASSERT_EQ(m_db.GetNetworkNameList(version, names), ER_Success);
             EXPECT_EQ(version, 0);
             EXPECT_TRUE(names.empty());
         }},
        {"501 shares send 500 rows and say so",
         [&] {
             std::vector<ShareSizeRow> sizes;
             // Row i carries size i * 10, so the last row kept, at index 499, must read
             // [500,5000]; this shows that the cut drops the end of the list.
             for (uint64_t i = 1; i <= 501; ++i) sizes.push_back({i, i * 10});
             ASSERT_EQ(m_db.ShareTrackingSet(sizes), ER_Success);
             const Json::Value state = State();
             const Json::Value& reports = state["gateway"]["reports"];
             ASSERT_EQ(reports.size(), 1u);
             ASSERT_EQ(reports[0]["rows"].size(), 500u);
             EXPECT_EQ(Json::FastWriter().write(reports[0]["rows"][499]), "[500,5000]\n");
             EXPECT_THAT(m_log.Messages(),
                         testing::Contains("Too many shares (501), only the first 500 will be reported."));
         }},
        {"an empty share-size report makes no call",
         [&] {
             const int before = calls();
             EXPECT_EQ(m_db.ShareTrackingSet({}), ER_Success);
             EXPECT_EQ(calls(), before);
         }},
        {"a return value of 5 is 7 with 0xC01 and its line",
         [&] {
             Must(
                 R"({"cmd": "gateway_fault", "procedure": "sy_NetworkNameListFromHost", "kind": "retval", "value": 5})");
             int64_t version = -1;
             NetworkNameRows names;
             EXPECT_EQ(m_db.GetNetworkNameList(version, names), ER_CentralDBError);
             // A procedure that answers with a nonzero return value has its own code, 0xC01; the
             // same method counts 0xC00 when the call itself fails, as in the disconnected case.
             EXPECT_EQ(m_errors->Errors(), (std::vector<uint32_t>{0xC01}));
             EXPECT_THAT(m_log.Messages(),
                         testing::Contains("Central DB returns an error when calling GetNetworkNameList: 5."));
         }},
        {"the gateway's error is 7 with its text",
         [&] {
             Must(R"({"cmd": "gateway_fault", "procedure": "sy_GetHostList", "kind": "error", "value": 19503})");
             int64_t version = -1;
             HostListRows hosts;
             EXPECT_EQ(m_db.GetHostList(version, hosts), ER_CentralDBError);
             // The same code as for the timeout: 0xC04 says that the host list call failed, and
             // only the number and text in the log tell why.
             EXPECT_EQ(m_errors->Errors(), (std::vector<uint32_t>{0xC04}));
             EXPECT_THAT(m_log.Messages(),
                         testing::Contains(
                             "Couldn't get host list, error 19503, The DoS filter of the SP locked the host out"));
         }},
        {"every call while disconnected is 7, CDB is off line and its counter",
         [&] {
             // Refusing comes before closing, otherwise the client could log in again in between
             // and the calls below would succeed.
             Must(R"({"cmd": "gateway_refuse", "on": true})");
             Must(R"({"cmd": "gateway_close"})");
             // Real time, not the fake clock, which moves only when a test advances it. The
             // assertion after the loop tells a lost connection from a wait that ran out.
             const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             while (m_network.IsAuthenticated() && std::chrono::steady_clock::now() < deadline)
                 std::this_thread::yield();
             ASSERT_FALSE(m_network.IsAuthenticated());
             const int before = calls();
             int64_t version = -1;
             NetworkNameRows names;
             NetworkMemberRows members;
             HostListRows hosts;
             EXPECT_EQ(m_db.GetNetworkNameList(version, names), ER_CentralDBError);
             EXPECT_EQ(m_db.GetNetworksMembersList(version, members), ER_CentralDBError);
             EXPECT_EQ(m_db.GetHostList(version, hosts), ER_CentralDBError);
             // One row is needed here, because an empty report returns success without trying a
             // call.
             EXPECT_EQ(m_db.ShareTrackingSet({{1, 2}}), ER_CentralDBError);
             EXPECT_EQ(m_db.SetHostOSType(1, 2), ER_CentralDBError);
             // One code per procedure, in the order of the five calls above.
             EXPECT_EQ(m_errors->Errors(), (std::vector<uint32_t>{0xC00, 0xC02, 0xC04, 0xC06, 0xC08}));
             EXPECT_THAT(m_log.Messages(),
                         testing::Contains("Couldn't update host OS type, error 19501, CDB is off line"));
             EXPECT_EQ(calls(), before);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new counter for each case, so Errors() lists that case's codes alone. The log is not
        // cleared, so each case looks for a message of its own. A failed ASSERT leaves only its
        // lambda, and the next case still runs.
        m_errors.reset();
        m_errors.emplace();
        c.run();
    }
}

}  // namespace
