// Storage transfers and the transaction exchange over real HTTPS against the fake service: chunked
// uploads as the wire shows them, byte-identical downloads under both framings, how answers and
// broken answers end a transfer, aborts from another thread, and two hosts of one account meeting
// through the service.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/live_service.h"
#include "webservice/memory_stream.h"
#include "webservice/response_stream.h"

namespace {

using vesku::test::CancellableTransfer;
using vesku::test::HashingWriter;
using vesku::test::kFileTimeEpoch;
using vesku::test::kLiveShare;
using vesku::test::PatternStream;

// 5242887 bytes, chosen so that no chunk size divides it evenly. At the 16376 byte limit checked
// below it takes 320 full chunks (5240320 bytes) and a last one of 2567, so an upload can never
// show fewer than 321 data chunks.
constexpr uint64_t kBigSize = 5 * 1024 * 1024 + 7;
// Ticks of 100 ns: the offset of the 1970 epoch plus 1700000000000 milliseconds times 10000. The
// transfer URL carries the same moment as LastModifiedDate=1700000000000, so the value must stay a
// whole number of milliseconds.
constexpr uint64_t kFileTime = kFileTimeEpoch + 1700000000000ull * 10000;

class StorageLiveTest : public vesku::test::LiveServiceTest {
protected:
    // The base set-up has to come first, as the caller is made from the live fixture and bound to
    // host A. Errors this caller counts are therefore read back through hostA.ErrorCount.
    void SetUp() override {
        LiveServiceTest::SetUp();
        storage = Caller<CFSStorageOperations>(&hostA);
    }

    // Host `caller` announces a WRITE of `path` (DBVersion `dbVersion`, `size` bytes, `hash`) and
    // returns the service's transaction id from the upload-queue echo (0 when there is none).
    uint64_t AnnounceWrite(CFSStorageOperations& caller, const char16_t* path, uint64_t dbVersion, uint64_t size,
                           const std::string& hash, uint64_t fileTime = kFileTime) {
        SynchronizeTransactionsInput input;
        TransactionWS transaction;
        // The outgoing id is only the local version number. The id that uploads and downloads must
        // name is the one the service assigns, and it comes back in the echo.
        transaction.TransactionId = dbVersion;
        transaction.DBVersion = dbVersion;
        transaction.Network = FSNetworkInfoOfShare(caller.Host(), kLiveShare);
        transaction.Operation = kTransactionOperationWrite;
        // One entry, client 77 with a counter equal to the version, so a later version of the same
        // path carries a higher counter.
        transaction.VersionVector.append(77, dbVersion);
        transaction.File.IsFile = true;
        transaction.File.LastModifiedDate = fileTime;
        transaction.File.Size = size;
        transaction.File.FullPath = TJUXStringW(path);
        transaction.File.ContentHash = TJUXStringA(hash.c_str());
        input.Transactions.push_back(transaction);
        SynchronizeTransactionsAnswer answer;
        // A value no passing call leaves behind: if the call returned without writing the status,
        // the check for 0 would fail.
        DWORD status = 9;
        EXPECT_TRUE(caller.SynchronizeTransactionsV3({kLiveShare}, input, answer, &status));
        EXPECT_EQ(status, 0u);
        // The ASSERT macros return without a value and cannot be used in a function that returns
        // one, so the failure is added by hand and 0 returned. Callers that go on to use the id
        // should assert that it is not 0.
        if (answer.Items.size() != 1 || answer.Items[0].UploadQueue.size() != 1) {
            ADD_FAILURE() << "no upload-queue echo";
            return 0;
        }
        const TransactionWS& echo = answer.Items[0].UploadQueue[0];
        // Version and path together tie the echo to the transaction just sent, before its id is
        // taken as the answer.
        EXPECT_EQ(echo.DBVersion, dbVersion);
        EXPECT_EQ(std::u16string(echo.File.FullPath.CStr()), std::u16string(path));
        return echo.TransactionId;
    }

