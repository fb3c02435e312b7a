/*
 * Drives CJUXUDPSocket against real datagram sockets on the loopback address and checks three
 * things: the bytes that arrive, the error the stream records, and its "UDP" log lines. The
 * parameterized loopback cases pair a bound stream with a Peer of the same family and pass
 * datagrams both ways, reading the stream's side through Received. The abort and fault cases put a
 * SocketFaultGuard on a named system call to count it or make it fail once. Logs and guards work
 * by scope, so where they are declared relative to Bind and to the peer's sends decides what they
 * see.
 */
#include "transport/udp_socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/last_error.h"
#include "runtime/system/error.h"
#include "tests/support/capture_log.h"
#include "tests/support/socket_doubles.h"
#include "tests/support/version_guard.h"
#include "tests/support/wide_text.h"

namespace {

namespace ws = vesku::platform::winsock;
using testing::ElementsAre;
using vesku::test::CaptureLog;
using vesku::test::SocketFaultGuard;
using vesku::test::VersionRecordGuard;

// The IPv6 loopback address is fifteen zero bytes followed by a one. Value-initialization supplies
// the zeros, so just the family flag and the last byte are set.
const JUXSocketAddress kLoopback6 = [] {
    JUXSocketAddress address{};
    address.ipv6 = true;
    address.bytes[15] = 1;
    return address;
}();

// Keeps the captured order, so callers can compare the result with ElementsAre as a sequence of
// events.
std::vector<std::string> UdpMessages(const CaptureLog& log) {
    std::vector<std::string> messages;
    for (const auto& line : log.Captured()) {
        if (line.tag == "UDP") messages.push_back(line.message);
    }
    return messages;
}

// A plain datagram socket on the loopback address of one family: the other side of the stream.
class Peer {
public:
    // Binds to port 0, which lets the system pick a free port, then reads that port back into
    // port_ as the destination for the tests. A constructor cannot use the ASSERT macros, because
    // they return a value-less result from a function, so failures are recorded with EXPECT and
    // set-up goes on.
    explicit Peer(bool ipv6) : ipv6_(ipv6), address_(ipv6 ? kLoopback6 : kJUXAddressLoopback4) {
        s_ = ws::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        EXPECT_NE(INVALID_SOCKET, s_);
        // The byte array is later viewed as a sockaddr, so it needs the alignment of the strictest
        // socket address type, not that of a BYTE.
        alignas(sockaddr_storage) BYTE system[kJUXSockaddrSize];
        JUXAddressToSockaddr(system, address_, 0);
        EXPECT_EQ(0, ws::bind(s_, reinterpret_cast<sockaddr*>(system), Length()));
        JUXGetSocketAddress(&port_, &address_, false, s_);
    }
    ~Peer() {
        // Close leaves INVALID_SOCKET behind. Without this check the descriptor would be closed
        // twice, and by then its number might belong to another socket.
        if (s_ != INVALID_SOCKET) closesocket(s_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    uint16_t port() const { return port_; }
    // Closes the socket, leaving a port on which nothing listens.
    void Close() {
        closesocket(s_);
        s_ = INVALID_SOCKET;
    }
    // The destination is the peer's own address with the given port, which reaches the stream
    // because both are bound to the same loopback address. An empty string goes out as a real
    // datagram of length zero, for which sendto returns 0.
    void SendTo(uint16_t port, const std::string& bytes) const {
        alignas(sockaddr_storage) BYTE system[kJUXSockaddrSize];
        JUXAddressToSockaddr(system, address_, port);
        EXPECT_EQ(static_cast<int>(bytes.size()), ws::sendto(s_, bytes.data(), static_cast<int>(bytes.size()), 0,
                                                             reinterpret_cast<sockaddr*>(system), Length()));
    }
    // Blocks until a datagram is there, so call it only after something was sent to this peer. The
    // 65536-byte buffer is larger than any UDP payload, so nothing is cut on this side.
    std::string Receive() const {
        std::string bytes(65536, '\0');
        const int got = ws::recvfrom(s_, bytes.data(), static_cast<int>(bytes.size()), 0, nullptr, nullptr);
        EXPECT_GE(got, 0) << WSAGetLastError();
        // A failed receive has already been reported by the expectation above. It becomes an empty
        // string here, since casting -1 to size_t would ask for a huge resize.
        bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
        return bytes;
    }

private:
    // bind and sendto take the size of the address structure of the family in use, not the size of
    // the larger storage buffer.
    int Length() const { return ipv6_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

    bool ipv6_;
    JUXSocketAddress address_;
    SOCKET s_ = INVALID_SOCKET;
    uint16_t port_ = 0;
};

// Receives one datagram through the stream and returns exactly its bytes; building the string from
// a length keeps embedded zero bytes. The sender is passed on only to callers who ask for it.
std::string Received(CJUXUDPSocket& socket, JUXSocketAddress* from = nullptr, uint16_t* fromPort = nullptr) {
    BYTE buffer[CJUXUDPSocket::kDatagramSize];
    DWORD length = 0;
    JUXSocketAddress source{};
    uint16_t port = 0;
    EXPECT_TRUE(socket.RecvFrom(&source, &port, buffer, &length)) << std::hex << socket.GetLastError();
    if (from != nullptr) *from = source;
    if (fromPort != nullptr) *fromPort = port;
    return std::string(reinterpret_cast<const char*>(buffer), length);
}

// Each loopback case runs over IPv4 and, where the machine has it, IPv6.
class UdpSocketLoopback : public testing::TestWithParam<bool> {
protected:
    // The skip comes before Bind and returns from SetUp, so the test body does not run on a
    // machine without IPv6. LocalPort has to be non-zero because the tests use it as the peer's
    // destination.
    void SetUp() override {
        if (GetParam() && !JUXIsIPv6Supported()) GTEST_SKIP() << "no IPv6 on this machine";
        ASSERT_TRUE(socket_.Bind(Local()));
        ASSERT_NE(0, socket_.LocalPort());
    }
    bool ipv6() const { return GetParam(); }
    JUXSocketAddress Local() const { return GetParam() ? kLoopback6 : kJUXAddressLoopback4; }

    CJUXUDPSocket socket_;
    // Bound to the same address as socket_ but on a port of its own, which is why the tests can
    // use Local() as the peer's address too.
    Peer peer_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Families, UdpSocketLoopback, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "IPv6" : "IPv4"; });

// The answer goes to the address and port that RecvFrom reported, so the test shows that they are
// usable as a destination, not just equal to the expected values.
TEST_P(UdpSocketLoopback, ReceivesADatagramWithItsSenderAndAnswersIt) {
    peer_.SendTo(socket_.LocalPort(), "ping");
    JUXSocketAddress from{};
    uint16_t fromPort = 0;
    EXPECT_EQ("ping", Received(socket_, &from, &fromPort));
    EXPECT_TRUE(JUXAddressEquals(Local(), from));
    EXPECT_EQ(peer_.port(), fromPort);
    ASSERT_TRUE(socket_.SendTo(from, fromPort, "pong", 4));
    EXPECT_EQ("pong", peer_.Receive());
}

TEST_P(UdpSocketLoopback, AnEmptyDatagramArrivesWithLengthZeroAndTheStreamStaysUsable) {
    peer_.SendTo(socket_.LocalPort(), "");
    EXPECT_EQ("", Received(socket_));
    EXPECT_EQ(0u, socket_.GetLastError());
    peer_.SendTo(socket_.LocalPort(), "next");
    EXPECT_EQ("next", Received(socket_));
    // Read takes an empty datagram the same way.
    peer_.SendTo(socket_.LocalPort(), "");
    char byte = 0;
    // Starts at a value other than zero, so the check below passes only if Read itself writes the
    // count.
    DWORD count = 7;
    EXPECT_TRUE(socket_.Read(&byte, 1, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(0u, socket_.GetLastError());
}

TEST_P(UdpSocketLoopback, ALongerDatagramYieldsItsFirst1472BytesAndSuccess) {
    std::string big(2000, '\0');
    // Multiplying by 7 gives a pattern that repeats only every 256 bytes, so a receive that
    // started at a wrong offset would show. Byte 1472, for instance, is 64 (10304 modulo 256),
    // while byte 0 is 0.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    peer_.SendTo(socket_.LocalPort(), big);
    EXPECT_EQ(big.substr(0, 1472), Received(socket_));
    EXPECT_EQ(0u, socket_.GetLastError());
    // Read of a cut datagram gives the whole buffer, too.
    peer_.SendTo(socket_.LocalPort(), big);
    // Ten bytes against a datagram of 2000: Read fills the buffer, reports 10 and still succeeds,
    // as RecvFrom does with its larger buffer.
    char small[10];
    DWORD count = 0;
    EXPECT_TRUE(socket_.Read(small, sizeof small, &count));
    EXPECT_EQ(10u, count);
    EXPECT_EQ(big.substr(0, 10), std::string(small, 10));
}

TEST_P(UdpSocketLoopback, ASendToAClosedPortDoesNotFailTheNextReceive) {
    // Binding a peer first and then closing it yields a port that was free a moment ago and has no
    // listener now.
    Peer closed(ipv6());
    const uint16_t closedPort = closed.port();
    closed.Close();
    // Loopback answers with an ICMP port-unreachable before sendto returns.
    ASSERT_TRUE(socket_.SendTo(Local(), closedPort, "lost", 4));
    // The second send covers another place where trouble could surface: an error left pending by
    // the first send would show up here, and one left by this send would show up in the receive
    // below.
    ASSERT_TRUE(socket_.SendTo(Local(), closedPort, "lost", 4));
    peer_.SendTo(socket_.LocalPort(), "after");
    EXPECT_EQ("after", Received(socket_));
    EXPECT_EQ(0u, socket_.GetLastError());
}

TEST_P(UdpSocketLoopback, ADatagramTooLargeFailsAloneWithoutRecordingAnError) {
    CaptureLog log;
    // A UDP length field has 16 bits, so 70000 bytes cannot be one datagram and the send has to
    // fail whatever the state of the socket. With no error recorded, the stream is still usable,
    // and the four-byte send below goes through.
    const std::string huge(70000, 'x');
    EXPECT_FALSE(socket_.SendTo(Local(), peer_.port(), huge.data(), static_cast<DWORD>(huge.size())));
    EXPECT_EQ(0u, socket_.GetLastError());
    EXPECT_THAT(UdpMessages(log), ElementsAre());
    ASSERT_TRUE(socket_.SendTo(Local(), peer_.port(), "fits", 4));
    EXPECT_EQ("fits", peer_.Receive());
}

// A batch keeps each datagram whole and apart: an empty one, a full one, one too large to send (passed
// over without an error, as SendTo fails it alone), and a receive smaller than the queue takes its front.
TEST_P(UdpSocketLoopback, BatchesKeepDatagramBoundariesAndPassOverOneTooLarge) {
    std::vector<std::string> texts = {"a", "", std::string(1472, 'b'), std::string(70000, 'x'), "tail"};
    std::vector<JUXDatagramSlot> out;
    // The slots point into the strings of texts rather than holding copies, so texts must stay
    // unchanged until SendToMany has returned.
    for (std::string& t : texts) out.push_back({reinterpret_cast<BYTE*>(t.data()), static_cast<DWORD>(t.size())});
    JUXSocketAddress peerAddress = Local();
    // The result counts the slots dealt with, not the datagrams sent: it is 5 although the
    // 70000-byte one at index 3 does not go out. The loop below therefore reads indexes 0, 1, 2
    // and 4 from the peer.
    EXPECT_EQ(5, socket_.SendToMany(peerAddress, peer_.port(), out.data(), 5));
    EXPECT_EQ(0u, socket_.GetLastError());
    for (size_t i : {0, 1, 2, 4}) EXPECT_EQ(texts[i], peer_.Receive());

    for (const char* text : {"one", "two", "three"}) peer_.SendTo(socket_.LocalPort(), text);
    // Four datagrams are now queued, the last one longer than a slot's buffer. The two receives
    // below split them into two and two.
    peer_.SendTo(socket_.LocalPort(), std::string(2000, 'y'));
    BYTE buffers[3][CJUXUDPSocket::kDatagramSize];
    JUXDatagramSlot in[3] = {{buffers[0]}, {buffers[1]}, {buffers[2]}};
    // Reads the slots at the time of the call, so the same helper serves both receives, which
    // reuse the array.
    auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(in[i].bytes), in[i].length); };
    ASSERT_EQ(2, socket_.RecvFromMany(in, 2));
    EXPECT_EQ("one", text(0));
    EXPECT_EQ("two", text(1));
    EXPECT_TRUE(JUXAddressEquals(Local(), in[1].peer));
    EXPECT_EQ(peer_.port(), in[1].peerPort);
    // Three slots are offered but just two datagrams are left. The call returns 2 instead of
    // waiting for a third.
    ASSERT_EQ(2, socket_.RecvFromMany(in, 3));
    EXPECT_EQ("three", text(0));
    // The 2000-byte datagram is cut to the size of the slot's buffer and still counts as received,
    // without an error.
    EXPECT_EQ(std::string(CJUXUDPSocket::kDatagramSize, 'y'), text(1));
    EXPECT_EQ(0u, socket_.GetLastError());
}

TEST_P(UdpSocketLoopback, ShutdownIsNotSupportedAndAShortReadAllIsTruncated) {
    EXPECT_FALSE(socket_.Shutdown());
    EXPECT_EQ(JUX_E_NOT_SUPPORTED, socket_.GetLastError());

    // The failed Shutdown has recorded an error, and the stream refuses work until the next Bind
    // clears it. The port is asked for again afterwards because rebinding may give another one.
    ASSERT_TRUE(socket_.Bind(Local()));
    peer_.SendTo(socket_.LocalPort(), "0123456789");
    char buffer[20];
    // Twenty bytes are wanted and the datagram holds ten. ReadAll reports truncation rather than
    // waiting for a second datagram to fill the rest.
    EXPECT_FALSE(socket_.ReadAll(buffer, sizeof buffer));
    EXPECT_EQ(JUX_E_TRUNCATED, socket_.GetLastError());

    ASSERT_TRUE(socket_.Bind(Local()));
    peer_.SendTo(socket_.LocalPort(), "0123456789");
    EXPECT_TRUE(socket_.ReadAll(buffer, 10));
}

TEST_P(UdpSocketLoopback, EachOptionIsReadBackFromTheSocketItself) {
    const SOCKET s = socket_.Handle();
    // Asks the kernel directly, past the stream's GetOption, so a value that was merely remembered
    // by the stream would not pass.
    auto raw = [s](int level, int name) {
        int value = 0;
        socklen_t size = sizeof value;
        EXPECT_EQ(0, getsockopt(static_cast<int>(s), level, name, &value, &size)) << errno;
        return value;
    };
    ASSERT_TRUE(socket_.SetOption(JUX_STREAM_OPT_TTL, 17));
    EXPECT_EQ(17, ipv6() ? raw(IPPROTO_IPV6, IPV6_UNICAST_HOPS) : raw(IPPROTO_IP, IP_TTL));
    ASSERT_TRUE(socket_.SetOption(JUX_STREAM_OPT_DONT_FRAGMENT, 1));
    if (ipv6()) {
        EXPECT_EQ(1, raw(IPPROTO_IPV6, IPV6_DONTFRAG));
    } else {
        // On IPv4 Linux has no plain don't-fragment switch; the path MTU discovery mode
        // IP_PMTUDISC_DO is what sets the bit on outgoing packets.
        EXPECT_EQ(IP_PMTUDISC_DO, raw(IPPROTO_IP, IP_MTU_DISCOVER));
    }
    ASSERT_TRUE(socket_.SetOption(JUX_STREAM_OPT_NO_CHECKSUM, 1));
    EXPECT_EQ(1, raw(SOL_SOCKET, SO_NO_CHECK));
    ASSERT_TRUE(socket_.SetOption(JUX_STREAM_OPT_RECV_BUFFER, 65536));
    // Linux keeps twice the asked size for its own bookkeeping and reports that.
    EXPECT_EQ(raw(SOL_SOCKET, SO_RCVBUF), 131072);

    // The value set and the value read back are kept apart because they differ for the buffer
    // sizes, where the kernel reports double: 32768 comes back as 65536.
    struct Case {
        int32_t id;
        uint32_t set;
        uint32_t expected;
    };
    const Case cases[] = {
        {JUX_STREAM_OPT_RECV_TIMEOUT, 3000, 3000},
        {JUX_STREAM_OPT_SEND_TIMEOUT, 1000, 1000},
        {JUX_STREAM_OPT_RECV_BUFFER, 65536, 131072},
        {JUX_STREAM_OPT_SEND_BUFFER, 32768, 65536},
        {JUX_STREAM_OPT_DONT_FRAGMENT, 0, 0},
        {JUX_STREAM_OPT_DONT_FRAGMENT, 1, 1},
        {JUX_STREAM_OPT_NO_CHECKSUM, 1, 1},
        {JUX_STREAM_OPT_NO_CHECKSUM, 0, 0},
        {JUX_STREAM_OPT_TTL, 1, 1},
        {JUX_STREAM_OPT_TTL, 255, 255},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(socket_.SetOption(c.id, c.set)) << c.id;
        // A value that no row expects, so a GetOption that succeeded without writing its result
        // would be caught.
        uint32_t value = 12345;
        ASSERT_TRUE(socket_.GetOption(c.id, &value)) << c.id;
        EXPECT_EQ(c.expected, value) << c.id << " set to " << c.set;
    }
    // Ids the stream does not support, with 1000 far outside the range. GetOption must set the
    // value to 0 although it fails, and neither call may record an error, which the last line of
    // the test checks.
    for (int32_t id : {4, 5, 6, 7, 11, 12, 1000}) {
        uint32_t value = 1;
        EXPECT_FALSE(socket_.GetOption(id, &value)) << id;
        EXPECT_EQ(0u, value);
        EXPECT_FALSE(socket_.SetOption(id, 1)) << id;
    }
    EXPECT_EQ(0u, socket_.GetLastError());
}

// Waits until the kernel shows the thread inside the recvmsg system call, so an abort cannot come before
// the receive has started (a receive that starts after the abort fails as well, but on the placeholder
// descriptor, which is not the case this test is about).
void WaitBlockedInReceive(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    for (;;) {
        // The file is opened anew on every pass because its content is a snapshot. For a thread
        // that is on the processor it holds the word "running", so the extraction fails and the
        // loop tries again; otherwise it begins with the number of the system call.
        std::ifstream file(path);
        long number = -1;
        if (file >> number && (number == SYS_recvmsg || number == SYS_recvmmsg)) return;
        std::this_thread::yield();
    }
}

// Not in the ThreadSanitizer pass: its descriptor model counts the blocked receive's return as a read of the
// descriptor that races with the abort's disconnect and renumbering, although the kernel keeps the socket alive
// for the call in flight. The AddressSanitizer pass runs it.
class UdpSocketAbort : public testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Receives, UdpSocketAbort, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Batch" : "Single"; });

TEST_P(UdpSocketAbort, AbortFromAnotherThreadWakesAThreadBlockedInRecvFrom) {
    CaptureLog log(JUX_LOG_DEBUG);
    CJUXUDPSocket socket;
    ASSERT_TRUE(socket.Bind(kJUXAddressLoopback4));
    const bool batch = GetParam();
    // Counts the receive calls and injects no failure. The expected count of 1 below shows that
    // the stream does not repeat a receive ended by an abort, as it does after a reset.
    SocketFaultGuard receives(batch ? "recvmmsg" : "recvmsg", 0, 0);
    std::atomic<bool> returned{false};
    std::atomic<pid_t> receiverTid{0};
    // Starts as true so that only the receiver's result can make it false. It is a plain bool
    // because the main thread reads it after join, which orders the two accesses.
    bool received = true;
    std::thread receiver([&] {
        // The paths under /proc use kernel thread ids, which std::thread::id does not give.
        // Storing the id also tells the main thread that the receiver has started.
        receiverTid = static_cast<pid_t>(syscall(SYS_gettid));
        BYTE buffer[CJUXUDPSocket::kDatagramSize];
        DWORD length = 0;
        JUXSocketAddress from{};
        uint16_t port = 0;
        JUXDatagramSlot slot{buffer};
        // RecvFromMany reports failure with a negative count and RecvFrom with false; both are
        // reduced to one flag here.
        received = batch ? socket.RecvFromMany(&slot, 1) >= 0 : socket.RecvFrom(&from, &port, buffer, &length);
        returned = true;
    });
    while (receiverTid.load() == 0) std::this_thread::yield();
    WaitBlockedInReceive(receiverTid.load());
    EXPECT_FALSE(returned.load());
    EXPECT_TRUE(socket.Abort(nullptr));
    receiver.join();
    EXPECT_FALSE(received);
    EXPECT_EQ(JUX_E_STREAM_ABORTED, socket.GetLastError());
    EXPECT_EQ(1, receives.calls());
    EXPECT_THAT(UdpMessages(log), ElementsAre("Bound.", "Aborted."));
}

// A stream has no name before Bind. Afterwards the address and port serve as its name and also as
// the sub-tag of its log line, and Bind writes exactly one line.
TEST(UdpSocket, BindNamesTheStreamAfterItsAddressAndLogsBound) {
    CaptureLog log(JUX_LOG_DEBUG);
    CJUXUDPSocket socket;
    EXPECT_EQ(nullptr, socket.Name());
    ASSERT_TRUE(socket.Bind(kJUXAddressLoopback4));
    EXPECT_EQ(u"UDP", std::u16string(socket.TypeName()));
    EXPECT_EQ(u"127.0.0.1:" + vesku::test::Wide(std::to_string(socket.LocalPort())), std::u16string(socket.Name()));
    const std::string sub = "127.0.0.1:" + std::to_string(socket.LocalPort());
    ASSERT_EQ(1u, log.Captured().size());
    EXPECT_EQ(sub, log.Captured()[0].subTag);
    EXPECT_EQ("Bound.", log.Captured()[0].message);
}

TEST(UdpSocket, SendToWithoutASocketCreatesOneOfTheDestinationsFamily) {
    CaptureLog log(JUX_LOG_DEBUG);
    Peer peer(false);
    CJUXUDPSocket socket;
    // No Bind came before, so SendTo creates and binds the socket itself; the "Bound." line and
    // the non-zero local port show it. The reply further down shows that such a socket can receive
    // as well.
    ASSERT_TRUE(socket.SendTo(kJUXAddressLoopback4, peer.port(), "first", 5));
    EXPECT_NE(0, socket.LocalPort());
    EXPECT_FALSE(socket.IsIPv6());
    EXPECT_EQ("first", peer.Receive());
    EXPECT_THAT(UdpMessages(log), ElementsAre("Bound."));
    peer.SendTo(socket.LocalPort(), "back");
    EXPECT_EQ("back", Received(socket));
}

TEST(UdpSocket, AFailedBindIsRecordedOnceAndEveryCallFailsAtOnceUntilTheNextBind) {
    CaptureLog log(JUX_LOG_DEBUG);
    CJUXUDPSocket socket;
    JUXSocketAddress foreign{};
    foreign.bytes[0] = 192;  // TEST-NET-1: never an address of this machine
    foreign.bytes[2] = 2;
    foreign.bytes[3] = 1;
    EXPECT_FALSE(socket.Bind(foreign));
    EXPECT_EQ(static_cast<DWORD>(WSAEADDRNOTAVAIL), socket.GetLastError());
    const auto messages = UdpMessages(log);
    ASSERT_FALSE(messages.empty());
    // rfind with position 0 can match only at the start, so this is a prefix test; the text after
    // the prefix is left open.
    EXPECT_EQ(0u, messages[0].rfind("Error in bind. ", 0)) << messages[0];

    // Installed after the failed Bind, so the zero counts below cover just the calls made on the
    // failed stream. They show that those calls end before any system call is made.
    SocketFaultGuard sends("sendto", 0, 0);
    SocketFaultGuard receives("recvmsg", 0, 0);
    SocketFaultGuard polls("poll", 0, 0);
    Peer peer(false);
    BYTE buffer[CJUXUDPSocket::kDatagramSize];
    DWORD length = 0;
    JUXSocketAddress from{};
    uint16_t port = 0;
    char byte = 0;
    DWORD count = 0;
    EXPECT_FALSE(socket.SendTo(kJUXAddressLoopback4, peer.port(), "x", 1));
    EXPECT_FALSE(socket.RecvFrom(&from, &port, buffer, &length));
    EXPECT_FALSE(socket.Read(&byte, 1, &count));
    EXPECT_FALSE(socket.Write(&byte, 1, &count));
    // Returns true at once even with INFINITE. A caller that waits before it receives is thus not
    // held up and goes on to the receive, which reports the failure.
    EXPECT_TRUE(socket.WaitAvailable(INFINITE));
    EXPECT_EQ(0, sends.calls());
    EXPECT_EQ(0, receives.calls());
    EXPECT_EQ(0, polls.calls());
    // Still the error of the bind: the calls that failed since then have not replaced the first
    // cause.
    EXPECT_EQ(static_cast<DWORD>(WSAEADDRNOTAVAIL), socket.GetLastError());

    ASSERT_TRUE(socket.Bind(kJUXAddressLoopback4));
    EXPECT_EQ(0u, socket.GetLastError());
    ASSERT_TRUE(socket.SendTo(kJUXAddressLoopback4, peer.port(), "x", 1));
    EXPECT_EQ("x", peer.Receive());
}

TEST(UdpSocket, CloseLogsClosedAndDestructionLogsTheAbort) {
    CaptureLog log(JUX_LOG_DEBUG);
    {
        CJUXUDPSocket socket;
        ASSERT_TRUE(socket.Bind(kJUXAddressLoopback4));
        EXPECT_TRUE(socket.Close());
        EXPECT_EQ(JUX_E_STREAM_CLOSED, socket.GetLastError());
        EXPECT_EQ(INVALID_SOCKET, socket.Handle());
        Peer peer(false);
        // A closed stream does not create a socket on demand as an unused one does. The final log
        // comparison confirms it, since no "Bound." follows "Closed." until the second stream
        // binds.
        EXPECT_FALSE(socket.SendTo(kJUXAddressLoopback4, peer.port(), "x", 1));
    }
    {
        CJUXUDPSocket socket;
        ASSERT_TRUE(socket.Bind(kJUXAddressLoopback4));
    }
    EXPECT_THAT(UdpMessages(log), ElementsAre("Bound.", "Closed.", "Bound.", "Aborted. Deleted."));
}

TEST(UdpSocket, WaitAvailableOnAStreamNeverBoundAnswersAtOnce) {
    SocketFaultGuard polls("poll", 0, 0);
    CJUXUDPSocket socket;
    // With no socket to poll, a real wait would last forever. The stream answers true instead, and
    // the zero poll count shows that the kernel was not asked.
    EXPECT_TRUE(socket.WaitAvailable(INFINITE));
    EXPECT_TRUE(socket.Available());
    EXPECT_EQ(0, polls.calls());
}

TEST(UdpSocket, WaitAvailableTellsWhetherADatagramIsWaiting) {
    CJUXUDPSocket socket;
    ASSERT_TRUE(socket.Bind(kJUXAddressLoopback4));
    // A timeout of 0 only looks at the queue and does not wait, so an empty queue gives false
    // immediately.
    EXPECT_FALSE(socket.WaitAvailable(0));
    Peer peer(false);
    peer.SendTo(socket.LocalPort(), "here");
    EXPECT_TRUE(socket.WaitAvailable(INFINITE));
    EXPECT_EQ("here", Received(socket));
}

TEST(UdpSocket, TheOptionQueryAnswersPerIdAndNoChecksumOnlyOnNtFamilySystems) {
    CJUXUDPSocket socket;
    ASSERT_TRUE(socket.Bind(kJUXAddressLoopback4));
    // Indexed by option id. SetOption with -1 sets nothing: it asks whether the id passed as the
    // value is supported, here 0 to 3 and 8 to 10.
    const bool supported[] = {true, true, true, true, false, false, false, false, true, true, true, false, false};
    for (uint32_t id = 0; id < std::size(supported); ++id) {
        EXPECT_EQ(supported[id], socket.SetOption(-1, id)) << id;
    }
    EXPECT_FALSE(socket.SetOption(-1, 0xFFFFFFFFu));

    auto record = VersionRecordGuard::Emulated();
    record.platformId = 1;  // the older, non-NT family
    // Replaces the version record from here to the end of the test, so the checks above ran with
    // the normal record and those below run with the changed one. Only the checksum option is
    // lost; don't-fragment stays available.
    VersionRecordGuard guard(record);
    EXPECT_FALSE(socket.SetOption(-1, JUX_STREAM_OPT_NO_CHECKSUM));
    EXPECT_TRUE(socket.SetOption(-1, JUX_STREAM_OPT_DONT_FRAGMENT));
    uint32_t value = 7;
    EXPECT_FALSE(socket.GetOption(JUX_STREAM_OPT_NO_CHECKSUM, &value));
    EXPECT_FALSE(socket.SetOption(JUX_STREAM_OPT_NO_CHECKSUM, 1));
    EXPECT_EQ(0u, socket.GetLastError());
}

TEST(UdpSocket, TheTtlQueryAsksTheSocket) {
    CJUXUDPSocket socket;
    // There is no socket yet, so the query has nothing to ask and answers false. That is an
    // answer, not a failure, and the error stays 0.
    EXPECT_FALSE(socket.SetOption(-1, JUX_STREAM_OPT_TTL));
    EXPECT_EQ(0u, socket.GetLastError());
}

// A reset reported by a call repeats the call; any other failure is recorded once.
TEST(UdpSocket, ResetsRepeatTheCallAndOtherFailuresAreRecordedOnce) {
    // One injected failure and its outcome. A repeated call succeeds on the second try and records
    // 0; one that is not repeated fails with the code in recorded, which is a Winsock or JUX code
    // although error is an errno value.
    struct Case {
        const char* operation;
        int error;
        bool repeated;
        DWORD recorded;
    };
    const Case cases[] = {
        {"sendto", ECONNRESET, true, 0},
        {"sendto", ENETRESET, true, 0},
        {"sendto", ECONNREFUSED, true, 0},
        {"sendto", ENOBUFS, false, WSAENOBUFS},
        {"recvmsg", ECONNRESET, true, 0},
        {"recvmsg", ENETRESET, true, 0},
        {"recvmsg", ECONNREFUSED, true, 0},
        {"recvmsg", EINVAL, false, JUX_E_INVALID_PARAMETER},
        {"recvmsg", ETIMEDOUT, false, JUX_E_TIMEOUT},
        {"sendmmsg", ECONNREFUSED, true, 0},
        {"sendmmsg", ENOBUFS, false, WSAENOBUFS},
        {"recvmmsg", ECONNRESET, true, 0},
        {"recvmmsg", EINVAL, false, JUX_E_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(c.error));
        // The default level leaves out the "Bound." line of the Bind below, so the messages
        // counted later are errors only.
        CaptureLog log;
        Peer peer(false);
        CJUXUDPSocket socket;
        ASSERT_TRUE(socket.Bind(kJUXAddressLoopback4));
        // Queued for the receiving rows, and sent before the guard exists so that the peer's own
        // send can neither be counted nor take the injected failure.
        peer.SendTo(socket.LocalPort(), "in");
        const std::string operation = c.operation;
        const bool sending = operation == "sendto" || operation == "sendmmsg";
        bool ok = false;
        std::string received;
        {
            SocketFaultGuard fault(c.operation, 1, c.error);
            // Serves as the outgoing text for the sending rows and as the receive buffer for
            // recvmmsg. The slot's length of 3 is the size to send, and a successful receive
            // overwrites it.
            BYTE bytes[CJUXUDPSocket::kDatagramSize] = {'o', 'u', 't'};
            JUXDatagramSlot slot{bytes, 3};
            if (operation == "sendmmsg") {
                ok = socket.SendToMany(kJUXAddressLoopback4, peer.port(), &slot, 1) == 1;
            } else if (operation == "recvmmsg") {
                ok = socket.RecvFromMany(&slot, 1) == 1;
                // After a failed receive the slot may still say 3 from its set-up, so the length
                // counts only when ok is true.
                received.assign(reinterpret_cast<const char*>(bytes), ok ? slot.length : 0);
            } else if (sending) {
                ok = socket.SendTo(kJUXAddressLoopback4, peer.port(), "out", 3);
            } else {
                BYTE buffer[CJUXUDPSocket::kDatagramSize];
                DWORD length = 0;
                JUXSocketAddress from{};
                uint16_t port = 0;
                ok = socket.RecvFrom(&from, &port, buffer, &length);
                received.assign(reinterpret_cast<const char*>(buffer), length);
            }
            // A repeated call is counted twice, once for the injected failure and once for the
            // real call. Any other failure stops after the first.
            EXPECT_EQ(c.repeated ? 2 : 1, fault.calls());
        }
        EXPECT_EQ(c.repeated, ok);
        EXPECT_EQ(c.recorded, socket.GetLastError());
        if (c.repeated) {
            EXPECT_EQ(sending ? "out" : "in", sending ? peer.Receive() : received);
            EXPECT_THAT(UdpMessages(log), ElementsAre());
        } else {
            const auto messages = UdpMessages(log);
            ASSERT_EQ(1u, messages.size());
            // RecvFrom works through recvmsg but names itself recvfrom in the log; the other rows
            // log the name of the system call.
            const std::string logged = operation == "recvmsg" ? "recvfrom" : operation;
            EXPECT_EQ(0u, messages[0].rfind("Error in " + logged + ". ", 0)) << messages[0];
            // Recorded once: the next call fails at once, without a second line.
            EXPECT_FALSE(socket.SendTo(kJUXAddressLoopback4, peer.port(), "out", 3));
            EXPECT_EQ(1u, UdpMessages(log).size());
        }
    }
}

}  // namespace
