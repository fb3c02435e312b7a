#include "engine/sync/dir_checker.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "engine/framework/share_events.h"
#include "engine/sync/change_manager.h"
#include "engine/sync/sync_test_harness.h"
#include "tests/support/file_fault_guard.h"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using vesku::test::FileFaultGuard;
using vesku::test::SyncTest;
using vesku::test::W;
using vesku::test::WriteText;

// Records each reported change, then versions it, so the database follows the disk.
class RecordAndVersion : public IFSLocalChangeHandler {
public:
    RecordAndVersion(vesku::test::RecordingLocalChanges& recorder, ChangeManager& manager)
        : m_recorder(recorder), m_manager(manager) {}
    void handleLocalChange(const FileState& change) override {
        m_recorder.handleLocalChange(change);
        m_manager.handleLocalChange(change);
    }

private:
    vesku::test::RecordingLocalChanges& m_recorder;
    ChangeManager& m_manager;
};

class DirCheckerTest : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        ShareInfo share;
        ASSERT_TRUE(m_shares.GetShare(kShare, share));
        m_manager.addShare(share);
    }

    fs::path P(const std::string& rel) const { return m_root / rel; }
    void File(const std::string& rel, const std::string& text, time_t seconds = 1'700'000'000, long nanos = 0) {
        WriteText(P(rel), text);
        Touch(rel, seconds, nanos);
    }
    void Touch(const std::string& rel, time_t seconds, long nanos = 0) {
        timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
        ASSERT_EQ(utimensat(AT_FDCWD, P(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
    }
    void Dir(const std::string& rel) { fs::create_directories(P(rel)); }

    void Queue(const std::string& path, int32_t type) { m_checker.addCheckTask(CheckTask(kShare, W(path), type)); }
    // Runs the queued tasks, lets the pending changes age past the cut-off and reports them.
    std::vector<std::string> Cycle() {
        m_checker.runCycle();
        m_clock.Advance(2501);
        m_checker.runCycle();
        return m_trace.take();
    }
    // Versions what is on disk now, so later checks compare against it.
    void Synced() {
        Queue("", CheckTask::kRecursive);
        Cycle();
        m_log.Clear();
    }
    std::vector<std::string> Warnings() const { return Messages("DirChecker", JUX_LOG_WARNING); }
    // What the database holds as live ("d " folder, "f " file), and what the disk holds, in one form.
    std::set<std::string> LiveRows() {
        FileStateMap rows;
        m_db.getEntriesUnderPath(kShare, TJUXStringW(), rows);
        std::set<std::string> live;
        for (const auto& [path, state] : rows) {
            if (!state.deleted) live.insert((state.directory ? "d " : "f ") + vesku::test::N(state.path));
        }
        return live;
    }
    std::set<std::string> DiskItems() const {
        std::set<std::string> items;
        for (const auto& entry : fs::recursive_directory_iterator(m_root)) {
            items.insert((entry.is_directory() ? "d " : "f ") + fs::relative(entry.path(), m_root).string());
        }
        return items;
    }

    vesku::test::RecordingLocalChanges m_recorder{m_trace};
    ChangeManager m_manager{m_db, m_shares, m_events, {&m_schedulers, nullptr, nullptr, nullptr}};
    RecordAndVersion m_changes{m_recorder, m_manager};
    DirChecker m_checker{m_shares, m_db, m_events, m_changes, nullptr};
};

TEST_F(DirCheckerTest, NewModifiedAndDeletedItems) {
    File("a.txt", "abc");
    Dir("d");
    File("d/b.txt", "12345");
    Queue("", CheckTask::kRecursive);
    EXPECT_THAT(Cycle(), ElementsAre("file a.txt 3", "dir d", "file d/b.txt 5"));

    File("a.txt", "abcde");                   // size
    File("d/b.txt", "12345", 1'700'000'001);  // whole-second time
    Queue("", CheckTask::kNormal);
    Queue("d", CheckTask::kNormal);
    EXPECT_THAT(Cycle(), ElementsAre("file a.txt 5", "file d/b.txt 5"));

    Touch("d/b.txt", 1'700'000'001, 500'000'000);  // a fraction of a second: not a change
    Queue("d", CheckTask::kNormal);
    EXPECT_THAT(Cycle(), IsEmpty());

    fs::remove(P("d/b.txt"));
    Queue("d", CheckTask::kNormal);
    EXPECT_THAT(Cycle(), ElementsAre("deleted d/b.txt"));
    Queue("", CheckTask::kRecursive);
    EXPECT_THAT(Cycle(), IsEmpty());

    fs::remove_all(P("d"));  // an emptied share folder lists as empty, not as a failure
    fs::remove(P("a.txt"));
    Queue("", CheckTask::kRecursive);
    EXPECT_THAT(Cycle(), ElementsAre("deleted d", "deleted a.txt"));
}

TEST_F(DirCheckerTest, FileAndFolderTradePlaces) {
    File("x", "1");
    Dir("d/e");
    File("d/e/f", "22");
    Synced();

    fs::remove(P("x"));
    Dir("x");
    File("x/in", "333");
    fs::remove_all(P("d"));
    File("d", "4444");
    Queue("", CheckTask::kNormal);
    m_checker.runCycle();
    // The new folder's contents come from its own recursive check, in the next cycle.
    EXPECT_EQ(m_checker.pendingChangeCountForTesting(), 6u);
    EXPECT_EQ(m_checker.queuedTaskCountForTesting(), 1u);
    m_clock.Advance(2501);
    m_checker.runCycle();
    EXPECT_THAT(m_trace.take(),
                ElementsAre("deleted d/e/f", "deleted d/e", "deleted d", "file d 4", "deleted x", "dir x"));
    EXPECT_THAT(Cycle(), ElementsAre("file x/in 3"));
}

// A folder moved away while another takes its name reads, by name, as the folder it replaced; the
// watcher names only the parents. Everything below the name must still end up as it is on disk.
TEST_F(DirCheckerTest, AFolderReplacedUnderItsNameIsCheckedThrough) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> moves;  // in order, with no check between
        std::vector<const char*> parents;                        // what the watcher queues
    };
    const Case cases[] = {
        {"another folder moved in", {{"x0/sub", "moved0"}, {"z0/sub", "x0/sub"}}, {"", "x0", "z0"}},
        {"two folders trade names", {{"x0/sub", "t"}, {"z0/sub", "x0/sub"}, {"t", "z0/sub"}}, {"", "x0", "z0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_root);
        fs::create_directory(m_root);
        for (const char* folder : {"x0/sub/deep", "z0/sub/inner", "z0/sub/inner2/deeper"}) Dir(folder);
        File("x0/sub/a.txt", "a");
        File("x0/sub/deep/d.txt", "dd");
        File("z0/sub/b.txt", "bbb");
        File("z0/sub/inner/i.txt", "iiii");
        File("z0/sub/inner2/deeper/j.txt", "jjjjj");
        Synced();
        ASSERT_EQ(LiveRows(), DiskItems());

        for (const auto& [from, to] : c.moves) fs::rename(P(from), P(to));
        for (const char* parent : c.parents) Queue(parent, CheckTask::kNormal);
        Cycle();
        Cycle();
        EXPECT_EQ(LiveRows(), DiskItems());
        EXPECT_EQ(m_checker.queuedTaskCountForTesting(), 0u);
        EXPECT_EQ(m_checker.pendingChangeCountForTesting(), 0u);
        // Settled: the same folders are known again, and a further look changes nothing.
        for (const char* parent : c.parents) Queue(parent, CheckTask::kNormal);
        EXPECT_THAT(Cycle(), IsEmpty());
        EXPECT_EQ(m_checker.queuedTaskCountForTesting(), 0u);
    }
}

// The parent's listing found a folder gone (moved away) and recorded it deleted; another folder then
// took the name, and the check of the folder itself, queued before, lists it. The folder is recorded
// before its items: else its items' rows would be live below a deleted folder, and once the name went
// again no check would ever look below it.
TEST_F(DirCheckerTest, AFolderBackUnderItsNameIsRecordedBeforeItsItems) {
    Dir("d2");
    File("d2/f8.txt", "8");
    Dir("other");
    File("other/f11.txt", "11");
    Synced();

    fs::rename(P("d2"), P("away"));
    Queue("", CheckTask::kNormal);
    m_checker.runCycle();
    fs::rename(P("other"), P("d2"));
    Queue("d2", CheckTask::kNormal);
    m_checker.runCycle();
    m_clock.Advance(2501);
    m_checker.runCycle();
    EXPECT_THAT(m_trace.take(), ElementsAre("dir away", "deleted d2/f8.txt", "deleted d2", "file away/f8.txt 1",
                                            "dir d2", "file d2/f11.txt 2"));
    Cycle();
    Queue("", CheckTask::kNormal);
    Cycle();
    EXPECT_EQ(LiveRows(), DiskItems());

    // The name goes again: the root's check finds the folder gone, and its items with it.
    fs::rename(P("d2"), P("later"));
    Queue("", CheckTask::kNormal);
    Cycle();
    Cycle();
    EXPECT_EQ(LiveRows(), DiskItems());
}

TEST_F(DirCheckerTest, UnsyncableNamesAndLinksAreNeverRecordedAndCountAsDeleted) {
    fs::path outside = m_dir.path() / "outside";
    fs::create_directories(outside / "deep");
    WriteText(outside / "deep" / "secret", "s");
    File(".hidden", "h");
    Dir(".dotdir");
    File(".dotdir/inner", "i");
    File("aux.txt", "a");
    File("a:b", "c");
    File("x*", "x");
    File("target", "t");
    fs::create_symlink(P("target"), P("link-file"));
    fs::create_symlink(outside, P("link-dir"));
    File("s.txt", "s");
    File("t.txt", "t");
    Queue("", CheckTask::kRecursive);
    EXPECT_THAT(Cycle(), ElementsAre("file s.txt 1", "file t.txt 1", "file target 1"));

    // A synced file that becomes a link, or is renamed to a dot-name, is gone for the share.
    fs::remove(P("s.txt"));
    fs::create_symlink(P("target"), P("s.txt"));
    fs::rename(P("t.txt"), P(".t.txt"));
    Queue("", CheckTask::kRecursive);
    EXPECT_THAT(Cycle(), ElementsAre("deleted t.txt", "deleted s.txt"));

    // Checks that name such items, or reach through them, record nothing.
    Queue("link-dir", CheckTask::kRecursive);
    Queue(".dotdir", CheckTask::kNormal);
    m_checker.addCheckTask(CheckTask(kShare, W("link-dir/deep"), W("secret")));
    EXPECT_THAT(Cycle(), IsEmpty());
}

// Pipes, sockets and device nodes are no files: never recorded, never opened (a pipe's open would
// wait for a writer for ever), told about once while they stay, and one replacing a synced file
// counts as its deletion.
TEST_F(DirCheckerTest, PipesAndSocketsAreNeverRecordedAndAreToldAboutOnce) {
    File("plain.txt", "p");
    File("became-pipe", "x");
    Synced();
    ASSERT_EQ(mkfifo(P("pipe").c_str(), 0644), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = P("socket").string();
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    fs::remove(P("became-pipe"));
    ASSERT_EQ(mkfifo(P("became-pipe").c_str(), 0644), 0);
    File("after.txt", "later");
    Queue("", CheckTask::kRecursive);
    EXPECT_THAT(Cycle(), testing::UnorderedElementsAre("deleted became-pipe", "file after.txt 5"));
    // A single check of the pipe itself opens nothing and records nothing.
    m_checker.addCheckTask(CheckTask(kShare, W(""), W("pipe")));
    Queue("", CheckTask::kNormal);
    EXPECT_THAT(Cycle(), IsEmpty());
    std::vector<std::string> told;
    for (const std::string& line : Warnings()) {
        if (line.find("Not syncable") != std::string::npos) told.push_back(line);
    }
    EXPECT_EQ(told.size(), 3u);
    for (const char* name : {"/pipe ", "/socket ", "/became-pipe "}) {
        EXPECT_EQ(std::count_if(told.begin(), told.end(),
                                [&](const std::string& line) { return line.find(name) != std::string::npos; }),
                  1)
            << name;
    }
    close(sock);
}

TEST_F(DirCheckerTest, OfTwoNamesDifferingInCaseOneIsSynced) {
    // No entry: the smaller in code-unit order.
    File("B.txt", "1");
    File("b.txt", "22");
    Dir("D");
    File("D/in", "3");
    Dir("d");
    File("d/other", "4");
    Queue("", CheckTask::kRecursive);
    EXPECT_THAT(Cycle(), ElementsAre("file B.txt 1", "dir D", "file D/in 1"));
    EXPECT_EQ(Warnings().size(), 2u);

    // The database holds one: that one stays synced, whatever the order.
    File("z.txt", "1");
    Queue("", CheckTask::kNormal);
    EXPECT_THAT(Cycle(), ElementsAre("file z.txt 1"));
    File("Z.txt", "22");
    Queue("", CheckTask::kNormal);
    Queue("", CheckTask::kRecursive);
    m_checker.addCheckTask(CheckTask(kShare, W(""), W("Z.txt")));
    m_checker.addCheckTask(CheckTask(kShare, W(""), W("b.txt")));
    EXPECT_THAT(Cycle(), IsEmpty());
    for (int i = 0; i < 3; ++i) {
        Queue("", CheckTask::kRecursive);
        Queue("d", CheckTask::kNormal);
        EXPECT_THAT(Cycle(), IsEmpty());
    }
    // One Warning per pair while it lasts.
    EXPECT_EQ(Warnings().size(), 3u);
    EXPECT_THAT(Warnings().back(), testing::HasSubstr("\"z.txt\""));

    // The pair ends; the entry follows the name that is left.
    fs::remove(P("B.txt"));
    Queue("", CheckTask::kNormal);
    EXPECT_THAT(Cycle(), ElementsAre("file b.txt 2"));
}

TEST_F(DirCheckerTest, ANameChangedOnlyInCaseIsReportedAndTheDatabaseTakesIt) {
    File("Notes.txt", "abc");
    Dir("Docs/Sub");
    File("Docs/Sub/a.txt", "1");
    Synced();
    auto stored = [this](const std::string& path) {
        FileState row;
        return Read(path, row) ? vesku::test::N(row.path) : std::string("(none)");
    };

    // Same size and time: only the spelling tells the change.
    fs::rename(P("Notes.txt"), P("notes.txt"));
    Queue("", CheckTask::kNormal);
    EXPECT_THAT(Cycle(), ElementsAre("file notes.txt 3"));
    EXPECT_EQ(stored("notes.txt"), "notes.txt");

    // Told through the old name alone (a watch event of the rename's source).
    fs::rename(P("notes.txt"), P("NOTES.txt"));
    m_checker.addCheckTask(CheckTask(kShare, W(""), W("notes.txt")));
    EXPECT_THAT(Cycle(), ElementsAre("file NOTES.txt 3"));
    EXPECT_EQ(stored("notes.txt"), "NOTES.txt");

    // A folder: it alone is reported, the rows below follow its spelling.
    fs::rename(P("Docs"), P("docs"));
    Queue("", CheckTask::kRecursive);
    EXPECT_THAT(Cycle(), ElementsAre("dir docs"));
    EXPECT_EQ(stored("docs"), "docs");
    EXPECT_EQ(stored("docs/sub"), "docs/Sub");
    EXPECT_EQ(stored("docs/sub/a.txt"), "docs/Sub/a.txt");
    Queue("", CheckTask::kRecursive);
    EXPECT_THAT(Cycle(), IsEmpty());
    EXPECT_THAT(Warnings(), IsEmpty());
}

TEST_F(DirCheckerTest, AFolderListsInFoldedOrderWithCasePairsAndNamesBeyondTheBasicPlane) {
    // Folded order is not raw order: "[" sits between "Z" and "a", so it comes first; a name beyond the
    // basic plane (surrogate units) comes before a full-width letter in code-unit order.
    for (const char* name : {"Zed", "[x", "b", "A", "a", "\xEF\xBC\xBA",      // U+FF3A
                             "\xF0\x90\x90\xA8x", "\xF0\x90\x90\x80x",        // U+10428 and its capital U+10400
                             "\xF0\x90\x90\x81y", "\xC3\x89", "\xC3\xA9"}) {  // U+10401, É, é
        File(name, "1");
    }
    Queue("", CheckTask::kRecursive);
    EXPECT_THAT(Cycle(), ElementsAre("file [x 1", "file A 1", "file b 1", "file Zed 1", "file \xC3\x89 1",
                                     "file \xF0\x90\x90\x80x 1", "file \xF0\x90\x90\x81y 1", "file \xEF\xBC\xBA 1"));
    EXPECT_EQ(Warnings().size(), 3u);  // a/A, é/É, and the pair beyond the basic plane
}

TEST_F(DirCheckerTest, ChangesWaitMoreThanTwoAndAHalfSecondsAndCoalesce) {
    File("a", "1");
    Queue("", CheckTask::kNormal);
    m_checker.runCycle();
    m_clock.Advance(2500);
    m_checker.runCycle();
    EXPECT_THAT(m_trace.take(), IsEmpty());
    // Setting the wall clock back changes nothing: ages are measured on the monotonic clock.
    m_clock.SetFileTime(vesku::test::FakeClock::kStartFileTime - 36'000'000'000ull);
    m_clock.Advance(1);
    m_checker.runCycle();
    EXPECT_THAT(m_trace.take(), ElementsAre("file a 1"));

    // Two edits within 2.5 s: once, the later state.
    File("a", "22");
    Queue("", CheckTask::kNormal);
    m_checker.runCycle();
    m_clock.Advance(1000);
    File("a", "333");
    Queue("", CheckTask::kNormal);
    EXPECT_THAT(Cycle(), ElementsAre("file a 3"));

    // An edit, then a deletion: both, in order.
    File("a", "4444");
    Queue("", CheckTask::kNormal);
    m_checker.runCycle();
    fs::remove(P("a"));
    Queue("", CheckTask::kNormal);
    EXPECT_THAT(Cycle(), ElementsAre("file a 4", "deleted a"));
    EXPECT_EQ(m_checker.pendingChangeCountForTesting(), 0u);
}

struct ListingFault {
    const char* operation;
    int nth;
    int error;
    const char* logStart;
    bool requeued;
    int32_t counter;  // 0: none
};

const ListingFault kListingFaults[] = {
    {"open", 1, ENOENT, "Path not found for dir lister: ", false, 0},
    {"open", 1, EACCES, "Path is access denied dir lister, trying later: ", true, 0},
    {"open", 1, ENOTDIR, "Path is not a directory dir lister: ", false, 0},
    {"open", 1, EIO, "Unknown error (", false, 0x701},
    {"fdopendir", 1, ENOMEM, "Unknown error (", false, 0x701},
    {"readdir", 4, EIO, "File enumeration failed, retyring later: ", true, 0},
    {"fstatat", 3, EIO, "File enumeration failed, retyring later: ", true, 0},
};

class DirCheckerListingFaultTest : public DirCheckerTest, public testing::WithParamInterface<ListingFault> {};

TEST_P(DirCheckerListingFaultTest, AFailedListingRecordsNoDeletions) {
    const ListingFault& f = GetParam();
    File("a", "1");
    Dir("d");
    File("d/b", "2");
    File("d/c", "3");
    File("d/e", "4");
    File("d/f", "5");
    Synced();
    fs::remove(P("d/b"));
    {
        FileFaultGuard fault(f.operation, f.nth, f.error);
        Queue("d", CheckTask::kNormal);
        m_checker.runCycle();
    }
    EXPECT_EQ(m_checker.queuedTaskCountForTesting(), f.requeued ? 1u : 0u);
    EXPECT_EQ(m_checker.pendingChangeCountForTesting(), 0u);
    m_clock.Advance(2501);
    m_checker.runCycle();
    EXPECT_THAT(m_trace.take(), IsEmpty());
    const auto debug = Messages("DirChecker", JUX_LOG_DEBUG);
    EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [&](const std::string& line) {
        return line.rfind(f.logStart, 0) == 0;
    })) << testing::PrintToString(debug);
    if (f.counter != 0) {
        int32_t count = 0;
        EXPECT_TRUE(m_db.getErrorCount(f.counter, count));
        EXPECT_EQ(count, 1);
    }
    // Once the folder lists again, the deletion is found.
    Queue("d", CheckTask::kNormal);
    EXPECT_THAT(Cycle(), ElementsAre("deleted d/b"));
}

INSTANTIATE_TEST_SUITE_P(Table, DirCheckerListingFaultTest, testing::ValuesIn(kListingFaults),
                         [](const testing::TestParamInfo<ListingFault>& info) {
                             return std::string(info.param.operation) + "_" + std::to_string(info.param.error);
                         });

TEST_F(DirCheckerTest, ATransfersTemporaryFileNoDownloadRecordedWhereItIsGoes) {
    Dir("d/moved");
    File("d/a.txt", "abc");
    Synced();
    FileState a;
    ASSERT_TRUE(m_db.getFileEntryByPath(kShare, W("d/a.txt"), a));
    // A download in progress: its temporary files (both forms) where it recorded them stay.
    m_db.addActiveFileTransfer(a.entryId, W((m_root / "d/.$$$_JUX_a.txt.TMP_7").string()));
    const std::vector<std::string> kept = {
        "d/.$$$_JUX_a.txt.TMP_7", "d/.$$$_JUX-a.txt.TMP_7",
        // Names that only look alike, a folder and a link are the user's.
        "d/.$$$_JUX_notes.txt", "d/.notes.TMP_1", "d/.$$$_JUX_dir.TMP_1", "d/moved/.$$$_JUX_link.TMP_3"};
    // What travelled with a folder moved while a download wrote it.
    const std::vector<std::string> gone = {"d/moved/.$$$_JUX_a.txt.TMP_7", "d/moved/.$$$_JUX-b.txt.TMP_9"};
    for (const auto& name : kept) {
        if (name.ends_with("dir.TMP_1")) {
            Dir(name);
        } else if (name.ends_with("link.TMP_3")) {
            fs::create_symlink(P("d/a.txt"), P(name));
        } else {
            File(name, "part");
        }
    }
    for (const auto& name : gone) File(name, "part");
    Queue("d", CheckTask::kRecursive);
    EXPECT_THAT(Cycle(), IsEmpty());
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(P(name)))) << name;
    for (const auto& name : gone) EXPECT_FALSE(fs::exists(fs::symlink_status(P(name)))) << name;
    EXPECT_TRUE(fs::exists(P("d/a.txt")));
}

TEST_F(DirCheckerTest, ExcludedChangesAreHeldThenDroppedOrReported) {
    File("kept", "1");
    File("dropped", "1");
    Synced();
    m_checker.addExcludedFile(kShare, W("kept"));
    m_checker.addExcludedFile(kShare, W("dropped"));
    File("kept", "22");
    File("dropped", "22");
    Queue("", CheckTask::kNormal);
    EXPECT_THAT(Cycle(), IsEmpty());
    EXPECT_THAT(Cycle(), IsEmpty());
    EXPECT_EQ(m_checker.pendingChangeCountForTesting(), 2u);

    // The job's own write no longer matches the disk: dropped. The other still does: reported.
    File("dropped", "333");
    m_checker.removeExcludedFile(kShare, W("dropped"));
    m_checker.removeExcludedFile(kShare, W("kept"));
    EXPECT_THAT(Cycle(), ElementsAre("file kept 2"));
    EXPECT_EQ(m_checker.pendingChangeCountForTesting(), 0u);
}

TEST_F(DirCheckerTest, RemovedShareLosesTasksChangesAndExclusions) {
    File("a", "1");
    Queue("", CheckTask::kNormal);
    m_checker.runCycle();
    m_checker.addExcludedFile(kShare, W("a"));
    Queue("", CheckTask::kRecursive);
    m_checker.removeShare(kShare);
    EXPECT_EQ(m_checker.pendingChangeCountForTesting(), 0u);
    EXPECT_EQ(m_checker.queuedTaskCountForTesting(), 0u);
    EXPECT_THAT(Cycle(), IsEmpty());
    // Added again (no watching here): one recursive root check.
    m_checker.addShare(kShare);
    m_checker.addShare(kShare);
    EXPECT_EQ(m_checker.queuedTaskCountForTesting(), 1u);
    EXPECT_THAT(Cycle(), ElementsAre("file a 1"));
}

class RecordingWatch : public IFSDirWatchManager {
public:
    explicit RecordingWatch(vesku::test::SyncTrace& trace) : m_trace(trace) {}
    void start() override { m_trace.add("watch start"); }
    bool addShare(uint64_t id) override {
        m_trace.add("watch add " + std::to_string(id));
        return m_known.insert(id).second;
    }
    void removeShare(uint64_t id) override {
        m_trace.add("watch remove " + std::to_string(id));
        m_known.erase(id);
    }
    void signalStop() override { m_trace.add("watch stop"); }
    void join() override { m_trace.add("watch join"); }

private:
    vesku::test::SyncTrace& m_trace;
    std::set<uint64_t> m_known;
};

TEST_F(DirCheckerTest, StartAndStopDriveWatchingAndQueueOneRootCheckPerNewShare) {
    RecordingWatch watch(m_trace);
    m_checker.setWatchManager(&watch);
    File("a", "1");
    m_checker.startOn(nullptr);
    m_checker.startOn(nullptr);  // running: nothing
    m_checker.addShare(kShare);  // known to the watching: no second root check
    EXPECT_EQ(m_checker.queuedTaskCountForTesting(), 1u);
    m_checker.stop();
    m_checker.stop();
    EXPECT_THAT(m_trace.take(),
                ElementsAre("watch start", "watch add 7", "watch add 7", "watch remove 7", "watch stop", "watch join"));
    EXPECT_EQ(m_checker.queuedTaskCountForTesting(), 0u);
}

// The names the system holds for this process's threads.
std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

TEST_F(DirCheckerTest, TheCheckerThreadCarriesItsOwnName) {
    m_checker.startOn(nullptr);
    // Bounded, so a thread that never names itself fails here instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> names;
    do {
        names = ThreadNames();
        std::this_thread::yield();
    } while (std::count(names.begin(), names.end(), "DirChecker") == 0 && std::chrono::steady_clock::now() < deadline);
    m_checker.stop();
    EXPECT_EQ(std::count(names.begin(), names.end(), "DirChecker"), 1);
}

TEST_F(DirCheckerTest, TasksOrderAndCoalesce) {
    std::set<CheckTask> tasks{CheckTask(2, W("a"), 1),      CheckTask(1, W("b"), 1), CheckTask(1, W("z"), 0),
                              CheckTask(1, W("a/b"), 1),    CheckTask(1, W("a"), 1), CheckTask(1, W("a"), 1),
                              CheckTask(1, W("a"), W("x")), CheckTask(1, W("a"), 2)};
    std::vector<std::string> order;
    for (const CheckTask& t : tasks) {
        order.push_back(std::to_string(t.shareId) + " " + std::to_string(t.type) + " " + vesku::test::N(t.path) +
                        (t.secondPath ? "|" + vesku::test::N(*t.secondPath) : ""));
    }
    EXPECT_THAT(order, ElementsAre("1 0 z", "1 1 a", "1 1 a/b", "1 1 b", "1 2 a", "1 2 a|x", "2 1 a"));
}

}  // namespace

namespace {

// The checker's thread versions local edits while three executor workers decide and commit remote
// changes of the same share (each hiding its own write behind the exclude list) and another share is
// removed: every DB version of the share is handed out once, and none is lost.
class DirCheckerConcurrentTest : public SyncTest {
protected:
    vesku::test::RecordingLocalChanges m_recorder{m_trace};
    ChangeManager m_manager{m_db, m_shares, m_events, {&m_schedulers, nullptr, nullptr, &m_storage}};
    RecordAndVersion m_changes{m_recorder, m_manager};
    DirChecker m_checker{m_shares, m_db, m_events, m_changes, nullptr};
};

void WriteWithTime(const fs::path& path, const std::string& text, time_t seconds) {
    WriteText(path, text);
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

TEST_F(DirCheckerConcurrentTest, ConcurrentLocalAndRemoteChangesKeepEveryDbVersion) {
    const fs::path other = m_dir.path() / "other";
    fs::create_directories(other);
    WriteText(other / "o", "o");
    JoinShare(9, other);
    std::vector<ShareInfo> shares;
    m_shares.GetShares(shares);
    for (const ShareInfo& share : shares) m_manager.addShare(share);
    for (int j = 0; j < 5; ++j) WriteWithTime(m_root / ("local-" + std::to_string(j)), "x", 1'700'000'000);

    m_checker.startOn(nullptr);
    std::atomic<int> workersLeft{3};
    std::atomic<int> commits{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i) {
        workers.emplace_back([&, i] {
            for (int k = 0; k < 8; ++k) {
                const std::string name = "w" + std::to_string(i) + "-" + std::to_string(k);
                const uint64_t seconds = 1'700'000'100 + k;
                ExecutorJob job;
                job.remote = FileState(0, kShare, W(name), false, false, k + 1, 0,
                                       seconds * 10'000'000ull + vesku::platform::kFileTimeUnixEpoch);
                job.remote.versionVector = VersionVector({{kPeer, static_cast<uint64_t>(k + 1)}});
                job.sourceClientId = kPeer;
                m_checker.addExcludedFile(kShare, W(name));
                if (m_manager.isExecutionNeeded(job)) {
                    WriteWithTime(m_root / name, std::string(k + 1, 'r'), static_cast<time_t>(seconds));
                    if (m_manager.commitRemoteChange(job.remote, kPeer, job.local, true)) ++commits;
                }
                m_checker.removeExcludedFile(kShare, W(name));
                m_checker.addCheckTask(CheckTask(kShare, TJUXStringW(), CheckTask::kNormal));
            }
            --workersLeft;
        });
    }
    std::thread remover([&] {
        m_checker.removeShare(9);
        ShareRemovedEvent removed;
        m_shares.GetShare(9, removed.share);
        m_manager.onShareRemoved(removed);
    });
    int edits = 0;
    while (workersLeft > 0 || edits < 5) {
        if (edits < 5) {
            WriteWithTime(m_root / ("local-" + std::to_string(edits)), "edited", 1'700'000'050);
            m_checker.addCheckTask(CheckTask(kShare, TJUXStringW(), CheckTask::kNormal));
            ++edits;
        }
        m_clock.Advance(600);
        std::this_thread::yield();
    }
    for (std::thread& t : workers) t.join();
    remover.join();
    m_checker.addCheckTask(CheckTask(kShare, TJUXStringW(), CheckTask::kRecursive));
    for (int i = 0; i < 2000 && (m_checker.pendingChangeCountForTesting() > 0 ||
                                 m_checker.queuedTaskCountForTesting() > 0 || i < 20);
         ++i) {
        m_clock.Advance(600);
        std::this_thread::yield();
    }
    m_checker.stop();

    EXPECT_EQ(commits.load(), 24);
    std::set<uint64_t> versions;
    size_t written = 0;
    for (const std::string& line : m_trace.lines()) {
        // Only share 7's writes ("o" is the removed share's file).
        if (line.rfind("storage add ", 0) != 0 || line.rfind("storage add o ", 0) == 0) continue;
        ++written;
        versions.insert(std::stoull(line.substr(line.rfind(" v") + 2)));
    }
    uint64_t max = 0;
    m_db.getMaxDBVersion(kShare, max);
    EXPECT_EQ(versions.size(), written);  // no version handed out twice
    EXPECT_EQ(max, written);              // none lost
    EXPECT_GE(written, 24u + 5u);         // the commits and the five local files
    for (int j = 0; j < 5; ++j) {
        FileState entry;
        ASSERT_TRUE(Read("local-" + std::to_string(j), entry));
        EXPECT_EQ(entry.size, 6u);
    }
}

}  // namespace
