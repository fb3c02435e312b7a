// Running the engine host (tools/vesku-engine or the test driver vesku-engine-crash) as a child with
// its standard input and output on pipes: JSON lines out (docs/formats/engine-host.md), control lines
// in, signals, and its exit status. Waits poll with generous deadlines; nothing sleeps.
#pragma once

#include <fcntl.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace vesku::test {

class HostProcess {
public:
    // Starts `program` with `args`; stderr goes to `stderrPath`.
    HostProcess(const std::string& program, const std::vector<std::string>& args, const std::string& stderrPath) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_toHost = in[1];
        m_fromHost = out[0];
    }
    ~HostProcess() {
        CloseInput();
        if (m_pid > 0 && !m_exited) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_fromHost >= 0) close(m_fromHost);
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    bool Running() const { return m_pid > 0 && !m_exited; }
    pid_t Pid() const { return m_pid; }

    void Send(const std::string& line) {
        const std::string text = line + "\n";
        if (m_toHost >= 0) (void)!write(m_toHost, text.data(), text.size());
    }
    void CloseInput() {
        if (m_toHost >= 0) close(m_toHost);
        m_toHost = -1;
    }
    void Signal(int signal) {
        if (m_pid > 0 && !m_exited) kill(m_pid, signal);
    }

    // Every line the host wrote so far, in order.
    const std::vector<Json::Value>& Lines() const { return m_lines; }
    std::string Output() const { return m_raw; }

    // Reads until a line with "event" == `event` (and, when given, `key` == `value`) arrives after
    // `from` lines; null when the host ended or the deadline passed first.
    const Json::Value* WaitFor(const std::string& event, int timeoutMs = 60000, size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (size_t i = from;;) {
            for (; i < m_lines.size(); ++i) {
                if (m_lines[i]["event"].asString() == event) return &m_lines[i];
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return nullptr;
        }
    }
    // Sends a control line and waits for its reply.
    Json::Value Command(const std::string& line, int timeoutMs = 60000) {
        const size_t from = m_lines.size();
        Send(line);
        const Json::Value* reply = WaitFor("reply", timeoutMs, from);
        return reply != nullptr ? *reply : Json::Value();
    }
    // Reads the rest of the output and waits for the exit; the exit status, -signal when killed, -1000
    // when the deadline passed.
    int WaitExit(int timeoutMs = 60000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_fromHost >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return -1000;
            ReadSome(static_cast<int>(left.count()));
        }
        for (;;) {
            int status = 0;
            const pid_t done = waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_exited = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > deadline) return -1000;
            pollfd none{-1, 0, 0};
            poll(&none, 1, 20);  // the child closed its output and is ending
        }
    }

private:
    // One read within `timeoutMs`; false at the end of the output or on time-out.
    bool ReadSome(int timeoutMs) {
        if (m_fromHost < 0) return false;
        pollfd fd{m_fromHost, POLLIN, 0};
        if (poll(&fd, 1, timeoutMs) <= 0) return false;
        char buffer[65536];
        const ssize_t n = read(m_fromHost, buffer, sizeof buffer);
        if (n <= 0) {
            close(m_fromHost);
            m_fromHost = -1;
            return false;
        }
        m_raw.append(buffer, static_cast<size_t>(n));
        m_pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = m_pending.find('\n')) != std::string::npos;) {
            Json::Value value;
            Json::CharReaderBuilder builder;
            std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            std::string errors;
            if (!reader->parse(m_pending.data(), m_pending.data() + end, &value, &errors))
                value["unparsed"] = m_pending.substr(0, end);
            m_lines.push_back(value);
            m_pending.erase(0, end + 1);
        }
        return true;
    }

    pid_t m_pid = -1;
    bool m_exited = false;
    int m_toHost = -1;
    int m_fromHost = -1;
    std::string m_pending;
    std::string m_raw;
    std::vector<Json::Value> m_lines;
};

// The JSON value of `text`; what parsed before an error (null for nothing) when it is not whole JSON.
inline Json::Value ParseJsonText(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    return value;
}

inline std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vesku::test
