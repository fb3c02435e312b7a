/*
 * Runs the applier on real files in a temporary folder and checks what is left in the application
 * folder, the backup folder, the log and the client's error list. Most tests put old files,
 * downloaded files and a signed document in place, then initialize, load and apply in that order.
 * Copy and restore failures come from failing chosen renames, and recovery is also tested on
 * journals written by hand, as a dead applier would leave them. The applier cleans up in its
 * destructor, so its scope decides what can still be seen on disk.
 */
#include "setup/updater/update_applier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "setup/updater/testdata/update_fixture.h"
#include "tests/support/capture_log.h"
#include "tests/support/file_fault_guard.h"

namespace {

using vesku::test::FileSet;
using vesku::test::ReadFiles;
using vesku::test::ReadText;
using vesku::test::WriteFiles;
using vesku::test::WriteText;

std::u16string W(const std::filesystem::path& path) { return JUXUpdaterWide(path.string()); }

struct ErrorRecord {
    int kind;
    bool fatal;
};

// Keeps the kind and fatal flag of the reported errors in order and drops the code and text, so a
// test can look at the last one.
class RecordingClient : public IJUXUpdaterClient {
public:
    bool OnError(DWORD, int kind, const WCHAR*, bool fatal) override {
        errors.push_back({kind, fatal});
        return false;
    }
    std::vector<ErrorRecord> errors;
};

// Matches a part of a line, so whatever the logger puts around the message does not matter.
bool LogHas(const vesku::test::CaptureLog& log, const std::string& text) {
    for (const std::string& line : log.Messages()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

class UpdateApplierTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_signer.ok()) << "the test PKI is missing";
        m_app = m_dir.path() / "app";
        m_update = m_app / "update";
        std::filesystem::create_directories(m_update / "temp");
    }

    // Old files in the application folder, new ones (with the applier) in the update folder, and the document.
    void Prepare(const FileSet& old, const FileSet& fresh, const std::string& extra = "",
                 const std::string& version = "1.0.10964") {
        WriteFiles(m_app, old);
        // The new files go straight into the update folder, as if already downloaded, and the
        // document is built from the same set, so its entries match them unless a test changes
        // something afterwards.
        WriteFiles(m_update, fresh);
        WriteText(m_update / "version_sha.txt", m_signer.Document(vesku::test::UpdateLines(fresh, extra, version)));
    }

    std::unique_ptr<CJUXUpdateApplierImpl> MakeApplier() {
        // The applier keeps pointers to the client and the anchors. Both are fixture members and
        // outlive an applier that is local to a test.
        return std::make_unique<CJUXUpdateApplierImpl>(&m_client, m_signer.anchors(), 1);
    }

    bool Run(CJUXUpdateApplierImpl& applier, const std::filesystem::path& backup) {
        bool ok = applier.Initialize(W(m_update), W(m_app), W(backup));
        // The call stands before "&& ok" so that it runs even after a failed step. ApplyFiles is
        // therefore also called on an applier that never reached state 1 and must refuse by
        // itself.
        ok = applier.LoadVersionInfo() && ok;
        return applier.ApplyFiles() && ok;
    }

    vesku::test::TempDir m_dir;
    vesku::test::UpdateSigner m_signer;
    RecordingClient m_client;
    std::filesystem::path m_app;
    std::filesystem::path m_update;
};

// Together the two sets cover a replaced file at the top and in a subfolder, a new file in a
// folder that does not exist yet, and gone.txt, which goes away only if the document has a Delete
// line for it.
const FileSet kOld = {{"vesku.exe", "old exe"}, {"a.dll", "old a"}, {"sub/b.dat", "old b"}, {"gone.txt", "bye"}};
const FileSet kNew = {{"vesku.exe", "new exe!"}, {"a.dll", "new a"}, {"sub/b.dat", "new b"}, {"sub/c/new.txt", "c"}};

