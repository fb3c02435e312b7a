/*
 * Drives the share calls and the error report through a real CFSHttpRegistration whose HTTP
 * queries are answered by a scripted factory, so that the URL, headers and body sent can be
 * checked along with the handling of the answer. Answers are pushed before the call that uses
 * them, and the last entry of Requests shows what was sent last. Raised error codes are counted by
 * the fake host, except in the final test, where DatabaseCounter passes them to a state database.
 */
#include "webservice/share_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "engine/state/database_serialization.h"
#include "engine/state/error_counters.h"
#include "runtime/text/version_codes.h"
#include "tests/support/capture_log.h"
#include "webservice/host_service.h"
#include "webservice/test_doubles.h"

namespace {

// The report's OS members as this machine's (emulated) version codes give them.
std::string OsMembers() {
    // Computed instead of written out, so the expected body follows the version record in force.
    // OSJUX comes before OSType because the JSON writer sorts member names.
    DWORD raw = 0, packed = 0;
    JUXGetWindowsVersionCodes(&raw, &packed);
    return "\"OSJUX\":" + std::to_string(packed) + ",\"OSType\":" + std::to_string(raw);
}

using vesku::test::FakeServiceHost;
using vesku::test::ScriptedFormQueryFactory;
using vesku::test::ScriptedPasswordProvider;

constexpr char kBase[] = "https://127.0.0.1:4443";

class ShareCallTest : public testing::Test {
protected:
    void SetUp() override {
        registration = std::make_unique<CFSHttpRegistration>(&host);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no call runs on a
        // registration without its SSL context. The address given here is the start of each URL
        // the calls request.
        ASSERT_TRUE(registration->InitSSLContext(kBase));
        registration->StartStorageInterface();
    }

