// The web-service caller over real HTTPS against the Python fake service: what goes on the wire
// (headers, URLs, the account password), how answers and faults end a call, stopping, the pool's
// connections and the Debug log's secrets. Each test process starts its own fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/openssl/cert_store.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_process.h"
#include "tests/support/temp_dir.h"
#include "webservice/host_service.h"
#include "webservice/http_caller.h"
#include "webservice/https_form_query.h"
#include "webservice/share_calls.h"
#include "webservice/sharing_calls.h"
#include "webservice/test_doubles.h"
#include "webservice/transaction_exchange.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using vesku::test::FakeProcess;
using vesku::test::FakeServiceHost;
using vesku::test::ScriptedPasswordProvider;

// This path begins with a slash and kSyncPath below does not. The URL test relies on that
// difference to cover both ways of joining a path to a base.
constexpr char kHostPath[] = "/api/ws/hostservice.svc/HostServiceV3/";
constexpr char kSyncPath[] = "SyncService.svc/EventExchangeV3/";
constexpr char kQuota[] = "GetStorageQuotaInformationV3";
// This code, kPassword and kVaultKey are seeded into the fake and later searched for in the
// captured log, so their text must not turn up in ordinary log lines.
constexpr char kAuthCode[] = "AUTH-SECRET-1";
constexpr char kPassword[] = "PW-SECRET-2";
constexpr char kVaultKey[] = "5EC2E75EC2E75EC2E75EC2E75EC2E75EC2E75EC2E75EC2E75EC2E75EC2E75EC2";
// The number is 2^32 + 5, so a caller that cut it to 32 bits would send 5 and fail the header
// test. The same number is written out in the seed text of SetUp and must stay equal to it.
constexpr int64_t kHostId = 4294967301;

// Text that does not parse records a test failure but does not stop the test: the caller still
// gets a value back, and Control's look at "ok" then fails as well.
Json::Value ParseLine(const std::string& line) {
    Json::Value value;
    std::istringstream in(line);
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &value, &errors)) ADD_FAILURE() << "not JSON: " << line;
    return value;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The "X-Sync-" headers of a logged request, in arrival order.
HeaderList SyncHeaders(const Json::Value& request) {
    HeaderList headers;
    // The fake logs each header as a two-element array, name first. An array keeps arrival order
    // and repeated names, which a JSON object would not.
    for (const Json::Value& pair : request["headers"]) {
        const std::string name = pair[0].asString();
        // With a start position of 0, rfind can match only at the beginning, so this is a prefix
        // test. It is case-sensitive, as is the lookup in HeaderValue.
        if (name.rfind("X-Sync-", 0) == 0) headers.emplace_back(name, pair[1].asString());
    }
    return headers;
}

std::string HeaderValue(const Json::Value& request, const std::string& name) {
    for (const Json::Value& pair : request["headers"]) {
        if (pair[0].asString() == name) return pair[1].asString();
    }
    return "<none>";
}

// Queries that keep their connection when the caller cuts it, until the test lets them: a stop must
// then give up after its limit.
class StubbornFactory : public IFSHttpFormQueryFactory {
public:
    // Wraps a working query and passes its calls on unchanged, except for AbortConnection. It owns
    // the inner query and deletes it with itself, while the owner is only borrowed for its counter
    // and switch.
    class Query : public CFSHttpFormQuery {
    public:
        Query(StubbornFactory* owner, CFSHttpFormQuery* inner) : m_owner(owner), m_inner(inner) {}
        DWORD Execute(const char* url, CJUXStream* body, CJUXStream* sink, uint64_t length,
                      const char* contentType) override {
            return m_inner->Execute(url, body, sink, length, contentType);
        }
        bool Reset() override { return m_inner->Reset(); }
        bool AppendHeaders(const char* text, int64_t length) override { return m_inner->AppendHeaders(text, length); }
        bool AppendSecretHeader(const char* name, const TJUXSecureStringA& value) override {
            return m_inner->AppendSecretHeader(name, value);
        }
        void SetTimeout(DWORD timeoutMs) override { m_inner->SetTimeout(timeoutMs); }
        DWORD GetTimeout() override { return m_inner->GetTimeout(); }
        DWORD GetStatus() override { return m_inner->GetStatus(); }
        DWORD GetLastErrorCode() override { return m_inner->GetLastErrorCode(); }
        // The cut comes from the stopping thread while Execute still blocks in another, which is
        // why both owner fields are atomic. Each cut is counted, but it reaches the inner query
        // only once obey is set.
        void AbortConnection() override {
            m_owner->ignored.fetch_add(1);
            if (m_owner->obey.load()) m_inner->AbortConnection();
        }

