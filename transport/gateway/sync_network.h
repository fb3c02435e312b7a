// CSyncNetwork: the one object through which the engine's Network uses the transport (model, threads
// and lock order: transport/gateway/gateway.h).
//
// It owns the connectivity broker (created by Start, deleted by Stop), the DbCallChannel of the remote
// stored-procedure calls and the DB result buffer: "DBRESULT" bodies are appended to the buffer and
// ParseDbCallAnswer reads them line by line through ReadResultLine. The channel is attached to this
// object's IClientSocket when the gateway connection is up and detached when it is lost (waiting calls
// fail at once). A "DBCMD" (another computer's share action) is acknowledged with "DBCMDACK" and its
// text after the first two lines goes to the engine (ISyncNetworkCB::onGatewayMessage); one without a
// readable id is logged and dropped. Everything else of the gateway goes to the engine through
// ISyncNetworkCB.
//
// The client table holds one entry per other computer the gateway listed as a neighbour: the stream of
// its connection (null while none), the connection type and whether it is mandatory. The stream table
// is its reverse index. A stream handed to the engine belongs to it: the tables keep only its identity
// (address plus the serial number of the report) and never touch it again, so a stream the engine
// destroyed without telling us is never used, and a new stream at a reused address replaces the stale
// entry instead of matching it.
//
// Neighbour requests: the first of a gateway session goes out as soon as NAT discovery ends; later ones
// 5 to 7 s after their trigger (the "SYNC" timer): NAT success, a failed answer, a mandatory client's
// drop, or a mandatory client's failure once no connection is left in progress.
//
// States: stopped (no broker) -> started (broker running; per connection: connected -> authenticated)
//   -> stopped.
//
// Threads: Start/Stop on an engine thread, never on the gateway thread; IConnectivityCB calls on the
// gateway, connector and KP2P threads (connection reports come under the broker's session lock); the
// timer callback on the "CTimer" thread; IClientSocket::SendToGateway from any thread. Locks: the
// broker's session lock -> m_tableLock (tables, flags, timer pointer; the timer is started under it,
// never joined under it); m_brokerLock guards the broker pointer (held while it is used, never while it
// is stopped); the result buffer has its own lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/log/logger.h"
#include "transport/gateway/client_timer.h"
#include "transport/gateway/gateway.h"
#include "transport/gateway/gateway_thread.h"

class CConnectivity;

class CSyncNetwork : public ISyncNetwork,
                     public IClientSocket,
                     public IConnectivityCB,
                     public ClientUtils::CTimer::ITimerCallback {
public:
    // The neighbour-request delay: base and jitter of the "SYNC" timer.
    static constexpr uint32_t kRequestDelayMs = 5000;
    static constexpr uint32_t kRequestJitterMs = 2000;

    // Makes the broker of Start (tests put a double in its place).
    using ConnectivityFactory = std::function<std::unique_ptr<IConnectivity>(IConnectivityCB*)>;

    // callback: the engine's Network (not owned, outlives this object).
    explicit CSyncNetwork(ISyncNetworkCB* callback);
    // Runs Stop; the channel then waits for no call any more.
    ~CSyncNetwork() override;
    CSyncNetwork(const CSyncNetwork&) = delete;
    CSyncNetwork& operator=(const CSyncNetwork&) = delete;

    // ISyncNetwork
    DWORD Start(const GatewayStartParams& params) override;
    void Stop() override;
    DbCallChannel* GetDbCallChannel() override { return m_channel.get(); }
    uint64_t GetClientId() override;
    void DisconnectClient(CJUXStream* stream) override;
    void RequestNeighbors() override;
    void GetAuthTicket(TJUXSecureStringA& ticket) override;

    // IClientSocket
    uint32_t SendToGateway(const char* text, uint32_t length) override;
    bool ReadResultLine(TJUXStringA& line) override;

    // IConnectivityCB
    void OnClientConnected(const ClientConnectionRecord& connection) override;
    void OnClientConnectFailed(uint64_t clientId) override;
    void OnGatewayMessage(const char* text, size_t length) override;
    void OnGatewayConnected(const WCHAR* gatewayName) override;
    void OnGatewayAuthenticated(bool success) override;
    bool OnDBIdAssigned(uint32_t dbId) override;
    void OnNATDiscoveryResult(bool success) override;
    void OnGatewayDisconnected(uint32_t reason) override;
    void GetExtraAuthHeaders(TJUXStringA& lines) override;
    void OnAuthTicket(const char* ticket) override;

    // ClientUtils::CTimer::ITimerCallback: the neighbour request itself (the "SYNC" timer, or null for
    // the first request of a session). Always false: one request per start.
    bool OnTimer(ClientUtils::CTimer* timer) override;

    // A client's connection as the table holds it (tests and the host tool's status).
    struct ClientInfo {
        uint64_t clientId = 0;
        bool connected = false;
        uint32_t connectionType = kClientConnectionNone;
        bool mandatory = false;
    };
    std::vector<ClientInfo> Clients();
    std::vector<ConnectedClient> GetConnectedClients() override;
    // The "SYNC" timer (null while stopped), for tests.
    ClientUtils::CTimer* TimerForTesting();
    bool RequestPendingForTesting();
    void SetConnectivityFactoryForTesting(ConnectivityFactory factory) { m_factory = std::move(factory); }

    bool IsAuthenticated() const { return m_authenticated.load(std::memory_order_acquire); }
    // Replaces the gateway list's HTTP GET of later Starts (tests).
    void SetGatewayListFetchForTesting(CGatewaySelector::Fetch fetch) { m_fetch = std::move(fetch); }

private:
    void ClearResults();
    // "DBCMD": acknowledged with its id, the command text handed to the engine (ISyncNetworkCB slot 2).
    void OnDbCommand(std::string_view message);
    void OnNeighborsResponse(std::string_view message);
    void ScheduleNeighborsRequest();
    void CheckAllConnected();

    struct ClientEntry {
        CJUXStream* stream = nullptr;  // identity only: never dereferenced once handed over
        uint64_t serial = 0;           // of the report that brought the stream
        uint32_t type = kClientConnectionNone;
        bool mandatory = false;
    };
    struct StreamKey {
        uint64_t clientId = 0;
        uint64_t serial = 0;
    };

    ISyncNetworkCB* m_callback;
    CGatewaySelector::Fetch m_fetch;
    ConnectivityFactory m_factory;
    std::unique_ptr<DbCallChannel> m_channel;
    std::shared_mutex m_brokerLock;  // exclusive only to set or take the pointer
    std::unique_ptr<IConnectivity> m_broker;

    std::mutex m_tableLock;
    std::unordered_map<uint64_t, ClientEntry> m_clients;
    std::unordered_map<CJUXStream*, StreamKey> m_streams;
    std::unique_ptr<ClientUtils::CTimer> m_timer;
    uint64_t m_nextSerial = 1;
    bool m_requestPending = false;
    bool m_mandatoryFailed = false;
    bool m_processingNeighbors = false;
    bool m_firstRequestDone = false;
    std::mutex m_resultLock;
    std::string m_result;  // collected "DBRESULT" text not yet read
    size_t m_resultRead = 0;
    std::atomic<bool> m_authenticated{false};
    TJUXStringA m_computerId;
    uint32_t m_buildNumber = 0;
};
