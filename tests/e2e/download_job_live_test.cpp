// A storage download from end to end against the fake service over real HTTPS: another host of the
// account uploads a file; this host's download queue names it; the change manager queues the job on
// the share's executor scheduler, whose worker runs the real download job over the real storage
// transfer (fetch, decrypt, digest check, durable move into place) and commits it, its progress
// published as the bytes arrive. And an abort from
// another thread while the fake holds the body ends the job at once, saved for later, with nothing
// left on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/share_collection.h"
#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/thread_pool.h"
#include "engine/state/database_serialization.h"
#include "engine/sync/change_manager.h"
#include "engine/sync/progress_tracker.h"
#include "engine/sync/storage_transfer.h"
#include "engine/transfer/executor_job.h"
#include "engine/transfer/executor_scheduler.h"
#include "engine/transfer/version_tracker.h"
#include "tests/e2e/live_service.h"
#include "tests/e2e/storage_live_support.h"
#include "tests/support/recording_error_counter.h"
#include "tests/support/wide_text.h"
#include "webservice/transaction_exchange.h"

namespace {

using vesku::test::kLiveFileTime;
using vesku::test::kLiveShare;
using vesku::test::LiveShareInfo;
using vesku::test::Text;
using vesku::test::W;
using vesku::test::Wide;

constexpr uint64_t kStorage = VersionVector::kStorageClientId;
constexpr uint64_t kClientA = 100;
constexpr uint64_t kClientB = 200;

std::string Bytes(size_t length, unsigned seed) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i * 131 + seed + (i >> 9));
    return bytes;
}

// Both hosts hold the share's key.
class Keys : public IFSShareKeySource {
public:
    bool GetShareDataKey(uint64_t, FSShareDataKey& key) override {
        const BYTE bytes[32] = {9,  8,  7,  6,  5,  4,  3,  2,  1,  10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
        return key.Assign(bytes, sizeof bytes);
    }
};

// The storage peer as a transfer sees it: the one share, nothing else asked of it.
class SharePeer : public IFSStorageTransferPeer {
public:
    bool getTransferShareIds(uint64_t, std::vector<uint64_t>& shareIds) override {
        // Asked right before the temporary file is made: the test's moment to change the disk.
        if (beforeTransfer) std::exchange(beforeTransfer, nullptr)();
        shareIds = {kLiveShare};
        return true;
    }
    std::function<void()> beforeTransfer;  // runs once
    void requeueLocalChange(const FileState&) override {}
    void handleRemoteChange(const FileState&, uint64_t, uint64_t) override {}
    void enterGlobalBackoff(uint64_t) override {}
};

class UploadJob : public IFSStorageUploadJob {
public:
    explicit UploadJob(FileState s) : state(std::move(s)) {}
    FileState& uploadState() override { return state; }
    IHTTPQueryController* controller() override { return nullptr; }
    IFSTrackedTransfer* trackedTransfer() override { return nullptr; }
    FileState state;
};

// The progress the user interface would see of the share's downloads: each published remaining byte
// count per path.
struct ProgressRecorder {
    void onProgress(const TransferProgressChangedEvent& event) {
        for (const auto& [path, bytes] : event.files) remaining[Text(path)].push_back(bytes.remaining);
        if (event.downloadingPeers.count(kStorage) != 0) fromStorage = true;
    }
    std::map<std::string, std::vector<uint64_t>> remaining;
    bool fromStorage = false;
};

// The real schedulers, each kept at hand so the test can wait until its share is idle.
class Schedulers : public IFSExecutorSchedulerFactory {
public:
    Schedulers(const TransferServices& services, std::unique_ptr<IFSExecutorJobMaker>& maker)
        : m_services(services), m_maker(maker) {}
    std::unique_ptr<IFSExecutorScheduler> createScheduler(uint64_t shareId) override {
        auto scheduler = std::make_unique<ExecutorScheduler>(shareId, m_services, *m_maker);
        last = scheduler.get();
        return scheduler;
    }
    ExecutorScheduler* last = nullptr;

private:
    const TransferServices& m_services;
    std::unique_ptr<IFSExecutorJobMaker>& m_maker;
};

class DownloadJobLiveTest : public vesku::test::LiveServiceTest {
protected:
    void SetUp() override {
        LiveServiceTest::SetUp();
        std::filesystem::create_directories(folderA);
        std::filesystem::create_directories(folderB);
        hostA.SetShare(kLiveShare, Wide(folderA.string()));
        hostB.SetShare(kLiveShare, Wide(folderB.string()));
        ASSERT_TRUE(db.open());
        errors = std::make_unique<vesku::test::RecordingErrorCounter>();
        ShareInfo share = LiveShareInfo(folderA);
        share.LocalClientId = kClientA;
        shares.InsertShare(share);

        storageA = Caller<CFSStorageOperations>(&hostA);
        storageB = Caller<CFSStorageOperations>(&hostB);
        transferA = std::make_unique<StorageTransfer>(TransferServicesOf(*storageA));
        transferB = std::make_unique<StorageTransfer>(TransferServicesOf(*storageB));

        services.database = &db;
        services.tracker = &tracker;
        services.network = &noPeers;
        services.storage = transferA.get();
        services.pool = &pool;
        services.progress = &progress;
        hub.AddListener(&main, &progressSeen, &ProgressRecorder::onProgress);
        manager = std::make_unique<ChangeManager>(db, shares, hub,
                                                  ChangeManagerSeams{&schedulers, &tracker, nullptr, nullptr});
        committer = std::make_unique<ChangeManagerCommitter>(*manager);
        services.changes = committer.get();
        maker = std::make_unique<TransferJobMaker>(services);
        manager->addShare(share);  // its scheduler takes the services as they are now
        ASSERT_NE(schedulers.last, nullptr);
    }
    void TearDown() override {
        manager.reset();
        errors.reset();
        db.close();
    }

