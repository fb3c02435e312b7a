/*
 * Exercises the TCP stream against real loopback sockets and checks results, recorded errors and
 * log lines together. Most cases run against a scripted peer whose steps are queued before the
 * client connects, and WaitDone joins up with the end of that script; others pair the class with
 * its own listener. Log captures must exist before the action whose lines they check. The
 * concurrent cases first wait until the other thread really sleeps in its system call, so that the
 * abort meets a blocked call and not one about to start.
 */
#include "runtime/net/tcp_socket.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/net/proxy/inet_proxy.h"
#include "runtime/net/url.h"
#include "runtime/system/error.h"
#include "tests/support/capture_log.h"
#include "tests/support/scripted_server.h"
#include "tests/support/socket_doubles.h"
#include "tests/support/wide_text.h"

namespace {

using testing::Contains;
using testing::ElementsAre;
using vesku::test::CaptureLog;
using vesku::test::ScriptedServer;
using vesku::test::SocketFaultGuard;

// The messages of one logger name ("Socket", "Listener") in order.
std::vector<std::string> MessagesOf(const CaptureLog& log, const std::string& tag) {
    // Filtering by tag keeps the lines of listener and connections apart, though all of them land
    // in one capture.
    std::vector<std::string> messages;
    for (const auto& line : log.Captured()) {
        if (line.tag == tag) messages.push_back(line.message);
    }
    return messages;
}

// Makes a single Read, so the text may be shorter than size. An empty result means the end of the
// stream, while a failed read marks the test as failed.
std::string ReadText(CJUXTCPSocket& socket, DWORD size) {
    std::string text(size, '\0');
    DWORD count = 0;
    EXPECT_TRUE(socket.Read(text.data(), size, &count)) << std::hex << socket.GetLastError();
    text.resize(count);
    return text;
}

bool WriteText(CJUXTCPSocket& socket, const std::string& text) {
    return socket.WriteAll(text.data(), static_cast<DWORD>(text.size()));
}

TEST(TcpSocket, ListensAcceptsAndConnectsOnLoopbackWithTheirLogLines) {
    CaptureLog log(JUX_LOG_DEBUG);
    CJUXTCPSocket listener;
    ASSERT_TRUE(listener.Listen(kJUXAddressLoopback4));
    ASSERT_NE(0, listener.LocalPort());
    EXPECT_EQ(u"Listener", std::u16string(listener.TypeName()));
    const std::u16string listenerName = u"127.0.0.1:" + vesku::test::Wide(std::to_string(listener.LocalPort()));
    EXPECT_EQ(listenerName, std::u16string(listener.Name()));

    CJUXTCPSocket client;
    // Returns before Accept is called: the system completes the handshake and queues the
    // connection on the listener, so one thread is enough for both ends.
    ASSERT_TRUE(client.ConnectAddress("127.0.0.1", listener.LocalPort()));
    std::unique_ptr<CJUXTCPSocket> accepted(listener.Accept());
    ASSERT_NE(nullptr, accepted);
    // The two ends must mirror each other, which shows that Attach read the peer's address from
    // the handle and not from the listener.
    EXPECT_EQ(client.LocalPort(), accepted->PeerPort());
    EXPECT_EQ(listener.LocalPort(), client.PeerPort());
    EXPECT_EQ(u"Socket", std::u16string(client.TypeName()));

    ASSERT_TRUE(WriteText(client, "hello"));
    EXPECT_EQ("hello", ReadText(*accepted, 16));

    const std::string clientPort = std::to_string(client.LocalPort());
    EXPECT_THAT(MessagesOf(log, "Listener"), ElementsAre("Listening.", "Accepted 127.0.0.1:" + clientPort + "."));
    // No "Connecting to" line is expected, since that is logged only for a socket prepared by
    // Bind. Client and accepted socket share the tag "Socket", hence both lines in one list.
    EXPECT_THAT(MessagesOf(log, "Socket"), ElementsAre("Connected from 127.0.0.1:" + clientPort + ".", "Attached."));
    EXPECT_TRUE(listener.Close());
}

// The peer ends its sending side but goes on reading, so only one direction may close. The
// script's last steps prove that our text and then our own end still arrive.
TEST(TcpSocket, ThePeersShutdownEndsReadingOnceAndLeavesWritingOpen) {
    ScriptedServer server;
    server.ExpectConnection().Send("ab").ShutdownSend().Expect("still").ExpectEnd();
    CaptureLog log(JUX_LOG_DEBUG);
    CJUXTCPSocket socket;
    ASSERT_TRUE(socket.ConnectAddress("127.0.0.1", server.port()));
    std::string all;
    for (;;) {
        const std::string piece = ReadText(socket, 8);
        if (piece.empty()) break;
        all += piece;
    }
    EXPECT_EQ("ab", all);
    // The can-receive flag is already clear here, so this read is answered without a recv and must
    // not log the shutdown again.
    EXPECT_EQ("", ReadText(socket, 8)) << "a second read after the end still gives 0";
    // One direction is still open, so the closed state must not be recorded yet.
    EXPECT_EQ(0u, socket.GetLastError());
    EXPECT_TRUE(WriteText(socket, "still"));
    EXPECT_TRUE(socket.Shutdown());
    // Ending the second direction is what records the closed state, although Shutdown itself
    // succeeds.
    EXPECT_EQ(JUX_E_STREAM_CLOSED, socket.GetLastError());
    server.WaitDone();

    const auto messages = MessagesOf(log, "Socket");
    EXPECT_EQ(1, std::count(messages.begin(), messages.end(), "Shutdown received."));
    EXPECT_EQ("Closed.", messages.back());
    // Closed but not failed: writing is refused as shut down.
    DWORD count = 0;
    EXPECT_FALSE(socket.Write("x", 1, &count));
    EXPECT_EQ(JUX_E_STREAM_CLOSED, socket.GetLastError()) << "the first error stays";
}

// The mirror image of the case before: our side ends first and the answer is still read in full.
// The server replies only after it has seen our end, so the order is fixed.
TEST(TcpSocket, OurShutdownThenThePeersEndClosesBothWays) {
    ScriptedServer server;
    server.ExpectConnection().Expect("req").ExpectEnd().Send("answer").Close();
    CaptureLog log(JUX_LOG_DEBUG);
    CJUXTCPSocket socket;
    ASSERT_TRUE(socket.ConnectAddress("127.0.0.1", server.port()));
    ASSERT_TRUE(WriteText(socket, "req"));
    ASSERT_TRUE(socket.Shutdown());
    std::string all;
    for (std::string piece; !(piece = ReadText(socket, 64)).empty();) all += piece;
    EXPECT_EQ("answer", all);
    EXPECT_EQ(JUX_E_STREAM_CLOSED, socket.GetLastError());
    // Both directions were over before this call. Closed is a state and not an error, so Close
    // still answers true.
    EXPECT_TRUE(socket.Close());
    server.WaitDone();
    const auto messages = MessagesOf(log, "Socket");
    EXPECT_THAT(messages, Contains("Shutdown sent."));
    EXPECT_EQ("Closed.", messages.back());
}

// The peer must see a reset and not an orderly end, which tells an abort from a close on the wire.
TEST(TcpSocket, OurAbortReachesThePeerAsAReset) {
    ScriptedServer server;
    server.ExpectConnection().Expect("x").ExpectReset();
    CaptureLog log(JUX_LOG_DEBUG);
    CJUXTCPSocket socket;
    ASSERT_TRUE(socket.ConnectAddress("127.0.0.1", server.port()));
    ASSERT_TRUE(WriteText(socket, "x"));
    EXPECT_TRUE(socket.Abort(u"Test over."));
    EXPECT_EQ(JUX_E_STREAM_ABORTED, socket.GetLastError());
    EXPECT_FALSE(socket.Abort(nullptr)) << "nothing left to abort";
    server.WaitDone();
    EXPECT_EQ("Aborted. Test over.", MessagesOf(log, "Socket").back());
}

// On POSIX systems a write to a reset connection can raise SIGPIPE and kill the process; that the
// test goes on after the write is part of what it checks.
TEST(TcpSocket, ThePeersResetIsAbortedByPeerForReadsAndWritesWithoutASignal) {
    struct Case {
        const char* name;
        bool write;
    };
    for (const Case& c : {Case{"read", false}, Case{"write", true}}) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.ExpectConnection().Expect("x").Reset();
        CJUXTCPSocket socket;
        ASSERT_TRUE(socket.ConnectAddress("127.0.0.1", server.port()));
        ASSERT_TRUE(WriteText(socket, "x"));
        server.WaitDone();
        // Waits for the reset to arrive. Without it the write could still succeed into the local
        // buffer and the case would pass or fail by timing. The wait itself records no error.
        ASSERT_TRUE(socket.WaitAvailable(INFINITE)) << "the reset makes the socket readable";
        DWORD count = 0;
        char byte;
        if (c.write) {
            EXPECT_FALSE(socket.Write("y", 1, &count));
        } else {
            EXPECT_FALSE(socket.Read(&byte, 1, &count));
        }
        EXPECT_EQ(JUX_E_STREAM_ABORTED_BY_PEER, socket.GetLastError());
        EXPECT_EQ(INVALID_SOCKET, socket.Handle()) << "the first error ends the socket";
        // The recorded error has aborted the socket and cleared can-send, so a further write is
        // refused before it reaches any descriptor.
        EXPECT_FALSE(socket.Write("z", 1, &count));
    }
}

