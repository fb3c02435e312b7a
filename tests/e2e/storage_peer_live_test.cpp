// The storage peer's passes against the fake service over real HTTPS, with the real storage transfer
// behind an upload queue double: a change recorded in the database goes out in a pass, the service's
// upload-queue echo becomes a job whose upload marks the entry OnStorage; a transaction the service
// lost (1058) is sent again after a stop and start; another host's folder comes back in the download
// queue. Passes are run directly on the test's thread; their timing is the unit tests' concern.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/share_collection.h"
#include "engine/core/web_site.h"
#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"
#include "engine/state/database_serialization.h"
#include "engine/sync/storage_peer.h"
#include "engine/sync/storage_transfer.h"
#include "tests/e2e/live_service.h"
#include "tests/e2e/storage_live_support.h"
#include "tests/support/pumped_thread.h"
#include "tests/support/recording_error_counter.h"
#include "tests/support/wide_text.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using vesku::test::kLiveFileTime;
using vesku::test::kLiveShare;
using vesku::test::LiveShareInfo;
using vesku::test::NotOnStorage;
using vesku::test::SentPaths;
using vesku::test::Text;
using vesku::test::W;
using vesku::test::Wide;

// A storage upload job whose run is the real transfer; like the real job it reports the transaction
// processed after every attempt.
class LiveUploadJob : public IFSUploadJob, public IFSStorageUploadJob {
public:
    // The job keeps its own copy of the state, but only references to the transfers and the event
    // manager, so both must outlive any job that is still held.
    LiveUploadJob(const FileState& state, IFSStorageTransfers& transfers, EventManager& events)
        : m_state(state), m_transfers(transfers), m_events(events) {}
    const FileState& fileState() const override { return m_state; }
    bool run() override {
        bool backoff = false;
        // Works on this job's own state through uploadState(). The backoff wish is read but not
        // acted on, as this double has no timer to delay a retry.
        const bool done = m_transfers.doUploadJob(*this, &backoff);
        StorageTransactionProcessedEvent processed;
        // Fired after failures too. The peer waits for this report before it counts the share's
        // upload as finished, so leaving it out would keep the share waiting.
        processed.shareId = m_state.shareId;
        processed.transactionId = m_state.transactionId;
        m_events.fire(processed);
        return done;
    }
    void abort() override {}
    FileState& uploadState() override { return m_state; }
    // No controller and no tracked transfer: these jobs cannot be cancelled, which is also why
    // abort() is empty.
    IHTTPQueryController* controller() override { return nullptr; }
    IFSTrackedTransfer* trackedTransfer() override { return nullptr; }

private:
    FileState m_state;
    IFSStorageTransfers& m_transfers;
    EventManager& m_events;
};

// Runs each job at once, or keeps it until runHeld when `hold` is set.
class QueueDouble : public IFSUploadQueue, public IFSStorageUploadJobFactory {
public:
    // Reads `transfers` and `events` when a job is made, so the fixture must set both before the
    // first pass.
    std::unique_ptr<IFSUploadJob> createStorageUploadJob(const FileState& state, uint64_t) override {
        return std::make_unique<LiveUploadJob>(state, *transfers, *events);
    }
    void start() override {}
    void stop() override {}
    // Without `hold` the upload runs inside the pass that queued it, on the same thread, so its
    // result is there when onSyncTimer returns.
    void addJob(std::unique_ptr<IFSUploadJob> job) override {
        if (hold) {
            held.push_back(std::move(job));
            return;
        }
        results.push_back(job->run());
    }
    // `hold` stays as it is, so jobs from a later pass are kept again. A job's run must not add
    // another while holding, as that would change the list during the loop.
    void runHeld() {
        for (auto& job : held) results.push_back(job->run());
        held.clear();
    }
    void dropJobs(uint64_t) override {}
    void removeFileJobs(uint64_t, const TJUXStringW&) override {}
    void suspendShare(uint64_t) override {}
    void resumeShare(uint64_t) override {}
    uint64_t releaseWaitingJobs(uint64_t) override { return 0; }
    void getShareTotals(uint64_t, std::set<uint64_t>&, uint64_t& bytes, uint64_t& count) override {
        bytes = 0;
        count = 0;
    }

    IFSStorageTransfers* transfers = nullptr;
    EventManager* events = nullptr;
    bool hold = false;
    std::vector<std::unique_ptr<IFSUploadJob>> held;
    std::vector<bool> results;
};

