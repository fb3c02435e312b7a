// The engine's storage transfer against the fake service over real HTTPS: a file of a share is
// encrypted on its way up and decrypted on its way down, byte for byte; what each service answer does
// to the job, the entry's OnStorage flag, the pending changes and the back-off; a share that is gone,
// missing keys, an unreadable file or temporary file; a short first chunk, a damaged body, a lost
// write at the temporary file's close, and an abort from another thread; what the download's log line
// says of each way its answer ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/state/database_serialization.h"
#include "engine/sync/storage_transfer.h"
#include "runtime/system/random.h"
#include "tests/e2e/live_service.h"
#include "tests/support/capture_log.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/random_double.h"
#include "tests/support/recording_error_counter.h"
#include "tests/support/wide_text.h"

namespace {

using vesku::test::CancellableTransfer;
using vesku::test::kFileTimeEpoch;
using vesku::test::kLiveShare;
using vesku::test::Narrow;
using vesku::test::Wide;

constexpr uint64_t kFileTime = kFileTimeEpoch + 1700000000ull * 10000000;
constexpr uint64_t kClient = 77;

std::vector<BYTE> Pattern(size_t length, BYTE seed) {
    std::vector<BYTE> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<BYTE>(i * 167 + seed + (i >> 11));
    return bytes;
}

std::string Text(const TJUXStringW& text) { return Narrow(std::u16string_view(text.CStr(), text.GetLength())); }

// The storage peer as the transfer sees it: a share set, and every call recorded.
class RecordingPeer : public IFSStorageTransferPeer {
public:
    bool getTransferShareIds(uint64_t shareId, std::vector<uint64_t>& shareIds) override {
        // The last call before a download makes its temporary file: the worst moment for a swap.
        if (beforeTransfer) beforeTransfer();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!joined) return false;
        (void)shareId;
        shareIds = {kLiveShare};
        return true;
    }
    void requeueLocalChange(const FileState& entry) override {
        Add("requeue " + Text(entry.path) + " v" + std::to_string(entry.dbVersion));
    }
    void handleRemoteChange(const FileState& remote, uint64_t sourceClientId, uint64_t rowId) override {
        Add("remote " + Text(remote.path) + " " + Text(VersionVector::toString(remote.versionVector)) + " from " +
            (sourceClientId == VersionVector::kStorageClientId ? "storage" : std::to_string(sourceClientId)) + " row " +
            std::to_string(rowId));
    }
    void enterGlobalBackoff(uint64_t shareId) override { Add("backoff " + std::to_string(shareId)); }

    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::exchange(m_calls, {});
    }
    bool joined = true;
    std::function<void()> beforeTransfer;

private:
    void Add(std::string line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(std::move(line));
    }
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

class FixedKeys : public IFSShareKeySource {
public:
    bool GetShareDataKey(uint64_t, FSShareDataKey& key) override {
        return available && key.Assign(bytes.data(), bytes.size());
    }
    std::vector<BYTE> bytes = Pattern(32, 11);
    bool available = true;
};

// A job of either direction over one state.
class Job : public IFSStorageUploadJob, public IFSStorageDownloadJob {
public:
    explicit Job(FileState s, IHTTPQueryController* c = nullptr) : state(std::move(s)), control(c) {}
    FileState& uploadState() override { return state; }
    const FileState& remoteState() const override { return state; }
    IHTTPQueryController* controller() override { return control; }
    IFSTrackedTransfer* trackedTransfer() override { return nullptr; }
    FileState state;
    IHTTPQueryController* control;
};

struct QuotaRecorder {
    void onExceeded(const StorageQuotaExceededEvent& event) {
        seen.push_back(std::to_string(event.shareId) + (event.exceeded ? " exceeded" : " clear"));
    }
    std::vector<std::string> seen;
};

