#include "platform/gui/shell/session_end.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/gui/window/message_source.h"
#include "platform/gui/window/window_internal.h"
#include "platform/process/thread.h"

namespace vesku::platform::gui {
namespace {

constinit std::atomic<bool> g_anyRequest{false};
constinit std::atomic<DWORD> g_uiThread{0};
constinit std::atomic<int> g_pipeWrite{-1};

struct Requests {
    std::mutex mutex;
    std::set<DWORD> threads;
};

Requests& Pending() {
    static auto* requests = new Requests;
    return *requests;
}

// Async-signal-safe: one write, errno kept for the interrupted code.
void OnTerminate(int) {
    const int saved = errno;
    const int fd = g_pipeWrite.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const char byte = 't';
        [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
    }
    errno = saved;
}

sigset_t TerminateSet() {
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    return terminate;
}

// Hears SIGTERM two ways: taken from the signal file while every thread blocks it (the usual case:
// no handler runs at all), or as the handler's byte when a thread that does not block it caught it.
void Watch(int pipeRead, int signals) {
    for (;;) {
        pollfd ready[2] = {{pipeRead, POLLIN, 0}, {signals, POLLIN, 0}};
        if (poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bool heard = false;
        if (ready[0].revents != 0) {
            char bytes[64];
            const ssize_t got = read(pipeRead, bytes, sizeof bytes);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return;
            heard = got > 0;
        }
        if (ready[1].revents != 0) {
            signalfd_siginfo info;
            while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) heard = true;
        }
        if (!heard) continue;
        if (const DWORD thread = g_uiThread.load(std::memory_order_acquire)) RequestSessionEnd(thread);
    }
}

}  // namespace

bool WatchSessionEnd() {
    g_uiThread.store(GetCurrentThreadId(), std::memory_order_release);
    // The UI thread, and every thread it starts afterwards, leaves SIGTERM to the watcher: a thread
    // asleep on its queue may hold a caught signal until something else wakes it (a sanitizer runtime
    // defers handlers while a thread waits), and the wake it waits for is the one the signal starts.
    // Children are started with nothing blocked.
    const sigset_t terminate = TerminateSet();
    static const bool installed = [&terminate] {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        const int signals = signalfd(-1, &terminate, SFD_CLOEXEC | SFD_NONBLOCK);
        if (signals < 0) {
            close(fds[0]);
            close(fds[1]);
            return false;
        }
        g_pipeWrite.store(fds[1], std::memory_order_relaxed);
        // Threads that were running before this call may still catch it: the handler passes it on.
        struct sigaction action {};
        action.sa_handler = OnTerminate;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        if (sigaction(SIGTERM, &action, nullptr) != 0) return false;
        pthread_sigmask(SIG_BLOCK, &terminate, nullptr);  // inherited by the watcher
        std::thread(Watch, fds[0], signals).detach();
        return true;
    }();
    if (installed) pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
    return installed;
}

void RequestSessionEnd(DWORD threadId) {
    {
        Requests& requests = Pending();
        std::lock_guard lock(requests.mutex);
        requests.threads.insert(threadId);
        g_anyRequest.store(true, std::memory_order_release);
    }
    WakeThreadQueue(threadId);
}

}  // namespace vesku::platform::gui

namespace vesku::platform::gui::detail {

void RunSessionEndIfRequested() {
    if (!g_anyRequest.load(std::memory_order_acquire)) return;
    const DWORD self = GetCurrentThreadId();
    {
        Requests& requests = Pending();
        std::lock_guard lock(requests.mutex);
        if (requests.threads.erase(self) == 0) return;
        g_anyRequest.store(!requests.threads.empty(), std::memory_order_release);
    }
    std::vector<HWND> tops;
    {
        Tables& tables = GetTables();
        std::lock_guard lock(tables.mutex);
        for (const Window* top : tables.desktop->children) {
            if (!top->foreign && top->threadId == self) tops.push_back(top->handle);
        }
    }
    std::sort(tops.begin(), tops.end());  // creation order
    for (HWND top : tops) {
        if (IsWindow(top)) SendMessageW(top, WM_QUERYENDSESSION, 0, 0);
    }
    for (HWND top : tops) {
        if (IsWindow(top)) SendMessageW(top, WM_ENDSESSION, TRUE, 0);
    }
}

}  // namespace vesku::platform::gui::detail
