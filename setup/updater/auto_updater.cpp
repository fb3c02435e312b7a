/*
 * Runs update checks and downloads in the background over one shared engine, and applies a
 * downloaded update in a separate run. StartCheck claims the engine by setting m_engineBusy; the
 * claim passes from the check to the download thread when an update is found, and whichever ends
 * the operation gives it up. Shutdown sets m_stopping, which is never cleared, so no later check
 * can start. Both flags are guarded by m_lock, which is not held while the engine does its work.
 * Applying is one pass of initialize, load and apply, and a failure in it cancels the relaunch.
 */
#include "setup/updater/auto_updater.h"

#include "app/shell/app_settings.h"
#include "platform/gui/window/window_types.h"
#include "platform/shell/shell_execute.h"
#include "platform/time/clock.h"
#include "runtime/log/logger.h"
#include "runtime/text/messages.h"

namespace {

// A catalogue message through the application's log (nothing without a logger).
void LogMessage(int level, uint32_t number, const std::string& argument = std::string()) {
    JUXLogger* logger = JUXMainLogger.load();
    if (logger == nullptr) return;
    std::u16string text = JUXUpdaterWide(TJUXStringA::ConvertWideUtf8(JUXLoadMessage(number)).CStr());
    // Only the first "{0}" is filled in, and its three characters are replaced whole; a message
    // without one drops the argument.
    const size_t placeholder = text.find(u"{0}");
    if (placeholder != std::u16string::npos) text.replace(placeholder, 3, JUXUpdaterWide(argument));
    // The text goes in as an argument, not as the format, so a percent sign in it is printed as it
    // stands.
    JUXLog(logger, level, u"Quorbel", u"Vesku", u"%ls", text.c_str());
}

std::u16string DataFolder() {
    const TJUXStringW folder = GetDataFolder();
    return std::u16string(folder.CStr(), size_t(folder.GetLength()));
}

}  // namespace

class CAutoUpdater::CCheckForUpdateThread : public CJUXThread {
public:
    explicit CCheckForUpdateThread(CAutoUpdater& owner) : CJUXThread("CheckForUpdate"), m_owner(owner) {}
    void Run() override { m_owner.RunCheck(); }

private:
    CAutoUpdater& m_owner;
};

class CAutoUpdater::CDownloadUpdateThread : public CJUXThread {
public:
    explicit CDownloadUpdateThread(CAutoUpdater& owner) : CJUXThread("DownloadUpdate"), m_owner(owner) {}
    void Run() override { m_owner.RunDownload(); }

private:
    CAutoUpdater& m_owner;
};

CAutoUpdater::CAutoUpdater(ISyncUIApp* app, CAutoUpdaterOptions options) : m_app(app), m_options(std::move(options)) {
    m_engine = std::make_unique<CJUXUpdater>(this, m_options.anchors, m_options.anchorCount);
    m_checkThread = std::make_unique<CCheckForUpdateThread>(*this);
    m_downloadThread = std::make_unique<CDownloadUpdateThread>(*this);
}

// Waits without limit, because both thread bodies use the engine and this object's members. The
// engine therefore goes last.
CAutoUpdater::~CAutoUpdater() {
    Shutdown();
    m_checkThread.reset();
    m_downloadThread.reset();
    m_engine.reset();
}

bool CAutoUpdater::StartCheck() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A check beside a download would use the engine's query and files while the download does.
        if (m_stopping || m_engineBusy) return false;
        // Claimed before the thread starts. Set afterwards, the flag could overwrite the release
        // of a check that had already finished, and every later check would be refused.
        m_engineBusy = true;
    }
    if (!m_checkThread->Start()) {
        ReleaseEngine();
        return false;
    }
    m_checksStarted.fetch_add(1);
    return true;
}

void CAutoUpdater::ReleaseEngine() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_engineBusy = false;
}

bool CAutoUpdater::Shutdown(DWORD boundMs) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Set under the lock so that the download thread cannot test the flag, miss the
        // notification and then sleep out its pause.
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_engine != nullptr) m_engine->AbortConnection();
    // The check thread may start the download thread up to its end, so it is joined first.
    if (HANDLE handle = m_checkThread->Handle();
        handle != nullptr && WaitForSingleObject(handle, boundMs) != WAIT_OBJECT_0)
        return false;
    // The bound applies to each wait separately: with 5000 the call can take up to 10000 ms. A
    // null handle means that the thread was never started.
    if (HANDLE handle = m_downloadThread->Handle();
        handle != nullptr && WaitForSingleObject(handle, boundMs) != WAIT_OBJECT_0)
        return false;
    return true;
}

void CAutoUpdater::RunCheck() {
    // After a successful hand-over the claim belongs to the download thread; releasing it here
    // would let a new check run beside the download.
    if (!CheckAndHandOver()) ReleaseEngine();
}

