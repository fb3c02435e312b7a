/*
 * Creates the engine's services, turns them into a running engine and takes them down again. The
 * constructor wires the services and starts two managed threads; Start picks the identity, has
 * BuildUp open the database and make the web-service callers, and leaves the rest to a one-shot
 * thread. A 0 from Start therefore means only that this thread was started: the final outcome goes
 * through OnEngineStarted and its event. Stop waits for that thread before it stops what the
 * thread may have started, and the destructor then frees the objects.
 */
#include "engine/core/application.h"

#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/host_identity.h"
#include "engine/core/share_collection.h"
#include "engine/core/system_status.h"
#include "engine/core/web_site.h"
#include "engine/framework/callback.h"
#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"
#include "engine/state/database_serialization.h"
#include "engine/state/error_counters.h"
#include "platform/system/system_info.h"
#include "runtime/log/logger.h"
#include "runtime/settings/settings.h"
#include "webservice/host_service.h"
#include "webservice/storage_operations.h"

namespace {

constexpr DWORD kStorageStopMs = 5000;
constexpr DWORD kWebSiteStopMs = 3000;
constexpr uint32_t kTunnelMemory = 524288;
constexpr uint32_t kTunnelMaxMemory = 4194304;

JUXLogger* MainLogger() { return JUXMainLogger.load(std::memory_order_acquire); }

CFSApplication* g_application = nullptr;

// The membership slot defaults to the application's own synchronisation.
FSEngineServices WithMembership(FSEngineServices services, IFSMembership* own) {
    if (services.membership == nullptr) services.membership = own;
    return services;
}

}  // namespace

// The one-shot thread that runs the start sequence and reports its outcome.
class CFSApplication::StarterThread : public CJUXThread {
public:
    explicit StarterThread(CFSApplication* application)
        : CJUXThread("CFSApplicationStarterThread"), m_application(application) {}
    ~StarterThread() override {
        // The wait belongs in this destructor and not in a base class: Run is virtual and reads
        // m_application, so the thread must have ended while this part of the object still exists.
        if (Handle() != nullptr) WaitForSingleObject(Handle(), INFINITE);
    }
    void Run() override { m_application->OnEngineStarted(m_application->RunStarter()); }

private:
    CFSApplication* m_application;
};

// The share collection as the layers below look shares up.
class CFSApplication::ShareLookup : public IFSShareLookup {
public:
    explicit ShareLookup(CFSShareCollection* shares) : m_shares(shares) {}
    bool GetShareFolder(uint64_t shareId, TJUXStringW& folder) override {
        return m_shares->GetShareFolder(shareId, folder);
    }
    bool LookupShare(uint64_t shareId, FSShareDatabaseIds* ids) override {
        ShareInfo share;
        // An unknown share leaves `ids` untouched, so its content counts only after a true.
        if (!m_shares->GetShare(shareId, share)) return false;
        ids->CentralDBID = share.CentralDBID;
        ids->ShardDBID = share.ShardDBID;
        ids->IsHS = share.IsHS;
        return true;
    }

private:
    CFSShareCollection* m_shares;
};

// Hands the joined shares the collection starts to the change manager.
class CFSApplication::JoinedShareSink : public IFSJoinedShareSink {
public:
    explicit JoinedShareSink(IFSChangeManager* changeManager) : m_changeManager(changeManager) {}
    void addShare(const ShareInfo& share) override { m_changeManager->addShare(share); }

private:
    IFSChangeManager* m_changeManager;
};

CFSApplication* CFSApplication::getInstance(const FSApplicationEnvironment* environment) {
    // A later call's environment is ignored. The pointer is set only after the constructor has
    // returned, so nothing the constructor calls may come back here: it would begin a second
    // application. Once the destructor has cleared the pointer, the next call builds a new one.
    if (g_application == nullptr)
        g_application = new CFSApplication(environment ? *environment : FSApplicationEnvironment());
    return g_application;
}

