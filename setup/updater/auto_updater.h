// The application's side of the updater: CAutoUpdater runs the update check and the download on two
// threads of their own and starts the downloaded applier; CAutoUpdateApplier runs the "-apply" process's
// one apply. Both reach the application object only through ISyncUIApp.
//
// Model
// - The check thread ("CheckForUpdate") checks the address (the Debug text "AutoUpdateURL", else
//   "http://<main host>/Host/versioncheck.ashx") with this build's query; on an update it starts the
//   download thread ("DownloadUpdate") unless an update already waits, which pauses 3000 ms on the clock,
//   downloads, and on completion tells the application object (OnUpdateDownloaded).
// - The applier is the update folder's copy of the new executable, opened with
//   -apply "<data folder>" "vesku.exe"; that process closes the others, applies and relaunches the installed
//   executable unless a failure cancelled the relaunch.
//
// Threads: StartCheck, StartApplierLocked and Shutdown on the UI thread; the engine is used by one thread
// at a time (check, then download, then StartApplierLocked once the download ended). Shutdown aborts the
// transfer in progress, ends the download thread's pause at once and joins both threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/shell/sync_ui_app.h"
#include "runtime/system/thread.h"
#include "setup/updater/update_applier.h"
#include "setup/updater/updater.h"

// How long the download thread waits before it starts (milliseconds on the clock).
inline constexpr uint64_t kAutoUpdateDownloadDelayMs = 3000;

struct CAutoUpdaterOptions {
    // The anchors the documents are verified against (null: the program's own).
    const char* const* anchors = nullptr;
    size_t anchorCount = 0;
    // Opens the applier (empty: ShellExecuteW); the result as ShellExecuteW gives it.
    std::function<HINSTANCE(HWND owner, const WCHAR* file, const WCHAR* parameters)> shellExecute;
};

class CAutoUpdater : public IJUXUpdaterClient {
public:
    // `app` is the application object (null: no one to tell of a download; tests).
    explicit CAutoUpdater(ISyncUIApp* app, CAutoUpdaterOptions options = {});
    // Shutdown, then the threads and the engine go.
    ~CAutoUpdater() override;
    CAutoUpdater(const CAutoUpdater&) = delete;
    CAutoUpdater& operator=(const CAutoUpdater&) = delete;

    // Starts the check thread; false while a check or a download (its pause included) uses the engine, when
    // the thread cannot start, or after Shutdown. The engine serves one operation at a time.
    bool StartCheck();
    // Starts the applier of a complete download (the application object's ApplyDownloadedUpdate).
    bool StartApplierLocked() { return m_engine->StartApplierLocked(); }
    // Aborts the engine's operation and transfer, ends the download pause and waits for both threads, each
    // at most `boundMs` (the program's stop bounds its waits). False when a thread still runs.
    bool Shutdown(DWORD boundMs = INFINITE);

    // ---- IJUXUpdaterClient ----
    // Opens the applier with -apply "<data folder>" "vesku.exe": 0, or 0x83FF0003 when the shell fails.
    DWORD StartApplier(const WCHAR* applierPath) override;
    void Progress(uint64_t, uint64_t) override {}
    bool OnError(DWORD, int, const WCHAR*, bool) override { return false; }

    CJUXUpdater& engine() { return *m_engine; }
    // How many check threads StartCheck started; whether the check started the download thread.
    int checksStarted() const { return m_checksStarted.load(); }
    bool downloadStarted() const { return m_downloadThread->Handle() != nullptr; }
    // The check thread's body and the download thread's (run on those threads).
    void RunCheck();
    void RunDownload();

private:
    // The check's work; true when it handed the engine to the download thread.
    bool CheckAndHandOver();
    void ReleaseEngine();

    class CCheckForUpdateThread;
    class CDownloadUpdateThread;

    ISyncUIApp* m_app;
    CAutoUpdaterOptions m_options;
    std::unique_ptr<CJUXUpdater> m_engine;
    std::unique_ptr<CJUXThread> m_checkThread;
    std::unique_ptr<CJUXThread> m_downloadThread;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stopping = false;  // under m_lock
    // A check, or the download it handed the engine to, is running (under m_lock): set by StartCheck, passed
    // from the check to the download thread it starts, cleared by whichever ends the operation.
    bool m_engineBusy = false;
    std::atomic<int> m_checksStarted{0};
};

class CAutoUpdateApplier : public IJUXUpdaterClient {
public:
    explicit CAutoUpdateApplier(ISyncUIApp* app, const char* const* anchors = nullptr, size_t anchorCount = 0);
    // Sets the engine's abort flag and destroys it, which cleans up after an applied update.
    ~CAutoUpdateApplier() override;
    CAutoUpdateApplier(const CAutoUpdateApplier&) = delete;
    CAutoUpdateApplier& operator=(const CAutoUpdateApplier&) = delete;

    // The whole "-apply" run over the data folder and its "update" folder. A run that did not apply
    // cancels the relaunch: the engine asks about each operation's errors only until one answer declined,
    // so a fatal error is not always heard here.
    bool Apply();

    // ---- IJUXUpdaterClient ----
    DWORD StartApplier(const WCHAR*) override { return JUX_E_NOT_SUPPORTED; }
    void Progress(uint64_t, uint64_t) override {}
    // Never retries; a fatal error cancels the relaunch.
    bool OnError(DWORD code, int kind, const WCHAR* path, bool fatal) override;

    CJUXUpdateApplierImpl& engine() { return *m_engine; }

private:
    void CancelRelaunch();

    ISyncUIApp* m_app;
    std::unique_ptr<CJUXUpdateApplierImpl> m_engine;
};
