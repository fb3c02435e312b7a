#pragma once
// What code below the application object may ask of it. The object itself lives in the application's top
// library (app/main), which fills this interface; the shell, the windows and setup reach it only through here,
// so none of them links upwards.

#include "platform/gui/window/window.h"

class COMResultPacket;
class IFSGUIChangesNotifier;

class ISyncUIApp {
public:
    virtual ~ISyncUIApp() = default;

    // ---- The application object: windows, exit, relaunch, engine-call results ----
    // The main window, else the first-run window, else null; HasMainWindow: that names a live window.
    virtual HWND GetMainWindow() = 0;
    virtual bool HasMainWindow() = 0;
    // Tells every listener the application exits, then closes the main window (stopNow: stops at once).
    virtual void RequestExit(bool stopNow) = 0;
    // The main window is ready: its first page, and for an installed client the engine's start.
    virtual void ShowStartPage() = 0;
    // The tray's "open": the main window (or the first-run window) to the front.
    virtual void ShowMainWindow() = 0;
    // Arms or disarms starting "<data folder>/vesku.exe" (with -hidden when asked) at the process's end.
    virtual void SetRelaunchOnExit(bool arm, bool hidden) = 0;
    // Set once Stop began; never cleared.
    virtual bool IsExiting() const = 0;
    // An engine call's result for a request posted without a reply window; takes the packet.
    virtual void OnEngineCallResult(COMResultPacket* packet) = 0;
    // What the engine reports file changes and share sizes to while it runs.
    virtual IFSGUIChangesNotifier* ChangesNotifier() = 0;
};

// The process's application object (null before it is made and after it is gone).
ISyncUIApp* GetSyncUIApp();
void SetSyncUIApp(ISyncUIApp* app);
