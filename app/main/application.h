// SyncUIApp: the process's application object. Run interprets the command line, keeps one running
// instance per user, hosts the engine through the engine-call thread, runs the main window (or, on a
// first run, the first-run window) and stops everything at its end.
//
// Model
// - Start-up: the executable's start-up list (startup.h) makes the object, then wWinMain calls Run on the
//   main thread. Run's steps, in order: the transfer-display switch, the message catalogue, the tray
//   window "VeskuTrayWindow" (message-only; other instances find it through the instance endpoint), "-apply"
//   and "-closeall" (each ends Run), "-hidden" / "-u", the settings service, the shell verbs (each ends the
//   process after one engine call), the first-run check, the other instances (a hidden start beside one
//   exits; a normal start asks it to show itself and exits), the toolkit, the skin (a failure ends Run
//   without a window), the account of the executable's name, then the first-run window or the main window
//   modally, and Stop.
// - Stop (once; also from a window's handler): tray state, `exiting`, the web-service call thread, the
//   engine-call thread (which stops and deletes the engine), the updater, the tray icon, "Exiting
//   application", the log flushed. Each wait for a thread serves the sends made to this thread and has a
//   bound (the engine's stop 120 s); past it the thread is named in an Error, the log flushed, an armed
//   relaunch run and the process ended at once (the state database survives that).
// - Instances: each running instance is a tray window named "VeskuTrayWindow" of another process of this
//   user. Message 30001 between instances: wParam 1 exit, 2 show yourself.
// - Relaunch: SetRelaunchOnExit arms a record that the teardown list carries out at the process's exit
//   (starts "<data folder>/vesku.exe", with " -hidden" when asked), and a stop abandoned at its bound too.
// - Seams: everything the object calls outside the shell (the engine, the windows, the skin, the instance
//   list, process termination and start, the process's end) is a slot of SyncUIAppSeams; an empty slot is
//   the real one, so tests replace exactly what they fake.
//
// Threads: Run, Stop, RequestExit, ShowStartPage and ShowMainWindow on the main thread; IsExiting,
// OnEngineCallResult and the notifier from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/main/instance_lock.h"
#include "app/shell/app_messages.h"
#include "app/shell/app_settings.h"
#include "app/shell/engine_call.h"
#include "app/shell/https_calls.h"
#include "app/shell/public_link_cache.h"
#include "app/shell/sync_ui_app.h"
#include "app/shell/tray_icon.h"
#include "engine/core/gui_changes_notifier.h"
#include "runtime/net/proxy/inet_proxy.h"
#include "runtime/system/lock.h"
#include "setup/updater/auto_updater.h"

namespace vesku::app {
class CSUIMainDialog;
}
class CJUXRegistrySettingsStorage;
class CJUXSettings;
class SyncUIApp;
struct SetupContext;

struct OtherInstance {
    HWND window = nullptr;
    DWORD processId = 0;
    bool operator==(const OtherInstance&) const = default;
};

struct SyncUIAppSeams {
    // The engine the host thread builds (empty: the assembled engine).
    HostedEngineFactory engine;
    // Loads the skin (empty: from the executable's resources).
    std::function<bool()> loadSkin;
    // Whether the client is installed (empty: IsInstalled).
    std::function<bool()> isInstalled;
    // The registered first-run window: runs it modally and returns when it ended. Empty: the main window with
    // the first run's pages.
    std::function<void(SyncUIApp&)> firstRunWindow;
    // The main window: runs it modally with the show command until it ended. Empty: CSUIMainDialog.
    std::function<void(SyncUIApp&, int show)> mainWindow;
    // The tray window's procedure (empty: the tray icon handler's window, with its icon and menu).
    WNDPROC trayProcedure = nullptr;
    // The other instances' tray windows, the own one excluded (empty: found through the instance endpoint).
    std::function<std::vector<OtherInstance>(HWND own)> instances;
    // Opening and terminating another process (empty: OpenProcess, TerminateProcess).
    std::function<HANDLE(DWORD processId)> openProcess;
    std::function<BOOL(HANDLE process)> terminateProcess;
    // Starts a program (empty: CreateProcessW, its handles closed at once).
    std::function<void(const std::u16string& path, const std::u16string& commandLine)> spawn;
    // Ends the process with the code (empty: exit, so the functions run at exit run; never returns).
    std::function<void(int code)> exitProcess;
    // Ends the process at once after a wait ran past its bound (empty: _exit).
    std::function<void(int code)> abortProcess;
    // The web-service call thread: started with the service's address, stopped with a bound (the wait's result).
    // Empty: the application object's HTTPSCalls.
    std::function<void(const TJUXStringA& url)> startWebCalls;
    std::function<DWORD(DWORD boundMs)> stopWebCalls;
    // Looks a share up for the file-change notices (empty: the share model, else the engine's own list).
    std::function<bool(uint64_t shareId, ShareInfo* share)> findShare;
    // Runs the proxy-credentials popup modally over the desktop with the request and returns when it ended
    // (empty: the registered popup; none is registered until the windows exist, and the user is then not asked).
    std::function<void(ProxyCredentialsRequest& request)> proxyCredentialsPopup;
    // Opens a web address (empty: ShellExecuteW "open").
    std::function<void(const TJUXStringW& url)> openUrl;
    // The tray icon's state, 0 to 6 (empty: until the tray icon exists, each change of state is logged).
    std::function<void(int state)> setTrayState;
    // Posts a web-service call (empty: the application object's HTTPSCalls).
    std::function<void(const HTTPSParams& request)> postWebCall;
    // The updater's anchors and its opening of the applier (empty: the program's own, ShellExecuteW).
    CAutoUpdaterOptions updater;
};

