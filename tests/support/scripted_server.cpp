/*
 * Plays prepared scripts against real TCP clients on the loopback interface and turns a departure
 * from a script into a test failure. The accept thread pairs the n-th connection with the n-th
 * script and starts a thread that runs its steps in order, so a script must be fully built before
 * its client connects. Both kinds of thread collect problems in failures_, and Finish reports them
 * on its caller's thread after joining. lock_ guards the lists and gates they share; changed_
 * wakes gate and WaitDone waiters, while a byte in a pipe wakes threads blocked in poll.
 */
#include "tests/support/scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vesku::test {

struct ScriptedServer::Script::Step {
    enum Kind { kExpect, kExpectHead, kExpectBytes, kExpectEnd, kExpectReset, kSend, kShutdown, kReset, kClose, kHold };
    Kind kind;
    std::string bytes;  // expected or sent bytes, or the gate name
    size_t count = 0;   // byte count or piece size
};

// Lives behind a unique_ptr, so the reference its thread holds stays valid while connections_
// grows. Whoever closes fd sets it to -1, which keeps Finish from closing it a second time.
struct ScriptedServer::Connection {
    int index = 0;
    int fd = -1;
    Script* script = nullptr;
    std::string received;  // guarded by the server's lock for readers; appended by the connection thread
    size_t consumed = 0;   // bytes of `received` matched by earlier steps (connection thread only)
    std::thread thread;
};

namespace {

std::string Printable(std::string_view bytes) {
    std::string out;
    // Unsigned, so a byte such as 0xFF prints as \xff instead of a sign-extended number.
    for (unsigned char c : bytes.substr(0, 200)) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (bytes.size() > 200) out += "...";
    return out;
}

}  // namespace

ScriptedServer::Script& ScriptedServer::Script::Expect(std::string bytes) {
    steps_.push_back(std::make_shared<Step>(Step{Step::kExpect, std::move(bytes), 0}));
    return *this;
}

// An empty `exact` accepts whatever head arrives.
ScriptedServer::Script& ScriptedServer::Script::ExpectHead(std::string exact) {
    steps_.push_back(std::make_shared<Step>(Step{Step::kExpectHead, std::move(exact), 0}));
    return *this;
}

ScriptedServer::Script& ScriptedServer::Script::ExpectBytes(size_t count) {
    steps_.push_back(std::make_shared<Step>(Step{Step::kExpectBytes, {}, count}));
    return *this;
}

ScriptedServer::Script& ScriptedServer::Script::ExpectEnd() {
    steps_.push_back(std::make_shared<Step>(Step{Step::kExpectEnd, {}, 0}));
    return *this;
}

ScriptedServer::Script& ScriptedServer::Script::ExpectReset() {
    steps_.push_back(std::make_shared<Step>(Step{Step::kExpectReset, {}, 0}));
    return *this;
}

ScriptedServer::Script& ScriptedServer::Script::Send(std::string bytes, size_t pieceSize) {
    steps_.push_back(std::make_shared<Step>(Step{Step::kSend, std::move(bytes), pieceSize}));
    return *this;
}

ScriptedServer::Script& ScriptedServer::Script::ShutdownSend() {
    steps_.push_back(std::make_shared<Step>(Step{Step::kShutdown, {}, 0}));
    return *this;
}

ScriptedServer::Script& ScriptedServer::Script::Reset() {
    steps_.push_back(std::make_shared<Step>(Step{Step::kReset, {}, 0}));
    return *this;
}

ScriptedServer::Script& ScriptedServer::Script::Close() {
    steps_.push_back(std::make_shared<Step>(Step{Step::kClose, {}, 0}));
    return *this;
}

ScriptedServer::Script& ScriptedServer::Script::Hold(std::string gate) {
    steps_.push_back(std::make_shared<Step>(Step{Step::kHold, std::move(gate), 0}));
    return *this;
}

