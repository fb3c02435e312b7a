// Network: the engine's owner of the peer-to-peer transport. It creates and owns the transport
// (CSyncNetwork, transport/gateway/sync_network.h) and hears its gateway events through ISyncNetworkCB,
// keeps the gateway state, carries the gateway's database commands (share actions of other computers)
// to the application and the services they concern, and owns the central-database client (CentralDB)
// the membership synchronisation of the application drives. It fills the "network" slot of the
// engine's service registry (engine/core/engine_services.h).
//
// Gateway states: 0 disconnected (initial) -> 1 connected (onGatewayConnected) -> 2 authenticated
// (onGatewayAuthDone(true)); any -> 0 on onGatewayDisconnected.
//
// Lifecycle: init (the "Network" managed thread started, transport object and central-database client,
// versions loaded) -> StartConnectivity (transport started) -> StopConnectivity (transport stopped;
// again on resume) -> uninit (transport stopped, the "Network" thread stopped and removed, both deleted).
//
// Database commands: the transport hands a command's text to onGatewayMessage on its gateway thread;
// a copy is posted to the "Network" managed thread, where onDbCommand reads it (ParseDbCommand), logs
// it, gives it to the application (IFSShareActionListener) and then does the action's own follow-ups
// through IFSDbCommandTargets: a storage pass (the storage peer asks for every share's download queue)
// for Set, Join, Leave, Uninstall and Ask storage; for Leave the client's queue totals of the share are
// cleared; for Leave, Delete and Invitation revoke the change manager forgets the client in the share.
//
// Peer sessions: every connection the transport reports for another client is parked in the pending
// table (a newer one replaces an older) and the connection thread ("Network", a CJUXThread of its own)
// turns it into a Peer session, smallest client id first: one session per client, kept in the peers
// table, whose stream a later connection replaces. The database commands' session follow-ups: a join
// restarts the share's window exchange with the joined computer from version 0; a leave, delete or
// revoke tells the sessions that the other side left the share.
//
// Threads: init, uninit, StartConnectivity and StopConnectivity on the engine's threads (never the
// gateway thread: stopping joins it); the ISyncNetworkCB slots on the transport's threads; the
// connection thread runs addConnection (the handshake included); the "Network" managed thread runs
// onDbCommand, both event handlers, removePeer, broadcastLocalChange and onJobProcessed (the last
// three re-post themselves there when called elsewhere); isConnected, getNetworkNameList,
// requestDownload, isClientConnected and isShareWindowPending from any thread.
//
// Locks: the gateway-state lock is a leaf, released before events are fired or the application is
// called. The pending lock and the peers lock are never held together. The peers lock is held while a
// session is looked up and used (the whole of addConnection included), so it comes before a session's
// window and progress locks, which come before its session lock: peers -> window | progress ->
// session. A session's window lock comes before the change manager's and the schedulers' locks, so
// nothing calls Network under a scheduler lock (the executor asks isShareWindowPending before it takes
// its own). removePeer, which a session calls while it holds its session lock, only posts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/core/central_db.h"
#include "engine/core/engine_services.h"
#include "engine/sync/sync_seams.h"
#include "engine/transfer/peer.h"
#include "engine/transfer/transfer_seams.h"
#include "transport/gateway/gateway.h"

class CFSShareCollection;
struct DownSyncStatusChangedEvent;
struct ShareRemovedEvent;
class IFSDatabaseVersionTracker;
class IFSStorageChangeManager;
class DatabaseSerialization;
class EventManager;
class HostIdentity;
class IJUXCertStore;
class MainThread;
class ManagedThread;

// Error counters.
inline constexpr int32_t kErrorNetworkStart = 0x1000;
inline constexpr int32_t kErrorGatewayAuthentication = 0x1001;
inline constexpr int32_t kErrorNetworkAddClient = 0x1002;
inline constexpr int32_t kErrorNetworkStreamTimeout = 0x1003;

// The receive and send time-outs of a session's stream.
inline constexpr uint32_t kPeerStreamTimeoutMs = 60000;

// The build number the login carries.
inline constexpr uint32_t kNetworkBuildNumber = 10964;

