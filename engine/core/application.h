// CFSApplication: the engine's one application object. It brings the engine's services into existence
// in a fixed order, builds the engine up (host identity, pause state, state database, shares, the
// web-service callers, the peer layer, storage, the change collector), runs the start sequence on a
// starter thread and stops everything in a fixed order. The services above the engine core come from
// the registry it is given (engine_services.h); it never owns them.
//
// Engine states (CFSEngineStateUpdater): 0 STARTING -> 2 WAITING FOR INITIALIZE SHARES -> 1 WAITING
// FOR NETWORK -> 3 STARTED on a good start; 5 STOPPED with result 32 on a failed one; 4 STOPPING -> 5
// STOPPED during Stop.
//
// Threads that enter it: the engine host thread (construction, Start, Stop, destruction), the starter
// thread "CFSApplicationStarterThread", "APP_THREAD" and "Website Poller" (their posted work), the
// three stored-procedure threads and whoever installs them, and any thread that makes registration
// calls (registration()).
//
// Locks, in order: the application lock (share lifecycle, membership, the share-list preview; taken
// before the share collection's lock), then the CallSP lock (the three stored-procedure threads and the
// polling flag), then the caller lock (the two caller pointers). The pause lock (pause_state.h) and
// the status updater's lock are taken alone; the starter thread holds the pause lock while it starts
// the network, the storage peer and the directory checker, so a pause or resume waits for those starts
// and then acts on them. Stop takes the CallSP lock only to take the three threads out, and
// stops and joins them outside it: a stored-procedure thread may be waiting for the application lock,
// whose holder may be waiting for the CallSP lock.
//
// Ownership: the callers are shared. A caller replaced by CreateWebServiceCaller, or released by the
// destructor, lives until the last call made through it has returned.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "engine/core/engine_core_services_adapter.h"
#include "engine/core/engine_services.h"
#include "engine/core/gui_changes_notifier.h"
#include "engine/core/pause_state.h"
#include "engine/framework/engine_state_updater.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/result_codes.h"
#include "runtime/lock.h"
#include "runtime/thread.h"

class CFSHTTPCaller;
class CFSHttpRegistration;
class CFSShareCollection;
class CFSWebSite;
class CJUXSettings;
class DatabaseSerialization;
class EventManager;
class HostIdentity;

// The engine host thread's view of the engine.
class IFSService {
public:
    virtual ~IFSService() = default;
    // 0 when the build-up succeeded and the starter thread runs; else the failure code.
    virtual ResultCode Start(IFSGUIChangesNotifier* notifier) = 0;
    // After a Start that returned 0: returns when every engine thread it stops has ended.
    virtual void Stop() = 0;
};

// What an application is built over. Every empty pointer means the process's own instance.
struct FSApplicationEnvironment {
    HostIdentity* identity = nullptr;           // else HostIdentity::getInstance at Start
    DatabaseSerialization* database = nullptr;  // else DatabaseSerialization::getInstance
    CFSShareCollection* shares = nullptr;       // else CFSShareCollection::getInstance
    CFSHTTPCaller* storage = nullptr;           // else CFSStorageOperations::getInstance
    EventManager* events = nullptr;             // else EventManager::getInstance
    MainThread* mainThread = nullptr;           // else MainThread::getInstance
    CJUXSettings* settings = nullptr;           // the tree whose watch Stop ends; else the application's
    FSEngineServices services;                  // empty slots get stand-ins
};

// Error counts of the application object.
inline constexpr int32_t kErrorNoAccount = 512;
inline constexpr int32_t kErrorWebsiteStart = 513;
inline constexpr int32_t kErrorEngineStart = 514;
inline constexpr int32_t kErrorTunnelInit = 515;

// The build number the banner shows.
inline constexpr char16_t kFSVersionText[] = u"1.0.0.10964";

class CFSApplication : public IFSService, public IFSShareActionListener {
public:
    // The process's object, created by the first call over `environment` (null: every default). No
    // lock: the first call happens before any other thread exists.
    static CFSApplication* getInstance(const FSApplicationEnvironment* environment = nullptr);

    // Brings the services into existence in the engine's order and starts "Website Poller" and
    // "APP_THREAD". Installs the engine core's services for the layers below.
    explicit CFSApplication(FSApplicationEnvironment environment);
    ~CFSApplication() override;
    CFSApplication(const CFSApplication&) = delete;
    CFSApplication& operator=(const CFSApplication&) = delete;

    ResultCode Start(IFSGUIChangesNotifier* notifier) override;
    void Stop() override;

