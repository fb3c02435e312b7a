// The datagram additions of the sockets area: receive-from over recvmsg, send-to, our own option
// names and the UDP socket controls.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/base/last_error.h"
#include "platform/sockets/socket.h"
#include "tests/support/socket_doubles.h"

namespace {

namespace ws = vesku::platform::winsock;
using vesku::test::SocketFaultGuard;

// Two UDP sockets on loopback, each bound to a port of its own. Nothing is connected, so each send
// names its target.
struct Datagrams {
    SOCKET a = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    SOCKET b = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in addressA{};
    sockaddr_in addressB{};

    Datagrams() {
        // Port 0 in each address lets the system choose a free port, so tests running side by side
        // do not clash. getsockname then overwrites the address with the chosen port, which
        // SendToB and the sender checks rely on.
        for (auto [s, address] : {std::pair{a, &addressA}, std::pair{b, &addressB}}) {
            address->sin_family = AF_INET;
            address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(0, ws::bind(s, reinterpret_cast<sockaddr*>(address), sizeof *address));
            int length = sizeof *address;
            EXPECT_EQ(0, ws::getsockname(s, reinterpret_cast<sockaddr*>(address), &length));
        }
    }
    ~Datagrams() {
        closesocket(a);
        closesocket(b);
    }
    // Gives the byte count or SOCKET_ERROR. An empty string is a valid datagram of 0 bytes, not an
    // omitted send.
    int SendToB(const std::string& bytes) {
        return ws::sendto(a, bytes.data(), static_cast<int>(bytes.size()), 0, reinterpret_cast<sockaddr*>(&addressB),
                          sizeof addressB);
    }
};

TEST(SocketDatagram, ACutDatagramFillsTheBufferAndReportsMessageTooLongWithItsSender) {
    Datagrams pair;
    std::string big(2000, '\0');
    // The bytes count up and wrap every 256, so a shifted or misplaced piece would not compare
    // equal as it would with a constant fill.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i);
    ASSERT_EQ(2000, pair.SendToB(big));
    char buffer[1472];
    sockaddr_in from{};
    int length = sizeof from;
    // 1472 of the 2000 bytes fit and the other 528 are lost. The call fails, yet the buffer, the
    // sender's address and its length must all be filled in as on success.
    EXPECT_EQ(SOCKET_ERROR,
              ws::recvfrom(pair.b, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length));
    EXPECT_EQ(WSAEMSGSIZE, static_cast<DWORD>(WSAGetLastError()));
    EXPECT_EQ(big.substr(0, sizeof buffer), std::string(buffer, sizeof buffer));
    EXPECT_EQ(static_cast<int>(sizeof from), length);
    EXPECT_EQ(pair.addressA.sin_port, from.sin_port);
    EXPECT_EQ(pair.addressA.sin_addr.s_addr, from.sin_addr.s_addr);
}

TEST(SocketDatagram, AnEmptyDatagramIsZeroBytesAndPeekLeavesADatagramInPlace) {
    Datagrams pair;
    // The empty datagram goes first, to show that a result of 0 takes one queue entry and does not
    // mean the end of the data: "abc" is still there behind it.
    ASSERT_EQ(0, pair.SendToB(""));
    ASSERT_EQ(3, pair.SendToB("abc"));
    char buffer[8];
    EXPECT_EQ(0, ws::recvfrom(pair.b, buffer, sizeof buffer, 0, nullptr, nullptr));
    // With MSG_PEEK the datagram stays queued, so the plain receive after it gets the same 3 bytes
    // instead of blocking on an empty queue.
    EXPECT_EQ(3, ws::recvfrom(pair.b, buffer, sizeof buffer, MSG_PEEK, nullptr, nullptr));
    EXPECT_EQ(3, ws::recvfrom(pair.b, buffer, sizeof buffer, 0, nullptr, nullptr));
    EXPECT_EQ("abc", std::string(buffer, 3));
}

TEST(SocketDatagram, ADatagramTooLargeToSendIsMessageTooLong) {
    Datagrams pair;
    // UDP's length field has 16 bits, so no datagram can carry 70000 bytes and the send fails as a
    // whole.
    EXPECT_EQ(SOCKET_ERROR, pair.SendToB(std::string(70000, 'x')));
    EXPECT_EQ(WSAEMSGSIZE, static_cast<DWORD>(WSAGetLastError()));
}

TEST(SocketDatagram, FaultsOfTheDatagramCallsAreMappedLikeAnyOther) {
    Datagrams pair;
    {
        // The guard makes the first sendto fail with ENOBUFS without a real shortage, and the
        // inner block limits it to this one check.
        SocketFaultGuard fault("sendto", 1, ENOBUFS);
        EXPECT_EQ(SOCKET_ERROR, pair.SendToB("x"));
        EXPECT_EQ(WSAENOBUFS, static_cast<DWORD>(WSAGetLastError()));
    }
    // Queued before the receive fault is set. The injected failure must not consume it, so the
    // second recvfrom still returns this 1 byte.
    ASSERT_EQ(1, pair.SendToB("y"));
    SocketFaultGuard fault("recvmsg", 1, ECONNREFUSED);
    char buffer[4];
    EXPECT_EQ(SOCKET_ERROR, ws::recvfrom(pair.b, buffer, sizeof buffer, 0, nullptr, nullptr));
    EXPECT_EQ(WSAECONNREFUSED, static_cast<DWORD>(WSAGetLastError()));
    EXPECT_EQ(1, ws::recvfrom(pair.b, buffer, sizeof buffer, 0, nullptr, nullptr));
}

TEST(SocketDatagram, OurOwnOptionNamesSetTheirLinuxCounterpartsAndCollideWithNone) {
    Datagrams pair;
    const int fd = static_cast<int>(pair.a);
    // Asks the system directly, past our wrapper, to see what the wrapper really set. The value
    // starts at -1, which none of the expected results equals, so a call that writes nothing
    // cannot pass.
    auto raw = [fd](int level, int name) {
        int value = -1;
        socklen_t size = sizeof value;
        EXPECT_EQ(0, getsockopt(fd, level, name, &value, &size)) << errno;
        return value;
    };
    // One row: our option and the value to set, then the Linux option that must change and the
    // value it must hold. Setting IP_DONTFRAGMENT to 1, for example, must leave IP_MTU_DISCOVER at
    // IP_PMTUDISC_DO.
    struct Case {
        int level;
        int name;
        DWORD set;
        int linuxLevel;
        int linuxName;
        int linuxValue;
    };
    const Case cases[] = {
        {IPPROTO_IP, IP_DONTFRAGMENT, 1, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO},
        {IPPROTO_IP, IP_DONTFRAGMENT, 0, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DONT},
        {IPPROTO_UDP, UDP_NOCHECKSUM, 1, SOL_SOCKET, SO_NO_CHECK, 1},
        {IPPROTO_UDP, UDP_NOCHECKSUM, 0, SOL_SOCKET, SO_NO_CHECK, 0},
    };
    // Each option is tested with 1 and then 0, so the second row also proves that it can be
    // switched off again.
    for (const Case& c : cases) {
        ASSERT_EQ(0, ws::setsockopt(pair.a, c.level, c.name, reinterpret_cast<const char*>(&c.set), sizeof c.set));
        EXPECT_EQ(c.linuxValue, raw(c.linuxLevel, c.linuxName)) << c.name << " " << c.set;
        // 99 is neither of the values set, so a getsockopt that leaves the output alone is
        // noticed.
        DWORD back = 99;
        int length = sizeof back;
        ASSERT_EQ(0, ws::getsockopt(pair.a, c.level, c.name, reinterpret_cast<char*>(&back), &length));
        EXPECT_EQ(c.set, back);
        EXPECT_EQ(static_cast<int>(sizeof back), length);
        // The system itself knows no option of that number at that level.
        int value = 0;
        // Our number goes to the system unchanged. If Linux knew it at this level, a caller
        // meaning the Linux option would be given ours instead, so ENOPROTOOPT is the required
        // answer.
        socklen_t size = sizeof value;
        EXPECT_EQ(-1, getsockopt(fd, c.level, c.name, &value, &size));
        EXPECT_EQ(ENOPROTOOPT, errno);
    }
    // The system's default path-MTU mode lets it fragment: no DF flag.
    DWORD flag = 1;
    // Asked of b, because the loop above changed a. The flag starts at 1, so the 0 must come from
    // the call.
    int length = sizeof flag;
    ASSERT_EQ(0, ws::getsockopt(pair.b, IPPROTO_IP, IP_DONTFRAGMENT, reinterpret_cast<char*>(&flag), &length));
    EXPECT_EQ(0u, flag);
}

TEST(SocketDatagram, TheUdpResetControlsSucceedOnASocketAndChangeNothing) {
    Datagrams pair;
    BOOL off = FALSE;
    // Starts at 5 so that the 0 expected after each control shows that the call wrote the count.
    DWORD returned = 5;
    for (DWORD code : {SIO_UDP_CONNRESET, SIO_UDP_NETRESET}) {
        EXPECT_EQ(0, WSAIoctl(pair.a, code, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr));
        EXPECT_EQ(0u, returned);
    }
    // An unknown control code is refused rather than accepted silently like the two reset
    // controls.
    EXPECT_EQ(SOCKET_ERROR, WSAIoctl(pair.a, 0x12345678u, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr));
    EXPECT_EQ(WSAEOPNOTSUPP, static_cast<DWORD>(WSAGetLastError()));
    // The control takes a BOOL as input, so a null input buffer of size 0 is a bad address error
    // even though the setting has no effect.
    EXPECT_EQ(SOCKET_ERROR, WSAIoctl(pair.a, SIO_UDP_CONNRESET, nullptr, 0, nullptr, 0, &returned, nullptr, nullptr));
    EXPECT_EQ(WSAEFAULT, static_cast<DWORD>(WSAGetLastError()));
    // A pipe end is an open descriptor but not a socket. The control must look at the kind of
    // descriptor, because it would otherwise succeed here too. INVALID_SOCKET below gets the same
    // code.
    int pipes[2];
    ASSERT_EQ(0, pipe(pipes));
    EXPECT_EQ(SOCKET_ERROR, WSAIoctl(static_cast<SOCKET>(pipes[0]), SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0,
                                     &returned, nullptr, nullptr));
    EXPECT_EQ(WSAENOTSOCK, static_cast<DWORD>(WSAGetLastError()));
    close(pipes[0]);
    close(pipes[1]);
    EXPECT_EQ(SOCKET_ERROR,
              WSAIoctl(INVALID_SOCKET, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr));
    EXPECT_EQ(WSAENOTSOCK, static_cast<DWORD>(WSAGetLastError()));
}

TEST(SocketDatagram, AnUnconnectedSocketDoesNotReportThePortUnreachableOfAnEarlierSend) {
    Datagrams pair;
    // Keeps b's old address, where nobody listens once b is closed. A send there draws a
    // port-unreachable answer, which Windows can report on a later receive as a connection reset.
    sockaddr_in closed = pair.addressB;
    closesocket(pair.b);
    // Gives the destructor a socket of its own to close. It is not bound, so it does not take the
    // old port back.
    pair.b = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_EQ(1, ws::sendto(pair.a, "x", 1, 0, reinterpret_cast<sockaddr*>(&closed), sizeof closed));
    // A datagram from a to itself gives the receive something to return. Were the earlier error
    // kept for the socket, recvfrom would report that instead of 1 byte.
    ASSERT_EQ(1, ws::sendto(pair.a, "x", 1, 0, reinterpret_cast<sockaddr*>(&pair.addressA), sizeof pair.addressA));
    char buffer[4];
    EXPECT_EQ(1, ws::recvfrom(pair.a, buffer, sizeof buffer, 0, nullptr, nullptr));
}

}  // namespace

