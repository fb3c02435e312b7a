/*
 * Builds the engine's services, connects them and hands them out as borrowed pointers. The Parts
 * constructor does this in one pass: it takes the caller's objects or the process's own, then
 * builds the network, the change manager, the directory checker, the transfers with their
 * schedulers, and the storage peer. Some of these need a service that is built later, so they get
 * small forwarding objects whose targets are filled in once it exists. The application arrives in
 * attach; until then share keys are refused and requests to leave a share are dropped. ~Parts
 * stops the network's threads before it releases anything.
 */
#include "engine/assembly/engine_assembly.h"

#include "engine/core/crash_writer.h"
#include "engine/core/share_collection.h"
#include "engine/core/watchdog.h"
#include "engine/framework/callback.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/thread_pool.h"
#include "engine/state/database_serialization.h"
#include "engine/state/engine_core_services.h"
#include "engine/sync/change_collector.h"
#include "engine/sync/change_manager.h"
#include "engine/sync/dir_checker.h"
#include "engine/sync/dir_watch.h"
#include "engine/sync/progress_tracker.h"
#include "engine/sync/storage_peer.h"
#include "engine/sync/storage_transfer.h"
#include "engine/transfer/executor_job.h"
#include "engine/transfer/executor_scheduler.h"
#include "engine/transfer/network.h"
#include "engine/transfer/p2p_upload_job.h"
#include "engine/transfer/storage_upload_job.h"
#include "engine/transfer/transfer_seams.h"
#include "engine/transfer/upload_queue.h"
#include "engine/transfer/version_tracker.h"
#include "runtime/log/logger.h"
#include "runtime/openssl/cert_store.h"
#include "runtime/openssl/default_context.h"
#include "transport/zelv/zelv.h"
#include "webservice/storage_operations.h"

// The call is counted before its outcome is known, so a failed initialisation counts too. Success
// is a return value of exactly 1; any other value is reported as false.
bool FSTunnelLibrary::Init(uint32_t bufferSize, uint32_t chunkSize) {
    m_inits.fetch_add(1);
    return JUXZELVInit(bufferSize, chunkSize) == 1;
}

void FSTunnelLibrary::Cleanup() {
    m_cleanups.fetch_add(1);
    JUXZELVCleanup();
}

