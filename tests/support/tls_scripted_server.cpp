/*
 * Puts a TLS or plain front before inner_, with one acceptor thread and one Serve thread per
 * connection. AcceptLoop takes the next queued mode and starts Serve, which does the handshake,
 * records it, and lets Relay copy bytes between the client and a fresh connection to inner_. The
 * queues, records and counters shared with the test's thread are guarded by lock_. One byte
 * written to the wake pipe ends the waits, because nobody reads it and the pipe stays readable for
 * each poller. A test queues its expectations before the client connects, since a connection that
 * finds no mode runs as TLS.
 */
#include "tests/support/tls_scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vesku::test {

namespace {

constexpr int kWatchdogMs = ScriptedServer::kWatchdogMs;

// Lingering switched on with a time of zero makes close drop unsent data and send a reset, so the
// peer sees a broken connection and not an orderly end.
void ResetAndClose(int fd) {
    if (fd < 0) return;
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

// Serve calls this for the client's socket alone. The socket to the inner server stays blocking,
// and the single send in Relay counts on that.
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Waits for `events` on fd or for the wake pipe; false when woken, on time-out or on error.
bool WaitFor(int fd, short events, int wake) {
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(fds, 2, kWatchdogMs);
    // The wake pipe wins even when fd is ready as well. An error or hang-up on fd also gives true,
    // and the caller's next read or write then reports it.
    return n > 0 && fds[1].revents == 0 && fds[0].revents != 0;
}

// The client's side of a relayed connection: a plain socket or TLS over it.
struct ClientSide {
    // Not owned: Serve frees ssl and closes fd after the relay is over.
    int fd = -1;
    SSL* ssl = nullptr;
    int wake = -1;
    // Keeps a second EndWrite from starting the TLS shutdown again.
    bool sentClose = false;

    // Both are negative, so they cannot be mistaken for a byte count or for the 0 that marks an
    // end.
    enum : int { kWouldBlock = -1, kBroken = -2 };

    // Bytes read (> 0), 0 at the client's end (TLS close or transport end), kWouldBlock, or kBroken.
    int Read(char* buffer, int size) {
        if (ssl == nullptr) {
            const ssize_t n = ::recv(fd, buffer, size, 0);
            if (n >= 0) return static_cast<int>(n);
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kWouldBlock : kBroken;
        }
        // SSL_get_error also looks at the thread's error queue, so an old entry would make it
        // misjudge this call. Clearing errno lets the SSL_ERROR_SYSCALL case tell a bare end of
        // the transport (still 0) from a real socket error.
        ERR_clear_error();
        errno = 0;
        const int n = SSL_read(ssl, buffer, size);
        if (n > 0) return n;
        switch (SSL_get_error(ssl, n)) {
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE:
                return kWouldBlock;
            case SSL_ERROR_ZERO_RETURN:
                return 0;
            case SSL_ERROR_SYSCALL:
                return errno == 0 ? 0 : kBroken;
            default:
                // A transport end without a TLS close is still an end, not a broken connection.
                return ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING ? 0 : kBroken;
        }
    }

    // Returns true after the last byte is handed over, and false on an error, a wake or a wait
    // that timed out. While it waits, Relay moves nothing in the other direction.
    bool WriteAll(const char* data, int size) {
        int at = 0;
        while (at < size) {
            if (ssl == nullptr) {
                const ssize_t n = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
                if (n > 0) {
                    at += static_cast<int>(n);
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    if (!WaitFor(fd, POLLOUT, wake)) return false;
                } else if (n < 0 && errno != EINTR) {
                    return false;
                }
                continue;
            }
            ERR_clear_error();
            // After a WANT result OpenSSL expects the same write to be repeated. It is, because at
            // moves on success alone, so pointer and length stay the same.
            const int n = SSL_write(ssl, data + at, size - at);
            if (n > 0) {
                at += n;
                continue;
            }
            const int kind = SSL_get_error(ssl, n);
            if (kind != SSL_ERROR_WANT_WRITE && kind != SSL_ERROR_WANT_READ) return false;
            // A TLS write can need incoming data first, so the wait follows what OpenSSL asked for
            // and not the direction of the call.
            if (!WaitFor(fd, kind == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, wake)) return false;
        }
        return true;
    }

    // Sends the TLS close (for TLS) and half-closes the socket.
    void EndWrite() {
        if (ssl != nullptr && !sentClose) {
            sentClose = true;
            for (int tries = 0; tries < 8; ++tries) {
                ERR_clear_error();
                const int r = SSL_shutdown(ssl);
                // 0 means that our close went out and the client's has not come yet. That is
                // enough here, as Relay goes on reading until the client ends.
                if (r >= 0) break;
                const int kind = SSL_get_error(ssl, r);
                if (kind != SSL_ERROR_WANT_WRITE || !WaitFor(fd, POLLOUT, wake)) break;
            }
        }
        ::shutdown(fd, SHUT_WR);
    }

    // Bytes that OpenSSL has already taken from the socket do not show up in poll. Relay asks here
    // first, or it could wait for data it already holds.
    bool Pending() const { return ssl != nullptr && SSL_has_pending(ssl) == 1; }
};

// Moves bytes both ways until both sides have ended, one side broke, the watchdog fired or the server
// stops.
bool Relay(ClientSide& client, int inner, int wake) {
    bool clientOpen = true;
    bool innerOpen = true;
    char buffer[16384];
    while (clientOpen || innerOpen) {
        bool clientReady = clientOpen && client.Pending();
        bool innerReady = false;
        if (!clientReady) {
            // poll skips a negative descriptor. Without the -1, a side that has ended would stay
            // readable and the loop would spin.
            pollfd fds[3] = {
                {clientOpen ? client.fd : -1, POLLIN, 0}, {innerOpen ? inner : -1, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 3, kWatchdogMs) <= 0 || fds[2].revents != 0) return false;
            clientReady = fds[0].revents != 0;
            innerReady = fds[1].revents != 0;
        }
        if (clientReady) {
            const int n = client.Read(buffer, sizeof buffer);
            if (n > 0) {
                // The inner socket is blocking, so a short count means that the connection failed.
                if (::send(inner, buffer, n, MSG_NOSIGNAL) != n) return false;
            } else if (n == 0) {
                ::shutdown(inner, SHUT_WR);
                // Only this direction is finished. The script can still answer a client that has
                // stopped sending, and the loop runs until innerOpen is false too.
                clientOpen = false;
            } else if (n == ClientSide::kBroken) {
                return false;
            }
        }
        if (innerReady) {
            const ssize_t n = ::recv(inner, buffer, sizeof buffer, 0);
            if (n > 0) {
                if (!client.WriteAll(buffer, static_cast<int>(n))) return false;
            } else if (n == 0) {
                client.EndWrite();
                innerOpen = false;
            } else if (errno != EINTR) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// Failure does not throw: it leaves context_ null or listener_ at -1, which ready() tests, and the
// reason in error_.
TlsScriptedServer::TlsScriptedServer(const std::string& pkiDir, const Options& options) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    static constexpr unsigned char kContext[] = "tls-scripted-server";
    const std::string cert = pkiDir + "/" + options.leaf + ".pem";
    const std::string key = pkiDir + "/" + options.leaf + ".key.pem";
    // The chain stops at the first step that fails. The cipher list does not touch TLS 1.3, and
    // the session id context ties resumable sessions to this server.
    const bool loaded = ctx != nullptr && SSL_CTX_set_min_proto_version(ctx, options.minVersion) == 1 &&
                        SSL_CTX_set_max_proto_version(ctx, options.maxVersion) == 1 &&
                        (options.ciphers.empty() || SSL_CTX_set_cipher_list(ctx, options.ciphers.c_str()) == 1) &&
                        SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) == 1 &&
                        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
                        SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1) == 1;
    if (!loaded) {
        error_ = "cannot load " + cert + " and its key";
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return;
    }
    context_ = ctx;
    int pipeFds[2];
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind lets the system choose one, and getsockname reads it back into
    // address for port_.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::pipe2(pipeFds, O_CLOEXEC) != 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        error_ = std::string("cannot listen: ") + std::strerror(errno);
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
        return;
    }
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    port_ = ntohs(address.sin_port);
    // Started last, since the new thread reads listener_, wakeRead_ and context_ without a lock.
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters. The acceptor is joined first, so no thread can be added after the swap. The
// Serve threads are joined next, and only then are the descriptors and context_ they use released.
// inner_ finishes last, when nothing here can connect to it any more.
TlsScriptedServer::~TlsScriptedServer() {
    if (wakeWrite_ >= 0) {
        const char one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeWrite_, &one, 1);
    }
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
        // The threads are moved out and joined without the lock, because Serve takes lock_ before
        // it returns and would otherwise deadlock with the join.
        std::lock_guard<std::mutex> guard(lock_);
        threads.swap(threads_);
    }
    for (std::thread& thread : threads) thread.join();
    if (listener_ >= 0) ::close(listener_);
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wakeWrite_ >= 0) ::close(wakeWrite_);
    SSL_CTX_free(context_);
    inner_.Finish();
}

