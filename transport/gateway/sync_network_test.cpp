#include "transport/gateway/sync_network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/time/clock.h"
#include "runtime/io/stream.h"
#include "runtime/system/random.h"
#include "tests/support/fake_clock.h"
#include "tests/support/random_double.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// A stream whose end the test can see.
class TracedStream : public CJUXMemoryStream {
public:
    explicit TracedStream(std::vector<TracedStream*>* deleted) : m_deleted(deleted) {}
    ~TracedStream() override {
        if (m_deleted != nullptr) m_deleted->push_back(this);
    }
    bool Abort(const WCHAR* reason) override {
        aborted = true;
        return CJUXMemoryStream::Abort(reason);
    }
    bool aborted = false;

private:
    std::vector<TracedStream*>* m_deleted;
};

struct ConnectCall {
    std::u16string gateway;
    uint64_t clientId;
    uint32_t dbId;
    uint32_t flags;
    uint32_t mode;
    bool operator==(const ConnectCall&) const = default;
};

// The broker as the network object sees it: records what it is asked.
class ConnectivityDouble : public IConnectivity {
public:
    DWORD Start(const GatewayStartParams&) override { return startResult; }
    void Stop() override {}
    uint64_t GetClientId() override { return 77; }
    void GetAuthTicket(TJUXSecureStringA& ticket) override { ticket = TJUXSecureStringA(); }
    DWORD ConnectClient(const TJUXStringW& gateway, uint64_t clientId, uint32_t dbId, uint32_t flags,
                        uint32_t mode) override {
        std::lock_guard guard(lock);
        connects.push_back({std::u16string(gateway.CStr(), size_t(gateway.GetLength())), clientId, dbId, flags, mode});
        return 0;
    }
    DWORD SendToGateway(const char* text, uint32_t length) override {
        std::function<void()> hook;
        {
            std::lock_guard guard(lock);
            sent.emplace_back(text, length);
            sentAt.push_back(GetTickCount64());
            hook = onSend;
        }
        changed.notify_all();
        if (hook) hook();
        return 0;
    }
    // Waits until `count` messages were sent (the timer sends on its own thread).
    void WaitSent(size_t count) {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return sent.size() >= count; });
    }
    std::vector<std::string> Sent() {
        std::lock_guard guard(lock);
        return sent;
    }
    std::vector<ConnectCall> Connects() {
        std::lock_guard guard(lock);
        return connects;
    }

    DWORD startResult = 0;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> sent;
    std::vector<uint64_t> sentAt;
    std::vector<ConnectCall> connects;
    std::function<void()> onSend;
};

class EngineDouble : public ISyncNetworkCB {
public:
    void onClientConnected(CJUXStream* stream, uint64_t clientId) override { connected.emplace_back(stream, clientId); }
    bool onConnectionDropped(CJUXStream* stream, uint64_t clientId) override {
        dropAsked.emplace_back(stream, clientId);
        return allowDrop;
    }
    void onGatewayMessage(const char*, size_t) override {}
    void onGatewayConnected(const WCHAR*) override {}
    void onGatewayAuthDone(bool) override {}
    bool onDbIdAssigned(uint32_t) override { return true; }
    void onGatewayDisconnected(uint32_t) override {}
    void onNeighboursRequest() override { ++requests; }
    void onAuthTicket(const char*) override {}

    std::vector<std::pair<CJUXStream*, uint64_t>> connected;
    std::vector<std::pair<CJUXStream*, uint64_t>> dropAsked;
    bool allowDrop = true;
    std::atomic<int> requests{0};
};

// Scripts the runtime's random bytes: the pool is emptied, so its next fill starts with `bytes`.
class ScriptedRandom {
public:
    explicit ScriptedRandom(std::vector<uint8_t> bytes = {}) {
        m_double.SetBytes(std::move(bytes));
        JUXRandomPoolResetForTesting();
    }
    ~ScriptedRandom() { JUXRandomPoolResetForTesting(); }

private:
    vesku::test::RandomDouble m_double;
};

std::vector<uint8_t> Bytes64(uint64_t value) {
    std::vector<uint8_t> out(8);
    std::memcpy(out.data(), &value, 8);
    return out;
}

const std::string kRequest = "NEIGHBORS_REQUEST\n\n";