    // Sends `size` pattern bytes as the body of an announced transaction. For a real transaction
    // the id, size, hash and file time should be those given to AnnounceWrite; the defaults of
    // both helpers agree on the time, so a test that changes it must pass it to both.
    bool UploadPattern(CFSStorageOperations& caller, uint64_t transactionId, uint64_t size, const std::string& hash,
                       DWORD* status, UploadFileHTTPAnswer& answer, IHTTPQueryController* controller = nullptr,
                       uint64_t fileTime = kFileTime) {
        // A new stream for each call, so a repeated upload starts again at the first pattern byte.
        PatternStream body(size);
        return caller.UploadFileHTTP({kLiveShare}, transactionId, kLiveShare, fileTime, &body, size, hash.c_str(),
                                     status, answer, controller);
    }

    // Returns the HTTP status of the answer, with the service's own code going to `status`. A
    // transfer that was refused or cancelled before sending gives 0. The writer sees the body as
    // it arrives, so after a failure it may hold a part of it.
    DWORD Download(CFSStorageOperations& caller, uint64_t transactionId, HashingWriter& writer, DWORD* status,
                   IHTTPQueryController* controller = nullptr) {
        CFSHTTPResponseStream response(&writer);
        return caller.DownloadFileHTTP({kLiveShare}, transactionId, kLiveShare, &response, status, controller);
    }

    // A small upload of a transaction the fake answers through a fault knob (no real transaction).
    bool SmallUpload(DWORD* status, UploadFileHTTPAnswer& answer) {
        // Id 999 and the hash "AB" belong to nothing announced, so a fault has to be set before
        // each call; the ten body bytes are there only to have something to send.
        return UploadPattern(*storage, 999, 10, "AB", status, answer);
    }

