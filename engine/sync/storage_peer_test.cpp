/*
 * Exercises the storage peer and its store of pending changes from outside: a test scripts the web
 * service's answers, makes local changes or fires events, lets a pass come due, and then compares
 * the calls sent, the trace of the recording doubles, the log lines and the error counts. Answers
 * are used in the order they were queued, so each test queues them before the pass that needs
 * them, the latest ids ahead of the synchronisation. Events and posted work take effect when the
 * receiving thread is pumped. The last two tests use a real thread instead, to run the peer
 * against concurrent callers.
 */
#include "engine/sync/storage_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "engine/framework/share_events.h"
#include "engine/state/fs_file.h"
#include "engine/sync/change_manager.h"
#include "engine/sync/storage_peer_test_harness.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using vesku::test::StoragePeerTest;
using vesku::test::SyncTrace;
using vesku::test::TimeAt;
using vesku::test::W;

// ---- PendingChangeStore ----

FileState Pending(const std::string& path, uint64_t dbVersion, uint64_t share = 7, bool deleted = false,
                  bool directory = false, uint64_t size = 10) {
    // Every entry gets the same time, so store tests differ only in path, version, share, kind and
    // size.
    return FileState(0, share, W(path), deleted, directory, size, dbVersion, TimeAt(60));
}

// Empties the share as it reads: each takeLowest removes the entry it returns, and false ends the
// loop. The result is therefore in the order the store gives changes out, and a second call for
// the same share would return nothing.
std::vector<std::string> Drain(PendingChangeStore& store, uint64_t share) {
    std::vector<std::string> taken;
    FileState change;
    while (store.takeLowest(share, change)) {
        taken.push_back(SyncTrace::text(change.path) + " v" + std::to_string(change.dbVersion));
    }
    return taken;
}

// add returns true only when the share gains an entry. A replacement and a drop both return false,
// so the return value alone does not tell them apart; the drained versions at the end do.
TEST(PendingChangeStore, NewerVersionReplacesOlderIsDropped) {
    PendingChangeStore store;
    EXPECT_TRUE(store.isEmpty());
    EXPECT_TRUE(store.add(Pending("a.txt", 5)));
    EXPECT_TRUE(store.add(Pending("b.txt", 3)));
    EXPECT_FALSE(store.add(Pending("a.txt", 8)));  // replaces v5
    EXPECT_FALSE(store.add(Pending("a.txt", 6)));  // older than v8: dropped
    EXPECT_FALSE(store.add(Pending("a.txt", 8)));  // the same version: dropped
    // One entry whatever its spelling: an older write under another spelling is dropped, a newer one
    // (the entry respelt) replaces the change pending under the old spelling.
    EXPECT_FALSE(store.add(Pending("A.txt", 4)));
    EXPECT_FALSE(store.add(Pending("A.txt", 9)));
    EXPECT_FALSE(store.isEmpty());
    // Seven adds leave two entries, one for b.txt and one for both spellings of a.txt.
    EXPECT_EQ(store.size(7), 2u);
    // The order is by version and not by time of adding: b.txt v3 leaves first although a.txt was
    // added before it. The entry carries the spelling of the version that won.
    EXPECT_THAT(Drain(store, 7), ElementsAre("b.txt v3", "A.txt v9"));
    EXPECT_TRUE(store.isEmpty());
}

// Only files with a body to send count. In share 7 that is a.txt with 100 bytes and b.txt with the
// 7 bytes of its newer version, so 2 files and 107 bytes; the deletion, the folder and the file of
// share 9 add nothing.
TEST(PendingChangeStore, CountUploadsCountsLiveFilesOfTheShareOnly) {
    PendingChangeStore store;
    store.add(Pending("a.txt", 1, 7, false, false, 100));
    store.add(Pending("b.txt", 2, 7, false, false, 23));
    store.add(Pending("gone.txt", 3, 7, true, false, 0));
    store.add(Pending("folder", 4, 7, false, true, 0));
    store.add(Pending("other.txt", 5, 9, false, false, 1000));
    store.add(Pending("b.txt", 6, 7, false, false, 7));  // replaces the 23 bytes
    uint64_t count = 0;
    uint64_t bytes = 0;
    store.countUploads(7, count, bytes);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(bytes, 107u);
    // The outputs still hold 2 and 107 here, so this also shows that countUploads overwrites them,
    // with zeros for a share it has no entries of, and does not add to them.
    store.countUploads(8, count, bytes);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(bytes, 0u);
    // Removing a share also takes its deletions and folders, which countUploads leaves out. The
    // store is empty only once share 9 is removed too.
    store.removeShare(7);
    EXPECT_FALSE(store.isEmpty());
    store.removeShare(9);
    EXPECT_TRUE(store.isEmpty());
}

// ---- Local changes and parking ----

TEST_F(StoragePeerTest, LocalChangeIsPendingAndDropsQueuedUploadsOfTheFile) {
    Start();
    // Taking the trace empties it, so the later comparison sees only what the change itself caused
    // and not the calls made by the start.
    m_trace.take();
    m_peer->addLocalChange(Change("a.txt", 4));
    EXPECT_EQ(m_peer->pendingCountForTesting(kShare), 1u);
    // A queued upload of the same path would send a version that the new change has just replaced,
    // so it is removed from the queue when the change arrives and not when a pass sends it.
    EXPECT_THAT(m_trace.take(), ElementsAre("queue remove 7 a.txt"));
    EXPECT_EQ(Messages("StoragePeer", JUX_LOG_INFO).back().rfind("Local change added to StoragePeer: ", 0), 0u);
}

TEST_F(StoragePeerTest, ChangeOfAShareWithoutStorageOrWhileStoppedIsDroppedSilently) {
    JoinShare(kOther, m_root, false);
    m_peer->addLocalChange(Change("early.txt", 1));  // not started: stopped
    Start();
    m_log.Clear();
    m_trace.take();
    m_peer->addLocalChange(Change("x.txt", 2, kOther));
    // early.txt belongs to a share that has storage, yet it is not held back for the start that
    // follows. A change made while the peer is stopped reaches the storage later through the
    // database entries that the first pass reads.
    EXPECT_EQ(m_peer->pendingCountForTesting(kShare), 0u);
    EXPECT_EQ(m_peer->pendingCountForTesting(kOther), 0u);
    EXPECT_THAT(m_trace.take(), IsEmpty());
    EXPECT_THAT(Messages("StoragePeer", JUX_LOG_DEBUG), IsEmpty());
}