// A started network with a broker double, logged in and past its first neighbour request.
class SyncNetworkTest : public testing::Test {
protected:
    void SetUp() override {
        network.SetConnectivityFactoryForTesting([this](IConnectivityCB*) {
            auto broker = std::make_unique<ConnectivityDouble>();
            this->broker = broker.get();
            return broker;
        });
        GatewayStartParams params;
        params.clientId = 77;
        ASSERT_EQ(network.Start(params), 0u);
    }
    void TearDown() override { network.Stop(); }

    // The runtime's random bytes scripted until the network has stopped: a test may end with the timer
    // thread about to draw its next period.
    void ScriptRandom(std::vector<uint8_t> bytes = {}) { random.emplace(std::move(bytes)); }

    // Authenticated and the first request (right after the NAT result) sent.
    void LogIn() {
        network.OnGatewayAuthenticated(true);
        network.OnNATDiscoveryResult(false);
        ASSERT_EQ(broker->Sent().size(), 1u);
    }
    void Respond(const std::string& list, int result = 0) {
        const std::string message =
            "NEIGHBORS_RESPONSE\nRESULT:" + std::to_string(result) + "\nCLIENTLIST:" + list + "\n\n";
        network.OnGatewayMessage(message.data(), message.size());
    }
    // Moves the fake clock to the timer's due tick, once it waits; 0 when the timer is not running.
    uint64_t FireTimer() {
        ClientUtils::CTimer* timer = network.TimerForTesting();
        uint64_t due = 0;
        while ((due = timer->DueForTesting()) == 0) {
            if (!timer->IsRunning()) return 0;
            std::this_thread::yield();
        }
        const uint64_t delay = due - GetTickCount64();
        clock.Advance(delay);
        return delay;
    }
    TracedStream* NewStream() {
        streams.push_back(std::make_unique<TracedStream>(&deleted));
        return streams.back().get();
    }
    void Connect(CJUXStream* stream, uint64_t id, uint32_t type, uint32_t flags = 0) {
        network.OnClientConnected({stream, id, type, flags});
    }

    vesku::test::FakeClock clock;
    std::optional<ScriptedRandom> random;
    EngineDouble engine;
    CSyncNetwork network{&engine};
    ConnectivityDouble* broker = nullptr;
    std::vector<TracedStream*> deleted;  // outlives the streams, which note their end in it
    std::vector<std::unique_ptr<TracedStream>> streams;
};

TEST_F(SyncNetworkTest, NeighbourListTable) {
    LogIn();
    // Client 5 twice (flags ORed, later gateway and DB id), a short item, client 6 mandatory.
    Respond("5,gw-a,1,10;7,short;5,gw-b,4,11;6,gw-c,15,12;");
    EXPECT_THAT(broker->Connects(), ElementsAre(ConnectCall{u"gw-b", 5, 11, 5, 5}, ConnectCall{u"gw-c", 6, 12, 15, 7}));
    auto clients = network.Clients();
    ASSERT_EQ(clients.size(), 2u);
    for (const auto& client : clients) {
        EXPECT_FALSE(client.connected);
        EXPECT_EQ(client.mandatory, client.clientId == 6);
    }
    EXPECT_TRUE(network.GetConnectedClients().empty()) << "attempts are no connections";
    // Listed again while the attempts run: nothing new is started.
    Respond("5,gw-b,5,11;6,gw-c,15,12");
    EXPECT_EQ(broker->Connects().size(), 2u);
}

TEST_F(SyncNetworkTest, RelayedClientsAreRetriedDirectlyAndOptionalOnesOffered) {
    LogIn();
    TracedStream* relayed = NewStream();
    TracedStream* optionalRelayed = NewStream();
    TracedStream* tcp = NewStream();
    TracedStream* gone = NewStream();
    Connect(relayed, 1, kClientConnectionRelayed, kNeighborMandatory);
    Connect(optionalRelayed, 2, kClientConnectionRelayed);
    Connect(tcp, 3, kClientConnectionTcp);
    Connect(gone, 4, kClientConnectionTcp);
    engine.allowDrop = true;
    Respond("1,gw,15,21;2,gw,7,22;3,gw,7,23");
    // Relayed clients are tried again directly: bit 2 cleared from the mode.
    EXPECT_THAT(broker->Connects(), ElementsAre(ConnectCall{u"gw", 1, 21, 15, 3}, ConnectCall{u"gw", 2, 22, 7, 3}));
    // The optional relayed client and the omitted one are offered for closing; the engine agreed.
    std::vector<uint64_t> asked;
    for (auto& [stream, id] : engine.dropAsked) asked.push_back(id);
    std::sort(asked.begin(), asked.end());
    EXPECT_THAT(asked, ElementsAre(2u, 4u));
    std::vector<uint64_t> left;
    for (const auto& client : network.Clients()) left.push_back(client.clientId);
    std::sort(left.begin(), left.end());
    EXPECT_THAT(left, ElementsAre(1u, 3u));
    std::vector<std::pair<uint64_t, uint32_t>> connected;
    for (const ConnectedClient& client : network.GetConnectedClients()) {
        connected.emplace_back(client.clientId, client.connectionType);
    }
    EXPECT_THAT(connected, ElementsAre(std::pair<uint64_t, uint32_t>{1, kClientConnectionRelayed},
                                       std::pair<uint64_t, uint32_t>{3, kClientConnectionTcp}));
    EXPECT_TRUE(deleted.empty()) << "the engine's streams are never closed by the table";
}

