// The KP2P client against a recording callback, loopback UDP and TCP peers and the fake clock.
#include "transport/kp2p_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/handle.h"
#include "runtime/net/tcp_socket.h"
#include "runtime/system/error.h"
#include "tests/support/capture_log.h"
#include "tests/support/fake_clock.h"
#include "transport/zelv/zelv_connection.h"
#include "transport/zelv/zelv_library.h"

namespace {

using Bytes = std::vector<BYTE>;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using vesku::test::CaptureLog;
using vesku::test::FakeClock;

// What the client reported, in order.
class RecordingCB : public IJUXKP2PClientCB {
public:
    // One OnP2PStream call as it came. The record owns the stream pointer from then on, so a test
    // borrows it and must not delete it.
    struct Stream {
        uint64_t clientId;
        CJUXStream* stream;
        bool isZelv;
    };

    // Deleting here means each stream lives as long as the record, so tests can read and write
    // through it until the end of the scope.
    ~RecordingCB() {
        for (const Stream& s : streams) delete s.stream;
    }
    // The bytes are copied before the call returns, so the record does not depend on how long the
    // client keeps its buffer. Returning 0 tells the client that the send succeeded.
    DWORD SendP2PData(const BYTE* bytes, size_t length) override {
        std::lock_guard guard(lock);
        packets.emplace_back(bytes, bytes + length);
        changed.notify_all();
        return 0;
    }
    void OnNATDiscoveryFailed() override {
        Note([&] { ++natFailed; });
    }
    void OnNATDiscoverySucceeded() override {
        Note([&] { ++natSucceeded; });
    }
    void OnP2PStream(uint64_t clientId, CJUXStream* stream, bool isZelv) override {
        Note([&] { streams.push_back({clientId, stream, isZelv}); });
    }
    void OnP2PStreamFailed(uint64_t clientId) override {
        Note([&] { failed.push_back(clientId); });
    }

    // Waits for a condition on the record (no time limit: a fault shows as the test's own time-out).
    void WaitFor(const std::function<bool()>& done) {
        // The condition runs with the lock held, so it must read the fields directly. Calling
        // PacketCount() or Packets() inside it would lock the same non-recursive mutex again and
        // hang.
        std::unique_lock guard(lock);
        changed.wait(guard, done);
    }
    // The lock is released between the wait and the read. That does no harm because packets are
    // appended and not removed, so an index that was once valid stays valid.
    Bytes WaitPacket(size_t index) {
        WaitFor([&] { return packets.size() > index; });
        std::lock_guard guard(lock);
        return packets[index];
    }
    size_t PacketCount() {
        std::lock_guard guard(lock);
        return packets.size();
    }
    std::vector<Bytes> Packets() {
        std::lock_guard guard(lock);
        return packets;
    }

    // Guards the record below. Calls may come from the client's own threads as well as from the
    // test thread, and each change signals the condition variable so that WaitFor looks again.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Bytes> packets;
    int natFailed = 0;
    int natSucceeded = 0;
    std::vector<Stream> streams;
    std::vector<uint64_t> failed;

private:
    // Runs the change under the lock and then wakes the waiters, so a waiter sees the change
    // either whole or not at all.
    template <class F>
    void Note(F f) {
        std::lock_guard guard(lock);
        f();
        changed.notify_all();
    }
};

// ---- Building server packets by hand (big-endian fields, reversed addresses where the format says so) ----

struct PacketBuilder {
    // Holds the fields only. The header is added by Packet(), because its length is known once the
    // payload is complete.
    Bytes payload;
    // Each append returns the builder, so a packet reads as one chain of fields in wire order.
    PacketBuilder& U8(BYTE v) {
        payload.push_back(v);
        return *this;
    }
    // High byte first: U16(0x9C40) appends 9C 40. U32 and U64 are built from this, so they come
    // out big-endian as well.
    PacketBuilder& U16(uint16_t v) { return U8(BYTE(v >> 8)).U8(BYTE(v)); }
    PacketBuilder& U32(uint32_t v) { return U16(uint16_t(v >> 16)).U16(uint16_t(v)); }
    PacketBuilder& U64(uint64_t v) { return U32(uint32_t(v >> 32)).U32(uint32_t(v)); }
    PacketBuilder& Reversed(uint32_t v) { return U8(BYTE(v)).U8(BYTE(v >> 8)).U8(BYTE(v >> 16)).U8(BYTE(v >> 24)); }
    // A socket id is two 32-bit halves. In an open or connect order a second half of 0 asks for a
    // new socket, and the client's reply carries the half it chose.
    PacketBuilder& Id(uint32_t first, uint32_t second) { return U32(first).U32(second); }
    PacketBuilder& Blob(const Bytes& b) {
        // Lengths below 128 take one varint byte.
        U8(BYTE(b.size()));
        // The length prefix counts the blob alone: a ping is 13 bytes (9 of header, 4 of id), so
        // Blob(Ping(1)) appends the byte 13 and then those 13 bytes.
        payload.insert(payload.end(), b.begin(), b.end());
        return *this;
    }
    // Puts a 9-byte header before the payload: four zero bytes, a big-endian length and the type.
    // The type therefore sits at index 8 and the payload starts at index 9, which are the offsets
    // the tests read replies by.
    Bytes Packet(BYTE type) const {
        Bytes out{0, 0, 0, 0};
        // Counts everything after the four zero bytes: 4 for the length field itself, 1 for the
        // type, and the payload. A ping with its 4-byte id has length 9 and is 13 bytes in all.
        const uint32_t length = uint32_t(payload.size() + 5);
        out.push_back(BYTE(length >> 24));
        out.push_back(BYTE(length >> 16));
        out.push_back(BYTE(length >> 8));
        out.push_back(BYTE(length));
        out.push_back(type);
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }
};

// In host order; socket calls need htonl, while V4() and the packet builder split it into bytes
// themselves.
constexpr uint32_t kLoopback = 0x7F000001;

Bytes Ping(uint32_t id) { return PacketBuilder().U32(id).Packet(26); }

// The address bytes are stored in network order, and the rest of the structure is zeroed so that
// comparisons do not meet leftover memory.
JUXSocketAddress V4(uint32_t hostOrder) {
    JUXSocketAddress a{};
    a.bytes[0] = BYTE(hostOrder >> 24);
    a.bytes[1] = BYTE(hostOrder >> 16);
    a.bytes[2] = BYTE(hostOrder >> 8);
    a.bytes[3] = BYTE(hostOrder);
    return a;
}

// A plain datagram socket on 127.0.0.1 that reports each datagram's TTL.
class UdpPeer {
public:
    // Port 0 lets the system choose a free port, which getsockname then reads back. With a fixed
    // port the bind can fail, and Bound() tells the caller so.
    explicit UdpPeer(uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        // The TTL arrives as a control message beside the datagram, and the system adds it only if
        // this option was set on the receiving socket.
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        a.sin_port = htons(port);
        // A failed bind is recorded rather than treated as a test failure, because
        // ConsecutivePeers probes for free ports this way.
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        socklen_t length = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
    }
    ~UdpPeer() { ::close(fd_); }
    bool Bound() const { return bound_; }
    uint16_t Port() const { return port_; }

