/*
 * Drives the watchdog on its own thread with a fake clock, a settable free space and a target that
 * records what it is asked to do. The share tests announce folders through the event hub, change
 * them on disk, run a check and compare the recorded calls in order. The log tests fill a real
 * folder, set file times relative to the fake clock, run the compression task and look at what is
 * left on disk. Work is posted to the watchdog's thread and the queue drained before results are
 * read, since events and timer tasks arrive there asynchronously.
 */
#include "engine/core/watchdog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/thread_test_helpers.h"
#include "tests/support/capture_log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace vesku::test {
namespace {

namespace fs = std::filesystem;

TJUXStringW W(const fs::path& path) { return TJUXStringW(Wide(path.string()).c_str()); }

// The application as the watchdog sees it: records each request; leaving a share announces its removal
// as the share collection does.
class RecordingTarget : public IFSWatchDogTarget {
public:
    explicit RecordingTarget(EventManager& events) : m_events(events) {}
    // The removal event makes the watchdog forget the share; without it the next check would find
    // the folder missing and ask for the leave again.
    void LeaveShare(uint64_t shareId) override {
        Add("leave " + std::to_string(shareId));
        ShareRemovedEvent event;
        event.share.ShareId = shareId;
        m_events.fire(event);
    }
    void SystemPauseSync() override { Add("pause"); }
    void EnableSystemPauseResume() override { Add("allow"); }
    void SystemResumeSync() override { Add("resume"); }

    // Empties the record as it returns it, so a test compares only the calls made since the
    // previous Take.
    std::vector<std::string> Take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_calls, {});
    }

private:
    // Calls arrive on the watchdog's thread while the test thread takes them, hence the lock.
    void Add(std::string call) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
    }
    EventManager& m_events;
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

class WatchDogTest : public testing::Test {
protected:
    // The reader must be replaced before Create starts the thread. It gives the same number for
    // whichever folder is asked, and reports failure while m_free is empty.
    void SetUp() override {
        m_dog.setFreeSpaceReader([this](const TJUXStringW&, uint64_t& bytes) {
            if (!m_free) return false;
            bytes = *m_free;
            return true;
        });
        m_dog.Create();
    }
    // Cancels the timers while the thread and the members they use still exist.
    void TearDown() override { m_dog.Stop(); }

    // Announces a joined share, as the share collection does, and lets the watchdog take it in.
    void Join(uint64_t id, const fs::path& folder) {
        ShareAddedEvent event;
        event.share.ShareId = id;
        event.share.FolderName = W(folder);
        m_events.fire(event);
        Drain(*m_dog.thread());
    }
    // One share check on the watchdog's thread, then the events it caused.
    std::vector<std::string> Check() {
        // The first wait ends with the check itself. The drain then lets a ShareRemovedEvent fired
        // during the check reach the watchdog, so a following Check sees the updated share map.
        m_dog.thread()->post(MakeCallback([this] { m_dog.CheckShares(); }), true);
        Drain(*m_dog.thread());
        return m_target.Take();
    }

    // Declared first so that the fake time is in place before the threads and timers are built,
    // and outlives them. The target likewise precedes the watchdog that points to it.
    FakeClock m_clock;
    CaptureLog m_log;
    TempDir m_dir;
    EventManager m_events;
    MainThread m_threads;
    RecordingTarget m_target{m_events};
    WatchDog m_dog{m_events, m_threads, &m_target};
    std::optional<uint64_t> m_free;
};

// Tries both sides of each limit. One byte under 50 MiB (52,428,800) pauses; from exactly that up
// to 209,715,199 the user may resume but nothing resumes by itself; at 200 MiB (209,715,200)
// syncing resumes. With no readable disk there is no minimum, which counts as enough space.
TEST_F(WatchDogTest, SmallestFreeSpaceDecidesPauseAndResume) {
    const struct {
        std::optional<uint64_t> free;
        const char* call;
    } cases[] = {
        {52'428'799, "pause"},   {52'428'800, "allow"},    {209'715'199, "allow"},
        {209'715'200, "resume"}, {std::nullopt, "resume"},  // nothing measured
    };
    Join(1, m_dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        m_free = c.free;
        EXPECT_EQ(Check(), std::vector<std::string>{c.call});
    }
}