    std::unique_ptr<CFSStorageOperations> storage;
};

// Follows one file through announce, upload and two downloads, and checks the bytes at each end by
// digest instead of keeping 5 MB for comparison.
TEST_F(StorageLiveTest, ChunkedUploadThenByteIdenticalDownloadsUnderBothFramings) {
    // The lower-case digest is what the fake's log and HashingWriter report; the client sends the
    // upper-case form. Comparing across the two would fail on equal content.
    const std::string sha = vesku::test::PatternSha256(kBigSize);
    const std::string hash = vesku::test::UpperCase(sha);
    uint64_t id = AnnounceWrite(*storage, u"big.bin", 41, kBigSize, hash);
    ASSERT_NE(id, 0u);
    DWORD status = 9;
    UploadFileHTTPAnswer answer;
    ASSERT_TRUE(UploadPattern(*storage, id, kBigSize, hash, &status, answer));
    EXPECT_EQ(status, 0u);

    // Held by value because `upload` and `sizes` below are references into it.
    Json::Value log = Requests();
    // The upload was the last call made, so its entry is the last in the log. Another request
    // placed between the two would break this.
    const Json::Value& upload = log[log.size() - 1];
    EXPECT_EQ(upload["framing"].asString(), "chunked");
    EXPECT_EQ(upload["body_length"].asUInt64(), kBigSize);
    EXPECT_EQ(upload["body_sha256"].asString(), sha);
    const Json::Value& sizes = upload["chunk_sizes"];
    // Stops the test here if the body came in a few large pieces, and also makes sure that the
    // index of the last entry below is valid.
    ASSERT_GT(sizes.size(), 300u);
    // Sizes are expected with leading zeros: a chunk of 2567 bytes must be written as 0A07, since
    // A07 would not match.
    const std::regex fourHex("[0-9A-Fa-f]{4}");
    uint64_t sum = 0;
    // Written as i + 1 < size because the index is unsigned; it leaves out the last entry, the
    // zero-size terminator, which has one digit and would fail the four-digit check.
    for (Json::ArrayIndex i = 0; i + 1 < sizes.size(); ++i) {
        const std::string line = sizes[i].asString();
        ASSERT_TRUE(std::regex_match(line, fourHex)) << "chunk " << i << ": " << line;
        uint64_t chunk = std::stoull(line, nullptr, 16);
        // With four size digits and two line ends of two bytes each, a chunk of 16376 bytes makes
        // a frame of exactly 16384.
        EXPECT_LE(chunk, 16376u);
        // A data chunk of size zero would end the body early for any HTTP reader.
        EXPECT_GT(chunk, 0u);
        sum += chunk;
    }
    EXPECT_EQ(sizes[sizes.size() - 1].asString(), "0");  // the terminator
    EXPECT_EQ(sum, kBigSize);
    std::string target = upload["target"].asString();
    // The URL carries time, size and hash next to the body, so this checks the conversion from 100
    // ns ticks to milliseconds and the upper-case hash in one comparison.
    EXPECT_NE(target.find("&LastModifiedDate=1700000000000&Size=" + std::to_string(kBigSize) + "&ContentHash=" + hash),
              std::string::npos)
        << target;

    // Framed by Content-Length, then chunked by the fake: the same bytes either way.
    for (bool chunked : {false, true}) {
        // The fault serves one transfer, so it is set only in the second pass; the first one gets
        // the fake's usual framing.
        if (chunked) Control("{\"cmd\":\"fault\",\"kind\":\"chunked\",\"path\":\"DownloadFileV3.aspx\"}");
        HashingWriter writer;
        status = 9;
        EXPECT_EQ(Download(*storage, id, writer, &status), 200u) << chunked;
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(writer.bytes, kBigSize);
        EXPECT_EQ(writer.HexDigest(), sha) << chunked;
        // The content arrives in pieces of at most 16 KB whatever the framing, so a large download
        // is not gathered in memory before it is written.
        EXPECT_LE(writer.largestWrite, 16384u);
    }
}

// Each row: a fault knob for the next transfer, then what the transfer must report.
TEST_F(StorageLiveTest, UploadAnswersOverTheWire) {
    struct Row {
        const char* fault;  // the knob's fields after "kind"
        bool result;
        DWORD status;
        uint32_t vectorEntries;
        int noOutputCounted;  // 0x1700: no answer record where one was expected, also after a failed request
        int requestFailures;  // 0xE00
    };
    // Three outcomes are kept apart here. A service code (1058, 1027, 303) fails the call and is
    // passed on in the status; a broken or missing answer fails it with status 0; an empty 200
    // body still counts as success, but the missing answer record is counted.
    const Row rows[] = {
        {"\"answer\",\"status\":200,\"body\":\"{\\\"Data\\\":[{\\\"ClientId\\\":9,\\\"Version\\\":1},{\\\"ClientId\\\":"
         "3,"
         "\\\"Version\\\":0},{\\\"ClientId\\\":2,\\\"Version\\\":4}],\\\"StatusCode\\\":0}\"",
         true, 0, 2, 0, 0},
        {"\"answer\",\"code\":1058,\"data\":\"unknown transaction\"", false, 1058, 0, 0, 1},
        {"\"answer\",\"code\":1027,\"data\":\"quota\"", false, 1027, 0, 0, 1},
        {"\"answer\",\"code\":303,\"data\":\"already\"", false, 303, 0, 0, 1},
        {"\"answer\",\"status\":500,\"body\":\"boom\"", false, 0, 0, 1, 1},
        {"\"answer\",\"status\":200", true, 0, 0, 1, 0},   // an empty 200 body
        {"\"short_length\"", false, 0, 0, 1, 1},           // a truncated Content-Length body
        {"\"close\"", false, 0, 0, 1, 1},                  // cut before any answer
        {"\"close\",\"out_bytes\":5", false, 0, 0, 1, 1},  // cut inside the answer
        {"\"bad_chunk\"", false, 0, 0, 1, 1},
    };
    // The host's counters are never reset between rows, so the expected values are running totals.
    // After the last row they stand at 6 missing answers and 8 failed requests. A new row shifts
    // the totals for those after it, which the sums take care of.
    int noOutput = 0;
    int failures = 0;
    for (const Row& row : rows) {
        Control(std::string("{\"cmd\":\"fault\",\"path\":\"UploadFileV3.aspx\",\"kind\":") + row.fault + "}");
        // 77 appears in no row, so rows expecting 0 also prove that a failed transfer clears the
        // status instead of leaving the caller's old value.
        DWORD status = 77;
        UploadFileHTTPAnswer answer;
        // EXPECT rather than ASSERT, so one wrong row does not hide the results of the later ones.
        EXPECT_EQ(SmallUpload(&status, answer), row.result) << row.fault;
        EXPECT_EQ(status, row.status) << row.fault;
        EXPECT_EQ(answer.VersionVector.size(), row.vectorEntries) << row.fault;
        noOutput += row.noOutputCounted;
        failures += row.requestFailures;
        EXPECT_EQ(hostA.ErrorCount(kFSErrorNoOutputStream), noOutput) << row.fault;
        EXPECT_EQ(hostA.ErrorCount(kFSErrorHttpRequestFailed), failures) << row.fault;
    }
    // The first row's vector: sorted by client id, the zero counter left out.
    Control(std::string("{\"cmd\":\"fault\",\"path\":\"UploadFileV3.aspx\",\"kind\":") + rows[0].fault + "}");
    DWORD status = 0;
    UploadFileHTTPAnswer answer;
    ASSERT_TRUE(SmallUpload(&status, answer));
    // The answer listed 9:1, 3:0 and 2:4 in that order. Client 3 is dropped for its zero counter
    // and client 2 moves ahead of 9.
    EXPECT_EQ(answer.VersionVector.entries(), (std::vector<VersionVectorEntry>{{2, 4}, {9, 1}}));
}

TEST_F(StorageLiveTest, DownloadAnswersOverTheWire) {
    // A real body to fetch when no knob answers instead.
    const std::string sha = vesku::test::PatternSha256(100000);
    uint64_t id = AnnounceWrite(*storage, u"small.bin", 3, 100000, vesku::test::UpperCase(sha));
    DWORD status = 0;
    UploadFileHTTPAnswer uploaded;
    ASSERT_TRUE(UploadPattern(*storage, id, 100000, vesku::test::UpperCase(sha), &status, uploaded));
    struct Row {
        const char* fault;
        // 0 means that the exact value is not checked, only that it is not 200: a transfer cut
        // part-way has no single agreed HTTP result.
        DWORD http;
        DWORD status;
    };
    // A plain 404 has no service code and leaves the status at 0, while an answer with code 1027
    // arrives as HTTP 400 with the code in the status. The last three rows break the body itself.
    const Row rows[] = {
        {"\"not_found\"", 404, 0},
        {"\"answer\",\"code\":1027,\"data\":\"quota\"", 400, 1027},
        {"\"short_length\"", 0, 0},
        {"\"close\",\"out_bytes\":50000", 0, 0},
        {"\"bad_chunk\",\"mode\":\"overlong\"", 0, 0},
    };
    for (const Row& row : rows) {
        Control(std::string("{\"cmd\":\"fault\",\"path\":\"DownloadFileV3.aspx\",\"kind\":") + row.fault + "}");
        HashingWriter writer;
        status = 77;
        DWORD http = Download(*storage, id, writer, &status);
        // This holds even where the answer began as a 200 and broke later: the caller must not
        // take a partly written file for a complete one.
        EXPECT_NE(http, 200u) << row.fault;  // never a success
        if (row.http != 0) {
            EXPECT_EQ(http, row.http) << row.fault;
        }
        EXPECT_EQ(status, row.status) << row.fault;
    }
    // With the faults used up, the same transaction downloads whole, so the broken transfers left
    // neither the caller nor the stored content in a bad state.
    HashingWriter writer;
    EXPECT_EQ(Download(*storage, id, writer, &status), 200u);
    EXPECT_EQ(writer.HexDigest(), sha);
}

TEST_F(StorageLiveTest, ARefusingControllerOrAStoppedCallerSendsNothing) {
    CancellableTransfer cancelled;
    cancelled.Cancel();
    DWORD status = 9;
    UploadFileHTTPAnswer answer;
    // Transaction 1 was never announced. That does not matter, because the controller refuses
    // before anything goes out, and the empty request log below proves it.
    EXPECT_FALSE(UploadPattern(*storage, 1, 10, "AB", &status, answer, &cancelled));
    HashingWriter writer;
    EXPECT_EQ(Download(*storage, 1, writer, &status, &cancelled), 0u);
    EXPECT_EQ(Requests().size(), 0u);

    // The stop must report done within its time limit before the next calls mean anything. Those
    // pass no controller, so only the stopped state can refuse them.
    ASSERT_EQ(storage->StopStorageInterface(2000), kFSStopDone);
    EXPECT_FALSE(UploadPattern(*storage, 1, 10, "AB", &status, answer));
    EXPECT_EQ(Download(*storage, 1, writer, &status), 0u);
    EXPECT_EQ(Requests().size(), 0u);
}

// A transfer job cancelled at the moment it is handed its query (the cancel races the hand-over).
class CancelWhenHandedTheQuery : public IHTTPQueryController {
public:
    // Returning true accepts the query, so unlike the refusing controller above, what ends the
    // transfer is the abort made inside this call. The null check covers a call that hands over no
    // query.
    bool SetQuery(CFSHttpFormQuery* query) override {
        if (query != nullptr) query->AbortConnection();
        return true;
    }
};

TEST_F(StorageLiveTest, ACancelWhileTheControllerTakesTheQueryEndsTheTransferUnsent) {
    const std::string sha = vesku::test::PatternSha256(1000);
    uint64_t id = AnnounceWrite(*storage, u"cancelled.bin", 6, 1000, vesku::test::UpperCase(sha));
    ASSERT_NE(id, 0u);
    // The announcement is already in the log, so the later check compares with this count and not
    // with zero.
    const Json::ArrayIndex before = Requests().size();
    CancelWhenHandedTheQuery cancel;
    DWORD status = 9;
    UploadFileHTTPAnswer answer;
    // The transaction is real and the upload would otherwise succeed, so the failure can come only
    // from the abort.
    EXPECT_FALSE(UploadPattern(*storage, id, 1000, vesku::test::UpperCase(sha), &status, answer, &cancel));
    HashingWriter writer;
    EXPECT_EQ(Download(*storage, id, writer, &status, &cancel), 0u);
    EXPECT_EQ(writer.bytes, 0u);
    EXPECT_EQ(Requests().size(), before) << "a cancelled transfer reached the service";
    // The query is not left cancelled for the next transfer.
    ASSERT_TRUE(UploadPattern(*storage, id, 1000, vesku::test::UpperCase(sha), &status, answer));
    // One query in the pool after two aborted transfers and a good one: it was given back each
    // time and used again, not lost or doubled.
    EXPECT_EQ(storage->PoolSize(), 1u);
}

TEST_F(StorageLiveTest, ARedirectedDownloadDeliversTheFinalAnswerByteForByte) {
    const uint64_t size = 70000;
    const std::string sha = vesku::test::PatternSha256(size);
    uint64_t id = AnnounceWrite(*storage, u"moved.bin", 7, size, vesku::test::UpperCase(sha));
    DWORD status = 9;
    UploadFileHTTPAnswer answer;
    ASSERT_TRUE(UploadPattern(*storage, id, size, vesku::test::UpperCase(sha), &status, answer));
    // The redirect points at the real download address of the same transaction, so following it
    // leads to the stored bytes.
    const std::string location = storage->BuildTransferUrl(false, id, kLiveShare, 0, 0, nullptr).CStr();
    Control("{\"cmd\":\"fault\",\"kind\":\"redirect\",\"path\":\"DownloadFileV3.aspx\",\"location\":\"" + location +
            "\",\"body\":\"<html><body>The file has moved.</body></html>\"}");
    // Clears announce and upload from the log, so that the first entry below is the redirected
    // request. It has to come after the upload and before the download.
    Control("{\"cmd\":\"requests\",\"clear\":true}");
    HashingWriter writer;
    status = 9;
    EXPECT_EQ(Download(*storage, id, writer, &status), 200u);
    EXPECT_EQ(status, 0u);
    // The redirect has a body of its own. If any of that HTML reached the writer, both the count
    // and the digest would be off.
    EXPECT_EQ(writer.bytes, size);
    EXPECT_EQ(writer.HexDigest(), sha);
    const Json::Value log = Requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["status"].asInt(), 302);
    EXPECT_EQ(log[1]["status"].asInt(), 200);
}

