/*
 * Tests the upload queue with fake jobs that log what happens to them, so order, limits, back-off,
 * removal and shutdown can be read from the log and the queue's counts. The queue runs on a real
 * worker pool, application thread and event hub, while the clock is moved by hand. A job runs on a
 * pool worker, halts at its named gate if that is closed, then ends as done or with a next-try
 * time from its script. Tests that need a job held therefore close its gate before adding it and
 * wait for its start line before arranging the rest.
 */
#include "engine/transfer/upload_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/framework/callback.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/share_events.h"
#include "engine/framework/thread_pool.h"
#include "platform/time/clock.h"
#include "tests/support/fake_clock.h"
#include "tests/support/wide_text.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

// Given as the destination to each queue that Make builds, whichever per-share limit the test
// picks.
constexpr uint64_t kStorage = UINT64_MAX;
constexpr uint64_t kShare = 7;
constexpr uint64_t kShareB = 8;
constexpr uint64_t kShareC = 9;

TJUXStringW W(const std::string& text) { return TJUXStringW(vesku::test::Wide(text).c_str()); }
std::string Text(const TJUXStringW& text) {
    return vesku::test::Narrow(std::u16string_view(text.CStr(), text.GetLength()));
}

// What the fake jobs of a test did, in order: "start <name>", "end <name>", "abort <name>",
// "delete <name>". A job's name is its path and, for a second version, "@<DB version>".
class JobLog {
public:
    // Wakes waitFor after each line; the waiters count the lines anew, so a wake for an unrelated
    // line does no harm.
    void add(const std::string& line) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(line);
        m_changed.notify_all();
    }
    // Returns a copy, so a test can walk the lines while workers go on logging.
    std::vector<std::string> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // The lines that begin with `what` (without it).
    std::vector<std::string> of(const std::string& what) {
        std::vector<std::string> names;
        // lines() takes the mutex itself and the mutex is not recursive, so this method must not
        // hold it here.
        for (const std::string& line : lines()) {
            // The added space makes the whole first word match, and rfind from position 0 tests
            // only the beginning: for "start", the line "start busy" gives "busy".
            if (line.rfind(what + " ", 0) == 0) names.push_back(line.substr(what.size() + 1));
        }
        return names;
    }
    // Waits (bounded, a guard against a hang) until the line was logged `times` times.
    bool waitFor(const std::string& line, size_t times = 1) {
        // Counts from the beginning of the log, not from the call: a job's second run needs times
        // = 2, since the line of its first run is still there.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] {
            size_t seen = 0;
            for (const std::string& logged : m_lines) seen += logged == line ? 1 : 0;
            return seen >= times;
        });
    }
    // Has to come before the job is added, or the run may already have passed. The name includes
    // the version suffix, as in "running@12".
    void closeGate(const std::string& name) {
        std::lock_guard lock(m_mutex);
        m_closed.insert(name);
    }
    void openGate(const std::string& name) {
        std::lock_guard lock(m_mutex);
        m_closed.erase(name);
        m_changed.notify_all();
    }
    // A run waits while its gate is closed, unless the job was aborted.
    void pass(const std::string& name, const std::atomic<bool>& aborted) {
        // The gate is named, not tied to one job, so it holds back each run of that name until it
        // is opened. Aborting gets a run through even if nobody opens the gate.
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_closed.count(name) == 0 || aborted.load(); });
    }
    // Taking the mutex matters: the abort flag is set outside it, and without the lock the wake
    // could fall between a run's check of the flag and its going to sleep, and be lost.
    void notify() {
        std::lock_guard lock(m_mutex);
        m_changed.notify_all();
    }
    // Runs at once per share, the most seen.
    void running(uint64_t share, int delta) {
        // The peak is updated in the same locked step as the count, so a brief overlap of two runs
        // is recorded even if no test looks at that moment.
        std::lock_guard lock(m_mutex);
        int& now = m_running[share];
        now += delta;
        if (now > m_most[share]) m_most[share] = now;
    }
    int mostAtOnce(uint64_t share) {
        std::lock_guard lock(m_mutex);
        return m_most[share];
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    std::set<std::string> m_closed;
    std::map<uint64_t, int> m_running;
    std::map<uint64_t, int> m_most;
};

