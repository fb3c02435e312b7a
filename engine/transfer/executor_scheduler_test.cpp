#include "engine/transfer/executor_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <random>
#include <thread>

#include "engine/framework/thread_pool.h"
#include "engine/state/database_test_fixture.h"
#include "engine/transfer/executor_backoff.h"
#include "engine/transfer/executor_test_support.h"
#include "engine/transfer/version_tracker.h"
#include "tests/support/recording_error_counter.h"

namespace vesku::test {
namespace {

constexpr uint64_t kShare = 7;
constexpr uint64_t kStorage = VersionVector::kStorageClientId;
constexpr uint64_t kPeerA = 200;
constexpr uint64_t kPeerB = 201;

class ExecutorSchedulerTest : public OpenDatabaseTest {
protected:
    void SetUp() override {
        OpenDatabaseTest::SetUp();
        m_log.logger()->context->threshold = JUX_LOG_DEBUG;
        m_db.insertShare(Share(kShare));
        m_services.database = &m_db;
        m_services.tracker = &m_tracker;
        m_services.network = &m_network;
        m_services.progress = &m_progress.tracker;
        m_services.changes = &m_changes;
        m_services.pool = &m_pool;
        m_scheduler = std::make_unique<ExecutorScheduler>(kShare, m_services, m_maker);
    }
    void TearDown() override { m_scheduler.reset(); }

