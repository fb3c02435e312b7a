// The host, sharing and share calls and the error report over real HTTPS against the fake service:
// every method with its success and a refusal, registering this computer, the account password of
// high-security shares, and the hourly error report on the state database's real counters.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/state/database_serialization.h"
#include "engine/state/error_counters.h"
#include "tests/e2e/live_service.h"

namespace {

using vesku::test::kLiveAccount;
using vesku::test::kLiveHostA;
using vesku::test::kLivePassword;
using vesku::test::kLiveShare;
using vesku::test::ScriptedPasswordProvider;

// A settings node kept in memory whose store succeeds.
class MemorySetting : public CJUXSetting {
public:
    MemorySetting(const WCHAR* name, CJUXSetting* parent) : CJUXSetting(name, parent) {}
    bool Store() override { return true; }
    // Children are of this type too, so a whole subtree below the root, such as the ComputerID
    // node that registering adds, stays in memory and stores with success.
    CJUXSetting* NewChild(const WCHAR* name) override { return new MemorySetting(name, this); }
};

// Ties one registration object to hostA and the fake service, so a test calls a method and then
// compares three views of it: the returned bool and status, the calls hostA recorded, and the
// service's request log. Each call goes out under hostA's identity, which a test may clear to play
// an unregistered computer.
class HostCallsLiveTest : public vesku::test::LiveServiceTest {
protected:
    void SetUp() override {
        LiveServiceTest::SetUp();
        // hostA only borrows the node, which the fixture owns.
        hostA.settingsRoot = &root;
        registration = Caller<CFSHttpRegistration>(&hostA);
    }
    // The next request whose path ends with `method` is refused with `code`.
    void Refuse(const std::string& method, int code) {
        // Refuse("LoginUserV3", 2) sends
        // {"cmd":"fault","kind":"answer","path":"LoginUserV3","code":2,"data":"refused"}. The
        // method name is pasted in without escaping, so it must not hold quotes or backslashes.
        Control("{\"cmd\":\"fault\",\"kind\":\"answer\",\"path\":\"" + method + "\",\"code\":" + std::to_string(code) +
                ",\"data\":\"refused\"}");
    }
    // Asks the service for its log on each call. Refused requests are in it as well, so a count
    // kept from earlier shows whether a later call sent anything.
    size_t RequestCount() { return Requests().size(); }

