/*
 * Turns what the transport reports into sessions with other computers, and what the gateway sends
 * into actions of the application and its services. Incoming streams go from the transport's
 * callbacks into a table under the pending lock; the connection thread takes them out one by one,
 * shakes hands and announces the versions of the common shares. Gateway messages, engine events
 * and calls about sessions are moved to the "Network" managed thread, and everything that touches
 * the session table takes the peers lock. init has to run before StartConnectivity, which refuses
 * to start without a transport, and shutting down first stops whatever could still add work.
 */
#include "engine/transfer/network.h"

#include <charconv>

#include "engine/core/application.h"
#include "engine/core/host_identity.h"
#include "engine/core/share_collection.h"
#include "engine/framework/callback.h"
#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/share_events.h"
#include "engine/state/computer_id.h"
#include "engine/state/database_serialization.h"
#include "engine/state/error_counters.h"
#include "engine/sync/storage_peer_seams.h"
#include "engine/sync/sync_seams.h"
#include "engine/sync/sync_texts.h"
#include "engine/transfer/virtual_socket.h"
#include "platform/base/handle.h"
#include "runtime/io/stream.h"
#include "runtime/log/logger.h"
#include "runtime/system/error.h"
#include "runtime/system/thread.h"
#include "runtime/text/text.h"
#include "transport/gateway/sync_network.h"

namespace {

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

constexpr uint32_t kDisconnected = 0;
constexpr uint32_t kConnected = 1;
constexpr uint32_t kAuthenticated = 2;

const WCHAR kStoragePassReason[] = u"DB command";
const WCHAR kNeighboursReason[] = u"Neighbours request";

const WCHAR* SucceededText(bool ok) { return ok ? u"succeeded" : u"failed"; }

// Meant for streams still owned by the pending table. Once a session has taken a stream, this
// class only aborts or disconnects it and leaves the deletion to others.
void DestroyStream(CJUXStream* stream, const WCHAR* reason) {
    if (stream == nullptr) return;
    stream->Abort(reason);
    delete stream;
}

// The decimal value of a double-quoted markup attribute; 0 when absent, too long or not a number.
template <class T>
T MarkupNumber(const std::string& text, const char* name) {
    char value[32];
    const int length = JUXFindMarkupAttributeA(text.c_str(), value, int(sizeof value), name);
    // The length is checked against the buffer before parsing, so a value of 32 or more characters
    // reads 0 instead of being parsed from a cut-off copy.
    if (length <= 0 || length >= int(sizeof value)) return 0;
    T number = 0;
    // from_chars takes no leading blank or plus sign, and no minus sign for the unsigned fields:
    // such a value reads 0, as does one that overflows T. It stops at the first character that is
    // not a digit, so "12ab" reads 12.
    const auto [end, error] = std::from_chars(value, value + length, number);
    return error == std::errc() ? number : 0;
}

}  // namespace