    // The TTL stays -1 if no TTL control message came with the datagram, so it cannot be mistaken
    // for a real value.
    struct Datagram {
        Bytes bytes;
        int ttl = -1;
    };
    // The next datagram; waits (the test's own time-out bounds a fault).
    Datagram Receive() { return *Take(-1); }
    // A datagram already queued, or none.
    std::optional<Datagram> Queued() { return Take(0); }
    // Sends from the bound socket, so the receiver sees Port() as the source port; the ping
    // reports are compared against that.
    void SendTo(uint16_t port, const Bytes& bytes) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        a.sin_port = htons(port);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }

private:
    // A time-out of -1 waits without limit and 0 just looks at the queue. The result is empty when
    // nothing is there or when a call fails.
    std::optional<Datagram> Take(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
        Datagram d;
        // Room for datagrams far larger than those used here. The vector is cut to the received
        // length afterwards, so whole datagrams can be compared with ==.
        d.bytes.resize(2048);
        iovec io{d.bytes.data(), d.bytes.size()};
        // Control messages are read in place as cmsghdr structures, so the plain char buffer needs
        // their alignment.
        alignas(cmsghdr) char control[64];
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof(control);
        const ssize_t n = ::recvmsg(fd_, &m, 0);
        if (n < 0) return std::nullopt;
        d.bytes.resize(size_t(n));
        // The TTL is found by level and type, not by position. It is copied out with memcpy
        // because CMSG_DATA is not promised to be aligned for an int.
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) memcpy(&d.ttl, CMSG_DATA(c), sizeof(int));
        }
        return d;
    }

    int fd_ = -1;
    bool bound_ = false;
    uint16_t port_ = 0;
};

// Three consecutive free ports, 40000-40002 when they are free.
std::vector<std::unique_ptr<UdpPeer>> ConsecutivePeers(int count) {
    // Each attempt starts 97 ports further on: for three peers 40000 to 40002, then 40097 to
    // 40099, and so on. One busy port spoils just its own group.
    for (uint32_t first = 40000; first < 60000; first += 97) {
        std::vector<std::unique_ptr<UdpPeer>> peers;
        for (int i = 0; i < count; ++i) {
            auto peer = std::make_unique<UdpPeer>(uint16_t(first + i));
            // Leaving early makes the group too small, so it is not returned. Its sockets close
            // when the vector goes out of scope, before the next group is tried.
            if (!peer->Bound()) break;
            peers.push_back(std::move(peer));
        }
        if (int(peers.size()) == count) return peers;
    }
    // An empty result means that no free group was found; the caller must check the size before it
    // indexes.
    return {};
}

// A TCP listener on 127.0.0.1 whose accept queue is full: further connects to it stay in progress, as to a
// peer that never answers.
class StuckListener {
public:
    StuckListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(listener_, 0);
        // After this call the address holds the port the system chose, which the filler connection
        // below needs to reach this listener.
        socklen_t length = sizeof(a);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        // A backlog of 0 queues one connection; it is never accepted.
        filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    ~StuckListener() {
        ::close(filler_);
        ::close(listener_);
    }
    uint16_t Port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    uint16_t port_ = 0;
};

// Spins until the count reaches the value (the thread that moves it is running).
void WaitCount(const std::function<uint64_t()>& count, uint64_t value) {
    while (count() < value) std::this_thread::yield();
}

// Sets up the ZELV library around each test and holds one client with its recording callback. The
// client works on its own threads while the test moves time by hand and waits on the client's
// counters, so no test here depends on how fast a thread runs.
class KP2PClientTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(JUXZELVInit(0x80000, 0x400000), 1); }
    // The client goes first because its tunnel and connections live in the ZELV library, which
    // must still be up while they are closed.
    void TearDown() override {
        client.reset();
        JUXZELVCleanup();
    }
    // A client listening on 127.0.0.1 under the id.
    void StartListening(uint64_t id = 5, uint32_t address = kLoopback) {
        // The order matters: the started client waits for an address, and SetLocalAddress then
        // lets it bind. When this helper returns, the bound port and the tunnel can be used.
        client = std::make_unique<CJUXKP2PClient>(&cb);
        ASSERT_EQ(client->Start(), 0u);
        client->SetLocalAddress(V4(address), id);
        WaitBound(address);
    }
    // Checks three things because they need not change together. The port shows that a socket is
    // bound, the address tells a new socket from the one before it, and the tunnel id shows that
    // ZELV is attached. The clock need not move for a first bind.
    void WaitBound(uint32_t address) {
        while (client->BoundPort() == 0 || !JUXAddressEquals(client->BoundAddress(), V4(address)) ||
               client->TunnelId() == 0) {
            std::this_thread::yield();
        }
    }
    // The message is handled on the calling thread. A ping list pauses on the fake clock inside
    // this call, so a test that has to advance the clock must make the call from another thread.
    DWORD Handle(const Bytes& packet, HANDLE stop = nullptr) {
        return client->HandleControlMessage(packet.data(), packet.size(), stop);
    }

    // Members are destroyed in reverse order, so the client goes before the record it reports to,
    // and the clock outlives both.
    FakeClock clock;
    RecordingCB cb;
    std::unique_ptr<CJUXKP2PClient> client;
};

// ---- Start ----

TEST_F(KP2PClientTest, StartRefusesASecondStartAndAMissingCallback) {
    CJUXKP2PClient orphan(nullptr);
    EXPECT_EQ(orphan.Start(), JUX_E_UNEXPECTED);
    client = std::make_unique<CJUXKP2PClient>(&cb);
    ASSERT_EQ(client->Start(), 0u);
    EXPECT_EQ(client->Start(), JUX_E_ALREADY_INITIALIZED);
    client->Stop();
    EXPECT_EQ(client->Start(), 0u) << "a stopped client starts again";
    // Without an address it waits for one again rather than binding the none address.
    WaitCount([&] { return client->AddressWaitsForTesting(); }, 2);
    // No socket or handler exists, so the restarted client has not tried to bind anything.
    EXPECT_EQ(client->HelperCountForTesting(), 0u);
    // (Had it tried the none address, its retry would wait for a clock that does not move here.)
    client->SetLocalAddress(V4(kLoopback), 5);
    WaitBound(kLoopback);
}

TEST_F(KP2PClientTest, ConstructionMakesZelvWriteZeroIntoTheTTLByte) {
    // A value other than 0 is set first, so the check below passes only if constructing the client
    // writes the byte.
    zelvDefaultTTL = 64;
    CJUXKP2PClient other(&cb);
    EXPECT_EQ(zelvDefaultTTL.load(), 0);
}

// ---- NAT discovery ----

TEST_F(KP2PClientTest, DiscoveryRequestCarriesTheBoundAddressReversedAndPort) {
    StartListening();
    client->TriggerDiscovery();
    const uint16_t port = client->BoundPort();
    // The packet is 25 bytes: the 9-byte header and 16 of payload, which gives the length 21. With
    // port 40000 (0x9C40) the two port bytes would be 0x9C and 0x40; unlike the address, they are
    // not reversed.
    const Bytes expected{0,          0, 0,  0,   0,
                         0,          0, 21, 24,  // header: 16 + 5, type 24
                         1,          0, 0,  127, BYTE(port >> 8),
                         BYTE(port),  // 127.0.0.1 reversed, port
                         0,          0, 0,  0,   0,
                         0,          0, 0,  0,   0};  // second address, port, reserved
    EXPECT_EQ(cb.WaitPacket(0), expected);
}

