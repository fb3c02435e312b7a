// A real tray for the X tests: trayer started on the test's Xvfb (bottom right, 32 px high, no dock type
// nor strut, so it takes icons without a window manager), killed with the object; and whether a program
// is on the PATH (the X tests report skipped without their tools).
#pragma once

#include <fcntl.h>
#include <spawn.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/gui/window/window_types.h"
#include "tests/e2e/xvfb_runner.h"

extern char** environ;

namespace vesku::test {

// Where trayer has put a docked icon for good: a slot a person can see and click, at least 16 px square
// (a tray that cannot size an icon gives it a sliver) and wholly on the screen (trayer grows its panel past
// the screen's edge before it moves it back, so an icon's first place can be off the screen).
inline bool SlotInView(const RECT& slot, int screenWidth, int screenHeight) {
    return slot.right - slot.left >= 16 && slot.bottom - slot.top >= 16 && slot.left >= 0 && slot.top >= 0 &&
           slot.right <= screenWidth && slot.bottom <= screenHeight;
}

inline bool OnPath(const char* program) {
    const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

class Trayer {
public:
    explicit Trayer(const std::string& display) {
        const std::string env = "DISPLAY=" + display;
        std::vector<std::string> envs{env};
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("DISPLAY=", 0) != 0) envs.emplace_back(*e);
        }
        std::vector<char*> envp;
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args{"trayer",  "--edge",   "bottom", "--align",       "right", "--widthtype",
                                      "request", "--height", "32",     "--SetDockType", "false", "--SetPartialStrut",
                                      "false"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&m_pid, "trayer", &actions, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Trayer() { Kill(); }
    void Kill() { KillChild(&m_pid); }

private:
    pid_t m_pid = -1;
};

}  // namespace vesku::test