// Members are initialised in the order of their declaration: m_standIns must stay declared before
// m_services, because Fill is called on it while m_services is being initialised.
CFSApplication::CFSApplication(FSApplicationEnvironment environment)
    : m_stateUpdater(environment.events),
      m_env(environment),
      m_services(m_standIns.Fill(WithMembership(environment.services, this))),
      m_coreServices(environment.identity, nullptr) {
    if (m_env.mainThread == nullptr) m_env.mainThread = &MainThread::getInstance();
    if (m_env.events == nullptr) m_env.events = &EventManager::getInstance();
    if (m_env.database == nullptr) m_env.database = &DatabaseSerialization::getInstance();
    // The layers below see the engine core from here on; until Start loads the identity and the shares,
    // every lookup answers "unknown".
    m_previousCoreServices = FSSetEngineCoreServices(&m_coreServices);
    m_services.storagePeer->Create();
    m_services.network->Create();
    m_services.progressTracker->Create();
    if (m_env.shares == nullptr) m_env.shares = &CFSShareCollection::getInstance();
    CJUXSettings* settings = m_env.settings != nullptr ? m_env.settings : JUXGetAppSettings();
    FSPauseTargets targets;
    targets.dirChecker = m_services.dirChecker;
    targets.storagePeer = m_services.storagePeer;
    targets.network = m_services.network;
    targets.changeManager = m_services.changeManager;
    // Taken after the default was filled in above. The callback captures this pointer by value, so
    // a later change of m_env.events would not reach it.
    EventManager* events = m_env.events;
    m_pause = std::make_unique<CFSPauseState>(settings != nullptr ? settings->GetRoot() : nullptr, targets,
                                              [events] { events->fire(SyncPauseStateChangedEvent()); });
    m_services.changeManager->Create();
    m_services.watchDog->Create();
    m_services.dirChecker->Create();
    // Both helpers keep raw pointers, so they are made once the share collection and the change
    // manager's slot are settled. The core services were constructed with a null lookup and get
    // the real one here.
    m_shareLookup = std::make_unique<ShareLookup>(m_env.shares);
    m_joinedShareSink = std::make_unique<JoinedShareSink>(m_services.changeManager);
    m_coreServices.SetShareLookup(m_shareLookup.get());

    m_websitePoller = m_env.mainThread->getThread("Website Poller");
    m_websitePoller->start();
    m_appThread = m_env.mainThread->getThread("APP_THREAD");
    m_appThread->start();
}

CFSApplication::~CFSApplication() {
    // Stopped and freed after the application lock is released: a stored-procedure thread may be
    // waiting for it.
    std::unique_ptr<IFSCallSPThread> threads[3];
    {
        CJUXLockGuard guard(&m_applicationLock);
        // Frees the starter, whose destructor waits for its thread. RunStarter takes the
        // application lock that is held here, so the thread must have ended already: Stop has
        // waited for it, and after a Start that failed it never ran.
        m_starter.reset();
        {
            std::lock_guard callers(m_callerLock);
            m_registration.reset();  // a call still running keeps its caller until it returns
            m_webSite.reset();
        }
        {
            CJUXLockGuard callSP(&m_callSPLock);
            threads[0] = std::move(m_callHostList);
            threads[1] = std::move(m_callNameList);
            threads[2] = std::move(m_callHostReports);
        }
        m_changeCollector.reset();
    }
    for (std::unique_ptr<IFSCallSPThread>& thread : threads) thread.reset();
    // The share collection is not owned here and can outlive this object, so its pointer to
    // m_joinedShareSink is cleared before that member is freed. The next line does the same for
    // the pointer to m_coreServices.
    m_env.shares->SetJoinedShareSink(nullptr);
    FSSetEngineCoreServices(m_previousCoreServices);
    // Only the process's own identity is destroyed, and only if Start had taken it; an identity
    // handed in through the environment belongs to whoever built the application.
    if (m_identity != nullptr && m_env.identity == nullptr) HostIdentity::destroyInstance();
    if (g_application == this) g_application = nullptr;
    if (m_tunnelLibraryReady.load()) m_services.tunnelLibrary->Cleanup();
}

