// Driving vesku-gallery on an X server as a user would, shared by the e2e test that checks what the
// user sees (gallery_user.cpp) and the benchmark that measures what an idle gallery costs
// (bench/gallery_idle_bench.cpp): start the gallery on a display, move the pointer and turn the wheel
// through XTest, count maps, find windows by name, capture the root, read the process's CPU time.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vesku::test::gallery {

// The screen the gallery is driven on.
inline constexpr int kWidth = 1280, kHeight = 1024;
// A point on the "Flat" button, which has a tip, and one off every window.
inline constexpr int kTipX = 80, kTipY = 92;
inline constexpr int kParkedX = kWidth - 1, kParkedY = kHeight - 1;

inline bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

inline pid_t StartGallery(const std::string& gallery, const std::string& display) {
    std::vector<std::string> env = {"DISPLAY=" + display};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {gallery};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, gallery.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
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
        XTestFakeMotionEvent(m_display, -1, x, y, CurrentTime);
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
    void Drag(int x0, int y0, int x1, int y1) {
        MoveTo(x0, y0);
        XTestFakeButtonEvent(m_display, 1, True, CurrentTime);
        XSync(m_display, False);
        for (int i = 1; i <= 10; ++i) {
            Rest(30);
            MoveTo(x0 + (x1 - x0) * i / 10, y0 + (y1 - y0) * i / 10);
        }
        Rest(30);
        XTestFakeButtonEvent(m_display, 1, False, CurrentTime);
        XSync(m_display, False);
    }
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

    // The top-level window whose _NET_WM_NAME is `name`, and its rectangle.
    bool Find(const std::string& name, int* x, int* y) {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        bool found = false;
        const Atom netName = XInternAtom(m_display, "_NET_WM_NAME", False);
        if (XQueryTree(m_display, m_root, &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count && !found; ++i) {
                Atom type = 0;
                int format = 0;
                unsigned long items = 0, after = 0;
                unsigned char* data = nullptr;
                if (XGetWindowProperty(m_display, children[i], netName, 0, 256, False, AnyPropertyType, &type, &format,
                                       &items, &after, &data) == Success &&
                    data != nullptr && std::string(reinterpret_cast<char*>(data), items) == name) {
                    XWindowAttributes a{};
                    XGetWindowAttributes(m_display, children[i], &a);
                    *x = a.x;
                    *y = a.y;
                    found = true;
                }
                if (data != nullptr) XFree(data);
            }
            if (children != nullptr) XFree(children);
        }
        return found;
    }

    std::vector<uint8_t> Root() {
        std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
        XImage* image = XGetImage(m_display, m_root, 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
        if (image == nullptr) return {};
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                uint8_t* out = &rgb[(static_cast<size_t>(y) * kWidth + x) * 3];
                out[0] = static_cast<uint8_t>(pixel >> 16);
                out[1] = static_cast<uint8_t>(pixel >> 8);
                out[2] = static_cast<uint8_t>(pixel);
            }
        XDestroyImage(image);
        return rgb;
    }

private:
    ::Display* m_display;
    ::Window m_root = 0;
};

}  // namespace vesku::test::gallery
