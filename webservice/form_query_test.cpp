#include "webservice/form_query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/capture_log.h"
#include "webservice/http_caller.h"
#include "webservice/https_form_query.h"
#include "webservice/test_doubles.h"

namespace {

TEST(FSFormQueryLogFilter, HidesSecretHeaderValuesInTheLogCopy) {
    struct Row {
        const char* headers;
        const char* logged;
    };
    const Row rows[] = {
        {"X-Sync-ClientId: 5\r\nX-Sync-AuthCode: s3cret\r\nX-Sync-Version: 1\r\n",
         "X-Sync-ClientId: 5\r\nX-Sync-AuthCode: {...}\r\nX-Sync-Version: 1\r\n"},
        {"A: 1\r\nX-Sync-AuthCode: a\r\nX-Sync-AccPwd: p w\r\n",
         "A: 1\r\nX-Sync-AuthCode: {...}\r\nX-Sync-AccPwd: {...}\r\n"},
        {"A: 1\r\nX-Sync-AccPwd: \r\n", "A: 1\r\nX-Sync-AccPwd: {...}\r\n"},
        // The first header has no line end before it, so its label is not found.
        {"X-Sync-AuthCode: first\r\nA: 1\r\n", "X-Sync-AuthCode: first\r\nA: 1\r\n"},
        // A label without a line end after its value leaves the text as it is.
        {"A: 1\r\nX-Sync-AuthCode: cut", "A: 1\r\nX-Sync-AuthCode: cut"},
        // Only the first occurrence of each label.
        {"A: 1\r\nX-Sync-AuthCode: x\r\nX-Sync-AuthCode: y\r\n",
         "A: 1\r\nX-Sync-AuthCode: {...}\r\nX-Sync-AuthCode: y\r\n"},
        {"", ""},
    };
    for (const Row& row : rows) {
        TJUXStringA line("POST /x HTTP/1.1");
        TJUXStringA headers(row.headers);
        CFSHttpFormQuery::FilterLogText(line, headers);
        EXPECT_STREQ(headers.CStr(), row.logged) << row.headers;
        EXPECT_STREQ(line.CStr(), "POST /x HTTP/1.1");
    }
}

TEST(FSStorageQueryClient, RefusesCredentialsSoA401EndsTheRequest) {
    vesku::test::CaptureLog log(JUX_LOG_DEBUG);
    TJUXStringW user;
    TJUXSecureStringW password;
    EXPECT_FALSE(StorageQueryClient::Instance()->GetHTTPCredentials(nullptr, 1, u"example.test", 443, user, password));
    EXPECT_TRUE(user.IsEmpty());
    EXPECT_THAT(log.Messages(), testing::ElementsAre("GetHTTPCredentials(): mEthod:1 host:example.test port443"));
}

// A caller makes its queries through the factory installed when it needs them: a test's replacement
// serves every request while installed, and the default's HTTPS queries are back once it is gone.
TEST(FSFormQueryFactory, CallersMakeTheirQueriesThroughTheInstalledFactory) {
    IFSHttpFormQueryFactory* original = FSGetHttpFormQueryFactory();
    ASSERT_NE(dynamic_cast<FSHttpsFormQueryFactory*>(original), nullptr);
    // The default only serves TLS contexts of its own.
    EXPECT_EQ(original->CreateQuery(StorageQueryClient::Instance(), nullptr, nullptr), nullptr);
    vesku::test::FakeServiceHost host;
    {
        vesku::test::ScriptedFormQueryFactory scripted;
        CFSHTTPCaller caller(&host);
        ASSERT_TRUE(caller.InitSSLContext("http://127.0.0.1:9/"));
        caller.StartStorageInterface();
        scripted.Push({200, "{}"});
        JsonEmpty input;
        JsonEmpty output;
        DWORD status = 77;
        EXPECT_TRUE(caller.Call({}, output, input, caller.BaseUrl().CStr(), "p/", "M", &status, 0, nullptr));
        EXPECT_EQ(scripted.QueriesCreated(), 1);
        ASSERT_EQ(scripted.Requests().size(), 1u);
        EXPECT_EQ(scripted.Requests()[0].url, "http://127.0.0.1:9/p/M");
    }
    EXPECT_EQ(FSGetHttpFormQueryFactory(), original);
    // A new caller gets the default's queries: they speak only HTTPS, so this address fails unsent.
    CFSHTTPCaller caller(&host);
    ASSERT_TRUE(caller.InitSSLContext("http://127.0.0.1:9/"));
    caller.StartStorageInterface();
    CFSMemoryStream answer;
    CFSHTTPResponseStream response(&answer);
    DWORD httpStatus = 77;
    EXPECT_FALSE(
        caller.ExecuteQuery("http://127.0.0.1:9/p/M", nullptr, 0, &response, nullptr, {}, &httpStatus, nullptr, 0));
    EXPECT_EQ(httpStatus, 0u);
    EXPECT_EQ(caller.PoolSize(), 1u);
}

}  // namespace
