#include "webservice/form_query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/capture_log.h"
#include "webservice/https_form_query.h"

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

TEST(FSFormQueryFactory, TheProcessFactoryCanBeReplacedAndRestored) {
    IFSHttpFormQueryFactory* original = FSGetHttpFormQueryFactory();
    ASSERT_NE(original, nullptr);
    // The default makes the runtime's HTTPS queries, and only over a TLS context of its own.
    EXPECT_NE(dynamic_cast<FSHttpsFormQueryFactory*>(original), nullptr);
    EXPECT_EQ(original->CreateQuery(StorageQueryClient::Instance(), nullptr, nullptr), nullptr);
    struct Other : IFSHttpFormQueryFactory {
        CFSHttpFormQuery* CreateQuery(StorageQueryClient*, const char*, IFSTlsClientContext*) override {
            return nullptr;
        }
        IFSTlsClientContext* CreateTlsContext() override { return nullptr; }
    } other;
    EXPECT_EQ(FSSetHttpFormQueryFactory(&other), original);
    EXPECT_EQ(FSGetHttpFormQueryFactory(), &other);
    EXPECT_EQ(FSSetHttpFormQueryFactory(nullptr), &other);
    EXPECT_EQ(FSGetHttpFormQueryFactory(), original);
}

}  // namespace