// One discovery status and what it must cause: the added calls of each callback, whether a new
// request goes out without a trigger, and the line that must be logged.
struct StatusCase {
    BYTE status;
    int succeeded;
    int failed;
    bool resent;
    const char* line;
};

TEST_F(KP2PClientTest, DiscoveryResultsReportOrRetryByStatus) {
    // Success and final failure each call their own callback, and 128 calls neither but asks
    // again. Status 2 stands for a value with no handling of its own: it is logged as a failure,
    // yet nothing is reported or resent.
    const StatusCase cases[] = {
        {1, 1, 0, false, "NAT discovery done."},
        {128, 0, 0, true, "NAT discovery failed, try again."},
        {129, 0, 1, false, "NAT discovery failed."},
        {2, 0, 0, false, "NAT discovery failed."},
    };
    StartListening();
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(int(c.status));
        // A new capture for each case, so that a line logged by an earlier case cannot satisfy the
        // check at the end.
        CaptureLog log(JUX_LOG_DEBUG);
        // One client and one record serve all the cases, so the checks compare the growth in each
        // count and not the totals.
        const int succeeded = cb.natSucceeded, failed = cb.natFailed;
        const size_t before = cb.PacketCount();
        EXPECT_EQ(Handle(PacketBuilder().U8(c.status).Packet(24)), 0u);
        if (c.resent) {
            const Bytes request = cb.WaitPacket(before);
            EXPECT_EQ(request[8], 24) << "the request goes out again at once";
        }
        // A later ping report shows what the listener thread sent meanwhile: nothing else.
        UdpPeer peer;
        // Worked through: case 1 finds 0 packets and its report is packet 0. Case 128 finds 1, so
        // the resent request is packet 1 and the report packet 2. Case 129 finds 3 and its report
        // is packet 3. An extra request would shift the report and fail the type check.
        peer.SendTo(client->BoundPort(), Ping(77));
        const Bytes report = cb.WaitPacket(before + (c.resent ? 1 : 0));
        EXPECT_EQ(report[8], 27);
        EXPECT_EQ(cb.PacketCount(), before + (c.resent ? 2 : 1));
        EXPECT_EQ(cb.natSucceeded - succeeded, c.succeeded);
        EXPECT_EQ(cb.natFailed - failed, c.failed);
        EXPECT_THAT(log.Messages(), Contains(c.line));
    }
}

TEST_F(KP2PClientTest, AMalformedPacketIsRefusedWithoutReplyOrPing) {
    StartListening();
    // A real socket stands behind the first, well-formed entry. If pings went out while the list
    // was still being parsed, one would arrive here before the bad second entry was found.
    UdpPeer target;
    // A whole first entry, then a second whose byte string runs past the end.
    const Bytes list = PacketBuilder()
                           .U8(2)
                           .U32(kLoopback)
                           .U16(target.Port())
                           .U16(1)
                           .U8(0)
                           .Blob(Ping(1))
                           .U32(kLoopback)
                           .U16(target.Port())
                           .U16(1)
                           .U8(0)
                           .U8(40)
                           .U32(0)
                           .Packet(25);
    // Each packet stops short at a different point. Type 28 ends after the address, 49 lacks its
    // flag, 50 its last byte, 51 its second id, 52 half of its id, and 48 ends in the middle of
    // its fields. The count made of two 0x80 bytes promises a further byte that never comes.
    const Bytes cases[] = {
        list,
        PacketBuilder().Packet(24),                    // no status
        Bytes{0, 0, 0, 0, 0, 0, 0, 5},                 // shorter than a header
        PacketBuilder().U8(0x80).U8(0x80).Packet(25),  // count cut off
        PacketBuilder().U64(9).U8(1).U32(kLoopback).Packet(28),
        PacketBuilder().Id(1, 0).Packet(49),
        PacketBuilder().Id(1, 0).Reversed(kLoopback).U16(1).Packet(50),
        PacketBuilder().U8(1).Id(1, 2).Packet(51),
        PacketBuilder().U32(1).Packet(52),
        PacketBuilder().U64(9).U8(1).Id(1, 2).U32(0).Packet(48),
    };
    for (const Bytes& packet : cases) {
        // The type is printed to name the failing case; the 8-byte packet has no type byte, so 0
        // is printed for it.
        EXPECT_EQ(Handle(packet), JUX_E_UNEXPECTED) << int(packet.size() > 8 ? packet[8] : 0);
    }
    EXPECT_FALSE(target.Queued().has_value()) << "no ping of a malformed list";
    EXPECT_EQ(cb.PacketCount(), 0u);
    EXPECT_TRUE(cb.failed.empty());
    EXPECT_EQ(client->HelperCountForTesting(), 0u);
}

TEST_F(KP2PClientTest, TypesTheServerDoesNotSendAreUnknown) {
    StartListening();
    CaptureLog log(JUX_LOG_DEBUG);
    // Types 26 and 27 are the ping and its report, which travel elsewhere and are not accepted as
    // server messages. Twelve bytes of payload rule out a refusal for being too short, and the
    // distinct error code confirms that the type was the reason.
    for (BYTE type : {BYTE(26), BYTE(27), BYTE(0), BYTE(99), BYTE(255)}) {
        EXPECT_EQ(Handle(PacketBuilder().U32(1).U32(2).U32(3).Packet(type)), JUX_E_UNKNOWN) << int(type);
    }
    EXPECT_THAT(log.Messages(), Contains("unexpected message received."));
    EXPECT_EQ(cb.PacketCount(), 0u);
}

// ---- Ping lists ----

