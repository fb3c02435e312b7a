/*
 * Drives CFSHTTPCaller against scripted answers instead of a network and checks the requests it
 * builds, the result and service status it makes of each answer, what it logs and how it stops. A
 * test pushes its answers first, makes the calls and then reads the requests the factory recorded.
 * A caller needs InitSSLContext, then StartStorageInterface, before a call can send. Held answers
 * keep calls in flight on other threads until ReleaseAll or a stop cuts them, and WaitHeld tells
 * the test that they have got that far. Stops that must time out run on a fake clock.
 */
#include "webservice/http_caller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/base/handle.h"
#include "platform/time/clock.h"
#include "tests/support/capture_log.h"
#include "tests/support/fake_clock.h"
#include "webservice/test_doubles.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using vesku::test::CaptureLog;
using vesku::test::FakeServiceHost;
using vesku::test::ScriptedAnswer;
using vesku::test::ScriptedFormQueryFactory;
using vesku::test::ScriptedPasswordProvider;

// Has a port and a path of its own, so the URL check also shows that the prefix survives the join.
constexpr char kBase[] = "https://127.0.0.1:4443/prefix";
constexpr char kHostPath[] = "/api/ws/hostservice.svc/HostServiceV3/";

// A request with a secret member, as the unregistration and login calls send.
class SecretInput : public IFSJsonSerializableHS {
public:
    // Puts one secret at the top level and one inside a nested object, with a harmless member
    // beside them, so masking has to go below the first level and still leave Name readable.
    void ToJson(Json::Value& value) const override {
        value["AuthCode"] = "input-auth-secret";
        value["Name"] = "visible";
        value["Nested"]["Password"] = "nested-password-secret";
    }
    bool FromJson(const Json::Value&) override { return false; }
};

// An answer holding the share key.
class KeyAnswer : public IFSJsonSerializable {
public:
    void ToJson(Json::Value&) const override {}
    // The call succeeds only if the key can be read, so a true result also vouches for the key
    // member.
    bool FromJson(const Json::Value& value) override { return ReadJsonDataKey(value, key); }
    TJUXSecureStringA key;
};

class CallerTest : public testing::Test {
protected:
    // Share 7 has small numbers. The other id is 2^32, which a 32-bit conversion would turn into
    // 0, and it goes with 255 and 65535.
    void SetUp() override {
        host.shares[7] = FSShareDatabaseIds{3, 513, false};
        host.shares[4294967296ull] = FSShareDatabaseIds{255, 65535, true};
        caller = std::make_unique<CFSHTTPCaller>(&host);
        ASSERT_TRUE(caller->InitSSLContext(kBase));
        caller->StartStorageInterface();
    }
    // The caller goes first, while the host and the factory it works with are still alive.
    void TearDown() override { caller.reset(); }

    // Reads into the fixture's answer member, so what one call leaves there is visible after the
    // next. A timeout of 0 keeps the query's own.
    bool CallNetworkInfo(const std::vector<uint64_t>& shares, DWORD* status, TJUXStringA* data = nullptr,
                         DWORD timeout = 0) {
        JsonEmpty input;
        return caller->Call(shares, answer, input, kBase, kHostPath, "GetNetworkInfoV3", status, timeout, data);
    }

    FakeServiceHost host;
    ScriptedFormQueryFactory factory;
    std::unique_ptr<CFSHTTPCaller> caller;
    NetworkInfo answer;
};