    // Members are destroyed in reverse order, so the registration goes first, while the host it
    // was given a pointer to still exists.
    FakeServiceHost host;
    ScriptedFormQueryFactory factory;
    std::unique_ptr<CFSHttpRegistration> registration;
};

TEST_F(ShareCallTest, EveryShareCallSucceedsOnlyOnStatusZero) {
    NetworkAddInput add;
    add.IsCloud = true;
    add.NetworkName = TJUXStringW(u"F\u00f6o");
    NetworkAddOutput added;
    NetworkJoinInput join;
    join.Network.NetworkId = 7;
    NetworkJoinOutput joined;
    NetworkLeaveInput leave;
    leave.Network.NetworkId = 7;
    NetworkDeleteInput remove;
    remove.Network.NetworkId = 7;
    remove.IsGuest = true;
    NetworkSetInput set;
    set.Network.NetworkId = 7;
    ReportErrorsInput report;
    struct Row {
        const char* method;
        const char* path;
        std::string body;
        std::string answer;
        const char* failure;
        uint32_t code;
        std::function<bool(DWORD*)> call;
    };
    // Member names stand in sorted order, as the JSON writer puts them, whatever order ToJson sets
    // them in; this is also why "IsGuest" comes before "Network" in the delete row.
    const std::string network = "{\"NetworkDBId\":0,\"NetworkId\":7,\"ShardDBId\":0}";
    const Row rows[] = {
        {"NetworkCreateV3", kFSHostServicePath, "{\"IsCloud\":true,\"NetworkName\":\"F\xc3\xb6o\"}\n",
         "{\"VirtualClientID\":5,\"DataKey\":\"AB\",\"Network\":{\"NetworkId\":9,\"NetworkDBId\":1,\"ShardDBId\":2}}",
         "AddNetwork", kFSErrorAddNetworkFailed, [&](DWORD* s) { return registration->AddNetwork(add, added, s); }},
        {"NetworkJoinV3", kFSHostServicePath, "{\"Network\":" + network + "}\n",
         "{\"VirtualClientID\":5,\"DataKey\":null}", "JoinNetwork", kFSErrorJoinNetworkFailed,
         [&](DWORD* s) { return registration->JoinNetwork(join, joined, s); }},
        {"NetworkLeaveV3", kFSHostServicePath, "{\"Network\":" + network + "}\n", "null", "LeaveNetwork",
         kFSErrorLeaveNetworkFailed, [&](DWORD* s) { return registration->LeaveNetwork(leave, s); }},
        {"NetworkDeleteV3", kFSHostServicePath, "{\"IsGuest\":true,\"Network\":" + network + "}\n", "null",
         "DeleteNetwork", kFSErrorDeleteNetworkFailed,
         [&](DWORD* s) { return registration->DeleteNetwork(remove, s); }},
        {"NetworkSetV3", kFSHostServicePath, "{\"IsCloud\":false,\"Network\":" + network + ",\"NetworkName\":\"\"}\n",
         "null", "SetNetwork", kFSErrorSetNetworkFailed, [&](DWORD* s) { return registration->SetNetwork(set, s); }},
        {"ReportErrorV3", kFSReportServicePath, "{\"Errors\":null," + OsMembers() + "}\n", "null", "ReportErrors",
         kFSErrorReportErrorsFailed, [&](DWORD* s) { return registration->ReportErrors(report, s); }},
    };
    // Each row meets three answers in turn: an accepted 200, a 400 with an envelope, and no HTTP
    // answer at all. The code's counter must go 0, 1, 2.
    for (const Row& row : rows) {
        // A new capture for each row keeps the messages searched below to those of this row's
        // calls.
        vesku::test::CaptureLog log(JUX_LOG_ERROR);
        factory.Push({200, row.answer});
        // Starts nonzero, so the 0 expected below must have been written by the call.
        DWORD status = 9;
        EXPECT_TRUE(row.call(&status)) << row.method;
        EXPECT_EQ(status, 0u);
        auto seen = factory.Requests().back();
        EXPECT_EQ(seen.url, std::string(kBase) + row.path + row.method);
        EXPECT_EQ(seen.body, row.body) << row.method;
        EXPECT_EQ(host.ErrorCount(row.code), 0);
        // The caller sees the envelope's 1027 and not the HTTP status 400.
        factory.Push({400, "{\"StatusCode\":1027,\"Data\":[\"no such share\"]}"});
        EXPECT_FALSE(row.call(&status)) << row.method;
        EXPECT_EQ(status, 1027u);
        EXPECT_EQ(host.ErrorCount(row.code), 1) << row.method;
        // HTTP status 0 is a request without an answer: the call must fail although the status it
        // reports and logs is 0 too.
        factory.Push({0, ""});
        EXPECT_FALSE(row.call(&status)) << row.method;
        EXPECT_EQ(host.ErrorCount(row.code), 2) << row.method;
        auto messages = log.Messages();
        std::string expected = std::string(row.failure) + " failed, statusCode=1027, data=\"no such share\".";
        EXPECT_NE(std::find(messages.begin(), messages.end(), expected), messages.end()) << row.method;
        expected = std::string(row.failure) + " failed, statusCode=0, data=\"\".";
        EXPECT_NE(std::find(messages.begin(), messages.end(), expected), messages.end()) << row.method;
    }
    // The lambdas hold the records by reference, and the two failing calls that followed the
    // accepted one have left its values in place.
    EXPECT_EQ(added.VirtualClientID, 5u);
    EXPECT_EQ(added.Network.NetworkId, 9u);
    EXPECT_STREQ(added.DataKey.CStr(), "AB");
    EXPECT_TRUE(joined.DataKey.IsEmpty());  // a null key reads as empty
}

TEST(ShareCallRecords, AnswersNeedEveryMember) {
    // One defect in each text: no VirtualClientID, no DataKey, no Network, and a DataKey that is a
    // number. A missing key is refused, whereas a null one is read as empty.
    const char* bad[] = {
        "{\"DataKey\":\"AB\",\"Network\":{\"NetworkId\":9,\"NetworkDBId\":1,\"ShardDBId\":2}}",
        "{\"VirtualClientID\":5,\"Network\":{\"NetworkId\":9,\"NetworkDBId\":1,\"ShardDBId\":2}}",
        "{\"VirtualClientID\":5,\"DataKey\":\"AB\"}",
        "{\"VirtualClientID\":5,\"DataKey\":7,\"Network\":{\"NetworkId\":9,\"NetworkDBId\":1,\"ShardDBId\":2}}",
    };
    for (const char* text : bad) {
        Json::Value value;
        Json::Reader().parse(text, value);
        NetworkAddOutput output;
        EXPECT_FALSE(output.FromJson(value)) << text;
    }
}

TEST_F(ShareCallTest, HighSecurityJoinAsksThePassword) {
    // The provider gives its passwords in order. The first is asked for with reason 0; status 1061
    // makes the call ask again with reason 1 and send the request once more, now with "right" in
    // its header.
    ScriptedPasswordProvider provider({"cached", "right"});
    NetworkJoinInput join;
    join.SetAccountPasswordProvider(&provider);
    factory.Push({400, "{\"StatusCode\":1061}"});
    factory.Push({200, "{\"VirtualClientID\":5,\"DataKey\":\"CD\"}"});
    NetworkJoinOutput joined;
    DWORD status = 0;
    EXPECT_TRUE(registration->JoinNetwork(join, joined, &status));
    EXPECT_EQ(provider.reasons, (std::vector<int32_t>{0, 1}));
    EXPECT_STREQ(joined.DataKey.CStr(), "CD");
    EXPECT_NE(factory.Requests().back().headers.find("X-Sync-AccPwd: right\r\n"), std::string::npos);

    // A wrong password: the provider shows its refusal and gives none, so the join fails as needing one.
    ScriptedPasswordProvider refusing({"cached", "<no>"});
    join.SetAccountPasswordProvider(&refusing);
    // One answer is enough: status 1062 leads to a second question with reason 2, and as that
    // yields no password the request is not sent again.
    factory.Push({400, "{\"StatusCode\":1062}"});
    EXPECT_FALSE(registration->JoinNetwork(join, joined, &status));
    EXPECT_EQ(refusing.reasons, (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(status, kFSStatusAccountPasswordNeeded);
    // The count is 1 and not 2, because the 1061 inside the earlier join was overcome by the
    // second request and that join as a whole succeeded.
    EXPECT_EQ(host.ErrorCount(kFSErrorJoinNetworkFailed), 1);
}

// Forwards raised codes to a state database, as the open database does for the whole program.
struct DatabaseCounter : IFSErrorCounter {
    // Installs itself and remembers the counter it replaces, which the destructor puts back; such
    // objects must therefore end in the reverse order of their creation. The database is only
    // referred to and has to outlive this object.
    explicit DatabaseCounter(DatabaseSerialization& database) : db(database), previous(FSSetErrorCounter(this)) {}
    ~DatabaseCounter() override { FSSetErrorCounter(previous); }
    void addError(int32_t code) override { db.addError(code); }
    DatabaseSerialization& db;
    IFSErrorCounter* previous;
};

// The hourly report as the engine drives it: read the counters, report them, clear them only after
// a success.
bool ReportAndClear(CFSHttpRegistration& registration, DatabaseSerialization& database) {
    std::map<int32_t, int32_t> counters;
    database.getErrors(counters);
    ReportErrorsInput input;
    for (const auto& [code, count] : counters) {
        // The database keeps signed codes and counts, the record unsigned ones. A code of -1 would
        // become 0xFFFFFFFF and so move from the first place to the last in the report.
        input.Errors[static_cast<uint32_t>(code)] = static_cast<uint32_t>(count);
    }
    DWORD status = 0;
    if (!registration.ReportErrors(input, &status)) return false;
    database.clearErrors(1, true);
    return true;
}

TEST_F(ShareCallTest, ErrorReportOnTheStateDatabasesCounters) {
    DatabaseSerialization database(TJUXStringW(u":memory:"));
    ASSERT_TRUE(database.open());
    // Declared after the database, so it is destroyed first and uninstalls itself while the object
    // it refers to still exists.
    DatabaseCounter counter(database);
    for (int i = 0; i < 3; ++i) FSAddError(0x1208);
    FSAddError(0xE00);
    factory.Push({400, "{\"StatusCode\":1027}"});
    EXPECT_FALSE(ReportAndClear(*registration, database));
    // 0xE00 is 3584 and 0x1208 is 4616, so the code raised last comes first in the report. The
    // counters were read before the request was made, so the body cannot hold the errors that this
    // refusal itself raises.
    EXPECT_EQ(factory.Requests().back().body,
              "{\"Errors\":[{\"Count\":1,\"ErrorCode\":3584},{\"Count\":3,\"ErrorCode\":4616}]," + OsMembers() + "}\n");
    std::map<int32_t, int32_t> counters;
    database.getErrors(counters);
    // The refusal kept every counter and counted itself; the refused request counted 0xE00 too.
    EXPECT_EQ(counters, (std::map<int32_t, int32_t>{{0xE00, 2}, {0xF08, 1}, {0x1208, 3}}));
    // This second report starts from the counters checked above, including the 0xF08 of the
    // refused one, and its success clears them all.
    factory.Push({200, "null"});
    EXPECT_TRUE(ReportAndClear(*registration, database));
    // Emptied first, so the check below does not depend on whether getErrors clears the map it
    // fills.
    counters.clear();
    database.getErrors(counters);
    EXPECT_TRUE(counters.empty());
    database.close();
}

}  // namespace
