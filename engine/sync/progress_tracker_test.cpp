/*
 * Drives running transfers and queue totals through the tracker by hand, then compares the
 * resulting sums and events with worked figures. The tracker fires into the event hub, the hub
 * queues to the sink's thread, and nothing arrives there until a test pumps it, so a test acts,
 * calls the tick, takes the events and then asserts. Except where Create itself is under test, the
 * tick is called directly and no time has to pass. The last test replaces this single-threaded
 * order with real threads and checks the sums alone.
 */
#include "engine/sync/progress_tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/framework/event_hub.h"
#include "engine/state/version_vector.h"
#include "engine/sync/sync_seams.h"
#include "tests/support/fake_clock.h"
#include "tests/support/pumped_thread.h"
#include "tests/support/wide_text.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

// The ElementsAre checks list shares and peers by ascending id, so kShare must stay below
// kOtherShare and kPeerA below kPeerB if these values change.
constexpr uint64_t kStorage = VersionVector::kStorageClientId;
constexpr uint64_t kShare = 7;
constexpr uint64_t kOtherShare = 8;
constexpr uint64_t kPeerA = 200;
constexpr uint64_t kPeerB = 300;

TJUXStringW W(const std::string& text) { return TJUXStringW(vesku::test::Wide(text).c_str()); }
std::string Text(const TJUXStringW& text) {
    return vesku::test::Narrow(std::u16string_view(text.CStr(), text.GetLength()));
}

// Receives the tracker's three events on a thread the test pumps.
class EventSink {
public:
    // Each slot of m_ids belongs to one event type; the destructor has to remove slot 0, 1 and 2
    // with the same types in the same order.
    explicit EventSink(EventManager& events) : m_events(events) {
        m_ids[0] = events.AddListener(&thread, this, &EventSink::onProgress);
        m_ids[1] = events.AddListener(&thread, this, &EventSink::onStatus);
        m_ids[2] = events.AddListener(&thread, this, &EventSink::onDownSync);
    }
    // The body runs before the members are destroyed, so the listeners are gone from the hub
    // before the thread they deliver on.
    ~EventSink() {
        m_events.RemoveListener<TransferProgressChangedEvent>(m_ids[0]);
        m_events.RemoveListener<SyncStatusChangedEvent>(m_ids[1]);
        m_events.RemoveListener<DownSyncStatusChangedEvent>(m_ids[2]);
    }
    void onProgress(const TransferProgressChangedEvent& event) { progress.push_back(event); }
    void onStatus(const SyncStatusChangedEvent& event) { status.push_back(event); }
    void onDownSync(const DownSyncStatusChangedEvent& event) { downSync.push_back(event); }

    // Delivers what was fired so far.
    void Take() { thread.pump(); }
    // Delivers and forgets it.
    void Clear() {
        // Delivery comes first: an event still queued when the vectors are emptied would turn up
        // in the next Take and be counted against the following step.
        Take();
        progress.clear();
        status.clear();
        downSync.clear();
    }
    // The files of the share's events, as "path total/remaining".
    static std::vector<std::string> Files(const TransferProgressChangedEvent& event) {
        std::vector<std::string> files;
        for (const auto& [path, bytes] : event.files) {
            files.push_back(Text(path) + " " + std::to_string(bytes.total) + "/" + std::to_string(bytes.remaining));
        }
        return files;
    }

    vesku::test::PumpedThread thread{"sink"};
    std::vector<TransferProgressChangedEvent> progress;
    std::vector<SyncStatusChangedEvent> status;
    std::vector<DownSyncStatusChangedEvent> downSync;

private:
    EventManager& m_events;
    int32_t m_ids[3] = {};
};

class ProgressTrackerTest : public testing::Test {
protected:
    // Starts the threads only. Create is not called here, so no tick is armed and a batched event
    // appears only when a test calls onTimer.
    void SetUp() override {
        app.start();
        sink.thread.start();
    }
    // The share is fixed to kShare; tests that need a job in another share use the overload taking
    // plain ids and bytes.
    static std::unique_ptr<ExecutorJob> Job(uint64_t source, uint64_t size = 0) {
        auto job = std::make_unique<ExecutorJob>();
        job->sourceClientId = source;
        job->remote.shareId = kShare;
        job->remote.size = size;
        return job;
    }

