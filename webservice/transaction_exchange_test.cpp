/*
 * Pins the JSON exchanged with the sync service and the rules for what is accepted back. The body
 * tests serialize input records and compare the text exactly; the answer tests parse hand-built
 * JSON and check what is delivered, dropped and logged. The conversion tests go between
 * TransactionWS and FileState in both directions. The call tests run the two service calls through
 * a caller whose HTTP answers are queued beforehand, so each answer has to be pushed before its
 * call.
 */
#include "webservice/transaction_exchange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/capture_log.h"
#include "webservice/http_caller.h"
#include "webservice/json_text.h"
#include "webservice/test_doubles.h"

namespace {

using vesku::test::FakeServiceHost;
using vesku::test::ScriptedFormQueryFactory;

constexpr char kBase[] = "https://127.0.0.1:4443";

// A parse failure is reported with the offending text but does not stop the test, so the caller
// still gets a value back.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(ParseJsonText(text.data(), text.size(), value)) << text;
    return value;
}

// The writer ends its text with a newline, which is why the expected bodies end in one.
std::string Body(const IFSJsonSerializable& record) {
    Json::Value value;
    record.ToJson(value);
    TJUXStringA body = WriteJsonBody(value);
    return std::string(body.CStr(), static_cast<size_t>(body.GetLength()));
}

// A queue element as the service sends it.
std::string Element(uint64_t transactionId, int operation, const std::string& path, const std::string& hash = "") {
    // Path and hash are pasted in without JSON escaping, so arguments must not contain quotes or
    // backslashes.
    return "{\"TransactionId\":" + std::to_string(transactionId) +
           ",\"DBVersion\":4,\"Network\":{\"NetworkId\":7,\"NetworkDBId\":1,\"ShardDBId\":2},\"Operation\":" +
           std::to_string(operation) +
           ",\"VersionVector\":[{\"ClientId\":5,\"Version\":2}],\"File\":{\"IsFile\":true,"
           "\"LastModifiedDate\":\"/Date(1000)/\",\"Size\":3,\"FullPath\":\"" +
           path + "\",\"ContentHash\":\"" + hash + "\"}}";
}

// An empty argument leaves the member out, while the text "null" writes an explicit null, so both
// cases can be tested. The point is pasted raw: 9 gives a number, and a quoted 9 gives a JSON
// string.
std::string Item(const std::string& upload, const std::string& download, const std::string& point = "9") {
    std::string text = "{\"Network\":{\"NetworkId\":7,\"NetworkDBId\":1,\"ShardDBId\":2}";
    if (!upload.empty()) text += ",\"UploadQueue\":" + upload;
    if (!download.empty()) text += ",\"DownloadQueue\":" + download;
    if (!point.empty()) text += ",\"SynchronizationPoint\":" + point;
    return text + "}";
}

// ---- Request bodies ----

TEST(TransactionExchangeBodies, EmptyListsAreWrittenAsNull) {
    GetLatestTransactionIdInput latest;
    EXPECT_EQ(Body(latest), "{\"Networks\":null}\n");
    SynchronizeTransactionsInput sync;
    EXPECT_EQ(Body(sync), "{\"DownloadQueueIdsByNetwork\":null,\"Transactions\":null}\n");
}

TEST(TransactionExchangeBodies, OneLocalChangeInTheWritersOrder) {
    // After the path come the deleted flag, the directory flag, the size, the database version and
    // the modification time in 100 ns ticks since 1601. Taking off the 116444736000000000 ticks up
    // to 1970 and dividing by 10000 gives the 1262304001000 ms expected in the body.
    FileState state(0, 7, TJUXStringW(u"a/b.txt"), false, false, 3, 11, 129067776010000000ull);
    state.versionVector = VersionVector({{5, 2}});
    const BYTE hash[] = {0xab, 0x01};
    state.setContentHash(hash, 2);
    SynchronizeTransactionsInput sync;
    sync.Transactions.emplace_back();
    FileStateToTransactionWS(sync.Transactions.back(), state);
    // The state supplies only the share id, so this number is set after the conversion; ShardDBId
    // is left alone and is written as 0.
    sync.Transactions.back().Network.NetworkDBId = 1;
    NetworkVersion point;
    point.Network.NetworkId = 7;
    point.LatestKnownTransactionId = 40;
    sync.DownloadQueueIdsByNetwork.push_back(point);
    // Members come out in alphabetical order at every level, whatever order they were assigned in.
    // TransactionId and DBVersion both carry the state's version 11, and the hash bytes ab 01
    // become upper-case hex.
    EXPECT_EQ(Body(sync),
              "{\"DownloadQueueIdsByNetwork\":[{\"LatestKnownTransactionId\":40,\"Network\":{\"NetworkDBId\":0,"
              "\"NetworkId\":7,\"ShardDBId\":0}}],\"Transactions\":[{\"DBVersion\":11,\"File\":{\"ContentHash\":"
              "\"AB01\",\"FullPath\":\"a/b.txt\",\"IsFile\":true,\"LastModifiedDate\":\"/Date(1262304001000)/\","
              "\"Size\":3},\"Network\":{\"NetworkDBId\":1,\"NetworkId\":7,\"ShardDBId\":0},\"Operation\":1,"
              "\"TransactionId\":11,\"VersionVector\":[{\"ClientId\":5,\"Version\":2}]}]}\n");
}