TEST_F(CallerTest, SendsTheCommonHeadersInOrder) {
    factory.Push({200, "{\"NetworkId\":1,\"NetworkDBId\":2,\"ShardDBId\":3}"});
    factory.Push({200, "{\"NetworkId\":1,\"NetworkDBId\":2,\"ShardDBId\":3}"});
    DWORD status = 9;
    ASSERT_TRUE(CallNetworkInfo({}, &status));
    ASSERT_TRUE(CallNetworkInfo({7, 99, 4294967296ull}, &status));
    auto requests = factory.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string common =
        "X-Sync-ClientId: -5\r\nX-Sync-AuthCode: auth-c0de\r\nX-Sync-Version: 1.0.0.10964\r\n"
        "X-Sync-OsVersion: 10.0.19045 (2) \r\nX-Sync-OsType: 0\r\n";
    // With no shares the three list headers are still sent, each with an empty value.
    EXPECT_EQ(requests[0].headers, common + "X-Sync-NetworkIds: \r\nX-Sync-NetworkDBIds: \r\nX-Sync-ShardDBIds: \r\n");
    // A share the registry does not hold contributes 0 to both number lists.
    EXPECT_EQ(requests[1].headers, common +
                                       "X-Sync-NetworkIds: 7,99,4294967296\r\nX-Sync-NetworkDBIds: 3,0,255\r\n"
                                       "X-Sync-ShardDBIds: 513,0,65535\r\n");
    EXPECT_EQ(requests[0].url, "https://127.0.0.1:4443/prefix/api/ws/hostservice.svc/HostServiceV3/GetNetworkInfoV3");
    EXPECT_EQ(requests[0].body, "null\n");
    // The empty input is written as null plus a line feed, so the length is 4 + 1.
    EXPECT_EQ(requests[0].bodyLength, 5u);
    EXPECT_EQ(requests[0].contentType, "application/json");
}

TEST(FSServiceUrl, JoinTable) {
    struct Row {
        const char* base;
        const char* path;
        const char* url;
    };
    // A slash is put between base and path only when neither side brings one. An empty path still
    // gets one before the method.
    const Row rows[] = {
        {"https://h", "SyncService.svc/EventExchangeV3/", "https://h/SyncService.svc/EventExchangeV3/M"},
        {"https://h/", "SyncService.svc/EventExchangeV3/", "https://h/SyncService.svc/EventExchangeV3/M"},
        {"https://h", "/api/ws/x/", "https://h/api/ws/x/M"},
        {"https://h/", "/api/ws/x/", "https://h//api/ws/x/M"},  // both given: kept as given
        {"https://h/base", "", "https://h/base/M"},
    };
    for (const Row& row : rows) EXPECT_STREQ(FSJoinServiceUrl(row.base, row.path, "M").CStr(), row.url) << row.base;
}

TEST_F(CallerTest, AnswersTable) {
    // The result column says whether the service gave a usable answer, which includes a refusal.
    // The last column says whether the attempt counts as a failed HTTP request.
    struct Row {
        ScriptedAnswer answer;
        bool result;
        DWORD status;
        const char* data;
        int failuresCounted;
    };
    // Only two kinds of answer give true: a 200 whose JSON fits the output, and a 400 with a
    // numeric StatusCode, which is passed on as the status. An unreadable 200 fails without
    // counting as an HTTP failure, since the request itself worked. A 500 fails even with a
    // well-formed envelope, and its 1027 is not passed on.
    const Row rows[] = {
        {{200, "{\"NetworkId\":1,\"NetworkDBId\":2,\"ShardDBId\":3}"}, true, 0, "", 0},
        {{200, "{\"NetworkId\":\"wrong kind\"}"}, false, 0, "", 0},
        {{200, "not json"}, false, 0, "", 0},
        {{400, "{\"StatusCode\":1027,\"Data\":[\"over quota\"]}"}, true, 1027, "over quota", 1},
        // A 400 that is not the service's envelope is no refusal: the call failed.
        {{400, "not json"}, false, 0, "", 1},
        {{400, "{\"Data\":[\"x\"]}"}, false, 0, "", 1},
        {{400, "{\"StatusCode\":\"1027\"}"}, false, 0, "", 1},
        {{400, ""}, false, 0, "", 1},
        {{500, "{\"StatusCode\":1027,\"Data\":[\"x\"]}"}, false, 0, "", 1},
        {{401, ""}, false, 0, "", 1},
        {{0, "", false, false, JUX_E_CONNECTION_REFUSED}, false, 0, "", 1},
    };
    // The host's counter is not reset between rows, so each row is compared with the running sum,
    // which ends at 8.
    int counted = 0;
    for (const Row& row : rows) {
        factory.Push(row.answer);
        // 77 appears in no row, so an expected 0 shows that the call cleared the status even when
        // it failed.
        DWORD status = 77;
        TJUXStringA data("old");
        EXPECT_EQ(CallNetworkInfo({}, &status, &data), row.result) << row.answer.status << row.answer.body;
        EXPECT_EQ(status, row.status) << row.answer.status << row.answer.body;
        // The text is compared only for refusals, the one case in which the service supplies it.
        if (row.result && row.answer.status == 400) {
            EXPECT_STREQ(data.CStr(), row.data) << row.answer.body;
        }
        counted += row.failuresCounted;
        EXPECT_EQ(host.ErrorCount(kFSErrorHttpRequestFailed), counted) << row.answer.status << row.answer.body;
    }
    EXPECT_EQ(answer.NetworkId, 0u);  // the last successful read set 1; the wrong kind read reset it
}