// A failed system call returns early with no accept thread running.
ScriptedServer::ScriptedServer(Family family) : family_(family) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    const int domain = family == Family::kIPv4 ? AF_INET : AF_INET6;
    const int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_storage address{};
    socklen_t length;
    if (family == Family::kIPv4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof *v6;
    }
    // The port was left at 0, so the kernel picks a free one at bind, and getsockname reads it
    // back into `address`.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return;
    }
    port_ = ntohs(family == Family::kIPv4 ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    // Set before the thread starts, because AcceptLoop reads it without the lock.
    listener_ = fd;
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
    // Joins the threads first; they poll the pipe's read end, so it must stay open until they are
    // gone.
    Finish();
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

std::string ScriptedServer::host() const { return family_ == Family::kIPv4 ? "127.0.0.1" : "::1"; }

std::string ScriptedServer::Url(std::string_view path) const {
    // Appended piece by piece: GCC 12's -Wrestrict misfires on a literal + std::string in Release builds.
    const bool bracketed = family_ != Family::kIPv4;
    std::string url = "http://";
    if (bracketed) url += '[';
    url += host();
    if (bracketed) url += ']';
    url += ':';
    url += std::to_string(port_);
    url += path;
    return url;
}

// The returned reference survives later calls, since growing scripts_ moves the pointers and not
// the scripts. Steps are added to it without the lock.
ScriptedServer::Script& ScriptedServer::ExpectConnection() {
    std::lock_guard<std::mutex> hold(lock_);
    scripts_.push_back(std::make_unique<Script>());
    return *scripts_.back();
}

void ScriptedServer::Release(const std::string& gate) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Gates stay open once released: a Hold reached later passes at once, and one name opens
        // all the holds that use it.
        released_.push_back(gate);
    }
    changed_.notify_all();
}

void ScriptedServer::WaitDone() {
    std::unique_lock<std::mutex> hold(lock_);
    const bool done = changed_.wait_for(hold, std::chrono::milliseconds(kWatchdogMs),
                                        [this] { return stopping_ || done_ >= static_cast<int>(scripts_.size()); });
    if (!done) ADD_FAILURE() << "scripted server: the scripts did not end within the watchdog time";
}

int ScriptedServer::connections() const {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int>(connections_.size());
}

std::string ScriptedServer::Received(int index) const {
    std::lock_guard<std::mutex> hold(lock_);
    if (index < 0 || index >= static_cast<int>(connections_.size())) return {};
    return connections_[index]->received;
}

// A second call does nothing, so a test may finish early and still let the destructor run. A
// script that is still waiting for bytes or at a closed gate is recorded as a failure, so call
// WaitDone first when the scripts should run to their end.
void ScriptedServer::Finish() {
    if (finished_) return;
    finished_ = true;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Set before the wake-up byte is written: a thread woken by the pipe then finds the flag
        // when it looks. The lock is dropped before the joins, because the threads need it to end.
        stopping_ = true;
    }
    changed_.notify_all();
    if (wakeWrite_ >= 0) {
        const char byte = 1;
        (void)!::write(wakeWrite_, &byte, 1);
    }
    // Joined first, as the accept thread is what adds to connections_; after that the list can be
    // walked without the lock.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& connection : connections_) {
        if (connection->thread.joinable()) connection->thread.join();
        // A connection whose script ran out without Close or Reset stays open to the client until
        // here.
        if (connection->fd >= 0) ::close(connection->fd);
        connection->fd = -1;
    }
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    for (const std::string& failure : failures_) ADD_FAILURE() << "scripted server: " << failure;
    if (static_cast<int>(connections_.size()) < static_cast<int>(scripts_.size())) {
        ADD_FAILURE() << "scripted server: " << scripts_.size() - connections_.size()
                      << " scripted connection(s) never came";
    }
}

void ScriptedServer::AcceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (stopping_) return;
        }
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if ((fds[1].revents & POLLIN) != 0) return;  // stopping: the byte stays for every waiter
        // Also reached after an interrupted poll, which leaves both revents at zero.
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Without this, Nagle's algorithm could hold back small writes and merge them, undoing the
        // piece sizes given to Send.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> hold(lock_);
        auto connection = std::make_unique<Connection>();
        connection->index = static_cast<int>(connections_.size());
        connection->fd = fd;
        // With two scripts, a third connection has index 2: it is closed at once and noted as a
        // failure, but still joins the list, so connections() counts it.
        if (connection->index < static_cast<int>(scripts_.size())) {
            connection->script = scripts_[connection->index].get();
            Connection* raw = connection.get();
            connection->thread = std::thread([this, raw] { RunScript(*raw); });
        } else {
            failures_.push_back("connection " + std::to_string(connection->index) + " was not scripted");
            ::close(connection->fd);
            connection->fd = -1;
        }
        connections_.push_back(std::move(connection));
    }
}