    StorageTransferServices TransferServicesOf(CFSStorageOperations& storage) {
        StorageTransferServices s;
        s.peer = &peer;
        s.keys = &keys;
        s.storage = &storage;
        return s;
    }

    // Host B writes the file, announces it as its version `counter` and uploads it (encrypted).
    void UploadFromB(const std::string& path, const std::string& bytes, uint64_t counter) {
        IFSEngineCoreServices* previous = FSSetEngineCoreServices(&hostB);
        vesku::test::WriteTextAt(folderB / path, bytes, kLiveFileTime);
        FileState state(0, kLiveShare, W(path), false, false, bytes.size(), counter, kLiveFileTime);
        state.versionVector.append(kClientB, counter);
        state.computeContentHash();
        SynchronizeTransactionsInput input;
        TransactionWS transaction;
        FileStateToTransactionWS(transaction, state);
        transaction.Network = FSNetworkInfoOfShare(&hostB, kLiveShare);
        input.Transactions.push_back(transaction);
        SynchronizeTransactionsAnswer answer;
        DWORD status = 9;
        EXPECT_TRUE(storageB->SynchronizeTransactionsV3({kLiveShare}, input, answer, &status));
        if (answer.Items.size() == 1 && answer.Items[0].UploadQueue.size() == 1) {
            state.transactionId = answer.Items[0].UploadQueue[0].TransactionId;
            UploadJob upload(state);
            bool backoff = true;
            EXPECT_TRUE(transferB->doUploadJob(upload, &backoff));
        } else {
            ADD_FAILURE() << "no upload-queue echo";
        }
        FSSetEngineCoreServices(previous);
    }