class StorageTransferLiveTest : public vesku::test::LiveServiceTest {
protected:
    void SetUp() override {
        LiveServiceTest::SetUp();
        std::filesystem::create_directories(folder);
        hostA.SetShare(kLiveShare, Wide(folder));
        storage = Caller<CFSStorageOperations>(&hostA);
        ASSERT_TRUE(db.open());
        ShareInfo share(kLiveShare, TJUXStringW(u"Docs"), TJUXStringW(Wide(folder).c_str()), kShareUpToDate, true,
                        false);
        db.insertShare(share);
        errors = std::make_unique<vesku::test::RecordingErrorCounter>();  // in place of the database's counter
        services.peer = &peer;
        services.keys = &keys;
        services.storage = storage.get();
        services.database = &db;
        services.events = &hub;
        transfer = std::make_unique<StorageTransfer>(services);
        hub.AddListener(&main, &quota, &QuotaRecorder::onExceeded);
    }
    void TearDown() override {
        errors.reset();
        db.close();
    }

    // Writes the file, records it in the database at `dbVersion` and announces it to the service; the
    // job's state carries the service's transaction id. `announcedVersion` is the counter the
    // announced vector holds (the job's own is `dbVersion`).
    FileState Announce(const std::string& path, const std::vector<BYTE>& bytes, uint64_t dbVersion,
                       uint64_t announcedVersion = 0) {
        vesku::test::WriteTextAt(folder / path, std::string(bytes.begin(), bytes.end()), kFileTime);
        FileState state(0, kLiveShare, TJUXStringW(Wide(path).c_str()), false, false, bytes.size(), dbVersion,
                        kFileTime);
        state.versionVector.append(kClient, dbVersion);
        db.insertFileEntry(state);
        FileState hashed(state);
        hashed.computeContentHash();
        const std::string hash = Text(hashed.getContentHashText());
        FileState announced(state);
        announced.versionVector.clear();
        announced.versionVector.append(kClient, announcedVersion != 0 ? announcedVersion : dbVersion);
        SynchronizeTransactionsInput input;
        TransactionWS transaction;
        transaction.TransactionId = dbVersion;
        transaction.DBVersion = dbVersion;
        transaction.Network = FSNetworkInfoOfShare(&hostA, kLiveShare);
        transaction.Operation = kTransactionOperationWrite;
        transaction.VersionVector = announced.versionVector;
        transaction.File.IsFile = true;
        transaction.File.LastModifiedDate = kFileTime;
        transaction.File.Size = bytes.size();
        transaction.File.FullPath = state.path;
        transaction.File.ContentHash = TJUXStringA(hash.c_str());
        input.Transactions.push_back(transaction);
        SynchronizeTransactionsAnswer answer;
        DWORD status = 9;
        EXPECT_TRUE(storage->SynchronizeTransactionsV3({kLiveShare}, input, answer, &status));
        if (answer.Items.size() == 1 && answer.Items[0].UploadQueue.size() == 1) {
            state.transactionId = answer.Items[0].UploadQueue[0].TransactionId;
        } else {
            ADD_FAILURE() << "no upload-queue echo";
        }
        return state;
    }

    // The share's item at `relative`.
    FSSharePath Item(const std::string& relative) const {
        return FSSharePath{TJUXStringW(Wide(folder).c_str()), TJUXStringW(Wide(relative).c_str())};
    }

    // The DB versions of the share's entries not on the storage.
    std::vector<uint64_t> NotOnStorage() {
        std::vector<FileState> entries;
        db.getEntriesNotOnStorage(kLiveShare, 0, entries);
        std::vector<uint64_t> versions;
        for (const FileState& e : entries) versions.push_back(e.dbVersion);
        return versions;
    }

    std::vector<std::string> QuotaEvents() {
        main.processPending(false);
        return std::exchange(quota.seen, {});
    }

    // Downloads the state into a hidden temporary file beside it; the file's bytes, or "<failed>".
    bool Download(const FileState& state, std::vector<BYTE>& bytes, DWORD* status,
                  IHTTPQueryController* control = nullptr) {
        Job job(state, control);
        const std::string temp = "." + Text(state.path) + ".part";
        const bool ok = transfer->doDownloadJob(job, Item(temp), status);
        const std::string text = vesku::test::ReadText(folder / temp);
        bytes.assign(text.begin(), text.end());
        return ok;
    }

