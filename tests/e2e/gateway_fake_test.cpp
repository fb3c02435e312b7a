// The gateway connection, login and control messages against the fake gateway of the web-service fake
// (tests/fakes/gateway): the login byte for byte, DB ids, refusals, keep-alive, tickets, reconnects and
// gateway selection. Reconnect waits and keep-alive run on the fake clock; the jitter on scripted random
// bytes; every host name resolves through the resolver double to 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/time/clock.h"
#include "runtime/containers/locked_heap.h"
#include "runtime/net/tcp_socket.h"
#include "runtime/openssl/cert_store.h"
#include "runtime/openssl/rsa.h"
#include "runtime/system/random.h"
#include "tests/e2e/gateway_fake_fixture.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_process.h"
#include "tests/support/random_double.h"
#include "tests/support/socket_doubles.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"
#include "transport/gateway/connectivity.h"
#include "transport/gateway/db_call.h"
#include "transport/gateway/sync_network.h"

namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using vesku::test::FakeProcess;

constexpr uint64_t kHostA = 4294967307ull;  // past 32 bits
constexpr uint64_t kHostB = 4294967308ull;
constexpr auto kPatience = std::chrono::seconds(20);

int Occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The due time of the gateway thread's wait before it connects again, once that wait has begun (0 when
// it never does within the patience). The thread reads the clock only after it woke, so a due time
// counts once it lies ahead of the clock.
uint64_t ReconnectDue(CGatewayThread* thread) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    uint64_t due = 0;
    while ((due = thread->WaitDueForTesting()) <= GetTickCount64() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    return due > GetTickCount64() ? due : 0;
}

// What Network hears, with waits for it (real time: the gateway thread runs on its own).
class Recorder : public ISyncNetworkCB {
public:
    void onClientConnected(CJUXStream*, uint64_t) override {}
    bool onConnectionDropped(CJUXStream*, uint64_t) override { return false; }
    void onGatewayMessage(const char* text, size_t length) override { Add("command " + std::string(text, length)); }
    void onGatewayConnected(const WCHAR* name) override {
        Add("connected " + std::string(TJUXStringA::FromWideUtf8(name).CStr()));
    }
    void onGatewayAuthDone(bool success) override { Add(success ? "auth ok" : "auth failed"); }
    bool onDbIdAssigned(uint32_t dbId) override {
        Add("dbid " + std::to_string(dbId));
        return acceptDbId;
    }
    void onGatewayDisconnected(uint32_t reason) override { Add("disconnected " + std::to_string(reason)); }
    void onNeighboursRequest() override {}
    void onAuthTicket(const char* ticket) override { Add(std::string("ticket ") + ticket); }

    // Waits until `event` has been heard `count` times in all.
    bool WaitFor(const std::string& event, int count = 1) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, [&] { return CountLocked(event) >= count; });
    }
    int Count(const std::string& event) {
        std::lock_guard lock(m_mutex);
        return CountLocked(event);
    }
    std::vector<std::string> Events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    std::atomic<bool> acceptDbId{true};

private:
    void Add(std::string event) {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
        m_changed.notify_all();
    }
    int CountLocked(const std::string& event) {
        int n = 0;
        for (const std::string& e : m_events) n += e == event ? 1 : 0;
        return n;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
};