TEST(TcpSocket, AReceiveTimeOutIsATimeOutError) {
    ScriptedServer server;
    // The server stays silent at the hold until it is released, so the 1 ms limit is the only
    // thing that can end the read.
    server.ExpectConnection().Hold("end").Close();
    CaptureLog log;
    CJUXTCPSocket socket;
    ASSERT_TRUE(socket.ConnectAddress("127.0.0.1", server.port()));
    ASSERT_TRUE(socket.SetOption(JUX_STREAM_OPT_RECV_TIMEOUT, 1));
    char byte;
    DWORD count = 0;
    EXPECT_FALSE(socket.Read(&byte, 1, &count));
    EXPECT_EQ(JUX_E_TIMEOUT, socket.GetLastError());
    EXPECT_THAT(log.Messages(), Contains(testing::StartsWith("Error in recv. ")));
    server.Release("end");
    server.WaitDone();
}

TEST(TcpSocket, ARefusedConnectionAndAnUnresolvableName) {
    CJUXTCPSocket listener;
    // The bound object stays alive during the connect and holds the port, so no other program can
    // take it and accept.
    ASSERT_TRUE(listener.Bind(kJUXAddressLoopback4));  // bound, never listening: connects are refused
    CJUXTCPSocket socket;
    EXPECT_FALSE(socket.ConnectAddress("127.0.0.1", listener.LocalPort()));
    EXPECT_EQ(JUX_E_CONNECTION_REFUSED, socket.GetLastError());

    vesku::test::ResolverDouble resolver;
    CaptureLog log;
    CJUXTCPSocket unnamed;
    EXPECT_FALSE(unnamed.ConnectAddress("no.such.host.example", 80));
    EXPECT_EQ(JUX_E_CANNOT_RESOLVE, unnamed.GetLastError());
    EXPECT_THAT(log.Messages(), Contains(testing::StartsWith("Error in Connect. ")));
}