// Null until Start has chosen an identity.
HostIdentity* CFSApplication::identity() { return m_identity; }

CFSHTTPCaller& CFSApplication::storage() {
    return m_env.storage != nullptr ? *m_env.storage : CFSStorageOperations::getInstance();
}

std::shared_ptr<CFSHttpRegistration> CFSApplication::registration() {
    std::lock_guard guard(m_callerLock);
    return m_registration;
}

std::shared_ptr<CFSWebSite> CFSApplication::webSite() {
    std::lock_guard guard(m_callerLock);
    return m_webSite;
}

ResultCode CFSApplication::Start(IFSGUIChangesNotifier* notifier) {
    // Kept before BuildUp runs, because the change collector is created with this pointer.
    m_notifier = notifier;
    m_services.crashFilter->Install();
    JUXSetLogLevel(kJUXLogDefaultThreshold);
    m_stateUpdater.onStarting();

    ResultCode result = ER_Success;
    if (m_env.identity != nullptr) {
        m_identity = m_env.identity;
        // The outcome of the load is not looked at here; a missing account is found by BuildUp,
        // which asks hasAccount.
        m_identity->load();
    } else if (HostIdentity::getInstance()) {
        m_identity = HostIdentity::instance();
    }
    if (m_identity == nullptr) {
        result = ER_General;
    } else {
        m_coreServices.SetIdentity(m_identity);
        // Each step runs only if the ones before it succeeded, and the first failure decides the
        // code. A pause state that fails to load keeps its own code, while a missing account
        // counts 512 in BuildUp, becomes ER_EngineFailedToStart here and is counted once more as
        // 514 by OnEngineStarted.
        result = LoadPauseState();
        if (result == ER_Success && !BuildUp()) result = ER_EngineFailedToStart;
        // From a successful start of the thread on, RunStarter works alongside the rest of this
        // method, so its success or failure may be logged before the lines about the version and
        // the system below.
        if (result == ER_Success && (m_starter == nullptr || !m_starter->Start())) result = ER_General;
    }

    if (result != ER_Success) {
        JUXLog(MainLogger(), JUX_LOG_ERROR, u"Application", u"", u" ----- Building up vesku engine FAILED, Error: %ls.",
               ResultCodeName(result).CStr());
        // OnEngineStarted counts the failed start (514), once.
        OnEngineStarted(false);
        return result;
    }
    JUXLog(MainLogger(), JUX_LOG_INFO, u"Application", u"", u" ----- VESKU ENGINE BUILT UP version: %ls ----- ",
           kFSVersionText);
    JUXLog(MainLogger(), JUX_LOG_INFO, u"Application", u"", u"OS: %ls", GetOSVersionText().CStr());
    SYSTEM_INFO system{};
    GetNativeSystemInfo(&system);
    JUXLog(MainLogger(), JUX_LOG_INFO, u"Application", u"", u"Processor: %u", system.dwNumberOfProcessors);
    JUXLog(MainLogger(), JUX_LOG_INFO, u"Application", u"", u"Memory: %u Mb", GetPhysicalMemoryMB());
    LogDrives();
    return ER_Success;
}

bool CFSApplication::OpenDatabase() {
    const TJUXStringW path = m_identity->snapshot()->DatabaseFile;
    // The per-user data folder may not exist yet on a first start.
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::path(TJUXStringA::ConvertWideUtf8(path).CStr()).parent_path();
    // A bare file name has no parent folder and skips this block. Passing an error code keeps
    // these calls from throwing; the method's result comes from open() alone. Permissions are set
    // just on a folder that was missing, not on one found in place.
    if (!folder.empty() && !std::filesystem::exists(folder, error)) {
        std::filesystem::create_directories(folder, error);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
    }
    m_env.database->setDatabasePath(path);
    return m_env.database->open();
}