DbCommand ParseDbCommand(std::string_view text) {
    // The attribute search needs a terminated string, which a string_view does not promise, hence
    // the copy.
    const std::string markup(text);
    DbCommand command;
    command.action = MarkupNumber<uint32_t>(markup, "a");
    command.peerClientId = MarkupNumber<uint64_t>(markup, "h");
    command.shareId = MarkupNumber<uint64_t>(markup, "n");
    command.networkVersion = MarkupNumber<int64_t>(markup, "nv");
    command.memberVersion = MarkupNumber<int64_t>(markup, "mv");
    // Just the value 1 sets the flag; a missing attribute, 0 or 2 all leave it false.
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

// The connection thread: a CJUXThread of its own, named as the object's managed thread is.
class Network::ConnectionThread : public CJUXThread {
public:
    explicit ConnectionThread(Network& network) : CJUXThread("Network"), m_network(network) {}
    // The wait happens here, while the derived object is still whole, because the running thread
    // uses m_network through it.
    ~ConnectionThread() override { join(); }
    void Run() override { m_network.Run(); }
    void join() {
        // Without a handle there is nothing to wait for. The wait has no time limit, so the thread
        // must never join itself and the caller must hold no lock that Run needs to finish, such
        // as the peers lock.
        if (HANDLE thread = Handle()) WaitForSingleObject(thread, INFINITE);
    }

private:
    Network& m_network;
};

Network::Network(NetworkEnvironment environment) : m_env(std::move(environment)) {}

// The threads run methods of this object, so they have to end before its members are destroyed.
Network::~Network() { StopPeerThreads(); }

// StopConnectivity is skipped when no connection thread exists, yet the transport may have parked
// streams even then, so sessions and parked streams are cleared here as well. A second call finds
// null pointers and empty tables and does nothing more.
void Network::StopPeerThreads() {
    if (m_connectionThread != nullptr) StopConnectivity();
    uninit();
    deletePeers();
    std::lock_guard lock(m_pendingLock);
    for (auto& [client, stream] : m_pending) DestroyStream(stream, u"network deleted");
    m_pending.clear();
}

DatabaseSerialization& Network::database() {
    return m_env.database != nullptr ? *m_env.database : DatabaseSerialization::getInstance();
}

HostIdentity* Network::hostIdentity() { return m_env.identity != nullptr ? m_env.identity : HostIdentity::instance(); }

EventManager& Network::events() { return m_env.events != nullptr ? *m_env.events : EventManager::getInstance(); }

CFSShareCollection& Network::shares() {
    return m_env.shares != nullptr ? *m_env.shares : CFSShareCollection::getInstance();
}

MainThread& Network::threads() { return m_env.threads != nullptr ? *m_env.threads : MainThread::getInstance(); }

// The order matters: the managed thread runs before the listeners are bound to it, and its pointer
// is published before the transport exists, so the first gateway message finds a thread to go to.
// The central-database client comes last because it is built on the transport's call channel.
void Network::init(IFSShareActionListener* listener, CFSEngineStateUpdater*) {
    m_listener = listener;
    ManagedThread* thread = threads().getThread("Network");
    thread->start();
    // The release store pairs with the acquire loads in onGatewayMessage and postToNetwork, which
    // run on other threads and must see a fully started thread behind the pointer.
    m_thread.store(thread, std::memory_order_release);
    m_shareRemovedSubscription = events().AddListener(thread, this, &Network::onShareRemoved);
    m_downSyncSubscription = events().AddListener(thread, this, &Network::onDownSyncStatusChanged);
    m_peerEntries = std::make_unique<DatabasePeerEntries>(database());
    m_transport = m_env.makeTransport ? m_env.makeTransport(this) : std::make_unique<CSyncNetwork>(this);
    m_centralDB = std::make_unique<CentralDB>(m_transport->GetDbCallChannel(), &database());
    m_centralDB->loadVersions();
}

void Network::uninit() {
    // The transport stops first, so no command is posted to the "Network" thread once it is gone; the
    // commands still queued there are dropped with it.
    if (m_transport != nullptr) m_transport->Stop();
    // Unsubscribed before the thread goes, so that no event is queued where nothing runs it.
    if (m_shareRemovedSubscription >= 0) events().RemoveListener<ShareRemovedEvent>(m_shareRemovedSubscription);
    if (m_downSyncSubscription >= 0) events().RemoveListener<DownSyncStatusChangedEvent>(m_downSyncSubscription);
    // -1 means not subscribed, so a repeated uninit, as from the destructor, removes no listener
    // twice.
    m_shareRemovedSubscription = m_downSyncSubscription = -1;
    // The pointer is taken out before the stop. From then on onGatewayMessage drops its text and
    // postToNetwork returns false, so nothing more is queued on a thread that is about to go.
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
    // The snapshot is held to the end of the method because params only points into it: the
    // certificate bytes and the key must stay alive while the transport starts.
    const std::shared_ptr<const HostIdentityData> identity = host->snapshot();
    JUXLog(Logger(), JUX_LOG_DEBUG, u"Network", u"", u"Using %ls as gateway source", identity->GatewaySourceURL.CStr());
    // StopConnectivity leaves the flag set. If it were not cleared before a restart, the new
    // connection thread would leave Run at once and parked streams would never become sessions.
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
    // Started only after the transport came up, and only when there is none yet: a second start
    // without a stop in between keeps the running thread.
    if (m_connectionThread == nullptr) {
        m_connectionThread = std::make_unique<ConnectionThread>(*this);
        m_connectionThread->Start();
    }
    JUXLogA(Logger(), JUX_LOG_INFO, "Network", "", "Network layer started.");
    return true;
}

// Stops in the order in which work flows. The connection thread ends first, so that it can add no
// session after deletePeers; the transport stops next; the parked streams are destroyed last,
// because the transport can park new ones until it has stopped. It must not be called on the
// connection thread, which would wait for itself, nor with the peers lock held.
void Network::StopConnectivity() {
    m_stop.store(true);
    // The thread may be asleep with no stream parked; without this wake it would not look at the
    // flag and the join below would not return.
    wake();
    JUXLogA(Logger(), JUX_LOG_DEBUG, "Network", "", "Waiting for network thread to finish its work...");
    if (m_connectionThread != nullptr) {
        m_connectionThread->join();
        m_connectionThread.reset();
    }
    JUXLogA(Logger(), JUX_LOG_DEBUG, "Network", "", "Deleting peers...");
    deletePeers();
    if (m_transport != nullptr) {
        JUXLogA(Logger(), JUX_LOG_INFO, "Network", "", "Stopping networking layer...");
        m_transport->Stop();
    }
    {
        std::lock_guard lock(m_pendingLock);
        for (auto& [client, stream] : m_pending) DestroyStream(stream, u"network stopped");
        m_pending.clear();
    }
    JUXLogA(Logger(), JUX_LOG_INFO, "Network", "", "Network layer stopped.");
}

// Connected but not yet authenticated (state 1) still counts as not connected.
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
    // Set before the check, so a refused call hands out version 0 and leaves the rows untouched.
    // Otherwise the version is filled in whatever the result is.
    version = 0;
    if (!isConnected() || m_centralDB == nullptr) return ER_GWDisconnected;
    int64_t listed = 0;
    const ResultCode result = m_centralDB->GetNetworkNameList(listed, rows);
    version = static_cast<uint64_t>(listed);
    return result;
}