    // Pause and resume (pause_state.h): the user's requests, the watchdog's, and the answers.
    ResultCode LoadPauseState() { return m_pause->LoadPauseState(); }
    bool IsPaused() const { return m_pause->IsPaused(); }
    bool IsResumeAllowed() const { return m_pause->IsResumeAllowed(); }
    void PauseSync() { m_pause->PauseSync(); }
    void ResumeSync() { m_pause->ResumeSync(); }
    void SystemPauseSync() { m_pause->SystemPauseSync(); }
    void EnableSystemPauseResume() { m_pause->EnableSystemPauseResume(); }
    void SystemResumeSync() { m_pause->SystemResumeSync(); }
    // Initialises the tunnel library once and puts a new, started registration caller in place of the
    // previous one (which lives on until its last call returns). False when any step fails.
    bool CreateWebServiceCaller();
    // The start-up's outcome: the state, the log, the counters and EngineStartupFinishedEvent.
    void OnEngineStarted(bool success);

    // Makes registration calls possible before the engine starts (a first run): the identity loaded (a
    // missing account does not stop it), the pause state read, a new started caller in place of any
    // earlier one. 0, or 32 when the caller could not be made.
    ResultCode InitRegistration();
    // Sends the error counters at most once a day (the "CallHostReports" thread calls it hourly): 0 when
    // not due, sent or nothing to send; 34 when the report failed (the counters stay for the next day).
    ResultCode ReportErrorCounters();

    EngineStatus GetEngineStatus() { return m_stateUpdater.getStatus(); }
    CFSEngineStateUpdater& stateUpdater() { return m_stateUpdater; }
    // Shared holds on the callers (null before the build-up made them).
    std::shared_ptr<CFSHttpRegistration> registration();
    std::shared_ptr<CFSWebSite> webSite();
    CFSEngineCoreServices& coreServices() { return m_coreServices; }
    CJUXCriticalSection& applicationLock() { return m_applicationLock; }

    // Website poller (website_poller.cpp). The quota part of polling: when "Website Poller" runs and no
    // quota timer is armed, one poll at once and one every 30 s; two callers at once arm one timer.
    void StartPolling();
    // Cancels the quota timer when one is armed; nothing otherwise.
    void StopPolling();
    // Posts a method of this object to `thread` without waiting.
    void PostCall(ManagedThread* thread, void (CFSApplication::*method)());
    void PostCallWithFlag(ManagedThread* thread, void (CFSApplication::*method)(bool), bool flag);
    // A repeating 30 s timer on `thread` calling `method`, first firing 30 s from now on the monotonic
    // clock; returns its id (the thread's next).
    int32_t ArmTimer(ManagedThread* thread, void (CFSApplication::*method)());

    // Puts the three stored-procedure threads in their empty slots (membership synchronisation makes
    // them after the first gateway login). False, and the threads are stopped and freed, after Stop
    // has taken the slots.
    bool InstallCallSPThreads(std::unique_ptr<IFSCallSPThread> hostList, std::unique_ptr<IFSCallSPThread> nameList,
                              std::unique_ptr<IFSCallSPThread> hostReports);

private:
    class StarterThread;
    class ShareLookup;
    class JoinedShareSink;

    bool BuildUp();
    bool InitZELV();
    bool OpenDatabase();
    bool RunStarter();
    void PreloadShareNameList();
    void PollStorageQuota();
    void LogShares();
    HostIdentity* identity();
    CFSHTTPCaller& storage();

    CFSEngineStateUpdater m_stateUpdater;
    FSApplicationEnvironment m_env;
    FSStandInServices m_standIns;
    FSEngineServices m_services;
    std::unique_ptr<CFSPauseState> m_pause;
    std::atomic<bool> m_tunnelLibraryReady{false};
    CJUXCriticalSection m_applicationLock;
    std::atomic<bool> m_engineStarted{false};
    std::mutex m_callerLock;
    std::shared_ptr<CFSHttpRegistration> m_registration;
    std::shared_ptr<CFSWebSite> m_webSite;
    std::unique_ptr<StarterThread> m_starter;
    CJUXCriticalSection m_callSPLock;
    bool m_polling = false;
    bool m_callSPStopped = false;
    std::unique_ptr<IFSCallSPThread> m_callHostList;
    std::unique_ptr<IFSCallSPThread> m_callNameList;
    std::unique_ptr<IFSCallSPThread> m_callHostReports;
    std::unique_ptr<IFSChangeCollector> m_changeCollector;
    IFSGUIChangesNotifier* m_notifier = nullptr;
    ManagedThread* m_websitePoller = nullptr;
    ManagedThread* m_appThread = nullptr;
    std::atomic<int32_t> m_quotaTimerId{0};
    QuotaInfo m_quotaCache;  // "Website Poller" only
    std::unique_ptr<ShareLookup> m_shareLookup;
    std::unique_ptr<JoinedShareSink> m_joinedShareSink;
    CFSEngineCoreServices m_coreServices;
    IFSEngineCoreServices* m_previousCoreServices = nullptr;
    HostIdentity* m_identity = nullptr;
};