// A merged change does not count as pending while it is parked, so on its own it gives a pass
// nothing to send.
TEST_F(StoragePeerTest, MergedChangeParksWhileNothingElseIsPending) {
    Start();
    m_peer->addMergedLocalChange(Change("merged.txt", 3));
    EXPECT_EQ(m_peer->parkedCountForTesting(), 1u);
    EXPECT_EQ(m_peer->pendingCountForTesting(kShare), 0u);
    // A pass with nothing else pending leaves it parked and sends nothing.
    AnswerLatest({{kShare, 0}});
    AnswerSync();
    Pass();
    // The two calls are the latest ids and one synchronisation. The second goes out without
    // changes because the start also asked for the download queues.
    ASSERT_EQ(Calls().size(), 2u);
    EXPECT_THAT(SentPaths(Calls()[1]), IsEmpty());
    EXPECT_EQ(m_peer->parkedCountForTesting(), 1u);
}

// addLocalChange leaves merged1.txt parked. Only merged2.txt, arriving while local.txt is pending,
// moves it: the parked change, the new merged one and the local one make 3 pending.
TEST_F(StoragePeerTest, ParkedChangesLeaveWithTheNextMergedChangeWhenSomethingIsPending) {
    Start();
    m_peer->addMergedLocalChange(Change("merged1.txt", 3));
    m_peer->addLocalChange(Change("local.txt", 4));
    m_peer->addMergedLocalChange(Change("merged2.txt", 5));
    EXPECT_EQ(m_peer->parkedCountForTesting(), 0u);
    EXPECT_EQ(m_peer->pendingCountForTesting(kShare), 3u);
}

TEST_F(StoragePeerTest, ParkedChangesLeaveWithADownloadQueueRequestForAllShares) {
    Start();
    m_peer->addMergedLocalChange(Change("merged.txt", 3));
    // Asking for all download queues means that the next pass will call the service anyway, so
    // parked changes become pending at once, even with no other change waiting.
    m_peer->downloadQueueNeededForAllShares(u"Neighbours request");
    EXPECT_EQ(m_peer->parkedCountForTesting(), 0u);
    EXPECT_EQ(m_peer->pendingCountForTesting(kShare), 1u);
}

TEST_F(StoragePeerTest, ParkedChangesLeaveWithAPassThatFindsOtherChangesPending) {
    Start();
    m_peer->addMergedLocalChange(Change("merged.txt", 3));
    m_peer->addLocalChange(Change("local.txt", 4));
    // The ordinary change has not released the parked one yet; the pass below does that before it
    // picks what to send.
    EXPECT_EQ(m_peer->parkedCountForTesting(), 1u);
    AnswerLatest({{kShare, 0}});
    AnswerSync();
    Pass();
    ASSERT_EQ(Calls().size(), 2u);
    // Had the parked change been released after the picking, it would have missed this request.
    // Version order puts it first, v3 before v4.
    EXPECT_THAT(SentPaths(Calls()[1]), ElementsAre("merged.txt", "local.txt"));
    EXPECT_EQ(m_peer->parkedCountForTesting(), 0u);
}

// ---- Passes ----

TEST_F(StoragePeerTest, PassesSendAtMostOneHundredChangesInTurnsOverTheShares) {
    JoinShare(kOther, m_root / "other");
    Start();
    // With the one change of the other share this makes 251, so the passes carry 100, 100 and 51.
    // Taking turns, the first pass sends f1.txt, then other.txt, then 98 more of share 7; a single
    // change of a small share does not wait behind 250 of a large one.
    for (uint64_t v = 1; v <= 250; ++v) m_peer->addLocalChange(Change("f" + std::to_string(v) + ".txt", v));
    m_peer->addLocalChange(Change("other.txt", 1, kOther));
    AnswerLatest({{kShare, 0}, {kOther, 0}});
    AnswerSync();
    Pass();
    AnswerSync();
    Pass();
    AnswerSync();
    Pass();
    Pass();  // nothing left and no download queue asked for: no call
    const auto calls = Calls();
    // One call for the latest ids and three synchronisations; the fourth pass finds nothing to do
    // and stays off the network.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].method, "latest");
    std::vector<size_t> sizes;
    for (size_t i = 1; i < calls.size(); ++i) sizes.push_back(SentPaths(calls[i]).size());
    EXPECT_THAT(sizes, ElementsAre(100u, 100u, 51u));
    const auto first = SentPaths(calls[1]);
    EXPECT_EQ(first[0], "f1.txt");
    EXPECT_EQ(first[1], "other.txt");
    EXPECT_EQ(SentPaths(calls[3]).back(), "f250.txt");
    EXPECT_THAT(SentPoints(calls[1]), ElementsAre("7:0", "9:0"));  // the download queues ride along once
    EXPECT_THAT(SentPoints(calls[2]), IsEmpty());
}

// Starts the peer and runs a first pass that sends a.txt, which the service echoes for upload as
// transaction 500.
class StoragePeerUploadTest : public StoragePeerTest {
protected:
    // Each test of this fixture begins with two calls already made and transaction 500 in flight,
    // so its own first call is number 3, at index 2.
    void SetUp() override {
        StoragePeerTest::SetUp();
        Start();
        FileState a = Change("a.txt", 1);
        m_peer->addLocalChange(a);
        AnswerLatest({{kShare, 0}});
        // The fields of an answer are the share, the transactions whose bodies the service wants,
        // the download queue, and the transaction id up to which that queue reaches.
        AnswerSync({{kShare, {Transaction(a, 500)}, {}, 0}});
        Pass();
    }
};

TEST_F(StoragePeerUploadTest, ShareWithUploadsInFlightSendsNothingNewUnlessInGlobalBackoff) {
    EXPECT_THAT(TraceWith("queue add"), ElementsAre("queue add a.txt tr 500"));
    EXPECT_THAT(m_peer->ongoingUploadsForTesting(kShare), ElementsAre(500u));

    m_peer->addLocalChange(Change("b.txt", 2));
    Pass();
    EXPECT_EQ(Calls().size(), 2u);  // b.txt waits for a.txt's upload
    EXPECT_EQ(m_peer->pendingCountForTesting(kShare), 1u);

    // Uploads of a share in global backoff are stopped for lack of space, so waiting for them
    // could hold its changes back without end. The backoff therefore lifts the hold, and b.txt
    // goes out while transaction 500 is still unfinished.
    m_peer->enterGlobalBackoff(kShare);
    AnswerSync();
    Pass();
    ASSERT_EQ(Calls().size(), 3u);
    EXPECT_THAT(SentPaths(Calls()[2]), ElementsAre("b.txt"));
}