    // Declaration order matters, because destruction runs backwards: the tracker goes first, while
    // "APP_THREAD" can still take the cancelling of its tick, then the sink leaves the hub, and
    // the hub and clock go last.
    vesku::test::FakeClock clock;
    EventManager events;
    vesku::test::PumpedThread app{"APP_THREAD"};
    EventSink sink{events};
    ProgressTracker tracker{events, app};
};

// Two sources of one path share a file entry, but each peer keeps its own sum. A has 100 - 20 = 80
// left and B 100 - 61 = 39; the entry shows the averages, (100 + 100) / 2 = 100 and (80 + 39) / 2
// = 59 in whole bytes.
TEST_F(ProgressTrackerTest, TwoDownloadsOfOnePathFromTwoPeersShowAsOneEntryWithTheAverages) {
    TrackedTransfer fromA(&tracker, kShare, kPeerA, W("a.txt"), 100, TransferDirection::kDownload);
    TrackedTransfer fromB(&tracker, kShare, kPeerB, W("a.txt"), 100, TransferDirection::kDownload);
    TrackedTransfer upload(&tracker, kShare, kStorage, W("b.txt"), 10, TransferDirection::kUpload);
    // Constructing a transfer publishes nothing, so these three reports account for exactly three
    // events.
    fromA.reportTransferred(20);
    fromB.reportTransferred(61);
    upload.reportTransferred(3);
    sink.Take();
    ASSERT_EQ(sink.progress.size(), 3u) << "every report publishes its share at once";
    const TransferProgressChangedEvent& last = sink.progress.back();
    EXPECT_EQ(last.shareId, kShare);
    EXPECT_THAT(EventSink::Files(last), ElementsAre("a.txt 100/59", "b.txt 10/7"));
    EXPECT_THAT(last.downloadingPeers, ElementsAre(kPeerA, kPeerB));
    EXPECT_THAT(last.uploadingPeers, ElementsAre(kStorage));
    EXPECT_EQ(tracker.getClientRemaining(kPeerA), 80u);
    EXPECT_EQ(tracker.getClientRemaining(kPeerB), 39u);
}

TEST_F(ProgressTrackerTest, ATransferAtZeroIsReportedOnceThenDroppedAndTheNextTickEndsTheShare) {
    TrackedTransfer done(&tracker, kShare, kPeerA, W("done.txt"), 10, TransferDirection::kDownload);
    TrackedTransfer other(&tracker, kOtherShare, kPeerA, W("other.txt"), 10, TransferDirection::kDownload);
    // Leaves 9 bytes running in the other share, which the tick must therefore not announce as
    // ended.
    other.reportTransferred(1);
    done.reportTransferred(4);
    // 10 - 4 - 6 = 0: this report still publishes, and the snapshot is dropped without a call to
    // remove().
    done.reportTransferred(6);
    EXPECT_EQ(tracker.runningCountForTesting(kShare), 0u);
    sink.Clear();
    tracker.onTimer();
    sink.Take();
    ASSERT_EQ(sink.progress.size(), 1u) << "only the share whose last transfer ended";
    EXPECT_EQ(sink.progress[0].shareId, kShare);
    EXPECT_THAT(sink.progress[0].files, IsEmpty());
    EXPECT_THAT(sink.progress[0].downloadingPeers, IsEmpty());
    EXPECT_THAT(sink.progress[0].uploadingPeers, IsEmpty());

    sink.Clear();
    // Nothing has ended since the previous tick. A repeated end event would sit in the queue
    // beside the next report and make the count below 2.
    tracker.onTimer();
    TrackedTransfer next(&tracker, kShare, kPeerB, W("next.txt"), 10, TransferDirection::kDownload);
    next.reportTransferred(2);
    sink.Take();
    ASSERT_EQ(sink.progress.size(), 1u) << "an ended share is published once";
    EXPECT_THAT(EventSink::Files(sink.progress[0]), ElementsAre("next.txt 10/8"));
}