bool CFSApplication::BuildUp() {
    if (!m_identity->hasAccount()) {
        JUXLog(MainLogger(), JUX_LOG_ERROR, u"Application", u"", u"No auth code in registry");
        FSAddError(kErrorNoAccount);
        return false;
    }
    if (!OpenDatabase()) return false;
    m_env.shares->LoadShares();
    // The sink has to be in place before the starter thread calls StartShares, since the joined
    // shares reach the change manager through it.
    m_env.shares->SetJoinedShareSink(m_joinedShareSink.get());
    if (!CreateWebServiceCaller()) return false;
    m_services.network->init(this, &m_stateUpdater);
    // One snapshot serves both SSL contexts, so the storage and the web site are set up for the
    // same URL even if the identity changes in between. Holding it also keeps the string behind
    // CStr() alive.
    std::shared_ptr<const HostIdentityData> data = m_identity->snapshot();
    if (!storage().InitSSLContext(data->StorageURL.CStr())) return false;
    auto webSite = std::make_shared<CFSWebSite>(&m_coreServices);
    if (!webSite->InitSSLContext(data->StorageURL.CStr())) return false;
    // The result is checked only after the object is in its slot, so a web site that failed to
    // start stays there until the destructor releases it.
    uint32_t started = webSite->StartStorageInterface();
    {
        std::lock_guard guard(m_callerLock);
        m_webSite = webSite;
    }
    if (started != 0) {
        JUXLog(MainLogger(), JUX_LOG_ERROR, u"Application", u"", u"WebsiteInterface start error: %ls",
               ResultCodeName(static_cast<int32_t>(started)).CStr());
        FSAddError(kErrorWebsiteStart);
        return false;
    }
    m_services.storagePeer->init(registration().get(), webSite.get());
    m_changeCollector = m_services.changeCollectors->CreateChangeCollector(m_notifier);
    m_services.changeManager->setChangeCollector(m_changeCollector.get());
    // Created last and not yet running: Start launches it. An earlier return in a first build-up
    // leaves m_starter null, which Start, Stop and the destructor test for or tolerate.
    m_starter = std::make_unique<StarterThread>(this);
    return true;
}

bool CFSApplication::InitZELV() {
    // The flag is set only on success, so a later call returns at once after a good Init but tries
    // again after a failed one, counting 515 each time. The destructor uses the same flag to call
    // Cleanup only for a library that was initialised.
    if (m_tunnelLibraryReady.load()) return true;
    if (m_services.tunnelLibrary->Init(kTunnelMemory, kTunnelMaxMemory)) {
        m_tunnelLibraryReady.store(true);
    } else {
        JUXLog(MainLogger(), JUX_LOG_ERROR, u"Application", u"", u"JUXZELVInit() failed.");
        FSAddError(kErrorTunnelInit);
    }
    return m_tunnelLibraryReady.load();
}

bool CFSApplication::CreateWebServiceCaller() {
    if (!InitZELV()) return false;
    auto caller = std::make_shared<CFSHttpRegistration>(&m_coreServices);
    std::shared_ptr<CFSHttpRegistration> previous;
    {
        // The previous caller goes out of the slot first; another thread inside one of its calls keeps
        // it until that call returns.
        std::lock_guard guard(m_callerLock);
        previous = std::move(m_registration);
    }
    // Dropped outside the lock, because this may be the last reference and would then run the
    // caller's destructor. If the setup below fails, the slot stays empty and registration()
    // returns null.
    previous.reset();
    if (m_identity == nullptr || !caller->InitSSLContext(m_identity->snapshot()->WebServiceURL.CStr())) return false;
    caller->StartStorageInterface();
    // The lock is taken again only to publish, so other threads never get a caller whose SSL
    // context is not set up.
    std::lock_guard guard(m_callerLock);
    m_registration = std::move(caller);
    return true;
}