TEST_F(KP2PClientTest, PingListSpacesPingsAndEntriesOnTheClockWithTheirTTL) {
    StartListening();
    // An entry with a port range pings consecutive ports, so seeing each ping needs sockets on
    // neighbouring ports.
    auto peers = ConsecutivePeers(3);
    ASSERT_EQ(peers.size(), 3u);
    const uint16_t first = peers[0]->Port();
    UdpPeer last;
    // Each entry is address, first port, number of ports, TTL and the bytes to send. The four
    // entries cover an empty range, a real range, a TTL of their own, and the return to the
    // socket's TTL.
    const Bytes list = PacketBuilder()
                           .U8(4)
                           .U32(kLoopback)
                           .U16(first)
                           .U16(0)
                           .U8(0)
                           .Blob(Ping(100))  // range 0: nothing
                           .U32(kLoopback)
                           .U16(first)
                           .U16(3)
                           .U8(0)
                           .Blob(Ping(101))  // three ports
                           .U32(kLoopback)
                           .U16(last.Port())
                           .U16(1)
                           .U8(7)
                           .Blob(Ping(102))  // TTL 7
                           .U32(kLoopback)
                           .U16(last.Port())
                           .U16(1)
                           .U8(0)
                           .Blob(Ping(103))  // TTL back
                           .Packet(25);
    // Starts at 1 so that the later check for 0 proves that the call returned success and did not
    // merely leave the value alone.
    std::atomic<DWORD> result{1};
    std::thread gateway([&] { result = Handle(list); });
    // The test waits for this count before it advances the clock. Moving time before the client
    // has entered its pause could let the pause start late and never end.
    auto pauses = [&] { return client->PausesForTesting(); };
    // Entry 0 sends nothing; 20 ms separate it from entry 1.
    WaitCount(pauses, 1);
    for (auto& peer : peers) EXPECT_FALSE(peer->Queued().has_value());
    // Stepping 19 and then 1 lands exactly on 20 ms. On the fake clock the pings then fall at 20,
    // 25 and 30 ms for entry 1, 50 ms for entry 2 and 70 ms for entry 3.
    clock.Advance(19);
    clock.Advance(1);
    // Entry 1: port, port + 1, port + 2, each after 5 ms.
    for (int i = 0; i < 3; ++i) {
        const UdpPeer::Datagram d = peers[size_t(i)]->Receive();
        EXPECT_EQ(d.bytes, Ping(101));
        EXPECT_EQ(d.ttl, 64) << "TTL 0 leaves the socket's setting";
        // Pause 1 was the gap after entry 0, so the pings of entry 1 are followed by pauses 2, 3
        // and 4. Pause 4 is already the 20 ms gap to the next entry: the last port of a range adds
        // no 5 ms of its own.
        WaitCount(pauses, uint64_t(2 + i));
        if (i < 2) {
            clock.Advance(4);
            EXPECT_FALSE(peers[size_t(i + 1)]->Queued().has_value()) << "4 ms are not enough";
            clock.Advance(1);
        }
    }
    // 20 ms between entries.
    clock.Advance(19);
    EXPECT_FALSE(last.Queued().has_value());
    clock.Advance(1);
    const UdpPeer::Datagram ttl = last.Receive();
    EXPECT_EQ(ttl.bytes, Ping(102));
    EXPECT_EQ(ttl.ttl, 7);
    // Pause 5 is the gap between entries 2 and 3. Entry 2 has a single port, so it adds no pause
    // within itself.
    WaitCount(pauses, 5);
    clock.Advance(20);
    const UdpPeer::Datagram after = last.Receive();
    EXPECT_EQ(after.bytes, Ping(103));
    EXPECT_EQ(after.ttl, 64) << "the entry's TTL was put back";
    // Returns without another clock move, which shows that no pause follows the last entry.
    gateway.join();
    EXPECT_EQ(result.load(), 0u);
    for (auto& peer : peers) EXPECT_FALSE(peer->Queued().has_value());
    EXPECT_EQ(cb.PacketCount(), 0u) << "pings go to peers, nothing to the server";
}

// A ping the system refuses at once (broadcast without permission) is logged and lost alone: the socket
// the server mapped stays, and so do the next pings.
TEST_F(KP2PClientTest, APingThatFailsToSendLeavesTheSocketAndTheRestOfTheList) {
    StartListening();
    // Port and tunnel are noted now so that the end of the test can show that neither was
    // replaced.
    const uint16_t port = client->BoundPort();
    const int tunnel = client->TunnelId();
    UdpPeer peer;
    CaptureLog log(JUX_LOG_DEBUG);
    const Bytes list = PacketBuilder()
                           .U8(2)
                           .U32(0xFFFFFFFF)
                           .U16(9)
                           .U16(1)
                           .U8(3)
                           .Blob(Ping(1))
                           .U32(kLoopback)
                           .U16(peer.Port())
                           .U16(1)
                           .U8(0)
                           .Blob(Ping(2))
                           .Packet(25);
    std::thread gateway([&] { Handle(list); });
    // One pause is expected, the gap between the two entries. The failed send neither skips it nor
    // adds another.
    WaitCount([&] { return client->PausesForTesting(); }, 1);
    clock.Advance(20);
    gateway.join();
    const std::optional<UdpPeer::Datagram> d = peer.Queued();  // loopback sends arrive before sendto returns
    ASSERT_TRUE(d.has_value()) << "the ping after the failed one was sent";
    EXPECT_EQ(d->bytes, Ping(2));
    EXPECT_EQ(d->ttl, 64) << "the failed ping's TTL was put back";
    bool logged = false;
    // rfind with position 0 tests whether the message begins with the text, leaving out the error
    // number after it, which depends on the system.
    for (const std::string& m : log.Messages()) logged |= m.rfind("UDP socket write failed, errorcode=", 0) == 0;
    EXPECT_TRUE(logged);
    // A discovery request that still goes out shows that the listener thread is running on its
    // socket. Together with a rebind count of 0, the failed send was not treated as a socket
    // error.
    client->TriggerDiscovery();
    EXPECT_EQ(cb.WaitPacket(0)[8], 24);
    EXPECT_EQ(client->RebindWaitsForTesting(), 0u);
    EXPECT_EQ(client->BoundPort(), port);
    EXPECT_EQ(client->TunnelId(), tunnel);
}

TEST_F(KP2PClientTest, PingListWithNoEntriesSendsNothing) {
    StartListening();
    EXPECT_EQ(Handle(PacketBuilder().U8(0).Packet(25)), 0u);
    // With no entry there is no gap to wait for, so the call returns without the clock being
    // moved.
    EXPECT_EQ(client->PausesForTesting(), 0u);
}

// ---- Datagrams ----

TEST_F(KP2PClientTest, APingIsReportedWithItsSourceAndZelvDatagramsNeverReachThePacketReader) {
    StartListening();
    UdpPeer peer;
    // Byte 8 zero: a ZELV segment, even though the rest reads like a ping.
    Bytes zelv = Ping(55);
    zelv[8] = 0;
    peer.SendTo(client->BoundPort(), zelv);
    peer.SendTo(client->BoundPort(), Bytes{0, 0, 0, 0, 0, 0, 0, 9});       // 8 bytes: ignored
    peer.SendTo(client->BoundPort(), PacketBuilder().U32(56).Packet(27));  // not a ping: ignored
    peer.SendTo(client->BoundPort(), PacketBuilder().U16(1).Packet(26));   // ping without its id
    // The bytes after the id do not spoil the ping. It is sent last on purpose: its report
    // arriving as packet 0 proves that the four datagrams before it caused no reply.
    peer.SendTo(client->BoundPort(), PacketBuilder().U32(0xA1B2C3D4).U32(1).Packet(26));
    // The report repeats the id and adds the sender as the client saw it, with the address
    // reversed and the port in normal order.
    const Bytes expected = PacketBuilder().U32(0xA1B2C3D4).Reversed(kLoopback).U16(peer.Port()).Packet(27);
    EXPECT_EQ(cb.WaitPacket(0), expected);
    EXPECT_EQ(cb.PacketCount(), 1u);
}