TEST_F(CallerTest, FailedRequestIsLoggedWithTheStatusName) {
    // Captures from error level up, so the single line expected below also means that the failure
    // is reported once.
    CaptureLog log(JUX_LOG_ERROR);
    factory.Push({500, ""});
    DWORD status = 0;
    EXPECT_FALSE(CallNetworkInfo({}, &status));
    auto lines = log.Messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0],
                HasSubstr("HTTPS request to {https://127.0.0.1:4443/prefix/api/ws/hostservice.svc/"
                          "HostServiceV3/GetNetworkInfoV3} failed: HTTP code: JUX_HTTPST_INTERNAL_SERVER_ERROR."));
}

TEST_F(CallerTest, AccountPasswordIsAskedAgainAfterRefusals) {
    // Two passwords, then a refusal to give one, which ends the asking.
    ScriptedPasswordProvider provider({"first", "second", "<no>"});
    SecretInput input;
    input.SetAccountPasswordProvider(&provider);
    factory.Push({400, "{\"StatusCode\":1061,\"Data\":[\"needed\"]}"});
    factory.Push({400, "{\"StatusCode\":1062,\"Data\":[\"wrong\"]}"});
    JsonEmpty output;
    DWORD status = 0;
    EXPECT_FALSE(caller->Call({7}, output, input, kBase, kHostPath, "NetworkJoinV3", &status, 0, nullptr));
    EXPECT_EQ(status, kFSStatusAccountPasswordNeeded);
    // The reason tells the provider why it is asked: 0 before the first request, 1 after status
    // 1061, 2 after 1062. The third question gets no password, so two requests were sent, not
    // three.
    EXPECT_EQ(provider.reasons, (std::vector<int32_t>{0, 1, 2}));
    auto requests = factory.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The password header comes last, after the share lists, and each attempt carries the newly
    // given password.
    EXPECT_THAT(requests[0].headers, testing::EndsWith("X-Sync-ShardDBIds: 513\r\nX-Sync-AccPwd: first\r\n"));
    EXPECT_THAT(requests[1].headers, testing::EndsWith("X-Sync-ShardDBIds: 513\r\nX-Sync-AccPwd: second\r\n"));
    // A retry must send the whole body again, not what the first attempt left unread.
    EXPECT_EQ(requests[0].body, requests[1].body);
}

TEST_F(CallerTest, AcceptedPasswordEndsWithTheAnswer) {
    ScriptedPasswordProvider provider({"first", "second"});
    SecretInput input;
    input.SetAccountPasswordProvider(&provider);
    // Status 1064 also leads to a new question, with the same reason 2 as 1062.
    factory.Push({400, "{\"StatusCode\":1064}"});
    factory.Push({200, "{}"});
    JsonEmpty output;
    DWORD status = 0;
    EXPECT_TRUE(caller->Call({7}, output, input, kBase, kHostPath, "ShareVeskuV3", &status, 0, nullptr));
    // The status is that of the last answer. The 1064 of the refused attempt must not remain.
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(provider.reasons, (std::vector<int32_t>{0, 2}));
}