TEST_F(StoragePeerUploadTest, ProcessedUploadTransactionEndsItsHoldOnAPP_THREAD) {
    StorageTransactionProcessedEvent processed;
    processed.shareId = kShare;
    processed.transactionId = 500;
    m_events.fire(processed);
    // Pumping the request thread first proves that the event is not delivered there; the hold ends
    // only when the app thread is pumped.
    m_request.pump();
    EXPECT_THAT(m_peer->ongoingUploadsForTesting(kShare), ElementsAre(500u));  // not heard on the request thread
    m_app.pump();
    EXPECT_THAT(m_peer->ongoingUploadsForTesting(kShare), IsEmpty());
    m_events.fire(processed);  // a repeated report changes nothing
    m_app.pump();

    // With the hold gone and no backoff entered, an ordinary pass sends the new change.
    m_peer->addLocalChange(Change("b.txt", 2));
    AnswerSync();
    Pass();
    ASSERT_EQ(Calls().size(), 3u);
    EXPECT_THAT(SentPaths(Calls()[2]), ElementsAre("b.txt"));
}

TEST_F(StoragePeerTest, FailedPassesBackOffByTheTableAndASuccessResetsTheCount) {
    Start();
    // The last wait appears twice because the table ends there: the fifth failure and every later
    // one tried here wait 1800000 ms.
    const uint32_t waits[] = {10000, 60000, 300000, 600000, 1800000, 1800000};
    AnswerFailure();  // the first pass at 3000 ms
    Pass();
    for (size_t i = 0; i < std::size(waits); ++i) {
        const size_t calls = Calls().size();
        EXPECT_EQ(m_peer->retryCountForTesting(), i + 1);
        // The clock stops 1 ms short of the wait and later moves 2 ms more. For the first wait
        // that is 9999 ms without a call and then 10001 ms with one, which pins the wait from both
        // sides.
        Elapse(waits[i] - 1);
        EXPECT_EQ(Calls().size(), calls) << "pass " << i + 2 << " came early";
        if (i + 1 < std::size(waits))
            AnswerFailure();
        else {
            AnswerLatest({{kShare, 0}});
            AnswerSync();
        }
        Elapse(2);
        // Greater than, not one more: a failing pass stops after its first call, while the
        // succeeding one makes two.
        EXPECT_GT(Calls().size(), calls) << "pass " << i + 2 << " did not come";
    }
    EXPECT_EQ(m_peer->retryCountForTesting(), 0u);
    std::vector<std::string> backoffs;
    for (const std::string& line : Messages("StoragePeer", JUX_LOG_INFO)) {
        if (line.rfind("Backoff time:", 0) == 0) backoffs.push_back(line);
    }
    EXPECT_THAT(backoffs, ElementsAre("Backoff time: Type: WEBSITE_CALL, RetryCount: 1 SleepTime: 10000",
                                      "Backoff time: Type: WEBSITE_CALL, RetryCount: 2 SleepTime: 60000",
                                      "Backoff time: Type: WEBSITE_CALL, RetryCount: 3 SleepTime: 300000",
                                      "Backoff time: Type: WEBSITE_CALL, RetryCount: 4 SleepTime: 600000",
                                      "Backoff time: Type: WEBSITE_CALL, RetryCount: 5 SleepTime: 1800000",
                                      "Backoff time: Type: WEBSITE_CALL, RetryCount: 6 SleepTime: 1800000"));
    // One failure before the loop and five inside it. Each one fails at the latest ids, the first
    // call of a pass, so both errors are counted 6 times.
    EXPECT_EQ(ErrorCount(kErrorStoragePassFailed), 6);
    EXPECT_EQ(ErrorCount(kErrorGetLatestTransactionIdFailed), 6);
    // After the success the next pass comes 3000 ms later again.
    m_peer->addLocalChange(Change("a.txt", 1));
    // No answer for the latest ids is queued, since the successful pass has already obtained them
    // and this one only synchronises.
    AnswerSync();
    const size_t calls = Calls().size();
    Pass();
    EXPECT_EQ(Calls().size(), calls + 1);
}

TEST_F(StoragePeerTest, RefusedLatestTransactionIdFailsThePassAndTheNextSuccessRereadsTheEntries) {
    FileState stored = Stored(State("kept.txt", false, false, 3, 60));  // not on the storage yet
    Start();
    AnswerRefusal(1001);
    Pass();
    ASSERT_EQ(Calls().size(), 1u);  // no synchronisation after the refusal
    EXPECT_EQ(m_peer->retryCountForTesting(), 1u);
    EXPECT_EQ(ErrorCount(kErrorGetLatestTransactionIdFailed), 1);
    EXPECT_EQ(ErrorCount(kErrorStoragePassFailed), 1);
    EXPECT_EQ(ErrorCount(kFSErrorHttpRequestFailed), 1);  // the caller counts every HTTP 400 it gets
    EXPECT_THAT(Messages("StoragePeer", JUX_LOG_ERROR),
                ElementsAre("GetLatestTransactionId failed: Host authentication failed.",
                            "Synchronization failed. Retrying with back off..."));
    // kept.txt is in the database but not pending yet: the entries are read only after the latest
    // ids have arrived, so the refused pass had no changes to put back.
    EXPECT_EQ(m_peer->pendingCountForTesting(kShare), 0u);

    AnswerLatest({{kShare, 0}});
    AnswerSync();
    Elapse(10001);
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].method, "latest");
    EXPECT_THAT(SentPaths(calls[2]), ElementsAre("kept.txt"));
    // The download queue asked for at the start is still wanted after the failed pass and goes out
    // with the first synchronisation that is sent.
    EXPECT_THAT(SentPoints(calls[2]), ElementsAre("7:0"));
    EXPECT_EQ(calls[2].body["Transactions"][0]["DBVersion"].asUInt64(), stored.dbVersion);
    EXPECT_EQ(m_peer->retryCountForTesting(), 0u);
}