// ---- The transport's events ----

void Network::onClientConnected(CJUXStream* stream, uint64_t clientId) {
    if (stream == nullptr) return;
    {
        std::lock_guard lock(m_pendingLock);
        // A reference into the table: for a new client operator[] adds a null entry, so null here
        // means that nothing was parked, and the assignment below stores the stream directly.
        CJUXStream*& parked = m_pending[clientId];
        // Only the newest connection of a client is worth a session.
        if (parked != nullptr) DestroyStream(parked, u"replaced by a newer connection");
        parked = stream;
    }
    wake();
}

// Looks in both places a stream can be, one lock after the other. The stream itself is compared,
// not just the client id, so a late report about a replaced connection leaves the newer one alone.
bool Network::onConnectionDropped(CJUXStream* stream, uint64_t clientId) {
    {
        std::lock_guard lock(m_pendingLock);
        const auto parked = m_pending.find(clientId);
        if (parked != m_pending.end() && parked->second == stream) {
            DestroyStream(parked->second, u"connection dropped");
            m_pending.erase(parked);
        }
    }
    std::lock_guard lock(m_peersLock);
    const auto peer = m_peers.find(clientId);
    // The session notices the aborted stream and ends by itself.
    if (peer != m_peers.end() && peer->second->hasStream(stream)) stream->Abort(u"connection dropped");
    return true;
}