TEST_F(CallerTest, NoOrEmptyPasswordSendsNothing) {
    // An empty password is treated like a refusal to give one: the call ends before a request,
    // with the status the service's own demand would lead to.
    for (const char* given : {"<no>", ""}) {
        ScriptedPasswordProvider provider({given});
        SecretInput input;
        input.SetAccountPasswordProvider(&provider);
        JsonEmpty output;
        DWORD status = 0;
        EXPECT_FALSE(caller->Call({7}, output, input, kBase, kHostPath, "NetworkJoinV3", &status, 0, nullptr));
        EXPECT_EQ(status, kFSStatusAccountPasswordNeeded);
    }
    EXPECT_TRUE(factory.Requests().empty());
}

TEST_F(CallerTest, HeaderValuesWithLineBreaksOrNulSendNothing) {
    // The last value needs its length of 3, because a string built from the bare literal would end
    // at the NUL.
    const std::string bad[] = {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3)};
    for (const std::string& value : bad) {
        host.authCode = value;
        DWORD status = 5;
        EXPECT_FALSE(CallNetworkInfo({}, &status));
        EXPECT_EQ(status, 0u);
    }
    // Makes the host's value good again, so the password is the only thing that can stop the next
    // call.
    host.authCode = "fine";
    ScriptedPasswordProvider provider({"pass\r\nword"});
    SecretInput input;
    input.SetAccountPasswordProvider(&provider);
    JsonEmpty output;
    DWORD status = 0;
    EXPECT_FALSE(caller->Call({7}, output, input, kBase, kHostPath, "NetworkJoinV3", &status, 0, nullptr));
    // Covers the three host values and the password together, as no answer was pushed and no
    // request may have been made.
    EXPECT_TRUE(factory.Requests().empty());
}

TEST_F(CallerTest, AStoppedCallerSendsNothing) {
    // With nothing in flight a stop is done at once, and repeating it gives the same result.
    EXPECT_EQ(caller->StopStorageInterface(1000), kFSStopDone);
    EXPECT_EQ(caller->StopStorageInterface(1000), kFSStopDone);  // already stopped
    DWORD status = 3;
    EXPECT_FALSE(CallNetworkInfo({}, &status));
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(factory.Requests().empty());
    // A stop is not final. Starting again is enough, without a second InitSSLContext.
    caller->StartStorageInterface();
    factory.Push({200, "{\"NetworkId\":1,\"NetworkDBId\":2,\"ShardDBId\":3}"});
    EXPECT_TRUE(CallNetworkInfo({}, &status));
}

TEST_F(CallerTest, PerCallTimeOutEndsWithItsCall) {
    factory.Push({200, "{}"});
    factory.Push({200, "{}"});
    JsonEmpty input;
    JsonEmpty output;
    DWORD status = 0;
    // Only this call passes a time-out. The next one passes 0.
    ASSERT_TRUE(caller->Call({}, output, input, kBase, kHostPath, "RegisterUserV3", &status, 60000, nullptr));
    ASSERT_TRUE(caller->Call({}, output, input, kBase, kHostPath, "LoginUserV3", &status, 0, nullptr));
    auto requests = factory.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].timeout, 60000u);
    EXPECT_EQ(requests[1].timeout, 20000u) << "the next call on the same pooled query has the query's own";
    // Without this the time-out check would prove little: a fresh query has 20000 anyway, while a
    // reused one must have been set back from 60000.
    EXPECT_EQ(requests[0].queryId, requests[1].queryId);
}

