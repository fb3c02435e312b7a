#include "engine/transfer/download_job.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/state/engine_paths.h"
#include "engine/sync/progress_tracker.h"
#include "engine/transfer/job_test_support.h"
#include "platform/files/file_calls.h"
#include "platform/files/files.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/walk_counter.h"

namespace vesku::test {
namespace {

namespace fs = std::filesystem;

class DownloadJobTest : public JobTest {
protected:
    // Runs a decided download of `body` for `path`; the job stays for a look afterwards.
    bool RunDownload(const std::string& path, const std::string& body) {
        m_storageTransfer.body = body;
        m_job = Decided(Remote(path, body));
        if (m_job == nullptr) return false;
        return m_job->run();
    }
    int32_t JobState() const { return m_job->stateCode(); }

    std::unique_ptr<ExecutorJob> m_job;
};

TEST_F(DownloadJobTest, ANewFileArrivesWithTheRemoteTimeAndDefaultModeAndIsCommitted) {
    ASSERT_TRUE(RunDownload("new.txt", "remote content"));
    EXPECT_EQ(ReadFile("new.txt"), "remote content");
    EXPECT_EQ(ModeOf("new.txt") & 0222, 0200u);  // writable by its owner: archive only, never read-only
    EXPECT_EQ(DiskTime("new.txt"), TimeAt(3600));
    const FileState row = Row("new.txt");
    EXPECT_NE(row.dbVersion, 0u);
    EXPECT_TRUE(VersionVector::equals(row.versionVector, VersionVector({{kLocalClient, 1}, {kPeer, 2}})));
    EXPECT_FALSE(HasTransferRow(row.entryId));
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_EQ(m_exclusions.lines, (std::vector<std::string>{"+new.txt", "-new.txt"}));
}

TEST_F(DownloadJobTest, AReplacedFileKeepsItsModeReadOnlyAndExecutableIncluded) {
    for (const mode_t mode : {mode_t{0444}, mode_t{0755}, mode_t{0640}}) {
        SCOPED_TRACE(mode);
        const std::string path = "file" + std::to_string(mode);
        SyncedFile(path, "old", mode);
        ASSERT_TRUE(RunDownload(path, "new content"));
        EXPECT_EQ(ReadFile(path), "new content");
        EXPECT_EQ(ModeOf(path), mode);
        EXPECT_EQ((GetFileAttributesLong(FSSharePath{W(m_root.string()), W(path)}) & FILE_ATTRIBUTE_READONLY) != 0,
                  mode == 0444);
    }
}

TEST_F(DownloadJobTest, ContentAlreadyOnDiskIsNotFetchedButGetsItsTimeAndIsCommitted) {
    SyncedFile("same.txt", "same body");
    ASSERT_TRUE(RunDownload("same.txt", "same body"));
    EXPECT_EQ(m_storageTransfer.calls, 0);
    EXPECT_EQ(DiskTime("same.txt"), TimeAt(3600));
    EXPECT_EQ(Row("same.txt").lastModified, TimeAt(3600));
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(DownloadJobTest, FailedTransfersEndByTheirKind) {
    struct Case {
        const char* name;
        bool cut;
        bool result;
        DWORD answer;
        bool flip;
        int32_t state;
        bool tempKept;
        int corruptCount;
    };
    const Case cases[] = {
        {"unknown transaction", false, false, 1058, false, kJobObsolete, false, 0},
        {"a byte flipped mid-body", false, true, 0, true, kJobTransferFailed, true, 1},
        {"a cut body", true, false, 0, false, kJobTransferFailed, false, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "f" + std::to_string(n++) + ".txt";
        SyncedFile(path, "old");
        m_storageTransfer = ScriptedStorage();
        m_storageTransfer.cut = c.cut;
        m_storageTransfer.result = c.result;
        m_storageTransfer.answer = c.answer;
        const int corruptBefore = m_errors->ErrorCount(0x501);
        m_job = Decided(Remote(path, "the body of the file"));
        m_storageTransfer.body = c.flip ? "the body of the fiLe" : "the body of the file";
        ASSERT_NE(m_job, nullptr);
        EXPECT_FALSE(m_job->run());
        EXPECT_EQ(JobState(), c.state);
        EXPECT_EQ(ReadFile(path), "old");
        EXPECT_EQ(m_errors->ErrorCount(0x501) - corruptBefore, c.corruptCount);
        EXPECT_EQ(TempFiles().size(), c.tempKept ? 1u : 0u);
        EXPECT_EQ(HasTransferRow(Row(path).entryId), c.tempKept);
        if (c.tempKept) {
            // The next attempt reuses the same name, and with a good body puts it in place.
            m_storageTransfer.body = "the body of the file";
            EXPECT_TRUE(m_job->run());
            ASSERT_EQ(m_storageTransfer.temps.size(), 2u);
            EXPECT_EQ(m_storageTransfer.temps[0], m_storageTransfer.temps[1]);
            EXPECT_EQ(ReadFile(path), "the body of the file");
            EXPECT_TRUE(TempFiles().empty());
        }
    }
}

// statvfs answers with the free bytes the test sets.
uint64_t g_freeBytes = 0;
int FreeSpace(const char*, struct statvfs* st) {
    *st = {};
    st->f_frsize = 1;
    st->f_bsize = 1;
    st->f_bavail = g_freeBytes;
    st->f_bfree = g_freeBytes;
    st->f_blocks = g_freeBytes * 2;
    return 0;
}

TEST_F(DownloadJobTest, FreeSpaceEqualToTheSizePassesAndOneByteLessFailsWithEight) {
    auto& calls = platform::FileCalls();
    const auto saved = calls.statvfs;
    calls.statvfs = &FreeSpace;
    const std::string body = "twelve bytes";
    g_freeBytes = body.size() - 1;
    EXPECT_FALSE(RunDownload("tight.txt", body));
    EXPECT_EQ(JobState(), 8);
    EXPECT_EQ(m_storageTransfer.calls, 0);
    g_freeBytes = body.size();
    EXPECT_TRUE(RunDownload("tight.txt", body));
    calls.statvfs = saved;
}

TEST_F(DownloadJobTest, AnAbortFromAnotherThreadCutsTheRunningQueryAndTheJobEndsAborted) {
    AbortableQuery query;
    std::promise<void> holding;
    m_storageTransfer.during = [&](IFSStorageDownloadJob& job) {
        if (!job.controller()->SetQuery(&query)) return false;
        holding.set_value();  // the service holds the body here
        const bool aborted = query.waitForAbort();
        job.controller()->SetQuery(nullptr);
        return !aborted;
    };
    m_storageTransfer.body = "body";
    m_job = Decided(Remote("a.txt", "body"));
    ASSERT_NE(m_job, nullptr);
    std::thread runner([this] { EXPECT_FALSE(m_job->run()); });
    holding.get_future().wait();
    m_job->abort(false);
    runner.join();
    EXPECT_EQ(JobState(), kJobAborted);
    EXPECT_EQ(query.abortCount(), 1);
    EXPECT_FALSE(fs::exists(Disk("a.txt")));
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(DownloadJobTest, AJobAbortedBeforeItsRequestSendsNothingAndAPooledQueryIsNeverCutForAnother) {
    AbortableQuery pooled;
    int sent = 0;
    m_storageTransfer.during = [&](IFSStorageDownloadJob& job) {
        if (!job.controller()->SetQuery(&pooled)) return false;
        ++sent;
        job.controller()->SetQuery(nullptr);
        return true;
    };
    m_job = Decided(Remote("a.txt", "body"));
    ASSERT_NE(m_job, nullptr);
    m_job->abort(true);
    EXPECT_FALSE(m_job->run());
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(JobState(), kJobObsolete);

    // Job one's request ended and let the query go; job two now uses it. Aborting one cuts nothing.
    auto one = Decided(Remote("b.txt", "body"));
    auto two = Decided(Remote("c.txt", "body"));
    auto* first = dynamic_cast<DownloadJob*>(one.get());
    auto* second = dynamic_cast<DownloadJob*>(two.get());
    ASSERT_TRUE(first->SetQuery(&pooled));
    ASSERT_TRUE(first->SetQuery(nullptr));
    ASSERT_TRUE(second->SetQuery(&pooled));
    first->abort(false);
    EXPECT_EQ(pooled.abortCount(), 0);
    EXPECT_FALSE(first->SetQuery(&pooled));
    second->abort(false);
    EXPECT_EQ(pooled.abortCount(), 1);
}

// The row's spelling and the name on disk always agree: the item takes the remote's last name when
// nothing else holds it, and otherwise keeps its own, which the row then keeps too.
TEST_F(DownloadJobTest, TheItemTakesTheRemoteSpellingWhereItCanAndTheRowWhatTheDiskHolds) {
    struct Case {
        const char* local;
        const char* remote;
        const char* body;       // the remote content ("mine": the content on disk already)
        const char* otherName;  // an item that already holds the remote spelling, or null
        const char* onDisk;     // the name the content ends under, and the row's spelling
    };
    const Case cases[] = {
        {"report.txt", "Report.txt", "theirs", nullptr, "Report.txt"},
        {"notes.txt", "Notes.txt", "mine", nullptr, "Notes.txt"},  // a rename elsewhere: nothing fetched
        {"taken.txt", "Taken.txt", "theirs", "Taken.txt", "taken.txt"},
        {"Dir/f.txt", "dir/F.txt", "theirs", nullptr, "Dir/F.txt"},  // the folder keeps this side's spelling
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local);
        if (std::string(c.local).find('/') != std::string::npos) SyncedFolder("Dir");
        SyncedFile(c.local, "mine");
        if (c.otherName != nullptr) WriteFile(c.otherName, "other");
        ASSERT_TRUE(RunDownload(c.remote, c.body));
        EXPECT_EQ(ReadFile(c.onDisk), c.body);
        if (std::string(c.onDisk) != c.local) {
            EXPECT_FALSE(fs::exists(Disk(c.local)));
        }
        if (c.otherName != nullptr) {
            EXPECT_EQ(ReadFile(c.otherName), "other");
        }
        const FileState row = Row(c.remote);
        EXPECT_EQ(N(row.path), c.onDisk);
        EXPECT_TRUE(VersionVector::equals(row.versionVector, VersionVector({{kLocalClient, 1}, {kPeer, 2}})));
    }
}

TEST_F(DownloadJobTest, ANewFileWaitsWhileAnItemMadeHereHoldsItsNameInAnotherSpelling) {
    // This computer made "plan*.txt" under another spelling and has not recorded it yet: a new file
    // beside it would leave two names that differ only in case, the one made here never synced.
    enum Made { kFileBefore, kFolderBefore, kFileDuringTransfer, kLinkBefore };
    struct Case {
        Made made;
        bool waits;
    };
    int n = 0;
    for (const Case& c : {Case{kFileBefore, true}, Case{kFolderBefore, true}, Case{kFileDuringTransfer, true},
                          Case{kLinkBefore, false}}) {
        SCOPED_TRACE(n);
        const std::string mine = "plan" + std::to_string(n) + ".txt";
        const std::string theirs = "Plan" + std::to_string(n++) + ".txt";
        m_storageTransfer.during = nullptr;
        if (c.made == kFileBefore) WriteFile(mine, "mine");
        if (c.made == kFolderBefore) fs::create_directory(Disk(mine));
        if (c.made == kLinkBefore) fs::create_symlink("elsewhere", Disk(mine));
        if (c.made == kFileDuringTransfer) {
            m_storageTransfer.during = [&](IFSStorageDownloadJob&) {
                WriteFile(mine, "mine");
                return true;
            };
        }
        EXPECT_EQ(RunDownload(theirs, "theirs"), !c.waits);
        if (!c.waits) {
            EXPECT_EQ(ReadFile(theirs), "theirs");
            continue;
        }
        EXPECT_EQ(JobState(), 1);
        EXPECT_FALSE(fs::exists(fs::symlink_status(Disk(theirs))));
        if (c.made != kFolderBefore) {
            EXPECT_EQ(ReadFile(mine), "mine");
        }
    }
    m_storageTransfer.during = nullptr;

    // Once the file made here is recorded, its version and the remote one are two changes of one path:
    // the conflict rule keeps both contents, the loser under a conflict name.
    FileState recorded = State("plan0.txt", false, false, 4, 0, VV(kLocalClient, 5));
    recorded.lastModified = DiskTime("plan0.txt");
    FileState row;
    ASSERT_TRUE(Read("plan0.txt", row));  // the job's own row of the remote name, never versioned here
    EXPECT_EQ(row.dbVersion, 0u);
    recorded.entryId = row.entryId;
    Stored(recorded);
    m_storageTransfer.body = "theirs";
    m_job = Decided(Remote("Plan0.txt", "theirs"));
    ASSERT_NE(m_job, nullptr);
    ASSERT_TRUE(m_job->conflict);
    ASSERT_TRUE(m_job->run());
    EXPECT_EQ(ReadFile("Plan0.txt"), "theirs");
    EXPECT_EQ(ReadFile(N(MakeConflictName(W("plan0.txt"), 0, recorded.lastModified))), "mine");
    EXPECT_FALSE(fs::exists(Disk("plan0.txt")));
    EXPECT_EQ(N(Row("plan0.txt").path), "Plan0.txt");
}

TEST_F(DownloadJobTest, ConflictCopiesTakeTheFirstFreeNameAndOtherErrorsFailWithTen) {
    struct Case {
        int existing;  // conflict names already taken
        int error;     // an error injected at the conflict rename, 0: none
        bool ok;
    };
    int n = 0;
    for (const Case& c : {Case{0, 0, true}, Case{2, 0, true}, Case{0, EACCES, false}}) {
        SCOPED_TRACE(n);
        const std::string path = "c" + std::to_string(n++) + ".txt";
        // A local edit the remote side never saw: the two versions are concurrent, the later remote wins.
        WriteFile(path, "mine");
        FileState mine = State(path, false, false, 4, 0, VV(kLocalClient, 5));
        mine.lastModified = DiskTime(path);
        Stored(mine);
        for (int i = 0; i < c.existing; ++i) {
            WriteFile(N(MakeConflictName(W(path), i, mine.lastModified)), "taken");
        }
        m_storageTransfer.body = "theirs";
        m_job = Decided(Remote(path, "theirs"));
        ASSERT_NE(m_job, nullptr);
        ASSERT_TRUE(m_job->conflict);
        bool ran;
        if (c.error != 0) {
            FileFaultGuard failRename("renameat2", 1, c.error);
            ran = m_job->run();
        } else {
            ran = m_job->run();
        }
        EXPECT_EQ(ran, c.ok);
        if (c.ok) {
            EXPECT_EQ(ReadFile(path), "theirs");
            EXPECT_EQ(ReadFile(N(MakeConflictName(W(path), c.existing, mine.lastModified))), "mine");
        } else {
            EXPECT_EQ(JobState(), 10);
            EXPECT_EQ(ReadFile(path), "mine");
        }
    }
}

TEST_F(DownloadJobTest, AFailureAtAnyStepAfterTheTransferLeavesTheTargetAsItWas) {
    struct Case {
        bool conflict;  // a local edit the remote side never saw: moved aside first
        const char* operation;
        int nth;
        int32_t state;
    };
    // Without a conflict the final move is the first rename and its flush the first fsync; with one,
    // the conflict rename comes first.
    const Case cases[] = {{false, "futimens", 1, 2},  {false, "renameat2", 1, 7}, {false, "fsync", 1, 7},
                          {true, "renameat2", 1, 10}, {true, "renameat2", 2, 7},  {true, "futimens", 1, 2}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(c.nth) + (c.conflict ? " conflict" : ""));
        const std::string path = "t" + std::to_string(n++) + ".txt";
        FileState mine;
        if (c.conflict) {
            WriteFile(path, "mine", 0444);
            mine = State(path, false, false, 4, 0, VV(kLocalClient, 5));
            mine.lastModified = DiskTime(path);
            Stored(mine);
        } else {
            mine = SyncedFile(path, "mine", 0444);
        }
        m_storageTransfer.body = "theirs";
        m_job = Decided(Remote(path, "theirs"));
        ASSERT_NE(m_job, nullptr);
        ASSERT_EQ(m_job->conflict, c.conflict);
        {
            FileFaultGuard fail(c.operation, c.nth, EIO);
            EXPECT_FALSE(m_job->run());
        }
        EXPECT_EQ(JobState(), c.state);
        EXPECT_EQ(ReadFile(path), "mine");
        EXPECT_EQ(ModeOf(path), 0444u);
        EXPECT_EQ(DiskTime(path), mine.lastModified);
        // The earlier cases' targets, this target and its kept temporary file: no conflict copy left behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(m_root), fs::directory_iterator()), n + 1);
        // Without the fault the next run succeeds.
        EXPECT_TRUE(m_job->run());
        EXPECT_EQ(ReadFile(path), "theirs");
        EXPECT_EQ(ModeOf(path), 0444u);
        fs::remove(Disk(N(MakeConflictName(W(path), 0, mine.lastModified))));
    }
}

TEST_F(DownloadJobTest, ParentsMissingOrRecordedDeletedOrLinked) {
    // Missing on disk and in the database: waits for the folder's own job.
    EXPECT_FALSE(RunDownload("nowhere/a.txt", "x"));
    EXPECT_EQ(JobState(), 14);
    EXPECT_FALSE(fs::exists(Disk("nowhere")));

    // Recorded deleted with a version: made again, and a recursive check of it queued.
    FileState gone = Stored(State("gone", true, true, 0, 0, VV(kLocalClient, 2)));
    ASSERT_NE(gone.dbVersion, 0u);
    EXPECT_TRUE(RunDownload("gone/a.txt", "x"));
    EXPECT_EQ(ReadFile("gone/a.txt"), "x");
    EXPECT_EQ(m_checks.tasks, std::vector<std::string>{"recursive 'gone'"});

    // A linked parent is no folder; a link at the target counts as hidden or system. Nothing is
    // written through either.
    const TempDir outside;
    SyncedFolder("linked2");
    fs::remove(Disk("linked2"));
    fs::create_directory_symlink(outside.path(), Disk("linked2"));
    EXPECT_FALSE(RunDownload("linked2/a.txt", "x"));
    EXPECT_EQ(JobState(), 14);
    std::ofstream(outside / "target.txt") << "outside";
    fs::create_symlink(outside / "target.txt", Disk("link.txt"));
    EXPECT_FALSE(RunDownload("link.txt", "x"));
    EXPECT_EQ(JobState(), 4);
    EXPECT_TRUE(fs::is_symlink(Disk("link.txt")));
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
    std::ifstream in(outside / "target.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "outside");
}

// The parent folder is looked at once for all its questions: whatever on the way is no plain folder
// (a file, a system folder, a link: the last in ParentsMissingOrRecordedDeletedOrLinked) still stops
// the job with nothing written, and a plain folder lets it through.
TEST_F(DownloadJobTest, AParentThatIsNoPlainFolderStopsTheJob) {
    SyncedFile("file", "plain");
    SyncedFolder("system");
    if (!SetFileAttributesW(W(Disk("system").string()).CStr(), FILE_ATTRIBUTE_SYSTEM)) {
        GTEST_SKIP() << "this file system keeps no extended attributes";
    }
    SyncedFolder("plain");
    struct Case {
        const char* path;
        bool succeeds;
    } const cases[] = {{"file/a.txt", false}, {"system/a.txt", false}, {"plain/a.txt", true}};
    for (const Case& c : cases) {
        EXPECT_EQ(RunDownload(c.path, "theirs"), c.succeeds) << c.path;
        ASSERT_NE(m_job, nullptr) << c.path;
        if (c.succeeds) {
            EXPECT_EQ(ReadFile(c.path), "theirs");
        } else {
            EXPECT_EQ(JobState(), 14) << c.path;
            EXPECT_FALSE(std::filesystem::exists(Disk(c.path))) << c.path;
        }
    }
    EXPECT_EQ(ReadFile("file"), "plain");
    EXPECT_TRUE(TempFiles().empty());
}

// A download's operations on disk (the looks before it, the consistency checks, the temporary file's
// time and attributes, the move into place) each walk the share once, not once per call. The figures
// are the walks of one whole job, the parent folder's look, the checks of the row and the commit's look
// at the file in place included (a new file's folder is listed once more, for another spelling of its name).
TEST_F(DownloadJobTest, EachOperationOfADownloadWalksTheShareOnce) {
    SyncedFolder("sub");
    SyncedFile("sub/old.txt", "old");
    SyncedFile("top.txt", "old");
    struct Case {
        const char* path;
        int walks;
    } const cases[] = {{"new.txt", 8}, {"sub/new.txt", 10}, {"top.txt", 7}, {"sub/old.txt", 9}};
    for (const Case& c : cases) {
        int walks = 0;
        {
            m_storageTransfer.body = "theirs";
            m_job = Decided(Remote(c.path, "theirs"));
            ASSERT_NE(m_job, nullptr) << c.path;
            WalkCounter counter;
            EXPECT_TRUE(m_job->run()) << c.path;
            walks = counter.walks();
        }
        EXPECT_EQ(ReadFile(c.path), "theirs") << c.path;
        EXPECT_EQ(walks, c.walks) << c.path;
    }
}

TEST_F(DownloadJobTest, AJobWhoseShareLostItsFolderEndsObsoleteWithTheDiskUntouched) {
    m_job = Decided(Remote("a.txt", "x"));
    ASSERT_NE(m_job, nullptr);
    m_shares.RemoveShare(kShare);
    EXPECT_FALSE(m_job->run());
    EXPECT_EQ(JobState(), kJobObsolete);
    EXPECT_EQ(m_storageTransfer.calls, 0);
    EXPECT_FALSE(fs::exists(Disk("a.txt")));
    EXPECT_TRUE(TempFiles().empty());
}

// The same jobs reporting to a progress tracker (its tick never runs: its thread is never started).
class DownloadJobProgressTest : public DownloadJobTest {
protected:
    void SetUp() override {
        DownloadJobTest::SetUp();
        m_services.progress = &m_tracker;
        m_maker = std::make_unique<TransferJobMaker>(m_services);
    }
    void TearDown() override {
        m_job.reset();  // it reports its end to the tracker
        DownloadJobTest::TearDown();
    }
    SyncStatusCounts Totals() { return m_tracker.shareTotalsForTesting()[kShare]; }
    uint64_t Remaining() { return m_tracker.getClientRemaining(VersionVector::kStorageClientId); }

    EventManager m_progressEvents;
    ManagedThread m_app{TJUXStringA("APP_THREAD")};
    ProgressTracker m_tracker{m_progressEvents, m_app};
};

TEST_F(DownloadJobProgressTest, AJobCountsInTheQueuedTotalsAndItsTransferReportsAsBytesArrive) {
    const std::string body(1000, 'b');
    uint64_t remainingDuring = 0;
    size_t runningDuring = 0;
    SyncStatusCounts totalsDuring;
    m_storageTransfer.during = [&](IFSStorageDownloadJob& job) {
        job.trackedTransfer()->reportTransferred(400);
        remainingDuring = Remaining();
        runningDuring = m_tracker.runningCountForTesting(kShare);
        totalsDuring = Totals();
        return true;
    };
    ASSERT_TRUE(RunDownload("p.txt", body));
    EXPECT_EQ(remainingDuring, 600u);
    EXPECT_EQ(runningDuring, 1u);
    EXPECT_EQ(totalsDuring.filesToDownload, 1u);
    EXPECT_EQ(totalsDuring.bytesToDownload, 1000u);

    m_job.reset();  // the job's end: nothing of it is left moving or queued
    EXPECT_EQ(Remaining(), 0u);
    EXPECT_EQ(m_tracker.runningCountForTesting(kShare), 0u);
    EXPECT_EQ(Totals(), SyncStatusCounts{});
}

TEST_F(DownloadJobProgressTest, AFailedTransferLeavesTheRunningTransfersAndTheRetryStartsOver) {
    const std::string body(1000, 'r');
    std::vector<uint64_t> remainingDuring;
    m_storageTransfer.during = [&](IFSStorageDownloadJob& job) {
        job.trackedTransfer()->reportTransferred(300);
        remainingDuring.push_back(Remaining());
        return remainingDuring.size() > 1;  // the first attempt breaks off
    };
    EXPECT_FALSE(RunDownload("r.txt", body));
    EXPECT_EQ(JobState(), kJobTransferFailed);
    EXPECT_EQ(Remaining(), 0u);
    EXPECT_EQ(m_tracker.runningCountForTesting(kShare), 0u);
    EXPECT_EQ(Totals().filesToDownload, 1u);  // still queued

    EXPECT_TRUE(m_job->run());
    EXPECT_EQ(remainingDuring, (std::vector<uint64_t>{700, 700}));
    EXPECT_EQ(ReadFile("r.txt"), body);
}

TEST_F(DownloadJobProgressTest, AJobDroppedOnArrivalLeavesTheQueuedTotalsAsTheyWere) {
    // The scheduler drops a repeated change by deleting the job it was made into.
    auto record = std::make_unique<ExecutorJob>();
    record->kind = ExecutorJobKind::kDownload;
    record->remote = Remote("d.txt", "twelve bytes");
    record->sourceClientId = VersionVector::kStorageClientId;
    std::unique_ptr<ExecutorJob> job = m_maker->makeJob(std::move(record));
    EXPECT_EQ(Totals().bytesToDownload, 12u);
    job.reset();
    EXPECT_EQ(Totals(), SyncStatusCounts{});
}

}  // namespace
}  // namespace vesku::test