bool CFSApplication::RunStarter() {
    m_stateUpdater.onWaitingForShares();
    {
        // Held for the name list alone and released before the services are started.
        CJUXLockGuard guard(&m_applicationLock);
        PreloadShareNameList();
    }
    // Started before StartShares, which hands the joined shares to the change manager through
    // JoinedShareSink.
    m_services.changeManager->start();
    m_env.shares->StartShares();
    if (m_changeCollector != nullptr) m_changeCollector->start();
    m_stateUpdater.onWaitingForNetwork();
    {
        // The state of now, not of Start: a pause or resume from here on waits for these starts and
        // then stops or starts what they started.
        std::unique_lock hold = m_pause->HoldTransitions();
        const bool paused = m_pause->IsPaused();
        if (!paused) {
            // This failure comes after Start has returned 0, so the host learns of it through
            // OnEngineStarted. The change manager, the shares and the change collector are already
            // started by then and are not undone here; the directory checker and the watchdog are
            // not reached.
            if (!m_services.network->StartConnectivity()) return false;
            m_services.storagePeer->start();
        }
        // The ids are collected first and the shares left afterwards, so the collection is not
        // changed while it is being walked. This happens even when paused, and before the
        // directory checker starts.
        std::vector<ShareInfo> keyless;
        m_env.shares->GetJoinedSharesWithoutKey(keyless);
        for (const ShareInfo& share : keyless) m_env.shares->LeaveShare(share.ShareId);
        if (!paused) m_services.dirChecker->start();
    }
    // Started whether paused or not, and after the hold on pause transitions has been released.
    m_services.watchDog->Start();
    return true;
}

// Runs on the host's thread when Start fails and on the starter thread otherwise, so it must not
// rely on either one.
void CFSApplication::OnEngineStarted(bool success) {
    if (success) {
        m_stateUpdater.onStarted();
        JUXLog(MainLogger(), JUX_LOG_INFO, u"Application", u"", u" ----- VESKU ENGINE STARTED SUCCESSFULLY ----- ");
        m_engineStarted.store(true);
        LogShares();
        // Posted and not called, so the quota poll runs on "Website Poller" and does not hold up
        // the end of the start.
        PostCall(m_websitePoller, &CFSApplication::PollStorageQuota);
    } else {
        m_stateUpdater.onStartFailed();
        JUXLog(MainLogger(), JUX_LOG_ERROR, u"Application", u"", u" ----- Starting Vesku engine FAILED ----- ");
        FSAddError(kErrorEngineStart);
    }
    // Fired after the state was updated, so a listener that asks for the engine status does not
    // find the state from before this outcome.
    EngineStartupFinishedEvent event;
    event.success = success;
    m_env.events->fire(event);
}

void CFSApplication::LogShares() {
    CFSShareCollection::ShareMap shares;
    // Walks a copy, so shares added or removed meanwhile do not disturb the loop. Numbering starts
    // at 1.
    m_env.shares->CopyShareMap(shares);
    int32_t number = 0;
    for (const auto& [id, share] : shares) {
        JUXLog(MainLogger(), JUX_LOG_INFO, u"Application", u"", u"List of known veskus: %d. %ls", ++number,
               share.Describe().CStr());
    }
}

bool CFSApplication::InstallCallSPThreads(std::unique_ptr<IFSCallSPThread> hostList,
                                          std::unique_ptr<IFSCallSPThread> nameList,
                                          std::unique_ptr<IFSCallSPThread> hostReports) {
    {
        CJUXLockGuard guard(&m_callSPLock);
        // Stop sets this flag in the same locked section in which it empties the slots. A thread
        // is therefore either installed before that and taken out by Stop, or turned away here;
        // none can slip in behind Stop.
        if (!m_callSPStopped) {
            // An occupied slot keeps its thread. The one offered for it stays in the parameter and
            // is freed on return, after the lock is released, and the result is still true.
            if (m_callHostList == nullptr) m_callHostList = std::move(hostList);
            if (m_callNameList == nullptr) m_callNameList = std::move(nameList);
            if (m_callHostReports == nullptr) m_callHostReports = std::move(hostReports);
            return true;
        }
    }
    // Too late: Stop has been. They go outside the lock, as Stop's do.
    for (auto* thread : {&hostList, &nameList, &hostReports}) {
        if (*thread != nullptr) (*thread)->Stop();
    }
    return false;
}