bool CAutoUpdater::CheckAndHandOver() {
    LogMessage(JUX_LOG_INFO, 242);
    m_engine->Initialize(DataFolder(), u"update", u"temp");
    std::string address;
    TJUXStringW configured;
    if (ReadRegistryString(500, kAppDebugSubKey, u"AutoUpdateURL", &configured)) {
        address = TJUXStringA::ConvertWideUtf8(configured).CStr();
    } else {
        address =
            std::string("http://") + TJUXStringA::ConvertWideUtf8(GetMainBaseUrl()).CStr() + "/Host/versioncheck.ashx";
    }
    const int result = m_engine->Check(address, JUXUpdaterCheckQuery());
    // Results from kJUXUpdateAvailable to kJUXUpdateForced, both included, mean an update;
    // anything else ends the check.
    if (result < kJUXUpdateAvailable || result > kJUXUpdateForced) {
        LogMessage(JUX_LOG_INFO, 230);
        return false;
    }
    std::string version;
    m_engine->GetVersionInfoValue("Version", &version);
    LogMessage(JUX_LOG_INFO, 149, version);
    // A forced update was downloaded and its applier started inside Check: a download thread would find it
    // complete and start a second applier over the same folder.
    if (result == kJUXUpdateForced) return false;
    if (m_app != nullptr && m_app->IsUpdateReady()) return false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Shutdown may have come while Check was running. If it comes just after this test, the
        // download thread sees m_stopping itself and leaves before downloading.
        if (m_stopping) return false;
    }
    return m_downloadThread->Start();
}

void CAutoUpdater::RunDownload() {
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // An absolute time, so an early wake-up does not lengthen the pause: started at tick
        // 10000, it ends at 13000.
        const uint64_t deadline = GetTickCount64() + kAutoUpdateDownloadDelayMs;
        vesku::platform::ClockWaitUntil(lock, m_wake, deadline, [this] { return m_stopping; });
        if (m_stopping) {
            // Cleared directly because the lock is already held here; ReleaseEngine would lock the
            // same non-recursive mutex again.
            m_engineBusy = false;
            return;
        }
    }
    const bool downloaded = m_engine->Download();
    // The engine is free before the application hears of it: the next check may come at once.
    ReleaseEngine();
    if (downloaded && m_app != nullptr) m_app->OnUpdateDownloaded();
}

DWORD CAutoUpdater::StartApplier(const WCHAR* applierPath) {
    // The quotes keep a folder with spaces as one argument: /home/ann/My Vesku becomes -apply
    // "/home/ann/My Vesku" "vesku.exe".
    const std::u16string parameters = u"-apply \"" + DataFolder() + u"\" \"vesku.exe\"";
    const HWND owner = m_app != nullptr ? m_app->GetMainWindow() : nullptr;
    const HINSTANCE result =
        m_options.shellExecute ? m_options.shellExecute(owner, applierPath, parameters.c_str())
                               : ShellExecuteW(owner, nullptr, applierPath, parameters.c_str(), nullptr, SW_SHOWNORMAL);
    // ShellExecuteW returns a number dressed as a handle, and only values above 32 mean success:
    // 33 gives 0, while 32 or 2 gives JUX_E_UNEXPECTED.
    return reinterpret_cast<uintptr_t>(result) > 32 ? 0 : JUX_E_UNEXPECTED;
}

CAutoUpdateApplier::CAutoUpdateApplier(ISyncUIApp* app, const char* const* anchors, size_t anchorCount)
    : m_app(app), m_engine(std::make_unique<CJUXUpdateApplierImpl>(this, anchors, anchorCount)) {}

CAutoUpdateApplier::~CAutoUpdateApplier() {
    m_engine->SetAbort();
    m_engine.reset();
}

// May run twice in one failed apply, from OnError and again from Apply; both calls pass the same
// values.
void CAutoUpdateApplier::CancelRelaunch() {
    if (m_app != nullptr) m_app->SetRelaunchOnExit(false, false);
}

bool CAutoUpdateApplier::OnError(DWORD, int, const WCHAR*, bool fatal) {
    if (fatal) CancelRelaunch();
    return false;
}

bool CAutoUpdateApplier::Apply() {
    LogMessage(JUX_LOG_INFO, 219);
    const std::u16string appFolder = DataFolder();
    const std::u16string updateFolder = appFolder + u"/update";
    const std::u16string backupFolder = JUXUpdaterChooseBackupFolder(updateFolder);
    // All three run: each refuses to work when its predecessor left the wrong state.
    const bool initialized = m_engine->Initialize(updateFolder, appFolder, backupFolder);
    const bool loaded = m_engine->LoadVersionInfo();
    const bool applied = m_engine->ApplyFiles();
    // One failed step is enough to fail the run, even if a later one reported success.
    if (initialized && loaded && applied) {
        LogMessage(JUX_LOG_INFO, 9);
        return true;
    }
    LogMessage(JUX_LOG_ERROR, 74);
    CancelRelaunch();
    return false;
}
