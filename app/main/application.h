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

#include "app/shell/engine_call.h"
#include "app/shell/https_calls.h"
#include "app/shell/sync_ui_app.h"
#include "engine/core/gui_changes_notifier.h"
#include "runtime/system/lock.h"
#include "setup/updater/auto_updater.h"

class CJUXRegistrySettingsStorage;
class CJUXSettings;
class SyncUIApp;

// Private messages between the shell's pieces and the windows.
inline constexpr UINT kInstanceMessage = 30001;  // wParam: kInstanceExit or kInstanceShow
inline constexpr WPARAM kInstanceExit = 1;
inline constexpr WPARAM kInstanceShow = 2;

// The name of every instance's tray window.
inline constexpr char16_t kTrayWindowName[] = u"VeskuTrayWindow";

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
    // The registered first-run window: runs it modally and returns when it ended. Empty: none is built in yet.
    std::function<void(SyncUIApp&)> firstRunWindow;
    // The main window: runs it modally with the show command until it ended. Empty: the interim main window.
    std::function<void(SyncUIApp&, int show)> mainWindow;
    // The tray window's procedure (empty: the inert one of this object).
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
    // The updater's anchors and its opening of the applier (empty: the program's own, ShellExecuteW).
    CAutoUpdaterOptions updater;
};

class SyncUIApp : public ISyncUIApp, public IFSGUIChangesNotifier {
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

    // ---- Updates (update_services.cpp) ----
    // Starts the update check thread, unless the Debug text "SkipAutoUpdate" is "1" or an update waits.
    void StartUpdateCheck();
    // From the download thread: an update waits; the main thread applies it at once unless the main window is
    // visible (then OnMainWindowMinimized does).
    void OnUpdateDownloaded() override;
    // Opens the downloaded applier and asks the application to exit (main thread).
    void ApplyDownloadedUpdate();
    CAutoUpdater* updater() { return m_updater.get(); }
    CAutoUpdateApplier* updateApplier() { return m_updateApplier.get(); }

    // ---- IFSGUIChangesNotifier (the tray's notices come with the tray notifier) ----
    void OnFilesChanged(const std::vector<FileChangeNotice>&) override {}
    void OnShareSizesChanged(const std::vector<ShareSizeUpdate>&) override {}
    bool GetAccountPassword(int32_t, TJUXSecureStringA&) override { return false; }

    // The account of an executable named "vesku_for_<e-mail>[ (n)].exe": `modulePath`'s last component; empty
    // when the name has no such form or the middle is not a valid address.
    static TJUXStringW ParseAccountFromExeName(const TJUXStringW& modulePath);
    void ParseAccountFromExeName();
    // Refills the list of other instances.
    void CollectOtherInstances();
    // Asks every other instance to exit; terminates those still there after 20 x 500 ms.
    void CloseOtherInstances();
    // "-apply": closes the other instances, arms the relaunch, applies the waiting update and records
    // "UpdateCompleted" = 1; false when the update was not applied (the relaunch is then cancelled).
    bool ApplyUpdateOnStartup();
    // One shell verb (`code` 6002 to 6007) with its arguments from the command line; ends the engine-call thread.
    void RunShellVerb(const char16_t* commandLine, int32_t code);

    // The interim main window's handle slot and the first-run window's; the windows set and clear them.
    void SetMainWindowHandle(HWND window) { m_mainWindow.store(window); }
    void SetFirstRunWindowHandle(HWND window) { m_firstRunWindow.store(window); }

    // Read-only views (tests and the windows).
    bool hidden() const { return m_hidden; }
    bool uninstall() const { return m_uninstall; }
    bool firstRun() const { return m_firstRun; }
    bool shellVerb() const { return m_shellVerb; }
    bool publicLinksPending() const { return m_publicLinksPending; }
    bool logTransferDisplay() const { return m_logTransferDisplay.load(); }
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

    // The gateway login's outcome (from "APP_THREAD").
    void OnGatewayAuthDone(bool success) { m_gatewayAuthFailed.store(!success); }
    bool gatewayAuthFailed() const { return m_gatewayAuthFailed.load(); }

    // Runs an armed relaunch (the function run at the process's exit calls it; once).
    void RunRelaunch();

    // The inert tray procedure: 30001 goes to the main window, WM_COPYDATA answers 0.
    static LRESULT TrayProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

private:
    void Exit(int code);
    // Ends the wait's thread at its bound: the Error, the log, the relaunch, the process's end.
    void AbandonStop(const char* threadName);
    void WaitForEngineStart();
    std::vector<ShareInfo> ShareRecords();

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
    std::atomic<HWND> m_mainWindow{nullptr};
    std::atomic<HWND> m_firstRunWindow{nullptr};
    std::vector<OtherInstance> m_otherInstances;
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
    std::unique_ptr<CAutoUpdater> m_updater;
    std::unique_ptr<CAutoUpdateApplier> m_updateApplier;
};

// The bounds of the stop's waits (milliseconds on the platform clock).
inline constexpr DWORD kEngineStopBoundMs = 120000;
// The updater's threads end soon after their transfer is aborted; a file check in progress finishes first.
inline constexpr DWORD kUpdaterStopBoundMs = 60000;
