// Start-up to the tray icon: on an Xvfb of the program's own with trayer as the tray, the time from
// starting `vesku -hidden` (in a fresh home of its own, no session bus, no browser on its PATH) until its icon is embedded in the
// tray and shown at a size a person can click (at least 16 x 16), against the same time for the plainest
// Xlib program that docks an icon (bench/programs/tray_dock_reference.cpp) in the same run. Each
// iteration starts one process, waits for its icon, then ends the process and waits until the icon left.
//
// The icon is looked for from outside, the same way for both: a viewable window carrying _XEMBED_INFO
// whose parent is not the root (the tray took it in).
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_row.h"
#include "tests/e2e/trayer_runner.h"
#include "tests/e2e/xvfb_runner.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Windows come and go while the tree is walked: a window gone between the listing and the question about
// it is simply not the icon.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

bool Embedded(Display* display, Window window, Atom xembedInfo, Window root) {
    Window rootReturn = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count)) return false;
    bool found = false;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
        if (window != root && attributes.map_state == IsViewable && attributes.width >= 16 &&
            attributes.height >= 16) {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display, children[i], xembedInfo, 0, 2, False, AnyPropertyType, &type, &format,
                                   &items, &after, &data) == Success &&
                type != 0) {
                found = true;
            }
            if (data != nullptr) XFree(data);
        }
        if (!found && attributes.map_state == IsViewable) found = Embedded(display, children[i], xembedInfo, root);
    }
    if (children != nullptr) XFree(children);
    return found;
}

// The X server, the tray and a connection that watches for icons.
struct TrayScene {
    TrayScene() {
        if (!server.ready()) return;
        trayer = std::make_unique<vesku::test::Trayer>(server.display());
        display = XOpenDisplay(server.display().c_str());
        if (display == nullptr) return;
        XSetErrorHandler(&IgnoreXError);
        xembedInfo = XInternAtom(display, "_XEMBED_INFO", False);
        const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (XGetSelectionOwner(display, selection) == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ready = XGetSelectionOwner(display, selection) != 0;
        home = fs::temp_directory_path() / ("vesku-tray-startup-" + std::to_string(::getpid()));
        fs::create_directories(home / "run");
        fs::create_directories(home / "bin");
        fs::permissions(home / "run", fs::perms::owner_all);
    }
    ~TrayScene() {
        if (display != nullptr) XCloseDisplay(display);
        trayer.reset();
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }
    bool IconShown() { return Embedded(display, DefaultRootWindow(display), xembedInfo, DefaultRootWindow(display)); }

    // Starts the program with the display and the home; -1 on failure.
    pid_t Spawn(const std::vector<std::string>& args) {
        std::vector<std::string> envs{"DISPLAY=" + server.display(),
                                      "HOME=" + home.string(),
                                      "XDG_CONFIG_HOME=" + (home / "config").string(),
                                      "XDG_DATA_HOME=" + (home / "data").string(),
                                      "XDG_CACHE_HOME=" + (home / "cache").string(),
                                      "XDG_RUNTIME_DIR=" + (home / "run").string()};
        // An empty folder as the whole PATH: a first run finds no browser to sign in with, so it starts
        // none (nothing leaves the machine) and its setup pages serve instead.
        envs.push_back("PATH=" + (home / "bin").string());
        std::vector<char*> envp;
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argsCopy = args;
        std::vector<char*> argv;
        for (auto& a : argsCopy) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    // Ends the program (SIGTERM, then SIGKILL after 10 s) and waits until no icon is left.
    void End(pid_t pid) {
        ::kill(pid, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const auto gone = Clock::now() + std::chrono::seconds(10);
        while (IconShown() && Clock::now() < gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    vesku::test::Xvfb server;
    std::unique_ptr<vesku::test::Trayer> trayer;
    Display* display = nullptr;
    Atom xembedInfo = 0;
    bool ready = false;
    fs::path home;
};

void StartToIcon(benchmark::State& state, const std::vector<std::string>& args) {
    TrayScene scene;
    if (!scene.ready) {
        state.SkipWithError("Xvfb or trayer did not start");
        return;
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        const pid_t pid = scene.Spawn(args);
        if (pid < 0) {
            state.SkipWithError("the program did not start");
            return;
        }
        const auto deadline = start + std::chrono::seconds(30);
        bool shown = false;
        while (!(shown = scene.IconShown()) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        const auto end = Clock::now();
        scene.End(pid);
        if (!shown) {
            state.SkipWithError("the icon never docked");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

void BM_VeskuHiddenToTrayIcon(benchmark::State& state) { StartToIcon(state, {VESKU_APP, "-hidden"}); }
BENCHMARK(BM_VeskuHiddenToTrayIcon)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_XlibProgramToTrayIcon(benchmark::State& state) { StartToIcon(state, {VESKU_TRAY_DOCK_REFERENCE}); }
BENCHMARK(BM_XlibProgramToTrayIcon)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

VESKU_BENCH_ROW("tray: start-up to the docked icon, vesku -hidden", {"BM_VeskuHiddenToTrayIcon/iterations:10/manual_time", "real_time"},
                {"BM_XlibProgramToTrayIcon/iterations:10/manual_time", "real_time"}, vesku::bench::kLowerIsBetter, 0);