// Stops at the first step that fails, since later steps would start from the wrong place in the
// stream. Steps are numbered from 1 in the message.
void ScriptedServer::RunScript(Connection& connection) {
    const auto& steps = connection.script->steps_;
    for (size_t i = 0; i < steps.size(); ++i) {
        std::string failure;
        if (!RunStep(connection, *steps[i], &failure)) {
            std::lock_guard<std::mutex> hold(lock_);
            if (!failure.empty()) {
                failures_.push_back("connection " + std::to_string(connection.index) + ", step " +
                                    std::to_string(i + 1) + ": " + failure);
            }
            break;
        }
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Counted after a failure as well, or WaitDone would wait for a script that has already
        // ended.
        ++done_;
    }
    changed_.notify_all();
}

// Waits for the client and appends the result of one recv, up to 16384 bytes, to `received`.
// Returns false with the reason in `failure` on stop, timeout, error, reset or end of stream.
bool ScriptedServer::ReadMore(Connection& connection, std::string* failure) {
    pollfd fds[2] = {{connection.fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    for (;;) {
        {
            // Checked on each round because the wake-up byte stays in the pipe and only makes poll
            // return; this flag is what ends the loop.
            std::lock_guard<std::mutex> hold(lock_);
            if (stopping_) {
                *failure = "stopped while waiting for the client";
                return false;
            }
        }
        // The watchdog time starts anew with each poll, so it limits a silence and not the whole
        // step.
        const int ready = ::poll(fds, 2, kWatchdogMs);
        if (ready == 0) {
            *failure = "the client sent nothing within the watchdog time";
            return false;
        }
        if (ready < 0 && errno != EINTR) {
            *failure = std::string("poll: ") + strerror(errno);
            return false;
        }
        // Hang-up and error count as ready too, so that recv can tell an orderly end from a reset.
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) break;
    }
    char buffer[16384];
    const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, 0);
    if (got < 0) {
        *failure = errno == ECONNRESET ? "reset by the client" : std::string("recv: ") + strerror(errno);
        return false;
    }
    if (got == 0) {
        *failure = "end of stream from the client";
        return false;
    }
    // Taken after the blocking calls, so Received can be called while the thread waits for the
    // client.
    std::lock_guard<std::mutex> hold(lock_);
    connection.received.append(buffer, static_cast<size_t>(got));
    return true;
}

// Has no watchdog: it ends with Release or Finish.
bool ScriptedServer::WaitGate(const std::string& gate) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold,
                  [&] { return stopping_ || std::find(released_.begin(), released_.end(), gate) != released_.end(); });
    // Looks at the gate again instead of stopping_, so a gate released before the stop still
    // counts as passed.
    return std::find(released_.begin(), released_.end(), gate) != released_.end();
}

