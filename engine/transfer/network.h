// Network: the engine's owner of the peer-to-peer transport. It creates and owns the transport
// (CSyncNetwork, transport/gateway/sync_network.h) and hears its gateway events through ISyncNetworkCB,
// keeps the gateway state, and owns the central-database client (CentralDB) the membership
// synchronisation of the application drives. It fills the "network" slot of the engine's service
// registry (engine/core/engine_services.h).
//
// Gateway states: 0 disconnected (initial) -> 1 connected (onGatewayConnected) -> 2 authenticated
// (onGatewayAuthDone(true)); any -> 0 on onGatewayDisconnected.
//
// Lifecycle: init (transport object and central-database client, versions loaded) -> StartConnectivity
// (transport started) -> StopConnectivity (transport stopped; again on resume) -> uninit (both deleted).
//
// Threads: init, uninit, StartConnectivity and StopConnectivity on the engine's threads (never the
// gateway thread: stopping joins it); the ISyncNetworkCB slots on the transport's gateway thread; isConnected
// and getNetworkNameList from any thread. The gateway-state lock guards the state and the gateway's name; it
// is a leaf, released before events are fired or the application is called. Peers, the connection thread,
// the "Network" thread and the gateway's database commands are not part of this object yet: a connection
// reported for another client is closed at once, database commands are logged and dropped.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "engine/core/central_db.h"
#include "engine/core/engine_services.h"
#include "transport/gateway/gateway.h"

class DatabaseSerialization;
class EventManager;
class HostIdentity;
class IJUXCertStore;

// Error counters.
inline constexpr int32_t kErrorNetworkStart = 0x1000;
inline constexpr int32_t kErrorGatewayAuthentication = 0x1001;

// The build number the login carries.
inline constexpr uint32_t kNetworkBuildNumber = 10964;

struct NetworkEnvironment {
    // The engine's identity (loaded); null: the process's (HostIdentity::instance), which the application
    // makes when it starts, after this object is built.
    HostIdentity* identity = nullptr;
    IJUXCertStore* certStore = nullptr;         // verifies the gateways
    DatabaseSerialization* database = nullptr;  // null: the process's
    EventManager* events = nullptr;             // null: the process's
    // Makes the transport over its callback (null: a CSyncNetwork).
    std::function<std::unique_ptr<ISyncNetwork>(ISyncNetworkCB*)> makeTransport;
};

class Network : public IFSNetwork, public ISyncNetworkCB {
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
    void onNeighboursRequest() override {}
    void onAuthTicket(const char*) override {}

private:
    DatabaseSerialization& database();
    EventManager& events();
    HostIdentity* hostIdentity();

    NetworkEnvironment m_env;
    IFSShareActionListener* m_listener = nullptr;
    std::unique_ptr<ISyncNetwork> m_transport;
    std::unique_ptr<CentralDB> m_centralDB;
    std::mutex m_stateLock;
    uint32_t m_gatewayState = 0;
    TJUXStringW m_gatewayName;
    std::atomic<bool> m_stop{false};
};