// Follows the clamp: 100 - 30 = 70, then 90 provisional bytes take the remainder to 0 while the
// full 90 is kept. The next report first returns them, 0 + 90 = 90, and then takes its own 10,
// leaving 80.
TEST_F(ProgressTrackerTest, ProvisionalBeyondTheRemainingBytesIsAddedBackByTheNextReport) {
    TrackedTransfer delta(&tracker, kShare, kPeerA, W("big.bin"), 100, TransferDirection::kUpload);
    delta.reportTransferred(30);
    delta.reportProvisional(90);
    EXPECT_EQ(delta.snapshot().remainingBytes, 0u);
    EXPECT_EQ(delta.snapshot().provisionalBytes, 90u);
    delta.reportTransferred(10);
    EXPECT_EQ(delta.snapshot().remainingBytes, 80u);
    EXPECT_EQ(delta.snapshot().provisionalBytes, 0u);
    sink.Take();
    ASSERT_GE(sink.progress.size(), 3u);
    EXPECT_THAT(EventSink::Files(sink.progress[1]), ElementsAre("big.bin 100/0"));
    EXPECT_THAT(EventSink::Files(sink.progress.back()), ElementsAre("big.bin 100/80"));
    EXPECT_EQ(tracker.getClientRemaining(kPeerA), 80u);
}

TEST_F(ProgressTrackerTest, SyncStatusIsPublishedAtMostOncePerTickAndOnlyAfterAChange) {
    // Uses up the first tick and discards its events, so that the counts below come only from the
    // changes that follow.
    tracker.onTimer();
    sink.Clear();
    tracker.setUploadQueue(kStorage, kShare, 100, 3);
    tracker.setUploadQueue(kPeerA, kShare, 5, 1);
    tracker.setDownloadQueue(kPeerA, kShare, 50, 2);
    tracker.addDownloadJob(kPeerB, kShare, 7);
    tracker.setUploadQueue(kStorage, kOtherShare, 1, 1);
    tracker.onTimer();
    tracker.onTimer();
    sink.Take();
    ASSERT_EQ(sink.status.size(), 1u);
    // The counts are upload items and bytes, then download items and bytes. Uploads add up over
    // destinations, 3 + 1 items and 100 + 5 bytes; downloads add the peer's window to the queued
    // job, 2 + 1 items and 50 + 7 bytes.
    EXPECT_THAT(sink.status[0].shares, ElementsAre(Pair(kShare, SyncStatusCounts{4, 105, 3, 57}),
                                                   Pair(kOtherShare, SyncStatusCounts{1, 1, 0, 0})));

    sink.Clear();
    // A setter replaces the destination's earlier figures instead of adding to them, so only the
    // peer's 1 item of 5 bytes is left to upload.
    tracker.setUploadQueue(kStorage, kShare, 0, 0);
    tracker.onTimer();
    sink.Take();
    ASSERT_EQ(sink.status.size(), 1u);
    EXPECT_EQ(sink.status[0].shares.at(kShare), (SyncStatusCounts{1, 5, 3, 57}));
}

TEST_F(ProgressTrackerTest, DownSyncStatusCarriesOnlyTheTotalsChangedSinceTheLastTick) {
    tracker.addDownloadJob(kPeerA, kShare, 10);
    tracker.addDownloadJob(kPeerA, kShare, 5);
    tracker.addDownloadJob(kPeerB, kOtherShare, 7);
    tracker.onTimer();
    // The source's totals go from 2 jobs and 15 bytes to 1 and 5. The second event carries the new
    // totals, not the difference, and leaves out the unchanged peer; the third tick has nothing to
    // send.
    tracker.removeDownloadJob(kPeerA, kShare, 10);
    tracker.onTimer();
    tracker.onTimer();
    sink.Take();
    ASSERT_EQ(sink.downSync.size(), 2u);
    EXPECT_THAT(sink.downSync[0].clients,
                ElementsAre(Pair(kPeerA, ElementsAre(DownSyncStatusEntry{kShare, 2, 15})),
                            Pair(kPeerB, ElementsAre(DownSyncStatusEntry{kOtherShare, 1, 7}))));
    EXPECT_THAT(sink.downSync[1].clients, ElementsAre(Pair(kPeerA, ElementsAre(DownSyncStatusEntry{kShare, 1, 5}))));
}

