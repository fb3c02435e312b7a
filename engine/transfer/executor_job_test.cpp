/*
 * Runs directory, delete and download jobs against a real share folder and a database, and
 * compares what each leaves behind. Most tests follow one order: put items and rows in place, get
 * a job from Decided, run it, then check the state code together with the disk, the row and any
 * temporary file. The order matters because a job measures the disk against what was known at its
 * decision, so a change made between Decided and run counts as a change by someone else. The abort
 * and failure-text tests skip Decided and build their jobs straight from records through m_maker.
 */
#include "engine/transfer/executor_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/state/engine_paths.h"
#include "engine/transfer/job_test_support.h"
#include "tests/support/environment_guard.h"

namespace vesku::test {
namespace {

namespace fs = std::filesystem;

class ExecutorJobTest : public JobTest {
protected:
    // The job under test, replaced by each new decision. As a member of the derived fixture it is
    // destroyed before the members of JobTest, so a job left over from a failed assertion does not
    // outlive what it works with there.
    std::unique_ptr<ExecutorJob> m_job;
};

// Covers the four outcomes of a folder job. The fourth is the one that protects data: a remote
// deletion must not take a file this computer has not synced yet, so the job fails with 12 and the
// folder stays.
TEST_F(ExecutorJobTest, DirectoryJobsCreateAcceptRemoveOrKeepFolders) {
    enum Setup { kNothing, kSyncedFolder, kSyncedFolderWithUnsyncedFile };
    struct Case {
        const char* name;
        Setup disk;
        bool deleted;
        bool ok;
        int32_t state;
        bool folderAfter;
    };
    const Case cases[] = {
        {"created", kNothing, false, true, 0, true},
        {"an existing synced folder accepted", kSyncedFolder, false, true, 0, true},
        {"an empty folder removed", kSyncedFolder, true, true, 0, false},
        {"a folder holding an unsynced file kept", kSyncedFolderWithUnsyncedFile, true, false, 12, true},
    };
    // Gives each case its own name, d0 to d3, so that no row, folder or temporary file of one case
    // can decide the result of the next.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "d" + std::to_string(n++);
        if (c.disk == kSyncedFolder || c.disk == kSyncedFolderWithUnsyncedFile) SyncedFolder(path);
        if (c.disk == kSyncedFolderWithUnsyncedFile) WriteFile(path + "/unsynced.txt", "x");
        // True for the second case alone, d1. The check for leftover temporary files further down
        // is therefore a real test there, while in the other cases it shows that folder jobs make
        // none.
        if (c.disk == kSyncedFolder && !c.deleted) {
            // A download of the item as a file, left unfinished: a folder in its place ends it.
            WriteFile(".$$$_JUX_" + path + ".TMP_5", "partial");
            m_db.addActiveFileTransfer(Row(path).entryId, W((m_root / (".$$$_JUX_" + path + ".TMP_5")).string()));
        }
        m_job = Decided(Remote(path, "", c.deleted, true));
        ASSERT_NE(m_job, nullptr);
        EXPECT_EQ(m_job->run(), c.ok);
        EXPECT_EQ(m_job->stateCode(), c.state);
        EXPECT_EQ(fs::is_directory(Disk(path)), c.folderAfter);
        EXPECT_TRUE(TempFiles().empty());
        // A failed job has not brought the remote change in, so the row is compared for successes
        // alone. A committed row carries the vector {kLocalClient 1, kPeer 2} for removals as well
        // as creations, including d0, which had no synced folder before.
        if (c.ok) {
            const FileState row = Row(path);
            EXPECT_EQ(row.deleted, c.deleted);
            EXPECT_TRUE(VersionVector::equals(row.versionVector, VersionVector({{kLocalClient, 1}, {kPeer, 2}})));
        }
    }
}

// Names differing only in case count as one item, so creating Docs beside docs would give two
// folders for one entry. The job must give up with 1 instead. Checking that Docs is absent while
// docs exists needs a file system that tells case apart.
TEST_F(ExecutorJobTest, ANewFolderWaitsWhileAFolderMadeHereHoldsItsNameInAnotherSpelling) {
    fs::create_directory(Disk("docs"));
    m_job = Decided(Remote("Docs", "", false, true));
    ASSERT_NE(m_job, nullptr);
    EXPECT_FALSE(m_job->run());
    EXPECT_EQ(m_job->stateCode(), 1);
    EXPECT_FALSE(fs::exists(Disk("Docs")));
    // Once recorded, the two are one folder: nothing is made, the row keeps this computer's spelling.
    FileState row;
    // The entry already has a row at this point although the test stored none. Its entryId is
    // carried into the recorded state below, so that both describe the same entry.
    ASSERT_TRUE(Read("docs", row));
    FileState recorded = State("docs", false, true, 0, 0, VV(kLocalClient, 5));
    recorded.entryId = row.entryId;
    Stored(recorded);
    // Null means there is nothing left to run: with the folder recorded under vector {kLocalClient
    // 5}, the remote folder differs from it in spelling alone.
    EXPECT_EQ(Decided(Remote("Docs", "", false, true)), nullptr);
    EXPECT_FALSE(fs::exists(Disk("Docs")));
    EXPECT_EQ(N(Row("docs").path), "docs");
}
TEST_F(ExecutorJobTest, AFileInTheWayOfAFolderBecomesAConflictCopyFirst) {
    WriteFile("d", "a file");
    // The 7 is what makes this a conflict. The remote folder's vector holds {kLocalClient 1, kPeer
    // 2}, as the created case above ends with, so each side has a change the other lacks: 7
    // against 1 here, the peer's 2 there. The size 6 is the length of "a file", and the time is
    // read from the disk, so the row matches the file.
    FileState file = State("d", false, false, 6, 0, VV(kLocalClient, 7));
    file.lastModified = DiskTime("d");
    Stored(file);
    m_job = Decided(Remote("d", "", false, true));
    ASSERT_NE(m_job, nullptr);
    ASSERT_TRUE(m_job->conflict);
    EXPECT_TRUE(m_job->run());
    EXPECT_TRUE(fs::is_directory(Disk("d")));
    EXPECT_EQ(ReadFile(N(MakeConflictName(W("d"), 0, file.lastModified))), "a file");
    // One check is queued, for the folder that received the conflict copy. As d lies directly in
    // the share, that folder's relative path is empty.
    EXPECT_EQ(m_checks.tasks, std::vector<std::string>{"normal ''"});
}

TEST_F(ExecutorJobTest, AFolderThatReplacedTheFileElsewhereSendsTheLocalFileToTheTrash) {
    // Another computer saw this file and put a folder in its place: the folder's vector holds the
    // file's, so no conflict is decided, yet the file still stands where the folder must go.
    EnvironmentGuard environment{{"HOME", m_dir.path().string()}, {"XDG_DATA_HOME", (m_dir / "data").string()}};
    WriteFile("d", "a file");
    // Same setup as the conflict test but with counter 1 instead of 7. The remote vector
    // {kLocalClient 1, kPeer 2} covers it, so the folder simply follows the file and no conflict
    // flag is set.
    FileState file = State("d", false, false, 6, 0, VV(kLocalClient, 1));
    file.lastModified = DiskTime("d");
    Stored(file);
    m_job = Decided(Remote("d", "", false, true));
    ASSERT_NE(m_job, nullptr);
    ASSERT_FALSE(m_job->conflict);
    EXPECT_TRUE(m_job->run());
    EXPECT_EQ(m_job->stateCode(), 0);
    EXPECT_TRUE(fs::is_directory(Disk("d")));
    EXPECT_TRUE(Row("d").directory);
    // Paths given to ReadFile start at the share folder, and the redirected data directory lies
    // beside it, hence the step up.
    EXPECT_EQ(ReadFile("../data/Trash/files/d"), "a file");
    EXPECT_FALSE(fs::exists(Disk(N(MakeConflictName(W("d"), 0, file.lastModified)))));
}

// The mirror of the case above: another computer knew this folder and put a file in its place, so the
// file's vector holds the folder's and no conflict is decided, yet the folder stands where the file
// must go. An empty folder goes, as its remote deletion would, and the file arrives; one that holds
// anything stays whole where it is and the job fails without touching it (a later change settles it).
TEST_F(ExecutorJobTest, AFileThatReplacedTheFolderElsewhereTakesItsPlaceOnlyWhenTheFolderIsEmpty) {
    struct Case {
        const char* name;
        bool holdsAFile;
    } cases[] = {
        {"an empty folder goes", false},
        {"a folder holding a file stays whole", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "f" + std::to_string(n++);
        SyncedFolder(path);
        if (c.holdsAFile) WriteFile(path + "/unsynced.txt", "kept");
        // Taken before the run because a successful job replaces the row with the file's. The
        // conflict name checked at the end of the case is built from the folder's old time.
        const uint64_t folderTime = Row(path).lastModified;
        // The same string is served by the transfer and announced by the remote state, so the
        // download itself succeeds and the outcome depends on the folder in its place alone.
        m_storageTransfer.body = "the file's bytes";
        m_job = Decided(Remote(path, m_storageTransfer.body));
        ASSERT_NE(m_job, nullptr);
        ASSERT_FALSE(m_job->conflict);
        if (c.holdsAFile) {
            EXPECT_FALSE(m_job->run());
            // 7 is the failed rename of the temporary file: the content was fetched, but it could
            // not take the place of a folder that still holds something.
            EXPECT_EQ(m_job->stateCode(), 7);
            EXPECT_EQ(ReadFile(path + "/unsynced.txt"), "kept");
            EXPECT_TRUE(Row(path).directory);
        } else {
            EXPECT_TRUE(m_job->run());
            EXPECT_EQ(m_job->stateCode(), 0);
            EXPECT_EQ(ReadFile(path), "the file's bytes");
            EXPECT_FALSE(Row(path).directory);
            // Checked for the success alone. After the failed rename the temporary file may stay,
            // which is the state the folder-keeping deletion test below starts from.
            EXPECT_TRUE(TempFiles().empty());
        }
        EXPECT_FALSE(fs::exists(Disk(N(MakeConflictName(W(path), 0, folderTime)))));
    }
}

TEST_F(ExecutorJobTest, DeleteJobsTrashTheFileAndItsTransferStateOrCommitWithoutTouchingTheDisk) {
    // Points the home trash into the test's own directory, so the deleted file can be inspected
    // and the user's real trash is left alone. It has to be in place before the job runs.
    EnvironmentGuard environment{{"HOME", m_dir.path().string()}, {"XDG_DATA_HOME", (m_dir / "data").string()}};
    const FileState synced = SyncedFile("doc.txt", "content");
    // A download of the entry left its temporary file behind.
    const TJUXStringW temp = W((m_root / ".$$$_JUX_doc.txt.TMP_5").string());
    WriteFile(".$$$_JUX_doc.txt.TMP_5", "partial");
    m_db.addActiveFileTransfer(synced.entryId, temp);
    m_job = Decided(Remote("doc.txt", "", true));
    ASSERT_NE(m_job, nullptr);
    EXPECT_TRUE(m_job->run());
    EXPECT_FALSE(fs::exists(Disk("doc.txt")));
    EXPECT_EQ(ReadFile("../data/Trash/files/doc.txt"), "content");
    EXPECT_TRUE(fs::exists(m_dir / "data/Trash/info/doc.txt.trashinfo"));
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_FALSE(HasTransferRow(synced.entryId));
    EXPECT_TRUE(Row("doc.txt").deleted);

    // Gone in the database already (version 0): committed, the disk not looked at for deleting.
    FileState placeholder = State("never.txt", false, false, 0, 0);
    m_db.insertFileEntry(placeholder);
    m_job = Decided(Remote("never.txt", "", true));
    ASSERT_NE(m_job, nullptr);
    EXPECT_TRUE(m_job->run());
    EXPECT_TRUE(Row("never.txt").deleted);
    // The commit has to give the row a version, otherwise the deletion would look like a
    // placeholder that was never recorded.
    EXPECT_NE(Row("never.txt").dbVersion, 0u);
}

// The other computer deleted the folder, made a file of its name and deleted that too: the file's
// deletion dominates the folder's row. It may take an empty folder, never one that holds anything.
TEST_F(ExecutorJobTest, AFileDeletionKeepsAFolderThatHoldsFilesAndRemovesOnlyAnEmptyOne) {
    const FileState folder = SyncedFolder("d");
    SyncedFile("d/synced.txt", "synced");
    WriteFile("d/unsynced.txt", "never synced");
    // The download of the file in between could not take the folder's place: its temporary file stayed.
    WriteFile(".$$$_JUX_d.TMP_5", "the file that was");
    m_db.addActiveFileTransfer(folder.entryId, W((m_root / ".$$$_JUX_d.TMP_5").string()));
    m_job = Decided(Remote("d", "", true));
    ASSERT_NE(m_job, nullptr);
    EXPECT_FALSE(m_job->run());
    // The code is 1, not 13: a folder with content where a file was to be deleted counts as a disk
    // that does not fit the database, not as a deletion that failed.
    EXPECT_EQ(m_job->stateCode(), 1);
    EXPECT_EQ(ReadFile("d/synced.txt"), "synced");
    EXPECT_EQ(ReadFile("d/unsynced.txt"), "never synced");
    EXPECT_FALSE(Row("d").deleted);
    EXPECT_FALSE(Row("d/synced.txt").deleted);
    // The transfer state goes even though the job fails. The unfinished download belongs to a file
    // that is now deleted elsewhere, so nothing could use it any more.
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_FALSE(HasTransferRow(folder.entryId));

    SyncedFolder("e");
    m_job = Decided(Remote("e", "", true));
    ASSERT_NE(m_job, nullptr);
    EXPECT_TRUE(m_job->run());
    EXPECT_FALSE(fs::exists(Disk("e")));
    EXPECT_TRUE(Row("e").deleted);
}

// Pause, a storage switched off or a client removed abort jobs from another thread while the worker
// decides and commits them, which writes the job's local state: an abort must read none of it.
TEST_F(ExecutorJobTest, ConcurrentAbortsWhileTheWorkerDecidesReadNothingItWrites) {
    SyncedFile("doc.txt", "content");
    SyncedFolder("d");
    for (int round = 0; round < 40; ++round) {
        for (const ExecutorJobKind kind : {ExecutorJobKind::kDownload, ExecutorJobKind::kDelete}) {
            // Built by hand because the decision itself has to run while aborts arrive; Decided
            // would have finished it first.
            auto record = std::make_unique<ExecutorJob>();
            record->kind = kind;
            record->remote =
                Remote(kind == ExecutorJobKind::kDelete ? "d" : "doc.txt", "new", kind != ExecutorJobKind::kDownload);
            record->sourceClientId = VersionVector::kStorageClientId;
            std::unique_ptr<ExecutorJob> job = m_maker->makeJob(std::move(record));
            std::atomic<bool> deciding{true};
            std::atomic<int> aborts{0};
            std::thread aborter([&] {
                // Stops after 200 aborts or when the deciding ends, whichever comes first, so the
                // thread cannot outlast the round by much.
                for (int n = 0; n < 200 && deciding.load(); ++n) {
                    job->abort(round % 2 == 0);
                    aborts++;
                }
            });
            // Decides at least five times and goes on until one abort has landed. Without the
            // second condition a slow thread might start after deciding turned false, abort
            // nothing, and leave the job in neither expected state.
            for (int i = 0; i < 5 || aborts.load() == 0; ++i) m_manager.isExecutionNeeded(*job);
            deciding = false;
            // The thread uses the job and both atomics by reference, so it must end before they go
            // out of scope.
            aborter.join();
            // Even rounds abort as obsolete, odd ones as aborted. This checks the final code
            // alone; an unsynchronised read of the local state would show up under a race detector
            // such as ThreadSanitizer.
            EXPECT_TRUE(job->stateCode() == kJobAborted || job->stateCode() == kJobObsolete);
        }
    }
}

TEST_F(ExecutorJobTest, ADiskChangedSinceTheDecisionFailsWithOne) {
    SyncedFile("doc.txt", "content");
    m_job = Decided(Remote("doc.txt", "", true));
    ASSERT_NE(m_job, nullptr);
    // Must come after the decision, or the job would be decided on the new content. The text
    // differs in length too, 17 bytes against 7, so the change does not show in the file time
    // alone.
    WriteFile("doc.txt", "changed meanwhile");
    EXPECT_FALSE(m_job->run());
    EXPECT_EQ(m_job->stateCode(), 1);
    EXPECT_EQ(ReadFile("doc.txt"), "changed meanwhile");
}

TEST_F(ExecutorJobTest, JobsWhoseShareLostItsFolderEndObsoleteWithTheDiskUntouched) {
    SyncedFile("doc.txt", "content");
    SyncedFolder("d");
    for (const auto& [path, deleted, directory] :
         {std::tuple{"doc.txt", true, false}, std::tuple{"d", true, true}, std::tuple{"e", false, true}}) {
        SCOPED_TRACE(path);
        m_job = Decided(Remote(path, "", deleted, directory));
        ASSERT_NE(m_job, nullptr);
        // Without the core services the share has no folder, so the job's full path is empty. They
        // are missing for the run alone, since the decisions before it and the checks after the
        // loop need them.
        FSSetEngineCoreServices(nullptr);
        EXPECT_FALSE(m_job->run());
        FSSetEngineCoreServices(&m_core);
        EXPECT_EQ(m_job->stateCode(), kJobObsolete);
    }
    EXPECT_EQ(ReadFile("doc.txt"), "content");
    EXPECT_TRUE(fs::is_directory(Disk("d")));
    EXPECT_FALSE(fs::exists(Disk("e")));
}

// The failure handler of each kind: its text, level and counter; 15 replaces any state; nothing else
// replaces 15 or 16.
TEST_F(ExecutorJobTest, FailureCodesLogTheirTextAtTheirLevelAndCountTheirCounter) {
    struct Case {
        ExecutorJobKind kind;
        int32_t code;
        const char* text;  // with "<path>" for the job's full path
        int level;
        int32_t counter;
    };
    // Pairs each kind's codes with the line, level and counter expected. Code 10 of the directory
    // kind has no text: it is recorded in the state without a log line or a counter.
    const Case cases[] = {
        {ExecutorJobKind::kDownload, 1, "Download job failed: <path> File changed before executing job", JUX_LOG_INFO,
         0},
        {ExecutorJobKind::kDownload, 2, "Download job failed: <path> Couldn't set last modified time", JUX_LOG_ERROR,
         0x504},
        {ExecutorJobKind::kDownload, 4, "Download job failed: <path> File is hidden or system", JUX_LOG_ERROR, 0x503},
        {ExecutorJobKind::kDownload, 6, "Download job failed: <path> Couldn't create temp file", JUX_LOG_ERROR, 0x506},
        {ExecutorJobKind::kDownload, 7, "Download job failed: <path> Rename temp file failed", JUX_LOG_ERROR, 0x507},
        {ExecutorJobKind::kDownload, 8, "Download job failed: <path> Not enough disk space to download file",
         JUX_LOG_ERROR, 0x508},
        {ExecutorJobKind::kDownload, 9, "Download job failed: <path>", JUX_LOG_ERROR, 0x502},
        {ExecutorJobKind::kDownload, 10, "Download job failed: <path> Couldn't create conflict file", JUX_LOG_ERROR,
         0x509},
        {ExecutorJobKind::kDownload, 14, "Download job failed: <path> Parent folder not yet ready", JUX_LOG_ERROR,
         0x50A},
        {ExecutorJobKind::kDownload, 15, "Download job obsolete: <path>", JUX_LOG_INFO, 0},
        {ExecutorJobKind::kDownload, 16, "Download job aborted: <path>", JUX_LOG_INFO, 0},
        {ExecutorJobKind::kDirectory, 1, "Directory job failed: <path> File system changed", JUX_LOG_INFO, 0},
        {ExecutorJobKind::kDirectory, 4, "Create directory job failed: <path> Directory is hidden or system",
         JUX_LOG_ERROR, 0x503},
        {ExecutorJobKind::kDirectory, 10, nullptr, 0, 0},
        {ExecutorJobKind::kDirectory, 11, "Create directory job failed: <path>", JUX_LOG_ERROR, 0x401},
        {ExecutorJobKind::kDirectory, 12, "Delete directory job failed: <path>", JUX_LOG_ERROR, 0x400},
        {ExecutorJobKind::kDirectory, 14, "Directory job failed: <path> No parent folder yet", JUX_LOG_ERROR, 0x402},
        {ExecutorJobKind::kDirectory, 15, "Directory job obsolete: <path>", JUX_LOG_INFO, 0},
        {ExecutorJobKind::kDirectory, 16, "Directory executor job aborted: <path>", JUX_LOG_INFO, 0},
        {ExecutorJobKind::kDelete, 1, "Delete job failed: <path> file system is not consistent with DB", JUX_LOG_INFO,
         0},
        {ExecutorJobKind::kDelete, 13, "Delete job failed: <path>", JUX_LOG_ERROR, 0x300},
        {ExecutorJobKind::kDelete, 15, "Delete job obsolete: <path>", JUX_LOG_INFO, 0},
        {ExecutorJobKind::kDelete, 16, "Delete job aborted: <path>", JUX_LOG_INFO, 0},
    };
    const std::string full = (m_root / "a.txt").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " " + std::to_string(c.code));
        auto record = std::make_unique<ExecutorJob>();
        record->kind = c.kind;
        record->remote = Remote("a.txt", "x");
        // A new job for each row, as 15 and 16 would stick and a repeated code would be logged at
        // Debug from the start.
        auto job = m_maker->makeJob(std::move(record));
        for (int time = 0; time < 2; ++time) {
            m_log.Clear();
            // The error list grows over the whole test, so the count before the call is
            // subtracted. The counter is expected on both passes: a repeat lowers the log level
            // but is still counted.
            const auto before = m_errors->Errors().size();
            EXPECT_FALSE(job->setFailure(c.code));
            EXPECT_EQ(job->stateCode(), c.code);
            const auto lines = m_log.Captured();
            if (c.text == nullptr) {
                EXPECT_TRUE(lines.empty());
            } else {
                std::string expected = c.text;
                expected.replace(expected.find("<path>"), 6, full);
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_EQ(lines[0].message, expected);
                // The same code again is only worth a Debug line.
                EXPECT_EQ(lines[0].level, time == 0 ? c.level : JUX_LOG_DEBUG);
            }
            const auto errors = m_errors->Errors();
            EXPECT_EQ(errors.size() - before, c.counter != 0 ? 1u : 0u);
            if (c.counter != 0) {
                EXPECT_EQ(errors.back(), static_cast<uint32_t>(c.counter));
            }
        }
    }

    auto record = std::make_unique<ExecutorJob>();
    record->remote = Remote("a.txt", "x");
    auto job = m_maker->makeJob(std::move(record));
    // Traces the precedence on one job: 16 is set and 9 does not replace it; 15 does; after that
    // neither 16 nor 1 changes the state, which stays 15.
    job->setFailure(kJobAborted);
    job->setFailure(9);
    EXPECT_EQ(job->stateCode(), kJobAborted);
    job->setFailure(kJobObsolete);
    EXPECT_EQ(job->stateCode(), kJobObsolete);
    job->setFailure(kJobAborted);
    job->setFailure(1);
    EXPECT_EQ(job->stateCode(), kJobObsolete);
}

}  // namespace
}  // namespace vesku::test