// Each run waits at its gate, then takes the next wait of its script: a back-off of that many ms from
// now (a next-try time), or done when the script is used up or says 0.
class FakeUploadJob : public IFSUploadJob {
public:
    FakeUploadJob(JobLog& log, const FileState& state, std::deque<uint64_t> waits)
        : m_log(log), m_state(state), m_waits(std::move(waits)) {
        // Version 1 gets no suffix: "docs/ä.txt" stays as it is, while the same path with version
        // 5 becomes "docs/ä.txt@5".
        m_name = Text(state.path) + (state.dbVersion > 1 ? "@" + std::to_string(state.dbVersion) : "");
    }
    ~FakeUploadJob() override { m_log.add("delete " + m_name); }
    const FileState& fileState() const override { return m_state; }
    bool run() override {
        // Counted before the start line is logged and taken back before the end line, so the span
        // between the two lines always lies on the counted side or its edge.
        m_log.running(m_state.shareId, 1);
        m_log.add("start " + m_name);
        m_log.pass(m_name, m_aborted);
        uint64_t wait = 0;
        // The script is used up across runs of the same object: {60000} backs off on the first run
        // and is done on the second.
        if (!m_waits.empty()) {
            wait = m_waits.front();
            m_waits.pop_front();
        }
        // Measured when the gate has been passed, not when the job was added. An aborted run still
        // takes its scripted wait, which lets tests check that the queue deletes such a job
        // instead of putting it in waiting.
        m_nextTry = wait == 0 ? 0 : GetTickCount64() + wait;
        m_log.running(m_state.shareId, -1);
        m_log.add("end " + m_name);
        return wait == 0;
    }
    void abort() override {
        // The flag must be set before notify(), because the woken run checks it again and would
        // otherwise go back to sleep.
        m_aborted = true;
        m_log.add("abort " + m_name);
        m_log.notify();
    }
    uint64_t nextTryTime() const override { return m_nextTry; }

private:
    JobLog& m_log;
    FileState m_state;
    std::deque<uint64_t> m_waits;
    std::string m_name;
    // Atomic because abort comes from another thread than the one inside run().
    std::atomic<bool> m_aborted{false};
    std::atomic<uint64_t> m_nextTry{0};
};

class UploadQueueTest : public testing::Test {
protected:
    void SetUp() override { app.start(); }
    void TearDown() override {
        // The queue goes first: its destructor stops it and waits for finishes that are handled on
        // "APP_THREAD", which must still be running then.
        queue.reset();
        app.stop(kWaitForever);
    }

    void Make(int32_t limit) {
        UploadQueueServices services;
        services.appThread = &app;
        services.events = &events;
        services.pool = &pool;
        queue = std::make_unique<UploadQueue>(kStorage, limit, services);
        queue->start();
    }
    void Add(const std::string& path, uint64_t size, uint64_t share = kShare, std::deque<uint64_t> waits = {},
             uint64_t dbVersion = 1) {
        FileState state(0, share, W(path), false, false, size, dbVersion, 0);
        // Counted before the handover, since a job may already have run and been deleted when
        // addJob returns.
        ++added;
        queue->addJob(std::make_unique<FakeUploadJob>(log, state, std::move(waits)));
    }
    // Runs f on "APP_THREAD" and waits: whatever was posted there before has run.
    void OnApp(const std::function<void()>& f) {
        // The callback holds f by reference, which works only because post waits here until it has
        // run.
        app.post(MakeCallback([&f] { f(); }), true);
    }
    // Moves the clock and runs the queue's timer.
    void Tick(uint64_t ms) {
        // The clock moves first, so this pass already sees the new time; the timer handler is
        // called directly on its own thread, without waiting for the real interval.
        clock.Advance(ms);
        OnApp([this] { queue->onTimer(); });
    }
    // The count is cumulative and includes repeated runs: one job that fails once and then
    // succeeds makes 2. Tests read "delete" lines right after this, so the queue may count a
    // finish only once a finished job has been deleted.
    void WaitFinished(size_t count) { ASSERT_TRUE(queue->waitFinishedForTesting(count)); }
    UploadQueue::Counts Counts() { return queue->countsForTesting(); }

