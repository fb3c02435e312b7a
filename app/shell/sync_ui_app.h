#pragma once
// What code below the application object may ask of it. The object itself lives in the application's top
// library (app/main), which fills this interface; the shell, the windows and setup reach it only through here,
// so none of them links upwards.

class ISyncUIApp {
public:
    virtual ~ISyncUIApp() = default;

    // ---- Asked by the shell's settings and utilities ----
    // Whether this run uninstalls ("-u"): the run-at-logon entry is then neither read nor changed.
    virtual bool IsUninstalling() const = 0;
};

// The process's application object: set once by the application when it is made, cleared when it goes;
// null before, and in programs and tests that make none (the settings then act as when not uninstalling).
ISyncUIApp* GetSyncUIApp();
void SetSyncUIApp(ISyncUIApp* app);