// One share joined on this computer, as the tray's share submenu lists it.
struct JoinedShare {
    TJUXStringW name;
    TJUXStringW path;
    uint64_t shareId = 0;
};

// The product web site OpenWebSite opens: the service's main host over https.
TJUXStringW ProductWebSiteUrl();

class SyncUIApp : public ISyncUIApp, public IFSGUIChangesNotifier, public IJUXINetProxyClient {
public:
    explicit SyncUIApp(SyncUIAppSeams seams = {});
    ~SyncUIApp() override;
    SyncUIApp(const SyncUIApp&) = delete;
    SyncUIApp& operator=(const SyncUIApp&) = delete;

    // The start-up sequence to its end; 0, or 1 when a first run finds no first-run window or "-apply" fails. The
    // command line is the process's without the program's name.
    int Run(HINSTANCE instance, const char16_t* commandLine);
    // Once; a second call does nothing.
    void Stop();

    // ---- ISyncUIApp ----
    bool IsUninstalling() const override { return m_uninstall; }
    HWND GetMainWindow() override;
    bool HasMainWindow() override;
    void RequestExit(bool stopNow) override;
    void ShowStartPage() override;
    void ShowMainWindow() override;
    void SetRelaunchOnExit(bool arm, bool hidden) override;
    bool IsExiting() const override { return m_exiting.load(); }
    void OnEngineCallResult(COMResultPacket* packet) override;
    IFSGUIChangesNotifier* ChangesNotifier() override { return this; }
    bool IsUpdateReady() const override { return m_updateReady.load(); }
    bool IsFirstRun() const override { return m_firstRun; }
    bool IsHiddenStart() const override { return m_hidden; }
    // Through the seams' slot when filled, else the application's call thread.
    void PostWebCall(const HTTPSParams& request) override;

    // ---- Updates (update_services.cpp) ----
    // Starts the update check thread, unless the Debug text "SkipAutoUpdate" is "1" or an update waits.
    void StartUpdateCheck() override;
    // From the download thread: an update waits; the main thread applies it at once unless the main window is
    // visible (then OnMainWindowMinimized does).
    void OnUpdateDownloaded() override;
    // Opens the downloaded applier and asks the application to exit (main thread).
    void ApplyDownloadedUpdate();
    CAutoUpdater* updater() { return m_updater.get(); }
    CAutoUpdateApplier* updateApplier() { return m_updateApplier.get(); }

    bool IsSyncBlocked() override { return IsSyncBlocked(nullptr); }

    // ---- Services (application_services.cpp) ----
    // The main window was minimised: the engine hears the window is hidden (6009, answered to the main window),
    // and a waiting update is applied.
    void OnMainWindowMinimized() override;
    // Keeps the outcome of an invitation check (only requests of message 1040; codes 1001 and 1002 keep the
    // e-mail). Main thread.
    void OnInvitationCheckResult(const HTTPSParams& request, int code) override;
    void GetInvitationState(TJUXStringW* email, bool* newRegistration, bool* valid) override;
    bool invitationEmailStored();
    // The settings popup's record: the proxy, the run-at-logon entry, then stored. Main thread.
    void ApplySettings(const SettingsRecord& record) override;
    // A copy of the current settings record.
    SettingsRecord CurrentSettings();
    // Wipes the cached high-security password (any thread).
    void ClearCachedHighSecurityPassword() override;
    bool hasCachedHighSecurityPassword();
    // Opens the product web site.
    void OpenWebSite() override;
    PublicLinkCache& publicLinkCache() { return m_publicLinks; }