TEST(TcpSocket, BindNeedsAnExplicitAddress) {
    // Both families are tried, since the check compares with the any address of each. The refusal
    // comes before a handle is made, and the single log line is the whole trace of it.
    for (const JUXSocketAddress& any : {kJUXAddressAny4, kJUXAddressAny6}) {
        CaptureLog log;
        CJUXTCPSocket socket;
        EXPECT_FALSE(socket.Bind(any));
        EXPECT_EQ(JUX_E_INVALID_PARAMETER, socket.GetLastError());
        EXPECT_THAT(log.Messages(), ElementsAre("Error in Bind. Explicit address required."));
    }
}

TEST(TcpSocket, ABoundSocketConnectsFromItsAddress) {
    CJUXTCPSocket listener;
    ASSERT_TRUE(listener.Listen(kJUXAddressLoopback4));
    CaptureLog log(JUX_LOG_DEBUG);
    CJUXTCPSocket socket;
    ASSERT_TRUE(socket.Bind(kJUXAddressLoopback4));
    const uint16_t bound = socket.LocalPort();
    ASSERT_TRUE(socket.Connect(kJUXAddressLoopback4, listener.LocalPort()));
    // An unchanged port proves that the handle from Bind was used; a fresh socket would have been
    // given a port of its own.
    EXPECT_EQ(bound, socket.LocalPort());
    const std::string port = std::to_string(listener.LocalPort());
    EXPECT_THAT(MessagesOf(log, "Socket"), Contains("Connecting to 127.0.0.1:" + port + "..."));
    std::unique_ptr<CJUXTCPSocket> accepted(listener.Accept());
    ASSERT_NE(nullptr, accepted);
}

