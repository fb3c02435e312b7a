// The broker's pending table, control messages, NAT retries and the KP2P hand-off, with doubles for
// its owner, the connector starts and the KP2P client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/time/clock.h"
#include "runtime/io/stream.h"
#include "runtime/net/tcp_socket.h"
#include "runtime/openssl/cert_store.h"
#include "runtime/openssl/rsa.h"
#include "runtime/system/error.h"
#include "runtime/text/encoding.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"
#include "tests/support/tls_scripted_server.h"
#include "transport/gateway/connectivity.h"
#include "transport/gateway/gateway_protocol.h"
#include "transport/udp_socket.h"
#include "transport/zelv/zelv_connection.h"
#include "transport/zelv/zelv_library.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Records the broker's reports for the tests. Each recording method takes the lock, because with a
// started broker reports come from the gateway, KP2P and connector threads as well as from the
// test thread.
class OwnerDouble : public IConnectivityCB {
public:
    void OnClientConnected(const ClientConnectionRecord& connection) override {
        std::lock_guard guard(lock);
        connected.push_back(connection);
    }
    void OnClientConnectFailed(uint64_t clientId) override {
        std::lock_guard guard(lock);
        failed.push_back(clientId);
    }
    void OnGatewayMessage(const char* text, size_t length) override {
        std::lock_guard guard(lock);
        messages.emplace_back(text, length);
    }
    void OnGatewayConnected(const WCHAR*) override {}
    void OnGatewayAuthenticated(bool) override {}
    bool OnDBIdAssigned(uint32_t) override { return true; }
    void OnNATDiscoveryResult(bool success) override {
        std::lock_guard guard(lock);
        nat.push_back(success);
    }
    void OnGatewayDisconnected(uint32_t) override {}
    void GetExtraAuthHeaders(TJUXStringA& lines) override { lines = TJUXStringA(); }
    void OnAuthTicket(const char*) override {}

    std::mutex lock;
    // The stream pointers in these records are never deleted here; a test that lets a stream get
    // this far deletes it.
    std::vector<ClientConnectionRecord> connected;
    std::vector<uint64_t> failed;
    std::vector<std::string> messages;
    std::vector<bool> nat;
};

// Kept apart from StarterDouble because the broker owns the double through a unique_ptr; the
// fixture holds this log, so it can still be read whatever the broker does with its starter.
struct StarterLog {
    std::mutex lock;
    std::vector<std::string> calls;
    std::vector<CJUXStream*> streams;
};

// Records the connector starts; takes direct streams and closes them at the end.
class StarterDouble : public IConnectorStarter {
public:
    explicit StarterDouble(StarterLog* log) : m_log(log) {}
    void SecureP2P(uint64_t clientId, CJUXStream* stream, uint32_t flags, uint32_t type,
                   const std::vector<BYTE>& keyHash) override {
        std::lock_guard guard(m_log->lock);
        // A start is written as one line of text with all its arguments, so a single string
        // comparison checks client, flags, type and key hash together.
        m_log->calls.push_back("p2p " + std::to_string(clientId) + " flags " + std::to_string(flags) + " type " +
                               std::to_string(type) + " hash " + std::string(keyHash.begin(), keyHash.end()));
        // Taking the stream follows the interface's ownership rule, but it is only noted here.
        // Whoever lets a stream reach the double deletes it, as RealKP2PBrokerTest::TearDown does.
        m_log->streams.push_back(stream);
    }
    void RelayOutgoing(uint64_t clientId, uint32_t dbId, uint32_t flags, const TJUXStringW& otherGateway,
                       const TJUXStringW& ownGateway) override {
        std::lock_guard guard(m_log->lock);
        m_log->calls.push_back("master " + std::to_string(clientId) + " db " + std::to_string(dbId) + " flags " +
                               std::to_string(flags) + " via " + TJUXStringA::ConvertWideUtf8(otherGateway).CStr() +
                               " own " + TJUXStringA::ConvertWideUtf8(ownGateway).CStr());
    }
    void RelayIncoming(uint64_t clientId, uint32_t flags, const std::string& relayId, const TJUXStringW& ownGateway,
                       const std::vector<BYTE>& keyHash) override {
        std::lock_guard guard(m_log->lock);
        m_log->calls.push_back("slave " + std::to_string(clientId) + " flags " + std::to_string(flags) + " relay " +
                               relayId + " via " + TJUXStringA::ConvertWideUtf8(ownGateway).CStr() + " hash " +
                               std::string(keyHash.begin(), keyHash.end()));
    }

private:
    StarterLog* m_log;
};

// Makes the closing of a stream visible: the destructor raises the counter, so a test sees at once
// whether the broker deleted what it was handed. The counter must outlive the stream.
class ClosedStream : public CJUXMemoryStream {
public:
    explicit ClosedStream(int* ended) : m_ended(ended) {}
    ~ClosedStream() override { ++*m_ended; }

private:
    int* m_ended;
};