// ---- Answers ----

TEST(TransactionExchangeAnswers, LatestIdsFailAtTheFirstMalformedElement) {
    NetworkVersionVector versions;
    EXPECT_TRUE(versions.FromJson(Parse("null")));
    EXPECT_TRUE(versions.Versions.empty());
    EXPECT_FALSE(versions.FromJson(Parse("{}")));
    const std::string good =
        "{\"Network\":{\"NetworkId\":7,\"NetworkDBId\":1,\"ShardDBId\":2},"
        "\"LatestKnownTransactionId\":33}";
    // The second element fails the whole call, but the first stays in the vector, so a caller must
    // check the result before using the contents.
    EXPECT_FALSE(versions.FromJson(Parse("[" + good + ",{\"Network\":{}}]")));
    ASSERT_EQ(versions.Versions.size(), 1u);  // read before the failing one
    EXPECT_EQ(versions.Versions[0].LatestKnownTransactionId, 33u);
}

TEST(TransactionExchangeAnswers, SynchronizationAnswerTable) {
    struct Row {
        std::string body;
        // The length of this list is also the expected number of delivered items: {0} means one
        // item with an empty queue, {} means no item at all. Both lists must have the same length
        // in a row.
        std::vector<size_t> uploads;    // per item delivered
        std::vector<size_t> downloads;  // per item delivered
    };
    // Operations 1 and 3 are carried out; the rows below use 2 and 0 as operations that are not.
    const std::string write = Element(1, 1, "a/b.txt");
    const std::string remove = Element(2, 3, "c.txt");
    // There are three levels of strictness. An item that is {}, null or [] is delivered with empty
    // queues; an item with content but no usable point or queue is dropped whole; an element that
    // parses but has a bad operation or path is dropped alone. In the last row 5, 6 and 7 go for
    // their paths, leaving no upload and the one removal as download.
    const Row rows[] = {
        {"null", {}, {}},
        {"[{}]", {0}, {0}},
        {"[null, []]", {0, 0}, {0, 0}},
        {"[" + Item("null", "[]") + "]", {0}, {0}},
        {"[" + Item("", "") + "]", {0}, {0}},
        {"[" + Item("[" + write + "]", "[" + remove + "," + write + "]") + "]", {1}, {2}},
        // An item without its synchronisation point is dropped; the others are delivered.
        {"[" + Item("[" + write + "]", "", "") + "," + Item("", "[" + remove + "]") + "]", {0}, {1}},
        // A queue element that does not read fails its item.
        {"[" + Item("", "[" + write + ",{\"TransactionId\":1}]") + "]", {}, {}},
        {"[" + Item("", "{}") + "]", {}, {}},
        {"[" + Item("", "[" + write + "]", "\"9\"") + "]", {}, {}},
        // Elements that read but cannot be carried out are dropped alone.
        {"[" + Item("[" + Element(3, 2, "x") + "," + write + "]", "[" + Element(4, 0, "y") + "," + remove + "]") + "]",
         {1},
         {1}},
        {"[" +
             Item("[" + Element(5, 1, "../x") + "]",
                  "[" + Element(6, 1, "/etc/x") + "," + Element(7, 3, "") + "," + remove + "]") +
             "]",
         {0},
         {1}},
    };
    for (const Row& row : rows) {
        SynchronizeTransactionsAnswer answer;
        // The answer as a whole succeeds in every row, since dropping an item or element is not a
        // failure of the call.
        EXPECT_TRUE(answer.FromJson(Parse(row.body))) << row.body;
        // Must be fatal, because the loop below indexes the expected lists by item number.
        ASSERT_EQ(answer.Items.size(), row.uploads.size()) << row.body;
        for (size_t i = 0; i < answer.Items.size(); ++i) {
            EXPECT_EQ(answer.Items[i].UploadQueue.size(), row.uploads[i]) << row.body;
            EXPECT_EQ(answer.Items[i].DownloadQueue.size(), row.downloads[i]) << row.body;
        }
    }
}

