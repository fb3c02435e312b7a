/*
 * Drives the sharing calls of a CFSHttpRegistration against scripted answers and checks the
 * request sent, the result, the status and the out parameters. Each test pushes its answers first,
 * in the order in which the calls will use them, then makes the calls and looks at the recorded
 * requests. The fixture knows share 7 only, so share 8 shows what is sent for an unknown share.
 */
#include "webservice/sharing_calls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "webservice/host_service.h"
#include "webservice/test_doubles.h"

namespace {

using vesku::test::FakeServiceHost;
using vesku::test::ScriptedFormQueryFactory;
using vesku::test::ScriptedPasswordProvider;

constexpr char kBase[] = "https://127.0.0.1:4443";

class SharingTest : public testing::Test {
protected:
    void SetUp() override {
        // The three and the 513 come back in the expected bodies as "NetworkDBId" and "ShardDBId".
        host.shares[7] = FSShareDatabaseIds{3, 513, false};
        registration = std::make_unique<CFSHttpRegistration>(&host);
        ASSERT_TRUE(registration->InitSSLContext(kBase));
        registration->StartStorageInterface();
    }

    // Declared before registration, which holds a pointer to it: members are destroyed in reverse
    // order, so the host outlives its user.
    FakeServiceHost host;
    ScriptedFormQueryFactory factory;
    std::unique_ptr<CFSHttpRegistration> registration;
};

// The network id is 2^32 + 4, so a read cut to 32 bits would show up as 4. The null "Inviter" is
// present but no string, and the negative guest id needs a signed read.
const std::string kInvitation =
    "{\"Email\":\"g@x\",\"Inviter\":null,\"Name\":\"G\",\"NetworkName\":\"S\",\"GuestLoginUserId\":-9,"
    "\"Network\":{\"NetworkId\":4294967300,\"NetworkDBId\":3,\"ShardDBId\":1},\"Status\":2}";
// Has no "RelativePath", the one member a link may lack.
const std::string kLink = "{\"Name\":\"f.txt\",\"URL\":\"https://l/1\",\"FileId\":11,\"State\":1}";

// Runs each row twice, first with a good answer and then with a refusal, on the same out
// variables, so the end of the test can tell which calls clear their outs and which keep them.
TEST_F(SharingTest, EverySharingCallWithItsSuccessAndARefusal) {
    std::vector<InvitationInfo> invitations;
    std::vector<PublicLinkInfo> links;
    std::vector<uint64_t> withLinks;
    ShareVeskuOutput shared;
    uint64_t fileId = 0;
    TJUXStringA url;
    const std::string network = "\"Network\":{\"NetworkDBId\":3,\"NetworkId\":7,\"ShardDBId\":513}";
    struct Row {
        const char* method;
        std::string body;
        std::string answer;
        std::function<bool(DWORD*)> call;
    };
    // The expected bodies list their members in alphabetical order and end with a newline, since
    // they are compared as whole strings.
    const Row rows[] = {
        {"GetShareInfoV3", "{" + network + "}\n", "[" + kInvitation + "]",
         [&](DWORD* s) { return registration->GetShareInfoV3(7, invitations, s); }},
        {"ShareVeskuV3", "{\"Email\":\"g@x\"," + network + "}\n",
         "{\"InvitationMaxSlots\":5,\"InvitationUsedSlots\":2,\"ReturnCode\":0}",
         [&](DWORD* s) { return registration->ShareVeskuV3(nullptr, 7, TJUXStringA("g@x"), shared, s); }},
        {"StopShareVeskuV3", "{\"GuestLoginUserId\":-9," + network + "}\n", "null",
         [&](DWORD* s) { return registration->StopShareVeskuV3(7, -9, s); }},
        {"GetPublicLinksV3", "{" + network + "}\n", "[" + kLink + "]",
         [&](DWORD* s) { return registration->GetPublicLinksV3(7, links, s); }},
        {"CreatePublicLinkV3", "{" + network + ",\"RelativePath\":\"a/f.txt\"}\n",
         "{\"URL\":\"https://l/2\",\"FileId\":12}",
         [&](DWORD* s) { return registration->CreatePublicLinkV3(7, TJUXStringA("a/f.txt"), &fileId, url, s); }},
        {"DeletePublicLinkV3", "{\"FileId\":12," + network + "}\n", "null",
         [&](DWORD* s) { return registration->DeletePublicLinkV3(7, 12, s); }},
        {"GetNetworksWithPublicLinksV3",
         "{\"Networks\":[{\"NetworkDBId\":3,\"NetworkId\":7,\"ShardDBId\":513},"
         "{\"NetworkDBId\":0,\"NetworkId\":8,\"ShardDBId\":0}]}\n",
         "[{\"NetworkId\":7,\"NetworkDBId\":3,\"ShardDBId\":513}]",
         [&](DWORD* s) {
             // Share 8 is unknown to the host, so its entry in the body has zero for both database
             // ids.
             return registration->GetNetworksWithPublicLinksV3({7, 8}, withLinks, s);
         }},
    };
    for (const Row& row : rows) {
        factory.Push({200, row.answer});
        // Starts at a value no answer gives, so the zero expected below must have been written by
        // the call.
        DWORD status = 9;
        EXPECT_TRUE(row.call(&status)) << row.method;
        EXPECT_EQ(status, 0u);
        auto seen = factory.Requests().back();
        EXPECT_EQ(seen.url, std::string(kBase) + kFSHostServicePath + row.method);
        EXPECT_EQ(seen.body, row.body) << row.method;
        EXPECT_NE(seen.headers.find("X-Sync-NetworkIds: 7"), std::string::npos) << row.method;
        // An HTTP 400 with a status envelope is an answer: the call returns true and the refusal
        // shows only in the status.
        factory.Push({400, "{\"StatusCode\":1027}"});
        EXPECT_TRUE(row.call(&status)) << row.method;
        EXPECT_EQ(status, 1027u);
    }
    // Read answers, then emptied by the refusals; the created link kept its outs through the refusal.
    EXPECT_TRUE(invitations.empty());
    EXPECT_TRUE(links.empty());
    EXPECT_TRUE(withLinks.empty());
    EXPECT_EQ(fileId, 12u);
    EXPECT_STREQ(url.CStr(), "https://l/2");
    // The refusal did not touch the record, so the slots are still those of the first answer.
    EXPECT_EQ(shared.InvitationMaxSlots, 5u);
}

TEST_F(SharingTest, ListsAreReadWithTheirRules) {
    factory.Push({200, "[" + kInvitation + "]"});
    std::vector<InvitationInfo> invitations;
    DWORD status = 0;
    ASSERT_TRUE(registration->GetShareInfoV3(7, invitations, &status));
    ASSERT_EQ(invitations.size(), 1u);
    EXPECT_TRUE(invitations[0].Inviter.IsEmpty());  // null reads as empty
    EXPECT_EQ(invitations[0].GuestLoginUserId, -9);
    EXPECT_EQ(invitations[0].NetworkId, 4294967300u);
    EXPECT_EQ(invitations[0].NetworkDBId, 3u);
    EXPECT_EQ(invitations[0].Status, 2u);
    // Without "Inviter" the answer fails and the caller's list stays.
    std::string missing = kInvitation;
    missing.erase(missing.find("\"Inviter\":null,"), std::strlen("\"Inviter\":null,"));
    // A good element stands before the bad one, so the read fails only after an invitation has
    // been collected.
    factory.Push({200, "[" + kInvitation + "," + missing + "]"});
    EXPECT_FALSE(registration->GetShareInfoV3(7, invitations, &status));
    EXPECT_EQ(invitations.size(), 1u);

    std::vector<PublicLinkInfo> links;
    factory.Push({200, "[" + kLink + "]"});
    ASSERT_TRUE(registration->GetPublicLinksV3(7, links, &status));
    ASSERT_EQ(links.size(), 1u);
    EXPECT_TRUE(links[0].RelativePath.IsEmpty());
    // A path of the wrong kind is not treated like an absent one: it fails the answer.
    factory.Push({200, "[{\"Name\":\"f\",\"RelativePath\":5,\"URL\":\"u\",\"FileId\":1,\"State\":1}]"});
    EXPECT_FALSE(registration->GetPublicLinksV3(7, links, &status));
    EXPECT_EQ(links.size(), 1u);
}

TEST_F(SharingTest, PublicLinkStatesAreSigned32BitAndOthersAreRefused) {
    struct Row {
        const char* state;
        bool read;
        int32_t value;
    };
    // Both ends of the signed range pass and one past the upper end fails. 4294967297 is 2^32 + 1,
    // which would pass for 1 if it were cut to 32 bits; a quoted number is refused too.
    const Row rows[] = {{"-1", true, -1},         {"2147483647", true, 2147483647}, {"-2147483648", true, INT32_MIN},
                        {"2147483648", false, 0}, {"4294967297", false, 0},         {"\"1\"", false, 0}};
    for (const Row& row : rows) {
        std::vector<PublicLinkInfo> links;
        DWORD status = 0;
        factory.Push({200, std::string("[{\"Name\":\"f\",\"URL\":\"u\",\"FileId\":1,\"State\":") + row.state + "}]"});
        EXPECT_EQ(registration->GetPublicLinksV3(7, links, &status), row.read) << row.state;
        if (row.read) {
            ASSERT_EQ(links.size(), 1u);
            EXPECT_EQ(links[0].State, row.value) << row.state;
        }
    }
    const PublicLinkInfo made(3, 9, TJUXStringW(u"n"), TJUXStringW(u"a/n"), TJUXStringW(u"https://l/9"));
    EXPECT_EQ(made.State, 3);
    EXPECT_EQ(made.FileId, 9u);
    EXPECT_EQ(std::u16string(made.RelativePath.CStr()), u"a/n");
}

TEST_F(SharingTest, EdgeRequestsAndFailedExchanges) {
    DWORD status = 0;
    factory.Push({200, "null"});
    // Two edge cases in one request: file id 0 goes out as null, and the unknown share 8 gets zero
    // database ids.
    EXPECT_TRUE(registration->DeletePublicLinkV3(8, 0, &status));
    EXPECT_EQ(factory.Requests().back().body,
              "{\"FileId\":null,\"Network\":{\"NetworkDBId\":0,\"NetworkId\":8,\"ShardDBId\":0}}\n");
    std::vector<uint64_t> withLinks{1, 2};
    factory.Push({200, "null"});
    EXPECT_TRUE(registration->GetNetworksWithPublicLinksV3({}, withLinks, &status));
    EXPECT_EQ(factory.Requests().back().body, "{\"Networks\":[]}\n");
    // Filled again so that the empty list after the failed exchange must come from the call.
    withLinks = {1, 2};
    factory.Push({500, ""});
    EXPECT_FALSE(registration->GetNetworksWithPublicLinksV3({7}, withLinks, &status));
    EXPECT_TRUE(withLinks.empty());
    // A malformed element after a good one: the call fails and hands back what was read.
    factory.Push({200, "[{\"NetworkId\":7,\"NetworkDBId\":3,\"ShardDBId\":513},{}]"});
    EXPECT_FALSE(registration->GetNetworksWithPublicLinksV3({7}, withLinks, &status));
    EXPECT_EQ(withLinks, std::vector<uint64_t>{7});
}

TEST_F(SharingTest, HighSecurityInvitationAsksThePassword) {
    // The first answer's status 1061 makes the call ask the provider a second time, with reason 1
    // after reason 0, and send again; the second answer then fills the record.
    ScriptedPasswordProvider provider({"cached", "right"});
    factory.Push({400, "{\"StatusCode\":1061}"});
    factory.Push({200, "{\"InvitationMaxSlots\":5,\"InvitationUsedSlots\":3,\"ReturnCode\":0}"});
    ShareVeskuOutput shared;
    DWORD status = 0;
    EXPECT_TRUE(registration->ShareVeskuV3(&provider, 7, TJUXStringA("g@x"), shared, &status));
    EXPECT_EQ(provider.reasons, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(shared.InvitationUsedSlots, 3u);
    // After status 1062 the second entry yields no password, so the call fails with the
    // password-needed status, and one scripted answer is enough.
    ScriptedPasswordProvider refusing({"cached", "<no>"});
    factory.Push({400, "{\"StatusCode\":1062}"});
    EXPECT_FALSE(registration->ShareVeskuV3(&refusing, 7, TJUXStringA("g@x"), shared, &status));
    EXPECT_EQ(status, kFSStatusAccountPasswordNeeded);
}

}  // namespace