    // Host A's download queue from the start, as the storage peer's pass hands it on: each entry
    // pending in the tracker (bounded by the synchronisation point) and given to the change manager.
    std::vector<FileState> TakeDownloadQueue() {
        SynchronizeTransactionsInput input;
        NetworkVersion from;
        from.Network = FSNetworkInfoOfShare(&hostA, kLiveShare);
        input.DownloadQueueIdsByNetwork.push_back(from);
        SynchronizeTransactionsAnswer answer;
        DWORD status = 9;
        std::vector<FileState> states;
        EXPECT_TRUE(storageA->SynchronizeTransactionsV3({kLiveShare}, input, answer, &status));
        if (answer.Items.size() != 1) return states;
        tracker.setStorageVersion(kLiveShare, answer.Items[0].SynchronizationPoint);
        for (const TransactionWS& transaction : answer.Items[0].DownloadQueue) {
            FileState state;
            EXPECT_TRUE(TransactionWSToFileState(transaction, state));
            state.dbVersion = transaction.TransactionId;
            tracker.addPendingVersion(kStorage, kLiveShare, state.dbVersion);
            EXPECT_TRUE(manager->handleRemoteChange(state, kStorage, 0));
            states.push_back(state);
        }
        return states;
    }

    std::vector<std::string> DownloadTargets() {
        std::vector<std::string> targets;
        for (const Json::Value& request : Requests()) {
            const std::string target = request["target"].asString();
            if (target.find("DownloadFileV3.aspx") != std::string::npos) targets.push_back(target);
        }
        return targets;
    }
    std::vector<std::string> TempFiles() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folderA)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".$$$_JUX_", 0) == 0) names.push_back(name);
        }
        return names;
    }

    std::filesystem::path folderA = scratch.path() / "Docs";
    std::filesystem::path folderB = scratch.path() / "DocsOnB";
    DatabaseSerialization db{W(":memory:")};
    std::unique_ptr<vesku::test::RecordingErrorCounter> errors;
    EventManager hub;
    CFSShareCollection shares{db, hub};
    Keys keys;
    SharePeer peer;
    std::unique_ptr<CFSStorageOperations> storageA;
    std::unique_ptr<CFSStorageOperations> storageB;
    std::unique_ptr<StorageTransfer> transferA;
    std::unique_ptr<StorageTransfer> transferB;
    DatabaseClientVersionWriter writer{db};
    DatabaseVersionTracker tracker{writer};
    NoPeerNetwork noPeers;
    MainThread main;
    ManagedThread app{TJUXStringA("APP_THREAD")};  // the tracker's tick is not armed here
    ProgressTracker progress{hub, app};
    ProgressRecorder progressSeen;
    ThreadPool pool{TJUXStringA("Executor Worker")};
    TransferServices services;
    std::unique_ptr<IFSExecutorJobMaker> maker;
    Schedulers schedulers{services, maker};
    std::unique_ptr<ChangeManager> manager;
    std::unique_ptr<ChangeManagerCommitter> committer;
};

TEST_F(DownloadJobLiveTest, AFileUploadedByAnotherHostArrivesThroughTheSchedulerAndIsCommitted) {
    const std::string bytes = Bytes(700001, 5);
    UploadFromB("report.bin", bytes, 4);
    Control(R"({"cmd":"requests","clear":true})");

    const std::vector<FileState> queue = TakeDownloadQueue();
    ASSERT_EQ(queue.size(), 1u);
    schedulers.last->waitIdleForTesting();

    EXPECT_EQ(vesku::test::ReadText(folderA / "report.bin"), bytes);
    const std::vector<std::string> downloads = DownloadTargets();
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_THAT(downloads[0], testing::HasSubstr("=" + std::to_string(queue[0].transactionId)));
    FileState row;
    ASSERT_TRUE(db.getFileEntryByPath(kLiveShare, W("report.bin"), row));
    EXPECT_NE(row.dbVersion, 0u);
    EXPECT_EQ(Text(VersionVector::toString(row.versionVector)), Text(VersionVector::toString(queue[0].versionVector)));
    EXPECT_EQ(row.size, bytes.size());
    EXPECT_EQ(row.lastModified, queue[0].lastModified);
    TJUXStringW temp;
    EXPECT_FALSE(db.getActiveFileTransfer(row.entryId, temp));
    EXPECT_THAT(TempFiles(), testing::IsEmpty());
    // The storage's version for the share moved up to the transaction carried out.
    uint64_t recorded = 0;
    EXPECT_TRUE(db.getClientDatabaseVersion(kStorage, kLiveShare, recorded));
    EXPECT_EQ(recorded, queue[0].dbVersion);
    EXPECT_THAT(errors->Errors(), testing::IsEmpty());

    // The bytes were reported as they arrived, down to 0, and nothing is left queued or moving.
    main.processPending(false);
    const std::vector<uint64_t>& seen = progressSeen.remaining["report.bin"];
    ASSERT_GE(seen.size(), 3u);
    EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend()));
    EXPECT_LT(seen.front(), bytes.size());
    EXPECT_EQ(seen.back(), 0u);
    EXPECT_TRUE(progressSeen.fromStorage);
    EXPECT_EQ(progress.getClientRemaining(kStorage), 0u);
    EXPECT_EQ(progress.shareTotalsForTesting()[kLiveShare], SyncStatusCounts{});
}

