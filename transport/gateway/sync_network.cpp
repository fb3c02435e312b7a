// The engine-facing network object's gateway side (model: sync_network.h).
#include "transport/gateway/sync_network.h"

#include "runtime/io/stream.h"
#include "runtime/system/error.h"
#include "transport/gateway/connectivity.h"
#include "transport/gateway/db_call.h"
#include "transport/gateway/gateway_protocol.h"

namespace {

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

}  // namespace

CSyncNetwork::CSyncNetwork(ISyncNetworkCB* callback)
    : m_callback(callback), m_channel(std::make_unique<DbCallChannel>()) {}

CSyncNetwork::~CSyncNetwork() {
    Stop();
    m_channel.reset();
}

DWORD CSyncNetwork::Start(const GatewayStartParams& params) {
    m_computerId = params.computerId;
    m_buildNumber = params.buildNumber;
    m_authenticated.store(false, std::memory_order_release);
    auto broker = std::make_unique<CConnectivity>(this);
    {
        std::unique_lock guard(m_brokerLock);
        if (m_broker != nullptr) return JUX_E_ALREADY_EXISTS;
    }
    // The service name is always "SYNC" for the sync engine.
    GatewayStartParams own = params;
    own.serviceName = TJUXStringA("SYNC");
    if (m_fetch) broker->SetGatewayListFetchForTesting(m_fetch);
    CConnectivity* started = broker.get();
    {
        std::unique_lock guard(m_brokerLock);
        m_broker = std::move(broker);
    }
    const DWORD result = started->Start(own);
    if (result != 0) {
        std::unique_ptr<CConnectivity> failed;
        {
            std::unique_lock guard(m_brokerLock);
            failed = std::move(m_broker);
        }
        failed.reset();
    }
    return result;
}

void CSyncNetwork::Stop() {
    std::unique_ptr<CConnectivity> broker;
    {
        std::unique_lock guard(m_brokerLock);
        broker = std::move(m_broker);
    }
    // Outside the lock: stopping joins the gateway thread, whose callbacks send through this object.
    broker.reset();
}

uint64_t CSyncNetwork::GetClientId() {
    std::shared_lock guard(m_brokerLock);
    return m_broker != nullptr ? m_broker->GetClientId() : 0;
}

void CSyncNetwork::DisconnectClient(CJUXStream*) {
    // No client table yet: connections to other clients are not made.
}

void CSyncNetwork::RequestNeighbors() {
    // Neighbour lists come with the client table; nothing asks for one yet.
}

void CSyncNetwork::GetAuthTicket(TJUXSecureStringA& ticket) {
    std::shared_lock guard(m_brokerLock);
    if (m_broker != nullptr) {
        m_broker->GetAuthTicket(ticket);
    } else {
        ticket = TJUXSecureStringA();
    }
}

uint32_t CSyncNetwork::SendToGateway(const char* text, uint32_t length) {
    std::shared_lock guard(m_brokerLock);
    if (m_broker == nullptr || m_broker->SendToGateway(text, length) != 0) return 0;
    return length;
}

bool CSyncNetwork::ReadResultLine(TJUXStringA& line) {
    std::lock_guard guard(m_resultLock);
    line = TJUXStringA();
    if (m_resultRead >= m_result.size()) {
        m_result.clear();
        m_resultRead = 0;
        return false;
    }
    const size_t end = m_result.find('\n', m_resultRead);
    if (end == std::string::npos) {
        line.AppendText(m_result.data() + m_resultRead, int64_t(m_result.size() - m_resultRead));
        m_result.clear();
        m_resultRead = 0;
        return false;
    }
    line.AppendText(m_result.data() + m_resultRead, int64_t(end - m_resultRead));
    m_resultRead = end + 1;
    return true;
}

void CSyncNetwork::ClearResults() {
    std::lock_guard guard(m_resultLock);
    m_result.clear();
    m_resultRead = 0;
}

// ---- IConnectivityCB (gateway thread) ----

void CSyncNetwork::OnClientConnected(const ClientConnectionRecord& connection) {
    // No client table yet: nobody may take a connection that was not asked for.
    if (connection.stream != nullptr) {
        connection.stream->Abort(u"No client table.");
        delete connection.stream;
    }
}

void CSyncNetwork::OnClientConnectFailed(uint64_t) {}

void CSyncNetwork::OnGatewayMessage(const char* text, size_t length) {
    const std::string_view message(text, length);
    if (IsGatewayMessage(message, "DBCMD")) {
        OnDbCommand(message);
        return;
    }
    if (!IsGatewayMessage(message, "DBRESULT")) return;
    const size_t firstLine = message.find('\n');
    if (firstLine == std::string_view::npos) return;
    {
        std::lock_guard guard(m_resultLock);
        // Read lines need not stay: drop them before the buffer grows.
        if (m_resultRead != 0) {
            m_result.erase(0, m_resultRead);
            m_resultRead = 0;
        }
        m_result.append(message.substr(firstLine + 1));
    }
    ParseDbCallAnswer(m_channel.get());
}

void CSyncNetwork::OnDbCommand(std::string_view message) {
    int32_t id = 0;
    std::string_view command;
    if (!ReadDbCommand(message, &id, &command)) {
        // Without its id the command cannot be acknowledged; the gateway sends it again.
        JUXLogA(Logger(), JUX_LOG_WARNING, "NetLib", "CSyncNetwork", "DB command without an id ignored (%u bytes).",
                uint32_t(message.size()));
        return;
    }
    const std::string ack = WriteDbCmdAck(id);
    SendToGateway(ack.data(), uint32_t(ack.size()));
    m_callback->onGatewayMessage(command.data(), command.size());
}

void CSyncNetwork::OnGatewayConnected(const WCHAR* gatewayName) {
    ClearResults();
    m_channel->SetTransport(this);
    m_callback->onGatewayConnected(gatewayName);
}

void CSyncNetwork::OnGatewayAuthenticated(bool success) {
    JUXLogA(Logger(), success ? JUX_LOG_INFO : JUX_LOG_ERROR, "NetLib", "CSyncNetwork", "Gateway authentication %s.",
            success ? "succeeded" : "failed");
    m_authenticated.store(success, std::memory_order_release);
    m_callback->onGatewayAuthDone(success);
}

bool CSyncNetwork::OnDBIdAssigned(uint32_t dbId) { return m_callback->onDbIdAssigned(dbId); }

void CSyncNetwork::OnNATDiscoveryResult(bool success) {
    JUXLogA(Logger(), success ? JUX_LOG_INFO : JUX_LOG_ERROR, "NetLib", "CSyncNetwork", "NAT discovery %s.",
            success ? "succeeded" : "failed");
}

void CSyncNetwork::OnGatewayDisconnected(uint32_t reason) {
    m_authenticated.store(false, std::memory_order_release);
    ClearResults();
    m_channel->SetTransport(nullptr);
    m_callback->onGatewayDisconnected(reason);
}

void CSyncNetwork::GetExtraAuthHeaders(TJUXStringA& lines) {
    const std::string text = WriteGatewayExtraAuthHeaders(
        std::string_view(m_computerId.CStr(), size_t(m_computerId.GetLength())), m_buildNumber);
    lines = TJUXStringA(text.data(), int64_t(text.size()));
}

void CSyncNetwork::OnAuthTicket(const char* ticket) { m_callback->onAuthTicket(ticket); }