TEST_F(StorageLiveTest, AFileFrom1969RoundTripsThroughTheService) {
    // 1969-07-20 20:17:40.123 UTC: before 1970, so its milliseconds are negative.
    const uint64_t fileTime = kFileTimeEpoch - 14182939877ull * 10000;
    const uint64_t size = 2000;
    const std::string hash = vesku::test::UpperCase(vesku::test::PatternSha256(size));
    uint64_t id = AnnounceWrite(*storage, u"moon.txt", 8, size, hash, fileTime);
    ASSERT_NE(id, 0u);
    DWORD status = 9;
    UploadFileHTTPAnswer answer;
    ASSERT_TRUE(UploadPattern(*storage, id, size, hash, &status, answer, nullptr, fileTime)) << status;
    EXPECT_EQ(status, 0u);

    auto storageB = Caller<CFSStorageOperations>(&hostB);
    SynchronizeTransactionsInput input;
    NetworkVersion point;
    point.Network = FSNetworkInfoOfShare(&hostB, kLiveShare);
    input.DownloadQueueIdsByNetwork.push_back(point);
    SynchronizeTransactionsAnswer remote;
    ASSERT_TRUE(storageB->SynchronizeTransactionsV3({kLiveShare}, input, remote, &status));
    ASSERT_EQ(remote.Items.size(), 1u);
    ASSERT_EQ(remote.Items[0].DownloadQueue.size(), 1u);
    // The service hands back the exact time, milliseconds included. The cut to whole seconds below
    // happens only in the conversion to FileState.
    EXPECT_EQ(remote.Items[0].DownloadQueue[0].File.LastModifiedDate, fileTime);
    FileState state;
    ASSERT_TRUE(TransactionWSToFileState(remote.Items[0].DownloadQueue[0], state));
    // The time ends in .123 seconds, which is 123 * 10000 = 1230000 ticks. Cutting goes down to
    // the earlier second even before 1970; rounding toward 1970 would give the next second, 17:41.
    EXPECT_EQ(state.lastModified, fileTime - 1230000);  // whole seconds
}