bool ScriptedServer::RunStep(Connection& connection, const Script::Step& step, std::string* failure) {
    using Step = Script::Step;
    // Copies the bytes no step has matched yet: with "abcdef" received and 4 consumed, it gives
    // "ef".
    auto pending = [&]() {
        std::lock_guard<std::mutex> hold(lock_);
        return connection.received.substr(connection.consumed);
    };
    switch (step.kind) {
        case Step::kExpect:
        case Step::kExpectBytes: {
            const size_t want = step.kind == Step::kExpect ? step.bytes.size() : step.count;
            std::string have = pending();
            // TCP keeps no message boundaries, so the wanted bytes may take several reads.
            while (have.size() < want) {
                if (!ReadMore(connection, failure)) {
                    *failure += " after \"" + Printable(have) + "\"";
                    return false;
                }
                have = pending();
            }
            // Takes just the wanted bytes. If "GET /" arrived for Expect("GET"), the " /" is left
            // for the next step.
            connection.consumed += want;
            if (step.kind == Step::kExpect && have.compare(0, want, step.bytes) != 0) {
                *failure =
                    "expected \"" + Printable(step.bytes) + "\", got \"" + Printable(have.substr(0, want)) + "\"";
                return false;
            }
            return true;
        }
        case Step::kExpectHead: {
            std::string have = pending();
            size_t end;
            while ((end = have.find("\r\n\r\n")) == std::string::npos) {
                if (!ReadMore(connection, failure)) {
                    *failure += " before the empty line, after \"" + Printable(have) + "\"";
                    return false;
                }
                have = pending();
            }
            // The head includes its empty line: a match at offset 16 takes 20 bytes, and body
            // bytes read along with it stay pending.
            const std::string head = have.substr(0, end + 4);
            connection.consumed += head.size();
            if (!step.bytes.empty() && head != step.bytes) {
                *failure = "expected head \"" + Printable(step.bytes) + "\", got \"" + Printable(head) + "\"";
                return false;
            }
            return true;
        }
        case Step::kExpectEnd:
        case Step::kExpectReset: {
            for (;;) {
                std::string reason;
                if (!ReadMore(connection, &reason)) {
                    // Tells the cases apart by ReadMore's exact wording, so the texts there and
                    // here must change together.
                    const bool ended = reason == "end of stream from the client";
                    const bool reset = reason == "reset by the client";
                    if ((step.kind == Step::kExpectEnd && ended) || (step.kind == Step::kExpectReset && reset)) {
                        // Bytes that arrive during the wait are kept and make an expected end
                        // fail; an expected reset ignores them.
                        if (step.kind == Step::kExpectEnd && !pending().empty()) {
                            *failure = "unexpected bytes before the end: \"" + Printable(pending()) + "\"";
                            return false;
                        }
                        return true;
                    }
                    *failure = (step.kind == Step::kExpectEnd ? "expected the end of stream, got: "
                                                              : "expected a reset, got: ") +
                               reason;
                    return false;
                }
            }
        }
        case Step::kSend: {
            // A size of 0 sends everything in one piece. Ten bytes with a size of 4 go out as 4, 4
            // and 2.
            const size_t piece = step.count == 0 ? step.bytes.size() : step.count;
            for (size_t at = 0; at < step.bytes.size(); at += piece) {
                const size_t size = std::min(piece, step.bytes.size() - at);
                size_t sent = 0;
                while (sent < size) {
                    // One call may take fewer bytes than asked, hence the inner loop. MSG_NOSIGNAL
                    // makes a write to a closed connection return an error instead of raising
                    // SIGPIPE, which would end the test process.
                    const ssize_t n = ::send(connection.fd, step.bytes.data() + at + sent, size - sent, MSG_NOSIGNAL);
                    if (n < 0) {
                        if (errno == EINTR) continue;
                        *failure = std::string("send: ") + strerror(errno);
                        return false;
                    }
                    sent += static_cast<size_t>(n);
                }
            }
            return true;
        }
        // Closes the sending half: the client sees the end of the stream, while later steps can
        // still read from it.
        case Step::kShutdown:
            ::shutdown(connection.fd, SHUT_WR);
            return true;
        case Step::kReset: {
            // Lingering with a time of zero makes close drop the connection with a reset instead
            // of an orderly end.
            const linger reset{1, 0};
            ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(connection.fd);
            // Belongs at the end of a script, as Close does: poll ignores a descriptor of -1, so a
            // later step that needs more bytes would run into the watchdog.
            connection.fd = -1;
            return true;
        }
        // On Linux, closing while received bytes are still unread in the socket sends a reset, so
        // expect the whole request first if the client should see an orderly end.
        case Step::kClose:
            ::close(connection.fd);
            connection.fd = -1;
            return true;
        case Step::kHold:
            if (!WaitGate(step.bytes)) {
                *failure = "stopped while held at \"" + step.bytes + "\"";
                return false;
            }
            return true;
    }
    return false;
}

}  // namespace vesku::test