namespace {

// Whatever engine-core services are installed when a call comes: the storage caller is built before
// the application, which installs its own.
class InstalledCoreServices : public IFSEngineCoreServices {
public:
    // Like the other methods here, it asks for the installed services on each call and keeps no
    // pointer, so services installed after this object was built are picked up. With none
    // installed it returns false and leaves folder as it was.
    bool GetShareFolder(uint64_t shareId, TJUXStringW& folder) override {
        IFSEngineCoreServices* s = FSGetEngineCoreServices();
        return s != nullptr && s->GetShareFolder(shareId, folder);
    }
    // The fallback names the base class explicitly. An unqualified LookupShare would dispatch to
    // this override again and never return.
    bool LookupShare(uint64_t shareId, FSShareDatabaseIds* ids) override {
        IFSEngineCoreServices* s = FSGetEngineCoreServices();
        return s != nullptr ? s->LookupShare(shareId, ids) : IFSEngineCoreServices::LookupShare(shareId, ids);
    }
    // This and the database path come from the free functions, without the lookup and null check
    // the other methods make.
    TJUXStringA GetWebSiteAddress() override { return FSGetWebSiteAddress(); }
    TJUXStringW GetDatabaseFilePath() override { return FSGetDatabaseFilePath(); }
    TJUXStringW GetOSVersionText() override {
        IFSEngineCoreServices* s = FSGetEngineCoreServices();
        return s != nullptr ? s->GetOSVersionText() : IFSEngineCoreServices::GetOSVersionText();
    }
    CJUXSetting* GetSettingsRoot() override {
        IFSEngineCoreServices* s = FSGetEngineCoreServices();
        return s != nullptr ? s->GetSettingsRoot() : nullptr;
    }
    // 0 stands for no installed services here, so a caller cannot tell that case from services
    // that report 0 themselves.
    int64_t GetHostId() override {
        IFSEngineCoreServices* s = FSGetEngineCoreServices();
        return s != nullptr ? s->GetHostId() : 0;
    }
    bool GetAuthCode(TJUXSecureStringA& authCode) override {
        IFSEngineCoreServices* s = FSGetEngineCoreServices();
        return s != nullptr && s->GetAuthCode(authCode);
    }
    // Without installed services the result is an empty shared_ptr, which the caller has to test
    // before using the key.
    std::shared_ptr<const CJUXRSA> GetHostKeyPair() override {
        IFSEngineCoreServices* s = FSGetEngineCoreServices();
        return s != nullptr ? s->GetHostKeyPair() : nullptr;
    }
    bool generateKeyPair() override {
        IFSEngineCoreServices* s = FSGetEngineCoreServices();
        return s != nullptr && s->generateKeyPair();
    }
    bool removeCertificate(const WCHAR* settingName) override {
        IFSEngineCoreServices* s = FSGetEngineCoreServices();
        return s != nullptr && s->removeCertificate(settingName);
    }
    bool removeCertificates() override {
        IFSEngineCoreServices* s = FSGetEngineCoreServices();
        return s != nullptr && s->removeCertificates();
    }
    bool storeRegistration(const TJUXStringA& email, int64_t hostId, const TJUXSecureStringA& authCode) override {
        IFSEngineCoreServices* s = FSGetEngineCoreServices();
        return s != nullptr && s->storeRegistration(email, hostId, authCode);
    }
};

// What a database command acts on besides the application: the storage peer, the progress tracker and
// the change manager (the network is built before them).
struct DbCommandTargets : IFSDbCommandTargets {
    // Like the methods below, it forwards without a null check. The pointers are set in the last
    // lines of the Parts constructor, so no database command may arrive before that.
    void downloadQueueNeededForAllShares(const WCHAR* reason) override {
        peer->downloadQueueNeededForAllShares(reason);
    }
    void setUploadQueue(uint64_t clientId, uint64_t shareId, uint64_t bytes, uint64_t count) override {
        progress->setUploadQueue(clientId, shareId, bytes, count);
    }
    void setDownloadQueue(uint64_t clientId, uint64_t shareId, uint64_t bytes, uint64_t count) override {
        progress->setDownloadQueue(clientId, shareId, bytes, count);
    }
    void removeClientFromShare(uint64_t shareId, uint64_t clientId) override {
        changes->removeClientFromShare(shareId, clientId);
    }
    void removeClient(uint64_t clientId) override { progress->removeClient(clientId); }
    // Borrowed from Parts, which owns all three; this struct deletes nothing.
    StoragePeer* peer = nullptr;
    ProgressTracker* progress = nullptr;
    ChangeManager* changes = nullptr;
};

// The change manager as the peer sessions call it (the network is built before it).
struct PeerChangesForward : IFSStorageChangeManager {
    bool handleRemoteChange(const FileState& remote, uint64_t sourceClientId, uint64_t rowId) override {
        return target->handleRemoteChange(remote, sourceClientId, rowId);
    }
    void resumeSavedJobs(uint64_t sourceClientId) override { target->resumeSavedJobs(sourceClientId); }
    void abortStorageJobs(uint64_t shareId) override { target->abortStorageJobs(shareId); }
    std::map<uint64_t, uint64_t> getShareSizes() override { return target->getShareSizes(); }
    // Set to the FSStorageChangeManager wrapper, the same object the storage peer is given, so
    // changes from peers and from the storage enter the change manager through one adapter. Null
    // while the network is being constructed.
    IFSStorageChangeManager* target = nullptr;
};

// The change manager's schedulers come from the transfer library, whose services need the change
// manager first.
struct SchedulerFactoryForward : IFSExecutorSchedulerFactory {
    // The change manager holds this object before target is set, so a scheduler may be asked for
    // only after the Parts constructor has assigned the factory.
    std::unique_ptr<IFSExecutorScheduler> createScheduler(uint64_t shareId) override {
        return target->createScheduler(shareId);
    }
    IFSExecutorSchedulerFactory* target = nullptr;
};

// A share's data key, opened by the application with the host storage key.
class ApplicationKeys : public IFSShareKeySource {
public:
    // Returns false before attach, when the application has no key for the share, or when Assign
    // does not accept the bytes. The acquire load pairs with the release store in attach, so a
    // thread that sees the pointer also sees what was written before it was published.
    bool GetShareDataKey(uint64_t shareId, FSShareDataKey& key) override {
        CFSApplication* application = m_application.load(std::memory_order_acquire);
        TJUXByteBuffer bytes;
        if (application == nullptr || !application->GetShareDataKey(shareId, bytes)) return false;
        return key.Assign(bytes.GetData(), static_cast<size_t>(bytes.GetLength()));
    }
    std::atomic<CFSApplication*> m_application{nullptr};
};

// A share whose folder cannot be watched or is gone is left on "APP_THREAD" (never on a watcher's own
// thread, which the leaving stops).
class ApplicationLeaver : public IFSShareLeaver {
public:
    explicit ApplicationLeaver(IManagedThread& appThread) : m_appThread(appThread) {}
    // Before attach the request is dropped without a report. Otherwise the callback carries the
    // application pointer itself and not this object, so the application has to exist until the
    // posted call has run.
    void LeaveShare(uint64_t shareId) override {
        CFSApplication* application = m_application.load(std::memory_order_acquire);
        if (application == nullptr) return;
        m_appThread.post(MakeCallback([application, shareId] { application->LeaveShare(shareId); }), false);
    }
    std::atomic<CFSApplication*> m_application{nullptr};

private:
    IManagedThread& m_appThread;
};

// Takes the address of the getInstance function instead of its result, so the singleton is asked
// for only when nothing was given. A test that passes its own object therefore does not create the
// process's instance through this call.
template <class T>
T& Or(T* given, T& (*instance)()) {
    return given != nullptr ? *given : instance();
}

}  // namespace

