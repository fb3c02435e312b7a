#include "engine/transfer/network.h"

#include "engine/core/application.h"
#include "engine/core/host_identity.h"
#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"
#include "engine/state/computer_id.h"
#include "engine/state/database_serialization.h"
#include "engine/state/error_counters.h"
#include "runtime/error.h"
#include "runtime/logger.h"
#include "runtime/stream.h"
#include "transport/gateway/sync_network.h"

namespace {

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

constexpr uint32_t kDisconnected = 0;
constexpr uint32_t kConnected = 1;
constexpr uint32_t kAuthenticated = 2;

}  // namespace

Network::Network(NetworkEnvironment environment) : m_env(std::move(environment)) {}

Network::~Network() { uninit(); }

DatabaseSerialization& Network::database() {
    return m_env.database != nullptr ? *m_env.database : DatabaseSerialization::getInstance();
}

HostIdentity* Network::hostIdentity() {
    return m_env.identity != nullptr ? m_env.identity : HostIdentity::instance();
}

EventManager& Network::events() { return m_env.events != nullptr ? *m_env.events : EventManager::getInstance(); }

void Network::init(IFSShareActionListener* listener, CFSEngineStateUpdater*) {
    m_listener = listener;
    m_transport = m_env.makeTransport ? m_env.makeTransport(this) : std::make_unique<CSyncNetwork>(this);
    m_centralDB = std::make_unique<CentralDB>(m_transport->GetDbCallChannel(), &database());
    m_centralDB->loadVersions();
}

void Network::uninit() {
    // The client goes first: it uses the transport's channel.
    m_centralDB.reset();
    m_transport.reset();
}

bool Network::StartConnectivity() {
    HostIdentity* const host = hostIdentity();
    if (m_transport == nullptr || host == nullptr) return false;
    const std::shared_ptr<const HostIdentityData> identity = host->snapshot();
    JUXLog(Logger(), JUX_LOG_DEBUG, u"Network", u"", u"Using %ls as gateway source", identity->GatewaySourceURL.CStr());
    m_stop.store(false);
    GatewayStartParams params;
    params.certStore = m_env.certStore;
    if (identity->certificate != nullptr) {
        params.hostCertificate = identity->certificate->GetData();
        params.hostCertificateLength = static_cast<size_t>(identity->certificate->GetLength());
    }
    params.hostKey = identity->keyPair.get();
    params.gatewaySource = identity->GatewaySourceURL;
    params.gatewayPort = identity->GatewayPort;
    params.dbId = 0;
    params.clientId = static_cast<uint64_t>(identity->HostID);
    params.authCode = identity->AuthCode;
    Utils::GetComputerID(params.computerId);
    params.buildNumber = kNetworkBuildNumber;
    const DWORD result = m_transport->Start(params);
    if (result != 0) {
        JUXLog(Logger(), JUX_LOG_ERROR, u"Network", u"", u"Sync network initialization failed, error: %ls",
               JUXGetErrorText(result));
        FSAddError(kErrorNetworkStart);
        return false;
    }
    JUXLogA(Logger(), JUX_LOG_INFO, "Network", "", "Network layer started.");
    return true;
}

void Network::StopConnectivity() {
    m_stop.store(true);
    if (m_transport != nullptr) {
        JUXLogA(Logger(), JUX_LOG_INFO, "Network", "", "Stopping networking layer...");
        m_transport->Stop();
    }
    JUXLogA(Logger(), JUX_LOG_INFO, "Network", "", "Network layer stopped.");
}

bool Network::isConnected() {
    std::lock_guard guard(m_stateLock);
    return m_gatewayState == kAuthenticated;
}

uint32_t Network::gatewayState() {
    std::lock_guard guard(m_stateLock);
    return m_gatewayState;
}

TJUXStringW Network::gatewayName() {
    std::lock_guard guard(m_stateLock);
    return m_gatewayName;
}

ResultCode Network::getNetworkNameList(NetworkNameRows& rows, uint64_t& version) {
    version = 0;
    if (!isConnected() || m_centralDB == nullptr) return ER_GWDisconnected;
    int64_t listed = 0;
    const ResultCode result = m_centralDB->GetNetworkNameList(listed, rows);
    version = static_cast<uint64_t>(listed);
    return result;
}

// ---- The transport's events ----

void Network::onClientConnected(CJUXStream* stream, uint64_t clientId) {
    // No peer sessions yet: the connection is not used.
    JUXLog(Logger(), JUX_LOG_DEBUG, u"Network", u"", u"Connection of client %I64u closed: no peer sessions.", clientId);
    if (stream != nullptr) {
        stream->Abort(u"no peer sessions");
        delete stream;
    }
}

bool Network::onConnectionDropped(CJUXStream*, uint64_t) { return true; }

void Network::onGatewayMessage(const char*, size_t length) {
    JUXLog(Logger(), JUX_LOG_DEBUG, u"Network", u"", u"DB command of %u bytes dropped: not handled yet.",
           static_cast<uint32_t>(length));
}

void Network::onGatewayConnected(const WCHAR* gatewayName) {
    const TJUXStringW name(gatewayName != nullptr ? gatewayName : u"");
    JUXLog(Logger(), JUX_LOG_INFO, u"Network", u"", u"Gateway connected: %ls", name.CStr());
    {
        std::lock_guard guard(m_stateLock);
        m_gatewayState = kConnected;
        m_gatewayName = name;
    }
    GatewayConnectedEvent event;
    event.gateway = name;
    events().fire(event);
}

void Network::onGatewayAuthDone(bool success) {
    JUXLog(Logger(), JUX_LOG_INFO, u"Network", u"", u"Authentication is %ls.", success ? u"ok" : u"failed");
    if (success) {
        TJUXStringW name;
        {
            std::lock_guard guard(m_stateLock);
            m_gatewayState = kAuthenticated;
            name = m_gatewayName;
        }
        const uint64_t clientId = m_transport != nullptr ? m_transport->GetClientId() : 0;
        JUXLog(Logger(), JUX_LOG_INFO, u"Network", u"",
               u"Client %ls authenticated successfully at gateway: %ls, P2P communication protocol: %d.%d ",
               ClientIdToString(clientId, database()).CStr(), name.CStr(), 3, 1);
    } else {
        JUXLogA(Logger(), JUX_LOG_ERROR, "Network", "", "Client authentication failed!");
        FSAddError(kErrorGatewayAuthentication);
    }
    if (m_listener != nullptr) m_listener->OnGatewayAuthenticated(success);
}

bool Network::onDbIdAssigned(uint32_t dbId) {
    HostIdentity* const host = hostIdentity();
    if (host == nullptr) return false;
    const uint64_t clientId = m_transport != nullptr ? m_transport->GetClientId() : 0;
    return host->setDBId(dbId, static_cast<int64_t>(clientId));
}

void Network::onGatewayDisconnected(uint32_t reason) {
    TJUXStringW name;
    {
        std::lock_guard guard(m_stateLock);
        m_gatewayState = kDisconnected;
        name = m_gatewayName;
    }
    JUXLog(Logger(), JUX_LOG_INFO, u"Network", u"", u"Gateway disconnected: %ls, reason: %u", name.CStr(), reason);
    GatewayDisconnectedEvent event;
    event.reason = reason;
    events().fire(event);
}
