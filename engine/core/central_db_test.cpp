/*
 * Drives CentralDB through a real DbCallChannel whose far end is a scripted gateway, so the checks
 * cover the request text, the parsing of answers, the result codes, the log lines and the error
 * counters together. A Harness wires the parts up around an in-memory state database; a test puts
 * answer bodies into its map, calls CentralDB and then looks at the captured requests, the log and
 * the recorder. Two plain tests cover the wire format and the conversion of rows. The remaining
 * behaviours sit in a table of named cases, each run by one parameterized test on a fresh Harness.
 */
#include "engine/core/central_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/state/database_serialization.h"
#include "tests/support/capture_log.h"
#include "tests/support/recording_error_counter.h"
#include "tests/support/scripted_db_gateway.h"

namespace {

using testing::HasSubstr;
using vesku::test::CaptureLog;
using vesku::test::RecordingErrorCounter;
using vesku::test::ScriptedDbGateway;

TJUXStringW W(const char16_t* text) { return TJUXStringW(text); }

// Members are built in declaration order and destroyed in reverse. CentralDB keeps pointers to the
// channel and the database, so it stands after both and goes away before them.
struct Harness {
    Harness() {
        // Opened before anything else, since saving, loading and reading preferences in the tests
        // go through this database.
        database.open();
        // The open database counts errors itself; the recorder goes in front of it.
        errors.emplace();
        // The responder looks the answer up at the time of each request, so a test may fill the
        // map after the Harness is built, as long as it does so before the call.
        gateway.SetResponder([this](const std::string& request) -> std::optional<std::string> {
            // Indexing the map adds a blank entry for a procedure without a script, and the next
            // line turns that into a plain success: return value 0, no output parameter and no
            // result set.
            const std::string answer = answers[ScriptedDbGateway::ProcedureOf(request)];
            return ScriptedDbGateway::WithId(answer.empty() ? "-ID:{id}\n-RETVAL:0\n\n" : answer, request);
        });
    }
    // Reads the stored preference straight from the database, not the copy CentralDB keeps in its
    // atomics, so it shows what a save really wrote. A missing key gives "(none)", which cannot be
    // mistaken for a stored number.
    std::string Preference(const char16_t* key) {
        TJUXStringW value;
        if (!database.getPreference(W(key), value)) return "(none)";
        return TJUXStringA::ConvertWideUtf8(value).CStr();
    }

