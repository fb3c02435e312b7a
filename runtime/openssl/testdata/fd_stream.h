// A stream over one end of a socket pair, for TLS tests that run both ends in one process.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/io/stream.h"
#include "runtime/system/error.h"

namespace vesku::test {

// Owns the descriptor it is given: the destructor closes it, and -1 marks the closed state that
// Read, Write and Shutdown check before the system call. A socket error in Read or Write sets the
// stream error as well as returning false.
class FdStream : public CJUXStream {
public:
    explicit FdStream(int fd) : m_fd(fd) {}
    ~FdStream() override { Close(); }

    // The peer's end of stream is a success with a count of 0, since recv returns 0 then; false
    // means a closed descriptor or a socket error.
    bool Read(void* buffer, DWORD size, DWORD* count) override {
        *count = 0;
        if (m_fd < 0) return false;
        ssize_t n;
        do {
            n = ::recv(m_fd, buffer, size, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            SetError(JUX_E_STREAM_ABORTED, nullptr, u"Read");
            return false;
        }
        *count = static_cast<DWORD>(n);
        m_bytesRead += static_cast<size_t>(n);
        return true;
    }
    bool Peek(void* buffer, DWORD size, DWORD* count) override {
        *count = 0;
        ssize_t n = ::recv(m_fd, buffer, size, MSG_PEEK);
        if (n < 0) return false;
        *count = static_cast<DWORD>(n);
        return true;
    }
    bool Write(const void* buffer, DWORD size, DWORD* count) override {
        *count = 0;
        if (m_fd < 0) return false;
        ssize_t n;
        do {
            // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a
            // SIGPIPE, which would end the test process with both ends in it.
            n = ::send(m_fd, buffer, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            SetError(JUX_E_STREAM_ABORTED, nullptr, u"Write");
            return false;
        }
        *count = static_cast<DWORD>(n);
        m_bytesWritten += static_cast<size_t>(n);
        return true;
    }
    // Bytes or the peer's end are waiting, as a socket reports them; a closed end reads at once.
    bool Available() override { return WaitAvailable(0); }
    bool WaitAvailable(DWORD timeoutMs) override {
        if (m_fd < 0) return true;
        pollfd entry{m_fd, POLLIN, 0};
        // A timeout of 0xFFFFFFFF becomes -1 here, which makes poll wait without limit.
        return ::poll(&entry, 1, static_cast<int>(timeoutMs)) != 0;
    }
    bool Shutdown() override { return m_fd >= 0 && ::shutdown(m_fd, SHUT_WR) == 0; }
    bool Close() override {
        // Only a call that finds the descriptor open is counted, so the destructor's later Close
        // adds nothing.
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
            ++m_closes;
        }
        return true;
    }
    bool Abort(const WCHAR*) override {
        // shutdown wakes a Read blocked in another thread and leaves the descriptor number
        // reserved until Close.
        if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
        return true;
    }
    const WCHAR* TypeName() override { return u"Fd"; }
    const WCHAR* Name() override { return u"pair"; }

    size_t BytesWritten() const { return m_bytesWritten; }
    int Closes() const { return m_closes; }
    int Fd() const { return m_fd; }

private:
    int m_fd;
    size_t m_bytesRead = 0;
    size_t m_bytesWritten = 0;
    int m_closes = 0;
};

}  // namespace vesku::test