TEST_F(WatchDogTest, NoSharesAsksForTheResume) { EXPECT_EQ(Check(), std::vector<std::string>{"resume"}); }

// The second Start would show up as an extra "resume" in either of the first two comparisons.
// After Stop, passing another full period must record nothing.
TEST_F(WatchDogTest, StartChecksAtOnceAndThenEveryFifteenSeconds) {
    m_dog.Start();
    m_dog.Start();  // running already: no second timer
    Drain(*m_dog.thread());
    EXPECT_EQ(m_target.Take(), std::vector<std::string>{"resume"});
    m_clock.Advance(WatchDog::kCheckPeriodMs + 1);
    Drain(*m_dog.thread());
    EXPECT_EQ(m_target.Take(), std::vector<std::string>{"resume"});
    m_dog.Stop();
    m_clock.Advance(WatchDog::kCheckPeriodMs + 1);
    Drain(*m_dog.thread());
    EXPECT_TRUE(m_target.Take().empty());
}

// Share 2 remains with 300,000,000 bytes free, above the resume limit, so "resume" follows the
// leave. The second check shows that share 1 is no longer in the map.
TEST_F(WatchDogTest, DeletedShareFolderIsLeftOnce) {
    m_free = 300'000'000;
    fs::create_directory(m_dir.path() / "a");
    fs::create_directory(m_dir.path() / "b");
    Join(1, m_dir.path() / "a");
    Join(2, m_dir.path() / "b");
    fs::remove(m_dir.path() / "a");
    EXPECT_EQ(Check(), (std::vector<std::string>{"leave 1", "resume"}));
    EXPECT_EQ(Check(), std::vector<std::string>{"resume"});
}

// Something still exists at the path, but it is no directory, so the share's folder counts as
// gone. No free space is set, which gives the closing "resume".
TEST_F(WatchDogTest, FolderReplacedByAFileIsLeft) {
    fs::create_directory(m_dir.path() / "a");
    Join(1, m_dir.path() / "a");
    fs::remove(m_dir.path() / "a");
    std::ofstream(m_dir.path() / "a") << "x";
    EXPECT_EQ(Check(), (std::vector<std::string>{"leave 1", "resume"}));
}

// Covers three ways a folder can be missing without having been deleted: it cannot be examined,
// its parent is missing as well, or the device at its place is not the one it was seen on. None of
// them may lead to a leave.
TEST_F(WatchDogTest, FolderThatIsOnlyOutOfReachIsKept) {
    fs::create_directories(m_dir.path() / "disk" / "share");
    fs::create_directory(m_dir.path() / "moved");
    Join(1, m_dir.path() / "disk" / "share");
    Join(2, m_dir.path() / "moved");
    m_free = 300'000'000;
    {
        // Unreadable: looking at the folder fails with EACCES.
        FileFaultGuard unreadable("fstatat", 1, EACCES, 1000);
        EXPECT_EQ(Check(), std::vector<std::string>{"resume"});
    }
    // The parent is gone too (an unmounted disk's mount folder).
    fs::remove_all(m_dir.path() / "disk");
    // The folder was last seen on another device.
    m_dog.thread()->post(MakeCallback([this] {
                             // The parent still exists, so the device number is what separates
                             // this case from a deleted folder. The parent's own identity supplies
                             // the real device, and adding 1 makes the last sighting differ from
                             // it. The change runs on the watchdog's thread because the share map
                             // has no lock.
                             FSFolderIdentity elsewhere;
                             FSReadFolderIdentity(W(m_dir.path()), elsewhere);
                             elsewhere.device += 1;
                             m_dog.setLastSeenForTesting(2, elsewhere);
                         }),
                         true);
    fs::remove(m_dir.path() / "moved");
    m_free = 10;  // measured nowhere: neither folder takes part in the minimum
    // Ten bytes are far below the pause limit, so measuring either folder would have produced
    // "pause" here.
    EXPECT_EQ(Check(), std::vector<std::string>{"resume"});
    EXPECT_EQ(Check(), std::vector<std::string>{"resume"});
}