std::string Base64(const std::string& bytes) {
    // Base64 needs 4 characters per started group of 3 bytes, so twice the input plus 8 is always
    // enough, also for a terminator: the 6 bytes of "hash-7" get 20 characters of room and use 8.
    std::string out(bytes.size() * 2 + 8, '\0');
    const int n =
        JUXBase64Encode(out.data(), int(out.size()), reinterpret_cast<const BYTE*>(bytes.data()), int(bytes.size()));
    out.resize(size_t(n));
    return out;
}

// Drives a broker that was never started: no gateway thread, timers or KP2P client exist, so
// messages and results are handled on the test's own thread and can be checked right after the
// call.
class BrokerTest : public testing::Test {
protected:
    void SetUp() override {
        broker.SetConnectorStarterForTesting(std::make_unique<StarterDouble>(&starts));
        broker.SetSendHookForTesting([this](std::string_view text) {
            std::lock_guard guard(sentLock);
            sent.emplace_back(text);
        });
        // Makes "gw-own" the current gateway without any network. Without this report
        // ConnectClient is refused and no relay can start.
        broker.OnGatewayConnected(u"gw-own", kJUXAddressLoopback4);
        // The lock is taken only after the connection report: the login passes through the send
        // hook, which locks the same non-recursive mutex, so locking earlier would deadlock.
        std::lock_guard guard(sentLock);
        sent.clear();  // the login
    }
    void Message(const std::string& text) { broker.OnGatewayMessage(text.data(), text.size()); }
    // Returns a copy made under the lock, so a test can poll while connector starts arrive from
    // other threads.
    std::vector<std::string> Starts() {
        std::lock_guard guard(starts.lock);
        return starts.calls;
    }
    std::vector<std::string> Sent() {
        std::lock_guard guard(sentLock);
        return sent;
    }

    // The clock, the owner and the starter log stand before the broker because members are
    // destroyed in reverse order, and the broker holds pointers to the owner and, through its
    // starter, to the log.
    vesku::test::FakeClock clock;
    OwnerDouble owner;
    StarterLog starts;
    CConnectivity broker{&owner};
    std::mutex sentLock;
    std::vector<std::string> sent;
};

// A repeated request for the same client shares the pending entry but is sent again and counted,
// so one failure answer only takes back one attempt. The owner hears of the failure when the count
// goes from 1 to 0.
TEST_F(BrokerTest, TwoRequestsMakeTwoAttemptsAndTheFirstFailureReportsNothing) {
    EXPECT_EQ(broker.ConnectClient(TJUXStringW(u"gw-b"), 5, 11, 3, 3), 0u);
    EXPECT_EQ(broker.ConnectClient(TJUXStringW(u"gw-b"), 5, 11, 3, 3), 0u);
    EXPECT_THAT(Sent(), ElementsAre(WriteP2PConnectRequest(5, 11, TJUXStringW(u"gw-b"), 3),
                                    WriteP2PConnectRequest(5, 11, TJUXStringW(u"gw-b"), 3)));
    CConnectivity::PendingConnection entry;
    ASSERT_TRUE(broker.PendingForTesting(5, &entry));
    EXPECT_EQ(entry.attempts, 2u);
    Message("P2P_CONNECT_FAILED\nTARGETID:5\n\n");
    ASSERT_TRUE(broker.PendingForTesting(5, &entry));
    EXPECT_EQ(entry.attempts, 1u);
    EXPECT_TRUE(owner.failed.empty());
    // Mode 3 allows no relay: the last failure is reported.
    Message("P2P_CONNECT_FAILED\nTARGETID:5\n\n");
    EXPECT_FALSE(broker.PendingForTesting(5, &entry));
    EXPECT_THAT(owner.failed, ElementsAre(5u));
    EXPECT_THAT(Starts(), IsEmpty());
}

// Mode 7 is the direct bits 3 plus the relay bit 4. With one attempt made, the first failure is
// also the last: the entry goes, and the relay takes over with the database id, flags and gateway
// of the original call.
TEST_F(BrokerTest, TheLastDirectFailureWithRelayAllowedRelaysThroughTheOthersGateway) {
    broker.ConnectClient(TJUXStringW(u"gw-b"), 5, 11, 15, 7);
    Message("P2P_CONNECT_FAILED\nTARGETID:5\n\n");
    EXPECT_THAT(Starts(), ElementsAre("master 5 db 11 flags 15 via gw-b own gw-own"));
    EXPECT_TRUE(owner.failed.empty());
    CConnectivity::PendingConnection entry;
    EXPECT_FALSE(broker.PendingForTesting(5, &entry));
    // Mode 4 alone relays at once.
    broker.ConnectClient(TJUXStringW(u"gw-c"), 6, 12, 4, 4);
    EXPECT_EQ(Starts().back(), "master 6 db 12 flags 4 via gw-c own gw-own");
    // A failed relay is reported.
    broker.OnConnectorResult(nullptr, 6, kClientConnectionRelayed, 4);
    EXPECT_THAT(owner.failed, ElementsAre(6u));
}

