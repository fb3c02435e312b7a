/*
 * Runs directory watching against real folders, real kernel events and injected faults, and
 * compares the check tasks and leaves that come out. The harness joins a real share collection
 * over an in-memory database to recording sinks and starts the manager on first use; from there a
 * write on disk passes through the detector's and the processor's threads into the recorded task
 * list. Since those threads run on their own, tests poll with a bound, or repeat a probe write
 * until its task shows up, before they rely on a watch. Timed tests move a fake clock, and do so
 * after the detector is seen waiting for the expected reading. Smaller tests call the processor, a
 * detector that is not started, or the folder presence check directly.
 */
#include "engine/sync/dir_watch.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/share_collection.h"
#include "engine/framework/event_hub.h"
#include "engine/state/database_serialization.h"
#include "engine/state/folder_presence.h"
#include "platform/files/dir_changes.h"
#include "tests/support/capture_log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/recording_error_counter.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

namespace fs = std::filesystem;
using vesku::test::CaptureLog;
using vesku::test::FakeClock;
using vesku::test::FileFaultGuard;
using vesku::test::Narrow;
using vesku::test::RecordingErrorCounter;
using vesku::test::TempDir;
using vesku::test::Wide;
using vesku::test::WriteText;

TJUXStringW W(const std::string& text) { return TJUXStringW(Wide(text).c_str()); }
std::string N(const TJUXStringW& text) { return Narrow(std::u16string_view(text.CStr(), text.GetLength())); }

// The kernel and the watch threads answer within milliseconds; this bound only ends a hang.
constexpr std::chrono::milliseconds kBound{5000};