    private:
        StubbornFactory* m_owner;
        std::unique_ptr<CFSHttpFormQuery> m_inner;
    };

    // Constructing the factory installs it for the whole process, and the destructor puts the
    // previous one back. A test has to construct it before its first use of Caller().
    StubbornFactory() { m_previous = FSSetHttpFormQueryFactory(this); }
    ~StubbornFactory() override { FSSetHttpFormQueryFactory(m_previous); }
    CFSHttpFormQuery* CreateQuery(StorageQueryClient* client, const char* serverName,
                                  IFSTlsClientContext* tls) override {
        CFSHttpFormQuery* inner = m_real.CreateQuery(client, serverName, tls);
        // A failed creation is handed on as null and not wrapped, so the caller sees the failure
        // just as it would from the real factory.
        return inner == nullptr ? nullptr : new Query(this, inner);
    }
    IFSTlsClientContext* CreateTlsContext() override { return m_real.CreateTlsContext(); }

    // Counts cuts received, including those that are passed on after obey becomes true.
    std::atomic<int> ignored{0};
    std::atomic<bool> obey{false};

private:
    FSHttpsFormQueryFactory m_real;
    IFSHttpFormQueryFactory* m_previous;
};

// Holds one fake service, one temporary configuration home, one host and one caller per test.
// Tests steer the fake through Control, send calls through Caller() or Quota, then compare the
// results with the fake's request log and the host's error counts.
class WebServiceLiveTest : public testing::Test {
protected:
    // The members are already built when this runs, so XDG_CONFIG_HOME names the temporary home
    // before the certificate folder is looked up. The fake must be up first, because Control needs
    // it.
    void SetUp() override {
        ASSERT_TRUE(m_fake.Started()) << m_fake.Error();
        // The fake's CA becomes one of the current user's trusted roots, as a user's own would be.
        const std::filesystem::path root = CJUXWindowsCertStore::FolderOf(JUX_CERT_LOCATION_CURRENT_USER, "root");
        // copy_file does not create missing parent folders, and the home is new for each test.
        std::filesystem::create_directories(root);
        std::filesystem::copy_file(std::filesystem::path(vesku::test::TestPkiDir()) / "ca.der", root / "fake-ca.der");
        // One account owns both shares: 10 is ordinary, with database numbers 3 and 700, and 11 is
        // high-security and carries kVaultKey. Raw string pieces are joined around the constants,
        // so a constant containing a quote or backslash would break the JSON.
        Control(std::string(R"({"cmd":"seed","accounts":[{"email":"ann@example.test","password":")") + kPassword +
                R"("}],"hosts":[{"id":4294967301,"auth_code":")" + kAuthCode +
                R"(","account":"ann@example.test"}],"shares":[{"id":10,"owner":"ann@example.test","name":"Photos",)"
                R"("network_db_id":3,"shard_db_id":700},{"id":11,"owner":"ann@example.test","name":"Vault",)"
                R"("high_security":true,"data_key":")" +
                kVaultKey + R"("}]})");
        m_host.hostId = kHostId;
        m_host.authCode = kAuthCode;
        // These numbers repeat the seed by hand: the header test expects 3 and 700 for share 10.
        // Change both places together.
        m_host.shares[10] = FSShareDatabaseIds{3, 700, false};
        m_host.shares[11] = FSShareDatabaseIds{1, 1, true};
    }

    // Made on first use, so a test can install its own factory before.
    CFSHttpRegistration& Caller() {
        // Neither the check nor the creation is guarded by a lock. Tests that use threads
        // therefore call Caller() on their own thread before starting any.
        if (m_caller == nullptr) {
            m_caller = std::make_unique<CFSHttpRegistration>(&m_host);
            // EXPECT and not ASSERT, because an ASSERT returns without a value and this function
            // has to return a reference.
            EXPECT_TRUE(m_caller->InitSSLContext(m_fake.Url().c_str()));
            m_caller->StartStorageInterface();
        }
        return *m_caller;
    }

    // Sends one JSON command and expects "ok" to be true in the reply. A refused command fails the
    // test with both texts, yet the reply is still returned and the test goes on.
    Json::Value Control(const std::string& line) {
        Json::Value reply = ParseLine(m_fake.Control(line));
        EXPECT_TRUE(reply["ok"].asBool()) << line << " -> " << reply.toStyledString();
        return reply;
    }
    // The requests logged since the last look.
    Json::Value Requests() { return Control(R"({"cmd":"requests","clear":true})")["requests"]; }
    // Blocks until the fake holds that many requests. Stopping or releasing before then would race
    // with calls that have not reached the service.
    void WaitHeld(int count) { Control(R"({"cmd":"wait","for":"held","count":)" + std::to_string(count) + "}"); }

    // The plainest call, with empty input and output, used where the test is about the transport
    // and not the method. It returns the caller's result and leaves the service's status in
    // `status`.
    bool Quota(DWORD* status, const std::vector<uint64_t>& shares = {}, DWORD timeoutMs = 0) {
        JsonEmpty input;
        JsonEmpty output;
        return Caller().Call(shares, output, input, m_fake.Url().c_str(), kHostPath, kQuota, status, timeoutMs,
                             nullptr);
    }

    // Members are destroyed in reverse order, so the caller goes first, while the host it points
    // to and the fake still exist. m_home must stay above m_env, which reads its path.
    FakeProcess m_fake{"webservice"};
    vesku::test::TempDir m_home;
    vesku::test::EnvironmentGuard m_env{{"XDG_CONFIG_HOME", m_home.path().string()}};
    FakeServiceHost m_host;
    std::unique_ptr<CFSHttpRegistration> m_caller;
};