// Covers the three kinds of entry at one deadline: an outgoing one that may relay, an outgoing one
// for direct connections only, and an incoming one, which never falls back to a relay here
// whatever its flags are.
TEST_F(BrokerTest, UnansweredAttemptsExpireOnTheMonotonicClockOnly) {
    broker.ConnectClient(TJUXStringW(u"gw-b"), 5, 11, 7, 7);                                  // outgoing, relay allowed
    broker.ConnectClient(TJUXStringW(u"gw-b"), 6, 12, 3, 3);                                  // outgoing, direct only
    Message("P2P_CONNECT_REQUEST\nTARGETID:7\nFLAGS:7\nSDATA:" + Base64("hash-7") + "\n\n");  // incoming
    CConnectivity::PendingConnection entry;
    ASSERT_TRUE(broker.PendingForTesting(7, &entry));
    EXPECT_EQ(std::string(entry.keyHash.begin(), entry.keyHash.end()), "hash-7");
    EXPECT_FALSE(entry.relayFallback);
    // The wall clock moves a day either way: nothing expires.
    clock.SetFileTime(vesku::test::FakeClock::kStartFileTime + 864'000'000'000ull);
    broker.ExpirePendingConnections();
    clock.SetFileTime(vesku::test::FakeClock::kStartFileTime - 864'000'000'000ull);
    // Stops at 59,999 ms, one millisecond short of the deadline, where the entry must still exist.
    // The next millisecond makes the clock equal to the deadline, which already counts as expired.
    clock.Advance(CConnectivity::kPendingLifetimeMs - 1);
    broker.ExpirePendingConnections();
    EXPECT_TRUE(broker.PendingForTesting(5, &entry));
    EXPECT_TRUE(Starts().empty());
    clock.Advance(1);
    broker.ExpirePendingConnections();
    EXPECT_FALSE(broker.PendingForTesting(5, &entry));
    EXPECT_FALSE(broker.PendingForTesting(6, &entry));
    EXPECT_FALSE(broker.PendingForTesting(7, &entry));
    // Only client 5 is relayed: client 6 lacks the relay bit in its mode, and client 7's attempt
    // was incoming.
    EXPECT_THAT(Starts(), ElementsAre("master 5 db 11 flags 7 via gw-b own gw-own"));
    EXPECT_TRUE(owner.failed.empty()) << "expiry is silent";
}

// A direct stream is secured against the other client's key hash, so the broker needs both the
// pending entry and the hash. If either is missing it deletes the stream itself, which the counter
// shows.
TEST_F(BrokerTest, DirectStreamsNeedAnEntryAndAKeyHash) {
    int ended = 0;
    broker.OnP2PStream(9, new ClosedStream(&ended), false);  // no entry
    EXPECT_EQ(ended, 1);
    broker.ConnectClient(TJUXStringW(u"gw-b"), 9, 19, 3, 3);
    // The entry survives this refusal, since a later stream for the same client is accepted once
    // the hash has come.
    broker.OnP2PStream(9, new ClosedStream(&ended), true);  // no hash yet
    EXPECT_EQ(ended, 2);
    // The response adds the decoded key hash to the existing entry; the next stream is pinned to
    // it.
    Message("P2P_CONNECT_RESPONSE\nTARGETID:9\nSDATA:" + Base64("hash-9") + "\n\n");
    auto* stream = new ClosedStream(&ended);
    broker.OnP2PStream(9, stream, true);
    EXPECT_EQ(ended, 2);
    // The flags 3 come from the entry made by ConnectClient, and type 2 from the ZELV argument; a
    // stream passed with false would be type 1.
    EXPECT_THAT(Starts(), ElementsAre("p2p 9 flags 3 type 2 hash hash-9"));
    CConnectivity::PendingConnection entry;
    EXPECT_TRUE(broker.PendingForTesting(9, &entry)) << "the entry stays until the connector reports";
    // The connector's stream reaches the owner and ends the attempt.
    broker.OnConnectorResult(stream, 9, kClientConnectionZelv, 3);
    EXPECT_FALSE(broker.PendingForTesting(9, &entry));
    ASSERT_EQ(owner.connected.size(), 1u);
    EXPECT_EQ(owner.connected[0].stream, stream);
    // The stream has passed from the broker through the starter to the owner, and neither double
    // deletes it, so the test does.
    delete stream;
    // A hash for a client without an attempt is not kept.
    Message("P2P_CONNECT_RESPONSE\nTARGETID:10\nSDATA:" + Base64("hash") + "\n\n");
    EXPECT_FALSE(broker.PendingForTesting(10, &entry));
}

TEST_F(BrokerTest, RelayRequestsStartASlaveThroughTheOwnGateway) {
    // A relay request needs no earlier pending entry: the message itself carries the client, the
    // flags, the relay id and the key hash.
    Message("RELAY_REQUEST\nTARGETID:8\nFLAGS:15\nRELAYID:r-1\nSDATA:" + Base64("hash-8") + "\n\n");
    EXPECT_THAT(Starts(), ElementsAre("slave 8 flags 15 relay r-1 via gw-own hash hash-8"));
    EXPECT_TRUE(owner.messages.empty()) << "consumed by the broker";
    // Without a gateway connection nothing starts.
    broker.OnGatewayDisconnected(0);
    Message("RELAY_REQUEST\nTARGETID:8\nFLAGS:15\nRELAYID:r-2\nSDATA:\n\n");
    EXPECT_EQ(broker.ConnectClient(TJUXStringW(u"gw-b"), 5, 11, 7, 7), JUX_E_INVALID_PARAMETER);
    // The count is still 1, the start for r-1: neither the second relay request nor the refused
    // ConnectClient added one.
    EXPECT_EQ(Starts().size(), 1u);
}

// Threads that Stop waits for may still deliver results while it runs. A late stream has to be
// deleted, and a late failure must neither be reported nor start a relay, although this client's
// mode 7 would allow one.
TEST_F(BrokerTest, LateStreamsDuringStopAreClosedUnreported) {
    broker.ConnectClient(TJUXStringW(u"gw-b"), 5, 11, 7, 7);
    broker.Stop();
    int ended = 0;
    broker.OnConnectorResult(new ClosedStream(&ended), 5, kClientConnectionRelayed, 7);
    broker.OnP2PStream(5, new ClosedStream(&ended), false);
    broker.OnConnectorResult(nullptr, 5, kClientConnectionTcp, 7);
    EXPECT_EQ(ended, 2);
    EXPECT_TRUE(owner.connected.empty());
    EXPECT_TRUE(owner.failed.empty());
    // A stopping broker answers with a different error than one that merely has no gateway
    // connection, which returns JUX_E_INVALID_PARAMETER.
    EXPECT_EQ(broker.ConnectClient(TJUXStringW(u"gw-b"), 5, 11, 7, 7), JUX_E_UNEXPECTED);
}

// A KP2P client that counts triggers and keeps the packets it is given.
struct KP2PLog {
    std::mutex lock;
    std::condition_variable changed;
    int triggers = 0;
    std::vector<std::string> packets;
    std::vector<bool> none;  // SetLocalAddress: the none address?
};

// Stands in for the KP2P client. The broker owns it, so what it sees goes into the fixture's log.
class KP2PDouble : public IKP2PClient {
public:
    explicit KP2PDouble(KP2PLog* log) : m_log(log) {}
    DWORD Start() override { return 0; }
    void SetLocalAddress(const JUXSocketAddress& address, uint64_t) override {
        std::lock_guard guard(m_log->lock);
        m_log->none.push_back(JUXAddressEquals(address, kJUXAddressNone4));
    }
    void TriggerDiscovery() override {
        {
            std::lock_guard guard(m_log->lock);
            // The count changes under the lock and the waiter is woken after its release, so
            // WaitTriggers can neither miss a trigger nor wake only to block on the mutex.
            ++m_log->triggers;
        }
        m_log->changed.notify_all();
    }
    DWORD HandleControlMessage(const BYTE* bytes, size_t length, HANDLE) override {
        std::lock_guard guard(m_log->lock);
        // The bytes are copied by length and not as text, because packets may contain zero bytes.
        m_log->packets.emplace_back(reinterpret_cast<const char*>(bytes), length);
        return 0;
    }

private:
    KP2PLog* m_log;
};

// A started broker: a gateway that never answers its handshake, a KP2P double, the fake clock.
class StartedBrokerTest : public BrokerTest {
protected:
    void SetUp() override {
        const std::string pki = vesku::test::TestPkiDir();
        ASSERT_FALSE(pki.empty()) << "VESKU_TEST_PKI_DIR is not set (the test_pki fixture makes it)";
        ASSERT_TRUE(CJUXSSLContext::GlobalInit());
        store.SetSystemTrust(pki + "/ca.pem", "");
        vesku::test::LoadHostIdentity(pki, certificate, key);
        // Listening is enough: the system completes the TCP connection, but nobody accepts it, so
        // the gateway thread stays in its handshake and the messages of the tests come only from
        // Message.
        ASSERT_TRUE(listener.Listen(kJUXAddressLoopback4));
        if (!RealKP2PClient()) {
            broker.SetKP2PFactoryForTesting([this](IJUXKP2PClientCB*) { return std::make_unique<KP2PDouble>(&kp2p); });
        }
        GatewayStartParams params;
        params.certStore = &store;
        params.hostCertificate = certificate.data();
        params.hostCertificateLength = certificate.size();
        params.hostKey = &key;
        params.gatewaySource = TJUXStringW(u"127.0.0.1");
        params.gatewayPort = GatewayPort();
        params.clientId = 77;
        ASSERT_EQ(broker.Start(params), 0u);
        // Runs after Start, so that the starter double and the send hook are put into a running
        // broker, which is then told of a gateway connection.
        BrokerTest::SetUp();
    }
    // The broker has to stop here and not in its destructor: the certificate store, key and KP2P
    // log belong to this derived class and are destroyed before the broker in the base class.
    void TearDown() override { broker.Stop(); }
    virtual bool RealKP2PClient() { return false; }
    virtual uint16_t GatewayPort() { return listener.LocalPort(); }
    int Triggers() {
        std::lock_guard guard(kp2p.lock);
        return kp2p.triggers;
    }
    void WaitTriggers(int count) {
        // Retries are triggered on the timer's thread, so after moving the clock a test waits here
        // until the count is reached.
        std::unique_lock guard(kp2p.lock);
        kp2p.changed.wait(guard, [&] { return kp2p.triggers >= count; });
    }
    // The NAT timer's period once it waits.
    uint64_t NatPeriod() {
        ClientUtils::CTimer* timer = broker.NatTimerForTesting();
        uint64_t due = 0;
        // A due time of 0 means that the timer is not waiting at the moment, which also holds
        // briefly while its thread is starting or changing the period. The loop therefore goes on
        // until a due time appears, or returns 0 when the timer no longer runs.
        while ((due = timer->DueForTesting()) == 0) {
            if (!timer->IsRunning()) return 0;
            std::this_thread::yield();
        }
        return due - GetTickCount64();
    }

    // The order of the first three members matters: the guard needs the directory's path, and the
    // variable is set before the certificate store is constructed.
    vesku::test::TempDir dir;
    vesku::test::EnvironmentGuard env{{"XDG_CONFIG_HOME", dir.path().string()}};
    CJUXWindowsCertStore store{JUX_CERT_STORE_CURRENT_USER | JUX_CERT_STORE_ROOT};
    std::vector<BYTE> certificate;
    CJUXRSA key;
    CJUXTCPSocket listener;
    KP2PLog kp2p;
};

TEST_F(StartedBrokerTest, NatRetriesAt12sWithoutAnswerThenBackOffUpToAnHour) {
    Message("AUTH_RESPONSE\nRESULT:0\nCLIENTID:77\n\n");
    EXPECT_EQ(Triggers(), 1) << "a login starts discovery";
    EXPECT_EQ(NatPeriod(), 12000u);
    clock.Advance(12000);
    WaitTriggers(2);  // "Retrying NAT discovery."
    // Failures: report, then wait 5, 10, 20 s ... at most one hour.
    std::vector<uint64_t> periods;
    // The wait doubles from 5,000 ms, so the tenth failure gives 5,000 x 512 = 2,560,000. The next
    // doubling would be 5,120,000 and is held at 3,600,000 for the last two.
    for (int i = 0; i < 12; ++i) {
        broker.OnNATDiscoveryFailed();
        periods.push_back(NatPeriod());
    }
    EXPECT_THAT(periods, ElementsAre(5000u, 10000u, 20000u, 40000u, 80000u, 160000u, 320000u, 640000u, 1280000u,
                                     2560000u, 3600000u, 3600000u));
    EXPECT_EQ(owner.nat.size(), 12u);
    // A success stops the retries.
    broker.OnNATDiscoverySucceeded();
    EXPECT_EQ(NatPeriod(), 0u);
    EXPECT_EQ(owner.nat.back(), true);
    // A new login starts from 5 s again after its first failure.
    Message("AUTH_RESPONSE\nRESULT:0\nCLIENTID:77\n\n");
    // Without a reset of the interval this failure would still wait the full hour reached above.
    broker.OnNATDiscoveryFailed();
    EXPECT_EQ(NatPeriod(), 5000u);
    // A lost gateway stops the retries and gives the KP2P client the none address.
    broker.OnGatewayDisconnected(0);
    EXPECT_EQ(NatPeriod(), 0u);
    std::lock_guard guard(kp2p.lock);
    EXPECT_EQ(kp2p.none.back(), true);
}

TEST_F(StartedBrokerTest, P2PProtoDataBytesPassByteExactBothWays) {
    // The length is given explicitly because the data contains a zero byte. It also contains two
    // line feeds in a row, which end a message's header, so the receiver must go by the announced
    // 12 bytes.
    std::string bytes("\x01\x00\n\n\xff\x80 kp2p\n", 12);
    broker.SendP2PData(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size());
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0], "P2P_PROTO_DATA\nBLOB:P2PDATA=12;\n\n" + bytes);
    // Feeding the sent message back shows that writer and reader agree on where the packet starts
    // and how long it is.
    Message(Sent()[0]);
    std::lock_guard guard(kp2p.lock);
    EXPECT_THAT(kp2p.packets, ElementsAre(bytes));
    EXPECT_EQ(owner.messages.size(), 1u) << "passed on as well";
}