// The target's folder passed every check of the job, then becomes a link to a folder outside the
// share (the real folder moved away) just before the body is fetched: not a byte lands outside, and
// nothing is committed.
TEST_F(DownloadJobLiveTest, AFolderSwappedForALinkDuringTheJobLeavesNothingOutsideTheShare) {
    std::filesystem::create_directories(folderA / "sub");
    std::filesystem::create_directories(folderB / "sub");
    const std::string bytes = Bytes(40000, 3);
    UploadFromB("sub/x.bin", bytes, 3);
    const std::filesystem::path outside = scratch.path() / "outside";
    std::filesystem::create_directories(outside);
    peer.beforeTransfer = [&] {
        std::filesystem::rename(folderA / "sub", scratch.path() / "moved");
        std::filesystem::create_directory_symlink(outside, folderA / "sub");
    };

    const std::vector<FileState> queue = TakeDownloadQueue();
    ASSERT_EQ(queue.size(), 1u);
    schedulers.last->waitIdleForTesting();

    EXPECT_FALSE(peer.beforeTransfer) << "the transfer was reached";
    EXPECT_THAT(std::vector<std::filesystem::directory_entry>(std::filesystem::directory_iterator(outside), {}),
                testing::IsEmpty());
    EXPECT_THAT(std::vector<std::filesystem::directory_entry>(
                    std::filesystem::directory_iterator(scratch.path() / "moved"), {}),
                testing::IsEmpty());
    FileState row;
    EXPECT_FALSE(db.getFileEntryByPath(kLiveShare, W("sub/x.bin"), row) && row.dbVersion != 0);
}

TEST_F(DownloadJobLiveTest, AnAbortWhileTheServiceHoldsTheBodyEndsTheJobSavedWithNothingLeftOnDisk) {
    UploadFromB("held.bin", Bytes(300000, 9), 2);
    Control(R"({"cmd":"fault","kind":"hold","path":"DownloadFileV3.aspx","out_bytes":1000})");

    const std::vector<FileState> queue = TakeDownloadQueue();
    ASSERT_EQ(queue.size(), 1u);
    Control(R"({"cmd":"wait","for":"held","count":1})");
    schedulers.last->abortAllJobs();
    schedulers.last->waitIdleForTesting();
    Control(R"({"cmd":"release"})");

    EXPECT_FALSE(std::filesystem::exists(folderA / "held.bin"));
    EXPECT_THAT(TempFiles(), testing::IsEmpty());  // a cut storage transfer starts over
    // Saved for a later start, and the storage's version not recorded past it.
    JobMap saved;
    db.getJobsOfClient(kStorage, saved);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(Text(saved.begin()->second.path), "held.bin");
    EXPECT_EQ(saved.begin()->second.dbVersion, queue[0].dbVersion);
    FileState row;
    ASSERT_TRUE(db.getFileEntryByPath(kLiveShare, W("held.bin"), row));
    EXPECT_EQ(row.dbVersion, 0u);
}

}  // namespace