TEST(TransactionExchangeAnswers, DroppedElementsAndItemsAreLoggedWithShareAndTransaction) {
    // Has to exist before the parse, as the warnings are raised while the answer is being read.
    vesku::test::CaptureLog log(JUX_LOG_WARNING);
    SynchronizeTransactionsAnswer answer;
    answer.FromJson(Parse("[" + Item("", "[" + Element(41, 2, "x") + "," + Element(42, 1, "a/../b") + "]") + "," +
                          Item("", "", "") + "]"));
    // The first item survives with its point although both its elements were dropped; the second
    // is lost for lack of a point.
    ASSERT_EQ(answer.Items.size(), 1u);
    EXPECT_EQ(answer.Items[0].SynchronizationPoint, 9u);
    std::string text;
    for (const std::string& line : log.Messages()) text += line + "\n";
    EXPECT_NE(text.find("share 7, TransactionId 41: unknown operation"), std::string::npos) << text;
    EXPECT_NE(text.find("share 7, TransactionId 42: path outside its share"), std::string::npos) << text;
    EXPECT_NE(text.find("Dropped the answer of share 7"), std::string::npos) << text;
}

TEST(TransactionExchangeAnswers, NonHexContentHashDropsItsElementWithAWarning) {
    vesku::test::CaptureLog log(JUX_LOG_WARNING);
    SynchronizeTransactionsAnswer answer;
    // Mixed case passes, as in AB12cd. A wrong digit, an inner space or no hex digit at all drops
    // the element, in either queue.
    ASSERT_TRUE(answer.FromJson(Parse("[" +
                                      Item("[" + Element(50, 1, "u", "0G") + "]",
                                           "[" + Element(51, 1, "a", "AB12cd") + "," + Element(52, 1, "b", "AB 1") +
                                               "," + Element(53, 1, "c", "XYZW") + "]") +
                                      "]")));
    ASSERT_EQ(answer.Items.size(), 1u);
    EXPECT_TRUE(answer.Items[0].UploadQueue.empty());
    ASSERT_EQ(answer.Items[0].DownloadQueue.size(), 1u);
    EXPECT_EQ(answer.Items[0].DownloadQueue[0].TransactionId, 51u);
    std::string text;
    for (const std::string& line : log.Messages()) text += line + "\n";
    for (const char* id : {"50", "52", "53"}) {
        EXPECT_NE(text.find(std::string("share 7, TransactionId ") + id + ": content hash not hexadecimal"),
                  std::string::npos)
            << text;
    }

    // Reading the JSON accepts any hash text; it is the conversion that refuses it. The valid
    // first digit of 1Z must not leave a partial hash in the state.
    TransactionWS t;
    ASSERT_TRUE(t.FromJson(Parse(Element(54, 1, "d", "1Z"))));
    FileState state;
    EXPECT_FALSE(TransactionWSToFileState(t, state));
    EXPECT_TRUE(state.getContentHashText().IsEmpty());
}

TEST(TransactionExchangeAnswers, AnAnswerThatIsNeitherAListNorNullIsRefused) {
    // The quoted brackets are a JSON string that merely looks like a list, so they are refused
    // too.
    for (const char* body : {"{}", "{\"Items\":[]}", "5", "\"[]\"", "true"}) {
        // Created anew for each body, so the count of exactly one warning is not disturbed by
        // earlier rounds.
        vesku::test::CaptureLog log(JUX_LOG_WARNING);
        SynchronizeTransactionsAnswer answer;
        EXPECT_FALSE(answer.FromJson(Parse(body))) << body;
        EXPECT_TRUE(answer.Items.empty()) << body;
        ASSERT_EQ(log.Messages().size(), 1u) << body;
        EXPECT_NE(log.Messages()[0].find("not a list"), std::string::npos) << body;
    }
    // A default-constructed Json::Value is null, which counts as an empty answer.
    SynchronizeTransactionsAnswer empty;
    EXPECT_TRUE(empty.FromJson(Json::Value()));
}

// ---- Conversions ----