    // Members are destroyed in reverse order, so what stands above the queue, including the log
    // its jobs refer to, outlives it.
    vesku::test::FakeClock clock;
    JobLog log;
    EventManager events;
    ManagedThread app{TJUXStringA("APP_THREAD")};
    ThreadPool pool{TJUXStringA("Executor Worker")};
    std::unique_ptr<UploadQueue> queue;
    // Atomic because the concurrent test calls Add from four threads.
    std::atomic<size_t> added{0};
};

// The job of size 100 holds the only slot while sizes 10, 1, 5, 5, 5 queue up; they then run as 1,
// 5, 5, 5, 10, with the equal sizes in the order they were added. The largest job running first
// shows that a smaller newcomer does not displace it.
TEST_F(UploadQueueTest, SmallestFirstOneAtATimePerShareOfTheStorageQueue) {
    Make(UploadQueue::kStorageLimit);
    log.closeGate("busy");
    Add("busy", 100);
    ASSERT_TRUE(log.waitFor("start busy")) << "a job queued to an idle share starts at once";
    Add("ten", 10);
    Add("one", 1);
    Add("five", 5);
    Add("five-b", 5);
    Add("five-c", 5);
    EXPECT_EQ(Counts().ready, 5u);
    log.openGate("busy");
    WaitFinished(6);
    EXPECT_THAT(log.of("start"), ElementsAre("busy", "one", "five", "five-b", "five-c", "ten"));
    EXPECT_EQ(log.mostAtOnce(kShare), 1);
}

// The diagnostic listing names every job with its place and how long it has been held; a waiting job
// also says when it runs again.
TEST_F(UploadQueueTest, TheListingGivesEachJobsPlaceAgeAndNextTry) {
    Make(UploadQueue::kStorageLimit);
    log.closeGate("busy");
    Add("busy", 0);
    ASSERT_TRUE(log.waitFor("start busy"));
    Add("back", 1, kShareB, {60000});
    // The failure must be handled before the clock moves, or the next-try time would be counted
    // from the later moment.
    WaitFinished(1);
    clock.Advance(2500);
    Add("queued", 2);
    std::vector<FSJobView> jobs = queue->describeJobs();
    // Sorted by path so that the rows below can be compared by index, whatever order the queue
    // lists its jobs in.
    std::sort(jobs.begin(), jobs.end(), [](const FSJobView& a, const FSJobView& b) {
        return Text(a.path) < Text(b.path);
    });
    // "back" failed at time T with its next try at T + 60000; 2500 ms later its age is 2500 and
    // 57500 ms remain. "queued" is added after the clock moved, so its age is 0.
    struct Row {
        const char* path;
        const char* place;
        uint64_t share, ageMs, nextTryInMs;
    } rows[] = {{"back", "waiting", kShareB, 2500, 57500}, {"busy", "running", kShare, 2500, 0},
                {"queued", "ready", kShare, 0, 0}};
    ASSERT_EQ(jobs.size(), std::size(rows));
    for (size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(rows[i].path);
        EXPECT_EQ(Text(jobs[i].path), rows[i].path);
        EXPECT_STREQ(jobs[i].kind, "upload");
        EXPECT_STREQ(jobs[i].place, rows[i].place);
        EXPECT_EQ(jobs[i].shareId, rows[i].share);
        EXPECT_EQ(jobs[i].ageMs, rows[i].ageMs);
        EXPECT_EQ(jobs[i].nextTryInMs, rows[i].nextTryInMs);
    }
    log.openGate("busy");
    // The three finishes are the failed run of "back", then "busy" and "queued"; the clock never
    // reaches the next try of "back".
    WaitFinished(3);
}