TEST_F(CallerTest, DebugLogHoldsNoSecret) {
    CaptureLog log(JUX_LOG_DEBUG);
    ScriptedPasswordProvider provider({"account-password-secret"});
    SecretInput input;
    input.SetAccountPasswordProvider(&provider);
    KeyAnswer keyAnswer;
    // Takes in methods whose JSON is logged with single members masked and methods whose JSON is
    // left out as a whole.
    const char* methods[] = {"UnregisterHostV3", "NetworkCreateV3", "NetworkJoinV3",
                             "LoginUserV3",      "RegisterHostV3",  "GetNetworkDataKeyV3"};
    for (const char* method : methods) {
        // Each provider holds one password, so every call needs a new one. The input is pointed at
        // it before the call, since the previous one is gone by then.
        ScriptedPasswordProvider perCall({"account-password-secret"});
        input.SetAccountPasswordProvider(&perCall);
        factory.Push({200, "{\"DataKey\":\"share-key-secret\",\"AuthCode\":\"answer-auth-secret\",\"Other\":1}"});
        DWORD status = 0;
        EXPECT_TRUE(caller->Call({7}, keyAnswer, input, kBase, kHostPath, method, &status, 0, nullptr)) << method;
        // Masking applies to the logged text only, and the caller still receives the real key.
        EXPECT_STREQ(keyAnswer.key.CStr(), "share-key-secret");
    }
    // A refusal is logged as well, so a key beside the envelope must be masked too. Status 2 is no
    // password status, so the provider is asked once and the call returns true.
    factory.Push({400, "{\"StatusCode\":2,\"Data\":[\"x\"],\"DataKey\":\"share-key-secret\"}"});
    DWORD status = 0;
    ScriptedPasswordProvider last({"account-password-secret"});
    input.SetAccountPasswordProvider(&last);
    EXPECT_TRUE(caller->Call({7}, keyAnswer, input, kBase, kHostPath, "NetworkJoinV3", &status, 0, nullptr));
    auto lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    // The planted values contain the word "secret", so one search finds them. The host's
    // authentication code does not and is looked for separately.
    for (const std::string& line : lines) {
        EXPECT_THAT(line, Not(HasSubstr("secret"))) << line;
        EXPECT_THAT(line, Not(HasSubstr("auth-c0de"))) << line;
    }
    std::string all;
    for (const std::string& line : lines) all += line;
    // Checks that the log still says something: a log without these lines would pass the search
    // above. UnregisterHostV3 keeps its visible member, while LoginUserV3 shows nothing of its
    // input.
    EXPECT_THAT(all, HasSubstr("UnregisterHostV3 input JSON: {\"AuthCode\":\"{...}\",\"Name\":\"visible\""));
    EXPECT_THAT(all, HasSubstr("LoginUserV3 input JSON: {...}"));
    EXPECT_THAT(all, HasSubstr("output-stream(RegisterHostV3) = `{...}'"));
    // AuthCode comes first here although the answer was sent with DataKey first, because the JSON
    // library keeps members sorted and the masked text is written from the parsed value.
    EXPECT_THAT(all, HasSubstr("output-stream(NetworkJoinV3) = `{\"AuthCode\":\"{...}\",\"DataKey\":\"{...}\""));
}

// Text that is not JSON cannot be masked member by member, so it is never logged, only its length.
TEST_F(CallerTest, AnAnswerThatIsNotJsonIsLoggedByItsLengthOnly) {
    CaptureLog log(JUX_LOG_DEBUG);
    // Both the success path and the refusal path get text they cannot parse.
    for (DWORD http : {200u, 400u}) {
        factory.Push({http, "AuthCode=answer-auth-secret; DataKey=share-key-secret"});
        DWORD status = 0;
        EXPECT_FALSE(CallNetworkInfo({}, &status)) << http;
    }
    std::string all;
    for (const std::string& line : log.Lines()) {
        EXPECT_THAT(line, Not(HasSubstr("secret"))) << line;
        all += line + "\n";
    }
    // The length is that of the pushed text: 27 for the first pair, 2 for the separator and 24 for
    // the second pair.
    EXPECT_THAT(all, HasSubstr("output-stream(GetNetworkInfoV3) = `<53 bytes that are not JSON>'"));
}

TEST_F(CallerTest, RefusingControllerSendsNothing) {
    // Turns the query down when it is offered, which must end the call before anything is sent.
    struct Refuser : IHTTPQueryController {
        bool SetQuery(CFSHttpFormQuery*) override { return false; }
    } refuser;
    CFSMemoryStream sink;
    CFSHTTPResponseStream response(&sink);
    DWORD httpStatus = 9;
    EXPECT_FALSE(caller->ExecuteQuery("https://h/DownloadFileV3.aspx", nullptr, 0, &response, nullptr, {}, &httpStatus,
                                      &refuser, 0));
    // Set to 0 from 9, so a caller cannot take an old value for an answer.
    EXPECT_EQ(httpStatus, 0u);
    EXPECT_TRUE(factory.Requests().empty());
    // The query went back to the pool: the next request uses it.
    factory.Push({200, "{}"});
    DWORD status = 0;
    // The result is ignored, as only the query that carries the request matters here.
    CallNetworkInfo({}, &status);
    EXPECT_EQ(factory.QueriesCreated(), 1);
}