TEST_F(WebServiceLiveTest, CommonHeadersGoInOrderWithEachShareNumberOrZero) {
    struct Row {
        std::vector<uint64_t> shares;
        std::string ids, central, shards;
    };
    // A call without shares still sends the three share headers, with empty values. In the last
    // row each list keeps two entries, so position n means the same share in all three.
    const std::vector<Row> rows = {
        {{}, "", "", ""},
        {{10}, "10", "3", "700"},
        {{10, 999}, "10,999", "3,0", "700,0"},  // 999 is unknown here (and outside the account there)
    };
    for (const Row& row : rows) {
        // No row expects 77, so a call that leaves the status untouched is noticed. Other tests
        // here start from 77 for the same reason.
        DWORD status = 77;
        Quota(&status, row.shares);
        const Json::Value requests = Requests();
        // Requests() clears the log as it reads, so each round sees only its own request. The
        // ASSERT also guards the index 0 used below.
        ASSERT_EQ(1u, requests.size());
        EXPECT_THAT(SyncHeaders(requests[0]),
                    ElementsAre(std::pair<std::string, std::string>("X-Sync-ClientId", "4294967301"),
                                std::pair<std::string, std::string>("X-Sync-AuthCode", kAuthCode),
                                std::pair<std::string, std::string>("X-Sync-Version", "1.0.0.10964"),
                                // The service reads the value without the blank that ends it (HTTP's rule).
                                std::pair<std::string, std::string>("X-Sync-OsVersion", "10.0.19045 (2)"),
                                std::pair<std::string, std::string>("X-Sync-OsType", "0"),
                                std::pair<std::string, std::string>("X-Sync-NetworkIds", row.ids),
                                std::pair<std::string, std::string>("X-Sync-NetworkDBIds", row.central),
                                std::pair<std::string, std::string>("X-Sync-ShardDBIds", row.shards)))
            << row.ids;
        // The fake answers the row with the unknown share with status 2. Quota's own result is
        // ignored, since the headers are the subject here.
        EXPECT_EQ(row.shares.size() == 2 ? 2u : 0u, status) << row.ids;
    }
}

