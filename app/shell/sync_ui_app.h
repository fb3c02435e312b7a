#pragma once
// What code below the application object may ask of it. The object itself lives in the application's top
// library (app/main), which fills this interface; the shell, the windows and setup reach it only through here,
// so none of them links upwards.

#include "platform/gui/window/window.h"
#include "runtime/text/ref_string.h"

class COMResultPacket;
class IFSGUIChangesNotifier;
struct HTTPSParams;
struct SettingsRecord;

class ISyncUIApp {
public:
    virtual ~ISyncUIApp() = default;

    // ---- Asked by the shell's settings and utilities ----
    // Whether this run uninstalls ("-u"): the run-at-logon entry is then neither read nor changed.
    virtual bool IsUninstalling() const = 0;

    // ---- The application object: windows, exit, relaunch, engine-call results ----
    // (Bodies here only so that test doubles need not name them all; the application object fills each.)
    // The main window, else the first-run window, else null; HasMainWindow: that names a live window.
    virtual HWND GetMainWindow() { return nullptr; }
    virtual bool HasMainWindow() { return false; }
    // Tells every listener the application exits, then closes the main window (stopNow: stops at once).
    virtual void RequestExit(bool /*stopNow*/) {}
    // The main window is ready: its first page, and for an installed client the engine's start.
    virtual void ShowStartPage() {}
    // The tray's "open": the main window (or the first-run window) to the front.
    virtual void ShowMainWindow() {}
    // Arms or disarms starting "<data folder>/vesku.exe" (with -hidden when asked) at the process's end.
    virtual void SetRelaunchOnExit(bool /*arm*/, bool /*hidden*/) {}
    // Set once Stop began; never cleared.
    virtual bool IsExiting() const { return false; }
    // An engine call's result for a request posted without a reply window; takes the packet.
    virtual void OnEngineCallResult(COMResultPacket* packet);
    // True when the gateway connection is up or syncing is paused (the name is the callers').
    virtual bool IsSyncBlocked() { return false; }
    // Debug value "LogTransferDisplay" is 1: the share model logs every transfer count it receives.
    virtual bool logTransferDisplay() const { return false; }
    // What the engine reports file changes and share sizes to while it runs.
    virtual IFSGUIChangesNotifier* ChangesNotifier() { return nullptr; }

    // ---- What the main window asks of the application object ----
    // Whether this run is the first run (no installed client) and whether it started hidden ("-hidden").
    virtual bool IsFirstRun() const { return false; }
    virtual bool IsHiddenStart() const { return false; }
    // The one-second tick (share indicators, the public-link request, the password's idle expiry) and the
    // status update (tray and storage bar state).
    virtual void OnTimer() {}
    virtual void UpdateStatus() {}
    // The engine is neither starting nor waiting for the network.
    virtual bool IsEngineNetworkReady() { return false; }
    // An install thread runs (the window must not close under it).
    virtual bool IsInstallRunning() { return false; }
    // The tray icon's state, 0 to 6.
    virtual void SetTrayState(int /*state*/) {}
    // Looks for an update of the program.
    virtual void StartUpdateCheck() {}
    // Wipes the cached high-security password.
    virtual void ClearCachedHighSecurityPassword() {}
    // The main window was hidden or minimised: the engine hears it, a waiting update is applied.
    virtual void OnMainWindowMinimized() {}
    // A web-service call's result reached the main window (message 30026).
    virtual void OnInvitationCheckResult(const HTTPSParams& /*request*/, int /*code*/) {}
    // The outcome of the last invitation check.
    virtual void GetInvitationState(TJUXStringW* email, bool* newRegistration, bool* valid) {
        if (email != nullptr) *email = TJUXStringW();
        if (newRegistration != nullptr) *newRegistration = false;
        if (valid != nullptr) *valid = false;
    }
    // The settings dialog's record: applied and stored.
    virtual void ApplySettings(const SettingsRecord& /*record*/) {}
    // Starts the installation of a first run: log-in or registration of the account, then this computer.
    virtual void StartInstall(const TJUXStringW& /*email*/, const TJUXSecureStringW& /*password*/, bool /*login*/,
                              bool /*subscribe*/) {}
    // Opens the product web site.
    virtual void OpenWebSite() {}
    // Hands a web-service request to the call thread (a heap copy is posted; `request` stays the caller's).
    virtual void PostWebCall(const HTTPSParams& /*request*/) {}

    // ---- The updater ----
    // Whether a downloaded update waits to be applied (set once, by OnUpdateDownloaded).
    virtual bool IsUpdateReady() const { return false; }
    // The download thread has every file of an update (called on that thread).
    virtual void OnUpdateDownloaded() {}
};

// The process's application object: set once by the application when it is made, cleared when it goes;
// null before, and in programs and tests that make none (the settings then act as when not uninstalling).
ISyncUIApp* GetSyncUIApp();
void SetSyncUIApp(ISyncUIApp* app);
