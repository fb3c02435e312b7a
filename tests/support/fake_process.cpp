/*
 * Runs a Python module as a child process and exchanges lines with it over two pipes. The
 * constructor spawns it, waits for the ready line and takes the URL, CA path and port from it;
 * Control then writes one line and reads one back; Close ends the input, reaps the child and
 * returns its exit status. Bytes read past a line end wait in pending_ for the next ReadLine.
 * Descriptors and process id are -1 when not held, so Close can follow a failed start or an
 * earlier Close.
 */
#include "tests/support/fake_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vesku::test {
namespace {

// Long enough for a loaded CI machine to start Python and bind; a fake that needs longer is broken.
constexpr int kReadyTimeoutMs = 60000;
// Some control commands do real work (an update offer builds its patch and cabinets and signs them): at a
// load of several times the cores that took over a minute.
constexpr int kReplyTimeoutMs = 240000;
constexpr int kExitGraceMs = 20000;

// False on timeout. A hang-up also counts as readable, and the caller's read then reports the end.
// After a signal the wait starts again with the full timeout.
bool WaitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int n = poll(&p, 1, timeoutMs);
        if (n >= 0) return n > 0;
        if (errno != EINTR) return false;
    }
}

// A pipe may take only part of the text at once, so done marks where the next write goes on.
void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

// Looks for the quoted name as text instead of parsing, so the first match in the line counts.
// {"port": 8443} gives "8443"; a value that is neither a string nor a number, such as true, gives
// an empty string.
std::string JsonLineMember(const std::string& line, const std::string& name) {
    std::string key = "\"" + name + "\"";
    size_t at = line.find(key);
    if (at == std::string::npos) return {};
    at = line.find(':', at + key.size());
    if (at == std::string::npos) return {};
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos) return {};
    std::string value;
    if (line[at] != '"') {
        while (at < line.size() && (std::isdigit(static_cast<unsigned char>(line[at])) || line[at] == '-'))
            value += line[at++];
        return value;
    }
    for (++at; at < line.size() && line[at] != '"'; ++at) {
        // Drops the backslash and keeps the character after it as it is, so \" gives a quote,
        // while \n gives the letter n.
        if (line[at] == '\\' && at + 1 < line.size()) ++at;
        value += line[at];
    }
    return value;
}

FakeProcess::FakeProcess(std::string module, std::vector<std::string> args) {
    int in[2], out[2];
    // Close-on-exec keeps these ends out of other children. If one inherited the writing end of
    // the input, closing it here would not give the fake its end of file.
    if (pipe2(in, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        error_ = "pipe failed";
        return;
    }
    std::vector<std::string> argv = {VESKU_PYTHON3, "-m", module};
    const std::filesystem::path pki = TestPkiDir();
    if (!pki.empty()) {
        argv.push_back("--ca-dir");
        argv.push_back(pki.string());
    }
    argv.push_back("--state");
    argv.push_back(state_.path().string());
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers lead into argv's strings, so argv must be complete by now and live until the
    // spawn; the same holds for env below.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    // The child's environment is ours plus the fakes' package path; bytecode files would land in the
    // source tree.
    std::vector<std::string> env = {std::string("PYTHONPATH=") + VESKU_FAKES_DIR, "PYTHONDONTWRITEBYTECODE=1"};
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "PYTHONPATH=", 11) != 0) env.emplace_back(*e);
    }
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies on 0 and 1 do not carry the close-on-exec flag, so they survive the exec;
    // standard error is inherited unchanged.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&actions, VESKU_FAKES_DIR);
    int rc = posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends: while it held out[1] itself, the fake's exit would not
    // show as end of file on out[0].
    close(in[0]);
    close(out[1]);
    toFake_ = in[1];
    fromFake_ = out[0];
    // posix_spawn returns the error number instead of setting errno. Resetting pid_ keeps Close
    // from waiting for or killing a process that was not started.
    if (rc != 0) {
        pid_ = -1;
        error_ = std::string("cannot start python3: ") + std::strerror(rc);
        return;
    }
    if (!ReadLine(readyLine_)) {
        error_ = module + " gave no ready line";
        return;
    }
    url_ = JsonLineMember(readyLine_, "url");
    ca_ = JsonLineMember(readyLine_, "ca");
    std::string port = JsonLineMember(readyLine_, "port");
    port_ = port.empty() ? 0 : static_cast<uint16_t>(std::atoi(port.c_str()));
    started_ = !url_.empty() && port_ != 0;
    if (!started_) error_ = "unexpected ready line: " + readyLine_;
}

FakeProcess::~FakeProcess() { Close(); }

bool FakeProcess::ReadLine(std::string& line) {
    for (;;) {
        size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        // The ready limit applies until the ready line has been accepted, the reply limit
        // afterwards. It bounds each wait for more bytes, not the whole line.
        if (fromFake_ < 0 || !WaitReadable(fromFake_, started_ ? kReplyTimeoutMs : kReadyTimeoutMs)) return false;
        char buffer[4096];
        ssize_t n = read(fromFake_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

std::string FakeProcess::Control(const std::string& jsonLine) {
    if (toFake_ < 0) return {};
    WriteAll(toFake_, jsonLine + "\n");
    std::string reply;
    return ReadLine(reply) ? reply : std::string();
}

int FakeProcess::Close() {
    if (toFake_ >= 0) close(toFake_);
    toFake_ = -1;
    int status = -1;
    if (pid_ > 0) {
        // Waits for the exit on a pidfd while draining what the fake still prints, so it never blocks
        // on a full pipe; a fake stuck on shutdown is killed rather than hanging the test run.
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitGraceMs);
        bool exited = false;
        // Without a pidfd the loop is skipped and the fake is killed with no grace period.
        while (pidfd >= 0 && !exited) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p[2] = {{pidfd, POLLIN, 0}, {fromFake_, POLLIN, 0}};
            // Once the output has ended, only the pidfd is polled; the ended pipe would report at
            // once in each round and make the loop spin.
            int n = poll(p, fromFake_ >= 0 ? 2 : 1, static_cast<int>(left.count()));
            if (n < 0 && errno != EINTR) break;
            if (n > 0 && p[0].revents) exited = true;
            if (n > 0 && fromFake_ >= 0 && p[1].revents) {
                char sink[4096];
                if (read(fromFake_, sink, sizeof sink) <= 0) {
                    close(fromFake_);
                    fromFake_ = -1;
                }
            }
        }
        if (pidfd >= 0) close(pidfd);
        if (!exited) kill(pid_, SIGKILL);
        // Reaps the child whether it ended by itself or was killed.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (fromFake_ >= 0) close(fromFake_);
    fromFake_ = -1;
    return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

}  // namespace vesku::test