TEST_F(WebServiceLiveTest, ServiceUrlsJoinWithExactlyTheSlashesGiven) {
    struct Row {
        std::string base, path, method, target;
    };
    const std::string url = m_fake.Url();
    // A slash on both sides stays double, as in the second row. The fourth row has none on either
    // side, and the target still begins with one.
    const std::vector<Row> rows = {
        {url, kHostPath, kQuota, "/api/ws/hostservice.svc/HostServiceV3/GetStorageQuotaInformationV3"},
        {url + "/", kHostPath, kQuota, "//api/ws/hostservice.svc/HostServiceV3/GetStorageQuotaInformationV3"},
        {url + "/svc", kHostPath, kQuota, "/svc/api/ws/hostservice.svc/HostServiceV3/GetStorageQuotaInformationV3"},
        {url, kSyncPath, "GetLatestTransactionIdV3", "/SyncService.svc/EventExchangeV3/GetLatestTransactionIdV3"},
        {url + "/x/", kSyncPath, "GetLatestTransactionIdV3",
         "/x/SyncService.svc/EventExchangeV3/GetLatestTransactionIdV3"},
    };
    for (const Row& row : rows) {
        JsonEmpty input;
        JsonEmpty output;
        DWORD status = 77;
        EXPECT_TRUE(Caller().Call({}, output, input, row.base.c_str(), row.path.c_str(), row.method.c_str(), &status, 0,
                                  nullptr))
            << row.base << row.path;
        EXPECT_EQ(0u, status);
        const Json::Value requests = Requests();
        ASSERT_EQ(1u, requests.size());
        EXPECT_EQ(row.target, requests[0]["target"].asString());
    }
}

TEST_F(WebServiceLiveTest, AnswersEndTheCallAsTheirStatusSays) {
    struct Row {
        std::string fault;  // empty: the method runs
        bool result;
        DWORD status;
        std::string data;
        int failures;  // requests counted as failed
    };
    // The result says whether the service itself answered, not whether it agreed: a 400 carrying a
    // code returns true with that code in the status. That same answer still counts as a failed
    // request, while the 200 with an HTML page fails without being counted.
    const std::vector<Row> rows = {
        {"", true, 0, "", 0},
        {R"("status":400,"code":1027,"data":"over quota")", true, 1027, "over quota", 1},
        {R"("status":500,"body":"trace")", false, 0, "", 1},
        // Someone else's pages: a 400 without the service's status and a 200 that is not JSON fail.
        {R"("status":400,"body":"<html>no envelope</html>","content_type":"text/html")", false, 0, "", 1},
        {R"("status":400,"body":"{\"Message\":\"bad gateway\"}")", false, 0, "", 1},
        {R"("status":200,"body":"<html>sign in to the hotel wifi</html>","content_type":"text/html")", false, 0, "", 0},
        {R"("status":200,"body":"{}")", true, 0, "", 0},
    };
    int failures = 0;
    for (const Row& row : rows) {
        // The fault text is pasted in as further fields of the command object, so a row holds bare
        // fields without outer braces.
        if (!row.fault.empty())
            Control(R"({"cmd":"fault","kind":"answer","path":")" + std::string(kQuota) + "\"," + row.fault + "}");
        JsonEmpty input;
        JsonEmpty output;
        DWORD status = 77;
        TJUXStringA data("old");
        EXPECT_EQ(row.result,
                  Caller().Call({}, output, input, m_fake.Url().c_str(), kHostPath, kQuota, &status, 0, &data))
            << row.fault;
        EXPECT_EQ(row.status, status) << row.fault;
        // The text is compared only where the service gave a status. What happens to the earlier
        // "old" in the other rows is left open.
        if (row.status != 0) {
            EXPECT_EQ(row.data, data.CStr());
        }
        // The host lives through all rows and its count is never reset, so the expectation is a
        // running sum: 0, 1, 2, 3, 4, 4, 4.
        failures += row.failures;
        EXPECT_EQ(failures, m_host.ErrorCount(kFSErrorHttpRequestFailed)) << row.fault;
    }
}

