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
// Interfaces: IFSGUI (gui_interface.h; the user interface, from the UI and engine-call threads) and
// IFSRegistration (registration_interface.h; the sign-in flows), each operation on its caller's thread.
//
// Locks, in order: the application lock (recursive: share lifecycle, the default share, the folder
// checks, the local storage-flag change, membership, the share-list preview; taken before the share
// collection's lock; a cloud-state change makes its web call outside it), then the CallSP lock (the three
// stored-procedure threads and the polling flag), then the caller lock (the two caller pointers). The pause lock
// (pause_state.h) and the status updater's lock are taken alone; the starter thread holds the pause lock while it
// starts the network, the storage peer and the directory checker, so a pause or resume waits for those starts and then
// acts on them. Stop takes the CallSP lock only to take the three threads out, and stops and joins them outside it: a
// stored-procedure thread may be waiting for the application lock, whose holder may be waiting for the CallSP lock.
//
// Ownership: the callers are shared. A caller replaced by CreateWebServiceCaller, or released by the
// destructor, lives until the last call made through it has returned.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "engine/core/call_sp_thread.h"
#include "engine/core/engine_core_services_adapter.h"
#include "engine/core/engine_services.h"
#include "engine/core/gui_changes_notifier.h"
#include "engine/core/gui_interface.h"
#include "engine/core/pause_state.h"
#include "engine/core/registration_interface.h"
#include "engine/framework/engine_state_updater.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/result_codes.h"
#include "runtime/system/lock.h"
#include "runtime/system/thread.h"

class CentralDB;
class CFSHTTPCaller;
struct ClientInfo;
struct NetworkMemberRow;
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

// Error counts of the membership synchronisation.
inline constexpr int32_t kErrorRemoteJoin = 522;
inline constexpr int32_t kErrorRemoteLeave = 524;
inline constexpr int32_t kErrorRemoteDelete = 525;
inline constexpr int32_t kErrorRemoteJoinUnknown = 528;
inline constexpr int32_t kErrorRemoteUninstall = 529;
inline constexpr int32_t kErrorCallHostList = 530;
inline constexpr int32_t kErrorCallNameList = 531;
inline constexpr int32_t kErrorRemoteSetCloud = 532;

// The build number the banner shows.
inline constexpr char16_t kFSVersionText[] = u"1.0.0.10964";