TEST(TcpSocket, CloseBeforeConnectingAbortsOnlyWhenThereIsAHandle) {
    CaptureLog log(JUX_LOG_DEBUG);
    CJUXTCPSocket never;
    // No handle and no error: nothing to abort, nothing to log, and the close counts as a success.
    EXPECT_TRUE(never.Close());
    EXPECT_TRUE(log.Messages().empty());

    CJUXTCPSocket bound;
    ASSERT_TRUE(bound.Bind(kJUXAddressLoopback4));
    // Drops the "Bound." line, so the list below holds only what Close wrote.
    log.Clear();
    EXPECT_FALSE(bound.Close()) << "an aborted socket reports its abort";
    EXPECT_EQ(JUX_E_STREAM_ABORTED, bound.GetLastError());
    EXPECT_THAT(log.Messages(), ElementsAre("Aborted. Closed while connecting."));
}

TEST(TcpSocket, OptionsReadBackAsTheyWereSet) {
    CJUXTCPSocket socket;
    ASSERT_TRUE(socket.Bind(kJUXAddressLoopback4));
    // Starts at a value that none of the options yields, so a getter that leaves it untouched is
    // noticed.
    uint32_t value = 99;
    ASSERT_TRUE(socket.SetOption(JUX_STREAM_OPT_LINGER_TIME, 1500));
    ASSERT_TRUE(socket.GetOption(JUX_STREAM_OPT_LINGER_TIME, &value));
    EXPECT_EQ(2000u, value) << "whole seconds, rounded up";
    // Lingering was never switched on explicitly; setting the time did it.
    ASSERT_TRUE(socket.GetOption(JUX_STREAM_OPT_LINGER, &value));
    EXPECT_EQ(1u, value);
    ASSERT_TRUE(socket.SetOption(JUX_STREAM_OPT_LINGER, 0));
    ASSERT_TRUE(socket.GetOption(JUX_STREAM_OPT_LINGER_TIME, &value));
    EXPECT_EQ(2000u, value) << "switching linger off keeps its time";

    ASSERT_TRUE(socket.SetOption(JUX_STREAM_OPT_SEND_TIMEOUT, 2500));
    ASSERT_TRUE(socket.GetOption(JUX_STREAM_OPT_SEND_TIMEOUT, &value));
    EXPECT_EQ(2500u, value);
    // Nothing in this test sets the option: CreateHandle did so when Bind made the socket.
    ASSERT_TRUE(socket.GetOption(JUX_STREAM_OPT_NO_DELAY, &value));
    EXPECT_EQ(1u, value) << "every socket is made without delay";
    ASSERT_TRUE(socket.SetOption(JUX_STREAM_OPT_KEEP_ALIVE, 5));
    ASSERT_TRUE(socket.GetOption(JUX_STREAM_OPT_KEEP_ALIVE, &value));
    EXPECT_EQ(1u, value);

    // 8 is one past the last id. The value must come back as 0 and not keep the 1 of the read
    // before.
    EXPECT_FALSE(socket.GetOption(8, &value));
    EXPECT_EQ(0u, value);
    EXPECT_FALSE(socket.SetOption(8, 1));
    EXPECT_TRUE(socket.SetOption(-1, JUX_STREAM_OPT_KEEP_ALIVE));
    EXPECT_FALSE(socket.SetOption(-1, 8));
    // Refusing an unknown id is an answer and not a failure; a recorded error would have aborted
    // the socket.
    EXPECT_EQ(0u, socket.GetLastError());
}

TEST(TcpSocket, AFailedOptionCallIsRecordedAndAbortsTheSocket) {
    CJUXTCPSocket socket;
    ASSERT_TRUE(socket.Bind(kJUXAddressLoopback4));
    CaptureLog log;
    // Armed only after Bind, because making the handle already calls setsockopt for the no-delay
    // option and would use up the fault.
    SocketFaultGuard fail("setsockopt", 1, ENOBUFS);
    EXPECT_FALSE(socket.SetOption(JUX_STREAM_OPT_RECV_BUFFER, 4096));
    EXPECT_EQ(INVALID_SOCKET, socket.Handle());
    // Exactly one line: the abort that follows the error writes its own only at Debug level, which
    // this capture does not ask for.
    ASSERT_EQ(1u, log.Messages().size());
    EXPECT_THAT(log.Messages()[0], testing::StartsWith("Error in setsockopt. "));
}