std::string TlsScriptedServer::Url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string TlsScriptedServer::PlainUrl(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Queues the mode and the inner script in one step, so that both queues keep the same order.
// kHandshakeOnly is turned into kTls here, as the returned script needs a connection that reaches
// it.
ScriptedServer::Script& TlsScriptedServer::ExpectConnection(Mode mode) {
    std::lock_guard<std::mutex> guard(lock_);
    modes_.push_back(mode == Mode::kPlain ? Mode::kPlain : Mode::kTls);
    return inner_.ExpectConnection();
}

void TlsScriptedServer::ExpectHandshakeOnly() {
    std::lock_guard<std::mutex> guard(lock_);
    modes_.push_back(Mode::kHandshakeOnly);
    ++expected_;
}

void TlsScriptedServer::WaitDone() {
    {
        std::unique_lock<std::mutex> guard(lock_);
        // Running out of time is not reported; the call just goes on to the inner server. With two
        // expected and one ended, it waits for the second or for the time limit.
        changed_.wait_for(guard, std::chrono::milliseconds(kWatchdogMs), [this] { return ended_ >= expected_; });
    }
    inner_.WaitDone();
}

std::vector<TlsScriptedServer::Handshake> TlsScriptedServer::Handshakes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return handshakes_;
}

void TlsScriptedServer::AcceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        // An interrupted poll leaves both revents at 0, so the loop falls through to continue and
        // polls again.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> guard(lock_);
        Mode mode = Mode::kTls;
        if (!modes_.empty()) {
            mode = modes_.front();
            modes_.pop_front();
        }
        threads_.emplace_back([this, fd, mode] { Serve(fd, mode); });
    }
}