    // Comes first so that it is already capturing while the other members are built.
    CaptureLog log{JUX_LOG_DEBUG};
    // Optional because the recorder must not exist until the database is open; the constructor
    // body creates it at that point.
    std::optional<RecordingErrorCounter> errors;
    DatabaseSerialization database{W(u":memory:")};
    DbCallChannel channel;
    ScriptedDbGateway gateway{channel};
    std::map<std::string, std::string> answers;  // procedure -> answer body ("{id}" is the call's id)
    CentralDB db{&channel, &database};
};

// Pins the exact text of the requests. The three stored versions are chosen to differ in shape: 12
// is ordinary, -3 shows that the sign survives as "---3" (the "--" prefix, then the number), and
// 9000000000 does not fit in 32 bits. The order of the calls matters, because the requests are
// compared by index.
TEST(CentralDBTest, RequestsOfTheFiveProcedures) {
    Harness h;
    h.database.setPreference(W(u"VersNetworkName"), W(u"12"));
    h.database.setPreference(W(u"VersNetworkMember"), W(u"-3"));
    h.database.setPreference(W(u"VersHost"), W(u"9000000000"));
    // Without this call the atomics would still be 0 and the list requests would carry 0 in place
    // of the stored preferences.
    h.db.loadVersions();
    EXPECT_THAT(h.log.Messages(),
                testing::Contains("Loaded DB versions: Network version: 12, Membership version: -3, Host version: "
                                  "9000000000"));
    int64_t version = 0;
    NetworkNameRows names;
    NetworkMemberRows members;
    HostListRows hosts;
    // The scripted default has neither a version nor rows, and the list calls still count that as
    // success.
    ASSERT_EQ(h.db.GetNetworkNameList(version, names), ER_Success);
    ASSERT_EQ(h.db.GetNetworksMembersList(version, members), ER_Success);
    ASSERT_EQ(h.db.GetHostList(version, hosts), ER_Success);
    const std::vector<ShareSizeRow> sizes = {{7, 100}, {8, 0}};
    ASSERT_EQ(h.db.ShareTrackingSet(sizes), ER_Success);
    ASSERT_EQ(h.db.SetHostOSType(0x0A000100, 19045), ER_Success);

    const std::vector<std::string> requests = h.gateway.Requests();
    ASSERT_EQ(requests.size(), 5u);
    // Call ids are read back from the request itself, so the test does not depend on which numbers
    // the channel hands out.
    const auto id = [&](size_t i) { return "-ID:" + std::to_string(ScriptedDbGateway::IdOf(requests[i])) + "\n"; };
    // The parameter count is padded with blanks to five characters, here "1" and four blanks; the
    // 500-row case shows the same width with "1001 ".
    EXPECT_EQ(requests[0], "DBCALL:sy_NetworkNameListFromHost\n" + id(0) + "-PARAMS:1    \n--12\n\n");
    EXPECT_EQ(requests[1], "DBCALL:sy_NetworksMemberList_v2\n" + id(1) + "-PARAMS:1    \n---3\n\n");
    EXPECT_EQ(requests[2], "DBCALL:sy_GetHostList\n" + id(2) + "-PARAMS:1    \n--9000000000\n\n");
    // The table parameter starts with "columns;rows", then gives the values column by column: the
    // ids 7 and 8, then the sizes 100 and 0. That makes 1 + 2 * 2 = 5 parameters.
    EXPECT_EQ(requests[3], "DBCALL:sy_ShareTrackingSet\n" + id(3) + "-PARAMS:5    \n--2;2\n--7\n--8\n--100\n--0\n\n");
    // The first code travels as its four bytes, lowest first: 0x0A000100 becomes 0, 1, 0, 10. The
    // second code follows whole as 19045.
    EXPECT_EQ(requests[4], "DBCALL:sy_SetHostOSType\n" + id(4) + "-PARAMS:5    \n--0\n--1\n--0\n--10\n--19045\n\n");
}

// Checks which column lands in which field. In the scripted answers a "-RESULTSET" line gives the
// column count and then the row count after its first number, and the values follow row by row.
TEST(CentralDBTest, ListRowsBecomeRecords) {
    Harness h;
    // Share 5 appears twice with different values, to show which row wins. Share 6 has text in the
    // inviter fields, an escaped two-byte UTF-8 character in its name, and flag values that tell
    // the neighbouring byte columns apart.
    h.answers["sy_NetworkNameListFromHost"] =
        "-ID:{id}\n-RETVAL:0\n-OUTPARAMS:1\n--21\n-RESULTSET:0,13,3\n"
        "--5\n--2\n--Old\n--\n--\n--\n--1\n--0\n--1\n--9\n--0\n--300\n--0\n"
        "--6\n--3\n--Photos \\xC3\\xA9\n--ann@example.com\n--Ann\n--Lee\n--0\n--2\n--0\n--0\n--1\n--7\n--1\n"
        "--5\n--2\n--New\n--\n--\n--\n--1\n--1\n--1\n--4\n--0\n--301\n--0\n\n";
    // Rows 0 and 2 belong to share 5 with share 6 between them, so the grouping cannot rely on a
    // share's rows being adjacent.
    h.answers["sy_NetworksMemberList_v2"] =
        "-ID:{id}\n-RETVAL:0\n-OUTPARAMS:1\n--4\n-RESULTSET:0,3,3\n--5\n--100\n--1\n--6\n--200\n--0\n--5\n--300\n--"
        "0\n\n";
    h.answers["sy_GetHostList"] =
        "-ID:{id}\n-RETVAL:0\n-OUTPARAMS:1\n--2\n-RESULTSET:0,3,2\n--100\n--laptop\n--1\n--300\n--desk\n--0\n\n";

    int64_t version = 0;
    NetworkNameRows names;
    ASSERT_EQ(h.db.GetNetworkNameList(version, names), ER_Success);
    EXPECT_EQ(version, 21);
    ASSERT_EQ(names.size(), 2u);
    // A later row of the same share replaces the earlier one.
    EXPECT_EQ(std::u16string(names[5].Name.CStr()), u"New");
    EXPECT_TRUE(names[5].HasStorage);
    EXPECT_EQ(names[5].Spare, 4);
    // 301 comes from the third row; the first row had 300, so the whole record was replaced and
    // not just the name.
    EXPECT_EQ(names[5].ShardDBId, 301);
    const NetworkNameRow& photos = names[6];
    EXPECT_EQ(std::u16string(photos.Name.CStr()), u"Photos \u00e9");
    EXPECT_EQ(std::u16string(photos.InviterEmail.CStr()), u"ann@example.com");
    EXPECT_EQ(std::u16string(photos.InviterFirstName.CStr()), u"Ann");
    EXPECT_EQ(std::u16string(photos.InviterLastName.CStr()), u"Lee");
    EXPECT_EQ(photos.CentralDBID, 3);
    EXPECT_FALSE(photos.IsMember);
    EXPECT_TRUE(photos.HasStorage) << "a byte column other than 0 reads as set";
    EXPECT_FALSE(photos.IsOwner);
    EXPECT_TRUE(photos.HasInvitation);
    EXPECT_EQ(photos.ShardDBId, 7);
    EXPECT_TRUE(photos.IsHS);

    NetworkMemberRows members;
    ASSERT_EQ(h.db.GetNetworksMembersList(version, members), ER_Success);
    EXPECT_EQ(version, 4);
    // Unlike the name list, a repeated share id here adds a member, and the members keep the order
    // of the answer: 100, then 300.
    EXPECT_EQ(members[5], (std::vector<NetworkMemberRow>{{100, true}, {300, false}}));
    EXPECT_EQ(members[6], (std::vector<NetworkMemberRow>{{200, false}}));
    EXPECT_THAT(h.log.Messages(),
                testing::IsSupersetOf({"NetworksMemberList current version=0, returned version=4",
                                       "NetworksMemberList row=0: networkID=5, clientID=100, isOwn=true",
                                       "NetworksMemberList row=2: networkID=5, clientID=300, isOwn=false"}));

    HostListRows hosts;
    ASSERT_EQ(h.db.GetHostList(version, hosts), ER_Success);
    EXPECT_EQ(version, 2);
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(std::u16string(hosts[100].Name.CStr()), u"laptop");
    EXPECT_TRUE(hosts[100].IsOnline);
    EXPECT_FALSE(hosts[300].IsOnline);
}

// One row of the table: the text shown when a check fails, and the steps to run on a fresh
// Harness.
struct EdgeCase {
    const char* name;
    std::function<void(Harness&)> run;
};

// The table is indexed by position, and the position is also the number in the test's name, so a
// row inserted in the middle renumbers the ones after it.
const EdgeCase kEdgeCases[] = {
    {"the name list answering the version sent without rows reports version 0",
     [](Harness& h) {
         // Makes 8 the version sent; the answer below returns the same 8, which is how an
         // unchanged list is recognised.
         h.db.saveVersions(kVersNetworkName, 8);
         h.answers["sy_NetworkNameListFromHost"] = "-ID:{id}\n-RETVAL:0\n-OUTPARAMS:1\n--8\n-RESULTSET:0,13,0\n\n";
         // Starts at -1 so that the 0 checked below must have been written by the call.
         int64_t version = -1;
         NetworkNameRows rows;
         EXPECT_EQ(h.db.GetNetworkNameList(version, rows), ER_Success);
         EXPECT_EQ(version, 0);
         EXPECT_TRUE(rows.empty());
     }},
    {"501 shares send 500 rows and say so",
     [](Harness& h) {
         std::vector<ShareSizeRow> sizes;
         // Sizes are ten times the id, so 501 can occur as an id but not as a size, and the check
         // for its absence below is unambiguous.
         for (uint64_t i = 1; i <= 501; ++i) sizes.push_back({i, i * 10});
         EXPECT_EQ(h.db.ShareTrackingSet(sizes), ER_Success);
         const std::string request = h.gateway.WaitForRequest(0);
         // 500 rows of two columns plus the "2;500" header value make 1001 parameters.
         EXPECT_THAT(request, HasSubstr("-PARAMS:1001 \n--2;500\n--1\n"));
         // The last id is followed directly by the first size, which shows that the id column ends
         // at 500.
         EXPECT_THAT(request, HasSubstr("--500\n--10\n"));
         EXPECT_THAT(request, testing::Not(HasSubstr("--501\n")));
         EXPECT_THAT(h.log.Messages(),
                     testing::Contains("Too many shares (501), only the first 500 will be reported."));
     }},
    {"an empty share-size report makes no call",
     [](Harness& h) {
         EXPECT_EQ(h.db.ShareTrackingSet({}), ER_Success);
         EXPECT_TRUE(h.gateway.Requests().empty());
     }},
    {"a return value of 5 is 7 with 0xC01 and its line",
     [](Harness& h) {
         // The answer carries version 9 as well, yet the call fails and the saved version stays at
         // 0.
         h.answers["sy_NetworkNameListFromHost"] = "-ID:{id}\n-RETVAL:5\n-OUTPARAMS:1\n--9\n\n";
         int64_t version = -1;
         NetworkNameRows rows;
         EXPECT_EQ(h.db.GetNetworkNameList(version, rows), ER_CentralDBError);
         // 0xC01 and not 0xC00: the call itself succeeded and the procedure returned the failure.
         EXPECT_EQ(h.errors->Errors(), (std::vector<uint32_t>{0xC01}));
         EXPECT_THAT(h.log.Messages(),
                     testing::Contains("Central DB returns an error when calling GetNetworkNameList: 5."));
         EXPECT_EQ(h.db.savedVersion(kVersNetworkName), 0);
     }},
    {"the gateway's error is 7 with its text",
     [](Harness& h) {
         // An "-ERROR" answer is a failure of the call, so it is counted under 0xC04 and not under
         // the return-value counter 0xC05.
         h.answers["sy_GetHostList"] = "-ID:{id}\n-ERROR:19503\n\n";
         int64_t version = -1;
         HostListRows rows;
         EXPECT_EQ(h.db.GetHostList(version, rows), ER_CentralDBError);
         EXPECT_EQ(h.errors->Errors(), (std::vector<uint32_t>{0xC04}));
         EXPECT_THAT(
             h.log.Messages(),
             testing::Contains("Couldn't get host list, error 19503, The DoS filter of the SP locked the host out"));
     }},
    {"every call while disconnected is 7, CDB is off line and its counter",
     [](Harness& h) {
         h.gateway.Detach();
         int64_t version = -1;
         NetworkNameRows names;
         NetworkMemberRows members;
         HostListRows hosts;
         EXPECT_EQ(h.db.GetNetworkNameList(version, names), ER_CentralDBError);
         EXPECT_EQ(h.db.GetNetworksMembersList(version, members), ER_CentralDBError);
         EXPECT_EQ(h.db.GetHostList(version, hosts), ER_CentralDBError);
         // One row is needed here, since a report without rows would succeed without touching the
         // channel.
         EXPECT_EQ(h.db.ShareTrackingSet({{1, 2}}), ER_CentralDBError);
         EXPECT_EQ(h.db.SetHostOSType(1, 2), ER_CentralDBError);
         EXPECT_EQ(h.errors->Errors(), (std::vector<uint32_t>{0xC00, 0xC02, 0xC04, 0xC06, 0xC08}));
         EXPECT_THAT(h.log.Messages(), testing::IsSupersetOf({
                                           "Couldn't get network name list, error 19501, CDB is off line",
                                           "Couldn't get network member list, error 19501, CDB is off line",
                                           "Couldn't get host list, error 19501, CDB is off line",
                                           "Couldn't update share tracking info, error 19501, CDB is off line",
                                           "Couldn't update host OS type, error 19501, CDB is off line",
                                       }));
     }},
    {"a report's non-zero return value is counted",
     [](Harness& h) {
         // One negative and one positive value, since any return value other than 0 has to fail.
         h.answers["sy_SetHostOSType"] = "-ID:{id}\n-RETVAL:-1\n\n";
         h.answers["sy_ShareTrackingSet"] = "-ID:{id}\n-RETVAL:2\n\n";
         EXPECT_EQ(h.db.SetHostOSType(1, 2), ER_CentralDBError);
         EXPECT_EQ(h.db.ShareTrackingSet({{1, 2}}), ER_CentralDBError);
         EXPECT_EQ(h.errors->Errors(), (std::vector<uint32_t>{0xC09, 0xC07}));
     }},
    {"saved versions go to the preferences, unknown texts of codes too",
     [](Harness& h) {
         h.db.saveVersions(kVersHost, 5);
         h.db.saveVersions(kVersNetworkMember, -9000000000);
         // 99 is no defined kind and goes to the name list's version, as the 7 below shows.
         h.db.saveVersions(99, 7);
         EXPECT_EQ(h.Preference(u"VersHost"), "5");
         EXPECT_EQ(h.Preference(u"VersNetworkMember"), "-9000000000");
         EXPECT_EQ(h.Preference(u"VersNetworkName"), "7");
         // A second object on the same database starts from zeros, so its versions can only come
         // from the preferences.
         CentralDB reloaded(&h.channel, &h.database);
         reloaded.loadVersions();
         EXPECT_EQ(reloaded.savedVersion(kVersHost), 5);
         EXPECT_EQ(reloaded.savedVersion(kVersNetworkMember), -9000000000);
         EXPECT_EQ(reloaded.savedVersion(kVersNetworkName), 7);
         EXPECT_EQ(std::u16string(CentralDBErrorText(19500)), u"ERROR_DB_BASE");
         EXPECT_EQ(std::u16string(CentralDBErrorText(19510)), u"SP call request is too long");
         // 19500 and 19510 are the two ends of the known range; 19511 is the first code beyond it.
         EXPECT_EQ(std::u16string(CentralDBErrorText(19511)), u"CDB unknown error");
     }},
};

class CentralDBEdge : public testing::TestWithParam<size_t> {};

TEST_P(CentralDBEdge, Case) {
    SCOPED_TRACE(kEdgeCases[GetParam()].name);
    Harness h;
    kEdgeCases[GetParam()].run(h);
}

// The range takes its end from the table, so a new row runs without further registration.
INSTANTIATE_TEST_SUITE_P(Table, CentralDBEdge, testing::Range<size_t>(0, std::size(kEdgeCases)));

}  // namespace