TEST_F(StoragePeerTest, FailedSynchronizationPutsTheChangesBackAndAsksAgain) {
    Start();
    m_peer->addLocalChange(Change("a.txt", 1));
    AnswerLatest({{kShare, 0}});
    AnswerRefusal(300);
    Pass();
    EXPECT_EQ(ErrorCount(kErrorSynchronizeTransactionsFailed), 1);
    EXPECT_EQ(ErrorCount(kErrorStoragePassFailed), 1);
    // The pass takes changes out of the store before it calls the service, so after a refusal it
    // has to put them back or a.txt would be lost until the next read of the database.
    EXPECT_EQ(m_peer->pendingCountForTesting(kShare), 1u);
    AnswerSync();
    Elapse(10001);
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), 3u);  // the latest ids were had: only the synchronisation again
    EXPECT_EQ(calls[2].method, "sync");
    EXPECT_THAT(SentPaths(calls[2]), ElementsAre("a.txt"));
    // The request for the download queue is restored in the same way as the change. Without that
    // the retry would send a.txt but fetch nothing.
    EXPECT_THAT(SentPoints(calls[2]), ElementsAre("7:0"));
    EXPECT_THAT(Messages("StoragePeer", JUX_LOG_INFO),
                testing::Contains("SynchronizeTransactions succeeded after 2 attempts"));
}

TEST_F(StoragePeerTest, LatestTransactionIdIsKeptAndEveryEntryTheStorageLacksIsResent) {
    // A pass's bodies went up smallest first and the engine died part-way: the service holds "late.txt"
    // (the highest version) in full, "early.txt" only as a transaction still waiting for its body.
    FileState onStorage = Stored(State("old.txt", false, false, 3, 60));
    // This entry is the point of the test. Its version lies below the latest id the service
    // reports, so resending only versions above that id would skip it for good.
    FileState early = Stored(State("early.txt", false, false, 3, 60));
    FileState late = Stored(State("late.txt", false, false, 3, 60));
    FileState newer = Stored(State("new.txt", false, false, 3, 60));
    m_db.setOnStorage(kShare, onStorage.dbVersion);
    m_db.setOnStorage(kShare, late.dbVersion);
    // The case holds only if versions grow in the order of the Stored calls, so the test stops
    // here if they do not.
    ASSERT_LT(early.dbVersion, late.dbVersion);
    Start();
    AnswerLatest({{kShare, late.dbVersion}});
    AnswerSync();
    Pass();
    ASSERT_EQ(Calls().size(), 2u);
    // early.txt is below the latest id and new.txt above it, and both are sent, because the choice
    // rests on each entry's own on-storage mark. old.txt and late.txt carry the mark and stay out.
    EXPECT_THAT(SentPaths(Calls()[1]), ElementsAre("early.txt", "new.txt"));
    uint64_t latest = 0;
    // The latest id is saved as the version of a reserved client id, apart from the point up to
    // which the download queue was received.
    ASSERT_TRUE(m_db.getClientDatabaseVersion(kCloudLatestClientId, kShare, latest));
    EXPECT_EQ(latest, late.dbVersion);
    EXPECT_THAT(Messages("StoragePeer", JUX_LOG_INFO),
                testing::Contains(
                    "Latest transaction id for share:[Id 7 - Share 7], Id:" + std::to_string(late.dbVersion) + ")"));
}

// ---- Answers ----

TEST_F(StoragePeerTest, DownloadQueueGoesOutFoldersFirstAndDeletionsDeepestFirst) {
    Start();
    AnswerLatest({{kShare, 0}});
    // The service lists these in transaction order: the deletion 11, then the folders 12 and 13.
    // The peer has to reorder them, since a folder must exist before something can be created in
    // it.
    AnswerSync(
        {{kShare,
          {},
          {Transaction(Change("a/b/c.txt", 4, kShare, true), 11), Transaction(Change("a", 5, kShare, false, true), 12),
           Transaction(Change("a/b", 6, kShare, false, true), 13)},
          13}});
    m_trace.take();
    Pass();
    // The storage appears in the trace as a client with its own reserved id, as the tracker is
    // told it.
    const std::string storage = std::to_string(VersionVector::kStorageClientId);
    std::vector<std::string> handOffs;
    for (const std::string& line : m_trace.take()) {
        if (line.rfind("tracker", 0) == 0 || line.rfind("remote", 0) == 0) handOffs.push_back(line);
    }
    // Each version is noted as pending before any change is handed over.
    EXPECT_THAT(handOffs,
                ElementsAre("tracker bound 7 13", "tracker pending " + storage + " 7 v11",
                            "tracker pending " + storage + " 7 v12", "tracker pending " + storage + " 7 v13",
                            "remote dir a v12 tr 12 from storage row 0", "remote dir a/b v13 tr 13 from storage row 0",
                            "remote deleted a/b/c.txt v11 tr 11 from storage row 0"));
    // The next request asks from the new point.
    m_peer->downloadQueueNeeded(kShare, u"again");
    // The point moves to 13, the highest transaction of the answer, so none of the three is asked
    // for a second time.
    AnswerSync();
    Pass();
    ASSERT_EQ(Calls().size(), 3u);
    EXPECT_THAT(SentPoints(Calls()[2]), ElementsAre("7:13"));
}

TEST_F(StoragePeerTest, EmptyDownloadQueueKeepsThePointAndTellsTheTrackerNothing) {
    Start();
    AnswerLatest({{kShare, 0}});
    AnswerSync({{kShare, {}, {}, 0}});
    Pass();
    // A queue with entries would first give a bound, as in the test above. With no entries there
    // is nothing to expect from the storage, so the tracker gets no call at all.
    EXPECT_THAT(TraceWith("tracker"), IsEmpty());
    m_peer->downloadQueueNeeded(kShare, u"again");
    AnswerSync();
    Pass();
    ASSERT_EQ(Calls().size(), 3u);
    EXPECT_THAT(SentPoints(Calls()[2]), ElementsAre("7:0"));
}

