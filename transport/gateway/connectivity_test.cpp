/*
 * Checks the per-host TLS session cache of the gateway broker, the stopping of a gateway thread at
 * changing moments of a connection attempt, and a synchronous network object that was not started.
 * The cache tests turn on reference counts: a holder from GetGatewaySession stays usable until it
 * is released, even after a newer session has taken its place. The stop test brings its own owner
 * callbacks and a listener that accepts nothing, so no attempt gets as far as a connected gateway.
 */
#include "transport/gateway/connectivity.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/net/tcp_socket.h"
#include "runtime/openssl/tls_context.h"
#include "transport/gateway/sync_network.h"

namespace {

// Cycles through four hosts, gw-a to gw-d, so that i = 5 gives gw-b and different threads soon
// meet on the same host.
std::u16string HostName(int i) {
    std::u16string name = u"gw-";
    name.push_back(char16_t(u'a' + i % 4));
    return name;
}

TEST(GatewaySessionCache, PlaceholderFirstThenTheStoredSessionPerHost) {
    ASSERT_TRUE(CJUXSSLContext::GlobalInit());
    CConnectivity broker(nullptr);
    GatewaySessionHolder* first = broker.GetGatewaySession(u"gw-a");
    ASSERT_NE(first, nullptr);
    unsigned int idLength = 0;
    const unsigned char* id = SSL_SESSION_get_id(first->session.session, &idLength);
    // The length is passed explicitly because the expected id holds zero bytes, and a plain
    // literal would end after its first byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id), idLength), std::string("\x01\0\0\0", 4));
    EXPECT_EQ(SSL_SESSION_get_protocol_version(first->session.session), 0x0301);
    unsigned int contextLength = 0;
    const unsigned char* context = SSL_SESSION_get0_id_context(first->session.session, &contextLength);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(context), contextLength), "Quorbel");
    EXPECT_EQ(broker.GetGatewaySession(u"gw-a"), first) << "the cached holder, one more reference";
    // Gives back one of the two references taken so far. The other one keeps the placeholder alive
    // across the store below.
    broker.ReleaseGatewaySession(first);

    // The raw pointer is kept for comparison; ownership goes into the JUXSSLSession handed to the
    // cache.
    SSL_SESSION* stored = SSL_SESSION_new();
    broker.StoreGatewaySession(u"gw-a", std::make_unique<JUXSSLSession>(stored));
    GatewaySessionHolder* second = broker.GetGatewaySession(u"gw-a");
    EXPECT_EQ(second->session.session, stored);
    // The placeholder lives on with the caller's reference until it lets go.
    EXPECT_NE(first->session.session, nullptr);
    broker.ReleaseGatewaySession(first);
    GatewaySessionHolder* other = broker.GetGatewaySession(u"gw-b");
    EXPECT_NE(other->session.session, stored) << "sessions are tied to their host";
    broker.ReleaseGatewaySession(other);
    broker.ReleaseGatewaySession(second);
    broker.Stop();
}

TEST(GatewaySessionCache, ConcurrentTakeStoreAndRelease) {
    ASSERT_TRUE(CJUXSSLContext::GlobalInit());
    CConnectivity broker(nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&broker, t] {
            for (int i = 0; i < 200; ++i) {
                const std::u16string host = HostName(t + i);
                GatewaySessionHolder* holder = broker.GetGatewaySession(host.c_str());
                ASSERT_NE(holder, nullptr);
                EXPECT_NE(holder->session.session, nullptr);
                // The store happens while this thread still holds a reference, so the cached
                // session is replaced under a holder in use.
                if (i % 3 == 0)
                    broker.StoreGatewaySession(host.c_str(), std::make_unique<JUXSSLSession>(SSL_SESSION_new()));
                broker.ReleaseGatewaySession(holder);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    broker.Stop();
}

// The session cache of a gateway thread that never gets a server hello.
class SilentGatewayOwner : public IGatewayThreadCB {
public:
    GatewaySessionHolder* GetGatewaySession(const WCHAR*) override {
        // A fresh holder per request, with a single reference, lets the release simply delete it
        // without counting.
        auto* holder = new GatewaySessionHolder;
        holder->references = 1;
        return holder;
    }
    void StoreGatewaySession(const WCHAR*, std::unique_ptr<JUXSSLSession>) override {}
    void ReleaseGatewaySession(GatewaySessionHolder* holder) override { delete holder; }
    void OnGatewayConnected(const WCHAR*, const JUXSocketAddress&) override { ++connected; }
    void OnGatewayDisconnected(uint32_t) override {}
    void OnGatewayMessage(const char*, size_t) override {}
    std::atomic<int> connected{0};
};

TEST(GatewayThreadStop, ConcurrentStopEndsConnectHandshakeAndWait) {
    ASSERT_TRUE(CJUXSSLContext::GlobalInit());
    CJUXSSLContext context;
    ASSERT_TRUE(context.Create());
    // A listener that never accepts: connects complete in its backlog, handshakes never get an answer.
    CJUXTCPSocket listener;
    ASSERT_TRUE(listener.Listen(kJUXAddressLoopback4));
    SilentGatewayOwner owner;
    for (int round = 0; round < 30; ++round) {
        // Rounds 2, 5, 8 and so on use port 1, and the others use the silent listener.
        CGatewayThread thread(&owner, &context, TJUXStringW(u"127.0.0.1"), round % 3 == 2 ? 1 : listener.LocalPort());
        ASSERT_TRUE(thread.Start());
        // Stop from another thread at different moments of the attempt: choosing, connecting, the
        // handshake, or (port 1 refuses) the reconnect wait.
        std::thread stopper([&thread, round] {
            // The delay grows from no yields in round 0 to 1450 in round 29, which moves the stop
            // through the attempt.
            for (int i = 0; i < round * 50; ++i) std::this_thread::yield();
            thread.Stop();
        });
        // Joining first means Stop has returned before the state is read, and the stopper cannot
        // outlive the thread object it refers to.
        stopper.join();
        EXPECT_EQ(thread.GetState(), CGatewayThread::State::kStopped);
    }
    EXPECT_EQ(owner.connected.load(), 0);
}

TEST(GatewaySyncNetwork, AnEmptyResultBufferGivesNoLine) {
    CSyncNetwork network(nullptr);
    // Starting with text in the line shows that a failed read also empties it.
    TJUXStringA line("stale");
    EXPECT_FALSE(network.ReadResultLine(line));
    EXPECT_TRUE(line.IsEmpty());
    EXPECT_EQ(network.GetClientId(), 0u) << "not started";
    EXPECT_EQ(network.SendToGateway("X\n\n", 3), 0u);
    TJUXSecureStringA ticket;
    network.GetAuthTicket(ticket);
    EXPECT_TRUE(ticket.IsEmpty());
}

}  // namespace