// Database-command actions.
inline constexpr uint32_t kDbCommandSet = 2;
inline constexpr uint32_t kDbCommandJoin = 3;
inline constexpr uint32_t kDbCommandLeave = 4;
inline constexpr uint32_t kDbCommandDelete = 5;
inline constexpr uint32_t kDbCommandUninstall = 6;
inline constexpr uint32_t kDbCommandInvitationRevoke = 7;
inline constexpr uint32_t kDbCommandAskStorage = 8;

// The services a database command acts on besides the application; the engine's assembly wires them
// (the storage peer, the progress tracker, the change manager). Called on the "Network" thread.
class IFSDbCommandTargets {
public:
    virtual ~IFSDbCommandTargets() = default;
    // The storage peer asks the service for every share's download queue at its next pass.
    virtual void downloadQueueNeededForAllShares(const WCHAR* reason) = 0;
    // The progress tracker's queue totals of a client in a share.
    virtual void setUploadQueue(uint64_t clientId, uint64_t shareId, uint64_t bytes, uint64_t count) = 0;
    virtual void setDownloadQueue(uint64_t clientId, uint64_t shareId, uint64_t bytes, uint64_t count) = 0;
    // The change manager forgets the client in the share (its versions and queued jobs).
    virtual void removeClientFromShare(uint64_t shareId, uint64_t clientId) = 0;
    // The progress tracker forgets the client (its session ended).
    virtual void removeClient(uint64_t) {}
};

// A database command's text: markup attributes "a" action, "h" peer client id, "n" share id, "nv"
// network version, "mv" member version, "f" storage flag (1: true), each double-quoted (a missing or
// unreadable one reads 0).
DbCommand ParseDbCommand(std::string_view text);
// The log text of an action: "Set", "Join", "Leave", "Delete", "Uninstall", "Invitation revoke", "Ask
// storage", or "Unknown DB command!".
const WCHAR* DbCommandName(uint32_t action);

struct NetworkEnvironment {
    // The engine's identity (loaded); null: the process's (HostIdentity::instance), which the application
    // makes when it starts, after this object is built.
    HostIdentity* identity = nullptr;
    IJUXCertStore* certStore = nullptr;             // verifies the gateways
    DatabaseSerialization* database = nullptr;      // null: the process's
    EventManager* events = nullptr;                 // null: the process's
    CFSShareCollection* shares = nullptr;           // null: the process's (share names in the log)
    MainThread* threads = nullptr;                  // null: the process's (registry of the "Network" thread)
    IFSDbCommandTargets* commandTargets = nullptr;  // null: commands reach the application only
    // Makes the transport over its callback (null: a CSyncNetwork).
    std::function<std::unique_ptr<ISyncNetwork>(ISyncNetworkCB*)> makeTransport;

    // What the sessions use (each may be null: its step is skipped).
    IFSStorageChangeManager* changes = nullptr;    // a window's entries become jobs; saved jobs resume
    IFSDatabaseVersionTracker* tracker = nullptr;  // a window's versions are pending until processed
    IManagedThread* appThread = nullptr;           // null: the registry's "APP_THREAD" (sessions die there)
    // The session's upload queue and the job that serves a download request (null: none, and requests
    // are answered by closing their socket).
    std::function<std::unique_ptr<IFSUploadQueue>(uint64_t clientId)> makeUploadQueue;
    std::function<std::unique_ptr<IFSUploadJob>(Peer& peer, VirtualSocket* socket, const FileState& state,
                                                bool obsolete)>
        makeUploadJob;
};

class Network : public IFSNetwork, public ISyncNetworkCB, public IFSTransferNetwork, public IFSLocalChangeBroadcaster {
public:
    explicit Network(NetworkEnvironment environment);
    ~Network() override;
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // ---- IFSNetwork ----
    void Create() override {}
    void init(IFSShareActionListener* listener, CFSEngineStateUpdater* updater) override;
    bool StartConnectivity() override;
    void StopConnectivity() override;
    void uninit() override;
    bool isConnected() override;
    // 23 without an authenticated gateway session; else the central database's share-name list.
    ResultCode getNetworkNameList(NetworkNameRows& rows, uint64_t& version) override;
    CentralDB* centralDB() override { return m_centralDB.get(); }