TEST_F(StoragePeerTest, SentChangeTheServiceDoesNotEchoIsOnTheStorageAtOnce) {
    FileState stored = Stored(State("kept.txt", false, false, 3, 60));
    Start();
    AnswerLatest({{kShare, 0}});
    AnswerSync();
    Pass();
    ASSERT_EQ(Calls().size(), 2u);
    std::vector<FileState> notOnStorage;
    // An echo is the service's request for the body. Without one it already has all it needs, so
    // the entry is marked as on the storage right after the answer and is not resent at the next
    // start.
    m_db.getEntriesNotOnStorage(kShare, 0, notOnStorage);
    EXPECT_THAT(notOnStorage, IsEmpty());
    EXPECT_THAT(TraceWith("queue add"), IsEmpty());
    (void)stored;
}

TEST_F(StoragePeerTest, EchoedFolderOrDeletionIsABadTransactionAndThePassStillSucceeds) {
    Start();
    FileState file = Change("a.txt", 1);
    FileState folder = Change("d", 2, kShare, false, true, 0);
    FileState gone = Change("x.txt", 3, kShare, true, false, 0);
    for (const FileState& change : {file, folder, gone}) m_peer->addLocalChange(change);
    AnswerLatest({{kShare, 0}});
    // Only a file has a body to upload, so an echoed folder or deletion cannot become an upload
    // job. Each is logged and counted by its transaction id, and the rest of the answer is still
    // handled.
    AnswerSync({{kShare, {Transaction(file, 70), Transaction(folder, 71), Transaction(gone, 72)}, {}, 0}});
    Pass();
    EXPECT_THAT(TraceWith("queue add"), ElementsAre("queue add a.txt tr 70"));
    EXPECT_THAT(Messages("StoragePeer", JUX_LOG_ERROR), ElementsAre("Bad transaction returned from the website: 71",
                                                                    "Bad transaction returned from the website: 72"));
    EXPECT_EQ(ErrorCount(kErrorBadUploadTransaction), 2);
    EXPECT_EQ(ErrorCount(kErrorStoragePassFailed), 0);
    EXPECT_EQ(m_peer->retryCountForTesting(), 0u);
    // The bad transactions must not enter this set: no upload would ever report them as processed,
    // and the share would be held back without end.
    EXPECT_THAT(m_peer->ongoingUploadsForTesting(kShare), ElementsAre(70u));
    // The next pass is the ordinary one, 3000 ms later.
    m_peer->downloadQueueNeeded(kShare, u"test");
    AnswerSync();
    Pass();
    EXPECT_EQ(Calls().size(), 3u);
}

TEST_F(StoragePeerTest, UploadJobsCarryTheServicesTransactionAndAJobNumberEach) {
    Start();
    std::vector<uint64_t> jobIds;
    m_jobs.body = [&](vesku::test::TestUploadJob& job) {
        jobIds.push_back(job.jobId);
        // The length of the path tells the two jobs apart: a.txt has 5 characters and belongs to
        // 80, bb.txt has 6 and belongs to 81.
        EXPECT_EQ(job.state.transactionId, job.state.path.GetLength() == 5 ? 80u : 81u);
        return true;
    };
    FileState a = Change("a.txt", 1);
    FileState bb = Change("bb.txt", 2);
    m_peer->addLocalChange(a);
    m_peer->addLocalChange(bb);
    AnswerLatest({{kShare, 0}});
    AnswerSync({{kShare, {Transaction(a, 80), Transaction(bb, 81)}, {}, 0}});
    Pass();
    ASSERT_EQ(jobIds.size(), 2u);
    // Only the step between the numbers is checked. They run on for the whole process, so the
    // first one depends on the tests that ran before.
    EXPECT_EQ(jobIds[1], jobIds[0] + 1);
}

TEST_F(StoragePeerTest, LatestIdsOfSharesNotAskedAboutAreIgnored) {
    Start();
    Stored(State("mine.txt", false, false, 3, 60));
    AnswerLatest({{kShare, 0}, {kOther, 0}});
    AnswerSync();
    Pass();
    uint64_t latest = 0;
    // Share 9 has not joined, so its id in the answer is not saved and the lookup finds nothing.
    EXPECT_FALSE(m_db.getClientDatabaseVersion(kCloudLatestClientId, kOther, latest));
    EXPECT_TRUE(m_db.getClientDatabaseVersion(kCloudLatestClientId, kShare, latest));
}

// ---- Lifecycle ----

TEST_F(StoragePeerTest, StopThenStartReaddsSharesAndBeginsWithAStartupSync) {
    Start();
    // Each run arms four timers on the request thread. The same count after a restart shows that
    // the old timers were not left to run beside the new ones.
    EXPECT_EQ(m_request.pendingTimersForTesting(), 4u);
    AnswerLatest({{kShare, 0}});
    AnswerSync();
    Pass();
    m_peer->stop();
    // The prefix matches both queue start and queue stop, so one list shows their order.
    EXPECT_THAT(TraceWith("queue st"), ElementsAre("queue start", "queue stop"));
    JoinShare(kOther, m_root / "other");  // joined while stopped
    // A change made while stopped reaches the database only.
    FileState missed = Stored(State("missed.txt", false, false, 3, 60));
    m_peer->addLocalChange(missed);
    EXPECT_EQ(m_peer->pendingCountForTesting(kShare), 0u);
    m_log.Clear();

    Start();
    EXPECT_EQ(m_request.pendingTimersForTesting(), 4u);  // the frozen timers of the first run are gone
    EXPECT_THAT(m_peer->shareSetForTesting(), ElementsAre(kShare, kOther));
    EXPECT_THAT(Messages("StoragePeer", JUX_LOG_INFO),
                testing::Contains("Sync needed for all shares. Reason: Startup"));
    AnswerLatest({{kShare, 0}});
    AnswerSync();
    Pass();
    const auto calls = Calls();
    // Two calls for each run. The restart asks for the latest ids again, and it is this step that
    // makes it read the database and find missed.txt.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].method, "latest");
    EXPECT_THAT(SentPaths(calls[3]), ElementsAre("missed.txt"));
    // The trace is not emptied in this test, so it shows one resume of the saved jobs for each of
    // the two starts.
    EXPECT_THAT(TraceWith("resume saved"), ElementsAre("resume saved storage jobs", "resume saved storage jobs"));
}