TEST(TcpSocket, Ipv6LoopbackWhenTheSystemHasIt) {
    // Support in the system does not mean that ::1 is configured, so the failing Listen further
    // down skips the test as well.
    if (!JUXIsIPv6Supported()) GTEST_SKIP() << "no IPv6 here";
    JUXSocketAddress loopback6{};
    ASSERT_TRUE(JUXParseAddressA("::1", &loopback6, true));
    CJUXTCPSocket listener;
    if (!listener.Listen(loopback6)) GTEST_SKIP() << "::1 cannot be bound here";
    CJUXTCPSocket client;
    ASSERT_TRUE(client.ConnectAddress("::1", listener.LocalPort()));
    std::unique_ptr<CJUXTCPSocket> accepted(listener.Accept());
    ASSERT_NE(nullptr, accepted);
    EXPECT_TRUE(accepted->PeerAddress().ipv6);
    // The name joins address and port with a plain colon and no brackets, for IPv6 too.
    EXPECT_EQ(u"::1:" + vesku::test::Wide(std::to_string(client.LocalPort())), std::u16string(accepted->Name()));
}

TEST(TcpSocket, AnAbortedSocketKeepsItsNumberUntilItIsDestroyed) {
    ScriptedServer server;
    server.ExpectConnection().ExpectReset();
    auto socket = std::make_unique<CJUXTCPSocket>();
    ASSERT_TRUE(socket->ConnectAddress("127.0.0.1", server.port()));
    // Noted before the abort, since Handle answers INVALID_SOCKET afterwards.
    const int number = static_cast<int>(socket->Handle());
    ASSERT_TRUE(socket->Abort(nullptr));
    // POSIX gives out the lowest free descriptor, so if the abort had released the number, this
    // call would be the likely one to receive it.
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(number, other) << "a late call on the old number must not reach a new socket";
    ::close(other);
    // The server sees its reset while the object still lives, so the reset comes from Abort and
    // not from the destructor.
    server.WaitDone();
    socket.reset();
    // fcntl fails on a number that is not open, which shows that the placeholder is gone too.
    EXPECT_LT(fcntl(number, F_GETFD), 0) << "destroying the object frees the number";
}

TEST(TcpSocketConcurrent, AbortFromAnotherThreadEndsABlockedRead) {
    ScriptedServer server;
    server.ExpectConnection().Hold("never").ExpectReset();
    CJUXTCPSocket socket;
    ASSERT_TRUE(socket.ConnectAddress("127.0.0.1", server.port()));
    SocketFaultGuard receives("recv", 0, 0);
    // Starts as true, so the false checked below can only come from Read. It is looked at after
    // the join, so the two threads never touch it at once.
    bool read = true;
    std::thread reader([&] {
        char byte;
        DWORD count = 0;
        read = socket.Read(&byte, 1, &count);
    });
    receives.WaitUntilCallerSleeps();
    EXPECT_TRUE(socket.Abort(nullptr));
    reader.join();
    // Even if the woken recv reports 0 bytes, the read must fail: the abort recorded its error
    // first, so the 0 is not taken for the peer's orderly end.
    EXPECT_FALSE(read);
    EXPECT_EQ(JUX_E_STREAM_ABORTED, socket.GetLastError());
    server.Release("never");
    server.WaitDone();
}

TEST(TcpSocketConcurrent, AbortFromAnotherThreadEndsAConnectToAFullBacklog) {
    CJUXTCPSocket listener;
    ASSERT_TRUE(listener.Listen(kJUXAddressLoopback4));
    // A raw listener with a backlog of 0, filled until an attempt stays pending.
    const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address));
    // The class always listens with a huge backlog, so the queue that must overflow needs a raw
    // socket.
    ASSERT_EQ(0, ::listen(full, 0));
    socklen_t length = sizeof address;
    ASSERT_EQ(0, ::getsockname(full, reinterpret_cast<sockaddr*>(&address), &length));
    std::vector<int> fillers;
    for (;;) {
        // Non-blocking, so connect returns at once and the poll below can tell a finished attempt
        // from a pending one.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        fillers.push_back(fd);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        pollfd done{fd, POLLOUT, 0};
        // A result of 0 means that this attempt is neither connected nor refused: the queue is
        // full, and the next connect will hang. The bound of 64 stops the loop on a system that
        // never fills up.
        if (::poll(&done, 1, 0) == 0) break;
        ASSERT_LT(fillers.size(), 64u);
    }

    CJUXTCPSocket socket;
    // The sleeping point watched is poll and not connect, since that is where the waiting connect
    // is expected to rest.
    SocketFaultGuard waits("poll", 0, 0);
    bool connected = true;
    // getsockname delivers the port in network byte order, while Connect takes it in host order.
    std::thread connector([&] { connected = socket.Connect(kJUXAddressLoopback4, ntohs(address.sin_port)); });
    waits.WaitUntilCallerSleeps();
    EXPECT_TRUE(socket.Abort(u"Cancelled."));
    connector.join();
    EXPECT_FALSE(connected);
    EXPECT_EQ(JUX_E_STREAM_ABORTED, socket.GetLastError());
    for (int fd : fillers) ::close(fd);
    ::close(full);
}

}  // namespace