// Bytes and count are clamped separately. In the row {5, 10}, the first removal takes the count
// from 1 to 0 and the bytes from 5 to 0 rather than wrapping; the second finds both at 0 already.
TEST_F(ProgressTrackerTest, RemovingADownloadJobNeverGoesBelowZero) {
    struct Row {
        uint64_t added;    // bytes of one job added first (0: none)
        uint64_t removed;  // bytes of the job removed
    } rows[] = {{0, 10}, {5, 10}, {10, 10}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.added);
        ProgressTracker fresh(events, app);
        if (row.added != 0) fresh.addDownloadJob(*Job(kPeerA, row.added));
        fresh.removeDownloadJob(*Job(kPeerA, row.removed));
        fresh.removeDownloadJob(*Job(kPeerA, row.removed));
        // at() throws for an unknown share, so even a removal from an empty queue has to leave an
        // entry of zeros behind.
        EXPECT_EQ(fresh.shareTotalsForTesting().at(kShare), (SyncStatusCounts{0, 0, 0, 0}));
    }
}

TEST_F(ProgressTrackerTest, RemovingAClientKeepsItsDownloadJobs) {
    tracker.addDownloadJob(*Job(kPeerA, 10));
    tracker.setDownloadQueue(kPeerA, kShare, 100, 3);
    tracker.setUploadQueue(kPeerA, kShare, 7, 1);
    tracker.setUploadQueue(kPeerB, kShare, 2, 2);
    tracker.removeClient(kPeerA);
    // What remains is the other peer's upload total, 2 items of 2 bytes, and the removed peer's
    // one job of 10 bytes; its window of 3 items and its upload total are gone.
    EXPECT_EQ(tracker.shareTotalsForTesting().at(kShare), (SyncStatusCounts{2, 2, 1, 10}));
}

// Each client's sum is the remaining bytes of its running transfers, whatever ended how.
TEST_F(ProgressTrackerTest, ClientRemainingCountsOnlyRunningTransfersAfterAbortsAndRetries) {
    TrackedTransfer aborted(&tracker, kShare, kStorage, W("aborted.txt"), 100, TransferDirection::kUpload);
    aborted.reportTransferred(40);
    aborted.remove();  // the run ended without finishing
    EXPECT_EQ(tracker.getClientRemaining(kStorage), 0u);

    TrackedTransfer retried(&tracker, kShare, kStorage, W("retried.txt"), 50, TransferDirection::kUpload);
    TrackedTransfer running(&tracker, kShare, kStorage, W("running.txt"), 30, TransferDirection::kUpload);
    running.reportTransferred(10);
    retried.reportTransferred(10);
    retried.remove();  // failed
    // 40 bytes left with the failed transfer, so only the running one's 30 - 10 = 20 count.
    EXPECT_EQ(tracker.getClientRemaining(kStorage), 20u);
    // Not published, so the sum stays at 20 until the next report brings in 50 - 5 = 45, which
    // makes 65.
    retried.restart();  // its next attempt
    retried.reportTransferred(5);
    EXPECT_EQ(tracker.getClientRemaining(kStorage), 65u);
    retried.setRemaining(0);  // done
    running.setRemaining(0);
    EXPECT_EQ(tracker.getClientRemaining(kStorage), 0u);
    // The 60 bytes of this transfer left the sum at remove(); ending it again must not subtract
    // them a second time.
    aborted.setRemaining(0);  // the aborted job is destroyed
    EXPECT_EQ(tracker.getClientRemaining(kStorage), 0u);
}