TEST_F(CallerTest, ControllerHoldsTheQueryOnlyForTheRequest) {
    // Notes each pointer it is handed, so the test can check both the order and the number of the
    // calls.
    struct Recorder : IHTTPQueryController {
        bool SetQuery(CFSHttpFormQuery* query) override {
            seen.push_back(query);
            return true;
        }
        std::vector<CFSHttpFormQuery*> seen;
    } recorder;
    factory.Push({200, "file bytes"});
    CFSMemoryStream sink;
    CFSHTTPResponseStream response(&sink);
    DWORD httpStatus = 0;
    EXPECT_TRUE(caller->ExecuteQuery("https://h/DownloadFileV3.aspx?TransactionId=1", nullptr, 0, &response, nullptr,
                                     {}, &httpStatus, &recorder, 0));
    // ExecuteQuery reports the HTTP code itself, unlike Call, which gives the service's status and
    // 0 for success.
    EXPECT_EQ(httpStatus, 200u);
    // One call hands over the query and a second takes it back with null. After that the query may
    // serve another request, so the controller must not keep the pointer.
    ASSERT_EQ(recorder.seen.size(), 2u);
    EXPECT_NE(recorder.seen[0], nullptr);
    EXPECT_EQ(recorder.seen[0], response.Query());
    EXPECT_EQ(recorder.seen[1], nullptr);
    // The answer reaches the sink byte for byte, with no attempt to read it as JSON.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sink.Data()), sink.Length()), "file bytes");
}

TEST(FSCallerTls, SetUpFailuresAreCounted) {
    ScriptedFormQueryFactory factory;
    // Shared by the three blocks, so its error counts add up from one to the next.
    FakeServiceHost host;
    CaptureLog log(JUX_LOG_ERROR);
    {
        factory.tlsCreateFails = true;
        CFSHTTPCaller caller(&host);
        EXPECT_FALSE(caller.InitSSLContext("https://a"));
        EXPECT_EQ(host.ErrorCount(kFSErrorTlsContextCreate), 1);
    }
    {
        factory.tlsCreateFails = false;
        factory.tlsAttachSucceeds = false;
        CFSHTTPCaller caller(&host);
        // The context can be created here but the trust store cannot be attached, which has an
        // error code of its own.
        EXPECT_FALSE(caller.InitSSLContext("https://a"));
        EXPECT_EQ(host.ErrorCount(kFSErrorTlsTrustStore), 1);
    }
    {
        factory.tlsAttachSucceeds = true;
        CFSHTTPCaller caller(&host);
        EXPECT_TRUE(caller.InitSSLContext("https://a"));
        // A second set-up is refused and the first base URL stays. It counts under the same code
        // as the failed creation in the first block, hence 2.
        EXPECT_FALSE(caller.InitSSLContext("https://b"));
        EXPECT_STREQ(caller.BaseUrl().CStr(), "https://a");
        EXPECT_EQ(host.ErrorCount(kFSErrorTlsContextCreate), 2);
    }
    EXPECT_THAT(log.Messages(), testing::Contains(HasSubstr("SSL context create failed")));
    EXPECT_THAT(log.Messages(), testing::Contains(HasSubstr("SSL context AddTrustedCertStore() failed")));
}

TEST(FSCallerThreadPrefix, NamesRuntimeThreadsOnly) {
    // The test's own thread was not started through CJUXThread, so it has no prefix.
    EXPECT_STREQ(GetThreadIdLogPrefix().CStr(), "");
    struct Probe {
        static void Run(void* out) { *static_cast<TJUXStringA*>(out) = GetThreadIdLogPrefix(); }
    };
    TJUXStringA seen;
    CJUXThread thread("probe", &Probe::Run, &seen);
    ASSERT_TRUE(thread.Start());
    // The thread must have ended before seen is read, because it writes there without a lock.
    ASSERT_EQ(WaitForSingleObject(thread.Handle(), INFINITE), WAIT_OBJECT_0);
    std::string expected = "[thread id:" + std::to_string(thread.ThreadId()) + "]";
    EXPECT_EQ(std::string(seen.CStr()), expected);
}

