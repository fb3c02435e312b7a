/*
 * Checks the storage transfers against a scripted query factory: the URLs, the streamed upload,
 * how answers are read, redirects and cancelling. Answers are pushed before the transfers that use
 * them, and the factory records each request for comparison. Tables cover the HTTP statuses, while
 * the cancel tests work through a controller that is handed the query for the length of a
 * transfer. The pool size and the number of queries created show that a cancelled query is used
 * again.
 */
#include "webservice/storage_operations.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "webservice/memory_stream.h"
#include "webservice/response_stream.h"
#include "webservice/test_doubles.h"

namespace {

using vesku::test::CancellableTransfer;
using vesku::test::FakeServiceHost;
using vesku::test::ScriptedAnswer;
using vesku::test::ScriptedFormQueryFactory;

constexpr char kBase[] = "https://127.0.0.1:4443/store";
// 1970-01-01 UTC as a file time, counted in 100-nanosecond ticks, so 10000 ticks make one
// millisecond.
constexpr uint64_t kEpoch = 116444736000000000ull;

class StorageTest : public testing::Test {
protected:
    void SetUp() override {
        host.shares[7] = FSShareDatabaseIds{3, 513, false};
        storage = std::make_unique<CFSStorageOperations>(&host);
        ASSERT_TRUE(storage->InitSSLContext(kBase));
        storage->StartStorageInterface();
    }

    // Uploads the contents as transaction 21 of share 7, with a modification time 12345 ms after
    // 1970 and a declared size equal to the real one. Tests that look at the URL rely on these
    // values.
    bool Upload(const std::string& contents, DWORD* status, UploadFileHTTPAnswer& answer,
                IHTTPQueryController* controller = nullptr) {
        CFSMemoryStream body;
        DWORD written = 0;
        // Empty contents skip the write, leaving a body stream without bytes.
        if (!contents.empty()) body.Write(contents.data(), static_cast<DWORD>(contents.size()), &written);
        return storage->UploadFileHTTP({7}, 21, 7, kEpoch + 12345 * 10000ull, &body, contents.size(), "AB01", status,
                                       answer, controller);
    }