TEST_F(UpdateApplierTest, ASuccessfulRunReplacesKeepsBackupsUntilCleanupAndThenLeavesOnlyTheApplier) {
    // never-there.txt does not exist: deleting a missing file must not count as an error, which
    // the empty error list at the end confirms.
    Prepare(kOld, kNew, "File-attributes: R Fn: a.dll\nDelete: gone.txt\nDelete: never-there.txt\n");
    {
        auto applier = MakeApplier();
        const std::filesystem::path backup = m_update / "backup_10964";
        // Choosing the folder also creates it, so the applier starts with a backup folder that is
        // already there.
        ASSERT_EQ(JUXUpdaterChooseBackupFolder(W(m_update)), W(backup));
        ASSERT_TRUE(Run(*applier, backup));
        EXPECT_EQ(applier->state(), 2);
        EXPECT_EQ(ReadFiles(m_app), kNew);
        FileSet backedUp = ReadFiles(backup);
        // The journal lives in the backup folder next to the saved files and is taken out before
        // the comparison.
        backedUp.erase("update.journal");
        // gone.txt is here because a deletion is a move into the backup. sub/c/new.txt is not, as
        // it replaced nothing.
        EXPECT_EQ(backedUp,
                  (FileSet{{"vesku.exe", "old exe"}, {"a.dll", "old a"}, {"sub/b.dat", "old b"}, {"gone.txt", "bye"}}));
        struct stat st {};
        ASSERT_EQ(stat((m_app / "a.dll").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0222, 0u) << "the R attribute makes the file read-only";
    }
    // Destroying the applier cleans up: backups and journal gone, downloads gone but the applier's own file.
    EXPECT_FALSE(std::filesystem::exists(m_update / "backup_10964"));
    EXPECT_EQ(ReadFiles(m_update, ""),
              (FileSet{{"vesku.exe", "new exe!"}, {"version_sha.txt", ReadText(m_update / "version_sha.txt")}}));
    EXPECT_TRUE(std::filesystem::exists(m_update / "temp"));
    EXPECT_TRUE(m_client.errors.empty());
    // A second run for the same build, with a backup folder left behind, takes the next name.
    std::filesystem::create_directories(m_update / "backup_10964");
    EXPECT_EQ(JUXUpdaterChooseBackupFolder(W(m_update)), W(m_update / "backup_10964_1"));
    EXPECT_TRUE(std::filesystem::is_directory(m_update / "backup_10964_1"));
}

TEST_F(UpdateApplierTest, AFailedCopyRestoresTheFolderByteForByte) {
    // Five copies: a new file first, then four replaced ones.
    FileSet old = {{"vesku.exe", "o0"}, {"f1", "o1"}, {"f2", "o2"}, {"f3", "o3"}};
    FileSet fresh = {{"a/new", "n"}, {"vesku.exe", "n0"}, {"f1", "n1"}, {"f2", "n2"}, {"f3", "n3"}};
    Prepare(old, fresh);
    const FileSet before = ReadFiles(m_app);
    auto applier = MakeApplier();
    const std::filesystem::path backup = m_update / "backup_10964";
    vesku::test::CaptureLog log(9);
    {
        // A new file's copy takes one rename, a replaced file two (into the backup, then the copy over the
        // target): the fifth is the third copy's.
        vesku::test::FileFaultGuard third("renameat2", 5, EIO);
        // Only the fifth rename fails. The restore runs inside this same ApplyFiles call, and its
        // own renames come later and go through.
        EXPECT_FALSE(Run(*applier, backup));
    }
    EXPECT_EQ(applier->state(), 0);
    EXPECT_EQ(ReadFiles(m_app), before);
    EXPECT_FALSE(std::filesystem::exists(backup)) << "a complete restore removes the backup folder";
    EXPECT_TRUE(LogHas(log, "Failed to update file: "));
    EXPECT_TRUE(LogHas(log, "Installation failed, restoring original files..."));
    ASSERT_FALSE(m_client.errors.empty());
    EXPECT_EQ(m_client.errors.back().kind, kJUXUpdaterErrorCopy);
    EXPECT_TRUE(m_client.errors.back().fatal);
}

TEST_F(UpdateApplierTest, AFailedRestoreKeepsTheBackupAndJournalAndTheNextStartFinishesIt) {
    FileSet old = {{"vesku.exe", "o0"}, {"f1", "o1"}, {"f2", "o2"}, {"f3", "o3"}, {"f4", "o4"}};
    FileSet fresh = {{"vesku.exe", "n0"}, {"f1", "n1"}, {"f2", "n2"}, {"f3", "n3"}, {"f4", "n4"}};
    Prepare(old, fresh);
    const FileSet before = ReadFiles(m_app);
    const std::filesystem::path backup = m_update / "backup_10964";
    vesku::test::CaptureLog log(9);
    {
        auto applier = MakeApplier();
        // The third file's copy fails, and so does the first restore (the last file moved) with its retry.
        vesku::test::FileFaultGuard renames("renameat2", 6, EIO, 3);
        // Renames 1 to 4 replace two files, 5 moves the third into the backup, 6 fails to put its
        // new copy in place, and 7 and 8 are the failed restore and its retry.
        EXPECT_FALSE(Run(*applier, backup));
    }
    EXPECT_TRUE(LogHas(log, "Failed to restore some of the files. Please copy all files from " + backup.string() +
                                " into " + m_app.string() + " manually!"));
    // The applier is already destroyed here, so its cleanup must have left the backup alone: it
    // holds the only copy of the old file that was not restored.
    EXPECT_TRUE(std::filesystem::exists(backup / "update.journal"));
    EXPECT_NE(ReadFiles(m_app), before);
    EXPECT_TRUE(JUXRecoverInterruptedUpdates(W(m_update), nullptr));
    EXPECT_EQ(ReadFiles(m_app), before);
    EXPECT_FALSE(std::filesystem::exists(backup));
}

TEST_F(UpdateApplierTest, RefusedDocumentsFailBeforeAnyFileIsTouched) {
    struct Case {
        const char* what;
        std::string version;
        std::string extra;
        bool removeUpdateCopy;
        int kind;
        const char* logText;
    } cases[] = {
        {"another version", "1.0.10965", "", false, kJUXUpdaterErrorParse,
         "Version in version info does not correspond to the update applier version."},
        {"a name outside the folder", "1.0.10964", "Delete: ../outside\n", false, kJUXUpdaterErrorParse,
         "Could not parse version info."},
        {"a download still missing", "1.0.10964", "", true, kJUXUpdaterErrorFileList,
         "Some of the files have not yet been downloaded (1 files), skipping installation."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own folder, since the fixture's one would still hold the files of the
        // case before. The applier is declared later in the loop body and so is destroyed before
        // the folder is removed.
        vesku::test::TempDir dir;
        m_app = dir.path() / "app";
        m_update = m_app / "update";
        // Lies beside the application folder, exactly where "../outside" would lead from there.
        WriteText(dir.path() / "outside", "keep me");
        Prepare(kOld, kNew, c.extra, c.version);
        // Removed after the document was made, so the document still lists a.dll and exactly one
        // file is missing, as the expected message says.
        if (c.removeUpdateCopy) std::filesystem::remove(m_update / "a.dll");
        m_client.errors.clear();
        vesku::test::CaptureLog log(9);
        auto applier = MakeApplier();
        EXPECT_FALSE(Run(*applier, m_update / "backup_10964"));
        EXPECT_EQ(applier->state(), 0);
        EXPECT_EQ(ReadFiles(m_app), kOld);
        EXPECT_EQ(ReadText(dir.path() / "outside"), "keep me");
        EXPECT_TRUE(LogHas(log, c.logText)) << ::testing::PrintToString(log.Messages());
        ASSERT_FALSE(m_client.errors.empty());
        // With a refused document ApplyFiles is still called by Run. Its refusal must not add an
        // error of another kind after the parse error.
        EXPECT_EQ(m_client.errors.back().kind, c.kind);
        EXPECT_TRUE(m_client.errors.back().fatal) << "a fatal error is what cancels the relaunch";
    }
}

TEST_F(UpdateApplierTest, RecoveryRollsBackUnmarkedJournalsCleansMarkedOnesAndLeavesHeldOnesAlone) {
    WriteFiles(m_app, {{"a", "new a"}, {"b", "old b"}, {"c", "added"}});
    // An applier that died after moving "a" (and copying the new one in), journaling "b" but not moving it,
    // and adding "c".
    const std::filesystem::path rolled = m_update / "backup_10964";
    WriteFiles(rolled, {{"a", "old a"}});
    {
        // The inner block closes the journal and so gives up its lock. Recovery passes over a
        // journal that is still locked, as with the one held further down.
        CJUXUpdateJournal journal;
        ASSERT_TRUE(journal.Create(W(rolled), W(m_app), W(m_update)));
        ASSERT_TRUE(journal.AppendMoved("a"));
        ASSERT_TRUE(journal.AppendMoved("b"));
        ASSERT_TRUE(journal.AppendAdded("c"));
    }
    WriteText(m_app / "c.copy-4242-0", "half a copy");
    // A finished run whose cleanup was cut short.
    const std::filesystem::path finished = m_update / "backup_10964_1";
    WriteFiles(finished, {{"x/old", "old x"}});
    {
        CJUXUpdateJournal journal;
        ASSERT_TRUE(journal.Create(W(finished), W(m_app), W(m_update)));
        // x/old has a backup but must not come back: the applied mark means the new version
        // stands, so recovery only throws the backup away.
        ASSERT_TRUE(journal.AppendMoved("x/old"));
        ASSERT_TRUE(journal.MarkApplied());
    }
    // A run still going on.
    const std::filesystem::path running = m_update / "backup_10964_2";
    std::filesystem::create_directories(running);
    // Stays open to the end of the test, so its lock is held while recovery runs.
    CJUXUpdateJournal held;
    ASSERT_TRUE(held.Create(W(running), W(m_app), W(m_update)));
    ASSERT_TRUE(held.AppendAdded("zzz"));
    WriteText(m_app / "zzz", "being added");

    EXPECT_TRUE(JUXRecoverInterruptedUpdates(W(m_update), nullptr));
    // "a" returns from its backup. "b" has no backup, so the file in place is the old one and
    // stays. "c" and its half-written copy are removed, while "zzz" belongs to the locked journal
    // and is kept.
    EXPECT_EQ(ReadFiles(m_app), (FileSet{{"a", "old a"}, {"b", "old b"}, {"zzz", "being added"}}));
    EXPECT_FALSE(std::filesystem::exists(rolled));
    EXPECT_FALSE(std::filesystem::exists(finished));
    EXPECT_TRUE(std::filesystem::exists(running / "update.journal"));
}

TEST_F(UpdateApplierTest, AJournalNamingPathsOutsideItsFoldersIsNotFollowed) {
    WriteText(m_dir.path() / "victim", "keep");
    const std::filesystem::path backup = m_update / "backup_10964";
    std::filesystem::create_directories(backup);
    {
        CJUXUpdateJournal journal;
        ASSERT_TRUE(journal.Create(W(backup), W(m_app), W(m_update)));
        // The journal accepts the name when it is written, so the check has to happen on reading.
        // Undoing an added file means deleting it, which here would remove the victim beside the
        // application folder.
        ASSERT_TRUE(journal.AppendAdded("../victim"));
    }
    EXPECT_FALSE(JUXRecoverInterruptedUpdates(W(m_update), nullptr));
    EXPECT_EQ(ReadText(m_dir.path() / "victim"), "keep");
}

}  // namespace