// The log folder of the compression tests, named as the log writer names its files.
class LogCompressionTest : public WatchDogTest {
protected:
    // The log task works only while the watchdog is running, so Start comes before any Compress.
    // Start's immediate share check records a "resume", which is thrown away.
    void SetUp() override {
        WatchDogTest::SetUp();
        m_logs = m_dir.path() / "logs";
        fs::create_directory(m_logs);
        m_dog.Start();
        Drain(*m_dog.thread());
        m_target.Take();
    }
    void Write(const std::string& name, const std::string& text) { std::ofstream(m_logs / name) << text; }
    // Last write `age` before the fake clock's now.
    void Age(const std::string& name, std::chrono::seconds age) {
        // Converts 100 ns ticks since 1601 to Unix seconds: 116,444,736,000,000,000 ticks lie
        // between 1601 and 1970, and 10,000,000 make a second.
        const int64_t unixNow =
            static_cast<int64_t>((FakeClock::kStartFileTime - 116'444'736'000'000'000ull) / 10'000'000);
        const timespec times[2] = {{unixNow - age.count(), 0}, {unixNow - age.count(), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (m_logs / name).c_str(), times, 0), 0);
    }
    std::set<std::string> Names() {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_logs)) names.insert(entry.path().filename().string());
        return names;
    }
    std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Runs the log task once (the first SetCheckFolder posts it) and waits for it.
    void Compress() {
        // Setting the folder posts a run only when no log timer is armed. A test that compresses
        // twice therefore needs a Stop in between, which cancels the timer.
        m_dog.SetCheckFolder(W(m_logs));
        Drain(*m_dog.thread());
    }
    // At least 100,000 bytes need 13 passes of the 8208-byte copy buffer, so a failure at the
    // second read or a stop after the first chunk falls inside the log.
    static std::string BigLog() {
        std::string text;
        for (int i = 0; text.size() < 100'000; ++i)
            text += "2024-01-01 00:00:00.000 - Info      - line " + std::to_string(i) + "\r\n";
        return text;
    }

    fs::path m_logs;
};

// Each file checks one part of the rule. The current log, the directory and names outside the
// product's pattern stay; "Vesku_1.LOG" matches despite its capitals and keeps them in the archive
// name. The age limit is 2,592,000,000,000 ticks, or 72 hours: the archive one second past it
// goes, the one of 71 hours stays, and "other.log.gz" stays at 100 hours because of its name.
TEST_F(LogCompressionTest, OnlyTheProductsOlderLogsAreCompressedAndOldArchivesPruned) {
    const std::string log = BigLog();
    Write("vesku.log", "current");
    Write("vesku.gz", "old style");
    Write("other.log", "other");
    fs::create_directory(m_logs / "vesku1.log");
    Write("Vesku_1.LOG", log);
    Write("vesku_1.log.gz", "three days and a second");
    Age("vesku_1.log.gz", std::chrono::hours(72) + std::chrono::seconds(1));
    Write("vesku_2.log.gz", "two days 23 hours");
    Age("vesku_2.log.gz", std::chrono::hours(71));
    Write("other.log.gz", "not ours");
    Age("other.log.gz", std::chrono::hours(100));
    Compress();
    EXPECT_EQ(Names(), (std::set<std::string>{"vesku.log", "vesku.gz", "other.log", "vesku1.log", "Vesku_1.LOG.gz",
                                              "vesku_2.log.gz", "other.log.gz"}));
    EXPECT_EQ(Read(m_logs / "vesku.log"), "current");
    EXPECT_TRUE(fs::is_directory(m_logs / "vesku1.log"));

    const fs::path gz = m_logs / "Vesku_1.LOG.gz";
    struct stat st {};
    ASSERT_EQ(stat(gz.c_str(), &st), 0);
    // The archive is readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string test = "gzip -t '" + gz.string() + "'";
    // An independent gzip checks that the member is complete and its checksum right; the unpacked
    // text is then compared with the original log.
    EXPECT_EQ(std::system(test.c_str()), 0);
    const fs::path out = m_dir.path() / "out";
    const std::string unpack = "gzip -dc '" + gz.string() + "' > '" + out.string() + "'";
    ASSERT_EQ(std::system(unpack.c_str()), 0);
    EXPECT_TRUE(Read(out) == log);
}

// Breaks the copy at a different stage in each case: while reading, between chunks, at the flush
// and at the final close. Each must end with the whole log and no partial archive, and the last
// run shows that an earlier failure does not prevent a later success.
TEST_F(LogCompressionTest, CopyThatDoesNotFinishKeepsTheLogAndLeavesNoGz) {
    const std::string log = BigLog();
    const struct {
        const char* name;
        const char* operation;  // the failing call, or null for a stop in the middle of the copy
        int nth;
    } cases[] = {
        {"read failure", "read", 2},
        {"stop mid-copy", nullptr, 0},
        {"flush fails", "fsync", 1},
        // The closes: the created empty ".gz", then the written one.
        {"close fails", "close", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write("vesku_1.log", log);
        // Each pass ends with Stop, so the next must start the watchdog again. For the first pass
        // it is running already and this does nothing.
        m_dog.Start();
        Drain(*m_dog.thread());
        m_target.Take();
        std::optional<FileFaultGuard> fault;
        if (c.operation != nullptr) {
            // Armed only after the log is written and the share check has run, so the count of
            // calls begins with the compression.
            fault.emplace(c.operation, c.nth, EIO);
            m_dog.setChunkHookForTesting(nullptr);
        } else {
            // Stop is called from within the log task, on its own thread; it clears the running
            // flag, which the task notices before the copy is complete.
            m_dog.setChunkHookForTesting([this] { m_dog.Stop(); });
        }
        Compress();
        if (fault) {
            // Proves that the intended call was reached and failed exactly once.
            EXPECT_EQ(fault->failures(), 1);
        }
        // The fault ends before the test itself lists and reads files.
        fault.reset();
        EXPECT_EQ(Names(), std::set<std::string>{"vesku_1.log"});
        EXPECT_TRUE(Read(m_logs / "vesku_1.log") == log);
        m_dog.Stop();
    }
    // The next run compresses it.
    m_dog.setChunkHookForTesting(nullptr);
    m_dog.Start();
    Compress();
    EXPECT_EQ(Names(), std::set<std::string>{"vesku_1.log.gz"});
}

TEST_F(LogCompressionTest, StopCancelsTheLogTimer) {
    Write("vesku_1.log", "x");
    Compress();
    EXPECT_EQ(Names(), std::set<std::string>{"vesku_1.log.gz"});
    // Stop cancels the log timer, while Start arms only the share check again. Passing the
    // 30-minute period therefore leaves the second log as it is.
    m_dog.Stop();
    m_dog.Start();
    Write("vesku_2.log", "y");
    m_clock.Advance(WatchDog::kLogPeriodMs + 1);
    Drain(*m_dog.thread());
    // No timer: the log waits for the next SetCheckFolder.
    EXPECT_EQ(Names(), (std::set<std::string>{"vesku_1.log.gz", "vesku_2.log"}));
    Compress();
    EXPECT_EQ(Names(), (std::set<std::string>{"vesku_1.log.gz", "vesku_2.log.gz"}));
}

}  // namespace
}  // namespace vesku::test
