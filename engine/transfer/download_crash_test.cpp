// A download killed at any system call of its run leaves the target with its old or its new
// content, and a clean rerun finishes the job.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/transfer/download_job.h"
#include "engine/transfer/job_test_support.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "tests/support/file_fault_guard.h"

namespace vesku::test {
namespace {

namespace fs = std::filesystem;

// The storage body written in pieces through the platform's files area, so its writes can be the
// call the guard kills at.
class WritingStorage : public IFSStorageTransfers {
public:
    bool doUploadJob(IFSStorageUploadJob&, bool*) override { return false; }
    bool doDownloadJob(IFSStorageDownloadJob&, const TJUXStringW& tempPath, DWORD* status) override {
        *status = 0;
        HANDLE file = CreateFileW(tempPath.CStr(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        bool ok = true;
        for (size_t at = 0; ok && at < body.size(); at += 16) {
            DWORD written = 0;
            const DWORD piece = static_cast<DWORD>(std::min<size_t>(16, body.size() - at));
            ok = WriteFile(file, body.data() + at, piece, &written, nullptr) != FALSE;
        }
        CloseHandle(file);
        return ok;
    }
    std::string body;
};

class DownloadCrashTest : public JobTest {
protected:
    void SetUp() override {
        JobTest::SetUp();
        m_services.storage = &m_writing;
        m_maker = std::make_unique<TransferJobMaker>(m_services);
    }
    WritingStorage m_writing;
};

TEST_F(DownloadCrashTest, AKillAtAnyCallLeavesTheOldOrTheNewContentAndARerunFinishes) {
    const std::string before = "old content";
    const std::string after = "new content, longer than the old";
    m_writing.body = after;
    int runs = 0;
    for (const char* operation : {"write", "fsync", "renameat2", "futimens"}) {
        for (int n = 1;; ++n) {
            SCOPED_TRACE(std::string(operation) + " " + std::to_string(n));
            const std::string path = std::string("crash-") + operation + "-" + std::to_string(n) + ".txt";
            SyncedFile(path, before, 0640);
            auto job = Decided(Remote(path, after));
            ASSERT_NE(job, nullptr);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                FileFaultGuard kill(operation, n, kKillProcess);
                _exit(job->run() ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            const std::string content = ReadFile(path);
            EXPECT_TRUE(content == before || content == after) << content;
            ++runs;
            if (!WIFSIGNALED(status)) {
                // The run made fewer such calls than n: it finished on its own.
                EXPECT_EQ(WEXITSTATUS(status), 0);
                EXPECT_EQ(content, after);
                break;
            }
            // A clean rerun of the same job (as after a restart) ends with the new content, committed.
            EXPECT_TRUE(job->run());
            EXPECT_EQ(ReadFile(path), after);
            EXPECT_EQ(ModeOf(path), 0640u);
            const FileState row = Row(path);
            EXPECT_TRUE(VersionVector::equals(row.versionVector, VersionVector({{kLocalClient, 1}, {kPeer, 2}})));
            EXPECT_FALSE(HasTransferRow(row.entryId));
            for (const std::string& name : TempFiles()) EXPECT_EQ(name.find(path), std::string::npos) << name;
        }
    }
    EXPECT_GT(runs, 8);
}

}  // namespace
}  // namespace vesku::test