TEST_F(WebServiceLiveTest, AccountPasswordIsAskedAgainUntilTheServiceOrTheUserGivesUp) {
    struct Row {
        std::vector<std::string> answers;
        bool result;
        DWORD status;
        std::vector<int32_t> reasons;
        std::vector<std::string> sent;  // X-Sync-AccPwd of each request
    };
    // Reason 0 goes with the first question, 1 with a repeat after a wrong password and 2 with the
    // question after the third wrong one. In the third row that makes four questions but three
    // requests, because "<no>" ends the call. Giving up returns false with status 1061, unlike a
    // failed transport, which leaves 0.
    const std::vector<Row> rows = {
        {{kPassword}, true, 0, {0}, {kPassword}},
        {{"bad", kPassword}, true, 0, {0, 1}, {"bad", kPassword}},
        // The third wrong one locks the attempt: the user is told, and the call ends without a password.
        {{"bad", "bad", "bad", "<no>"}, false, 1061, {0, 1, 1, 2}, {"bad", "bad", "bad"}},
        {{""}, false, 1061, {0}, {}},  // an empty password sends nothing
        {{"<no>"}, false, 1061, {0}, {}},
    };
    for (const Row& row : rows) {
        ScriptedPasswordProvider provider(row.answers);
        NetworkJoinInput input;
        // Share 11 is the one seeded as high-security with a key, so joining it needs the account
        // password and returns kVaultKey.
        input.Network.NetworkId = 11;
        input.SetAccountPasswordProvider(&provider);
        NetworkJoinOutput output;
        DWORD status = 77;
        EXPECT_EQ(row.result, Caller().Call({11}, output, input, m_fake.Url().c_str(), kHostPath, "NetworkJoinV3",
                                            &status, 0, nullptr));
        EXPECT_EQ(row.status, status);
        EXPECT_EQ(row.reasons, provider.reasons);
        if (row.result) {
            EXPECT_STREQ(kVaultKey, output.DataKey.CStr());
        }
        // Each attempt is a request of its own, so the list shows what was sent and how often. An
        // empty list means that no request went out at all.
        std::vector<std::string> sent;
        for (const Json::Value& request : Requests()) sent.push_back(HeaderValue(request, "X-Sync-AccPwd"));
        EXPECT_EQ(row.sent, sent);
    }
}

TEST_F(WebServiceLiveTest, AStoppedCallerSendsNothing) {
    CFSHTTPCaller& caller = Caller();
    // Nothing is in flight, so the stop finishes at once. The refused call still sets the status
    // to 0, and a restart makes the same object usable again.
    EXPECT_EQ(kFSStopDone, caller.StopStorageInterface(1000));
    DWORD status = 77;
    EXPECT_FALSE(Quota(&status));
    EXPECT_EQ(0u, status);
    EXPECT_EQ(0u, Requests().size());
    caller.StartStorageInterface();
    EXPECT_TRUE(Quota(&status));
}