TEST_F(SyncNetworkTest, AClosableConnectionTheEngineKeepsStays) {
    LogIn();
    Connect(NewStream(), 4, kClientConnectionTcp, kNeighborMandatory);
    engine.allowDrop = false;
    Respond("");
    ASSERT_EQ(engine.dropAsked.size(), 1u);
    auto clients = network.Clients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_FALSE(clients[0].mandatory) << "an omitted client is no longer mandatory";
}

TEST_F(SyncNetworkTest, AFailedAnswerAsksAgainAfterTheDelay) {
    LogIn();
    ScriptRandom();
    Respond("", 1);
    EXPECT_EQ(broker->Sent().size(), 1u) << "not at once";
    const uint64_t delay = FireTimer();
    EXPECT_GE(delay, 5000u);
    EXPECT_LT(delay, 7000u);
    broker->WaitSent(2);
    EXPECT_EQ(broker->Sent()[1], kRequest);
}

TEST_F(SyncNetworkTest, ConnectionReports) {
    struct Case {
        uint32_t first;
        uint32_t second;
        bool replaced;
    };
    const Case cases[] = {
        {kClientConnectionRelayed, kClientConnectionTcp, true},   // better replaces
        {kClientConnectionRelayed, kClientConnectionZelv, true},  // better replaces
        {kClientConnectionTcp, kClientConnectionRelayed, false},  // worse is closed, unreported
        {kClientConnectionZelv, kClientConnectionRelayed, false}, {kClientConnectionTcp, kClientConnectionZelv, false},
        {kClientConnectionZelv, kClientConnectionZelv, true},  // equal replaces
    };
    uint64_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        ++id;
        engine.connected.clear();
        deleted.clear();
        TracedStream* first = NewStream();
        Connect(first, id, c.first);
        auto* second = new TracedStream(&deleted);  // the table takes it
        Connect(second, id, c.second);
        if (c.replaced) {
            EXPECT_THAT(engine.connected, ElementsAre(std::pair<CJUXStream*, uint64_t>{first, id},
                                                      std::pair<CJUXStream*, uint64_t>{second, id}));
            EXPECT_TRUE(deleted.empty());
            streams.emplace_back(second);
            // The old stream is no longer the client's: disconnecting it leaves the new one.
            network.DisconnectClient(first);
            EXPECT_EQ(network.Clients().size(), size_t(id - 100));
        } else {
            EXPECT_THAT(engine.connected, ElementsAre(std::pair<CJUXStream*, uint64_t>{first, id}));
            EXPECT_THAT(deleted, ElementsAre(second));
            network.DisconnectClient(first);
            EXPECT_EQ(network.Clients().size(), size_t(id - 101));
            Connect(first, id, c.first);  // back for the count above
        }
    }
}

TEST_F(SyncNetworkTest, AReusedStreamAddressNeverMatchesTheStaleEntry) {
    LogIn();
    TracedStream* stream = NewStream();
    Connect(stream, 1, kClientConnectionTcp);
    // The engine destroyed that stream without telling us; a new one for another client got its address.
    Connect(stream, 2, kClientConnectionRelayed);
    auto clients = network.Clients();
    ASSERT_EQ(clients.size(), 2u);
    for (const auto& client : clients) EXPECT_EQ(client.connected, client.clientId == 2);
    network.DisconnectClient(stream);
    clients = network.Clients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].clientId, 1u);
    EXPECT_TRUE(deleted.empty());
}