void CFSApplication::Stop() {
    // Timers first: a timer left on a stopped thread would hold its cancel forever.
    StopPolling();
    m_websitePoller->stop(INFINITE);
    JUXLog(MainLogger(), JUX_LOG_INFO, u"Application", u"", u"----- STOPPING VESKU ENGINE -----");
    m_stateUpdater.onStopping();
    storage().StopStorageInterface(kStorageStopMs);
    // Everything RunStarter may start is stopped below, so the thread must be finished first: if
    // it were still running, it could start the directory checker or the watchdog after their
    // stop. A null starter or handle leaves nothing to wait for.
    if (m_starter != nullptr && m_starter->Handle() != nullptr) WaitForSingleObject(m_starter->Handle(), INFINITE);
    m_services.watchDog->Stop();
    m_services.changeManager->stop();
    m_services.dirChecker->stop();

    // Taken out under the CallSP lock, stopped outside it: a stored-procedure thread may wait for the
    // application lock while its holder waits for the CallSP lock.
    std::unique_ptr<IFSCallSPThread> hostList;
    std::unique_ptr<IFSCallSPThread> nameList;
    std::unique_ptr<IFSCallSPThread> hostReports;
    {
        CJUXLockGuard guard(&m_callSPLock);
        hostList = std::move(m_callHostList);
        nameList = std::move(m_callNameList);
        hostReports = std::move(m_callHostReports);
        // Cleared together with the slots, so no one holding the CallSP lock sees polling on while
        // the threads are gone.
        m_polling = false;
        m_callSPStopped = true;
    }
    if (hostList != nullptr) {
        JUXLogA(MainLogger(), JUX_LOG_DEBUG, "Application", "", "CFSApplication::Stop : Calling m_pCallHostList->Stop");
        hostList->Stop();
    }
    if (nameList != nullptr) {
        JUXLogA(MainLogger(), JUX_LOG_DEBUG, "Application", "",
                "CFSApplication::Stop : Calling m_pCallNWNameList->Stop");
        nameList->Stop();
    }
    if (hostReports != nullptr) {
        JUXLogA(MainLogger(), JUX_LOG_DEBUG, "Application", "",
                "CFSApplication::Stop : Calling m_pCallHostReports->Stop");
        hostReports->Stop();
    }

    JUXLogA(MainLogger(), JUX_LOG_DEBUG, "Application", "",
            "CFSApplication::Stop : Calling m_network->StopConnectivity");
    // The reverse of RunStarter's order: the storage peer was started after the network and is
    // stopped before it.
    m_services.storagePeer->stop();
    m_services.network->StopConnectivity();
    // A shared hold is used for the stop; the slot itself keeps the web site until the destructor.
    if (std::shared_ptr<CFSWebSite> site = webSite()) site->StopStorageInterface(kWebSiteStopMs);
    CJUXSettings* settings = m_env.settings != nullptr ? m_env.settings : JUXGetAppSettings();
    if (settings != nullptr && settings->GetDevice() != nullptr) settings->GetDevice()->StopWatch();
    m_services.network->uninit();
    // Stopped after the change manager, which was given a raw pointer to this collector in
    // BuildUp. The object itself is freed in the destructor.
    if (m_changeCollector != nullptr) m_changeCollector->stop();
    // Stopped this late because the work after a gateway login is posted to "APP_THREAD"; by now
    // the network's connectivity has been stopped.
    m_appThread->stop(INFINITE);
    m_stateUpdater.onStopped();
    m_env.events->fireSync(EngineStoppedEvent());
}
