// The endpoint client program against a window of this process published as the running instance.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/gui/window/window.h"
#include "tests/support/environment_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

std::mutex g_mutex;
// Filled on the tray thread and read on the test thread, so each access holds g_mutex.
std::vector<std::string> g_requests;

// The answer encodes both parts of a request: the number times 1000 plus the path's length in
// UTF-16 units. Number 4 with a 16-unit path gives 4016.
LRESULT TrayProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COPYDATA) {
        auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        // The length comes from the terminating null, not from cbData, so the sender must include
        // the terminator.
        std::u16string path(static_cast<const char16_t*>(data->lpData));
        std::lock_guard<std::mutex> lock(g_mutex);
        g_requests.push_back(std::to_string(data->dwData) + " " + vesku::test::Narrow(path));
        return static_cast<LRESULT>(data->dwData * 1000 + path.size());
    }
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(window, message, wParam, lParam);
}

struct ClientRun {
    int exitCode;
    std::string output;
};

ClientRun RunClient(const std::string& folder, const std::string& arguments) {
    // The arguments reach the shell unquoted so that a test can do its own quoting; the folder
    // must not contain a single quote.
    std::string command = "XDG_RUNTIME_DIR='" + folder + "' " VESKU_EXT_PROGRAM " " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    // -1 stands for a pipe that did not open or a client that did not exit normally, which no real
    // exit code can equal.
    ClientRun run{-1, ""};
    if (pipe == nullptr) return run;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
    int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(VeskuExt, ConcurrentRequestsReachTheRunningInstanceAndPrintItsAnswer) {
    vesku::test::TempDir runtime;
    vesku::test::EnvironmentGuard environment{{"XDG_RUNTIME_DIR", runtime.path().string()}};
    EXPECT_EQ(1, RunClient(runtime.path().string(), "0 /home/ann").exitCode) << "no instance yet";

    std::atomic<HWND> window{nullptr};
    // A window's messages are handled on the thread that created it. This thread is blocked in
    // RunClient while a client waits for its answer, so the window needs its own.
    std::thread tray([&] {
        WNDCLASSEXW info{};
        info.cbSize = sizeof info;
        info.lpfnWndProc = TrayProc;
        info.lpszClassName = u"VeskuExtTestTray";
        RegisterClassExW(&info);
        HWND created = CreateWindowExW(0, u"VeskuExtTestTray", u"VeskuTrayWindow", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                       nullptr, nullptr);
        window = created;
        window.notify_all();
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    });
    // Blocks until the handle is no longer null, so no request is sent before the window exists.
    window.wait(nullptr);
    ASSERT_NE(nullptr, window.load());

    ClientRun status = RunClient(runtime.path().string(), "0 '/home/ann/My Vesku'");
    EXPECT_EQ(0, status.exitCode);
    EXPECT_EQ("18\n", status.output);
    // The accented letter is two bytes in UTF-8 but one UTF-16 unit, hence 16 in the answer rather
    // than 17.
    ClientRun command = RunClient(runtime.path().string(), "4 /home/ann/f\xC3\xA9.txt");
    EXPECT_EQ(0, command.exitCode);
    EXPECT_EQ("4016\n", command.output);
    EXPECT_EQ(2, RunClient(runtime.path().string(), "5 /x").exitCode);
    EXPECT_EQ(2, RunClient(runtime.path().string(), "0").exitCode);

    // WM_CLOSE makes the default procedure destroy the window on its own thread; WM_DESTROY then
    // ends the message loop, and join can return.
    PostMessageW(window.load(), WM_CLOSE, 0, 0);
    tray.join();
    std::lock_guard<std::mutex> lock(g_mutex);
    // Exactly two entries: the requests refused with exit code 2 never reached the window.
    EXPECT_EQ((std::vector<std::string>{"0 /home/ann/My Vesku", "4 /home/ann/f\xC3\xA9.txt"}), g_requests);
}

}  // namespace