// The service checks the database ids a client names for a share; 0 (a share not held yet) passes.
TEST_F(StorageLiveTest, DatabaseIdsOtherThanTheSharesAreRefused) {
    struct Row {
        FSShareDatabaseIds ids;
        DWORD status;
    };
    const Row rows[] = {{{3, 700, false}, 0}, {{0, 0, false}, 0}, {{4, 700, false}, 300}, {{3, 701, false}, 300}};
    for (const Row& row : rows) {
        // The ids are set on the host before each call, and the same caller is used for every row,
        // so it has to pick up the current ids each time.
        hostA.shares[kLiveShare] = row.ids;
        NetworkVersionVector latest;
        DWORD status = 77;
        // A refusal is still a completed call: it returns true, and the 300 shows only in the
        // status.
        EXPECT_TRUE(storage->GetLatestTransactionIdV3({kLiveShare}, latest, &status));
        EXPECT_EQ(status, row.status) << unsigned{row.ids.CentralDBID} << "/" << row.ids.ShardDBID;
    }
}

// A transfer held by the fake part-way is cut from another thread; it fails without waiting for the
// fake, and the pooled query then serves the next transfer.
TEST_F(StorageLiveTest, ConcurrentAbortMidUploadAndMidDownload) {
    const std::string sha = vesku::test::PatternSha256(kBigSize);
    const std::string hash = vesku::test::UpperCase(sha);
    uint64_t id = AnnounceWrite(*storage, u"held.bin", 5, kBigSize, hash);
    ASSERT_NE(id, 0u);

    // The hold begins after 100000 of more than 5 million body bytes, so the client is still in
    // the middle of sending when it is cut.
    Control("{\"cmd\":\"fault\",\"kind\":\"hold\",\"path\":\"UploadFileV3.aspx\",\"in_bytes\":100000}");
    CancellableTransfer upload;
    // Starts as true, so only a failed upload can satisfy the check below.
    bool uploaded = true;
    std::thread uploader([&] {
        DWORD status = 0;
        UploadFileHTTPAnswer answer;
        uploaded = UploadPattern(*storage, id, kBigSize, hash, &status, answer, &upload);
    });
    // Cancel must not run before the fake has the transfer in its hold; otherwise it could hit a
    // transfer that has not started, which is a different case.
    Control("{\"cmd\":\"wait\",\"for\":\"held\",\"count\":1}");
    upload.Cancel();
    // The join comes before `uploaded` is read: the other thread writes it without a lock.
    uploader.join();
    EXPECT_FALSE(uploaded);
    // The fake still holds its side: the transfer did not end because the fake let it go.
    EXPECT_EQ(Control("{\"cmd\":\"stats\"}")["held"].asInt(), 1);
    // Frees the fake's side of the cut transfer, so that the held count starts from zero for the
    // download part.
    Control("{\"cmd\":\"release\"}");

    DWORD status = 9;
    UploadFileHTTPAnswer answer;
    ASSERT_TRUE(UploadPattern(*storage, id, kBigSize, hash, &status, answer));
    EXPECT_EQ(storage->PoolSize(), 1u);

    Control("{\"cmd\":\"fault\",\"kind\":\"hold\",\"path\":\"DownloadFileV3.aspx\",\"out_bytes\":200000}");
    CancellableTransfer download;
    DWORD http = 200;
    HashingWriter partial;
    std::thread downloader([&] {
        DWORD code = 0;
        http = Download(*storage, id, partial, &code, &download);
    });
    Control("{\"cmd\":\"wait\",\"for\":\"held\",\"count\":1}");
    download.Cancel();
    downloader.join();
    EXPECT_NE(http, 200u);
    // Some bytes may have been written before the cut, so only an upper bound is certain.
    EXPECT_LT(partial.bytes, kBigSize);
    EXPECT_EQ(Control("{\"cmd\":\"stats\"}")["held"].asInt(), 1);
    Control("{\"cmd\":\"release\"}");

    HashingWriter whole;
    EXPECT_EQ(Download(*storage, id, whole, &status), 200u);
    EXPECT_EQ(whole.HexDigest(), sha);
    EXPECT_EQ(storage->PoolSize(), 1u);
}