// ---- Stopping with requests in flight ----

class CallerConcurrentTest : public CallerTest {};

TEST_F(CallerConcurrentTest, StopCutsHeldRequestsAndReturnsOnceIdle) {
    // The third value holds the answer back, so the call stays in flight until it is released or
    // cut.
    factory.Push({200, "{}", true});
    factory.Push({200, "{}", true});
    std::vector<std::thread> calls;
    // Integers rather than bool, because vector<bool> packs its elements into shared words and the
    // two threads would race. The -1 shows a call that never returned a result.
    std::vector<int> results(2, -1);
    std::vector<DWORD> statuses(2, 77);
    for (int i = 0; i < 2; ++i) {
        calls.emplace_back([&, i] {
            JsonEmpty input;
            JsonEmpty output;
            results[i] = caller->Call({}, output, input, kBase, kHostPath, "M", &statuses[i], 0, nullptr) ? 1 : 0;
        });
    }
    // Stopping before both requests are out would test refused calls instead of cut ones.
    factory.WaitHeld(2);
    // Waits without limit, so it returns only if the cut really ends both requests.
    EXPECT_EQ(caller->StopStorageInterface(INFINITE), kFSStopDone);
    for (std::thread& t : calls) t.join();
    EXPECT_EQ(results, (std::vector<int>{0, 0}));
    EXPECT_EQ(statuses, (std::vector<DWORD>{0, 0}));
    // A cut request counts as a failed HTTP request like any other.
    EXPECT_EQ(host.ErrorCount(kFSErrorHttpRequestFailed), 2);
}

TEST_F(CallerConcurrentTest, FourHeldCallsMakeFourQueriesThatLaterCallsReuse) {
    for (int i = 0; i < 4; ++i) factory.Push({200, "{}", true});
    std::vector<std::thread> calls;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < 4; ++i) {
        calls.emplace_back([&] {
            JsonEmpty input;
            JsonEmpty output;
            DWORD status = 0;
            if (caller->Call({}, output, input, kBase, kHostPath, "M", &status, 0, nullptr)) ++succeeded;
        });
    }
    factory.WaitHeld(4);
    // Checked while all four are held: a query in use is not shared, so each call needs its own.
    EXPECT_EQ(factory.QueriesCreated(), 4);
    factory.ReleaseAll();
    for (std::thread& t : calls) t.join();
    EXPECT_EQ(succeeded.load(), 4);
    for (int i = 0; i < 8; ++i) {
        factory.Push({200, "{}"});
        JsonEmpty input;
        JsonEmpty output;
        DWORD status = 0;
        EXPECT_TRUE(caller->Call({}, output, input, kBase, kHostPath, "M", &status, 0, nullptr));
    }
    // Eight calls one after another are all served from the pool, and it still holds four queries.
    EXPECT_EQ(factory.QueriesCreated(), 4);
    EXPECT_EQ(caller->PoolSize(), 4u);
}

TEST(FSCallerStopConcurrent, QueriesThatIgnoreTheCutMakeTheStopTimeOut) {
    vesku::test::FakeClock clock;
    ScriptedFormQueryFactory factory;
    FakeServiceHost host;
    CFSHTTPCaller caller(&host);
    ASSERT_TRUE(caller.InitSSLContext(kBase));
    caller.StartStorageInterface();
    // The fourth value makes the query ignore the abort, so only ReleaseAll can end it.
    factory.Push({200, "{}", true, true});
    std::thread call([&] {
        JsonEmpty input;
        JsonEmpty output;
        DWORD status = 0;
        caller.Call({}, output, input, kBase, kHostPath, "M", &status, 0, nullptr);
    });
    factory.WaitHeld(1);
    uint32_t stopResult = 99;
    // Needs its own thread, since the stop blocks on the fake clock that this thread has to
    // advance.
    std::thread stop([&] { stopResult = caller.StopStorageInterface(100); });
    // The clock may move only once the stop is waiting on it. Advanced earlier, the 100 ms would
    // be over before the wait began, and the stop would then wait for time that never passes.
    vesku::platform::WaitForClockWaiters(1);
    clock.Advance(100);
    stop.join();
    EXPECT_EQ(stopResult, kFSStopTimedOut);
    EXPECT_EQ(host.ErrorCount(kFSErrorStopTimedOut), 1);
    // The call is still using the caller, so it has to finish and be joined before the caller goes
    // out of scope.
    factory.ReleaseAll();
    call.join();
}