// A burst is taken in one receive: the ZELV datagrams between the pings go to the tunnel together, and
// each ping is still reported, in the order they came.
TEST_F(KP2PClientTest, PingsAmongABurstOfZelvDatagramsAreEachReportedInOrder) {
    StartListening();
    UdpPeer peer;
    Bytes zelv = Ping(7);
    zelv[8] = 0;
    // Three rounds of 20 ZELV datagrams and one ping make 63 datagrams, sent back to back so that
    // many can be queued at once. Distinct ids let the reports be matched to the order of sending.
    for (uint32_t id : {0x11111111u, 0x22222222u, 0x33333333u}) {
        for (int i = 0; i < 20; ++i) peer.SendTo(client->BoundPort(), zelv);
        peer.SendTo(client->BoundPort(), PacketBuilder().U32(id).U32(1).Packet(26));
    }
    size_t index = 0;
    for (uint32_t id : {0x11111111u, 0x22222222u, 0x33333333u}) {
        const Bytes expected = PacketBuilder().U32(id).Reversed(kLoopback).U16(peer.Port()).Packet(27);
        EXPECT_EQ(cb.WaitPacket(index++), expected);
    }
    EXPECT_EQ(cb.PacketCount(), 3u);
}

// ---- Local address ----

TEST_F(KP2PClientTest, SameAddressKeepsTheSocketANewOneRebindsAfterASecondNoneWaits) {
    StartListening();
    const uint16_t port = client->BoundPort();
    const int tunnel = client->TunnelId();
    client->SetLocalAddress(V4(kLoopback), 5);
    // The request is sent by the listener thread, so its arrival shows that the thread has kept
    // working after the repeated address was set.
    client->TriggerDiscovery();
    EXPECT_EQ(cb.WaitPacket(0)[8], 24);
    EXPECT_EQ(client->RebindWaitsForTesting(), 0u);
    EXPECT_EQ(client->BoundPort(), port);
    EXPECT_EQ(client->TunnelId(), tunnel);

    // Another address: the socket goes, and one second later the thread binds there with a new tunnel.
    client->SetLocalAddress(V4(0x7F000002), 5);
    // The count shows that the old socket is closed and that the one-second pause has begun; only
    // then does moving the clock measure the pause.
    WaitCount([&] { return client->RebindWaitsForTesting(); }, 1);
    EXPECT_EQ(client->TunnelId(), 0) << "closing destroyed the tunnel";
    // 999 ms must not be enough, and the single millisecond further on completes the 1000.
    clock.Advance(999);
    EXPECT_FALSE(JUXAddressEquals(client->BoundAddress(), V4(0x7F000002)));
    clock.Advance(1);
    WaitBound(0x7F000002);
    EXPECT_NE(client->TunnelId(), 0);

    // The none address: back to waiting; a trigger meanwhile is kept for the next socket.
    client->SetLocalAddress(kJUXAddressNone4, 0);
    WaitCount([&] { return client->RebindWaitsForTesting(); }, 2);
    clock.Advance(1000);
    // The third wait: one at the start and one after each of the two rebind pauses. The second
    // ended without help because an address was already set; this one has none and lasts.
    WaitCount([&] { return client->AddressWaitsForTesting(); }, 3);
    // There is no socket to describe in a request, so the packet count must stay at 1. The trigger
    // is remembered and sends packet 1 once an address is bound, with no second trigger.
    client->TriggerDiscovery();
    EXPECT_EQ(cb.PacketCount(), 1u);
    client->SetLocalAddress(V4(kLoopback), 5);
    const Bytes request = cb.WaitPacket(1);
    EXPECT_EQ(request[8], 24);
    // Bytes 9 to 12 are the first payload field, the bound address reversed. They show that the
    // kept request describes the new socket.
    EXPECT_EQ(Bytes(request.begin() + 9, request.begin() + 13), (Bytes{1, 0, 0, 127}));
}

TEST_F(KP2PClientTest, ASocketErrorClosesEverythingAndRebindsAfterOneSecond) {
    StartListening();
    // Opens a plain socket (flag 0) and then a listener (flag 1), so that the socket error has
    // both kinds to close.
    ASSERT_EQ(Handle(PacketBuilder().Id(3, 0).U8(0).Packet(49)), 0u);
    ASSERT_EQ(Handle(PacketBuilder().Id(4, 0).U8(1).Packet(49)), 0u);
    EXPECT_EQ(client->HelperCountForTesting(), 3u) << "a socket, a listener and its handler";
    client->FailSocketForTesting();
    WaitCount([&] { return client->RebindWaitsForTesting(); }, 1);
    EXPECT_EQ(client->HelperCountForTesting(), 0u);
    EXPECT_EQ(client->TunnelId(), 0);
    clock.Advance(1000);
    WaitCount([&] { return client->AddressWaitsForTesting(); }, 2);
    WaitBound(kLoopback);
    client->TriggerDiscovery();
    // Packets 0 and 1 are the replies to the two opens, so the new request is packet 2.
    EXPECT_EQ(cb.WaitPacket(2)[8], 24) << "listening again";
}

// ---- TCP hole punching ----

class KP2PTcpTest : public KP2PClientTest {
protected:
    // The reply to one order, after the packets before it.
    Bytes Order(const Bytes& packet) {
        // The count is taken before the call because the reply may come during it or later from a
        // handler thread. This works as long as nothing else sends a packet in the meantime.
        const size_t before = cb.PacketCount();
        EXPECT_EQ(Handle(packet), 0u);
        return cb.WaitPacket(before);
    }
    // Reads a big-endian 32-bit value. In a reply the status is byte 9 and the id fills 10 to 17,
    // so its second half is at 14. The report of an accepted connection has no status and starts
    // with the listener's id, so the new id's second half is at 21.
    uint32_t SecondHalf(const Bytes& reply, size_t offset) {
        return (uint32_t(reply[offset]) << 24) | (uint32_t(reply[offset + 1]) << 16) |
               (uint32_t(reply[offset + 2]) << 8) | reply[offset + 3];
    }
};