TEST(TransactionConversions, RemoteTransactionsBecomeFileStates) {
    TransactionWS t;
    t.TransactionId = 21;
    t.DBVersion = 20;
    t.Network.NetworkId = 7;
    t.Operation = kTransactionOperationWrite;
    t.VersionVector = VersionVector({{5, 2}});
    // A directory with a size of 42, to show that the conversion stores 0 for directories.
    t.File.IsFile = false;
    t.File.Size = 42;
    // The last seven digits are a fraction of a second, 0.2345678 s, and the state is expected to
    // hold the whole second without it.
    t.File.LastModifiedDate = 129067776012345678ull;
    t.File.FullPath = TJUXStringW(u"Docs/sub");
    FileState state;
    state.entryId = 99;
    const BYTE kept[] = {1, 2};
    state.setContentHash(kept, 2);
    ASSERT_TRUE(TransactionWSToFileState(t, state));
    EXPECT_EQ(state.entryId, 99u);  // not named by the conversion
    EXPECT_EQ(state.shareId, 7u);
    EXPECT_EQ(state.transactionId, 21u);
    EXPECT_EQ(state.dbVersion, 20u);
    EXPECT_TRUE(state.directory);
    EXPECT_FALSE(state.deleted);
    EXPECT_EQ(state.size, 0u);
    EXPECT_EQ(state.lastModified, 129067776010000000ull);
    EXPECT_EQ(std::u16string(state.path.CStr()), u"Docs/sub");
    EXPECT_EQ(state.versionVector.entries(), (std::vector<VersionVectorEntry>{{5, 2}}));
    EXPECT_EQ(std::u16string(state.getContentHashText().CStr()), u"0102");  // an empty hash leaves it

    // Reuses the same record and state. For a deleted file the size is kept, and the hash now
    // replaces the earlier 0102, read back in upper case.
    t.File.IsFile = true;
    t.Operation = kTransactionOperationDelete;
    t.File.ContentHash = TJUXStringA("abCD");
    ASSERT_TRUE(TransactionWSToFileState(t, state));
    EXPECT_TRUE(state.deleted);
    EXPECT_EQ(state.size, 42u);
    EXPECT_EQ(std::u16string(state.getContentHashText().CStr()), u"ABCD");
}

TEST(TransactionConversions, PathsFromTheServiceStayInsideTheShare) {
    struct Row {
        std::u16string path;
        bool accepted;
    };
    // Refused are empty paths, a leading slash, empty, dot or dot-dot components, backslashes,
    // colons and a leading dot in the name. The last two rows fix the length limit: 255 characters
    // pass, 256 do not.
    const Row rows[] = {
        {u"a/b.txt", true},
        {u"../x", false},
        {u"a/../b", false},
        {u"/x", false},
        {u"a//b", false},
        {u"", false},
        {u"a/./b", false},
        {u"a\\b", false},
        {u"c:x", false},
        {u".hidden", false},
        {std::u16string(256, u'n'), false},
        {std::u16string(255, u'n'), true},
    };
    for (const Row& row : rows) {
        // Operation keeps its default, which the conversion accepts, so the path alone decides
        // each row.
        TransactionWS t;
        t.File.IsFile = true;
        t.File.FullPath = TJUXStringW(row.path.c_str(), static_cast<int64_t>(row.path.size()));
        FileState state;
        // A marker value: a successful conversion overwrites the share id, so finding 3 afterwards
        // shows that the refusal came before that write.
        state.shareId = 3;
        EXPECT_EQ(TransactionWSToFileState(t, state), row.accepted) << row.path.size();
        if (!row.accepted) {
            EXPECT_EQ(state.shareId, 3u);  // nothing changed
        }
    }
    // The path is valid here, so only the operation can cause the refusal.
    TransactionWS unknown;
    unknown.Operation = 2;
    unknown.File.FullPath = TJUXStringW(u"a");
    FileState state;
    EXPECT_FALSE(TransactionWSToFileState(unknown, state));
}

TEST(TransactionConversions, LocalDeletionKeepsItsLastSizeAndTime) {
    FileState state(0, 7, TJUXStringW(u"gone.txt"), true, false, 1234, 17, 129067776010000000ull);
    // Deliberately different from the version 17, so the test can tell which of the two is sent as
    // TransactionId.
    state.transactionId = 555;
    TransactionWS t;
    // Set beforehand to show that the conversion leaves this field alone.
    t.StatusCode = 8;
    FileStateToTransactionWS(t, state);
    EXPECT_EQ(t.Operation, kTransactionOperationDelete);
    EXPECT_EQ(t.TransactionId, 17u);  // the state's database version, not its transaction id
    EXPECT_EQ(t.DBVersion, 17u);
    EXPECT_EQ(t.File.Size, 1234u);
    EXPECT_EQ(t.File.LastModifiedDate, 129067776010000000ull);
    EXPECT_TRUE(t.File.IsFile);
    EXPECT_TRUE(t.File.ContentHash.IsEmpty());
    EXPECT_EQ(t.StatusCode, 8u);
}