// ---- Several datagrams per call ----

struct Batch {
    // Three layers that point downwards: messages into parts, parts into bytes. Resizing a lower
    // vector, or copying a Batch, would leave pointers to the wrong storage.
    std::vector<std::string> bytes;
    std::vector<iovec> parts;
    std::vector<mmsghdr> messages;

    // Outgoing: each text one datagram to `to`.
    Batch(std::vector<std::string> texts, sockaddr_in* to) : bytes(std::move(texts)) {
        // Both vectors get their final size before any address is taken, because growing them
        // later could move the elements.
        parts.resize(bytes.size());
        messages.resize(bytes.size());
        for (size_t i = 0; i < bytes.size(); ++i) {
            parts[i] = iovec{bytes[i].data(), bytes[i].size()};
            messages[i] = mmsghdr{};
            // The address is not copied, so it must outlive the batch. All messages share it.
            messages[i].msg_hdr.msg_name = to;
            messages[i].msg_hdr.msg_namelen = sizeof *to;
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
    }
    // Incoming: count buffers of size bytes.
    Batch(size_t count, size_t size) : Batch(std::vector<std::string>(count, std::string(size, '\0')), nullptr) {
        // The other constructor has stored the size of a sockaddr_in beside a null address.
        // Setting the length to 0 makes the pair consistent: no sender address is wanted.
        for (mmsghdr& m : messages) m.msg_hdr.msg_namelen = 0;
    }
    // msg_len is what the receive call wrote, so this has meaning only for i below the number of
    // messages that call returned.
    std::string Received(size_t i) const { return bytes[i].substr(0, messages[i].msg_len); }
};

TEST(SocketDatagram, OneCallSendsSeveralDatagramsAndOneReceivesWhatIsQueuedEachWhole) {
    Datagrams pair;
    // The sizes 1, 1388, 0 and 700 differ, so merged, split or swapped datagrams would show. The
    // empty one must count as a message too.
    Batch out({"a", std::string(1388, 'b'), "", std::string(700, 'c')}, &pair.addressB);
    ASSERT_EQ(4, ws::sendmmsg(pair.a, out.messages.data(), 4, 0));
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(out.bytes[i].size(), out.messages[i].msg_len);

    // A batch smaller than the queue takes its front; the next call takes the rest without waiting for more.
    Batch first(3, 1472);
    ASSERT_EQ(3, ws::recvmmsg(pair.b, first.messages.data(), 3, 0));
    Batch rest(8, 1472);
    // There is room for 8 but only one datagram is left. The call must return 1 instead of waiting
    // to fill the batch.
    ASSERT_EQ(1, ws::recvmmsg(pair.b, rest.messages.data(), 8, 0));
    EXPECT_EQ(out.bytes[0], first.Received(0));
    EXPECT_EQ(out.bytes[1], first.Received(1));
    EXPECT_EQ(out.bytes[2], first.Received(2));
    EXPECT_EQ(out.bytes[3], rest.Received(0));
}

TEST(SocketDatagram, BatchReceiveCutsALongDatagramAndMarksIt) {
    Datagrams pair;
    ASSERT_EQ(2000, pair.SendToB(std::string(2000, 'x')));
    ASSERT_EQ(3, pair.SendToB("abc"));
    Batch in(4, 1472);
    ASSERT_EQ(2, ws::recvmmsg(pair.b, in.messages.data(), 4, 0));
    // Unlike recvfrom, the batch call does not fail on a cut datagram. msg_len is the 1472 bytes
    // stored, not the 2000 sent, so MSG_TRUNC is the only sign of the loss, and the datagram
    // behind it arrives normally.
    EXPECT_EQ(1472u, in.messages[0].msg_len);
    EXPECT_NE(0, in.messages[0].msg_hdr.msg_flags & MSG_TRUNC);
    EXPECT_EQ("abc", in.Received(1));
    EXPECT_EQ(0, in.messages[1].msg_hdr.msg_flags & MSG_TRUNC);
}

// The system drops an error after the first datagram: the call reports the ones before it, and the next
// call, starting at the failing datagram, reports the error.
TEST(SocketDatagram, AnErrorMidBatchEndsTheCallAndTheNextCallReportsIt) {
    Datagrams pair;
    Batch out({"one", std::string(70000, 'x'), "three"}, &pair.addressB);
    // The result 1 tells the caller where to resume: at index 0 + 1, the datagram that is too
    // large.
    ASSERT_EQ(1, ws::sendmmsg(pair.a, out.messages.data(), 3, 0));
    EXPECT_EQ(SOCKET_ERROR, ws::sendmmsg(pair.a, out.messages.data() + 1, 2, 0));
    EXPECT_EQ(WSAEMSGSIZE, static_cast<DWORD>(WSAGetLastError()));
    // The caller has to step over the failing datagram itself, since repeating the call at index 1
    // would fail each time.
    ASSERT_EQ(1, ws::sendmmsg(pair.a, out.messages.data() + 2, 1, 0));
    Batch in(4, 1472);
    ASSERT_EQ(2, ws::recvmmsg(pair.b, in.messages.data(), 4, 0));
    EXPECT_EQ("one", in.Received(0));
    EXPECT_EQ("three", in.Received(1));
}

TEST(SocketDatagram, BatchCallsMapTheirErrorsAndTheReceiveTimeOut) {
    Datagrams pair;
    Batch out({"x"}, &pair.addressB);
    {
        SocketFaultGuard fail("sendmmsg", 1, ENOBUFS);
        EXPECT_EQ(SOCKET_ERROR, ws::sendmmsg(pair.a, out.messages.data(), 1, 0));
        EXPECT_EQ(WSAENOBUFS, static_cast<DWORD>(WSAGetLastError()));
    }
    {
        // An interrupted call is repeated inside the wrapper, so the caller sees 1 datagram sent
        // and never EINTR.
        SocketFaultGuard interrupted("sendmmsg", 1, EINTR);
        EXPECT_EQ(1, ws::sendmmsg(pair.a, out.messages.data(), 1, 0));
    }
    Batch in(2, 1472);
    // Exactly one datagram is queued: the one sent after the interruption. The attempt that failed
    // with ENOBUFS delivered nothing.
    ASSERT_EQ(1, ws::recvmmsg(pair.b, in.messages.data(), 2, 0));
    // One millisecond keeps the test short. 0 would not do, as it means waiting without limit, and
    // the queue is empty now.
    const DWORD timeout = 1;
    ASSERT_EQ(0,
              ws::setsockopt(pair.b, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout));
    EXPECT_EQ(SOCKET_ERROR, ws::recvmmsg(pair.b, in.messages.data(), 2, 0));
    EXPECT_EQ(WSAETIMEDOUT, static_cast<DWORD>(WSAGetLastError()));
}
