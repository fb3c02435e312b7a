// Xvfb as a real X server for one test: it picks a free display number itself (-displayfd) and
// listens only on its local socket (-nolisten tcp). Start() is done when Xvfb has written its display
// number, which it does once it accepts connections; Kill() ends it at once (the "server gone" case);
// the destructor kills it too and waits for it.
//
// Threads: one test thread drives it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace vesku::test {

// Ends a child the test started, at once, and reaps it; `pid` is -1 after (nothing happens when it already is).
inline void KillChild(pid_t* pid) {
    if (*pid <= 0) return;
    ::kill(*pid, SIGKILL);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    *pid = -1;
}

class Xvfb {
public:
    // A start that has not answered after this long fails instead of hanging.
    static constexpr int kWatchdogMs = 20000;

    explicit Xvfb(const std::string& screen = "1280x1024x24") { Start(screen); }
    ~Xvfb() { Kill(); }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ready() const { return !m_display.empty(); }
    // Whether an Xvfb is on the PATH at all (tests without one report skipped).
    static bool Installed() {
        const char* path = std::getenv("PATH");
        std::string folders = path != nullptr ? path : "";
        for (size_t start = 0; start <= folders.size();) {
            const size_t end = std::min(folders.find(':', start), folders.size());
            const std::string folder = folders.substr(start, end - start);
            if (!folder.empty() && ::access((folder + "/Xvfb").c_str(), X_OK) == 0) return true;
            start = end + 1;
        }
        return false;
    }
    // ":<number>", for XOpenDisplay.
    const std::string& display() const { return m_display; }

    void Kill() { KillChild(&m_pid); }

private:
    void Start(const std::string& screen) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], 3);  // the one descriptor it inherits
        std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", screen};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[1]);
        std::string number;
        while (m_pid > 0) {
            pollfd fd{pipe[0], POLLIN, 0};
            if (::poll(&fd, 1, kWatchdogMs) <= 0) break;
            char c;
            if (::read(pipe[0], &c, 1) != 1) break;
            if (c == '\n') {
                m_display = ":" + number;
                break;
            }
            number += c;
        }
        ::close(pipe[0]);
    }

    pid_t m_pid = -1;
    std::string m_display;
};

}  // namespace vesku::test
