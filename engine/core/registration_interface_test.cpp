/*
 * Drives the application's registration slots and share calls against a scripted web service and
 * checks return values, outputs, request bodies and stored share flags. One table describes the
 * slots: how to call each, which service method it should reach and what a success answer looks
 * like. Two tests walk that table, once before InitRegistration and once after it. The other tests
 * script single conversations. An answer has to be pushed before the call that consumes it, so the
 * order of Push and call is part of each test.
 */
#include "engine/core/registration_interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/interface_test_fixture.h"

namespace {

using namespace vesku::test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The id is 2^32 + 10, the value the tests know as kShareA. Code that cut a share id to 32 bits
// would see 10, and the comparisons with kShareA would fail.
const std::string kNetworkA = "{\"NetworkDBId\":3,\"NetworkId\":4294967306,\"ShardDBId\":700}";

// Builds one list entry; callers add the brackets and commas around it. The address is pasted in
// unescaped, so it must hold no quotes or backslashes.
std::string Invitation(const std::string& email) {
    return "{\"Email\":\"" + email +
           "\",\"GuestLoginUserId\":7,\"Inviter\":\"ann\",\"Name\":\"n\",\"Network\":" + kNetworkA +
           ",\"NetworkName\":\"Docs\",\"Status\":1}";
}
const std::string kLink = "{\"FileId\":9,\"Name\":\"a.txt\",\"RelativePath\":\"a.txt\",\"State\":1,\"URL\":\"u\"}";

// Every output a slot may write, starting from values no answer gives.
struct Outputs {
    // Each list starts with one default entry, so a slot that merely clears a list is noticed as
    // well as one that fills it.
    Outputs() {
        invitations.emplace_back();
        links.emplace_back();
        shareIds.push_back(12345);
        shared.ReturnCode = 99;
    }
    // These two start as the opposite of the scripted CheckBetaInvite answer (IsNewReg false,
    // IsValid true), so both have to change for the answer to count as delivered.
    bool isNew = true;
    bool isValid = false;
    std::vector<InvitationInfo> invitations;
    std::vector<PublicLinkInfo> links;
    std::vector<uint64_t> shareIds;
    TShareVeskuOutput shared;
    uint64_t fileId = 555;
    TJUXStringA url{"untouched"};
    TJUXStringA query{"untouched"};