// Stands in for the download side: it records each remote change as a line of text and starts no
// download.
class RemoteChanges : public IFSStorageChangeManager {
public:
    bool handleRemoteChange(const FileState& remote, uint64_t sourceClientId, uint64_t rowId) override {
        // A folder named Photos from the storage gives "dir Photos from storage row 0". Any other
        // source shows as "from ?", so a wrong source id fails the comparison.
        seen.push_back(std::string(remote.directory ? "dir " : "file ") + Text(remote.path) +
                       (sourceClientId == VersionVector::kStorageClientId ? " from storage" : " from ?") + " row " +
                       std::to_string(rowId));
        return true;
    }
    void resumeSavedJobs(uint64_t) override {}
    void abortStorageJobs(uint64_t) override {}
    std::map<uint64_t, uint64_t> getShareSizes() override { return {}; }
    std::vector<std::string> seen;
};

class Keys : public IFSShareKeySource {
public:
    // The same fixed 32 byte key for every share, so uploads do not depend on a key exchange.
    bool GetShareDataKey(uint64_t, FSShareDataKey& key) override {
        const BYTE bytes[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
        return key.Assign(bytes, sizeof bytes);
    }
};

class StoragePeerLiveTest : public vesku::test::LiveServiceTest {
protected:
    // Peer, transfer and queue need each other: the peer is given the queue, the transfer the
    // peer, and the queue the transfer. The queue is a member and exists already, so the peer is
    // built first, then the transfer, and the queue gets its pointers last.
    void SetUp() override {
        LiveServiceTest::SetUp();
        std::filesystem::create_directories(folder);
        hostA.SetShare(kLiveShare, Wide(folder));
        // The database must be open before the share is inserted, as the share collection works on
        // it.
        ASSERT_TRUE(db.open());
        errors = std::make_unique<vesku::test::RecordingErrorCounter>();
        ShareInfo share = LiveShareInfo(folder);
        shares.InsertShare(share);
        webSite = Caller<CFSWebSite>(&hostA);
        storage = Caller<CFSStorageOperations>(&hostA);
        StorageTransferServices transferServices;
        transferServices.peer = nullptr;  // set below, once the peer exists
        transferServices.keys = &keys;
        transferServices.storage = storage.get();
        transferServices.database = &db;
        transferServices.events = &hub;
        transferServices.shares = &shares;
        StoragePeerServices services;
        services.database = &db;
        services.shares = &shares;
        services.events = &hub;
        services.changeManager = &remote;
        services.uploadQueue = &queue;
        // One object serves as both queue and job factory, so a job made for an echo comes
        // straight back to its addJob.
        services.uploadJobs = &queue;
        services.storageOperations = storage.get();
        services.requestThread = &request;
        services.appThread = &app;
        peer = std::make_unique<StoragePeer>(services);
        // Has to be filled in before the transfer is constructed from this struct on the next
        // line.
        transferServices.peer = peer.get();
        transfer = std::make_unique<StorageTransfer>(transferServices);
        queue.transfers = transfer.get();
        queue.events = &hub;
        peer->init(nullptr, webSite.get());
        ASSERT_TRUE(peer->startPeer());
        // The thread double runs its work only when pumped, here on the test's own thread, so
        // start-up is over before a test body begins.
        request.pump();  // onStart: a "Startup" sync of every share
    }
    void TearDown() override {
        // The peer goes first, while the database, events and queue it was given are still there;
        // the database is closed last.
        peer.reset();
        errors.reset();
        db.close();
    }

    // Writes the file and records it as a new local version, not yet on the storage.
    FileState Record(const std::string& path, const std::string& contents) {
        vesku::test::WriteTextAt(folder / path, contents, kLiveFileTime);
        FileState state(0, kLiveShare, W(path), false, false, contents.size(), 0, kLiveFileTime);
        // Inserting and then updating puts the entry in the database as a local change. The
        // returned state is the one passed through both calls, so a test can compare its dbVersion
        // with that of a later job.
        db.insertFileEntry(state);
        db.updateFileState(state);
        return state;
    }