class GatewayFakeTest : public vesku::test::GatewayFakeFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            StartFake(R"({"cmd": "seed", "accounts": [{"email": "ann@example.test", "password": "pw"}], )"
                      R"("hosts": [{"id": 4294967307, "auth_code": "AUTH-A", "account": "ann@example.test"}, )"
                      R"({"id": 4294967308, "auth_code": "AUTH-B", "account": "ann@example.test"}]})",
                      {"localhost", "Localhost", "gw.wrong.test"}));
    }
    void TearDown() override {
        m_network.Stop();
        JUXRandomPoolResetForTesting();
    }

    GatewayStartParams Params(uint64_t clientId = kHostA, const char* authCode = "AUTH-A", uint32_t dbId = 0) {
        return HostParams(clientId, authCode, dbId);
    }

    Json::Value Log() { return GatewayLog(); }
    void WaitGateway(const std::string& what, int count) {
        Must(R"({"cmd": "gateway_wait", )" + what + R"(, "count": )" + std::to_string(count) + "}");
    }
    void StartAndLogIn() {
        ASSERT_EQ(m_network.Start(Params()), 0u);
        ASSERT_TRUE(m_recorder.WaitFor("auth ok")) << testing::PrintToString(m_recorder.Events());
    }
    // Moves the clock past the gateway thread's wait before it connects again, once that wait has begun.
    // Other threads wait on the clock meanwhile (the broker's expiry timer, the KP2P client's pause before
    // it binds again) and come and go on their own schedule, so their number says nothing: the thread's
    // own due time does. It counts once it lies ahead of the clock (the thread reads the clock after waking).
    void AdvancePastTheReconnectWait() {
        ASSERT_NE(m_networkBroker, nullptr);
        const uint64_t due = ReconnectDue(m_networkBroker->GatewayThreadForTesting());
        ASSERT_GT(due, GetTickCount64()) << "the gateway thread never began its reconnect wait";
        m_clock.Advance(due - GetTickCount64());
    }

    Recorder m_recorder;
    CSyncNetwork m_network{&m_recorder};
    CConnectivity* m_networkBroker = nullptr;  // the network's own, made through the factory below

private:
    const bool m_factorySet = [this] {
        m_network.SetConnectivityFactoryForTesting([this](IConnectivityCB* callback) {
            auto broker = std::make_unique<CConnectivity>(callback);
            m_networkBroker = broker.get();
            return std::unique_ptr<IConnectivity>(std::move(broker));
        });
        return true;
    }();
};

const char kLoginA[] =
    "CTYPROTO CTRL\nAUTH_REQUEST\nVERSION:1\nSERVICE:SYNC\nCLIENTID:4294967307\nAUTHCODE:AUTH-A\n"
    "COMPUTERID:PC-7\nBUILDNUM:10964\n\n";

TEST_F(GatewayFakeTest, ADbCommandIsAcknowledgedByteForByteAndItsTextPassedOnAnIdlessOneIsNot) {
    StartAndLogIn();
    // Three messages in one write: an id that is not a number, one out of range, then a good one.
    Must(R"({"cmd": "gateway_send", "text": "DBCMD:x\nSERVICE:SYNC\n<c a=\"2\"/>\n\n)"
         R"(DBCMD:2147483648\nSERVICE:SYNC\n<c a=\"4\"/>\n\n)"
         R"(DBCMD:7\nSERVICE:SYNC\n<c a=\"8\" n=\"5\"/>\n\n"})");
    ASSERT_TRUE(m_recorder.WaitFor("command <c a=\"8\" n=\"5\"/>\n\n"));
    WaitReceived("DBCMDACK:7\n\n");
    EXPECT_EQ(Received(), std::string(kLoginA) + "DBCMDACK:7\n\n") << "the acknowledgement and nothing else";
    int commands = 0;
    for (const std::string& event : m_recorder.Events()) commands += event.starts_with("command ") ? 1 : 0;
    EXPECT_EQ(commands, 1) << testing::PrintToString(m_recorder.Events());
}

TEST_F(GatewayFakeTest, LoginIsWrittenByteForByteAndTheDbIdReplacesTheCode) {
    StartAndLogIn();
    EXPECT_EQ(Received(), kLoginA);
    EXPECT_THAT(m_recorder.Events(), ElementsAre("connected localhost", "dbid 1", "auth ok"));
    EXPECT_EQ(m_network.GetClientId(), kHostA);
    // The connection is lost: the same gateway again after 2 to 3 s, now with the DB id.
    Must(R"({"cmd": "gateway_close"})");
    ASSERT_TRUE(m_recorder.WaitFor("disconnected 0"));
    AdvancePastTheReconnectWait();
    ASSERT_TRUE(m_recorder.WaitFor("auth ok", 2));
    const Json::Value log = Log();
    const Json::Value& connections = log["connections"];
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(log["counters"]["resumed"].asInt(), 1) << "the second handshake resumed the first's session";
    EXPECT_EQ(connections[1]["received"].asString(),
              "CTYPROTO CTRL\nAUTH_REQUEST\nVERSION:1\nSERVICE:SYNC\nCLIENTID:4294967307\nDBID:1\n"
              "COMPUTERID:PC-7\nBUILDNUM:10964\n\n");
}