// The limit of one applies to each share separately. With both gates closed, neither job can end
// before the count is taken, so 2 running means they truly overlap.
TEST_F(UploadQueueTest, TwoSharesRunSideBySide) {
    Make(UploadQueue::kStorageLimit);
    log.closeGate("a");
    log.closeGate("b");
    Add("a", 1, kShare);
    Add("b", 1, kShareB);
    ASSERT_TRUE(log.waitFor("start a"));
    ASSERT_TRUE(log.waitFor("start b"));
    EXPECT_EQ(Counts().running, 2u);
    log.openGate("a");
    log.openGate("b");
    WaitFinished(2);
}

// With three gates holding the slots, "p4" has to stay ready; opening only "p2" frees one slot,
// and the peak of 3 shows that "p4" did not start before that.
TEST_F(UploadQueueTest, APeerQueueRunsThreeOfAShareAndTheFourthWhenOneFinishes) {
    Make(UploadQueue::kPeerLimit);
    for (const char* name : {"p1", "p2", "p3", "p4"}) log.closeGate(name);
    Add("p1", 1);
    Add("p2", 2);
    Add("p3", 3);
    Add("p4", 4);
    for (const char* name : {"start p1", "start p2", "start p3"}) ASSERT_TRUE(log.waitFor(name));
    EXPECT_EQ(Counts().running, 3u);
    EXPECT_EQ(Counts().ready, 1u);
    log.openGate("p2");
    ASSERT_TRUE(log.waitFor("start p4"));
    EXPECT_EQ(log.mostAtOnce(kShare), 3);
    for (const char* name : {"p1", "p3", "p4"}) log.openGate(name);
    WaitFinished(4);
}

// The job fails at T and is due at T + 60000. The first tick lands exactly there and must leave it
// waiting; one more millisecond releases it. The single "delete" shows that the same object is
// kept for both runs.
TEST_F(UploadQueueTest, AFailedJobRunsAgainOnlyOnceItsNextTryTimeIsStrictlyPast) {
    Make(UploadQueue::kStorageLimit);
    Add("f", 1, kShare, {60000});
    WaitFinished(1);
    EXPECT_EQ(Counts().waiting, 1u);
    Tick(60000);
    EXPECT_EQ(Counts().waiting, 1u) << "a time equal to now is not past";
    EXPECT_THAT(log.of("start"), ElementsAre("f"));
    Tick(1);
    WaitFinished(2);
    EXPECT_THAT(log.of("start"), ElementsAre("f", "f"));
    EXPECT_THAT(log.of("delete"), ElementsAre("f"));
}

TEST_F(UploadQueueTest, SeveralDueJobsGoBackInTheOrderOfTheirTimes) {
    Make(UploadQueue::kStorageLimit);
    log.closeGate("busy");
    Add("busy", 0);
    ASSERT_TRUE(log.waitFor("start busy"));
    // All three have size 5, so the first runs go in arrival order; the different waits then give
    // an order of times unlike it: early, middle, late.
    Add("late", 5, kShare, {3000});
    Add("early", 5, kShare, {1000});
    Add("middle", 5, kShare, {2000});
    log.openGate("busy");
    WaitFinished(4);
    EXPECT_EQ(Counts().waiting, 3u);
    log.closeGate("busy2");
    // Size 0 and a closed gate keep the share's slot taken during the tick; otherwise one of the
    // released jobs would start and the ready count would not be 3.
    Add("busy2", 0);
    ASSERT_TRUE(log.waitFor("start busy2"));
    Tick(5000);  // all three due while the share's slot is taken: they queue as ready, in time order
    EXPECT_EQ(Counts().ready, 3u);
    log.openGate("busy2");
    WaitFinished(8);
    EXPECT_THAT(log.of("start"), ElementsAre("busy", "late", "early", "middle", "busy2", "early", "middle", "late"));
}

