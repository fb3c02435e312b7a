// vesku-walk [options] SCRIPT: drives a running vesku on the X server of DISPLAY as a person would, step by
// step from a walk script (tools/README.md), through XTest; the root window goes to a PNG after each step.
//
// A window of the program is a viewable X window whose _NET_WM_PID names a process of the program (--pid, or
// an executable named as --program says); its controls and an open menu's items are read from its
// _VESKU_CONTROLS (docs/formats/x11-window-properties.md); the tray icon is the program's window with _XEMBED_INFO.
// Waits poll the server and the files every 50 ms up to the step's patience: the program is another
// process, so real time has to pass.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/vesku_walk_script.h"
#include "tools/x11_driver.h"

namespace fs = std::filesystem;
using namespace vesku::tools::walk;
namespace x11 = vesku::tools::x11;

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point g_start = Clock::now();

double Elapsed() { return std::chrono::duration<double>(Clock::now() - g_start).count(); }

struct Options {
    std::string script;
    std::string shots;
    std::string log;
    pid_t pid = 0;
    std::vector<std::string> programs = {"vesku", "vesku.exe"};
    double patience = 30;
    bool check = false;
};

struct Found {
    ::Window xid = 0;
    pid_t pid = 0;
    int x = 0, y = 0, width = 0, height = 0;  // on the root
    std::string name;
    std::string controls;
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ProcessEnded(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // Another parent's child that has ended but not been reaped yet.
    const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class Walker {
public:
    explicit Walker(const Options& options) : m_options(options) {}
    ~Walker() {
        if (m_display != nullptr) XCloseDisplay(m_display);
    }

    bool Open(std::string* error) {
        // Windows come and go while the walk looks at them: a request about one just gone is no fault
        // of the walk's (Xlib's default handler would end the process).
        XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
        m_display = XOpenDisplay(nullptr);
        if (m_display == nullptr) {
            *error = "no X server (DISPLAY)";
            return false;
        }
        if (!x11::HasXTest(m_display)) {
            *error = "the X server has no XTest";
            return false;
        }
        m_root = DefaultRootWindow(m_display);
        if (!m_options.log.empty()) {
            std::error_code ignored;
            const auto size = fs::file_size(m_options.log, ignored);
            m_logOffset = ignored ? 0 : static_cast<size_t>(size);
        }
        return true;
    }

    // Runs one step; false with `error` set when it could not be done within its patience.
    bool Run(const Step& step, std::string* error) {
        const double patience = step.seconds.value_or(m_options.patience);
        switch (step.verb) {
            case Verb::kWindow:
                return WaitFor(patience, error, "no window \"" + step.title + "\" of the program",
                               [&] { return FindWindow(step.title).has_value(); });
            case Verb::kGone:
                return WaitFor(patience, error, "the window \"" + step.title + "\" is still there",
                               [&] { return !FindWindow(step.title).has_value(); });
            case Verb::kExpect:
                return WaitFor(patience, error, "the window \"" + step.title + "\" does not show that control",
                               [&] { return Point(step).has_value(); });
            case Verb::kClick:
            case Verb::kDouble:
            case Verb::kRight:
            case Verb::kHover:
            case Verb::kDrag: {
                std::optional<std::pair<int, int>> at;
                if (!WaitFor(patience, error, "the window \"" + step.title + "\" does not show that control", [&] {
                        at = Point(step);
                        return at.has_value();
                    })) {
                    return false;
                }
                if (step.verb != Verb::kDrag) {
                    // A person points first and clicks where the control then is: a list row under the
                    // pointer may lay itself out anew (its captions appear), moving its cells.
                    x11::MoveTo(m_display, at->first, at->second);
                    XSync(m_display, False);
                    // A loaded machine may take seconds to answer the move: the program's echo says it has.
                    Echo(step.title, std::min(patience, kEchoSeconds));
                    std::this_thread::sleep_for(std::chrono::milliseconds(kHoverMs));
                    // The pointer stays where it came to rest: what the program shows for a hover (a
                    // panel, a tooltip) is the step's outcome, and the next steps wait for it.
                    if (step.verb == Verb::kHover) return true;
                    if (auto again = Point(step)) at = again;
                }
                if (step.verb == Verb::kDrag) {
                    // Moved in steps a program sees as a drag.
                    x11::Drag(m_display, 1, at->first, at->second, at->first + step.dx, at->second + step.dy, 10, 30);
                } else {
                    x11::Click(m_display, step.verb == Verb::kRight ? 3 : 1, at->first, at->second,
                               step.verb == Verb::kDouble ? 2 : 1);
                }
                return true;
            }
            case Verb::kType:
                return Type(step.words[0], error);
            case Verb::kSecret: {
                const char* value = std::getenv(step.words[0].c_str());
                if (value == nullptr) {
                    *error = "the environment has no " + step.words[0];
                    return false;
                }
                return Type(value, error);
            }
            case Verb::kKey:
                for (const std::string& key : step.words) {
                    if (!Key(key, error)) return false;
                }
                return true;
            case Verb::kTray: {
                std::optional<Found> icon;
                if (!WaitFor(patience, error, "the program has no docked tray icon", [&] {
                        icon = FindTrayIcon();
                        return icon.has_value();
                    })) {
                    return false;
                }
                const int x = icon->x + icon->width / 2, y = icon->y + icon->height / 2;
                const std::string& how = step.words[0];
                x11::Click(m_display, how == "right" ? 3 : 1, x, y, how == "double" ? 2 : 1);
                return true;
            }
            case Verb::kMenu: {
                std::optional<std::pair<int, int>> at;
                if (!WaitFor(patience, error, "no open menu of the program has \"" + step.words[0] + "\"", [&] {
                        at = FindMenuItem(step.words[0]);
                        return at.has_value();
                    })) {
                    return false;
                }
                x11::Click(m_display, 1, at->first, at->second);
                return true;
            }
            case Verb::kLog:
                if (m_options.log.empty()) {
                    *error = "a log step needs --log";
                    return false;
                }
                return WaitFor(patience, error, "the log has no \"" + step.words[0] + "\"",
                               [&] { return LogHolds(step.words[0]); });
            case Verb::kFile: {
                const std::string path =
                    Expand(step.words[0], [](const std::string& name) { return std::getenv(name.c_str()); });
                return WaitFor(patience, error, path + " is not there", [&] { return fs::exists(path); });
            }
            case Verb::kGeometry: {
                // The geometry once it holds still: a window may still be on its way to the size it
                // settles at (a drag's last moves, steps of its own towards whole rows).
                std::optional<Found> window;
                std::optional<std::array<int, 4>> seen;
                auto since = Clock::now();
                if (!WaitFor(patience, error, "no window \"" + step.title + "\" of the program that holds still", [&] {
                        window = FindWindow(step.title);
                        if (!window) return false;
                        const std::array<int, 4> now{window->width, window->height, window->x, window->y};
                        if (seen != now) {
                            seen = now;
                            since = Clock::now();
                        }
                        return Clock::now() - since >= std::chrono::milliseconds(kStillMs);
                    })) {
                    return false;
                }
                std::printf("geometry \"%s\" %dx%d+%d+%d\n", step.title.c_str(), window->width, window->height,
                            window->x, window->y);
                return true;
            }
            case Verb::kLaunch:
                return Launch(error);
            case Verb::kExit:
                if (m_lastPid <= 0) {
                    *error = "no process of the program was seen yet";
                    return false;
                }
                return WaitFor(patience, error, "process " + std::to_string(m_lastPid) + " still runs",
                               [&] { return ProcessEnded(m_lastPid); });
        }
        return false;
    }

    // The root window as it is now, as a PNG.
    bool Shot(const fs::path& path) {
        int width = 0, height = 0;
        const std::vector<uint8_t> rgb = x11::RootRgb(m_display, &width, &height);
        return x11::WritePng(path, rgb, width, height);
    }

    // Lets what a step set off reach the screen before its picture is taken.
    void Settle() {
        XSync(m_display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

private:
    static constexpr int kPollMs = 50;
    static constexpr int kHoverMs = 300;  // a person's rest before the click, once the program answered the move
    // The longest wait for a window's echo: a program that never answers only makes the step slower.
    static constexpr double kEchoSeconds = 15;
    // How long a window's geometry must stay the same for `geometry` to print it: a resize of the
    // skinned main window takes a second or more in a sanitizer build on a busy machine.
    static constexpr int kStillMs = 5000;

    bool WaitFor(double seconds, std::string* error, const std::string& failure, const std::function<bool()>& done) {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            if (done()) return true;
            if (Clock::now() >= end) {
                *error = failure + " after " + std::to_string(static_cast<int>(seconds)) + " s";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
    }

    bool Belongs(pid_t pid) {
        if (pid <= 0) return false;
        if (m_options.pid > 0) return pid == m_options.pid;
        std::error_code error;
        std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).filename().string();
        if (error) return false;
        if (const size_t deleted = exe.find(" (deleted)"); deleted != std::string::npos) exe.resize(deleted);
        for (const std::string& name : m_options.programs) {
            if (exe == name) return true;
        }
        return false;
    }

    // Every viewable window of the program, at any depth (a window manager or a tray may have
    // reparented it).
    std::vector<Found> ProgramWindows() {
        std::vector<Found> found;
        Collect(m_root, &found);
        return found;
    }

    void Collect(::Window parent, std::vector<Found>* found) {
        ::Window root = 0, up = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(m_display, parent, &root, &up, &children, &count)) return;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(m_display, children[i], &attributes) || attributes.map_state != IsViewable) {
                continue;
            }
            const std::optional<std::string> pidText = x11::Property(m_display, children[i], "_NET_WM_PID");
            const pid_t pid = pidText ? static_cast<pid_t>(std::atol(pidText->c_str())) : 0;
            if (Belongs(pid)) {
                Found window;
                window.xid = children[i];
                window.pid = pid;
                ::Window child = 0;
                XTranslateCoordinates(m_display, children[i], m_root, 0, 0, &window.x, &window.y, &child);
                window.width = attributes.width;
                window.height = attributes.height;
                window.name = x11::Property(m_display, children[i], "_NET_WM_NAME").value_or("");
                window.controls = x11::Property(m_display, children[i], "_VESKU_CONTROLS").value_or("");
                found->push_back(std::move(window));
            }
            Collect(children[i], found);
        }
        if (children != nullptr) XFree(children);
    }

    // The process a step last found a window of: `exit` waits for it, `launch` starts its executable.
    void Seen(pid_t pid) {
        if (pid == m_lastPid && !m_lastExe.empty()) return;
        m_lastPid = pid;
        std::error_code error;
        const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        if (!error) {
            std::string path = exe.string();
            if (const size_t deleted = path.find(" (deleted)"); deleted != std::string::npos) path.resize(deleted);
            m_lastExe = path;
        }
    }

    // Starts the program again with the walk's own environment and no arguments, as a person would from
    // a menu; it is not waited for (SIGCHLD is ignored, so it never lingers as a zombie of ours).
    bool Launch(std::string* error) {
        if (m_lastExe.empty()) {
            *error = "no process of the program was seen yet";
            return false;
        }
        ::signal(SIGCHLD, SIG_IGN);
        const pid_t child = ::fork();
        if (child < 0) {
            *error = std::string("cannot start a process: ") + std::strerror(errno);
            return false;
        }
        if (child == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) ::dup2(null, 0);
            ::execl(m_lastExe.c_str(), m_lastExe.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::printf("started %s (process %d)\n", m_lastExe.c_str(), static_cast<int>(child));
        return true;
    }

    std::optional<Found> FindWindow(const std::string& title) {
        for (Found& window : ProgramWindows()) {
            if (window.name == title) {
                Seen(window.pid);
                return window;
            }
        }
        return std::nullopt;
    }

    std::optional<Found> FindTrayIcon() {
        for (Found& window : ProgramWindows()) {
            if (x11::Property(m_display, window.xid, "_XEMBED_INFO").has_value() && window.width > 1 && window.height > 1) {
                Seen(window.pid);
                return window;
            }
        }
        return std::nullopt;
    }

    // Waits (at most `seconds`) until the program has answered every event that reached the window before
    // now, what those set off included, and published its controls again; false when it did not in time,
    // the step then going on as a person would.
    bool Echo(const std::string& title, double seconds) {
        const std::optional<Found> window = FindWindow(title);
        if (!window) return false;
        // Only our own X layer echoes: a window of another program (the browser's) is not asked.
        const std::optional<std::string> wmClass = x11::Property(m_display, window->xid, "WM_CLASS");
        if (!wmClass || wmClass->rfind(std::string("vesku\0", 6), 0) != 0) return false;
        const long value = ++m_echo;
        x11::SendEcho(m_display, window->xid, value);
        std::string ignored;
        return WaitFor(seconds, &ignored, "", [&] {
            return x11::Property(m_display, window->xid, "_VESKU_ECHO") == std::to_string(value);
        });
    }

    // The step's control as a point on the root.
    std::optional<std::pair<int, int>> Point(const Step& step) {
        const std::optional<Found> window = FindWindow(step.title);
        if (!window) return std::nullopt;
        const auto at = Locate(window->controls, step.control, window->width, window->height);
        if (!at) return std::nullopt;
        return std::make_pair(window->x + at->first, window->y + at->second);
    }

    std::optional<std::pair<int, int>> FindMenuItem(const std::string& text) {
        Control item;
        item.text = text;
        for (Found& window : ProgramWindows()) {
            if (window.controls.find("item ") == std::string::npos) continue;
            if (const auto at = Locate(window.controls, item, window.width, window.height)) {
                Seen(window.pid);
                return std::make_pair(window.x + at->first, window.y + at->second);
            }
        }
        return std::nullopt;
    }

    bool LogHolds(const std::string& text) {
        std::string log = ReadAll(m_options.log);
        if (log.size() < m_logOffset) m_logOffset = 0;  // begun anew
        const size_t at = log.find(text, m_logOffset);
        if (at == std::string::npos) return false;
        m_logOffset = at + text.size();
        return true;
    }

    bool Type(const std::string& utf8, std::string* error) {
        if (x11::Type(m_display, utf8)) return true;
        *error = "no key can type a character of the text";
        return false;
    }

    // "Return", "Tab", "ctrl+a", "shift+Tab": the modifiers held around the last key.
    bool Key(const std::string& combo, std::string* error) {
        std::vector<KeyCode> held;
        std::string rest = combo;
        for (size_t plus; (plus = rest.find('+')) != std::string::npos && plus + 1 < rest.size();) {
            const std::string modifier = rest.substr(0, plus);
            rest = rest.substr(plus + 1);
            const KeySym sym = modifier == "ctrl"    ? XK_Control_L
                               : modifier == "shift" ? XK_Shift_L
                               : modifier == "alt"   ? XK_Alt_L
                                                     : NoSymbol;
            if (sym == NoSymbol) {
                *error = "unknown modifier '" + modifier + "' (ctrl, shift, alt)";
                return false;
            }
            held.push_back(XKeysymToKeycode(m_display, sym));
        }
        const KeySym keysym = XStringToKeysym(rest.c_str());
        bool shift = false;
        const KeyCode code = keysym == NoSymbol ? 0 : x11::CodeOf(m_display, keysym, &shift);
        if (code == 0) {
            *error = "unknown key '" + rest + "'";
            return false;
        }
        for (KeyCode modifier : held) x11::Press(m_display, modifier, true);
        x11::Press(m_display, code, true);
        x11::Press(m_display, code, false);
        for (auto it = held.rbegin(); it != held.rend(); ++it) x11::Press(m_display, *it, false);
        XSync(m_display, False);
        return true;
    }

    const Options& m_options;
    ::Display* m_display = nullptr;
    ::Window m_root = 0;
    size_t m_logOffset = 0;
    pid_t m_lastPid = 0;
    std::string m_lastExe;
    long m_echo = 0;  // the last echo asked for
};

std::string Describe(const Step& step) {
    std::string text = VerbName(step.verb);
    if (!step.title.empty()) text += " \"" + step.title + "\"";
    switch (step.control.kind) {
        case Control::Kind::kText:
            if (!step.control.text.empty()) text += " \"" + step.control.text + "\"";
            break;
        case Control::Kind::kClass:
            text += " class:" + step.control.text + "#" + std::to_string(step.control.index);
            break;
        case Control::Kind::kId:
            text += " id:" + std::to_string(step.control.id);
            break;
        case Control::Kind::kAt:
            text += " at:" + std::to_string(step.control.x) + (step.control.xPercent ? "%" : "") + "," +
                    std::to_string(step.control.y) + (step.control.yPercent ? "%" : "");
            break;
    }
    if (step.verb == Verb::kDrag) text += " by " + std::to_string(step.dx) + "," + std::to_string(step.dy);
    for (const std::string& word : step.words) text += " \"" + word + "\"";  // a secret shows its variable's name
    return text;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: vesku-walk [--check] [--shots DIR] [--log FILE] [--pid N] [--program NAME,...] "
                 "[--patience SECONDS] SCRIPT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool value = i + 1 < argc;
        if (arg == "--check") {
            options.check = true;
        } else if (arg == "--shots" && value) {
            options.shots = argv[++i];
        } else if (arg == "--log" && value) {
            options.log = argv[++i];
        } else if (arg == "--pid" && value) {
            options.pid = static_cast<pid_t>(std::atol(argv[++i]));
            if (options.pid <= 0) return Usage();
        } else if (arg == "--program" && value) {
            options.programs.clear();
            std::stringstream names(argv[++i]);
            for (std::string name; std::getline(names, name, ',');) {
                if (!name.empty()) options.programs.push_back(name);
            }
        } else if (arg == "--patience" && value) {
            options.patience = std::atof(argv[++i]);
            if (!(options.patience > 0)) return Usage();
        } else if (!arg.empty() && arg[0] != '-' && options.script.empty()) {
            options.script = arg;
        } else {
            return Usage();
        }
    }
    if (options.script.empty()) return Usage();
    std::ifstream in(options.script, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "vesku-walk: cannot read %s\n", options.script.c_str());
        return 2;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    const std::optional<Script> script = Parse(text.str(), &error);
    if (!script) {
        std::fprintf(stderr, "%s:%s\n", options.script.c_str(), error.c_str());
        return 2;
    }
    if (options.check) {
        std::printf("%s: %zu steps\n", options.script.c_str(), script->steps.size());
        return 0;
    }
    Walker walker(options);
    if (!walker.Open(&error)) {
        std::fprintf(stderr, "vesku-walk: %s\n", error.c_str());
        return 1;
    }
    if (!options.shots.empty()) fs::create_directories(options.shots);
    int number = 0;
    for (const Step& step : script->steps) {
        ++number;
        std::printf("[%7.1f s] %02d %s\n", Elapsed(), number, Describe(step).c_str());
        std::fflush(stdout);
        const bool done = walker.Run(step, &error);
        walker.Settle();
        const fs::path shot = options.shots.empty() ? fs::path() : fs::path(options.shots) / ShotName(number, step);
        if (!shot.empty() && !walker.Shot(shot)) std::fprintf(stderr, "vesku-walk: cannot write %s\n", shot.c_str());
        if (!done) {
            std::printf("[%7.1f s] FAILED at %s:%d: %s\n", Elapsed(), options.script.c_str(), step.line, error.c_str());
            if (!shot.empty()) std::printf("the screen then: %s\n", shot.c_str());
            return 1;
        }
    }
    std::printf("[%7.1f s] the walk is done (%d steps)%s%s\n", Elapsed(), number,
                options.shots.empty() ? "" : "; pictures in ", options.shots.c_str());
    return 0;
}