    // ---- IFSGUIChangesNotifier (engine threads) ----
    // Tells the user (through the main window's tray notice, 30005) which files another computer changed.
    void OnFilesChanged(const std::vector<FileChangeNotice>& notices) override;
    // The shares' sizes go to the main window (30023) while it exists.
    void OnShareSizesChanged(const std::vector<ShareSizeUpdate>& sizes) override;
    // The account password of high-security shares: reason 0 the cached one (else as 1), 1 asks again (the last
    // was wrong), 2 tells the user it cannot be used (false). UTF-8 out.
    bool GetAccountPassword(int32_t reason, TJUXSecureStringA& password) override;

    // ---- IJUXINetProxyClient (runtime threads) ----
    // Stored credentials once per process, then the user's answer (through the main window or a popup over the
    // desktop); an answer is stored protected (empty unless remembered).
    bool OnProxyCredentialsNeeded(CJUXINetProxy* proxy, int scheme, const char* host, uint16_t port,
                                  TJUXSecureStringA* user, TJUXSecureStringA* password) override;

    // ---- Status (application_status.cpp) ----
    // True when the gateway connection is up (and the engine past its start) or syncing is paused;
    // *gatewayAuthFailed (may be null) whether the gateway refused the sign-in. False without the engine.
    bool IsSyncBlocked(bool* gatewayAuthFailed);
    // The engine is neither starting nor waiting for the network (false without the engine).
    bool IsEngineNetworkReady() override;
    bool IsInstallRunning() override;
    void SetTrayState(int state) override;
    // The tray state of this second (main thread, every second).
    void UpdateStatus() override;
    // The one-second tick: the shares' indicators, the public-links call once, the password's idle expiry.
    void OnTimer() override;
    // The shares joined on this computer.
    void CollectJoinedShares(std::vector<JoinedShare>* shares);
    // The tray state UpdateStatus set last (-1 before the first).
    int trayState() const { return m_trayState.load(); }

    // The account of an executable named "vesku_for_<e-mail>[ (n)].exe": `modulePath`'s last component; empty
    // when the name has no such form or the middle is not a valid address.
    static TJUXStringW ParseAccountFromExeName(const TJUXStringW& modulePath);
    void ParseAccountFromExeName();
    // Refills the list of other instances.
    void CollectOtherInstances();
    // Takes the instance lock for a start that may stay, logging why it cannot be used; then whether this
    // start hands over: when another process holds the lock, or (without a usable lock) another instance
    // was found.
    InstanceLockState TakeInstanceLock();
    bool HandsOver(InstanceLockState lock) const;
    // Asks every other instance to exit; terminates those still there after 20 x 500 ms.
    void CloseOtherInstances();
    // "-apply": closes the other instances, arms the relaunch, applies the waiting update and records
    // "UpdateCompleted" = 1; false when the update was not applied (the relaunch is then cancelled).
    bool ApplyUpdateOnStartup();
    // One shell verb (`code` 6002 to 6007) with its arguments from the command line; ends the engine-call thread.
    void RunShellVerb(const char16_t* commandLine, int32_t code);

    // Runs the main window modally with the show command until it ended (the first run's window too).
    void RunMainDialog(int show);
    // The main window's object while it runs (null otherwise).
    vesku::app::CSUIMainDialog* mainDialog() { return m_mainDialog; }
    // The main window's handle slot and the first-run window's; the windows set and clear them.
    void SetMainWindowHandle(HWND window) { m_mainWindow.store(window); }
    void SetFirstRunWindowHandle(HWND window) { m_firstRunWindow.store(window); }

    // Read-only views (tests and the windows).
    bool hidden() const { return m_hidden; }
    bool uninstall() const { return m_uninstall; }
    bool firstRun() const { return m_firstRun; }
    bool shellVerb() const { return m_shellVerb; }
    bool publicLinksPending() const { return m_publicLinksPending; }
    bool logTransferDisplay() const override { return m_logTransferDisplay.load(); }
    HWND trayWindow() const { return m_trayWindow; }
    const TJUXStringW& accountFromExeName() const { return m_accountFromExeName; }
    const std::vector<OtherInstance>& otherInstances() const { return m_otherInstances; }
    bool relaunchArmed() const { return m_relaunchArmed.load(); }
    const std::u16string& relaunchPath() const { return m_relaunchPath; }
    const std::u16string& relaunchCommandLine() const { return m_relaunchCommandLine; }
    EngineHost* engineHost() { return m_engineHost.get(); }
    // The web-service call object the windows post their account and sharing calls to.
    HTTPSCalls* webCalls() { return m_webCalls.get(); }
    CEngineCallHandler* engineCallHandler() { return m_engineCalls.get(); }

    // The result a shell verb's call left (null when none came yet); the caller takes it.
    COMResultPacket* TakePendingResult();

    // The gateway login's outcome (from "APP_THREAD").
    void OnGatewayAuthDone(bool success) { m_gatewayAuthFailed.store(!success); }
    bool gatewayAuthFailed() const { return m_gatewayAuthFailed.load(); }