// The ticks add up to 31000 ms before the check and 60001 ms after it, against waits of 60000 ms,
// so only elapsed time decides and not the two jumps of the wall clock.
TEST_F(UploadQueueTest, SettingTheWallClockChangesNoWait) {
    Make(UploadQueue::kStorageLimit);
    Add("back", 1, kShare, {60000});
    Add("forth", 1, kShareB, {60000});
    WaitFinished(2);
    clock.SetFileTime(clock.FileTimeNow() - 36'000'000'000ull);  // an hour back
    Tick(30000);
    clock.SetFileTime(clock.FileTimeNow() + 72'000'000'000ull);  // two hours forward
    Tick(1000);
    EXPECT_EQ(Counts().waiting, 2u) << "a clock moved forward releases nothing early";
    Tick(29001);
    WaitFinished(4);
    EXPECT_THAT(log.of("start"), UnorderedElementsAre("back", "forth", "back", "forth"));
}

TEST_F(UploadQueueTest, GlobalBackoffStartsNothingUntilResumeStartsTheSmallest) {
    Make(UploadQueue::kStorageLimit);
    EXPECT_EQ(queue->releaseWaitingJobs(kShare), 0u) << "no ready job";
    Add("failed", 3, kShare, {1000});
    WaitFinished(1);
    queue->suspendShare(kShare);
    Add("ten", 10);
    Add("four", 4);
    Tick(1001);  // the failed job falls due
    EXPECT_EQ(Counts().ready, 3u);
    EXPECT_EQ(Counts().running, 0u);
    EXPECT_THAT(log.of("start"), ElementsAre("failed"));
    // The 3 is the size of "failed", the smallest ready job, and not the number of ready jobs,
    // which happens to be 3 as well.
    EXPECT_EQ(queue->releaseWaitingJobs(kShare), 3u);
    // Closed again so that the second run of "failed" keeps the slot; without it "four" could
    // start before exactly two starts are checked.
    log.closeGate("failed");
    queue->resumeShare(kShare);
    ASSERT_TRUE(log.waitFor("start failed", 2)) << "resume starts the smallest at once";
    EXPECT_EQ(log.of("start").size(), 2u);
    log.openGate("failed");
    WaitFinished(4);
    EXPECT_THAT(log.of("start"), ElementsAre("failed", "failed", "four", "ten"));
}

TEST_F(UploadQueueTest, ReleasingWaitingJobsGivesTheSmallestReadySize) {
    Make(UploadQueue::kStorageLimit);
    queue->suspendShare(kShareB);  // nothing of B starts, the jobs stay where they are put
    Add("b9", 9, kShareB);
    EXPECT_EQ(queue->releaseWaitingJobs(kShareB), 9u);
    Add("w2", 2, kShare, {5000});
    WaitFinished(1);
    // The suspension keeps the released job in ready instead of letting a dispatch start it. The
    // clock has not moved, so the release does not depend on the job being due.
    queue->suspendShare(kShare);
    EXPECT_EQ(queue->releaseWaitingJobs(kShare), 2u) << "the waiting job is ready again";
    EXPECT_EQ(Counts().waiting, 0u);
    EXPECT_EQ(queue->releaseWaitingJobs(kShareC), 0u);
}

// One removal has to reach the same path in three places: version 1 waiting, version 2 running and
// version 3 ready. The first and last are deleted at once, while the running one is only aborted
// and goes at its finish.
TEST_F(UploadQueueTest, RemoveFileJobsMatchesThePathIgnoringCaseOnly) {
    Make(UploadQueue::kStorageLimit);
    Add("docs/ä.txt", 1, kShare, {60000}, 1);  // fails: waiting
    WaitFinished(1);
    log.closeGate("Docs/Ä.txt@2");
    Add("Docs/Ä.txt", 1, kShare, {60000}, 2);  // running, and would fail again
    ASSERT_TRUE(log.waitFor("start Docs/Ä.txt@2"));
    Add("DOCS/Ä.TXT", 1, kShare, {}, 3);  // ready
    Add("a.txt2", 1);
    Add("docs/ä.txt", 1, kShareB, {60000}, 5);  // another share: untouched
    // The second finish is the failed run in the other share, which has a slot of its own; the
    // first share is still held by version 2.
    WaitFinished(2);
    queue->removeFileJobs(kShare, W("docs/ä.txt"));
    // "a.txt" is only a beginning of "a.txt2", so this removes nothing and "a.txt2" still runs
    // once the slot is free.
    queue->removeFileJobs(kShare, W("a.txt"));
    EXPECT_THAT(log.of("abort"), ElementsAre("Docs/Ä.txt@2"));
    ASSERT_TRUE(log.waitFor("end Docs/Ä.txt@2"));
    // The four finishes are versions 1 and 5, the aborted version 2, and "a.txt2"; version 3 never
    // ran.
    WaitFinished(4);
    EXPECT_THAT(log.of("delete"), UnorderedElementsAre("docs/ä.txt", "DOCS/Ä.TXT@3", "Docs/Ä.txt@2", "a.txt2"));
    EXPECT_THAT(log.of("start"), UnorderedElementsAre("docs/ä.txt", "Docs/Ä.txt@2", "docs/ä.txt@5", "a.txt2"));
    EXPECT_EQ(Counts().waiting, 1u) << "the other share's waiting job stays";
}

TEST_F(UploadQueueTest, RemoveFileJobsComparesWholePathsByTheRuntimesCaseFolding) {
    // The rows cover a letter outside the basic plane, which takes two UTF-16 units, "ß" against
    // "SS", which differ in length (6 and 7 units), and the final sigma, which counts as equal to
    // the capital one.
    struct Row {
        const char* queued;
        const char* asked;
        bool removed;
    } rows[] = {
        {"Docs/Ä.txt", "docs/ä.txt", true},         {"a.txt2", "a.txt", false},   {"a.txt", "a.txt2", false},
        {"\U00010400.txt", "\U00010428.TXT", true}, {"straße", "STRASSE", false}, {"ΣΊΣΥΦΟΣ", "σίσυφος", true},
    };
    Make(UploadQueue::kStorageLimit);
    queue->suspendShare(kShare);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.queued);
        Add(row.queued, 1);
        queue->removeFileJobs(kShare, W(row.asked));
        EXPECT_EQ(Counts().ready, row.removed ? 0u : 1u);
        // Clears what a non-matching row left behind, so that each row starts with an empty share.
        queue->dropJobs(kShare);
    }
}

