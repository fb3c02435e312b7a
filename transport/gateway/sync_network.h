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
// States: stopped (no broker) -> started (broker running; per connection: connected -> authenticated)
//   -> stopped.
//
// Threads: Start/Stop on an engine thread, never on the gateway thread; IConnectivityCB calls on the
// gateway thread; IClientSocket::SendToGateway from any thread. Locks: m_brokerLock guards the broker
// pointer (held while it is used, never while it is stopped); the result buffer has its own lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "runtime/log/logger.h"
#include "transport/gateway/gateway.h"
#include "transport/gateway/gateway_thread.h"

class CConnectivity;

class CSyncNetwork : public ISyncNetwork, public IClientSocket, public IConnectivityCB {
public:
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

    bool IsAuthenticated() const { return m_authenticated.load(std::memory_order_acquire); }
    // Replaces the gateway list's HTTP GET of later Starts (tests).
    void SetGatewayListFetchForTesting(CGatewaySelector::Fetch fetch) { m_fetch = std::move(fetch); }

private:
    void ClearResults();
    // "DBCMD": acknowledged with its id, the command text handed to the engine (ISyncNetworkCB slot 2).
    void OnDbCommand(std::string_view message);

    ISyncNetworkCB* m_callback;
    CGatewaySelector::Fetch m_fetch;
    std::unique_ptr<DbCallChannel> m_channel;
    std::shared_mutex m_brokerLock;  // exclusive only to set or take the pointer
    std::unique_ptr<CConnectivity> m_broker;
    std::mutex m_resultLock;
    std::string m_result;  // collected "DBRESULT" text not yet read
    size_t m_resultRead = 0;
    std::atomic<bool> m_authenticated{false};
    TJUXStringA m_computerId;
    uint32_t m_buildNumber = 0;
};
