/*
 * Runs the Winsock-style calls against real loopback sockets and checks both their results and the
 * error codes they leave. A test usually scripts what the peer will expect and send, connects to
 * its port, plays the client's side and then waits for the script to end before it closes. System
 * calls that are hard to make fail, and name lookups, are replaced by doubles for the life of a
 * local object. The concurrent tests use the same doubles to learn when another thread is blocked,
 * so they need no sleeps. The last two tests check the scripted peer itself.
 */
#include "platform/sockets/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/base/last_error.h"
#include "tests/support/scripted_server.h"
#include "tests/support/socket_doubles.h"

namespace {

namespace ws = vesku::platform::winsock;
using vesku::test::ResolverDouble;
using vesku::test::ScriptedServer;
using vesku::test::SocketFaultGuard;

// Takes the port in host order and converts it here. Port 0 lets bind choose a free one, which
// getsockname then reports.
sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Uses EXPECT because ASSERT cannot leave a function that returns a value. After a failed connect
// the socket is still returned, and the caller closes it in either case.
SOCKET ConnectTo(uint16_t port) {
    const SOCKET s = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(INVALID_SOCKET, s);
    const sockaddr_in address = Loopback(port);
    EXPECT_EQ(0, ws::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    return s;
}

// Blocks until the peer ends its sending side. The loop stops on 0 and on SOCKET_ERROR alike, so
// the check after it separates an orderly end from a failure.
std::string ReceiveAll(SOCKET s) {
    std::string all;
    char buffer[256];
    int got;
    while ((got = ws::recv(s, buffer, sizeof buffer, 0)) > 0) all.append(buffer, static_cast<size_t>(got));
    EXPECT_EQ(0, got) << WSAGetLastError();
    return all;
}

// A SOCKET here holds the descriptor number itself, so it can be passed to fcntl after a cast.
bool IsCloseOnExec(SOCKET s) { return (fcntl(static_cast<int>(s), F_GETFD) & FD_CLOEXEC) != 0; }

// A port with a bound socket that does not listen: connecting to it is refused at once.
struct RefusingPort {
    // Kept open for the object's whole life: while the port stays bound, the system does not give
    // it to another socket that might listen on it.
    SOCKET s = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    uint16_t port = 0;
    RefusingPort() {
        sockaddr_in address = Loopback(0);
        ws::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        int length = sizeof address;
        ws::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~RefusingPort() { closesocket(s); }
};

TEST(Socket, TalksToAPeerThatHalfClosesAndStillReceivesAfterwards) {
    ScriptedServer server;
    // The script's order matters: the peer ends its sending side first and only then expects
    // "more", so that text must travel on a connection that is already half closed.
    server.ExpectConnection().Expect("hello").Send("answer").ShutdownSend().Expect("more").ExpectEnd();
    const SOCKET s = ConnectTo(server.port());
    EXPECT_TRUE(IsCloseOnExec(s));
    ASSERT_EQ(5, ws::send(s, "hello", 5, 0));
    EXPECT_EQ("answer", ReceiveAll(s)) << "the peer's half-close reads as 0 bytes after its data";
    EXPECT_EQ(4, ws::send(s, "more", 4, 0)) << "our direction stays open";
    // Ends our direction, which the peer's ExpectEnd is waiting for. Without it WaitDone would
    // have nothing to finish on.
    EXPECT_EQ(0, ws::shutdown(s, SD_SEND));
    server.WaitDone();
    EXPECT_EQ(0, closesocket(s));
}

TEST(Socket, ThePeersResetFailsReceiveAndLaterSendsWithConnectionResetAndNoSignal) {
    ScriptedServer server;
    server.ExpectConnection().Expect("x").Reset();
    const SOCKET s = ConnectTo(server.port());
    ASSERT_EQ(1, ws::send(s, "x", 1, 0));
    // Waiting for the script to end makes sure that the peer has reset the connection before the
    // receive looks for it.
    server.WaitDone();
    char buffer[8];
    EXPECT_EQ(SOCKET_ERROR, ws::recv(s, buffer, sizeof buffer, 0));
    EXPECT_EQ(static_cast<int>(WSAECONNRESET), WSAGetLastError());
    // Without MSG_NOSIGNAL this send would end the test binary with SIGPIPE.
    for (int i = 0; i < 2; ++i) {
        // Linux reports the reset once, to the receive above, and answers later sends with EPIPE.
        // Callers must still see WSAECONNRESET, and see it every time, hence two rounds.
        EXPECT_EQ(SOCKET_ERROR, ws::send(s, "y", 1, 0));
        EXPECT_EQ(static_cast<int>(WSAECONNRESET), WSAGetLastError());
    }
    closesocket(s);
}

TEST(Socket, SendAfterOurOwnShutdownIsRefusedAsShutDown) {
    ScriptedServer server;
    server.ExpectConnection().ExpectEnd();
    const SOCKET s = ConnectTo(server.port());
    ASSERT_EQ(0, ws::shutdown(s, SD_SEND));
    // Linux answers with EPIPE here as well, but this time we closed the direction ourselves. The
    // code must be WSAESHUTDOWN, not the connection reset of the test above.
    EXPECT_EQ(SOCKET_ERROR, ws::send(s, "y", 1, 0));
    EXPECT_EQ(static_cast<int>(WSAESHUTDOWN), WSAGetLastError());
    server.WaitDone();
    closesocket(s);
}

TEST(Socket, ConnectingToAPortWithoutListenerIsRefused) {
    RefusingPort refusing;
    const SOCKET s = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in address = Loopback(refusing.port);
    EXPECT_EQ(SOCKET_ERROR, ws::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    EXPECT_EQ(static_cast<int>(WSAECONNREFUSED), WSAGetLastError());
    // The connect wrapper waits in poll, so the descriptor's mode matters. A failed connect must
    // not leave O_NONBLOCK set, or later receives would return at once instead of waiting.
    EXPECT_EQ(0, fcntl(static_cast<int>(s), F_GETFL) & O_NONBLOCK) << "the socket is blocking again";
    closesocket(s);
}

TEST(Socket, TimeOptionsAreMillisecondsAndARanOutReceiveIsATimeOut) {
    ScriptedServer server;
    // The peer stays connected but silent until Release, so the receive below can end only by its
    // time limit.
    server.ExpectConnection().Hold("end");
    const SOCKET s = ConnectTo(server.port());
    for (int name : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        // Linux keeps these options as seconds and microseconds: 1500 becomes 1 s and 500000 us
        // and must read back as 1500. A conversion that dropped the fraction would give 1000.
        const DWORD set = 1500;
        ASSERT_EQ(0, ws::setsockopt(s, SOL_SOCKET, name, reinterpret_cast<const char*>(&set), sizeof set));
        DWORD got = 0;
        int length = sizeof got;
        ASSERT_EQ(0, ws::getsockopt(s, SOL_SOCKET, name, reinterpret_cast<char*>(&got), &length));
        EXPECT_EQ(1500u, got);
        EXPECT_EQ(static_cast<int>(sizeof(DWORD)), length);
    }
    // The shortest limit that still is one, since 0 means to wait forever.
    const DWORD shortest = 1;
    ws::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&shortest), sizeof shortest);
    char buffer[4];
    EXPECT_EQ(SOCKET_ERROR, ws::recv(s, buffer, sizeof buffer, 0));
    EXPECT_EQ(static_cast<int>(WSAETIMEDOUT), WSAGetLastError());
    server.Release("end");
    server.WaitDone();
    closesocket(s);
}

TEST(Socket, ListenAcceptAndPeekOnLoopback) {
    const SOCKET listener = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = Loopback(0);
    ASSERT_EQ(0, ws::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ws::listen(listener, 4));
    int length = sizeof address;
    ASSERT_EQ(0, ws::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    // One thread can play both sides, because the system completes the connection into the
    // listener's queue before accept is called.
    const SOCKET client = ConnectTo(ntohs(address.sin_port));
    sockaddr_storage peer{};
    // Goes in as the room available and comes back as the size used, here that of a sockaddr_in.
    int peerLength = sizeof peer;
    const SOCKET accepted = ws::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    ASSERT_NE(INVALID_SOCKET, accepted);
    EXPECT_TRUE(IsCloseOnExec(accepted));
    EXPECT_EQ(static_cast<int>(sizeof(sockaddr_in)), peerLength);

    // The first poll has a timeout of 0 and must return at once with nothing ready. The second
    // waits without limit, so it does not depend on how fast the bytes arrive.
    WSAPOLLFD wait{accepted, POLLIN, 0};
    EXPECT_EQ(0, WSAPoll(&wait, 1, 0)) << "nothing to read yet";
    ASSERT_EQ(3, ws::send(client, "abc", 3, 0));
    EXPECT_EQ(1, WSAPoll(&wait, 1, -1));
    EXPECT_NE(0, wait.revents & POLLIN);
    char buffer[8];
    EXPECT_EQ(3, ws::recv(accepted, buffer, sizeof buffer, MSG_PEEK));
    EXPECT_EQ(3, ws::recv(accepted, buffer, sizeof buffer, 0)) << "a peek leaves the bytes in place";
    EXPECT_EQ("abc", std::string(buffer, 3));
    for (SOCKET s : {client, accepted, listener}) EXPECT_EQ(0, closesocket(s));
}

TEST(SocketConcurrent, AbortWakesABlockedReceiveResetsThePeerAndKeepsTheNumberTaken) {
    ScriptedServer server;
    server.ExpectConnection().Expect("go").ExpectReset();
    const SOCKET s = ConnectTo(server.port());
    int result = 0;
    int error = 0;
    // With 0 and 0 the guard makes no call fail. It only watches recv, so that the test can tell
    // when the reader is inside it.
    SocketFaultGuard receives("recv", 0, 0);
    std::thread reader([&] {
        char buffer[8];
        result = ws::recv(s, buffer, sizeof buffer, 0);
        // The last error belongs to the thread that made the call, so the reader has to fetch it
        // itself. The main thread reads both variables only after join.
        error = WSAGetLastError();
    });
    // Without this wait the abort could come before the receive, and the test would no longer show
    // that a blocked call is woken.
    receives.WaitUntilCallerSleeps();
    // Moves the peer on from Expect("go") to ExpectReset, and shows that sending works while
    // another thread is blocked in a receive.
    ASSERT_EQ(2, ws::send(s, "go", 2, 0));
    EXPECT_EQ(0, ws::AbortSocket(s));
    reader.join();
    EXPECT_EQ(SOCKET_ERROR, result) << "the reader must not see an orderly end";
    EXPECT_NE(0, error);
    server.WaitDone();

    // The number is still ours: a new socket gets another one, and a late call on it fails.
    const SOCKET other = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Abort ends the connection but leaves the descriptor open until closesocket. Were the number
    // free, the new socket could get it, and a late call by the old user would reach a stranger's
    // connection.
    EXPECT_NE(s, other);
    char buffer[4];
    EXPECT_EQ(SOCKET_ERROR, ws::recv(s, buffer, sizeof buffer, 0));
    EXPECT_EQ(SOCKET_ERROR, ws::send(s, "z", 1, 0));
    EXPECT_EQ(0, closesocket(s));
    EXPECT_EQ(0, closesocket(other));
}

TEST(SocketConcurrent, AbortWakesAConnectWaitingOnAFullBacklog) {
    const SOCKET listener = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = Loopback(0);
    ASSERT_EQ(0, ws::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    // A backlog of 0 keeps the queue short, so few connections are needed to fill it. The loop
    // finds the real limit instead of assuming one.
    ASSERT_EQ(0, ws::listen(listener, 0));
    int length = sizeof address;
    ASSERT_EQ(0, ws::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    // Fill the accept queue: connect without waiting until one attempt stays pending, which shows
    // that the listener takes no more.
    std::vector<int> fillers;
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        fillers.push_back(fd);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        // A finished attempt is writable, so a poll result of 0 with no waiting means that this
        // one is still pending and the queue is full. The pending socket stays open with the
        // others to keep it so.
        pollfd done{fd, POLLOUT, 0};
        if (::poll(&done, 1, 0) == 0) break;
        // Stops the loop if the queue never seems full, instead of opening descriptors without
        // end.
        ASSERT_LT(fillers.size(), 64u) << "the listener never stopped taking connections";
    }

    const SOCKET s = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    int result = 0;
    // Watches poll rather than connect, because that is the call in which the connecting thread
    // sleeps.
    SocketFaultGuard waits("poll", 0, 0);
    std::thread connector(
        [&] { result = ws::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address); });
    waits.WaitUntilCallerSleeps();
    EXPECT_EQ(0, ws::AbortSocket(s));
    connector.join();
    // result started at 0, the value for success, so SOCKET_ERROR can only come from the woken
    // connect.
    EXPECT_EQ(SOCKET_ERROR, result);
    closesocket(s);
    // These were opened with the system's own call, not through the wrapper, and are closed the
    // same way.
    for (int fd : fillers) ::close(fd);
    closesocket(listener);
}

TEST(Socket, AbortOfAClosedNumberFails) {
    // Nothing may open a descriptor between closesocket and AbortSocket. The system reuses the
    // lowest free number, and the abort would then hit a live socket.
    const SOCKET s = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(0, closesocket(s));
    EXPECT_EQ(SOCKET_ERROR, ws::AbortSocket(s));
    EXPECT_EQ(static_cast<int>(WSAEBADF), WSAGetLastError());
}

TEST(Socket, AFailedSystemCallLeavesItsMappedCode) {
    // Makes the first socket call fail with EMFILE, as if the process had no descriptors left.
    // Later calls reach the system, and failures() counts only those that were made to fail.
    SocketFaultGuard sockets("socket", 1, EMFILE);
    EXPECT_EQ(INVALID_SOCKET, ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    EXPECT_EQ(static_cast<int>(WSAEMFILE), WSAGetLastError());
    EXPECT_EQ(1, sockets.failures());
    const SOCKET s = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(INVALID_SOCKET, s) << "only the first call fails";
    closesocket(s);
}

// Chooses the address structure by family, and takes whatever is not AF_INET as IPv6.
// INET6_ADDRSTRLEN is room enough for either form.
std::string Text(const addrinfo* entry) {
    char text[INET6_ADDRSTRLEN] = {};
    if (entry->ai_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, text, sizeof text);
    } else {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr, text, sizeof text);
    }
    return text;
}

TEST(SocketResolver, LooksNamesUpThroughTheDoubleAndMapsItsFailures) {
    ResolverDouble resolver;
    // The IPv6 address comes first on purpose: the list must keep the resolver's order and not be
    // sorted by family.
    resolver.Answer("svc.test", {"::1", "127.0.0.1"});
    resolver.Fail("flaky.test", EAI_AGAIN);
    resolver.Fail("broken.test", EAI_FAIL);

    addrinfo* list = nullptr;
    ASSERT_EQ(0, ws::getaddrinfo("svc.test", nullptr, nullptr, &list));
    ASSERT_NE(nullptr, list);
    ASSERT_NE(nullptr, list->ai_next);
    EXPECT_EQ("::1", Text(list));
    EXPECT_EQ("127.0.0.1", Text(list->ai_next));
    ws::freeaddrinfo(list);

    const struct {
        const char* name;
        int flags;
        DWORD code;
    } failures[] = {
        {"unknown.test", 0, WSAHOST_NOT_FOUND},
        {"flaky.test", 0, WSATRY_AGAIN},
        {"broken.test", 0, WSANO_RECOVERY},
        {"svc.test", AI_NUMERICHOST, WSAHOST_NOT_FOUND},
    };
    // Each failure must give its code twice, as the result and as the last error. In the row for
    // "svc.test" the name is known, but AI_NUMERICHOST permits only address text, so it is not
    // found.
    for (const auto& c : failures) {
        addrinfo hints{};
        hints.ai_flags = c.flags;
        // A pointer that is neither null nor valid, so the null expected afterwards proves that a
        // failed lookup clears the output.
        list = reinterpret_cast<addrinfo*>(1);
        EXPECT_EQ(static_cast<int>(c.code), ws::getaddrinfo(c.name, nullptr, &hints, &list)) << c.name;
        EXPECT_EQ(static_cast<int>(c.code), WSAGetLastError()) << c.name;
        EXPECT_EQ(nullptr, list) << c.name;
    }
    // Twice for "svc.test": the successful lookup and the numeric-only one. With the other three
    // names that makes 5, so failed lookups are not retried, not even the temporary one.
    EXPECT_EQ(2, resolver.lookups("svc.test"));
    EXPECT_EQ(5, resolver.lookups());
}

TEST(SocketResolver, WideLookupGivesTheSameAddressesInOrder) {
    ResolverDouble resolver;
    resolver.Answer("svc.test", {"10.1.2.3", "fe80::2"});
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    ADDRINFOW* list = nullptr;
    ASSERT_EQ(0, GetAddrInfoW(u"svc.test", nullptr, &hints, &list));
    ASSERT_NE(nullptr, list);
    ASSERT_EQ(AF_INET, list->ai_family);
    EXPECT_EQ(htonl(0x0A010203u), reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr);
    ASSERT_NE(nullptr, list->ai_next);
    EXPECT_EQ(AF_INET6, list->ai_next->ai_family);
    EXPECT_EQ(nullptr, list->ai_next->ai_next);
    FreeAddrInfoW(list);

    hints.ai_family = AF_INET6;
    ASSERT_EQ(0, GetAddrInfoW(u"svc.test", nullptr, &hints, &list));
    EXPECT_EQ(AF_INET6, list->ai_family) << "the family hint filters";
    EXPECT_EQ(nullptr, list->ai_next);
    FreeAddrInfoW(list);
    EXPECT_EQ(static_cast<int>(WSAHOST_NOT_FOUND), GetAddrInfoW(u"nope.test", nullptr, nullptr, &list));
}

TEST(SocketResolver, NumericTextOfAnAddressAndItsBufferLimit) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::17", &v6.sin6_addr);
    const sockaddr_in v4 = Loopback(80);
    const struct {
        const sockaddr* address;
        socklen_t length;
        const char* text;
    } cases[] = {
        {reinterpret_cast<const sockaddr*>(&v6), sizeof v6, "2001:db8::17"},
        {reinterpret_cast<const sockaddr*>(&v4), sizeof v4, "127.0.0.1"},
    };
    // Each address goes through the narrow and the wide call, first with ample room and then with
    // exactly one character too little.
    for (const auto& c : cases) {
        char narrow[64];
        ASSERT_EQ(0, ws::getnameinfo(c.address, c.length, narrow, sizeof narrow, nullptr, 0, NI_NUMERICHOST));
        EXPECT_STREQ(c.text, narrow);
        WCHAR wide[64];
        ASSERT_EQ(0, GetNameInfoW(c.address, c.length, wide, 64, nullptr, 0, NI_NUMERICHOST));
        // Widens the expected text character by character, which is enough because numeric
        // addresses are plain ASCII.
        EXPECT_EQ(std::u16string(c.text, c.text + strlen(c.text)), std::u16string(wide));

        const DWORD tooSmall = static_cast<DWORD>(strlen(c.text));  // no room for the terminator
        EXPECT_EQ(static_cast<int>(ERROR_INSUFFICIENT_BUFFER),
                  ws::getnameinfo(c.address, c.length, narrow, tooSmall, nullptr, 0, NI_NUMERICHOST));
        // The buffer still held the full address from the call that succeeded, so the empty string
        // shows that the failing call cleared it and left no old or cut text.
        EXPECT_STREQ("", narrow);
        EXPECT_EQ(static_cast<int>(ERROR_INSUFFICIENT_BUFFER),
                  GetNameInfoW(c.address, c.length, wide, tooSmall, nullptr, 0, NI_NUMERICHOST));
        EXPECT_EQ(u"", std::u16string(wide));
    }
}

// The scripted server is the peer of every protocol test, so its own matching is checked here.
TEST(ScriptedServerPeer, MatchesHeadsCountsBytesSendsInPiecesAndKeepsTranscripts) {
    ScriptedServer server;
    // The head ends at the blank line and ExpectBytes(3) takes the "abc" after it, although the
    // client sends both in one call.
    server.ExpectConnection()
        .ExpectHead("GET / HTTP/1.1\r\nHost: h\r\n\r\n")
        .ExpectBytes(3)
        .Send("0123456789", 3)
        .Close();
    const SOCKET s = ConnectTo(server.port());
    const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\nabc";
    ASSERT_EQ(static_cast<int>(request.size()), ws::send(s, request.data(), static_cast<int>(request.size()), 0));
    // However the reply is divided on the way, ReceiveAll joins the parts until Close ends the
    // stream.
    EXPECT_EQ("0123456789", ReceiveAll(s));
    server.WaitDone();
    EXPECT_EQ(request, server.Received(0));
    EXPECT_EQ(1, server.connections());
    closesocket(s);
}

TEST(ScriptedServerPeer, ReportsAMismatchAnUnusedScriptAndAnUnscriptedConnection) {
    // The macro passes only if the block gives exactly one non-fatal failure containing the text.
    // It sees failures of the current thread only, so the server has to report its own on the
    // test's thread.
    EXPECT_NONFATAL_FAILURE(
        {
            ScriptedServer server;
            server.ExpectConnection().Expect("right");
            const SOCKET s = ConnectTo(server.port());
            ws::send(s, "wrong", 5, 0);
            server.WaitDone();
            closesocket(s);
        },
        "expected \"right\", got \"wrong\"");
    // Nobody connects and nothing waits, so the unused script has to be reported when the server
    // is destroyed at the end of the block.
    EXPECT_NONFATAL_FAILURE(
        {
            ScriptedServer server;
            server.ExpectConnection().Expect("x");
        },
        "never came");
    // The first connection uses up the script. The second is made only after that, and the receive
    // on it waits until the server has dealt with it, so Finish cannot run too early.
    EXPECT_NONFATAL_FAILURE(
        {
            ScriptedServer server;
            server.ExpectConnection().Close();
            const SOCKET first = ConnectTo(server.port());
            server.WaitDone();
            const SOCKET second = ConnectTo(server.port());
            char byte;
            ws::recv(second, &byte, 1, 0);  // the server closes what it did not expect
            server.Finish();
            closesocket(first);
            closesocket(second);
        },
        "was not scripted");
}

}  // namespace
