/*
 * Runs the application against a scripted service and checks four things together for an
 * operation: its result code, its log lines, its error counts and the requests it sent. Answers
 * are pushed before the call that uses them, and the share collection is then read back to see
 * what was kept locally. Several tests are tables whose rows share one application, so logs and
 * counts are cleared, or counters compared with a value taken before, ahead of each row. The guard
 * comes first, then create, join and the other lifecycle operations, the queries, the default
 * share and the share data key. The real collection, identity and sealing are used, so a key that
 * opens again shows the whole path worked.
 */
#include "engine/core/gui_interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/interface_test_fixture.h"

namespace {

using namespace vesku::test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// Adds the two key helpers to the common fixture. They are public because the arrange functions of
// the failure table reach the fixture from outside.
class GuiInterfaceTest : public InterfaceTest {
public:
    // The key GetShareDataKey opens for `id`, as bytes; empty when it does not open.
    std::vector<BYTE> OpenedKey(uint64_t id) {
        TJUXByteBuffer key;
        // A key that does not open and an empty one look the same here, so tests for success
        // compare with the expected bytes.
        if (!app_->GetShareDataKey(id, key)) return {};
        return std::vector<BYTE>(key.GetData(), key.GetData() + key.GetLength());
    }
    // Makes the stored host storage key unreadable and reloads the identity: no key is held.
    void LoseHostStorageKey() {
        // The changed setting must be stored before the reload, since load reads it back and
        // publishes a new snapshot. The final assertion makes sure that the key is really gone;
        // otherwise the tests built on it would pass for the wrong reason.
        CJUXSetting* hsk = settings_->GetRoot()->GetChild(u"HSK", true);
        hsk->SetString(u"AAAA");
        hsk->Store();
        identity_->load();
        ASSERT_EQ(identity_->snapshot()->storageKey, nullptr);
    }
};

// ---- Guard ----

struct GuardRow {
    // Shown in the trace, so a failure names the operation and not just its place in the table.
    const char* name;
    // Wraps the operation with whatever arguments it needs, so that the rows can be run alike.
    std::function<ResultCode(CFSApplication&)> call;
    Strings linesBefore;  // the lines a guarded call still writes
};

// One row for each operation that must be refused without a trace beyond its opening line. The
// share is not in the collection, so those lines show the id alone. Its id is 4294967306, which is
// 2 to the power 32 plus 10: cut to 32 bits it would print as 10. JoinShare is missing here
// because it also logs and counts its failure, and has its own test.
const std::vector<GuardRow>& GuardRows() {
    static const std::vector<GuardRow> rows = {
        {"GetShare",
         [](CFSApplication& a) {
             ShareInfo s;
             return a.GetShare(kShareA, s);
         },
         {}},
        {"CreateShare",
         [](CFSApplication& a) {
             // The arguments are valid ones, so the refusal can come from the guard alone.
             ShareInfo s(0, W("New"), W("/tmp/x"), kShareUpToDate, true, false);
             int32_t reason = 0;
             return a.CreateShare(s, reason, nullptr);
         },
         {}},
        {"JoinShareAt",
         [](CFSApplication& a) {
             // The folder is given, because an empty one would be refused with ER_General once the
             // guard lets the call through.
             ShareInfo s(kShareA, W(""), W("/tmp/x"), 0, false, false);
             int32_t reason = 0;
             return a.JoinShareAt(s, reason, nullptr);
         },
         {}},
        {"LeaveShare", [](CFSApplication& a) { return a.LeaveShare(kShareA); }, {"Leaving share: [Id 4294967306]"}},
        {"DeleteShare", [](CFSApplication& a) { return a.DeleteShare(kShareA); }, {"Deleting share: [Id 4294967306]"}},
        {"RenameShare",
         [](CFSApplication& a) { return a.RenameShare(kShareA, W("B")); },
         {"Renaming share: [Id 4294967306] to B"}},
        {"GetShareClients",
         [](CFSApplication& a) {
             std::vector<ShareClientInfo> c;
             return a.GetShareClients(kShareA, c);
         },
         {}},
        {"SetUpDefaultShare", [](CFSApplication& a) { return a.SetUpDefaultShare(); }, {}},
        {"SetShareCloudState",
         [](CFSApplication& a) { return a.SetShareCloudState(kShareA, true); },
         {"Set cloud state to enable for share: [Id 4294967306]"}},
        {"CheckFolderForSharing",
         [](CFSApplication& a) {
             int32_t reason = 0;
             return a.CheckFolderForSharing(W("/tmp"), reason);
         },
         {}},
        {"GetShareByPath",
         [](CFSApplication& a) {
             ShareInfo s;
             return a.GetShareByPath(W("/tmp"), s);
         },
         {}},
    };
    return rows;
}

TEST_F(GuiInterfaceTest, GuardedSlotsAnswer24BeforeTheStartAnd32AfterAFailedOneWithNothingSent) {
    Register();
    CFSApplication& app = Make();
    ASSERT_EQ(app.InitRegistration(), ER_Success);
    // The order matters: the failed start is reported between the two passes, and after it the
    // operations no longer answer 24.
    for (ResultCode expected : {ER_TimeOut, ER_EngineFailedToStart}) {
        if (expected == ER_EngineFailedToStart) app.OnEngineStarted(false);
        for (const GuardRow& row : GuardRows()) {
            SCOPED_TRACE(std::string(row.name) + " expecting " + std::to_string(expected));
            log_.Clear();
            // The log is cleared for each row, so the lines compared next belong to this call.
            EXPECT_EQ(row.call(app), expected);
            EXPECT_EQ(Lines(), row.linesBefore);
        }
    }
    // Looked at once after both passes, which covers each row in both states.
    EXPECT_THAT(factory_.Requests(), IsEmpty());
    EXPECT_EQ(central_.ListCalls(), 0);
}

// JoinShare has no guard of its own. The 24 comes from JoinShareAt and then runs through the
// failure branch, which explains the second line and the count.
TEST_F(GuiInterfaceTest, AJoinBeforeTheStartLogsItsLinesAndCounts522) {
    Register();
    CFSApplication& app = Make();
    ShareInfo share(kShareA, W(""), W(Folder("j")), 0, false, false);
    int32_t reason = 0;
    EXPECT_EQ(app.JoinShare(share, reason, nullptr, false), ER_TimeOut);
    EXPECT_THAT(Lines(), ElementsAre("Joining to share: [Id 4294967306]",
                                     "Failed to join share [Id 4294967306], error: time out (24)"));
    EXPECT_THAT(Counted(), ElementsAre(522));
}

// ---- Create ----

TEST_F(GuiInterfaceTest, CreateStoresTheServicesShareWithItsSealedKeyAndAnnouncesItAsNew) {
    CFSApplication& app = Started();
    // CreateShare reads the service's list after the creation, so the row must be there
    // beforehand, and the version must not be 0 or the creation fails with 516.
    central_.SetRow(kShareA, Row("Photos"));
    central_.SetVersion(9);
    factory_.Push(Created(kShareA));
    // Starting the engine may have announced shares already, so the test waits for one more than
    // there were.
    const size_t addedBefore = Added().size();
    ShareInfo share(0, W("Photos"), W(Folder("Photos")), kShareUpToDate, true, false);
    int32_t reason = -1;
    ShareErrorInfo error;
    ASSERT_EQ(app.CreateShare(share, reason, &error), ER_Success);

    // The record went in with id 0 and comes back with the id the service gave.
    EXPECT_EQ(share.ShareId, kShareA);
    const ShareInfo stored = Stored(kShareA);
    EXPECT_EQ(stored.State, kShareUpToDate);
    EXPECT_EQ(stored.LocalClientId, kVirtualClient);
    EXPECT_TRUE(stored.IsOwner);
    // The caller left the inviter empty, so this name can only have come from the list's row.
    EXPECT_EQ(N(stored.InviterLastName), "Lee");
    EXPECT_GT(stored.EncCDK.GetLength(), 32) << "sealed, not the clear key";
    // Opens the stored envelope again, which shows that the key was sealed under the host storage
    // key and saved with the right share.
    EXPECT_EQ(OpenedKey(kShareA), DataKeyBytes());
    // The announcement may arrive after CreateShare has returned, so it is waited for before the
    // last entry is read.
    WaitAdded(addedBefore + 1);
    EXPECT_EQ(Added().back(), std::to_string(kShareA) + " new");
    EXPECT_EQ(Lines().back(), "Share [Id 4294967306 - Photos] created successfully.");
    // The body is compared as exact text, key order and closing newline included.
    EXPECT_EQ(factory_.Requests().back().body, "{\"IsCloud\":true,\"NetworkName\":\"Photos\"}\n");
    EXPECT_THAT(Counted(), IsEmpty());
}

// A way for a creation to fail and what it must leave behind. The fields after the result are the
// complete list of error counts and whether a local record remains.
struct CreateFailureRow {
    const char* name;
    // Runs after the test has set up a service that would let the creation succeed, so a row needs
    // to change only what it wants broken.
    std::function<void(GuiInterfaceTest&)> arrange;
    ResultCode result;
    std::vector<int32_t> counted;
    bool storedLocally;
};

// GoogleTest prints parameters through this function; without it a failure would show the row as
// raw bytes.
void PrintTo(const CreateFailureRow& row, std::ostream* out) { *out << row.name; }

class CreateFailureTest : public GuiInterfaceTest, public ::testing::WithParamInterface<CreateFailureRow> {};

// The starting point is a service that lists the share Photos with version 9. The row's arrange
// function then breaks one step and pushes the answer.
TEST_P(CreateFailureTest, FailsWithItsCodeAndCounters) {
    const CreateFailureRow& row = GetParam();
    CFSApplication& app = Started();
    central_.SetRow(kShareA, Row("Photos"));
    central_.SetVersion(9);
    row.arrange(*this);
    // Cleared after the arrange step, so counts from losing the host storage key do not mix with
    // those of the creation.
    ClearCounted();
    ShareInfo share(0, W("Photos"), W(Folder("Photos")), kShareUpToDate, true, false);
    int32_t reason = 0;
    EXPECT_EQ(app.CreateShare(share, reason, nullptr), row.result);
    EXPECT_EQ(Counted(), row.counted);
    EXPECT_EQ(shares_->ShareExists(kShareA), row.storedLocally);
    ShareInfo stored;
    // Matters for the row without a host storage key, where the record is stored before the seal
    // fails: it may exist, but without a key.
    if (shares_->GetShare(kShareA, stored)) {
        EXPECT_EQ(stored.EncCDK.GetLength(), 0) << "nothing sealed";
    }
}

// The rows follow the creation's steps. The one named NotInTheList has the service create kShareB
// while its list holds kShareA. A zero client id gives 518 alone because CreateShare returns
// early; the other failures end in the common branch and add 519.
INSTANTIATE_TEST_SUITE_P(
    Rows, CreateFailureTest,
    ::testing::Values(CreateFailureRow{"ListVersionZero",
                                       [](GuiInterfaceTest& t) {
                                           t.central_.SetVersion(0);
                                           t.factory_.Push(InterfaceTest::Created(kShareA));
                                       },
                                       ER_Algorithm,
                                       {516, 519},
                                       false},
                      CreateFailureRow{"NotInTheList",
                                       [](GuiInterfaceTest& t) { t.factory_.Push(InterfaceTest::Created(kShareB)); },
                                       ER_Algorithm,
                                       {517, 519},
                                       false},
                      CreateFailureRow{"VirtualClientIdZero",
                                       [](GuiInterfaceTest& t) { t.factory_.Push(InterfaceTest::Created(kShareA, 0)); },
                                       ER_Algorithm,
                                       {518},
                                       false},
                      CreateFailureRow{"QuotaRefused",
                                       [](GuiInterfaceTest& t) { t.factory_.Push(InterfaceTest::Refused(1027)); },
                                       ER_WSSPCallFailed,
                                       {519},
                                       false},
                      CreateFailureRow{
                          "EmptyDataKey",
                          [](GuiInterfaceTest& t) { t.factory_.Push(InterfaceTest::Created(kShareA, 5, "")); },
                          ER_CommProtocol,
                          {519},
                          false},
                      CreateFailureRow{"NoHostStorageKey",
                                       [](GuiInterfaceTest& t) {
                                           // The key is taken away after the start, so the
                                           // creation gets as far as storing the record and fails
                                           // at the seal. This is the one row that leaves a share
                                           // behind.
                                           t.LoseHostStorageKey();
                                           t.factory_.Push(InterfaceTest::Created(kShareA));
                                       },
                                       ER_Algorithm,
                                       {519},
                                       true}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder that cannot be used and the three things reported about it: the result code, the reason
// and the name of the share in the way.
struct ConflictRow {
    const char* name;
    std::string folder;  // relative to the home; the share "Docs" is joined at "docs"
    ResultCode result;
    int32_t reason;
    // Empty for the file, since no share is involved there.
    std::string conflict;
};

TEST_F(GuiInterfaceTest, CreateInAConflictingFolderFillsTheErrorWithoutCountingOrCalling) {
    CFSApplication& app = Started();
    // The one joined share, against which the docs rows and the home itself are judged.
    AddShare(kShareB, "Docs", Folder("docs"));
    std::ofstream(Home() + "/file.txt") << "x";
    const std::vector<ConflictRow> rows = {
        {"is a share", "docs", ER_PathIsAlreadyShared, kFolderIsShare, "Docs"},
        {"is a file", "file.txt", ER_ProblemWithFolderToShare, kFolderIsFile, ""},
        {"contains a share", "", ER_PathHasAVesku, kFolderContainsShare, "Docs"},
        {"inside a share", "docs/sub", ER_PathIsUnderAVesku, kFolderInsideShare, "Docs"},
    };
    ClearCounted();
    for (const ConflictRow& row : rows) {
        SCOPED_TRACE(row.name);
        // An empty folder stands for the home itself, which contains docs and so conflicts with
        // the share inside it.
        ShareInfo share(0, W("New"), W(Home() + (row.folder.empty() ? "" : "/" + row.folder)), kShareUpToDate, true,
                        false);
        int32_t reason = 0;
        ShareErrorInfo error;
        EXPECT_EQ(app.CreateShare(share, reason, &error), row.result);
        EXPECT_EQ(error.Kind, ShareErrorInfo::kCreate);
        EXPECT_EQ(error.Result, row.result);
        EXPECT_EQ(error.Reason, row.reason);
        // The reason is reported twice, through the parameter and in the error record, and both
        // must agree.
        EXPECT_EQ(reason, row.reason);
        EXPECT_EQ(N(error.TextArgs[0]), row.conflict);
    }
    // A folder conflict is neither counted nor sent to the service. Both are looked at after the
    // loop, so one check covers the four rows.
    EXPECT_THAT(Counted(), IsEmpty());
    EXPECT_THAT(Methods(), IsEmpty());
}

// ---- Join ----

TEST_F(GuiInterfaceTest, JoiningAnUnknownShareCounts520Then522) {
    // No share is added, so the id is unknown to the collection.
    CFSApplication& app = Started();
    ClearCounted();
    ShareInfo share(kShareA, W(""), W(Folder("j")), 0, false, false);
    int32_t reason = 0;
    EXPECT_EQ(app.JoinShare(share, reason, nullptr, false), ER_No_such_share);
    // Two counts for one failure: the special one for the unknown share and the general one for a
    // failed join.
    EXPECT_THAT(Counted(), ElementsAre(520, 522));
    EXPECT_THAT(Methods(), IsEmpty());
}

TEST_F(GuiInterfaceTest, AnAlreadyJoinedSharePassesTheJoinCheck) {
    CFSApplication& app = Started();
    AddShare(kShareA, "Docs", Folder("docs"));
    // Another folder than the one it is joined at: the joined share is recognised before the
    // folder is looked at.
    ShareInfo share(kShareA, W(""), W(Folder("elsewhere")), 0, false, false);
    int32_t reason = 0;
    EXPECT_EQ(app.JoinShareAt(share, reason, nullptr), ER_Success);
    // An empty folder is refused before the share is looked up, so being joined does not help
    // here.
    ShareInfo noFolder(kShareA, W(""), TJUXStringW(), 0, false, false);
    EXPECT_EQ(app.JoinShareAt(noFolder, reason, nullptr), ER_General);
}

struct JoinRow {
    const char* name;
    // What the service answers to the join request itself; the membership result below belongs to
    // the later update.
    ScriptedAnswer answer;
    ResultCode membership;
    ResultCode result;
    std::vector<int32_t> counted;
    // Can be true together with a failed result: a membership update that fails comes after the
    // join was stored.
    bool joinedLocally;
    // The client-0 row expects 1 here although the join fails, because JoinShare looks at the
    // client id after the service step has finished. An empty key or a refusal fails within that
    // step and expects 0.
    int neighbourRequests;
};

TEST_F(GuiInterfaceTest, JoinTable) {
    const std::vector<JoinRow> rows = {
        {"success", Joined(), ER_Success, ER_Success, {}, true, 1},
        // The join is kept locally although the membership update failed.
        {"membership 23", Joined(), ER_GWDisconnected, ER_GWDisconnected, {522}, true, 1},
        {"empty data key", Joined(kVirtualClient, ""), ER_Success, ER_CommProtocol, {522}, false, 0},
        {"virtual client 0", Joined(0), ER_Success, ER_Algorithm, {518}, false, 1},
        {"refused", Refused(2), ER_Success, ER_WSSPCallFailed, {522}, false, 0},
    };
    CFSApplication& app = Started();
    uint64_t id = kShareA;
    for (const JoinRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Gives each row a fresh share, so a join that was kept cannot affect the next row. The
        // first row uses kShareA + 1 and the fifth kShareA + 5, which is the 4294967311 in the
        // last line.
        ++id;
        // An empty folder makes the share known but not joined, the state from which a join
        // starts.
        AddShare(id, "Share", "", false);
        ClearCounted();
        // The service's counters run on over the whole table, so each row compares the difference.
        const int neighboursBefore = central_.NeighbourRequests();
        const int membershipBefore = central_.MembershipUpdates();
        central_.SetMembershipResult(row.membership);
        factory_.Push(row.answer);
        ShareInfo share(id, W(""), W(Folder("join" + std::to_string(id))), 0, false, false);
        int32_t reason = 0;
        EXPECT_EQ(app.JoinShare(share, reason, nullptr, false), row.result);
        EXPECT_EQ(Counted(), row.counted);
        const ShareInfo stored = Stored(id);
        EXPECT_EQ(stored.IsJoinedLocally(), row.joinedLocally);
        EXPECT_EQ(central_.NeighbourRequests() - neighboursBefore, row.neighbourRequests);
        // Includes the row whose membership update fails: its client id and its sealed key must be
        // in place all the same, and the update must have been tried once.
        if (row.joinedLocally) {
            EXPECT_EQ(stored.LocalClientId, kVirtualClient);
            EXPECT_EQ(OpenedKey(id), DataKeyBytes());
            EXPECT_EQ(central_.MembershipUpdates() - membershipBefore, 1);
        }
    }
    // The refused row comes last, so its line ends the log. The name is shown because the share is
    // still in the collection.
    EXPECT_EQ(Lines().back(), "Failed to join share [Id 4294967311 - Share], error: ER_WSSPCallFailed (34)");
}

TEST_F(GuiInterfaceTest, AHighSecurityJoinAsksTheNotifierForTheAccountPasswordAgainAfter1061) {
    CFSApplication& app = Started();
    // Inserted directly, so that the test can set the high-security flag and the two database ids
    // itself.
    ShareInfo hs(kShareA, W("Secret"), TJUXStringW(), kShareJoinable, true, true);
    hs.CentralDBID = 3;
    hs.ShardDBID = 700;
    shares_->InsertShare(hs);
    // One password for each question: the first is refused, the second accepted. The two answers
    // below are used up in the same order.
    notifier_.ScriptPasswords({"wrong", "pw-ann"});
    factory_.Push(Refused(1061));
    factory_.Push(Joined());
    ShareInfo share(kShareA, W(""), W(Folder("secret")), 0, false, false);
    int32_t reason = 0;
    EXPECT_EQ(app.JoinShare(share, reason, nullptr, true), ER_Success);
    // The first question is asked with reason 0 and the repeated one with 1, so the notifier can
    // tell them apart.
    EXPECT_THAT(notifier_.Reasons(), ElementsAre(0, 1));
    const std::vector<SeenRequest> requests = TestRequests();
    ASSERT_EQ(requests.size(), 2u);
    // Each request must carry the password just given; sending the first one again would fail on
    // the second header.
    EXPECT_NE(requests[0].headers.find("X-Sync-AccPwd: wrong\r\n"), std::string::npos);
    EXPECT_NE(requests[1].headers.find("X-Sync-AccPwd: pw-ann\r\n"), std::string::npos);
    EXPECT_EQ(central_.MembershipUpdates(), 0) << "skipped on request";
}

// ---- Leave, delete, rename, cloud state ----

struct LifecycleRow {
    // Describes one operation for both outcomes, so that the same loop can check a refused and an
    // accepted call.
    const char* name;
    std::function<ResultCode(CFSApplication&, uint64_t)> call;
    const char* method;
    std::string body;  // the request body for kShareA, with {cloud} for the cloud flag
    const char* successLine;
    const char* failureLine;
    // The one count expected after a refusal; an accepted call must count nothing.
    int32_t counter;
    std::function<bool(const ShareInfo*)> changed;  // the local state after a success (null: removed)
    // Compared after an accepted call; a refused one must ask for no neighbours at all.
    int neighboursOnSuccess;
};

// The part that names the share in the request bodies. They are compared as text, so the keys must
// stay in this alphabetical order.
const std::string kNetworkA = "{\"NetworkDBId\":3,\"NetworkId\":4294967306,\"ShardDBId\":700}";

// The rename row shows the moment each line is made: its success line holds the new name Papers,
// its failure line still Docs. The delete row's success line keeps the name of a share that is
// already gone. Switching the cloud off sends an empty name, while a rename sends the current
// cloud flag.
const std::vector<LifecycleRow>& LifecycleRows() {
    static const std::vector<LifecycleRow> rows = {
        {"leave", [](CFSApplication& a, uint64_t id) { return a.LeaveShare(id); }, "NetworkLeaveV3",
         "{\"Network\":" + kNetworkA + "}\n", "Share left successfully: [Id 4294967306 - Docs].",
         "Failed to leave share [Id 4294967306 - Docs], error: ER_WSSPCallFailed (34)", 524,
         [](const ShareInfo* s) { return s != nullptr && s->State == kShareJoinable; }, 1},
        {"delete", [](CFSApplication& a, uint64_t id) { return a.DeleteShare(id); }, "NetworkDeleteV3",
         "{\"IsGuest\":false,\"Network\":" + kNetworkA + "}\n", "Share deleted successfully: [Id 4294967306 - Docs].",
         "Failed to delete share [Id 4294967306 - Docs], error: ER_WSSPCallFailed (34)", 525,
         [](const ShareInfo* s) { return s == nullptr; }, 0},
        {"rename", [](CFSApplication& a, uint64_t id) { return a.RenameShare(id, W("Papers")); }, "NetworkSetV3",
         "{\"IsCloud\":true,\"Network\":" + kNetworkA + ",\"NetworkName\":\"Papers\"}\n",
         "Share renamed successfully: [Id 4294967306 - Papers].",
         "Failed to rename share [Id 4294967306 - Docs], error: ER_WSSPCallFailed (34)", 526,
         [](const ShareInfo* s) { return s != nullptr && N(s->Name) == "Papers"; }, 0},
        {"cloud off", [](CFSApplication& a, uint64_t id) { return a.SetShareCloudState(id, false); }, "NetworkSetV3",
         "{\"IsCloud\":false,\"Network\":" + kNetworkA + ",\"NetworkName\":\"\"}\n",
         "Set cloud state successfully for share: [Id 4294967306 - Docs].",
         "Failed to set cloud state (flag=0) for share [Id 4294967306 - Docs], error: ER_WSSPCallFailed (34)", 523,
         [](const ShareInfo* s) { return s != nullptr && !s->HasStorage; }, 0},
    };
    return rows;
}

TEST_F(GuiInterfaceTest, LifecycleOperationsSucceedOrLeaveTheShareAsItWas) {
    CFSApplication& app = Started();
    for (const LifecycleRow& row : LifecycleRows()) {
        // The refused call comes first on a fresh share and must leave it equal to the copy taken
        // before; the accepted one then runs against the same starting state.
        for (bool refused : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (refused ? " refused" : " accepted"));
            // Needed in each round, since an accepted call changes or removes the share and adding
            // it again must not meet an old record.
            if (shares_->ShareExists(kShareA)) shares_->DeleteShareRecord(kShareA);
            AddShare(kShareA, "Docs", Folder("docs"));
            const ShareInfo before = Stored(kShareA);
            ClearCounted();
            log_.Clear();
            const size_t requestsBefore = factory_.Requests().size();
            const int neighboursBefore = central_.NeighbourRequests();
            factory_.Push(refused ? Refused(2) : ScriptedAnswer{200, "{}"});
            const ResultCode result = row.call(app, kShareA);
            // Exactly one request for each call. It is an assertion because the lines below read
            // the last request.
            ASSERT_EQ(factory_.Requests().size(), requestsBefore + 1);
            EXPECT_EQ(Methods().back(), row.method);
            EXPECT_EQ(factory_.Requests().back().body, row.body);
            ShareInfo after;
            const bool exists = shares_->GetShare(kShareA, after);
            if (refused) {
                EXPECT_EQ(result, ER_WSSPCallFailed);
                EXPECT_EQ(Lines().back(), row.failureLine);
                EXPECT_EQ(Counted(), std::vector<int32_t>{row.counter});
                ASSERT_TRUE(exists);
                // Compares the whole record, not just the field the operation would change. It
                // holds because the service is asked before the collection is touched.
                EXPECT_TRUE(after == before);
                EXPECT_EQ(central_.NeighbourRequests(), neighboursBefore);
            } else {
                EXPECT_EQ(result, ER_Success);
                EXPECT_EQ(Lines().back(), row.successLine);
                EXPECT_THAT(Counted(), IsEmpty());
                // A removed share is passed as null, which the delete row expects and the others
                // refuse.
                EXPECT_TRUE(row.changed(exists ? &after : nullptr));
                EXPECT_EQ(central_.NeighbourRequests() - neighboursBefore, row.neighboursOnSuccess);
            }
        }
    }
}

TEST_F(GuiInterfaceTest, UnknownSharesFailWithThreeAndTheirFailureLine) {
    CFSApplication& app = Started();
    AddShare(kShareB, "Loose");  // known, not joined: cannot be left
    ClearCounted();
    EXPECT_EQ(app.LeaveShare(kShareA), ER_No_such_share);
    EXPECT_EQ(app.LeaveShare(kShareB), ER_No_such_share);
    EXPECT_EQ(app.DeleteShare(kShareA), ER_No_such_share);
    EXPECT_EQ(app.RenameShare(kShareA, W("x")), ER_No_such_share);
    EXPECT_EQ(app.SetShareCloudState(kShareA, true), ER_No_such_share);
    // The codes are listed in ascending order, not in the order of the calls: 523 belongs to the
    // last call. It appears once, because an unknown share fails before the local storage step
    // that would count it a second time.
    EXPECT_THAT(Counted(), ElementsAre(523, 524, 524, 525, 526));
    // The collection is asked first, so none of the five calls reaches the service.
    EXPECT_THAT(Methods(), IsEmpty());
}

// The request for neighbours needs an owned share, invitations and switching off. The first row
// has all three, and each of the others takes away one.
TEST_F(GuiInterfaceTest, CloudOffAsksForNeighboursOnlyForAnOwnedShareWithInvitations) {
    CFSApplication& app = Started();
    struct Row {
        bool owner;
        bool invitations;
        bool enable;
        int neighbours;
    };
    for (const Row& row : {Row{true, true, false, 1}, Row{true, false, false, 0}, Row{false, true, false, 0},
                           Row{true, true, true, 0}}) {
        SCOPED_TRACE(std::to_string(row.owner) + std::to_string(row.invitations) + std::to_string(row.enable));
        if (shares_->ShareExists(kShareA)) shares_->DeleteShareRecord(kShareA);
        AddShare(kShareA, "Docs", Folder("docs"), row.owner);
        // Set after the share is added and before the call, because the operation reads the flag
        // from its copy of the record.
        shares_->SetHasInvitation(kShareA, row.invitations);
        const int before = central_.NeighbourRequests();
        factory_.Push({200, "{}"});
        EXPECT_EQ(app.SetShareCloudState(kShareA, row.enable), ER_Success);
        EXPECT_EQ(central_.NeighbourRequests() - before, row.neighbours);
        EXPECT_EQ(Stored(kShareA).HasStorage, row.enable);
    }
}

TEST_F(GuiInterfaceTest, AFailedLocalStorageStepCounts523Twice) {
    CFSApplication& app = Started();
    AddShare(kShareA, "Docs", Folder("docs"));
    ClearCounted();
    // The share goes while the service call runs: the call is made outside the application lock.
    factory_.Push(ScriptedAnswer{200, "{}", true});
    // The thread waits until the request has reached the service and is held there, removes the
    // share, and then lets the answer go. That places the removal between the lookup and the local
    // storage step.
    std::thread remover([&] {
        factory_.WaitHeld(1);
        shares_->RemoveShare(kShareA);
        factory_.ReleaseAll();
    });
    EXPECT_EQ(app.SetShareCloudState(kShareA, true), ER_No_such_share);
    // Joined before the counts and the log are read, so that nothing else is running by then.
    remover.join();
    // One count comes from the local storage step and one from the operation around it.
    EXPECT_THAT(Counted(), ElementsAre(523, 523));
    const Strings lines = Lines();
    ASSERT_GE(lines.size(), 2u);
    // The line before the last belongs to the local step; the operation's own failure line follows
    // it. Only the id is shown, since the share is gone.
    EXPECT_EQ(lines[lines.size() - 2], "Can't set storage state to 1 for [Id 4294967306], error: ER_No_such_share.");
}

// ---- Queries ----

TEST_F(GuiInterfaceTest, CheckFolderForSharingMapsEachResultByWhetherTheFolderExists) {
    CFSApplication& app = Started();
    // The one share in the home. It decides the answers for docs, for what lies below it and for
    // the home that contains it.
    AddShare(kShareA, "Docs", Folder("docs"));
    Folder("free");
    Folder("docs/sub");
    Folder("co:lon");  // a name the user's other computers cannot hold
    std::ofstream(Home() + "/free/file.txt") << "x";
    struct Row {
        std::string path;  // relative to the home
        int32_t reason;
    };
    // Existing folders are checked themselves; anything else (a file too) through its parent.
    const std::vector<Row> rows = {
        {"free", 1},
        {"free/missing", 0},
        {"free/file.txt", 0},  // 0
        {"docs", 2},
        {"docs/missing", 5},  // 21 (the parent is the share)
        {"co:lon", 0},
        {"free/file.txt/missing", 0},  // 22
        {"", 3},
        {"missing", 3},  // 26 (the home holds the share)
        {"docs/sub", 4},
        {"docs/sub/missing", 5},  // 27
    };
    // Three rows show the use of the parent. For docs/missing it is the share itself, giving 5;
    // for missing it is the home, which contains the share, giving 3; for free/file.txt/missing it
    // is a file, which cannot hold a share, giving 0.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        // A value no row expects, so a reason that was left unwritten would show.
        int32_t reason = -1;
        EXPECT_EQ(app.CheckFolderForSharing(W(Home() + (row.path.empty() ? "" : "/" + row.path)), reason), ER_Success);
        EXPECT_EQ(reason, row.reason);
    }
    int32_t reason = -1;
    // A path that does not start at the root is no error either: the call succeeds with reason 0.
    EXPECT_EQ(app.CheckFolderForSharing(W("relative"), reason), ER_Success);
    EXPECT_EQ(reason, 0);
}

TEST_F(GuiInterfaceTest, GetShareByPathFindsTheShareAboveAPathAndMatchesItsFolderExactly) {
    CFSApplication& app = Started();
    AddShare(kShareA, "Work", Folder("Work"));
    // A sibling of the first folder whose path begins with the same letters, so a comparison by
    // prefix would confuse the two.
    AddShare(kShareB, "Inner", Folder("Work2"));
    struct Row {
        std::string path;
        ResultCode result;
        uint64_t id;
    };
    // The first path lies four levels below the share and need not exist, as the climb works on
    // the text of the path. The row work/a differs in case, and Work2x/a only starts like a shared
    // folder; both must find nothing.
    for (const Row& row : {Row{"Work/a/b/c/file.txt", ER_Success, kShareA}, Row{"Work", ER_Success, kShareA},
                           Row{"work/a", ER_No_such_share, 0}, Row{"Work2x/a", ER_No_such_share, 0},
                           Row{"other", ER_No_such_share, 0}}) {
        SCOPED_TRACE(row.path);
        ShareInfo found;
        EXPECT_EQ(app.GetShareByPath(W(Home() + "/" + row.path), found), row.result);
        // A fresh record has id 0, so the rows without a share also check that nothing was
        // written.
        EXPECT_EQ(found.ShareId, row.id);
    }
}

TEST_F(GuiInterfaceTest, GetSharesSortsByNameIgnoringCaseAndKeepsTiesInIdOrder) {
    CFSApplication& app = Started();
    // Added in neither name nor id order, so the expected order has to come from the sort.
    AddShare(kShareA + 3, "beta");
    AddShare(kShareA + 1, "Alpha");
    AddShare(kShareA + 2, "alpha");
    AddShare(kShareA, "Gamma", Folder("g"));
    std::vector<ShareInfo> shares;
    EXPECT_EQ(app.GetShares(shares), ER_Success);
    Strings order;
    for (const ShareInfo& share : shares)
        order.push_back(N(share.Name) + "#" + std::to_string(share.ShareId - kShareA));
    // The number is the id's distance from kShareA. Alpha and alpha are equal without case and
    // stay in id order, 1 before 2; a sort that minded case would put Gamma before alpha.
    EXPECT_THAT(order, ElementsAre("Alpha#1", "alpha#2", "beta#3", "Gamma#0"));
    EXPECT_EQ(N(shares[3].FolderName), Home() + "/g");
}

TEST_F(GuiInterfaceTest, GetShareClientsListsOnlyTheAccountsOwnComputers) {
    CFSApplication& app = Started();
    // The two flags are online and own. The friend's computer is online and a member of the share,
    // yet must be left out because it belongs to another account.
    database_.insertClient(ClientInfo{11, W("laptop"), true, true});
    database_.insertClient(ClientInfo{12, W("desk"), false, true});
    database_.insertClient(ClientInfo{13, W("friend"), true, false});
    // The desk gets no access entry, so it must be listed without being a member.
    database_.insertShareAccess(11, kShareA, 2);
    database_.insertShareAccess(13, kShareA, 2);
    std::vector<ShareClientInfo> clients;
    EXPECT_EQ(app.GetShareClients(kShareA, clients), ER_Success);
    Strings seen;
    for (const ShareClientInfo& c : clients)
        seen.push_back(N(c.ClientName) + (c.IsMember ? " member" : "") + (c.IsOnline ? " online" : "") +
                       (c.IsOwn ? " own" : ""));
    EXPECT_THAT(seen, ElementsAre("laptop member online own", "desk own"));
}

TEST_F(GuiInterfaceTest, IsOnlineNeedsAStartedEngineAndAGatewayOrAPause) {
    Register();
    CFSApplication& app = Make();
    // The gateway is up before the start, so the false answer below can come from the missing
    // start alone.
    central_.SetConnected(true);
    EXPECT_FALSE(app.IsOnline()) << "not started";
    app.OnEngineStarted(true);
    struct Row {
        bool connected;
        bool paused;
        bool online;
    };
    // The last row has no gateway but is paused, and a paused engine still counts as online.
    for (const Row& row : {Row{true, false, true}, Row{false, false, false}, Row{false, true, true}}) {
        central_.SetConnected(row.connected);
        // Switches only when the state differs, so a row does not pause a paused engine or resume
        // a running one.
        if (row.paused != app.IsPaused()) row.paused ? app.PauseSync() : app.ResumeSync();
        EXPECT_EQ(app.IsOnline(), row.online) << row.connected << row.paused;
    }
}

TEST_F(GuiInterfaceTest, SetUpDefaultShareJoinsTheOwnedDefaultShareAtTheDefaultFolder) {
    CFSApplication& app = Started();
    // Both shares are owned, so the exact name alone decides which one is joined.
    AddShare(kShareB, "my vesku");  // another case: not the default share
    AddShare(kShareA, "My Vesku");
    factory_.Push(Joined());
    EXPECT_EQ(app.SetUpDefaultShare(), ER_Success);
    EXPECT_THAT(Methods(), ElementsAre("NetworkJoinV3"));
    const ShareInfo joined = Stored(kShareA);
    EXPECT_TRUE(joined.IsJoinedLocally());
    // The share was added without a folder; the default folder was set on the record before the
    // join. That the directory exists shows it was created on the way.
    EXPECT_EQ(N(joined.FolderName), Home() + "/My Vesku");
    EXPECT_TRUE(std::filesystem::is_directory(Home() + "/My Vesku"));
    EXPECT_EQ(central_.MembershipUpdates(), 0) << "the default share skips the membership update";
}

TEST_F(GuiInterfaceTest, SetUpDefaultShareCreatesTheDefaultShareWhenOnlyAnotherCaseExists) {
    CFSApplication& app = Started();
    AddShare(kShareB, "my vesku");
    // Has the right name but another owner. Together with the share above, each fails one of the
    // two conditions, so a new share must be created.
    AddShare(kShareB + 1, "My Vesku", "", false);  // not owned
    // CreateShare looks the new share up in the service's list, so it must be listed before the
    // call.
    central_.SetRow(kShareA, Row("My Vesku"));
    factory_.Push(Created(kShareA));
    EXPECT_EQ(app.SetUpDefaultShare(), ER_Success);
    EXPECT_THAT(Methods(), ElementsAre("NetworkCreateV3"));
    // The cloud flag comes from the record SetUpDefaultShare builds; the test itself passes no
    // settings.
    EXPECT_EQ(TestRequests()[0].body, "{\"IsCloud\":true,\"NetworkName\":\"My Vesku\"}\n");
    EXPECT_EQ(N(Stored(kShareA).FolderName), Home() + "/My Vesku");
}

TEST_F(GuiInterfaceTest, SetUpDefaultShareWithoutADocumentsFolderGives4) {
    CFSApplication& app = Started();
    // Without HOME the default folder comes back empty, and the call ends before it looks for a
    // share or asks the service.
    env_.Set("HOME", std::nullopt);
    EXPECT_EQ(app.SetUpDefaultShare(), ER_No_such_file);
    EXPECT_THAT(Methods(), IsEmpty());
}

// ---- The data key ----

TEST_F(GuiInterfaceTest, GetShareDataKeyWithoutAHostStorageKeyIsFalseWithAnErrorLine) {
    CFSApplication& app = Started();
    central_.SetRow(kShareA, Row("Photos"));
    factory_.Push(Created(kShareA));
    ShareInfo share(0, W("Photos"), W(Folder("Photos")), kShareUpToDate, true, false);
    int32_t reason = 0;
    // A real creation is needed first, so that a sealed key is stored and the later failure is due
    // to the host storage key alone.
    ASSERT_EQ(app.CreateShare(share, reason, nullptr), ER_Success);
    // Asked while the host storage key is still there, so the empty answer is due to the share and
    // not to the lost key.
    EXPECT_TRUE(OpenedKey(kShareB).empty()) << "unknown share";
    LoseHostStorageKey();
    log_.Clear();
    TJUXByteBuffer key;
    EXPECT_FALSE(app.GetShareDataKey(kShareA, key));
    EXPECT_EQ(key.GetLength(), 0);
    // The share is still in the collection, so the line can show its name. Clearing the log after
    // the key was lost leaves this as the one expected line.
    EXPECT_THAT(Lines(), ElementsAre("No host storage key to open the key of share [Id 4294967306 - Photos]."));
}

// ---- Forwarders ----

class RecordingWatchDogAndCollector : public IFSWatchDog {
public:
    void Create() override {}
    void Start() override {}
    void Stop() override {}
    void SetCheckFolder(const TJUXStringW& folder) override { folders.push_back(N(folder)); }
    Strings folders;
};

TEST_F(GuiInterfaceTest, SetDriveWarningFolderReachesTheWatchDogAndTheHostIdIsTheIdentitys) {
    Register();
    // Declared before the application, so it is destroyed after it and the pointer in the
    // environment stays valid for the application's lifetime.
    RecordingWatchDogAndCollector watchDog;
    shares_ = std::make_unique<CFSShareCollection>(database_, hub_);
    // Built by hand to put the recording watchdog in place. No other service is set, so the test
    // keeps to calls that do without them.
    FSApplicationEnvironment environment;
    environment.identity = identity_.get();
    environment.database = &database_;
    environment.shares = shares_.get();
    environment.events = &hub_;
    environment.mainThread = &main_;
    environment.settings = settings_.get();
    environment.services.watchDog = &watchDog;
    CFSApplication app(environment);
    app.SetDriveWarningFolder(W("/var/log/vesku"));
    EXPECT_THAT(watchDog.folders, ElementsAre("/var/log/vesku"));
    ASSERT_EQ(app.InitRegistration(), ER_Success);
    // The id of the identity registered at the top of the test, available after InitRegistration
    // without starting the engine.
    EXPECT_EQ(app.GetHostId(), 77u);
    std::vector<RecentChangeInfo> changes;
    app.GetRecentChanges(changes, 5);  // no collector before a start: nothing, no crash
    EXPECT_THAT(changes, IsEmpty());
}

}  // namespace