    // Must be declared before storage, which keeps a pointer to it and has to be destroyed first.
    FakeServiceHost host;
    ScriptedFormQueryFactory factory;
    std::unique_ptr<CFSStorageOperations> storage;
};

TEST(StorageTransferUrl, ParameterTable) {
    FakeServiceHost host;
    host.shares[7] = FSShareDatabaseIds{3, 513, false};
    ScriptedFormQueryFactory factory;
    CFSStorageOperations storage(&host);
    // The base has no trailing slash, so the expected URLs also show that one is put in.
    ASSERT_TRUE(storage.InitSSLContext("https://h/base"));
    struct Row {
        bool upload;
        uint64_t share;
        uint64_t fileTime;
        const char* url;
    };
    // Share 8 is unknown and gets zero ids. 9999 ticks are just short of a millisecond and
    // truncate to 0, while 10000 ticks before 1970 give -1. The size is the largest 64-bit value,
    // which has to print unsigned. The download row is passed a time, size and hash as well, yet
    // its URL carries none of them.
    const Row rows[] = {
        {true, 7, kEpoch + 12345 * 10000ull,
         "https://h/base/UploadFileV3.aspx?TransactionId=21&NetworkId=7&NetworkDBId=3&ShardDBId=513"
         "&LastModifiedDate=12345&Size=18446744073709551615&ContentHash=AB01CD"},
        // A time before 1970 stays negative instead of wrapping round to a huge number.
        {true, 8, kEpoch - 10000,
         "https://h/base/UploadFileV3.aspx?TransactionId=21&NetworkId=8&NetworkDBId=0"
         "&ShardDBId=0&LastModifiedDate=-1&Size=18446744073709551615&ContentHash=AB01CD"},
        {true, 8, kEpoch + 9999,
         "https://h/base/UploadFileV3.aspx?TransactionId=21&NetworkId=8&NetworkDBId=0"
         "&ShardDBId=0&LastModifiedDate=0&Size=18446744073709551615&ContentHash=AB01CD"},
        {false, 7, kEpoch,
         "https://h/base/DownloadFileV3.aspx?TransactionId=21&NetworkId=7&NetworkDBId=3&ShardDBId=513"},
    };
    for (const Row& row : rows) {
        EXPECT_STREQ(storage.BuildTransferUrl(row.upload, 21, row.share, row.fileTime, ~uint64_t{0}, "AB01CD").CStr(),
                     row.url);
    }
    // File time 0 lies 116444736000000000 ticks before 1970; divided by 10000 that is the expected
    // negative count of milliseconds.
    EXPECT_EQ(FSStorageModifiedMilliseconds(0), -11644473600000);
}

TEST_F(StorageTest, UploadStreamsTheBodyChunked) {
    // The clients come unsorted and client 4 has version 0; the vector read from them is sorted by
    // client and leaves that entry out.
    factory.Push({200,
                  "{\"StatusCode\":0,\"Data\":[{\"ClientId\":9,\"Version\":2},{\"ClientId\":4,\"Version\":0},"
                  "{\"ClientId\":3,\"Version\":1}]}"});
    // Longer than several 16376-byte chunks. Since 31 is odd, the pattern runs through all 256
    // byte values, zero included, so a body cut at a zero byte or put together in the wrong order
    // would differ.
    std::string contents(100000, '\0');
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 31 + 7);
    DWORD status = 99;
    UploadFileHTTPAnswer answer;
    ASSERT_TRUE(Upload(contents, &status, answer));
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(answer.VersionVector.entries(), (std::vector<VersionVectorEntry>{{3, 1}, {9, 2}}));
    auto requests = factory.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The caller passes the chunked marker as the length, not the 100000 bytes it knows; the real
    // size travels only in the URL.
    EXPECT_EQ(requests[0].bodyLength, kFSChunkedBodyLength);
    EXPECT_EQ(requests[0].contentType, "application/octet-stream");
    EXPECT_EQ(requests[0].body, contents);
    EXPECT_NE(requests[0].url.find("UploadFileV3.aspx?TransactionId=21&NetworkId=7&NetworkDBId=3&ShardDBId=513"
                                   "&LastModifiedDate=12345&Size=100000&ContentHash=AB01"),
              std::string::npos);
    EXPECT_NE(requests[0].headers.find("X-Sync-NetworkIds: 7\r\n"), std::string::npos);
}

TEST_F(StorageTest, UploadAnswerTable) {
    struct Row {
        DWORD http;
        std::string body;
        bool result;
        DWORD status;
        size_t vectorSize;
        int noOutput;  // 0x1700 counted
        int failed;    // 0xE00 counted
    };
    // Result and status are independent: a 400 carries its envelope's status, a 500 gives no
    // status at all, and a 200 with an empty body succeeds although the missing output is counted.
    // The 500 row counts as missing output too, since its text does not reach the collected
    // stream.
    const Row rows[] = {
        {200, "{\"StatusCode\":0,\"Data\":[{\"ClientId\":1,\"Version\":1}]}", true, 0, 1, 0, 0},
        {400, "{\"StatusCode\":1058}", false, 1058, 0, 0, 1},
        {400, "{\"StatusCode\":1027}", false, 1027, 0, 0, 1},
        {400, "{\"StatusCode\":303}", false, 303, 0, 0, 1},
        {500, "oops", false, 0, 0, 1, 1},
        {200, "", true, 0, 0, 1, 0},
        {0, "", false, 0, 0, 1, 1},  // transport failure: never success
    };
    for (const Row& row : rows) {
        FakeServiceHost counters;  // fresh counters per row
        factory.Push({row.http, row.body});
        // A value no row expects, so a call that left the status alone would fail the comparison.
        DWORD status = 77;
        UploadFileHTTPAnswer answer;
        EXPECT_EQ(Upload("abc", &status, answer), row.result) << row.http << row.body;
        EXPECT_EQ(status, row.status) << row.http << row.body;
        EXPECT_EQ(answer.VersionVector.size(), row.vectorSize) << row.http << row.body;
        // Read from this row's own host, so counts from earlier rows cannot add up here.
        EXPECT_EQ(counters.ErrorCount(kFSErrorNoOutputStream), row.noOutput) << row.http << row.body;
        EXPECT_EQ(counters.ErrorCount(kFSErrorHttpRequestFailed), row.failed) << row.http << row.body;
    }
}