TEST_F(KP2PTcpTest, OpenMakesAListenerThatReportsAcceptedConnectionsOrAPlainSocket) {
    StartListening();
    const Bytes plain = Order(PacketBuilder().Id(7, 0).U8(0).Packet(49));
    // After the 9-byte header come 15 bytes: status 1, id 8, address 4 and port 2. That puts the
    // port at bytes 22 and 23.
    ASSERT_EQ(plain.size(), 9u + 15u);
    const uint32_t plainSecond = SecondHalf(plain, 14);
    EXPECT_NE(plainSecond, 0u);
    const uint16_t plainPort = uint16_t((plain[22] << 8) | plain[23]);
    // The chosen id half and the port come from the reply itself, so this comparison really checks
    // the status, the echoed first half, the reversed address and the layout.
    EXPECT_EQ(plain, PacketBuilder().U8(1).Id(7, plainSecond).Reversed(kLoopback).U16(plainPort).Packet(49));

    const Bytes listener = Order(PacketBuilder().Id(8, 0).U8(1).Packet(49));
    const uint32_t listenerSecond = SecondHalf(listener, 14);
    EXPECT_EQ(listenerSecond, plainSecond + 1) << "one counter";
    const uint16_t listenPort = uint16_t((listener[22] << 8) | listener[23]);
    EXPECT_EQ(listener, PacketBuilder().U8(1).Id(8, listenerSecond).Reversed(kLoopback).U16(listenPort).Packet(49));

    // A connection to the listener is reported with a fresh id and the peer's endpoint.
    CJUXTCPSocket peer;
    ASSERT_TRUE(peer.Connect(V4(kLoopback), listenPort));
    const Bytes report = cb.WaitPacket(2);
    // Accepted connections draw on the same counter as opened sockets: if the plain socket got n,
    // the listener is n + 1 and this connection n + 2.
    const uint32_t acceptedSecond = listenerSecond + 1;
    EXPECT_EQ(report, PacketBuilder()
                          .Id(8, listenerSecond)
                          .Id(0, acceptedSecond)
                          .Reversed(kLoopback)
                          .U16(peer.LocalPort())
                          .Packet(51));

    // Kept: it becomes a plain socket under the server's id, which a tunnel hands on as a TCP stream.
    EXPECT_EQ(Handle(PacketBuilder().U8(1).Id(8, listenerSecond).Id(8, acceptedSecond).Packet(51)), 0u);
    EXPECT_EQ(cb.PacketCount(), 3u) << "no reply to an accept order";
    // The tunnel names the connection by the id that the accept order assigned, with first half 8,
    // and not by the 0 it was reported under. The stream is handed on before the call returns, so
    // the check below needs no wait.
    EXPECT_EQ(Handle(PacketBuilder()
                         .U64(0xF000000000000042ull)
                         .U8(1)
                         .Id(8, acceptedSecond)
                         .U32(0)
                         .U32(0)
                         .Blob({})
                         .U8(0)
                         .U32(0)
                         .Packet(48)),
              0u);
    ASSERT_EQ(cb.streams.size(), 1u);
    EXPECT_EQ(cb.streams[0].clientId, 0x42u) << "top four bits cleared";
    EXPECT_FALSE(cb.streams[0].isZelv);
    DWORD count = 0;
    // Bytes written by the original peer come out of the stream, which proves that it is the
    // accepted connection itself.
    ASSERT_TRUE(peer.Write("hi", 2, &count));
    char buffer[2];
    ASSERT_TRUE(cb.streams[0].stream->ReadAll(buffer, 2));
    EXPECT_EQ(std::string(buffer, 2), "hi");
}

TEST_F(KP2PTcpTest, AnAcceptOrderWithoutKeepClosesTheConnection) {
    StartListening();
    const Bytes listener = Order(PacketBuilder().Id(8, 0).U8(1).Packet(49));
    const uint32_t listenerSecond = SecondHalf(listener, 14);
    CJUXTCPSocket peer;
    ASSERT_TRUE(peer.Connect(V4(kLoopback), uint16_t((listener[22] << 8) | listener[23])));
    const uint32_t acceptedSecond = SecondHalf(cb.WaitPacket(1), 21);
    // The same order as for keeping a connection but with 2 in place of 1: the connection is
    // dropped and its id is not entered.
    EXPECT_EQ(Handle(PacketBuilder().U8(2).Id(8, listenerSecond).Id(8, acceptedSecond).Packet(51)), 0u);
    char byte;
    DWORD count = 1;
    // An orderly close reads as success with 0 bytes, while a reset would be a failed read. The
    // count starts at 1 so that the 0 must have come from the call.
    EXPECT_TRUE(peer.Read(&byte, 1, &count));
    EXPECT_EQ(count, 0u) << "closed in order";
    // Nothing was kept: closing that id finds nothing.
    EXPECT_EQ(Order(PacketBuilder().Id(8, acceptedSecond).Packet(52)),
              PacketBuilder().U8(252).Id(8, acceptedSecond).Packet(52));
}

TEST_F(KP2PTcpTest, ConnectAnswersByIdState) {
    StartListening();
    CJUXTCPSocket target;
    ASSERT_TRUE(target.Listen(V4(kLoopback)));
    // An unknown id.
    EXPECT_EQ(Order(PacketBuilder().Id(1, 99).Reversed(kLoopback).U16(target.LocalPort()).U8(0).Packet(50)),
              PacketBuilder().U8(252).Id(1, 99).Packet(50));
    // A new id: a socket bound to the bound address connects; the reply comes from its handler.
    const Bytes made = Order(PacketBuilder().Id(2, 0).Reversed(kLoopback).U16(target.LocalPort()).U8(1).Packet(50));
    const uint32_t second = SecondHalf(made, 14);
    EXPECT_NE(second, 0u);
    // Unlike the reply to an open, this one holds just the status and the id, with no address or
    // port.
    EXPECT_EQ(made, PacketBuilder().U8(1).Id(2, second).Packet(50));
    std::unique_ptr<CJUXTCPSocket> accepted(target.Accept());
    ASSERT_NE(accepted, nullptr);
    EXPECT_TRUE(JUXAddressEquals(accepted->PeerAddress(), V4(kLoopback)));
    // An existing plain socket connects too.
    const Bytes plain = Order(PacketBuilder().Id(3, 0).U8(0).Packet(49));
    const uint32_t plainSecond = SecondHalf(plain, 14);
    EXPECT_EQ(Order(PacketBuilder().Id(3, plainSecond).Reversed(kLoopback).U16(target.LocalPort()).U8(0).Packet(50)),
              PacketBuilder().U8(1).Id(3, plainSecond).Packet(50));
    std::unique_ptr<CJUXTCPSocket> second2(target.Accept());
    ASSERT_NE(second2, nullptr);
    // The socket was bound when it was opened and keeps that port for the connect. This matters
    // for hole punching, where the other side aims at the port that the server was told.
    EXPECT_EQ(second2->PeerPort(), uint16_t((plain[22] << 8) | plain[23])) << "from the port the server was told";
    // A refused connect fails with 255.
    CJUXTCPSocket closed;
    // Listening and then aborting yields a port that was just in use and now has no listener, so a
    // connect to it is refused at once.
    ASSERT_TRUE(closed.Listen(V4(kLoopback)));
    const uint16_t closedPort = closed.LocalPort();
    closed.Abort(u"Closed.");
    const Bytes refused = Order(PacketBuilder().Id(4, 0).Reversed(kLoopback).U16(closedPort).U8(1).Packet(50));
    // The new id is reported even though the connect failed, so the expected packet takes its
    // second half from the reply.
    EXPECT_EQ(refused, PacketBuilder().U8(255).Id(4, SecondHalf(refused, 14)).Packet(50));
}

