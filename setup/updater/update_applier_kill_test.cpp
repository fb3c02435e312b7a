// The applier killed at every file write, sync, rename and unlink of a run in turn: after each kill the
// recovery of the next start leaves the application folder exactly the old version, or, once the run had
// marked its journal applied, exactly the new one, and no backup behind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "setup/updater/testdata/update_fixture.h"
#include "setup/updater/update_journal.h"
#include "setup/updater/updater_core.h"

namespace {

using vesku::test::FileSet;
using vesku::test::ReadFiles;

const FileSet kOld = {{"vesku.exe", "old executable"}, {"lib/a.so", "old a"}, {"b.dat", "old b"}, {"gone", "x"}};
const FileSet kNew = {{"vesku.exe", "new executable with a trailer"},
                      {"lib/a.so", "new a"},
                      {"b.dat", "new b"},
                      {"lib/sub/c.txt", "a new file"}};
const FileSet kNewApp = {{"vesku.exe", "new executable with a trailer"},
                         {"lib/a.so", "new a"},
                         {"b.dat", "new b"},
                         {"lib/sub/c.txt", "a new file"}};

// Runs the applier child; the exit status as waitpid gives it.
int RunChild(const std::filesystem::path& update, const std::filesystem::path& app, const std::string& crashAt) {
    const std::string anchor = (vesku::test::TestPkiDir() / "localhost.pem").string();
    pid_t child = fork();
    if (child == 0) {
        execl(VESKU_APPLY_CRASH, VESKU_APPLY_CRASH, update.c_str(), app.c_str(), anchor.c_str(), crashAt.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

bool JournalMarked(const std::filesystem::path& update) {
    for (const auto& entry : std::filesystem::directory_iterator(update)) {
        std::string text = vesku::test::ReadText(entry.path() / "update.journal");
        if (text.find("\napplied\n") != std::string::npos) return true;
    }
    return false;
}

TEST(UpdateApplierKillTest, AKilledApplierIsUndoneOrFinishedByTheNextStartAtEveryFileCall) {
    vesku::test::UpdateSigner signer;
    ASSERT_TRUE(signer.ok()) << "the test PKI is missing";
    const std::string document = signer.Document(vesku::test::UpdateLines(kNew, "Delete: gone\n"));
    for (const char* kind : {"write", "fsync", "renameat2", "unlink"}) {
        int kills = 0;
        for (int n = 1;; ++n) {
            SCOPED_TRACE(std::string(kind) + ":" + std::to_string(n));
            ASSERT_LT(n, 500) << "the run never completes";
            vesku::test::TempDir dir;
            const std::filesystem::path app = dir.path() / "app";
            const std::filesystem::path update = app / "update";
            vesku::test::WriteFiles(app, kOld);
            vesku::test::WriteFiles(update, kNew);
            vesku::test::WriteText(update / "version_sha.txt", document);
            int status = RunChild(update, app, std::string(kind) + ":" + std::to_string(n));
            if (WIFEXITED(status)) {
                // The kill point lies beyond the run: it completed.
                ASSERT_EQ(WEXITSTATUS(status), 0);
                EXPECT_EQ(ReadFiles(app), kNewApp);
                break;
            }
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            ++kills;
            const bool marked = JournalMarked(update);
            const FileSet before = ReadFiles(app);
            ASSERT_TRUE(JUXRecoverInterruptedUpdates(JUXUpdaterWide(update.string()), nullptr));
            const FileSet after = ReadFiles(app);
            if (marked) {
                EXPECT_EQ(after, kNewApp);
            } else if (after != kOld) {
                // Only a run that finished its clean-up (journal gone) may leave the new version.
                EXPECT_EQ(after, kNewApp);
                EXPECT_EQ(before, kNewApp);
            }
            for (const auto& entry : std::filesystem::directory_iterator(update)) {
                EXPECT_NE(entry.path().filename().string().rfind("backup_", 0), 0u) << entry.path();
            }
        }
        EXPECT_GT(kills, 0) << kind;
    }
}

}  // namespace
