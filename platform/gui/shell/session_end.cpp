#include "platform/gui/shell/session_end.h"

#include <fcntl.h>
#include <signal.h>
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

void WatchPipe(int fd) {
    char bytes[64];
    for (;;) {
        const ssize_t got = read(fd, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        if (const DWORD thread = g_uiThread.load(std::memory_order_acquire)) RequestSessionEnd(thread);
    }
}

}  // namespace

bool WatchSessionEnd() {
    g_uiThread.store(GetCurrentThreadId(), std::memory_order_release);
    static const bool installed = [] {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        g_pipeWrite.store(fds[1], std::memory_order_relaxed);
        std::thread(WatchPipe, fds[0]).detach();
        struct sigaction action {};
        action.sa_handler = OnTerminate;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        return sigaction(SIGTERM, &action, nullptr) == 0;
    }();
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