TEST_F(KP2PTcpTest, ConnectOnASocketWhoseHandlerStillWorksIs253) {
    StartListening();
    const Bytes plain = Order(PacketBuilder().Id(3, 0).U8(0).Packet(49));
    const uint32_t second = SecondHalf(plain, 14);
    StuckListener stuck;
    // Handle is used and not Order, because no reply comes while the connect is pending; Order
    // would wait forever.
    EXPECT_EQ(Handle(PacketBuilder().Id(3, second).Reversed(kLoopback).U16(stuck.Port()).U8(1).Packet(50)), 0u);
    EXPECT_EQ(Order(PacketBuilder().Id(3, second).Reversed(kLoopback).U16(stuck.Port()).U8(1).Packet(50)),
              PacketBuilder().U8(253).Id(3, second).Packet(50));
    // A tunnel report for it while the connect runs hands nothing on: the attempt fails.
    EXPECT_EQ(Handle(PacketBuilder().U64(6).U8(1).Id(3, second).U32(0).U32(0).Blob({}).U8(0).U32(0).Packet(48)), 0u);
    // The id exists but its socket is still connecting, so the client reports a failed stream for
    // 6.
    EXPECT_THAT(cb.failed, ElementsAre(6u));
    EXPECT_TRUE(cb.streams.empty());
    // Closing it ends the connect at once.
    EXPECT_EQ(Order(PacketBuilder().Id(3, second).Packet(52)), PacketBuilder().U8(1).Id(3, second).Packet(52));
    // The close also ended the handler that was blocked in the connect, although the listener
    // never answered.
    EXPECT_EQ(client->HelperCountForTesting(), 0u);
}

TEST_F(KP2PTcpTest, WithoutABoundSocketOpenAndConnectFailWith255) {
    client = std::make_unique<CJUXKP2PClient>(&cb);
    ASSERT_EQ(client->Start(), 0u);
    // The second half stays 0 in the reply: nothing was opened, so no id was assigned, and no
    // address or port follows.
    EXPECT_EQ(Order(PacketBuilder().Id(3, 0).U8(1).Packet(49)), PacketBuilder().U8(255).Id(3, 0).Packet(49));
    EXPECT_EQ(Order(PacketBuilder().Id(3, 0).U8(0).Packet(49)), PacketBuilder().U8(255).Id(3, 0).Packet(49));
    EXPECT_EQ(Order(PacketBuilder().Id(4, 0).Reversed(kLoopback).U16(80).U8(0).Packet(50)),
              PacketBuilder().U8(255).Id(4, 0).Packet(50));
    EXPECT_EQ(client->HelperCountForTesting(), 0u);
}

TEST_F(KP2PTcpTest, CloseAnswersOneOr252AndTunnelResultsReachTheCallback) {
    StartListening();
    const Bytes plain = Order(PacketBuilder().Id(3, 0).U8(0).Packet(49));
    const uint32_t second = SecondHalf(plain, 14);
    const Bytes listener = Order(PacketBuilder().Id(5, 0).U8(1).Packet(49));
    const uint32_t listenerSecond = SecondHalf(listener, 14);
    EXPECT_EQ(Order(PacketBuilder().Id(3, second).Packet(52)), PacketBuilder().U8(1).Id(3, second).Packet(52));
    // The first close removed the id, so repeating it gets the same 252 as an id that was never
    // known.
    EXPECT_EQ(Order(PacketBuilder().Id(3, second).Packet(52)), PacketBuilder().U8(252).Id(3, second).Packet(52));
    EXPECT_EQ(Order(PacketBuilder().Id(5, listenerSecond).Packet(52)),
              PacketBuilder().U8(1).Id(5, listenerSecond).Packet(52));
    EXPECT_EQ(client->HelperCountForTesting(), 0u) << "the listener's handler went with it";
    // Failed tunnel: stream failed; created for an id without a socket: nothing handed on.
    EXPECT_EQ(Handle(PacketBuilder().U64(0xF000000000000011ull).U8(0).Packet(48)), 0u);
    EXPECT_EQ(Handle(PacketBuilder().U64(12).U8(1).Id(3, second).U32(0).U32(0).Blob({}).U8(0).U32(0).Packet(48)), 0u);
    // Only the report with status 0 counts as a failure: 0xF000000000000011 with its top four bits
    // cleared is 0x11. The report for 12 names a closed id and leaves no trace in either list.
    EXPECT_THAT(cb.failed, ElementsAre(0x11u));
    EXPECT_TRUE(cb.streams.empty());
}

// ---- ZELV tunnels ----

TEST_F(KP2PClientTest, ZelvTunnelFailureReportsTheClearedId) {
    StartListening();
    CaptureLog log(JUX_LOG_DEBUG);
    EXPECT_EQ(Handle(PacketBuilder().U64(0xF000000000000009ull).U8(0).Packet(28)), 0u);
    EXPECT_THAT(cb.failed, ElementsAre(9u));
    EXPECT_THAT(log.Messages(), Contains("ZELV tunnel failed, clientID=9"));
}

// Two clients on loopback, 5 and 9, each told of the other: 9 connects to virtual port 443, 5 listens.
// The real clock runs here: the ZELV stack's own timers carry the handshake.
TEST(KP2PZelvTunnel, TheLargerIdConnectsToPort443AndTheSmallerListens) {
    // This test stands outside the fixture because the fixture installs a fake clock, so it sets
    // up and cleans up the library itself. The inner block makes the clients and the streams go
    // away before the cleanup at the end.
    ASSERT_EQ(JUXZELVInit(0x80000, 0x400000), 1);
    {
        CaptureLog log(JUX_LOG_DEBUG);
        // Declared before the clients, so each record outlives the client that calls it, and the
        // streams it owns are deleted after the clients are gone.
        RecordingCB cb5, cb9;
        CJUXKP2PClient c5(&cb5), c9(&cb9);
        ASSERT_EQ(c5.Start(), 0u);
        ASSERT_EQ(c9.Start(), 0u);
        c5.SetLocalAddress(V4(kLoopback), 5);
        c9.SetLocalAddress(V4(kLoopback), 9);
        while (c5.BoundPort() == 0 || c9.BoundPort() == 0 || c5.TunnelId() == 0 || c9.TunnelId() == 0) {
            std::this_thread::yield();
        }
        // Builds the server's report to one side, describing the other: its id with the top four
        // bits set, its real address and port, and then the two virtual addresses as seen by the
        // receiver.
        auto tunnel = [](uint64_t other, uint16_t port, uint32_t local, uint32_t remote) {
            return PacketBuilder()
                .U64(other | 0xF000000000000000ull)
                .U8(1)
                .U32(kLoopback)
                .U16(port)
                .U32(local)
                .U32(remote)
                .Blob({1, 2})
                .Blob({})
                .U32(0)
                .Packet(28);
        };
        const Bytes to5 = tunnel(9, c9.BoundPort(), 0x0A000005, 0x0A000009);
        const Bytes to9 = tunnel(5, c5.BoundPort(), 0x0A000009, 0x0A000005);
        ASSERT_EQ(c5.HandleControlMessage(to5.data(), to5.size()), 0u);
        // The listen is in place before the connect's first segment.
        while (ZelvCurrentLibrary()->ConnectionCount() < 1) std::this_thread::yield();
        ASSERT_EQ(c9.HandleControlMessage(to9.data(), to9.size()), 0u);
        // The opens finish on the clients' threads after HandleControlMessage has returned, so the
        // streams have to be waited for here.
        cb5.WaitFor([&] { return !cb5.streams.empty(); });
        cb9.WaitFor([&] { return !cb9.streams.empty(); });
        ASSERT_EQ(cb5.streams[0].clientId, 9u);
        ASSERT_EQ(cb9.streams[0].clientId, 5u);
        EXPECT_TRUE(cb5.streams[0].isZelv);
        EXPECT_TRUE(cb9.streams[0].isZelv);
        // The cast depends on isZelv, checked just above: it tells that the stream behind the base
        // pointer is a ZELV connection.
        auto* listening = static_cast<CJUXZELVConnection*>(cb5.streams[0].stream);
        auto* connecting = static_cast<CJUXZELVConnection*>(cb9.streams[0].stream);
        EXPECT_EQ(listening->LocalVirtualPort(), 443);
        EXPECT_EQ(connecting->RemoteVirtualPort(), 443);
        ZelvEndpoint local{}, remote{};
        // The addresses come back in network order, so they are converted before being compared
        // with the host-order values put into the packets.
        ASSERT_EQ(zelvGetVirtualAddresses(connecting->Handle(), &local, &remote), 0);
        EXPECT_EQ(ntohl(local.address), 0x0A000009u);
        EXPECT_EQ(ntohl(remote.address), 0x0A000005u);
        // Bytes pass both ways: ZELV datagrams reach zelvInput on both listener threads.
        ASSERT_TRUE(connecting->WriteAll("ping", 4));
        char buffer[4];
        ASSERT_TRUE(listening->ReadAll(buffer, 4));
        EXPECT_EQ(std::string(buffer, 4), "ping");
        ASSERT_TRUE(listening->WriteAll("pong", 4));
        ASSERT_TRUE(connecting->ReadAll(buffer, 4));
        EXPECT_EQ(std::string(buffer, 4), "pong");
        EXPECT_EQ(cb5.PacketCount(), 0u) << "no ZELV datagram was taken for a KP2P packet";
        EXPECT_EQ(cb9.PacketCount(), 0u);
        const std::string port9 = std::to_string(c9.BoundPort());
        // The line is logged by client 5, the accepting side: ra and rp are client 9's real
        // endpoint, and lva and rva are the virtual addresses from client 5's own view.
        EXPECT_THAT(log.Messages(), Contains("ZELV tunnel created, clientID=9, ra=127.0.0.1, rp=" + port9 +
                                             ", lva=10.0.0.5, lvp=443, rva=10.0.0.9, rvp=443, accept"));
        bool subTag = false;
        for (const auto& line : log.Captured()) {
            if (line.tag == "ConnLib" && line.subTag == "127.0.0.1:" + port9) subTag = true;
        }
        EXPECT_TRUE(subTag) << "lines after the bind name the bound address and port";
        // The streams are the callback's; the clients go first, then the streams' handles.
        c5.Stop();
        c9.Stop();
    }
    // Runs after the block has closed, when the records have deleted the streams and no ZELV
    // handle is left in use here.
    JUXZELVCleanup();
}