TEST_F(GatewayFakeTest, ADbIdTheEngineCannotStoreKeepsTheCode) {
    m_recorder.acceptDbId = false;
    StartAndLogIn();
    Must(R"({"cmd": "gateway_close"})");
    ASSERT_TRUE(m_recorder.WaitFor("disconnected 0"));
    AdvancePastTheReconnectWait();
    ASSERT_TRUE(m_recorder.WaitFor("auth ok", 2));
    EXPECT_EQ(Received(), std::string(kLoginA) + kLoginA);
}

TEST_F(GatewayFakeTest, RefusedOrIdlessLoginsAreNotConnectedAndStoreNothing) {
    struct Case {
        const char* mode;
        bool authenticated;
    };
    const Case cases[] = {{"refuse", false}, {"no_clientid", false}, {"zero_clientid", false}, {"no_result", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Recorder recorder;
        CSyncNetwork network(&recorder);
        Must(std::string(R"({"cmd": "gateway_login", "mode": ")") + c.mode + "\"}");
        ASSERT_EQ(network.Start(Params()), 0u);
        const char* outcome = c.authenticated ? "auth ok" : "auth failed";
        ASSERT_TRUE(recorder.WaitFor(outcome)) << testing::PrintToString(recorder.Events());
        EXPECT_EQ(network.IsAuthenticated(), c.authenticated);
        EXPECT_EQ(recorder.Count("dbid 1"), c.authenticated ? 1 : 0);
        network.Stop();
        ASSERT_TRUE(recorder.WaitFor("disconnected 2"));
    }
    // Nothing of a refused session was stored as the host's client id.
    EXPECT_THAT(Received(), HasSubstr("CLIENTID:4294967307\nAUTHCODE:AUTH-A"));
}

TEST_F(GatewayFakeTest, AHandedOutDbIdOfZeroIsNotOffered) {
    Must(
        R"({"cmd": "gateway_login", "mode": "script", "text": "AUTH_RESPONSE\nRESULT:0\nCLIENTID:4294967307\nUPGRADE:1\nDBID:0\n\n"})");
    StartAndLogIn();
    EXPECT_EQ(m_recorder.Count("dbid 0"), 0);
}

TEST_F(GatewayFakeTest, AnUnknownHostIsRefused) {
    ASSERT_EQ(m_network.Start(Params(kHostA, "WRONG")), 0u);
    ASSERT_TRUE(m_recorder.WaitFor("auth failed"));
    EXPECT_FALSE(m_network.IsAuthenticated());
    EXPECT_EQ(m_recorder.Count("dbid 1"), 0);
}

TEST_F(GatewayFakeTest, AWrongNameOrAnUntrustedCaGetsNoLogin) {
    vesku::test::CaptureLog log(JUX_LOG_DEBUG);
    GatewayStartParams wrongName = Params();
    wrongName.gatewaySource = TJUXStringW(u"gw.wrong.test");
    ASSERT_EQ(m_network.Start(wrongName), 0u);
    // The first attempt fails at its handshake and the thread waits to retry on the fake clock.
    vesku::platform::WaitForClockWaiters(1);
    m_network.Stop();

    CJUXWindowsCertStore untrusting(JUX_CERT_STORE_CURRENT_USER | JUX_CERT_STORE_ROOT);
    untrusting.SetSystemTrust((m_dir.path() / "empty.pem").string(), "");
    GatewayStartParams wrongCa = Params();
    wrongCa.certStore = &untrusting;
    ASSERT_EQ(m_network.Start(wrongCa), 0u);
    vesku::platform::WaitForClockWaiters(1);
    m_network.Stop();

    EXPECT_TRUE(m_recorder.Events().empty()) << testing::PrintToString(m_recorder.Events());
    const Json::Value log2 = Log();
    EXPECT_EQ(log2["counters"]["logins"].asInt(), 0);
    EXPECT_EQ(Received(), "");
}

TEST_F(GatewayFakeTest, KeepAliveAfterTheIntervalWithoutWrites) {
    StartAndLogIn();
    m_clock.Advance(29999);
    GatewaySend("KEEPALIVE_REQUEST\nCOOKIE:7\n\n");
    WaitReceived("KEEPALIVE_RESPONSE\nCOOKIE:7\n\n");
    EXPECT_EQ(Occurrences(Received(), "KEEPALIVE_REQUEST"), 0);
    // The answer was a write: the interval counts from it.
    m_clock.Advance(30000);
    WaitReceived("KEEPALIVE_REQUEST\nCOOKIE:" + std::to_string(int32_t(GetTickCount())) + "\n\n");
    GatewaySend("KEEPALIVE_REQUEST\nCOOKIE:8\n\n");
    WaitReceived("KEEPALIVE_RESPONSE\nCOOKIE:8\n\n");
    EXPECT_EQ(Occurrences(Received(), "KEEPALIVE_REQUEST"), 1);
}

TEST_F(GatewayFakeTest, TheGatewaysCookieIsEchoedExceptZero) {
    StartAndLogIn();
    GatewaySend("KEEPALIVE_REQUEST\nCOOKIE:0\n\nKEEPALIVE_REQUEST\n\nKEEPALIVE_REQUEST\nCOOKIE:-42\n\n");
    WaitReceived("KEEPALIVE_RESPONSE\nCOOKIE:-42\n\n");
    EXPECT_EQ(Occurrences(Received(), "KEEPALIVE_RESPONSE"), 1);
}

TEST_F(GatewayFakeTest, IntervalZeroStopsKeepAlive) {
    Must(R"({"cmd": "gateway_keepalive", "interval": 0, "timeout": 60000, "reconnect": 2000})");
    StartAndLogIn();
    GatewaySend("KEEPALIVE_REQUEST\nCOOKIE:1\n\n");  // the options are read before this
    WaitReceived("KEEPALIVE_RESPONSE\nCOOKIE:1\n\n");
    m_clock.Advance(3600000);
    GatewaySend("KEEPALIVE_REQUEST\nCOOKIE:2\n\n");
    WaitReceived("KEEPALIVE_RESPONSE\nCOOKIE:2\n\n");
    EXPECT_EQ(Occurrences(Received(), "KEEPALIVE_REQUEST"), 0);
}

TEST_F(GatewayFakeTest, StopSendsCloseWhenConnected) {
    StartAndLogIn();
    m_network.Stop();
    EXPECT_TRUE(m_recorder.WaitFor("disconnected 2"));
    WaitGateway(R"("for": "closed")", 1);
    EXPECT_EQ(Received(), std::string(kLoginA) + "CLOSE\n\n");
}

TEST_F(GatewayFakeTest, StopReturnsAtOnceWhileWaitingConnectingOrInTheHandshake) {
    // Waiting to reconnect: the gateway refuses connections.
    Must(R"({"cmd": "gateway_refuse", "on": true})");
    ASSERT_EQ(m_network.Start(Params()), 0u);
    vesku::platform::WaitForClockWaiters(1);
    m_network.Stop();
    // In the handshake: a listener that accepts and never answers.
    CJUXTCPSocket listener;
    ASSERT_TRUE(listener.Listen(kJUXAddressLoopback4));
    GatewayStartParams silent = Params();
    silent.gatewayPort = listener.LocalPort();
    ASSERT_EQ(m_network.Start(silent), 0u);
    std::unique_ptr<CJUXTCPSocket> accepted(listener.Accept());
    ASSERT_NE(accepted, nullptr);
    m_network.Stop();
    EXPECT_TRUE(m_recorder.Events().empty());
}

TEST_F(GatewayFakeTest, ReconnectBaseZeroRetriesAtOnce) {
    Must(R"({"cmd": "gateway_keepalive", "interval": 30000, "timeout": 60000, "reconnect": 0})");
    StartAndLogIn();
    // The options follow the login answer: a cut before they arrive would leave the default delay.
    GatewaySend("KEEPALIVE_REQUEST\nCOOKIE:1\n\n");
    WaitReceived("KEEPALIVE_RESPONSE\nCOOKIE:1\n\n");
    Must(R"({"cmd": "gateway_close"})");
    // No clock move: the delay is 0.
    ASSERT_TRUE(m_recorder.WaitFor("auth ok", 2));
}

// The broker alone, so the test can look at its gateway thread.
class BrokerRecorder : public IConnectivityCB {
public:
    explicit BrokerRecorder(Recorder& events) : m_events(events) {}
    void OnClientConnected(const ClientConnectionRecord&) override {}
    void OnClientConnectFailed(uint64_t) override {}
    void OnGatewayMessage(const char* text, size_t length) override { messages.emplace_back(text, length); }
    void OnGatewayConnected(const WCHAR* name) override { m_events.onGatewayConnected(name); }
    void OnGatewayAuthenticated(bool success) override { m_events.onGatewayAuthDone(success); }
    bool OnDBIdAssigned(uint32_t dbId) override { return m_events.onDbIdAssigned(dbId); }
    void OnNATDiscoveryResult(bool) override {}
    void OnGatewayDisconnected(uint32_t reason) override { m_events.onGatewayDisconnected(reason); }
    void GetExtraAuthHeaders(TJUXStringA& lines) override { lines = TJUXStringA("COMPUTERID:PC-7\nBUILDNUM:1\n"); }
    void OnAuthTicket(const char* ticket) override { m_events.onAuthTicket(ticket); }

    std::vector<std::string> messages;  // gateway thread only until the broker stopped

private:
    Recorder& m_events;
};

class GatewayBrokerTest : public GatewayFakeTest {
protected:
    // Waits until the gateway thread waits to reconnect; the wait's length.
    // The thread looks at the clock only after it woke: the wait counts once it lies ahead of the clock.
    uint64_t ReconnectWait() {
        const uint64_t due = ReconnectDue(m_broker.GatewayThreadForTesting());
        vesku::platform::WaitForClockWaiters(1);
        return due - GetTickCount64();
    }
    GatewayStartParams ListParams() {
        GatewayStartParams p = Params();
        TJUXStringA url("https://localhost:");
        url.AppendUInt(m_fake.Port());
        url.AppendText("/Host/GetGWList.ashx", -1);
        p.gatewaySource = TJUXStringW::ConvertUtf8(url);
        return p;
    }

    BrokerRecorder m_brokerEvents{m_recorder};
    CConnectivity m_broker{&m_brokerEvents};
};

TEST_F(GatewayBrokerTest, ALoginResetsTheAttemptCounter) {
    Must(R"({"cmd": "gateway_refuse", "on": true})");
    ASSERT_EQ(m_broker.Start(Params()), 0u);
    // Random bytes are all zero: each wait is the window's low end, base << attempts.
    EXPECT_EQ(ReconnectWait(), 2000u);
    m_clock.Advance(2000);
    EXPECT_EQ(ReconnectWait(), 4000u);
    m_clock.Advance(4000);
    EXPECT_EQ(ReconnectWait(), 8000u);
    EXPECT_EQ(m_broker.GatewayThreadForTesting()->Attempts(), 3u);
    Must(R"({"cmd": "gateway_refuse", "on": false})");
    m_clock.Advance(8000);
    ASSERT_TRUE(m_recorder.WaitFor("auth ok"));
    EXPECT_EQ(m_broker.GatewayThreadForTesting()->Attempts(), 0u);
    Must(R"({"cmd": "gateway_close"})");
    EXPECT_EQ(ReconnectWait(), 2000u);
    m_broker.Stop();
}

TEST_F(GatewayBrokerTest, ReasonOneTakesTheOtherGatewayReasonZeroTheSame) {
    Must(R"({"cmd": "gateway_list", "status": 200, "body": "OK\n1 localhost\n1 Localhost\n"})");
    ASSERT_EQ(m_broker.Start(ListParams()), 0u);
    ASSERT_TRUE(m_recorder.WaitFor("auth ok"));
    Must(R"({"cmd": "gateway_close"})");
    EXPECT_EQ(ReconnectWait(), 2000u);
    m_clock.Advance(2000);
    ASSERT_TRUE(m_recorder.WaitFor("auth ok", 2));
    Must(R"({"cmd": "gateway_disconnect", "reason": 1})");
    ASSERT_TRUE(m_recorder.WaitFor("disconnected 1"));
    EXPECT_EQ(ReconnectWait(), 2000u);
    m_clock.Advance(2000);
    ASSERT_TRUE(m_recorder.WaitFor("auth ok", 3));
    m_broker.Stop();
    EXPECT_THAT(m_recorder.Events(),
                ElementsAre("connected localhost", "dbid 1", "auth ok", "disconnected 0", "connected localhost",
                            "auth ok", "disconnected 1", "connected Localhost", "auth ok", "disconnected 2"));
    // "DISCONNECT" is the gateway thread's own: it never reached the owner.
    for (const std::string& message : m_brokerEvents.messages)
        EXPECT_THAT(message, testing::Not(HasSubstr("DISCONNECT")));
}

TEST_F(GatewayBrokerTest, AnUnusableListGivesNoGatewayAndIsFetchedAgain) {
    vesku::test::CaptureLog log(JUX_LOG_DEBUG);
    Must(R"({"cmd": "gateway_list", "status": 500, "body": "OK\n1 localhost\n"})");
    ASSERT_EQ(m_broker.Start(ListParams()), 0u);
    EXPECT_EQ(ReconnectWait(), 2000u);
    EXPECT_THAT(log.Messages(), Contains("Could not retrieve gateway list."));
    Must(R"({"cmd": "gateway_list", "status": 200, "body": "NOT OK\n1 localhost\n"})");
    m_clock.Advance(2000);
    EXPECT_EQ(ReconnectWait(), 4000u);
    EXPECT_THAT(log.Messages(), Contains("There are no active web gateways."));
    Must(R"({"cmd": "gateway_list", "status": 200, "body": "OK\n3 localhost\n"})");
    m_clock.Advance(4000);
    ASSERT_TRUE(m_recorder.WaitFor("auth ok"));
    m_broker.Stop();
}

TEST_F(GatewayBrokerTest, TicketsAreKeptInOrderAndARepeatIsNotReported) {
    ASSERT_EQ(m_broker.Start(Params()), 0u);
    ASSERT_TRUE(m_recorder.WaitFor("auth ok"));
    GatewaySend("AUTH_TICKET\nTICKET:t-1\n\nAUTH_TICKET\nTICKET:t-1\n\nAUTH_TICKET\nTICKET:t-2\n\n");
    ASSERT_TRUE(m_recorder.WaitFor("ticket t-2"));
    EXPECT_EQ(m_recorder.Count("ticket t-1"), 1);
    TJUXSecureStringA ticket;
    m_broker.GetAuthTicket(ticket);
    EXPECT_STREQ(ticket.CStr(), "t-2");
    // Bytes past 0x7F arrive as sent.
    GatewaySend("AUTH_TICKET\nTICKET:t-\xC3\xA9\n\n");
    ASSERT_TRUE(m_recorder.WaitFor("ticket t-\xC3\xA9"));
    m_broker.Stop();
    // Every ticket message still went on to the owner.
    EXPECT_EQ(m_brokerEvents.messages.size(), 4u);
}

TEST_F(GatewayBrokerTest, OverlongPartsEndTheConnection) {
    vesku::test::CaptureLog log(JUX_LOG_DEBUG);
    ASSERT_EQ(m_broker.Start(Params()), 0u);
    ASSERT_TRUE(m_recorder.WaitFor("auth ok"));
    GatewaySend("P2P_PROTO_DATA\nBLOB:P2PDATA=70000;\n\n");
    ASSERT_TRUE(m_recorder.WaitFor("disconnected 0"));
    EXPECT_THAT(log.Messages(), Contains(HasSubstr("Protocol error: byte parts longer than 64 KiB")));
    m_broker.Stop();
}

TEST_F(GatewayBrokerTest, StartChecksItsArguments) {
    GatewayStartParams noStore = Params();
    noStore.certStore = nullptr;
    EXPECT_EQ(m_broker.Start(noStore), JUX_E_INVALID_PARAMETER);
    EXPECT_EQ(m_broker.Start(Params(0)), JUX_E_INVALID_PARAMETER);
    GatewayStartParams badCertificate = Params();
    badCertificate.hostCertificateLength = 10;
    EXPECT_EQ(m_broker.Start(badCertificate), JUX_E_INVALID_PARAMETER);
    Must(R"({"cmd": "gateway_refuse", "on": true})");
    ASSERT_EQ(m_broker.Start(Params()), 0u);
    EXPECT_EQ(m_broker.Start(Params()), JUX_E_ALREADY_EXISTS);
    m_broker.Stop();
    EXPECT_EQ(m_broker.SendToGateway("X\n\n", 3), JUX_E_UNEXPECTED);
}

}  // namespace