// ---- The broker with the real KP2P client ----

using Bytes = std::vector<BYTE>;

// A server packet: the 9-byte header, then the payload.
Bytes Packet(BYTE type, const Bytes& payload) {
    // Byte 7 holds the payload size plus 5 and byte 8 the type. A payload of {1} with type 24
    // makes 10 bytes, with 6 in byte 7 and 24 in byte 8. The length is one byte, so payloads must
    // stay at 250 bytes or less.
    Bytes out{0, 0, 0, 0, 0, 0, 0, BYTE(payload.size() + 5), type};
    // Reserved up front: GCC 12 otherwise reports the insert's reallocation path as reading past the
    // 9-byte header (a false -Warray-bounds at -O3).
    out.reserve(out.size() + payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
void Put32(Bytes& b, uint32_t v) {
    // Writes the highest byte first, so 4 becomes 0, 0, 0, 4. The shift is signed because the loop
    // ends when it drops to -8.
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(BYTE(v >> shift));
}
void Put16(Bytes& b, uint16_t v) {
    b.push_back(BYTE(v >> 8));
    b.push_back(BYTE(v));
}
std::string ProtoData(const Bytes& packet) { return WriteP2PProtoData(packet.data(), packet.size()); }
// The KP2P packet inside a "P2P_PROTO_DATA" message the broker sent.
Bytes SentPacket(const std::string& message) { return GetMessageBlob(message); }
// Reads back what Put32 writes; the caller makes sure that four bytes exist from the given offset.
uint32_t Get32(const Bytes& b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// Callback for a second KP2P client that plays the other end. Its outgoing packets are dropped, as
// the test itself hands both clients the server's packets. It owns the streams it receives and
// closes them in its destructor.
class KP2PRecorder : public IJUXKP2PClientCB {
public:
    ~KP2PRecorder() {
        for (CJUXStream* stream : streams) delete stream;
    }
    DWORD SendP2PData(const BYTE*, size_t) override { return 0; }
    void OnNATDiscoveryFailed() override {}
    void OnNATDiscoverySucceeded() override {}
    void OnP2PStream(uint64_t, CJUXStream* stream, bool) override {
        std::lock_guard guard(lock);
        streams.push_back(stream);
    }
    void OnP2PStreamFailed(uint64_t) override {}
    std::mutex lock;
    std::vector<CJUXStream*> streams;
};

// Uses the real KP2P client and ZELV library, while the gateway's part is still played by the test
// through Message and Sent.
class RealKP2PBrokerTest : public StartedBrokerTest {
protected:
    void SetUp() override {
        ASSERT_EQ(JUXZELVInit(0x80000, 0x400000), 1);
        StartedBrokerTest::SetUp();
        Message("AUTH_RESPONSE\nRESULT:0\nCLIENTID:77\n\n");
    }
    // The order is required: Stop ends the threads that could still hand over streams, then the
    // recorded streams are deleted, and only then is the library under the ZELV streams cleaned
    // up.
    void TearDown() override {
        StartedBrokerTest::TearDown();
        for (CJUXStream* stream : starts.streams) delete stream;
        JUXZELVCleanup();
    }
    bool RealKP2PClient() override { return true; }
    // The n-th KP2P packet the broker sent (waits for it).
    Bytes WaitSentPacket(size_t n) {
        // The whole send log is searched again on each round, and other messages such as connect
        // requests are skipped, so n counts KP2P packets only, from 0.
        while (true) {
            std::vector<Bytes> packets;
            for (const std::string& message : Sent()) {
                if (message.rfind("P2P_PROTO_DATA\n", 0) == 0) packets.push_back(SentPacket(message));
            }
            if (packets.size() > n) return packets[n];
            std::this_thread::yield();
        }
    }
    // The ZELV stack completes opens on its timer thread, which runs on the (fake) clock: the wait moves it.
    std::vector<std::string> WaitStarts(size_t count, bool moveClock = false) {
        while (Starts().size() < count) {
            // Moves the clock only on request, because each step also brings the NAT retry and
            // expiry timers closer to firing.
            if (moveClock) clock.Advance(1);
            std::this_thread::yield();
        }
        return Starts();
    }
    // The port follows the 9-byte header and the 4 address bytes, highest byte first: 0x1F and
    // 0x90 give 8080.
    uint16_t BoundPortFromRequest(const Bytes& request) { return uint16_t((request[13] << 8) | request[14]); }
};

TEST_F(RealKP2PBrokerTest, DiscoveryRequestedAtLoginAndItsSuccessStopsTheRetryTimer) {
    const Bytes request = WaitSentPacket(0);
    ASSERT_EQ(request.size(), 25u);
    EXPECT_EQ(request[8], 24);
    EXPECT_EQ(Bytes(request.begin() + 9, request.begin() + 13), (Bytes{1, 0, 0, 127})) << "the login's local address";
    EXPECT_EQ(NatPeriod(), 12000u);
    // The answer has the same type as the request, 24, and its payload byte 1 reports success. It
    // is handled on this thread, so the timer can be checked right after it.
    Message(ProtoData(Packet(24, {1})));
    EXPECT_EQ(NatPeriod(), 0u) << "no retry after a success";
    std::lock_guard guard(owner.lock);
    EXPECT_THAT(owner.nat, ElementsAre(true)) << "the owner asks for neighbours on it";
}

TEST_F(RealKP2PBrokerTest, AHolePunchedTcpStreamReachesTheP2PConnectorAsType1) {
    const size_t base = 1;  // after the discovery request
    WaitSentPacket(0);
    broker.ConnectClient(TJUXStringW(u"gw-b"), 9, 19, 3, 3);
    Message("P2P_CONNECT_RESPONSE\nTARGETID:9\nSDATA:" + Base64("hash-9") + "\n\n");
    CJUXTCPSocket target;
    ASSERT_TRUE(target.Listen(kJUXAddressLoopback4));
    Bytes connect;
    Put32(connect, 4);
    Put32(connect, 0);
    for (BYTE b : {1, 0, 0, 127}) connect.push_back(b);
    Put16(connect, target.LocalPort());
    connect.push_back(1);
    Message(ProtoData(Packet(50, connect)));
    const Bytes reply = WaitSentPacket(base);
    ASSERT_EQ(reply.size(), 18u);
    EXPECT_EQ(reply[9], 1) << "connected";
    // The reply is the 9-byte header plus 9 payload bytes. Its last four, from offset 14, hold a
    // number that the tunnel packet below has to repeat.
    const uint32_t second = Get32(reply, 14);
    // The accepted end is held until the test is over; closing it early would end the connection
    // while the broker is still handing it on.
    std::unique_ptr<CJUXTCPSocket> far(target.Accept());
    ASSERT_NE(far, nullptr);
    Bytes tunnel;
    Put32(tunnel, 0xF0000000);
    // This is the other client's id, which must match the pending entry made for client 9, or the
    // stream would be closed instead of secured.
    Put32(tunnel, 9);
    tunnel.push_back(1);
    // Together with the number from the reply, this 4 repeats the one at the start of the connect
    // packet, so the tunnel refers to the connection already made.
    Put32(tunnel, 4);
    Put32(tunnel, second);
    for (int i = 0; i < 8; ++i) tunnel.push_back(0);
    tunnel.push_back(0);  // empty byte string
    tunnel.push_back(0);
    Put32(tunnel, 0);
    Message(ProtoData(Packet(48, tunnel)));
    EXPECT_THAT(WaitStarts(1), ElementsAre("p2p 9 flags 3 type 1 hash hash-9"));
}

TEST_F(RealKP2PBrokerTest, AZelvStreamReachesTheP2PConnectorAsType2AndOneWithoutEntryIsClosed) {
    WaitSentPacket(0);
    const uint16_t ownPort = BoundPortFromRequest(WaitSentPacket(0));
    // Declared before the peer so that it outlives the client calling it. Both are gone when the
    // test body ends, before TearDown cleans up the ZELV library that their streams use.
    KP2PRecorder peerLog;
    CJUXKP2PClient peer(&peerLog);
    ASSERT_EQ(peer.Start(), 0u);
    peer.SetLocalAddress(kJUXAddressLoopback4, 78);
    while (peer.BoundPort() == 0 || peer.TunnelId() == 0) std::this_thread::yield();
    broker.ConnectClient(TJUXStringW(u"gw-b"), 78, 19, 3, 3);
    Message("P2P_CONNECT_RESPONSE\nTARGETID:78\nSDATA:" + Base64("hash-78") + "\n\n");
    // Builds one end's view of a tunnel on 127.0.0.1. The two ends get mirrored packets: each
    // names the other's client id and port, and the local and remote numbers change places.
    auto tunnel = [](uint32_t other, uint16_t port, uint32_t local, uint32_t remote) {
        Bytes b;
        Put32(b, 0);
        Put32(b, other);
        b.push_back(1);
        Put32(b, 0x7F000001);
        Put16(b, port);
        Put32(b, local);
        Put32(b, remote);
        b.push_back(0);
        b.push_back(0);
        Put32(b, 0);
        return Packet(28, b);
    };
    // 78 is larger: the broker's client (77) listens, the peer connects.
    Message(ProtoData(tunnel(78, peer.BoundPort(), 0x0A000001, 0x0A000002)));
    while (ZelvCurrentLibrary()->ConnectionCount() < 1) std::this_thread::yield();
    // Sent to the peer only after the library shows a connection, so that the broker's side is
    // already listening when the peer connects.
    const Bytes toPeer = tunnel(77, ownPort, 0x0A000002, 0x0A000001);
    ASSERT_EQ(peer.HandleControlMessage(toPeer.data(), toPeer.size()), 0u);
    EXPECT_THAT(WaitStarts(1, true), ElementsAre("p2p 78 flags 3 type 2 hash hash-78"));

    // Without a pending entry the stream is closed: the peer's end sees the connection go.
    Message(ProtoData(tunnel(79, peer.BoundPort(), 0x0A000003, 0x0A000004)));
    while (ZelvCurrentLibrary()->ConnectionCount() < 3) std::this_thread::yield();
    // The wait above is for 3 connections: the two ends of the first tunnel and the broker's new
    // listening end. Client 79 has no pending entry, so the broker deletes the stream once it is
    // open.
    const Bytes toPeer2 = tunnel(77, ownPort, 0x0A000004, 0x0A000003);
    ASSERT_EQ(peer.HandleControlMessage(toPeer2.data(), toPeer2.size()), 0u);
    while (true) {
        {
            std::lock_guard guard(peerLog.lock);
            // The peer's own end opens in both tunnels; the second stream is the one whose far
            // side the broker closed.
            if (peerLog.streams.size() == 2) break;
        }
        clock.Advance(1);
        std::this_thread::yield();
    }
    // The close goes out on the ZELV timer thread: the clock moves until the peer's end has news.
    CJUXStream* far = peerLog.streams[1];
    // The fake clock has to move here as well, or the close would never leave the broker's side
    // and this loop would not end.
    while (!far->WaitAvailable(0)) {
        clock.Advance(1);
        std::this_thread::yield();
    }
    char byte;
    DWORD count = 1;
    const bool read = far->Read(&byte, 1, &count);
    // The end of the stream may show as a failed read or as a read of 0 bytes. The count starts at
    // 1, so a 0 can only come from Read.
    EXPECT_TRUE(!read || count == 0) << "closed by the broker";
    EXPECT_EQ(Starts().size(), 1u);
    peer.Stop();
}

// A gateway that logs the client in and, once the KP2P socket is bound, sends a long ping list: the list
// runs on the gateway thread, and Stop ends it at once (the fake clock never moves here).
class ScriptedGatewayKP2PTest : public RealKP2PBrokerTest {
protected:
    void SetUp() override {
        gateway = std::make_unique<vesku::test::TlsScriptedServer>(vesku::test::TestPkiDir());
        ASSERT_TRUE(gateway->ready()) << gateway->error();
        ASSERT_TRUE(peer.Bind(kJUXAddressLoopback4));
        Bytes list{1, 127, 0, 0, 1};
        Put16(list, peer.LocalPort());
        Put16(list, 1000);  // 5 s of pings
        list.push_back(0);
        const Bytes ping = Packet(26, {0, 0, 0, 42});
        // The packet to send follows its length in one byte: 9 header bytes and 4 payload bytes
        // make 13.
        list.push_back(BYTE(ping.size()));
        list.insert(list.end(), ping.begin(), ping.end());
        gateway->ExpectConnection()
            .Send("AUTH_RESPONSE\nRESULT:0\nCLIENTID:77\n\n")
            .Hold("bound")
            .Send(ProtoData(Packet(25, list)))
            .Hold("end")
            .Close();
        ASSERT_EQ(JUXZELVInit(0x80000, 0x400000), 1);
        // Calls the grandparent's set-up and skips RealKP2PBrokerTest's, which would inject a
        // login of its own; in this test the scripted gateway sends it. The ZELV library is
        // therefore initialised here.
        StartedBrokerTest::SetUp();
    }
    void TearDown() override {
        StartedBrokerTest::TearDown();
        // Released here too, so that a test which failed before its own release does not leave the
        // script held while the server is destroyed.
        gateway->Release("end");
        gateway.reset();
        JUXZELVCleanup();
    }
    uint16_t GatewayPort() override { return gateway->port(); }

    std::unique_ptr<vesku::test::TlsScriptedServer> gateway;
    CJUXUDPSocket peer;
};

TEST_F(ScriptedGatewayKP2PTest, ConcurrentStopEndsAPingListOnTheGatewayThread) {
    const Bytes request = WaitSentPacket(0);  // discovery: the KP2P socket is bound
    EXPECT_EQ(request[8], 24);
    gateway->Release("bound");
    JUXSocketAddress source{};
    uint16_t sourcePort = 0;
    BYTE buffer[CJUXUDPSocket::kDatagramSize];
    DWORD length = 0;
    // Receiving the first ping proves that the list is running on the gateway thread before Stop
    // is called. Without this wait Stop could come before the list and the test would show
    // nothing.
    ASSERT_TRUE(peer.RecvFrom(&source, &sourcePort, buffer, &length));
    EXPECT_EQ(Bytes(buffer, buffer + length), Packet(26, {0, 0, 0, 42}));
    EXPECT_EQ(sourcePort, BoundPortFromRequest(request)) << "sent from the KP2P socket";
    gateway->Release("end");  // the gateway's close is there for the client's TLS close to read
    broker.Stop();            // returns: the gateway thread's stop ends the list
    // The clock never moves, so the remaining pings could not become due. A Stop that waited for
    // the list to finish would hang rather than fail this check.
    EXPECT_FALSE(peer.WaitAvailable(0)) << "the rest of the list was dropped";
}

}  // namespace