    // Asks the gateway for the neighbour list (the transport spaces the requests).
    void RequestNeighbors() override;
    // The clients a running session is held with, each with its connection type (kClientConnection*),
    // ascending ids; any thread.
    std::vector<ConnectedClient> connectedClients();

    uint32_t gatewayState();
    TJUXStringW gatewayName();
    ISyncNetwork* transport() { return m_transport.get(); }

    // ---- ISyncNetworkCB (gateway thread) ----
    void onClientConnected(CJUXStream* stream, uint64_t clientId) override;
    bool onConnectionDropped(CJUXStream* stream, uint64_t clientId) override;
    void onGatewayMessage(const char* text, size_t length) override;
    void onGatewayConnected(const WCHAR* gatewayName) override;
    void onGatewayAuthDone(bool success) override;
    bool onDbIdAssigned(uint32_t dbId) override;
    void onGatewayDisconnected(uint32_t reason) override;
    void onNeighboursRequest() override;
    void onAuthTicket(const char*) override {}

    // A database command's text ("Network" thread; the transport's text after its first two lines).
    void onDbCommand(const std::string& text);

    // ---- The engine's peer calls ----
    void broadcastLocalChange(uint64_t shareId, const TJUXStringW& path, uint64_t dbVersion) override;
    bool isShareWindowPending(uint64_t shareId) override;
    bool isClientConnected(uint64_t clientId) override;
    void onJobProcessed(uint64_t clientId, uint64_t shareId, uint64_t dbVersion) override;
    // Asks the client's session for the file; false without a session or when the request failed. The
    // socket (the caller's reference) is out whenever one was opened.
    bool requestDownload(const FileState& local, const FileState& remote, uint64_t clientId, VirtualSocket*& socket);
    void removePeer(uint64_t clientId);
    // Client id 0: every session.
    void onOtherShareLeave(uint64_t shareId, uint64_t clientId);
    // Stops and releases every session, ascending client ids.
    void deletePeers();
    // Ends everything that runs for this object (the connection thread, the sessions, the "Network"
    // thread, the transport), as StopConnectivity and uninit do; the object answers its callers after.
    void StopPeerThreads();

    // The connection thread's body: parked streams become sessions until the stop flag is set.
    void Run();

    // For tests: the sessions' client ids, ascending; the session of a client (no reference taken).
    std::vector<uint64_t> peerIdsForTesting();
    Peer* peerForTesting(uint64_t clientId);
    size_t pendingCountForTesting();

private:
    class ConnectionThread;

    bool addConnection(uint64_t clientId, CJUXStream* stream);
    bool startPeer(Peer& peer, CJUXStream* stream);
    ResultCode handshakeAndAnnounce(Peer& peer);
    PeerContext peerContext();
    void onShareRemoved(const ShareRemovedEvent& event);
    void onDownSyncStatusChanged(const DownSyncStatusChangedEvent& event);
    // Posts `call` to "Network" unless it runs there (or is gone); true when posted.
    bool postToNetwork(std::function<void()> call);
    void wake();
    IManagedThread* appThread();

    DatabaseSerialization& database();
    EventManager& events();
    HostIdentity* hostIdentity();
    CFSShareCollection& shares();
    MainThread& threads();

    NetworkEnvironment m_env;
    IFSShareActionListener* m_listener = nullptr;
    std::unique_ptr<ISyncNetwork> m_transport;
    std::unique_ptr<CentralDB> m_centralDB;
    std::atomic<ManagedThread*> m_thread{nullptr};  // "Network", from init to uninit
    std::mutex m_stateLock;
    uint32_t m_gatewayState = 0;
    TJUXStringW m_gatewayName;
    std::atomic<bool> m_stop{false};

    std::unique_ptr<DatabasePeerEntries> m_peerEntries;
    int32_t m_shareRemovedSubscription = -1;
    int32_t m_downSyncSubscription = -1;

    std::mutex m_peersLock;
    std::map<uint64_t, Peer*> m_peers;  // one reference each
    std::mutex m_pendingLock;
    std::map<uint64_t, CJUXStream*> m_pending;  // owned until a session takes it

    // The connection thread's wake-up event (auto-reset).
    std::mutex m_wakeLock;
    std::condition_variable m_wakeChanged;
    bool m_wakeSet = false;
    std::unique_ptr<ConnectionThread> m_connectionThread;
};