struct FSEngineAssembly::Parts {
    explicit Parts(const FSAssemblyEnvironment& environment)
        : env(environment),
          database(Or(environment.database, &DatabaseSerialization::getInstance)),
          events(Or(environment.events, &EventManager::getInstance)),
          threads(Or(environment.mainThread, &MainThread::getInstance)),
          appThread(*threads.getThread("APP_THREAD")),
          versionWriter(database),
          versionTracker(versionWriter),
          progress(events, appThread),
          leaver(appThread),
          collectors(database, threads),
          watchDog(events, threads) {
        // A pointer chosen in the body, where the neighbours are references. The conditional keeps
        // the same rule as Or: getInstance runs only without a supplied collection.
        shares = environment.shares != nullptr ? environment.shares : &CFSShareCollection::getInstance();
        if (environment.storage != nullptr) {
            storage = environment.storage;
        } else {
            // The caller is built over installedCore and not over the services installed now,
            // because the application installs its own later. installedCore is declared before
            // ownStorage and so outlives it.
            ownStorage = std::make_unique<CFSStorageOperations>(&installedCore);
            storage = ownStorage.get();
        }
        IJUXCertStore* store = environment.gatewayStore;
        if (store == nullptr) {
            ownGatewayStore = std::make_unique<CJUXWindowsCertStore>(kJUXDefaultCertStoreFlags);
            store = ownGatewayStore.get();
        }
        // The network comes first because the change manager and the transfer jobs take its
        // pointer. What it needs from later services goes through commandTargets and peerChanges,
        // whose targets are still null at this point.
        NetworkEnvironment net;
        net.identity = environment.identity;
        net.certStore = store;
        net.database = &database;
        net.events = &events;
        net.shares = shares;
        net.threads = &threads;
        net.commandTargets = &commandTargets;
        net.changes = &peerChanges;
        net.tracker = &versionTracker;
        net.appThread = &appThread;
        // Each session's uploads to its computer: the peer limit per share.
        net.makeUploadQueue = [this](uint64_t clientId) -> std::unique_ptr<IFSUploadQueue> {
            // The same four services as the storage's own queue further down, so peer uploads and
            // storage uploads share one thread pool and differ in client id and limit. The
            // lambda's captured this stays valid because Parts sits behind a unique_ptr and does
            // not move.
            UploadQueueServices services;
            services.appThread = &appThread;
            services.events = &events;
            services.pool = &pool;
            services.database = &database;
            return std::make_unique<UploadQueue>(clientId, UploadQueue::kPeerLimit, services);
        };
        // A download request of another computer is served by a peer upload job on that queue.
        net.makeUploadJob = [this](Peer&, VirtualSocket* socket, const FileState& state,
                                   bool obsolete) -> std::unique_ptr<IFSUploadJob> {
            // The job gets a function instead of a fixed answer, so it can ask whether the share
            // is still joined at the moment it matters and not only when the job was made.
            return std::make_unique<P2PUploadJob>(&progress, socket, state, obsolete,
                                                  [this](uint64_t shareId) { return shares->IsShareJoined(shareId); });
        };
        network = std::make_unique<Network>(net);

        // Receives the finished network and version tracker, but schedulerForward and storageSink
        // still have no target. Passing their addresses is fine here; calling through them has to
        // wait until the assignments below.
        changeManager = std::make_unique<ChangeManager>(
            database, *shares, events,
            ChangeManagerSeams{&schedulerForward, &versionTracker, network.get(), &storageSink});
        committer = std::make_unique<ChangeManagerCommitter>(*changeManager);
        // Checker and watch manager refer to each other. The watch manager takes the checker by
        // reference, so the checker is built first and learns of the watch manager through
        // setWatchManager afterwards.
        dirChecker = std::make_unique<DirChecker>(*shares, database, events, *changeManager, nullptr);
        watch = std::make_unique<DirWatchManager>(*shares, *dirChecker, leaver);
        dirChecker->setWatchManager(watch.get());
        exclusions = std::make_unique<DirCheckerExclusions>(*dirChecker);

        // Content transfers reach the storage peer through transferPeer, as the peer is built
        // later, and get share keys through keys, which refuses until attach has run.
        StorageTransferServices transferServices;
        transferServices.peer = &transferPeer;
        transferServices.keys = &keys;
        transferServices.storage = storage;
        transferServices.database = &database;
        transferServices.events = &events;
        transferServices.shares = shares;
        storageTransfer = std::make_unique<StorageTransfer>(transferServices);

        // A member and not a local like the other service structs: it is declared before the job
        // maker and the scheduler factory built from it, so it outlives both.
        jobServices.database = &database;
        jobServices.tracker = &versionTracker;
        jobServices.network = network.get();
        // Asks the network when a download starts; the socket comes back through the reference
        // parameter. Jobs may call this until they end, which is why ~Parts releases the network
        // after the change manager.
        jobServices.requestDownload = [this](const FileState& local, const FileState& remote, uint64_t clientId,
                                             VirtualSocket*& socket) {
            return network->requestDownload(local, remote, clientId, socket);
        };
        jobServices.progress = &progress;
        jobServices.changes = committer.get();
        jobServices.excluded = exclusions.get();
        jobServices.checks = dirChecker.get();
        jobServices.storage = storageTransfer.get();
        jobServices.pool = &pool;
        jobMaker = std::make_unique<TransferJobMaker>(jobServices);
        schedulers = std::make_unique<TransferSchedulerFactory>(jobServices, *jobMaker);
        // Closes the first loop: from here the change manager can obtain schedulers, which in turn
        // create jobs that report back to it through the committer.
        schedulerForward.target = schedulers.get();

        UploadQueueServices queueServices;
        queueServices.appThread = &appThread;
        queueServices.events = &events;
        queueServices.pool = &pool;
        queueServices.database = &database;
        // The one queue for uploads to the storage, marked by the storage's client id in the
        // version vector and held to kStorageLimit where the sessions' queues use kPeerLimit.
        uploadQueue =
            std::make_unique<UploadQueue>(VersionVector::kStorageClientId, UploadQueue::kStorageLimit, queueServices);
        uploadJobs = std::make_unique<StorageUploadJobFactory>(
            StorageUploadJobServices{storageTransfer.get(), &events, &progress});
        // Adapts the change manager to the interface that peer sessions and the storage peer call.
        // Setting peerChanges.target completes what the network was given at its construction.
        storageChanges = std::make_unique<FSStorageChangeManager>(*changeManager);
        peerChanges.target = storageChanges.get();
        StoragePeerServices peerServices;
        peerServices.database = &database;
        peerServices.shares = shares;
        peerServices.events = &events;
        peerServices.changeManager = storageChanges.get();
        peerServices.uploadQueue = uploadQueue.get();
        peerServices.uploadJobs = uploadJobs.get();
        peerServices.progress = &progress;
        peerServices.versionTracker = &versionTracker;
        peerServices.storageOperations = storage;
        peerServices.requestThread = threads.getThread("Storage Peer Request Thread");
        peerServices.appThread = &appThread;
        // Built last of the services because it takes the upload queue, the job factory and the
        // change adapter, which must exist by now.
        storagePeer = std::make_unique<StoragePeer>(peerServices);
        // With these assignments the remaining forwarders have their targets. A new forwarder has
        // to be filled before the constructor ends, since none of those defined in this file
        // except the two application holders checks for null.
        storageSink.peer = storagePeer.get();
        transferPeer.peer = storagePeer.get();
        commandTargets.peer = storagePeer.get();
        commandTargets.progress = &progress;
        commandTargets.changes = changeManager.get();
    }