    // The outputs as one text, to see that nothing moved.
    std::string Text() const {
        // Lists count by size alone and the numbers run together without separators: a fresh
        // object gives "1011199555" followed by "untouched" twice. That is enough to compare an
        // object with its own earlier text, but it does not show a changed entry inside a list of
        // the same length, nor the slot counts in `shared`.
        return std::to_string(isNew) + std::to_string(isValid) + std::to_string(invitations.size()) +
               std::to_string(links.size()) + std::to_string(shareIds.size()) + std::to_string(shared.ReturnCode) +
               std::to_string(fileId) + url.CStr() + query.CStr();
    }
};

struct SlotRow {
    const char* name;
    const char* method;  // the service method called; null for a slot that makes no call
    std::string answer;  // its success answer
    std::function<bool(CFSApplication&, Outputs&, DWORD*)> call;
};

const TJUXStringA kEmail("ann@example.org");
// Made when asked: a secure string made before the secret heap is ready would hold nothing.
TJUXSecureStringA Password() { return TJUXSecureStringA("pw-ann"); }

// The table is built once, on first use, but the lambdas run later, so Password() is evaluated at
// call time. The forwarding test runs the rows in this order against one application, so whatever
// a row leaves stored is seen by the rows after it. Keep that in mind when inserting or moving a
// row.
const std::vector<SlotRow>& SlotRows() {
    static const std::vector<SlotRow> rows = {
        {"RegisterHost", "RegisterHostV3", "{\"AuthCode\":\"A1\",\"HostId\":5}",
         [](CFSApplication& a, Outputs&, DWORD* s) { return a.RegisterHost(kEmail, Password(), 10964, s); }},
        {"RegisterUser", "RegisterUserV3", "{}",
         [](CFSApplication& a, Outputs&, DWORD* s) { return a.RegisterUser(kEmail, Password(), true, s); }},
        {"LoginUser", "LoginUserV3", "{}",
         [](CFSApplication& a, Outputs&, DWORD* s) { return a.LoginUser(kEmail, Password(), s); }},
        {"LogoutUser", "LogoutUserV3", "{}", [](CFSApplication& a, Outputs&, DWORD* s) { return a.LogoutUser(s); }},
        {"CheckBetaInvite", "CheckBetaInviteV3", "{\"IsNewReg\":false,\"IsValid\":true}",
         [](CFSApplication& a, Outputs& o, DWORD* s) { return a.CheckBetaInvite(kEmail, &o.isNew, &o.isValid, s); }},
        {"GetShareInfo", "GetShareInfoV3", "[" + Invitation("x@example.org") + "]",
         [](CFSApplication& a, Outputs& o, DWORD* s) { return a.GetShareInfo(kShareA, o.invitations, s); }},
        {"ShareVesku", "ShareVeskuV3", "{\"InvitationMaxSlots\":5,\"InvitationUsedSlots\":1,\"ReturnCode\":0}",
         [](CFSApplication& a, Outputs& o, DWORD* s) {
             return a.ShareVesku(kShareA, TJUXStringA("bo@example.org"), s, o.shared);
         }},
        {"StopShareVesku", "StopShareVeskuV3", "{}",
         [](CFSApplication& a, Outputs&, DWORD* s) { return a.StopShareVesku(kShareA, 7, s); }},
        {"GetPublicLinks", "GetPublicLinksV3", "[" + kLink + "]",
         [](CFSApplication& a, Outputs& o, DWORD* s) { return a.GetPublicLinks(kShareA, o.links, s); }},
        {"CreatePublicLink", "CreatePublicLinkV3", "{\"FileId\":9,\"URL\":\"https://l/9\"}",
         [](CFSApplication& a, Outputs& o, DWORD* s) {
             return a.CreatePublicLink(kShareA, TJUXStringA("a.txt"), &o.fileId, o.url, s);
         }},
        {"DeletePublicLink", "DeletePublicLinkV3", "{}",
         [](CFSApplication& a, Outputs&, DWORD* s) { return a.DeletePublicLink(kShareA, 9, s); }},
        {"GetNetworksWithPublicLinks", "GetNetworksWithPublicLinksV3", "[" + kNetworkA + "]",
         [](CFSApplication& a, Outputs& o, DWORD* s) { return a.GetNetworksWithPublicLinks(o.shareIds, s); }},
        {"UnregisterHost", "UnregisterHostV3", "{}",
         [](CFSApplication& a, Outputs&, DWORD* s) { return a.UnregisterHost(s); }},
        {"RegisterHostWithForm", nullptr, "",
         [](CFSApplication& a, Outputs& o, DWORD*) { return a.RegisterHostWithForm(o.query); }},
        {"StoreRegistration", nullptr, "",
         [](CFSApplication& a, Outputs&, DWORD*) {
             // The host id text is 2^32 + 5, which does not fit 32 bits.
             return a.StoreRegistration(kEmail, TJUXSecureStringA("code"), "4294967301");
         }},
        {"IsRegistrationReady", nullptr, "",
         [](CFSApplication& a, Outputs&, DWORD*) { return a.IsRegistrationReady(); }},
    };
    return rows;
}

class RegistrationInterfaceTest : public InterfaceTest {};

// InitRegistration is deliberately not called here, which is what leaves the application without a
// caller. IsRegistrationReady is a row like the others, so its false is checked by the same loop.
TEST_F(RegistrationInterfaceTest, WithoutACallerEverySlotIsFalseSendsNothingAndLeavesItsOutputs) {
    Register();
    CFSApplication& app = Make();
    for (const SlotRow& row : SlotRows()) {
        SCOPED_TRACE(row.name);
        Outputs outputs;
        const std::string before = outputs.Text();
        // 77 is a marker: a slot that wrote even a 0 into the status would be caught.
        DWORD status = 77;
        EXPECT_FALSE(row.call(app, outputs, &status));
        EXPECT_EQ(outputs.Text(), before);
        EXPECT_EQ(status, 77u);
    }
    EXPECT_THAT(factory_.Requests(), IsEmpty());
}

// Each slot with a service method is called twice, refused first and then answered with success.
// Slots without a method run once and must succeed while sending nothing.
TEST_F(RegistrationInterfaceTest, EverySlotForwardsAndAnswersTrueForAnAnswerRefusalsIncluded) {
    Register();
    CFSApplication& app = Make();
    ASSERT_EQ(app.InitRegistration(), ER_Success);
    database_.setDatabasePath(W(":memory:"));
    ASSERT_TRUE(database_.open());
    shares_->LoadShares();
    // The slots that take a share id, and the flag updates behind them, need a stored record to
    // work on, so the in-memory database is opened and loaded before the share is added.
    AddShare(kShareA, "Docs", Folder("docs"));
    for (const SlotRow& row : SlotRows()) {
        SCOPED_TRACE(row.name);
        if (row.method != nullptr) {
            // A refusal is an answer: true, with the service's status.
            factory_.Push(Refused(1005));
            Outputs refusedOutputs;
            // Starts at 0 so that 1005 can only come from the refusal; the success call below
            // starts at 77 so that its 0 has to be written too.
            DWORD status = 0;
            EXPECT_TRUE(row.call(app, refusedOutputs, &status));
            EXPECT_EQ(status, 1005u);
            factory_.Push(ScriptedAnswer{200, row.answer});
        }
        // Counted after the refused call, so the expected difference of one belongs to the
        // successful call alone.
        const size_t before = factory_.Requests().size();
        Outputs outputs;
        DWORD status = 77;
        EXPECT_TRUE(row.call(app, outputs, &status));
        if (row.method != nullptr) {
            EXPECT_EQ(status, 0u);
            ASSERT_EQ(factory_.Requests().size(), before + 1);
            EXPECT_EQ(Methods().back(), row.method);
        } else {
            EXPECT_EQ(factory_.Requests().size(), before);
        }
    }
}

// The values are picked to differ from the starting values in Outputs, so each expectation proves
// a write.
TEST_F(RegistrationInterfaceTest, ForwardedOutputsArriveAsTheServiceGaveThem) {
    Register();
    CFSApplication& app = Make();
    ASSERT_EQ(app.InitRegistration(), ER_Success);
    Outputs o;
    DWORD status = 9;
    factory_.Push({200, "{\"IsNewReg\":false,\"IsValid\":true}"});
    ASSERT_TRUE(app.CheckBetaInvite(kEmail, &o.isNew, &o.isValid, &status));
    EXPECT_FALSE(o.isNew);
    EXPECT_TRUE(o.isValid);
    // ReturnCode 1 is part of the answer's body and reaches the caller through `shared`; it does
    // not turn the slot's result into false.
    factory_.Push({200, "{\"InvitationMaxSlots\":5,\"InvitationUsedSlots\":2,\"ReturnCode\":1}"});
    ASSERT_TRUE(app.ShareVesku(kShareA, kEmail, &status, o.shared));
    EXPECT_EQ(o.shared.InvitationMaxSlots, 5u);
    EXPECT_EQ(o.shared.InvitationUsedSlots, 2u);
    EXPECT_EQ(o.shared.ReturnCode, 1u);
    factory_.Push({200, "{\"FileId\":9,\"URL\":\"https://l/9\"}"});
    ASSERT_TRUE(app.CreatePublicLink(kShareA, TJUXStringA("a.txt"), &o.fileId, o.url, &status));
    EXPECT_EQ(o.fileId, 9u);
    EXPECT_STREQ(o.url.CStr(), "https://l/9");
}

// ---- Flag updates ----

class RegistrationFlagsTest : public InterfaceTest {
public:
    // Gives the flag tests two stored shares, one with a folder and one without, so a test can
    // tell an update of one record from an update of both.
    CFSApplication& Ready() {
        CFSApplication& app = Started();
        AddShare(kShareA, "Docs", Folder("docs"));
        AddShare(kShareB, "Photos");
        return app;
    }
};

// The steps build on each other: two entries set the flag, a refusal with status 2 must leave it
// set, and a single entry clears it. Without the first step the later ones could not tell "kept"
// from "never set".
TEST_F(RegistrationFlagsTest, GetShareInfoSetsInvitationsOnlyForMoreThanOneEntryAndOnlyOnStatusZero) {
    CFSApplication& app = Ready();
    std::vector<InvitationInfo> list;
    DWORD status = 0;
    factory_.Push({200, "[" + Invitation("a@example.org") + "," + Invitation("b@example.org") + "]"});
    ASSERT_TRUE(app.GetShareInfo(kShareA, list, &status));
    EXPECT_TRUE(Stored(kShareA).HasInvitation);
    factory_.Push(Refused(2));
    ASSERT_TRUE(app.GetShareInfo(kShareA, list, &status));
    EXPECT_TRUE(Stored(kShareA).HasInvitation) << "a refusal keeps the flag";
    factory_.Push({200, "[" + Invitation("a@example.org") + "]"});
    ASSERT_TRUE(app.GetShareInfo(kShareA, list, &status));
    EXPECT_FALSE(Stored(kShareA).HasInvitation);
    // A 500 with an empty body is no answer from the service, so the slot itself is false, unlike
    // the refusal above.
    factory_.Push({500, ""});
    EXPECT_FALSE(app.GetShareInfo(kShareA, list, &status));
}

TEST_F(RegistrationFlagsTest, GetPublicLinksSetsTheFlagFromTheList) {
    CFSApplication& app = Ready();
    std::vector<PublicLinkInfo> links;
    DWORD status = 0;
    factory_.Push({200, "[" + kLink + "]"});
    ASSERT_TRUE(app.GetPublicLinks(kShareA, links, &status));
    EXPECT_TRUE(Stored(kShareA).HasPublicLinks);
    factory_.Push(Refused(2));
    ASSERT_TRUE(app.GetPublicLinks(kShareA, links, &status));
    EXPECT_TRUE(Stored(kShareA).HasPublicLinks);
    // A JSON null is accepted as an empty list with status 0, so it clears the flag just as "[]"
    // would.
    factory_.Push({200, "null"});
    ASSERT_TRUE(app.GetPublicLinks(kShareA, links, &status));
    EXPECT_FALSE(Stored(kShareA).HasPublicLinks);
}

TEST_F(RegistrationFlagsTest, GetNetworksWithPublicLinksAsksForEveryLocalShareAndSetsExactlyTheReturnedOnes) {
    CFSApplication& app = Ready();
    // Share B gets its flag beforehand because the answer names share A alone; only then does the
    // later check show that shares left out of the answer are cleared.
    shares_->SetHasPublicLinks(kShareB, true);
    std::vector<uint64_t> ids;
    DWORD status = 0;
    factory_.Push({200, "[" + kNetworkA + "]"});
    ASSERT_TRUE(app.GetNetworksWithPublicLinks(ids, &status));
    EXPECT_THAT(ids, ElementsAre(kShareA));
    // The request lists both stored shares in ascending id order, ending in 306 and 307, and the
    // body closes with a newline.
    EXPECT_EQ(factory_.Requests().back().body,
              "{\"Networks\":[" + kNetworkA + ",{\"NetworkDBId\":3,\"NetworkId\":4294967307,\"ShardDBId\":700}]}\n");
    EXPECT_TRUE(Stored(kShareA).HasPublicLinks);
    EXPECT_FALSE(Stored(kShareB).HasPublicLinks);

    factory_.Push(Refused(2));
    ASSERT_TRUE(app.GetNetworksWithPublicLinks(ids, &status));
    EXPECT_TRUE(Stored(kShareA).HasPublicLinks) << "a refusal keeps the flags";

    factory_.Push({200, "[]"});
    ASSERT_TRUE(app.GetNetworksWithPublicLinks(ids, &status));
    EXPECT_FALSE(Stored(kShareA).HasPublicLinks);
    EXPECT_FALSE(Stored(kShareB).HasPublicLinks);
}

// ---- The share calls ----

TEST_F(RegistrationInterfaceTest, TheShareCallsSendTheirBodiesAndAnUnknownShareZeroDatabaseIds) {
    CFSApplication& app = Started();
    AddShare(kShareA, "Docs", Folder("docs"), false);
    // A share with no record keeps its own id in the request while both database ids are sent as
    // 0. The id is that of kShareB, which this test never adds to the collection.
    const std::string unknown = "{\"NetworkDBId\":0,\"NetworkId\":4294967307,\"ShardDBId\":0}";
    struct Row {
        std::function<ResultCode()> call;
        std::string answer;
        const char* method;
        std::string body;
        // How many neighbour requests the successful call must add; the refused repeat must add
        // none.
        int neighbours;
    };
    // The lambdas in the table capture these by reference, so they have to be declared before it
    // and are shared by all its rows.
    uint64_t shareId = 0, virtualClient = 0;
    uint8_t central = 0;
    uint16_t shard = 0;
    TJUXByteBuffer key;
    // The row order also shows what the calls leave alone. Share B is still sent with zero ids
    // after the add and the join, and share A still with its real ids after the leave and the
    // delete, so these calls send requests without adding or removing records.
    const std::vector<Row> rows = {
        {[&] { return app.NetworkAdd(W("N\u00e9"), false, shareId, central, shard, virtualClient, key); },
         Created(kShareB).body, "NetworkCreateV3", "{\"IsCloud\":false,\"NetworkName\":\"N\u00e9\"}\n", 0},
        {[&] { return app.NetworkJoin(kShareB, virtualClient, key); }, Joined().body, "NetworkJoinV3",
         "{\"Network\":" + unknown + "}\n", 1},
        {[&] { return app.NetworkLeave(kShareA); }, "{}", "NetworkLeaveV3", "{\"Network\":" + kNetworkA + "}\n", 1},
        {[&] { return app.NetworkDelete(kShareA, true); }, "{}", "NetworkDeleteV3",
         "{\"IsGuest\":true,\"Network\":" + kNetworkA + "}\n", 0},
        {[&] { return app.NetworkSetName(kShareA, W("Neu"), true); }, "{}", "NetworkSetV3",
         "{\"IsCloud\":true,\"Network\":" + kNetworkA + ",\"NetworkName\":\"Neu\"}\n", 0},
        {[&] { return app.NetworkSetCloud(kShareA, false, true); }, "{}", "NetworkSetV3",
         "{\"IsCloud\":false,\"Network\":" + kNetworkA + ",\"NetworkName\":\"\"}\n", 1},
        {[&] { return app.NetworkSetCloud(kShareB, true, false); }, "{}", "NetworkSetV3",
         "{\"IsCloud\":true,\"Network\":" + unknown + ",\"NetworkName\":\"\"}\n", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        // Taken once per row and used for both checks. If it is 4 and the row expects 1, the count
        // must be 5 after the success and still 5 after the refusal.
        const int before = central_.NeighbourRequests();
        factory_.Push({200, row.answer});
        EXPECT_EQ(row.call(), ER_Success);
        EXPECT_EQ(Methods().back(), row.method);
        EXPECT_EQ(factory_.Requests().back().body, row.body);
        EXPECT_EQ(central_.NeighbourRequests() - before, row.neighbours);
        // Refused, the same call is 34 and asks for no neighbours.
        factory_.Push(Refused(2));
        EXPECT_EQ(row.call(), ER_WSSPCallFailed);
        EXPECT_EQ(central_.NeighbourRequests() - before, row.neighbours);
    }
    // Checked after the loop on purpose: a refused call followed each successful one, so these
    // values also show that a refusal does not overwrite outputs filled earlier.
    EXPECT_EQ(shareId, kShareB);
    EXPECT_EQ(central, 3);
    EXPECT_EQ(shard, 700);
    EXPECT_EQ(virtualClient, kVirtualClient);
    EXPECT_EQ(std::vector<BYTE>(key.GetData(), key.GetData() + key.GetLength()), DataKeyBytes());
}

TEST_F(RegistrationInterfaceTest, AJoinAnswerWithAnUnreadableDataKeyIs31) {
    CFSApplication& app = Started();
    uint64_t virtualClient = 0;
    TJUXByteBuffer key;
    // An empty text, one of odd length, and one that starts with readable digits but ends in
    // characters that are not hexadecimal. The key must stay empty in each case, so no partly
    // decoded key gets out.
    for (const std::string bad : {"", "ABC", "00ZZ"}) {
        SCOPED_TRACE(bad);
        factory_.Push(Joined(kVirtualClient, bad));
        EXPECT_EQ(app.NetworkJoin(kShareA, virtualClient, key), ER_CommProtocol);
        EXPECT_EQ(key.GetLength(), 0);
    }
}

TEST_F(RegistrationInterfaceTest, ANonJsonRefusalIsAFailureForTheShareCallsAndTheForwardingSlots) {
    CFSApplication& app = Started();
    AddShare(kShareA, "Docs", Folder("docs"));
    // An HTML page carries no service status, so unlike a JSON refusal it cannot be reported as an
    // answer.
    const ScriptedAnswer page{400, "<html>Bad Request</html>"};
    factory_.Push(page);
    EXPECT_EQ(app.NetworkLeave(kShareA), ER_WSSPCallFailed);
    // The failed leave must not touch the local record.
    EXPECT_TRUE(Stored(kShareA).IsJoinedLocally());
    factory_.Push(page);
    DWORD status = 5;
    EXPECT_FALSE(app.LoginUser(kEmail, Password(), &status));
    // The status is overwritten with 0 although the slot is false, so a caller has to test the
    // return value before it reads the status.
    EXPECT_EQ(status, 0u);
    std::vector<InvitationInfo> list;
    factory_.Push(page);
    EXPECT_FALSE(app.GetShareInfo(kShareA, list, &status));
    EXPECT_FALSE(Stored(kShareA).HasInvitation);
}

}  // namespace