    // Members are destroyed in reverse order, so a member that refers to another must be declared
    // after it: `shares` uses `db` and `hub`, and `peer` at the end uses nearly all of them.
    std::filesystem::path folder = scratch.path() / "Docs";
    DatabaseSerialization db{W(":memory:")};
    std::unique_ptr<vesku::test::RecordingErrorCounter> errors;
    EventManager hub;
    CFSShareCollection shares{db, hub};
    std::unique_ptr<CFSWebSite> webSite;
    std::unique_ptr<CFSStorageOperations> storage;
    Keys keys;
    RemoteChanges remote;
    std::unique_ptr<StorageTransfer> transfer;
    QueueDouble queue;
    vesku::test::PumpedThread request{"Storage Peer Request Thread"};
    vesku::test::PumpedThread app{"APP_THREAD"};
    std::unique_ptr<StoragePeer> peer;
};

TEST_F(StoragePeerLiveTest, RecordedChangeGoesOutAndItsUploadPutsItOnTheStorage) {
    Record("report.txt", "quarterly figures");
    // With `hold` off, this one call covers the whole round: the change is sent, the echo becomes
    // a job, and the job uploads and marks the entry.
    peer->onSyncTimer();
    // One request with one path: the start-up sync in SetUp sent no transactions of its own.
    EXPECT_THAT(SentPaths(Requests()), ElementsAre(ElementsAre("report.txt")));
    EXPECT_THAT(queue.results, ElementsAre(true));
    EXPECT_THAT(NotOnStorage(db, kLiveShare), IsEmpty());
    EXPECT_EQ(peer->retryCountForTesting(), 0u);
    EXPECT_EQ(errors->Errors().size(), 0u);
}

TEST_F(StoragePeerLiveTest, LostTransactionIsSentAgainAfterAStopAndStart) {
    // Holding the job opens a gap between echo and upload, in which the service can be made to
    // lose the transaction.
    queue.hold = true;
    const FileState recorded = Record("notes.txt", "first draft");
    peer->onSyncTimer();
    ASSERT_EQ(queue.held.size(), 1u);
    // Taken from the queued job, so it is the service's id and the one the fake knows.
    const uint64_t lost = queue.held[0]->fileState().transactionId;
    Control("{\"cmd\":\"drop_transaction\",\"tx_id\":" + std::to_string(lost) + "}");
    queue.runHeld();  // 1058: done for the job, the change pending again, not on the storage
    app.pump();       // the job's report ends the share's wait for its upload
    EXPECT_THAT(queue.results, ElementsAre(true));
    // Handled by the peer, not by the job: the job's result is true, yet the change waits here to
    // be sent again.
    EXPECT_EQ(peer->pendingCountForTesting(kLiveShare), 1u);
    EXPECT_THAT(NotOnStorage(db, kLiveShare), ElementsAre("notes.txt"));

    peer->stop();
    ASSERT_TRUE(peer->startPeer());
    request.pump();
    peer->onSyncTimer();
    // The held list was emptied by runHeld, so this single job comes from the new pass.
    ASSERT_EQ(queue.held.size(), 1u);
    // The same change under a new id: the service has assigned a fresh transaction, while the
    // local version stays the one recorded at the start.
    EXPECT_NE(queue.held[0]->fileState().transactionId, lost);
    EXPECT_EQ(queue.held[0]->fileState().dbVersion, recorded.dbVersion);
    queue.runHeld();
    EXPECT_THAT(queue.results, ElementsAre(true, true));
    EXPECT_THAT(SentPaths(Requests()), ElementsAre(ElementsAre("notes.txt"), ElementsAre("notes.txt")));
    EXPECT_THAT(NotOnStorage(db, kLiveShare), IsEmpty());
}

TEST_F(StoragePeerLiveTest, AnotherHostsFolderComesBackInTheDownloadQueue) {
    auto hostBSync = Caller<CFSStorageOperations>(&hostB);
    SynchronizeTransactionsInput input;
    TransactionWS folderWrite;
    folderWrite.TransactionId = 1;
    folderWrite.DBVersion = 1;
    // Sent as host B through its own caller, so to the peer on host A this is a change from
    // elsewhere.
    folderWrite.Network = FSNetworkInfoOfShare(&hostB, kLiveShare);
    folderWrite.VersionVector.append(88, 1);
    // A folder has no content, so neither size nor hash is set and no upload follows.
    folderWrite.File.IsFile = false;
    folderWrite.File.LastModifiedDate = kLiveFileTime;
    folderWrite.File.FullPath = W("Photos");
    input.Transactions.push_back(folderWrite);
    SynchronizeTransactionsAnswer answer;
    DWORD status = 9;
    ASSERT_TRUE(hostBSync->SynchronizeTransactionsV3({kLiveShare}, input, answer, &status));

    peer->onSyncTimer();
    EXPECT_THAT(remote.seen, ElementsAre("dir Photos from storage row 0"));
    // Asks for the download queue a second time. Had the peer not moved its point past the first
    // answer, Photos would be listed twice.
    peer->downloadQueueNeeded(kLiveShare, u"again");
    peer->onSyncTimer();  // asked from the new point: nothing again
    EXPECT_THAT(remote.seen, ElementsAre("dir Photos from storage row 0"));
}

}  // namespace