void Network::onNeighboursRequest() {
    if (m_env.commandTargets != nullptr) m_env.commandTargets->downloadQueueNeededForAllShares(kNeighboursReason);
}

void Network::onGatewayMessage(const char* text, size_t length) {
    ManagedThread* thread = m_thread.load(std::memory_order_acquire);
    if (thread == nullptr) return;
    // The text is copied because the command runs later on another thread, when the caller's
    // buffer may be gone. A null text becomes an empty command whose fields all read 0; it is
    // logged as unknown but still reaches the listener.
    std::string copy = text != nullptr ? std::string(text, length) : std::string();
    thread->post(MakeCallback([this, copy = std::move(copy)] { onDbCommand(copy); }), false);
}

// The listener hears of the command before any follow-up is done, and also of actions the switch
// does not know. The services are called with the peers lock free: the join's lock ends with its
// block, and onOtherShareLeave releases its own before it returns.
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
    switch (command.action) {
        case kDbCommandJoin: {
            // Both sides restart the share's exchange from version 0 (this side asks, and answers as if
            // asked), unless the joined computer is this host.
            const uint64_t own = m_transport != nullptr ? m_transport->GetClientId() : 0;
            // The gateway may report this host's own join, for which there is no session to
            // restart. Shares not joined here are left out, as there would be nothing to exchange.
            if (command.peerClientId != own && shares().IsShareJoined(command.shareId)) {
                std::lock_guard lock(m_peersLock);
                const auto peer = m_peers.find(command.peerClientId);
                if (peer != m_peers.end()) {
                    peer->second->sendDBVersion(command.shareId, 0);
                    // When the session does not take up the version, the window request is marked
                    // finished at once with version 0, so that it is not left open.
                    if (!peer->second->receivedDBVersion(command.shareId, 0)) {
                        peer->second->markWindowRequestFinished(command.shareId, 0);
                    }
                }
            }
            if (targets != nullptr) targets->downloadQueueNeededForAllShares(kStoragePassReason);
            break;
        }
        case kDbCommandSet:
        case kDbCommandUninstall:
        case kDbCommandAskStorage:
            if (targets != nullptr) targets->downloadQueueNeededForAllShares(kStoragePassReason);
            break;
        case kDbCommandLeave:
            // The sessions are told first, then both queue totals are set to zero, and only then
            // is the client removed from the share; the storage pass is asked for once that is
            // done.
            onOtherShareLeave(command.shareId, command.peerClientId);
            if (targets == nullptr) break;
            targets->setUploadQueue(command.peerClientId, command.shareId, 0, 0);
            targets->setDownloadQueue(command.peerClientId, command.shareId, 0, 0);
            targets->removeClientFromShare(command.shareId, command.peerClientId);
            targets->downloadQueueNeededForAllShares(kStoragePassReason);
            break;
        case kDbCommandDelete:
        case kDbCommandInvitationRevoke:
            // The id 0 addresses every session, since the share is ended for all of them and not
            // just for the computer named in the command, while the removal below still concerns
            // that one client.
            onOtherShareLeave(command.shareId, 0);
            if (targets != nullptr) targets->removeClientFromShare(command.shareId, command.peerClientId);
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

// A failure leaves the gateway state as it was, so after a plain connect it stays at 1 and
// isConnected keeps answering false. The listener is told in both cases.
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

// The database id is stored together with the client id the transport holds at this moment.
// Without an identity there is nowhere to keep it, and the answer is false.
bool Network::onDbIdAssigned(uint32_t dbId) {
    HostIdentity* const host = hostIdentity();
    if (host == nullptr) return false;
    const uint64_t clientId = m_transport != nullptr ? m_transport->GetClientId() : 0;
    return host->setDBId(dbId, static_cast<int64_t>(clientId));
}

// Only the gateway state changes here; sessions with other computers are not ended. The gateway's
// name is kept as well, so gatewayName still returns the last one afterwards.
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

// ---- Sessions ----

void Network::wake() {
    {
        std::lock_guard lock(m_wakeLock);
        m_wakeSet = true;
    }
    m_wakeChanged.notify_all();
}

void Network::Run() {
    while (!m_stop.load()) {
        {
            std::unique_lock lock(m_wakeLock);
            m_wakeChanged.wait(lock, [this] { return m_wakeSet; });
            // Cleared before the table is read, not after. A stream parked during the pass sets it
            // again and so gets another pass; clearing it afterwards could wipe out that signal
            // and leave the stream lying there.
            m_wakeSet = false;
        }
        if (m_stop.load()) break;
        std::unique_lock lock(m_pendingLock);
        while (!m_pending.empty() && !m_stop.load()) {
            // The first entry is looked up anew each round because the table can change while the
            // lock is free. If client 7 is being handled and 3 and 9 are parked meanwhile, 3 is
            // next.
            const auto first = m_pending.begin();
            const uint64_t clientId = first->first;
            CJUXStream* const stream = first->second;
            // Taken out of the table before the lock is released: from here on the stream belongs
            // to this round, and neither a newer connection nor a drop report can destroy it as a
            // parked one.
            m_pending.erase(first);
            // addConnection takes the peers lock and may spend long in a handshake. Releasing the
            // pending lock keeps the two locks apart and lets the transport go on parking streams.
            lock.unlock();
            if (!addConnection(clientId, stream)) {
                JUXLog(Logger(), JUX_LOG_ERROR, u"Network", u"", u"Couldn't add client %ls",
                       ClientIdToString(clientId, database()).CStr());
                FSAddError(kErrorNetworkAddClient);
            }
            lock.lock();
        }
    }
}

IManagedThread* Network::appThread() {
    return m_env.appThread != nullptr ? m_env.appThread : threads().getThread("APP_THREAD");
}

// Gives a session its view of the engine as plain pointers and callbacks, so that it need not know
// this class. The callbacks keep this object, the collection and the services by address, so all
// of these must outlive the sessions. Slots whose service is null stay empty.
PeerContext Network::peerContext() {
    PeerContext context;
    context.ownClientId = m_transport != nullptr ? m_transport->GetClientId() : 0;
    context.entries = m_peerEntries.get();
    context.events = &events();
    context.appThread = appThread();
    CFSShareCollection* const collection = &shares();
    context.isShareJoined = [collection](uint64_t shareId) { return collection->IsShareJoined(shareId); };
    context.shareText = [collection](uint64_t shareId) { return ShareIdToString(collection, shareId); };
    context.changes = m_env.changes;
    context.tracker = m_env.tracker;
    if (IFSDbCommandTargets* const targets = m_env.commandTargets) {
        context.setUploadQueue = [targets](uint64_t client, uint64_t share, uint64_t bytes, uint64_t count) {
            targets->setUploadQueue(client, share, bytes, count);
        };
        context.setDownloadQueue = [targets](uint64_t client, uint64_t share, uint64_t bytes, uint64_t count) {
            targets->setDownloadQueue(client, share, bytes, count);
        };
        context.removeClient = [targets](uint64_t client) { targets->removeClient(client); };
    }
    if (IFSStorageChangeManager* const changes = m_env.changes) {
        context.resumeSavedJobs = [changes](uint64_t client) { changes->resumeSavedJobs(client); };
    }
    context.disconnectStream = [this](CJUXStream* stream) {
        // The transport is looked up at the time of the call, not captured, because uninit deletes
        // it.
        if (m_transport != nullptr) m_transport->DisconnectClient(stream);
    };
    context.removePeer = [this](uint64_t client) { removePeer(client); };
    context.makeUploadQueue = m_env.makeUploadQueue;
    context.makeUploadJob = m_env.makeUploadJob;
    return context;
}

// Holds the peers lock throughout, handshake included, so no other thread sees a session half
// started, and calls that need the table wait meanwhile. The lock is not recursive: nothing called
// from here may take it again on this thread.
bool Network::addConnection(uint64_t clientId, CJUXStream* stream) {
    std::lock_guard lock(m_peersLock);
    const TJUXStringW client = ClientIdToString(clientId, database());
    const auto found = m_peers.find(clientId);
    if (found == m_peers.end()) {
        Peer* peer = new Peer(peerContext(), clientId, stream);
        // This is the table's reference; removePeer or deletePeers gives it back.
        peer->addRef();
        m_peers.emplace(clientId, peer);
        // A session that fails to start stays in the table, stopped, until it is removed or a
        // later connection of the client gives it a new stream.
        const bool ok = startPeer(*peer, stream);
        JUXLog(Logger(), JUX_LOG_INFO, u"Network", u"", u"Connecting to client %ls: %ls ", client.CStr(),
               SucceededText(ok));
        return ok;
    }
    Peer& peer = *found->second;
    // The same stream reported again counts as success, without a second handshake.
    if (peer.hasStream(stream)) {
        JUXLog(Logger(), JUX_LOG_DEBUG, u"Network", u"", u"Connection has already been set up to client %ls",
               client.CStr());
        return true;
    }
    peer.replaceStream(stream);
    const bool ok = startPeer(peer, stream);
    JUXLog(Logger(), JUX_LOG_INFO, u"Network", u"", u"Replacing connection to client %ls: %ls", client.CStr(),
           SucceededText(ok));
    return ok;
}

bool Network::startPeer(Peer& peer, CJUXStream* stream) {
    ClientInfo info;
    // A client the database does not know keeps whatever name the session already has.
    if (database().getClient(peer.clientId(), info)) peer.setName(info.ClientName);
    if (!stream->SetOption(0, kPeerStreamTimeoutMs) || !stream->SetOption(1, kPeerStreamTimeoutMs)) {
        TJUXStringW timeout;
        timeout.Format(u"%u", kPeerStreamTimeoutMs);
        JUXLog(Logger(), JUX_LOG_ERROR, u"Network", u"", u"Couldn't set socket timeout to %ls", timeout.CStr());
        FSAddError(kErrorNetworkStreamTimeout);
        // While the network is being stopped the single stream is not disconnected here, since
        // StopConnectivity stops the whole transport anyway.
        if (!m_stop.load() && m_transport != nullptr) m_transport->DisconnectClient(stream);
        peer.stop();
        return false;
    }
    const ResultCode result = handshakeAndAnnounce(peer);
    if (result == ER_Success) return true;
    // After a protocol mismatch the transport keeps the connection's record: the session releases it.
    if (!m_stop.load() && result != ER_CommProtocol && m_transport != nullptr) m_transport->DisconnectClient(stream);
    peer.stop();
    return false;
}

ResultCode Network::handshakeAndAnnounce(Peer& peer) {
    const TJUXStringW name = peer.getName();
    JUXLog(Logger(), JUX_LOG_DEBUG, u"Network", u"", u"Handshake started with client: %ls", name.CStr());
    // The two results are kept apart for startPeer, which disconnects the stream after an ordinary
    // failure but not after a protocol mismatch.
    if (!peer.handshake()) return peer.getState() == kPeerStateMismatch ? ER_CommProtocol : ER_BeforeStartPeer;
    std::vector<uint64_t> common;
    database().getSharesOfClient(peer.clientId(), common);
    if (!peer.start()) {
        JUXLog(Logger(), JUX_LOG_DEBUG, u"Network", u"", u"Can't start peer thread %ls", name.CStr());
        return ER_Algorithm;
    }
    // A connection without a common share is of no use: the error makes startPeer disconnect it
    // and stop the session that has just been started.
    if (common.empty()) {
        JUXLog(Logger(), JUX_LOG_DEBUG, u"Network", u"", u"No common share with client: %ls", name.CStr());
        return ER_General;
    }
    ResultCode result = ER_Success;
    for (const uint64_t shareId : common) {
        // The database may list a share this host has not joined; it is passed over without an
        // error. If all are passed over, the result is still success and the session stays.
        if (!shares().IsShareJoined(shareId)) continue;
        uint64_t version = 0;
        database().getClientDatabaseVersion(peer.clientId(), shareId, version);
        JUXLog(Logger(), JUX_LOG_DEBUG, u"Network", u"",
               u"Sending DB version to peer %I64u, VeskuID=%I64u, DBVersion=%I64u", peer.clientId(), shareId, version);
        // One failure does not end the loop, but it decides the result. With three shares of which
        // the second fails, the third is still sent, and then startPeer ends the session because
        // of ER_SendDbVersion.
        if (!peer.sendDBVersion(shareId, version)) {
            JUXLog(Logger(), JUX_LOG_DEBUG, u"Network", u"", u"Couldn't send DB version to %ls", name.CStr());
            result = ER_SendDbVersion;
        }
    }
    return result;
}

// Callers begin by posting themselves and return on true; on false they do the work where they
// are. That is the case on the "Network" thread, where posting again would go round forever, and
// when the thread is gone.
bool Network::postToNetwork(std::function<void()> call) {
    ManagedThread* thread = m_thread.load(std::memory_order_acquire);
    if (thread == nullptr || thread->isCurrentThread()) return false;
    thread->post(MakeCallback(std::move(call)), false);
    return true;
}

void Network::broadcastLocalChange(uint64_t shareId, const TJUXStringW& path, uint64_t dbVersion) {
    // The call outlives the caller's reference to the path, so it carries a string of its own,
    // built from the characters.
    if (postToNetwork([this, shareId, path = TJUXStringW(path.CStr()), dbVersion] {
            broadcastLocalChange(shareId, path, dbVersion);
        })) {
        return;
    }
    std::lock_guard lock(m_peersLock);
    for (auto& [client, peer] : m_peers) peer->onLocalChange(shareId, path, dbVersion);
}

void Network::onJobProcessed(uint64_t clientId, uint64_t shareId, uint64_t dbVersion) {
    if (postToNetwork([this, clientId, shareId, dbVersion] { onJobProcessed(clientId, shareId, dbVersion); })) return;
    std::lock_guard lock(m_peersLock);
    const auto peer = m_peers.find(clientId);
    if (peer != m_peers.end()) peer->second->onJobProcessed(shareId, dbVersion);
}

// Whether the session may go is decided when the posted call runs, not when it was asked for,
// because addConnection may have given it a new stream in between.
void Network::removePeer(uint64_t clientId) {
    if (postToNetwork([this, clientId] { removePeer(clientId); })) return;
    std::lock_guard lock(m_peersLock);
    const auto peer = m_peers.find(clientId);
    if (peer == m_peers.end()) {
        JUXLog(Logger(), JUX_LOG_DEBUG, u"Network", u"", u"removePeer(id=%I64u), peer not found.", clientId);
        return;
    }
    if (!peer->second->isRemovable()) {
        JUXLog(Logger(), JUX_LOG_DEBUG, u"Network", u"", u"removePeer(id=%I64u), peer not removable, state is %u.",
               clientId, peer->second->getState());
        return;
    }
    // Kept aside because erasing the entry makes the iterator invalid, while the session still has
    // to be stopped and released.
    Peer* const removed = peer->second;
    m_peers.erase(peer);
    // A session that ended by itself still has its upload queue running; the queue may not be stopped
    // on "APP_THREAD", where the last release deletes the session.
    removed->stop();
    removed->release();
}

bool Network::requestDownload(const FileState& local, const FileState& remote, uint64_t clientId,
                              VirtualSocket*& socket) {
    // Cleared first, so that the caller never finds an old pointer when no session exists.
    socket = nullptr;
    std::lock_guard lock(m_peersLock);
    const auto peer = m_peers.find(clientId);
    if (peer == m_peers.end()) {
        JUXLog(Logger(), JUX_LOG_DEBUG, u"Network", u"", u"Remote client not found: %ls, File: %ls",
               ClientIdToString(clientId, database()).CStr(), remote.toString(false).CStr());
        return false;
    }
    // The peers lock stays held during the request, so removePeer cannot take the session away in
    // the middle of it.
    return peer->second->requestDownload(local, remote, socket) == ER_Success;
}

void Network::RequestNeighbors() {
    if (m_transport != nullptr) m_transport->RequestNeighbors();
}

std::vector<ConnectedClient> Network::connectedClients() {
    // The transport's table is read before the sessions' lock is taken: the transport calls into this
    // object under its own locks, never the other way round.
    std::vector<ConnectedClient> clients =
        m_transport != nullptr ? m_transport->GetConnectedClients() : std::vector<ConnectedClient>{};
    std::lock_guard lock(m_peersLock);
    // The transport can list clients whose session is missing or has ended. If it lists 5, 7 and 9
    // while only 5 and 9 have sessions and that of 9 is already removable, just 5 is returned.
    std::erase_if(clients, [&](const ConnectedClient& client) {
        const auto peer = m_peers.find(client.clientId);
        return peer == m_peers.end() || peer->second->isRemovable();
    });
    return clients;
}

// A session that has ended can stay in the table until removePeer has run, so being found there is
// not enough.
bool Network::isClientConnected(uint64_t clientId) {
    std::lock_guard lock(m_peersLock);
    const auto peer = m_peers.find(clientId);
    return peer != m_peers.end() && !peer->second->isRemovable();
}

bool Network::isShareWindowPending(uint64_t shareId) {
    std::lock_guard lock(m_peersLock);
    for (auto& [client, peer] : m_peers) {
        if (peer->isShareWindowPending(shareId)) return true;
    }
    return false;
}

void Network::onOtherShareLeave(uint64_t shareId, uint64_t clientId) {
    std::lock_guard lock(m_peersLock);
    for (auto& [client, peer] : m_peers) {
        if (clientId == 0 || client == clientId) peer->onOtherShareLeave(shareId);
    }
}

// This host left the share, so every session is told, whether or not its client had the share;
// onOtherShareLeave handles the opposite direction.
void Network::onShareRemoved(const ShareRemovedEvent& event) {
    std::lock_guard lock(m_peersLock);
    for (auto& [client, peer] : m_peers) peer->onOurShareLeave(event.share.ShareId);
}

void Network::onDownSyncStatusChanged(const DownSyncStatusChangedEvent& event) {
    std::lock_guard lock(m_peersLock);
    for (const auto& [clientId, entries] : event.clients) {
        const auto peer = m_peers.find(clientId);
        // A client without a session is skipped and its status is not kept for later.
        if (peer == m_peers.end()) continue;
        for (const DownSyncStatusEntry& entry : entries) {
            peer->second->sendDownloadStatus(entry.shareId, entry.count, entry.bytes);
        }
    }
}

// Each session is stopped before the table's reference is given back, since that may be the last
// one. The lock is held until the table is empty, so no other thread can pick up a released
// pointer.
void Network::deletePeers() {
    std::lock_guard lock(m_peersLock);
    for (auto& [client, peer] : m_peers) {
        peer->stop();
        peer->release();
    }
    m_peers.clear();
}

std::vector<uint64_t> Network::peerIdsForTesting() {
    std::lock_guard lock(m_peersLock);
    std::vector<uint64_t> ids;
    for (auto& [client, peer] : m_peers) ids.push_back(client);
    return ids;
}

// The pointer is good only as long as the table or another holder keeps a reference to the
// session.
Peer* Network::peerForTesting(uint64_t clientId) {
    std::lock_guard lock(m_peersLock);
    const auto peer = m_peers.find(clientId);
    return peer != m_peers.end() ? peer->second : nullptr;
}

size_t Network::pendingCountForTesting() {
    std::lock_guard lock(m_pendingLock);
    return m_pending.size();
}