    std::filesystem::path folder = scratch.path() / "share";
    std::unique_ptr<CFSStorageOperations> storage;
    DatabaseSerialization db{TJUXStringW(u":memory:")};
    RecordingPeer peer;
    FixedKeys keys;
    MainThread main;
    EventManager hub;
    QuotaRecorder quota;
    StorageTransferServices services;
    std::unique_ptr<StorageTransfer> transfer;
    std::unique_ptr<vesku::test::RecordingErrorCounter> errors;
};

TEST_F(StorageTransferLiveTest, UploadAndDownloadAreByteIdenticalAndMarkTheEntryOnStorage) {
    const std::vector<BYTE> plain = Pattern(300007, 1);
    FileState state = Announce("a.txt", plain, 3);
    Job up(state);
    bool backoff = true;
    ASSERT_TRUE(transfer->doUploadJob(up, &backoff));
    EXPECT_FALSE(backoff);
    EXPECT_EQ(NotOnStorage(), std::vector<uint64_t>{});
    EXPECT_EQ(peer.Take(), std::vector<std::string>{}) << "the storage holds the job's own vector";
    EXPECT_EQ(QuotaEvents(), std::vector<std::string>{std::to_string(kLiveShare) + " clear"});
    const Json::Value upload = Requests()[1];
    EXPECT_THAT(upload["target"].asString(), testing::HasSubstr("&Size=300007&"));
    EXPECT_EQ(upload["body_length"].asUInt64(), 16u + (plain.size() / 16 + 1) * 16);

    // What an earlier attempt left in the temporary file goes: the file is truncated, not overwritten.
    vesku::test::WriteText(folder / ".a.txt.part", std::string(400000, 'x'));
    std::vector<BYTE> fetched;
    DWORD status = 9;
    ASSERT_TRUE(Download(state, fetched, &status));
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(fetched, plain);
}

TEST_F(StorageTransferLiveTest, LinksAtTheTemporaryNameOrTheFileAreNotFollowed) {
    FileState state = Announce("l.txt", Pattern(5000, 3), 5);
    Job job(state);
    ASSERT_TRUE(transfer->doUploadJob(job, nullptr));
    const std::filesystem::path outside = scratch.path() / "outside.txt";
    vesku::test::WriteText(outside, "keep me");
    std::filesystem::create_symlink(outside, folder / ".l.txt.part");
    Job down(state);
    DWORD status = 9;
    EXPECT_FALSE(transfer->doDownloadJob(down, Item(".l.txt.part"), &status));
    EXPECT_EQ(vesku::test::ReadText(outside), "keep me");
    EXPECT_EQ(errors->Errors(), std::vector<uint32_t>{kErrorDownloadTempFile});

    // Nor is a link in place of the file to upload: whatever it points at stays home.
    FileState linked = Announce("m.txt", Pattern(7, 3), 6);
    std::filesystem::remove(folder / "m.txt");
    vesku::test::WriteText(outside, std::string(7, 'o'));
    std::filesystem::create_symlink(outside, folder / "m.txt");
    Control(R"({"cmd":"requests","clear":true})");
    Job up(linked);
    EXPECT_FALSE(transfer->doUploadJob(up, nullptr));
    EXPECT_EQ(Requests().size(), 0u);
}

