// tinyproxy as a real forward and CONNECT proxy for one test: its configuration written into a scratch
// folder, a loopback port found by binding port 0 first, and its log read from its output.
//
// Model: the proxy runs in the foreground (-d) with its standard output and error on one pipe; a
// thread collects that log for the test. Start() is done when the log says the proxy accepts
// connections; a port taken between the probe and the proxy's bind makes the proxy exit, and Start()
// tries another port. The destructor kills the proxy and waits for it.
//
// Threads: one test thread drives it; the collecting thread only appends to the log under the lock.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tool_runner.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace vesku::test {

class Tinyproxy {
public:
    struct Options {
        std::string user;                    // with a password: BasicAuth user password
        std::string password;                // (test-made texts without blanks)
        std::vector<uint16_t> connectPorts;  // ConnectPort lines; none: CONNECT to any port
    };

    // A wait on the proxy's log that has not ended after this long fails instead of hanging.
    static constexpr int kWatchdogMs = 20000;

    explicit Tinyproxy(const Options& options) : m_options(options) {
        for (int attempt = 0; attempt < 5 && !m_ready; ++attempt) Start();
    }
    ~Tinyproxy() { Stop(); }
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    bool ready() const { return m_ready; }
    uint16_t port() const { return m_port; }
    // Everything the proxy logged so far.
    std::string Log() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_log;
    }
    // Waits until the log holds text (true) or the proxy ended or the watchdog time passed (false).
    bool WaitForLog(const std::string& text) {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::milliseconds(kWatchdogMs), [&] {
            return m_log.find(text) != std::string::npos || m_ended;
        }) && m_log.find(text) != std::string::npos;
    }

private:
    void Start() {
        Stop();
        m_port = ProbeFreePort();
        if (m_port == 0) return;
        std::string config = "Port " + std::to_string(m_port) +
                             "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nLogLevel Info\nAllow 127.0.0.1\n";
        if (!m_options.user.empty()) config += "BasicAuth " + m_options.user + " " + m_options.password + "\n";
        for (uint16_t port : m_options.connectPorts) config += "ConnectPort " + std::to_string(port) + "\n";
        config += "PidFile \"" + (m_dir / "tinyproxy.pid").string() + "\"\n";
        WriteText(m_dir / "tinyproxy.conf", config);

        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_adddup2(&actions, output[1], 2);
        std::string conf = (m_dir / "tinyproxy.conf").string();
        std::vector<char*> argv = {const_cast<char*>("tinyproxy"), const_cast<char*>("-d"), const_cast<char*>("-c"),
                                   conf.data(), nullptr};
        if (posix_spawnp(&m_pid, "tinyproxy", &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_log.clear();
            m_ended = false;
        }
        m_reader = std::thread([this, fd = output[0]] { Collect(fd); });
        m_ready = m_pid > 0 && WaitForLog("Accepting connections");
    }

    void Collect(int fd) {
        char buffer[4096];
        for (;;) {
            const ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            std::lock_guard<std::mutex> guard(m_lock);
            if (count <= 0) {
                m_ended = true;
                m_changed.notify_all();
                break;
            }
            m_log.append(buffer, static_cast<size_t>(count));
            m_changed.notify_all();
        }
        ::close(fd);
    }

    void Stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_reader.joinable()) m_reader.join();
        m_ready = false;
    }

    Options m_options;
    TempDir m_dir;
    uint16_t m_port = 0;
    pid_t m_pid = -1;
    bool m_ready = false;
    std::thread m_reader;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_log;
    bool m_ended = false;
};

}  // namespace vesku::test
