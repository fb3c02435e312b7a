/*
 * Tests the thread object and the callback table by starting real threads and comparing what they
 * recorded. The callbacks and RecordingThread::Run append to one shared list that has no lock: a
 * test touches it before Start and again after Join, so the thread's writes are finished when it
 * is read. Registered callbacks cannot be removed, so the tests depend on running in separate
 * processes.
 */
#include "runtime/system/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/handle.h"
#include "platform/process/thread.h"
#include "runtime/system/lock.h"

namespace {

// What the callbacks of these tests saw; each test runs in its own process.
std::vector<std::string> g_calls;
std::atomic<bool> g_failInit{false};

// Waiting for the handle also orders memory: what the thread wrote can be read once this returns.
// A failed ASSERT leaves only this helper, not the calling test.
void Join(const CJUXThread& thread) { ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread.Handle(), INFINITE)); }

// Keeps what the thread sees from inside Run, so the test can compare it with the object's own
// view after the join. The name buffer holds 15 characters and the terminator.
class RecordingThread : public CJUXThread {
public:
    explicit RecordingThread(const char* name) : CJUXThread(name) {}
    void Run() override {
        g_calls.push_back("run");
        seenCurrent = GetCurrent();
        seenId = GetCurrentThreadId();
        vesku::platform::GetCurrentThreadNameForTesting(systemName);
    }
    CJUXThread* seenCurrent = nullptr;
    DWORD seenId = 0;
    char systemName[16] = {};
};

TEST(ThreadConcurrent, RunsWithItsObjectNameAndId) {
    // Longer than the system's limit on purpose: the system name is cut to the 15 characters
    // "ThreadWithAFort", while Name() still returns all 40.
    const char* kName = "ThreadWithAFortyByteNameForTheCrashDumps";
    ASSERT_EQ(40u, std::string(kName).size());
    RecordingThread thread(kName);
    EXPECT_EQ(nullptr, thread.Handle());
    EXPECT_EQ(0u, thread.ThreadId());
    ASSERT_TRUE(thread.Start());
    Join(thread);
    EXPECT_EQ(&thread, thread.seenCurrent);
    EXPECT_EQ(thread.ThreadId(), thread.seenId);
    EXPECT_STREQ("ThreadWithAFort", thread.systemName);
    EXPECT_STREQ(kName, thread.Name());
    // The pointer is thread-local, so the test's own thread still has none after another thread
    // has set its own.
    EXPECT_EQ(nullptr, CJUXThread::GetCurrent());
}

TEST(ThreadConcurrent, DefaultRunCallsTheFunctionWithItsData) {
    // Lives on the test's stack, so the thread must be joined before it is read or goes out of
    // scope.
    int value = 0;
    CJUXThread thread(
        "Worker", [](void* data) { *static_cast<int*>(data) = 42; }, &value);
    ASSERT_TRUE(thread.Start());
    Join(thread);
    EXPECT_EQ(42, value);
}

TEST(ThreadConcurrent, StartsAgainOnlyAfterTheRunEndedAndClosesTheOldHandle) {
    // Holds the first run in its loop, so the second Start is certain to meet a thread that has
    // not ended.
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    struct Shared {
        std::atomic<bool>* release;
        std::atomic<int>* runs;
    } shared{&release, &runs};
    CJUXThread thread(
        "Again",
        [](void* data) {
            auto* s = static_cast<Shared*>(data);
            s->runs->fetch_add(1);
            while (!s->release->load()) std::this_thread::yield();
        },
        &shared);
    ASSERT_TRUE(thread.Start());
    const HANDLE first = thread.Handle();
    EXPECT_FALSE(thread.Start()) << "refused while the first run goes on";
    EXPECT_EQ(first, thread.Handle());
    release.store(true);
    Join(thread);
    ASSERT_TRUE(thread.Start());
    Join(thread);
    // Two, not three: the refused Start never reached the function.
    EXPECT_EQ(runs.load(), 2);
    EXPECT_NE(first, thread.Handle());
    EXPECT_FALSE(CloseHandle(first)) << "the first run's handle was closed, not left open";
}

