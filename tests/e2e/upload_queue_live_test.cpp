// The storage peer with its real upload queue, storage upload jobs and progress tracker against the
// fake service over real HTTPS: local changes handed to the change manager go out in one pass, the
// service's upload queue becomes jobs that reach the storage smallest first (the first at once), the
// share's next changes wait until the jobs' reports clear its uploads, and a quota refusal parks the
// share until a quota change leaves room for its smallest upload. Passes and the peer's handlers run
// on the test's thread; "APP_THREAD" and the executor workers are real threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/core/share_collection.h"
#include "engine/core/web_site.h"
#include "engine/framework/callback.h"
#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/thread_pool.h"
#include "engine/state/database_serialization.h"
#include "engine/sync/change_manager.h"
#include "engine/sync/progress_tracker.h"
#include "engine/sync/storage_peer.h"
#include "engine/sync/storage_transfer.h"
#include "engine/transfer/storage_upload_job.h"
#include "engine/transfer/upload_queue.h"
#include "tests/e2e/live_service.h"
#include "tests/e2e/storage_live_support.h"
#include "tests/support/fake_sync_seams.h"
#include "tests/support/pumped_thread.h"
#include "tests/support/recording_error_counter.h"
#include "tests/support/wide_text.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using vesku::test::kLiveAccount;
using vesku::test::kLiveFileTime;
using vesku::test::kLiveShare;
using vesku::test::LiveShareInfo;
using vesku::test::NotOnStorage;
using vesku::test::SentPaths;
using vesku::test::Text;
using vesku::test::W;
using vesku::test::Wide;

constexpr uint64_t kStorage = VersionVector::kStorageClientId;

class Keys : public IFSShareKeySource {
public:
    bool GetShareDataKey(uint64_t, FSShareDataKey& key) override {
        const BYTE bytes[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
        return key.Assign(bytes, sizeof bytes);
    }
};

// How often the progress events showed each file in upload to the storage (the cipher stream's
// reports, then the job's end), on a thread the test pumps.
struct ProgressSink {
    void onProgress(const TransferProgressChangedEvent& event) {
        if (event.uploadingPeers.count(kStorage) == 0) return;
        for (const auto& [path, bytes] : event.files) ++shown[Text(path)];
    }
    std::map<std::string, int> shown;
};

class UploadQueueLiveTest : public vesku::test::LiveServiceTest {
protected:
    void SetUp() override {
        LiveServiceTest::SetUp();
        std::filesystem::create_directories(folder);
        hostA.SetShare(kLiveShare, Wide(folder));
        ASSERT_TRUE(db.open());
        errors = std::make_unique<vesku::test::RecordingErrorCounter>();
        ShareInfo share = LiveShareInfo(folder);
        shares.InsertShare(share);
        webSite = Caller<CFSWebSite>(&hostA);
        storage = Caller<CFSStorageOperations>(&hostA);
        app.start();

        UploadQueueServices queueServices;
        queueServices.appThread = &app;
        queueServices.events = &hub;
        queueServices.pool = &pool;
        queueServices.database = &db;
        queue = std::make_unique<UploadQueue>(kStorage, UploadQueue::kStorageLimit, queueServices);
        manager = std::make_unique<ChangeManager>(db, shares, hub,
                                                  ChangeManagerSeams{&schedulers, &versions, &broadcaster, &sink});
        changes = std::make_unique<FSStorageChangeManager>(*manager);

        StorageTransferServices transferServices;
        transferServices.peer = &transferPeer;
        transferServices.keys = &keys;
        transferServices.storage = storage.get();
        transferServices.database = &db;
        transferServices.events = &hub;
        transferServices.shares = &shares;
        transfer = std::make_unique<StorageTransfer>(transferServices);
        jobs = std::make_unique<StorageUploadJobFactory>(StorageUploadJobServices{transfer.get(), &hub, &tracker});

        StoragePeerServices services;
        services.database = &db;
        services.shares = &shares;
        services.events = &hub;
        services.changeManager = changes.get();
        services.uploadQueue = queue.get();
        services.uploadJobs = jobs.get();
        services.progress = &tracker;
        services.storageOperations = storage.get();
        services.requestThread = &request;
        services.appThread = &app;
        peer = std::make_unique<StoragePeer>(services);
        sink.peer = peer.get();
        transferPeer.peer = peer.get();

        progressListener = hub.AddListener(&ui, &progress, &ProgressSink::onProgress);
        peer->init(nullptr, webSite.get());
        manager->addShare(share);
        ASSERT_TRUE(peer->startPeer());
        request.pump();  // onStart: a "Startup" sync of every share
    }
    void TearDown() override {
        hub.RemoveListener<TransferProgressChangedEvent>(progressListener);
        peer.reset();  // stops the queue, whose last jobs finish on "APP_THREAD"
        manager.reset();
        queue.reset();
        app.stop(kWaitForever);
        errors.reset();
        db.close();
    }

