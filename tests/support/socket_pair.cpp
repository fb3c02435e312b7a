/*
 * Connects two TCP sockets over loopback and wraps one or both ends in streams. MakePair does the
 * socket work and aborts the process when a connection cannot be made, so its callers go on
 * without checks. RawPeerEnd attaches the first descriptor to a stream and keeps the second for
 * its own reads and writes.
 */
#include "tests/support/socket_pair.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vesku::test {

namespace {

// A connected pair over loopback TCP: the stream reads its own and its peer's address when it takes a
// descriptor over, which a Unix-domain socketpair does not have.
void MakePair(int fds[2]) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 here, so bind lets the system choose one; getsockname writes it back
    // into address for the connect below.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::abort();
    }
    fds[0] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fds[0] < 0 || ::connect(fds[0], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    // The connect above completes through the listen backlog before this accept, so one thread can
    // make both ends.
    fds[1] = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fds[1] < 0) std::abort();
    ::close(listener);
    // Turns off Nagle's algorithm, so small writes are not held back waiting for an
    // acknowledgement.
    const int one = 1;
    ::setsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fds[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

StreamPair MakeStreamPair() {
    int fds[2];
    MakePair(fds);
    StreamPair pair{new CJUXTCPSocket(), new CJUXTCPSocket()};
    pair.first->Attach(static_cast<SOCKET>(fds[0]));
    pair.second->Attach(static_cast<SOCKET>(fds[1]));
    return pair;
}

RawPeerEnd::RawPeerEnd() {
    int fds[2];
    MakePair(fds);
    m_stream = new CJUXTCPSocket();
    m_stream->Attach(static_cast<SOCKET>(fds[0]));
    m_fd = fds[1];
}

RawPeerEnd::~RawPeerEnd() {
    close();
    delete m_stream;
}

// Clears the member so the destructor deletes nothing; a second call returns null.
CJUXTCPSocket* RawPeerEnd::takeStream() {
    CJUXTCPSocket* stream = m_stream;
    m_stream = nullptr;
    return stream;
}

bool RawPeerEnd::write(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only a part: if 4 of 10 bytes go, the next round offers 6 from offset 4.
        // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
        // process.
        const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool RawPeerEnd::read(size_t n, std::vector<uint8_t>& out) {
    // Sized up front, so after a false return out still has n elements, not just those received.
    out.resize(n);
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::recv(m_fd, out.data() + done, n - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

bool RawPeerEnd::readable(int timeoutMs) {
    pollfd p{m_fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

void RawPeerEnd::shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }

void RawPeerEnd::close() {
    if (m_fd >= 0) ::close(m_fd);
    // Makes a later close, such as the destructor's, do nothing.
    m_fd = -1;
}

}  // namespace vesku::test