// The caller owns the returned blocking socket; -1 means that no connection was made.
int TlsScriptedServer::ConnectInner() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(inner_.port());
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Repeats SSL_accept on the non-blocking socket until it succeeds or fails. The time limit applies
// to each wait, not to the handshake as a whole.
bool TlsScriptedServer::AcceptTls(SSL* ssl, int fd) {
    for (;;) {
        ERR_clear_error();
        const int r = SSL_accept(ssl);
        if (r == 1) return true;
        const int kind = SSL_get_error(ssl, r);
        if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) return false;
        if (!WaitFor(fd, kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, wakeRead_)) return false;
    }
}

// Owns fd from here on and closes it on the way out.
void TlsScriptedServer::Serve(int fd, Mode mode) {
    // The library writes to the socket without MSG_NOSIGNAL; a client that went away must give EPIPE here,
    // not end the test process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    SetNonBlocking(fd);
    ClientSide client{fd, nullptr, wakeRead_};
    bool broken = false;
    if (mode != Mode::kPlain) {
        client.ssl = SSL_new(context_);
        Handshake record;
        if (client.ssl != nullptr && SSL_set_fd(client.ssl, fd) == 1 && AcceptTls(client.ssl, fd)) {
            record.completed = true;
            record.resumed = SSL_session_reused(client.ssl) == 1;
            record.version = SSL_get_version(client.ssl);
        }
        // The hello has been read even when the handshake failed afterwards.
        const char* name = client.ssl != nullptr ? SSL_get_servername(client.ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
        if (name != nullptr) record.serverName = name;
        {
            std::lock_guard<std::mutex> guard(lock_);
            handshakes_.push_back(record);
        }
        // A failed handshake skips the relay and ends in a reset. In handshake-only mode it still
        // counts as ended below.
        broken = !record.completed;
    }
    if (!broken && mode == Mode::kHandshakeOnly) {
        // The client decides; whatever it sends is dropped until its end.
        char buffer[4096];
        for (;;) {
            const int n = client.Read(buffer, sizeof buffer);
            if (n == 0 || n == ClientSide::kBroken) break;
            if (n == ClientSide::kWouldBlock && !client.Pending() && !WaitFor(fd, POLLIN, wakeRead_)) break;
        }
    } else if (!broken) {
        const int inner = ConnectInner();
        if (inner >= 0) {
            // An end seen on both sides closes in order; anything else passes a reset on.
            broken = !Relay(client, inner, wakeRead_);
            if (broken) {
                ResetAndClose(inner);
            } else {
                ::close(inner);
            }
        }
    }
    // SSL_set_fd leaves the socket with its caller, so this does not close fd. For a plain
    // connection the pointer is null and nothing happens.
    SSL_free(client.ssl);
    if (broken) {
        ResetAndClose(fd);
    } else {
        ::close(fd);
    }
    ERR_clear_error();
    std::lock_guard<std::mutex> guard(lock_);
    // Counted after the close, so once WaitDone sees the count, the socket has been given up.
    if (mode == Mode::kHandshakeOnly) ++ended_;
    changed_.notify_all();
}

}  // namespace vesku::test