TEST_F(SyncNetworkTest, BeforeAuthenticationTheTimerSendsNothingButClearsTheFlag) {
    network.OnGatewayConnected(u"gw");
    network.RequestNeighbors();  // the first request of the session runs at once
    EXPECT_TRUE(broker->Sent().empty());
    EXPECT_FALSE(network.RequestPendingForTesting());
    EXPECT_EQ(engine.requests.load(), 0);
    // Not authenticated: a NAT result asks for nothing.
    network.OnNATDiscoveryResult(true);
    EXPECT_FALSE(network.RequestPendingForTesting());
    EXPECT_TRUE(broker->Sent().empty());
}

TEST_F(SyncNetworkTest, FirstRequestRightAfterNatThenDelayedOnes) {
    ScriptRandom(Bytes64(1234));
    network.OnGatewayAuthenticated(true);
    EXPECT_TRUE(broker->Sent().empty()) << "waits for NAT discovery";
    network.OnNATDiscoveryResult(false);  // either outcome
    EXPECT_THAT(broker->Sent(), ElementsAre(kRequest));
    EXPECT_EQ(engine.requests.load(), 1);
    network.OnNATDiscoveryResult(false);  // a later failure asks for nothing
    EXPECT_FALSE(network.RequestPendingForTesting());
    network.OnNATDiscoveryResult(true);  // a later success does, after the delay
    EXPECT_TRUE(network.RequestPendingForTesting());
    EXPECT_EQ(FireTimer(), 5000u + 1234u);
    broker->WaitSent(2);
    // A new login: the first request after NAT discovery again goes out at once.
    network.OnGatewayAuthenticated(true);
    network.TimerForTesting()->Stop();  // wait for the timer thread's end
    network.OnNATDiscoveryResult(false);
    EXPECT_EQ(broker->Sent().size(), 3u);
}

TEST_F(SyncNetworkTest, MandatoryDropOrFailureAsksAgain) {
    LogIn();
    ScriptRandom();
    Respond("1,gw,15,21;2,gw,7,22");
    TracedStream* stream = NewStream();
    Connect(stream, 1, kClientConnectionTcp, kNeighborMandatory);
    // The optional client's failure asks for nothing.
    network.OnClientConnectFailed(2);
    EXPECT_FALSE(network.RequestPendingForTesting());
    // The mandatory client's drop does.
    network.DisconnectClient(stream);
    EXPECT_TRUE(network.RequestPendingForTesting());
    FireTimer();
    broker->WaitSent(2);
    network.TimerForTesting()->Stop();

    // A mandatory failure asks once no attempt is left in progress.
    Respond("3,gw,15,23;4,gw,7,24");
    network.OnClientConnectFailed(3);
    EXPECT_FALSE(network.RequestPendingForTesting()) << "client 4 is still being connected";
    Connect(NewStream(), 4, kClientConnectionZelv);
    EXPECT_TRUE(network.RequestPendingForTesting());
}

// A request scheduled from inside the timer's callback, after it cleared its flag and before its
// thread ends, re-arms the timer: every such request goes out, none is swallowed by the ending thread.
TEST_F(SyncNetworkTest, ConcurrentRequestLatchedIntoTheTimersReturnIsNeverLost) {
    LogIn();
    ScriptRandom();
    constexpr int kRounds = 1000;
    std::atomic<int> rounds{0};
    broker->onSend = [&] {
        if (rounds.fetch_add(1) < kRounds) network.RequestNeighbors();
    };
    network.RequestNeighbors();
    for (int i = 0; i <= kRounds; ++i) {
        ASSERT_NE(FireTimer(), 0u) << "round " << i << ": a request is pending and no timer runs";
        broker->WaitSent(size_t(i) + 2);
    }
    EXPECT_EQ(broker->Sent().size(), size_t(kRounds) + 2);
    EXPECT_FALSE(network.RequestPendingForTesting());
    broker->onSend = nullptr;
}

TEST(ClientTimer, PeriodIsUniformWithoutBias) {
    // The top of the 64-bit range would favour small remainders: such draws are taken again.
    const uint64_t limit = UINT64_MAX - UINT64_MAX % 2000;
    std::vector<uint8_t> script = Bytes64(limit);  // rejected
    const std::vector<uint8_t> next = Bytes64(limit - 1);
    script.insert(script.end(), next.begin(), next.end());
    ScriptedRandom random(script);
    uint64_t period = 0;
    ASSERT_TRUE(ClientUtils::CTimer::Period(5000, 2000, &period));
    EXPECT_EQ(period, 5000u + (limit - 1) % 2000);
    ASSERT_TRUE(ClientUtils::CTimer::Period(12000, 0, &period));
    EXPECT_EQ(period, 12000u);
}

}  // namespace
