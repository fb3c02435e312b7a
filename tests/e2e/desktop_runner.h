// A real desktop for the X tests: on the test's Xvfb, a private session bus (dbus-daemon), the xfwm4 window
// manager and one xfce4-panel at the top of the screen with a task list and a notification area (it hosts
// status-notifier items and embedded icons alike). Everything runs with a scratch home of its own, so neither
// the user's settings nor the program's home are touched, and in one process group, so the bus's activated
// services (the panel's settings daemon) end with it. ready() holds once the window manager names its check
// window and the panel owns the notification area's selection.
//
// Programs under test join the desktop through Environment() (DISPLAY and DBUS_SESSION_BUS_ADDRESS), or
// Export() for the test process itself.
//
// Threads: one test thread drives it.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/xvfb_runner.h"

extern char** environ;

namespace vesku::test {

class Desktop {
public:
    // A start that is not done after this long fails instead of hanging.
    static constexpr int kWatchdogMs = 30000;

    // Whether the desktop's programs are on the PATH (tests without them report skipped).
    static bool Installed() {
        for (const char* program : {"dbus-daemon", "xfwm4", "xfce4-panel"}) {
            const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0) return false;
        }
        return true;
    }

    explicit Desktop(const std::string& display) : m_display(display) { Start(); }
    ~Desktop() { Kill(); }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    bool ready() const { return m_ready; }
    const std::string& display() const { return m_display; }
    // The private session bus ("unix:path=...,guid=...").
    const std::string& busAddress() const { return m_bus; }
    // The panel's height at the top of the screen, in pixels.
    static constexpr int kPanelHeight = 30;

    // "NAME=value" entries for a program that runs on this desktop: the caller's environment with the
    // display and the session bus replaced (and no session manager to look for).
    std::vector<std::string> Environment() const {
        std::vector<std::string> envs{"DISPLAY=" + m_display, "DBUS_SESSION_BUS_ADDRESS=" + m_bus};
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0 &&
                entry.rfind("SESSION_MANAGER=", 0) != 0) {
                envs.push_back(entry);
            }
        }
        return envs;
    }
    // Makes the test process itself a client of this desktop (its display and session bus).
    void Export() const {
        setenv("DISPLAY", m_display.c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", m_bus.c_str(), 1);
    }

    // Ends the whole desktop at once and reaps the programs it started; the scratch home goes.
    void Kill() {
        if (m_group > 0) ::kill(-m_group, SIGKILL);
        m_group = -1;
        for (pid_t& pid : m_pids) KillChild(&pid);
        m_pids.clear();
        m_ready = false;
        if (!m_home.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_home, ignored);
            m_home.clear();
        }
    }

