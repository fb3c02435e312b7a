/*
 * Translates between a fixed set of named priorities and Linux nice values for the calling thread.
 * One table serves both directions: setting needs an exact match, reading takes the nearest entry.
 * A time-critical request swaps its table value for the one LowestAllowedNice works out from the
 * effective user and RLIMIT_NICE, so it can read back as a lower priority.
 */
#include "platform/process/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/base/last_error.h"

namespace {

const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

struct NiceOf {
    int priority;
    int nice;
};

// The named priorities and the nice values that stand for them; time-critical is computed.
constexpr NiceOf kNiceValues[] = {
    {THREAD_PRIORITY_IDLE, 19},           {THREAD_PRIORITY_LOWEST, 10},       {THREAD_PRIORITY_BELOW_NORMAL, 5},
    {THREAD_PRIORITY_NORMAL, 0},          {THREAD_PRIORITY_ABOVE_NORMAL, -5}, {THREAD_PRIORITY_HIGHEST, -10},
    {THREAD_PRIORITY_TIME_CRITICAL, -20},
};

// The kernel's id for this one thread. The process id would make the priority calls act on the
// main thread instead.
pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

}  // namespace

HANDLE GetCurrentThread() { return kCurrentThread; }

namespace vesku::platform {

// A limit of 30 allows nice 20 - 30 = -10. A limit of 0, or one that can't be read, leaves 20,
// which is above any real nice value, so a time-critical request is then refused.
int LowestAllowedNice() {
    rlimit limit{};
    int floor = 20;
    if (getrlimit(RLIMIT_NICE, &limit) == 0) {
        const rlim_t ceiling = limit.rlim_cur == RLIM_INFINITY ? 40 : limit.rlim_cur;
        floor = 20 - static_cast<int>(ceiling > 40 ? 40 : ceiling);
    }
    if (geteuid() == 0) floor = -20;
    return floor < -20 ? -20 : floor;
}

}  // namespace vesku::platform

BOOL SetThreadPriority(HANDLE thread, int priority) {
    if (thread != kCurrentThread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    int nice = 0;
    bool known = false;
    for (const NiceOf& entry : kNiceValues) {
        if (entry.priority == priority) {
            nice = entry.nice;
            known = true;
        }
    }
    if (!known) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const pid_t tid = ThreadId();
    if (priority == THREAD_PRIORITY_TIME_CRITICAL) {
        nice = vesku::platform::LowestAllowedNice();
        // -1 is a valid nice value, so only errno, cleared beforehand, shows that getpriority
        // failed. In that case both checks below are skipped and setpriority decides.
        errno = 0;
        const int present = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        // Already at the top: nothing to raise. Allowed no lower than now: refused, the priority stays.
        if (errno == 0 && present == -20) return TRUE;
        if (errno == 0 && nice >= present) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

int GetThreadPriority(HANDLE thread) {
    if (thread != kCurrentThread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(ThreadId()));
    if (errno != 0) return THREAD_PRIORITY_ERROR_RETURN;
    int best = THREAD_PRIORITY_NORMAL;
    int distance = 100;
    for (const NiceOf& entry : kNiceValues) {
        // Strictly less keeps the earlier entry on a tie: nice -15 is 5 away from both -10 and -20
        // and reads as THREAD_PRIORITY_HIGHEST.
        if (std::abs(entry.nice - nice) < distance) {
            distance = std::abs(entry.nice - nice);
            best = entry.priority;
        }
    }
    return best;
}