// A folder on the way to the temporary file swapped for a link to a folder outside the share, after
// every check the job made and right before the file is made: the body never lands outside.
TEST_F(StorageTransferLiveTest, AFolderSwappedForALinkRightBeforeTheDownloadKeepsTheBodyInTheShare) {
    FileState state = Announce("w.txt", Pattern(5000, 7), 5);
    Job up(state);
    ASSERT_TRUE(transfer->doUploadJob(up, nullptr));
    struct Case {
        const char* temp;     // the temporary file, relative to the share
        const char* swapped;  // the folder on its way that becomes a link
    } cases[] = {
        {"sub/.w.txt.part", "sub"},
        {"sub/deep/.w.txt.part", "sub"},
        {"sub/deep/.w.txt.part", "sub/deep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.temp + std::string(" via ") + c.swapped);
        const std::filesystem::path outside = scratch.path() / "outside";
        const std::filesystem::path moved = scratch.path() / "moved";
        std::filesystem::remove_all(folder / "sub");
        std::filesystem::remove_all(outside);
        std::filesystem::remove_all(moved);
        std::filesystem::create_directories(folder / "sub/deep");
        // The link's target holds the same folders, so a path followed through it would succeed.
        std::filesystem::create_directories(outside / "deep");
        peer.beforeTransfer = [&] {
            std::filesystem::rename(folder / c.swapped, moved);
            std::filesystem::create_directory_symlink(outside, folder / c.swapped);
        };
        Job down(state);
        DWORD status = 9;
        const size_t counted = errors->Errors().size();
        EXPECT_FALSE(transfer->doDownloadJob(down, Item(c.temp), &status));
        peer.beforeTransfer = nullptr;
        const std::vector<uint32_t> all = errors->Errors();
        EXPECT_EQ(std::vector<uint32_t>(all.begin() + static_cast<std::ptrdiff_t>(counted), all.end()),
                  std::vector<uint32_t>{kErrorDownloadTempFile});
        std::vector<std::string> landed;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(outside)) {
            if (!entry.is_directory()) landed.push_back(entry.path().string());
        }
        EXPECT_EQ(landed, std::vector<std::string>{}) << "bytes written outside the share";
    }
}

TEST_F(StorageTransferLiveTest, AnEmptyFileTravelsAsAnEmptyBody) {
    FileState state = Announce("empty.txt", {}, 4);
    Job up(state);
    ASSERT_TRUE(transfer->doUploadJob(up, nullptr));
    const Json::Value upload = Requests()[1];
    EXPECT_THAT(upload["target"].asString(), testing::HasSubstr("&Size=0&"));
    EXPECT_EQ(upload["body_length"].asUInt64(), 0u);
    std::vector<BYTE> fetched = {1};
    DWORD status = 9;
    ASSERT_TRUE(Download(state, fetched, &status));
    EXPECT_TRUE(fetched.empty());
}

TEST_F(StorageTransferLiveTest, TheAnswerDecidesResultOnStorageRequeueAndBackoff) {
    struct Row {
        const char* name;
        std::string before;  // a control line sent after the announcement ("" none); %TX% is the transaction
        int uploadsBefore;   // uploads of the same job before the judged one
        bool result;
        bool onStorage;
        bool requeued;
        bool backoff;
    } rows[] = {
        {"0", "", 0, true, true, false, false},
        {"303 already uploaded", "", 1, true, true, false, false},
        {"1036 restored", R"({"cmd":"fault","kind":"answer","path":"UploadFileV3.aspx","code":1036})", 0, true, true,
         false, false},
        {"1058 dropped transaction", R"({"cmd":"drop_transaction","tx_id":%TX%})", 0, true, false, true, false},
        {"1027 quota", R"({"cmd":"seed","quotas":{"ann@example.test":10}})", 0, false, false, false, true},
        {"500", R"({"cmd":"fault","kind":"answer","path":"UploadFileV3.aspx","status":500,"body":"oops"})", 0, false,
         false, false, false},
        {"302 mismatch", R"({"cmd":"fault","kind":"answer","path":"UploadFileV3.aspx","code":302})", 0, false, false,
         false, false},
    };
    uint64_t version = 10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = "f" + std::to_string(version) + ".bin";
        FileState state = Announce(path, Pattern(1000, static_cast<BYTE>(version)), version);
        std::string before = row.before;
        if (const size_t at = before.find("%TX%"); at != std::string::npos) {
            before.replace(at, 4, std::to_string(state.transactionId));
        }
        for (int i = 0; i < row.uploadsBefore; ++i) {
            Job job(state);
            ASSERT_TRUE(transfer->doUploadJob(job, nullptr));
        }
        if (!before.empty()) Control(before);
        (void)QuotaEvents();
        (void)peer.Take();
        db.deleteFileEntriesOfShare(kLiveShare);
        db.insertFileEntry(state);

        Job job(state);
        bool backoff = !row.backoff;
        EXPECT_EQ(transfer->doUploadJob(job, &backoff), row.result);
        EXPECT_EQ(backoff, row.backoff);
        EXPECT_EQ(NotOnStorage(), row.onStorage ? std::vector<uint64_t>{} : std::vector<uint64_t>{version});
        std::vector<std::string> calls;
        if (row.requeued) calls.push_back("requeue " + path + " v" + std::to_string(version));
        if (row.backoff) calls.push_back("backoff " + std::to_string(kLiveShare));
        EXPECT_EQ(peer.Take(), calls);
        EXPECT_EQ(QuotaEvents(),
                  std::vector<std::string>{std::to_string(kLiveShare) + (row.backoff ? " exceeded" : " clear")});
        Control(R"({"cmd":"fault","clear":true})");
        Control(R"({"cmd":"seed","quotas":{"ann@example.test":10737418240}})");
        ++version;
    }
}