// ---- Calls ----

class ExchangeCallTest : public testing::Test {
protected:
    void SetUp() override {
        // Only share 7 has database numbers; a test that names another share sees zeros for it.
        host.shares[7] = FSShareDatabaseIds{3, 513, false};
        caller = std::make_unique<CFSHTTPCaller>(&host);
        // A fatal failure here keeps the test body from running with a caller that is not ready.
        ASSERT_TRUE(caller->InitSSLContext(kBase));
        caller->StartStorageInterface();
    }

    // The caller holds a pointer to the host. Members are destroyed in reverse order, so declaring
    // the caller last makes it go before the host and the factory.
    FakeServiceHost host;
    ScriptedFormQueryFactory factory;
    std::unique_ptr<CFSHTTPCaller> caller;
};

TEST_F(ExchangeCallTest, LatestIdsNameEachShareWithItsDatabaseNumbers) {
    factory.Push({200,
                  "[{\"Network\":{\"NetworkId\":7,\"NetworkDBId\":3,\"ShardDBId\":513},"
                  "\"LatestKnownTransactionId\":12}]"});
    NetworkVersionVector versions;
    // Starts non-zero so that the 0 checked below proves the call wrote it.
    DWORD status = 5;
    // Two shares are asked for and one is answered; the call still succeeds, so callers cannot
    // count on an entry for each share.
    ASSERT_TRUE(FSGetLatestTransactionIdV3(*caller, &host, {7, 8}, versions, &status));
    EXPECT_EQ(status, 0u);
    ASSERT_EQ(versions.Versions.size(), 1u);
    EXPECT_EQ(versions.Versions[0].LatestKnownTransactionId, 12u);
    auto requests = factory.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, "https://127.0.0.1:4443/SyncService.svc/EventExchangeV3/GetLatestTransactionIdV3");
    // Share 8 is unknown to the host and is still sent, with both database numbers 0.
    EXPECT_EQ(requests[0].body,
              "{\"Networks\":[{\"NetworkDBId\":3,\"NetworkId\":7,\"ShardDBId\":513},"
              "{\"NetworkDBId\":0,\"NetworkId\":8,\"ShardDBId\":0}]}\n");
    EXPECT_NE(requests[0].headers.find("X-Sync-NetworkIds: 7,8\r\n"), std::string::npos);
}

TEST_F(ExchangeCallTest, ResultsTable) {
    struct Row {
        bool latest;  // else the synchronisation
        DWORD http;
        std::string body;
        bool result;
        DWORD status;
    };
    // A 400 carrying a StatusCode passes that code on in both calls, but the latest-id call
    // returns true and the synchronisation returns false. Callers of the former must therefore
    // look at the status even on success. A 500 or an unreadable list gives false with status 0.
    const Row rows[] = {
        {true, 400, "{\"StatusCode\":1027}", true, 1027},
        {true, 200, "[{\"Network\":{}}]", false, 0},
        {true, 500, "", false, 0},
        {false, 400, "{\"StatusCode\":1027}", false, 1027},
        {false, 200, "null", true, 0},
        {false, 200, "[{\"x\":1}]", true, 0},  // a malformed item is dropped, the call still succeeds
        {false, 200, "{}", false, 0},          // not a list: nothing can be said about the queues
        {false, 500, "", false, 0},
    };
    for (const Row& row : rows) {
        // One answer is queued for the one request each row makes. The 77 below must be
        // overwritten in every row, including the failing ones.
        factory.Push({row.http, row.body});
        DWORD status = 77;
        bool result;
        if (row.latest) {
            NetworkVersionVector versions;
            result = FSGetLatestTransactionIdV3(*caller, &host, {7}, versions, &status);
        } else {
            SynchronizeTransactionsInput input;
            SynchronizeTransactionsAnswer answer;
            result = FSSynchronizeTransactionsV3(*caller, {7}, input, answer, &status);
        }
        EXPECT_EQ(result, row.result) << row.http << " " << row.body;
        EXPECT_EQ(status, row.status) << row.http << " " << row.body;
    }
}

}  // namespace