TEST_F(StorageTest, DownloadAnswerTable) {
    struct Row {
        DWORD http;
        std::string body;
        DWORD status;
        std::string written;  // what reached the caller's writer
    };
    // The caller's writer gets bytes from the 200 row only. The text of a refusal goes to the
    // status reader instead, and where it is no JSON the status stays 0.
    const Row rows[] = {
        {200, "file contents", 0, "file contents"},
        {404, "", 0, ""},
        {400, "{\"StatusCode\":1027}", 1027, ""},
        {500, "not json", 0, ""},
        {0, "", 0, ""},
    };
    for (const Row& row : rows) {
        factory.Push({row.http, row.body});
        CFSMemoryStream writer;
        CFSHTTPResponseStream response(&writer);
        DWORD status = 77;
        // The HTTP status is returned as it came, with 0 for a transfer that got no answer.
        EXPECT_EQ(storage->DownloadFileHTTP({7}, 21, 7, &response, &status, nullptr), row.http) << row.body;
        EXPECT_EQ(status, row.status) << row.http;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(writer.Data()), writer.Length()), row.written);
    }
    auto requests = factory.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].bodyLength, 0u);  // a GET
    EXPECT_EQ(requests[0].contentType, "");
}

// A controller that cancels at a chosen moment of its hold on the query.
class CancelAt : public IHTTPQueryController {
public:
    enum Moment { kWhenHandedTheQuery, kWhenGivingItBack };
    explicit CancelAt(Moment moment) : m_moment(moment) {}
    // Called with the query when a transfer begins to use it and with null when it gives it back.
    // The pointer is kept from the first call because the second one brings none.
    bool SetQuery(CFSHttpFormQuery* query) override {
        if (query != nullptr) {
            m_query = query;
            if (m_moment == kWhenHandedTheQuery) m_query->AbortConnection();
        } else if (m_moment == kWhenGivingItBack) {
            m_query->AbortConnection();  // too late for this transfer, and not meant for the next one
        }
        return true;
    }

private:
    Moment m_moment;
    CFSHttpFormQuery* m_query = nullptr;
};

TEST_F(StorageTest, ACancelFromTheMomentTheControllerHoldsTheQueryFailsTheTransfer) {
    // The order matters: the late abort comes last, so the transfer after the loop starts on a
    // query that was aborted after its work had ended.
    for (CancelAt::Moment moment : {CancelAt::kWhenHandedTheQuery, CancelAt::kWhenGivingItBack}) {
        const bool cancelled = moment == CancelAt::kWhenHandedTheQuery;
        SCOPED_TRACE(cancelled ? "cancelled when handed the query" : "cancelled after the transfer");
        // Pushed in the cancelled pass too, so the failure there comes from the abort and not from
        // a lack of an answer.
        factory.Push({200, "{\"StatusCode\":0,\"Data\":null}"});
        CancelAt uploadCancel(moment);
        DWORD status = 5;
        UploadFileHTTPAnswer answer;
        EXPECT_EQ(Upload("abc", &status, answer, &uploadCancel), !cancelled);

        factory.Push({200, "file contents"});
        CancelAt downloadCancel(moment);
        CFSMemoryStream writer;
        CFSHTTPResponseStream response(&writer);
        // A cancelled download reports 0 in place of an HTTP status, and none of the 13 bytes of
        // "file contents" reach the writer.
        EXPECT_EQ(storage->DownloadFileHTTP({7}, 21, 7, &response, &status, &downloadCancel), cancelled ? 0u : 200u);
        EXPECT_EQ(writer.Length(), cancelled ? 0u : 13u);
    }
    // An abort that came after a transfer ended does not fail the next one on the same query.
    factory.Push({200, "again"});
    CFSMemoryStream writer;
    CFSHTTPResponseStream response(&writer);
    DWORD status = 5;
    EXPECT_EQ(storage->DownloadFileHTTP({7}, 21, 7, &response, &status, nullptr), 200u);
    // One pooled query after five transfers: the aborted query went back to the pool and was not
    // replaced.
    EXPECT_EQ(storage->PoolSize(), 1u);
}