namespace {

// Stands for a proxy attempt during which another thread cancels the connect.
class CancellingProxy : public CJUXINetProxy {
public:
    // Aborts in the middle of the connect, when the socket has no handle: the reset finds nothing
    // and only the remembered cancel remains. Returning false then invites the caller to connect
    // directly, which is the step that must not happen.
    bool ConnectSocket(CJUXStream* socket, const JUXUrl&) override {
        ++attempts;
        socket->Abort(u"Cancelled.");
        return false;
    }
    int attempts = 0;
};

// A listening socket polls as readable when a connection waits to be accepted. The time-out of 0
// only looks, and the connection stays in the queue.
bool ConnectionWaiting(CJUXTCPSocket& listener) {
    pollfd ready{static_cast<int>(listener.Handle()), POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
}

TEST(TcpSocket, WaitingOnANeverOpenedSocketFailsAtOnce) {
    CaptureLog log;
    CJUXTCPSocket socket;
    ASSERT_TRUE(socket.WaitAvailable(0)) << "a failed wait answers true";
    EXPECT_EQ(JUXMapSocketError(WSAENOTSOCK), socket.GetLastError());
    EXPECT_THAT(log.Messages(), Contains(testing::StartsWith("Error in select.")));
    CJUXTCPSocket other;
    // Polling no descriptor with an endless wait would hang the test, so returning at all is the
    // point here.
    EXPECT_TRUE(other.WaitAvailable(INFINITE)) << "a wait without end returns at once too";
    EXPECT_NE(0u, other.GetLastError());
}

TEST(TcpSocket, AnAbortBeforeTheConnectionExistsEndsTheNextConnect) {
    CJUXTCPSocket listener;
    ASSERT_TRUE(listener.Listen(kJUXAddressLoopback4));
    CJUXTCPSocket socket;
    // False only says that there was no handle to reset. The cancel is still remembered, because
    // this socket has never had a connection.
    EXPECT_FALSE(socket.Abort(nullptr)) << "nothing to reset yet";
    EXPECT_FALSE(socket.ConnectAddress("127.0.0.1", listener.LocalPort()));
    EXPECT_EQ(JUX_E_STREAM_ABORTED, socket.GetLastError());
    EXPECT_FALSE(ConnectionWaiting(listener)) << "the cancelled connect never reached the server";

    // The first connect used up the cancel when its scope ended, and the error it left is cleared
    // as the new attempt starts.
    EXPECT_TRUE(socket.ConnectAddress("127.0.0.1", listener.LocalPort())) << "the cancel ended one connect only";
    EXPECT_TRUE(ConnectionWaiting(listener));
}

TEST(TcpSocket, AnAbortDuringTheProxyAttemptIsNotLostToTheDirectConnection) {
    CJUXTCPSocket listener;
    ASSERT_TRUE(listener.Listen(kJUXAddressLoopback4));
    CancellingProxy proxy;
    // The two entry points reach the proxy by different calls, and by name Connect runs nested
    // inside ConnectAddress, where the cancel has to survive the inner scope.
    for (const bool byName : {true, false}) {
        SCOPED_TRACE(byName ? "ConnectAddress" : "Connect");
        CJUXTCPSocket socket(&proxy);
        const bool connected = byName ? socket.ConnectAddress("127.0.0.1", listener.LocalPort())
                                      : socket.Connect(kJUXAddressLoopback4, listener.LocalPort());
        EXPECT_FALSE(connected);
        EXPECT_EQ(JUX_E_STREAM_ABORTED, socket.GetLastError());
        EXPECT_FALSE(ConnectionWaiting(listener)) << "no direct connection after the cancel";
    }
    // One offer for each of the two connects. It would be 3 if ConnectAddress let its nested
    // Connect ask the proxy again.
    EXPECT_EQ(2, proxy.attempts);
}

}  // namespace