TEST_F(WebServiceLiveTest, AStopCutsHeldRequestsAndTheyFail) {
    Control(R"({"cmd":"fault","kind":"hold","path":")" + std::string(kQuota) + R"(","count":2})");
    CFSHTTPCaller& caller = Caller();
    std::atomic<int> succeeded{0};
    std::vector<std::thread> calls;
    for (int i = 0; i < 2; ++i) {
        calls.emplace_back([&] {
            DWORD status = 0;
            if (Quota(&status)) succeeded.fetch_add(1);
        });
    }
    // Both requests must be at the service before the stop. Otherwise a late call would be refused
    // unsent, which is the case of the test above.
    WaitHeld(2);
    EXPECT_EQ(kFSStopDone, caller.StopStorageInterface(10000));
    // Joining first makes sure both calls have finished before their results and the error count
    // are read.
    for (std::thread& call : calls) call.join();
    EXPECT_EQ(0, succeeded.load());
    EXPECT_EQ(2, m_host.ErrorCount(kFSErrorHttpRequestFailed));
    Control(R"({"cmd":"release"})");
}

TEST_F(WebServiceLiveTest, AStopGivesUpOnQueriesThatIgnoreTheCut) {
    // Has to come before Caller(), so that the caller's queries are made by this factory.
    StubbornFactory factory;
    Control(R"({"cmd":"fault","kind":"hold","path":")" + std::string(kQuota) + R"("})");
    CFSHTTPCaller& caller = Caller();
    bool result = false;
    std::thread call([&] {
        DWORD status = 0;
        result = Quota(&status);
    });
    WaitHeld(1);
    // The held request cannot end because its cut is swallowed, so the stop runs into its 300 ms
    // limit and reports one error.
    EXPECT_EQ(kFSStopTimedOut, caller.StopStorageInterface(300));
    EXPECT_EQ(1, m_host.ErrorCount(kFSErrorStopTimedOut));
    EXPECT_GT(factory.ignored.load(), 0);
    // Released by the service, the request ends as answered.
    factory.obey.store(true);
    // The connection was never really cut, so the held call gets its answer and succeeds even
    // though the stop has given up. `result` is a plain bool and may be read only after the join.
    Control(R"({"cmd":"release"})");
    call.join();
    EXPECT_TRUE(result);
}

TEST_F(WebServiceLiveTest, ConcurrentCallsOpenOneConnectionEachThatLaterCallsReuse) {
    CFSHTTPCaller& caller = Caller();
    std::set<int> rounds[2];
    for (std::set<int>& round : rounds) {
        // Holding all four keeps them in flight together. Without it a quick call could finish and
        // lend its connection to the next, and fewer than four would be opened.
        Control(R"({"cmd":"fault","kind":"hold","path":")" + std::string(kQuota) + R"(","count":4})");
        std::atomic<int> succeeded{0};
        std::vector<std::thread> calls;
        for (int i = 0; i < 4; ++i) {
            calls.emplace_back([&] {
                DWORD status = 0;
                if (Quota(&status)) succeeded.fetch_add(1);
            });
        }
        WaitHeld(4);
        Control(R"({"cmd":"release"})");
        for (std::thread& call : calls) call.join();
        EXPECT_EQ(4, succeeded.load());
        for (const Json::Value& request : Requests()) round.insert(request["connection"].asInt());
    }
    EXPECT_EQ(4u, rounds[0].size());
    // Equal sets show that the second round opened nothing new, whichever thread got which
    // connection.
    EXPECT_EQ(rounds[0], rounds[1]);
    EXPECT_EQ(4u, caller.PoolSize());
    DWORD status = 0;
    ASSERT_TRUE(Quota(&status));
    EXPECT_EQ(1u, rounds[0].count(Requests()[0]["connection"].asInt())) << "a later single call reuses one";
    // Nine calls were made, 4 + 4 + 1, over four connections in total.
    EXPECT_EQ(4, Control(R"({"cmd":"stats"})")["connections"].asInt());
}