TEST_F(StoragePeerTest, StartTwiceRunsOneChainAndStopBeforeOnStartStaysStopped) {
    ASSERT_TRUE(m_peer->startPeer());
    // A second start of a running peer succeeds and does nothing: one queue start and four timers,
    // not eight.
    ASSERT_TRUE(m_peer->startPeer());
    m_request.pump();
    EXPECT_EQ(m_request.pendingTimersForTesting(), 4u);
    EXPECT_THAT(TraceWith("queue start"), ElementsAre("queue start"));
    m_peer->stop();

    ASSERT_TRUE(m_peer->startPeer());
    // The stop comes while onStart is still only queued. When it runs later it has to notice that
    // its start was cancelled, or it would wake a stopped peer.
    m_peer->stop();
    m_request.start();  // as if the thread ran on: the posted onStart must not wake the peer
    m_request.pump();
    m_peer->addLocalChange(Change("a.txt", 1));
    EXPECT_EQ(m_peer->pendingCountForTesting(kShare), 0u);

    // A start, a stop before its onStart ran and a start again: two onStarts queued, one set of timers.
    ASSERT_TRUE(m_peer->startPeer());
    m_peer->stop();
    ASSERT_TRUE(m_peer->startPeer());
    m_request.pump();
    EXPECT_EQ(m_request.pendingTimersForTesting(), 4u);
    m_peer->addLocalChange(Change("a.txt", 1));
    EXPECT_EQ(m_peer->pendingCountForTesting(kShare), 1u);
}

TEST_F(StoragePeerTest, StartTakesOnlyJoinedSharesWithStorage) {
    JoinShare(kOther, m_root / "other", false);
    // This share has the same flags as one that joins in the next test, so only its joinable state
    // keeps it out.
    ShareInfo joinable(11, W("Later"), W(""), kShareJoinable, true, false);
    m_shares.InsertShare(joinable);
    Start();
    EXPECT_THAT(m_peer->shareSetForTesting(), ElementsAre(kShare));
}

TEST_F(StoragePeerTest, NewShareWithStorageJoinsAndRemovedShareLeaves) {
    Start();
    ShareAddedEvent added;
    added.share = ShareInfo(kOther, W("Other"), W((m_root / "o").string()), kShareSyncing, true, false);
    added.isNew = false;  // an announced share is not added here
    m_events.fire(added);
    m_request.pump();
    EXPECT_THAT(m_peer->shareSetForTesting(), ElementsAre(kShare));
    added.isNew = true;
    m_events.fire(added);
    m_request.pump();
    EXPECT_THAT(m_peer->shareSetForTesting(), ElementsAre(kShare, kOther));

    m_peer->addLocalChange(Change("x.txt", 1, kOther));
    // The change left pending for share 9 lets the removal show that it clears the store as well.
    m_trace.take();
    ShareRemovedEvent removed;
    removed.share = added.share;
    m_events.fire(removed);
    m_request.pump();
    EXPECT_THAT(m_peer->shareSetForTesting(), ElementsAre(kShare));
    EXPECT_EQ(m_peer->pendingCountForTesting(kOther), 0u);
    // The progress goes back to zero before the queue drops the share's uploads; otherwise the
    // tracker would go on showing a backlog for a share that has left.
    EXPECT_THAT(m_trace.take(), ElementsAre("progress storage 9 0 bytes 0 items", "queue drop 9"));
}

TEST_F(StoragePeerTest, StorageFlagOffAbortsAndRemovesOnResumesSavedJobs) {
    Start();
    ShareInfo share;
    ASSERT_TRUE(m_shares.GetShare(kShare, share));
    share.HasStorage = false;
    StorageFlagChangedForShareEvent off;
    off.share = share;
    m_trace.take();
    m_events.fire(off);
    m_request.pump();
    // Unlike the removal of a share, switching the storage off also aborts the storage jobs in the
    // change manager, since the share itself stays.
    EXPECT_THAT(m_trace.take(),
                ElementsAre("abort storage jobs 7", "progress storage 7 0 bytes 0 items", "queue drop 7"));
    EXPECT_THAT(m_peer->shareSetForTesting(), IsEmpty());

    FileState saved = Change("saved.txt", 42);
    // Saves a job as an earlier run would have left it, together with 40 as the point up to which
    // the download queue was received.
    const uint64_t row = m_db.insertJob(VersionVector::kStorageClientId, saved);
    ASSERT_NE(row, 0u);
    m_db.setClientDatabaseVersion(VersionVector::kStorageClientId, kShare, 40);
    share.HasStorage = true;
    StorageFlagChangedForShareEvent on;
    on.share = share;
    m_events.fire(on);
    m_request.pump();
    // The saved job is handed over with its row number, so the change manager can tell it from a
    // new change, which comes with row 0.
    EXPECT_THAT(m_trace.take(), ElementsAre("remote file saved.txt v42 tr 42 from storage row " + std::to_string(row)));
    EXPECT_THAT(m_peer->shareSetForTesting(), ElementsAre(kShare));
    AnswerLatest({{kShare, 0}});
    AnswerSync();
    Pass();
    ASSERT_EQ(Calls().size(), 2u);
    EXPECT_THAT(SentPoints(Calls()[1]), ElementsAre("7:40"));  // its point is read again
}

TEST_F(StoragePeerTest, MaintenanceAsksForTheLatestIdsOnceADay) {
    Start();
    AnswerLatest({{kShare, 0}});
    AnswerSync();
    Pass();
    // The pass above has already used part of the day, so its interval is taken off. The clock
    // then stands just short of the maintenance, and the next 2 ms cross the limit.
    m_clock.Advance(kStorageMaintenanceIntervalMs - kStoragePassIntervalMs - 2);
    m_request.pump();
    EXPECT_EQ(Calls().size(), 2u);
    Elapse(2);
    EXPECT_THAT(Messages("StoragePeer", JUX_LOG_DEBUG), testing::Contains("Storage maintenance triggered"));
    AnswerLatest({{kShare, 0}});
    Pass();
    // The pass asks for the latest ids and ends there: nothing is pending and maintenance does not
    // ask for a download queue.
    ASSERT_EQ(Calls().size(), 3u);
    EXPECT_EQ(Calls()[2].method, "latest");
}

// ---- Quota and progress ----

struct QuotaEvents {
    void onExceeded(const StorageQuotaExceededEvent& event) {
        seen.push_back(std::to_string(event.shareId) + (event.exceeded ? " exceeded" : " free"));
    }
    std::vector<std::string> seen;
};

