#include "engine/transfer/network.h"

#include <charconv>

#include "engine/core/application.h"
#include "engine/core/host_identity.h"
#include "engine/core/share_collection.h"
#include "engine/framework/callback.h"
#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/state/computer_id.h"
#include "engine/state/database_serialization.h"
#include "engine/state/error_counters.h"
#include "engine/sync/sync_texts.h"
#include "runtime/io/stream.h"
#include "runtime/log/logger.h"
#include "runtime/system/error.h"
#include "runtime/text/text.h"
#include "transport/gateway/sync_network.h"

namespace {

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

constexpr uint32_t kDisconnected = 0;
constexpr uint32_t kConnected = 1;
constexpr uint32_t kAuthenticated = 2;

const WCHAR kStoragePassReason[] = u"DB command";

// The decimal value of a double-quoted markup attribute; 0 when absent, too long or not a number.
template <class T>
T MarkupNumber(const std::string& text, const char* name) {
    char value[32];
    const int length = JUXFindMarkupAttributeA(text.c_str(), value, int(sizeof value), name);
    if (length <= 0 || length >= int(sizeof value)) return 0;
    T number = 0;
    const auto [end, error] = std::from_chars(value, value + length, number);
    return error == std::errc() ? number : 0;
}

}  // namespace

DbCommand ParseDbCommand(std::string_view text) {
    const std::string markup(text);
    DbCommand command;
    command.action = MarkupNumber<uint32_t>(markup, "a");
    command.peerClientId = MarkupNumber<uint64_t>(markup, "h");
    command.shareId = MarkupNumber<uint64_t>(markup, "n");
    command.networkVersion = MarkupNumber<int64_t>(markup, "nv");
    command.memberVersion = MarkupNumber<int64_t>(markup, "mv");
    command.storageFlag = MarkupNumber<int64_t>(markup, "f") == 1;
    return command;
}

const WCHAR* DbCommandName(uint32_t action) {
    switch (action) {
        case kDbCommandSet:
            return u"Set";
        case kDbCommandJoin:
            return u"Join";
        case kDbCommandLeave:
            return u"Leave";
        case kDbCommandDelete:
            return u"Delete";
        case kDbCommandUninstall:
            return u"Uninstall";
        case kDbCommandInvitationRevoke:
            return u"Invitation revoke";
        case kDbCommandAskStorage:
            return u"Ask storage";
        default:
            return u"Unknown DB command!";
    }
}

Network::Network(NetworkEnvironment environment) : m_env(std::move(environment)) {}

Network::~Network() { uninit(); }

DatabaseSerialization& Network::database() {
    return m_env.database != nullptr ? *m_env.database : DatabaseSerialization::getInstance();
}

HostIdentity* Network::hostIdentity() { return m_env.identity != nullptr ? m_env.identity : HostIdentity::instance(); }

EventManager& Network::events() { return m_env.events != nullptr ? *m_env.events : EventManager::getInstance(); }

CFSShareCollection& Network::shares() {
    return m_env.shares != nullptr ? *m_env.shares : CFSShareCollection::getInstance();
}

MainThread& Network::threads() { return m_env.threads != nullptr ? *m_env.threads : MainThread::getInstance(); }

void Network::init(IFSShareActionListener* listener, CFSEngineStateUpdater*) {
    m_listener = listener;
    ManagedThread* thread = threads().getThread("Network");
    thread->start();
    m_thread.store(thread, std::memory_order_release);
    m_transport = m_env.makeTransport ? m_env.makeTransport(this) : std::make_unique<CSyncNetwork>(this);
    m_centralDB = std::make_unique<CentralDB>(m_transport->GetDbCallChannel(), &database());
    m_centralDB->loadVersions();
}

void Network::uninit() {
    // The transport stops first, so no command is posted to the "Network" thread once it is gone; the
    // commands still queued there are dropped with it.
    if (m_transport != nullptr) m_transport->Stop();
    if (ManagedThread* thread = m_thread.exchange(nullptr)) {
        thread->stop(kWaitForever);
        threads().removeThread(thread);
    }
    // The client goes before the transport: it uses the transport's channel.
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

void Network::onGatewayMessage(const char* text, size_t length) {
    ManagedThread* thread = m_thread.load(std::memory_order_acquire);
    if (thread == nullptr) return;
    std::string copy = text != nullptr ? std::string(text, length) : std::string();
    thread->post(MakeCallback([this, copy = std::move(copy)] { onDbCommand(copy); }), false);
}

void Network::onDbCommand(const std::string& text) {
    const DbCommand command = ParseDbCommand(text);
    JUXLog(Logger(), JUX_LOG_INFO, u"Network", u"",
           u"DB command received: action=%ls, share: %ls, peer: %ls, storage: %d, networkVersion: %I64d, "
           u"memberVersion: %I64d",
           DbCommandName(command.action), ShareIdToString(&shares(), command.shareId).CStr(),
           ClientIdToString(command.peerClientId, database()).CStr(), command.storageFlag ? 1 : 0,
           command.networkVersion, command.memberVersion);
    if (m_listener != nullptr) m_listener->OnShareAction(command);
    IFSDbCommandTargets* const targets = m_env.commandTargets;
    if (targets == nullptr) return;
    // The sessions' follow-ups (a join restarts the share's window exchange with the joined computer;
    // a leave, delete or revoke tells the sessions the other side left) find no session: none is made
    // yet.
    switch (command.action) {
        case kDbCommandSet:
        case kDbCommandJoin:
        case kDbCommandUninstall:
        case kDbCommandAskStorage:
            targets->downloadQueueNeededForAllShares(kStoragePassReason);
            break;
        case kDbCommandLeave:
            targets->setUploadQueue(command.peerClientId, command.shareId, 0, 0);
            targets->setDownloadQueue(command.peerClientId, command.shareId, 0, 0);
            targets->removeClientFromShare(command.shareId, command.peerClientId);
            targets->downloadQueueNeededForAllShares(kStoragePassReason);
            break;
        case kDbCommandDelete:
        case kDbCommandInvitationRevoke:
            targets->removeClientFromShare(command.shareId, command.peerClientId);
            break;
        default:
            break;
    }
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