TEST_F(WebServiceLiveTest, AnIdleConnectionClosedByTheServiceCostsNoFailedCall) {
    DWORD status = 77;
    ASSERT_TRUE(Quota(&status));
    // The first call left one connection idle, and the fake closes it from its side without the
    // caller being told.
    EXPECT_EQ(1, Control(R"({"cmd":"close_idle"})")["closed"].asInt());
    EXPECT_TRUE(Quota(&status));
    EXPECT_EQ(0u, status);
    EXPECT_EQ(0, m_host.ErrorCount(kFSErrorHttpRequestFailed));
    const Json::Value requests = Requests();
    // Two calls give exactly two logged requests, on different connections: the second moved to a
    // new one and the host counted no failure.
    ASSERT_EQ(2u, requests.size());
    EXPECT_NE(requests[0]["connection"].asInt(), requests[1]["connection"].asInt());
}

TEST_F(WebServiceLiveTest, APerCallTimeOutEndsAHeldRequest) {
    Control(R"({"cmd":"fault","kind":"hold","path":")" + std::string(kQuota) + R"("})");
    DWORD status = 77;
    // The request is held, so only the 300 ms limit can end it. It counts as a failed request,
    // with the status set to 0.
    EXPECT_FALSE(Quota(&status, {}, 300));
    EXPECT_EQ(0u, status);
    EXPECT_EQ(1, m_host.ErrorCount(kFSErrorHttpRequestFailed));
    Control(R"({"cmd":"release"})");
}