TEST_F(StorageLiveTest, TwoHostsMeetThroughTheService) {
    auto storageB = Caller<CFSStorageOperations>(&hostB);
    const uint64_t size = 300000;
    const std::string sha = vesku::test::PatternSha256(size);
    uint64_t id = AnnounceWrite(*storage, u"shared/report.txt", 17, size, vesku::test::UpperCase(sha));
    ASSERT_NE(id, 0u);
    DWORD status = 9;
    UploadFileHTTPAnswer answer;
    ASSERT_TRUE(UploadPattern(*storage, id, size, vesku::test::UpperCase(sha), &status, answer));

    NetworkVersionVector latest;
    ASSERT_TRUE(storage->GetLatestTransactionIdV3({kLiveShare}, latest, &status));
    EXPECT_EQ(status, 0u);
    ASSERT_EQ(latest.Versions.size(), 1u);
    EXPECT_EQ(latest.Versions[0].Network.NetworkId, kLiveShare);
    EXPECT_EQ(latest.Versions[0].LatestKnownTransactionId, 17u);  // A's DBVersion, not the service's id

    SynchronizeTransactionsInput input;
    NetworkVersion point;
    point.Network = FSNetworkInfoOfShare(&hostB, kLiveShare);
    // Zero asks for everything the service has for the share, as for a host that has never
    // synchronized.
    point.LatestKnownTransactionId = 0;
    input.DownloadQueueIdsByNetwork.push_back(point);
    SynchronizeTransactionsAnswer changes;
    ASSERT_TRUE(storageB->SynchronizeTransactionsV3({kLiveShare}, input, changes, &status));
    ASSERT_EQ(changes.Items.size(), 1u);
    const SynchronizeTransactionsAnswerItem& item = changes.Items[0];
    EXPECT_EQ(item.Network.NetworkId, kLiveShare);
    ASSERT_EQ(item.DownloadQueue.size(), 1u);
    EXPECT_EQ(item.DownloadQueue[0].TransactionId, id);
    // The point to ask from next time is the service's id of the last change delivered, not host
    // A's version 17.
    EXPECT_EQ(item.SynchronizationPoint, id);
    EXPECT_EQ(std::u16string(item.DownloadQueue[0].File.FullPath.CStr()), u"shared/report.txt");
    FileState state;
    ASSERT_TRUE(TransactionWSToFileState(item.DownloadQueue[0], state));

    HashingWriter writer;
    // Host B fetches with its own caller, using only the id it learned from the download queue.
    EXPECT_EQ(Download(*storageB, id, writer, &status), 200u);
    EXPECT_EQ(writer.HexDigest(), sha);
}

}  // namespace