    // A job record as the change manager makes it; `counter` is the remote vector's one entry.
    bool Add(const std::string& path, uint64_t version, uint64_t source = kStorage, uint64_t counter = 0,
             bool deleted = false, bool directory = false) {
        auto record = std::make_unique<ExecutorJob>();
        record->remote = FileState(source == kStorage ? 0 : 50 + version, kShare, W(path), deleted, directory, 10,
                                   version, TimeAt(60));
        record->remote.versionVector.append(kPeerA, counter == 0 ? version : counter);
        record->sourceClientId = source;
        m_tracker.addPendingVersion(source, kShare, version);
        return m_scheduler->addJob(std::move(record));
    }
    void Idle() {
        m_scheduler->runOnThreadForTesting([] {});
        m_scheduler->waitIdleForTesting();
        m_scheduler->runOnThreadForTesting([] {});
    }
    // Moves the clock and fires the scheduler's timer pass on its thread.
    void AdvanceAndTick(uint64_t ms) {
        m_clock.Advance(ms);
        m_scheduler->runOnThreadForTesting([this] { m_scheduler->onTimer(); });
        Idle();
    }
    // Waits (20 s at most) until `count` executors run: the scheduler's workers take them on their own threads.
    bool WorkingCount(size_t count) {
        for (int i = 0; i < 20000 && m_scheduler->countsForTesting().working != count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return m_scheduler->countsForTesting().working == count;
    }
    uint64_t WaitLeft(const std::string& path) {
        const uint64_t next = m_scheduler->nextTryForTesting(W(path));
        return next == 0 ? 0 : next - m_clock.TickMs();
    }
    // Saved jobs of every source, through the database's own lock (its commit thread runs while the
    // tests move the clock, so the connection is never read directly here).
    int64_t JobRows() {
        int64_t rows = 0;
        for (uint64_t source : {kStorage, kPeerA, kPeerB}) {
            JobMap jobs;
            m_db.getJobsOfClient(source, jobs);
            rows += static_cast<int64_t>(jobs.size());
        }
        return rows;
    }
    // Saved jobs whose vector came back with them.
    int64_t JobVectorRows() {
        int64_t rows = 0;
        for (uint64_t source : {kStorage, kPeerA, kPeerB}) {
            JobMap jobs;
            m_db.getJobsOfClient(source, jobs);
            for (auto& [id, state] : jobs) rows += state.versionVector.empty() ? 0 : 1;
        }
        return rows;
    }

    JobScript m_script;
    ScriptedJobMaker m_maker{m_script};
    RecordingNetwork m_network;
    LoadedProgress m_progress;
    AlwaysNeeded m_changes;
    DatabaseClientVersionWriter m_writer{m_db};
    DatabaseVersionTracker m_tracker{m_writer};
    ThreadPool m_pool{TJUXStringA("Executor Worker")};
    TransferServices m_services;
    std::unique_ptr<ExecutorScheduler> m_scheduler;
};

TEST_F(ExecutorSchedulerTest, StartsPathsByPriorityAtMostThreeAtATime) {
    // Three blockers fill the share's slots; the batch behind them then starts one per freed slot.
    for (const char* blocker : {"b1", "b2", "b3"}) {
        m_script.closeGate(blocker);
        ASSERT_TRUE(Add(blocker, 1));
    }
    ASSERT_TRUE(m_script.waitFor("start", 3));
    for (const char* path : {"x/y/file.txt", "x", "d/sub", "d"}) m_script.closeGate(path);
    ASSERT_TRUE(Add("x/y/file.txt", 2));
    ASSERT_TRUE(Add("x", 3, kStorage, 0, false, true));
    ASSERT_TRUE(Add("d", 4, kStorage, 0, true, true));
    ASSERT_TRUE(Add("d/sub", 5, kStorage, 0, true, true));
    ASSERT_TRUE(Add("x", 3, kStorage, 0, false, true));  // the same change again: dropped on arrival
    EXPECT_EQ(m_scheduler->countsForTesting().working, 3u);
    EXPECT_EQ(m_scheduler->countsForTesting().ready, 4u);

    const char* order[] = {"b1", "b2", "b3", "x", "x/y/file.txt", "d/sub"};
    for (size_t i = 0; i < 3; ++i) {
        m_script.openGate(order[i]);
        ASSERT_TRUE(m_script.waitFor("start", 4 + i));
    }
    m_script.openGate("x");
    ASSERT_TRUE(m_script.waitFor("start", 7));
    for (const char* path : {"x/y/file.txt", "d/sub", "d"}) m_script.openGate(path);
    Idle();
    // The blockers start together in any order; the batch one per freed slot.
    const std::vector<std::string> started = m_script.started();
    EXPECT_EQ(std::vector<std::string>(started.begin() + 3, started.end()),
              (std::vector<std::string>{"x@3", "x/y/file.txt@2", "d/sub@5", "d@4"}));
    EXPECT_FALSE(m_script.overlaps);
    EXPECT_FALSE(m_script.tooMany);
    EXPECT_EQ(m_scheduler->countsForTesting().executors, 0u);
}

TEST_F(ExecutorSchedulerTest, WorkersGoOnWithReadyPathsWithoutTheSchedulersThread) {
    // The scheduler's own thread is held busy: the runs after the first three can only start if the
    // workers take them on themselves.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread holder([&] {
        m_scheduler->runOnThreadForTesting([&] {
            entered.set_value();
            released.wait();
        });
    });
    entered.get_future().wait();
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(Add("p" + std::to_string(i), 1));
    const bool allEnded = m_script.waitFor("end", 8);
    release.set_value();
    holder.join();
    EXPECT_TRUE(allEnded);
    Idle();  // every worker is back in the pool
    EXPECT_FALSE(m_script.tooMany);
    EXPECT_FALSE(m_script.overlaps);
    EXPECT_EQ(m_scheduler->countsForTesting().executors, 0u);
}

TEST_F(ExecutorSchedulerTest, BacksOffByTheTableOnTheMonotonicClockAndANewJobEndsTheWait) {
    m_script.setCodes("a.txt", std::deque<int32_t>(20, 2));
    ASSERT_TRUE(Add("a.txt", 1));
    Idle();
    EXPECT_EQ(WaitLeft("a.txt"), 2000u);
    // The wall clock going back an hour changes no wait.
    m_clock.SetFileTime(m_clock.FileTimeNow() - 36'000'000'000ull);
    AdvanceAndTick(1999);
    EXPECT_EQ(m_script.count("start"), 1u);
    AdvanceAndTick(2);
    EXPECT_EQ(m_script.count("start"), 2u);
    EXPECT_EQ(WaitLeft("a.txt"), 5000u);
    AdvanceAndTick(5001);
    EXPECT_EQ(WaitLeft("a.txt"), 10000u);
    for (int run = 4; run <= 10; ++run) AdvanceAndTick(WaitLeft("a.txt") + 1);
    EXPECT_EQ(WaitLeft("a.txt"), 1200000u);  // the tenth failure: 20 minutes

    // A new job ends the wait at once; its failure waits one row further.
    ASSERT_TRUE(Add("a.txt", 2));
    Idle();
    EXPECT_EQ(m_script.count("start"), 11u);
    EXPECT_EQ(WaitLeft("a.txt"), 1800000u);

    std::vector<std::string> lines;
    for (const auto& line : m_log.Captured()) {
        if (line.message.rfind("Backoff:", 0) == 0) lines.push_back(line.message);
    }
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "Backoff: Type: EXECUTOR, RetryCount: 1 SleepTime: 2000");
    EXPECT_EQ(lines[10], "Backoff: Type: EXECUTOR, RetryCount: 11 SleepTime: 1800000");
}

// The paths below a folder that arrives with them fail until the folder's job has made it (code 14);
// that job's success ends their back-off at once, level by level, so a deep tree takes one round and
// not one growing back-off per level. A path beside the folder keeps its wait.
TEST_F(ExecutorSchedulerTest, AFolderMadeEndsTheWaitOfThePathsRightBelowIt) {
    struct Case {
        const char* name;
        std::string folder;
        bool childRunsWhileTheFolderIsMade;
    };
    for (const Case& c : {Case{"the path below sleeps when its folder is made", "p", false},
                          Case{"the path below runs when its folder is made", "q", true}}) {
        SCOPED_TRACE(c.name);
        const std::string child = c.folder + "/e";
        const std::string grandchild = child + "/f.txt";
        const std::string beside = c.folder + "x/g.txt";
        for (const std::string& path : {child, grandchild, beside}) m_script.setCodes(path, {14, 0});
        m_script.closeGate(c.folder);
        if (c.childRunsWhileTheFolderIsMade) m_script.closeGate(child);
        const size_t started = m_script.count("start");
        ASSERT_TRUE(Add(c.folder, 1, kStorage, 0, false, true));
        ASSERT_TRUE(Add(child, 2, kStorage, 0, false, true));
        ASSERT_TRUE(m_script.waitFor("start", started + 2));
        ASSERT_TRUE(Add(grandchild, 3));
        ASSERT_TRUE(Add(beside, 4));
        // Every path but the folder (and the child held running) has failed and sleeps.
        ASSERT_TRUE(WorkingCount(c.childRunsWhileTheFolderIsMade ? 2 : 1));
        m_script.openGate(c.folder);
        // The folder's run is over (its executor gone): the child was told while it still ran.
        ASSERT_TRUE(WorkingCount(c.childRunsWhileTheFolderIsMade ? 1 : 0));
        m_script.openGate(child);
        Idle();
        // No time passed: only the folders' successes ended the waits.
        const std::vector<std::string> all = m_script.started();
        const auto runs = [&all](const std::string& path, uint64_t version) {
            return std::count(all.begin(), all.end(), path + "@" + std::to_string(version));
        };
        EXPECT_EQ(runs(c.folder, 1), 1);
        EXPECT_EQ(runs(child, 2), 2);
        EXPECT_EQ(runs(grandchild, 3), 2);
        EXPECT_EQ(runs(beside, 4), 1);
        EXPECT_EQ(WaitLeft(beside), 2000u);
        EXPECT_EQ(m_scheduler->countsForTesting().executors, 1u);
        AdvanceAndTick(2001);  // the path beside runs again, and is done
        EXPECT_EQ(m_scheduler->countsForTesting().executors, 0u);
    }
}

// A folder's deletion fails while the folder still holds anything (code 12); the deletion of an item in
// it ends the folder's back-off at once, so a tree going at once is removed in one round too.
TEST_F(ExecutorSchedulerTest, AnItemDeletedEndsTheWaitOfItsFoldersDeletion) {
    struct Case {
        const char* name;
        std::string folder;
        bool folderRunsWhenTheItemGoes;
    };
    for (const Case& c : {Case{"the folder's deletion sleeps when the item goes", "p", false},
                          Case{"the folder's deletion runs when the item goes", "q", true}}) {
        SCOPED_TRACE(c.name);
        const std::string item = c.folder + "/a.txt";
        m_script.setCodes(c.folder, {12, 0});
        m_script.closeGate(item);
        if (c.folderRunsWhenTheItemGoes) m_script.closeGate(c.folder);
        const size_t started = m_script.count("start");
        ASSERT_TRUE(Add(item, 2, kStorage, 0, true, false));
        ASSERT_TRUE(Add(c.folder, 3, kStorage, 0, true, true));
        ASSERT_TRUE(m_script.waitFor("start", started + 2));
        // The folder's first try failed and sleeps, or is held running.
        ASSERT_TRUE(WorkingCount(c.folderRunsWhenTheItemGoes ? 2 : 1));
        m_script.openGate(item);
        ASSERT_TRUE(WorkingCount(c.folderRunsWhenTheItemGoes ? 1 : 0));
        m_script.openGate(c.folder);
        Idle();
        // No time passed: only the item's deletion ended the folder's wait.
        const std::vector<std::string> all = m_script.started();
        EXPECT_EQ(std::count(all.begin(), all.end(), c.folder + "@3"), 2);
        EXPECT_EQ(m_scheduler->countsForTesting().executors, 0u);
    }
}

// The diagnostic listing gives each held job its sender, place, age and the wait left.
TEST_F(ExecutorSchedulerTest, TheListingGivesEachJobsSenderPlaceAgeAndWaitLeft) {
    m_script.setCodes("a.txt", std::deque<int32_t>(20, 2));
    m_script.setCodes("b.txt", std::deque<int32_t>(20, 2));
    ASSERT_TRUE(Add("a.txt", 1));
    ASSERT_TRUE(Add("b.txt", 2));
    Idle();
    m_clock.Advance(500);
    std::vector<FSJobView> jobs;
    m_scheduler->describeJobs(jobs);
    ASSERT_EQ(jobs.size(), 2u);
    std::sort(jobs.begin(), jobs.end(), [](const FSJobView& a, const FSJobView& b) { return N(a.path) < N(b.path); });
    EXPECT_EQ(N(jobs[0].path), "a.txt");
    EXPECT_EQ(N(jobs[1].path), "b.txt");
    for (const FSJobView& job : jobs) {
        EXPECT_EQ(job.sourceClientId, kStorage);
        EXPECT_STREQ(job.kind, "download");
        EXPECT_STREQ(job.place, "waiting");
        EXPECT_EQ(job.shareId, kShare);
        EXPECT_EQ(job.ageMs, 500u);
        EXPECT_EQ(job.nextTryInMs, 1500u);
    }
}

TEST_F(ExecutorSchedulerTest, ABackingOffExecutorMissingFromTheSleepingSetIsReportedAndMadeReadyAllTheSame) {
    RecordingErrorCounter errors;
    m_script.setCodes("a.txt", {2});
    ASSERT_TRUE(Add("a.txt", 1));
    Idle();
    ASSERT_EQ(WaitLeft("a.txt"), 2000u);
    ASSERT_TRUE(m_scheduler->loseSleepingForTesting(W("a.txt")));
    m_log.Clear();

    ASSERT_TRUE(Add("a.txt", 2));
    Idle();
    std::vector<std::string> errorLines;
    for (const auto& line : m_log.Captured()) {
        if (line.level == JUX_LOG_ERROR) errorLines.push_back(line.message);
    }
    EXPECT_EQ(errorLines, std::vector<std::string>{"Executor not found in sleeping executors: a.txt"});
    EXPECT_EQ(errors.Errors(), std::vector<uint32_t>{kErrorExecutorNotSleeping});
    // Its wait ended with the new job, which ran at once; the finished executor is gone.
    EXPECT_EQ(m_script.started(), (std::vector<std::string>{"a.txt@1", "a.txt@2"}));
    const ExecutorScheduler::Counts counts = m_scheduler->countsForTesting();
    EXPECT_EQ(counts.executors, 0u);
    EXPECT_EQ(counts.sleeping, 0u);
    EXPECT_EQ(counts.ready, 0u);
}

TEST(ExecutorBackoffTest, TableRowByRow) {
    const uint32_t waits[] = {1000,   2000,   5000,   10000,   20000,   30000,   60000,
                              120000, 300000, 600000, 1200000, 1800000, 3600000, 3600000};
    for (uint32_t count = 0; count < 14; ++count) EXPECT_EQ(ExecutorBackoffWaitMs(count), waits[count]) << count;
    EXPECT_EQ(ExecutorBackoffWaitMs(4294967294u), 3600000u);
    const std::pair<uint32_t, const char16_t*> names[] = {
        {0, u"NO_BACKOFF_TIME"}, {1, u"EXECUTOR"}, {2, u"WEBSITE_CALL"}, {3, u"GATEWAY_CALL"}, {9, u"Code: 9"}};
    for (const auto& [type, name] : names) {
        EXPECT_EQ(std::u16string(BackoffTypeName(type).CStr()), std::u16string(name));
    }
}

TEST_F(ExecutorSchedulerTest, ResultCodesKeepForgetOrSaveTheJob) {
    struct Case {
        int32_t code;
        int64_t jobRows;  // saved rows afterwards
        bool backsOff;    // the executor waits
        size_t pending;   // versions the tracker still holds
    };
    const Case cases[] = {
        {9, 1, true, 0},    // kept first in line; the back-off saved it (so its version is done)
        {15, 0, false, 0},  // forgotten
        {16, 1, false, 0},  // saved and deleted
        {1, 1, true, 0},    // any other failure backs off
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string path = "f" + std::to_string(n++);
        m_script.setCodes(path, {c.code});
        const int destroyedBefore = m_script.destroyed.load();
        ASSERT_TRUE(Add(path, 10));
        Idle();
        EXPECT_EQ(m_script.destroyed.load() - destroyedBefore, c.backsOff ? 0 : 1);
        EXPECT_EQ(WaitLeft(path) != 0, c.backsOff);
        EXPECT_EQ(m_tracker.pendingCountForTesting(kStorage, kShare), c.pending);
        EXPECT_EQ(JobRows(), c.jobRows);
        if (c.jobRows != 0) {
            EXPECT_EQ(JobVectorRows(), c.jobRows);
        }
        // The job kept by a back-off runs again first and, succeeding, leaves no row.
        if (c.backsOff) {
            AdvanceAndTick(WaitLeft(path) + 1);
            EXPECT_EQ(m_script.started().back(), path + "@10");
        }
        EXPECT_EQ(JobRows(), c.backsOff ? 0 : c.jobRows);
        m_db.deleteJobsOfShare(kShare);
    }
}

// A saved job resumed while the same change is already held (queued or running) is dropped, and
// so is its row: left in the database it would come back at every start.
TEST_F(ExecutorSchedulerTest, AResumedJobOfAChangeAlreadyHeldLeavesNoRowBehind) {
    m_script.closeGate("f");
    m_script.closeGate("g");
    ASSERT_TRUE(Add("f", 10));
    ASSERT_TRUE(Add("g", 11));
    ASSERT_TRUE(m_script.waitFor("start", 2));
    for (const char* path : {"f", "g"}) {
        SCOPED_TRACE(path);
        auto record = std::make_unique<ExecutorJob>();
        record->remote = FileState(0, kShare, W(path), false, false, 10, path[0] == 'f' ? 10 : 11, TimeAt(60));
        record->remote.versionVector.append(kPeerA, path[0] == 'f' ? 10 : 11);
        record->sourceClientId = kStorage;
        record->rowId = m_db.insertJob(kStorage, record->remote);
        ASSERT_NE(record->rowId, 0u);
        EXPECT_TRUE(m_scheduler->addJob(std::move(record)));
    }
    EXPECT_EQ(JobRows(), 0);
    m_script.openGate("f");
    m_script.openGate("g");
    Idle();
    EXPECT_EQ(m_script.count("start"), 2u);
    EXPECT_EQ(JobRows(), 0);
}

// A client's change whose download failed stays taken; the client, reconnected, offers it again in a new
// window and the offer merges into the held job. When another source's equal version then completes the
// path, the held job is forgotten: the client must hear that its change was processed, else its window
// stays unacknowledged and the share's storage downloads wait on it for ever.
TEST_F(ExecutorSchedulerTest, AHeldChangeOfferedAgainIsReportedWhenAnotherSourceCompletesThePath) {
    m_network.connect(kPeerA);
    m_network.connect(kPeerB);
    // Two spellings of one path share an executor, and each has its own gate.
    m_script.setCodes("F", {kJobTransferFailed});
    m_script.closeGate("F");
    m_script.closeGate("f");
    ASSERT_TRUE(Add("F", 5, kPeerB, 3));
    ASSERT_TRUE(m_script.waitFor("start", 1));
    ASSERT_TRUE(Add("f", 6, kPeerA, 3));  // the same vector from another computer
    m_script.openGate("F");
    ASSERT_TRUE(m_script.waitFor("start", 2));
    // The failed run reported to the old session's window.
    EXPECT_EQ(m_network.takeProcessed(), (std::vector<std::pair<uint64_t, uint64_t>>{{kPeerB, 5}}));
    ASSERT_TRUE(Add("F", 5, kPeerB, 3));  // the new session's window offers it again
    m_script.openGate("f");
    Idle();
    const auto processed = m_network.takeProcessed();
    EXPECT_NE(std::find(processed.begin(), processed.end(), std::pair<uint64_t, uint64_t>{kPeerA, 6}), processed.end());
    EXPECT_NE(std::find(processed.begin(), processed.end(), std::pair<uint64_t, uint64_t>{kPeerB, 5}), processed.end());
    EXPECT_EQ(m_script.started(), (std::vector<std::string>{"F@5", "f@6"}));
    EXPECT_EQ(m_scheduler->countsForTesting().executors, 0u);
    EXPECT_EQ(JobRows(), 0);
}

TEST_F(ExecutorSchedulerTest, APendingWindowHoldsStorageOnlyPathsWhilePeerPathsRun) {
    m_network.windowPending = true;
    m_network.connect(kPeerA);
    ASSERT_TRUE(Add("storage.txt", 1));
    ASSERT_TRUE(Add("peer.txt", 2, kPeerA));
    Idle();
    EXPECT_EQ(m_script.started(), std::vector<std::string>{"peer.txt@2"});
    EXPECT_EQ(WaitLeft("storage.txt"), 2000u);
    m_network.windowPending = false;
    AdvanceAndTick(2001);
    EXPECT_EQ(m_script.started().back(), "storage.txt@1");
}

TEST_F(ExecutorSchedulerTest, AfterAStorageDownloadAPeerJobOfTheSameVersionStaysAndAStorageJobGoes) {
    m_network.connect(kPeerA);
    m_script.closeGate("a.txt");
    ASSERT_TRUE(Add("a.txt", 10, kStorage, 3));
    ASSERT_TRUE(m_script.waitFor("start", 1));
    ASSERT_TRUE(Add("a.txt", 11, kStorage, 3));  // same vector, later transaction
    ASSERT_TRUE(Add("a.txt", 4, kPeerA, 3));
    m_script.openGate("a.txt");
    Idle();
    EXPECT_EQ(m_script.started(), (std::vector<std::string>{"a.txt@10", "a.txt@4"}));
    EXPECT_EQ(m_tracker.pendingCountForTesting(kStorage, kShare), 0u);
    EXPECT_EQ(m_scheduler->countsForTesting().executors, 0u);
}

TEST_F(ExecutorSchedulerTest, AmongEqualVersionsTheLessLoadedSourceGoesFirst) {
    m_network.connect(kPeerA);
    m_network.connect(kPeerB);
    m_progress.set(kPeerA, 1000);
    m_progress.set(kPeerB, 10);
    m_script.closeGate("a.txt");
    m_script.setCodes("a.txt", {9});
    ASSERT_TRUE(Add("a.txt", 1, kStorage, 1));
    ASSERT_TRUE(m_script.waitFor("start", 1));
    ASSERT_TRUE(Add("a.txt", 5, kPeerA, 2));
    ASSERT_TRUE(Add("a.txt", 6, kPeerB, 2));
    m_script.openGate("a.txt");
    Idle();
    ASSERT_GE(m_script.started().size(), 2u);
    EXPECT_EQ(m_script.started()[1], "a.txt@6");
}

TEST_F(ExecutorSchedulerTest, EngineStopDrainsAbortedJobsIntoJobsAfterTheRunningJobEnds) {
    m_network.connect(kPeerA);
    m_script.abortOpensGate = false;
    m_script.closeGate("a.txt");
    ASSERT_TRUE(Add("a.txt", 1));
    ASSERT_TRUE(m_script.waitFor("start", 1));
    ASSERT_TRUE(Add("a.txt", 2, kPeerA, 5));
    ASSERT_TRUE(Add("b.txt", 3));
    ASSERT_TRUE(Add("c.txt", 4));
    ASSERT_TRUE(Add("d.txt", 5));  // waits for a slot
    std::atomic<bool> returned{false};
    ExecutorScheduler* scheduler = m_scheduler.release();
    std::thread stopper([&] {
        delete scheduler;
        returned = true;
    });
    // The destructor waits for the running job however long it takes.
    const auto waiting = [this] {
        for (const auto& line : m_log.Captured()) {
            if (line.message == "Waiting for scheduler idle") return true;
        }
        return false;
    };
    while (!waiting()) std::this_thread::yield();
    EXPECT_FALSE(returned.load());
    m_script.openGate("a.txt");
    m_script.openGate("b.txt");
    m_script.openGate("c.txt");
    stopper.join();
    EXPECT_TRUE(returned.load());
    // Every unfinished job is in Jobs, with its vector, and no job is left alive.
    EXPECT_GE(JobRows(), 1);
    EXPECT_EQ(m_script.destroyed.load(), m_maker.made.load());
    EXPECT_EQ(m_tracker.pendingCountForTesting(kStorage, kShare), 0u);
}

TEST_F(ExecutorSchedulerTest, ShareRemovalSavesNothingClearsTransfersAndTheTrackerForgetsTheShare) {
    m_script.closeGate("a.txt");
    ASSERT_TRUE(Add("a.txt", 1));
    ASSERT_TRUE(m_script.waitFor("start", 1));
    m_script.setCodes("b.txt", {2});
    ASSERT_TRUE(Add("b.txt", 2));  // fails and sleeps
    ASSERT_TRUE(m_script.waitFor("end", 1));
    // Until its back-off (which saves it) has handed the executor to the sleeping set.
    while (m_scheduler->countsForTesting().sleeping == 0) m_scheduler->runOnThreadForTesting([] {});
    ASSERT_TRUE(Add("a.txt", 3));  // waits behind the running job
    m_tracker.addPendingVersion(kPeerA, kShare, 9);
    const int64_t rowsBefore = JobRows();  // the back-off saved the sleeping job (the change manager drops them)
    m_scheduler->markObsolete();
    m_scheduler->setClearTransferState();
    m_scheduler.reset();  // the running job's gate opens on its abort
    EXPECT_EQ(JobRows(), rowsBefore);
    // Every job's transfer state goes once no job runs: the running one, the one behind it, the sleeping one.
    EXPECT_EQ(m_script.cleared.load(), 3);
    EXPECT_EQ(m_script.destroyed.load(), m_maker.made.load());
    EXPECT_EQ(m_tracker.pendingCountForTesting(kStorage, kShare), 0u);
    EXPECT_EQ(m_tracker.pendingCountForTesting(kPeerA, kShare), 0u);
}

// Threads add jobs on overlapping paths of three shares, abort, move the clock and fire the timers,
// and one scheduler is destroyed mid-run. One path's jobs never overlap, at most three run per share,
// and every job made is destroyed once.
TEST(ExecutorSchedulerConcurrentTest, OverlappingPathsOfThreeSharesUnderAbortsTimersAndADestruction) {
    FakeClock clock;
    JobScript script;
    ScriptedJobMaker maker(script);
    RecordingNetwork network;
    network.connect(kPeerA);
    LoadedProgress progress;
    AlwaysNeeded changes;
    ThreadPool pool(TJUXStringA("Executor Worker"));
    DatabaseSerialization database(W(":memory:"));
    ASSERT_TRUE(database.open());
    TransferServices services;
    services.database = &database;
    services.network = &network;
    services.progress = &progress.tracker;
    services.changes = &changes;
    services.pool = &pool;
    for (int i = 0; i < 8; ++i) script.setCodes("p" + std::to_string(i), {0, 2, 9, 0, 16, 0, 15, 0});

    std::unique_ptr<ExecutorScheduler> schedulers[3];
    for (uint64_t share = 0; share < 3; ++share) {
        schedulers[share] = std::make_unique<ExecutorScheduler>(share + 1, services, maker);
    }
    std::atomic<bool> destroyed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<uint32_t>(t + 1));
            for (int i = 0; i < 150; ++i) {
                const uint64_t share = random() % 3;
                if (share == 2 && destroyed.load()) continue;
                ExecutorScheduler& scheduler = *schedulers[share];
                const int action = static_cast<int>(random() % 10);
                if (action < 7) {
                    auto record = std::make_unique<ExecutorJob>();
                    record->remote = FileState(1, share + 1, W("p" + std::to_string(random() % 8)), false, false, 1,
                                               static_cast<uint64_t>(t * 1000 + i + 1), TimeAt(60));
                    record->remote.versionVector.append(kPeerA, static_cast<uint64_t>(i + 1));
                    record->sourceClientId = random() % 2 == 0 ? kStorage : kPeerA;
                    scheduler.addJob(std::move(record));
                } else if (action == 7) {
                    scheduler.abortStorageJobs();
                } else if (action == 8) {
                    scheduler.abortJobsOfClient(kPeerA);
                } else {
                    clock.Advance(700);
                    scheduler.runOnThreadForTesting([&scheduler] { scheduler.onTimer(); });
                }
            }
        });
    }
    // One share goes away while the others keep working (its jobs finish or are aborted first).
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) std::this_thread::yield();
        schedulers[2]->markObsolete();
        destroyed = true;
    });
    for (auto& thread : threads) thread.join();
    schedulers[2].reset();
    for (int round = 0; round < 10; ++round) {
        clock.Advance(3'600'000);
        for (int share = 0; share < 2; ++share) {
            schedulers[share]->runOnThreadForTesting([&, share] { schedulers[share]->onTimer(); });
        }
    }
    schedulers[0].reset();
    schedulers[1].reset();
    EXPECT_FALSE(script.overlaps);
    EXPECT_FALSE(script.tooMany);
    EXPECT_EQ(script.destroyed.load(), maker.made.load());
    EXPECT_EQ(script.count("start"), script.count("end"));
}

}  // namespace
}  // namespace vesku::test
