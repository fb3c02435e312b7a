// What the end-to-end tests of the client's own programs share: waiting on a condition another process
// brings about, and pointing the programs they start at a prepared home.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

namespace vesku::test {

// Polls `check` every 100 ms until it holds or `seconds` pass.
template <typename Check>
bool Eventually(Check check, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pollfd none{-1, 0, 0};
        poll(&none, 1, 100);
    }
    return true;
}

// The children run with the home's folders, the instance endpoints in its "run" folder, and no display.
inline void UseHomeForChildren(const std::filesystem::path& home) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    std::filesystem::create_directories(home / "run");
    chmod((home / "run").c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    unsetenv("DISPLAY");
}

}  // namespace vesku::test
