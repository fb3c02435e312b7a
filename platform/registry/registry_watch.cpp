// Change notification of a hive. A write in this process fires the watches at once (Hive::Write);
// writes of other processes are noticed through inotify on the hive's folder: every committing
// process stamps the hive file's times after its commit, and the watcher then compares each armed
// key's change counter with the one read when it was armed. Nothing polls.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/error_table.h"
#include "platform/base/last_error.h"
#include "platform/crash/crash_report.h"
#include "platform/registry/registry_hive.h"

namespace vesku::platform::registry {
namespace {

struct StatementReset {
    sqlite3_stmt* statement;
    ~StatementReset() { sqlite3_reset(statement); }
};

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// The counter of the key, or -1 when the key is gone (or cannot be read: the watch then fires, and
// whoever re-arms learns what is wrong).
int64_t Hive::ReadCounterLocked(int64_t key, bool subtree) {
    sqlite3_stmt* statement = subtree ? Prepare("SELECT tree_changes FROM reg_key WHERE id = ?1")
                                      : Prepare("SELECT changes FROM reg_key WHERE id = ?1");
    if (statement == nullptr) return -1;
    StatementReset reset{statement};
    sqlite3_bind_int64(statement, 1, key);
    return sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
}

std::vector<std::function<void()>> Hive::CollectFiredLocked() {
    std::vector<std::function<void()>> fired;
    for (auto it = watches_.begin(); it != watches_.end();) {
        const int64_t now = ReadCounterLocked(it->key, it->subtree);
        if (now == it->baseline && now >= 0) {
            ++it;
            continue;
        }
        fired.push_back(std::move(it->signal));
        it = watches_.erase(it);
    }
    return fired;
}

DWORD Hive::Arm(int64_t key, bool subtree, std::function<void()> signal) {
    std::lock_guard lock(mutex_);
    // The watcher listens before the baseline is read, so no commit can fall between the two unseen.
    if (!watcher_.joinable()) {
        StartWatcherLocked();
        if (!watcher_.joinable()) return GetLastError();
    }
    const DWORD alive = KeyExistsLocked(key);
    if (alive != 0) return alive;
    const int64_t baseline = ReadCounterLocked(key, subtree);
    if (baseline < 0) return ERROR_KEY_DELETED;
    watches_.push_back(ArmedWatch{key, subtree, baseline, std::move(signal)});
    return 0;
}

void Hive::StartWatcherLocked() {
    inotifyFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inotifyFd_ < 0 || stopFd_ < 0 ||
        inotify_add_watch(inotifyFd_, Folder(path_).c_str(), IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO) <
            0) {
        SetLastErrorFromErrno(errno);
        return;
    }
    watcher_ = std::thread([this] {
        vesku::platform::AlternateSignalStack alternate;
        WatcherLoop();
    });
}

void Hive::WatcherLoop() {
    const std::string base = BaseName(path_);
    const std::string wal = base + "-wal";
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        bool ours = false;
        for (;;) {
            const ssize_t length = read(inotifyFd_, buffer, sizeof(buffer));
            if (length <= 0) break;
            for (ssize_t at = 0; at < length;) {
                inotify_event event;
                std::memcpy(&event, buffer + at, sizeof(event));
                const char* name = buffer + at + sizeof(inotify_event);
                // An overflow may have swallowed ours: check.
                if ((event.mask & IN_Q_OVERFLOW) != 0 || (event.len > 0 && (base == name || wal == name))) {
                    ours = true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            }
        }
        if (!ours) continue;
        std::vector<std::function<void()>> fired;
        {
            std::lock_guard lock(mutex_);
            fired = CollectFiredLocked();
        }
        for (auto& signal : fired) signal();
    }
}

}  // namespace vesku::platform::registry