TEST_F(StoragePeerTest, QuotaChangeResumesAShareOnlyWhenItsFirstUploadFits) {
    QuotaEvents events;
    // The event goes to its own hand-pumped thread, so the list stays empty until listener.pump
    // runs.
    vesku::test::PumpedThread listener("listener");
    listener.start();
    m_events.AddListener(&listener, &events, &QuotaEvents::onExceeded);
    JoinShare(kOther, m_root / "other");
    Start();
    m_peer->enterGlobalBackoff(kShare);
    m_peer->enterGlobalBackoff(kOther);
    // These are the sizes that releaseWaitingJobs reports, that is, the smallest upload of each
    // share that is ready to run.
    m_queue.firstReady[kShare] = 100;
    m_queue.firstReady[kOther] = 5000;
    m_trace.take();
    StorageQuotaChangedEvent quota;
    // 10000 less 4000 and 1000 leaves 5000 free. Share 7 needs 100 and resumes; share 9 needs
    // 5000, and an exact fit is not enough.
    quota.totalQuota = 10000;
    quota.usedFileSize = 4000;
    quota.previousVersionsSize = 1000;  // 5000 free
    m_events.fire(quota);
    m_request.pump();
    m_events.fire(quota);
    m_request.pump();
    listener.pump();
    EXPECT_THAT(events.seen, ElementsAre("7 free"));
    // The second report releases only share 9, because share 7 has left the backoff. A release
    // comes before the decision, as its result is the size to compare, so a share that stays
    // suspended is released each time.
    EXPECT_THAT(m_trace.take(), ElementsAre("queue release 7", "queue resume 7", "queue release 9", "queue release 9"));
    EXPECT_FALSE(m_peer->inGlobalBackoffForTesting(kShare));
    EXPECT_TRUE(m_peer->inGlobalBackoffForTesting(kOther));
    // One more byte gives 5001 free, which is more than the 5000 that share 9 needs.
    quota.totalQuota = 10001;
    m_events.fire(quota);
    quota.usedFileSize = 20000;  // no free space at all: nothing happens
    m_events.fire(quota);
    m_request.pump();
    listener.pump();
    EXPECT_THAT(events.seen, ElementsAre("7 free", "9 free"));
    EXPECT_THAT(Messages("StoragePeer", JUX_LOG_INFO),
                testing::Contains("Resuming global backoff for share (free space change): 9"));
}

TEST_F(StoragePeerTest, ShrinkingShareResumesWhenTheShrinkExceedsItsFirstUpload) {
    QuotaEvents events;
    vesku::test::PumpedThread listener("listener");
    listener.start();
    m_events.AddListener(&listener, &events, &QuotaEvents::onExceeded);
    // The size is set before the start so that the peer has 10000 to compare the later sizes with.
    m_changes.setSize(kShare, 10000);
    Start();
    m_peer->enterGlobalBackoff(kShare);
    m_queue.firstReady[kShare] = 3000;
    m_changes.setSize(kShare, 7000);  // 3000 less: not more than the first upload
    Elapse(kStorageBackoffCheckIntervalMs + 1);
    EXPECT_TRUE(m_peer->inGlobalBackoffForTesting(kShare));
    // Each check compares with the size seen by the check before it: from 7000 to 3000 is 4000,
    // more than the 3000 of the first upload. The earlier shrink from 10000 to 7000 was exactly
    // 3000 and did not suffice.
    m_changes.setSize(kShare, 3000);  // 4000 less than the last look
    Elapse(kStorageBackoffCheckIntervalMs + 1);
    EXPECT_FALSE(m_peer->inGlobalBackoffForTesting(kShare));
    listener.pump();
    EXPECT_THAT(events.seen, ElementsAre("7 free"));
    EXPECT_THAT(TraceWith("queue res"), ElementsAre("queue resume 7"));
    EXPECT_THAT(Messages("StoragePeer", JUX_LOG_INFO),
                testing::Contains("Resuming global backoff for share (local change): 7"));
}

TEST_F(StoragePeerTest, ProgressIsReportedOnlyWhenItChanges) {
    // The report adds up the queue and the store: 100 bytes in 2 jobs and the 10 bytes of a.txt
    // give 110 bytes in 3 items. The pending deletion has nothing to upload and does not count.
    m_queue.totals[kShare] = {100, 2};
    Start();
    m_peer->addLocalChange(Change("a.txt", 1, kShare, false, false, 10));
    m_peer->addLocalChange(Change("gone.txt", 2, kShare, true, false, 0));
    m_trace.take();
    Elapse(kStorageProgressIntervalMs + 1);
    Elapse(kStorageProgressIntervalMs + 1);
    EXPECT_THAT(TraceWith("progress"), ElementsAre("progress storage 7 110 bytes 3 items"));
    // The bytes stay at 110 and only the count falls, from 3 to 2; a change in either one is
    // enough for a new report.
    m_queue.totals[kShare] = {100, 1};
    Elapse(kStorageProgressIntervalMs + 1);
    EXPECT_THAT(TraceWith("progress"),
                ElementsAre("progress storage 7 110 bytes 3 items", "progress storage 7 110 bytes 2 items"));
}

// ---- Wired to the real change manager ----

// Hands local changes on to a peer made after the change manager.
struct ForwardingSink : IFSStorageChangeSink {
    void addLocalChange(const FileState& entry) override { peer->addLocalChange(entry); }
    void addMergedLocalChange(const FileState& entry) override { peer->addMergedLocalChange(entry); }
    // Not owned, and null until the test sets it. The manager needs the sink and the peer needs
    // the manager, so the sink comes first and must get its peer before the first local change.
    StoragePeer* peer = nullptr;
};

