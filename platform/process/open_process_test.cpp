// OpenProcess: only discovered processes of this user, only while their start time holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/base/handle.h"
#include "platform/base/last_error.h"
#include "platform/process/process.h"

namespace {

// A forked child that waits to be killed, optionally as another user; reaped by the destructor.
class PausedChild {
public:
    // The child never leaves this constructor: it pauses until a signal ends it, or exits with 3
    // when it cannot change its user. _exit keeps it from running the exit handlers it inherited
    // from the test program.
    explicit PausedChild(uid_t uid = geteuid()) {
        m_pid = fork();
        if (m_pid == 0) {
            if (uid != geteuid() && setresuid(uid, uid, uid) != 0) _exit(3);
            for (;;) pause();
        }
        // Its user is known once the kernel shows the change.
        while (uid != geteuid() && EffectiveUid() != uid) sched_yield();
    }
    ~PausedChild() {
        kill(m_pid, SIGKILL);
        Reap();
    }
    pid_t pid() const { return m_pid; }
    // Waits once and keeps the status. The kernel forgets a child once it has been collected, so a
    // second waitpid would fail; the destructor can therefore call this after a test already did.
    int Reap() {
        if (m_reaped) return m_status;
        waitpid(m_pid, &m_status, 0);
        m_reaped = true;
        return m_status;
    }

private:
    uid_t EffectiveUid() const {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        std::string word;
        while (status >> word) {
            if (word == "Uid:") {
                // The line lists the real id first and the effective one second; both must be read
                // to reach the second.
                uid_t real = 0, effective = 0;
                status >> real >> effective;
                return effective;
            }
        }
        // Reached when the status has no such line to read, as for a process that is gone; this
        // value is not a valid user id.
        return static_cast<uid_t>(-1);
    }
    pid_t m_pid = -1;
    int m_status = 0;
    bool m_reaped = false;
};

TEST(OpenProcess, DiscoveredProcessOfThisUserIsTerminatedThroughItsHandle) {
    PausedChild child;
    const DWORD pid = static_cast<DWORD>(child.pid());
    // Opening depends on this step: the next test makes the same call without it and is refused.
    vesku::platform::NoteDiscoveredProcess(pid);
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    ASSERT_NE(nullptr, process) << GetLastError();
    EXPECT_TRUE(TerminateProcess(process, 0));
    // Blocks until the child has really ended. The status shows death by SIGKILL, so the exit code
    // 0 passed above does not appear in it.
    const int status = child.Reap();
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
    EXPECT_TRUE(CloseHandle(process));
}

TEST(OpenProcess, ChangedStartTimeOrUndiscoveredProcessIsInvalid) {
    PausedChild child;
    const DWORD pid = static_cast<DWORD>(child.pid());
    SetLastError(0);
    // The child runs under this user and its pid is right; it is refused because nobody has noted
    // it as discovered.
    EXPECT_EQ(nullptr, OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    // The pid seen at discovery was another process's: a reused pid is never opened.
    const uint64_t start = vesku::platform::ProcessStartTime(pid);
    ASSERT_NE(0u, start);
    // Pid and user both match here, so the start time, off by one, is left as the reason for the
    // refusal.
    vesku::platform::NoteDiscoveredProcess(pid, start + 1);
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(OpenProcess, AnotherUsersProcessIsDenied) {
    // Changing to another user id takes privileges that an ordinary account lacks.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    PausedChild child(65534);
    const DWORD pid = static_cast<DWORD>(child.pid());
    // Noted as discovered, so that the refusal comes from the owner check, with its own error
    // code, and not from the discovery check.
    vesku::platform::NoteDiscoveredProcess(pid);
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
}

TEST(OpenProcess, GoneProcessAndOtherRightsAreInvalid) {
    pid_t pid = 0;
    {
        // The inner scope kills and reaps the child, so by the time of the call its pid is not
        // even held by a zombie.
        PausedChild child;
        pid = child.pid();
    }
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    // Asks for a mask other than PROCESS_TERMINATE, which is refused even for the calling process
    // itself.
    EXPECT_EQ(nullptr, OpenProcess(0x1F0FFF, FALSE, GetCurrentProcessId()));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

}  // namespace