// Spins until pred holds or the bound passes (the watch threads run on their own; nothing sleeps).
bool Eventually(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!pred()) {
        // Looked at after pred has failed, so pred runs at least once; a pred that waits itself,
        // such as a 20 ms probe, can overrun the bound by one call.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

struct Harness;
// Waits until the detector waits for exactly this clock reading (its next look).
bool WaitsUntil(Harness& h, uint64_t deadline);

// Gives tasks a form that tests can compare whole: share 7, type 1, path a/b becomes 7 1 "a/b". In
// the expected texts type 1 is the check of one folder and type 0, with an empty path, the
// recursive check of the share.
std::string Describe(const CheckTask& task) {
    return std::to_string(task.shareId) + " " + std::to_string(task.type) + " \"" + N(task.path) + "\"";
}

// Keeps queued tasks as text in order of arrival. The watch threads add while the test thread
// reads, so the list is touched under the mutex, and Tasks() hands out a copy that can be walked
// while more arrive.
class RecordingChecks : public IFSCheckTaskSink {
public:
    void addCheckTask(const CheckTask& task) override {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(Describe(task));
        m_cv.notify_all();
    }
    std::vector<std::string> Tasks() {
        std::lock_guard lock(m_mutex);
        return m_tasks;
    }
    // Waits (bounded) until `task` was queued; the tasks before it stay recorded.
    bool WaitFor(const std::string& task, std::chrono::milliseconds bound = kBound) {
        std::unique_lock lock(m_mutex);
        // Searches the whole list, so a task recorded before the call satisfies the wait at once.
        // Tests therefore call Clear() before the change whose task they wait for.
        return m_cv.wait_for(lock, bound,
                             [&] { return std::find(m_tasks.begin(), m_tasks.end(), task) != m_tasks.end(); });
    }
    // Forgets what has arrived so far; a change made earlier may still be on its way through the
    // watch threads and be recorded afterwards.
    void Clear() {
        std::lock_guard lock(m_mutex);
        m_tasks.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_tasks;
};

// Records a leave before blocking on the hold, so a test that sees the share in Left() knows the
// detector's thread is inside LeaveShare. The wait gives up the mutex, which lets Left() and
// Hold() in meanwhile.
class RecordingLeaver : public IFSShareLeaver {
public:
    void LeaveShare(uint64_t shareId) override {
        std::unique_lock lock(m_mutex);
        m_left.push_back(shareId);
        m_cv.notify_all();
        // Held: the calling detector stays outside its lock until released.
        m_cv.wait(lock, [&] { return !m_hold; });
    }
    // Must be set before the leave it is to catch, and released before the detector is joined: its
    // thread cannot end while it sits in LeaveShare.
    void Hold(bool hold) {
        std::lock_guard lock(m_mutex);
        m_hold = hold;
        m_cv.notify_all();
    }
    std::vector<uint64_t> Left() {
        std::lock_guard lock(m_mutex);
        return m_left;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_hold = false;
    std::vector<uint64_t> m_left;
};

// Shares over folders of a scratch tree, the real collection over an in-memory database.
struct Harness {
    // Runs after the member initialisers, so the collection already refers to the database when it
    // is opened here; shares are inserted later.
    Harness() { EXPECT_TRUE(db.open()); }
    ~Harness() {
        // The manager goes first because its threads use the collection and the sinks, then the
        // collection, which refers to the database. Member destruction alone would come too late,
        // as db.close() runs in this body before it.
        manager.reset();
        collection.reset();
        db.close();
    }
    // Makes the folder on disk and enters the share in the collection, but does not have it
    // watched; that takes a separate addShare on the manager.
    fs::path Share(uint64_t id, const fs::path& folder) {
        fs::create_directories(folder);
        collection->InsertShare(
            ShareInfo(id, W("Share " + std::to_string(id)), W(folder.string()), kShareUpToDate, true, false));
        return folder;
    }
    // Created on first call so that a test can lay out folders and set faults before any watch
    // thread runs. Tests that use h.manager directly must have called this first, as the pointer
    // is null until then. There is no lock, so the first call belongs on the test's own thread.
    DirWatchManager& Manager() {
        if (!manager) {
            manager = std::make_unique<DirWatchManager>(*collection, checks, leaver);
            manager->start();
        }
        return *manager;
    }
    std::vector<std::string> Lines(int level) const {
        std::vector<std::string> lines;
        for (const auto& line : log.Captured()) {
            // rfind with position 0 is a starts-with test, so lines from every tag beginning with
            // DirWatch are taken and those of other parts are left out.
            if (line.level == level && line.tag.rfind("DirWatch", 0) == 0) lines.push_back(line.message);
        }
        return lines;
    }

    // The order of the members matters: the collection's initialiser uses db and hub, so both
    // stand before it, and the manager is built from the collection, checks and leaver.
    CaptureLog log;
    TempDir dir;
    DatabaseSerialization db{W(":memory:")};
    EventManager hub;
    std::unique_ptr<CFSShareCollection> collection = std::make_unique<CFSShareCollection>(db, hub);
    RecordingChecks checks;
    RecordingLeaver leaver;
    std::unique_ptr<DirWatchManager> manager;
};

// Seeing the deadline published shows that the detector has worked out its next look from the
// current clock. Advancing the clock earlier could make it count the five minutes from the later
// reading. Needs an existing manager, and looks at its first detector.
bool WaitsUntil(Harness& h, uint64_t deadline) {
    return Eventually([&] { return h.manager->waitingUntilForTesting() == deadline; });
}

// A buffer of records as a completed read gives it.
NotificationBuffer Records(uint64_t shareId, const std::vector<std::u16string>& names) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < names.size(); ++i) {
        // A record is 12 header bytes plus two per UTF-16 unit, rounded up to a multiple of four
        // so that the next header is aligned: a.txt needs 12 + 10 = 22 bytes and takes 24.
        const size_t size = (12 + names[i].size() * 2 + 3) & ~size_t{3};
        const size_t at = bytes.size();
        bytes.resize(at + size, 0);
        // The offset to the next record, the action, and the name's length in bytes, not
        // characters. The last record has offset 0, which ends the chain; the padding is not
        // counted in the name's length.
        const DWORD header[3] = {i + 1 < names.size() ? DWORD(size) : 0, FILE_ACTION_MODIFIED,
                                 DWORD(names[i].size() * 2)};
        std::memcpy(bytes.data() + at, header, sizeof header);
        std::memcpy(bytes.data() + at + 12, names[i].data(), names[i].size() * 2);
    }
    NotificationBuffer buffer;
    buffer.shareId = shareId;
    buffer.length = static_cast<uint32_t>(bytes.size());
    // The spare byte is not counted in length. With no names, length stays 0, which the processor
    // takes for an overflow.
    buffer.bytes.reset(new uint8_t[bytes.size() + 1]);
    std::memcpy(buffer.bytes.get(), bytes.data(), bytes.size());
    return buffer;
}

// Each row pairs a reported name with the tasks it must give. For a/gone/deeper/x.txt the search
// climbs from a/gone/deeper past a/gone to a, which exists, so a is checked. The processor's
// thread is not started: processBuffer works on the test's thread, so the tasks are complete when
// it returns.
TEST(DirWatchProcessor, EachRecordChecksTheFolderHoldingItsItem) {
    Harness h;
    const fs::path root = h.Share(7, h.dir / "share");
    fs::create_directories(root / "a/b");
    WriteText(root / "a/b/c.txt", "x");
    WriteText(root / "top.txt", "x");
    struct Case {
        const char16_t* name;
        std::vector<std::string> tasks;
    } const kCases[] = {
        {u"a/b/c.txt", {"7 1 \"a/b\""}},
        {u"top.txt", {"7 1 \"\""}},
        {u"a/b", {"7 1 \"a\""}},
        // Gone: the nearest existing ancestor, never above the root.
        {u"a/gone/deeper/x.txt", {"7 1 \"a\""}},
        {u"gone/x.txt", {"7 1 \"\""}},
        {u"a/b/gone.txt", {"7 1 \"a/b\""}},
        // Names never synchronised, and anything inside such a folder.
        {u".hidden", {}},
        {u"a/.tmp", {}},
        {u".h/x.txt", {}},
        {u"a/aux.txt", {}},
    };
    DirWatchProcessorImpl processor(*h.collection, h.checks);
    for (const auto& c : kCases) {
        h.checks.Clear();
        processor.processBuffer(Records(7, {c.name}));
        EXPECT_EQ(h.checks.Tasks(), c.tasks) << Narrow(std::u16string_view(c.name));
    }
}

TEST(DirWatchProcessor, AnOverflowChecksTheWholeShareOnceAndAnUnknownShareNothing) {
    Harness h;
    h.Share(7, h.dir / "share");
    DirWatchProcessorImpl processor(*h.collection, h.checks);
    // Left at its defaults the buffer has length 0 and no bytes, which is how an overflowed read
    // arrives.
    NotificationBuffer overflow;
    overflow.shareId = 7;
    processor.processBuffer(overflow);
    EXPECT_EQ(h.checks.Tasks(), std::vector<std::string>{"7 0 \"\""});
    EXPECT_EQ(h.Lines(JUX_LOG_INFO),
              std::vector<std::string>{"FILE_NOTIFY_INFORMATION buffer overflow, processing full test"});
    h.checks.Clear();
    processor.processBuffer(Records(8, {u"a.txt"}));
    overflow.shareId = 8;
    processor.processBuffer(overflow);
    EXPECT_TRUE(h.checks.Tasks().empty());
}

TEST(DirWatching, ChangesOnDiskBecomeChecksOfTheirFolders) {
    Harness h;
    const fs::path root = h.Share(7, h.dir / "share");
    TempDir outside;
    fs::create_directories(root / "a/b");
    fs::create_directories(root / "s");
    fs::create_directory_symlink(outside.path(), root / "link");
    EXPECT_TRUE(h.Manager().addShare(7));
    // The share is already held, whether still waiting or watched, so a second registration is
    // refused.
    EXPECT_FALSE(h.Manager().addShare(7));
    ASSERT_TRUE(Eventually([&] { return h.manager->detectorCountForTesting() == 1; }));
    // The watch is in place once a change of the root is seen.
    ASSERT_TRUE(Eventually([&] {
        // The detector opens the watch on its own thread, and a write made before that leaves no
        // event. Each try therefore writes again and waits just briefly.
        WriteText(root / "probe", "x");
        return h.checks.WaitFor("7 1 \"\"", std::chrono::milliseconds(20));
    }));
    h.checks.Clear();
    WriteText(outside / "behind-link.txt", "x");
    WriteText(root / "a/b/c.txt", "x");
    ASSERT_TRUE(h.checks.WaitFor("7 1 \"a/b\""));
    // A folder made with a file in it at once: the file's folder is reached.
    fs::create_directories(root / "new");
    WriteText(root / "new/f.txt", "x");
    ASSERT_TRUE(h.checks.WaitFor("7 1 \"new\""));
    // A moved folder reports its new names.
    fs::rename(root / "a", root / "z");
    WriteText(root / "z/b/moved.txt", "x");
    ASSERT_TRUE(h.checks.WaitFor("7 1 \"z/b\""));
    WriteText(root / ".dot", "x");
    WriteText(root / ".dotdir/x.txt", "x");
    // Records keep their order: whatever the link or the dot-names gave would be queued before this.
    WriteText(root / "s/sentinel", "x");
    ASSERT_TRUE(h.checks.WaitFor("7 1 \"s\""));
    // Root tasks are allowed because late probes, the new folder and the rename are all changes of
    // items in the root. A task for link or .dotdir would fail here.
    for (const auto& task : h.checks.Tasks()) {
        EXPECT_TRUE(task == "7 1 \"\"" || task == "7 1 \"a/b\"" || task == "7 1 \"new\"" || task == "7 1 \"z/b\"" ||
                    task == "7 1 \"s\"")
            << task;
    }
    EXPECT_TRUE(h.leaver.Left().empty());
}

TEST(DirWatching, ARemovedRootLeavesTheShareWithoutAListingAndTheOtherShareStaysWatched) {
    Harness h;
    RecordingErrorCounter errors;
    const fs::path gone = h.Share(7, h.dir / "gone");
    const fs::path kept = h.Share(8, h.dir / "kept");
    h.Manager().addShare(7);
    h.Manager().addShare(8);
    ASSERT_TRUE(Eventually([&] {
        WriteText(kept / "probe", "x");
        return h.checks.WaitFor("8 1 \"\"", std::chrono::milliseconds(20));
    }));
    h.checks.Clear();
    fs::remove_all(gone);
    ASSERT_TRUE(Eventually([&] { return h.leaver.Left() == std::vector<uint64_t>{7}; }));
    WriteText(kept / "after.txt", "x");
    ASSERT_TRUE(h.checks.WaitFor("8 1 \"\""));
    // The removed folder was empty, so no item in it has a record of its own. A task for share 7
    // would mean that the vanished folder was to be listed, which could read as its files having
    // been deleted. The space after the 7 keeps ids such as 70 from matching.
    for (const auto& task : h.checks.Tasks()) EXPECT_NE(task.rfind("7 ", 0), 0u) << task;
    EXPECT_TRUE(errors.Errors().empty());
}

TEST(DirWatching, AFailedReadRebuildsTheWatchesAndChecksEveryShareOfTheDetector) {
    Harness h;
    RecordingErrorCounter errors;
    const fs::path first = h.Share(7, h.dir / "first");
    const fs::path second = h.Share(8, h.dir / "second");
    h.Manager().addShare(7);
    h.Manager().addShare(8);
    ASSERT_TRUE(Eventually([&] {
        WriteText(second / "probe", "x");
        return h.checks.WaitFor("8 1 \"\"", std::chrono::milliseconds(20));
    }));
    h.checks.Clear();
    {
        // The next read of the kernel's events fails: the handle reports it on the next result.
        FileFaultGuard readFails("read", 1, EIO);
        // This write wakes the detector for share 7, and the read that follows meets the fault.
        // Share 8 has no change of its own, so its recursive check below can come just from the
        // rebuild of the whole detector.
        WriteText(first / "f.txt", "x");
        ASSERT_TRUE(h.checks.WaitFor("8 0 \"\""));
    }
    EXPECT_TRUE(h.checks.WaitFor("7 0 \"\""));
    // One failed read counts as one error and logs one line, although two shares are rebuilt and
    // checked.
    EXPECT_EQ(errors.ErrorCount(kDirWatchResultFailed), 1);
    ASSERT_EQ(h.Lines(JUX_LOG_ERROR).size(), 1u);
    EXPECT_EQ(h.Lines(JUX_LOG_ERROR)[0].rfind("getOverlappedResult failed with error code: ", 0), 0u);
    h.checks.Clear();
    WriteText(second / "after.txt", "x");
    EXPECT_TRUE(h.checks.WaitFor("8 1 \"\""));
    WriteText(first / "after.txt", "x");
    EXPECT_TRUE(h.checks.WaitFor("7 1 \"\""));
    EXPECT_TRUE(h.leaver.Left().empty());
}

TEST(DirWatching, TheWatchLimitWarnsOnceAndChecksEveryFiveMinutesUntilAllAreWatched) {
    // Declared before the harness, so it is destroyed after it and outlives the detector that
    // waits on it.
    FakeClock clock;
    Harness h;
    const fs::path root = h.Share(7, h.dir / "share");
    fs::create_directories(root / "a/b");
    fs::create_directories(root / "c");
    // The first watch succeeds and those from the second on fail. The tree has four folders (the
    // root, a, a/b and c), so three stay unwatched, the number expected in the warning.
    auto limit = std::make_unique<FileFaultGuard>("inotify_add_watch", 2, ENOSPC, 1000000);
    h.Manager().addShare(7);
    ASSERT_TRUE(Eventually([&] { return h.Lines(JUX_LOG_WARNING).size() == 1; }));
    EXPECT_NE(h.Lines(JUX_LOG_WARNING)[0].find("3 folders not watched"), std::string::npos)
        << h.Lines(JUX_LOG_WARNING)[0];
    EXPECT_NE(h.Lines(JUX_LOG_WARNING)[0].find("fs.inotify.max_user_watches"), std::string::npos);
    // The clock stands still until the test advances it, so this is also the reading from which
    // the detector counted its next look.
    const uint64_t start = clock.TickMs();
    ASSERT_TRUE(WaitsUntil(h, start + kDirWatchRetryMs));
    // Stops one millisecond short: at start + 299999 the deadline of start + 300000 must still
    // stand and no check may be queued. The last millisecond then triggers the look.
    clock.Advance(kDirWatchRetryMs - 1);
    ASSERT_TRUE(WaitsUntil(h, start + kDirWatchRetryMs));
    EXPECT_TRUE(h.checks.Tasks().empty());
    clock.Advance(1);
    ASSERT_TRUE(h.checks.WaitFor("7 0 \"\""));
    EXPECT_TRUE(h.Lines(JUX_LOG_INFO).empty());
    h.checks.Clear();
    // Watches to spare again: the look at 10 minutes watches everything and says so once.
    ASSERT_TRUE(WaitsUntil(h, start + 2 * kDirWatchRetryMs));
    // Lifted before the clock moves, so the look at start + 600000 already finds watches to spare.
    limit.reset();
    clock.Advance(kDirWatchRetryMs);
    ASSERT_TRUE(h.checks.WaitFor("7 0 \"\""));
    ASSERT_TRUE(Eventually([&] { return h.Lines(JUX_LOG_INFO).size() == 1; }));
    EXPECT_EQ(h.Lines(JUX_LOG_WARNING).size(), 1u);
    // No more looks once complete.
    ASSERT_TRUE(WaitsUntil(h, vesku::platform::kNoDeadline));
    // One look at 5 minutes, still short of watches, and one at 10 minutes that completed them.
    EXPECT_EQ(h.manager->looksForTesting(), 2u);
    h.checks.Clear();
    WriteText(root / "a/b/f.txt", "x");
    EXPECT_TRUE(h.checks.WaitFor("7 1 \"a/b\""));
}

TEST(DirWatching, AnUnreadableRootIsNotLeftButParkedAndWatchedAgainLater) {
    FakeClock clock;
    Harness h;
    const fs::path root = h.Share(7, h.dir / "share");
    h.Manager().addShare(7);
    ASSERT_TRUE(Eventually([&] {
        WriteText(root / "probe", "x");
        return h.checks.WaitFor("7 1 \"\"", std::chrono::milliseconds(20));
    }));
    {
        // Looking at the root fails with EACCES when the change arrives.
        FileFaultGuard unreadable("fstatat", 1, EACCES, 1000000);
        WriteText(root / "f.txt", "x");
        ASSERT_TRUE(Eventually([&] { return h.Lines(JUX_LOG_WARNING).size() == 1; }));
        // Confirms the share is parked before the fault is lifted at the end of this block. The
        // clock then moves, so the next look finds a readable root and brings the recursive check
        // and the watch back.
        ASSERT_TRUE(WaitsUntil(h, clock.TickMs() + kDirWatchRetryMs));
    }
    EXPECT_TRUE(h.leaver.Left().empty());
    h.checks.Clear();
    clock.Advance(kDirWatchRetryMs);
    ASSERT_TRUE(h.checks.WaitFor("7 0 \"\""));
    ASSERT_TRUE(Eventually([&] { return h.Lines(JUX_LOG_INFO).size() == 1; }));
    WriteText(root / "again.txt", "x");
    EXPECT_TRUE(h.checks.WaitFor("7 1 \"\""));
    EXPECT_TRUE(h.leaver.Left().empty());
}

TEST(DirWatching, AnUnmountedRootIsNotLeftNorListedWhileItStaysAway) {
    FakeClock clock;
    Harness h;
    const fs::path root = h.dir / "mounted";
    fs::create_directories(root);
    // Mounting needs a privilege that test runs often lack, so the test is skipped rather than
    // failed without it.
    if (mount("vesku-test", root.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "no right to mount: " << std::strerror(errno);
    }
    // Whatever the test's outcome, the mount goes with it.
    struct Unmount {
        fs::path path;
        // Runs before the harness removes its scratch folder, since unmount is declared after h.
        // When the test has already unmounted, this call fails and its result is ignored.
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{root};
    h.Share(7, root);
    h.Manager().addShare(7);
    ASSERT_TRUE(Eventually([&] {
        WriteText(root / "probe", "x");
        return h.checks.WaitFor("7 1 \"\"", std::chrono::milliseconds(20));
    }));
    // MNT_DETACH takes the mount out of the tree at once even while watches or files are still
    // open on it, leaving the empty folder below visible under the same path.
    ASSERT_EQ(umount2(root.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    ASSERT_TRUE(Eventually([&] { return h.Lines(JUX_LOG_WARNING).size() == 1; }));
    EXPECT_TRUE(h.leaver.Left().empty());
    // The empty mount point is never listed, now or at the next look: it would read as every file deleted.
    for (uint64_t look = 1; look <= 2; ++look) {
        // Each look that finds the disk still away must set a new deadline five minutes after the
        // current reading; the look count then proves that the look was taken before the tasks are
        // judged.
        ASSERT_TRUE(WaitsUntil(h, clock.TickMs() + kDirWatchRetryMs));
        clock.Advance(kDirWatchRetryMs);
        ASSERT_TRUE(Eventually([&] { return h.manager->looksForTesting() == look; }));
    }
    // Folder checks left by the probes may be in the list; what must be missing is the recursive
    // check of the share.
    for (const auto& task : h.checks.Tasks()) EXPECT_NE(task, "7 0 \"\"");
    EXPECT_TRUE(h.Lines(JUX_LOG_INFO).empty());
    EXPECT_EQ(h.Lines(JUX_LOG_WARNING).size(), 1u);
}

TEST(DirWatchManager, The64thShareGetsASecondDetectorThatEndsWithItsLastShare) {
    Harness h;
    // Without instances the shares are held but cost no kernel watches.
    FileFaultGuard noInstances("inotify_init1", 1, EMFILE, 1000000);
    for (uint64_t id = 1; id <= 64; ++id) {
        h.Share(id, h.dir / ("s" + std::to_string(id)));
        EXPECT_TRUE(h.Manager().addShare(id));
    }
    EXPECT_EQ(h.manager->detectorCountForTesting(), 2u);
    // Share 64 is alone in the second detector, so removing it ends that detector before
    // removeShare returns: the count is read without waiting.
    h.Manager().removeShare(64);
    EXPECT_EQ(h.manager->detectorCountForTesting(), 1u);
    h.Manager().removeShare(5);
    EXPECT_EQ(h.manager->detectorCountForTesting(), 1u);
    // The first detector dropped to 62 shares with the removal of 5, so the share goes into the
    // free place and no new detector is made.
    EXPECT_TRUE(h.Manager().addShare(5));
    EXPECT_EQ(h.manager->detectorCountForTesting(), 1u);
    h.manager->signalStop();
    h.manager->join();
}

TEST(DirWatchManager, AddingAShareWaitingToBeRemovedKeepsItsWatch) {
    Harness h;
    const fs::path kept = h.Share(7, h.dir / "kept");
    h.Share(8, h.dir / "other");
    const fs::path gone = h.Share(9, h.dir / "gone");
    for (uint64_t id : {7, 8, 9}) h.Manager().addShare(id);
    ASSERT_TRUE(Eventually([&] {
        WriteText(kept / "probe", "x");
        return h.checks.WaitFor("7 1 \"\"", std::chrono::milliseconds(20));
    }));
    // The detector is held in the leave of share 9, outside its lock, so registrations wait for its
    // next pass.
    h.leaver.Hold(true);
    fs::remove_all(gone);
    ASSERT_TRUE(Eventually([&] { return h.leaver.Left() == std::vector<uint64_t>{9}; }));
    // Set to fail from the millionth call, so it serves as a counter: opening a watch takes a new
    // inotify instance, and calls() shows whether that happened from here on.
    FileFaultGuard opens("inotify_init1", 1000000, EMFILE);
    // With the detector held, the removal can do no more than wait. The addShare that follows
    // cancels it and returns true; the next one finds the share held again and returns false.
    h.Manager().removeShare(7);
    EXPECT_TRUE(h.Manager().addShare(7));
    EXPECT_FALSE(h.Manager().addShare(7));
    h.leaver.Hold(false);
    h.checks.Clear();
    WriteText(kept / "after.txt", "x");
    EXPECT_TRUE(h.checks.WaitFor("7 1 \"\""));
    // The removal was cancelled: no second watch was opened.
    EXPECT_EQ(opens.calls(), 0);
    EXPECT_EQ(h.manager->detectorCountForTesting(), 1u);
    h.manager->signalStop();
    h.manager->join();
}

TEST(DirWatchDetector, RegistrationCancelsWaitingAddsAndRemovalsAndHoldsAtMost63) {
    Harness h;
    DirWatchProcessorImpl processor(*h.collection, h.checks);
    // Not started: only the sets move.
    DirWatchDetectorImpl detector(*h.collection, processor, h.checks, h.leaver);
    // Adds that still wait count against the limit as watched shares do, so share 64 is refused
    // until one of them is cancelled.
    for (uint64_t id = 1; id <= 63; ++id) EXPECT_TRUE(detector.addShare(id));
    EXPECT_FALSE(detector.addShare(64));
    EXPECT_TRUE(detector.hasShare(63));
    EXPECT_TRUE(detector.removeShare(63));  // a waiting add is cancelled
    EXPECT_FALSE(detector.hasShare(63));
    EXPECT_FALSE(detector.removeShare(63));
    EXPECT_TRUE(detector.addShare(64));
    // Leaves 64 as the last waiting add, so the detector is not empty until that one is cancelled
    // too.
    for (uint64_t id = 1; id <= 62; ++id) detector.removeShare(id);
    EXPECT_FALSE(detector.isEmpty());
    detector.removeShare(64);
    EXPECT_TRUE(detector.isEmpty());
}

TEST(FolderPresence, GoneOnlyWhenNothingStandsThereOnTheDeviceLastSeen) {
    TempDir dir;
    fs::create_directories(dir / "folder");
    WriteText(dir / "file", "x");
    FSFolderIdentity seen;
    ASSERT_TRUE(FSReadFolderIdentity(W((dir / "folder").string()), seen));
    // Differs from the identity just read in its device number alone, so the rows using it show
    // what the device decides: the same missing folder is gone when last seen on this device and
    // unreachable when last seen on another.
    FSFolderIdentity otherDevice = seen;
    otherDevice.device += 1;
    struct Case {
        const char* name;
        std::string path;
        FSFolderIdentity lastSeen;
        FSFolderPresence expected;
    } const kCases[] = {
        {"present", (dir / "folder").string(), seen, FSFolderPresence::kPresent},
        {"missing", (dir / "missing").string(), seen, FSFolderPresence::kGone},
        {"a file there", (dir / "file").string(), seen, FSFolderPresence::kGone},
        // The parent is no folder: nothing says where the share went.
        {"below a file", (dir / "file/x").string(), seen, FSFolderPresence::kUnreachable},
        {"missing parent", (dir / "no/folder").string(), seen, FSFolderPresence::kUnreachable},
        // Last seen on another device: an unmounted disk's folder, or the empty mount point.
        {"missing, other device", (dir / "missing").string(), otherDevice, FSFolderPresence::kUnreachable},
        {"mount point", (dir / "folder").string(), otherDevice, FSFolderPresence::kUnreachable},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(FSCheckFolderPresence(W(c.path), c.lastSeen), c.expected) << c.name;
    }
    // Set after the table so that its rows see real results. The folder exists, but a look refused
    // with EACCES proves nothing about it, so it must not count as gone.
    FileFaultGuard unreadable("fstatat", 1, EACCES, 1000);
    EXPECT_EQ(FSCheckFolderPresence(W((dir / "folder").string()), seen), FSFolderPresence::kUnreachable);
}

}  // namespace

namespace {

TEST(DirWatchManagerConcurrent, SharesComeAndGoWhileTheirFoldersChange) {
    Harness h;
    std::vector<fs::path> roots;
    for (uint64_t id = 1; id <= 3; ++id) roots.push_back(h.Share(id, h.dir / ("s" + std::to_string(id))));
    DirWatchManager& manager = h.Manager();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Cycles through the three roots and 50 names, so at most 150 files are made however long
        // it runs: i = 50 writes f0 in the third root.
        for (int i = 0; !done.load(); ++i) WriteText(roots[i % 3] / ("f" + std::to_string(i % 50)), "x");
    });
    std::vector<std::thread> registrars;
    for (uint64_t id = 1; id <= 3; ++id) {
        // id is captured by copy because the loop goes on changing it while the thread runs; the
        // manager is shared by reference.
        registrars.emplace_back([&, id] {
            for (int round = 0; round < 30; ++round) {
                manager.addShare(id);
                manager.removeShare(id);
            }
            // The 30 rounds end with a removal, so this last add decides the state: the share must
            // be watched, whether that removal was carried out or is cancelled here.
            manager.addShare(id);
        });
    }
    for (auto& thread : registrars) thread.join();
    // Set after the registrars have ended, so folders keep changing through all of their adds and
    // removals.
    done = true;
    writer.join();
    // Every share ends up watched by the one detector it was last given to.
    for (uint64_t id = 1; id <= 3; ++id) {
        const std::string task = std::to_string(id) + " 1 \"\"";
        EXPECT_TRUE(Eventually([&] {
            // Cleared before each probe to drop the tasks that the writer's changes left behind.
            h.checks.Clear();
            WriteText(roots[id - 1] / "probe", "x");
            return h.checks.WaitFor(task, std::chrono::milliseconds(20));
        })) << id;
    }
    EXPECT_TRUE(h.leaver.Left().empty());
    manager.signalStop();
    manager.join();
}

}  // namespace