class CFSApplication : public IFSService,
                       public IFSShareActionListener,
                       public IFSGUI,
                       public IFSRegistration,
                       public IFSMembership,
                       public CallSPThread::ICallback {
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
    bool IsPaused() const override { return m_pause->IsPaused(); }
    bool IsResumeAllowed() const override { return m_pause->IsResumeAllowed(); }
    void PauseSync() override { m_pause->PauseSync(); }
    void ResumeSync() override { m_pause->ResumeSync(); }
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
    ResultCode InitRegistration() override;
    // Sends the error counters at most once a day (the "CallHostReports" thread calls it hourly): 0 when
    // not due, sent or nothing to send; 34 when the report failed (the counters stay for the next day).
    ResultCode ReportErrorCounters();

    EngineStatus GetEngineStatus() override { return m_stateUpdater.getStatus(); }

    // ---- IFSGUI (gui_interface.cpp; the model in gui_interface.h) ----
    bool IsOnline() override;
    void GetUserBaseFolder(TJUXStringW& folder) override;
    ResultCode GetShare(uint64_t shareId, ShareInfo& share) override;
    ResultCode GetShares(std::vector<ShareInfo>& shares) override;
    ResultCode CreateShare(ShareInfo& share, int32_t& reason, ShareErrorInfo* error) override;
    ResultCode JoinShare(ShareInfo& share, int32_t& reason, ShareErrorInfo* error, bool skipMembership) override;
    ResultCode JoinShareAt(ShareInfo& share, int32_t& reason, ShareErrorInfo* error) override;
    ResultCode LeaveShare(uint64_t shareId) override;
    ResultCode DeleteShare(uint64_t shareId) override;
    ResultCode RenameShare(uint64_t shareId, const TJUXStringW& name) override;
    ResultCode GetShareClients(uint64_t shareId, std::vector<ShareClientInfo>& clients) override;
    ResultCode SetUpDefaultShare() override;
    ResultCode SetShareCloudState(uint64_t shareId, bool enable) override;
    uint64_t GetHostId() override;
    ResultCode CheckFolderForSharing(const TJUXStringW& path, int32_t& reason) override;
    ResultCode GetShareByPath(const TJUXStringW& path, ShareInfo& share) override;
    void GetRecentChanges(std::vector<RecentChangeInfo>& changes, uint32_t count) override;
    void SetDriveWarningFolder(const TJUXStringW& path) override;

    // The share's data key, opened with the host storage key into `key` (wiped memory). False for an
    // unknown share, an empty wrapped key, no host storage key or an envelope that does not open.
    bool GetShareDataKey(uint64_t shareId, TJUXByteBuffer& key);
    // "[Id <id> - <name>]", or "[Id <id>]" for a share the collection does not hold.
    TJUXStringW ShareLogText(uint64_t shareId);
    // The folder (engine form) checked for a create or a join under the application lock: 0, or 22
    // (an existing file: reason 8; else the folder rules' reason), 21, 27 or 26 with the conflicting
    // share's name.
    ResultCode CheckJoinFolder(const TJUXStringW& folder, int32_t& reason, TJUXStringW& conflict);
    // Under the application lock: 3 unknown, 33 joined already, else the folder check; the record gets
    // the stored cloud flag.
    ResultCode CheckShareJoinable(ShareInfo& share, int32_t& reason, ShareErrorInfo* error);
    ResultCode RemoveShareLocally(uint64_t shareId);
    ResultCode SetStorageState(uint64_t shareId, bool hasStorage);

    // ---- IFSRegistration (registration_interface.cpp; the model in registration_interface.h) ----
    bool RegisterHost(const TJUXStringA& email, const TJUXSecureStringA& password, int32_t buildNumber,
                      DWORD* status) override;
    bool RegisterHostWithForm(TJUXStringA& query) override;
    bool StoreRegistration(const TJUXStringA& email, const TJUXSecureStringA& authCode,
                           const char* hostIdText) override;
    bool RegisterUser(const TJUXStringA& email, const TJUXSecureStringA& password, bool subscribe,
                      DWORD* status) override;
    bool LoginUser(const TJUXStringA& email, const TJUXSecureStringA& password, DWORD* status) override;
    bool UnregisterHost(DWORD* status) override;
    bool LogoutUser(DWORD* status) override;
    bool CheckBetaInvite(const TJUXStringA& email, bool* isNewRegistration, bool* isValid, DWORD* status) override;
    bool GetShareInfo(uint64_t shareId, std::vector<InvitationInfo>& invitations, DWORD* status) override;
    bool ShareVesku(uint64_t shareId, const TJUXStringA& email, DWORD* status, TShareVeskuOutput& output) override;
    bool StopShareVesku(uint64_t shareId, int64_t guestLoginUserId, DWORD* status) override;
    bool GetPublicLinks(uint64_t shareId, std::vector<PublicLinkInfo>& links, DWORD* status) override;
    bool CreatePublicLink(uint64_t shareId, const TJUXStringA& relativePath, uint64_t* fileId, TJUXStringA& url,
                          DWORD* status) override;
    bool DeletePublicLink(uint64_t shareId, uint64_t fileId, DWORD* status) override;
    bool GetNetworksWithPublicLinks(std::vector<uint64_t>& shareIds, DWORD* status) override;
    bool IsRegistrationReady() override;

    // The share calls of the share-lifecycle operations (results: 0; 34 refused or no caller; 31 an
    // answer without a data key). The data key comes back as bytes in wiped memory.
    ResultCode NetworkAdd(const TJUXStringW& name, bool cloud, uint64_t& shareId, uint8_t& centralDBId,
                          uint16_t& shardDBId, uint64_t& virtualClientId, TJUXByteBuffer& dataKey);
    ResultCode NetworkJoin(uint64_t shareId, uint64_t& virtualClientId, TJUXByteBuffer& dataKey);
    ResultCode NetworkLeave(uint64_t shareId);
    ResultCode NetworkDelete(uint64_t shareId, bool isGuest);
    ResultCode NetworkSetName(uint64_t shareId, const TJUXStringW& name, bool cloud);
    ResultCode NetworkSetCloud(uint64_t shareId, bool cloud, bool requestNeighbors);
    CFSEngineStateUpdater& stateUpdater() { return m_stateUpdater; }
    // Shared holds on the callers (null before the build-up made them).
    std::shared_ptr<CFSHttpRegistration> registration();
    std::shared_ptr<CFSWebSite> webSite();
    CFSEngineCoreServices& coreServices() { return m_coreServices; }
    CJUXCriticalSection& applicationLock() { return m_applicationLock; }

    // Website poller (website_poller.cpp) and membership (membership.cpp). Starts "CallHostList" and
    // "CallNameList" when they exist (else the next login starts them) and the quota part: when "Website
    // Poller" runs and no quota timer is armed, one poll at once and one every 30 s; two callers at once arm
    // one timer.
    void StartPolling() override;
    // Stops and joins the two 30 s threads (outside the CallSP lock) and cancels the quota timer.
    void StopPolling() override;
    // Posts a method of this object to `thread` without waiting.
    void PostCall(ManagedThread* thread, void (CFSApplication::*method)());
    void PostCallWithFlag(ManagedThread* thread, void (CFSApplication::*method)(bool), bool flag);
    // A repeating 30 s timer on `thread` calling `method`, first firing 30 s from now on the monotonic
    // clock; returns its id (the thread's next).
    int32_t ArmTimer(ManagedThread* thread, void (CFSApplication::*method)());

    // ---- Membership synchronisation (membership.cpp; the model there) ----
    // The gateway login's outcome (any thread; the work runs on "APP_THREAD" under the application lock):
    // on success the name and membership lists are updated, the missing stored-procedure threads made
    // and GatewayAuthDoneEvent(true) fired; a failed update fires nothing and makes no thread.
    void OnGatewayAuthenticated(bool success) override;
    // The periodic work of the stored-procedure threads (nothing unless the engine state is 3).
    void OnCallSPThread(uint16_t type) override;
    // Each 0, 23 without an authenticated gateway session, or the central database's failure (7).
    ResultCode UpdateHostList();
    ResultCode UpdateShareNameList(bool afterAuthentication);
    ResultCode UpdateShareMemberShip() override;
    void UpdateOneShareMemberShipFromRows(uint64_t shareId, const std::vector<NetworkMemberRow>& rows);
    void UpdateOneShareMemberShip(uint64_t shareId);
    ResultCode LeaveAllJoinedSharesForClient(uint64_t clientId);
    ResultCode UpdateClientMemberShipToOneShare(uint64_t shareId, uint64_t clientId, int32_t rights);
    // At most once per 24 hours, when sizes changed: 0, 23 or the report's failure.
    ResultCode ReportShareSizes();
    // Once per change of the system's version codes; always 0.
    ResultCode ReportHostOSType();
    bool OnShareAction(const DbCommand& command) override;

    // Puts the three stored-procedure threads in their empty slots (membership synchronisation makes
    // them after the first gateway login). False, and the threads are stopped and freed, after Stop
    // has taken the slots.
    bool InstallCallSPThreads(std::unique_ptr<IFSCallSPThread> hostList, std::unique_ptr<IFSCallSPThread> nameList,
                              std::unique_ptr<IFSCallSPThread> hostReports);
    // Test-only: the finished passes of the stored-procedure thread of `type` (1 to 3) while it waits for
    // its next period; -1 while it works, is stopped, or does not exist.
    int64_t CallSPIdlePassesForTesting(uint16_t type);

private:
    class StarterThread;
    class ShareLookup;
    class JoinedShareSink;

    // The guard of the operations that need a running engine: 0, 24 or 32.
    ResultCode EngineGuard();
    // "Failed to <verb> share <share>, error: <name> (<result>)" and its counter.
    void LogShareFailure(const char16_t* verb, uint64_t shareId, ResultCode result, int32_t counter);
    // Seals the data key under the host storage key and stores it as the share's wrapped key: 0, or 1
    // when no host storage key is held or the seal fails.
    ResultCode SealShareKey(uint64_t shareId, const TJUXByteBuffer& dataKey);
    // The record's share ids as a request names them (zero database ids for an unknown share).
    NetworkInfo NetworkOf(uint64_t shareId);
    void RequestNeighbors();
    CentralDB* centralDB();
    void SaveClient(const ClientInfo& client);
    void LogUnknownShare(uint64_t shareId, const char16_t* what);
    void StartPollingThreads();
    void StopPollingThreads();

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
