// The services CFSApplication drives but does not build: they live in the libraries above the engine
// core (change detection, cloud sync, transfer jobs, the peer layer), so the core declares what it
// calls of them here and takes them in one registry, FSEngineServices. The engine's assembly fills it
// with the real services; tests fill it with recording fakes. A slot left empty gets a stand-in
// (FSStandInServices) that succeeds and logs once that the service is not there: the network stand-in
// starts but never connects, so its gateway calls (the share-name list) answer 23, as does the
// membership stand-in.
//
// Threads: each call comes from the thread named beside it (the engine host thread runs construction,
// Start's build-up and Stop; the starter thread runs the start sequence). Implementations guard their
// own state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/gui_changes_notifier.h"
#include "engine/core/network_name_row.h"
#include "engine/framework/result_codes.h"
#include "engine/state/share_info.h"

class CentralDB;
class CFSEngineStateUpdater;
class CFSHttpRegistration;
class CFSWebSite;

// A share action another computer or the central database announced through the gateway.
struct DbCommand {
    uint32_t action = 0;  // 2 Set, 3 Join, 4 Leave, 5 Delete, 6 Uninstall, 7 Invitation revoke, 8 Ask storage
    uint64_t shareId = 0;
    uint64_t peerClientId = 0;
    int64_t networkVersion = 0;
    int64_t memberVersion = 0;
    bool storageFlag = false;
};

// How the peer layer reports share actions of other computers to the application (membership
// synchronisation; the peer layer's "Network" thread calls it).
class IFSShareActionListener {
public:
    virtual ~IFSShareActionListener() = default;
    // Applies the action: true when its work succeeded (always for the actions without work).
    virtual bool OnShareAction(const DbCommand& command) = 0;
    // The gateway login's outcome (the transport's gateway thread).
    virtual void OnGatewayAuthenticated(bool success) { (void)success; }
};

// Each service is brought into existence by Create, called once from CFSApplication's constructor in
// the engine's fixed order.
class IFSEngineService {
public:
    virtual ~IFSEngineService() = default;
    virtual void Create() = 0;
};

// One file of the recent-change list as the user interface shows it.
struct RecentChangeInfo {
    TJUXStringW path;   // the file's full local path
    uint64_t time = 0;  // when the change was noted (file time, UTC)
    uint32_t type = 0;  // 1 modified, 2 added
};

class IFSChangeCollector {
public:
    virtual ~IFSChangeCollector() = default;
    virtual void start() = 0;  // starter thread
    virtual void stop() = 0;   // engine host thread, in Stop
    // Appends at most `count` of the newest recent changes, newest first (any thread).
    virtual void getRecentChanges(std::vector<RecentChangeInfo>& out, uint32_t count) {
        (void)out;
        (void)count;
    }
};

// Makes the change collector over the shell's notifier (build-up, engine host thread).
class IFSChangeCollectorFactory {
public:
    virtual ~IFSChangeCollectorFactory() = default;
    virtual std::unique_ptr<IFSChangeCollector> CreateChangeCollector(IFSGUIChangesNotifier* notifier) = 0;
};

// Receives the joined shares from the share collection (addShare) and versions every change.
class IFSChangeManager : public IFSEngineService {
public:
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void setChangeCollector(IFSChangeCollector* collector) = 0;
    virtual void addShare(const ShareInfo& share) = 0;
    // A pause ends every running transfer job (any thread, under the pause lock).
    virtual void abortAllJobs() {}
};

class IFSStoragePeer : public IFSEngineService {
public:
    virtual void init(CFSHttpRegistration* registration, CFSWebSite* webSite) = 0;  // build-up
    virtual void start() = 0;                                                       // starter thread
    virtual void stop() = 0;
};

class IFSNetwork : public IFSEngineService {
public:
    virtual void init(IFSShareActionListener* listener, CFSEngineStateUpdater* updater) = 0;  // build-up
    // Starter thread; false ends the start-up as failed.
    virtual bool StartConnectivity() = 0;
    virtual void StopConnectivity() = 0;
    virtual void uninit() = 0;
    // Whether the gateway session is authenticated (any thread).
    virtual bool isConnected() { return false; }
    // The central database's share-name list of the account with its version: 23 without an
    // authenticated gateway session (any thread; the share-lifecycle operations call it under the
    // application lock).
    virtual ResultCode getNetworkNameList(NetworkNameRows& rows, uint64_t& version) {
        (void)rows;
        version = 0;
        return ER_GWDisconnected;
    }
    // Asks the gateway for the account's neighbours again (after a share's membership changed).
    virtual void RequestNeighbors() {}
    // The central-database client the membership synchronisation drives (null while none exists).
    virtual CentralDB* centralDB() { return nullptr; }
};