    // Reverse order of use: the storage peer (its queue's last jobs report on "APP_THREAD") before the
    // queue, the schedulers' users before the transfer they call.
    ~Parts() {
        // The network's threads and sessions call the storage peer, the tracker and the change manager:
        // they end first. The object itself stays until the schedulers are gone, as their jobs ask it
        // about peers and windows.
        if (network != nullptr) network->StopPeerThreads();
        // The adapter, the upload job factory and the storage transfer that the peer was built
        // with are not reset here. They go after this body, in reverse order of declaration, so
        // they are still alive while the peer ends.
        storagePeer.reset();
        changeManager.reset();  // destroys the schedulers, which wait for their running jobs
        uploadQueue.reset();
        dirChecker.reset();
        watch.reset();
        network.reset();
    }

    // Kept so that environment() can pass on the identity exactly as given, including null.
    FSAssemblyEnvironment env;
    // Members are initialised in the order they are declared, whatever the initialiser list says:
    // appThread is fetched from threads, versionTracker is built on versionWriter, and progress
    // and leaver use appThread. Moving one above what it depends on would read something not yet
    // set up.
    DatabaseSerialization& database;
    EventManager& events;
    MainThread& threads;
    IManagedThread& appThread;
    CFSShareCollection* shares = nullptr;
    InstalledCoreServices installedCore;
    std::unique_ptr<CFSStorageOperations> ownStorage;
    CFSStorageOperations* storage = nullptr;
    std::unique_ptr<CJUXWindowsCertStore> ownGatewayStore;
    FSTunnelLibrary tunnels;
    CFSCrashWriter crashWriter;
    // Declared before the services whose jobs run on it, so it is destroyed after them.
    ExecutorThreadPool pool;
    DatabaseClientVersionWriter versionWriter;
    DatabaseVersionTracker versionTracker;
    ProgressTracker progress;
    // This and the other forwarders are plain members placed above the network and the change
    // manager, which hold their addresses; the order keeps those addresses valid until the holders
    // are gone.
    PeerChangesForward peerChanges;
    ApplicationKeys keys;
    ApplicationLeaver leaver;
    StoragePeerSinkForward storageSink;
    StoragePeerTransferForward transferPeer;
    DbCommandTargets commandTargets;
    SchedulerFactoryForward schedulerForward;
    std::unique_ptr<Network> network;
    std::unique_ptr<ChangeManager> changeManager;
    std::unique_ptr<ChangeManagerCommitter> committer;
    std::unique_ptr<DirChecker> dirChecker;
    std::unique_ptr<DirWatchManager> watch;
    std::unique_ptr<DirCheckerExclusions> exclusions;
    std::unique_ptr<StorageTransfer> storageTransfer;
    TransferServices jobServices;
    std::unique_ptr<TransferJobMaker> jobMaker;
    std::unique_ptr<TransferSchedulerFactory> schedulers;
    std::unique_ptr<UploadQueue> uploadQueue;
    std::unique_ptr<StorageUploadJobFactory> uploadJobs;
    std::unique_ptr<FSStorageChangeManager> storageChanges;
    std::unique_ptr<StoragePeer> storagePeer;
    ChangeCollectorFactory collectors;
    WatchDog watchDog;
    // Empty until attach, because the target needs the application.
    std::unique_ptr<FSApplicationWatchDogTarget> watchDogTarget;
};

