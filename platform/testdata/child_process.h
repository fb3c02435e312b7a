// Starts the registry and protection tests' helper program (testdata/platform_child.cpp) with a chosen
// configuration folder, and reads its lines. For tests only.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace vesku::test {

class ChildProcess {
public:
    // Runs the helper with args, XDG_CONFIG_HOME set to configHome; its standard output is a pipe.
    ChildProcess(const std::string& configHome, const std::vector<std::string>& args) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<std::string> argStore{VESKU_PLATFORM_CHILD};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : argStore) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore{"XDG_CONFIG_HOME=" + configHome};
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("XDG_CONFIG_HOME=", 0) != 0) envStore.emplace_back(*e);
        }
        std::vector<char*> envp;
        for (auto& entry : envStore) envp.push_back(entry.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, VESKU_PLATFORM_CHILD, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
    }
    ~ChildProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (out_ != nullptr) fclose(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0 && out_ != nullptr; }

    // The next line of the child's output without its end; false at the end of its output.
    bool ReadLine(std::string* line) {
        line->clear();
        if (out_ == nullptr) return false;
        int c;
        while ((c = fgetc(out_)) != EOF && c != '\n') line->push_back(static_cast<char>(c));
        return c != EOF || !line->empty();
    }

    void Kill() {
        if (pid_ > 0) kill(pid_, SIGKILL);
    }

    // Waits for the child's end; its exit code, or 128 + the signal that ended it.
    int Wait() {
        if (pid_ <= 0) return -1;
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) return -1;
        }
        pid_ = -1;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exitCode_;
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    int exitCode_ = -1;
};

}  // namespace vesku::test