    // Writes the file and hands it to the change manager as a local change.
    void Change(const std::string& path, size_t size) {
        const std::string contents(size, 'x');
        vesku::test::WriteTextAt(folder / path, contents, kLiveFileTime);
        manager->handleLocalChange(FileState(0, kLiveShare, W(path), false, false, size, 0, kLiveFileTime));
    }
    // Whatever was posted to "APP_THREAD" so far has run (the jobs' reports to the peer among it).
    void FlushApp() {
        app.post(MakeCallback([] {}), true);
    }
    // The declared sizes of the uploads the storage received, in arrival order.
    std::vector<uint64_t> UploadedSizes() {
        std::vector<uint64_t> sizes;
        static const std::regex kSize("[?&]Size=([0-9]+)");
        for (const Json::Value& request : Requests()) {
            const std::string target = request["target"].asString();
            std::smatch match;
            if (target.find("UploadFileV3.aspx") == std::string::npos || !std::regex_search(target, match, kSize)) {
                continue;
            }
            sizes.push_back(std::stoull(match[1].str()));
        }
        return sizes;
    }

    std::filesystem::path folder = scratch.path() / "Docs";
    DatabaseSerialization db{W(":memory:")};
    std::unique_ptr<vesku::test::RecordingErrorCounter> errors;
    EventManager hub;
    CFSShareCollection shares{db, hub};
    std::unique_ptr<CFSWebSite> webSite;
    std::unique_ptr<CFSStorageOperations> storage;
    Keys keys;
    vesku::test::SyncTrace trace;
    vesku::test::FakeSchedulerFactory schedulers{trace};
    vesku::test::FakeVersionTracker versions{trace};
    vesku::test::FakeBroadcaster broadcaster{trace};
    StoragePeerSinkForward sink;
    ManagedThread app{TJUXStringA("APP_THREAD")};
    vesku::test::PumpedThread request{"Storage Peer Request Thread"};
    ThreadPool pool{TJUXStringA("Executor Worker")};
    ProgressTracker tracker{hub, app};
    StoragePeerTransferForward transferPeer;
    std::unique_ptr<StorageTransfer> transfer;
    std::unique_ptr<StorageUploadJobFactory> jobs;
    std::unique_ptr<UploadQueue> queue;
    std::unique_ptr<ChangeManager> manager;
    std::unique_ptr<FSStorageChangeManager> changes;
    std::unique_ptr<StoragePeer> peer;
    vesku::test::PumpedThread ui{"ui"};
    ProgressSink progress;
    int32_t progressListener = 0;
};

TEST_F(UploadQueueLiveTest, OnePassesUploadsReachTheStorageSmallestFirstAfterTheFirstAndClearTheShare) {
    // The first upload is held at the storage until the test lets it go: by then the pass has queued
    // the other three.
    Control(R"({"cmd":"fault","kind":"hold","path":"UploadFileV3.aspx","count":1})");
    Change("ten.txt", 10);
    Change("twenty.txt", 20);
    Change("one.txt", 1);
    Change("five.txt", 5);
    peer->onSyncTimer();
    EXPECT_THAT(SentPaths(Requests()), ElementsAre(ElementsAre("ten.txt", "twenty.txt", "one.txt", "five.txt")));
    Control(R"({"cmd":"wait","for":"held","count":1})");
    EXPECT_EQ(queue->countsForTesting().running, 1u) << "the first started as soon as it was queued";
    EXPECT_EQ(queue->countsForTesting().ready, 3u);

    // While the share's uploads are in flight, its passes send nothing new.
    Change("later.txt", 2);
    peer->onSyncTimer();
    for (const auto& sent : SentPaths(Requests())) EXPECT_THAT(sent, testing::Not(testing::Contains("later.txt")));

    Control(R"({"cmd":"release"})");
    ASSERT_TRUE(queue->waitFinishedForTesting(4));
    FlushApp();
    EXPECT_THAT(UploadedSizes(), ElementsAre(10u, 1u, 5u, 20u));
    EXPECT_THAT(peer->ongoingUploadsForTesting(kLiveShare), IsEmpty());
    EXPECT_THAT(NotOnStorage(db, kLiveShare), ElementsAre("later.txt"));
    EXPECT_EQ(tracker.getClientRemaining(kStorage), 0u);
    ui.start();
    ui.pump();
    for (const char* path : {"ten.txt", "twenty.txt", "one.txt", "five.txt"}) {
        EXPECT_GE(progress.shown[path], 2) << path << ": the stream's report and the job's end";
    }

    peer->onSyncTimer();  // the share is free again: its waiting change goes out
    EXPECT_THAT(SentPaths(Requests()).back(), ElementsAre("later.txt"));
    ASSERT_TRUE(queue->waitFinishedForTesting(5));
    EXPECT_THAT(NotOnStorage(db, kLiveShare), IsEmpty());
    EXPECT_EQ(errors->Errors().size(), 0u);
}

TEST_F(UploadQueueLiveTest, AQuotaRefusalParksTheShareUntilAQuotaChangeLeavesRoomForItsSmallestUpload) {
    Control(std::string(R"({"cmd":"seed","quotas":{")") + kLiveAccount + R"(":0}})");
    Change("five.txt", 5);
    peer->onSyncTimer();
    ASSERT_TRUE(queue->waitFinishedForTesting(1));
    FlushApp();
    EXPECT_TRUE(peer->inGlobalBackoffForTesting(kLiveShare));
    EXPECT_EQ(queue->countsForTesting().waiting, 1u) << "parked with its next-try time";
    app.post(MakeCallback([this] { queue->onTimer(); }), true);
    EXPECT_EQ(queue->countsForTesting().waiting, 1u) << "not due yet";

    StorageQuotaChangedEvent tooSmall;
    tooSmall.totalQuota = 100;
    tooSmall.usedFileSize = 96;  // 4 bytes free: less than the upload
    hub.fire(tooSmall);
    request.pump();
    EXPECT_TRUE(peer->inGlobalBackoffForTesting(kLiveShare));
    EXPECT_EQ(queue->countsForTesting().ready, 1u) << "released, but the share stays suspended";
    EXPECT_EQ(queue->countsForTesting().running, 0u);

    Control(std::string(R"({"cmd":"seed","quotas":{")") + kLiveAccount + R"(":1000000}})");
    StorageQuotaChangedEvent roomy;
    roomy.totalQuota = 1000000;
    hub.fire(roomy);
    request.pump();  // resumes the share: its upload starts at once
    EXPECT_FALSE(peer->inGlobalBackoffForTesting(kLiveShare));
    ASSERT_TRUE(queue->waitFinishedForTesting(2));
    EXPECT_THAT(UploadedSizes(), ElementsAre(5u, 5u));
    EXPECT_THAT(NotOnStorage(db, kLiveShare), IsEmpty());
}

}  // namespace