TEST_F(StorageTransferLiveTest, AnotherVectorFromTheStorageIsHandedOnAsARemoteChange) {
    FileState state = Announce("v.txt", Pattern(50, 2), 6, 8);
    Job job(state);
    ASSERT_TRUE(transfer->doUploadJob(job, nullptr));
    EXPECT_EQ(peer.Take(), std::vector<std::string>{"remote v.txt [77: 8] from storage row 0"});
}

TEST_F(StorageTransferLiveTest, AShareThatIsGoneEndsUploadsAndFailsDownloadsWithoutARequest) {
    FileState state = Announce("g.txt", Pattern(50, 2), 5);
    Control(R"({"cmd":"requests","clear":true})");
    peer.joined = false;
    Job job(state);
    EXPECT_TRUE(transfer->doUploadJob(job, nullptr));
    std::vector<BYTE> fetched;
    DWORD status = 9;
    EXPECT_FALSE(Download(state, fetched, &status));
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(Requests().size(), 0u);
    EXPECT_EQ(NotOnStorage(), std::vector<uint64_t>{5});
}

TEST_F(StorageTransferLiveTest, KeyHashAndTemporaryFileFailuresAreCounted) {
    FileState state = Announce("k.txt", Pattern(50, 2), 5);
    Control(R"({"cmd":"requests","clear":true})");
    keys.available = false;
    Job job(state);
    EXPECT_FALSE(transfer->doUploadJob(job, nullptr));
    std::vector<BYTE> fetched;
    DWORD status = 9;
    EXPECT_FALSE(Download(state, fetched, &status));
    keys.available = true;
    {
        // The hash is the first thing that reads the file.
        vesku::test::FileFaultGuard unreadable("read", 1, EIO);
        Job hashless(state);
        EXPECT_FALSE(transfer->doUploadJob(hashless, nullptr));
    }
    Job into(state);
    EXPECT_FALSE(transfer->doDownloadJob(into, Item("missing/.k.txt.part"), &status));
    EXPECT_EQ(errors->Errors(),
              (std::vector<uint32_t>{kErrorUploadKey, kErrorDownloadKey, kErrorUploadHash, kErrorDownloadTempFile}));
    EXPECT_EQ(Requests().size(), 0u);
}

TEST_F(StorageTransferLiveTest, AFileThatShrankFailsTheUpload) {
    FileState state = Announce("s.txt", Pattern(100000, 2), 5);
    vesku::test::WriteText(folder / "s.txt", "short now");
    Job job(state);
    EXPECT_FALSE(transfer->doUploadJob(job, nullptr));
    EXPECT_EQ(NotOnStorage(), std::vector<uint64_t>{5});
}