TEST(ThreadConcurrent, CallbacksRunAroundTheWorkInTheirOrder) {
    // The comma operator records the call and then yields true as the callback's result.
    ASSERT_TRUE(JUXRegisterThreadCallbacks([] { return g_calls.push_back("init 1"), true; },
                                           [] { g_calls.push_back("cleanup 1"); }));
    ASSERT_TRUE(JUXRegisterThreadCallbacks(nullptr, [] { g_calls.push_back("cleanup 2"); }));
    ASSERT_TRUE(JUXRegisterThreadCallbacks([] { return g_calls.push_back("init 3"), true; }, nullptr));
    // Drops whatever was recorded earlier, so the comparison sees only this thread's calls.
    g_calls.clear();
    RecordingThread thread("Ordered");
    ASSERT_TRUE(thread.Start());
    Join(thread);
    // Null halves take no slot: the inits are 1 and 3 going up, the cleanups 2 and 1 going down.
    const std::vector<std::string> expected = {"init 1", "init 3", "run", "cleanup 2", "cleanup 1"};
    EXPECT_EQ(expected, g_calls);
}

TEST(ThreadConcurrent, FailedInitSkipsRunButRunsTheCleanups) {
    ASSERT_TRUE(JUXRegisterThreadCallbacks([] { return g_calls.push_back("init 1"), !g_failInit.load(); },
                                           [] { g_calls.push_back("cleanup 1"); }));
    ASSERT_TRUE(JUXRegisterThreadCallbacks([] { return g_calls.push_back("init 2"), true; },
                                           [] { g_calls.push_back("cleanup 2"); }));
    g_calls.clear();
    g_failInit = true;
    RecordingThread thread("FailingInit");
    ASSERT_TRUE(thread.Start());
    Join(thread);
    // Init 1 fails, so init 2 and Run are missing, yet cleanup 2 still runs. A cleanup must
    // therefore cope with its own init never having run on that thread.
    const std::vector<std::string> expected = {"init 1", "cleanup 2", "cleanup 1"};
    EXPECT_EQ(expected, g_calls);
}

std::atomic<int> g_lateCleanups{0};

TEST(ThreadConcurrent, CleanupRegisteredAfterTheStartStillRuns) {
    // Keeps the thread inside its function until the new cleanup is in the table, so the
    // registration falls between start and cleanup.
    CJUXEvent go(true, false);
    CJUXThread thread(
        "Late", [](void* event) { static_cast<CJUXEvent*>(event)->Wait(INFINITE); }, &go);
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(JUXRegisterThreadCallbacks(nullptr, [] { g_lateCleanups.fetch_add(1); }));
    go.Set();
    Join(thread);
    EXPECT_EQ(1, g_lateCleanups.load());
}

std::atomic<int> g_unwantedCleanups{0};

TEST(ThreadConcurrent, FullInitTableRefusesAPairWhole) {
    // Fill whatever start-up left free.
    int registered = 0;
    // The same function is registered repeatedly; the table does not look for duplicates. The
    // assertion inside bounds the loop should registration never refuse.
    while (JUXRegisterThreadCallbacks([] { return true; }, nullptr)) {
        ++registered;
        ASSERT_LE(registered, kJUXThreadCallbackSlots);
    }
    EXPECT_GT(registered, 0);
    // The cleanup array still has room, so only the full init array can cause this refusal.
    EXPECT_FALSE(JUXRegisterThreadCallbacks([] { return true; }, [] { g_unwantedCleanups.fetch_add(1); }));
    // A cleanup alone still fits.
    EXPECT_TRUE(JUXRegisterThreadCallbacks(nullptr, [] {}));

    // Runs one thread through the full table: had the refused pair left its cleanup behind, the
    // counter would be 1.
    CJUXThread thread(
        "Full", [](void*) {}, nullptr);
    ASSERT_TRUE(thread.Start());
    Join(thread);
    EXPECT_EQ(0, g_unwantedCleanups.load());
}

// Calls the cleanup walk directly, without a CJUXThread, so the callbacks run on the test's own
// thread and no join is needed.
TEST(Thread, CleanupRunsLastRegisteredFirstOnTheCallingThread) {
    ASSERT_TRUE(JUXRegisterThreadCallbacks(nullptr, [] { g_calls.push_back("a"); }));
    ASSERT_TRUE(JUXRegisterThreadCallbacks(nullptr, [] { g_calls.push_back("b"); }));
    g_calls.clear();
    JUXRunThreadCleanup();
    // Start-up may have registered its own cleanups before ours; ours come first, newest first.
    ASSERT_GE(g_calls.size(), 2u);
    EXPECT_EQ("b", g_calls[0]);
    EXPECT_EQ("a", g_calls[1]);
}

}  // namespace