FSEngineAssembly::FSEngineAssembly(const FSAssemblyEnvironment& environment)
    : m_parts(std::make_unique<Parts>(environment)) {}

// Defined here because Parts is only declared in the header, and a unique_ptr can delete a type
// only where it is complete.
FSEngineAssembly::~FSEngineAssembly() = default;

// Each call fills a new structure with the same borrowed pointers, so the copy may go at will but
// the assembly has to stay. Slots not assigned here keep their defaults.
FSApplicationEnvironment FSEngineAssembly::environment() const {
    Parts& p = *m_parts;
    FSApplicationEnvironment environment;
    environment.identity = p.env.identity;
    environment.database = &p.database;
    environment.shares = p.shares;
    environment.storage = p.storage;
    environment.events = &p.events;
    environment.mainThread = &p.threads;
    FSEngineServices& s = environment.services;
    s.changeManager = p.changeManager.get();
    s.storagePeer = p.storagePeer.get();
    s.progressTracker = &p.progress;
    s.dirChecker = p.dirChecker.get();
    s.network = p.network.get();
    s.changeCollectors = &p.collectors;
    s.watchDog = &p.watchDog;
    s.tunnelLibrary = &p.tunnels;
    s.crashFilter = &p.crashWriter;
    return environment;
}

const FSTunnelLibrary& FSEngineAssembly::tunnelLibrary() const { return m_parts->tunnels; }