TEST_F(WebServiceLiveTest, TheDebugLogOfEveryMethodHoldsNoSecret) {
    // Capturing starts before the first Caller(), so the lines written while the caller is set up
    // are searched too.
    vesku::test::CaptureLog log(JUX_LOG_DEBUG);
    CFSHttpRegistration& caller = Caller();
    const TJUXStringA email("ann@example.test");
    const TJUXSecureStringA password(kPassword);
    DWORD status = 77;
    EXPECT_TRUE(caller.LoginUserV3(email, password, &status));
    EXPECT_EQ(0u, status);
    EXPECT_TRUE(caller.RegisterUserV3(TJUXStringA("bob@example.test"), password, false, &status));
    bool valid = false, fresh = false;
    EXPECT_TRUE(caller.CheckBetaInviteV3(email, &valid, &fresh, &status));
    uint64_t total = 0, used = 0, previous = 0;
    EXPECT_TRUE(caller.GetStorageQuotaInformationV3({10}, &total, &used, &previous, &status));
    NetworkAddInput add;
    add.NetworkName = TJUXStringW(u"New");
    NetworkAddOutput added;
    ASSERT_TRUE(caller.AddNetwork(add, added, &status));
    // Must stop the test on failure: the key becomes one of the secrets below, and an empty secret
    // would be found in every line. The check on registered.AuthCode has the same purpose.
    ASSERT_EQ(64, added.DataKey.GetLength());
    ScriptedPasswordProvider provider({kPassword});
    NetworkJoinInput join;
    join.Network.NetworkId = 11;
    join.SetAccountPasswordProvider(&provider);
    NetworkJoinOutput joined;
    ASSERT_TRUE(caller.JoinNetwork(join, joined, &status));
    EXPECT_STREQ(kVaultKey, joined.DataKey.CStr());
    // Sharing and public links, on share 10 kept in the cloud.
    NetworkSetInput set;
    set.Network = FSNetworkInfoOfShare(&m_host, 10);
    set.IsCloud = true;
    EXPECT_TRUE(caller.SetNetwork(set, &status));
    EXPECT_EQ(0u, status);
    uint64_t fileId = 0;
    TJUXStringA url;
    EXPECT_TRUE(caller.CreatePublicLinkV3(10, TJUXStringA("docs/plan.txt"), &fileId, url, &status));
    EXPECT_EQ(0u, status);
    std::vector<PublicLinkInfo> links;
    EXPECT_TRUE(caller.GetPublicLinksV3(10, links, &status));
    EXPECT_EQ(1u, links.size());
    std::vector<uint64_t> withLinks;
    // Asks about both shares while the link on share 10 still exists, so it must come before the
    // deletion.
    EXPECT_TRUE(caller.GetNetworksWithPublicLinksV3({10, 11}, withLinks, &status));
    EXPECT_THAT(withLinks, ElementsAre(10u));
    EXPECT_TRUE(caller.DeletePublicLinkV3(10, fileId, &status));
    EXPECT_EQ(0u, status);
    ShareVeskuOutput shared;
    EXPECT_TRUE(caller.ShareVeskuV3(nullptr, 10, TJUXStringA("carl@example.test"), shared, &status));
    EXPECT_EQ(0u, status);
    std::vector<InvitationInfo> invitations;
    EXPECT_TRUE(caller.GetShareInfoV3(10, invitations, &status));
    // The owner heads the list, the invited guest follows.
    ASSERT_EQ(2u, invitations.size());
    EXPECT_EQ(0u, invitations[0].Status);
    EXPECT_EQ(6u, invitations[1].Status);
    EXPECT_TRUE(caller.StopShareVeskuV3(10, invitations[1].GuestLoginUserId, &status));
    EXPECT_EQ(0u, status);
    ReportErrorsInput report;
    report.Errors[0xE00] = 2;
    EXPECT_TRUE(caller.ReportErrors(report, &status));
    NetworkLeaveInput leave;
    leave.Network = FSNetworkInfoOfShare(&m_host, 11);
    EXPECT_TRUE(caller.LeaveNetwork(leave, &status));
    NetworkDeleteInput remove;
    // Removes the network that AddNetwork created above, not one of the two seeded shares.
    remove.Network = added.Network;
    EXPECT_TRUE(caller.DeleteNetwork(remove, &status));
    EXPECT_EQ(0u, status);
    // A second host of the account: its new credentials come back in the answer.
    RegisterHostInput hostData;
    hostData.ComputerId = TJUXStringA("PC-2");
    hostData.HostName = TJUXStringA("pc-2");
    hostData.HRKPubHash = TJUXStringA(std::string(64, 'A').c_str());
    RegisterHostOutput registered;
    ASSERT_TRUE(caller.RegisterHostV3(hostData, email, password, registered, &status));
    EXPECT_EQ(0u, status);
    ASSERT_FALSE(registered.AuthCode.IsEmpty());
    // The transaction exchange.
    NetworkVersionVector versions;
    EXPECT_TRUE(FSGetLatestTransactionIdV3(caller, &m_host, {10}, versions, &status));
    EXPECT_EQ(0u, status);
    SynchronizeTransactionsInput exchange;
    NetworkVersion point;
    point.Network = FSNetworkInfoOfShare(&m_host, 10);
    exchange.DownloadQueueIdsByNetwork.push_back(point);
    SynchronizeTransactionsAnswer exchanged;
    EXPECT_TRUE(FSSynchronizeTransactionsV3(caller, {10}, exchange, exchanged, &status));
    // Logging out and unregistering come last, because the calls before them go out under this
    // host's number and code.
    EXPECT_TRUE(caller.LogoutUserV3(&status));
    EXPECT_TRUE(caller.UnregisterHostV3(&status));
    EXPECT_EQ(0u, status);

    // The last two secrets are created by the service during the run, so they can be listed only
    // after those calls have succeeded.
    const std::vector<std::string> secrets = {kAuthCode, kPassword, kVaultKey, added.DataKey.CStr(),
                                              registered.AuthCode.CStr()};
    int requestLines = 0;
    for (const std::string& line : log.Lines()) {
        if (line.find("X-Sync-ClientId") != std::string::npos) ++requestLines;
        for (const std::string& secret : secrets) EXPECT_THAT(line, Not(HasSubstr(secret)));
    }
    // The calls above number 22, from LoginUserV3 to UnregisterHostV3. Without this lower bound an
    // empty log would pass the search for secrets.
    EXPECT_GE(requestLines, 22) << "the request head of every call was logged";
}

}  // namespace