TEST_F(StorageTransferLiveTest, DownloadsEndAsTheirBodiesDo) {
    vesku::test::RandomDouble random;  // a fixed IV, so the damaged bodies fail the same way every run
    JUXRandomPoolResetForTesting();
    const std::vector<BYTE> plain = Pattern(70000, 4);
    FileState state = Announce("d.txt", plain, 5);
    Job job(state);
    ASSERT_TRUE(transfer->doUploadJob(job, nullptr));
    std::vector<BYTE> fetched;
    DWORD status = 9;

    Control(R"({"cmd":"fault","kind":"chunked","path":"DownloadFileV3.aspx","chunk_size":4096,"first_chunk":5})");
    EXPECT_TRUE(Download(state, fetched, &status)) << "a first chunk shorter than the IV";
    EXPECT_EQ(fetched, plain);

    for (int fromEnd : {1, 17}) {
        SCOPED_TRACE(fromEnd);
        Control(R"({"cmd":"damage_body","tx_id":)" + std::to_string(state.transactionId) +
                ",\"from_end\":" + std::to_string(fromEnd) + "}");
        EXPECT_FALSE(Download(state, fetched, &status)) << "the last block's padding is bad";
        EXPECT_EQ(status, 0u);
        Control(R"({"cmd":"damage_body","tx_id":)" + std::to_string(state.transactionId) +
                ",\"from_end\":" + std::to_string(fromEnd) + "}");
    }

    {
        vesku::test::FileFaultGuard lostWrite("close", 1, EIO);
        EXPECT_FALSE(Download(state, fetched, &status)) << "the temporary file's close failed";
        EXPECT_EQ(lostWrite.failures(), 1);
    }
    EXPECT_TRUE(Download(state, fetched, &status));

    FileState unknown(state);
    unknown.transactionId = 999999;
    EXPECT_FALSE(Download(unknown, fetched, &status));
    EXPECT_EQ(status, 1058u);
}

TEST_F(StorageTransferLiveTest, TheDownloadLogLineSaysHowTheAnswerEnded) {
    FileState state = Announce("o.txt", Pattern(200000, 6), 5);
    Job job(state);
    ASSERT_TRUE(transfer->doUploadJob(job, nullptr));
    FileState unknown(state);
    unknown.transactionId = 999999;
    struct Row {
        const char* what;
        const char* fault;  // on DownloadFileV3.aspx, until cleared
        const FileState& state;
        const char* outcome;
    };
    const Row rows[] = {
        {"the stored bytes", nullptr, state, "Success"},
        {"cut before an answer", R"("kind":"close")", state, "Failed (HTTP status 0)"},
        {"cut in the body", R"("kind":"close","out_bytes":5000)", state, "Failed (HTTP status 0)"},
        {"an error page", R"("kind":"answer","status":503,"body":"busy","content_type":"text/plain")", state,
         "Failed (HTTP status 503)"},
        {"a refusal of the service", nullptr, unknown, "Unknown transaction"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.fault != nullptr) {
            Control(std::string(R"({"cmd":"fault","path":"DownloadFileV3.aspx","count":-1,)") + row.fault + "}");
        }
        std::vector<std::string> lines;
        bool ok = false;
        {
            vesku::test::CaptureLog log;
            std::vector<BYTE> fetched;
            DWORD status = 9;
            ok = Download(row.state, fetched, &status);
            for (const std::string& message : log.Messages()) {
                if (message.starts_with("DownloadFileHTTP: ")) lines.push_back(message);
            }
        }
        Control(R"({"cmd":"fault","clear":true})");
        EXPECT_EQ(ok, std::string(row.outcome) == "Success");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0],
                    testing::StartsWith(std::string("DownloadFileHTTP: ") + row.outcome + ". File name 'o.txt'"));
    }
}

TEST_F(StorageTransferLiveTest, AnAbortFromAnotherThreadEndsAHeldDownload) {
    FileState state = Announce("h.txt", Pattern(200000, 4), 5);
    Job job(state);
    ASSERT_TRUE(transfer->doUploadJob(job, nullptr));
    Control(R"({"cmd":"fault","kind":"hold","path":"DownloadFileV3.aspx","out_bytes":1000})");
    CancellableTransfer control;
    bool result = true;
    DWORD status = 9;
    std::thread downloader([&] {
        std::vector<BYTE> fetched;
        result = Download(state, fetched, &status, &control);
    });
    Control(R"({"cmd":"wait","for":"held","count":1})");
    control.Cancel();
    downloader.join();
    EXPECT_FALSE(result);
    Control(R"({"cmd":"release"})");
}

}  // namespace
