// The gallery as a user meets it: vesku-gallery runs interactively on an Xvfb of this test's own and
// a user (XTest) rests the pointer on a control with a tip, turns the wheel over the two group lists
// (neither has the focus) and drags a section by its caption. The root goes to
// <screenshots>/x11-user/gallery_<step>.png after each step.
//
//   e2e_gallery_user <vesku-gallery> <screenshot folder>
//
// A resting pointer is the scenario itself, so this driver lets real time pass (the gallery is another
// process); what it checks are counts and pixels, never durations. The gallery's CPU time during the
// rests is printed for the reader (the goal lives in bench/).
// Exit status: 0 passed, 1 failed, 77 skipped (no Xvfb on this machine; CTest's SKIP_RETURN_CODE).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/xvfb_runner.h"

namespace {

constexpr int kSkipped = 77;
constexpr int kWidth = 1280, kHeight = 1024;

int failures = 0;
void Check(bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
    if (!ok) ++failures;
}

bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

pid_t StartGallery(const std::string& gallery, const std::string& display) {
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
long CpuTicks(pid_t pid) {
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

bool WritePng(const std::filesystem::path& path, const std::vector<uint8_t>& rgb) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = kWidth;
    image.height = kHeight;
    image.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), kWidth * 3, nullptr) != 0;
}

// Whether the two roots differ inside a rectangle.
bool Differ(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int left, int top, int right, int bottom) {
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x) {
            const size_t at = (static_cast<size_t>(y) * kWidth + x) * 3;
            if (a[at] != b[at] || a[at + 1] != b[at + 1] || a[at + 2] != b[at + 2]) return true;
        }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: e2e_gallery_user <vesku-gallery> <screenshot folder>\n");
        return 1;
    }
    if (!OnPath("Xvfb")) {
        std::printf("skipped: Xvfb is not installed\n");
        return kSkipped;
    }
    vesku::test::Xvfb server(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
    Check(server.ready(), "Xvfb started");
    if (!server.ready()) return 1;
    const std::filesystem::path shots = std::filesystem::path(argv[2]) / "x11-user";
    std::filesystem::create_directories(shots);
    User user(server.display());
    Check(user.ready(), "the user's connection opened");
    if (!user.ready()) return 1;
    user.MoveTo(kWidth - 1, kHeight - 1);  // parked off every window
    const pid_t gallery = StartGallery(argv[1], server.display());
    Check(gallery > 0, "the gallery started");
    if (gallery <= 0) return 1;
    // Ready: its eight sections, the popup and the start-up tip are on the screen.
    for (int i = 0; i < 600 && user.MappedTopLevels() < 10; ++i) User::Rest(100);
    User::Rest(1000);
    Check(user.MappedTopLevels() >= 10, "the gallery's windows are mapped");
    int maps = 0, unmaps = 0;
    user.CountMaps(&maps, &unmaps);
    WritePng(shots / "gallery_01_started.png", user.Root());

    // Parked: the reference for the CPU time.
    long before = CpuTicks(gallery);
    User::Rest(3000);
    const long parked = CpuTicks(gallery) - before;

    // Resting on "Flat" (its tip): the tip comes once and stays.
    user.MoveTo(80, 92);
    User::Rest(1500);
    user.CountMaps(&maps, &unmaps);
    WritePng(shots / "gallery_02_tip_shown.png", user.Root());
    before = CpuTicks(gallery);
    User::Rest(3000);
    const long resting = CpuTicks(gallery) - before;
    user.CountMaps(&maps, &unmaps);
    WritePng(shots / "gallery_03_tip_after_rest.png", user.Root());
    Check(maps == 0 && unmaps == 0, "resting 3 s on a tip maps and unmaps nothing (maps " + std::to_string(maps) +
                                        ", unmaps " + std::to_string(unmaps) + ")");
    std::printf("gallery CPU ticks over 3 s: parked %ld, resting on a tip %ld (%ld per second)\n", parked, resting,
                sysconf(_SC_CLK_TCK));

    // Resting on a group-list cell: the same.
    user.MoveTo(650, 418);
    User::Rest(1500);
    user.CountMaps(&maps, &unmaps);
    User::Rest(3000);
    user.CountMaps(&maps, &unmaps);
    WritePng(shots / "gallery_04_cell_rest.png", user.Root());
    Check(maps == 0 && unmaps == 0, "resting 3 s on a group-list cell maps and unmaps nothing (maps " +
                                        std::to_string(maps) + ", unmaps " + std::to_string(unmaps) + ")");

    // The wheel over the lists, neither focused (the focus is in the edits section).
    std::vector<uint8_t> was = user.Root();
    user.Wheel(750, 560, true, 3);  // the list without row selection: it scrolls
    User::Rest(800);
    std::vector<uint8_t> now = user.Root();
    WritePng(shots / "gallery_05_wheel_scrolls.png", now);
    Check(Differ(was, now, 610, 500, 1180, 630), "the wheel over the unfocused list scrolls it");
    was = now;
    user.Wheel(750, 430, true, 1);  // the list with row selection: the selection moves
    User::Rest(800);
    now = user.Root();
    WritePng(shots / "gallery_06_wheel_selects.png", now);
    Check(Differ(was, now, 610, 370, 1180, 500), "the wheel over the list with row selection moves its selection");

    // A section moved by its caption's title.
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    Check(user.Find("Statics", &x0, &y0), "the Statics section is on the screen");
    user.Drag(x0 + 60, y0 + 10, x0 + 100, y0 + 50);
    User::Rest(800);
    WritePng(shots / "gallery_07_caption_drag.png", user.Root());
    const bool moved = user.Find("Statics", &x1, &y1) && x1 == x0 + 40 && y1 == y0 + 40;
    Check(moved, "dragging the title moved the section by the drag (" + std::to_string(x1 - x0) + "," +
                     std::to_string(y1 - y0) + ")");

    ::kill(gallery, SIGTERM);
    int status = 0;
    while (::waitpid(gallery, &status, 0) < 0 && errno == EINTR) {
    }
    return failures == 0 ? 0 : 1;
}