// Membership synchronisation with the central database: brings the share memberships of this host
// up to date after a join (any thread, under the application lock). 23 without a gateway session.
class IFSMembership {
public:
    virtual ~IFSMembership() = default;
    virtual ResultCode UpdateShareMemberShip() = 0;
};

class IFSProgressTracker : public IFSEngineService {};

class IFSDirChecker : public IFSEngineService {
public:
    virtual void start() = 0;
    // Returns when the checker's thread has ended.
    virtual void stop() = 0;
};

class IFSWatchDog : public IFSEngineService {
public:
    virtual void Start() = 0;
    virtual void Stop() = 0;
    // The folder whose log files the watchdog compresses and prunes (the caller's thread).
    virtual void SetCheckFolder(const TJUXStringW& folder) { (void)folder; }
};

// The user-space TCP library: one init per process, its cleanup when the engine object goes.
class IFSTunnelLibrary {
public:
    virtual ~IFSTunnelLibrary() = default;
    virtual bool Init(uint32_t memory, uint32_t maxMemory) = 0;
    virtual void Cleanup() = 0;
};

// Installs the handler that writes a crash report (Start's first step).
class IFSCrashFilter {
public:
    virtual ~IFSCrashFilter() = default;
    virtual void Install() = 0;
};

// One of the three periodic stored-procedure threads ("CallHostList", "CallNameList",
// "CallHostReports"); Stop clears its running flag, signals it and joins it.
class IFSCallSPThread {
public:
    virtual ~IFSCallSPThread() = default;
    virtual void Stop() = 0;
    // Starts the thread (its first call comes at once): false while it runs already.
    virtual bool Start() { return false; }
    virtual bool IsRunning() const { return false; }
};

// The registry handed to CFSApplication. Not owned; every filled slot outlives the application.
struct FSEngineServices {
    IFSChangeManager* changeManager = nullptr;
    IFSStoragePeer* storagePeer = nullptr;
    IFSProgressTracker* progressTracker = nullptr;
    IFSDirChecker* dirChecker = nullptr;
    IFSNetwork* network = nullptr;
    IFSChangeCollectorFactory* changeCollectors = nullptr;
    IFSWatchDog* watchDog = nullptr;
    IFSTunnelLibrary* tunnelLibrary = nullptr;
    IFSCrashFilter* crashFilter = nullptr;
    IFSMembership* membership = nullptr;
};

// Every service as a stand-in: each operation succeeds and the
// first call of each service logs at Info that the service is not built in.
class FSStandInServices : public IFSChangeManager,
                          public IFSStoragePeer,
                          public IFSProgressTracker,
                          public IFSDirChecker,
                          public IFSNetwork,
                          public IFSChangeCollectorFactory,
                          public IFSWatchDog,
                          public IFSTunnelLibrary,
                          public IFSCrashFilter,
                          public IFSMembership {
public:
    // `services` with every empty slot pointing at this object.
    FSEngineServices Fill(FSEngineServices services);

    void Create() override {}
    // IFSChangeManager
    void start() override;
    void stop() override;
    void setChangeCollector(IFSChangeCollector*) override {}
    void addShare(const ShareInfo&) override {}
    // IFSStoragePeer (start and stop are shared with the change manager and the directory checker)
    void init(CFSHttpRegistration*, CFSWebSite*) override {}
    // IFSNetwork
    void init(IFSShareActionListener*, CFSEngineStateUpdater*) override {}
    bool StartConnectivity() override;
    void StopConnectivity() override {}
    void uninit() override {}
    // IFSChangeCollectorFactory
    std::unique_ptr<IFSChangeCollector> CreateChangeCollector(IFSGUIChangesNotifier* notifier) override;
    // IFSWatchDog
    void Start() override;
    void Stop() override {}
    // IFSTunnelLibrary
    bool Init(uint32_t, uint32_t) override { return true; }
    void Cleanup() override {}
    // IFSCrashFilter
    void Install() override;
    // IFSMembership: no gateway, so 23.
    ResultCode UpdateShareMemberShip() override { return ER_GWDisconnected; }

private:
    static void Once(std::atomic<bool>& said, const char* what);

    std::atomic<bool> m_saidServices{false};
    std::atomic<bool> m_saidNetwork{false};
    std::atomic<bool> m_saidWatchDog{false};
    std::atomic<bool> m_saidCollector{false};
    std::atomic<bool> m_saidCrash{false};
};