    // Runs an armed relaunch (the function run at the process's exit calls it; once).
    void RunRelaunch();

    // ---- Setup services (setup_services.cpp) ----
    // Fill the install or uninstall request of the process's setup context and start its thread; results go to
    // the main window (the first-run window for the sign-in flow, which StartInstallWithAuthCode reports to).
    void StartInstall(const TJUXStringW& email, const TJUXSecureStringW& password, bool login, bool subscribe) override;
    void StartInstallWithAuthCode(const TJUXStringW& account);
    void StartUninstall();
    // After an update ("UpdateCompleted" 1): the flag cleared, the document refreshed, "DisplayVersion" written.
    void ApplySettingsAfterUpdate();
    // Writes "Getting Started.pdf" into the default share folder unless an equal, non-empty one is there.
    void ExtractGettingStartedPdf();
    // The setup threads' context (one per process); waits for the thread started last (tests and the exit).
    static SetupContext& setupContext();
    static bool WaitForSetupThread(DWORD timeoutMs);
    // The application's part of the setup threads' seams: its log and its call threads.
    void FillSetupSeams(SetupContext& context);

private:
    void Exit(int code);
    // Ends the wait's thread at its bound: the Error, the log, the relaunch, the process's end.
    void AbandonStop(const char* threadName);
    void WaitForEngineStart();
    std::vector<ShareInfo> ShareRecords();
    bool FindShare(uint64_t shareId, ShareInfo* share);
    // Asks the user for a proxy's credentials; whether the user answered.
    void AskForProxyCredentials(ProxyCredentialsRequest& request);

    SyncUIAppSeams m_seams;
    HINSTANCE m_instance = nullptr;
    DWORD m_mainThreadId = 0;
    bool m_hidden = false;
    bool m_uninstall = false;
    bool m_firstRun = false;
    bool m_shellVerb = false;
    bool m_publicLinksPending = false;
    std::atomic<bool> m_exiting{false};
    std::atomic<bool> m_logTransferDisplay{false};
    std::atomic<bool> m_gatewayAuthFailed{false};
    std::atomic<bool> m_updateReady{false};
    HWND m_trayWindow = nullptr;
    // The tray window is the tray icon handler's (no procedure of the seams replaced it).
    bool m_trayHandler = false;
    std::atomic<HWND> m_mainWindow{nullptr};
    std::atomic<HWND> m_firstRunWindow{nullptr};
    vesku::app::CSUIMainDialog* m_mainDialog = nullptr;
    bool m_uninstallStarted = false;
    std::vector<OtherInstance> m_otherInstances;
    // Held from the search for other instances until the engine stopped.
    InstanceLock m_instanceLock;
    TJUXStringW m_accountFromExeName;
    CJUXRegistrySettingsStorage* m_settingsStorage = nullptr;  // owned by the settings service
    std::unique_ptr<CJUXSettings> m_settings;
    std::unique_ptr<EngineHost> m_engineHost;
    std::unique_ptr<CEngineCallHandler> m_engineCalls;
    std::unique_ptr<HTTPSCalls> m_webCalls;
    // The relaunch record.
    std::atomic<bool> m_relaunchArmed{false};
    std::u16string m_relaunchPath;
    std::u16string m_relaunchCommandLine;
    CJUXCriticalSection m_relaunchLock;
    // A shell verb's result.
    std::atomic<COMResultPacket*> m_pendingResult{nullptr};
    // The invitation state (main thread).
    TJUXStringW m_invitationEmail;
    bool m_invitationNewRegistration = false;
    bool m_invitationValid = false;
    bool m_invitationEmailStored = false;
    // The settings lock guards the settings record and the cached high-security password (UTF-8, locked memory).
    CJUXCriticalSection m_settingsLock;
    SettingsRecord m_currentSettings;
    TJUXSecureStringA m_cachedPassword;
    // Stored proxy credentials were offered once in this process.
    std::atomic<bool> m_storedProxyCredentialsOffered{false};
    // The proxy object ApplySettings made when none existed (the start-up list owns the usual one).
    std::unique_ptr<CJUXINetProxy> m_ownProxy;
    PublicLinkCache m_publicLinks;
    // The last tray state; the reinstall after a refused gateway sign-in was started (main thread).
    std::atomic<int> m_trayState{-1};
    bool m_reinstallStarted = false;
    std::unique_ptr<CAutoUpdater> m_updater;
    std::unique_ptr<CAutoUpdateApplier> m_updateApplier;
};

// The bounds of the stop's waits (milliseconds on the platform clock).
inline constexpr DWORD kEngineStopBoundMs = 120000;
// The updater's threads end soon after their transfer is aborted; a file check in progress finishes first.
inline constexpr DWORD kUpdaterStopBoundMs = 60000;