TEST_F(UploadQueueTest, DroppingAShareOrItsRemovalLeavesOtherSharesAlone) {
    Make(UploadQueue::kStorageLimit);
    for (uint64_t share : {kShare, kShareB, kShareC}) queue->suspendShare(share);
    Add("a", 1, kShare);
    Add("b", 1, kShareB);
    Add("c", 1, kShareC);
    queue->dropJobs(kShare);
    EXPECT_THAT(log.of("delete"), ElementsAre("a"));
    ShareRemovedEvent removed;
    removed.share.ShareId = kShareB;
    events.fire(removed);
    // The queue handles the event on "APP_THREAD", so an empty call posted there and waited for
    // ensures that the handling is over before the log is read.
    OnApp([] {});
    EXPECT_THAT(log.of("delete"), ElementsAre("a", "b"));
    std::set<uint64_t> versions;
    uint64_t bytes = 0;
    uint64_t count = 0;
    queue->getShareTotals(kShareC, versions, bytes, count);
    EXPECT_EQ(count, 1u);
}

// One job is put in each place, with sizes 100, 20 and 3, giving 123. The 1000 bytes of the other
// share would show at once if they were counted.
TEST_F(UploadQueueTest, ShareTotalsSumReadyWaitingAndRunningJobs) {
    Make(UploadQueue::kStorageLimit);
    Add("waiting", 100, kShare, {60000}, 11);
    WaitFinished(1);
    log.closeGate("running@12");
    Add("running", 20, kShare, {}, 12);
    ASSERT_TRUE(log.waitFor("start running@12"));
    Add("ready", 3, kShare, {}, 13);
    Add("elsewhere", 1000, kShareB, {}, 14);
    std::set<uint64_t> versions;
    uint64_t bytes = 0;
    uint64_t count = 0;
    queue->getShareTotals(kShare, versions, bytes, count);
    EXPECT_EQ(bytes, 123u);
    EXPECT_EQ(count, 3u);
    EXPECT_THAT(versions, ElementsAre(11u, 12u, 13u));
    log.openGate("running@12");
}