// An owner that lets go of a caller whose stop timed out on a query ignoring its abort does not free the
// caller under that query: the call holds it until it returns.
TEST(FSCallerStopConcurrent, AStoppedCallerLivesUntilItsLastQueryReturns) {
    vesku::test::FakeClock clock;
    ScriptedFormQueryFactory factory;
    FakeServiceHost host;
    auto caller = std::make_shared<CFSHTTPCaller>(&host);
    // Watches the caller's lifetime without extending it.
    std::weak_ptr<CFSHTTPCaller> watch = caller;
    ASSERT_TRUE(caller->InitSSLContext(kBase));
    caller->StartStorageInterface();
    factory.Push({200, "{}", true, true});
    // The thread gets a bare pointer so that it holds no reference itself. What keeps the caller
    // alive after the reset can then only be the running call.
    CFSHTTPCaller* raw = caller.get();
    bool answered = true;
    std::thread call([raw, &answered] {
        JsonEmpty input;
        JsonEmpty output;
        DWORD status = 0;
        answered = raw->Call({}, output, input, kBase, kHostPath, "M", &status, 0, nullptr);
    });
    factory.WaitHeld(1);
    uint32_t stopResult = 99;
    std::thread stop([&] { stopResult = caller->StopStorageInterface(100); });
    vesku::platform::WaitForClockWaiters(1);
    clock.Advance(100);
    // Joined before the reset below, because the stop thread uses the shared pointer by reference.
    stop.join();
    ASSERT_EQ(stopResult, kFSStopTimedOut);
    caller.reset();  // the owner is done with it
    EXPECT_FALSE(watch.expired()) << "the running call still holds it";
    factory.ReleaseAll();
    call.join();
    // The timed-out stop did not spoil the request: once released, it completes with its answer.
    EXPECT_TRUE(answered);
    // The last reference went away as the call returned, so the caller was destroyed on that
    // thread, with the host and the factory still alive.
    EXPECT_TRUE(watch.expired());
}

}  // namespace

namespace {

// A caller made before the engine core installed its services sends without an identity.
TEST(CallerWithoutHost, SendsNoIdentityInsteadOfFailingHard) {
    ScriptedFormQueryFactory factory;
    CFSHTTPCaller caller(nullptr);
    ASSERT_TRUE(caller.InitSSLContext(kBase));
    caller.StartStorageInterface();
    factory.Push({200, "{\"NetworkId\":1,\"NetworkDBId\":2,\"ShardDBId\":3}"});
    JsonEmpty input;
    NetworkInfo answer;
    DWORD status = 0;
    EXPECT_TRUE(caller.Call({7}, answer, input, kBase, kHostPath, "GetNetworkInfoV3", &status, 0, nullptr));
    const std::string headers = factory.Requests()[0].headers;
    // A search from the end limited to position 0 matches only at the very start, so these must be
    // the first two headers.
    EXPECT_EQ(headers.rfind("X-Sync-ClientId: 0\r\nX-Sync-AuthCode: \r\n", 0), 0u) << headers;
    // The share id is still sent, but with no host to look it up in, both of its database numbers
    // are 0.
    EXPECT_NE(headers.find("X-Sync-NetworkIds: 7\r\nX-Sync-NetworkDBIds: 0\r\nX-Sync-ShardDBIds: 0\r\n"),
              std::string::npos);
}

}  // namespace