private:
    void Start() {
        char folder[] = "/tmp/vesku-desktop-XXXXXX";
        if (::mkdtemp(folder) == nullptr) return;
        m_home = folder;
        WritePanelSettings();
        std::vector<std::string> envs = BaseEnvironment();
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) return;
        const pid_t bus =
            Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, envs, pipe[1]);
        ::close(pipe[1]);
        m_bus = ReadLine(pipe[0]);
        ::close(pipe[0]);
        if (bus <= 0 || m_bus.empty()) return;
        envs.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_bus);
        if (Spawn({"xfwm4"}, envs, -1) <= 0 || Spawn({"xfce4-panel"}, envs, -1) <= 0) return;
        m_ready = WaitUntilUp();
    }

    // The scratch home, the display, no session manager, no accessibility bus.
    std::vector<std::string> BaseEnvironment() const {
        std::vector<std::string> envs{"DISPLAY=" + m_display,
                                      "HOME=" + m_home,
                                      "XDG_CONFIG_HOME=" + m_home + "/.config",
                                      "XDG_CACHE_HOME=" + m_home + "/.cache",
                                      "XDG_DATA_HOME=" + m_home + "/.local/share",
                                      "NO_AT_BRIDGE=1"};
        std::vector<std::string> replaced{"DBUS_SESSION_BUS_ADDRESS=", "SESSION_MANAGER="};
        for (const std::string& own : envs) replaced.push_back(own.substr(0, own.find('=') + 1));
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            bool ours = false;
            for (const std::string& name : replaced) ours = ours || entry.rfind(name, 0) == 0;
            if (!ours) envs.push_back(entry);
        }
        return envs;
    }

    // One panel along the top: the task list, a gap, the notification area. Written before the panel
    // first starts, so it asks nothing (without settings it opens a question of its own).
    void WritePanelSettings() const {
        const std::filesystem::path folder = std::filesystem::path(m_home) / ".config/xfce4/xfconf/xfce-perchannel-xml";
        std::filesystem::create_directories(folder);
        std::ofstream out(folder / "xfce4-panel.xml");
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<channel name=\"xfce4-panel\" version=\"1.0\">\n"
               "  <property name=\"configver\" type=\"int\" value=\"2\"/>\n"
               "  <property name=\"panels\" type=\"array\">\n"
               "    <value type=\"int\" value=\"1\"/>\n"
               "    <property name=\"panel-1\" type=\"empty\">\n"
               "      <property name=\"position\" type=\"string\" value=\"p=6;x=0;y=0\"/>\n"
               "      <property name=\"length\" type=\"uint\" value=\"100\"/>\n"
               "      <property name=\"position-locked\" type=\"bool\" value=\"true\"/>\n"
               "      <property name=\"size\" type=\"uint\" value=\""
            << kPanelHeight
            << "\"/>\n"
               "      <property name=\"plugin-ids\" type=\"array\">\n"
               "        <value type=\"int\" value=\"1\"/>\n"
               "        <value type=\"int\" value=\"2\"/>\n"
               "        <value type=\"int\" value=\"3\"/>\n"
               "      </property>\n"
               "    </property>\n"
               "  </property>\n"
               "  <property name=\"plugins\" type=\"empty\">\n"
               "    <property name=\"plugin-1\" type=\"string\" value=\"tasklist\"/>\n"
               "    <property name=\"plugin-2\" type=\"string\" value=\"separator\">\n"
               "      <property name=\"expand\" type=\"bool\" value=\"true\"/>\n"
               "    </property>\n"
               "    <property name=\"plugin-3\" type=\"string\" value=\"systray\"/>\n"
               "  </property>\n"
               "</channel>\n";
    }

    // Starts a program of the desktop in its process group (the first one started makes it), its output
    // discarded; `fd3` (when not -1) becomes its descriptor 3.
    pid_t Spawn(std::vector<std::string> args, std::vector<std::string>& envs, int fd3) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, m_group > 0 ? m_group : 0);
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (pid > 0) {
            if (m_group <= 0) m_group = pid;
            m_pids.push_back(pid);
        }
        return pid;
    }

    static std::string ReadLine(int fd) {
        std::string line;
        for (;;) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, kWatchdogMs) <= 0) return "";
            char c;
            if (::read(fd, &c, 1) != 1) return "";
            if (c == '\n') return line;
            line += c;
        }
    }

    // Until the window manager's check window and the notification area's owner are both there.
    bool WaitUntilUp() const {
        ::Display* display = XOpenDisplay(m_display.c_str());
        if (display == nullptr) return false;
        const Window root = DefaultRootWindow(display);
        const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
        const std::string trayName = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
        const Atom tray = XInternAtom(display, trayName.c_str(), False);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWatchdogMs);
        bool up = false;
        while (!up && std::chrono::steady_clock::now() < deadline) {
            Atom type = 0;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            const bool managed = XGetWindowProperty(display, root, check, 0, 1, False, XA_WINDOW, &type, &format,
                                                    &count, &after, &data) == Success &&
                                 data != nullptr && count == 1;
            if (data != nullptr) XFree(data);
            up = managed && XGetSelectionOwner(display, tray) != 0;
            if (!up) {
                pollfd none{-1, 0, 0};
                ::poll(&none, 0, 50);
            }
        }
        XCloseDisplay(display);
        return up;
    }

    std::string m_display;
    std::string m_home;
    std::string m_bus;
    pid_t m_group = -1;
    std::vector<pid_t> m_pids;
    bool m_ready = false;
};

}  // namespace vesku::test