TEST_F(UploadQueueTest, StopDeletesQueuedJobsAbortsRunningOnesAndReturnsAfterTheirFinish) {
    Make(UploadQueue::kStorageLimit);
    Add("waiting", 1, kShare, {60000});
    WaitFinished(1);
    log.closeGate("running");
    // Its gate is never opened: only the abort from stop lets this run end, so a stop that failed
    // to abort would hang here.
    Add("running", 1, kShareB, {60000});  // would back off, but is aborted by the stop
    ASSERT_TRUE(log.waitFor("start running"));
    Add("ready", 1, kShareB);
    queue->stop();
    EXPECT_THAT(log.lines(), testing::Contains("end running"));
    EXPECT_THAT(log.of("abort"), ElementsAre("running"));
    EXPECT_THAT(log.of("delete"), UnorderedElementsAre("waiting", "ready", "running"));
    // The queue is stopped by now, so this job is deleted without a start, and the deletion is
    // already logged when addJob returns.
    Add("late", 1);
    EXPECT_THAT(log.of("delete"), UnorderedElementsAre("waiting", "ready", "running", "late"));
    EXPECT_THAT(log.of("start"), ElementsAre("waiting", "running"));
    // Past both scripted waits; the timer handler, called here on a stopped queue, must start
    // nothing.
    Tick(60001);
    EXPECT_EQ(log.of("start").size(), 2u);
    queue->stop();  // a second stop does nothing
}

// Jobs added, dropped, aborted and finished from several threads while the timer runs: every job
// ends deleted exactly once, no share ever runs two at a time, and stop returns.
TEST_F(UploadQueueTest, ConcurrentAddsRemovalsAndFinishesWhileTheTimerRuns) {
    Make(UploadQueue::kStorageLimit);
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        while (!done.load()) {
            // Steps of 700 ms make a wait of 1000 ms fall due after two of them, so failed jobs
            // return to ready while the other threads are still working.
            clock.Advance(700);
            OnApp([this] { queue->onTimer(); });
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            // A fixed seed per thread keeps its draws the same from run to run; only the
            // interleaving of the threads varies.
            std::mt19937 random(static_cast<unsigned>(t));
            for (int i = 0; i < 150; ++i) {
                const uint64_t share = 1 + random() % 3;
                // The thread number is part of the path, so removeFileJobs aims at the thread's
                // own jobs, while dropJobs and suspension hit those of all four.
                const std::string path = "t" + std::to_string(t) + "-" + std::to_string(random() % 20);
                switch (random() % 6) {
                    case 0:
                        queue->removeFileJobs(share, W(path));
                        break;
                    case 1:
                        // Limited to a few passes, so that whole shares are not emptied so often
                        // that little is left to run.
                        if (i % 25 == 0) queue->dropJobs(share);
                        break;
                    case 2:
                        queue->suspendShare(share);
                        queue->releaseWaitingJobs(share);
                        queue->resumeShare(share);
                        break;
                    // Takes three of the six draws, so about half of the steps add a job; it is
                    // either done on its first run or backs off once for 1000 ms.
                    default:
                        Add(path, random() % 5, share, {random() % 2 == 0 ? 0u : 1000u}, 1);
                        break;
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();
    done = true;
    ticker.join();
    // Runs only after the adding and ticking threads have ended, so no job can come later; what is
    // still ready, waiting or running is deleted before it returns, which lets the totals below
    // match exactly.
    queue->stop();
    EXPECT_EQ(log.of("delete").size(), added.load()) << "every job deleted, once";
    std::set<uint64_t> versions;
    uint64_t bytes = 0;
    uint64_t count = 0;
    for (uint64_t share : {1, 2, 3}) {
        queue->getShareTotals(share, versions, bytes, count);
        EXPECT_EQ(count, 0u);
        EXPECT_LE(log.mostAtOnce(share), 1);
    }
    // A run without its end line would mean that stop returned while a job was still on a worker.
    EXPECT_EQ(log.of("start").size(), log.of("end").size());
}

}  // namespace