std::vector<ConnectedClient> FSEngineAssembly::connectedClients() const {
    return m_parts->network != nullptr ? m_parts->network->connectedClients() : std::vector<ConnectedClient>{};
}

// Takes the storage queue's jobs first and appends those of the change manager, moving them out of
// the temporary list. The two lists are read one after the other, so a job may start or end
// between them. The queues made for peer sessions are not asked.
std::vector<FSJobView> FSEngineAssembly::jobs() const {
    std::vector<FSJobView> jobs;
    if (m_parts->uploadQueue != nullptr) jobs = m_parts->uploadQueue->describeJobs();
    if (m_parts->changeManager != nullptr) {
        std::vector<FSJobView> executors = m_parts->changeManager->describeJobs();
        jobs.insert(jobs.end(), std::make_move_iterator(executors.begin()), std::make_move_iterator(executors.end()));
    }
    return jobs;
}

// The watchdog target is created before the watchdog hears of it. The release stores then publish
// the application to keys and leaver, whose methods may run on other threads.
void FSEngineAssembly::attach(CFSApplication& application) {
    Parts& p = *m_parts;
    p.watchDogTarget = std::make_unique<FSApplicationWatchDogTarget>(application, *p.shares);
    p.watchDog.setTarget(p.watchDogTarget.get());
    p.keys.m_application.store(&application, std::memory_order_release);
    p.leaver.m_application.store(&application, std::memory_order_release);
}