namespace {

constexpr DbColumnType kVersion[] = {{kDbInt64, 0}};
constexpr DbColumnType kHostColumns[] = {{kDbInt64, 0}, {kDbWideText, 79}, {kDbUInt8, 0}};
const DbCallDescriptor kHostList{"sy_GetHostList", kVersion, kVersion, kHostColumns, {}};

TEST_F(GatewayFakeTest, StoredProcedureCallsGoThroughTheNetworkWhileConnected) {
    int64_t version = 0;
    EXPECT_EQ(ExecuteDbCall(m_network.GetDbCallChannel(), kHostList, nullptr, false, {DbParam::Int64(0)}),
              kDbCallOffline)
        << "no gateway yet";
    StartAndLogIn();
    std::unique_ptr<DbCallResult> record;
    ASSERT_EQ(ExecuteDbCall(m_network.GetDbCallChannel(), kHostList, &record, false, {DbParam::Int64(0)},
                            {DbDest::Of(&version)}),
              0);
    EXPECT_GT(version, 0);
    ASSERT_EQ(record->rowCount(), 2u);
    uint64_t host = 0;
    WCHAR name[79] = {};
    uint8_t online = 0;
    ASSERT_EQ(GetDbCallResultRow(*record, 0, false, {DbDest::Of(&host), DbDest::Wide(name, 79), DbDest::Of(&online)}),
              0);
    EXPECT_EQ(host, kHostA);
    EXPECT_EQ(online, 1);
    ASSERT_EQ(GetDbCallResultRow(*record, 1, false, {DbDest::Of(&host), DbDest::Wide(name, 79), DbDest::Of(&online)}),
              0);
    EXPECT_EQ(host, kHostB);
    EXPECT_EQ(online, 0);
    EXPECT_THAT(Received(), HasSubstr("DBCALL:sy_GetHostList\n-ID:"));
    // A call the gateway holds ends at once with 19501 when the connection is lost.
    Must(R"({"cmd": "gateway_fault", "procedure": "sy_GetHostList", "kind": "hold"})");
    std::thread cut([this] {
        WaitGateway(R"("for": "held")", 1);
        Must(R"({"cmd": "gateway_close"})");
    });
    EXPECT_EQ(ExecuteDbCall(m_network.GetDbCallChannel(), kHostList, &record, false, {DbParam::Int64(version)},
                            {DbDest::Of(&version)}),
              kDbCallOffline);
    cut.join();
    EXPECT_TRUE(m_recorder.WaitFor("disconnected 0"));
}

}  // namespace