// ---- Stopping ----

TEST_F(KP2PClientTest, ConcurrentStopEndsAPingListAtOnceAndDropsItsRest) {
    StartListening();
    UdpPeer peer;
    // The first entry covers 100 ports starting at the peer's, so just its first ping lands on the
    // peer. The second entry aims at the peer again and would be noticed there if the list went on
    // after the stop.
    const Bytes list = PacketBuilder()
                           .U8(2)
                           .U32(kLoopback)
                           .U16(peer.Port())
                           .U16(100)
                           .U8(0)
                           .Blob(Ping(1))
                           .U32(kLoopback)
                           .U16(peer.Port())
                           .U16(1)
                           .U8(0)
                           .Blob(Ping(2))
                           .Packet(25);
    std::atomic<DWORD> result{1};
    std::thread gateway([&] { result = Handle(list); });
    EXPECT_EQ(peer.Receive().bytes, Ping(1));
    // Together with the ping received above, this places the sending thread inside its first 5 ms
    // pause when the stop comes.
    WaitCount([&] { return client->PausesForTesting(); }, 1);
    client->Stop();  // no clock move: only the stop can end the pause
    gateway.join();
    // Being stopped is not an error: the call returns 0 although most of the list was not sent.
    EXPECT_EQ(result.load(), 0u);
    EXPECT_FALSE(peer.Queued().has_value()) << "the rest of the list was dropped";
}

TEST_F(KP2PClientTest, ConcurrentCallerStopEndsAPingList) {
    StartListening();
    UdpPeer peer;
    // The caller's own event ends the one call it was passed to, unlike Stop(), which ends the
    // whole client.
    CJUXEvent stop(true, false);
    const Bytes list = PacketBuilder().U8(1).U32(kLoopback).U16(peer.Port()).U16(50).U8(0).Blob(Ping(1)).Packet(25);
    std::thread gateway([&] { Handle(list, stop.Handle()); });
    EXPECT_EQ(peer.Receive().bytes, Ping(1));
    WaitCount([&] { return client->PausesForTesting(); }, 1);
    stop.Set();
    gateway.join();
    EXPECT_FALSE(peer.Queued().has_value());
    // The client itself is untouched and still listening.
    client->TriggerDiscovery();
    // Packet 0 is the discovery request, so the ping list sent nothing to the server and the
    // listener thread outlived the event.
    EXPECT_EQ(cb.WaitPacket(0)[8], 24);
}

TEST_F(KP2PClientTest, ConcurrentStopAbortsAPendingZelvOpenAndABlockedAccept) {
    StartListening(5);
    // Nobody is on the other side: the listen waits (the fake clock never ends it).
    const Bytes tunnel = PacketBuilder()
                             .U64(9)
                             .U8(1)
                             .U32(kLoopback)
                             .U16(9)
                             .U32(0x0A000005)
                             .U32(0x0A000009)
                             .Blob({})
                             .Blob({})
                             .U32(0)
                             .Packet(28);
    // The call returns at once although the open is still waiting, so the open runs on a helper.
    // Id 5 is smaller than 9, which makes this client the listening side.
    ASSERT_EQ(Handle(tunnel), 0u);
    ASSERT_EQ(Handle(PacketBuilder().Id(1, 0).U8(1).Packet(49)), 0u);
    while (ZelvCurrentLibrary()->ConnectionCount() < 1) std::this_thread::yield();
    // One helper for the pending ZELV open and two for the TCP listener, its socket and its
    // handler.
    EXPECT_EQ(client->HelperCountForTesting(), 3u);
    // Must wake both the waiting open and the blocked accept without a clock move. It returns
    // after the helpers have ended, so the checks that follow need no wait.
    client->Stop();
    EXPECT_EQ(client->HelperCountForTesting(), 0u);
    EXPECT_EQ(ZelvCurrentLibrary()->ConnectionCount(), 0u);
    EXPECT_THAT(cb.failed, ElementsAre(9u)) << "the aborted open is reported as failed";
    EXPECT_TRUE(cb.streams.empty());
}

TEST_F(KP2PClientTest, ConcurrentStopBeforeTheThreadRunsStillEndsIt) {
    // Repeated because the outcome depends on timing: the stop may come before, during or after
    // the thread's first steps. A thread that missed the stop would hang the test rather than fail
    // a check.
    for (int i = 0; i < 20; ++i) {
        CJUXKP2PClient c(&cb);
        ASSERT_EQ(c.Start(), 0u);
        c.Stop();
    }
}

}  // namespace
