// Two connected CJUXTCPSocket streams over a loopback TCP connection (a Unix-domain socketpair has no
// addresses, which the stream reads when it takes a descriptor over), for sessions that talk to each
// other in one test process; or one stream and a raw end (a plain descriptor) through which a test
// plays a scripted peer byte by byte. Only 127.0.0.1 is used.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/net/tcp_socket.h"

namespace vesku::test {

// Two connected stream sockets; either may be handed to a session (which then owns it).
struct StreamPair {
    CJUXTCPSocket* first = nullptr;
    CJUXTCPSocket* second = nullptr;
};
StreamPair MakeStreamPair();

// A CJUXTCPSocket and the other end as a raw descriptor the test writes and reads directly.
class RawPeerEnd {
public:
    RawPeerEnd();
    // Closes the raw end (the stream sees end of stream) unless already closed.
    ~RawPeerEnd();
    RawPeerEnd(const RawPeerEnd&) = delete;
    RawPeerEnd& operator=(const RawPeerEnd&) = delete;

    // The stream end; the caller takes it (a session deletes it).
    CJUXTCPSocket* takeStream();

    // Writes all bytes; false when the other end is gone.
    bool write(const std::vector<uint8_t>& bytes);
    // Reads exactly n bytes (blocking); false at the end or on an error.
    bool read(size_t n, std::vector<uint8_t>& out);
    // Whether bytes (or the end) can be read within timeoutMs of real time (0: now).
    bool readable(int timeoutMs);
    // Half-closes the sending direction (the stream reads end of stream).
    void shutdownWrite();
    void close();

private:
    CJUXTCPSocket* m_stream = nullptr;
    int m_fd = -1;
};

}  // namespace vesku::test