    MemorySetting root{u"", nullptr};
    // Declared after root and therefore destroyed before it, so the settings node outlives the
    // object that works on it.
    std::unique_ptr<CFSHttpRegistration> registration;
};

// Runs a table of calls, each first refused and then accepted. The rows form one story and their
// order matters: the guest invited by ShareVeskuV3 is listed and then removed, the link made by
// CreatePublicLinkV3 is listed and then deleted, and the network from NetworkCreateV3 is the one
// deleted later.
TEST_F(HostCallsLiveTest, EveryMethodWithItsSuccessAndARefusal) {
    TJUXSecureStringA password(kLivePassword);
    TJUXStringA account(kLiveAccount);
    // Both start as the opposite of what CheckBetaInviteV3 must report, so its check fails if the
    // call leaves them untouched.
    bool valid = false, fresh = true;
    uint64_t total = 0, used = 0, previous = 0;
    std::vector<InvitationInfo> invitations;
    std::vector<PublicLinkInfo> links;
    std::vector<uint64_t> withLinks;
    ShareVeskuOutput shared;
    uint64_t fileId = 0;
    TJUXStringA url;
    NetworkAddInput add;
    add.IsCloud = false;
    add.NetworkName = TJUXStringW(u"Neu \u00e9");
    NetworkAddOutput added;
    NetworkJoinInput join;
    join.Network = FSNetworkInfoOfShare(&hostA, kLiveShare);
    NetworkJoinOutput joined;
    NetworkSetInput set;
    set.Network = join.Network;
    set.IsCloud = true;
    set.NetworkName = TJUXStringW(u"Docs 2");
    ReportErrorsInput report;
    report.Errors[0x1208] = 3;

    // Whether a refusal still counts as answered (host and sharing calls) or fails (share calls).
    enum Kind { kAnswered, kAccepted };
    struct Row {
        const char* method;
        Kind kind;
        // The code hostA must have counted after the refusal; 0 means the row checks no counter.
        uint32_t errorCode;
        std::function<bool(DWORD*)> call;
        std::function<void()> check;  // after the success
    };
    // The lambdas capture by reference and run only in the loop below, so a row sees what earlier
    // rows stored in fileId, invitations or added, not the values at the time the table is built.
    const std::vector<Row> rows = {
        {"LoginUserV3", kAnswered, 0, [&](DWORD* s) { return registration->LoginUserV3(account, password, s); }, [] {}},
        {"RegisterUserV3", kAnswered, 0,
         [&](DWORD* s) { return registration->RegisterUserV3(TJUXStringA("bo@example.test"), password, false, s); },
         [] {}},
        {"CheckBetaInviteV3", kAnswered, 0,
         [&](DWORD* s) { return registration->CheckBetaInviteV3(account, &valid, &fresh, s); },
         [&] {
             EXPECT_TRUE(valid);
             EXPECT_FALSE(fresh);
         }},
        {"GetStorageQuotaInformationV3", kAnswered, 0,
         [&](DWORD* s) {
             return registration->GetStorageQuotaInformationV3({kLiveShare}, &total, &used, &previous, s);
         },
         [&] { EXPECT_GT(total, 0u); }},
        {"ShareVeskuV3", kAnswered, 0,
         [&](DWORD* s) {
             // No password provider is passed: this share must go through without asking for the
             // account password, unlike the high-security share in a later test.
             return registration->ShareVeskuV3(nullptr, kLiveShare, TJUXStringA("guest@example.test"), shared, s);
         },
         [&] { EXPECT_EQ(shared.InvitationUsedSlots, 1u); }},
        {"GetShareInfoV3", kAnswered, 0,
         [&](DWORD* s) { return registration->GetShareInfoV3(kLiveShare, invitations, s); },
         [&] {
             // The size is asserted because the next lines index entries 0 and 1. Entry 1 is the
             // guest that the row before invited.
             ASSERT_EQ(invitations.size(), 2u);
             EXPECT_EQ(invitations[0].Status, 0u);
             EXPECT_EQ(std::u16string(invitations[1].Email.CStr()), u"guest@example.test");
             EXPECT_EQ(invitations[1].Status, 6u);
         }},
        {"StopShareVeskuV3", kAnswered, 0,
         [&](DWORD* s) {
             // A failed ASSERT in the previous row's check returns only from that lambda and the
             // loop goes on, so the list may be too short here. Then 0 is sent instead of reading
             // past the end.
             int64_t guest = invitations.size() < 2 ? 0 : invitations[1].GuestLoginUserId;
             return registration->StopShareVeskuV3(kLiveShare, guest, s);
         },
         [] {}},
        {"CreatePublicLinkV3", kAnswered, 0,
         [&](DWORD* s) {
             return registration->CreatePublicLinkV3(kLiveShare, TJUXStringA("a/doc.txt"), &fileId, url, s);
         },
         [&] {
             EXPECT_NE(fileId, 0u);
             EXPECT_FALSE(url.IsEmpty());
         }},
        {"GetPublicLinksV3", kAnswered, 0,
         [&](DWORD* s) { return registration->GetPublicLinksV3(kLiveShare, links, s); },
         [&] {
             ASSERT_EQ(links.size(), 1u);
             // The id must be the one CreatePublicLinkV3 returned, which ties the listing to that
             // link.
             EXPECT_EQ(links[0].FileId, fileId);
             EXPECT_EQ(std::u16string(links[0].RelativePath.CStr()), u"a/doc.txt");
         }},
        {"GetNetworksWithPublicLinksV3", kAnswered, 0,
         [&](DWORD* s) { return registration->GetNetworksWithPublicLinksV3({kLiveShare}, withLinks, s); },
         [&] { EXPECT_EQ(withLinks, std::vector<uint64_t>{kLiveShare}); }},
        {"DeletePublicLinkV3", kAnswered, 0,
         [&](DWORD* s) { return registration->DeletePublicLinkV3(kLiveShare, fileId, s); }, [] {}},
        {"NetworkCreateV3", kAccepted, kFSErrorAddNetworkFailed,
         [&](DWORD* s) { return registration->AddNetwork(add, added, s); },
         [&] {
             EXPECT_EQ(added.DataKey.GetLength(), 64);
             EXPECT_NE(added.Network.NetworkId, 0u);
         }},
        {"NetworkJoinV3", kAccepted, kFSErrorJoinNetworkFailed,
         [&](DWORD* s) { return registration->JoinNetwork(join, joined, s); },
         [&] { EXPECT_NE(joined.VirtualClientID, 0u); }},
        {"NetworkSetV3", kAccepted, kFSErrorSetNetworkFailed,
         [&](DWORD* s) { return registration->SetNetwork(set, s); }, [] {}},
        {"NetworkLeaveV3", kAccepted, kFSErrorLeaveNetworkFailed,
         [&](DWORD* s) {
             NetworkLeaveInput leave;
             leave.Network = join.Network;
             return registration->LeaveNetwork(leave, s);
         },
         [] {}},
        {"NetworkDeleteV3", kAccepted, kFSErrorDeleteNetworkFailed,
         [&](DWORD* s) {
             NetworkDeleteInput remove;
             // Filled in at call time, because added.Network is set only once NetworkCreateV3 has
             // succeeded. Built next to the other inputs above, it would name an empty network.
             remove.Network = added.Network;
             return registration->DeleteNetwork(remove, s);
         },
         [] {}},
        {"ReportErrorV3", kAccepted, kFSErrorReportErrorsFailed,
         [&](DWORD* s) { return registration->ReportErrors(report, s); }, [] {}},
        {"LogoutUserV3", kAnswered, 0, [&](DWORD* s) { return registration->LogoutUserV3(s); }, [] {}},
        // Last: the host's credentials stop working.
        {"UnregisterHostV3", kAnswered, 0, [&](DWORD* s) { return registration->UnregisterHostV3(s); }, [] {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.method);
        // 77 is neither the refusal's 2 nor the success's 0, so a call that never writes the
        // status fails the comparison. It is set again before the second call for the same reason.
        DWORD status = 77;
        Refuse(row.method, 2);
        // For a kAnswered row the refusal shows only in the status: the call returns true with
        // status 2. A kAccepted row returns false with the same status.
        EXPECT_EQ(row.call(&status), row.kind == kAnswered);
        EXPECT_EQ(status, 2u);
        if (row.errorCode != 0) {
            // Read before the second call, so the single count can only come from the refusal.
            EXPECT_EQ(hostA.ErrorCount(row.errorCode), 1);
        }
        status = 77;
        // Asserted rather than expected, since later rows build on what this one created.
        ASSERT_TRUE(row.call(&status));
        EXPECT_EQ(status, 0u);
        row.check();
    }
    // The refused call took one request and the accepted one another, each on the method's URL.
    Json::Value log = Requests();
    // With 19 rows that makes 38 requests. A silent retry after a refusal, or an answer given
    // without asking the service, would change the total.
    EXPECT_EQ(log.size(), 2 * rows.size());
    EXPECT_NE(log[0]["target"].asString().find("/api/ws/hostservice.svc/HostServiceV3/LoginUserV3"), std::string::npos);
    // Unregistered: the credentials are refused from now on.
    DWORD status = 0;
    // True although the service refuses, as with every kAnswered method; only the status tells the
    // two apart.
    EXPECT_TRUE(registration->GetStorageQuotaInformationV3({}, &total, &used, &previous, &status));
    EXPECT_EQ(status, 1001u);
}

TEST_F(HostCallsLiveTest, RegisterHostStoresTheServicesCredentialsOnce) {
    // Without an id and a code hostA counts as not yet registered. With both present RegisterHost
    // sends nothing, as the end of this test shows.
    hostA.hostId = 0;
    hostA.authCode.clear();
    Refuse("RegisterHostV3", 1001);
    DWORD status = 0;
    TJUXSecureStringA password(kLivePassword);
    // A refused registration returns true as well, so a caller must look at the status before it
    // takes the computer as registered.
    EXPECT_TRUE(registration->RegisterHost(TJUXStringA(kLiveAccount), password, kFSBuildNumber, &status));
    EXPECT_EQ(status, 1001u);
    EXPECT_EQ(hostA.Calls().size(), 3u);  // the key preparation, no storeRegistration
    // Nothing may be left behind by a refusal, neither a ComputerID node nor stored credentials.
    EXPECT_EQ(root.GetChild(u"ComputerID", false), nullptr);
    EXPECT_EQ(RequestCount(), 1u);

    ASSERT_TRUE(registration->RegisterHost(TJUXStringA(kLiveAccount), password, kFSBuildNumber, &status));
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(RequestCount(), 2u);  // sent again
    std::vector<std::string> calls = hostA.Calls();
    // The keys are prepared again for each attempt: 3 calls for the refused one, 3 for this one
    // and 1 storeRegistration make 7.
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[3], "removeCertificate HRKCertID");
    EXPECT_EQ(calls[4], "removeCertificate rsa_priv_acc_key_CertificateMD5Id");
    EXPECT_EQ(calls[5], "generateKeyPair");
    // rfind with position 0 matches only at the start, so this is a prefix test. The trailing
    // space makes sure the account name ends there.
    EXPECT_EQ(calls[6].rfind(std::string("storeRegistration ") + kLiveAccount + " ", 0), 0u) << calls[6];
    EXPECT_NE(hostA.hostId, 0);
    // The id must be a new one from the service, not that of the host the fixture was seeded with.
    EXPECT_NE(hostA.hostId, kLiveHostA);
    ASSERT_NE(root.GetChild(u"ComputerID", false), nullptr);
    // The stored credentials are the service's: a call made with them is accepted.
    uint64_t total = 0, used = 0, previous = 0;
    ASSERT_TRUE(registration->GetStorageQuotaInformationV3({}, &total, &used, &previous, &status));
    EXPECT_EQ(status, 0u);
    // The service kept the key hash it was sent.
    Json::Value logged = Requests()[1];
    // Entry 1 is the accepted attempt; entry 0 is the refused one.
    Json::Value body = vesku::test::ParseJson(logged["body"].asString());
    EXPECT_EQ(body["hostData"]["HRKPubHash"].asString().size(), 64u);
    EXPECT_EQ(body["password"].asString(), kLivePassword);

    size_t sent = RequestCount();
    // Now that credentials are stored, a repeat reports success without a request, so it cannot
    // register the computer a second time.
    EXPECT_TRUE(registration->RegisterHost(TJUXStringA(kLiveAccount), password, kFSBuildNumber, &status));
    EXPECT_EQ(RequestCount(), sent);
}

TEST_F(HostCallsLiveTest, HighSecuritySharesAskTheAccountPassword) {
    // Share 11 exists only in this test. The blocks below use it in turn, and the two that end
    // with the right password come before the ones that lock.
    Control(std::string("{\"cmd\":\"seed\",\"shares\":[{\"id\":11,\"owner\":\"") + kLiveAccount +
            "\",\"name\":\"Vault\",\"is_cloud\":true,\"high_security\":true}]}");
    NetworkJoinInput join;
    join.Network = FSNetworkInfoOfShare(&hostA, 11);
    NetworkJoinOutput joined;
    DWORD status = 0;
    {
        ScriptedPasswordProvider provider({"wrong", kLivePassword});
        // join outlives the provider of this block, so each block that joins sets its own before
        // the call.
        join.SetAccountPasswordProvider(&provider);
        EXPECT_TRUE(registration->JoinNetwork(join, joined, &status));
        // One entry per ask: 0 for the first, which gets "wrong", and 1 for the ask after it,
        // which gets the right password.
        EXPECT_EQ(provider.reasons, (std::vector<int32_t>{0, 1}));
        EXPECT_EQ(joined.DataKey.GetLength(), 64);
    }
    {
        ScriptedPasswordProvider provider({"wrong", kLivePassword});
        ShareVeskuOutput shared;
        // Here the provider is an argument rather than part of the input, but the asks must run
        // the same way.
        EXPECT_TRUE(registration->ShareVeskuV3(&provider, 11, TJUXStringA("g@example.test"), shared, &status));
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(provider.reasons, (std::vector<int32_t>{0, 1}));
    }
    {
        // The third wrong password in a row locks: the user is shown the refusal and the call fails.
        ScriptedPasswordProvider provider({"bad1", "bad2", "bad3", "<no>"});
        join.SetAccountPasswordProvider(&provider);
        EXPECT_FALSE(registration->JoinNetwork(join, joined, &status));
        EXPECT_EQ(status, kFSStatusAccountPasswordNeeded);
        // bad1 answers reason 0, bad2 and bad3 answer reason 1, and the fourth ask carries reason
        // 2 for the lock. The wrong passwords of the blocks above do not count here, since a right
        // one followed each.
        EXPECT_EQ(provider.reasons, (std::vector<int32_t>{0, 1, 1, 2}));
    }
    {
        ScriptedPasswordProvider provider({"bad1", "bad2", "bad3", "<no>"});
        ShareVeskuOutput shared;
        EXPECT_FALSE(registration->ShareVeskuV3(&provider, 11, TJUXStringA("h@example.test"), shared, &status));
        EXPECT_EQ(status, kFSStatusAccountPasswordNeeded);
        // The same four asks as for the join: the lock reached there does not shorten this round.
        EXPECT_EQ(provider.reasons, (std::vector<int32_t>{0, 1, 1, 2}));
    }
}

// Forwards raised codes to a state database, as the open database does for the whole program.
struct DatabaseCounter : IFSErrorCounter {
    explicit DatabaseCounter(DatabaseSerialization& database) : db(database), previous(FSSetErrorCounter(this)) {}
    // Puts the earlier counter back, so no code is forwarded to a database that is gone. The tests
    // declare the database first, which makes it outlive this object.
    ~DatabaseCounter() override { FSSetErrorCounter(previous); }
    void addError(int32_t code) override { db.addError(code); }
    DatabaseSerialization& db;
    // Declared after db and so initialised after it: FSSetErrorCounter(this) makes the object
    // reachable, and addError needs db bound by then.
    IFSErrorCounter* previous;
};

// The hourly report as the engine drives it: read the counters, report them, clear them only after
// a success.
bool ReportAndClear(CFSHttpRegistration& registration, DatabaseSerialization& database) {
    std::map<int32_t, int32_t> counters;
    database.getErrors(counters);
    ReportErrorsInput input;
    // With no counters the input stays empty and the report is sent all the same.
    for (const auto& [code, count] : counters) input.Errors[static_cast<uint32_t>(code)] = static_cast<uint32_t>(count);
    DWORD status = 0;
    // On failure the counters stay for the next report. They may even have grown, since a refused
    // report is itself counted.
    if (!registration.ReportErrors(input, &status)) return false;
    database.clearErrors(1, true);
    return true;
}

TEST_F(HostCallsLiveTest, ErrorReportOnTheStateDatabasesCounters) {
    DatabaseSerialization database(TJUXStringW(u":memory:"));
    ASSERT_TRUE(database.open());
    DatabaseCounter counter(database);
    ASSERT_TRUE(ReportAndClear(*registration, database));
    // Json::Value() is null, so this holds for a null Errors field and for a body without one.
    EXPECT_EQ(vesku::test::ParseJson(Requests()[0]["body"].asString())["Errors"], Json::Value());

    for (int i = 0; i < 3; ++i) FSAddError(0x1208);
    FSAddError(0xE00);
    Refuse("ReportErrorV3", 300);
    EXPECT_FALSE(ReportAndClear(*registration, database));
    Json::Value sent = vesku::test::ParseJson(Requests()[1]["body"].asString());
    // The codes travel in decimal: 0xE00 is 3584 and 0x1208 is 4616. JSON arrays compare in order,
    // so the lower code must come first.
    EXPECT_EQ(sent["Errors"],
              vesku::test::ParseJson("[{\"Count\":1,\"ErrorCode\":3584},{\"Count\":3,\"ErrorCode\":4616}]"));
    std::map<int32_t, int32_t> counters;
    database.getErrors(counters);
    // The refusal kept every counter and counted itself; the refused request counted 0xE00 too.
    EXPECT_EQ(counters, (std::map<int32_t, int32_t>{{0xE00, 2}, {0xF08, 1}, {0x1208, 3}}));

    ASSERT_TRUE(ReportAndClear(*registration, database));
    sent = vesku::test::ParseJson(Requests()[2]["body"].asString());
    EXPECT_EQ(sent["Errors"].size(), 3u);  // the refusal's own counter went with them
    counters.clear();
    database.getErrors(counters);
    EXPECT_TRUE(counters.empty());
    Json::Value state = Control("{\"cmd\":\"state\"}")["state"];
    // The service must have kept a report, not merely answered the request.
    EXPECT_FALSE(state["reports"].empty());
    database.close();
}

// A proxy's or captive portal's page in place of the service's answer: nothing it says is taken for
// the service's, so no certificate goes, no log-in is accepted and no counter is cleared.
TEST_F(HostCallsLiveTest, PagesThatAreNotTheServicesFailUnregisterLoginAndTheReport) {
    DatabaseSerialization database(TJUXStringW(u":memory:"));
    ASSERT_TRUE(database.open());
    DatabaseCounter counter(database);
    // Each page is a piece of a JSON object, spliced into the fault command after the path.
    const char* pages[] = {
        R"("status":400,"body":"<html><h1>400 Bad Request</h1>proxy</html>","content_type":"text/html")",
        R"("status":200,"body":"<html>Sign in to the hotel network</html>","content_type":"text/html")",
    };
    // A running total over both pages, because no report succeeds in the loop and 0xE00 is never
    // cleared. The 400 page adds 3, one per call; the 200 page adds none, so 3 is expected both
    // times.
    int failures = 0;
    for (const char* page : pages) {
        SCOPED_TRACE(page);
        const bool is400 = std::string(page).find("\"status\":400") != std::string::npos;
        // All three faults are set up before the first call, and each of the calls below uses up
        // its own.
        for (const char* method : {"UnregisterHostV3", "LoginUserV3", "ReportErrorV3"}) {
            Control(std::string("{\"cmd\":\"fault\",\"kind\":\"answer\",\"path\":\"") + method + "\"," + page + "}");
        }
        DWORD status = 77;
        EXPECT_FALSE(registration->UnregisterHost(&status));
        // The 77 must be overwritten with 0: the page's HTTP 400 is not handed on as a status of
        // the service.
        EXPECT_EQ(status, 0u);
        // The host has to stay registered, or the second page and the closing calls could not be
        // tried.
        EXPECT_FALSE(registration->IsUnregistered());
        EXPECT_FALSE(registration->LoginUserV3(TJUXStringA(kLiveAccount), TJUXSecureStringA(kLivePassword), &status));
        FSAddError(0x1208);
        EXPECT_FALSE(ReportAndClear(*registration, database));
        std::map<int32_t, int32_t> counters;
        database.getErrors(counters);
        // The count is 1 after the first page and 2 after the second, hence at least 1. A cleared
        // code would read as 0, since operator[] adds a missing entry with that value.
        EXPECT_GE(counters[0x1208], 1) << "the report that never arrived cleared the counters";
        if (is400) failures += 3;  // each page counted once as a failed request, none twice
        EXPECT_EQ(counters[0xE00], failures);
    }
    // Compares the whole string: "removeCertificates" is the call an accepted unregistration
    // makes, not the "removeCertificate" with a name seen when registering.
    for (const std::string& call : hostA.Calls()) EXPECT_NE(call, "removeCertificates");
    // The service's own answers still go through.
    DWORD status = 77;
    EXPECT_TRUE(registration->LoginUserV3(TJUXStringA(kLiveAccount), TJUXSecureStringA(kLivePassword), &status));
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(ReportAndClear(*registration, database));
    // Comes last because the service refuses the host's credentials afterwards.
    ASSERT_TRUE(registration->UnregisterHost(&status));
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(hostA.Calls().back(), "removeCertificates");
    database.close();
}

}  // namespace