TEST_F(StoragePeerTest, ChangeManagersLocalChangesGoOutAndTheDownloadQueueBecomesItsJobs) {
    ForwardingSink sink;
    ChangeManager manager(m_db, m_shares, m_events, {&m_schedulers, &m_tracker, &m_network, &sink});
    FSStorageChangeManager changes(manager);
    StoragePeerServices services = Services();
    services.changeManager = &changes;
    m_peer = std::make_unique<StoragePeer>(services);
    sink.peer = m_peer.get();
    m_peer->init(nullptr, m_webSite.get());
    ShareInfo share;
    ASSERT_TRUE(m_shares.GetShare(kShare, share));
    manager.addShare(share);
    Start();

    // The file has to exist on disk because the content hash in the request is computed from its
    // bytes. Its 3 bytes and its time must agree with the state reported below.
    std::FILE* file = std::fopen((m_root / "local.txt").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("abc", file);
    std::fclose(file);
    // The file as the directory checker saw it: the hash is of the bytes the change recorded.
    ASSERT_TRUE(CFSFileImpl::SetTime(FSSharePath{W(m_root.string()), W("local.txt")}, TimeAt(60)));
    manager.handleLocalChange(State("local.txt", false, false, 3, 60));
    EXPECT_EQ(m_peer->pendingCountForTesting(kShare), 1u);

    AnswerLatest({{kShare, 0}});
    AnswerSync({{kShare, {}, {Transaction(Change("remote.txt", 9), 33)}, 33}});
    Pass();
    ASSERT_EQ(Calls().size(), 2u);
    // remote.txt arrived in the answer and becomes a download job, so it does not turn up among
    // the changes sent.
    EXPECT_THAT(SentPaths(Calls()[1]), ElementsAre("local.txt"));
    // SHA-256 of "abc", upper-case.
    EXPECT_EQ(Calls()[1].body["Transactions"][0]["File"]["ContentHash"].asString(),
              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    EXPECT_THAT(TraceWith("job"),
                ElementsAre("job download remote.txt row 0 from " + std::to_string(VersionVector::kStorageClientId)));
    m_peer.reset();  // before the change manager it reaches
}

// ---- Threads ----

TEST_F(StoragePeerTest, ConcurrentLocalChangesAreNotBlockedByAPassInItsWebCall) {
    ManagedThread thread(TJUXStringA("Storage Peer Request Thread"));
    StoragePeerServices services = Services();
    services.requestThread = &thread;
    m_peer = std::make_unique<StoragePeer>(services);
    m_peer->init(nullptr, m_webSite.get());
    // The peer stops before the thread goes, however the test ends.
    struct StopFirst {
        // stopFirst is declared after the thread and so is destroyed before it, while the peer, a
        // member of the fixture, outlives both. A failed assertion then leaves no running peer
        // with a thread that is gone.
        ~StopFirst() { peer->stop(); }
        StoragePeer* peer;
    } stopFirst{m_peer.get()};
    ASSERT_TRUE(m_peer->startPeer());
    // A waiting post of nothing returns once everything queued before it on the thread ran.
    auto drain = [&] { thread.post(new CFSCallback00(MakeCallableFunctor<void()>([] {})), true); };
    drain();  // onStart ran, the timers are posted
    drain();  // and armed

    m_peer->addLocalChange(Change("first.txt", 1));
    AnswerLatest({{kShare, 0}});
    vesku::test::ScriptedAnswer held{200, "[]"};
    // A held answer keeps the request thread inside the web call until ReleaseAll, which gives the
    // writers a fixed moment to run in.
    held.hold = true;
    m_service.Push(held);
    m_clock.Advance(kStoragePassIntervalMs + 1);
    m_service.WaitHeld(1);  // the pass waits in SynchronizeTransactionsV3

    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 25; ++i) {
                // Gives each change its own version: 2 to 26 for the first writer and up to 101
                // for the last. The merged ones get 200 to 203 and therefore sort behind all of
                // them.
                const uint64_t version = 2 + static_cast<uint64_t>(w) * 25 + static_cast<uint64_t>(i);
                m_peer->addLocalChange(Change("w" + std::to_string(w) + "-" + std::to_string(i) + ".txt", version));
            }
            m_peer->addMergedLocalChange(Change("merged" + std::to_string(w) + ".txt", 200 + static_cast<uint64_t>(w)));
        });
    }
    for (std::thread& writer : writers) writer.join();
    // 100 local and 4 merged changes. None of the merged ones is parked, as each writer adds its
    // own after 25 local changes; first.txt is out of the store because the waiting pass has taken
    // it.
    EXPECT_EQ(m_peer->pendingCountForTesting(kShare), 104u);
    m_service.ReleaseAll();
    drain();  // the first pass ended and re-armed

    AnswerSync();
    m_clock.Advance(kStoragePassIntervalMs + 1);
    // The first waiting post may run just before the due pass (in the loop's same round); the second
    // runs after it.
    drain();
    drain();
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_THAT(SentPaths(calls[1]), ElementsAre("first.txt"));
    const auto second = SentPaths(calls[2]);
    EXPECT_EQ(second.size(), kStorageTransactionsPerPass);
    // A set drops duplicates, so equal sizes show that no change was sent twice.
    EXPECT_EQ(std::set<std::string>(second.begin(), second.end()).size(), second.size());
    EXPECT_EQ(m_peer->pendingCountForTesting(kShare), 4u);  // the merged ones have the highest versions
    m_peer->stop();
    // Stopping the peer also ends the thread it was given.
    EXPECT_FALSE(thread.isRunning());
}

TEST_F(StoragePeerTest, ConcurrentStartsAndStopsLeaveOneRunWithOneSetOfTimers) {
    ManagedThread thread(TJUXStringA("Storage Peer Request Thread"));
    StoragePeerServices services = Services();
    services.requestThread = &thread;
    services.uploadQueue = nullptr;  // the recording queue's trace is not what this test looks at
    m_peer = std::make_unique<StoragePeer>(services);
    struct StopFirst {
        ~StopFirst() { peer->stop(); }
        StoragePeer* peer;
    } stopFirst{m_peer.get()};
    std::vector<std::thread> switches;
    for (int t = 0; t < 3; ++t) {
        switches.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                // A start is expected to succeed whatever the other threads are doing, including
                // when one of them has just started the peer.
                EXPECT_TRUE(m_peer->startPeer());
                m_peer->stop();
            }
        });
    }
    for (std::thread& s : switches) s.join();
    // Each thread ends with a stop, so the peer is stopped here, and this start alone has to
    // account for the timers counted below.
    ASSERT_TRUE(m_peer->startPeer());
    auto drain = [&] { thread.post(new CFSCallback00(MakeCallableFunctor<void()>([] {})), true); };
    drain();
    drain();
    // The count is read on the thread that owns the timers, and the waiting post returns only
    // after the variable is set.
    size_t timers = 0;
    thread.post(new CFSCallback00(MakeCallableFunctor<void()>([&] { timers = thread.pendingTimersForTesting(); })),
                true);
    EXPECT_EQ(timers, 4u);
    m_peer->addLocalChange(Change("a.txt", 1));
    EXPECT_EQ(m_peer->pendingCountForTesting(kShare), 1u);  // running
}

}  // namespace
