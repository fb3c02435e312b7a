// Driving vesku-gallery on an X server as a user would, shared by the e2e test that checks what the
// user sees (gallery_user.cpp) and the benchmark that measures what an idle gallery costs
// (bench/gallery_idle_bench.cpp): start the gallery on a display, move the pointer and turn the wheel
// through XTest, count maps, find windows by name, capture the root, read the process's CPU time; and the
// checks, skip and stop of the driver programs (gallery_user.cpp, walk_gallery.cpp, gallery_smoke.cpp).
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/xvfb_runner.h"
#include "tools/x11_driver.h"

namespace vesku::test::gallery {

// The screen the gallery is driven on.
inline constexpr int kWidth = 1280, kHeight = 1024;
// A point on the "Flat" button, which has a tip, and one off every window.
inline constexpr int kTipX = 80, kTipY = 92;
inline constexpr int kParkedX = kWidth - 1, kParkedY = kHeight - 1;

// The exit status of a driver program that cannot run on this machine (CTest's SKIP_RETURN_CODE).
inline constexpr int kSkipped = 77;

// The driver programs' checks: each printed as it is made; a failed one fails the program.
inline int g_failures = 0;
inline void Check(bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
    if (!ok) ++g_failures;
}
inline int ExitStatus() { return g_failures == 0 ? 0 : 1; }

// Whether two captures of the screen (kWidth x kHeight RGB rows) differ inside a rectangle.
inline bool Differ(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int left, int top, int right,
                   int bottom) {
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x) {
            const size_t at = (static_cast<size_t>(y) * kWidth + x) * 3;
            if (a[at] != b[at] || a[at + 1] != b[at + 1] || a[at + 2] != b[at + 2]) return true;
        }
    return false;
}

// The gallery's screen: an Xvfb of the driver's own at kWidth x kHeight. Null when there is none, with the
// driver's exit status in `status`: kSkipped where Xvfb is not installed, 1 when it did not start.
inline std::unique_ptr<Xvfb> StartScreen(int* status) {
    if (!Xvfb::Installed()) {
        std::printf("skipped: Xvfb is not installed\n");
        *status = kSkipped;
        return nullptr;
    }
    auto server = std::make_unique<Xvfb>(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
    Check(server->ready(), "Xvfb started");
    if (server->ready()) return server;
    *status = 1;
    return nullptr;
}

// Starts the gallery with DISPLAY set to `display` and `arguments` after its name; its process, -1 when it
// did not start.
inline pid_t StartGallery(const std::string& gallery, const std::string& display,
                          const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> env = {"DISPLAY=" + display};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {gallery};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, gallery.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

// Ends the gallery and reaps it.
inline void StopGallery(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The process's user and system CPU time so far, in clock ticks.
inline long CpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// The CPU time all the process's threads have run so far, in seconds (from each thread's scheduler
// statistics: nanoseconds, where the tick counts of CpuTicks are hundredths); -1 when unreadable.
inline double CpuSeconds(pid_t pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    double total = 0;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream stat(task.path() / "schedstat");
        unsigned long long ns = 0;
        if (stat >> ns) {
            total += static_cast<double>(ns) / 1e9;
            any = true;
        }
    }
    return any ? total : -1;
}

class User {
public:
    explicit User(const std::string& display) : m_display(XOpenDisplay(display.c_str())) {
        if (m_display == nullptr) return;
        m_root = DefaultRootWindow(m_display);
        XSelectInput(m_display, m_root, SubstructureNotifyMask);
    }
    ~User() {
        if (m_display != nullptr) XCloseDisplay(m_display);
    }
    bool ready() const { return m_display != nullptr; }

    void MoveTo(int x, int y) {
        tools::x11::MoveTo(m_display, x, y);
        XSync(m_display, False);
    }
    void Wheel(int x, int y, bool down, int turns) {
        MoveTo(x, y);
        for (int i = 0; i < turns; ++i) {
            XTestFakeButtonEvent(m_display, down ? 5 : 4, True, CurrentTime);
            XTestFakeButtonEvent(m_display, down ? 5 : 4, False, CurrentTime);
        }
        XSync(m_display, False);
    }
    // In steps the gallery (another process) sees as a drag.
    void Drag(int x0, int y0, int x1, int y1) { tools::x11::Drag(m_display, 1, x0, y0, x1, y1, 10, 30); }
    static void Rest(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

    // Maps and unmaps of top-level windows since the last call.
    void CountMaps(int* maps, int* unmaps) {
        *maps = *unmaps = 0;
        XSync(m_display, False);
        XEvent event;
        while (XPending(m_display) > 0) {
            XNextEvent(m_display, &event);
            if (event.type == MapNotify) ++*maps;
            if (event.type == UnmapNotify) ++*unmaps;
        }
    }

    int MappedTopLevels() {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        int mapped = 0;
        if (XQueryTree(m_display, m_root, &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count; ++i) {
                XWindowAttributes a{};
                if (XGetWindowAttributes(m_display, children[i], &a) && a.map_state == IsViewable) ++mapped;
            }
            if (children != nullptr) XFree(children);
        }
        return mapped;
    }

    // The top-level window whose _NET_WM_NAME is `name`, and its place.
    bool Find(const std::string& name, int* x, int* y) {
        const ::Window window = tools::x11::TopLevelNamed(m_display, name);
        XWindowAttributes a{};
        if (window == 0 || !XGetWindowAttributes(m_display, window, &a)) return false;
        *x = a.x;
        *y = a.y;
        return true;
    }

    std::vector<uint8_t> Root() {
        int width = 0, height = 0;
        return tools::x11::RootRgb(m_display, &width, &height);
    }

private:
    ::Display* m_display;
    ::Window m_root = 0;
};

}  // namespace vesku::test::gallery