TEST_F(ProgressTrackerTest, CompareByProgressPutsTheBusierSourceFirst) {
    TrackedTransfer fromA(&tracker, kShare, kPeerA, W("a"), 100, TransferDirection::kDownload);
    TrackedTransfer fromB(&tracker, kShare, kPeerB, W("b"), 100, TransferDirection::kDownload);
    fromA.reportTransferred(10);  // 90 left
    fromB.reportTransferred(50);  // 50 left
    struct Row {
        uint64_t a, b;
        // Client 999 has no transfers and counts as 0 bytes: it ties with the equally idle storage
        // and sorts after a peer with 50 left.
        int expected;
    } rows[] = {{kPeerA, kPeerB, -1}, {kPeerB, kPeerA, 1}, {kPeerA, kPeerA, 0}, {kStorage, 999, 0}, {999, kPeerB, 1}};
    for (const Row& row : rows) {
        EXPECT_EQ(tracker.compareByProgress(*Job(row.a), *Job(row.b)), row.expected) << row.a << " vs " << row.b;
    }
}

TEST_F(ProgressTrackerTest, CreateArmsTheTickOnTheApplicationThread) {
    tracker.Create();
    tracker.Create();
    // Gives the tick a change to publish; without it, the missing event before the clock moves
    // would prove nothing.
    tracker.setUploadQueue(kStorage, kShare, 1, 1);
    app.pump();
    sink.Take();
    EXPECT_THAT(sink.status, IsEmpty());
    clock.Advance(ProgressTracker::kTickIntervalMs + 1);
    // The application thread is pumped before the sink, because the tick that runs there is what
    // posts the event.
    app.pump();
    sink.Take();
    EXPECT_EQ(sink.status.size(), 1u);
    EXPECT_EQ(app.pendingTimersForTesting(), 1u) << "a second Create arms no second tick";
}

TEST(TrackedTransferTest, IdsComeFromOneCounterAndAreNeverZero) {
    TrackedTransfer first(nullptr, 1, 2, W("a"), 1, TransferDirection::kUpload);
    TrackedTransfer second(nullptr, 1, 2, W("a"), 1, TransferDirection::kUpload);
    EXPECT_NE(first.id(), 0u);
    // Holds only while no other transfer is created in between: the counter is shared by the whole
    // process, so the test fixes the step and not the values.
    EXPECT_EQ(second.id(), first.id() + 1);
}

// Transfers reporting from their own threads while others compare sources: the sums stay exact.
TEST(ProgressTrackerConcurrentTest, ConcurrentReportsWhileCompareByProgressReads) {
    EventManager events;
    vesku::test::PumpedThread app{"APP_THREAD"};
    ProgressTracker tracker(events, app);
    constexpr int kTransfers = 8;
    constexpr int kReports = 400;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        ExecutorJob a;
        ExecutorJob b;
        a.sourceClientId = 1;
        b.sourceClientId = 2;
        while (!done.load()) {
            const int order = tracker.compareByProgress(a, b);
            EXPECT_TRUE(order >= -1 && order <= 1);
            tracker.onTimer();
        }
    });
    std::vector<std::thread> writers;
    for (int i = 0; i < kTransfers; ++i) {
        writers.emplace_back([&, i] {
            // Odd and even transfers are split over two shares and two clients, four each. The
            // total is twice the number of reports, so none reaches 0 and drops out of its
            // client's sum.
            TrackedTransfer transfer(&tracker, kShare + static_cast<uint64_t>(i % 2), 1 + static_cast<uint64_t>(i % 2),
                                     W("f" + std::to_string(i)), 2 * kReports, TransferDirection::kUpload);
            for (int r = 0; r < kReports; ++r) {
                transfer.reportTransferred(1);
                // Changes a queue total now and then, so that the reader's ticks have status to
                // publish while transfers report.
                if (r % 50 == 0) tracker.setUploadQueue(kStorage, kShare, static_cast<uint64_t>(r), 1);
            }
        });
    }
    for (auto& writer : writers) writer.join();
    // Set only after the writers are joined, which keeps the reader comparing and ticking during
    // all of their reports.
    done = true;
    reader.join();
    // Each of the client's four transfers has 800 - 400 = 400 bytes left, 1600 in all. The
    // transfer objects are already destroyed, but without remove() their snapshots stay counted.
    EXPECT_EQ(tracker.getClientRemaining(1), static_cast<uint64_t>(kTransfers / 2 * kReports));
    EXPECT_EQ(tracker.getClientRemaining(2), static_cast<uint64_t>(kTransfers / 2 * kReports));
}

}  // namespace