TEST_F(StorageTest, AFollowedRedirectDeliversOnlyTheFinalAnswersBody) {
    struct Row {
        DWORD redirect;
        std::string redirectBody;
        DWORD http;
        std::string body;
        std::string written;
        DWORD status;
    };
    // The redirect bodies differ from the final ones, so any of their bytes in the writer would
    // show. In the last two rows the redirect carries status 7: the 400 must report its own 1058,
    // and the empty 404 must report 0, not the 7 of the answer before it.
    const Row rows[] = {
        {302, "<html>moved here</html>", 200, "the file's bytes", "the file's bytes", 0},
        {302, "<html>moved</html>", 200, "", "", 0},
        {307, "", 200, "bytes", "bytes", 0},
        {302, "{\"StatusCode\":7}", 400, "{\"StatusCode\":1058}", "", 1058},
        {302, "{\"StatusCode\":7}", 404, "", "", 0},
    };
    for (const Row& row : rows) {
        // Holds the final answer; the redirect fields set next describe the answer that comes
        // before it.
        ScriptedAnswer answer{row.http, row.body};
        answer.redirectStatus = row.redirect;
        answer.redirectBody = row.redirectBody;
        factory.Push(answer);
        CFSMemoryStream writer;
        CFSHTTPResponseStream response(&writer);
        DWORD status = 77;
        EXPECT_EQ(storage->DownloadFileHTTP({7}, 21, 7, &response, &status, nullptr), row.http) << row.body;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(writer.Data()), writer.Length()), row.written);
        EXPECT_EQ(status, row.status) << row.body;
    }
}

TEST_F(StorageTest, CancelledTransferSendsNothingAndAStoppedCallerRefuses) {
    CancellableTransfer transfer;
    // Cancelled before either transfer starts, so both must give up without sending; no answer is
    // scripted for them.
    transfer.Cancel();
    DWORD status = 5;
    UploadFileHTTPAnswer answer;
    EXPECT_FALSE(Upload("abc", &status, answer, &transfer));
    CFSMemoryStream writer;
    CFSHTTPResponseStream response(&writer);
    EXPECT_EQ(storage->DownloadFileHTTP({7}, 21, 7, &response, &status, &transfer), 0u);
    // The download resets the status even though it sends nothing.
    EXPECT_EQ(status, 0u);
    storage->StopStorageInterface(1000);
    EXPECT_FALSE(Upload("abc", &status, answer));
    // Covers all three attempts: the two cancelled ones and the upload after the stop.
    EXPECT_TRUE(factory.Requests().empty());
}

TEST_F(StorageTest, ConcurrentCancelFailsTheHeldTransferAndTheQueryServesTheNext) {
    ScriptedAnswer held{200, "{\"StatusCode\":0,\"Data\":null}"};
    // Keeps the upload waiting inside its query, so that the cancel can arrive in the middle of
    // it.
    held.hold = true;
    factory.Push(held);
    factory.Push({200, "done"});
    CancellableTransfer transfer;
    // Starts as true, so the false expected below can only come from the upload.
    bool result = true;
    std::thread uploader([&] {
        DWORD status = 0;
        UploadFileHTTPAnswer answer;
        result = Upload("abc", &status, answer, &transfer);
    });
    // Waits until the upload is really held; without this the cancel could come before the
    // transfer began and test another case.
    factory.WaitHeld(1);
    std::thread canceller([&] { transfer.Cancel(); });
    canceller.join();
    // Joining first makes the uploader's write to result visible here and free of a race.
    uploader.join();
    EXPECT_FALSE(result);
    CFSMemoryStream writer;
    CFSHTTPResponseStream response(&writer);
    DWORD status = 0;
    // Takes the second scripted answer. With one query created in all, this download must run on
    // the one that was aborted, so the abort does not stick to it.
    EXPECT_EQ(storage->DownloadFileHTTP({7}, 21, 7, &response, &status, nullptr), 200u);
    EXPECT_EQ(factory.QueriesCreated(), 1);
    EXPECT_EQ(storage->PoolSize(), 1u);
}

}  // namespace
